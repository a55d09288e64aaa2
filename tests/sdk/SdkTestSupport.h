#pragma once

#include "BonjourNotifier.h"
#include "VeloraRestService.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace velora
{
namespace test
{

// A service of its own for each test, with a DNS-SD publisher that answers `status` without
// touching a daemon.
inline std::unique_ptr<VeloraRestService> makeService (int status = 0)
{
    auto notifier = std::make_shared<BonjourNotifier> ([status] (const DnsSdRegistration&) { return status; });
    return std::make_unique<VeloraRestService> (notifier);
}

// A port of 127.0.0.1 that nothing listens on now.
// Hands a request made in memory to the service as its listener does: its caller decided by the
// service's one decision, from the request's peer address and what it proves.
inline void handleAsTheDoor (VeloraRestService& service, web::http::http_request request)
{
    const auto caller = service.callerOf (request);
    service.handleRequest (std::move (request), caller);
}

inline int freePort()
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    int port = 0;
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0 &&
        ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) == 0)
        port = ntohs (address.sin_port);
    ::close (fd);
    return port;
}

// While one lives, a service that starts listening binds 127.0.0.1 at a port nothing used when
// it was made; the port setting and the bind address are put back when it goes.
class LoopbackPort
{
public:
    LoopbackPort() : m_saved (mServicePort)
    {
        ::setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
        mServicePort = freePort();
    }
    ~LoopbackPort()
    {
        mServicePort = m_saved;
        ::unsetenv ("VELORA_SDK_BIND_ADDRESS");
    }
    LoopbackPort (const LoopbackPort&) = delete;
    LoopbackPort& operator= (const LoopbackPort&) = delete;

private:
    int m_saved;
};

inline std::string json (const web::json::value& v)
{
    return utility::conversions::to_utf8string (v.serialize());
}

// Runs a shell command; its standard output as text, its exit code in `exitCode` (-1 when it did
// not run or did not exit normally).
inline std::string runAndCapture (const std::string& command, int& exitCode)
{
    std::string output;
    FILE* pipe = popen (command.c_str(), "r");
    if (pipe == nullptr)
    {
        exitCode = -1;
        return output;
    }
    char buffer[256];
    while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
        output += buffer;
    const int status = pclose (pipe);
    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return output;
}

// A private folder for files a test writes; removed with the object.
class TempFolder
{
public:
    TempFolder()
    {
        std::string base = "/tmp";
        if (const char* t = std::getenv ("HARBELL_TEST_TMP"))
        {
            base = t;
            std::system (("mkdir -p '" + base + "'").c_str());
        }
        std::string pattern = base + "/sdk-XXXXXX";
        std::vector<char> buffer (pattern.begin(), pattern.end());
        buffer.push_back ('\0');
        if (mkdtemp (buffer.data()) != nullptr)
            m_path = buffer.data();
    }
    ~TempFolder()
    {
        if (! m_path.empty())
            std::system (("rm -rf '" + m_path + "'").c_str());
    }
    std::string file (const std::string& name, const std::string& content) const
    {
        const std::string path = m_path + "/" + name;
        std::ofstream out (path, std::ios::binary);
        out << content;
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace test
} // namespace velora
