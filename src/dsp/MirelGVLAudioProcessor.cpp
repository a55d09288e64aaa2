/*
 * Scales the first two channels of each block by one gain, taken from m_gain or from a running
 * ramp. The constructor builds the parameter set and leaves the bypass flag on, so processBlock
 * returns at once until initialise clears it. setRamp loads the ramp state, which processBlock
 * then uses up block by block.
 */
#include "MirelGVLAudioProcessor.h"

#include "core/ParamDescriptor.h"
#include "core/ParamTables.h"
#include "dsp/ui/MirelGVLAudioProcessorEditor.h"

MirelGVLAudioProcessor::MirelGVLAudioProcessor()
{
    m_sampleRate = 44100.0;
    m_bypassed = true;
    createParameters();
}

CMirelError MirelGVLAudioProcessor::createParameters()
{
    if (m_paramSet != nullptr)
        return {};
    m_paramSet = new CParamSet (this);
    m_paramSet->setProcessorName (getName());
    buildParamSetRanged (*m_paramSet, kGVLParamTable);
    if (auto* spare = m_paramSet->getParam (kSpare))
        spare->setValue (0);
    return {};
}

void MirelGVLAudioProcessor::initialise()
{
    // A repeat call must not put a gain set since then back to 1.
    if (m_initialised)
        return;
    m_bypassed = false;
    m_busy = false;
    m_gain = 1.0;
    m_initialised = true;
}

int MirelGVLAudioProcessor::loadFilter (int)
{
    return 0;
}

void MirelGVLAudioProcessor::timerCallback()
{
    stopTimer();
    m_timerExpired = true;
    setParameter (1, 0.0f);
}

void MirelGVLAudioProcessor::setRamp (float from, float target, float step, float steps)
{
    m_rampGain = from;
    m_rampTarget = target;
    m_rampStep = step;
    m_rampSamplesLeft = steps;
}

void MirelGVLAudioProcessor::prepareToPlay (double sampleRate, int)
{
    m_sampleRate = sampleRate;
    m_busy = false;
}

void MirelGVLAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (m_bypassed.load())
        return;

    const int n = buffer.getNumSamples();
    float g = (float) m_gain;
    if (m_rampSamplesLeft > 0.0f)
    {
        // Two passes advance the ramp by up to 2n steps per block: with n = 512, a 1500-step ramp
        // takes 1024 steps, then 476.
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i < n && m_rampSamplesLeft > 0.0f; ++i)
            {
                m_rampSamplesLeft -= 1.0f;
                m_rampGain += m_rampStep;
                // Landing on the target drops the rounding error of the summed steps; later blocks
                // use m_gain again.
                if (m_rampSamplesLeft <= 0.0f)
                    m_rampGain = m_rampTarget;
                g = m_rampGain;
            }
    }

    if (g != 1.0f)
        for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
            buffer.applyGain (c, 0, n, g);

    // Outputs without a matching input can hold stale samples.
    for (int c = getTotalNumInputChannels(); c < std::min (getTotalNumOutputChannels(), buffer.getNumChannels()); ++c)
        buffer.clear (c, 0, n);
}

juce::AudioProcessorEditor* MirelGVLAudioProcessor::createEditor()
{
    auto* editor = new MirelGVLAudioProcessorEditor (*this);
    editor->createPanel (1);
    return editor;
}

MirelGVLAudioProcessor* createMirelGVLAudioProcessor()
{
    return new MirelGVLAudioProcessor();
}
