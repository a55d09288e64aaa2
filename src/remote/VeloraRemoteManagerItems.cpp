// The bridge's answers about one item of the library (an album's, a playlist's or an artist's
// contents and details), its search for remotes, and its playlist editing.

#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteParams.h"
#include "remote/VeloraRemoteListener.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"

#include <algorithm>
#include <iostream>

using namespace remoteparam;

namespace
{
constexpr int kPendingPlaylistTracks = 7;
constexpr int kPendingAlbumTracks = 8;
constexpr int kPendingArtistAlbums = 9;

std::string uuidText (const juce::Uuid& uuid)
{
    return uuid.toString().toStdString();
}

/** The node number a reference names, only when the whole text is that number (a list's uuid
    text that begins with digits is a uuid, not a node: read by its leading digits, "40ab..." would
    answer, or delete from, "Local Tracks" instead of that list); 0 otherwise. */
int nodeNumber (const juce::String& reference)
{
    const auto t = reference.trim();
    return t.isNotEmpty() && t.length() <= 3 && t.containsOnly ("0123456789") ? t.getIntValue() : 0;
}

/** A track item as the album and playlist contents carry it. */
Track* contentItem (CTrack* track, IRemoteLibrary& library, bool info)
{
    const auto id = uuidText (track->m_uuid);
    auto* item = Track::getTrack (id.c_str());
    item->setTrackName (track->getTitle().toRawUTF8());
    item->setArtistName (track->getArtist().toRawUTF8());
    item->setAlbumName (track->getAlbum().toRawUTF8());
    if (info)
        item->setInfo (track->getDescription().toRawUTF8());
    item->setArtworkPath (library.getTrackArtworkPath (track, 1).toRawUTF8());
    item->setArtworkID (id.c_str());
    item->setDuration ((int) (track->EndPosition - track->StartPosition));
    item->setFileType (track->getFileType().toRawUTF8());
    item->setSampleRate (track->getSampleRate (true));
    item->setAvailable (track->m_available);
    item->setLibraryLocation (serviceWord (track->m_libraryLocation).toRawUTF8());
    item->setDiscNumber (track->DiscNumber);
    // A catalogue track carries the catalogue's ids; a local one the library's, in every answer
    // (a playlist's tracks had the catalogue's, empty for local tracks).
    if (track->m_libraryLocation == 1)
    {
        item->setArtistID (track->getTidalArtistId().toRawUTF8());
        item->setAlbumID (track->getTidalAlbumId().toRawUTF8());
    }
    else
    {
        item->setArtistID (track->getArtistId().toRawUTF8());
        item->setAlbumID (track->getAlbumId().toRawUTF8());
    }
    return item;
}

/** An album item of an artist's answer. */
Album* artistAlbumItem (CTrackList* list, const RemoteArtistNode& artist, IRemoteLibrary& library, bool thumbnail)
{
    auto* item = Album::getAlbum ((VeloraLibraryItemSource) 4, uuidText (list->m_uuid).c_str());
    item->setAlbumName (list->getName().toRawUTF8());
    item->setArtistName (artist.name.toRawUTF8());
    item->setArtistID (artist.uuid.toString().toRawUTF8());
    // An album here without a picture of its own shows the playlist picture, not the album one: the
    // artist answer's album tiles have always been drawn with it, and remotes keep pictures by
    // their path, so a change would show them all anew.
    item->setArtworkPath (library.getTrackListArtworkPath (list, ! thumbnail, thumbnail).toRawUTF8());
    item->setArtworkID (uuidText (list->m_uuid).c_str());
    item->setDuration (list->m_duration);
    item->setTrackCount (list->m_numTracks);
    item->setAvailable (list->m_available);
    return item;
}

template <typename Item> void releaseAll (std::vector<Item*>& items)
{
    for (auto* item : items)
        item->Release();
    items.clear();
}

/** Items (with the given source) of the lists found from position from up to to. */
template <typename Item>
std::vector<Item*> listItems (const std::vector<std::shared_ptr<CTrackList>>& found, int source,
                              IRemoteLibrary* library, Item* (*make) (VeloraLibraryItemSource, const char*),
                              bool (*fill) (CTrackList*, Item*, IRemoteLibrary*), size_t from = 0, size_t to = SIZE_MAX)
{
    std::vector<Item*> items;
    for (size_t i = from; i < std::min (to, found.size()); ++i)
    {
        items.push_back (make ((VeloraLibraryItemSource) source, uuidText (found[i]->m_uuid).c_str()));
        fill (found[i].get(), items.back(), library);
    }
    return items;
}

/** An answer list that found nothing carries the kind's one placeholder item. */
template <typename Item>
void withPlaceholder (std::vector<Item*>& items, Item* (*make) (VeloraLibraryItemSource, const char*),
                      bool (*fillNone) (Item*))
{
    if (! items.empty())
        return;
    items.push_back (make ((VeloraLibraryItemSource) 8, ""));
    fillNone (items.back());
}
} // namespace

