#pragma once

#include "dsp/ui/MirelSkins.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class CParamSet;
class MLMEQAudioProcessorEditor;

/** Two columns of sixteen preset buttons: button i loads the equaliser's stored preset i, stays
    lit and is remembered in the settings (kEQPreset). Follows the equaliser's Preset parameter,
    so a preset chosen elsewhere is loaded and shown here too. Message thread only. */
class MirelEQPresetsComponent : public juce::Component,
                                public juce::Value::Listener,
                                public juce::ChangeListener,
                                public juce::Button::Listener
{
public:
    static constexpr int kNumButtons = 16;
    /** m_currentPreset before the first selection: no Preset value equals it. */
    static constexpr int kNothingSelected = -0x7fffffff;

    MirelEQPresetsComponent();
    ~MirelEQPresetsComponent() override;

    void setEditor (MLMEQAudioProcessorEditor* editor, CParamSet* paramSet);
    void selectPreset (int index);
    void setPresetLabel (int index, const juce::String& name);

    void mouseDown (const juce::MouseEvent&) override {}
    void paint (juce::Graphics&) override {}
    void resized() override;
    void valueChanged (juce::Value&) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void buttonClicked (juce::Button*) override;

    int getCurrentPreset() const { return m_currentPreset; }
    juce::ImageButton* getButton (int i) const { return m_presetButtons[(size_t) i].get(); }
    juce::Label* getLabel (int i) const { return m_presetLabels[(size_t) i].get(); }

private:
    MLMEQAudioProcessorEditor* m_editor = nullptr;
    CParamSet* m_paramSet = nullptr;
    MirelLookAndFeelEQ m_lookAndFeel;
    int m_currentPreset = kNothingSelected;
    std::array<std::unique_ptr<juce::ImageButton>, kNumButtons> m_presetButtons;
    std::array<std::unique_ptr<juce::Label>, kNumButtons> m_presetLabels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelEQPresetsComponent)
};
