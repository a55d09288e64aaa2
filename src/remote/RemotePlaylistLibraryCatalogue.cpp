// The adapter's streaming-catalogue half: genres, moods, category lists, user playlists and
// albums of the catalogue, loaded by the library's page loaders on the calling (request) thread.
// A first page has its node emptied on the message thread, so these loads never hold the message
// thread themselves; each gives up after its time limit.

#include "remote/RemotePlaylistLibrary.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"

#include "library/VLXPlaylistManager.h"

#include "tidal/CVLXPlaylistPostTidal.h"

#include <atomic>
#include <memory>

namespace
{
constexpr int kCatalogueLocation = 1;
// A removal waits this long for the message thread; the removal itself still happens.
constexpr int kRemovalWaitMs = 10000;

bool catalogueOn()
{
    return CAppSettings::getInstance()->getFeatureTidalEnabled();
}

int storedTotal (CTrackList* list, VLXPlaylistCollection* collection)
{
    if (list != nullptr)
    {
        const juce::ScopedLock lock (list->m_lock);
        return list->m_totalNumberOfItems;
    }
    const juce::ScopedLock lock (collection->m_lock);
    return collection->m_totalNumberOfItems;
}

/** A request's own copy of a catalogue list (tracks copied too; catalogue lists hold few). */
std::shared_ptr<CTrackList> listCopy (CTrackList& list)
{
    auto copy = std::make_shared<CTrackList>();
    const juce::ScopedLock lock (list.m_lock);
    copy->copyFrom (&list, false, -1);
    return copy;
}

/** Copies of a node's lists; call with the tree lock held. A reload frees a node's lists under
    the tree lock and the node's own, so none is freed while it is copied, and the request reads
    its copies at leisure. */
std::vector<std::shared_ptr<CTrackList>> listCopies (VLXPlaylistCollection* collection)
{
    std::vector<std::shared_ptr<CTrackList>> copies;
    if (collection == nullptr)
        return copies;
    const juce::ScopedLock lock (collection->m_lock);
    for (auto* list : collection->m_trackLists)
        copies.push_back (listCopy (*list));
    return copies;
}

/** The artwork of a genre or a mood playlist: its web address, else its own picture file, else
    the default album picture. */
juce::String ownArtwork (const CPlaylistItem& item, const juce::String& fallback)
{
    if (item.m_artworkUrl.isNotEmpty())
        return item.m_artworkUrl;
    if (item.m_localImageFile.isNotEmpty())
        return item.m_localImageFile;
    return fallback;
}
} // namespace

RemotePlaylistLibrary::RemotePlaylistLibrary (VLXPlaylistManager& manager) : m_manager (manager) {}

RemotePlaylistLibrary::~RemotePlaylistLibrary() = default;

VLXPlaylistCollection* RemotePlaylistLibrary::catalogueCollection (const juce::String& name, int nodeId)
{
    return m_manager.withTree (
        [&]
        {
            auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
            return m_manager.getOrCreateCollection (tidal, name, nodeId);
        });
}

std::vector<RemoteCatalogueEntry> RemotePlaylistLibrary::catalogueEntries (VLXPlaylistCollection* parent)
{
    // Under the tree lock: a reload of the node frees its children under it.
    return m_manager.withTree (
        [&]
        {
            std::vector<RemoteCatalogueEntry> entries;
            const juce::ScopedLock lock (parent->m_lock);
            for (auto* child : parent->m_collections)
            {
                RemoteCatalogueEntry entry;
                {
                    const juce::ScopedLock childLock (child->m_lock);
                    entry.uuid = child->m_uuid;
                    entry.name = child->Name;
                }
                entry.artworkPath = m_manager.getCollectionArtworkPath (child, false);
                entries.push_back (entry);
            }
            return entries;
        });
}

RemoteArtistNode RemotePlaylistLibrary::artistCopy (VLXPlaylistCollection& artist)
{
    // Copies of the albums (tracks shared), owned by the answer.
    return artistNode (artist);
}

