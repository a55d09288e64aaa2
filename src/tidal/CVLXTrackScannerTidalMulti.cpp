/*
 * Fills a set of library nodes on a background thread, with run() steering everything. It takes
 * each node's kind once, then either loads a three-node genre tree or goes over the collections
 * and lists in passes, setting m_url for a node just before calling its loader. The counters in
 * the nodes (items held, total, scanner offset) decide what is asked for next, and they are read
 * afresh after each page because loaders change them. Loaders report back through m_resultCode and
 * m_lastScanOk, which the paging loops test after each request. The user's playlists, favourites
 * and the selected genre are paged inside a single visit.
 */
#include "CVLXTrackScannerTidalMulti.h"

#include "TidalScannerShared.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"

using namespace tidalscanner;

namespace
{
// Makes a separate list by writing this one to XML and reading it back, so the copy holds just
// what the XML carries. The caller owns the result. A caller reading a list inside a shared node
// holds that node's tree lock around this call.
CTrackList* copyList (CTrackList* list)
{
    juce::String xml;
    list->toXml (xml);
    auto* copy = new CTrackList();
    copy->fromXmlWithLimit (xml, -1, nullptr);
    return copy;
}

// Returns a string literal, so the pointer stays valid for the whole program. A null result means
// the kind has no text of its own, and loadCollection then leaves the status as the previous node
// set it.
const char* statusTextForKind (int kind)
{
    switch (kind)
    {
        case kTidalNewAlbums:
            return "New Albums";
        case kTidalRecommendedAlbums:
            return "Recommended Albums";
        case kTidalTopAlbums:
            return "Top Albums";
        case kTidalMasterAlbums:
            return "Master Albums";
        case kTidalNewPlaylists:
            return "New Playlists";
        case kTidalRecommendedPlaylists:
            return "Recommended Playlists";
        case kTidalExclusivePlaylists:
            return "Top Playlists";
        case kTidalRecommendedArtists:
            return "Scan TIDAL Artists";
        default:
            return nullptr;
    }
}
} // namespace

// Keeps the two vector pointers without copying the vectors, so both must outlive the thread's
// run. Either may be null, which run() treats as an empty set.
CVLXTrackScannerTidalMulti::CVLXTrackScannerTidalMulti (std::vector<CTrackList*>* lists,
                                                        std::vector<VLXPlaylistCollection*>* collections, int offset,
                                                        int passCount, juce::String uuid, juce::Thread* owner,
                                                        bool deepScan)
    : CVLXTrackScannerTidal (owner), m_scanLists (lists), m_scanCollections (collections), m_passCount (passCount)
{
    // These members belong to the base class, so they are assigned in the body and cannot stand in
    // the initialiser list.
    m_offset = offset;
    m_itemUuid = std::move (uuid);
    m_deepScan = deepScan;
    m_linkArtwork = false;
    m_scanFinished = false;
}

CVLXTrackScannerTidalMulti::~CVLXTrackScannerTidalMulti()
{
    cancelPendingUpdate();
    // A negative timeout waits for as long as the thread needs. The wait has to happen in this
    // destructor, because run() is this class's override and uses its members, which are gone once
    // the base destructor starts.
    stopThread (-1);
}

void CVLXTrackScannerTidalMulti::loadFavoritePlaylists (VLXPlaylistCollection* target, int& status,
                                                        bool clearAtFirstPage)
{
    loadUserList (UserListKind::favoritePlaylists, target, nullptr, status, clearAtFirstPage);
}

