#pragma once

#include "platform/RealtimeAudioThread.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>

/** The graph's player as the device manager calls it: on a sound card's callback thread, the
    first callback puts that thread on the real-time policy (where the system allows it). The
    virtual device is left alone: it sets its own thread's policy when paced, and a free-running
    one must stay on the normal policy. */
class CDevicePlayer : public juce::AudioProcessorPlayer
{
public:
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;

private:
    std::atomic<bool> m_makeRealtime{ false };
    RealtimeCallbackThread m_realtime{ "Audio device" };
};