//==============================================================================
// One album, playlist or artist for the "library" status section.

void VeloraRemoteManager::onAlbumRequested (const juce::String& id)
{
    debugTrace ("XB: onAlbumRequested: %s", id.toRawUTF8());
    auto list = m_library.findTrackListById (id);
    if (list == nullptr)
    {
        std::cout << "XB: onAlbumRequested, ERROR Playlist not found: " << id << std::endl;
        return;
    }
    auto* notify = m_library.getNotifyParams();
    bool empty = false, catalogue = false;
    {
        // The request's own copy, read without a lock.
        empty = list->getNumTracks() == 0;
        catalogue = list->m_libraryLocation == 1;
    }
    if (empty && catalogue)
    {
        if (getPendingItemId() != id)
        {
            write (get (notify, kDoneScanning), 0);
            write (get (notify, kRemoteCalling), 1);
            // Recorded before the load starts: the load may end, and report it, before it returns.
            setPendingItemRequest (id, 0, 1, kPendingAlbumTracks);
            m_library.loadTrackList (list.get(), false, -1);
        }
        else
        {
            debugTrace ("XB: onAlbumRequested: the album's tracks did not load: %s", id.toRawUTF8());
            libraryService()->setTrackList ({}, 0);
            setPendingItemRequest ({}, 0, 0, 4);
        }
        return;
    }
    std::vector<Track*> items;
    {
        // The request's own copy, read without a lock.
        m_library.markGoneFiles (list->m_tracks);
        for (auto& track : list->m_tracks)
            items.push_back (contentItem (track.get(), m_library, false));
    }
    if (items.empty())
        return;
    libraryService()->setTrackList (items, 0);
    releaseAll (items);
}

void VeloraRemoteManager::onPlaylistRequested (const juce::String& id)
{
    std::cout << "XB: onPlaylistRequested: " << id << std::endl;
    auto list = m_library.findTrackListById (id);
    if (list == nullptr)
    {
        std::cout << "XB: onPlaylistRequested, ERROR Playlist not found: " << id << std::endl;
        return;
    }
    int first = 0;
    {
        const juce::ScopedLock sl (m_stateLock);
        // A playlist answer starts at the recorded request's index only when that request was
        // this playlist's own; any other request starts at the first track.
        first = m_pendingSource == kPendingPlaylistTracks && m_pendingId == id ? m_pendingIndex : 0;
    }
    std::vector<Track*> items;
    {
        // The request's own copy, read without a lock.
        if (first < list->getNumTracks())
            m_library.markGoneFiles (
                std::vector<CTrackPtr> (list->m_tracks.begin() + juce::jmax (0, first), list->m_tracks.end()));
        for (int i = first; i < list->getNumTracks(); ++i)
            items.push_back (contentItem (list->getTrack (i), m_library, true));
    }
    // A list of the user's own holds its tracks already: without any it is an empty list now. Only
    // a catalogue list may have tracks still to load.
    if (! items.empty() || list->m_libraryLocation != 1)
    {
        libraryService()->setTrackList (items, first);
        releaseAll (items);
        return;
    }
    if (getPendingItemId() != id)
    {
        auto* notify = m_library.getNotifyParams();
        write (get (notify, kDoneScanning), 0);
        write (get (notify, kRemoteCalling), 1);
        setPendingItemRequest (id, 0, 1, kPendingPlaylistTracks);
        m_library.loadTrackList (list.get(), false, -1);
        return;
    }
    debugTrace ("onPlaylistRequested prepare to return empty tracks");
    libraryService()->setTrackList ({}, 0);
    setPendingItemRequest ({}, 0, 0, 4);
}

