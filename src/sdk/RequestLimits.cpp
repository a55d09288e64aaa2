#include "RequestLimits.h"

#include "RequestQuery.h"

#include <algorithm>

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

bool isUtf8Text (const std::string& bytes)
{
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;)
    {
        const auto c = static_cast<unsigned char> (bytes[i]);
        if (c == 0)
            return false;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        unsigned int low = 0x80, high = 0xbf; // the range of the second byte
        if (c >= 0xc2 && c <= 0xdf)
            extra = 1;
        else if (c >= 0xe0 && c <= 0xef)
        {
            extra = 2;
            low = c == 0xe0 ? 0xa0 : 0x80;  // no overlong form
            high = c == 0xed ? 0x9f : 0xbf; // no surrogate
        }
        else if (c >= 0xf0 && c <= 0xf4)
        {
            extra = 3;
            low = c == 0xf0 ? 0x90 : 0x80;  // no overlong form
            high = c == 0xf4 ? 0x8f : 0xbf; // nothing above U+10FFFF
        }
        else
            return false;
        if (i + extra >= n)
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto b = static_cast<unsigned char> (bytes[i + k]);
            if (k == 1 ? (b < low || b > high) : (b & 0xc0) != 0x80)
                return false;
        }
        i += extra + 1;
    }
    return true;
}
