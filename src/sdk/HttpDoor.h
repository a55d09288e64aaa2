#pragma once

// The service's own HTTP listener: it accepts the port's connections, reads each request with a
// bound on what it holds and how long it waits, and hands the request to the service's handler as
// the HTTP library's request object (whose routes, JSON and replies the rest of the service uses).
//
// Why not the HTTP library's listener: it reads a request's head into a buffer without bound until
// the blank line (one 300 MB header line was held whole) and every body whether a route wants it or
// not, and it shows the service neither the accept nor the connection, so no limit can be kept at
// the moment it matters. Here (Boost.Beast's parser, on the HTTP library's own I/O service):
// - a request's head is at most headBytes: its line (whose address may hold 65536 characters, see
//   RequestLimits.h) and 64 KiB of header fields. Beyond, it is answered 414 (the line did not end)
//   or 431 and its connection ends; the read stops there, so the connection never held more;
// - a body is read only when it announces its length, at most bodyBytes; else 413 and the end;
// - a head not whole within requestStart of its first byte ends the connection, and so does a
//   kept-alive connection silent for keepAliveIdle after its answer;
// - every kind of caller holds its connections within a share of its own (ConnectionLimits.h),
//   taken at the accept from the address and decided again at each head from the caller; a
//   stranger address that holds fewer than the one that holds most gets a place even when
//   strangers hold them all. When a pairing ends, the connections held as that remote's end
//   (pairingEnded);
// - who sends a request is decided once, at its head (the service's decision, a Caller), before
//   a byte of its body is read: a caller that may send no body (a stranger, a refused page) whose
//   request announces one, or uses another method than GET, is refused there, so that nothing a
//   stranger sends makes the process hold more than its head. A body beyond what the bodies in
//   flight may hold together is answered 503 at its head too. `Expect: 100-continue` is answered
//   for a body that will be read.
// - what a connection keeps while it waits for its next request is what it holds then: no buffer
//   of a size it once needed. After a burst of connections ended, or requests and answers of a
//   megabyte together, freed memory is given back to the system (at most once a second).
// An error answer is followed by the end of the connection: what the client still sends is read
// and thrown away for 2 s and 16 MiB at most (nothing of it kept), so that its answer is not lost
// to a reset while it is still sending.
//
// One request at a time per connection: the next is read once the answer went out. An answer is
// written with a bound on its progress (keepAliveIdle without a byte written ends it), not on its
// whole, so a large answer to a slow client goes out.
//
// The door owns its connections until they end: its threads run until close, which ends every
// connection still open, stops and joins the threads, and lets go of every descriptor; work posted
// from other threads holds no owning reference that could outlive it.

#include "ConnectionLimits.h"
#include "RequestTrust.h"

