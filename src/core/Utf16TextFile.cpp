/*
 * Turns file bytes into text and text into file bytes, and saves by renaming a finished temporary
 * file over the target. Reading looks at the byte-order mark first and falls through to strict
 * UTF-8 when there is no UTF-16 mark. The lenient reader runs the strict path before it decodes
 * again with replacements. Decoders collect whole code points in UTF-32 and build the juce::String
 * at the end. Both text writers encode in memory and then go through replaceFileContent, so they
 * share its failure handling.
 */
#include "Utf16TextFile.h"

#include "DebugTrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Stands in for whatever a juce::String cannot hold, in both the decoders and the UTF-16 encoder.
constexpr juce::juce_wchar kReplacementCharacter = 0xfffd;

bool isHighSurrogate (juce::uint32 unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}
bool isLowSurrogate (juce::uint32 unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Expects the bytes after the byte-order mark. It cannot fail: bad units are replaced one for one.
juce::String decodeUtf16 (const juce::uint8* bytes, size_t size, bool bigEndian)
{
    const size_t numUnits = size / 2;
    auto unitAt = [bytes, bigEndian] (size_t i) -> juce::uint32
    {
        const auto first = bytes[2 * i], second = bytes[2 * i + 1];
        return bigEndian ? (juce::uint32) ((first << 8) | second) : (juce::uint32) ((second << 8) | first);
    };

    std::u32string characters;
    characters.reserve (numUnits);
    for (size_t i = 0; i < numUnits; ++i)
    {
        const auto unit = unitAt (i);
        // The next unit is only looked at here. It is consumed below once it proves to be a low
        // surrogate, so a high surrogate followed by an ordinary letter loses only itself.
        if (isHighSurrogate (unit) && i + 1 < numUnits && isLowSurrogate (unitAt (i + 1)))
        {
            const auto low = unitAt (++i);
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            characters += (char32_t) (0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        }
        else if (isHighSurrogate (unit) || isLowSurrogate (unit) || unit == 0)
        {
            // Broken pairs cannot be held by juce::String; a NUL would end it early.
            characters += (char32_t) kReplacementCharacter;
        }
        else
        {
            characters += (char32_t) unit;
        }
    }
    // The division above dropped an odd last byte: 5 bytes give two units and one replacement
    // character.
    if (size % 2 != 0)
        characters += (char32_t) kReplacementCharacter;

    // The UTF-32 pointer is read up to its zero terminator, which c_str() supplies. Zero units
    // were replaced in the loop, so nothing ends the text earlier.
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (characters.c_str())));
}

/** The length of the valid UTF-8 sequence at bytes[0] (its code point in character), or 0 when
    none starts there. A NUL is not valid here: juce::String would end at it. */
size_t utf8SequenceAt (const juce::uint8* bytes, size_t available, char32_t& character)
{
    const auto lead = bytes[0];
    if (lead != 0 && lead < 0x80)
    {
        character = lead;
        return 1;
    }
    size_t length = 0;
    juce::uint32 value = 0, smallest = 0;
    // Leads C0 and C1 could only begin over-long forms, and leads above F4 would pass U+10FFFF, so
    // they fall to the final branch along with stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2, value = lead & 0x1fu, smallest = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3, value = lead & 0x0fu, smallest = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4, value = lead & 0x07u, smallest = 0x10000;
    else
        return 0;
    // Must precede the loop, which reads length - 1 bytes past the lead.
    if (length > available)
        return 0;
    for (size_t k = 1; k < length; ++k)
    {
        if ((bytes[k] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (bytes[k] & 0x3fu);
    }
    // The lead alone does not rule out every bad form: E0 80 AF decodes to 0x2F, below 0x800, and
    // ED A0 80 decodes to the surrogate 0xD800.
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    character = (char32_t) value;
    return length;
}

/** UTF-8 bytes to text; with lenient false, false at the first invalid byte. */
bool decodeUtf8 (const juce::uint8* bytes, size_t size, bool lenient, juce::String& text)
{
    std::u32string characters;
    // A sequence takes at least one byte, so the byte count is an upper bound for the characters.
    characters.reserve (size);
    for (size_t i = 0; i < size;)
    {
        char32_t character = 0;
        const size_t length = utf8SequenceAt (bytes + i, size - i, character);
        if (length == 0)
        {
            // text is assigned only after the loop, so a strict failure leaves it as it was.
            if (! lenient)
                return false;
            characters += (char32_t) kReplacementCharacter;
            // Moving on by one byte finds the next valid start again: E2 82 41 becomes two
            // replacement characters and then "A".
            ++i;
            continue;
        }
        characters += character;
        i += length;
    }
    text = juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::juce_wchar*> (characters.c_str())));
    return true;
}

