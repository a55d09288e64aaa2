#include "CVLXPlaylistTrackScannerTidal.h"

#include "TidalScannerShared.h"

#include <algorithm>
#include <optional>

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

using namespace tidalscanner;

CVLXPlaylistTrackScannerTidal::CVLXPlaylistTrackScannerTidal (juce::Thread* owner) : CVLXTrackScannerTidal (owner)
{
    m_linkArtwork = false;
    m_scanFinished = false;
}

CVLXPlaylistTrackScannerTidal::~CVLXPlaylistTrackScannerTidal()
{
    cancelPendingUpdate();
    stopThread (-1);
}

void CVLXPlaylistTrackScannerTidal::pageTracks (CTrackList* list, bool album)
{
    for (;;)
    {
        const auto start = pagingOf (*list);
        const int offset = std::max (0, start.offset);
        if (album)
            fetchAlbumTracks();
        else
            fetchPlaylistTracks();
        // An unchanged list is complete as it is.
        if (! m_lastScanOk || m_resultCode == 304)
            return;
        // The next page follows the one just filed; a list that skipped a page (items it could not
        // read) holds fewer tracks than the offset it reached. A first page emptied the list, so
        // what it held before counts for nothing: a list that held a page or more goes on too.
        const int before = offset == 0 ? 0 : start.held;
        const auto now = pagingOf (*list);
        const int next = offset + now.held - before;
        if (now.total <= now.held || now.held <= before || now.total <= next)
            return;
        setScannerOffset (*list, next); // the message thread reads it as the pages arrive
    }
}

void CVLXPlaylistTrackScannerTidal::trySubstituteAlbum (CTrackList* list)
{
    bool tried = false;
    for (;;)
    {
        if (tried || list->m_numTracks == 0 || list->getNumTracks() > 0)
        {
            const ScopedFilingLock sl (*list); // the message thread files the list back meanwhile
            list->m_numTracks = list->getNumTracks();
            return;
        }
        // The catalogue sometimes answers an album id with nothing while the same artist lists
        // another album of that name: look for it among the artist's albums.
        auto* holder = dynamic_cast<VLXPlaylistCollection*> (list->m_parent);
        auto* manager = holder != nullptr ? holder->getManager() : nullptr;
        // The album of that name the artist holds, other than the one asked; read under the tree
        // lock, since the artist found among the favourites is the tree's and filed into meanwhile.
        const auto substituteIn = [list] (const VLXPlaylistCollection& artist) -> std::optional<juce::String>
        {
            for (auto* candidate : artist.m_trackLists)
                if (candidate->Name == list->Name && candidate->TidalAlbumId != list->TidalAlbumId)
                    return candidate->TidalAlbumId;
            return std::nullopt;
        };
        std::optional<juce::String> substitute;
        bool artistHeld = false;
        if (manager != nullptr)
        {
            const CRankedLock::ScopedLockType tree (treeLockOf (*holder));
            if (auto* myArtists = manager->findCollectionByPlaylistId (kTidalFavoriteArtists))
                if (auto* artistNode = myArtists->findCollectionById (list->m_tidalArtistId))
                {
                    artistHeld = true;
                    substitute = substituteIn (*artistNode);
                }
        }
        if (! artistHeld)
        {
            auto scratch = std::make_unique<VLXPlaylistCollection> (manager);
            scratch->ArtistId = list->m_tidalArtistId;
            CVLXArtistAlbumScannerTidal albums (m_ownerThread);
            albums.m_sessionId = m_sessionId;
            albums.m_userId = m_userId;
            albums.m_countryCode = m_countryCode;
            CTrackList scratchList;
            CMirelError error;
            if (m_ownerThread == nullptr)
                albums.prepareScan (&scratchList, scratch.get(), {}, error, -1, 0, false, {});
            else
                albums.setScanTarget (&scratchList, scratch.get(), -1, 0, {});
            albums.m_deepScan = false;
            albums.m_linkArtwork = false;
            albums.run();
            const CRankedLock::ScopedLockType tree (treeLockOf (*scratch));
            substitute = substituteIn (*scratch);
        }
        if (! substitute)
            return;
        {
            const ScopedFilingLock sl (*list);
            list->TidalAlbumId = *substitute;
        }
        tried = true;
        pageTracks (list, true);
    }
}

void CVLXPlaylistTrackScannerTidal::run()
{
    auto* list = m_targetList;
    if (list != nullptr)
    {
        if (list->TidalPlaylistUuid.isNotEmpty())
            pageTracks (list, false);
        else if (list->TidalAlbumId.isNotEmpty())
        {
            pageTracks (list, true);
            auto* holder = dynamic_cast<VLXPlaylistCollection*> (list->m_parent);
            if (holder == nullptr || holder->m_playlistId != kTidalFavoriteAlbums)
                trySubstituteAlbum (list);
        }
    }
    reportStatusText ({});
    m_scanFinished = true;
    sendChangeMessage();
}

//==============================================================================
CVLXArtistAlbumScannerTidal::CVLXArtistAlbumScannerTidal (juce::Thread* owner) : CVLXTrackScannerTidal (owner)
{
    m_linkArtwork = false;
    m_scanFinished = false;
}

CVLXArtistAlbumScannerTidal::~CVLXArtistAlbumScannerTidal()
{
    cancelPendingUpdate();
    stopThread (-1);
}

