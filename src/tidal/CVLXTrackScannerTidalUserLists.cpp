/*
 * Loads one page of a list belonging to the logged-in user and files it into a collection or, for
 * favourite tracks, a track list. The public loaders all lead to loadUserList, which copies the
 * paging state out of the node, makes the request, empties the node where a first page calls for
 * it, and passes each item to fileUserListItem. The ETag kept in the node lets an unchanged first
 * page end the load early with the held items left in place. Node fields are touched under the
 * filing lock, which is released before the request is made.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalScannerShared.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"

// The logged-in user's own lists: playlists, favourite playlists, artists, albums and tracks.

using namespace tidalscanner;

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

// Exactly one of collection and list is used, depending on kind, and the other may be null. The
// status handed back is 0 until a reply has been opened. clearAtFirstPage matters only for
// favourite playlists, since the other kinds are emptied at a first page regardless.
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
    // Other request threads file into the same node and the cache saver reads it: its fields
    // are read and changed only under the filing lock.
    const auto filing = [&] (const std::function<void()>& change)
    {
        if (toList)
        {
            const ScopedFilingLock sl (*list);
            change();
        }
        else
        {
            const ScopedFilingLock sl (*collection);
            change();
        }
    };
    // Binding these references reads nothing, so it can happen outside the lock; the values behind
    // them are read and written inside filing.
    int& offsetField = toList ? list->m_scannerOffset : collection->m_scannerOffset;
    // Favourite playlists have an ETag field apart from the other collection kinds, so a node
    // holding both playlists and favourite playlists does not have one overwrite the other's.
    juce::String& storedETag = toList                                    ? list->TidalETag
                               : kind == UserListKind::favoritePlaylists ? collection->m_tidalETag2
                                                                         : collection->m_tidalETag1;
    // Favourite artists are filed as sub-collections and the other collection kinds as track
    // lists, so each has to be looked for in its own container. Callers must hold the filing lock.
    const auto holdsItems = [&]
    {
        if (toList)
            return list->getNumTracks() > 0;
        if (kind == UserListKind::favoriteArtists)
            return ! collection->m_collections.empty();
        return ! collection->m_trackLists.empty();
    };
    int offset = 0;
    bool holds = false;
    juce::String heldETag;
    // Offset, content and ETag are copied under one lock, so the request is built from a
    // consistent view of the node even if another thread changes it afterwards.
    filing (
        [&]
        {
            if (offsetField == -1)
                offsetField = 0;
            offset = offsetField;
            holds = holdsItems();
            heldETag = storedETag;
        });
    const char* path = kind == UserListKind::playlists           ? "/playlists"
                       : kind == UserListKind::favoritePlaylists ? "/favorites/playlists"
                       : kind == UserListKind::favoriteArtists   ? "/favorites/artists"
                       : kind == UserListKind::favoriteAlbums    ? "/favorites/albums"
                                                                 : "/favorites/tracks";
    // The ETag goes out only with the first page. At any later offset an empty string takes its
    // place, as the stored one is compared for offset 0 alone.
    PageRequest request{ catalogueUrl ("/v1/users/" + tidalEscape (m_userId) + path,
                                       "sessionId=" + tidalEscape (m_sessionId), offset),
                         offset == 0 ? heldETag : juce::String() };
    // An unchanged list may come back with a 200 and the same ETag: the node already holds it.
    if (offset == 0 && holds)
        request.sameETagUnchanged = &heldETag;
    Exchange reply;
    const auto outcome = requestPage (request, reply);
    // An unchanged list is reported as 304 even when the server answered 200 with the same ETag,
    // so callers have a single value to test for. A connection that never opened gives 0.
    status = outcome == PageReply::unchanged ? 304 : reply.opened ? reply.status : 0;
    if (outcome != PageReply::fresh)
        return;
    // Emptying waits until a fresh page has arrived, so a failed or unchanged request leaves the
    // old items in place. Later pages skip this step and add to what is held.
    if (offset == 0 && (kind != UserListKind::favoritePlaylists || clearAtFirstPage) &&
        ! emptyForFirstPage (list, collection))
        return;
    if (reply.etag.isNotEmpty())
        filing ([&] { storedETag = reply.etag; });
    // A fresh reply whose body is not a JSON object files no items. It still counts as a good
    // scan, except for favourite albums, where m_lastScanOk is left as it was.
    if (reply.json.getDynamicObject() == nullptr)
    {
        if (kind != UserListKind::favoriteAlbums)
            m_lastScanOk = true;
        sendChangeMessage();
        return;
    }
    // Dropping the ETag makes the next first-page request unconditional, so a partly filed list is
    // not taken for a complete one. For albums and tracks the limit is 10: with 9 held the ETag
    // goes, with 10 it stays. The caller must hold the filing lock, which clearOnStop takes.
    const auto clearOwnETags = [&]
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
    const auto clearOnStop = [&] { filing (clearOwnETags); };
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
    int elements = 0;
    const auto fileElement = [&] (const juce::var& item)
    {
        // The user's own playlists are the items; the favourites wrap each in "item".
        const auto element = kind == UserListKind::playlists ? item : item.getProperty ("item", {});
        // An entry that is not an object, such as a favourite with no "item" inside, is passed
        // over and the walk goes on.
        if (element.getDynamicObject() != nullptr)
            fileUserListItem (kind, element, readItem (element, imageSuffix), collection, list);
        sendChangeMessage();
    };
    if (! walkPage (reply.json, toList ? &list->m_totalNumberOfItems : &collection->m_totalNumberOfItems,
                    toList ? &list->m_lastNumberOfItems : &collection->m_lastNumberOfItems, clearOnStop, fileElement,
                    &elements, toList ? &treeLockOf (*list) : &treeLockOf (*collection)))
        return;
    // Favourite albums do not set m_lastScanOk here, because fileUserListItem sets it as each
    // album is filed.
    if (kind == UserListKind::favoriteAlbums)
        filing (
            [&]
            {
                const int held = (int) collection->m_trackLists.size();
                // The order of these two tests matters. With 60 albums held and a total of 50, the
                // total becomes 70, leaving room for another page; if this page brought no
                // elements, the second test then sets it to 60, so the list counts as complete.
                if (held > collection->m_totalNumberOfItems)
                    collection->m_totalNumberOfItems = held + 10;
                if (elements == 0)
                    collection->m_totalNumberOfItems = held;
            });
    else
        m_lastScanOk = true;
    sendChangeMessage();
}

// Files one item, silently skipping it when its identifier or its title or name is missing.
// Favourite tracks read the raw element, while the other kinds work from the fields already
// extracted into f.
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
            // One of the user's own playlists without an image gets a composed picture addressed
            // by its uuid; a favourite playlist without one keeps an empty address.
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
            bool continues = false;
            // The lookup's return value is not checked, so the pointer decides whether there is an
            // artist to continue with.
            if (artist != nullptr)
            {
                // The artist is the tree's, read and paged by other threads meanwhile.
                const ScopedFilingLock sl (*artist);
                const int albumsHeld = (int) artist->m_trackLists.size();
                // With 20 albums held out of 45 the offset becomes 20 and loading continues. With
                // none held, or all 45, the offset is left alone.
                continues = albumsHeld > 0 && artist->m_totalNumberOfItems > albumsHeld;
                // A later album request for this artist continues after the albums it holds.
                if (continues)
                    artist->m_scannerOffset = albumsHeld;
            }
            // The second call runs after the block above has released the artist's lock.
            if (continues)
            {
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
            // Returning false ends the walk at the first "id"; returning true moves on to the next
            // property.
            walkProperties (element,
                            [&] (const juce::String& name, const juce::String& text, const juce::var&)
                            {
                                if (name != "id")
                                    return true;
                                id = text;
                                return false;
                            });
            CTrack* track = nullptr;
            // The element supplies only the id, and the track itself comes from loadTrack. A
            // failed load drops this one track, and the rest of the page is still filed.
            if (id.isEmpty() || ! loadTrack (id, &track) || track == nullptr)
                return;
            // Set before appending, so the track already carries its playlist id when it becomes
            // reachable through the list.
            track->m_playlistId = kTidalFavoriteTracks;
            appendTrack (list, track);
            linkTrackArtwork (track, m_linkArtwork);
            return;
        }
    }
}
