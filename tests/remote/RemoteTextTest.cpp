// The bridge's conversions of the texts a request hands it: what they make of each byte and
// escape, and that values of megabytes come through whole (a 4 MB value once held its request
// thread for minutes: a conversion that grows with the square of the length again hangs the test
// below until the suite's time limit ends it; bench_remote gives the growth itself, 1 -> 4 -> 16 MB
// beside a plain copy).

#include "RemoteTextSamples.h"

#include "remote/VeloraRemoteListener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST (RemoteText, ValuesOfMegabytesComeThroughWhole)
{
    constexpr std::size_t kBytes = 4u << 20;
    const std::string plain = remotetext::plainText (kBytes);
    const auto text = remoteText (plain.c_str());
    ASSERT_EQ (text.length(), (int) plain.size());
    EXPECT_EQ (text.toStdString(), plain);

    // Latin-1 bytes (no UTF-8 text): every byte one character, each kept.
    const std::string latin = remotetext::repeated ("Caf\xE9 ", kBytes);
    const auto kept = remoteText (latin.c_str());
    ASSERT_EQ (kept.length(), (int) latin.size());
    for (int i : { 3, 8, (int) latin.size() - 2 })
        EXPECT_EQ ((int) kept[i], 0xe9) << "character " << i;

    const std::string escaped = remotetext::escapedText (kBytes);
    juce::String result;
    ASSERT_TRUE (remoteUnescaped (juce::String (escaped), result));
    ASSERT_EQ (result.length(), (int) escaped.size() / 3);
    EXPECT_EQ (result, juce::String::repeatedString ("A", (int) escaped.size() / 3));
}
