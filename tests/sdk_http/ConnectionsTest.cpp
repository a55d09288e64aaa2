// Remote clients: authenticate and disconnect, the token rules of POST, POST bodies, PUT and
// DELETE, and the limit on announcements.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>

using namespace velora::test;

namespace
{
std::string tokenOf (const std::string& body)
{
    std::smatch m;
    return std::regex_search (body, m, std::regex ("\"token\":\"([^\"]*)\"")) ? m[1].str() : std::string();
}

class SdkConnections : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHostProcess>();
        ASSERT_TRUE (m_host->running()) << m_host->output();
    }
    void TearDown() override { EXPECT_TRUE (m_host->stop()) << m_host->output(); }

    // Waits for a call that a POST body continuation makes after the reply.
    std::vector<HostCall> waitForCalls (const std::string& slot, std::size_t count = 1)
    {
        for (const auto end = std::chrono::steady_clock::now() + kCeiling; std::chrono::steady_clock::now() < end;)
        {
            auto found = m_host->callsTo (slot);
            if (found.size() >= count)
                return found;
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
        return m_host->callsTo (slot);
    }

    // Waits until the host's log holds the text `count` times.
    bool waitForLogged (const std::string& text, std::size_t count)
    {
        const auto times = [&]
        {
            const std::string log = m_host->output();
            std::size_t n = 0;
            for (auto at = log.find (text); at != std::string::npos; at = log.find (text, at + 1))
                ++n;
            return n;
        };
        for (const auto end = std::chrono::steady_clock::now() + kCeiling;
             times() < count && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        return times() >= count;
    }

    // Reached only when the event never comes.
    static constexpr std::chrono::seconds kCeiling{ 30 };

    // A remote that announces itself, is paired by the host and asks again, as remotes do until
    // they are told they are paired: the token that answer gives it (once).
    std::string authenticatedToken (int code)
    {
        const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Phone&version=1";
        httpGet (m_host->port(), announce);
        m_host->command ("authenticate " + std::to_string (code));
        return tokenOf (httpGet (m_host->port(), announce).body);
    }

    std::unique_ptr<TestHostProcess> m_host;
};

TEST_F (SdkConnections, AuthenticateCreatesOneRecordAndTheHostDecides)
{
    const int port = m_host->port();
    HttpReply reply = httpGet (port, "/authenticate?code=7&name=My%20Phone&version=2");
    ASSERT_EQ (reply.status, 200);
    // No token until the user paired it: nobody learns anything from the answer.
    EXPECT_EQ (tokenOf (reply.body), "");
    EXPECT_NE (reply.body.find ("\"authstatus\":false"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("\"disconnected\":false"), std::string::npos);
    EXPECT_EQ (reply.body.find ("\"product\""), std::string::npos);
    EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
    auto requests = m_host->callsTo ("onAuthenticationRequest");
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].args, (std::vector<std::string>{ "7", "My Phone", "false", "false", "2" }));

    m_host->command ("authenticate 7");
    EXPECT_EQ (m_host->callsTo ("onAuthenticationStatus").at (0).args, (std::vector<std::string>{ "7", "true" }));

    m_host->clear();
    reply = httpGet (port, "/authenticate?code=7&name=My%20Phone&version=2");
    const std::string token = tokenOf (reply.body);
    EXPECT_TRUE (std::regex_match (token, std::regex ("[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}"))) << token;
    EXPECT_NE (reply.body.find ("\"authstatus\":true"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("\"product\":\"Harbell Test Host\""), std::string::npos);
    EXPECT_NE (reply.body.find ("\"capabilities\":7"), std::string::npos);
    EXPECT_NE (reply.body.find ("\"name\":"), std::string::npos);
    EXPECT_TRUE (m_host->callsTo ("onAuthenticationRequest").empty());
    // Given to the remote that was paired alone (its name and version): the code with another
    // name is answered as an unpaired announcement; once the remote used its token, its own
    // announcement is too, and only the token with it is told again.
    reply = httpGet (port, "/authenticate?code=7&name=Other&version=9");
    EXPECT_EQ (tokenOf (reply.body), "");
    EXPECT_NE (reply.body.find ("\"authstatus\":false"), std::string::npos) << reply.body;
    EXPECT_EQ (httpGet (port, "/getHeartbeat?token=" + token).status, 200);
    reply = httpGet (port, "/authenticate?code=7&name=My%20Phone&version=2");
    EXPECT_EQ (tokenOf (reply.body), "");
    reply = httpGet (port, "/authenticate?code=7&token=" + token);
    EXPECT_EQ (tokenOf (reply.body), token);
    EXPECT_NE (reply.body.find ("\"authstatus\":true"), std::string::npos) << reply.body;

    // The host may accept the client inside the event: the first reply already says so.
    m_host->command ("auto-auth 1");
    reply = httpGet (port, "/authenticate?code=8&name=Tablet&version=1");
    EXPECT_NE (reply.body.find ("\"authstatus\":true"), std::string::npos) << reply.body;
    EXPECT_NE (tokenOf (reply.body), token);
}

TEST_F (SdkConnections, ADisconnectionIsToldToThatRemoteAloneAndPairingAgainGivesANewToken)
{
    const int port = m_host->port();
    const std::string token = authenticatedToken (7);
    httpGet (port, "/status?client=other"); // another client, known before the disconnection
    m_host->clear();

    // Without its token, nothing happens (a page in the remote's browser shares its address).
    HttpReply reply = httpGet (port, "/disconnect?code=7");
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "\"\"");
    EXPECT_TRUE (m_host->callsTo ("onClientDisconnected").empty());
    reply = httpGet (port, "/disconnect?code=7&token=" + token);
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "\"\"");
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    EXPECT_EQ (m_host->callsTo ("onClientDisconnected").size(), 1u);
    reply = httpGet (port, "/status?token=" + token);
    EXPECT_EQ (reply.status, 200);
    EXPECT_NE (reply.body.find ("\"disconnect\":{\"fromremote\":true}"), std::string::npos) << reply.body;
    reply = httpGet (port, "/status?client=other");
    EXPECT_EQ (reply.body.find (token), std::string::npos) << reply.body;

    // Told once: the old token is worth nothing more. (From this computer it proves nothing, and
    // this computer reads without proof: its poll is this computer's, never told again.)
    reply = httpGet (port, "/status?token=" + token);
    EXPECT_EQ (reply.body.find ("fromremote"), std::string::npos) << reply.body;
    EXPECT_EQ (httpGet (port, "/getHeartbeat").status, 200) << "this computer reads without a token";

    m_host->clear();
    reply = httpGet (port, "/authenticate?code=7");
    EXPECT_NE (reply.body.find ("\"authstatus\":false"), std::string::npos);
    EXPECT_NE (reply.body.find ("\"disconnected\":false"), std::string::npos);
    EXPECT_EQ (m_host->callsTo ("onAuthenticationRequest").size(), 1u);
    m_host->command ("authenticate 7");
    const std::string again = tokenOf (httpGet (port, "/authenticate?code=7&name=Phone&version=1").body);
    EXPECT_EQ (again.size(), 36u);
    EXPECT_NE (again, token);

    // The host's own disconnection says "fromremote" false.
    httpGet (port, "/status?token=" + again);
    m_host->command ("disconnect 0");
    reply = httpGet (port, "/status?token=" + again);
    EXPECT_NE (reply.body.find ("\"disconnect\":{\"fromremote\":false}"), std::string::npos) << reply.body;

    // An unknown code changes nothing and still gets the empty answer.
    m_host->clear();
    reply = httpGet (port, "/disconnect?code=99");
    EXPECT_EQ (reply.status, 200);
    EXPECT_TRUE (m_host->callsTo ("onClientDisconnected").empty());
}

