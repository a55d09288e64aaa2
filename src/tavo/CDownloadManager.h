#pragma once

#include "tavo/CDownloadInstance.h"
#include "tavo/ITavoLibraryFiler.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

/** The download queue of the signed-in user: its instances, the download folder, the start gate
    and the queue file "DownloadManager.xml".

    Ownership. The manager owns its instances (m_downloads) and the default instance; an instance
    owns its items through shared pointers. An instance is deleted only by the manager (remove,
    a change of user, clear, the destructor), and only while the deleting thread holds
    m_instancesLock. The bridge owns the manager and the signed-in user (VeloraRemoteManager's
    m_user, guarded by its m_userLock).

    Who reads what. Request threads (the bridge's verbs and its status answer) find instances and
    use their pointers only while they hold m_instancesLock, so no instance can be deleted under
    them; the status answer copies every value it reports under that lock, and no pointer to an
    instance or item is kept once it is released. Download threads never take m_instancesLock
    (a request thread holding it may be waiting for them to stop): they count and walk the list
    under m_listLock only, and keep their own items alive by holding their shared pointers.
    Service requests (a token, a download queue) are never made while m_instancesLock is held:
    the bridge asks the service first, on a copy of the user's credentials taken under its user
    lock, and takes m_instancesLock afterwards to find the instances and act on them.

    Which lock guards what.
    - m_instancesLock: which instances are listed (changes also hold m_listLock), the download
      folder and the current user (changes also hold m_listLock), and an instance's whole verb
      (start, cancel, pause, resume, remove, refreshing its items' links).
    - m_gateLock: the start gate, so the count of running instances and an instance's move to
      running are one step; pause and resume hold it around their state change, a start around
      its choice between handing itself to the instance's running thread and starting one, and
      that thread its last look at the state (so a start that comes while a run ends is fetched).
    - m_saveLock: one queue-file write at a time, the file's text built and written in one hold.
    - m_listLock: m_downloads, m_downloadLocation and m_currentUser for readers that cannot take
      m_instancesLock (the download threads at the gate, the save); held only for a walk or a
      change, never while waiting for a thread.
    - CDownloadInstance::m_itemsLock: an instance's item list; CDownloadInstance::m_textLock its
      folder texts and user; CDownloadItem's own lock the item's texts. States and percentages
      are atomics.

    The one order, outermost first (a thread holding a lock takes only those below it), as ranked
    in core/LockRanks.h and checked while the tests run:
      VeloraRemoteManager::m_downloadLock, VeloraRemoteManager::m_userLock,
      m_instancesLock, m_gateLock, m_saveLock, m_listLock,
      CDownloadInstance::m_itemsLock, CDownloadInstance::m_textLock (never held together),
      CDownloadItem's text lock (a spin lock under which nothing else is taken).
    No lock of the downloads is held while taking the message-manager lock: the manager does not
    register with its instances' change broadcasts (which would need that lock from a request
    thread); an instance reports a finished run to its manager directly, from its own thread. */
class CDownloadManager : public juce::ChangeListener, public juce::ChangeBroadcaster
{
public:
    CDownloadManager();
    ~CDownloadManager() override;

    int initialise();
    /** Stops every instance, keeping unfinished files resumable, and saves the queue file. */
    int shutdown();

    int setDownloadLocation (const juce::String& folder);
    int getDownloadLocation (juce::String& folder) const;

    /** A new listed instance for the user (whose credentials it copies) with the media id. */
    int createDownload (CDownloadInstance*& instance, const CTavoUser* user, const juce::String& mediaId = {});
    int addDownloadItems (CDownloadInstance* instance, std::vector<std::unique_ptr<CDownloadItem>> items,
                          const CTavoUser* user);
    /** One instance per file of a purchase; a file already queued under the media id (same file
        name) is refreshed instead of queued twice. Returns the instances that hold the files. The
        caller holds m_instancesLock while it uses them. */
    std::vector<CDownloadInstance*>
    addDownload (const juce::String& mediaId, std::vector<std::unique_ptr<CDownloadItem>> items, const CTavoUser& user);
    /** Every listed instance of the media id; the caller holds m_instancesLock while it uses them. */
    std::vector<CDownloadInstance*> findDownloadsForMediaId (const juce::String& mediaId) const;
    /** Every listed instance; the caller holds m_instancesLock while it uses them. */
    std::vector<CDownloadInstance*> getDownloads() const;
    /** Removes every listed instance of the media id; the number removed. */
    int removeDownloadsForMediaId (const juce::String& mediaId);

    int removeDownloadItem (CDownloadInstance* instance, const juce::String& text);
    int startDownload (CDownloadInstance* instance);
    int cancelDownload (CDownloadInstance* instance);
    int pauseDownload (CDownloadInstance* instance);
    int resumeDownload (CDownloadInstance* instance);
    int getNumRunningDownloads() const;
    /** The start gate; called by an instance's thread while it holds m_gateLock. */
    bool canStartDownload (CDownloadInstance* instance);
    /** Wakes the threads of the listed instances other than the given one, so those waiting at
        the gate look again now. */
    void wakeWaitingDownloads (CDownloadInstance* except);
    void setUser (const juce::String& user);
    juce::String getUser() const;

    /** Saves and re-broadcasts when the broadcaster is a listed instance. */
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    /** Called by an instance's own thread when a run has ended: saves the queue file and sends
        this manager's change message when the instance is listed. */
    void downloadRunEnded (CDownloadInstance* instance);
    bool saveToFile (juce::String& buffer);
    bool loadFromFile();
    CDownloadInstance* findDownload (CDownloadInstance* instance) const;
    void removeDownload (CDownloadInstance* instance);
    void removeAllDownloads();
    void clearQueue();

    static juce::File getQueueFilePath();

    void setLibraryFiler (ITavoLibraryFiler* filer) { m_filer = filer; }
    ITavoLibraryFiler* getLibraryFiler() const { return m_filer; }

    // Declared before the instances so that they outlive every instance (an instance's thread
    // takes the gate and list locks until it has ended).
    CRankedLock m_instancesLock{ LockRank::kDownloadInstances, "CDownloadManager::m_instancesLock" };
    CRankedLock m_gateLock{ LockRank::kDownloadGate, "CDownloadManager::m_gateLock" };
    CRankedLock m_saveLock{ LockRank::kDownloadSave, "CDownloadManager::m_saveLock" };
    mutable CRankedLock m_listLock{ LockRank::kDownloadList, "CDownloadManager::m_listLock" };
    /** Changed holding m_instancesLock and m_listLock; read holding either. */
    std::vector<std::unique_ptr<CDownloadInstance>> m_downloads;
    CDownloadInstance m_defaultInstance;

private:
    void appendInstance (std::unique_ptr<CDownloadInstance> instance);

    juce::String m_downloadLocation; // see m_listLock
    juce::String m_currentUser;      // see m_listLock
    std::atomic<ITavoLibraryFiler*> m_filer{ nullptr };
};
