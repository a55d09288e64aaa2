#include "tavo/CDownloadManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <algorithm>

using namespace juce;

CDownloadManager::CDownloadManager() : m_defaultInstance ("DownloadInstance", this)
{
    listenTo (m_defaultInstance, true);
}

CDownloadManager::~CDownloadManager()
{
    listenTo (m_defaultInstance, false);
    removeAllDownloads();
}

void CDownloadManager::listenTo (CDownloadInstance& instance, bool listen)
{
    auto apply = [&]
    {
        if (listen)
            instance.addChangeListener (this);
        else
            instance.removeChangeListener (this);
    };
    if (MessageManager::getInstanceWithoutCreating() == nullptr || MessageManager::existsAndIsCurrentThread())
        apply();
    else
    {
        const MessageManagerLock lock;
        apply();
    }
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
    m_downloadLocation = folder;
    m_defaultInstance.setOutputLocation (folder);
    loadFromFile();
    return 0;
}

int CDownloadManager::shutdown()
{
    // The threads are stopped outside the list lock (a thread at the gate takes it); the caller
    // makes no more changes to the list by then.
    std::vector<CDownloadInstance*> listed;
    {
        const ScopedLock sl (m_listLock);
        for (auto& instance : m_downloads)
            listed.push_back (instance.get());
    }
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
    if (result == 0)
        m_downloadLocation = folder;
    m_defaultInstance.setOutputLocation (m_downloadLocation);
    const ScopedLock sl (m_listLock);
    for (auto& instance : m_downloads)
        instance->setOutputLocation (m_downloadLocation);
    return result;
}

int CDownloadManager::getDownloadLocation (String& folder) const
{
    folder = m_downloadLocation;
    return 0;
}

int CDownloadManager::createDownload (CDownloadInstance*& instance, const CTavoUser* user)
{
    instance = nullptr;
    if (user == nullptr)
        return 1;
    auto created = std::make_unique<CDownloadInstance> ("Download", this);
    listenTo (*created, true);
    created->setOutputLocation (m_downloadLocation);
    created->setUser (*user);
    instance = created.get();
    appendInstance (std::move (created));
    return 0;
}

void CDownloadManager::appendInstance (std::unique_ptr<CDownloadInstance> instance)
{
    const ScopedLock sl (m_listLock);
    m_downloads.push_back (std::move (instance));
}

CDownloadInstance* CDownloadManager::firstListed() const
{
    const ScopedLock sl (m_listLock);
    return m_downloads.empty() ? nullptr : m_downloads.front().get();
}

int CDownloadManager::addDownloadItems (CDownloadInstance* instance, std::vector<std::unique_ptr<CDownloadItem>> items,
                                        const CTavoUser* user)
{
    if (instance == nullptr)
    {
        if (user == nullptr)
            return 1;
        for (auto& item : items)
            m_defaultInstance.m_items.push_back (std::move (item));
        m_defaultInstance.setUser (*user);
        return 0;
    }
    if (findDownload (instance) == nullptr)
        return 2;
    for (auto& item : items)
    {
        // The queue file needs the media id of every item to read it back.
        if (item->m_mediaId.isEmpty())
            item->m_mediaId = instance->m_mediaId;
        bool matched = false;
        for (auto& existing : instance->m_items)
        {
            if (existing->m_filename != item->m_filename)
                continue;
            matched = true;
            if (! existing->isDownloaded())
                existing->m_state = kDownloadIdle;
            existing->m_mediaId = item->m_mediaId;
            existing->setLink (item->m_link);
            existing->m_name = item->m_name;
            existing->m_md5 = item->m_md5;
        }
        if (! matched)
            instance->m_items.push_back (std::move (item));
    }
    return 0;
}

std::vector<CDownloadInstance*> CDownloadManager::addDownload (const String& mediaId,
                                                               std::vector<std::unique_ptr<CDownloadItem>> items,
                                                               const CTavoUser& user)
{
    std::vector<CDownloadInstance*> touched;
    for (auto& item : items)
    {
        item->m_mediaId = mediaId;
        CDownloadInstance* target = nullptr;
        for (auto* instance : findDownloadsForMediaId (mediaId))
            for (auto& existing : instance->m_items)
                if (existing->m_filename == item->m_filename)
                    target = instance;
        if (target == nullptr)
        {
            if (createDownload (target, &user) != 0)
                continue;
            target->m_mediaId = mediaId;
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
    const ScopedLock sl (m_listLock);
    for (const auto& instance : m_downloads)
        if (instance->m_mediaId == mediaId)
            found.push_back (instance.get());
    return found;
}

int CDownloadManager::removeDownloadsForMediaId (const String& mediaId)
{
    const auto found = findDownloadsForMediaId (mediaId);
    for (auto* instance : found)
        removeDownload (instance);
    return (int) found.size();
}

int CDownloadManager::removeDownloadItem (CDownloadInstance* instance, const String& text)
{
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
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadCancelled);
    return 0;
}

int CDownloadManager::pauseDownload (CDownloadInstance* instance)
{
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadPaused);
    return 0;
}

