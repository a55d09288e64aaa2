/*
 * Gives the shell a file player that answers with parameters and a track list but outputs silence.
 * setTrackList copies the list and publishes its length in parameter 7, which getNextTrackIndex
 * reads together with parameter 5.
 */
#include "app/placeholders/PlaceholderProcessors.h"

#include "core/DebugTrace.h"
#include "core/ParamTables.h"

CPlaceholderProcessor::CPlaceholderProcessor (juce::String name) : m_name (std::move (name)) {}

void CPlaceholderProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    m_numChannels = getTotalNumInputChannels();
    m_sampleRate = sampleRate;
    m_blockSize = blockSize;
}

void CPlaceholderProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void CPlaceholderProcessor::parameterChanged (int id, juce::Value& value)
{
    debugTrace ("Placeholder %s: parameter %d = %s", m_name.toRawUTF8(), id, value.toString().toRawUTF8());
}

//==============================================================================
CMirelFilePlayerAudioProcessor::CMirelFilePlayerAudioProcessor() : CPlaceholderProcessor ("File Player")
{
    createParameters();
    m_initialised = true;
}

CMirelError CMirelFilePlayerAudioProcessor::createParameters()
{
    // Pointers into the previous parameter set become invalid here.
    delete m_paramSet;
    m_paramSet = new CParamSet (static_cast<CMirelProcessor*> (this));
    return buildParamSetPlain (*m_paramSet, kFilePlayerParamTable);
}

void CMirelFilePlayerAudioProcessor::setTrackList (CTrackList* list, bool share)
{
    // A null list leaves the current list and the track count as they were.
    if (list == nullptr)
        return;

    if (m_trackList == nullptr)
        m_trackList = std::make_unique<CTrackList>();

    m_trackList->copyFrom (list, share, -1);
    // Has to follow the copy, or getNextTrackIndex would wrap at the old list's length.
    m_paramSet->getParam (7)->setValue (m_trackList->getNumTracks());
}

int CMirelFilePlayerAudioProcessor::getNextTrackIndex()
{
    const int current = (int) m_paramSet->getParam (5)->getValue();
    const int total = (int) m_paramSet->getParam (7)->getValue();
    // With 3 tracks, index 1 gives 2 and index 2 wraps to 0; an empty list gives 0 too.
    return current + 1 < total ? current + 1 : 0;
}
