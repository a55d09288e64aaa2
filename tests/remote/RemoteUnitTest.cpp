// The bridge's scales, track orders, JSON answers and request gate, without the service.

#include "remote/RemoteJson.h"
#include "remote/RemoteRequestGate.h"
#include "remote/RemoteScales.h"
#include "remote/VeloraRemoteManager.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

TEST (RemoteScales, VolumeLevelsAndGainsMapBothWaysAndClampAtTheEnds)
{
    struct Case
    {
        int level;
        double gain;
    };
    for (auto c : { Case{ 100, 0.0 }, Case{ 50, -22.9109 }, Case{ 10, -63.0228 }, Case{ 0, -144.0 }, Case{ 150, 0.0 },
                    Case{ -50, -144.0 } })
    {
        EXPECT_NEAR (remotescale::levelToGain (c.level), c.gain, 1e-4) << "level " << c.level;
        EXPECT_EQ (remotescale::gainToLevel (remotescale::levelToGain (c.level)), std::clamp (c.level, 0, 100));
    }
    EXPECT_EQ (remotescale::gainToLevel (-72.0), 6);
    EXPECT_EQ (remotescale::gainToLevel (12.0), 100);
    // Far below the floor the fourth power would turn positive again: it reads 0.
    EXPECT_EQ (remotescale::gainToLevel (-300.0), 0);
    EXPECT_EQ (remotescale::gainToLevel (-144.0), 0);

    EXPECT_EQ (remotescale::meterReading (0.0f), 0.0f);
    EXPECT_EQ (remotescale::meterReading (1e-9f), 0.0f); // -180 dB
    EXPECT_FLOAT_EQ (remotescale::meterReading (1.0f), 1.0f);
    EXPECT_NEAR (remotescale::meterReading (0.5f), std::pow ((20 * std::log10 (0.5) + 144) / 144, 4), 1e-6);
    EXPECT_GT (remotescale::meterReading (2.0f), 1.0f);
}

namespace
{
std::unique_ptr<CTrackList> tracks (const std::vector<std::tuple<const char*, const char*, const char*, int, int>>& t)
{
    auto list = std::make_unique<CTrackList>();
    for (auto& [title, album, artist, set, index] : t)
    {
        auto track = std::make_shared<CTrack>();
        track->Title = title;
        track->Album = album;
        track->Artist = artist;
        track->SetIndex = set;
        track->TrackIndex = index;
        list->m_tracks.push_back (track);
    }
    return list;
}

juce::StringArray titles (const CTrackList& list)
{
    juce::StringArray out;
    for (auto& t : list.m_tracks)
        out.add (t->Title);
    return out;
}
} // namespace

TEST (RemoteTrackOrders, EachKeyOrdersAsRemotesExpect)
{
    struct Case
    {
        int key;
        bool reverse;
        juce::StringArray expected;
    };
    // Titles with numbers, mixed case; two albums; equal keys keep their order.
    const auto make = []
    {
        return tracks ({ { "Track 10", "beta", "Zed", 1, 2 },
                         { "track 2", "Alpha", "amy", 2, 1 },
                         { "Track 1", "Alpha", "amy", 1, 5 },
                         { "Same", "beta", "Zed", 1, 1 },
                         { "Same", "Alpha", "amy", 1, 3 } });
    };
    for (const auto& c : { Case{ 1, false, { "Same", "Same", "Track 1", "track 2", "Track 10" } },
                           Case{ 1, true, { "Track 10", "track 2", "Track 1", "Same", "Same" } },
                           Case{ 2, false, { "Same", "Track 1", "track 2", "Same", "Track 10" } },
                           Case{ 3, true, { "Track 10", "Same", "track 2", "Track 1", "Same" } },
                           Case{ 4, false, { "Same", "Track 10", "Same", "Track 1", "track 2" } },
                           Case{ 0, false, { "Track 10", "track 2", "Track 1", "Same", "Same" } },
                           Case{ 5, true, { "Track 10", "track 2", "Track 1", "Same", "Same" } } })
    {
        auto list = make();
        const auto first = list->m_tracks[3], second = list->m_tracks[4];
        VeloraRemoteManager::sortTracks (list.get(), c.key, c.reverse);
        EXPECT_EQ (titles (*list), c.expected) << "key " << c.key << " reverse " << c.reverse;
        if (c.key == 1 && ! c.reverse)
        {
            // Equal titles keep their relative order.
            EXPECT_EQ (list->m_tracks[0], first);
            EXPECT_EQ (list->m_tracks[1], second);
        }
    }
}

