/*
 * Fetches catalogue listings over HTTP as JSON and turns them into tracks, track lists and library
 * nodes. A scanner logs in while it is constructed, because later addresses carry the country
 * code, and some the session id, that the login brings. startScan() then runs run() on a thread
 * behind a modal window, and m_command picks the loader. Track pages go through parseTrackList()
 * and trackFromJson() into m_targetList; other listings go through loadList() and the add methods
 * into m_targetCollection. Albums and playlists are filed there as empty lists, which
 * CVLXPlaylistTrackScannerWimp fills in a run of its own.
 */
#include "CVLXTrackScannerWimp.h"

#include "CVLXTrackScannerTidal.h"
#include "TidalEndpoints.h"
#include "TidalNotices.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/StringHelpers.h"
#include "core/XmlHelpers.h"
#include "library/VLXPlaylistCollection.h"

namespace
{
// Joins without escaping, so each variable part of pathAndQuery must go through tidalEscape()
// before it gets here.
juce::String apiUrl (const juce::String& pathAndQuery)
{
    return getTidalEndpoints().apiBase + pathAndQuery;
}

/** An artwork address on the artist-picture host: "/im/im?<size>&<key>=<id>". */
juce::String pictureUrl (const char* size, const char* key, const juce::String& id)
{
    return getTidalEndpoints().artistPictureBase + "/im/im?" + size + "&" + key + "=" + tidalEscape (id);
}

// Null for a command without a fixed address. The searches and the user's playlists are among
// these: they build their address when they run, because it holds the search text or the user and
// session ids.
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
            return "/v1/recommendations/tracks";
        case kTidalRecommendedArtists:
            return "/v1/recommendations/artists";
        case kTidalRecommendedAlbums:
            return "/v1/recommendations/albums";
        case kTidalRecommendedPlaylists:
            return "/v1/featured/recommended/playlists";
        case kTidalTopTracks:
            return "/v1/featured/top/tracks";
        case kTidalTopAlbums:
            return "/v1/featured/top/albums";
        case kTidalGenres:
            return "/v1/genres";
        case kTidalMoods:
            return "/v1/moods";
        case kTidalMasterAlbums:
            return "/v1/master/recommended/albums";
        default:
            return nullptr;
    }
}

/** The value text of an object's property (void and missing give an empty text). */
juce::String textOf (const juce::var& object, const char* key)
{
    juce::String text;
    if (object.getDynamicObject() != nullptr)
        CVLXTrackScannerTidal::valueText (key, object.getProperty (key, {}), text);
    return text;
}

// Takes over a raw pointer, so the caller must have released it. The lock covers the push_back
// only, which means the child should be complete before it is passed in.
void appendChild (VLXPlaylistCollection* parent, VLXPlaylistCollection* child)
{
    // The message thread may be showing the node while the scanner fills it.
    const ScopedFilingLock sl (*parent);
    parent->m_collections.push_back (child);
}
} // namespace

bool wimpLoginRequest (const juce::String& userName, const juce::String& password, juce::String& userId,
                       juce::String& sessionId, juce::String& countryCode)
{
    // Every form value is escaped, the password included: a "&" in it must not add fields.
    const auto form = tidalLoginForm (userName, password);
    const auto reply = CVLXTrackScannerTidal::exchange (apiUrl ("/v1/login/username"), {}, &form);
    if (! reply.opened || reply.status >= 400)
        return false;
    // The outputs are written only for names that occur in the reply, and the others keep their
    // old values. A true result therefore does not prove that a session id arrived; login() tests
    // for that itself.
    CVLXTrackScannerTidal::walkProperties (reply.json,
                                           [&] (const juce::String& name, const juce::String& text, const juce::var&)
                                           {
                                               if (name == "userId")
                                                   userId = text;
                                               else if (name == "sessionId")
                                                   sessionId = text;
                                               else if (name == "countryCode")
                                                   countryCode = text;
                                               // True for each property, since the three values may
                                               // come in any order and none of them ends the
                                               // search.
                                               return true;
                                           });
    return true;
}

