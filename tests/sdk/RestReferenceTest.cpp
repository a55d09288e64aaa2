// The REST reference (docs/REST.md) names every route the service's tables serve, and nothing they
// do not: a route added, renamed or dropped without the reference fails here.

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{
// The GET paths that the first cell of the reference's table rows names.
std::set<std::string> documentedGetPaths()
{
    std::ifstream file (HARBELL_REST_REFERENCE);
    EXPECT_TRUE (file.good()) << "cannot read " << HARBELL_REST_REFERENCE;
    std::set<std::string> paths;
    const std::regex route ("`GET (/[^` ?]*)`");
    std::string line;
    while (std::getline (file, line))
    {
        if (line.rfind ("| `", 0) != 0)
            continue;
        const std::string firstCell = line.substr (0, line.find (" |", 2));
        for (std::sregex_iterator it (firstCell.begin(), firstCell.end(), route), end; it != end; ++it)
            paths.insert ((*it)[1].str());
    }
    return paths;
}

std::string firstSegment (const std::string& path)
{
    const auto end = path.find ('/', 1);
    return path.substr (0, end);
}
} // namespace

TEST (RestReference, NamesEveryRouteOfTheTablesAndNoOther)
{
    const std::set<std::string> documented = documentedGetPaths();
    const std::vector<std::string> table = TestService::routeTablePaths();
    const std::set<std::string> served (table.begin(), table.end());
    ASSERT_GT (served.size(), 80u);

    // A word whose route only serves further segments (/library, /settings) is documented by them.
    auto isDocumented = [&documented] (const std::string& path)
    {
        auto next = documented.lower_bound (path);
        return next != documented.end() && (*next == path || next->rfind (path + "/", 0) == 0);
    };
    for (const std::string& path : served)
        EXPECT_TRUE (isDocumented (path)) << path << " is served but not in docs/REST.md";

    // Routes whose handler reads further path segments itself (the module words, the output
    // setting, the delete forms of the library words, the page's pairing answers) are documented
    // by their full paths: their first segment must be a route the tables serve.
    const std::set<std::string> readsFurtherSegments = { "/equalizer", "/gvl",      "/kt",      "/hpvx",
                                                         "/settings",  "/playback", "/library", "/pairing" };
    for (const std::string& path : documented)
    {
        if (path == "/" || served.count (path) != 0)
            continue;
        const std::string head = firstSegment (path);
        EXPECT_TRUE (served.count (head) != 0 && readsFurtherSegments.count (head) != 0)
            << path << " is in docs/REST.md but no route serves it";
    }
}
