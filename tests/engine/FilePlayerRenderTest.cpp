#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace enginetest;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
class FilePlayerRender : public ::testing::Test
{
protected:
    static constexpr int N = 512;

    void SetUp() override
    {
        player = std::make_unique<FP>();
        player->initialise();
        player->setPlayConfigDetails (2, 2, 44100.0, N);
        player->prepareToPlay (44100.0, N);
    }

    void TearDown() override
    {
        player.reset();
        harbell::test::pumpMessageLoop (20);
    }

    void set (int param, int value) { player->getParam (param)->setValue (value); }

    /** Hands the player a list of tracks of these lengths, every track already in memory. */
    void load (const std::vector<int>& lengths, int shuffle = 0, int repeat = 0, bool inject = true, int selected = 0)
    {
        set (FP::kShuffleMode, shuffle);
        set (FP::kRepeatMode, repeat);
        list = makeList (lengths, 44100);
        list->m_params->getParam (FP::kSelectedTrack)->setValue (selected);
        player->setTrackList (list.get(), false);
        player->stopReadThreads();
        if (inject)
            for (int i = 0; i < (int) lengths.size(); ++i)
                injectAudio (*player, i, lengths[(size_t) i]);
    }

    juce::AudioBuffer<float> render (int frames = N)
    {
        juce::AudioBuffer<float> buffer (2, frames);
        buffer.clear();
        juce::MidiBuffer midi;
        player->processBlock (buffer, midi);
        return buffer;
    }

    /** Renders the blocks that carry the start-of-track ramp (32 blocks). */
    void playPastFadeIn()
    {
        for (int b = 0; b < 32; ++b)
            render();
    }

    static void expectTrack (const juce::AudioBuffer<float>& buffer, int from, int count, int track,
                             juce::int64 trackPos)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < count; ++i)
                ASSERT_EQ (buffer.getSample (ch, from + i), encoded (track, trackPos + i, ch))
                    << "channel " << ch << " sample " << from + i;
    }

    static void expectSilent (const juce::AudioBuffer<float>& buffer, int from, int count)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < count; ++i)
                ASSERT_EQ (buffer.getSample (ch, from + i), 0.0f) << "channel " << ch << " sample " << from + i;
    }

    std::unique_ptr<FP> player;
    std::unique_ptr<CTrackList> list;
};
} // namespace

TEST_F (FilePlayerRender, StartOfTrackRampRunsOverThe32FirstBlocksThenPlaysExactly)
{
    load ({ 40 * N, 40 * N });
    set (FP::kPlayState, playStatePlay);
    const juce::int64 fadeLength = 32 * N;
    for (int b = 0; b < 33; ++b)
    {
        const auto block = render();
        for (int i = 0; i < N; ++i)
        {
            const juce::int64 pos = (juce::int64) b * N + i;
            const float gain = pos < fadeLength ? (float) pos / (float) fadeLength : 1.0f;
            ASSERT_NEAR (block.getSample (0, i), encoded (0, pos, 0) * gain, 1e-6f) << "block " << b;
        }
    }
    expectTrack (render(), 0, N, 0, 33 * N);
}

