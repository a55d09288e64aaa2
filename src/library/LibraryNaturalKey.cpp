#include "library/LibraryNaturalKey.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>
#include <vector>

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
// The root collation of Unicode (as CLDR keeps it), with digit runs compared by their value:
// punctuation, then numbers, then Latin with every accented letter beside its plain one, then
// Greek, Cyrillic and the other scripts, kana and Han last. Made once; comparing is thread-safe.
const icu::Collator* libraryCollator()
{
    static const icu::Collator* const collator = []() -> icu::Collator*
    {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made (icu::Collator::createInstance (icu::Locale::getRoot(), status));
        if (U_FAILURE (status) || made == nullptr)
            return nullptr;
        made->setAttribute (UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return U_SUCCESS (status) ? made.release() : nullptr;
    }();
    return collator;
}

// The natural key of text in UTF-16, into a buffer the calling thread keeps (no allocation once it
// has grown).
void keyInUtf16 (const juce::String& text, std::vector<UChar>& out)
{
    out.clear();
    forEachKeyChar (text,
                    [&out] (juce::juce_wchar c)
                    {
                        if (c < 0x10000)
                            out.push_back ((UChar) c);
                        else
                        {
                            c -= 0x10000;
                            out.push_back ((UChar) (0xd800 + (c >> 10)));
                            out.push_back ((UChar) (0xdc00 + (c & 0x3ff)));
                        }
                    });
}
} // namespace

int naturalCompare (const juce::String& a, const juce::String& b)
{
    if (a.getCharPointer().getAddress() == b.getCharPointer().getAddress())
        return 0;
    // The collation sees the natural keys, not the texts: texts with equal keys are equal here, so
    // the order agrees with naturalKey and naturalHash, which filing uses to find equal names.
    thread_local std::vector<UChar> keyA, keyB;
    keyInUtf16 (a, keyA);
    keyInUtf16 (b, keyB);
    if (keyA == keyB)
        return 0;
    if (const auto* collator = libraryCollator())
    {
        UErrorCode status = U_ZERO_ERROR;
        const auto order =
            collator->compare (keyA.data(), (int32_t) keyA.size(), keyB.data(), (int32_t) keyB.size(), status);
        if (U_SUCCESS (status) && order != UCOL_EQUAL)
            return order == UCOL_LESS ? -1 : 1;
    }
    // Keys the collation holds equal ("01" and "1", characters it ignores) still differ: the order
    // of their code units decides, so that the order stays total.
    return std::lexicographical_compare (keyA.begin(), keyA.end(), keyB.begin(), keyB.end()) ? -1 : 1;
}
