// The bridge's answers from the streaming catalogue: genres, moods and the user's catalogue
// playlists. The genre and mood requests load their content before they answer (no pending
// request); the loads run on the request's thread and never hold the message thread.

#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteParams.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/LibraryNodeKinds.h"

#include <limits>

using namespace remoteparam;

namespace
{
std::string uuidText (const juce::Uuid& uuid)
{
    return uuid.toString().toStdString();
}

// Releases each item once and empties the vector, so no released pointer stays behind in it. The
// request handlers call it only after the service call that takes the items, because the pointers
// must not be used from here on.
template <typename Item> void releaseItems (std::vector<Item*>& items)
{
    for (auto* item : items)
        item->Release();
    items.clear();
}

/** A genre list's or mood list's entries as items of one kind. */
template <typename Item, typename Make, typename Name>
std::vector<Item*> entryItems (const std::vector<RemoteCatalogueEntry>& entries, Make make, Name setName)
{
    // Item appears in no parameter from which it could be deduced, so callers name it:
    // entryItems<Genre> or entryItems<Mood>. setName is a pointer to a member function, which lets
    // one loop serve both setGenreName and setMoodName.
    std::vector<Item*> items;
    for (auto& entry : entries)
    {
        // The temporary string lives until the end of this statement, so the pointer from c_str()
        // is good for the call but must not be kept in a variable.
        auto* item = make (uuidText (entry.uuid).c_str());
        (item->*setName) (entry.name.toRawUTF8());
        item->setArtworkPath (entry.artworkPath.toRawUTF8());
        item->setArtworkID (uuidText (entry.uuid).c_str());
        items.push_back (item);
    }
    return items;
}
} // namespace

// Needs both the switch and a user name. handleGetAlbumInfo and handleSearchTidal ask this before
// they turn to the catalogue; onCreatePlaylist and addToCatalogueFavourites test the switch alone.
bool VeloraRemoteManager::isTidalUserSet()
{
    auto* settings = CAppSettings::getInstance();
    return settings->getFeatureTidalEnabled() && settings->getTidalUserName().isNotEmpty();
}

void VeloraRemoteManager::onGenreListRequested()
{
    debugTrace ("XB: onGenreListRequested");
    // No entries give an empty vector, and that is still sent, so the request gets an answer with
    // an empty list.
    auto items = entryItems<Genre> (m_library.loadCatalogueGenres(), &Genre::getGenre, &Genre::setGenreName);
    libraryService()->setGenreList (items);
    releaseItems (items);
}

// Index and count serve only to work out how far the genre must be loaded. The answer then carries
// every playlist and album the load put into genre, not a slice that starts at index. When the
// load fails, no answer is sent.
void VeloraRemoteManager::onGenreRequested (int index, int count, const juce::String& id)
{
    debugTrace ("XB: onGenreRequested");
    RemoteCatalogueGenre genre;
    // The sum is made in 64 bits and then clamped, because index + count could overflow an int.
    // Index 20 with count 10 gives 30; index 2147483647 with count 1 gives 2147483648, which is
    // clamped back to 2147483647.
    const auto upTo = (int) juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                                       (juce::int64) index + count);
    if (! m_library.loadCatalogueGenre (id, upTo, genre))
        return;
    // Two uuids are in play: the item is identified by the genre's playlists node, while its
    // artwork ID below is the genre's own uuid. Swapping them would change the id that remotes
    // receive for the genre.
    auto* item = Genre::getGenre (uuidText (genre.playlistsNodeUuid).c_str());
    item->setGenreName (genre.name.toRawUTF8());
    item->setArtworkPath (genre.artworkPath.toRawUTF8());
    item->setArtworkID (uuidText (genre.genreUuid).c_str());

    debugTrace ("onGenreRequested returning %d playlists", (int) genre.playlists.size());
    std::vector<Playlist*> playlists;
    for (auto& copy : genre.playlists)
    {
        // A borrowed pointer: genre owns the copies and lives to the end of the method, so list
        // must not outlive it.
        auto* list = copy.get();
        auto* playlist = Playlist::getPlaylist ((VeloraLibraryItemSource) 5, uuidText (list->m_uuid).c_str());
        fillPlaylistItem (list, playlist, &m_library);
        playlists.push_back (playlist);
    }
    item->setPlaylists (playlists);

    debugTrace ("onGenreRequested returning %d albums", (int) genre.albums.size());
    std::vector<Album*> albums;
    for (auto& copy : genre.albums)
    {
        auto* list = copy.get();
        auto* album = Album::getAlbum ((VeloraLibraryItemSource) 5, uuidText (list->m_uuid).c_str());
        album->setAlbumName (list->getName().toRawUTF8());
        album->setInfo (list->getDescription().toRawUTF8());
        album->setArtworkPath (m_library.getTrackListArtworkPath (list, true, false).toRawUTF8());
        album->setArtworkID (uuidText (list->m_uuid).c_str());
        album->setDuration (list->m_duration);
        album->setTrackCount (list->m_numTracks);
        album->setLibraryLocation (serviceWord (list->m_libraryLocation).toRawUTF8());
        album->setAvailable (list->m_available);
        albums.push_back (album);
    }
    item->setAlbums (albums);

    // The genre goes out only once both lists are set on it. The playlists, the albums and the
    // genre item are released after this call, since releasing them earlier could leave the
    // service reading freed items.
    libraryService()->setGenre (item);
    releaseItems (playlists);
    releaseItems (albums);
    item->Release();
}

