// The bridge's transport: the playback listener's operations, the play-state and playback-item
// requests, the small page requests, and the track orders.

#include "library/LibraryNaturalKey.h"
#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteJson.h"
#include "remote/RemoteParams.h"
#include "remote/RemoteScales.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"

#include <algorithm>
#include <iostream>
#include <memory>

using namespace remoteparam;
using namespace remotejson;
using FP = CMirelFilePlayerAudioProcessor;
using OS = MirelMeterAudioProcessor;
using web::json::value;

namespace
{
/** Samples into a track after which "previous" restarts the track. */
constexpr juce::int64 kRestartThreshold = 44100;
/** Lists this long are played in their own order. */
constexpr int kSortLimit = 4500;

/** Makes a value send its change message now or later (to the players that watch it). */
void resend (CParamValue* value, bool synchronously)
{
    if (value != nullptr)
        value->getValueObject().getValueSource().sendChangeMessage (synchronously);
}

/** A local path that names an existing file (a relative or empty path names none). */
bool fileExists (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

/** The index of the first track of the list whose uuid text is uuid; -1 when none. */
int indexOfTrack (const CTrackList& list, const juce::String& uuid)
{
    for (int i = 0; i < list.getNumTracks(); ++i)
        if (auto* t = list.getTrack (i))
            if (t->m_uuid.toString() == uuid)
                return i;
    return -1;
}
} // namespace

//==============================================================================
void VeloraRemoteManager::volumeChange (int level)
{
    auto* os = getOutputStage();
    if (os == nullptr)
        return;
    // Levels outside 0..100 are held to the scale's ends.
    const int clamped = juce::jlimit (0, 100, level);
    double gain = remotescale::levelToGain (clamped);
    CAppSettings::getInstance()->setMainGain ((float) gain);
    gain = juce::jmin (gain, 3.0);
    debugTrace ("XB: onVolumeChange: gain %g, level %d", gain, clamped);
    write (get (os, OS::kGain), gain);
    RemoteRequestGate::MessageLock lock (m_gate);
    if (lock.isLocked())
        resend (get (os, OS::kGain), true);
}

void VeloraRemoteManager::volumeRequest()
{
    if (getOutputStage() == nullptr)
        return;
    const float gain = (float) CAppSettings::getInstance()->getMainGain();
    VeloraRemoteSDK::getVeloraService()->getPlaybackService()->setVolumeLevel (remotescale::gainToLevel (gain));
}

void VeloraRemoteManager::muteStateChange (bool muted)
{
    std::cout << "XB: Mute state changed " << (muted ? 1 : 0) << std::endl;
    // The requested state is set, so repeating a request keeps it.
    if (auto* os = getOutputStage())
        write (get (os, OS::kGainBypass), muted ? 1 : 0);
}

void VeloraRemoteManager::muteStateRequest()
{
    if (auto* os = getOutputStage())
        VeloraRemoteSDK::getVeloraService()->getPlaybackService()->setMuteState (readInt (get (os, OS::kGainBypass)) !=
                                                                                 0);
}

namespace
{
/** True when the id is the uuid of the player's current track or of its list. */
bool namesWhatPlays (CMirelFilePlayerAudioProcessor& player, const juce::String& id)
{
    const CRankedLock::ScopedLockType lock (player.getLock());
    auto& list = player.getTrackList();
    if (list.getNumTracks() == 0)
        return false;
    if (list.m_uuid.toString() == id)
        return true;
    auto* current = list.getTrack (readInt (get (&player, FP::kCurrentFile), -1));
    return current != nullptr && current->m_uuid.toString() == id;
}
} // namespace

bool VeloraRemoteManager::playbackControl (const PlaybackCommand& command)
{
    const bool playRequest = command.command == 0;
    debugTrace (playRequest ? "XB: onPlaybackControl: Start Play" : "XB: onPlaybackControl: Stop Play");
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return false;
    int target = playRequest ? playStatePlay : playStateStop;
    const int now = readInt (get (fp, FP::kPlayState));
    // A pause pauses what plays and keeps a paused player paused: a second pause (a remote that
    // repeats its request) neither stops it nor rewinds the track.
    if ((now == playStatePlay || now == playStatePause || now == playStatePausing) && ! playRequest)
    {
        debugTrace ("XB: onPlaybackControl: pause");
        target = now == playStatePlay ? playStatePause : now;
    }

    const juce::String itemId = command.itemId != nullptr ? juce::String (command.itemId) : juce::String();
    // A pause that names what plays (the current track, or the player's list) pauses it where it
    // is: looked up in the library, the track would be found in another list ("Local Tracks") and
    // the player switched to it, at its start.
    if (! playRequest && itemId.isNotEmpty() && namesWhatPlays (*fp, itemId))
    {
        write (get (fp, FP::kPlayState), target);
        return true;
    }
    std::shared_ptr<CTrackList> list; // the request's own copy
    int index = 0;
    if (itemId.isNotEmpty())
    {
        if (command.item == 0)
        {
            list = m_library.findTrackListOfTrack (itemId);
            if (list != nullptr)
                index = juce::jmax (0, indexOfTrack (*list, itemId));
        }
        else if (command.item == 1 || command.item == 2)
        {
            list = m_library.findTrackListById (itemId);
        }
    }

    if (list == nullptr)
    {
        // A pause names no item: it pauses the current track. A play of an unknown item leaves
        // playback as it was.
        if (! playRequest && itemId.isEmpty())
        {
            write (get (fp, FP::kPlayState), target);
            return true;
        }
        playbackStateRequest();
        debugTrace ("XB: onPlaybackControl: item '%s' not found", itemId.toRawUTF8());
        return false;
    }

    const int current = readInt (get (fp, FP::kCurrentFile), -1);
    juce::Uuid playingUuid;
    bool hasPlaying = false;
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        playingUuid = fp->getTrackList().m_uuid;
        hasPlaying = fp->getTrackList().getNumTracks() > 0;
    }
    const bool isNew = current != index || ! hasPlaying || list->m_uuid != playingUuid;
    if (isNew)
    {
        write (get (list.get(), FP::kSelectedTrack), index);
        debugTrace ("--setPlayingPlaylist, fp tracklist = %s, numTracks =  %d,currentTrack %d, trackIdx %d\n",
                    list->getName().toRawUTF8(), list->getNumTracks(), current, index);
        m_library.setPlayingPlaylist (list.get(), index, false, false);
    }
    write (get (fp, FP::kPlayState), target);
    return true;
}