// Repeats a request for one node, moving its scanner offset to the number of items held after each
// page. With 120 items in pages of 50 the offsets are 0, 50 and 100, and the third page makes held
// equal to total. The offset stays at its last value on return. A non-null list takes precedence;
// without one, node must not be null.
void CVLXTrackScannerTidalMulti::pageUserNode (const std::function<void()>& request, VLXPlaylistCollection* node,
                                               CTrackList* list, bool countChildNodes)
{
    const auto paging = [&]
    {
        return list != nullptr ? pagingOf (*list)
                               : pagingOf (*node, countChildNodes ? HeldItems::childNodes : HeldItems::lists);
    };
    for (int k = 0;; ++k)
    {
        // Taken before the request, since the request changes the node. It is the mark against
        // which the page's progress is measured below, and a negative offset counts as 0.
        const int requestedAt = juce::jmax (0, paging().offset);
        request();
        // This comes before the m_lastScanOk test because requestPage sets that flag to true for
        // an unchanged page, so the flag alone would let the loop go on.
        if (m_resultCode == 304)
            return;
        // k starts at 0, so k > 2 first holds after the fourth request.
        if (! m_readAllPages && k > 2)
            return;
        if (! m_lastScanOk)
            return;
        // A page that adds nothing ends the paging: asking again would get the same page.
        const auto now = paging();
        // The first test means complete, the second means no progress: with 100 items held after
        // asking at offset 100, the loop ends even if the total says 120.
        if (now.total <= now.held || now.held <= requestedAt)
            return;
        if (list != nullptr)
            setScannerOffset (*list, now.held);
        else
            setScannerOffset (*node, now.held);
    }
}

// Works in four steps: copy the favourites out, page the user's own playlists into c, page the
// favourites into the scratch node, then swap them in. Lists whose kind is kTidalUserPlaylist are
// the user's own; every other list in c counts as a favourite.
void CVLXTrackScannerTidalMulti::updateMyPlaylists (VLXPlaylistCollection* c)
{
    // The favourites after the user's own playlists are reloaded into a scratch node first, so
    // that a failed or unchanged reload leaves those already shown in place.
    VLXPlaylistCollection scratch (c->getManager());
    {
        const CRankedLock::ScopedLockType tree (treeLockOf (*c));
        for (auto* list : c->m_trackLists)
            if (list->m_playlistId != kTidalUserPlaylist)
                scratch.m_trackLists.push_back (copyList (list));
    }

    pageUserNode ([&] { loadUserPlaylists (c); }, c, nullptr, false);
    // Paging left the offset at the last page. Back at 0, the next run starts from the first page
    // again.
    setScannerOffset (*c, 0);

    {
        const CRankedLock::ScopedLockType tree (treeLockOf (*c));
        // The tag travels with the copied lists, so the scratch node describes the same favourites
        // as c. It is written back after the loop, whichever way the loop ended.
        scratch.m_tidalETag2 = c->m_tidalETag2;
    }
    for (int k = 0;; ++k)
    {
        int status = 0;
        loadFavoritePlaylists (&scratch, status, true);
        // Unchanged favourites leave the copies in the scratch node, and the code below then puts
        // those back into c.
        if (status == 304)
        {
            m_resultCode = 304;
            break;
        }
        if (! m_readAllPages && k > 2)
            break;
        // Paging the user's own playlists may have left 304 here, which would wrongly mark freshly
        // loaded favourites as unchanged.
        m_resultCode = 0;
        if (! m_lastScanOk)
            break;
        const int held = (int) scratch.m_trackLists.size();
        // The same two endings as in pageUserNode: everything is held, or the page did not bring
        // the count past the offset it was asked at. With 50 of 80 held the offset moves to 50,
        // and at 80 of 80 the loop ends.
        if (scratch.m_totalNumberOfItems <= held || held <= scratch.m_scannerOffset)
            break;
        scratch.m_scannerOffset = held;
    }
    {
        const ScopedFilingLock sl (*c);
        c->m_tidalETag2 = scratch.m_tidalETag2;
    }

    if (scratch.m_trackLists.empty())
        return;
    {
        // Readers walk these lists under the tree lock, so it must be held while lists are
        // deleted. It is taken before the filing lock.
        const CRankedLock::ScopedLockType tree (treeLockOf (*c)); // lists are freed here
        const ScopedFilingLock sl (*c);
        auto& lists = c->m_trackLists;
        for (auto it = lists.begin(); it != lists.end();)
        {
            if ((*it)->m_playlistId != kTidalUserPlaylist)
            {
                delete *it;
                // erase returns the element after the removed one, so this branch must not advance
                // the iterator again.
                it = lists.erase (it);
            }
            else
                ++it;
        }
    }
    // The copies are made before the lock is taken, so the XML round trips do not hold up other
    // threads; only the insertion is locked. Copying also means that c and the scratch node never
    // point to the same list.
    std::vector<CTrackList*> copies;
    for (auto* list : scratch.m_trackLists)
        copies.push_back (copyList (list));
    const ScopedFilingLock sl (*c);
    c->m_trackLists.insert (c->m_trackLists.end(), copies.begin(), copies.end());
}

