#include "ConnectionLimits.h"

#include "Functions.h"
#include "ReplyGate.h"

#include <pplx/threadpool.h>

#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace
{
// The port a socket's own end is bound to, -1 when none.
int boundPortOf (int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof (address);
    if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs (reinterpret_cast<const sockaddr_in&> (address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs (reinterpret_cast<const sockaddr_in6&> (address).sin6_port);
    return -1;
}

bool isListening (int fd)
{
    int listening = 0;
    socklen_t length = sizeof (listening);
    return ::getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// The inode of the socket a descriptor of this process stands for, read from its /proc link
// ("socket:[<inode>]"); 0 when it is no socket or no longer open. The link is read, not the
// descriptor: the descriptor belongs to the HTTP library's threads, which may close it at any
// moment, and a call on it (fstat) would race with that close (ThreadSanitizer reports it, and
// its report of such a race can end the program in its own check).
unsigned long socketInodeOf (int fd)
{
    char path[48];
    char target[64];
    std::snprintf (path, sizeof (path), "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink (path, target, sizeof (target) - 1);
    if (length <= 0)
        return 0;
    target[length] = '\0';
    static constexpr char prefix[] = "socket:[";
    if (std::strncmp (target, prefix, sizeof (prefix) - 1) != 0)
        return 0;
    char* end = nullptr;
    const unsigned long inode = std::strtoul (target + sizeof (prefix) - 1, &end, 10);
    return end != nullptr && *end == ']' ? inode : 0;
}

// Calls fn (descriptor, inode) for each socket of this process whose own end is on the port: the
// service's listening sockets and the connections they accepted. The descriptor is the process's
// own, which another thread may close (and the process reuse) at any time: what fn reads of it
// may already be another socket's, so fn acts on a connection only through a duplicate checked to
// be the socket of the inode (withSocket).
template <class Fn> void forEachSocketOnPort (int port, Fn&& fn)
{
    DIR* folder = ::opendir ("/proc/self/fd");
    if (folder == nullptr)
        return;
    const int own = ::dirfd (folder);
    while (const dirent* entry = ::readdir (folder))
    {
        char* end = nullptr;
        const long number = std::strtol (entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == own)
            continue;
        const int fd = static_cast<int> (number);
        const unsigned long inode = socketInodeOf (fd);
        if (inode == 0)
            continue;
        if (boundPortOf (fd) != port)
            continue;
        fn (fd, inode);
    }
    ::closedir (folder);
}

// Runs fn (duplicate) on a duplicate of fd taken now, when it is still the socket of that inode;
// false when it is not (closed, or reused for another file) or no duplicate could be made.
template <class Fn> bool withSocket (int fd, unsigned long inode, int* reserve, Fn&& fn)
{
    int copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 && errno == EMFILE && reserve != nullptr && *reserve >= 0)
    {
        // The process has no descriptor left: the kept one makes room for this one.
        ::close (*reserve);
        *reserve = -1;
        copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 0);
    }
    if (copy < 0)
        return false;
    struct stat info
    {
    };
    const bool same =
        ::fstat (copy, &info) == 0 && S_ISSOCK (info.st_mode) && static_cast<unsigned long> (info.st_ino) == inode;
    if (same)
        fn (copy);
    ::close (copy);
    return same;
}

// What the kernel tells of a connection: the times since data last came in and since data last
// went out (both count from the connection's start when nothing came or went), in milliseconds
// of a coarse clock, and whether anything was ever sent.
struct DataTimes
{
    std::chrono::milliseconds received{ 0 };
    std::chrono::milliseconds sent{ 0 };
    bool answered = false;

    // Data came after the last answer (or nothing was answered yet). A request and its answer in
    // the same tick of the kernel's clock show the same time: then the answer came after it.
    bool pending() const { return received < sent || (received == sent && ! answered); }
};

// The kernel's tcp_info goes on after the part the C library declares (whose header cannot be
// used beside the kernel's): the fields up to the count of data segments sent.
struct TcpInfoWithCounts
{
    tcp_info known;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    std::uint32_t segmentsOut, segmentsIn, notSentBytes, minRtt, dataSegmentsIn, dataSegmentsOut;
};
static_assert (sizeof (tcp_info) % 8 == 0, "the kernel's next field is 8-byte aligned right after it");

bool dataTimesOf (int fd, DataTimes& times)
{
    TcpInfoWithCounts info{};
    socklen_t length = sizeof (info);
    if (::getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    times.received = std::chrono::milliseconds (info.known.tcpi_last_data_recv);
    times.sent = std::chrono::milliseconds (info.known.tcpi_last_data_sent);
    // (A kernel too old to count data segments: then equal times count as waiting.)
    times.answered = length >= offsetof (TcpInfoWithCounts, dataSegmentsOut) + sizeof (info.dataSegmentsOut) &&
                     info.dataSegmentsOut > 0;
    return true;
}

// The kernel keeps a connection's times in ticks of its own clock (up to 4 ms at 250 Hz), read
// here against the steady clock: a time read from it may lie that much after the event.
constexpr std::chrono::milliseconds kClockSlack (10);

// The data times of a connection and when they were read. The times count back from the moment
// of reading: one connection's are set beside another's (which came last) only as well as that
// moment is known, so a reading that the thread was held up around is made again.
bool readDataTimes (int fd, DataTimes& times, std::chrono::steady_clock::time_point& readAt)
{
    for (int attempt = 0;; ++attempt)
    {
        readAt = std::chrono::steady_clock::now();
        if (! dataTimesOf (fd, times))
            return false;
        if (std::chrono::steady_clock::now() - readAt < std::chrono::milliseconds (1) || attempt == 4)
            return true;
    }
}

struct Observed
{
    int fd = -1;
    unsigned long inode = 0;
    std::string address;
    bool trusted = false;
    bool pending = false; // data came after the last answer (or since the start)
    std::chrono::milliseconds idleFor{ 0 };
    std::chrono::steady_clock::time_point pendingSince;
    std::chrono::steady_clock::time_point receivedAt; // its last data in (or its start)
    unsigned long order = 0;                          // first seen, oldest first
    bool spared = false;                              // its request is in handling
    bool end = false;
};
} // namespace

struct ConnectionWarden::Timer
{
    explicit Timer (boost::asio::io_service& service) : timer (service) {}
    boost::asio::steady_timer timer;
};

ConnectionWarden::ConnectionWarden (int port, ConnectionLimits limits, std::shared_ptr<ReplyGate> gate,
                                    std::function<bool (const std::string&)> trusted)
    : m_port (port), m_limits (limits), m_gate (std::move (gate)), m_trusted (std::move (trusted)),
      m_timer (std::make_unique<Timer> (crossplat::threadpool::shared_instance().service()))
{
    m_reserve = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
}

ConnectionWarden::~ConnectionWarden()
{
    if (m_reserve >= 0)
        ::close (m_reserve);
}

void ConnectionWarden::start()
{
    schedule (m_limits.sweepEvery);
}

void ConnectionWarden::stop()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_stopped = true;
    boost::system::error_code ignored;
    m_timer->timer.cancel (ignored);
}

void ConnectionWarden::schedule (std::chrono::milliseconds after)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    if (m_stopped)
        return;
    std::weak_ptr<ConnectionWarden> weak = shared_from_this();
    m_timer->timer.expires_after (after);
    m_timer->timer.async_wait (
        [weak] (const boost::system::error_code& error)
        {
            if (error)
                return;
            auto self = weak.lock();
            if (! self || (self->m_gate && ! self->m_gate->enterTask()))
                return;
            int ended = 0;
            try
            {
                ended = self->sweep();
            }
            catch (...)
            {
            }
            if (self->m_gate)
                self->m_gate->leave();
            self->schedule (ended > 0 ? self->m_limits.sweepEveryUnderLoad : self->m_limits.sweepEvery);
        });
}

int ConnectionWarden::sweep()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<Observed> connections;
    std::unordered_map<unsigned long, Seen> seen;
    // What is read here without a duplicate may belong to a socket that took the descriptor over
    // meanwhile (and the listening socket has no peer): a connection is ended only once its
    // duplicate was checked to be that of the inode seen, so a wrong reading ends nothing.
    forEachSocketOnPort (m_port,
                         [&] (int fd, unsigned long inode)
                         {
                             Observed c;
                             c.fd = fd;
                             c.inode = inode;
                             DataTimes times;
                             c.address = ServiceSockets::peerAddressOf (fd);
                             std::chrono::steady_clock::time_point readAt;
                             if (c.address.empty() || ! readDataTimes (fd, times, readAt))
                                 return;
                             const auto sent = times.sent;
                             c.pending = times.pending();
                             c.idleFor = sent;
                             c.receivedAt = readAt - times.received;
                             auto previous = m_seen.find (inode);
                             Seen s;
                             if (previous == m_seen.end())
                             {
                                 s.firstSeen = now;
                                 s.order = ++m_order;
                                 s.pendingSince = now - sent; // the start, or the last answer
                             }
                             else
                             {
                                 s = previous->second;
                                 if (c.pending && ! s.pending)
                                     s.pendingSince = now;
                             }
                             s.pending = c.pending;
                             c.pendingSince = s.pendingSince;
                             c.order = s.order;
                             seen[inode] = s;
                             connections.push_back (std::move (c));
                         });
    m_seen.swap (seen);
    if (m_reserve < 0)
        m_reserve = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

    std::map<std::string, std::vector<Observed*>> byAddress;
    for (auto& c : connections)
        byAddress[c.address].push_back (&c);

    for (auto& [address, list] : byAddress)
    {
        const bool trusted = m_trusted ? m_trusted (address) : false;
        for (auto* c : list)
            c->trusted = trusted;
        std::sort (list.begin(), list.end(), [] (const Observed* a, const Observed* b) { return a->order < b->order; });

        // Answered and quiet since.
        for (auto* c : list)
            if (! c->pending && c->idleFor > m_limits.keepAliveIdle)
                c->end = true;

        // Waiting for an answer too long, unless its request is in handling: headers that never
        // end, or nothing at all. The HTTP library tells a handler its peer's address, not which
        // connection it came on; but it reads nothing more of a connection while its request is
        // handled, and the request's last bytes came before its handler started. So each handler
        // (the oldest first) spares the waiting connection of its address whose data came last
        // before the handler started; one that sent anything after that is not the one.
        std::vector<Observed*> waiting;
        for (auto* c : list)
            if (c->pending)
                waiting.push_back (c);
        const auto handlers =
            m_gate ? m_gate->handlersOf (address) : std::vector<std::chrono::steady_clock::time_point>();
        for (const auto& started : handlers)
        {
            Observed* match = nullptr;
            for (auto* c : waiting)
                if (! c->spared && c->receivedAt <= started + kClockSlack &&
                    (match == nullptr || c->receivedAt > match->receivedAt))
                    match = c;
            if (match != nullptr)
                match->spared = true;
        }
        for (auto* c : waiting)
            if (! c->spared && now - c->pendingSince > m_limits.requestStart)
                c->end = true;

        // A stranger's connections beyond the cap of one address, the newest first.
        if (! trusted)
        {
            std::size_t kept = 0;
            for (auto* c : list)
                if (! c->end && ++kept > m_limits.perAddress)
                    c->end = true;
        }
    }

    // All strangers together: from the address that holds most, its newest first.
    std::size_t strangers = 0;
    std::map<std::string, std::vector<Observed*>> strangersByAddress;
    for (auto& [address, list] : byAddress)
        for (auto* c : list)
            if (! c->trusted && ! c->end)
            {
                ++strangers;
                strangersByAddress[address].push_back (c);
            }
    while (strangers > m_limits.strangers)
    {
        // (Of two addresses that hold as many, the one with the newer connection gives it up.)
        auto most = std::max_element (strangersByAddress.begin(), strangersByAddress.end(),
                                      [] (const auto& a, const auto& b)
                                      {
                                          if (a.second.size() != b.second.size())
                                              return a.second.size() < b.second.size();
                                          return a.second.empty() || (! b.second.empty() &&
                                                                      a.second.back()->order < b.second.back()->order);
                                      });
        most->second.back()->end = true;
        most->second.pop_back();
        --strangers;
    }

    int ended = 0;
    for (auto& c : connections)
        if (c.end && withSocket (c.fd, c.inode, &m_reserve, [] (int copy) { ::shutdown (copy, SHUT_RDWR); }))
        {
            ++ended;
            m_seen.erase (c.inode);
        }
    if (m_reserve < 0)
        m_reserve = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    return ended;
}

