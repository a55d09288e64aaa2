#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

class VLXPlaylistManager;

/** The save with a progress window (quit, and without a window at shutdown). */
class CSaveCacheThread : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    explicit CSaveCacheThread (VLXPlaylistManager& manager, bool withWindow);
    void run() override;
    bool succeeded() const { return m_succeeded; }

private:
    VLXPlaylistManager& m_manager;
    bool m_withWindow;
    bool m_succeeded = false;
};

/** The background save of the library (started by saveBySource; run on the caller's thread by
    saveLibraryNow without a source). */
class CSaveCacheThread2 : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    explicit CSaveCacheThread2 (VLXPlaylistManager& manager);
    ~CSaveCacheThread2() override;
    void run() override;
    std::atomic<float> m_progress{ 0.0f };
    std::atomic<bool> m_succeeded{ false };

private:
    VLXPlaylistManager& m_manager;
};

/** The background save of the streaming part. The file holds both parts, so it writes the whole
    tree like the other savers. */
class CSaveCacheThreadTidal : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    explicit CSaveCacheThreadTidal (VLXPlaylistManager& manager);
    ~CSaveCacheThreadTidal() override;
    void run() override;

private:
    VLXPlaylistManager& m_manager;
};

/** The read of a large streaming cache file, on its own thread behind a progress window. */
class CLoadCacheThread : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CLoadCacheThread (VLXPlaylistManager& manager, const juce::String& source, int mode);
    void run() override;
    /** The parse step: reads the cache file into the manager's tree. */
    void parseCacheFile (const juce::File& file);

    juce::String m_source;
    int m_mode = -1;
    std::atomic<bool> m_success{ false };

private:
    VLXPlaylistManager& m_manager;
};
