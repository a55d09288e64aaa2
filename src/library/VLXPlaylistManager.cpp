#include "library/VLXPlaylistManager.h"
#include "library/CTidalLoadThreads.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/NotifyTables.h"
#include "core/ParamDescriptor.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/LibraryCacheThreads.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <set>

namespace
{
// Bounds of the waits for worker threads: long enough for any request or file to finish, short
// enough that a stuck thread cannot hang the program.
constexpr int kThreadWaitMs = 10000;
// The quit's wait for a save that runs: a cache file is written in well under this.
constexpr int kQuitSaveWaitMs = 8000;

bool isOnMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// Unregisters listener from a broadcaster; off the message thread under the message-manager
// lock. The caller holds none of the manager's locks.
void stopListening (juce::ChangeBroadcaster& broadcaster, juce::ChangeListener* listener)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isOnMessageThread())
    {
        broadcaster.removeChangeListener (listener);
        return;
    }
    const juce::MessageManagerLock mml;
    broadcaster.removeChangeListener (listener);
}

void startListening (juce::ChangeBroadcaster& broadcaster, juce::ChangeListener* listener)
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isOnMessageThread())
    {
        broadcaster.addChangeListener (listener);
        return;
    }
    const juce::MessageManagerLock mml;
    broadcaster.addChangeListener (listener);
}

// The first answer of find over the top-level nodes; none for an empty id.
template <typename Find>
auto firstInRoots (const std::vector<VLXPlaylistCollection*>& roots, const juce::String& id, Find&& find)
    -> decltype (find (nullptr))
{
    if (id.isEmpty())
        return nullptr;
    for (auto* root : roots)
        if (auto* found = find (root))
            return found;
    return nullptr;
}
} // namespace

//==============================================================================
VLXPlaylistManager::VLXPlaylistManager() : m_saveThread (std::make_unique<CSaveCacheThread2> (*this))
{
    registerTreeOwner (this, true);
}

VLXPlaylistManager::~VLXPlaylistManager()
{
    registerTreeOwner (this, false);
    if (CCoreServices::getLibraryProgress() == this)
        CCoreServices::setLibraryProgress (nullptr);
    stopAllThreads();
    listenToTidalClient (false);
    enableBackgroundSave (false);
    // A saver that did not end in time is left to the process's exit rather than deleted under it.
    if (m_saveThread->isThreadRunning())
        m_saveThread.release();
    else
        m_saveThread.reset();
    clearAllCollections();
}

bool VLXPlaylistManager::waitForThreadToEnd (juce::Thread& thread, int pollMs, int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();
    while (thread.isThreadRunning())
    {
        if ((int) (juce::Time::getMillisecondCounter() - start) > timeoutMs)
            return false;
        juce::Thread::sleep (pollMs);
    }
    return true;
}

void VLXPlaylistManager::initialise()
{
    CMirelError error;
    createParameters (error);
    CCoreServices::setLibraryProgress (this);

    if (! m_listening)
    {
        for (auto* worker : { m_workers.tidalScanner, m_workers.tidalScanner2, m_workers.playlistTrackScanner,
                              m_workers.artistAlbumScanner, m_workers.tidalArtistsThread, m_workers.tidalAlbumsThread })
            if (worker != nullptr)
                startListening (*worker, this);
        m_listening = true;
    }

    if (! m_listeningToSaver)
    {
        startListening (*m_saveThread, this);
        m_listeningToSaver = true;
    }
    enableBackgroundSave (true);
}

CMirelError VLXPlaylistManager::createParameters (CMirelError& error)
{
    error = 0;
    // A new set for each initialise: value listeners of the old set hear nothing more.
    auto params = std::make_unique<CParamSet> (static_cast<CParamSetListener*> (this));
    buildParamSetPlain (*params, kLibraryNotifyTable);
    m_params = std::move (params);
    return error;
}

void VLXPlaylistManager::setStreamingWorkers (const StreamingWorkers& workers)
{
    m_workers = workers;
    m_listening = false;
}

void VLXPlaylistManager::setFilePlayerProcessor (CMirelFilePlayerAudioProcessor* player)
{
    m_filePlayerProcessor = player;
}

bool VLXPlaylistManager::isRemoteCalling() const
{
    if (m_params == nullptr)
        return false;
    if (auto* value = m_params->getParam (1))
        return (int) value->getValue() != 0;
    return false;
}

void VLXPlaylistManager::reportDone()
{
    if (m_params == nullptr)
        return;
    if (auto* done = m_params->getParam (0))
        done->setValue (1);
    if (auto* remote = m_params->getParam (1))
        remote->setValue (0);
}

//==============================================================================
bool VLXPlaylistManager::waitForTidalThreads()
{
    for (auto* worker : { m_workers.tidalScanner, m_workers.playlistTrackScanner, m_workers.artistAlbumScanner,
                          m_workers.tidalArtistsThread, m_workers.tidalAlbumsThread })
        if (worker != nullptr)
        {
            worker->signalThreadShouldExit();
            waitForThreadToEnd (*worker, 100, kThreadWaitMs);
        }
    waitForTidalClientThreads();
    return true;
}