//==============================================================================
CVLXTrackScanner::CVLXTrackScanner (CTrackList* targetList, VLXPlaylistCollection* targetCollection,
                                    const juce::String& title, bool hasProgressBar, bool hasCancelButton,
                                    int cancellingTimeOutMs, const juce::String& cancelButtonText,
                                    juce::Component* componentToCentreAround)
    : juce::ThreadWithProgressWindow (title, hasProgressBar, hasCancelButton, cancellingTimeOutMs, cancelButtonText,
                                      componentToCentreAround),
      m_targetList (targetList), m_targetCollection (targetCollection)
{
}

CVLXTrackScanner::~CVLXTrackScanner() = default;

void CVLXTrackScanner::relayProgress (bool on)
{
    if (on)
        m_progressRelay.startTimer (30);
    else
    {
        // The last tick may be older than the run's last report, so the final value is copied once
        // more after the timer has stopped.
        m_progressRelay.stopTimer();
        setProgress (m_runProgress.load());
    }
}

// The new track stays in a unique_ptr until the end, so an address that setFile() refuses frees it
// again.
CTrack* CVLXTrackScanner::createTrack (const juce::String& url, const juce::String& title, const juce::String& artist,
                                       const juce::String& album, const juce::String& imageUrl, int duration)
{
    setStatusMessage (url);
    auto track = std::make_unique<CTrack>();
    if (! track->setFile (url))
        return nullptr;
    track->Title = title;
    track->Artist = artist;
    track->Album = album;
    track->setLocalImageFile (imageUrl);
    track->setLocalThumbImageFile (imageUrl);
    // A duration of zero or less counts as unknown and leaves EndPosition as the new track had it;
    // 215 becomes 215.0.
    if (duration > 0)
        track->EndPosition = (double) duration;
    return track.release();
}

//==============================================================================
CVLXTrackScannerWimp::CVLXTrackScannerWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection,
                                            const juce::String& title, bool hasProgressBar, bool hasCancelButton,
                                            int cancellingTimeOutMs, const juce::String& cancelButtonText,
                                            juce::Component* componentToCentreAround, int command)
    : CVLXTrackScanner (targetList, targetCollection, title, hasProgressBar, hasCancelButton, cancellingTimeOutMs,
                        cancelButtonText, componentToCentreAround),
      m_command (command)
{
    // A negative command skips the login. Command 0, which the two derived scanners pass, does
    // not.
    if (command >= 0 && ! loginWithStoredAccount())
        // The box names the user only: a password is never shown.
        showTidalNotice (TidalNoticeKind::modalNative, "User Information", tidalInvalidAccountText (m_userName));
    // Has to come after the login: tokenQuery() reads the country code that the login reply
    // brought, and login() itself overwrites m_url.
    if (const char* path = commandPath (command))
        m_url = apiUrl (juce::String (path) + "?" + tokenQuery());
    else
    {
        m_url.clear();
        if (command != kTidalUserPlaylists)
            debugTrace ("Scan: unknown command");
    }
}

CVLXTrackScannerWimp::~CVLXTrackScannerWimp()
{
    // Gives the thread up to 10 seconds to end while the strings its requests read still exist;
    // they are destroyed after this body.
    stopThread (10000);
}

// Carries no leading "?" or "&", so the caller adds the one that fits: "?" when these are the
// first parameters, "&" when others stand before them. The country code is read at each call and
// is empty until a login has supplied it.
juce::String CVLXTrackScannerWimp::tokenQuery() const
{
    return "token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode);
}

bool CVLXTrackScannerWimp::startScan (const juce::String& searchText, CMirelError& error)
{
    // Tests the account texts held since construction, not the session. An account the server
    // refused gets past this point, and its requests then fail one by one.
    if (m_userName.isEmpty() || m_password.isEmpty())
    {
        error.setCode (kMirelMissingAccountText);
        return false;
    }
    // Must be set before the thread starts, because the search loaders read it there.
    m_searchText = searchText;
    // The relay is a timer on the message thread. It has to be running before runThread() blocks,
    // since its ticks are delivered by the message loop that turns inside that call.
    relayProgress (true);
    runThread (juce::Thread::Priority::normal);
    relayProgress (false);
    // True says only that the run took place; how the listing went is kept in m_lastScanOk.
    return true;
}

