// bench_sdk_http: throughput and tail latency of a small GET served by the SDK (sdk_test_host,
// GET /getPlayState: one listener call, a stored answer, the CORS headers) against a bare
// cpprestsdk listener in this process that answers the same bytes, both loaded with wrk on
// loopback at 1, 8 and 64 connections; then the SDK again with 200 status long polls waiting on it
// (re-sent as each is answered), against the same bare figure. Each case reports req/s and p99 of
// both and their ratio (SDK / bare).
//
// The same figures through harbell's own service: the remote bridge in this process, answering a
// page of 100 tracks of a 100,000-track library (the program's own library behind the adapter the
// application uses; getLocalLibrary, in the library's order and sorted by title) and the heartbeat, at 8
// connections, alone, with 20 clients polling the status route, and with 50 clients of their own
// long-polling it while the host pushes a change every 200 ms (each poller is to receive each), against
// the bare listener answering the very bytes the bridge sent, loaded just before and just after the
// bridge (the mean of the two).
//
// And the audio callback under that load: the graph's device callback (file player, equaliser,
// output stage) playing tracks from memory, 5000 blocks of 512 frames at 44.1 kHz with 1 ms between
// them, timed one by one with no client, then with 20 clients each asking for the heartbeat and a
// library page back to back and 20 status long polls parked, then the same with the thread on the
// real-time FIFO policy (as an audio device's thread runs) when the system allows it. Its peer is
// a block of fixed arithmetic sized to take what the quiet callback takes, timed right after each
// callback. For each: p50, p99 and max, and for the blocks slower than 2 ms how many saw the
// scheduler switch the thread out, a wait, or a page fault; the CPU time of the slowest block;
// and the allocations through operator new on the thread during the blocks.
//
// And the page's status poll and heartbeat while a client floods the port (header lines without
// end, one-byte connections) or holds idle connections, each figure as a ratio to the same with no
// attack in the same run, with the host's processor share beside the same without attack.
//
// Figures of earlier runs, for comparison (tests/e2e/stall_e2e.py against scripts/run.sh's harbell,
// from a stranger's namespace on an 8-core machine under a load average of about 16): one header
// line of 300 MB and 4 x 100 MB of header lines: resident memory +0.2 and +0.4 MiB at most (with
// cpprestsdk's listener: +514 and +519 MiB), each connection answered 431 after 18-31 MiB sent,
// 0.03 of a core; one-byte connections from one host for 15 s with harbell's open-file limit at
// 1024 (tests/e2e/ConnectionFlood.cpp holding up to 20,000: 89,000 and 244,000 opened on two loaded
// cores, 368,000 on six idle ones): at most 44-46 descriptors, 0.36-1.02 of a core (about 47 us a
// connection, following the attacker's rate), the page and the paired remote answered throughout
// (cpprestsdk's listener: 1024 of 1024 descriptors in 133 of 206 samples, the paired remote's
// heartbeat on a new connection 19 s); 30,000 idle connections held: 45 descriptors, 0.21 of a
// core. BM_PageUnderAttack's ratios: header lines, status p50 1.52, p99 4.09 (3.7 ms); one-byte
// connections, status p50 2.05, p99 122 (111 ms); quiet p99 0.91 ms (status), 1.34 ms (heartbeat).
// Since every caller has its share (three runs under a load average of about 8): a paired remote's
// flood of kept-alive connections, status p50 1.17 to 2.30, heartbeat p50 1.05 to 2.43, p99 of
// either 2.1 to 50 ms (quiet p99 0.6 to 1.3 ms); before (every connection held, 4,000 descriptors)
// 1.18 to 1.30, while each refused connection lingered before it closed 5.1 to 6.2.

#include <benchmark/benchmark.h>

#include "remote/RemotePlaylistLibrary.h"
#include "remote/VeloraRemoteManager.h"

#include "LibraryTestSupport.h"
#include "importers/LibraryServiceAdapters.h"
#include "library/VLXPlaylistManager.h"

#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"
#include "engine/MirelInternalPluginFormat.h"
#include "platform/RealtimeAudioThread.h"
#include "platform/VirtualAudioDevice.h"

#include <cpprest/http_listener.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{
constexpr int kSeconds = 4;

struct WrkResult
{
    double requestsPerSecond = 0.0;
    double p99Ms = 0.0;
    bool ok = false;
};

double toMs (double value, const std::string& unit)
{
    if (unit == "us")
        return value / 1000.0;
    if (unit == "s")
        return value * 1000.0;
    return value;
}

// Runs a shell command with nothing of this process but the command's standard output and error
// (both read back), and returns what it wrote. The HTTP library's sockets (every listener, also
// those of closed listeners, and every connection) are not close-on-exec, so popen would hand
// them all to wrk, whose own sockets then get numbers above them; wrk's event loops are sized for
// the connections it was asked for (10 + 3 for each) and it drops a socket numbered beyond that
// as a connect error, so once enough cases had run every connection of an 8-connection run
// failed ("connect 8") while the services kept answering.
std::string runCommand (const std::string& command)
{
    int out[2];
    if (pipe2 (out, O_CLOEXEC) != 0)
        return {};
    const long limit = sysconf (_SC_OPEN_MAX);
    const int lastFd = limit > 0 ? static_cast<int> (limit) : 1024;
    const pid_t pid = fork();
    if (pid < 0)
    {
        close (out[0]);
        close (out[1]);
        return {};
    }
    if (pid == 0)
    {
        const int none = open ("/dev/null", O_RDONLY);
        dup2 (none, 0);
        dup2 (out[1], 1);
        dup2 (out[1], 2);
        for (int fd = 3; fd < lastFd; ++fd)
            close (fd);
        execl ("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*> (nullptr));
        _exit (127);
    }
    close (out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read (out[0], buffer, sizeof (buffer))) != 0;)
    {
        if (n > 0)
            output.append (buffer, static_cast<std::size_t> (n));
        else if (errno != EINTR)
            break;
    }
    close (out[0]);
    int status = 0;
    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return output;
}

WrkResult runWrk (int port, const std::string& path, int connections)
{
    const int threads = connections < 4 ? connections : 4;
    const std::string command = "wrk -t" + std::to_string (threads) + " -c" + std::to_string (connections) + " -d" +
                                std::to_string (kSeconds) + "s --latency 'http://127.0.0.1:" + std::to_string (port) +
                                path + "'";
    WrkResult result;
    const std::string output = runCommand (command);
    std::smatch m;
    if (std::regex_search (output, m, std::regex ("Requests/sec:\\s+([0-9.]+)")))
        result.requestsPerSecond = std::stod (m[1]);
    if (std::regex_search (output, m, std::regex ("\\s99%\\s+([0-9.]+)(us|ms|s)")))
        result.p99Ms = toMs (std::stod (m[1]), m[2]);
    result.ok = result.requestsPerSecond > 0.0 && output.find ("Non-2xx") == std::string::npos;
    if (! result.ok)
        std::fprintf (stderr, "wrk output:\n%s\n", output.c_str());
    return result;
}

