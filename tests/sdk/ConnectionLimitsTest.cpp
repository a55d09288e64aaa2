// The service's connection limits: a cap per stranger address and for all strangers together,
// with this computer and paired remotes outside them (their own shares: ConnectionSharesTest.cpp);
// kept-alive connections that stay quiet, and requests that never finish their headers, ended; a
// request in handling spared; a stranger's body never read. The door keeps them at the accept and
// at each read, with the caller it decides at each request's head.

#include "ConnectionTestSupport.h"
#include "HttpTestSupport.h"

#include <dirent.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <thread>

namespace
{
using namespace velora::test;

TEST_F (SdkConnectionLimits, AStrangerIsCappedPerAddressTheNewestEndedWhileThisComputerIsNot)
{
    ConnectionLimits limits;
    limits.perAddress = 3;
    limits.strangers = 100;
    start (limits);

    // The connections beyond the cap are ended as they are accepted: they never get an answer.
    std::vector<std::unique_ptr<Client>> stranger;
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (i);
        stranger.push_back (std::make_unique<Client> (port, "127.0.0.2"));
        ASSERT_TRUE (stranger.back()->connected());
        if (i < 3)
            EXPECT_EQ (stranger.back()->get ("/debug"), 403);
        else
        {
            EXPECT_EQ (stranger.back()->get ("/debug"), 0) << "a connection beyond the cap was answered";
            EXPECT_TRUE (stranger.back()->endedWithin (std::chrono::seconds (30)))
                << "a connection beyond the cap stayed open";
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (stranger[static_cast<std::size_t> (i)]->get ("/debug"), 403) << "an older connection was ended";
    // One that ends makes room for the next.
    stranger[0].reset();
    const auto until = Clock::now() + std::chrono::seconds (30);
    int status = 0;
    while (status != 403 && Clock::now() < until)
    {
        Client next (port, "127.0.0.2");
        status = next.get ("/debug");
    }
    EXPECT_EQ (status, 403) << "a connection ended left its place taken";

    // This computer keeps every connection it opens.
    std::vector<std::unique_ptr<Client>> own;
    for (int i = 0; i < 12; ++i)
        own.push_back (answered ("127.0.0.1"));
    for (auto& client : own)
        EXPECT_EQ (client->get ("/debug"), 200);
}

// Under a low open-file limit (a user's ulimit -n) strangers still reach the service, a remote that
// announces itself among them: half the limit is kept for this computer and paired remotes, and
// strangers are ended at the accept only once the process is within that half of its limit.
TEST_F (SdkConnectionLimits, UnderALowOpenFileLimitStrangersReachTheServiceUntilHalfOfItIsLeft)
{
    start (ConnectionLimits{});
    const auto lowestFree = []
    {
        const int fd = ::dup (0);
        ::close (fd);
        return fd;
    };
    struct LimitForTheTest
    {
        explicit LimitForTheTest (rlim_t soft)
        {
            ::getrlimit (RLIMIT_NOFILE, &before);
            rlimit low = before;
            low.rlim_cur = soft;
            set = ::setrlimit (RLIMIT_NOFILE, &low) == 0;
        }
        ~LimitForTheTest() { ::setrlimit (RLIMIT_NOFILE, &before); }
        rlimit before{};
        bool set = false;
    };
    // Far below the descriptors kept by default (256), with room for strangers above what is open.
    const long limit = 2L * (lowestFree() + 32);
    LimitForTheTest low (static_cast<rlim_t> (limit));
    ASSERT_TRUE (low.set);

    Client announcing (port, "127.0.0.2");
    ASSERT_TRUE (announcing.connected());
    EXPECT_EQ (announcing.get ("/authenticate?code=77&name=Phone&version=1"), 200)
        << "a remote on another host could not announce itself under an open-file limit of " << limit;

    // This computer's connections bring the process within half its limit: strangers are ended
    // at the accept then, and this computer is still answered.
    std::vector<std::unique_ptr<Client>> own;
    while (lowestFree() < limit / 2)
        own.push_back (answered ("127.0.0.1"));
    Client late (port, "127.0.0.3");
    EXPECT_EQ (late.get ("/debug"), 0) << "a stranger took one of the descriptors kept";
    EXPECT_EQ (answered ("127.0.0.1")->get ("/debug"), 200);
}

TEST_F (SdkConnectionLimits, StrangersTogetherAreCappedAndAPairedRemoteIsNotCountedAmongThem)
{
    ConnectionLimits limits;
    limits.perAddress = 3;
    limits.strangers = 4;
    start (limits);

    // A remote that the host paired, at its own address.
    const std::string token = pair ("127.0.0.9", 41);
    ASSERT_FALSE (token.empty());

    auto a1 = answered ("127.0.0.2");
    auto a2 = answered ("127.0.0.2");
    auto b1 = answered ("127.0.0.3");
    auto b2 = answered ("127.0.0.3");
    // The fifth stranger connection, within its address's cap but beyond all strangers' together
    // (and from an address that holds as many as any other: ConnectionSharesTest.cpp has those
    // that hold fewer).
    Client b3 (port, "127.0.0.3");
    EXPECT_EQ (b3.get ("/debug"), 0);
    EXPECT_TRUE (b3.endedWithin (std::chrono::seconds (30)));
    for (auto* client : { a1.get(), a2.get(), b1.get(), b2.get() })
        EXPECT_EQ (client->get ("/debug"), 403);

    std::vector<std::unique_ptr<Client>> paired;
    for (int i = 0; i < 8; ++i)
        paired.push_back (answered ("127.0.0.9", "/debug?token=" + token));
    for (auto& client : paired)
        EXPECT_EQ (client->get ("/debug?token=" + token), 200) << "a paired remote's connection was capped";
}

TEST_F (SdkConnectionLimits, QuietKeptAliveConnectionsAndHeadersThatNeverEndAreEnded)
{
    ConnectionLimits limits;
    limits.keepAliveIdle = std::chrono::milliseconds (300);
    limits.requestStart = std::chrono::milliseconds (300);
    start (limits);

    // Each is ended by its own limit, whenever that comes: the test waits for the end itself.
    Client keptAlive (port, "127.0.0.1");
    ASSERT_EQ (keptAlive.get ("/debug"), 200);
    Client silent (port, "127.0.0.2");
    Client slowHeaders (port, "127.0.0.2");
    ASSERT_TRUE (slowHeaders.send ("GET /debug HTTP/1.1\r\n"));
    // The slow client goes on sending a header now and then, for as long as the connection lasts
    // (a ceiling of a minute): each bit is recent, the request never complete. The service must
    // end it while the headers still come, not once they stop.
    for (int i = 0; i < 600 && slowHeaders.open(); ++i)
    {
        slowHeaders.send ("X-Slow: " + std::to_string (i) + "\r\n");
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    EXPECT_FALSE (slowHeaders.open()) << "headers that never end held the connection";
    EXPECT_TRUE (keptAlive.endedWithin (std::chrono::seconds (30))) << "a quiet kept-alive connection stayed";
    EXPECT_TRUE (silent.endedWithin (std::chrono::seconds (30))) << "a connection that sent nothing stayed";
}

// True when this process (the service) holds the server's end of a connection on the port from
// the client port given. The clients live in this process too, so the end is told by its address
// as well: a client of 127.0.0.2 may be given the service's port number as its own (the address
// differs), and its own end then has the same two port numbers as the server's end would.
bool serviceHoldsConnectionFrom (int port, int clientPort)
{
    bool held = false;
    DIR* folder = ::opendir ("/proc/self/fd");
    if (folder == nullptr)
        return false;
    while (const dirent* entry = ::readdir (folder))
    {
        const int fd = std::atoi (entry->d_name);
        sockaddr_in own{}, peer{};
        socklen_t ownLength = sizeof (own), peerLength = sizeof (peer);
        if (entry->d_name[0] == '.' || ::getsockname (fd, reinterpret_cast<sockaddr*> (&own), &ownLength) != 0 ||
            ::getpeername (fd, reinterpret_cast<sockaddr*> (&peer), &peerLength) != 0 || own.sin_family != AF_INET)
            continue;
        if (ntohs (own.sin_port) == port && ntohs (peer.sin_port) == clientPort &&
            own.sin_addr.s_addr == htonl (INADDR_LOOPBACK))
            held = true;
    }
    ::closedir (folder);
    return held;
}

TEST_F (SdkConnectionLimits, AConnectionThatNeverSendsCostsTheServiceNoDescriptor)
{
    start (ConnectionLimits{});
    // Opened first and never used (a flood of those once ran the process out of descriptors), then
    // one that asks: the HTTP library takes connections in the order they came, so by the answer
    // it would hold the silent one too, had the kernel handed it over. The silent one has the
    // service's port number as its own, as the kernel may give it: its own end is not the server's.
    Client silent (port, "127.0.0.2", port);
    ASSERT_TRUE (silent.connected());
    Client asking (port, "127.0.0.2");
    ASSERT_EQ (asking.get ("/debug"), 403);
    EXPECT_TRUE (serviceHoldsConnectionFrom (port, asking.localPort()));
    EXPECT_FALSE (serviceHoldsConnectionFrom (port, silent.localPort()))
        << "a connection that sent nothing was taken from the kernel";
    // Once it sends, it is answered like any other.
    EXPECT_EQ (silent.get ("/debug"), 403);
}

TEST_F (SdkConnectionLimits, ARequestInHandlingKeepsItsConnectionBeyondTheHeaderLimit)
{
    ConnectionLimits limits;
    limits.requestStart = std::chrono::milliseconds (200);
    start (limits);
    holdPolls();
    // From one address, a connection whose headers never end, sending first, and then one whose
    // request (a status poll, held inside the host) is being handled.
    Client stuck (port, "127.0.0.2");
    Client polling (port, "127.0.0.2");
    ASSERT_TRUE (stuck.connected() && polling.connected());
    ASSERT_TRUE (stuck.send ("GET /debug HTTP/1.1\r\n"));
    ASSERT_TRUE (polling.send ("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE (waitUntilHeld());
    EXPECT_TRUE (stuck.endedWithin (std::chrono::seconds (30))) << "headers that never end held the connection";
    // A head begun after the handled request's whole head was read runs out of the same limit
    // later than a limit the handled request had wrongly kept: once it has ended its connection,
    // that limit would have ended the handled request's.
    Client later (port, "127.0.0.2");
    ASSERT_TRUE (later.send ("GET /debug HTTP/1.1\r\n"));
    EXPECT_TRUE (later.endedWithin (std::chrono::seconds (30))) << "headers that never end held the connection";
    EXPECT_TRUE (polling.open()) << "the connection whose request is being handled was ended";
}

} // namespace

namespace
{
TEST_F (SdkConnectionLimits, AFloodOfAStrangersRequestsLeavesThreadsForThisComputer)
{
    ConnectionLimits limits;
    limits.strangerHandlers = 1;
    start (limits);
    holdPolls();
    Client slow (port, "127.0.0.2");
    ASSERT_TRUE (slow.send ("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE (waitUntilHeld());

    Client more (port, "127.0.0.3");
    EXPECT_EQ (more.get ("/getHeartbeat"), 429) << "a stranger's request got a thread beyond the strangers' share";
    Client own (port, "127.0.0.1");
    EXPECT_EQ (own.get ("/getHeartbeat"), 200);
    letPollsGo();
    const auto until = Clock::now() + std::chrono::seconds (30);
    int status = 0;
    while ((status = more.get ("/getHeartbeat")) == 429 && Clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (status, 403) << "the stranger is answered again (refused, as strangers are) once its share is free";
}
} // namespace

namespace
{
// Who sends a request is known at its head: a caller that may send no body is answered there,
// before a byte of its body is read, and a paired remote's POST is let in (with a 100 Continue
// when it waits for one).
TEST_F (SdkConnectionLimits, AStrangersBodyIsRefusedAtItsHeadBeforeAByteOfItIsRead)
{
    start (ConnectionLimits{});
    const std::string token = pair ("127.0.0.9", 42);
    ASSERT_FALSE (token.empty());
    struct Case
    {
        const char* from;
        std::string head; // a request whose announced body is never sent
        int status;
    };
    const std::string length = "Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n";
    const Case cases[] = {
        { "127.0.0.2", "POST /equalizer/setpreset?token=made-up HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 403 },
        { "127.0.0.2", "GET /authenticate?code=5&name=P&version=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 403 },
        { "127.0.0.2", "PUT /anything HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 403 },
        // A paired remote's own token from another address proves nothing there.
        { "127.0.0.3", "POST /artwork/cachedata?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, 403 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.head.substr (0, c.head.find ('\r')));
        Client client (port, c.from);
        ASSERT_TRUE (client.send (c.head));
        EXPECT_EQ (client.answer(), c.status) << "the head was not answered before its body came";
        EXPECT_TRUE (client.endedWithin (std::chrono::seconds (30))) << "the connection stayed open for the body";
    }

    // The paired remote's POST that waits for leave to send its body gets it, then its answer.
    Client remote (port, "127.0.0.9");
    const std::string body = "[\"4a6f\"]";
    ASSERT_TRUE (remote.send ("POST /artwork/cachedata?token=" + token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: "
                              "100-continue\r\nContent-Length: " +
                              std::to_string (body.size()) + "\r\n\r\n"));
    EXPECT_EQ (remote.answer(), 100) << "a POST that waits for leave to send its body was not answered";
    ASSERT_TRUE (remote.send (body));
    EXPECT_EQ (remote.answer(), 200);
}
} // namespace

namespace
{
// A client that ends its head before it is whole, or closes, is not answered: there is no request
// to answer (a 400 would be a reply to nothing, written into a connection on its way out).
TEST_F (SdkConnectionLimits, AHeadThatEndsBeforeItIsWholeIsNotAnswered)
{
    start (ConnectionLimits{});
    for (const std::string& part :
         { std::string ("GET /debug HTTP/1.1\r\nHost: 127.0.0.1\r\n"), std::string ("GET /de"), std::string ("G") })
    {
        SCOPED_TRACE (part);
        Client client (port, "127.0.0.1");
        ASSERT_TRUE (client.send (part));
        client.finishSending();
        EXPECT_EQ (client.answer(), 0) << client.body;
        EXPECT_TRUE (client.endedWithin (std::chrono::seconds (30)));
    }
    Client whole (port, "127.0.0.1");
    EXPECT_EQ (whole.get ("/debug"), 200);
}
} // namespace
