/*
 * Holds the program's one JUCE device manager and the lock for changing its device, and keeps a
 * list of CDevice entries describing what a scan found. A scan works on its own set of device
 * types, and publish() swaps the finished list in under m_listLock. Opening and closing run inside
 * an AudioDeviceChange, which holds the device lock and records the resulting rate and buffer size
 * before letting go. initDevices() closes the device, scans, publishes, then opens the saved or
 * default device, with the virtual one as the last resort.
 */
#include "engine/CDeviceManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/LockRanks.h"
#include "core/ServiceConstants.h"
#include "platform/JackAudioDevice.h"
#include "platform/VirtualAudioDevice.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace
{
/** JUCE's manager with our JACK client in place of JUCE's (see JackAudioDevice.h), for the
    manager's own types and for every separate set made for a scan. */
class HarbellAudioDeviceManager : public juce::AudioDeviceManager
{
public:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        // JUCE's own list has to be filled first, since the replacement works on the types already
        // in it.
        juce::AudioDeviceManager::createAudioDeviceTypes (types);
        replaceJackAudioDeviceType (types);
    }
};
} // namespace

// The first call builds the manager and adds the virtual type to it. ~CDeviceManager() empties the
// holder, so a call after that would build a new manager.
juce::AudioDeviceManager* getAudioDeviceManager()
{
    if (gAudioDeviceManagerHolder == nullptr)
    {
        gAudioDeviceManagerHolder = std::make_unique<HarbellAudioDeviceManager>();
        VirtualAudioDeviceType::configureFromEnvironment();
        addVirtualAudioDeviceType (*gAudioDeviceManagerHolder);
    }
    return gAudioDeviceManagerHolder.get();
}

CRankedLock& getAudioDeviceLock()
{
    static CRankedLock lock{ LockRank::kPlayerDevice, "the audio device lock" };
    return lock;
}

namespace
{
// The facts of the open device when last read under the device lock; one word so that a reader
// never sees the rate of one device with the buffer size of another.
std::atomic<std::uint64_t> s_deviceFacts{ 0 };

std::uint64_t packFacts (AudioDeviceFacts facts)
{
    // The rate goes in the upper 32 bits and the buffer size in the lower: 48000 and 512 become
    // 48000 * 2^32 + 512. Casting the size to 32 unsigned bits first keeps a negative value from
    // spreading its sign into the rate.
    return ((std::uint64_t) (std::uint32_t) facts.sampleRate << 32) | (std::uint32_t) facts.bufferSize;
}

AudioDeviceFacts unpackFacts (std::uint64_t word)
{
    return { (int) (std::uint32_t) (word >> 32), (int) (std::uint32_t) word };
}

// The device lock held.
AudioDeviceFacts recordFacts (juce::AudioDeviceManager& manager)
{
    AudioDeviceFacts facts;
    if (auto* device = manager.getCurrentAudioDevice())
        facts = { (int) device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples() };
    // With no device open, the default facts are stored, so the rate of a closed device does not
    // linger.
    s_deviceFacts = packFacts (facts);
    return facts;
}
} // namespace

namespace
{
std::mutex s_problemLock;
juce::String s_problem;
} // namespace

juce::String getAudioOutputProblem()
{
    // The string is copied while the lock is held, so the caller's copy does not change with a
    // later setAudioOutputProblem().
    const std::lock_guard<std::mutex> lock (s_problemLock);
    return s_problem;
}

void setAudioOutputProblem (const juce::String& problem)
{
    const std::lock_guard<std::mutex> lock (s_problemLock);
    s_problem = problem;
}

AudioDeviceFacts readAudioDeviceFacts (juce::AudioDeviceManager& manager)
{
    // A caller must not wait here, as a device change can take long. While another thread holds
    // the lock, the last recorded facts are returned; before the first record these are 0 and 0.
    const CRankedLock::ScopedTryLockType lock (getAudioDeviceLock());
    if (! lock.isLocked())
        return unpackFacts (s_deviceFacts.load());
    return recordFacts (manager);
}

AudioDeviceChange::AudioDeviceChange (juce::AudioDeviceManager& manager, bool tryOnly) : m_manager (manager)
{
    auto& lock = getAudioDeviceLock();
    if (tryOnly)
    {
        // With tryOnly the object may exist without the lock. The destructor then neither records
        // nor unlocks, and the caller must check the outcome before touching the device.
        m_locked = lock.tryEnter();
    }
    else
    {
        lock.enter();
        m_locked = true;
    }
}

