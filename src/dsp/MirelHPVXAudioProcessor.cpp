/*
 * Keeps headphone filter settings in a parameter set and copies the chosen slot's name and gain
 * into members that the getters hand out. The constructor builds the set, and selectFilter reads
 * from it on each change of slot. A group of fixed-size byte buffers is zeroed by initialise and,
 * for the channels in use, by prepareToPlay.
 */
#include "MirelHPVXAudioProcessor.h"

#include "core/CAppSettings.h"
#include "core/ParamDescriptor.h"
#include "core/ParamTables.h"
#include "dsp/ui/MirelHPVXAudioProcessorEditor.h"

#include <cmath>
#include <cstdio>

namespace
{
/** 10^(x / 20), as exp(x * 0.05 * ln 10). */
double dbToGain (double x)
{
    // For example -6 dB gives exp(-0.6908), about 0.501, and 0 dB gives exactly 1.
    return std::exp (x * 0.05 * 2.302585092994046);
}
} // namespace

const double MirelHPVXAudioProcessor::kHPVXFilterLevels[4] = { 0.0, 0.0, 0.0, 0.0 };

// The virtual calls to createParameters and getName made during construction resolve to this
// class's own versions.
MirelHPVXAudioProcessor::MirelHPVXAudioProcessor() : m_channelBuffers ((size_t) kNumChannelBuffers)
{
    m_numChannels = 2;
    m_sampleRate = 44100.0;
    createParameters();
}

CMirelError MirelHPVXAudioProcessor::createParameters()
{
    // A second call keeps the existing set and the values in it.
    if (m_paramSet != nullptr)
        return {};
    m_paramSet = new CParamSet (this);
    m_paramSet->setProcessorName (getName());
    buildParamSetRanged (*m_paramSet, kHPVXParamTable);
    if (auto* spare = m_paramSet->getParam (kSpare))
        spare->setValue (0);
    return {};
}

void MirelHPVXAudioProcessor::initialise()
{
    // A later call skips this part, so a gain taken over by selectFilter survives it.
    if (! m_initialised)
    {
        m_gain = 1.0;
        m_bypassed = true;
        m_busy = false;
        m_filterTrim = 0.0;
        m_initialised = true;
    }
    for (auto& b : m_channelBuffers)
        b.fill (0);
    CAppSettings::getInstance()->setHPEnabled (false);
}

int MirelHPVXAudioProcessor::selectFilter (int slot, bool force)
{
    // The current slot starts at -1, so the first choice of a slot 0..3 gets past this test.
    if (! force && slot == m_currentFilter)
        return 0;
    // Must come before slot is used as an index into the level table.
    if (slot < 0 || slot > 3 || m_paramSet == nullptr)
        return 0;
    m_filterTrim = 1.0 - dbToGain (kHPVXFilterLevels[slot]);
    // Slot ids are consecutive: slot 2 has its name at 1 + 2 = 3 and its gain at 5 + 2 = 7.
    if (auto* name = m_paramSet->getParam (kFilter1Name + slot))
        m_filterName = name->toString().toStdString();
    if (auto* gain = m_paramSet->getParam (kFilter1Gain + slot))
    {
        const double g = (double) gain->getValue();
        // A gain that is not a number (from a remote or a state) leaves the gain as it was.
        if (std::isfinite (g))
            m_gain = dbToGain (g);
    }
    m_currentFilter = slot;
    return 0;
}

void MirelHPVXAudioProcessor::timerCallback()
{
    // Stopping first makes the timer one-shot.
    stopTimer();
    std::fprintf (stderr, "Mirel HP: reset mute:\n");
    setParameter (1, 0.0f);
}

bool MirelHPVXAudioProcessor::channelBuffersAreClear (int count) const
{
    // A count above 8 checks just the 8 buffers; 0 or less gives true.
    for (int c = 0; c < count && c < kNumChannelBuffers; ++c)
        for (auto byte : m_channelBuffers[(size_t) c])
            if (byte != 0)
                return false;
    return true;
}

void MirelHPVXAudioProcessor::fillChannelBuffers (unsigned char byte)
{
    for (auto& b : m_channelBuffers)
        b.fill (byte);
}

void MirelHPVXAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    m_sampleRate = sampleRate;
    m_blockSize = samplesPerBlock;
    // Capped so that the loop below stays inside the buffers; those above the channel count keep
    // their bytes.
    m_numChannels = std::min (getTotalNumInputChannels(), kNumChannelBuffers);
    for (int c = 0; c < m_numChannels; ++c)
        m_channelBuffers[(size_t) c].fill (0);
    m_busy = false;
}

juce::AudioProcessorEditor* MirelHPVXAudioProcessor::createEditor()
{
    auto* editor = new MirelHPVXAudioProcessorEditor (*this);
    editor->createPanel (1);
    return editor;
}

MirelHPVXAudioProcessor* createMirelHPVXAudioProcessor()
{
    return new MirelHPVXAudioProcessor();
}
