// The purchases-service requests of the bridge over the REST service, against the loopback
// service mock: login, stored login and logout, the stash, the download queue and its status.

#include "RemoteFixture.h"
#include "TavoTestSupport.h"

#include "HarbellTestSupport.h"

#include "core/CAppSettings.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

using harbell::mocks::TavoServiceMock;
using namespace remotetest;

namespace
{
// A reply with a token signs the user in. The token text is distinctive so that the tests can
// search bodies and the trace for it and prove where it does or does not turn up.
const char* const kTokenReply = R"({"Response":{"tokenValue":"TOKENSECRET","qzCustomerAuth":{"uid":"5"}}})";
// Well-formed JSON without a token: the service answered but refused, which a login reports as 401
// rather than the 503 of a service that cannot be reached.
const char* const kRefusal = R"({"Response":{"error":"bad login"}})";
const std::string kSecureApi = "/ld/secureApi.aspx";
const std::string kQueue = "/wideford/dlQueue.aspx";

// Stands in for the application behind the bridge and records what the bridge asks of it. A
// tidalResult of 0 accepts the streaming login and the 1 set by one test refuses it. The password
// argument is dropped, so tests can check who was signed in but not with which password.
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
    // The string is empty just before the first item, so a comma goes in front of the second and
    // later ones and none trails at the end.
    for (const auto& f : files)
        items += (items.empty() ? "" : ",") + std::string (R"({"title":"Title )") + f + R"(","filename":")" + f +
                 R"(.flac","url":")" + base + prefix + f + R"("})";
    return R"({"items":[)" + items + "]}";
}
} // namespace

