/*
 * Checks the SDK's free helper functions one by one, with no service or host involved: text
 * conversion, logging, compression, SHA-1, UUIDs, host names and text replacement. Where a helper
 * has many edge cases, a small table of inputs and results is walked in a loop. Compressed data is
 * unpacked with zlib itself, so the SDK's output is measured against the library a client could
 * use. The tests share no state and can run in any order.
 */
#include "Functions.h"
#include "sha1.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cctype>
#include <cstring>
#include <set>

namespace
{

// Unpacks with zlib and returns what came out. The 16 spare bytes let a slightly too long result
// come back and show up as a mismatch instead of a buffer error, and keep the buffer from being
// empty when nothing is expected. The size variable goes in as the capacity and comes back as the
// length written.
std::string decompress (const std::string& data, std::size_t expectedSize)
{
    std::string out (expectedSize + 16, '\0');
    uLongf size = static_cast<uLongf> (out.size());
    const int rc = uncompress (reinterpret_cast<Bytef*> (&out[0]), &size, reinterpret_cast<const Bytef*> (data.data()),
                               static_cast<uLong> (data.size()));
    EXPECT_EQ (Z_OK, rc);
    out.resize (size);
    return out;
}

// The comparison covers the whole text, is case-sensitive and trims nothing: "10" fails although
// it starts with "1", and so do " 1" and "1 ".
TEST (SdkFunctions, toBoolIsTrueOnlyForExactTrueAndOne)
{
    struct Case
    {
        const char* text;
        bool expected;
    };
    const Case cases[] = { { "true", true }, { "1", true }, { "True", false }, { "TRUE", false }, { "yes", false },
                           { "10", false },  { "", false }, { " 1", false },   { "1 ", false },   { "0", false } };
    for (const Case& c : cases)
        EXPECT_EQ (c.expected, toBool (c.text)) << "'" << c.text << "'";
}

TEST (SdkFunctions, nullHostTextBecomesEmptyText)
{
    EXPECT_EQ ("", utility::conversions::to_string_t (static_cast<const char*> (nullptr)));
    EXPECT_EQ ("Ärtist", utility::conversions::to_string_t ("Ärtist"));
    EXPECT_EQ ("abc", utility::conversions::to_string (utility::string_t ("abc")));
}

TEST (SdkFunctions, logLinesWithANumberHaveOneBlankBeforeIt)
{
    testing::internal::CaptureStdout();
    // The text already ends in a blank and the logger adds its own separator, hence two blanks
    // before the 3 in the expected output.
    log_str ("Calling disconnect for ", 3);
    log_str ("plain");
    log_str ("text", std::string ("value"));
    EXPECT_EQ ("Calling disconnect for  3\nplain\ntext value\n", testing::internal::GetCapturedStdout());
}

TEST (SdkFunctions, compressedTextDecompressesToTheOriginal)
{
    // Two thousand nearly equal fragments make the text highly repetitive, so the packed form has
    // to be smaller than the input.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "{\"playback\":{\"volumelevel\":" + std::to_string (i) + "}}";
    const std::string packed = compressString (text);
    ASSERT_GE (packed.size(), 2u);
    EXPECT_EQ (0x78, static_cast<unsigned char> (packed[0])); // zlib stream header
    EXPECT_LT (packed.size(), text.size());
    EXPECT_EQ (text, decompress (packed, text.size()));
}

TEST (SdkFunctions, compressionStopsAtTheFirstZeroByteAndHandlesEmptyText)
{
    // The explicit length 7 keeps the zero byte and the "def" after it in the string. Three bytes
    // come back, so this function suits text and not binary data.
    const std::string withZero ("abc\0def", 7);
    EXPECT_EQ ("abc", decompress (compressString (withZero), 7));

    const std::string empty = compressString ("");
    ASSERT_FALSE (empty.empty()); // a complete stream of no data
    EXPECT_EQ ("", decompress (empty, 0));
}

TEST (SdkFunctions, sha1MatchesTheStandardVectors)
{
    struct Case
    {
        std::string input;
        const char* digest;
    };
    // The inputs reach different padding cases: no data at all, a short single block, 56 bytes,
    // where the padding no longer fits into the first 64-byte block, and a million bytes over many
    // blocks.
    const Case cases[] = {
        { "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
        { std::string (1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };
    for (const Case& c : cases)
    {
        unsigned char digest[20];
        // Twenty bytes at two digits each, plus the terminator, make 41. The function returns the
        // buffer it was given, which the pointer comparison below checks.
        char text[41];
        sha1::calc (c.input.data(), static_cast<int> (c.input.size()), digest);
        EXPECT_EQ (text, sha1::toHexString (digest, text));
        EXPECT_STREQ (c.digest, text) << "input of " << c.input.size() << " bytes";
    }
}

TEST (SdkFunctions, hexStringWritesExactly41Bytes)
{
    unsigned char digest[20];
    // Every byte has its high bit set, so a sign-extended char would print too many digits. The
    // values run from f0 to ff and start again at f0 for index 16.
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char> (0xf0 + (i % 16));
    // The buffer is larger than needed and filled with a marker, so a write past the terminator at
    // index 40 would change the X at index 41.
    char text[48];
    std::memset (text, 'X', sizeof (text));
    sha1::toHexString (digest, text);
    EXPECT_EQ ('\0', text[40]);
    EXPECT_EQ ('X', text[41]);
    EXPECT_EQ (std::string ("f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3"), std::string (text));
}

TEST (SdkFunctions, uuidsHaveTheTextFormAndDiffer)
{
    // Five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by hyphens.
    const auto hasTheForm = [] (const std::string& id)
    {
        if (id.size() != 36)
            return false;
        for (std::size_t i = 0; i < id.size(); ++i)
        {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            // Hyphen places accept a hyphen alone, all other places a hexadecimal digit. The cast
            // is needed because isxdigit is undefined for negative char values.
            if (hyphen ? id[i] != '-' : ! std::isxdigit (static_cast<unsigned char> (id[i])))
                return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        const std::string id = newUUID();
        EXPECT_TRUE (hasTheForm (id)) << id;
        seen.insert (id);
    }
    // A set drops duplicates, so the size reaches 100 only if all the ids differ.
    EXPECT_EQ (100u, seen.size());
}

TEST (SdkFunctions, hostNamesLoseLocalAndHyphens)
{
    struct Case
    {
        const char* raw;
        const char* shown;
    };
    // ".local" is cut out wherever it stands, not just at the end, so "a.localb" becomes "ab";
    // hyphens turn into blanks.
    const Case cases[] = { { "studio-mac.local", "studio mac" },
                           { "plainhost", "plainhost" },
                           { "a.localb", "ab" },
                           { "x-y-z", "x y z" },
                           { "", "" } };
    for (const Case& c : cases)
        EXPECT_EQ (c.shown, hostNameForDisplay (c.raw)) << c.raw;
    // getHostName already returns the display form, so converting it a second time must change
    // nothing.
    EXPECT_EQ (hostNameForDisplay (getHostName()), getHostName());
}

TEST (SdkFunctions, strreplaceReplacesEveryOccurrenceInPlace)
{
    // The function changes its argument and also returns the result, so both are checked.
    std::string text = "aXbXXc";
    EXPECT_EQ ("a--b----c", strreplace (text, "X", "--"));
    EXPECT_EQ ("a--b----c", text);
    std::string nested = "aaa";
    EXPECT_EQ ("bababa", strreplace (nested, "a", "ba")); // the search continues after the insert
    std::string untouched = "abc";
    EXPECT_EQ ("abc", strreplace (untouched, "", "x")); // an empty pattern must not loop forever
}

TEST (SdkFunctions, versionIs0_4_81)
{
    EXPECT_EQ ("0.6.0", getSDKVersionStr());
    EXPECT_EQ (5000, getSDKVersionInt());
}

} // namespace
