#include "library/LibraryNaturalKey.h"

namespace
{
// Calls emit for each character of the key, without building it.
template <typename Emit> void forEachKeyChar (const juce::String& text, Emit&& emit)
{
    auto p = text.getCharPointer();
    bool first = true;
    while (! p.isEmpty())
    {
        if (p.isWhitespace())
        {
            p = p.findEndOfWhitespace();
            if (! first)
                emit ((juce::juce_wchar) ' ');
            first = false;
            continue;
        }
        first = false;
        emit (juce::CharacterFunctions::toUpperCase (p.getAndAdvance()));
    }
}
} // namespace

juce::String naturalKey (const juce::String& text)
{
    juce::String key;
    key.preallocateBytes (text.getNumBytesAsUTF8() + 1);
    forEachKeyChar (text, [&key] (juce::juce_wchar c) { key += juce::String::charToString (c); });
    return key;
}

size_t naturalHash (const juce::String& text)
{
    std::uint64_t h = 1469598103934665603ull;
    forEachKeyChar (text,
                    [&h] (juce::juce_wchar c)
                    {
                        h ^= (std::uint64_t) c;
                        h *= 1099511628211ull;
                    });
    return (size_t) h;
}

namespace
{
// The character classes compareNatural asks of the C library, for the 128 ASCII codes, taken from
// the C library itself once (so a locale whose upper case of 'i' is not 'I' gives the same answer).
struct AsciiClasses
{
    bool space[128], digit[128], alnum[128];
    unsigned char upper[128];
    bool usable = true; // false where an ASCII letter upper-cases outside ASCII
    AsciiClasses()
    {
        for (int c = 0; c < 128; ++c)
        {
            space[c] = juce::CharacterFunctions::isWhitespace ((juce::juce_wchar) c);
            digit[c] = juce::CharacterFunctions::isDigit ((juce::juce_wchar) c);
            alnum[c] = juce::CharacterFunctions::isLetterOrDigit ((juce::juce_wchar) c);
            const auto u = juce::CharacterFunctions::toUpperCase ((juce::juce_wchar) c);
            usable = usable && u >= 0 && u < 128;
            upper[c] = (unsigned char) (u & 0x7f);
        }
    }
};

const AsciiClasses& asciiClasses()
{
    static const AsciiClasses classes;
    return classes;
}

// A digit run compared by value (no leading zero on either side): the longer run is greater, else
// the first differing digit decides. Bytes past ASCII are never digits to the C library either.
int compareRight (const unsigned char* a, const unsigned char* b, const AsciiClasses& k)
{
    for (int bias = 0;; ++a, ++b)
    {
        const bool da = *a < 128 && k.digit[*a], db = *b < 128 && k.digit[*b];
        if (! (da || db))
            return bias;
        if (! da)
            return -1;
        if (! db)
            return 1;
        if (*a != *b && bias == 0)
            bias = *a < *b ? -1 : 1;
    }
}

// A digit run with a leading zero compared as a fraction: digit by digit from the left.
int compareLeft (const unsigned char* a, const unsigned char* b, const AsciiClasses& k)
{
    for (;; ++a, ++b)
    {
        const bool da = *a < 128 && k.digit[*a], db = *b < 128 && k.digit[*b];
        if (! (da || db))
            return 0;
        if (! da)
            return -1;
        if (! db)
            return 1;
        if (*a != *b)
            return *a < *b ? -1 : 1;
    }
}
} // namespace

int naturalCompare (const juce::String& a, const juce::String& b)
{
    const auto& k = asciiClasses();
    auto* s1 = reinterpret_cast<const unsigned char*> (a.toRawUTF8());
    auto* s2 = reinterpret_cast<const unsigned char*> (b.toRawUTF8());
    if (s1 == s2)
        return 0;
    if (! k.usable)
        return a.compareNatural (b, false);
    // Step for step the comparison of compareNatural; the first byte past ASCII hands the whole
    // comparison to it.
    for (bool firstLoop = true;;)
    {
        if (*s1 >= 128 || *s2 >= 128)
            return a.compareNatural (b, false);
        const bool space1 = k.space[*s1], space2 = k.space[*s2];
        if (! firstLoop && space1 != space2)
        {
            if (*s1 == 0)
                return -1;
            if (*s2 == 0)
                return 1;
            return space2 ? 1 : -1;
        }
        firstLoop = false;
        while (*s1 < 128 && k.space[*s1])
            ++s1;
        while (*s2 < 128 && k.space[*s2])
            ++s2;
        if (*s1 >= 128 || *s2 >= 128)
            return a.compareNatural (b, false);
        if (*s1 >= '0' && *s1 <= '9' && *s2 >= '0' && *s2 <= '9')
        {
            const int result = (*s1 == '0' || *s2 == '0') ? compareLeft (s1, s2, k) : compareRight (s1, s2, k);
            if (result != 0)
                return result;
        }
        unsigned c1 = *s1++, c2 = *s2++;
        if (c1 != c2)
        {
            c1 = k.upper[c1];
            c2 = k.upper[c2];
        }
        if (c1 == c2)
        {
            if (c1 == 0)
                return 0;
            continue;
        }
        const bool alnum1 = k.alnum[c1], alnum2 = k.alnum[c2];
        if (alnum2 && ! alnum1)
            return -1;
        if (alnum1 && ! alnum2)
            return 1;
        return c1 < c2 ? -1 : 1;
    }
}