void VeloraRemoteManager::onMoodListRequested()
{
    debugTrace ("XB: onMoodListRequested");
    const auto moods = m_library.loadCatalogueMoods();
    debugTrace ("onMoodListRequested returning %d moods", (int) moods.size());
    auto items = entryItems<Mood> (moods, &Mood::getMood, &Mood::setMoodName);
    libraryService()->setMoodList (items);
    releaseItems (items);
}

// The mood's lists are answered as a plain playlist list through setPlaylistList. A failed load
// sends nothing, while a mood that loads without lists sends an empty one.
void VeloraRemoteManager::onMoodRequested (const juce::String& id)
{
    debugTrace ("XB: onMoodRequested");
    std::vector<std::shared_ptr<CTrackList>> lists;
    if (! m_library.loadCatalogueMood (id, lists))
        return;
    // Fetched once before the loop, as the same default serves each list without a picture.
    const auto fallback = m_host.getDefaultAlbumArtPath();
    std::vector<Playlist*> items;
    for (auto& copy : lists)
    {
        auto* list = copy.get();
        auto* item = Playlist::getPlaylist ((VeloraLibraryItemSource) 3, uuidText (list->m_uuid).c_str());
        item->setPlaylistName (list->getName().toRawUTF8());
        // The mood's own picture (web address, then file), else the default album picture.
        auto artwork = list->getArtworkUrl();
        if (artwork.isEmpty())
            artwork = list->getLocalImageFile();
        item->setArtworkPath ((artwork.isNotEmpty() ? artwork : fallback).toRawUTF8());
        item->setArtworkID (uuidText (list->m_uuid).c_str());
        item->setDuration (list->m_duration);
        item->setTrackCount (list->m_numTracks);
        item->setLibraryLocation (serviceWord (list->m_libraryLocation).toRawUTF8());
        items.push_back (item);
    }
    libraryService()->setPlaylistList (items);
    releaseItems (items);
}

void VeloraRemoteManager::onCreatePlaylist (const juce::String& name)
{
    // With the catalogue switched on the playlist is the account's; without it, a playlist of the
    // user's own, as createPlaylist makes (the route has no answer, so a refused name is logged).
    if (CAppSettings::getInstance()->getFeatureTidalEnabled())
    {
        m_library.createCataloguePlaylist (name);
        return;
    }
    // Receives the reason from createLocalPlaylist: kPlaylistNameUnreadable, kPlaylistNameExists,
    // or -2 when the library adds nothing for another reason. Here it reaches only the trace.
    int failed = 0;
    if (createLocalPlaylist (name, failed) == nullptr)
        debugTrace ("XB: onCreatePlaylist: no playlist made (%d)", failed);
}

void VeloraRemoteManager::onDeletePlaylist (const juce::String& id)
{
    m_library.removeCataloguePlaylist (id);
}

void VeloraRemoteManager::onDeleteMyPlaylist (const juce::String& id)
{
    debugTrace ("onDeleteMyPlaylist: %s", id.toRawUTF8());
    if (m_library.findTrackListById (id) == nullptr)
        debugTrace ("XB: onDeleteMyPlaylist: no playlist has the id %s", id.toRawUTF8());
}

void VeloraRemoteManager::addToCatalogueFavourites (int node, const juce::String& id)
{
    // These words are used only in the trace. Any node other than tracks, artists or albums gets
    // the playlist wording.
    const char* operation = node == nodekind::kMyTracks    ? "addTrackToMyTrack"
                            : node == nodekind::kMyArtists ? "addArtistToMyArtist"
                            : node == nodekind::kMyAlbums  ? "addAlbumToMyAlbum"
                                                           : "addPlaylistToMyPlaylist";
    const char* what = node == nodekind::kMyTracks    ? "trackId"
                       : node == nodekind::kMyArtists ? "artistId"
                       : node == nodekind::kMyAlbums  ? "albumId"
                                                      : "playlistId";
    debugTrace ("XB: %s: %s %s", operation, what, id.toRawUTF8());
    // Nothing reaches the account, and the tree keeps no favourite it could not post, while the
    // catalogue is switched off.
    if (! CAppSettings::getInstance()->getFeatureTidalEnabled())
        return;
    auto target = id;
    // What must be known beforehand depends on the kind: a track or playlist has to be found in
    // the library, an artist id is passed on without a lookup, and an album may be found or not.
    if (node == nodekind::kMyTracks && m_library.findTrackById (id) == nullptr)
    {
        debugTrace ("XB: %s: no track has the id %s", operation, id.toRawUTF8());
        return;
    }
    if (node == nodekind::kMyPlaylists || node == nodekind::kMyAlbums)
    {
        auto list = m_library.findTrackListById (id);
        if (list == nullptr && node == nodekind::kMyPlaylists)
        {
            debugTrace ("XB: %s: no playlist has the id %s", operation, id.toRawUTF8());
            return;
        }
        // An album of the library is posted by its catalogue id; any other id is posted as it came.
        if (list != nullptr && node == nodekind::kMyAlbums)
            target = list->TidalAlbumId;
    }
    // Both values are written before the catalogue call, in the same order as ahead of the other
    // catalogue loads, so that anything reading them during the call already sees it as under way.
    auto* notify = m_library.getNotifyParams();
    write (get (notify, kDoneScanning), 0);
    write (get (notify, kRemoteCalling), 1);
    m_library.addCatalogueFavourite (node, target);
}
