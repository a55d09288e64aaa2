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
//   stay for this computer's page, paired remotes and the program's files.
// An error answer is followed by the end of the connection: what the client still sends is read
// and thrown away for 2 s and 16 MiB at most (nothing of it kept), so that its answer is not lost
// to a reset while it is still sending.
//
// One request at a time per connection: the next is read once the answer went out.

#include "ConnectionLimits.h"

#include <cpprest/http_msg.h>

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

class HttpDoor : public std::enable_shared_from_this<HttpDoor>
{
public:
    using Handler = std::function<void (web::http::http_request)>;
    using Trusted = std::function<bool (const std::string&)>;

    // handler: called with each whole request, on a thread of the HTTP library's pool (it may
    // reply later, from any thread). trusted(address): this computer or a paired remote.
    // (The door runs an I/O service of its own: Boost.Asio's code inlined into this library
    // cannot drive the HTTP library's sockets' service, whose per-thread state is its own copy.)
    HttpDoor (ConnectionLimits limits, Handler handler, Trusted trusted);
    ~HttpDoor();
    HttpDoor (const HttpDoor&) = delete;
    HttpDoor& operator= (const HttpDoor&) = delete;

    // Binds host (an address; empty or "0.0.0.0" for every IPv4 interface) and port, and begins to
    // accept. Throws std::exception when it cannot.
    void open (const std::string& host, int port);

    // The port takes no connection any more; connections waiting for a request end now, those
    // whose answer was given end once it went out, and those whose request is still being handled
    // end with their answer (or now, when force).
    void endConnections (bool force);
    // Waits until every connection's socket is closed, at most limit; true when they are.
    bool waitUntilEnded (std::chrono::milliseconds limit);
    // The handler is called no more, and no call of it is under way once close returns (it waits
    // at most limit for one that is; false then).
    bool close (std::chrono::milliseconds limit);

    std::size_t connectionCount();
    int listeningDescriptor() const { return m_listening; }

    struct Session;

private:
    friend struct Session;
    void accept();
    void admit (boost::asio::ip::tcp::socket socket);
    void dispatch (web::http::http_request request);
    void closed (const std::string* strangerAddress);
    void ended (Session* session);

    boost::asio::io_context m_io;
    const ConnectionLimits m_limits;
    struct Acceptor;
    std::unique_ptr<Acceptor> m_acceptor;
    int m_listening = -1;
    std::string m_baseUri;

    std::mutex m_mutex; // everything below
    std::condition_variable m_changed;
    Handler m_handler;
    Trusted m_trusted;
    int m_calls = 0; // handler or trusted calls under way
    bool m_accepting = false;
    std::map<Session*, std::weak_ptr<Session>> m_sessions;
    std::map<std::string, std::size_t> m_strangersByAddress;
    std::size_t m_strangers = 0;
    std::size_t m_open = 0; // connections whose socket is open
    int m_reserve = -1;     // a descriptor given up to accept (and end) one connection when none is left
};

namespace ServiceSockets
{
// The soft limit of open files raised to the hard one (logged); the soft limit now.
long raiseOpenFileLimit();
} // namespace ServiceSockets
