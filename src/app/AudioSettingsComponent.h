#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class CDeviceManager;

/** What a device-settings panel and its channel lists need to know. */
struct AudioDeviceSetupDetails
{
    juce::AudioDeviceManager* manager = nullptr;
    int minNumInputChannels = 0, maxNumInputChannels = 0;
    int minNumOutputChannels = 0, maxNumOutputChannels = 0;
    bool useStereoPairs = false;
};

class AudioDeviceSettingsPanel;

/** The native panel in which the user chooses the audio device: the device type, the output (and
    input) device, the active channels and the buffer size. It works directly on the shared device
    manager (each change under the device lock, getAudioDeviceLock: not while the player re-opens
    the device at a track's rate) and follows every change the manager broadcasts; the device
    state is saved whenever the inner per-type panel is destroyed. MIDI controls (never asked for
    by the program) are built when asked for and stay hidden. */
class AudioSettingsComponent : public juce::Component, private juce::ChangeListener
{
public:
    AudioSettingsComponent (juce::AudioDeviceManager& manager, CDeviceManager* deviceList, int minInputChannels,
                            int maxInputChannels, int minOutputChannels, int maxOutputChannels,
                            bool showMidiInputOptions, bool showMidiOutputSelector, bool showChannelsAsStereoPairs,
                            bool hideAdvancedOptionsWithButton);
    ~AudioSettingsComponent() override;

    void setItemHeight (int height);
    int getItemHeight() const noexcept { return m_itemHeight; }
    void resized() override;
    void updateAllControls();

    juce::ComboBox* getDeviceTypeBox() const { return m_deviceTypeBox.get(); }
    juce::ListBox* getMidiInputList() const;
    juce::ComboBox* getMidiOutputBox() const { return m_midiOutputBox.get(); }
    juce::Label* getMidiInputLabel() const { return m_midiInputLabel.get(); }
    juce::Label* getMidiOutputLabel() const { return m_midiOutputLabel.get(); }

    class MidiInputSelectorComponentListBox;
    AudioDeviceSettingsPanel* getSettingsPanel() const { return m_settingsPanel.get(); }
    CDeviceManager* getDeviceList() const { return m_deviceList; }

    /** Pair name of two channel names ("Output 1" and "Output 2" give "Output 1 + 2"). */
    static juce::String getPairName (const juce::String& first, const juce::String& second);

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void deviceTypeChosen();

    juce::AudioDeviceManager& m_manager;
    CDeviceManager* m_deviceList;
    std::unique_ptr<juce::ComboBox> m_deviceTypeBox;
    std::unique_ptr<juce::Label> m_deviceTypeLabel;
    std::unique_ptr<AudioDeviceSettingsPanel> m_settingsPanel;
    juce::String m_settingsPanelType;
    int m_itemHeight = 24;
    const int m_minInputs, m_maxInputs, m_minOutputs, m_maxOutputs;
    const bool m_stereoPairs, m_hideAdvanced;
    std::unique_ptr<MidiInputSelectorComponentListBox> m_midiInputList;
    std::unique_ptr<juce::ComboBox> m_midiOutputBox;
    std::unique_ptr<juce::Label> m_midiInputLabel, m_midiOutputLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioSettingsComponent)
};

/** Keeps the device manager's input level measured while it exists (50 ms ticks) and draws it
    when shown; the settings panel creates it hidden beside the input-device box. */
class SimpleDeviceManagerInputLevelMeter : public juce::Component, private juce::Timer
{
public:
    explicit SimpleDeviceManagerInputLevelMeter (juce::AudioDeviceManager& manager);
    ~SimpleDeviceManagerInputLevelMeter() override;

    void paint (juce::Graphics&) override;
    void timerCallback() override;
    double getLevel() const { return m_level; }
    bool isMeasuring() const { return m_getter != nullptr; }

private:
    [[maybe_unused]] juce::AudioDeviceManager& m_manager; // the meter reads its level getter only
    juce::AudioDeviceManager::LevelMeter::Ptr m_getter;
    double m_level = 0.0;
};

/** The controls for one device type. */
class AudioDeviceSettingsPanel : public juce::Component, private juce::ChangeListener, private juce::Button::Listener
{
public:
    AudioDeviceSettingsPanel (juce::AudioIODeviceType& type, const AudioDeviceSetupDetails& setup,
                              bool hideAdvancedOptionsWithButton, CDeviceManager* deviceList);
    ~AudioDeviceSettingsPanel() override;

    void resized() override;
    void updateAllControls();

    juce::ComboBox* getOutputDeviceBox() const { return m_outputDeviceBox.get(); }
    juce::ComboBox* getBufferSizeBox() const { return m_bufferSizeBox.get(); }
    juce::ListBox* getOutputChannelList() const;
    SimpleDeviceManagerInputLevelMeter* getInputLevelMeter() const { return m_inputLevelMeter.get(); }

    class ChannelSelectorListBox;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void buttonClicked (juce::Button*) override;
    void deviceBoxChanged (bool inputBoxChanged);
    void bufferSizeChanged();
    void showDeviceError (const juce::String& error);
    void selectOpenDevice();
    void updateBufferSizeComboBox (juce::AudioIODevice& device);
    void updateExclusiveModeButton();
    int getIndexOfOpenDevice (bool input) const;
    std::unique_ptr<juce::Label> makeLabel (const juce::String& text, juce::Component* attachTo, bool onLeft = true);

    juce::AudioIODeviceType& m_type;
    AudioDeviceSetupDetails m_setup;
    CDeviceManager* m_deviceList;

    std::unique_ptr<juce::ComboBox> m_outputDeviceBox, m_inputDeviceBox, m_bufferSizeBox;
    std::unique_ptr<juce::Label> m_outputDeviceLabel, m_inputDeviceLabel, m_bufferSizeLabel, m_bufferSizeHint,
        m_inputChannelsLabel, m_outputChannelsLabel;
    std::unique_ptr<juce::TextButton> m_testButton, m_showAdvancedButton, m_resetButton;
    std::unique_ptr<juce::ToggleButton> m_exclusiveToggle;
    std::unique_ptr<ChannelSelectorListBox> m_inputChannels, m_outputChannels;
    std::unique_ptr<SimpleDeviceManagerInputLevelMeter> m_inputLevelMeter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioDeviceSettingsPanel)
};