TEST_F (FilePlayerRender, GaplessJoinInsideABlockHasNoFadeAndMovesTheSelection)
{
    load ({ 32 * N + 100, 40 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();

    const auto block = render();
    expectTrack (block, 0, 100, 0, 32 * N);
    expectTrack (block, 100, N - 100, 1, 0);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);
    EXPECT_EQ (player->getPosition(), N - 100);

    // The audio thread's writes reach the parameters a moment later, off the audio thread.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kCurrentFile) == 1; }));
    EXPECT_EQ (player->getIntParam (FP::kTrackLength), 44100 * (int) ((40.0 * N) / 44100.0));
    EXPECT_EQ ((int) player->getTrackList().m_params->getParam (FP::kPlayingTrack)->getValue(), 1);
}

TEST_F (FilePlayerRender, TrackEndingOnABlockBoundaryGoesOnInTheNextBlock)
{
    load ({ 33 * N, 40 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    expectTrack (render(), 0, N, 0, 32 * N);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);
    expectTrack (render(), 0, N, 1, 0);
}

TEST_F (FilePlayerRender, ShuffleJoinRampsTheOldTailDownAndTheNewStartUp)
{
    load ({ 32 * N + 100, 32 * N + 100 }, 1);
    const int first = player->getCurrentTrackIndex();
    const int second = 1 - first;
    EXPECT_EQ (player->getNextShuffleIndex(), second);
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    const auto block = render();
    for (int i = 0; i < 100; ++i)
        ASSERT_NEAR (block.getSample (0, i), encoded (first, 32 * N + i, 0) * (1.0f - (float) i / 100.0f), 1e-6f);
    for (int i = 100; i < N; ++i)
        ASSERT_NEAR (block.getSample (0, i), encoded (second, i - 100, 0) * ((float) (i - 100) / (float) (N - 100)),
                     1e-6f);
    EXPECT_EQ (player->getCurrentTrackIndex(), second);
}

TEST_F (FilePlayerRender, NextTrackNotInMemoryGivesSilenceUntilItIsThenPlaysItFromItsStart)
{
    load ({ 32 * N + 100, 40 * N }, 0, 0, false);
    injectAudio (*player, 0, 32 * N + 100);
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    auto block = render();
    expectTrack (block, 0, 100, 0, 32 * N);
    expectSilent (block, 100, N - 100);
    expectSilent (render(), 0, N);
    EXPECT_EQ (player->getPosition(), 0);
    injectAudio (*player, 1, 40 * N);
    expectTrack (render(), 0, N, 1, 0);
}

TEST_F (FilePlayerRender, StopAndPauseFadeOneBlockThenSettle)
{
    struct Case
    {
        int request, settled;
    };
    for (auto c : { Case{ playStateStopping, playStateStop }, Case{ playStatePausing, playStatePause } })
    {
        load ({ 80 * N });
        set (FP::kPlayState, playStatePlay);
        playPastFadeIn();
        set (FP::kPlayState, c.request);
        const auto block = render();
        for (int i = 0; i < N; ++i)
            ASSERT_NEAR (block.getSample (1, i), encoded (0, 32 * N + i, 1) * (1.0f - (float) i / N), 1e-6f);
        EXPECT_EQ (player->getPlayState(), c.settled);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == c.settled; }));
        expectSilent (render(), 0, N);
    }
}

TEST_F (FilePlayerRender, DsdOverPcmAppliesNoRampAnywhere)
{
    load ({ 80 * N });
    set (FP::kDsdOverPcm, 1);
    harbell::test::pumpMessageLoop (250); // the mode change runs on the message thread
    set (FP::kPlayState, playStatePlay);
    expectTrack (render(), 0, N, 0, 0); // no start-of-track ramp
    set (FP::kPlayState, playStateStopping);
    expectTrack (render(), 0, N, 0, N); // no stop ramp
    EXPECT_EQ (player->getPlayState(), playStateStop);
}

TEST_F (FilePlayerRender, DsdOverPcmPlaysOnAcrossAChangeInsideABlockAndStopsAtOneOnTheBlockEnd)
{
    load ({ 2 * N + 100, 2 * N - 100, 3 * N });
    set (FP::kDsdOverPcm, 1);
    harbell::test::pumpMessageLoop (250);
    set (FP::kPlayState, playStatePlay);
    render();
    render();
    auto block = render(); // track 0 ends 100 samples in: track 1 follows in the same block
    expectTrack (block, 0, 100, 0, 2 * N);
    expectTrack (block, 100, N - 100, 1, 0);
    EXPECT_EQ (player->getPlayState(), playStatePlay);
    block = render(); // track 1 ends with the block: track 2 becomes current and play stops
    expectTrack (block, 0, N, 1, N - 100);
    EXPECT_EQ (player->getCurrentTrackIndex(), 2);
    EXPECT_EQ (player->getPlayState(), playStateStop);
}

