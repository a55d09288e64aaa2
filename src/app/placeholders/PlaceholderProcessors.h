#pragma once

// Stand-in for the file player until the playback engine is built: it holds the parameter set of
// its descriptor table and its current track list, so the shell's commands and the page's settings
// have the values they read and write, and plays nothing.

#include "core/CMirelProcessor.h"
#include "core/CTrackList.h"

#include <memory>

/** Everything a processor of the graph must answer, answered with "nothing here". */
class CPlaceholderProcessor : public CMirelProcessor
{
public:
    explicit CPlaceholderProcessor (juce::String name);

    const juce::String getName() const override { return m_name; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override { getParamSetState (destination); }
    void setStateInformation (const void* data, int sizeInBytes) override { setParamSetState (data, sizeInBytes); }

    void parameterChanged (int id, juce::Value& value) override;

private:
    juce::String m_name;
};

/** The file player's stand-in: its parameters and its current track list. */
class CMirelFilePlayerAudioProcessor : public CPlaceholderProcessor
{
public:
    CMirelFilePlayerAudioProcessor();
    CMirelError createParameters() override;

    /** The player's current track list, null while it has none. */
    CTrackList* getTrackList() const { return m_trackList.get(); }
    /** Takes a deep copy (share false) or a shared copy (share true) of the list. */
    void setTrackList (CTrackList* list, bool share);
    /** The index that follows "Current File", 0 after the last one. */
    int getNextTrackIndex();

private:
    std::unique_ptr<CTrackList> m_trackList;
};