// Picks the loader for one node by its kind. The caller must have set m_url for this node first. A
// kind with no case here makes no request. text belongs to the caller and carries over from node
// to node, so a status set here is still reported for later nodes of the pass.
void CVLXTrackScannerTidalMulti::loadCollection (VLXPlaylistCollection* c, int kind, double progress,
                                                 juce::String& text)
{
    if (const char* status = statusTextForKind (kind))
    {
        text = status;
        reportTidalStatus (true, progress, text);
        reportStatusText (text);
    }
    switch (kind)
    {
        case kTidalNewAlbums:
        case kTidalRecommendedAlbums:
        case kTidalTopAlbums:
        case kTidalMasterAlbums:
            // The flag outlives a single node, so each case sets it before loading. Otherwise a
            // catalogue node visited after a favourites node would inherit the value true.
            m_linkArtwork = false;
            loadAlbums (c);
            break;
        case kTidalNewPlaylists:
        case kTidalRecommendedPlaylists:
        case kTidalExclusivePlaylists:
            m_linkArtwork = false;
            loadPlaylists (c);
            break;
        case kTidalRecommendedArtists:
            m_linkArtwork = false;
            loadArtists (c);
            break;
        case kTidalMoods:
            m_linkArtwork = false;
            loadMoods (c);
            break;
        case kTidalSearchArtists:
            m_linkArtwork = false;
            searchArtists (c);
            break;
        case kTidalSearchAlbums:
            m_linkArtwork = false;
            searchAlbums (c);
            break;
        case kTidalSearchPlaylists:
            m_linkArtwork = false;
            searchPlaylists (c);
            break;
        case kTidalSearchGenres:
            m_linkArtwork = false;
            searchGenres (c);
            break;
        case kTidalUserPlaylists:
            m_linkArtwork = true;
            // Clears the caller's text too, so the title of an earlier catalogue node is not shown
            // while the user's playlists load.
            text.clear();
            updateMyPlaylists (c);
            break;
        case kTidalFavoriteArtists:
            m_linkArtwork = true;
            // The last argument chooses what counts as held: favourite artists are counted as
            // child nodes, favourite albums as lists. The wrong choice would compare the total
            // with the wrong number and end the paging early or late.
            pageUserNode ([&] { loadFavoriteArtists (c); }, c, nullptr, true);
            break;
        case kTidalFavoriteAlbums:
            m_linkArtwork = true;
            pageUserNode ([&] { loadFavoriteAlbums (c); }, c, nullptr, false);
            break;
        default:
            break;
    }
}

