#pragma once

#include "ArtworkFile.h"
#include "BonjourNotifier.h"
#include "ClientTable.h"
#include "ConnectionLimits.h"
#include "IServiceNotifier.h"
#include "Observable.h"
#include "PairingRegistry.h"
#include "PictureStore.h"
#include "RequestTrust.h"
#include "StatusHub.h"
#include "VeloraLibraryItem.h"
#include "VeloraRemoteSDK.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The SDK's one service object: the REST server of the remote control. It implements the
// coordinator and all seven service interfaces, and hears from the DNS-SD publisher. It keeps the
// routes, the answers of requests (RequestAnswers) and the stored answers; each other truth of the
// service has an owner of its own that it asks: the pairing registry (PairingRegistry.h), the caller
// policy (CallerPolicy.h), the status hub (StatusHub.h), the picture store and the door with its
// reply gate (HttpDoor.h, ReplyGate.h). docs/DESIGN.md ("The REST service", "Who the REST service
// trusts") gives their rules.
//
// Lock order: m_statusMutex (the parked polls) before the status hub's; m_responseMutex (the stored
// answers) before m_heartbeatMutex (the innermost). The registry's, the
// hub's, the pictures', the reply gate's and the door's locks are each taken alone. Notify takes no
// lock. No lock of the service is held while a listener runs.
// Parked status polls of the HTTP side (StatusPolls.cpp).
struct StatusPollState;
struct ReplyGate;
class HttpDoor;
class VeloraRestService;
std::shared_ptr<StatusPollState> makeStatusPollState (VeloraRestService* service, std::shared_ptr<ReplyGate> gate);

