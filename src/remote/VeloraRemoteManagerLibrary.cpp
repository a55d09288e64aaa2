// The bridge's answers to the library requests: lists, browsing, details, search and playlist
// editing.

#include "library/LibraryNaturalKey.h"
#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteParams.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"

#include "engine/CMirelFilePlayerAudioProcessor.h"
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>

using namespace remoteparam;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
bool sortReverse (const juce::String& reverseSort)
{
    return reverseSort.getIntValue() != 0;
}

/** The page of a list of size entries: from index (-1: 0) for count entries (-1: to the end). An
    index below -1 gives nothing; a count below -1 gives nothing for tracks and the rest of the
    list for the other kinds. */
std::pair<juce::int64, juce::int64> pageOf (const juce::String& index, const juce::String& count, juce::int64 size,
                                            bool tracks)
{
    juce::int64 first = index.getIntValue();
    if (first == -1)
        first = 0;
    juce::int64 n = count.getIntValue();
    if (n == -1)
        n = size - first;
    if (first < 0 || first >= size)
        return { 0, 0 };
    juce::int64 end = first + n;
    if (n < -1)
        end = tracks ? first : size;
    return { first, juce::jlimit (first, size, end) };
}

/** The lists a page is made of, from the request's own copies (which outlive the page). */
std::vector<CTrackList*> pointersOf (const std::vector<std::shared_ptr<CTrackList>>& copies)
{
    std::vector<CTrackList*> lists;
    for (auto& copy : copies)
        lists.push_back (copy.get());
    return lists;
}

bool showsLocal (const juce::String& filter)
{
    return filter.isEmpty() || filter.contains ("local") || filter.contains ("all");
}

std::string uuidText (const juce::Uuid& uuid)
{
    return uuid.toString().toStdString();
}

/** A uuid as juce::Uuid::toString writes it (32 lower-case hex digits), without making a text. */
std::array<char, 33> uuidChars (const juce::Uuid& uuid)
{
    static const char hex[] = "0123456789abcdef";
    std::array<char, 33> text{};
    const auto* bytes = uuid.getRawData();
    for (int i = 0; i < 16; ++i)
    {
        text[(size_t) (2 * i)] = hex[bytes[i] >> 4];
        text[(size_t) (2 * i + 1)] = hex[bytes[i] & 0xF];
    }
    return text;
}

/** A track of a page as an item: what fillTrackItem gives it (artwork: the library's answer for
    it), with the track's own duration and description and its uuid as the artwork id. Each text
    goes to the item straight from the track's field (no temporary texts: a page has a hundred
    tracks of a dozen fields). */
Track* pageTrackItem (const CTrack& track, const juce::String& artwork)
{
    const auto uuid = uuidChars (track.m_uuid);
    auto* item = Track::getTrack ((VeloraLibraryItemSource) 4, uuid.data());
    item->setTrackName (track.Title.toRawUTF8());
    item->setArtistName (track.Artist.toRawUTF8());
    item->setAlbumName (track.Album.toRawUTF8());
    item->setInfo (track.Description.toRawUTF8());
    item->setDuration (track.m_duration);
    item->setSampleRate (track.getSampleRate (true));
    item->setFileType (track.m_fileType.toRawUTF8());
    item->setArtworkPath (artwork.toRawUTF8());
    item->setAvailable (track.m_available);
    item->setDiscNumber (track.DiscNumber);
    const int location = track.m_libraryLocation;
    item->setLibraryLocation (location >= 0 && location < 3 ? kServiceIds[location] : "");
    const bool catalogue = location == 1;
    item->setArtistID ((catalogue ? track.m_tidalArtistId : track.ArtistId).toRawUTF8());
    item->setAlbumID ((catalogue ? track.m_tidalAlbumId : track.AlbumId).toRawUTF8());
    item->setArtworkID (uuid.data());
    return item;
}

/** Sorts lists by name, artist, or artist then name (the library's reading order), keeping equal
    ones in their order. */
int compareLists (int key, const juce::String& nameA, const juce::String& artistA, const juce::String& nameB,
                  const juce::String& artistB)
{
    if (key == 2)
        return naturalCompare (nameA, nameB);
    const int c = naturalCompare (artistA, artistB);
    if (c != 0 || key != 3)
        return c;
    return naturalCompare (nameA, nameB);
}

/** The items of a page of lists (the request's own copies), one made by make per list (with its
    position in the page), handed to send, then released. */
template <typename Item, typename Make, typename Send>
void sendListItems (const std::vector<CTrackList*>& page, Make make, Send send)
{
    std::vector<Item*> items;
    items.reserve (page.size());
    for (std::size_t i = 0; i < page.size(); ++i)
        items.push_back (make (page[i], i));
    send (items);
    for (auto* item : items)
        item->Release();
}

void sortLists (std::vector<CTrackList*>& lists, int key, bool reverse)
{
    const auto compare = [key] (CTrackList* a, CTrackList* b)
    { return compareLists (key, a->getName(), a->getArtist(), b->getName(), b->getArtist()); };
    std::stable_sort (lists.begin(), lists.end(),
                      [&] (CTrackList* a, CTrackList* b)
                      {
                          const int c = compare (a, b);
                          return reverse ? c > 0 : c < 0;
                      });
}

/** What an album's and a playlist's item take alike from the list. */
template <class Item> void fillListFields (CTrackList* list, Item* item, const juce::String& artwork)
{
    item->setArtworkPath (artwork.toRawUTF8());
    item->setArtworkID (list->m_uuid.toString().toRawUTF8());
    item->setDuration (list->m_duration);
    item->setTrackCount (list->m_numTracks);
    item->setLibraryLocation (serviceWord (list->m_libraryLocation).toRawUTF8());
    item->setAvailable (list->m_available);
}

