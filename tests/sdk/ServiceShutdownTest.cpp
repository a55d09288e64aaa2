// Closing the service: every status poll gets its answer, with the headers a page needs to read
// it, before the listener closes; and a process the host started meanwhile does not keep the
// service's port listening after the close.

#include "HttpTestSupport.h"
#include "ReplyGate.h"
#include "ServiceFixture.h"
#include "platform/ChildLauncher.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace
{
using namespace velora::test;

// How long a test waits for an event before it counts it as never come: far longer than a loaded
// machine takes.
constexpr int kReplyCeilingMs = 30000;

using SdkServiceShutdown = ServiceTest;
using SdkServiceListener = ServiceTest;

TEST_F (SdkServiceShutdown, APollWhoseHandlerRunsLateIntoTheCloseIsAnsweredWithTheHeadersBeforeTheListenerCloses)
{
    // One poll waits; another one's handler was admitted before closing began but reaches the
    // sections only after the close answered the waiting one (whose delivery cleared the change).
    // The first poll of the client is answered at once (the whole state); the next ones wait.
    holdPolls (3);
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    ASSERT_EQ (httpGet (port, "/status").status, 200);

    PendingRequest waiting (port, "/status");
    ASSERT_TRUE (waiting.sent());
    ASSERT_TRUE (waitUntilParked());
    PendingRequest late (port, "/status");
    ASSERT_TRUE (late.sent());
    ASSERT_TRUE (waitUntilHeld());

    auto closing = std::async (std::launch::async, [&] { service->shutdown(); });
    const HttpReply first = waiting.finish (kReplyCeilingMs);
    EXPECT_EQ (first.status, 200);
    EXPECT_EQ (first.header ("access-control-allow-origin"), "*");
    letPollsGo();
    closing.wait();
    // The close answered the late poll itself before it returned (parked, the poll would have met
    // the listener's end unanswered).
    EXPECT_TRUE (late.answered());
    const HttpReply second = late.finish (kReplyCeilingMs);
    EXPECT_EQ (second.status, 304) << "the late poll's answer: " << second.status;
    EXPECT_EQ (second.header ("access-control-allow-origin"), "*");
    EXPECT_EQ (httpGet (port, "/debug").status, 0);
}

TEST_F (SdkServiceShutdown, ARequestWaitingForTheStartingHostIsAnsweredBeforeTheListenerCloses)
{
    // A request that reaches the host waits while the host starts; a service that closes lets it
    // go at once, answered with the host's reason (held on, the close would give up on it after
    // its own limit and end its connection unanswered).
    service->setHostReady (false, "Starting up", 20000);
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    PendingRequest waiting (port, withPageKey ("/save", VeloraRemoteSDK::getPageKey()));
    ASSERT_TRUE (waiting.sent());
    // Its handler runs (the reply gate counts it): admitted before the close, not held by it.
    const auto handlersRunning = [&]
    {
        int running = 0;
        service->m_replyGate->waitUntilIdle ([&] (int count) { running = count; }, std::chrono::milliseconds (0));
        return running;
    };
    ASSERT_TRUE (waitFor ([&] { return handlersRunning() == 1; }, std::chrono::milliseconds (kReplyCeilingMs)));
    service->shutdown();
    EXPECT_TRUE (waiting.answered()) << "the close returned before the waiting request was answered";
    const HttpReply reply = waiting.finish (kReplyCeilingMs);
    EXPECT_EQ (reply.status, 503) << "a request that reached nothing: " << reply.status;
    EXPECT_EQ (reply.body, jsonString ("Starting up"));
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
}

// The inode of a socket in the kernel's table: local 127.0.0.1:localPort in the given state (hex:
// "0A" listening, "01" connected), and when remotePort is given, connected to 127.0.0.1:remotePort;
// 0 when none.
unsigned long socketInode (int localPort, const char* wantedState, int remotePort = -1)
{
    char local[32], remote[32];
    std::snprintf (local, sizeof (local), "0100007F:%04X", localPort);
    std::snprintf (remote, sizeof (remote), "0100007F:%04X", remotePort);
    std::ifstream table ("/proc/net/tcp");
    std::string line;
    std::getline (table, line); // the column names
    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        std::string slot, from, to, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (from == local && state == wantedState && (remotePort < 0 || to == remote))
            return inode;
    }
    return 0;
}

// The inode of the socket listening on 127.0.0.1:port; 0 when none.
unsigned long listeningSocketInode (int port)
{
    return socketInode (port, "0A");
}

