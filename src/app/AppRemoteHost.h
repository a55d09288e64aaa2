#pragma once

#include "remote/RemoteHost.h"

#include <atomic>

class VeloraForTavoApplication;

/** The application as the remote bridge sees it: its graph, devices, commands, quit flag,
    library-change flags, prompts and choosers, and the music library behind the bridge's library
    seam. */
class AppRemoteHost : public IRemoteHost, public IRemoteLibrary
{
public:
    explicit AppRemoteHost (VeloraForTavoApplication& app) : m_app (app) {}

    // IRemoteHost
    CMirelProcessor* getProcessor (int processorType) override;
    GraphDocumentComponent* getGraph() override;
    CDeviceManager* getDeviceManager() override;
    bool invokeCommand (int commandId) override;
    bool isQuitting() override;
    LibraryChanges takeLibraryChanges() override;
    juce::String getDefaultAlbumArtPath() override;
    juce::String getDefaultTrackArtPath() override;
    void menuItemsChanged() override;
    void showMessage (const juce::String& title, const juce::String& text) override;
    bool askOkCancel (const juce::String& title, const juce::String& text) override;
    bool choose (ChooserKind kind, const juce::String& title, const juce::File& start, const juce::String& patterns,
                 juce::File& result) override;
    void revealToUser (const juce::File& file) override;

    // IRemoteLibrary
    CParamSet* getNotifyParams() override;
    CTrackList* findTrackListById (const juce::String& id) override;
    CTrackList* findTrackListOfTrack (const juce::String& trackUuid) override;
    CTrack* findTrackById (const juce::String& id) override;
    bool findArtist (const juce::String& id, std::vector<CTrackList*>& albums, int& selectedPlaylist) override;
    bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) override;
    void loadTrackList (CTrackList* list, bool play, int offset) override;
    juce::String getTrackArtworkPath (CTrack* track, int size) override;
    void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed) override;
    void deleteLocalPlaylist (const juce::String& id, int& failed) override;
    void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                 int& failed) override;
    CTrackList* getLocalTrackList() override { return nullptr; }
    std::vector<CTrackList*> getLocalLists (int) override { return {}; }
    std::vector<RemoteArtistNode> getLocalArtists() override { return {}; }
    int getNodeTotal (int) override { return 0; }
    juce::String getTracksETag() override { return {}; }
    juce::String getArtistsETag() override { return {}; }
    juce::String getAlbumsETag() override { return {}; }
    juce::String getPlaylistsETag() override { return {}; }
    juce::String getTrackListArtworkPath (CTrackList* list, bool, bool thumbnail) override
    {
        return list == nullptr ? juce::String()
                               : (thumbnail ? list->getLocalThumbImageFile() : list->getLocalImageFile());
    }
    bool findArtistNode (const juce::String&, RemoteArtistNode&) override { return false; }
    void loadArtistAlbums (const juce::String&) override {}
    void searchArtists (const juce::String&, std::vector<RemoteArtistNode>&) override {}
    void searchAlbums (const juce::String&, std::vector<CTrackList*>&) override {}
    void searchTracks (const juce::String&, std::vector<CTrack*>&) override {}
    void searchPlaylists (const juce::String&, std::vector<CTrackList*>&) override {}
    bool hasCatalogueSearch (const juce::String&) override { return false; }
    void deleteLocalArtist (const juce::String&, const juce::String&, int&) override {}
    void deleteLocalAlbum (const juce::String&, const juce::String&, int&) override {}
    void removeTrackFromPlaylist (const juce::String&, const juce::String&, const juce::String&, int&) override {}
    bool removeFromCatalogueFavourites (int, const juce::String&) override { return false; }
    CTrackList* addLocalPlaylist (std::unique_ptr<CTrackList>) override { return nullptr; }
    void setPlaylistInfo (const juce::String&, const juce::String&, const juce::String&, const juce::String&,
                          const juce::String&, int& failed) override
    {
        failed = 1;
    }
    bool isWorking() override;
    void importITunesLibrary() override;
    bool addFolderToLibrary (const juce::String& folder, const juce::String& text, bool arrange,
                             bool saveWhenDone) override;
    void cancelLoading (const juce::String& source) override;
    float getProgress (juce::String& status) override;
    void clearLibrary (const juce::String& source, bool reinitialise) override;
    bool getStatus (const juce::String& source, double& progress, juce::String& text) override;
    juce::String getStatusText() override;
    void addToLibrary (const juce::String& folder) override;
    void addFilesToLibrary (const juce::String& files) override;

    /** The application's library-change flags, set by the parts that change the library. */
    std::atomic<bool> m_tracksChanged{ false }, m_artistsChanged{ false }, m_albumsChanged{ false },
        m_playlistsChanged{ false };

private:
    VeloraForTavoApplication& m_app;
};
