// bench_library: a generated library of 100,000 tracks (each track in "Local Tracks", in its album
// under its artist and in "Local Albums"). Times are measured beside their floors in the same run
// and reported as ratios: the background save against writing the same bytes (with the same
// fsync), the load against expat parsing the same file. Peak RSS of each phase comes from the
// kernel's high-water mark, reset before the phase. The "pictures" phase times the tracks made
// from scanner sets, which look up their folder's picture.
#include "LibraryTestSupport.h"
#include "engine/CLockTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/LibraryCacheThreads.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <expat.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

// CPU time of the whole process: beside the wall time, a figure that moves less when other
// programs take the machine's cores.
double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
}

long readStatusKb (const char* key)
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind (key, 0) == 0)
            return std::atol (line.c_str() + std::strlen (key));
    return -1;
}

void resetPeak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

double mb (long kb)
{
    return kb / 1024.0;
}

// Writing the bytes of source to target in pieces of 256 kB, then one fsync. With earlyWriteback
// the disk is also told to start writing every 8 MB as they are written (as the library's save
// does), a stricter floor for a save that overlaps its own work with the disk.
double writeFloor (const juce::File& source, const juce::File& target, bool earlyWriteback = false)
{
    juce::MemoryBlock bytes;
    source.loadFileAsData (bytes);
    const auto start = Clock::now();
    const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* p = static_cast<const char*> (bytes.getData());
    size_t left = bytes.getSize();
    juce::int64 startedUpTo = 0;
    while (left > 0)
    {
        const size_t chunk = std::min<size_t> (left, 1 << 18);
        const auto n = ::write (fd, p, chunk);
        if (n <= 0)
            break;
        p += n;
        left -= (size_t) n;
        const auto written = (juce::int64) (bytes.getSize() - left);
        if (earlyWriteback && written - startedUpTo >= (8 << 20))
        {
            ::sync_file_range (fd, startedUpTo, written - startedUpTo, SYNC_FILE_RANGE_WRITE);
            startedUpTo = written;
        }
    }
    ::fsync (fd);
    ::close (fd);
    const double t = secondsSince (start);
    target.deleteFile();
    return t;
}

double expatFloor (const juce::File& file, long& elements, double& cpu)
{
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    XML_Parser parser = XML_ParserCreate (nullptr);
    elements = 0;
    XML_SetUserData (parser, &elements);
    XML_SetElementHandler (
        parser, [] (void* data, const XML_Char*, const XML_Char**) { ++*static_cast<long*> (data); },
        [] (void*, const XML_Char*) {});
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
    std::vector<char> buffer (1 << 18);
    for (;;)
    {
        const auto n = ::read (fd, buffer.data(), buffer.size());
        if (XML_Parse (parser, buffer.data(), (int) std::max<ssize_t> (n, 0), n <= 0) == XML_STATUS_ERROR)
        {
            std::cerr << "expat: " << XML_ErrorString (XML_GetErrorCode (parser)) << "\n";
            break;
        }
        if (n <= 0)
            break;
    }
    ::close (fd);
    XML_ParserFree (parser);
    cpu = processCpuSeconds() - cpuStart;
    return secondsSince (start);
}

