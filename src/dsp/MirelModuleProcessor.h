#pragma once

#include "core/CMirelProcessor.h"

/** What the room-correction and headphone processors answer alike: eleven parameters shown to
    the host without texts and not settable through it, numbered stereo channels, no MIDI, no
    programs, the parameter set as state, and a timer. */
class MirelModuleProcessor : public CMirelProcessor, public juce::Timer
{
public:
    ~MirelModuleProcessor() override { stopTimer(); }

    void releaseResources() override {}
    const juce::String getInputChannelName (int i) const override { return juce::String (i + 1); }
    const juce::String getOutputChannelName (int i) const override { return juce::String (i + 1); }
    bool isInputChannelStereoPair (int) const override { return true; }
    bool isOutputChannelStereoPair (int) const override { return true; }
    bool silenceInProducesSilenceOut() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool hasEditor() const override { return true; }
    int getNumParameters() override { return 11; }
    const juce::String getParameterText (int) override { return {}; }
    /** Parameters change only through the parameter set. */
    void setParameter (int, float) override {}
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override { getParamSetState (destData); }
    void setStateInformation (const void* data, int sizeInBytes) override { setParamSetState (data, sizeInBytes); }
    void parameterChanged (int, juce::Value&) override {}

protected:
    MirelModuleProcessor() = default;
};
