// The view of the library tree (what the user interface shows now), the selection within it,
// and the catalogue loads that a newly shown node still lacks.
#include "core/CParamSet.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>

namespace
{
// Compares addresses only; the items pointed to are not read.
template <typename T> bool contains (const std::vector<T*>& items, const T* item)
{
    return std::find (items.begin(), items.end(), item) != items.end();
}

// A node's "Selected Playlist"; a negative value counts as 0.
int selectedIndex (const CPlaylistItem& item)
{
    // Both a missing parameter set and a missing first parameter give 0, the first child.
    if (item.m_params == nullptr)
        return 0;
    auto* value = item.m_params->getParam (0);
    if (value == nullptr)
        return 0;
    // Only the lower end is bounded: -1 becomes 0, but 7 stays 7 for a node with three children.
    // Callers must therefore compare the result with the size of the vector they index.
    return std::max (0, (int) value->getValue());
}

// The result is null for a null item as well as for one that is not a collection, so a single test
// covers both.
VLXPlaylistCollection* asCollection (CPlaylistItem* item)
{
    return dynamic_cast<VLXPlaylistCollection*> (item);
}
} // namespace

// A null collection passes an empty vector on, which empties the view instead of leaving it as it
// was.
void VLXPlaylistManager::selectCollection (VLXPlaylistCollection* collection, bool loadLists, bool play)
{
    std::vector<VLXPlaylistCollection*> collections;
    if (collection != nullptr)
        collections.push_back (collection);
    showNodes (collections, {}, loadLists, play, false);
}