// The middle of a set of figures (the mean of the two middle ones for an even count).
double median (std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort (values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// What to run: "bench_library [tracks] [save] [load] [part2] [lock] [pictures] [searches] [load-rounds=N]
// [lock-rounds=N] [filing-rounds=N] [picture-rounds=N] [trace]".
// With no phase named, all of them run. The save always runs when the load does (it writes the file).
struct Options
{
    int numTracks = 100000;
    bool save = false, load = false, part2 = false, lock = false, pictures = false, searches = false;
    int loadRounds = 5;
    int pictureRounds = 5;
    int lockRounds = 3; // per prober kind
    int filingRounds = 6;
    bool traceEveryRound = false;
};

Options parseOptions (int argc, char** argv)
{
    Options o;
    bool anyPhase = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg (argv[i]);
        auto flag = [&] (const char* name, bool& field)
        {
            if (arg != name)
                return false;
            field = anyPhase = true;
            return true;
        };
        auto number = [&] (const char* prefix, int& field)
        {
            if (arg.rfind (prefix, 0) != 0)
                return false;
            field = std::max (1, std::atoi (arg.c_str() + std::strlen (prefix)));
            return true;
        };
        if (arg == "trace")
        {
            o.traceEveryRound = true;
            continue;
        }
        if (! flag ("save", o.save) && ! flag ("load", o.load) && ! flag ("part2", o.part2) &&
            ! flag ("lock", o.lock) && ! flag ("pictures", o.pictures) && ! flag ("searches", o.searches) &&
            ! number ("picture-rounds=", o.pictureRounds) && ! number ("load-rounds=", o.loadRounds) &&
            ! number ("lock-rounds=", o.lockRounds) && ! number ("filing-rounds=", o.filingRounds))
            o.numTracks = std::max (1, std::atoi (arg.c_str()));
    }
    if (! anyPhase)
        o.save = o.load = o.part2 = o.lock = o.pictures = o.searches = true;
    o.save = o.save || o.load;
    return o;
}

template <typename F> double timeBest (int repeats, F&& f)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i)
    {
        const auto start = Clock::now();
        f();
        best = std::min (best, secondsSince (start));
    }
    return best;
}
// Filing batches of 100 new tracks (new artists and albums each round) into the library, each
// beside the same batch into an empty library in the same round. The first batch into a library
// checks the order of every name of it once (as the first batch after a load from the cache does);
// the batches after it find that order remembered. Every round is printed, then the median and
// spread of the ratios of the later rounds, and the first round's ratio apart.
// One batch of 100 new tracks (new artists and albums, named after round) filed into manager,
// and the same batch into an empty library just before; the times in seconds.
void fileBatchBeside (VLXPlaylistManager& manager, int round, double& intoFull, double& intoEmpty)
{
    auto batchOf100 = [] (int r)
    {
        auto batch = std::make_unique<CTrackList>();
        const juce::String prefix (r);
        for (int i = 0; i < 100; ++i)
            batch->m_tracks.push_back (libtest::makeTrack (
                "New " + prefix + "-" + juce::String (i), "New Artist " + prefix + "-" + juce::String (i / 20),
                "New Album " + prefix + "-" + juce::String (i / 10), i % 10 + 1));
        return batch;
    };
    VLXPlaylistManager empty;
    auto batch = batchOf100 (round);
    const auto startEmpty = Clock::now();
    empty.insertTracksIntoLocalMusic (batch.get());
    intoEmpty = secondsSince (startEmpty);
    empty.shutdown ("all", false);

    auto batch2 = batchOf100 (round);
    const auto start = Clock::now();
    manager.insertTracksIntoLocalMusic (batch2.get());
    intoFull = secondsSince (start);
}

// Tracks made from scanner sets (no embedded picture, so each looks for its folder's picture) in
// batches of 100, as the folder scan files them, from folders of 20 and of 200 files (each folder
// holds a "cover.jpg" beside its audio files). The CPU time per track for each folder size, and
// the ratio of the 200-file folders to the 20-file ones: a lookup that lists a folder per track
// grows with the folder, one per folder and batch stays about flat.
struct PictureFolders
{
    std::vector<std::unique_ptr<CMetadataSet>> sets;
};

PictureFolders writePictureFolders (const juce::File& root, int folders, int filesPerFolder)
{
    PictureFolders out;
    for (int f = 0; f < folders; ++f)
    {
        const auto folder = root.getChildFile ("f" + juce::String (filesPerFolder) + "-" + juce::String (f));
        for (int i = 0; i < filesPerFolder; ++i)
        {
            const auto file = libtest::writeTinyWav (folder.getChildFile (juce::String (i + 1).paddedLeft ('0', 3) +
                                                                          " Track " + juce::String (i + 1) + ".wav"));
            auto set = std::make_unique<CMetadataSet>();
            set->m_pairs.push_back (new CNameValuePair ("URL", file.getFullPathName()));
            set->m_pairs.push_back (new CNameValuePair ("Title", "Track " + juce::String (i + 1)));
            set->m_pairs.push_back (new CNameValuePair ("Artist", "Artist " + juce::String (f)));
            set->m_pairs.push_back (new CNameValuePair ("Album", "Album " + juce::String (f)));
            set->m_pairs.push_back (new CNameValuePair ("Track Number", juce::String (i + 1)));
            set->m_pairs.push_back (new CNameValuePair ("Sample Rate", "44100"));
            out.sets.push_back (std::move (set));
        }
        folder.getChildFile ("cover.jpg").create();
    }
    return out;
}

