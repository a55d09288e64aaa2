#pragma once

#include "remote/RemoteHost.h"
#include "remote/RemoteRequestGate.h"
#include "remote/VeloraRemoteManagerTavo.h"

#include "core/CRankedLock.h"
#include "core/LockRanks.h"
#include "engine/CPlayedBlockLog.h"

#include "VeloraRemoteSDK.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

class VeloraRemoteListener;
class CMirelFilePlayerAudioProcessor;
class MLMEQAudioProcessor;
class MirelMeterAudioProcessor;

/** The program's side of the remote-control SDK. Made once by the application at start-up (on the
    message thread), it registers its listener object with the SDK's coordinator and services,
    opens the REST service, watches the player's parameters to push their changes into the SDK's
    status sections, answers the requests that the listener object forwards, and at quit tells the
    page "quit" and closes the REST service.

    Requests arrive on the HTTP server's threads, several at once. Each one is counted in by the
    request gate; the destructor closes the gate, unregisters the listener object, and waits until
    no request is in flight before anything is deleted. */
class VeloraRemoteManager : public juce::Value::Listener, public juce::ChangeListener, public juce::ChangeBroadcaster
{
public:
    VeloraRemoteManager (IRemoteHost& host, IRemoteLibrary& library);
    ~VeloraRemoteManager() override;

    /** The bridge, or null before it exists. */
    static VeloraRemoteManager* getInstance();

    /** The quit's first step, on the message thread before anything of the program shuts down:
        the heartbeat's navigation word becomes "quit". From now on the heartbeat is answered from
        the state as it is now (the rest of the quit takes the library and the artwork away): each
        client's next heartbeat carries "quit", later ones fail. Every other request is refused
        while the program quits. */
    void beginQuit();
    /** True once the clients that poll the heartbeat have been told "quit": every client that
        polled it (its last two requests at most kQuitPollingMs apart, the last one at most that
        long before beginQuit) has asked again since, or kQuitTellLimitMs have passed since
        beginQuit. A client that asks less often is not waited for: the wait would hardly ever
        reach it. True when no quit began. */
    bool isQuitTold() const;
    /** The quit's last step for the REST service: waits until isQuitTold (woken by the heartbeat
        that tells the last client), then closes the gate and the service (the service's close is
        bounded). Once only; a bridge whose quit never began closes at once. */
    void finishQuit();
    /** beginQuit and finishQuit at once, for owners without a quit of their own; always 0. */
    int sendQuit();
    /** How long the quit waits for the heartbeat's clients to be told, and how often a client
        asks that it waits for; tests lengthen both, so that only the clients' requests decide. */
    void setQuitTellLimits (int waitMs, int pollingMs)
    {
        m_quitTellLimitMs = waitMs;
        m_quitPollingMs = pollingMs;
    }
    static constexpr int kQuitTellLimitMs = 950;
    static constexpr int kQuitPollingMs = 2000;
    /** Lets no new request in, gives up the purchases-service requests in flight and waits up to
        the limit for the requests inside the bridge to end; false when some still run (the
        bridge must then not be deleted). */
    bool waitForRequestsToEnd (int timeoutMs);
    juce::String getNavigation() const;
    void setNavigation (const juce::String& word);
    /** Downloads of the purchases' queue in progress. */
    int getNumRunningDownloads() const { return m_downloadManager.getNumRunningDownloads(); }
    int pairWithCode (int) { return 0; }
    void unpair (int) {}

    // State push (message thread) and authentication (request thread).
    void valueChanged (juce::Value& value) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    int watchParameters();
    void sendInitialState (int code, bool authenticated);
    /** Tells the status poll every section the bridge keeps (volume, mute, play state and mode,
        outputs, equaliser), so that a client that polls first is given the whole state. */
    void pushWholeState();
    void clientDisconnected (int code);
    bool isRemoteActive() const { return m_remoteActive.load(); }

    // The pending library request, replayed when the library reports "Done Scanning".
    void setPendingItemRequest (const juce::String& id, int index, int count, int source);
    void setPendingListRequest (int kind, int index, int count, int source);
    juce::String getPendingItemId() const;

