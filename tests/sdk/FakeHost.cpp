/*
 * Turns each SDK listener callback into a stored record of slot name and argument texts, which a
 * test reads back afterwards. The listener methods are thin: they convert their arguments with
 * argText and hand them to record, verb or failableEvent, depending on whether and how that
 * callback can report a failure. The latter two go through record first, so the call is stored,
 * then the reaction runs, and the configured failure is looked up last. The call list, failure
 * values and reaction share one mutex, which is released before a reaction or the SDK is called.
 */
#include "FakeHost.h"

#include <utility>

namespace velora
{
namespace test
{

// A null pointer becomes the text "(null)" because building a std::string from null is undefined.
// A caller that really passes the text "(null)" is recorded the same way, so a test cannot tell
// the two apart.
std::string argText (const char* text)
{
    return text != nullptr ? std::string (text) : std::string ("(null)");
}

std::string argText (int value)
{
    return std::to_string (value);
}

// Keeps flags readable in the records: without this overload a bool would promote to int and be
// stored as "1" or "0".
std::string argText (bool value)
{
    return value ? "true" : "false";
}

// The coordinator and every service getter must return something usable, since the results are
// dereferenced unchecked. Each cast picks the base subobject that belongs to that interface; with
// eight listener bases these are different pointers into the same host.
void FakeHost::registerWith (IVeloraRemoteCoordinator* c)
{
    c->registerForNotification (static_cast<IVeloraRemoteServiceListener*> (this));
    c->getLibraryService()->registerForNotification (static_cast<IVeloraLibraryServiceListener*> (this));
    c->getPlaybackService()->registerForNotification (static_cast<IVeloraPlaybackServiceListener*> (this));
    c->getEqualizerService()->registerForNotification (static_cast<IVeloraEqualizerServiceListener*> (this));
    c->getGVLService()->registerForNotification (static_cast<IVeloraGVLServiceListener*> (this));
    c->getKTService()->registerForNotification (static_cast<IVeloraKTServiceListener*> (this));
    c->getHPService()->registerForNotification (static_cast<IVeloraHPServiceListener*> (this));
    c->getSettingsService()->registerForNotification (static_cast<IVeloraSettingsServiceListener*> (this));
}

// Mirrors registerWith call for call. The same casts give the same base pointers that were
// registered, so a listener added there must also be added here.
void FakeHost::unregisterFrom (IVeloraRemoteCoordinator* c)
{
    c->unregisterFromNotification (static_cast<IVeloraRemoteServiceListener*> (this));
    c->getLibraryService()->unregisterFromNotification (static_cast<IVeloraLibraryServiceListener*> (this));
    c->getPlaybackService()->unregisterFromNotification (static_cast<IVeloraPlaybackServiceListener*> (this));
    c->getEqualizerService()->unregisterFromNotification (static_cast<IVeloraEqualizerServiceListener*> (this));
    c->getGVLService()->unregisterFromNotification (static_cast<IVeloraGVLServiceListener*> (this));
    c->getKTService()->unregisterFromNotification (static_cast<IVeloraKTServiceListener*> (this));
    c->getHPService()->unregisterFromNotification (static_cast<IVeloraHPServiceListener*> (this));
    c->getSettingsService()->unregisterFromNotification (static_cast<IVeloraSettingsServiceListener*> (this));
}

// Returns a copy made under the lock, so a test can walk the result while other threads go on
// recording.
std::vector<RecordedCall> FakeHost::calls() const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_calls;
}

// Compares slot names exactly and keeps the order of recording. An unknown or misspelt slot gives
// an empty vector, not an error.
std::vector<RecordedCall> FakeHost::callsTo (const std::string& slot) const
{
    std::lock_guard<std::mutex> lock (m_mutex);
    std::vector<RecordedCall> found;
    for (const RecordedCall& call : m_calls)
        if (call.slot == slot)
            found.push_back (call);
    return found;
}

// Takes no lock of its own: callsTo already locks m_mutex, and a std::mutex must not be locked
// twice by the same thread.
std::size_t FakeHost::count (const std::string& slot) const
{
    return callsTo (slot).size();
}

// Drops the recorded calls and nothing else. Failure values and the reaction stay in force, so a
// test can set the host up, clear it and then count from zero.
void FakeHost::clear()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_calls.clear();
}

