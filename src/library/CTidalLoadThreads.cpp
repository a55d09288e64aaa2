#include "CTidalLoadThreads.h"

#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

namespace
{
// "Tidal" > name as the tree holds it now (made when missing). Called with the tree lock held: a
// load thread lets go of the lock for each network load, during which a clear or a reload may free
// the node, so it finds it again each time rather than keeping a pointer.
VLXPlaylistCollection* tidalNode (VLXPlaylistManager& manager, const char* name, int kind)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    return manager.getOrCreateCollection (tidal, name, kind);
}

// The item at index when it is still item: the same object with the same uuid (a freed item's
// place may hold a new one).
template <typename T> bool stillAt (const std::vector<T*>& items, size_t index, const T* item, const juce::Uuid& uuid)
{
    return index < items.size() && items[index] == item && item->m_uuid == uuid;
}
template <typename T> bool stillIn (const std::vector<T*>& items, const T* item, const juce::Uuid& uuid)
{
    for (auto* held : items)
        if (held == item)
            return item->m_uuid == uuid;
    return false;
}
} // namespace

void CTidalLoadArtistsThread::run()
{
    jassert (isMyMusicCategory (m_scanKind) || isCatalogueCategory (m_scanKind));
    m_manager.withTree ([this] { tidalNode (m_manager, "My Artists", nodekind::kMyArtists); });
    m_manager.setStatusText ("Scan My Artists");

    // The count is read again before each artist: the tree may grow while this runs.
    for (size_t i = 0;; ++i)
    {
        const VLXPlaylistCollection* artist = nullptr;
        juce::Uuid uuid;
        auto copy = std::make_unique<VLXPlaylistCollection> (&m_manager);
        {
            const CRankedLock::ScopedLockType sl (m_manager.getTreeLock());
            auto* myArtists = tidalNode (m_manager, "My Artists", nodekind::kMyArtists);
            if (i >= myArtists->m_collections.size())
                break;
            artist = myArtists->m_collections[i];
            uuid = artist->m_uuid;
            copy->copyFrom (artist);
        }
        if (! m_manager.loadArtistAlbumsInThread (copy.get()))
            continue;
        debugTrace ("Got %d albums for artist %s", (int) copy->m_trackLists.size(), copy->Name.toRawUTF8());
        {
            const CRankedLock::ScopedLockType sl (m_manager.getTreeLock());
            auto* myArtists = tidalNode (m_manager, "My Artists", nodekind::kMyArtists);
            // The artist may have gone during the load: what was loaded for it is dropped.
            if (stillIn (myArtists->m_collections, artist, uuid))
            {
                auto* target = const_cast<VLXPlaylistCollection*> (artist);
                target->m_tidalETag1 = copy->m_tidalETag1;
                target->m_hasItems = copy->m_hasItems; // an artist without albums is not asked again
                if (! threadShouldExit())
                    for (auto* list : copy->m_trackLists)
                    {
                        auto fresh = std::make_unique<CTrackList>();
                        fresh->copyFrom (list, false, -1);
                        target->m_trackLists.push_back (fresh.release());
                    }
            }
        }
        if (threadShouldExit())
            break;
    }
    m_manager.setTidalStatus (false, 100, "Complete");
    sendChangeMessage();
}

void CTidalLoadAlbumsThread::loadListsOf (const char* nodeName, int nodeKind, const char* traceFormat, bool firstAlways)
{
    for (size_t i = 0;; ++i)
    {
        const CTrackList* list = nullptr;
        juce::Uuid uuid;
        CTrackList copy;
        {
            const CRankedLock::ScopedLockType sl (m_manager.getTreeLock());
            auto* node = tidalNode (m_manager, nodeName, nodeKind);
            if (i >= node->m_trackLists.size())
                break;
            list = node->m_trackLists[i];
            uuid = list->m_uuid;
            copy.copyFrom (list, false, -1);
        }
        if (m_manager.loadAlbumTracksInThread (&copy, this))
        {
            debugTrace (traceFormat, copy.getNumTracks(), copy.Name.toRawUTF8());
            const CRankedLock::ScopedLockType sl (m_manager.getTreeLock());
            auto* node = tidalNode (m_manager, nodeName, nodeKind);
            // The list may have gone during the load: its tracks are dropped.
            if (stillAt (node->m_trackLists, i, list, uuid) || stillIn (node->m_trackLists, list, uuid))
            {
                auto* target = const_cast<CTrackList*> (list);
                target->TidalETag = copy.TidalETag;
                target->clear();
                for (auto& track : copy.m_tracks)
                    target->m_tracks.push_back (CTrackPtr (CTrack::createCopy (track.get())));
            }
        }
        copy.clearTracks();
        if (threadShouldExit() && ! (firstAlways && i == 0))
            break;
    }
}

void CTidalLoadAlbumsThread::run()
{
    jassert (isMyMusicCategory (m_scanKind) || isCatalogueCategory (m_scanKind));
    loadListsOf ("My Albums", nodekind::kMyAlbums, "Got %d tracks for album %s", false);
    m_manager.setTidalStatus (false, 100, "Complete");

    m_manager.setTidalStatus (true, 1, "Loading TIDAL Playlists");
    // A stop asked for during the albums still lets the first playlist through.
    loadListsOf ("My Playlists", nodekind::kMyPlaylists, "Got %d tracks for playlists %s", true);
    m_manager.setTidalStatus (false, 100, "Complete");
    sendChangeMessage();
}

void CTidalGenrePageThread::aim (int kind, const juce::String& genre, int count)
{
    jassert (! isThreadRunning());
    m_scanKind = kind;
    m_genre = genre;
    m_count = count;
    m_finished = false;
}

void CTidalGenrePageThread::run()
{
    // Held for the whole load, so that no genre run frees the child under it; polled rather than
    // blocked on, so that a stop asked for meanwhile is heard.
    CRankedLock::ScopedTryLockType loaders (m_manager.getPageLoaderLock());
    while (! loaders.retryLock())
    {
        if (threadShouldExit())
        {
            sendChangeMessage();
            return;
        }
        wait (20);
    }
    auto* child = m_manager.withTree (
        [this]
        {
            auto* found = m_manager.findGenreChild ((int) m_scanKind, m_genre);
            // The genre runs make the children without their genre's path, which the page loader
            // asks under: it is the genre's own.
            if (found != nullptr && found->m_tidalPath.isEmpty())
                if (auto* genre = m_manager.findGenre (m_genre))
                    found->m_tidalPath = genre->m_tidalPath;
            return found != nullptr && found->m_tidalPath.isNotEmpty() ? found : nullptr;
        });
    if (child != nullptr && ! threadShouldExit())
    {
        m_manager.loadTidalLists (child, m_count);
        m_finished = true;
    }
    sendChangeMessage();
}