void VeloraRemoteManager::onArtistRequested (const juce::String& id)
{
    debugTrace ("XB: onArtistRequested: artistId %s", id.toRawUTF8());
    RemoteArtistNode artist;
    if (! m_library.findArtistNode (id, artist))
    {
        debugTrace ("XB: Invalid Artist: %s", id.toRawUTF8());
        return;
    }
    if (artist.albums.empty())
    {
        if (getPendingItemId() != id)
        {
            auto* notify = m_library.getNotifyParams();
            write (get (notify, kDoneScanning), 0);
            write (get (notify, kRemoteCalling), 1);
            setPendingItemRequest (id, 0, 0, kPendingArtistAlbums);
            m_library.loadArtistAlbums (id, -1);
            return;
        }
        auto* placeholder = Album::getAlbum ((VeloraLibraryItemSource) 4, "");
        fillNoAlbumItem (placeholder);
        debugTrace ("onArtistRequested return empty albums");
        libraryService()->setAlbumList ({ placeholder }, 0);
        placeholder->Release();
        setPendingItemRequest ({}, 0, 0, 4);
        return;
    }
    std::vector<Album*> items;
    for (auto* list : artist.albums)
    {
        // The request's own copy, read without a lock.
        auto* item = artistAlbumItem (list, artist, m_library, true);
        item->setLibraryLocation (serviceWord (list->m_libraryLocation).toRawUTF8());
        items.push_back (item);
    }
    libraryService()->setAlbumList (items, 0);
    releaseAll (items);
}

void VeloraRemoteManager::onSearchRequest (const juce::String& term)
{
    debugTrace ("onSearchRequest: %s", term.toRawUTF8());
    if (m_library.hasCatalogueSearch (term))
        return;

    std::vector<Artist*> artists;
    std::vector<RemoteArtistNode> foundArtists;
    m_library.searchArtists (term, foundArtists);
    for (auto& artist : foundArtists)
    {
        artists.push_back (Artist::getArtist ((VeloraLibraryItemSource) 4, artist.uuid.toString().toRawUTF8()));
        fillArtistItem (artist, artists.back());
    }
    withPlaceholder (artists, &Artist::getArtist, &fillNoArtistItem);

    std::vector<Track*> tracks;
    std::vector<std::shared_ptr<CTrack>> foundTracks;
    m_library.searchTracks (term, foundTracks);
    m_library.markGoneFiles (foundTracks);
    for (auto& track : foundTracks)
    {
        tracks.push_back (Track::getTrack ((VeloraLibraryItemSource) 8, uuidText (track->m_uuid).c_str()));
        fillTrackItem (track.get(), tracks.back(), &m_library);
    }
    withPlaceholder (tracks, &Track::getTrack, &fillNoTracksItem);

    std::vector<std::shared_ptr<CTrackList>> foundAlbums, foundPlaylists;
    m_library.searchAlbums (term, foundAlbums);
    auto albums = listItems<Album> (foundAlbums, 4, &m_library, &Album::getAlbum, &fillAlbumItem);
    withPlaceholder (albums, &Album::getAlbum, &fillNoAlbumItem);

    m_library.searchPlaylists (term, foundPlaylists);
    auto playlists = listItems<Playlist> (foundPlaylists, 8, &m_library, &Playlist::getPlaylist, &fillPlaylistItem);
    withPlaceholder (playlists, &Playlist::getPlaylist, &fillNoPlaylistsItem);

    libraryService()->setSearchResults (artists, albums, tracks, playlists, term.toRawUTF8());
    releaseAll (artists);
    releaseAll (albums);
    releaseAll (tracks);
    releaseAll (playlists);
}

