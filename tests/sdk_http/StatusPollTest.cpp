// The status long poll: 304 after about a second, woken by a change, one batch for one poll,
// sections cleared after a reply, compression above the threshold, and waiting polls that hold no
// request threads. Each test waits for the replies it checks, with ceilings far above what a
// loaded machine takes; where a check is that something happened before a poll's deadline, a round
// that a stalled machine spoils is tried again. How fast the service answers beside parked polls
// is measured by bench_sdk_http against a bare listener in the same run.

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
// How long a test waits for a reply before it counts it as never sent: far longer than a poll's
// one-second deadline on a loaded machine.
constexpr int kReplyCeilingMs = 30000;

long long msSince (Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count();
}

HttpReply statusPoll (int port)
{
    return httpRequest (port, "GET", "/status", {}, {}, {}, kReplyCeilingMs);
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
    /** The client's first poll, answered at once with the whole state: after it the client is
        known and told everything so far. */
    void takeFirstPoll()
    {
        const HttpReply first = statusPoll (m_host->port());
        ASSERT_EQ (first.status, 200) << first.body;
    }
    std::unique_ptr<TestHostProcess> m_host;
};

TEST_F (SdkStatusPoll, NoChangeGivesNotModifiedWithoutBodyAfterAboutOneSecond)
{
    // A new client's first poll is the whole state at once, every section an object ({} for one
    // the host never set), so that a client learns at once that there is nothing yet.
    const HttpReply first = statusPoll (m_host->port());
    EXPECT_EQ (first.status, 200);
    EXPECT_NE (first.body.find ("\"equalizer\":{}"), std::string::npos) << first.body;
    EXPECT_EQ (first.body.find ("null"), std::string::npos) << first.body;

    const auto start = Clock::now();
    const HttpReply reply = httpRequest (m_host->port(), "GET", "/status", {}, {}, {}, kReplyCeilingMs);
    const long long elapsed = msSince (start);
    EXPECT_EQ (reply.status, 304);
    EXPECT_EQ (reply.body, "");
    // A page reads the poll too: its answers carry the headers that let a browser hand them over.
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    // Held until its deadline (a timer cannot end sooner, however loaded the machine), then
    // answered by itself: the reply came within the ceiling.
    EXPECT_GE (elapsed, 950);
}

