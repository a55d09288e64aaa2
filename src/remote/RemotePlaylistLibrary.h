#pragma once

#include "library/VLXPlaylistManager.h"
#include "remote/RemoteHost.h"

#include <memory>
#include <mutex>

/** The bridge's library seam over the program's playlist manager. The tree is read under the
    manager's tree lock and nothing of it leaves that lock: what a request reads after the call
    (lists, artists, tracks, search results) is copied under it (tracks shared), so another
    thread's edit cannot free or change it meanwhile. */
class RemotePlaylistLibrary : public IRemoteLibrary
{
public:
    explicit RemotePlaylistLibrary (VLXPlaylistManager& manager);

    CParamSet* getNotifyParams() override;
    std::shared_ptr<CTrackList> findTrackListById (const juce::String& id) override;
    std::shared_ptr<CTrackList> findTrackListOfTrack (const juce::String& trackUuid) override;
    void markGoneFiles (const std::vector<std::shared_ptr<CTrack>>& tracks) override
    {
        m_manager.markGoneFiles (tracks);
    }
    std::shared_ptr<CTrack> findTrackById (const juce::String& id) override;
    bool findArtist (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& albums,
                     int& selectedPlaylist) override;
    void copyTracks (const CTrackList& list, int start, std::vector<CTrackPtr>& out) override;
    bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) override;
    void loadTrackList (CTrackList* list, bool play, int offset) override;
    juce::String getTrackArtworkPath (CTrack* track, int size) override;
    std::vector<juce::String> getTrackArtworkPaths (const std::vector<CTrack*>& tracks, int size) override;
    void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed) override;
    void deleteLocalPlaylist (const juce::String& id, int& failed) override;
    void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                 int& failed) override;
    std::shared_ptr<CTrackList> getLocalTrackList() override;
    bool getLocalTrackPage (const RemotePagePick& pick, RemoteTrackPage& page) override;
    std::vector<std::shared_ptr<CTrackList>> getLocalLists (int nodeId) override;
    bool getLocalListsAt (int nodeId, const RemoteListKeys* unchanged, const RemoteListPick& pick,
                          std::vector<std::shared_ptr<CTrackList>>& copies, juce::int64& size) override;
    RemoteListKeys getLocalListKeys (int nodeId) override;
    std::vector<RemoteArtistNode> getLocalArtists() override;
    int getNodeTotal (int nodeId) override;
    juce::String getTracksETag() override;
    juce::String getArtistsETag() override;
    juce::String getAlbumsETag() override;
    juce::String getPlaylistsETag() override;
    juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail) override;
    std::vector<juce::String> getTrackListArtworkPaths (const std::vector<CTrackList*>& lists, bool album,
                                                        bool thumbnail) override;
    bool findArtistNode (const juce::String& id, RemoteArtistNode& artist) override;
    void loadArtistAlbums (const juce::String& artistId, int fromOffset) override;
    void searchArtists (const juce::String& term, std::vector<RemoteArtistNode>& found) override;
    void searchAlbums (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) override;
    void searchTracks (const juce::String& term, std::vector<std::shared_ptr<CTrack>>& found) override;
    void searchPlaylists (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) override;
    bool hasCatalogueSearch (const juce::String& term) override;
    void deleteLocalArtist (const juce::String& id, const juce::String& deleteFile, int& failed) override;
    void deleteLocalAlbum (const juce::String& id, const juce::String& deleteFile, int& failed) override;
    void removeTrackFromPlaylist (const juce::String& listReference, const juce::String& trackUuid,
                                  const juce::String& deleteFile, int& failed) override;
    bool removeFromCatalogueFavourites (int node, const juce::String& id) override;
    std::shared_ptr<CTrackList> addLocalPlaylist (std::unique_ptr<CTrackList> list, bool& nameTaken) override;
    void setPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                          const juce::String& artwork, const juce::String& artist, int& failed) override;
    bool isWorking() override;
    void importITunesLibrary() override;
    juce::StringArray getLibraryFolders() override;
    bool addFolderToLibrary (const juce::String& folder, const juce::String& text, bool arrange,
                             bool saveWhenDone) override;
    bool rescanFolders (const juce::StringArray& folders, bool arrange) override;
    void cancelLoading (const juce::String& source) override;
    bool saveLibrary() override;
    float getProgress (juce::String& status) override;
    void clearLibrary (const juce::String& source, bool reinitialise) override;
    bool getStatus (const juce::String& source, double& progress, juce::String& text) override;
    juce::String getStatusText() override;
    bool isLibraryFileNotice (const juce::String& status) override;
    void addToLibrary (const juce::String& folder) override;
    void addFilesToLibrary (const juce::String& files) override;

    std::vector<RemoteCatalogueEntry> loadCatalogueGenres() override;
    bool loadCatalogueGenre (const juce::String& id, int upTo, RemoteCatalogueGenre& genre) override;
    std::vector<RemoteCatalogueEntry> loadCatalogueMoods() override;
    bool loadCatalogueMood (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& playlists) override;
    void createCataloguePlaylist (const juce::String& name) override;
    bool removeCataloguePlaylist (const juce::String& id) override;
    std::shared_ptr<CTrackList> loadCatalogueTracks (int nodeId, const juce::String& name, int upTo,
                                                     int& total) override;
    std::vector<std::shared_ptr<CTrackList>> loadCatalogueLists (int nodeId, const juce::String& name, int upTo,
                                                                 int& total) override;
    std::vector<RemoteArtistNode> loadCatalogueArtists (int nodeId, int upTo, int& total) override;
    std::shared_ptr<CTrackList> addCatalogueAlbum (const juce::String& albumId) override;
    bool addCatalogueFavourite (int node, const juce::String& id) override;
    std::shared_ptr<CTrackList> findCatalogueTrackList (int category) override;
    bool findCatalogueCollection (int category, std::vector<std::shared_ptr<CTrackList>>& lists, int& total,
                                  juce::String& etag) override;
    void requestCatalogueCategory (int category, int offset) override;
    bool searchCatalogue (const juce::String& term, int command, int index, RemoteCatalogueResults& results) override;

    RemotePlaylistLibrary (const RemotePlaylistLibrary&) = delete;
    RemotePlaylistLibrary& operator= (const RemotePlaylistLibrary&) = delete;
    ~RemotePlaylistLibrary() override;

