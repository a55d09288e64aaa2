#pragma once

#include "core/CMirelProcessorEditor.h"

#include <memory>

class CParamSet;
class MirelMeterAudioProcessor;
class MirelMeterPanelBase;

/** The output stage's editor: hosts one of its panels and switches between them on request
    (kind 0 the horizontal panel, 1 the background panel, 3 the equaliser window's volume panel). */
class MirelMeterAudioProcessorEditor : public CMirelProcessorEditor
{
public:
    explicit MirelMeterAudioProcessorEditor (MirelMeterAudioProcessor* processor);
    ~MirelMeterAudioProcessorEditor() override;

    void paint (juce::Graphics&) override {}
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void setEditorSize (int, int) override {}
    bool createPanel (int kind) override;

    MirelMeterPanelBase* getPanel() const { return m_panel.get(); }
    int getPanelKind() const { return m_panelKind; }

private:
    MirelMeterAudioProcessor* m_processor;
    CParamSet* m_params;
    int m_panelKind = 0;
    std::unique_ptr<MirelMeterPanelBase> m_panel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelMeterAudioProcessorEditor)
};
