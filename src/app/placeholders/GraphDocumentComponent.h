#pragma once

// Stand-in for the playback engine's graph owner until that engine is built: it holds the file
// player (a parameter holder only), the equaliser and the output stage, and the graph mode, and
// plays nothing.

#include "app/placeholders/PlaceholderProcessors.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

/** The graph's wiring modes. */
enum GraphMode
{
    kGraphModeEqualiserToOutput = 0,
    kGraphModeLiveInput = 1,
    kGraphModeFilePlayback = 2
};

class GraphDocumentComponent : public juce::Component
{
public:
    GraphDocumentComponent (juce::AudioPluginFormatManager& formatManager, juce::AudioDeviceManager* deviceManager);
    ~GraphDocumentComponent() override;

    /** 0 the file player, 3 the equaliser, 4 the output stage; null for any other type. */
    CMirelProcessor* getProcessor (int processorType);

    void setGraphMode (int mode);

    /** The current wiring mode; the main window reads it to title its stream command. */
    int m_graphMode = kGraphModeFilePlayback;

private:
    CMirelFilePlayerAudioProcessor m_filePlayer;
    MLMEQAudioProcessor m_equaliser;
    MirelMeterAudioProcessor m_outputStage;
};

/** Stand-in for adding the graph's internal processor formats to the application's manager. */
void addInternalPluginFormats (juce::AudioPluginFormatManager& formatManager, juce::AudioDeviceManager* deviceManager);