class VeloraRestService : public IVeloraRemoteCoordinator,
                          public IVeloraLibraryService,
                          public IVeloraPlaybackService,
                          public IVeloraEqualizerService,
                          public IVeloraGVLService,
                          public IVeloraKTService,
                          public IVeloraHPService,
                          public IVeloraSettingsService,
                          public IServiceNotifierListener
{
public:
    VeloraRestService();
    // Tests hand in their own publisher so that no DNS-SD daemon is needed.
    explicit VeloraRestService (std::shared_ptr<IServiceNotifier> notifier);
    virtual ~VeloraRestService();

    VeloraRestService (const VeloraRestService&) = delete;
    VeloraRestService& operator= (const VeloraRestService&) = delete;

    using Caller = RequestTrust::Caller;

    // IVeloraRemoteCoordinator
    void shutdown() override;
    void startListening() override;
    void disconnect (int code) override;
    void authenticate (int code, const char* product, Capabilities& capabilities) override;
    IVeloraLibraryService* getLibraryService() override { return this; }
    IVeloraPlaybackService* getPlaybackService() override { return this; }
    IVeloraEqualizerService* getEqualizerService() override { return this; }
    IVeloraGVLService* getGVLService() override { return this; }
    IVeloraKTService* getKTService() override { return this; }
    IVeloraHPService* getHPService() override { return this; }
    IVeloraSettingsService* getSettingsService() override { return this; }
    void registerForNotification (IVeloraRemoteServiceListener* listener) override;
    void unregisterFromNotification (IVeloraRemoteServiceListener* listener) override;
    int getListeningPort() override { return m_boundPort.load(); }
    void setHostReady (bool ready, const char* reason, int maxWaitMs) override;
    void authenticateFrom (int code, const char* address, const char* product, Capabilities& capabilities) override;
    std::vector<RemoteEntry> getRemotes() override;
    void dismissRemote (const char* address, const char* name) override;
    int getWaitingBeyondListed() override;
    void dismissAddress (const char* address) override;
    std::vector<RemoteEntry> getWaitingRemotes (int code) override;

    // IVeloraLibraryService: the library section
    void setTrackInfo (Track* track) override;
    void setTrackList (std::vector<Track*> tracks, int index) override;
    void setPlaynextList (std::vector<Track*> tracks) override;
    void setAlbumList (std::vector<Album*> albums, int index) override;
    void setArtistList (std::vector<Artist*> artists, int index) override;
    void setGenreList (std::vector<Genre*> genres) override;
    void setPlaylistList (std::vector<Playlist*> playlists) override;
    void setMoodList (std::vector<Mood*> moods) override;
    void setGenre (Genre* genre) override;
    void setPlaylist (Playlist* playlist) override;
    void setAlbum (Album* album) override;
    void setArtist (Artist* artist) override;
    void setSearchResults (std::vector<Artist*> artists, std::vector<Album*> albums, std::vector<Track*> tracks,
                           std::vector<Playlist*> playlists, const char* searchTerm) override;
    void setArtworkData (const char* location, const char* artworkId) override;
    void registerForNotification (IVeloraLibraryServiceListener* listener) override;
    void unregisterFromNotification (IVeloraLibraryServiceListener* listener) override;

    // IVeloraLibraryService: cached answers
    void setLoginResponse (const char* userToken) override;
    void setGetLoginResponse (const char* username, const char* password, const char* userToken,
                              const char* tidalUsername, const char* tidalPassword, const char* service) override;
    void setGetUserStashResponse (const char* json) override;
    void setGetItemsForSkuIdResponse (const char* json) override;
    void setGetDownloadStatusResponse (const char* json) override;
    void setGetLocalLibraryTracks (std::vector<Track*> tracks, const char* etag, int itemCount,
                                   int totalCount) override;
    void setGetLocalLibraryAlbums (std::vector<Album*> albums, const char* etag, int itemCount,
                                   int totalCount) override;
    void setGetLocalLibraryArtists (std::vector<Artist*> artists, const char* etag, int itemCount,
                                    int totalCount) override;
    void setGetLocalLibraryPlaylists (std::vector<Playlist*> playlists, const char* etag, int itemCount,
                                      int totalCount) override;
    void setGetDevicesResponse (const char* json) override;
    void setGetOptionsResponse (const char* json) override;
    void setGetLocalDownloadLocationResponse (const char* json) override;
    void setGetArtworkLocationResponse (const char* json) override;
    void setGetPlayStateResponse (const char* json) override;
    void setGetAvailableYearsForArtistResponse (const char* json) override;
    void setGetNowPlayingResponse (std::vector<Track*> tracks) override;
    void setGetArtistResponse (std::vector<Album*> albums, int index) override;
    void setGetArtistResponse (std::vector<Artist*> artists, int index) override;
    void setGetAlbumResponse (std::vector<Album*> albums, int index) override;
    void setGetPlaylistResponse (std::vector<Playlist*> playlists, int index) override;
    void setScanProgressResponse (float percentComplete, const char* message) override;
    void setGetHistoryResponse (const char* json) override;
    void setCreatePlaylistResponse (std::vector<Playlist*> playlists) override;
    void setSearchResponse (std::vector<Album*> albums) override;
    void setSearchResponse (std::vector<Artist*> artists) override;
    void setSearchResponse (std::vector<Playlist*> playlists) override;
    void setSearchResponse (std::vector<Track*> tracks) override;
    void setGetHeartbeatResponse (const char* json) override;
    void setGetAppConfigResponse (const char* json) override;

    // IVeloraPlaybackService
    void setVolumeLevel (int level) override;
    void setMuteState (bool muted) override;
    void setPlaybackState (PlaybackState& state) override;
    void setPlaybackMode (PlaybackMode& mode) override;
    void registerForNotification (IVeloraPlaybackServiceListener* listener) override;
    void unregisterFromNotification (IVeloraPlaybackServiceListener* listener) override;

    // IVeloraEqualizerService
    void setEQState (bool enabled) override;
    void setEQCurrentPreset (EQPreset& preset) override;
    void setEQPresetList (std::vector<EQPreset>& presets) override;
    void registerForNotification (IVeloraEqualizerServiceListener* listener) override;
    void unregisterFromNotification (IVeloraEqualizerServiceListener* listener) override;
    void setGetEQPresetResponse (const char* json) override;
    void setGetEQPresetListResponse (const char* json) override;

    // IVeloraGVLService
    void setGVLState (bool enabled) override;
    void setGVLGain (int gain) override;
    void setGVLCurrentPreset (GVLPreset& preset) override;
    void setGVLPresetList (std::vector<GVLPreset>& presets) override;
    void registerForNotification (IVeloraGVLServiceListener* listener) override;
    void unregisterFromNotification (IVeloraGVLServiceListener* listener) override;
    void setGetGVLPresetResponse (const char* json) override;
    void setGetGVLPresetListResponse (const char* json) override;

    // IVeloraKTService
    void setKTState (bool enabled) override;
    void setKTCurrentPreset (KTPreset& preset) override;
    void setKTPresetList (std::vector<KTPreset>& presets) override;
    void registerForNotification (IVeloraKTServiceListener* listener) override;
    void unregisterFromNotification (IVeloraKTServiceListener* listener) override;

    // IVeloraHPService
    void setHPState (bool enabled) override;
    void setHPCurrentPreset (HPPreset& preset) override;
    void setHPPresetList (std::vector<HPPreset>& presets) override;
    void registerForNotification (IVeloraHPServiceListener* listener) override;
    void unregisterFromNotification (IVeloraHPServiceListener* listener) override;
    void setGetHPPresetResponse (const char* json) override;
    void setGetHPPresetListResponse (const char* json) override;

    // IVeloraSettingsService
    void setOutputDeviceList (std::vector<const char*>& devices, const char* current) override;
    void registerForNotification (IVeloraSettingsServiceListener* listener) override;
    void unregisterFromNotification (IVeloraSettingsServiceListener* listener) override;

    // IServiceNotifierListener
    void onServicePublishSuccess() override;
    void onServicePublishError() override;

    // The rest is the service's own: its parts outside the class are named here, and tests reach
    // it through a subclass of their own.
protected:
    friend struct StatusPollState;
    friend bool VeloraRemoteSDK::getRequestClientNote (unsigned long long* note);
    friend void VeloraRemoteSDK::setRequestClientNote (unsigned long long note);
    friend std::vector<HeartbeatClient> VeloraRemoteSDK::getHeartbeatClients();
    friend void VeloraRemoteSDK::setRequestFailed (int failed);
    // The helpers of the implementation files, each defined in its file.
    struct Core;
    struct Http;
    struct Routes;
    struct Handlers;
    struct Library;

    // Status poll support. Notify marks the sections changed and wakes the waiting polls. Init
    // empties the whole state and the answers stored outside requests (no poll calls it: a fresh
    // start, for tests); the clients and their pending changes stay.
    void Notify();
    void Init();
    // The whole state: the eight sections as set (null for one never set before Init), built from
    // the state's snapshot outside every lock.
    web::json::value statusSnapshot();
    // What is due to one client (the status hub's, StatusHub.h), taken out: its pending members,
    // and for a new client the whole state (shared, so nothing is copied under the hub's lock). The
    // reply is built from it outside every lock (buildStatus), so no reply's size holds another
    // client or a setter. False (nothing taken) while nothing is due. Registers a new client.
    using StatusChanges = StatusHub::Changes;
    bool takeStatusChanges (const std::string& client, StatusChanges& changes);
    web::json::value buildStatus (StatusChanges changes);
    // One section of the whole state as JSON ({} when nothing of it was set).
    static web::json::value sectionOf (const std::map<utility::string_t, ClientTable::Member>& members);
    // A status reply on its way: what it carries is kept until the listener says the reply went
    // out whole (statusWritten); a reply cut short (the client went away, or stopped reading) gives
    // it back to the hub (StatusHub::cut and its kin). Under m_deliveriesMutex (a leaf).
    struct StatusDelivery
    {
        enum class Kind
        {
            changes,   // a client's changes
            ended,     // an ended remote's disconnection (client, address)
            pairAgain, // a remote this run does not know, told to pair again (address, what)
        };
        std::weak_ptr<web::http::details::_http_request> request;
        Kind kind = Kind::changes;
        std::string client, address, what;
        StatusChanges changes;
    };
    void noteStatusDelivery (const web::http::http_request& request, StatusDelivery delivery);
    void statusWritten (const std::shared_ptr<web::http::details::_http_request>& request, bool whole);
    std::mutex m_deliveriesMutex;
    std::vector<StatusDelivery> m_deliveries;
    // takeStatusChanges and buildStatus in one.
    bool takeStatus (const std::string& client, web::json::value& reply);
    // The name of the client that sends this request (see the model above), admitted to the hub.
    std::string statusClientOf (const web::http::http_request& request, const Caller& caller);
    // A status poll that is neither a paired remote's nor the page's, naming a remote (its token or
    // code) whose pairing ended: the disconnection, once (delivery holds it); false when there is
    // nothing to tell (then a stranger is refused). A name this run does not hold for the caller's
    // address (harbell started again since it was paired) is told once, as a disconnection by
    // harbell, that it must be paired again.
    bool takeDisconnectionNote (const RequestQuery& query, const Caller& caller, StatusDelivery& delivery);
    // The host's number for a client (VeloraRemoteSDK::getRequestClientNote).
    bool clientNote (const std::string& client, std::uint64_t& note);
    void setClientNote (const std::string& client, std::uint64_t note);
    std::vector<HeartbeatClient> heartbeatClients() const { return m_hub.heartbeatClients(); }

    // A copy of one answer stored outside requests, read under the lock that guards it.
    web::json::value readAnswer (const web::json::value VeloraRestService::*member);
    // The answer for the request that runs on this thread: what its own listener call stored in
    // member's kind, else a copy of what is stored outside requests.
    web::json::value answerFor (web::json::value& member);
    std::string readStashText();
    // Sets the search answer stored outside requests to null before a search runs.
    void resetSearchAnswer();

    // Preset JSON: writers for the status sections and readers for posted bodies. A reader throws
    // web::json::json_exception when the body is malformed; its caller catches it.
    static web::json::value getGVLPreset (GVLPreset& preset);
    static web::json::value getKTPreset (KTPreset& preset);
    static web::json::value getHPPreset (HPPreset& preset);
    static web::json::value getEQPreset (EQPreset& preset);
    static EQPreset getEQPreset (web::json::value body);
    static GVLPreset getGVLPreset (web::json::value body);
    static KTPreset getKTPreset (web::json::value body);
    static HPPreset getHPPreset (web::json::value body);

    // Library item JSON.
    web::json::value getTrack (TrackImpl* track);
    web::json::value getAlbum (AlbumImpl* album);
    web::json::value getArtist (ArtistImpl* artist);
    web::json::value getGenre (GenreImpl* genre);
    web::json::value getPlaylist (PlaylistImpl* playlist);
    web::json::value getTracks (std::vector<Track*> tracks);
    web::json::value getAlbums (std::vector<Album*> albums);
    web::json::value getArtists (std::vector<Artist*> artists);
    web::json::value getPlaylists (std::vector<Playlist*> playlists);
    // The artwork object that carries the picture (an answer about one item, library/artwork):
    // made from the file within the bounds of the picture store (m_pictures), or only its hash
    // when the client of the request holds it (pictureClient). With client given, for that client.
    web::json::value getArtwork (std::string path, std::string artworkId);
    web::json::value getArtwork (const std::string& path, const std::string& artworkId, const std::string& client);
    // The same object without the picture's text, which is handed out as it is kept (carried; null
    // when the object carries none), so that an answer can take it in without copies of its own.
    web::json::value artworkCarrying (const std::string& path, const std::string& artworkId, const std::string& client,
                                      std::shared_ptr<const PictureText>& carried);
    // The artwork object of an item of any list, page, search or status: it names the picture
    // (its id; the hash of what an answer sent of this version of the file when the client of the
    // request holds it; a web address for a name that is not a rooted path) and never reads the
    // file, nor asks the file system about it unless an answer sent it.
    web::json::value nameArtwork (std::string path, std::string artworkId);
    // The client whose artwork list the request running on this thread is answered by: a paired
    // remote's name (as the status poll names it); empty for any other caller (this computer's page
    // and programs, which post no list, always get the picture) and outside requests.
    std::string pictureClient() const;
    // Replaces the client's artwork list with these hashes (its cache-data post).
    void setArtworkCache (const std::string& client, const std::vector<std::string>& hashes);

    // Pairing: the registry owns it (PairingRegistry.h); its events reach the host's listeners
    // here, after the registry let go of its lock, and the pairings that ended are told to their
    // remotes' status clients.
    PairingRegistry m_pairing{ [this] { return now(); } };
    void fire (const PairingRegistry::Events& events);
    // Ends the connection of code (getConnection(code)'s record); the host is told when it was paired.
    void disconnect (int code, bool fromRemote);
    void tellEndings (const PairingRegistry::Endings& endings);
    // How many waiting remotes the pairing routes list (the most recent ones).
    static constexpr std::size_t kListedWaiting = 32;

    int servicePort() const { return m_servicePort; }

    // Members, in declaration order.
    std::shared_ptr<HttpDoor> m_door; // the service's own listener
    std::shared_ptr<IServiceNotifier> m_notifier;
    Observable<IVeloraPlaybackServiceListener> m_playbackListeners;
    Observable<IVeloraEqualizerServiceListener> m_equalizerListeners;
    Observable<IVeloraGVLServiceListener> m_gvlListeners;
    Observable<IVeloraKTServiceListener> m_ktListeners;
    Observable<IVeloraHPServiceListener> m_hpListeners;
    Observable<IVeloraLibraryServiceListener> m_libraryListeners;
    Observable<IVeloraSettingsServiceListener> m_settingsListeners;
    Observable<IVeloraRemoteServiceListener> m_remoteListeners;
    // The pictures of the answers about one item and the clients' artwork lists (PictureStore.h):
    // its own lock, taken alone.
    PictureStore m_pictures;
    std::mutex m_statusMutex;
    std::mutex m_responseMutex;
    std::condition_variable m_statusCondition;
    std::mutex m_heartbeatMutex;
    std::atomic<int> m_searchesRunning{ 0 }; // search requests in their handler now
    // The eight sections, named by the address of their member: the keys of a request's own
    // answers (RequestAnswers), of setSectionMember and publishChanges. Their values stay unset:
    // the state kept between requests is the status hub's whole state.
    web::json::value m_settingsSection;
    web::json::value m_equalizerSection;
    web::json::value m_gvlSection;
    web::json::value m_ktSection;
    web::json::value m_hpvxSection;
    web::json::value m_playbackSection;
    web::json::value m_librarySection;
    web::json::value m_disconnectSection;
    int m_servicePort;
    std::atomic<int> m_boundPort{ 0 }; // the port the listener was opened on, 0 while closed

    // Requests held while the host is not ready (setHostReady): the flag, the answer's text and
    // the longest wait, under m_hostReadyMutex.
    std::mutex m_hostReadyMutex;
    std::condition_variable m_hostReadyCondition;
    bool m_hostReady = true;
    std::string m_hostNotReadyText;
    int m_hostReadyWaitMs = 0;
    /** Waits (bounded) until the host is ready; false, with the request answered 503, when it
        did not become ready in time or the service closed meanwhile. */
    bool waitForHost (web::http::http_request& request);
    /** True from the start of shutdown until the service listens again. */
    bool isClosingForRequests() const;
    web::json::value m_loginAnswer;
    std::string m_stashText;
    web::json::value m_itemsForSkuAnswer;
    web::json::value m_downloadStatusAnswer;
    // The local-library page as sent, written as text directly (VeloraRestServiceAnswers.cpp):
    // "null" until a page is stored, and an object with only a null "artworkdata" after a reset.
    // The last page stored; a page request replies its own (LibraryTextCapture), this one only
    // when its listener call stored none.
    std::string m_localLibraryText = "null";
    web::json::value m_devicesAnswer;
    web::json::value m_optionsAnswer;
    web::json::value m_downloadLocationAnswer;
    web::json::value m_artworkLocationAnswer;
    web::json::value m_playStateAnswer;
    web::json::value m_yearsAnswer;
    web::json::value m_nowPlayingAnswer;
    web::json::value m_artistAnswer;
    web::json::value m_albumAnswer;
    web::json::value m_playlistAnswer;
    web::json::value m_scanProgressAnswer;
    web::json::value m_historyAnswer;
    web::json::value m_searchAnswer;
    web::json::value m_eqPresetAnswer;
    web::json::value m_hpPresetAnswer;
    web::json::value m_gvlPresetAnswer;
    web::json::value m_heartbeatAnswer;
    // The KT module's preset requests are answered with what the host last pushed through
    // setKTCurrentPreset (the preset object) or setKTPresetList (the array), never with the
    // headphone module's presets.
    web::json::value m_ktPresetAnswer;
    std::atomic<bool> m_statusChanged;

    // ---- HTTP side (VeloraRestServiceHttp.cpp, VeloraRestServiceRoutes.cpp,
    // VeloraRestServiceHandlers.cpp): method handlers, reply functions, routes and handlers ----
    // Each whole request the door read, to its method's handler.
    // The door hands each request here with its caller, decided at the request's head.
    void handleRequest (web::http::http_request request, const Caller& caller);
    // The method handlers.
    void handle_get (web::http::http_request request, const Caller& caller);
    void handle_post (web::http::http_request request, const Caller& caller);
    void handle_put (web::http::http_request request, const Caller& caller);
    void handle_delete (web::http::http_request request, const Caller& caller);
    // Who sends the request (RequestTrust.cpp): decided once, from the connection's address and
    // what the request proves (the page key, a paired remote's token), before any work is done for
    // it; everything that serves the request takes this one value. callerAt is the same decision
    // for a connection before its first request (the door's caps): this computer, a paired
    // remote's address, or a stranger.
    RequestTrust::Caller callerOf (const web::http::http_request& request);
    RequestTrust::Caller callerAt (const std::string& peerAddress);
    // Whether the caller may have the request carried out: false when it was refused, and
    // answered. get: the GET routes' own rules apply too.
    bool admitTrusted (web::http::http_request& request, const RequestTrust::Caller& caller, bool get);
    // The one seam of the trust rules for tests: where an address is (instead of the loopback
    // range and the machine's interfaces), so that a test on loopback can be a stranger too.
    std::function<RequestTrust::Place (const std::string&)> m_placeForTests;
    RequestTrust::Place placeOf (const std::string& address) const;
    // Tests only: the clock of the pairings' last sight.
    std::function<std::chrono::steady_clock::time_point()> m_clockForTests;
    std::chrono::steady_clock::time_point now() const;

    // Reply functions. All but the direct replies of the routes carry the CORS headers.
    void returnSuccess (web::http::http_request& request, std::string text);
    void returnFailure (web::http::http_request& request, std::string text, unsigned short status);
    void returnValue (web::http::http_request& request, web::json::value& value, bool skipNull);
    // Replies 200 with a JSON text that is already written (content type "application/json").
    void returnJsonText (web::http::http_request& request, std::string text);
    void returnLibrary (web::http::http_request& request, bool emptyReply);
    void returnSuccessIfNeeded (web::http::http_request& request);
    /** The failure, unless the request was answered already. */
    void returnFailureIfNeeded (web::http::http_request& request, const std::string& text, unsigned short status);
    static void addResponseHeaders (web::http::http_response& response);

    // GET dispatch and the routes that answer inline.
    void dispatchGet (web::http::http_request& request, const Caller& caller);
    // Every path the route tables serve ("/getHeartbeat", "/playback/next", "/library/albums",
    // "/library/playlist/create"), so that the REST reference can be checked against them.
    static std::vector<std::string> routeTablePaths();
    void handleAuthenticateRoute (web::http::http_request& request, const Caller& caller);
    void handleDisconnectRoute (web::http::http_request& request, const Caller& caller);
    // The remotes that ask to be paired and the paired ones; "pairing/accept" pairs the one whose
    // code the user typed, "pairing/disconnect" ends one. Only the host's own page on this machine
    // gets here (admitTrusted).
    void handlePairingRoute (web::http::http_request& request, const Caller& caller);
    void handleModuleRoute (web::http::http_request& request, const Caller& caller);
    void handlePlaybackRoute (web::http::http_request& request, const Caller& caller);
    void handleSettingsRoute (web::http::http_request& request, const Caller& caller);
    void handleLibraryRoute (web::http::http_request& request, const Caller& caller);
    void handleStatus (web::http::http_request& request, const Caller& caller);

    // The request handlers reached from the route table and the library routes.
    void handleLogin (web::http::http_request& request, const Caller& caller);
    void handleGetLogin (web::http::http_request& request, const Caller& caller);
    void handleLogout (web::http::http_request& request, const Caller& caller);
    void handleQuit (web::http::http_request& request, const Caller& caller);
    void handleSave (web::http::http_request& request, const Caller& caller);
    void handleGetUserStash (web::http::http_request& request, const Caller& caller);
    void handleGetDevices (web::http::http_request& request, const Caller& caller);
    void handleSetDevice (web::http::http_request& request, const Caller& caller);
    void handleGetOptions (web::http::http_request& request, const Caller& caller);
    void handleSetOptions (web::http::http_request& request, const Caller& caller);
    void handleGetHeartbeat (web::http::http_request& request, const Caller& caller);
    void handleGetAppConfig (web::http::http_request& request, const Caller& caller);
    void handleAddToLibrary (web::http::http_request& request, const Caller& caller);
    void handleDeviceWindow (web::http::http_request& request, const Caller& caller);
    void handleSelectLocalArtworkLocation (web::http::http_request& request, const Caller& caller);
    void handleGetLocalArtworkLocation (web::http::http_request& request, const Caller& caller);
    void handleSelectLocalDownloadLocation (web::http::http_request& request, const Caller& caller);
    void handleGetLocalDownloadLocation (web::http::http_request& request, const Caller& caller);
    void handleGetItemsForSkuId (web::http::http_request& request, const Caller& caller);
    void handleAddStashItem (web::http::http_request& request, const Caller& caller);
    void handleRemoveStashItem (web::http::http_request& request, const Caller& caller);
    void handleStartDownload (web::http::http_request& request, const Caller& caller);
    void handleCancelDownload (web::http::http_request& request, const Caller& caller);
    void handlePauseDownload (web::http::http_request& request, const Caller& caller);
    void handleResumeDownload (web::http::http_request& request, const Caller& caller);
    void handleGetDownloadStatus (web::http::http_request& request, const Caller& caller);
    void handleScanFiles (web::http::http_request& request, const Caller& caller);
    void handleScanLocalFiles (web::http::http_request& request, const Caller& caller);
    void handleScanGetProgress (web::http::http_request& request, const Caller& caller);
    void handleScanCancel (web::http::http_request& request, const Caller& caller);
    void handleClearLocalCache (web::http::http_request& request, const Caller& caller);
    void handleGetLocalLibrary (web::http::http_request& request, const Caller& caller);
    void handleInputMode (web::http::http_request& request, const Caller& caller);
    void handleSetPlayState (web::http::http_request& request, const Caller& caller);
    void handleGetPlayState (web::http::http_request& request, const Caller& caller);
    void handleSetPlaybackItem (web::http::http_request& request, const Caller& caller);
    void handleShowTrackFile (web::http::http_request& request, const Caller& caller);
    void handleGetAvailableYearsForArtist (web::http::http_request& request, const Caller& caller);
    void handleGetNowPlaying (web::http::http_request& request, const Caller& caller);
    void handleSetHistory (web::http::http_request& request, const Caller& caller);
    void handleGetHistory (web::http::http_request& request, const Caller& caller);
    void handleCreatePlaylist (web::http::http_request& request, const Caller& caller);
    void handleDeletePlaylist (web::http::http_request& request, const Caller& caller);
    void handleDeleteItem (web::http::http_request& request, const Caller& caller);
    void handleAddItemToPlaylist (web::http::http_request& request, const Caller& caller);
    void handleRemoveItemFromPlaylist (web::http::http_request& request, const Caller& caller);
    void handleMoveItemInPlaylist (web::http::http_request& request, const Caller& caller);
    void handleSearch (web::http::http_request& request, const Caller& caller);
    void handleSearchTidal (web::http::http_request& request, const Caller& caller);
    void handleGetEQPresetList (web::http::http_request& request, const Caller& caller);
    void handleGetEQPreset (web::http::http_request& request, const Caller& caller);
    void handleSetEQPreset (web::http::http_request& request, const Caller& caller);
    void handleGetHPPresetList (web::http::http_request& request, const Caller& caller);
    void handleGetHPPreset (web::http::http_request& request, const Caller& caller);
    void handleSetHPPreset (web::http::http_request& request, const Caller& caller);
    void handleGetGVLPresetList (web::http::http_request& request, const Caller& caller);
    void handleGetGVLPreset (web::http::http_request& request, const Caller& caller);
    void handleSetGVLPreset (web::http::http_request& request, const Caller& caller);
    void handleGetKTPresetList (web::http::http_request& request, const Caller& caller);
    void handleGetKTPreset (web::http::http_request& request, const Caller& caller);
    void handleSetKTPreset (web::http::http_request& request, const Caller& caller);
    void handleNavigation (web::http::http_request& request, const Caller& caller);
    void handleGetAlbum (web::http::http_request& request, const Caller& caller);
    void handleGetArtist (web::http::http_request& request, const Caller& caller);
    void handleGetArtistInfo (web::http::http_request& request, const Caller& caller);
    void handleGetAlbumInfo (web::http::http_request& request, const Caller& caller);
    void handleGetPlaylistInfo (web::http::http_request& request, const Caller& caller);
    void handleSetPlaylistInfo (web::http::http_request& request, const Caller& caller);

    // POST body continuations.
    void onEqualizerPresetBody (web::json::value body);
    void onGVLPresetBody (web::json::value body);
    void onArtworkCacheBody (const std::string& client, web::json::value body);

    // Answers the parked status polls whose clients have changes due (called by Notify).
    void wakeStatusPoll();
    // Answers every parked status poll (with its client's changes when some are due, else 304)
    // before the listener closes.
    void flushStatusPolls();

    std::shared_ptr<StatusPollState> m_pollState;
    // Handlers and replies in flight, and the requests held unanswered while the listener closes.
    std::shared_ptr<ReplyGate> m_replyGate;
    // Tests only: runs as a status poll's handler begins, before it looks at the sections.
    std::function<void()> m_statusPollHookForTests;
    // Tests only: runs once a status poll has parked (a change or its deadline answers it now).
    std::function<void()> m_statusPollParkedHookForTests;
    // Tests only: how long a parked poll waits for a change, when set (else a second); a test that
    // looks at parked polls lengthens it, so that none meets its deadline meanwhile.
    std::chrono::milliseconds m_statusWaitForTests{ 0 };
    // Tests only: runs as a status reply with changes is about to be built, with its client.
    std::function<void (const std::string&)> m_statusReplyHookForTests;
    // Tests only: runs as a new client's whole state is made into its reply.
    std::function<void()> m_wholeStateHookForTests;
    // Tests only: runs when shutdown begins to wait for the handlers, replies and tasks still in
    // flight after the listener closed, with their count.
    std::function<void (int)> m_closeWaitHookForTests;

    // The connection limits of the port (ConnectionLimits.h), read by startListening; the door
    // keeps them while the service listens.
    ConnectionLimits m_connectionLimits;
    // ---- end of the HTTP side ----

    /** A request's answer context (see the model above). While one lives, it is its thread's
        innermost context for this service: the response setters called on the thread store into
        it, and so do writes to the sections it captures. Contexts nest; a section write goes to
        the innermost one that captures the section. When it ends, the captured section members
        that its request did not take are handed to the status poll as changes of the moment;
        those of the library section, which are one asker's answers, only to that asker (a paired
        remote that asked with its token, answerOnlyTo) and to nobody when no such asker waits. */
    class RequestAnswers
    {
    public:
        RequestAnswers (VeloraRestService& service, std::initializer_list<const web::json::value*> sections = {});
        /** The context of a whole request and its caller; its client is named when first asked for. */
        RequestAnswers (VeloraRestService& service, const web::http::http_request& request, const Caller& caller);
        ~RequestAnswers();
        RequestAnswers (const RequestAnswers&) = delete;
        RequestAnswers& operator= (const RequestAnswers&) = delete;

        /** The innermost context of service on this thread (capturing section, when given). */
        static RequestAnswers* of (const VeloraRestService& service, const void* section = nullptr);
        /** The client of the request that runs on this thread (statusClientOf, named on the first
            call); false outside requests. */
        static bool currentClient (VeloraRestService*& service, std::string& client);
        /** The paired remote whose request to service runs on this thread, by its client name
            (statusClientOf names a paired remote so, without asking the table); false for any
            other caller and outside requests. */
        static bool currentRemote (const VeloraRestService& service, std::string& client);
        /** Marks the innermost context on this thread failed (nonzero) or not; nothing outside
            requests. A route whose event has no failure flag reads it after the fire. */
        static void setCurrentFailed (int failed);
        int failed() const { return m_failed; }

        void storeAnswer (const void* member, web::json::value v);
        void storeText (const void* member, std::string text);
        void storeSectionMember (const void* section, const utility::string_t& key, web::json::value v);
        /** What the call stored for member, moved out; false when it stored nothing. */
        bool takeAnswer (const void* member, web::json::value& out);
        bool takeText (const void* member, std::string& out);
        /** The members written to section and not yet taken: an object, or null when none. */
        web::json::value takeSection (const void* section);
        /** The status client (a paired remote's name) whose pending changes get what this request
            writes to the library section and does not send, and the address it asks from. */
        void answerOnlyTo (std::string client, std::string address);

    private:
        VeloraRestService& m_service;
        std::vector<const void*> m_sections;
        std::vector<std::pair<const void*, web::json::value>> m_answers;
        std::vector<std::pair<const void*, std::string>> m_texts;
        std::vector<std::pair<const void*, web::json::value>> m_written;
        const web::http::http_request* m_request = nullptr;
        const Caller* m_caller = nullptr;
        std::string m_client;
        bool m_clientNamed = false;
        std::string m_asker, m_askerAddress;
        int m_failed = 0;
        RequestAnswers* m_outer;
    };

    // The clients of the status poll and the heartbeat, with what is due to each (StatusHub.h). The
    // disconnect section's changes outlive a forgotten client.
    static constexpr std::size_t kDisconnectSection = 6;
    StatusHub m_hub{ kDisconnectSection };

private:
    // Parses the host's JSON text and stores it in member under lock. A text that is not JSON is
    // logged (by setter name, never with its content) and the previous answer stays.
    void storeParsedAnswer (const char* setterName, const char* json, web::json::value& member, std::mutex& lock);
    // Stores value under key in section: in this thread's request context when one captures the
    // section, else as a change for the status poll (publishChanges).
    void setSectionMember (web::json::value& section, const char* key, web::json::value value);
    // Changes of members of one section, made in one step: kept in the whole state (when keep is
    // set), added to every known client's pending changes, then Notify (the status hub's).
    void publishChanges (web::json::value& section, std::vector<std::pair<utility::string_t, web::json::value>> members,
                         bool keep);
    // Adds the members of the library section to one client's pending changes alone (an answer
    // to that client's own request), then Notify (the status hub's).
    void publishLibraryAnswer (const std::string& client, const std::string& address,
                               std::vector<std::pair<utility::string_t, web::json::value>> members);
    // Where a response setter's answer goes: this thread's request context, else member itself
    // (under lock).
    void storeAnswer (web::json::value& member, web::json::value answer, std::mutex& lock);
    // Stores the text of the local-library page under m_responseMutex.
    void storeLocalLibraryText (std::string text);
};
