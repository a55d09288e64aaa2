#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/GraphDocumentComponent.h"
#include "engine/MirelInternalPluginFormat.h"
#include "media/DsdAudioFormat.h"
#include "platform/VirtualAudioDevice.h"

#include "DsfWriter.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace enginetest;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
/** The whole chain on the virtual device, running free: device manager, graph, file player. */
class GraphPlayback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = harbell::test::makeTempFolder ("engine-graph");
        GraphDocumentComponent::setSettleTimes (0, 0);
        FP::resetRateSwitchState();
        VirtualAudioDeviceType::clearCapture();
    }

    void closeGraph()
    {
        playerForGate = nullptr;
        graph.reset(); // closes the device, then unlinks the output stage, before the player goes
    }

    void TearDown() override
    {
        closeGraph();
        devices.reset();
        VirtualAudioDeviceType::setConfig ({});
        VirtualAudioDeviceType::clearCapture();
        GraphDocumentComponent::setSettleTimes (1000, 150);
        FP::resetRateSwitchState();
        harbell::test::pumpMessageLoop (20);
    }

    /** A free-running device that waits while the player has nothing ready to play. */
    VirtualDeviceConfig freeRunning (int blockSize)
    {
        VirtualDeviceConfig config;
        config.realtimePacing = false;
        config.captureToMemory = true;
        config.maxCaptureFrames = 3000000;
        config.bufferSizes.addIfNotAlreadyThere (blockSize);
        config.blockGate = [this]
        {
            auto* p = playerForGate.load();
            if (p == nullptr)
                return false;
            const int state = p->getPlayState();
            if (state != playStatePlay && state != playStateStopping && state != playStatePausing)
                return false;
            const CRankedLock::ScopedTryLockType lock (p->getLock()); // the list, not the audio thread's lock
            if (! lock.isLocked())
                return false;
            const int c = p->getCurrentTrackIndex();
            const int n = p->getTrackList().getNumTracks();
            if (c < 0 || c >= n)
                return true;
            return p->isTrackReady (c) && (c + 1 >= n || p->isTrackReady (c + 1));
        };
        return config;
    }

    void open (const VirtualDeviceConfig& config, int blockSize, double rate)
    {
        VirtualAudioDeviceType::setConfig (config);
        devices = std::make_unique<CDeviceManager>();
        auto* manager = getAudioDeviceManager();
        manager->setCurrentAudioDeviceType (VirtualAudioDeviceType::kTypeName, true);
        auto setup = manager->getAudioDeviceSetup();
        setup.outputDeviceName = "Virtual Output";
        setup.inputDeviceName = {};
        setup.sampleRate = rate;
        setup.bufferSize = blockSize;
        setup.useDefaultOutputChannels = true;
        ASSERT_EQ (manager->setAudioDeviceSetup (setup, true), juce::String());
        ASSERT_NE (manager->getCurrentAudioDevice(), nullptr);
        ASSERT_EQ (manager->getCurrentAudioDevice()->getCurrentBufferSizeSamples(), blockSize);
        graph = std::make_unique<GraphDocumentComponent> (formats, manager);
        graph->setGraphMode (kGraphModeFilePlayback);
        player = dynamic_cast<FP*> (graph->getProcessor (kMirelFilePlayer));
        ASSERT_NE (player, nullptr);
        playerForGate = player;
        // As the application does: the output stage follows the equaliser and the player.
        if (auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (graph->getProcessor (kMirelMeters)))
        {
            meter->setEQParamSet (graph->getProcessor (kMirelEqualizer)->getParamSet());
            meter->setFilePlayerParamSet (player->getParamSet());
        }
    }

    void playList (CTrackList& list, int repeat = 0)
    {
        player->getParam (FP::kRepeatMode)->setValue (repeat);
        list.m_params->getParam (FP::kSelectedPlayNow)->setValue (1);
        player->setTrackList (&list, false);
    }

    static std::vector<float> captured (int channel)
    {
        std::vector<float> all;
        for (auto& segment : VirtualAudioDeviceType::getCapture())
            if (channel < (int) segment.channels.size())
                all.insert (all.end(), segment.channels[(size_t) channel].begin(),
                            segment.channels[(size_t) channel].end());
        return all;
    }

    juce::File folder;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<CDeviceManager> devices;
    std::unique_ptr<GraphDocumentComponent> graph;
    FP* player = nullptr;
    std::atomic<FP*> playerForGate{ nullptr };
};
} // namespace

