#pragma once

// Compact JSON text written straight into a string, byte for byte what the HTTP library's JSON
// values serialise to: strings escape the quote, the backslash and the control characters (\b,
// \t, \n, \f and \r by name, the others as \u00XX in upper-case hex) and pass every other byte
// through; numbers are plain integers. Large answers are written this way so that no tree of
// values is built only to be turned into text.

#include <string>

namespace jsontext
{
inline void appendString (std::string& out, const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    out += '"';
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const auto c = static_cast<unsigned char> (text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append (text, plainFrom, i - plainFrom);
        plainFrom = i + 1;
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
    out.append (text, plainFrom, std::string::npos);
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
        if (! m_first)
            m_out += ',';
        m_first = false;
        m_out += '"';
        m_out += name;
        m_out += "\":";
        return m_out;
    }
    void string (const char* name, const std::string& text) { appendString (member (name), text); }
    void number (const char* name, long long n) { member (name) += std::to_string (n); }
    void null (const char* name) { member (name) += "null"; }

private:
    std::string& m_out;
    bool m_first = true;
};
} // namespace jsontext
