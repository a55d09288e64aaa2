#pragma once

#include "MirelModuleProcessor.h"

#include <atomic>
#include <vector>

/** The room-correction module: eleven settings (bypass, four filter slots with a filter-file path
    and a gain each, the selected slot, a spare value) kept as a parameter set and as processor
    state, and one gain applied to the stream, optionally reached through a linear ramp. Filter
    files are recorded but no filtering is done: loadFilter does nothing and answers 0.

    Threads: processBlock on the audio thread reads the gain and the ramp, which only the audio
    thread and set-up code before playback write; everything else runs on the message thread. */
class MirelGVLAudioProcessor : public MirelModuleProcessor
{
public:
    enum Param
    {
        kBypass = 0,
        kFilter1Name = 1, ///< 1..4: a slot's filter path
        kFilter1Gain = 5, ///< 5..8: a slot's gain in dB
        kPreset = 9,
        kSpare = 10
    };

    MirelGVLAudioProcessor();

    CMirelError createParameters() override;

    /** Once only: bypass and busy cleared, gain 1. */
    void initialise();
    /** Filters are not applied in this program: does nothing and answers 0. */
    int loadFilter (int slot);
    /** Does nothing. */
    void selectPreset (int) {}
    void timerCallback() override;

    /** Starts a linear ramp of `steps` steps from `from` by `step` per step, ending on `target`. */
    void setRamp (float from, float target, float step, float steps);
    double getGain() const { return m_gain; }
    void setGain (double gain) { m_gain = gain; }
    bool isTimerExpired() const { return m_timerExpired; }
    std::vector<CParamSet*>& getPresetSlots() { return m_presetSlots; }

    // juce::AudioProcessor
    const juce::String getName() const override { return "MirelGVL"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    juce::AudioProcessorEditor* createEditor() override;

private:
    bool m_timerExpired = false;
    double m_gain = 0.0;
    float m_rampGain = 0.0f;
    float m_rampTarget = 0.0f;
    float m_rampStep = 0.0f;
    float m_rampSamplesLeft = 0.0f;
    bool m_busy = false;
    std::vector<CParamSet*> m_presetSlots;

    JUCE_DECLARE_NON_COPYABLE (MirelGVLAudioProcessor)
};

/** A new room-correction processor. */
MirelGVLAudioProcessor* createMirelGVLAudioProcessor();
