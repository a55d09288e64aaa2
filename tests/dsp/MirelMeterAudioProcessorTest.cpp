/*
 * Checks the output stage through its public calls: what it does to the samples, what its meters
 * read, and whether it survives rebuilds while other threads use it. Tests set a parameter, pump
 * the message loop so the change can reach the stage, then send a buffer through processBlock in
 * place and look at samples and meters. As the fixture leaves it, the stage passes samples bit for
 * bit. Switching the equaliser's bypass off makes the signal count as altered, which brings in the
 * clip guard and requantising.
 */
#include "dsp/MirelMeterAudioProcessor.h"
#include "DspTestUtil.h"

#include "core/ParamTables.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace dsptest;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
using Stage = MirelMeterAudioProcessor;

/** The output stage wired to stand-ins for the equaliser's and the file player's sets. */
struct StageFixture : ::testing::Test
{
    StageFixture()
        : eqParams (static_cast<CMirelProcessor*> (nullptr)), playerParams (static_cast<CMirelProcessor*> (nullptr))
    {
        buildParamSetRanged (eqParams, kEQParamTable);
        buildParamSetPlain (playerParams, kFilePlayerParamTable);
        stage.initialise();
        stage.setEQParamSet (&eqParams);
        stage.setFilePlayerParamSet (&playerParams);
        stage.prepareToPlay (48000, 512);
    }
    // Runs what is still queued on the message loop while the stage and the sets exist; members
    // are destroyed after this body.
    ~StageFixture() override { pumpMessageLoop (10); }

    CParamValue& param (int i) { return *stage.getParamSet()->getParam (i); }
    void setEQBypass (bool on)
    {
        eqParams.getParam (Stage::kEQBypass)->setValue (on ? 1 : 0);
        pumpMessageLoop (20);
    }
    void run (juce::AudioBuffer<float>& b)
    {
        juce::MidiBuffer midi;
        stage.processBlock (b, midi);
    }

    // The sets are declared before the stage because members are destroyed in reverse order: the
    // stage, which was given their addresses, goes first.
    CParamSet eqParams;
    CParamSet playerParams;
    Stage stage;
};

// Channel c starts c radians into the sine, so the two channels hold different samples and a
// mix-up between them can show.
juce::AudioBuffer<float> sineBuffer (double amplitude, double hz, double rate, int frames)
{
    juce::AudioBuffer<float> b (2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, (float) (amplitude * std::sin (2 * M_PI * hz * i / rate + c)));
    return b;
}

bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
} // namespace

TEST_F (StageFixture, UnalteredSignalIsBitExactAndStillMetered)
{
    EXPECT_EQ (stage.getName(), "Mirel Meter");
    EXPECT_EQ (stage.getNumParameters(), 0);
    EXPECT_EQ (stage.getPreparedChannels(), 2);
    EXPECT_FALSE (stage.isSignalAltered());
    const auto reference = sineBuffer (0.8, 1000, 48000, 512);
    auto buffer = reference;
    run (buffer);
    EXPECT_TRUE (sameBits (buffer, reference));
    EXPECT_GT (stage.getMeteringData (0)->peakLevel.load(), 0.7f);
    EXPECT_GT (stage.getMeteringData (1)->peakLevel.load(), 0.7f);
}

TEST_F (StageFixture, FullScaleSineMetersAtMinus3Point01DbRms)
{
    for (int block = 0; block < 20; ++block)
    {
        juce::AudioBuffer<float> b (2, 4800);
        // The frame index runs on across blocks, so 20 blocks of 4800 form one unbroken tone of 2
        // s with no phase jump at the seams. A sine's RMS is its peak over the square root of 2:
        // 20 log10 (0.7071) = -3.0103 dB.
        for (int i = 0; i < 4800; ++i)
            b.setSample (0, i, (float) std::sin (2 * M_PI * 997.0 * (block * 4800 + i) / 48000.0));
        b.copyFrom (1, 0, b, 0, 0, 4800);
        run (b);
    }
    EXPECT_NEAR (stage.getMeterLevels (0).rmsDb, -3.0103, 0.05);
    EXPECT_NEAR (stage.getMeterLevels (1).rmsDb, -3.0103, 0.05);
    EXPECT_NEAR (stage.getMeteringData (0)->peakLevel.load(), 1.0f, 0.02f);
}

