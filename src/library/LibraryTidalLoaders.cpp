// Loaders that put catalogue data into one given node and return once it is there, and the
// catalogue search filed under "Tidal" > "My Searches".
#include "core/CParamSet.h"
#include "core/CTrack.h"
#include "core/DebugTrace.h"
#include "library/CTidalLoadThreads.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>
#include <functional>

namespace
{
using Embedded = CLibraryTidalClient::Embedded;
// A request that waits for a load gives up after this long; the load itself goes on.
constexpr int kLoadWaitMs = 60000;
constexpr int kStopWaitMs = 10000;

bool running (const CLibraryTidalScanner* scanner)
{
    return scanner != nullptr && const_cast<CLibraryTidalScanner*> (scanner)->thread().isThreadRunning();
}

bool hasStreamedTrack (const CTrackList& list)
{
    for (auto& track : list.m_tracks)
        if (track != nullptr && track->TidalId.isNotEmpty())
            return true;
    return false;
}
} // namespace

void VLXPlaylistManager::loadTrackList (CTrackList* list, bool play, int offset)
{
    if (list == nullptr)
        return;
    bool inTree = false;
    juce::Uuid uuid;
    {
        // Only a list of the tree is read here (the caller's own is read by the load itself).
        const CRankedLock::ScopedLockType tree (m_treeLock);
        inTree = holdsTrackList (list);
        if (inTree)
            uuid = list->m_uuid;
    }
    loadTrackListFrom (list, inTree, uuid, play, offset);
}

bool VLXPlaylistManager::loadTrackListById (const juce::String& id, bool play, int offset)
{
    CTrackList* list = nullptr;
    juce::Uuid uuid;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        list = findTrackListById (id);
        if (list == nullptr)
            return false;
        uuid = list->m_uuid;
    }
    loadTrackListFrom (list, true, uuid, play, offset);
    return true;
}

void VLXPlaylistManager::loadTrackListFrom (CTrackList* list, bool inTree, const juce::Uuid& uuid, bool play,
                                            int offset)
{
    if (running (m_multiScanner.get()) || running (m_searchScanner.get()))
        return;
    ensureScratchNodes();
    if (list == nullptr || ! isTidalEnabled())
        return;
    auto* scanner = embedded (Embedded::playlistTrackScanner);
    if (scanner == nullptr)
        return;
    // The scanner fills a private copy (its fields its own, its tracks shared until the first page
    // replaces them): the tree's list may be edited or freed while the network load runs.
    std::shared_ptr<CTrackList> copy;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (inTree && (! holdsTrackList (list) || list->m_uuid != uuid))
            return;
        copy = snapshotOf (*list);
    }
    const auto id = inTree ? uuid : copy->m_uuid;
    const auto aimAt = [&]
    {
        std::lock_guard<std::mutex> sl (m_trackLoadMutex);
        m_trackLoad = TrackLoad{ copy, list, id, inTree };
    };
    const auto loadingThis = [&]
    {
        std::lock_guard<std::mutex> sl (m_trackLoadMutex);
        return m_trackLoad.copy != nullptr && m_trackLoad.target == list && m_trackLoad.uuid == id &&
               scanner->getTargetList() == m_trackLoad.copy.get();
    };
    const bool remote = isRemoteCalling();
    const bool tidalList = copy->TidalPlaylistUuid.isNotEmpty() || copy->TidalAlbumId.isNotEmpty();
    CMirelError error;
    if (tidalList)
    {
        if (copy->getNumTracks() >= copy->m_totalNumberOfItems && offset != -1 && offset != 0)
            return;
        if (! remote && loadingThis())
            return;
        if (scanner->thread().isThreadRunning())
        {
            if (loadingThis())
                return;
            // Another list is loading: it is stopped before the scanner is aimed at this one, and
            // a run that outlasts its bounded stop (still reading its list) is not re-aimed.
            if (! stopScanner (scanner, 100))
                return;
        }
        if (running (embedded (Embedded::artistAlbumScanner)))
            return;
        copy->m_scannerOffset = std::max (0, offset);
        if (m_params != nullptr)
            if (auto* done = m_params->getParam (0))
                done->setValue (0);
        scanner->m_playWhenLoaded = play;
        aimAt();
        scanner->prepareScan (copy.get(), m_scratchCollection.get(), {}, error, -1, 0, false, {});
        scanner->setLinkArtwork (false);
        scanner->startRun (isRemoteCalling());
        // A run that goes on (a continuation started by the completion) files back at its end.
        if (waitForScanner (*scanner, 250, kLoadWaitMs) && ! scanner->thread().isThreadRunning())
            fileBackTrackLoad (copy.get(), true);
        return;
    }
    if (hasStreamedTrack (*copy))
    {
        // The streamed tracks' addresses are fetched by the file player when it reaches them;
        // here the scanner is only aimed at the list's copy, and the list marked as changed.
        waitForTidalThreads();
        if (scanner->thread().isThreadRunning())
            return; // still reading its old list past the bounded wait: not aimed elsewhere
        aimAt();
        scanner->prepareScan (copy.get(), m_scratchCollection.get(), {}, error, -1, 0, false, {});
        m_libraryModified = 1;
    }
}

