#include "core/XmlHelpers.h"

#include <gtest/gtest.h>

namespace
{
std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    auto xml = juce::XmlDocument::parse (text);
    EXPECT_NE (xml, nullptr) << text;
    return xml;
}

// A text written between tags after escapeXml and read back by the parser.
juce::String roundTrip (const juce::String& text)
{
    auto xml = parse ("<R><T>" + escapedXml (text) + "</T></R>");
    return xml != nullptr ? getXmlChildText ("T", xml.get()) : juce::String ("<parse failed>");
}
} // namespace

TEST (XmlHelpers, EscapeReplacesEachSpecialCharacterOnce)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        { "a<b & c", "a&lt;b &amp; c" },
        { "say \"hi\"", "say &quot;hi&quot;" },
        { "it's >", "it&apos;s &gt;" },
        { "&amp;", "&amp;amp;" },
        { "plain", "plain" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (escapedXml (c.in), juce::String (c.out)) << c.in;
        std::string s = c.in;
        escapeXml (s);
        EXPECT_EQ (s, c.out) << c.in;
    }
}

TEST (XmlHelpers, UnescapeIsTheExactInverseOfEscape)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        { "&amp;lt;", "&lt;" }, // decoded once, never twice
        { "&quot;x&quot;", "\"x\"" },
        { "&apos;", "'" },
        { "a &lt;b&gt; &amp; c", "a <b> & c" },
        { "&unknown; & alone", "&unknown; & alone" },
        { "&am", "&am" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (unescapedXml (juce::String (c.in)), juce::String::fromUTF8 (c.out)) << c.in;
        EXPECT_EQ (unescapedXml (std::string (c.in)), std::string (c.out)) << c.in;
    }

    const juce::String hostile = juce::String::fromUTF8 ("&lt; <&> \"'\" \xf0\x9f\x8e\xb5 &amp;amp;");
    EXPECT_EQ (unescapedXml (escapedXml (hostile)), hostile);
}

TEST (XmlHelpers, EscapedTextSurvivesTheParserUnchanged)
{
    const juce::String texts[] = {
        "&lt; literally",
        "a<b & c > d",
        "\"quoted\" and 'single'",
        juce::String::fromUTF8 ("non-BMP \xf0\x9f\x8e\xb5 and \xf0\x9d\x84\x9e clef"),
        juce::String::fromUTF8 ("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"),
        "tab\there",
        "ctrl \x01\x1f and crlf\r\n end",
    };
    for (const auto& text : texts)
        EXPECT_EQ (roundTrip (text), text) << text;
}

TEST (XmlHelpers, ChildReaders)
{
    auto xml = parse ("<R><I>12abc</I><N>abc</N><E></E><B1>True</B1><B2>TRUE</B2><B3>1</B3>"
                      "<B4>yes</B4><B5>2</B5><L>-9000000000</L><D>2.5e3</D><T>x &amp; y</T></R>");
    ASSERT_NE (xml, nullptr);

    EXPECT_EQ (getXmlChildInt ("I", xml.get()), 12);
    EXPECT_EQ (getXmlChildInt ("N", xml.get()), 0);
    EXPECT_EQ (getXmlChildInt ("E", xml.get()), -1);
    EXPECT_EQ (getXmlChildInt ("missing", xml.get()), -1);

    for (const char* name : { "B1", "B2", "B3" })
        EXPECT_TRUE (getXmlChildBool (name, xml.get())) << name;
    for (const char* name : { "B4", "B5", "E", "missing" })
        EXPECT_FALSE (getXmlChildBool (name, xml.get())) << name;

    EXPECT_EQ (getXmlChildInt64 ("L", xml.get()), -9000000000LL);
    EXPECT_EQ (getXmlChildInt64 ("missing", xml.get()), 0);
    EXPECT_DOUBLE_EQ (getXmlChildDouble ("D", xml.get()), 2500.0);
    EXPECT_DOUBLE_EQ (getXmlChildDouble ("missing", xml.get()), 0.0);
    EXPECT_FLOAT_EQ (getXmlChildFloat ("D", xml.get()), 2500.0f);
    EXPECT_EQ (getXmlChildText ("T", xml.get()), "x & y");
    EXPECT_EQ (getXmlChildText ("missing", xml.get()), "");
    EXPECT_EQ (getXmlChildText ("T", nullptr), "");
}

TEST (XmlHelpers, ControlCharactersBecomeCharacterReferences)
{
    EXPECT_EQ (escapedXml ("a\x01" "b\rc"), "a&#x1;b&#xd;c");
    std::string s = "x\x1fy";
    escapeXml (s);
    EXPECT_EQ (s, "x&#x1f;y");
    EXPECT_EQ (unescapedXml (std::string ("x&#x1f;y&#x41;")), "x\x1fy&#x41;"); // only what escape writes
}
