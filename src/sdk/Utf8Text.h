#pragma once

// What counts as text in a request: one definition for the SDK's checks of request values and
// for the program's bridge, which undoes the escapes of a search text itself. Header only, on the
// standard library alone, so that the bridge can include it without linking anything of the SDK's
// internals, and the SDK keeps including nothing of the program's.

#include <cstddef>
#include <string>

// True for well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF) without NUL.
inline bool isUtf8Text (const char* bytes, std::size_t n)
{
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

inline bool isUtf8Text (const std::string& bytes)
{
    return isUtf8Text (bytes.data(), bytes.size());
}