void VLXPlaylistManager::stopAllThreads (bool letGo)
{
    std::vector<juce::ChangeBroadcaster*> toUnregister;
    {
        const CRankedLock::ScopedLockType sl (m_tidalThreadLock);
        for (auto* worker : { m_workers.tidalScanner, m_workers.tidalScanner2, m_workers.playlistTrackScanner,
                              m_workers.artistAlbumScanner, m_workers.tidalArtistsThread, m_workers.tidalAlbumsThread,
                              m_workers.multiScanner, m_workers.tidalLoadAllThread })
            if (worker != nullptr)
            {
                worker->signalThreadShouldExit();
                waitForThreadToEnd (*worker, 100, kThreadWaitMs);
                toUnregister.push_back (worker);
            }
        if (auto adding = addToLibraryThread())
        {
            adding->signalThreadShouldExit();
            waitForThreadToEnd (*adding, 200, kThreadWaitMs);
        }
        if (m_localFileScanner != nullptr)
            m_localFileScanner->stopScan();
        if (auto importing = iTunesImportThread())
        {
            importing->signalThreadShouldExit();
            waitForThreadToEnd (*importing, 100, kThreadWaitMs);
        }
    }

    stopTidalClientThreads (letGo);
    if (! letGo)
        return;
    // Unregistering may need the message thread: done with none of the manager's locks held.
    for (auto* broadcaster : toUnregister)
        stopListening (*broadcaster, this);
    m_listening = false;

    std::vector<std::shared_ptr<juce::Thread>> ended;
    if (auto importing = takeEndedITunesImportThread (nullptr))
        ended.push_back (std::move (importing));
    if (auto adding = takeEndedAddToLibraryThread (nullptr))
        ended.push_back (std::move (adding));
    for (auto& worker : ended)
        if (auto* broadcaster = dynamic_cast<juce::ChangeBroadcaster*> (worker.get()))
            stopListening (*broadcaster, this);
}

void VLXPlaylistManager::shutdown (const juce::String& source, bool save)
{
    if (m_saveThread->isSaving())
        std::cerr << "Waiting for save to complete.\n";
    // A save that runs finishes (bounded); a "local" shutdown keeps the saver for what follows.
    if (source == "all")
        enableBackgroundSave (false);
    else
        m_saveThread->waitUntilIdle (kQuitSaveWaitMs);
    if (source == "tidal" || source == "all")
        stopAllThreads();
    if (save)
        saveLibrary (false);
    if (source == "all")
        clearAllCollections();
    if (source == "tidal" || source == "all")
        clearTidalCollections();
    if (source == "local")
        clearLocalCollections();
    releaseScratchNodes();
}

void VLXPlaylistManager::releaseScratchNodes()
{
    // A catalogue request thread may have been aimed at the scratch nodes; one still running (a
    // "local" shutdown stops none, and a run may outlast its bounded stop) keeps them.
    if (m_tidalClient != nullptr)
        for (auto which :
             { CLibraryTidalClient::Embedded::tidalScanner, CLibraryTidalClient::Embedded::tidalScanner2,
               CLibraryTidalClient::Embedded::tidalScanner3, CLibraryTidalClient::Embedded::playlistTrackScanner,
               CLibraryTidalClient::Embedded::playlistTrackScanner2, CLibraryTidalClient::Embedded::artistAlbumScanner,
               CLibraryTidalClient::Embedded::artistAlbumScanner2 })
            if (auto* scanner = embedded (which); scanner != nullptr && scanner->thread().isThreadRunning())
                return;
    for (auto* scanner : { m_multiScanner.get(), m_searchScanner.get(), m_genreScanner.get(), m_tidalLoadAll.get() })
        if (scanner != nullptr && scanner->thread().isThreadRunning())
            return;
    const CRankedLock::ScopedLockType tree (m_treeLock);
    m_scratchTrackList.reset();
    m_scratchCollection.reset();
}

void VLXPlaylistManager::clearAllCollections()
{
    const CRankedLock::ScopedLockType sl (m_treeLock);
    m_currentCollection = nullptr;
    m_currentTrackList = nullptr;
    m_viewCollections.clear();
    m_viewTrackLists.clear();
    while (! m_rootCollections.empty())
    {
        auto* last = m_rootCollections.back();
        m_rootCollections.pop_back();
        delete last;
    }
    noteLocalListsChanged();
    renewLocalETags();
}

namespace
{
void removeRootsOfKind (std::vector<VLXPlaylistCollection*>& roots, int kind)
{
    for (size_t i = 0; i < roots.size();)
    {
        if (roots[i]->m_playlistId == kind)
        {
            auto* node = roots[i];
            roots.erase (roots.begin() + (long) i);
            node->clear();
            delete node;
        }
        else
        {
            ++i;
        }
    }
}
} // namespace

void VLXPlaylistManager::clearLocalCollections()
{
    const CRankedLock::ScopedLockType sl (m_treeLock);
    m_viewCollections.clear();
    m_viewTrackLists.clear();
    m_currentCollection = nullptr;
    m_currentTrackList = nullptr;
    removeRootsOfKind (m_rootCollections, nodekind::kLocalMusic);
    noteLocalListsChanged();
    renewLocalETags();
}

void VLXPlaylistManager::clearTidalCollections()
{
    const CRankedLock::ScopedLockType sl (m_treeLock);
    m_viewCollections.clear();
    m_viewTrackLists.clear();
    m_currentCollection = nullptr;
    m_currentTrackList = nullptr;
    removeRootsOfKind (m_rootCollections, nodekind::kTidal);
}