TEST_F (SdkConnections, PostNeedsAKnownTokenAndHandsParsedBodiesToTheHost)
{
    const int port = m_host->port();
    const std::string json = "Content-Type: application/json";
    const std::string preset = "{\"name\":\"Rock\",\"id\":3}";

    HttpReply reply = httpRequest (port, "POST", "/equalizer/setpreset", { json }, preset);
    EXPECT_EQ (reply.status, 403);
    EXPECT_EQ (reply.body, "");
    // A token no paired remote holds is refused as no token is.
    reply = httpRequest (port, "POST", "/equalizer/setpreset?token=nobody", { json }, preset);
    EXPECT_EQ (reply.status, 403);
    EXPECT_EQ (reply.body, "");

    const std::string token = authenticatedToken (3);
    ASSERT_FALSE (token.empty());
    // Tokens compare exactly as issued. (Each refused body names a preset of its own: a call for
    // one would be told apart from the accepted body's below, whose call comes after it.)
    reply = httpRequest (port, "POST", "/equalizer/setpreset?token=" + token + "x", { json },
                         "{\"name\":\"Refused\",\"id\":9}");
    EXPECT_EQ (reply.status, 403);

    reply = httpRequest (port, "POST", "/equalizer/setpreset?token=" + token, { json }, preset);
    EXPECT_EQ (reply.status, 200);
    EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
    auto changed = waitForCalls ("onEQPresetChanged");
    ASSERT_EQ (changed.size(), 1u) << "a refused body reached the host";
    // The name as the text it is, not its JSON form.
    EXPECT_EQ (changed[0].args, (std::vector<std::string>{ "Rock", "3", "0" }));

    const std::string bands =
        "{\"id\":4,\"paramset\":[{\"order\":1,\"fband\":100,\"bband\":1,\"qband\":0.7,\"filter\":2},"
        "{\"order\":2,\"fband\":1000,\"bband\":1,\"qband\":0.7,\"filter\":3}]}";
    httpRequest (port, "POST", "/equalizer/setpreset?token=" + token, { json }, bands);
    changed = waitForCalls ("onEQPresetChanged", 2);
    ASSERT_EQ (changed.size(), 2u);
    EXPECT_EQ (changed[1].args, (std::vector<std::string>{ "", "4", "2" })); // no name

    httpRequest (port, "POST", "/gvl/setpreset?token=" + token, { json }, "{\"name\":\"Room\",\"id\":5}");
    auto gvl = waitForCalls ("onGVLPresetChanged");
    ASSERT_EQ (gvl.size(), 1u);
    EXPECT_EQ (gvl[0].args, (std::vector<std::string>{ "Room", "5" }));

    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    reply = httpRequest (port, "POST", "/artwork/cachedata?token=" + token, { json },
                         "[\"" + hash + "\",\"" + hash + "\",\"ffff\"]");
    EXPECT_EQ (reply.status, 200);
    // The same hash twice and a text that is no hash: one hash held.
    EXPECT_TRUE (m_host->waitForOutput ("Remote Cache size: 1", kCeiling)) << m_host->output();

    // Other paths with a known token: acknowledged, nothing done.
    reply = httpRequest (port, "POST", "/other/thing?token=" + token, { json }, preset);
    EXPECT_EQ (reply.status, 200);
}