TEST_F (FilePlayerRender, EndOfTheListFollowsTheRepeatMode)
{
    // Repeat 0: stop, back to the first track.
    load ({ 33 * N, N + 10 });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    render();
    render();
    auto block = render();
    expectTrack (block, 0, 10, 1, N);
    expectSilent (block, 10, N - 10);
    EXPECT_EQ (player->getPlayState(), playStateStop);
    EXPECT_EQ (player->getCurrentTrackIndex(), 0);

    // Repeat 1: wraps to the first track and plays on without a gap.
    load ({ 33 * N, N + 10 }, 0, 1);
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    render();
    render();
    block = render();
    expectTrack (block, 0, 10, 1, N);
    expectTrack (block, 10, N - 10, 0, 0);
    EXPECT_EQ (player->getPlayState(), playStatePlay);

    // Repeat 2: the same track again.
    load ({ 32 * N + 10, 40 * N }, 0, 2);
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    block = render();
    expectTrack (block, 0, 10, 0, 32 * N);
    expectTrack (block, 10, N - 10, 0, 0);
    EXPECT_EQ (player->getCurrentTrackIndex(), 0);
}

TEST_F (FilePlayerRender, AListThatEndedShowsItsFirstTrackWithItsOwnLength)
{
    // A 2 s first track and a 3 s last one: when the list ends on the last, the first is current
    // again with its own length, not the last one's.
    load ({ 2 * 44100, 3 * 44100 + 10 }, 0, 0, true, 1);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kTrackLength) == 3 * 44100; }));
    set (FP::kStartSamplePosition, 3 * 44100 - N);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPosition() == 3 * 44100 - N; }));
    set (FP::kPlayState, playStatePlay);
    for (int b = 0; b < 4 && player->getPlayState() != playStateStop; ++b)
        render();
    ASSERT_EQ (player->getPlayState(), playStateStop);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kCurrentFile) == 0; }));
    EXPECT_EQ (player->getIntParam (FP::kTrackLength), 2 * 44100);
}

TEST_F (FilePlayerRender, TracksShorterThanABlockNeverStall)
{
    load ({ 10, 20, 30 });
    set (FP::kPlayState, playStatePlay);
    // The start ramp spans 32 blocks, so compare against the ramped values.
    const auto block = render();
    const float fade = 32.0f * N;
    int at = 0;
    for (int t = 0; t < 3; ++t)
        for (int i = 0; i < (t + 1) * 10; ++i, ++at)
        {
            const float gain = t == 0 ? (float) i / fade : 1.0f;
            ASSERT_NEAR (block.getSample (0, at), encoded (t, i, 0) * gain, 1e-6f) << "track " << t << " sample " << i;
        }
    expectSilent (block, at, N - at);
    EXPECT_EQ (player->getPlayState(), playStateStop);
}

TEST_F (FilePlayerRender, SeekPastTheEndMovesOnToTheNextTrack)
{
    load ({ 40 * N, 40 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    set (FP::kStartSamplePosition, 1000000);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPosition() == 1000000; }));
    const auto block = render();
    expectTrack (block, 0, N, 1, 0);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);
}

TEST_F (FilePlayerRender, AStartPositionChangeMovesThePlayPositionAndStopReturnsToIt)
{
    load ({ 40 * N });
    set (FP::kStartSamplePosition, 5000);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPosition() == 5000; }));
    set (FP::kPlayState, playStatePlay);
    render();
    render();
    EXPECT_EQ (player->getPosition(), 5000 + 2 * N);
    set (FP::kPlayState, playStateStop);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPosition() == 5000; }));
}

TEST_F (FilePlayerRender, UnavailableTracksAreSkipped)
{
    load ({ 40 * N, 40 * N, 40 * N });
    player->getTrackList().getTrack (0)->m_available = false;
    player->getTrackList().getTrack (1)->m_available = false;
    set (FP::kPlayState, playStatePlay);
    render();
    EXPECT_EQ (player->getCurrentTrackIndex(), 2);
}

TEST_F (FilePlayerRender, ATrackIsNeverPlayedAtAnotherRateThanTheGraphRuns)
{
    load ({ 40 * N });
    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        player->getTrackList().getTrack (0)->m_playbackRate = 48000;
    }
    set (FP::kPlayState, playStatePlay);
    expectSilent (render(), 0, N);
    EXPECT_EQ (player->getPosition(), 0); // waits at its start for the device to follow
    player->prepareToPlay (48000.0, N);
    const auto block = render();
    EXPECT_NE (block.getSample (0, N - 1), 0.0f);
}

