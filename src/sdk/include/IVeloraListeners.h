#pragma once

#include "VeloraExport.h"
#include "VeloraValueTypes.h"

// Listener interfaces that the host implements and registers with the service interfaces. The
// SDK calls them synchronously on the thread that serves a request, holding none of its locks,
// so one listener object may be entered by several threads at once and may call any service
// operation from inside a call. Every parameter is a reference to a variable of the caller; texts
// belong to the SDK and live for the call only. Verbs end with `int& failed`, 0 on entry: any
// other value fails the request. The slot order is part of the contract with the host.
//
// The interfaces have no virtual destructor: the SDK never deletes a listener. Their destructor
// is protected so that nobody deletes a listener through an interface pointer.

class VELORA_SDK_API IVeloraRemoteServiceListener
{
public:
    virtual void onServicePublishSuccess (int& port) = 0;
    virtual void onServicePublishError() = 0;
    virtual void onAuthenticationRequest (ConnectionData& connection) = 0;
    virtual void onClientDisconnected (int& code) = 0;
    virtual void onAuthenticationStatus (int& code, bool& authenticated) = 0;
    // The user typed a remote's code into the host's own page on this machine (GET
    // "pairing/accept"): the host pairs the remote that announced itself with that code, as its
    // own pairing window does, and sets paired when it did. address is the one the user picked
    // when two addresses announced the code (pair it with authenticateFrom), else empty. On the
    // request's thread. A host that pairs only in its own window need not override it.
    virtual void onPairingCodeEntered (int& code, const char*& address, bool& paired)
    {
        (void) code;
        (void) address;
        (void) paired;
    }
    // Asked when a code typed on the page paired nothing: the host sets full when every place it
    // keeps for paired remotes is taken, so the page says so instead of "Invalid Code".
    virtual void onPairingPlacesRequested (bool& full) { (void) full; }
    // Right after onAuthenticationRequest, the same remote with the address it announced itself
    // from: a host that shows the waiting remotes shows it, so that the user can pick the one
    // whose address is theirs when two addresses announce one code.
    virtual void onAuthenticationRequestFrom (ConnectionData& connection, const char*& address)
    {
        (void) connection;
        (void) address;
    }

protected:
    ~IVeloraRemoteServiceListener() = default;
};

class VELORA_SDK_API IVeloraPlaybackServiceListener
{
public:
    virtual void onVolumeChange (int& level) = 0;
    virtual void onMuteStateChange (bool& muted) = 0;
    virtual void onPlaybackControl (PlaybackCommand& command) = 0;
    virtual void onPlaybackSetPosition (const char*& trackId, int& position) = 0;
    virtual void onVolumeRequest() = 0;
    virtual void onMuteStateRequest() = 0;
    virtual void onPlaybackStateRequest() = 0;
    virtual void onPlaybackModeRequest() = 0;
    virtual void onPlayNext() = 0;
    virtual void onPlayPrevious() = 0;
    virtual void onPlaybackModeChange (PlaybackMode& mode) = 0;

protected:
    ~IVeloraPlaybackServiceListener() = default;
};

class VELORA_SDK_API IVeloraEqualizerServiceListener
{
public:
    virtual void onEQEnableStateChange (bool& enabled) = 0;
    virtual void onEQPresetChanged (EQPreset& preset) = 0;
    virtual void onEQStateRequest() = 0;
    virtual void onEQPresetListRequest() = 0;
    virtual void onEQCurrentPresetRequest() = 0;
    virtual void handleGetEQPresetList (int& failed) = 0;
    virtual void handleGetEQPreset (int& failed) = 0;
    virtual void handleSetEQPreset (const char*& enable, const char*& preset, int& failed) = 0;

protected:
    ~IVeloraEqualizerServiceListener() = default;
};

// The room-correction module.
class VELORA_SDK_API IVeloraGVLServiceListener
{
public:
    virtual void onGVLEnableStateChange (bool& enabled) = 0;
    virtual void onGVLPresetChanged (GVLPreset& preset) = 0;
    virtual void onGVLStateRequest() = 0;
    virtual void onGVLPresetListRequest() = 0;
    virtual void onGVLCurrentPresetRequest() = 0;
    virtual void onGVLGainRequest() = 0;
    virtual void onGVLGainChange (int& gain) = 0;
    virtual void handleGetGVLPresetList (int& failed) = 0;
    virtual void handleGetGVLPreset (int& failed) = 0;
    virtual void handleSetGVLPreset (const char*& enable, const char*& preset, int& failed) = 0;

protected:
    ~IVeloraGVLServiceListener() = default;
};

