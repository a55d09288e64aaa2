// The bridge's conversions of the texts a request hands it: what they make of each byte and
// escape, and that their time grows with the length of the text, not with its square (a 4 MB
// value once held its request thread for minutes).

#include "RemoteTextSamples.h"

#include "remote/VeloraRemoteListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace
{
// Time of a 4 MB text over that of a 1 MB text, both converted in this run: 4 when the time grows
// with the length, 16 when it grows with its square (and far more than 16: then 1 MB alone takes a
// minute).
double growthFrom1To4MB (const std::function<void (const std::string&)>& convert, std::string (*makeText) (std::size_t))
{
    const std::string small = makeText (1u << 20);
    const std::string large = makeText (4u << 20);
    const double t1 = remotetext::fastestRun ([&] { convert (small); });
    const double t4 = remotetext::fastestRun ([&] { convert (large); });
    return t4 / std::max (t1, 1e-6);
}
} // namespace

TEST (RemoteText, UtfEightIsDecodedAndOtherBytesKeepOneCharacterEach)
{
    EXPECT_TRUE (remoteText (nullptr).isEmpty());
    struct Case
    {
        const char* bytes;
        std::vector<juce::juce_wchar> characters;
    };
    const Case cases[] = {
        { "getHeartbeat id=42&x=%20", {} }, // 7-bit text arrives unchanged
        { "Caf\xC3\xA9", { 'C', 'a', 'f', 0xe9 } },
        { "\xC3\x89t\xC3\xA9", { 0xc9, 't', 0xe9 } },
        { "\xD0\x9C\xD0\xB8\xD1\x80", { 0x41c, 0x438, 0x440 } },           // Cyrillic
        { "\xE6\x97\xA5\xE6\x9C\xAC", { 0x65e5, 0x672c } },                // Han
        { "\xF0\x9F\x8E\xB5 Song", { 0x1f3b5, ' ', 'S', 'o', 'n', 'g' } }, // beyond the BMP
        { "Caf\xE9", { 'C', 'a', 'f', 0xe9 } },                            // Latin-1: no UTF-8
        { "\xC3", { 0xc3 } },                                              // cut short
        { "\xED\xA0\x80", { 0xed, 0xa0, 0x80 } },                          // a surrogate
        { "\xC0\xAF", { 0xc0, 0xaf } },                                    // overlong
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.bytes);
        const auto text = remoteText (c.bytes);
        if (c.characters.empty())
        {
            EXPECT_EQ (text, juce::String (c.bytes));
            continue;
        }
        ASSERT_EQ (text.length(), (int) c.characters.size());
        for (size_t i = 0; i < c.characters.size(); ++i)
            EXPECT_EQ ((juce::juce_wchar) text[(int) i], c.characters[i]) << "character " << i;
    }
    // Every byte alone: 7-bit ones are themselves, the others (no UTF-8 text alone) keep their values.
    for (int b = 1; b < 256; ++b)
    {
        const char one[] = { (char) b, 0 };
        const auto text = remoteText (one);
        ASSERT_EQ (text.length(), 1) << "byte " << b;
        EXPECT_EQ ((int) text[0], b) << "byte " << b;
    }
}

TEST (RemoteText, EscapesAreUndoneAndWhatSpellsNoTextIsRefused)
{
    struct Case
    {
        const char* escaped;
        bool ok;
        const char* text; // UTF-8
    };
    const Case cases[] = {
        { "Road+Trip", true, "Road Trip" },
        { "Road%20Trip", true, "Road Trip" },
        { "%41%62c", true, "Abc" },
        { "a%2Bb", true, "a+b" },             // an escaped plus is a plus, not a blank
        { "Caf%C3%A9", true, "Caf\xC3\xA9" }, // UTF-8 escapes make one letter
        { "Caf\xC3\xA9", true, "Caf\xC3\xA9" },
        { "100%", true, "100%" }, // a percent sign that starts no escape stays
        { "%zz%4", true, "%zz%4" },
        { "", true, "" },
        { "%FF%FE", false, "" },    // bytes no UTF-8 text has
        { "%C0%AF", false, "" },    // an overlong "/"
        { "%ED%A0%80", false, "" }, // a surrogate
        { "Caf%C3", false, "" },    // cut short
        { "a%00b", false, "" },     // a NUL would cut the text
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.escaped);
        juce::String result ("unchanged");
        EXPECT_EQ (remoteUnescaped (juce::String::fromUTF8 (c.escaped), result), c.ok);
        EXPECT_EQ (result, c.ok ? juce::String::fromUTF8 (c.text) : juce::String ("unchanged"));
    }
}

TEST (RemoteText, ConversionTimeGrowsWithTheLengthNotItsSquare)
{
    const double bytes =
        growthFrom1To4MB ([] (const std::string& s) { EXPECT_EQ (remoteText (s.c_str()).length(), (int) s.size()); },
                          remotetext::plainText);
    EXPECT_LT (bytes, 10.0) << "remoteText: 4 MB took " << bytes << " times as long as 1 MB";

    const double escapes = growthFrom1To4MB (
        [] (const std::string& s)
        {
            juce::String result;
            EXPECT_TRUE (remoteUnescaped (juce::String (s), result));
            EXPECT_EQ (result.length(), (int) s.size() / 3);
        },
        remotetext::escapedText);
    EXPECT_LT (escapes, 10.0) << "remoteUnescaped: 4 MB took " << escapes << " times as long as 1 MB";
}
