// GET dispatch and the routes that answer inline: authenticate, disconnect, the module, playback,
// settings and library routes. The status poll lives in StatusPolls.cpp.

#include "VeloraRestService.h"

#include "Functions.h"
#include "ReplyGate.h"
#include "RequestQuery.h"
#include "RouteTable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>

using web::http::http_request;
using web::http::http_response;
using web::http::status_codes;
using web::json::value;

namespace
{
// What an announcement is answered until the remote is told it is paired: no token, so that nobody
// learns from the answer whether the code is unused, waiting or paired.
value unpairedAnswer()
{
    value reply = value::object();
    reply[U ("token")] = value::string (U (""));
    reply[U ("authstatus")] = value::boolean (false);
    reply[U ("disconnected")] = value::boolean (false);
    return reply;
}

// A remote as the pairing routes list it: its name and address, never its code.
value listedRemote (const RemoteEntry& entry)
{
    value remote = value::object();
    remote[U ("name")] = value::string (utility::conversions::to_string_t (entry.name));
    remote[U ("address")] = value::string (utility::conversions::to_string_t (entry.address));
    return remote;
}

// The routes' replies without the CORS headers, through the service's one reply function.
void replyDirect (http_request& request, const http_response& response)
{
    sendReply (request, response);
}

// The answer of an event that has no failure flag of its own: the failure when the host marked
// the event's request failed (own, the context made around the fire), else the success text, or
// none (the common ending answers).
void replyEvent (VeloraRestService& s, http_request& r, const VeloraRestService::RequestAnswers& own,
                 unsigned short status, const char* failure, const char* success)
{
    if (own.failed() != 0)
        s.returnFailure (r, failure, status);
    else if (success != nullptr)
        s.returnSuccess (r, success);
}

using GetHandler = void (VeloraRestService::*) (http_request&, const VeloraRestService::Caller&);
using GetRoute = Route<GetHandler>;

// Every GET route word. A null handler is a word that is accepted and does nothing ("debug").
// clang-format off
constexpr std::array kGetRoutes = {
    GetRoute{ "addDownload", &VeloraRestService::handleAddStashItem },
    GetRoute{ "addItemToList", &VeloraRestService::handleAddItemToPlaylist },
    GetRoute{ "addItemToPlaylist", &VeloraRestService::handleAddItemToPlaylist },
    GetRoute{ "addToLibrary", &VeloraRestService::handleAddToLibrary },
    GetRoute{ "authenticate", &VeloraRestService::handleAuthenticateRoute, {}, kRouteAnswersItself },
    GetRoute{ "cancelDownload", &VeloraRestService::handleCancelDownload },
    GetRoute{ "clearCache", &VeloraRestService::handleClearLocalCache },
    GetRoute{ "clearLocalCache", &VeloraRestService::handleClearLocalCache },
    GetRoute{ "createPlaylist", &VeloraRestService::handleCreatePlaylist },
    GetRoute{ "debug", nullptr },
    GetRoute{ "deleteItem", &VeloraRestService::handleDeleteItem },
    GetRoute{ "deletePlaylist", &VeloraRestService::handleDeletePlaylist },
    GetRoute{ "deviceWindow", &VeloraRestService::handleDeviceWindow },
    GetRoute{ "disconnect", &VeloraRestService::handleDisconnectRoute },
    GetRoute{ "equalizer", &VeloraRestService::handleModuleRoute },
    GetRoute{ "getAppConfig", &VeloraRestService::handleGetAppConfig },
    GetRoute{ "getAvailableYearsForArtist", &VeloraRestService::handleGetAvailableYearsForArtist },
    GetRoute{ "getDevices", &VeloraRestService::handleGetDevices },
    GetRoute{ "getDownloadStatus", &VeloraRestService::handleGetDownloadStatus },
    GetRoute{ "getEQ", &VeloraRestService::handleGetEQPreset },
    GetRoute{ "getEQPresetList", &VeloraRestService::handleGetEQPresetList },
    GetRoute{ "getEq", &VeloraRestService::handleGetEQPreset },
    GetRoute{ "getGVL", &VeloraRestService::handleGetGVLPreset },
    GetRoute{ "getGVLPresetList", &VeloraRestService::handleGetGVLPresetList },
    GetRoute{ "getHP", &VeloraRestService::handleGetHPPreset },
    GetRoute{ "getHPPresetList", &VeloraRestService::handleGetHPPresetList },
    GetRoute{ "getHeartbeat", &VeloraRestService::handleGetHeartbeat },
    GetRoute{ "getHistory", &VeloraRestService::handleGetHistory },
    GetRoute{ "getHp", &VeloraRestService::handleGetHPPreset },
    GetRoute{ "getItemsForSkuId", &VeloraRestService::handleGetItemsForSkuId },
    GetRoute{ "getKT", &VeloraRestService::handleGetKTPreset },
    GetRoute{ "getKTPresetList", &VeloraRestService::handleGetKTPresetList },
    GetRoute{ "getLibrary", &VeloraRestService::handleGetLocalLibrary, { "id" } },
    GetRoute{ "getLocalArtworkLocation", &VeloraRestService::handleGetLocalArtworkLocation },
    GetRoute{ "getLocalDownloadLocation", &VeloraRestService::handleGetLocalDownloadLocation },
    GetRoute{ "getLocalLibrary", &VeloraRestService::handleGetLocalLibrary, { "id" } },
    GetRoute{ "getLogin", &VeloraRestService::handleGetLogin },
    GetRoute{ "getNowPlaying", &VeloraRestService::handleGetNowPlaying },
    GetRoute{ "getOptions", &VeloraRestService::handleGetOptions },
    GetRoute{ "getPlayState", &VeloraRestService::handleGetPlayState },
    GetRoute{ "getStash", &VeloraRestService::handleGetUserStash },
    GetRoute{ "gvl", &VeloraRestService::handleModuleRoute },
    GetRoute{ "hpvx", &VeloraRestService::handleModuleRoute },
    GetRoute{ "inputMode", &VeloraRestService::handleInputMode },
    GetRoute{ "inputmode", &VeloraRestService::handleInputMode },
    GetRoute{ "kt", &VeloraRestService::handleModuleRoute },
    GetRoute{ "library", &VeloraRestService::handleLibraryRoute },
    GetRoute{ "login", &VeloraRestService::handleLogin },
    GetRoute{ "logout", &VeloraRestService::handleLogout },
    GetRoute{ "moveItemInPlaylist", &VeloraRestService::handleMoveItemInPlaylist },
    GetRoute{ "navigation", &VeloraRestService::handleNavigation },
    GetRoute{ "pairing", &VeloraRestService::handlePairingRoute, {}, kRouteAnswersItself },
    GetRoute{ "pauseDownload", &VeloraRestService::handlePauseDownload },
    GetRoute{ "playback", &VeloraRestService::handlePlaybackRoute },
    GetRoute{ "quit", &VeloraRestService::handleQuit },
    GetRoute{ "removeDownload", &VeloraRestService::handleRemoveStashItem },
    GetRoute{ "removeItemFromList", &VeloraRestService::handleRemoveItemFromPlaylist },
    GetRoute{ "removeItemFromPlaylist", &VeloraRestService::handleRemoveItemFromPlaylist },
    GetRoute{ "resumeDownload", &VeloraRestService::handleResumeDownload },
    GetRoute{ "save", &VeloraRestService::handleSave },
    GetRoute{ "scan", &VeloraRestService::handleScanFiles },
    GetRoute{ "scanCancel", &VeloraRestService::handleScanCancel },
    GetRoute{ "scanGetProgress", &VeloraRestService::handleScanGetProgress },
    GetRoute{ "scanLocalAudioFiles", &VeloraRestService::handleScanLocalFiles },
    GetRoute{ "search", &VeloraRestService::handleSearch },
    GetRoute{ "searchTidal", &VeloraRestService::handleSearchTidal },
    GetRoute{ "selectLocalArtworkLocation", &VeloraRestService::handleSelectLocalArtworkLocation },
    GetRoute{ "selectLocalDownloadLocation", &VeloraRestService::handleSelectLocalDownloadLocation },
    GetRoute{ "setDevice", &VeloraRestService::handleSetDevice,
              { "currentDevice", "currentChannels", "currentSampleRate", "currentBufferSize" } },
    GetRoute{ "setEQ", &VeloraRestService::handleSetEQPreset },
    GetRoute{ "setEq", &VeloraRestService::handleSetEQPreset },
    GetRoute{ "setGVL", &VeloraRestService::handleSetGVLPreset },
    GetRoute{ "setHP", &VeloraRestService::handleSetHPPreset },
    GetRoute{ "setHistory", &VeloraRestService::handleSetHistory },
    GetRoute{ "setHp", &VeloraRestService::handleSetHPPreset },
    GetRoute{ "setKT", &VeloraRestService::handleSetKTPreset },
    GetRoute{ "setOptions", &VeloraRestService::handleSetOptions },
    GetRoute{ "setPlayState", &VeloraRestService::handleSetPlayState },
    GetRoute{ "setPlaybackItem", &VeloraRestService::handleSetPlaybackItem },
    GetRoute{ "settings", &VeloraRestService::handleSettingsRoute },
    GetRoute{ "showTrackFile", &VeloraRestService::handleShowTrackFile },
    GetRoute{ "startDownload", &VeloraRestService::handleStartDownload },
    GetRoute{ "status", &VeloraRestService::handleStatus, {}, kRouteAnswersItself },
};
// clang-format on
static_assert (isSortedByWord (kGetRoutes), "the GET route table must be sorted byte-wise by word");
} // namespace