TEST_F (FilePlayerRender, SilentBlocksWithoutAReadThreadAskForOneAfterTheThreshold)
{
    load ({ 40 * N }, 0, 0, false);
    ASSERT_EQ (player->getNumReadThreads(), 0);
    set (FP::kPlayState, playStatePlay);
    // (44100 / 1024) * 3 = 129: blocks 1 to 130 count, the 131st asks. The player's lock is held
    // meanwhile (the audio thread never takes it): the service thread cannot take up an ask, which
    // stays to be seen.
    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        for (int b = 0; b < 130; ++b)
            render();
        EXPECT_FALSE (player->isAskingForReadThread()) << "asked before the threshold";
        EXPECT_EQ (player->getNumReadThreads(), 0);
        render();
        EXPECT_TRUE (player->isAskingForReadThread());
    }
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getNumReadThreads() == 1; }, 30000));
}

TEST_F (FilePlayerRender, TheBlockPathAllocatesNothing)
{
    // Plain blocks, a gapless join, a shuffle join, the end of the list and a stop.
    for (int shuffle : { 0, 1 })
    {
        load ({ 3 * N + 7, 2 * N + 3, N / 2 }, shuffle);
        set (FP::kPlayState, playStatePlay);
        juce::AudioBuffer<float> buffer (2, N);
        juce::MidiBuffer midi;
        AllocationCounter::start();
        for (int b = 0; b < 12; ++b)
            player->processBlock (buffer, midi);
        const long allocations = AllocationCounter::stop();
        EXPECT_EQ (allocations, 0) << "shuffle " << shuffle;
        EXPECT_EQ (player->getPlayState(), playStateStop);
    }
}

TEST_F (FilePlayerRender, BlocksPlayOnWhileOtherThreadsHoldTheListLockOrShareANewList)
{
    load ({ 80 * N, 40 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    std::atomic<bool> held{ false }, rendered{ false }, released{ false };
    std::thread holder (
        [&]
        {
            const CRankedLock::ScopedLockType lock (player->getLock());
            held = true;
            // Held until the blocks came back (a ceiling for blocks that wait for the lock).
            for (int waited = 0; ! rendered && waited < 30000; ++waited)
                juce::Thread::sleep (1);
            released = true;
        });
    while (! held)
        juce::Thread::yield();
    expectTrack (render(), 0, N, 0, 32 * N);
    expectTrack (render(), 0, N, 0, 33 * N);
    EXPECT_FALSE (released.load()); // the blocks came back while the lock was still held
    rendered = true;
    holder.join();

    // The same tracks handed over again (as the playlist manager does when it shares its list):
    // the audio thread plays on, gaplessly.
    CTrackList shared;
    shared.copyFrom (&player->getTrackList(), true, -1);
    ASSERT_TRUE (player->setTrackList (&shared, true));
    expectTrack (render(), 0, N, 0, 34 * N);
    player->stopReadThreads();
    EXPECT_EQ (player->getBusyBlocks(), 0);
}

TEST_F (FilePlayerRender, AListBeingReplacedIsWithheldAndItsSilentBlocksAreCounted)
{
    load ({ 80 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn();
    {
        const FP::ListReplacement replacement (*player);
        expectSilent (render(), 0, N);
        expectSilent (render(), 0, N);
    }
    EXPECT_EQ (player->getBusyBlocks(), 2);
    expectTrack (render(), 0, N, 0, 32 * N); // the same list again: play goes on where it was
    set (FP::kPlayState, playStateStop);
    render();
    EXPECT_EQ (player->getBusyBlocks(), 2); // a stopped player is not busy
}

TEST_F (FilePlayerRender, TheAudioThreadRendersWhileTheTimerAndReadThreadsWorkWithoutASilentBlock)
{
    // Every other thread that touches the list at once: the timer, a thread holding the list
    // lock over and over, the release of tracks outside the read-ahead window.
    load ({ 48 * N + 77, 40 * N + 5, 44 * N });
    set (FP::kPlayState, playStatePlay);
    std::atomic<bool> stop{ false };
    std::thread busy (
        [&]
        {
            while (! stop)
            {
                {
                    const CRankedLock::ScopedLockType lock (player->getLock());
                    juce::Thread::sleep (1);
                }
                player->timerCallback();
                juce::Thread::yield();
            }
        });
    std::vector<float> out;
    for (int b = 0; b < 140 && player->getPlayState() == playStatePlay; ++b)
    {
        const auto block = render();
        out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + N);
    }
    stop = true;
    busy.join();

    const std::vector<int> lengths{ 48 * N + 77, 40 * N + 5, 44 * N };
    size_t at = 32 * N; // after the start-of-track ramp
    for (int t = 0; t < 3; ++t)
        for (int i = t == 0 ? 32 * N : 0; i < lengths[(size_t) t]; ++i, ++at)
        {
            ASSERT_LT (at, out.size());
            ASSERT_EQ (out[at], encoded (t, i, 0)) << "track " << t << " sample " << i;
        }
    EXPECT_EQ (player->getBusyBlocks(), 0);
}

TEST_F (FilePlayerRender, PreviousAndNextRequestsAreSilentAndLeadToTheOtherTrackFromItsStart)
{
    load ({ 40 * N, 40 * N, 40 * N }, 0, 0, true, 1);
    set (FP::kPlayState, playStatePlay);
    render();
    render();
    ASSERT_EQ (player->getPosition(), 2 * N);

    // "Previous" is a request for the keys and the remote: the player only rewinds and is silent.
    set (FP::kPlayState, playStatePrevious);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPosition() == 0; }));
    expectSilent (render(), 0, N);

    // What they do with it: the track before, from its start.
    set (FP::kCurrentFile, 0);
    player->onSetFile();
    set (FP::kPlayState, playStatePlay);
    auto block = render();
    const float fade = 32.0f * N;
    EXPECT_EQ (block.getSample (0, 0), 0.0f);
    EXPECT_NEAR (block.getSample (0, N - 1), encoded (0, N - 1, 0) * (float) (N - 1) / fade, 1e-6f);

    // "Next": the index that follows, then the same path.
    set (FP::kPlayState, playStateNext);
    expectSilent (render(), 0, N);
    const int next = player->getNextTrackIndex();
    EXPECT_EQ (next, 1);
    set (FP::kCurrentFile, next);
    player->onSetFile();
    set (FP::kPlayState, playStatePlay);
    block = render();
    EXPECT_NEAR (block.getSample (1, N - 1), encoded (1, N - 1, 1) * (float) (N - 1) / fade, 1e-6f);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);
}

