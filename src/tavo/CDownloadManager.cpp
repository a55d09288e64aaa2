#include "tavo/CDownloadManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <algorithm>

using namespace juce;

namespace
{
/** Moves a queue file that could not be read out of the way of the next save: beside it, under
    its name followed by ".unreadable-" and the date and time, as the library keeps its cache file.
    Answers where it now lies, or the file itself when it could not be moved (its folder is then
    not writable, so no save can replace it either). */
File keepUnreadableFileAside (const File& file)
{
    const auto stamp = Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    auto kept = file.getSiblingFile (file.getFileName() + ".unreadable-" + stamp);
    if (kept.exists())
        kept = kept.getNonexistentSibling (false);
    return file.moveFileTo (kept) ? kept : file;
}
} // namespace

CDownloadManager::CDownloadManager() : m_defaultInstance ("DownloadInstance", this) {}

CDownloadManager::~CDownloadManager()
{
    removeAllDownloads();
}

File CDownloadManager::getQueueFilePath()
{
    return CAppSettings::getDefaultUserFile().getParentDirectory().getChildFile ("DownloadManager.xml");
}

int CDownloadManager::initialise()
{
    auto folder = CAppSettings::getInstance()->getUserLocalLibraryLocation();
    if (folder.isEmpty())
        folder = File::getSpecialLocation (File::userHomeDirectory).getFullPathName() + "/My Music";
    {
        const CRankedLock::ScopedLockType instances (m_instancesLock);
        const CRankedLock::ScopedLockType list (m_listLock);
        m_downloadLocation = folder;
    }
    m_defaultInstance.setOutputLocation (folder);
    loadFromFile();
    return 0;
}

int CDownloadManager::shutdown()
{
    // The threads are stopped outside the list lock (a thread at the gate takes it).
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const auto listed = getDownloads();
    for (auto* instance : listed)
        instance->signalThreadShouldExit();
    for (auto* instance : listed)
        instance->stopForShutdown();
    String buffer;
    saveToFile (buffer);
    return 0;
}

int CDownloadManager::setDownloadLocation (const String& folder)
{
    const File dir (folder);
    const int result = (File::isAbsolutePath (folder) && (dir.isDirectory() || dir.createDirectory().wasOk())) ? 0 : 1;
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const CRankedLock::ScopedLockType list (m_listLock);
    if (result == 0)
        m_downloadLocation = folder;
    m_defaultInstance.setOutputLocation (m_downloadLocation);
    for (auto& instance : m_downloads)
        instance->setOutputLocation (m_downloadLocation);
    return result;
}

int CDownloadManager::getDownloadLocation (String& folder) const
{
    const CRankedLock::ScopedLockType list (m_listLock);
    folder = m_downloadLocation;
    return 0;
}

String CDownloadManager::getUser() const
{
    const CRankedLock::ScopedLockType list (m_listLock);
    return m_currentUser;
}

int CDownloadManager::createDownload (CDownloadInstance*& instance, const CTavoUser* user, const String& mediaId)
{
    instance = nullptr;
    if (user == nullptr)
        return 1;
    auto created = std::make_unique<CDownloadInstance> ("Download", this);
    // Everything the download threads read of it is set before it is listed.
    created->m_mediaId = mediaId;
    String folder;
    getDownloadLocation (folder);
    created->setOutputLocation (folder);
    created->setUser (*user);
    instance = created.get();
    appendInstance (std::move (created));
    return 0;
}

void CDownloadManager::appendInstance (std::unique_ptr<CDownloadInstance> instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const CRankedLock::ScopedLockType list (m_listLock);
    m_downloads.push_back (std::move (instance));
}

std::vector<CDownloadInstance*> CDownloadManager::getDownloads() const
{
    std::vector<CDownloadInstance*> listed;
    const CRankedLock::ScopedLockType list (m_listLock);
    for (const auto& instance : m_downloads)
        listed.push_back (instance.get());
    return listed;
}

int CDownloadManager::addDownloadItems (CDownloadInstance* instance, std::vector<std::unique_ptr<CDownloadItem>> items,
                                        const CTavoUser* user)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (instance == nullptr)
    {
        if (user == nullptr)
            return 1;
        for (auto& item : items)
            m_defaultInstance.appendItem (std::move (item));
        m_defaultInstance.setUser (*user);
        return 0;
    }
    if (findDownload (instance) == nullptr)
        return 2;
    // A download thread may be fetching the instance's items meanwhile: a matching item takes the
    // fresh texts through its own lock, and keeps its state while its thread runs (it goes back
    // to idle only when no run is using it).
    const bool busy = instance->isBusy();
    for (auto& item : items)
    {
        // The queue file needs the media id of every item to read it back.
        if (item->m_mediaId.isEmpty())
            item->m_mediaId = instance->m_mediaId;
        bool matched = false;
        for (auto& existing : instance->getItems())
        {
            if (existing->getFilename() != item->m_filename)
                continue;
            matched = true;
            if (! busy && ! existing->isDownloaded())
                existing->m_state = kDownloadIdle;
            existing->refreshFrom (*item);
        }
        if (! matched)
            instance->appendItem (std::move (item));
    }
    return 0;
}

