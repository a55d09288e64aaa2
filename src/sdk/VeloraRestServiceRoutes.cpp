// GET dispatch and the routes that answer inline: authenticate, disconnect, the module, playback,
// settings and library routes. The status poll lives in VeloraRestServiceHttp.cpp.

#include "VeloraRestService.h"

#include "Functions.h"
#include "RequestQuery.h"

#include <algorithm>
#include <cstring>

using web::http::http_request;
using web::http::http_response;
using web::http::status_codes;
using web::json::value;

namespace
{
// The connection list keeps at most this many clients; when it is full, the oldest client that
// the host has not accepted makes room for a new one.
constexpr std::size_t kMaxConnections = 256;

void replyDirect (http_request& request, const http_response& response)
{
    try
    {
        request.reply (response);
    }
    catch (...)
    {
    }
}
} // namespace

void VeloraRestService::dispatchGet (http_request& request)
{
    const RequestQuery query (request);
    if (query.segmentCount() > 0)
    {
        const std::string word = query.segment (0);
        if (word == "authenticate")
        {
            handleAuthenticateRoute (request);
            return;
        }
        if (word != "status" &&
            utility::conversions::to_string (request.relative_uri().to_string()).find ("scanCancel") !=
                std::string::npos)
            log_str ("scanCancel");

        bool matched = true;
        if (word == "disconnect")
            handleDisconnectRoute (request);
        else
        {
            const bool tokenFlag = query.has ("token");
            if (word == "gvl" || word == "kt" || word == "hpvx" || word == "equalizer")
                handleModuleRoute (request, word);
            else if (word == "playback")
                handlePlaybackRoute (request);
            else if (word == "library")
                handleLibraryRoute (request, tokenFlag);
            else if (word == "settings")
                handleSettingsRoute (request);
            else if (word == "status")
            {
                handleStatus (request);
                return;
            }
            else if (word == "login")
                handleLogin (request);
            else if (word == "getLogin")
                handleGetLogin (request);
            else if (word == "logout")
                handleLogout (request);
            else if (word == "quit")
                handleQuit (request);
            else if (word == "save")
                handleSave (request);
            else if (word == "getStash")
                handleGetUserStash (request);
            else if (word == "getDevices")
                handleGetDevices (request);
            else if (word == "setDevice")
                handleSetDevice (request);
            else if (word == "getOptions")
                handleGetOptions (request);
            else if (word == "setOptions")
                handleSetOptions (request);
            else if (word == "getHeartbeat")
                handleGetHeartbeat (request);
            else if (word == "getAppConfig")
                handleGetAppConfig (request);
            else if (word == "addToLibrary")
                handleAddToLibrary (request);
            else if (word == "deviceWindow")
                handleDeviceWindow (request);
            else if (word == "selectLocalArtworkLocation")
                handleSelectLocalArtworkLocation (request);
            else if (word == "getLocalArtworkLocation")
                handleGetLocalArtworkLocation (request);
            else if (word == "selectLocalDownloadLocation")
                handleSelectLocalDownloadLocation (request);
            else if (word == "getLocalDownloadLocation")
                handleGetLocalDownloadLocation (request);
            else if (word == "getItemsForSkuId")
                handleGetItemsForSkuId (request);
            else if (word == "addDownload")
                handleAddStashItem (request);
            else if (word == "removeDownload")
                handleRemoveStashItem (request);
            else if (word == "startDownload")
                handleStartDownload (request);
            else if (word == "cancelDownload")
                handleCancelDownload (request);
            else if (word == "pauseDownload")
                handlePauseDownload (request);
            else if (word == "resumeDownload")
                handleResumeDownload (request);
            else if (word == "getDownloadStatus")
                handleGetDownloadStatus (request);
            else if (word == "scan")
                handleScanFiles (request);
            else if (word == "scanLocalAudioFiles")
                handleScanLocalFiles (request);
            else if (word == "scanGetProgress")
                handleScanGetProgress (request);
            else if (word == "scanCancel")
                handleScanCancel (request);
            else if (word == "clearLocalCache" || word == "clearCache")
                handleClearLocalCache (request);
            else if (word == "getLocalLibrary" || word == "getLibrary")
                handleGetLocalLibrary (request);
            else if (word == "inputmode" || word == "inputMode")
                handleInputMode (request);
            else if (word == "setPlayState")
                handleSetPlayState (request);
            else if (word == "getPlayState")
                handleGetPlayState (request);
            else if (word == "setPlaybackItem")
                handleSetPlaybackItem (request);
            else if (word == "showTrackFile")
                handleShowTrackFile (request);
            else if (word == "getAvailableYearsForArtist")
                handleGetAvailableYearsForArtist (request);
            else if (word == "getNowPlaying")
                handleGetNowPlaying (request);
            else if (word == "setHistory")
                handleSetHistory (request);
            else if (word == "getHistory")
                handleGetHistory (request);
            else if (word == "createPlaylist")
                handleCreatePlaylist (request);
            else if (word == "deletePlaylist")
                handleDeletePlaylist (request);
            else if (word == "deleteItem")
                handleDeleteItem (request);
            else if (word == "addItemToPlaylist" || word == "addItemToList")
                handleAddItemToPlaylist (request);
            else if (word == "removeItemFromPlaylist" || word == "removeItemFromList")
                handleRemoveItemFromPlaylist (request);
            else if (word == "moveItemInPlaylist")
                handleMoveItemInPlaylist (request);
            else if (word == "search" || word == "searchTidal")
            {
                // One search at a time, each from an empty answer.
                std::lock_guard<std::mutex> lock (m_searchMutex);
                resetSearchAnswer();
                if (word == "search")
                    handleSearch (request);
                else
                    handleSearchTidal (request);
            }
            else if (word == "getEQPresetList")
                handleGetEQPresetList (request);
            else if (word == "getEQ" || word == "getEq")
                handleGetEQPreset (request);
            else if (word == "setEQ" || word == "setEq")
                handleSetEQPreset (request);
            else if (word == "getHPPresetList")
                handleGetHPPresetList (request);
            else if (word == "getHP" || word == "getHp")
                handleGetHPPreset (request);
            else if (word == "setHP" || word == "setHp")
                handleSetHPPreset (request);
            else if (word == "navigation")
                handleNavigation (request);
            else if (word == "getGVLPresetList")
                handleGetGVLPresetList (request);
            else if (word == "getGVL")
                handleGetGVLPreset (request);
            else if (word == "setGVL")
                handleSetGVLPreset (request);
            else if (word == "getKTPresetList")
                handleGetKTPresetList (request);
            else if (word == "getKT")
                handleGetKTPreset (request);
            else if (word == "setKT")
                handleSetKTPreset (request);
            else if (word == "debug")
            {
            }
            else
                matched = false;
        }
        if (! matched)
        {
            http_response response (status_codes::BadRequest);
            response.set_body (value::string (U ("Invalid Method Request")));
            replyDirect (request, response);
            return;
        }
    }
    returnSuccessIfNeeded (request);
}

