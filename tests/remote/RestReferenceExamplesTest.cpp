// docs/REST.md is what remote-app writers rely on: every example of it (the lines of its "rest"
// blocks) is sent to the program's service over a real library, and the answer must be what the
// line says: the status, and the text or the shape of the JSON (every member named, and no other).
// Every route of the reference's tables has at least one example, so a route documented without
// one, or an answer that drifts from its documentation, fails here.
//
// The album has a cover of 300 KB beside its files: no answer that lists items may carry it (a
// string of its size), and a "no body" answer has no Content-Type either.
//
// An example line:   GET /setPlayState?state=2 -> 200 "SUCCESS"
//                    POST /artwork/cachedata?token=<token> [] -> 200 no body
// The answer after the arrow: a status, then "text" (a JSON string, exactly), no body, any (a JSON
// body of any form), or a shape: {a, b: shape, c: [shape], ...} names the members of an object
// (all of them, unless "..." ends the list), [shape] an array whose every element has the shape
// (not empty when the shape names a value, "text": it shows an element that is there), [a, b]
// an array of exactly those elements, [] any array; null, string, number and bool name a value's
// kind. <track>, <album>, <artist>, <playlist>, <token> and <pagekey> in a target stand for ids of
// the test's library and client.

#include "HarbellTestSupport.h"
#include "RealLibraryFixture.h"

#include "VeloraRemoteSDK.h"
#include "core/CAppSettings.h"
#include "importers/LibraryServiceAdapters.h"

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

using namespace remotetest;
using web::json::value;

namespace
{
struct Example
{
    int line = 0;
    std::string method, target, body, answer;
    int status = 0;
};

std::vector<Example> readExamples (std::vector<std::string>& tablePaths)
{
    std::ifstream file (HARBELL_REST_REFERENCE);
    EXPECT_TRUE (file.good()) << "cannot read " << HARBELL_REST_REFERENCE;
    std::vector<Example> examples;
    const std::regex route ("`(GET|POST) (/[^` ?]*)`");
    const std::regex example (R"(^(GET|POST) (\S+)(?: (.+?))? -> (\d{3})(?: (.*))?$)");
    std::string text;
    bool inBlock = false;
    for (int number = 1; std::getline (file, text); ++number)
    {
        if (text.rfind ("```", 0) == 0)
        {
            inBlock = ! inBlock && text == "```rest";
            continue;
        }
        if (inBlock)
        {
            std::smatch m;
            if (text.empty() || text[0] == '#')
                continue;
            if (! std::regex_match (text, m, example))
            {
                ADD_FAILURE() << "REST.md line " << number << " is no example: " << text;
                continue;
            }
            examples.push_back ({ number, m[1], m[2], m[3], m[5], std::stoi (m[4]) });
            continue;
        }
        if (text.rfind ("| `", 0) != 0)
            continue;
        const std::string firstCell = text.substr (0, text.find (" |", 2));
        for (std::sregex_iterator it (firstCell.begin(), firstCell.end(), route), end; it != end; ++it)
            tablePaths.push_back ((*it)[1].str() + " " + (*it)[2].str());
    }
    return examples;
}

// A shape of an answer, read from its text form.
class Shape
{
public:
    explicit Shape (const std::string& text) : m_text (text) {}