// Logs in if there is no owner thread, reads the nodes' kinds, and then takes the genre path or
// the passes. A failed login, or one that leaves no session id, ends the run with m_scanFinished
// true and m_lastScanOk false.
void CVLXTrackScannerTidalMulti::run()
{
    if (m_ownerThread == nullptr)
    {
        auto* settings = CAppSettings::getInstance();
        if (! login (settings->getTidalUserName(), settings->getTidalPassword()) || m_sessionId.isEmpty())
        {
            m_scanFinished = true;
            m_lastScanOk = false;
            return;
        }
    }
    m_linkArtwork = false;
    static const std::vector<VLXPlaylistCollection*> noCollections;
    static const std::vector<CTrackList*> noLists;
    const auto& collections = m_scanCollections != nullptr ? *m_scanCollections : noCollections;
    const auto& lists = m_scanLists != nullptr ? *m_scanLists : noLists;

    bool genreTree = false;
    int genreOffset = 0;
    // The nodes' kinds are read here once; what changes while the run goes on (counts, offsets,
    // totals) is read again under the lock each time it is needed.
    std::vector<int> collectionKinds, listKinds;
    if (! collections.empty() || ! lists.empty())
    {
        // Other request threads and the message thread reach the same nodes: read under the lock.
        const CRankedLock::ScopedLockType sl (! collections.empty() ? treeLockOf (*collections.front())
                                                                    : treeLockOf (*lists.front()));
        // Reloading from the start makes one pass only.
        const int firstCount = collections.empty() ? 0
                                                   : (int) (collections.front()->m_collections.empty()
                                                                ? collections.front()->m_trackLists.size()
                                                                : collections.front()->m_collections.size());
        // An offset of 0 on a collection, while the first collection already holds something,
        // means a reload from the start. For example, 30 lists held in the first collection and an
        // offset of 0 bring m_passCount down to 1.
        for (auto* c : collections)
            if (c->m_scannerOffset == 0 && firstCount > 0)
                m_passCount = 1;
        for (auto* l : lists)
            if (l->m_scannerOffset == 0 && l->getNumTracks() > 0)
                m_passCount = 1;
        // updateMyPlaylists pages through everything by itself, so a second pass would only repeat
        // it.
        if (! collections.empty() && collections.front()->m_playlistId == kTidalUserPlaylists)
            m_passCount = 1;
        // The genre tree is recognised by its shape: exactly three collections with the genres
        // first. loadGenreTree relies on the order genres, playlists, albums. On this path the
        // track lists and the pass count play no part.
        genreTree = collections.size() == 3 && collections.front()->m_playlistId == kTidalGenres;
        if (genreTree)
            genreOffset = collections.front()->m_scannerOffset;
        // The kinds are kept in the same order as the nodes, so index i in the loops below fits
        // both vectors.
        for (auto* c : collections)
            collectionKinds.push_back (c->m_playlistId);
        for (auto* l : lists)
            listKinds.push_back (l->m_playlistId);
    }

    if (genreTree)
    {
        m_url = tidalUrlForCommand (kTidalGenres, genreOffset, m_countryCode);
        loadGenreTree();
    }
    else if (m_passCount > 0)
    {
        double p = 1.0;
        juce::String text;
        readTidalStatus (p, text);
        // Spreads 10 points of progress over all visits: 2 passes over 5 collections give 1 point
        // each. Without collections the step is 0, which avoids dividing by zero.
        const double step =
            collections.empty() ? 0.0 : (double) (float) (10.0 * (1.0 / (m_passCount * (double) collections.size())));
        for (int pass = 0; pass < m_passCount; ++pass)
        {
            readTidalStatus (p, text);
            for (size_t i = 0; i < collections.size(); ++i)
            {
                auto* c = collections[i];
                p = juce::jmin (80.0, p + step);
                reportTidalStatus (false, p, text);
                // A stop returns from here directly, so m_scanFinished stays false and the change
                // message at the end of the run is not sent.
                if (stopRequested())
                {
                    reportTidalStatus (false, 100.0, "Complete");
                    m_lastScanOk = false;
                    return;
                }
                // A remote's page load may be filling this very node: the offset, total and lists
                // are the node's own, so the two never fill it at once.
                const PageLoadersExcluded excluded (*this, *c);
                if (! excluded.held())
                {
                    reportTidalStatus (false, 100.0, "Complete");
                    m_lastScanOk = false;
                    return;
                }
                const auto held = pagingOf (*c, HeldItems::childNodesElseLists);
                int offset = held.offset;
                // The first pass asks at the offset the node came with. Later passes continue from
                // the number of items held: with 50 of 100 held the offset becomes 50. A node that
                // is complete or reported a total of 0 is passed over.
                if (pass > 0)
                {
                    if (held.total > held.held && held.total > held.offset && held.total > 10)
                        setScannerOffset (*c, offset = held.held);
                    else if (held.total == 0 || held.total == held.held)
                        continue;
                }
                m_url = tidalUrlForCommand (collectionKinds[i], offset, m_countryCode);
                loadCollection (c, collectionKinds[i], p, text);
            }
            for (size_t i = 0; i < lists.size(); ++i)
            {
                auto* l = lists[i];
                if (stopRequested())
                {
                    reportTidalStatus (false, 100.0, {});
                    m_lastScanOk = false;
                    return;
                }
                const auto held = pagingOf (*l);
                int offset = held.offset;
                if (pass > 0 && held.total > held.offset && held.total > 10)
                    setScannerOffset (*l, offset = held.held);
                // A later pass over a list that already holds every item would file its page again.
                else if (pass > 0 && (held.total == 0 || held.total == held.held))
                    continue;
                // A list whose offset has reached its total has nothing left, say offset 40 of 40.
                // An empty list is still requested, because its total may be 0 simply for want of
                // a first reply.
                if (held.held > 0 && offset >= held.total)
                    continue;
                m_url = tidalUrlForCommand (listKinds[i], offset, m_countryCode);
                switch (listKinds[i])
                {
                    case kTidalNewTracks:
                    case kTidalRecommendedTracks:
                    case kTidalTopTracks:
                        loadTracks (l);
                        break;
                    case kTidalSearchTracks:
                        searchTracks (l);
                        break;
                    case kTidalFavoriteTracks:
                        // Favourite tracks are paged to the end within this one visit; the null
                        // node tells pageUserNode to count the list's tracks.
                        pageUserNode ([&] { loadFavoriteTracks (l); }, nullptr, l, false);
                        break;
                    default:
                        break;
                }
            }
        }
    }
    // Reached after the genre path as well, even when that returned early, so success has to be
    // read from m_lastScanOk.
    m_scanFinished = true;
    sendChangeMessage();
}

