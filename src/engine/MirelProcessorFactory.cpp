#include "engine/MirelProcessorFactory.h"

#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/MirelHPVXAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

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
        {
            auto* equaliser = new MLMEQAudioProcessor();
            equaliser->initialise();
            return equaliser;
        }
        case 4:
        {
            auto* meter = new MirelMeterAudioProcessor();
            meter->initialise();
            return meter;
        }
        case 5:
        {
            auto* roomCorrection = createMirelGVLAudioProcessor();
            roomCorrection->initialise();
            return roomCorrection;
        }
        case 6:
        {
            auto* headphone = createMirelHPVXAudioProcessor();
            headphone->initialise();
            return headphone;
        }
        default:
            return nullptr;
    }
}
