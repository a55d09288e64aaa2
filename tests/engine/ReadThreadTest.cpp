#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "engine/CAudioFileReadThread.h"
#include "engine/CEngineServices.h"
#include "media/CMirelAudioFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

using namespace enginetest;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
std::map<std::string, long> readThreadSwitches();

/** A player whose read thread works on real files. */
class ReadAhead : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = harbell::test::makeTempFolder ("engine-read");
        for (int i = 0; i < 10; ++i)
            files.push_back (writeEncodedWav (folder, i, kFrames, 44100.0));
        player = std::make_unique<FP>();
        player->initialise();
    }
    void TearDown() override
    {
        player.reset();
        FP::setMemoryBudget (0x40000000);
        harbell::test::pumpMessageLoop (20);
    }

    void load (int selected, int shuffle = 0)
    {
        player->getParam (FP::kShuffleMode)->setValue (shuffle);
        list = makeList (std::vector<int> (10, kFrames), 44100, files);
        list->m_params->getParam (FP::kSelectedTrack)->setValue (selected);
        player->setTrackList (list.get(), false);
    }

    // Until `count` of the player's read threads sleep (CAudioFileReadThread::sleepingReadersOf):
    // each loads nothing until something wakes it.
    bool sleepingReaders (int count)
    {
        return harbell::test::pumpUntil (
            [&] { return CAudioFileReadThread::sleepingReadersOf (player.get()) == count; }, 30000);
    }

    // The read threads' switches once the player's reader sleeps and nothing posted so far wakes
    // it: the messages posted meanwhile (the player's notes of what changed, which may wake the
    // reader) are delivered and the reader sleeps again, until a delivery leaves it as it was.
    // Empty when it never settles.
    std::map<std::string, long> settledReadThreadSwitches()
    {
        auto before = readThreadSwitches();
        for (int round = 0; round < 100; ++round)
        {
            if (! sleepingReaders (1) || ! deliverPostedMessages() || ! sleepingReaders (1))
                break;
            auto now = readThreadSwitches();
            if (now == before)
                return now;
            before = std::move (now);
        }
        return {};
    }

    // Every message posted so far is delivered (in order: one posted now comes after them).
    static bool deliverPostedMessages()
    {
        auto delivered = std::make_shared<std::atomic<bool>> (false);
        juce::MessageManager::callAsync ([delivered] { *delivered = true; });
        return harbell::test::pumpUntil ([&] { return delivered->load(); }, 30000);
    }

    std::vector<int> held() const
    {
        std::vector<int> indices;
        for (int i = 0; i < player->getTrackList().getNumTracks(); ++i)
            if (player->getTrackList().getTrack (i)->m_sampleBuffer.load() != nullptr)
                indices.push_back (i);
        return indices;
    }

    bool holds (const std::vector<int>& expected)
    {
        return harbell::test::pumpUntil (
            [&]
            {
                if (held() != expected)
                    return false;
                for (int i : expected)
                    if (! player->isTrackReady (i))
                        return false;
                return true;
            },
            30000);
    }

    static constexpr int kFrames = 4410;
    juce::File folder;
    std::vector<juce::File> files;
    std::unique_ptr<FP> player;
    std::unique_ptr<CTrackList> list;
};

/** Voluntary context switches (sleep-and-wake) of this process's read threads, by thread id. */
std::map<std::string, long> readThreadSwitches()
{
    return voluntarySwitchesByThread ("File Read");
}

long switchesSince (const std::map<std::string, long>& start)
{
    long total = 0;
    for (const auto& [tid, count] : readThreadSwitches())
        total += count - (start.count (tid) != 0 ? start.at (tid) : 0);
    return total;
}

class StreamResolverDouble : public CStreamUrlResolver
{
public:
    bool resolveStreamUrl (CTrack& track, juce::Thread*) override
    {
        ++calls;
        track.TempStreamUrl = address;
        track.m_streamUrlTime = juce::Time::currentTimeMillis() / 1000;
        return true;
    }
    juce::String address;
    std::atomic<int> calls{ 0 };
};

/** Holds the read thread inside its load (where a slow network fetch would keep it) until let go,
    deaf to the thread's exit request as a fetch in progress can be. */