//==============================================================================
std::vector<RemoteCatalogueEntry> RemotePlaylistLibrary::loadCatalogueGenres()
{
    auto* genres = catalogueCollection ("Genres", nodekind::kGenres);
    m_manager.loadTidalGenres (genres);
    return catalogueEntries (genres);
}

bool RemotePlaylistLibrary::loadCatalogueGenre (const juce::String& id, int upTo, RemoteCatalogueGenre& out)
{
    // A genre run refills "Playlists" and "Albums" with new nodes, but never while a page loader
    // runs: held from finding the genre's nodes to copying their lists, it keeps them alive.
    const CRankedLock::ScopedLockType loads (m_manager.getPageLoaderLock());
    juce::String path;
    VLXPlaylistCollection *playlists = nullptr, *albums = nullptr;
    // The genre's two nodes, made when missing; call with the tree lock held.
    const auto genreNodes = [&]
    {
        auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        auto* playlistRoot = m_manager.getOrCreateCollection (tidal, "Playlists", nodekind::kGenrePlaylists);
        auto* albumRoot = m_manager.getOrCreateCollection (tidal, "Albums", nodekind::kGenreAlbums);
        playlists = m_manager.getOrCreateCollection (playlistRoot, out.name, nodekind::kGenrePlaylists);
        albums = m_manager.getOrCreateCollection (albumRoot, out.name, nodekind::kGenreAlbums);
        playlists->m_tidalPath = path;
        albums->m_tidalPath = path;
    };
    const bool found = m_manager.withTree (
        [&]
        {
            // The nodes that hold the genres' lists exist once a genre was asked for, known or not.
            auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
            m_manager.getOrCreateCollection (tidal, "Playlists", nodekind::kGenrePlaylists);
            m_manager.getOrCreateCollection (tidal, "Albums", nodekind::kGenreAlbums);
            auto* genres = m_manager.findCollectionByPlaylistId (nodekind::kGenres);
            auto* genre = genres != nullptr ? genres->findCollectionById (id) : nullptr;
            if (genre == nullptr)
                return false;
            out.genreUuid = genre->m_uuid;
            out.name = genre->Name;
            path = genre->m_tidalPath;
            auto* store = m_manager.getArtworkStore();
            out.artworkPath = ownArtwork (*genre, store != nullptr ? store->getDefaultAlbumArtPath() : juce::String());
            genreNodes();
            out.playlistsNodeUuid = playlists->m_uuid;
            return true;
        });
    if (! found)
        return false;
    m_manager.loadGenrePlaylists (playlists, upTo);
    m_manager.loadGenreAlbums (albums, upTo);
    m_manager.withTree (
        [&]
        {
            genreNodes();
            out.playlists = listCopies (playlists);
            out.albums = listCopies (albums);
        });
    return true;
}

std::vector<RemoteCatalogueEntry> RemotePlaylistLibrary::loadCatalogueMoods()
{
    auto* moods = catalogueCollection ("Moods", nodekind::kMoods);
    m_manager.loadTidalPath (moods, {});
    return catalogueEntries (moods);
}

bool RemotePlaylistLibrary::loadCatalogueMood (const juce::String& id,
                                               std::vector<std::shared_ptr<CTrackList>>& playlists)
{
    juce::String name;
    VLXPlaylistCollection* moods = nullptr;
    const bool found = m_manager.withTree (
        [&]
        {
            auto* mood = m_manager.findCollectionById (id);
            moods = m_manager.findCollectionByPlaylistId (nodekind::kMoods);
            if (mood == nullptr || moods == nullptr)
                return false;
            name = mood->Name;
            return true;
        });
    if (! found)
        return false;
    m_manager.loadTidalPath (moods, name);
    // A changed mood list is filed afresh (new nodes): the mood is found again by its name.
    m_manager.withTree (
        [&]
        {
            const juce::ScopedLock lock (moods->m_lock);
            for (auto* child : moods->m_collections)
                if (child->Name == name)
                {
                    playlists = listCopies (child);
                    return;
                }
        });
    return true;
}