// Sets the fallback for verbs without an entry of their own. Events that go through failableEvent
// never read it, so setFailure (5) makes handleSave report 5 but leaves onPlaybackControl alone.
void FakeHost::setFailure (int failed)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_failure = failed;
}

// Adds or replaces the entry for one slot. For verbs an entry of 0 still counts as an entry: after
// setFailure (5) and setFailure ("handleSave", 0), handleQuit reports 5 while handleSave leaves
// its flag untouched.
void FakeHost::setFailure (const std::string& slot, int failed)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_slotFailures[slot] = failed;
}

// Passing an empty function switches reactions off. A call that has already taken its copy in
// record still runs the earlier reaction.
void FakeHost::setReaction (Reaction reaction)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_reaction = std::move (reaction);
}

// Common path of every listener method. The reaction runs on the thread that made the call, and
// calls on several threads can run it at the same time, so a reaction must guard any state of its
// own.
void FakeHost::record (const char* slot, std::vector<std::string> args)
{
    RecordedCall call{ slot, std::move (args) };
    Reaction reaction;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        // Stored before the reaction runs, so the reaction already finds this call in calls(), and
        // calls it triggers on the same thread come later in the list. A copy is stored because
        // the local one is handed to the reaction and must survive a clear() or a growing vector.
        m_calls.push_back (call);
        // Works on a copy, so a reaction may call setReaction, even to replace itself, without
        // destroying the function that is running.
        reaction = m_reaction;
    }
    // Outside the lock: a reaction calls into the service, which may call back into this host.
    if (reaction)
        reaction (call);
}

// Path for callbacks that carry a failure flag. With a general failure of 3 and an entry of 7 for
// handleLogin, handleLogin writes 7 and handleQuit writes 3.
void FakeHost::verb (const char* slot, int& failed, std::vector<std::string> args)
{
    // Must finish before the lock below is taken, since record locks the same mutex. It also means
    // a reaction can call setFailure and still decide the outcome of the very call it reacts to.
    record (slot, std::move (args));
    std::lock_guard<std::mutex> lock (m_mutex);
    auto it = m_slotFailures.find (slot);
    // An entry for the slot wins even when it is 0; the general value counts only when there is no
    // entry.
    const int value = it != m_slotFailures.end() ? it->second : m_failure;
    // With 0 the flag is not written at all, so it keeps whatever value the caller passed in.
    if (value != 0)
        failed = value;
}

// Path for events that have no flag parameter. Only an entry for the slot itself counts here; the
// general failure is left out on purpose of the lookup, so failing all verbs does not fail these
// events too.
void FakeHost::failableEvent (const char* slot, std::vector<std::string> args)
{
    record (slot, std::move (args));
    int value = 0;
    {
        // The value is copied out in this block so that the lock is free again before the SDK is
        // called below.
        std::lock_guard<std::mutex> lock (m_mutex);
        auto it = m_slotFailures.find (slot);
        value = it != m_slotFailures.end() ? it->second : 0;
    }
    if (value != 0)
        VeloraRemoteSDK::setRequestFailed (value);
}

// The port arrives by non-const reference but is only read. The same holds for the other event
// arguments: the host itself changes none of them, and the failure flag of a verb is the one
// parameter it writes.
void FakeHost::onServicePublishSuccess (int& port)
{
    record ("onServicePublishSuccess", { argText (port) });
}

void FakeHost::onServicePublishError()
{
    record ("onServicePublishError", {});
}

// Flattens the struct into five texts: code, name, authenticated, disconnected, version. The name
// is made into a string directly rather than through argText, so the "(null)" text does not apply
// to it. The fields are not changed, so the host takes no decision on the request itself.
void FakeHost::onAuthenticationRequest (ConnectionData& connection)
{
    record ("onAuthenticationRequest",
            { argText (connection.code), std::string (connection.name), argText (connection.authenticated),
              argText (connection.disconnected), argText (connection.version) });
}