class HoldingResolver : public CStreamUrlResolver
{
public:
    bool resolveStreamUrl (CTrack&, juce::Thread*) override
    {
        entered.signal();
        letGo.wait (20000);
        return false; // no address: the load ends without touching the track's audio
    }
    juce::WaitableEvent entered, letGo;
};
} // namespace

// A read thread started held (before the player's lock) touches no track until released, and
// ends when asked without ever being released.
TEST_F (ReadAhead, AHeldReadThreadReadsNothingUntilReleased)
{
    load (0);
    ASSERT_TRUE (holds ({ 0, 1 }));
    auto other = makeList (std::vector<int> (10, kFrames), 44100, files);
    auto untouched = [&]
    {
        for (auto& track : other->m_tracks)
            if (track->m_loading || track->m_loaded || track->m_sampleBuffer.load() != nullptr)
                return false;
        return true;
    };
    // The player's own reader sleeps with nothing to load; the held one waits for its release
    // beside it.
    ASSERT_TRUE (sleepingReaders (1));
    {
        CAudioFileReadThread never ("never", player.get(), other.get(), true);
        never.startThread();
        ASSERT_TRUE (sleepingReaders (2)) << "the held thread never began to wait for its release";
        EXPECT_TRUE (never.stopThread (5000));
    }
    EXPECT_TRUE (untouched());

    CAudioFileReadThread held ("held", player.get(), other.get(), true);
    held.startThread();
    ASSERT_TRUE (sleepingReaders (2)) << "the held thread never began to wait for its release";
    EXPECT_TRUE (untouched());
    held.release();
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return other->getTrack (0)->m_sampleBuffer.load() != nullptr; }));
    EXPECT_TRUE (held.stopThread (5000));
}

TEST_F (ReadAhead, KeepsTheCurrentAndTheNextTrackAndReleasesTheRest)
{
    load (3);
    ASSERT_TRUE (holds ({ 3, 4 }));
    // The loaded audio is the file's.
    auto* buffer = player->getTrackList().getTrack (4)->m_sampleBuffer.load();
    EXPECT_EQ (buffer->getNumSamples(), kFrames);
    EXPECT_EQ (buffer->getSample (1, 100), encoded (4, 100, 1));

    // Moving on releases what is behind.
    player->getParam (FP::kCurrentFile)->setValue (7);
    player->onSetFile();
    ASSERT_TRUE (holds ({ 7, 8 }));
}

TEST_F (ReadAhead, ACurrentFileOutsideTheListLoadsTheFirstTracks)
{
    load (0);
    ASSERT_TRUE (holds ({ 0, 1 }));
    player->getParam (FP::kCurrentFile)->setValue (-1);
    player->onSetFile();
    ASSERT_TRUE (holds ({ 0, 1 }));
}

TEST_F (ReadAhead, ShuffleKeepsTheCurrentAndThePreparedTrack)
{
    load (-1, 1);
    const int current = player->getCurrentTrackIndex();
    const int prepared = player->getNextShuffleIndex();
    ASSERT_NE (current, prepared);
    std::vector<int> expected{ std::min (current, prepared), std::max (current, prepared) };
    ASSERT_TRUE (holds (expected));
}

TEST_F (ReadAhead, AnUnavailableTrackIsNotLoaded)
{
    list = makeList (std::vector<int> (10, kFrames), 44100, files);
    list->getTrack (5)->m_available = false;
    list->m_params->getParam (FP::kSelectedTrack)->setValue (4);
    player->setTrackList (list.get(), false);
    ASSERT_TRUE (holds ({ 4 }));
    ASSERT_TRUE (sleepingReaders (1)) << "the reader never went to sleep";
    EXPECT_EQ (held(), (std::vector<int>{ 4 }));
}

