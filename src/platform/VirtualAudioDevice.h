#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <vector>

/** A sound card that exists only in memory: headless runs and tests play through it.

    It offers a configurable list of sample rates, can refuse chosen rates when asked to open at
    them (as real hardware sometimes does for rates it lists), runs its callback either paced in
    real time or as fast as the callback allows, and captures what it was given, to memory or to
    a WAV file. The configuration is process-wide: it applies to devices opened after it is set. */
struct VirtualDeviceConfig
{
    /** The rates the device lists as available. */
    juce::Array<double> sampleRates{ 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };
    /** Listed rates that open() refuses with an error. */
    juce::Array<double> refusedRates;
    juce::Array<int> bufferSizes{ 64, 128, 256, 441, 512, 1024, 2048, 4096 };
    int defaultBufferSize = 512;
    /** Devices of the type; the first is the default. */
    juce::StringArray deviceNames{ "Virtual Output" };
    int numOutputChannels = 2;
    int numInputChannels = 2;
    /** True: one block per block period. False: the next block follows at once. */
    bool realtimePacing = true;
    /** Real-time pacing through a quiet stretch: once the output has been silent this long and no
        source holds the sound (beginSound), the device wakes once per quietPeriodMs and renders
        the blocks that fell due since, back to back, instead of waking for every block. The
        graph still gets every block, on average at the real rate. 0 turns it off. */
    int quietAfterMs = 500;
    int quietPeriodMs = 100;
    /** Keep what the device plays in memory (see VirtualAudioDeviceType::getCapture). */
    bool captureToMemory = false;
    /** Stop adding to the memory capture after this many frames (0: no limit). */
    juce::int64 maxCaptureFrames = 0;
    /** When set, every block is also written to this WAV file (32-bit float). */
    juce::File captureFile;
    /** Asked on the device thread before every block; while it answers false the device waits
        (1 ms steps) without calling back. Lets a test hold a free-running device until its
        fixture is ready. */
    std::function<bool()> blockGate;
};

/** What a virtual device played: one segment per opening, at that opening's rate. */
struct VirtualCaptureSegment
{
    double sampleRate = 0.0;
    int blockSize = 0;
    std::vector<std::vector<float>> channels; // one vector of frames per output channel
};

class VirtualAudioDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr const char* kTypeName = "Virtual";

    VirtualAudioDeviceType();

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    /** The process-wide configuration. */
    static void setConfig (const VirtualDeviceConfig& config);
    static VirtualDeviceConfig getConfig();
    /** Applies HARBELL_VIRTUAL_RATES (comma list of Hz), HARBELL_VIRTUAL_PACING ("realtime" or
        "free") and HARBELL_VIRTUAL_CAPTURE (WAV path) on top of the current configuration. */
    static void configureFromEnvironment();

    /** Copies of the segments captured so far, oldest first. */
    static std::vector<VirtualCaptureSegment> getCapture();
    /** Forgets every captured segment. */
    static void clearCapture();
    /** Blocks delivered by all virtual devices since the process started. */
    static juce::int64 getBlocksPlayed();
    /** Successful openings of virtual devices since the process started. */
    static int getOpenCount();

    /** A source that is about to play says so (a player starting): while any source holds the
        sound, real-time devices render one block per block period even through silence, and a
        device in a quiet stretch renders its next block at once. Each beginSound is matched by
        one endSound. */
    static void beginSound();
    static void endSound();
    /** Running real-time devices that are in a quiet stretch now. */
    static int getQuietDeviceCount();
};

/** Registers the virtual type with a device manager after its built-in types, so a scan finds
    ALSA and JACK first. Touches the manager's type list before adding: a manager whose list is
    still empty would otherwise never create its built-in types. No effect when already there. */
void addVirtualAudioDeviceType (juce::AudioDeviceManager& manager);