void VLXPlaylistManager::fileBackTrackLoad (const CTrackList* loaded, bool allowCallerList)
{
    TrackLoad load;
    {
        std::lock_guard<std::mutex> sl (m_trackLoadMutex);
        if (m_trackLoad.copy == nullptr || m_trackLoad.copy.get() != loaded)
            return;
        if (! m_trackLoad.inTree && ! allowCallerList)
            return;
        load = m_trackLoad;
    }
    const auto& copy = *load.copy;
    const auto fileInto = [&copy] (CTrackList& target)
    {
        target.m_tracks = copy.m_tracks;
        target.m_numTracks = copy.m_numTracks;
        target.m_totalNumberOfItems = copy.m_totalNumberOfItems;
        target.m_scannerOffset = copy.m_scannerOffset;
        target.TidalAlbumId = copy.TidalAlbumId;
        target.TidalETag = copy.TidalETag;
    };
    // The scanner writes the copy's fields under the filing lock (the tree lock first) while its
    // later pages arrive, so the copy is read under the tree lock here too.
    const CRankedLock::ScopedLockType tree (m_treeLock);
    if (! load.inTree)
    {
        fileInto (*load.target);
        return;
    }
    if (! holdsTrackList (load.target) || load.target->m_uuid != load.uuid)
        return; // the list went (or was replaced) during the load: its answer is dropped
    const juce::ScopedLock item (load.target->m_lock);
    fileInto (*load.target);
    m_tidalChanged = true;
}

void VLXPlaylistManager::loadTidalAlbumInfo (CTrackList* list)
{
    if (list == nullptr || list->TidalAlbumId.isEmpty() || ! isTidalEnabled())
        return;
    auto* scanner = embedded (Embedded::tidalScanner);
    if (scanner == nullptr || ! stopScanner (scanner, 100))
        return;
    CMirelError error;
    scanner->prepareScan (list, nullptr, {}, error, -1, 0, false, {});
    scanner->loadAlbumInfo (list->TidalAlbumId, list);
}

namespace
{
enum class PagedNode
{
    artists,
    tracks,
    lists
};
} // namespace