bool hasUtf8ByteOrderMark (const juce::uint8* bytes, size_t size)
{
    return size >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf;
}

void removeQuietly (const juce::String& path)
{
    ::unlink (path.toRawUTF8());
}
} // namespace

juce::MemoryBlock encodeUtf16WithBom (const juce::String& text)
{
    // Empty text still yields the two mark bytes.
    juce::MemoryOutputStream out;
    out.writeByte ((char) 0xff);
    out.writeByte ((char) 0xfe);
    auto writeUnit = [&out] (juce::uint32 unit)
    {
        out.writeByte ((char) (unit & 0xff));
        out.writeByte ((char) ((unit >> 8) & 0xff));
    };
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (juce::uint32) p.getAndAdvance();
        if (c >= 0x10000 && c <= 0x10ffff)
        {
            // The reverse of the join in decodeUtf16: U+1F600 leaves v = 0xF600, giving D83D and
            // then DE00.
            const auto v = c - 0x10000;
            writeUnit (0xd800 + (v >> 10));
            writeUnit (0xdc00 + (v & 0x3ff));
        }
        else if (c > 0x10ffff || isHighSurrogate (c) || isLowSurrogate (c))
        {
            // Written as one unit, since a lone surrogate would make the output invalid UTF-16.
            writeUnit ((juce::uint32) kReplacementCharacter);
        }
        else
        {
            writeUnit (c);
        }
    }
    return out.getMemoryBlock();
}

bool decodeTextFileBytes (const void* data, size_t size, juce::String& text)
{
    text = {};
    const auto* bytes = static_cast<const juce::uint8*> (data);
    // No bytes count as a valid empty text, not as a failure.
    if (size == 0 || bytes == nullptr)
        return true;

    // FF and FE occur nowhere in valid UTF-8, so testing for these marks first cannot misread a
    // UTF-8 file.
    if (size >= 2 && bytes[0] == 0xff && bytes[1] == 0xfe)
    {
        text = decodeUtf16 (bytes + 2, size - 2, false);
        return true;
    }
    if (size >= 2 && bytes[0] == 0xfe && bytes[1] == 0xff)
    {
        text = decodeUtf16 (bytes + 2, size - 2, true);
        return true;
    }

    if (hasUtf8ByteOrderMark (bytes, size))
    {
        bytes += 3;
        size -= 3;
    }
    // A file holding just the UTF-8 mark arrives here with size 0 and succeeds with empty text.
    return decodeUtf8Bytes (bytes, size, text);
}

juce::String decodeTextFileBytesLeniently (const void* data, size_t size)
{
    juce::String text;
    if (decodeTextFileBytes (data, size, text))
        return text;
    // Strict decoding fails only for non-empty data without a UTF-16 mark, so bytes is not null
    // here and just UTF-8 is left to try. The mark is skipped again because the strict call moved
    // its own copies.
    auto* bytes = static_cast<const juce::uint8*> (data);
    if (hasUtf8ByteOrderMark (bytes, size))
    {
        bytes += 3;
        size -= 3;
    }
    // The result can be ignored: lenient decoding has no failing path.
    decodeUtf8 (bytes, size, true, text);
    return text;
}

