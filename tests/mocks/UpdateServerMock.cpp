/*
 * Answers HTTP requests on a loopback socket from one background thread, started only once the
 * socket listens, so clients can connect as soon as the constructor returns. For each connection
 * the thread reads the request head, logs the path, looks it up and replies. The file table and
 * request log are shared with the callers' threads under one mutex.
 */
#include "UpdateServerMock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace harbell::mocks
{
UpdateServerMock::UpdateServerMock()
{
    m_listen = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        throw std::runtime_error ("socket");

    int one = 1;
    ::setsockopt (m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (::bind (m_listen, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (m_listen, 8) != 0)
        throw std::runtime_error ("bind/listen");

    socklen_t length = sizeof (address);
    ::getsockname (m_listen, reinterpret_cast<sockaddr*> (&address), &length);
    m_port = ntohs (address.sin_port);
    m_thread = std::thread ([this] { serve(); });
}

UpdateServerMock::~UpdateServerMock()
{
    // Set before the shutdown, so a poll woken by it finds the flag. The descriptor is closed only
    // after the join, as the thread still uses it.
    m_stop = true;
    ::shutdown (m_listen, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    ::close (m_listen);
}

void UpdateServerMock::setFile (const std::string& path, File file)
{
    std::lock_guard<std::mutex> lock (m_lock);
    m_files[path] = std::move (file);
}

std::string UpdateServerMock::base() const
{
    return "http://127.0.0.1:" + std::to_string (m_port);
}

std::vector<std::string> UpdateServerMock::requests() const
{
    std::lock_guard<std::mutex> lock (m_lock);
    return m_requests;
}

void UpdateServerMock::serve()
{
    while (! m_stop)
    {
        // The 100 ms timeout bounds how long an idle thread takes to notice m_stop.
        pollfd p{ m_listen, POLLIN, 0 };
        if (::poll (&p, 1, 100) <= 0)
            continue;
        const int fd = ::accept4 (m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        handle (fd);
        ::close (fd);
    }
}

void UpdateServerMock::handle (int fd)
{
    std::string request;
    char buffer[4096];
    // The head may arrive in pieces; 2 seconds without data drops the connection unanswered.
    while (request.find ("\r\n\r\n") == std::string::npos && request.size() < 65536)
    {
        pollfd p{ fd, POLLIN, 0 };
        if (::poll (&p, 1, 2000) <= 0)
            return;
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            return;
        request.append (buffer, (size_t) n);
    }

    const auto firstSpace = request.find (' ');
    const auto secondSpace = request.find (' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    // "GET /a.zip HTTP/1.1" has spaces at 3 and 10, so this takes 6 characters from 4: "/a.zip".
    auto path = request.substr (firstSpace + 1, secondSpace - firstSpace - 1);

    File file;
    bool found = false;
    {
        // The file is copied out so that a slow send doesn't hold the lock; unknown paths are
        // logged too.
        std::lock_guard<std::mutex> lock (m_lock);
        m_requests.push_back (path);
        auto it = m_files.find (path);
        if (it != m_files.end())
        {
            file = it->second;
            found = true;
        }
    }

    std::string head;
    if (! found)
    {
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        file.body.clear();
    }
    else
    {
        // With a 10-byte body and 100 announced, the client gets 10 bytes, then the end of the
        // stream.
        const long long announced = file.announcedLength >= 0 ? file.announcedLength : (long long) file.body.size();
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string (announced) + "\r\nConnection: close\r\n\r\n";
    }

    auto sendAll = [fd] (const char* data, size_t size)
    {
        while (size > 0)
        {
            // MSG_NOSIGNAL turns a client's hang-up into a failed send instead of a SIGPIPE that
            // would end the test process.
            const auto n = ::send (fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= (size_t) n;
        }
        return true;
    };

    if (sendAll (head.data(), head.size()))
        sendAll (file.body.data(), file.body.size());
    ::shutdown (fd, SHUT_WR);
}
} // namespace harbell::mocks