// CPU seconds per track of making tracks from all the sets in batches of 100; standard error
// (a line per track) goes to /dev/null meanwhile. picturesFound counts the tracks given one.
double trackCpuPerTrack (VLXPlaylistManager& manager, const PictureFolders& folders, int& picturesFound)
{
    std::fflush (stderr);
    const int saved = ::dup (STDERR_FILENO);
    const int devNull = ::open ("/dev/null", O_WRONLY);
    ::dup2 (devNull, STDERR_FILENO);
    picturesFound = 0;
    double cpu = 0;
    for (size_t first = 0; first < folders.sets.size(); first += 100)
    {
        std::vector<CMetadataSet*> batch;
        for (size_t i = first; i < std::min (folders.sets.size(), first + 100); ++i)
            batch.push_back (folders.sets[i].get());
        CTrackList out;
        const double start = processCpuSeconds();
        manager.createTrackFromMetadata (batch, &out, false);
        cpu += processCpuSeconds() - start;
        for (auto& track : out.m_tracks)
            picturesFound += track->m_localImageFile.endsWith ("/cover.jpg") ? 1 : 0;
    }
    ::dup2 (saved, STDERR_FILENO);
    ::close (saved);
    ::close (devNull);
    return cpu / (double) folders.sets.size();
}

void benchFolderPictures (int rounds)
{
    const auto root = juce::File::createTempFile ("harbell-bench-pictures");
    const auto small = writePictureFolders (root, 100, 20);
    const auto large = writePictureFolders (root, 10, 200);
    VLXPlaylistManager manager;
    std::vector<double> smallTimes, largeTimes, ratios;
    for (int round = 1; round <= rounds; ++round)
    {
        int smallFound = 0, largeFound = 0;
        const double s = trackCpuPerTrack (manager, small, smallFound);
        const double l = trackCpuPerTrack (manager, large, largeFound);
        smallTimes.push_back (s);
        largeTimes.push_back (l);
        ratios.push_back (l / s);
        std::printf ("folder pictures round %d: %zu tracks from folders of 20 files %.1f us CPU per track (%d with "
                     "the folder's cover.jpg); %zu from folders of 200 files %.1f us (%d); ratio 200/20 %.2fx\n",
                     round, small.sets.size(), s * 1e6, smallFound, large.sets.size(), l * 1e6, largeFound, l / s);
    }
    std::printf ("folder pictures over %d rounds: median per track %.1f us (20-file folders, %.1f to %.1f), %.1f us "
                 "(200-file folders, %.1f to %.1f); median ratio 200/20 %.2fx (%.2fx to %.2fx)\n",
                 rounds, median (smallTimes) * 1e6, *std::min_element (smallTimes.begin(), smallTimes.end()) * 1e6,
                 *std::max_element (smallTimes.begin(), smallTimes.end()) * 1e6, median (largeTimes) * 1e6,
                 *std::min_element (largeTimes.begin(), largeTimes.end()) * 1e6,
                 *std::max_element (largeTimes.begin(), largeTimes.end()) * 1e6, median (ratios),
                 *std::min_element (ratios.begin(), ratios.end()), *std::max_element (ratios.begin(), ratios.end()));
    manager.shutdown ("all", false);
    root.deleteRecursively();
}

