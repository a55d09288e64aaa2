#pragma once

// What the tests of the door's limits share: a raw client connection from a loopback address of
// the test's choice, and a service whose places say that only 127.0.0.1 is this computer (every
// other loopback address is another host), with a remote paired at an address of the test's.

#include "HttpDoor.h"
#include "ServiceFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace velora
{
namespace test
{
// A client connection from a loopback address of the test's choice (127.0.0.2 is a stranger here:
// only 127.0.0.1 counts as this computer).
class Client
{
public:
    Client (int port, const char* from, int ownPort = 0)
    {
        m_fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons (static_cast<uint16_t> (ownPort));
        ::inet_pton (AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons (static_cast<uint16_t> (port));
        server.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (::bind (m_fd, reinterpret_cast<sockaddr*> (&local), sizeof (local)) != 0 ||
            ::connect (m_fd, reinterpret_cast<sockaddr*> (&server), sizeof (server)) != 0)
        {
            ::close (m_fd);
            m_fd = -1;
        }
    }
    ~Client()
    {
        if (m_fd >= 0)
            ::close (m_fd);
    }
    Client (const Client&) = delete;
    Client& operator= (const Client&) = delete;

    bool connected() const { return m_fd >= 0; }

    int localPort() const
    {
        sockaddr_in own{};
        socklen_t length = sizeof (own);
        return ::getsockname (m_fd, reinterpret_cast<sockaddr*> (&own), &length) == 0 ? ntohs (own.sin_port) : -1;
    }

    // The client has nothing more to send (its write side ends; it still reads).
    void finishSending() { ::shutdown (m_fd, SHUT_WR); }

    bool send (const std::string& bytes)
    {
        return ::send (m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t> (bytes.size());
    }

    // One kept-alive GET; the status of its answer, 0 when the connection ended first.
    int get (const std::string& target)
    {
        if (! send ("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            return 0;
        return answer();
    }

    // The status of the next answer read (its head in head, its body in body), 0 when the connection
    // ended first.
    int answer()
    {
        std::string reply;
        head.clear();
        body.clear();
        const auto end = Clock::now() + std::chrono::seconds (10);
        while (Clock::now() < end)
        {
            const auto headEnd = reply.find ("\r\n\r\n");
            if (headEnd != std::string::npos)
            {
                std::size_t length = 0;
                const auto at = reply.find ("Content-Length: ");
                if (at != std::string::npos && at < headEnd)
                    length = std::stoul (reply.substr (at + 16));
                if (reply.size() >= headEnd + 4 + length)
                {
                    head = reply.substr (0, headEnd);
                    body = reply.substr (headEnd + 4, length);
                    return std::stoi (reply.substr (9, 3));
                }
            }
            pollfd p{ m_fd, POLLIN, 0 };
            if (::poll (&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv (m_fd, buffer, sizeof (buffer), 0);
            if (n <= 0)
                return 0;
            reply.append (buffer, static_cast<std::size_t> (n));
        }
        return 0;
    }

    // True once the service has ended the connection (it reads the end, or an error).
    bool endedWithin (std::chrono::milliseconds limit)
    {
        pollfd p{ m_fd, POLLIN | POLLRDHUP, 0 };
        if (::poll (&p, 1, static_cast<int> (limit.count())) <= 0)
            return false;
        char buffer[256];
        return ::recv (m_fd, buffer, sizeof (buffer), MSG_DONTWAIT) <= 0;
    }
    // The connection is still open now (the service has not ended it).
    bool open() { return ! endedWithin (std::chrono::milliseconds (0)); }

    std::string head; // of the last answer read
    std::string body;

private:
    int m_fd = -1;
};

class SdkConnectionLimits : public ServiceTest
{
protected:
    void start (ConnectionLimits limits)
    {
        service->m_connectionLimits = limits;
        service->m_placeForTests = [] (const std::string& address)
        { return address == "127.0.0.1" ? RequestTrust::Place::loopback : RequestTrust::Place::elsewhere; };
        service->startListening();
        port = service->getListeningPort();
        ASSERT_GT (port, 0);
    }

    // A new connection that has had one answer (so the service has it): 200 for this computer and
    // a paired remote (target names its token), 403 for a stranger, which may read nothing.
    std::unique_ptr<Client> answered (const char* from, const std::string& target = "/debug")
    {
        auto client = std::make_unique<Client> (port, from);
        EXPECT_TRUE (client->connected());
        EXPECT_NE (client->get (target), 0) << from;
        return client;
    }

    // Pairs a remote at the address with the code; its token. The connection it announced itself
    // on (a stranger's, without the token) is let go by the service before this returns: it would
    // hold a stranger's place of the address for a while.
    std::string pair (const char* from, int code)
    {
        std::string token;
        {
            Client remote (port, from);
            const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Phone&version=1";
            EXPECT_EQ (remote.get (announce), 200);
            Capabilities capabilities{};
            service->authenticate (code, "Harbell", capabilities);
            EXPECT_EQ (remote.get (announce), 200);
            const auto reply = web::json::value::parse (remote.body);
            token = utility::conversions::to_utf8string (
                reply.at (utility::conversions::to_string_t ("token")).as_string());
        }
        // Counted at its address: a stranger's connection elsewhere may have given way to it.
        EXPECT_TRUE (
            waitFor ([&] { return service->m_door->connectionCountAt (from) == 0; }, std::chrono::seconds (10)))
            << "the announcing connection stayed";
        return token;
    }

    int port = 0;
};

} // namespace test
} // namespace velora
