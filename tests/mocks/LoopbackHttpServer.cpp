/*
 * Runs a blocking HTTP server on one background thread. The constructor binds and listens before
 * it starts that thread; serve() then accepts one connection at a time, and handle() reads the
 * request, records it, asks the handler for a reply and writes it in the framing the reply names.
 * A connection carries a single exchange and is then closed. The request list is guarded by a
 * mutex, while the stop flag and the counters are atomics, so a test thread can read results while
 * an exchange is running. The destructor raises the stop flag and joins the thread before it
 * closes the listening socket.
 */
#include "LoopbackHttpServer.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace harbell::mocks
{
bool sendAll (int fd, const char* data, size_t n)
{
    while (n > 0)
    {
        // send() may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; without it SIGPIPE could end the test process.
        const ssize_t sent = ::send (fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        n -= (size_t) sent;
    }
    return true;
}

namespace
{
const char* reasonFor (int status)
{
    switch (status)
    {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

/** The client closed its end (what it sent beyond the request is left unread). */
bool clientLeft (int fd)
{
    pollfd p{ fd, POLLIN, 0 };
    if (::poll (&p, 1, 0) <= 0)
        return false;
    // poll() reports these two even though only POLLIN was asked for.
    if ((p.revents & (POLLHUP | POLLERR)) != 0)
        return true;
    char c = 0;
    // A readable socket holds either unread bytes or the end of the stream, and recv() gives 0
    // just for the latter. The peek leaves a pending byte in place.
    return ::recv (fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}
} // namespace

LoopbackHttpServer::LoopbackHttpServer (Handler handler) : m_handler (std::move (handler))
{
    m_listen = ::socket (AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt (m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide;
    // getsockname() below reads back the one chosen.
    addr.sin_port = 0;
    ::bind (m_listen, reinterpret_cast<sockaddr*> (&addr), sizeof (addr));
    socklen_t len = sizeof (addr);
    ::getsockname (m_listen, reinterpret_cast<sockaddr*> (&addr), &len);
    m_port = ntohs (addr.sin_port);
    ::listen (m_listen, 16);
    // Started last, once m_listen and m_port are set and every member is constructed, including
    // m_lock and m_requests, which are declared after m_thread. Clients that connect before the
    // first accept() wait in the listen backlog.
    m_thread = std::thread ([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Must come before the join, since serve() ends only on this flag. The socket is closed after
    // the join, so the thread cannot poll a descriptor that is already closed.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close (m_listen);
}

std::string LoopbackHttpServer::url (const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string (m_port) + path;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    return m_requests;
}

void LoopbackHttpServer::serve()
{
    while (! m_stop)
    {
        pollfd p{ m_listen, POLLIN, 0 };
        // The 50 ms limit is what makes an idle server look at m_stop again.
        if (::poll (&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept (m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        // handle() returns from many places, so the descriptor is closed here for all of them.
        // That close also marks the end of a body sent without a length.
        handle (fd);
        ::close (fd);
    }
}

void LoopbackHttpServer::handle (int fd)
{
    std::string head;
    char buf[4096];
    while (head.find ("\r\n\r\n") == std::string::npos && head.size() < 65536)
    {
        pollfd p{ fd, POLLIN, 0 };
        // A client that is silent for 2 s, or closes before the blank line, is dropped with no
        // recorded request and no call to the handler.
        if (::poll (&p, 1, 2000) <= 0)
            return;
        const ssize_t got = ::recv (fd, buf, sizeof (buf), 0);
        if (got <= 0)
            return;
        head.append (buf, (size_t) got);
    }
    Request request;
    const auto lineEnd = head.find ("\r\n");
    const std::string first = head.substr (0, lineEnd);
    // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, which gives the 6 characters "/a?b=1".
    const auto sp1 = first.find (' '), sp2 = first.rfind (' ');
    request.method = first.substr (0, sp1);
    request.path = sp2 > sp1 ? first.substr (sp1 + 1, sp2 - sp1 - 1) : "";
    size_t pos = lineEnd + 2;
    while (pos < head.size())
    {
        const auto end = head.find ("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const std::string line = head.substr (pos, end - pos);
        const auto colon = line.find (':');
        if (colon != std::string::npos)
        {
            std::string name = line.substr (0, colon);
            std::transform (name.begin(), name.end(), name.begin(),
                            [] (unsigned char c) { return (char) std::tolower (c); });
            std::string value = line.substr (colon + 1);
            value.erase (0, value.find_first_not_of (' '));
            // A header sent twice keeps its last value.
            request.headers[name] = value;
        }
        pos = end + 2;
    }
    const auto headEnd = head.find ("\r\n\r\n") + 4;
    // One recv() can bring the start of the body along with the headers; those bytes are kept here
    // and count towards Content-Length.
    request.body = head.substr (std::min (headEnd, head.size()));
    const auto length = request.headers.find ("content-length");
    const size_t wanted =
        length != request.headers.end() ? (size_t) std::strtoull (length->second.c_str(), nullptr, 10) : 0;
    while (request.body.size() < wanted && request.body.size() < (1u << 20))
    {
        pollfd p{ fd, POLLIN, 0 };
        // A body that stalls for 2 s is kept as far as it came, and the request is still recorded
        // and answered.
        if (::poll (&p, 1, 2000) <= 0)
            break;
        const ssize_t got = ::recv (fd, buf, sizeof (buf), 0);
        if (got <= 0)
            break;
        request.body.append (buf, (size_t) got);
    }
    {
        // Recorded before the reply is made, so a request shows up even if its client gives up
        // waiting. The block releases the lock before the handler runs, so a handler may call
        // requests() without a deadlock.
        std::lock_guard<std::mutex> guard (m_lock);
        m_requests.push_back (request);
    }

    const Reply reply = m_handler (request);
    // A pause (a service that does not answer, a slow body) ends when the server stops; false when
    // the client left meanwhile.
    const auto pause = [this, fd] (int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (ms);
        // Works in 10 ms steps so that a stop or a departed client ends a long wait early. With 0
        // ms the loop is skipped and the client is not checked.
        while (std::chrono::steady_clock::now() < until && ! m_stop)
        {
            if (clientLeft (fd))
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return true;
    };
    if (! pause (reply.delayMs))
    {
        ++m_leftBeforeTheAnswer;
        return;
    }
    // pause() returns true on a stop as well, so the two cases are told apart here and a stop is
    // not counted as a client leaving.
    if (m_stop)
        return;
    std::string out = "HTTP/1.1 " + std::to_string (reply.status) + " " + reasonFor (reply.status) + "\r\n";
    for (const auto& h : reply.headers)
        out += h.first + ": " + h.second + "\r\n";
    const bool headOnly = request.method == "HEAD";
    switch (reply.framing)
    {
        case Reply::Framing::length:
            // Announces the full body even when cutAfter is smaller: 1000 bytes cut after 300
            // still promise 1000, which is how the client can notice the loss.
            out += "Content-Length: " + std::to_string (reply.body.size()) + "\r\n";
            break;
        case Reply::Framing::lengthLowerCase:
            out += "content-length: " + std::to_string (reply.body.size()) + "\r\n";
            break;
        case Reply::Framing::chunked:
            out += "Transfer-Encoding: chunked\r\n";
            break;
        case Reply::Framing::closeDelimited:
            break;
    }
    out += "Connection: close\r\n\r\n";
    if (! sendAll (fd, out.data(), out.size()))
    {
        ++m_leftBeforeTheAnswer;
        return;
    }
    ++m_answered;
    if (headOnly)
        return;

    // The default cutAfter is npos, so the minimum is then the whole body.
    const size_t bodyEnd = std::min (reply.body.size(), reply.cutAfter);
    const size_t slice = 65536;
    // A body of 150000 bytes goes out as 65536, 65536 and 18928.
    for (size_t at = 0; at < bodyEnd && ! m_stop; at += slice)
    {
        const size_t n = std::min (slice, bodyEnd - at);
        if (reply.framing == Reply::Framing::chunked)
        {
            char size[32];
            // Chunk sizes are hexadecimal: a full slice of 65536 bytes is announced as "10000".
            std::snprintf (size, sizeof (size), "%zx\r\n", n);
            if (! sendAll (fd, size, std::strlen (size)) || ! sendAll (fd, reply.body.data() + at, n) ||
                ! sendAll (fd, "\r\n", 2))
            {
                ++m_leftDuringTheBody;
                return;
            }
        }
        else if (! sendAll (fd, reply.body.data() + at, n))
        {
            ++m_leftDuringTheBody;
            return;
        }
        // The pause follows the last slice too, and so delays the final chunk or the close.
        if (! pause (reply.chunkPauseMs))
        {
            ++m_leftDuringTheBody;
            return;
        }
    }
    // A chunked body shortened by cutAfter gets no final zero chunk, so the client sees it as
    // incomplete.
    if (reply.framing == Reply::Framing::chunked && bodyEnd == reply.body.size())
        sendAll (fd, "0\r\n\r\n", 5);
}
} // namespace harbell::mocks
