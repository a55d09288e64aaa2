// bench_covers: what a cover costs the answers. harbell's own service (the remote bridge in this
// process over the program's library) answers:
// - a page of 100 tracks, a page of 10 albums and a search whose hits are 100 tracks, 10 albums and
//   their artist, once for items whose albums each have a 10 MB cover beside them, and once for the
//   same items without covers (the peer; goal: within 1.2), and once more with covers of 1 KB: the
//   ratio of the 10 MB covers to those shows what a cover's size costs alone. Items name their
//   pictures; a picture's bytes belong to the answers about one item only, so a cover's size should
//   cost a list nothing;
// - the answer about one album (library/albumInfo, which carries its picture) whose cover is a
//   progressive JPEG of 8192 x 8192, each time a new version of the file, beside an album with a
//   cover of 1 KB: its time and what the process took of memory at the peak;
// - 16 clients at once, each asking for the albums of 8 with covers of 20 MB (JPEGs of 4000 x 3000)
//   round after round, each client starting at another album; beside the same with covers of 1 KB:
//   the median and the slowest answer after the first round, and the memory at the peak and after.
// Each case is timed beside its peers in the same run and reported as ratios of medians.

#include <benchmark/benchmark.h>

#include "remote/RemotePlaylistLibrary.h"
#include "remote/VeloraRemoteManager.h"

#include "LibraryTestSupport.h"
#include "engine/CDeviceManager.h"
#include "library/VLXPlaylistManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int kAlbums = 10;
constexpr int kTracksPerAlbum = 10;
constexpr std::size_t kCoverBytes = 10 * 1024 * 1024;
constexpr std::size_t kSmallCoverBytes = 1024;
constexpr int kPairs = 100; // requests of each kind per iteration
// The albums of the answers that carry their picture: 8 with covers of 20 MB, 8 with covers of
// 1 KB, one with a progressive cover of 8192 x 8192; two tracks each. Named to come after the
// albums above in the library's order by name, so that the pages above hold what they did.
constexpr int kPictureAlbums = 8;
constexpr int kClients = 16;
constexpr int kRounds = 5;
constexpr int kProgressiveAsks = 4;

// A JPEG of noise (which does not compress) in its first noiseRows rows and one grey below, of
// that size and quality; TJFLAG_PROGRESSIVE for a progressive one.
std::vector<unsigned char> noiseJpeg (int width, int height, int noiseRows, int quality, int flags)
{
    std::vector<unsigned char> rgb (static_cast<std::size_t> (width) * height * 3, 0x80);
    std::mt19937 random (20);
    for (std::size_t i = 0; i < static_cast<std::size_t> (width) * noiseRows * 3; ++i)
        rgb[i] = static_cast<unsigned char> (random());
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2 (compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, flags);
    std::vector<unsigned char> bytes (jpeg, jpeg + size);
    tjFree (jpeg);
    tjDestroy (compressor);
    return bytes;
}

