#include "engine/PassThroughProcessors.h"

#include "core/ParamTables.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

namespace
{
class PassThroughEditor : public CMirelProcessorEditor
{
public:
    explicit PassThroughEditor (CMirelProcessor* processor) : CMirelProcessorEditor (processor) { setSize (400, 120); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    bool createPanel (int mode) override
    {
        m_panelMode = mode;
        return true;
    }
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colour (0xff1e2126));
        g.setColour (juce::Colours::lightgrey);
        g.drawText (getAudioProcessor()->getName() + " (signal passes unchanged)", getLocalBounds(),
                    juce::Justification::centred);
    }
};
} // namespace

CPassThroughProcessor::CPassThroughProcessor (int kind) : m_kind (kind)
{
    createParameters();
}

CMirelError CPassThroughProcessor::createParameters()
{
    delete m_paramSet;
    m_paramSet = new CParamSet (this);
    if (m_kind == 3)
    {
        m_paramSet->setProcessorName ("EQ");
        buildParamSetRanged (*m_paramSet, kEQParamTable);
    }
    else
    {
        m_paramSet->setProcessorName ("Meter");
        buildParamSetPlain (*m_paramSet, kMeterParamTable);
    }
    return CMirelError (0);
}

juce::AudioProcessorEditor* CPassThroughProcessor::createEditor()
{
    return new PassThroughEditor (this);
}

CMirelProcessor* createMirelProcessor (int type)
{
    switch (type)
    {
        case 0:
        {
            auto* player = new CMirelFilePlayerAudioProcessor();
            player->initialise();
            return player;
        }
        case 3:
        case 4:
        {
            auto* processor = new CPassThroughProcessor (type);
            processor->initialise();
            return processor;
        }
        default:
            return nullptr;
    }
}