// Stores the account first, so that notices and startScan() have it even when the login fails.
bool CVLXTrackScannerWimp::login (const juce::String& url, const juce::String& userName, const juce::String& password)
{
    m_url = url;
    m_userName = userName;
    m_password = password;
    // A held session is reused without a request as long as the activation is valid.
    if (m_sessionId.isNotEmpty() && CAppSettings::getInstance()->getActivationValid())
        return true;
    // The result of the request is not used. A good reply may name no session id, so the test
    // below looks at the id itself.
    wimpLoginRequest (userName, password, m_userId, m_sessionId, m_countryCode);
    return m_sessionId.isNotEmpty();
}

bool CVLXTrackScannerWimp::loginWithStoredAccount()
{
    auto* settings = CAppSettings::getInstance();
    // The empty address also empties m_url, so a caller that needs m_url sets it after this call.
    return login ({}, settings->getTidalUserName(), settings->getTidalPassword()) && m_sessionId.isNotEmpty();
}

// Adds no session to the request; getStreamUrl() and loadUserPlaylists() put the session id into
// their addresses themselves. The tests run in order, so a body is parsed only when the connection
// opened and the status was below 400.
bool CVLXTrackScannerWimp::getJson (const juce::String& url, juce::var& reply)
{
    const auto result = CVLXTrackScannerTidal::exchange (url);
    // An error status is a failure whatever its body says.
    if (! result.opened || result.status >= 400 || parseJsonText (result.body, reply).failed())
        return false;
    return true;
}

// Runs on the scanner's thread. Commands that share a reply format share a loader, and only the
// address in m_url tells them apart.
void CVLXTrackScannerWimp::run()
{
    switch (m_command)
    {
        case kTidalNewTracks:
        case kTidalRecommendedTracks:
        case kTidalTopTracks:
            loadTrackList();
            break;
        case kTidalNewAlbums:
        case kTidalRecommendedAlbums:
        case kTidalTopAlbums:
        case kTidalMasterAlbums:
            loadAlbums();
            break;
        case kTidalNewPlaylists:
        case kTidalRecommendedPlaylists:
            loadPlaylists();
            break;
        case kTidalRecommendedArtists:
            loadArtists();
            break;
        case kTidalGenres:
            loadGenres();
            break;
        case kTidalMoods:
            loadMoods();
            break;
        case kTidalSearchTracks:
            searchTracks();
            break;
        case kTidalSearchArtists:
            searchArtists();
            break;
        case kTidalSearchAlbums:
            searchAlbums();
            break;
        case kTidalSearchPlaylists:
            searchPlaylists();
            break;
        case kTidalUserPlaylists:
            loadUserPlaylists();
            break;
        default:
            break;
    }
    // The targets are marked with the command after the load whatever its outcome, so a failed or
    // empty scan marks them too.
    if (m_targetList != nullptr)
        m_targetList->m_playlistId = m_command;
    if (m_targetCollection != nullptr)
        m_targetCollection->m_playlistId = m_command;
}

//==============================================================================
void CVLXTrackScannerWimp::loadTrackList()
{
    // Each streamable track on the page needs a stream address, and that request carries the
    // session id, so without a session the page is not asked for. The notice is of the
    // modalFromThread kind because this runs on the scanner's thread, unlike the one in the
    // constructor.
    if (m_sessionId.isEmpty())
    {
        showTidalNotice (TidalNoticeKind::modalFromThread, "User Information", tidalInvalidAccountText (m_userName));
        return;
    }
    loadTrackPage (m_url, true);
}

void CVLXTrackScannerWimp::searchTracks()
{
    loadTrackPage (apiUrl ("/v1/search/tracks?query=" + tidalEscape (m_searchText) + "&" + tokenQuery()), true);
}