//==============================================================================
// Details.

void VeloraRemoteManager::handleGetArtist (const juce::String& id, const juce::String& index, const juce::String& count,
                                           const juce::String& sortBy, const juce::String& reverseSort,
                                           const juce::StringArray& years, int& failed)
{
    failed = 0;
    RemoteArtistNode artist;
    if (id.isEmpty() || ! m_library.findArtistNode (id, artist))
    {
        if (id.isNotEmpty())
            debugTrace ("XB: Invalid Artist: %s", id.toRawUTF8());
        failed = 1;
        return;
    }
    juce::int64 first = juce::jmax (0, index.getIntValue());
    juce::int64 n = count.getIntValue();
    if (n == -1)
        n = (juce::int64) artist.albums.size() - first;
    if (artist.location == 1 && (juce::int64) artist.albums.size() <= first)
    {
        auto* notify = m_library.getNotifyParams();
        write (get (notify, kDoneScanning), 0);
        write (get (notify, kRemoteCalling), 1);
        // The artist's albums stand in the catalogue's order from its first one, so the page
        // asked for is reached by going on after those it holds.
        m_library.loadArtistAlbums (id, (int) artist.albums.size());
        m_library.findArtistNode (id, artist);
        n = (juce::int64) artist.albums.size() - first;
    }
    std::vector<CTrackList*> chosen;
    for (juce::int64 p = first; p < first + n && p < (juce::int64) artist.albums.size(); ++p)
    {
        auto* list = artist.albums[(size_t) p];
        // The request's own copy, read without a lock.
        if (years.isEmpty() || years.contains (list->getYear()))
            chosen.push_back (list);
    }
    if (chosen.empty())
    {
        failed = 1;
        return;
    }
    // The request's own copies, read without a lock.
    std::vector<AlbumItemKeys> albums;
    for (auto* list : chosen)
        albums.push_back ({ list, artist.name, list->getName() });
    const int key = sortBy.getIntValue();
    if (key == 2 || key == 3)
        sortAlbumItemsByArtistThenName (albums, reverseSort.getIntValue() != 0);
    std::vector<Album*> items;
    for (const auto& album : albums)
    {
        auto* item = artistAlbumItem (album.list, artist, m_library, true);
        item->setLibraryLocation (serviceWord (artist.location).toRawUTF8());
        items.push_back (item);
    }
    libraryService()->setGetArtistResponse (items, (int) items.size());
    releaseAll (items);
}

