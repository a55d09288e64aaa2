#pragma once

#include <juce_core/juce_core.h>

/* Library names are matched by their natural keys. Two names are the same name exactly when their
   natural keys are equal:
   leading white space dropped, every run of white space one space, letters upper-cased. Filing
   uses the keys (and their hashes) to find equal names without comparing against every name. */
juce::String naturalKey (const juce::String& text);
size_t naturalHash (const juce::String& text);

/* The order of library names as people read them: the Unicode collation (ICU's root collation, as
   CLDR keeps it) of the natural keys, with runs of digits compared by their value (2 before 10):
   punctuation, then numbers, then Latin with each accented letter beside its plain one ("Élan"
   after "Elan", before "Emu"), then Greek, Cyrillic and the other scripts, kana and Han last.
   0 exactly when the natural keys are equal, and a total order (keys the collation holds equal,
   as "01" and "1", go by their code units), so sorted lists can be searched by it. */
int naturalCompare (const juce::String& a, const juce::String& b);

inline bool naturalEquals (const juce::String& a, const juce::String& b)
{
    return naturalCompare (a, b) == 0;
}
inline bool naturalGreater (const juce::String& a, const juce::String& b)
{
    return naturalCompare (a, b) > 0;
}
