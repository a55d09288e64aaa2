// bench_covers: what a cover costs the answers that list items. harbell's own service (the remote
// bridge in this process over the program's library) answers a page of 100 tracks, a page of 10
// albums and a search whose hits are 100 tracks, 10 albums and their artist, once for items whose
// albums each have a 10 MB cover beside them, and once for the same items without covers (the
// peer; goal: within 1.2), and once more with covers of 1 KB: the ratio of the 10 MB covers to
// those shows what a cover's size costs alone. Each case is timed beside its peers in the same
// run, request by request in turns, and reported as ratios of medians. Items name their pictures;
// a picture's bytes belong to the answers about one item only, so a cover's size should cost a list
// nothing.

#include <benchmark/benchmark.h>

#include "remote/RemotePlaylistLibrary.h"
#include "remote/VeloraRemoteManager.h"

#include "LibraryTestSupport.h"
#include "engine/CDeviceManager.h"
#include "library/VLXPlaylistManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace
{
constexpr int kAlbums = 10;
constexpr int kTracksPerAlbum = 10;
constexpr std::size_t kCoverBytes = 10 * 1024 * 1024;
constexpr std::size_t kSmallCoverBytes = 1024;
constexpr int kPairs = 100; // requests of each kind per iteration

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

// The body of one GET (Connection: close), or empty.
std::string fetchBody (int port, const std::string& path)
{
    const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string reply;
    if (connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0)
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void) ! send (fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; (n = recv (fd, buffer, sizeof (buffer), 0)) > 0;)
            reply.append (buffer, (size_t) n);
    }
    close (fd);
    const auto split = reply.find ("\r\n\r\n");
    return split == std::string::npos ? std::string() : reply.substr (split + 4);
}

class BenchHost : public IRemoteHost
{
public:
    CMirelProcessor* getProcessor (int) override { return nullptr; }
    GraphDocumentComponent* getGraph() override { return nullptr; }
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

    CDeviceManager devices;
};

// The program's library with three artists of ten albums of ten tracks each: "Covered ..." whose
// every album has a cover of 10 MB (a JPEG's first bytes, then bytes that do not compress),
// "Plain ..." with none and "Small ..." with covers of 1 KB. In the library's order by name the
// covered tracks come first, then the plain ones, then the small-covered ones.
class CoversLibrary
{
public:
    CoversLibrary() : m_config (libtest::useFreshConfigFolder())
    {
        CMirelError error;
        manager.createParameters (error);
        auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
        auto* tracks = VLXPlaylistManager::getOrCreateTrackList (music, "Local Tracks", 40);
        auto* artists = manager.getOrCreateCollection (music, "Local Artists", 41);
        auto* albums = manager.getOrCreateCollection (music, "Local Albums", 42);
        juce::Random random (10);
        for (const juce::String kind : { "Covered", "Plain", "Small" })
        {
            auto* artistNode = new VLXPlaylistCollection (&manager);
            artistNode->Name = kind + " Artist";
            artists->m_collections.push_back (artistNode);
            for (int a = 0; a < kAlbums; ++a)
            {
                const auto album = kind + " Album " + juce::String (a);
                juce::String cover;
                if (kind != "Plain")
                {
                    juce::MemoryBlock bytes (kind == "Covered" ? kCoverBytes : kSmallCoverBytes);
                    random.fillBitsRandomly (bytes.getData(), bytes.getSize());
                    const unsigned char head[] = { 0xFF, 0xD8, 0xFF, 0xE0 };
                    bytes.copyFrom (head, 0, sizeof (head));
                    const auto file = m_config.getChildFile (kind + juce::String (a) + ".jpg");
                    file.replaceWithData (bytes.getData(), bytes.getSize());
                    cover = file.getFullPathName();
                }
                auto* list = new CTrackList();
                list->Name = album;
                list->Artist = artistNode->Name;
                artistNode->m_trackLists.push_back (list);
                auto* copy = new CTrackList();
                copy->copyFrom (list, false, -1);
                albums->m_trackLists.push_back (copy);
                for (int t = 0; t < kTracksPerAlbum; ++t)
                {
                    auto track = libtest::makeTrack (kind + " " + juce::String (a * kTracksPerAlbum + t),
                                                     artistNode->Name, album, t + 1);
                    track->m_localImageFile = cover;
                    track->m_localThumbImageFile = cover;
                    track->m_containsArtwork = cover.isNotEmpty();
                    tracks->m_tracks.push_back (track);
                    list->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                    copy->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                }
            }
        }
        tracks->m_totalNumberOfItems = (int) tracks->m_tracks.size();
        adapter = std::make_unique<RemotePlaylistLibrary> (manager);
    }
    ~CoversLibrary()
    {
        adapter.reset();
        m_config.deleteRecursively();
    }

private:
    juce::File m_config;

public:
    VLXPlaylistManager manager;
    std::unique_ptr<RemotePlaylistLibrary> adapter;
};