// The command scans pass true for failureClearsResult. The playlist scanner passes false, and a
// failed request then leaves m_lastScanOk as it was. Listeners hear nothing in either case, as the
// change message follows only a reply that parsed.
void CVLXTrackScannerWimp::loadTrackPage (const juce::String& url, bool failureClearsResult)
{
    setStatusMessage ("Creating input stream...");
    juce::var reply;
    if (! getJson (url, reply))
    {
        if (failureClearsResult)
            m_lastScanOk = false;
        return;
    }
    // A cancel during parsing gives false here, but the message is still sent because some tracks
    // may already be in the list.
    m_lastScanOk = parseTrackList (reply);
    sendChangeMessage();
}

// False for a reply that is no object and for a cancel. An object without an "items" array counts
// as an empty page and gives true.
bool CVLXTrackScannerWimp::parseTrackList (const juce::var& reply)
{
    if (reply.getDynamicObject() == nullptr)
        return false;
    const auto* items = reply.getProperty ("items", {}).getArray();
    if (items == nullptr)
        return true;
    const int n = items->size();
    for (int j = 0; j < n; ++j)
    {
        // Cancel is checked once per element, so the requests of the current element finish first.
        // Tracks already filed stay in the list.
        if (threadShouldExit())
        {
            m_lastScanOk = false;
            return false;
        }
        // j counts from 0, so with 20 elements the sixth reports 5 / 20 = 0.25 and the last 0.95.
        // Inside the loop n is at least 1, so the division is defined.
        reportProgress ((double) j / n);
        auto* element = items->getReference (j).getDynamicObject();
        if (element == nullptr)
            continue;
        // The track is nested inside the element and is looked for under any name. From {"index":
        // 3, "item": {...}} the number is passed over and the inner object goes to
        // trackFromJson().
        for (const auto& member : element->getProperties())
        {
            if (! member.value.isObject())
                continue;
            CTrack* track = nullptr;
            // The result is ignored on purpose of the test below: a track that was left out and
            // one that was refused both come back as null.
            trackFromJson (member.value, &track);
            if (track != nullptr && m_targetList != nullptr)
            {
                // Locked for the push_back alone. trackFromJson() may wait on the network, and
                // holding the lock over that would block the message thread.
                const ScopedFilingLock sl (*m_targetList);
                m_targetList->m_tracks.push_back (CTrackPtr (track));
            }
            else
                delete track;
        }
    }
    return true;
}

// True with a null *out means the value held no usable track; false means createTrack() refused
// the address. The caller owns what *out receives.
bool CVLXTrackScannerWimp::trackFromJson (const juce::var& value, CTrack** out)
{
    *out = nullptr;
    if (value.getDynamicObject() == nullptr)
        return true;
    const auto f = CVLXTrackScannerTidal::readTrackFields (value);
    // The album picture is preferred and the artist's is the fallback. Album id 42 gives
    // "/im/im?w=150&h=150&albumid=42" after the host; with neither id the address stays empty.
    const auto imageUrl = f.albumId.isNotEmpty()    ? pictureUrl ("w=150&h=150", "albumid", f.albumId)
                          : f.artistId.isNotEmpty() ? pictureUrl ("w=150&h=150", "artistid", f.artistId)
                                                    : juce::String();
    if (f.url.isEmpty())
        return true;
    // Held in a unique_ptr so that the early return for a missing stream address frees the track.
    std::unique_ptr<CTrack> track (createTrack (f.url, f.title, f.artistName, f.albumTitle, imageUrl, f.duration));
    if (track == nullptr)
        return false;
    track->TidalId = f.id;
    // A track not marked as streamable is kept, just without a stream address. For the others this
    // costs one more request per track.
    if (f.streamable)
    {
        juce::String streamUrl;
        // A track that cannot be played is left out.
        if (! getStreamUrl (f.id, streamUrl))
            return true;
        track->setTempStreamUrl (streamUrl);
    }
    *out = track.release();
    return true;
}

