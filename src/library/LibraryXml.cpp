/*
 * Saves the music library as XML through a sink and reads it back with a pull parser, so no tree
 * of the whole document is ever built. The sinks take UTF-8 pieces; the file sink turns them into
 * buffered UTF-16 with CR LF line ends, and its output counts only once finish() has returned
 * true. On the way in, next() hands out one event at a time, and the element helpers are called
 * right after a start event and consume everything up to the matching end. readCollectionXml calls
 * itself for nested collections and uses the track list and track readers below it, all sharing
 * one CLibraryReadReport with the caches, the count of dropped elements and the reason for an
 * early end. Content that does not read costs one element, while a syntax error or a stop request
 * ends the whole read.
 */
#include "library/LibraryXml.h"

#include "core/CMirelMetadata.h"
#include "core/CTrackList.h"
#include "core/DebugTrace.h"
#include "core/StringHelpers.h"
#include "core/XmlHelpers.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

//==============================================================================
void CLibraryXmlSink::append (const juce::String& text)
{
    // The pointer is into text's own storage, good for this call only. The length is in bytes,
    // which is not the number of characters.
    auto* utf8 = text.toRawUTF8();
    append (utf8, std::strlen (utf8));
}

// Only the value is escaped. The name goes out as it stands, twice, so it must already be a valid
// element name.
void CLibraryXmlSink::appendElement (const char* name, const juce::String& value)
{
    append ("<");
    append (name);
    append (">");
    append (escapedXml (value));
    append ("</");
    append (name);
    append (">");
}

void CLibraryXmlSink::appendElement (const char* name, juce::int64 value)
{
    // The longest 64-bit value, the most negative one, takes 20 characters, so the buffer holds it
    // with room for the ending zero and n is the true length. Digits and a minus sign need no
    // escaping.
    char digits[32];
    const int n = std::snprintf (digits, sizeof (digits), "%lld", (long long) value);
    append ("<");
    append (name);
    append (">");
    append (digits, (size_t) n);
    append ("</");
    append (name);
    append (">");
}

//==============================================================================
CLibraryUtf16FileSink::CLibraryUtf16FileSink (const juce::File& file)
{
    // An existing file is emptied at once, so its old content is gone even if the writing fails
    // later.
    m_fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0)
        fail (errno);
    // This is 131072 units, or 256 KiB. It is sized even when the file did not open, because
    // append still writes into it and its ASCII run would never move on with a buffer of size
    // zero.
    m_buffer.resize (1 << 17);
    // The byte order mark comes first. The UTF-16 constructor of CLibraryXmlReader steps over it.
    put (0xfeff);
}

// Nothing is flushed here: units still in the buffer are lost unless finish() ran before. After
// finish() the descriptor is -1, so it is not closed a second time.
CLibraryUtf16FileSink::~CLibraryUtf16FileSink()
{
    if (m_fd >= 0)
        ::close (m_fd);
}

void CLibraryUtf16FileSink::flush()
{
    // Without a file the units are dropped, which still empties the buffer, so callers can go on
    // appending without checking for an error.
    if (m_fd < 0 || m_used == 0)
    {
        m_used = 0;
        return;
    }
    // The units are stored in the machine's order; this program runs on little-endian machines only.
    static_assert (sizeof (char16_t) == 2);
    auto* bytes = reinterpret_cast<const char*> (m_buffer.data());
    size_t left = m_used * 2;
    // One write may take fewer bytes than asked, so the loop goes on from where it stopped, and a
    // call interrupted by a signal is simply repeated. Once m_failed is set, later flushes skip
    // the loop and just discard their units.
    while (left > 0 && ! m_failed)
    {
        const auto n = ::write (m_fd, bytes, left);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            fail (errno);
            break;
        }
        bytes += n;
        left -= (size_t) n;
        m_written += n;
    }
    m_used = 0;
    // The disk starts writing what is written so far while the rest is made, rather than all of
    // it at the closing sync. Only a start: nothing waits here.
    constexpr juce::int64 kWritebackStep = 8 << 20;
    // The step is 8388608 bytes and a full buffer is 262144, so the writeback is started about
    // every 32 full buffers. The range begins where the last one ended, so nothing is asked for
    // twice.
    if (! m_failed && m_written - m_writebackFrom >= kWritebackStep)
    {
        ::sync_file_range (m_fd, m_writebackFrom, m_written - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = m_written;
    }
}

// Each call must hold whole characters: nothing is carried over, so a multi-byte character split
// between two calls would not be put together again.
void CLibraryUtf16FileSink::append (const char* utf8, size_t numBytes)
{
    // The text comes from juce::String or from our own ASCII, so it is valid UTF-8.
    const auto* p = reinterpret_cast<const unsigned char*> (utf8);
    const auto* end = p + numBytes;
    while (p < end)
    {
        // A run of ASCII other than a line feed goes over unit for unit, as far as the buffer holds.
        if (*p < 0x80 && *p != '\n')
        {
            // flush() leaves m_used at zero whether or not the write worked, so the run below has
            // room for at least one unit and the outer loop always makes progress.
            if (m_used == m_buffer.size())
                flush();
            auto* out = m_buffer.data() + m_used;
            auto* const outEnd = m_buffer.data() + m_buffer.size();
            while (p < end && out < outEnd && *p < 0x80 && *p != '\n')
                *out++ = (char16_t) *p++;
            m_used = (size_t) (out - m_buffer.data());
            continue;
        }
        juce::uint32 cp = *p++;
        if (cp >= 0x80)
        {
            // The lead byte tells how many bytes follow and the mask keeps its payload bits. For
            // the euro sign, E2 82 AC, extra is 2 and the mask is 0x0f, so cp goes from 0x02 to
            // 0x82 to 0x20ac.
            int extra = cp >= 0xf0 ? 3 : cp >= 0xe0 ? 2 : 1;
            cp &= (0x3fu >> extra);
            while (extra-- > 0 && p < end)
                cp = (cp << 6) | (*p++ & 0x3fu);
        }
        if (cp == '\n')
        {
            // A line feed becomes two units, which is why the fast run above stops at it. The
            // reader folds the pair back into one line feed.
            put (u'\r');
            put (u'\n');
        }
        else if (cp >= 0x10000)
        {
            // Characters past 0xffff need a surrogate pair. U+1F600 leaves 0xf600 here, which
            // gives 0xd800 + 0x3d = 0xd83d and 0xdc00 + 0x200 = 0xde00.
            cp -= 0x10000;
            put ((char16_t) (0xd800 + (cp >> 10)));
            put ((char16_t) (0xdc00 + (cp & 0x3ff)));
        }
        else
        {
            put ((char16_t) cp);
        }
    }
}

// True means that every unit was written, synced and the file closed without an error. It must be
// the last call on the sink.
bool CLibraryUtf16FileSink::finish()
{
    flush();
    if (m_fd < 0)
        return false;
    // Writes can succeed into the system's cache and fail only on their way to the disk. The sync
    // brings such an error out here, while it can still be reported.
    if (::fsync (m_fd) != 0)
        fail (errno);
    if (::close (m_fd) != 0)
        fail (errno);
    // The descriptor is given up even if close failed, so the destructor leaves it alone, and a
    // second finish() returns false.
    m_fd = -1;
    return ! m_failed;
}