// ---------------------------------------------------------------------------------------------
// Requests held while the host starts

void VeloraRestService::setHostReady (bool ready, const char* reason, int maxWaitMs)
{
    {
        std::lock_guard<std::mutex> lock (m_hostReadyMutex);
        m_hostReady = ready;
        m_hostNotReadyText = reason != nullptr ? reason : "";
        m_hostReadyWaitMs = std::max (0, maxWaitMs);
    }
    m_hostReadyCondition.notify_all();
}

bool VeloraRestService::waitForHost (http_request& request)
{
    std::string reason;
    {
        std::unique_lock<std::mutex> lock (m_hostReadyMutex);
        if (m_hostReady)
            return true;
        // Waited in short steps so that a service closed meanwhile lets its held requests go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (m_hostReadyWaitMs);
        while (! m_hostReady && ! isClosingForRequests() && std::chrono::steady_clock::now() < deadline)
            m_hostReadyCondition.wait_for (lock, std::chrono::milliseconds (50));
        if (m_hostReady)
            return true;
        reason = m_hostNotReadyText.empty() ? std::string ("Service Starting") : m_hostNotReadyText;
    }
    returnFailure (request, reason, status_codes::ServiceUnavailable);
    return false;
}

void VeloraRestService::dispatchGet (http_request& request, const Caller& caller)
{
    const RequestQuery query (request);
    if (query.segmentCount() == 0)
    {
        returnSuccessIfNeeded (request);
        return;
    }
    const std::string word = query.segment (0);
    const GetRoute* route = findRoute (kGetRoutes, word);
    const bool answersItself = route != nullptr && (route->flags & kRouteAnswersItself) != 0;
    // Everything that asks the host to act or answer waits until the host can; the status poll,
    // the heartbeat (a client's sign of life), authenticate, disconnect and unknown words do not
    // reach the host's state and pass at once.
    const bool reachesHost = route != nullptr && ! answersItself && route->handler != nullptr &&
                             word != "getHeartbeat" && word != "disconnect";
    if (reachesHost && ! waitForHost (request))
        return;
    // A trace of cancel requests, wherever the word appears; the routes that answer on their own
    // (authenticate, the status poll) are left out.
    if (! answersItself &&
        utility::conversions::to_string (request.relative_uri().to_string()).find ("scanCancel") != std::string::npos)
        log_str ("scanCancel");
    if (route == nullptr)
    {
        http_response response (status_codes::BadRequest);
        response.set_body (value::string (U ("Invalid Method Request")));
        replyDirect (request, response);
        return;
    }
    checkRequiredKeys (*route, query);
    // What the host stores while this request's listener call runs is this request's answer.
    const RequestAnswers own (*this, request, caller);
    if (route->handler != nullptr)
        (this->*(route->handler)) (request, caller);
    if (! answersItself)
        returnSuccessIfNeeded (request);
}