bool processHoldsSocket (pid_t pid, unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string (inode) + "]";
    const std::string folderPath = "/proc/" + std::to_string (pid) + "/fd";
    DIR* folder = ::opendir (folderPath.c_str());
    if (folder == nullptr)
        return false;
    bool held = false;
    while (const dirent* entry = ::readdir (folder))
    {
        char target[128] = {};
        const std::string path = folderPath + "/" + entry->d_name;
        const auto n = ::readlink (path.c_str(), target, sizeof (target) - 1);
        if (n > 0 && wanted == std::string (target, static_cast<std::size_t> (n)))
            held = true;
    }
    ::closedir (folder);
    return held;
}

std::string processName (pid_t pid)
{
    std::ifstream comm ("/proc/" + std::to_string (pid) + "/comm");
    std::string name;
    std::getline (comm, name);
    return name;
}

// True once the child started as `sleep` has run its program up to the sleep itself: it has
// exec'd (until then it is a copy of this process with every descriptor) and waits in the
// kernel's sleep call, past the loader and the program's start-up, which open files of their own
// for a moment. From then on its descriptors stay as they are.
bool asleepInItsProgram (pid_t pid)
{
    if (processName (pid) != "sleep")
        return false;
    std::ifstream syscall ("/proc/" + std::to_string (pid) + "/syscall");
    long number = -1;
    if (! (syscall >> number)) // "running" while it runs
        return false;
    return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
           || number == SYS_nanosleep
#endif
        ;
}

// The inode of the service's side of the connection from 127.0.0.1:clientPort to 127.0.0.1:port; 0 when none.
unsigned long acceptedSocketInode (int port, int clientPort)
{
    return socketInode (port, "01", clientPort);
}

// True when a connection to 127.0.0.1:port is accepted by the kernel (something listens there).
bool portTakesConnections (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    const bool connected = ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    ::close (fd);
    return connected;
}

TEST_F (SdkServiceShutdown, NoRequestGetsTheHttpLibrarysOwnAnswerWhileTheListenerCloses)
{
    // The HTTP library's close takes the service's routes away first and ends the connections
    // only once the handlers still running are done: a request that reached a kept-alive
    // connection, or a new one, in between got the library's own 404, without the headers a page
    // needs (the page's console: "blocked by CORS policy"). A handler still running when the close
    // gives up waiting for it keeps that gap open here for seconds.
    holdPolls();
    std::future<void> closing; // waited for after the handler was let go
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);

    KeptAliveConnection idle (port);
    ASSERT_TRUE (idle.connected());
    const HttpReply before = idle.get ("/debug");
    ASSERT_EQ (before.status, 200);
    ASSERT_EQ (before.header ("access-control-allow-origin"), "*");
    PendingRequest stuck (port, "/status");
    ASSERT_TRUE (stuck.sent());
    ASSERT_TRUE (waitUntilHeld());

    closing = std::async (std::launch::async, [&] { service->shutdown(); });
    // The close waits a while for the handler, then makes the port refuse connections and closes
    // the listener with the handler still running. The HTTP library's close cannot end while the
    // handler is held here, whether or not the shutdown has given up waiting for it: from the
    // moment the port refuses connections until the handler is let go, the listener is closing.
    bool refusing = false;
    for (const auto end = Clock::now() + std::chrono::milliseconds (kReplyCeilingMs); ! refusing && Clock::now() < end;)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50)); // each look is a connection the close sees
        refusing = ! portTakesConnections (port);
    }
    ASSERT_TRUE (refusing) << "the close never made the port refuse connections";
    const HttpReply onKeptAlive = idle.get ("/debug", {}, 2000);
    EXPECT_EQ (onKeptAlive.status, 0) << "a request on a kept-alive connection was answered " << onKeptAlive.status
                                      << " while the listener closed";
    const HttpReply onNew = httpGet (port, "/debug");
    EXPECT_EQ (onNew.status, 0) << "a request on a new connection was answered " << onNew.status
                                << " while the listener closed";
    EXPECT_FALSE (portTakesConnections (port));
    letPollsGo();
    closing.wait();
    EXPECT_EQ (httpGet (port, "/debug").status, 0);
}

