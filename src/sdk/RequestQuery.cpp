/*
 * Splits a request's relative address once, in the constructor, into path segments and a key-value
 * map that the const getters read. Values stay as sent, and only decoded undoes escapes and checks
 * the result. Input that does not fit leaves as a BadRequest, or as the RefusedRequest derived
 * from it.
 */
#include "RequestQuery.h"

#include "Functions.h"
#include "RequestLimits.h"

#include <cpprest/base_uri.h>

RequestQuery::RequestQuery (const web::http::http_request& request)
{
    const web::uri relative = request.relative_uri();
    m_segments = web::uri::split_path (relative.path());
    m_query = web::uri::split_query (relative.query());
}

std::string RequestQuery::segment (std::size_t i) const
{
    if (i >= m_segments.size())
        throw BadRequest ("missing path segment");
    return utility::conversions::to_string (m_segments[i]);
}

std::string RequestQuery::segmentOr (std::size_t i) const
{
    return i < m_segments.size() ? utility::conversions::to_string (m_segments[i]) : std::string();
}

bool RequestQuery::has (const char* key) const
{
    return m_query.find (utility::conversions::to_string_t (key)) != m_query.end();
}

std::string RequestQuery::text (const char* key, const std::string& fallback) const
{
    auto it = m_query.find (utility::conversions::to_string_t (key));
    return it != m_query.end() ? utility::conversions::to_string (it->second) : fallback;
}

std::string RequestQuery::decoded (const char* key, const std::string& fallback) const
{
    auto it = m_query.find (utility::conversions::to_string_t (key));
    if (it == m_query.end())
        return fallback;
    std::string text;
    try
    {
        text = utility::conversions::to_string (web::uri::decode (it->second));
    }
    catch (const std::exception&)
    {
        throw BadRequest (std::string ("bad percent-escape in ") + key);
    }
    // Outside the try on purpose: a RefusedRequest is a std::exception too, and the catch above
    // would turn it into a bad percent-escape. The fallback returned earlier is not checked.
    checkDecodedText (key, text);
    return text;
}

int RequestQuery::integer (const char* key) const
{
    if (! has (key))
        throw BadRequest (std::string ("missing ") + key);
    return toInt (text (key), key);
}

int RequestQuery::integer (const char* key, int fallback) const
{
    // The fallback stands in for an absent key only; a value that is present but no number still
    // throws.
    return has (key) ? toInt (text (key), key) : fallback;
}

int toInt (const std::string& text, const char* what)
{
    // A whole decimal number and nothing after it: "1e3" or "2abc" is no number a route can act
    // on, and taking its leading digits would carry out a request that was not asked for.
    std::size_t used = 0;
    int value = 0;
    try
    {
        // stoi throws for text without digits and for a value outside int; both become the same
        // BadRequest.
        value = std::stoi (text, &used, 10);
    }
    catch (const std::exception&)
    {
        throw BadRequest (std::string ("not a number: ") + what);
    }
    // stoi skips leading blanks but not trailing ones: " 12" uses 3 of 3 characters and passes,
    // "12 " uses 2 of 3 and is refused.
    if (used != text.size())
        throw BadRequest (std::string ("not a number: ") + what);
    return value;
}
