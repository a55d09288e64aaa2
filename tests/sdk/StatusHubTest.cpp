// The status hub without HTTP: who a client is (from callers the service's own decision made), a
// few names per address and a bounded number in all, clients forgotten by idle time (a clock of the
// test's own) and never pushed out, a forgotten client keeping its disconnection; a reply cut short
// never brings back a value older than one a later reply carried, nor loses a disconnection; and
// the remotes told to pair again are told once, whatever strangers' polls name.

#include "CallerPolicy.h"
#include "PairingRegistry.h"
#include "StatusHub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
constexpr std::size_t kDisconnect = 6;
constexpr std::size_t kPlayback = 4;

using Members = StatusHub::Members;
using Kind = RequestTrust::Caller::Kind;
using utility::conversions::to_string_t;

class SdkStatusHub : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A remote paired from 10.0.0.2; its token is what the registry handed it.
        PairingRegistry::Announcement phone;
        phone.code = 4321;
        phone.name = "Phone";
        phone.hasName = phone.hasVersion = true;
        phone.version = 1;
        phone.address = "10.0.0.2";
        PairingRegistry::Events events;
        pairings.announce (phone, events);
        pairings.pair (4321, "", "harbell", 1, events);
        token = pairings.told (phone).token;
        ASSERT_EQ (36u, token.size());
    }

    // The caller the service's decision makes of a request from address, with a token, or with the
    // page key (this computer's page).
    RequestTrust::Caller caller (const std::string& address, const std::string& sentToken = {}, bool pageKey = false)
    {
        CallerPolicy::Head head;
        head.address = address;
        head.place = address.compare (0, 4, "127.") == 0 ? RequestTrust::Place::loopback : RequestTrust::Place::elsewhere;
        head.token = sentToken;
        head.keySent = head.keyRight = pageKey;
        return CallerPolicy::decide (head, *pairings.snapshot(), now);
    }
    std::string admit (const std::string& address, const std::string& sentToken = {}, const std::string& key = {})
    {
        return hub.admit (caller (address, sentToken), key);
    }
    std::string admitPage (const std::string& address, const std::string& key)
    {
        return hub.admit (caller (address, {}, true), key);
    }
    static Members member (const char* name, int v) { return { { to_string_t (name), web::json::value::number (v) } }; }
    // The value of a member the client's next reply carries; -1 when it carries none, -2 when no
    // reply is due.
    int next (const std::string& client, std::size_t section, const char* name)
    {
        StatusHub::Changes changes;
        if (! hub.take (client, changes))
            return -2;
        last = changes;
        const auto found = changes.pending[section].find (to_string_t (name));
        if (found != changes.pending[section].end())
            return found->second.value->as_integer();
        if (changes.whole)
        {
            const auto whole = (*changes.whole)[section].find (to_string_t (name));
            if (whole != (*changes.whole)[section].end())
                return whole->second.value->as_integer();
        }
        return -1;
    }

    ClientTable::TimePoint now = ClientTable::TimePoint() + std::chrono::hours (1);
    PairingRegistry pairings{ [this] { return now; } };
    StatusHub hub{ kDisconnect, [this] { return now; } };
    std::string token;
    StatusHub::Changes last;
};