    // "" when the value has the shape, else what differs (with where).
    std::string check (const value& v)
    {
        m_at = 0;
        auto why = match (v, "answer");
        skipBlanks();
        if (why.empty() && m_at != m_text.size())
            return "the shape has more after position " + std::to_string (m_at);
        return why;
    }

private:
    void skipBlanks()
    {
        while (m_at < m_text.size() && m_text[m_at] == ' ')
            ++m_at;
    }
    bool take (char c)
    {
        skipBlanks();
        if (m_at < m_text.size() && m_text[m_at] == c)
        {
            ++m_at;
            return true;
        }
        return false;
    }
    std::string word()
    {
        skipBlanks();
        const auto start = m_at;
        while (m_at < m_text.size() &&
               (std::isalnum ((unsigned char) m_text[m_at]) || m_text[m_at] == '_' || m_text[m_at] == '.'))
            ++m_at;
        return m_text.substr (start, m_at - start);
    }
    // Passes over a shape without a value to hold it against.
    void skipShape()
    {
        skipBlanks();
        int depth = 0;
        bool quoted = false;
        for (; m_at < m_text.size(); ++m_at)
        {
            const char c = m_text[m_at];
            if (quoted)
                quoted = c != '"';
            else if (c == '"')
                quoted = true;
            else if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']' || c == ',') && depth == 0)
                return;
            else if (c == '}' || c == ']')
                --depth;
        }
    }
    std::string match (const value& v, const std::string& where)
    {
        skipBlanks();
        if (take ('{'))
        {
            std::string why = v.is_object() ? std::string() : where + " is not an object: " + v.serialize();
            std::set<std::string> named;
            bool more = false;
            if (! take ('}'))
                for (;;)
                {
                    skipBlanks();
                    if (m_text.compare (m_at, 3, "...") == 0)
                    {
                        m_at += 3;
                        more = true;
                    }
                    else
                    {
                        const std::string key = word();
                        if (key.empty())
                            return "the shape of " + where + " is unreadable at position " + std::to_string (m_at);
                        named.insert (key);
                        const bool has = v.is_object() && v.has_field (utility::conversions::to_string_t (key));
                        if (why.empty() && ! has)
                            why = where + " has no member " + key + ": " + v.serialize();
                        if (take (':'))
                        {
                            if (has && why.empty())
                            {
                                // A mismatch inside leaves the rest of the shape unread: said as is.
                                why = match (v.at (utility::conversions::to_string_t (key)), where + "." + key);
                                if (! why.empty())
                                    return why;
                            }
                            else
                                skipShape();
                        }
                    }
                    if (take (','))
                        continue;
                    if (! take ('}'))
                        return "the shape of " + where + " lacks its }";
                    break;
                }
            if (why.empty() && ! more)
                for (auto& member : v.as_object())
                    if (named.count (utility::conversions::to_utf8string (member.first)) == 0)
                        return where + " has a member its documentation does not name: " +
                               utility::conversions::to_utf8string (member.first);
            return why;
        }
        if (take ('['))
        {
            // [shape]: every element has the shape; [a, b]: two elements, of the shapes a and b.
            if (! v.is_array())
                return where + " is not an array: " + v.serialize();
            if (take (']'))
                return {};
            const auto& items = v.as_array();
            const auto start = m_at;
            std::string why;
            if (items.size() == 0)
            {
                // An element shape that names a value shows an element that is there.
                skipShape();
                if (m_text.substr (start, m_at - start).find ('"') != std::string::npos)
                    return where + " is empty where its documentation shows an element";
            }
            else
                why = match (items.at (0), where + "[0]");
            if (! why.empty())
                return why;
            if (take (','))
            {
                size_t i = 1;
                do
                {
                    if (i >= items.size())
                        return where + " has fewer elements than its documentation: " + v.serialize();
                    why = match (items.at (i), where + "[" + std::to_string (i) + "]");
                    if (! why.empty())
                        return why;
                    ++i;
                } while (take (','));
                if (i != items.size())
                    return where + " has more elements than its documentation: " + v.serialize();
            }
            else
                for (size_t i = 1; i < items.size(); ++i)
                {
                    m_at = start;
                    why = match (items.at (i), where + "[" + std::to_string (i) + "]");
                    if (! why.empty())
                        return why;
                }
            if (! take (']'))
                return "the shape of " + where + " lacks its ]";
            return {};
        }
        if (take ('"'))
        {
            const auto end = m_text.find ('"', m_at);
            const std::string literal = m_text.substr (m_at, end - m_at);
            m_at = end + 1;
            return v.is_string() && utility::conversions::to_utf8string (v.as_string()) == literal
                       ? std::string()
                       : where + " is not \"" + literal + "\": " + v.serialize();
        }
        const std::string kind = word();
        const bool ok = kind == "any"      ? true
                        : kind == "null"   ? v.is_null()
                        : kind == "string" ? v.is_string()
                        : kind == "number" ? v.is_number()
                        : kind == "bool"   ? v.is_boolean()
                                           : false;
        if (kind != "any" && kind != "null" && kind != "string" && kind != "number" && kind != "bool")
            return "the shape of " + where + " names no kind: " + kind;
        return ok ? std::string() : where + " is not " + kind + ": " + v.serialize();
    }

    std::string m_text;
    size_t m_at = 0;
};

// The length of the longest string anywhere in the value.
std::size_t longestString (const value& v)
{
    std::size_t longest = v.is_string() ? v.as_string().size() : 0;
    if (v.is_object())
        for (const auto& member : v.as_object())
            longest = std::max (longest, longestString (member.second));
    if (v.is_array())
        for (const auto& element : v.as_array())
            longest = std::max (longest, longestString (element));
    return longest;
}

// The routes whose answers list items (tracks, albums, artists, playlists, search hits): none may
// carry a picture; only the answers about one item do.
bool listsItems (const std::string& target)
{
    static const std::regex listing ("^/(library/(tracks|albums|artists|playlist|album|albumv2|trackv2|artist|artistv2|"
                                     "search|track|genres|mood|playnext)|getNowPlaying|getLocalLibrary|getLibrary|"
                                     "search|searchTidal|createPlaylist)([?/]|$)");
    return std::regex_search (target, listing);
}

std::string replaceAll (std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
    return text;
}
} // namespace