// Leaves url untouched when it returns false. The session id is part of the address, so a login
// has to come first.
bool CVLXTrackScannerWimp::getStreamUrl (const juce::String& trackId, juce::String& url)
{
    juce::var reply;
    if (! getJson (apiUrl ("/v1/tracks/" + tidalEscape (trackId) + "/streamurl?sessionId=" + tidalEscape (m_sessionId) +
                           "&" + tokenQuery()),
                   reply))
        return false;
    bool found = false;
    CVLXTrackScannerTidal::walkProperties (reply,
                                           [&] (const juce::String& name, const juce::String& text, const juce::var&)
                                           {
                                               if (name == "url")
                                               {
                                                   url = text;
                                                   found = true;
                                                   // False ends the walk, so the first "url" in the
                                                   // reply is the one used.
                                                   return false;
                                               }
                                               // A reply can get past the HTTP status test and
                                               // still report a refusal in its body. A "status" of
                                               // 401 met before any "url" ends the walk with
                                               // nothing found.
                                               return ! (name == "status" && text == "401");
                                           });
    return found;
}

// A failed request gives true with *track null, so callers must test the pointer and not the
// result alone. The track is not filed in m_targetList; it belongs to the caller.
bool CVLXTrackScannerWimp::loadTrack (const juce::String& trackId, CTrack** track)
{
    *track = nullptr;
    juce::var reply;
    if (! getJson (apiUrl ("/v1/tracks/" + tidalEscape (trackId) + "?" + tokenQuery()), reply))
        return true;
    return trackFromJson (reply, track);
}

//==============================================================================
void CVLXTrackScannerWimp::loadAlbums()
{
    // Like the four loaders below, this reads the address the constructor stored in m_url.
    loadList (m_url, ListKind::albums);
}

void CVLXTrackScannerWimp::loadPlaylists()
{
    loadList (m_url, ListKind::playlists);
}

void CVLXTrackScannerWimp::loadArtists()
{
    loadList (m_url, ListKind::artists);
}

void CVLXTrackScannerWimp::loadGenres()
{
    loadList (m_url, ListKind::genres);
}

void CVLXTrackScannerWimp::loadMoods()
{
    loadList (m_url, ListKind::moods);
}

void CVLXTrackScannerWimp::searchArtists()
{
    // Uses the same kind as the recommended artists, so each artist found is also filled with its
    // albums, at one request for the artist and one for each album.
    loadList (apiUrl ("/v1/search/artists?query=" + tidalEscape (m_searchText) + "&" + tokenQuery()),
              ListKind::artists);
}

void CVLXTrackScannerWimp::searchAlbums()
{
    // foundAlbums differs from albums in two ways: the lists get no picture address, and listeners
    // are told only when the whole listing has been gone through.
    loadList (apiUrl ("/v1/search/albums?query=" + tidalEscape (m_searchText) + "&" + tokenQuery()),
              ListKind::foundAlbums);
}

void CVLXTrackScannerWimp::searchPlaylists()
{
    loadList (apiUrl ("/v1/search/playlists?query=" + tidalEscape (m_searchText) + "&" + tokenQuery()),
              ListKind::foundPlaylists);
}

void CVLXTrackScannerWimp::loadUserPlaylists()
{
    // Needs both the user id and the session id from the login. The lists get no picture address,
    // as with found playlists.
    loadList (apiUrl ("/v1/users/" + tidalEscape (m_userId) + "/playlists?sessionId=" + tidalEscape (m_sessionId) +
                      "&" + tokenQuery()),
              ListKind::userPlaylists);
}