TEST_F (SdkStatusHub, ATokenNamesItsRemoteOnlyFromTheAddressItPairedFrom)
{
    const std::string remote = ClientTable::remoteName (token);
    EXPECT_EQ (remote.find (token), std::string::npos) << "a name reaches the host: it never holds the token";
    const struct
    {
        std::string address;
        std::string token;
        std::string key;
        std::string expected;
    } cases[] = {
        { "10.0.0.2", token, "", remote },
        { "10.0.0.2", token, "page-1", remote }, // a remote's own key changes nothing
        { "10.0.0.3", token, "", "address:10.0.0.3" },
        { "10.0.0.3", token, "page-1", "address:10.0.0.3/page-1" },
        { "10.0.0.2", "11111111-2222-3333-4444-555555555555", "", "address:10.0.0.2" }, // a token no remote holds
        { "127.0.0.1", token, "", "address:127.0.0.1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (admit (c.address, c.token, c.key), c.expected) << c.address << " " << c.key;

    // Once its pairing ended, its token names no one, from its own address either: the remote is
    // told of its disconnection apart from the hub's clients (takeEnded), and reads nothing else.
    PairingRegistry::Events events;
    PairingRegistry::Endings endings;
    pairings.disconnect (4321, false, events, endings);
    EXPECT_EQ (caller ("10.0.0.2", token).kind, Kind::disconnectedRemote);
    EXPECT_EQ (admit ("10.0.0.3", token), "address:10.0.0.3");
}

TEST_F (SdkStatusHub, AFloodOfNamesFromOneAddressFoldsAndPushesNoOneOut)
{
    const std::string page = admit ("127.0.0.1", "", "page-1");
    const std::string remote = admit ("10.0.0.2", token);
    const std::string neighbour = admit ("10.0.0.7", "", "phone");
    for (const auto& name : { page, remote, neighbour })
        ASSERT_NE (-2, next (name, kPlayback, "mutestate")); // given the whole state
    for (int i = 0; i < 150; ++i)
    {
        const std::string name = admit ("10.0.0.9", "", "n" + std::to_string (i));
        if (i < (int) ClientTable::kNamesPerAddress)
            EXPECT_EQ (name, "address:10.0.0.9/n" + std::to_string (i));
        else
            EXPECT_EQ (name, "folded:10.0.0.9") << i;
    }
    // The earlier names keep theirs.
    EXPECT_EQ (admit ("10.0.0.9", "", "n3"), "address:10.0.0.9/n3");

    hub.publish (kPlayback, member ("mutestate", 1), true);
    for (const auto& name : { page, remote, neighbour })
        EXPECT_EQ (1, next (name, kPlayback, "mutestate")) << name;
    // Another address still gets a name of its own, and so does this computer.
    EXPECT_EQ (admit ("10.0.0.8", "", "tablet"), "address:10.0.0.8/tablet");
    EXPECT_EQ (admit ("127.0.0.1", "", "page-2"), "address:127.0.0.1/page-2");
}

TEST_F (SdkStatusHub, AFullAddressMakesRoomOnlyFromNamesThatStoppedAsking)
{
    // A script on this computer named eight clients; the earlier ones stopped asking.
    for (int i = 0; i < (int) ClientTable::kNamesPerAddress; ++i)
        admit ("127.0.0.1", "", "page-" + std::to_string (i));
    now += ClientTable::kReuseIdle;
    for (int i = 4; i < (int) ClientTable::kNamesPerAddress; ++i)
        admit ("127.0.0.1", "", "page-" + std::to_string (i)); // still asking
    // The four that stopped asking make room for four newcomers; a live name never does.
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ (admit ("127.0.0.1", "", "page-" + std::to_string (i)), "address:127.0.0.1/page-" + std::to_string (i));
    EXPECT_EQ (admit ("127.0.0.1", "", "page-12"), "folded:127.0.0.1");
}

// harbell's own page (this computer with the page key) is named by its key apart from this
// computer's other clients: programs here that use up the address's names never fold it with
// another client, and its own reloads give way oldest first.
TEST_F (SdkStatusHub, ThePageIsOneClientOfItsOwnAndNeverFolded)
{
    for (int i = 0; i < (int) ClientTable::kNamesPerAddress + 4; ++i)
        admit ("127.0.0.1", "", "script-" + std::to_string (i));
    EXPECT_EQ (admit ("127.0.0.1", "", "script-x"), "folded:127.0.0.1");
    const std::string name = admitPage ("127.0.0.1", "page-1");
    EXPECT_EQ (name, "page:page-1");
    EXPECT_EQ (admitPage ("127.0.0.1", "page-1"), name);
    next (name, 0, "volume");
    hub.publish (0, member ("volume", 3), true);
    EXPECT_EQ (3, next (name, 0, "volume"));
    // The key from elsewhere proves nothing: that is an address's name.
    EXPECT_EQ (admitPage ("10.0.0.9", "page-1"), "address:10.0.0.9/page-1");
}

TEST_F (SdkStatusHub, NamesFromManyAddressesStopAtTheTotalCapButNotThisComputersOrARemotes)
{
    const std::string page = admit ("127.0.0.1", "", "page-1");
    std::size_t own = 0;
    for (int a = 0; a < 60; ++a)
        for (int k = 0; k < 8; ++k)
            own += admit ("10.1." + std::to_string (a) + ".1", "", "k" + std::to_string (k)) != ClientTable::kFoldedName;
    EXPECT_EQ (own, ClientTable::kMaxUnverified);
    EXPECT_EQ (admit ("10.2.0.1", "", "late"), ClientTable::kFoldedName);
    EXPECT_EQ (admit ("127.0.0.1", "", "page-2"), "address:127.0.0.1/page-2");
    EXPECT_EQ (admit ("10.0.0.2", token), ClientTable::remoteName (token));
}

TEST_F (SdkStatusHub, ClientsAreForgottenByIdleTimeOnlyAndAForgottenOneKeepsItsDisconnection)
{
    const std::string quiet = admit ("10.0.0.5", "", "quiet");
    next (quiet, kPlayback, "volume");
    const std::string busy = admit ("10.0.0.5", "", "busy");
    for (int s = 0; s < 119; ++s)
    {
        now += std::chrono::seconds (1);
        admit ("10.0.0.5", "", "busy");
    }
    hub.publish (kPlayback, member ("volume", 7), true);
    EXPECT_EQ (7, next (quiet, kPlayback, "volume")) << "forgotten before its idle time";
    now += ClientTable::kIdleLimit + std::chrono::seconds (2);
    admit ("10.0.0.5", "", "busy");
    // Forgotten: coming back, it is a new client, given the whole state.
    EXPECT_EQ (admit ("10.0.0.5", "", "quiet"), quiet);
    EXPECT_EQ (7, next (quiet, kPlayback, "volume"));
    EXPECT_TRUE (last.fresh);

    // A remote's disconnection outlives its idle time, and nothing else is gathered for it.
    hub.endRemote (ClientTable::remoteName (token), "10.0.0.2", member ("fromremote", 0));
    now += ClientTable::kIdleLimit + std::chrono::seconds (2);
    admit ("10.0.0.5", "", "busy");
    hub.publish (kPlayback, member ("volume", 8), true);
    StatusHub::Changes note;
    EXPECT_FALSE (hub.takeEnded (ClientTable::remoteName (token), "10.0.0.3", note)) << "another address was told";
    ASSERT_TRUE (hub.takeEnded (ClientTable::remoteName (token), "10.0.0.2", note));
    EXPECT_TRUE (note.pending[kPlayback].empty());
    EXPECT_EQ (0, note.pending[kDisconnect].at (to_string_t ("fromremote")).value->as_integer());
    EXPECT_FALSE (hub.takeEnded (ClientTable::remoteName (token), "10.0.0.2", note)) << "told twice";
}

// A status reply cut short (its client went away, or stopped reading) gives back only what no later
// reply carried: a client that was told volume 6 on a new connection is never told 5 afterwards,
// however the two replies' ends came. Every kind of value alike: the volume, the tracks, the play
// state.
TEST_F (SdkStatusHub, AReplyCutShortNeverBringsBackAValueOlderThanOneDelivered)
{
    const std::string client = admit ("10.0.0.2", token);
    next (client, kPlayback, "volumelevel"); // the whole state, delivered
    for (const char* name : { "volumelevel", "tracks", "playstate" })
    {
        SCOPED_TRACE (name);
        hub.publish (kPlayback, member (name, 5), true);
        ASSERT_EQ (5, next (client, kPlayback, name));
        const StatusHub::Changes replyA = last; // on its way to a slow client
        hub.publish (kPlayback, member (name, 6), true);
        ASSERT_EQ (6, next (client, kPlayback, name)); // reply B, on a new connection: delivered
        hub.cut (client, replyA);                      // then A is cut short
        EXPECT_EQ (-2, next (client, kPlayback, name)) << "the client, shown 6, was told 5 again";

        // Cut before a later one was carried: due again ...
        hub.publish (kPlayback, member (name, 7), true);
        ASSERT_EQ (7, next (client, kPlayback, name));
        hub.cut (client, last);
        EXPECT_EQ (7, next (client, kPlayback, name));
        // ... unless a later change is pending already: that one is due.
        hub.publish (kPlayback, member (name, 8), true);
        ASSERT_EQ (8, next (client, kPlayback, name));
        const StatusHub::Changes cut = last;
        hub.publish (kPlayback, member (name, 9), true);
        hub.cut (client, cut);
        EXPECT_EQ (9, next (client, kPlayback, name));
    }
    // A whole state cut short is given again, with the values of now.
    const std::string fresh = admit ("10.0.0.6", "", "tablet");
    ASSERT_EQ (9, next (fresh, kPlayback, "playstate"));
    hub.cut (fresh, last);
    hub.publish (kPlayback, member ("playstate", 10), true);
    EXPECT_EQ (10, next (fresh, kPlayback, "playstate"));
    EXPECT_TRUE (last.fresh);
}

// A disconnection, and the telling to pair again, survive a reply cut short: the remote is told
// at its next poll.
TEST_F (SdkStatusHub, ADisconnectionSurvivesAReplyCutShort)
{
    const std::string remote = ClientTable::remoteName (token);
    hub.endRemote (remote, "10.0.0.2", member ("fromremote", 1));
    StatusHub::Changes note;
    ASSERT_TRUE (hub.takeEnded (remote, "10.0.0.2", note));
    hub.cutEnded (remote, "10.0.0.2", note);
    StatusHub::Changes again;
    ASSERT_TRUE (hub.takeEnded (remote, "10.0.0.2", again));
    EXPECT_EQ (1, again.pending[kDisconnect].at (to_string_t ("fromremote")).value->as_integer());

    ASSERT_TRUE (hub.tellPairAgain ("10.0.0.4", "code 7777", false));
    EXPECT_FALSE (hub.tellPairAgain ("10.0.0.4", "code 7777", false));
    hub.cutPairAgain ("10.0.0.4", "code 7777");
    EXPECT_TRUE (hub.tellPairAgain ("10.0.0.4", "code 7777", false));
    EXPECT_FALSE (hub.tellPairAgain ("10.0.0.4", "code 7777", false));
}

// A stranger's polls naming codes by the thousand neither make a remote be told twice nor go
// unlimited: each address's tellings are its own, and limited as announcements are.
TEST_F (SdkStatusHub, AStrangersPollsNeitherResetWhatWasToldNorGoUnlimited)
{
    ASSERT_TRUE (hub.tellPairAgain ("10.0.0.2", "token 1234abcd", false));
    int told = 0;
    for (int code = 1; code <= 1030; ++code)
        told += hub.tellPairAgain ("10.0.0.66", "code " + std::to_string (code), false) ? 1 : 0;
    EXPECT_LE (told, 20) << "a stranger was told without limit";
    EXPECT_FALSE (hub.tellPairAgain ("10.0.0.2", "token 1234abcd", false)) << "the remote was told twice";
    // This computer's polls are not limited.
    for (int code = 1; code <= 50; ++code)
        EXPECT_TRUE (hub.tellPairAgain ("127.0.0.1", "code " + std::to_string (code), true)) << code;
}
} // namespace