// Pages a catalogue node until it holds count items (or the catalogue's total). A node that
// already holds them answers as it is; one that holds some goes on after them; an empty node starts
// at the first page. Count 0 asks the first page once, conditionally: an unchanged answer keeps the
// node as it is. A page that adds nothing is the real end, whatever the total said.
static void pageNode (CLibraryTidalScanner& scanner, CTrackList* list, VLXPlaylistCollection* collection,
                      PagedNode what, int count, const std::function<bool (CLibraryTidalScanner&, int, int)>& waitFor)
{
    auto offsetOf = [&]() -> int& { return list != nullptr ? list->m_scannerOffset : collection->m_scannerOffset; };
    auto totalOf = [&]
    {
        const CRankedLock::ScopedLockType sl (list != nullptr ? treeLockOf (*list) : treeLockOf (*collection));
        return list != nullptr ? list->m_totalNumberOfItems : collection->m_totalNumberOfItems;
    };
    auto held = [&]
    {
        const CRankedLock::ScopedLockType sl (list != nullptr ? treeLockOf (*list) : treeLockOf (*collection));
        switch (what)
        {
            case PagedNode::artists:
                return (int) collection->m_collections.size();
            case PagedNode::tracks:
                return list->getNumTracks();
            case PagedNode::lists:
            default:
                return (int) collection->m_trackLists.size();
        }
    };
    const int kind = list != nullptr ? list->m_playlistId : collection->m_playlistId;
    const juce::String path = what == PagedNode::lists ? collection->m_tidalPath : juce::String();
    const int start = held();
    if (count > 0 && start > 0 && start >= std::min (count, totalOf()))
        return;
    if (start == 0)
    {
        // Nothing is held, so an "unchanged" answer would leave the node empty: ask for it whole.
        const CRankedLock::ScopedLockType sl (list != nullptr ? treeLockOf (*list) : treeLockOf (*collection));
        (list != nullptr ? list->TidalETag : collection->m_tidalETag1).clear();
    }
    // The node's fields are read and written under the tree's lock only: a category request on
    // the message thread sets them up too.
    int before = count > 0 ? start : 0;
    {
        const CRankedLock::ScopedLockType sl (list != nullptr ? treeLockOf (*list) : treeLockOf (*collection));
        offsetOf() = before;
    }
    scanner.ensureLoggedIn();
    const auto began = juce::Time::getMillisecondCounter();
    for (;;)
    {
        scanner.setScanTarget (list, collection, kind, -1, path);
        scanner.setLinkArtwork (false);
        scanner.thread().startThread();
        if (! waitFor (scanner, 100, kLoadWaitMs) || ! scanner.lastRequestOk())
            break;
        const int now = held();
        const bool unchanged = scanner.lastResultCode() == 304;
        if (now >= std::min (totalOf(), count) || now == 0 || (now <= before && ! unchanged))
            break;
        if ((int) (juce::Time::getMillisecondCounter() - began) > kLoadWaitMs)
        {
            debugTrace ("pageNode: node %d gave up after its time limit", kind);
            break;
        }
        const CRankedLock::ScopedLockType sl (list != nullptr ? treeLockOf (*list) : treeLockOf (*collection));
        offsetOf() = before = now;
    }
    scanner.logout();
}

bool VLXPlaylistManager::withPagingScanner (const std::function<void (CLibraryTidalScanner&)>& work)
{
    auto* scanner = embedded (Embedded::tidalScanner3);
    if (scanner == nullptr || ! isTidalEnabled())
        return true;
    // One user of the paging scanner at a time; it is waited for, not stopped.
    const CRankedLock::ScopedLockType sl (m_pageLoaderLock);
    if (waitForScanner (*scanner, 100, kStopWaitMs))
        work (*scanner);
    return true;
}

bool VLXPlaylistManager::loadTidalArtists (VLXPlaylistCollection* collection, int count)
{
    return collection != nullptr &&
           withPagingScanner ([&] (CLibraryTidalScanner& scanner)
                              { pageNode (scanner, nullptr, collection, PagedNode::artists, count, waitForScanner); });
}

bool VLXPlaylistManager::loadTidalTracks (CTrackList* list, int count)
{
    return list != nullptr &&
           withPagingScanner ([&] (CLibraryTidalScanner& scanner)
                              { pageNode (scanner, list, nullptr, PagedNode::tracks, count, waitForScanner); });
}