TEST_F (GraphPlayback, ThreeTracksPlayAsTheirExactConcatenationForEveryBlockSize)
{
    const std::vector<int> lengths{ 9000, 7001, 12345 };
    std::vector<juce::File> files;
    for (int i = 0; i < 3; ++i)
        files.push_back (writeEncodedWav (folder, i, lengths[(size_t) i], 44100.0));

    for (int blockSize : { 64, 441, 512, 4096, 4097 })
    {
        SCOPED_TRACE ("block size " + std::to_string (blockSize));
        VirtualAudioDeviceType::clearCapture();
        open (freeRunning (blockSize), blockSize, 44100.0);
        auto list = makeList (lengths, 44100, files);
        playList (*list);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStateStop; }));
        // The device thread stores the block that ended the list just after the callback: give it
        // the moment (the gate holds it from then on, so nothing more arrives).
        harbell::test::pumpMessageLoop (300);

        const auto segments = VirtualAudioDeviceType::getCapture();
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto out = captured (ch);
            SCOPED_TRACE ("segments " + std::to_string (segments.size()));
            size_t start = 0;
            while (start < out.size() && out[start] == 0.0f)
                ++start;
            ASSERT_LT (start, out.size()) << "nothing was played";
            --start; // the very first sample carries the start ramp's gain of 0
            const juce::int64 fade = (juce::int64) 32 * blockSize;
            juce::int64 at = (juce::int64) start;
            for (int t = 0; t < 3; ++t)
                for (int i = 0; i < lengths[(size_t) t]; ++i, ++at)
                {
                    ASSERT_LT ((size_t) at, out.size());
                    const float expected = encoded (t, i, ch);
                    if (t == 0 && i < fade)
                        ASSERT_NEAR (out[(size_t) at], expected * (float) i / (float) fade, 2e-6f)
                            << "track 0 sample " << i;
                    else
                        ASSERT_EQ (out[(size_t) at], expected)
                            << "track " << t << " sample " << i << " at " << at << " start " << start;
                }
            for (size_t i = (size_t) at; i < out.size(); ++i)
                ASSERT_EQ (out[i], 0.0f) << "after the list, sample " << i - (size_t) at;
        }
        EXPECT_EQ (player->getBusyBlocks(), 0);
        closeGraph();
        devices.reset();
    }
}

