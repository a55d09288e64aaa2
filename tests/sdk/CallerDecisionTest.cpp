// Who asks, decided once at the head of each request: every kind of caller against every group of
// routes. The decision is made from the connection's address and what the request proves (the
// page key, a paired remote's token), and names through which this computer was reached only as
// far as browsers mark them.

#include "FakeHost.h"
#include "SdkTestSupport.h"

#include <cpprest/http_msg.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace velora::test;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

namespace
{
using Kind = RequestTrust::Caller::Kind;
const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kRemote = "192.0.2.40";   // a paired remote's address
const std::string kOwnLan = "198.51.100.1"; // this computer's network address, in this test

std::string hostName()
{
    char name[256] = {};
    ::gethostname (name, sizeof (name) - 1);
    const std::string full = name;
    return full.substr (0, full.find ('.'));
}

web::http::http_request makeRequest (const std::string& target, const std::string& peer,
                                     const std::vector<std::pair<std::string, std::string>>& headers)
{
    web::http::http_request request (web::http::methods::GET);
    request.set_request_uri (web::uri (to_string_t (target)));
    request._get_impl()->_set_remote_address (to_string_t (peer));
    for (const auto& header : headers)
        request.headers().add (to_string_t (header.first), to_string_t (header.second));
    return request;
}

class SdkCallerDecision : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (VeloraRemoteSDK::setPageKey (kKey.c_str()));
        service->m_placeForTests = [] (const std::string& address)
        {
            return RequestTrust::isLoopbackAddress (address) ? RequestTrust::Place::loopback
                   : address == kOwnLan                      ? RequestTrust::Place::ownAddress
                                                             : RequestTrust::Place::elsewhere;
        };
        host.registerWith (service.get());
        // A remote paired from kRemote (its token given once, at its first announcement after the
        // pairing), and one that was paired and disconnected.
        token = pair (41, kRemote);
        ended = pair (42, "192.0.2.41");
        service->disconnect (42);
    }
    void TearDown() override { host.unregisterFrom (service.get()); }

    std::string pair (int code, const std::string& peer)
    {
        const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Phone&version=1";
        send (announce, peer);
        Capabilities capabilities{ 1 };
        service->authenticate (code, "harbell", capabilities);
        const auto answer = web::json::value::parse (to_string_t (send (announce, peer).second));
        return to_utf8string (answer.at (to_string_t ("token")).as_string());
    }

    std::pair<int, std::string> send (const std::string& target, const std::string& peer,
                                      const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        auto request = makeRequest (target, peer, headers);
        handleAsTheDoor (*service, request);
        const auto response = request.get_response().get();
        std::string body;
        if (response.headers().has (to_string_t ("Content-Type")))
            body = to_utf8string (response.extract_string (true).get());
        return { response.status_code(), body };
    }

    std::unique_ptr<VeloraRestService> service = makeService();
    FakeHost host;
    std::string token, ended;
};

