#pragma once

#include <juce_core/juce_core.h>

/* Matching of library texts for every script, not only ASCII: "ünï" finds "Ünï", "foret" "Forêt".
   juce::String's own ignore-case operations go through the C library's towlower, which in the
   program's "C" locale folds ASCII letters only. These fold with the Unicode case mapping of the
   C.UTF-8 locale, whatever the process's locale is. */
juce::String foldCase (const juce::String& text);
/** A text as searches compare it: case folded (Unicode), the accents and other marks of Latin,
   Greek and Cyrillic letters dropped ("Forêt" as "foret", "Ёлка" as "елка", "Ψυχή" as "ψυχη"), and
   the letters a reader types as two plain ones written so ("Ægir" as "aegir"). Marks that make
   another letter in other scripts (the kana voicing marks) are kept. */
juce::String foldForSearch (const juce::String& text);
/** True when text holds searchText, both folded for search; an empty searchText is held by every
    text. */
bool containsFolded (const juce::String& text, const juce::String& searchText);
/** True when the two texts are the same once folded for search. */
bool equalsFolded (const juce::String& a, const juce::String& b);
