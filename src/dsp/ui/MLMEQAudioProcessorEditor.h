#pragma once

#include "core/CMirelProcessorEditor.h"
#include "dsp/ui/MirelSkins.h"

#include <memory>

class CParamSet;
class FilterGraph;
class MLMEQAudioProcessor;
class MLMEQPanelComponent;

/** The equaliser's editor: hosts the equaliser panel under the editor skin and keeps the user's
    own presets, ".ke2" files in "Riduz Idaved/User EQ Presets" under the documents folder. */
class MLMEQAudioProcessorEditor : public CMirelProcessorEditor
{
public:
    /** `graph` is the application's processing graph, handed on to the panel. */
    explicit MLMEQAudioProcessorEditor (MLMEQAudioProcessor* processor, FilterGraph* graph = nullptr);
    ~MLMEQAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void setEditorSize (int, int) override {}
    void parameterChanged (int, juce::Value&) override {}
    bool createPanel (int) override { return true; }

    /** Asks for a file name and writes the live parameters there; true when a file was written. */
    bool savePresetToFile();
    /** The same; the slot is not used. */
    bool savePresetToFile (unsigned int slot);
    /** Asks for a preset file and loads it into the live parameters and, when the slot names one
        of the equaliser's presets, into that preset, keeping Bypass. A file that is not a preset
        is reported and changes nothing. True when a file was loaded. */
    bool loadPresetFromFile (unsigned int slot);
    /** loadPresetFromFile, then the loaded slot is written as its menu preset file. */
    bool loadUserPresetIntoSlot (unsigned int slot);

    static juce::File getUserPresetFolder();

    MLMEQAudioProcessor* getEQProcessor() const { return m_processor; }
    MLMEQPanelComponent* getPanel() const { return m_panel.get(); }
    CParamSet* getParams() const { return m_params; }
    MirelEQ_2_LookAndFeel& getSkin() { return m_skin; }

private:
    MLMEQAudioProcessor* m_processor;
    MirelEQ_2_LookAndFeel m_skin;
    std::unique_ptr<MLMEQPanelComponent> m_panel;
    CParamSet* m_params;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MLMEQAudioProcessorEditor)
};
