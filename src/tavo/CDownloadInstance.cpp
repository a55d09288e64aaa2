#include "tavo/CDownloadInstance.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/XmlHelpers.h"
#include "media/CurlSetup.h"
#include "tavo/CDownloadManager.h"

#include <juce_cryptography/juce_cryptography.h>

#include <curl/curl.h>

#include <algorithm>

using namespace juce;

namespace
{
constexpr int kDownloadTimeoutMs = 30000;
constexpr int kWriteBufferBytes = 32768;

/** The manager's gate lock, when there is a manager (an instance without one never passes the
    gate, so nothing races there). */
struct ScopedGateLock
{
    explicit ScopedGateLock (CDownloadManager* manager) : m_lock (manager != nullptr ? &manager->m_gateLock : nullptr)
    {
        if (m_lock != nullptr)
            m_lock->enter();
    }
    ~ScopedGateLock()
    {
        if (m_lock != nullptr)
            m_lock->exit();
    }
    CRankedLock* const m_lock;
    JUCE_DECLARE_NON_COPYABLE (ScopedGateLock)
};
} // namespace

CDownloadInstance::CDownloadInstance (const String& threadName, CDownloadManager* manager)
    : Thread (threadName), m_manager (manager)
{
}

CDownloadInstance::~CDownloadInstance()
{
    stopAndWait();
}

void CDownloadInstance::stopAndWait()
{
    signalThreadShouldExit();
    waitForThreadToExit (-1);
}

void CDownloadInstance::setUser (const CTavoUser& user)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_tavoUser.copyCredentialsFrom (user);
}

std::vector<std::shared_ptr<CDownloadItem>> CDownloadInstance::getItems() const
{
    const CRankedLock::ScopedLockType sl (m_itemsLock);
    return m_items;
}

std::shared_ptr<CDownloadItem> CDownloadInstance::getItem (size_t index) const
{
    const CRankedLock::ScopedLockType sl (m_itemsLock);
    return index < m_items.size() ? m_items[index] : nullptr;
}

size_t CDownloadInstance::getNumItems() const
{
    const CRankedLock::ScopedLockType sl (m_itemsLock);
    return m_items.size();
}

void CDownloadInstance::appendItem (std::shared_ptr<CDownloadItem> item)
{
    const CRankedLock::ScopedLockType sl (m_itemsLock);
    m_items.push_back (std::move (item));
}

String CDownloadInstance::getLocalLocation() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_localLocation;
}

void CDownloadInstance::setOutputLocation (const String& folder)
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_outputLocation = folder;
}

String CDownloadInstance::getOutputLocation() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_outputLocation;
}

bool CDownloadInstance::isComplete() const
{
    for (const auto& item : getItems())
        if (! item->isDownloaded())
            return false;
    return true;
}

void CDownloadInstance::setState (int newState)
{
    if (newState == kDownloadRunning)
    {
        // Decided under the gate lock, so a run that is ending either sees this start or has
        // made its last look before it (and a new thread is started).
        const ScopedGateLock gate (m_manager);
        if (isComplete())
        {
            m_state = kDownloadDone;
            return;
        }
        const int old = m_state;
        const bool resting =
            old == kDownloadIdle || old == kDownloadPaused || old == kDownloadCancelled || old == kDownloadFailed;
        // Queued or downloading with no thread to look at it would never move again.
        const bool stranded = (old == kDownloadQueued || old == kDownloadRunning) && ! m_threadLooking;
        if (! resting && ! stranded)
            return;
        debugTrace ("%s DOWNLOAD %s", old == kDownloadPaused ? "RESUME" : "START", m_mediaId.toRawUTF8());
        m_percentTotalCompleted = 0;
        m_percentCurrentCompleted = 0;
        for (auto& item : getItems())
            if (item->m_state != kDownloadDone && item->m_state != kDownloadRunning)
            {
                item->m_state = kDownloadQueued;
                item->m_percentComplete = 0;
            }
        m_state = kDownloadQueued;
        if (! m_threadLooking)
        {
            // A thread past its last look only has to return.
            waitForThreadToExit (-1);
            m_shutdown = false;
            m_threadLooking = true;
            startThread();
        }
    }
    else if (newState == kDownloadPaused)
    {
        debugTrace ("PAUSE DOWNLOAD %s", m_mediaId.toRawUTF8());
        if (m_state == kDownloadQueued || m_state == kDownloadRunning)
        {
            m_state = kDownloadPaused;
            for (auto& item : getItems())
                if (item->m_state == kDownloadRunning)
                    item->m_state = kDownloadPaused;
            wakeGate();
        }
    }
    else if (newState == kDownloadCancelled)
    {
        m_state = kDownloadCancelled;
        stopAndWait();
        // The thread has removed the temporary file of a transfer in hand; files already filed
        // into the library belong to the library and stay.
        for (auto& item : getItems())
            if (item->m_state != kDownloadDone)
            {
                item->m_state = kDownloadCancelled;
                item->m_percentComplete = 0;
            }
    }
}

