// bench_platform: blocks a second that the virtual audio device delivers in real-time pacing, at
// 44.1 kHz in 441-frame blocks (100 a second), over kSeconds of wall time: while its output sounds,
// through silence while a source holds the sound, and through silence in quiet stretches (one
// wake-up per 100 ms, the blocks due in it rendered back to back). Its wake-ups a second are shown
// beside. The peer, in the same run: a plain thread that sleeps until each block's time and counts
// it, the pace any real-time loop on this machine gets. rate_ratio is the device's blocks a second
// over the peer's (1.0: the device keeps the real rate, quiet stretches included).

#include "platform/VirtualAudioDevice.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 441; // 10 ms
constexpr double kSeconds = 3.0;

struct CountingCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        const float value = loud ? 0.25f : 0.0f;
        for (int ch = 0; ch < numOutputs; ++ch)
            for (int i = 0; i < numSamples; ++i)
                outputs[ch][i] = value;
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (now - last > 10.0 / 3)
            ++wakeUps;
        last = now;
        ++blocks;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    bool loud = false;
    double last = 0.0;
    std::atomic<long> blocks{ 0 }, wakeUps{ 0 };
};

/** Blocks a second of a thread that sleeps until each block's time. */
double peerBlocksPerSecond()
{
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds ((long) (1.0e6 * kBlock / kRate));
    const auto start = Clock::now();
    auto next = start;
    long blocks = 0;
    while (Clock::now() - start < std::chrono::duration<double> (kSeconds))
    {
        next += period;
        std::this_thread::sleep_until (next);
        ++blocks;
    }
    return (double) blocks / std::chrono::duration<double> (Clock::now() - start).count();
}

/** state.range(0): 0 sound, 1 silence with a source holding the sound, 2 silence in quiet stretches. */
void BM_VirtualDevicePace (benchmark::State& state)
{
    const int mode = (int) state.range (0);
    for (auto _ : state)
    {
        VirtualDeviceConfig config;
        config.realtimePacing = true;
        config.quietAfterMs = 200;
        config.quietPeriodMs = 100;
        VirtualAudioDeviceType::setConfig (config);
        VirtualAudioDeviceType type;
        std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
        if (device == nullptr || device->open ({}, 3, kRate, kBlock).isNotEmpty())
        {
            state.SkipWithError ("the virtual device did not open");
            return;
        }
        if (mode == 1)
            VirtualAudioDeviceType::beginSound();
        CountingCallback callback;
        callback.loud = mode == 0;
        device->start (&callback);
        std::this_thread::sleep_for (std::chrono::milliseconds (500)); // quiet from here on in mode 2
        const long blocksBefore = callback.blocks, wakeUpsBefore = callback.wakeUps;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for (std::chrono::duration<double> (kSeconds));
        const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        const double blocks = (double) (callback.blocks - blocksBefore) / seconds;
        const double wakeUps = (double) (callback.wakeUps - wakeUpsBefore) / seconds;
        device->close();
        if (mode == 1)
            VirtualAudioDeviceType::endSound();
        const double peer = peerBlocksPerSecond();
        state.SetIterationTime (seconds);
        state.counters["blocks_per_s"] = blocks;
        state.counters["wakeups_per_s"] = wakeUps;
        state.counters["peer_blocks_per_s"] = peer;
        state.counters["rate_ratio"] = blocks / peer;
    }
    VirtualAudioDeviceType::setConfig ({});
}
} // namespace

BENCHMARK (BM_VirtualDevicePace)->Arg (0)->Arg (1)->Arg (2)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

BENCHMARK_MAIN();