void FakeHost::onClientDisconnected (int& code)
{
    record ("onClientDisconnected", { argText (code) });
}

// Stores the code at index 0 and the flag as "true" or "false" at index 1.
void FakeHost::onAuthenticationStatus (int& code, bool& authenticated)
{
    record ("onAuthenticationStatus", { argText (code), argText (authenticated) });
}

void FakeHost::onVolumeChange (int& level)
{
    record ("onVolumeChange", { argText (level) });
}

void FakeHost::onMuteStateChange (bool& muted)
{
    record ("onMuteStateChange", { argText (muted) });
}

// Stores command, item and itemId in that order. A failure set for "onPlaybackControl" is reported
// through the SDK after the reaction has run.
void FakeHost::onPlaybackControl (PlaybackCommand& command)
{
    failableEvent ("onPlaybackControl",
                   { argText (command.command), argText (command.item), argText (command.itemId) });
}

// The track id may be null and is then stored as "(null)"; the position follows as a decimal
// number.
void FakeHost::onPlaybackSetPosition (const char*& trackId, int& position)
{
    failableEvent ("onPlaybackSetPosition", { argText (trackId), argText (position) });
}

void FakeHost::onVolumeRequest()
{
    record ("onVolumeRequest", {});
}

void FakeHost::onMuteStateRequest()
{
    record ("onMuteStateRequest", {});
}

void FakeHost::onPlaybackStateRequest()
{
    record ("onPlaybackStateRequest", {});
}

void FakeHost::onPlaybackModeRequest()
{
    record ("onPlaybackModeRequest", {});
}

// Goes through plain record, unlike onPlaybackControl, so a failure set for this slot has no
// effect. The same is true of onPlayPrevious.
void FakeHost::onPlayNext()
{
    record ("onPlayNext", {});
}

void FakeHost::onPlayPrevious()
{
    record ("onPlayPrevious", {});
}

// Stores just the mode member and can fail the request through its slot entry.
void FakeHost::onPlaybackModeChange (PlaybackMode& mode)
{
    failableEvent ("onPlaybackModeChange", { argText (mode.mode) });
}

void FakeHost::onEQEnableStateChange (bool& enabled)
{
    record ("onEQEnableStateChange", { argText (enabled) });
}

// Stores how many entries paramset has, not their values: a preset with ten entries gives "10" at
// index 2. The cast is needed because an unsigned size converts equally well to int and bool,
// which would make the argText call ambiguous.
void FakeHost::onEQPresetChanged (EQPreset& preset)
{
    record ("onEQPresetChanged",
            { argText (preset.name), argText (preset.id), argText (static_cast<int> (preset.paramset.size())) });
}

void FakeHost::onEQStateRequest()
{
    record ("onEQStateRequest", {});
}

void FakeHost::onEQPresetListRequest()
{
    record ("onEQPresetListRequest", {});
}

void FakeHost::onEQCurrentPresetRequest()
{
    record ("onEQCurrentPresetRequest", {});
}

// With no inputs, the record has an empty argument list; the failure flag is never part of the
// recorded arguments.
void FakeHost::handleGetEQPresetList (int& failed)
{
    verb ("handleGetEQPresetList", failed, {});
}

void FakeHost::handleGetEQPreset (int& failed)
{
    verb ("handleGetEQPreset", failed, {});
}

// Here enable is text, not a bool, so it is stored exactly as received and a null shows up as
// "(null)" instead of "false".
void FakeHost::handleSetEQPreset (const char*& enable, const char*& preset, int& failed)
{
    verb ("handleSetEQPreset", failed, { argText (enable), argText (preset) });
}

void FakeHost::onGVLEnableStateChange (bool& enabled)
{
    record ("onGVLEnableStateChange", { argText (enabled) });
}

