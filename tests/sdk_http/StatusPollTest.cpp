// The status long poll through the SDK's shared library: 304 after about a second, a change due
// answered by the next poll with only what changed, compression above the threshold, answers the
// host writes that are no change, and a host that ends while a poll waits. How parked polls are
// woken and answered by the close is tested with the service in the test's own process, which
// tells when a poll has parked (tests/sdk/ParkedPollTest.cpp). How fast the service answers
// beside parked polls is measured by bench_sdk_http against a bare listener in the same run.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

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

TEST_F (SdkStatusPoll, TheNextReplyHoldsOnlyNewChangesAndEachAnswerIsItsRequestsOwn)
{
    takeFirstPoll();
    // A change made while no poll waits is delivered by the next poll; everything else was
    // cleared by the previous reply.
    m_host->command ("mute 1");
    HttpReply reply = statusPoll (m_host->port());
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (reply.header ("content-type"), "application/json");
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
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
    EXPECT_TRUE (m_host->waitForOutput ("Responded zip. gain %", std::chrono::milliseconds (kReplyCeilingMs)));

    // At the default threshold the same reply goes as JSON.
    m_host->command ("zip 104857600");
    m_host->command ("volume 62");
    const HttpReply plain = httpGet (m_host->port(), "/status");
    EXPECT_EQ (plain.header ("content-type"), "application/json");
    EXPECT_NE (plain.body.find ("\"volumelevel\":62"), std::string::npos);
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
            // The poll is answered at its deadline, and 304, whether it had parked when the answer
            // was written or not yet: an answer taken for a change would be due to its client (the
            // same as the request's), and would wake it or be found by it.
            PendingRequest poll (m_host->port(), "/status");
            ASSERT_TRUE (poll.sent());
            const HttpReply reply = httpGet (m_host->port(), c.target);
            EXPECT_EQ (reply.status, 200);
            EXPECT_NE (reply.body.find (c.member), std::string::npos)
                << c.target << " round " << i << ": " << reply.body;
            EXPECT_EQ (poll.finish (kReplyCeilingMs).status, 304) << c.target;
        }
}

TEST (SdkHostExit, AHostWhoseProcessEndsWithoutShutdownEndsWhileAPollWaits)
{
    // The host's process ends from elsewhere (exit() with the listener still open and a poll
    // waiting): the library's own teardown must not keep the process alive.
    std::signal (SIGPIPE, SIG_IGN); // the host is gone when stop() writes its quit
    TestHostProcess host;
    ASSERT_TRUE (host.running()) << host.output();
    // The client's first poll is answered at once (the whole state); the next one waits for a
    // change, and the host ends once the service has read it.
    ASSERT_EQ (statusPoll (host.port()).status, 200);
    PendingRequest poll (host.port(), "/status");
    ASSERT_TRUE (poll.sent());
    bool read = false; // or answered already, when a loaded machine kept this thread past its deadline
    for (const auto end = Clock::now() + std::chrono::milliseconds (kReplyCeilingMs);
         ! (read = poll.readByTheService() || poll.answered()) && Clock::now() < end;)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_TRUE (read) << "the service never read the poll";
    EXPECT_EQ (httpGet (host.port(), "/getPlayState").status, 200);
    host.command ("exit");
    // stop() kills a host that does not end within its ceiling, and then says false.
    EXPECT_TRUE (host.stop()) << "the host did not end by itself: " << host.output();
}
