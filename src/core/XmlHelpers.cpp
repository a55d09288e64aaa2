/*
 * Reads and writes small XML texts around JUCE's parser. Incoming text goes through
 * normaliseXmlForParser, which drops processing instructions and repairs references, before
 * parseXmlText builds the tree. The child readers then share getXmlChildState: the readXmlChild
 * functions leave their field alone when there is no text, while the getXmlChild functions return
 * a fixed default. Outgoing markup is appended straight to a string with values escaped, or
 * produced from a tree by singleLineXml. The escaping functions here and the unescaping ones are
 * independent of the parser, so parsed text must not be unescaped again.
 */
#include "XmlHelpers.h"

#include "StringHelpers.h"

#include <locale>
#include <sstream>

namespace
{
// A null parent, a missing child and a child without text all give found = false and an empty
// string.
juce::String firstChildText (const juce::String& name, const juce::XmlElement* parent, bool& found)
{
    juce::String text;
    found = parent != nullptr && getXmlChildState (*parent, name.toRawUTF8(), text) == XmlChildState::text;
    return text;
}

// Null means the character has no named entity; callers then test needsCharacterReference.
const char* entityFor (juce::juce_wchar c)
{
    switch (c)
    {
        case '"':
            return "&quot;";
        case '&':
            return "&amp;";
        case '\'':
            return "&apos;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return nullptr;
    }
}

// Control characters would be dropped by the parser (and a carriage return normalised away),
// so they are written as character references, which the parser turns back into the character.
bool needsCharacterReference (juce::juce_wchar c)
{
    return c < 0x20 && c != '\t' && c != '\n';
}

struct Entity
{
    const char* text;
    int length;
    char character;
};
// Each text ends in a semicolon, so none is a prefix of another and the order of the table does
// not matter.
constexpr Entity kEntities[] = {
    { "&amp;", 5, '&' }, { "&apos;", 6, '\'' }, { "&lt;", 4, '<' }, { "&gt;", 4, '>' }, { "&quot;", 6, '"' }
};

// One pass for both byte strings and UTF-32; at and startsWith hide the difference. Output is not
// scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
template <typename Str, typename Char, typename StartsWith>
void unescapeInto (const Str& in, Str& out, int length, Char (*at) (const Str&, int), StartsWith startsWith)
{
    for (int i = 0; i < length;)
    {
        bool replaced = false;
        // Accepts just the lower-case "&#x" form, which is the one the escaping functions write.
        if (at (in, i) == '&' && i + 3 < length && at (in, i + 1) == '#' && at (in, i + 2) == 'x')
        {
            int end = i + 3;
            juce::uint32 value = 0;
            // Reads six digits at most, so value cannot overflow.
            while (end < length && end < i + 9 &&
                   juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) at (in, end)) >= 0)
                value = value * 16 +
                        (juce::uint32) juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) at (in, end++));
            // Only control characters are decoded: "&#xd;" becomes a carriage return and i moves
            // on by 5, while "&#x41;" fails the test and is copied as it stands.
            if (end > i + 3 && end < length && at (in, end) == ';' && value < 0x20)
            {
                out += (Char) value;
                i = end + 1;
                continue;
            }
        }
        if (at (in, i) == '&')
        {
            for (const auto& e : kEntities)
            {
                if (startsWith (in, i, e.text, e.length))
                {
                    out += (Char) e.character;
                    i += e.length;
                    replaced = true;
                    break;
                }
            }
        }
        // An ampersand that starts nothing known is copied literally, and scanning resumes right
        // after it.
        if (! replaced)
            out += at (in, i++);
    }
}
} // namespace

// text is written only when the result is XmlChildState::text, so callers may pass in a value they
// want kept.
XmlChildState getXmlChildState (const juce::XmlElement& parent, const char* name, juce::String& text)
{
    // With several children of the same name, the first one counts.
    auto* child = parent.getChildByName (name);
    if (child == nullptr)
        return XmlChildState::missing;
    // Takes the first text node, even after a nested element, and ignores later ones: <a><b/>x</a>
    // gives "x".
    for (auto* node = child->getFirstChildElement(); node != nullptr; node = node->getNextElement())
    {
        if (node->isTextElement())
        {
            // The parser has decoded the entities already: the text is final.
            text = node->getText();
            return XmlChildState::text;
        }
    }
    // The child is there but holds no text node, which callers can tell apart from a missing
    // child.
    return XmlChildState::empty;
}

void readXmlChildText (const juce::XmlElement& parent, const char* name, juce::String& field)
{
    juce::String text;
    if (getXmlChildState (parent, name, text) == XmlChildState::text)
        field = text;
}