// Stores name and id only, so unlike the equalizer event there is no third argument to check.
void FakeHost::onGVLPresetChanged (GVLPreset& preset)
{
    record ("onGVLPresetChanged", { argText (preset.name), argText (preset.id) });
}

void FakeHost::onGVLStateRequest()
{
    record ("onGVLStateRequest", {});
}

void FakeHost::onGVLPresetListRequest()
{
    record ("onGVLPresetListRequest", {});
}

void FakeHost::onGVLCurrentPresetRequest()
{
    record ("onGVLCurrentPresetRequest", {});
}

void FakeHost::onGVLGainRequest()
{
    record ("onGVLGainRequest", {});
}

// The gain is stored as a plain decimal, with a minus sign when negative: -3 becomes "-3".
void FakeHost::onGVLGainChange (int& gain)
{
    record ("onGVLGainChange", { argText (gain) });
}

void FakeHost::handleGetGVLPresetList (int& failed)
{
    verb ("handleGetGVLPresetList", failed, {});
}

void FakeHost::handleGetGVLPreset (int& failed)
{
    verb ("handleGetGVLPreset", failed, {});
}

// Same argument layout as handleSetEQPreset; the slot name is what tells the two apart in the
// records.
void FakeHost::handleSetGVLPreset (const char*& enable, const char*& preset, int& failed)
{
    verb ("handleSetGVLPreset", failed, { argText (enable), argText (preset) });
}

void FakeHost::onKTEnableStateChange (bool& enabled)
{
    record ("onKTEnableStateChange", { argText (enabled) });
}

void FakeHost::onKTPresetChanged (KTPreset& preset)
{
    record ("onKTPresetChanged", { argText (preset.name), argText (preset.id) });
}

void FakeHost::onKTStateRequest()
{
    record ("onKTStateRequest", {});
}

void FakeHost::onKTPresetListRequest()
{
    record ("onKTPresetListRequest", {});
}

void FakeHost::onKTCurrentPresetRequest()
{
    record ("onKTCurrentPresetRequest", {});
}

void FakeHost::handleGetKTPresetList (int& failed)
{
    verb ("handleGetKTPresetList", failed, {});
}

void FakeHost::handleGetKTPreset (int& failed)
{
    verb ("handleGetKTPreset", failed, {});
}

// Stores enable at index 0 and preset at index 1, and does not check whether the two fit together.
void FakeHost::handleSetKTPreset (const char*& enable, const char*& preset, int& failed)
{
    verb ("handleSetKTPreset", failed, { argText (enable), argText (preset) });
}

void FakeHost::onHPEnableStateChange (bool& enabled)
{
    record ("onHPEnableStateChange", { argText (enabled) });
}

void FakeHost::onHPPresetChanged (HPPreset& preset)
{
    record ("onHPPresetChanged", { argText (preset.name), argText (preset.id) });
}

void FakeHost::onHPStateRequest()
{
    record ("onHPStateRequest", {});
}

void FakeHost::onHPPresetListRequest()
{
    record ("onHPPresetListRequest", {});
}

void FakeHost::onHPCurrentPresetRequest()
{
    record ("onHPCurrentPresetRequest", {});
}

void FakeHost::handleGetHPPresetList (int& failed)
{
    verb ("handleGetHPPresetList", failed, {});
}

void FakeHost::handleGetHPPreset (int& failed)
{
    verb ("handleGetHPPreset", failed, {});
}

void FakeHost::handleSetHPPreset (const char*& enable, const char*& preset, int& failed)
{
    verb ("handleSetHPPreset", failed, { argText (enable), argText (preset) });
}

void FakeHost::onOutputDeviceListRequested()
{
    record ("onOutputDeviceListRequested", {});
}

// The one settings event that can fail its request, through an entry for this slot. The general
// failure does not reach it.
void FakeHost::onOutputDeviceListSet (const char*& name)
{
    failableEvent ("onOutputDeviceListSet", { argText (name) });
}