    // Purchases service login, the purchases and their downloads.
    void setTavoHost (IRemoteTavoHost* host) { m_tavoHost = host; }
    CDownloadManager& getDownloadManager() { return m_downloadManager; }
    void handleLogin (const juce::String& user, const juce::String& password, const juce::String& service, int& failed);
    void handleGetLogin (int& failed);
    void handleLogout (int& failed);
    void handleGetUserStash (int& failed);
    void handleAddStashItem (const juce::String& sku, const juce::String& url, const juce::String& title,
                             const juce::String& mediaId, int& failed);
    void handleGetItemsForSkuId (const juce::String& sku, int& failed);
    void handleRemoveStashItem (const juce::String& sku, int& failed);
    void handleStartDownload (const juce::String& sku, int& failed);
    void handleCancelDownload (const juce::String& sku, int& failed);
    void handlePauseDownload (const juce::String& sku, int& failed);
    void handleResumeDownload (const juce::String& sku, int& failed);
    void handleGetDownloadStatus (int& failed);

    // Scan, cache and application commands.
    void handleQuit (int& failed);
    void handleSave (int& failed);
    void handleScanFiles (const juce::String& which, int& failed);
    void handleScanCancel (const juce::String& which, int& failed);
    void handleScanGetProgress (const juce::String& which, int& failed);
    void handleClearLocalCache (const juce::String& which, int& failed);

    // Equaliser and module presets.
    void handleGetEQPresetList (int& failed);
    void handleGetEQPreset (int& failed);
    void handleSetEQPreset (const juce::String& enable, const juce::String& preset, int& failed);
    void handleGetHPPresetList (int& failed);
    void handleGetHPPreset (int& failed);
    void handleSetHPPreset (const juce::String& enable, const juce::String& preset, int& failed);
    void handleGetGVLPresetList (int& failed);
    void handleGetGVLPreset (int& failed);
    void handleSetGVLPreset (const juce::String& enable, const juce::String& preset, int& failed);
    void handleGetKTPresetList (int& failed);
    void handleGetKTPreset (int& failed);
    void handleSetKTPreset (const juce::String& enable, const juce::String& preset, int& failed);
    void eqEnableStateChange (bool enabled);
    void eqPresetChanged (const EQPreset& preset);
    void eqStateRequest();
    void eqPresetListRequest();
    void eqCurrentPresetRequest();

    // Devices and output.
    void handleGetDevices (int& failed);
    void handleSetDevice (const juce::String& device, const juce::String& channels, const juce::String& rate,
                          const juce::String& bufferSize, int& failed);
    void outputDeviceListRequested();
    // False when no output of that name opened (the request then fails).
    bool outputDeviceListSet (const juce::String& name);

    // Options, configuration and locations.
    void handleGetOptions (int& failed);
    void handleSetOptions (const juce::String& checkForUpdates, const juce::String& maxDownloads,
                           const juce::String& addToITunes, const juce::String& createITunesPlaylist,
                           const juce::String& retryTime, const juce::String& retryCount,
                           const juce::String& dsdEnabled, const juce::String& dsdFilterEnabled,
                           const juce::String& dsdGain, const juce::String& tidalQuality, const juce::String& upSample,
                           const juce::String& bypassMode, const juce::String& mqa, int& failed);
    void handleGetAppConfig (int& failed);
    void handleSelectLocalDownloadLocation (int& failed);
    void handleGetLocalDownloadLocation (int& failed);
    void handleSelectLocalArtworkLocation (const juce::String& id, int& failed);
    void handleGetLocalArtworkLocation (const juce::String& id, int& failed);

    // Heartbeat.
    void handleGetHeartbeat (int& failed);

