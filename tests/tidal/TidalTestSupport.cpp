#include "TidalTestSupport.h"

#include "core/CAppSettings.h"

#include <X11/Xlib.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// A bare X server without a window manager lacks the atoms of the window-manager protocols, and
// JUCE's window code reads windows' properties through them; a window manager would have made
// them. They are made here before the program opens its display (JUCE reads them once then);
// the connection stays open for the whole run (held here), as a server left without clients
// resets and forgets its atoms.
Display* const atomsConnection = []
{
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return display;
    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                              "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
        XInternAtom (display, name, False);
    XFlush (display);
    return display;
}();
} // namespace

void runThreadToItsEnd (juce::Thread& worker)
{
    worker.startThread();
    while (worker.isThreadRunning())
        juce::Thread::sleep (5);
}

void runBeside (const std::function<void()>& work, const std::function<void()>& use)
{
    std::atomic<bool> done{ false };
    std::atomic<int> uses{ 0 };
    std::thread user (
        [&]
        {
            while (! done.load())
            {
                use();
                ++uses;
                std::this_thread::yield();
            }
        });
    std::thread worker (
        [&]
        {
            work();
            done = true;
        });
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return done.load(); }, 60000));
    worker.join();
    done = true;
    user.join();
    EXPECT_GT (uses.load(), 0);
}

bool waitFor (const std::function<bool()>& ready)
{
    const auto ceiling = juce::Time::getMillisecondCounter() + 30000;
    while (! ready())
    {
        if (juce::Time::getMillisecondCounter() > ceiling)
            return false;
        juce::Thread::sleep (2);
    }
    return true;
}

bool deliverPendingMessages()
{
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    return harbell::test::pumpUntil ([delivered] { return delivered->load(); }, 30000);
}

bool xDisplayReady()
{
    return atomsConnection != nullptr;
}

void TidalFixture::SetUp()
{
    mock = std::make_unique<harbell::mocks::TidalCatalogueMock>();
    harbell::mocks::TidalCatalogueMock::Account account;
    account.password = kPassword;
    mock->addAccount (kUser, account);
    TidalEndpoints endpoints;
    endpoints.apiBase = endpoints.imageBase = endpoints.artistPictureBase = endpoints.compositionBase =
        str (mock->base());
    setTidalEndpoints (endpoints);
    auto* settings = CAppSettings::getInstance();
    settings->setTidalUserName (kUser);
    settings->setTidalPassword (kPassword);
    settings->setFeatureTidalEnabled (true);
    settings->setStreamQualityLevel ("LOSSLESS");
    settings->setHighestStreamQualityLevel ("LOSSLESS");
    settings->setActivationValid (false);
    setTidalNoticeHook (
        [this] (TidalNoticeKind kind, const juce::String& title, const juce::String& text)
        {
            const std::lock_guard<std::mutex> guard (m_noticeLock);
            m_notices.push_back ({ kind, title, text });
        });
}

void TidalFixture::TearDown()
{
    setTidalNoticeHook ({});
    setTidalEndpoints (TidalEndpoints());
    mock.reset();
}

std::vector<TidalFixture::Notice> TidalFixture::notices() const
{
    const std::lock_guard<std::mutex> guard (m_noticeLock);
    return m_notices;
}

void TidalFixture::pointAtClosedPort()
{
    // Bind an ephemeral port and keep it bound without listening: connections to it are refused,
    // and no other program (a parallel test's server) can take the port meanwhile. The socket
    // stays open until the test program ends.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ::bind (fd, (sockaddr*) &address, sizeof (address));
    socklen_t length = sizeof (address);
    ::getsockname (fd, (sockaddr*) &address, &length);
    const int port = ntohs (address.sin_port);
    TidalEndpoints endpoints;
    endpoints.apiBase = "http://127.0.0.1:" + juce::String (port);
    setTidalEndpoints (endpoints);
}

harbell::mocks::LoopbackHttpServer::Reply jsonReply (const std::string& body, int status)
{
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

std::string catalogueAlbumItem (int id)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + R"(,"title":"Album )" + n + R"(","cover":"aa-)" + n + "\"}";
}

std::string trackJson (int id, bool withCover)
{
    const auto n = std::to_string (id);
    std::string album = withCover ? R"({"title":"Album )" + n + R"(","id":)" + std::to_string (900 + id) +
                                        R"(,"cover":"ab-cd-)" + n + R"("})"
                                  : R"({"title":"Album )" + n + R"(","id":)" + std::to_string (900 + id) + "}";
    return R"({"id":)" + n + R"(,"title":"Track )" + n + R"(","url":"http://www.example.invalid/track/)" + n +
           R"(","duration":)" + std::to_string (100 + id) + R"(,"audioQuality":"LOSSLESS","allowStreaming":true,)" +
           R"("artist":{"name":"Artist )" + n + R"(","id":)" + std::to_string (500 + id) + R"(},"album":)" + album +
           "}";
}