// The source is stored as the decimal text of its int value, so a test compares it with the same
// cast. The album, artist and playlist list requests use this layout as well.
void FakeHost::onTrackListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    record ("onTrackListRequested", { argText (index), argText (count), argText (static_cast<int> (source)) });
}

void FakeHost::onAlbumListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    record ("onAlbumListRequested", { argText (index), argText (count), argText (static_cast<int> (source)) });
}

void FakeHost::onArtistListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    record ("onArtistListRequested", { argText (index), argText (count), argText (static_cast<int> (source)) });
}

void FakeHost::onMoodListRequested()
{
    record ("onMoodListRequested", {});
}

void FakeHost::onMoodRequested (const char*& id)
{
    record ("onMoodRequested", { argText (id) });
}

void FakeHost::onTrackRequested (const char*& id)
{
    record ("onTrackRequested", { argText (id) });
}

void FakeHost::onPlaynextListRequested()
{
    record ("onPlaynextListRequested", {});
}

void FakeHost::onGenreListRequested()
{
    record ("onGenreListRequested", {});
}

// The id comes last here, after index and count, and there is no source argument.
void FakeHost::onGenreRequested (int& index, int& count, const char*& id)
{
    record ("onGenreRequested", { argText (index), argText (count), argText (id) });
}

void FakeHost::onPlaylistListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    record ("onPlaylistListRequested", { argText (index), argText (count), argText (static_cast<int> (source)) });
}

void FakeHost::onPlaylistRequested (const char*& id)
{
    record ("onPlaylistRequested", { argText (id) });
}

void FakeHost::onAlbumRequested (const char*& id)
{
    record ("onAlbumRequested", { argText (id) });
}

void FakeHost::onArtistRequested (const char*& id)
{
    record ("onArtistRequested", { argText (id) });
}

void FakeHost::addTrackToMyTrack (const char*& id)
{
    record ("addTrackToMyTrack", { argText (id) });
}

// Track id first, playlist id second. The verb handleAddItemToPlaylist has them the other way
// round, which matters when a test checks by index.
void FakeHost::addTrackToPlaylist (const char*& id, const char*& playlistId)
{
    record ("addTrackToPlaylist", { argText (id), argText (playlistId) });
}

void FakeHost::addArtistToMyArtist (const char*& id)
{
    record ("addArtistToMyArtist", { argText (id) });
}

void FakeHost::addAlbumToMyAlbum (const char*& id)
{
    record ("addAlbumToMyAlbum", { argText (id) });
}

void FakeHost::addPlaylistToMyPlaylist (const char*& id)
{
    record ("addPlaylistToMyPlaylist", { argText (id) });
}

void FakeHost::onCreatePlaylist (const char*& name)
{
    record ("onCreatePlaylist", { argText (name) });
}

// A slot of its own, apart from onDeleteMyPlaylist and the verb handleDeletePlaylist; a count for
// one does not include the others.
void FakeHost::onDeletePlaylist (const char*& id)
{
    record ("onDeletePlaylist", { argText (id) });
}

void FakeHost::onSearchRequest (const char*& term)
{
    record ("onSearchRequest", { argText (term) });
}

void FakeHost::onDeleteMyPlaylist (const char*& id)
{
    record ("onDeleteMyPlaylist", { argText (id) });
}

void FakeHost::onDeleteMyTrack (const char*& id)
{
    record ("onDeleteMyTrack", { argText (id) });
}

void FakeHost::onDeleteMyArtist (const char*& id)
{
    record ("onDeleteMyArtist", { argText (id) });
}

void FakeHost::onDeleteMyAlbums (const char*& id)
{
    record ("onDeleteMyAlbums", { argText (id) });
}

// The one library event without a flag that can still fail its request, by an entry set for this
// slot. Its neighbours use plain record and ignore such entries.
void FakeHost::onArtworkRequested (const char*& id)
{
    failableEvent ("onArtworkRequested", { argText (id) });
}

// The three texts are stored as received, the password included, at indexes 0 to 2.
void FakeHost::handleLogin (const char*& username, const char*& password, const char*& which, int& failed)
{
    verb ("handleLogin", failed, { argText (username), argText (password), argText (which) });
}

