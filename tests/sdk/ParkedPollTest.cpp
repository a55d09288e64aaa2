// Parked status polls over real HTTP, each test knowing when its polls have parked (the service
// tells the fixture) and with a deadline far beyond the test, so that a poll answered within the
// test's ceiling was answered by what the test did, never by its deadline: a change wakes a
// parked poll with that change alone, one batch wakes one poll, parked polls hold no request
// thread, and the close answers them before the listener goes, also to clients that react to its
// change at once.

#include "HttpTestSupport.h"
#include "ServiceFixture.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace velora::test;

// Reached only when the event never comes.
constexpr int kCeilingMs = 30000;

class SdkParkedPoll : public ServiceTest
{
protected:
    void SetUp() override
    {
        // Far beyond any ceiling of the test: no poll meets its deadline while the test runs.
        service->m_statusWaitForTests = std::chrono::minutes (10);
        service->startListening();
        port = service->getListeningPort();
        ASSERT_GT (port, 0);
        // The client's first poll is its whole state, at once; from then on its polls wait.
        ASSERT_EQ (poll().status, 200);
    }
    HttpReply poll() { return httpRequest (port, "GET", "/status", {}, {}, {}, kCeilingMs); }

    int port = 0;
};

TEST_F (SdkParkedPoll, AChangeWakesAParkedPollWithThatChangeAloneAndAChangeDueAnswersTheNextPollAtOnce)
{
    PendingRequest parkedPoll (port, "/status");
    ASSERT_TRUE (parkedPoll.sent());
    ASSERT_TRUE (waitUntilParked());
    service->getPlaybackService()->setVolumeLevel (55);
    const HttpReply woken = parkedPoll.finish (kCeilingMs);
    ASSERT_EQ (woken.status, 200) << "the change did not wake the parked poll";
    EXPECT_EQ (woken.header ("content-type"), "application/json");
    EXPECT_EQ (woken.header ("access-control-allow-origin"), "*");
    // Only the change: untouched sections are empty objects.
    EXPECT_NE (woken.body.find ("\"playback\":{\"volumelevel\":55}"), std::string::npos) << woken.body;
    EXPECT_NE (woken.body.find ("\"equalizer\":{}"), std::string::npos) << woken.body;

    // A change made while no poll waits is due: the next poll is answered with it, without parking.
    service->getPlaybackService()->setMuteState (true);
    const HttpReply due = poll();
    ASSERT_EQ (due.status, 200) << "the change due was left to the poll's deadline";
    EXPECT_NE (due.body.find ("\"playback\":{\"mutestate\":true}"), std::string::npos) << due.body;
    EXPECT_EQ (parked.load(), 1) << "the poll with a change due parked";
}

TEST_F (SdkParkedPoll, OneBatchOfChangesWakesOneOfTwoParkedPolls)
{
    PendingRequest first (port, "/status");
    PendingRequest second (port, "/status");
    ASSERT_TRUE (first.sent());
    ASSERT_TRUE (second.sent());
    ASSERT_TRUE (waitUntilParked (2));
    service->getPlaybackService()->setVolumeLevel (60);
    ASSERT_TRUE (
        waitFor ([&] { return first.answered() || second.answered(); }, std::chrono::milliseconds (kCeilingMs)))
        << "the change woke neither poll";
    PendingRequest& woken = first.answered() ? first : second;
    PendingRequest& other = first.answered() ? second : first;
    const HttpReply batch = woken.finish (kCeilingMs);
    ASSERT_EQ (batch.status, 200);
    EXPECT_NE (batch.body.find ("\"volumelevel\":60"), std::string::npos) << batch.body;
    // The next change wakes the other poll, with that change alone: the first batch went once.
    service->getPlaybackService()->setMuteState (true);
    const HttpReply next = other.finish (kCeilingMs);
    ASSERT_EQ (next.status, 200);
    EXPECT_NE (next.body.find ("\"playback\":{\"mutestate\":true}"), std::string::npos) << next.body;
    EXPECT_EQ (next.body.find ("volumelevel"), std::string::npos)
        << "the first batch went to both polls: " << next.body;
}

