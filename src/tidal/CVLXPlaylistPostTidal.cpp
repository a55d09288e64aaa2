/*
 * Sends the user's changes to the catalogue account and carries the server's new ETags back into
 * the library. A prepare call stores what is to be written and logs in, m_postCommand selects the
 * request, and run() makes it on the scanner's thread, records the result and tells the listeners.
 * post() builds one form, sends it, then updates the target lists under their filing locks or
 * passes the tag to the registered lookup. The two removers share this course of prepare and run
 * but send nothing, so their runs end with m_lastScanOk false.
 */
#include "CVLXPlaylistPostTidal.h"

#include "TidalEndpoints.h"
#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"

namespace
{
// Not owned. Atomic because it is registered on one thread and read by post() on another.
std::atomic<CTidalLibraryLookup*> gLookup{ nullptr };

bool loginStored (CVLXTrackScannerTidal& scanner)
{
    auto* settings = CAppSettings::getInstance();
    // Both tests are needed: the forms below carry the session id, so a login without one is
    // useless.
    return scanner.login (settings->getTidalUserName(), settings->getTidalPassword()) &&
           scanner.m_sessionId.isNotEmpty();
}
} // namespace

// Passing null turns the notifications off for later writes. A write that has already loaded the
// old pointer may still call it, so the object must outlive such a write.
void setTidalLibraryLookup (CTidalLibraryLookup* lookup)
{
    gLookup = lookup;
}

CVLXPlaylistPostTidal::CVLXPlaylistPostTidal() : CVLXTrackScannerTidal (nullptr)
{
    // Until the first run there is no failed write to report, so the flag starts as true.
    m_lastScanOk = true;
}

CVLXPlaylistPostTidal::~CVLXPlaylistPostTidal()
{
    // Waits without a limit for the thread to end. This has to happen in this destructor, while
    // the members and the overridden run() that the thread uses still exist.
    stopThread (-1);
}

bool CVLXPlaylistPostTidal::loginWithStoredCredentials()
{
    return loginStored (*this);
}

// Readies one track for a playlist. The scan targets are cleared so that post() takes neither name
// nor ETag from an earlier request. m_postCommand is left as it was, and a value without a case of
// its own leads to the add-tracks request.
bool CVLXPlaylistPostTidal::preparePlaylistPost (CTrack* track, CMirelError&, CTrackList* playlist)
{
    m_postTrack = track;
    m_targetList = nullptr;
    m_targetCollection = nullptr;
    m_postText.clear();
    m_targetPlaylist = playlist;
    return loginWithStoredCredentials();
}

bool CVLXPlaylistPostTidal::prepareFavoritePost (CTrack* track, CMirelError&, int command)
{
    m_postTrack = track;
    m_targetList = nullptr;
    m_targetCollection = nullptr;
    m_postText.clear();
    m_command = command;
    // The login is attempted first, so a command other than kTidalFavoriteTracks answers false
    // even when the login succeeded.
    return loginWithStoredCredentials() && m_command == kTidalFavoriteTracks;
}

bool CVLXPlaylistPostTidal::prepareAddTracks (const std::vector<CTrack*>& tracks, CMirelError&, CTrackList* playlist)
{
    m_postTrack = nullptr;
    m_targetList = nullptr;
    m_targetCollection = nullptr;
    m_postText.clear();
    m_targetPlaylist = playlist;
    // Copies the pointers and not the tracks, so the tracks must live until post() has built its
    // form.
    m_tracksToAdd = tracks;
    return loginWithStoredCredentials();
}

bool CVLXPlaylistPostTidal::prepareCreatePlaylist (juce::String id, CMirelError&)
{
    m_postTrack = nullptr;
    m_targetList = nullptr;
    m_targetCollection = nullptr;
    // post() uses this text as the artist or album id when no target node is set: with "77" here
    // and m_postCommand at kTidalFavoriteAlbums, the form carries albumId=77.
    m_postText = std::move (id);
    return loginWithStoredCredentials();
}

void CVLXPlaylistPostTidal::run()
{
    // The result is stored before the message is sent, so a listener that reads m_lastScanOk sees
    // this write's outcome.
    m_lastScanOk = post();
    sendChangeMessage();
}