void FakeHost::handleGetLogin (int& failed)
{
    verb ("handleGetLogin", failed, {});
}

void FakeHost::handleLogout (int& failed)
{
    verb ("handleLogout", failed, {});
}

// Nothing is shut down here. The host records the call and may set the flag, so a test can go on
// after a quit request.
void FakeHost::handleQuit (int& failed)
{
    verb ("handleQuit", failed, {});
}

void FakeHost::handleSave (int& failed)
{
    verb ("handleSave", failed, {});
}

void FakeHost::handleGetUserStash (int& failed)
{
    verb ("handleGetUserStash", failed, {});
}

// Argument order is sku, url, title, mediaId. A missing value that arrives as null keeps its place
// as "(null)", so the later indexes do not shift.
void FakeHost::handleAddStashItem (const char*& sku, const char*& url, const char*& title, const char*& mediaId,
                                   int& failed)
{
    verb ("handleAddStashItem", failed, { argText (sku), argText (url), argText (title), argText (mediaId) });
}

void FakeHost::handleGetItemsForSkuId (const char*& sku, int& failed)
{
    verb ("handleGetItemsForSkuId", failed, { argText (sku) });
}

void FakeHost::handleRemoveStashItem (const char*& sku, int& failed)
{
    verb ("handleRemoveStashItem", failed, { argText (sku) });
}

// No download state is kept. Start, cancel, pause, resume and status are independent records, and
// a test can send them in any order.
void FakeHost::handleStartDownload (const char*& sku, int& failed)
{
    verb ("handleStartDownload", failed, { argText (sku) });
}

void FakeHost::handleCancelDownload (const char*& sku, int& failed)
{
    verb ("handleCancelDownload", failed, { argText (sku) });
}

void FakeHost::handlePauseDownload (const char*& sku, int& failed)
{
    verb ("handlePauseDownload", failed, { argText (sku) });
}

void FakeHost::handleResumeDownload (const char*& sku, int& failed)
{
    verb ("handleResumeDownload", failed, { argText (sku) });
}

void FakeHost::handleGetDownloadStatus (const char*& sku, int& failed)
{
    verb ("handleGetDownloadStatus", failed, { argText (sku) });
}

// The scan verbs and handleClearLocalCache store which unchanged and do not check it against a
// list of known values.
void FakeHost::handleScanFiles (const char*& which, int& failed)
{
    verb ("handleScanFiles", failed, { argText (which) });
}

void FakeHost::handleScanCancel (const char*& which, int& failed)
{
    verb ("handleScanCancel", failed, { argText (which) });
}

void FakeHost::handleScanGetProgress (const char*& which, int& failed)
{
    verb ("handleScanGetProgress", failed, { argText (which) });
}

void FakeHost::handleClearLocalCache (const char*& which, int& failed)
{
    verb ("handleClearLocalCache", failed, { argText (which) });
}

// Seven texts: id, index, count, sortBy, reverseSort, etag, filter. Numbers arrive as text here
// and are not parsed, so an index of "010" is stored as "010".
void FakeHost::handleGetLocalLibrary (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                      const char*& reverseSort, const char*& etag, const char*& filter, int& failed)
{
    verb ("handleGetLocalLibrary", failed,
          { argText (id), argText (index), argText (count), argText (sortBy), argText (reverseSort), argText (etag),
            argText (filter) });
}

// Like handleGetLocalLibrary but without an etag, so the filter sits at index 5 instead of 6.
void FakeHost::handleGetArtist (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                const char*& reverseSort, const char*& filter, int& failed)
{
    verb (
        "handleGetArtist", failed,
        { argText (id), argText (index), argText (count), argText (sortBy), argText (reverseSort), argText (filter) });
}

// Five texts, with neither etag nor filter; reverseSort at index 4 is the last one.
void FakeHost::handleGetAlbum (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                               const char*& reverseSort, int& failed)
{
    verb ("handleGetAlbum", failed,
          { argText (id), argText (index), argText (count), argText (sortBy), argText (reverseSort) });
}