AudioDeviceChange::~AudioDeviceChange()
{
    if (! m_locked)
        return;
    // Recorded before the lock is released, so readers that find it taken afterwards get the facts
    // of this change.
    recordFacts (m_manager);
    getAudioDeviceLock().exit();
}

//==============================================================================
CDevice::CDevice (juce::AudioIODevice* device, CDeviceManager* owner) : m_owner (owner)
{
    jassert (device != nullptr);
    if (device == nullptr)
        return;
    m_name = device->getName();
    m_typeName = device->getTypeName();

    const auto names = device->getOutputChannelNames();
    // Steps by two channels, so five names give three pairs, the last with one name.
    for (int k = 0; k < names.size(); k += 2)
        m_outputPairNames.push_back (names[k] + " & " + names[k + 1]); // a missing name reads as empty

    for (auto rate : device->getAvailableSampleRates())
        m_sampleRates.push_back ((int) rate);
    for (auto size : device->getAvailableBufferSizes())
        m_bufferSizes.push_back (size);

    m_defaultBufferSize = device->getDefaultBufferSize();
    // A default of 512 is raised to 1024 when the device offers that size. m_bufferSize is set in
    // this case alone and otherwise keeps its initial value.
    if (m_defaultBufferSize == 512 &&
        std::find (m_bufferSizes.begin(), m_bufferSizes.end(), 1024) != m_bufferSizes.end())
    {
        m_defaultBufferSize = 1024;
        m_bufferSize = 1024;
    }
    m_sampleRate = (int) device->getCurrentSampleRate();
    // -1 means that there is no pair to choose; selectOutputPair() then adds none.
    m_outputPair = names.isEmpty() ? -1 : 0;
}

int CDevice::getCurrentSampleRate() const
{
    // The device open in the manager answers, whichever entry is asked; the stored rate serves
    // while none is open.
    if (auto* device = getAudioDeviceManager()->getCurrentAudioDevice())
        return (int) device->getCurrentSampleRate();
    return m_sampleRate;
}

int CDevice::getCurrentBufferSize() const
{
    if (auto* device = getAudioDeviceManager()->getCurrentAudioDevice())
        return device->getCurrentBufferSizeSamples();
    return m_bufferSize;
}

namespace
{
bool hasPanelType (const juce::String& typeName)
{
    return typeName == "CoreAudio" || typeName == "ASIO" || typeName == "DirectSound";
}
} // namespace

bool CDevice::hasControlPanel() const
{
    bool answer = false;
    for (auto* type : getAudioDeviceManager()->getAvailableDeviceTypes())
    {
        if (! hasPanelType (type->getTypeName()))
            continue;
        // The entry holds just names, so a temporary device is created to ask. If several types
        // list the same name, the last one that yields a device decides.
        for (auto& name : type->getDeviceNames (false))
            if (name == m_name)
                if (std::unique_ptr<juce::AudioIODevice> device{ type->createDevice (name, name) })
                    answer = device->hasControlPanel();
    }
    return answer;
}

bool CDevice::showControlPanel()
{
    bool shown = false;
    auto* manager = getAudioDeviceManager();
    for (auto* type : manager->getAvailableDeviceTypes())
    {
        if (! hasPanelType (type->getTypeName()))
            continue;
        const auto names = type->getDeviceNames (false);
        if (! names.contains (m_name))
            continue;
        std::unique_ptr<juce::AudioIODevice> device{ type->createDevice (m_name, m_name) };
        if (device == nullptr)
            continue;
        device->open (2, 2, device->getCurrentSampleRate(), m_bufferSize);
        shown = device->showControlPanel();
        if (shown)
        {
            // The temporary device is closed and freed before the manager reopens its own, so the
            // two do not hold the hardware together.
            device->close();
            device.reset();
            const AudioDeviceChange change (*manager);
            manager->closeAudioDevice();
            // Settings changed in the panel may alter what the device offers, so it is reopened
            // and the lists, rate and buffer size are read again from the open device.
            manager->restartLastAudioDevice();
            if (auto* open = manager->getCurrentAudioDevice())
            {
                m_sampleRates.clear();
                for (auto rate : open->getAvailableSampleRates())
                    m_sampleRates.push_back ((int) rate);
                m_bufferSizes.clear();
                for (auto size : open->getAvailableBufferSizes())
                    m_bufferSizes.push_back (size);
                m_sampleRate = (int) open->getCurrentSampleRate();
                m_bufferSize = open->getCurrentBufferSizeSamples();
            }
        }
    }
    return shown;
}