// The SDK behind the test host, run as a child process.
class SdkHost
{
public:
    SdkHost()
    {
        int out[2];
        int in[2];
        if (pipe (out) != 0 || pipe (in) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2 (in[0], 0);
            dup2 (out[1], 1);
            close (in[1]);
            close (out[0]);
            setenv ("AVAHI_COMPAT_NOWARN", "1", 1);
            execl (SDK_TEST_HOST, SDK_TEST_HOST, "--port", "0", "--bind", "127.0.0.1", static_cast<char*> (nullptr));
            _exit (127);
        }
        close (out[1]);
        close (in[0]);
        m_stdin = in[1];
        FILE* output = fdopen (out[0], "r");
        char line[512];
        while (output != nullptr && fgets (line, sizeof (line), output) != nullptr)
        {
            if (std::string (line).rfind ("@@PORT ", 0) == 0)
            {
                m_port = std::atoi (line + 7);
                break;
            }
        }
        // Keep draining the host's log so that it never blocks on a full pipe; count its "@@OK"s.
        m_drain = std::thread (
            [this, output]()
            {
                char rest[4096];
                while (output != nullptr && fgets (rest, sizeof (rest), output) != nullptr)
                    if (std::string (rest).rfind ("@@OK", 0) == 0)
                    {
                        std::lock_guard<std::mutex> lock (m_doneMutex);
                        ++m_done;
                        m_doneChanged.notify_all();
                    }
                if (output != nullptr)
                    fclose (output);
                std::lock_guard<std::mutex> lock (m_doneMutex);
                m_ended = true;
                m_doneChanged.notify_all();
            });
    }

    ~SdkHost()
    {
        if (m_stdin >= 0)
        {
            (void) ! write (m_stdin, "quit\n", 5);
            close (m_stdin);
        }
        if (m_pid > 0)
        {
            int status = 0;
            for (int i = 0; i < 100 && waitpid (m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            kill (m_pid, SIGKILL);
            waitpid (m_pid, &status, 0);
        }
        if (m_drain.joinable())
            m_drain.join();
    }

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // The test host records every listener call; forget them between runs.
    void clearRecordedCalls() { command ("clear"); }
    // One line of the host's commands.
    void command (const std::string& line)
    {
        std::lock_guard<std::mutex> lock (m_doneMutex);
        ++m_sent;
        (void) ! write (m_stdin, (line + "\n").data(), line.size() + 1);
    }
    // One line of the host's commands, returning once the host has carried it out (the host
    // answers each command with "@@OK", in order).
    void commandDone (const std::string& line)
    {
        command (line);
        std::unique_lock<std::mutex> lock (m_doneMutex);
        const long sent = m_sent;
        m_doneChanged.wait (lock, [&] { return m_done >= sent || m_ended; });
    }

private:
    std::mutex m_doneMutex;
    std::condition_variable m_doneChanged;
    long m_sent = 0; // commands written, under m_doneMutex
    long m_done = 0; // "@@OK"s read, under m_doneMutex
    bool m_ended = false;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
    std::thread m_drain;
};

int freePort()
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t len = sizeof (addr);
    bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr));
    getsockname (fd, reinterpret_cast<sockaddr*> (&addr), &len);
    close (fd);
    return ntohs (addr.sin_port);
}

// The peer: a bare cpprestsdk listener answering a fixed JSON body with the SDK's CORS headers (by
// default the bytes the SDK sends for /getPlayState).
class BareListener
{
public:
    explicit BareListener (std::string body = "{\"state\":1}") : m_port (freePort()), m_body (std::move (body))
    {
        using namespace web::http;
        m_listener =
            std::make_unique<experimental::listener::http_listener> ("http://127.0.0.1:" + std::to_string (m_port));
        m_listener->support (methods::GET,
                             [this] (http_request request)
                             {
                                 http_response response (status_codes::OK);
                                 response.set_body (m_body, "application/json");
                                 response.headers().add ("Access-Control-Allow-Origin", "*");
                                 response.headers().add ("Access-Control-Allow-Methods", "*");
                                 response.headers().add ("Access-Control-Allow-Headers",
                                                         "Origin,Content-Type,Accept,X-Requested-With");
                                 request.reply (response);
                             });
        m_listener->open().wait();
    }
    ~BareListener() { m_listener->close().wait(); }
    int port() const { return m_port; }

private:
    int m_port;
    std::string m_body;
    std::unique_ptr<web::http::experimental::listener::http_listener> m_listener;
};

int connectTo (int port)
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
    {
        close (fd);
        return -1;
    }
    return fd;
}

// Keeps n connections busy: with poll true each carries a status long poll, sent again as soon as
// the previous one is answered; otherwise each is only held open. With ownKeys each poller is a
// client of its own (a "client" key), and the volume levels its answers carried are kept.
class Waiters
{
public:
    Waiters (int port, int n, bool poll, bool ownKeys = false)
        : m_port (port), m_poll (poll), m_ownKeys (ownKeys), m_buffers (n), m_levels (n)
    {
        for (int i = 0; i < n; ++i)
            m_fds.push_back (open (i));
        m_thread = std::thread ([this]() { loop(); });
    }
    /** The fewest of these levels that any one poller received. */
    int fewestReceived (const std::vector<int>& levels)
    {
        std::lock_guard<std::mutex> lock (m_levelsMutex);
        int fewest = static_cast<int> (levels.size());
        for (const auto& seen : m_levels)
            fewest = std::min (
                fewest, static_cast<int> (std::count_if (levels.begin(), levels.end(),
                                                         [&seen] (int level) { return seen.count (level) != 0; })));
        return fewest;
    }
    ~Waiters()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                close (fd);
    }
    long answered() const { return m_answered; }