void CDownloadInstance::stopForShutdown()
{
    m_shutdown = true;
    stopAndWait();
    for (auto& item : getItems())
        if (item->m_state != kDownloadDone)
        {
            item->m_state = kDownloadIdle;
            item->m_percentComplete = 0;
        }
    const int s = m_state;
    if (s == kDownloadQueued || s == kDownloadRunning || s == kDownloadPaused || s == kDownloadCancelled)
        m_state = kDownloadIdle;
}

int CDownloadInstance::removeItem (const String& link, const String& name)
{
    const CRankedLock::ScopedLockType sl (m_itemsLock);
    m_items.erase (std::remove_if (m_items.begin(), m_items.end(),
                                   [&] (const std::shared_ptr<CDownloadItem>& item)
                                   {
                                       if (name.isEmpty())
                                           return item->getLink() == link || item->getMediaId() == link;
                                       return item->getLink() == link && item->getName() == name;
                                   }),
                   m_items.end());
    return 0;
}

bool CDownloadInstance::toXml (String& out) const
{
    out << "<DownloadInstance>";
    appendXmlText (out, "m_mediaId", m_mediaId);
    appendXmlInt (out, "m_state", m_state.load());
    appendXmlInt (out, "m_percentTotalCompleted", m_percentTotalCompleted.load());
    appendXmlInt (out, "m_percentCurrentCompleted", m_percentCurrentCompleted.load());
    appendXmlText (out, "m_outputLocation", getOutputLocation());
    appendXmlText (out, "m_localLocation", getLocalLocation());
    for (const auto& item : getItems())
        item->toXml (out);
    out << "</DownloadInstance>";
    return true;
}

bool CDownloadInstance::fromXml (const String& text)
{
    auto root = parseXmlText (text, false);
    return root == nullptr ? true : fromXml (*root);
}

bool CDownloadInstance::fromXml (const XmlElement& root)
{
    bool ok = true;
    String value;
    if (getXmlChildState (root, "m_mediaId", value) == XmlChildState::text)
        m_mediaId = value;
    else if (getXmlChildState (root, "m_mediaId", value) == XmlChildState::missing)
        ok = false;
    auto state = getXmlChildState (root, "m_state", value);
    if (state == XmlChildState::missing)
        ok = false;
    else if (state == XmlChildState::text)
    {
        m_state = restingDownloadState (value.getIntValue());
    }
    if (getXmlChildState (root, "m_percentTotalCompleted", value) == XmlChildState::text)
        m_percentTotalCompleted = value.getIntValue();
    if (getXmlChildState (root, "m_percentCurrentCompleted", value) == XmlChildState::text)
        m_percentCurrentCompleted = value.getIntValue();
    state = getXmlChildState (root, "m_outputLocation", value);
    if (state == XmlChildState::missing)
        ok = false;
    else if (state == XmlChildState::text)
        setOutputLocation (value);
    if (getXmlChildState (root, "m_localLocation", value) == XmlChildState::text)
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_localLocation = value;
    }
    for (auto* child : root.getChildWithTagNameIterator ("DownloadItem"))
    {
        auto item = std::make_shared<CDownloadItem>();
        if (item->fromXml (*child))
            appendItem (std::move (item));
    }
    if (m_state == kDownloadDone)
        for (const auto& item : getItems())
            if (item->m_state != kDownloadDone)
            {
                const CRankedLock::ScopedLockType sl (m_textLock);
                m_localLocation.clear();
                m_state = kDownloadIdle;
                break;
            }
    return ok;
}

