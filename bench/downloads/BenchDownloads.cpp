// bench_downloads: the download queue (one instance per file, the start gate letting at most
// kUserMaxDownloads run) fetching 100 files from a loopback server that caps each connection's
// bandwidth, at 1, 2, 4 and 8 concurrent downloads, against curl fetching the same files with the
// same parallelism (--parallel-max) in the same run. Each case prints both wall times, the
// throughput ratio (queue / curl), the queue's peak thread count and the CPU it used, and the CPU
// the queue burns while all but one instance wait at the gate.
//
// Options: --files N (100), --kib K (128, size of each file), --rate K (2048, KiB/s per connection).

#include "LoopbackHttpServer.h"
#include "core/CAppSettings.h"
#include "tavo/CDownloadManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

/** Serves GET /f/<n> with the same body, one thread per connection, each connection held to a
    byte rate (slices of 16 KiB with a pause after each). */
class CappedServer
{
public:
    CappedServer (std::string body, double bytesPerSecond) : m_body (std::move (body)), m_rate (bytesPerSecond)
    {
        m_listen = ::socket (AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt (m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof (one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
        socklen_t len = sizeof (addr);
        if (::bind (m_listen, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0 ||
            ::listen (m_listen, 128) != 0 || ::getsockname (m_listen, reinterpret_cast<sockaddr*> (&addr), &len) != 0)
        {
            std::perror ("bench_downloads: server");
            std::exit (1);
        }
        m_port = ntohs (addr.sin_port);
        m_acceptor = std::thread ([this] { acceptLoop(); });
    }

    ~CappedServer()
    {
        m_stop = true;
        m_acceptor.join();
        ::close (m_listen);
        const std::lock_guard<std::mutex> lock (m_lock);
        for (auto& t : m_workers)
            t.join();
    }

    std::string url (int n) const { return "http://127.0.0.1:" + std::to_string (m_port) + "/f/" + std::to_string (n); }

private:
    void acceptLoop()
    {
        while (! m_stop)
        {
            pollfd p{ m_listen, POLLIN, 0 };
            if (::poll (&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept (m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            const std::lock_guard<std::mutex> lock (m_lock);
            m_workers.emplace_back (
                [this, fd]
                {
                    serve (fd);
                    ::close (fd);
                });
        }
    }

    void serve (int fd)
    {
        std::string head;
        char buf[4096];
        while (head.find ("\r\n\r\n") == std::string::npos && head.size() < 65536)
        {
            const ssize_t got = ::recv (fd, buf, sizeof (buf), 0);
            if (got <= 0)
                return;
            head.append (buf, (size_t) got);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string (m_body.size()) + "\r\nConnection: close\r\n\r\n";
        if (! harbell::mocks::sendAll (fd, reply.data(), reply.size()))
            return;
        constexpr size_t kSlice = 16384;
        const auto start = Clock::now();
        for (size_t sent = 0; sent < m_body.size() && ! m_stop;)
        {
            const size_t n = std::min (kSlice, m_body.size() - sent);
            if (! harbell::mocks::sendAll (fd, m_body.data() + sent, n))
                return;
            sent += n;
            // Held to the rate: the slice may leave only when the rate allows all bytes so far.
            std::this_thread::sleep_until (start + std::chrono::duration<double> ((double) sent / m_rate));
        }
    }

    std::string m_body;
    double m_rate;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_workers;
};

double cpuSeconds (int who)
{
    rusage u{};
    ::getrusage (who, &u);
    return (double) u.ru_utime.tv_sec + (double) u.ru_stime.tv_sec +
           ((double) u.ru_utime.tv_usec + (double) u.ru_stime.tv_usec) / 1e6;
}

int threadCount()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("Threads:", 0) == 0)
            return std::atoi (line.c_str() + 8);
    return 0;
}

/** An empty download folder for the queue and the gate set to the concurrency. */
void prepareQueue (CDownloadManager& manager, int concurrency, const juce::File& folder)
{
    CAppSettings::getInstance()->setUserMaxDownloads (concurrency);
    folder.deleteRecursively();
    folder.createDirectory();
    manager.setDownloadLocation (folder.getFullPathName());
}

/** One instance holding one file, as the bridge queues each file of a purchase. */
CDownloadInstance* queueFile (CDownloadManager& manager, const CTavoUser& user, const juce::String& mediaId,
                              const std::string& link, const char* prefix, int n)
{
    CDownloadInstance* instance = nullptr;
    manager.createDownload (instance, &user);
    instance->m_mediaId = mediaId;
    auto item = std::make_unique<CDownloadItem>();
    item->m_mediaId = mediaId;
    item->m_link = link;
    item->m_name = "file " + juce::String (n);
    item->m_filename = prefix + juce::String (n) + ".bin";
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (std::move (item));
    manager.addDownloadItems (instance, std::move (items), &user);
    return instance;
}

struct QueueRun
{
    double seconds = 0.0, cpu = 0.0;
    int peakThreads = 0;
    bool complete = false;
};

QueueRun runQueue (const CappedServer& server, int files, int concurrency, const juce::File& folder)
{
    CDownloadManager manager;
    CTavoUser user;
    prepareQueue (manager, concurrency, folder);
    std::vector<CDownloadInstance*> instances;
    for (int i = 0; i < files; ++i)
        instances.push_back (queueFile (manager, user, "M" + juce::String (i), server.url (i), "f", i));
    QueueRun run;
    const double cpu0 = cpuSeconds (RUSAGE_SELF);
    const auto t0 = Clock::now();
    for (auto* instance : instances)
        manager.startDownload (instance);
    for (;;)
    {
        run.peakThreads = std::max (run.peakThreads, threadCount());
        int finished = 0, failed = 0;
        for (auto* instance : instances)
        {
            const int s = instance->getState();
            finished += s == kDownloadDone ? 1 : 0;
            failed += s == kDownloadFailed ? 1 : 0;
        }
        if (finished + failed == files)
        {
            run.complete = failed == 0;
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    run.seconds = std::chrono::duration<double> (Clock::now() - t0).count();
    run.cpu = cpuSeconds (RUSAGE_SELF) - cpu0;
    for (auto* instance : instances)
        while (instance->isThreadRunning())
            juce::Thread::sleep (1);
    return run;
}

/** The CPU the queue uses while one download runs and every other instance waits at the gate. */
double gateIdleCpuPerSecond (const CappedServer& slow, int waiting, const juce::File& folder)
{
    CDownloadManager manager;
    CTavoUser user;
    prepareQueue (manager, 1, folder);
    for (int i = 0; i <= waiting; ++i)
        manager.startDownload (queueFile (manager, user, "W" + juce::String (i), slow.url (i), "w", i));
    juce::Thread::sleep (500); // every thread has reached the gate
    const double cpu0 = cpuSeconds (RUSAGE_SELF);
    const auto t0 = Clock::now();
    juce::Thread::sleep (3000);
    const double perSecond =
        (cpuSeconds (RUSAGE_SELF) - cpu0) / std::chrono::duration<double> (Clock::now() - t0).count();
    manager.shutdown();
    return perSecond;
}

struct CurlRun
{
    double seconds = 0.0, cpu = 0.0;
    bool complete = false;
};

CurlRun runCurl (const CappedServer& server, int files, int concurrency, const juce::File& folder, size_t expectedSize)
{
    folder.deleteRecursively();
    folder.createDirectory();
    const auto config = folder.getChildFile ("urls.cfg");
    juce::String text;
    for (int i = 0; i < files; ++i)
        text << "url = \"" << server.url (i) << "\"\noutput = \""
             << folder.getChildFile ("f" + juce::String (i) + ".bin").getFullPathName() << "\"\n";
    config.replaceWithText (text);
    const std::string configPath = config.getFullPathName().toStdString();
    const std::string parallel = std::to_string (concurrency);
    CurlRun run;
    const double cpu0 = cpuSeconds (RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int devNull = ::open ("/dev/null", O_WRONLY);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::execlp ("curl", "curl", "-s", "--parallel", "--parallel-max", parallel.c_str(), "-K", configPath.c_str(),
                  (char*) nullptr);
        ::_exit (127);
    }
    int status = 0;
    ::waitpid (pid, &status, 0);
    run.seconds = std::chrono::duration<double> (Clock::now() - t0).count();
    run.cpu = cpuSeconds (RUSAGE_CHILDREN) - cpu0;
    run.complete = WIFEXITED (status) && WEXITSTATUS (status) == 0;
    for (int i = 0; i < files && run.complete; ++i)
        run.complete = folder.getChildFile ("f" + juce::String (i) + ".bin").getSize() == (juce::int64) expectedSize;
    return run;
}
} // namespace

int main (int argc, char** argv)
{
    int files = 100, kib = 128, rateKib = 2048;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const int value = std::atoi (argv[i + 1]);
        if (key == "--files")
            files = std::max (1, value);
        else if (key == "--kib")
            kib = std::max (1, value);
        else if (key == "--rate")
            rateKib = std::max (16, value);
    }

    // No message loop: the queue's change messages go nowhere, as in a headless run.
    const auto home = juce::File::createTempFile ("bench_downloads");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    std::string body ((size_t) kib * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char) ((i * 131 + i / 251) & 0xff);
    CappedServer server (body, rateKib * 1024.0);

    std::printf ("bench_downloads: %d files of %d KiB, each connection capped at %d KiB/s\n", files, kib, rateKib);
    std::printf ("%-12s %10s %10s %10s %12s %10s %10s\n", "concurrency", "queue s", "curl s", "ratio", "peak threads",
                 "queue cpu", "curl cpu");
    bool allComplete = true;
    for (int concurrency : { 1, 2, 4, 8 })
    {
        const auto queue = runQueue (server, files, concurrency, home.getChildFile ("queue"));
        const auto curl = runCurl (server, files, concurrency, home.getChildFile ("curl"), body.size());
        allComplete = allComplete && queue.complete && curl.complete;
        // Throughput ratio: the same bytes, so the inverse ratio of the wall times.
        std::printf ("%-12d %10.3f %10.3f %10.3f %12d %10.3f %10.3f%s\n", concurrency, queue.seconds, curl.seconds,
                     curl.seconds / queue.seconds, queue.peakThreads, queue.cpu, curl.cpu,
                     queue.complete && curl.complete ? "" : "  (incomplete)");
    }
    {
        CappedServer slow (body, 16 * 1024.0);
        const double idle = gateIdleCpuPerSecond (slow, files - 1, home.getChildFile ("idle"));
        std::printf ("gate wait: %d instances waiting, one running: %.4f CPU seconds per second\n", files - 1, idle);
    }
    home.deleteRecursively();
    return allComplete ? 0 : 1;
}
