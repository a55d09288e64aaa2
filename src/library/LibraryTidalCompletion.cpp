// Completion of the catalogue client's request threads, handled on the message thread: the
// filled nodes are shown, further pages asked for, and the remote side told that it is done.
#include "core/DebugTrace.h"
#include "library/CTidalLoadThreads.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>
#include <limits>

namespace
{
using Embedded = CLibraryTidalClient::Embedded;
constexpr int kTidalWaitMs = 10000;

// The client's request threads in the order they are stopped before a new request; the writers
// come last and are only waited for.
constexpr Embedded kStopOrder[] = { Embedded::tidalScanner,          Embedded::playlistTrackScanner,
                                    Embedded::playlistTrackScanner2, Embedded::tidalScanner3,
                                    Embedded::artistAlbumScanner,    Embedded::artistAlbumScanner2,
                                    Embedded::streamUrlScanner };
constexpr Embedded kWriters[] = { Embedded::playlistPoster, Embedded::playlistRemover, Embedded::trackRemover };

bool is (juce::ChangeBroadcaster* source, CLibraryTidalScanner* scanner)
{
    return scanner != nullptr && source == &scanner->broadcaster();
}

int heldItems (const VLXPlaylistCollection& c)
{
    return c.m_trackLists.empty() ? (int) c.m_collections.size() : (int) c.m_trackLists.size();
}

// The offset of the page after one at offset whose reply counted count items; false when it would
// pass the int range (a server may count any number), which ends the paging instead of wrapping to
// a negative page.
bool nextPageOffset (int offset, int count, int& next)
{
    const auto sum = (juce::int64) offset + count;
    if (sum > std::numeric_limits<int>::max())
        return false;
    next = (int) sum;
    return true;
}

// The next page a completion asks for: of which kind, from which offset, and for a search its text.
struct NextPage
{
    bool wanted = false;
    int held = 0;
    int kind = 0;
    juce::String name;
};

// Whether items holds item; compared by address only, since item may have been freed by a reload.
template <typename T> bool holds (const std::vector<T*>& items, const T* item)
{
    return item != nullptr && std::find (items.begin(), items.end(), item) != items.end();
}
} // namespace

void VLXPlaylistManager::showArrivedPage (VLXPlaylistCollection* collection, bool finished)
{
    // The library navigation asks for a node's next page while standing on the last item it
    // holds; showing the node afresh forgets the current item, and the album panel, which steps
    // only from one, could then go no further. An item the node still holds stays current.
    auto* standingCollection = m_currentCollection;
    auto* standingList = m_currentTrackList;
    selectCollection (collection, finished, false);
    if (collection == nullptr)
        return;
    // The scanner may still be filing the node (it tells of each item): read under the tree lock.
    const CRankedLock::ScopedLockType sl (m_treeLock);
    if (holds (collection->m_collections, standingCollection))
        m_currentCollection = standingCollection;
    if (holds (collection->m_trackLists, standingList))
        m_currentTrackList = standingList;
}

void VLXPlaylistManager::waitForTidalClientThreads()
{
    if (m_tidalClient == nullptr)
        return;
    for (auto which : kStopOrder)
        stopScanner (embedded (which), 100);
    for (auto which : kWriters)
        if (auto* writer = embedded (which))
            waitForScanner (*writer, 100, kTidalWaitMs);
}

void VLXPlaylistManager::stopTidalClientThreads (bool letGo)
{
    const auto release = [this, letGo] (std::unique_ptr<CLibraryTidalScanner>& scanner, int pollMs)
    {
        if (letGo)
            releaseScanner (scanner, pollMs);
        else
            stopScanner (scanner.get(), pollMs);
    };
    if (m_tidalClient != nullptr)
    {
        for (auto which : kStopOrder)
            stopScanner (embedded (which), 100);
        stopScanner (embedded (Embedded::tidalScanner2), 100);
        for (auto which : kWriters)
            if (auto* writer = embedded (which))
                waitForScanner (*writer, 100, kTidalWaitMs);
    }
    release (m_multiScanner, 100);
    release (m_genreScanner, 100);
    {
        const CRankedLock::ScopedLockType sl (m_searchLock);
        release (m_searchScanner, 100);
    }
    release (m_tidalLoadAll, 500);
    for (juce::Thread* thread : { (juce::Thread*) m_tidalArtistsThread.get(), (juce::Thread*) m_tidalAlbumsThread.get(),
                                  (juce::Thread*) m_tidalGenrePageThread.get() })
        if (thread != nullptr)
        {
            thread->signalThreadShouldExit();
            waitForThreadToEnd (*thread, 100, kTidalWaitMs);
        }
}

