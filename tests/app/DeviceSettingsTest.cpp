/*
 * Checks the audio settings panel against whatever device is open on the machine, along with the
 * text rule that names a stereo channel pair. The fixture opens a device before each panel test.
 * The tests then build the panel on the manager that getAudioDeviceManager() returns and compare
 * its controls with what that manager and device report, so no device name or buffer size is fixed
 * here. Data is also followed the other way: closing a panel stores the device state in the
 * application settings, and a choice in the buffer size box reaches the device only once the
 * device lock is free.
 */
#include "app/AudioSettingsComponent.h"
#include "app/VTPDeviceSettings.h"
#include "core/CAppSettings.h"
#include "engine/CDeviceManager.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// The part both names start with is dropped from the second: "Output 1" and "Output 2" share
// "Output ", which leaves "2". Trailing blanks go too, so "Out L " joins as "Out L". Two identical
// names are both kept whole, as otherwise nothing would remain after the plus sign.
TEST (DeviceSettings, PairNamesJoinTwoChannelNames)
{
    struct Case
    {
        const char* first;
        const char* second;
        const char* pair;
    };
    const Case cases[] = {
        { "Output 1", "Output 2", "Output 1 + 2" },
        { "Left", "Right", "Left + Right" },
        { "Out L ", "out R", "Out L + R" },      // the common part ignores case
        { "  Out L", "Out R", "Out L + Out R" }, // leading blanks: nothing in common
        { "Speaker", "Speaker", "Speaker + Speaker" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AudioSettingsComponent::getPairName (c.first, c.second), juce::String (c.pair)) << c.first;
}

/** The panel on the shared device manager with the device the device list opened (the virtual
    device on a machine without sound card). */
class DeviceSettingsPanelTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, which is why the tests use the
    // current device without checking it for null.
    void SetUp() override
    {
        int error = -1;
        devices.initDevices (error, 2, 2, false, true, false);
        ASSERT_NE (getAudioDeviceManager()->getCurrentAudioDevice(), nullptr);
    }

    // Each test gets its own instance. Panels hold its address but are locals of the test body, so
    // they are destroyed before it.
    CDeviceManager devices;
};

TEST_F (DeviceSettingsPanelTest, ShowsTheOpenDeviceItsChannelPairsAndBufferSizes)
{
    auto* manager = getAudioDeviceManager();
    auto* device = manager->getCurrentAudioDevice();
    AudioSettingsComponent settings (*manager, &devices, 0, 2, 0, 2, false, false, true, false);
    settings.setSize (500, 480);

    ASSERT_NE (settings.getDeviceTypeBox(), nullptr) << "more than one device type: a type box";
    EXPECT_EQ (settings.getDeviceTypeBox()->getText(), manager->getCurrentAudioDeviceType());

    auto* panel = settings.getSettingsPanel();
    ASSERT_NE (panel, nullptr);
    ASSERT_NE (panel->getOutputDeviceBox(), nullptr);
    EXPECT_EQ (panel->getOutputDeviceBox()->getText(), device->getName());

    ASSERT_NE (panel->getBufferSizeBox(), nullptr);
    const int current = device->getCurrentBufferSizeSamples();
    // The item ids are the buffer sizes in samples, so the selected id compares directly with the
    // device's size.
    EXPECT_EQ (panel->getBufferSizeBox()->getSelectedId(), current);
    // The fallback keeps the division valid when the device reports no rate. At 48000 Hz, 512
    // samples read "512 samples (10.7 ms)".
    const double rate = device->getCurrentSampleRate() > 0 ? device->getCurrentSampleRate() : 48000.0;
    EXPECT_EQ (panel->getBufferSizeBox()->getText(),
               juce::String (current) + " samples (" + juce::String (current * 1000.0 / rate, 1) + " ms)");

    if (device->getOutputChannelNames().size() > 0)
    {
        auto* list = panel->getOutputChannelList();
        ASSERT_NE (list, nullptr);
        // One row stands for two channels, and an odd last channel gets its own row: 5 channels
        // give 3 rows.
        EXPECT_EQ (list->getModel()->getNumRows(), (device->getOutputChannelNames().size() + 1) / 2);
    }
}

TEST_F (DeviceSettingsPanelTest, ClosingThePanelStoresTheChosenDeviceState)
{
    auto* manager = getAudioDeviceManager();
    auto setup = manager->getAudioDeviceSetup();
    setup.bufferSize = manager->getCurrentAudioDevice()->getAvailableBufferSizes().getLast();
    // Passing true marks the setup as explicitly chosen; JUCE records its state XML only for such
    // setups. An empty string means success.
    ASSERT_EQ (manager->setAudioDeviceSetup (setup, true), juce::String());

    {
        // The inner scope matters: the panel must be destroyed before the stored state is read
        // below.
        AudioSettingsComponent settings (*manager, &devices, 0, 2, 0, 2, false, false, true, false);
        settings.setSize (500, 480);
    }

    auto stored = CAppSettings::getInstance()->getAudioDeviceState();
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getTagName(), "DEVICESETUP");
    EXPECT_EQ (stored->getStringAttribute ("audioOutputDeviceName"), manager->getCurrentAudioDevice()->getName());
}

