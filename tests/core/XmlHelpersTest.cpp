#include "core/XmlHelpers.h"
#include "core/StringHelpers.h"

#include <gtest/gtest.h>

#include <limits>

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

// JUCE's number reader keeps an exponent in an int and lets a long one overflow: "1e4294967297"
// read as 10. Files and peers hand over such texts; they must read as the value they stand for.
TEST (XmlHelpers, NumberTextsReadAsTheValueTheyStandFor)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        const char* text;
        double expected;
    } cases[] = {
        { "2.5e3", 2500.0 },
        { "  -1.5e-2xyz", -0.015 },
        { "7E+2", 700.0 },
        { "1e-300", 1e-300 },
        { "abc", 0.0 },
        { ".5", 0.5 },
        { "1e", 1.0 },
        { "-inf", -inf },
        { "-7e00000000000000000000002", -700.0 },
        { "1e4294967297", inf },
        { "1e2147483648", inf },
        { "-2.5E+99999999999", -inf },
        { "1e-4294967295", 0.0 },
        { "123456789012345678901234567890e-99999999999", 0.0 },
        { "0.5e-2147483649 trailing", 0.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (parseDoubleText (c.text), c.expected) << c.text;
        auto xml = parse (juce::String ("<R><D>") + c.text + "</D></R>");
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (getXmlChildDouble ("D", xml.get()), c.expected) << c.text;
        EXPECT_EQ (getXmlChildFloat ("D", xml.get()), (float) c.expected) << c.text;
        double field = -1.0;
        readXmlChildDouble (*xml, "D", field);
        EXPECT_EQ (field, c.expected) << c.text;
    }
}

TEST (XmlHelpers, SingleLineXmlIsJucesSingleLineFormEvenAfterText)
{
    const auto format = juce::XmlElement::TextFormat().singleLine().withoutHeader();
    for (const char* text :
         { "<A/>", "<A x=\"1\" y=\"&amp;&quot;&lt;\"/>", "<A><B c=\"d\"/><C>text &amp; more</C></A>",
           "<DEVICESETUP deviceType=\"ALSA\" audioOutputDeviceName=\"a device with a long name\" "
           "audioDeviceRate=\"96000.0\"><MIDIINPUT name=\"keys\"/><MIDIINPUT name=\"pads\"/></DEVICESETUP>",
           "<A>only text</A>" })
    {
        const auto xml = parse (text);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (singleLineXml (*xml), xml->toString (format)) << text;
    }
    // JUCE's own writer crashes on these: an element with children or long attributes after text.
    for (const char* text :
         { "<A>t<B><C/></B>u</A>", "<S>&gt;<V n=\"a long attribute value that passes the line wrap length\" "
                                   "l=\"&amp;\"/></S>" })
    {
        const auto xml = parse (text);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (singleLineXml (*xml), text);
    }
}

TEST (XmlHelpers, ControlCharactersBecomeCharacterReferences)
{
    EXPECT_EQ (escapedXml ("a\x01"
                           "b\rc"),
               "a&#x1;b&#xd;c");
    std::string s = "x\x1fy";
    escapeXml (s);
    EXPECT_EQ (s, "x&#x1f;y");
    EXPECT_EQ (unescapedXml (std::string ("x&#x1f;y&#x41;")), "x\x1fy&#x41;"); // only what escape writes
}

// JUCE's parser reads past the end of a text ending inside a hexadecimal reference, loops for ever
// on a processing instruction followed by text, makes strings of references to code points that
// are not characters and expands a document type's entities without limit: parseXmlText keeps all
// of that away from it.
TEST (XmlHelpers, ParseXmlTextNormalisesWhatJucesParserMishandles)
{
    struct Case
    {
        const char* text;
        const char* normalised;
    } cases[] = {
        { "<a>&#x", "<a>&amp;#x" },
        { "<a b=\"&#x41", "<a b=\"&amp;#x41" },
        { "<a>&#x;</a>", "<a>&amp;#x;</a>" },
        { "<a>&#123456789012345;</a>", "<a>&amp;#123456789012345;</a>" },
        { "<a>&#x0;&#0;&#xD800;&#x110000;&#xFFFFFFFF;</a>", "<a>&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;</a>" },
        { "<a>&#x1;&#9;&#x1F600;&amp;</a>", "<a>&#x1;&#9;&#x1F600;&amp;</a>" },
        { "<?xml version=\"1.0\"?><a><?pi x?>text</a>", "<a>text</a>" },
        { "<a><?unterminated", "<a><?unterminated" },
        { "<t></<?>&#x", "<t></<?>&amp;#x" },
        { "<a><<?x?>?y?>text</a>", "<a>text</a>" },
        { "<a><<<?x?>?y?>?z?>t</a>", "<a>t</a>" },
        { "<I>&<t>&#x41;</I>", "<I>&amp;<t>&#x41;</I>" },
        { "<a>& b &c d; &lt;&Amp;&x.y-1;</a>", "<a>&amp; b &amp;c d; &lt;&Amp;&x.y-1;</a>" },
    };
    for (const auto& c : cases)
    {
        juce::String normalised;
        ASSERT_TRUE (normaliseXmlForParser (c.text, normalised)) << c.text;
        EXPECT_EQ (normalised, juce::String (c.normalised)) << c.text;
        parseXmlText (c.text, true); // returns, without reading past the text
    }

    // A processing instruction followed by text inside an element used to hang the parser.
    auto pi = parseXmlText ("<a><?pi?>text</a>", true);
    ASSERT_NE (pi, nullptr);
    EXPECT_EQ (pi->getAllSubText(), "text");

    // References to non-characters read as U+FFFD instead of ending or corrupting the text.
    auto refs = parseXmlText ("<a>x&#x0;y&#xD800;z</a>", true);
    ASSERT_NE (refs, nullptr);
    EXPECT_EQ (refs->getAllSubText(), juce::String::fromUTF8 ("x\xef\xbf\xbdy\xef\xbf\xbdz"));

    // The program's own references to control characters still read back.
    auto control = parseXmlText ("<a>&#x1;&#x1f;</a>", true);
    ASSERT_NE (control, nullptr);
    EXPECT_EQ (control->getAllSubText(), juce::String::charToString (1) + juce::String::charToString (0x1f));

    // Document type declarations (entity expansion) are refused.
    EXPECT_EQ (parseXmlText ("<!DOCTYPE a [<!ENTITY e \"<b>&e;</b>\">]><a>&e;</a>", true), nullptr);
    EXPECT_EQ (parseXmlText ("not xml", true), nullptr);
}
