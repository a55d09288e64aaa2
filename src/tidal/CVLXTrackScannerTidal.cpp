#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalNotices.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "core/StringHelpers.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"
#include "library/VLXPlaylistCollection.h"

#include <curl/curl.h>

#include <limits>
#include <mutex>

namespace
{
std::atomic<CTidalStatusSink*> gStatusSink{ nullptr };

void reportStatus (bool busy, double progress)
{
    if (auto* sink = gStatusSink.load())
        sink->setTidalStatus (busy, progress, {});
}

const char* commandPath (int command)
{
    switch (command)
    {
        case kTidalNewTracks:
            return "/v1/featured/new/tracks";
        case kTidalNewAlbums:
            return "/v1/featured/new/albums";
        case kTidalNewPlaylists:
            return "/v1/featured/new/playlists";
        case kTidalRecommendedTracks:
            return "/v1/featured/recommended/tracks";
        case kTidalRecommendedArtists:
            return "/v1/featured/recommended/artists";
        case kTidalRecommendedAlbums:
            return "/v1/featured/recommended/albums";
        case kTidalRecommendedPlaylists:
            return "/v1/featured/recommended/playlists";
        case kTidalTopTracks:
            return "/v1/featured/top/tracks";
        case kTidalTopAlbums:
            return "/v1/featured/top/albums";
        case kTidalExclusivePlaylists:
            return "/v1/featured/exclusive/playlists";
        case kTidalGenres:
            return "/v1/genres";
        case kTidalGenrePlaylists:
            return "/v1/genres";
        case kTidalGenreAlbums:
            return "/v1/genres";
        case kTidalMoods:
            return "/v1/moods";
        case kTidalMasterAlbums:
            return "/v1/master/recommended/albums";
        default:
            return nullptr;
    }
}

bool isErrorStatus (int status)
{
    return status >= 400;
}
} // namespace

void setTidalStatusSink (CTidalStatusSink* sink)
{
    gStatusSink = sink;
}

void CVLXTrackScannerTidal::reportTidalStatus (bool busy, double progress, const juce::String& text)
{
    if (auto* sink = gStatusSink.load())
        sink->setTidalStatus (busy, progress, text);
}

void CVLXTrackScannerTidal::readTidalStatus (double& progress, juce::String& text)
{
    if (auto* sink = gStatusSink.load())
        sink->getTidalStatus (progress, text);
}

void CVLXTrackScannerTidal::reportStatusText (const juce::String& text)
{
    if (auto* sink = gStatusSink.load())
        sink->setStatusText (text);
}

void CVLXTrackScannerTidal::reportTidalModified()
{
    if (auto* sink = gStatusSink.load())
        sink->setTidalModified();
}

namespace
{
std::atomic<CTidalArtworkLinker*> gArtworkLinker{ nullptr };

void linkListArtwork (CTrackList* list, bool linkArtwork)
{
    if (auto* linker = gArtworkLinker.load(); linker != nullptr && linkArtwork)
        linker->linkItemArtwork (list);
}

void linkCollectionArtwork (VLXPlaylistCollection* collection, bool linkArtwork)
{
    if (auto* linker = gArtworkLinker.load(); linker != nullptr && linkArtwork)
        linker->linkCollectionArtwork (collection);
}
} // namespace

void setTidalArtworkLinker (CTidalArtworkLinker* linker)
{
    gArtworkLinker = linker;
}

juce::String tidalUrlForCommand (int command, int offset, juce::String countryCode)
{
    const char* path = commandPath (command);
    if (path == nullptr)
        return {};
    return getTidalEndpoints().apiBase + path + "?&token=" + tidalEscape (tidalApiToken()) +
           "&countryCode=" + tidalEscape (countryCode) + "&offset=" + juce::String (offset);
}

//==============================================================================
CVLXTrackScannerTidal::CVLXTrackScannerTidal (juce::Thread* ownerThread)
    : juce::Thread (juce::String()), m_ownerThread (ownerThread)
{
}

CVLXTrackScannerTidal::~CVLXTrackScannerTidal()
{
    cancelPendingUpdate();
    stopThread (-1);
}

juce::String CVLXTrackScannerTidal::apiUrl (const juce::String& pathAndQuery) const
{
    return getTidalEndpoints().apiBase + pathAndQuery;
}

void CVLXTrackScannerTidal::setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                                           juce::String path)
{
    m_targetList = list;
    m_targetCollection = collection;
    m_searchText.clear();
    int chosen = offset;
    if (offset <= 0)
    {
        if (list != nullptr)
            chosen = list->m_scannerOffset;
        else if (collection != nullptr)
            chosen = collection->m_scannerOffset;
    }
    m_offset = juce::jmax (0, chosen);
    m_command = command;
    m_path = std::move (path);
    m_url = tidalUrlForCommand (command, m_offset, m_countryCode);
}

bool CVLXTrackScannerTidal::prepareScan (CTrackList* list, VLXPlaylistCollection* collection,
                                         const juce::String& searchText, CMirelError&, int command, int offset,
                                         bool deepScan, juce::String path)
{
    const bool loggedIn = ensureLoggedIn();
    setScanTarget (list, collection, command, offset, {});
    m_searchText = searchText;
    m_deepScan = deepScan;
    m_path = std::move (path);
    return loggedIn;
}

bool CVLXTrackScannerTidal::prepareScanWithUuid (CTrackList* list, VLXPlaylistCollection* collection,
                                                 const juce::String& searchText, CMirelError& error, juce::String uuid,
                                                 int command, int offset, bool deepScan, juce::String path)
{
    m_itemUuid = std::move (uuid);
    const bool answer = prepareScan (list, collection, searchText, error, command, offset, deepScan, std::move (path));
    m_url += "&uuid=" + tidalEscape (m_itemUuid);
    return answer;
}

bool CVLXTrackScannerTidal::ensureLoggedIn()
{
    auto* settings = CAppSettings::getInstance();
    const auto user = settings->getTidalUserName();
    const auto password = settings->getTidalPassword();
    if (m_ownerThread != nullptr)
        return true; // the owner logs in for its scanners
    return login (user, password) && m_sessionId.isNotEmpty();
}

void CVLXTrackScannerTidal::logout()
{
    m_sessionId.clear();
    CAppSettings::getInstance()->setActivationValid (false);
}

void CVLXTrackScannerTidal::run()
{
    reportStatus (true, 0.1);
    switch (m_command)
    {
        case kTidalNewTracks:
        case kTidalRecommendedTracks:
        case kTidalTopTracks:
            loadTracks (m_targetList);
            break;
        case kTidalNewAlbums:
        case kTidalRecommendedAlbums:
        case kTidalTopAlbums:
        case kTidalMasterAlbums:
            loadAlbums (m_targetCollection);
            break;
        case kTidalNewPlaylists:
        case kTidalRecommendedPlaylists:
        case kTidalExclusivePlaylists:
            loadPlaylists (m_targetCollection);
            break;
        case kTidalRecommendedArtists:
            loadArtists (m_targetCollection);
            break;
        case kTidalSearchTracks:
            searchTracks (m_targetList);
            break;
        case kTidalSearchArtists:
            searchArtists (m_targetCollection);
            break;
        case kTidalSearchAlbums:
            searchAlbums (m_targetCollection);
            break;
        case kTidalSearchPlaylists:
            searchPlaylists (m_targetCollection);
            break;
        case kTidalSearchGenres:
            searchGenres (m_targetCollection);
            break;
        case kTidalUserPlaylists:
            loadUserPlaylists (m_targetCollection);
            break;
        case kTidalFavoriteArtists:
            loadFavoriteArtists (m_targetCollection);
            break;
        case kTidalFavoriteAlbums:
            loadFavoriteAlbums (m_targetCollection);
            break;
        case kTidalFavoriteTracks:
            loadFavoriteTracks (m_targetList);
            break;
        case kTidalGenres:
            loadGenres (m_targetCollection);
            break;
        case kTidalGenrePlaylists:
            loadGenrePlaylists (m_targetCollection);
            break;
        case kTidalGenreAlbums:
            loadGenreAlbums (m_targetCollection);
            break;
        case kTidalMoods:
            loadMoods (m_targetCollection);
            break;
        default:
            break;
    }
    if (m_targetList != nullptr)
        m_targetList->m_playlistId = m_command;
    if (m_targetCollection != nullptr)
        m_targetCollection->m_playlistId = m_command;
    reportStatus (false, 0.0);
}

//==============================================================================
bool CVLXTrackScannerTidal::clearOnMessageThread (CTrackList* list, VLXPlaylistCollection* collection,
                                                  bool& ownerStopped)
{
    ownerStopped = false;
    // Called on the message thread itself (a synchronous load), the node is emptied at once:
    // waiting for the message loop there would wait for ever.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        clearCollection (collection);
        if (list != nullptr)
        {
            const ScopedFilingLock sl (*list);
            list->clear();
        }
        return true;
    }
    {
        const juce::ScopedLock sl (m_clearLock);
        if (collection != nullptr)
            m_collectionsToClear.push_back (collection);
        if (list != nullptr)
            m_listsToClear.push_back (list);
        m_clearDone = false;
    }
    triggerAsyncUpdate();
    for (;;)
    {
        juce::Thread::sleep (100);
        if (m_clearDone)
            return true;
        if (threadShouldExit())
            return false;
        if (ownerShouldExit())
        {
            ownerStopped = true;
            return false;
        }
    }
}

CVLXTrackScannerTidal::PageLoadersExcluded::PageLoadersExcluded (const CVLXTrackScannerTidal& scanner,
                                                                 const VLXPlaylistCollection& node)
{
    auto& lock = pageLoaderLockOf (node);
    // Polled, not blocked on: a page load can wait for the network for a long time, and this run
    // must stay stoppable meanwhile.
    while (! lock.tryEnter())
    {
        if (scanner.threadShouldExit() || scanner.ownerShouldExit())
            return;
        juce::Thread::sleep (20);
    }
    m_lock = &lock;
}