void benchFilingAndSearch (VLXPlaylistManager& manager, int numTracks, int rounds)
{
    std::vector<double> laterRatios;
    double firstRatio = 0;
    for (int round = 0; round < rounds; ++round)
    {
        double intoFull = 0, intoEmpty = 0;
        fileBatchBeside (manager, round, intoFull, intoEmpty);
        const double ratio = intoFull / intoEmpty;
        std::printf ("filing round %d: 100 tracks into the %d-track library %.2f ms; into an empty one %.2f ms; "
                     "ratio %.2fx%s\n",
                     round + 1, numTracks + 100 * round, intoFull * 1000, intoEmpty * 1000, ratio,
                     round == 0 ? " (first batch: checks the order of every name)" : "");
        if (round == 0)
            firstRatio = ratio;
        else
            laterRatios.push_back (ratio);
    }
    if (! laterRatios.empty())
        std::printf ("filing 100 tracks, rounds 2-%d: median ratio %.2fx, from %.2fx to %.2fx (goal 3x); first "
                     "batch %.2fx\n",
                     rounds, median (laterRatios), *std::min_element (laterRatios.begin(), laterRatios.end()),
                     *std::max_element (laterRatios.begin(), laterRatios.end()), firstRatio);

    std::vector<CTrack*> found;
    const auto s1 = Clock::now();
    manager.searchLocalTracks ("Title 9999", found);
    const double first = secondsSince (s1);
    std::vector<CTrack*> again;
    const auto s2 = Clock::now();
    manager.searchLocalTracks ("Title 9999", again);
    const double cached = secondsSince (s2);
    auto* all = manager.findTrackListByPlaylistId (40);
    volatile int hits = 0;
    const double peer = timeBest (3,
                                  [&]
                                  {
                                      int n = 0;
                                      for (auto& t : all->m_tracks)
                                          n += t->Title.containsIgnoreCase ("Title 9999") ||
                                               t->Artist.containsIgnoreCase ("Title 9999");
                                      hits = n;
                                  });
    std::printf ("searchLocalTracks (%zu hits): first %.2f ms, cached %.3f ms; peer (bare scan of the titles) %.2f ms; "
                 "first/peer %.1fx\n",
                 found.size(), first * 1000, cached * 1000, peer * 1000, first / peer);
}

// Memory kept by many distinct local searches (any client may send them): the growth of the
// resident set over 10,000 track searches and 1,000 album searches that each find one item, beside
// its peer, the resident set the library itself took.
void benchDistinctSearches()
{
    constexpr int kTracks = 20000; // titles "Title 10000".."Title 19999" each found by their text alone
    const long empty = readStatusKb ("VmRSS:");
    VLXPlaylistManager manager;
    libtest::buildLocalMusic (manager, kTracks, 10, 5);
    const long built = readStatusKb ("VmRSS:");
    std::size_t hits = 0;
    for (int i = kTracks / 2; i < kTracks; ++i)
    {
        std::vector<CTrack*> found;
        manager.searchLocalTracks ("Title " + juce::String (i), found);
        hits += found.size();
    }
    for (int i = kTracks / 20; i < kTracks / 10; ++i)
    {
        std::vector<CTrackList*> found;
        manager.searchLocalAlbums ("Album " + juce::String (i), found);
        hits += found.size();
    }
    const long searched = readStatusKb ("VmRSS:");
    std::printf ("%d distinct track and %d album searches (%zu hits): RSS grew %.1f MB; peer (the %d-track library "
                 "itself) %.1f MB; ratio %.2fx; stored results kept per kind: %zu\n",
                 kTracks / 2, kTracks / 20, hits, mb (searched - built), kTracks, mb (built - empty),
                 (double) (searched - built) / (double) std::max (1L, built - empty),
                 VLXPlaylistManager::kStoredSearchesPerKind);
    manager.shutdown ("all", false);
}

// Records the player's lock trace marks with their time and thread, in a buffer filled before use
// (so that recording takes no page fault under the lock), to show what held the lock while a
// prober waited long.
class LockTraceRecorder final : public CLockTrace::Recorder
{
public:
    struct Entry
    {
        Clock::time_point when;
        const char* site;
        CLockTrace::Kind kind;
        int thread;
        long preempted; // the thread's involuntary context switches so far
    };

    LockTraceRecorder() : m_entries (1 << 20) { CLockTrace::setRecorder (this); }
    ~LockTraceRecorder() override { CLockTrace::setRecorder (nullptr); }

