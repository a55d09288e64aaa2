#pragma once

#include "core/CMirelProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

/** The processor types of the internal format. */
enum MirelProcessorType
{
    kMirelFilePlayer = 0,
    kMirelNoiseReduction = 1,
    kMirelCompressor = 2,
    kMirelEqualizer = 3,
    kMirelMeters = 4,
    kMirelRoomCorrection = 5,
    kMirelHeadphone = 6
};

/** A graph node holding one of the program's own processors and passing every audio-processor
    call on to it. */
class MirelAudioGraphProcessor : public juce::AudioPluginInstance
{
public:
    explicit MirelAudioGraphProcessor (int type);
    ~MirelAudioGraphProcessor() override;

    static juce::String getTypeName (int type);
    static juce::String getTypeShortName (int type);

    void setParentGraph (juce::AudioProcessorGraph* graph);
    /** The inner processor of that type, or null. */
    CMirelProcessor* getProcessor (int type) const;
    int getType() const { return m_type; }

    const juce::String getName() const override { return getTypeName (m_type); }
    void fillInPluginDescription (juce::PluginDescription& description) const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    const juce::String getInputChannelName (int channelIndex) const override;
    const juce::String getOutputChannelName (int channelIndex) const override;
    bool isInputChannelStereoPair (int index) const override;
    bool isOutputChannelStereoPair (int index) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumParameters() override;
    const juce::String getParameterName (int index) override;
    float getParameter (int index) override;
    const juce::String getParameterText (int index) override;
    void setParameter (int index, float value) override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& name) override;
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    /** The inner processors that exist, in the order file player, equaliser, meter, then the
        types nothing makes. */
    juce::Array<CMirelProcessor*> inner() const;

    int m_type;
    juce::AudioProcessorGraph* m_parentGraph = nullptr;
    CMirelProcessor* m_headphone = nullptr;
    CMirelProcessor* m_compressor = nullptr;
    CMirelProcessor* m_noiseReduction = nullptr;
    CMirelProcessor* m_equaliser = nullptr;
    CMirelProcessor* m_filePlayer = nullptr;
    CMirelProcessor* m_meter = nullptr;
    CMirelProcessor* m_roomCorrection = nullptr;

    JUCE_DECLARE_NON_COPYABLE (MirelAudioGraphProcessor)
};

/** The base of both internal formats: everything but the descriptions and the instance maker. */
class MirelFormatBase : public juce::AudioPluginFormat
{
public:
    explicit MirelFormatBase (juce::AudioDeviceManager* deviceManager) : m_deviceManager (deviceManager) {}

    juce::String getName() const override { return "Internal"; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    bool fileMightContainThisPluginType (const juce::String&) override { return false; }
    /** Only identifiers of the format's own descriptions: the format manager picks a format by
        its name and this answer, and both internal formats share the name. */
    juce::String getNameOfPluginFromIdentifier (const juce::String& fileOrIdentifier) override
    {
        return fileOrIdentifier;
    }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

    /** A new processor for the description, or null when the format has none of that name. */
    virtual juce::AudioPluginInstance* createInstance (const juce::PluginDescription& description, double sampleRate,
                                                       int blockSize) = 0;

protected:
    void createPluginInstance (const juce::PluginDescription& description, double sampleRate, int blockSize,
                               PluginCreationCallback callback) override;

    juce::AudioDeviceManager* m_deviceManager;
};

/** Makes the graph's device input and output nodes. */
class InternalPluginFormat : public MirelFormatBase
{
public:
    explicit InternalPluginFormat (juce::AudioDeviceManager* deviceManager);
    /** 0 input, 1 output, 2 an empty description; null for others. */
    const juce::PluginDescription* getDescriptionFor (int index) const;
    void getAllTypes (juce::OwnedArray<juce::PluginDescription>& results);
    juce::AudioPluginInstance* createInstance (const juce::PluginDescription& description, double, int) override;
    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;

private:
    juce::PluginDescription m_inputDescription, m_outputDescription, m_spareDescription;
};

/** Makes MirelAudioGraphProcessor nodes, one per processor type. */
class MirelInternalPluginFormat : public MirelFormatBase
{
public:
    explicit MirelInternalPluginFormat (juce::AudioDeviceManager* deviceManager);
    /** By index: 0 File Player, 1 Compressor, 2 Noise Reduction, 3 Equalizer, 4 Meters,
        5 Headphone, 6 Room Correction; null for others. */
    const juce::PluginDescription* getDescriptionFor (int index) const;
    void getAllTypes (juce::OwnedArray<juce::PluginDescription>& results);
    juce::AudioPluginInstance* createInstance (const juce::PluginDescription& description, double, int) override;

    bool fileMightContainThisPluginType (const juce::String& fileOrIdentifier) override;
    /** The description of a processor type (not an index). */
    const juce::PluginDescription* getDescriptionForType (int type) const;

private:
    juce::PluginDescription m_descriptions[7];
};

/** Adds both internal formats to a format manager (which then owns them), unless it has them. */
void addInternalFormats (juce::AudioPluginFormatManager& formats, juce::AudioDeviceManager* deviceManager);