void VLXPlaylistManager::clearLibrary (const juce::String& source, bool reinitialise)
{
    // The local workers stop first, so none of them files into a tree being cleared.
    cancelLoading ("local");
    shutdown (source, false);
    juce::File (getTidalArchiveMarkerPath()).deleteFile();
    if (source == "local")
    {
        setStatusText ("Clear Artwork");
        juce::File (getCacheFilePath ("tavo")).deleteFile();
        if (m_artworkStore != nullptr)
            m_artworkStore->clearArtwork ("tavo");
    }
    if (m_filePlayerProcessor != nullptr)
    {
        const auto current =
            (unsigned int) m_filePlayerProcessor->getIntParam (CMirelFilePlayerAudioProcessor::kCurrentFile);
        if (current < (unsigned int) m_filePlayerProcessor->getTrackList().getNumTracks())
            m_filePlayerProcessor->setTrackList (nullptr, false);
    }
    if (reinitialise)
    {
        // The parameter set is kept: the bridge's listeners on it stay registered.
        auto kept = std::move (m_params);
        initialise();
        if (kept != nullptr)
            m_params = std::move (kept);
    }
    setStatus (false, 100, "Complete");
    saveLibraryNow ("all", false);
}

std::shared_ptr<CTrackList> VLXPlaylistManager::snapshotOf (const CTrackList& list)
{
    // Readers make and free snapshots on their own threads: its values notify nobody.
    auto copy = std::make_shared<CTrackList> (CTrackList::Notifications::off);
    copy->copyListFieldsFrom (list);
    copy->copyParameterValuesFrom (list);
    copy->m_tracks = list.m_tracks;
    return copy;
}

std::shared_ptr<CTrackList> VLXPlaylistManager::pageCopyOf (const CTrackList& list)
{
    auto copy = std::make_shared<CTrackList> (CTrackList::Notifications::none);
    copy->copyListFieldsFrom (list);
    copy->m_tracks = list.m_tracks;
    return copy;
}

bool VLXPlaylistManager::holdsTrackList (const CTrackList* list) const
{
    if (list == nullptr)
        return false;
    for (auto* root : m_rootCollections)
    {
        VLXPlaylistCollection* parent = nullptr;
        int index = 0;
        if (root->findParentOfTrackList (list, parent, index))
            return true;
    }
    return false;
}

bool VLXPlaylistManager::holdsCollection (const VLXPlaylistCollection* node) const
{
    if (node == nullptr)
        return false;
    for (auto* root : m_rootCollections)
    {
        VLXPlaylistCollection* parent = nullptr;
        int index = 0;
        if (root == node || root->findParentOfCollection (node, parent, index))
            return true;
    }
    return false;
}

bool VLXPlaylistManager::isWorking()
{
    // A save does not count: it never conflicts with a scan or an import (filing waits for the
    // tree while the file is written), and saves now follow every change.
    if (iTunesImportThread() != nullptr || m_progressWindow.load() != nullptr || addToLibraryThread() != nullptr ||
        m_scanRunning.load())
        return true;
    for (auto* worker : { m_workers.artistAlbumScanner, m_workers.playlistTrackScanner })
        if (worker != nullptr && worker->isThreadRunning())
            return true;
    return false;
}

//==============================================================================
void VLXPlaylistManager::setStatus (bool busy, double progress, const juce::String& text)
{
    m_progress = (float) progress;
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_status = text;
        m_statusText = text == "Complete" ? juce::String() : text;
    }
    if (busy)
        m_localJobFailed = false; // a new job: the last one's failure is no longer the news
    m_busy = busy;
}

void VLXPlaylistManager::setTidalStatus (bool busy, double progress, const juce::String& text)
{
    m_tidalBusy = busy;
    if (progress >= 100.0)
        progress = 100.0;
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_tidalStatus = text;
    }
    m_tidalProgress = (float) progress;
}

void VLXPlaylistManager::setStatusText (const juce::String& text)
{
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_statusText = text;
    }
    if (auto* window = m_progressWindow.load())
        window->setStatusMessage (text);
}

juce::String VLXPlaylistManager::getStatusText() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    // What the load found wrong with the library's file (unreadable, or kept elsewhere by the last
    // quit) is said whenever nothing else is, for kLoadNoticeMs from when it was first said: the
    // statuses of other work (the artwork's save soon after the start) would cover it at once.
    if (m_statusText.isEmpty() && m_loadFailure.isNotEmpty())
    {
        const auto now = juce::Time::getMillisecondCounter();
        if (m_loadFailureToldMs == 0)
            m_loadFailureToldMs = juce::jmax ((juce::uint32) 1, now);
        if (now - m_loadFailureToldMs < (juce::uint32) kLoadNoticeMs)
            return m_loadFailure;
    }
    return m_statusText;
}

bool VLXPlaylistManager::isTidalLoading()
{
    bool loading = false;
    for (auto* worker : { m_workers.tidalLoadAllThread, m_workers.multiScanner, m_workers.tidalAlbumsThread,
                          m_workers.tidalArtistsThread })
        if (worker != nullptr && worker->isThreadRunning())
            loading = true;
    for (auto* scanner : { m_tidalLoadAll.get(), m_multiScanner.get() })
        if (scanner != nullptr && scanner->thread().isThreadRunning())
            loading = true;
    m_tidalBusy = loading;
    return loading;
}

bool VLXPlaylistManager::getStatus (const juce::String& source, double& progress, juce::String& text)
{
    const bool tidalLoading = isTidalLoading();
    const CRankedLock::ScopedLockType sl (m_textLock);
    if (source == "tidal")
    {
        progress = m_tidalProgress;
        text = m_tidalStatus;
        return tidalLoading;
    }
    if (source == "all")
    {
        progress = m_tidalProgress;
        text = m_tidalStatus;
        return m_tidalBusy || m_busy;
    }
    progress = m_progress;
    text = m_status;
    return m_busy;
}

float VLXPlaylistManager::getProgress (juce::String& text)
{
    // A share of the work: 0 to 100, whatever a writer of the status gave.
    return juce::jlimit (0.0f, 100.0f, progressOf (text));
}