std::vector<CDownloadInstance*> CDownloadManager::addDownload (const String& mediaId,
                                                               std::vector<std::unique_ptr<CDownloadItem>> items,
                                                               const CTavoUser& user)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    std::vector<CDownloadInstance*> touched;
    for (auto& item : items)
    {
        item->m_mediaId = mediaId;
        CDownloadInstance* target = nullptr;
        for (auto* instance : findDownloadsForMediaId (mediaId))
            for (auto& existing : instance->getItems())
                if (existing->getFilename() == item->m_filename)
                    target = instance;
        if (target == nullptr)
        {
            if (createDownload (target, &user, mediaId) != 0)
                continue;
        }
        else
            target->setUser (user);
        std::vector<std::unique_ptr<CDownloadItem>> one;
        one.push_back (std::move (item));
        addDownloadItems (target, std::move (one), &user);
        if (std::find (touched.begin(), touched.end(), target) == touched.end())
            touched.push_back (target);
    }
    return touched;
}

std::vector<CDownloadInstance*> CDownloadManager::findDownloadsForMediaId (const String& mediaId) const
{
    std::vector<CDownloadInstance*> found;
    const CRankedLock::ScopedLockType sl (m_listLock);
    for (const auto& instance : m_downloads)
        if (instance->m_mediaId == mediaId)
            found.push_back (instance.get());
    return found;
}

int CDownloadManager::removeDownloadsForMediaId (const String& mediaId)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const auto found = findDownloadsForMediaId (mediaId);
    for (auto* instance : found)
        removeDownload (instance);
    return (int) found.size();
}

int CDownloadManager::removeDownloadItem (CDownloadInstance* instance, const String& text)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (instance == nullptr)
        return m_defaultInstance.removeItem (text, {});
    if (findDownload (instance) == nullptr)
        return 2;
    if (instance->getState() != kDownloadIdle)
        return 3;
    return instance->removeItem (text, {});
}

int CDownloadManager::startDownload (CDownloadInstance* instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (instance == nullptr)
    {
        const int s = m_defaultInstance.getState();
        if (s != kDownloadIdle && s != kDownloadDone)
            return 3;
        m_defaultInstance.setState (kDownloadRunning);
        return 0;
    }
    if (findDownload (instance) == nullptr)
        return 2;
    if (instance->isComplete())
        return 0;
    instance->setState (kDownloadRunning);
    return 0;
}

int CDownloadManager::cancelDownload (CDownloadInstance* instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadCancelled);
    return 0;
}

int CDownloadManager::pauseDownload (CDownloadInstance* instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const CRankedLock::ScopedLockType gate (m_gateLock);
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadPaused);
    return 0;
}

int CDownloadManager::resumeDownload (CDownloadInstance* instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    const CRankedLock::ScopedLockType gate (m_gateLock);
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadRunning);
    return 0;
}

int CDownloadManager::getNumRunningDownloads() const
{
    int n = 0;
    const CRankedLock::ScopedLockType sl (m_listLock);
    for (const auto& instance : m_downloads)
        if (instance->getState() == kDownloadRunning)
            ++n;
    return n;
}

bool CDownloadManager::canStartDownload (CDownloadInstance* instance)
{
    const int maxDownloads = CAppSettings::getInstance()->getUserMaxDownloads();
    const int running = getNumRunningDownloads();
    if (running >= maxDownloads)
        return false;
    bool listed = false;
    const CRankedLock::ScopedLockType sl (m_listLock);
    for (const auto& other : m_downloads)
    {
        if (other.get() == instance)
        {
            listed = true;
            break;
        }
        // The files of one purchase start in list order.
        if (other->m_mediaId == instance->m_mediaId && other->getState() == kDownloadQueued)
            return false;
    }
    if (! listed)
        return false;
    debugTrace ("numRunningDownloads = %d, getMaxConcurrentDownloads = %d", running, maxDownloads);
    return true;
}

void CDownloadManager::wakeWaitingDownloads (CDownloadInstance* except)
{
    const CRankedLock::ScopedLockType sl (m_listLock);
    for (const auto& instance : m_downloads)
        if (instance.get() != except)
            instance->notify();
}