// Puts the settings into a known signed-out state, points the service addresses at the mock and
// gives the bridge a fake host. The settings are one shared object that outlives a test, so
// whatever a test relies on has to be set here or in the test itself.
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
        // Must come before makeBridge(), so that no queue file from an earlier test is there when
        // the bridge's download manager comes up.
        CDownloadManager::getQueueFilePath().deleteFile();
        // Tests that sign in without scripting this path themselves rely on this reply, and the
        // ones that sign in repeatedly need it to answer again and again.
        m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply) });
        makeBridge();
        bridge->setTavoHost (&m_tavoHost);
    }

    void TearDown() override
    {
        // The fake host is a member of this class and is destroyed before the base fixture's
        // members, so the bridge has to let go of its pointer first. The quit test has already
        // reset the bridge by this point, hence the null check.
        if (bridge != nullptr)
            bridge->setTavoHost (nullptr);
        RemoteFixture::TearDown();
    }

    // Dereferences the bridge, so it cannot be called once a test has reset it.
    CDownloadManager& downloads() { return bridge->getDownloadManager(); }

    /** The download-status answer, parsed. */
    web::json::value status()
    {
        const auto reply = get ("/getDownloadStatus");
        // An ASSERT cannot be used here because it returns without a value. A bad status is
        // therefore recorded and the body is still handed to the parser.
        EXPECT_EQ (reply.status, 200) << reply.body;
        return json (reply);
    }

    /** Waits until the purchase reports the state in the status answer. */
    bool waitForPurchaseState (const std::string& mediaId, int state, int timeoutMs = 15000)
    {
        // Builds the status text in-process instead of asking over HTTP, and pumps messages
        // between the polls. The result is false when the time runs out, which is also what a
        // media id that never appears leads to.
        return harbell::test::pumpUntil (
            [&]
            {
                // Held while the text is built and parsed, because download threads may change the
                // instances meanwhile. It is released at the end of each poll, so the downloads
                // can move on while this thread pumps.
                const CRankedLock::ScopedLockType sl (downloads().m_instancesLock);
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
    // The folder on disk where finished files are expected. The download manager has a member of
    // the same name, reached as downloads().m_downloads, which is its list of instances.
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
    // With the streaming feature off in SetUp, the word "tidal" signs in and is stored as "tavo".
    // The word "local" is refused although the service would hand out a token, so that 401 comes
    // from the word and not from the reply.
    const std::vector<Case> cases{
        { "marlo", kTokenReply, 200, "marlo" },  { "tidal", kTokenReply, 200, "tavo" },
        { "brakewell", kRefusal, 401, nullptr }, { "local", kTokenReply, 401, nullptr },
        { "tavo", nullptr, 503, nullptr },
    };
    for (const auto& c : cases)
    {
        auto& s = *CAppSettings::getInstance();
        // Written again in every round, because a successful round leaves ann's login behind.
        // Without these marker values a failed login that overwrote the settings could go
        // unnoticed.
        s.setLoginUser ("before");
        s.setLoginPassword ("beforepw");
        s.setLoginService ("before");
        // The three service paths get the same reply, so a case's outcome does not hang on which
        // path its word leads to. The unreachable case scripts a good token too: if its request
        // reached the mock after all, the login would succeed and the expected 503 would not come.
        for (const std::string& p :
             { kSecureApi, std::string ("/marlo/secureApi.aspx"), std::string ("/brakewell/secureApi.aspx") })
            m_mock.script (p, { TavoServiceMock::json (c.tokenReply != nullptr ? c.tokenReply : kTokenReply) });
        if (c.tokenReply == nullptr)
            s.setTavoSecureApiBase ("http://127.0.0.1:1/ld"); // nothing listens there
        // Standard error is captured around the request alone, so the checks below see what the
        // login itself wrote.
        testing::internal::CaptureStderr();
        const auto reply = get (std::string ("/login?username=ann%40x.org&password=pa%20ss%26w&which=") + c.which);
        const auto trace = testing::internal::GetCapturedStderr();
        // Undoes the unreachable address before any check runs, so the next request finds the mock
        // again.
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
            // A login has to reach the download manager as well as the settings, since the manager
            // keeps a user of its own.
            EXPECT_EQ (downloads().getUser(), "ann@x.org");
        }
        else
        {
            EXPECT_EQ (s.getLoginUser(), "before") << c.which;
            EXPECT_EQ (s.getLoginService(), "before") << c.which;
        }
    }
}

TEST_F (RemoteTavoTest, AFailedLoginSaysWhy)
{
    struct Case
    {
        const char* query;
        bool configured;
        const char* tokenReply;
        int status;
        const char* text;
    };
    // The rows expecting 400 or 503 carry a reply that would be accepted, so their failure must
    // come from the empty field or the missing client id and not from a refusal by the service.
    const std::vector<Case> cases{
        { "username=ann&password=pw", true, kRefusal, 401, "the user name or password was not accepted" },
        { "username=ann&password=", true, kTokenReply, 400, "a user name and a password are needed" },
        { "username=&password=pw", true, kTokenReply, 400, "a user name and a password are needed" },
        { "username=ann&password=pw", false, kTokenReply, 503, "the Tavo service is not configured" },
    };
    for (const auto& c : cases)
    {
        m_mock.script (kSecureApi, { TavoServiceMock::json (c.tokenReply) });
        if (! c.configured)
            CAppSettings::getInstance()->setServiceClientId ({});
        const auto reply = get (std::string ("/login?") + c.query + "&which=tavo");
        // Also brings back the client id that the last row emptied; the login after the loop needs
        // it to succeed.
        tavotest::pointServiceAt (m_mock);
        EXPECT_EQ (reply.status, c.status) << c.query;
        EXPECT_NE (reply.body.find (c.text), std::string::npos) << c.query << ": " << reply.body;
        EXPECT_EQ (reply.body.find ("Quit"), std::string::npos) << reply.body;
        // SetUp emptied the stored user, so anything found here was written by a login that
        // failed.
        EXPECT_TRUE (CAppSettings::getInstance()->getLoginUser().isEmpty()) << c.query;
    }
    // The same request with a service that accepts it signs in.
    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply) });
    const auto reply = get ("/login?username=ann&password=pw&which=tavo");
    ASSERT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (json (reply).at ("userToken").as_string(), "TOKENSECRET");
}