float VLXPlaylistManager::folderJobProgress (int found, int read)
{
    const int folders = juce::jmax (1, m_folderJob.folders.load());
    const int folder = juce::jlimit (0, folders - 1, m_folderJob.folder.load());
    const double within = found > 0 ? juce::jlimit (0.0, 1.0, (double) read / (double) found) : 0.0;
    const auto share = (float) juce::jmin (99.0, 100.0 * ((double) folder + within) / (double) folders);
    float last = m_folderJob.reported.load();
    while (share > last && ! m_folderJob.reported.compare_exchange_weak (last, share))
    {
    }
    return (float) (int) juce::jmax (share, last);
}

float VLXPlaylistManager::progressOf (juce::String& text)
{
    text = {};
    auto status = [this]
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        return m_status;
    };
    auto adoptStatusIfNoText = [this]
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        if (m_statusText.isEmpty())
            m_statusText = m_status;
    };

    if (auto importing = iTunesImportThread(); importing != nullptr && importing->isThreadRunning())
    {
        text = status();
        adoptStatusIfNoText();
        if (m_progress.load() == 100.0f)
        {
            text = "Complete";
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = {};
            m_progress = 0.0f;
        }
        return m_progress;
    }

    const int found = m_localFileScanner != nullptr ? m_localFileScanner->getNumFilesFound() : 0;
    const int read = m_localFileScanner != nullptr ? m_localFileScanner->getNumFilesRead() : 0;
    const float own = m_localFileScanner != nullptr ? m_localFileScanner->getScanProgress() : 0.0f;

    if (m_folderJob.running.load())
    {
        // A folder job: its reading, the filing between its batches and the folders of a
        // rescan make one share that only grows.
        const bool reading = m_localFileScanner != nullptr && m_localFileScanner->isScanning();
        const float p = folderJobProgress (found, read);
        text = ! reading   ? juce::String ("Adding Music...")
               : read != 0 ? juce::String::formatted ("Scanning (%d/%d)", read, found)
                           : juce::String ("Searching for Files...");
        {
            const CRankedLock::ScopedLockType sl (m_addThreadLock);
            if (auto* window = m_folderProgressWindow.load())
                window->setProgress (p * 0.01);
        }
        setStatusText (text);
        return p;
    }

    if (m_localFileScanner != nullptr && m_localFileScanner->isScanning())
    {
        const double ratio = found > 0 ? (double) read / (double) found : 0.0;
        const float p = ratio > 0.0 ? (float) (ratio * 100.0) : 0.0f;
        m_progress = p;
        text = read != 0 ? juce::String::formatted ("Scanning (%d/%d)", read, found)
                         : juce::String ("Searching for Files...");
        {
            // Under the add thread's lock: the window is not released while its bar is moved.
            const CRankedLock::ScopedLockType sl (m_addThreadLock);
            if (auto* window = m_folderProgressWindow.load())
                window->setProgress (p * 0.01);
        }
        setStatusText (text);
        return (float) (int) p;
    }

    if (m_saveThread->isSaving())
    {
        text = status();
        adoptStatusIfNoText();
        if (m_progress.load() == 100.0f)
        {
            text = "Complete";
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = {};
            m_statusText = {};
        }
        return m_progress;
    }

    if (auto* window = m_progressWindow.load(); window != nullptr && window->isThreadRunning())
    {
        text = status();
        adoptStatusIfNoText();
        return m_progress;
    }

    m_progress = (float) (int) m_progress.load();
    if (m_busy)
    {
        if (! m_cancel && read > 0 && read < found)
        {
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = "Adding Music...";
            text = "Adding Music...";
            return m_progress;
        }
        if (own != 0.0f && read == 0)
        {
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = "Searching for files...";
            m_progress = 1.0f;
            return 1.0f;
        }
        return m_progress;
    }
    if (m_localJobFailed)
    {
        // The last job added nothing: its reason stands (not "Complete") until the next job.
        text = status();
        return 100.0f;
    }
    if (own != 0.0f && read != 0)
    {
        m_progress = 0.0f;
        {
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = {};
        }
        if (read == found)
        {
            text = completeText();
            return 100.0f;
        }
        return 0.0f;
    }
    if (m_progress.load() == 100.0f)
    {
        m_progress = 0.0f;
        {
            const CRankedLock::ScopedLockType sl (m_textLock);
            m_status = {};
        }
        text = completeText();
        return 100.0f;
    }
    return m_progress;
}

juce::String VLXPlaylistManager::completeText() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_scanReport.isNotEmpty() ? m_scanReport : juce::String ("Complete");
}

void VLXPlaylistManager::cancelLoading (const juce::String& source)
{
    if (source == "local" || source == "all")
    {
        m_cancel = true;
        if (m_localFileScanner != nullptr && m_localFileScanner->isScanning())
            m_localFileScanner->stopScan();
        if (auto adding = addToLibraryThread())
        {
            adding->signalThreadShouldExit();
            waitForThreadToEnd (*adding, 200, kThreadWaitMs);
        }
        if (auto importing = iTunesImportThread(); importing != nullptr && importing->isThreadRunning())
        {
            importing->signalThreadShouldExit();
            waitForThreadToEnd (*importing, 200, kThreadWaitMs);
        }
    }
    if (source == "tidal" || source == "all")
        stopAllThreads();
    // The background saver is not stopped: a save cut short would only leave the changes for the
    // next one, and the saver stays for the saves that follow.
    setStatus (false, 100, "Complete");
}

