#include "RequestLimits.h"

#include "RequestQuery.h"
#include "Utf8Text.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{
constexpr unsigned short kBadRequest = 400;
constexpr unsigned short kUriTooLong = 414;

// A key is named in the answer only when it looks like one (the answer never repeats what a
// client sent beyond a plain key name).
bool isPlainKey (const std::string& text, std::size_t from, std::size_t length)
{
    if (length == 0 || length > 64)
        return false;
    for (std::size_t i = from; i < from + length; ++i)
    {
        const char c = text[i];
        if (! ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

const std::string kLimitText = std::to_string (kMaxRequestValueLength);
} // namespace

void checkRequestTarget (const std::string& target)
{
    if (target.size() > kMaxRequestTargetLength)
        throw RefusedRequest (kUriTooLong, "URI Too Long: a request's address holds at most " +
                                               std::to_string (kMaxRequestTargetLength) + " characters");
    const std::size_t end = std::min (target.find ('#'), target.size());
    const std::size_t question = std::min (target.find ('?'), end);
    // Path segments.
    for (std::size_t start = 0; start < question;)
    {
        std::size_t stop = target.find ('/', start);
        if (stop == std::string::npos || stop > question)
            stop = question;
        if (stop - start > kMaxRequestValueLength)
            throw RefusedRequest (kBadRequest,
                                  "Bad Request: a path segment is longer than " + kLimitText + " characters");
        start = stop + 1;
    }
    // Query pairs.
    for (std::size_t start = question + 1; start < end;)
    {
        std::size_t stop = target.find ('&', start);
        if (stop == std::string::npos || stop > end)
            stop = end;
        std::size_t equals = target.find ('=', start);
        if (equals == std::string::npos || equals > stop)
            equals = stop;
        const std::size_t keyLength = equals - start;
        const std::size_t valueLength = equals < stop ? stop - equals - 1 : 0;
        if (keyLength > kMaxRequestValueLength)
            throw RefusedRequest (kBadRequest, "Bad Request: a query key is longer than " + kLimitText + " characters");
        if (valueLength > kMaxRequestValueLength)
        {
            const std::string which =
                isPlainKey (target, start, keyLength) ? target.substr (start, keyLength) : std::string ("a query key");
            throw RefusedRequest (kBadRequest, "Bad Request: the value of " + which + " is longer than " + kLimitText +
                                                   " characters");
        }
        start = stop + 1;
    }
}

void checkDecodedText (const std::string& which, const std::string& text)
{
    if (! isUtf8Text (text))
        throw RefusedRequest (
            kBadRequest, "Bad Request: " + which +
                             (text.find ('\0') != std::string::npos ? " holds a NUL character" : " is not UTF-8 text"));
}

void checkBodyValues (const web::json::value& body)
{
    // Each value waits with the name of the member that holds it (elements of an array with the
    // array's): the answer names that member when its name is a plain key.
    std::vector<std::pair<const web::json::value*, const std::string*>> pending{ { &body, nullptr } };
    const std::string element = "a body element";
    while (! pending.empty())
    {
        const auto [value, member] = pending.back();
        pending.pop_back();
        if (value->is_object())
        {
            for (const auto& field : value->as_object())
            {
                const std::string& name = field.first;
                if (name.size() > kMaxRequestValueLength)
                    throw RefusedRequest (kBadRequest, "Bad Request: a body member's name is longer than " +
                                                           kLimitText + " characters");
                checkDecodedText ("a body member's name", name);
                pending.emplace_back (&field.second, &name);
            }
        }
        else if (value->is_array())
        {
            for (const auto& item : value->as_array())
                pending.emplace_back (&item, member);
        }
        else if (value->is_string())
        {
            const std::string which = member != nullptr && isPlainKey (*member, 0, member->size()) ? *member : element;
            const std::string& text = value->as_string();
            if (text.size() > kMaxRequestValueLength)
                throw RefusedRequest (kBadRequest, "Bad Request: the value of " + which + " is longer than " +
                                                       kLimitText + " characters");
            checkDecodedText (which, text);
        }
    }
}

void checkBodyEscapes (const std::string& text)
{
    // The member each string belongs to: the key before it in an object, the array's own member
    // for the elements of an array (as checkBodyValues names them). A name is named in an answer
    // only when it is a plain key (at most 64 characters), kept as its place in the text, so the
    // walk holds at most kMaxBodyDepth small records whatever the body.
    struct Member
    {
        std::size_t from = 0, length = 0; // length 0: no plain name
    };
    std::vector<Member> members (1);
    const std::size_t n = text.size();
    auto hexAt = [&] (std::size_t at, unsigned& value)
    {
        if (at + 4 > n)
            return false;
        value = 0;
        for (std::size_t k = at; k < at + 4; ++k)
        {
            const char c = text[k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            value = value * 16 + (unsigned) digit;
        }
        return true;
    };
    for (std::size_t i = 0; i < n; ++i)
    {
        const char c = text[i];
        if (c == '{' || c == '[')
        {
            // Deeper than any body a route takes: no body of theirs (the JSON reader would recurse
            // as deep). It is dropped as a body that is not JSON is.
            if (members.size() > kMaxBodyDepth)
                throw std::invalid_argument ("the body nests too deep");
            members.push_back (c == '{' ? Member() : members.back());
        }
        else if ((c == '}' || c == ']') && members.size() > 1)
            members.pop_back();
        if (c != '"')
            continue;
        const std::size_t start = ++i;
        bool lone = false;
        for (; i < n && text[i] != '"'; ++i)
        {
            if (text[i] != '\\')
                continue;
            ++i;
            unsigned unit = 0, next = 0;
            if (i < n && text[i] == 'u' && hexAt (i + 1, unit) && unit >= 0xd800 && unit <= 0xdbff)
            {
                const bool paired = i + 6 < n && text[i + 5] == '\\' && text[i + 6] == 'u' && hexAt (i + 7, next) &&
                                    next >= 0xdc00 && next <= 0xdfff;
                lone = lone || ! paired;
            }
        }
        std::size_t after = i + 1;
        while (after < n && (text[after] == ' ' || text[after] == '\t' || text[after] == '\n' || text[after] == '\r'))
            ++after;
        const bool isKey = after < n && text[after] == ':';
        const std::size_t length = std::min (i, n) - start;
        if (isKey)
            members.back() = isPlainKey (text, start, length) ? Member{ start, length } : Member();
        // Escapes are plain ASCII: the bytes as sent must be UTF-8 text (the JSON reader would
        // refuse a byte that is not, and the body would be dropped without a word).
        if (lone || ! isUtf8Text (text.data() + start, length))
        {
            const Member& named = members.back();
            const std::string which = isKey               ? std::string ("a body member's name")
                                      : named.length == 0 ? std::string ("a body element")
                                                          : text.substr (named.from, named.length);
            throw RefusedRequest (kBadRequest, "Bad Request: " + which + " is not UTF-8 text");
        }
    }
}