class VELORA_SDK_API IVeloraKTServiceListener
{
public:
    virtual void onKTEnableStateChange (bool& enabled) = 0;
    virtual void onKTPresetChanged (KTPreset& preset) = 0;
    virtual void onKTStateRequest() = 0;
    virtual void onKTPresetListRequest() = 0;
    virtual void onKTCurrentPresetRequest() = 0;
    virtual void handleGetKTPresetList (int& failed) = 0;
    virtual void handleGetKTPreset (int& failed) = 0;
    virtual void handleSetKTPreset (const char*& enable, const char*& preset, int& failed) = 0;

protected:
    ~IVeloraKTServiceListener() = default;
};

// The headphone module.
class VELORA_SDK_API IVeloraHPServiceListener
{
public:
    virtual void onHPEnableStateChange (bool& enabled) = 0;
    virtual void onHPPresetChanged (HPPreset& preset) = 0;
    virtual void onHPStateRequest() = 0;
    virtual void onHPPresetListRequest() = 0;
    virtual void onHPCurrentPresetRequest() = 0;
    virtual void handleGetHPPresetList (int& failed) = 0;
    virtual void handleGetHPPreset (int& failed) = 0;
    virtual void handleSetHPPreset (const char*& enable, const char*& preset, int& failed) = 0;

protected:
    ~IVeloraHPServiceListener() = default;
};

class VELORA_SDK_API IVeloraSettingsServiceListener
{
public:
    virtual void onOutputDeviceListRequested() = 0;
    virtual void onOutputDeviceListSet (const char*& name) = 0;

protected:
    ~IVeloraSettingsServiceListener() = default;
};

// Slots 0 to 25 answer through the library service's library setters; slots 26 to 80 are verbs.
class VELORA_SDK_API IVeloraLibraryServiceListener
{
public:
    virtual void onTrackListRequested (int& index, int& count, VeloraLibraryItemSource& source) = 0;
    virtual void onAlbumListRequested (int& index, int& count, VeloraLibraryItemSource& source) = 0;
    virtual void onArtistListRequested (int& index, int& count, VeloraLibraryItemSource& source) = 0;
    virtual void onMoodListRequested() = 0;
    virtual void onMoodRequested (const char*& id) = 0;
    virtual void onTrackRequested (const char*& id) = 0;
    virtual void onPlaynextListRequested() = 0;
    virtual void onGenreListRequested() = 0;
    virtual void onGenreRequested (int& index, int& count, const char*& id) = 0;
    virtual void onPlaylistListRequested (int& index, int& count, VeloraLibraryItemSource& source) = 0;
    virtual void onPlaylistRequested (const char*& id) = 0;
    virtual void onAlbumRequested (const char*& id) = 0;
    virtual void onArtistRequested (const char*& id) = 0;
    virtual void addTrackToMyTrack (const char*& id) = 0;
    virtual void addTrackToPlaylist (const char*& id, const char*& playlistId) = 0;
    virtual void addArtistToMyArtist (const char*& id) = 0;
    virtual void addAlbumToMyAlbum (const char*& id) = 0;
    virtual void addPlaylistToMyPlaylist (const char*& id) = 0;
    virtual void onCreatePlaylist (const char*& name) = 0;
    virtual void onDeletePlaylist (const char*& id) = 0;
    virtual void onSearchRequest (const char*& term) = 0;
    virtual void onDeleteMyPlaylist (const char*& id) = 0;
    virtual void onDeleteMyTrack (const char*& id) = 0;
    virtual void onDeleteMyArtist (const char*& id) = 0;
    virtual void onDeleteMyAlbums (const char*& id) = 0;
    virtual void onArtworkRequested (const char*& id) = 0;

