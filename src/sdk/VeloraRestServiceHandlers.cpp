// The request handlers: each reads its query keys, fires one listener operation with a failure
// flag, and answers with its failure text, a fixed success text, or the answer that the host
// stored during the call.
//
// Optional keys are read whenever the query holds them. A required text key that is absent is
// passed as the empty text (the host then fails the request as it does for an unknown item).
// A handler runs inside its request's answer context (RequestAnswers, made by the dispatch): what
// the host stores during the call is this request's answer, so requests of one kind run at once.

#include "VeloraRestService.h"

#include "ArtworkFile.h"

#include "Functions.h"
#include "RequestQuery.h"

using web::http::http_request;
using web::http::status_codes;
using web::json::value;
using L = IVeloraLibraryServiceListener;

namespace
{
// A text that lives for the handler and the pointer to it that the listener receives.
struct Text
{
    explicit Text (std::string v) : text (std::move (v)), c (text.c_str()) {}
    Text (const Text&) = delete;
    Text& operator= (const Text&) = delete;
    std::string text;
    const char* c;
};

// 7 from the three account requests means the host could not reach the service.
constexpr int kServiceUnreachable = 7;
constexpr const char* kServiceUnreachableText = "Connection to Tavo Server Failed.";
// 2 from a play request: no audio output is open, so nothing would be heard.
constexpr int kNoAudioOutput = 2;
constexpr const char* kNoAudioOutputText =
    "SetPlayState FAILED: no audio output is open; choose an output in the device settings";
// A login that fails says why: the host's failure code picks the reply.
constexpr int kLoginIncomplete = 2;
constexpr int kLoginNotConfigured = 5;
// A playlist name the host refused: the failure code says why, the reply says it in words (the
// status stays the route's failure status).
constexpr int kPlaylistNameExists = -1;
constexpr int kPlaylistNameUnreadable = -3;
constexpr const char* kPlaylistNameExistsText = ": a playlist of that name exists already; choose another name";
constexpr const char* kPlaylistNameUnreadableText = ": a playlist name needs 1 to 200 characters, and not only blanks";

// A cover the host does not take (no picture, or none of the folders where the user put music or
// pictures): the one answer that tells nothing of the path.
constexpr int kArtworkRefused = -5;

// The failure text of a playlist name the host refused, or nothing for another failure.
const char* playlistNameFailure (int failed)
{
    return failed == kPlaylistNameExists       ? kPlaylistNameExistsText
           : failed == kPlaylistNameUnreadable ? kPlaylistNameUnreadableText
                                               : nullptr;
}
constexpr unsigned short kUnauthorized = 401;
constexpr unsigned short kBadRequest = 400;
constexpr unsigned short kNotFound = 404;

// Replies with what the login answer holds, without the stored passwords: secrets never leave
// the host through a GET reply.
value withoutPasswords (value answer)
{
    if (answer.is_object())
        for (const auto* key : { U ("password"), U ("tidalPassword") })
            if (answer.has_field (key))
                answer.erase (key);
    return answer;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Small building blocks shared by the handlers

namespace
{
void replyVerb (VeloraRestService& s, http_request& r, int failed, unsigned short status, const char* failure,
                const char* success = "SUCCESS")
{
    if (failed != 0)
        s.returnFailure (r, failure, status);
    else
        s.returnSuccess (r, success);
}

// Replies the answer that the host stored during this request's listener call (or, when the call
// stored none, what the host stored outside requests); a null answer goes out with no body when
// skipNull is set, else as null.
void replyValue (VeloraRestService& s, http_request& r, int failed, unsigned short status, const char* failure,
                 value answer, bool skipNull)
{
    if (failed != 0)
    {
        s.returnFailure (r, failure, status);
        return;
    }
    if (skipNull && answer.is_null())
    {
        s.returnValue (r, answer, true);
        return;
    }
    s.returnJsonText (r, utility::conversions::to_utf8string (answer.serialize()));
}

void replyAnswer (VeloraRestService& s, http_request& r, int failed, unsigned short status, const char* failure,
                  value& member, bool skipNull)
{
    replyValue (s, r, failed, status, failure, failed != 0 ? value() : s.answerFor (member), skipNull);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Account, device, options and heartbeat

void VeloraRestService::handleLogin (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text username (q.decoded ("username")), password (q.decoded ("password")), which (q.text ("which"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleLogin, username.c, password.c, which.c, failed);
    if (failed == kServiceUnreachable)
        return returnFailure (r, kServiceUnreachableText, status_codes::ServiceUnavailable);
    if (failed == kLoginNotConfigured)
        return returnFailure (r, "Login FAILED: the Tavo service is not configured.", status_codes::ServiceUnavailable);
    if (failed == kLoginIncomplete)
        return returnFailure (r, "Login FAILED: a user name and a password are needed.", kBadRequest);
    if (failed != 0)
        return returnFailure (r, "Login FAILED: the user name or password was not accepted.", kUnauthorized);
    value answer = withoutPasswords (answerFor (m_loginAnswer));
    returnValue (r, answer, true);
}

void VeloraRestService::handleGetLogin (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetLogin, failed);
    if (failed == kServiceUnreachable)
        return returnFailure (r, kServiceUnreachableText, status_codes::ServiceUnavailable);
    if (failed != 0)
        return returnFailure (r, "GetLogin FAILED", kUnauthorized);
    // Reading the stored account hands out no token of it either (the sign-in answers its own
    // caller, who gave the password, with the token; a later reader gets only the names).
    value answer = withoutPasswords (answerFor (m_loginAnswer));
    if (answer.is_object() && answer.has_field (U ("userToken")))
        answer.erase (U ("userToken"));
    returnValue (r, answer, false);
}

void VeloraRestService::handleLogout (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleLogout, failed);
    replyVerb (*this, r, failed, kUnauthorized, "Logout FAILED");
}

void VeloraRestService::handleQuit (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleQuit, failed);
    replyVerb (*this, r, failed, kUnauthorized, "Quit FAILED");
}

void VeloraRestService::handleSave (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSave, failed);
    replyVerb (*this, r, failed, kUnauthorized, "Quit FAILED");
}

void VeloraRestService::handleGetUserStash (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetUserStash, failed);
    if (failed == kServiceUnreachable)
        return returnFailure (r, kServiceUnreachableText, status_codes::ServiceUnavailable);
    if (failed != 0)
        return returnFailure (r, "Logout FAILED", kUnauthorized);
    // A stash that is no JSON text (nothing stored yet) goes out as no body, like a null stash.
    value stash;
    const std::string text = readStashText();
    std::error_code error;
    stash = value::parse (utility::conversions::to_string_t (text.c_str()), error);
    if (error)
        stash = value::null();
    returnValue (r, stash, true);
}