    void mark (const char* site, CLockTrace::Kind kind) noexcept override
    {
        static thread_local const int thread = (int) ::syscall (SYS_gettid);
        // A hold is stamped from before its first count to after its last, so that a preemption
        // while counting falls within it.
        auto when = Clock::now();
        rusage usage{};
        ::getrusage (RUSAGE_THREAD, &usage);
        if (kind == CLockTrace::Kind::leaving)
            when = Clock::now();
        const size_t i = m_next.fetch_add (1);
        if (i < m_entries.size())
            m_entries[i] = { when, site, kind, thread, usage.ru_nivcsw };
    }

    size_t position() const { return std::min (m_next.load(), m_entries.size()); }

    struct Hold
    {
        double ms = 0;
        const char* site = "";
        Clock::time_point from, to;
    };
    /** The longest hold marked between first and end: a taken mark and the next leaving mark of
        the same site and thread. */
    Hold longestHold (size_t first, size_t end) const
    {
        Hold longest;
        forEachHold (first, end,
                     [&] (const Entry& taken, const Entry& leaving)
                     {
                         const double ms =
                             std::chrono::duration<double, std::milli> (leaving.when - taken.when).count();
                         if (ms > longest.ms)
                             longest = { ms, taken.site, taken.when, leaving.when };
                     });
        return longest;
    }

    /** Prints the marks from first on that fall within [from - margin, to + margin], times in ms
        from the start of the wait (or hold), and each hold of a site that overlaps it. */
    void print (size_t first, Clock::time_point from, Clock::time_point to) const
    {
        const auto margin = std::chrono::milliseconds (2);
        auto ms = [from] (Clock::time_point t) { return std::chrono::duration<double, std::milli> (t - from).count(); };
        const size_t end = position();
        std::printf ("  trace of the player's lock (ms from the start of the wait, which ended at %.3f):\n", ms (to));
        for (size_t i = first; i < end; ++i)
        {
            const auto& e = m_entries[i];
            if (e.when < from - margin || e.when > to + margin)
                continue;
            const char* kind = e.kind == CLockTrace::Kind::taken     ? "taken  "
                               : e.kind == CLockTrace::Kind::leaving ? "leaving"
                                                                     : "step   ";
            std::printf ("  %9.3f  thread %d  %s %s (preempted %ld times so far)\n", ms (e.when), e.thread, kind,
                         e.site, e.preempted);
        }
        forEachHold (first, end,
                     [&] (const Entry& e, const Entry& l)
                     {
                         if (l.when >= from && e.when <= to)
                             std::printf ("  hold by thread %d at %s: %.3f ms (%.3f to %.3f), preempted %ld times "
                                          "meanwhile\n",
                                          e.thread, e.site, ms (l.when) - ms (e.when), ms (e.when), ms (l.when),
                                          l.preempted - e.preempted);
                     });
    }

private:
    template <typename F> void forEachHold (size_t first, size_t end, F&& f) const
    {
        for (size_t i = first; i < end; ++i)
        {
            const auto& e = m_entries[i];
            if (e.kind != CLockTrace::Kind::taken)
                continue;
            for (size_t j = i + 1; j < end; ++j)
            {
                const auto& l = m_entries[j];
                if (l.kind == CLockTrace::Kind::leaving && l.thread == e.thread && std::strcmp (l.site, e.site) == 0)
                {
                    f (e, l);
                    break;
                }
            }
        }
    }

    std::vector<Entry> m_entries;
    std::atomic<size_t> m_next{ 0 };
};

struct LockWait
{
    double longest = 0;
    Clock::time_point from, to; // the longest wait
};