CVLXTrackScannerTidal::PageLoadersExcluded::~PageLoadersExcluded()
{
    if (m_lock != nullptr)
        m_lock->exit();
}

void CVLXTrackScannerTidal::handleAsyncUpdate()
{
    std::vector<VLXPlaylistCollection*> collections;
    std::vector<CTrackList*> lists;
    {
        const juce::ScopedLock sl (m_clearLock);
        collections.swap (m_collectionsToClear);
        lists.swap (m_listsToClear);
    }
    for (auto* collection : collections)
        clearCollection (collection);
    for (auto* list : lists)
    {
        const ScopedFilingLock sl (*list);
        list->clear();
    }
    m_clearDone = true;
}

//==============================================================================
namespace
{
struct CurlReply
{
    juce::String body;
    juce::StringPairArray headers{ true };
    juce::MemoryOutputStream bytes;
};

size_t collectBody (char* data, size_t size, size_t count, void* user)
{
    static_cast<CurlReply*> (user)->bytes.write (data, size * count);
    return size * count;
}

size_t collectHeader (char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<CurlReply*> (user);
    const auto line = juce::String::fromUTF8 (data, (int) (size * count)).trim();
    // Each response of a redirect chain starts with its status line: keep the last one's headers.
    if (line.startsWithIgnoreCase ("HTTP/"))
        reply->headers.clear();
    else if (line.containsChar (':'))
        reply->headers.set (line.upToFirstOccurrenceOf (":", false, false).trim(),
                            line.fromFirstOccurrenceOf (":", false, false).trim());
    return size * count;
}
} // namespace

