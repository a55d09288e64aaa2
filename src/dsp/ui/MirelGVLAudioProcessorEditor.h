#pragma once

#include "core/CMirelProcessorEditor.h"
#include "dsp/ui/MirelSkins.h"

#include <memory>

class CParamSet;
class MirelGVLAudioProcessor;
class MirelGVLPanelComponent;
class MirelGVLPanelComponent2;

/** The room-correction editor: shows the compact panel (any mode but 0) or the full panel (mode
    0) and keeps the module's ".cxp" preset files in the user presets folder. */
class MirelGVLAudioProcessorEditor : public CMirelProcessorEditor
{
public:
    explicit MirelGVLAudioProcessorEditor (MirelGVLAudioProcessor& processor);
    ~MirelGVLAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void setEditorSize (int, int) override {}
    bool createPanel (int panelMode) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}

    /** Asks for a file name in the presets folder and writes the live settings there (through a
        temporary file); true when written. A name outside the folder is refused with a message. */
    bool savePresetToFile();
    /** Asks for a ".cxp" file in the presets folder and loads it into the live settings (and into
        the slot, when the processor has one). A file that is not a room-correction preset is
        reported and changes nothing. True when loaded. */
    bool loadPresetFromFile (int slot);
    void loadPresetIntoSlot (int slot);

    static juce::File getPresetFolder();

    MirelGVLAudioProcessor* getGVLProcessor() const { return m_processor; }
    MirelGVLPanelComponent* getFullPanel() const { return m_panel.get(); }
    MirelGVLPanelComponent2* getCompactPanel() const { return m_panel2.get(); }

private:
    MirelGVLAudioProcessor* m_processor;
    std::unique_ptr<MirelGVLPanelComponent> m_panel;
    std::unique_ptr<MirelGVLPanelComponent2> m_panel2;
    CParamSet* m_paramSet;
    MirelEQ_2_LookAndFeel m_lookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelGVLAudioProcessorEditor)
};
