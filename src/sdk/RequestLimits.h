#pragma once

#include <cpprest/json.h>

#include <cstddef>
#include <string>

// How long a request's address and its parts may be, and what a decoded text must be. The HTTP
// library takes a target of any length; everything after it (the routes, the host's conversions,
// its searches) costs time by the length of what it is handed, so a request longer than any real
// one is refused before a route sees it.
//
// A value is at most kMaxRequestValueLength characters as it stands in the address (escapes
// counted as sent). The longest real values are a file path (at most 4096 bytes on Linux, 12288
// characters when every byte is escaped) and a search text or a playlist's description, far
// shorter in practice; the limit leaves room above all of them. The same limit holds for each
// key and path segment. The whole target is at most kMaxRequestTargetLength characters: the route
// with the most texts (library/setPlaylistInfo) carries four of them.
constexpr std::size_t kMaxRequestValueLength = 16384;
constexpr std::size_t kMaxRequestTargetLength = 65536;

// Throws a RefusedRequest (RequestQuery.h) for a target that breaks the limits: 414 for the
// whole target, 400 naming the key for one value. Reads the target once.
void checkRequestTarget (const std::string& target);

// Throws a RefusedRequest (400 naming which) for a decoded text that is not UTF-8 text without NUL:
// decoded texts are names and words that the host stores and sends back in JSON.
void checkDecodedText (const std::string& which, const std::string& text);

// The same rules for what a JSON body carries (a POST body may be megabytes): every member name
// and every string value, at any depth, is UTF-8 text without NUL (a JSON escape can spell a NUL or
// half a surrogate pair as well as a percent-escape can) of at most kMaxRequestValueLength bytes,
// which a value in an address never decodes to more than. Throws a RefusedRequest (400 naming the
// member) for the first one that is not. Walks the body once, without recursion.
void checkBodyValues (const web::json::value& body);

// What the JSON parser does not tell: a \u escape of a high surrogate that no low one follows
// (the HTTP library's parser makes something of it that passes as text), and bytes of a string
// that are no UTF-8 text (the parser refuses the whole body, which would be dropped without a
// word). So the body's own text is looked at before it is parsed. Throws a RefusedRequest (400
// naming the member, as checkBodyValues does) for the first such string, and std::invalid_argument
// for a body nested deeper than kMaxBodyDepth (no route takes one; the parser would recurse that
// deep). Walks the text once, holding no more than its depth of small records.
constexpr std::size_t kMaxBodyDepth = 64;
void checkBodyEscapes (const std::string& text);
