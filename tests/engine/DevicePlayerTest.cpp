#include "engine/CDevicePlayer.h"
#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <thread>

namespace
{
/** A device of a given type that never runs: the test calls the player back itself. */
class NamedDevice final : public juce::AudioIODevice
{
public:
    explicit NamedDevice (const juce::String& typeName) : juce::AudioIODevice ("Card", typeName) {}

    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
    int getDefaultBufferSize() override { return 256; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 256; }
    double getCurrentSampleRate() override { return 44100.0; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }
};

/** The policy of a new thread after it called the player back twice, as a device thread does. */
int policyOfACallbackThread (CDevicePlayer& player)
{
    int policy = -1;
    std::thread deviceThread (
        [&player, &policy]
        {
            juce::AudioBuffer<float> out (2, 256);
            for (int i = 0; i < 2; ++i)
                player.audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 256, {});
            sched_param param{};
            pthread_getschedparam (pthread_self(), &policy, &param);
        });
    deviceThread.join();
    return policy;
}
} // namespace

TEST (DevicePlayer, ASoundCardsCallbackThreadRunsRealtimeAndTheVirtualDevicesIsLeftAlone)
{
    const bool permitted = mayUseRealtimePolicy();
    struct Case
    {
        const char* typeName;
        int policy; // where the system permits the real-time policy
    };
    const Case cases[]{
        { "ALSA", SCHED_FIFO },
        { "JACK", SCHED_FIFO },
        // The virtual device sets its own thread's policy, and only when paced.
        { VirtualAudioDeviceType::kTypeName, SCHED_OTHER },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typeName);
        if (c.policy != SCHED_OTHER && ! permitted)
            continue;
        NamedDevice device (c.typeName);
        CDevicePlayer player;
        player.audioDeviceAboutToStart (&device);
        EXPECT_EQ (policyOfACallbackThread (player), c.policy);
        // A restart on a new thread: that thread too.
        player.audioDeviceStopped();
        player.audioDeviceAboutToStart (&device);
        EXPECT_EQ (policyOfACallbackThread (player), c.policy);
        player.audioDeviceStopped();
    }
    if (! permitted)
        GTEST_SKIP() << "this process may not use SCHED_FIFO: only the virtual device's case ran";
}
