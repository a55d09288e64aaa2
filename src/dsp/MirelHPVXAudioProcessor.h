#pragma once

#include "MirelModuleProcessor.h"

#include <array>
#include <string>
#include <vector>

/** The headphone module: eleven settings (bypass, four filter slots with a ".cef" file path and a
    gain each, the selected slot, a spare value) kept as a parameter set and as processor state.
    Selecting a slot copies its filter name and gain into the processor; the audio itself is not
    touched (processBlock is empty in this program). Message thread, except processBlock. */
class MirelHPVXAudioProcessor : public MirelModuleProcessor
{
public:
    enum Param
    {
        kBypass = 0,
        kFilter1Name = 1,
        kFilter1Gain = 5,
        kPreset = 9,
        kSpare = 10
    };
    static constexpr int kNumChannelBuffers = 8;
    static constexpr int kChannelBufferBytes = 16384;
    /** Each slot's filter level in dB (all 0: no filter sets one). */
    static const double kHPVXFilterLevels[4];

    MirelHPVXAudioProcessor();

    CMirelError createParameters() override;

    /** Gain and flags once; clears the work buffers and turns the headphone setting off every time. */
    void initialise();
    /** Makes slot 0..3 the selected one (again, with force); answers 0. */
    int selectFilter (int slot, bool force);
    void timerCallback() override;

    double getGain() const { return m_gain; }
    double getFilterTrim() const { return m_filterTrim; }
    const std::string& getFilterName() const { return m_filterName; }
    int getCurrentFilter() const { return m_currentFilter; }
    int getNumChannels() const { return m_numChannels; }
    /** True when the first `count` work buffers hold only zero bytes. */
    bool channelBuffersAreClear (int count) const;
    /** Test hook: fills every work buffer with a byte. */
    void fillChannelBuffers (unsigned char byte);

    // juce::AudioProcessor
    const juce::String getName() const override { return "MirelHPVX"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    juce::AudioProcessorEditor* createEditor() override;

private:
    double m_gain = 1.0;
    double m_filterTrim = 0.0;
    std::string m_filterName;
    std::vector<std::array<unsigned char, kChannelBufferBytes>> m_channelBuffers;
    int m_currentFilter = -1;
    bool m_busy = false;

    JUCE_DECLARE_NON_COPYABLE (MirelHPVXAudioProcessor)
};

/** A new headphone processor. */
MirelHPVXAudioProcessor* createMirelHPVXAudioProcessor();