//==============================================================================
CDeviceManager::~CDeviceManager()
{
    if (gAudioDeviceManagerHolder != nullptr)
    {
        // The inner block matters: the destructor of change still reads the manager to record its
        // facts, so the holder may be reset only after the block has ended.
        const AudioDeviceChange change (*gAudioDeviceManagerHolder);
        gAudioDeviceManagerHolder->closeAudioDevice();
    }
    clearDevices();
    gAudioDeviceManagerHolder.reset();
    m_veloraWaveDevice = nullptr;
}

bool CDeviceManager::isListedType (const juce::String& typeName)
{
    static const juce::StringArray listed{
        "CoreAudio", "Windows Audio", "Windows Audio (Exclusive Mode)", "ASIO", "DirectSound",
        "ALSA",      "JACK",          VirtualAudioDeviceType::kTypeName
    };
    // initDevices() leaves out types not named here, though it still traces their names.
    return listed.contains (typeName);
}

void CDeviceManager::clearDevices()
{
    // Publishing an empty list deletes the present entries and resets both device pointers.
    publish ({});
}

// Takes ownership of the entries in fresh. The previous ones are deleted after m_listLock is
// released, so readers do not wait for that.
void CDeviceManager::publish (std::vector<CDevice*> fresh)
{
    CDevice* wave = nullptr;
    // Searched before locking, as no other thread knows the new entries yet. If several names
    // match, the last one is kept.
    for (auto* device : fresh)
        if (device->getName().contains ("Velora Wave"))
            wave = device;
    {
        const CRankedLock::ScopedLockType lock (m_listLock);
        m_devices.swap (fresh);
        // It pointed into the list just swapped out, whose entries are deleted below.
        m_currentDevice = nullptr;
        m_veloraWaveDevice = wave;
    }
    // The replaced entries, last first; nobody else reaches them any more.
    while (! fresh.empty())
    {
        delete fresh.back();
        fresh.pop_back();
    }
}

std::vector<CDevice> CDeviceManager::copyDevices() const
{
    // Callers get values, not pointers, so their copies outlive a scan that replaces the list.
    const CRankedLock::ScopedLockType lock (m_listLock);
    std::vector<CDevice> copies;
    copies.reserve (m_devices.size());
    for (auto* device : m_devices)
        copies.push_back (*device);
    return copies;
}

bool CDeviceManager::hasDevices() const
{
    const CRankedLock::ScopedLockType lock (m_listLock);
    return ! m_devices.empty();
}

bool CDeviceManager::hasVeloraWaveDevice() const
{
    const CRankedLock::ScopedLockType lock (m_listLock);
    return m_veloraWaveDevice != nullptr;
}

// The predicate runs with m_listLock held, so it should be brief. The first entry it accepts
// becomes the current device; without a match the earlier choice stays.
bool CDeviceManager::chooseListedDevice (const std::function<bool (const CDevice&)>& matches)
{
    const CRankedLock::ScopedLockType lock (m_listLock);
    for (auto* device : m_devices)
        if (matches (*device))
        {
            m_currentDevice = device;
            return true;
        }
    return false;
}

namespace
{
// Shared by scanOutputNames() and initDevices(), so that their scans run one after the other.
CRankedLock& scanLock()
{
    static CRankedLock lock{ LockRank::kDeviceScan, "CDeviceManager scan" };
    return lock;
}
} // namespace

void CDeviceManager::createScanTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    getAudioDeviceManager()->createAudioDeviceTypes (types);
    // The virtual type was added to the manager by hand and is not part of
    // createAudioDeviceTypes(), so a scan set needs its own. The array owns it.
    types.add (new VirtualAudioDeviceType());
}