void VeloraRemoteManager::handleGetAlbum (const juce::String& id, const juce::String&, const juce::String&,
                                          const juce::String& sortBy, const juce::String& reverseSort, int& failed)
{
    debugTrace ("XB: handleGetAlbum: %s", id.toRawUTF8());
    failed = 0;
    std::shared_ptr<CTrackList> list = id.isNotEmpty() ? m_library.findTrackListById (id) : nullptr;
    if (list == nullptr)
    {
        if (id.isNotEmpty())
            std::cout << "XB: onAlbumRequested, ERROR Playlist not found: " << id << std::endl;
        failed = 1;
        return;
    }
    // The tracks are ordered in a copy that shares them: viewing an album never reorders the
    // user's own list.
    CTrackList order;
    bool load = false;
    {
        // The request's own copy, read without a lock.
        order.m_tracks = list->m_tracks;
        load = list->m_libraryLocation == 1 && list->getNumTracks() == 0;
    }
    if (load)
    {
        auto* notify = m_library.getNotifyParams();
        write (get (notify, kDoneScanning), 0);
        write (get (notify, kRemoteCalling), 1);
        m_library.loadTrackList (list.get(), false, -1);
    }
    const bool reverse = reverseSort.getIntValue() != 0;
    const auto regroup = [&order] (auto sameGroup, auto sortGroup)
    {
        std::vector<std::unique_ptr<CTrackList>> groups;
        for (auto& track : order.m_tracks)
        {
            if (groups.empty() || ! sameGroup (*groups.back()->m_tracks.front(), *track))
                groups.push_back (std::make_unique<CTrackList>());
            groups.back()->m_tracks.push_back (track);
        }
        order.m_tracks.clear();
        for (auto& group : groups)
        {
            sortGroup (group.get());
            order.m_tracks.insert (order.m_tracks.end(), group->m_tracks.begin(), group->m_tracks.end());
        }
    };
    if (sortBy.isEmpty())
        sortTracksByTitle (&order, reverse);
    else
        switch (sortBy.getIntValue())
        {
            case 1:
            case 4:
                sortTracksBySetAndTrack (&order, reverse);
                break;
            case 2:
                sortTracksByAlbum (&order, reverse);
                regroup ([] (const CTrack& a, const CTrack& b) { return a.getAlbum() == b.getAlbum(); },
                         [] (CTrackList* g) { sortTracksBySetAndTrack (g, false); });
                break;
            case 3:
                sortTracksByArtist (&order, reverse);
                regroup ([] (const CTrack& a, const CTrack& b) { return a.getArtist() == b.getArtist(); },
                         [] (CTrackList* g) { sortTracksByAlbum (g, false); });
                break;
            default:
                break;
        }
    std::vector<Track*> items;
    m_library.markGoneFiles (order.m_tracks);
    for (auto& track : order.m_tracks)
        items.push_back (contentItem (track.get(), m_library, false));
    order.m_tracks.clear();
    if (items.empty())
    {
        debugTrace ("onPlaylistRequested  return empty tracks");
        libraryService()->setTrackList ({}, 0);
        setPendingItemRequest ({}, 0, 0, 4);
        return;
    }
    libraryService()->setTrackList (items, 0);
    releaseAll (items);
}

void VeloraRemoteManager::handleGetArtistInfo (const juce::String& id, int& failed)
{
    failed = 0;
    RemoteArtistNode artist;
    if (id.isEmpty() || ! m_library.findArtistNode (id, artist))
    {
        if (id.isNotEmpty())
            debugTrace ("XB: Invalid Artist: %s", id.toRawUTF8());
        failed = 1;
        return;
    }
    auto* item = Artist::getArtist ((VeloraLibraryItemSource) 4, artist.uuid.toString().toRawUTF8());
    fillArtistItem (artist, item);
    libraryService()->setGetArtistResponse (std::vector<Artist*>{ item }, 1);
    item->Release();
}

void VeloraRemoteManager::handleGetAlbumInfo (const juce::String& id, int& failed)
{
    failed = 1;
    if (id.isEmpty())
        return;
    auto list = m_library.findTrackListById (id);
    // An album the library does not hold yet is fetched from the catalogue into "My Albums" while
    // the catalogue is on and has a user.
    if (list == nullptr && isTidalUserSet())
        list = m_library.addCatalogueAlbum (id);
    if (list == nullptr)
    {
        debugTrace ("XB: Invalid Album: %s", id.toRawUTF8());
        return;
    }
    Album* item = nullptr;
    {
        // The request's own copy, read without a lock.
        item = Album::getAlbum ((VeloraLibraryItemSource) 4, uuidText (list->m_uuid).c_str());
        fillAlbumItem (list.get(), item, &m_library);
    }
    libraryService()->setGetAlbumResponse ({ item }, 1);
    item->Release();
    failed = 0;
}

