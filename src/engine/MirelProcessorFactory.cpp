#include "engine/MirelProcessorFactory.h"

#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/MirelInternalPluginFormat.h"

CMirelProcessor* createMirelProcessor (int type)
{
    switch (type)
    {
        case kMirelFilePlayer:
        {
            auto* player = new CMirelFilePlayerAudioProcessor();
            player->initialise();
            return player;
        }
        case kMirelEqualizer:
        {
            auto* equaliser = new MLMEQAudioProcessor();
            equaliser->initialise();
            return equaliser;
        }
        case kMirelMeters:
        {
            auto* meter = new MirelMeterAudioProcessor();
            meter->initialise();
            return meter;
        }
        default:
            return nullptr;
    }
}