juce::StringArray CDeviceManager::scanOutputNames (const std::function<bool (const juce::String&)>& wantType)
{
    const CRankedLock::ScopedLockType lock (scanLock());
    juce::OwnedArray<juce::AudioIODeviceType> types;
    createScanTypes (types);
    juce::StringArray names;
    for (auto* type : types)
    {
        // Asked before scanForDevices(), so an unwanted type costs no scan.
        if (! wantType (type->getTypeName()))
            continue;
        type->scanForDevices();
        for (auto& name : type->getDeviceNames (false))
        {
            std::unique_ptr<juce::AudioIODevice> device (type->createDevice (name, name));
            // A device is created just to see whether it has outputs. A name offered by two wanted
            // types is added twice.
            if (device != nullptr && ! device->getOutputChannelNames().isEmpty())
                names.add (name);
        }
    }
    return names;
}

// With enumerateOnly it refreshes the list and leaves the open device and errorCode alone.
// Otherwise it also closes and reopens the device, holding the device lock from the close to the
// return. The result is true in both cases, so errorCode and getAudioOutputProblem() carry the
// news.
bool CDeviceManager::initDevices (int& errorCode, int numInputChannels, int numOutputChannels, bool enumerateOnly,
                                  bool enableAsio, bool useSavedState)
{
    auto* manager = getAudioDeviceManager();
    // Optional because a plain enumeration takes no device lock. Where it is taken, it comes
    // before the scan lock, and the list lock comes last.
    std::optional<AudioDeviceChange> change;
    if (! enumerateOnly)
    {
        change.emplace (*manager);
        manager->closeAudioDevice();
    }

    // A separate set of types serves the scan only, so the scan never disturbs the open device;
    // the list it makes replaces the old one whole.
    std::vector<CDevice*> fresh;
    {
        const CRankedLock::ScopedLockType scanning (scanLock());
        juce::OwnedArray<juce::AudioIODeviceType> types;
        createScanTypes (types);

        for (auto* type : types)
        {
            const auto typeName = type->getTypeName();
            debugTrace ("Found Device Type %s", typeName.toRawUTF8());
            if (! isListedType (typeName))
                continue;
            type->scanForDevices();
            const auto outputNames = type->getDeviceNames (false);
            const auto inputNames = type->getDeviceNames (true);
            for (auto& name : outputNames)
            {
                std::unique_ptr<juce::AudioIODevice> device{ type->createDevice (name, name) };
                if (device == nullptr)
                    continue;
                const auto channelNames = device->getOutputChannelNames();
                const double currentRate = device->getCurrentSampleRate();
                const auto rates = device->getAvailableSampleRates();
                // The rate used to judge the device: the last one offered if there are several, or
                // if the current rate is not positive. With 44100 and 48000 on offer and a current
                // rate of 0, it is 48000; a single rate of 22050 that is also current stays 22050
                // and fails the test below.
                double testRate = currentRate;
                if (! rates.isEmpty() && currentRate <= 0.0)
                    testRate = (double) juce::roundToInt (rates.getLast());
                if (rates.size() > 1)
                    testRate = (double) juce::roundToInt (rates.getLast());

                debugTrace ("FOUND DEVICE: type=%s, name=%s", typeName.toRawUTF8(), name.toRawUTF8());
                debugTrace ("    curSampleRate=%d, curBufferSize=%d", (int) currentRate,
                            device->getCurrentBufferSizeSamples());
                debugTrace ("    defaultBufferSize =%d, latency=%d", device->getDefaultBufferSize(),
                            device->getOutputLatencyInSamples());
                for (int i = 0; i < inputNames.size(); ++i)
                    debugTrace ("    dmInputNames[%d]: %s", i, inputNames[i].toRawUTF8());
                for (int i = 0; i < outputNames.size(); ++i)
                    debugTrace ("    dmOutputNames[%d]: %s", i, outputNames[i].toRawUTF8());

                // A later call without enableAsio does not clear this flag.
                if (enableAsio && typeName == "ASIO")
                    m_asioEnabled = true;
                // Once enabled, an ASIO device that reports no channels is listed whatever its
                // rate. Other devices need an output channel and a test rate of at least 44100.
                if (m_asioEnabled && typeName == "ASIO" && channelNames.isEmpty())
                    fresh.push_back (new CDevice (device.get(), this));
                else if (testRate >= 44100.0 && ! channelNames.isEmpty())
                    fresh.push_back (new CDevice (device.get(), this));
            }
        }
    }
    // The scan lock is already released here, and the list is in place before a device is opened.
    publish (std::move (fresh));

    if (! enumerateOnly)
    {
        auto saved = CAppSettings::getInstance()->getAudioDeviceState();
        auto setup = manager->getAudioDeviceSetup();
        juce::String savedOutput;
        if (useSavedState && saved != nullptr)
        {
            setup.outputDeviceName = saved->getStringAttribute ("audioOutputDeviceName");
            setup.inputDeviceName = saved->getStringAttribute ("audioInputDeviceName");
            savedOutput = setup.outputDeviceName;
            // The manager's present rate and buffer size, when it has them, replace the saved
            // ones, so initialise() reopens with the values last in use.
            if (setup.sampleRate != 0.0)
                saved->setAttribute ("audioDeviceRate", setup.sampleRate);
            if (setup.bufferSize != 0)
                saved->setAttribute ("audioDeviceBufferSize", setup.bufferSize);
        }
        // Stored before opening, because openVirtualFallback() and openOutputDevice() use the
        // input count to decide whether to name an input device.
        m_numInputChannels = numInputChannels;
        m_numOutputChannels = numOutputChannels;
        // Saved state without an output name is not used; JUCE then picks its default device.
        const bool withSaved = useSavedState && saved != nullptr && savedOutput.isNotEmpty();
        const auto error = manager->initialise (numInputChannels, numOutputChannels, withSaved ? saved.get() : nullptr,
                                                true, {}, nullptr);
        if (error.isNotEmpty())
            debugTrace ("Init Devices: %s", error.toRawUTF8());
        saved.reset();

        if (manager->getCurrentAudioDevice() == nullptr)
            openVirtualFallback (*manager);
        if (manager->getCurrentAudioDevice() != nullptr)
            setAudioOutputProblem ({});

        const auto opened = manager->getAudioDeviceSetup();
        debugTrace ("Init Devices: Input device %s", opened.inputDeviceName.toRawUTF8());
        debugTrace ("Init Devices: Output device %s\n", opened.outputDeviceName.toRawUTF8());
        // Judges the list, not the open device: 0 if the scan found entries, 6 if it found none.
        errorCode = hasDevices() ? 0 : 6;
    }
    return true;
}

