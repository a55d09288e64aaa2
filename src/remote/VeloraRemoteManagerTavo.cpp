// The bridge's purchases-service requests: login, stored login and logout, the user's purchases
// (the stash), their download queue and the download status answer.

#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteJson.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "tavo/CTavoAccount.h"
#include "tavo/TavoService.h"

#include <map>

using namespace remotejson;
using web::json::value;

namespace
{
const char* tokenState (const juce::String& token)
{
    return token.isEmpty() ? "token empty" : "token set";
}

/** Gives every item of the instance whose file name a queue item carries that item's link:
    links handed out earlier may have expired. */
void refreshLinks (CDownloadInstance& instance, const std::vector<std::unique_ptr<CDLQueueItem>>& queue)
{
    for (auto& item : instance.getItems())
        for (const auto& fresh : queue)
            if (fresh->getFilename() == item->getFilename())
                item->setLink (fresh->getUrl());
}

/** The state of a purchase from the states of its items. */
int purchaseState (int running, int paused, int done, int failedItems, int items)
{
    if (failedItems > 0)
        return kDownloadFailed;
    if (running > 0)
        return kDownloadRunning;
    if (paused > 0)
        return kDownloadPaused;
    if (done == items)
        return kDownloadDone;
    return kDownloadIdle;
}
} // namespace

std::string makeDownloadStatusText (const CDownloadManager& manager)
{
    // Media ids in byte order of their UTF-8 texts; the items of one id in list order.
    // The items are held (shared) while the answer is built; every value is read through the
    // item's accessors, so a download thread may go on changing them meanwhile.
    std::map<std::string, std::vector<std::shared_ptr<const CDownloadItem>>> byMediaId;
    for (auto* instance : manager.getDownloads())
        for (const auto& item : instance->getItems())
            byMediaId[item->getMediaId().toStdString()].push_back (item);

    auto purchases = value::array();
    size_t index = 0;
    for (const auto& [mediaId, items] : byMediaId)
    {
        auto tracks = value::array();
        float percentSum = 0.0f;
        int running = 0, paused = 0, done = 0, failedItems = 0;
        bool allStored = true;
        size_t t = 0;
        for (const auto& item : items)
        {
            const int state = item->m_state;
            const int percent = item->m_percentComplete;
            const bool stored = item->getLocalLocation().isNotEmpty();
            // The track objects keep the order in which their members are added.
            tracks[t++] = value::object (
                {
                    makeJsonMember ("mediaId", string (item->getMediaId())),
                    makeJsonMember ("itemName", string (item->getName())),
                    makeJsonMember ("itemUrl", string (item->getLink())),
                    makeJsonMember ("itemFilename", string (item->getFilename())),
                    makeJsonMember ("itemState", value::number (state)),
                    makeJsonMember ("itemPercentComplete", value::number (percent)),
                    makeJsonMember ("hasBeenDownloaded", value::boolean (stored)),
                },
                true);
            percentSum += (float) percent;
            running += state == kDownloadRunning ? 1 : 0;
            paused += state == kDownloadPaused ? 1 : 0;
            done += state == kDownloadDone ? 1 : 0;
            failedItems += state == kDownloadFailed ? 1 : 0;
            allStored = allStored && stored;
        }
        const int count = (int) items.size();
        purchases[index++] = object ({
            makeJsonMember ("hasBeenDownloaded", value::boolean (allStored)),
            makeJsonMember ("mediaId", string (juce::String::fromUTF8 (mediaId.c_str()))),
            makeJsonMember ("percentComplete", value::number ((double) (percentSum / (float) count))),
            makeJsonMember ("state", value::number (purchaseState (running, paused, done, failedItems, count))),
            makeJsonMember ("tracks", tracks),
        });
    }
    return text (purchases);
}

//==============================================================================
void VeloraRemoteManager::initialiseDownloads()
{
    m_downloadManager.initialise();
}

void VeloraRemoteManager::shutdownDownloads()
{
    // Every request has left the bridge: nothing reaches the queue any more.
    m_downloadManager.shutdown();
}

juce::StringArray VeloraRemoteManager::findDownloadFolders (const juce::String& mediaId)
{
    juce::StringArray folders;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    for (auto* instance : m_downloadManager.getDownloads())
    {
        if (instance->getMediaId() == mediaId)
        {
            const auto location = instance->getLocalLocation();
            if (location.isNotEmpty() && juce::File (location).exists())
            {
                folders.addIfNotAlreadyThere (location);
                break;
            }
        }
        for (const auto& item : instance->getItems())
            if (item->getMediaId() == mediaId)
            {
                const auto location = item->getLocalLocation();
                if (location.isNotEmpty() && juce::File (location).exists())
                    folders.addIfNotAlreadyThere (location);
            }
    }
    return folders;
}