void CDownloadManager::setUser (const String& user)
{
    // Under the instances lock: a status answer or a verb on another request thread is either
    // done with the old user's instances or sees none of them.
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (user != getUser())
    {
        removeAllDownloads();
        const CRankedLock::ScopedLockType save (m_saveLock);
        getQueueFilePath().deleteFile();
    }
    const CRankedLock::ScopedLockType list (m_listLock);
    m_currentUser = user;
}

void CDownloadManager::changeListenerCallback (ChangeBroadcaster* source)
{
    if (auto* instance = dynamic_cast<CDownloadInstance*> (source))
        downloadRunEnded (instance);
}

void CDownloadManager::downloadRunEnded (CDownloadInstance* instance)
{
    if (findDownload (instance) == nullptr)
        return;
    String buffer;
    saveToFile (buffer);
    sendChangeMessage();
}

bool CDownloadManager::saveToFile (String& buffer)
{
    // An empty queue is written too, so instances removed since the last save do not come back.
    // Built and written in one hold of the save lock, so an older text never replaces a newer one.
    const CRankedLock::ScopedLockType save (m_saveLock);
    buffer.clear();
    buffer << "<DownloadManager>";
    {
        const CRankedLock::ScopedLockType sl (m_listLock);
        appendXmlInt (buffer, "XmlVersion", 1);
        appendXmlText (buffer, "User", m_currentUser);
        for (const auto& instance : m_downloads)
            instance->toXml (buffer);
    }
    buffer << "</DownloadManager>";
    CMirelError error;
    if (! writeUtf16TextFile (getQueueFilePath(), buffer, error))
    {
        debugTrace ("CDownloadManager::saveToFile: the queue file cannot be written");
        return false;
    }
    return true;
}

bool CDownloadManager::loadFromFile()
{
    const auto file = getQueueFilePath();
    if (! file.existsAsFile())
        return true;
    // The file may have been edited or damaged: it is read as outside text. One that does not
    // read is kept aside, so that the next save does not replace the user's queue with ours.
    String text;
    CMirelError error;
    const bool readable = readTextFile (file, text, error);
    auto root = readable ? parseXmlText (text, false) : nullptr;
    if (root == nullptr || root->getTagName() != "DownloadManager")
    {
        const CRankedLock::ScopedLockType save (m_saveLock);
        const auto kept = keepUnreadableFileAside (file);
        debugTrace ("CDownloadManager::loadFromFile: the queue file cannot be read; it was kept as %s",
                    kept.getFileName().toRawUTF8());
        return ! readable;
    }
    String value;
    if (getXmlChildState (*root, "XmlVersion", value) != XmlChildState::text || value.trim() != "1")
    {
        clearQueue();
        return true;
    }
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    if (getXmlChildState (*root, "User", value) == XmlChildState::text)
    {
        const CRankedLock::ScopedLockType list (m_listLock);
        m_currentUser = value;
    }
    String folder;
    getDownloadLocation (folder);
    for (auto* child : root->getChildWithTagNameIterator ("DownloadInstance"))
    {
        auto instance = std::make_unique<CDownloadInstance> ("Download", this);
        if (! instance->fromXml (*child))
            continue;
        // Loaded instances report their runs like new ones, so the queue file follows them.
        instance->setOutputLocation (folder);
        appendInstance (std::move (instance));
    }
    return true;
}

CDownloadInstance* CDownloadManager::findDownload (CDownloadInstance* instance) const
{
    const CRankedLock::ScopedLockType sl (m_listLock);
    for (const auto& listed : m_downloads)
        if (listed.get() == instance)
            return instance;
    return nullptr;
}

void CDownloadManager::removeDownload (CDownloadInstance* instance)
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    std::unique_ptr<CDownloadInstance> owned;
    {
        // Found and taken out in one hold, so a change made meanwhile cannot move it.
        const CRankedLock::ScopedLockType sl (m_listLock);
        const auto it = std::find_if (m_downloads.begin(), m_downloads.end(),
                                      [instance] (const auto& listed) { return listed.get() == instance; });
        if (it == m_downloads.end())
            return;
        owned = std::move (*it);
        m_downloads.erase (it);
    }
    // Outside the list lock: the destructor waits for the thread, which may be waiting for the
    // list lock at the gate or saving the queue.
    owned.reset();
}

void CDownloadManager::removeAllDownloads()
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    for (auto* instance : getDownloads())
        removeDownload (instance);
}

void CDownloadManager::clearQueue()
{
    const CRankedLock::ScopedLockType instances (m_instancesLock);
    removeAllDownloads();
    const CRankedLock::ScopedLockType save (m_saveLock);
    getQueueFilePath().deleteFile();
}