// The remote bridge of the program on its REST service, in this process.
class CoversService
{
public:
    CoversService()
    {
        setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
        const int base = freePort();
        mServicePort = base;
        m_bridge = std::make_unique<VeloraRemoteManager> (m_host, *m_library.adapter);
        for (int p = base; p < base + 10 && m_port == 0; ++p)
            if (! fetchBody (p, "/getAppConfig").empty())
                m_port = p;
    }
    ~CoversService()
    {
        m_bridge->sendQuit();
        m_bridge.reset();
    }
    int port() const { return m_port; }

private:
    juce::ScopedJuceInitialiser_GUI m_juce;
    BenchHost m_host;
    CoversLibrary m_library;
    std::unique_ptr<VeloraRemoteManager> m_bridge;
    int m_port = 0;
};

CoversService* g_service = nullptr;

struct Route
{
    const char* name;
    // The request for the items with 10 MB covers, without covers, with 1 KB covers; and a name
    // that each answer holds, so that each side is what it says.
    const char* paths[3];
    const char* names[3];
};

const Route kRoutes[] = {
    { "library page of 100 tracks",
      { "/library/tracks?index=0&count=100&source=0", "/library/tracks?index=100&count=100&source=0",
        "/library/tracks?index=200&count=100&source=0" },
      { "\"Covered 0\"", "\"Plain 0\"", "\"Small 0\"" } },
    { "library page of 10 albums",
      { "/library/albums?index=0&count=10&source=0", "/library/albums?index=10&count=10&source=0",
        "/library/albums?index=20&count=10&source=0" },
      { "\"Covered Album 0\"", "\"Plain Album 0\"", "\"Small Album 0\"" } },
    { "search (100 tracks, 10 albums, 1 artist)",
      { "/library/search?param=Covered", "/library/search?param=Plain", "/library/search?param=Small" },
      { "\"Covered Artist\"", "\"Plain Artist\"", "\"Small Artist\"" } },
};

double secondsOf (int port, const std::string& path, std::size_t& bytes)
{
    const auto start = std::chrono::steady_clock::now();
    bytes = fetchBody (port, path).size();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_ListWithCovers (benchmark::State& state)
{
    const Route& route = kRoutes[state.range (0)];
    if (g_service == nullptr || g_service->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    const int port = g_service->port();
    for (int side = 0; side < 3; ++side)
        if (fetchBody (port, route.paths[side]).find (route.names[side]) == std::string::npos)
        {
            state.SkipWithError ("the pages do not hold the items they are meant to");
            return;
        }
    for (auto _ : state)
    {
        // The three requests in turns, so that a change of the machine's load meets them alike;
        // the median of each, so that a request another program's burst delayed does not stand
        // for the others.
        std::vector<double> seconds[3];
        std::size_t bytes[3] = {};
        double total = 0.0;
        for (int i = 0; i < kPairs; ++i)
            for (int side = 0; side < 3; ++side)
            {
                seconds[side].push_back (secondsOf (port, route.paths[side], bytes[side]));
                total += seconds[side].back();
            }
        const double covered = median (seconds[0]), plain = median (seconds[1]), small = median (seconds[2]);
        state.SetIterationTime (total);
        state.counters["covered_ms"] = 1000.0 * covered;
        state.counters["plain_ms"] = 1000.0 * plain;
        state.counters["small_covers_ms"] = 1000.0 * small;
        state.counters["ratio_covered_to_plain"] = covered / plain;
        state.counters["ratio_covered_to_small_covers"] = covered / small;
        state.counters["covered_bytes"] = (double) bytes[0];
        state.counters["plain_bytes"] = (double) bytes[1];
        std::printf ("%s with a 10 MB cover per album: %.2f ms against %.2f ms without covers, ratio %.2f (goal: "
                     "within 1.2); against %.2f ms with 1 KB covers, ratio %.2f (medians of %d); answers of %zu, %zu "
                     "and %zu bytes\n",
                     route.name, 1000.0 * covered, 1000.0 * plain, covered / plain, 1000.0 * small, covered / small,
                     kPairs, bytes[0], bytes[1], bytes[2]);
    }
}

BENCHMARK (BM_ListWithCovers)
    ->ArgName ("route")
    ->DenseRange (0, 2)
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    signal (SIGPIPE, SIG_IGN);
    benchmark::Initialize (&argc, argv);
    {
        CoversService service;
        g_service = &service;
        benchmark::RunSpecifiedBenchmarks();
        g_service = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}