//==============================================================================
VLXPlaylistCollection* VLXPlaylistManager::getOrCreateCollection (VLXPlaylistCollection* parent,
                                                                  const juce::String& name, int kind)
{
    // Found and added in one hold of the tree lock: two threads asking for the same name get the
    // same node, and no reader walks the children while one is added.
    const CRankedLock::ScopedLockType sl (m_treeLock);
    auto& list = parent != nullptr ? parent->m_collections : m_rootCollections;
    for (auto* node : list)
        if (node->Name == name)
            return node;
    auto node = std::make_unique<VLXPlaylistCollection> (this);
    node->Name = name;
    node->m_playlistId = kind;
    list.push_back (node.get());
    return node.release();
}

CTrackList* VLXPlaylistManager::getOrCreateTrackList (VLXPlaylistCollection* parent, const juce::String& name, int kind)
{
    if (parent == nullptr)
        return nullptr;
    const CRankedLock::ScopedLockType sl (treeLockOf (*parent));
    for (auto* list : parent->m_trackLists)
        if (list->Name == name)
            return list;
    auto list = std::make_unique<CTrackList>();
    list->Name = name;
    list->m_playlistId = kind;
    parent->m_trackLists.push_back (list.get());
    return list.release();
}

bool VLXPlaylistManager::addRootCollection (const juce::String& name, int position)
{
    auto node = std::make_unique<VLXPlaylistCollection> (this);
    node->Name = name;
    const CRankedLock::ScopedLockType sl (m_treeLock);
    if (position < 0 || (size_t) position >= m_rootCollections.size())
        m_rootCollections.push_back (node.get());
    else
        m_rootCollections.insert (m_rootCollections.begin() + position, node.get());
    node.release();
    return true;
}

VLXPlaylistCollection* VLXPlaylistManager::findCollectionByPlaylistId (int kind)
{
    for (auto* root : m_rootCollections)
        if (auto* found = root->findCollectionByPlaylistId (kind))
            return found;
    return nullptr;
}

VLXPlaylistCollection* VLXPlaylistManager::findCollectionById (juce::String id)
{
    // An empty id names nothing (it would match every node without an artist id).
    return firstInRoots (m_rootCollections, id,
                         [&id] (VLXPlaylistCollection* root) { return root->findCollectionById (id); });
}

CTrackList* VLXPlaylistManager::findTrackListByPlaylistId (int kind)
{
    for (auto* root : m_rootCollections)
        if (root->m_playlistId != nodekind::kITunes)
            if (auto* found = root->findTrackListByPlaylistId (kind))
                return found;
    return nullptr;
}

CTrackList* VLXPlaylistManager::findTrackListById (juce::String id)
{
    return firstInRoots (m_rootCollections, id,
                         [&id] (VLXPlaylistCollection* root) { return root->findTrackListById (id); });
}

CTrackList* VLXPlaylistManager::findTrackListOfTrack (juce::String trackUuid)
{
    return firstInRoots (m_rootCollections, trackUuid,
                         [&trackUuid] (VLXPlaylistCollection* root) { return root->findTrackListOfTrack (trackUuid); });
}

CTrack* VLXPlaylistManager::findTrackById (juce::String uuid)
{
    return firstInRoots (m_rootCollections, uuid,
                         [&uuid] (VLXPlaylistCollection* root) { return root->findTrackById (uuid); });
}

void VLXPlaylistManager::markFileUnavailable (const juce::String& file)
{
    if (file.isNotEmpty())
        markFilesUnavailable ({ file });
}

int VLXPlaylistManager::markGoneFiles (const std::vector<CTrackPtr>& tracks)
{
    // Each file once, the first kGoneFileChecks of the page: a stat is cheap, but a view may list
    // thousands of tracks (a playlist, a search) and is asked for again at every change.
    std::set<juce::String> looked, gone;
    for (const auto& track : tracks)
    {
        if ((int) looked.size() >= kGoneFileChecks)
            break;
        if (track == nullptr || track->m_libraryLocation != 0 || ! track->m_available)
            continue;
        const auto file = track->File;
        if (! juce::File::isAbsolutePath (file) || ! looked.insert (file).second)
            continue;
        struct stat facts
        {
        };
        if (::stat (file.toRawUTF8(), &facts) != 0 && (errno == ENOENT || errno == ENOTDIR))
            gone.insert (file);
    }
    if (! gone.empty())
        markFilesUnavailable (gone);
    return (int) gone.size();
}

void VLXPlaylistManager::markFilesUnavailable (const std::set<juce::String>& files)
{
    int marked = 0;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto markList = [&] (const std::vector<CTrackPtr>& tracks)
        {
            for (auto& track : tracks)
                if (track != nullptr && track->m_available && files.count (track->File) != 0)
                {
                    track->m_available = false;
                    ++marked;
                }
        };
        std::function<void (VLXPlaylistCollection*)> walk = [&] (VLXPlaylistCollection* node)
        {
            for (auto* list : node->m_trackLists)
                markList (list->m_tracks);
            for (auto* child : node->m_collections)
                walk (child);
        };
        for (auto* root : m_rootCollections)
            walk (root);
    }
    if (marked == 0)
        return;
    debugTrace ("Library: %d tracks of %d files marked unavailable (%s...)", marked, (int) files.size(),
                files.begin()->toRawUTF8());
    const auto now = nowStamp();
    setTracksETag (now);
    setAlbumsETag (now);
    m_tracksChanged = m_albumsChanged = true;
    ++m_changeCount;
}

VLXPlaylistCollection* VLXPlaylistManager::findTidalSearch (const juce::String& searchText)
{
    for (auto* root : m_rootCollections)
        if (root->Name == "Tidal")
            if (auto* searches = root->findCollectionByName ("My Searches"))
                for (auto* search : searches->m_collections)
                    if (search->Name == searchText)
                        return search;
    return nullptr;
}

