// The status long poll: 304 after about a second, woken by a change, one batch for one poll,
// sections cleared after a reply, compression above the threshold, and waiting polls that hold no
// request threads.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <future>
#include <memory>

using namespace velora::test;
using Clock = std::chrono::steady_clock;

namespace
{
long long msSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

class SdkStatusPoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHostProcess>();
        ASSERT_TRUE (m_host->running()) << m_host->output();
    }
    void TearDown() override { EXPECT_TRUE (m_host->stop()) << m_host->output(); }
    std::unique_ptr<TestHostProcess> m_host;
};

TEST_F (SdkStatusPoll, NoChangeGivesNotModifiedWithoutBodyAfterAboutOneSecond)
{
    const auto start = Clock::now();
    const HttpReply reply = httpGet (m_host->port(), "/status");
    const long long elapsed = msSince (start);
    EXPECT_EQ (reply.status, 304);
    EXPECT_EQ (reply.body, "");
    // A page reads the poll too: its answers carry the headers that let a browser hand them over.
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    EXPECT_GE (elapsed, 950);
    EXPECT_LT (elapsed, 3000);
}

TEST_F (SdkStatusPoll, AChangeWakesAWaitingPollAndTheNextReplyHoldsOnlyNewChanges)
{
    PendingRequest poll (m_host->port(), "/status");
    ASSERT_TRUE (poll.sent());
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const auto changed = Clock::now();
    m_host->command ("volume 55");
    HttpReply reply = poll.finish();
    EXPECT_LT (msSince (changed), 700);
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (reply.header ("content-type"), "application/json");
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    // Before the first delivered reply, untouched sections are null.
    EXPECT_NE (reply.body.find ("\"playback\":{\"volumelevel\":55}"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("\"equalizer\":null"), std::string::npos) << reply.body;

    // A change made while no poll waits is delivered at once by the next poll; everything else
    // was cleared by the previous reply.
    m_host->command ("mute 1");
    const auto start = Clock::now();
    reply = httpGet (m_host->port(), "/status");
    EXPECT_LT (msSince (start), 700);
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "{\"disconnect\":{},\"equalizer\":{},\"gvl\":{},\"hpvx\":{},\"kt\":{},\"library\":{},"
                           "\"playback\":{\"mutestate\":true},\"settings\":{}}")
        << reply.body;

    // An answer is its own request's: addToLibrary, whose call stores nothing (the test host stores
    // the download location only for the location requests), replies no body, also after a
    // location request stored its answer, and a delivered status reply changes no answer.
    EXPECT_EQ (httpGet (m_host->port(), "/getLocalDownloadLocation").body, "{\"location\":\"/music/downloads\"}");
    const auto said = m_host->command ("pagekey"); // adding a folder is the user's (the page's)
    ASSERT_EQ (said.size(), 1u);
    reply = httpGet (m_host->port(), "/addToLibrary?id=1&pagekey=" + said.front().substr (said.front().find (' ') + 1));
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "");
    m_host->command ("eqstate 1");
    EXPECT_EQ (httpGet (m_host->port(), "/status").status, 200);
    EXPECT_EQ (httpGet (m_host->port(), "/getLocalDownloadLocation").body, "{\"location\":\"/music/downloads\"}");
}

TEST_F (SdkStatusPoll, OneBatchOfChangesWakesOnePoll)
{
    PendingRequest first (m_host->port(), "/status");
    PendingRequest second (m_host->port(), "/status");
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    m_host->command ("volume 60");
    const HttpReply a = first.finish();
    const HttpReply b = second.finish();
    const int delivered = (a.status == 200) + (b.status == 200);
    const int notModified = (a.status == 304) + (b.status == 304);
    EXPECT_EQ (delivered, 1) << a.status << " " << b.status;
    EXPECT_EQ (notModified, 1);
}

TEST_F (SdkStatusPoll, LongRepliesGoCompressedAboveTheThreshold)
{
    m_host->command ("zip 10");
    m_host->command ("volume 61");
    const HttpReply reply = httpGet (m_host->port(), "/status");
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (reply.header ("content-type"), "application/octet-stream");
    std::vector<unsigned char> text (4096);
    uLongf length = static_cast<uLongf> (text.size());
    ASSERT_EQ (uncompress (text.data(), &length, reinterpret_cast<const Bytef*> (reply.body.data()),
                           static_cast<uLong> (reply.body.size())),
               Z_OK);
    const std::string json (reinterpret_cast<const char*> (text.data()), length);
    EXPECT_NE (json.find ("\"playback\":{\"volumelevel\":61}"), std::string::npos) << json;
    EXPECT_TRUE (m_host->waitForOutput ("Responded zip. gain %", std::chrono::milliseconds (1000)));

    // At the default threshold the same reply goes as JSON.
    m_host->command ("zip 104857600");
    m_host->command ("volume 62");
    const HttpReply plain = httpGet (m_host->port(), "/status");
    EXPECT_EQ (plain.header ("content-type"), "application/json");
    EXPECT_NE (plain.body.find ("\"volumelevel\":62"), std::string::npos);
}

