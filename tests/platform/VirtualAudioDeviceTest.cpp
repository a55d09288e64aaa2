#include "platform/VirtualAudioDevice.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

namespace
{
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

    /** Blocks asked for in [from, to) ms, and how many separate wake-ups they took: a block that
        follows the previous one within a third of a block period came in the same wake-up. */
    struct Span
    {
        int blocks = 0;
        int wakeUps = 0;
    };
    Span span (double from, double to) const
    {
        Span result;
        const int n = juce::jmin (blocks.load(), (int) times.size());
        double previous = -1.0e9;
        for (int i = 0; i < n; ++i)
        {
            const double t = times[(size_t) i];
            if (t >= from && t < to)
            {
                ++result.blocks;
                if (t - previous > kBlockMs / 3)
                    ++result.wakeUps;
            }
            previous = t;
        }
        return result;
    }

    std::atomic<bool> loud{ false };
    std::atomic<int> blocks{ 0 };
    std::array<double, 4000> times{};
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

    static double now() { return juce::Time::getMillisecondCounterHiRes(); }

    ScriptedCallback callback;
    std::unique_ptr<juce::AudioIODevice> device;
};
} // namespace

TEST_F (VirtualDevicePace, SilenceWithNothingAboutToPlayIsRenderedInFewerWakeUpsAtTheSameAverageRate)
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
        juce::Thread::sleep (500);
        const double from = now();
        juce::Thread::sleep (1000);
        const auto span = callback.span (from, now());
        EXPECT_EQ (VirtualAudioDeviceType::getQuietDeviceCount(), c.quiet ? 1 : 0);
        // The graph still gets about one block per block period (100 in the second): a device
        // that dropped the blocks due in a quiet stretch gives about ten, a free-running one
        // thousands; the bounds leave a loaded machine's late or bunched blocks room.
        EXPECT_GT (span.blocks, 35);
        EXPECT_LT (span.blocks, 300);
        if (c.quiet)
            EXPECT_LT (span.wakeUps, 25) << span.blocks << " blocks";
        else
            EXPECT_GT (span.wakeUps, 50) << span.blocks << " blocks";
        device->close();
        EXPECT_EQ (VirtualAudioDeviceType::getQuietDeviceCount(), 0);
    }
}

TEST_F (VirtualDevicePace, ASourceBeginningToSoundWakesAQuietDeviceAtOnce)
{
    // Quiet stretches sleep two minutes: a block before then came because the sound woke it.
    start (100, 120000);
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 1; }, 30000));
    juce::Thread::sleep (200); // the block that fell due as it went quiet is behind it
    const int before = callback.blocks.load();
    SoundHold hold;
    // The ceiling is for a device that sleeps on, far above a loaded run and below the stretch.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return callback.blocks.load() > before; }, 60000))
        << "the quiet device slept on";
    callback.loud = true;
    juce::Thread::sleep (300);
    EXPECT_EQ (VirtualAudioDeviceType::getQuietDeviceCount(), 0);
    const double from = now();
    juce::Thread::sleep (500);
    EXPECT_GT (callback.span (from, now()).wakeUps, 25);
}

TEST_F (VirtualDevicePace, SoundFromTheGraphEndsAQuietStretchAtTheNextWakeUp)
{
    start (100, 300);
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 1; }, 30000));
    callback.loud = true; // nobody called beginSound
    EXPECT_TRUE (harbell::test::pumpUntil ([] { return VirtualAudioDeviceType::getQuietDeviceCount() == 0; }, 30000));
    const double from = now();
    juce::Thread::sleep (500);
    EXPECT_GT (callback.span (from, now()).wakeUps, 25);
}