//==============================================================================
juce::String VLXPlaylistManager::nowStamp()
{
    // A remote that holds a list's stamp is told "not changed" while the stamp is the same, so two
    // changes within one second must not give the same stamp: each is one past the last when the
    // clock has not moved on.
    static std::atomic<juce::int64> last{ 0 };
    const juce::int64 now = juce::Time::currentTimeMillis() / 1000;
    auto previous = last.load();
    juce::int64 next = 0;
    do
        next = juce::jmax (now, previous + 1);
    while (! last.compare_exchange_weak (previous, next));
    return juce::String (next);
}

void VLXPlaylistManager::renewLocalETags()
{
    const auto now = nowStamp();
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_tracksETag = m_artistsETag = m_albumsETag = m_playlistsETag = now;
    // Only the stamps: whoever changes the lists tells the remotes so (a start or a load from the
    // cache is no change a remote has to follow: it asks for the lists anyway).
}

juce::String VLXPlaylistManager::getTracksETag() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_tracksETag;
}
juce::String VLXPlaylistManager::getArtistsETag() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_artistsETag;
}
juce::String VLXPlaylistManager::getAlbumsETag() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_albumsETag;
}
juce::String VLXPlaylistManager::getPlaylistsETag() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_playlistsETag;
}
void VLXPlaylistManager::setTracksETag (const juce::String& s)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_tracksETag = s;
}
void VLXPlaylistManager::setArtistsETag (const juce::String& s)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_artistsETag = s;
}
void VLXPlaylistManager::setAlbumsETag (const juce::String& s)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_albumsETag = s;
}
void VLXPlaylistManager::setPlaylistsETag (const juce::String& s)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_playlistsETag = s;
}

bool VLXPlaylistManager::loadAlbumTracks (CTrackList* list, bool treeOnly)
{
    if (list == nullptr || m_tidalClient == nullptr)
        return false;
    // The catalogue answer goes into a private copy; the tree changes only under its lock. A list
    // of the tree is looked at only while the tree holds it: it may leave (and be freed) during
    // the network load, and then the answer is dropped.
    CTrackList copy (CTrackList::Notifications::off);
    bool inTree = false;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        inTree = holdsTrackList (list);
        if ((treeOnly && ! inTree) || list->TidalAlbumId.isEmpty())
            return false;
        copy.copyFrom (list, false, -1);
    }
    if (! m_tidalClient->loadAlbumTracks (copy, nullptr))
        return false;
    const CRankedLock::ScopedLockType sl (m_treeLock);
    if (inTree && (! holdsTrackList (list) || list->m_uuid != copy.m_uuid))
        return false;
    list->clearTracks();
    for (auto& track : copy.m_tracks)
        list->m_tracks.push_back (track);
    list->TidalETag = copy.TidalETag;
    return true;
}

bool VLXPlaylistManager::loadArtistAlbums (VLXPlaylistCollection* artist, bool treeOnly)
{
    if (artist == nullptr || m_tidalClient == nullptr)
        return false;
    VLXPlaylistCollection copy (this);
    std::set<juce::String> held;
    bool inTree = false;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        inTree = holdsCollection (artist);
        // An artist the catalogue said it holds no albums of is not asked again.
        if ((treeOnly && ! inTree) || artist->m_libraryLocation != 1 || artist->ArtistId.getLargeIntValue() <= 0 ||
            ! artist->m_hasItems)
            return false;
        copy.copyFrom (artist);
        if (copy.m_scannerOffset < 0)
            copy.m_scannerOffset = 0;
        for (auto* list : artist->m_trackLists)
            held.insert (list->m_uuid.toString());
    }
    if (! m_tidalClient->loadArtistAlbums (copy, nullptr))
        return false;
    const CRankedLock::ScopedLockType sl (m_treeLock);
    // An artist of the tree may have left it (and been freed) during the load.
    if (inTree && (! holdsCollection (artist) || artist->m_uuid != copy.m_uuid))
        return false;
    // The copy holds the artist's albums (copies keep their uuids) followed by what arrived: only
    // the arrivals join the artist, after what it holds.
    for (auto* list : copy.m_trackLists)
    {
        if (held.count (list->m_uuid.toString()) != 0)
            continue;
        auto fresh = std::make_unique<CTrackList>();
        fresh->copyFrom (list, false, -1);
        artist->m_trackLists.push_back (fresh.release());
    }
    artist->m_tidalETag1 = copy.m_tidalETag1;
    artist->m_scannerOffset = copy.m_scannerOffset;
    artist->m_hasItems = copy.m_hasItems;
    return true;
}