TEST_F (RemoteTavoTest, StoredLoginIsAnsweredWithoutPasswords)
{
    auto& s = *CAppSettings::getInstance();
    // No stored password: nobody is signed in, which is an answer, not an error; nothing is
    // asked of the service.
    s.setLoginUser ("ann");
    s.setLoginPassword ({});
    auto none = get ("/getLogin");
    ASSERT_EQ (none.status, 200) << none.body;
    EXPECT_EQ (json (none).at ("username").as_string(), "");
    EXPECT_FALSE (json (none).has_field ("userToken")) << none.body;
    // SetUp scripted a good token on this path, so the count, not the answer alone, shows that an
    // account without a stored password causes no request.
    EXPECT_EQ (m_mock.count (kSecureApi), 0);

    // Stored credentials that the service now refuses: answered, with an empty token.
    s.setLoginPassword ("storedpw");
    s.setLoginService ("tavo");
    m_mock.script (kSecureApi, { TavoServiceMock::json (kRefusal) });
    auto reply = get ("/getLogin");
    ASSERT_EQ (reply.status, 200) << reply.body;
    auto answer = json (reply);
    EXPECT_EQ (answer.at ("username").as_string(), "ann");
    EXPECT_FALSE (answer.has_field ("userToken")) << reply.body;
    EXPECT_EQ (answer.at ("tidalUsername").as_string(), "");
    EXPECT_EQ (answer.at ("service").as_string(), "tavo");
    EXPECT_EQ (reply.body.find ("storedpw"), std::string::npos);

    // Accepted, with the streaming login switched on: the service word becomes "tidal".
    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply) });
    // From here on /getLogin also signs in to the streaming service through the fake host, whose
    // result is still 0 and so accepts.
    s.setFeatureTidalEnabled (true);
    s.setTidalUserName ("tidaluser");
    s.setTidalPassword ("tidalpw");
    reply = get ("/getLogin");
    ASSERT_EQ (reply.status, 200) << reply.body;
    answer = json (reply);
    // The account's token is the account's secret: never in this answer.
    EXPECT_FALSE (answer.has_field ("userToken")) << reply.body;
    EXPECT_EQ (reply.body.find ("TOKENSECRET"), std::string::npos);
    EXPECT_EQ (answer.at ("tidalUsername").as_string(), "tidaluser");
    EXPECT_EQ (answer.at ("service").as_string(), "tidal");
    EXPECT_EQ (reply.body.find ("tidalpw"), std::string::npos);
    // Exactly one entry: the two earlier /getLogin requests ran with the streaming feature off and
    // must not have reached the host.
    EXPECT_EQ (m_tavoHost.tidalLogins, juce::StringArray ("tidaluser"));
    EXPECT_EQ (downloads().getUser(), "ann");

    // A refused streaming login with a refused token: no answer.
    m_mock.script (kSecureApi, { TavoServiceMock::json (kRefusal) });
    // It takes both refusals to get 401. The refused token alone, with streaming switched off, was
    // answered with 200 further up.
    m_tavoHost.tidalResult = 1;
    EXPECT_EQ (get ("/getLogin").status, 401);
}

TEST_F (RemoteTavoTest, LogoutForgetsTheAccountAndClearsTheStreamingLibrary)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    // One queued file gives the logout something to drop; the size check below makes sure the
    // later check for an empty list proves something.
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "a" }, "/media/")) });
    ASSERT_EQ (get ("/addDownload?sku=A").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 1u);
    auto& s = *CAppSettings::getInstance();
    // Set directly in the settings, without a streaming login, so that the logout has stored
    // credentials to wipe.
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
    // One notice for the whole logout, naming tracks, artists and albums as changed but leaving
    // the playlists out.
    ASSERT_EQ (m_tavoHost.changes.size(), 1u);
    const auto& c = m_tavoHost.changes[0];
    EXPECT_TRUE (c.tracks && c.artists && c.albums);
    EXPECT_FALSE (c.playlists);
    // After a logout the account looks the same as one that was never stored: status 200 with an
    // empty user name, not an error.
    const auto after = get ("/getLogin");
    ASSERT_EQ (after.status, 200) << after.body;
    EXPECT_EQ (json (after).at ("username").as_string(), "");
}