// The longest time a prober thread waited for the player's lock while work ran. Two kinds of
// prober: one that blocks on the lock (its figure also holds the time the system takes to wake it
// once the lock is free, which on a busy machine can be milliseconds), and one that spins on
// tryEnter (its figure is the time the lock was not free, plus any time it was not scheduled,
// which its floor with the lock free shows).
LockWait longestLockWait (CMirelFilePlayerAudioProcessor& player, const std::function<void()>& work, double& total,
                          bool spin)
{
    std::atomic<bool> stop{ false }, probing{ false };
    LockWait longest; // the prober's own until it is joined
    std::thread prober (
        [&]
        {
            auto& lock = player.getLock();
            while (! stop)
            {
                probing = true;
                const auto t0 = Clock::now();
                if (spin)
                {
                    while (! lock.tryEnter())
                        if (stop)
                            return;
                    lock.exit();
                }
                else
                {
                    const CRankedLock::ScopedLockType sl (lock);
                }
                const auto t1 = Clock::now();
                const double waited = std::chrono::duration<double> (t1 - t0).count();
                if (waited > longest.longest)
                    longest = { waited, t0, t1 };
                std::this_thread::yield();
            }
        });
    // The work starts once the prober runs, so that it cannot pass unseen.
    while (! probing)
        std::this_thread::yield();
    const auto p0 = Clock::now();
    work();
    total = secondsSince (p0);
    stop = true;
    prober.join();
    return longest;
}