bool CDownloadInstance::passGate()
{
    for (;;)
    {
        if (threadShouldExit())
            return false;
        if (m_state == kDownloadPaused)
        {
            wait (1000);
            continue;
        }
        bool admitted = false;
        if (m_manager != nullptr)
        {
            const CRankedLock::ScopedLockType sl (m_manager->m_gateLock);
            // A pause or cancel that came while this thread waited for the lock keeps it out.
            if (m_state == kDownloadQueued && m_manager->canStartDownload (this))
            {
                m_state = kDownloadRunning;
                admitted = true;
            }
        }
        if (admitted)
            return true;
        wait (500);
    }
}

bool CDownloadInstance::waitWhilePaused (CDownloadItem& item)
{
    bool waited = false;
    while (m_state == kDownloadPaused || item.m_state == kDownloadPaused)
    {
        if (threadShouldExit())
            return false;
        waited = true;
        wait (100);
    }
    // A resumed instance takes its place at the gate again, like any other start; so does one
    // that was paused and resumed while this thread was busy (connecting) and never saw the pause.
    const bool resumed = m_state == kDownloadQueued;
    if (resumed && ! passGate())
        return false;
    if (waited || resumed)
        item.m_state = kDownloadRunning;
    return ! threadShouldExit();
}

void CDownloadInstance::endStopped()
{
    if (! m_shutdown)
        m_state = kDownloadCancelled;
    wakeGate();
}

void CDownloadInstance::wakeGate()
{
    // A place has come free: the instances waiting at the gate look again at once instead of at
    // their next poll.
    if (m_manager != nullptr)
        m_manager->wakeWaitingDownloads (this);
}

CDownloadInstance::Attempt CDownloadInstance::attempt (CDownloadItem& item, const File& folder, String& filedLocation)
{
    if (! waitWhilePaused (item))
        return Attempt::stopped;

    const auto finalFile = downloadTargetFile (folder, item.getFilename());
    if (finalFile == File())
    {
        debugTrace ("CDownloadInstance::run, refused file name for %s", item.getName().toRawUTF8());
        return Attempt::fatal;
    }

    const File temp (finalFile.getFullPathName() + ".download");
    temp.deleteFile();
    std::unique_ptr<FileOutputStream> out;
    {
        auto opened = std::make_unique<FileOutputStream> (temp, kWriteBufferBytes);
        if (opened->openedOk())
            out = std::move (opened);
    }
    if (out == nullptr)
    {
        debugTrace ("CDownloadInstance::run, cannot write %s", temp.getFullPathName().toRawUTF8());
        temp.deleteFile();
        item.m_percentComplete = 0;
        return Attempt::retry;
    }

    int64 total = -1;
    const auto fetched = fetch (item, *out, total);
    if (fetched != Attempt::done)
    {
        out.reset();
        temp.deleteFile();
        if (fetched == Attempt::retry)
            item.m_percentComplete = 0;
        return fetched;
    }
    out->flush();
    const bool written = out->getStatus().wasOk();
    out.reset();
    if (! written)
    {
        temp.deleteFile();
        return Attempt::retry;
    }
    if (total <= 0)
    {
        item.m_percentComplete = 100;
        m_percentCurrentCompleted = 100;
    }

    const auto md5 = item.getMd5();
    if (md5.isNotEmpty() && MD5 (temp).toHexString() != md5.toLowerCase())
    {
        debugTrace ("CDownloadInstance::run, checksum differs for %s", item.getName().toRawUTF8());
        temp.deleteFile();
        item.m_percentComplete = 0;
        return Attempt::retry;
    }

    // Never replace a file that another download or the user put there.
    auto target = finalFile;
    if (target.exists())
        target = folder.getNonexistentChildFile (finalFile.getFileNameWithoutExtension(), finalFile.getFileExtension(),
                                                 false);
    if (! temp.moveFileTo (target))
    {
        temp.deleteFile();
        return Attempt::retry;
    }
    String location;
    if (m_manager != nullptr)
        if (auto* filer = m_manager->getLibraryFiler())
            filer->addFilesToLibrary (target.getFullPathName(), location, true,
                                      CAppSettings::getInstance()->getUserAddToITunes());
    // A filing that did not take the file may still have moved it; it reports where it lies then.
    if (location.isEmpty())
        location = folder.getFullPathName();
    // The filing may have moved the file: the recorded place is where it reports it now lies.
    item.setStored (target.getFileName(), location);
    if (filedLocation.isEmpty())
        filedLocation = location;
    item.m_state = kDownloadDone;
    item.m_percentComplete = 100;
    return Attempt::done;
}