void VeloraRemoteManager::copyUser (CTavoUser& copy)
{
    const CRankedLock::ScopedLockType lock (m_userLock);
    copy.m_credentials = m_user.m_credentials;
}

void VeloraRemoteManager::keepRequestResults (const CTavoUser& asked)
{
    // What a request learnt (token, user id, digest) is kept only while the same user is signed
    // in: a logout or another login meanwhile has replaced the credentials it was asked with.
    const CRankedLock::ScopedLockType lock (m_userLock);
    auto& credentials = m_user.m_credentials;
    if (credentials.getUser() != asked.m_credentials.getUser() || credentials.getUser().isEmpty())
        return;
    credentials.setToken (asked.m_credentials.getToken());
    credentials.setUid (asked.m_credentials.getUid());
    credentials.setUauth (asked.m_credentials.getUauth());
}

bool VeloraRemoteManager::requestQueueItems (const juce::String& sku, std::vector<std::unique_ptr<CDLQueueItem>>& items,
                                             CTavoUser& asked)
{
    // The service is asked on a copy of the credentials with no lock held: a request may take
    // up to the service's time-out, and the download verbs take the instances lock only once it
    // has answered.
    copyUser (asked);
    int code = 0;
    asked.m_credentials.setToken (getUserToken (asked.m_credentials, code));
    const bool ok = asked.getQueueItemsForMediaIds (juce::StringArray (sku), items);
    keepRequestResults (asked);
    return ok;
}

//==============================================================================
void VeloraRemoteManager::handleLogin (const juce::String& user, const juce::String& password,
                                       const juce::String& service, int& failed)
{
    failed = 1;
    juce::String token;
    int result = CTavoAccount::kLoginRefused;
    {
        const CRankedLock::ScopedLockType lock (m_userLock);
        CTavoAccount account (m_user, m_session, m_downloadManager);
        result = account.login (user, password, service, token);
    }
    debugTrace ("VeloraRemoteManager::handleLogin: %s  %s %s", service.toRawUTF8(), user.toRawUTF8(),
                tokenState (token));
    if (result == CTavoAccount::kLoginOk)
        libraryService()->setLoginResponse (token.toRawUTF8());
    failed = result;
}

void VeloraRemoteManager::handleGetLogin (int& failed)
{
    CTavoAccount::StoredLogin stored;
    int result = CTavoAccount::kLoginRefused;
    {
        const CRankedLock::ScopedLockType lock (m_userLock);
        CTavoAccount account (m_user, m_session, m_downloadManager);
        result = account.getLogin (stored);
    }
    debugTrace ("VeloraRemoteManager::handleGetLogin: %s %s %s", stored.service.toRawUTF8(), stored.user.toRawUTF8(),
                tokenState (stored.token));
    if (result != CTavoAccount::kLoginOk)
        failed = 1;

    juce::String tidalUser;
    auto* settings = CAppSettings::getInstance();
    if (settings->getFeatureTidalEnabled())
    {
        tidalUser = settings->getTidalUserName();
        stored.service = "tidal";
        if (tidalUser.isNotEmpty())
        {
            auto* host = m_tavoHost.load();
            if (host != nullptr && host->tidalLogin (tidalUser, settings->getTidalPassword(), true) == 0)
                failed = 0;
            else
            {
                stored.user.clear();
                failed = 1;
            }
        }
    }
    if (stored.token.isNotEmpty())
        failed = 0;
    // Passwords and the account's token stay here: no client is ever handed one.
    if (failed == 0)
        libraryService()->setGetLoginResponse (stored.user.toRawUTF8(), "", "", tidalUser.toRawUTF8(), "",
                                               stored.service.toRawUTF8());
}

void VeloraRemoteManager::handleLogout (int& failed)
{
    int ignored = 0;
    handleSetPlayState ("0", ignored);
    {
        const CRankedLock::ScopedLockType lock (m_userLock);
        const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
        CTavoAccount account (m_user, m_session, m_downloadManager);
        account.logout();
    }
    handleClearLocalCache ("tidal", ignored);
    if (auto* host = m_tavoHost.load())
    {
        IRemoteHost::LibraryChanges changes;
        changes.tracks = changes.artists = changes.albums = true;
        changes.playlists = false;
        host->setLibraryChanges (changes);
    }
    failed = 0;
}

