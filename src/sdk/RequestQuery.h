#pragma once

#include <cpprest/http_msg.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// A request that cannot be served as sent: a missing path segment or key, a number that is not
// one, a broken percent-escape. The method handlers answer it with 400 and the SDK's JSON string.
class BadRequest : public std::runtime_error
{
public:
    explicit BadRequest (const std::string& what) : std::runtime_error (what) {}
};

// A request refused with a status and an answer of its own: a text that says what is wrong and
// names the key (never quoting what the client sent). The method handlers send it as a JSON string.
class RefusedRequest : public BadRequest
{
public:
    RefusedRequest (unsigned short status, const std::string& answer) : BadRequest (answer), m_status (status) {}
    unsigned short status() const { return m_status; }

private:
    unsigned short m_status;
};

// The path segments and query values of one request, split as they arrive: values are not
// percent-decoded unless asked for.
class RequestQuery
{
public:
    explicit RequestQuery (const web::http::http_request& request);

    std::size_t size() const { return m_query.size(); }
    std::size_t segmentCount() const { return m_segments.size(); }
    // Segment i as text; a missing segment is a BadRequest.
    std::string segment (std::size_t i) const;
    // Segment i, or the empty text when the path is shorter.
    std::string segmentOr (std::size_t i) const;

    bool has (const char* key) const;
    // The value as it stands in the URI, or fallback when the key is absent.
    std::string text (const char* key, const std::string& fallback = std::string()) const;
    // The value percent-decoded, or fallback when absent; a broken escape is a BadRequest. A value
    // that does not decode to UTF-8 text without NUL is refused (RefusedRequest, 400 naming key):
    // decoded texts are names and words that the host stores and sends back in JSON.
    std::string decoded (const char* key, const std::string& fallback = std::string()) const;
    // The value as a decimal int (leading blanks, a sign, digits; the rest ignored). An absent key,
    // a value without leading digits or one outside the int range is a BadRequest.
    int integer (const char* key) const;
    int integer (const char* key, int fallback) const;

    // Every key and value in the map's order (keys sorted byte-wise).
    const std::map<utility::string_t, utility::string_t>& pairs() const { return m_query; }

private:
    std::vector<utility::string_t> m_segments;
    std::map<utility::string_t, utility::string_t> m_query;
};

// Decimal int with the standard conversion's rules; a BadRequest naming what when it fails.
int toInt (const std::string& text, const char* what);