// One of this process's memory figures (VmRSS, VmHWM) in kB.
long long memoryKb (const char* name)
{
    std::ifstream status ("/proc/self/status");
    std::string key;
    const std::string wanted = std::string (name) + ":";
    while (status >> key)
    {
        if (key == wanted)
        {
            long long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore (1 << 16, '\n');
    }
    return 0;
}

// Sets the peak of the process's memory back to what it holds now.
void resetPeakMemory()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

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
        // The albums whose answers carry their pictures: the same picture in a file of each album's
        // own (each is another file to the service).
        const auto big = noiseJpeg (4000, 3000, 3000, 100, 0);
        const auto tiny = noiseJpeg (16, 16, 16, 75, 0);
        const auto progressive = noiseJpeg (8192, 8192, 1024, 90, TJFLAG_PROGRESSIVE);
        std::printf ("covers: %zu bytes (4000 x 3000), %zu bytes (16 x 16), %zu bytes (8192 x 8192, progressive)\n",
                     big.size(), tiny.size(), progressive.size());
        const auto addAlbums = [&] (const juce::String& kind, int count, const std::vector<unsigned char>& picture)
        {
            auto* artistNode = new VLXPlaylistCollection (&manager);
            artistNode->Name = kind + " Artist";
            artists->m_collections.push_back (artistNode);
            for (int a = 0; a < count; ++a)
            {
                const auto album = kind + " Album " + juce::String (a);
                const auto file = m_config.getChildFile (kind + juce::String (a) + ".jpg");
                file.replaceWithData (picture.data(), picture.size());
                coverOf[album.toStdString()] = file.getFullPathName().toStdString();
                auto* list = new CTrackList();
                list->Name = album;
                list->Artist = artistNode->Name;
                artistNode->m_trackLists.push_back (list);
                auto* copy = new CTrackList();
                copy->copyFrom (list, false, -1);
                albums->m_trackLists.push_back (copy);
                for (int t = 0; t < 2; ++t)
                {
                    auto track =
                        libtest::makeTrack (kind + " " + juce::String (a * 2 + t), artistNode->Name, album, t + 1);
                    track->m_localImageFile = file.getFullPathName();
                    track->m_localThumbImageFile = file.getFullPathName();
                    track->m_containsArtwork = true;
                    tracks->m_tracks.push_back (track);
                    list->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                    copy->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                }
            }
        };
        addAlbums ("Tiny", kPictureAlbums, tiny);
        addAlbums ("Twenty", kPictureAlbums, big);
        addAlbums ("Vast", 1, progressive);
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
    std::map<std::string, std::string> coverOf; // album name to its cover file (the picture albums)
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
    const CoversLibrary& library() const { return m_library; }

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
// The id of each album of the library, by its name.
std::map<std::string, std::string> albumIds (int port)
{
    std::map<std::string, std::string> ids;
    const auto answer =
        juce::JSON::parse (juce::String (fetchBody (port, "/library/albums?index=0&count=500&source=0")));
    if (const auto* albums = answer.getProperty ("albums", {}).getArray())
        for (const auto& album : *albums)
            ids[album.getProperty ("name", {}).toString().toStdString()] =
                album.getProperty ("id", {}).toString().toStdString();
    return ids;
}

bool carriesPicture (const std::string& body)
{
    return body.find ("\"imagedata\"") != std::string::npos;
}

// The answer about the album with the progressive cover of 8192 x 8192, each time for a new version
// of the file (as after the user replaced it), beside the album with a cover of 1 KB: the time of
// each and what the process took of memory at the peak while they were answered.
void BM_ProgressiveCover (benchmark::State& state)
{
    if (g_service == nullptr || g_service->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    const int port = g_service->port();
    const auto ids = albumIds (port);
    const auto vast = ids.find ("Vast Album 0"), tiny = ids.find ("Tiny Album 0");
    if (vast == ids.end() || tiny == ids.end() ||
        ! carriesPicture (fetchBody (port, "/library/albumInfo?id=" + tiny->second)))
    {
        state.SkipWithError ("the picture albums are not in the library");
        return;
    }
    const std::string cover = g_service->library().coverOf.at ("Vast Album 0");
    for (auto _ : state)
    {
        std::vector<double> seconds[2];
        long long peakKb[2] = {};
        bool carried = false;
        double total = 0.0;
        for (int i = 0; i < kProgressiveAsks; ++i)
        {
            // A new version of the file each time: its picture is made again.
            const timespec times[2] = { { 0, UTIME_OMIT }, { 1000000 + i, 0 } };
            utimensat (AT_FDCWD, cover.c_str(), times, 0);
            for (int side = 0; side < 2; ++side)
            {
                const std::string path = "/library/albumInfo?id=" + (side == 0 ? vast : tiny)->second;
                resetPeakMemory();
                const long long before = memoryKb ("VmRSS");
                const auto start = std::chrono::steady_clock::now();
                const std::string body = fetchBody (port, path);
                seconds[side].push_back (
                    std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
                peakKb[side] = std::max (peakKb[side], memoryKb ("VmHWM") - before);
                total += seconds[side].back();
                if (side == 0)
                    carried = carriesPicture (body);
            }
        }
        const double vastMs = 1000.0 * median (seconds[0]), tinyMs = 1000.0 * median (seconds[1]);
        state.SetIterationTime (total);
        state.counters["progressive_ms"] = vastMs;
        state.counters["small_cover_ms"] = tinyMs;
        state.counters["ratio"] = vastMs / tinyMs;
        state.counters["progressive_peak_MB"] = (double) peakKb[0] / 1024.0;
        state.counters["small_cover_peak_MB"] = (double) peakKb[1] / 1024.0;
        std::printf (
            "albumInfo with a progressive 8192 x 8192 cover (a new version each time): %.1f ms, at most "
            "+%lld MB at the peak, picture %s; with a 1 KB cover: %.1f ms, +%lld MB; ratio %.1f (medians of %d)\n",
            vastMs, peakKb[0] / 1024, carried ? "carried" : "named only", tinyMs, peakKb[1] / 1024, vastMs / tinyMs,
            kProgressiveAsks);
    }
}

// 16 clients at once, each asking round after round for the 8 albums of one kind, each starting at
// another album: the answers after the first round, and the process's memory.
struct RotationFigures
{
    double medianMs = 0, slowestMs = 0;
    long long peakKb = 0, heldAfterKb = 0;
    int withoutPicture = 0, answers = 0;
};

RotationFigures rotate (int port, const std::vector<std::string>& albums)
{
    RotationFigures figures;
    std::mutex mutex;
    std::vector<double> afterFirst;
    resetPeakMemory();
    const long long before = memoryKb ("VmRSS");
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back (
            [&, c]
            {
                for (int round = 0; round < kRounds; ++round)
                    for (std::size_t k = 0; k < albums.size(); ++k)
                    {
                        const auto& id = albums[(k + (std::size_t) c) % albums.size()];
                        const auto start = std::chrono::steady_clock::now();
                        const std::string body = fetchBody (port, "/library/albumInfo?id=" + id);
                        const double ms =
                            1000.0 * std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
                        const std::lock_guard<std::mutex> lock (mutex);
                        ++figures.answers;
                        figures.withoutPicture += carriesPicture (body) ? 0 : 1;
                        if (round > 0)
                            afterFirst.push_back (ms);
                    }
            });
    for (auto& client : clients)
        client.join();
    figures.peakKb = memoryKb ("VmHWM") - before;
    figures.heldAfterKb = memoryKb ("VmRSS") - before;
    figures.medianMs = median (afterFirst);
    figures.slowestMs = *std::max_element (afterFirst.begin(), afterFirst.end());
    return figures;
}

void BM_ManyClientsRotating (benchmark::State& state)
{
    if (g_service == nullptr || g_service->port() == 0)
    {
        state.SkipWithError ("the bridge's service did not start");
        return;
    }
    const int port = g_service->port();
    const auto ids = albumIds (port);
    std::vector<std::string> kinds[2];
    for (int a = 0; a < kPictureAlbums; ++a)
        for (int side = 0; side < 2; ++side)
        {
            const auto found = ids.find ((side == 0 ? "Twenty Album " : "Tiny Album ") + std::to_string (a));
            if (found == ids.end())
            {
                state.SkipWithError ("the picture albums are not in the library");
                return;
            }
            kinds[side].push_back (found->second);
        }
    for (auto _ : state)
    {
        const RotationFigures big = rotate (port, kinds[0]);
        const RotationFigures small = rotate (port, kinds[1]);
        state.SetIterationTime (big.medianMs / 1000.0);
        state.counters["covers_20MB_median_ms"] = big.medianMs;
        state.counters["covers_1KB_median_ms"] = small.medianMs;
        state.counters["ratio_median"] = big.medianMs / small.medianMs;
        state.counters["covers_20MB_peak_MB"] = (double) big.peakKb / 1024.0;
        state.counters["covers_1KB_peak_MB"] = (double) small.peakKb / 1024.0;
        for (const auto* side : { &big, &small })
            std::printf ("%d clients over 8 albums with %s covers, %d rounds: after the first round median %.1f ms, "
                         "slowest %.1f ms; memory at the peak +%lld MB, held after +%lld MB; %d of %d answers without "
                         "their picture\n",
                         kClients, side == &big ? "20 MB" : "1 KB", kRounds, side->medianMs, side->slowestMs,
                         side->peakKb / 1024, side->heldAfterKb / 1024, side->withoutPicture, side->answers);
        std::printf ("ratio of the medians (20 MB to 1 KB covers): %.2f\n", big.medianMs / small.medianMs);
    }
}

BENCHMARK (BM_ProgressiveCover)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ManyClientsRotating)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    signal (SIGPIPE, SIG_IGN);
    // The allocator's thresholds the program sets at its start (src/app/Main.cpp).
    mallopt (M_MMAP_THRESHOLD, 256 * 1024);
    mallopt (M_TRIM_THRESHOLD, 256 * 1024);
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
