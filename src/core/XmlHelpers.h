#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

/* The one way outside XML text is parsed. JUCE's parser reads past the end of a text that ends
   inside a hexadecimal character reference ("&#x4"), loops for ever on a processing instruction
   followed by text inside an element, turns references to code points that are not characters
   (0, surrogates, above U+10FFFF) into strings its own decoder then reads past, and expands entities
   of a document type declaration without limit. So the text is first normalised: processing
   instructions (the XML declaration included) are dropped, a reference to a code point that is
   not a character becomes U+FFFD, the ampersand of a malformed reference is escaped ("&amp;#x4";
   the parser would take an unknown "&<b>...;" for markup),
   and a text holding a document type declaration is refused. This is done everywhere in the text,
   CDATA sections and comments included; none of the program's files holds any of these.
   keepWhitespaceTexts keeps text elements of nothing but white space. Null when the text does not
   parse. */
std::unique_ptr<juce::XmlElement> parseXmlText (const juce::String& text, bool keepWhitespaceTexts);
/** The normalised text parseXmlText hands to JUCE's parser; false for a text it refuses. */
bool normaliseXmlForParser (const juce::String& text, juce::String& normalised);

/** The element as one line of XML without a header: what JUCE's single-line format writes, which
    JUCE itself cannot write for an element that follows text in its parent (it writes a null line
    end there and crashes). */
juce::String singleLineXml (const juce::XmlElement& element);

/* Readers of a named child's text. Each looks up the parent's first child element with that name
   (case-insensitively, as JUCE's getChildByName does) and reads the content of its first text
   node; the XML parser has already turned entities into characters, so the result is final. */
juce::String getXmlChildText (const juce::String& name, const juce::XmlElement* parent); // "" when missing
int getXmlChildInt (const juce::String& name, const juce::XmlElement* parent);           // -1 when missing or empty
juce::int64 getXmlChildInt64 (const juce::String& name, const juce::XmlElement* parent); // 0 when missing
bool getXmlChildBool (const juce::String& name, const juce::XmlElement* parent);         // "true" (any case) or "1"
double getXmlChildDouble (const juce::String& name, const juce::XmlElement* parent);     // 0.0 when missing
float getXmlChildFloat (const juce::String& name, const juce::XmlElement* parent);       // 0.0 when missing

/* Field readers for the hand-written records: each leaves `field` as it was unless the named
   child holds a text (an empty child reads as no text). */
enum class XmlChildState
{
    missing,
    empty,
    text
};
XmlChildState getXmlChildState (const juce::XmlElement& parent, const char* name, juce::String& text);
void readXmlChildText (const juce::XmlElement& parent, const char* name, juce::String& field);
void readXmlChildInt (const juce::XmlElement& parent, const char* name, int& field);
void readXmlChildBool (const juce::XmlElement& parent, const char* name, bool& field); // any non-zero number
void readXmlChildDouble (const juce::XmlElement& parent, const char* name, double& field);

/* Field writers: "<name>value</name>" appended to `out`; texts escaped, flags "1"/"0", doubles in
   the shortest form that reads back as the same number, whatever the C locale. */
void appendXmlText (juce::String& out, const char* name, const juce::String& value);
void appendXmlInt (juce::String& out, const char* name, juce::int64 value);
void appendXmlBool (juce::String& out, const char* name, bool value);
void appendXmlDouble (juce::String& out, const char* name, double value);
juce::String xmlDoubleText (double value);

/* Escaping for the hand-written XML records: '"' '&' '\'' '<' '>' become entities, in one
   left-to-right pass; control characters other than tab and newline become character references
   ("&#x1;"), because the parser would drop them; every other character stays. */
void escapeXml (juce::String& text);
juce::String escapedXml (const juce::String& text);
void escapeXml (std::string& text);

/* The exact inverse of escapeXml, in one left-to-right pass: "&amp;lt;" gives back "&lt;", never
   "<". Readers that parse with juce::XmlDocument must NOT call this: the parser has already
   decoded the entities, and decoding twice changes texts that contain entity-like sequences. */
void unescapeXml (juce::String& text);
juce::String unescapedXml (const juce::String& text);
std::string unescapedXml (const std::string& text);

/* Markers for where a writer has escaped a text and where a reader takes one: identity. */
juce::String encodeXmlText (const juce::String& text);
juce::String decodeXmlText (const juce::String& text);
