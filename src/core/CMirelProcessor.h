#pragma once

#include "core/CMirelError.h"
#include "core/CParamSet.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/** Base of every DSP processor of the playback graph: a JUCE audio processor whose parameters are
    the values of one parameter set, which it owns, answers JUCE's parameter questions from and is
    told of every change of (on the message thread). The change broadcaster is for the processors
    to tell the rest of the program that something changed; the base sends nothing itself. */
class CMirelProcessor : public juce::AudioProcessor, public juce::ChangeBroadcaster
{
public:
    CMirelProcessor();
    /** Deletes the parameter set, whose destructor forgets this owner first, so a dying processor
        is told of nothing. */
    ~CMirelProcessor() override;

    // JUCE's parameter interface, answered from the set. The name goes by position; the others
    // go by Id, which the descriptor tables make equal to the position.
    int getNumParameters() override;
    const juce::String getParameterName (int index) override;
    float getParameter (int index) override;
    const juce::String getParameterText (int index) override;
    /** Writes the number as a double content into every value with that Id. */
    void setParameter (int index, float newValue) override;

    /** Told by the set, on the message thread, with the changed value's Id. */
    virtual void parameterChanged (int id, juce::Value& value) = 0;
    /** Builds the set from the processor's descriptor table, stores it in m_paramSet and makes it
        listen to its values. */
    virtual CMirelError createParameters() = 0;

    CParamSet* getParamSet() const { return m_paramSet; }
    bool isInitialised() const { return m_initialised; }
    bool isBypassed() const { return m_bypassed.load(); }

protected:
    /** The saved state: the set's text form, packed in the layout of JUCE's copyXmlToBinary. */
    void getParamSetState (juce::MemoryBlock& destination) const;
    /** Restores a state packed by getParamSetState into the set, by position. Code 3 when the
        data holds no packed document or the set refuses it; the set then keeps its values. */
    CMirelError setParamSetState (const void* data, int sizeInBytes);

    CParamSet* m_paramSet = nullptr;
    bool m_initialised = false;
    /** Read by the audio callback while the message thread may set it. */
    std::atomic<bool> m_bypassed{ false };
    int m_numChannels = 0;
    double m_sampleRate = 0.0;
    int m_blockSize = 0;

private:
    JUCE_DECLARE_NON_COPYABLE (CMirelProcessor)
};