/** fillAlbumItem with the list's artwork already asked of the library. */
void fillAlbumFields (CTrackList* list, Album* item, const juce::String& artwork)
{
    item->setAlbumName (list->getName().toRawUTF8());
    item->setArtistName (list->getArtist().toRawUTF8());
    item->setArtistID ((list->m_libraryLocation == 1 ? list->getTidalArtistId() : list->getArtistId()).toRawUTF8());
    const auto description = list->getDescription();
    if (description.isNotEmpty())
        item->setInfo (description.toRawUTF8());
    else
    {
        // The titles one to a line, written once into one text (a page has a hundred albums).
        std::string info;
        info.reserve (32 * list->m_tracks.size());
        for (auto& track : list->m_tracks)
            (info += track->Title.toRawUTF8()) += '\n';
        item->setInfo (info.c_str());
    }
    fillListFields (list, item, artwork);
}

/** fillPlaylistItem with the list's artwork already asked of the library. */
void fillPlaylistFields (CTrackList* list, Playlist* item, const juce::String& artwork)
{
    item->setPlaylistName (list->getName().toRawUTF8());
    item->setInfo (list->getDescription().toRawUTF8());
    fillListFields (list, item, artwork);
}
} // namespace

bool fillAlbumItem (CTrackList* list, Album* item, IRemoteLibrary* library)
{
    jassert (list != nullptr && item != nullptr);
    if (list == nullptr || item == nullptr)
        return false;
    fillAlbumFields (list, item,
                     library != nullptr ? library->getTrackListArtworkPath (list, true, false) : juce::String());
    return true;
}

bool fillPlaylistItem (CTrackList* list, Playlist* item, IRemoteLibrary* library)
{
    jassert (list != nullptr && item != nullptr);
    if (list == nullptr || item == nullptr)
        return false;
    fillPlaylistFields (list, item,
                        library != nullptr ? library->getTrackListArtworkPath (list, false, true) : juce::String());
    return true;
}

bool fillArtistItem (const RemoteArtistNode& artist, Artist* item)
{
    jassert (item != nullptr);
    if (item == nullptr)
        return false;
    item->setArtistName (artist.name.toRawUTF8());
    item->setInfo (artist.description.toRawUTF8());
    item->setArtworkPath (artist.artworkPath.toRawUTF8());
    item->setArtworkID (artist.uuid.toString().toRawUTF8());
    item->setAlbumCount ((int) artist.albums.size());
    item->setTrackCount (artist.childCollections);
    item->setLibraryLocation (serviceWord (artist.location).toRawUTF8());
    item->setAvailable (artist.available);
    if (! artist.albums.empty())
    {
        int tracks = 0;
        for (auto* album : artist.albums)
            tracks += album != nullptr ? album->m_numTracks : 0;
        item->setTrackCount (tracks);
        item->setAlbumCount ((int) artist.albums.size());
    }
    return true;
}

void VeloraRemoteManager::handleGetLocalLibrary (const juce::String& id, const juce::String& index,
                                                 const juce::String& count, const juce::String& sortBy,
                                                 const juce::String& reverseSort, const juce::String& etag,
                                                 const juce::String& filter, int& failed)
{
    debugTrace ("handleGetLocalLibrary enter\n");
    failed = 1;
    // A node id only when the whole text is that number.
    const auto trimmed = id.trim();
    const int node = trimmed.isNotEmpty() && trimmed.containsOnly ("0123456789") ? trimmed.getIntValue() : 0;
    // A local list's stamp names its state: a remote that sends the one it holds is told the list
    // has not changed (the service answers 304) instead of being sent the page again.
    const auto current = node == nodekind::kLocalTracks      ? m_library.getTracksETag()
                         : node == nodekind::kLocalArtists   ? m_library.getArtistsETag()
                         : node == nodekind::kLocalAlbums    ? m_library.getAlbumsETag()
                         : node == nodekind::kLocalPlaylists ? m_library.getPlaylistsETag()
                                                             : juce::String();
    if (current.isNotEmpty() && etag == current)
    {
        failed = kLocalLibraryNotModified;
        return;
    }
    switch (node)
    {
        case nodekind::kLocalTracks:
            getLocalTracks (index, count, sortBy, reverseSort, filter, failed, true);
            break;
        case nodekind::kLocalArtists:
            getLocalArtists (index, count, sortBy, reverseSort, filter, failed, true);
            break;
        case nodekind::kLocalAlbums:
            getLocalAlbums (index, count, sortBy, reverseSort, filter, failed, true);
            break;
        case nodekind::kLocalPlaylists:
            getLocalPlaylists (index, count, sortBy, reverseSort, filter, failed, true);
            break;
        case nodekind::kNewTracks:
        case nodekind::kRecommendedTracks:
        case nodekind::kTopTracks:
        case nodekind::kNewAlbums:
        case nodekind::kRecommendedAlbums:
        case nodekind::kTopAlbums:
        case nodekind::kGenreAlbums:
        case nodekind::kMasterAlbums:
        case nodekind::kNewPlaylists:
        case nodekind::kRecommendedPlaylists:
        case nodekind::kTopPlaylists:
        case nodekind::kGenrePlaylists:
        case nodekind::kMoods:
            // The streaming catalogue is off: its lists answer empty and nothing leaves the machine.
            if (! CAppSettings::getInstance()->getFeatureTidalEnabled())
            {
                libraryService()->setGetLocalLibraryTracks ({}, "", 0, 0);
                failed = 0;
            }
            else if (node == nodekind::kNewTracks || node == nodekind::kRecommendedTracks ||
                     node == nodekind::kTopTracks)
                getTracklistForId (node, index, count, sortBy, reverseSort, filter, failed, true);
            else if (node == nodekind::kNewPlaylists || node == nodekind::kRecommendedPlaylists ||
                     node == nodekind::kTopPlaylists || node == nodekind::kGenrePlaylists || node == nodekind::kMoods)
                getPlaylists (node, index, count, sortBy, reverseSort, filter, failed, true);
            else
                getAlbums (node, index, count, sortBy, reverseSort, filter, failed, true);
            break;
        default:
            break;
    }
    debugTrace ("handleGetLocalLibrary completed\n");
}