//==============================================================================
void RemotePlaylistLibrary::createCataloguePlaylist (const juce::String& name)
{
    m_manager.withTree (
        [&]
        {
            if (m_manager.getNumRootCollections() == 0)
                m_manager.addRootCollection (name, -1);
        });
    // A catalogue playlist is made only with the catalogue switched on: one that could never
    // reach the account would only mislead.
    if (name.isEmpty() || ! catalogueOn())
        return;
    auto list = std::make_unique<CTrackList>();
    list->Name = name;
    list->m_playlistId = nodekind::kMyPlaylistsForEdits;
    list->m_libraryLocation = kCatalogueLocation;
    {
        // The account is written first, on this thread, before the list joins the tree: the
        // reply's playlist id is filed into a list no other thread reads yet.
        CVLXPlaylistPostTidal writer;
        CMirelError error;
        if (writer.prepareScan (list.get(), nullptr, {}, error, nodekind::kMyPlaylistsForEdits, 0, false, {}))
        {
            writer.m_postCommand = nodekind::kMyPlaylistsForEdits;
            if (! writer.post())
                debugTrace ("XB: creating the catalogue playlist failed");
        }
        else
            debugTrace ("XB: creating the catalogue playlist: no catalogue session");
    }
    auto* myPlaylists = catalogueCollection ("My Playlists", nodekind::kMyPlaylists);
    m_manager.withTree (
        [&]
        {
            const juce::ScopedLock lock (myPlaylists->m_lock);
            list->m_parent = myPlaylists;
            myPlaylists->m_trackLists.push_back (list.release());
        });
    m_manager.sendChangeMessage();
}

bool RemotePlaylistLibrary::removeCataloguePlaylist (const juce::String& id)
{
    // Taking a playlist out of the favourites changes the tree only; the account keeps it.
    const bool removed = m_manager.withTree (
        [&]
        {
            auto* list = m_manager.findTrackListById (id);
            auto* myPlaylists = m_manager.findCollectionByPlaylistId (nodekind::kMyPlaylists);
            if (list == nullptr || myPlaylists == nullptr)
                return false;
            const juce::ScopedLock lock (myPlaylists->m_lock);
            auto& lists = myPlaylists->m_trackLists;
            const auto it = std::find (lists.begin(), lists.end(), list);
            if (it == lists.end())
                return false;
            lists.erase (it);
            m_removedLists.emplace_back (list);
            return true;
        });
    if (removed)
        m_manager.sendChangeMessage();
    return removed;
}

//==============================================================================
// The page loads below hold the page loaders' lock from finding their node to copying it: the
// runs that free or refill catalogue nodes take it too, so the node found stays in the tree for
// the whole network load.
std::shared_ptr<CTrackList> RemotePlaylistLibrary::loadCatalogueTracks (int nodeId, const juce::String& name, int upTo,
                                                                        int& total)
{
    const CRankedLock::ScopedLockType pages (m_manager.getPageLoaderLock());
    auto* list = m_manager.withTree (
        [&]
        {
            auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
            return VLXPlaylistManager::getOrCreateTrackList (tidal, name, nodeId);
        });
    m_manager.loadTidalTracks (list, upTo);
    return m_manager.withTree (
        [&]
        {
            total = storedTotal (list, nullptr);
            return VLXPlaylistManager::snapshotOf (*list);
        });
}

std::vector<std::shared_ptr<CTrackList>>
RemotePlaylistLibrary::loadCatalogueLists (int nodeId, const juce::String& name, int upTo, int& total)
{
    const CRankedLock::ScopedLockType pages (m_manager.getPageLoaderLock());
    auto* collection = catalogueCollection (name, nodeId);
    m_manager.loadTidalLists (collection, upTo);
    return m_manager.withTree (
        [&]
        {
            total = storedTotal (nullptr, collection);
            return listCopies (collection);
        });
}