    // Transport (the playback listener's operations).
    void volumeChange (int level);
    void muteStateChange (bool muted);
    // Play, pause, move and mode answer false when they could not be carried out (an item that
    // names nothing, a position outside the track, a mode that is none of the four): the request
    // then fails.
    bool playbackControl (const PlaybackCommand& command);
    bool playbackSetPosition (const juce::String& trackId, int position);
    void volumeRequest();
    void muteStateRequest();
    void playbackStateRequest();
    void playbackModeRequest();
    /** True while an audio output is open (any thread). */
    bool isAudioOutputOpen() const;
    /** The heartbeat's line, and its start, after a play refused for want of an output. */
    static constexpr const char* kCannotPlayText = "Cannot play: no audio output is open";
    /** The failure code of a play refused for want of an output (the reply says so). */
    static constexpr int kFailedNoAudioOutput = 2;
    void playNext();
    void playPrevious();
    bool playbackModeChange (int mode);

    // Play state, playback items and small page requests.
    void handleSetPlayState (const juce::String& state, int& failed);
    void handleGetPlayState (int& failed);
    void handleSetPlaybackItem (const juce::String& uuid, const juce::String& play, const juce::String& sortBy,
                                const juce::String& reverseSort, const juce::String& parentUuid, int& failed);
    void handleShowTrackFile (const juce::String& uuid, int& failed);
    void handleGetAvailableYearsForArtist (const juce::String& uuid, int& failed);
    void handleGetNowPlaying (int& failed);
    void handleInputMode (const juce::String& enabled, int& failed);
    void handleGetHistory (int& failed);
    void chooseFolderToAdd (const juce::String& id, int& failed);

    // Library lists, browsing, details, search and playlist editing.
    /** handleGetLocalLibrary's failure value for "the list has not changed since that etag". */
    static constexpr int kLocalLibraryNotModified = 8;
    void handleGetLocalLibrary (const juce::String& id, const juce::String& index, const juce::String& count,
                                const juce::String& sortBy, const juce::String& reverseSort, const juce::String& etag,
                                const juce::String& filter, int& failed);
    void getLocalTracks (const juce::String& index, const juce::String& count, const juce::String& sortBy,
                         const juce::String& reverseSort, const juce::String& filter, int& failed,
                         bool asLocalLibraryAnswer);
    void getLocalArtists (const juce::String& index, const juce::String& count, const juce::String& sortBy,
                          const juce::String& reverseSort, const juce::String& filter, int& failed,
                          bool asLocalLibraryAnswer);
    void getLocalAlbums (const juce::String& index, const juce::String& count, const juce::String& sortBy,
                         const juce::String& reverseSort, const juce::String& filter, int& failed,
                         bool asLocalLibraryAnswer);
    void getLocalPlaylists (const juce::String& index, const juce::String& count, const juce::String& sortBy,
                            const juce::String& reverseSort, const juce::String& filter, int& failed,
                            bool asLocalLibraryAnswer);
    // The streaming catalogue's lists: loaded up to the page asked for, then paged as the local ones.
    void getTracklistForId (int id, const juce::String& index, const juce::String& count, const juce::String& sortBy,
                            const juce::String& reverseSort, const juce::String& filter, int& failed,
                            bool asLocalLibraryAnswer);
    void getAlbums (int id, const juce::String& index, const juce::String& count, const juce::String& sortBy,
                    const juce::String& reverseSort, const juce::String& filter, int& failed,
                    bool asLocalLibraryAnswer);
    void getPlaylists (int id, const juce::String& index, const juce::String& count, const juce::String& sortBy,
                       const juce::String& reverseSort, const juce::String& filter, int& failed,
                       bool asLocalLibraryAnswer);
    void getArtists (int id, const juce::String& index, const juce::String& count, const juce::String& sortBy,
                     const juce::String& reverseSort, const juce::String& filter, int& failed,
                     bool asLocalLibraryAnswer);
    // Genres, moods and the user's catalogue playlists.
    void onGenreListRequested();
    void onGenreRequested (int index, int count, const juce::String& id);
    void onMoodListRequested();
    void onMoodRequested (const juce::String& id);
    void onCreatePlaylist (const juce::String& name);
    void onDeletePlaylist (const juce::String& id);
    void onDeleteMyPlaylist (const juce::String& id);
    /** Adds the track (node 29, by uuid), artist (27, catalogue id), album (28, a list's uuid or a
        catalogue id) or playlist (26, a list's uuid) to the user's catalogue favourites. */
    void addToCatalogueFavourites (int node, const juce::String& id);
    /** True when the catalogue is switched on and a catalogue user is stored. */
    static bool isTidalUserSet();
    /** The items of one kind of a catalogue search (kind: 18 tracks, 19 artists, 20 albums, 21
        playlists; only that kind's list is filled). */
    struct RemoteSearchItems
    {
        int kind = 0;
        std::vector<Artist*> artists;
        std::vector<Album*> albums;
        std::vector<Track*> tracks;
        std::vector<Playlist*> playlists;
    };
    /** Runs the catalogue search and makes its items (source 8); false when the search failed. */
    bool searchTidalItems (const juce::String& searchTerm, const juce::String& index, const juce::String& count,
                           RemoteSearchItems& found, int& failed);