bool CVLXPlaylistPostTidal::post()
{
    juce::String name;
    if (m_targetList != nullptr)
        name = m_targetList->Name;
    else if (m_targetCollection != nullptr)
        name = m_targetCollection->Name;
    else if (m_postTrack == nullptr && m_tracksToAdd.empty() && m_postText.isEmpty())
        return false;

    // Values are escaped one by one as they enter the path or form, so a title such as "A&B"
    // cannot be split into two fields.
    const auto e = [] (const juce::String& value) { return tidalEscape (value); };
    const auto tail = "&token=" + e (tidalApiToken()) + "&countryCode=" + e (m_countryCode);
    const auto favorites = "/v1/users/" + e (m_userId) + "/favorites/";
    juce::String path, form, ifNoneMatch;
    // Copied before the request, because the list's own tag may be replaced by the reply further
    // down.
    const juce::String listETag = m_targetList != nullptr ? m_targetList->TidalETag : juce::String();
    bool playlistHadETag = false;
    switch (m_postCommand)
    {
        case kTidalUserPlaylist:
            path = "/v1/users/" + e (m_userId) + "/playlists";
            form = "sessionId=" + e (m_sessionId) + "&title=" + e (name) + tail;
            break;
        case kTidalUserPlaylists:
            if (m_targetList == nullptr)
                return false;
            path = favorites + "playlists";
            form = "sessionId=" + e (m_sessionId) + "&uuid=" + e (m_targetList->TidalPlaylistUuid) + tail;
            break;
        case kTidalFavoriteArtists:
            path = favorites + "artists";
            form = "sessionId=" + e (m_sessionId) +
                   "&artistId=" + e (m_targetCollection != nullptr ? m_targetCollection->ArtistId : m_postText) + tail;
            ifNoneMatch = listETag;
            break;
        case kTidalFavoriteAlbums:
            path = favorites + "albums";
            form = "sessionId=" + e (m_sessionId) +
                   "&albumId=" + e (m_targetList != nullptr ? m_targetList->TidalAlbumId : m_postText) + tail;
            ifNoneMatch = listETag;
            break;
        case kTidalFavoriteTracks:
            if (m_postTrack == nullptr)
                return false;
            path = favorites + "tracks";
            form = "sessionId=" + e (m_sessionId) + "&trackId=" + e (m_postTrack->TidalId) + tail;
            ifNoneMatch = listETag;
            break;
        // Reached by any command not named above, including the initial -1: adds tracks to
        // m_targetPlaylist, which must be set.
        default:
        {
            juce::String ids;
            // A single track takes precedence over the list. For the list, ids "11" and "12" are
            // joined as "11,12,"; a null entry adds only its comma.
            if (m_postTrack != nullptr && m_targetPlaylist != nullptr)
                ids = m_postTrack->TidalId;
            else if (! m_tracksToAdd.empty() && m_targetPlaylist != nullptr)
                for (auto* track : m_tracksToAdd)
                    ids += (track != nullptr ? track->TidalId : juce::String()) + ",";
            else
                return false;
            path = "/v1/playlists/" + e (m_targetPlaylist->TidalPlaylistUuid) + "/tracks";
            form = "sessionId=" + e (m_sessionId) + "&trackIds=" + e (ids) + tail;
            // Remembered before the exchange so that only a playlist that already held a tag takes
            // the new one.
            playlistHadETag = m_targetPlaylist->TidalETag.isNotEmpty();
            // The target list's tag wins; the playlist's own is used when that is empty or there
            // is no target list.
            ifNoneMatch = listETag.isNotEmpty() ? listETag : m_targetPlaylist->TidalETag;
            break;
        }
    }

    const auto reply =
        exchange (getTidalEndpoints().apiBase + path, ifNoneMatch, &form, false, [this] { return ownerShouldExit(); });
    // A reply with an error status still counts as opened, which lets its message be read below
    // although the write failed.
    bool ok = reply.opened && ! isErrorStatusCode (reply.status);
    if (reply.opened && reply.etag.isNotEmpty() && ok)
    {
        // Loaded once, so the null test and the call use the same pointer even if the lookup is
        // replaced meanwhile.
        auto* lookup = gLookup.load();
        // The targets may be lists of the tree, read by the message thread and the savers.
        if (m_targetList != nullptr)
        {
            const ScopedFilingLock sl (*m_targetList);
            m_targetList->TidalETag = reply.etag;
        }
        // A target playlist ends the chain here, with or without a tag of its own, so the lookup
        // is told only about writes to the favourites or the user's playlists.
        if (m_targetPlaylist != nullptr)
        {
            if (playlistHadETag)
            {
                const ScopedFilingLock sl (*m_targetPlaylist);
                m_targetPlaylist->TidalETag = reply.etag;
            }
        }
        else if (m_targetList != nullptr &&
                 (m_postCommand == kTidalFavoriteAlbums || m_postCommand == kTidalUserPlaylists ||
                  m_postCommand == kTidalUserPlaylist))
        {
            // Two commands share one node: kTidalUserPlaylist updates its first ETag and
            // kTidalUserPlaylists its second, both under the kind kTidalUserPlaylists. Albums use
            // their own kind and the first ETag. The list's filing lock has been released by now,
            // so the lookup can take its own locks.
            if (lookup != nullptr)
                lookup->followCollectionETag (m_postCommand == kTidalFavoriteAlbums ? kTidalFavoriteAlbums
                                                                                    : kTidalUserPlaylists,
                                              m_postCommand == kTidalUserPlaylists, reply.etag);
        }
        else if (m_postTrack != nullptr && m_postCommand == kTidalFavoriteTracks && lookup != nullptr)
            lookup->followTrackListETag (kTidalFavoriteTracks, reply.etag);
    }
    // The body is also read after an error status, because that is when userMessage matters; the
    // uuid is accepted only from a successful write.
    if (reply.opened)
        walkProperties (reply.json,
                        [&] (const juce::String& key, const juce::String& text, const juce::var&)
                        {
                            if (key == "uuid" && m_targetList != nullptr && ok)
                            {
                                const ScopedFilingLock sl (*m_targetList);
                                m_targetList->TidalPlaylistUuid = text;
                            }
                            else if (key == "userMessage")
                                m_userMessage = text;
                            return true;
                        });
    // The pointers are dropped once the write is over, since their tracks and lists may be deleted
    // later. A further write therefore has to be prepared again.
    m_tracksToAdd.clear();
    m_postTrack = nullptr;
    m_targetList = nullptr;
    m_targetCollection = nullptr;
    m_targetPlaylist = nullptr;
    return ok;
}