TEST (RemoteTrackOrders, SetIndexOrderIsStableBothWays)
{
    // Set 2, 1, 2, 1: the titles tell equal sets apart, which keep their order in either direction.
    auto list =
        tracks ({ { "a", "x", "y", 2, 1 }, { "b", "x", "y", 1, 9 }, { "c", "x", "y", 2, 0 }, { "d", "x", "y", 1, 3 } });
    VeloraRemoteManager::sortTracksBySetIndex (list.get(), false);
    EXPECT_EQ (titles (*list), juce::StringArray ({ "b", "d", "a", "c" }));
    VeloraRemoteManager::sortTracksBySetIndex (list.get(), true);
    EXPECT_EQ (titles (*list), juce::StringArray ({ "a", "c", "b", "d" }));
    VeloraRemoteManager::sortTracksBySetIndex (nullptr, false);
}

namespace
{
using AlbumKeys = VeloraRemoteManager::AlbumItemKeys;

std::vector<AlbumKeys> albumKeys (std::initializer_list<std::pair<const char*, const char*>> artistAndName)
{
    std::vector<AlbumKeys> out;
    for (const auto& [artist, name] : artistAndName)
        out.push_back ({ nullptr, juce::String::fromUTF8 (artist), juce::String::fromUTF8 (name) });
    return out;
}

juce::StringArray albumLabels (const std::vector<AlbumKeys>& albums)
{
    juce::StringArray out;
    for (const auto& a : albums)
        out.add (a.artistName + "/" + a.albumName);
    return out;
}
} // namespace

TEST (RemoteItemOrders, AlbumOrdersFollowTheReadingOrderAndKeepEqualKeysInOrder)
{
    using Sort = void (*) (std::vector<AlbumKeys>&, bool);
    struct Case
    {
        const char* name;
        Sort sort;
        bool reverse;
        juce::StringArray expected;
    };
    // Names go as a reader expects them, letter case aside ("amy" before "Zed"; "a" and "A" are
    // the same name and keep their order), accented letters beside their plain ones and other
    // scripts after Latin; equal keys keep their order in either direction.
    const auto make = [] { return albumKeys ({ { "amy", "b" }, { "Zed", "a" }, { "amy", "A" }, { "Zed", "c" } }); };
    for (const auto& c :
         { Case{ "artist then name",
                 &VeloraRemoteManager::sortAlbumItemsByArtistThenName,
                 false,
                 { "amy/A", "amy/b", "Zed/a", "Zed/c" } },
           Case{ "artist then name, reverse",
                 &VeloraRemoteManager::sortAlbumItemsByArtistThenName,
                 true,
                 { "Zed/c", "Zed/a", "amy/b", "amy/A" } },
           Case{
               "artist", &VeloraRemoteManager::sortAlbumItemsByArtist, false, { "amy/b", "amy/A", "Zed/a", "Zed/c" } },
           Case{ "artist, reverse",
                 &VeloraRemoteManager::sortAlbumItemsByArtist,
                 true,
                 { "Zed/a", "Zed/c", "amy/b", "amy/A" } },
           Case{ "name", &VeloraRemoteManager::sortAlbumItemsByName, false, { "Zed/a", "amy/A", "amy/b", "Zed/c" } },
           Case{ "name, reverse",
                 &VeloraRemoteManager::sortAlbumItemsByName,
                 true,
                 { "Zed/c", "amy/b", "Zed/a", "amy/A" } } })
    {
        auto albums = make();
        c.sort (albums, c.reverse);
        EXPECT_EQ (albumLabels (albums), c.expected) << c.name;
    }
    auto scripts = albumKeys ({ { "x", "東京の夜" },
                                { "x", "Ψυχή" },
                                { "x", "Élan" },
                                { "x", "Zoo" },
                                { "x", "Ёлка" },
                                { "x", "Eel" },
                                { "x", "10 Ten" },
                                { "x", "9 Nine" } });
    VeloraRemoteManager::sortAlbumItemsByName (scripts, false);
    EXPECT_EQ (albumLabels (scripts).joinIntoString (","),
               juce::String::fromUTF8 ("x/9 Nine,x/10 Ten,x/Eel,x/Élan,x/Zoo,x/Ψυχή,x/Ёлка,x/東京の夜"));
}