TEST_F (StageFixture, SilenceReadsZeroPeakAndFlooredDecibels)
{
    juce::AudioBuffer<float> b (2, 512);
    b.clear();
    run (b);
    EXPECT_EQ (stage.getMeteringData (0)->peakLevel.load(), 0.0f);
    EXPECT_EQ (stage.getMeterLevels (0).rmsDb, Stage::kMeterFloorDb);
    EXPECT_EQ (stage.getMeterLevels (0).peakDb, Stage::kMeterFloorDb);
    EXPECT_EQ (stage.getMeteringData (2), nullptr);
}

TEST_F (StageFixture, AStageReleasedWithItsOutputReadsSilenceNotItsLastBlock)
{
    // When the device stops (an output lost, closed or changed) no block comes to lower the
    // readings: what they showed last is no longer heard.
    auto b = sineBuffer (0.5, 440, 48000, 4800);
    run (b);
    ASSERT_GT (stage.getPeakLevel (0), 0.4f);
    ASSERT_GT (stage.getMeterLevels (1).peakDb, -10.0f);
    stage.releaseResources();
    for (int c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (c);
        EXPECT_EQ (stage.getPeakLevel (c), 0.0f);
        EXPECT_EQ (stage.getMeterLevels (c).rmsDb, Stage::kMeterFloorDb);
        EXPECT_EQ (stage.getMeterLevels (c).peakDb, Stage::kMeterFloorDb);
    }
    // Prepared again, it measures again.
    stage.prepareToPlay (48000, 512);
    b = sineBuffer (0.5, 440, 48000, 4800);
    run (b);
    EXPECT_GT (stage.getPeakLevel (0), 0.4f);
}

TEST_F (StageFixture, GainIsTheParameterInDecibels)
{
    // Every control and the remotes' volume scale give the gain in decibels: -22.9109 dB (a
    // remote's level 50) is heard 22.9 dB down, not 1.44 times that.
    param (Stage::kGain).setValue (-10.0);
    pumpMessageLoop (20);
    EXPECT_NEAR (db (stage.getLinearGain()), -10.0, 1e-9);
    param (Stage::kGain).setValue (-22.9109);
    pumpMessageLoop (20);
    EXPECT_NEAR (db (stage.getLinearGain()), -22.9109, 1e-9);

    // Below the range, beyond it, infinite or not a number: the gain stays a sane number.
    param (Stage::kGain).setValue (-1000.0);
    pumpMessageLoop (20);
    // Values under the range are held at -144 dB, a factor of about 6.3e-8, so the gain does not
    // become 0. The tolerance is as small as 1e-20 because the expected value itself is tiny.
    EXPECT_NEAR (stage.getLinearGain(), std::pow (10.0, -144.0 / 20), 1e-20);
    param (Stage::kGain).setValue (-std::numeric_limits<double>::infinity());
    pumpMessageLoop (20);
    EXPECT_NEAR (stage.getLinearGain(), std::pow (10.0, -144.0 / 20), 1e-20);
    param (Stage::kGain).setValue (50.0);
    pumpMessageLoop (20);
    EXPECT_EQ (stage.getLinearGain(), 1.0);
    // A known value goes in first: -6 dB is a factor of about 0.501, so the check below can tell
    // that a NaN leaves the last gain in place and does not fall back to 1 or to the floor.
    param (Stage::kGain).setValue (-6.0);
    pumpMessageLoop (20);
    param (Stage::kGain).setValue (std::nan (""));
    pumpMessageLoop (20);
    EXPECT_NEAR (stage.getLinearGain(), std::pow (10.0, -6.0 / 20), 1e-12);

    auto b = sineBuffer (0.5, 440, 48000, 512);
    run (b);
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE (std::isfinite (b.getSample (0, i)));
}