bool VLXPlaylistManager::loadTidalLists (VLXPlaylistCollection* collection, int count)
{
    return collection != nullptr &&
           withPagingScanner ([&] (CLibraryTidalScanner& scanner)
                              { pageNode (scanner, nullptr, collection, PagedNode::lists, count, waitForScanner); });
}

VLXPlaylistCollection* VLXPlaylistManager::findGenre (const juce::String& genre)
{
    const CRankedLock::ScopedLockType sl (m_treeLock);
    for (auto* root : m_rootCollections)
        if (root->m_playlistId == nodekind::kTidal)
            for (auto* genres : root->m_collections)
                if (genres->m_playlistId == nodekind::kGenres)
                    if (auto* found = findChildCollection (genres, genre))
                        return found;
    return nullptr;
}

VLXPlaylistCollection* VLXPlaylistManager::findGenreChild (int kind, const juce::String& genre)
{
    if (kind != nodekind::kGenrePlaylists && kind != nodekind::kGenreAlbums)
        return nullptr;
    // "Tidal" > "Playlists" or "Albums" > the genre's child, all of the one kind.
    const CRankedLock::ScopedLockType sl (m_treeLock);
    for (auto* root : m_rootCollections)
        if (root->m_playlistId == nodekind::kTidal)
            for (auto* holder : root->m_collections)
                if (holder->m_playlistId == kind)
                    for (auto* child : holder->m_collections)
                        if (child->m_playlistId == kind && child->Name == genre)
                            return child;
    return nullptr;
}

bool VLXPlaylistManager::loadGenrePageInThread (VLXPlaylistCollection* child, int count)
{
    if (child == nullptr || m_tidalGenrePageThread == nullptr || m_tidalClient == nullptr || ! isTidalEnabled())
        return false;
    int kind = 0;
    juce::String genre;
    const bool isGenreChild = withTree (
        [&]
        {
            kind = child->m_playlistId;
            genre = child->Name;
            return findGenreChild (kind, genre) == child;
        });
    if (! isGenreChild)
        return false;
    auto& pages = *m_tidalGenrePageThread;
    if (pages.isThreadRunning())
        return pages.isAimedAt (kind, genre); // that page is on its way already
    pages.aim (kind, genre, count);
    pages.startThread();
    return true;
}

bool VLXPlaylistManager::loadTidalPath (VLXPlaylistCollection* collection, const juce::String& path)
{
    return collection != nullptr &&
           withPagingScanner (
               [&] (CLibraryTidalScanner& scanner)
               {
                   // A path's answer is one whole list, filed from the start.
                   withTree ([&] { collection->m_scannerOffset = 0; });
                   CMirelError error;
                   scanner.prepareScan (nullptr, collection, {}, error, collection->m_playlistId, -1, false, path);
                   scanner.setLinkArtwork (false);
                   scanner.startRun (isRemoteCalling());
                   waitForScanner (scanner, 100, kLoadWaitMs);
               });
}

//==============================================================================
bool VLXPlaylistManager::killTidalSearch()
{
    debugTrace ("VLXPlaylistManager::killTidalSearch enter");
    {
        // The completion handling reads the search scanner under the callback lock, so it is
        // never deleted under it; the message thread itself is not held while the threads stop.
        const CRankedLock::ScopedLockType cl (m_callbackLock);
        const CRankedLock::ScopedLockType sl (m_searchLock);
        stopScanner (embedded (Embedded::playlistTrackScanner), 100);
        releaseScanner (m_searchScanner, 100);
    }
    debugTrace ("VLXPlaylistManager::killTidalSearch leave");
    return true;
}

