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

// The service as the tests see it: what is the service's own, they reach through this subclass.
class TestService : public VeloraRestService
{
public:
    using VeloraRestService::callerOf;
    using VeloraRestService::disconnect;
    using VeloraRestService::getAlbums;
    using VeloraRestService::getArtists;
    using VeloraRestService::getArtwork;
    using VeloraRestService::getEQPreset;
    using VeloraRestService::getGVLPreset;
    using VeloraRestService::getHPPreset;
    using VeloraRestService::getKTPreset;
    using VeloraRestService::getPlaylists;
    using VeloraRestService::getTracks;
    using VeloraRestService::handleRequest;
    using VeloraRestService::Init;
    using VeloraRestService::m_albumAnswer;
    using VeloraRestService::m_artistAnswer;
    using VeloraRestService::m_artworkLocationAnswer;
    using VeloraRestService::m_clockForTests;
    using VeloraRestService::m_closeWaitHookForTests;
    using VeloraRestService::m_connectionLimits;
    using VeloraRestService::m_devicesAnswer;
    using VeloraRestService::m_door;
    using VeloraRestService::m_downloadLocationAnswer;
    using VeloraRestService::m_downloadStatusAnswer;
    using VeloraRestService::m_eqPresetAnswer;
    using VeloraRestService::m_equalizerListeners;
    using VeloraRestService::m_gvlListeners;
    using VeloraRestService::m_gvlPresetAnswer;
    using VeloraRestService::m_heartbeatAnswer;
    using VeloraRestService::m_historyAnswer;
    using VeloraRestService::m_hpListeners;
    using VeloraRestService::m_hpPresetAnswer;
    using VeloraRestService::m_itemsForSkuAnswer;
    using VeloraRestService::m_ktListeners;
    using VeloraRestService::m_ktPresetAnswer;
    using VeloraRestService::m_libraryListeners;
    using VeloraRestService::m_localLibraryText;
    using VeloraRestService::m_loginAnswer;
    using VeloraRestService::m_notifier;
    using VeloraRestService::m_nowPlayingAnswer;
    using VeloraRestService::m_optionsAnswer;
    using VeloraRestService::m_pairing;
    using VeloraRestService::m_placeForTests;
    using VeloraRestService::m_playbackListeners;
    using VeloraRestService::m_playlistAnswer;
    using VeloraRestService::m_playStateAnswer;
    using VeloraRestService::m_remoteListeners;
    using VeloraRestService::m_replyGate;
    using VeloraRestService::m_responseMutex;
    using VeloraRestService::m_scanProgressAnswer;
    using VeloraRestService::m_searchAnswer;
    using VeloraRestService::m_settingsListeners;
    using VeloraRestService::m_statusChanged;
    using VeloraRestService::m_statusCondition;
    using VeloraRestService::m_statusMutex;
    using VeloraRestService::m_statusPollHookForTests;
    using VeloraRestService::m_statusPollParkedHookForTests;
    using VeloraRestService::m_statusReplyHookForTests;
    using VeloraRestService::m_statusWaitForTests;
    using VeloraRestService::m_wholeStateHookForTests;
    using VeloraRestService::m_yearsAnswer;
    using VeloraRestService::readAnswer;
    using VeloraRestService::readStashText;
    using VeloraRestService::RequestAnswers;
    using VeloraRestService::resetSearchAnswer;
    using VeloraRestService::routeTablePaths;
    using VeloraRestService::servicePort;
    using VeloraRestService::setArtworkCache;
    using VeloraRestService::StatusChanges;
    using VeloraRestService::statusSnapshot;
    using VeloraRestService::takeStatus;
    using VeloraRestService::VeloraRestService;
};

namespace velora
{
namespace test
{

// A service of its own for each test, with a DNS-SD publisher that answers `status` without
// touching a daemon.
inline std::unique_ptr<TestService> makeService (int status = 0)
{
    auto notifier = std::make_shared<BonjourNotifier> ([status] (const DnsSdRegistration&) { return status; });
    return std::make_unique<TestService> (notifier);
}

// A port of 127.0.0.1 that nothing listens on now.
// Hands a request made in memory to the service as its listener does: its caller decided by the
// service's one decision, from the request's peer address and what it proves.
inline void handleAsTheDoor (TestService& service, web::http::http_request request)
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
