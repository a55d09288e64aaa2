#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AudioSettingsComponent;
class CDeviceManager;

/** The device settings as a titled page with a back button to the player page: the program's
    device-settings panel, built as the device window builds it, in a viewport. */
class VTPDeviceSettings : public juce::Component, public juce::Button::Listener
{
public:
    VTPDeviceSettings (juce::AudioDeviceManager& manager, CDeviceManager* deviceList);
    ~VTPDeviceSettings() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override;

    AudioSettingsComponent* getSettings() const { return m_settings.get(); }
    juce::Viewport& getViewport (int i) { return i == 0 ? m_viewport1 : m_viewport2; }
    juce::Label& getTitle() { return m_label; }
    juce::ImageButton& getBackButton() { return m_back; }

private:
    juce::Label m_titleBar{ "new label", {} };
    juce::Label m_label{ "m_label", "Device Settings" };
    juce::ImageButton m_back{ "button_Back" };
    juce::Viewport m_viewport1{ "new viewport" }, m_viewport2{ "new viewport" };
    std::unique_ptr<AudioSettingsComponent> m_settings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPDeviceSettings)
};
