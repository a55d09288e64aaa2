/*
 * Drives the device list and the choice of an output device with a software device, so the outcome
 * does not depend on the machine's sound cards. A test first sets the process-wide configuration
 * of the virtual device type, then builds a CDeviceManager, whose initDevices lists the devices
 * and, when asked, opens one. Most checks compare the entries of that list, or the device that the
 * shared juce::AudioDeviceManager reports as open. Some tests skip the manager and run a virtual
 * device directly with a callback that counts blocks. The last two tests use a second thread to
 * check what waits, and what must not wait, while a device is being re-opened.
 */
#include "EngineTestSupport.h"
#include "HarbellTestSupport.h"
#include "core/CAppSettings.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace
{
class DeviceManager : public ::testing::Test
{
protected:
    // Configuration and saved state outlive a test because they belong to the process, so both are
    // overwritten here. The manager goes first, so it never sees the reset configuration.
    void TearDown() override
    {
        devices.reset();
        VirtualAudioDeviceType::setConfig ({});
        CAppSettings::getInstance()->setAudioDeviceState (juce::XmlElement ("NONE"));
    }

    // Filters by type name, since the list may also hold the machine's real devices. That makes
    // counts and indexes in the tests independent of the hardware.
    std::vector<CDevice*> virtualEntries() const
    {
        std::vector<CDevice*> list;
        for (auto* d : devices->getDevices())
            if (d->getTypeName() == VirtualAudioDeviceType::kTypeName)
                list.push_back (d);
        return list;
    }

    // The configuration must be in place before initDevices runs, because the entries are made
    // from it. A fresh manager replaces the previous one, so pointers taken from an earlier
    // virtualEntries call should not be used after a second scan.
    void scan (const VirtualDeviceConfig& config)
    {
        VirtualAudioDeviceType::setConfig (config);
        devices = std::make_unique<CDeviceManager>();
        int error = -1;
        // With the fourth argument true the devices are only listed: the current device is still
        // null after a scan. The tests that expect an open device pass false.
        ASSERT_TRUE (devices->initDevices (error, 0, 2, true, true, true));
    }

    static void saveState (const juce::String& outputName)
    {
        // The element has the shape in which juce::AudioDeviceManager stores its own state. No
        // channel mask is given, so the device's default channels apply.
        juce::XmlElement state ("DEVICESETUP");
        state.setAttribute ("deviceType", VirtualAudioDeviceType::kTypeName);
        state.setAttribute ("audioOutputDeviceName", outputName);
        state.setAttribute ("audioInputDeviceName", "");
        state.setAttribute ("audioDeviceRate", 48000.0);
        CAppSettings::getInstance()->setAudioDeviceState (state);
    }

    // An empty string means that no device is open.
    static juce::String openDeviceName()
    {
        auto* device = getAudioDeviceManager()->getCurrentAudioDevice();
        return device != nullptr ? device->getName() : juce::String();
    }

    // Stays null in tests that work on the virtual device type alone; resetting it in TearDown is
    // then harmless.
    std::unique_ptr<CDeviceManager> devices;
};
} // namespace

// Channels are joined two by two, and an odd last one still gets a pair: three channels give
// "Output 1 & Output 2" and "Output 3 & " with nothing after the sign. A new entry starts at pair
// 0.
TEST_F (DeviceManager, AnEntryNamesItsOutputPairs)
{
    VirtualDeviceConfig config;
    config.numOutputChannels = 3;
    scan (config);
    auto entries = virtualEntries();
    ASSERT_EQ (entries.size(), 1u);
    EXPECT_EQ (entries[0]->getOutputPairNames(), (std::vector<juce::String>{ "Output 1 & Output 2", "Output 3 & " }));
    EXPECT_EQ (entries[0]->getOutputPair(), 0);
}

// A device whose only rate is 32000 is left out of the list altogether, while one offering 44100,
// 48000 and 96000 gives exactly one entry.
TEST_F (DeviceManager, ListsDevicesThatOfferAUsableRate)
{
    struct Case
    {
        juce::Array<double> rates;
        bool listed;
    };
    for (auto c : { Case{ { 44100.0, 48000.0, 96000.0 }, true }, Case{ { 32000.0 }, false } })
    {
        VirtualDeviceConfig config;
        config.sampleRates = c.rates;
        scan (config);
        EXPECT_EQ (virtualEntries().size(), c.listed ? 1u : 0u) << c.rates[0];
    }
}

