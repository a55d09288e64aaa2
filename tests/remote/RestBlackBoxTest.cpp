// What a remote app written from docs/REST.md alone meets, sent over loopback to the program's
// service: a remote that polls the status with its code (of any length a remote shows) is told of
// its disconnection, and one whose pairing this run does not know (harbell restarted) is told once
// that it must pair again; a POST whose string is not UTF-8 text is refused naming the member; a
// required key that is missing is answered 400 "missing <key>". (A new client's first poll before
// the host set any state: tests/sdk/RequestAnswersTest.cpp.)

#include "RemoteFixture.h"

#include "HarbellTestSupport.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace remotetest;

namespace
{
/** The disconnect section of a status reply, or null when the reply holds none (a 304). */
web::json::value disconnectOf (const velora::test::HttpReply& reply)
{
    if (reply.status != 200)
        return web::json::value::null();
    const auto body = web::json::value::parse (reply.body);
    return body.has_field ("disconnect") ? body.at ("disconnect") : web::json::value::null();
}

/** A GET as the remote app sends it: without the page's key (the fixture's get adds it). */
velora::test::HttpReply getAsRemote (int port, const std::string& target)
{
    auto reply =
        std::async (std::launch::async, [port, target] { return velora::test::httpRequest (port, "GET", target); });
    harbell::test::pumpUntil (
        [&] { return reply.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 10000);
    return reply.get();
}

bool toldDisconnected (const velora::test::HttpReply& reply, bool fromRemote)
{
    const auto section = disconnectOf (reply);
    return section.is_object() && section.has_field ("fromremote") && section.at ("fromremote").as_bool() == fromRemote;
}
} // namespace

TEST_F (RemoteFixture, ARemotePollingWithItsCodeIsToldItsDisconnectionWhateverTheCodesLength)
{
    makeBridge();
    for (const int code : { 4321, 123456, 2000000000 })
    {
        SCOPED_TRACE (code);
        const auto token = authenticatedToken (code);
        const std::string poll = "/status?code=" + std::to_string (code);
        const auto first = getAsRemote (port, poll);
        ASSERT_EQ (first.status, 200);
        EXPECT_FALSE (toldDisconnected (first, false));
        // The remote ends its connection itself (from this computer, where any program could name
        // its code, it proves that with its token).
        EXPECT_EQ (getAsRemote (port, "/disconnect?code=" + std::to_string (code) + "&token=" + token).status, 200);
        const auto after = getAsRemote (port, poll);
        EXPECT_TRUE (toldDisconnected (after, true))
            << "the remote was not told its disconnection: " << after.status << " " << after.body;
    }
}

// After a restart the service holds no pairing: a remote's token or code names nothing. Its first
// poll says so (disconnected by harbell), once; later polls are those of any client.
TEST_F (RemoteFixture, ARemoteThisRunDoesNotKnowIsToldOnceToPairAgain)
{
    makeBridge();
    for (const std::string poll : { "/status?token=0123456789abcdef0123456789abcdef", "/status?code=654321" })
    {
        SCOPED_TRACE (poll);
        const auto first = getAsRemote (port, poll);
        ASSERT_EQ (first.status, 200);
        EXPECT_TRUE (toldDisconnected (first, false)) << first.body;
        const auto next = getAsRemote (port, poll);
        EXPECT_FALSE (toldDisconnected (next, false)) << next.body;
    }
    // A paired remote is not told so.
    const auto token = authenticatedToken (777777);
    EXPECT_FALSE (toldDisconnected (getAsRemote (port, "/status?token=" + token), false));
    EXPECT_FALSE (toldDisconnected (getAsRemote (port, "/status?code=777777"), false));
}

// Strings of a POST body that are no UTF-8 text: raw bytes that are not UTF-8, and escapes of a
// lone surrogate (high or low), are refused naming the member, as REST.md says.
TEST_F (RemoteFixture, APostStringThatIsNoTextIsRefusedNamingTheMember)
{
    makeBridge();
    const auto token = authenticatedToken (31415);
    const struct
    {
        std::string name; // as it stands in the JSON text
        int status;
    } cases[] = {
        { "Flat", 200 },
        { "Caf\xC3\xA9", 200 },
        { "\\u00e9\\ud83c\\udfb5", 200 }, // a pair of surrogates is one character
        { "Caf\xE9", 400 },               // Latin-1
        { "\xC3", 400 },                  // cut short
        { "\xED\xA0\x80", 400 },          // a surrogate's UTF-8
        { "a\\ud800", 400 },              // a lone high surrogate
        { "\\ud800b", 400 },
        { "\\udc00", 400 }, // a lone low surrogate
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply =
            post ("/equalizer/setpreset?token=" + token, "{\"name\":\"" + c.name + "\",\"id\":0,\"paramset\":[]}");
        EXPECT_EQ (reply.status, c.status) << reply.body;
        if (c.status == 400)
            EXPECT_EQ (reply.body, velora::test::jsonString ("Bad Request: name is not UTF-8 text"));
    }
}

TEST_F (RemoteFixture, AMissingRequiredKeyIsAnswered400NamingIt)
{
    makeBridge();
    const struct
    {
        std::string target;
        const char* key;
    } cases[] = {
        { "/library/album", "id" },
        { "/library/albumv2", "id" },
        { "/library/trackv2", "id" },
        { "/library/artist", "id" },
        { "/library/artistv2", "id" },
        { "/library/albumInfo", "id" },
        { "/library/artistInfo", "id" },
        { "/library/playlistInfo", "id" },
        { "/library/setPlaylistInfo?name=x", "id" },
        { "/getLocalLibrary?index=0&count=10", "id" },
        { "/getLibrary", "id" },
        { "/setDevice?currentChannels=2&currentSampleRate=44100&currentBufferSize=512", "currentDevice" },
        { "/setDevice?currentDevice=0&currentSampleRate=44100&currentBufferSize=512", "currentChannels" },
        { "/setDevice?currentDevice=0&currentChannels=2&currentBufferSize=512", "currentSampleRate" },
        { "/setDevice?currentDevice=0&currentChannels=2&currentSampleRate=44100", "currentBufferSize" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.target);
        const auto reply = get (withPageKey (c.target));
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, velora::test::jsonString (std::string ("missing ") + c.key));
    }
}
