// What a request may carry and how long it may hold the service: addresses and values longer than
// any real request refused at once (414, 400 naming the key), decoded texts that are not UTF-8
// text refused before the host sees them, and searches that neither wait for each other nor take
// the threads that the heartbeat and the status poll need.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace velora::test;

namespace
{
// Ceiling for an event the test waits for: reached only when the event never comes.
constexpr int kCeilingMs = 20000;

class SdkRequestLimits : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_host = std::make_unique<TestHostProcess>(); }
    static void TearDownTestSuite()
    {
        s_host->command ("release");
        EXPECT_TRUE (s_host->stop());
        s_host.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE (s_host->running()) << s_host->output();
        s_host->command ("fail * 0");
        s_host->clear();
    }
    void TearDown() override
    {
        s_host->command ("release");
        s_host->command ("hold handleSearch 0");
    }

    static HttpReply get (const std::string& target, int timeoutMs = kCeilingMs)
    {
        return httpRequest (s_host->port(), "GET", target, {}, std::string(), std::string(), timeoutMs);
    }

    // Waits until the host has held `count` calls in all (its "@@HELD" lines).
    static bool waitForHeld (std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (kCeilingMs);
        for (;;)
        {
            const std::string out = s_host->output();
            std::size_t held = 0;
            for (auto at = out.find ("@@HELD handleSearch"); at != std::string::npos;
                 at = out.find ("@@HELD handleSearch", at + 1))
                ++held;
            if (held >= count)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    static std::size_t heldSoFar()
    {
        const std::string out = s_host->output();
        std::size_t held = 0;
        for (auto at = out.find ("@@HELD handleSearch"); at != std::string::npos;
             at = out.find ("@@HELD handleSearch", at + 1))
            ++held;
        return held;
    }

    static std::unique_ptr<TestHostProcess> s_host;
};
std::unique_ptr<TestHostProcess> SdkRequestLimits::s_host;

TEST_F (SdkRequestLimits, DecodedTextsThatAreNotUtf8TextAreRefusedNamingTheKey)
{
    // Every key the service percent-decodes (docs/REST.md marks them), with the route around it.
    struct Key
    {
        const char* before; // the target up to the value
        const char* after;  // what follows the value
        const char* key;
        const char* slot; // the host's call that must not happen
    };
    const Key keys[] = {
        { "/createPlaylist?name=", "", "name", "handleCreatePlaylist" },
        { "/library/playlist/create?name=", "", "name", "onCreatePlaylist" },
        { "/library/search?param=", "", "param", "onSearchRequest" },
        { "/library/setPlaylistInfo?id=p1&info=", "", "info", "handleSetPlaylistInfo" },
        { "/library/setPlaylistInfo?id=p1&name=", "", "name", "handleSetPlaylistInfo" },
        { "/library/setPlaylistInfo?id=p1&artist=", "", "artist", "handleSetPlaylistInfo" },
        { "/library/setPlaylistInfo?id=p1&artwork=", "", "artwork", "handleSetPlaylistInfo" },
        { "/login?which=tavo&password=pw&username=", "", "username", "handleLogin" },
        { "/login?which=tavo&username=me&password=", "", "password", "handleLogin" },
        { "/navigation?which=", "", "which", "handleNavigation" },
        { "/settings/output?name=", "", "name", "onOutputDeviceListSet" },
        { "/authenticate?code=4321&version=1&name=", "", "name", "onAuthenticationRequest" },
    };
    struct Value
    {
        const char* escaped;
        const char* why;
    };
    const Value values[] = {
        { "%FF%FE%C0%AF", "is not UTF-8 text" }, // bytes no UTF-8 text has
        { "ab%C0%AFcd", "is not UTF-8 text" },   // an overlong "/"
        { "%ED%A0%80", "is not UTF-8 text" },    // a surrogate
        { "%F4%90%80%80", "is not UTF-8 text" }, // above U+10FFFF
        { "Caf%C3", "is not UTF-8 text" },       // cut short
        { "a%00b", "holds a NUL character" },    // would reach the host as "a"
        { "%00", "holds a NUL character" },
    };
    // Changes are the user's: they are sent with the page key, so that it is the value's form
    // that is refused.
    const std::string pageKey = s_host->pageKey();
    ASSERT_EQ (32u, pageKey.size());
    for (const Key& k : keys)
        for (const Value& v : values)
        {
            const std::string target = withPageKey (std::string (k.before) + v.escaped + k.after, pageKey);
            SCOPED_TRACE (target);
            s_host->clear();
            const HttpReply reply = get (target);
            EXPECT_EQ (reply.status, 400);
            EXPECT_EQ (reply.body, jsonString (std::string ("Bad Request: ") + k.key + " " + v.why));
            EXPECT_TRUE (s_host->callsTo (k.slot).empty()) << "the host was handed the text";
        }

    // Text is passed on decoded, whatever its script.
    s_host->clear();
    EXPECT_EQ (get (withPageKey ("/createPlaylist?name=Caf%C3%A9%20%E2%99%AB%20%F0%9F%8E%B5", pageKey)).status, 200);
    const auto created = s_host->callsTo ("handleCreatePlaylist");
    ASSERT_EQ (created.size(), 1u);
    EXPECT_EQ (created[0].args.at (0), "Caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5");
}

TEST_F (SdkRequestLimits, AddressesAndValuesLongerThanAnyRealOneAreRefusedAtOnce)
{
    const std::string limit = "16384";
    struct Case
    {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        // The attacks: megabytes in one value, answered before any route or host call.
        { "/library/search?param=" + std::string (4u << 20, 'a'), 414, "" },
        { "/setHistory?k=" + std::string (9u << 20, 'b'), 414, "" },
        { "/search?which=tracks&searchTerm=" + std::string (4u << 20, 'c'), 414, "" },
        { "/getOptions?" + std::string (70000, 'd'), 414, "" },
        // One value above the limit in a target that is not.
        { "/search?which=tracks&searchTerm=" + std::string (16385, 'e'), 400,
          "Bad Request: the value of searchTerm is longer than " + limit + " characters" },
        { "/setHistory?view=album&k=" + std::string (16385, '%'), 400,
          "Bad Request: the value of k is longer than " + limit + " characters" },
        { "/getOptions?" + std::string (16385, 'f') + "=1", 400,
          "Bad Request: a query key is longer than " + limit + " characters" },
        { "/library/" + std::string (16385, 'g'), 400,
          "Bad Request: a path segment is longer than " + limit + " characters" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.target.substr (0, 40) + "... (" + std::to_string (c.target.size()) + " characters)");
        s_host->clear();
        const HttpReply reply = get (c.target);
        EXPECT_EQ (reply.status, c.status);
        if (c.status == 414)
            EXPECT_EQ (reply.body.rfind ("\"URI Too Long", 0), 0u) << reply.body;
        else
            EXPECT_EQ (reply.body, jsonString (c.body));
        for (const HostCall& call : s_host->calls())
            ADD_FAILURE() << "fired for a refused request: " << call.slot;
    }

    // A value at the limit is a value like any other: a search text of that length is searched.
    s_host->clear();
    const std::string longest (16384, 'h');
    EXPECT_EQ (get ("/search?which=tracks&searchTerm=" + longest).status, 200);
    const auto searched = s_host->callsTo ("handleSearch");
    ASSERT_EQ (searched.size(), 1u);
    EXPECT_EQ (searched[0].args.at (1), longest);
}

TEST_F (SdkRequestLimits, ASearchThatRunsLongHoldsUpNeitherOtherSearchesNorTheHeartbeat)
{
    // The first search stays inside the host until the test lets it go.
    s_host->command ("hold handleSearch 1");
    const auto before = heldSoFar();
    PendingRequest slow (s_host->port(), "/search?which=tracks&searchTerm=Morning");
    ASSERT_TRUE (slow.sent());
    ASSERT_TRUE (waitForHeld (before + 1)) << s_host->output();

    // While it runs, other searches, the heartbeat and the status poll are answered.
    const HttpReply other = get ("/search?which=tracks&searchTerm=Aria");
    EXPECT_EQ (other.status, 200);
    EXPECT_NE (other.body.find ("Aria"), std::string::npos) << other.body;
    EXPECT_EQ (get ("/getHeartbeat").status, 200);
    const HttpReply poll = get ("/status?client=limits-test");
    EXPECT_TRUE (poll.status == 200 || poll.status == 304) << poll.status;

    // The held search was not answered meanwhile (it cannot be: the host has not returned), and
    // it is answered with its own results once it may go on.
    s_host->command ("release");
    const HttpReply first = slow.finish (kCeilingMs);
    EXPECT_EQ (first.status, 200);
    EXPECT_NE (first.body.find ("Morning"), std::string::npos) << first.body;
}

TEST_F (SdkRequestLimits, SearchesBeyondTheFewThatRunAtOnceAreRefusedAtOnce)
{
    constexpr std::size_t kAtOnce = 4;
    s_host->command ("hold handleSearch " + std::to_string (kAtOnce));
    const auto before = heldSoFar();
    std::vector<std::unique_ptr<PendingRequest>> running;
    for (std::size_t i = 0; i < kAtOnce; ++i)
    {
        running.push_back (
            std::make_unique<PendingRequest> (s_host->port(), "/search?which=tracks&searchTerm=Variation"));
        ASSERT_TRUE (running.back()->sent());
    }
    // All of them run side by side inside the host.
    ASSERT_TRUE (waitForHeld (before + kAtOnce)) << s_host->output();

    // One more search would take one more request thread: refused at once, nothing fired.
    s_host->clear();
    const HttpReply refused = get ("/search?which=tracks&searchTerm=Engine");
    EXPECT_EQ (refused.status, 503);
    EXPECT_EQ (refused.body, jsonString ("Search FAILED: too many searches at once; try again in a moment"));
    EXPECT_TRUE (s_host->callsTo ("handleSearch").empty());
    // Everything else is served as ever.
    EXPECT_EQ (get ("/getHeartbeat").status, 200);

    s_host->command ("release");
    for (auto& request : running)
        EXPECT_EQ (request->finish (kCeilingMs).status, 200);
    // The places are free again.
    EXPECT_EQ (get ("/search?which=tracks&searchTerm=Engine").status, 200);
}

} // namespace