// The default and the current buffer size are separate values. With 1024 offered, a default of 512
// is raised to 1024; without it the default stays 512, while the entry's buffer size is 1024 in
// both scans.
TEST_F (DeviceManager, ADefaultOf512BecomesTheOffered1024)
{
    VirtualDeviceConfig config;
    config.defaultBufferSize = 512;
    config.bufferSizes = { 256, 512, 1024 };
    scan (config);
    EXPECT_EQ (virtualEntries()[0]->getDefaultBufferSize(), 1024);
    EXPECT_EQ (virtualEntries()[0]->getBufferSize(), 1024);

    config.bufferSizes = { 256, 512 };
    scan (config);
    EXPECT_EQ (virtualEntries()[0]->getDefaultBufferSize(), 512);
    EXPECT_EQ (virtualEntries()[0]->getBufferSize(), 1024);
}

// Pair n stands for bits 2n and 2n + 1 of the channel mask, so pair 1 is "1100" and pair 2 is
// "110000". The function edits the setup in place and opens nothing.
TEST_F (DeviceManager, SelectOutputPairRewritesTheChannels)
{
    struct Case
    {
        const char* enabled; // binary, channel 0 rightmost
        int pair;
        const char* expected;
    };
    const Case cases[] = {
        { "11", 1, "1100" }, // one pair set, another asked: the first moves below
        { "1100", 0, "11" }, // the asked pair lies below the set one: the highest set pair goes
        { "1111", 1, "11" }, // asked pair already set with another: it is cleared
        { "11", 0, "11" },   // asked pair is the only one set: kept
        { "", 2, "110000" }, // nothing set: the asked pair only
    };
    for (auto& c : cases)
    {
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        // Base 2 parsing puts the rightmost digit in channel 0; the empty string gives a mask with
        // no channel set.
        setup.outputChannels.parseString (c.enabled, 2);
        CDeviceManager::selectOutputPair (c.pair, setup);
        juce::BigInteger expected;
        expected.parseString (c.expected, 2);
        EXPECT_EQ (setup.outputChannels, expected) << c.enabled << " pair " << c.pair;
        // JUCE ignores outputChannels while this flag is true, and a new setup starts with it
        // true, so the chosen mask would have no effect unless the flag were cleared.
        EXPECT_FALSE (setup.useDefaultOutputChannels);
    }
}

// Three starts from saved state: the device is present, the device is gone, and the state is to be
// ignored. The last argument of initDevices decides whether the saved state is used.
TEST_F (DeviceManager, OpensTheSavedDeviceAndFallsBackWhenItIsGone)
{
    VirtualDeviceConfig config;
    config.deviceNames = { "Virtual Output", "Virtual Output 2" };
    VirtualAudioDeviceType::setConfig (config);

    saveState ("Virtual Output 2");
    devices = std::make_unique<CDeviceManager>();
    // Starts at a value other than 0, so the check below proves that initDevices wrote its result.
    int error = -1;
    ASSERT_TRUE (devices->initDevices (error, 0, 2, false, true, true));
    EXPECT_EQ (error, 0);
    EXPECT_EQ (openDeviceName(), "Virtual Output 2");
    EXPECT_EQ ((int) getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentSampleRate(), 48000);
    ASSERT_NE (devices->getCurrentDevice(), nullptr);
    EXPECT_EQ (devices->getCurrentDevice()->getName(), "Virtual Output 2");
    devices.reset();

    // Saved device gone: another device opens, and nothing is reported.
    saveState ("Gone Device");
    devices = std::make_unique<CDeviceManager>();
    ASSERT_TRUE (devices->initDevices (error, 0, 2, false, true, true));
    EXPECT_NE (getAudioDeviceManager()->getCurrentAudioDevice(), nullptr);
    EXPECT_NE (openDeviceName(), "Gone Device");
    devices.reset();

    // Saved state not wanted: the default device, not the saved one.
    saveState ("Virtual Output 2");
    devices = std::make_unique<CDeviceManager>();
    ASSERT_TRUE (devices->initDevices (error, 0, 2, false, true, false));
    EXPECT_NE (getAudioDeviceManager()->getCurrentAudioDevice(), nullptr);
    EXPECT_NE (openDeviceName(), "Virtual Output 2");
}