// Makes one request for the listing and then more for each usable element through the add methods.
// Twenty artists with ten albums each come to 1 + 20 + 200 = 221 requests, which is why progress
// and cancel matter here.
void CVLXTrackScannerWimp::loadList (const juce::String& url, ListKind kind)
{
    // Album lists tell their listeners in every case, also after a failure or a cancel.
    const bool alwaysTell = kind == ListKind::albums;
    // Genre and mood replies are a bare array; the other kinds wrap theirs in an object under
    // "items".
    const bool rootArray = kind == ListKind::genres || kind == ListKind::moods;
    setStatusMessage ("Creating input stream...");
    juce::var reply;
    if (! getJson (url, reply))
    {
        m_lastScanOk = false;
        if (alwaysTell)
            sendChangeMessage();
        return;
    }
    const auto* items = rootArray ? reply.getArray() : reply.getProperty ("items", {}).getArray();
    // A reply without the expected array gives n = 0, skips the loop and counts as a successful
    // empty listing.
    const int n = items != nullptr ? items->size() : 0;
    for (int j = 0; j < n; ++j)
    {
        if (! rootArray && threadShouldExit())
        {
            m_lastScanOk = false;
            if (alwaysTell)
                sendChangeMessage();
            return;
        }
        reportProgress ((double) j / n);
        const auto& element = items->getReference (j);
        if (element.getDynamicObject() == nullptr)
            continue;
        switch (kind)
        {
            case ListKind::albums:
            case ListKind::foundAlbums:
            {
                const auto id = textOf (element, "id"), title = textOf (element, "title");
                // This break leaves the switch, not the loop: an element lacking its id or title
                // is passed over and the next one is read. The other kinds do the same.
                if (id.isEmpty() || title.isEmpty())
                    break;
                setStatusMessage (title);
                addAlbum (id, title,
                          kind == ListKind::albums ? pictureUrl ("w=150&h=150", "albumid", id) : juce::String(),
                          m_targetCollection);
                break;
            }
            case ListKind::playlists:
            case ListKind::foundPlaylists:
            case ListKind::userPlaylists:
            {
                const auto uuid = textOf (element, "uuid"), title = textOf (element, "title");
                if (uuid.isEmpty() || title.isEmpty())
                    break;
                setStatusMessage (title);
                addPlaylist (uuid, title,
                             kind == ListKind::playlists ? pictureUrl ("w=150&h=150", "uuid", uuid) : juce::String(),
                             m_targetCollection);
                break;
            }
            case ListKind::artists:
            {
                const auto id = textOf (element, "id"), name = textOf (element, "name");
                if (id.isEmpty() || name.isEmpty())
                    break;
                setStatusMessage (name);
                // No picture is passed for an artist; the node takes one from its albums in
                // addChildCollection().
                addArtist (id, name, {});
                break;
            }
            case ListKind::genres:
            case ListKind::moods:
            {
                auto name = textOf (element, "name");
                if (name.isEmpty())
                    break;
                const auto imageUrl =
                    CVLXTrackScannerTidal::resourceImageUrl (textOf (element, "image"), "/220x146.jpg");
                if (kind == ListKind::genres)
                    addGenre (name, imageUrl);
                else
                {
                    escapeXml (name);
                    addMood (name, imageUrl);
                }
                break;
            }
        }
    }
    // The results of the add methods are not looked at, so an element that was passed over does
    // not make the listing a failure.
    m_lastScanOk = true;
    sendChangeMessage();
}

//==============================================================================
bool CVLXTrackScannerWimp::addPlaylist (const juce::String& uuid, const juce::String& title,
                                        const juce::String& imageUrl, VLXPlaylistCollection* collection)
{
    // Sets the playlist uuid and leaves the album id empty. CVLXPlaylistTrackScannerWimp::run()
    // later decides by these two which tracks to load.
    return addEmptyList (apiUrl ("/v1/playlists/" + tidalEscape (uuid) + "/tracks?" + tokenQuery()), title, uuid, {},
                         imageUrl, collection);
}

bool CVLXTrackScannerWimp::addAlbum (const juce::String& albumId, const juce::String& title,
                                     const juce::String& imageUrl, VLXPlaylistCollection* collection)
{
    // The reverse of addPlaylist(): the album id is set and the uuid stays empty.
    return addEmptyList (apiUrl ("/v1/albums/" + tidalEscape (albumId) + "/tracks?" + tokenQuery()), title, {}, albumId,
                         imageUrl, collection);
}

// Returns true in every case, so the result does not tell whether a list was filed. A failed
// request, a reply without an "items" array or a null collection files nothing.
bool CVLXTrackScannerWimp::addEmptyList (const juce::String& url, const juce::String& title, const juce::String& uuid,
                                         const juce::String& albumId, const juce::String& imageUrl,
                                         VLXPlaylistCollection* collection)
{
    // The listing is asked for only to learn that the item exists: its tracks are loaded later.
    juce::var reply;
    if (! getJson (url, reply) || ! reply.getProperty ("items", {}).isArray() || collection == nullptr)
        return true;
    // Its fields are set before it is filed, so a reader of the collection never meets a list
    // without its name or ids. After the push_back the collection holds the pointer and nothing
    // here frees it.
    auto* list = new CTrackList();
    list->Name = title;
    list->TidalPlaylistUuid = uuid;
    list->TidalAlbumId = albumId;
    list->m_artworkUrl = imageUrl;
    const ScopedFilingLock sl (*collection);
    collection->m_trackLists.push_back (list);
    return true;
}

