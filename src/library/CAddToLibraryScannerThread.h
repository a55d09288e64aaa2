#pragma once

#include <juce_events/juce_events.h>

class VLXPlaylistManager;

/** Adds a folder to the library on its own thread and broadcasts when done; the playlist
    manager, its listener, then releases it. */
class CAddToLibraryScannerThread : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    CAddToLibraryScannerThread (VLXPlaylistManager& manager, const juce::String& folder);
    ~CAddToLibraryScannerThread() override;
    void run() override;
    bool folderExisted() const { return m_folderExisted; }

private:
    VLXPlaylistManager& m_manager;
    juce::String m_folder;
    std::atomic<bool> m_folderExisted{ false };
};
