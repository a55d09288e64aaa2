// Closing the service: every status poll gets its answer, with the headers a page needs to read
// it, before the listener closes.

#include "HttpTestSupport.h"
#include "SdkTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

namespace
{
using namespace velora::test;
using Clock = std::chrono::steady_clock;

// A port of 127.0.0.1 that nothing listens on now.
int freePort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    int port = 0;
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0 &&
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0)
        port = ntohs (address.sin_port);
    ::close (fd);
    return port;
}

bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (! condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

TEST (SdkServiceShutdown, APollWhoseHandlerRunsLateIntoTheCloseIsAnsweredWithTheHeadersBeforeTheListenerCloses)
{
    // One poll waits; another one's handler was admitted before closing began but reaches the
    // sections only after the close answered the waiting one (whose delivery cleared the change).
    struct Restore
    {
        int port = mServicePort;
        ~Restore()
        {
            mServicePort = port;
            ::unsetenv ("VELORA_SDK_BIND_ADDRESS");
        }
    } restore;
    ::setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
    mServicePort = freePort();
    ASSERT_GT (mServicePort, 0);
    auto service = makeService();
    std::atomic<int> polls{ 0 };
    std::atomic<bool> lateHeld{ false };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    service->m_statusPollHookForTests = [&]
    {
        if (++polls == 2)
        {
            lateHeld = true;
            released.wait();
        }
    };
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    PendingRequest waiting (port, "/status");
    ASSERT_TRUE (waiting.sent());
    ASSERT_TRUE (waitFor ([&] { return polls.load() == 1; }, std::chrono::milliseconds (2000)));
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    PendingRequest late (port, "/status");
    ASSERT_TRUE (late.sent());
    ASSERT_TRUE (waitFor ([&] { return lateHeld.load(); }, std::chrono::milliseconds (2000)));

    const auto closeStarted = Clock::now();
    auto closing = std::async (std::launch::async, [&] { service->shutdown(); });
    const HttpReply first = waiting.finish();
    EXPECT_EQ (first.status, 200);
    EXPECT_EQ (first.header ("access-control-allow-origin"), "*");
    release.set_value();
    const HttpReply second = late.finish();
    EXPECT_EQ (second.status, 304) << "the late poll's answer: " << second.status;
    EXPECT_EQ (second.header ("access-control-allow-origin"), "*");
    closing.wait();
    // The close still waits only for what is in flight, not for a poll's deadline.
    EXPECT_LT (std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - closeStarted).count(), 900);
    EXPECT_EQ (httpGet (port, "/debug").status, 0);
}
} // namespace