namespace
{
/** The state of one transfer, shared with libcurl's callbacks. */
struct Transfer
{
    CDownloadItem* item = nullptr;
    FileOutputStream* out = nullptr;
    CURL* curl = nullptr;
    int64 received = 0;
    int64 total = -1;
    bool started = false;
    bool refused = false;
    bool writeFailed = false;
    bool stopped = false;
};
} // namespace

CDownloadInstance::Attempt CDownloadInstance::fetch (CDownloadItem& item, FileOutputStream& out, int64& total)
{
    // libcurl's easy interface on this thread: JUCE's URL stream polls its multi handle and sleeps
    // 100 ms whenever no socket is open yet, which is once per file on every connection, so a
    // queue of small files spent more time waiting than transferring.
    ensureCurlSetUp();
    std::unique_ptr<CURL, void (*) (CURL*)> curl (curl_easy_init(), curl_easy_cleanup);
    if (curl == nullptr)
        return Attempt::retry;
    const auto link = item.getLink().toStdString();
    Transfer transfer;
    transfer.item = &item;
    transfer.out = &out;
    transfer.curl = curl.get();
    struct Context
    {
        CDownloadInstance* self;
        Transfer* transfer;
    } context{ this, &transfer };

    curl_write_callback onBody = [] (char* data, size_t size, size_t count, void* user) -> size_t
    {
        auto& [self, t] = *static_cast<Context*> (user);
        if (! t->started)
        {
            t->started = true;
            long status = 0;
            curl_easy_getinfo (t->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status != 200 && status != 202)
            {
                debugTrace ("ERROR opening URL status = %ld, %s", status, t->item->getName().toRawUTF8());
                t->refused = true;
                return 0;
            }
            curl_off_t length = -1;
            if (curl_easy_getinfo (t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
                t->total = (int64) length;
        }
        // A pause holds the connection open without reading, as a reader that stops reading does.
        if (self->threadShouldExit() || ! self->waitWhilePaused (*t->item))
        {
            t->stopped = true;
            return 0;
        }
        const size_t bytes = size * count;
        if (bytes > 0 && ! t->out->write (data, bytes))
        {
            t->writeFailed = true;
            return 0;
        }
        t->received += (int64) bytes;
        if (t->total > 0)
        {
            const int percent = (int) ((double) std::min (t->received, t->total) / (double) t->total * 100.0);
            t->item->m_percentComplete = percent;
            self->m_percentCurrentCompleted = percent;
        }
        return bytes;
    };
    curl_xferinfo_callback onProgress = [] (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int
    {
        // Called about once a second even while nothing arrives: a stop ends a stalled transfer.
        auto& [self, t] = *static_cast<Context*> (user);
        if (self->threadShouldExit())
        {
            t->stopped = true;
            return 1;
        }
        return 0;
    };
    curl_easy_setopt (curl.get(), CURLOPT_URL, link.c_str());
    curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT_MS, (long) kDownloadTimeoutMs);
    // A stalled connection (under 100 bytes a second for the time-out) is a failed attempt.
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, (long) (kDownloadTimeoutMs / 1000));
    curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &context);
    curl_easy_setopt (curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (curl.get(), CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt (curl.get(), CURLOPT_XFERINFODATA, &context);
    const auto result = curl_easy_perform (curl.get());

    if (transfer.stopped || threadShouldExit())
        return Attempt::stopped;
    long status = 0;
    curl_easy_getinfo (curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (! transfer.started && result == CURLE_OK && status != 200 && status != 202)
        debugTrace ("ERROR opening URL status = %ld, %s", status, item.getName().toRawUTF8());
    if (transfer.refused || transfer.writeFailed || (status != 200 && status != 202))
        return Attempt::retry;
    if (result != CURLE_OK || (transfer.total > 0 && transfer.received != transfer.total))
    {
        // Cut short, stalled or unreachable: the attempt is counted and made again from the start.
        debugTrace ("read stream TIMEOUT received %lld of %lld (%s), %s", (long long) transfer.received,
                    (long long) transfer.total, curl_easy_strerror (result), item.getName().toRawUTF8());
        return Attempt::retry;
    }
    total = transfer.total;
    return Attempt::done;
}

void CDownloadInstance::run()
{
    for (;;)
    {
        runOnce();
        // A start that came while the run was ending (saving the queue, say) set the instance
        // queued again and left it to this thread: it runs again instead of leaving it queued
        // with no thread.
        const ScopedGateLock gate (m_manager);
        if (threadShouldExit() || m_state != kDownloadQueued)
        {
            m_threadLooking = false;
            return;
        }
    }
}

void CDownloadInstance::runOnce()
{
    // The instances of one purchase start together and share the folder: the one that loses the
    // race to create it finds it made (creating is not an error then). A folder that cannot be
    // made fails the download rather than leaving it queued, which would hold back every later
    // file of the purchase.
    const File folder (getOutputLocation());
    folder.createDirectory();
    if (! folder.isDirectory())
    {
        debugTrace ("CDownloadInstance::run, the download folder cannot be made");
        m_state = kDownloadFailed;
        for (auto& item : getItems())
            if (item->m_state != kDownloadDone)
                item->m_state = kDownloadFailed;
        wakeGate();
        reportRunEnded();
        return;
    }

    // The start has queued the instance and its items; a pause made since stays in force.
    if (! passGate())
        return endStopped();

    String filedLocation;
    bool anyFailed = false;
    // One item at a time, each held for its whole attempt: an item appended meanwhile is fetched in
    // this run too, and one removed meanwhile stays alive until this thread lets it go.
    for (size_t i = 0;; ++i)
    {
        const auto held = getItem (i);
        if (held == nullptr)
            break;
        auto& item = *held;
        if (threadShouldExit())
            return endStopped();
        if (item.m_state == kDownloadDone)
            continue;
        // The instance is running since the gate; a pause that came meanwhile stays in force.
        item.m_state = m_state == kDownloadPaused ? kDownloadPaused : kDownloadRunning;
        debugTrace ("CDownloadInstance::run, downloading %s", item.getName().toRawUTF8());

        int retriesLeft = kRetries;
        for (;;)
        {
            const auto result = attempt (item, folder, filedLocation);
            if (result == Attempt::done)
                break;
            if (result == Attempt::stopped)
                return endStopped();
            if (result == Attempt::fatal || retriesLeft == 0)
            {
                item.m_state = kDownloadFailed;
                item.m_percentComplete = 0;
                anyFailed = true;
                break;
            }
            debugTrace ("ERROR retry = %d, %s", retriesLeft, item.getName().toRawUTF8());
            --retriesLeft;
            if (wait (m_retryDelayMs) && threadShouldExit())
                return endStopped();
        }
    }

    if (anyFailed)
        m_state = kDownloadFailed;
    else if (m_state == kDownloadRunning)
    {
        m_state = kDownloadDone;
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_localLocation = filedLocation;
    }
    wakeGate();
    reportRunEnded();
}

void CDownloadInstance::reportRunEnded()
{
    // The manager saves the queue and broadcasts from this thread: it never waits for the message
    // thread (which may be quitting and waiting for this thread). Every end of a run is told, not
    // only a completed one: a failed or paused download changes its own and its items' states,
    // which the page and the remotes show, as much as a finished one.
    if (m_manager != nullptr)
        m_manager->downloadRunEnded (this);
    sendChangeMessage();
}
