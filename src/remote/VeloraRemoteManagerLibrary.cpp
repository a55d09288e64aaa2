// The bridge's answers to the library requests: lists, browsing, details, search and playlist
// editing.

#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteParams.h"

#include "core/DebugTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

using namespace remoteparam;
using FP = CMirelFilePlayerAudioProcessor;

namespace
{
/** Library requests whose answers need the library tree's lists, which this build does not
    reach yet: a verb fails (the client gets its failure reply), an event answers nothing. */
void libraryNotReady (const char* operation, int* failed)
{
    debugTrace ("XB: %s: the library lists are not available", operation);
    if (failed != nullptr)
        *failed = 1;
}
} // namespace

void VeloraRemoteManager::handleGetLocalLibrary (const juce::String&, const juce::String&, const juce::String&,
                                                 const juce::String&, const juce::String&, const juce::String&,
                                                 const juce::String&, int& failed)
{
    libraryNotReady ("handleGetLocalLibrary", &failed);
}
void VeloraRemoteManager::getLocalTracks (const juce::String&, const juce::String&, const juce::String&,
                                          const juce::String&, const juce::String&, int& failed, bool)
{
    libraryNotReady ("getLocalTracks", &failed);
}
void VeloraRemoteManager::getLocalArtists (const juce::String&, const juce::String&, const juce::String&,
                                           const juce::String&, const juce::String&, int& failed, bool)
{
    libraryNotReady ("getLocalArtists", &failed);
}
void VeloraRemoteManager::getLocalAlbums (const juce::String&, const juce::String&, const juce::String&,
                                          const juce::String&, const juce::String&, int& failed, bool)
{
    libraryNotReady ("getLocalAlbums", &failed);
}
void VeloraRemoteManager::getLocalPlaylists (const juce::String&, const juce::String&, const juce::String&,
                                             const juce::String&, const juce::String&, int& failed, bool)
{
    libraryNotReady ("getLocalPlaylists", &failed);
}
void VeloraRemoteManager::onTrackListRequested (int&, int&, int&)
{
    libraryNotReady ("onTrackListRequested", nullptr);
}
void VeloraRemoteManager::onAlbumListRequested (int&, int&, int&)
{
    libraryNotReady ("onAlbumListRequested", nullptr);
}
void VeloraRemoteManager::onArtistListRequested (int&, int&, int&)
{
    libraryNotReady ("onArtistListRequested", nullptr);
}
void VeloraRemoteManager::onPlaylistListRequested (int&, int&, int&)
{
    libraryNotReady ("onPlaylistListRequested", nullptr);
}
void VeloraRemoteManager::onPlaylistRequested (const juce::String&)
{
    libraryNotReady ("onPlaylistRequested", nullptr);
}
void VeloraRemoteManager::onAlbumRequested (const juce::String&)
{
    libraryNotReady ("onAlbumRequested", nullptr);
}
void VeloraRemoteManager::onArtistRequested (const juce::String&)
{
    libraryNotReady ("onArtistRequested", nullptr);
}
void VeloraRemoteManager::onSearchRequest (const juce::String&)
{
    libraryNotReady ("onSearchRequest", nullptr);
}
void VeloraRemoteManager::handleGetArtist (const juce::String&, const juce::String&, const juce::String&,
                                           const juce::String&, const juce::String&, const juce::StringArray&,
                                           int& failed)
{
    libraryNotReady ("handleGetArtist", &failed);
}
void VeloraRemoteManager::handleGetAlbum (const juce::String&, const juce::String&, const juce::String&,
                                          const juce::String&, const juce::String&, int& failed)
{
    libraryNotReady ("handleGetAlbum", &failed);
}
void VeloraRemoteManager::handleGetArtistInfo (const juce::String&, int& failed)
{
    libraryNotReady ("handleGetArtistInfo", &failed);
}
void VeloraRemoteManager::handleGetAlbumInfo (const juce::String&, int& failed)
{
    libraryNotReady ("handleGetAlbumInfo", &failed);
}
void VeloraRemoteManager::handleGetPlaylistInfo (const juce::String&, int& failed)
{
    libraryNotReady ("handleGetPlaylistInfo", &failed);
}
void VeloraRemoteManager::handleSetPlaylistInfo (const juce::String&, const juce::String&, const juce::String&,
                                                 const juce::String&, const juce::String&, int& failed)
{
    libraryNotReady ("handleSetPlaylistInfo", &failed);
}
void VeloraRemoteManager::handleSearch (const juce::String&, const juce::String&, const juce::String&,
                                        const juce::String&, int& failed)
{
    libraryNotReady ("handleSearch", &failed);
}
void VeloraRemoteManager::handleSearchTidal (const juce::String& which, const juce::String&, const juce::String&,
                                             const juce::String&, int& failed)
{
    // The streaming catalogue is switched off at every start-up: the search fails.
    debugTrace ("handleSearchTidal: %s", which.toRawUTF8());
    failed = 1;
}
void VeloraRemoteManager::handleDeleteItem (const juce::String&, const juce::String&, const juce::String&, int& failed)
{
    libraryNotReady ("handleDeleteItem", &failed);
}
void VeloraRemoteManager::handleCreatePlaylist (const juce::String&, int& failed)
{
    libraryNotReady ("handleCreatePlaylist", &failed);
}
void VeloraRemoteManager::handleRemoveItemFromPlaylist (const juce::String&, const juce::String&, const juce::String&,
                                                        int& failed)
{
    libraryNotReady ("handleRemoveItemFromPlaylist", &failed);
}