private:
    int open (std::size_t index)
    {
        const int fd = connectTo (m_port);
        if (fd >= 0 && m_poll)
        {
            const std::string path = m_ownKeys ? "/status?client=bench-" + std::to_string (index) : "/status";
            const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (m_port) +
                                        "\r\nConnection: close\r\n\r\n";
            (void) ! send (fd, request.data(), request.size(), MSG_NOSIGNAL);
        }
        return fd;
    }
    void loop()
    {
        char buffer[4096];
        while (! m_stop)
        {
            std::vector<pollfd> set;
            for (int fd : m_fds)
                set.push_back (pollfd{ fd, POLLIN, 0 });
            if (::poll (set.data(), set.size(), 100) <= 0)
                continue;
            for (std::size_t i = 0; i < set.size(); ++i)
            {
                if ((set[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const ssize_t n = recv (m_fds[i], buffer, sizeof (buffer), 0);
                if (n > 0)
                {
                    if (m_ownKeys)
                        m_buffers[i].append (buffer, static_cast<std::size_t> (n));
                    continue;
                }
                close (m_fds[i]); // answered and closed: poll again
                ++m_answered;
                noteLevels (i);
                m_fds[i] = open (i);
            }
        }
    }

    void noteLevels (std::size_t index)
    {
        static const std::regex level ("\"volumelevel\":([0-9]+)");
        std::lock_guard<std::mutex> lock (m_levelsMutex);
        for (std::sregex_iterator it (m_buffers[index].begin(), m_buffers[index].end(), level), end; it != end; ++it)
            m_levels[index].insert (std::stoi ((*it)[1].str()));
        m_buffers[index].clear();
    }

    int m_port;
    bool m_poll;
    bool m_ownKeys;
    std::vector<std::string> m_buffers;
    std::mutex m_levelsMutex;
    std::vector<std::set<int>> m_levels;
    std::vector<int> m_fds;
    std::thread m_thread;
    std::atomic<bool> m_stop{ false };
    std::atomic<long> m_answered{ 0 };
};

// The body of one GET (Connection: close), or empty.
std::string fetchBody (int port, const std::string& path)
{
    const int fd = connectTo (port);
    if (fd < 0)
        return {};
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void) ! send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[65536];
    for (ssize_t n; (n = recv (fd, buffer, sizeof (buffer), 0)) > 0;)
        reply.append (buffer, (size_t) n);
    close (fd);
    const auto split = reply.find ("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr (split + 4);
}

// The application and library as the bridge sees them: the real graph, a library of tracks.
class BenchHost : public IRemoteHost
{
public:
    CMirelProcessor* getProcessor (int type) override
    {
        return graph != nullptr ? graph->getProcessor (type) : nullptr;
    }
    GraphDocumentComponent* getGraph() override { return graph; }
    CDeviceManager* getDeviceManager() override { return &devices; }
    bool invokeCommand (int) override { return true; }
    bool isQuitting() override { return false; }
    LibraryChanges takeLibraryChanges() override { return {}; }
    juce::String getDefaultAlbumArtPath() override { return "/art/DefaultAlbumArt.png"; }
    juce::String getDefaultTrackArtPath() override { return "/art/DefaultTrackArt.png"; }
    void menuItemsChanged() override {}
    void showMessage (const juce::String&, const juce::String&) override {}
    bool askOkCancel (const juce::String&, const juce::String&) override { return false; }
    bool choose (ChooserKind, const juce::String&, const juce::File&, const juce::String&, juce::File&) override
    {
        return false;
    }
    void revealToUser (const juce::File&) override {}

    GraphDocumentComponent* graph = nullptr;
    CDeviceManager devices;
};

// The program's own music library behind the adapter the application gives the bridge, with the
// program's artwork store (its default pictures are found through the settings and the disk, as
// the application's are): 100,000 tracks filed in "Local Tracks" (ten to an album, five albums to
// an artist, each album in "Local Albums" and under its artist), every request reading it under
// the tree's lock as the program's do. The titles run against the list's order, so a sort by title
// reorders the whole list.
class BenchLibrary
{
public:
    explicit BenchLibrary (int count) : m_config (libtest::useFreshConfigFolder())
    {
        CMirelError error;
        manager.createParameters (error);
        manager.setArtworkStore (&m_pictures);
        libtest::buildLocalMusic (manager, count, 10, 5);
        auto* tracks = manager.findTrackListByPlaylistId (40);
        for (int i = 0; i < count; ++i)
            tracks->m_tracks[(size_t) i]->Title = "Track " + juce::String (count - i);
        tracks->m_totalNumberOfItems = count;
        adapter = std::make_unique<RemotePlaylistLibrary> (manager);
    }
    ~BenchLibrary()
    {
        adapter.reset();
        manager.setArtworkStore (nullptr);
        m_config.deleteRecursively();
    }

private:
    juce::File m_config;
    VLXArtworkManager m_artwork;
    CArtworkStoreService m_pictures{ m_artwork }; // both outlive the manager that points at them

public:
    VLXPlaylistManager manager;
    std::unique_ptr<RemotePlaylistLibrary> adapter;
};

// The remote bridge of the program on the REST service, in this process.
class HarbellService
{
public:
    HarbellService() : m_library (100000)
    {
        m_graph = std::make_unique<GraphDocumentComponent> (m_formats, getAudioDeviceManager());
        m_graph->setGraphMode (2);
        m_host.graph = m_graph.get();
        setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
        const int base = freePort();
        mServicePort = base;
        m_bridge = std::make_unique<VeloraRemoteManager> (m_host, *m_library.adapter);
        for (int p = base; p < base + 10 && m_port == 0; ++p)
            if (! fetchBody (p, "/getAppConfig").empty())
                m_port = p;
    }
    ~HarbellService()
    {
        m_bridge->sendQuit();
        m_bridge.reset();
        m_graph.reset();
    }
    int port() const { return m_port; }
    GraphDocumentComponent& graph() { return *m_graph; }

private:
    juce::ScopedJuceInitialiser_GUI m_juce;
    juce::AudioPluginFormatManager m_formats;
    std::unique_ptr<GraphDocumentComponent> m_graph;
    BenchHost m_host;
    BenchLibrary m_library;
    std::unique_ptr<VeloraRemoteManager> m_bridge;
    int m_port = 0;
};

HarbellService* g_harbell = nullptr;

void BM_HarbellService (benchmark::State& state)
{
    // Route 0: a page in the library's order; 1: the heartbeat; 2: a page sorted by title.
    const int route = static_cast<int> (state.range (0));
    const int pollers = static_cast<int> (state.range (1));
    const std::string path =
        route == 1 ? "/getHeartbeat"
                   : "/getLocalLibrary?id=40&index=0&count=100&sortBy=" + std::string (route == 0 ? "0" : "1");
    if (g_harbell == nullptr || g_harbell->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    for (auto _ : state)
    {
        // The peer answers the very bytes the bridge sends for this route. It is loaded just before
        // and just after the bridge, and its figures are the mean of the two: the load of a shared
        // machine moves over seconds, so one run before the bridge compared the two under
        // different loads (by as much as the figures differ), and both runs on one side of it
        // still would. The bridge's pollers are gone before the second run.
        BareListener bare (fetchBody (g_harbell->port(), path));
        const WrkResult bareBefore = runWrk (bare.port(), path, 8);
        WrkResult harbell;
        int fewest = 0;
        std::size_t changeCount = 0;
        {
            std::unique_ptr<Waiters> polls;
            // With clients of their own, the host pushes a change every 200 ms meanwhile, each of
            // which every poller is to receive.
            const bool ownClients = pollers >= 50;
            if (pollers > 0)
            {
                polls = std::make_unique<Waiters> (g_harbell->port(), pollers, true, ownClients);
                std::this_thread::sleep_for (std::chrono::milliseconds (200));
            }
            std::vector<int> levels;
            std::atomic<bool> stopChanges{ false };
            std::thread changes;
            if (ownClients)
                changes = std::thread (
                    [&levels, &stopChanges]
                    {
                        auto* playback = VeloraRemoteSDK::getVeloraService()->getPlaybackService();
                        for (int level = 1; ! stopChanges; ++level)
                        {
                            playback->setVolumeLevel (level);
                            levels.push_back (level);
                            std::this_thread::sleep_for (std::chrono::milliseconds (200));
                        }
                    });
            harbell = runWrk (g_harbell->port(), path, 8);
            if (ownClients)
            {
                stopChanges = true;
                changes.join();
                std::this_thread::sleep_for (std::chrono::milliseconds (1500)); // the last change's polls
                fewest = polls->fewestReceived (levels);
                changeCount = levels.size();
                state.counters["changes"] = static_cast<double> (changeCount);
                state.counters["fewest_changes_received"] = fewest;
            }
            if (polls)
                state.counters["polls_answered"] = static_cast<double> (polls->answered());
        }
        const WrkResult bareAfter = runWrk (bare.port(), path, 8);
        WrkResult bareResult;
        bareResult.ok = bareBefore.ok && bareAfter.ok;
        bareResult.requestsPerSecond = (bareBefore.requestsPerSecond + bareAfter.requestsPerSecond) / 2.0;
        bareResult.p99Ms = (bareBefore.p99Ms + bareAfter.p99Ms) / 2.0;
        if (pollers >= 50)
            std::printf ("library page of 100 (%s), 8 connections, %d clients long-polling: %.2fx the bare "
                         "listener's requests per second; p99 %.2f ms against its %.2f ms; every poller received "
                         "%d of the %zu changes at least\n",
                         route == 0 ? "library order" : "sorted by title", pollers,
                         harbell.requestsPerSecond / bareResult.requestsPerSecond, harbell.p99Ms, bareResult.p99Ms,
                         fewest, changeCount);
        if (! bareResult.ok || ! harbell.ok)
        {
            state.SkipWithError ("wrk failed");
            return;
        }
        state.SetIterationTime (3.0 * kSeconds);
        state.counters["harbell_req_per_s"] = harbell.requestsPerSecond;
        state.counters["bare_req_per_s"] = bareResult.requestsPerSecond;
        state.counters["bare_before_req_per_s"] = bareBefore.requestsPerSecond;
        state.counters["bare_after_req_per_s"] = bareAfter.requestsPerSecond;
        state.counters["ratio_harbell_to_bare"] = harbell.requestsPerSecond / bareResult.requestsPerSecond;
        state.counters["harbell_p99_ms"] = harbell.p99Ms;
        state.counters["bare_p99_ms"] = bareResult.p99Ms;
        if (route != 1 && pollers == 0)
            std::printf ("library page of 100 (%s), 8 connections: %.2fx the bare listener's requests per second "
                         "(goal >= 0.9); p99 %.2f ms against its %.2f ms (goal: no worse)\n",
                         route == 0 ? "library order" : "sorted by title",
                         harbell.requestsPerSecond / bareResult.requestsPerSecond, harbell.p99Ms, bareResult.p99Ms);
    }
}

BENCHMARK (BM_HarbellService)
    ->ArgNames ({ "route", "pollers" })
    ->Args ({ 0, 0 })
    ->Args ({ 0, 20 })
    ->Args ({ 0, 50 })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 20 })
    ->Args ({ 2, 0 })
    ->Args ({ 2, 50 })
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// The audio callback while clients poll

constexpr int kAudioBlock = 512;
constexpr int kAudioBlocks = 5000;
constexpr double kAudioRate = 44100.0;

/** What one timed block cost the thread that ran it: wall and CPU time, and what happened to the
    thread meanwhile (switches the scheduler forced on it, waits it went into, page faults, and
    allocations through operator new). */
struct BlockCost
{
    double wallMs = 0, cpuMs = 0;
    long preempted = 0, waited = 0, faults = 0, allocations = 0;
};

thread_local long t_allocations = 0;

double cpuNowMs()
{
    timespec now{};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec * 1000.0 + (double) now.tv_nsec / 1.0e6;
}

template <typename Work> BlockCost timeBlock (Work&& work)
{
    rusage before{}, after{};
    getrusage (RUSAGE_THREAD, &before);
    const long allocations = t_allocations;
    const double cpuStart = cpuNowMs();
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    BlockCost cost;
    cost.cpuMs = cpuNowMs() - cpuStart;
    cost.allocations = t_allocations - allocations;
    getrusage (RUSAGE_THREAD, &after);
    cost.wallMs = std::chrono::duration<double, std::milli> (end - start).count();
    cost.preempted = after.ru_nivcsw - before.ru_nivcsw;
    cost.waited = after.ru_nvcsw - before.ru_nvcsw;
    cost.faults = (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt);
    return cost;
}

// A block slower than this is counted as slow (the quiet callback's median is ~0.07 ms).
constexpr double kSlowBlockMs = 2.0;

struct CallbackTimes
{
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    double maxCpuMs = 0; // the CPU time the thread spent in its slowest block
    int soundingBlocks = 0;
    int slowBlocks = 0, slowPreempted = 0, slowWaited = 0, slowFaulted = 0;
    long allocations = 0, faults = 0;

    static CallbackTimes of (std::vector<BlockCost> costs)
    {
        CallbackTimes t;
        for (const auto& c : costs)
        {
            t.allocations += c.allocations;
            t.faults += c.faults;
            if (c.wallMs <= kSlowBlockMs)
                continue;
            ++t.slowBlocks;
            t.slowPreempted += c.preempted > 0 ? 1 : 0;
            t.slowWaited += c.waited > 0 ? 1 : 0;
            t.slowFaulted += c.faults > 0 ? 1 : 0;
        }
        std::sort (costs.begin(), costs.end(),
                   [] (const BlockCost& a, const BlockCost& b) { return a.wallMs < b.wallMs; });
        t.p50Ms = costs[costs.size() / 2].wallMs;
        t.p99Ms = costs[(size_t) ((double) costs.size() * 0.99)].wallMs;
        t.maxMs = costs.back().wallMs;
        t.maxCpuMs = costs.back().cpuMs;
        return t;
    }
};

/** The peer of the callback: a block of fixed arithmetic on a buffer of the same size, no lock, no
    allocation, sized to take what the quiet callback takes. Slow blocks of this one in the same
    run are the machine's doing (the thread was not running), not the callback's. */
class FixedWork
{
public:
    FixedWork() : m_data (2 * kAudioBlock, 0.5f) {}

    void calibrate (double targetMs)
    {
        std::vector<double> times;
        for (m_rounds = 1; m_rounds < 1 << 20; m_rounds += 1 + m_rounds / 8)
        {
            times.clear();
            for (int i = 0; i < 50; ++i)
                times.push_back (timeBlock ([this] { run(); }).wallMs);
            std::sort (times.begin(), times.end());
            if (times[times.size() / 2] >= targetMs)
                break;
        }
    }

    void run()
    {
        for (int r = 0; r < m_rounds; ++r)
            for (auto& x : m_data)
                x = x * 0.999f + 0.0005f;
        benchmark::DoNotOptimize (m_data.data());
    }

private:
    std::vector<float> m_data;
    int m_rounds = 1;
};

/** Plays four 3 s tracks of noise from memory, repeating, through the bridge's own graph, and
    drives the graph's device callback from this thread. */
class CallbackDriver
{
public:
    explicit CallbackDriver (GraphDocumentComponent& graph) : m_graph (graph)
    {
        VirtualDeviceConfig config;
        config.sampleRates = { kAudioRate };
        config.bufferSizes = { kAudioBlock };
        VirtualAudioDeviceType::setConfig (config);
        VirtualAudioDeviceType type;
        m_device.reset (type.createDevice ("Virtual Output", {}));
        m_device->open ({}, 3, kAudioRate, kAudioBlock);

        m_player = dynamic_cast<CMirelFilePlayerAudioProcessor*> (graph.getProcessor (kMirelFilePlayer));
        if (auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (graph.getProcessor (kMirelMeters)))
        {
            meter->setEQParamSet (graph.getProcessor (kMirelEqualizer)->getParamSet());
            meter->setFilePlayerParamSet (m_player->getParamSet());
        }
        graph.getPlayer().audioDeviceAboutToStart (m_device.get());
        for (int i = 0; i < 4; ++i)
        {
            auto track = std::make_shared<CTrack>();
            track->Title = "Noise " + juce::String (i);
            track->m_sampleRate = (int) kAudioRate;
            track->EndPosition = 3.0;
            m_list.m_tracks.push_back (track);
        }
        m_list.m_params->getParam (CMirelFilePlayerAudioProcessor::kSelectedTrack)->setValue (0);
        m_player->getParam (CMirelFilePlayerAudioProcessor::kRepeatMode)->setValue (1);
        m_player->setDeviceRates ({ kAudioRate });
        m_player->setTrackList (&m_list, false);
        m_player->stopReadThreads();
        juce::Random random (7);
        for (int i = 0; i < 4; ++i)
        {
            auto audio = std::make_unique<juce::AudioSampleBuffer> (2, (int) kAudioRate * 3);
            for (int ch = 0; ch < 2; ++ch)
                for (int f = 0; f < audio->getNumSamples(); ++f)
                    audio->setSample (ch, f, random.nextFloat() * 0.5f - 0.25f);
            const CRankedLock::ScopedLockType lock (m_player->getLock());
            auto* track = m_player->getTrackList().getTrack (i);
            delete track->m_sampleBuffer.exchange (audio.release());
            track->m_playable = true;
            track->m_loaded = true;
        }
        m_player->getParam (CMirelFilePlayerAudioProcessor::kPlayState)->setValue (playStatePlay);
    }

    ~CallbackDriver()
    {
        m_player->getParam (CMirelFilePlayerAudioProcessor::kPlayState)->setValue (playStateStop);
        m_graph.getPlayer().audioDeviceStopped();
    }

    /** The callback and its peer, timed block by block, one after the other with 1 ms between
        blocks. */
    std::pair<CallbackTimes, CallbackTimes> run (FixedWork& peer)
    {
        juce::AudioBuffer<float> out (2, kAudioBlock);
        std::vector<BlockCost> callback, fixed;
        callback.reserve (kAudioBlocks);
        fixed.reserve (kAudioBlocks);
        int sounding = 0;
        for (int b = 0; b < kAudioBlocks; ++b)
        {
            callback.push_back (timeBlock (
                [&]
                {
                    m_graph.getPlayer().audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2,
                                                                          kAudioBlock, {});
                }));
            if (out.getMagnitude (0, kAudioBlock) > 0.0f)
                ++sounding;
            fixed.push_back (timeBlock ([&] { peer.run(); }));
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        auto result = std::make_pair (CallbackTimes::of (std::move (callback)), CallbackTimes::of (std::move (fixed)));
        result.first.soundingBlocks = sounding;
        return result;
    }

private:
    GraphDocumentComponent& m_graph;
    std::unique_ptr<juce::AudioIODevice> m_device;
    CMirelFilePlayerAudioProcessor* m_player = nullptr;
    CTrackList m_list;
};

/** n clients, each asking for the heartbeat and a library page back to back until stopped. */
class Pollers
{
public:
    Pollers (int port, int n)
    {
        for (int i = 0; i < n; ++i)
            m_threads.emplace_back (
                [this, port]
                {
                    while (! m_stop)
                    {
                        m_answers += fetchBody (port, "/getHeartbeat").empty() ? 0 : 1;
                        m_answers += fetchBody (port, "/getLocalLibrary?id=40&index=0&count=100").empty() ? 0 : 1;
                    }
                });
    }
    ~Pollers()
    {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
    }
    long answers() const { return m_answers; }

private:
    std::atomic<bool> m_stop{ false };
    std::atomic<long> m_answers{ 0 };
    std::vector<std::thread> m_threads;
};

/** Runs work with this thread on the real-time policy the program gives its audio device threads;
    false when the system refuses it. */
template <typename Work> bool withRealtimePriority (Work&& work)
{
    int policy = 0;
    sched_param previous{};
    pthread_getschedparam (pthread_self(), &policy, &previous);
    if (makeCurrentThreadRealtime ("bench") != RealtimeOutcome::promoted)
        return false;
    work();
    pthread_setschedparam (pthread_self(), policy, &previous);
    return true;
}

void BM_AudioCallbackWhileClientsPoll (benchmark::State& state)
{
    if (g_harbell == nullptr || g_harbell->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    for (auto _ : state)
    {
        CallbackDriver driver (g_harbell->graph());
        FixedWork peer;
        // The peer is sized on the quiet callback's median, then both run again for the figures.
        peer.calibrate (driver.run (peer).first.p50Ms);
        const auto quiet = driver.run (peer);
        std::pair<CallbackTimes, CallbackTimes> busy, busyRealtime;
        bool realtime = false;
        long answers = 0;
        {
            Waiters parked (g_harbell->port(), 20, true);
            Pollers pollers (g_harbell->port(), 20);
            std::this_thread::sleep_for (std::chrono::milliseconds (200));
            busy = driver.run (peer);
            realtime = withRealtimePriority ([&] { busyRealtime = driver.run (peer); });
            answers = pollers.answers();
        }
        if (quiet.first.soundingBlocks < kAudioBlocks / 2 || busy.first.soundingBlocks < kAudioBlocks / 2)
        {
            state.SkipWithError ("the graph played nothing");
            return;
        }
        state.SetIterationTime (1.0);
        const auto report = [&state] (const std::string& prefix, const CallbackTimes& t)
        {
            state.counters[prefix + "p50_ms"] = t.p50Ms;
            state.counters[prefix + "p99_ms"] = t.p99Ms;
            state.counters[prefix + "max_ms"] = t.maxMs;
            state.counters[prefix + "max_block_cpu_ms"] = t.maxCpuMs;
            state.counters[prefix + "slow_blocks"] = t.slowBlocks;
            state.counters[prefix + "slow_preempted"] = t.slowPreempted;
            state.counters[prefix + "slow_waited"] = t.slowWaited;
            state.counters[prefix + "slow_faulted"] = t.slowFaulted;
            state.counters[prefix + "allocations"] = static_cast<double> (t.allocations);
            state.counters[prefix + "faults"] = static_cast<double> (t.faults);
        };
        report ("quiet_", quiet.first);
        report ("quiet_peer_", quiet.second);
        report ("polled_", busy.first);
        report ("polled_peer_", busy.second);
        if (realtime)
        {
            report ("polled_rt_", busyRealtime.first);
            report ("polled_rt_peer_", busyRealtime.second);
            state.counters["ratio_p99_polled_rt_to_quiet"] = busyRealtime.first.p99Ms / quiet.first.p99Ms;
            state.counters["ratio_p99_polled_rt_to_peer"] = busyRealtime.first.p99Ms / busyRealtime.second.p99Ms;
        }
        state.counters["realtime_pass"] = realtime ? 1 : 0;
        state.counters["ratio_p99_polled_to_quiet"] = busy.first.p99Ms / quiet.first.p99Ms;
        state.counters["ratio_p99_polled_to_peer"] = busy.first.p99Ms / busy.second.p99Ms;
        state.counters["block_period_ms"] = 1000.0 * kAudioBlock / kAudioRate;
        state.counters["client_answers"] = static_cast<double> (answers);
    }
}

BENCHMARK (BM_AudioCallbackWhileClientsPoll)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

// The program's page with a 100,000-track library: the requests it sends, one after the other as
// it does, when it opens (heartbeat, equaliser presets and state, playback mode, the albums view)
// and when the user opens the tracks view (sorted by title) and pages to the next and the last
// page of 100; against the bare listener answering the same bytes route by route. Reports the
// whole sequence's time per round for both and their ratio.
void BM_PageViews (benchmark::State& state)
{
    const std::vector<std::string> paths{
        "/getHeartbeat",
        "/getEQPresetList",
        "/getEQ",
        "/playback/getmode",
        "/getLibrary?id=42&index=0&count=100&sortBy=2&reverseSort=0",
        "/getLibrary?id=40&index=0&count=100&sortBy=1&reverseSort=0",
        "/getLibrary?id=40&index=100&count=100&sortBy=1&reverseSort=0",
        "/getLibrary?id=40&index=99900&count=100&sortBy=1&reverseSort=0",
    };
    if (g_harbell == nullptr || g_harbell->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    std::vector<std::unique_ptr<BareListener>> bare;
    for (const auto& path : paths)
        bare.push_back (std::make_unique<BareListener> (fetchBody (g_harbell->port(), path)));
    // Each request's own time is kept too (per path, both services), to show where a round's time goes.
    std::vector<double> harbellPathMs (paths.size()), barePathMs (paths.size());
    const auto round = [&paths] (const std::function<int (std::size_t)>& portOf, std::vector<double>& pathMs)
    {
        const auto start = std::chrono::steady_clock::now();
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < paths.size(); ++i)
        {
            const auto requestStart = std::chrono::steady_clock::now();
            bytes += fetchBody (portOf (i), paths[i]).size();
            pathMs[i] +=
                std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - requestStart).count();
        }
        return std::make_pair (
            std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count(), bytes);
    };
    constexpr int kRounds = 30;
    for (auto _ : state)
    {
        // Rounds alternate between the two, so both see the same load of the shared machine.
        double harbellMs = 0.0, bareMs = 0.0;
        std::size_t harbellBytes = 0, bareBytes = 0;
        for (int r = 0; r < kRounds; ++r)
        {
            const auto h = round ([] (std::size_t) { return g_harbell->port(); }, harbellPathMs);
            const auto b = round ([&bare] (std::size_t i) { return bare[i]->port(); }, barePathMs);
            harbellMs += h.first;
            bareMs += b.first;
            harbellBytes = h.second;
            bareBytes = b.second;
        }
        if (harbellBytes == 0 || harbellBytes != bareBytes)
        {
            state.SkipWithError ("the bridge's answers changed between rounds");
            return;
        }
        state.SetIterationTime ((harbellMs + bareMs) / 1000.0);
        state.counters["harbell_ms_per_round"] = harbellMs / kRounds;
        state.counters["bare_ms_per_round"] = bareMs / kRounds;
        state.counters["ratio_harbell_to_bare"] = harbellMs / bareMs;
        state.counters["bytes_per_round"] = static_cast<double> (harbellBytes);
        for (std::size_t i = 0; i < paths.size(); ++i)
            state.counters["request" + std::to_string (i) + "_ratio"] = harbellPathMs[i] / barePathMs[i];
        std::printf ("page views: %.2fx the bare listener's time per round (goal <= 1.1)\n", harbellMs / bareMs);
    }
}

BENCHMARK (BM_PageViews)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

SdkHost* g_sdk = nullptr;
BareListener* g_bare = nullptr;

void BM_SmallGet (benchmark::State& state)
{
    const int connections = static_cast<int> (state.range (0));
    const bool withPolls = state.range (1) != 0;
    if (g_sdk == nullptr || g_sdk->port() == 0)
    {
        state.SkipWithError ("sdk_test_host did not start");
        return;
    }
    for (auto _ : state)
    {
        // The peer has no long poll: it is measured alone, and the SDK with and without 200 polls
        // waiting is compared with that figure.
        const WrkResult bare = runWrk (g_bare->port(), "/getPlayState", connections);
        WrkResult sdk;
        {
            std::unique_ptr<Waiters> polls;
            if (withPolls)
            {
                polls = std::make_unique<Waiters> (g_sdk->port(), 200, true);
                std::this_thread::sleep_for (std::chrono::milliseconds (200));
            }
            g_sdk->clearRecordedCalls();
            sdk = runWrk (g_sdk->port(), "/getPlayState", connections);
            g_sdk->clearRecordedCalls();
            if (polls)
                state.counters["polls_answered"] = static_cast<double> (polls->answered());
        }
        if (! bare.ok || ! sdk.ok)
        {
            state.SkipWithError ("wrk failed");
            return;
        }
        state.SetIterationTime (2.0 * kSeconds);
        state.counters["sdk_req_per_s"] = sdk.requestsPerSecond;
        state.counters["bare_req_per_s"] = bare.requestsPerSecond;
        state.counters["ratio_sdk_to_bare"] = sdk.requestsPerSecond / bare.requestsPerSecond;
        state.counters["sdk_p99_ms"] = sdk.p99Ms;
        state.counters["bare_p99_ms"] = bare.p99Ms;
    }
}

BENCHMARK (BM_SmallGet)
    ->ArgNames ({ "connections", "polls200" })
    ->Args ({ 1, 0 })
    ->Args ({ 8, 0 })
    ->Args ({ 64, 0 })
    ->Args ({ 1, 1 })
    ->Args ({ 8, 1 })
    ->Args ({ 64, 1 })
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kSecond);

