#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class CMirelProcessor;

/** Base of the processors' editors. The parameter set tells an editor of changes once it has
    registered itself with CParamSet::setEditor. Panels are the subclasses' to build and delete. */
class CMirelProcessorEditor : public juce::AudioProcessorEditor, public juce::ChangeListener
{
public:
    explicit CMirelProcessorEditor (CMirelProcessor* processor);
    /** Unregisters itself from its processor's set when it had registered. */
    ~CMirelProcessorEditor() override;

    /** The base does nothing. */
    virtual void setEditorSize (int width, int height);
    /** Told by the set, on the message thread; the base does nothing. */
    virtual void parameterChanged (int id, juce::Value& value);
    /** Builds the editor's panel in the layout the mode selects and keeps the mode. */
    virtual bool createPanel (int mode) = 0;

    int getPanelMode() const { return m_panelMode; }

protected:
    int m_panelMode = 0;

private:
    JUCE_DECLARE_NON_COPYABLE (CMirelProcessorEditor)
};
