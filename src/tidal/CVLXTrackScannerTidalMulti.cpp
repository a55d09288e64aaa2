#include "CVLXTrackScannerTidalMulti.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"

namespace
{
int itemCount (const VLXPlaylistCollection* collection)
{
    return collection->m_collections.empty() ? (int) collection->m_trackLists.size()
                                             : (int) collection->m_collections.size();
}

CTrackList* copyList (CTrackList* list)
{
    juce::String xml;
    list->toXml (xml);
    auto* copy = new CTrackList();
    copy->fromXmlWithLimit (xml, -1, nullptr);
    return copy;
}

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

CVLXTrackScannerTidalMulti::CVLXTrackScannerTidalMulti (std::vector<CTrackList*>* lists,
                                                        std::vector<VLXPlaylistCollection*>* collections, int offset,
                                                        int passCount, juce::String uuid, juce::Thread* owner,
                                                        bool deepScan)
    : CVLXTrackScannerTidal (owner), m_scanLists (lists), m_scanCollections (collections), m_passCount (passCount)
{
    m_offset = offset;
    m_itemUuid = std::move (uuid);
    m_deepScan = deepScan;
    m_linkArtwork = false;
    m_scanFinished = false;
}

CVLXTrackScannerTidalMulti::~CVLXTrackScannerTidalMulti()
{
    cancelPendingUpdate();
    stopThread (-1);
}

void CVLXTrackScannerTidalMulti::loadFavoritePlaylists (VLXPlaylistCollection* target, int& status,
                                                        bool clearAtFirstPage)
{
    loadUserList (UserListKind::favoritePlaylists, target, nullptr, status, clearAtFirstPage);
}

void CVLXTrackScannerTidalMulti::pageUserNode (const std::function<void()>& request, const std::function<int()>& count,
                                               int& total, int& offset)
{
    for (int k = 0;; ++k)
    {
        const int requestedAt = juce::jmax (0, offset);
        request();
        if (m_resultCode == 304)
            return;
        if (! m_readAllPages && k > 2)
            return;
        if (! m_lastScanOk)
            return;
        // A page that adds nothing ends the paging: asking again would get the same page.
        const int held = count();
        if (total <= held || held <= requestedAt)
            return;
        offset = held;
    }
}

void CVLXTrackScannerTidalMulti::updateMyPlaylists (VLXPlaylistCollection* c)
{
    // The favourites after the user's own playlists are reloaded into a scratch node first, so
    // that a failed or unchanged reload leaves those already shown in place.
    VLXPlaylistCollection scratch (c->getManager());
    for (auto* list : c->m_trackLists)
        if (list->m_playlistId != kTidalUserPlaylist)
            scratch.m_trackLists.push_back (copyList (list));

    pageUserNode ([&] { loadUserPlaylists (c); }, [c] { return (int) c->m_trackLists.size(); }, c->m_totalNumberOfItems,
                  c->m_scannerOffset);
    c->m_scannerOffset = 0;

    scratch.m_tidalETag2 = c->m_tidalETag2;
    for (int k = 0;; ++k)
    {
        int status = 0;
        loadFavoritePlaylists (&scratch, status, true);
        if (status == 304)
        {
            m_resultCode = 304;
            break;
        }
        if (! m_readAllPages && k > 2)
            break;
        m_resultCode = 0;
        if (! m_lastScanOk)
            break;
        const int held = (int) scratch.m_trackLists.size();
        if (scratch.m_totalNumberOfItems <= held || held <= scratch.m_scannerOffset)
            break;
        scratch.m_scannerOffset = held;
    }
    c->m_tidalETag2 = scratch.m_tidalETag2;

    if (scratch.m_trackLists.empty())
        return;
    {
        const CRankedLock::ScopedLockType tree (treeLockOf (*c)); // lists are freed here
        const ScopedFilingLock sl (*c);
        auto& lists = c->m_trackLists;
        for (auto it = lists.begin(); it != lists.end();)
        {
            if ((*it)->m_playlistId != kTidalUserPlaylist)
            {
                delete *it;
                it = lists.erase (it);
            }
            else
                ++it;
        }
    }
    std::vector<CTrackList*> copies;
    for (auto* list : scratch.m_trackLists)
        copies.push_back (copyList (list));
    const ScopedFilingLock sl (*c);
    c->m_trackLists.insert (c->m_trackLists.end(), copies.begin(), copies.end());
}

void CVLXTrackScannerTidalMulti::loadCollection (VLXPlaylistCollection* c, double progress, juce::String& text)
{
    const int kind = c->m_playlistId;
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
            text.clear();
            updateMyPlaylists (c);
            break;
        case kTidalFavoriteArtists:
            m_linkArtwork = true;
            pageUserNode ([&] { loadFavoriteArtists (c); }, [c] { return (int) c->m_collections.size(); },
                          c->m_totalNumberOfItems, c->m_scannerOffset);
            break;
        case kTidalFavoriteAlbums:
            m_linkArtwork = true;
            pageUserNode ([&] { loadFavoriteAlbums (c); }, [c] { return (int) c->m_trackLists.size(); },
                          c->m_totalNumberOfItems, c->m_scannerOffset);
            break;
        default:
            break;
    }
}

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
    if (! collections.empty() || ! lists.empty())
    {
        // Other request threads and the message thread reach the same nodes: read under the lock.
        const CRankedLock::ScopedLockType sl (! collections.empty() ? treeLockOf (*collections.front())
                                                                    : treeLockOf (*lists.front()));
        // Reloading from the start makes one pass only.
        const int firstCount = collections.empty() ? 0 : itemCount (collections.front());
        for (auto* c : collections)
            if (c->m_scannerOffset == 0 && firstCount > 0)
                m_passCount = 1;
        for (auto* l : lists)
            if (l->m_scannerOffset == 0 && l->getNumTracks() > 0)
                m_passCount = 1;
        if (! collections.empty() && collections.front()->m_playlistId == kTidalUserPlaylists)
            m_passCount = 1;
        genreTree = collections.size() == 3 && collections.front()->m_playlistId == kTidalGenres;
        if (genreTree)
            genreOffset = collections.front()->m_scannerOffset;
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
        const double step =
            collections.empty() ? 0.0 : (double) (float) (10.0 * (1.0 / (m_passCount * (double) collections.size())));
        for (int pass = 0; pass < m_passCount; ++pass)
        {
            readTidalStatus (p, text);
            for (auto* c : collections)
            {
                p = juce::jmin (80.0, p + step);
                reportTidalStatus (false, p, text);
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
                const int n = itemCount (c);
                if (pass > 0)
                {
                    const int total = c->m_totalNumberOfItems;
                    if (total > n && total > c->m_scannerOffset && total > 10)
                        c->m_scannerOffset = n;
                    else if (total == 0 || total == n)
                        continue;
                }
                m_url = tidalUrlForCommand (c->m_playlistId, c->m_scannerOffset, m_countryCode);
                loadCollection (c, p, text);
            }
            for (auto* l : lists)
            {
                if (stopRequested())
                {
                    reportTidalStatus (false, 100.0, {});
                    m_lastScanOk = false;
                    return;
                }
                if (pass > 0 && l->m_totalNumberOfItems > l->m_scannerOffset && l->m_totalNumberOfItems > 10)
                    l->m_scannerOffset = l->getNumTracks();
                // A later pass over a list that already holds every item would file its page again.
                else if (pass > 0 && (l->m_totalNumberOfItems == 0 || l->m_totalNumberOfItems == l->getNumTracks()))
                    continue;
                if (l->getNumTracks() > 0 && l->m_scannerOffset >= l->m_totalNumberOfItems)
                    continue;
                m_url = tidalUrlForCommand (l->m_playlistId, l->m_scannerOffset, m_countryCode);
                switch (l->m_playlistId)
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
                        pageUserNode ([&] { loadFavoriteTracks (l); }, [l] { return l->getNumTracks(); },
                                      l->m_totalNumberOfItems, l->m_scannerOffset);
                        break;
                    default:
                        break;
                }
            }
        }
    }
    m_scanFinished = true;
    sendChangeMessage();
}