void FakeHost::handleGetArtistInfo (const char*& id, int& failed)
{
    verb ("handleGetArtistInfo", failed, { argText (id) });
}

void FakeHost::handleGetAlbumInfo (const char*& id, int& failed)
{
    verb ("handleGetAlbumInfo", failed, { argText (id) });
}

void FakeHost::handleGetPlaylistInfo (const char*& id, int& failed)
{
    verb ("handleGetPlaylistInfo", failed, { argText (id) });
}

// The order is id, info, name, artwork, artist. As all are texts of the same type, swapping two
// would still compile and only show in a test's comparison.
void FakeHost::handleSetPlaylistInfo (const char*& id, const char*& info, const char*& name, const char*& artwork,
                                      const char*& artist, int& failed)
{
    verb ("handleSetPlaylistInfo", failed,
          { argText (id), argText (info), argText (name), argText (artwork), argText (artist) });
}

void FakeHost::handleGetDevices (int& failed)
{
    verb ("handleGetDevices", failed, {});
}

// Channels, sample rate and buffer size are stored as the text received, at indexes 1 to 3 behind
// the device.
void FakeHost::handleSetDevice (const char*& currentDevice, const char*& currentChannels,
                                const char*& currentSampleRate, const char*& currentBufferSize, int& failed)
{
    verb ("handleSetDevice", failed,
          { argText (currentDevice), argText (currentChannels), argText (currentSampleRate),
            argText (currentBufferSize) });
}

void FakeHost::handleGetOptions (int& failed)
{
    verb ("handleGetOptions", failed, {});
}

// Stores thirteen texts in parameter order, from checkForUpdates at 0 to mqa at 12; dsdGain, for
// example, is at index 8. Options that arrive as null stay in the list as "(null)", so the
// positions are fixed however few options are given.
void FakeHost::handleSetOptions (const char*& checkForUpdates, const char*& maxDownloads, const char*& addToITunes,
                                 const char*& createITunesPlaylist, const char*& retryTime, const char*& retryCount,
                                 const char*& dsdEnabled, const char*& dsdFilterEnabled, const char*& dsdGain,
                                 const char*& tidalQuality, const char*& upSample, const char*& bypassMode,
                                 const char*& mqa, int& failed)
{
    verb ("handleSetOptions", failed,
          { argText (checkForUpdates), argText (maxDownloads), argText (addToITunes), argText (createITunesPlaylist),
            argText (retryTime), argText (retryCount), argText (dsdEnabled), argText (dsdFilterEnabled),
            argText (dsdGain), argText (tidalQuality), argText (upSample), argText (bypassMode), argText (mqa) });
}

void FakeHost::handleGetAppConfig (int& failed)
{
    verb ("handleGetAppConfig", failed, {});
}

void FakeHost::handleSelectLocalDownloadLocation (int& failed)
{
    verb ("handleSelectLocalDownloadLocation", failed, {});
}

void FakeHost::handleGetLocalDownloadLocation (int& failed)
{
    verb ("handleGetLocalDownloadLocation", failed, {});
}

void FakeHost::handleSelectLocalArtworkLocation (const char*& id, int& failed)
{
    verb ("handleSelectLocalArtworkLocation", failed, { argText (id) });
}

void FakeHost::handleGetLocalArtworkLocation (const char*& id, int& failed)
{
    verb ("handleGetLocalArtworkLocation", failed, { argText (id) });
}

void FakeHost::handleAddToLibrary (const char*& id, int& failed)
{
    verb ("handleAddToLibrary", failed, { argText (id) });
}

// The state is not remembered: a later handleGetPlayState does not return it. A test that needs an
// answer sends one from its reaction.
void FakeHost::handleSetPlayState (const char*& state, int& failed)
{
    verb ("handleSetPlayState", failed, { argText (state) });
}

void FakeHost::handleGetPlayState (int& failed)
{
    verb ("handleGetPlayState", failed, {});
}