// Gives target one child per genre in the same order, because selectedGenre finds a genre's mirror
// by its position. Equal counts are taken as already mirrored, so names are not compared;
// loadGenreTree empties the mirrors on a first page to force a rebuild.
bool CVLXTrackScannerTidalMulti::mirrorGenres (VLXPlaylistCollection* genres, VLXPlaylistCollection* target, int kind)
{
    std::vector<GenreFacts> mirrored;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*genres));
        if (target->m_collections.size() == genres->m_collections.size())
            return true;
        // The facts are copied out so the lock can be dropped before target is cleared, which
        // involves another thread. The path stays empty since mirror nodes are not given one.
        for (const auto* genre : genres->m_collections)
            mirrored.push_back ({ {}, genre->Name, genre->m_artworkUrl, genre->Description });
    }
    bool ownerStopped = false;
    if (! clearOnMessageThread (nullptr, target, ownerStopped))
    {
        // If clearing failed for another reason than the owner stopping, the tags are dropped so
        // that they no longer vouch for what target holds.
        if (! ownerStopped)
        {
            const ScopedFilingLock sl (*target);
            target->m_tidalETag1.clear();
            target->m_tidalETag2.clear();
        }
        m_lastScanOk = false;
        return false;
    }
    for (const auto& genre : mirrored)
    {
        auto* mirror = new VLXPlaylistCollection (target->getManager());
        mirror->m_playlistId = kind;
        mirror->Name = genre.name;
        mirror->m_artworkUrl = genre.artworkUrl;
        mirror->Description = genre.description;
        mirror->m_libraryLocation = 1;
        // Each mirror is completed first and locked in only for the insertion, so other threads do
        // not see a half-filled node.
        const ScopedFilingLock sl (*target);
        target->m_collections.push_back (mirror);
    }
    return true;
}