TEST_F (ReadAhead, TheBudgetHoldsBackTheNextTrackUntilTheCurrentOneIsReleased)
{
    // Room for less than two tracks (one is 2 channels x 4410 frames x 4 bytes).
    FP::setMemoryBudget (2 * kFrames * 4 - 1);
    load (2);
    ASSERT_TRUE (holds ({ 2 }));
    // The reader found no room for the next track: it sleeps before it tries again.
    ASSERT_TRUE (sleepingReaders (1)) << "the reader never went to sleep";
    EXPECT_EQ (held(), (std::vector<int>{ 2 })) << "the next track waits for room";

    player->getParam (FP::kCurrentFile)->setValue (6);
    player->onSetFile();
    ASSERT_TRUE (holds ({ 6 })) << "the old track is evicted and the new current one loaded";
}

// With nothing to load the read thread sleeps (it used to look every 200 ms), and each change of
// what it keeps wakes it: the audio thread playing into the next track, the repeat mode.
TEST_F (ReadAhead, AnIdleReadThreadSleepsUntilThePlayerMovesOn)
{
    constexpr int N = 256;
    player->setPlayConfigDetails (2, 2, 44100.0, N);
    player->prepareToPlay (44100.0, N);
    load (0);
    ASSERT_TRUE (holds ({ 0, 1 }));
    // Counted from when the reader sleeps with nothing left to wake it (its last steps after a
    // load, such as a lock it waits for on a busy machine, and the wake-ups the load's own changes
    // bring, are not idling).
    const auto idle = settledReadThreadSwitches();
    ASSERT_FALSE (idle.empty()) << "the reader never settled";
    harbell::test::pumpMessageLoop (1000);
    EXPECT_LE (switchesSince (idle), 1) << "an idle read thread woke up";

    // The audio thread moves on by itself at the end of the track; nothing else tells the reader.
    player->getParam (FP::kPlayState)->setValue (playStatePlay);
    juce::AudioBuffer<float> buffer (2, N);
    juce::MidiBuffer midi;
    for (int i = 0; i < 1000 && player->getCurrentTrackIndex() == 0; ++i)
        player->processBlock (buffer, midi);
    ASSERT_EQ (player->getCurrentTrackIndex(), 1);
    player->getParam (FP::kPlayState)->setValue (playStateStop);
    EXPECT_TRUE (holds ({ 1, 2 })) << "the reader did not follow the audio thread";

    // At the end of the list, repeating makes the first track the following one.
    load (9);
    ASSERT_TRUE (holds ({ 9 }));
    const auto atEnd = settledReadThreadSwitches();
    ASSERT_FALSE (atEnd.empty()) << "the reader never settled";
    harbell::test::pumpMessageLoop (500);
    EXPECT_LE (switchesSince (atEnd), 1);
    player->getParam (FP::kRepeatMode)->setValue (1);
    EXPECT_TRUE (holds ({ 0, 9 })) << "the reader did not see the repeat mode";
}

TEST_F (ReadAhead, StreamedTracksGetTheirAddressFromTheResolver)
{
    StreamResolverDouble resolver;
    resolver.address = files[9].getFullPathName();
    CEngineServices::setStreamUrlResolver (&resolver);
    list = makeList ({ kFrames }, 44100);
    list->getTrack (0)->TidalId = "12345";
    player->setTrackList (list.get(), false);
    const bool loaded = harbell::test::pumpUntil ([&] { return player->isTrackReady (0); }, 8000);
    CEngineServices::setStreamUrlResolver (nullptr);
    ASSERT_TRUE (loaded);
    EXPECT_GE (resolver.calls.load(), 1);
    EXPECT_EQ (player->getTrackList().getTrack (0)->m_sampleBuffer.load()->getSample (0, 7), encoded (9, 7, 0));
}

TEST_F (ReadAhead, TheCallbackFollowsTheLoaderStatus)
{
    CTrack track;
    track.m_playable = true;
    CAudioFileReadCallback callback (&track);
    callback.audioFileCallback (2);
    EXPECT_FALSE (track.m_loaded);
    callback.audioFileCallback (3);
    EXPECT_TRUE (track.m_loaded);
    EXPECT_TRUE (track.m_playable);
    callback.audioFileCallback (-1);
    EXPECT_FALSE (track.m_loaded);
    EXPECT_FALSE (track.m_playable);
    CAudioFileReadCallback none (nullptr);
    none.audioFileCallback (3); // no track: nothing to do, no crash
}