//==============================================================================
void VLXPlaylistManager::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    const CRankedLock::ScopedLockType callbackLock (m_callbackLock);
    const bool remote = isRemoteCalling();
    bool notify = false;
    bool saveAll = false;
    auto now = [] { return nowStamp(); };
    auto is = [source] (auto* worker)
    { return worker != nullptr && source == static_cast<juce::ChangeBroadcaster*> (worker); };

    if (source == m_saveThread.get())
    {
        // An asked-for save has ended (the saver reports its own status); the saver stays.
        debugTrace ("Save Data completed");
        if (m_saveThread->m_succeeded)
            m_changeCount = 0;
        sendChangeMessage();
        return;
    }
    if (auto adding = addToLibraryThread();
        adding != nullptr && source == dynamic_cast<juce::ChangeBroadcaster*> (adding.get()))
    {
        debugTrace ("Add Library completed");
        m_libraryModified = 1;
        source->removeChangeListener (this);
        adding->signalThreadShouldExit();
        if (waitForThreadToEnd (*adding, 200, kThreadWaitMs))
            takeEndedAddToLibraryThread (adding.get()); // freed when the last copy goes
        ++m_changeCount;
        notify = true;
    }
    else if (auto importing = iTunesImportThread();
             importing != nullptr && source == dynamic_cast<juce::ChangeBroadcaster*> (importing.get()))
    {
        importing->signalThreadShouldExit();
        // An import that waits for its importer releases it itself.
        if (! m_iTunesImportWaiting && waitForThreadToEnd (*importing, 100, kThreadWaitMs))
        {
            source->removeChangeListener (this);
            takeEndedITunesImportThread (importing.get()); // freed when the last copy goes
        }
        m_libraryModified = 1;
        m_userEditsModified = 1;
        notify = true;
        saveAll = true;
    }
    else if ((is (m_workers.tidalLoadAllThread) && ! m_workers.tidalLoadAllThread->m_secondStep) ||
             (m_tidalLoadAll != nullptr && source == &m_tidalLoadAll->broadcaster() &&
              ! m_tidalLoadAll->catalogueStepOn()))
    {
        debugTrace ("m_tidalLoadAllThread completed");
        const bool own = m_tidalLoadAll != nullptr && source == &m_tidalLoadAll->broadcaster();
        juce::Thread& loadAll = own ? m_tidalLoadAll->thread() : *m_workers.tidalLoadAllThread;
        const bool ok = own ? m_tidalLoadAll->lastRequestOk() : m_workers.tidalLoadAllThread->m_result.load();
        source->removeChangeListener (this);
        loadAll.signalThreadShouldExit();
        waitForThreadToEnd (loadAll, 500, kThreadWaitMs);
        if (ok)
        {
            setTracksETag (now());
            setAlbumsETag (now());
            if (auto* artists = m_workers.tidalArtistsThread)
            {
                artists->signalThreadShouldExit();
                waitForThreadToEnd (*artists, 100, kThreadWaitMs);
                artists->m_scanKind = nodekind::kMyArtists;
                artists->startThread();
            }
        }
        notify = true;
    }
    else if (is (m_workers.tidalArtistsThread))
    {
        setStatusText ({});
        m_workers.tidalArtistsThread->signalThreadShouldExit();
        waitForThreadToEnd (*m_workers.tidalArtistsThread, 500, kThreadWaitMs);
        if (auto* albums = m_workers.tidalAlbumsThread)
        {
            albums->signalThreadShouldExit();
            waitForThreadToEnd (*albums, 100, kThreadWaitMs);
            albums->m_scanKind = nodekind::kMyAlbums;
            albums->startThread();
        }
        setArtistsETag (now());
        notify = true;
    }
    else if (is (m_workers.tidalAlbumsThread))
    {
        notify = true;
        setAlbumsETag (now());
        saveLibraryNow ("tidal", true);
        setTidalStatus (false, 100, "Complete");
    }

    const bool loadThreadSource = is (m_workers.tidalArtistsThread) || is (m_workers.tidalAlbumsThread);
    if (! loadThreadSource &&
        ((m_workers.tidalLoadAllThread != nullptr && m_workers.tidalLoadAllThread->isThreadRunning()) ||
         (m_tidalLoadAll != nullptr && m_tidalLoadAll->thread().isThreadRunning())))
        return;

    if (handleTidalCompletion (source, remote, notify))
    {
        // one of the catalogue client's request threads
    }
    else if (is (m_workers.multiScanner))
    {
        if (m_workers.multiScanner->m_finished)
        {
            std::vector<VLXPlaylistCollection*> collections;
            std::vector<CTrackList*> lists;
            if (auto* c = m_workers.multiScanner->m_targetCollection)
                collections.push_back (c);
            if (auto* l = m_workers.multiScanner->m_targetList)
                lists.push_back (l);
            reportCategoriesDone (collections, lists);
        }
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
    }
    else if (is (m_workers.tidalScanner) && m_workers.tidalScanner->m_targetList != nullptr)
    {
        if (m_workers.tidalScanner->m_finished)
            reportDone();
        m_tidalChanged = true;
        notify = true;
        ++m_changeCount;
    }
    else if (is (m_workers.tidalScanner2) && m_workers.tidalScanner2->m_targetList != nullptr)
    {
        if (m_workers.tidalScanner2->m_finished)
        {
            if (m_workers.tidalScanner2->m_command == nodekind::kMyPlaylists)
                m_myPlaylistsShown = true;
            reportDone();
        }
        notify = true;
        ++m_changeCount;
    }
    else if (is (m_workers.playlistTrackScanner))
    {
        if (m_workers.playlistTrackScanner->m_newResults && ! remote)
            sendChangeMessage();
        if (m_workers.playlistTrackScanner->m_finished)
        {
            auto* list = m_workers.playlistTrackScanner->m_targetList;
            if (list != nullptr && m_workers.playlistTrackScanner->m_playWhenLoaded.exchange (false))
                setPlayingPlaylist (list, -1, true, false);
            reportDone();
        }
        ++m_changeCount;
        m_userEditsModified = 1;
        m_tidalChanged = true;
    }
    else if (is (m_workers.artistAlbumScanner))
    {
        m_tidalChanged = true;
        sendChangeMessage();
        if (m_workers.artistAlbumScanner->m_finished)
            reportDone();
        ++m_changeCount;
        notify = true;
    }

    if (m_changeCount > 500)
    {
        // Everything is saved, not only the streaming part: local additions count here too.
        saveLibraryNow ("all", true);
        m_changeCount = 0;
    }
    if (saveAll)
    {
        saveLibraryNow ("all", true);
        m_changeCount = 0;
    }
    if (notify)
    {
        m_tracksChanged = true;
        m_artistsChanged = true;
        m_albumsChanged = true;
        m_playlistsChanged = true;
        sendChangeMessage();
    }
}