void readXmlChildInt (const juce::XmlElement& parent, const char* name, int& field)
{
    juce::String text;
    // Text that does not start with a number sets the field to 0; only absent text leaves it
    // alone.
    if (getXmlChildState (parent, name, text) == XmlChildState::text)
        field = text.getIntValue();
}

void readXmlChildBool (const juce::XmlElement& parent, const char* name, bool& field)
{
    juce::String text;
    // Goes by the number, so "2" is true and the word "true" is false; getXmlChildBool follows a
    // different rule.
    if (getXmlChildState (parent, name, text) == XmlChildState::text)
        field = text.getIntValue() != 0;
}

void readXmlChildDouble (const juce::XmlElement& parent, const char* name, double& field)
{
    juce::String text;
    if (getXmlChildState (parent, name, text) == XmlChildState::text)
        field = parseDoubleText (text);
}

// Only the value is escaped. The name goes out as it is, so it must already be a valid tag name.
void appendXmlText (juce::String& out, const char* name, const juce::String& value)
{
    out << "<" << name << ">" << encodeXmlText (escapedXml (value)) << "</" << name << ">";
}

void appendXmlInt (juce::String& out, const char* name, juce::int64 value)
{
    out << "<" << name << ">" << juce::String (value) << "</" << name << ">";
}

void appendXmlBool (juce::String& out, const char* name, bool value)
{
    // Written as digits because both boolean readers understand "1" and "0".
    out << "<" << name << ">" << (value ? "1" : "0") << "</" << name << ">";
}