    /** failed: 0 logged in (the host stores the answer), 7 the service did not answer, 5 the
        service is not configured, 2 no user name or password, any other value refused; each
        gets a reply that says so. */
    virtual void handleLogin (const char*& username, const char*& password, const char*& which, int& failed) = 0;
    /** The host stores the login it holds; with none it stores an answer with an empty user
        name and token and leaves failed at 0 (no login is not a failure). */
    virtual void handleGetLogin (int& failed) = 0;
    virtual void handleLogout (int& failed) = 0;
    virtual void handleQuit (int& failed) = 0;
    virtual void handleSave (int& failed) = 0;
    virtual void handleGetUserStash (int& failed) = 0;
    virtual void handleAddStashItem (const char*& sku, const char*& url, const char*& title, const char*& mediaId,
                                     int& failed) = 0;
    virtual void handleGetItemsForSkuId (const char*& sku, int& failed) = 0;
    virtual void handleRemoveStashItem (const char*& sku, int& failed) = 0;
    virtual void handleStartDownload (const char*& sku, int& failed) = 0;
    virtual void handleCancelDownload (const char*& sku, int& failed) = 0;
    virtual void handlePauseDownload (const char*& sku, int& failed) = 0;
    virtual void handleResumeDownload (const char*& sku, int& failed) = 0;
    virtual void handleGetDownloadStatus (const char*& sku, int& failed) = 0;
    virtual void handleScanFiles (const char*& which, int& failed) = 0;
    virtual void handleScanCancel (const char*& which, int& failed) = 0;
    virtual void handleScanGetProgress (const char*& which, int& failed) = 0;
    virtual void handleClearLocalCache (const char*& which, int& failed) = 0;
    virtual void handleGetLocalLibrary (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                        const char*& reverseSort, const char*& etag, const char*& filter,
                                        int& failed) = 0;
    virtual void handleGetArtist (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                  const char*& reverseSort, const char*& filter, int& failed) = 0;
    virtual void handleGetAlbum (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                 const char*& reverseSort, int& failed) = 0;
    virtual void handleGetArtistInfo (const char*& id, int& failed) = 0;
    virtual void handleGetAlbumInfo (const char*& id, int& failed) = 0;
    virtual void handleGetPlaylistInfo (const char*& id, int& failed) = 0;
    virtual void handleSetPlaylistInfo (const char*& id, const char*& info, const char*& name, const char*& artwork,
                                        const char*& artist, int& failed) = 0;
    virtual void handleGetDevices (int& failed) = 0;
    virtual void handleSetDevice (const char*& currentDevice, const char*& currentChannels,
                                  const char*& currentSampleRate, const char*& currentBufferSize, int& failed) = 0;
    virtual void handleGetOptions (int& failed) = 0;
    virtual void handleSetOptions (const char*& checkForUpdates, const char*& maxDownloads, const char*& addToITunes,
                                   const char*& createITunesPlaylist, const char*& retryTime, const char*& retryCount,
                                   const char*& dsdEnabled, const char*& dsdFilterEnabled, const char*& dsdGain,
                                   const char*& tidalQuality, const char*& upSample, const char*& bypassMode,
                                   const char*& mqa, int& failed) = 0;
    virtual void handleGetAppConfig (int& failed) = 0;
    virtual void handleSelectLocalDownloadLocation (int& failed) = 0;
    virtual void handleGetLocalDownloadLocation (int& failed) = 0;
    virtual void handleSelectLocalArtworkLocation (const char*& id, int& failed) = 0;
    virtual void handleGetLocalArtworkLocation (const char*& id, int& failed) = 0;
    virtual void handleAddToLibrary (const char*& id, int& failed) = 0;
    /** failed: 0 done, 2 play asked for while no audio output is open (the reply says so), any
        other value refused. */
    virtual void handleSetPlayState (const char*& state, int& failed) = 0;
    virtual void handleGetPlayState (int& failed) = 0;
    virtual void handleSetPlaybackItem (const char*& uuid, const char*& play, const char*& sortBy,
                                        const char*& reverseSort, const char*& parentuuid, int& failed) = 0;
    virtual void handleShowTrackFile (const char*& uuid, int& failed) = 0;
    virtual void handleGetAvailableYearsForArtist (const char*& uuid, int& failed) = 0;
    virtual void handleGetNowPlaying (int& failed) = 0;
    virtual void handleSetHistory (const char*& history, int& failed) = 0;
    virtual void handleGetHistory (int& failed) = 0;
    virtual void handleSearch (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                               int& failed) = 0;
    virtual void handleSearchTidal (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                                    int& failed) = 0;
    virtual void handleDeleteItem (const char*& uuid, const char*& id, const char*& removeFromComputer,
                                   int& failed) = 0;
    virtual void handleCreatePlaylist (const char*& name, int& failed) = 0;
    virtual void handleDeletePlaylist (const char*& uuid, int& failed) = 0;
    virtual void handleAddItemToPlaylist (const char*& playlistUuid, const char*& itemUuid, int& failed) = 0;
    virtual void handleRemoveItemFromPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                               const char*& removeFromComputer, int& failed) = 0;
    virtual void handleMoveItemInPlaylist (const char*& playlistUuid, const char*& itemUuid, const char*& toPosition,
                                           int& failed) = 0;
    virtual void handleGetHeartbeat (int& failed) = 0;
    virtual void handleInputMode (const char*& enabled, int& failed) = 0;
    virtual void handleDeviceWindow (int& failed) = 0;
    virtual void handleNavigation (const char*& which, int& failed) = 0;

protected:
    ~IVeloraLibraryServiceListener() = default;
};
