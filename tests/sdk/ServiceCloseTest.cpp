// Closing the service while requests are on their way: shutdown returns only once no handler,
// reply or task of the service is left, so that the host may destroy the service at once; replies
// of every path (the routes' own, a browser's refusal, the reply functions) are counted by the
// reply gate while the service closes and opens again. Run under AddressSanitizer or
// ThreadSanitizer, a handler left running into a destroyed service is reported.

#include "HttpTestSupport.h"
#include "ServiceFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace
{
using namespace velora::test;
using SdkServiceClose = ServiceTest;

TEST_F (SdkServiceClose, TheHostMayDestroyTheServiceAsSoonAsShutdownReturnsThoughAHandlerWasMidWay)
{
    // The handler is inside the host (a slow host call) until the test lets it go; it goes on
    // using the service afterwards (the poll reads the sections and replies).
    holdPolls();
    std::atomic<int> waitedFor{ -1 };
    // Let the handler go only once shutdown waits for it (before the listener closes: the close
    // must not race with the reply the handler then sends).
    service->m_closeWaitHookForTests = [&] (int count)
    {
        waitedFor = count;
        letPollsGo();
    };
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    PendingRequest poll (port, "/status");
    ASSERT_TRUE (poll.sent());
    ASSERT_TRUE (waitUntilHeld());

    auto closing = std::async (std::launch::async, [&] { service->shutdown(); });
    // A generous ceiling: shutdown waits for the drain (3 s) and the listener's close (5 s) first.
    ASSERT_EQ (closing.wait_for (std::chrono::seconds (30)), std::future_status::ready);
    EXPECT_GE (leftHost.load(), 1) << "shutdown returned while a handler was still inside the host";
    EXPECT_GE (waitedFor.load(), 1) << "shutdown did not wait for the handler";
    // The host destroys the service at once, as a host may after shutdown.
    service.reset();
}

TEST_F (SdkServiceClose, RepliesOfEveryPathWhileTheServiceClosesAndOpensAgain)
{
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    // Requests answered by each reply path: a browser's refusal (no page key), the routes' own
    // replies (authenticate, an unknown route), the reply functions (a heartbeat, a status poll).
    const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
        { "/getHeartbeat", { "Origin: null" } },
        { "/authenticate?code=5&name=n&version=1", {} },
        { "/no/such/route", {} },
        { "/getHeartbeat", {} },
        { "/status", {} },
    };
    std::atomic<bool> stop{ false };
    std::atomic<int> answered{ 0 };
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < 4; ++c)
        clients.emplace_back (
            [&, c]
            {
                for (std::size_t i = c; ! stop; ++i)
                {
                    const auto& request = requests[i % requests.size()];
                    if (httpGet (port, request.first, request.second).status != 0)
                        ++answered;
                }
            });
    for (int round = 0; round < 4; ++round)
    {
        const int before = answered;
        ASSERT_TRUE (waitFor ([&] { return answered > before + 20; }, std::chrono::seconds (20)));
        service->shutdown();
        EXPECT_EQ (service->getListeningPort(), 0);
        service->startListening();
        ASSERT_EQ (service->getListeningPort(), port);
    }
    stop = true;
    for (auto& client : clients)
        client.join();
    service->shutdown();
    service.reset();
}
} // namespace