void VeloraRemoteManager::handleGetPlaylistInfo (const juce::String& id, int& failed)
{
    failed = 1;
    if (id.isEmpty())
        return;
    auto list = m_library.findTrackListById (id);
    if (list == nullptr)
    {
        debugTrace ("XB: Invalid Playlist: %s", id.toRawUTF8());
        return;
    }
    Playlist* item = nullptr;
    {
        // The request's own copy, read without a lock.
        debugTrace ("XB: Playlist Info: %s, %s", id.toRawUTF8(), list->getName().toRawUTF8());
        item = Playlist::getPlaylist ((VeloraLibraryItemSource) 4, uuidText (list->m_uuid).c_str());
        fillPlaylistItem (list.get(), item, &m_library);
    }
    libraryService()->setGetPlaylistResponse ({ item }, 1);
    item->Release();
    failed = 0;
}

namespace
{
// A name a person can read in a list: one to kMaxPlaylistNameLength characters, not only blanks.
bool isReadablePlaylistName (const juce::String& name)
{
    return name.trim().isNotEmpty() && name.length() <= VeloraRemoteManager::kMaxPlaylistNameLength;
}
} // namespace

void VeloraRemoteManager::handleSetPlaylistInfo (const juce::String& id, const juce::String& info,
                                                 const juce::String& name, const juce::String& artwork,
                                                 const juce::String& artist, int& failed)
{
    // An empty name leaves the name as it is; any other must be readable, and a playlist's must
    // not be another playlist's.
    if (name.isNotEmpty())
    {
        if (! isReadablePlaylistName (name))
        {
            failed = kPlaylistNameUnreadable;
            return;
        }
        const auto playlists = m_library.getLocalLists (nodekind::kLocalPlaylists);
        const bool renamesAPlaylist = std::any_of (playlists.begin(), playlists.end(),
                                                   [&] (const auto& list) { return list->m_uuid.toString() == id; });
        if (renamesAPlaylist)
            for (auto& list : playlists)
                if (list->getName() == name && list->m_uuid.toString() != id)
                {
                    failed = kPlaylistNameExists;
                    return;
                }
    }
    m_library.setPlaylistInfo (id, info, name, artwork, artist, failed);
}

//==============================================================================
// Search.

