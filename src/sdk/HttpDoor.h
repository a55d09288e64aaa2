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
// - a stranger's connection (neither this computer nor a paired remote) is ended at its accept
//   when its address holds perAddress already, when strangers together hold strangers, or when
//   the process has fewer than descriptorsKept descriptors left below its open-file limit: those
//   stay for this computer's page, paired remotes and the program's files;
// - who sends a request is decided once, at its head (the service's decision, a Caller), before
//   a byte of its body is read: a caller that may send no body (a stranger, a refused page) whose
//   request announces one, or uses another method than GET, is refused there, so that nothing a
//   stranger sends makes the process hold more than its head. `Expect: 100-continue` is answered
//   for a body that will be read.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

    std::size_t connectionCount();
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
    void closed (const std::string* strangerAddress);
    void ended (Session* session);
    std::vector<std::shared_ptr<Session>> sessions();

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
    std::map<std::string, std::size_t> m_strangersByAddress;
    std::size_t m_strangers = 0;
    std::size_t m_open = 0; // connections whose socket is open
    int m_reserve = -1;     // a descriptor given up to accept (and end) one connection when none is left
};

namespace ServiceSockets
{
// The soft limit of open files raised to the hard one (logged); the soft limit now. Programs the
// process starts afterwards get the soft limit it had before (a program that uses select() breaks
// with descriptors numbered 1024 and above).
long raiseOpenFileLimit();
} // namespace ServiceSockets
