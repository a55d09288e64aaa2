#pragma once

#include "core/CMirelError.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <vector>

class CTrack;
class CTrackList;
class VLXPlaylistCollection;

/* How the library drives the streaming catalogue client's request threads. The client sits above
   the library, so the library declares what it needs here and the client hands over an object
   that implements CLibraryTidalClient (VLXPlaylistManager::setTidalClient). */

/** One request thread of the catalogue client: prepared with its targets, started as a thread
    (it broadcasts once when its run ends) or run on the caller's thread. */
class CLibraryTidalScanner
{
public:
    virtual ~CLibraryTidalScanner() = default;

    virtual juce::Thread& thread() = 0;
    virtual juce::ChangeBroadcaster& broadcaster() = 0;

    /** Logs in (a scanner with a parent thread does not need to), aims the scanner at its targets
        and stores the texts; false when no session could be had. Does not start it. */
    virtual bool prepareScan (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& text,
                              CMirelError& error, int command, int offset, bool flag,
                              const juce::String& searchText) = 0;
    /** As prepareScan, with the id sent as "&uuid=". */
    virtual bool prepareScanWithUuid (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& text,
                                      CMirelError& error, const juce::String& id, int command, int offset, bool flag,
                                      const juce::String& searchText) = 0;
    /** Aims the scanner without logging in; offset 0 or below continues at the target's own
        offset. */
    virtual void setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                                const juce::String& path) = 0;
    virtual bool ensureLoggedIn() = 0;
    virtual void logout() = 0;
    /** The request body on the calling thread. */
    virtual void runRequest() = 0;
    /** The details of an album (title, description, count, duration, cover) into the list. */
    virtual void loadAlbumInfo (const juce::String& albumId, CTrackList* list) { juce::ignoreUnused (albumId, list); }

    virtual void setSearchText (const juce::String& text) = 0;
    virtual void setLinkArtwork (bool link) = 0;
    /** A multi-request scanner: request further pages until one fails. */
    virtual void setNoPageLimit (bool all) { juce::ignoreUnused (all); }

    /** The last request returned data. */
    virtual bool lastRequestOk() const = 0;
    /** 304 when the last answer came from the ETag cache, else 0 or the HTTP status. */
    virtual int lastResultCode() const = 0;
    /** The run completed its requests (not every kind of scanner sets it). */
    virtual bool isFinished() const = 0;
    /** Results were filed before the last broadcast (also an unchanged answer). */
    virtual bool hasNewResults() const = 0;
    virtual int getCommand() const = 0;
    virtual CTrackList* getTargetList() const = 0;
    virtual VLXPlaylistCollection* getTargetCollection() const = 0;
    /** Target lists and collections of a scanner over work lists (multi, genre). */
    virtual std::vector<CTrackList*> getWorkLists() const { return {}; }
    virtual std::vector<VLXPlaylistCollection*> getWorkCollections() const { return {}; }

    // The writers (playlist poster, removers); the other scanners refuse these.
    virtual bool prepareAddTracks (const std::vector<CTrack*>& tracks, CMirelError& error, CTrackList* playlist)
    {
        juce::ignoreUnused (tracks, error, playlist);
        return false;
    }
    virtual bool prepareFavoritePost (CTrack* track, CMirelError& error, int command)
    {
        juce::ignoreUnused (track, error, command);
        return false;
    }
    virtual bool prepareCreatePlaylist (const juce::String& id, CMirelError& error)
    {
        juce::ignoreUnused (id, error);
        return false;
    }
    virtual bool prepareRemove (CTrack* track, CMirelError& error, int command)
    {
        juce::ignoreUnused (track, error, command);
        return false;
    }
    /** The post command of the poster (25 create, 26-29 favourites, -1 add tracks) or the
        command of a remover. */
    virtual void setWriteCommand (int command) { juce::ignoreUnused (command); }
    virtual int getWriteCommand() const { return 0; }

    // The load-everything thread
    /** Mode, and the two step flags (own lists and favourites; catalogue). */
    virtual void setLoadAllSteps (int mode, bool myMusic, bool catalogue)
    {
        juce::ignoreUnused (mode, myMusic, catalogue);
    }
    /** The mode alone, the step flags left as they are (a mode the steps do not name). */
    virtual void setLoadAllMode (int mode) { juce::ignoreUnused (mode); }
    virtual bool catalogueStepOn() const { return false; }

    /** Starts a run on the scanner's own thread. remote tells whether a remote asked for it: the
        completion handling reads it as each of the run's messages arrives, when the library's own
        "remote calling" value may already belong to another request. */
    virtual void startRun (bool remote)
    {
        m_remoteRun = remote;
        thread().startThread();
    }
    /** Whether the run last started was asked for by a remote. */
    bool isRemoteRun() const { return m_remoteRun.load(); }

    /** Read and cleared by the completion handling after it started playback. */
    std::atomic<bool> m_playWhenLoaded{ false };

private:
    std::atomic<bool> m_remoteRun{ false };
};

/** The catalogue client as the library sees it: the embedded request threads and the factory of
    the ones made per request. */
class CLibraryTidalClient
{
public:
    virtual ~CLibraryTidalClient() = default;

    enum class Embedded
    {
        tidalScanner,
        tidalScanner2,
        tidalScanner3,
        playlistTrackScanner,
        playlistTrackScanner2,
        artistAlbumScanner,
        artistAlbumScanner2,
        streamUrlScanner,
        playlistPoster,
        playlistRemover,
        trackRemover
    };
    /** One of the client's long-lived request threads; null when it has none of that kind. */
    virtual CLibraryTidalScanner* getEmbedded (Embedded which) = 0;

    /** A scanner over whole work lists: for each node the request of its kind (with the search
        text for the search kinds), up to three pages each, or every page with flag set. The lists
        must outlive it. */
    virtual std::unique_ptr<CLibraryTidalScanner> createMultiScanner (std::vector<CTrackList*>* lists,
                                                                      std::vector<VLXPlaylistCollection*>* collections,
                                                                      int offset, int mode, const juce::String& id,
                                                                      juce::Thread* parent, bool flag) = 0;
    /** Loads the genre selected in the first collection into the second and the third. */
    virtual std::unique_ptr<CLibraryTidalScanner> createGenreScanner (std::vector<CTrackList*>* lists,
                                                                      std::vector<VLXPlaylistCollection*>* collections,
                                                                      int offset, const juce::String& id,
                                                                      juce::Thread* parent) = 0;
    /** Loads a list's tracks; with a parent thread it does not log in and stops with it. */
    virtual std::unique_ptr<CLibraryTidalScanner> createPlaylistTrackScanner (juce::Thread* parent) = 0;
    /** Loads an artist's albums and top tracks. */
    virtual std::unique_ptr<CLibraryTidalScanner> createArtistAlbumScanner (juce::Thread* parent) = 0;
    /** The load-everything thread (progress shown through the library status). */
    virtual std::unique_ptr<CLibraryTidalScanner> createLoadAllThread() = 0;

    /** Loads the tracks of an album or playlist list into it on the calling thread; false when
        the list carries no catalogue id or the request failed. caller (may be null) stops it. */
    virtual bool loadAlbumTracks (CTrackList& list, juce::Thread* caller) = 0;
    /** Loads an artist's albums into the collection as track lists on the calling thread. */
    virtual bool loadArtistAlbums (VLXPlaylistCollection& artist, juce::Thread* caller) = 0;
};