TEST (RemoteItemOrders, ArtistAndAlbumOrdersLeaveMoreThan3000ItemsAsTheyAre)
{
    // Descending names, so that a sort would move the first item to the end.
    const auto descendingAlbums = [] (size_t n)
    {
        std::vector<AlbumKeys> albums;
        for (size_t i = 0; i < n; ++i)
        {
            const auto key = juce::String ((int) (n - i)).paddedLeft ('0', 5);
            albums.push_back ({ nullptr, key, key });
        }
        return albums;
    };
    for (size_t n : { (size_t) 3000, (size_t) 3001 })
    {
        const bool sorted = n <= VeloraRemoteManager::kMaxSortedItems;
        for (auto sort :
             { &VeloraRemoteManager::sortAlbumItemsByArtistThenName, &VeloraRemoteManager::sortAlbumItemsByArtist })
        {
            auto albums = descendingAlbums (n);
            sort (albums, false);
            EXPECT_EQ (albums.front().albumName, sorted ? "00001" : juce::String ((int) n).paddedLeft ('0', 5)) << n;
        }
        std::vector<RemoteArtistNode> artists (n);
        for (size_t i = 0; i < n; ++i)
            artists[i].name = juce::String ((int) (n - i)).paddedLeft ('0', 5);
        VeloraRemoteManager::sortArtistItemsByName (artists, false);
        EXPECT_EQ (artists.front().name, sorted ? "00001" : juce::String ((int) n).paddedLeft ('0', 5)) << n;
    }
    // The album-name order has no limit.
    auto albums = descendingAlbums (3001);
    VeloraRemoteManager::sortAlbumItemsByName (albums, false);
    EXPECT_EQ (albums.front().albumName, "00001");
    EXPECT_EQ (albums.back().albumName, "03001");
}

// Artist names in the reading order both ways; names that differ only in letter case are the same
// name and keep their order.
TEST (RemoteItemOrders, ArtistNamesInReadingOrderBothWays)
{
    std::vector<RemoteArtistNode> artists (4);
    const char* names[] = { "beta", "Alpha", "alpha", "Beta" };
    for (size_t i = 0; i < artists.size(); ++i)
        artists[i].name = names[i];
    const auto namesOf = [&]
    {
        juce::StringArray out;
        for (const auto& a : artists)
            out.add (a.name);
        return out;
    };
    VeloraRemoteManager::sortArtistItemsByName (artists, false);
    EXPECT_EQ (namesOf(), juce::StringArray ({ "Alpha", "alpha", "beta", "Beta" }));
    VeloraRemoteManager::sortArtistItemsByName (artists, true);
    EXPECT_EQ (namesOf(), juce::StringArray ({ "beta", "Beta", "Alpha", "alpha" }));
}