TEST_F (SdkStatusPoll, AChangeWakesAWaitingPollAndTheNextReplyHoldsOnlyNewChanges)
{
    takeFirstPoll();
    PendingRequest poll (m_host->port(), "/status");
    ASSERT_TRUE (poll.sent());
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    m_host->command ("volume 55");
    HttpReply reply = poll.finish (kReplyCeilingMs);
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (reply.header ("content-type"), "application/json");
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    // Only the change: untouched sections are empty objects.
    EXPECT_NE (reply.body.find ("\"playback\":{\"volumelevel\":55}"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("\"equalizer\":{}"), std::string::npos) << reply.body;

    // A change made while no poll waits is delivered at once by the next poll; everything else
    // was cleared by the previous reply.
    m_host->command ("mute 1");
    reply = statusPoll (m_host->port());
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

TEST_F (SdkStatusPoll, AChangeAnswersAWaitingPollAndANewPollWithoutWaitingForTheDeadline)
{
    // A poll answered less than a second after it was sent did not wait for its deadline, which
    // cannot have come yet: a waiting one was woken by the change, a new one found the change due.
    // A round in which the machine was too slow to show it proves nothing and is tried again; a
    // service that leaves polls to their deadline loses every round.
    // The client is known, and told everything so far, before the rounds.
    EXPECT_NE (statusPoll (m_host->port()).status, 0);
    constexpr int kRounds = 5;
    bool woken = false, atOnce = false;
    for (int round = 0; round < kRounds && ! (woken && atOnce); ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        const auto sent = Clock::now();
        PendingRequest poll (m_host->port(), "/status");
        ASSERT_TRUE (poll.sent());
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        const std::string level = std::to_string (40 + round);
        m_host->command ("volume " + level);
        HttpReply reply = poll.finish (kReplyCeilingMs);
        woken = woken || msSince (sent) < 950;
        ASSERT_EQ (reply.status, 200);
        EXPECT_NE (reply.body.find ("\"playback\":{\"volumelevel\":" + level + "}"), std::string::npos) << reply.body;

        m_host->command (std::string ("mute ") + (round % 2 == 0 ? "1" : "0"));
        const auto asked = Clock::now();
        reply = statusPoll (m_host->port());
        atOnce = atOnce || msSince (asked) < 950;
        ASSERT_EQ (reply.status, 200);
        EXPECT_NE (reply.body.find ("\"mutestate\""), std::string::npos) << reply.body;
    }
    EXPECT_TRUE (woken) << "in none of " << kRounds
                        << " rounds did a change answer the waiting poll before its deadline";
    EXPECT_TRUE (atOnce) << "in none of " << kRounds << " rounds was a change due answered before the poll's deadline";
}

TEST_F (SdkStatusPoll, OneBatchOfChangesWakesOnePoll)
{
    takeFirstPoll();
    PendingRequest first (m_host->port(), "/status");
    PendingRequest second (m_host->port(), "/status");
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    m_host->command ("volume 60");
    const HttpReply a = first.finish (kReplyCeilingMs);
    const HttpReply b = second.finish (kReplyCeilingMs);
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
    // Every other route answers while all 200 polls still wait: had the polls held the request
    // threads, the routes would be answered only after most polls met their deadline. The
    // library request sets the library section, which one poll carries at once; the others wait
    // on. A round whose routes were answered only after the polls' deadline (a machine stalled for
    // a second) proves nothing either way and is tried again; a service that holds requests behind
    // parked polls loses every round.
    constexpr int kRounds = 5;
    bool answeredWhilePolling = false;
    for (int round = 0; round < kRounds && ! answeredWhilePolling; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        std::vector<std::unique_ptr<PendingRequest>> polls;
        for (int i = 0; i < 200; ++i)
        {
            polls.push_back (std::make_unique<PendingRequest> (m_host->port(), "/status"));
            ASSERT_TRUE (polls.back()->sent()) << i;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        for (const char* target :
             { "/getPlayState", "/debug", "/library/tracks?index=0&count=1&source=4&token=x", "/getHeartbeat" })
        {
            SCOPED_TRACE (target);
            EXPECT_EQ (httpRequest (m_host->port(), "GET", target, {}, {}, {}, kReplyCeilingMs).status, 200);
        }
        int answeredBefore = 0;
        for (auto& poll : polls)
            answeredBefore += poll->answered();
        answeredWhilePolling = answeredBefore <= 1;
        int notModified = 0;
        for (auto& poll : polls)
            notModified += poll->finish (kReplyCeilingMs).status == 304;
        // The library request set the library section: one poll carries it, the others time out.
        EXPECT_GE (notModified, 199);
    }
    EXPECT_TRUE (answeredWhilePolling) << "in none of " << kRounds
                                       << " rounds were the routes answered before the waiting polls";
}

TEST_F (SdkStatusPoll, ShutdownAnswersWaitingPolls)
{
    // The shutdown's change goes to one poll; the others are told that nothing changed. A page's
    // polls are among them: every answer carries the headers that let a browser read it.
    takeFirstPoll();
    PendingRequest first (m_host->port(), "/status");
    PendingRequest second (m_host->port(), "/status");
    std::this_thread::sleep_for (std::chrono::milliseconds (150));
    m_host->command ("shutdown");
    // The close answers them itself, before it returns: not at their deadline, and not by ending
    // their connections.
    EXPECT_TRUE (first.answered());
    EXPECT_TRUE (second.answered());
    const HttpReply replies[] = { first.finish (kReplyCeilingMs), second.finish (kReplyCeilingMs) };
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
    host.command ("exit");
    // stop() kills a host that does not end within its ceiling, and then says false.
    EXPECT_TRUE (host.stop()) << "the host did not end by itself: " << host.output();
}