TEST_F (SdkConnections, BadPostBodiesAreDroppedWithoutHarm)
{
    const int port = m_host->port();
    const std::string token = authenticatedToken (4);
    const std::string json = "Content-Type: application/json";
    const std::string target = "/equalizer/setpreset?token=" + token;

    struct Body
    {
        std::vector<std::string> headers;
        std::string body;
    };
    const Body bodies[] = {
        { { json }, "{\"name\":\"Rock\",\"id\":" },              // not JSON
        { { "Content-Type: text/plain" }, "{\"id\":1}" },        // not a JSON content type
        { { json }, "[1,2,3]" },                                 // an array for a preset
        { { json }, "{\"name\":\"x\",\"id\":\"three\"}" },       // id not a number
        { { json }, "{\"id\":1,\"paramset\":[{\"order\":1}]}" }, // a band without its numbers
        { { json }, "" },                                        // no body
    };
    for (const Body& b : bodies)
    {
        SCOPED_TRACE (b.body);
        EXPECT_EQ (httpRequest (port, "POST", target, b.headers, b.body).status, 200);
    }
    for (const std::string& b : { std::string ("{\"a\":1}"), std::string ("\"text\"") })
        EXPECT_EQ (httpRequest (port, "POST", "/artwork/cachedata?token=" + token, { json }, b).status, 200);
    // The handling of each body ends by saying that it was dropped, where a body taken would have
    // reached the host instead: once every one has said so, none may have reached it.
    const std::size_t dropped = std::size (bodies) + 2;
    EXPECT_TRUE (waitForLogged ("POST body dropped", dropped)) << m_host->output();
    EXPECT_TRUE (m_host->callsTo ("onEQPresetChanged").empty());
    EXPECT_EQ (m_host->output().find ("Remote Cache size:"), std::string::npos);

    // A known token with a path too short for its route, and bodies beyond the bound.
    HttpReply reply = httpRequest (port, "POST", "/equalizer?token=" + token, { json }, "{}");
    EXPECT_EQ (reply.status, 400);
    EXPECT_EQ (reply.body, jsonString ("missing path segment"));
    reply = httpRequest (port, "POST", target, { json }, std::string (9 * 1024 * 1024, ' '), std::string(), 20000);
    EXPECT_EQ (reply.status, 413);
    reply = httpRequest (port, "POST", target, { json, "Transfer-Encoding: chunked" }, "7\r\n{\"id\":1}\r\n0\r\n\r\n");
    EXPECT_EQ (reply.status, 413);

    EXPECT_EQ (httpGet (port, "/debug").status, 200);
}

