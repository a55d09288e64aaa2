/*
 * Checks text file encoding and decoding on two levels: byte arrays in memory, and real files in
 * temporary folders. Text goes through an encoder into a file and comes back through a decoder
 * that picks the encoding from the leading bytes. Strict decoding reports failure and leaves the
 * string empty, while the lenient variant returns text with replacement characters. The file tests
 * also pin down what surrounds a write: the old content survives a failure, no extra file stays
 * behind, and the error code tells reading from writing.
 */
#include "core/Utf16TextFile.h"
#include "HarbellTestSupport.h"
#include "HostileTexts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
// The literals hold bytes above 0x7f, so they go through CharPointer_UTF8; juce::String's plain
// char constructor expects ASCII.
juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

std::vector<juce::uint8> bytesOf (const juce::MemoryBlock& block)
{
    auto* p = static_cast<const juce::uint8*> (block.getData());
    return { p, p + block.getSize() };
}

// EXPECT_TRUE doesn't stop the test, so after a failed decode the caller still compares whatever
// text came back.
juce::String decoded (std::vector<juce::uint8> bytes)
{
    juce::String text;
    EXPECT_TRUE (decodeTextFileBytes (bytes.data(), bytes.size(), text));
    return text;
}

// Adds dot files to the visible entries, so a leftover temporary file is counted even when its
// name hides it.
int fileCount (const juce::File& folder)
{
    return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*") +
           (int) folder.findChildFiles (juce::File::findFiles, false, ".*").size();
}
} // namespace

TEST (Utf16TextFile, EncodesLittleEndianWithBomAndSurrogatePairs)
{
    // U+1F600 is D83D DE00 in UTF-16; JUCE's own writer would emit the single unit F600.
    EXPECT_EQ (bytesOf (encodeUtf16WithBom (utf8 ("A\xf0\x9f\x98\x80\xc3\xa9"))),
               (std::vector<juce::uint8>{ 0xff, 0xfe, 0x41, 0x00, 0x3d, 0xd8, 0x00, 0xde, 0xe9, 0x00 }));
    EXPECT_EQ (bytesOf (encodeUtf16WithBom ({})), (std::vector<juce::uint8>{ 0xff, 0xfe }));
}

TEST (Utf16TextFile, DecodesEveryTextEncodingItMayMeet)
{
    const auto emoji = utf8 ("A\xf0\x9f\x98\x80");
    const juce::String replacement = juce::String::charToString (0xfffd);
    // The leading mark selects the encoding, and bytes without one are read as UTF-8. Damaged
    // UTF-16 still decodes successfully: 3D D8 41 00 is the unit D83D followed by 0041, so the
    // unpaired half becomes U+FFFD and the A is kept.
    struct Case
    {
        const char* what;
        std::vector<juce::uint8> bytes;
        juce::String text;
    } cases[] = {
        { "UTF-16 LE", { 0xff, 0xfe, 0x41, 0x00, 0x3d, 0xd8, 0x00, 0xde }, emoji },
        { "UTF-16 BE", { 0xfe, 0xff, 0x00, 0x41, 0xd8, 0x3d, 0xde, 0x00 }, emoji },
        { "UTF-8 with BOM", { 0xef, 0xbb, 0xbf, 0x41, 0xf0, 0x9f, 0x98, 0x80 }, emoji },
        { "UTF-8", { 0x41, 0xf0, 0x9f, 0x98, 0x80 }, emoji },
        { "empty", {}, {} },
        { "BOM only", { 0xff, 0xfe }, {} },
        { "unpaired high surrogate", { 0xff, 0xfe, 0x3d, 0xd8, 0x41, 0x00 }, replacement + "A" },
        { "lone low surrogate", { 0xff, 0xfe, 0x00, 0xde }, replacement },
        { "stray last byte", { 0xff, 0xfe, 0x41, 0x00, 0x42 }, "A" + replacement },
    };
    for (auto& c : cases)
        EXPECT_EQ (decoded (c.bytes), c.text) << c.what;

    // Starts non-empty to prove that a failed decode clears the result. C3 announces a two-byte
    // sequence, but 28 is no continuation byte.
    juce::String text = "stale";
    const juce::uint8 invalid[] = { 0x41, 0xc3, 0x28 };
    EXPECT_FALSE (decodeTextFileBytes (invalid, sizeof (invalid), text));
    EXPECT_TRUE (text.isEmpty());
}