CVLXTrackScannerTidal::Exchange CVLXTrackScannerTidal::exchange (const juce::String& urlText,
                                                                 const juce::String& ifNoneMatch,
                                                                 const juce::String* postBody, bool bareIfNoneMatch)
{
    // libcurl is driven directly rather than through juce::URL: JUCE's curl stream drops the
    // first response header, and the catalogue may send its ETag first.
    static std::once_flag curlReady;
    std::call_once (curlReady, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });

    Exchange result;
    // The query carries the token and the session: only the path goes to the trace.
    debugTrace ("Tidal request %s %s", postBody != nullptr ? "POST" : "GET",
                urlText.upToFirstOccurrenceOf ("?", false, false).toRawUTF8());
    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return result;
    CurlReply reply;
    const auto url = urlText.toStdString();
    curl_easy_setopt (curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A server that stops sending is given up after the same time.
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt (curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt (curl.get(), CURLOPT_HEADERDATA, &reply);
    std::string form;
    if (postBody != nullptr)
    {
        form = postBody->toStdString();
        curl_easy_setopt (curl.get(), CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt (curl.get(), CURLOPT_POSTFIELDSIZE, (long) form.size());
    }
    std::unique_ptr<curl_slist, decltype (&curl_slist_free_all)> headers (nullptr, &curl_slist_free_all);
    if (ifNoneMatch.isNotEmpty() || bareIfNoneMatch)
    {
        // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
        const auto line = (! bareIfNoneMatch       ? "If-None-Match: \"" + ifNoneMatch + "\""
                           : ifNoneMatch.isEmpty() ? juce::String ("If-None-Match;")
                                                   : "If-None-Match: " + ifNoneMatch)
                              .toStdString();
        headers.reset (curl_slist_append (nullptr, line.c_str()));
        curl_easy_setopt (curl.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    if (curl_easy_perform (curl.get()) != CURLE_OK)
        return result;
    long status = 0;
    curl_easy_getinfo (curl.get(), CURLINFO_RESPONSE_CODE, &status);
    result.opened = true;
    result.status = (int) status;
    for (const auto& key : reply.headers.getAllKeys())
        if (key.equalsIgnoreCase ("Etag"))
            result.etag = reply.headers[key].removeCharacters ("\"");
    if (result.status != 304)
    {
        // The server's bytes become text only once they are valid UTF-8 (JUCE's decoder reads past
        // the end of bytes that are not), and its numbers are read without overflowing.
        result.body = decodeTextFileBytesLeniently (reply.bytes.getData(), reply.bytes.getDataSize());
        if (parseJsonText (result.body, result.json).failed())
            result.json = juce::var();
    }
    return result;
}

bool CVLXTrackScannerTidal::walkProperties (
    const juce::var& value,
    const std::function<bool (const juce::String& name, const juce::String& text, const juce::var& raw)>& visit)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return false;
    for (const auto& property : object->getProperties())
    {
        juce::String text;
        const auto name = property.name.toString();
        if (valueText (name, property.value, text) && ! visit (name, text, property.value))
            break;
    }
    return true;
}

int CVLXTrackScannerTidal::replyCount (const juce::String& text)
{
    // Read here rather than by getIntValue, whose wrap-around and negation of the smallest int are
    // not defined for a number past the int range.
    constexpr juce::int64 largest = std::numeric_limits<int>::max();
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;
    juce::int64 value = 0;
    for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
        value = juce::jmin (value * 10 + (c - '0'), largest + 1);
    return (int) (negative ? -value : juce::jmin (value, largest));
}

void CVLXTrackScannerTidal::addReplyCount (int& counter, const juce::String& text)
{
    const int count = replyCount (text);
    if (count > 0)
        counter = (int) juce::jmin ((juce::int64) counter + count, (juce::int64) std::numeric_limits<int>::max());
}

bool CVLXTrackScannerTidal::valueText (const juce::String& name, const juce::var& value, juce::String& text)
{
    if (value.isVoid())
        return false;
    if (value.isArray())
        text = {};
    else if (value.isObject())
        text = name.isEmpty() ? juce::String ("[Array]") : juce::String();
    else if (value.isBool())
        text = (bool) value ? "1" : "0";
    else
        text = value.toString();
    return true;
}

//==============================================================================
bool CVLXTrackScannerTidal::login (const juce::String& userName, const juce::String& password)
{
    m_userName = userName;
    m_password = password;
    if (userName.isEmpty() || password.isEmpty())
        return false;

    auto* settings = CAppSettings::getInstance();
    const auto body = tidalLoginForm (userName, password);
    const auto reply = exchange (apiUrl ("/v1/login/username"), {}, &body);
    if (! reply.opened)
    {
        settings->setActivationValid (false);
        return true; // a session held from before stays usable
    }
    // An error reply is a refusal whatever its body holds.
    if (! isErrorStatus (reply.status))
        walkProperties (reply.json,
                        [this] (const juce::String& name, const juce::String& text, const juce::var&)
                        {
                            if (name == "userId")
                                m_userId = text;
                            else if (name == "sessionId")
                                m_sessionId = text;
                            else if (name == "countryCode")
                                m_countryCode = text;
                            return true;
                        });
    if (m_sessionId.isEmpty())
    {
        settings->setActivationValid (false);
        return false;
    }

    const auto subscription = exchange (
        apiUrl ("/v1/users/" + tidalEscape (m_userId) + "/subscription?sessionId=" + tidalEscape (m_sessionId) +
                "&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode)));
    if (subscription.opened && ! isErrorStatus (subscription.status))
        walkProperties (subscription.json,
                        [settings] (const juce::String& name, const juce::String& text, const juce::var&)
                        {
                            if (name == "highestSoundQuality")
                            {
                                debugTrace ("highestSoundQuality = %s", text.toRawUTF8());
                                settings->setHighestStreamQualityLevel (text);
                            }
                            return true;
                        });
    settings->setActivationValid (true);
    return true;
}

int tidalLogin (const juce::String& userName, const juce::String& password, bool)
{
    auto* settings = CAppSettings::getInstance();
    if (userName.isEmpty() || password.isEmpty())
    {
        settings->setActivationValid (false);
        return -101;
    }
    const auto body = tidalLoginForm (userName, password);
    const auto reply = CVLXTrackScannerTidal::exchange (getTidalEndpoints().apiBase + "/v1/login/username", {}, &body);
    if (! reply.opened)
    {
        settings->setActivationValid (false);
        return -102;
    }
    juce::String sessionId;
    if (! isErrorStatus (reply.status))
        if (auto* object = reply.json.getDynamicObject())
        {
            juce::String text;
            if (CVLXTrackScannerTidal::valueText ("sessionId", object->getProperty ("sessionId"), text))
                sessionId = text;
        }
    settings->setActivationValid (sessionId.isNotEmpty());
    return sessionId.isNotEmpty() ? 0 : -101;
}

//==============================================================================
CTrack* CVLXTrackScannerTidal::createTrack (juce::String url, juce::String title, juce::String artist,
                                            juce::String album, juce::String artworkUrl, int duration)
{
    auto track = std::make_unique<CTrack>();
    if (! track->setFile (url))
        return nullptr;
    track->Title = std::move (title);
    track->Artist = std::move (artist);
    track->Album = std::move (album);
    track->m_artworkUrl = std::move (artworkUrl);
    track->m_libraryLocation = 1;
    if (duration > 0)
    {
        track->m_duration = duration;
        track->EndPosition = (double) duration;
    }
    return track.release();
}

bool CVLXTrackScannerTidal::trackFromJson (const juce::var& value, CTrack** out)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
    {
        sendChangeMessage();
        return true;
    }
    const auto endpoints = getTidalEndpoints();
    juce::String id, title, url, quality, artistName, artistId, albumTitle, albumId, artistPicture, cover;
    int duration = 0;
    for (const auto& property : object->getProperties())
    {
        juce::String text;
        const auto name = property.name.toString();
        if (! valueText (name, property.value, text))
            continue;
        if (name == "id")
            id = text;
        else if (name == "title")
            title = text;
        else if (name == "url")
            url = text;
        else if (name == "audioQuality")
        {
            quality = text;
            debugTrace ("---- Tidal Quality = %s", quality.toRawUTF8());
        }
        else if (name == "duration")
            duration = (int) text.getLargeIntValue();
        else if ((name == "artist" || name == "album") && property.value.getDynamicObject() != nullptr)
        {
            const bool isArtist = name == "artist";
            for (const auto& inner : property.value.getDynamicObject()->getProperties())
            {
                juce::String innerText;
                const auto innerName = inner.name.toString();
                if (! valueText (innerName, inner.value, innerText))
                    continue;
                if (isArtist && innerName == "name")
                    artistName = innerText;
                else if (isArtist && innerName == "id")
                {
                    artistId = innerText;
                    artistPicture +=
                        endpoints.artistPictureBase + "/im/im?w=150&h=150&artistid=" + tidalEscape (innerText);
                }
                else if (! isArtist && innerName == "title")
                    albumTitle = innerText;
                else if (! isArtist && innerName == "id")
                    albumId = innerText;
                else if (! isArtist && innerName == "cover")
                    cover += endpoints.imageBase + "/images/" + innerText.replaceCharacter ('-', '/') + "/160x160.jpg";
            }
        }
    }
    bool answer = true;
    if (url.isNotEmpty())
    {
        auto* track =
            createTrack (url, title, artistName, albumTitle, cover.isNotEmpty() ? cover : artistPicture, duration);
        if (track == nullptr)
        {
            *out = nullptr;
            answer = false;
        }
        else
        {
            track->ArtistId = artistId;
            track->m_tidalArtistId = artistId;
            track->AlbumId = albumId;
            track->m_tidalAlbumId = albumId;
            track->TidalId = id;
            track->m_streamingQuality = quality;
            *out = track;
        }
    }
    sendChangeMessage();
    return answer;
}

bool CVLXTrackScannerTidal::loadTrack (const juce::String& trackId, CTrack** out)
{
    const auto reply =
        exchange (apiUrl ("/v1/tracks/" + tidalEscape (trackId) + "?&token=" + tidalEscape (tidalApiToken()) +
                          "&countryCode=" + tidalEscape (m_countryCode)));
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
        return true;
    return trackFromJson (reply.json, out);
}

bool CVLXTrackScannerTidal::parseTrackList (const juce::var& reply, CTrackList* list)
{
    auto* object = reply.getDynamicObject();
    if (object == nullptr || list == nullptr)
        return false;
    bool hadItems = false;
    for (const auto& property : object->getProperties())
    {
        juce::String text;
        const auto name = property.name.toString();
        if (! valueText (name, property.value, text))
            continue;
        if (name == "totalNumberOfItems")
        {
            list->m_totalNumberOfItems = replyCount (text);
            debugTrace ("addPlaylistFromWimpPlaylist total numberOfItems: %d", list->m_totalNumberOfItems);
        }
        else if (name == "limit")
            addReplyCount (list->m_lastNumberOfItems, text);
        else if (name == "items" && property.value.isArray())
        {
            const auto* items = property.value.getArray();
            const int n = items->size();
            hadItems = hadItems || n > 0;
            for (int j = 0; j < n; ++j)
            {
                if (itemLoopStopped ([list] { list->TidalETag.clear(); }))
                    return false;
                m_progress = (double) j / n;
                const auto& element = items->getReference (j);
                if (element.isVoid())
                    continue;
                CTrack* track = nullptr;
                if (trackFromJson (element, &track) && track != nullptr)
                {
                    if (list->TidalAlbumId.isNotEmpty())
                        track->m_tidalAlbumId = list->TidalAlbumId;
                    else if (list->TidalPlaylistUuid.isNotEmpty())
                        track->m_tidalAlbumId = list->TidalPlaylistUuid;
                    // The message thread may be showing the list while this thread fills it.
                    {
                        const ScopedFilingLock sl (*list);
                        list->m_tracks.push_back (CTrackPtr (track));
                    }
                    if (auto* linker = gArtworkLinker.load(); linker != nullptr && m_linkArtwork)
                        linker->linkTrackArtwork (track);
                }
            }
        }
    }
    if (! hadItems)
        list->m_totalNumberOfItems = list->getNumTracks();
    return true;
}

bool CVLXTrackScannerTidal::itemLoopStopped (const std::function<void()>& clearOwnETags)
{
    if (threadShouldExit())
    {
        if (clearOwnETags)
            clearOwnETags();
        m_lastScanOk = false;
        return true;
    }
    if (ownerShouldExit())
    {
        m_lastScanOk = false;
        return true;
    }
    return false;
}

//==============================================================================
bool CVLXTrackScannerTidal::loadTracks (CTrackList* list)
{
    if (m_sessionId.isEmpty())
    {
        ensureLoggedIn();
        if (m_sessionId.isEmpty())
        {
            // The result and the list stay as they were: nothing was asked.
            showTidalNotice (TidalNoticeKind::async, "User Information",
                             "User / Password are invalid. Please check Preferences.");
            return false;
        }
    }
    if (list == nullptr || m_url.isEmpty())
        return m_lastScanOk = false;
    const bool firstPage = list->m_scannerOffset <= 0;
    const auto reply = exchange (m_url, firstPage ? list->TidalETag : juce::String());
    if (! reply.opened)
        return m_lastScanOk = false;
    if (reply.status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return true;
    }
    m_resultCode = 0;
    // An error reply, or one that is not a list, leaves the list as it was.
    if (isErrorStatus (reply.status) || reply.json.getDynamicObject() == nullptr)
        return m_lastScanOk = false;
    if (firstPage)
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (list, nullptr, ownerStopped))
        {
            if (! ownerStopped)
                list->TidalETag.clear();
            return m_lastScanOk = false;
        }
        list->m_lastNumberOfItems = 0;
    }
    m_lastScanOk = parseTrackList (reply.json, list);
    reportTidalModified();
    if (m_lastScanOk)
    {
        if (reply.etag.isNotEmpty())
            list->TidalETag = reply.etag;
        const auto items = reply.json.getProperty ("items", {});
        // Held to the int range: an offset past it would wrap to a negative page.
        list->m_scannerOffset = (int) juce::jmin ((juce::int64) m_offset + (items.isArray() ? items.size() : 0),
                                                  (juce::int64) std::numeric_limits<int>::max());
    }
    sendChangeMessage();
    return m_lastScanOk;
}

//==============================================================================
bool CVLXTrackScannerTidal::getStreamUrl (const juce::String& trackId, juce::String& url)
{
    auto* settings = CAppSettings::getInstance();
    const auto preferred = settings->getStreamQualityLevel();
    const auto highest = settings->getHighestStreamQualityLevel();
    debugTrace ("Track quality: %s, highestQuality: %s", preferred.toRawUTF8(), highest.toRawUTF8());
    juce::String quality = kStreamQualityLossless;
    if (highest == kStreamQualityLow)
        quality = kStreamQualityLow;
    else if (preferred == kStreamQualityLossless && highest == kStreamQualityHigh)
        quality = kStreamQualityHigh;
    // The chosen quality is only asked for: the user's preference stays as the user set it.

    const auto reply =
        exchange (apiUrl ("/v1/tracks/" + tidalEscape (trackId) + "/streamurl?soundQuality=" + tidalEscape (quality) +
                          "&sessionId=" + tidalEscape (m_sessionId) + "&token=" + tidalEscape (tidalApiToken()) +
                          "&countryCode=" + tidalEscape (m_countryCode)));
    if (! reply.opened || isErrorStatus (reply.status))
        return false;
    bool found = false, refused = false;
    juce::String foundUrl;
    walkProperties (reply.json,
                    [&] (const juce::String& name, const juce::String& text, const juce::var&)
                    {
                        if (name == "status" && text == "401")
                            refused = true;
                        else if (name == "url")
                        {
                            foundUrl = text;
                            found = true;
                        }
                        return ! refused;
                    });
    if (refused)
        return false;
    if (found)
        url = foundUrl;
    return found;
}

//==============================================================================
CVLXTrackStreamURLScannerTidal::CVLXTrackStreamURLScannerTidal() : CVLXTrackScannerTidal (nullptr) {}

CVLXTrackStreamURLScannerTidal::~CVLXTrackStreamURLScannerTidal()
{
    stopThread (-1);
}

bool CVLXTrackStreamURLScannerTidal::prepareStreamUrl (CTrack* track, CMirelError&)
{
    m_track = track;
    auto* settings = CAppSettings::getInstance();
    return login (settings->getTidalUserName(), settings->getTidalPassword()) && m_sessionId.isNotEmpty();
}

void CVLXTrackStreamURLScannerTidal::run()
{
    if (m_track != nullptr && ! m_track->isStreamUrlFresh())
    {
        juce::String url;
        if (getStreamUrl (m_track->TidalId, url) && m_track->setTempStreamUrl (url))
            m_track->m_streamUrlTime = juce::Time::currentTimeMillis() / 1000;
        else
            m_lastScanOk = false;
    }
    sendChangeMessage();
}

//==============================================================================
juce::String CVLXTrackScannerTidal::resourceImageUrl (const juce::String& id, const char* suffix)
{
    return getTidalEndpoints().imageBase + "/images/" + id.replaceCharacter ('-', '/') + suffix;
}

void CVLXTrackScannerTidal::loadAlbums (VLXPlaylistCollection* collection)
{
    loadCollectionList (collection, CollectionKind::albums);
}

void CVLXTrackScannerTidal::loadPlaylists (VLXPlaylistCollection* collection)
{
    loadCollectionList (collection, CollectionKind::playlists);
}

void CVLXTrackScannerTidal::loadArtists (VLXPlaylistCollection* collection)
{
    loadCollectionList (collection, CollectionKind::artists);
}

void CVLXTrackScannerTidal::loadCollectionList (VLXPlaylistCollection* collection, CollectionKind kind)
{
    if (collection == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    const auto giveUp = [&] (bool ownerStopped)
    {
        if (! ownerStopped)
        {
            collection->m_tidalETag1.clear();
            collection->m_tidalETag2.clear();
        }
        m_lastScanOk = false;
    };
    if (kind == CollectionKind::artists && collection->m_tidalETag1.isEmpty())
    {
        debugTrace ("getArtists trigger1");
        bool ownerStopped = false;
        if (! clearOnMessageThread (nullptr, collection, ownerStopped))
            return giveUp (ownerStopped);
    }
    const bool firstPage = collection->m_scannerOffset <= 0;
    const auto reply = exchange (m_url, firstPage ? collection->m_tidalETag1 : juce::String());
    if (! reply.opened)
    {
        m_lastScanOk = false;
        return;
    }
    if (reply.status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return;
    }
    m_resultCode = 0;
    // An error reply or one that is not JSON leaves the node as it was: nothing is emptied for it.
    if (isErrorStatus (reply.status) || reply.body.trim().isEmpty() || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return;
    }
    if (firstPage)
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (nullptr, collection, ownerStopped))
            return giveUp (ownerStopped);
    }
    if (reply.etag.isNotEmpty())
        collection->m_tidalETag1 = reply.etag;

    bool hadItems = false;
    if (auto* root = reply.json.getDynamicObject())
        for (const auto& property : root->getProperties())
        {
            juce::String text;
            const auto name = property.name.toString();
            if (! valueText (name, property.value, text))
                continue;
            if (name == "totalNumberOfItems")
                collection->m_totalNumberOfItems = replyCount (text);
            else if (name == "limit")
                addReplyCount (collection->m_lastNumberOfItems, text);
            else if (name == "items" && property.value.isArray())
            {
                const auto* items = property.value.getArray();
                const int n = items->size();
                hadItems = hadItems || n > 0;
                for (int j = 0; j < n; ++j)
                {
                    if (itemLoopStopped (
                            [&]
                            {
                                if (kind != CollectionKind::artists || collection->m_collections.size() < 10)
                                    collection->m_tidalETag1.clear();
                            }))
                        return;
                    m_progress = (double) j / n;
                    if (kind == CollectionKind::playlists)
                        reportStatus (true, juce::jmax (1.0, 100.0 * j / n));
                    auto* element = items->getReference (j).getDynamicObject();
                    if (element != nullptr)
                    {
                        juce::String id, title, description, image, artistName, artistId;
                        int numberOfTracks = 0, duration = 0;
                        for (const auto& field : element->getProperties())
                        {
                            juce::String value;
                            const auto key = field.name.toString();
                            if (! valueText (key, field.value, value))
                                continue;
                            if (key == (kind == CollectionKind::playlists ? "uuid" : "id"))
                                id = value;
                            else if (key == (kind == CollectionKind::artists ? "name" : "title"))
                                title = value;
                            else if (key == "description")
                                description = value;
                            else if (key == "numberOfTracks")
                                numberOfTracks = replyCount (value);
                            else if (key == "duration")
                                duration = replyCount (value);
                            else if (kind == CollectionKind::albums && key == "cover")
                                image = resourceImageUrl (value, "/320x320.jpg");
                            else if (kind == CollectionKind::playlists && key == "image")
                                image = resourceImageUrl (value, "/320x214.jpg");
                            else if (kind == CollectionKind::artists && (key == "image" || key == "picture"))
                                image = resourceImageUrl (value, "/220x146.jpg");
                            else if (kind == CollectionKind::albums && key == "artist" &&
                                     field.value.getDynamicObject() != nullptr)
                            {
                                artistName = field.value.getProperty ("name", {}).toString();
                                artistId = field.value.getProperty ("id", {}).toString();
                            }
                        }
                        if (id.isNotEmpty() && title.isNotEmpty())
                        {
                            if (kind == CollectionKind::artists)
                            {
                                VLXPlaylistCollection* artist = nullptr;
                                findOrAddArtist (id, title, image, description, numberOfTracks, duration, collection,
                                                 &artist);
                            }
                            else
                            {
                                auto* list = new CTrackList();
                                list->Name = title;
                                list->m_artworkUrl = image;
                                list->Description = description;
                                list->m_numTracks = numberOfTracks;
                                list->m_duration = duration;
                                list->m_libraryLocation = 1;
                                list->m_available = true;
                                if (kind == CollectionKind::albums)
                                {
                                    list->TidalAlbumId = id;
                                    list->Artist = artistName;
                                    list->m_tidalArtistId = artistId;
                                }
                                else
                                {
                                    if (image.isEmpty())
                                        debugTrace ("Bad Image!");
                                    list->m_playlistId = collection->m_playlistId;
                                    list->TidalPlaylistUuid = id;
                                }
                                // The message thread may be showing the node while this thread fills it.
                                linkListArtwork (list, m_linkArtwork);
                                const ScopedFilingLock sl (*collection);
                                collection->m_trackLists.push_back (list);
                            }
                        }
                    }
                    sendChangeMessage();
                }
            }
        }
    if (kind == CollectionKind::albums)
        collection->m_scannerOffset = (int) collection->m_trackLists.size();
    if (kind != CollectionKind::artists)
    {
        if (! hadItems)
            collection->m_totalNumberOfItems = (int) collection->m_trackLists.size();
        if (kind == CollectionKind::albums && ! collection->m_trackLists.empty() &&
            collection->m_totalNumberOfItems > 0)
        {
            m_progress = (double) collection->m_trackLists.size() / collection->m_totalNumberOfItems;
            reportStatus (true, 100.0 * m_progress);
        }
        reportTidalModified();
    }
    m_lastScanOk = true;
    sendChangeMessage();
}

bool CVLXTrackScannerTidal::findOrAddArtist (const juce::String& artistId, const juce::String& name,
                                             const juce::String& artworkUrl, const juce::String& description, int, int,
                                             VLXPlaylistCollection* parent, VLXPlaylistCollection** out)
{
    if (parent == nullptr)
        return false;
    VLXPlaylistCollection* found = nullptr;
    for (auto* child : parent->m_collections)
        if (child != nullptr && child->ArtistId == artistId)
        {
            found = child;
            debugTrace ("   Found existing ARTIST %s", child->Name.toRawUTF8());
            break;
        }
    if (found == nullptr)
    {
        found = new VLXPlaylistCollection (parent->getManager());
        found->Name = name;
        found->ArtistId = artistId;
        found->m_artworkUrl = artworkUrl;
        found->Description = description;
        found->m_libraryLocation = 1;
        debugTrace ("   Creating new ARTIST %s", name.toRawUTF8());
        linkCollectionArtwork (found, m_linkArtwork);
        const ScopedFilingLock sl (*parent);
        parent->m_collections.push_back (found);
    }
    if (out != nullptr && *out == nullptr)
        *out = found;
    return true;
}

bool CVLXTrackScannerTidal::addPlaylist (const juce::String& uuid, const juce::String& title,
                                         const juce::String& artworkUrl, const juce::String& description,
                                         int numberOfTracks, int duration, VLXPlaylistCollection* collection, int kind)
{
    const auto reply =
        exchange (apiUrl ("/v1/playlists/" + tidalEscape (uuid) + "/tracks?&token=" + tidalEscape (tidalApiToken()) +
                          "&countryCode=" + tidalEscape (m_countryCode)));
    if (! reply.opened || collection == nullptr || isErrorStatus (reply.status))
        return true;
    if (reply.json.getProperty ("items", {}).isArray())
    {
        auto* list = new CTrackList();
        list->m_playlistId = kind;
        list->Name = title;
        list->TidalPlaylistUuid = uuid;
        list->m_artworkUrl = artworkUrl;
        list->Description = description;
        list->TidalETag = reply.etag;
        list->m_numTracks = numberOfTracks;
        list->m_duration = duration;
        list->m_libraryLocation = 1;
        list->m_available = true;
        // Linked before it is shown: a link may fetch the picture, without the node's lock held.
        linkListArtwork (list, m_linkArtwork);
        const ScopedFilingLock sl (*collection);
        collection->m_trackLists.push_back (list);
    }
    m_lastScanOk = true;
    return true;
}

bool CVLXTrackScannerTidal::addAlbum (const juce::String& albumId, const juce::String& title,
                                      const juce::String& coverUrl, const juce::String& description, int numberOfTracks,
                                      int duration, VLXPlaylistCollection* collection)
{
    const auto reply =
        exchange (apiUrl ("/v1/albums/" + tidalEscape (albumId) + "/tracks?&token=" + tidalEscape (tidalApiToken()) +
                          "&countryCode=" + tidalEscape (m_countryCode)));
    if (reply.opened && reply.status == 404)
    {
        m_resultCode = 404;
        m_lastScanOk = false;
        return false;
    }
    if (reply.opened && reply.status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return true;
    }
    m_resultCode = 0;
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
        return true;
    if (collection != nullptr && reply.json.getProperty ("items", {}).isArray())
    {
        auto* list = new CTrackList();
        list->Name = title;
        list->TidalAlbumId = albumId;
        list->m_artworkUrl = coverUrl;
        list->Description = description;
        list->m_numTracks = numberOfTracks;
        list->m_duration = duration;
        list->m_libraryLocation = 1;
        list->m_available = true;
        // Linked before it is shown: a link may fetch the picture, without the node's lock held.
        linkListArtwork (list, m_linkArtwork);
        const ScopedFilingLock sl (*collection);
        collection->m_trackLists.push_back (list);
    }
    m_lastScanOk = true;
    return true;
}

//==============================================================================

CVLXTrackScannerTidal::ItemFields
CVLXTrackScannerTidal::readItem (const juce::var& element,
                                 const std::function<const char*(const juce::String& key)>& imageSuffix)
{
    ItemFields f;
    CVLXTrackScannerTidal::walkProperties (
        element,
        [&] (const juce::String& key, const juce::String& value, const juce::var& raw)
        {
            if (key == "id")
                f.id = value;
            else if (key == "uuid")
                f.uuid = value;
            else if (key == "title")
                f.title = value;
            else if (key == "name")
                f.name = value;
            else if (key == "path")
                f.path = value;
            else if (key == "description")
                f.description = value;
            else if (key == "numberOfTracks")
            {
                f.numberOfTracks = replyCount (value);
                f.hasNumberOfTracks = true;
            }
            else if (key == "duration")
            {
                f.duration = replyCount (value);
                f.hasDuration = true;
            }
            else if (key == "artist" && raw.getDynamicObject() != nullptr)
            {
                f.artistName = raw.getProperty ("name", {}).toString();
                f.artistId = raw.getProperty ("id", {}).toString();
            }
            else if (const char* suffix = imageSuffix (key))
            {
                if (key == "image" && value.isEmpty())
                    f.emptyImage = true;
                else
                    f.image = CVLXTrackScannerTidal::resourceImageUrl (value, suffix);
            }
            return true;
        });
    return f;
}

namespace
{
/** A new catalogue list as every builder makes it: read from the catalogue and available. */
CTrackList* newCatalogueList (const juce::String& title, const juce::String& artworkUrl,
                              const juce::String& description, int numberOfTracks, int duration)
{
    auto* list = new CTrackList();
    list->Name = title;
    list->m_artworkUrl = artworkUrl;
    list->Description = description;
    list->m_numTracks = numberOfTracks;
    list->m_duration = duration;
    list->m_libraryLocation = 1;
    list->m_available = true;
    return list;
}

void appendList (VLXPlaylistCollection* collection, CTrackList* list)
{
    // The message thread may be showing the node while the request thread fills it.
    const ScopedFilingLock sl (*collection);
    collection->m_trackLists.push_back (list);
}

} // namespace

juce::String CVLXTrackScannerTidal::searchUrl (const char* path, int offset) const
{
    // The search text is a query value: "&", "=", "+", "%" and "#" in it must reach the server as text.
    return apiUrl (juce::String (path) + "?query=" + tidalEscape (m_searchText) +
                   "&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode) +
                   "&offset=" + juce::String (offset));
}

void CVLXTrackScannerTidal::searchTracks (CTrackList* results)
{
    if (results == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    if (results->m_scannerOffset == -1)
        results->m_scannerOffset = 0;
    const auto reply = exchange (searchUrl ("/v1/search/tracks", results->m_scannerOffset));
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return;
    }
    m_lastScanOk = parseTrackList (reply.json, results);
    sendChangeMessage();
}

void CVLXTrackScannerTidal::searchArtists (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::artists);
}

