/*
 * Runs one catalogue request from its targets to the final change message. A caller names the
 * targets and command through prepareScan() or setScanTarget(), and run() then picks the loader
 * for that command on the scanner's thread. Login comes before the targets are set, because the
 * request address contains the country code it fills in. A request thread that needs a node
 * emptied queues it in clearOnMessageThread() and waits until handleAsyncUpdate() has done so on
 * the message thread. Progress and artwork go through two process-wide pointers that all scanners
 * share and that may be null.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalNotices.h"
#include "TidalScannerShared.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "library/VLXPlaylistCollection.h"

#include <algorithm>

// The scanner's thread, its targets, the session and the stream address. The requests and the
// reading of replies, the catalogue's lists, the user's own lists and the search each have their
// own file (CVLXTrackScannerTidal*.cpp).

using namespace tidalscanner;

namespace
{
// The atomic covers the pointer only. Each call loads it once and then uses the object, so a sink
// or linker has to outlive the calls already under way when it is replaced.
std::atomic<CTidalStatusSink*> gStatusSink{ nullptr };
std::atomic<CTidalArtworkLinker*> gArtworkLinker{ nullptr };

// Gives null for a command without a fixed path, such as the searches and the user's own lists;
// tidalUrlForCommand() turns that into an empty address.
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
        // The genre playlists and genre albums start from the genre list as well; run() tells the
        // three commands apart by giving each its own loader.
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
} // namespace

namespace tidalscanner
{
// Covers the 4xx and 5xx replies. A 304 is below the bound, so an unchanged page does not count as
// an error.
bool isErrorStatus (int status)
{
    return status >= 400;
}

void reportStatus (bool busy, double progress)
{
    if (auto* sink = gStatusSink.load())
        sink->setTidalStatus (busy, progress, {});
}

// Does nothing when the flag is off or no linker is set, so callers need not test for either; the
// two functions below work the same way.
void linkTrackArtwork (CTrack* track, bool linkArtwork)
{
    if (auto* linker = gArtworkLinker.load(); linker != nullptr && linkArtwork)
        linker->linkTrackArtwork (track);
}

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
} // namespace tidalscanner

// Null detaches the sink: reports made after that are dropped.
void setTidalStatusSink (CTidalStatusSink* sink)
{
    gStatusSink = sink;
}

void CVLXTrackScannerTidal::reportTidalStatus (bool busy, double progress, const juce::String& text)
{
    if (auto* sink = gStatusSink.load())
        sink->setTidalStatus (busy, progress, text);
}

// Without a sink both arguments keep the values the caller gave them, so they need to be
// initialised before the call.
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

void setTidalArtworkLinker (CTidalArtworkLinker* linker)
{
    gArtworkLinker = linker;
}

// The query ends with the offset, so a caller can append further parameters, as
// prepareScanWithUuid() does. An unknown command gives an empty string.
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
    // The pending update is cancelled first, so that it is not delivered to an object being
    // destroyed. The stop then waits without limit, which makes run() responsible for noticing the
    // exit request; the polling loops in this class check for it.
    cancelPendingUpdate();
    stopThread (-1);
}

// Aims the scanner at its nodes without logging in, so m_countryCode must be set beforehand for
// the address to contain it. Scanners that work for an owner thread get the session fields copied
// in and are then set up through this call.
void CVLXTrackScannerTidal::setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                                           juce::String path)
{
    m_targetList = list;
    m_targetCollection = collection;
    // Cleared for every new target; prepareScan() therefore stores its search text after this
    // call.
    m_searchText.clear();
    int chosen = offset;
    // An offset of zero or less means going on where the node's paging stands: with 0 passed and
    // 100 stored in the node the scan starts at 100, while a passed 50 is used as it is. When both
    // nodes are given, the list's offset counts.
    if (offset <= 0)
    {
        // Read under the tree's lock: another scanner may be paging the same node.
        if (list != nullptr)
        {
            const CRankedLock::ScopedLockType sl (treeLockOf (*list));
            chosen = list->m_scannerOffset;
        }
        else if (collection != nullptr)
        {
            const CRankedLock::ScopedLockType sl (treeLockOf (*collection));
            chosen = collection->m_scannerOffset;
        }
    }
    // With no node, or a negative offset stored in it, the value can still be below zero here.
    m_offset = juce::jmax (0, chosen);
    m_command = command;
    m_path = std::move (path);
    m_url = tidalUrlForCommand (command, m_offset, m_countryCode);
}

bool CVLXTrackScannerTidal::prepareScan (CTrackList* list, VLXPlaylistCollection* collection,
                                         const juce::String& searchText, CMirelError&, int command, int offset,
                                         bool deepScan, juce::String path)
{
    // Has to come first, since setScanTarget() builds the address from the country code the login
    // fills in. The targets are set even when the login fails; the return value alone tells the
    // caller.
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
    // Appended last because prepareScan() builds m_url anew and would drop it.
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
    // login() also answers true when the server could not be reached, so the session id decides
    // whether there is anything to work with.
    return login (user, password) && m_sessionId.isNotEmpty();
}

// Forgets the session on this side only: no request is sent, and the user id and country code
// stay.
void CVLXTrackScannerTidal::logout()
{
    m_sessionId.clear();
    CAppSettings::getInstance()->setActivationValid (false);
}

void CVLXTrackScannerTidal::run()
{
    // The requests send a change message for every item they file: the run's own last message,
    // with this set, tells its listeners that it has ended.
    m_scanFinished = false;
    reportStatus (true, 0.1);
    // Track commands fill m_targetList, the others m_targetCollection, so the caller must have set
    // the one that suits the command.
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
        // A command without a loader, such as -1, loads nothing, but the run still marks its
        // targets and sends its last message, so listeners are not left waiting.
        default:
            break;
    }
    // The targets are nodes the message thread may be showing.
    if (m_targetList != nullptr)
    {
        const ScopedFilingLock sl (*m_targetList);
        // The command becomes the node's id whether or not the loader succeeded. Other code
        // recognises nodes by it: the genre scanner, for one, compares it with
        // kTidalGenrePlaylists before it fills anything.
        m_targetList->m_playlistId = m_command;
    }
    if (m_targetCollection != nullptr)
    {
        const ScopedFilingLock sl (*m_targetCollection);
        m_targetCollection->m_playlistId = m_command;
    }
    reportStatus (false, 0.0);
    m_scanFinished = true;
    sendChangeMessage();
}

//==============================================================================
bool CVLXTrackScannerTidal::clearOnMessageThread (CTrackList* list, VLXPlaylistCollection* collection,
                                                  bool& ownerStopped)
{
    // Only tells something when the answer is false: true then means that the owner was asked to
    // stop, false that this thread was. If both were, this thread's own stop counts and it stays
    // false.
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
        // The targets are queued and the flag reset in one hold of the lock. An update already
        // running for earlier targets therefore ends before the reset, and cannot report these as
        // emptied.
        const juce::ScopedLock sl (m_clearLock);
        if (collection != nullptr)
            m_collectionsToClear.push_back (collection);
        if (list != nullptr)
            m_listsToClear.push_back (list);
        m_clearDone = false;
    }
    // Triggers that arrive before the message is delivered merge into one, which is why the
    // targets wait in queues that a single update empties completely.
    triggerAsyncUpdate();
    for (;;)
    {
        // The flag is polled, so both the end of the clearing and a request to stop can be noticed
        // up to about 100 ms late.
        juce::Thread::sleep (100);
        if (m_clearDone)
            return true;
        const bool stopped = threadShouldExit();
        if (stopped || ownerShouldExit())
        {
            // The target may be gone once this request has given it up (a scratch node of the
            // caller's): it is taken off the queue, so that no later message empties it. The
            // message thread empties under the same lock, so once it is held the target is either
            // emptied already or no longer queued.
            const juce::ScopedLock sl (m_clearLock);
            // Asked again under the lock: the update may have finished between the test above and
            // this point, and the target is then empty as requested.
            if (m_clearDone)
                return true;
            // Removes every entry equal to the item. A null target was not queued, so dropping it
            // finds nothing.
            const auto drop = [] (auto& queue, auto* item)
            { queue.erase (std::remove (queue.begin(), queue.end(), item), queue.end()); };
            drop (m_collectionsToClear, collection);
            drop (m_listsToClear, list);
            ownerStopped = ! stopped;
            return false;
        }
    }
}

// Tries for the node's page loader lock until it gets it or the scan is told to stop. In the
// second case the object exists without the lock, so the user must ask held() before touching the
// nodes, as the genre scanner does.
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
    // Set only once the lock is taken, so that the destructor releases nothing this object does
    // not hold.
    m_lock = &lock;
}

CVLXTrackScannerTidal::PageLoadersExcluded::~PageLoadersExcluded()
{
    if (m_lock != nullptr)
        m_lock->exit();
}

void CVLXTrackScannerTidal::handleAsyncUpdate()
{
    // Held while the queued targets are emptied: a request that gives up its target meanwhile
    // waits for this to end rather than let its target go while it is being emptied. The request
    // thread waits here holding no other lock.
    const juce::ScopedLock sl (m_clearLock);
    for (auto* collection : m_collectionsToClear)
        clearCollection (collection);
    for (auto* list : m_listsToClear)
    {
        const ScopedFilingLock filing (*list);
        list->clear();
    }
    m_collectionsToClear.clear();
    m_listsToClear.clear();
    // Set last and still under the lock, so a waiting request goes on only when its target is
    // empty and the queues no longer point to it.
    m_clearDone = true;
}

//==============================================================================
bool CVLXTrackScannerTidal::login (const juce::String& userName, const juce::String& password)
{
    m_userName = userName;
    m_password = password;
    // Missing credentials end the login before any request; the stored activation state and a
    // session already held are left alone.
    if (userName.isEmpty() || password.isEmpty())
        return false;

    auto* settings = CAppSettings::getInstance();
    const auto body = tidalLoginForm (userName, password);
    // The last argument lets the exchange be given up when the owner thread is stopping; such a
    // reply comes back marked as stopped.
    const auto reply = exchange (apiUrl ("/v1/login/username"), {}, &body, false, [this] { return ownerShouldExit(); });
    // A login given up because its thread is stopping says nothing of the account.
    if (reply.stopped)
        return false;
    if (! reply.opened)
    {
        // The account counts as not activated although the answer is true, so callers that need a
        // session test m_sessionId as well.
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

    // Asks for the best quality the account may stream, which getStreamUrl() uses as its limit.
    // This step is optional: if it fails, the quality stored earlier stays and the login still
    // succeeds.
    const auto subscription = exchange (catalogueUrl ("/v1/users/" + tidalEscape (m_userId) + "/subscription",
                                                      "sessionId=" + tidalEscape (m_sessionId)),
                                        {}, nullptr, false, [this] { return ownerShouldExit(); });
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

// Checks an account without a scanner and records the outcome in the settings. The answer is 0
// when the server gave a session, -101 when credentials are missing or no session came back, and
// -102 when the request could not be opened. The session id itself is not kept.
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
    // Only a sessionId at the top level of the reply is looked at. An error status, or a body that
    // is not a JSON object, leaves the text empty and so ends in -101.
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
bool CVLXTrackScannerTidal::getStreamUrl (const juce::String& trackId, juce::String& url)
{
    // Asks for a track's stream address in a quality the account allows. The caller's url is
    // written only on success and keeps its old value otherwise.
    auto* settings = CAppSettings::getInstance();
    const auto preferred = settings->getStreamQualityLevel();
    const auto highest = settings->getHighestStreamQualityLevel();
    debugTrace ("Track quality: %s, highestQuality: %s", preferred.toRawUTF8(), highest.toRawUTF8());
    juce::String quality = kStreamQualityLossless;
    // An account limited to low gets low whatever the user prefers; a lossless preference is
    // lowered to high when the account ends at high.
    if (highest == kStreamQualityLow)
        quality = kStreamQualityLow;
    else if (preferred == kStreamQualityLossless && highest == kStreamQualityHigh)
        quality = kStreamQualityHigh;
    // The chosen quality is only asked for: the user's preference stays as the user set it.

    Exchange reply;
    // Only a fresh reply has a body to read the address from; any other outcome counts as failure.
    if (requestPage (
            { catalogueUrl ("/v1/tracks/" + tidalEscape (trackId) + "/streamurl",
                            "soundQuality=" + tidalEscape (quality) + "&sessionId=" + tidalEscape (m_sessionId)) },
            reply) != PageReply::fresh)
        return false;
    bool found = false, refused = false;
    juce::String foundUrl;
    walkProperties (reply.json,
                    [&] (const juce::String& name, const juce::String& text, const juce::var&)
                    {
                        // The refusal may stand in the body, so it is looked for there too. It
                        // outweighs an address found earlier in the same reply, which is why the
                        // address is first kept in foundUrl.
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
    // An address that is present but empty still counts as found; run() leaves it to
    // setTempStreamUrl() to accept or reject the text.
    return found;
}

//==============================================================================
CVLXTrackStreamURLScannerTidal::CVLXTrackStreamURLScannerTidal() : CVLXTrackScannerTidal (nullptr) {}

CVLXTrackStreamURLScannerTidal::~CVLXTrackStreamURLScannerTidal()
{
    // Stopped here and not only in the base destructor, because the thread executes this class's
    // run(), which must have ended before this part of the object is gone.
    stopThread (-1);
}

// This scanner has no owner to log in for it, so it does so itself, on the caller's thread, before
// run() is started. The track is only pointed to and must outlive the run.
bool CVLXTrackStreamURLScannerTidal::prepareStreamUrl (CTrack* track, CMirelError&)
{
    m_track = track;
    auto* settings = CAppSettings::getInstance();
    return login (settings->getTidalUserName(), settings->getTidalPassword()) && m_sessionId.isNotEmpty();
}

void CVLXTrackStreamURLScannerTidal::run()
{
    // A track whose address is still fresh costs no request, and m_lastScanOk keeps its value.
    if (m_track != nullptr && ! m_track->isStreamUrlFresh())
    {
        juce::String url;
        // The time is stamped only after the track has accepted the address, so a rejected one
        // does not pass for fresh. It is kept in whole seconds: 5500 ms becomes 5.
        if (getStreamUrl (m_track->TidalId, url) && m_track->setTempStreamUrl (url))
            m_track->m_streamUrlTime = juce::Time::currentTimeMillis() / 1000;
        else
            m_lastScanOk = false;
    }
    // Sent in every case, also without a track or after a failure, so that a listener waiting for
    // the address hears of the end and can look at m_lastScanOk.
    sendChangeMessage();
}
