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
    if (list == nullptr)
    {
        if (auto* player = m_filePlayerProcessor)
            player->setTrackList (nullptr, false);
        return true;
    }
    return playTrackList ([list] { return list; }, trackIndex, play);
}

bool VLXPlaylistManager::setPlayingPlaylistById (const juce::String& id, int trackIndex, bool play, bool direct)
{
    juce::ignoreUnused (direct);
    return playTrackList ([this, &id] { return findTrackListById (id); }, trackIndex, play);
}

bool VLXPlaylistManager::playTrackList (const std::function<CTrackList*()>& find, int trackIndex, bool play)
{
    std::unique_ptr<CTrackList> copy;
    juce::String trace;
    CTrackList* toLoad = nullptr;
    bool inTree = false;
    juce::Uuid uuid;
    {
        // The list is read only under the tree's lock: one of the tree may be freed by any
        // thread that holds it.
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* list = find();
        if (list == nullptr)
            return false;
        if (list->getNumTracks() == 0)
        {
            // A catalogue list without its tracks yet: they are fetched, and the completion
            // handling starts playback when they are in.
            toLoad = list;
            inTree = holdsTrackList (list);
            uuid = list->m_uuid;
        }
        else if (! selectPlayingTrack (*list, trackIndex, play, copy, trace))
            return false;
    }
    if (toLoad != nullptr)
    {
        loadTrackListFrom (toLoad, inTree, uuid, true, -1);
        return false;
    }
    // Written after the lock: a write to standard error can block (a pipe whose reader lags).
    if (trace.isNotEmpty())
        debugTrace ("%s", trace.toRawUTF8());
    // The player's copy is made under the tree's lock only; the player takes its lock just to
    // trade it in.
    return copy == nullptr || m_filePlayerProcessor->setTrackList (std::move (copy));
}

bool VLXPlaylistManager::selectPlayingTrack (CTrackList& list, int trackIndex, bool play,
                                             std::unique_ptr<CTrackList>& copy, juce::String& trace)
{
    auto* player = m_filePlayerProcessor;
    if (list.getNumTracks() == 0)
        return false; // nothing to play (a catalogue list is filled by the streaming client first)

    if (trackIndex == -1)
    {
        auto* selected = listParam (list, CMirelFilePlayerAudioProcessor::kSelectedTrack);
        trackIndex = selected != nullptr ? (int) selected->getValue() : -1;
        if (trackIndex == -1)
            trackIndex = 0;
    }
    if (trackIndex < 0 || trackIndex >= list.getNumTracks())
        return false;
    setAndNotify (listParam (list, CMirelFilePlayerAudioProcessor::kSelectedTrack), trackIndex);
    if (player == nullptr)
        return true;

    auto& own = player->getTrackList();
    if (&list == &own)
    {
        trace = "VLXPlaylistManager::setPlayingPlaylist just setting track id " + juce::String (trackIndex);
        setAndNotify (listParam (own, CMirelFilePlayerAudioProcessor::kSelectedPlayNow), 1);
        setAndNotify (listParam (own, CMirelFilePlayerAudioProcessor::kSelectedTrack), trackIndex);
        return true;
    }
    trace = "VLXPlaylistManager::setPlayingPlaylist m_filePlayerProcessor->setTracklist " + list.Name;
    if (auto* playNow = listParam (own, CMirelFilePlayerAudioProcessor::kSelectedPlayNow))
        playNow->setValue (play ? 1 : 0);
    if (auto* playNow = listParam (list, CMirelFilePlayerAudioProcessor::kSelectedPlayNow))
        playNow->setValue (play ? 1 : 0);
    copy = CMirelFilePlayerAudioProcessor::makePlayerCopy (list);
    return true;
}

CTrackList* VLXPlaylistManager::getPlayingTrackList()
{
    return m_filePlayerProcessor != nullptr ? &m_filePlayerProcessor->getTrackList() : nullptr;
}