void VeloraRestService::handleGetDevices (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetDevices, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "Get Devices FAILED", m_devicesAnswer, false);
}

void VeloraRestService::handleSetDevice (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text device (q.text ("currentDevice")), channels (q.text ("currentChannels")),
        sampleRate (q.text ("currentSampleRate")), bufferSize (q.text ("currentBufferSize"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetDevice, device.c, channels.c, sampleRate.c, bufferSize.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "SetDevice FAILED", m_devicesAnswer, false);
}

void VeloraRestService::handleGetOptions (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetOptions, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetOptions FAILED", m_optionsAnswer, false);
}

void VeloraRestService::handleSetOptions (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text checkForUpdates (q.text ("checkForUpdates")), maxDownloads (q.text ("maxDownloads")),
        addToITunes (q.text ("addToITunes")), createITunesPlaylist (q.text ("createITunesPlaylist")),
        retryTime (q.text ("retryTime")), retryCount (q.text ("retryCount")), dsdEnabled (q.text ("dsdEnabled")),
        dsdFilterEnabled (q.text ("dsdFilterEnabled")), dsdGain (q.text ("dsdGain")),
        tidalQuality (q.text ("tidalQuality")), upSample (q.text ("upSample")), bypassMode (q.text ("bypassMode")),
        mqa (q.text ("mqa"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetOptions, checkForUpdates.c, maxDownloads.c, addToITunes.c,
                                    createITunesPlaylist.c, retryTime.c, retryCount.c, dsdEnabled.c, dsdFilterEnabled.c,
                                    dsdGain.c, tidalQuality.c, upSample.c, bypassMode.c, mqa.c, failed);
    replyVerb (*this, r, failed, kBadRequest, "Options Stale");
}

void VeloraRestService::handleGetHeartbeat (http_request& r, const Caller&)
{
    // Who polls the heartbeat is known here, in the one table of clients.
    VeloraRestService* self = nullptr;
    std::string client;
    if (RequestAnswers::currentClient (self, client))
        m_hub.noteHeartbeat (client);
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetHeartbeat, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetHeartbeat FAILED", m_heartbeatAnswer, true);
}

void VeloraRestService::handleGetAppConfig (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetAppConfig, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetAppConfig FAILED", m_optionsAnswer, false);
}

// ---------------------------------------------------------------------------------------------
// Locations, stash and downloads

void VeloraRestService::handleAddToLibrary (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleAddToLibrary, id.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "handleAddToLibrary FAILED", m_downloadLocationAnswer, true);
}

void VeloraRestService::handleDeviceWindow (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleDeviceWindow, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleDeviceWindow FAILED");
}

void VeloraRestService::handleSelectLocalArtworkLocation (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSelectLocalArtworkLocation, id.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "handleLocalSelectArtworkLocation FAILED", m_artworkLocationAnswer,
                 true);
}