// The parent's uuid is the last text, at index 4, while the item's own uuid is at index 0.
void FakeHost::handleSetPlaybackItem (const char*& uuid, const char*& play, const char*& sortBy,
                                      const char*& reverseSort, const char*& parentuuid, int& failed)
{
    verb ("handleSetPlaybackItem", failed,
          { argText (uuid), argText (play), argText (sortBy), argText (reverseSort), argText (parentuuid) });
}

void FakeHost::handleShowTrackFile (const char*& uuid, int& failed)
{
    verb ("handleShowTrackFile", failed, { argText (uuid) });
}

void FakeHost::handleGetAvailableYearsForArtist (const char*& uuid, int& failed)
{
    verb ("handleGetAvailableYearsForArtist", failed, { argText (uuid) });
}

void FakeHost::handleGetNowPlaying (int& failed)
{
    verb ("handleGetNowPlaying", failed, {});
}

void FakeHost::handleSetHistory (const char*& history, int& failed)
{
    verb ("handleSetHistory", failed, { argText (history) });
}

void FakeHost::handleGetHistory (int& failed)
{
    verb ("handleGetHistory", failed, {});
}

void FakeHost::handleSearch (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                             int& failed)
{
    verb ("handleSearch", failed, { argText (which), argText (searchTerm), argText (index), argText (count) });
}

// Takes the same four texts as handleSearch. Failures are looked up by slot, so one search can be
// made to fail while the other succeeds.
void FakeHost::handleSearchTidal (const char*& which, const char*& searchTerm, const char*& index, const char*& count,
                                  int& failed)
{
    verb ("handleSearchTidal", failed, { argText (which), argText (searchTerm), argText (index), argText (count) });
}

// Stores uuid and id as two separate arguments, followed by removeFromComputer as text. No file or
// item is touched.
void FakeHost::handleDeleteItem (const char*& uuid, const char*& id, const char*& removeFromComputer, int& failed)
{
    verb ("handleDeleteItem", failed, { argText (uuid), argText (id), argText (removeFromComputer) });
}

void FakeHost::handleCreatePlaylist (const char*& name, int& failed)
{
    verb ("handleCreatePlaylist", failed, { argText (name) });
}

void FakeHost::handleDeletePlaylist (const char*& uuid, int& failed)
{
    verb ("handleDeletePlaylist", failed, { argText (uuid) });
}

// Playlist first, item second, as in the remove and move verbs below.
void FakeHost::handleAddItemToPlaylist (const char*& playlistUuid, const char*& itemUuid, int& failed)
{
    verb ("handleAddItemToPlaylist", failed, { argText (playlistUuid), argText (itemUuid) });
}

void FakeHost::handleRemoveItemFromPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                             const char*& removeFromComputer, int& failed)
{
    verb ("handleRemoveItemFromPlaylist", failed,
          { argText (playlistUuid), argText (itemUuid), argText (removeFromComputer) });
}

// The target position is text at index 2 and is not checked for being a number or within the
// playlist.
void FakeHost::handleMoveItemInPlaylist (const char*& playlistUuid, const char*& itemUuid, const char*& toPosition,
                                         int& failed)
{
    verb ("handleMoveItemInPlaylist", failed, { argText (playlistUuid), argText (itemUuid), argText (toPosition) });
}

// Recorded like any other verb, so heartbeats also appear in calls(). A test that compares a
// sequence can use callsTo to look at one slot alone.
void FakeHost::handleGetHeartbeat (int& failed)
{
    verb ("handleGetHeartbeat", failed, {});
}

void FakeHost::handleInputMode (const char*& enabled, int& failed)
{
    verb ("handleInputMode", failed, { argText (enabled) });
}

void FakeHost::handleDeviceWindow (int& failed)
{
    verb ("handleDeviceWindow", failed, {});
}

// Stores which as received; an unknown direction is recorded and not refused.
void FakeHost::handleNavigation (const char*& which, int& failed)
{
    verb ("handleNavigation", failed, { argText (which) });
}

} // namespace test
} // namespace velora
