#pragma once

#include "remote/RemotePlaylistLibrary.h"

#include <atomic>

class VeloraForTavoApplication;

/** The application as the remote bridge sees it: its graph, devices, commands, quit flag,
    library-change flags, prompts and choosers, and the music library behind the bridge's library
    seam. */
class AppRemoteHost : public IRemoteHost, public RemotePlaylistLibrary
{
public:
    explicit AppRemoteHost (VeloraForTavoApplication& app);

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

private:
    VeloraForTavoApplication& m_app;
};
