// The client table of the status poll and the heartbeat: a token names its remote only when it is
// verified from the address the remote paired from; everyone else is an address with its own key,
// a few names per address and a bounded number in all; clients are forgotten by idle time (a clock
// of the test's own), never pushed out by newcomers; a forgotten client keeps its disconnection.

#include "ClientTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace
{
constexpr std::size_t kDisconnect = 6;
constexpr std::size_t kPlayback = 4;

using Members = std::vector<std::pair<utility::string_t, web::json::value>>;

class SdkClientTable : public ::testing::Test
{
protected:
    ClientTable::TimePoint now = ClientTable::TimePoint() + std::chrono::hours (1);
    ClientTable table{ kDisconnect, [this] { return now; } };

    // "t1" is the token of a remote paired from 10.0.0.2; while it is paired.
    bool paired = true;
    ClientTable::Verifier verify = [this] (const std::string& token, const std::string& address)
    { return paired && token == "t1" && address == "10.0.0.2"; };

    std::string admit (const std::string& address, const std::string& token = {}, const std::string& key = {})
    {
        const bool local = address.compare (0, 4, "127.") == 0;
        return table.admit (ClientTable::identify (address, local, token, key, verify));
    }
    static Members member (const char* name, int v) { return { { name, web::json::value::number (v) } }; }
    bool holds (const std::string& name, std::size_t section, const char* member) const
    {
        const auto* client = table.find (name);
        return client != nullptr && client->pending[section].count (member) != 0;
    }
};

TEST_F (SdkClientTable, ATokenNamesItsRemoteOnlyFromTheAddressItPairedFrom)
{
    const std::string remote = ClientTable::remoteName ("t1");
    EXPECT_EQ (remote.find ("t1"), std::string::npos) << "a name reaches the host: it never holds the token";
    const struct
    {
        const char* address;
        const char* token;
        const char* key;
        std::string expected;
    } cases[] = {
        { "10.0.0.2", "t1", "", remote },
        { "10.0.0.2", "t1", "page-1", remote }, // a remote's own key changes nothing
        { "10.0.0.3", "t1", "", "address:10.0.0.3" },
        { "10.0.0.3", "t1", "page-1", "address:10.0.0.3/page-1" },
        { "10.0.0.2", "t9", "", "address:10.0.0.2" }, // a token no remote holds
        { "127.0.0.1", "t1", "", "address:127.0.0.1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (admit (c.address, c.token, c.key), c.expected) << c.address << " " << c.token << " " << c.key;

    // Once its pairing ended, its token names no one, from its own address either: the remote is
    // told of its disconnection apart from the table's clients (takeKept), and reads nothing else.
    paired = false;
    EXPECT_EQ (admit ("10.0.0.2", "t1"), "address:10.0.0.2");
    EXPECT_EQ (admit ("10.0.0.3", "t1"), "address:10.0.0.3");
}

TEST_F (SdkClientTable, AFloodOfNamesFromOneAddressFoldsAndPushesNoOneOut)
{
    const std::string page = admit ("127.0.0.1", "", "page-1");
    const std::string remote = admit ("10.0.0.2", "t1");
    const std::string neighbour = admit ("10.0.0.7", "", "phone");
    std::vector<std::string> own;
    for (int i = 0; i < 150; ++i)
    {
        const std::string name = admit ("10.0.0.9", "", "n" + std::to_string (i));
        if (i < (int) ClientTable::kNamesPerAddress)
        {
            EXPECT_EQ (name, "address:10.0.0.9/n" + std::to_string (i));
            own.push_back (name);
        }
        else
            EXPECT_EQ (name, "folded:10.0.0.9") << i;
    }
    // The earlier names keep theirs, and the flood made one more entry, not 142.
    EXPECT_EQ (admit ("10.0.0.9", "", "n3"), "address:10.0.0.9/n3");
    EXPECT_EQ (table.size(), 3u + ClientTable::kNamesPerAddress + 1u);

    table.publish (kPlayback, member ("mutestate", 1));
    for (const auto& name : { page, remote, neighbour })
        EXPECT_TRUE (holds (name, kPlayback, "mutestate")) << name;
    // Another address still gets a name of its own, and so does this computer.
    EXPECT_EQ (admit ("10.0.0.8", "", "tablet"), "address:10.0.0.8/tablet");
    EXPECT_EQ (admit ("127.0.0.1", "", "page-2"), "address:127.0.0.1/page-2");
}

TEST_F (SdkClientTable, AFullAddressMakesRoomOnlyFromNamesThatStoppedAsking)
{
    // This computer's page was reloaded eight times; the earlier pages stopped asking.
    for (int i = 0; i < (int) ClientTable::kNamesPerAddress; ++i)
        admit ("127.0.0.1", "", "page-" + std::to_string (i));
    now += ClientTable::kReuseIdle;
    for (int i = 4; i < (int) ClientTable::kNamesPerAddress; ++i)
        admit ("127.0.0.1", "", "page-" + std::to_string (i)); // still asking
    EXPECT_EQ (admit ("127.0.0.1", "", "page-8"), "address:127.0.0.1/page-8");
    EXPECT_EQ (table.find ("address:127.0.0.1/page-0"), nullptr) << "the stalest name made room";
    for (const char* live : { "page-4", "page-5", "page-6", "page-7" })
        EXPECT_NE (table.find (std::string ("address:127.0.0.1/") + live), nullptr) << live;

    // A name with a disconnection pending keeps its place; live ones are never taken.
    table.publish (kDisconnect, member ("fromremote", 0));
    EXPECT_EQ (admit ("127.0.0.1", "", "page-9"), "folded:127.0.0.1");
}

// harbell's own page (loopback with the page key) is named by its key apart from this computer's
// other clients: programs here that use up the address's names never fold it with another client,
// and its own reloads give way oldest first.
TEST_F (SdkClientTable, ThePageIsOneClientOfItsOwnAndNeverFolded)
{
    const auto page = [this] (const std::string& key)
    { return table.admit (ClientTable::identify ("127.0.0.1", true, {}, key, verify, true)); };
    for (int i = 0; i < (int) ClientTable::kNamesPerAddress + 4; ++i)
        admit ("127.0.0.1", "", "script-" + std::to_string (i));
    EXPECT_EQ (admit ("127.0.0.1", "", "script-x"), "folded:127.0.0.1");
    const std::string name = page ("page-1");
    EXPECT_EQ (name, "page:page-1");
    EXPECT_EQ (page ("page-1"), name);
    table.publish (0, member ("volume", 3));
    EXPECT_TRUE (holds (name, 0, "volume"));

    // Reloaded many times: the newest names stay, each its own.
    for (int i = 2; i < 2 + (int) ClientTable::kNamesPerAddress; ++i)
    {
        now += std::chrono::seconds (1);
        EXPECT_EQ (page ("page-" + std::to_string (i)), "page:page-" + std::to_string (i));
    }
    EXPECT_EQ (table.find ("page:page-1"), nullptr) << "the oldest page gave way";
    EXPECT_NE (table.find ("page:page-9"), nullptr);
    // Only this computer's page: the same key from elsewhere is an address's name.
    EXPECT_EQ (table.admit (ClientTable::identify ("10.0.0.9", false, {}, "page-1", verify, true)),
               "address:10.0.0.9/page-1");
}

TEST_F (SdkClientTable, NamesFromManyAddressesStopAtTheTotalCapButNotThisComputersOrARemotes)
{
    const std::string page = admit ("127.0.0.1", "", "page-1");
    std::size_t own = 0;
    for (int a = 0; a < 60; ++a)
        for (int k = 0; k < 8; ++k)
        {
            const std::string name = admit ("10.1." + std::to_string (a) + ".1", "", "k" + std::to_string (k));
            own += name != ClientTable::kFoldedName ? 1 : 0;
        }
    EXPECT_EQ (own, ClientTable::kMaxUnverified);
    EXPECT_EQ (admit ("10.2.0.1", "", "late"), ClientTable::kFoldedName);
    EXPECT_EQ (admit ("127.0.0.1", "", "page-2"), "address:127.0.0.1/page-2");
    EXPECT_EQ (admit ("10.0.0.2", "t1"), ClientTable::remoteName ("t1"));
    EXPECT_NE (table.find (page), nullptr);
}

TEST_F (SdkClientTable, ClientsAreForgottenByIdleTimeOnly)
{
    const std::string quiet = admit ("10.0.0.5", "", "quiet");
    const std::string busy = admit ("10.0.0.5", "", "busy");
    table.client (quiet).fresh = false;
    for (int s = 0; s < 119; ++s)
    {
        now += std::chrono::seconds (1);
        admit ("10.0.0.5", "", "busy");
    }
    EXPECT_NE (table.find (quiet), nullptr) << "forgotten before its idle time";
    now += std::chrono::seconds (2);
    admit ("10.0.0.5", "", "busy");
    EXPECT_EQ (table.find (quiet), nullptr) << "kept past its idle time";
    ASSERT_NE (table.find (busy), nullptr);

    // Its slot at the address is free again; coming back it is a new client (the whole state).
    EXPECT_EQ (admit ("10.0.0.5", "", "quiet"), quiet);
    EXPECT_TRUE (table.find (quiet)->fresh);
}

TEST_F (SdkClientTable, AForgottenClientKeepsItsPendingDisconnection)
{
    const std::string page = admit ("127.0.0.1", "", "page-1");
    table.client (page).fresh = false;
    table.client (page).hasNote = true;
    table.publish (kDisconnect, member ("fromremote", 0));
    table.publish (kPlayback, member ("volumelevel", 3));

    now += ClientTable::kIdleLimit + std::chrono::seconds (1);
    table.forgetIdle();
    const auto* kept = table.find (page);
    ASSERT_NE (kept, nullptr) << "a forgotten client lost its disconnection";
    EXPECT_TRUE (kept->forgotten);
    EXPECT_TRUE (kept->fresh); // it is given the whole state when it comes back...
    EXPECT_TRUE (kept->pending[kPlayback].empty());
    EXPECT_FALSE (kept->hasNote);
    // ... and changes other than disconnections are not gathered for it meanwhile.
    table.publish (kPlayback, member ("mutestate", 1));
    EXPECT_FALSE (holds (page, kPlayback, "mutestate"));
    EXPECT_FALSE (table.anyPending()) << "a forgotten client holds no poll";

    now += std::chrono::hours (1);
    EXPECT_EQ (admit ("127.0.0.1", "", "page-1"), page);
    EXPECT_TRUE (holds (page, kDisconnect, "fromremote"));
    EXPECT_FALSE (table.find (page)->forgotten);

    // One that never comes back is dropped after the longer limit.
    const std::string gone = admit ("10.0.0.4", "", "gone");
    table.publish (kDisconnect, member ("fromremote", 1));
    now += ClientTable::kKeptLimit + ClientTable::kIdleLimit + std::chrono::seconds (2);
    table.forgetIdle();
    table.forgetIdle();
    EXPECT_EQ (table.find (gone), nullptr);
}

TEST_F (SdkClientTable, AnEndedRemoteIsToldItsDisconnectionOnceFromItsAddressAndNothingElse)
{
    // Polling when its pairing ends, and not polling: both are given the disconnection alone.
    for (const bool polling : { true, false })
    {
        SCOPED_TRACE (polling ? "polling" : "not polling");
        paired = true;
        const std::string remote = ClientTable::remoteName ("t1");
        if (polling)
        {
            ASSERT_EQ (admit ("10.0.0.2", "t1"), remote);
            table.publish (kPlayback, member ("volume", 3));
        }
        table.keepFor (remote, "10.0.0.2", member ("fromremote", 0));
        paired = false; // disconnected: its token is no longer verified
        table.publish (kPlayback, member ("volume", 4));
        table.wakeAll();
        const auto* ended = table.find (remote);
        ASSERT_NE (ended, nullptr);
        EXPECT_TRUE (ended->pending[kPlayback].empty()) << "an ended remote was given a change";
        EXPECT_FALSE (ended->fresh) << "an ended remote would be given the whole state";
        EXPECT_FALSE (ended->woken);

        std::map<utility::string_t, std::shared_ptr<const web::json::value>> told;
        EXPECT_FALSE (table.takeKept (remote, "10.0.0.3", told)) << "another address was told";
        ASSERT_TRUE (table.takeKept (remote, "10.0.0.2", told));
        ASSERT_EQ (told.count (utility::conversions::to_string_t ("fromremote")), 1u);
        EXPECT_EQ (told[utility::conversions::to_string_t ("fromremote")]->as_integer(), 0);
        told.clear();
        EXPECT_FALSE (table.takeKept (remote, "10.0.0.2", told)) << "told twice";
        EXPECT_EQ (table.find (remote), nullptr);
    }
}
} // namespace
