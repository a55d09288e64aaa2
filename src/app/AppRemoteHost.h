#pragma once

#include "remote/RemoteHost.h"

#include <atomic>

class VLXPlaylistCollection;

class VeloraForTavoApplication;

/** The application as the remote bridge sees it: its graph, devices, commands, quit flag,
    library-change flags, prompts and choosers, and the music library behind the bridge's library
    seam. */
class AppRemoteHost : public IRemoteHost, public RemoteLibraryNone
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

    // The library half, over the playlist manager; the tree is read under its lock.
    CParamSet* getNotifyParams() override;
    CTrackList* findTrackListById (const juce::String& id) override;
    CTrackList* findTrackListOfTrack (const juce::String& trackUuid) override;
    CTrack* findTrackById (const juce::String& id) override;
    bool findArtist (const juce::String& id, std::vector<CTrackList*>& albums, int& selectedPlaylist) override;
    bool findArtistNode (const juce::String& id, RemoteArtistNode& artist) override;
    bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) override;
    juce::String getTrackArtworkPath (CTrack* track, int size) override;
    juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail) override;
    CTrackList* getLocalTrackList() override;
    std::vector<CTrackList*> getLocalLists (int nodeId) override;
    std::vector<RemoteArtistNode> getLocalArtists() override;
    int getNodeTotal (int nodeId) override;
    juce::String getTracksETag() override;
    juce::String getArtistsETag() override;
    juce::String getAlbumsETag() override;
    juce::String getPlaylistsETag() override;
    void loadArtistAlbums (const juce::String& artistId) override;
    bool hasCatalogueSearch (const juce::String& term) override;
    CTrackList* addLocalPlaylist (std::unique_ptr<CTrackList> list) override;
    void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed) override;
    void deleteLocalPlaylist (const juce::String& id, int& failed) override;
    void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                 int& failed) override;
    bool isWorking() override;
    void importITunesLibrary() override;
    void addToLibrary (const juce::String& folder) override;
    void addFilesToLibrary (const juce::String& files) override;
    void cancelLoading (const juce::String& source) override;
    void clearLibrary (const juce::String& source, bool reinitialise) override;
    bool getStatus (const juce::String& source, double& progress, juce::String& text) override;
    juce::String getStatusText() override;

private:
    VLXPlaylistCollection* localNode (int nodeId);
    RemoteArtistNode artistNode (VLXPlaylistCollection& artist);

public:
private:
    VeloraForTavoApplication& m_app;
};