// ---------------------------------------------------------------------------------------------
// Authenticate and disconnect: the pairing registry's rules (PairingRegistry.h; docs/DESIGN.md,
// "Pairing").

void VeloraRestService::handleAuthenticateRoute (http_request& request, const Caller& caller)
{
    const RequestQuery query (request);
    PairingRegistry::Announcement announcement;
    announcement.code = query.integer ("code");
    announcement.hasName = query.has ("name");
    announcement.name = query.decoded ("name");
    announcement.hasVersion = query.has ("version");
    announcement.version = query.integer ("version", 0);
    announcement.address = caller.address;
    // This computer is not limited: a page cannot announce through it (browser requests need the
    // page key, and its other names are refused), and its programs could read the key.
    announcement.local = caller.local;
    if (caller.kind == Caller::Kind::pairedRemote)
        announcement.token = caller.token;
    PairingRegistry::Events events;
    const auto answer = m_pairing.announce (announcement, events);
    if (answer.missingVersion)
        throw BadRequest ("missing version");
    if (answer.limited)
    {
        returnFailure (request, "Too Many Requests: announce this remote again in a few seconds",
                       status_codes::TooManyRequests);
        return;
    }
    // The host may pair the remote inside the event: the answer says so at once.
    fire (events);
    const auto told = m_pairing.told (announcement);
    value reply = unpairedAnswer();
    if (told.paired)
    {
        reply[U ("token")] = value::string (utility::conversions::to_string_t (told.token));
        reply[U ("authstatus")] = value::boolean (true);
        reply[U ("name")] = value::string (utility::conversions::to_string_t (getHostName().c_str()));
        reply[U ("product")] = value::string (utility::conversions::to_string_t (told.product));
        reply[U ("capabilities")] = value::number (told.capabilities);
    }
    http_response response (status_codes::OK);
    response.set_body (reply);
    replyDirect (request, response);
}