TEST (RemoteJsonAnswers, MembersComeOutInNameOrderAndTextsAreEscaped)
{
    using namespace remotejson;
    const auto value = object ({ makeJsonMember ("b", web::json::value::number (1)),
                                 makeJsonMember ("Z", string (juce::String::fromUTF8 ("quote \" and \\ and \xc3\xa9"))),
                                 makeJsonMember ("a", web::json::value::boolean (true)) });
    EXPECT_EQ (text (value), "{\"Z\":\"quote \\\" and \\\\ and \xc3\xa9\",\"a\":true,\"b\":1}");
}

TEST (RemoteRequestGate, ClosingReleasesARequestThatWaitsForTheMessageThread)
{
    RemoteRequestGate gate;
    ASSERT_TRUE (gate.enter());
    bool ran = false;
    std::atomic<long> requestThread{ 0 };
    // A request thread asks for the message thread while this (message) thread does not run its
    // loop: closing the gate must let it go without running the call.
    auto waiting = std::async (std::launch::async,
                               [&]
                               {
                                   requestThread = ::syscall (SYS_gettid);
                                   const bool done = gate.runOnMessageThread ([&] { ran = true; });
                                   RemoteRequestGate::MessageLock lock (gate);
                                   gate.leave();
                                   return std::make_pair (done, lock.isLocked());
                               });
    // The gate is closed once the request thread waits for its call (the kernel shows it in a futex
    // wait, twice in a row: a brief wait on a lock of the allocator does not count).
    int seen = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
         seen < 2 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for (std::chrono::milliseconds (5)))
        seen = harbell::test::waitsOnFutex ((int) requestThread) ? seen + 1 : 0;
    ASSERT_EQ (seen, 2) << "the request thread never waited for the message thread";
    gate.close();
    ASSERT_TRUE (gate.waitUntilIdle (30000));
    const auto [done, locked] = waiting.get();
    EXPECT_FALSE (done);
    EXPECT_FALSE (locked);
    EXPECT_FALSE (gate.enter());
    // The call was posted before the gate closed: a message posted now is delivered after it.
    std::atomic<bool> later{ false };
    juce::MessageManager::callAsync ([&] { later = true; });
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return later.load(); }));
    EXPECT_FALSE (ran) << "a cancelled call must not run later";
}

// A call that has begun when the gate closes: a wait with a bound gives up at once (its call owns
// what it uses), a wait without one stays until the call has ended (it may use the caller's own).
TEST (RemoteRequestGate, ClosingEndsABoundedWaitAtOnceAndAnUnboundedOneWithItsCall)
{
    for (const bool bounded : { true, false })
    {
        SCOPED_TRACE (bounded ? "bounded" : "unbounded");
        RemoteRequestGate gate;
        auto returned = std::make_shared<juce::WaitableEvent>();
        auto sawReturn = std::make_shared<std::atomic<bool>> (false);
        auto ended = std::make_shared<std::atomic<bool>> (false);
        // Runs on this (message) thread: closes the gate, then waits a while for the request.
        const auto call = [&gate, bounded, returned, sawReturn, ended]
        {
            gate.close();
            *sawReturn = returned->wait (bounded ? 5000 : 300);
            *ended = true;
        };
        auto waiting = std::async (std::launch::async,
                                   [&gate, bounded, call, returned, ended]
                                   {
                                       const bool done = bounded ? gate.runOnMessageThreadFor (call, 60000)
                                                                 : gate.runOnMessageThread (call);
                                       const bool endedFirst = ended->load();
                                       returned->signal();
                                       return std::make_pair (done, endedFirst);
                                   });
        for (int i = 0; i < 500 && waiting.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready; ++i)
            harbell::test::pumpMessageLoop (20);
        ASSERT_EQ (waiting.wait_for (std::chrono::seconds (10)), std::future_status::ready);
        const auto [done, endedFirst] = waiting.get();
        EXPECT_EQ (done, ! bounded);
        EXPECT_EQ (endedFirst, ! bounded);
        EXPECT_EQ (sawReturn->load(), bounded);
    }
}