TEST_F (StageFixture, ClipGuardHoldsSamplesAtMinusHalfDecibelBeforeRequantising)
{
    param (Stage::kDitherType).setValue (0.0);
    pumpMessageLoop (20);
    setEQBypass (false);
    ASSERT_TRUE (stage.isSignalAltered());
    juce::AudioBuffer<float> b (2, 4);
    const float in[4] = { 0.95f, -0.97f, 0.5f, -1.5f };
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i)
            b.setSample (c, i, in[i]);
    run (b);
    uint32_t bits = 0x3f71adf9u;
    float clip;
    std::memcpy (&clip, &bits, sizeof clip);
    EXPECT_EQ (clip, Stage::kClipLevel);
    const double grid = 8388608.0; // 24 bits
    // The limit, about 0.94406, falls halfway between two 24-bit steps, at 7919356.5. Adding 0.5
    // and taking the floor gives 7919357 on the positive side and -7919356 on the negative one, so
    // the two are not mirror images. 0.5 is under the limit and already on the grid.
    EXPECT_EQ (b.getSample (0, 0), (float) (std::floor (clip * grid + 0.5) / grid));
    EXPECT_EQ (b.getSample (0, 1), (float) (std::floor (-clip * grid + 0.5) / grid));
    EXPECT_EQ (b.getSample (0, 2), 0.5f);
    EXPECT_EQ (b.getSample (0, 3), (float) (std::floor (-clip * grid + 0.5) / grid));
}

TEST_F (StageFixture, SixteenBitTriangularDitherLandsOnTheGrid)
{
    param (Stage::kBitDepth).setValue (16);
    pumpMessageLoop (20);
    setEQBypass (false);
    // An amplitude of 1.2 goes past full scale. The clip guard holds it at about 0.944, or some
    // 30935 steps of 16 bits, which leaves room for the dither before 32767.
    auto b = sineBuffer (1.2, 300, 48000, 4800);
    run (b);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4800; ++i)
        {
            const double v = b.getSample (c, i) * 32768.0;
            ASSERT_EQ (v, std::floor (v)) << i;
            ASSERT_GE (v, -32768.0);
            ASSERT_LE (v, 32767.0);
        }
}

TEST_F (StageFixture, MuteClearsAndPausedPlayerShowsNoPeak)
{
    param (Stage::kGainBypass).setValue (1);
    ASSERT_TRUE (pumpUntil ([&] { return stage.isMuted(); }));
    auto b = sineBuffer (0.5, 440, 48000, 512);
    run (b);
    EXPECT_EQ (b.getMagnitude (0, 512), 0.0f);
    param (Stage::kGainBypass).setValue (0);
    ASSERT_TRUE (pumpUntil ([&] { return ! stage.isMuted(); }));

    // In state 3 the peak reads 0 although the block carries a tone. The run in state 2 takes the
    // same buffer again, so its reading above 0.4 also shows that state 3 left the tone in it.
    playerParams.getParam (Stage::kPlayerPlayState)->setValue (3);
    b = sineBuffer (0.5, 440, 48000, 512);
    run (b);
    EXPECT_EQ (stage.getMeteringData (0)->peakLevel.load(), 0.0f);
    playerParams.getParam (Stage::kPlayerPlayState)->setValue (2);
    run (b);
    EXPECT_GT (stage.getMeteringData (0)->peakLevel.load(), 0.4f);
}

TEST_F (StageFixture, PlayerBypassModeForcesEqualiserBypassAndRestoresIt)
{
    // Bypass starts off, so the check at the end can tell restoring the earlier value from merely
    // leaving 1 behind.
    setEQBypass (false);
    playerParams.getParam (Stage::kPlayerBypassMode)->setValue (1);
    pumpMessageLoop (30);
    EXPECT_EQ ((int) eqParams.getParam (Stage::kEQBypass)->getValue(), 1);
    EXPECT_EQ ((int) param (Stage::kGainBypass).getValue(), 1);
    const auto reference = sineBuffer (0.99, 440, 48000, 512);
    auto b = reference;
    run (b);
    EXPECT_TRUE (sameBits (b, reference)); // untouched meanwhile, not even muted

    playerParams.getParam (Stage::kPlayerBypassMode)->setValue (0);
    pumpMessageLoop (30);
    EXPECT_EQ ((int) eqParams.getParam (Stage::kEQBypass)->getValue(), 0);
    EXPECT_EQ ((int) param (Stage::kGainBypass).getValue(), 0);
}