void VeloraRestService::handlePairingRoute (http_request& request, const Caller&)
{
    const RequestQuery query (request);
    const std::string action = query.segmentOr (1);
    value choose = value::array();
    if (action == "accept")
    {
        int code = query.integer ("code");
        std::string picked =
            query.has ("address") ? RequestTrust::normalAddress (query.text ("address")) : std::string();
        if (picked.empty())
        {
            // Several addresses wait with the code: the user picks the one whose address is theirs
            // (the answer lists them), and typing the code alone pairs neither. The host is told the
            // address of the one paired, also when it is the only one.
            const auto waiting = m_pairing.waitingUnder (code);
            if (waiting.size() > 1)
                for (const auto& remote : waiting)
                    choose[choose.size()] = listedRemote (remote);
            else if (waiting.size() == 1)
                picked = waiting.front().address;
        }
        bool paired = false;
        const char* address = picked.c_str();
        if (code != 0 && choose.size() == 0)
            m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onPairingCodeEntered, code, address, paired);
        if (! paired && choose.size() == 0)
        {
            bool full = false;
            m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onPairingPlacesRequested, full);
            if (full)
                returnFailure (request, "Both remote places are taken: disconnect a paired remote first",
                               status_codes::Conflict);
            else
                returnFailure (request, "Invalid Code", status_codes::BadRequest);
            return;
        }
    }
    else if (action == "disconnect")
    {
        const int code = query.integer ("code");
        if (code != 0)
            disconnect (code, false);
    }
    else if (action == "dismiss")
    {
        // The user turns away a waiting remote as the page lists it (by address and name, never by
        // code), or with "all" every waiting remote of that address.
        if (! query.has ("address"))
            throw BadRequest ("missing address");
        const std::string address = query.text ("address");
        if (query.has ("all"))
            dismissAddress (address.c_str());
        else if (! query.has ("name"))
            throw BadRequest ("missing name");
        else
            dismissRemote (address.c_str(), query.decoded ("name").c_str());
    }
    else if (! action.empty())
    {
        returnFailure (request, "Invalid Method Request", status_codes::BadRequest);
        return;
    }

    // A waiting remote is listed without its code: the user types the code the remote shows, which
    // proves that the remote in the user's hand is the one paired.
    const auto listing = m_pairing.list (kListedWaiting);
    value waiting = value::array();
    value paired = value::array();
    for (const RemoteEntry& entry : listing.remotes)
    {
        value remote = listedRemote (entry);
        if (entry.paired)
        {
            remote[U ("code")] = value::number (entry.code);
            paired[paired.size()] = remote;
        }
        else
            waiting[waiting.size()] = remote;
    }
    value reply = value::object();
    reply[U ("waiting")] = waiting;
    reply[U ("paired")] = paired;
    // More remotes wait than are listed: strangers are crowding the list. The user's remote is
    // paired by its code all the same.
    reply[U ("more")] = value::number (static_cast<int> (listing.moreWaiting));
    if (choose.size() > 0)
        reply[U ("choose")] = choose;
    returnValue (request, reply, false);
}

std::vector<RemoteEntry> VeloraRestService::getRemotes()
{
    return m_pairing.list (kListedWaiting).remotes;
}

int VeloraRestService::getWaitingBeyondListed()
{
    return static_cast<int> (m_pairing.list (kListedWaiting).moreWaiting);
}

void VeloraRestService::dismissRemote (const char* address, const char* name)
{
    m_pairing.dismiss (RequestTrust::normalAddress (address != nullptr ? address : ""), name != nullptr ? name : "");
}

std::vector<RemoteEntry> VeloraRestService::getWaitingRemotes (int code)
{
    return m_pairing.waitingUnder (code);
}

void VeloraRestService::dismissAddress (const char* address)
{
    m_pairing.dismissAddress (RequestTrust::normalAddress (address != nullptr ? address : ""));
}

void VeloraRestService::handleDisconnectRoute (http_request& request, const Caller& caller)
{
    // The remote's own request (its waiting announcement from its address, or its pairing with its
    // token) or the user's page; anyone else is answered the same and nothing happens, so the route
    // tells nobody which codes are in use.
    const RequestQuery query (request);
    if (! query.has ("code"))
        return;
    const int code = query.integer ("code");
    if (caller.kind == Caller::Kind::thisComputersPage)
    {
        // The user ended it from harbell's page: the remote is told harbell disconnected it.
        disconnect (code, false);
        return;
    }
    log_str ("Calling disconnect for ", code);
    PairingRegistry::Events events;
    PairingRegistry::Endings endings;
    m_pairing.disconnectOwn (code, caller.address,
                             caller.kind == Caller::Kind::pairedRemote ? caller.token : std::string(), events, endings);
    tellEndings (endings);
    fire (events);
}

// ---------------------------------------------------------------------------------------------
// Module, playback and settings routes

namespace
{
template <class L>
void moduleRoute (VeloraRestService& service, http_request& request, const RequestQuery& query,
                  Observable<L>& listeners, void (L::*enable) (bool&), void (L::*list)(), void (L::*state)(),
                  void (L::*current)(), void (L::*gainRequest)(), void (L::*gainChange) (int&))
{
    if (query.has ("enable"))
    {
        bool on = toBool (query.text ("enable"));
        listeners.stable_fire (enable, on);
        service.returnSuccess (request, "SUCCESS");
        return;
    }
    if (gainChange != nullptr && query.has ("gain"))
    {
        int gain = query.integer ("gain");
        listeners.stable_fire (gainChange, gain);
        service.returnSuccess (request, "SUCCESS");
        return;
    }
    const std::string sub = query.segment (1);
    if (sub == "list")
        listeners.stable_fire (list);
    else if (sub == "state")
        listeners.stable_fire (state);
    else if (gainRequest != nullptr && sub == "gain")
        listeners.stable_fire (gainRequest);
    else if (sub == "getpreset")
        listeners.stable_fire (current);
    service.returnSuccess (request, "SUCCESS");
}
} // namespace