TEST_F (GraphPlayback, AnOggIntoAnMp3JoinHasNoSilenceAndKeepsTheWaveformInStep)
{
    auto run = [] (const juce::StringArray& args)
    {
        juce::ChildProcess process;
        return process.start (args, 0) && process.waitForProcessToFinish (120000) && process.getExitCode() == 0;
    };
    if (! run ({ "lame", "--version" }) || ! run ({ "oggenc", "--version" }))
        GTEST_SKIP() << "lame or oggenc is not installed";

    // Two seconds of a 441 Hz tone: a whole number of periods, so the second track continues the
    // first one's waveform exactly when the two are joined without a gap.
    constexpr int frames = 88200;
    constexpr double rate = 44100.0;
    auto ideal = [] (juce::int64 k)
    { return 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 441.0 * (double) k / rate); };
    juce::AudioSampleBuffer tone (2, frames);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            tone.setSample (ch, i, (float) ideal (i));
    const auto wav = folder.getChildFile ("tone.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::OutputStream> stream (wav.createOutputStream().release());
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        stream.release();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, frames));
    }
    const auto ogg = folder.getChildFile ("a.ogg");
    const auto mp3 = folder.getChildFile ("b.mp3");
    ASSERT_TRUE (run ({ "oggenc", "-Q", "-o", ogg.getFullPathName(), wav.getFullPathName() }));
    ASSERT_TRUE (run ({ "lame", "--quiet", wav.getFullPathName(), mp3.getFullPathName() }));

    open (freeRunning (512), 512, rate);
    auto list = makeList ({ frames, frames }, 44100, { ogg, mp3 });
    playList (*list);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStateStop; }));
    harbell::test::pumpMessageLoop (300); // the block that ended the list is stored just after it

    const auto out = captured (0);
    size_t start = 0;
    while (start < out.size() && out[start] == 0.0f)
        ++start;
    ASSERT_LT (start, out.size()) << "nothing was played";
    --start; // the very first sample carries the start ramp's gain of 0
    const size_t join = start + frames;
    ASSERT_LT (join + frames, out.size() + 1) << "the capture is shorter than the two tracks";

    // No silence anywhere between the end of the start ramp and the end of the second track: the
    // tone is below 0.02 for at most 2 samples around each zero crossing.
    int quiet = 0;
    for (size_t i = start + 32 * 512; i < join + frames - 64; ++i)
    {
        quiet = std::abs (out[i]) < 0.02f ? quiet + 1 : 0;
        ASSERT_LT (quiet, 8) << "silence at " << (juce::int64) i - (juce::int64) join << " samples from the join";
    }
    // Around the join, the waveform goes on in step with the tone.
    double dot = 0.0, energyOut = 0.0, energyIdeal = 0.0;
    for (size_t i = join - 2205; i < join + 2205; ++i)
    {
        const double want = ideal ((juce::int64) (i - start));
        dot += want * out[i];
        energyOut += (double) out[i] * out[i];
        energyIdeal += want * want;
    }
    EXPECT_GT (dot / std::sqrt (energyOut * energyIdeal), 0.99);
    // The second track ends where the tone ends: no encoder padding is played after it.
    size_t lastLoud = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (std::abs (out[i]) > 0.05f)
            lastLoud = i;
    EXPECT_GE (lastLoud + 10, join + frames);
    EXPECT_LT (lastLoud, join + frames);
}

TEST_F (GraphPlayback, ARefusedRateIsTriedFourTimesThenTheTrackIsConvertedNotPlayedAtTheWrongPitch)
{
    auto config = freeRunning (512);
    config.sampleRates = { 44100.0, 48000.0, 88200.0, 96000.0 };
    config.refusedRates = { 88200.0 };
    open (config, 512, 44100.0);

    const auto file = writeSineWav (folder, "sine88.wav", 1000.0, 88200, 88200.0);
    auto list = makeList ({ 88200 }, 88200, { file });
    const int opensBefore = VirtualAudioDeviceType::getOpenCount();
    playList (*list, 1);
    ASSERT_EQ (player->getTrackList().getTrack (0)->m_playbackRate, 88200);

    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return FP::getRateSwitchSkip(); }));
    EXPECT_EQ (FP::getRateSwitchTries(), 40);
    // Every attempt reopened the device at the rate that worked: four attempts, four openings.
    EXPECT_EQ (VirtualAudioDeviceType::getOpenCount() - opensBefore, 4);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&] { return player->getTrackList().getTrack (0)->m_playbackRate == 44100 && player->isTrackReady (0); }));
    const int opensAfter = VirtualAudioDeviceType::getOpenCount();
    harbell::test::pumpMessageLoop (600);
    EXPECT_EQ (VirtualAudioDeviceType::getOpenCount(), opensAfter) << "no further attempt";
    EXPECT_EQ ((int) getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentSampleRate(), 44100);

    VirtualAudioDeviceType::clearCapture();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return captured (0).size() >= 44100; }));
    const auto out = captured (0);
    // Count rising zero crossings over the part with sound: 1000 Hz at 44.1 kHz, not 500 Hz.
    size_t first = 0;
    while (first < out.size() && std::abs (out[first]) < 1e-3f)
        ++first;
    ASSERT_LT (first + 22050, out.size());
    int crossings = 0;
    for (size_t i = first + 1; i < first + 22050; ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f)
            ++crossings;
    EXPECT_NEAR (crossings, 500, 10); // 0.5 s of a 1000 Hz tone
}