TEST_F (RemoteTavoTest, StashAnswersAndFailures)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    const std::string stash = R"({"Response":{"passes":[{"mediaID":"A","title":"Show"}]}})";

    // The stash takes two requests on the same path: the first fetches a new token and the second
    // asks for the stash. The replies are used up in that order, so swapping them would hand the
    // stash text to the token step.
    m_mock.script (kSecureApi, { TavoServiceMock::json (kTokenReply), TavoServiceMock::json (stash) });
    auto reply = get ("/getStash");
    ASSERT_EQ (reply.status, 200) << reply.body;
    // Compared as parsed JSON, so spacing may differ while the content may not.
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
    // The number of requests so far. It must stay the same with downloads switched off, which
    // shows that the 401 is decided before the service is asked.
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

    // A queue request that the service fails with 500 reaches the client as 401, not as the
    // service's own status.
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
    // The bodies differ in size, 50000 and 70000 bytes, so files stored under each other's names
    // would be noticed. One is sent with a length and the other chunked, which covers both ways a
    // transfer can learn where its body ends.
    const auto bodyA = harbell::mocks::makeMediaBody (50000, 3);
    const auto bodyB = harbell::mocks::makeMediaBody (70000, 4);
    m_mock.script ("/new/a", { TavoServiceMock::withLength (bodyA) });
    m_mock.script ("/new/b", { TavoServiceMock::chunked (bodyB) });
    // The url, title and mediaId parameters must have no effect: the purchase is listed below
    // under the sku "P" and not under the mediaId "z".
    ASSERT_EQ (get ("/addDownload?sku=P&url=x&title=y&mediaId=z").status, 200);
    ASSERT_EQ (downloads().m_downloads.size(), 2u);

    auto answer = status();
    // The manager keeps one instance per file, two here, while the status answer gathers instances
    // with the same media id into one purchase with two tracks.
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
        // A position of 0 means the url begins with the new prefix, so the start replaced the link
        // in each listed track.
        EXPECT_EQ (track.at ("itemUrl").as_string().find (m_mock.base() + "/new/"), 0u);
    }
    // A download that still used a link from the add would be counted here, even if a later
    // attempt with the new link succeeded.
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
    // The queue request succeeds this time, so the 401 can come only from there being no instance
    // with the id "Q".
    EXPECT_EQ (get ("/startDownload?sku=Q").status, 401);
}

TEST_F (RemoteTavoTest, AChosenFolderTakesTheDownloadsAndAPurchaseCanBeShown)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    // The chooser starts where the downloads go; the folder chosen is where they go next.
    const auto chosen = folder.getChildFile ("chosen downloads");
    host.chooserAnswer = chosen;
    auto reply = get ("/selectLocalDownloadLocation");
    ASSERT_EQ (reply.status, 200) << reply.body;
    // The chooser is opened at the location set in SetUp, since nothing has been chosen before
    // this request.
    EXPECT_EQ (host.chooserStart.getFullPathName(), m_downloads.getFullPathName());
    EXPECT_EQ (json (reply).at ("localDownloadLocation").as_string(), chosen.getFullPathName().toStdString());
    juce::String where;
    downloads().getDownloadLocation (where);
    EXPECT_EQ (where, chosen.getFullPathName());

    // A folder that cannot be made changes nothing.
    host.chooserAnswer = juce::File ("/proc/harbell-no-such-place");
    reply = get ("/selectLocalDownloadLocation");
    ASSERT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (json (reply).at ("localDownloadLocation").as_string(), chosen.getFullPathName().toStdString());
    downloads().getDownloadLocation (where);
    EXPECT_EQ (where, chosen.getFullPathName());

    const auto body = harbell::mocks::makeMediaBody (30000, 9);
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), { "s" }, "/media/")) });
    m_mock.script ("/media/s", { TavoServiceMock::withLength (body) });
    ASSERT_EQ (get ("/addDownload?sku=SHOW").status, 200);
    // Not downloaded yet: nothing to show.
    EXPECT_EQ (get ("/showTrackFile?uuid=SHOW").status, 401);
    ASSERT_EQ (get ("/startDownload?sku=SHOW").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("SHOW", kDownloadDone));
    EXPECT_TRUE (chosen.getChildFile ("s.flac").existsAsFile());

    // Emptied so that the comparison below sees nothing but what the next request reveals.
    host.revealed.clear();
    ASSERT_EQ (get ("/showTrackFile?uuid=SHOW").status, 200);
    // The folder that holds the download is revealed, not the file itself.
    EXPECT_EQ (host.revealed, juce::StringArray (chosen.getFullPathName()));
    EXPECT_EQ (get ("/showTrackFile?uuid=NOTHING").status, 401);
}