TEST_F (SdkServiceListener, AProcessStartedByTheHostDoesNotKeepThePortListeningAfterTheClose)
{
    // A host starts other programs while the service runs (a browser, a file manager, a script)
    // that may outlive the service. Were the listening socket handed to them, clients would still
    // connect to the port after the close, and wait there for ever for an answer.
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    const unsigned long inode = listeningSocketInode (port);
    ASSERT_NE (inode, 0u);

    pid_t child = 0;
    char program[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = { program, seconds, nullptr };
    ASSERT_EQ (::posix_spawn (&child, program, nullptr, nullptr, argv, environ), 0);
    struct Reap
    {
        pid_t pid;
        ~Reap()
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    } reap{ child };
    ASSERT_TRUE (waitFor ([&] { return asleepInItsProgram (child); }, std::chrono::milliseconds (kReplyCeilingMs)));
    EXPECT_FALSE (processHoldsSocket (child, inode)) << "the child holds the service's listening socket";
    EXPECT_EQ (httpGet (port, "/debug").status, 200) << "the service answers while the child runs";
    service->shutdown();
    EXPECT_FALSE (portTakesConnections (port)) << "the port still listens after the close";
}

TEST_F (SdkServiceListener, AChildStartedWhileAConnectionIsOpenDoesNotHoldThatConnection)
{
    // A kept-alive connection the service accepted: the HTTP library opens it without close-on-exec
    // and shows the host no handle to it. A child started meanwhile (a browser, a file manager, a
    // script) that held it would keep the client's connection alive after the service closed it.
    service->startListening();
    const int port = service->getListeningPort();
    ASSERT_GT (port, 0);
    const int client = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE (client, 0);
    struct CloseClient
    {
        int fd;
        ~CloseClient() { ::close (fd); }
    } closeClient{ client };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (::connect (client, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    const std::string request = "GET /debug HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ (::send (client, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t) request.size());
    char reply[256] = {};
    ASSERT_GT (::recv (client, reply, sizeof (reply) - 1, 0), 0); // answered: accepted and still open
    EXPECT_EQ (std::string (reply).rfind ("HTTP/1.1 200", 0), 0u) << reply;
    sockaddr_in own{};
    socklen_t length = sizeof (own);
    ASSERT_EQ (::getsockname (client, reinterpret_cast<sockaddr*> (&own), &length), 0);
    const unsigned long inode = acceptedSocketInode (port, ntohs (own.sin_port));
    ASSERT_NE (inode, 0u);
    ASSERT_TRUE (processHoldsSocket (::getpid(), inode)) << "the service's side of the connection is this process's";

    int error = 0;
    const pid_t child = ChildLauncher::start ({ "sleep", "30" }, &error);
    ASSERT_GT (child, 0) << "error " << error;
    struct Stop
    {
        pid_t pid;
        ~Stop() { ::kill (pid, SIGKILL); } // the launcher reaps it
    } stop{ child };
    ASSERT_TRUE (waitFor ([&] { return asleepInItsProgram (child); }, std::chrono::milliseconds (kReplyCeilingMs)));
    EXPECT_FALSE (processHoldsSocket (child, inode)) << "the child holds the accepted connection";
    EXPECT_EQ (::getsid (child), child) << "the child runs in a session of its own";

    // Nothing else leaks either: asleep, the child holds the three standard descriptors only (those
    // its loader and start-up opened are closed by then; one inherited would still be there).
    std::string others;
    if (DIR* folder = ::opendir (("/proc/" + std::to_string (child) + "/fd").c_str()))
    {
        while (const dirent* entry = ::readdir (folder))
            if (entry->d_name[0] != '.' && std::atoi (entry->d_name) > 2)
            {
                char target[128] = {};
                const std::string path = "/proc/" + std::to_string (child) + "/fd/" + entry->d_name;
                const auto n = ::readlink (path.c_str(), target, sizeof (target) - 1);
                others += std::string (" ") + entry->d_name + " " + (n > 0 ? target : "?");
            }
        ::closedir (folder);
    }
    EXPECT_EQ (others, "") << "the child holds descriptors beyond the standard three";
    service->shutdown();
}

} // namespace

// When none of the ten ports opens, the service keeps no listener: its destruction (at process
// exit, after other units' globals may be gone) has nothing to close and calls no shutdown.
TEST (SdkServiceNoPort, ServiceWhoseTenPortsAreTakenKeepsNoListener)
{
    const LoopbackPort loopback;
    std::vector<int> taken;
    const int start = mServicePort;
    int first = start;
    while (taken.size() < 10 && first < start + 500)
    {
        const int port = first + static_cast<int> (taken.size());
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = htons (static_cast<uint16_t> (port));
        if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0 && ::listen (fd, 1) == 0)
        {
            taken.push_back (fd);
            continue;
        }
        ::close (fd);
        for (int held : taken)
            ::close (held);
        taken.clear(); // ten in a row are needed: start again above the port in use
        first = port + 1;
    }
    mServicePort = first;
    ASSERT_EQ (taken.size(), 10u);
    auto service = makeService();
    service->startListening();
    EXPECT_EQ (service->getListeningPort(), 0);
    EXPECT_EQ (service->m_door, nullptr) << "a listener that never opened is kept for the destructor to close";
    service.reset();
    for (int fd : taken)
        ::close (fd);
}