void CVLXTrackScannerTidal::searchAlbums (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::albums);
}

void CVLXTrackScannerTidal::searchPlaylists (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::playlists);
}

void CVLXTrackScannerTidal::searchGenres (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::genres);
}

void CVLXTrackScannerTidal::searchCollection (VLXPlaylistCollection* results, SearchKind kind)
{
    if (results == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    if (results->m_scannerOffset == -1)
        results->m_scannerOffset = 0;
    const char* path = kind == SearchKind::artists     ? "/v1/search/artists"
                       : kind == SearchKind::albums    ? "/v1/search/albums"
                       : kind == SearchKind::playlists ? "/v1/search/playlists"
                                                       : "/v1/search/genres";
    const auto reply = exchange (searchUrl (path, results->m_scannerOffset));
    // An error reply (an expired session, say) is a failed search, not an empty one.
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return;
    }
    const auto imageSuffix = [kind] (const juce::String& key) -> const char*
    {
        switch (kind)
        {
            case SearchKind::artists:
                return key == "image" || key == "cover" || key == "picture" ? "/320x214.jpg" : nullptr;
            case SearchKind::albums:
                return key == "cover" || key == "image" ? "/320x320.jpg" : nullptr;
            case SearchKind::playlists:
                return key == "image" ? "/320x214.jpg" : nullptr;
            case SearchKind::genres:
                break;
        }
        return nullptr;
    };
    bool stopped = false;
    walkProperties (
        reply.json,
        [&] (const juce::String& name, const juce::String& text, const juce::var& raw)
        {
            if (name == "totalNumberOfItems")
                results->m_totalNumberOfItems = replyCount (text);
            else if (name == "limit")
                addReplyCount (results->m_lastNumberOfItems, text);
            else if (name == "items" && raw.isArray())
            {
                const int n = raw.size();
                for (int j = 0; j < n; ++j)
                {
                    if (itemLoopStopped ([results] { results->m_tidalETag1.clear(); }))
                    {
                        stopped = true;
                        return false;
                    }
                    m_progress = (double) j / n;
                    const auto& element = raw[j];
                    if (element.getDynamicObject() == nullptr)
                        continue;
                    const auto f = readItem (element, imageSuffix);
                    if (kind == SearchKind::artists && f.id.isNotEmpty() && f.name.isNotEmpty())
                    {
                        VLXPlaylistCollection* artist = nullptr;
                        if (! findOrAddArtist (f.id, f.name, f.image, f.description, f.numberOfTracks, f.duration,
                                               results, &artist))
                            m_lastScanOk = false;
                    }
                    else if (kind == SearchKind::albums && f.id.isNotEmpty() && f.title.isNotEmpty())
                    {
                        auto* list = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
                        list->TidalAlbumId = f.id;
                        list->Artist = f.artistName;
                        list->m_tidalArtistId = f.artistId;
                        appendList (results, list);
                        linkListArtwork (list, m_linkArtwork);
                    }
                    else if (kind == SearchKind::playlists && f.uuid.isNotEmpty() && f.title.isNotEmpty())
                    {
                        if (f.emptyImage)
                            debugTrace ("No artwork for %s", f.title.toRawUTF8());
                        auto* list = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
                        list->m_playlistId = results->m_playlistId;
                        list->TidalPlaylistUuid = f.uuid;
                        linkListArtwork (list, m_linkArtwork);
                        appendList (results, list);
                    }
                    else if (kind == SearchKind::genres && f.uuid.isNotEmpty() && f.path.isNotEmpty())
                    {
                        if (! addGenrePlaylists (f.path, f.name, {}, f.description, f.numberOfTracks, f.duration,
                                                 results, nullptr))
                            m_lastScanOk = false;
                    }
                    if (kind != SearchKind::genres)
                        sendChangeMessage();
                }
            }
            return true;
        });
    if (stopped)
        return;
    m_lastScanOk = true;
    sendChangeMessage();
}

