#pragma once

#include "tavo/CDownloadInstance.h"
#include "tavo/ITavoLibraryFiler.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

/** The download queue of the signed-in user: its instances, the download folder, the start gate
    and the queue file "DownloadManager.xml". */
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

    int createDownload (CDownloadInstance*& instance, const CTavoUser* user);
    int addDownloadItems (CDownloadInstance* instance, std::vector<std::unique_ptr<CDownloadItem>> items,
                          const CTavoUser* user);
    /** One instance per file of a purchase; a file already queued under the media id (same file
        name) is refreshed instead of queued twice. Returns the instances that hold the files. */
    std::vector<CDownloadInstance*>
    addDownload (const juce::String& mediaId, std::vector<std::unique_ptr<CDownloadItem>> items, const CTavoUser& user);
    /** Every listed instance of the media id. */
    std::vector<CDownloadInstance*> findDownloadsForMediaId (const juce::String& mediaId) const;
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
    juce::String getUser() const { return m_currentUser; }

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    bool saveToFile (juce::String& buffer);
    bool loadFromFile();
    CDownloadInstance* findDownload (CDownloadInstance* instance) const;
    void removeDownload (CDownloadInstance* instance);
    void removeAllDownloads();
    void clearQueue();

    static juce::File getQueueFilePath();

    void setLibraryFiler (ITavoLibraryFiler* filer) { m_filer = filer; }
    ITavoLibraryFiler* getLibraryFiler() const { return m_filer; }

    /** Guards m_downloads against the request threads that change it, the message thread that
        saves it and the download threads that count it at the gate. Taken last (after
        m_instancesLock and m_gateLock), held only for a walk or a change, never while taking the
        message-manager lock, destroying an instance or waiting for a thread. Declared first so
        it outlives every instance. */
    mutable juce::CriticalSection m_listLock;
    /** Changed only under m_listLock; the manager's own walks take it too. Callers that walk it
        themselves (the bridge's status) hold m_instancesLock, under which they make their changes. */
    std::vector<std::unique_ptr<CDownloadInstance>> m_downloads;
    CDownloadInstance m_defaultInstance;
    juce::CriticalSection m_instancesLock;
    juce::CriticalSection m_gateLock;

private:
    void listenTo (CDownloadInstance& instance, bool listen);
    void appendInstance (std::unique_ptr<CDownloadInstance> instance);
    CDownloadInstance* firstListed() const;

    juce::String m_downloadLocation;
    juce::String m_currentUser;
    std::atomic<ITavoLibraryFiler*> m_filer{ nullptr };
};