std::vector<RemoteArtistNode> RemotePlaylistLibrary::loadCatalogueArtists (int nodeId, int upTo, int& total)
{
    const CRankedLock::ScopedLockType pages (m_manager.getPageLoaderLock());
    auto* collection = catalogueCollection ("My Artists", nodeId);
    m_manager.loadTidalArtists (collection, upTo);
    total = m_manager.withTree ([&] { return storedTotal (nullptr, collection); });
    return m_manager.withTree (
        [&]
        {
            std::vector<RemoteArtistNode> artists;
            const juce::ScopedLock lock (collection->m_lock);
            for (auto* artist : collection->m_collections)
                artists.push_back (artistCopy (*artist));
            return artists;
        });
}

std::shared_ptr<CTrackList> RemotePlaylistLibrary::addCatalogueAlbum (const juce::String& albumId)
{
    auto* settings = CAppSettings::getInstance();
    if (albumId.isEmpty() || ! settings->getFeatureTidalEnabled() || settings->getTidalUserName().isEmpty())
        return nullptr;
    auto* myAlbums = catalogueCollection ("My Albums", nodekind::kMyAlbums);
    auto* list = m_manager.withTree (
        [&]
        {
            auto album = std::make_unique<CTrackList>();
            album->TidalAlbumId = albumId;
            album->m_libraryLocation = kCatalogueLocation;
            album->m_parent = myAlbums;
            const juce::ScopedLock lock (myAlbums->m_lock);
            myAlbums->m_trackLists.push_back (album.release());
            return myAlbums->m_trackLists.back();
        });
    m_manager.loadAlbumTracks (list, true);
    return m_manager.snapshot ([&]() -> CTrackList* { return m_manager.holdsTrackList (list) ? list : nullptr; });
}

bool RemotePlaylistLibrary::removeFromCatalogueFavourites (int node, const juce::String& id)
{
    if (! catalogueOn())
        return false;
    // The library's removals change its view and free what they remove, as a click does: they run
    // on the message thread once the catalogue's request threads have stopped (then nothing else
    // files or frees a node), and find the item there by its id.
    auto& manager = m_manager;
    const auto remove = [&manager, node, id]
    {
        manager.waitForTidalThreads();
        // The removals take an item out of the node its parent link names, a link the view sets
        // when it shows the item: one a remote names may never have been shown.
        const auto linkToHolder = [&manager] (auto* item, auto findHolder)
        {
            for (auto* root : manager.m_rootCollections)
            {
                VLXPlaylistCollection* holder = nullptr;
                int index = 0;
                if (root->Name == "Tidal" && (root->*findHolder) (item, holder, index) && holder != nullptr)
                    item->m_parent = holder;
            }
        };
        switch (node)
        {
            case nodekind::kMyPlaylists:
            case nodekind::kMyAlbums:
                if (auto* list = manager.withTree (
                        [&]
                        {
                            auto* found = manager.findTrackListById (id);
                            if (found != nullptr)
                                linkToHolder (found, &VLXPlaylistCollection::findParentOfTrackList);
                            return found;
                        }))
                {
                    manager.removeTrackListFromMyTidal (list);
                    return true;
                }
                return false;
            case nodekind::kMyArtists:
                if (auto* artist = manager.withTree (
                        [&]
                        {
                            auto* found = manager.findCollectionById (id);
                            if (found != nullptr)
                                linkToHolder (found, &VLXPlaylistCollection::findParentOfCollection);
                            return found;
                        }))
                {
                    manager.removeCollectionFromMyTidal (artist);
                    return true;
                }
                return false;
            case nodekind::kMyTracks:
            {
                std::unique_ptr<CTrack> track (manager.withTree (
                    [&]() -> CTrack*
                    {
                        auto* found = manager.findTrackById (id);
                        return found != nullptr ? CTrack::createCopy (found) : nullptr;
                    }));
                if (track == nullptr)
                    return false;
                manager.removeTrackFromMyTracks (track.get());
                return true;
            }
            default:
                return false;
        }
    };
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
        return remove();
    struct Outcome
    {
        juce::WaitableEvent done;
        std::atomic<bool> found{ false };
    };
    auto outcome = std::make_shared<Outcome>();
    juce::MessageManager::callAsync (
        [remove, outcome]
        {
            outcome->found = remove();
            outcome->done.signal();
        });
    return outcome->done.wait (kRemovalWaitMs) && outcome->found;
}