TEST_F (RemoteTavoTest, VerbsReachEveryInstanceOfThePurchase)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    // One download at a time: the first file runs, the other two wait at the gate.
    CAppSettings::getInstance()->setUserMaxDownloads (1);
    // 64 * 1024 * 100 is 6,553,600 bytes. Sent slowly, the first file is still under way while the
    // running, paused and resumed states are checked.
    const auto body = harbell::mocks::makeMediaBody (64 * 1024 * 100, 7);
    // The media come from a server of their own: a paused transfer holds up its server.
    TavoServiceMock media;
    // The two adds take these replies in order: three files for C, then two for R, hence the five
    // instances below. Adding R before C would swap the file sets.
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
    // One running file is enough for the purchase to count as running, although the limit of one
    // keeps the other two waiting.
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadRunning));
    // Running instances cannot be removed.
    EXPECT_EQ (get ("/removeDownload?sku=C").status, 401);

    ASSERT_EQ (get ("/pauseDownload?sku=C").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadPaused));
    // The pause has to reach the files that were still waiting too. The purchase state alone would
    // not show that, because it sums up several items in one value.
    for (auto& instance : downloads().m_downloads)
        EXPECT_EQ (instance->getState(), kDownloadPaused);

    ASSERT_EQ (get ("/resumeDownload?sku=C").status, 200);
    ASSERT_TRUE (waitForPurchaseState ("C", kDownloadRunning));

    ASSERT_EQ (get ("/cancelDownload?sku=C").status, 200);
    // Checked without waiting: by the time the cancel request is answered, each instance must
    // already be in the cancelled state.
    for (auto& instance : downloads().m_downloads)
        EXPECT_EQ (instance->getState(), kDownloadCancelled);
    // A purchase has no cancelled state of its own: cancelled items fall through to 0, the same
    // value a purchase reports before it starts.
    EXPECT_TRUE (waitForPurchaseState ("C", 0));
    // The part files of running downloads carry the suffix ".download"; a cancel must leave none
    // behind.
    for (const char* f : { "x.flac.download", "y.flac.download", "z.flac.download" })
        EXPECT_FALSE (m_downloads.getChildFile (f).exists()) << f;

    // Only downloads that never ran can be removed: the cancelled ones stay listed.
    EXPECT_EQ (get ("/removeDownload?sku=C").status, 401);
    EXPECT_EQ (downloads().m_downloads.size(), 3u);
}

//==============================================================================
// Many clients at once over the REST service, against the real download manager and the service
// mock: the account requests, the download verbs and the status answer meet in every order. A
// thread that waits for a lock held in the opposite order never comes back: a watchdog names the
// threads that stalled and ends the run.

