// The purchases-service requests of the bridge over the REST service, against the loopback
// service mock: login, stored login and logout, the stash, the download queue and its status.

#include "RemoteFixture.h"
#include "TavoTestSupport.h"

#include "HarbellTestSupport.h"

#include "core/CAppSettings.h"

using harbell::mocks::TavoServiceMock;
using namespace remotetest;

namespace
{
const char* const kTokenReply = R"({"Response":{"tokenValue":"TOKENSECRET","qzCustomerAuth":{"uid":"5"}}})";
const char* const kRefusal = R"({"Response":{"error":"bad login"}})";
const std::string kSecureApi = "/ld/secureApi.aspx";
const std::string kQueue = "/wideford/dlQueue.aspx";

class FakeTavoHost : public IRemoteTavoHost
{
public:
    int tidalLogin (const juce::String& user, const juce::String&, bool) override
    {
        tidalLogins.add (user);
        return tidalResult;
    }
    void setLibraryChanges (const IRemoteHost::LibraryChanges& c) override { changes.push_back (c); }

    juce::StringArray tidalLogins;
    int tidalResult = 0;
    std::vector<IRemoteHost::LibraryChanges> changes;
};

std::string queueReply (const std::string& base, const std::vector<std::string>& files, const std::string& prefix)
{
    std::string items;
    for (const auto& f : files)
        items += (items.empty() ? "" : ",") + std::string (R"({"title":"Title )") + f + R"(","filename":")" + f +
                 R"(.flac","url":")" + base + prefix + f + R"("})";
    return R"({"items":[)" + items + "]}";
}
} // namespace

class RemoteTavoTest : public RemoteFixture
{
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        tavotest::pointServiceAt (m_mock);
        auto& s = *CAppSettings::getInstance();
        s.setLoginUser ({});
        s.setLoginPassword ({});
        s.setLoginService ("tavo");
        s.setFeatureTidalEnabled (false);
        s.setFeatureDownloadEnabled (true);
        s.setUserMaxDownloads (4);
        m_downloads = folder.getChildFile ("downloads");
        s.setUserLocalLibraryLocation (m_downloads.getFullPathName());
        CDownloadManager::getQueueFilePath().deleteFile();
        m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply) });
        makeBridge();
        bridge->setTavoHost (&m_tavoHost);
    }

    void TearDown() override
    {
        if (bridge != nullptr)
            bridge->setTavoHost (nullptr);
        RemoteFixture::TearDown();
    }

    CDownloadManager& downloads() { return bridge->getDownloadManager(); }

    /** The download-status answer, parsed. */
    web::json::value status()
    {
        const auto reply = get ("/getDownloadStatus");
        EXPECT_EQ (reply.status, 200) << reply.body;
        return json (reply);
    }

    /** Waits until the purchase reports the state in the status answer. */
    bool waitForPurchaseState (const std::string& mediaId, int state, int timeoutMs = 15000)
    {
        return harbell::test::pumpUntil (
            [&]
            {
                const juce::ScopedLock sl (downloads().m_instancesLock);
                const auto answer = web::json::value::parse (makeDownloadStatusText (downloads()));
                for (const auto& p : answer.as_array())
                    if (p.at ("mediaId").as_string() == mediaId)
                        return p.at ("state").as_integer() == state;
                return false;
            },
            timeoutMs);
    }

    TavoServiceMock m_mock;
    FakeTavoHost m_tavoHost;
    juce::File m_downloads;
};