//==============================================================================
bool CVLXTrackScannerTidal::addGenrePlaylists (const juce::String& path, const juce::String& name,
                                               const juce::String& imageUrl, const juce::String& description,
                                               int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                               VLXPlaylistCollection* target)
{
    return addGenreLists (true, path, name, imageUrl, description, numberOfTracks, duration, parent, target);
}

bool CVLXTrackScannerTidal::addGenreAlbums (const juce::String& path, const juce::String& name,
                                            const juce::String& imageUrl, const juce::String& description,
                                            int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                            VLXPlaylistCollection* target)
{
    return addGenreLists (false, path, name, imageUrl, description, numberOfTracks, duration, parent, target);
}

bool CVLXTrackScannerTidal::addGenreLists (bool playlists, const juce::String& path, const juce::String& name,
                                           const juce::String& imageUrl, const juce::String& description,
                                           int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                           VLXPlaylistCollection* target)
{
    int offset = target != nullptr ? target->m_scannerOffset : 0;
    if (offset < 0)
        offset = 0;
    const auto reply =
        exchange (apiUrl ("/v1/genres/" + tidalEscape (path) + (playlists ? "/playlists" : "/albums") +
                          "?&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode) +
                          "&offset=" + juce::String (offset)));
    if (! reply.opened || isErrorStatus (reply.status))
    {
        m_lastScanOk = false;
        return false;
    }
    if (reply.json.getDynamicObject() == nullptr)
        return true;
    bool answer = true;
    int previousTracks = numberOfTracks, previousDuration = duration;
    std::unique_ptr<VLXPlaylistCollection> unattached; // made without a parent: filled, then let go
    const auto imageSuffix = [playlists] (const juce::String& key) -> const char*
    {
        if (playlists)
            return key == "image" ? "/320x214.jpg" : nullptr;
        return key == "image" || key == "cover" ? "/160x160.jpg" : nullptr;
    };
    walkProperties (reply.json,
                    [&] (const juce::String& key, const juce::String& text, const juce::var& raw)
                    {
                        if (target == nullptr)
                        {
                            // A genre found by a search: its node goes under the search's node, which owns it.
                            target = new VLXPlaylistCollection (parent != nullptr ? parent->getManager() : nullptr);
                            target->Name = name;
                            target->m_artworkUrl = imageUrl;
                            target->Description = description;
                            target->m_libraryLocation = 1;
                            linkCollectionArtwork (target, imageUrl.isEmpty() || m_linkArtwork);
                            if (parent != nullptr)
                            {
                                const ScopedFilingLock sl (*parent);
                                parent->m_collections.push_back (target);
                            }
                            else
                                unattached.reset (target);
                        }
                        if (key == "totalNumberOfItems")
                            target->m_totalNumberOfItems = replyCount (text);
                        else if (key == "limit")
                            addReplyCount (target->m_lastNumberOfItems, text);
                        else if (key == "items" && raw.isArray())
                        {
                            const int n = raw.size();
                            if (n == 0)
                            {
                                m_lastScanOk = false;
                                answer = false;
                            }
                            for (int j = 0; j < n; ++j)
                            {
                                if (itemLoopStopped (
                                        [parent]
                                        {
                                            if (parent != nullptr)
                                                parent->m_tidalETag1.clear();
                                        }))
                                {
                                    answer = false;
                                    return false;
                                }
                                m_progress = (double) j / n;
                                if (raw[j].getDynamicObject() == nullptr)
                                    continue;
                                auto f = readItem (raw[j], imageSuffix);
                                // A genre item without its counts takes the previous item's.
                                if (! f.hasNumberOfTracks)
                                    f.numberOfTracks = previousTracks;
                                if (! f.hasDuration)
                                    f.duration = previousDuration;
                                previousTracks = f.numberOfTracks;
                                previousDuration = f.duration;
                                const auto& id = playlists ? f.uuid : f.id;
                                if (id.isEmpty() || f.title.isEmpty())
                                    continue;
                                auto* list =
                                    newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
                                if (playlists)
                                {
                                    list->m_playlistId = parent != nullptr ? parent->m_playlistId : 0;
                                    list->TidalPlaylistUuid = id;
                                }
                                else
                                    list->TidalAlbumId = id;
                                appendList (target, list);
                                linkListArtwork (list, m_linkArtwork);
                                m_lastScanOk = true;
                                answer = true;
                            }
                        }
                        sendChangeMessage();
                        return true;
                    });
    return answer;
}

