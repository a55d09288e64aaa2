#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "LoopbackHttpServer.h"
#include "media/DsdAudioFormat.h"

#include "DsfWriter.h"

#include <gtest/gtest.h>

#include <set>

using namespace enginetest;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
class FilePlayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        player = std::make_unique<FP>();
        player->initialise();
    }
    void TearDown() override
    {
        player.reset();
        harbell::test::pumpMessageLoop (20);
    }
    void set (int param, int value) { player->getParam (param)->setValue (value); }

    std::unique_ptr<FP> player;
};

std::unique_ptr<CTrack> trackAt (int rate, const juce::String& type = {})
{
    auto track = std::make_unique<CTrack>();
    track->m_sampleRate = rate;
    track->m_fileType = type;
    return track;
}
} // namespace

TEST_F (FilePlayer, BuildsItsSixteenParametersFromTheTable)
{
    auto* set = player->getParamSet();
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (set->getNumValues(), 16);
    EXPECT_EQ (set->getParam (FP::kPlayState)->NameLong, "Play State");
    EXPECT_EQ (set->getParam (FP::kPercentLoaded)->NameShort, "Precent Loaded");
    EXPECT_EQ ((int) set->getParam (FP::kCurrentFile)->getValue(), -1);
    EXPECT_EQ (player->getName(), "Mirel File Player");
}

TEST_F (FilePlayer, ChoosesTheDeviceRateForEachTrack)
{
    struct Case
    {
        const char* what;
        juce::Array<double> deviceRates;
        int maxRate, upSample, dsdOverPcm, trackRate;
        const char* type;
        int expected;
    };
    const Case cases[] = {
        { "96k PCM on a 44.1/48k device", { 44100, 48000 }, 48000, 0, 0, 96000, "", 48000 },
        { "22.05k PCM", { 44100, 48000 }, 48000, 0, 0, 22050, "", 44100 },
        { "11.025k PCM: its own rate", { 44100, 48000 }, 48000, 0, 0, 11025, "", 11025 },
        { "up-sampling 44.1k", { 44100, 48000, 88200, 96000, 176400, 192000 }, 192000, 1, 0, 44100, "", 176400 },
        { "up-sampling 48k", { 44100, 48000, 96000 }, 96000, 1, 0, 48000, "", 96000 },
        { "DSD over PCM, highest 192k", { 44100, 192000 }, 192000, 0, 1, 2822400, "DSD", 176400 },
        { "DSD converted, highest 96k", { 44100, 96000 }, 96000, 0, 0, 2822400, "DSD", 88200 },
        { "384k without up-sampling", { 44100, 48000, 96000 }, 96000, 0, 0, 384000, "", 96000 },
        { "352.8k falls to 176.4k", { 44100, 176400 }, 176400, 0, 0, 352800, "", 176400 },
        { "88.2k on a device without it", { 44100, 48000 }, 48000, 0, 0, 88200, "", 44100 },
    };
    for (const auto& c : cases)
    {
        player->setDeviceRates (c.deviceRates);
        set (FP::kMaxDeviceRate, c.maxRate);
        set (FP::kUpSample, c.upSample);
        set (FP::kDsdOverPcm, c.dsdOverPcm);
        harbell::test::pumpUntil ([&] { return player->getMaxDeviceRate() == c.maxRate; });
        auto track = trackAt (c.trackRate, c.type);
        EXPECT_EQ (player->chooseDeviceRate (track.get()), c.expected) << c.what;
    }
}

TEST_F (FilePlayer, SetTrackListCopiesAtMost2000Tracks)
{
    for (auto [given, kept] : { std::pair<int, int>{ 2500, 2000 }, std::pair<int, int>{ 2000, 2000 } })
    {
        auto list = makeList (std::vector<int> ((size_t) given, 100), 44100);
        player->setTrackList (list.get(), false);
        EXPECT_EQ (player->getTrackList().getNumTracks(), kept);
        EXPECT_EQ (player->getIntParam (FP::kTotalTracks), kept);
    }
}