bool CVLXTrackScannerWimp::addArtist (const juce::String& artistId, const juce::String& name, const juce::String&)
{
    return addChildCollection (
        apiUrl ("/v1/artists/" + tidalEscape (artistId) + "/albums?filter=ALBUMS&" + tokenQuery()), name, artistId, {},
        ChildKind::artistAlbums);
}

bool CVLXTrackScannerWimp::addGenre (const juce::String& name, const juce::String& imageUrl)
{
    // The genre's name serves as its key in the address. The picture passed in stays on the node,
    // whatever playlists it gets.
    return addChildCollection (apiUrl ("/v1/genres/" + tidalEscape (name) + "/playlists?" + tokenQuery()), name, {},
                               imageUrl, ChildKind::genrePlaylists);
}

bool CVLXTrackScannerWimp::addMood (const juce::String& name, const juce::String& imageUrl)
{
    // The picture passed in is only a fallback: the first playlist with both uuid and title
    // replaces it, and later ones replace that.
    return addChildCollection (apiUrl ("/v1/moods/" + tidalEscape (name) + "/playlists?" + tokenQuery()), name, {},
                               imageUrl, ChildKind::moodPlaylists);
}

// Returns false only on a cancel. A failed request, a reply without "items" or a missing target
// gives true and files no node, while an empty "items" array files a node without lists.
bool CVLXTrackScannerWimp::addChildCollection (const juce::String& url, const juce::String& name,
                                               const juce::String& artistId, const juce::String& imageUrl,
                                               ChildKind kind)
{
    juce::var reply;
    if (! getJson (url, reply))
        return true;
    const auto* items = reply.getProperty ("items", {}).getArray();
    if (items == nullptr || m_targetCollection == nullptr)
        return true;
    // Filled while only this method knows it and filed at the end, so the message thread sees the
    // node complete or not at all.
    auto child = std::make_unique<VLXPlaylistCollection> (m_targetCollection->getManager());
    child->Name = name;
    child->ArtistId = artistId;
    child->m_artworkUrl = imageUrl;
    const int n = items->size();
    for (int j = 0; j < n; ++j)
    {
        // A cancelled node is dropped whole rather than left half filled.
        if (threadShouldExit())
        {
            m_lastScanOk = false;
            return false;
        }
        // Starts again from 0 for each node, so the bar runs once per artist, genre or mood on top
        // of the outer listing's steps.
        reportProgress ((double) j / n);
        const auto& element = items->getReference (j);
        if (kind == ChildKind::artistAlbums)
        {
            const auto id = textOf (element, "id"), title = textOf (element, "title");
            const auto albumImage = pictureUrl ("w=150&h=100", "albumid", id);
            // Each album with an id overwrites the picture, even one without a title, so the last
            // one wins: ids 7, 8 and an empty one leave the picture of album 8. An artist with no
            // such album keeps an empty address.
            if (id.isNotEmpty())
                child->m_artworkUrl = albumImage;
            if (id.isNotEmpty() && title.isNotEmpty())
            {
                setStatusMessage (title);
                addAlbum (id, title, albumImage, child.get());
            }
        }
        else
        {
            const auto uuid = textOf (element, "uuid"), title = textOf (element, "title");
            const auto playlistImage = pictureUrl ("w=150&h=150", "uuid", uuid);
            if (uuid.isNotEmpty() && title.isNotEmpty())
            {
                setStatusMessage (title);
                // A mood shows the picture of its last playlist.
                if (kind == ChildKind::moodPlaylists)
                    child->m_artworkUrl = playlistImage;
                addPlaylist (uuid, title, playlistImage, child.get());
            }
        }
    }
    // release() hands the node to the target collection; from here on the unique_ptr no longer
    // frees it.
    appendChild (m_targetCollection, child.release());
    return true;
}