TEST_F (GraphPlayback, TheDeviceIsReopenedOnlyWhenTheRateReallyChanges)
{
    auto config = freeRunning (512);
    config.sampleRates = { 44100.0, 48000.0 };
    open (config, 512, 44100.0);
    const int opensBefore = VirtualAudioDeviceType::getOpenCount();

    const auto same = writeSineWav (folder, "same.wav", 440.0, 44100, 44100.0);
    auto list = makeList ({ 44100 }, 44100, { same });
    playList (*list, 1);
    harbell::test::pumpMessageLoop (800);
    EXPECT_EQ (VirtualAudioDeviceType::getOpenCount(), opensBefore) << "same rate: no reopening";

    const auto other = writeSineWav (folder, "other.wav", 440.0, 48000, 48000.0);
    auto list48 = makeList ({ 48000 }, 48000, { other });
    playList (*list48, 1);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&] { return (int) getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentSampleRate() == 48000; }));
    const int opensAfterSwitch = VirtualAudioDeviceType::getOpenCount();
    EXPECT_EQ (opensAfterSwitch - opensBefore, 1);
    harbell::test::pumpMessageLoop (800);
    EXPECT_EQ (VirtualAudioDeviceType::getOpenCount(), opensAfterSwitch);
}

TEST_F (GraphPlayback, AGaplessJoinIntoAnotherRateWaitsForTheDeviceAndPlaysTheStartAtItsOwnRate)
{
    auto config = freeRunning (512);
    config.sampleRates = { 44100.0, 48000.0 };
    open (config, 512, 44100.0);
    const auto a = writeEncodedWav (folder, 0, 20000, 44100.0);
    const auto b = writeEncodedWav (folder, 1, 20000, 48000.0);
    std::vector<int> lengths{ 20000, 20000 };
    auto list = makeList (lengths, 44100, { a, b });
    list->getTrack (1)->m_sampleRate = 48000;
    playList (*list);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&]
        {
            return player->getIntParam (FP::kPlayState) == playStateStop &&
                   player->getIntParam (FP::kCurrentFile) == 0 && VirtualAudioDeviceType::getCapture().size() >= 2;
        }));
    // The second track's samples all came out of the device at 48 kHz, from its first sample on.
    const auto segments = VirtualAudioDeviceType::getCapture();
    bool found = false;
    for (auto& segment : segments)
    {
        const auto& out = segment.channels[0];
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] == encoded (1, 0, 0))
            {
                EXPECT_EQ (segment.sampleRate, 48000.0);
                for (int k = 0; k < 20000 && i + (size_t) k < out.size(); ++k)
                    ASSERT_EQ (out[i + (size_t) k], encoded (1, k, 0)) << "sample " << k;
                found = true;
                break;
            }
    }
    EXPECT_TRUE (found);
}

TEST_F (GraphPlayback, AnOutputLostMidPlayLeavesTheMeterAtSilence)
{
    const auto file = writeSineWav (folder, "lost.wav", 440.0, 441000, 44100.0);
    auto list = makeList ({ 441000 }, 44100, { file });
    VirtualDeviceConfig config;
    config.realtimePacing = true;
    open (config, 512, 44100.0);
    auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (graph->getProcessor (kMirelMeters));
    ASSERT_NE (meter, nullptr);
    playList (*list);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return meter->getPeakLevel (0) > 0.3f; }))
        << "the meter shows the track";
    graph->outputLost ("the test's server went away");
    harbell::test::pumpMessageLoop (100);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (meter->getPeakLevel (c), 0.0f) << "channel " << c << ": nothing is heard any more";
}