TEST_F (ReadAhead, TheAudioThreadNeverReadsAReleasedBuffer)
{
    // One thread renders without pause while the current track jumps around the list, so the
    // read thread keeps releasing and loading. Every sample that comes out must be a value of
    // some track, never freed memory.
    constexpr int N = 256;
    player->setPlayConfigDetails (2, 2, 44100.0, N);
    player->prepareToPlay (44100.0, N);
    load (0);
    player->getParam (FP::kRepeatMode)->setValue (1);
    player->getParam (FP::kPlayState)->setValue (playStatePlay);
    std::atomic<bool> stop{ false };
    std::atomic<long> bad{ 0 }, blocks{ 0 };
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, N);
            juce::MidiBuffer midi;
            while (! stop)
            {
                player->processBlock (buffer, midi);
                ++blocks;
                for (int i = 0; i < N; ++i)
                {
                    const float v = buffer.getSample (0, i);
                    if (v != 0.0f && (v < 0.0f || v >= 11.0f * 16384.0f / 1048576.0f || ! std::isfinite (v)))
                        ++bad;
                }
            }
        });
    juce::Random random (42);
    for (int step = 0; step < 40; ++step)
    {
        player->getParam (FP::kCurrentFile)->setValue (random.nextInt (10));
        if (step % 2 == 0)
            player->onSetFile();
        harbell::test::pumpMessageLoop (25);
    }
    stop = true;
    audio.join();
    EXPECT_EQ (bad.load(), 0);
    EXPECT_GT (blocks.load(), 100);
}

TEST_F (ReadAhead, ChangingTheDsdModeWhilePlayingReloadsTheTracksAndPlaysOn)
{
    constexpr int N = 256;
    player->setPlayConfigDetails (2, 2, 44100.0, N);
    player->prepareToPlay (44100.0, N);
    // A long first track, so it still plays when the change has gone through.
    files[0] = writeEncodedWav (folder, 0, 44100 * 20, 44100.0);
    list = makeList (std::vector<int> (10, kFrames), 44100, files);
    player->setTrackList (list.get(), false);
    ASSERT_TRUE (holds ({ 0, 1 }));
    player->getParam (FP::kRepeatMode)->setValue (1);
    player->getParam (FP::kPlayState)->setValue (playStatePlay);

    std::atomic<bool> stop{ false };
    std::thread audio (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, N);
            juce::MidiBuffer midi;
            while (! stop)
            {
                player->processBlock (buffer, midi);
                juce::Thread::sleep (1);
            }
        });
    harbell::test::pumpMessageLoop (50);
    // The file changes on disk: only a reload can bring its new content in.
    const auto replacement = writeEncodedWav (folder, 5, 44100 * 20, 44100.0);
    ASSERT_TRUE (replacement.copyFileTo (files[0]));
    player->getParam (FP::kDsdOverPcm)->setValue (1);
    const bool reloaded = harbell::test::pumpUntil (
        [&]
        {
            const CRankedLock::ScopedLockType lock (player->getLock());
            auto* now = player->getTrackList().getTrack (0)->m_sampleBuffer.load();
            return now != nullptr && player->isTrackReady (0) && now->getSample (0, 7) == encoded (5, 7, 0) &&
                   player->getIntParam (FP::kPlayState) == playStatePlay;
        },
        30000);
    stop = true;
    audio.join();
    EXPECT_TRUE (reloaded);
}