// ---------------------------------------------------------------------------------------------
// Authenticate and disconnect

void VeloraRestService::handleAuthenticateRoute (http_request& request)
{
    const RequestQuery query (request);
    const int code = query.integer ("code");
    std::shared_ptr<ConnectionDataEx> record;
    bool eventDue = false;
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        record = getConnection (code);
        if (! record)
        {
            const std::string name = query.decoded ("name");
            const int version = query.integer ("version");
            if (m_connections.size() >= kMaxConnections)
            {
                auto victim =
                    std::find_if (m_connections.begin(), m_connections.end(),
                                  [] (const std::shared_ptr<ConnectionDataEx>& r) { return ! r->authenticated; });
                if (victim == m_connections.end())
                {
                    returnFailure (request, "Too Many Connections", status_codes::ServiceUnavailable);
                    return;
                }
                m_connections.erase (victim);
            }
            record = createConnection (code, name, version);
            eventDue = true;
        }
        else if (! record->authenticated || record->disconnected)
        {
            record->disconnected = false;
            record->authenticated = false;
            std::lock_guard<std::mutex> responseLock (m_responseMutex);
            m_disconnectSection = value::object();
            eventDue = true;
        }
    }
    if (eventDue)
    {
        ConnectionData& data = *record;
        m_remoteListeners.stable_fire (&IVeloraRemoteServiceListener::onAuthenticationRequest, data);
    }

    value reply = value::object();
    {
        std::lock_guard<std::mutex> lock (m_connectionsMutex);
        reply[U ("token")] = value::string (utility::conversions::to_string_t (record->token));
        reply[U ("authstatus")] = value::boolean (record->authenticated);
        reply[U ("disconnected")] = value::boolean (record->disconnected);
        if (record->authenticated)
        {
            reply[U ("name")] = value::string (utility::conversions::to_string_t (getHostName().c_str()));
            reply[U ("product")] = value::string (utility::conversions::to_string_t (record->product));
            reply[U ("capabilities")] = value::number (record->capabilities);
        }
    }
    http_response response (status_codes::OK);
    response.set_body (reply);
    replyDirect (request, response);
}

