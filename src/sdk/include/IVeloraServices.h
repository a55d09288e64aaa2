#pragma once

#include "IVeloraListeners.h"
#include "VeloraExport.h"
#include "VeloraLibraryItems.h"
#include "VeloraValueTypes.h"

#include <vector>

// The service interfaces through which the host starts and stops the REST service, accepts and
// drops remote clients, registers its listeners, pushes the player's state and answers requests.
// One object implements all of them; the coordinator's getters return that same object, so every
// interface pointer stays valid for the life of the process. Texts are copied before a call
// returns; items are read during the call and stay the caller's, who releases them afterwards.
// The slot order is part of the contract with the host. No operation reports failure or throws.

class IVeloraLibraryService;
class IVeloraPlaybackService;
class IVeloraEqualizerService;
class IVeloraGVLService;
class IVeloraKTService;
class IVeloraHPService;
class IVeloraSettingsService;

class VELORA_SDK_API IVeloraRemoteCoordinator
{
public:
    virtual void shutdown() = 0;
    virtual void startListening() = 0;
    virtual void disconnect (int code) = 0; // 0: every authenticated client
    virtual void authenticate (int code, const char* product, Capabilities& capabilities) = 0;
    virtual IVeloraLibraryService* getLibraryService() = 0;
    virtual IVeloraPlaybackService* getPlaybackService() = 0;
    virtual IVeloraEqualizerService* getEqualizerService() = 0;
    virtual IVeloraGVLService* getGVLService() = 0;
    virtual IVeloraKTService* getKTService() = 0;
    virtual IVeloraHPService* getHPService() = 0;
    virtual IVeloraSettingsService* getSettingsService() = 0;
    virtual void registerForNotification (IVeloraRemoteServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraRemoteServiceListener* listener) = 0;
    /** The TCP port the service listens on; 0 while it is not listening. */
    virtual int getListeningPort() = 0;
    /** While the host cannot yet carry out requests (it is still starting), `ready` false holds
        every request that would reach it: each waits up to `maxWaitMs` for `ready` true and is
        then carried out, or is answered 503 with `reason` as its text. The status poll, the
        heartbeat, authenticate and disconnect are never held. A service starts ready. */
    virtual void setHostReady (bool ready, const char* reason, int maxWaitMs) = 0;
    /** As `authenticate`, for the remote that announced the code from `address` (as
        `onAuthenticationRequestFrom` gave it): when two addresses announced one code, the user
        picks the remote whose address is theirs, and `authenticate` with the code alone pairs
        neither. */
    virtual void authenticateFrom (int code, const char* address, const char* product, Capabilities& capabilities) = 0;
    /** The remotes the user sees: the paired ones, then those waiting to be paired that were heard
        from most recently (at most 32, in the order they began to wait). A host that shows waiting
        remotes shows these, and pairs one of them with `authenticateFrom`. */
    virtual std::vector<RemoteEntry> getRemotes() = 0;
    /** Turns a waiting remote away, as the user picked it (its address and name): it is listed no
        more until it announces itself anew. */
    virtual void dismissRemote (const char* address, const char* name) = 0;
    /** How many waiting remotes `getRemotes` leaves out: it lists the most recent ones. More than
        none means strangers are crowding the list: the user's remote is paired by its code all the
        same (`authenticateFrom` finds every address that announced it lately). */
    virtual int getWaitingBeyondListed() = 0;
    /** Turns away every waiting remote of an address (one that floods the list with codes). */
    virtual void dismissAddress (const char* address) = 0;
    /** The waiting remotes that announced code lately, listed by `getRemotes` or not, each with
        its address: the user's remote is found by the code typed however crowded the list is
        (several: the user picks the one whose address is theirs). */
    virtual std::vector<RemoteEntry> getWaitingRemotes (int code) = 0;

protected:
    ~IVeloraRemoteCoordinator() = default;
};

class VELORA_SDK_API IVeloraLibraryService
{
public:
    // Answers to the library requests: they fill the "library" status section.
    virtual void setTrackInfo (Track* track) = 0;
    virtual void setTrackList (std::vector<Track*> tracks, int index) = 0;
    virtual void setPlaynextList (std::vector<Track*> tracks) = 0;
    virtual void setAlbumList (std::vector<Album*> albums, int index) = 0;
    virtual void setArtistList (std::vector<Artist*> artists, int index) = 0;
    virtual void setGenreList (std::vector<Genre*> genres) = 0;
    virtual void setPlaylistList (std::vector<Playlist*> playlists) = 0;
    virtual void setMoodList (std::vector<Mood*> moods) = 0;
    virtual void setGenre (Genre* genre) = 0;
    virtual void setPlaylist (Playlist* playlist) = 0;
    virtual void setAlbum (Album* album) = 0;
    virtual void setArtist (Artist* artist) = 0;
    virtual void setSearchResults (std::vector<Artist*> artists, std::vector<Album*> albums, std::vector<Track*> tracks,
                                   std::vector<Playlist*> playlists, const char* searchTerm) = 0;
    // Where the image of an artwork id is: a local file path or a web address first, the id second.
    // This is the order of the service's own artwork writer, which the setter hands both to as they
    // come, and the order the program's bridge calls it with: both arguments are texts, so a swap
    // would still compile and answer each artwork with its id as its path.
    virtual void setArtworkData (const char* location, const char* artworkId) = 0;
    virtual void registerForNotification (IVeloraLibraryServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraLibraryServiceListener* listener) = 0;

