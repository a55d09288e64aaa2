#include "StringHelpers.h"

#include "DebugTrace.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

std::string toStdString (const juce::String& text)
{
    return text.toStdString();
}

namespace
{
// An exponent of up to six digits fits JUCE's number reader's int, with what a long mantissa adds
// to it; a longer one overflows it.
constexpr int kMaxExponentDigits = 6;

bool isAsciiDigit (juce::juce_wchar c)
{
    return c >= '0' && c <= '9';
}

/** From just after an exponent's 'e': skips its sign and leading zeros, moves `p` past its
    digits and returns how many digits were not leading zeros. */
int skipExponentDigits (juce::CharPointer_UTF8& p)
{
    if (*p == '-' || *p == '+')
        ++p;
    while (*p == '0')
        ++p;
    int digits = 0;
    for (; isAsciiDigit (*p); ++p)
        ++digits;
    return digits;
}
} // namespace

double parseDoubleText (const juce::String& text)
{
    // The number's extent as JUCE's reader takes it: sign, digits with at most one point, and an
    // exponent after at least one digit.
    auto start = text.getCharPointer().findEndOfWhitespace();
    auto p = start;
    if (*p == '-' || *p == '+')
        ++p;
    bool digits = false, point = false;
    for (;; ++p)
    {
        if (isAsciiDigit (*p))
            digits = true;
        else if (*p == '.' && ! point)
            point = true;
        else
            break;
    }
    if (! digits || (*p != 'e' && *p != 'E'))
        return text.getDoubleValue();
    auto end = p + 1;
    if (skipExponentDigits (end) <= kMaxExponentDigits)
        return text.getDoubleValue();

    // Longer: the C library reads any exponent; the number's characters are all ASCII.
    std::string number;
    for (auto c = start; c != end; ++c)
        number += (char) *c;
    static const locale_t cLocale = newlocale (LC_ALL_MASK, "C", nullptr);
    return strtod_l (number.c_str(), nullptr, cLocale);
}

juce::Result parseJsonText (const juce::String& text, juce::var& result)
{
    // Copies the text, quoting every number literal whose integer part is longer than 18 digits
    // (JUCE's int64 overflows) or whose exponent is too long.
    juce::String safe;
    safe.preallocateBytes (text.getNumBytesAsUTF8() + 16);
    bool inString = false;
    auto p = text.getCharPointer();
    while (! p.isEmpty())
    {
        const auto c = *p;
        if (inString)
        {
            safe += c;
            ++p;
            if (c == '\\' && ! p.isEmpty())
                safe += p.getAndAdvance();
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        if (c != '-' && ! juce::CharacterFunctions::isDigit (c))
        {
            safe += c;
            ++p;
            continue;
        }
        // A number (the reader allows white space after its minus sign): its integer digits,
        // then anything that may continue it.
        auto end = p;
        if (*end == '-')
            for (++end; juce::CharacterFunctions::isWhitespace (*end);)
                ++end;
        int digits = 0;
        while (juce::CharacterFunctions::isDigit (*end))
        {
            ++digits;
            ++end;
        }
        while (*end == '.' || *end == 'e' || *end == 'E' || *end == '+' || *end == '-' ||
               juce::CharacterFunctions::isDigit (*end))
            ++end;
        const juce::String literal (p, end);
        const int e = literal.indexOfAnyOf ("eE");
        auto exponent = literal.getCharPointer() + (e + 1);
        if (digits > 18 || (e >= 0 && skipExponentDigits (exponent) > kMaxExponentDigits))
            safe << "\"" << literal.removeCharacters (" \t\r\n") << "\"";
        else
            safe << literal;
        p = end;
    }
    return juce::JSON::parse (safe, result);
}

void replaceAll (juce::String& text, const juce::String& from, const juce::String& to)
{
    text = text.replace (from, to, false);
}

void replaceAll (std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    // Continue after the inserted text so that a replacement containing `from` cannot loop.
    for (size_t pos = text.find (from); pos != std::string::npos; pos = text.find (from, pos + to.size()))
        text.replace (pos, from.size(), to);
}

juce::String escapeSpaces (const juce::String& text)
{
    return text.replace (" ", "\\ ");
}

void utf8ToWide (std::wstring& out, const char* utf8)
{
    if (utf8 == nullptr)
        return;
    out.clear();
    const auto length = std::strlen (utf8);
    if (! juce::CharPointer_UTF8::isValidString (utf8, (int) length))
        return;
    for (auto p = juce::CharPointer_UTF8 (utf8); ! p.isEmpty();)
        out += (wchar_t) p.getAndAdvance();
}

namespace
{
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decodeChar (char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string base64Encode (const std::string& bytes)
{
    std::string out;
    out.reserve ((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3)
    {
        const uint32_t v = ((uint8_t) bytes[i] << 16) | ((uint8_t) bytes[i + 1] << 8) | (uint8_t) bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size())
    {
        uint32_t v = (uint8_t) bytes[i] << 16;
        const bool two = i + 1 < bytes.size();
        if (two)
            v |= (uint8_t) bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64Decode (const std::string& text)
{
    if (text.size() % 4 != 0)
        return {};
    std::string out;
    out.reserve (text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4)
    {
        const bool last = i + 4 == text.size();
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k)
        {
            const char c = text[i + (size_t) k];
            int d = 0;
            if (k >= 4 - pad)
                d = 0;
            else if ((d = decodeChar (c)) < 0)
                return {};
            v = (v << 6) | (uint32_t) d;
        }
        out += (char) ((v >> 16) & 0xff);
        if (pad < 2)
            out += (char) ((v >> 8) & 0xff);
        if (pad < 1)
            out += (char) (v & 0xff);
    }
    return out;
}

juce::String toBase64 (const juce::String& text)
{
    juce::MemoryBlock block (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
    return block.toBase64Encoding();
}

juce::String fromBase64 (const juce::String& text)
{
    juce::MemoryBlock block;
    if (! block.fromBase64Encoding (text))
    {
        debugTrace ("fromBase64Encoding FAILED");
        return {};
    }
    const auto* data = static_cast<const char*> (block.getData());
    size_t length = 0;
    while (length < block.getSize() && data[length] != 0)
        ++length;
    return juce::String::fromUTF8 (data, (int) length);
}