TEST_F (SdkStatusPoll, TwoHundredWaitingPollsLeaveOtherRoutesAnswering)
{
    std::vector<std::unique_ptr<PendingRequest>> polls;
    for (int i = 0; i < 200; ++i)
    {
        polls.push_back (std::make_unique<PendingRequest> (m_host->port(), "/status"));
        ASSERT_TRUE (polls.back()->sent()) << i;
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    // Every other route answers while all 200 polls still wait (well before their deadline).
    const auto start = Clock::now();
    for (const char* target :
         { "/getPlayState", "/debug", "/library/tracks?index=0&count=1&source=4&token=x", "/getHeartbeat" })
    {
        SCOPED_TRACE (target);
        EXPECT_EQ (httpGet (m_host->port(), target).status, 200);
    }
    EXPECT_LT (msSince (start), 500);
    int notModified = 0;
    for (auto& poll : polls)
        notModified += poll->finish (5000).status == 304;
    // The library request set the library section: one poll carries it, the others time out.
    EXPECT_GE (notModified, 199);
}

TEST_F (SdkStatusPoll, ShutdownAnswersWaitingPolls)
{
    // The shutdown's change goes to one poll; the others are told that nothing changed. A page's
    // polls are among them: every answer carries the headers that let a browser read it.
    PendingRequest first (m_host->port(), "/status");
    PendingRequest second (m_host->port(), "/status");
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    const auto start = Clock::now();
    m_host->command ("shutdown");
    const HttpReply replies[] = { first.finish(), second.finish() };
    EXPECT_LT (msSince (start), 900);
    int changed = 0;
    for (const auto& reply : replies)
    {
        EXPECT_TRUE (reply.status == 200 || reply.status == 304) << reply.status;
        changed += reply.status == 200;
        EXPECT_EQ (reply.header ("access-control-allow-origin"), "*") << reply.status;
    }
    EXPECT_EQ (changed, 1);
    EXPECT_EQ (httpGet (m_host->port(), "/debug").status, 0); // closed
}

} // namespace

TEST_F (SdkStatusPoll, AnswersThatTheHostWritesAreTheRequestsOwnAndChangeNoStatus)
{
    // What the host writes for a request is that request's reply, and no change for the status:
    // a waiting poll is not woken by it.
    const struct
    {
        const char* target;
        const char* member;
    } cases[] = { { "/library/album?id=al1", "\"tracks\"" }, { "/playback/getmode", "\"playbackmode\"" } };
    for (int i = 0; i < 5 && httpGet (m_host->port(), "/status").status == 200; ++i) // what is due so far
    {
    }
    for (const auto& c : cases)
        for (int i = 0; i < 2; ++i)
        {
            PendingRequest poll (m_host->port(), "/status");
            ASSERT_TRUE (poll.sent());
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            const HttpReply reply = httpGet (m_host->port(), c.target);
            EXPECT_EQ (reply.status, 200);
            EXPECT_NE (reply.body.find (c.member), std::string::npos)
                << c.target << " round " << i << ": " << reply.body;
            EXPECT_EQ (poll.finish().status, 304) << c.target;
        }
}

TEST_F (SdkStatusPoll, RequestsSentInAnswerToTheShutdownsChangeGetNoAnswerWithoutTheHeaders)
{
    // A page reads the program again as soon as the closing's change reaches it, on connections
    // it keeps open. Such a request is held, or its connection ends; the one thing it must never
    // get is an answer without the headers that let the page read it (the HTTP library answers a
    // request that reaches a kept-alive connection while the listener is being closed with its own
    // 404).
    const auto said = m_host->command ("pagekey");
    ASSERT_EQ (said.size(), 1u);
    const std::string heartbeat = "/getHeartbeat?pagekey=" + said.front().substr (said.front().find (' ') + 1);
    std::vector<std::unique_ptr<KeptAliveConnection>> connections;
    for (int i = 0; i < 60; ++i)
    {
        connections.push_back (std::make_unique<KeptAliveConnection> (m_host->port()));
        ASSERT_EQ (connections.back()->get (heartbeat, { "Origin: null" }).status, 200) << i;
    }
    // The reacting threads are ready before the change: each sends its request once the change has
    // reached the poll, not after a thread was started for it (which takes long on a loaded machine).
    std::promise<Clock::time_point> changedPromise;
    const std::shared_future<Clock::time_point> changedAt = changedPromise.get_future().share();
    std::vector<std::future<HttpReply>> replies;
    for (std::size_t i = 0; i < connections.size(); ++i)
        replies.push_back (std::async (std::launch::async,
                                       [&, changedAt, i]
                                       {
                                           const auto changed = changedAt.get();
                                           if (changed == Clock::time_point())
                                               return HttpReply();
                                           // Reactions spread over the first 120 ms.
                                           std::this_thread::sleep_until (changed + std::chrono::milliseconds (2 * i));
                                           return connections[i]->get (heartbeat, { "Origin: null" }, 4000);
                                       }));
    PendingRequest poll (m_host->port(), "/status");
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    std::thread closing ([this] { m_host->command ("shutdown"); });
    const HttpReply change = poll.finish();
    changedPromise.set_value (change.status == 200 ? Clock::now() : Clock::time_point());
    EXPECT_EQ (change.status, 200);
    for (std::size_t i = 0; i < replies.size(); ++i)
    {
        const HttpReply reply = replies[i].get();
        if (reply.status != 0)
        {
            EXPECT_EQ (reply.header ("access-control-allow-origin"), "*")
                << "reaction after " << 2 * i << " ms answered " << reply.status;
        }
    }
    closing.join();
}

TEST (SdkHostExit, AHostWhoseProcessEndsWithoutShutdownEndsWhileAPollWaits)
{
    // The host's process ends from elsewhere (exit() with the listener still open and a poll
    // waiting): the library's own teardown must not keep the process alive.
    std::signal (SIGPIPE, SIG_IGN); // the host is gone when stop() writes its quit
    TestHostProcess host;
    ASSERT_TRUE (host.running()) << host.output();
    PendingRequest poll (host.port(), "/status");
    ASSERT_TRUE (poll.sent());
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    EXPECT_EQ (httpGet (host.port(), "/getPlayState").status, 200);
    const auto start = Clock::now();
    host.command ("exit");
    EXPECT_TRUE (host.stop()) << "the host did not end by itself: " << host.output();
    EXPECT_LT (msSince (start), 5000);
}