void VeloraRestService::handleDisconnectRoute (http_request& request)
{
    const RequestQuery query (request);
    if (query.has ("code"))
        disconnect (query.integer ("code"), true);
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

void VeloraRestService::handleModuleRoute (http_request& request, const std::string& word)
{
    const RequestQuery query (request);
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

void VeloraRestService::handlePlaybackRoute (http_request& request)
{
    using L = IVeloraPlaybackServiceListener;
    const RequestQuery query (request);
    if (query.has ("volume"))
    {
        int level = query.integer ("volume");
        bool hasMute = query.has ("mute");
        bool muted = hasMute && toBool (query.text ("mute"));
        m_playbackListeners.stable_fire (&L::onVolumeChange, level);
        if (hasMute)
            m_playbackListeners.stable_fire (&L::onMuteStateChange, muted);
        returnSuccess (request, "SUCCESS");
        return;
    }
    if (query.has ("mute"))
    {
        bool muted = toBool (query.text ("mute"));
        m_playbackListeners.stable_fire (&L::onMuteStateChange, muted);
        returnSuccess (request, "SUCCESS");
        return;
    }
    const std::string sub = query.segment (1);
    if (sub == "play" || sub == "pause")
    {
        if (! query.has ("itemid"))
            throw BadRequest ("missing itemid");
        const std::string itemId = query.text ("itemid");
        PlaybackCommand command;
        command.command = sub == "play" ? 0 : 1;
        command.item = sub == "play" ? query.integer ("item") : 0;
        command.itemId = itemId.c_str();
        m_playbackListeners.stable_fire (&L::onPlaybackControl, command);
        returnSuccess (request, "SUCCESS");
    }
    else if (sub == "getvolume" || sub == "getmute" || sub == "getplayerstate" || sub == "getmode")
    {
        if (sub == "getvolume")
            m_playbackListeners.stable_fire (&L::onVolumeRequest);
        else if (sub == "getmute")
            m_playbackListeners.stable_fire (&L::onMuteStateRequest);
        else if (sub == "getplayerstate")
            m_playbackListeners.stable_fire (&L::onPlaybackStateRequest);
        else
            m_playbackListeners.stable_fire (&L::onPlaybackModeRequest);
        std::lock_guard<std::mutex> lock (m_responseMutex);
        returnValue (request, m_playbackSection, false);
    }
    else if (sub == "next")
    {
        m_playbackListeners.stable_fire (&L::onPlayNext);
        returnSuccess (request, "SUCCESS");
    }
    else if (sub == "previous")
    {
        m_playbackListeners.stable_fire (&L::onPlayPrevious);
        returnSuccess (request, "SUCCESS");
    }
    else if (sub == "mode")
    {
        PlaybackMode mode{ query.integer ("mode") };
        m_playbackListeners.stable_fire (&L::onPlaybackModeChange, mode);
        returnSuccess (request, "SUCCESS");
    }
    else if (sub == "move")
    {
        if (! query.has ("trackid"))
            throw BadRequest ("missing trackid");
        const std::string trackId = query.text ("trackid");
        const char* trackIdText = trackId.c_str();
        int position = query.integer ("position");
        m_playbackListeners.stable_fire (&L::onPlaybackSetPosition, trackIdText, position);
        returnSuccess (request, "SUCCESS");
    }
}

void VeloraRestService::handleSettingsRoute (http_request& request)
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
    m_settingsListeners.stable_fire (&IVeloraSettingsServiceListener::onOutputDeviceListSet, nameText);
}

// ---------------------------------------------------------------------------------------------
// Library routes

void VeloraRestService::handleLibraryRoute (http_request& request, bool tokenFlag)
{
    using L = IVeloraLibraryServiceListener;
    const RequestQuery query (request);
    const std::string word = query.segment (1);
    const bool deleteFlag = query.segmentCount() >= 3 && query.segmentOr (2) == "delete";

    // All library requests share the one library section: one at a time, so that a reply carries
    // what the host stored for this request.
    std::lock_guard<std::mutex> kindLock (requestKindMutex (&m_librarySection));

    auto requiredText = [&] (const char* key)
    {
        if (! query.has (key))
            throw BadRequest (std::string ("missing ") + key);
        return query.text (key);
    };

    if (word == "trackv2")
    {
        handleGetAlbum (request);
        // The client has the handler's answer; the track event only refreshes the section that
        // the status poll delivers.
        const std::string id = query.text ("id");
        const char* idText = id.c_str();
        if (deleteFlag)
            m_libraryListeners.stable_fire (&L::onDeleteMyTrack, idText);
        else
            m_libraryListeners.stable_fire (&L::onTrackRequested, idText);
    }
    else if (word == "track")
    {
        const std::string id = requiredText ("id");
        const char* idText = id.c_str();
        if (deleteFlag)
            m_libraryListeners.stable_fire (&L::onDeleteMyTrack, idText);
        else
            m_libraryListeners.stable_fire (&L::onTrackRequested, idText);
        returnLibrary (request, tokenFlag);
    }
    else if (word == "artwork")
    {
        const std::string id = requiredText ("id");
        const char* idText = id.c_str();
        m_libraryListeners.stable_fire (&L::onArtworkRequested, idText);
    }
    else if (word == "search")
    {
        if (! query.has ("param"))
            throw BadRequest ("missing param");
        const std::string term = query.decoded ("param");
        const char* termText = term.c_str();
        m_libraryListeners.stable_fire (&L::onSearchRequest, termText);
        returnLibrary (request, tokenFlag);
    }
    else if (word == "playnext")
    {
        m_libraryListeners.stable_fire (&L::onPlaynextListRequested);
    }
    else if (word == "genres")
    {
        if (! query.has ("id"))
            m_libraryListeners.stable_fire (&L::onGenreListRequested);
        else
        {
            int index = query.integer ("index", 0);
            int count = query.integer ("count", 2147483647);
            const std::string id = query.text ("id");
            const char* idText = id.c_str();
            m_libraryListeners.stable_fire (&L::onGenreRequested, index, count, idText);
        }
        returnLibrary (request, tokenFlag);
    }
    else if (word == "playlist" && query.segmentCount() == 3)
    {
        const std::string action = query.segment (2);
        if (action == "delete")
        {
            const std::string id = requiredText ("id");
            const char* idText = id.c_str();
            m_libraryListeners.stable_fire (&L::onDeletePlaylist, idText);
        }
        else if (action == "create")
        {
            if (! query.has ("name"))
                throw BadRequest ("missing name");
            const std::string name = query.decoded ("name");
            const char* nameText = name.c_str();
            m_libraryListeners.stable_fire (&L::onCreatePlaylist, nameText);
        }
    }
    else if (word == "playlist")
    {
        if (query.has ("id"))
        {
            const std::string id = query.text ("id");
            const char* idText = id.c_str();
            m_libraryListeners.stable_fire (&L::onPlaylistRequested, idText);
            value reply = value::object();
            {
                std::lock_guard<std::mutex> lock (m_responseMutex);
                reply[U ("library")] = m_librarySection;
                m_librarySection = value::null();
            }
            http_response response (status_codes::OK);
            response.set_body (reply);
            replyDirect (request, response);
        }
        else
        {
            int index = query.integer ("index");
            int count = query.integer ("count");
            auto source = static_cast<VeloraLibraryItemSource> (query.integer ("source"));
            m_libraryListeners.stable_fire (&L::onPlaylistListRequested, index, count, source);
            returnLibrary (request, tokenFlag);
        }
    }
    else if (word == "mood")
    {
        if (! query.has ("id"))
            m_libraryListeners.stable_fire (&L::onMoodListRequested);
        else
        {
            const std::string id = query.text ("id");
            const char* idText = id.c_str();
            m_libraryListeners.stable_fire (&L::onMoodRequested, idText);
        }
        returnLibrary (request, tokenFlag);
    }
    else if (word == "albumv2")
        handleGetAlbum (request);
    else if (word == "album")
    {
        if (! tokenFlag)
            handleGetAlbum (request);
        else
        {
            const std::string id = requiredText ("id");
            const char* idText = id.c_str();
            if (deleteFlag)
                m_libraryListeners.stable_fire (&L::onDeleteMyAlbums, idText);
            else
                m_libraryListeners.stable_fire (&L::onAlbumRequested, idText);
        }
    }
    else if (word == "artistv2")
        handleGetArtist (request);
    else if (word == "artist")
    {
        if (! tokenFlag)
            handleGetArtist (request);
        else
        {
            const std::string id = requiredText ("id");
            const char* idText = id.c_str();
            if (deleteFlag)
                m_libraryListeners.stable_fire (&L::onDeleteMyArtist, idText);
            else
                m_libraryListeners.stable_fire (&L::onArtistRequested, idText);
        }
    }
    else if (word == "addtomymusic")
    {
        const std::string id = requiredText ("id");
        const char* idText = id.c_str();
        switch (query.integer ("type"))
        {
            case 0:
                m_libraryListeners.stable_fire (&L::addTrackToMyTrack, idText);
                break;
            case 1:
                m_libraryListeners.stable_fire (&L::addAlbumToMyAlbum, idText);
                break;
            case 2:
                m_libraryListeners.stable_fire (&L::addArtistToMyArtist, idText);
                break;
            case 3:
                m_libraryListeners.stable_fire (&L::addPlaylistToMyPlaylist, idText);
                break;
            default:
                break;
        }
    }
    else if (word == "addtoplaylist")
    {
        const std::string id = requiredText ("id");
        const std::string playlistId = requiredText ("playlistid");
        const char* idText = id.c_str();
        const char* playlistText = playlistId.c_str();
        m_libraryListeners.stable_fire (&L::addTrackToPlaylist, idText, playlistText);
    }
    else if (word == "artistInfo")
        handleGetArtistInfo (request);
    else if (word == "albumInfo")
        handleGetAlbumInfo (request);
    else if (word == "playlistInfo")
        handleGetPlaylistInfo (request);
    else if (word == "setPlaylistInfo")
        handleSetPlaylistInfo (request);
    else
    {
        int index = query.integer ("index");
        int count = query.integer ("count");
        auto source = static_cast<VeloraLibraryItemSource> (query.integer ("source"));
        if (word == "tracks")
            m_libraryListeners.stable_fire (&L::onTrackListRequested, index, count, source);
        else if (word == "artists")
            m_libraryListeners.stable_fire (&L::onArtistListRequested, index, count, source);
        else if (word == "albums")
            m_libraryListeners.stable_fire (&L::onAlbumListRequested, index, count, source);
        returnLibrary (request, tokenFlag);
    }
}