void VeloraRestService::handleModuleRoute (http_request& request, const Caller&)
{
    const RequestQuery query (request);
    const std::string word = query.segment (0);
    if (word == "gvl")
    {
        log_str ("GVL ");
        using L = IVeloraGVLServiceListener;
        moduleRoute (*this, request, query, m_gvlListeners, &L::onGVLEnableStateChange, &L::onGVLPresetListRequest,
                     &L::onGVLStateRequest, &L::onGVLCurrentPresetRequest, &L::onGVLGainRequest, &L::onGVLGainChange);
    }
    else if (word == "kt")
    {
        log_str ("KT ");
        using L = IVeloraKTServiceListener;
        moduleRoute<L> (*this, request, query, m_ktListeners, &L::onKTEnableStateChange, &L::onKTPresetListRequest,
                        &L::onKTStateRequest, &L::onKTCurrentPresetRequest, nullptr, nullptr);
    }
    else if (word == "hpvx")
    {
        log_str ("Headphone ");
        using L = IVeloraHPServiceListener;
        moduleRoute<L> (*this, request, query, m_hpListeners, &L::onHPEnableStateChange, &L::onHPPresetListRequest,
                        &L::onHPStateRequest, &L::onHPCurrentPresetRequest, nullptr, nullptr);
    }
    else
    {
        using L = IVeloraEqualizerServiceListener;
        moduleRoute<L> (*this, request, query, m_equalizerListeners, &L::onEQEnableStateChange,
                        &L::onEQPresetListRequest, &L::onEQStateRequest, &L::onEQCurrentPresetRequest, nullptr,
                        nullptr);
    }
}

namespace
{
using PL = IVeloraPlaybackServiceListener;
using PlaybackHandler = void (*) (VeloraRestService&, http_request&, const RequestQuery&);
using PlaybackRoute = Route<PlaybackHandler>;

// The command codes of PlaybackCommand.
constexpr int kPlayCommand = 0;
constexpr int kPauseCommand = 1;

// Play carries the item index to start from; pause does not. A host fails them for an item it
// does not hold.
template <int code> void playbackControl (VeloraRestService& s, http_request& r, const RequestQuery& q)
{
    const std::string itemId = q.text ("itemid");
    PlaybackCommand command;
    command.command = code;
    command.item = code == kPlayCommand ? q.integer ("item") : 0;
    command.itemId = itemId.c_str();
    const VeloraRestService::RequestAnswers own (s);
    s.m_playbackListeners.stable_fire (&PL::onPlaybackControl, command);
    replyEvent (s, r, own, status_codes::NotFound, "Item ID not found", "SUCCESS");
}

// The requests answered with the playback section as the host left it.
template <void (PL::*event)()> void playbackSection (VeloraRestService& s, http_request& r, const RequestQuery&)
{
    // The reply is what the host wrote for this request (null when nothing): reading a value is no
    // change of the status.
    VeloraRestService::RequestAnswers own (s, { &s.m_playbackSection });
    s.m_playbackListeners.stable_fire (event);
    value answer = own.takeSection (&s.m_playbackSection);
    s.returnValue (r, answer, false);
}

// The requests answered with the success text alone.
template <void (PL::*event)()> void playbackEvent (VeloraRestService& s, http_request& r, const RequestQuery&)
{
    s.m_playbackListeners.stable_fire (event);
    s.returnSuccess (r, "SUCCESS");
}

// A host fails a mode it does not have.
void playbackMode (VeloraRestService& s, http_request& r, const RequestQuery& q)
{
    PlaybackMode mode{ q.integer ("mode") };
    const VeloraRestService::RequestAnswers own (s);
    s.m_playbackListeners.stable_fire (&PL::onPlaybackModeChange, mode);
    replyEvent (s, r, own, status_codes::BadRequest, "PlaybackModeChange FAILED", "SUCCESS");
}

// A host fails a move that moves nothing (nothing playing, a position outside the track).
void playbackMove (VeloraRestService& s, http_request& r, const RequestQuery& q)
{
    const std::string trackId = q.text ("trackid");
    const char* trackIdText = trackId.c_str();
    int position = q.integer ("position");
    const VeloraRestService::RequestAnswers own (s);
    s.m_playbackListeners.stable_fire (&PL::onPlaybackSetPosition, trackIdText, position);
    replyEvent (s, r, own, status_codes::Unauthorized, "PlaybackSetPosition FAILED", "SUCCESS");
}

// The words after /playback/ (when the query sets neither volume nor mute); other words do nothing.
// clang-format off
constexpr std::array kPlaybackRoutes = {
    PlaybackRoute{ "getmode", &playbackSection<&PL::onPlaybackModeRequest> },
    PlaybackRoute{ "getmute", &playbackSection<&PL::onMuteStateRequest> },
    PlaybackRoute{ "getplayerstate", &playbackSection<&PL::onPlaybackStateRequest> },
    PlaybackRoute{ "getvolume", &playbackSection<&PL::onVolumeRequest> },
    PlaybackRoute{ "mode", &playbackMode, { "mode" } },
    PlaybackRoute{ "move", &playbackMove, { "trackid", "position" } },
    PlaybackRoute{ "next", &playbackEvent<&PL::onPlayNext> },
    PlaybackRoute{ "pause", &playbackControl<kPauseCommand>, { "itemid" } },
    PlaybackRoute{ "play", &playbackControl<kPlayCommand>, { "itemid", "item" } },
    PlaybackRoute{ "previous", &playbackEvent<&PL::onPlayPrevious> },
};
// clang-format on
static_assert (isSortedByWord (kPlaybackRoutes), "the playback route table must be sorted byte-wise by word");
} // namespace