TEST_F (DeviceSettingsPanelTest, TheTitledPageWrapsThePanelAsTheDeviceWindowDoes)
{
    // Nothing here calls setSize, so the sizes checked below come from the page's own
    // construction.
    VTPDeviceSettings page (*getAudioDeviceManager(), &devices);
    EXPECT_EQ (page.getWidth(), 600);
    EXPECT_EQ (page.getHeight(), 480);
    EXPECT_EQ (page.getTitle().getText(), "Device Settings");
    auto* settings = page.getSettings();
    ASSERT_NE (settings, nullptr);
    EXPECT_EQ (page.getViewport (0).getViewedComponent(), settings);
    EXPECT_EQ (page.getViewport (1).getViewedComponent(), nullptr);
    EXPECT_EQ (settings->getWidth(), 450); // placed by the viewport that shows it
    EXPECT_EQ (settings->getHeight(), 450);
    ASSERT_NE (settings->getSettingsPanel(), nullptr);
    EXPECT_NE (settings->getSettingsPanel()->getOutputDeviceBox(), nullptr);
}

TEST_F (DeviceSettingsPanelTest, MidiControlsAreBuiltHiddenWhenAskedForAndTheInputMeterKeepsMeasuring)
{
    auto* manager = getAudioDeviceManager();
    AudioSettingsComponent plain (*manager, &devices, 0, 2, 0, 2, false, false, true, false);
    EXPECT_EQ (plain.getMidiInputList(), nullptr);
    EXPECT_EQ (plain.getMidiOutputBox(), nullptr);

    AudioSettingsComponent withMidi (*manager, &devices, 0, 2, 0, 2, true, true, true, false);
    withMidi.setSize (500, 480);
    ASSERT_NE (withMidi.getMidiInputList(), nullptr);
    EXPECT_FALSE (withMidi.getMidiInputList()->isVisible());
    EXPECT_EQ (withMidi.getMidiInputLabel()->getText(), "Active MIDI inputs:");
    ASSERT_NE (withMidi.getMidiOutputBox(), nullptr);
    EXPECT_FALSE (withMidi.getMidiOutputBox()->isVisible());
    EXPECT_EQ (withMidi.getMidiOutputBox()->getNumItems(), 0); // never filled
    EXPECT_EQ (withMidi.getMidiOutputLabel()->getText(), "MIDI Output:");
    EXPECT_EQ (withMidi.getMidiOutputLabel()->getName(), "lm");
    EXPECT_EQ (withMidi.getMidiInputList()->getModel()->getNumRows(), juce::MidiInput::getAvailableDevices().size());

    // The level meter holds the manager's input level getter while it exists.
    SimpleDeviceManagerInputLevelMeter meter (*manager);
    EXPECT_TRUE (meter.isMeasuring());
}

TEST_F (DeviceSettingsPanelTest, ABufferSizeChosenInThePanelWaitsWhileTheDeviceIsReopened)
{
    auto* manager = getAudioDeviceManager();
    AudioSettingsComponent settings (*manager, &devices, 0, 2, 0, 2, false, false, true, false);
    settings.setSize (500, 480);
    auto* panel = settings.getSettingsPanel();
    ASSERT_NE (panel, nullptr);
    auto* box = panel->getBufferSizeBox();
    ASSERT_NE (box, nullptr);
    const int before = manager->getCurrentAudioDevice()->getCurrentBufferSizeSamples();
    // ComboBox item ids are never 0, so 0 can mean that no other size was found. The loop keeps
    // the last differing id: with 256, 512 and 1024 offered and 512 open, that is 1024.
    int other = 0;
    for (int i = 0; i < box->getNumItems(); ++i)
        if (box->getItemId (i) != before)
            other = box->getItemId (i);
    ASSERT_NE (other, 0) << "the device offers one buffer size only";

    // Another thread re-opens the device (as the player's rate switch does): it holds the device
    // lock, and what it sees of the device must not change under it.
    std::atomic<bool> holding{ false };
    std::atomic<int> seenWhileHeld{ 0 };
    std::thread reopener (
        [&]
        {
            const CRankedLock::ScopedLockType lock (getAudioDeviceLock());
            // Set only once the lock is held, so the main thread cannot touch the box too early.
            holding = true;
            // Leaves the main thread time to make its choice while the lock is held. A panel that
            // did not wait would change the size before the read below.
            juce::Thread::sleep (400);
            if (auto* device = manager->getCurrentAudioDevice())
                seenWhileHeld = device->getCurrentBufferSizeSamples();
        });
    while (! holding)
        std::this_thread::yield();
    // The synchronous notification runs the panel's handler inside this call, so the device
    // already has its new size when the call returns. Keep ASSERT macros out of the stretch
    // between thread start and join: their early return would destroy a joinable thread and
    // terminate the process.
    box->setSelectedId (other, juce::sendNotificationSync);
    reopener.join();
    EXPECT_EQ (seenWhileHeld.load(), before) << "the panel re-opened the device while the lock was held";
    EXPECT_EQ (manager->getCurrentAudioDevice()->getCurrentBufferSizeSamples(), other);
}

// With MIDI inputs asked for, their list is laid out below the device's panel (and is kept hidden,
// as the program plays no MIDI).
TEST_F (DeviceSettingsPanelTest, TheMidiInputListIsLaidOutBelowThePanel)
{
    auto* manager = getAudioDeviceManager();
    AudioSettingsComponent settings (*manager, &devices, 0, 2, 0, 2, true, true, true, false);
    settings.setSize (500, 480);
    auto* list = settings.getMidiInputList();
    ASSERT_NE (list, nullptr);
    EXPECT_FALSE (list->isVisible());
    EXPECT_GT (list->getHeight(), 0);
    auto* panel = settings.getSettingsPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_GE (list->getY(), panel->getBottom());
    // The list starts at 35% of the panel's width, here 175.
    EXPECT_EQ (list->getX(), juce::roundToInt (500 * 0.35f));
}