#include <cpprest/http_msg.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class HttpDoor : public std::enable_shared_from_this<HttpDoor>
{
public:
    using Caller = RequestTrust::Caller;
    using Handler = std::function<void (web::http::http_request, const Caller&)>;
    // The service's decision of who sends a request, from its head (the body not read yet).
    using Decide = std::function<Caller (const web::http::http_request&)>;
    // The same decision for a connection before its first request, from its address alone.
    using DecideAt = std::function<Caller (const std::string&)>;
    // Told when the answer to a request (named by the HTTP library's request object) has gone out
    // (true) or could not be written whole (false).
    using Written = std::function<void (const std::shared_ptr<web::http::details::_http_request>&, bool)>;

    // handler: called with each whole request and its caller, on a thread of the HTTP library's
    // pool (it may reply later, from any thread).
    // (The door runs an I/O service of its own: Boost.Asio's code inlined into this library
    // cannot drive the HTTP library's sockets' service, whose per-thread state is its own copy.)
    HttpDoor (ConnectionLimits limits, Handler handler, Decide decide, DecideAt decideAt, Written written = {});
    ~HttpDoor();
    HttpDoor (const HttpDoor&) = delete;
    HttpDoor& operator= (const HttpDoor&) = delete;

    // Binds host (an address; empty or "0.0.0.0" for every IPv4 interface) and port, and begins to
    // accept. Throws std::exception when it cannot.
    void open (const std::string& host, int port);

    // The port takes no connection any more (waited for, at most limit); connections waiting for a
    // request end now, those whose answer was given end once it went out, and those whose request
    // is still being handled end with their answer (or now, when force).
    void endConnections (bool force, std::chrono::milliseconds limit);
    // Waits until every connection's socket is closed, at most limit; true when they are.
    bool waitUntilEnded (std::chrono::milliseconds limit);
    // The handler is called no more; every connection still open ends; the door's threads are
    // stopped and joined and every descriptor is let go. Waits at most limit for a call of the
    // handler or of the decision under way (false then: it finds the door closed when it returns).
    bool close (std::chrono::milliseconds limit);

    // The pairing of the remote at this address ended: every connection held as a paired remote's
    // from there ends (now when it waits for a request, else once its answer went out). What the
    // address opens or asks from now on is a stranger's.
    void pairingEnded (const std::string& address);

    std::size_t connectionCount();
    // Connections held now in the shares of another host's address (a stranger's or a paired
    // remote's).
    std::size_t connectionCountAt (const std::string& address);
    // Of those, the connections that wait for their next head: the ones a newcomer may end to make
    // room. (A connection whose answer was sent waits again only once the write has completed,
    // which may be after its client has read the answer.)
    std::size_t waitingCountAt (const std::string& address);
    // Threads the door runs now (its I/O threads, until close).
    std::size_t threadCount();
    int listeningDescriptor() const { return m_listening; }

    struct Session;

private:
    friend struct Session;
    void accept();
    void admit (boost::asio::ip::tcp::socket socket);
    // The caller of a request's head; false when the door is closing (nothing is decided then).
    bool decide (const web::http::http_request& head, Caller& caller);
    void dispatch (web::http::http_request request, const Caller& caller);
    void written (const std::shared_ptr<web::http::details::_http_request>& request, bool whole);
    void closed (Session& session);
    void ended (Session* session);
    std::vector<std::shared_ptr<Session>> sessions();

    // The shares of connections (ConnectionLimits.h); a session's is under m_mutex.
    enum class Share
    {
        none, // ended to make room for another, or never admitted
        thisComputer,
        page, // the page's reserve: this computer's connections beyond its share
        paired,
        stranger,
    };
    // The connections one share holds, and those of them waiting for a request's head (or lingering
    // after their last answer), oldest first: the ones that may be ended to make room.
    struct Holding
    {
        std::size_t count = 0;
        std::set<std::pair<std::uint64_t, Session*>> waiting;
    };
    // The share a request's caller holds its connection in, the connection's share being current.
    static Share shareOf (const Caller& caller, Share current);
    // Under m_mutex:
    Holding* holdingOf (Share share, const std::string& address);
    // Descriptors below the open-file limit that a connection of the share leaves free.
    long descriptorsLeft (Share share, long limit) const;
    bool roomIn (Share share, const std::string& address, int fd, long limit);
    void take (Session& session, Share share);
    void letGo (Session& session);
    // The connection that makes room for a newcomer (its place let go): a stranger address's
    // waiting longest, of the addresses that hold most (more than the newcomer's holds); or the
    // page's reserve's oldest not proven the page's yet, waiting for its head.
    std::shared_ptr<Session> strangerToEnd (std::size_t newcomerHolds);
    // A paired remote's address's connection waiting longest for a head.
    std::shared_ptr<Session> pairedToEnd (const std::string& address);
    std::shared_ptr<Session> reservedToEnd();
    std::shared_ptr<Session> lockSession (Session* session);
    // The session waits for a request's head (or lingers): it may give way to a newcomer. Kept in
    // the order it began to wait.
    void waitForHeadLocked (Session& session);
    // For the sessions (each takes m_mutex):
    void waitForHead (Session& session);
    bool headCame (Session& session); // false when the session's place was let go meanwhile
    // Moves the connection to its caller's share; false when there is no room there.
    bool holdFor (Session& session, const Caller& caller);
    bool reserveBody (Session& session, std::size_t bytes);
    // The session's request and its answer went (freedBytes: what they held): its body leaves the
    // bodies in flight.
    void doneWith (Session& session, std::size_t freedBytes);
    void releaseBody (Session& session); // under m_mutex
    // Freed memory is given back to the system a second from now (once, however often asked
    // meanwhile); under m_mutex.
    void giveBackSoon();

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads; // under m_mutex
    const ConnectionLimits m_limits;
    struct Acceptor;
    std::unique_ptr<Acceptor> m_acceptor;
    int m_listening = -1;
    std::string m_baseUri;

    std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    Handler m_handler;
    Decide m_decide;
    DecideAt m_decideAt;
    Written m_written;
    int m_calls = 0;               // handler or decision calls under way
    std::size_t m_threadsDone = 0; // I/O threads whose run has returned
    bool m_accepting = false;
    bool m_acceptorClosed = false;
    bool m_closed = false; // the threads have stopped: nothing is posted any more
    std::map<Session*, std::weak_ptr<Session>> m_sessions;
    std::map<std::string, Holding> m_strangersAt; // by address
    std::map<std::string, Holding> m_pairedAt;    // by address
    Holding m_thisComputer;
    Holding m_page;
    std::size_t m_strangers = 0;                   // connections held by strangers together
    std::uint64_t m_waitNumber = 0;                // orders the waiting connections
    std::size_t m_bodies = 0;                      // bytes of request bodies in flight
    std::map<std::string, std::size_t> m_bodiesAt; // the same, by address
    std::size_t m_open = 0;                        // connections whose socket is open
    std::size_t m_mostOpen = 0;                    // the most open at once since memory was last given back
    std::size_t m_freedBytes = 0;                  // what requests and answers held since then
    bool m_givingBack = false;                     // a give-back is on its way (the acceptor's timer)
    int m_reserve = -1; // a descriptor given up to accept (and end) one connection when none is left
};

namespace ServiceSockets
{
// The soft limit of open files raised to the hard one (logged); the soft limit now. Programs the
// process starts afterwards get the soft limit it had before (a program that uses select() breaks
// with descriptors numbered 1024 and above).
long raiseOpenFileLimit();
} // namespace ServiceSockets