// Works in alternating steps: decide under the lock what the view becomes, load with it released,
// then lock again to link what is there. A single collection may keep the present view; none or
// several always replace it. The nodes passed in must not be null.
void VLXPlaylistManager::showNodes (const std::vector<VLXPlaylistCollection*>& collections,
                                    const std::vector<CTrackList*>& lists, bool loadLists, bool play, bool keepMyAlbums)
{
    // The catalogue's request threads file into the nodes shown here while the view walks them, so
    // every walk is made under the tree lock; the loads it starts run with the lock let go (they
    // wait for the network, and for request threads that take the lock to file what they bring).
    bool genreShown = false;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        // A genre below "Genres": the genre, its playlists and its albums side by side.
        if (collections.size() == 1)
            if (auto* parent = asCollection (collections[0]->m_parent);
                parent != nullptr && parent->m_playlistId == nodekind::kGenres)
            {
                auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
                auto* playlists = getOrCreateCollection (tidal, "Playlists", nodekind::kGenrePlaylists);
                auto* albums = getOrCreateCollection (tidal, "Albums", nodekind::kGenreAlbums);
                // The order matters: the list choice further down takes a view of more than two
                // nodes headed by "Genres" as this layout and reads the playlists node at index 1.
                m_viewCollections = { parent, playlists, albums };
                m_viewTrackLists.clear();
                m_currentCollection = nullptr;
                m_currentTrackList = nullptr;
                genreShown = true;
            }
    }
    // The flag carries the decision out of the locked block, so the scan starts with the lock
    // released. scanGenre sends the change message itself, hence the early return.
    if (genreShown)
    {
        scanGenre (m_viewCollections, false);
        return;
    }

    bool clearSelections = true;
    bool replace = true;
    VLXPlaylistCollection* artistToLoad = nullptr;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        if (collections.size() == 1)
        {
            auto* c = collections[0];
            const int kind = c->m_playlistId;
            // Choosing one of these nodes again does not count as "already shown", so the view can
            // be rebuilt from it.
            const bool listKind = kind == nodekind::kMyPlaylists || kind == nodekind::kMyArtists ||
                                  kind == nodekind::kMyAlbums || kind == nodekind::kLocalArtists ||
                                  kind == nodekind::kLocalAlbums;
            if (! listKind && contains (m_viewCollections, c))
            {
                replace = false;
                clearSelections = false;
            }
            else if (keepMyAlbums && kind == nodekind::kMyAlbums && m_viewCollections.size() >= 2)
            {
                // "My Albums" need not be among the shown nodes here; two or more of them are
                // enough to keep the view.
                replace = false;
                clearSelections = false;
            }
            else if (auto* parent = asCollection (c->m_parent))
            {
                const int parentKind = parent->m_playlistId;
                // The child is picked by the index stored in the parent, not by looking up c, so
                // that index has to be current before this call.
                const int index = selectedIndex (*parent);
                // For a parent without children the index 0 fails this test (0 < 0), and nothing
                // is selected.
                const bool inRange = index < (int) parent->m_collections.size();
                if (parentKind == nodekind::kMoods)
                {
                    if (inRange)
                        parent->m_selectedChild = parent->m_collections[(size_t) index];
                    replace = false;
                    clearSelections = false;
                }
                else if (parentKind == nodekind::kMyArtists || parentKind == nodekind::kLocalArtists ||
                         parentKind == nodekind::kSearchArtists)
                {
                    if (inRange)
                    {
                        // Clearing comes before marking because the parent may be one of the shown
                        // nodes; the other way round would wipe the new mark.
                        for (auto* d : m_viewCollections)
                            d->m_selectedChild = nullptr;
                        auto* artist = parent->m_collections[(size_t) index];
                        parent->m_selectedChild = artist;
                        // Only remembered here: the load has to wait until the lock is released.
                        if (artist->m_trackLists.empty())
                            artistToLoad = artist;
                    }
                    replace = false;
                    // Keeps the later loop over the shown nodes from erasing the selection just
                    // made.
                    clearSelections = false;
                }
            }
        }
    }
    if (artistToLoad != nullptr)
        loadArtistAlbums (artistToLoad);

    CTrackList* listToLoad = nullptr;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        if (replace)
        {
            m_viewCollections = collections;
            m_viewTrackLists.clear();
            m_currentCollection = nullptr;
            m_currentTrackList = nullptr;
        }
        if (! m_viewCollections.empty())
        {
            auto* first = m_viewCollections.front();
            // The lists argument counts only when the first node is one of these two kinds; for
            // others it is ignored.
            if (first->m_playlistId == nodekind::kMyPlaylists || first->m_playlistId == nodekind::kSearchPlaylists)
                m_viewTrackLists.insert (m_viewTrackLists.end(), lists.begin(), lists.end());
            for (auto* d : m_viewCollections)
            {
                if (clearSelections)
                    d->m_selectedChild = nullptr;
                for (auto* list : d->m_trackLists)
                    list->m_parent = d;
            }
            if (loadLists)
            {
                // At most one list is chosen, and only if it has no tracks yet. With three lists,
                // index 2 picks the last one, while index 3 loads nothing.
                if (! first->m_trackLists.empty())
                {
                    const int index = selectedIndex (*first);
                    if (index < (int) first->m_trackLists.size() &&
                        first->m_trackLists[(size_t) index]->m_tracks.empty())
                        listToLoad = first->m_trackLists[(size_t) index];
                }
                else if (first->m_playlistId == nodekind::kGenres && m_viewCollections.size() > 2)
                {
                    auto* second = m_viewCollections[1];
                    // The index comes from the playlists node but is applied to the lists of its
                    // first child, so its range is checked against that child.
                    const int index = selectedIndex (*second);
                    if (! second->m_collections.empty())
                    {
                        auto* child = second->m_collections.front();
                        if (index < (int) child->m_trackLists.size() &&
                            child->m_trackLists[(size_t) index]->m_tracks.empty())
                            listToLoad = child->m_trackLists[(size_t) index];
                    }
                }
            }
        }
    }
    if (listToLoad != nullptr)
        loadTrackList (listToLoad, play, -1);

    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        // Linked after the loads, which may have added nodes. This goes one level deeper than the
        // earlier pass: children, their lists, and the tracks held directly by a shown node.
        for (auto* d : m_viewCollections)
        {
            for (auto* k : d->m_collections)
            {
                k->m_parent = d;
                for (auto* list : k->m_trackLists)
                    list->m_parent = k;
            }
            for (auto* track : d->m_tracks)
                track->m_parent = d;
        }
    }
    sendChangeMessage();
}