void VeloraRemoteManager::getLocalTracks (const juce::String& index, const juce::String& count,
                                          const juce::String& sortBy, const juce::String& reverseSort,
                                          const juce::String& filter, int& failed, bool asLocalLibraryAnswer)
{
    const bool local = showsLocal (filter);
    // One write for the line (the stream wrote each piece on its own).
    debugTrace ("showLocal %d showTIDAL: %d", (int) local,
                (int) (filter.isEmpty() || filter.contains ("tidal") || filter.contains ("all")));
    std::vector<std::shared_ptr<CTrack>> page; // shares the tree's tracks
    int total = 0;
    juce::int64 size = 0;
    const int key = sortBy.getIntValue();
    const bool sorted = key >= 1 && key <= 4;
    if (local)
    {
        // Only the page's own tracks are copied out of the library (in its order), or only the
        // list's uuid and size to check the kept sorted order against: nothing here holds a
        // library lock.
        const auto pick = [&] (juce::int64 n)
        { return sorted ? std::make_pair<juce::int64, juce::int64> (0, 0) : pageOf (index, count, n, true); };
        RemoteTrackPage read;
        if (m_library.getLocalTrackPage (pick, read))
        {
            total = m_library.getNodeTotal (nodekind::kLocalTracks);
            size = read.size;
            if (sorted)
            {
                const auto order = sortedLocalTracks (read, key, sortReverse (reverseSort));
                size = (juce::int64) order->order.size();
                const auto [first, end] = pageOf (index, count, size, true);
                page.assign (order->order.begin() + first, order->order.begin() + end);
            }
            else
                page = std::move (read.tracks);
        }
    }
    sendTrackPage (page, 0, (juce::int64) page.size(), size, total, asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::sendTrackPage (const std::vector<std::shared_ptr<CTrack>>& tracks, juce::int64 first,
                                         juce::int64 end, juce::int64 size, int total, bool asLocalLibraryAnswer)
{
    const auto n = (size_t) juce::jmax<juce::int64> (0, end - first);
    std::vector<CTrack*> shown;
    shown.reserve (n);
    for (auto p = first; p < end; ++p)
        shown.push_back (tracks[(size_t) p].get());
    m_library.markGoneFiles (std::vector<std::shared_ptr<CTrack>> (tracks.begin() + first, tracks.begin() + end));
    const auto artwork = m_library.getTrackArtworkPaths (shown, 1);
    std::vector<Track*> items;
    items.reserve (n);
    for (size_t i = 0; i < n; ++i)
        items.push_back (pageTrackItem (*shown[i], artwork[i]));
    if (asLocalLibraryAnswer)
        libraryService()->setGetLocalLibraryTracks (items, m_library.getTracksETag().toRawUTF8(), (int) size, total);
    else
        libraryService()->setTrackList (items, 0);
    for (auto* item : items)
        item->Release();
}

std::shared_ptr<const VeloraRemoteManager::SortedTracks>
VeloraRemoteManager::sortedLocalTracks (const RemoteTrackPage& read, int key, bool reverse)
{
    const auto stamp = m_library.getTracksETag() + "/" + m_library.getAlbumsETag() + "/" + m_library.getArtistsETag();
    // One sort at a time: a request that finds the order being made waits for it instead of
    // sorting the same list again.
    const std::lock_guard<std::mutex> guard (m_sortedTracksLock);
    auto& cached = m_sortedTracks[{ key, reverse }];
    if (cached != nullptr && cached->source == read.source && cached->stamp == stamp &&
        (juce::int64) cached->order.size() == read.size)
        return cached;
    // A new order, made of the whole list: sorted in a list of its own (tracks shared), so that
    // no list the library handed over is reordered.
    auto fresh = std::make_shared<SortedTracks>();
    fresh->stamp = stamp;
    if (const auto source = m_library.getLocalTrackList())
    {
        CTrackList order;
        order.m_tracks = source->m_tracks;
        sortTracks (&order, key, reverse);
        fresh->source = source->m_uuid;
        fresh->order = std::move (order.m_tracks);
    }
    cached = fresh;
    return fresh;
}

void VeloraRemoteManager::getLocalArtists (const juce::String& index, const juce::String& count, const juce::String&,
                                           const juce::String& reverseSort, const juce::String& filter, int& failed,
                                           bool asLocalLibraryAnswer)
{
    std::vector<RemoteArtistNode> artists;
    int total = 0;
    if (showsLocal (filter))
    {
        artists = m_library.getLocalArtists();
        total = m_library.getNodeTotal (nodekind::kLocalArtists);
    }
    sendArtistPage (std::move (artists), index, count, total, reverseSort, asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::sendArtistPage (std::vector<RemoteArtistNode> artists, const juce::String& index,
                                          const juce::String& count, int total, const juce::String& reverseSort,
                                          bool asLocalLibraryAnswer)
{
    if (artists.size() <= 3000)
        std::stable_sort (artists.begin(), artists.end(),
                          [reverse = sortReverse (reverseSort)] (const RemoteArtistNode& a, const RemoteArtistNode& b)
                          {
                              const int c = naturalCompare (a.name, b.name);
                              return reverse ? c > 0 : c < 0;
                          });
    const auto [first, end] = pageOf (index, count, (juce::int64) artists.size(), false);
    std::vector<Artist*> items;
    for (auto p = first; p < end; ++p)
    {
        auto* item = Artist::getArtist ((VeloraLibraryItemSource) 4, uuidText (artists[(size_t) p].uuid).c_str());
        fillArtistItem (artists[(size_t) p], item);
        items.push_back (item);
    }
    if (asLocalLibraryAnswer)
        libraryService()->setGetLocalLibraryArtists (items, m_library.getArtistsETag().toRawUTF8(),
                                                     (int) artists.size(), total);
    else
        libraryService()->setArtistList (items, 0);
    for (auto* item : items)
        item->Release();
}

namespace
{
/** One page of a node's lists: sorted by sortLists' key (0 keeps their order), then paged. */
std::vector<CTrackList*> pagedLists (std::vector<CTrackList*> lists, const juce::String& index,
                                     const juce::String& count, int sortKey, bool reverse)
{
    if (sortKey != 0)
        sortLists (lists, sortKey, reverse);
    const auto [first, end] = pageOf (index, count, (juce::int64) lists.size(), false);
    return { lists.begin() + first, lists.begin() + end };
}

/** sortLists' key for an album page's sortBy: by name (2) or by artist then name (3). */
int albumSortKey (const juce::String& sortBy)
{
    const int key = sortBy.getIntValue();
    return key == 2 || key == 3 ? key : 0;
}

/** sortLists' key for a playlist page's sortBy: by name (2) or by artist (3). */
int playlistSortKey (const juce::String& sortBy)
{
    const int key = sortBy.getIntValue();
    return key == 2 ? 2 : (key == 3 ? 1 : 0);
}
} // namespace

void VeloraRemoteManager::getLocalAlbums (const juce::String& index, const juce::String& count,
                                          const juce::String& sortBy, const juce::String& reverseSort,
                                          const juce::String& filter, int& failed, bool asLocalLibraryAnswer)
{
    sendLocalListPage (nodekind::kLocalAlbums, showsLocal (filter), index, count, sortBy, reverseSort,
                       asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::getLocalPlaylists (const juce::String& index, const juce::String& count,
                                             const juce::String& sortBy, const juce::String& reverseSort,
                                             const juce::String& filter, int& failed, bool asLocalLibraryAnswer)
{
    sendLocalListPage (nodekind::kLocalPlaylists, showsLocal (filter), index, count, sortBy, reverseSort,
                       asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::sendLocalListPage (int nodeId, bool local, const juce::String& index,
                                             const juce::String& count, const juce::String& sortBy,
                                             const juce::String& reverseSort, bool asLocalLibraryAnswer)
{
    const bool albums = nodeId == nodekind::kLocalAlbums;
    const int key = albums ? albumSortKey (sortBy) : playlistSortKey (sortBy);
    std::vector<std::shared_ptr<CTrackList>> copies;
    juce::int64 size = 0;
    if (local && ! readLocalListPage (nodeId, key, sortReverse (reverseSort), index, count, copies, size))
    {
        // The node changed under each try: the page is made from copies of all its lists.
        copies = m_library.getLocalLists (nodeId);
        const int total = m_library.getNodeTotal (nodeId);
        if (albums)
            sendAlbumPage (pointersOf (copies), index, count, total, sortBy, reverseSort, asLocalLibraryAnswer);
        else
            sendPlaylistPage (pointersOf (copies), index, count, total, sortBy, reverseSort, asLocalLibraryAnswer);
        return;
    }
    const int total = local ? m_library.getNodeTotal (nodeId) : 0;
    if (albums)
        sendAlbumItems (pointersOf (copies), size, total, asLocalLibraryAnswer);
    else
        sendPlaylistItems (pointersOf (copies), size, total, asLocalLibraryAnswer);
}

bool VeloraRemoteManager::readLocalListPage (int nodeId, int sortKey, bool reverse, const juce::String& index,
                                             const juce::String& count,
                                             std::vector<std::shared_ptr<CTrackList>>& copies, juce::int64& size)
{
    if (sortKey == 0)
        return m_library.getLocalListsAt (
            nodeId, nullptr,
            [&] (juce::int64 n)
            {
                const auto [first, end] = pageOf (index, count, n, false);
                std::vector<RemoteListAt> wanted;
                for (auto p = first; p < end; ++p)
                    wanted.push_back ({ (std::size_t) p, juce::Uuid::null() });
                return wanted;
            },
            copies, size);
    // The kept order, then (when the node no longer matches it) a new one.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto order = sortedLocalLists (nodeId, sortKey, reverse, attempt > 0);
        bool sameSize = true;
        const auto pick = [&] (juce::int64 n)
        {
            std::vector<RemoteListAt> wanted;
            sameSize = n == (juce::int64) order->order.size();
            if (! sameSize)
                return wanted;
            const auto [first, end] = pageOf (index, count, n, false);
            wanted.assign (order->order.begin() + first, order->order.begin() + end);
            return wanted;
        };
        if (m_library.getLocalListsAt (nodeId, &order->read, pick, copies, size) && sameSize)
            return true;
    }
    copies.clear();
    return false;
}

std::shared_ptr<const VeloraRemoteManager::SortedLists> VeloraRemoteManager::sortedLocalLists (int nodeId, int sortKey,
                                                                                               bool reverse, bool renew)
{
    // Whether the kept order still holds is asked by the page's read, under the library's lock.
    const std::lock_guard<std::mutex> guard (m_sortedTracksLock);
    auto& cached = m_sortedLists[std::make_tuple (nodeId, sortKey, reverse)];
    if (! renew && cached != nullptr)
        return cached;
    auto read = m_library.getLocalListKeys (nodeId);
    const auto& keys = read.keys;
    std::vector<std::size_t> positions (keys.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
        positions[i] = i;
    // The order sortLists gives the lists themselves.
    std::stable_sort (positions.begin(), positions.end(),
                      [&] (std::size_t a, std::size_t b)
                      {
                          const int c =
                              compareLists (sortKey, keys[a].name, keys[a].artist, keys[b].name, keys[b].artist);
                          return reverse ? c > 0 : c < 0;
                      });
    auto fresh = std::make_shared<SortedLists>();
    fresh->order.reserve (positions.size());
    for (auto p : positions)
        fresh->order.push_back ({ p, keys[p].uuid });
    fresh->read = std::move (read);
    cached = fresh;
    return fresh;
}

void VeloraRemoteManager::sendAlbumPage (const std::vector<CTrackList*>& lists, const juce::String& index,
                                         const juce::String& count, int total, const juce::String& sortBy,
                                         const juce::String& reverseSort, bool asLocalLibraryAnswer)
{
    sendAlbumItems (pagedLists (lists, index, count, albumSortKey (sortBy), sortReverse (reverseSort)),
                    (juce::int64) lists.size(), total, asLocalLibraryAnswer);
}

void VeloraRemoteManager::sendAlbumItems (const std::vector<CTrackList*>& page, juce::int64 size, int total,
                                          bool asLocalLibraryAnswer)
{
    // The page's covers are asked of the library together (one read of the tree for them all).
    const auto artwork = m_library.getTrackListArtworkPaths (page, true, false);
    sendListItems<Album> (
        page,
        [&artwork] (CTrackList* list, std::size_t i)
        {
            auto* item = Album::getAlbum ((VeloraLibraryItemSource) 4, uuidText (list->m_uuid).c_str());
            fillAlbumFields (list, item, artwork[i]);
            return item;
        },
        [&] (std::vector<Album*>& items)
        {
            if (asLocalLibraryAnswer)
                libraryService()->setGetLocalLibraryAlbums (items, m_library.getAlbumsETag().toRawUTF8(), (int) size,
                                                            total);
            else
                libraryService()->setAlbumList (items, 0);
        });
}

void VeloraRemoteManager::sendPlaylistPage (const std::vector<CTrackList*>& lists, const juce::String& index,
                                            const juce::String& count, int total, const juce::String& sortBy,
                                            const juce::String& reverseSort, bool asLocalLibraryAnswer)
{
    sendPlaylistItems (pagedLists (lists, index, count, playlistSortKey (sortBy), sortReverse (reverseSort)),
                       (juce::int64) lists.size(), total, asLocalLibraryAnswer);
}

void VeloraRemoteManager::sendPlaylistItems (const std::vector<CTrackList*>& page, juce::int64 size, int total,
                                             bool asLocalLibraryAnswer)
{
    const auto artwork = m_library.getTrackListArtworkPaths (page, false, true);
    sendListItems<Playlist> (
        page,
        [&artwork] (CTrackList* list, std::size_t i)
        {
            auto* item = Playlist::getPlaylist ((VeloraLibraryItemSource) 4, uuidText (list->m_uuid).c_str());
            fillPlaylistFields (list, item, artwork[i]);
            return item;
        },
        [&] (std::vector<Playlist*>& items)
        {
            if (asLocalLibraryAnswer)
                libraryService()->setGetLocalLibraryPlaylists (items, m_library.getPlaylistsETag().toRawUTF8(),
                                                               (int) size, total);
            else
                libraryService()->setPlaylistList (items);
        });
}

//==============================================================================
// The streaming catalogue's lists.

namespace
{

/** How far a catalogue list is loaded for a page: index 0 with count 500 asks for all of it. */
int catalogueLoadTarget (const juce::String& index, const juce::String& count)
{
    const int first = index.getIntValue(), n = count.getIntValue();
    if (first == 0 && n == 500)
        return std::numeric_limits<int>::max();
    return (int) juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                            (juce::int64) first + n);
}

const char* catalogueListName (int id)
{
    switch (id)
    {
        case nodekind::kNewTracks:
            return "New Tracks";
        case nodekind::kRecommendedTracks:
            return "Recommended Tracks";
        case nodekind::kTopTracks:
            return "Top 20 Tracks";
        case nodekind::kNewAlbums:
            return "New Albums";
        case nodekind::kRecommendedAlbums:
            return "Recommended Albums";
        case nodekind::kTopAlbums:
            return "Top 20 Albums";
        case nodekind::kGenreAlbums:
            return "Genre Albums";
        case nodekind::kMasterAlbums:
            return "Master Albums";
        case nodekind::kNewPlaylists:
            return "New Playlists";
        case nodekind::kRecommendedPlaylists:
            return "Recommended Playlists";
        case nodekind::kTopPlaylists:
            return "Top 20 Playlists";
        case nodekind::kGenrePlaylists:
            return "Genre Playlists";
        case nodekind::kMoods:
            return "Moods";
        default:
            return nullptr;
    }
}
} // namespace

void VeloraRemoteManager::getTracklistForId (int id, const juce::String& index, const juce::String& count,
                                             const juce::String& sortBy, const juce::String& reverseSort,
                                             const juce::String&, int& failed, bool asLocalLibraryAnswer)
{
    debugTrace ("getTracklistForId: index %d, count %d\n", index.getIntValue(), count.getIntValue());
    const bool named = id == nodekind::kNewTracks || id == nodekind::kRecommendedTracks || id == nodekind::kTopTracks;
    int total = 0;
    auto source = m_library.loadCatalogueTracks (id, named ? catalogueListName (id) : "Tracks",
                                                 catalogueLoadTarget (index, count), total);
    CTrackList copy; // shares the tracks; sorting it never reorders the catalogue's list
    if (source != nullptr)
        copy.m_tracks = source->m_tracks;
    const int key = sortBy.getIntValue();
    if (key >= 1 && key <= 4)
        sortTracks (&copy, key, sortReverse (reverseSort));
    const auto size = (juce::int64) copy.m_tracks.size();
    const auto [first, end] = pageOf (index, count, size, true);
    sendTrackPage (copy.m_tracks, first, end, size, total, asLocalLibraryAnswer);
    copy.m_tracks.clear();
    failed = 0;
}

void VeloraRemoteManager::getAlbums (int id, const juce::String& index, const juce::String& count,
                                     const juce::String& sortBy, const juce::String& reverseSort, const juce::String&,
                                     int& failed, bool asLocalLibraryAnswer)
{
    debugTrace ("getAlbums: id: %d index %d, count %d\n", id, index.getIntValue(), count.getIntValue());
    const bool named = id == nodekind::kNewAlbums || id == nodekind::kRecommendedAlbums || id == nodekind::kTopAlbums ||
                       id == nodekind::kGenreAlbums || id == nodekind::kMasterAlbums;
    int total = 0;
    const auto copies = m_library.loadCatalogueLists (id, named ? catalogueListName (id) : "Albums",
                                                      catalogueLoadTarget (index, count), total);
    sendAlbumPage (pointersOf (copies), index, count, total, sortBy, reverseSort, asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::getPlaylists (int id, const juce::String& index, const juce::String& count,
                                        const juce::String& sortBy, const juce::String& reverseSort,
                                        const juce::String&, int& failed, bool asLocalLibraryAnswer)
{
    debugTrace ("getPlaylists: id: %d index %d, count %d\n", id, index.getIntValue(), count.getIntValue());
    const bool named = id == nodekind::kNewPlaylists || id == nodekind::kRecommendedPlaylists ||
                       id == nodekind::kTopPlaylists || id == nodekind::kGenrePlaylists || id == nodekind::kMoods;
    int total = 0;
    const auto copies = m_library.loadCatalogueLists (id, named ? catalogueListName (id) : "Playlists",
                                                      catalogueLoadTarget (index, count), total);
    sendPlaylistPage (pointersOf (copies), index, count, total, sortBy, reverseSort, asLocalLibraryAnswer);
    failed = 0;
}

void VeloraRemoteManager::getArtists (int id, const juce::String& index, const juce::String& count, const juce::String&,
                                      const juce::String& reverseSort, const juce::String&, int& failed,
                                      bool asLocalLibraryAnswer)
{
    debugTrace ("getArtists: id: %d index %d, count %d\n", id, index.getIntValue(), count.getIntValue());
    int total = 0;
    auto artists = m_library.loadCatalogueArtists (id, catalogueLoadTarget (index, count), total);
    sendArtistPage (std::move (artists), index, count, total, reverseSort, asLocalLibraryAnswer);
    failed = 0;
}

namespace
{
/** The catalogue category a browsing request's source names, for tracks, albums or playlists. */
int categoryOf (int source, char kind)
{
    static const std::map<int, std::array<int, 3>> table = {
        { 0, { nodekind::kNewTracks, nodekind::kNewAlbums, nodekind::kNewPlaylists } },
        { 1, { nodekind::kRecommendedTracks, nodekind::kRecommendedAlbums, nodekind::kRecommendedPlaylists } },
        { 2, { nodekind::kTopTracks, nodekind::kTopAlbums, nodekind::kTopPlaylists } },
        { 9, { nodekind::kNewTracks, nodekind::kMasterAlbums, nodekind::kNewPlaylists } }
    };
    const auto it = table.find (source);
    const auto& row = it != table.end()
                          ? it->second
                          : std::array<int, 3>{ nodekind::kNewTracks, nodekind::kNewAlbums, nodekind::kNewPlaylists };
    return row[kind == 't' ? 0 : (kind == 'a' ? 1 : 2)];
}

/** A catalogue node needs a load for a page when it holds fewer entries than the page reaches
    and the catalogue has more (both compared as unsigned, as negative numbers never page). */
bool pageNeedsLoad (int index, int count, int held, int total)
{
    return (juce::uint32) (index + count) > (juce::uint32) held && (juce::uint32) total > (juce::uint32) held;
}
} // namespace

void VeloraRemoteManager::startCatalogueLoad (int category, int offset)
{
    auto* notify = m_library.getNotifyParams();
    write (get (notify, kDoneScanning), 0);
    write (get (notify, kRemoteCalling), 1);
    m_library.requestCatalogueCategory (category, offset);
}

bool VeloraRemoteManager::catalogueListsForPage (int category, int index, int count, int source,
                                                 std::vector<std::shared_ptr<CTrackList>>& lists)
{
    int total = 0;
    juce::String etag;
    const bool found = m_library.findCatalogueCollection (category, lists, total, etag);
    const int n = (int) lists.size();
    if (found && ! pageNeedsLoad (index, count, n, total) && ! (index == 0 && etag.isEmpty()))
        return true;
    setPendingListRequest (category, index, count, source);
    startCatalogueLoad (category, n);
    return false;
}

void VeloraRemoteManager::onTrackListRequested (int& index, int& count, int& source)
{
    // Only the local library is offered while the streaming catalogue is switched off.
    if (source == 4 || ! CAppSettings::getInstance()->getFeatureTidalEnabled())
    {
        int failed = 0;
        getLocalTracks (juce::String (index), juce::String (count), "1", "0", "all", failed, false);
        return;
    }
    const int category = categoryOf (source, 't');
    auto list = m_library.findCatalogueTrackList (category);
    if (list == nullptr)
    {
        if (index == 0)
        {
            setPendingListRequest (category, 0, count, source);
            startCatalogueLoad (category, 0);
        }
        return;
    }
    std::vector<std::shared_ptr<CTrack>> tracks;
    int total = 0;
    tracks = list->m_tracks;
    total = list->m_totalNumberOfItems;
    const int n = (int) tracks.size();
    if (pageNeedsLoad (index, count, n, total))
    {
        setPendingListRequest (category, index, count, source);
        startCatalogueLoad (category, n);
        return;
    }
    debugTrace ("onTrackListRequested prepare to return %d tracks", count);
    std::vector<Track*> items;
    for (juce::int64 p = juce::jmax (0, index); p < n && p < (juce::int64) index + count; ++p)
    {
        auto* track = tracks[(size_t) p].get();
        auto* item = Track::getTrack ((VeloraLibraryItemSource) source, uuidText (track->m_uuid).c_str());
        fillTrackItem (track, item, &m_library);
        items.push_back (item);
    }
    debugTrace ("onTrackListRequested return %d tracks", count);
    libraryService()->setTrackList (items, index);
    for (auto* item : items)
        item->Release();
}

void VeloraRemoteManager::onAlbumListRequested (int& index, int& count, int& source)
{
    debugTrace ("XB: onAlbumListRequested: fromIndex %d, count %d", index, count);
    if (! CAppSettings::getInstance()->getFeatureTidalEnabled())
        source = 4;
    if (source == 4)
    {
        int failed = 0;
        getLocalAlbums (juce::String (index), juce::String (count), "1", "0", "all", failed, false);
        return;
    }
    std::vector<std::shared_ptr<CTrackList>> lists;
    if (! catalogueListsForPage (categoryOf (source, 'a'), index, count, source, lists))
    {
        libraryService()->setAlbumList ({}, index);
        return;
    }
    const int n = (int) lists.size();
    std::vector<Album*> items;
    if (n == 0)
    {
        items.push_back (Album::getAlbum ((VeloraLibraryItemSource) source, ""));
        fillNoAlbumItem (items.back());
        debugTrace ("onAlbumListRequested returning empty albums");
    }
    else
    {
        debugTrace ("onAlbumListRequested returning %d albums", count);
        for (juce::int64 p = juce::jmax (0, index); p < n && p < (juce::int64) index + count; ++p)
        {
            auto* list = lists[(size_t) p].get(); // the request's own copy
            items.push_back (Album::getAlbum ((VeloraLibraryItemSource) source, uuidText (list->m_uuid).c_str()));
            fillAlbumItem (list, items.back(), &m_library);
        }
    }
    libraryService()->setAlbumList (items, index);
    for (auto* item : items)
        item->Release();
}

void VeloraRemoteManager::onArtistListRequested (int& index, int& count, int&)
{
    debugTrace ("XB: onArtistListRequested");
    int failed = 0;
    getLocalArtists (juce::String (index), juce::String (count), "1", "0", "all", failed, false);
}

void VeloraRemoteManager::onPlaylistListRequested (int& index, int& count, int& source)
{
    debugTrace ("XB: onPlaylistListRequested");
    // As with tracks, only the local library is offered while the catalogue is switched off.
    if (source == 4 || ! CAppSettings::getInstance()->getFeatureTidalEnabled())
    {
        int failed = 0;
        getLocalPlaylists (juce::String (index), juce::String (count), "1", "0", "all", failed, false);
        return;
    }
    std::vector<std::shared_ptr<CTrackList>> lists;
    if (! catalogueListsForPage (categoryOf (source, 'p'), index, count, source, lists))
        return;
    const int n = (int) lists.size();
    const juce::int64 end = n <= (juce::int64) index + count ? n : (juce::int64) index + count;
    debugTrace ("onPlaylistListRequested prepare to return %d playlists", (int) end);
    std::vector<Playlist*> items;
    for (juce::int64 p = juce::jmax (0, index); p < end; ++p)
    {
        auto* list = lists[(size_t) p].get(); // the request's own copy
        items.push_back (Playlist::getPlaylist ((VeloraLibraryItemSource) source, uuidText (list->m_uuid).c_str()));
        fillPlaylistItem (list, items.back(), &m_library);
    }
    debugTrace ("onPlaylistListRequested returning %d playlists", n);
    libraryService()->setPlaylistList (items);
    for (auto* item : items)
        item->Release();
}

void VeloraRemoteManager::deletePlaylist (const juce::String& id, int& failed)
{
    // The library leaves the flag as it was when no playlist of that id was deleted.
    failed = 1;
    m_library.deleteLocalPlaylist (id, failed);
}

void VeloraRemoteManager::addItemToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed)
{
    m_library.addTrackToPlaylist (playlistId, itemId, failed);
}

void VeloraRemoteManager::moveItemInPlaylist (const juce::String& playlistId, const juce::String& itemId,
                                              int toPosition, int& failed)
{
    // The library leaves the flag as it was when nothing moved: such a request fails.
    failed = 1;
    m_library.reorderTrackInPlaylist (playlistId, itemId, toPosition, failed);
}

//==============================================================================
// A picture is asked for by the id of its item: a track, an album, a playlist, an artist or
// another node of the library, or a track of the player's own list (which may have left the
// library). The items' own answers carry their pictures, so nothing is sent here; an id that
// names no item fails.

bool VeloraRemoteManager::onArtworkRequested (const juce::String& id)
{
    debugTrace ("XB: onArtworkRequested: %s", id.toRawUTF8());
    if (id.isEmpty())
        return false;
    std::vector<std::shared_ptr<CTrackList>> albums;
    int selected = -1;
    if (m_library.findTrackById (id) != nullptr || m_library.findTrackListById (id) != nullptr ||
        m_library.findArtist (id, albums, selected))
        return true;
    // The player's lock is taken only after the library's answers: the library's locks come first.
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return false;
    const CRankedLock::ScopedLockType lock (fp->getLock());
    const auto& list = fp->getTrackList();
    for (int i = 0; i < list.getNumTracks(); ++i)
        if (list.getTrack (i)->m_uuid.toString() == id)
            return true;
    return false;
}

//==============================================================================
// The current track and the play-next list come from the player's own list.

void VeloraRemoteManager::onTrackRequested (const juce::String& id)
{
    debugTrace ("XB: onTrackRequested: TrackId %s", id.toRawUTF8());
    auto* fp = getFilePlayer();
    // The track the id names: the player's own entry when it holds one (its facts as played), else
    // the library's; without an id, the current track. An id that names nothing answers nothing.
    CTrackPtr shown;
    if (fp != nullptr)
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        auto& list = fp->getTrackList();
        CTrack* track = nullptr;
        if (id.isEmpty())
            track = list.getTrack (readInt (get (fp, FP::kCurrentFile), -1));
        else
            for (int i = 0; i < list.getNumTracks() && track == nullptr; ++i)
                if (list.getTrack (i)->m_uuid.toString() == id)
                    track = list.getTrack (i);
        if (track != nullptr)
            shown.reset (CTrack::createCopy (track));
    }
    if (shown == nullptr && id.isNotEmpty())
        shown = m_library.findTrackById (id);
    if (shown == nullptr)
        return;
    const auto uuid = shown->m_uuid.toString();
    auto* item = Track::getTrack ((VeloraLibraryItemSource) 0, uuid.toRawUTF8());
    // The fields every track item carries (the library's album and artist ids, disc and rate among
    // them), as the list pages have them.
    fillTrackItem (shown.get(), item, nullptr);
    item->setArtworkID (uuid.toRawUTF8());
    // The picture is asked of the library after the player's lock is let go: the library's locks
    // come before the player's. It is asked for a copy of the track: the library writes the
    // picture's paths into the track it is given, which request threads read under the player's
    // lock in the player's own.
    item->setArtworkPath (m_library.getTrackArtworkPath (shown.get(), 0).toRawUTF8());
    libraryService()->setTrackInfo (item);
    item->Release();
}

void VeloraRemoteManager::onPlaynextListRequested()
{
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    std::vector<Track*> items;
    std::vector<CTrackPtr> shown;
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        auto& list = fp->getTrackList();
        const int current = readInt (get (fp, FP::kCurrentFile), -1);
        const int n = list.getNumTracks();
        debugTrace ("onPlaynextListRequested, fp tracklist = %s, %d %d", list.getName().toRawUTF8(), n, current);
        if (current < 0 || current >= n)
            return;
        for (int i = 0; i < n; ++i)
            if (auto* track = list.getTrack (i))
            {
                const auto uuid = track->m_uuid.toString();
                auto* item = Track::getTrack ((VeloraLibraryItemSource) 0, uuid.toRawUTF8());
                item->setTrackName (track->getTitle().toRawUTF8());
                shown.emplace_back (CTrack::createCopy (track));
                item->setArtworkID (uuid.toRawUTF8());
                item->setDuration ((int) (track->EndPosition - track->StartPosition));
                item->setAvailable (track->m_available);
                item->setLibraryLocation (serviceWord (track->m_libraryLocation).toRawUTF8());
                item->setArtistID (track->getTidalArtistId().toRawUTF8());
                item->setAlbumID (track->getTidalAlbumId().toRawUTF8());
                items.push_back (item);
            }
    }
    // The picture is asked of the library after the player's lock is let go: the library's locks
    // come before the player's. They are asked for copies: the library writes the pictures' paths
    // into the tracks it is given, which request threads read under the player's lock.
    for (size_t i = 0; i < items.size(); ++i)
        items[i]->setArtworkPath (m_library.getTrackArtworkPath (shown[i].get(), 0).toRawUTF8());
    if (items.empty())
        return;
    libraryService()->setPlaynextList (items);
    for (auto* item : items)
        item->Release();
}
