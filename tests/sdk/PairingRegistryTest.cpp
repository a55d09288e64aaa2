// The pairing registry alone, without HTTP: announcements, the user's pairing, the token handed out
// to the remote that was paired and to nobody else, records taken back, lapsed pairings, names as
// the user sees them, and the places an address keeps.

#include "PairingRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

class SdkPairingRegistry : public ::testing::Test
{
protected:
    Clock::time_point clock = Clock::now();
    PairingRegistry registry{ [this] { return clock; } };
    PairingRegistry::Events events;
    PairingRegistry::Endings endings;

    PairingRegistry::Announcement from (const std::string& address, int code, const std::string& name = "Phone",
                                        int version = 1)
    {
        PairingRegistry::Announcement a;
        a.code = code;
        a.name = name;
        a.hasName = true;
        a.version = version;
        a.hasVersion = true;
        a.address = address;
        return a;
    }
    // What the announcement is answered, as the route answers it.
    PairingRegistry::Answer announce (const PairingRegistry::Announcement& a)
    {
        const auto answer = registry.announce (a, events);
        return answer.limited || answer.missingVersion ? answer : registry.told (a);
    }
    std::size_t eventsOf (PairingRegistry::Event::Kind kind) const
    {
        return static_cast<std::size_t> (std::count_if (
            events.begin(), events.end(), [kind] (const PairingRegistry::Event& e) { return e.kind == kind; }));
    }
    PairingRegistry::Standing standing (const std::string& token, const std::string& address)
    {
        return PairingRegistry::standingOf (*registry.snapshot(), token, address, clock);
    }
};

// A lost answer strands nobody: the remote's own announcement is given its token again and again
// until the remote first sends it; another client of the same address (the code alone, another name
// or version: another app, a page in the phone's browser) never is; once the remote used its token,
// only a request that sends it is told it is paired.
TEST_F (SdkPairingRegistry, theTokenGoesToThePairedRemoteAloneUntilItFirstUsesIt)
{
    EXPECT_FALSE (announce (from ("10.0.0.5", 4321)).paired);
    ASSERT_TRUE (registry.pair (4321, "", "harbell", 9, events));
    const auto first = announce (from ("10.0.0.5", 4321));
    ASSERT_TRUE (first.paired);
    EXPECT_EQ (36u, first.token.size());
    EXPECT_EQ ("harbell", first.product);
    EXPECT_EQ (9, first.capabilities);
    // That answer was lost: the remote asks again, and is given the same token.
    EXPECT_EQ (first.token, announce (from ("10.0.0.5", 4321)).token);

    auto bare = from ("10.0.0.5", 4321);
    bare.hasName = bare.hasVersion = false;
    for (const auto& other :
         { bare, from ("10.0.0.5", 4321, "Other"), from ("10.0.0.5", 4321, "Phone", 2), from ("10.0.0.6", 4321) })
    {
        const auto answer = announce (other);
        EXPECT_FALSE (answer.paired) << other.address << " " << other.name << " " << other.version;
        EXPECT_TRUE (answer.token.empty());
    }
    EXPECT_EQ (PairingRegistry::Standing::paired, standing (first.token, "10.0.0.5"));
    EXPECT_EQ (PairingRegistry::Standing::none, standing (first.token, "10.0.0.6"));

    registry.noteUse (first.token);
    EXPECT_FALSE (announce (from ("10.0.0.5", 4321)).paired);
    auto withToken = from ("10.0.0.5", 4321);
    withToken.token = first.token;
    EXPECT_EQ (first.token, announce (withToken).token);
    // Kept in clear no more: the record holds its digest alone.
    std::lock_guard<std::mutex> lock (registry.m_connectionsMutex);
    const auto record = registry.getConnection (first.token);
    ASSERT_NE (nullptr, record);
    EXPECT_STREQ ("", record->token);
    EXPECT_EQ (PairingRegistry::digestOf (first.token), record->digest);
}

// A remote that took its announcement back is never paired, by its address or by its code: the user
// could not see it any more, and a pairing of it would hold a place the host never gets back.
TEST_F (SdkPairingRegistry, anAnnouncementTakenBackIsNeverPaired)
{
    announce (from ("10.0.0.5", 1111));
    registry.disconnectOwn (1111, "10.0.0.5", "", events, endings);
    ASSERT_EQ (1u, endings.size());
    events.clear();
    EXPECT_FALSE (registry.pair (1111, "10.0.0.5", "harbell", 9, events));
    EXPECT_FALSE (registry.pair (1111, "", "harbell", 9, events));
    EXPECT_TRUE (registry.pairedCodes().empty());
    ASSERT_EQ (2u, eventsOf (PairingRegistry::Event::Kind::pairingResult));
    for (const auto& event : events)
        EXPECT_FALSE (event.flag);
    EXPECT_TRUE (registry.list (32).remotes.empty());
    // Announced anew, it waits again and is paired as any new remote is.
    announce (from ("10.0.0.5", 1111));
    EXPECT_TRUE (registry.pair (1111, "10.0.0.5", "harbell", 9, events));
}

