/*
 * Declares the object that carries the SDK's calls into the bridge, and two helpers that decode
 * request text. Operations come in two shapes: events, which return nothing to the caller, and
 * verbs, which take their values as text and report through failed. State mostly travels back by
 * another path: the bridge watches the program's parameters and pushes changes to the SDK's
 * services itself. The object holds no state but its pointer to the bridge, which creates it,
 * registers it and only then starts listening. On the way out the bridge unregisters it, shuts the
 * service down and waits for running requests before deleting it.
 */
#pragma once

#include "VeloraRemoteSDK.h"

#include <juce_core/juce_core.h>

// A forward declaration is enough because only a pointer is held here, which keeps the bridge's
// header out of this one.
class VeloraRemoteManager;

/** The one object through which the SDK reaches the program. It implements six of the SDK's
    listener interfaces (not the room-correction and KT ones, which the bridge does not register)
    and answers each operation by forwarding it to the bridge, by acting itself, or by logging.
    Every operation runs on the HTTP thread of its request; each is counted in by the bridge's
    request gate, and a request that arrives once the bridge is closing is refused (verbs fail,
    events are dropped). */
class VeloraRemoteListener : public IVeloraRemoteServiceListener,
                             public IVeloraEqualizerServiceListener,
                             public IVeloraHPServiceListener,
                             public IVeloraLibraryServiceListener,
                             public IVeloraPlaybackServiceListener,
                             public IVeloraSettingsServiceListener
{
public:
    // Stores the pointer without a null check. The bridge passes itself from inside its own
    // constructor, before its parameters are watched or its downloads initialised, so nothing may
    // be called through the pointer here.
    explicit VeloraRemoteListener (VeloraRemoteManager* manager) : m_manager (manager) {}
    // Runs only once the bridge's gate is idle: a request thread still inside one of these methods
    // would otherwise be left with a deleted object.
    virtual ~VeloraRemoteListener() = default;

    // IVeloraRemoteServiceListener
    void onServicePublishSuccess (int& port) override;
    // The bridge registers this listener before it calls startListening, so an outcome reported
    // during that call already finds it.
    void onServicePublishError() override;
    void onAuthenticationRequest (ConnectionData& connection) override;
    // On the bridge's side clientDisconnected removes just this code from the authenticated set.
    // Remote control stays active while another code is in the set or the paired flag is set.
    void onClientDisconnected (int& code) override;
    // The bridge's sendInitialState takes the same pair. With stored codes 1234 and 0, an
    // authenticated 1234 joins the set, makes the remote active and is written back to slot 0; a
    // refused 1234 leaves the set and sets slot 0 to 0. A code that matches neither slot still
    // joins the set but is not stored.
    void onAuthenticationStatus (int& code, bool& authenticated) override;

    // Room-correction and KT operations of the object's own: nothing registers them with the SDK.
    virtual void onGVLEnableStateChange (bool& enabled);
    // Without override the compiler checks these signatures against no SDK interface, so a changed
    // parameter list passes unnoticed. The GVL state sent to a client does not come from here:
    // sendInitialState reads it from the settings.
    virtual void onGVLPresetChanged (GVLPreset& preset);
    virtual void onGVLStateRequest();
    virtual void onGVLPresetListRequest();
    virtual void onGVLGainRequest();
    virtual void onGVLGainChange (int& gain);
    virtual void onGVLCurrentPresetRequest();
    // sendInitialState reports the KT state as a constant true, whereas the GVL and HP states come
    // from the settings.
    virtual void onKTEnableStateChange (bool& enabled);
    virtual void onKTPresetChanged (KTPreset& preset);
    virtual void onKTStateRequest();
    virtual void onKTPresetListRequest();
    virtual void onKTCurrentPresetRequest();
    // The leading unused text shifts the rest by one: index is the second argument here but the
    // first in getLocalArtists and getLocalAlbums.
    virtual void getLocalTracks (const char*& unused, const char*& index, const char*& count, const char*& sortBy,
                                 const char*& reverseSort, const char*& filter, int& failed);
    virtual void getLocalArtists (const char*& index, const char*& count, const char*& sortBy, const char*& reverseSort,
                                  const char*& filter, int& failed);
    virtual void getLocalAlbums (const char*& index, const char*& count, const char*& sortBy, const char*& reverseSort,
                                 const char*& filter, int& failed);
    // Verbs return void, so failed is how the outcome gets back to the caller.
    virtual void handleGetGVLPresetList (int& failed);
    virtual void handleGetGVLPreset (int& failed);
    virtual void handleSetGVLPreset (const char*& enable, const char*& preset, int& failed);
    virtual void handleGetKTPresetList (int& failed);
    virtual void handleGetKTPreset (int& failed);
    virtual void handleSetKTPreset (const char*& enable, const char*& preset, int& failed);

    // IVeloraEqualizerServiceListener
    void onEQEnableStateChange (bool& enabled) override;
    // The bridge watches the preset, the bypass and twenty band parameters (four bands of five),
    // so a remote's change to any of them reaches every client through valueChanged, the sender
    // included.
    void onEQPresetChanged (EQPreset& preset) override;
    void onEQStateRequest() override;
    void onEQPresetListRequest() override;
    void onEQCurrentPresetRequest() override;
    void handleGetEQPresetList (int& failed) override;
    void handleGetEQPreset (int& failed) override;
    void handleSetEQPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraHPServiceListener
    void onHPEnableStateChange (bool& enabled) override;
    // No HP parameter is among those the bridge watches, so valueChanged does not report a change
    // made here to the other clients.
    void onHPPresetChanged (HPPreset& preset) override;
    void onHPStateRequest() override;
    void onHPPresetListRequest() override;
    void onHPCurrentPresetRequest() override;
    void handleGetHPPresetList (int& failed) override;
    void handleGetHPPreset (int& failed) override;
    void handleSetHPPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraLibraryServiceListener: events
    void onTrackListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    // A list request that must wait for a load is parked in the bridge's single pending slot, so a
    // later one replaces it. The replay calls the bridge's own methods directly and does not come
    // back through this object.
    void onAlbumListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onArtistListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onMoodListRequested() override;
    void onMoodRequested (const char*& id) override;
    void onTrackRequested (const char*& id) override;
    void onPlaynextListRequested() override;
    void onGenreListRequested() override;
    void onGenreRequested (int& index, int& count, const char*& id) override;
    void onPlaylistListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    // When a parked item request is replayed, its source picks the method: 7 the playlist, 8 the
    // album, 9 the artist.
    void onPlaylistRequested (const char*& id) override;
    // Album and artist ids come in two kinds. fillTrackItem hands out Tidal ids for a track whose
    // library location is 1 and the track's other ids for the rest, and a client may send either
    // back.
    void onAlbumRequested (const char*& id) override;
    void onArtistRequested (const char*& id) override;
    void addTrackToMyTrack (const char*& id) override;
    // The track comes first and the playlist second, the reverse of handleAddItemToPlaylist. Both
    // are plain texts, so the compiler does not catch a swap.
    void addTrackToPlaylist (const char*& id, const char*& playlistId) override;
    void addArtistToMyArtist (const char*& id) override;
    void addAlbumToMyAlbum (const char*& id) override;
    void addPlaylistToMyPlaylist (const char*& id) override;
    void onCreatePlaylist (const char*& name) override;
    void onDeletePlaylist (const char*& id) override;
    void onSearchRequest (const char*& term) override;
    void onDeleteMyPlaylist (const char*& id) override;
    void onDeleteMyTrack (const char*& id) override;
    void onDeleteMyArtist (const char*& id) override;
    void onDeleteMyAlbums (const char*& id) override;
    void onArtworkRequested (const char*& id) override;

    // IVeloraLibraryServiceListener: verbs
    void handleLogin (const char*& username, const char*& password, const char*& which, int& failed) override;
    void handleGetLogin (int& failed) override;
    void handleLogout (int& failed) override;
    // This runs on a request thread, and the service's shutdown waits, within a bound, for
    // requests in flight. Carrying the whole quit through inside this call would make it wait for
    // itself.
    void handleQuit (int& failed) override;
    void handleSave (int& failed) override;
    void handleGetUserStash (int& failed) override;
    void handleAddStashItem (const char*& sku, const char*& url, const char*& title, const char*& mediaId,
                             int& failed) override;
    void handleGetItemsForSkuId (const char*& sku, int& failed) override;
    void handleRemoveStashItem (const char*& sku, int& failed) override;
    // The bridge's destructor shuts the downloads down after its gate is idle, so a download verb
    // still running keeps its queue.
    void handleStartDownload (const char*& sku, int& failed) override;
    void handleCancelDownload (const char*& sku, int& failed) override;
    void handlePauseDownload (const char*& sku, int& failed) override;
    void handleResumeDownload (const char*& sku, int& failed) override;
    void handleGetDownloadStatus (const char*& sku, int& failed) override;
    void handleScanFiles (const char*& which, int& failed) override;
    void handleScanCancel (const char*& which, int& failed) override;
    void handleScanGetProgress (const char*& which, int& failed) override;
    void handleClearLocalCache (const char*& which, int& failed) override;
    // Here etag stands between reverseSort and filter. An override is matched by types and not by
    // names, so exchanging two of these texts still compiles and silently mixes up their values.
    void handleGetLocalLibrary (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                const char*& reverseSort, const char*& etag, const char*& filter, int& failed) override;
    void handleGetArtist (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                          const char*& reverseSort, const char*& filter, int& failed) override;
    void handleGetAlbum (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                         const char*& reverseSort, int& failed) override;
    void handleGetArtistInfo (const char*& id, int& failed) override;
    void handleGetAlbumInfo (const char*& id, int& failed) override;
    void handleGetPlaylistInfo (const char*& id, int& failed) override;
    void handleSetPlaylistInfo (const char*& id, const char*& info, const char*& name, const char*& artwork,
                                const char*& artist, int& failed) override;
    void handleGetDevices (int& failed) override;
    void handleSetDevice (const char*& currentDevice, const char*& currentChannels, const char*& currentSampleRate,
                          const char*& currentBufferSize, int& failed) override;
    void handleGetOptions (int& failed) override;
    // Thirteen texts of one type precede failed, numbers and switches included, so only their
    // position tells them apart.
    void handleSetOptions (const char*& checkForUpdates, const char*& maxDownloads, const char*& addToITunes,
                           const char*& createITunesPlaylist, const char*& retryTime, const char*& retryCount,
                           const char*& dsdEnabled, const char*& dsdFilterEnabled, const char*& dsdGain,
                           const char*& tidalQuality, const char*& upSample, const char*& bypassMode, const char*& mqa,
                           int& failed) override;
    void handleGetAppConfig (int& failed) override;
    void handleSelectLocalDownloadLocation (int& failed) override;
    void handleGetLocalDownloadLocation (int& failed) override;
    void handleSelectLocalArtworkLocation (const char*& id, int& failed) override;
    void handleGetLocalArtworkLocation (const char*& id, int& failed) override;
    void handleAddToLibrary (const char*& id, int& failed) override;
    void handleSetPlayState (const char*& state, int& failed) override;
    void handleGetPlayState (int& failed) override;
    void handleSetPlaybackItem (const char*& uuid, const char*& play, const char*& sortBy, const char*& reverseSort,
                                const char*& parentuuid, int& failed) override;
    void handleShowTrackFile (const char*& uuid, int& failed) override;
    void handleGetAvailableYearsForArtist (const char*& uuid, int& failed) override;
    void handleGetNowPlaying (int& failed) override;
    void handleSetHistory (const char*& history, int& failed) override;
    void handleGetHistory (int& failed) override;
    void handleSearch (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                       int& failed) override;
    void handleSearchTidal (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                            int& failed) override;
    // removeFromComputer is a text: "0" is a non-null pointer, so a test of the pointer alone
    // would read it as true.
    void handleDeleteItem (const char*& uuid, const char*& id, const char*& removeFromComputer, int& failed) override;
    void handleCreatePlaylist (const char*& name, int& failed) override;
    void handleDeletePlaylist (const char*& uuid, int& failed) override;
    void handleAddItemToPlaylist (const char*& playlistUuid, const char*& itemUuid, int& failed) override;
    void handleRemoveItemFromPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                       const char*& removeFromComputer, int& failed) override;
    void handleMoveItemInPlaylist (const char*& playlistUuid, const char*& itemUuid, const char*& toPosition,
                                   int& failed) override;
    // The quit waits, up to a limit, for clients that poll this. A client counts as told once its
    // note reaches that of the quit word; the note's top 16 bits name the bridge that wrote it, so
    // another bridge's clients are passed over.
    void handleGetHeartbeat (int& failed) override;
    void handleInputMode (const char*& enabled, int& failed) override;
    void handleDeviceWindow (int& failed) override;
    // In the bridge's setNavigation each non-empty word takes the next one-shot number, so after
    // number 4 a new word gets 5. An empty word clears the text and leaves the number.
    void handleNavigation (const char*& which, int& failed) override;

    // IVeloraPlaybackServiceListener
    void onVolumeChange (int& level) override;
    // A mute change is pushed whenever its parameter reports one, while a volume change is pushed
    // only if the stored main gain differs from the last one pushed.
    void onMuteStateChange (bool& muted) override;
    void onPlaybackControl (PlaybackCommand& command) override;
    // The state pushed to clients names the track being heard by its uuid, which can lag behind
    // the one the player has already moved on to.
    void onPlaybackSetPosition (const char*& trackId, int& position) override;
    void onVolumeRequest() override;
    void onMuteStateRequest() override;
    // In the pushed state 1 does not mean that sound is running: playing, pausing, paused and
    // stopping all give 1 if the heard index is 0 or more. Paused at index 2 gives 1, paused at
    // index -1 gives 0.
    void onPlaybackStateRequest() override;
    void onPlaybackModeRequest() override;
    void onPlayNext() override;
    void onPlayPrevious() override;
    // Changing the repeat or shuffle parameter is enough to save the mode and tell the clients,
    // because valueChanged does both.
    void onPlaybackModeChange (PlaybackMode& mode) override;

    // IVeloraSettingsServiceListener
    void onOutputDeviceListRequested() override;
    void onOutputDeviceListSet (const char*& name) override;

private:
    // Not owned: the bridge owns this object and deletes it in its own destructor, so the pointer
    // stays valid for the listener's whole life.
    VeloraRemoteManager* m_manager;
};

/** A text of the SDK as a String: decoded as UTF-8, or one character per byte when its bytes
    spell no UTF-8 text (null reads as empty). */
juce::String remoteText (const char* text);
/** A form-escaped text ("+" a blank, "%41" the byte 0x41) with its escapes undone, in one pass.
    False, and result untouched, when the bytes it spells are not UTF-8 text or hold a NUL. */
bool remoteUnescaped (const juce::String& text, juce::String& result);