void VeloraRestService::handlePlaybackRoute (http_request& request, const Caller&)
{
    const RequestQuery query (request);
    if (query.has ("volume"))
    {
        int level = query.integer ("volume");
        if (level < 0 || level > 100)
        {
            // A level off the scale is no volume a remote can mean: nothing changes, and the
            // request says so (the mute asked with it is not applied either).
            returnFailure (request, "PlaybackVolumeChange FAILED: a volume level is 0 to 100",
                           status_codes::BadRequest);
            return;
        }
        bool hasMute = query.has ("mute");
        bool muted = hasMute && toBool (query.text ("mute"));
        m_playbackListeners.stable_fire (&PL::onVolumeChange, level);
        if (hasMute)
            m_playbackListeners.stable_fire (&PL::onMuteStateChange, muted);
        returnSuccess (request, "SUCCESS");
        return;
    }
    if (query.has ("mute"))
    {
        bool muted = toBool (query.text ("mute"));
        m_playbackListeners.stable_fire (&PL::onMuteStateChange, muted);
        returnSuccess (request, "SUCCESS");
        return;
    }
    if (const PlaybackRoute* route = lookupRoute (kPlaybackRoutes, query.segment (1), query))
        route->handler (*this, request, query);
}

void VeloraRestService::handleSettingsRoute (http_request& request, const Caller&)
{
    const RequestQuery query (request);
    if (query.segment (1) != "output")
        return;
    if (! query.has ("name"))
    {
        m_settingsListeners.stable_fire (&IVeloraSettingsServiceListener::onOutputDeviceListRequested);
        return;
    }
    const std::string name = query.decoded ("name");
    const char* nameText = name.c_str();
    // A host fails a name that is no output of its own, or one that did not open.
    const RequestAnswers own (*this);
    m_settingsListeners.stable_fire (&IVeloraSettingsServiceListener::onOutputDeviceListSet, nameText);
    replyEvent (*this, request, own, status_codes::Unauthorized, "SetDevice FAILED", nullptr);
}

// ---------------------------------------------------------------------------------------------
// Library routes

