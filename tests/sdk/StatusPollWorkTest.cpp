// The status poll's work outside the locks, and closing within its limit: a client's large reply
// being built holds up no other client's poll, nor a setter while it is a new client's whole
// state; a handler stuck inside the host does not hold the service's shutdown for ever.

#include "HttpTestSupport.h"
#include "ServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>

namespace
{
using namespace velora::test;
using SdkStatusPollWork = ServiceTest;

// Far beyond what the events take on a loaded machine: reached only when the event never comes.
constexpr auto kCeiling = std::chrono::seconds (20);

/** A request sent on a connection of its own, to tell how that connection ends: "answered" when
    any byte of a reply came, "ended" when the service ended it with nothing sent, "reset" when it
    was reset, "open" when none of these happened within the time given. */
class WatchedRequest
{
public:
    WatchedRequest (int port, const std::string& target)
    {
        m_fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons (static_cast<uint16_t> (port));
        to.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (m_fd < 0 || ::connect (m_fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0 ||
            ::send (m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t> (request.size()))
        {
            if (m_fd >= 0)
                ::close (m_fd);
            m_fd = -1;
        }
    }
    ~WatchedRequest()
    {
        if (m_fd >= 0)
            ::close (m_fd);
    }
    WatchedRequest (const WatchedRequest&) = delete;
    WatchedRequest& operator= (const WatchedRequest&) = delete;

    bool sent() const { return m_fd >= 0; }

    std::string outcome (std::chrono::milliseconds within) const
    {
        pollfd ready{ m_fd, POLLIN, 0 };
        if (::poll (&ready, 1, static_cast<int> (within.count())) <= 0)
            return "open";
        char byte = 0;
        const ssize_t n = ::recv (m_fd, &byte, 1, 0);
        if (n > 0)
            return "answered";
        return n == 0 ? "ended" : errno == ECONNRESET ? "reset" : "failed";
    }

private:
    int m_fd = -1;
};

TEST_F (SdkStatusPollWork, OneClientsLargeReplyDoesNotHoldAnotherClientsNotModified)
{
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    // "big" is told of a 20 MB change; "small" has had everything and waits for the next change.
    ASSERT_NE (httpGet (port, "/status?client=big").status, 0); // known from now on
    const std::string name (20u << 20, 'x');
    EQPreset preset;
    preset.name = name.c_str();
    preset.id = 7;
    service->setEQCurrentPreset (preset);
    ASSERT_EQ (httpRequest (port, "GET", "/status?client=small", {}, {}, {}, 30000).status, 200); // its whole state
    PendingRequest smallPoll (port, "/status?client=small");
    ASSERT_TRUE (smallPoll.sent());

    // The big reply stops as it is about to be built until the test has seen the small client's
    // poll answered (or given up waiting for it, when the small one is held by the big one).
    Latch smallSeen;
    std::atomic<bool> bigHeld{ false };
    service->m_statusReplyHookForTests = [&] (const std::string& client)
    {
        if (client.find ("big") == std::string::npos)
            return;
        bigHeld = true;
        smallSeen.wait();
    };
    auto bigPoll = std::async (std::launch::async,
                               [&] { return httpRequest (port, "GET", "/status?client=big", {}, {}, {}, 60000); });
    ASSERT_TRUE (waitFor ([&] { return bigHeld.load(); }, kCeiling));
    // Nothing is due to the small client: its poll is told so at its deadline, while the big reply
    // is still waiting to be built.
    EXPECT_TRUE (waitFor ([&] { return smallPoll.answered(); }, kCeiling))
        << "the small client's poll waited for the big client's reply";
    smallSeen.open();
    const HttpReply small = smallPoll.finish (30000);
    EXPECT_EQ (small.status, 304);
    const HttpReply big = bigPoll.get();
    EXPECT_EQ (big.status, 200);
    // The change itself, 20 MB of one letter (sent plain: far below the size at which a status
    // reply is compressed).
    EXPECT_NE (big.body.find (name), std::string::npos)
        << "the big client's reply lacks its change: " << big.body.substr (0, 300);
}

TEST_F (SdkStatusPollWork, ANewClientsLargeFirstReplyHoldsNoSetter)
{
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    // The whole state holds a 20 MB member: a new client's first reply carries all of it.
    const std::string name (20u << 20, 'x');
    EQPreset preset;
    preset.name = name.c_str();
    preset.id = 7;
    service->setEQCurrentPreset (preset);

    // The new client's whole state stops as it is made into its reply until the test has seen a
    // setter come back (or given up waiting for it, when the setter waits for that reply).
    Latch setterSeen;
    std::atomic<bool> wholeHeld{ false };
    service->m_wholeStateHookForTests = [&]
    {
        if (wholeHeld.exchange (true))
            return;
        setterSeen.wait();
    };
    auto firstPoll = std::async (std::launch::async, [&]
                                 { return httpRequest (port, "GET", "/status?client=newcomer", {}, {}, {}, 60000); });
    ASSERT_TRUE (waitFor ([&] { return wholeHeld.load(); }, kCeiling));
    auto setter = std::async (std::launch::async, [&] { service->setEQState (true); });
    EXPECT_EQ (setter.wait_for (kCeiling), std::future_status::ready)
        << "the setter waited while the new client's whole state was made into its reply";
    setterSeen.open();
    setter.wait();

    // The first reply is the state as it was taken; the change made meanwhile is the next one's.
    const HttpReply first = firstPoll.get();
    EXPECT_EQ (first.status, 200);
    EXPECT_NE (first.body.find (name), std::string::npos)
        << "the first reply lacks the whole state's 20 MB member: " << first.body.substr (0, 300);
    EXPECT_EQ (first.body.find ("\"equalizer\":{\"enabled\":true}"), std::string::npos)
        << "the first reply holds the change made after its state was taken";
    const HttpReply next = httpRequest (port, "GET", "/status?client=newcomer", {}, {}, {}, 30000);
    EXPECT_EQ (next.status, 200);
    EXPECT_NE (next.body.find ("\"equalizer\":{\"enabled\":true}"), std::string::npos) << next.body.substr (0, 300);
}

TEST_F (SdkStatusPollWork, AHandlerStuckInsideTheHostDoesNotHoldShutdownForEver)
{
    holdPolls();
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    WatchedRequest stuck (port, "/status");
    ASSERT_TRUE (stuck.sent());
    ASSERT_TRUE (waitUntilHeld());

    // The handler stays inside the host for as long as the test keeps it there: shutdown returns
    // all the same, and says so.
    auto closing = std::async (std::launch::async, [&] { service->shutdown(); });
    EXPECT_EQ (closing.wait_for (std::chrono::seconds (60)), std::future_status::ready)
        << "shutdown waited for a handler that never came back";
    EXPECT_EQ (leftHost.load(), 0);
    // Its client sees the program gone: the connection ended by the service, unanswered.
    EXPECT_EQ (stuck.outcome (kCeiling), "ended");
    // The call comes back into the service once the host lets it go: a host that gave up waiting
    // for it keeps the service (here: never destroys it), as the program's quit ends the process.
    letPollsGo();
    closing.wait();
    ASSERT_TRUE (waitFor ([&] { return leftHost.load() == 1; }, kCeiling));
    (void) service.release();
}
} // namespace
