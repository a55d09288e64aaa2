#include "library/LibraryTextFold.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace
{
// A locale object of its own, made once and never freed: the process's locale stays as it is.
locale_t unicodeCharacterTypes()
{
    static const locale_t types = []
    {
        locale_t made = ::newlocale (LC_CTYPE_MASK, "C.UTF-8", (locale_t) 0);
        if (made == (locale_t) 0)
            made = ::newlocale (LC_CTYPE_MASK, "en_US.UTF-8", (locale_t) 0);
        return made;
    }();
    return types;
}
} // namespace

juce::String foldCase (const juce::String& text)
{
    const locale_t types = unicodeCharacterTypes();
    std::vector<juce::juce_wchar> folded;
    folded.reserve ((size_t) text.length() + 1);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c < 0x80)
            folded.push_back (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        else if (types != (locale_t) 0)
            folded.push_back ((juce::juce_wchar)::towlower_l ((wint_t) c, types));
        else
            folded.push_back (juce::CharacterFunctions::toLowerCase (c));
    }
    folded.push_back (0);
    return juce::String (
        juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (folded.data())));
}

bool containsFolded (const juce::String& text, const juce::String& searchText)
{
    return searchText.isEmpty() || foldCase (text).contains (foldCase (searchText));
}

bool equalsFolded (const juce::String& a, const juce::String& b)
{
    return a.equalsIgnoreCase (b) || foldCase (a) == foldCase (b);
}
