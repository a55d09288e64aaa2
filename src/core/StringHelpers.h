#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** The text as UTF-8 in a std::string. */
std::string toStdString (const juce::String& text);

/** The number a text starts with, read as juce::String::getDoubleValue reads it (leading blanks
    skipped, what follows the number ignored, 0 when there is none), except that an exponent too
    long for JUCE's int (which it lets overflow into a wrong value) gives the value it stands for:
    infinity or zero. For every number text read from files or peers. */
double parseDoubleText (const juce::String& text);

/** Outside JSON read by JUCE's reader, except that a number literal it would overflow on (an
    integer part longer than 18 digits, an exponent longer than 6) is read as its text. */
juce::Result parseJsonText (const juce::String& text, juce::var& result);

/** Replaces every occurrence of `from` (case-sensitive) in place. */
void replaceAll (juce::String& text, const juce::String& from, const juce::String& to);
/** Replaces every occurrence of `from` in place; an empty `from` changes nothing. */
void replaceAll (std::string& text, const std::string& from, const std::string& to);

/** A copy in which every space is preceded by a backslash. */
juce::String escapeSpaces (const juce::String& text);

/** Strict UTF-8 to wide conversion: invalid UTF-8 gives an empty result; null leaves `out` untouched. */
void utf8ToWide (std::wstring& out, const char* utf8);

/** Standard base 64 (RFC 4648 alphabet, '=' padding) of the bytes. Decoding skips nothing: a text
    that is not valid base 64 decodes to an empty string. */
std::string base64Encode (const std::string& bytes);
std::string base64Decode (const std::string& text);

/** JUCE's own base-64 form of a memory block holding the text's UTF-8 bytes and terminator. */
juce::String toBase64 (const juce::String& text);
/** The inverse of toBase64; empty, with a trace line, when the text does not decode. */
juce::String fromBase64 (const juce::String& text);
