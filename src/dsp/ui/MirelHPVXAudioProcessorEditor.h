#pragma once

#include "core/CMirelProcessorEditor.h"
#include "dsp/ui/FilterSlotPanel.h"
#include "dsp/ui/MirelSkins.h"

#include <memory>

class CParamSet;
class MirelHPVXAudioProcessor;
class MirelHPVXAudioProcessorEditor;

/** Where the headphone filters (".cef" files) are kept: "Riduz Idaved/HP Presets" in the user's
    application-data folder. */
juce::File getHPVXFilterFolder();

/** The headphone panel: four filter slots (only the first shown), the gain slider of the selected
    slot, the on/off button and three room-preset lists that find a slot's ".cef" file by name. */
class MirelHPVXPanelComponent : public FilterSlotPanel, public juce::ComboBox::Listener
{
public:
    MirelHPVXPanelComponent();
    ~MirelHPVXPanelComponent() override;

    void attach (MirelHPVXAudioProcessorEditor* editor, CParamSet* params);
    void updateFilterNames();
    void selectFilterSlot (int slot);
    /** Slot 2..4 takes the room preset's ".cef" file when it exists in the filter folder. */
    void selectRoomPreset (int slot, int itemId);
    /** Asks for a slot's ".cef" file in the filter folder; a file elsewhere, of another kind or
        missing is refused with a message and changes nothing. */
    void chooseFilterFile (int slot);

    void buttonClicked (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;

    juce::ComboBox* getRoomPresetBox (int i) const { return m_roomPresets[(size_t) i].get(); }

private:
    MirelHPVXAudioProcessor* processor() const;

    MirelHPVXAudioProcessorEditor* m_editor = nullptr;
    bool m_showAllSlots = false;
    std::unique_ptr<juce::Label> m_title;
    std::array<std::unique_ptr<juce::ComboBox>, 3> m_roomPresets;
};

/** The headphone editor: hosts the headphone panel. */
class MirelHPVXAudioProcessorEditor : public CMirelProcessorEditor
{
public:
    explicit MirelHPVXAudioProcessorEditor (MirelHPVXAudioProcessor& processor);
    ~MirelHPVXAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void setEditorSize (int, int) override {}
    bool createPanel (int value) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}

    MirelHPVXAudioProcessor* getHPVXProcessor() const { return m_processor; }
    MirelHPVXPanelComponent* getPanel() const { return m_panel.get(); }

private:
    MirelHPVXAudioProcessor* m_processor;
    std::unique_ptr<MirelHPVXPanelComponent> m_panel;
    CParamSet* m_paramSet;
    MirelEQ_2_LookAndFeel m_lookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelHPVXAudioProcessorEditor)
};