namespace
{
using L = IVeloraLibraryServiceListener;

// What a library sub-route reads besides its own keys.
struct LibraryRequest
{
    const RequestQuery& query;
    // The client sent a token: list replies go out empty (the lists reach it by the status poll).
    bool tokenFlag;
    // The path's third segment is "delete".
    bool deleteFlag;
    const VeloraRestService::Caller& caller;
};

using LibraryHandler = void (*) (VeloraRestService&, http_request&, const LibraryRequest&);
using LibraryRoute = Route<LibraryHandler>;

// A count that asks for every item from index on.
constexpr int kAllItems = std::numeric_limits<int>::max();

// Fires the one-id event, or its delete form when the path ends in "delete".
void fireIdEvent (VeloraRestService& s, const LibraryRequest& lr, void (L::*requested) (const char*&),
                  void (L::*deleted) (const char*&))
{
    const std::string id = lr.query.text ("id");
    const char* idText = id.c_str();
    s.m_libraryListeners.stable_fire (lr.deleteFlag ? deleted : requested, idText);
}

// Fires an event that takes only the id.
void fireId (VeloraRestService& s, const LibraryRequest& lr, void (L::*event) (const char*&))
{
    fireIdEvent (s, lr, event, event);
}

// The list routes (and any word no row has): a page of index, count and source.
template <void (L::*event) (int&, int&, VeloraLibraryItemSource&)>
void listPage (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    int index = lr.query.integer ("index");
    int count = lr.query.integer ("count");
    auto source = static_cast<VeloraLibraryItemSource> (lr.query.integer ("source"));
    if constexpr (event != nullptr)
        s.m_libraryListeners.stable_fire (event, index, count, source);
    s.returnLibrary (r, lr.tokenFlag);
}

void libraryTrackV2 (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    s.handleGetAlbum (r, lr.caller);
    // The client has the handler's answer; the track event only refreshes the section that the
    // status poll delivers.
    fireIdEvent (s, lr, &L::onTrackRequested, &L::onDeleteMyTrack);
}

void libraryTrack (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    fireIdEvent (s, lr, &L::onTrackRequested, &L::onDeleteMyTrack);
    // A track asked for by an id the host holds no track of is not found: the host answered nothing.
    if (! lr.deleteFlag && ! lr.tokenFlag && ! lr.query.text ("id").empty())
    {
        auto* own = VeloraRestService::RequestAnswers::of (s, &s.m_librarySection);
        value written = own != nullptr ? own->takeSection (&s.m_librarySection) : value::null();
        if (! written.is_object() || written.as_object().empty())
        {
            s.returnFailure (r, "Item ID not found", status_codes::NotFound);
            return;
        }
        for (const auto& member : written.as_object())
            own->storeSectionMember (&s.m_librarySection, member.first, member.second);
    }
    s.returnLibrary (r, lr.tokenFlag);
}

// A host fails an id that names none of its items.
// With a paired remote's token the picture comes through that remote's status poll; any other
// asker gets it as the answer itself.
void libraryArtwork (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    const VeloraRestService::RequestAnswers own (s);
    fireId (s, lr, &L::onArtworkRequested);
    replyEvent (s, r, own, status_codes::NotFound, "Item ID not found", nullptr);
    if (own.failed() != 0 || lr.tokenFlag)
        return;
    auto* library = VeloraRestService::RequestAnswers::of (s, &s.m_librarySection);
    value written = library != nullptr ? library->takeSection (&s.m_librarySection) : value::null();
    value reply = value::object();
    reply[U ("artworkdata")] =
        written.is_object() && written.has_field (U ("artworkdata")) ? written.at (U ("artworkdata")) : value::null();
    http_response response (status_codes::OK);
    response.set_body (reply);
    VeloraRestService::addResponseHeaders (response);
    replyDirect (r, response);
}

void librarySearch (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    const std::string term = lr.query.decoded ("param");
    const char* termText = term.c_str();
    s.m_libraryListeners.stable_fire (&L::onSearchRequest, termText);
    s.returnLibrary (r, lr.tokenFlag);
}

// With a paired remote's token the list comes through that remote's status poll; any other asker
// gets it as the answer itself.
void libraryPlaynext (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    s.m_libraryListeners.stable_fire (&L::onPlaynextListRequested);
    if (! lr.tokenFlag)
        s.returnLibrary (r, false);
}

void libraryGenres (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    if (! lr.query.has ("id"))
        s.m_libraryListeners.stable_fire (&L::onGenreListRequested);
    else
    {
        int index = lr.query.integer ("index", 0);
        int count = lr.query.integer ("count", kAllItems);
        const std::string id = lr.query.text ("id");
        const char* idText = id.c_str();
        s.m_libraryListeners.stable_fire (&L::onGenreRequested, index, count, idText);
    }
    s.returnLibrary (r, lr.tokenFlag);
}

void playlistCreate (VeloraRestService& s, http_request&, const LibraryRequest& lr)
{
    const std::string name = lr.query.decoded ("name");
    const char* nameText = name.c_str();
    s.m_libraryListeners.stable_fire (&L::onCreatePlaylist, nameText);
}

void playlistDelete (VeloraRestService& s, http_request&, const LibraryRequest& lr)
{
    fireId (s, lr, &L::onDeletePlaylist);
}

// library/playlist/<action>; other actions do nothing.
// clang-format off
constexpr std::array kPlaylistActions = {
    LibraryRoute{ "create", &playlistCreate, { "name" } },
    LibraryRoute{ "delete", &playlistDelete, { "id" } },
};
// clang-format on
static_assert (isSortedByWord (kPlaylistActions), "the playlist actions must be sorted byte-wise by word");

void libraryPlaylist (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    if (lr.query.segmentCount() == 3)
    {
        if (const LibraryRoute* action = lookupRoute (kPlaylistActions, lr.query.segment (2), lr.query))
            action->handler (s, r, lr);
        return;
    }
    if (! lr.query.has ("id"))
    {
        listPage<&L::onPlaylistListRequested> (s, r, lr);
        return;
    }
    fireId (s, lr, &L::onPlaylistRequested);
    value reply = value::object();
    auto* own = VeloraRestService::RequestAnswers::of (s, &s.m_librarySection);
    reply[U ("library")] = own != nullptr ? own->takeSection (&s.m_librarySection) : value();
    http_response response (status_codes::OK);
    response.set_body (reply);
    VeloraRestService::addResponseHeaders (response);
    replyDirect (r, response);
}

void libraryMood (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    if (! lr.query.has ("id"))
        s.m_libraryListeners.stable_fire (&L::onMoodListRequested);
    else
        fireId (s, lr, &L::onMoodRequested);
    s.returnLibrary (r, lr.tokenFlag);
}

void libraryAlbumV2 (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    s.handleGetAlbum (r, lr.caller);
}

void libraryAlbum (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    if (! lr.tokenFlag)
        s.handleGetAlbum (r, lr.caller);
    else
        fireIdEvent (s, lr, &L::onAlbumRequested, &L::onDeleteMyAlbums);
}

void libraryArtistV2 (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    s.handleGetArtist (r, lr.caller);
}

void libraryArtist (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    if (! lr.tokenFlag)
        s.handleGetArtist (r, lr.caller);
    else
        fireIdEvent (s, lr, &L::onArtistRequested, &L::onDeleteMyArtist);
}

// The item kinds of addtomymusic's type key.
enum MyMusicType
{
    kMyMusicTrack = 0,
    kMyMusicAlbum = 1,
    kMyMusicArtist = 2,
    kMyMusicPlaylist = 3,
};

void libraryAddToMyMusic (VeloraRestService& s, http_request&, const LibraryRequest& lr)
{
    switch (lr.query.integer ("type"))
    {
        case kMyMusicTrack:
            fireId (s, lr, &L::addTrackToMyTrack);
            break;
        case kMyMusicAlbum:
            fireId (s, lr, &L::addAlbumToMyAlbum);
            break;
        case kMyMusicArtist:
            fireId (s, lr, &L::addArtistToMyArtist);
            break;
        case kMyMusicPlaylist:
            fireId (s, lr, &L::addPlaylistToMyPlaylist);
            break;
        default:
            break;
    }
}

void libraryAddToPlaylist (VeloraRestService& s, http_request&, const LibraryRequest& lr)
{
    const std::string id = lr.query.text ("id");
    const std::string playlistId = lr.query.text ("playlistid");
    const char* idText = id.c_str();
    const char* playlistText = playlistId.c_str();
    s.m_libraryListeners.stable_fire (&L::addTrackToPlaylist, idText, playlistText);
}

template <void (VeloraRestService::*handler) (http_request&, const VeloraRestService::Caller&)>
void libraryHandler (VeloraRestService& s, http_request& r, const LibraryRequest& lr)
{
    (s.*handler) (r, lr.caller);
}

constexpr std::array<const char*, kMaxRequiredKeys> kPageKeys = { "index", "count", "source" };

// The words after /library/.
// clang-format off
constexpr std::array kLibraryRoutes = {
    LibraryRoute{ "addtomymusic", &libraryAddToMyMusic, { "id", "type" } },
    LibraryRoute{ "addtoplaylist", &libraryAddToPlaylist, { "id", "playlistid" } },
    LibraryRoute{ "album", &libraryAlbum, { "id" } },
    LibraryRoute{ "albumInfo", &libraryHandler<&VeloraRestService::handleGetAlbumInfo>, { "id" } },
    LibraryRoute{ "albums", &listPage<&L::onAlbumListRequested>, kPageKeys },
    LibraryRoute{ "albumv2", &libraryAlbumV2, { "id" } },
    LibraryRoute{ "artist", &libraryArtist, { "id" } },
    LibraryRoute{ "artistInfo", &libraryHandler<&VeloraRestService::handleGetArtistInfo>, { "id" } },
    LibraryRoute{ "artists", &listPage<&L::onArtistListRequested>, kPageKeys },
    LibraryRoute{ "artistv2", &libraryArtistV2, { "id" } },
    LibraryRoute{ "artwork", &libraryArtwork, { "id" } },
    LibraryRoute{ "genres", &libraryGenres },
    LibraryRoute{ "mood", &libraryMood },
    LibraryRoute{ "playlist", &libraryPlaylist },
    LibraryRoute{ "playlistInfo", &libraryHandler<&VeloraRestService::handleGetPlaylistInfo>, { "id" } },
    LibraryRoute{ "playnext", &libraryPlaynext },
    LibraryRoute{ "search", &librarySearch, { "param" } },
    LibraryRoute{ "setPlaylistInfo", &libraryHandler<&VeloraRestService::handleSetPlaylistInfo>, { "id" } },
    LibraryRoute{ "track", &libraryTrack, { "id" } },
    LibraryRoute{ "tracks", &listPage<&L::onTrackListRequested>, kPageKeys },
    LibraryRoute{ "trackv2", &libraryTrackV2, { "id" } },
};
// clang-format on
static_assert (isSortedByWord (kLibraryRoutes), "the library route table must be sorted byte-wise by word");

// A word that no row has is served as a list page with no event.
constexpr LibraryRoute kUnknownLibraryWord{ "", &listPage<nullptr>, kPageKeys };
} // namespace