// A body's texts reach the host as a query's do: a value longer than any real one, bytes that are
// not UTF-8 text, or a NUL are refused with the query's answers, and nothing of the body is used.
TEST_F (SdkConnections, PostBodyTextsFollowTheRulesOfQueryValues)
{
    constexpr int kCeilingMs = 20000; // reached only when the call never comes
    const int port = m_host->port();
    const std::string token = authenticatedToken (6);
    ASSERT_FALSE (token.empty());
    const std::string json = "Content-Type: application/json";
    const std::string limit = "16384";
    const std::string tooLong (16385, 'a');
    struct Case
    {
        const char* route;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        // A value beyond the limit: in a preset's name, in a band, in the artwork list.
        { "equalizer/setpreset", "{\"name\":\"" + tooLong + "\",\"id\":3}",
          "Bad Request: the value of name is longer than " + limit + " characters" },
        { "gvl/setpreset", "{\"name\":\"" + tooLong + "\",\"id\":5}",
          "Bad Request: the value of name is longer than " + limit + " characters" },
        { "equalizer/setpreset",
          "{\"id\":4,\"paramset\":[{\"order\":1,\"fband\":100,\"bband\":1,\"qband\":0.7,\"filter\":2,\"label\":\"" +
              tooLong + "\"}]}",
          "Bad Request: the value of label is longer than " + limit + " characters" },
        { "artwork/cachedata", "[\"0123456789abcdef0123456789abcdef01234567\",\"" + tooLong + "\"]",
          "Bad Request: the value of a body element is longer than " + limit + " characters" },
        { "equalizer/setpreset", "{\"" + tooLong + "\":1,\"id\":3}",
          "Bad Request: a body member's name is longer than " + limit + " characters" },
        // Bytes that no UTF-8 text has, sent as they are (the HTTP library's reader refuses some of
        // them, FF and FE among them, for the whole body: the body's text is looked at first).
        { "equalizer/setpreset", "{\"name\":\"\xFE\xC0\xAF\",\"id\":3}", "Bad Request: name is not UTF-8 text" },
        { "artwork/cachedata", "[\"\xFF\xFE\"]", "Bad Request: a body element is not UTF-8 text" },
        { "equalizer/setpreset", "{\"name\":\"Caf\xE9\",\"id\":3}", "Bad Request: name is not UTF-8 text" },
        { "gvl/setpreset",
          "{\"name\":\"ab\xC0\xAF"
          "cd\",\"id\":5}",
          "Bad Request: name is not UTF-8 text" },
        { "equalizer/setpreset", "{\"name\":\"\xED\xA0\x80\",\"id\":3}", "Bad Request: name is not UTF-8 text" },
        { "artwork/cachedata", "[\"Caf\xC3\"]", "Bad Request: a body element is not UTF-8 text" },
        { "equalizer/setpreset", "{\"\xC0\xAF\":1,\"id\":3}", "Bad Request: a body member's name is not UTF-8 text" },
        // A NUL, spelt as JSON spells it.
        { "equalizer/setpreset", "{\"name\":\"a\\u0000b\",\"id\":3}", "Bad Request: name holds a NUL character" },
        { "gvl/setpreset", "{\"name\":\"\\u0000\",\"id\":5}", "Bad Request: name holds a NUL character" },
        { "artwork/cachedata", "[\"ab\\u0000\"]", "Bad Request: a body element holds a NUL character" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (std::string (c.route) + " " + c.body.substr (0, 60));
        const HttpReply reply =
            httpRequest (port, "POST", std::string ("/") + c.route + "?token=" + token, { json }, c.body);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString (c.answer));
    }

    // A value at the limit, in every script, is a value like any other. Its call comes after
    // those that a refused body would have made: none of them may be there.
    const std::string longest = std::string (16384 - 8, 'n') + "Caf\xC3\xA9\xE2\x99\xAB";
    ASSERT_EQ (longest.size(), 16384u);
    const HttpReply accepted = httpRequest (port, "POST", "/equalizer/setpreset?token=" + token, { json },
                                            "{\"name\":\"" + longest + "\",\"id\":7}");
    EXPECT_EQ (accepted.status, 200);
    const auto changed = waitForCalls ("onEQPresetChanged");
    ASSERT_EQ (changed.size(), 1u);
    EXPECT_EQ (changed[0].args, (std::vector<std::string>{ longest, "7", "0" }));
    EXPECT_TRUE (m_host->callsTo ("onGVLPresetChanged").empty());
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ (httpRequest (port, "POST", "/artwork/cachedata?token=" + token, { json }, "[\"" + hash + "\"]").status,
               200);
    EXPECT_TRUE (m_host->waitForOutput ("Remote Cache size: 1", std::chrono::milliseconds (kCeilingMs)))
        << m_host->output();
    const std::string out = m_host->output();
    const auto logged = out.find ("Remote Cache size:");
    EXPECT_EQ (out.find ("Remote Cache size:", logged + 1), std::string::npos) << "a refused list was stored";
}