void VeloraRemoteManager::handleSearch (const juce::String& which, const juce::String& searchTerm,
                                        const juce::String& index, const juce::String& count, int& failed)
{
    failed = 1;
    juce::String term;
    if (! remoteUnescaped (searchTerm, term))
        return;
    const bool tracks = which == "tracks" || which == "songs";
    if (which != "artists" && which != "albums" && which != "playlists" && ! tracks)
        return;

    const auto page = [&index, &count] (size_t n)
    {
        juce::int64 start = index.getIntValue();
        if (start == -1)
            start = 0;
        juce::int64 wanted = count.getIntValue();
        if (wanted == -1)
            wanted = (juce::int64) n - start;
        // A count below -1 asks for no entries and gets none, not the rest of the results (which
        // only a wrap-around of the page's end would give).
        const juce::int64 end = juce::jlimit<juce::int64> (0, (juce::int64) n, start + wanted);
        if (start < 0 || start >= (juce::int64) n)
            return std::pair<size_t, size_t> (0, 0);
        return std::pair<size_t, size_t> ((size_t) start, (size_t) juce::jmax (start, end));
    };
    auto* service = libraryService();
    if (which == "artists")
    {
        std::vector<RemoteArtistNode> found;
        m_library.searchArtists (term, found);
        std::vector<Artist*> items;
        const auto [from, to] = page (found.size());
        for (size_t i = from; i < to; ++i)
        {
            items.push_back (Artist::getArtist ((VeloraLibraryItemSource) 4, found[i].uuid.toString().toRawUTF8()));
            fillArtistItem (found[i], items.back());
        }
        service->setSearchResponse (items);
        releaseAll (items);
    }
    else if (tracks)
    {
        std::vector<std::shared_ptr<CTrack>> found;
        m_library.searchTracks (term, found);
        std::vector<Track*> items;
        const auto [from, to] = page (found.size());
        m_library.markGoneFiles (std::vector<std::shared_ptr<CTrack>> (found.begin() + (std::ptrdiff_t) from,
                                                                       found.begin() + (std::ptrdiff_t) to));
        for (size_t i = from; i < to; ++i)
        {
            items.push_back (Track::getTrack ((VeloraLibraryItemSource) 4, uuidText (found[i]->m_uuid).c_str()));
            fillTrackItem (found[i].get(), items.back(), &m_library);
        }
        service->setSearchResponse (items);
        releaseAll (items);
    }
    else
    {
        std::vector<std::shared_ptr<CTrackList>> found;
        if (which == "albums")
            m_library.searchAlbums (term, found);
        else
            m_library.searchPlaylists (term, found);
        const auto [from, to] = page (found.size());
        if (which == "albums")
        {
            auto items = listItems<Album> (found, 4, &m_library, &Album::getAlbum, &fillAlbumItem, from, to);
            service->setSearchResponse (items);
            releaseAll (items);
        }
        else
        {
            auto items =
                listItems<Playlist> (found, 4, &m_library, &Playlist::getPlaylist, &fillPlaylistItem, from, to);
            service->setSearchResponse (items);
            releaseAll (items);
        }
    }
    failed = 0;
}

void VeloraRemoteManager::handleSearchTidal (const juce::String& which, const juce::String& searchTerm,
                                             const juce::String& index, const juce::String& count, int& failed)
{
    debugTrace ("handleSearchTidal: %s", searchTerm.toRawUTF8());
    failed = 1;
    // The catalogue search needs the catalogue switched on and a catalogue user; it is off at
    // every start-up, so nothing leaves the machine.
    if (! isTidalUserSet())
        return;
    juce::String term;
    if (! remoteUnescaped (searchTerm, term))
        return;
    RemoteSearchItems found;
    if (which == "artists")
        found.kind = nodekind::kSearchArtists;
    else if (which == "albums")
        found.kind = nodekind::kSearchAlbums;
    else if (which == "tracks" || which == "songs")
        found.kind = nodekind::kSearchTracks;
    else if (which == "playlists")
        found.kind = nodekind::kSearchPlaylists;
    else
        return;
    if (! searchTidalItems (term, index, count, found, failed))
        return;
    auto* service = libraryService();
    switch (found.kind)
    {
        case nodekind::kSearchArtists:
            service->setSearchResponse (found.artists);
            break;
        case nodekind::kSearchAlbums:
            service->setSearchResponse (found.albums);
            break;
        case nodekind::kSearchTracks:
            service->setSearchResponse (found.tracks);
            break;
        default:
            service->setSearchResponse (found.playlists);
            break;
    }
    releaseAll (found.artists);
    releaseAll (found.albums);
    releaseAll (found.tracks);
    releaseAll (found.playlists);
    failed = 0;
}