TEST_F (GraphPlayback, ThePositionTimerRunsOnlyWhileATrackPlaysAndTheLastPositionIsPublishedAtRest)
{
    const std::vector<int> lengths{ 441000 };
    std::vector<juce::File> files{ writeEncodedWav (folder, 0, lengths[0], 44100.0) };
    // Paced in real time and never held, as in the program: the output keeps playing at rest.
    VirtualDeviceConfig config;
    config.realtimePacing = true;
    open (config, 512, 44100.0);
    harbell::test::pumpMessageLoop (200);
    EXPECT_FALSE (player->isTimerRunning()) << "nothing plays yet";

    auto list = makeList (lengths, 44100, files);
    playList (*list, 1);
    auto published = [&] { return (juce::int64) player->getParam (FP::kSamplePosition)->getValue(); };
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPlayState() == playStatePlay; }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->isTimerRunning(); }));
    const auto early = published();
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return published() != early; })) << "the position moves";

    struct Step
    {
        const char* what;
        int request;
        int rest;
    };
    const Step steps[] = {
        { "pause", playStatePausing, playStatePause },
        { "stop", playStateStopping, playStateStop },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        player->getParam (FP::kPlayState)->setValue (step.request);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getPlayState() == step.rest; }));
        EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! player->isTimerRunning(); }))
            << "the timer stops once the output has played out";
        EXPECT_EQ (published(), player->getPosition()) << "the position where the player came to rest";
        if (step.rest == playStatePause)
        {
            EXPECT_GT (published(), 0);
            // A seek at rest is shown without the timer.
            player->getParam (FP::kStartSamplePosition)->setValue ((juce::int64) 22050);
            EXPECT_TRUE (harbell::test::pumpUntil ([&] { return published() == 22050; }));
            EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! player->isTimerRunning(); }));
            player->getParam (FP::kPlayState)->setValue (playStatePlay);
            ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->isTimerRunning(); }));
            EXPECT_TRUE (harbell::test::pumpUntil ([&] { return published() != 22050; }));
        }
    }
}

TEST_F (GraphPlayback, TheReportedTrackPositionAndStateAreThoseTheOutputPlaysNotThoseRenderedAhead)
{
    // The device plays a block only when the test lets it, so every check below is made at a
    // known point of the output; the capture then says what was heard.
    constexpr int kBlock = 256;
    constexpr int kLength = 10000;
    std::atomic<int> allowed{ 0 };
    auto config = freeRunning (kBlock);
    config.blockGate = [&allowed]
    {
        for (int n = allowed.load(); n > 0;)
            if (allowed.compare_exchange_weak (n, n - 1))
                return true;
        return false;
    };
    open (config, kBlock, 44100.0);
    auto list =
        makeList ({ kLength, kLength }, 44100,
                  { writeEncodedWav (folder, 0, kLength, 44100.0), writeEncodedWav (folder, 1, kLength, 44100.0) });
    playList (*list);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&]
        { return player->getPlayState() == playStatePlay && player->isTrackReady (0) && player->isTrackReady (1); }));
    // The virtual device says a block is heard one block after it was handed over.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getOutputLatency() == kBlock; }));
    const int latency = player->getOutputLatency();

    struct Step
    {
        int blocks;           // blocks the output has played in all
        int index;            // the track heard then
        juce::int64 position; // its position
        int state;
        int renderedIndex; // the track the player has already moved on to
        int renderedState;
    };
    // Two tracks of 10000 samples in blocks of 256: the player renders the second track from the
    // 40th block on and ends the list in the 79th; the output plays each a block later.
    const Step steps[] = {
        { 33, 0, 33 * kBlock - latency, playStatePlay, 0, playStatePlay },
        { 40, 0, 40 * kBlock - latency, playStatePlay, 1, playStatePlay },
        { 41, 1, 41 * kBlock - latency - kLength, playStatePlay, 1, playStatePlay },
        { 79, 1, 79 * kBlock - latency - kLength, playStatePlay, 0, playStateStop },
        { 80, 0, 0, playStateStop, 0, playStateStop },
    };
    int played = 0;
    for (const auto& step : steps)
    {
        SCOPED_TRACE ("after block " + std::to_string (step.blocks));
        allowed += step.blocks - played;
        played = step.blocks;
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return (int) captured (0).size() >= played * kBlock; }));
        ASSERT_EQ (allowed.load(), 0);

        const auto heard = player->getHeardState();
        EXPECT_EQ (heard.index, step.index);
        EXPECT_EQ (heard.position, step.position);
        EXPECT_EQ (heard.state, step.state);
        // The player itself is a block ahead: what it reports of its own is not what is heard.
        EXPECT_EQ (player->getCurrentTrackIndex(), step.renderedIndex);
        EXPECT_EQ (player->getPlayState(), step.renderedState);

        // The capture agrees: the sample the output plays now is that track's sample.
        const auto out = captured (0);
        const auto now = (size_t) (played * kBlock - latency);
        ASSERT_LT (now, out.size());
        if (step.state == playStatePlay)
            EXPECT_EQ (out[now], encoded (step.index, step.position, 0));
        else
            EXPECT_EQ (out[now], 0.0f);
    }
}