TEST (Utf16TextFile, HostileTextSurvivesTheFileRoundTrip)
{
    auto folder = harbell::test::makeTempFolder ("utf16");
    juce::String all;
    for (const auto& text : harbell::test::hostileTexts())
        all << text << "|";

    for (bool asUtf16 : { true, false })
    {
        auto file = folder.getChildFile (asUtf16 ? "cache16.xml" : "cache8.xml");
        CMirelError error;
        ASSERT_TRUE (asUtf16 ? writeUtf16TextFile (file, all, error) : writeUtf8TextFile (file, all, error));
        EXPECT_EQ (error.m_code, 0);

        juce::String read;
        ASSERT_TRUE (readTextFile (file, read, error));
        EXPECT_EQ (read, all) << (asUtf16 ? "UTF-16" : "UTF-8");
    }
    // The file holds exactly the encoder's bytes, so nothing on the way to disk may add a line end
    // or convert one.
    EXPECT_EQ (folder.getChildFile ("cache16.xml").getSize(), (juce::int64) encodeUtf16WithBom (all).getSize());
}

TEST (Utf16TextFile, ReplaceIsARenameThatKeepsPermissionsAndLeavesNoTemporaryFile)
{
    auto folder = harbell::test::makeTempFolder ("replace");
    auto file = folder.getChildFile ("library.xml");
    CMirelError error;
    ASSERT_TRUE (writeUtf16TextFile (file, "old content", error));
    // Under a usual umask a newly created file gets wider permissions than 0600, so the check
    // below notices if the mode isn't carried over.
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0600), 0);

    // A reader that opened the old file keeps reading the old file: the new one is a new inode.
    juce::FileInputStream oldReader (file);
    ASSERT_TRUE (oldReader.openedOk());
    ASSERT_TRUE (writeUtf16TextFile (file, "new content", error));

    // The old stream is read only after the second write; overwriting in place would make the new
    // content appear here.
    juce::MemoryBlock oldBytes;
    oldReader.readIntoMemoryBlock (oldBytes);
    juce::String oldText, newText;
    ASSERT_TRUE (decodeTextFileBytes (oldBytes.getData(), oldBytes.getSize(), oldText));
    EXPECT_EQ (oldText, "old content");
    ASSERT_TRUE (readTextFile (file, newText, error));
    EXPECT_EQ (newText, "new content");

    struct stat info;
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (fileCount (folder), 1);
}

TEST (Utf16TextFile, FailedWriteKeepsThePreviousFile)
{
    auto folder = harbell::test::makeTempFolder ("failed");
    auto file = folder.getChildFile ("queue.xml");
    CMirelError error;
    ASSERT_TRUE (writeUtf8TextFile (file, "previous", error));

    // A file-size limit makes the write fail part way, as a full disk would.
    juce::String big = juce::String::repeatedString ("x", 64 * 1024);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
    // error instead.
    auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Only the soft limit drops, so the process may raise it again without privileges. The text
    // needs 65536 bytes and 4096 are allowed.
    limited.rlim_cur = 4096;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later, because the limit and the signal handler apply to the
    // whole process and must be restored before an assertion can leave the test.
    const bool written = writeUtf8TextFile (file, big, error);
    ::setrlimit (RLIMIT_FSIZE, &saved);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_FALSE (written);
    EXPECT_EQ (error.m_code, kFileWriteErrorCode);
    juce::String text;
    ASSERT_TRUE (readTextFile (file, text, error));
    EXPECT_EQ (text, "previous");
    // The partly written data must not remain as a second file.
    EXPECT_EQ (fileCount (folder), 1);
}