void VLXPlaylistManager::scanGenre (const std::vector<VLXPlaylistCollection*>& collections, bool)
{
    // The previous scanner was given the addresses of both work vectors, so it is released before
    // they are cleared.
    releaseScanner (m_genreScanner, 100);
    m_workCollections.clear();
    m_workTrackLists.clear();
    jassert (collections.size() == 3);
    {
        const CRankedLock::ScopedLockType sl (m_treeLock); // request threads page the same nodes
        for (auto* c : collections)
        {
            m_workCollections.push_back (c);
            // Paging starts again from the beginning for each node.
            c->m_scannerOffset = 0;
        }
    }
    // Without a client or with the service off, no scan starts, but listeners are still told of
    // the new view.
    if (m_tidalClient != nullptr && isTidalEnabled())
    {
        m_genreScanner = m_tidalClient->createGenreScanner (&m_workTrackLists, &m_workCollections, 0, {}, nullptr);
        if (m_genreScanner != nullptr)
        {
            // Listening begins before the run, so that an early notification is not missed.
            setListening (m_genreScanner->broadcaster(), this, true);
            m_genreScanner->startRun (isRemoteCalling());
        }
    }
    sendChangeMessage();
}

// A null list only clears the selection in the shown nodes; the view itself stays.
void VLXPlaylistManager::selectTrackList (CTrackList* list, bool play)
{
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        for (auto* d : m_viewCollections)
            d->m_selectedChild = nullptr;
    }
    if (list == nullptr)
        return;
    showTrackLists ({ list }, true, true, play, false);
    // Checked again because the call above may have run a load.
    if (m_viewTrackLists.empty())
        return;
    const CRankedLock::ScopedLockType sl (m_treeLock);
    auto* first = m_viewTrackLists.front();
    if (auto* parent = first->m_parent)
    {
        // Marks the path from both ends, the list in its parent and the parent in the grandparent,
        // so it can be followed downwards.
        parent->m_selectedChild = first;
        if (auto* grand = parent->m_parent)
            grand->m_selectedChild = parent;
    }
}

void VLXPlaylistManager::showTrackLists (const std::vector<CTrackList*>& lists, bool load, bool keepCollections,
                                         bool play, bool keepMyTracks)
{
    if (lists.size() == 1)
    {
        auto* only = lists.front();
        // In two cases the view stays and only the message is sent: the list is already shown with
        // no nodes beside it, or "My Tracks" is asked for with keepMyTracks while at least two
        // nodes are shown.
        if ((contains (m_viewTrackLists, only) && m_viewCollections.empty()) ||
            (keepMyTracks && only->m_playlistId == nodekind::kMyTracks && m_viewCollections.size() > 1))
        {
            sendChangeMessage();
            return;
        }
    }
    if (! keepCollections)
        m_viewCollections.clear();
    m_viewTrackLists = lists;
    m_currentCollection = nullptr;
    m_currentTrackList = nullptr;
    // Only the first list is loaded, however many are shown.
    if (load && ! m_viewTrackLists.empty())
    {
        auto* first = m_viewTrackLists.front();
        bool empty = false, partial = false;
        {
            // Read under the lock: a request thread may be filing into the list.
            const CRankedLock::ScopedLockType sl (m_treeLock);
            empty = first->m_tracks.empty();
            // Partial means fewer tracks than the last known total, a total still at 0, or a list
            // of the edits kind, which is loaded every time. For example, 50 of 120 is partial and
            // 120 of 120 is not.
            partial = first->getNumTracks() < first->m_lastNumberOfItems || first->m_lastNumberOfItems == 0 ||
                      first->m_playlistId == nodekind::kMyPlaylistsForEdits;
        }
        // The flags were copied so that the load runs without the lock. The play request is handed
        // on only through the partial branch.
        if (! play && empty)
            loadTrackList (first, false, -1);
        else if (partial)
            loadTrackList (first, play, -1);
    }
    sendChangeMessage();
}