// Order matters here: request the genres, empty what will be replaced, file the genres, mirror
// them, and only then fill the selected genre's two mirrors. m_url must already hold the genre
// request.
void CVLXTrackScannerTidalMulti::loadGenreTree()
{
    if (m_scanCollections == nullptr || m_scanCollections->size() != 3)
        return;
    auto* genres = (*m_scanCollections)[0];
    auto* playlists = (*m_scanCollections)[1];
    auto* albums = (*m_scanCollections)[2];
    // The mirror nodes are freed and made anew below, and the selected genre's are filled: a
    // remote's genre page load filling one of them waits, and this run waits for it.
    const PageLoadersExcluded excluded (*this, *playlists);
    if (! excluded.held())
    {
        m_lastScanOk = false;
        return;
    }
    bool firstPage = false, holdsGenres = false;
    juce::String genresETag;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*genres));
        firstPage = genres->m_scannerOffset == 0;
        // The conditional header goes only with genres held: an unchanged reply keeps them.
        holdsGenres = ! genres->m_collections.empty();
        genresETag = genres->m_tidalETag1;
    }
    const auto setGenresETag = [genres] (const juce::String& etag)
    {
        const ScopedFilingLock sl (*genres);
        genres->m_tidalETag1 = etag;
    };
    Exchange reply;
    const auto outcome = requestPage ({ m_url, firstPage && holdsGenres ? genresETag : juce::String() }, reply);
    // requestPage may have set 304 for the genre list, but the playlists and albums are still to
    // be loaded, so the run as a whole is not unchanged. The outcome variable keeps that fact.
    m_resultCode = 0;
    // No connection, an error reply or a body that is not JSON: every node keeps what it held, and
    // the genres' ETag still describes the genres held.
    if (outcome == PageReply::failed)
        return;
    const bool unchanged = outcome == PageReply::unchanged;
    if (firstPage)
    {
        // A good reply: fresh genres replace the held ones; the mirror nodes are rebuilt either way
        // (below), from the genres held after this reply.
        if (! unchanged)
        {
            if (! emptyForFirstPage (nullptr, genres))
                return;
            // Until the new genres are filed, the node holds none that an ETag could describe.
            setGenresETag ({});
        }
        // With both mirrors empty, the count check in mirrorGenres fails for any non-empty genre
        // list, and the nodes are made anew.
        if (! emptyForFirstPage (nullptr, playlists) || ! emptyForFirstPage (nullptr, albums))
            return;
    }
    const int selected = genres->getSelectedItem();
    if (! unchanged)
    {
        fileGenreList (reply.json, genres, true); // no artwork is linked on this path
        // Stored after the genres are filed. On a first page the old tag was cleared above, so a
        // reply without a tag leaves the node with none.
        if (reply.etag.isNotEmpty())
            setGenresETag (reply.etag);
    }
    if (! mirrorGenres (genres, playlists, kTidalGenrePlaylists) || ! mirrorGenres (genres, albums, kTidalGenreAlbums))
        return;
    GenreFacts genre;
    VLXPlaylistCollection* children[2] = {};
    if (selectedGenre (*genres, *playlists, *albums, selected, genre, children[0], children[1]))
    {
        // Playlists come first, then albums; children follows that order, and a null entry means
        // the mirror for this genre does not exist.
        for (bool forPlaylists : { true, false })
        {
            auto* parent = forPlaylists ? playlists : albums;
            auto* child = children[forPlaylists ? 0 : 1];
            if (child == nullptr)
                continue;
            for (;;)
            {
                // Pages one child until it is complete. With 70 lists in pages of 50, held goes 0,
                // 50, 70 and the loop ends. There is no limit on the number of requests, so the
                // comparison with this count is what ends a run of empty pages.
                const int before = pagingOf (*child, HeldItems::lists).held;
                if (forPlaylists)
                    addGenrePlaylists (genre.path, genre.name, genre.artworkUrl, genre.description, 0, 0, parent,
                                       child);
                else
                    addGenreAlbums (genre.path, genre.name, genre.artworkUrl, genre.description, 0, 0, parent, child);
                const auto now = pagingOf (*child, HeldItems::lists);
                setScannerOffset (*child, now.held);
                // A page that adds nothing ends the paging: asking again would get the same page.
                if (! m_lastScanOk || now.held >= now.total || now.held == before)
                    break;
            }
            // The offset served the loop only; at 0 the next load of this child begins at its
            // first page.
            setScannerOffset (*child, 0);
        }
    }
    // The result reported is that of the genre tree: a failed page of the selected genre ends its
    // own loop but does not fail the run.
    m_lastScanOk = true;
    sendChangeMessage();
}