    // Answers to the verbs, given from within the listener call that carries the request.
    virtual void setLoginResponse (const char* userToken) = 0;
    virtual void setGetLoginResponse (const char* username, const char* password, const char* userToken,
                                      const char* tidalUsername, const char* tidalPassword, const char* service) = 0;
    virtual void setGetUserStashResponse (const char* json) = 0;
    virtual void setGetItemsForSkuIdResponse (const char* json) = 0;
    virtual void setGetDownloadStatusResponse (const char* json) = 0;
    virtual void setGetLocalLibraryTracks (std::vector<Track*> tracks, const char* etag, int itemCount,
                                           int totalCount) = 0;
    virtual void setGetLocalLibraryAlbums (std::vector<Album*> albums, const char* etag, int itemCount,
                                           int totalCount) = 0;
    virtual void setGetLocalLibraryArtists (std::vector<Artist*> artists, const char* etag, int itemCount,
                                            int totalCount) = 0;
    virtual void setGetLocalLibraryPlaylists (std::vector<Playlist*> playlists, const char* etag, int itemCount,
                                              int totalCount) = 0;
    virtual void setGetDevicesResponse (const char* json) = 0;
    virtual void setGetOptionsResponse (const char* json) = 0;
    virtual void setGetLocalDownloadLocationResponse (const char* json) = 0;
    virtual void setGetArtworkLocationResponse (const char* json) = 0;
    virtual void setGetPlayStateResponse (const char* json) = 0;
    virtual void setGetAvailableYearsForArtistResponse (const char* json) = 0;
    virtual void setGetNowPlayingResponse (std::vector<Track*> tracks) = 0;
    virtual void setGetArtistResponse (std::vector<Album*> albums, int index) = 0;
    virtual void setGetArtistResponse (std::vector<Artist*> artists, int index) = 0;
    virtual void setGetAlbumResponse (std::vector<Album*> albums, int index) = 0;
    virtual void setGetPlaylistResponse (std::vector<Playlist*> playlists, int index) = 0;
    virtual void setScanProgressResponse (float percentComplete, const char* message) = 0;
    virtual void setGetHistoryResponse (const char* json) = 0;
    virtual void setCreatePlaylistResponse (std::vector<Playlist*> playlists) = 0;
    virtual void setSearchResponse (std::vector<Album*> albums) = 0;
    virtual void setSearchResponse (std::vector<Artist*> artists) = 0;
    virtual void setSearchResponse (std::vector<Playlist*> playlists) = 0;
    virtual void setSearchResponse (std::vector<Track*> tracks) = 0;
    virtual void setGetHeartbeatResponse (const char* json) = 0;
    virtual void setGetAppConfigResponse (const char* json) = 0;

protected:
    ~IVeloraLibraryService() = default;
};

class VELORA_SDK_API IVeloraPlaybackService
{
public:
    virtual void setVolumeLevel (int level) = 0;
    virtual void setMuteState (bool muted) = 0;
    virtual void setPlaybackState (PlaybackState& state) = 0;
    virtual void setPlaybackMode (PlaybackMode& mode) = 0;
    virtual void registerForNotification (IVeloraPlaybackServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraPlaybackServiceListener* listener) = 0;

protected:
    ~IVeloraPlaybackService() = default;
};

class VELORA_SDK_API IVeloraEqualizerService
{
public:
    virtual void setEQState (bool enabled) = 0;
    virtual void setEQCurrentPreset (EQPreset& preset) = 0;
    virtual void setEQPresetList (std::vector<EQPreset>& presets) = 0;
    virtual void registerForNotification (IVeloraEqualizerServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraEqualizerServiceListener* listener) = 0;
    virtual void setGetEQPresetResponse (const char* json) = 0;
    virtual void setGetEQPresetListResponse (const char* json) = 0;

protected:
    ~IVeloraEqualizerService() = default;
};

// The room-correction module.
class VELORA_SDK_API IVeloraGVLService
{
public:
    virtual void setGVLState (bool enabled) = 0;
    virtual void setGVLGain (int gain) = 0;
    virtual void setGVLCurrentPreset (GVLPreset& preset) = 0;
    virtual void setGVLPresetList (std::vector<GVLPreset>& presets) = 0;
    virtual void registerForNotification (IVeloraGVLServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraGVLServiceListener* listener) = 0;
    virtual void setGetGVLPresetResponse (const char* json) = 0;
    virtual void setGetGVLPresetListResponse (const char* json) = 0;

protected:
    ~IVeloraGVLService() = default;
};

// The KT module. It has no answer operations of its own: its preset requests are answered with
// what the host last pushed through setKTCurrentPreset or setKTPresetList.
class VELORA_SDK_API IVeloraKTService
{
public:
    virtual void setKTState (bool enabled) = 0;
    virtual void setKTCurrentPreset (KTPreset& preset) = 0;
    virtual void setKTPresetList (std::vector<KTPreset>& presets) = 0;
    virtual void registerForNotification (IVeloraKTServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraKTServiceListener* listener) = 0;

protected:
    ~IVeloraKTService() = default;
};

// The headphone module.
class VELORA_SDK_API IVeloraHPService
{
public:
    virtual void setHPState (bool enabled) = 0;
    virtual void setHPCurrentPreset (HPPreset& preset) = 0;
    virtual void setHPPresetList (std::vector<HPPreset>& presets) = 0;
    virtual void registerForNotification (IVeloraHPServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraHPServiceListener* listener) = 0;
    virtual void setGetHPPresetResponse (const char* json) = 0;
    virtual void setGetHPPresetListResponse (const char* json) = 0;

protected:
    ~IVeloraHPService() = default;
};

class VELORA_SDK_API IVeloraSettingsService
{
public:
    virtual void setOutputDeviceList (std::vector<const char*>& devices, const char* current) = 0;
    virtual void registerForNotification (IVeloraSettingsServiceListener* listener) = 0;
    virtual void unregisterFromNotification (IVeloraSettingsServiceListener* listener) = 0;

protected:
    ~IVeloraSettingsService() = default;
};
