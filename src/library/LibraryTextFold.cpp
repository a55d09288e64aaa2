#include "library/LibraryTextFold.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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

bool isAscii (const juce::String& text)
{
    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
        if ((unsigned char) *p >= 0x80)
            return false;
    return true;
}

// Letters that are letters of their own in Unicode, not a letter with a mark, but that a reader
// types as plain Latin letters ("aegir" for "Ægir"). Given after case folding.
const char16_t* plainLettersOf (char16_t c)
{
    static const struct
    {
        char16_t letter;
        const char16_t* plain;
    } kPlainLetters[] = {
        { 0x00e6, u"ae" }, // æ
        { 0x0153, u"oe" }, // œ
        { 0x00f8, u"o" },  // ø
        { 0x00f0, u"d" },  // ð
        { 0x0111, u"d" },  // đ
        { 0x00fe, u"th" }, // þ
        { 0x0142, u"l" },  // ł
        { 0x0131, u"i" },  // dotless i
        { 0x0127, u"h" },  // ħ
        { 0x0167, u"t" },  // ŧ
    };
    for (const auto& entry : kPlainLetters)
        if (entry.letter == c)
            return entry.plain;
    return nullptr;
}

// The marks set on letters (accents, diaeresis, cedilla, the Greek tonos, the breve of й): the
// block of combining diacritical marks. Marks of other scripts (the kana voicing marks) change
// the letter and stay.
bool isDiacriticalMark (UChar c)
{
    return c >= 0x0300 && c <= 0x036f;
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

juce::String foldForSearch (const juce::String& text)
{
    if (isAscii (text))
        return foldCase (text);
    const char* utf8 = text.toRawUTF8();
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8 (utf8);
    folded.foldCase();
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfd = icu::Normalizer2::getNFDInstance (status);
    if (U_FAILURE (status) || nfd == nullptr)
        return foldCase (text);
    const icu::UnicodeString decomposed = nfd->normalize (folded, status);
    if (U_FAILURE (status))
        return foldCase (text);
    icu::UnicodeString plain;
    for (int32_t i = 0; i < decomposed.length(); ++i)
    {
        const UChar c = decomposed.charAt (i);
        if (isDiacriticalMark (c))
            continue;
        if (const auto* letters = plainLettersOf (c))
            plain.append (icu::UnicodeString (letters));
        else
            plain.append (c);
    }
    std::string out;
    plain.toUTF8String (out);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

bool containsFolded (const juce::String& text, const juce::String& searchText)
{
    return searchText.isEmpty() || foldForSearch (text).contains (foldForSearch (searchText));
}

bool equalsFolded (const juce::String& a, const juce::String& b)
{
    return a.equalsIgnoreCase (b) || foldForSearch (a) == foldForSearch (b);
}