    void onTrackListRequested (int& index, int& count, int& source);
    void onAlbumListRequested (int& index, int& count, int& source);
    void onArtistListRequested (int& index, int& count, int& source);
    void onPlaylistListRequested (int& index, int& count, int& source);
    void onTrackRequested (const juce::String& id);
    void onPlaynextListRequested();
    void onPlaylistRequested (const juce::String& id);
    void onAlbumRequested (const juce::String& id);
    void onArtistRequested (const juce::String& id);
    void onSearchRequest (const juce::String& term);
    // False when the id names no item whose picture could be asked for.
    bool onArtworkRequested (const juce::String& id);
    void handleGetArtist (const juce::String& id, const juce::String& index, const juce::String& count,
                          const juce::String& sortBy, const juce::String& reverseSort, const juce::StringArray& years,
                          int& failed);
    void handleGetAlbum (const juce::String& id, const juce::String& index, const juce::String& count,
                         const juce::String& sortBy, const juce::String& reverseSort, int& failed);
    void handleGetArtistInfo (const juce::String& id, int& failed);
    void handleGetAlbumInfo (const juce::String& id, int& failed);
    void handleGetPlaylistInfo (const juce::String& id, int& failed);
    void handleSetPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                                const juce::String& artwork, const juce::String& artist, int& failed);
    void handleSearch (const juce::String& which, const juce::String& searchTerm, const juce::String& index,
                       const juce::String& count, int& failed);
    void handleSearchTidal (const juce::String& which, const juce::String& searchTerm, const juce::String& index,
                            const juce::String& count, int& failed);
    void handleDeleteItem (const juce::String& uuid, const juce::String& id, const juce::String& removeFromComputer,
                           int& failed);
    void handleCreatePlaylist (const juce::String& name, int& failed);
    /** A playlist of the user's own, named `name`; null, with failed set as handleCreatePlaylist
        sets it, when the name is unreadable or taken. */
    std::shared_ptr<CTrackList> createLocalPlaylist (const juce::String& name, int& failed);
    void handleRemoveItemFromPlaylist (const juce::String& playlistUuid, const juce::String& itemUuid,
                                       const juce::String& deleteItem, int& failed);
    void deletePlaylist (const juce::String& id, int& failed);
    void addItemToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed);
    void moveItemInPlaylist (const juce::String& playlistId, const juce::String& itemId, int toPosition, int& failed);

    /** Opens the device-settings window on the message thread and waits for it. */
    void openDeviceWindow();
    /** Makes the device list again from what the system has now, unless a track plays (the list
        is then kept as it is). False when it was kept or there is no list. */
    bool rescanDeviceListUnlessPlaying();

    // Track orders (in place; no change message).
    static void sortTracksByTitle (CTrackList* list, bool reverse);
    static void sortTracksByAlbum (CTrackList* list, bool reverse);
    static void sortTracksByArtist (CTrackList* list, bool reverse);
    static void sortTracksBySetAndTrack (CTrackList* list, bool reverse);
    /** The order of a track-list request's sort key (1 title, 2 album, 3 artist, 4 set and
        track; others leave the order). */
    static void sortTracks (CTrackList* list, int key, bool reverse);
    /** Tracks by SetIndex alone (stable). */
    static void sortTracksBySetIndex (CTrackList* list, bool reverse);

    /** An album item as it is about to be made: the list it comes from and the two names the item
        will carry (an artist's album carries the artist's name, not the list's). */
    struct AlbumItemKeys
    {
        CTrackList* list = nullptr;
        juce::String artistName, albumName;
    };
    /** The largest number of artist or album items the orders below sort; a longer vector keeps
        its order, since the remote pages it anyway. */
    static constexpr size_t kMaxSortedItems = 3000;
    /** The failures of a playlist name that the service words for the user: a name another
        playlist has, and one that is empty, only blanks, or longer than kMaxPlaylistNameLength. */
    static constexpr int kPlaylistNameExists = -1;
    static constexpr int kPlaylistNameUnreadable = -3;
    static constexpr int kMaxPlaylistNameLength = 200;
    // Item orders: stable, by the library's reading order of names (naturalCompare), in place.
    static void sortAlbumItemsByArtistThenName (std::vector<AlbumItemKeys>& albums, bool reverse);
    static void sortAlbumItemsByArtist (std::vector<AlbumItemKeys>& albums, bool reverse);
    static void sortAlbumItemsByName (std::vector<AlbumItemKeys>& albums, bool reverse); // no limit
    static void sortArtistItemsByName (std::vector<RemoteArtistNode>& artists, bool reverse);

    /** Play state the page is to take next time it asks (PlayState value), -1 for none. */
    std::atomic<int> m_pendingPlayState{ -1 };

    RemoteRequestGate& getGate() { return m_gate; }
    /** The longest a request waits for the user to answer a chooser that it opened; the request is
        then answered with the current setting, and the choice, when made, still applies. */
    std::atomic<int> m_chooserWaitMs{ 60000 };
    /** Set while the chooser of music to add is open (the add request was answered already). */
    std::atomic<bool> m_choosingFolderToAdd{ false };
    IRemoteHost& getHost() { return m_host; }
    IRemoteLibrary& getLibrary() { return m_library; }
    IVeloraRemoteCoordinator* getCoordinator() const { return m_coordinator.load(); }
    /** The port the REST service listens on; 0 while it does not. */
    int getServicePort() const
    {
        auto* coordinator = m_coordinator.load();
        return coordinator != nullptr ? coordinator->getListeningPort() : 0;
    }

    CMirelFilePlayerAudioProcessor* getFilePlayer();
    MLMEQAudioProcessor* getEqualiser();
    MirelMeterAudioProcessor* getOutputStage();