void CDeviceManager::openVirtualFallback (juce::AudioDeviceManager& manager)
{
    // No other device opened (no sound card, no JACK server): play into the virtual device so the
    // program still runs and can be driven headless.
    const auto names = VirtualAudioDeviceType::getConfig().deviceNames;
    debugTrace ("Init Devices: no device opened, using the %s device %s", VirtualAudioDeviceType::kTypeName,
                names[0].toRawUTF8());
    // The type is switched first, because JUCE looks up the device names of a setup within the
    // current type.
    manager.setCurrentAudioDeviceType (VirtualAudioDeviceType::kTypeName, true);
    auto setup = manager.getAudioDeviceSetup();
    setup.outputDeviceName = names[0];
    setup.inputDeviceName = m_numInputChannels > 0 ? names[0] : juce::String();
    setup.sampleRate = 44100.0;
    setup.bufferSize = 1024;
    setup.useDefaultInputChannels = true;
    setup.useDefaultOutputChannels = true;
    const auto error = manager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        debugTrace ("Init Devices: the virtual device did not open: %s", error.toRawUTF8());
}

// Finds the entry through the name of the device that is really open, not through m_currentDevice.
// The pointer belongs to the list and lasts until the next publish(); null means that nothing
// matched.
CDevice* CDeviceManager::getCurrentDevice() const
{
    juce::String name;
    if (gAudioDeviceManagerHolder != nullptr)
        if (auto* device = gAudioDeviceManagerHolder->getCurrentAudioDevice())
            name = device->getName();
    const CRankedLock::ScopedLockType lock (m_listLock);
    for (auto* entry : m_devices)
        if (entry->getName() == name)
            return entry;
    return nullptr;
}

bool CDeviceManager::setOutputDevice (CDevice* device, juce::String& error, bool apply)
{
    {
        const CRankedLock::ScopedLockType lock (m_listLock);
        m_currentDevice = device;
    }
    // Without a device or without apply, the choice is just remembered and nothing is opened or
    // saved.
    if (device == nullptr || ! apply)
        return true;
    // Called without m_listLock, since opening waits for the device lock and sleeps. A failure
    // forgets the choice, and the saved state stays as it was.
    if (! openOutputDevice (*device, error))
    {
        const CRankedLock::ScopedLockType lock (m_listLock);
        m_currentDevice = nullptr;
        return false;
    }
    saveDeviceState();
    return true;
}