bool RemotePlaylistLibrary::addCatalogueFavourite (int node, const juce::String& id)
{
    if (! catalogueOn())
        return false;
    switch (node)
    {
        case nodekind::kMyTracks:
        {
            // The library files and posts a copy of its own; this one only outlives the lookup.
            std::unique_ptr<CTrack> track (m_manager.withTree (
                [&]() -> CTrack*
                {
                    auto* found = m_manager.findTrackById (id);
                    return found != nullptr ? CTrack::createCopy (found) : nullptr;
                }));
            if (track == nullptr)
                return false;
            m_manager.addTrackToMyTracks (track.get());
            return true;
        }
        case nodekind::kMyArtists:
            m_manager.addArtistToMyArtists (id);
            return true;
        case nodekind::kMyAlbums:
            m_manager.addAlbumToMyAlbums (id);
            return true;
        case nodekind::kMyPlaylists:
        {
            // A copy taken under the tree's lock (a reload may free the list); it keeps its place
            // in the tree, which decides whether it is filed as a playlist or as an album.
            auto list = m_manager.withTree (
                [&]() -> std::shared_ptr<CTrackList>
                {
                    auto* found = m_manager.findTrackListById (id);
                    return found != nullptr ? listCopy (*found) : nullptr;
                });
            if (list == nullptr)
                return false;
            m_manager.addPlaylistToMyPlaylists (list.get());
            return true;
        }
        default:
            return false;
    }
}

//==============================================================================
std::shared_ptr<CTrackList> RemotePlaylistLibrary::findCatalogueTrackList (int category)
{
    return m_manager.snapshot ([&] { return m_manager.findTrackListByPlaylistId (category); });
}

bool RemotePlaylistLibrary::findCatalogueCollection (int category, std::vector<std::shared_ptr<CTrackList>>& lists,
                                                     int& total, juce::String& etag)
{
    return m_manager.withTree (
        [&]
        {
            auto* collection = m_manager.findCollectionByPlaylistId (category);
            if (collection == nullptr)
                return false;
            lists = listCopies (collection);
            const juce::ScopedLock lock (collection->m_lock);
            total = collection->m_totalNumberOfItems;
            etag = collection->m_tidalETag1;
            return true;
        });
}

void RemotePlaylistLibrary::requestCatalogueCategory (int category, int offset)
{
    if (catalogueOn())
        m_manager.requestTidalCategory (category, offset, {});
}

bool RemotePlaylistLibrary::searchCatalogue (const juce::String& term, int command, int index,
                                             RemoteCatalogueResults& results)
{
    if (! catalogueOn() || ! m_manager.tidalSearch (term, { command }, index, true))
        return false;
    // The next search may empty these nodes: the request takes copies (tracks shared).
    m_manager.withTree (
        [&]
        {
            auto* node = m_manager.findTidalSearch (term);
            if (node == nullptr)
                return;
            if (command == nodekind::kSearchTracks)
            {
                if (auto* tracks = node->findTrackListByPlaylistId (nodekind::kSearchTracks))
                    results.tracks = tracks->m_tracks;
                return;
            }
            auto* kind = node->findCollectionByPlaylistId (command);
            if (kind == nullptr)
                return;
            if (command == nodekind::kSearchArtists)
                for (auto* artist : kind->m_collections)
                    results.artists.push_back (artistCopy (*artist));
            else
                results.lists = listCopies (kind);
        });
    return true;
}
