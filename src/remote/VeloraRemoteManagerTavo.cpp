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
    for (auto& item : instance.m_items)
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
    std::map<std::string, std::vector<const CDownloadItem*>> byMediaId;
    for (const auto& instance : manager.m_downloads)
        for (const auto& item : instance->m_items)
            byMediaId[item->getMediaId().toStdString()].push_back (item.get());

    auto purchases = value::array();
    size_t index = 0;
    for (const auto& [mediaId, items] : byMediaId)
    {
        auto tracks = value::array();
        float percentSum = 0.0f;
        int running = 0, paused = 0, done = 0, failedItems = 0;
        bool allStored = true;
        size_t t = 0;
        for (const auto* item : items)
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

juce::String VeloraRemoteManager::requestUserToken (int& code)
{
    code = 0;
    return getUserToken (m_user.m_credentials, code);
}

bool VeloraRemoteManager::requestQueueItems (const juce::String& sku, std::vector<std::unique_ptr<CDLQueueItem>>& items)
{
    const juce::ScopedLock user (m_userLock);
    int code = 0;
    m_user.m_credentials.setToken (requestUserToken (code));
    return m_user.getQueueItemsForMediaIds (juce::StringArray (sku), items);
}

//==============================================================================
void VeloraRemoteManager::handleLogin (const juce::String& user, const juce::String& password,
                                       const juce::String& service, int& failed)
{
    failed = 1;
    juce::String token;
    int result = CTavoAccount::kLoginRefused;
    {
        const juce::ScopedLock lock (m_userLock);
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
        const juce::ScopedLock lock (m_userLock);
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
    // Passwords stay in the settings: a remote is never handed one.
    if (failed == 0)
        libraryService()->setGetLoginResponse (stored.user.toRawUTF8(), "", stored.token.toRawUTF8(),
                                               tidalUser.toRawUTF8(), "", stored.service.toRawUTF8());
}

void VeloraRemoteManager::handleLogout (int& failed)
{
    int ignored = 0;
    handleSetPlayState ("0", ignored);
    {
        const juce::ScopedLock lock (m_userLock);
        const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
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
    juce::String stash;
    {
        const juce::ScopedLock lock (m_userLock);
        int code = 0;
        const auto token = requestUserToken (code);
        if (token.isEmpty())
        {
            failed = code == kTavoNoReplyError ? 7 : 1;
            return;
        }
        const auto& credentials = m_user.m_credentials;
        stash = m_user.getUserStashString (token, credentials.getUser(), credentials.getService());
    }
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
    const juce::ScopedLock lock (m_downloadLock);
    if (sku.isEmpty())
        return;
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    if (! requestQueueItems (sku, queue) || queue.empty())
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
    // The status request and the other verbs read the list under this lock.
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    const auto touched = m_downloadManager.addDownload (sku, std::move (items), m_user);
    failed = touched.empty() ? 1 : 0;
}

void VeloraRemoteManager::handleGetItemsForSkuId (const juce::String& sku, int& failed)
{
    failed = 1;
    juce::String reply;
    int code = 0;
    {
        const juce::ScopedLock lock (m_userLock);
        m_user.m_credentials.setToken (requestUserToken (code));
        reply = m_user.getQueueItemsForMediaId (sku);
    }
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
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    // A purchase is queued as one instance per file: every instance of it goes; one that is
    // downloading stays and is reported busy.
    bool busy = false;
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
    {
        const int result = m_downloadManager.removeDownloadItem (instance, sku);
        busy = busy || result == 3;
        failed = result;
        if (result == 0 && instance->m_items.empty())
            m_downloadManager.removeDownload (instance);
    }
    if (busy)
        failed = 3;
}

void VeloraRemoteManager::handleStartDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    if (sku.isEmpty())
    {
        for (auto& instance : m_downloadManager.m_downloads)
        {
            failed = m_downloadManager.startDownload (instance.get());
            if (failed != 0)
                return;
        }
        return;
    }
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    if (! requestQueueItems (sku, queue))
        return;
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
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
        failed = m_downloadManager.cancelDownload (instance);
}

void VeloraRemoteManager::handlePauseDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    const juce::ScopedLock states (m_downloadManager.m_gateLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
        failed = m_downloadManager.pauseDownload (instance);
}

void VeloraRemoteManager::handleResumeDownload (const juce::String& sku, int& failed)
{
    failed = 1;
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    std::vector<std::unique_ptr<CDLQueueItem>> queue;
    if (! requestQueueItems (sku, queue))
        return;
    // The state lock is the download threads' start gate: it is taken only once the service has
    // answered, so the running downloads are not held up by the request.
    const juce::ScopedLock states (m_downloadManager.m_gateLock);
    for (auto* instance : m_downloadManager.findDownloadsForMediaId (sku))
    {
        refreshLinks (*instance, queue);
        failed = m_downloadManager.resumeDownload (instance);
    }
}

void VeloraRemoteManager::handleGetDownloadStatus (int& failed)
{
    failed = 1;
    const juce::ScopedLock instances (m_downloadManager.m_instancesLock);
    libraryService()->setGetDownloadStatusResponse (makeDownloadStatusText (m_downloadManager).c_str());
    failed = 0;
}
