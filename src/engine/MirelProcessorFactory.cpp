#include "engine/MirelProcessorFactory.h"

#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/MirelHPVXAudioProcessor.h"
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
        case kMirelRoomCorrection:
        {
            auto* roomCorrection = createMirelGVLAudioProcessor();
            roomCorrection->initialise();
            return roomCorrection;
        }
        case kMirelHeadphone:
        {
            auto* headphone = createMirelHPVXAudioProcessor();
            headphone->initialise();
            return headphone;
        }
        default:
            return nullptr;
    }
}
