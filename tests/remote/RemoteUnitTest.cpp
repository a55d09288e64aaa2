// The bridge's scales, track orders, JSON answers and request gate, without the service.

#include "remote/RemoteJson.h"
#include "remote/RemoteRequestGate.h"
#include "remote/RemoteScales.h"
#include "remote/VeloraRemoteManager.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <future>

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
    // A request thread asks for the message thread while this (message) thread does not run its
    // loop: closing the gate must let it go without running the call.
    auto waiting = std::async (std::launch::async,
                               [&]
                               {
                                   const bool done = gate.runOnMessageThread ([&] { ran = true; });
                                   RemoteRequestGate::MessageLock lock (gate);
                                   gate.leave();
                                   return std::make_pair (done, lock.isLocked());
                               });
    juce::Thread::sleep (100);
    gate.close();
    ASSERT_TRUE (gate.waitUntilIdle (5000));
    const auto [done, locked] = waiting.get();
    EXPECT_FALSE (done);
    EXPECT_FALSE (locked);
    EXPECT_FALSE (gate.enter());
    harbell::test::pumpMessageLoop (50);
    EXPECT_FALSE (ran) << "a cancelled call must not run later";
}
