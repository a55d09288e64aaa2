#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class VLXPlaylistManager;

/** The background saver of the library: one thread for the manager's whole life. It writes the
    cache file a moment after the last change (kQuietTime without a further one, or kLongestDelay
    after the first unsaved one while changes keep coming), and at once when a save is asked for.
    A failed save is tried again after kRetryDelay. It never runs on the message or audio thread,
    and none of its waits is without a limit. Broadcasts a change after each asked-for save. */
class CSaveCacheThread2 : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kQuietTime = std::chrono::milliseconds (1500);
    static constexpr auto kLongestDelay = std::chrono::milliseconds (15000);
    static constexpr auto kRetryDelay = std::chrono::milliseconds (10000);

    explicit CSaveCacheThread2 (VLXPlaylistManager& manager);
    ~CSaveCacheThread2() override;
    void run() override;

    /** On: changes and requests start the thread. Off: no new work is taken, a save asked for is
        still written, and the thread is waited for (at most stopWaitMs). */
    void setEnabled (bool on, int stopWaitMs);
    /** A change was counted: a save follows when the library has been quiet for kQuietTime. */
    void noteChange();
    /** Asks for a save now; false while the saver is off. ticket (may be null) names it for
        waitForSave. */
    bool requestSave (bool reportStatus, juce::uint64* ticket = nullptr);
    /** Waits until the save named by ticket has ended: its result, false after timeoutMs. */
    bool waitForSave (juce::uint64 ticket, int timeoutMs);
    /** An asked-for save waits or is being written (a quiet save alone is not counted). */
    bool isSaving() const;
    /** Waits (at most timeoutMs) until no asked-for save waits and none is being written. */
    void waitUntilIdle (int timeoutMs);

    std::atomic<float> m_progress{ 0.0f };
    std::atomic<bool> m_succeeded{ false };

private:
    VLXPlaylistManager& m_manager;
    mutable std::mutex m_mutex; // guards the fields below
    std::condition_variable m_wake, m_done;
    bool m_enabled = false;
    bool m_writing = false;
    bool m_reportStatus = false;
    bool m_lastOk = true;
    juce::uint64 m_requested = 0, m_finished = 0;
    std::atomic<bool> m_changePending{ false };
    Clock::time_point m_firstChange, m_lastChange;
};

/** The read of a large streaming cache file, on its own thread behind a progress window where
    there is a display; where there is none, the manager runs the same read (readLargeCache with
    no window) on the calling thread. */
class CLoadCacheThread : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CLoadCacheThread (VLXPlaylistManager& manager, const juce::String& source, int mode);
    void run() override;
    /** The parse step: reads the cache file into the manager's tree. */
    void parseCacheFile (const juce::File& file);

    /** The whole read of source's cache file into the manager's tree, reporting to window when
        one is given (null: no window); true when it brought nodes. */
    static bool readLargeCache (VLXPlaylistManager& manager, const juce::String& source, int mode,
                                CLoadCacheThread* window);
    static bool parseCacheFile (VLXPlaylistManager& manager, const juce::File& file, const juce::String& source,
                                int mode, CLoadCacheThread* window);

    juce::String m_source;
    int m_mode = -1;
    std::atomic<bool> m_success{ false };

private:
    VLXPlaylistManager& m_manager;
};
