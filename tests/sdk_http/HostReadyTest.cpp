// A host that is still starting holds the requests that would reach it: each waits until the host
// is ready and is then carried out, or is answered 503 with the host's text once its wait is over.
// Never a success for a request that reached nothing.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace velora::test;

class SdkHostReady : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_host = std::make_unique<TestHostProcess>();
        ASSERT_TRUE (m_host->running()) << m_host->output();
        m_host->command ("fail * 0");
    }
    void TearDown() override { EXPECT_TRUE (m_host->stop()) << "the host did not exit cleanly"; }
    std::unique_ptr<TestHostProcess> m_host;
};

TEST_F (SdkHostReady, ARequestWaitsForTheHostThenIsCarriedOut)
{
    const int port = m_host->port();
    m_host->command ("ready 0 20000 Starting up: try again shortly");
    m_host->clear();

    PendingRequest save (port, withPageKey ("/save", m_host->pageKey()));
    ASSERT_TRUE (save.sent());
    // The heartbeat and the status poll are a client's sign of life: they pass while the host starts.
    EXPECT_EQ (httpGet (port, "/getHeartbeat").status, 200);
    // Not carried out before the host is ready (that a request never reaches a host that is not
    // ready is shown by the refusal once the wait is over, below).
    EXPECT_FALSE (save.answered());
    EXPECT_TRUE (m_host->callsTo ("handleSave").empty()) << "the request reached a host that was not ready";

    m_host->command ("ready 1 0");
    const HttpReply reply = save.finish (30000);
    EXPECT_EQ (reply.status, 200) << reply.body;
    EXPECT_EQ (m_host->callsTo ("handleSave").size(), 1u);
}

TEST_F (SdkHostReady, ARequestTheHostCannotTakeInTimeIsRefusedWithItsReason)
{
    const int port = m_host->port();
    m_host->command ("ready 0 300 Starting up: try again shortly");
    m_host->clear();

    for (const char* target : { "/setPlaybackItem?uuid=t1&play=1", "/playback?next", "/getLibrary?id=40" })
    {
        const HttpReply reply = httpGet (port, withPageKey (target, m_host->pageKey()));
        EXPECT_EQ (reply.status, 503) << target << ": " << reply.body;
        EXPECT_EQ (reply.body, jsonString ("Starting up: try again shortly")) << target;
    }
    EXPECT_TRUE (m_host->calls().empty()) << "a refused request reached the host";
    // (A service that closes lets the requests it holds go at once: tests/sdk/ServiceShutdownTest,
    // where the test knows when the request's handler runs.)
}
