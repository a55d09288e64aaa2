#pragma once

#include "CVLXTrackScannerTidal.h"

/** The user's favourite nodes, for the writes that keep their ETags (the playlist manager). A write
    answers on its own thread while others read and file into the same nodes, so it never gets a
    node: it hands over the new ETag, and the owner of the nodes writes it under their lock. */
class CTidalLibraryLookup
{
public:
    virtual ~CTidalLibraryLookup() = default;
    /** The favourites node of `kind` takes `etag` as its first (or second) ETag, if it held one. */
    virtual void followCollectionETag (int kind, bool second, const juce::String& etag) = 0;
    /** The favourites list of `kind` takes `etag`, if it held one. */
    virtual void followTrackListETag (int kind, const juce::String& etag) = 0;
};
void setTidalLibraryLookup (CTidalLibraryLookup* lookup);

/** Writes the user's changes to the catalogue account: creates a user playlist, adds tracks to
    one, and adds a playlist, artist, album or track to the favourites; one POST per write. */
class CVLXPlaylistPostTidal : public CVLXTrackScannerTidal
{
public:
    CVLXPlaylistPostTidal();
    ~CVLXPlaylistPostTidal() override;

    void run() override;
    /** Makes the write chosen by m_postCommand; false when there was nothing to send, the server
        could not be reached or it answered with an error. */
    virtual bool post();
    virtual bool preparePlaylistPost (CTrack* track, CMirelError& error, CTrackList* playlist);
    virtual bool prepareFavoritePost (CTrack* track, CMirelError& error, int command);
    virtual bool prepareAddTracks (const std::vector<CTrack*>& tracks, CMirelError& error, CTrackList* playlist);
    virtual bool prepareCreatePlaylist (juce::String id, CMirelError& error);

    int m_postCommand = -1;
    CTrack* m_postTrack = nullptr;
    std::vector<CTrack*> m_tracksToAdd;
    CTrackList* m_targetPlaylist = nullptr;
    juce::String m_postText;

private:
    bool loginWithStoredCredentials();
};

/** Removes a favourite: only the library tree changes, the account is not written. */
class CVLXPlaylistRemoveTidal : public CVLXTrackScannerTidal
{
public:
    CVLXPlaylistRemoveTidal();
    ~CVLXPlaylistRemoveTidal() override;

    void run() override;
    /** Sends nothing, so the account is not changed: answers false. */
    virtual bool remove();
    virtual bool prepareRemove (CTrack* track, CMirelError& error, int command);

    int m_removeCommand = kTidalUserPlaylists;
    CTrack* m_removeTrack = nullptr; // owned
};

/** Removes a track from a user playlist: only the library tree changes. */
class CVLXRemoveTrackFromPlaylistTidal : public CVLXTrackScannerTidal
{
public:
    CVLXRemoveTrackFromPlaylistTidal();
    ~CVLXRemoveTrackFromPlaylistTidal() override;

    void run() override;
    /** Sends nothing, so the account is not changed: answers false. */
    virtual bool remove();
    virtual bool prepareRemove (int trackIndex, CMirelError& error);

    int m_trackIndex = -1;
};
