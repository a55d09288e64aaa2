#pragma once

#include "dsp/ui/FilterSlotPanel.h"

class MirelGVLAudioProcessorEditor;

/** Where the room-correction filters (".filter" files) are kept: "GVL Measure/Filters" in the
    user's documents folder. */
juce::File getGVLFilterFolder();

/** The compact room-correction panel: four slot rows (select, name, gain, open), the "GVL Gain"
    slider for the selected slot and the on/off button. The selected slot is stored 0-based in
    "Preset" and in the kGVLPreset setting. */
class MirelGVLPanelComponent2 : public FilterSlotPanel
{
public:
    MirelGVLPanelComponent2();

    void attach (MirelGVLAudioProcessorEditor* editor, CParamSet* params);
    void updateFilterNames();
    void selectFilterSlot (int slot);
    /** Asks for a slot's ".filter" file in the filter folder; a file elsewhere, of another kind or
        missing is refused with a message and changes nothing. */
    void chooseFilterFile (int slot);

    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    juce::ImageButton* getOpenButton (int slot) const { return m_open[(size_t) slot - 1].get(); }

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;

private:
    MirelGVLAudioProcessorEditor* m_editor = nullptr;
    std::array<std::unique_ptr<juce::ImageButton>, 4> m_open;
};

/** The full room-correction panel: a title and three slots side by side (the fourth lies outside
    the panel); a slot's name button opens its filter dialog. "Preset" is 1-based here. */
class MirelGVLPanelComponent : public FilterSlotPanel
{
public:
    MirelGVLPanelComponent();

    void attach (MirelGVLAudioProcessorEditor* editor, CParamSet* params);
    void updateFilterNames();
    void selectFilterSlot (int slot);
    void chooseFilterFile (int slot);

    void buttonClicked (juce::Button*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void valueChanged (juce::Value&) override;
    void resized() override;
    void paint (juce::Graphics&) override;

    /** This class's fallback value: handed out for a control it does not have, and bound to a
        parameter that has no control of its own. One per class, shared by its panels. */
    static juce::Value sPanelNullValue;

private:
    MirelGVLAudioProcessorEditor* m_editor = nullptr;
    std::unique_ptr<juce::Label> m_title;
};

/** The dialog, checks and parameter write that both room-correction panels use to set a slot's
    filter file; true when the slot took a new file. */
bool chooseGVLFilterFile (CParamSet* params, int slot, juce::TextButton& nameButton);
