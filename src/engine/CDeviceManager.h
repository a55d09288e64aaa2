#pragma once

#include "core/CRankedLock.h"
#include "core/LockRanks.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <vector>

class CDeviceManager;

/** The process-wide audio device manager, created (with the virtual device type registered after
    the built-in ones) on the first call; never null. */
juce::AudioDeviceManager* getAudioDeviceManager();

/** The lock under which the open audio device is closed and opened again: the player's rate switch,
    a device chosen in the program or in the settings panel. A thread that reads the open device
    (its object, not only a value JUCE copied out) holds it too, or reads readAudioDeviceFacts().
    Rank LockRank::kPlayerDevice; the message thread takes it, so a request thread only tries it. */
CRankedLock& getAudioDeviceLock();

/** Why the output stopped on its own (a JACK server that went away), for the status; empty while
    an output is open or after it was closed on purpose. Any thread. */
juce::String getAudioOutputProblem();
/** Records the reason (GraphDocumentComponent::outputLost); an empty text clears it, as the next
    device that opens does. */
void setAudioOutputProblem (const juce::String& problem);

/** What a reader on another thread needs to know of the open device (0 and 0 when none is open). */
struct AudioDeviceFacts
{
    int sampleRate = 0;
    int bufferSize = 0;
};

/** The open device's facts, read under the device lock when it is free. While another thread
    re-opens the device this does not wait: it answers the facts the device had when the last
    change ended (or when last read), which is the state the re-open started from. */
AudioDeviceFacts readAudioDeviceFacts (juce::AudioDeviceManager& manager);

/** Holds the device lock across a close and re-open of the manager's device (or, made with
    tryOnly, holds it only if it was free: see isLocked). On leaving, the device's facts as they
    then stand are recorded for readAudioDeviceFacts before the lock is let go. */
class AudioDeviceChange
{
public:
    explicit AudioDeviceChange (juce::AudioDeviceManager& manager, bool tryOnly = false);
    ~AudioDeviceChange();
    bool isLocked() const { return m_locked; }

private:
    juce::AudioDeviceManager& m_manager;
    bool m_locked = false;
    JUCE_DECLARE_NON_COPYABLE (AudioDeviceChange)
};

/** One usable output device of one device type, as plain values taken at the last scan. */
class CDevice
{
public:
    /** From a created, unopened device. */
    CDevice (juce::AudioIODevice* device, CDeviceManager* owner);
    virtual ~CDevice() = default;

    juce::String getName() const { return m_name; }
    juce::String getTypeName() const { return m_typeName; }
    const std::vector<juce::String>& getOutputPairNames() const { return m_outputPairNames; }
    const std::vector<int>& getSampleRates() const { return m_sampleRates; }
    const std::vector<int>& getBufferSizes() const { return m_bufferSizes; }
    int getDefaultBufferSize() const { return m_defaultBufferSize; }
    int getOutputPair() const { return m_outputPair; }
    int getBufferSize() const { return m_bufferSize; }
    int getSampleRate() const { return m_sampleRate; }
    void setBufferSize (int size) { m_bufferSize = size; }
    void setSampleRate (int rate) { m_sampleRate = rate; }
    void setOutputPair (int pair) { m_outputPair = pair; }

    /** The open device's rate (whichever device is open), else m_sampleRate. */
    int getCurrentSampleRate() const;
    /** The open device's buffer size, else m_bufferSize. */
    int getCurrentBufferSize() const;
    bool hasControlPanel() const;
    bool showControlPanel();

    CDeviceManager* m_owner = nullptr;
    int m_bufferSize = 1024;
    int m_sampleRate = 44100;
    int m_outputPair = 0;
    juce::String m_name;
    juce::String m_typeName;
    std::vector<juce::String> m_outputPairNames;
    std::vector<int> m_sampleRates;
    std::vector<int> m_bufferSizes;
    int m_defaultBufferSize = 0;
};

/** The program's list of usable output devices and the opening of the chosen one.

    The list has one owner, this object, and one lock (m_listLock, a leaf): a scan runs on a
    separate set of device types, outside the lock, and its result replaces the list whole under
    it; the entries it replaces are deleted after. Other threads (request threads) never walk the
    list itself: they take copies (copyDevices, hasDevices) or name the entry to choose
    (chooseListedDevice). getDevices(), m_currentDevice and the entries themselves belong to the
    thread that rebuilds the list (the message thread, or a caller that holds the device lock).
    Opening a device takes the device lock (getAudioDeviceLock). */
class CDeviceManager
{
public:
    CDeviceManager() = default;
    /** Closes the shared manager's device, clears the list and deletes the shared manager. */
    virtual ~CDeviceManager();

    /** Rebuilds the list; unless enumerateOnly, opens the saved device (useSavedState) or the
        default one, and, when no device of any type opens, the virtual device. errorCode becomes
        6 when the list is empty, else 0. Always true. */
    bool initDevices (int& errorCode, int numInputChannels, int numOutputChannels, bool enumerateOnly, bool enableAsio,
                      bool useSavedState);
    /** The first entry named as the open device; null when none. */
    CDevice* getCurrentDevice() const;
    bool setOutputDevice (CDevice* device, juce::String& error, bool apply);
    void saveDeviceState();
    /** Any thread. */
    bool hasVeloraWaveDevice() const;
    void clearDevices();
    static void selectOutputPair (int pair, juce::AudioDeviceManager::AudioDeviceSetup& setup);
    bool hasDevice (const juce::String& name);
    int getDefaultBufferSize() const;
    double getDefaultSampleRate() const { return 44100.0; }

    /** The list itself: for the thread that rebuilds it (see the class comment). */
    const std::vector<CDevice*>& getDevices() const { return m_devices; }
    /** Copies of the entries as they stand, for any thread. */
    std::vector<CDevice> copyDevices() const;
    /** Whether the list holds an entry, for any thread. */
    bool hasDevices() const;
    /** Records the first entry of that type kind and name as the chosen device (as setOutputDevice
        with apply false does), for any thread; false when the list has none. */
    bool chooseListedDevice (const std::function<bool (const CDevice&)>& matches);
    bool isAsioEnabled() const { return m_asioEnabled; }

    /** The names of the output devices with at least one output channel of every type the
        filter accepts, in the manager's order, from a separate set of types made for the scan
        (the open device and the manager's own types are not touched). Any thread. */
    static juce::StringArray scanOutputNames (const std::function<bool (const juce::String& typeName)>& wantType);

    /** The device types whose devices are listed: the platform's own and the virtual type. */
    static bool isListedType (const juce::String& typeName);

    std::vector<CDevice*> m_devices;
    CDevice* m_currentDevice = nullptr;
    std::atomic<bool> m_asioEnabled{ false };
    int m_numInputChannels = 0;
    int m_numOutputChannels = 0;
    CDevice* m_veloraWaveDevice = nullptr;

private:
    /** A fresh set of the manager's device types and the virtual one, for a scan. */
    static void createScanTypes (juce::OwnedArray<juce::AudioIODeviceType>& types);
    /** Replaces the list with these entries under the list lock; the old ones are deleted after. */
    void publish (std::vector<CDevice*> fresh);

    mutable CRankedLock m_listLock{ LockRank::kLeaf, "CDeviceManager list" };
    void openVirtualFallback (juce::AudioDeviceManager& manager);
    /** Closes the open device and opens the entry's, under the device lock. */
    bool openOutputDevice (CDevice& device, juce::String& error);
    JUCE_DECLARE_NON_COPYABLE (CDeviceManager)
};
