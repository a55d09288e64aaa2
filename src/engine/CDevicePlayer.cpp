/*
 * Decides at each device start whether the callback thread is to become real-time, and acts on
 * that in each block before the base player renders.
 */
#include "engine/CDevicePlayer.h"

#include "platform/VirtualAudioDevice.h"

void CDevicePlayer::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Settled before the base class is told of the device; a null device gives false.
    m_makeRealtime = device != nullptr && device->getTypeName() != VirtualAudioDeviceType::kTypeName;
    juce::AudioProcessorPlayer::audioDeviceAboutToStart (device);
}

void CDevicePlayer::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                      float* const* outputChannelData, int numOutputChannels,
                                                      int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    // Relaxed order is enough, as the flag guards no other data.
    if (m_makeRealtime.load (std::memory_order_relaxed))
        m_realtime.onCallback();
    juce::AudioProcessorPlayer::audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData,
                                                                  numOutputChannels, numSamples, context);
}
