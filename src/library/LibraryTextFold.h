#pragma once

#include <juce_core/juce_core.h>

/* Case-insensitive matching of library texts for every script, not only ASCII: "ünï" finds "Ünï".
   juce::String's own ignore-case operations go through the C library's towlower, which in the
   program's "C" locale folds ASCII letters only. These fold with the Unicode case mapping of the
   C.UTF-8 locale, whatever the process's locale is. */
juce::String foldCase (const juce::String& text);
/** True when text holds searchText ignoring case; an empty searchText is held by every text. */
bool containsFolded (const juce::String& text, const juce::String& searchText);
bool equalsFolded (const juce::String& a, const juce::String& b);
