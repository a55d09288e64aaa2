#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

/** Playback through a JACK server, as the client "harbell".

    JUCE's own JACK type names every client it opens "JUCEJack" (a name fixed when JUCE is
    compiled), opens one for every device object it creates, even one made only to be listed, and
    hands the callback only the ports something happens to be connected to when it last looked,
    so a client whose ports are all connected can still be given no output channel and play
    silence. This type opens its client only when a device is opened, renders into every output
    port that was asked for whatever is connected to it, and connects each port to the matching
    port of the chosen peer (the device name is the peer's client name, "system" for the
    server's own driver).

    The server cannot change its rate or buffer size for a client: a device offers exactly the
    server's and ignores others asked of it, and the player converts tracks to that rate.

    When the server goes away or drops the client, the device stops calling back at once and the
    loss handler (setLossHandler) is told why, on a thread of the JACK library. */
class JackAudioDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr const char* kTypeName = "JACK";
    /** The client's name on the server. */
    static constexpr const char* kClientName = "harbell";

    JackAudioDeviceType();
    ~JackAudioDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** Called (on a JACK library thread) when an open device loses its server, with the reason.
        One handler for the process; an empty function removes it. */
    static void setLossHandler (std::function<void (const juce::String& reason)> handler);

    /** One client on the server that takes or gives audio: its ports' full names. */
    struct Peer
    {
        juce::String name;
        juce::StringArray playbackPorts; // its inputs: where our outputs go
        juce::StringArray capturePorts;  // its outputs: what our inputs take
    };

private:
    std::vector<Peer> m_peers;
    double m_serverRate = 0.0;
    int m_serverBufferSize = 0;
    JUCE_DECLARE_NON_COPYABLE (JackAudioDeviceType)
};

/** In a list of device types JUCE made, replaces JUCE's JACK type with JackAudioDeviceType (added
    when JUCE made none). */
void replaceJackAudioDeviceType (juce::OwnedArray<juce::AudioIODeviceType>& types);