TEST (Utf16TextFile, ClearErrorsForImpossibleTargetsAndMissingFiles)
{
    auto folder = harbell::test::makeTempFolder ("errors");
    auto blocker = folder.getChildFile ("plain-file");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    struct Case
    {
        const char* what;
        juce::File target;
    } cases[] = {
        { "target is a folder", folder },
        { "parent is a file", blocker.getChildFile ("child.xml") },
    };
    for (auto& c : cases)
    {
        // A fresh error for each case, so a code left by the previous one can't satisfy the check.
        CMirelError error;
        EXPECT_FALSE (writeUtf16TextFile (c.target, "text", error)) << c.what;
        EXPECT_EQ (error.m_code, kFileWriteErrorCode) << c.what;
    }

    // A missing parent folder is created.
    CMirelError error;
    EXPECT_TRUE (writeUtf16TextFile (folder.getChildFile ("a/b/c.xml"), "deep", error));

    juce::String text = "stale";
    EXPECT_FALSE (readTextFile (folder.getChildFile ("missing.xml"), text, error));
    EXPECT_EQ (error.m_code, kFileReadErrorCode);
    EXPECT_TRUE (text.isEmpty());
}

TEST (Utf16TextFile, BytesThatAreNotUtf8AreRefusedOrReplaced)
{
    // JUCE's own check lets surrogates and over-long forms through; a string built from them
    // changes on the next save (or, for bytes its decoder misreads, is read past its end).
    struct Case
    {
        std::vector<juce::uint8> bytes;
        const char* lenient; // what the lenient decoder gives, as UTF-8
    } cases[] = {
        { { 0xed, 0xb9, 0xbf, 'C' },
          "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
          "C" }, // U+DE7F, a surrogate
        { { 'a', 0xc0, 0x80, 'b' },
          "a\xef\xbf\xbd\xef\xbf\xbd"
          "b" },                                                                            // over-long NUL
        { { 0xe0, 0x80, 0xaf }, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },                   // over-long '/'
        { { 0xf4, 0x90, 0x80, 0x80 }, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" }, // above U+10FFFF
        { { 'x', 0xff, 0xff, '>' }, "x\xef\xbf\xbd\xef\xbf\xbd>" },
        { { 'x', 0xe2, 0x82 }, "x\xef\xbf\xbd\xef\xbf\xbd" }, // cut short
        { { 'a', 0, 'b' },
          "a\xef\xbf\xbd"
          "b" },
        { { 0xef, 0xbb, 0xbf, 'o', 0xe9 }, "o\xef\xbf\xbd" }, // Latin-1 after a mark
    };
    // Both strict decoders refuse these bytes. The lenient one puts one U+FFFD for each rejected
    // byte, not one per sequence: the cut-short E2 82 gives two, F4 90 80 80 gives four. A zero
    // byte is replaced as well, and a leading UTF-8 mark is dropped.
    for (const auto& c : cases)
    {
        juce::String text ("unchanged");
        EXPECT_FALSE (decodeTextFileBytes (c.bytes.data(), c.bytes.size(), text)) << c.lenient;
        EXPECT_TRUE (text.isEmpty());
        // The text is already empty from the call above, so only the return value is tested here.
        EXPECT_FALSE (decodeUtf8Bytes (c.bytes.data(), c.bytes.size(), text)) << c.lenient;
        EXPECT_EQ (decodeTextFileBytesLeniently (c.bytes.data(), c.bytes.size()), utf8 (c.lenient));
    }

    // Valid text of every length is taken as it is, by all three.
    const std::vector<juce::uint8> valid{ 'a', 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80 };
    juce::String text;
    EXPECT_TRUE (decodeUtf8Bytes (valid.data(), valid.size(), text));
    EXPECT_EQ (text, utf8 ("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    EXPECT_EQ (decoded (valid), text);
    EXPECT_EQ (decodeTextFileBytesLeniently (valid.data(), valid.size()), text);
}