namespace ServiceSockets
{
std::string peerAddressOf (int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof (address);
    if (::getpeername (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&> (address);
        return ::inet_ntop (AF_INET, &v4.sin_addr, text, sizeof (text)) != nullptr ? text : "";
    }
    if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&> (address);
        if (IN6_IS_ADDR_V4MAPPED (&v6.sin6_addr))
            return ::inet_ntop (AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof (text)) != nullptr ? text : "";
        return ::inet_ntop (AF_INET6, &v6.sin6_addr, text, sizeof (text)) != nullptr ? text : "";
    }
    return std::string();
}

// A child started between the open and this call still gets the listening socket; nothing in the
// library lets the socket be made so from the start. (The listening socket's descriptor is closed
// only by the listener's close, which the service's own thread makes after this.)
void keepListeningSocketsFromChildren (int port)
{
    forEachSocketOnPort (port,
                         [] (int fd, unsigned long)
                         {
                             if (! isListening (fd))
                                 return;
                             const int flags = ::fcntl (fd, F_GETFD);
                             if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
                                 ::fcntl (fd, F_SETFD, flags | FD_CLOEXEC);
                         });
}

// Set on the listening socket after the library opened it (it offers no hook before the listen);
// the few connections accepted before are the warden's like any other. After the limit the kernel
// hands the connection over all the same, and the warden ends it as one that never started its
// request.
void deferAcceptUntilData (int port, std::chrono::seconds limit)
{
    const int seconds = static_cast<int> (limit.count());
    forEachSocketOnPort (port,
                         [seconds] (int fd, unsigned long inode)
                         {
                             if (! isListening (fd))
                                 return;
                             withSocket (fd, inode, nullptr,
                                         [seconds] (int copy)
                                         {
                                             if (isListening (copy))
                                                 ::setsockopt (copy, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                                                               sizeof (seconds));
                                         });
                         });
}

// The HTTP library's close takes the service's routes away first and ends the connections only
// after that (once the handlers still running are done): a request that reaches a kept-alive
// connection or a new one in between is answered with the library's own 404, without the headers
// a page needs, and tells a client that a route it uses does not exist. So before the close the
// port stops taking connections (the listening socket's descriptor is made an unbound socket:
// the library's pending accept then never completes, and its close cancels it) and every
// connection on it is shut down (its client sees the connection end, as when the program has
// quit). The descriptors stay the library's: it closes them as before. A connection is shut
// through a checked duplicate (the library may close its descriptor at any time); the listening
// descriptor is closed only by the listener's close, which comes after this on the same thread.
void endConnectionsOnPort (int port)
{
    forEachSocketOnPort (port,
                         [] (int fd, unsigned long inode)
                         {
                             if (! isListening (fd))
                             {
                                 withSocket (fd, inode, nullptr, [] (int copy) { ::shutdown (copy, SHUT_RDWR); });
                                 return;
                             }
                             const int unbound = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                             if (unbound < 0)
                                 return;
                             ::dup3 (unbound, fd, O_CLOEXEC);
                             ::close (unbound);
                         });
}
} // namespace ServiceSockets