bool decodeUtf8Bytes (const void* data, size_t size, juce::String& text)
{
    text = {};
    if (size == 0 || data == nullptr)
        return true;
    juce::String decoded;
    if (! decodeUtf8 (static_cast<const juce::uint8*> (data), size, false, decoded))
        return false;
    text = decoded;
    return true;
}

bool replaceFileContent (const juce::File& target, const void* data, size_t size, CMirelError& error)
{
    // Expects errno to describe the failed step. It traces before removing the temporary file,
    // because the removal may change errno. An empty tempPath means this call created no file, so
    // nothing is deleted.
    auto fail = [&error, &target] (const char* step, const juce::String& tempPath)
    {
        debugTrace ("replaceFileContent: %s failed for %s: %s", step, target.getFullPathName().toRawUTF8(),
                    std::strerror (errno));
        if (tempPath.isNotEmpty())
            removeQuietly (tempPath);
        error.setCode (kFileWriteErrorCode);
        return false;
    };

    if (target.getFullPathName().isEmpty() || target.isDirectory())
    {
        // No system call has failed at this point, so the reason for the trace is set by hand.
        errno = EISDIR;
        return fail ("target check", {});
    }
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        return fail ("creating the folder", {});

    // Same folder as the target, so the rename stays on one file system and replaces atomically.
    const auto tempPath = folder
                              .getChildFile ("." + target.getFileName() + ".tmp-" +
                                             juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()))
                              .getFullPathName();

    mode_t mode = 0644;
    struct stat existing;
    // The mask drops the file type and keeps the permission, set-id and sticky bits. When stat
    // fails, as for a new file, 0644 stays.
    if (::stat (target.getFullPathName().toRawUTF8(), &existing) == 0)
        mode = existing.st_mode & 07777;

    // O_EXCL refuses a name that already exists, so another file is not overwritten.
    const int fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return fail ("creating the temporary file", {});
    ::fchmod (fd, mode); // the umask must not narrow an existing file's permissions

    const auto* bytes = static_cast<const char*> (data);
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes at the first unwritten one. With
    // size 0 it is skipped and the result is an empty file.
    while (written < size)
    {
        const auto n = ::write (fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too; otherwise the loop could spin without progress.
        if (n <= 0)
        {
            ::close (fd);
            return fail ("writing", tempPath);
        }
        written += (size_t) n;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync (fd) != 0)
    {
        ::close (fd);
        return fail ("flushing", tempPath);
    }
    // close can still report a write error, and this is the last point where the old file can be
    // kept.
    if (::close (fd) != 0)
        return fail ("closing", tempPath);
    if (::rename (tempPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return fail ("renaming", tempPath);

    // Make the rename itself durable.
    const int dirFd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place by now, so failing to open the folder does not turn the
    // save into a failure.
    if (dirFd >= 0)
    {
        ::fsync (dirFd);
        ::close (dirFd);
    }
    return true;
}

bool writeUtf16TextFile (const juce::File& target, const juce::String& text, CMirelError& error)
{
    const auto bytes = encodeUtf16WithBom (text);
    return replaceFileContent (target, bytes.getData(), bytes.getSize(), error);
}

bool writeUtf8TextFile (const juce::File& target, const juce::String& text, CMirelError& error)
{
    // The byte count excludes the terminator, so no NUL ends up in the file.
    return replaceFileContent (target, text.toRawUTF8(), text.getNumBytesAsUTF8(), error);
}

bool readTextFile (const juce::File& source, juce::String& text, CMirelError& error)
{
    text = {};
    juce::MemoryBlock bytes;
    if (! source.existsAsFile() || ! source.loadFileAsData (bytes))
    {
        error.setCode (kFileReadErrorCode);
        return false;
    }
    // An empty file passes as empty text; bytes that do not decode give the same error code as a
    // missing file.
    if (! decodeTextFileBytes (bytes.getData(), bytes.getSize(), text))
    {
        error.setCode (kFileReadErrorCode);
        return false;
    }
    return true;
}