//==============================================================================
void VeloraRemoteManager::handleGetUserStash (int& failed)
{
    failed = 1;
    if (! CAppSettings::getInstance()->getFeatureDownloadEnabled())
        return;
    CTavoUser asked;
    copyUser (asked);
    int code = 0;
    const auto token = getUserToken (asked.m_credentials, code);
    if (token.isEmpty())
    {
        failed = code == kTavoNoReplyError ? 7 : 1;
        return;
    }
    const auto user = asked.m_credentials.getUser();
    const auto stash = asked.getUserStashString (token, user, asked.m_credentials.getService());
    if (stash.isEmpty())
    {
        failed = 7;
        return;
    }
    libraryService()->setGetUserStashResponse (stash.toRawUTF8());
    failed = 0;
}

void VeloraRemoteManager::handleAddStashItem (const juce::String& sku, const juce::String&, const juce::String&,
                                              const juce::String&, int& failed)
{
    failed = 1;
    const CRankedLock::ScopedLockType lock (m_downloadLock);
    if (sku.isEmpty())
        return;
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    CTavoUser asked;
    if (! requestQueueItems (sku, queue, asked) || queue.empty())
        return;

    std::vector<std::unique_ptr<CDownloadItem>> items;
    for (const auto& file : queue)
    {
        auto item = std::make_unique<CDownloadItem>();
        item->m_mediaId = sku;
        item->m_link = file->getUrl();
        item->m_name = file->getTitle();
        item->m_filename = file->getFilename();
        item->m_md5 = file->m_md5;
        items.push_back (std::move (item));
    }
    // The status request and the other verbs read the list under this lock. The instances copy
    // the credentials the queue was asked with, never the shared user's (another request may be
    // changing those).
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    const auto touched = m_downloadManager.addDownload (sku, std::move (items), asked);
    failed = touched.empty() ? 1 : 0;
}

void VeloraRemoteManager::handleGetItemsForSkuId (const juce::String& sku, int& failed)
{
    failed = 1;
    CTavoUser asked;
    copyUser (asked);
    int code = 0;
    asked.m_credentials.setToken (getUserToken (asked.m_credentials, code));
    const auto reply = asked.getQueueItemsForMediaId (sku);
    keepRequestResults (asked);
    if (reply.isNotEmpty())
    {
        libraryService()->setGetItemsForSkuIdResponse (reply.toRawUTF8());
        failed = 0;
    }
    else
        failed = code == kTavoNoReplyError ? 7 : 1;
}

void VeloraRemoteManager::handleRemoveStashItem (const juce::String& sku, int& failed)
{
    failed = 1;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    // A purchase is queued as one instance per file: every instance of it goes; one that is
    // downloading stays and is reported busy.
    bool busy = false;
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
    {
        const int result = m_downloadManager.removeDownloadItem (instance, sku);
        busy = busy || result == 3;
        failed = result;
        if (result == 0 && instance->getNumItems() == 0)
            m_downloadManager.removeDownload (instance);
    }
    if (busy)
        failed = 3;
}

void VeloraRemoteManager::handleStartDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    if (sku.isEmpty())
    {
        const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
        for (auto* instance : m_downloadManager.getDownloads())
        {
            failed = m_downloadManager.startDownload (instance);
            if (failed != 0)
                return;
        }
        return;
    }
    // Fresh links first, with no lock of the downloads held; the instances are looked up
    // afterwards, so a logout meanwhile simply leaves none to start.
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    CTavoUser asked;
    if (! requestQueueItems (sku, queue, asked))
        return;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    bool started = false;
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
    {
        if (queue.empty())
        {
            failed = 1;
            continue;
        }
        refreshLinks (*instance, queue);
        failed = m_downloadManager.startDownload (instance);
        started = started || failed == 0;
    }
    if (! started)
        failed = 1;
}

void VeloraRemoteManager::handleCancelDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
        failed = m_downloadManager.cancelDownload (instance);
}

void VeloraRemoteManager::handlePauseDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    const CRankedLock::ScopedLockType states (m_downloadManager.m_gateLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
        failed = m_downloadManager.pauseDownload (instance);
}

void VeloraRemoteManager::handleResumeDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    CTavoUser asked;
    if (! requestQueueItems (sku, queue, asked))
        return;
    // Both locks only once the service has answered: the status answer, the other verbs and the
    // download threads at the start gate are not held up by the request.
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    const CRankedLock::ScopedLockType states (m_downloadManager.m_gateLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
    {
        refreshLinks (*instance, queue);
        failed = m_downloadManager.resumeDownload (instance);
    }
}

void VeloraRemoteManager::handleGetDownloadStatus (int& failed)
{
    failed = 1;
    const CRankedLock::ScopedLockType instances (m_downloadManager.m_instancesLock);
    libraryService()->setGetDownloadStatusResponse (makeDownloadStatusText (m_downloadManager).c_str());
    failed = 0;
}