void CVLXArtistAlbumScannerTidal::run()
{
    auto* artist = m_targetCollection;
    if (artist == nullptr)
        return;
    juce::String artistId, name, artwork, description;
    {
        // The node is the tree's: other request threads and the message thread use it meanwhile.
        const CRankedLock::ScopedLockType sl (treeLockOf (*artist));
        artistId = artist->ArtistId;
        name = artist->Name;
        artwork = artist->m_artworkUrl;
        description = artist->Description;
    }
    for (;;)
    {
        const auto start = pagingOf (*artist, HeldItems::lists);
        m_lastScanOk = fetchArtistAlbums (artistId, name, artwork, description, &artist);
        sendChangeMessage();
        if (! m_lastScanOk || m_resultCode == 304)
            break;
        // A first page emptied the node: a node that held a page or more of albums goes on too.
        const int before = start.offset <= 0 ? 0 : start.held;
        const auto now = pagingOf (*artist, HeldItems::lists);
        if (now.held <= before || now.total <= now.held)
            break;
        setScannerOffset (*artist, now.held);
    }
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*artist));
        m_targetList = nullptr;
        for (auto* list : artist->m_trackLists)
            if (list->Name == "Top Tracks")
            {
                m_targetList = list;
                break;
            }
    }
    if (auto* top = m_targetList)
        for (;;)
        {
            const auto start = pagingOf (*top);
            m_lastScanOk = fetchArtistTopTracks (artistId, &m_targetList);
            sendChangeMessage();
            if (! m_lastScanOk || m_resultCode == 304)
                break;
            // A first page emptied the list, as above.
            const int before = start.offset <= 0 ? 0 : start.held;
            const auto now = pagingOf (*top);
            if (now.held <= before || now.total <= now.held)
                break;
            setScannerOffset (*top, now.held);
        }
    m_scanFinished = true;
    sendChangeMessage();
}

//==============================================================================
CVLXGenreScanner::CVLXGenreScanner (std::vector<CTrackList*>* lists, std::vector<VLXPlaylistCollection*>* collections,
                                    int offset, int, juce::String uuid, juce::Thread* owner)
    : CVLXTrackScannerTidal (owner), m_scanLists (lists), m_scanCollections (collections)
{
    m_offset = offset;
    m_itemUuid = std::move (uuid);
    m_linkArtwork = false;
    m_scanFinished = false;
}

CVLXGenreScanner::~CVLXGenreScanner()
{
    cancelPendingUpdate();
    stopThread (-1);
}

void CVLXGenreScanner::run()
{
    auto* settings = CAppSettings::getInstance();
    if (! login (settings->getTidalUserName(), settings->getTidalPassword()) || m_sessionId.isEmpty())
    {
        m_scanFinished = true;
        m_lastScanOk = false;
        return;
    }
    reportTidalStatus (true, 0, {});
    const bool genreNodes = m_scanCollections != nullptr && m_scanCollections->size() == 3 &&
                            [this]
    {
        auto* playlists = (*m_scanCollections)[1];
        const CRankedLock::ScopedLockType sl (treeLockOf (*playlists));
        return playlists->m_playlistId == kTidalGenrePlaylists;
    }();
    if (genreNodes)
    {
        auto* genres = (*m_scanCollections)[0];
        auto* playlists = (*m_scanCollections)[1];
        auto* albums = (*m_scanCollections)[2];
        const int selected = genres->getSelectedItem();
        // The genre's nodes are those a remote's genre page load fills (and makes when missing):
        // one of the two runs at a time. Other request threads file into them too: their fields
        // are read under the tree's lock, the genre's facts copied out.
        const PageLoadersExcluded excluded (*this, *genres);
        GenreFacts genre;
        VLXPlaylistCollection* children[2] = {};
        if (! excluded.held())
            m_lastScanOk = false;
        else if (selectedGenre (*genres, *playlists, *albums, selected, genre, children[0], children[1]))
        {
            for (bool forPlaylists : { true, false })
            {
                auto* parent = forPlaylists ? playlists : albums;
                // The mirror nodes follow "Genres" child for child; without one there is nothing to fill.
                auto* child = children[forPlaylists ? 0 : 1];
                if (child == nullptr)
                    continue;
                // The child may hold lists already (loading "Genres" fills the selected genre's, an
                // earlier selection did too): go on after them instead of filing a page again.
                setScannerOffset (*child, pagingOf (*child, HeldItems::lists).held);
                for (;;)
                {
                    const auto start = pagingOf (*child, HeldItems::lists);
                    if (start.held > 0 && start.held >= start.total)
                    {
                        m_lastScanOk = true;
                        break;
                    }
                    m_lastScanOk = forPlaylists ? addGenrePlaylists (genre.path, genre.name, genre.artworkUrl,
                                                                     genre.description, 0, 0, parent, child)
                                                : addGenreAlbums (genre.path, genre.name, genre.artworkUrl,
                                                                  genre.description, 0, 0, parent, child);
                    // A page that adds nothing ends the paging: asking again would get the same page.
                    const auto now = pagingOf (*child, HeldItems::lists);
                    if (! m_lastScanOk || now.total <= now.held || now.held == start.held)
                        break;
                    setScannerOffset (*child, now.held);
                }
            }
        }
    }
    reportTidalStatus (false, 0, {});
    m_scanFinished = true;
    sendChangeMessage();
}
