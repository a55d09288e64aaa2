#pragma once

#include "VeloraRemoteSDK.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velora
{
namespace test
{

// One listener call as the fake host saw it: the slot's name and its arguments as text.
struct RecordedCall
{
    // The listener method's name as spelled in the class, such as "handleSave". It is also the key
    // for callsTo, count and setFailure.
    std::string slot;
    // The inputs in parameter order, with a struct spread over several texts and the failure flag
    // left out; empty for a callback without inputs. The strings are copies, so they stay valid
    // after the caller's pointers are gone.
    std::vector<std::string> args;
};

// A host that implements every listener interface of the SDK and records each call. It uses
// nothing but the SDK's public headers. Verbs leave their failure flag as the test configured it
// (0 unless told otherwise); the events that can fail a request without a flag (play, pause,
// move, mode, output choice, artwork) report a failure set for their own slot; a reaction, when set, runs inside every
// call after it was recorded, so a test can answer through the service from within the listener as a real host does.
// Safe for calls from several threads at once.
class FakeHost : public IVeloraRemoteServiceListener,
                 public IVeloraPlaybackServiceListener,
                 public IVeloraEqualizerServiceListener,
                 public IVeloraGVLServiceListener,
                 public IVeloraKTServiceListener,
                 public IVeloraHPServiceListener,
                 public IVeloraSettingsServiceListener,
                 public IVeloraLibraryServiceListener
{
public:
    using Reaction = std::function<void (const RecordedCall&)>;

    // Has to be written out because the declared copy constructor below suppresses the implicit
    // default one. A new host has no calls, no failures and no reaction.
    FakeHost() = default;
    // Does not unregister. The owner calls unregisterFrom while the coordinator still exists.
    virtual ~FakeHost() = default;
    // Registration is by the address of this object, so a copy would not be registered anywhere;
    // the mutex cannot be copied either. Deleting the copy also means there is no implicit move,
    // so the host stays where it was created.
    FakeHost (const FakeHost&) = delete;
    FakeHost& operator= (const FakeHost&) = delete;

    // Registers on (or removes from) the coordinator and all seven services.
    void registerWith (IVeloraRemoteCoordinator* coordinator);
    // Expects the coordinator that was given to registerWith; the host does not remember it.
    void unregisterFrom (IVeloraRemoteCoordinator* coordinator);

    // Snapshot of the records in the order they were stored. Later calls do not appear in a vector
    // already returned.
    std::vector<RecordedCall> calls() const;
    // The same kind of snapshot, limited to one slot; empty when the slot was never called.
    std::vector<RecordedCall> callsTo (const std::string& slot) const;
    // Number of calls at this moment. While other threads still deliver callbacks, the value can
    // be out of date as soon as it is returned.
    std::size_t count (const std::string& slot) const;
    // Forgets the recorded calls but keeps failures and reaction.
    void clear();

    // The value every verb writes into its failure flag (0 leaves it alone), or one verb's value.
    void setFailure (int failed);
    // Takes priority over the general value for that slot, also when it is 0. It is the only one
    // of the two that reaches the events without a flag. A misspelt slot is accepted and simply
    // never matches.
    void setFailure (const std::string& slot, int failed);
    // Replaces the previous reaction; there is one for all slots, so it has to look at the call's
    // slot to answer selectively. An empty function removes it.
    void setReaction (Reaction reaction);

    // IVeloraRemoteServiceListener
    void onServicePublishSuccess (int& port) override;
    void onServicePublishError() override;
    // The connection is recorded but not changed. A reaction receives the texts, not the struct,
    // so it cannot alter the fields through its argument.
    void onAuthenticationRequest (ConnectionData& connection) override;
    void onClientDisconnected (int& code) override;
    void onAuthenticationStatus (int& code, bool& authenticated) override;

    // IVeloraPlaybackServiceListener
    void onVolumeChange (int& level) override;
    void onMuteStateChange (bool& muted) override;
    // Can fail: after setFailure ("onPlaybackControl", 4) the value 4 is passed to
    // VeloraRemoteSDK::setRequestFailed.
    void onPlaybackControl (PlaybackCommand& command) override;
    void onPlaybackSetPosition (const char*& trackId, int& position) override;
    void onVolumeRequest() override;
    void onMuteStateRequest() override;
    void onPlaybackStateRequest() override;
    void onPlaybackModeRequest() override;
    void onPlayNext() override;
    void onPlayPrevious() override;
    // Can fail by its own slot entry, like the control and position events above.
    void onPlaybackModeChange (PlaybackMode& mode) override;

    // IVeloraEqualizerServiceListener
    void onEQEnableStateChange (bool& enabled) override;
    void onEQPresetChanged (EQPreset& preset) override;
    void onEQStateRequest() override;
    void onEQPresetListRequest() override;
    void onEQCurrentPresetRequest() override;
    // The handle methods are the verbs: each has a failure flag as its last parameter, which the
    // host writes only when a non-zero value applies.
    void handleGetEQPresetList (int& failed) override;
    void handleGetEQPreset (int& failed) override;
    void handleSetEQPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraGVLServiceListener
    void onGVLEnableStateChange (bool& enabled) override;
    void onGVLPresetChanged (GVLPreset& preset) override;
    void onGVLStateRequest() override;
    void onGVLPresetListRequest() override;
    void onGVLCurrentPresetRequest() override;
    void onGVLGainRequest() override;
    void onGVLGainChange (int& gain) override;
    void handleGetGVLPresetList (int& failed) override;
    void handleGetGVLPreset (int& failed) override;
    void handleSetGVLPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraKTServiceListener
    void onKTEnableStateChange (bool& enabled) override;
    void onKTPresetChanged (KTPreset& preset) override;
    void onKTStateRequest() override;
    void onKTPresetListRequest() override;
    void onKTCurrentPresetRequest() override;
    void handleGetKTPresetList (int& failed) override;
    void handleGetKTPreset (int& failed) override;
    void handleSetKTPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraHPServiceListener
    void onHPEnableStateChange (bool& enabled) override;
    void onHPPresetChanged (HPPreset& preset) override;
    void onHPStateRequest() override;
    void onHPPresetListRequest() override;
    void onHPCurrentPresetRequest() override;
    void handleGetHPPresetList (int& failed) override;
    void handleGetHPPreset (int& failed) override;
    void handleSetHPPreset (const char*& enable, const char*& preset, int& failed) override;

    // IVeloraSettingsServiceListener
    void onOutputDeviceListRequested() override;
    // Can fail by its own slot entry, while the list request above is merely recorded.
    void onOutputDeviceListSet (const char*& name) override;

    // IVeloraLibraryServiceListener
    void onTrackListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onAlbumListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onArtistListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onMoodListRequested() override;
    void onMoodRequested (const char*& id) override;
    void onTrackRequested (const char*& id) override;
    void onPlaynextListRequested() override;
    void onGenreListRequested() override;
    void onGenreRequested (int& index, int& count, const char*& id) override;
    void onPlaylistListRequested (int& index, int& count, VeloraLibraryItemSource& source) override;
    void onPlaylistRequested (const char*& id) override;
    void onAlbumRequested (const char*& id) override;
    void onArtistRequested (const char*& id) override;
    void addTrackToMyTrack (const char*& id) override;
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
    // Can fail by its own slot entry, unlike the other library events that have no flag.
    void onArtworkRequested (const char*& id) override;
    // An entry for "handleLogin" lets a test refuse a login while other verbs succeed.
    void handleLogin (const char*& username, const char*& password, const char*& which, int& failed) override;
    void handleGetLogin (int& failed) override;
    void handleLogout (int& failed) override;
    void handleQuit (int& failed) override;
    void handleSave (int& failed) override;
    void handleGetUserStash (int& failed) override;
    void handleAddStashItem (const char*& sku, const char*& url, const char*& title, const char*& mediaId,
                             int& failed) override;
    void handleGetItemsForSkuId (const char*& sku, int& failed) override;
    void handleRemoveStashItem (const char*& sku, int& failed) override;
    void handleStartDownload (const char*& sku, int& failed) override;
    void handleCancelDownload (const char*& sku, int& failed) override;
    void handlePauseDownload (const char*& sku, int& failed) override;
    void handleResumeDownload (const char*& sku, int& failed) override;
    void handleGetDownloadStatus (const char*& sku, int& failed) override;
    void handleScanFiles (const char*& which, int& failed) override;
    void handleScanCancel (const char*& which, int& failed) override;
    void handleScanGetProgress (const char*& which, int& failed) override;
    void handleClearLocalCache (const char*& which, int& failed) override;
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
    // The longest argument list; a test indexes the record by the parameter order given here.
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
    void handleDeleteItem (const char*& uuid, const char*& id, const char*& removeFromComputer, int& failed) override;
    void handleCreatePlaylist (const char*& name, int& failed) override;
    void handleDeletePlaylist (const char*& uuid, int& failed) override;
    void handleAddItemToPlaylist (const char*& playlistUuid, const char*& itemUuid, int& failed) override;
    void handleRemoveItemFromPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                       const char*& removeFromComputer, int& failed) override;
    void handleMoveItemInPlaylist (const char*& playlistUuid, const char*& itemUuid, const char*& toPosition,
                                   int& failed) override;
    void handleGetHeartbeat (int& failed) override;
    void handleInputMode (const char*& enabled, int& failed) override;
    void handleDeviceWindow (int& failed) override;
    void handleNavigation (const char*& which, int& failed) override;

private:
    // Stores the call, then runs the reaction without holding the lock. It must not be called with
    // m_mutex held, because it locks it itself.
    void record (const char* slot, std::vector<std::string> args);
    // Records first and writes the flag afterwards, so a failure value set by the reaction already
    // applies to the current call.
    void verb (const char* slot, int& failed, std::vector<std::string> args);
    // An event whose request can fail without a flag of its own: a failure set for its slot is
    // reported through VeloraRemoteSDK::setRequestFailed.
    void failableEvent (const char* slot, std::vector<std::string> args);

    // Guards the four members below. It is mutable so that the const queries can lock it, and not
    // recursive, so no method may call another locking method while holding it.
    mutable std::mutex m_mutex;
    // In the order in which calls took the lock; grows until clear() is called.
    std::vector<RecordedCall> m_calls;
    // Fallback for verbs without an entry in m_slotFailures; 0 means the flag is left alone.
    int m_failure = 0;
    // Failure value by slot name. A stored 0 differs from a missing entry: it shields a verb from
    // m_failure. Entries can be overwritten but are not removed, not even by clear().
    std::map<std::string, int> m_slotFailures;
    // Empty until a test sets one; record checks for that before calling it.
    Reaction m_reaction;
};

// Argument texts as the fake host records them.
std::string argText (const char* text); // the text, or "(null)"
// Decimal text, with a minus sign for negative values. Other integer types such as an unsigned
// size need a cast to int, as they fit this overload and the bool one equally well.
std::string argText (int value);
std::string argText (bool value); // "true" or "false"

} // namespace test
} // namespace velora
