#pragma once

#include <juce_core/juce_core.h>

#include <string>

/* Readers of a named child's text. Each looks up the parent's first child element with that name
   (case-insensitively, as JUCE's getChildByName does) and reads the content of its first text
   node; the XML parser has already turned entities into characters, so the result is final. */
juce::String getXmlChildText (const juce::String& name, const juce::XmlElement* parent); // "" when missing
int getXmlChildInt (const juce::String& name, const juce::XmlElement* parent);            // -1 when missing or empty
juce::int64 getXmlChildInt64 (const juce::String& name, const juce::XmlElement* parent);  // 0 when missing
bool getXmlChildBool (const juce::String& name, const juce::XmlElement* parent);          // "true" (any case) or "1"
double getXmlChildDouble (const juce::String& name, const juce::XmlElement* parent);      // 0.0 when missing
float getXmlChildFloat (const juce::String& name, const juce::XmlElement* parent);        // 0.0 when missing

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
