#include "CTidalLoadThreads.h"

#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

void CTidalLoadArtistsThread::run()
{
    jassert (isMyMusicCategory (m_scanKind) || isCatalogueCategory (m_scanKind));
    auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    auto* myArtists = m_manager.getOrCreateCollection (tidal, "My Artists", nodekind::kMyArtists);
    m_manager.setStatusText ("Scan My Artists");

    // The count is read again before each artist: the tree may grow while this runs.
    for (size_t i = 0; i < myArtists->m_collections.size(); ++i)
    {
        VLXPlaylistCollection* artist = nullptr;
        auto copy = std::make_unique<VLXPlaylistCollection> (&m_manager);
        {
            const juce::ScopedLock sl (m_manager.getTreeLock());
            if (i >= myArtists->m_collections.size())
                break;
            artist = myArtists->m_collections[i];
            copy->copyFrom (artist);
        }
        if (! m_manager.loadArtistAlbumsInThread (copy.get()))
            continue;
        {
            const juce::ScopedLock sl (m_manager.getTreeLock());
            artist->m_tidalETag1 = copy->m_tidalETag1;
        }
        debugTrace ("Got %d albums for artist %s", (int) copy->m_trackLists.size(), copy->Name.toRawUTF8());
        if (threadShouldExit())
            break;
        const juce::ScopedLock sl (m_manager.getTreeLock());
        for (auto* list : copy->m_trackLists)
        {
            auto fresh = std::make_unique<CTrackList>();
            fresh->copyFrom (list, false, -1);
            artist->m_trackLists.push_back (fresh.release());
        }
    }
    m_manager.setTidalStatus (false, 100, "Complete");
    sendChangeMessage();
}

void CTidalLoadAlbumsThread::loadListsOf (VLXPlaylistCollection* node, const char* traceFormat, bool firstAlways)
{
    for (size_t i = 0; i < node->m_trackLists.size(); ++i)
    {
        CTrackList* list = nullptr;
        CTrackList copy;
        {
            const juce::ScopedLock sl (m_manager.getTreeLock());
            if (i >= node->m_trackLists.size())
                break;
            list = node->m_trackLists[i];
            copy.copyFrom (list, false, -1);
        }
        if (m_manager.loadAlbumTracksInThread (&copy, this))
        {
            list->TidalETag = copy.TidalETag;
            debugTrace (traceFormat, copy.getNumTracks(), copy.Name.toRawUTF8());
            const juce::ScopedLock sl (m_manager.getTreeLock());
            list->clear();
            for (auto& track : copy.m_tracks)
                list->m_tracks.push_back (CTrackPtr (CTrack::createCopy (track.get())));
        }
        copy.clearTracks();
        if (threadShouldExit() && ! (firstAlways && i == 0))
            break;
    }
}

void CTidalLoadAlbumsThread::run()
{
    jassert (isMyMusicCategory (m_scanKind) || isCatalogueCategory (m_scanKind));
    auto* tidal = m_manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    auto* myAlbums = m_manager.getOrCreateCollection (tidal, "My Albums", nodekind::kMyAlbums);
    loadListsOf (myAlbums, "Got %d tracks for album %s", false);
    m_manager.setTidalStatus (false, 100, "Complete");

    auto* myPlaylists = m_manager.getOrCreateCollection (tidal, "My Playlists", nodekind::kMyPlaylists);
    m_manager.setTidalStatus (true, 1, "Loading TIDAL Playlists");
    // A stop asked for during the albums still lets the first playlist through.
    loadListsOf (myPlaylists, "Got %d tracks for playlists %s", true);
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
    const juce::ScopedTryLock loaders (m_manager.getPageLoaderLock(), false);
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