namespace
{
bool isHexDigit (char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/** At text[at] == '&', text[at + 1] == '#': appends the reference as the parser may see it and
    returns the position after what was consumed. */
size_t appendCharacterReference (const std::string& text, size_t at, std::string& out)
{
    const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
    // Skips "&#x" or "&#", so an upper-case X is accepted here as well.
    const size_t digitsStart = at + (hex ? 3 : 2);
    // The parser's own limits: 8 hexadecimal or 12 decimal digits.
    const size_t maxDigits = hex ? 8 : 12;
    size_t end = digitsStart;
    juce::uint64 code = 0;
    // Twelve decimal or eight hexadecimal digits fit easily in 64 bits, so code cannot wrap round
    // into the valid range.
    while (end < text.size() && end - digitsStart < maxDigits &&
           (hex ? isHexDigit (text[end]) : (text[end] >= '0' && text[end] <= '9')))
    {
        const char c = text[end];
        // ASCII digits sort below the letters, and setting bit 0x20 lowers the case: 'F' becomes
        // 'f', giving 15.
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        code = code * (hex ? 16u : 10u) + (juce::uint64) digit;
        ++end;
    }
    // Covers a reference without digits, one cut off by the end of the text, and one with too many
    // digits, where the next character is another digit instead of ';'.
    if (end == digitsStart || end >= text.size() || text[end] != ';')
    {
        out += "&amp;"; // malformed: the rest stays as plain text
        // Consumes just the ampersand, so the caller copies the rest through its normal checks.
        return at + 1;
    }
    // Zero, surrogates and values above 0x10FFFF are no characters: "&#xD800;" is replaced, while
    // "&#65;" is kept as spelled for the parser to decode.
    const bool isCharacter = code >= 1 && code <= 0x10ffff && ! (code >= 0xd800 && code <= 0xdfff);
    if (isCharacter)
        out.append (text, at, end + 1 - at);
    else
        out += "&#xFFFD;";
    return end + 1;
}
bool isNameCharacter (char c, bool first)
{
    // Plain ASCII only; a digit, dot or hyphen cannot come first.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (! first && ((c >= '0' && c <= '9') || c == '.' || c == '-'));
}

/** At text[at] == '&' (not a character reference): a well-formed "&name;" is kept, any other
    ampersand is escaped. The parser takes everything up to the next ';' as the name of an entity
    and parses an unknown name that starts with '<' as markup. */
size_t appendEntityReference (const std::string& text, size_t at, std::string& out)
{
    size_t end = at + 1;
    while (end < text.size() && isNameCharacter (text[end], end == at + 1))
        ++end;
    // "a & b" stops at the blank and becomes "a &amp; b". "&lt;" reaches its semicolon and is
    // kept, and so is an unknown name of the same shape.
    if (end == at + 1 || end >= text.size() || text[end] != ';')
    {
        out += "&amp;";
        return at + 1;
    }
    out.append (text, at, end + 1 - at);
    return end + 1;
}
} // namespace

bool normaliseXmlForParser (const juce::String& text, juce::String& normalised)
{
    const std::string in = text.toStdString();
    // Refuses the whole text, leaving normalised untouched. The search is case-sensitive and also
    // matches inside comments and character data.
    if (in.find ("<!DOCTYPE") != std::string::npos)
        return false;
    std::string out;
    out.reserve (in.size());
    for (size_t i = 0; i < in.size();)
    {
        // Drops the whole instruction, which includes an XML declaration at the start.
        if (in.compare (i, 2, "<?") == 0)
        {
            const size_t close = in.find ("?>", i + 2);
            if (close == std::string::npos)
            {
                out += "<?"; // unterminated: the parser stops there, the rest is still normalised
                i += 2;
                continue;
            }
            i = close + 2;
            continue;
        }
        // Dropping one instruction must not leave another: "<<?a?>?b?>" is one "<?" again.
        if (in[i] == '?' && ! out.empty() && out.back() == '<')
        {
            // In that example the first '<' is already in out when "?b?>" comes up, so the check
            // looks at the output and not at the input.
            const size_t close = in.find ("?>", i + 1);
            if (close == std::string::npos)
            {
                out += in[i++];
                continue;
            }
            // The '<' belongs to the instruction being dropped, so it is taken back.
            out.pop_back();
            i = close + 2;
            continue;
        }
        // Must come before the plain ampersand test: '#' is no name character, so
        // appendEntityReference would turn "&#65;" into "&amp;#65;".
        if (in.compare (i, 2, "&#") == 0)
        {
            i = appendCharacterReference (in, i, out);
            continue;
        }
        if (in[i] == '&')
        {
            i = appendEntityReference (in, i, out);
            continue;
        }
        out += in[i++];
    }
    normalised = juce::String::fromUTF8 (out.data(), (int) out.size());
    return true;
}

// Null when the text is refused by normaliseXmlForParser or does not parse; otherwise the caller
// owns the tree.
std::unique_ptr<juce::XmlElement> parseXmlText (const juce::String& text, bool keepWhitespaceTexts)
{
    juce::String normalised;
    if (! normaliseXmlForParser (text, normalised))
        return nullptr;
    juce::XmlDocument document (normalised);
    // JUCE's flag has the opposite sense, hence the negation.
    document.setEmptyTextElementsIgnored (! keepWhitespaceTexts);
    return document.getDocumentElement();
}

juce::String singleLineXml (const juce::XmlElement& element)
{
    // JUCE writes each piece here at the top level, where its single-line format holds; the
    // children are joined here instead of by JUCE.
    const auto format = juce::XmlElement::TextFormat().singleLine().withoutHeader();
    if (element.isTextElement())
    {
        juce::XmlElement holder ("t");
        holder.addTextElement (element.getText());
        const auto text = holder.toString (format); // <t>...</t>
        // Cuts the three characters of "<t>" and the four of "</t>": "<t>x</t>" has length 8, and
        // substring (3, 4) leaves "x". The wrapper lets JUCE do the escaping.
        return text.substring (3, text.length() - 4);
    }
    if (element.getFirstChildElement() == nullptr)
        return element.toString (format);
    // The copy includes the children, which are removed next so that JUCE formats just this
    // element's own tag.
    juce::XmlElement shell (element); // the attributes as they are, duplicates and order kept
    shell.deleteAllChildElements();
    // Without children the tag is self-closing, so <a x="1"/> loses its last two characters and
    // gains ">".
    auto text = shell.toString (format).dropLastCharacters (2) + ">"; // <tag .../> opened
    for (auto* child = element.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        text << singleLineXml (*child);
    // The children have been appended in document order, each through this same function, so
    // recursion goes as deep as the tree.
    return text + "</" + element.getTagName() + ">";
}

juce::String xmlDoubleText (double value)
{
    // Picks the shortest form that reads back exactly: 0.1 is done at 15 digits, while 0.1 + 0.2
    // needs 17 and gives 0.30000000000000004.
    for (int precision : { 15, 16, 17 })
    {
        std::ostringstream stream;
        // Fixes the decimal point as '.', whatever locale the program runs in.
        stream.imbue (std::locale::classic());
        stream.precision (precision);
        stream << value;
        juce::String text (stream.str());
        // 17 digits identify any double, so that text is accepted without a match. This also ends
        // the loop for NaN, which equals nothing.
        if (text.getDoubleValue() == value || precision == 17)
            return text;
    }
    return {};
}

void appendXmlDouble (juce::String& out, const char* name, double value)
{
    out << "<" << name << ">" << xmlDoubleText (value) << "</" << name << ">";
}

juce::String getXmlChildText (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    return firstChildText (name, parent, found);
}

int getXmlChildInt (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    auto text = firstChildText (name, parent, found);
    // -1 stands for no text at all; text that is not a number gives 0.
    return found && text.isNotEmpty() ? text.getIntValue() : -1;
}

juce::int64 getXmlChildInt64 (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    auto text = firstChildText (name, parent, found);
    // Here a missing value gives 0, unlike the -1 of getXmlChildInt.
    return found ? text.getLargeIntValue() : 0;
}

bool getXmlChildBool (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    auto text = firstChildText (name, parent, found);
    // Accepts "true" in any case or exactly "1"; everything else, "2" included, is false.
    return found && (text.compareIgnoreCase ("true") == 0 || text == "1");
}

double getXmlChildDouble (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    auto text = firstChildText (name, parent, found);
    return found ? parseDoubleText (text) : 0.0;
}

float getXmlChildFloat (const juce::String& name, const juce::XmlElement* parent)
{
    bool found;
    auto text = firstChildText (name, parent, found);
    // Parsed as a double and then narrowed, so it follows the same text rules as
    // getXmlChildDouble.
    return found ? (float) parseDoubleText (text) : 0.0f;
}

void escapeXml (juce::String& text)
{
    text = escapedXml (text);
}

juce::String escapedXml (const juce::String& text)
{
    // Most texts need nothing escaped: they are handed back shared, without a copy. Every
    // character that needs escaping is ASCII, so the UTF-8 bytes can be looked at directly.
    bool plain = true;
    // Bytes of multi-byte characters are 0x80 or above and match neither test, so only ASCII can
    // end the scan early.
    for (auto* p = text.toRawUTF8(); *p != 0 && plain; ++p)
    {
        const auto c = (juce::juce_wchar) (unsigned char) *p;
        plain = entityFor (c) == nullptr && ! needsCharacterReference (c);
    }
    if (plain)
        return text;

    juce::String out;
    // A starting size with a little room for entities; the string still grows when more is needed.
    out.preallocateBytes (text.getNumBytesAsUTF8() + 16);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Named entities come first and other control characters become references: "a\rb" is
        // written as "a&#xd;b". Tabs and line feeds stay as they are.
        if (auto* entity = entityFor (c))
            out << entity;
        else if (needsCharacterReference (c))
            out << "&#x" << juce::String::toHexString ((int) c) << ";";
        else
            out += c;
    }
    return out;
}

void escapeXml (std::string& text)
{
    std::string out;
    out.reserve (text.size() + 16);
    for (char c : text)
    {
        // The cast matters where char is signed: a byte such as 0xC3 would turn negative, fall
        // below 0x20 and be written as a control character.
        if (auto* entity = entityFor ((unsigned char) c))
            out += entity;
        else if (needsCharacterReference ((unsigned char) c))
            out += "&#x" + juce::String::toHexString ((int) c).toStdString() + ";";
        else
            out += c;
    }
    text.swap (out);
}

void unescapeXml (juce::String& text)
{
    text = unescapedXml (text);
}

juce::String unescapedXml (const juce::String& text)
{
    // Every replacement starts with an ampersand, so a text without one is returned as it is.
    if (! text.containsChar ('&'))
        return text;
    // Work on UTF-32 so that indices are characters, also outside the basic multilingual plane.
    std::u32string in;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        in += (char32_t) p.getAndAdvance();
    std::u32string out;
    unescapeInto<std::u32string, char32_t> (
        in, out, (int) in.size(), [] (const std::u32string& s, int i) { return s[(size_t) i]; },
        [] (const std::u32string& s, int i, const char* e, int n)
        {
            // Checked before comparing, so an entity cut off at the end of the text is not read
            // past the end.
            if ((size_t) (i + n) > s.size())
                return false;
            for (int k = 0; k < n; ++k)
                if (s[(size_t) (i + k)] != (char32_t) e[k])
                    return false;
            return true;
        });
    juce::String result;
    for (char32_t c : out)
        result += (juce::juce_wchar) c;
    return result;
}

std::string unescapedXml (const std::string& text)
{
    std::string out;
    out.reserve (text.size());
    // Works on bytes, which is enough because the entities are ASCII. compare stops at the end of
    // the string and reports a cut-off entity as different, so no separate length check is needed.
    unescapeInto<std::string, char> (
        text, out, (int) text.size(), [] (const std::string& s, int i) { return s[(size_t) i]; },
        [] (const std::string& s, int i, const char* e, int n) { return s.compare ((size_t) i, (size_t) n, e) == 0; });
    return out;
}

juce::String encodeXmlText (const juce::String& text)
{
    // Returns its input, so appendXmlText writes exactly what escapedXml produced.
    return text;
}

juce::String decodeXmlText (const juce::String& text)
{
    // The counterpart of encodeXmlText, and likewise without any change to the text.
    return text;
}