TEST_F (RemoteTavoTest, LoginPerServiceWordAndItsFailures)
{
    struct Case
    {
        const char* which;
        const char* tokenReply; // null: the service does not answer
        int status;
        const char* storedService; // null: the settings keep the last good login
    };
    const std::vector<Case> cases{
        { "marlo", kTokenReply, 200, "marlo" },  { "tidal", kTokenReply, 200, "tavo" },
        { "brakewell", kRefusal, 401, nullptr }, { "local", kTokenReply, 401, nullptr },
        { "tavo", nullptr, 503, nullptr },
    };
    for (const auto& c : cases)
    {
        auto& s = *CAppSettings::getInstance();
        s.setLoginUser ("before");
        s.setLoginPassword ("beforepw");
        s.setLoginService ("before");
        for (const std::string& p :
             { kSecureApi, std::string ("/marlo/secureApi.aspx"), std::string ("/brakewell/secureApi.aspx") })
            m_mock.script (p, { TavoServiceMock::json (c.tokenReply != nullptr ? c.tokenReply : kTokenReply) });
        if (c.tokenReply == nullptr)
            s.setTavoSecureApiBase ("http://127.0.0.1:1/ld"); // nothing listens there
        testing::internal::CaptureStderr();
        const auto reply = get (std::string ("/login?username=ann%40x.org&password=pa%20ss%26w&which=") + c.which);
        const auto trace = testing::internal::GetCapturedStderr();
        tavotest::pointServiceAt (m_mock);

        EXPECT_EQ (reply.status, c.status) << c.which << " " << reply.body;
        EXPECT_EQ (trace.find ("pa ss&w"), std::string::npos) << c.which;
        EXPECT_EQ (trace.find ("TOKENSECRET"), std::string::npos) << c.which;
        EXPECT_EQ (reply.body.find ("pa ss&w"), std::string::npos) << c.which;
        if (c.status == 503)
        {
            EXPECT_NE (reply.body.find ("Connection to Tavo Server Failed."), std::string::npos) << reply.body;
        }
        if (c.storedService != nullptr)
        {
            EXPECT_EQ (json (reply).at ("userToken").as_string(), "TOKENSECRET");
            EXPECT_EQ (s.getLoginUser(), "ann@x.org");
            EXPECT_EQ (s.getLoginPassword(), "pa ss&w");
            EXPECT_EQ (s.getLoginService(), c.storedService);
            EXPECT_EQ (downloads().getUser(), "ann@x.org");
        }
        else
        {
            EXPECT_EQ (s.getLoginUser(), "before") << c.which;
            EXPECT_EQ (s.getLoginService(), "before") << c.which;
        }
    }
}

TEST_F (RemoteTavoTest, StoredLoginIsAnsweredWithoutPasswords)
{
    auto& s = *CAppSettings::getInstance();
    // No stored password: the request fails and asks nothing of the service.
    s.setLoginUser ("ann");
    s.setLoginPassword ({});
    EXPECT_EQ (get ("/getLogin").status, 401);
    EXPECT_EQ (m_mock.count (kSecureApi), 0);

    // Stored credentials that the service now refuses: answered, with an empty token.
    s.setLoginPassword ("storedpw");
    s.setLoginService ("tavo");
    m_mock.script (kSecureApi, { TavoServiceMock::json (kRefusal) });
    auto reply = get ("/getLogin");
    ASSERT_EQ (reply.status, 200) << reply.body;
    auto answer = json (reply);
    EXPECT_EQ (answer.at ("username").as_string(), "ann");
    EXPECT_EQ (answer.at ("userToken").as_string(), "");
    EXPECT_EQ (answer.at ("tidalUsername").as_string(), "");
    EXPECT_EQ (answer.at ("service").as_string(), "tavo");
    EXPECT_EQ (reply.body.find ("storedpw"), std::string::npos);

    // Accepted, with the streaming login switched on: the service word becomes "tidal".
    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply) });
    s.setFeatureTidalEnabled (true);
    s.setTidalUserName ("tidaluser");
    s.setTidalPassword ("tidalpw");
    reply = get ("/getLogin");
    ASSERT_EQ (reply.status, 200) << reply.body;
    answer = json (reply);
    EXPECT_EQ (answer.at ("userToken").as_string(), "TOKENSECRET");
    EXPECT_EQ (answer.at ("tidalUsername").as_string(), "tidaluser");
    EXPECT_EQ (answer.at ("service").as_string(), "tidal");
    EXPECT_EQ (reply.body.find ("tidalpw"), std::string::npos);
    EXPECT_EQ (m_tavoHost.tidalLogins, juce::StringArray ("tidaluser"));
    EXPECT_EQ (downloads().getUser(), "ann");

    // A refused streaming login with a refused token: no answer.
    m_mock.script (kSecureApi, { TavoServiceMock::json (kRefusal) });
    m_tavoHost.tidalResult = 1;
    EXPECT_EQ (get ("/getLogin").status, 401);
}