namespace
{
// One simulated client. The atomics are read by the message thread or the watchdog while the
// client runs. The failure text is a plain string, touched by the client's own thread until it has
// been joined and read only after that.
struct Client
{
    std::string name;
    // Gets the round number, counted from 0, which the clients use to vary their requests.
    std::function<std::string (int)> round; // "" or what went wrong
    std::atomic<int> rounds{ 0 };
    std::atomic<bool> finished{ false };
    std::string failure;
    std::thread thread;
};

/** Runs every client's rounds on a thread of its own for runMs (at least one round each, however
    late a loaded machine starts the thread), while this (message) thread pumps. */
void runClients (std::vector<std::unique_ptr<Client>>& clients, int runMs)
{
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds (runMs);
    for (auto& c : clients)
        c->thread = std::thread (
            [&c, stopAt]
            {
                // Round 0 runs even if the stop time has already passed, which keeps the check for
                // at least one round fair. The first failure ends the client, so its text is not
                // overwritten by a later round.
                for (int r = 0; (r == 0 || std::chrono::steady_clock::now() < stopAt) && c->failure.empty(); ++r)
                {
                    c->failure = c->round (r);
                    ++c->rounds;
                }
                c->finished = true;
            });
    // A run of 6000 ms gives the watchdog 36 seconds and the pump below twice that, 72 seconds, so
    // a stall is reported by the watchdog before the pump gives up.
    const int deadlineMs = runMs + 30000;
    std::atomic<bool> done{ false };
    // Runs on its own thread because the message thread may itself be among the stalled ones and
    // could then report nothing.
    std::thread watchdog (
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (deadlineMs);
            while (! done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            if (done)
                return;
            for (auto& c : clients)
                if (! c->finished)
                    std::fprintf (stderr, "stalled: %s after %d rounds\n", c->name.c_str(), c->rounds.load());
            std::fprintf (stderr, "purchases clients stalled (lock order)\n");
            std::fflush (stderr);
            // Threads stuck on a lock cannot be joined, so going on would hang the run at the
            // joins below. Ending the process is the way to get the report out.
            std::abort();
        });
    harbell::test::pumpUntil (
        [&]
        {
            for (auto& c : clients)
                if (! c->finished)
                    return false;
            return true;
        },
        deadlineMs * 2);
    // Set before the join, otherwise the watchdog would sleep on to its deadline and abort a good
    // run. It looks at the flag every 50 ms, so the join is short.
    done = true;
    watchdog.join();
    for (auto& c : clients)
    {
        c->thread.join();
        EXPECT_EQ (c->failure, "") << c->name;
        EXPECT_GT (c->rounds.load(), 0) << c->name;
    }
}

// The returned reference stays valid as more clients are added: the vector grows by moving the
// pointers, not the clients, which could not be moved anyway because of their atomics.
Client& addClient (std::vector<std::unique_ptr<Client>>& clients, const std::string& name,
                   std::function<std::string (int)> round)
{
    clients.push_back (std::make_unique<Client>());
    clients.back()->name = name;
    clients.back()->round = std::move (round);
    return *clients.back();
}
} // namespace

// The helpers run on client threads and report by returning a text instead of asserting, so that a
// client stops at its first failure and runClients can name it.
class RemoteTavoStress : public RemoteTavoTest
{
protected:
    /** "" when the GET was answered with one of the statuses. */
    std::string expect (const std::string& target, std::initializer_list<int> statuses)
    {
        const auto reply = velora::test::httpRequest (port, "GET", withPageKey (target), {}, {}, {}, 20000);
        for (int s : statuses)
            if (reply.status == s)
                return {};
        return target + " answered " + std::to_string (reply.status) + " " + reply.body;
    }

    /** The status answer parses and lists purchases only of the given media ids. */
    std::string expectStatus()
    {
        const auto reply = velora::test::httpRequest (port, "GET", "/getDownloadStatus", {}, {}, {}, 20000);
        if (reply.status != 200)
            return "getDownloadStatus answered " + std::to_string (reply.status);
        // A missing field or a wrong type makes the JSON calls throw. An exception leaving a
        // client thread would end the whole program, so it is turned into a failure text here.
        try
        {
            const auto answer = web::json::value::parse (reply.body);
            for (const auto& purchase : answer.as_array())
            {
                const auto id = purchase.at ("mediaId").as_string();
                // The stress tests add no other skus, so a different id would mean the status was
                // built from an instance in a broken or half-made state.
                if (id != "P" && id != "Q")
                    return "a purchase of no one: " + id;
                for (const auto& track : purchase.at ("tracks").as_array())
                    if (track.at ("mediaId").as_string() != id)
                        return "a track under another purchase: " + reply.body;
            }
        }
        catch (const std::exception& e)
        {
            return std::string ("status answer: ") + e.what() + ": " + reply.body;
        }
        return {};
    }
};