void VeloraRemoteManager::deletePlaylist (const juce::String& id, int& failed)
{
    m_library.deleteLocalPlaylist (id, failed);
}

void VeloraRemoteManager::addItemToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed)
{
    m_library.addTrackToPlaylist (playlistId, itemId, failed);
}

void VeloraRemoteManager::moveItemInPlaylist (const juce::String& playlistId, const juce::String& itemId,
                                              int toPosition, int& failed)
{
    m_library.reorderTrackInPlaylist (playlistId, itemId, toPosition, failed);
}

//==============================================================================
// The current track and the play-next list come from the player's own list.

void VeloraRemoteManager::onTrackRequested (const juce::String& id)
{
    debugTrace ("XB: onTrackRequested: TrackId %s", id.toRawUTF8());
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    Track* item = nullptr;
    {
        const juce::ScopedLock lock (fp->getLock());
        auto* track = fp->getTrackList().getTrack (readInt (get (fp, FP::kCurrentFile), -1));
        if (track == nullptr)
            return;
        const auto uuid = track->m_uuid.toString();
        item = Track::getTrack ((VeloraLibraryItemSource) 0, uuid.toRawUTF8());
        item->setTrackName (track->getTitle().toRawUTF8());
        item->setArtistName (track->getArtist().toRawUTF8());
        item->setAlbumName (track->getAlbum().toRawUTF8());
        item->setArtworkPath (m_library.getTrackArtworkPath (track, 0).toRawUTF8());
        item->setArtworkID (uuid.toRawUTF8());
        item->setDuration ((int) (track->EndPosition - track->StartPosition));
        item->setFileType (track->getFileType().toRawUTF8());
        item->setAvailable (track->m_available);
        item->setLibraryLocation (serviceWord (track->m_libraryLocation).toRawUTF8());
        item->setArtistID (track->getTidalArtistId().toRawUTF8());
        item->setAlbumID (track->getTidalAlbumId().toRawUTF8());
    }
    libraryService()->setTrackInfo (item);
    item->Release();
}

void VeloraRemoteManager::onPlaynextListRequested()
{
    auto* fp = getFilePlayer();
    if (fp == nullptr)
        return;
    std::vector<Track*> items;
    {
        const juce::ScopedLock lock (fp->getLock());
        auto& list = fp->getTrackList();
        const int current = readInt (get (fp, FP::kCurrentFile), -1);
        const int n = list.getNumTracks();
        debugTrace ("onPlaynextListRequested, fp tracklist = %s, %d %d", list.getName().toRawUTF8(), n, current);
        if (current < 0 || current >= n)
            return;
        for (int i = 0; i < n; ++i)
            if (auto* track = list.getTrack (i))
            {
                const auto uuid = track->m_uuid.toString();
                auto* item = Track::getTrack ((VeloraLibraryItemSource) 0, uuid.toRawUTF8());
                item->setTrackName (track->getTitle().toRawUTF8());
                item->setArtworkPath (m_library.getTrackArtworkPath (track, 0).toRawUTF8());
                item->setArtworkID (uuid.toRawUTF8());
                item->setDuration ((int) (track->EndPosition - track->StartPosition));
                item->setAvailable (track->m_available);
                item->setLibraryLocation (serviceWord (track->m_libraryLocation).toRawUTF8());
                item->setArtistID (track->getTidalArtistId().toRawUTF8());
                item->setAlbumID (track->getTidalAlbumId().toRawUTF8());
                items.push_back (item);
            }
    }
    if (items.empty())
        return;
    libraryService()->setPlaynextList (items);
    for (auto* item : items)
        item->Release();
}