TEST_F (RemoteTavoTest, LogoutForgetsTheAccountAndClearsTheStreamingLibrary)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "a" }, "/media/")) });
    ASSERT_EQ (get ("/addDownload?sku=A").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 1u);
    auto& s = *CAppSettings::getInstance();
    s.setTidalUserName ("tidaluser");
    s.setTidalPassword ("tidalpw");

    const auto reply = get ("/logout");
    EXPECT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (s.getLoginUser(), "");
    EXPECT_EQ (s.getLoginPassword(), "");
    EXPECT_EQ (s.getLoginService(), "");
    EXPECT_EQ (s.getTidalUserName(), "");
    EXPECT_EQ (s.getTidalPassword(), "");
    EXPECT_TRUE (downloads().m_downloads.empty());
    EXPECT_EQ (downloads().getUser(), "");
    EXPECT_EQ (library.cleared, juce::StringArray ("tidal"));
    ASSERT_EQ (m_tavoHost.changes.size(), 1u);
    const auto& c = m_tavoHost.changes[0];
    EXPECT_TRUE (c.tracks && c.artists && c.albums);
    EXPECT_FALSE (c.playlists);
    EXPECT_EQ (get ("/getLogin").status, 401);
}

TEST_F (RemoteTavoTest, StashAnswersAndFailures)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    const std::string stash = R"({"Response":{"passes":[{"mediaID":"A","title":"Show"}]}})";

    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply), TavoServiceMock::json (stash) });
    auto reply = get ("/getStash");
    ASSERT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (json (reply), web::json::value::parse (stash));
    EXPECT_NE (m_mock.targets().back().find ("method=user.stash"), std::string::npos);

    // An empty stash text counts as no answer.
    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply), TavoServiceMock::json ("") });
    reply = get ("/getStash");
    EXPECT_EQ (reply.status, 503) << reply.body;

    CAppSettings::getInstance()->setTavoSecureApiBase ("http://127.0.0.1:1/ld");
    reply = get ("/getStash");
    EXPECT_EQ (reply.status, 503);
    EXPECT_NE (reply.body.find ("Connection to Tavo Server Failed."), std::string::npos) << reply.body;
    tavotest::pointServiceAt (m_mock);

    CAppSettings::getInstance()->setFeatureDownloadEnabled (false);
    const auto before = m_mock.targets().size();
    EXPECT_EQ (get ("/getStash").status, 401);
    EXPECT_EQ (m_mock.targets().size(), before);
}

TEST_F (RemoteTavoTest, ItemsForSkuAreTheQueueReply)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    const auto queue = queueReply (m_mock.base(), { "a", "b" }, "/media/");
    m_mock.script (kQueue, { TavoServiceMock::json (queue) });
    auto reply = get ("/getItemsForSkuId?sku=A1");
    ASSERT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (json (reply), web::json::value::parse (queue));
    EXPECT_NE (m_mock.targets().back().find ("mediaID=A1"), std::string::npos) << m_mock.targets().back();

    m_mock.script (kQueue, { TavoServiceMock::status (500) });
    EXPECT_EQ (get ("/getItemsForSkuId?sku=A").status, 401);
}