//==============================================================================
void CVLXTrackScannerTidal::loadUserPlaylists (VLXPlaylistCollection* myPlaylists)
{
    int status = 0;
    loadUserList (UserListKind::playlists, myPlaylists, nullptr, status, true);
}

void CVLXTrackScannerTidal::loadFavoriteArtists (VLXPlaylistCollection* myArtists)
{
    int status = 0;
    loadUserList (UserListKind::favoriteArtists, myArtists, nullptr, status, true);
}

void CVLXTrackScannerTidal::loadFavoriteAlbums (VLXPlaylistCollection* myAlbums)
{
    int status = 0;
    loadUserList (UserListKind::favoriteAlbums, myAlbums, nullptr, status, true);
}

void CVLXTrackScannerTidal::loadFavoriteTracks (CTrackList* myTracks)
{
    int status = 0;
    loadUserList (UserListKind::favoriteTracks, nullptr, myTracks, status, true);
}

void CVLXTrackScannerTidal::loadUserList (UserListKind kind, VLXPlaylistCollection* collection, CTrackList* list,
                                          int& status, bool clearAtFirstPage)
{
    status = 0;
    const bool toList = kind == UserListKind::favoriteTracks;
    if (toList ? list == nullptr : collection == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    int& offsetField = toList ? list->m_scannerOffset : collection->m_scannerOffset;
    if (offsetField == -1)
        offsetField = 0;
    const int offset = offsetField;
    juce::String& storedETag = toList                                    ? list->TidalETag
                               : kind == UserListKind::favoritePlaylists ? collection->m_tidalETag2
                                                                         : collection->m_tidalETag1;
    const auto holdsItems = [&]
    {
        if (toList)
            return list->getNumTracks() > 0;
        if (kind == UserListKind::favoriteArtists)
            return ! collection->m_collections.empty();
        return ! collection->m_trackLists.empty();
    };
    const char* path = kind == UserListKind::playlists           ? "/playlists?sessionId="
                       : kind == UserListKind::favoritePlaylists ? "/favorites/playlists?sessionId="
                       : kind == UserListKind::favoriteArtists   ? "/favorites/artists?sessionId="
                       : kind == UserListKind::favoriteAlbums    ? "/favorites/albums?sessionId="
                                                                 : "/favorites/tracks?sessionId=";
    const auto reply =
        exchange (apiUrl ("/v1/users/" + tidalEscape (m_userId) + path + tidalEscape (m_sessionId) +
                          "&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode) +
                          "&offset=" + juce::String (offset)),
                  offset == 0 ? storedETag : juce::String());
    status = reply.opened ? reply.status : 0;
    // An unchanged list may come back with a 200 and the same ETag: the node already holds it.
    // An error reply's ETag describes no list and is not kept.
    if (reply.etag.isNotEmpty() && ! isErrorStatus (status))
    {
        if (reply.etag == storedETag && offset == 0 && holdsItems())
            status = 304;
        storedETag = reply.etag;
    }
    if (status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return;
    }
    m_resultCode = 0;
    // No reply, an error reply or one that is not JSON is a failure, and the node keeps what it held.
    if (! reply.opened || isErrorStatus (status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return;
    }
    if (offset == 0 && (kind != UserListKind::favoritePlaylists || clearAtFirstPage))
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (list, collection, ownerStopped))
        {
            if (! ownerStopped)
            {
                if (toList)
                    list->TidalETag.clear();
                else
                {
                    collection->m_tidalETag1.clear();
                    collection->m_tidalETag2.clear();
                }
            }
            m_lastScanOk = false;
            return;
        }
    }
    if (reply.json.getDynamicObject() == nullptr)
    {
        if (kind != UserListKind::favoriteAlbums)
            m_lastScanOk = true;
        sendChangeMessage();
        return;
    }
    const auto clearOnStop = [&]
    {
        switch (kind)
        {
            case UserListKind::playlists:
            case UserListKind::favoriteArtists:
                collection->m_tidalETag1.clear();
                break;
            case UserListKind::favoritePlaylists:
                collection->m_tidalETag2.clear();
                break;
            case UserListKind::favoriteAlbums:
                // A long list mostly filed keeps its ETag: its next load is then one exchange.
                if (collection->m_trackLists.size() < 10)
                    collection->m_tidalETag1.clear();
                break;
            case UserListKind::favoriteTracks:
                if (list->getNumTracks() < 10)
                    list->TidalETag.clear();
                break;
        }
    };
    const auto imageSuffix = [kind] (const juce::String& key) -> const char*
    {
        switch (kind)
        {
            case UserListKind::playlists:
            case UserListKind::favoritePlaylists:
                return key == "image" ? "/320x214.jpg" : nullptr;
            case UserListKind::favoriteArtists:
                return key == "image" || key == "picture" ? "/320x214.jpg" : nullptr;
            case UserListKind::favoriteAlbums:
                return key == "cover" ? "/320x320.jpg" : nullptr;
            case UserListKind::favoriteTracks:
                break;
        }
        return nullptr;
    };
    bool stopped = false, hadElements = false;
    walkProperties (reply.json,
                    [&] (const juce::String& name, const juce::String& text, const juce::var& raw)
                    {
                        int& total = toList ? list->m_totalNumberOfItems : collection->m_totalNumberOfItems;
                        if (name == "totalNumberOfItems")
                            total = replyCount (text);
                        else if (name == "limit")
                            addReplyCount (toList ? list->m_lastNumberOfItems : collection->m_lastNumberOfItems, text);
                        else if (name == "items" && raw.isArray())
                        {
                            const int n = raw.size();
                            hadElements = hadElements || n > 0;
                            for (int j = 0; j < n; ++j)
                            {
                                if (itemLoopStopped (clearOnStop))
                                {
                                    stopped = true;
                                    return false;
                                }
                                m_progress = (double) j / n;
                                // The user's own playlists are the items; the favourites wrap each in "item".
                                const auto element =
                                    kind == UserListKind::playlists ? raw[j] : raw[j].getProperty ("item", {});
                                if (element.getDynamicObject() != nullptr)
                                    fileUserListItem (kind, element, readItem (element, imageSuffix), collection, list);
                                sendChangeMessage();
                            }
                        }
                        return true;
                    });
    if (stopped)
        return;
    if (kind == UserListKind::favoriteAlbums)
    {
        const int held = (int) collection->m_trackLists.size();
        if (held > collection->m_totalNumberOfItems)
            collection->m_totalNumberOfItems = held + 10;
        if (! hadElements)
            collection->m_totalNumberOfItems = held;
    }
    else
        m_lastScanOk = true;
    sendChangeMessage();
}

void CVLXTrackScannerTidal::fileUserListItem (UserListKind kind, const juce::var& element, const ItemFields& f,
                                              VLXPlaylistCollection* collection, CTrackList* list)
{
    switch (kind)
    {
        case UserListKind::playlists:
        case UserListKind::favoritePlaylists:
        {
            if (f.uuid.isEmpty() || f.title.isEmpty())
                return;
            auto artwork = f.image;
            if (artwork.isEmpty() && kind == UserListKind::playlists)
                artwork = getTidalEndpoints().compositionBase + "/im/im?w=320&h=214&uuid=" + tidalEscape (f.uuid) +
                          "&amp;cols=2&rows=2&artimg";
            addPlaylist (f.uuid, f.title, artwork, f.description, f.numberOfTracks, f.duration, collection,
                         kind == UserListKind::playlists ? kTidalUserPlaylist : 0);
            return;
        }
        case UserListKind::favoriteArtists:
        {
            if (f.id.isEmpty() || f.name.isEmpty())
                return;
            debugTrace ("addPlaylistFromWimpArtist %s", f.name.toRawUTF8());
            VLXPlaylistCollection* artist = nullptr;
            findOrAddArtist (f.id, f.name, f.image, f.description, f.numberOfTracks, f.duration, collection, &artist);
            const int albumsHeld = artist != nullptr ? (int) artist->m_trackLists.size() : 0;
            if (albumsHeld > 0 && artist->m_totalNumberOfItems > albumsHeld)
            {
                // A later album request for this artist continues after the albums it holds.
                artist->m_scannerOffset = albumsHeld;
                debugTrace ("addPlaylistFromWimpArtist %s", f.name.toRawUTF8());
                findOrAddArtist (f.id, f.name, f.image, f.description, f.numberOfTracks, f.duration, collection,
                                 &artist);
            }
            return;
        }
        case UserListKind::favoriteAlbums:
        {
            if (f.id.isEmpty() || f.title.isEmpty())
                return;
            auto* album = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
            album->TidalAlbumId = f.id;
            album->Artist = f.artistName;
            album->m_tidalArtistId = f.artistId;
            linkListArtwork (album, m_linkArtwork);
            appendList (collection, album);
            m_lastScanOk = true;
            return;
        }
        case UserListKind::favoriteTracks:
        {
            juce::String id;
            walkProperties (element,
                            [&] (const juce::String& name, const juce::String& text, const juce::var&)
                            {
                                if (name != "id")
                                    return true;
                                id = text;
                                return false;
                            });
            CTrack* track = nullptr;
            if (id.isEmpty() || ! loadTrack (id, &track) || track == nullptr)
                return;
            track->m_playlistId = kTidalFavoriteTracks;
            {
                const ScopedFilingLock sl (*list);
                list->m_tracks.push_back (CTrackPtr (track));
            }
            if (auto* linker = gArtworkLinker.load(); linker != nullptr && m_linkArtwork)
                linker->linkTrackArtwork (track);
            return;
        }
    }
}

