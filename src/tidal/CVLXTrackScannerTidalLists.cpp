/*
 * Turns replies of the TIDAL catalogue into the track, list and collection nodes of a library tree
 * that several threads share. The methods follow one path: copy the node's offset and ETag under
 * its lock, send the request unlocked, empty the node only once a fresh first page has arrived,
 * then file the elements one by one. Requests go through requestPage, whose outcome is fresh,
 * unchanged or failed, and only a fresh reply is filed. Results are reported through m_lastScanOk
 * and change messages as well as return values, and the two need not agree. Some loaders read
 * their address or target from members such as m_url and m_targetList, so these must be set
 * beforehand.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalNotices.h"
#include "TidalScannerShared.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"

#include <limits>
#include <memory>

// The catalogue's lists: track records, the featured track, album, playlist and artist lists, the
// tracks of a playlist or album, an artist's albums and top tracks, and an album's or artist's facts.

using namespace tidalscanner;

// Gives back a raw pointer that the caller owns, or nullptr when setFile refuses the url; the
// half-built track is then freed by the unique_ptr.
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
    // A missing or zero duration leaves both fields as the constructor set them. A duration of 215
    // gives m_duration 215 and an EndPosition of 215.0, so the whole track plays.
    if (duration > 0)
    {
        track->m_duration = duration;
        track->EndPosition = (double) duration;
    }
    return track.release();
}

// False comes back only when createTrack refuses the url. A value that is no object, or one
// without a url, gives true and leaves *out untouched, so callers must start *out at nullptr and
// test it as well as the result. A track put into *out belongs to the caller.
bool CVLXTrackScannerTidal::trackFromJson (const juce::var& value, CTrack** out)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
    {
        sendChangeMessage();
        return true;
    }
    const auto endpoints = getTidalEndpoints();
    const auto f = readTrackFields (value);
    if (f.hasQuality)
        debugTrace ("---- Tidal Quality = %s", f.quality.toRawUTF8());
    juce::String artistPicture, cover;
    if (f.hasArtistId)
        artistPicture = endpoints.artistPictureBase + "/im/im?w=150&h=150&artistid=" + tidalEscape (f.artistId);
    // The cover id becomes a path by turning its dashes into slashes: "ab-cd" gives
    // "/images/ab/cd/160x160.jpg". With no cover, the artist picture built above is used instead,
    // and with neither the artwork address stays empty.
    if (f.hasAlbumCover)
        cover = endpoints.imageBase + "/images/" + f.albumCover.replaceCharacter ('-', '/') + "/160x160.jpg";
    bool answer = true;
    if (f.url.isNotEmpty())
    {
        auto* track = createTrack (f.url, f.title, f.artistName, f.albumTitle,
                                   cover.isNotEmpty() ? cover : artistPicture, f.duration);
        if (track == nullptr)
        {
            *out = nullptr;
            answer = false;
        }
        else
        {
            // The artist and album ids are each written to two fields. parseTrackList later
            // overwrites m_tidalAlbumId alone, so AlbumId keeps the album the catalogue named.
            track->ArtistId = f.artistId;
            track->m_tidalArtistId = f.artistId;
            track->AlbumId = f.albumId;
            track->m_tidalAlbumId = f.albumId;
            track->TidalId = f.id;
            track->m_streamingQuality = f.quality;
            *out = track;
        }
    }
    sendChangeMessage();
    return answer;
}

// True is also the answer when the request brought nothing fresh, and *out is then as the caller
// left it. Only a non-null *out proves that a track was loaded.
bool CVLXTrackScannerTidal::loadTrack (const juce::String& trackId, CTrack** out)
{
    Exchange reply;
    if (requestPage ({ catalogueUrl ("/v1/tracks/" + tidalEscape (trackId)) }, reply) != PageReply::fresh)
        return true;
    return trackFromJson (reply.json, out);
}

// Files one page of tracks behind those the list already holds; emptying for a first page is the
// caller's task and must come before. False means that the reply was no object, the list was null
// or walkPage refused the page.
bool CVLXTrackScannerTidal::parseTrackList (const juce::var& reply, CTrackList* list)
{
    if (reply.getDynamicObject() == nullptr || list == nullptr)
        return false;
    int elements = 0;
    juce::String albumId; // what the list's tracks are filed under
    {
        const ScopedFilingLock sl (*list);
        // Copied out under the lock so that fileTrack can use it for each element without taking
        // the lock again. An album id wins over a playlist uuid.
        albumId = list->TidalAlbumId.isNotEmpty() ? list->TidalAlbumId : list->TidalPlaylistUuid;
    }
    const auto fileTrack = [&] (const juce::var& element)
    {
        if (element.isVoid())
            return;
        // Starts at nullptr because trackFromJson can answer true without making a track, as it
        // does for an element with no url; such an element is skipped.
        CTrack* track = nullptr;
        if (trackFromJson (element, &track) && track != nullptr)
        {
            // Replaces the id set by trackFromJson, so a track in a playlist is filed under the
            // playlist's uuid rather than under its own album. With neither id on the list, the
            // track's own album id stays.
            if (albumId.isNotEmpty())
                track->m_tidalAlbumId = albumId;
            appendTrack (list, track);
            linkTrackArtwork (track, m_linkArtwork);
        }
    };
    // The counters are passed as pointers into the shared list, which is why the list's tree lock
    // is handed over with them.
    if (! walkPage (
            reply, &list->m_totalNumberOfItems, &list->m_lastNumberOfItems,
            [list]
            {
                const ScopedFilingLock sl (*list);
                list->TidalETag.clear();
            },
            fileTrack, &elements, &treeLockOf (*list)))
        return false;
    const ScopedFilingLock sl (*list);
    debugTrace ("addPlaylistFromWimpPlaylist total numberOfItems: %d", list->m_totalNumberOfItems);
    // A page without elements sets the total to what is held: a list of 120 tracks that receives
    // an empty page ends with a total of 120, whatever total was there before.
    if (elements == 0)
        list->m_totalNumberOfItems = list->getNumTracks();
    return true;
}

//==============================================================================
bool CVLXTrackScannerTidal::loadTracks (CTrackList* list)
{
    // ensureLoggedIn gives no result that is used here; the session id is read again to see
    // whether the login worked.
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
    // The page counts as the first while the list's own offset is zero or below. Only then is the
    // held ETag sent, since an "unchanged" answer makes sense only for content that this page
    // would replace.
    bool firstPage = false;
    juce::String heldETag;
    {
        const ScopedFilingLock sl (*list); // the list is the tree's, read and paged by others too
        firstPage = list->m_scannerOffset <= 0;
        heldETag = list->TidalETag;
    }
    Exchange reply;
    const auto outcome = requestPage ({ m_url, firstPage ? heldETag : juce::String(), nullptr, true }, reply);
    // An unchanged page counts as success: the list keeps its tracks and the method answers true
    // without parsing. A failed request answers false, and the list has not been emptied yet.
    if (outcome != PageReply::fresh)
        return outcome == PageReply::unchanged;
    if (firstPage && ! emptyForFirstPage (list, nullptr))
        return false;
    {
        // The new ETag is stored only after the old tracks are gone, so it describes the tracks
        // about to be filed.
        const ScopedFilingLock sl (*list);
        if (firstPage)
            list->m_lastNumberOfItems = 0;
        if (reply.etag.isNotEmpty())
            list->TidalETag = reply.etag;
    }
    m_lastScanOk = parseTrackList (reply.json, list);
    reportTidalModified();
    // The next page follows the tracks this one brought, as the album lists' offset follows their
    // lists: a caller reading the pages one by one finds where to go on here.
    if (m_lastScanOk)
    {
        const auto items = reply.json.getProperty ("items", {});
        // Held to the int range: an offset past it would wrap to a negative page.
        const ScopedFilingLock sl (*list);
        // The sum is taken in 64 bits before the cast. With m_offset at 100 and 50 items in the
        // reply, the next offset is 150. Items are counted as received, so elements that gave no
        // track still move the offset on and are not requested again.
        list->m_scannerOffset = (int) juce::jmin ((juce::int64) m_offset + (items.isArray() ? items.size() : 0),
                                                  (juce::int64) std::numeric_limits<int>::max());
    }
    sendChangeMessage();
    return m_lastScanOk;
}

//==============================================================================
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
    // A collection without an ETag is emptied only for a good first page, as every other list: were
    // it emptied before each request, each later page would replace the one before it (so the
    // list would never grow past a page), and a failed request would lose what was shown.
    loadCollectionList (collection, CollectionKind::artists);
}

// Shared by the album, playlist and artist loaders; kind selects the picture key, the id and title
// fields, and the sort of node made. Needs m_url to be set. A page that is unchanged or failed
// ends the method at once with the collection as it was.
void CVLXTrackScannerTidal::loadCollectionList (VLXPlaylistCollection* collection, CollectionKind kind)
{
    if (collection == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    Exchange reply;
    // A node is emptied only for a good first page: a failed request leaves what it held.
    if (! requestNodePage (m_url, nullptr, collection, reply))
        return;
    // Says which keys hold a picture for this kind and which size to ask for; nullptr marks a key
    // that is not a picture. The same key can differ by kind: "image" gives 320x214 for playlists
    // and 220x146 for artists.
    const auto imageSuffix = [kind] (const juce::String& key) -> const char*
    {
        switch (kind)
        {
            case CollectionKind::albums:
                return key == "cover" ? "/320x320.jpg" : nullptr;
            case CollectionKind::playlists:
                return key == "image" ? "/320x214.jpg" : nullptr;
            case CollectionKind::artists:
                return key == "image" || key == "picture" ? "/220x146.jpg" : nullptr;
        }
        return nullptr;
    };
    // Called with nullptr for an element that has no fields to read. Id and title then come out
    // empty and nothing is filed, but the status report and the change message are still sent.
    const auto fileItem = [&] (const ItemFields* f)
    {
        // The report never falls below 1 percent: a progress of 0 is shown as 1, a progress of
        // 0.25 as 25.
        if (kind == CollectionKind::playlists)
            reportStatus (true, juce::jmax (1.0, 100.0 * m_progress));
        const auto& id = f == nullptr ? juce::String() : kind == CollectionKind::playlists ? f->uuid : f->id;
        const auto& title = f == nullptr ? juce::String() : kind == CollectionKind::artists ? f->name : f->title;
        if (id.isNotEmpty() && title.isNotEmpty())
        {
            // Artists are looked up by id first, so one that appears on two pages keeps a single
            // node. Albums and playlists get a new list each time.
            if (kind == CollectionKind::artists)
            {
                VLXPlaylistCollection* artist = nullptr;
                findOrAddArtist (id, title, f->image, f->description, f->numberOfTracks, f->duration, collection,
                                 &artist);
            }
            else
            {
                auto* list = newCatalogueList (title, f->image, f->description, f->numberOfTracks, f->duration);
                if (kind == CollectionKind::albums)
                {
                    list->TidalAlbumId = id;
                    list->Artist = f->artistName;
                    list->m_tidalArtistId = f->artistId;
                }
                else
                {
                    if (f->image.isEmpty())
                        debugTrace ("Bad Image!");
                    list->m_playlistId = collection->m_playlistId;
                    list->TidalPlaylistUuid = id;
                }
                // The artwork is linked while the list is still private to this thread; after
                // appendList other threads can reach it.
                linkListArtwork (list, m_linkArtwork);
                appendList (collection, list);
            }
        }
        sendChangeMessage();
    };
    // Clears the collection's ETag so that a later request cannot be answered as unchanged against
    // it. An artist collection does so only below ten children: with 9 the tag is cleared, with 10
    // it stays.
    const auto clearOwnETags = [&]
    {
        const ScopedFilingLock sl (*collection);
        if (kind != CollectionKind::artists || collection->m_collections.size() < 10)
            collection->m_tidalETag1.clear();
    };
    fileItemPage (reply.json, *collection, clearOwnETags, imageSuffix, fileItem,
                  [&] (int elements)
                  {
                      const ScopedFilingLock sl (*collection);
                      // The next album page starts after the lists held, so 50 lists give an
                      // offset of 50. Playlists and artists leave the offset alone here.
                      if (kind == CollectionKind::albums)
                          collection->m_scannerOffset = (int) collection->m_trackLists.size();
                      // Artists are child collections rather than track lists, so the total and
                      // progress sums below, which count m_trackLists, would be wrong for them.
                      if (kind == CollectionKind::artists)
                          return;
                      if (elements == 0)
                          collection->m_totalNumberOfItems = (int) collection->m_trackLists.size();
                      // The total must be above zero because it is the divisor. The cast comes
                      // before the division, so 50 lists of 200 give 0.25 and a report of 25
                      // percent instead of an integer zero.
                      if (kind == CollectionKind::albums && ! collection->m_trackLists.empty() &&
                          collection->m_totalNumberOfItems > 0)
                      {
                          m_progress = (double) collection->m_trackLists.size() / collection->m_totalNumberOfItems;
                          reportStatus (true, 100.0 * m_progress);
                      }
                      reportTidalModified();
                  });
}

// Finds the child with this id or adds one; false is returned only for a null parent. An artist
// already present keeps its name, picture and description, and the two unnamed counts are ignored.
// The node belongs to the parent, never to the caller.
bool CVLXTrackScannerTidal::findOrAddArtist (const juce::String& artistId, const juce::String& name,
                                             const juce::String& artworkUrl, const juce::String& description, int, int,
                                             VLXPlaylistCollection* parent, VLXPlaylistCollection** out)
{
    if (parent == nullptr)
        return false;
    // The node is the tree's: the message thread shows it and other threads read it while this
    // files into it, so its children are looked through and added to only under the tree lock.
    const auto held = [&]() -> VLXPlaylistCollection*
    {
        for (auto* child : parent->m_collections)
            if (child != nullptr && child->ArtistId == artistId)
                return child;
        return nullptr;
    };
    VLXPlaylistCollection* found = nullptr;
    {
        const ScopedFilingLock sl (*parent);
        found = held();
    }
    if (found != nullptr)
        debugTrace ("   Found existing ARTIST %s", name.toRawUTF8());
    else
    {
        // Made and linked with no lock held: a link may fetch the picture.
        auto made = std::make_unique<VLXPlaylistCollection> (parent->getManager());
        made->Name = name;
        made->ArtistId = artistId;
        made->m_artworkUrl = artworkUrl;
        made->Description = description;
        made->m_libraryLocation = 1;
        debugTrace ("   Creating new ARTIST %s", name.toRawUTF8());
        linkCollectionArtwork (made.get(), m_linkArtwork);
        // Declared after made, so it is released before made is destroyed. If another thread won
        // the race, the surplus node is therefore deleted with the lock already free.
        const ScopedFilingLock sl (*parent);
        found = held(); // another worker may have filed the same artist meanwhile
        if (found == nullptr)
        {
            found = made.release();
            parent->m_collections.push_back (found);
        }
    }
    // Written only when *out is null, so a caller that wants the node must clear its pointer
    // first.
    if (out != nullptr && *out == nullptr)
        *out = found;
    return true;
}

// Asks for the playlist's tracks but files only the list node, with the given facts and the
// reply's ETag; the tracks themselves are not read here. A null collection or a reply that is not
// fresh also answers true, so the result does not show whether a list was added.
bool CVLXTrackScannerTidal::addPlaylist (const juce::String& uuid, const juce::String& title,
                                         const juce::String& artworkUrl, const juce::String& description,
                                         int numberOfTracks, int duration, VLXPlaylistCollection* collection, int kind)
{
    Exchange reply;
    if (collection == nullptr ||
        requestPage ({ catalogueUrl ("/v1/playlists/" + tidalEscape (uuid) + "/tracks") }, reply) != PageReply::fresh)
        return true;
    if (reply.json.getProperty ("items", {}).isArray())
    {
        auto* list = newCatalogueList (title, artworkUrl, description, numberOfTracks, duration);
        list->m_playlistId = kind;
        list->TidalPlaylistUuid = uuid;
        list->TidalETag = reply.etag;
        // Linked before it is shown: a link may fetch the picture, without the node's lock held.
        linkListArtwork (list, m_linkArtwork);
        appendList (collection, list);
    }
    m_lastScanOk = true;
    return true;
}

// Files a list node for the album without reading its tracks, as addPlaylist does for playlists.
// False has one meaning, that the catalogue answered 404; other failures answer true and add
// nothing.
bool CVLXTrackScannerTidal::addAlbum (const juce::String& albumId, const juce::String& title,
                                      const juce::String& coverUrl, const juce::String& description, int numberOfTracks,
                                      int duration, VLXPlaylistCollection* collection)
{
    Exchange reply;
    const auto outcome = requestPage ({ catalogueUrl ("/v1/albums/" + tidalEscape (albumId) + "/tracks") }, reply);
    // The status is looked at only when the connection was opened.
    if (outcome == PageReply::failed && reply.opened && reply.status == 404)
    {
        m_resultCode = 404;
        return false;
    }
    if (outcome != PageReply::fresh)
        return true;
    if (collection != nullptr && reply.json.getProperty ("items", {}).isArray())
    {
        auto* list = newCatalogueList (title, coverUrl, description, numberOfTracks, duration);
        list->TidalAlbumId = albumId;
        // Linked before it is shown: a link may fetch the picture, without the node's lock held.
        linkListArtwork (list, m_linkArtwork);
        appendList (collection, list);
    }
    m_lastScanOk = true;
    return true;
}

//==============================================================================
bool CVLXTrackScannerTidal::fetchPlaylistTracks()
{
    // Works on m_targetList, which must be set before the call; a null target gives false and
    // clears m_lastScanOk. The same holds for fetchAlbumTracks.
    return fetchListTracks (TrackSource::playlist, m_targetList, {});
}

bool CVLXTrackScannerTidal::fetchAlbumTracks()
{
    return fetchListTracks (TrackSource::album, m_targetList, {});
}

bool CVLXTrackScannerTidal::fetchArtistTopTracks (const juce::String& artistId, CTrackList** list)
{
    // The list must already exist: the pointer behind list is only read, and no list is made for a
    // null one.
    return fetchListTracks (TrackSource::artistTopTracks, list != nullptr ? *list : nullptr, artistId);
}

// Fetches the page at the list's own offset. The offset is read and clamped here but not moved on,
// unlike in loadTracks. True means that the page was unchanged or was handed to the parser;
// whether the parsing worked is told by m_lastScanOk alone.
bool CVLXTrackScannerTidal::fetchListTracks (TrackSource source, CTrackList* list, const juce::String& artistId)
{
    if (list == nullptr)
    {
        m_lastScanOk = false;
        return false;
    }
    int offset = 0;
    juce::String heldETag; // the list may be filed back into while the request waits
    bool holdsTracks = false;
    {
        const ScopedFilingLock sl (*list);
        // A negative offset is written back as 0, so the list and the request agree on which page
        // this is.
        list->m_scannerOffset = juce::jmax (0, list->m_scannerOffset);
        offset = list->m_scannerOffset;
        heldETag = list->TidalETag;
        holdsTracks = list->getNumTracks() > 0;
    }
    PageRequest request;
    juce::String path;
    switch (source)
    {
        case TrackSource::playlist:
            path = "/v1/playlists/" + tidalEscape (list->TidalPlaylistUuid) + "/tracks";
            // An ETag is sent only if tracks are held. A list made by addPlaylist has an ETag but
            // no tracks yet, and an "unchanged" answer to it would leave it empty.
            if (holdsTracks)
                request.ifNoneMatch = heldETag;
            break;
        case TrackSource::album:
            path = "/v1/albums/" + tidalEscape (list->TidalAlbumId) + "/tracks";
            // The trace shows the path only: the query carries the token.
            debugTrace ("Playlist URL = %s", path.toRawUTF8());
            break;
        case TrackSource::artistTopTracks:
            path = "/v1/artists/" + tidalEscape (artistId) + "/toptracks";
            if (holdsTracks && offset == 0)
                request.ifNoneMatch = heldETag;
            break;
    }
    request.url = catalogueUrl (path, {}, offset);
    // Points at the local copy, which outlives the request; the list's own field could be
    // rewritten by another thread in the meantime.
    if (source != TrackSource::artistTopTracks && holdsTracks && offset == 0)
        request.sameETagUnchanged = &heldETag;
    Exchange reply;
    const auto outcome = requestPage (request, reply);
    if (outcome != PageReply::fresh)
        return outcome == PageReply::unchanged;
    // Only a page at offset 0 replaces the tracks; later pages are added behind those already
    // held.
    if (offset == 0 && ! emptyForFirstPage (list, nullptr))
        return false;
    if (reply.etag.isNotEmpty())
    {
        const ScopedFilingLock sl (*list);
        list->TidalETag = reply.etag;
    }
    m_lastScanOk = parseTrackList (reply.json, list);
    sendChangeMessage();
    if (source != TrackSource::artistTopTracks)
        reportTidalModified();
    return true;
}

// Files a page of albums below an existing artist node; *artistOut is read and never replaced.
// artworkUrl is both input and output: it enters as the fallback picture and leaves as the last
// album picture seen.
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
    int offset = 0;
    juce::String heldETag; // the node is the tree's, filed into by other threads meanwhile
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*artist));
        offset = juce::jmax (0, artist->m_scannerOffset);
        heldETag = artist->m_tidalETag1;
    }
    Exchange reply;
    const auto outcome =
        requestPage ({ catalogueUrl ("/v1/artists/" + tidalEscape (artistId) + "/albums", "filter=ALBUMS", offset),
                       heldETag, nullptr, true },
                     reply);
    if (outcome != PageReply::fresh)
        return outcome == PageReply::unchanged;
    // A later page of an artist whose albums carry no ETag is filed into an emptied node as well.
    if ((offset == 0 || (heldETag.isEmpty() && reply.etag.isEmpty())) && ! emptyForFirstPage (nullptr, artist))
        return false;
    if (reply.etag.isNotEmpty())
    {
        const ScopedFilingLock sl (*artist);
        artist->m_tidalETag1 = reply.etag;
    }
    const auto fileAlbum = [&] (const juce::var& element)
    {
        const auto f = readItem (element,
                                 [] (const juce::String& name) -> const char*
                                 { return name == "image" || name == "cover" ? "/160x160.jpg" : nullptr; });
        if (f.id.isNotEmpty())
        {
            // Each album with an id overwrites this field, so after the page it holds the id of
            // the last such album.
            const ScopedFilingLock sl (*artist);
            artist->m_tidalUuid = f.id;
        }
        // An album without its own picture keeps the one before it (at first the artist's).
        if (f.image.isNotEmpty())
            artworkUrl = f.image;
        if (f.id.isNotEmpty() && f.title.isNotEmpty())
        {
            // A deep scan sends one more request per album through addAlbum and uses the album's
            // own description. Otherwise the list is made from this reply alone and carries the
            // description passed in by the caller.
            if (m_deepScan)
                addAlbum (f.id, f.title, artworkUrl, f.description, f.numberOfTracks, f.duration, artist);
            else
            {
                auto* album = newCatalogueList (f.title, artworkUrl, description, f.numberOfTracks, f.duration);
                album->TidalAlbumId = f.id;
                linkListArtwork (album, m_linkArtwork);
                appendList (artist, album);
            }
        }
        sendChangeMessage();
    };
    // Stands for "the reply gave no total". Zero cannot serve, because a total of 0 is a real
    // answer that marks the artist as having no items.
    constexpr int noTotal = std::numeric_limits<int>::min();
    int total = noTotal;
    const bool filed = walkPage (
        reply.json, &total, &artist->m_lastNumberOfItems,
        [artist]
        {
            const ScopedFilingLock sl (*artist);
            artist->m_tidalETag1.clear();
        },
        fileAlbum, nullptr, &treeLockOf (*artist));
    // Done before filed is tested, so a total that was read is kept even when the page itself
    // could not be filed.
    if (total != noTotal)
    {
        const ScopedFilingLock sl (*artist);
        artist->m_totalNumberOfItems = total;
        // An artist the catalogue holds no albums of is not asked again.
        if (total == 0)
            artist->m_hasItems = false;
    }
    if (! filed)
        return false;
    m_lastScanOk = true;
    return true;
}

//==============================================================================
bool CVLXTrackScannerTidal::requestNodePage (const juce::String& url, CTrackList* list,
                                             VLXPlaylistCollection* collection, Exchange& reply)
{
    // If list is null, collection must not be, since it is dereferenced here. When both are given,
    // list is used for the ETag, lock and offset. The reference points into the node, so the node
    // must live until the request is over.
    juce::String& storedETag = list != nullptr ? list->TidalETag : collection->m_tidalETag1;
    auto& treeLock = list != nullptr ? treeLockOf (*list) : treeLockOf (*collection);
    bool firstPage = false;
    juce::String ifNoneMatch;
    {
        // The library aims and pages the same node from other threads.
        const CRankedLock::ScopedLockType sl (treeLock);
        firstPage = (list != nullptr ? list->m_scannerOffset : collection->m_scannerOffset) <= 0;
        if (firstPage)
            ifNoneMatch = storedETag;
    }
    // Unchanged and failed both give false: in either case the callers have nothing to file and
    // the node keeps its contents.
    if (requestPage ({ url, ifNoneMatch }, reply) != PageReply::fresh)
        return false;
    // Comes before the ETag is stored. If emptying is refused, the node keeps its old tag and is
    // not marked with that of a page it never received.
    if (firstPage && ! emptyForFirstPage (list, collection))
        return false;
    if (reply.etag.isNotEmpty())
    {
        const CRankedLock::ScopedLockType sl (treeLock);
        storedETag = reply.etag;
    }
    return true;
}

// The unnamed string is ignored; the album id comes from the node. At offset 0 requestNodePage
// empties the list before the facts are written, so this refreshes the node as a whole, not just
// its labels.
void CVLXTrackScannerTidal::loadAlbumInfo (juce::String, CTrackList* album)
{
    if (album == nullptr)
        return;
    juce::String albumId;
    int offset = 0;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*album));
        albumId = album->TidalAlbumId;
        offset = juce::jmax (0, album->m_scannerOffset);
    }
    Exchange reply;
    if (! requestNodePage (catalogueUrl ("/v1/albums/" + tidalEscape (albumId), {}, offset), album, nullptr, reply))
        return;
    if (reply.json.getDynamicObject() != nullptr)
    {
        const auto f = readItem (reply.json,
                                 [] (const juce::String& key) -> const char*
                                 { return key == "cover" ? "/320x320.jpg" : nullptr; });
        {
            const ScopedFilingLock sl (*album); // a node the message thread may be showing
            album->m_libraryLocation = 1;
            album->Name = f.title;
            album->Description = f.description;
            album->m_artworkUrl = f.image;
            // Both counts come from the album's facts and not from tracks held, so they can be
            // above zero while the list is still empty.
            album->m_numTracks = f.numberOfTracks;
            album->m_totalNumberOfItems = f.numberOfTracks;
            album->m_available = true;
        }
        // Called after the lock's block has closed, because linking may fetch the picture and
        // would hold up other threads reading the tree.
        linkListArtwork (album, m_linkArtwork);
    }
    m_lastScanOk = true;
    sendChangeMessage();
}

// The artist counterpart of loadAlbumInfo: the id again comes from the node, and a first page
// empties the collection. An unchanged or failed request returns early, with no change message
// sent from here.
void CVLXTrackScannerTidal::loadArtistInfo (juce::String, VLXPlaylistCollection* artist)
{
    if (artist == nullptr)
        return;
    juce::String artistId;
    int offset = 0;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*artist));
        artistId = artist->ArtistId;
        offset = juce::jmax (0, artist->m_scannerOffset);
    }
    Exchange reply;
    if (! requestNodePage (catalogueUrl ("/v1/artists/" + tidalEscape (artistId), {}, offset), nullptr, artist, reply))
        return;
    if (reply.json.getDynamicObject() != nullptr)
    {
        const auto f = readItem (reply.json,
                                 [] (const juce::String& key) -> const char*
                                 { return key == "image" || key == "picture" ? "/320x214.jpg" : nullptr; });
        {
            const ScopedFilingLock sl (*artist); // a node the message thread may be showing
            artist->m_libraryLocation = 1;
            // Artists carry their label in the name field, where albums use title.
            artist->Name = f.name;
            artist->Description = f.description;
            artist->m_artworkUrl = f.image;
        }
        linkCollectionArtwork (artist, m_linkArtwork);
    }
    m_lastScanOk = true;
    sendChangeMessage();
}