// setPlayingPlaylist of the whole "Local Tracks": the longest time the player's lock is held, seen
// by a prober meanwhile. The peer is the same hand-over with the player's copy made under the
// player's lock, as it once was. Every round is printed; a round that waited 1 ms or more prints
// what the trace marks show under the lock around its longest wait (with "trace", every round).
void benchPlayingHandOver (VLXPlaylistManager& manager, int roundsPerProber, bool traceEveryRound)
{
    CMirelFilePlayerAudioProcessor player;
    manager.setFilePlayerProcessor (&player);
    auto* all = manager.findTrackListByPlaylistId (40);
    auto peerHandOver = [&]
    {
        const CRankedLock::ScopedLockType held (player.getLock());
        player.setTrackList (CMirelFilePlayerAudioProcessor::makePlayerCopy (*all));
    };
    LockTraceRecorder trace;
    double total = 0, peerTotal = 0;
    // The rounds of each prober alternate with the peer, so both meet the same machine.
    std::vector<double> waits[2], peerWaits[2], holds;
    int round = 0;
    for (const bool spin : { false, true })
        for (int i = 0; i < roundsPerProber; ++i)
        {
            ++round;
            const size_t traceStart = trace.position();
            const auto wait = longestLockWait (
                player, [&] { manager.setPlayingPlaylist (all, 5 + round % 50, false, false); }, total, spin);
            const auto hold = trace.longestHold (traceStart, trace.position());
            const auto peer = longestLockWait (player, peerHandOver, peerTotal, spin);
            std::printf ("setPlayingPlaylist round %d (%s prober): longest wait for the player's lock %.3f ms%s; "
                         "longest hold traced %.3f ms (%s); peer %.3f ms; hand-over %.2f ms in all\n",
                         round, spin ? "spinning" : "blocking", wait.longest * 1000,
                         wait.longest >= 0.001 ? " (1 ms or more)" : "", hold.ms, hold.site, peer.longest * 1000,
                         total * 1000);
            holds.push_back (hold.ms / 1000);
            if (wait.longest >= 0.001 || traceEveryRound)
                trace.print (traceStart, wait.from, wait.to);
            else if (hold.ms >= 1)
                trace.print (traceStart, hold.from, hold.to);
            waits[spin].push_back (wait.longest);
            peerWaits[spin].push_back (peer.longest);
        }
    // What the probers see with nobody holding the lock (the machine's own delays) over as long.
    double idle[2] = { 0, 0 }, idleTotal = 0;
    for (int i = 0; i < 3; ++i)
        for (const bool spin : { false, true })
            idle[spin] = std::max (idle[spin], longestLockWait (
                                                   player, [] { juce::Thread::sleep (15); }, idleTotal, spin)
                                                   .longest);
    std::printf ("lock probers with the lock free for 15 ms: longest wait %.3f ms blocking, %.3f ms spinning "
                 "(the machine's floor)\n",
                 idle[0] * 1000, idle[1] * 1000);
    for (const bool spin : { false, true })
    {
        const auto& w = waits[spin];
        const auto& p = peerWaits[spin];
        const double longest = *std::max_element (w.begin(), w.end());
        const double peerLongest = *std::max_element (p.begin(), p.end());
        const int over = (int) std::count_if (w.begin(), w.end(), [] (double x) { return x >= 0.001; });
        std::printf ("setPlayingPlaylist (%d tracks), %s prober over %zu rounds: longest wait %.3f ms, median %.3f ms, "
                     "%d rounds at 1 ms or more (goal: none); peer (copy made under the lock) longest %.3f ms, median "
                     "%.3f ms; longest/peer %.3fx\n",
                     all->getNumTracks(), spin ? "spinning" : "blocking", w.size(), longest * 1000, median (w) * 1000,
                     over, peerLongest * 1000, median (p) * 1000, longest / peerLongest);
    }
    std::printf ("setPlayingPlaylist: longest hold of the player's lock traced in any round %.3f ms, median of the "
                 "rounds' longest %.3f ms, %d of %zu rounds at 1 ms or more\n",
                 *std::max_element (holds.begin(), holds.end()) * 1000, median (holds) * 1000,
                 (int) std::count_if (holds.begin(), holds.end(), [] (double x) { return x >= 0.001; }), holds.size());
    manager.setFilePlayerProcessor (nullptr);
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto options = parseOptions (argc, argv);
    const int numTracks = options.numTracks;
    auto config = libtest::useFreshConfigFolder();
    const juce::File cache (VLXPlaylistManager::getCacheFilePath ("tavo"));

    std::printf ("bench_library: %d tracks (each in Local Tracks, its album and Local Albums)\n", numTracks);
    juce::String lastUuid;
    if (options.save)
    {
        VLXPlaylistManager manager;
        auto* music = libtest::buildLocalMusic (manager, numTracks, 10, 5);
        lastUuid = music->m_trackLists[0]->m_tracks.back()->m_uuid.toString();
        std::printf ("RSS at rest after building: %.1f MB\n", mb (readStatusKb ("VmRSS:")));

        resetPeak();
        const long before = readStatusKb ("VmRSS:");
        manager.m_libraryModified = 1;
        const auto start = Clock::now();
        manager.saveLibraryNow ("all", true);
        while (manager.m_saveThread != nullptr && manager.m_saveThread->isThreadRunning())
            juce::Thread::sleep (1);
        const double save = secondsSince (start);
        const long peak = readStatusKb ("VmHWM:");
        const double floor = writeFloor (cache, cache.getSiblingFile ("floor.bin"));
        const double earlyFloor = writeFloor (cache, cache.getSiblingFile ("floor.bin"), true);
        std::printf ("file size: %.1f MB\n", cache.getSize() / 1048576.0);
        std::printf ("background save: %.3f s; write floor (same bytes, fsync): %.3f s; ratio %.2fx (goal 2x)\n", save,
                     floor, save / floor);
        std::printf ("background save against the floor that also starts the disk's writeback every 8 MB: %.3f s; "
                     "ratio %.2fx\n",
                     earlyFloor, save / earlyFloor);
        std::printf ("save: peak RSS %.1f MB (%.1f MB above the %.1f MB before it; goal under 400 MB)\n", mb (peak),
                     mb (peak - before), mb (before));
        manager.shutdown ("all", false);
        std::printf ("RSS after freeing the library: %.1f MB\n", mb (readStatusKb ("VmRSS:")));
    }

    if (options.load)
    {
        // Load rounds alternate with the expat floor, so that both meet the same machine. On a
        // shared machine single rounds swing widely: every round is printed, then the median
        // ratio and the spread of the ratios beside the best-of figures.
        std::vector<double> loads, floors, ratios, cpuRatios;
        for (int round = 1; round <= options.loadRounds; ++round)
        {
            long elements = 0;
            double floorCpu = 0;
            const double floor = expatFloor (cache, elements, floorCpu);
            VLXPlaylistManager manager;
            resetPeak();
            const long before = readStatusKb ("VmRSS:");
            const double cpuStart = processCpuSeconds();
            const auto start = Clock::now();
            const bool ok = manager.loadLibrary();
            const double load = secondsSince (start);
            const double loadCpu = processCpuSeconds() - cpuStart;
            cpuRatios.push_back (loadCpu / floorCpu);
            const long peak = readStatusKb ("VmHWM:");
            loads.push_back (load);
            floors.push_back (floor);
            ratios.push_back (load / floor);
            std::printf ("load round %d: %s in %.3f s; expat parse floor (%ld elements): %.3f s; ratio %.2fx; CPU "
                         "time %.3f s vs %.3f s (%.2fx)\n",
                         round, ok ? "read" : "FAILED", load, elements, floor, load / floor, loadCpu, floorCpu,
                         loadCpu / floorCpu);
            std::printf ("load round %d: peak RSS %.1f MB (%.1f MB above the %.1f MB before it; goal under 400 MB); "
                         "RSS at rest after loading %.1f MB\n",
                         round, mb (peak), mb (peak - before), mb (before), mb (readStatusKb ("VmRSS:")));
            if (round < options.loadRounds)
            {
                manager.shutdown ("all", false);
                continue;
            }
            const auto spread = std::minmax_element (ratios.begin(), ratios.end());
            const int within = (int) std::count_if (ratios.begin(), ratios.end(), [] (double r) { return r <= 2.0; });
            std::printf (
                "load over %d rounds: median ratio %.2fx (goal 2x), ratios from %.2fx to %.2fx, %d of %d "
                "rounds within 2x; median load %.3f s, median floor %.3f s (%.2fx); best load %.3f s, best "
                "floor %.3f s (%.2fx)\n",
                options.loadRounds, median (ratios), *spread.first, *spread.second, within, options.loadRounds,
                median (loads), median (floors), median (loads) / median (floors),
                *std::min_element (loads.begin(), loads.end()), *std::min_element (floors.begin(), floors.end()),
                *std::min_element (loads.begin(), loads.end()) / *std::min_element (floors.begin(), floors.end()));
            std::printf ("load CPU time over %d rounds: median ratio %.2fx, from %.2fx to %.2fx\n", options.loadRounds,
                         median (cpuRatios), *std::min_element (cpuRatios.begin(), cpuRatios.end()),
                         *std::max_element (cpuRatios.begin(), cpuRatios.end()));

            // The first batch filed after the load (the order of the lists was learnt by the load).
            double intoLoaded = 0, intoEmpty = 0;
            fileBatchBeside (manager, 1000, intoLoaded, intoEmpty);
            std::printf ("filing 100 tracks, first batch after the load: into the loaded %d-track library %.2f ms; "
                         "into an empty one %.2f ms; ratio %.2fx (goal 3x)\n",
                         numTracks, intoLoaded * 1000, intoEmpty * 1000, intoLoaded / intoEmpty);

            // The finders walk the tree; the peer walks a plain vector of the same number of uuids.
            std::vector<juce::Uuid> uuids;
            for (auto& t : manager.findTrackListByPlaylistId (40)->m_tracks)
                uuids.push_back (t->m_uuid);
            const juce::Uuid missing;
            const double hit = timeBest (5, [&] { return manager.findTrackById (lastUuid) != nullptr; });
            const double miss = timeBest (5, [&] { return manager.findTrackById (missing.toString()) != nullptr; });
            volatile bool sink = false;
            const double peer =
                timeBest (5, [&] { sink = std::find (uuids.begin(), uuids.end(), missing) != uuids.end(); });
            std::printf ("findTrackById: hit at the end of Local Tracks %.2f ms; miss (walks all %d track entries) "
                         "%.2f ms; peer (vector scan of %zu uuids) %.3f ms; miss/peer %.1fx\n",
                         hit * 1000, numTracks * 3, miss * 1000, uuids.size(), peer * 1000, miss / peer);
            manager.shutdown ("all", false);
        }
    }
    if (options.part2 || options.lock)
    {
        VLXPlaylistManager manager;
        libtest::buildLocalMusic (manager, numTracks, 10, 5);
        if (options.part2)
            benchFilingAndSearch (manager, numTracks, options.filingRounds);
        if (options.lock)
            benchPlayingHandOver (manager, options.lockRounds, options.traceEveryRound);
        manager.shutdown ("all", false);
    }
    if (options.pictures)
        benchFolderPictures (options.pictureRounds);
    if (options.searches)
        benchDistinctSearches();
    config.deleteRecursively();
    return 0;
}