bool CDeviceManager::openOutputDevice (CDevice& device, juce::String& error)
{
    auto* manager = getAudioDeviceManager();
    // Not while the player switches the device's rate (or anyone else re-opens it).
    const AudioDeviceChange change (*manager);
    manager->closeAudioDevice();
    // The device lock is held through this pause, so readAudioDeviceFacts() on other threads
    // returns the recorded facts meanwhile.
    juce::Thread::sleep (100);
    manager->setCurrentAudioDeviceType (device.getTypeName(), true);

    error = manager->initialise (2, 2, nullptr, true, device.getName(), nullptr);
    if (error.isNotEmpty())
        return false;
    // initialise() has opened the device by name with settings of JUCE's choosing; the setup read
    // here is then changed to the entry's own rate, buffer size and output pair.
    auto setup = manager->getAudioDeviceSetup();
    setup.inputDeviceName = m_numInputChannels != 0 ? device.getName() : juce::String();
    setup.outputDeviceName = device.getName();
    setup.sampleRate = device.m_sampleRate;
    setup.bufferSize = device.m_bufferSize;
    selectOutputPair (device.m_outputPair, setup);

    error = manager->setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        // A device may refuse to open with an input of the same name, so a second try asks for
        // output alone. Its result replaces the first error.
        setup.inputDeviceName = {};
        error = manager->setAudioDeviceSetup (setup, true);
    }
    if (error.isEmpty())
        setAudioOutputProblem ({});
    return error.isEmpty();
}

void CDeviceManager::saveDeviceState()
{
    // JUCE returns no XML while no device has been explicitly chosen; the stored settings then
    // stay untouched.
    if (auto state = getAudioDeviceManager()->createStateXml())
    {
        auto* settings = CAppSettings::getInstance();
        settings->setAudioDeviceState (*state);
        settings->saveIfNeeded();
    }
}

// Works on pairs of channels, pair p being channels 2p and 2p + 1. A pair that is off takes the
// place of one that is on, so the number in use stays the same. A pair that is already on is
// switched off, unless it is the last one.
void CDeviceManager::selectOutputPair (int pair, juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    juce::BigInteger pairs;
    for (int p = 0; p < 128; ++p)
        if (setup.outputChannels[2 * p] || setup.outputChannels[2 * p + 1])
            pairs.setBit (p);
    // While this is true, JUCE ignores outputChannels and uses its default channels.
    setup.useDefaultOutputChannels = false;
    const int numSet = pairs.countNumberOfSetBits();

    if (pair < 0 || ! pairs[pair])
    {
        if (numSet > 0)
        {
            const int first = pairs.findNextSetBit (0);
            // Gives up the lowest pair if it lies below the new one, else the highest. Pairs 0 and
            // 1 with 3 requested become 1 and 3; pair 2 with 0 requested becomes 0.
            if (first < pair)
                pairs.clearBit (first);
            else
                pairs.clearBit (pairs.getHighestBit());
        }
        if (pair >= 0)
            pairs.setBit (pair);
    }
    else if (numSet >= 2)
    {
        pairs.clearBit (pair);
    }

    // Writes the whole mask back, so pair 2 sets channels 4 and 5, and channels of pairs that are
    // off are cleared.
    for (int c = 0; c < 256; ++c)
        setup.outputChannels.setBit (c, pairs[c / 2]);
}

bool CDeviceManager::hasDevice (const juce::String& name)
{
    const CRankedLock::ScopedLockType lock (m_listLock);
    // The remembered choice is dropped whether or not the name is found, so a caller has to choose
    // again afterwards.
    m_currentDevice = nullptr;
    for (auto* entry : m_devices)
        if (entry->getName() == name)
            return true;
    return false;
}

int CDeviceManager::getDefaultBufferSize() const
{
    if (gAudioDeviceManagerHolder != nullptr)
        if (auto* device = gAudioDeviceManagerHolder->getCurrentAudioDevice())
            return device->getDefaultBufferSize();
    // Used while no device is open, the same size that openVirtualFallback() asks for.
    return 1024;
}