void VLXPlaylistManager::reportCategoriesDone (const std::vector<VLXPlaylistCollection*>& collections,
                                               const std::vector<CTrackList*>& lists)
{
    if (m_params == nullptr)
        return;
    juce::String names;
    for (auto* c : collections)
        names << getCategoryName (c->m_playlistId) << " | ";
    for (auto* l : lists)
        names << getCategoryName (l->m_playlistId) << " | ";
    debugTrace ("PlaylistManager triggering DoneScanning \n   %s", names.toRawUTF8());
    reportDone();
}

bool VLXPlaylistManager::handleTidalCompletion (juce::ChangeBroadcaster* source, bool remote, bool& notify)
{
    // Whether a run is a remote's was decided when it started: by the time its messages arrive
    // the library's own value may belong to another request (a remote's reported done, say).
    // (The writers, which may also run on the caller's thread, keep the value read now.)
    const auto startedBy = [&] (CLibraryTidalScanner* scanner)
    {
        if (is (source, scanner))
            remote = scanner->isRemoteRun();
    };
    for (auto* scanner :
         { m_multiScanner.get(), m_genreScanner.get(), m_searchScanner.get(), embedded (Embedded::tidalScanner2) })
        startedBy (scanner);
    for (auto which : kStopOrder)
        startedBy (embedded (which));
    if (is (source, m_multiScanner.get()))
    {
        if (m_multiScanner->isFinished())
            reportCategoriesDone (m_multiScanner->getWorkCollections(), m_multiScanner->getWorkLists());
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
        return true;
    }
    auto showWorkLists = [&] (CLibraryTidalScanner& scanner)
    {
        if (remote)
            return;
        auto collections = scanner.getWorkCollections();
        auto lists = scanner.getWorkLists();
        if (! collections.empty())
            showNodes (collections, lists, scanner.isFinished(), false, false);
        else if (! lists.empty())
            showTrackLists (lists, scanner.isFinished(), false, false, false);
    };
    if (is (source, m_genreScanner.get()))
    {
        showWorkLists (*m_genreScanner);
        if (m_genreScanner->isFinished())
            reportDone();
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
        return true;
    }
    if (is (source, m_searchScanner.get()))
    {
        showWorkLists (*m_searchScanner);
        if (m_searchScanner->isFinished())
            reportDone();
        notify = true;
        ++m_changeCount;
        return true;
    }

    if (m_tidalGenrePageThread != nullptr && source == m_tidalGenrePageThread.get())
    {
        // The navigation's next page of a genre's child: found again by its genre, since a genre
        // run may have made the children anew meanwhile.
        auto& pages = *m_tidalGenrePageThread;
        if (pages.m_finished)
            if (auto* child = findGenreChild ((int) pages.m_scanKind, pages.getGenre()))
                showArrivedPage (child, true);
        reportDone();
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
        return true;
    }

    auto* first = embedded (Embedded::tidalScanner);
    if (is (source, first) && first->getTargetList() != nullptr)
    {
        auto* list = first->getTargetList();
        auto* collection = first->getTargetCollection();
        const bool finished = first->isFinished();
        if (first->hasNewResults())
        {
            // The scanner may still be filing (it tells of each page): what it fills is read under
            // the tree lock, and no lock is held while a load is started or waited for.
            if (! withTree ([&] { return list->m_tracks.empty(); }) && ! remote)
            {
                selectTrackList (list, false);
                const auto next = withTree (
                    [&]
                    {
                        NextPage page;
                        page.held = list->getNumTracks();
                        page.kind = list->m_playlistId;
                        page.name = list->Name;
                        page.wanted = finished && list->m_totalNumberOfItems > page.held &&
                                      list->m_totalNumberOfItems > 10 && list->m_scannerOffset < 10;
                        if (page.wanted)
                            list->m_scannerOffset = page.held;
                        return page;
                    });
                if (next.wanted)
                {
                    if (isSearchCategory (next.kind))
                        tidalSearch (next.name, {}, next.held, false);
                    else
                        scanTidalCategory (next.kind, next.held, {}, nullptr);
                }
            }
            else
            {
                showArrivedPage (collection, finished);
                if (finished && collection != nullptr)
                {
                    const auto next = withTree (
                        [&]
                        {
                            NextPage page;
                            page.held = heldItems (*collection);
                            page.kind = collection->m_playlistId;
                            page.wanted = collection->m_totalNumberOfItems > page.held &&
                                          collection->m_totalNumberOfItems > 10 && collection->m_scannerOffset < 10;
                            if (page.wanted)
                                collection->m_scannerOffset = page.held;
                            return page;
                        });
                    if (next.wanted && ! isSearchCategory (next.kind))
                        scanTidalCategory (next.kind, next.held, {}, nullptr);
                }
            }
            if (isSearchCategory (first->getCommand()))
            {
                const CRankedLock::ScopedLockType sl (m_treeLock);
                auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
                auto* searches = getOrCreateCollection (tidal, "My Searches", 0);
                if (! list->m_tracks.empty())
                {
                    if (searches->findTrackListByName (list->Name) == nullptr &&
                        std::find (searches->m_trackLists.begin(), searches->m_trackLists.end(), list) ==
                            searches->m_trackLists.end())
                        searches->m_trackLists.push_back (list);
                }
                else if (collection != nullptr)
                {
                    bool named = false;
                    for (auto* c : searches->m_collections)
                        named = named || c->Name == collection->Name;
                    if (! named)
                        searches->m_collections.push_back (collection);
                }
            }
        }
        if (finished)
            reportDone();
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
        return true;
    }

    auto* second = embedded (Embedded::tidalScanner2);
    if (is (source, second) && second->getTargetList() != nullptr)
    {
        auto* list = second->getTargetList();
        auto* collection = second->getTargetCollection();
        const bool finished = second->isFinished();
        const int command = second->getCommand();
        if (second->hasNewResults())
        {
            if (command == nodekind::kMyPlaylists && (! m_myPlaylistsShown || m_myPlaylistsNoteOnly))
            {
                if (finished)
                    m_myPlaylistsShown = true;
            }
            else if (! withTree ([&] { return list->m_tracks.empty(); }))
            {
                selectTrackList (list, false);
                const auto next = withTree (
                    [&]
                    {
                        NextPage page;
                        page.kind = list->m_playlistId;
                        page.wanted = finished && list->m_totalNumberOfItems > list->m_scannerOffset &&
                                      list->m_totalNumberOfItems > 10 && list->m_scannerOffset < 10 &&
                                      nextPageOffset (list->m_scannerOffset, list->m_lastNumberOfItems, page.held);
                        return page;
                    });
                if (next.wanted && ! isSearchCategory (next.kind))
                    scanTidalCategory (next.kind, next.held, {}, second);
            }
            else
            {
                showArrivedPage (collection, finished);
                const auto next = withTree (
                    [&]
                    {
                        NextPage page;
                        if (collection == nullptr)
                            return page;
                        page.kind = collection->m_playlistId;
                        page.wanted =
                            finished && collection->m_totalNumberOfItems > collection->m_scannerOffset &&
                            collection->m_totalNumberOfItems > 10 && collection->m_scannerOffset < 10 &&
                            nextPageOffset (collection->m_scannerOffset, collection->m_lastNumberOfItems, page.held);
                        return page;
                    });
                if (next.wanted && ! isSearchCategory (next.kind))
                    scanTidalCategory (next.kind, next.held, {}, second);
            }
            if (command != nodekind::kMyPlaylists && finished)
            {
                const bool hasMyPlaylists = withTree (
                    [&]
                    {
                        auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
                        for (auto* c : tidal->m_collections)
                            if (c->Name == "My Playlists")
                                return true;
                        return false;
                    });
                if (! hasMyPlaylists)
                {
                    scanTidalCategory (nodekind::kMyPlaylists, -1, {}, second);
                    m_myPlaylistsNoteOnly = true;
                }
            }
        }
        if (finished)
            reportDone();
        notify = true;
        ++m_changeCount;
        return true;
    }

    auto* tracks = embedded (Embedded::playlistTrackScanner);
    if (is (source, tracks))
    {
        auto* list = tracks->getTargetList();
        const bool finished = tracks->isFinished();
        if (tracks->hasNewResults())
        {
            if (! remote)
                sendChangeMessage();
            if (list != nullptr && finished)
            {
                // The scanner filled a private copy: the tree's list gets what it brought.
                fileBackTrackLoad (list, false);
                const bool play = tracks->m_playWhenLoaded.load();
                int held = 0, offset = 0, total = 0;
                withTree (
                    [&]
                    {
                        held = list->getNumTracks();
                        offset = list->m_scannerOffset;
                        total = list->m_totalNumberOfItems;
                    });
                // The scanner stops early only at a page that filed nothing (its items unreadable): the
                // load goes on after it. The scanner pages from the list's own offset, so that is
                // moved; a run that filed nothing at all is not repeated (it would ask the same page
                // for ever).
                if (total > 10 && total > offset && offset < 10 && held > 0 && held + offset < total &&
                    isTidalEnabled() &&
                    stopScanner (tracks, 100)) // a run still going past its bounded stop is not re-aimed
                {
                    withTree ([&] { list->m_scannerOffset = held + offset; });
                    CMirelError error;
                    tracks->prepareScan (list, nullptr, {}, error, -1, held + offset, false, {});
                    tracks->startRun (tracks->isRemoteRun()); // the same load, carried on
                }
                if (play)
                {
                    setPlayingPlaylist (list, -1, true, false);
                    tracks->m_playWhenLoaded = false;
                }
            }
        }
        if (finished)
            reportDone();
        ++m_changeCount;
        m_userEditsModified = 1;
        m_tidalChanged = true;
        return true;
    }

    auto* albums = embedded (Embedded::artistAlbumScanner);
    if (is (source, albums))
    {
        m_tidalChanged = true;
        sendChangeMessage();
        if (albums->isFinished())
            reportDone();
        ++m_changeCount;
        notify = true;
        return true;
    }
    if (is (source, embedded (Embedded::streamUrlScanner)))
    {
        if (! remote)
            sendChangeMessage();
        notify = true;
        return true;
    }
    if (is (source, embedded (Embedded::playlistPoster)))
    {
        m_myTidalChanged = false;
        if (! remote)
            sendChangeMessage();
        if (m_myTidalCommand == nodekind::kMyArtists)
        {
            if (m_viewCollections.size() == 3 && m_viewCollections.front()->m_playlistId == nodekind::kMyPlaylists)
                requestTidalCategory (nodekind::kMyMusic, -1, {});
            else if (m_viewCollections.size() == 1 && m_viewCollections.front()->m_playlistId == nodekind::kMyArtists)
                requestTidalCategory (nodekind::kMyArtists, -1, {});
        }
        return true;
    }
    if (auto* remover = embedded (Embedded::playlistRemover); is (source, remover))
    {
        m_tidalChanged = true;
        m_userEditsModified = 1;
        m_myTidalChanged = false;
        requestTidalCategory (remover->getWriteCommand(), -1, {});
        return true;
    }
    if (is (source, embedded (Embedded::trackRemover)))
    {
        m_tidalChanged = true;
        m_userEditsModified = 1;
        m_myTidalChanged = false;
        if (! remote)
            sendChangeMessage();
        return true;
    }
    return false;
}
