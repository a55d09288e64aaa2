#pragma once

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include <string>

// Free helpers shared by the service object, its setters and the request handlers.

namespace utility
{
namespace conversions
{
// The HTTP library's text as narrow UTF-8 text.
std::string to_string (const utility::string_t& text);
// Host text into the HTTP library's text; a null pointer gives the empty text.
utility::string_t to_string_t (const char* text);
} // namespace conversions
} // namespace utility

// True exactly when the whole text is "true" or "1".
bool toBool (const std::string& value);

// One line on standard output, flushed. Lines from several threads never interleave.
void log_str (const std::string& text);
// The text, one blank and the decimal value.
void log_str (const std::string& text, int value);
void log_str (const std::string& text, const std::string& value);

// A zlib stream (RFC 1950) of the text's bytes up to its first zero byte; the text unchanged
// when compression fails.
std::string compressString (const std::string& text);

std::string getSDKVersionStr(); // "0.6.0": the crowded remote list told and turned away by address (soname .so.1)
int getSDKVersionInt();         // 5000

// A new random UUID in its 36-character text form.
std::string newUUID();
// This machine's name with every ".local" removed and every "-" turned into a blank.
std::string getHostName();
// Turns a raw host name into the form getHostName returns.
std::string hostNameForDisplay (std::string name);
// Replaces every occurrence of from in text, in place, and returns a copy of the result.
std::string strreplace (std::string& text, const std::string& from, const std::string& to);

// Sets every "artworkdata" in the value, at any depth, to null: answers carry no cover bytes.
void dropCovers (web::json::value& v);
