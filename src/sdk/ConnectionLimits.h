#pragma once

// The service's connections: the sockets of its port, and the limits that keep one client from
// holding the whole process.
//
// The HTTP library (cpprestsdk 2.10, its Boost.Asio listener) has no limit of its own: it accepts
// every connection, keeps a kept-alive or half-sent one for ever (its configured time-out is not
// used by this listener), and when the process runs out of descriptors its accept fails and is
// started again at once, for ever (a core at 100 %). It shows the service neither the accept nor
// the connection of a request. So the service watches its port's sockets itself: a sweep, a few
// times a second on the library's I/O service, reads each connection's peer and the kernel's
// times of its last data in each direction (TCP_INFO), and shuts down (shutdown(2); the library
// then closes it as when the client leaves) what is over a limit:
// - a kept-alive connection that was answered and has sent nothing since for keepAliveIdle;
// - a connection that has sent data after its last answer (or since it was opened) for longer than
//   requestStart without being answered, beyond as many as its address has requests in handling
//   (those are spared, the longest waiting first): headers that never end, or nothing at all;
// - a stranger's connections (neither this computer nor a paired remote) beyond perAddress from
//   one address, the newest first, and beyond strangers from all strangers together, taken from
//   the address that holds most. This computer and paired remotes are never capped, so the room
//   kept for them is everything that strangers cannot take.
// Strangers' requests in handling are bounded the same way (strangerHandlers, kept by the reply
// gate), so that their flood never takes every thread of the library's pool.
// A connection that never sends is not handed to the library at all: the listening socket defers
// the accept until data comes (TCP_DEFER_ACCEPT, for requestStart), so a flood of idle
// connections stays in the kernel.
// A descriptor is acted on only through a duplicate taken and checked (same socket inode) by the
// sweep itself, so a descriptor the library closed and the process reused meanwhile is never
// touched.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

struct ReplyGate;

struct ConnectionLimits
{
    std::size_t perAddress = 16; // connections from one stranger address (a browser opens 6)
    std::size_t strangers = 256; // connections from all strangers together
    std::chrono::milliseconds keepAliveIdle{ 60000 };
    std::chrono::milliseconds requestStart{ 15000 };
    std::chrono::milliseconds sweepEvery{ 250 };
    std::chrono::milliseconds sweepEveryUnderLoad{ 50 }; // after a sweep that ended a stranger's connections
    // Handlers of strangers' requests running at once; more are answered 429 at once, so that a
    // flood of requests never takes every thread of the HTTP library's pool (40).
    int strangerHandlers = 16;
    // A request's head: its line (an address of at most 65536 characters, RequestLimits.h) and
    // 64 KiB of header fields; a body of at most 8 MiB (the largest a client sends is the list of
    // artwork hashes it holds, 41 bytes an image), announced by its length.
    std::size_t headBytes = 65536 + 65536;
    std::size_t bodyBytes = 8 * 1024 * 1024;
    // Descriptors below the process's open-file limit that strangers never take: this computer's
    // page, paired remotes and the program's own files keep them.
    std::size_t descriptorsKept = 256;
};

class ConnectionWarden : public std::enable_shared_from_this<ConnectionWarden>
{
public:
    // trusted(address): this computer or a paired remote. It runs inside the sweep, which runs as
    // a task of the gate (never once the service has ended).
    ConnectionWarden (int port, ConnectionLimits limits, std::shared_ptr<ReplyGate> gate,
                      std::function<bool (const std::string&)> trusted);
    ~ConnectionWarden();
    ConnectionWarden (const ConnectionWarden&) = delete;
    ConnectionWarden& operator= (const ConnectionWarden&) = delete;

    // Sweeps on the HTTP library's I/O service until stop.
    void start();
    void stop();

    // One sweep now; the number of connections it ended.
    int sweep();

private:
    struct Seen
    {
        std::chrono::steady_clock::time_point firstSeen;
        std::chrono::steady_clock::time_point pendingSince;
        bool pending = false;
        unsigned long order = 0;
    };

    void schedule (std::chrono::milliseconds after);

    const int m_port;
    const ConnectionLimits m_limits;
    const std::shared_ptr<ReplyGate> m_gate;
    const std::function<bool (const std::string&)> m_trusted;
    struct Timer;
    std::unique_ptr<Timer> m_timer;
    std::mutex m_mutex;                             // m_seen, m_stopped, m_order, the sweep itself
    std::unordered_map<unsigned long, Seen> m_seen; // by socket inode
    unsigned long m_order = 0;
    bool m_stopped = false;
    int m_reserve = -1; // a descriptor kept to make room for the sweep's own when the process has none
};

namespace ServiceSockets
{
// The HTTP library opens its listening socket without close-on-exec: marks the listening sockets
// of this process on the port so.
void keepListeningSocketsFromChildren (int port);
// Has the kernel hold a new connection on the port until its client sends data (or the time
// passed), rather than hand it to the HTTP library at once: a connection that is opened and never
// used then costs the process neither a descriptor nor an accept nor a sweep.
void deferAcceptUntilData (int port, std::chrono::seconds limit);
// Makes the port refuse connections and shuts every connection on it (before the listener closes).
void endConnectionsOnPort (int port);
// The peer address of a connected socket as the HTTP library writes it ("192.168.1.5", "::1"; an
// IPv4-mapped IPv6 address as IPv4); empty when it has none.
std::string peerAddressOf (int fd);
} // namespace ServiceSockets