//==============================================================================
bool VLXPlaylistManager::importITunesLibrary()
{
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        m_viewCollections.clear();
        m_currentTrackList = nullptr;
    }
    // One import at a time, as one folder is added at a time: an import that runs is neither
    // stopped nor replaced by a second one (whose caller may be waiting for it).
    if (auto importing = iTunesImportThread();
        importing != nullptr && (importing->isThreadRunning() || m_iTunesImportWaiting))
        return false;
    if (auto ended = takeEndedITunesImportThread (nullptr))
        if (auto* broadcaster = dynamic_cast<juce::ChangeBroadcaster*> (ended.get()))
            stopListening (*broadcaster, this);
    if (! chooseITunesLibraryFile())
        return false;
    std::cerr << "Scanning iTunes...\n";
    setStatus (true, 1, "Scanning iTunes...");
    setStatusText ("Scanning iTunes...");
    // The importer is made before anything is emptied: without one (or with a file that does not
    // read) the lists filled by the last import stay as they were.
    if (! m_iTunesImporterFactory)
    {
        debugTrace ("Library: no iTunes importer is available");
        setStatus (false, 100, "The iTunes import is not available");
        return false;
    }
    const auto path = CAppSettings::getInstance()->getITunesPath();
    std::shared_ptr<juce::Thread> thread (m_iTunesImporterFactory (*this, path).release(),
                                          &VLXPlaylistManager::deleteWorkerThread);
    auto* broadcaster = dynamic_cast<juce::ChangeBroadcaster*> (thread.get());
    if (thread == nullptr || broadcaster == nullptr)
    {
        // The chosen file did not read: the import ends here, not busy, and says so.
        setStatus (false, 100, "The iTunes library file could not be read");
        return true;
    }
    {
        // Checked and set in one step: of two imports that both chose a file, one runs.
        const CRankedLock::ScopedLockType sl (m_addThreadLock);
        if (m_iTunesImportThread != nullptr)
            return false;
        m_iTunesImportThread = thread;
        m_iTunesImportWaiting = true; // from here until it has ended, the import is this call's
    }
    {
        // The lists named after the other library are filled again from scratch; a collection
        // of that name without such a list gets one.
        const CRankedLock::ScopedLockType tree (m_treeLock);
        bool emptied = false;
        VLXPlaylistCollection* lastITunes = nullptr;
        for (auto* root : m_rootCollections)
        {
            if (root->Name.containsIgnoreCase ("iTunes"))
                lastITunes = root;
            for (auto* list : root->m_trackLists)
                if (list->Name.containsIgnoreCase ("iTunes"))
                {
                    list->clear();
                    emptied = true;
                    break;
                }
        }
        if (! emptied && lastITunes != nullptr)
        {
            auto* list = new CTrackList();
            list->Name = "iTunes";
            lastITunes->m_trackLists.push_back (list);
        }
    }
    startListening (*broadcaster, this);
    // The import waits on its own reference: no one frees the thread under it.
    thread->startThread();
    thread->waitForThreadToExit (-1);
    m_iTunesImportWaiting = false;
    resyncUserPlaylists();
    setStatus (false, 100, "Complete");
    return true;
}

int VLXPlaylistManager::iTunesFileChooserCallback (ITunesFileChoice* record)
{
    if (record == nullptr)
        return 0;
    const juce::File start = juce::File::isAbsolutePath (CAppSettings::getInstance()->getITunesPath())
                                 ? juce::File (CAppSettings::getInstance()->getITunesPath()).getParentDirectory()
                                 : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    juce::String chosen;
    record->chosen = fileChooserFunction() ("Choose iTunes Music Library.xml (enabled in iTunes Advanced preferences)",
                                            start, "*.xml", chosen);
    if (record->chosen)
        record->path = chosen;
    return 0;
}

bool VLXPlaylistManager::chooseITunesLibraryFile()
{
    ITunesFileChoice record;
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || isOnMessageThread())
        iTunesFileChooserCallback (&record);
    else
        juce::MessageManager::getInstance()->callFunctionOnMessageThread (
            [] (void* data) -> void*
            {
                iTunesFileChooserCallback (static_cast<ITunesFileChoice*> (data));
                return nullptr;
            },
            &record);
    if (! record.chosen || record.path.isEmpty())
        return false;
    CAppSettings::getInstance()->setITunesPath (record.path);
    return true;
}

VLXPlaylistManager::FileChooserFunction& VLXPlaylistManager::fileChooserFunction()
{
    static FileChooserFunction chooser =
        [] (const juce::String& title, const juce::File& start, const juce::String& pattern, juce::String& chosen)
    {
#if JUCE_MODAL_LOOPS_PERMITTED
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        {
            juce::FileChooser fileChooser (title, start, pattern);
            if (fileChooser.browseForFileToOpen())
            {
                chosen = fileChooser.getResult().getFullPathName();
                return true;
            }
            return false;
        }
#endif
        juce::ignoreUnused (title, start, pattern, chosen);
        debugTrace ("Library: no display to choose the iTunes library file on");
        return false;
    };
    return chooser;
}

void VLXPlaylistManager::setFileChooserFunction (FileChooserFunction chooser)
{
    fileChooserFunction() = std::move (chooser);
}