// The page's two requests under attack: this machine's status poll (with a change due each time,
// so it is answered at once) and the heartbeat, asked one after the other on one
// kept-alive connection, with no attack and then under each attack, in one run; each attack's
// p50 and p99 against the same without attack. The attacks come from 127.0.0.2: (1) 4 connections
// each sending 100 MB of header lines, again and again; (2) connections that each send one byte,
// opened as fast as one thread can, at most 2000 held; (3) idle connections that send nothing, as
// many as one thread can hold (at most 2000, the oldest ended and a new one opened for each once
// there); and from 127.0.0.3, (4) a paired remote gone bad: as many kept-alive connections as one
// thread can hold (at most 4000), each asking the play state with the remote's token, a new one
// opened for each that ends. (Loopback is this computer to the service, so these meet this
// computer's share at the accept, 256 and the page's reserve beyond them, besides the head's bound
// and the time limits; the paired remote's requests move their connections to its own share of 32
// at their head, the rest being answered 503.) The host's processor time while the page's
// requests are asked is shown too, as a share of one core, under each attack against the same
// without attack (held connections cost the service nothing until they send).
class Attack
{
public:
    Attack (int port, int kind, std::string token = std::string()) : m_port (port), m_token (std::move (token))
    {
        const int threads = kind == 1 ? 4 : 1;
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back (
                [this, kind]
                {
                    if (kind == 1)
                        headers();
                    else if (kind == 4)
                        keptAlive();
                    else
                        hold (kind == 2);
                });
    }
    ~Attack()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

private:
    int connect (const char* source = "127.0.0.2")
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton (AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons (static_cast<uint16_t> (m_port));
        inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from)) != 0 ||
            ::connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
        {
            ::close (fd);
            return -1;
        }
        return fd;
    }
    void headers()
    {
        const std::string line = "X-Many: " + std::string (1014, 'b') + "\r\n";
        std::string chunk;
        for (int i = 0; i < 64; ++i)
            chunk += line;
        while (! m_stop)
        {
            const int fd = connect();
            if (fd < 0)
                continue;
            const std::string start = "GET /getHeartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            ssize_t sent = ::send (fd, start.data(), start.size(), MSG_NOSIGNAL);
            for (std::size_t total = 0; sent > 0 && total < (100u << 20) && ! m_stop; total += chunk.size())
                sent = ::send (fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            ::close (fd);
        }
    }
    void hold (bool oneByte)
    {
        std::vector<int> held;
        while (! m_stop)
        {
            const int fd = connect();
            if (fd >= 0 && (! oneByte || ::send (fd, "G", 1, MSG_NOSIGNAL) == 1))
                held.push_back (fd);
            else if (fd >= 0)
                ::close (fd);
            if (held.size() >= 2000)
            {
                ::close (held.front());
                held.erase (held.begin());
            }
        }
        for (const int fd : held)
            ::close (fd);
    }
    // The paired remote's: each connection asks once and is held; one the service ended (its read
    // finds the end, or an answer other than 200) is closed and a new one opened in its place.
    void keptAlive()
    {
        const std::string request = "GET /getPlayState?token=" + m_token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        std::vector<pollfd> held;
        while (! m_stop)
        {
            while (held.size() < 4000 && ! m_stop)
            {
                const int fd = connect ("127.0.0.3");
                if (fd < 0 || ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0)
                {
                    if (fd >= 0)
                        ::close (fd);
                    break;
                }
                ::fcntl (fd, F_SETFL, O_NONBLOCK);
                held.push_back (pollfd{ fd, POLLIN, 0 });
            }
            if (::poll (held.data(), held.size(), 10) <= 0)
                continue;
            for (auto& one : held)
            {
                if ((one.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::recv (one.fd, buffer, sizeof (buffer), 0);
                if (n > 0 && std::strncmp (buffer, "HTTP/1.1 200", 12) == 0)
                    continue;
                ::close (one.fd);
                one.fd = -1;
            }
            held.erase (std::remove_if (held.begin(), held.end(), [] (const pollfd& p) { return p.fd < 0; }),
                        held.end());
        }
        for (const auto& one : held)
            ::close (one.fd);
    }

    const int m_port;
    const std::string m_token;
    std::atomic<bool> m_stop{ false };
    std::vector<std::thread> m_threads;
};

// Milliseconds of n rounds of the page's two requests, one list per request. Before each status
// poll the host sets a state member (and has done so when the poll is sent), so that a change is
// due: the poll is answered at once, and its time is the service's to answer it, never the wait
// of a poll with nothing due.
std::pair<std::vector<double>, std::vector<double>> pageRounds (SdkHost& host, int rounds, int& failed)
{
    const int port = host.port();
    std::vector<double> status, heartbeat;
    int fd = -1;
    auto ask = [&] (const std::string& target) -> double
    {
        const auto start = std::chrono::steady_clock::now();
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            if (fd < 0)
            {
                fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons (static_cast<uint16_t> (port));
                inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
                if (::connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) != 0)
                {
                    ::close (fd);
                    fd = -1;
                    continue;
                }
            }
            const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            std::string reply;
            bool done = ::send (fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
            while (done)
            {
                const auto head = reply.find ("\r\n\r\n");
                if (head != std::string::npos)
                {
                    const auto at = reply.find ("Content-Length: ");
                    const std::size_t length =
                        at != std::string::npos && at < head ? std::stoul (reply.substr (at + 16)) : 0;
                    if (reply.size() >= head + 4 + length)
                        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start)
                            .count();
                }
                pollfd ready{ fd, POLLIN, 0 };
                char buffer[65536];
                const ssize_t n = ::poll (&ready, 1, 10000) > 0 ? ::recv (fd, buffer, sizeof (buffer), 0) : 0;
                if (n <= 0)
                    done = false;
                else
                    reply.append (buffer, static_cast<std::size_t> (n));
            }
            ::close (fd);
            fd = -1;
        }
        ++failed;
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    };
    static int round = 0;
    for (int i = 0; i < rounds; ++i)
    {
        host.commandDone ("eqstate " + std::to_string (++round % 2));
        status.push_back (ask ("/status?client=bench-page"));
        heartbeat.push_back (ask ("/getHeartbeat"));
    }
    if (fd >= 0)
        ::close (fd);
    return { status, heartbeat };
}