TEST_F (RemoteTavoTest, AddStartAndFinishAPurchaseWithFreshLinks)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    // Nothing to add without a media id, and nothing queued.
    EXPECT_EQ (get ("/addDownload?sku=").status, 401);
    EXPECT_EQ (status(), web::json::value::array());

    // The links of the add have expired by the start: only the second reply's links answer.
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "a", "b" }, "/old/")),
                             TavoServiceMock::json (queueReply (m_mock.base(), { "a", "b" }, "/new/")) });
    const auto bodyA = harbell::mocks::makeMediaBody (50000, 3);
    const auto bodyB = harbell::mocks::makeMediaBody (70000, 4);
    m_mock.script ("/new/a", { TavoServiceMock::withLength (bodyA) });
    m_mock.script ("/new/b", { TavoServiceMock::chunked (bodyB) });
    ASSERT_EQ (get ("/addDownload?sku=P&url=x&title=y&mediaId=z").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 2u);

    auto answer = status();
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_EQ (answer[0].at ("mediaId").as_string(), "P");
    EXPECT_EQ (answer[0].at ("state").as_integer(), 0);
    EXPECT_FALSE (answer[0].at ("hasBeenDownloaded").as_bool());
    ASSERT_EQ (answer[0].at ("tracks").size(), 2u);
    EXPECT_EQ (answer[0].at ("tracks")[1].at ("itemFilename").as_string(), "b.flac");

    // Adding the same purchase again queues no second copy of its files.
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "a", "b" }, "/old/")),
                             TavoServiceMock::json (queueReply (m_mock.base(), { "a", "b" }, "/new/")) });
    ASSERT_EQ (get ("/addDownload?sku=P").status, 200);
    EXPECT_EQ (downloads().m_downloads.size(), 2u);

    ASSERT_EQ (get ("/startDownload?sku=P").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("P", kDownloadDone));
    answer = status();
    EXPECT_TRUE (answer[0].at ("hasBeenDownloaded").as_bool());
    EXPECT_EQ (answer[0].at ("percentComplete").as_double(), 100.0);
    for (const auto& track : answer[0].at ("tracks").as_array())
    {
        EXPECT_EQ (track.at ("itemState").as_integer(), kDownloadDone);
        EXPECT_EQ (track.at ("itemUrl").as_string().find (m_mock.base() + "/new/"), 0u);
    }
    EXPECT_EQ (m_mock.count ("/old/a") + m_mock.count ("/old/b"), 0);
    for (const auto& [name, body] : { std::pair ("a.flac", bodyA), std::pair ("b.flac", bodyB) })
    {
        juce::MemoryBlock stored;
        ASSERT_TRUE (m_downloads.getChildFile (name).loadFileAsData (stored)) << name;
        EXPECT_EQ (stored.getSize(), body.size()) << name;
        EXPECT_TRUE (stored.matches (body.data(), body.size())) << name;
    }

    // A queue request that fails stops the start before anything changes.
    m_mock.script (kQueue, { TavoServiceMock::status (500) });
    EXPECT_EQ (get ("/startDownload?sku=P").status, 401);
    // No instance carries the id.
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "a" }, "/new/")) });
    EXPECT_EQ (get ("/startDownload?sku=Q").status, 401);
}

TEST_F (RemoteTavoTest, VerbsReachEveryInstanceOfThePurchase)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    // One download at a time: the first file runs, the other two wait at the gate.
    CAppSettings::getInstance()->setUserMaxDownloads (1);
    const auto body = harbell::mocks::makeMediaBody (64 * 1024 * 100, 7);
    // The media come from a server of their own: a paused transfer holds up its server.
    TavoServiceMock media;
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (media.base(), { "x", "y", "z" }, "/slow/")),
                             TavoServiceMock::json (queueReply (media.base(), { "r1", "r2" }, "/slow/")) });
    for (const char* f : { "/slow/x", "/slow/y", "/slow/z" })
        media.script (f, { TavoServiceMock::slow (body, 40) });
    ASSERT_EQ (get ("/addDownload?sku=C").status, 200);
    ASSERT_EQ (get ("/addDownload?sku=R").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 5u);
    // A purchase that never started is removed with every instance of it.
    EXPECT_EQ (get ("/removeDownload?sku=R").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 3u);
    for (auto& instance : downloads().m_downloads)
        EXPECT_EQ (instance->getMediaId(), "C");

    // Unknown media ids leave every verb failing.
    for (const char* verb : { "/cancelDownload", "/pauseDownload", "/resumeDownload", "/removeDownload" })
        EXPECT_EQ (get (std::string (verb) + "?sku=nothing").status, 401) << verb;

    // Start without a media id starts every instance.
    ASSERT_EQ (get ("/startDownload").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadRunning));
    // Running instances cannot be removed.
    EXPECT_EQ (get ("/removeDownload?sku=C").status, 401);

    ASSERT_EQ (get ("/pauseDownload?sku=C").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadPaused));
    for (auto& instance : downloads().m_downloads)
        EXPECT_EQ (instance->getState(), kDownloadPaused);

    ASSERT_EQ (get ("/resumeDownload?sku=C").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadRunning));

    ASSERT_EQ (get ("/cancelDownload?sku=C").status, 200);
    for (auto& instance : downloads().m_downloads)
        EXPECT_EQ (instance->getState(), kDownloadCancelled);
    EXPECT_TRUE (waitForPurchaseState ("C", 0));
    for (const char* f : { "x.flac.download", "y.flac.download", "z.flac.download" })
        EXPECT_FALSE (m_downloads.getChildFile (f).exists()) << f;

    // Only downloads that never ran can be removed: the cancelled ones stay listed.
    EXPECT_EQ (get ("/removeDownload?sku=C").status, 401);
    EXPECT_EQ (downloads().m_downloads.size(), 3u);
}