TEST_F (FilePlayer, ShareOnlyTakesTheSameTracksAndChangesNoParameter)
{
    auto first = makeList ({ 100, 100, 100 }, 44100);
    first->m_params->getParam (FP::kSelectedTrack)->setValue (2);
    player->setTrackList (first.get(), false);
    ASSERT_EQ (player->getIntParam (FP::kCurrentFile), 2);

    auto shared = makeList ({ 100, 100, 100, 100, 100 }, 44100);
    EXPECT_TRUE (player->setTrackList (shared.get(), true));
    EXPECT_EQ (player->getTrackList().getTrack (4), shared->getTrack (4));
    EXPECT_EQ (player->getIntParam (FP::kTotalTracks), 3);
    EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 2);
}

TEST_F (FilePlayer, NoSelectionStartsAtTheFirstTrackOrARandomOneWhenShuffling)
{
    auto list = makeList ({ 100, 100, 100, 100, 100, 100 }, 44100);
    list->m_params->getParam (FP::kSelectedTrack)->setValue (-1);
    player->setTrackList (list.get(), false);
    EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 0);

    set (FP::kShuffleMode, 1);
    std::set<int> starts;
    for (int run = 0; run < 20; ++run)
    {
        player->setTrackList (list.get(), false);
        const int current = player->getIntParam (FP::kCurrentFile);
        const int prepared = player->getNextShuffleIndex();
        ASSERT_GE (current, 0);
        ASSERT_LT (current, 6);
        ASSERT_GE (prepared, 0);
        ASSERT_NE (prepared, current);
        starts.insert (current);
    }
    EXPECT_GT (starts.size(), 1u);
}

TEST_F (FilePlayer, NextTrackIndexFollowsRepeatAndShuffle)
{
    auto list = makeList ({ 100, 100, 100, 100, 100, 100 }, 44100);
    list->m_params->getParam (FP::kSelectedTrack)->setValue (5);
    player->setTrackList (list.get(), false);

    set (FP::kRepeatMode, 2);
    EXPECT_EQ (player->getNextTrackIndex(), 5);
    for (int repeat : { 1, 3 })
    {
        set (FP::kRepeatMode, repeat);
        EXPECT_EQ (player->getNextTrackIndex(), 0) << repeat;
    }
    set (FP::kPlayState, playStatePlay);
    set (FP::kRepeatMode, 0);
    EXPECT_EQ (player->getNextTrackIndex(), 6);
    EXPECT_EQ (player->getIntParam (FP::kPlayState), playStateStop);

    // In shuffle mode the prepared track is the next one, not the one after it.
    set (FP::kShuffleMode, 1);
    list->m_params->getParam (FP::kSelectedTrack)->setValue (0);
    player->setTrackList (list.get(), false);
    const int prepared = player->getNextShuffleIndex();
    ASSERT_GE (prepared, 0);
    EXPECT_EQ (player->getNextTrackIndex(), prepared);
    EXPECT_EQ (player->getNextShuffleIndex(), -1);
}

TEST_F (FilePlayer, NextAfterShuffleIsTurnedOnIsNeverTheTrackPlaying)
{
    // A list made while playing in order, then shuffle turned on and Next asked for, from every
    // track and with the player's draws in many states.
    auto list = makeList ({ 100, 100, 100, 100, 100, 100 }, 44100);
    for (int round = 0; round < 8; ++round)
        for (int current = 0; current < 6; ++current)
        {
            set (FP::kShuffleMode, 0);
            set (FP::kRepeatMode, 1);
            list->m_params->getParam (FP::kSelectedTrack)->setValue (current);
            player->setTrackList (list.get(), false);
            ASSERT_EQ (player->getCurrentTrackIndex(), current);
            set (FP::kShuffleMode, 1);
            const int next = player->getNextTrackIndex();
            EXPECT_NE (next, current) << "Next replays track " << current << " (round " << round << ")";
            EXPECT_GE (next, 0);
            EXPECT_LT (next, 6);
        }
}