class RestReferenceExamples : public RealLibraryFixture
{
protected:
    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        album = addAlbum ("Record", { 88200, 88200, 88200 });
        const auto cover = folder.getChildFile ("cover.jpg");
        juce::MemoryBlock picture;
        picture.append ("\xFF\xD8\xFF\xE0", 4);
        picture.setSize (kCoverBytes, true);
        ASSERT_TRUE (cover.replaceWithData (picture.getData(), picture.getSize()));
        for (auto& track : album->m_tracks)
        {
            track->m_localImageFile = cover.getFullPathName();
            track->m_localThumbImageFile = cover.getFullPathName();
            track->m_containsArtwork = true;
        }
        fileAlbum (album);
        makeLibraryBridge();
        // Scans read the test's own folder, which holds the album's files.
        CAppSettings::getInstance()->setUserLocalLibraryLocation (folder.getFullPathName());
        manager.setFileScanner (&scanner);
        // No purchases service is set up (earlier tests of the process may have pointed one at a
        // mock), and nobody is logged in.
        auto* settings = CAppSettings::getInstance();
        settings->setServiceDeveloperKey ({});
        settings->setDownloadQueueSalt ({});
        settings->setTavoSecureApiBase ({});
        settings->setTavoDownloadBase ({});
        get ("/logout");
        token = authenticatedToken (4242);
    }

    /** The ids of the test's library, made again when an example took them away. */
    void refreshIds()
    {
        auto firstId = [this] (const char* id)
        {
            const auto reply = get (std::string ("/getLocalLibrary?id=") + id + "&index=0&count=1");
            const auto page = json (reply);
            if (! page.is_object() || ! page.has_field (utility::conversions::to_string_t ("tracks")))
            {
                ADD_FAILURE() << "the local library's page " << id << " is " << reply.status << " " << reply.body;
                return std::string();
            }
            const auto& items = page.at ("tracks").as_array();
            return items.size() == 0 ? std::string() : items.at (0).at ("id").as_string();
        };
        const auto all = json (get ("/getLocalLibrary?id=40&index=0&count=-1"));
        if (! all.is_object() || ! all.has_field (utility::conversions::to_string_t ("itemCount")) ||
            all.at ("itemCount").as_integer() < 3)
            fileAlbum (album);
        ids["<track>"] = firstId ("40");
        ids["<album>"] = firstId ("42");
        ids["<artist>"] = firstId ("41");
        if (firstId ("44").empty())
            get ("/createPlaylist?name=Mine");
        ids["<playlist>"] = firstId ("44");
        // The playlist holds the album, so that its examples have tracks to act on.
        const auto page = json (get ("/getLocalLibrary?id=44&index=0&count=1"));
        if (! page.is_object() || ! page.has_field (utility::conversions::to_string_t ("tracks")))
            return;
        const auto& lists = page.at ("tracks").as_array();
        if (lists.size() != 0 && lists.at (0).has_field (utility::conversions::to_string_t ("trackcount")) &&
            lists.at (0).at (utility::conversions::to_string_t ("trackcount")).as_integer() == 0)
            get ("/addItemToPlaylist?playlistUuid=" + ids["<playlist>"] + "&itemUuid=" + ids["<album>"]);
        ids["<token>"] = token;
        ids["<pagekey>"] = VeloraRemoteSDK::getPageKey();
    }

    // The example's request exactly as written: a remote app or curl on this computer sends no
    // page key unless the example shows one.
    velora::test::HttpReply getAsWritten (const std::string& target)
    {
        const int p = port;
        auto reply = std::async (std::launch::async, [p, target]
                                 { return velora::test::httpRequest (p, "GET", target, {}, {}, {}, 8000); });
        harbell::test::pumpUntil (
            [&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 10000);
        return reply.get();
    }

    static constexpr std::size_t kCoverBytes = 300 * 1024;
    CLocalFileScannerService scanner;
    CTrackList* album = nullptr;
    std::string token;
    std::map<std::string, std::string> ids;
};

TEST_F (RestReferenceExamples, EveryRouteAnswersAsItsExampleSays)
{
    std::vector<std::string> tablePaths;
    const auto examples = readExamples (tablePaths);
    ASSERT_GT (examples.size(), 100u);

    // Every route of the tables has an example.
    std::set<std::string> exampled;
    for (const auto& e : examples)
        exampled.insert (e.method + " " + e.target.substr (0, e.target.find ('?')));
    for (const auto& path : tablePaths)
        EXPECT_TRUE (exampled.count (path) != 0) << path << " has no example in docs/REST.md";

    for (const auto& e : examples)
    {
        refreshIds();
        std::string target = e.target;
        for (const auto& [name, id] : ids)
            target = replaceAll (target, name, id);
        SCOPED_TRACE ("REST.md line " + std::to_string (e.line) + ": " + e.method + " " + target);
        const auto reply = e.method == "POST" ? post (target, e.body) : getAsWritten (target);
        EXPECT_EQ (reply.status, e.status) << reply.body.substr (0, 300);
        const std::string& answer = e.answer;
        if (answer.empty() || answer == "no body")
        {
            EXPECT_EQ (reply.body, "");
            EXPECT_FALSE (reply.hasHeader ("content-type")) << reply.header ("content-type");
            continue;
        }
        EXPECT_EQ (reply.header ("content-type").rfind ("application/json", 0), 0u) << reply.header ("content-type");
        std::error_code error;
        const value body = value::parse (reply.body, error);
        if (error)
        {
            ADD_FAILURE() << "the body is not JSON: " << reply.body.substr (0, 300);
            continue;
        }
        const std::string why = Shape (answer).check (body);
        EXPECT_TRUE (why.empty()) << why;
        if (listsItems (target))
            EXPECT_LT (longestString (body), 4096u) << "a string of a picture's size in a list's answer";
    }
}
