/*
 * Takes a dying editor out of its processor's parameter set, if it is the one registered there,
 * and gives subclasses empty defaults for resizing and parameter changes.
 */
#include "core/CMirelProcessorEditor.h"

#include "core/CMirelProcessor.h"

CMirelProcessorEditor::CMirelProcessorEditor (CMirelProcessor* processor) : juce::AudioProcessorEditor (processor) {}

CMirelProcessorEditor::~CMirelProcessorEditor()
{
    // A set must not keep telling an editor that is gone.
    if (auto* processor = dynamic_cast<CMirelProcessor*> (getAudioProcessor()))
        if (auto* set = processor->getParamSet(); set != nullptr && set->getEditor() == this)
            set->setEditor (nullptr);
}

void CMirelProcessorEditor::setEditorSize (int, int) {}

void CMirelProcessorEditor::parameterChanged (int, juce::Value&) {}
