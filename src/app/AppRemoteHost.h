#pragma once

#include "remote/RemoteHost.h"

#include <atomic>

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

    // The library half: until the music library is part of the program, the lookups find nothing
    // and the playing playlist goes straight to the file player.
    bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) override;
    juce::String getTrackArtworkPath (CTrack* track, int size) override;
    juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail) override;
    void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed) override;
    void deleteLocalPlaylist (const juce::String& id, int& failed) override;
    void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                 int& failed) override;
    bool isWorking() override;
    void importITunesLibrary() override;
    void cancelLoading (const juce::String& source) override;

    /** The application's library-change flags, set by the parts that change the library. */
    std::atomic<bool> m_tracksChanged{ false }, m_artistsChanged{ false }, m_albumsChanged{ false },
        m_playlistsChanged{ false };

private:
    VeloraForTavoApplication& m_app;
};
