#pragma once

#include "MirelMeter.h"
#include "MirelPCM.h"

#include "core/CMirelProcessor.h"

#include <atomic>
#include <memory>
#include <vector>

/** One channel's data for the meters of the user interface and the remote bridge: eight 32-bit
    fields of which the fifth, peakLevel, holds the channel's last linear peak (0 silence,
    1 full scale). Written by the audio thread, read without a lock. */
struct meteringData
{
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;
    int32_t reserved3 = 0;
    std::atomic<float> peakLevel{ 0.0f };
    int32_t reserved5 = 0;
    int32_t reserved6 = 0;
    int32_t reserved7 = 0;
};

/** The output stage, the last node before the device: master gain or mute, clip guard,
    requantisation with dither to the chosen bit depth, and metering of every channel. While the
    equaliser is bypassed, the gain is 0 dB and the output is not muted, the signal leaves bit for
    bit untouched (only the meters run).

    It follows the equaliser's Bypass and the file player's parameters 12 and 15 as a value
    listener. Per-channel objects (meters, word-length stages, levels) are rebuilt by
    prepareToPlay: the new objects are made first and swapped in under a short lock that
    processBlock only tries, so the audio thread never reaches a freed object; in the instant of
    a swap a block gets its gain and clip guard but is neither requantised nor measured. */
class MirelMeterAudioProcessor : public CMirelProcessor, public juce::Value::Listener
{
public:
    enum Param
    {
        kGain = 0,
        kGainBypass = 1,
        kMode = 2,
        kDitherEnable = 3,
        kDitherType = 4,
        kDitherFilter = 5,
        kDitherFrequency = 6,
        kDitherRelease = 7,
        kBitDepth = 8,
        kMaxGain = 9,
        kMeter1 = 10,
        kMeter2 = 11
    };
    /** The file player's parameters that this stage follows. */
    enum PlayerParam
    {
        kPlayerPlayState = 1,
        kPlayerDsd = 12,
        kPlayerBypassMode = 15
    };
    static constexpr int kEQBypass = 22;
    /** Lowest level the stage reports in its dB read-outs (the meter parameters' floor). */
    static constexpr float kMeterFloorDb = -144.0f;
    /** 0.944060862 (-0.5 dBFS): the clip guard's ceiling. */
    static const float kClipLevel;

    MirelMeterAudioProcessor();
    ~MirelMeterAudioProcessor() override;

    CMirelError createParameters() override;
    void parameterChanged (int id, juce::Value& value) override;
    void valueChanged (juce::Value& value) override;

    void initialise();
    void setEQParamSet (CParamSet* eq);
    void setFilePlayerParamSet (CParamSet* player);
    void releaseChannels();

    /** Linear gain applied: 10^(Gain / 20), Gain in dB. */
    double getLinearGain() const { return m_gain.load(); }
    bool isMuted() const { return m_mute.load(); }
    bool isSignalAltered() const { return m_signalAltered.load(); }
    int getPreparedChannels() const { return m_preparedChannels; }
    /** Channel c's data (null beyond the prepared channels). The pointer is valid until the next
        prepare; readers that may meet a rebuild use getPeakLevel and getMeterLevels instead. */
    const meteringData* getMeteringData (int channel) const;
    /** Channel c's last linear peak (0 silence, 1 full scale; 0 beyond the prepared channels),
        read under the channel lock so a concurrent rebuild cannot free it meanwhile. */
    float getPeakLevel (int channel) const;
    /** Channel c's last read-out, floored at kMeterFloorDb; read under the channel lock. */
    MirelMeterLevels getMeterLevels (int channel) const;

    // juce::AudioProcessor
    const juce::String getName() const override { return "Mirel Meter"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    /** The device stopped (closed, changed or lost): no block comes to lower the readings, so they
        fall to silence here. */
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    /** Channels are named by their number counted from 1, and paired as stereo. */
    const juce::String getInputChannelName (int channelIndex) const override { return juce::String (channelIndex + 1); }
    const juce::String getOutputChannelName (int channelIndex) const override
    {
        return juce::String (channelIndex + 1);
    }
    bool isInputChannelStereoPair (int) const override { return true; }
    bool isOutputChannelStereoPair (int) const override { return true; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    // No parameters are shown to the framework and no state is saved.
    int getNumParameters() override { return 0; }
    const juce::String getParameterName (int) override { return {}; }
    float getParameter (int) override { return 0.0f; }
    const juce::String getParameterText (int) override { return {}; }
    void setParameter (int, float) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    struct Channel
    {
        std::unique_ptr<meteringData> levels;
        std::unique_ptr<MirelMeter> meter;
        MirelMeterLevels meterLevels;
        std::unique_ptr<MirelPCM> pcm;
    };
    using ChannelList = std::vector<Channel>;

    float paramFloat (int index) const;
    void setGainBypass (int value);
    void swapChannels (std::unique_ptr<ChannelList> fresh);
    void updateSignalAltered();
    template <typename Fn> void forEachPCM (Fn&& fn);

    std::unique_ptr<ChannelList> m_channels;
    int m_preparedChannels = 0;
    CParamSet* m_eqParams = nullptr;
    CParamSet* m_playerParams = nullptr;
    std::atomic<bool> m_mute{ false };
    bool m_eqBypassSaved = true;
    std::atomic<int32_t> m_playerBypass{ 0 };
    int32_t m_ditherTypeInt = 0;
    std::atomic<double> m_gain{ 1.0 };
    std::atomic<bool> m_signalAltered{ false };
    std::atomic<bool> m_inProcess{ false };

    // Held while the channel list is replaced or its stages are re-parameterised; processBlock
    // only tries it.
    mutable juce::SpinLock m_channelLock;

    JUCE_DECLARE_NON_COPYABLE (MirelMeterAudioProcessor)
};