TEST_F (RemoteTavoStress, LogoutAndLoginWhileDownloadsStartResumeAndReport)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    CAppSettings::getInstance()->setUserMaxDownloads (2);
    TavoServiceMock media;
    const auto body = harbell::mocks::makeMediaBody (64 * 1024 * 8, 5);
    for (const char* f : { "/m/a", "/m/b", "/m/c" })
        media.script (f, { TavoServiceMock::slow (body, 5) });
    // Every add gets this same reply, whatever its sku, so P and Q both consist of the files a, b
    // and c.
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (media.base(), { "a", "b", "c" }, "/m/")) });

    std::vector<std::unique_ptr<Client>> clients;
    addClient (clients, "start and resume",
               [&] (int r) -> std::string
               {
                   // No purchase after a logout (401) is an answer too; a hang or a crash is not.
                   const char* verbs[] = { "/startDownload?sku=P", "/pauseDownload?sku=P", "/resumeDownload?sku=P",
                                           "/startDownload", "/cancelDownload?sku=P" };
                   // Cycles through the five verbs: round 0 starts P, round 4 cancels it and round
                   // 5 starts it again.
                   return expect (verbs[r % 5], { 200, 401 });
               });
    addClient (clients, "resume",
               [&] (int r) -> std::string {
                   // Works on the same purchase as the first client, so a start or resume here can
                   // meet a pause or cancel there.
                   return expect (r % 2 == 0 ? "/resumeDownload?sku=P" : "/startDownload?sku=P", { 200, 401 });
               });
    addClient (clients, "account",
               [&] (int r) -> std::string
               {
                   // The logout and the login must succeed every time, whatever the other clients
                   // are doing; just the add that follows may be refused.
                   if (auto e = expect ("/logout", { 200 }); ! e.empty())
                       return e;
                   if (auto e = expect ("/login?username=ann&password=pw&which=tavo", { 200 }); ! e.empty())
                       return e;
                   return expect (r % 2 == 0 ? "/addDownload?sku=P" : "/addDownload?sku=Q", { 200, 401 });
               });
    addClient (clients, "status", [&] (int) { return expectStatus(); });
    addClient (clients, "adds", [&] (int) { return expect ("/addDownload?sku=P", { 200, 401 }); });
    // Returns after the client threads are joined, so the lambdas may refer to the locals of this
    // test.
    runClients (clients, 6000);

    // Afterwards the queue still works: a fresh purchase downloads to the end.
    ASSERT_EQ (get ("/logout").status, 200);
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    ASSERT_EQ (get ("/addDownload?sku=P").status, 200);
    ASSERT_EQ (get ("/startDownload?sku=P").status, 200);
    EXPECT_TRUE (waitForPurchaseState ("P", kDownloadDone, 30000));
}

TEST_F (RemoteTavoStress, LoginAsAnotherUserWhileTheStatusIsPolled)
{
    ASSERT_EQ (get ("/login?username=ann&password=pw&which=tavo").status, 200);
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i)
        files.push_back ("f" + std::to_string (i));
    m_mock.script (kQueue, { TavoServiceMock::json (queueReply (m_mock.base(), files, "/m/")) });

    std::vector<std::unique_ptr<Client>> clients;
    addClient (clients, "switch user",
               [&] (int r) -> std::string
               {
                   // Another user drops the queue; the same user keeps it. Each round queues a
                   // purchase of twelve files again for the status to walk.
                   const std::string user = r % 2 == 0 ? "bob" : "ann";
                   if (auto e = expect ("/login?username=" + user + "&password=pw&which=tavo", { 200 }); ! e.empty())
                       return e;
                   // No 401 is allowed here, unlike in the test above, because no client logs out.
                   return expect (r % 3 == 0 ? "/addDownload?sku=Q" : "/addDownload?sku=P", { 200 });
               });
    // Signs in with whichever login is stored at that moment, so it hands a user to the download
    // manager while the other client is switching users.
    addClient (clients, "stored login", [&] (int) { return expect ("/getLogin", { 200 }); });
    // The lambda must not read i: it captures by reference, and i is gone by the time the clients
    // run.
    for (int i = 0; i < 3; ++i)
        addClient (clients, "status " + std::to_string (i), [&] (int) { return expectStatus(); });
    runClients (clients, 6000);
}