TEST_F (SdkCallerDecision, EveryKindOfCallerAgainstEveryGroupOfRoutes)
{
    ASSERT_EQ (token.size(), 36u);
    ASSERT_EQ (ended.size(), 36u);
    const std::string key = "pagekey=" + kKey;
    struct Caller
    {
        const char* who;
        std::string peer;
        std::string proof; // query entries every request carries
        std::vector<std::pair<std::string, std::string>> headers;
        Kind kind;
        // The answer's status per group: reading, a change, the user's files, pairing, announcing.
        int read, change, files, pairing, announce;
    };
    // clang-format off
    const Caller callers[] = {
        { "this computer by address", "127.0.0.1", "", { { "Host", "127.0.0.1:35699" } }, Kind::thisComputer, 200, 403, 403, 403, 200 },
        { "this computer by localhost", "127.0.0.1", "", { { "Host", "localhost:35699" } }, Kind::thisComputer, 200, 403, 403, 403, 200 },
        { "this computer by [::1]", "::1", "", { { "Host", "[::1]:35699" } }, Kind::thisComputer, 200, 403, 403, 403, 200 },
        { "this computer without Host", "127.0.0.1", "", {}, Kind::thisComputer, 200, 403, 403, 403, 200 },
        { "this computer by its host name", "127.0.0.1", "", { { "Host", hostName() + ":35699" } }, Kind::refused, 403, 403, 403, 403, 403 },
        { "this computer by its .local name", "127.0.0.1", "", { { "Host", hostName() + ".local:35699" } }, Kind::refused, 403, 403, 403, 403, 403 },
        { "this computer by an IPv4-mapped name", "127.0.0.1", "", { { "Host", "[::ffff:7f00:1]:35699" } }, Kind::refused, 403, 403, 403, 403, 403 },
        { "this computer by its network address", kOwnLan, "", {}, Kind::refused, 403, 403, 403, 403, 403 },
        { "the page", "127.0.0.1", key, { { "Origin", "null" } }, Kind::thisComputersPage, 200, 200, 200, 200, 200 },
        { "the page through its network address", kOwnLan, key, {}, Kind::thisComputersPage, 200, 200, 200, 200, 200 },
        { "a wrong key", "127.0.0.1", "pagekey=" + std::string (32, '0'), {}, Kind::refused, 403, 403, 403, 403, 403 },
        { "another site's page", "127.0.0.1", "", { { "Sec-Fetch-Site", "cross-site" } }, Kind::refused, 403, 403, 403, 403, 403 },
        { "the paired remote", kRemote, "token=" + token, {}, Kind::pairedRemote, 200, 200, 200, 403, 200 },
        { "its token from elsewhere", "192.0.2.99", "token=" + token, {}, Kind::stranger, 403, 403, 403, 403, 200 },
        { "its device without the token", kRemote, "", {}, Kind::stranger, 403, 403, 403, 403, 200 },
        { "the key from elsewhere", "192.0.2.99", key, {}, Kind::stranger, 403, 403, 403, 403, 200 },
        { "a disconnected remote", "192.0.2.41", "token=" + ended, {}, Kind::disconnectedRemote, 403, 403, 403, 403, 200 },
        { "a stranger", "192.0.2.99", "", {}, Kind::stranger, 403, 403, 403, 403, 200 },
    };
    // clang-format on
    const auto with = [] (const std::string& target, const std::string& proof)
    { return proof.empty() ? target : target + (target.find ('?') == std::string::npos ? "?" : "&") + proof; };
    int code = 5000;
    for (const Caller& c : callers)
    {
        SCOPED_TRACE (c.who);
        EXPECT_EQ (service->callerOf (makeRequest (with ("/getHeartbeat", c.proof), c.peer, c.headers)).kind, c.kind);
        host.clear();
        const struct
        {
            std::string target;
            const char* slot;
            int status;
        } groups[] = {
            { "/getHeartbeat", "handleGetHeartbeat", c.read },
            { "/playback?volume=3", "onVolumeChange", c.change },
            { "/clearCache", "handleClearLocalCache", c.files },
            { "/pairing", nullptr, c.pairing },
            { "/authenticate?code=" + std::to_string (++code) + "&name=P&version=1", nullptr, c.announce },
        };
        for (const auto& g : groups)
        {
            SCOPED_TRACE (g.target);
            const auto reply = send (with (g.target, c.proof), c.peer, c.headers);
            EXPECT_EQ (reply.first, g.status) << reply.second;
            if (g.slot != nullptr)
                EXPECT_EQ (host.count (g.slot), g.status == 200 ? 1u : 0u) << "the host was asked by a refused caller";
        }
    }
}

// The status poll of a caller that may not read: a remote whose pairing ended is told so once, in
// a reply that holds nothing else; a stranger naming a remote this run does not know for its
// address is told once to pair again; then both are refused.
TEST_F (SdkCallerDecision, ARemoteThatMayNotReadIsToldItsDisconnectionOnceAndNothingElse)
{
    service->setVolumeLevel (30);
    for (const auto& [target, peer] : std::vector<std::pair<std::string, std::string>>{
             { "/status?token=" + ended, "192.0.2.41" },
             { "/status?token=" + token, "192.0.2.99" }, // another address's token names no one there
             { "/status?code=777", "192.0.2.99" } })
    {
        SCOPED_TRACE (target + " from " + peer);
        const auto told = send (target, peer);
        ASSERT_EQ (told.first, 200) << told.second;
        const auto reply = web::json::value::parse (to_string_t (told.second));
        EXPECT_FALSE (reply.at (to_string_t ("disconnect")).at (to_string_t ("fromremote")).as_bool());
        EXPECT_EQ (reply.at (to_string_t ("playback")).size(), 0u) << "it was told more than its disconnection";
        EXPECT_EQ (send (target, peer).first, 403);
    }
}
} // namespace