bool VeloraRemoteManager::searchTidalItems (const juce::String& searchTerm, const juce::String& index,
                                            const juce::String&, RemoteSearchItems& found, int&)
{
    // One catalogue search at a time. The message thread is not held while the search runs: the
    // catalogue client empties its first page there.
    const juce::ScopedLock searching (m_searchLock);
    auto* notify = m_library.getNotifyParams();
    write (get (notify, kDoneScanning), 0);
    write (get (notify, kRemoteCalling), 1);
    RemoteCatalogueResults results;
    if (! m_library.searchCatalogue (searchTerm, found.kind, index.getIntValue(), results))
        return false;
    constexpr auto kSearchSource = (VeloraLibraryItemSource) 8;
    for (auto& artist : results.artists)
    {
        found.artists.push_back (Artist::getArtist (kSearchSource, uuidText (artist.uuid).c_str()));
        fillArtistItem (artist, found.artists.back());
    }
    for (auto& track : results.tracks)
    {
        found.tracks.push_back (Track::getTrack (kSearchSource, uuidText (track->m_uuid).c_str()));
        fillTrackItem (track.get(), found.tracks.back(), &m_library);
    }
    if (found.kind == nodekind::kSearchAlbums)
        found.albums = listItems<Album> (results.lists, 8, &m_library, &Album::getAlbum, &fillAlbumItem);
    else if (found.kind == nodekind::kSearchPlaylists)
        found.playlists = listItems<Playlist> (results.lists, 8, &m_library, &Playlist::getPlaylist, &fillPlaylistItem);
    return true;
}

//==============================================================================
// Editing.

void VeloraRemoteManager::handleDeleteItem (const juce::String& uuid, const juce::String& id,
                                            const juce::String& removeFromComputer, int& failed)
{
    // The library's operations leave the flag as it was when nothing matched: such a request
    // fails rather than answering a success that changed nothing.
    switch (nodeNumber (uuid))
    {
        case nodekind::kLocalPlaylists:
            failed = 1;
            m_library.deleteLocalPlaylist (id, failed);
            break;
        case nodekind::kLocalTracks:
            failed = 1;
            m_library.removeTrackFromPlaylist (uuid, id, removeFromComputer, failed);
            break;
        case nodekind::kLocalArtists:
            failed = 1;
            m_library.deleteLocalArtist (id, removeFromComputer, failed);
            break;
        case nodekind::kLocalAlbums:
            failed = 1;
            m_library.deleteLocalAlbum (id, removeFromComputer, failed);
            break;
        case nodekind::kMyPlaylists:
        case nodekind::kMyArtists:
        case nodekind::kMyAlbums:
        case nodekind::kMyTracks:
            m_library.removeFromCatalogueFavourites (nodeNumber (uuid), id);
            break;
        default:
            failed = 1;
            m_library.removeTrackFromPlaylist (uuid, id, removeFromComputer, failed);
            break;
    }
}

std::shared_ptr<CTrackList> VeloraRemoteManager::createLocalPlaylist (const juce::String& name, int& failed)
{
    if (! isReadablePlaylistName (name))
    {
        failed = kPlaylistNameUnreadable;
        return nullptr;
    }
    auto fresh = std::make_unique<CTrackList>();
    fresh->setName (name);
    fresh->m_playlistId = nodekind::kLocalPlaylists;
    bool nameTaken = false;
    auto added = m_library.addLocalPlaylist (std::move (fresh), nameTaken);
    if (added == nullptr)
        failed = nameTaken ? kPlaylistNameExists : -2;
    return added;
}

void VeloraRemoteManager::handleCreatePlaylist (const juce::String& name, int& failed)
{
    auto added = createLocalPlaylist (name, failed);
    if (added == nullptr)
        return;
    Playlist* item = nullptr;
    item = Playlist::getPlaylist ((VeloraLibraryItemSource) 4, uuidText (added->m_uuid).c_str());
    fillPlaylistItem (added.get(), item, &m_library);
    libraryService()->setCreatePlaylistResponse ({ item });
    item->Release();
}

void VeloraRemoteManager::handleRemoveItemFromPlaylist (const juce::String& playlistUuid, const juce::String& itemUuid,
                                                        const juce::String& deleteItem, int& failed)
{
    // Every reference is passed on (a list's uuid as well as the node 44), and a reference or item
    // that names nothing fails.
    failed = 1;
    m_library.removeTrackFromPlaylist (playlistUuid, itemUuid, deleteItem, failed);
}