protected:
    VLXPlaylistManager& m_manager;

private:
    VLXPlaylistCollection* localNode (int nodeId);
    /** "Local Music" > "Local Tracks" of the tree, or null; the tree lock held. */
    CTrackList* localTracks();
    /** The artist's values and copies of its albums. With artwork given (the tree lock held by
        the caller), its picture is left to resolveArtwork after the lock; else it is asked now. */
    RemoteArtistNode artistNode (VLXPlaylistCollection& artist,
                                 VLXPlaylistManager::CollectionArtwork* artwork = nullptr);
    /** The pictures of nodes made under the tree lock, asked after it. */
    void resolveArtwork (std::vector<RemoteArtistNode>& nodes,
                         const std::vector<VLXPlaylistManager::CollectionArtwork>& artwork, size_t from = 0);
    /** Removes a track from the local playlist with that uuid; false when there is no such
        playlist (the reference then names something else). */
    bool removeFromLocalPlaylist (const juce::String& playlistUuid, const juce::String& trackUuid, int& failed);

    // The streaming catalogue (RemotePlaylistLibraryCatalogue.cpp).
    /** "Tidal" > a child collection of that name and node id, made when missing. */
    VLXPlaylistCollection* catalogueCollection (const juce::String& name, int nodeId);
    /** An artist's facts with copies of its albums (the copy owns them); the tree lock held. */
    RemoteArtistNode artistCopy (VLXPlaylistCollection& artist);
    /** Tells the bridge, through "Done Scanning", that a load run on a request's thread ended. */
    void reportLoadEnded();
    /** The entries of a collection's child collections (genres, moods). */
    std::vector<RemoteCatalogueEntry> catalogueEntries (VLXPlaylistCollection* parent);

    /** Playlists taken out of the favourites: kept, since a request may still be reading them. */
    std::vector<std::unique_ptr<CTrackList>> m_removedLists;
};