//==============================================================================
CVLXPlaylistRemoveTidal::CVLXPlaylistRemoveTidal() : CVLXTrackScannerTidal (nullptr)
{
    m_lastScanOk = true;
}

CVLXPlaylistRemoveTidal::~CVLXPlaylistRemoveTidal()
{
    // The thread is stopped before the track is freed, so no run is under way when it goes.
    stopThread (-1);
    delete m_removeTrack;
}

bool CVLXPlaylistRemoveTidal::prepareRemove (CTrack* track, CMirelError&, int command)
{
    // The previous track is freed unless the same pointer is handed in again; deleting it then
    // would leave m_removeTrack dangling. The new one is owned from here on, even if the login
    // fails and the answer is false.
    if (m_removeTrack != track)
        delete m_removeTrack;
    m_removeTrack = track;
    m_command = command;
    return loginStored (*this) && m_command == kTidalFavoriteTracks;
}

bool CVLXPlaylistRemoveTidal::remove()
{
    // The account has no removal request here: nothing is sent, so the account still holds it.
    return false;
}

void CVLXPlaylistRemoveTidal::run()
{
    // As remove() answers false, listeners find m_lastScanOk false after this run.
    m_lastScanOk = remove();
    sendChangeMessage();
}

CVLXRemoveTrackFromPlaylistTidal::CVLXRemoveTrackFromPlaylistTidal() : CVLXTrackScannerTidal (nullptr)
{
    m_lastScanOk = true;
}

CVLXRemoveTrackFromPlaylistTidal::~CVLXRemoveTrackFromPlaylistTidal()
{
    stopThread (-1);
}

bool CVLXRemoveTrackFromPlaylistTidal::prepareRemove (int trackIndex, CMirelError&)
{
    // Stored before the login, so the index is kept even when the answer is false.
    m_trackIndex = trackIndex;
    return loginStored (*this);
}

bool CVLXRemoveTrackFromPlaylistTidal::remove()
{
    return false; // nothing is sent
}

void CVLXRemoveTrackFromPlaylistTidal::run()
{
    // Follows the same order as the other writers: result first, then the message.
    m_lastScanOk = remove();
    sendChangeMessage();
}