bool CVLXTrackScannerTidalMulti::mirrorGenres (VLXPlaylistCollection* genres, VLXPlaylistCollection* target, int kind)
{
    if (target->m_collections.size() == genres->m_collections.size())
        return true;
    bool ownerStopped = false;
    if (! clearOnMessageThread (nullptr, target, ownerStopped))
    {
        if (! ownerStopped)
        {
            target->m_tidalETag1.clear();
            target->m_tidalETag2.clear();
        }
        m_lastScanOk = false;
        return false;
    }
    for (auto* genre : genres->m_collections)
    {
        auto* mirror = new VLXPlaylistCollection (target->getManager());
        mirror->m_playlistId = kind;
        mirror->Name = genre->Name;
        mirror->m_artworkUrl = genre->m_artworkUrl;
        mirror->Description = genre->Description;
        mirror->m_libraryLocation = 1;
        const ScopedFilingLock sl (*target);
        target->m_collections.push_back (mirror);
    }
    return true;
}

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
    const bool firstPage = genres->m_scannerOffset == 0;
    // The conditional header goes only with genres held: an unchanged reply keeps them.
    const bool holdsGenres = ! genres->m_collections.empty();
    Exchange reply;
    const auto outcome =
        requestPage ({ m_url, firstPage && holdsGenres ? genres->m_tidalETag1 : juce::String() }, reply);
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
            genres->m_tidalETag1.clear();
        }
        if (! emptyForFirstPage (nullptr, playlists) || ! emptyForFirstPage (nullptr, albums))
            return;
    }
    const int selected = genres->getSelectedItem();
    if (! unchanged)
    {
        fileGenreList (reply.json, genres, true); // no artwork is linked on this path
        if (reply.etag.isNotEmpty())
            genres->m_tidalETag1 = reply.etag;
    }
    if (! mirrorGenres (genres, playlists, kTidalGenrePlaylists) || ! mirrorGenres (genres, albums, kTidalGenreAlbums))
        return;
    if (selected >= 0 && selected < (int) genres->m_collections.size())
    {
        const auto* genre = genres->m_collections[(size_t) selected];
        for (bool forPlaylists : { true, false })
        {
            auto* parent = forPlaylists ? playlists : albums;
            auto* child = parent->m_collections[(size_t) selected];
            for (;;)
            {
                const auto before = child->m_trackLists.size();
                if (forPlaylists)
                    addGenrePlaylists (genre->m_tidalPath, genre->Name, genre->m_artworkUrl, genre->Description, 0, 0,
                                       parent, child);
                else
                    addGenreAlbums (genre->m_tidalPath, genre->Name, genre->m_artworkUrl, genre->Description, 0, 0,
                                    parent, child);
                child->m_scannerOffset = (int) child->m_trackLists.size();
                // A page that adds nothing ends the paging: asking again would get the same page.
                if (! m_lastScanOk || child->m_scannerOffset >= child->m_totalNumberOfItems ||
                    child->m_trackLists.size() == before)
                    break;
            }
            child->m_scannerOffset = 0;
        }
    }
    m_lastScanOk = true;
    sendChangeMessage();
}