bool VeloraRemoteManager::playbackSetPosition (const juce::String& trackId, int position)
{
    auto byId = m_library.findTrackById (trackId); // a copy
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return false;
    const CRankedLock::ScopedLockType lock (fp->getLock());
    CTrack* track = byId.get();
    if (track == nullptr)
        track = fp->getTrackList().getTrack (readInt (get (fp, FP::kCurrentFile), -1));
    debugTrace ("XB: onPlaybackSetPosition trackId: %s. position: %d", trackId.toRawUTF8(), position);
    if (track == nullptr || track->m_duration <= 0)
        return false;
    const double length = (double) readInt64 (get (fp, FP::kTrackLength));
    const double target = length * ((double) position / (double) track->m_duration);
    if (target < 0.0 || target >= length)
        return false;
    write (get (fp, FP::kStartSamplePosition), target);
    return true;
}

void VeloraRemoteManager::playNext()
{
    if (auto* fp = getFilePlayer())
        fp->skipToNextTrack();
}

void VeloraRemoteManager::playPrevious()
{
    if (auto* fp = getFilePlayer())
    {
        const int c = readInt (get (fp, FP::kCurrentFile), -1);
        const juce::int64 p = readInt64 (get (fp, FP::kSamplePosition));
        if (p >= kRestartThreshold)
        {
            write (get (fp, FP::kStartSamplePosition), 1);
            write (get (fp, FP::kStartSamplePosition), 0);
        }
        else if (c > 0)
        {
            auto& list = fp->getTrackList();
            write (get (&list, FP::kSelectedPlayNow), 1);
            write (get (&list, FP::kSelectedTrack), c - 1);
            resend (get (&list, FP::kSelectedTrack), false);
        }
    }
    playbackStateRequest();
}