// Two hand-overs at once: the first takes the read thread out and waits for it to finish the file
// it is in; the second, finding no read thread, trades the tracks meanwhile. The track the read
// thread is reading must outlive its load (it was freed with the list it left, and the read thread
// then wrote to it).
TEST_F (ReadAhead, ATrackBeingReadOutlivesAHandOverThatTradesItAway)
{
    HoldingResolver resolver;
    CEngineServices::setStreamUrlResolver (&resolver);
    list = makeList ({ kFrames }, 44100);
    list->getTrack (0)->TidalId = "12345";
    player->setTrackList (list.get(), false);
    ASSERT_TRUE (resolver.entered.wait (8000)) << "the read thread never began reading";
    std::weak_ptr<CTrack> beingRead;
    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        beingRead = player->getTrackList().m_tracks[0];
    }

    auto second = makeList (std::vector<int> (2, kFrames), 44100, files);
    std::thread first ([&] { player->setTrackList (second.get(), false); });
    // The first hand-over has the read thread out of the player and waits for it.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getNumReadThreads() == 0; }));
    auto third = makeList (std::vector<int> (3, kFrames), 44100, files);
    player->setTrackList (third.get(), false);
    EXPECT_FALSE (beingRead.expired()) << "the track the read thread is reading was freed under it";

    resolver.letGo.signal();
    first.join();
    CEngineServices::setStreamUrlResolver (nullptr);
    // Once the read thread has ended, nothing holds the old track any more.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return beingRead.expired(); }));
    EXPECT_EQ (player->getTrackList().getNumTracks(), 2);
    EXPECT_TRUE (holds ({ 0, 1 }));
}

// A track whose file is gone is not tried again for ever: it is marked unavailable, the user is
// told why, the track after it is read, and playing passes over it to that one.
TEST_F (ReadAhead, ATrackWhoseFileIsGoneIsPassedOverAndTheUserIsTold)
{
    ASSERT_TRUE (files[3].deleteFile());
    EXPECT_EQ (player->getNotice(), "");
    load (3);
    ASSERT_TRUE (holds ({ 4 }));
    EXPECT_FALSE (player->getTrackList().getTrack (3)->m_available);
    EXPECT_EQ (player->getNotice(), "File not found: Track 3");

    player->setPlayConfigDetails (2, 2, 44100.0, 512);
    player->prepareToPlay (44100.0, 512);
    player->getParam (FP::kPlayState)->setValue (playStatePlay);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    player->processBlock (buffer, midi);
    EXPECT_EQ (player->getCurrentTrackIndex(), 4);
    EXPECT_NE (buffer.getMagnitude (0, 512), 0.0f);
}

// A track too long to hold in memory at the rate it plays at is passed over at once (it would never
// fit, however often tried), and the user is told why, with its length, its rate and the bound.
TEST_F (ReadAhead, ATrackTooLongToHoldIsPassedOverAtOnceAndTheUserToldWhy)
{
    const auto cap = CMirelAudioFile::getMemoryCap();
    CMirelAudioFile::setMemoryCap (44100 * 2 * 4); // one stereo second
    files[3] = writeEncodedWav (folder, 3, 44100 * 3, 44100.0);
    load (3);
    const bool passed = holds ({ 4 });
    CMirelAudioFile::setMemoryCap (cap);
    ASSERT_TRUE (passed);
    EXPECT_FALSE (player->getTrackList().getTrack (3)->m_available);
    EXPECT_TRUE (player->getNotice().startsWith ("Too long to hold in memory: Track 3 (0:03 at 44.1 kHz needs 1 MB"))
        << player->getNotice();
}

TEST (TooLongNotice, SaysTheLengthTheRateWhatItNeedsAndWhatFits)
{
    constexpr juce::int64 kGiB = 1073741824;
    struct Case
    {
        double minutes;
        int fileRate, playRate;
        const char* expected;
    };
    const Case cases[] = {
        { 65.0, 44100, 44100,
          "65:00 at 44.1 kHz needs 1312 MB; tracks are held whole, at most 1024 MB: up to 50.7 min at 44.1 kHz" },
        { 25.0, 96000, 96000,
          "25:00 at 96 kHz needs 1098 MB; tracks are held whole, at most 1024 MB: up to 23.3 min at 96 kHz" },
        { 20.0, 44100, 176400,
          "20:00 at 176.4 kHz needs 1614 MB; tracks are held whole, at most 1024 MB: up to 12.7 min at 176.4 kHz "
          "(upsampled from 44.1 kHz: turn upsampling off to play it at its own rate)" },
    };
    for (const auto& c : cases)
    {
        const auto frames = (juce::int64) (c.minutes * 60.0 * c.fileRate);
        const auto bytes = (juce::int64) (c.minutes * 60.0 * c.playRate) * 2 * 4;
        EXPECT_EQ (FP::tooLongNotice (frames, c.fileRate, c.playRate, 2, bytes, kGiB), c.expected);
    }
}
