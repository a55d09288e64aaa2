#pragma once

#include "core/CMirelProcessor.h"
#include "core/CMirelProcessorEditor.h"

/** Stands in for the equaliser and the output stage in the graph's nodes 4 and 5 until those
    processors exist: the same parameter sets (so every reader and writer of their parameters
    works), and the signal passes through untouched. */
class CPassThroughProcessor : public CMirelProcessor
{
public:
    /** kind 3: the equaliser's parameters, kind 4: the output stage's. */
    explicit CPassThroughProcessor (int kind);

    void initialise() { m_initialised = true; }
    CMirelError createParameters() override;
    void parameterChanged (int, juce::Value&) override {}

    const juce::String getName() const override { return m_kind == 3 ? "Equalizer" : "Meters"; }
    void prepareToPlay (double sampleRate, int blockSize) override
    {
        m_sampleRate = sampleRate;
        m_blockSize = blockSize;
    }
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override { getParamSetState (destination); }
    void setStateInformation (const void* data, int size) override { setParamSetState (data, size); }

private:
    int m_kind;
};

/** Makes the inner processor of a node of the given processor type (0 file player, 3 equaliser,
    4 output stage) and runs its one-time initialisation; null for the other types. */
CMirelProcessor* createMirelProcessor (int type);