TEST_F (RemoteTavoStress, QuitWhileALoginWaitsForASlowService)
{
    // The service takes its time: far longer than a quit may, and within the login's own time-out,
    // so a quit that waited for the login would see it answered.
    auto slow = TavoServiceMock::json (kTokenReply);
    slow.delayMs = 30000;
    m_mock.script (kSecureApi, { slow });
    const int p = port;
    // The future has to be kept. If it were dropped, its destructor would wait for the request to
    // finish, and the quit could not happen while the login is still waiting.
    auto login =
        std::async (std::launch::async,
                    [p]
                    {
                        return velora::test::httpRequest (
                            p, "GET", withPageKey ("/login?username=ann&password=pw&which=tavo"), {}, {}, {}, 40000);
                    });
    // Waits until the login's request has arrived at the service. A quit sent earlier could
    // overtake the login, and the test would show nothing.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return m_mock.count (kSecureApi) == 1; }));

    bridge->sendQuit();
    bridge.reset();
    // The quit gave the login up: it hung up while the service still held its answer back.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return m_mock.clientLeftBeforeTheAnswer() == 1; }, 30000))
        << "the quit waited for the service's answer";

    // The login was told the service did not answer, or its connection closed with the service.
    ASSERT_EQ (login.wait_for (std::chrono::seconds (10)), std::future_status::ready);
    const auto reply = login.get();
    EXPECT_TRUE (reply.status == 503 || reply.status == 0) << reply.status << " " << reply.body;
    // The login was given up, so it must not have stored its user either.
    EXPECT_TRUE (CAppSettings::getInstance()->getLoginUser().isEmpty());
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
    // Puts each item into an instance of its own, the way an added purchase has one instance per
    // file. The tests here call makeDownloadStatusText without the list's lock, as no other thread
    // uses this manager.
    auto add = [&] (std::unique_ptr<CDownloadItem> item)
    {
        CDownloadInstance* instance = nullptr;
        ASSERT_EQ (manager.createDownload (instance, &user), 0);
        // Has to come before the push_back, which moves the item away and leaves the pointer null.
        instance->m_mediaId = item->m_mediaId;
        instance->m_items.push_back (std::move (item));
    };
    add (statusItem ("B", "b1", kDownloadDone, 100, "/m"));
    add (statusItem ("A", "a1", kDownloadDone, 100, "/m"));
    add (statusItem ("A", "a2", kDownloadRunning, 50, ""));
    add (statusItem ("Q", "q1", kDownloadQueued, 0, ""));
    add (statusItem ("Q", "q2", kDownloadCancelled, 0, ""));

    // The purchases were added as B, A, Q and come out as A, B, Q. A has one item at 100 and one
    // at 50, so it reports 75 percent, running and not downloaded, although its first track is. Q
    // has a queued and a cancelled item and reports state 0. The text is compared as a whole, so
    // the order of the keys counts too.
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
    // The rows fix the order: a failed item outranks a running one, running outranks paused, and
    // paused outranks done. Done needs all items done, so done with queued gives 0, as do
    // cancelled or idle items alone.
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
        // Here the items share one instance, unlike in the test above, so the state has to be
        // worked out from the items and not from one item per instance.
        for (int s : c.states)
            instance->m_items.push_back (statusItem ("M", "f", s, 10, ""));
        auto answer = web::json::value::parse (makeDownloadStatusText (manager));
        EXPECT_EQ (answer[0].at ("state").as_integer(), c.expected) << c.states.size();
    }
}
