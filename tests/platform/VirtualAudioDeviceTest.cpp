#include "platform/VirtualAudioDevice.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

namespace
{
/** True when the device's thread ("Virtual Audio") sleeps now: its state in /proc is S. */
bool deviceThreadSleeps()
{
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (task.getChildFile ("comm").loadFileAsString().trim() == "Virtual Audio")
        {
            const auto stat = task.getChildFile ("stat").loadFileAsString();
            return stat.fromLastOccurrenceOf (")", false, false).trimStart().startsWith ("S");
        }
    return false;
}

constexpr double kRate = 44100.0;
constexpr int kBlock = 441; // 10 ms
constexpr double kBlockMs = 10.0;

/** Writes silence or a constant, and notes when each block was asked for. */
struct ScriptedCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        const float value = loud.load() ? 0.25f : 0.0f;
        for (int ch = 0; ch < numOutputs; ++ch)
            for (int i = 0; i < numSamples; ++i)
                outputs[ch][i] = value;
        const int n = blocks.load();
        if (n < (int) times.size())
            times[(size_t) n] = juce::Time::getMillisecondCounterHiRes();
        blocks = n + 1;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    /** How the blocks [from, from + count) came: in how many separate wake-ups (a block that follows
        the previous one within a third of a block period came in the same wake-up), and the most
        that came in one. Counted by blocks, not over a stretch of wall time: a loaded machine that
        wakes the device late changes neither. */
    struct Bunches
    {
        int blocks = 0;
        int wakeUps = 0;
        int largest = 0;
    };
    Bunches bunches (int from, int count) const
    {
        Bunches result;
        int run = 0;
        for (int i = from; i < from + count && i < juce::jmin (blocks.load(), (int) times.size()); ++i)
        {
            const bool sameWakeUp = i > from && times[(size_t) i] - times[(size_t) i - 1] <= kBlockMs / 3;
            run = sameWakeUp ? run + 1 : 1;
            result.wakeUps += sameWakeUp ? 0 : 1;
            result.largest = juce::jmax (result.largest, run);
            ++result.blocks;
        }
        return result;
    }

    /** Waits (a ceiling far above a loaded run) until `count` more blocks than now have come; the
        index of the first of them, or -1. */
    int nextBlocks (int count) const
    {
        const int from = blocks.load();
        return harbell::test::pumpUntil ([&] { return blocks.load() >= from + count; }, 60000) ? from : -1;
    }

    std::atomic<bool> loud{ false };
    std::atomic<int> blocks{ 0 };
    std::array<double, 20000> times{};
};

/** One beginSound held for the scope. */
struct SoundHold
{
    SoundHold() { VirtualAudioDeviceType::beginSound(); }
    ~SoundHold() { VirtualAudioDeviceType::endSound(); }
};

class VirtualDevicePace : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (device != nullptr)
            device->close();
        device.reset();
        VirtualAudioDeviceType::setConfig ({});
    }

    void start (int quietAfterMs, int quietPeriodMs)
    {
        VirtualDeviceConfig config;
        config.realtimePacing = true;
        config.quietAfterMs = quietAfterMs;
        config.quietPeriodMs = quietPeriodMs;
        VirtualAudioDeviceType::setConfig (config);
        VirtualAudioDeviceType type;
        device.reset (type.createDevice ("Virtual Output", {}));
        ASSERT_NE (device, nullptr);
        ASSERT_EQ (device->open ({}, 3, kRate, kBlock), juce::String());
        device->start (&callback);
    }

    ScriptedCallback callback;
    std::unique_ptr<juce::AudioIODevice> device;
};
} // namespace

// The device's pace against the wall clock (one block per block period on average, through quiet
// stretches too) is a figure a loaded machine moves: bench_platform measures it beside a plain
// sleeping loop. What is checked here is counted per block: how the blocks come.
constexpr int kCounted = 100;
// Ten blocks are due in each 100 ms quiet period: bunches of about ten; a device that dropped
// the blocks due in a quiet stretch renders one per wake-up, a free-running one all in one bunch.
constexpr int kQuietBunchMin = 3, kQuietBunchMax = 30;

TEST_F (VirtualDevicePace, SilenceWithNothingAboutToPlayIsRenderedInFewerWakeUpsWithEveryBlockDue)
{
    struct Case
    {
        const char* what;
        bool loud;
        bool held;
        int quietAfterMs;
        bool quiet;
    };
    const Case cases[] = {
        { "silence, nothing held", false, false, 200, true },
        { "silence while a source holds the sound", false, true, 200, false },
        { "sound, nothing held", true, false, 200, false },
        { "silence with quiet stretches turned off", false, false, 0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        callback.loud = c.loud;
        callback.blocks = 0;
        std::unique_ptr<SoundHold> hold (c.held ? new SoundHold() : nullptr);
        start (c.quietAfterMs, 100);
        // Past the 200 ms of silence after which a device may go quiet (20 blocks).
        ASSERT_GE (callback.nextBlocks (40), 0) << "the device stopped rendering";
        if (c.quiet)
            ASSERT_TRUE (
                harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 1; }, 60000));
        const int from = callback.nextBlocks (kCounted);
        ASSERT_GE (from, 0) << "the device stopped rendering";
        EXPECT_EQ (VirtualAudioDeviceType::getQuietDeviceCount(), c.quiet ? 1 : 0);
        const auto came = callback.bunches (from, kCounted);
        if (c.quiet)
        {
            EXPECT_GE (came.blocks, came.wakeUps * kQuietBunchMin) << came.wakeUps << " wake-ups";
            EXPECT_LE (came.largest, kQuietBunchMax) << "blocks rendered ahead of their time";
        }
        else
        {
            // One block per wake-up; a machine that woke the device late gets the blocks due
            // meanwhile back to back, a few at most.
            EXPECT_LT (came.blocks, came.wakeUps * kQuietBunchMin) << came.wakeUps << " wake-ups";
        }
        device->close();
        EXPECT_EQ (VirtualAudioDeviceType::getQuietDeviceCount(), 0);
    }
}

TEST_F (VirtualDevicePace, ASourceBeginningToSoundWakesAQuietDeviceAtOnce)
{
    // Quiet stretches sleep two minutes: a block before then came because the sound woke it.
    start (100, 120000);
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 1; }, 30000));
    // Quiet, every sleep of the device is the long one: once it sleeps, the block that fell due as
    // it went quiet is behind it.
    ASSERT_TRUE (harbell::test::pumpUntil (deviceThreadSleeps, 30000));
    const int before = callback.blocks.load();
    SoundHold hold;
    // The ceiling is for a device that sleeps on, far above a loaded run and below the stretch.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return callback.blocks.load() > before; }, 60000))
        << "the quiet device slept on";
    callback.loud = true;
    EXPECT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 0; }, 30000));
    const int from = callback.nextBlocks (kCounted);
    ASSERT_GE (from, 0) << "the device stopped rendering";
    const auto came = callback.bunches (from, kCounted);
    EXPECT_LT (came.blocks, came.wakeUps * kQuietBunchMin) << came.wakeUps << " wake-ups";
}

TEST_F (VirtualDevicePace, SoundFromTheGraphEndsAQuietStretchAtTheNextWakeUp)
{
    start (100, 300);
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 1; }, 30000));
    callback.loud = true; // nobody called beginSound
    EXPECT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 0; }, 30000));
    const int from = callback.nextBlocks (kCounted);
    ASSERT_GE (from, 0) << "the device stopped rendering";
    const auto came = callback.bunches (from, kCounted);
    EXPECT_LT (came.blocks, came.wakeUps * kQuietBunchMin) << came.wakeUps << " wake-ups";
}