//==============================================================================
bool CVLXTrackScannerTidal::fetchPlaylistTracks()
{
    return fetchListTracks (TrackSource::playlist, m_targetList, {});
}

bool CVLXTrackScannerTidal::fetchAlbumTracks()
{
    return fetchListTracks (TrackSource::album, m_targetList, {});
}

bool CVLXTrackScannerTidal::fetchArtistTopTracks (const juce::String& artistId, CTrackList** list)
{
    return fetchListTracks (TrackSource::artistTopTracks, list != nullptr ? *list : nullptr, artistId);
}

bool CVLXTrackScannerTidal::fetchListTracks (TrackSource source, CTrackList* list, const juce::String& artistId)
{
    if (list == nullptr)
    {
        m_lastScanOk = false;
        return false;
    }
    if (list->m_scannerOffset < 0)
        list->m_scannerOffset = 0;
    const int offset = list->m_scannerOffset;
    const bool holdsTracks = list->getNumTracks() > 0;
    juce::String path;
    juce::String ifNoneMatch;
    switch (source)
    {
        case TrackSource::playlist:
            path = "/v1/playlists/" + tidalEscape (list->TidalPlaylistUuid) + "/tracks";
            if (holdsTracks)
                ifNoneMatch = list->TidalETag;
            break;
        case TrackSource::album:
            path = "/v1/albums/" + tidalEscape (list->TidalAlbumId) + "/tracks";
            // The trace shows the path only: the query carries the token.
            debugTrace ("Playlist URL = %s", path.toRawUTF8());
            break;
        case TrackSource::artistTopTracks:
            path = "/v1/artists/" + tidalEscape (artistId) + "/toptracks";
            if (holdsTracks && offset == 0)
                ifNoneMatch = list->TidalETag;
            break;
    }
    const auto reply = exchange (apiUrl (path + "?&token=" + tidalEscape (tidalApiToken()) + "&countryCode=" +
                                         tidalEscape (m_countryCode) + "&offset=" + juce::String (offset)),
                                 ifNoneMatch);
    int status = reply.status;
    if (reply.etag.isNotEmpty() && ! isErrorStatus (status))
    {
        // A list that comes back with the ETag it already has is unchanged, whatever the status.
        if (source != TrackSource::artistTopTracks && reply.etag == list->TidalETag && holdsTracks && offset == 0)
            status = 304;
        list->TidalETag = reply.etag;
    }
    if (reply.opened && status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return true;
    }
    m_resultCode = 0;
    // No reply, an error reply or one that is not JSON fails the page and keeps the list.
    if (! reply.opened || isErrorStatus (status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return false;
    }
    if (offset == 0)
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (list, nullptr, ownerStopped))
        {
            if (! ownerStopped)
                list->TidalETag.clear();
            m_lastScanOk = false;
            return false;
        }
    }
    m_lastScanOk = parseTrackList (reply.json, list);
    sendChangeMessage();
    if (source != TrackSource::artistTopTracks)
        reportTidalModified();
    return true;
}

bool CVLXTrackScannerTidal::fetchArtistAlbums (const juce::String& artistId, const juce::String&,
                                               juce::String& artworkUrl, const juce::String& description,
                                               VLXPlaylistCollection** artistOut)
{
    auto* artist = artistOut != nullptr ? *artistOut : nullptr;
    if (artist == nullptr)
    {
        m_lastScanOk = false;
        return false;
    }
    const int offset = juce::jmax (0, artist->m_scannerOffset);
    const auto reply = exchange (apiUrl ("/v1/artists/" + tidalEscape (artistId) + "/albums?filter=ALBUMS&token=" +
                                         tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode) +
                                         "&offset=" + juce::String (offset)),
                                 artist->m_tidalETag1);
    if (reply.etag.isNotEmpty() && ! isErrorStatus (reply.status))
        artist->m_tidalETag1 = reply.etag;
    const bool unchanged = reply.opened && reply.status == 304;
    if (unchanged)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return true;
    }
    m_resultCode = 0;
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.getDynamicObject() == nullptr)
    {
        m_lastScanOk = false;
        return false;
    }
    if (offset == 0 || artist->m_tidalETag1.isEmpty())
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (nullptr, artist, ownerStopped))
        {
            if (! ownerStopped)
            {
                artist->m_tidalETag1.clear();
                artist->m_tidalETag2.clear();
            }
            m_lastScanOk = false;
            return false;
        }
    }
    bool stopped = false;
    walkProperties (
        reply.json,
        [&] (const juce::String& key, const juce::String& text, const juce::var& raw)
        {
            if (key == "totalNumberOfItems")
            {
                artist->m_totalNumberOfItems = replyCount (text);
                if (artist->m_totalNumberOfItems == 0)
                    artist->m_hasItems = false;
            }
            else if (key == "limit")
                addReplyCount (artist->m_lastNumberOfItems, text);
            else if (key == "items" && raw.isArray())
            {
                const int n = raw.size();
                for (int j = 0; j < n; ++j)
                {
                    if (itemLoopStopped ([artist] { artist->m_tidalETag1.clear(); }))
                    {
                        stopped = true;
                        return false;
                    }
                    m_progress = (double) j / n;
                    const auto f = readItem (raw[j],
                                             [] (const juce::String& name) -> const char*
                                             { return name == "image" || name == "cover" ? "/160x160.jpg" : nullptr; });
                    if (f.id.isNotEmpty())
                        artist->m_tidalUuid = f.id;
                    // An album without its own picture keeps the one before it (at first the artist's).
                    if (f.image.isNotEmpty())
                        artworkUrl = f.image;
                    if (f.id.isNotEmpty() && f.title.isNotEmpty())
                    {
                        if (m_deepScan)
                            addAlbum (f.id, f.title, artworkUrl, f.description, f.numberOfTracks, f.duration, artist);
                        else
                        {
                            auto* album =
                                newCatalogueList (f.title, artworkUrl, description, f.numberOfTracks, f.duration);
                            album->TidalAlbumId = f.id;
                            linkListArtwork (album, m_linkArtwork);
                            appendList (artist, album);
                        }
                    }
                    sendChangeMessage();
                }
            }
            return true;
        });
    if (stopped)
        return false;
    m_lastScanOk = true;
    return true;
}

//==============================================================================
bool CVLXTrackScannerTidal::requestNodePage (const juce::String& url, CTrackList* list,
                                             VLXPlaylistCollection* collection, Exchange& reply)
{
    juce::String& storedETag = list != nullptr ? list->TidalETag : collection->m_tidalETag1;
    const bool firstPage = (list != nullptr ? list->m_scannerOffset : collection->m_scannerOffset) <= 0;
    reply = exchange (url, firstPage ? storedETag : juce::String());
    if (! reply.opened)
    {
        m_lastScanOk = false;
        return false;
    }
    if (reply.status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return false;
    }
    m_resultCode = 0;
    // An error reply or one that is not JSON leaves the node as it was.
    if (isErrorStatus (reply.status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return false;
    }
    if (firstPage)
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (list, collection, ownerStopped))
        {
            if (! ownerStopped)
            {
                storedETag.clear();
                if (collection != nullptr)
                    collection->m_tidalETag2.clear();
            }
            m_lastScanOk = false;
            return false;
        }
    }
    if (reply.etag.isNotEmpty())
        storedETag = reply.etag;
    return true;
}

