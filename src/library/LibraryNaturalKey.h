#pragma once

#include <juce_core/juce_core.h>

/* Library names are ordered and matched with the natural comparison (juce::String::compareNatural,
   case-insensitive). Two texts compare equal there exactly when their natural keys are equal:
   leading white space dropped, every run of white space one space, letters upper-cased. Filing
   uses the keys (and their hashes) to find equal names without comparing against every name. */
juce::String naturalKey (const juce::String& text);
size_t naturalHash (const juce::String& text);

/* The same result as a.compareNatural (b, false), several times faster where both texts are ASCII
   (filing checks the order of every title of the library with it); other texts go to
   compareNatural itself. */
int naturalCompare (const juce::String& a, const juce::String& b);

inline bool naturalEquals (const juce::String& a, const juce::String& b)
{
    return naturalCompare (a, b) == 0;
}
inline bool naturalGreater (const juce::String& a, const juce::String& b)
{
    return naturalCompare (a, b) > 0;
}