int CDownloadManager::resumeDownload (CDownloadInstance* instance)
{
    if (instance != nullptr && findDownload (instance) == nullptr)
        return 2;
    (instance != nullptr ? *instance : m_defaultInstance).setState (kDownloadRunning);
    return 0;
}

int CDownloadManager::getNumRunningDownloads() const
{
    int n = 0;
    const ScopedLock sl (m_listLock);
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
    const ScopedLock sl (m_listLock);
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
    const ScopedLock sl (m_listLock);
    for (const auto& instance : m_downloads)
        if (instance.get() != except)
            instance->notify();
}

void CDownloadManager::setUser (const String& user)
{
    if (user != m_currentUser)
    {
        removeAllDownloads();
        getQueueFilePath().deleteFile();
    }
    m_currentUser = user;
}

void CDownloadManager::changeListenerCallback (ChangeBroadcaster* source)
{
    auto* instance = dynamic_cast<CDownloadInstance*> (source);
    if (instance == nullptr || findDownload (instance) == nullptr)
        return;
    String buffer;
    saveToFile (buffer);
    sendChangeMessage();
}

bool CDownloadManager::saveToFile (String& buffer)
{
    // An empty queue is written too, so instances removed since the last save do not come back.
    buffer.clear();
    buffer << "<DownloadManager>";
    appendXmlInt (buffer, "XmlVersion", 1);
    appendXmlText (buffer, "User", m_currentUser);
    {
        const ScopedLock sl (m_listLock);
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
    String text;
    CMirelError error;
    if (! file.existsAsFile() || ! readTextFile (file, text, error))
        return true;
    // The file may have been edited or damaged: it is read as outside text.
    auto root = parseXmlText (text, false);
    if (root == nullptr || root->getTagName() != "DownloadManager")
        return false;
    String value;
    if (getXmlChildState (*root, "XmlVersion", value) != XmlChildState::text || value.trim() != "1")
    {
        clearQueue();
        return true;
    }
    if (getXmlChildState (*root, "User", value) == XmlChildState::text)
        m_currentUser = value;
    for (auto* child : root->getChildWithTagNameIterator ("DownloadInstance"))
    {
        auto instance = std::make_unique<CDownloadInstance> ("Download", this);
        if (! instance->fromXml (*child))
            continue;
        instance->setOutputLocation (m_downloadLocation);
        // Loaded instances report their runs like new ones, so the queue file follows them.
        listenTo (*instance, true);
        appendInstance (std::move (instance));
    }
    return true;
}

CDownloadInstance* CDownloadManager::findDownload (CDownloadInstance* instance) const
{
    const ScopedLock sl (m_listLock);
    for (const auto& listed : m_downloads)
        if (listed.get() == instance)
            return instance;
    return nullptr;
}

void CDownloadManager::removeDownload (CDownloadInstance* instance)
{
    std::unique_ptr<CDownloadInstance> owned;
    {
        // Found and taken out in one hold, so a change made meanwhile cannot move it.
        const ScopedLock sl (m_listLock);
        const auto it = std::find_if (m_downloads.begin(), m_downloads.end(),
                                      [instance] (const auto& listed) { return listed.get() == instance; });
        if (it == m_downloads.end())
            return;
        owned = std::move (*it);
        m_downloads.erase (it);
    }
    // Outside the list lock: this may take the message-manager lock, and the destructor waits
    // for the thread, which may be waiting for the list lock at the gate.
    listenTo (*owned, false);
    owned.reset();
}

void CDownloadManager::removeAllDownloads()
{
    while (auto* first = firstListed())
        removeDownload (first);
}

void CDownloadManager::clearQueue()
{
    removeAllDownloads();
    getQueueFilePath().deleteFile();
}