//==============================================================================
namespace
{
std::unique_ptr<CDownloadItem> statusItem (const char* mediaId, const char* file, int state, int percent,
                                           const char* location)
{
    auto item = std::make_unique<CDownloadItem>();
    item->m_mediaId = mediaId;
    item->m_name = juce::String ("Name ") + file;
    item->m_link = juce::String ("http://h/") + file;
    item->m_filename = file;
    item->m_state = state;
    item->m_percentComplete = percent;
    item->m_localLocation = location;
    return item;
}
} // namespace

TEST (RemoteDownloadStatus, PurchasesInMediaIdOrderWithTheirTracksInListOrder)
{
    CDownloadManager manager;
    EXPECT_EQ (makeDownloadStatusText (manager), "[]");

    CTavoUser user;
    auto add = [&] (std::unique_ptr<CDownloadItem> item)
    {
        CDownloadInstance* instance = nullptr;
        ASSERT_EQ (manager.createDownload (instance, &user), 0);
        instance->m_mediaId = item->m_mediaId;
        instance->m_items.push_back (std::move (item));
    };
    add (statusItem ("B", "b1", kDownloadDone, 100, "/m"));
    add (statusItem ("A", "a1", kDownloadDone, 100, "/m"));
    add (statusItem ("A", "a2", kDownloadRunning, 50, ""));
    add (statusItem ("Q", "q1", kDownloadQueued, 0, ""));
    add (statusItem ("Q", "q2", kDownloadCancelled, 0, ""));

    EXPECT_EQ (makeDownloadStatusText (manager),
               R"([{"hasBeenDownloaded":false,"mediaId":"A","percentComplete":75,"state":2,"tracks":[)"
               R"({"mediaId":"A","itemName":"Name a1","itemUrl":"http://h/a1","itemFilename":"a1","itemState":4,)"
               R"("itemPercentComplete":100,"hasBeenDownloaded":true},)"
               R"({"mediaId":"A","itemName":"Name a2","itemUrl":"http://h/a2","itemFilename":"a2","itemState":2,)"
               R"("itemPercentComplete":50,"hasBeenDownloaded":false}]},)"
               R"({"hasBeenDownloaded":true,"mediaId":"B","percentComplete":100,"state":4,"tracks":[)"
               R"({"mediaId":"B","itemName":"Name b1","itemUrl":"http://h/b1","itemFilename":"b1","itemState":4,)"
               R"("itemPercentComplete":100,"hasBeenDownloaded":true}]},)"
               R"({"hasBeenDownloaded":false,"mediaId":"Q","percentComplete":0,"state":0,"tracks":[)"
               R"({"mediaId":"Q","itemName":"Name q1","itemUrl":"http://h/q1","itemFilename":"q1","itemState":1,)"
               R"("itemPercentComplete":0,"hasBeenDownloaded":false},)"
               R"({"mediaId":"Q","itemName":"Name q2","itemUrl":"http://h/q2","itemFilename":"q2","itemState":5,)"
               R"("itemPercentComplete":0,"hasBeenDownloaded":false}]}])");
}

TEST (RemoteDownloadStatus, PurchaseStateFollowsThePriorityOfItemStates)
{
    struct Case
    {
        std::vector<int> states;
        int expected;
    };
    const std::vector<Case> cases{
        { { kDownloadDone, kDownloadFailed, kDownloadRunning }, kDownloadFailed },
        { { kDownloadPaused, kDownloadRunning }, kDownloadRunning },
        { { kDownloadPaused, kDownloadDone }, kDownloadPaused },
        { { kDownloadDone, kDownloadDone }, kDownloadDone },
        { { kDownloadDone, kDownloadQueued }, 0 },
        { { kDownloadCancelled }, 0 },
        { { kDownloadIdle }, 0 },
    };
    for (const auto& c : cases)
    {
        CDownloadManager manager;
        CTavoUser user;
        CDownloadInstance* instance = nullptr;
        ASSERT_EQ (manager.createDownload (instance, &user), 0);
        instance->m_mediaId = "M";
        for (int s : c.states)
            instance->m_items.push_back (statusItem ("M", "f", s, 10, ""));
        auto answer = web::json::value::parse (makeDownloadStatusText (manager));
        EXPECT_EQ (answer[0].at ("state").as_integer(), c.expected) << c.states.size();
    }
}