void CVLXTrackScannerTidal::loadGenres (VLXPlaylistCollection* genres)
{
    Exchange reply;
    if (genres == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    if (! requestNodePage (m_url, nullptr, genres, reply))
        return;
    fileGenreList (reply.json, genres, false);
    m_lastScanOk = true;
    sendChangeMessage();
}

void CVLXTrackScannerTidal::loadGenreAlbums (VLXPlaylistCollection* target)
{
    loadGenreLists (target, false);
}

void CVLXTrackScannerTidal::loadGenrePlaylists (VLXPlaylistCollection* target)
{
    loadGenreLists (target, true);
}

void CVLXTrackScannerTidal::loadGenreLists (VLXPlaylistCollection* target, bool playlists)
{
    if (target == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    Exchange reply;
    const auto url = apiUrl ("/v1/genres/" + tidalEscape (m_path) + (playlists ? "/playlists" : "/albums") +
                             "?&token=" + tidalEscape (tidalApiToken()) +
                             "&countryCode=" + tidalEscape (m_countryCode) + "&offset=" + juce::String (m_offset));
    if (! requestNodePage (url, nullptr, target, reply))
        return;
    const auto imageSuffix = [playlists] (const juce::String& key) -> const char*
    {
        if (playlists)
            return key == "image" ? "/320x214.jpg" : nullptr;
        return key == "image" || key == "cover" ? "/160x160.jpg" : nullptr;
    };
    walkProperties (reply.json,
                    [&] (const juce::String& key, const juce::String& text, const juce::var& raw)
                    {
                        if (key == "totalNumberOfItems")
                            target->m_totalNumberOfItems = replyCount (text);
                        else if (key == "limit")
                            addReplyCount (target->m_lastNumberOfItems, text);
                        else if (key == "items" && raw.isArray())
                        {
                            const int n = raw.size();
                            if (n == 0)
                                m_lastScanOk = false;
                            for (int j = 0; j < n; ++j)
                            {
                                if (itemLoopStopped ([target] { target->m_tidalETag1.clear(); }))
                                    return false;
                                m_progress = (double) j / n;
                                if (raw[j].getDynamicObject() == nullptr)
                                    continue;
                                const auto f = readItem (raw[j], imageSuffix);
                                const auto& id = playlists ? f.uuid : f.id;
                                if (id.isEmpty() || f.title.isEmpty())
                                    continue;
                                auto* list =
                                    newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
                                if (playlists)
                                {
                                    list->m_playlistId = target->m_playlistId;
                                    list->TidalPlaylistUuid = id;
                                }
                                else
                                    list->TidalAlbumId = id;
                                linkListArtwork (list, m_linkArtwork);
                                appendList (target, list);
                                m_lastScanOk = true;
                            }
                            sendChangeMessage();
                            reportTidalModified();
                        }
                        return true;
                    });
}

void CVLXTrackScannerTidal::loadMoods (VLXPlaylistCollection* moods)
{
    if (moods == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    const auto reply = exchange (m_url);
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
    {
        m_lastScanOk = false;
        return;
    }
    if (const auto* items = reply.json.getArray())
    {
        const int n = items->size();
        for (int j = 0; j < n; ++j)
        {
            m_progress = (double) j / n;
            const auto& element = items->getReference (j);
            if (element.getDynamicObject() == nullptr)
                continue;
            auto f = readItem (element,
                               [] (const juce::String& key) -> const char*
                               { return key == "image" ? "/320x320.jpg" : nullptr; });
            if (f.name.isEmpty())
                continue;
            // Mood nodes are found again by their stored (escaped) name.
            escapeXml (f.name);
            if (f.name == m_path || m_deepScan)
            {
                if (auto* mood = moods->findCollectionByName (f.name))
                    mood->m_scannerOffset = 0;
                for (;;)
                {
                    const bool added =
                        addMood (f.path, f.name, f.image, f.description, f.numberOfTracks, f.duration, moods);
                    auto* mood = moods->findCollectionByName (f.name);
                    if (! added || mood == nullptr)
                        break;
                    const int held = (int) mood->m_trackLists.size();
                    // A page that adds nothing ends the paging: asking again would get the same page.
                    const bool grew = held > mood->m_scannerOffset;
                    mood->m_scannerOffset = held;
                    if (held >= mood->m_totalNumberOfItems || ! grew)
                        break;
                }
            }
            else
            {
                auto* mood = moods->findCollectionByName (f.name);
                if (mood == nullptr)
                {
                    mood = new VLXPlaylistCollection (moods->getManager());
                    mood->Name = f.name;
                    const ScopedFilingLock sl (*moods);
                    moods->m_collections.push_back (mood);
                }
                mood->m_artworkUrl = f.image;
                mood->Description = f.description;
                mood->m_libraryLocation = 1;
                mood->m_tidalETag1 = moods->m_tidalETag1;
            }
            sendChangeMessage();
        }
    }
    m_lastScanOk = true;
    sendChangeMessage();
    reportTidalModified();
}

bool CVLXTrackScannerTidal::addMood (const juce::String& path, const juce::String& name, juce::String& imageUrl,
                                     const juce::String& description, int, int, VLXPlaylistCollection* moods)
{
    if (moods == nullptr)
        return false;
    auto* existing = moods->findCollectionByName (name);
    const int offset = existing != nullptr ? juce::jmax (0, existing->m_scannerOffset) : 0;
    const auto reply =
        exchange (apiUrl ("/v1/moods/" + tidalEscape (path) + "/playlists?&token=" + tidalEscape (tidalApiToken()) +
                          "&countryCode=" + tidalEscape (m_countryCode) + "&offset=" + juce::String (offset)),
                  existing != nullptr && offset == 0 ? existing->m_tidalETag1 : juce::String());
    if (reply.opened && reply.status == 304)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        return false;
    }
    m_resultCode = 0;
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid())
        return true;
    const auto etag = isErrorStatus (reply.status) ? juce::String() : reply.etag;
    if (existing != nullptr && offset == 0)
    {
        bool ownerStopped = false;
        if (! clearOnMessageThread (nullptr, existing, ownerStopped))
        {
            if (! ownerStopped)
            {
                existing->m_tidalETag1.clear();
                existing->m_tidalETag2.clear();
            }
            m_lastScanOk = false;
            return false;
        }
    }
    if (existing != nullptr && etag.isNotEmpty())
        existing->m_tidalETag1 = etag;
    std::unique_ptr<VLXPlaylistCollection> made;
    auto* mood = existing;
    if (mood == nullptr)
    {
        made = std::make_unique<VLXPlaylistCollection> (moods->getManager());
        mood = made.get();
        mood->Name = name;
        mood->m_artworkUrl = imageUrl;
        mood->Description = description;
        mood->m_libraryLocation = 1;
        if (etag.isNotEmpty())
            mood->m_tidalETag1 = etag;
    }
    walkProperties (reply.json,
                    [&] (const juce::String& key, const juce::String& text, const juce::var& raw)
                    {
                        if (key == "totalNumberOfItems")
                            mood->m_totalNumberOfItems = replyCount (text);
                        else if (key == "items" && raw.isArray())
                        {
                            linkCollectionArtwork (mood, imageUrl.isEmpty() || m_linkArtwork);
                            const int n = raw.size();
                            for (int j = 0; j < n; ++j)
                            {
                                if (itemLoopStopped ([moods] { moods->m_tidalETag1.clear(); }))
                                    return false;
                                m_progress = (double) j / n;
                                const auto f =
                                    readItem (raw[j],
                                              [] (const juce::String& k) -> const char*
                                              { return k == "image" || k == "cover" ? "/640x428.jpg" : nullptr; });
                                if (f.image.isNotEmpty())
                                    imageUrl = f.image;
                                if (f.uuid.isEmpty() || f.title.isEmpty())
                                    continue;
                                auto* list =
                                    newCatalogueList (f.title, imageUrl, f.description, f.numberOfTracks, f.duration);
                                list->m_playlistId = mood->m_playlistId;
                                list->TidalPlaylistUuid = f.uuid;
                                list->TidalETag = etag;
                                appendList (mood, list);
                                linkListArtwork (list, m_linkArtwork);
                            }
                        }
                        return true;
                    });
    // A new mood joins the moods node once, whatever its reply held.
    if (made != nullptr)
    {
        const ScopedFilingLock sl (*moods);
        moods->m_collections.push_back (made.release());
    }
    return true;
}

void CVLXTrackScannerTidal::loadAlbumInfo (juce::String, CTrackList* album)
{
    if (album == nullptr)
        return;
    Exchange reply;
    if (! requestNodePage (apiUrl ("/v1/albums/" + tidalEscape (album->TidalAlbumId) + "?&token=" +
                                   tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode)),
                           album, nullptr, reply))
        return;
    if (reply.json.getDynamicObject() != nullptr)
    {
        const auto f = readItem (reply.json,
                                 [] (const juce::String& key) -> const char*
                                 { return key == "cover" ? "/320x320.jpg" : nullptr; });
        album->m_libraryLocation = 1;
        album->Name = f.title;
        album->Description = f.description;
        album->m_artworkUrl = f.image;
        album->m_numTracks = f.numberOfTracks;
        album->m_totalNumberOfItems = f.numberOfTracks;
        album->m_available = true;
        linkListArtwork (album, m_linkArtwork);
    }
    m_lastScanOk = true;
    sendChangeMessage();
}

void CVLXTrackScannerTidal::loadArtistInfo (juce::String, VLXPlaylistCollection* artist)
{
    if (artist == nullptr)
        return;
    Exchange reply;
    if (! requestNodePage (apiUrl ("/v1/artists/" + tidalEscape (artist->ArtistId) + "?&token=" +
                                   tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode)),
                           nullptr, artist, reply))
        return;
    if (reply.json.getDynamicObject() != nullptr)
    {
        const auto f = readItem (reply.json,
                                 [] (const juce::String& key) -> const char*
                                 { return key == "image" || key == "picture" ? "/320x214.jpg" : nullptr; });
        artist->m_libraryLocation = 1;
        artist->Name = f.name;
        artist->Description = f.description;
        artist->m_artworkUrl = f.image;
        linkCollectionArtwork (artist, m_linkArtwork);
    }
    m_lastScanOk = true;
    sendChangeMessage();
}

void CVLXTrackScannerTidal::fileGenreList (const juce::var& reply, VLXPlaylistCollection* genres, bool reportProgress)
{
    const auto* items = reply.getArray();
    if (items == nullptr)
        return;
    const int n = items->size();
    for (int j = 0; j < n; ++j)
    {
        m_progress = (double) j / n;
        if (reportProgress)
            reportTidalStatus (true, juce::jmax (100.0 * j / n, 1.0), {});
        const auto& element = items->getReference (j);
        if (element.isVoid())
            continue;
        if (element.getDynamicObject() != nullptr)
        {
            const auto f = readItem (element,
                                     [] (const juce::String& key) -> const char*
                                     { return key == "image" ? "/220x146.jpg" : nullptr; });
            if (f.name.isNotEmpty())
            {
                auto* genre = new VLXPlaylistCollection (genres->getManager());
                genre->Name = f.name;
                genre->m_artworkUrl = f.image;
                genre->m_tidalPath = f.path;
                genre->Description = f.description;
                genre->m_libraryLocation = 1;
                debugTrace ("Got Genre %s %s", f.name.toRawUTF8(), f.image.toRawUTF8());
                {
                    const ScopedFilingLock sl (*genres);
                    genres->m_collections.push_back (genre);
                }
                linkCollectionArtwork (genre, m_linkArtwork);
            }
        }
        sendChangeMessage();
    }
}