// Without the apply flag only m_currentDevice moves and no device is opened. With it the device
// opens and its state reaches the settings, from where a later start can restore it.
TEST_F (DeviceManager, ChoosingAnEntryWithoutApplyingChangesNothingElseAndSavingStoresTheState)
{
    scan ({});
    auto entries = virtualEntries();
    ASSERT_FALSE (entries.empty());
    juce::String error;
    EXPECT_TRUE (devices->setOutputDevice (entries[0], error, false));
    EXPECT_EQ (devices->m_currentDevice, entries[0]);
    EXPECT_EQ (getAudioDeviceManager()->getCurrentAudioDevice(), nullptr);

    EXPECT_TRUE (devices->setOutputDevice (entries[0], error, true)) << error;
    EXPECT_EQ (openDeviceName(), "Virtual Output");
    auto stored = CAppSettings::getInstance()->getAudioDeviceState();
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("audioOutputDeviceName"), "Virtual Output");
}

// A refused rate is still advertised; the refusal shows only when the device is opened. This
// imitates hardware that lists a rate it cannot run.
TEST_F (DeviceManager, TheVirtualDeviceRefusesRatesItIsToldToRefuse)
{
    VirtualDeviceConfig config;
    config.refusedRates = { 88200.0 };
    VirtualAudioDeviceType type;
    VirtualAudioDeviceType::setConfig (config);
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (device->getAvailableSampleRates().contains (88200.0));
    // open returns an error text, empty on success. The mask 3 has bits 0 and 1 set, which selects
    // the first two output channels.
    EXPECT_NE (device->open ({}, 3, 88200.0, 512), juce::String());
    EXPECT_FALSE (device->isOpen());
    EXPECT_EQ (device->open ({}, 3, 96000.0, 512), juce::String());
    EXPECT_EQ (device->getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (type.createDevice ("No Such Device", {}), nullptr);
}

namespace
{
/** Writes a constant into every output sample and counts the blocks. */
struct ConstantCallback : juce::AudioIODeviceCallback
{
    // Runs on the device's thread. The counter goes up after the samples are written, so a count
    // of n means that n blocks have been filled completely.
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            for (int i = 0; i < numSamples; ++i)
                outputs[ch][i] = 0.25f;
        ++blocks;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
    // Atomic because the device thread writes it while the test thread polls it.
    std::atomic<int> blocks{ 0 };
};
} // namespace

TEST_F (DeviceManager, TheVirtualDeviceTakesItsSettingsFromTheEnvironment)
{
    auto folder = harbell::test::makeTempFolder ("virtual-env");
    const auto capture = folder.getChildFile ("out.wav");
    setenv ("HARBELL_VIRTUAL_RATES", "48000, 96000", 1);
    setenv ("HARBELL_VIRTUAL_PACING", "free", 1);
    setenv ("HARBELL_VIRTUAL_CAPTURE", capture.getFullPathName().toRawUTF8(), 1);
    // Clears the configuration first, so the values checked below can only come from the
    // environment.
    VirtualAudioDeviceType::setConfig ({});
    VirtualAudioDeviceType::configureFromEnvironment();
    // The variables are removed as soon as they have been read, because TearDown does not restore
    // the environment and later tests share the process.
    unsetenv ("HARBELL_VIRTUAL_RATES");
    unsetenv ("HARBELL_VIRTUAL_PACING");
    unsetenv ("HARBELL_VIRTUAL_CAPTURE");
    const auto config = VirtualAudioDeviceType::getConfig();
    EXPECT_EQ (config.sampleRates, (juce::Array<double>{ 48000.0, 96000.0 }));
    EXPECT_FALSE (config.realtimePacing);
    EXPECT_EQ (config.captureFile, capture);

    // Free-running, captured to the WAV file.
    VirtualAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
    ASSERT_EQ (device->open ({}, 3, 48000.0, 256), juce::String());
    ConstantCallback callback;
    device->start (&callback);
    while (callback.blocks < 20)
        juce::Thread::sleep (1);
    // Closing ends the callbacks before the file is read, so nothing is added to the capture while
    // it is examined.
    device->close();
    juce::WavAudioFormat wav;
    // The reader takes over the released stream; the true flag has the stream deleted if no reader
    // can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (capture.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    // A lower bound, since the device may render more blocks between the 20th and the close: 20
    // blocks of 256 are 5120 samples.
    EXPECT_GE (reader->lengthInSamples, 20 * 256);
    juce::AudioBuffer<float> read (2, 256);
    reader->read (&read, 0, 256, 0, true, true);
    // Looks at the second channel, so a capture of the first one alone would fail. The value 0.25
    // is a power of two and is held exactly, which allows a comparison without tolerance.
    EXPECT_EQ (read.getSample (1, 100), 0.25f);
}

TEST_F (DeviceManager, ARealTimeDeviceCallsBackAtTheBlockRate)
{
    VirtualDeviceConfig config;
    config.realtimePacing = true;
    VirtualAudioDeviceType::setConfig (config);
    VirtualAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
    ASSERT_EQ (device->open ({}, 3, 44100.0, 441), juce::String()); // 10 ms blocks
    ConstantCallback callback;
    // Read before the start, so the time the device takes to start counts too. That can only
    // lengthen the measured time and cannot make the lower bound fail.
    const double started = juce::Time::getMillisecondCounterHiRes();
    device->start (&callback);
    const bool played = harbell::test::pumpUntil ([&] { return callback.blocks.load() >= 20; }, 30000);
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - started;
    device->stop();
    ASSERT_TRUE (played) << callback.blocks.load() << " blocks";
    // Paced, the 20th block falls due 19 periods after the first and is rendered at most a
    // millisecond early (load only makes it later); a free-running device renders 20 blocks in a
    // fraction of a period. How close to the wall clock it keeps is measured by bench_platform.
    EXPECT_GE (elapsed, 19 * 10.0 - 1.0);
}

TEST_F (DeviceManager, WithNoOtherDeviceTheVirtualOneOpens)
{
    // On a machine without a sound card or JACK server nothing else opens; elsewhere the
    // default device does. Either way a device is open and the list is not empty.
    devices = std::make_unique<CDeviceManager>();
    int error = -1;
    ASSERT_TRUE (devices->initDevices (error, 0, 2, false, true, false));
    EXPECT_EQ (error, 0);
    auto* device = getAudioDeviceManager()->getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    bool others = false;
    for (auto* entry : devices->getDevices())
        others = others || entry->getTypeName() != VirtualAudioDeviceType::kTypeName;
    // The type can be checked only when the list holds nothing but virtual entries; with real
    // devices present, which one opens depends on the machine.
    if (! others)
    {
        EXPECT_EQ (device->getTypeName(), VirtualAudioDeviceType::kTypeName);
    }
}

TEST_F (DeviceManager, TheLiveInputDeviceIsMarkedOnlyWhileItIsListed)
{
    VirtualDeviceConfig config;
    config.deviceNames = { "Virtual Output", "Velora Wave 2" };
    scan (config);
    EXPECT_TRUE (devices->hasVeloraWaveDevice());
    EXPECT_TRUE (devices->hasDevice ("Velora Wave 2"));
    EXPECT_FALSE (devices->hasDevice ("Velora Wave 3"));

    config.deviceNames = { "Virtual Output" };
    VirtualAudioDeviceType::setConfig (config);
    int error = -1;
    // Lists again on the same manager instead of calling scan, which would build a new one: the
    // mark left by the first listing has to be cleared by the second.
    devices->initDevices (error, 0, 2, true, true, true);
    EXPECT_FALSE (devices->hasVeloraWaveDevice());
}

TEST_F (DeviceManager, ChoosingADeviceWaitsWhileThePlayerReopensTheDevice)
{
    VirtualDeviceConfig config;
    config.deviceNames = { "Virtual Output", "Virtual Output 2" };
    scan (config);
    auto entries = virtualEntries();
    ASSERT_EQ (entries.size(), 2u);
    juce::String error;
    ASSERT_TRUE (devices->setOutputDevice (entries[0], error, true)) << error;
    ASSERT_EQ (openDeviceName(), "Virtual Output");

    // The player's rate switch holds its device lock while it closes and re-opens the device: a
    // device chosen meanwhile must not close it under the switch's feet.
    CMirelFilePlayerAudioProcessor player;
    // Held by the test thread in place of a rate switch, so setOutputDevice on the other thread
    // has to stop at this lock.
    auto& deviceLock = player.getDeviceLock();
    deviceLock.enter();
    std::atomic<bool> chosen{ false };
    std::atomic<int> chooserId{ 0 };
    std::thread chooser (
        [&]
        {
            chooserId = enginetest::currentThreadId();
            juce::String chooserError;
            devices->setOutputDevice (entries[1], chooserError, true);
            chosen = true;
        });
    // The choice waits for the lock: its thread goes to sleep (one that went ahead would finish).
    while (! chosen && ! enginetest::threadSleeps (chooserId))
        juce::Thread::yield();
    EXPECT_FALSE (chosen.load());
    EXPECT_EQ (openDeviceName(), "Virtual Output") << "the device was re-opened while the lock was held";
    // The lock must be released before the join, as the chooser cannot finish without it.
    deviceLock.exit();
    chooser.join();
    EXPECT_TRUE (chosen.load());
    EXPECT_EQ (openDeviceName(), "Virtual Output 2");
}

// Readers get the last recorded facts while another thread holds the device lock, and the device's
// own values when it is free. The steps cover a change in progress, the record left by a finished
// change, and a closed device.
TEST_F (DeviceManager, DeviceFactsAreAnsweredWithoutWaitingForAReopenInProgress)
{
    scan ({});
    auto* manager = getAudioDeviceManager();
    auto open = [manager] (double rate, int buffer)
    {
        auto setup = manager->getAudioDeviceSetup();
        setup.outputDeviceName = "Virtual Output";
        setup.sampleRate = rate;
        setup.bufferSize = buffer;
        return manager->setAudioDeviceSetup (setup, true);
    };
    // A setup names a device within the current type, so the virtual type must be selected before
    // "Virtual Output" can be found.
    manager->setCurrentAudioDeviceType (VirtualAudioDeviceType::kTypeName, true);
    {
        const AudioDeviceChange change (*manager);
        ASSERT_EQ (open (48000.0, 512), juce::String());
    }
    auto facts = readAudioDeviceFacts (*manager);
    EXPECT_EQ (facts.sampleRate, 48000);
    EXPECT_EQ (facts.bufferSize, 512);

    // A re-open holds the lock; a reader meanwhile gets the facts it started from, at once.
    std::promise<void> reopened, read;
    std::thread reopener (
        [&]
        {
            const AudioDeviceChange change (*manager);
            open (96000.0, 1024);
            reopened.set_value();
            // The limit keeps a reader that does block from hanging the test: it is reported as
            // late after 5 seconds, and the lock is freed after 10 at the latest.
            read.get_future().wait_for (std::chrono::seconds (10));
        });
    reopened.get_future().wait();
    auto reader = std::async (std::launch::async, [manager] { return readAudioDeviceFacts (*manager); });
    const bool answered = reader.wait_for (std::chrono::seconds (5)) == std::future_status::ready;
    read.set_value();
    reopener.join();
    ASSERT_TRUE (answered) << "the reader waited for the re-open";
    facts = reader.get();
    // The device already runs at 96000 with 1024 samples here, so the old numbers prove that the
    // answer came from the record and not from the device.
    EXPECT_EQ (facts.sampleRate, 48000);
    EXPECT_EQ (facts.bufferSize, 512);

    // The change's end records the new facts: a reader while the lock is held again (before any
    // free read) sees them, not those of two changes ago.
    std::promise<void> held, done;
    std::thread holder (
        [&]
        {
            // Takes the plain lock without an AudioDeviceChange, so nothing is recorded here and
            // the reader depends on what the re-open left behind.
            const CRankedLock::ScopedLockType lock (getAudioDeviceLock());
            held.set_value();
            done.get_future().wait_for (std::chrono::seconds (10));
        });
    held.get_future().wait();
    facts = std::async (std::launch::async, [manager] { return readAudioDeviceFacts (*manager); }).get();
    done.set_value();
    holder.join();
    EXPECT_EQ (facts.sampleRate, 96000);
    EXPECT_EQ (facts.bufferSize, 1024);

    // Free: read from the device itself.
    {
        // Closing is also done inside a change. With no device open, both facts read as 0.
        const AudioDeviceChange change (*manager);
        manager->closeAudioDevice();
    }
    facts = readAudioDeviceFacts (*manager);
    EXPECT_EQ (facts.sampleRate, 0);
    EXPECT_EQ (facts.bufferSize, 0);
}