bool VeloraRemoteManager::playbackModeChange (int mode)
{
    debugTrace ("XB: onPlaybackModeChange %d", mode);
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return false;
    int repeat = 0, shuffle = 0;
    switch (mode)
    {
        case 0:
            shuffle = 1;
            break;
        case 1:
            repeat = 1;
            break;
        case 3:
            repeat = 2;
            break;
        case 2:
            break;
        default:
            // A mode that is none of the four changes nothing.
            debugTrace ("XB: onPlaybackModeChange: no mode %d", mode);
            return false;
    }
    // The mode is two settings, written one after the other while remotes read them (the mode
    // request, the status push, the stored settings). The one that is turned on goes first, so a
    // reader between the two writes sees the old mode or the new one, never a third: from repeat
    // to shuffle, turning repeat off first would read as "in order" for that moment.
    if (shuffle == 1)
    {
        write (get (fp, FP::kShuffleMode), shuffle);
        write (get (fp, FP::kRepeatMode), repeat);
    }
    else
    {
        write (get (fp, FP::kRepeatMode), repeat);
        write (get (fp, FP::kShuffleMode), shuffle);
    }
    return true;
}

void VeloraRemoteManager::playbackModeRequest()
{
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    const int r = readInt (get (fp, FP::kRepeatMode));
    const int s = readInt (get (fp, FP::kShuffleMode));
    PlaybackMode mode{};
    if (r == 2)
        mode.mode = 3;
    else if (s == 1)
        mode.mode = 0;
    else if (r == 1)
        mode.mode = 1;
    else
        mode.mode = 2; // off, and the unused repeat value 3
    VeloraRemoteSDK::getVeloraService()->getPlaybackService()->setPlaybackMode (mode);
}

void VeloraRemoteManager::playbackStateRequest()
{
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    PlaybackState state{};
    const auto heard = fp->getHeardState();
    state.state = remotePlaybackState (heard);
    if (auto* os = getOutputStage())
        if (os->getMeteringData (0) != nullptr && os->getMeteringData (1) != nullptr)
        {
            state.lgain = remotescale::meterReading (os->getPeakLevel (0));
            state.rgain = remotescale::meterReading (os->getPeakLevel (1));
        }
    setCurrentDurationAndElapsed (state, fp, heard);
    debugTrace ("onPlaybackStateRequest setPlaybackState: %d, mVU %g %g", state.state, (double) state.lgain,
                (double) state.rgain);
    VeloraRemoteSDK::getVeloraService()->getPlaybackService()->setPlaybackState (state);
    delete[] state.trackId;
}

//==============================================================================
void VeloraRemoteManager::handleSetPlayState (const juce::String& state, int& failed)
{
    failed = 1;
    auto* fp = getFilePlayer();
    if (state.isEmpty() || fp == nullptr)
        return;
    // Only the player's own states are accepted.
    if (! state.trim().containsOnly ("0123456789"))
        return;
    // The states a remote may ask for: stop, play, pause, previous and next. "Stopping" and
    // "pausing" are the player's own passing states: written by a request, nothing would finish
    // them, so the request fails and changes nothing.
    const int s = state.getIntValue();
    if (s < playStateStop || s > playStateNext || s == playStateStopping || s == playStatePausing)
        return;
    // With nothing in the player (its list let go, say with the files of its album in the trash)
    // play has nothing to play: refused, rather than "playing" silence.
    if (s == playStatePlay && ! fp->hasTracks())
        return;
    // With no output open (its audio server gone, say) nothing would be heard: refused and said,
    // rather than "playing" into nothing.
    if (s == playStatePlay && ! isAudioOutputOpen())
    {
        const auto problem = getAudioOutputProblem(); // the loss, when one was seen
        if (! problem.startsWith (kCannotPlayText))
            setAudioOutputProblem (juce::String (kCannotPlayText) +
                                   (problem.isNotEmpty() ? " (" + problem + ")." : ".") +
                                   " Choose an output in the device settings.");
        failed = kFailedNoAudioOutput;
        return;
    }

    auto& list = fp->getTrackList();
    if (s == playStatePrevious)
    {
        const int c = readInt (get (fp, FP::kCurrentFile), -1);
        const juce::int64 p = readInt64 (get (fp, FP::kSamplePosition));
        if (p >= kRestartThreshold || c <= 0)
        {
            write (get (fp, FP::kStartSamplePosition), 1);
            write (get (fp, FP::kStartSamplePosition), 0);
        }
        else
        {
            write (get (&list, FP::kSelectedPlayNow), 1);
            write (get (&list, FP::kSelectedTrack), c - 1);
            resend (get (&list, FP::kSelectedTrack), false);
        }
    }
    else if (s == playStateNext)
    {
        fp->skipToNextTrack();
    }
    else
    {
        write (get (fp, FP::kPlayState), s);
    }
    failed = 0;
}

