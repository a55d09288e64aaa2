#pragma once

// Stand-in for the playback engine's device list until that engine is built: it opens the shared
// JUCE device manager's default device (or the saved state) and logs what it finds.

#include <juce_audio_devices/juce_audio_devices.h>

class CDeviceManager
{
public:
    CDeviceManager() = default;
    /** Closes the shared device manager's device and deletes the manager. */
    ~CDeviceManager();

    /** Enumerates the device types and, unless enumerateOnly, opens a device: from the saved state
        when restoreSavedState is set and one is stored, else the default device. result becomes 6
        when no device opened, else 0. Answers true. */
    bool initDevices (int& result, int numInputs, int numOutputs, bool enumerateOnly, bool includeASIO,
                      bool restoreSavedState);

    /** Stores the shared manager's explicitly chosen setup in the settings, when it has one. */
    void saveDeviceState();

private:
    JUCE_DECLARE_NON_COPYABLE (CDeviceManager)
};

/** The process-wide device manager, created on first use; never null. */
juce::AudioDeviceManager* getAudioDeviceManager();
