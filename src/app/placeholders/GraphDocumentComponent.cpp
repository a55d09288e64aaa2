/*
 * Owns the three processors of the graph and hands them out by type number, while recording the
 * requested mode without rewiring anything. The constructor initialises the equaliser and the
 * output stage; the file player has already set itself up in its own constructor.
 */
#include "app/placeholders/GraphDocumentComponent.h"

#include "core/DebugTrace.h"

GraphDocumentComponent::GraphDocumentComponent (juce::AudioPluginFormatManager&, juce::AudioDeviceManager*)
{
    m_equaliser.initialise();
    m_outputStage.initialise();
    debugTrace ("Placeholder graph: created (the file player holds parameters only; nothing is wired)");
}

GraphDocumentComponent::~GraphDocumentComponent()
{
    debugTrace ("Placeholder graph: deleted");
}

CMirelProcessor* GraphDocumentComponent::getProcessor (int processorType)
{
    switch (processorType)
    {
        // The pointers refer to members, so they are valid only as long as this component lives.
        case 0: return &m_filePlayer;
        case 3: return &m_equaliser;
        case 4: return &m_outputStage;
        default: return nullptr;
    }
}

void GraphDocumentComponent::setGraphMode (int mode)
{
    debugTrace ("Placeholder graph: mode %d", mode);
    m_graphMode = mode;
}

void addInternalPluginFormats (juce::AudioPluginFormatManager&, juce::AudioDeviceManager*)
{
    debugTrace ("Placeholder graph: internal processor formats not added");
}