TEST_F (StageFixture, RebuildWhileTheAudioThreadRunsNeverTouchesFreedObjects)
{
    setEQBypass (false); // requantisation and metering run on every block
    std::atomic<bool> stop{ false };
    std::atomic<int> blocks{ 0 };
    std::thread audio (
        [&]
        {
            auto b = sineBuffer (0.7, 440, 48000, 256);
            juce::MidiBuffer midi;
            while (! stop.load())
            {
                stage.processBlock (b, midi);
                ++blocks;
            }
        });
    for (int i = 0; i < 200; ++i)
    {
        // The file player's parameter 12 re-prepares the stage; so does the host.
        playerParams.getParam (Stage::kPlayerDsd)->setValue (i % 2);
        pumpMessageLoop (1);
        // The cycles of 2 and 3 mix the cases: i = 0 gives 96000 Hz and 16 bits, i = 1 48000 Hz
        // and 20 bits, i = 2 48000 Hz and 24 bits, while the DSD value flips on each pass.
        stage.prepareToPlay (i % 3 ? 48000.0 : 96000.0, 256);
        param (Stage::kBitDepth).setValue (16 + (i % 3) * 4);
        pumpMessageLoop (1);
    }
    playerParams.getParam (Stage::kPlayerDsd)->setValue (0);
    pumpMessageLoop (30);
    // A reader on a third thread (a panel, the remote bridge) meets rebuilds too.
    std::atomic<bool> readerDone{ false };
    std::atomic<int> badReads{ 0 };
    std::thread reader (
        [&]
        {
            for (int i = 0; i < 20000; ++i)
            {
                const float peak = stage.getPeakLevel (i % 2);
                const auto levels = stage.getMeterLevels (i % 2);
                // Written as a negated range check because a NaN fails these comparisons and so
                // counts as a bad read as well.
                if (! (peak >= 0.0f && peak < 2.0f) || ! (levels.rmsDb >= Stage::kMeterFloorDb))
                    ++badReads;
            }
            readerDone = true;
        });
    // Rebuilds go on for as long as the reader runs, and the audio thread is stopped after the
    // reader is joined, so all three overlap. Both threads use the stage and must be joined before
    // the fixture is destroyed.
    while (! readerDone.load())
        stage.prepareToPlay (48000.0, 256);
    reader.join();
    EXPECT_EQ (badReads.load(), 0);
    stop = true;
    audio.join();
    EXPECT_GT (blocks.load(), 0);
    EXPECT_FALSE (stage.isBypassed());
    EXPECT_EQ (stage.getPreparedChannels(), 2);
}

TEST_F (StageFixture, ZeroSampleRateKeepsEverythingFinite)
{
    // A rate of 0 would turn a division by it into infinity or NaN. Bypass is switched off
    // afterwards so that the altered path runs too, not just the metering.
    stage.prepareToPlay (0.0, 512);
    setEQBypass (false);
    auto b = sineBuffer (0.5, 440, 48000, 512);
    run (b);
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE (std::isfinite (b.getSample (0, i)));
    EXPECT_TRUE (std::isfinite (stage.getMeterLevels (0).rmsDb));
    EXPECT_TRUE (std::isfinite (stage.getMeteringData (0)->peakLevel.load()));
}

TEST_F (StageFixture, MoreInputChannelsThanPreparedLeavesTheBufferUntouched)
{
    // After this call the stage has fewer channels than the two in the buffer. The signal counts
    // as altered and 0.99 lies above the clip level, so equal bits show that the block was neither
    // clipped nor requantised.
    stage.releaseChannels();
    setEQBypass (false);
    const auto reference = sineBuffer (0.99, 440, 48000, 256);
    auto b = reference;
    run (b);
    EXPECT_TRUE (sameBits (b, reference));
}
