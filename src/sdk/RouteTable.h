#pragma once

#include "RequestQuery.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>

// A route table maps the word of one path segment to what serves it. Each table is an array sorted
// byte-wise by word (checked at compile time with isSortedByWord) and searched by binary search;
// the query keys a route cannot do without are checked in one place, before its handler runs.

// The most query keys a route needs (setDevice's four).
constexpr std::size_t kMaxRequiredKeys = 4;

enum RouteFlags : unsigned
{
    kRouteNoFlags = 0,
    // The handler answers the request itself, possibly later (the status poll parks it): no
    // fallback reply follows it.
    kRouteAnswersItself = 1u << 0,
};

template <class Handler> struct Route
{
    const char* word;
    Handler handler;
    // Unused slots are null.
    std::array<const char*, kMaxRequiredKeys> required;
    unsigned flags = kRouteNoFlags;
};

// Byte-wise comparison, usable at compile time.
constexpr int compareRouteWords (const char* a, const char* b)
{
    while (*a != '\0' && *a == *b)
    {
        ++a;
        ++b;
    }
    return static_cast<int> (static_cast<unsigned char> (*a)) - static_cast<int> (static_cast<unsigned char> (*b));
}

template <class Handler, std::size_t N> constexpr bool isSortedByWord (const std::array<Route<Handler>, N>& table)
{
    for (std::size_t i = 1; i < N; ++i)
        if (compareRouteWords (table[i - 1].word, table[i].word) >= 0)
            return false;
    return true;
}

// The row whose word is exactly word, or null.
template <class Handler, std::size_t N>
const Route<Handler>* findRoute (const std::array<Route<Handler>, N>& table, const std::string& word)
{
    auto row = std::lower_bound (table.begin(), table.end(), word,
                                 [] (const Route<Handler>& r, const std::string& w)
                                 { return std::strcmp (r.word, w.c_str()) < 0; });
    return row != table.end() && word == row->word ? &*row : nullptr;
}

// Throws a BadRequest naming the first required key that the query lacks.
template <class Handler> void checkRequiredKeys (const Route<Handler>& route, const RequestQuery& query)
{
    for (const char* key : route.required)
        if (key != nullptr && ! query.has (key))
            throw BadRequest (std::string ("missing ") + key);
}

// The one lookup of every table: the row for word with its required keys checked, or null when
// no row has that word.
template <class Handler, std::size_t N>
const Route<Handler>* lookupRoute (const std::array<Route<Handler>, N>& table, const std::string& word,
                                   const RequestQuery& query)
{
    const Route<Handler>* route = findRoute (table, word);
    if (route != nullptr)
        checkRequiredKeys (*route, query);
    return route;
}
