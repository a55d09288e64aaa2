#pragma once

#include "MirelEQ.h"

#include "core/CMirelProcessor.h"
#include "core/CRankedLock.h"
#include "core/LockRanks.h"

#include <memory>
#include <vector>

/** The equaliser node of the processing graph: the four user bands mapped onto one MirelEQ engine
    per channel, a Bypass parameter, the preset list read from ".ke2" files and the numbered menu
    presets.

    Threads: parameters, presets and the curve read-out are handled on the message thread;
    processBlock runs on the audio thread. Engine parameters are single atomic stores, so
    parameter changes need no lock against the audio thread. Engines are rebuilt by
    prepareToPlay: new engines are made first, then given every band's settings and swapped in
    while the engine list's lock is held (a band change the message thread handles meanwhile
    waits for it and reaches the new engines, designed for their rate), the swap itself under a
    short lock that processBlock only tries (it passes the block through untouched for the
    instant of the swap), so the audio thread never sees a freed engine. */
class MLMEQAudioProcessor : public CMirelProcessor
{
public:
    /** Parameter positions of kEQParamTable. */
    enum Param
    {
        kMute = 0,
        kPreset = 21,
        kBypass = 22,
        kPresetUpdate = 23
    };
    static int orderParam (int band) { return 5 * band + 1; } ///< band 0..3
    static int freqParam (int band) { return 5 * band + 2; }
    static int boostParam (int band) { return 5 * band + 3; }
    static int qParam (int band) { return 5 * band + 4; }
    static int filterParam (int band) { return 5 * band + 5; }

    MLMEQAudioProcessor();
    ~MLMEQAudioProcessor() override;

    CMirelError createParameters() override;
    void parameterChanged (int id, juce::Value& value) override;

    /** Once only: bypass on, preset list emptied, marked initialised. */
    void initialise();

    /** Reads every "*.ke2" file under the preset folder (and its subfolders) into the list. */
    void loadEQPresets();
    /** Copies preset `index` into the live parameters, keeping Bypass. Nothing when out of range. */
    void loadMenuPreset (unsigned int index);
    /** Writes the live parameters as menu preset file number index + 1. Nothing unless index
        names an existing preset slot. Returns true when the file was written. */
    bool saveMenuPreset (int index);

    static juce::String getFilterTypeName (int type);
    /** The engine value of a band field (0 order, 1 freq, 2 boost, 3 Q, 4 filter type) for a
        parameter value, limited to what the engine accepts at that sample rate: type 0..14,
        order 1..4, boost -6..6 dB, Q 0.5..100, frequency 15 Hz..min(22 kHz, 0.49 fs). False
        for a value that is not a finite number, which is refused. */
    static bool toEngineValue (int field, double value, double sampleRate, float& out);
    /** The four designed sections of band 0..3 of the first engine; false when there is none. */
    bool getBandValue (unsigned int band, MirelEQSection* out);
    /** The preset list itself, for the message thread (the thread that adds and rewrites presets);
        other threads use getPresetCount and copyPreset. */
    const std::vector<std::unique_ptr<CParamSet>>& getPresets() const { return m_presets; }

    /** A preset's name and its values by parameter index, copied under the list's lock. */
    struct PresetCopy
    {
        juce::String name;
        std::vector<double> values;
        double value (int index) const
        {
            return index >= 0 && index < (int) values.size() ? values[(size_t) index] : 0.0;
        }
    };
    /** Any thread. */
    int getPresetCount() const;
    /** Any thread: false when no preset has that index. */
    bool copyPreset (int index, PresetCopy& out) const;
    /** Rewrites a stored preset with the values of source (message thread). */
    bool replacePreset (size_t index, const CParamSet& source);
    int getPresetIndex() const { return m_presetIndex; }

    /** The user's application-data folder: $XDG_CONFIG_HOME when set to an absolute path, else
        ~/.config. */
    static juce::File getUserApplicationDataFolder();
    /** Folder read by loadEQPresets. */
    static juce::File getPresetFolder();
    /** Folder written by saveMenuPreset. */
    static juce::File getMenuPresetFolder();
    /** Puts the presets the program ships (the ".ke2" files of `shippedFolder`) into the preset
        folder when that holds no preset file yet (it is missing or empty); an existing file is
        never replaced. Returns how many were written. */
    static int installShippedPresets (const juce::File& shippedFolder);

    /** Number of engines (tests and the curve panel). */
    int getNumEngines() const;
    MirelEQ* getEngine (int index) const;

    // juce::AudioProcessor
    const juce::String getName() const override { return "Equalizer"; }
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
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
    const juce::String getParameterText (int) override { return {}; }

protected:
    /** Shows a warning to the user (asynchronously, so it never blocks); tests override it. */
    virtual void showWarning (const juce::String& title, const juce::String& message);
    /** Called on the thread that prepares the equaliser once the engines for the new rate are
        made, before they replace the old ones; no lock is held. Tests override it to change a
        band at that moment. */
    virtual void enginesMade() {}

private:
    using EngineList = std::vector<std::unique_ptr<MirelEQ>>;

    /** Engines for that rate and channel count, each set from the live parameters before the
        audio thread can reach it. */
    void createEngines (double rate, int numChannels);
    void applyBandParameters (MirelEQ& eq, double rate) const;
    /** A band's field (0 order, 1 freq, 2 boost, 3 Q, 4 filter) to every engine, at their rate. */
    void sendBandField (int band, int field, double value);
    void setBypassParam (bool on);
    double paramDouble (int index) const;

    std::unique_ptr<EngineList> m_engines;
    int m_presetIndex = -1;
    std::vector<std::unique_ptr<CParamSet>> m_presets;
    // Guards m_presets (its length and the presets' values) against request threads; the
    // message thread takes it only to change them.
    mutable CRankedLock m_presetsLock{ LockRank::kEqualiserPresets, "MLMEQAudioProcessor::m_presetsLock" };

    // Held by the message side (parameters, curve read-out) and by a rebuild from the reading of
    // the parameters to the swap.
    juce::CriticalSection m_engineListLock;
    // The rate the engines in place were made for (under m_engineListLock): the message thread
    // designs its changes for it, whichever rate the device thread is preparing meanwhile.
    double m_engineRate = 44100.0;
    // Held by a rebuild while it swaps the list; processBlock only tries it.
    juce::SpinLock m_audioSwapLock;

    JUCE_DECLARE_NON_COPYABLE (MLMEQAudioProcessor)
};