void VeloraRestService::handleGetLocalArtworkLocation (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetLocalArtworkLocation, id.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "handleGetLocalArtworkLocation FAILED", m_artworkLocationAnswer,
                 false);
}

void VeloraRestService::handleSelectLocalDownloadLocation (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSelectLocalDownloadLocation, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "SelectLocalDownloadLocation FAILED", m_downloadLocationAnswer,
                 false);
}

void VeloraRestService::handleGetLocalDownloadLocation (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetLocalDownloadLocation, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetLocalDownloadLocation FAILED", m_downloadLocationAnswer, false);
}

void VeloraRestService::handleGetItemsForSkuId (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text sku (q.text ("sku"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetItemsForSkuId, sku.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetItemsForSkuId FAILED", m_itemsForSkuAnswer, false);
}

void VeloraRestService::handleAddStashItem (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text sku (q.text ("sku")), url (q.text ("url")), title (q.text ("title")), mediaId (q.text ("mediaId"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleAddStashItem, sku.c, url.c, title.c, mediaId.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "AddStashItem FAILED");
}

namespace
{
void skuVerb (VeloraRestService& s, http_request& r, void (L::*verb) (const char*&, int&), const char* failure)
{
    const RequestQuery q (r);
    Text sku (q.text ("sku"));
    int failed = 0;
    s.m_libraryListeners.stable_fire (verb, sku.c, failed);
    replyVerb (s, r, failed, kUnauthorized, failure);
}
} // namespace

void VeloraRestService::handleRemoveStashItem (http_request& r, const Caller&)
{
    skuVerb (*this, r, &L::handleRemoveStashItem, "RemoveStashItem FAILED");
}

void VeloraRestService::handleStartDownload (http_request& r, const Caller&)
{
    skuVerb (*this, r, &L::handleStartDownload, "StartDownload FAILED");
}

void VeloraRestService::handleCancelDownload (http_request& r, const Caller&)
{
    skuVerb (*this, r, &L::handleCancelDownload, "CancelDownload FAILED");
}

void VeloraRestService::handlePauseDownload (http_request& r, const Caller&)
{
    skuVerb (*this, r, &L::handlePauseDownload, "PauseDownload FAILED");
}

void VeloraRestService::handleResumeDownload (http_request& r, const Caller&)
{
    skuVerb (*this, r, &L::handleResumeDownload, "ResumeDownload FAILED");
}

void VeloraRestService::handleGetDownloadStatus (http_request& r, const Caller&)
{
    Text none{ std::string() };
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetDownloadStatus, none.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetItemsForSkuId FAILED", m_downloadStatusAnswer, false);
}

// ---------------------------------------------------------------------------------------------
// Scans and cache

namespace
{
// Why a scan was refused, where the host says: 2 no source of that name, 3 a scan or an add runs
// already, 4 no folder to scan is there.
const char* scanFailureText (int failed)
{
    switch (failed)
    {
        case 2:
            return "ScanLocalAudioFiles FAILED: which names a source: local, itunes or tidal";
        case 3:
            return "ScanLocalAudioFiles FAILED: a scan or an add is running already";
        case 4:
            return "ScanLocalAudioFiles FAILED: the music folder is not there, nor any folder added to the library";
        default:
            return "ScanLocalAudioFiles FAILED";
    }
}
} // namespace

void VeloraRestService::handleScanFiles (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text which (q.text ("which", "itunes"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleScanFiles, which.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, scanFailureText (failed));
}

void VeloraRestService::handleScanLocalFiles (http_request& r, const Caller&)
{
    Text which{ std::string ("local") };
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleScanFiles, which.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, scanFailureText (failed));
}

void VeloraRestService::handleScanGetProgress (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text which (q.text ("which", "local"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleScanGetProgress, which.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "ScanGetProgress FAILED", m_scanProgressAnswer, true);
}

void VeloraRestService::handleScanCancel (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text which (q.text ("which", "local"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleScanCancel, which.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "scanCancel", "CANCELLED");
}

void VeloraRestService::handleClearLocalCache (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text which (q.text ("which", "local"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleClearLocalCache, which.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "clearLocalCache FAILED");
}

// ---------------------------------------------------------------------------------------------
// Local library

void VeloraRestService::handleGetLocalLibrary (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id")), index (q.text ("index", "-1")), count (q.text ("count", "-1")),
        sortBy (q.text ("sortBy", "1")), reverseSort (q.text ("reverseSort", "0")), etag (q.text ("etag")),
        filter (q.text ("filter", "local,tidal"));
    // The reply is the page this call stored or, with flag 5, the members of the library section
    // that it wrote.
    RequestAnswers own (*this, { &m_librarySection });
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetLocalLibrary, id.c, index.c, count.c, sortBy.c, reverseSort.c, etag.c,
                                    filter.c, failed);
    if (failed == 0)
    {
        std::string page;
        if (! own.takeText (&m_localLibraryText, page))
        {
            std::lock_guard<std::mutex> lock (m_responseMutex);
            page = m_localLibraryText;
        }
        returnJsonText (r, std::move (page));
    }
    else if (failed == 5)
    {
        value answer = own.takeSection (&m_librarySection);
        returnValue (r, answer, false);
    }
    else if (failed == 8)
        returnFailure (r, "Not Mofified", status_codes::NotModified);
    else
        returnFailure (r, "Item ID not found", kNotFound);
}

// ---------------------------------------------------------------------------------------------
// Play state and playback items

namespace
{
void oneTextVerb (VeloraRestService& s, http_request& r, const char* key, void (L::*verb) (const char*&, int&),
                  const char* failure)
{
    const RequestQuery q (r);
    Text text (q.text (key));
    int failed = 0;
    s.m_libraryListeners.stable_fire (verb, text.c, failed);
    replyVerb (s, r, failed, kUnauthorized, failure);
}
} // namespace

void VeloraRestService::handleInputMode (http_request& r, const Caller&)
{
    oneTextVerb (*this, r, "enabled", &L::handleInputMode, "Set Input Mode FAILED");
}

void VeloraRestService::handleSetPlayState (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text state (q.text ("state"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetPlayState, state.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, failed == kNoAudioOutput ? kNoAudioOutputText : "SetPlayState FAILED");
}

void VeloraRestService::handleGetPlayState (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetPlayState, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetPlayState FAILED", m_playStateAnswer, true);
}

void VeloraRestService::handleSetPlaybackItem (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text uuid (q.text ("uuid")), play (q.text ("play")), sortBy (q.text ("sortBy")),
        reverseSort (q.text ("reverseSort")), parentuuid (q.text ("parentuuid"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetPlaybackItem, uuid.c, play.c, sortBy.c, reverseSort.c, parentuuid.c,
                                    failed);
    replyVerb (*this, r, failed, kUnauthorized, "SetPlaybackItem FAILED");
}

void VeloraRestService::handleShowTrackFile (http_request& r, const Caller&)
{
    oneTextVerb (*this, r, "uuid", &L::handleShowTrackFile, "ShowTrackFile FAILED");
}

void VeloraRestService::handleGetAvailableYearsForArtist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text uuid (q.text ("uuid"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetAvailableYearsForArtist, uuid.c, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetAvailableYearsForArtist FAILED", m_yearsAnswer, true);
}

void VeloraRestService::handleGetNowPlaying (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetNowPlaying, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "GetNowPlaying FAILED", m_nowPlayingAnswer, true);
}

// ---------------------------------------------------------------------------------------------
// History and playlist editing

void VeloraRestService::handleSetHistory (http_request& r, const Caller&)
{
    // The history is kept in the settings for good: what a client may store there is bounded.
    constexpr std::size_t kMaxEntries = 32;
    constexpr std::size_t kMaxEntryBytes = 256;
    const RequestQuery q (r);
    std::string joined;
    std::size_t entries = 0;
    for (const auto& pair : q.pairs())
    {
        if (pair.first == U ("token")) // a remote's secret is no history
            continue;
        const std::string entry =
            utility::conversions::to_string (pair.first) + "=" + utility::conversions::to_string (pair.second);
        if (++entries > kMaxEntries || entry.size() > kMaxEntryBytes)
            return returnFailure (r, "handleSetHistory FAILED: at most 32 entries of at most 256 bytes each",
                                  kBadRequest);
        joined += entry + ",";
    }
    Text history (std::move (joined));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetHistory, history.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleSetHistory FAILED");
}

void VeloraRestService::handleGetHistory (http_request& r, const Caller&)
{
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetHistory, failed);
    replyAnswer (*this, r, failed, kUnauthorized, "handleGetHistory FAILED", m_historyAnswer, true);
}

void VeloraRestService::handleCreatePlaylist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text name (q.decoded ("name"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleCreatePlaylist, name.c, failed);
    if (const char* why = playlistNameFailure (failed))
        return returnFailure (r, std::string ("handleCreatePlaylist FAILED") + why, kUnauthorized);
    replyAnswer (*this, r, failed, kUnauthorized, "handleCreatePlaylist FAILED", m_playlistAnswer, true);
}

void VeloraRestService::handleDeletePlaylist (http_request& r, const Caller&)
{
    oneTextVerb (*this, r, "uuid", &L::handleDeletePlaylist, "handleDeletePlaylist FAILED");
}

void VeloraRestService::handleDeleteItem (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text uuid (q.text ("uuid")), id (q.text ("id")), removeFromComputer (q.text ("removeFromComputer"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleDeleteItem, uuid.c, id.c, removeFromComputer.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleDeleteItem FAILED");
}

void VeloraRestService::handleAddItemToPlaylist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text playlist (q.text ("playlistUuid")), item (q.text ("itemUuid"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleAddItemToPlaylist, playlist.c, item.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleAddItemToPlaylist FAILED");
}

void VeloraRestService::handleRemoveItemFromPlaylist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text playlist (q.text ("playlistUuid")), item (q.text ("itemUuid")), deleteItem (std::string ("false"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleRemoveItemFromPlaylist, playlist.c, item.c, deleteItem.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleRemoveItemFromPlaylist FAILED");
}

void VeloraRestService::handleMoveItemInPlaylist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text playlist (q.text ("playlistUuid")), item (q.text ("itemUuid")), position (q.text ("toPosition"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleMoveItemInPlaylist, playlist.c, item.c, position.c, failed);
    replyVerb (*this, r, failed, kUnauthorized, "handleMoveItemInPlaylist FAILED");
}

// ---------------------------------------------------------------------------------------------
// Search

namespace
{
// Searches run side by side: each replies what its own call stored (its answer context), and the
// host guards its own result nodes. A search holds its request thread while it runs, and the HTTP
// library serves every request, the status poll and the heartbeat included, from one small pool of
// threads: so only this many searches run at once, and one more is refused at once (503) rather
// than left waiting on a thread that other requests need.
constexpr int kMaxSearchesAtOnce = 4;
constexpr unsigned short kServiceUnavailable = 503;

void search (VeloraRestService& s, http_request& r,
             void (L::*verb) (const char*&, const char*&, const char*&, const char*&, int&))
{
    const RequestQuery q (r);
    Text which (q.text ("which")), term (q.text ("searchTerm")), index (q.text ("index")), count (q.text ("count"));
    struct Running
    {
        explicit Running (std::atomic<int>& n) : count (n), admitted (++n <= kMaxSearchesAtOnce) {}
        ~Running() { --count; }
        std::atomic<int>& count;
        const bool admitted;
    } running (s.m_searchesRunning);
    if (! running.admitted)
        return s.returnFailure (r, "Search FAILED: too many searches at once; try again in a moment",
                                kServiceUnavailable);
    // Each search starts from an empty answer.
    s.resetSearchAnswer();
    int failed = 0;
    s.m_libraryListeners.stable_fire (verb, which.c, term.c, index.c, count.c, failed);
    replyAnswer (s, r, failed, kUnauthorized, "Search FAILED", s.m_searchAnswer, true);
}
} // namespace

void VeloraRestService::handleSearch (http_request& r, const Caller&)
{
    search (*this, r, &L::handleSearch);
}

void VeloraRestService::handleSearchTidal (http_request& r, const Caller&)
{
    search (*this, r, &L::handleSearchTidal);
}

// ---------------------------------------------------------------------------------------------
// Module presets and navigation

namespace
{
template <class Listener>
void presetRead (VeloraRestService& s, http_request& r, Observable<Listener>& listeners, void (Listener::*verb) (int&),
                 const char* failure, value& answer)
{
    int failed = 0;
    listeners.stable_fire (verb, failed);
    replyAnswer (s, r, failed, kUnauthorized, failure, answer, false);
}

template <class Listener>
void presetSet (VeloraRestService& s, http_request& r, Observable<Listener>& listeners,
                void (Listener::*verb) (const char*&, const char*&, int&), const char* failure)
{
    const RequestQuery q (r);
    Text enable (q.text ("enable")), preset (q.text ("preset"));
    int failed = 0;
    listeners.stable_fire (verb, enable.c, preset.c, failed);
    replyVerb (s, r, failed, kBadRequest, failure);
}
} // namespace

void VeloraRestService::handleGetEQPresetList (http_request& r, const Caller&)
{
    presetRead (*this, r, m_equalizerListeners, &IVeloraEqualizerServiceListener::handleGetEQPresetList,
                "handleGetEQPresetList FAILED", m_eqPresetAnswer);
}

void VeloraRestService::handleGetEQPreset (http_request& r, const Caller&)
{
    presetRead (*this, r, m_equalizerListeners, &IVeloraEqualizerServiceListener::handleGetEQPreset,
                "handleGetEQPreset FAILED", m_eqPresetAnswer);
}

void VeloraRestService::handleSetEQPreset (http_request& r, const Caller&)
{
    presetSet (*this, r, m_equalizerListeners, &IVeloraEqualizerServiceListener::handleSetEQPreset,
               "SetEQPreset FAILED");
}

void VeloraRestService::handleGetHPPresetList (http_request& r, const Caller&)
{
    presetRead (*this, r, m_hpListeners, &IVeloraHPServiceListener::handleGetHPPresetList,
                "handleGetHPPresetList FAILED", m_hpPresetAnswer);
}

void VeloraRestService::handleGetHPPreset (http_request& r, const Caller&)
{
    presetRead (*this, r, m_hpListeners, &IVeloraHPServiceListener::handleGetHPPreset, "handleGetHPPreset FAILED",
                m_hpPresetAnswer);
}

void VeloraRestService::handleSetHPPreset (http_request& r, const Caller&)
{
    presetSet (*this, r, m_hpListeners, &IVeloraHPServiceListener::handleSetHPPreset, "handleSetHPPreset FAILED");
}

void VeloraRestService::handleGetGVLPresetList (http_request& r, const Caller&)
{
    presetRead (*this, r, m_gvlListeners, &IVeloraGVLServiceListener::handleGetGVLPresetList,
                "handleGetGVLPresetList FAILED", m_gvlPresetAnswer);
}

void VeloraRestService::handleGetGVLPreset (http_request& r, const Caller&)
{
    presetRead (*this, r, m_gvlListeners, &IVeloraGVLServiceListener::handleGetGVLPreset, "handleGetGVLPreset FAILED",
                m_gvlPresetAnswer);
}

void VeloraRestService::handleSetGVLPreset (http_request& r, const Caller&)
{
    presetSet (*this, r, m_gvlListeners, &IVeloraGVLServiceListener::handleSetGVLPreset, "handleSetGVLPreset FAILED");
}

// The KT module answers with the preset state the host last pushed (setKTCurrentPreset or
// setKTPresetList): the service has no KT answer setter of its own.
void VeloraRestService::handleGetKTPresetList (http_request& r, const Caller&)
{
    presetRead (*this, r, m_ktListeners, &IVeloraKTServiceListener::handleGetKTPresetList,
                "handleGetKTPresetList FAILED", m_ktPresetAnswer);
}

void VeloraRestService::handleGetKTPreset (http_request& r, const Caller&)
{
    presetRead (*this, r, m_ktListeners, &IVeloraKTServiceListener::handleGetKTPreset, "handleGetKTPreset FAILED",
                m_ktPresetAnswer);
}

void VeloraRestService::handleSetKTPreset (http_request& r, const Caller&)
{
    presetSet (*this, r, m_ktListeners, &IVeloraKTServiceListener::handleSetKTPreset, "handleSetKTPreset FAILED");
}

void VeloraRestService::handleNavigation (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text which (q.decoded ("which"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleNavigation, which.c, failed);
    replyVerb (*this, r, failed, kBadRequest, "handleNavigation FAILED");
}

// ---------------------------------------------------------------------------------------------
// Library items (reached from the library routes)

void VeloraRestService::handleGetAlbum (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id")), index (q.text ("index", "-1")), count (q.text ("count", "-1")),
        sortBy (q.text ("sortBy", "1")), reverseSort (q.text ("reverseSort", "0"));
    int failed = 0;
    // The reply is the members of the library section that this request's call wrote.
    RequestAnswers own (*this, { &m_librarySection });
    m_libraryListeners.stable_fire (&L::handleGetAlbum, id.c, index.c, count.c, sortBy.c, reverseSort.c, failed);
    replyValue (*this, r, failed, kNotFound, "Item ID not found", own.takeSection (&m_librarySection), true);
}

void VeloraRestService::handleGetArtist (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    Text id (q.text ("id")), index (q.text ("index", "-1")), count (q.text ("count", "-1")),
        sortBy (q.text ("sortBy", "1")), reverseSort (q.text ("reverseSort", "0")), sixth{ std::string() };
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleGetArtist, id.c, index.c, count.c, sortBy.c, reverseSort.c, sixth.c,
                                    failed);
    replyAnswer (*this, r, failed, kNotFound, "Item ID not found", m_artistAnswer, true);
}

namespace
{
// An answer about one item carries that item's picture, once: the first element's artwork object
// is made again from its "artwork" path, with the picture (at most kMaxAnswerPictureBytes); every
// other object in it only names its own, as in any list. The picture's text (up to 1.4 MB) goes
// into the reply's text once, where the object holds a mark for it: each copy of it made on a
// request thread would stay with that thread's part of the heap after the answer went.
constexpr const char* kPictureMark = "\\u0000picture"; // a text no host's text can be (it starts with NUL)

std::shared_ptr<const PictureText> carryItemPicture (VeloraRestService& s, value& answer)
{
    if (! answer.is_array() || answer.size() == 0)
        return nullptr;
    value& item = answer.at (0);
    const auto artworkKey = U ("artwork"), dataKey = U ("artworkdata"), idKey = U ("id");
    if (! item.is_object() || ! item.has_field (artworkKey) || ! item.at (artworkKey).is_string() ||
        ! item.has_field (dataKey) || ! item.at (dataKey).is_object())
        return nullptr;
    const value& named = item.at (dataKey);
    const std::string id = named.has_field (idKey) && named.at (idKey).is_string()
                               ? utility::conversions::to_utf8string (named.at (idKey).as_string())
                               : std::string();
    std::shared_ptr<const PictureText> carried;
    item[dataKey] = s.artworkCarrying (utility::conversions::to_utf8string (item.at (artworkKey).as_string()), id,
                                       s.pictureClient(), carried);
    if (carried != nullptr)
        item[dataKey][U ("imagedata")] = value::string (std::string (1, '\0') + "picture");
    return carried;
}

void itemInfo (VeloraRestService& s, http_request& r, void (L::*verb) (const char*&, int&), value& member)
{
    const RequestQuery q (r);
    Text id (q.text ("id"));
    int failed = 0;
    s.m_libraryListeners.stable_fire (verb, id.c, failed);
    value answer = failed != 0 ? value() : s.answerFor (member);
    const auto carried = carryItemPicture (s, answer);
    if (carried == nullptr)
        return replyValue (s, r, failed, kNotFound, "Item ID not found", std::move (answer), true);
    const std::string text = utility::conversions::to_utf8string (answer.serialize());
    const std::string mark = std::string ("\"") + kPictureMark + "\"";
    const auto at = text.find (mark);
    if (at == std::string::npos)
    {
        answer.at (0).at (U ("artworkdata"))[U ("imagedata")] = value::string (std::string (carried->view()));
        return replyValue (s, r, failed, kNotFound, "Item ID not found", std::move (answer), true);
    }
    std::string body;
    body.reserve (text.size() - mark.size() + carried->size() + 2);
    body.append (text, 0, at).append (1, '"').append (carried->view()).append (1, '"').append (text, at + mark.size());
    s.returnJsonText (r, std::move (body));
}
} // namespace

void VeloraRestService::handleGetArtistInfo (http_request& r, const Caller&)
{
    itemInfo (*this, r, &L::handleGetArtistInfo, m_artistAnswer);
}

void VeloraRestService::handleGetAlbumInfo (http_request& r, const Caller&)
{
    itemInfo (*this, r, &L::handleGetAlbumInfo, m_albumAnswer);
}

void VeloraRestService::handleGetPlaylistInfo (http_request& r, const Caller&)
{
    itemInfo (*this, r, &L::handleGetPlaylistInfo, m_playlistAnswer);
}

void VeloraRestService::handleSetPlaylistInfo (http_request& r, const Caller&)
{
    const RequestQuery q (r);
    // The four texts are percent-decoded like createPlaylist's name ("My%20List" is "My List").
    Text id (q.text ("id")), info (q.decoded ("info")), name (q.decoded ("name")), artwork (q.decoded ("artwork")),
        artist (q.decoded ("artist"));
    int failed = 0;
    m_libraryListeners.stable_fire (&L::handleSetPlaylistInfo, id.c, info.c, name.c, artwork.c, artist.c, failed);
    if (failed == kArtworkRefused)
        return returnFailure (r, kArtworkRefusedText, kBadRequest);
    if (const char* why = playlistNameFailure (failed))
        return returnFailure (r, std::string ("handleGetPlaylistInfo FAILED") + why, kUnauthorized);
    replyVerb (*this, r, failed, kUnauthorized, "handleGetPlaylistInfo FAILED");
}
