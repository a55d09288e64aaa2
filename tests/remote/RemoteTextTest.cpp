// The bridge's conversions of the texts a request hands it: what they make of each byte and
// escape, and that their time grows with the length of the text, not with its square (a 4 MB
// value once held its request thread for minutes).

#include "RemoteTextSamples.h"

#include "remote/VeloraRemoteListener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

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

TEST (RemoteText, EachByteIsOneCharacterAndNullIsEmpty)
{
    EXPECT_TRUE (remoteText (nullptr).isEmpty());
    EXPECT_EQ (remoteText ("getHeartbeat id=42&x=%20"), juce::String ("getHeartbeat id=42&x=%20"));
    std::string every;
    for (int b = 1; b < 256; ++b)
        every.push_back ((char) b);
    const auto text = remoteText (every.c_str());
    ASSERT_EQ (text.length(), 255);
    for (int i = 0; i < 255; ++i)
        EXPECT_EQ ((int) text[i], i + 1) << "byte " << i + 1;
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