void VeloraRestService::handleLibraryRoute (http_request& request, const Caller& caller)
{
    const RequestQuery query (request);
    const std::string word = query.segment (1);
    // Only a paired remote's verified token has the answer come through its own status poll; any
    // other request gets its answer directly, whatever token it names.
    const bool throughPoll = caller.kind == Caller::Kind::pairedRemote;
    const LibraryRequest libraryRequest{ query, throughPoll,
                                         query.segmentCount() >= 3 && query.segmentOr (2) == "delete", caller };

    // What the host writes to the library section during this request is this request's: its
    // reply, or (with a verified token) a change handed to that remote's own status poll when the
    // request ends; nobody else's.
    RequestAnswers own (*this, { &m_librarySection });
    if (throughPoll)
        own.answerOnlyTo (ClientTable::remoteName (caller.token), caller.address);

    const LibraryRoute* route = lookupRoute (kLibraryRoutes, word, query);
    if (route == nullptr)
    {
        route = &kUnknownLibraryWord;
        checkRequiredKeys (*route, query);
    }
    route->handler (*this, request, libraryRequest);
}

// ---------------------------------------------------------------------------------------------
// The paths of the route tables

std::vector<std::string> VeloraRestService::routeTablePaths()
{
    std::vector<std::string> paths;
    auto add = [&paths] (const std::string& prefix, const auto& table)
    {
        for (const auto& route : table)
            paths.push_back (prefix + route.word);
    };
    add ("/", kGetRoutes);
    add ("/playback/", kPlaybackRoutes);
    add ("/library/", kLibraryRoutes);
    add ("/library/playlist/", kPlaylistActions);
    return paths;
}
