/*
 * Hosts one meter panel at a time and sizes the editor to suit it. The constructor shows a first
 * panel, and createPanel later swaps it for another kind; each new panel is made visible and then
 * attached to the same processor and parameter set. A null processor is accepted and gives a null
 * parameter set.
 */
#include "dsp/ui/MirelMeterAudioProcessorEditor.h"

#include "dsp/MirelMeterAudioProcessor.h"
#include "dsp/ui/MirelMeterPanels.h"

MirelMeterAudioProcessorEditor::MirelMeterAudioProcessorEditor (MirelMeterAudioProcessor* processor)
    : CMirelProcessorEditor (processor), m_processor (processor),
      m_params (processor != nullptr ? processor->getParamSet() : nullptr)
{
    m_panelMode = 2;
    setSize (390, 100);
    m_panel = std::make_unique<MirelMeterPanelComponent> (1);
    addAndMakeVisible (*m_panel);
    m_panel->attach (this, m_processor, m_params);
    if (m_processor != nullptr)
        m_processor->initialise();
}

MirelMeterAudioProcessorEditor::~MirelMeterAudioProcessorEditor()
{
    m_panel.reset();
}

bool MirelMeterAudioProcessorEditor::createPanel (int kind)
{
    // The old panel goes before the kind is checked, so an unknown kind returns false with no
    // panel left and size and kind unchanged.
    m_panel.reset();
    int width = 0, height = 0;
    switch (kind)
    {
        case 0:
            m_panel = std::make_unique<MirelMeterPanelComponent> (1);
            width = 390;
            height = 110;
            break;
        case 1:
            m_panel = std::make_unique<MirelMeterPanelComponent2> (0);
            width = 198;
            height = 505;
            break;
        case 3:
            m_panel = std::make_unique<MirelMeterPanelComponent1> (0);
            width = 198;
            height = 505;
            break;
        default:
            return false;
    }
    setSize (width, height);
    addAndMakeVisible (*m_panel);
    m_panel->attach (this, m_processor, m_params);
    m_panelKind = kind;
    m_panelMode = kind;
    return true;
}