TEST_F (FilePlayer, ShufflePlaysEveryTrackOnceInThePreparedOrderThenStops)
{
    constexpr int N = 256;
    player->setPlayConfigDetails (2, 2, 44100.0, N);
    player->prepareToPlay (44100.0, N);
    set (FP::kShuffleMode, 1);
    const std::vector<int> lengths (7, 3 * N + 11);
    auto list = makeList (lengths, 44100);
    list->m_params->getParam (FP::kSelectedTrack)->setValue (-1);
    player->setTrackList (list.get(), false);
    player->stopReadThreads();
    for (int i = 0; i < 7; ++i)
        injectAudio (*player, i, lengths[(size_t) i]);
    set (FP::kPlayState, playStatePlay);

    std::vector<int> order{ player->getCurrentTrackIndex() };
    int preparedChanges = 0;
    juce::AudioBuffer<float> buffer (2, N);
    juce::MidiBuffer midi;
    for (int b = 0; b < 200 && player->getPlayState() == playStatePlay; ++b)
    {
        // Let the timer prepare the next track now and then, as it does while playing.
        if (b % 3 == 0)
            harbell::test::pumpMessageLoop (110);
        const int prepared = player->getNextShuffleIndex();
        player->processBlock (buffer, midi);
        const int now = player->getCurrentTrackIndex();
        if (now != order.back() && player->getPlayState() == playStatePlay)
        {
            if (prepared >= 0)
            {
                EXPECT_EQ (now, prepared) << "the prepared track plays next";
                ++preparedChanges;
            }
            order.push_back (now);
        }
    }
    EXPECT_EQ (player->getPlayState(), playStateStop);
    EXPECT_EQ (order.size(), 7u);
    EXPECT_EQ (std::set<int> (order.begin(), order.end()).size(), 7u) << "every track exactly once";
    // The timer runs during every track, so changes to a prepared track happen (all six here).
    EXPECT_GT (preparedChanges, 0) << "no change was to a prepared track: the order went unchecked";
}

TEST (FilePlayerShuffle, TurnedOnAtAnyTrackPlaysEachOtherTrackOnceNeverThePlayingOneAgain)
{
    // Four tracks played in order from the first; shuffle comes on while track `at` plays. From
    // then on each other track plays once and the one playing is not heard again; without repeat
    // the list then ends, with repeat-all it goes on. The player's draws are seeded: every case
    // meets the same ones at every run.
    constexpr int N = 256, kTracks = 4;
    for (const int repeat : { 0, 1 })
        for (int at = 0; at < kTracks; ++at)
        {
            SCOPED_TRACE ("shuffle turned on at track " + std::to_string (at) + ", repeat " + std::to_string (repeat));
            FP player;
            player.initialise();
            player.setPlayConfigDetails (2, 2, 44100.0, N);
            player.prepareToPlay (44100.0, N);
            player.getParam (FP::kRepeatMode)->setValue (repeat);
            const std::vector<int> lengths ((size_t) kTracks, 3 * N + 11);
            auto list = makeList (lengths, 44100);
            list->m_params->getParam (FP::kSelectedTrack)->setValue (0);
            player.setTrackList (list.get(), false);
            player.stopReadThreads();
            for (int i = 0; i < kTracks; ++i)
                injectAudio (player, i, lengths[(size_t) i]);
            player.getParam (FP::kPlayState)->setValue (playStatePlay);

            juce::AudioBuffer<float> buffer (2, N);
            juce::MidiBuffer midi;
            for (int b = 0; b < 100 && player.getCurrentTrackIndex() != at; ++b)
                player.processBlock (buffer, midi);
            ASSERT_EQ (player.getCurrentTrackIndex(), at) << "the list did not play in order up to the track";
            player.getParam (FP::kShuffleMode)->setValue (1);
            harbell::test::pumpMessageLoop (110); // the change reaches the player as it does while playing

            std::vector<int> after;
            for (int b = 0; b < 200 && player.getPlayState() == playStatePlay && (int) after.size() < kTracks - 1; ++b)
            {
                if (b % 3 == 0)
                    harbell::test::pumpMessageLoop (20); // the timer prepares the next track now and then
                const int before = player.getCurrentTrackIndex();
                player.processBlock (buffer, midi);
                if (const int now = player.getCurrentTrackIndex();
                    now != before && player.getPlayState() == playStatePlay)
                    after.push_back (now);
            }
            std::string heard;
            for (int i : after)
                heard += std::to_string (i) + " ";
            ASSERT_EQ ((int) after.size(), kTracks - 1) << "heard after the switch: " << heard;
            EXPECT_EQ (std::set<int> (after.begin(), after.end()).size(), (size_t) (kTracks - 1))
                << "a track twice: " << heard;
            EXPECT_EQ (std::count (after.begin(), after.end(), at), 0) << "the track playing came again: " << heard;

            // The pass is over: without repeat the last of them ends the list, with repeat it goes on.
            for (int b = 0; b < 20 && player.getPlayState() == playStatePlay; ++b)
                player.processBlock (buffer, midi);
            EXPECT_EQ (player.getPlayState(), repeat == 0 ? playStateStop : playStatePlay);
            player.stopReadThreads();
        }
}

