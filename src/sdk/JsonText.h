#pragma once

// Compact JSON text written straight into a string, byte for byte what the HTTP library's JSON
// values serialise to: strings escape the quote, the backslash and the control characters (\b,
// \t, \n, \f and \r by name, the others as \u00XX in upper-case hex) and pass every other byte
// through; numbers are plain integers. Large answers are written this way so that no tree of
// values is built only to be turned into text.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace jsontext
{
/** True when one of the eight bytes of w is a control character (below 0x20), a quote or a
    backslash: the bytes a JSON string cannot carry as they are. */
inline bool needsEscape (std::uint64_t w)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto hasZero = [] (std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below = (w - ones * 0x20) & ~w & highs;
    return (below | hasZero (w ^ (ones * '"')) | hasZero (w ^ (ones * '\\'))) != 0;
}

inline void appendString (std::string& out, const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '"';
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t plainFrom = 0;
    std::size_t i = 0;
    while (i < size)
    {
        // Runs of plain bytes go eight at a time.
        std::uint64_t word;
        if (i + sizeof (word) <= size)
        {
            std::memcpy (&word, data + i, sizeof (word));
            if (! needsEscape (word))
            {
                i += sizeof (word);
                continue;
            }
        }
        const auto c = static_cast<unsigned char> (data[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
        {
            ++i;
            continue;
        }
        out.append (data + plainFrom, i - plainFrom);
        plainFrom = ++i;
        switch (c)
        {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
                break;
        }
    }
    out.append (data + plainFrom, size - plainFrom);
    out += '"';
}

/** The members of one object, written in the order given: the caller gives them in ascending
    order of their names (the order the library's objects keep), and the names need no escaping. */
class ObjectText
{
public:
    explicit ObjectText (std::string& out) : m_out (out) { m_out += '{'; }
    ~ObjectText() { m_out += '}'; }
    ObjectText (const ObjectText&) = delete;
    ObjectText& operator= (const ObjectText&) = delete;

    /** Starts a member: its name; the caller then writes its value. */
    std::string& member (const char* name)
    {
        // The separator, the quoted name and the colon in one append (a page has thousands).
        const std::size_t length = std::strlen (name);
        char key[64];
        if (length + 4 > sizeof (key))
        {
            if (! m_first)
                m_out += ',';
            m_out += '"';
            m_out += name;
            m_out += "\":";
        }
        else
        {
            std::size_t k = 0;
            if (! m_first)
                key[k++] = ',';
            key[k++] = '"';
            std::memcpy (key + k, name, length);
            k += length;
            key[k++] = '"';
            key[k++] = ':';
            m_out.append (key, k);
        }
        m_first = false;
        return m_out;
    }
    void string (const char* name, const std::string& text) { appendString (member (name), text); }
    void number (const char* name, long long n)
    {
        char digits[24];
        const auto end = std::to_chars (digits, digits + sizeof (digits), n).ptr;
        member (name).append (digits, static_cast<std::size_t> (end - digits));
    }
    void null (const char* name) { member (name) += "null"; }

private:
    std::string& m_out;
    bool m_first = true;
};
} // namespace jsontext