// A pairing not used for the idle limit is found lapsed by the decision, which changes nothing; it
// ends only when the thread that handles the request asks, and the host's event comes back to be
// fired by the caller, the registry's lock let go (a host may call the registry from inside it).
TEST_F (SdkPairingRegistry, aLapsedPairingEndsOnlyWhenAskedAndItsEventsAreTheCallersToFire)
{
    registry.setIdleLimit (std::chrono::hours (24));
    announce (from ("10.0.0.5", 2222));
    registry.pair (2222, "", "harbell", 9, events);
    const std::string token = announce (from ("10.0.0.5", 2222)).token;
    clock += std::chrono::hours (25);
    EXPECT_EQ (PairingRegistry::Standing::lapsed, standing (token, "10.0.0.5"));
    EXPECT_EQ (PairingRegistry::Standing::lapsed, standing (token, "10.0.0.5"));
    EXPECT_EQ (std::vector<int> ({ 2222 }), registry.pairedCodes());
    events.clear();
    registry.lapse (token, "10.0.0.5", events, endings);
    ASSERT_EQ (1u, eventsOf (PairingRegistry::Event::Kind::disconnected));
    EXPECT_EQ (2222, events.front().data.code);
    EXPECT_FALSE (events.front().flag); // harbell ended it
    ASSERT_EQ (1u, endings.size());
    EXPECT_EQ (PairingRegistry::digestOf (token), endings.front().digest);
    // Firing the event, the host may ask the registry again: its lock is not held.
    EXPECT_TRUE (registry.pairedCodes().empty());
    EXPECT_EQ (PairingRegistry::Standing::ended, standing (token, "10.0.0.5"));
    // A pairing used within the limit does not lapse.
    announce (from ("10.0.0.7", 3333));
    registry.pair (3333, "", "harbell", 9, events);
    const std::string other = announce (from ("10.0.0.7", 3333)).token;
    clock += std::chrono::hours (23);
    registry.noteUse (other);
    clock += std::chrono::hours (23);
    EXPECT_EQ (PairingRegistry::Standing::paired, standing (other, "10.0.0.7"));
    registry.lapse (other, "10.0.0.7", events, endings);
    EXPECT_EQ (std::vector<int> ({ 3333 }), registry.pairedCodes());
}

// Names are kept to 39 bytes, never cut inside a character: what the user is shown is text, and
// turning a remote away by the name shown finds it.
TEST_F (SdkPairingRegistry, namesAreCutAtACharactersBoundaryAndTheRemoteIsTurnedAwayByTheNameShown)
{
    const struct
    {
        std::string name;
        std::string kept;
    } cases[] = {
        { std::string (38, 'A') + "\xC3\xA9", std::string (38, 'A') },              // é would be split
        { std::string (37, 'A') + "\xC3\xA9", std::string (37, 'A') + "\xC3\xA9" }, // fits whole
        { std::string (37, 'A') + "\xE2\x82\xAC", std::string (37, 'A') },          // € would be split
        { std::string (36, 'A') + "\xF0\x9F\x8E\xB5", std::string (36, 'A') },      // a 4-byte character
        { std::string (60, 'n'), std::string (39, 'n') },
    };
    int code = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.kept);
        announce (from ("10.0.0.9", ++code, c.name));
        const auto listed = registry.waitingUnder (code);
        ASSERT_EQ (1u, listed.size());
        EXPECT_EQ (c.kept, listed.front().name);
        EXPECT_EQ (1u, registry.dismiss ("10.0.0.9", listed.front().name));
        EXPECT_TRUE (registry.waitingUnder (code).empty());
    }
}

// Another client of a remote's own address (a page in its browser announcing codes as fast as the
// address may) spends the address's budget of new codes and its own places, never the remote's: a
// remote that goes on announcing is neither refused nor pushed out.
TEST_F (SdkPairingRegistry, anotherClientOfTheAddressNeverPushesOutARemoteThatGoesOnAnnouncing)
{
    announce (from ("10.0.0.5", 4321, "Tablet"));
    int newCodes = 0, refused = 0;
    for (int second = 0; second < 60; ++second)
    {
        for (int k = 0; k < 4; ++k)
        {
            const auto answer = announce (from ("10.0.0.5", 9000 + newCodes, "Page" + std::to_string (newCodes % 12)));
            ++newCodes;
            refused += answer.limited ? 1 : 0;
        }
        EXPECT_FALSE (announce (from ("10.0.0.5", 4321, "Tablet")).limited) << second;
        clock += std::chrono::seconds (1);
    }
    EXPECT_GT (refused, 0);
    EXPECT_EQ (1u, registry.waitingUnder (4321).size());
    std::size_t atAddress = 0;
    for (const auto& remote : registry.list (PairingRegistry::kMaxWaiting).remotes)
        atAddress += remote.address == "10.0.0.5" ? 1 : 0;
    EXPECT_LE (atAddress, PairingRegistry::kPlacesPerAddress);
    EXPECT_TRUE (registry.pair (4321, "10.0.0.5", "harbell", 9, events));
}

// The list shows the paired remotes and the waiting ones heard from most recently, in the order they
// began to wait, and says how many more wait; every waiting remote is still found by its code.
TEST_F (SdkPairingRegistry, theListShowsTheMostRecentRemotesAndCountsTheRest)
{
    for (int i = 0; i < 40; ++i)
    {
        announce (from ("10.0.1." + std::to_string (i), 500 + i, "R" + std::to_string (i)));
        clock += std::chrono::milliseconds (10);
    }
    announce (from ("10.0.1.0", 500, "R0")); // the first one asks again: among the most recent now
    const auto listing = registry.list (8);
    ASSERT_EQ (8u, listing.remotes.size());
    EXPECT_EQ (32u, listing.moreWaiting);
    EXPECT_EQ ("R0", listing.remotes.front().name); // it began to wait first
    EXPECT_EQ ("R39", listing.remotes.back().name);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ (1u, registry.waitingUnder (500 + i).size()) << i;
    EXPECT_EQ (5u, registry.dismissAddress ("10.0.1.1") + registry.dismissAddress ("10.0.1.2") +
                       registry.dismissAddress ("10.0.1.3") + registry.dismissAddress ("10.0.1.4") +
                       registry.dismissAddress ("10.0.1.5"));
    EXPECT_EQ (35u, registry.list (40).remotes.size());
}
} // namespace