/** The processor time a process has used so far, user and system, in seconds (0 when it is gone). */
double cpuSecondsOf (pid_t pid)
{
    FILE* stat = std::fopen (("/proc/" + std::to_string (pid) + "/stat").c_str(), "r");
    if (stat == nullptr)
        return 0.0;
    char text[1024] = {};
    const std::size_t length = std::fread (text, 1, sizeof (text) - 1, stat);
    std::fclose (stat);
    const char* fields = std::strrchr (text, ')');
    if (length == 0 || fields == nullptr)
        return 0.0;
    unsigned long user = 0, system = 0;
    // After the command name: the state, then twelve fields before utime and stime.
    if (std::sscanf (fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return 0.0;
    return static_cast<double> (user + system) / static_cast<double> (sysconf (_SC_CLK_TCK));
}

/** pageRounds, and the host's processor time over them as a share of one core. */
std::pair<std::vector<double>, std::vector<double>> pageRoundsWithCpu (SdkHost& host, int rounds, int& failed,
                                                                       double& cpuShare)
{
    const double cpuBefore = cpuSecondsOf (host.pid());
    const auto start = std::chrono::steady_clock::now();
    auto times = pageRounds (host, rounds, failed);
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    cpuShare = (cpuSecondsOf (host.pid()) - cpuBefore) / std::max (seconds, 1e-3);
    return times;
}

// The body of one GET (Connection: close) sent from the source address, or empty.
std::string fetchBodyFrom (int port, const char* source, const std::string& path)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton (AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons (static_cast<uint16_t> (port));
    inet_pton (AF_INET, "127.0.0.1", &to.sin_addr);
    std::string reply;
    if (::bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from)) == 0 &&
        ::connect (fd, reinterpret_cast<sockaddr*> (&to), sizeof (to)) == 0)
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void) ! send (fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; (n = recv (fd, buffer, sizeof (buffer), 0)) > 0;)
            reply.append (buffer, (size_t) n);
    }
    ::close (fd);
    const auto split = reply.find ("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr (split + 4);
}