TEST_F (FilePlayer, SavedStateRestoresTheParameters)
{
    set (FP::kRepeatMode, 3);
    set (FP::kDsdGain, -4);
    juce::MemoryBlock state;
    player->getStateInformation (state);
    FP other;
    other.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (other.getIntParam (FP::kRepeatMode), 3);
    EXPECT_EQ (other.getIntParam (FP::kDsdGain), -4);
    const char junk[] = "not a state";
    other.setStateInformation (junk, (int) sizeof (junk));
    EXPECT_EQ (other.getIntParam (FP::kRepeatMode), 3);
}

// The copy a hand-over makes is freed on the thread that made it (a request thread): it must leave
// no change message waiting for the message thread, which would deliver it to a freed value.
TEST_F (FilePlayer, TheCopyForAHandOverLeavesNoChangeMessageWaiting)
{
    struct Counter : juce::Value::Listener
    {
        void valueChanged (juce::Value&) override { ++count; }
        int count = 0;
    };
    auto list = std::make_unique<CTrackList>();
    list->m_tracks.push_back (std::make_shared<CTrack>());
    list->m_tracks.push_back (std::make_shared<CTrack>());
    for (int i = 0; i < list->m_params->getNumValues(); ++i)
        list->m_params->getParam (i)->setValue (1); // every value differs from the new list's
    harbell::test::pumpMessageLoop (20);

    const auto copy = FP::makePlayerCopy (*list);
    ASSERT_EQ (copy->getNumTracks(), 2);
    // A listener on each of the copy's values hears whatever message is waiting for it.
    Counter counter;
    std::vector<std::unique_ptr<juce::Value>> probes;
    for (int i = 0; i < copy->m_params->getNumValues(); ++i)
    {
        auto* value = copy->m_params->getParam (i);
        EXPECT_EQ ((int) value->getValue(), 1) << "the copy carries the list's values";
        probes.push_back (std::make_unique<juce::Value> (value->getValueObject()));
        probes.back()->addListener (&counter);
    }
    harbell::test::pumpMessageLoop (50);
    EXPECT_EQ (counter.count, 0) << "change messages were left waiting for the copy's values";
    probes.clear();

    // The player's own list still tells its listeners.
    player->setTrackList (list.get(), false);
    harbell::test::pumpMessageLoop (20);
    EXPECT_EQ ((int) player->getTrackList().m_params->getParam (FP::kSelectedTrack)->getValue(), 1);
}