namespace
{
/** Rising zero crossings per second over the part of a capture with sound (skipping the first
    fade), 0 when too little sound was captured. */
double toneFrequency (const std::vector<float>& out, double rate, int skipFrames, int frames)
{
    size_t first = 0;
    while (first < out.size() && std::abs (out[first]) < 1e-3f)
        ++first;
    first += (size_t) skipFrames;
    if (first + (size_t) frames > out.size())
        return 0.0;
    int crossings = 0;
    for (size_t i = first + 1; i < first + (size_t) frames; ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f)
            ++crossings;
    return crossings * rate / frames;
}
} // namespace

TEST_F (GraphPlayback, OddSourceRatesPlayAtTheirOwnPitchOnADeviceThatRunsOnly48k)
{
    // 64 kHz lies in the 48 kHz class and 22.05 kHz below 44.1 kHz: neither is a rate the
    // device takes, and both must still sound at 1 kHz, not 25 % low or an octave off.
    for (int sourceRate : { 64000, 22050 })
    {
        SCOPED_TRACE ("source rate " + std::to_string (sourceRate));
        VirtualAudioDeviceType::clearCapture();
        FP::resetRateSwitchState();
        auto config = freeRunning (512);
        config.sampleRates = { 48000.0 };
        open (config, 512, 48000.0);
        const auto file = writeSineWav (folder, "tone" + juce::String (sourceRate) + ".wav", 1000.0, sourceRate * 3,
                                        (double) sourceRate);
        auto list = makeList ({ sourceRate * 3 }, sourceRate, { file });
        playList (*list, 1);
        ASSERT_TRUE (harbell::test::pumpUntil (
            [&] { return player->getTrackList().getTrack (0)->m_playbackRate == 48000 && player->isTrackReady (0); }));
        VirtualAudioDeviceType::clearCapture();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return captured (0).size() >= 96000; }));
        for (auto& segment : VirtualAudioDeviceType::getCapture())
            EXPECT_EQ (segment.sampleRate, 48000.0);
        const double heard = toneFrequency (captured (0), 48000.0, 32 * 512, 24000);
        EXPECT_NEAR (heard, 1000.0, 10.0);
        std::printf ("%d Hz source on a 48 kHz-only device: %.1f Hz heard for 1000 Hz\n", sourceRate, heard);
        closeGraph();
        devices.reset();
    }
}