// A remote at the source address announces itself and the host pairs it; its token (empty when
// it was not paired).
std::string pairRemote (SdkHost& host, const char* source, int code)
{
    const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Bench&version=1";
    fetchBodyFrom (host.port(), source, announce);
    host.commandDone ("authenticate " + std::to_string (code));
    const std::string answer = fetchBodyFrom (host.port(), source, announce);
    const auto at = answer.find ("\"token\":\"");
    return at == std::string::npos ? std::string() : answer.substr (at + 9, answer.find ('"', at + 9) - at - 9);
}

double percentile (std::vector<double> values, double share)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[std::min (values.size() - 1, static_cast<std::size_t> (share * static_cast<double> (values.size())))];
}

void BM_PageUnderAttack (benchmark::State& state)
{
    if (g_sdk == nullptr || g_sdk->port() == 0)
    {
        state.SkipWithError ("sdk_test_host did not start");
        return;
    }
    constexpr int kRounds = 100;
    for (auto _ : state)
    {
        int failed = 0;
        pageRounds (*g_sdk, 1, failed); // the page's client is known: each poll after gets the change alone
        double quietCpu = 0.0;
        const auto quiet = pageRoundsWithCpu (*g_sdk, kRounds, failed, quietCpu);
        const std::string token = pairRemote (*g_sdk, "127.0.0.3", 4711);
        if (token.empty())
        {
            state.SkipWithError ("the remote could not be paired");
            return;
        }
        for (int kind = 1; kind <= 4; ++kind)
        {
            std::pair<std::vector<double>, std::vector<double>> attacked;
            double attackedCpu = 0.0;
            {
                Attack attack (g_sdk->port(), kind, token);
                std::this_thread::sleep_for (std::chrono::milliseconds (500));
                attacked = pageRoundsWithCpu (*g_sdk, kRounds, failed, attackedCpu);
            }
            const std::string name = kind == 1 ? "headers" : kind == 2 ? "onebyte" : kind == 3 ? "held" : "pairedflood";
            state.counters[name + "_cpu_share"] = attackedCpu;
            state.counters[name + "_cpu_ratio"] = attackedCpu / std::max (quietCpu, 1e-3);
            for (const auto& [which, quietTimes, attackedTimes] :
                 { std::make_tuple (std::string ("status"), &quiet.first, &attacked.first),
                   std::make_tuple (std::string ("heartbeat"), &quiet.second, &attacked.second) })
            {
                state.counters[name + "_" + which + "_p50_ratio"] =
                    percentile (*attackedTimes, 0.5) / std::max (percentile (*quietTimes, 0.5), 1e-3);
                state.counters[name + "_" + which + "_p99_ratio"] =
                    percentile (*attackedTimes, 0.99) / std::max (percentile (*quietTimes, 0.99), 1e-3);
                state.counters[name + "_" + which + "_p99_ms"] = percentile (*attackedTimes, 0.99);
            }
        }
        state.counters["quiet_cpu_share"] = quietCpu;
        state.counters["quiet_status_p99_ms"] = percentile (quiet.first, 0.99);
        state.counters["quiet_heartbeat_p99_ms"] = percentile (quiet.second, 0.99);
        state.counters["failed"] = failed;
        state.SetIterationTime (1.0);
    }
}

BENCHMARK (BM_PageUnderAttack)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace

// Allocations through operator new are counted per thread, so that a timed block can tell whether
// the audio callback allocated. (The compiler cannot see that this new and delete are a pair.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new (std::size_t size)
{
    ++t_allocations;
    if (void* p = std::malloc (size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}

int main (int argc, char** argv)
{
    signal (SIGPIPE, SIG_IGN);
    if (std::system ("command -v wrk >/dev/null 2>&1") != 0)
    {
        std::fprintf (stderr, "bench_sdk_http needs wrk on the PATH\n");
        return 1;
    }
    benchmark::Initialize (&argc, argv);
    SdkHost sdk;
    BareListener bare;
    g_sdk = &sdk;
    g_bare = &bare;
    {
        HarbellService harbell;
        g_harbell = &harbell;
        benchmark::RunSpecifiedBenchmarks();
        g_harbell = nullptr;
    }
    benchmark::Shutdown();
    g_sdk = nullptr;
    g_bare = nullptr;
    return 0;
}