bool VLXPlaylistManager::tidalSearch (const juce::String& text, const std::vector<int>& categories, int offset,
                                      bool wait)
{
    debugTrace ("tidalSearch enter");
    killTidalSearch();
    auto searched = [&] (int kind)
    { return categories.empty() || std::find (categories.begin(), categories.end(), kind) != categories.end(); };
    {
        // The search's nodes are made, emptied and aimed in one hold of the tree's lock: pages and
        // the other workers read those nodes under it.
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        auto* searches = getOrCreateCollection (tidal, "My Searches", nodekind::kMySearches);
        m_searchCollections.clear();
        m_searchTrackLists.clear();
        auto* node = getOrCreateCollection (searches, text, nodekind::kSearch);
        struct Category
        {
            const char* name;
            int kind;
        };
        for (auto category : { Category{ "Search Playlists", nodekind::kSearchPlaylists },
                               Category{ "Search Artists", nodekind::kSearchArtists },
                               Category{ "Search Albums", nodekind::kSearchAlbums } })
        {
            if (! searched (category.kind))
                continue;
            auto* c = getOrCreateCollection (node, category.name, category.kind);
            if (offset <= 0)
                c->clear();
            c->m_scannerOffset = category.kind == nodekind::kSearchArtists ? (int) c->m_collections.size()
                                                                           : (int) c->m_trackLists.size();
            c->SearchTerm = text;
            m_searchCollections.push_back (c);
        }
        if (searched (nodekind::kSearchTracks))
        {
            auto* tracks = getOrCreateTrackList (node, "Search Tracks", nodekind::kSearchTracks);
            tracks->m_scannerOffset = offset;
            if (offset <= 0)
                tracks->clear();
            tracks->SearchTerm = text;
            m_searchTrackLists.push_back (tracks);
        }
    }

    bool result = false;
    if (m_tidalClient != nullptr && isTidalEnabled())
    {
        const CRankedLock::ScopedLockType sl (m_searchLock);
        m_searchScanner =
            m_tidalClient->createMultiScanner (&m_searchTrackLists, &m_searchCollections, offset, 2, {}, nullptr, true);
        if (m_searchScanner != nullptr)
        {
            m_searchScanner->setSearchText (text);
            setListening (m_searchScanner->broadcaster(), this, true);
            m_searchScanner->startRun (isRemoteCalling());
        }
    }
    if (m_searchScanner != nullptr)
    {
        if (wait)
            waitForScanner (*m_searchScanner, 50, kLoadWaitMs);
        result = m_searchScanner->lastRequestOk();
    }
    debugTrace ("tidalSearch leave");
    return result;
}

//==============================================================================
bool VLXPlaylistManager::loadArtistAlbumsInThread (VLXPlaylistCollection* artist)
{
    ensureScratchNodes();
    if (artist == nullptr)
        return true;
    if (! artist->m_hasItems || ! artist->m_trackLists.empty())
        return false;
    if (artist->ArtistId.isEmpty())
        return true;
    auto* scanner = embedded (Embedded::artistAlbumScanner2);
    if (scanner == nullptr || ! isTidalEnabled())
        return false;
    if (scanner->thread().isThreadRunning())
        if (auto* target = scanner->getTargetCollection();
            target != nullptr && artist->m_scannerOffset <= 0 && target->Name == artist->Name)
            return false;
    artist->m_scannerOffset = std::max (0, artist->m_scannerOffset);
    CMirelError error;
    scanner->prepareScan (m_scratchTrackList.get(), artist, {}, error, -1, 0, false, {});
    scanner->setLinkArtwork (false);
    scanner->runRequest();
    return true;
}

bool VLXPlaylistManager::loadAlbumTracksInThread (CTrackList* list, juce::Thread* parent)
{
    if (list == nullptr || (list->TidalPlaylistUuid.isEmpty() && list->TidalAlbumId.isEmpty()))
        return false;
    if (m_tidalClient == nullptr || ! isTidalEnabled())
        return false;
    auto scanner = m_tidalClient->createPlaylistTrackScanner (parent);
    if (scanner == nullptr)
        return false;
    CMirelError error;
    scanner->prepareScan (list, nullptr, {}, error, -1, 0, false, {});
    scanner->setLinkArtwork (false);
    scanner->runRequest();
    return true;
}