TEST_F (GraphPlayback, DsdOverPcmGoesOutAsDoPWithItsMarkersAtTheRateTheReaderPresents)
{
    struct Case
    {
        int dsdRate;
        double topRate; // the device lists every standard rate up to this one
        double dopRate; // the rate the device must run at
    };
    // DSD64 on a DAC that reaches 176.4 kHz and on one that reaches 352.8 kHz (where the rate
    // table alone would pick 352.8 kHz), DSD128 on one that reaches 352.8 kHz.
    const Case cases[] = { { 2822400, 192000.0, 176400.0 },
                           { 2822400, 384000.0, 176400.0 },
                           { 5644800, 384000.0, 352800.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("DSD rate " + std::to_string (c.dsdRate) + ", top device rate " + std::to_string (c.topRate));
        VirtualAudioDeviceType::clearCapture();
        FP::resetRateSwitchState();
        auto config = freeRunning (1024);
        config.sampleRates.clear();
        for (double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0 })
            if (rate <= c.topRate)
                config.sampleRates.add (rate);
        open (config, 1024, 44100.0);
        player->getParam (FP::kDsdOverPcm)->setValue (1);
        harbell::test::pumpUntil ([&] { return player->getMaxDeviceRate() == (int) c.topRate; }, 2000);

        harbell::fixtures::DsfSpec spec;
        spec.dsdRate = c.dsdRate;
        spec.seconds = 1.0;
        spec.constantByte = 0x69; // bit-reversed in a DoP word: 0x96
        const auto dsf = folder.getChildFile ("dsd" + juce::String (c.dsdRate) + ".dsf");
        ASSERT_TRUE (dsf.replaceWithData (harbell::fixtures::makeDsf (spec).getData(),
                                          harbell::fixtures::makeDsf (spec).getSize()));
        // As the library knows the file: a DSD track at the rate its scan presented it at.
        bool dop = false;
        const int scanned = DsdAudioFormat::presentedRate (c.dsdRate, 1, 352800, dop);
        auto list = makeList ({ (int) (scanned * spec.seconds) }, scanned, { dsf });
        list->getTrack (0)->m_fileType = "DSD file";
        playList (*list, 1);

        ASSERT_TRUE (harbell::test::pumpUntil (
            [&]
            {
                auto* device = getAudioDeviceManager()->getCurrentAudioDevice();
                return device != nullptr && device->getCurrentSampleRate() == c.dopRate && player->isTrackReady (0) &&
                       player->getPlayState() == playStatePlay;
            }))
            << "device at " << getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentSampleRate();
        VirtualAudioDeviceType::clearCapture();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return captured (1).size() >= 20000; }));

        for (auto& segment : VirtualAudioDeviceType::getCapture())
            EXPECT_EQ (segment.sampleRate, c.dopRate);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto out = captured (ch);
            size_t first = 0;
            while (first < out.size() && out[first] == 0.0f)
                ++first;
            ASSERT_LT (first + 16000, out.size()) << "no DoP words on channel " << ch;
            // Every word: the marker alternating 0x05 / 0xFA over the file's two DSD bytes.
            const juce::uint32 firstMarker = (juce::uint32) (juce::int32) std::lround (out[first] * 2147483647.0) >> 24;
            ASSERT_TRUE (firstMarker == 0x05 || firstMarker == 0xFA) << std::hex << firstMarker;
            for (size_t i = first; i < first + 16000; ++i)
            {
                const auto word = (juce::uint32) (juce::int32) std::lround ((double) out[i] * 2147483647.0);
                const juce::uint32 marker = ((i - first) % 2 == 0) == (firstMarker == 0x05) ? 0x05u : 0xFAu;
                ASSERT_EQ (word, (marker << 24) | 0x969600u)
                    << "channel " << ch << " frame " << i - first << " word " << std::hex << word;
            }
        }
        std::printf ("DSD %d Hz, device up to %.0f Hz: DoP at %.0f Hz, markers intact\n", c.dsdRate, c.topRate,
                     getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentSampleRate());
        closeGraph();
        devices.reset();
    }
}