//==============================================================================
void writeTrackListXml (CTrackList& list, CLibraryXmlSink& sink)
{
    // The list writes its own fields; a field-for-field copy without tracks gives them without
    // building one string of every track (which grows by copying and is quadratic in size).
    juce::String head;
    {
        CTrackList fields;
        fields.copyFrom (&list, false, 1);
        // A copy limited to one track counts one track: the list's own count is what is kept.
        fields.m_numTracks = list.m_numTracks;
        // What is left of the one copied track goes too, so that toXml writes the list's fields
        // alone. The count was set on the line before from the real list.
        fields.clearTracks();
        fields.toXml (head);
    }
    static const juce::String closing ("</MirelTrackList>");
    // The closing tag is taken off so that the tracks can follow inside the element, and it is
    // written again after the last one.
    if (head.endsWith (closing))
        head = head.dropLastCharacters (closing.length());
    sink.append (head);

    // A juce::String grows by exactly what is appended, copying itself each time: the track's
    // text gets room for the largest text so far up front, so it is built in one allocation.
    juce::String trackText;
    // A guess for the first track. After a track of 3000 bytes the room is 3256, and it never
    // shrinks, so later tracks of similar length fit at the first attempt.
    size_t room = 2048;
    for (auto& track : list.m_tracks)
    {
        trackText.clear();
        trackText.preallocateBytes (room);
        track->toXml (trackText);
        room = std::max (room, trackText.getNumBytesAsUTF8() + 256);
        sink.append ("<MirelTrack>");
        sink.append (trackText);
        sink.append ("</MirelTrack>");
    }
    sink.append ("</MirelTrackList>");
}

//==============================================================================
CLibraryXmlReader::CLibraryXmlReader (const char* utf8, size_t numBytes) : m_utf8 (utf8), m_length (numBytes)
{
    // Steps over the UTF-8 byte order mark, which would otherwise count as text outside the root
    // element. The text is not copied, so the caller must keep it alive as long as the reader.
    // Positions count bytes here and 16-bit units in the other constructor.
    if (m_length >= 3 && (unsigned char) utf8[0] == 0xef && (unsigned char) utf8[1] == 0xbb &&
        (unsigned char) utf8[2] == 0xbf)
        m_pos = 3;
}

CLibraryXmlReader::CLibraryXmlReader (const char16_t* units, size_t numUnits) : m_utf16 (units), m_length (numUnits)
{
    if (m_length >= 1 && units[0] == 0xfeff)
        m_pos = 1;
}

// Compares without moving m_pos, and with regard to case. One loop serves both encodings because
// an ASCII character is one unit in each.
bool CLibraryXmlReader::startsWith (const char* ascii) const
{
    for (size_t i = 0; ascii[i] != 0; ++i)
        if (at (m_pos + i) != (juce::uint32) (unsigned char) ascii[i])
            return false;
    return true;
}

// Only the first error is kept, as later ones tend to follow from it. The position goes into the
// message before m_pos is moved to the end, which stops the loops that run while there is text
// left. The result is false so that callers can return the call itself.
bool CLibraryXmlReader::fail (const char* what)
{
    if (m_error.isEmpty())
        m_error = juce::String (what) + " at " + juce::String ((juce::int64) m_pos);
    m_pos = m_length;
    return false;
}

// ASCII letters and digits, '_', '-', '.', ':'; every character beyond ASCII.
struct NameCharTable
{
    constexpr NameCharTable()
    {
        for (int i = 0; i < 128; ++i)
            ascii[i] = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') || (i >= '0' && i <= '9') || i == '_' ||
                       i == '-' || i == '.' || i == ':';
    }
    bool ascii[128] = {};
};
constexpr NameCharTable kNameChars;

static bool isNameChar (juce::uint32 c)
{
    // The range test comes first because the table has 128 entries, and c may be any code unit.
    return c > 0x7f || kNameChars.ascii[c];
}