private:
    void registerListener();
    void unregisterListener();
    void recomputeRemoteActive();
    IVeloraLibraryService* libraryService();
    /** The playback state and the current track as the listener hears them (the output plays what
        the player rendered a block and the device's latency earlier). */
    void pushPlaybackState (bool withMeters);
    void pushCurrentTrack();
    /** After a push: while the output has not reached the player's own state, keeps looking and
        pushes again when what is heard changes. */
    void followHeardStateFrom (const CPlayedBlockLog::Heard& pushed);
    void followWhileBehind (const CPlayedBlockLog::Heard& heard);
    void followHeardState();
    void replayPendingRequest();
    /** Marks a load on a remote's behalf ("Done Scanning" 0, "Remote Calling" 1) and asks the
        library to load the category from offset. */
    void startCatalogueLoad (int category, int offset);
    /** The lists of a catalogue category's collection when they reach the page (and a first page
        has been stored); else records the request, starts the category's load and answers false. */
    bool catalogueListsForPage (int category, int index, int count, int source,
                                std::vector<std::shared_ptr<CTrackList>>& lists);
    bool buildPreset (int index, EQPreset& preset, std::string& nameStore);

    /** The equaliser as it sounds: its switch, and the preset whose bands are the live ones: the
        stored preset chosen while its bands are unchanged, else the custom one (remotes' number
        16), named as a remote posted it while those are the bands it posted, else "Custom". */
    struct EqualiserState
    {
        bool enabled = false;
        int id = -1;
        juce::String name;
        std::vector<EQParamValue> bands;
    };
    /** False without an equaliser. Any thread. */
    bool readEqualiser (EqualiserState& out);
    /** The state as an EQPreset (its name held by nameStore). */
    static void toPreset (const EqualiserState& state, EQPreset& preset, std::string& nameStore);
    /** Tells the status poll the equaliser as it sounds, when that changed, and keeps its switch
        and stored preset for the next start: whichever control changed it (the page, a remote, a
        posted preset, the native editor). Message thread. */
    void pushEqualiser();
    /** Makes a stored preset the equaliser's, its bands and all (any thread; the bands are
        loaded on the message thread). */
    void selectStoredPreset (int index);
    void stopPlayer();

    IRemoteHost& m_host;
    IRemoteLibrary& m_library;
    RemoteRequestGate m_gate;
    std::unique_ptr<VeloraRemoteListener> m_listener;
    std::atomic<IVeloraRemoteCoordinator*> m_coordinator{ nullptr };
    bool m_listenerRegistered = false;

    juce::CriticalSection m_searchLock;
    mutable juce::CriticalSection m_stateLock; // navigation word, pending request, clients
    // Under m_stateLock: the bands a remote posted last, as they then sounded, and their name, which
    // is theirs alone (bands changed since are the custom preset's with no name of their own).
    EqualiserState m_postedBands;
    // The message thread's: the equaliser as last told, so that a preset's twenty values, each
    // heard apart, push it once.
    EqualiserState m_toldEqualiser;
    bool m_equaliserTold = false;
    std::atomic<bool> m_remoteActive{ false };
    std::set<int> m_authenticatedClients;
    bool m_pairedActive = false;

    int m_pendingKind = 0;
    juce::String m_pendingId;
    int m_pendingIndex = 0;
    int m_pendingSource = 0;
    int m_pendingCount = 0;

    // The stored main gain last pushed to the status poll (message thread only).
    double m_lastPushedGain = -1000.0;
    double m_lastPosition = 0.0;
    juce::String m_navigation;
    /** The heartbeat's passing values (the navigation word and the library's change flags) are
        told to each client once (under m_stateLock). Each value set is numbered; a client is told
        the values numbered after those it was told last. That number is the one the SDK notes for
        the client (VeloraRemoteSDK::getRequestClientNote), in its one table of clients, which also
        says who polls the heartbeat (getHeartbeatClients). A client it does not know (new, or
        forgotten after a while without requests) is told those that no client was told yet (so a
        page that reloads on a word, and asks anew, is not told it again). */
    struct OneShots
    {
        std::uint64_t numbered = 0; // the number of the latest value set
        std::uint64_t toldUpTo = 0; // the latest number some client was told
        std::uint64_t navigation = 0, tracks = 0, artists = 0, albums = 0, playlists = 0;
    };
    struct ToldOnce
    {
        juce::String navigation;
        IRemoteHost::LibraryChanges changes;
    };
    /** What the client of the request that runs on this thread was told last (under m_stateLock). */
    std::uint64_t toldToRequestClient() const;
    /** The passing values due to the client of the request that runs on this thread, now marked
        told to it. */
    ToldOnce takeOneShotsForRequestClient();
    /** The heartbeat's answer (its JSON text): what the player, the output and the library show
        now, with the passing values given. */
    std::string heartbeatAnswer (const ToldOnce& told);
    /** A heartbeat while the program quits: the answer of beginQuit with "quit" for a client not
        told yet; false for one that was (its request fails). */
    bool answerHeartbeatWhileQuitting();
    OneShots m_oneShots;
    /** The SDK's table of clients is the process's and outlives a bridge (tests make several): the
        number noted for a client carries the bridge that noted it, so another bridge's note names
        a client this one does not know. */
    const std::uint64_t m_noteGeneration;
    std::uint64_t noteOf (std::uint64_t told) const { return (m_noteGeneration << 48) | told; }

    struct QuitTelling
    {
        bool begun = false;
        bool finished = false;
        juce::uint32 beganMs = 0;
        std::uint64_t word = 0;               // the number of the navigation word "quit"
        std::vector<std::uint64_t> waitedFor; // the clients that polled the heartbeat then
        std::string heartbeat;                // the answer as the quit began, telling "quit"
    };
    QuitTelling m_quit; // under m_stateLock
    // Under m_stateLock: the quit's wait is over (none began, it ended, or its limit passed); every
    // client it waits for was told.
    bool quitWaitOver() const;
    bool waitedForClientsTold() const;
    juce::WaitableEvent m_quitHeartbeatAnswered;
    std::atomic<int> m_quitTellLimitMs{ kQuitTellLimitMs };
    std::atomic<int> m_quitPollingMs{ kQuitPollingMs };
    std::atomic<bool> m_optionsRequested{ false };

    std::vector<std::pair<CParamSet*, int>> m_watched;

    struct HeardFollower : public juce::Timer
    {
        explicit HeardFollower (VeloraRemoteManager& m) : manager (m) {}
        void timerCallback() override { manager.followHeardState(); }
        VeloraRemoteManager& manager;
    };
    static constexpr int kHeardFollowIntervalMs = 10;
    static constexpr int kHeardFollowSlowIntervalMs = 200;
    static constexpr juce::uint32 kHeardFollowPatienceMs = 2000;
    HeardFollower m_heardFollower{ *this };
    juce::uint32 m_heardFollowStarted = 0;
    int m_pushedHeardState = -1, m_pushedHeardIndex = -1, m_pushedTrackIndex = -1;

    // The purchases account and the download queue (VeloraRemoteManagerTavo.cpp).
    void initialiseDownloads();
    void shutdownDownloads();
    /** Where the downloads of a media id lie, to reveal: the first download of that id with a
        folder that exists ends the search; otherwise the existing folders of the items of that id
        in every download. Copied under the instances lock. */
    juce::StringArray findDownloadFolders (const juce::String& mediaId);
    /** The signed-in user's credentials, copied under the user lock. */
    void copyUser (CTavoUser& copy);
    /** Keeps the token, user id and digest a request obtained, while the same user is signed in. */
    void keepRequestResults (const CTavoUser& asked);
    /** The queue items of the purchase, asked on a copy of the credentials (returned in asked). */
    bool requestQueueItems (const juce::String& sku, std::vector<std::unique_ptr<CDLQueueItem>>& items,
                            CTavoUser& asked);
    // The account and the download queue; ownership and lock order in CDownloadManager.h.
    // m_downloadLock (one purchase added at a time) comes before m_userLock (m_user's credentials:
    // held by login, stored login and logout for their whole run, otherwise only to copy the
    // credentials in or out), which comes before the download manager's locks.
    CRankedLock m_downloadLock{ LockRank::kRemoteDownloadAdd, "VeloraRemoteManager::m_downloadLock" };
    CRankedLock m_userLock{ LockRank::kRemoteTavoUser, "VeloraRemoteManager::m_userLock" };
    CTavoSession m_session;
    CTavoUser m_user;
    CDownloadManager m_downloadManager;
    std::atomic<IRemoteTavoHost*> m_tavoHost{ nullptr };

    /** A sorted order of the local tracks, kept while the list, its size and the library's change
        stamps stay the same: a sorted page then costs a page, not a sort of the whole library. */
    struct SortedTracks
    {
        juce::Uuid source; // the list the order was made of
        juce::String stamp;
        std::vector<std::shared_ptr<CTrack>> order;
    };
    // One page of a list as items, stored as the local-library answer or in the "library" section.
    void sendTrackPage (const std::vector<std::shared_ptr<CTrack>>& tracks, juce::int64 first, juce::int64 end,
                        juce::int64 size, int total, bool asLocalLibraryAnswer);
    void sendAlbumPage (const std::vector<CTrackList*>& lists, const juce::String& index, const juce::String& count,
                        int total, const juce::String& sortBy, const juce::String& reverseSort,
                        bool asLocalLibraryAnswer);
    void sendPlaylistPage (const std::vector<CTrackList*>& lists, const juce::String& index, const juce::String& count,
                           int total, const juce::String& sortBy, const juce::String& reverseSort,
                           bool asLocalLibraryAnswer);
    void sendAlbumItems (const std::vector<CTrackList*>& page, juce::int64 size, int total, bool asLocalLibraryAnswer);
    void sendPlaylistItems (const std::vector<CTrackList*>& page, juce::int64 size, int total,
                            bool asLocalLibraryAnswer);
    /** A page of "Local Albums" or "Local Playlists" (sorted as sortBy asks) as the answer. */
    void sendLocalListPage (int nodeId, bool local, const juce::String& index, const juce::String& count,
                            const juce::String& sortBy, const juce::String& reverseSort, bool asLocalLibraryAnswer);
    /** Copies of the lists of a page of a local node, and the node's number of lists: only the
        page's lists are copied out of the library, in the kept order of the sort key (0 the node's
        own order). False when the node changed under each try. */
    bool readLocalListPage (int nodeId, int sortKey, bool reverse, const juce::String& index, const juce::String& count,
                            std::vector<std::shared_ptr<CTrackList>>& copies, juce::int64& size);
    void sendArtistPage (std::vector<RemoteArtistNode> artists, const juce::String& index, const juce::String& count,
                         int total, const juce::String& reverseSort, bool asLocalLibraryAnswer);

    /** The order of the local tracks for a sort key and direction: the kept one while it was made
        of the list read (same uuid and size) at the same change stamps, else a new one. */
    std::shared_ptr<const SortedTracks> sortedLocalTracks (const RemoteTrackPage& read, int key, bool reverse);
    /** A sorted order of the lists of a local node (their positions and uuids), kept while the
        node's lists are still those it was made of (read: each one's uuid, name and artist and
        the library's change stamp of them, checked by the page's read). */
    struct SortedLists
    {
        RemoteListKeys read;
        std::vector<RemoteListAt> order;
    };
    /** The kept order of a node's lists for a sort key and direction, or (renew, or none kept) a
        new one made from the lists' names and artists. */
    std::shared_ptr<const SortedLists> sortedLocalLists (int nodeId, int sortKey, bool reverse, bool renew);
    std::mutex m_sortedTracksLock; // the kept orders of tracks and lists
    std::map<std::pair<int, bool>, std::shared_ptr<const SortedTracks>> m_sortedTracks;
    std::map<std::tuple<int, int, bool>, std::shared_ptr<const SortedLists>> m_sortedLists;
};

/** The playback state's `state` for remotes, from the heard state: 1 while a track is played or
    paused (fading out to a stop or a pause included), else 0. The status poll and
    playback/getplayerstate both answer it. */
int remotePlaybackState (const CPlayedBlockLog::Heard& heard);

/** Fills the track, duration and elapsed time of a playback state from the heard state (the
    player's getHeardState; read under the player's lock); state becomes 0 when there is no track. The track id is a
   new[] text that the caller deletes with delete[]. */
void setCurrentDurationAndElapsed (PlaybackState& state, CMirelFilePlayerAudioProcessor* player,
                                   const CPlayedBlockLog::Heard& heard);

/** SDK item fillers. False, and nothing set, for a null argument. */
bool fillTrackItem (CTrack* track, Track* item, IRemoteLibrary* library);
bool fillAlbumItem (CTrackList* list, Album* item, IRemoteLibrary* library);
bool fillPlaylistItem (CTrackList* list, Playlist* item, IRemoteLibrary* library);
bool fillArtistItem (const RemoteArtistNode& artist, Artist* item);
bool fillNoTracksItem (Track* item);
bool fillNoAlbumItem (Album* item);
bool fillNoPlaylistsItem (Playlist* item);
bool fillNoArtistItem (Artist* item);
