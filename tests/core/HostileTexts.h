#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace harbell::test
{
/** Texts that break naive XML writers and readers: markup characters, entity-like sequences that
    must survive literally, control characters, line ends and characters outside the BMP. */
inline std::vector<juce::String> hostileTexts()
{
    auto utf8 = [] (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); };
    return {
        "&",
        "<MirelTrack>",
        "a & b < c > d",
        "\"double\" and 'single' quotes",
        "&lt; literally",
        "&amp;lt;",
        "&#x41; and &#65;",
        "]]> and <![CDATA[x]]>",
        "tab\there",
        "line\nbreak",
        "carriage\r\nreturn",
        juce::String::charToString (1) + "ctrl" + juce::String::charToString (0x1f) + juce::String::charToString (7),
        utf8 ("emoji \xf0\x9f\x98\x80 clef \xf0\x9d\x84\x9e"),
        utf8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and \xc3\xa9"),
        "  leading and trailing  ",
        utf8 ("mix <\xf0\x9f\x8e\xb5&\x07\"'>"),
    };
}
} // namespace harbell::test