// Play-now, next and previous make another track current before the stop that ends the old one is
// rendered: that fade is the old track's own, and the new track starts at its beginning, whatever
// position the old one had reached (a new track shorter than that position was taken for ended,
// and the one after it was made current and named as playing).
TEST_F (FilePlayerRender, ATrackMadeCurrentStartsAtItsBeginningAndTheStopFadesTheOldOne)
{
    load ({ 80 * N, 10 * N, 40 * N });
    set (FP::kPlayState, playStatePlay);
    playPastFadeIn(); // 32 blocks into the first track, past the second one's length
    set (FP::kCurrentFile, 1);
    set (FP::kPlayState, playStateStopping);
    const auto fade = render();
    for (int i = 0; i < N; ++i)
        ASSERT_NEAR (fade.getSample (1, i), encoded (0, 32 * N + i, 1) * (1.0f - (float) i / N), 1e-6f);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);
    harbell::test::pumpMessageLoop (50);
    EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 1);

    player->onSetFile();
    set (FP::kPlayState, playStatePlay);
    EXPECT_EQ ((int) player->getTrackList().m_params->getParam (FP::kPlayingTrack)->getValue(), 1);
    const float fadeIn = 32.0f * N;
    auto block = render();
    EXPECT_NEAR (block.getSample (1, N - 1), encoded (1, N - 1, 1) * (float) (N - 1) / fadeIn, 1e-6f);
    EXPECT_EQ (player->getCurrentTrackIndex(), 1);

    // Without a stop between (the index alone changes while playing): the same, from its start.
    render();
    set (FP::kCurrentFile, 0);
    block = render();
    EXPECT_NEAR (block.getSample (0, N - 1), encoded (0, N - 1, 0) * (float) (N - 1) / fadeIn, 1e-6f);
    EXPECT_EQ (player->getCurrentTrackIndex(), 0);
    EXPECT_EQ (player->getPosition(), N);
}