TEST_F (SdkParkedPoll, TwoHundredParkedPollsLeaveOtherRoutesAnswering)
{
    // Had the parked polls held the request threads, the routes would be answered only once the
    // polls had been: not before their deadline, far beyond the ceiling.
    std::vector<std::unique_ptr<PendingRequest>> polls;
    for (int i = 0; i < 200; ++i)
    {
        polls.push_back (std::make_unique<PendingRequest> (port, "/status"));
        ASSERT_TRUE (polls.back()->sent()) << i;
    }
    ASSERT_TRUE (waitUntilParked (200)) << parked.load() << " polls parked";
    for (const char* target : { "/getPlayState", "/debug", "/getHeartbeat" })
    {
        SCOPED_TRACE (target);
        EXPECT_EQ (httpRequest (port, "GET", target, {}, {}, {}, kCeilingMs).status, 200);
    }
    int answered = 0;
    for (auto& p : polls)
        answered += p->answered();
    EXPECT_EQ (answered, 0) << "polls were answered though nothing changed";
    // The close answers every one of them (one with its change, the others that nothing changed).
    service->shutdown();
    int notModified = 0;
    for (auto& p : polls)
    {
        const int status = p->finish (kCeilingMs).status;
        EXPECT_TRUE (status == 200 || status == 304) << status;
        notModified += status == 304;
    }
    EXPECT_EQ (notModified, 199);
}

TEST_F (SdkParkedPoll, ShutdownAnswersParkedPollsBeforeItReturns)
{
    // The shutdown's change goes to one poll; the other is told that nothing changed. A page's
    // polls are among them: every answer carries the headers that let a browser read it.
    PendingRequest first (port, "/status");
    PendingRequest second (port, "/status");
    ASSERT_TRUE (first.sent());
    ASSERT_TRUE (second.sent());
    ASSERT_TRUE (waitUntilParked (2));
    service->shutdown();
    // The close answered them itself, before it returned: not at their deadline, and not by
    // ending their connections.
    EXPECT_TRUE (first.answered());
    EXPECT_TRUE (second.answered());
    const HttpReply replies[] = { first.finish (kCeilingMs), second.finish (kCeilingMs) };
    int changed = 0;
    for (const auto& reply : replies)
    {
        EXPECT_TRUE (reply.status == 200 || reply.status == 304) << reply.status;
        changed += reply.status == 200;
        EXPECT_EQ (reply.header ("access-control-allow-origin"), "*") << reply.status;
    }
    EXPECT_EQ (changed, 1);
    EXPECT_EQ (httpGet (port, "/debug").status, 0); // closed
}

TEST_F (SdkParkedPoll, RequestsSentInAnswerToTheShutdownsChangeGetNoAnswerWithoutTheHeaders)
{
    // A page reads the program again as soon as the closing's change reaches it, on connections
    // it keeps open. Such a request is held, or its connection ends; the one thing it must never
    // get is an answer without the headers that let the page read it (the HTTP library answered a
    // request that reached a kept-alive connection while its listener was being closed with its
    // own 404).
    const std::string heartbeat = withPageKey ("/getHeartbeat", VeloraRemoteSDK::getPageKey());
    std::vector<std::unique_ptr<KeptAliveConnection>> connections;
    for (int i = 0; i < 60; ++i)
    {
        connections.push_back (std::make_unique<KeptAliveConnection> (port));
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
    // (No assertion may end the test before the reacting threads are told: they would wait for
    // ever.)
    PendingRequest parkedPoll (port, "/status");
    const bool isParked = parkedPoll.sent() && waitUntilParked();
    std::thread closing ([this] { service->shutdown(); });
    const HttpReply change = parkedPoll.finish (kCeilingMs);
    changedPromise.set_value (change.status == 200 ? Clock::now() : Clock::time_point());
    EXPECT_TRUE (isParked) << "the poll never parked";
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

} // namespace