bool VeloraRemoteManager::isAudioOutputOpen() const
{
    auto* manager = getAudioDeviceManager();
    if (manager == nullptr)
        return false;
    // Read while nobody re-opens the device (a rate switch closes it for a moment).
    const AudioDeviceChange change (*manager);
    return manager->getCurrentAudioDevice() != nullptr;
}

void VeloraRemoteManager::handleGetPlayState (int& failed)
{
    failed = 1;
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    // What the listener hears, as the heartbeat reports it: the player renders ahead of the output
    // (a block plus the device's latency), so its own state would show the next track or "stopped"
    // while the end of the last one is still playing.
    const auto heard = fp->getHeardState();
    int playState = heard.state;
    const int pending = m_pendingPlayState.exchange (-1);
    if (pending >= 0)
    {
        write (get (fp, FP::kPlayState), pending);
        playState = pending;
    }
    Members members;
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        auto& list = fp->getTrackList();
        const int current = fp->getCurrentTrackIndex();
        auto* selected = list.getTrack (readInt (get (&list, FP::kSelectedTrack), -1));
        juce::int64 position = readInt64 (get (fp, FP::kSamplePosition));
        // The track shown: the player's current one, or the one the output still plays after the
        // player has left it (with its position as heard). Its length is its own, in samples at the
        // rate it is played at (whole seconds at that rate, as the player counts it): the player's
        // own length is a second value the audio thread writes after the track's index, so between
        // the two writes it could still be the track's before.
        auto* shown = list.getTrack (current);
        if (auto* track = list.getTrack (heard.index); track != nullptr && heard.index != current)
        {
            shown = track;
            selected = track;
            position = heard.position;
        }
        const int rate = shown != nullptr ? shown->getSampleRate (false) : 0;
        const juce::int64 length =
            shown != nullptr
                ? (juce::int64) juce::jmax (0, rate) * (juce::int64) (int) (shown->EndPosition - shown->StartPosition)
                : 0;
        const juce::int64 seconds = rate > 0 ? position / rate : (list.getTrack (current) != nullptr ? 0 : position);
        members = { makeJsonMember ("playState", value::number (playState)),
                    makeJsonMember ("playPosition", value::number ((int64_t) seconds)),
                    makeJsonMember ("trackLength", value::number ((int64_t) length)),
                    makeJsonMember ("totalTracks", value::number (readInt (get (fp, FP::kTotalTracks)))),
                    makeJsonMember ("currentPlaylistName", string (list.getName())),
                    makeJsonMember ("currentPlaylistUuid", string (list.m_uuid.toString())),
                    makeJsonMember ("currentTrackName", string (selected != nullptr ? selected->getTitle() : "")),
                    makeJsonMember ("currentTrackUuid",
                                    string (selected != nullptr ? selected->m_uuid.toString() : "")) };
    }
    libraryService()->setGetPlayStateResponse (text (object (std::move (members))).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleSetPlaybackItem (const juce::String& uuid, const juce::String& play,
                                                 const juce::String& sortBy, const juce::String& reverseSort,
                                                 const juce::String& parentUuid, int& failed)
{
    failed = 1;

    // The tracks are found and copied first; nothing is stopped for an item that names nothing.
    // Lives on this thread only: its values notify nobody (see CTrackList::Notifications).
    auto fresh = std::make_unique<CTrackList> (CTrackList::Notifications::off);
    bool ownList = false;
    // The lookups answer the request's own copies (tracks shared): no library lock is held here,
    // so loading a list's tracks below (which takes the library's locks) never waits on one.
    std::shared_ptr<CTrackList> source;
    if (parentUuid.isNotEmpty())
        source = m_library.findTrackListById (parentUuid);
    if (source == nullptr && uuid.isNotEmpty())
        source = m_library.findTrackListById (uuid);

    const auto copyFrom = [this, &fresh] (const CTrackList& list, int start)
    { m_library.copyTracks (list, start, fresh->m_tracks); };

    if (source != nullptr)
    {
        if (source->getNumTracks() == 0)
        {
            m_library.loadTrackList (source.get(), false, -1);
            if (auto loaded = m_library.findTrackListById (source->m_uuid.toString()))
                source = loaded; // what the load brought
        }
        const int start =
            source->m_playlistId == nodekind::kLocalTracks ? juce::jmax (0, indexOfTrack (*source, uuid)) : 0;
        copyFrom (*source, start);
        // The list played is named as the album or playlist it was made from, as when that list
        // itself is played (playback/play): every answer that names the playing list agrees.
        fresh->Name = source->Name;
    }
    else if (auto own = uuid.isNotEmpty() ? m_library.findTrackListOfTrack (uuid) : nullptr)
    {
        ownList = true;
        copyFrom (*own, juce::jmax (0, indexOfTrack (*own, uuid)));
        fresh->Name = own->Name;
    }
    else if (uuid.isNotEmpty())
    {
        std::vector<std::shared_ptr<CTrackList>> albums;
        int selected = 0;
        if (m_library.findArtist (uuid, albums, selected) && selected == -1)
        {
            for (auto& album : albums)
                if (album != nullptr)
                    copyFrom (*album, 0);
            RemoteArtistNode artist;
            if (m_library.findArtistNode (uuid, artist))
                fresh->Name = artist.name;
        }
    }
    fresh->m_numTracks = fresh->getNumTracks();

    // No order asked for is the title order; the title order of an album or playlist is its set and
    // track order (so an album plays disc by disc, track by track). Only the tracks that follow a
    // track in its own list are played by title.
    int key = sortBy.isEmpty() ? 1 : sortBy.getIntValue();
    if (key == 1 && ! ownList)
        key = 4;
    if (fresh->getNumTracks() < kSortLimit)
        sortTracks (fresh.get(), key, reverseSort.getIntValue() != 0);

    const int playIndex = juce::jmax (0, indexOfTrack (*fresh, uuid));
    for (auto& track : fresh->m_tracks)
        if (track->m_libraryLocation == 0 && ! fileExists (track->getFile()))
            track->m_available = false;

    auto* fp = getFilePlayer();
    if (fp == nullptr || fresh->getNumTracks() == 0)
        return;

    if (readInt (get (fp, FP::kPlayState)) == playStatePlay)
    {
        // The player's own wait: it knows whether the audio thread will ever render the fade.
        write (get (fp, FP::kPlayState), (int) playStateStopping);
        fp->waitForStop();
    }

    debugTrace ("handleSetPlaybackItem setPlayingPlaylist\n");
    write (get (fresh.get(), FP::kSelectedTrack), playIndex);
    m_library.setPlayingPlaylist (fresh.get(), playIndex, false, false);

    if (m_pendingPlayState.load() < 0 && play == "1")
    {
        debugTrace ("handleSetPlaybackItem: start play\n");
        write (get (fp, FP::kPlayState), (int) playStatePlay);
    }
    failed = 0;
}

void VeloraRemoteManager::handleShowTrackFile (const juce::String& uuid, int& failed)
{
    failed = 1;
    if (uuid.isEmpty())
        return;
    juce::File file;
    bool searchDownloads = false;
    {
        // The request's own copies: read without a lock.
        auto found = m_library.findTrackById (uuid);
        CTrack* track = found.get();
        auto list = m_library.findTrackListById (uuid);
        if (list != nullptr && list->getNumTracks() > 0)
            track = list->getTrack (0);
        searchDownloads = track == nullptr || track->getTidalId().isNotEmpty();
        if (! searchDownloads)
        {
            if (! fileExists (track->getFile()))
                return;
            file = juce::File (track->getFile());
        }
    }
    // Not a local track: the uuid may be a purchase's media id (searched with no list lock held).
    const juce::StringArray folders =
        searchDownloads ? findDownloadFolders (uuid) : juce::StringArray (file.getFullPathName());
    if (folders.isEmpty())
        return;
    for (const auto& path : folders)
        m_gate.runOnMessageThread ([this, path] { m_host.revealToUser (juce::File (path)); });
    failed = 0;
}

void VeloraRemoteManager::handleGetAvailableYearsForArtist (const juce::String& uuid, int& failed)
{
    failed = 1;
    std::vector<std::shared_ptr<CTrackList>> albums; // copies
    int selected = 0;
    if (! m_library.findArtist (uuid, albums, selected))
        return;
    juce::StringArray years;
    for (auto& album : albums)
        if (album != nullptr && album->getYear().isNotEmpty())
            years.addIfNotAlreadyThere (album->getYear());
    // An artist whose albums name no year is answered an empty list, never the years another
    // request left in the answer.
    auto answer = value::array();
    for (int i = 0; i < years.size(); ++i)
        answer[(size_t) i] = string (years[i]);
    libraryService()->setGetAvailableYearsForArtistResponse (text (answer).c_str());
    failed = 0;
}

void VeloraRemoteManager::handleGetNowPlaying (int&)
{
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    std::vector<Track*> items;
    std::vector<CTrackPtr> tracks;
    {
        // Copies of the tracks are taken under the player's lock; the items are made after it, as
        // they ask the library for their pictures and the library's locks come before the player's.
        const CRankedLock::ScopedLockType lock (fp->getLock());
        for (auto& track : fp->getTrackList().m_tracks)
            if (track != nullptr)
                tracks.emplace_back (CTrack::createCopy (track.get()));
    }
    for (auto& track : tracks)
        if (track != nullptr)
        {
            auto* item = Track::getTrack ((VeloraLibraryItemSource) 4, track->m_uuid.toString().toRawUTF8());
            fillTrackItem (track.get(), item, &m_library);
            items.push_back (item);
        }
    libraryService()->setGetNowPlayingResponse (items);
    for (auto* item : items)
        item->Release();
}

void VeloraRemoteManager::handleInputMode (const juce::String& enabled, int& failed)
{
    failed = 0;
    const bool live = enabled.contains ("true") || enabled.contains ("1");
    auto* devices = m_host.getDeviceManager();
    if (devices == nullptr || ! devices->hasVeloraWaveDevice())
    {
        // Without a live input there is nothing to switch to: the request for it fails (file
        // playback, which is all there is, is asked for with success).
        failed = live ? 1 : 0;
        return;
    }
    m_gate.runOnMessageThread (
        [this, live]
        {
            if (auto* graph = m_host.getGraph())
                graph->setGraphMode (live ? 1 : 2);
            m_host.menuItemsChanged();
        });
}

void VeloraRemoteManager::handleGetHistory (int&)
{
    juce::StringArray entries;
    entries.addTokens (CAppSettings::getInstance()->getUIHistory(), ",", "");
    std::map<juce::String, juce::String> history;
    for (auto& entry : entries)
    {
        juce::StringArray parts;
        parts.addTokens (entry, "=", "");
        if (parts.size() != 2)
            continue;
        history[parts[0]] = parts[1];
        debugTrace ("History Item Name = %s, Value = %s", parts[0].toRawUTF8(), parts[1].toRawUTF8());
    }
    Members members;
    for (auto& [name, v] : history)
        members.push_back (makeJsonMember (name, string (v)));
    libraryService()->setGetHistoryResponse (text (object (std::move (members))).c_str());
}

void VeloraRemoteManager::chooseFolderToAdd (const juce::String&, int& failed)
{
    const juce::File start (CAppSettings::getInstance()->getUserLocalLibraryLocation());
    // The request is answered at once: the user may take minutes over the chooser, and the page
    // must not take that wait for a program that stopped answering. While the chooser is open the
    // scan's progress says so; the add, once chosen, goes on and its progress follows.
    if (m_choosingFolderToAdd.exchange (true))
    {
        failed = 0; // the chooser is open already: the user answers that one
        return;
    }
    m_gate.runOnMessageThreadFor (
        [this, start]
        {
            juce::File chosen;
            const bool ok =
                m_host.choose (IRemoteHost::ChooserKind::fileOrFolder, "Select Folder to Add", start, {}, chosen);
            if (ok && chosen.isDirectory())
                m_library.addToLibrary (chosen.getFullPathName());
            else if (ok)
                m_library.addFilesToLibrary (chosen.getFullPathName());
            m_choosingFolderToAdd = false;
        },
        0);
    failed = 0;
}

//==============================================================================
// Track orders.

namespace
{
/** The title and set/track orders: a stable sort with the comparison of the exchange sort they
    replace (the same order, in n log n rather than n squared). */
template <typename Before> void exchangeSort (std::vector<CTrackPtr>& tracks, Before secondBeforeFirst)
{
    std::stable_sort (tracks.begin(), tracks.end(),
                      [&secondBeforeFirst] (const CTrackPtr& a, const CTrackPtr& b)
                      { return secondBeforeFirst (*a, *b); });
}

// Album and artist names in the library's reading order (letter case aside).
int compareLower (const juce::String& a, const juce::String& b)
{
    return naturalCompare (a, b);
}

/** The album order; the reverse flags turn the text and number comparisons around. */
struct TrackAlbumOrder
{
    bool reverseText = false, reverseNumbers = false;
    bool operator() (const CTrackPtr& a, const CTrackPtr& b) const
    {
        const int c = compareLower (a->getAlbum(), b->getAlbum());
        if (c != 0)
            return reverseText ? c > 0 : c < 0;
        if (a->SetIndex != b->SetIndex)
            return reverseNumbers ? a->SetIndex > b->SetIndex : a->SetIndex < b->SetIndex;
        if (a->TrackIndex != b->TrackIndex)
            return reverseNumbers ? a->TrackIndex > b->TrackIndex : a->TrackIndex < b->TrackIndex;
        return false;
    }
};

struct TrackArtistOrder
{
    bool reverse = false;
    bool operator() (const CTrackPtr& a, const CTrackPtr& b) const
    {
        const int c = compareLower (a->getArtist(), b->getArtist());
        if (c != 0)
            return reverse ? c > 0 : c < 0;
        return TrackAlbumOrder{ reverse, reverse }(a, b);
    }
};
} // namespace

void VeloraRemoteManager::sortTracksByTitle (CTrackList* list, bool reverse)
{
    if (list == nullptr)
        return;
    const auto started = juce::Time::getMillisecondCounter();
    exchangeSort (list->m_tracks,
                  [reverse] (const CTrack& second, const CTrack& first)
                  {
                      const int c = naturalCompare (second.getTitle(), first.getTitle());
                      return reverse ? c > 0 : c < 0;
                  });
    debugTrace ("XB: elapsed sort: %d", (int) (juce::Time::getMillisecondCounter() - started));
}

void VeloraRemoteManager::sortTracksBySetAndTrack (CTrackList* list, bool reverse)
{
    if (list == nullptr)
        return;
    exchangeSort (list->m_tracks,
                  [reverse] (const CTrack& second, const CTrack& first)
                  {
                      if (second.SetIndex != first.SetIndex)
                          return reverse ? second.SetIndex > first.SetIndex : second.SetIndex < first.SetIndex;
                      return reverse ? second.TrackIndex > first.TrackIndex : second.TrackIndex < first.TrackIndex;
                  });
}

void VeloraRemoteManager::sortTracksByAlbum (CTrackList* list, bool reverse)
{
    if (list != nullptr)
        std::stable_sort (list->m_tracks.begin(), list->m_tracks.end(), TrackAlbumOrder{ reverse, reverse });
}

void VeloraRemoteManager::sortTracksByArtist (CTrackList* list, bool reverse)
{
    if (list != nullptr)
        std::stable_sort (list->m_tracks.begin(), list->m_tracks.end(), TrackArtistOrder{ reverse });
}

void VeloraRemoteManager::sortTracks (CTrackList* list, int key, bool reverse)
{
    switch (key)
    {
        case 1:
            sortTracksByTitle (list, reverse);
            break;
        case 2:
            sortTracksByAlbum (list, reverse);
            break;
        case 3:
            sortTracksByArtist (list, reverse);
            break;
        case 4:
            sortTracksBySetAndTrack (list, reverse);
            break;
        default:
            break;
    }
}
