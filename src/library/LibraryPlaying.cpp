#include "core/CParamValue.h"
#include "core/DebugTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/VLXPlaylistManager.h"

namespace
{
CParamValue* listParam (CTrackList& list, int index)
{
    return list.m_params != nullptr ? list.m_params->getParam (index) : nullptr;
}

// Sets a value and makes it notify its listeners even when it did not change.
void setAndNotify (CParamValue* value, int newValue)
{
    if (value == nullptr)
        return;
    value->setValue (newValue);
    value->getValueObject().getValueSource().sendChangeMessage (false);
}
} // namespace

bool VLXPlaylistManager::setPlayingPlaylist (CTrackList* list, int trackIndex, bool play, bool direct)
{
    juce::ignoreUnused (direct);
    auto* player = m_filePlayerProcessor;
    if (list == nullptr)
    {
        if (player != nullptr)
            player->setTrackList (nullptr, false);
        return true;
    }

    const juce::ScopedLock tree (m_treeLock);
    if (list->getNumTracks() == 0)
        return false; // nothing to play (a catalogue list is filled by the streaming client first)

    if (trackIndex == -1)
    {
        auto* selected = listParam (*list, CMirelFilePlayerAudioProcessor::kSelectedTrack);
        trackIndex = selected != nullptr ? (int) selected->getValue() : -1;
        if (trackIndex == -1)
            trackIndex = 0;
    }
    if (trackIndex < 0 || trackIndex >= list->getNumTracks())
        return false;
    setAndNotify (listParam (*list, CMirelFilePlayerAudioProcessor::kSelectedTrack), trackIndex);
    if (player == nullptr)
        return true;

    auto& own = player->getTrackList();
    if (list == &own)
    {
        debugTrace ("VLXPlaylistManager::setPlayingPlaylist just setting track id %d", trackIndex);
        setAndNotify (listParam (own, CMirelFilePlayerAudioProcessor::kSelectedPlayNow), 1);
        setAndNotify (listParam (own, CMirelFilePlayerAudioProcessor::kSelectedTrack), trackIndex);
        return true;
    }
    debugTrace ("VLXPlaylistManager::setPlayingPlaylist m_filePlayerProcessor->setTracklist %s",
                list->Name.toRawUTF8());
    if (auto* playNow = listParam (own, CMirelFilePlayerAudioProcessor::kSelectedPlayNow))
        playNow->setValue (play ? 1 : 0);
    if (auto* playNow = listParam (*list, CMirelFilePlayerAudioProcessor::kSelectedPlayNow))
        playNow->setValue (play ? 1 : 0);
    return player->setTrackList (list, false);
}

CTrackList* VLXPlaylistManager::getPlayingTrackList()
{
    return m_filePlayerProcessor != nullptr ? &m_filePlayerProcessor->getTrackList() : nullptr;
}