TEST_F (SdkConnections, OversizedBodiesAreNotHeldInMemory)
{
    const std::string token = authenticatedToken (5);
    const long before = m_host->residentKiB();
    ASSERT_GT (before, 0);
    // The HTTP library reads every body whether a route wants it or not; 3 x 100 MiB announced as
    // 500 MB must not end up in the host's memory.
    for (const std::string& target :
         std::vector<std::string>{ "/equalizer/setpreset?token=" + token, "/other?token=" + token, "/x" })
    {
        SCOPED_TRACE (target);
        const std::string headers = "POST " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Content-Type: application/json\r\nContent-Length: 500000000\r\n\r\n";
        EXPECT_GT (streamBody (m_host->port(), headers, 100u * 1024 * 1024), 0u);
    }
    const long grown = m_host->residentKiB() - before;
#if ! defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer's allocator keeps freed memory resident: the figure means nothing there.)
    EXPECT_LT (grown, 64 * 1024) << "KiB";
#else
    (void) grown;
#endif
    EXPECT_EQ (httpGet (m_host->port(), "/debug").status, 200);
}

TEST_F (SdkConnections, PutAndDeleteOnlyAcknowledge)
{
    for (const char* method : { "PUT", "DELETE" })
        for (const char* target : { "/anything", "/equalizer/setpreset", "/" })
        {
            SCOPED_TRACE (std::string (method) + " " + target);
            const HttpReply reply = httpRequest (m_host->port(), method, target, {}, "{}");
            EXPECT_EQ (reply.status, 200);
            EXPECT_EQ (reply.body, "");
            EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
        }
    EXPECT_TRUE (m_host->calls().empty());
}

TEST_F (SdkConnections, ThisMachineIsNeverToldToWaitAndKeepsAFewAnnouncementsWaiting)
{
    // Another host that announces in a burst is answered 429 (RequestTrustTest); this machine's
    // programs are not, and its announcements take only a few places of the waiting list.
    const int port = m_host->port();
    for (int code = 1; code <= 40; ++code)
        ASSERT_EQ (httpGet (port, "/authenticate?code=" + std::to_string (code) + "&name=n" + std::to_string (code) +
                                      "&version=1")
                       .status,
                   200)
            << code;
    const auto said = m_host->command ("pagekey");
    ASSERT_EQ (said.size(), 1u);
    const HttpReply listed = httpGet (port, "/pairing?pagekey=" + said.front().substr (said.front().find (' ') + 1));
    ASSERT_EQ (listed.status, 200) << listed.body;
    std::size_t waiting = 0;
    for (std::size_t at = listed.body.find ("\"name\""); at != std::string::npos;
         at = listed.body.find ("\"name\"", at + 1))
        ++waiting;
    EXPECT_EQ (waiting, 8u) << listed.body;
}

TEST_F (SdkConnections, TokensNeverReachTheLog)
{
    std::vector<std::string> tokens;
    for (int code = 20; code < 23; ++code)
        tokens.push_back (authenticatedToken (code));
    httpGet (m_host->port(), "/disconnect?code=20");
    // Requests with the tokens while they are paired, and again once the host has ended every
    // pairing (refused then).
    for (int round = 0; round < 2; ++round)
    {
        httpRequest (m_host->port(), "POST", "/artwork/cachedata?token=" + tokens[1],
                     { "Content-Type: application/json" }, "[\"a\"]");
        httpGet (m_host->port(), "/library/tracks?index=0&count=1&source=4&token=" + tokens[2]);
        if (round == 0)
            m_host->command ("disconnect 0");
    }
    // The requests were handled by the time they were answered, but for the paired remote's
    // cache list, whose handling ends after its answer, with this line: from then on the log holds
    // all it will of them.
    EXPECT_TRUE (m_host->waitForOutput ("Remote Cache size:", kCeiling)) << m_host->output();
    const std::string log = m_host->output();
    for (const std::string& token : tokens)
    {
        ASSERT_EQ (token.size(), 36u);
        EXPECT_EQ (log.find (token), std::string::npos) << "token in the log: " << token;
    }
}

} // namespace
