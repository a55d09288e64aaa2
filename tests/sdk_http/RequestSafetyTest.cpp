// What reaches the service from outside: Host and Origin checks against DNS rebinding and other
// sites, malformed requests answered 400 instead of ending the request, and concurrent requests of
// one kind each answered with their own result.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace velora::test;

namespace
{
class SdkRequestSafety : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_host = std::make_unique<TestHostProcess>(); }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE (s_host->stop());
        s_host.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE (s_host->running()) << s_host->output();
        s_host->command ("fail * 0");
        s_host->clear();
    }
    static std::unique_ptr<TestHostProcess> s_host;
};
std::unique_ptr<TestHostProcess> SdkRequestSafety::s_host;

std::string machineName()
{
    char name[256] = {};
    gethostname (name, sizeof (name) - 1);
    return name;
}

// An address of the documentation range that none of this machine's interfaces has (a test
// machine may have one of them).
std::string anotherMachinesAddress()
{
    std::vector<std::string> own;
    ifaddrs* list = nullptr;
    if (getifaddrs (&list) == 0)
    {
        for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next)
            if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET)
            {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (it->ifa_addr)->sin_addr, text,
                           sizeof (text));
                own.push_back (text);
            }
        freeifaddrs (list);
    }
    for (int last = 20;; ++last)
    {
        const std::string address = "192.0.2." + std::to_string (last);
        if (std::find (own.begin(), own.end(), address) == own.end())
            return address;
    }
}

TEST_F (SdkRequestSafety, HostMustNameThisMachine)
{
    const std::string port = std::to_string (s_host->port());
    struct HostCase
    {
        std::string host;
        int status;
    };
    // Only this machine's own names and addresses: any other name (one that a host on the network
    // answers for over mDNS, "*.local", included) may be a page's that rebinds its name to us.
    const HostCase cases[] = {
        { "127.0.0.1:" + port, 200 },
        { "127.0.0.1", 200 },
        { "[::1]:" + port, 200 },
        { "localhost:" + port, 200 },
        { "LocalHost", 200 },
        { machineName().substr (0, machineName().find ('.')) + ".local:" + port, 200 },
        { machineName().substr (0, machineName().find ('.')) + ".local.", 200 },
        { machineName() + ":" + port, 200 },
        { "-", 200 }, // no Host header at all (not a browser)
        { anotherMachinesAddress() + ":" + port, 421 },
        { "my-phone.local:" + port, 421 },
        { "studio.local.", 421 },
        { "evil.local", 421 },
        { "evil.example.com", 421 },
        { "evil.example.com:" + port, 421 },
        { "127.0.0.1.evil.example.com", 421 },
        { "localhost.evil.example.com", 421 },
        { "local", 421 },
        { ".local", 421 },
        { "[::1", 421 },
        { "127.0.0.1:80x", 421 },
        { "", 421 },
    };
    const auto said = s_host->command ("pagekey");
    ASSERT_EQ (1u, said.size());
    const std::string target = "/logout?pagekey=" + said.front().substr (said.front().find (' ') + 1);
    for (const HostCase& c : cases)
    {
        SCOPED_TRACE ("Host: " + c.host);
        const HttpReply reply =
            httpRequest (s_host->port(), "GET", target, {}, std::string(), c.host.empty() ? " " : c.host);
        EXPECT_EQ (reply.status, c.status);
        if (c.status == 421)
        {
            EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
            // A body is refused at its head, before a byte of it is read, with the same status.
            const HttpReply post = httpRequest (s_host->port(), "POST", "/equalizer/setpreset", {},
                                                std::string (64, 'x'), c.host.empty() ? " " : c.host);
            EXPECT_EQ (post.status, 421);
        }
    }
    // A refused request reaches no listener; the nine accepted ones did.
    EXPECT_EQ (s_host->callsTo ("handleLogout").size(), 9u);
}

TEST_F (SdkRequestSafety, OriginMustBeAbsentFileOrThisService)
{
    const std::string own = "127.0.0.1:" + std::to_string (s_host->port());
    const auto said = s_host->command ("pagekey");
    ASSERT_EQ (1u, said.size());
    const std::string key = said.front().substr (said.front().find (' ') + 1);
    struct OriginCase
    {
        std::string origin; // empty: no Origin header
        int status;         // with the page key; without it the change is refused whatever the Origin
    };
    const OriginCase cases[] = {
        { "", 200 },
        { "null", 200 },
        { "http://" + own, 200 },
        { "HTTP://" + own, 200 },
        { "https://evil.example.com", 403 },
        { "http://evil.example.com", 403 },
        { "http://localhost:" + std::to_string (s_host->port()), 403 },
        { "http://" + own + ".evil.example.com", 403 },
        { "file://", 200 }, // some browsers' word for a page opened from a file, as "null" is others'
        { "file://evil.example.com", 403 },
    };
    for (const OriginCase& c : cases)
        for (const bool withKey : { true, false })
        {
            SCOPED_TRACE ("Origin: " + c.origin + (withKey ? " with the page key" : " without the page key"));
            s_host->clear();
            std::vector<std::string> headers;
            if (! c.origin.empty())
                headers.push_back ("Origin: " + c.origin);
            const HttpReply reply = httpGet (
                s_host->port(), "/setPlayState?state=1" + (withKey ? "&pagekey=" + key : std::string()), headers);
            const int status = withKey ? c.status : 403;
            EXPECT_EQ (reply.status, status);
            EXPECT_EQ (s_host->callsTo ("handleSetPlayState").size(), status == 200 ? 1u : 0u);
            // The Access-Control headers go only to allowed origins.
            if (! c.origin.empty())
                EXPECT_EQ (reply.hasHeader ("access-control-allow-origin"), status == 200);
        }

    // POST, PUT and DELETE are checked the same way, before the token.
    for (const char* method : { "POST", "PUT", "DELETE" })
    {
        SCOPED_TRACE (method);
        const HttpReply reply = httpRequest (s_host->port(), method, "/equalizer/setpreset?token=x",
                                             { "Origin: http://evil.example.com" }, "{}");
        EXPECT_EQ (reply.status, 403);
    }
}

