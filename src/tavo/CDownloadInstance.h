#pragma once

#include "core/CRankedLock.h"
#include "core/LockRanks.h"
#include "tavo/CDownloadItem.h"
#include "tavo/CTavoUser.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

class CDownloadManager;

/** The files of one purchase, fetched one after another on the instance's own thread. Each file
    is written under its name plus ".download" and renamed when it is complete and checked, then
    handed to the library.

    The item list is guarded by m_itemsLock: it is changed (append, remove) under that lock, and
    walked over a copy of its shared pointers taken under it, so an item that is removed while the
    download thread or a status answer still reads it stays alive until they let go. The media id
    is set before the instance is listed in its manager and never changes afterwards. See
    CDownloadManager.h for the whole model and the lock order. */
class CDownloadInstance : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    CDownloadInstance (const juce::String& threadName, CDownloadManager* manager);
    ~CDownloadInstance() override;

    juce::String getMediaId() const { return m_mediaId; }
    juce::String getLocalLocation() const;
    /** Copies the credentials of a user that the caller does not share with another thread (the
        bridge hands in a copy taken under its user lock). */
    void setUser (const CTavoUser& user);
    void setOutputLocation (const juce::String& folder);
    juce::String getOutputLocation() const;

    /** 2 starts or resumes, 3 pauses, 5 cancels (unfinished temporary files only are deleted). */
    void setState (int newState);
    int getState() const { return m_state; }
    /** Removes every item whose link and name both equal the given ones, or, with an empty
        name, every item whose link or media id equals the text; returns 0. */
    int removeItem (const juce::String& link, const juce::String& name);
    /** Every item done with its file present (true for no items). */
    bool isComplete() const;

    /** A copy of the item list (the items themselves are shared). */
    std::vector<std::shared_ptr<CDownloadItem>> getItems() const;
    /** The item at the index, or null past the end. */
    std::shared_ptr<CDownloadItem> getItem (size_t index) const;
    size_t getNumItems() const;
    void appendItem (std::shared_ptr<CDownloadItem> item);
    /** The thread runs (queued, downloading, paused, or ending a stop). */
    bool isBusy() const { return isThreadRunning(); }

    bool toXml (juce::String& out) const;
    bool fromXml (const juce::String& text);
    bool fromXml (const juce::XmlElement& element);

    /** Stops the thread for a program shutdown: unfinished items and the instance return to 0,
        so the next start resumes them. Blocks until the thread has ended. */
    void stopForShutdown();

    /** The pause before a failed attempt is made again. */
    void setRetryDelayMs (int ms) { m_retryDelayMs = ms; }

    /** Guarded by m_itemsLock once the instance is shared (see above). */
    std::vector<std::shared_ptr<CDownloadItem>> m_items;
    mutable CRankedLock m_itemsLock{ LockRank::kDownloadInstanceItems, "CDownloadInstance::m_itemsLock" };
    juce::String m_mediaId;
    std::atomic<int> m_state{ kDownloadIdle };
    std::atomic<int> m_percentTotalCompleted{ 0 };
    std::atomic<int> m_percentCurrentCompleted{ 0 };
    CTavoUser m_tavoUser; // guarded by m_textLock

    /** Attempts allowed after the first failure of a file. */
    static constexpr int kRetries = 10;

private:
    void run() override;
    /** One run over the items, from the start gate to the end state. */
    void runOnce();
    /** Waits at the manager's start gate; false when told to stop. */
    bool passGate();
    /** Waits while paused; passes the gate again when resumed. False when told to stop. */
    bool waitWhilePaused (CDownloadItem& item);
    enum class Attempt
    {
        done,
        retry,
        fatal,
        stopped
    };
    Attempt attempt (CDownloadItem& item, const juce::File& folder, juce::String& filedLocation);
    /** One transfer of the item's link into the stream; total gets the announced length (-1
        when none was given). done, retry (refused status, no reply, cut short, write error) or
        stopped. */
    Attempt fetch (CDownloadItem& item, juce::FileOutputStream& out, juce::int64& total);
    void endStopped();
    void reportRunEnded();
    void wakeGate();
    void stopAndWait();

    CDownloadManager* m_manager;
    // The folder texts and the user, written from request threads.
    mutable CRankedLock m_textLock{ LockRank::kDownloadInstanceTexts, "CDownloadInstance::m_textLock" };
    juce::String m_localLocation, m_outputLocation;
    std::atomic<int> m_retryDelayMs{ 1000 };
    std::atomic<bool> m_shutdown{ false };
    // True from a start of the thread until the thread has made its last look at the state: a
    // start while it is true is the running thread's to fetch. Guarded by the manager's gate lock.
    bool m_threadLooking = false;
};
