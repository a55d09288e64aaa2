#pragma once

#include "core/CRankedLock.h"
#include "core/CTrack.h"
#include "media/CMirelAudioFile.h"

#include <atomic>
#include <map>
#include <vector>

class CMirelFilePlayerAudioProcessor;
class CTrack;
class CTrackList;

/** The loader's status receiver for one track. The loader owns and deletes it. */
class CAudioFileReadCallback : public CMirelAudioFile::MirelAudioCallback
{
public:
    explicit CAudioFileReadCallback (CTrack* track) : m_track (track) {}
    /** 3 marks the track loaded; -1 clears loaded and playable; others change nothing. */
    void audioFileCallback (juce::int32 status) override;

    CTrack* m_track = nullptr;
};

/** The file player's "File Read" thread: keeps the current track, and the one that will follow
    it, decoded in memory and releases every other track of the player's list, within the memory
    budget for the whole list. Decides what to release under the player's lock (which the audio
    thread never takes), taken with tries so it never waits for a thread that is waiting for it to
    stop; the player frees the audio once the audio thread cannot be reading it.

    With nothing to load it sleeps until the player tells it that what it keeps may have changed
    (wakeReadersOf); only a load that failed is tried again after a pause.

    Each pass works on the list's tracks as they stood under the player's lock, and holds them:
    a thread told to end may still be in the middle of a file while another thread trades the
    list's tracks, and the track it reads stays alive until it is done. */
class CAudioFileReadThread : public juce::Thread
{
public:
    /** held: the thread, once started, waits for release() before it reads the list (so that it
        can be started before the player's lock and handed the list under it). */
    CAudioFileReadThread (const juce::String& name, CMirelFilePlayerAudioProcessor* player, CTrackList* list,
                          bool held = false);
    ~CAudioFileReadThread() override;

    /** Lets a held thread begin (within a millisecond: it is not woken, as the caller holds the
        player's lock); the caller has registered it. */
    void release();

    void run() override;

    /** Wakes the player's read threads: its current or following track, its repeat mode or its
        list changed. Any thread but the audio thread (it takes a lock); a thread that is busy
        looks again once it is done. */
    static void wakeReadersOf (const CMirelFilePlayerAudioProcessor* player);

    /** How many of the player's read threads sleep now: held until release(), with nothing to load
        until the player moves on, or before a load that failed is tried again. Such a thread
        loads nothing until it wakes; tests wait for it instead of for time to pass. */
    static int sleepingReadersOf (const CMirelFilePlayerAudioProcessor* player);

    CMirelFilePlayerAudioProcessor* m_player = nullptr;
    CAudioFileReadCallback* m_lastCallback = nullptr;
    CTrackList* m_trackList = nullptr;

private:
    /** Holds the player's lock, or gives up when the thread is asked to exit. */
    class ScopedPlayerLock
    {
    public:
        explicit ScopedPlayerLock (CAudioFileReadThread& thread);
        ~ScopedPlayerLock();
        bool isLocked() const { return m_locked; }

    private:
        CRankedLock& m_lock;
        bool m_locked = false;
        JUCE_DECLARE_NON_COPYABLE (ScopedPlayerLock)
    };

    std::atomic<bool> m_held{ false };
    // Set by wakeReadersOf before it notifies: the thread's own short waits (for the player's lock)
    // may take the notification, this flag is not lost with it.
    std::atomic<bool> m_lookAgain{ false };
    /** Set for the thread's sleeps that end a pass (or come before the first): sleepingReadersOf. */
    std::atomic<bool> m_asleep{ false };
    /** Waits as wait (ms) does, marked asleep meanwhile. */
    void waitAsleep (int ms);

    void releaseOutside (int first, int next, bool shuffle);
    /** The audio the tracks hold, counted as 32-bit samples. */
    static juce::int64 heldBytes (const std::vector<CTrackPtr>& tracks);
    /** False when the track could not be loaded now. tracks: the pass's tracks (the list as it
        stood when the pass began), which keep the track alive. */
    bool load (CTrack& track, bool isCurrent, const std::vector<CTrackPtr>& tracks);
    /** A track whose file could not be opened or read: after kMaxLoadFailures in a row it is no
        longer tried (marked unavailable, so playback moves past it) instead of for ever. */
    void noteFailure (CTrack& track, const juce::String& reason);

    std::map<const CTrack*, int> m_failures;
};