TEST_F (FilePlayer, TheDeviceRateOfADsdFileIsTheRateTheReaderPresentsItAt)
{
    // For every highest device rate and DSD rate: when the reader presents DoP, the device runs at
    // exactly that rate (DoP words cannot be converted); otherwise converted PCM, which can.
    const juce::Array<double> standard{ 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000 };
    set (FP::kDsdOverPcm, 1);
    for (int top : { 96000, 192000, 352800, 384000, 705600, 768000 })
        for (int dsdRate : { 2822400, 5644800, 11289600 })
        {
            SCOPED_TRACE ("top " + std::to_string (top) + ", DSD " + std::to_string (dsdRate));
            juce::Array<double> rates;
            for (double r : standard)
                if (r <= top)
                    rates.add (r);
            player->setDeviceRates (rates);
            set (FP::kMaxDeviceRate, top);
            harbell::test::pumpUntil ([&] { return player->getMaxDeviceRate() == top; });
            auto track = trackAt (dsdRate, "DSD file");
            const int chosen = player->chooseDeviceRate (track.get());

            harbell::fixtures::DsfSpec spec;
            spec.dsdRate = dsdRate;
            spec.seconds = 0.01;
            spec.constantByte = 0x69;
            DsdAudioFormat format;
            std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (
                new juce::MemoryInputStream (harbell::fixtures::makeDsf (spec), true), true, 1, top, 0.0));
            ASSERT_NE (reader, nullptr);
            auto* dsd = dynamic_cast<DsdAudioFormatReader*> (reader.get());
            ASSERT_NE (dsd, nullptr);
            if (dsd->isDoP())
                EXPECT_EQ (chosen, (int) reader->sampleRate) << "DoP is presented at " << reader->sampleRate;
            else
                EXPECT_TRUE (rates.contains (chosen) || chosen == 44100) << chosen;
        }
}

TEST_F (FilePlayer, TheTrackLengthOfALongTrackAtAHighRateHoldsMoreThan32Bits)
{
    player->setDeviceRates ({ 44100, 88200, 176400, 352800 });
    set (FP::kMaxDeviceRate, 352800);
    harbell::test::pumpUntil ([&] { return player->getMaxDeviceRate() == 352800; });
    auto list = makeList ({ 100 }, 352800);
    list->getTrack (0)->EndPosition = 7000.0; // almost two hours: 2,469,600,000 samples
    player->setTrackList (list.get(), false);
    ASSERT_EQ (player->getTrackList().getTrack (0)->m_playbackRate, 352800);
    EXPECT_EQ ((juce::int64) player->getParam (FP::kTrackLength)->getValue(), (juce::int64) 352800 * 7000);
}

TEST_F (FilePlayer, ANewListDoesNotWaitForAServerThatNeverAnswers)
{
    // A server that takes the connection and never answers: the read thread's probe of the track
    // hangs. Replacing the list stops the read thread under the player's lock; it must not wait
    // for the probe's own time limit meanwhile.
    // It answers after 15 s: far longer than the stop may take, and within the probe's own limit,
    // so a probe that was waited out gets the answer.
    harbell::mocks::LoopbackHttpServer server (
        [] (const harbell::mocks::LoopbackHttpServer::Request&)
        {
            harbell::mocks::LoopbackHttpServer::Reply reply;
            reply.delayMs = 15000;
            return reply;
        });
    auto list = makeList ({ 44100 }, 44100);
    list->getTrack (0)->File = juce::String (server.url ("/track.wav"));
    list->getTrack (0)->m_availableForStreaming = true;
    player->setTrackList (list.get(), false);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return server.requests().size() == 1; }, 30000))
        << "the probe never reached the server";

    auto other = makeList ({ 100 }, 44100);
    player->setTrackList (other.get(), false);
    // The list was replaced while the server still held its answer back, and the probe was given
    // up, not left to wait.
    EXPECT_EQ (server.answered(), 0) << "the player's lock was held while the probe hung";
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return server.clientLeftBeforeTheAnswer() == 1; }))
        << "the probe was left waiting for the server";
}
