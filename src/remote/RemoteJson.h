#pragma once

// The bridge's JSON answers are built with the HTTP library's JSON values, never by joining
// texts: a member is a name and a value, an object keeps its members in ascending name order, and
// the text handed to the SDK is the compact serialisation (UTF-8).

#include <cpprest/json.h>
#include <juce_core/juce_core.h>

#include <string>
#include <utility>
#include <vector>

namespace remotejson
{
using Member = std::pair<utility::string_t, web::json::value>;
using Members = std::vector<Member>;

inline utility::string_t toJsonString (const juce::String& text)
{
    return utility::conversions::to_string_t (text.toStdString());
}

inline web::json::value string (const juce::String& text)
{
    return web::json::value::string (toJsonString (text));
}

/** A member from a name and a value (moved in when the caller hands a temporary: a value copies
    every value beneath it). */
inline Member makeJsonMember (const juce::String& name, web::json::value value)
{
    return { toJsonString (name), std::move (value) };
}

/** An object of the members in ascending order of their names (moved in as makeJsonMember's). */
inline web::json::value object (Members members)
{
    return web::json::value::object (std::move (members), false);
}

/** The compact UTF-8 text of a value. */
inline std::string text (const web::json::value& value)
{
    return utility::conversions::to_utf8string (value.serialize());
}
} // namespace remotejson