static bool isSpace (juce::uint32 c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Takes one character at i and moves i past it. The caller makes sure that i is below m_length.
juce::uint32 CLibraryXmlReader::readCodePoint (size_t& i) const
{
    if (m_utf8 != nullptr)
    {
        juce::uint32 cp = (unsigned char) m_utf8[i++];
        if (cp >= 0x80)
        {
            int extra = cp >= 0xf0 ? 3 : cp >= 0xe0 ? 2 : 1;
            cp &= (0x3fu >> extra);
            // A sequence cut short by the end of the text stops there instead of reading past the
            // buffer.
            while (extra-- > 0 && i < m_length)
                cp = (cp << 6) | ((unsigned char) m_utf8[i++] & 0x3fu);
        }
        return cp;
    }
    juce::uint32 unit = m_utf16[i++];
    if (unit >= 0xd800 && unit < 0xdc00)
    {
        // The two halves are joined: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
        if (i < m_length && m_utf16[i] >= 0xdc00 && m_utf16[i] < 0xe000)
            return 0x10000 + ((unit - 0xd800) << 10) + (m_utf16[i++] - 0xdc00u);
        // A high surrogate without its partner becomes the replacement character. The unit after
        // it is not consumed, so it is read as a character of its own.
        return 0xfffd;
    }
    if (unit >= 0xdc00 && unit < 0xe000)
        return 0xfffd;
    return unit;
}

// Writes cp as UTF-8. Zero, surrogates and values past 0x10ffff become U+FFFD first, so names and
// texts never hold a code that UTF-8 cannot carry, even when a numeric reference asks for one.
void CLibraryXmlReader::appendCodePoint (std::string& out, juce::uint32 cp) const
{
    if (cp == 0 || (cp >= 0xd800 && cp < 0xe000) || cp > 0x10ffff)
        cp = 0xfffd;
    if (cp < 0x80)
        out.push_back ((char) cp);
    else if (cp < 0x800)
    {
        // Two bytes cover up to 0x7ff: 0xe9 becomes 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
        out.push_back ((char) (0xc0 | (cp >> 6)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
    else if (cp < 0x10000)
    {
        out.push_back ((char) (0xe0 | (cp >> 12)));
        out.push_back ((char) (0x80 | ((cp >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
    else
    {
        out.push_back ((char) (0xf0 | (cp >> 18)));
        out.push_back ((char) (0x80 | ((cp >> 12) & 0x3f)));
        out.push_back ((char) (0x80 | ((cp >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
}

// Appends from m_pos up to the first character that is not ASCII or that accept refuses, and
// leaves m_pos on it. It may append nothing. The predicate is asked only about codes below 0x80,
// so it may index a table of 128 entries.
template <typename Accept> void CLibraryXmlReader::takeAsciiRun (std::string& out, Accept accept)
{
    // The common case, a run of ASCII, is copied in one go: UTF-8 as it stands, UTF-16 narrowed
    // through a small buffer in the same pass that finds the run's end.
    if (m_utf8 != nullptr)
    {
        size_t end = m_pos;
        while (end < m_length && (unsigned char) m_utf8[end] < 0x80 && accept ((juce::uint32) m_utf8[end]))
            ++end;
        out.append (m_utf8 + m_pos, end - m_pos);
        m_pos = end;
        return;
    }
    constexpr size_t kChunk = 128;
    char chunk[kChunk];
    for (;;)
    {
        size_t n = 0;
        while (n < kChunk && m_pos < m_length)
        {
            const juce::uint32 c = m_utf16[m_pos];
            if (c >= 0x80 || ! accept (c))
                break;
            chunk[n++] = (char) c;
            ++m_pos;
        }
        out.append (chunk, n);
        // A chunk that did not fill up means that the run or the text has ended. A full one may
        // have more behind it: a run of 300 characters goes over as 128, 128 and 44.
        if (n < kChunk)
            return;
    }
}

// Reads the longest run of name characters and leaves m_pos behind it. It fails only when there is
// none; the first character has no stricter rule than the others.
bool CLibraryXmlReader::readName (std::string& out)
{
    out.clear();
    while (m_pos < m_length)
    {
        takeAsciiRun (out, [] (juce::uint32 c) { return kNameChars.ascii[c]; });
        // An ASCII character that stopped the run cannot be part of the name. One beyond ASCII
        // always is, so it is added and the next run starts after it.
        if (m_pos >= m_length || peek() < 0x80)
            break;
        appendCodePoint (out, readCodePoint (m_pos));
    }
    return ! out.empty();
}

// Whether the n units at p spell name (ASCII only) and the unit after them ends a name.
template <typename Unit> static bool isAsciiNameAt (const Unit* p, const std::string& name)
{
    using Code = std::make_unsigned_t<Unit>;
    const size_t n = name.size();
    for (size_t i = 0; i < n; ++i)
    {
        const auto c = (unsigned char) name[i];
        // The cast to the unsigned type matters for char, which may be signed: a byte such as 0xc3
        // would otherwise widen to a huge number.
        if (c >= 0x80 || (juce::uint32) (Code) p[i] != c)
            return false;
    }
    // The unit after the name is looked at too, so that an open "Artist" is not taken as matched
    // by a closing "ArtistId". The caller guarantees that p[n] can be read.
    return ! isNameChar ((juce::uint32) (Code) p[n]);
}

// False does not mean that the names differ, only that they were not found equal in place. The
// caller then reads the name and compares it properly.
bool CLibraryXmlReader::isAsciiNameHere (const std::string& name) const
{
    // Only names of ASCII characters are compared in place; any other takes the general way.
    if (name.empty() || m_pos + name.size() >= m_length)
        return false;
    return m_utf8 != nullptr ? isAsciiNameAt (m_utf8 + m_pos, name) : isAsciiNameAt (m_utf16 + m_pos, name);
}

// Leaves m_pos just past the found text, or at the end of the input when it is not there.
bool CLibraryXmlReader::skipUntil (const char* ascii)
{
    while (m_pos < m_length)
    {
        if (startsWith (ascii))
        {
            m_pos += std::strlen (ascii);
            return true;
        }
        ++m_pos;
    }
    return false;
}

// Decodes one reference into out and moves past it. It returns false only for a malformed numeric
// reference, which ends the read; everything else that is not understood is kept as text.
bool CLibraryXmlReader::decodeReference (std::string& out)
{
    // m_pos is on '&'.
    size_t i = m_pos + 1;
    std::string name;
    // The search for the semicolon gives up after 12 characters, so a bare ampersand in a long
    // text does not cause a scan to its end.
    while (i < m_length && at (i) != ';' && name.size() < 12)
        name.push_back ((char) at (i++));
    if (at (i) != ';')
    {
        out.push_back ('&'); // a lone ampersand is taken as it stands
        // Only the ampersand is consumed. What was collected in name is read again as ordinary
        // text, so "R&D" comes out unchanged.
        ++m_pos;
        return true;
    }
    juce::uint32 cp = 0;
    if (name == "lt")
        cp = '<';
    else if (name == "gt")
        cp = '>';
    else if (name == "amp")
        cp = '&';
    else if (name == "apos")
        cp = '\'';
    else if (name == "quot")
        cp = '"';
    else if (name.size() > 1 && name[0] == '#')
    {
        // For "&#x41;" the name is "#x41", the digits are "41" and the value is 4 * 16 + 1 = 65.
        // Without the x the digits start one character earlier and count in tens.
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const auto digits = name.substr (hex ? 2 : 1);
        if (digits.empty())
            return fail ("bad character reference");
        juce::uint64 value = 0;
        for (char c : digits)
        {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return fail ("bad character reference");
            value = value * (hex ? 16u : 10u) + (juce::uint64) d;
            // A value out of range is pinned just past the last code point and stays there
            // whatever digits follow, so appendCodePoint replaces it. Without this, 0x100000041
            // would lose its top bits in the cast below and come out as 'A'.
            if (value > 0x10ffff)
                value = 0x110000;
        }
        cp = (juce::uint32) value;
    }
    else
    {
        // An unknown entity is kept as it stands.
        out.push_back ('&');
        ++m_pos;
        return true;
    }
    appendCodePoint (out, cp);
    // i is on the semicolon, so reading goes on right after it.
    m_pos = i + 1;
    return true;
}

// Returns the next event and leaves its data in the reader: m_name after a start, m_text after a
// text. A self-closed element yields a start and then an end, so callers need no special case for
// it. The next call may overwrite both strings, so they must be used or copied before it. After an
// error each further call returns the error again.
CLibraryXmlReader::Event CLibraryXmlReader::next()
{
    if (m_error.isNotEmpty())
        return Event::error;
    // The hook hears of the position between events, and not again until m_hookStep more has been
    // read. A single long text can therefore pass several steps with one call.
    if (m_advanceHook && m_pos >= m_nextHook)
    {
        m_advanceHook (m_pos);
        m_nextHook = m_pos + m_hookStep;
    }
    // The second half of a self-closed element: its start was returned by the call before, and no
    // text is consumed for the end.
    if (m_pendingEnd)
    {
        m_pendingEnd = false;
        --m_depth;
        return Event::end;
    }

    while (m_pos < m_length)
    {
        if (peek() != '<')
        {
            // Everything up to the next tag makes one text, with references resolved. Text of
            // white space only is reported as well when it is inside an element.
            m_text.clear();
            while (m_pos < m_length && peek() != '<')
            {
                takeAsciiRun (m_text, [] (juce::uint32 c) { return c != '<' && c != '&' && c != '\r'; });
                if (m_pos >= m_length)
                    break;
                const auto c = peek();
                if (c == '<')
                    break;
                if (c == '&')
                {
                    if (! decodeReference (m_text))
                        return Event::error;
                }
                else if (c == '\r')
                {
                    ++m_pos;
                    // Of CR LF only the CR is dropped here, and the line feed is taken by the next
                    // run. A lone CR becomes a line feed. A CR given as a numeric reference does
                    // not come this way and is kept.
                    if (peek() != '\n')
                        m_text.push_back ('\n');
                }
                else
                {
                    appendCodePoint (m_text, readCodePoint (m_pos));
                }
            }
            // Line breaks before and after the root element are normal and pass without an event;
            // anything else there is an error.
            if (m_depth == 0)
            {
                for (char c : m_text)
                    if (! isSpace ((unsigned char) c))
                        return fail ("text outside the root element"), Event::error;
                continue;
            }
            return Event::text;
        }

        const auto second = at (m_pos + 1);
        if (second == '?')
        {
            if (! skipUntil ("?>"))
                return fail ("unterminated processing instruction"), Event::error;
            continue;
        }
        if (second == '!' && startsWith ("<!--"))
        {
            if (! skipUntil ("-->"))
                return fail ("unterminated comment"), Event::error;
            continue;
        }
        if (second == '!' && startsWith ("<![CDATA["))
        {
            // Nine is the length of the opening mark. Inside the section '<' and '&' are plain
            // characters, so references are not resolved.
            m_pos += 9;
            m_text.clear();
            while (m_pos < m_length && ! startsWith ("]]>"))
                appendCodePoint (m_text, readCodePoint (m_pos));
            if (m_pos >= m_length)
                return fail ("unterminated CDATA section"), Event::error;
            m_pos += 3;
            if (m_depth == 0)
                return fail ("text outside the root element"), Event::error;
            return Event::text;
        }
        // Comments and CDATA sections were handled above, so what remains is a DOCTYPE or
        // something unknown. As no entity can be declared, decodeReference needs to know only the
        // five predefined names and the numeric forms.
        if (second == '!')
            return fail ("document type declarations are not read"), Event::error;

        if (second == '/')
        {
            m_pos += 2;
            // The closing tag is nearly always the open element's: it is compared where it stands.
            const std::string* open = m_depth > 0 ? &m_open[(size_t) m_depth - 1] : nullptr;
            const bool matched = open != nullptr && isAsciiNameHere (*open);
            // The name is pure ASCII when it matched in place, so its size in bytes is also the
            // number of units to step over in UTF-16.
            if (matched)
                m_pos += open->size();
            else if (! readName (m_name))
                return fail ("bad closing tag"), Event::error;
            while (isSpace (peek()))
                ++m_pos;
            if (peek() != '>')
                return fail ("bad closing tag"), Event::error;
            ++m_pos;
            // Names are compared with regard to case. A closing tag with no element open ends up
            // here as well.
            if (! matched && (open == nullptr || *open != m_name))
                return fail ("closing tag does not match"), Event::error;
            // The name is pointed at rather than copied. The entry in m_open keeps its text until
            // another element starts at the same depth.
            m_current = matched ? open : &m_name;
            --m_depth;
            return Event::end;
        }

        ++m_pos;
        // A document has one root, and m_seenRoot stays set after that root has closed.
        if (m_depth == 0 && m_seenRoot)
            return fail ("a second root element"), Event::error;
        m_current = &m_name;
        if (! readName (m_name))
            return fail ("bad tag"), Event::error;
        // Attributes are not part of the library's format; they are read past.
        for (;;)
        {
            while (isSpace (peek()))
                ++m_pos;
            const auto c = peek();
            if (c == '>')
            {
                ++m_pos;
                break;
            }
            if (c == '/' && at (m_pos + 1) == '>')
            {
                m_pos += 2;
                // The end is owed to the next call, so that this one can return the start.
                m_pendingEnd = true;
                break;
            }
            std::string attribute;
            if (! readName (attribute))
                return fail ("bad attribute"), Event::error;
            while (isSpace (peek()))
                ++m_pos;
            if (peek() != '=')
                return fail ("bad attribute"), Event::error;
            ++m_pos;
            while (isSpace (peek()))
                ++m_pos;
            const auto quote = peek();
            if (quote != '"' && quote != '\'')
                return fail ("bad attribute"), Event::error;
            ++m_pos;
            // Everything up to the same kind of quote belongs to the value, so a '>' or the other
            // quote inside it does not end the tag.
            while (m_pos < m_length && peek() != quote)
                ++m_pos;
            if (m_pos >= m_length)
                return fail ("bad attribute"), Event::error;
            ++m_pos;
        }
        // The vector only grows and m_depth tells how much of it is in use. Elements opened later
        // at the same depth reuse the old string and its storage.
        if (m_open.size() <= (size_t) m_depth)
            m_open.emplace_back();
        if (! m_pendingEnd) // a self-closed element is ended by the pending end, not by name
            m_open[(size_t) m_depth] = m_name;
        ++m_depth;
        m_seenRoot = true;
        return Event::start;
    }

    // The text ran out. This is a proper end only if every element was closed and there was a root
    // at all.
    if (m_depth != 0)
        return fail ("the text ends inside an element"), Event::error;
    if (! m_seenRoot)
        return fail ("no element"), Event::error;
    return Event::endOfDocument;
}

// With join, text read next to text already there (split by a comment, a CDATA section or a
// processing instruction) joins it: one text per run, as when the element is written out and read
// again.
static void addText (juce::XmlElement& parent, const std::string& utf8, bool join)
{
    const auto text = juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
    auto* last =
        join && parent.getNumChildElements() > 0 ? parent.getChildElement (parent.getNumChildElements() - 1) : nullptr;
    // Setting the joined text on the existing node keeps the parent with one text child for the
    // run. Any element in between makes a new node, since then the last child is not a text.
    if (last != nullptr && last->isTextElement())
        last->setText (last->getText() + text);
    else
        parent.addTextElement (text);
}

// Must be called right after a start event, whose name is still in m_name and becomes the root. On
// success the reader is past the element's end. On an error the partial tree is freed and null is
// returned, with the cause in the reader.
std::unique_ptr<juce::XmlElement> CLibraryXmlReader::readElement (bool joinTexts)
{
    auto root = std::make_unique<juce::XmlElement> (juce::String::fromUTF8 (m_name.data(), (int) m_name.size()));
    // The open elements are kept in a vector rather than on the call stack, so deep nesting does
    // not mean deep recursion here. The pointers do not own anything: each child belongs to its
    // parent, and the root to the unique_ptr.
    std::vector<juce::XmlElement*> stack{ root.get() };
    while (! stack.empty())
    {
        switch (next())
        {
            case Event::start:
            {
                auto* child = new juce::XmlElement (juce::String::fromUTF8 (m_name.data(), (int) m_name.size()));
                stack.back()->addChildElement (child);
                stack.push_back (child);
                break;
            }
            case Event::end:
                // The end of the root empties the stack and with it finishes the loop.
                stack.pop_back();
                break;
            case Event::text:
                addText (*stack.back(), m_text, joinTexts);
                break;
            case Event::endOfDocument:
            case Event::error:
                return nullptr;
        }
    }
    return root;
}

// For walking the children of an element whose own text has no meaning. An end event here is the
// end of that parent, provided each child was consumed whole before the next call.
CLibraryXmlReader::Event CLibraryXmlReader::nextChild()
{
    auto event = next();
    while (event == Event::text)
        event = next();
    return event;
}

bool CLibraryXmlReader::skipElement()
{
    // The element's start was already read, hence 1. The content is still parsed on the way, so a
    // syntax error inside a skipped element is found too.
    int depth = 1;
    while (depth > 0)
    {
        switch (next())
        {
            case Event::start:
                ++depth;
                break;
            case Event::end:
                --depth;
                break;
            case Event::text:
                break;
            case Event::endOfDocument:
            case Event::error:
                return false;
        }
    }
    return true;
}

//==============================================================================
namespace
{
bool shouldStop (juce::Thread* thread)
{
    // A caller that passes no thread cannot be stopped.
    return thread != nullptr && thread->threadShouldExit();
}

// A field's text as read (UTF-8), made a juce::String only when a text field needs one. A text
// equal to the one the same field had last (an album's artist, genre, year, ...) shares that
// string instead of allocating its own.
class FieldValue
{
public:
    // Both references must outlive the object, which is made for a single field and then dropped.
    FieldValue (const std::string& utf8, CLibraryReadReport::LastText& last) : m_utf8 (utf8), m_last (last) {}

    const juce::String& text()
    {
        // Twelve tracks in a row with the same artist convert it once. The remembered text belongs
        // to one field, so an album between two equal artists does not disturb it.
        if (m_utf8 != m_last.utf8)
        {
            m_last.text = juce::String::fromUTF8 (m_utf8.data(), (int) m_utf8.size());
            m_last.utf8 = m_utf8;
        }
        return m_last.text;
    }

    /** As juce::String::getIntValue: plain decimal digits are read here, anything else by it. */
    int integer()
    {
        const size_t sign = ! m_utf8.empty() && m_utf8[0] == '-' ? 1 : 0;
        const size_t digits = m_utf8.size() - sign;
        // Nine digits always fit in an int, while ten may not. "-12" has sign 1 and digits 2,
        // gives 12 in the loop and is negated at the end; an empty text or a bare minus has no
        // digits and goes to JUCE.
        if (digits == 0 || digits > 9)
            return text().getIntValue();
        int value = 0;
        for (size_t i = sign; i < m_utf8.size(); ++i)
        {
            const char c = m_utf8[i];
            if (c < '0' || c > '9')
                return text().getIntValue();
            value = value * 10 + (c - '0');
        }
        return sign != 0 ? -value : value;
    }

    const std::string& utf8() const { return m_utf8; }

private:
    const std::string& m_utf8;
    CLibraryReadReport::LastText& m_last;
};

// One track's fields by element name. The table is built once; a name is looked up once per
// element, without regard to case (as the element reader compares names), and only the first
// element of each name counts. Numbering fields that are missing altogether read as -1.
using TrackFieldSetter = void (*) (CTrack&, FieldValue&);
// The setters are plain function pointers, so the lambdas in the table below cannot capture
// anything and get all they need as arguments.
struct TrackField
{
    const char* name;
    TrackFieldSetter set;
};

// A uuid as the program writes it (32 hex digits) is read from the text directly; any other form
// goes through juce::Uuid, which decides what it makes of it.
juce::Uuid readUuid (const std::string& utf8, FieldValue& value)
{
    if (utf8.size() == 32)
    {
        juce::uint8 bytes[16];
        bool hex = true;
        for (size_t i = 0; i < 16 && hex; ++i)
        {
            const int high =
                juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) utf8[2 * i]);
            const int low =
                juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) utf8[2 * i + 1]);
            // getHexDigitValue gives -1 for anything that is not a hex digit. One such character
            // ends the loop and sends the whole text to juce::Uuid, so a half-filled array is
            // never used.
            hex = high >= 0 && low >= 0;
            if (hex)
                bytes[i] = (juce::uint8) ((high << 4) | low);
        }
        if (hex)
            return juce::Uuid (bytes);
    }
    return juce::Uuid (value.text());
}

// clang-format off
const TrackField kTrackFields[] = {
    { "m_uuid", [] (CTrack& t, FieldValue& v) { t.m_uuid = readUuid (v.utf8(), v); } },
    { "File", [] (CTrack& t, FieldValue& v) { t.File = v.text(); } },
    { "TrackIndex", [] (CTrack& t, FieldValue& v) { t.TrackIndex = v.integer(); } },
    { "DiscNumber", [] (CTrack& t, FieldValue& v) { t.DiscNumber = v.integer(); } },
    { "SetIndex", [] (CTrack& t, FieldValue& v) { t.SetIndex = v.integer(); } },
    { "TidalId", [] (CTrack& t, FieldValue& v) { t.TidalId = v.text(); } },
    { "TempStreamUrl", [] (CTrack& t, FieldValue& v) { t.TempStreamUrl = v.text(); } },
    { "Title", [] (CTrack& t, FieldValue& v) { t.Title = v.text(); } },
    { "m_artworkUrl", [] (CTrack& t, FieldValue& v) { t.m_artworkUrl = v.text(); } },
    { "Artist", [] (CTrack& t, FieldValue& v) { t.Artist = v.text(); } },
    { "ArtistId", [] (CTrack& t, FieldValue& v) { t.ArtistId = v.text(); } },
    { "AlbumArtist", [] (CTrack& t, FieldValue& v) { t.AlbumArtist = v.text(); } },
    { "Album", [] (CTrack& t, FieldValue& v) { t.Album = v.text(); } },
    { "AlbumId", [] (CTrack& t, FieldValue& v) { t.AlbumId = v.text(); } },
    { "Composer", [] (CTrack& t, FieldValue& v) { t.Composer = v.text(); } },
    { "Year", [] (CTrack& t, FieldValue& v) { t.Year = v.text(); } },
    { "Genre", [] (CTrack& t, FieldValue& v) { t.Genre = v.text(); } },
    { "m_localImageFile", [] (CTrack& t, FieldValue& v) { t.m_localImageFile = v.text(); } },
    { "m_localThumbImageFile", [] (CTrack& t, FieldValue& v) { t.m_localThumbImageFile = v.text(); } },
    { "StartPosition", [] (CTrack& t, FieldValue& v) { t.StartPosition = parseDoubleText (v.text()); } },
    { "EndPosition", [] (CTrack& t, FieldValue& v) { t.EndPosition = parseDoubleText (v.text()); } },
    { "m_tidalAlbumId", [] (CTrack& t, FieldValue& v) { t.m_tidalAlbumId = v.text(); } },
    { "m_tidalArtistId", [] (CTrack& t, FieldValue& v) { t.m_tidalArtistId = v.text(); } },
    { "m_availableForStreaming", [] (CTrack& t, FieldValue& v) { t.m_availableForStreaming = v.integer() != 0; } },
    { "m_streamingQuality", [] (CTrack& t, FieldValue& v) { t.m_streamingQuality = v.text(); } },
    { "m_libraryLocation", [] (CTrack& t, FieldValue& v) { t.m_libraryLocation = v.integer(); } },
    { "m_available", [] (CTrack& t, FieldValue& v) { t.m_available = v.integer() != 0; } },
    { "m_containsArtwork", [] (CTrack& t, FieldValue& v) { t.m_containsArtwork = v.integer() != 0; } },
    { "m_duration", [] (CTrack& t, FieldValue& v) { t.m_duration = v.integer(); } },
    { "m_sampleRate", [] (CTrack& t, FieldValue& v) { t.m_sampleRate = v.integer(); } },
    { "m_bitDepth", [] (CTrack& t, FieldValue& v) { t.m_bitDepth = v.integer(); } },
    { "m_numChannels", [] (CTrack& t, FieldValue& v) { t.m_numChannels = v.integer(); } },
    { "m_fileType", [] (CTrack& t, FieldValue& v) { t.m_fileType = v.text(); } },
    { "m_isCompilation", [] (CTrack& t, FieldValue& v) { t.m_isCompilation = v.integer() != 0; } },
    { "Description", [] (CTrack& t, FieldValue& v) { t.Description = v.text(); } },
};
// clang-format on
constexpr int kNumTrackFields = (int) (sizeof (kTrackFields) / sizeof (kTrackFields[0]));
// Each field's place in the table is also its bit in the mask of readTrackXml, so the table cannot
// grow past 64 entries without a wider mask.
static_assert (kNumTrackFields <= 64, "the fields seen are kept in one 64-bit mask");

char lowerAscii (char c)
{
    return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
}

// Whether name equals lower (lower case ASCII) without regard to ASCII case.
bool equalsIgnoringCase (const std::string& name, std::string_view lower)
{
    // With equal lengths established first, the loop can index both texts by the same i.
    if (name.size() != lower.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (lowerAscii (name[i]) != lower[i])
            return false;
    return true;
}

// The lower-case name of each field, in the table's order.
const std::vector<std::string>& loweredTrackFieldNames();

int findTrackField (const std::string& name)
{
    // The name is lowered into an array on the stack, so a lookup allocates nothing. A name longer
    // than this is reported as unknown at once, so every name in the table has to be shorter than
    // the limit.
    constexpr size_t kLongest = 48;
    static const auto& lowered = loweredTrackFieldNames();
    // The keys are views into the strings of lowered, which is initialised first, lives as long as
    // the program and is not changed after it is built.
    static const std::unordered_map<std::string_view, int> index = []
    {
        std::unordered_map<std::string_view, int> table;
        for (int i = 0; i < kNumTrackFields; ++i)
            table.emplace (lowered[(size_t) i], i);
        return table;
    }();
    if (name.size() > kLongest)
        return -1;
    char lower[kLongest];
    for (size_t i = 0; i < name.size(); ++i)
        lower[i] = lowerAscii (name[i]);
    const auto found = index.find (std::string_view (lower, name.size()));
    return found != index.end() ? found->second : -1;
}

const std::vector<std::string>& loweredTrackFieldNames()
{
    // Built on first use and then shared by both lookups, which index it with the same numbers as
    // kTrackFields.
    static const std::vector<std::string> lowered = []
    {
        std::vector<std::string> names;
        for (const auto& field : kTrackFields)
        {
            std::string lower (field.name);
            for (auto& c : lower)
                c = lowerAscii (c);
            names.push_back (lower);
        }
        return names;
    }();
    return lowered;
}

// The track's writer puts the fields in the table's order: the field after the last one found is
// tried first, and only a name out of that order is looked up.
int findTrackFieldAfter (const std::string& name, int previous)
{
    static const auto& lowered = loweredTrackFieldNames();
    const int expected = previous + 1;
    // With previous at -1 the first entry is tried. After "File", number 1, the guess is
    // "TrackIndex", number 2. A wrong guess costs one comparison, which usually ends at the
    // length.
    if (expected < kNumTrackFields && equalsIgnoringCase (name, lowered[(size_t) expected]))
        return expected;
    return findTrackField (name);
}

// After the start of a field element: the text of its first direct text node, if any, and the
// reader past the element's end. False on a syntax error.
bool readFieldText (CLibraryXmlReader& reader, std::string& text, bool& hasText)
{
    // When there is no text, the string keeps whatever it held before, so the caller must look at
    // hasText before using it.
    hasText = false;
    int depth = 0;
    for (;;)
    {
        switch (reader.next())
        {
            case CLibraryXmlReader::Event::start:
                ++depth;
                break;
            case CLibraryXmlReader::Event::end:
                // At depth 0 this is the end of the field itself, otherwise of an element nested
                // in it. For "a<b>c</b>d" the result is "a": c is one level down and d comes
                // second.
                if (depth-- == 0)
                    return true;
                break;
            case CLibraryXmlReader::Event::text:
                if (depth == 0 && ! hasText)
                {
                    hasText = true;
                    text = reader.getText();
                }
                break;
            case CLibraryXmlReader::Event::endOfDocument:
            case CLibraryXmlReader::Event::error:
                return false;
        }
    }
}

// After failed the element was read to its end, so the reader stands at the next one and the read
// can go on. After syntax it cannot.
enum class TrackRead
{
    ok,
    failed, // no File or no Title element
    syntax
};

// A track's file, by its text as read, and whether it can be played from here: an address always
// counts; a local file must be there. Asked once per path in one read: a track is listed in
// "Local Tracks", its album and "Local Albums", all with the same path, which they then share.
const CLibraryReadReport::FileCheck& checkTrackFile (const std::string& utf8, CLibraryReadReport& report)
{
    // The key is the path exactly as it was read, so two spellings of one file are checked
    // separately.
    const auto found = report.files.find (utf8);
    if (found != report.files.end())
        return found->second;
    CLibraryReadReport::FileCheck check;
    check.path = juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
    struct stat info;
    // stat follows symbolic links, so a link to a regular file counts, while a directory does not.
    // An empty path is unavailable without asking the system.
    check.available =
        check.path.isNotEmpty() && (juce::URL::isProbablyAWebsiteURL (check.path) ||
                                    (::stat (check.path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode)));
    return report.files.emplace (utf8, std::move (check)).first->second;
}

// Reads the rest of a "MirelTrack" element (its start event just read) into track, with the
// rules of the track's own XML reader: the fields by name, the metadata records, and a local
// file that is not there makes the track unavailable.
TrackRead readTrackXml (CLibraryXmlReader& reader, CTrack& track, CLibraryReadReport& report)
{
    // The places in the table are looked up on the first call and kept, so reordering kTrackFields
    // needs no change here.
    static const int fileField = findTrackField ("File"), titleField = findTrackField ("Title");
    static const int trackIndexField = findTrackField ("TrackIndex"), discField = findTrackField ("DiscNumber"),
                     setField = findTrackField ("SetIndex");
    // One remembered text per field, indexed by the field's number. They live in the report, so
    // they are shared by all tracks of one read.
    if (report.lastTrackTexts.empty())
        report.lastTrackTexts.resize ((size_t) kNumTrackFields);
    juce::uint64 seen = 0;
    // The buffer belongs to the report too, which lets its storage be reused from field to field
    // and track to track.
    std::string& text = report.fieldText;
    bool hasText = false, fileAvailable = false;
    int previousField = -1;
    for (;;)
    {
        const auto event = reader.nextChild();
        if (event == CLibraryXmlReader::Event::end)
            break;
        if (event != CLibraryXmlReader::Event::start)
            return TrackRead::syntax;
        const auto& name = reader.getName();
        // Metadata records may occur many times in a track, so they are dealt with before the rule
        // that only the first element of a name counts.
        if (equalsIgnoringCase (name, "cmirelmetadata"))
        {
            auto element = reader.readElement();
            if (element == nullptr)
                return TrackRead::syntax;
            auto* record = new CMirelMetadata();
            record->fromXmlElement (element.get());
            track.m_metadata.push_back (record);
            continue;
        }
        const int field = findTrackFieldAfter (name, previousField);
        // An unknown name leaves this alone, so an extra element in the middle does not upset the
        // guess for the field after it.
        if (field >= 0)
            previousField = field;
        // Unknown and repeated elements are passed over whole. The test for a negative field must
        // come first, as it would be an invalid shift.
        if (field < 0 || (seen & (1ull << field)) != 0)
        {
            if (! reader.skipElement())
                return TrackRead::syntax;
            continue;
        }
        // The bit is set even if the element turns out empty. An empty Title therefore counts as
        // present for the check at the end, and an empty TrackIndex keeps the track's default
        // instead of becoming -1.
        seen |= 1ull << field;
        if (! readFieldText (reader, text, hasText))
            return TrackRead::syntax;
        // File does not go through its setter in the table: the cached check supplies the shared
        // path string together with the answer whether the file is there.
        if (hasText && field == fileField)
        {
            const auto& file = checkTrackFile (text, report);
            track.File = file.path;
            fileAvailable = file.available;
        }
        else if (hasText)
        {
            FieldValue value (text, report.lastTrackTexts[(size_t) field]);
            kTrackFields[field].set (track, value);
        }
    }
    if ((seen & (1ull << trackIndexField)) == 0)
        track.TrackIndex = -1;
    if ((seen & (1ull << discField)) == 0)
        track.DiscNumber = -1;
    if ((seen & (1ull << setField)) == 0)
        track.SetIndex = -1;
    // This comes after all fields, so it overrides an m_available read from the text. The other
    // way round nothing is forced: a file that is there leaves the stored value as it is.
    if (! fileAvailable)
        track.m_available = false;
    const bool complete = (seen & (1ull << fileField)) != 0 && (seen & (1ull << titleField)) != 0;
    return complete ? TrackRead::ok : TrackRead::failed;
}

// Failed costs the caller one list; stopped and syntax end the whole read.
enum class ListRead
{
    ok,
    failed,
    stopped,
    syntax
};

// Reads the rest of a "MirelTrackList" element. The list's own fields go through the list's
// reader (an element of its fields only, each run of text one text); the
// tracks are read one element at a time. A track that does not read is dropped on its own.
ListRead readTrackList (CLibraryXmlReader& reader, CTrackList& list, int limit, juce::Thread* thread,
                        CLibraryReadReport& report)
{
    juce::XmlElement fields ("MirelTrackList");
    std::vector<CTrackPtr> tracks;
    for (;;)
    {
        const auto event = reader.next();
        if (event == CLibraryXmlReader::Event::end)
            break;
        if (event == CLibraryXmlReader::Event::text)
        {
            addText (fields, reader.getText(), true);
            continue;
        }
        if (event != CLibraryXmlReader::Event::start)
            return ListRead::syntax;
        // Anything that is not a track is a field of the list and is gathered in fields, whatever
        // its place among the tracks.
        if (reader.getName() != std::string_view ("MirelTrack"))
        {
            auto element = reader.readElement (true);
            if (element == nullptr)
                return ListRead::syntax;
            fields.addChildElement (element.release());
            continue;
        }
        // Zero or a negative limit means no limit. Tracks past it are still parsed, because the
        // reader has to reach the end of the list.
        if (limit > 0 && (int) tracks.size() >= limit)
        {
            if (! reader.skipElement())
                return ListRead::syntax;
            continue;
        }
        auto track = std::make_shared<CTrack>();
        switch (readTrackXml (reader, *track, report))
        {
            case TrackRead::ok:
                tracks.push_back (std::move (track));
                break;
            case TrackRead::failed:
                ++report.droppedElements;
                debugTrace ("Library: a track without a file in list was left out");
                break;
            case TrackRead::syntax:
                return ListRead::syntax;
        }
        // Asked after every track, so a stop request waits for one track at most, even in a very
        // long list.
        if (shouldStop (thread))
            return ListRead::stopped;
    }
    // fields holds no tracks, so this sets only the list's own values. It gets the thread as well,
    // so a false result has to be told apart from a stop.
    if (! list.fromXmlElement (fields, -1, thread))
        return shouldStop (thread) ? ListRead::stopped : ListRead::failed;
    // The tracks go in after the fields were read, replacing whatever fromXmlElement left there.
    // The offset is taken last, when the list has its final tracks.
    list.m_tracks = std::move (tracks);
    list.m_scannerOffset = list.getNumTracks();
    return ListRead::ok;
}

bool hasText (const juce::XmlElement& fields, const char* name, juce::String& value)
{
    if (getXmlChildState (fields, name, value) != XmlChildState::text)
        return false;
    // The trimmed copy serves only for the test; the caller gets the value with its white space.
    return ! value.trim().isEmpty(); // white space only leaves the field as it was
}

void applyCollectionFields (const juce::XmlElement& fields, VLXPlaylistCollection& node)
{
    // One string shared by all the lookups below. It is meaningful only right after a hasText call
    // that returned true.
    juce::String value;
    if (hasText (fields, "m_uuid", value))
        node.m_uuid = juce::Uuid (value);
    auto text = [&] (const char* name, juce::String& field)
    {
        if (hasText (fields, name, value))
            field = value;
    };
    auto integer = [&] (const char* name, int& field)
    {
        // Absent or blank elements leave the default of the node, so a missing number is not
        // turned into 0.
        if (hasText (fields, name, value))
            field = value.getIntValue();
    };
    text ("Name", node.Name);
    text ("ArtistId", node.ArtistId);
    text ("m_localImageFile", node.m_localImageFile);
    text ("m_localThumbImageFile", node.m_localThumbImageFile);
    integer ("m_playlistId", node.m_playlistId);
    text ("m_tidalETag1", node.m_tidalETag1);
    text ("m_tidalETag2", node.m_tidalETag2);
    text ("m_tidalUuid", node.m_tidalUuid);
    if (hasText (fields, "m_available", value))
        node.m_available = value.getIntValue() != 0;
    integer ("m_libraryLocation", node.m_libraryLocation);
    text ("m_tidalPath", node.m_tidalPath);
    text ("SearchTerm", node.SearchTerm);
    text ("Description", node.Description);
    integer ("m_totalNumberOfItems", node.m_totalNumberOfItems);
    integer ("m_lastNumberOfItems", node.m_lastNumberOfItems);
    if (hasText (fields, "m_selectedItem", value))
        node.setSelectedItem (value.getIntValue());
    text ("m_artworkUrl", node.m_artworkUrl);
}
} // namespace

// Reads the rest of a collection whose start event was just read. False has two meanings: with
// syntaxError or stopped set in the report the whole read is over, and the node holds its children
// so far but not its own fields. With neither set, the element was read to its end and the caller
// decides whether to keep the node. The limit applies to each collection on its own.
bool readCollectionXml (CLibraryXmlReader& reader, VLXPlaylistCollection& node, int limit, juce::Thread* thread,
                        CLibraryReadReport& report)
{
    juce::XmlElement fields ("MirelPlaylistCollection");
    bool result = true;
    bool anyNested = false;
    int numCollections = 0, numLists = 0, numTracks = 0;
    // The manager hears of the read as it goes: once after a node's child nodes and once after its
    // track lists, with its name, the progress creeping up by half a point each time (to 90).
    int reportedPhase = 0;
    auto reportPhase = [&] (int phase)
    {
        auto* manager = node.m_manager;
        // Each phase is passed once: a repeated call does nothing, and a call with 2 before any
        // with 1 goes through both. Without a manager the phases are still counted off.
        for (; reportedPhase < phase; ++reportedPhase)
        {
            if (manager == nullptr)
                continue;
            // The node gets its fields only after the loop, so the name is looked for among the
            // elements read so far. If it has not come yet and the node has none, the phase passes
            // unreported.
            const auto* nameElement = fields.getChildByName ("Name");
            const auto name = nameElement != nullptr ? nameElement->getAllSubText() : node.Name;
            double progress = manager->m_progress.load();
            if (progress < 90.0)
                progress += 0.5;
            if (name.isEmpty())
                continue;
            manager->setStatus (true, progress, name);
            if (reportedPhase == 0)
                manager->setStatusText (name);
        }
    };
    bool collectionsFull = false, listsFull = false, tracksFull = false;
    auto counted = [limit] (int& counter, bool& full)
    {
        // The element that finds the counter past the limit is itself already kept and only sets
        // the flag for those after it. With a limit of 2 the counter goes to 1, 2 and 3, the
        // fourth element sets full, and the fifth is skipped.
        if (limit > 0 && counter > limit)
            full = true;
        else
            ++counter;
    };

    for (;;)
    {
        const auto event = reader.nextChild();
        if (event == CLibraryXmlReader::Event::end)
            break;
        if (event != CLibraryXmlReader::Event::start)
        {
            report.syntaxError = true;
            report.error = reader.getError();
            return false;
        }

        // The view refers to the reader's own name, which further reading may change, so the
        // comparisons are all made before a branch reads on.
        const std::string_view name (reader.getName());
        // Set for elements skipped because of the limit as well, since it records what the text
        // contains and not what was kept.
        if (name == "MirelPlaylistCollection" || name == "MirelTrackList" || name == "MirelTrack")
            anyNested = true;
        if (name == "MirelPlaylistCollection")
        {
            if (collectionsFull)
            {
                // The comma expression records the error in the report and makes the function
                // return false, in one statement.
                if (! reader.skipElement())
                    return report.syntaxError = true, report.error = reader.getError(), false;
                continue;
            }
            auto child = std::make_unique<VLXPlaylistCollection> (node.m_manager);
            const bool ok = readCollectionXml (reader, *child, limit, thread, report);
            // This is asked before the result is, because after a syntax error or a stop the
            // reader is not at the end of the child. The unfinished child is freed on return.
            if (report.syntaxError || report.stopped)
                return false;
            if (ok || child->Name.isNotEmpty())
            {
                // A child whose last nested element failed still holds everything else it read:
                // only the failed element is dropped, never the child with it.
                const auto childName = child->Name;
                // The name was copied beforehand because child is empty after release.
                node.m_collections.push_back (child.release());
                // The last nested element decides the result, so a good one after a bad one makes
                // it true again.
                result = ok;
                counted (numCollections, collectionsFull);
                if (node.m_manager != nullptr &&
                    (childName == "Local Tracks" || childName == "Local Albums" || childName == "Local Artists"))
                    node.m_manager->setStatusText (juce::String::formatted ("Loading %s", childName.toRawUTF8()));
            }
            else
            {
                ++report.droppedElements;
                debugTrace ("Library: a collection without a name was left out");
                result = false;
            }
        }
        else if (name == "MirelTrackList")
        {
            // The first track list is taken as the sign that the child collections are done, and a
            // loose track below as the sign that the lists are done too.
            reportPhase (1);
            if (listsFull)
            {
                if (! reader.skipElement())
                    return report.syntaxError = true, report.error = reader.getError(), false;
                continue;
            }
            auto list = std::make_unique<CTrackList>();
            switch (readTrackList (reader, *list, limit, thread, report))
            {
                case ListRead::ok:
                    node.m_trackLists.push_back (list.release());
                    result = true;
                    counted (numLists, listsFull);
                    break;
                case ListRead::failed:
                    ++report.droppedElements;
                    debugTrace ("Library: a track list that did not read was left out");
                    result = false;
                    break;
                case ListRead::stopped:
                    // The report carries the stop up through all the levels of recursion, since
                    // the return value alone would look like a collection that did not read.
                    report.stopped = true;
                    return false;
                case ListRead::syntax:
                    report.syntaxError = true;
                    report.error = reader.getError();
                    return false;
            }
            if (shouldStop (thread))
                return report.stopped = true, false;
        }
        else if (name == "MirelTrack")
        {
            reportPhase (2);
            if (tracksFull)
            {
                if (! reader.skipElement())
                    return report.syntaxError = true, report.error = reader.getError(), false;
                continue;
            }
            auto track = std::make_unique<CTrack>();
            const auto read = readTrackXml (reader, *track, report);
            if (read == TrackRead::syntax)
                return report.syntaxError = true, report.error = reader.getError(), false;
            if (read == TrackRead::ok)
            {
                node.m_tracks.push_back (track.release());
                result = true;
                counted (numTracks, tracksFull);
            }
            else
            {
                ++report.droppedElements;
                debugTrace ("Library: a loose track without a file was left out");
                result = false;
            }
            if (shouldStop (thread))
                return report.stopped = true, false;
        }
        else
        {
            // All other elements are kept as small trees until the end of the collection, so their
            // order among the nested elements does not matter.
            auto element = reader.readElement();
            if (element == nullptr)
                return report.syntaxError = true, report.error = reader.getError(), false;
            fields.addChildElement (element.release());
        }
    }

    // Catches up on the phases of a node that had no track lists or no loose tracks, so each node
    // with a name reports both.
    reportPhase (2);
    applyCollectionFields (fields, node);
    // A missing name fails the read only when no nested element decided the result.
    if (fields.getChildByName ("Name") == nullptr && ! anyNested)
        result = false;
    // Done last, when the node has all its children and fields.
    node.rebuildScannerOffset();
    return result;
}