//==============================================================================
CVLXPlaylistTrackScannerWimp::CVLXPlaylistTrackScannerWimp (CTrackList* targetList,
                                                            VLXPlaylistCollection* targetCollection,
                                                            const juce::String& title, bool hasProgressBar,
                                                            bool hasCancelButton, int cancellingTimeOutMs,
                                                            const juce::String& cancelButtonText,
                                                            juce::Component* componentToCentreAround, int)
    : CVLXTrackScannerWimp (targetList, targetCollection, title, hasProgressBar, hasCancelButton, cancellingTimeOutMs,
                            cancelButtonText, componentToCentreAround, 0)
{
    // The base constructor has already logged in, as command 0 passes its test. This call sends a
    // second request only if no session came back or the activation is not valid. It also empties
    // m_url, which this class does not use.
    loginWithStoredAccount();
}

void CVLXPlaylistTrackScannerWimp::run()
{
    if (m_targetList == nullptr)
        return;
    // The uuid is tested first, so a list holding both ids loads as a playlist. A list with
    // neither is left alone, and no change message is sent.
    if (m_targetList->TidalPlaylistUuid.isNotEmpty())
        loadPlaylistTracks();
    else if (m_targetList->TidalAlbumId.isNotEmpty())
        loadAlbumTracks();
}

void CVLXPlaylistTrackScannerWimp::loadPlaylistTracks()
{
    // Tracks are appended to what the list already holds, so a caller that wants a fresh list has
    // to empty it before the run.
    loadTrackPage (
        apiUrl ("/v1/playlists/" + tidalEscape (m_targetList->TidalPlaylistUuid) + "/tracks?" + tokenQuery()), false);
}

void CVLXPlaylistTrackScannerWimp::loadAlbumTracks()
{
    loadTrackPage (apiUrl ("/v1/albums/" + tidalEscape (m_targetList->TidalAlbumId) + "/tracks?" + tokenQuery()),
                   false);
}

//==============================================================================
CVLXTrackStreamURLScannerWimp::CVLXTrackStreamURLScannerWimp (CTrackList* targetList,
                                                              VLXPlaylistCollection* targetCollection,
                                                              const juce::String& title, bool hasProgressBar,
                                                              bool hasCancelButton, int cancellingTimeOutMs,
                                                              const juce::String& cancelButtonText,
                                                              juce::Component* componentToCentreAround, int)
    : CVLXTrackScannerWimp (targetList, targetCollection, title, hasProgressBar, hasCancelButton, cancellingTimeOutMs,
                            cancelButtonText, componentToCentreAround, 0)
{
    // As in the playlist scanner, this repeats the base's login only where needed. getStreamUrl()
    // cannot work without the session id it provides.
    loginWithStoredAccount();
}

void CVLXTrackStreamURLScannerWimp::run()
{
    if (m_targetList == nullptr)
        return;
    // The loop has no fixed end because the list may change during the run; its size is read anew
    // on each pass. If it shrinks from 10 tracks to 8 while i is 8, the next pass sees 9 >= 8 and
    // stops.
    for (int i = 0;; ++i)
    {
        CTrackPtr track;
        int n = 0;
        {
            // The lock is held only to copy the size and one pointer, and is let go before the
            // network request.
            const ScopedFilingLock sl (*m_targetList);
            n = (int) m_targetList->m_tracks.size();
            if (i < n)
                track = m_targetList->m_tracks[(size_t) i];
        }
        // Also keeps an empty list away from the division below, since 0 >= 0 leaves the loop at
        // once.
        if (i >= n)
            break;
        reportProgress ((double) i / n);
        juce::String url;
        // One failure marks the whole run but does not stop it: the remaining tracks are still
        // tried, and the failed one keeps the stream address it had.
        if (track != nullptr && getStreamUrl (track->TidalId, url))
            track->setTempStreamUrl (url);
        else
            m_lastScanOk = false;
    }
    // Sent after failures and for an empty list too, so listeners learn that the run is over.
    sendChangeMessage();
}