TEST_F (SdkRequestSafety, MalformedRequestsAreRefusedWith400AndTheServiceGoesOn)
{
    // Each answer says what is wrong in the words of the request's keys, and quotes no value.
    const std::pair<const char*, const char*> targets[] = {
        { "/playback", "missing path segment" },
        { "/gvl", "missing path segment" },
        { "/kt", "missing path segment" },
        { "/settings", "missing path segment" },
        { "/library", "missing path segment" },
        { "/library/tracks", "missing index" },
        { "/library/tracks?index=x&count=1&source=0", "not a number: index" },
        { "/library/albums?index=1&count=99999999999&source=0", "not a number: count" }, // beyond int
        { "/library/albums?index=1e3&count=1&source=0", "not a number: index" },
        { "/library/addtomymusic?id=x&type=z", "not a number: type" },
        { "/library/addtomymusic?type=1", "missing id" },
        { "/library/search", "missing param" },
        { "/library/search?param=%zz", "bad percent-escape in param" },
        { "/library/playlist/create", "missing name" },
        { "/library/track", "missing id" },
        { "/playback?volume=abc", "not a number: volume" },
        { "/playback?volume=", "not a number: volume" },
        { "/playback/play?item=1", "missing itemid" },
        { "/playback/play?itemid=a&item=one", "not a number: item" },
        { "/playback/mode", "missing mode" },
        { "/playback/mode?mode=1e3", "not a number: mode" },
        { "/playback/mode?mode=2abc", "not a number: mode" },
        { "/playback/move?trackid=t1", "missing position" },
        { "/gvl?gain=loud", "not a number: gain" },
        { "/settings/output?name=%", "bad percent-escape in name" },
        { "/authenticate", "missing code" },
        { "/authenticate?code=x", "not a number: code" },
        { "/authenticate?code=12345", "missing version" }, // a new client without name and version
        { "/authenticate?code=5&name=%zz&version=1", "bad percent-escape in name" },
        { "/authenticate?code=6&name=n&version=v", "not a number: version" },
        { "/disconnect?code=abc", "not a number: code" },
        { "/login?username=%G1&password=p&which=tavo", "bad percent-escape in username" },
        { "/createPlaylist?name=%ZZ", "bad percent-escape in name" },
        { "/navigation?which=%", "bad percent-escape in which" },
    };
    const std::string key = s_host->pageKey();
    ASSERT_EQ (32u, key.size());
    for (const auto& [target, text] : targets)
    {
        SCOPED_TRACE (target);
        // Sent as the user's page sends them (changes need the key), so that it is the request's
        // form that is refused.
        const HttpReply reply = httpGet (s_host->port(), withPageKey (target, key));
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString (text));
        EXPECT_EQ (reply.header ("content-type"), "application/json");
    }
    EXPECT_EQ (httpGet (s_host->port(), "/debug").status, 200);
    // Nothing was fired for a request whose values could not be read.
    for (const HostCall& call : s_host->calls())
        ADD_FAILURE() << "fired for a malformed request: " << call.slot;
}

TEST_F (SdkRequestSafety, ConcurrentRequestsOfOneKindGetTheirOwnAnswers)
{
    // The host answers each request and then holds it a little: without care the answers of
    // overlapping requests cross.
    s_host->command ("delay handleGetAvailableYearsForArtist 20");
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 12; ++i)
        replies.push_back (std::async (
            std::launch::async,
            [i]() { return httpGet (s_host->port(), "/getAvailableYearsForArtist?uuid=u" + std::to_string (i)); }));
    for (int i = 0; i < 12; ++i)
    {
        const HttpReply reply = replies[static_cast<std::size_t> (i)].get();
        EXPECT_EQ (reply.status, 200);
        EXPECT_EQ (reply.body, "{\"uuid\":\"u" + std::to_string (i) + "\"}");
    }
    s_host->command ("delay handleGetAvailableYearsForArtist 0");

    // Overlapping searches each reply their own results.
    s_host->command ("delay handleSearch 20");
    std::vector<std::future<HttpReply>> searches;
    const char* terms[] = { "Morning", "Aria", "Variation", "Engine" };
    for (const char* term : terms)
        searches.push_back (
            std::async (std::launch::async, [term]()
                        { return httpGet (s_host->port(), std::string ("/search?which=tracks&searchTerm=") + term); }));
    for (std::size_t i = 0; i < searches.size(); ++i)
    {
        const HttpReply reply = searches[i].get();
        EXPECT_EQ (reply.status, 200);
        EXPECT_NE (reply.body.find (terms[i]), std::string::npos) << reply.body;
        std::size_t tracks = 0;
        for (auto at = reply.body.find ("\"id\":\"t"); at != std::string::npos;
             at = reply.body.find ("\"id\":\"t", at + 1))
            ++tracks;
        EXPECT_EQ (tracks, 1u) << reply.body;
    }
    s_host->command ("delay handleSearch 0");
}

} // namespace
