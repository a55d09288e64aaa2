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
