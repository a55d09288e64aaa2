#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

class CPlaylistItem;
class CTrack;

/* Services the playback engine needs from subsystems above it (the library, the streaming
   catalogue client, the application). The engine declares them; the upper subsystems implement
   them and register their object once at start-up (and unregister it with nullptr before they go
   away). With nothing registered the engine does without. */

/** A node of the library tree as the file player's panels read it. */
class CPlaylistCollectionView
{
public:
    virtual ~CPlaylistCollectionView() = default;
    virtual int getNumChildCollections() const = 0;
    virtual CPlaylistItem* getChildCollection (int index) const = 0;
    virtual int getNumTrackLists() const = 0;
    virtual CPlaylistItem* getTrackList (int index) const = 0;
};

/** What the file player and its editor use of the playlist manager. */
class CPlaylistManagerLink
{
public:
    virtual ~CPlaylistManagerLink() = default;
    /** Broadcasts after library changes, on the message thread. */
    virtual juce::ChangeBroadcaster& getChangeBroadcaster() = 0;
    virtual CPlaylistCollectionView* getCurrentCollection() = 0;
    virtual bool hasCurrentTrackList() = 0;
    virtual bool selectPreviousCollection() = 0;
    virtual bool selectNextCollection() = 0;
    virtual bool selectPreviousTrackList() = 0;
    virtual bool selectNextTrackList() = 0;
    /** Imports the iTunes library; returns once the import has ended. */
    virtual bool importITunesLibrary() { return false; }
    /** Loads one streaming catalogue category (offset -1: from the start); false without a library. */
    virtual bool scanTidalCategory (int command, int offset, const juce::String& text)
    {
        juce::ignoreUnused (command, offset, text);
        return false;
    }
    /** The file of a track cannot be played (gone, unreadable): the library marks its tracks of
        that file unavailable. Called on a read thread holding no lock. */
    virtual void noteFileUnavailable (const juce::String& file) { juce::ignoreUnused (file); }
    /** Starts a catalogue search for the text; false without a library. */
    virtual bool tidalSearch (const juce::String& text)
    {
        juce::ignoreUnused (text);
        return false;
    }
};

/** Fetches the stream address of a streamed track (the catalogue client). */
class CStreamUrlResolver
{
public:
    virtual ~CStreamUrlResolver() = default;
    /** Runs synchronously on the caller's thread (the player's read thread). When the track's
        address is not fresh, asks the service for one and stores it in TempStreamUrl with the fetch
        time. Should return early when caller (may be null) is asked to exit. False when no
        address was obtained. */
    virtual bool resolveStreamUrl (CTrack& track, juce::Thread* caller) = 0;
};

/** The owner of the audio callback that runs the graph: the graph component. The file player uses
    it to stop audio around a device-rate switch. */
class CAudioDeviceHost
{
public:
    virtual ~CAudioDeviceHost() = default;
    virtual juce::AudioDeviceManager* getDeviceManager() = 0;
    /** Detaches the graph from the device and closes the device. */
    virtual void stopAudio() = 0;
    /** Attaches the graph again and reopens the device. */
    virtual void startAudio() = 0;
};

namespace CEngineServices
{
void setPlaylistManager (CPlaylistManagerLink* manager);
CPlaylistManagerLink* getPlaylistManager();
void setStreamUrlResolver (CStreamUrlResolver* resolver);
CStreamUrlResolver* getStreamUrlResolver();
} // namespace CEngineServices
