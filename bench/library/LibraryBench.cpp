// bench_library: a generated library of 100,000 tracks (each track in "Local Tracks", in its album
// under its artist and in "Local Albums"). Times are measured beside their floors in the same run
// and reported as ratios: the background save against writing the same bytes (with the same
// fsync), the load against expat parsing the same file. Peak RSS of each phase comes from the
// kernel's high-water mark, reset before the phase.
#include "LibraryTestSupport.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/LibraryCacheThreads.h"

#include <atomic>
#include <functional>
#include <thread>

#include <expat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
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

double writeFloor (const juce::File& source, const juce::File& target)
{
    juce::MemoryBlock bytes;
    source.loadFileAsData (bytes);
    const auto start = Clock::now();
    const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* p = static_cast<const char*> (bytes.getData());
    size_t left = bytes.getSize();
    while (left > 0)
    {
        const size_t chunk = std::min<size_t> (left, 1 << 18);
        const auto n = ::write (fd, p, chunk);
        if (n <= 0)
            break;
        p += n;
        left -= (size_t) n;
    }
    ::fsync (fd);
    ::close (fd);
    const double t = secondsSince (start);
    target.deleteFile();
    return t;
}

double expatFloor (const juce::File& file, long& elements)
{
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
    return secondsSince (start);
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
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int numTracks = argc > 1 ? std::atoi (argv[1]) : 100000;
    auto config = libtest::useFreshConfigFolder();
    const juce::File cache (VLXPlaylistManager::getCacheFilePath ("tavo"));

    std::printf ("bench_library: %d tracks (each in Local Tracks, its album and Local Albums)\n", numTracks);
    juce::String lastUuid;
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
        std::printf ("file size: %.1f MB\n", cache.getSize() / 1048576.0);
        std::printf ("background save: %.3f s; write floor (same bytes, fsync): %.3f s; ratio %.2fx (goal 2x)\n", save,
                     floor, save / floor);
        std::printf ("save: peak RSS %.1f MB (%.1f MB above the %.1f MB before it; goal under 400 MB)\n", mb (peak),
                     mb (peak - before), mb (before));
        manager.shutdown ("all", false);
    }
    std::printf ("RSS after freeing the library: %.1f MB\n", mb (readStatusKb ("VmRSS:")));

    // Load rounds alternate with the expat floor, so that both meet the same machine.
    constexpr int kLoadRounds = 3;
    double bestLoad = 1e9, bestFloor = 1e9;
    for (int round = 1; round <= kLoadRounds; ++round)
    {
        long elements = 0;
        const double floor = expatFloor (cache, elements);
        VLXPlaylistManager manager;
        resetPeak();
        const long before = readStatusKb ("VmRSS:");
        const auto start = Clock::now();
        const bool ok = manager.loadLibrary();
        const double load = secondsSince (start);
        const long peak = readStatusKb ("VmHWM:");
        bestLoad = std::min (bestLoad, load);
        bestFloor = std::min (bestFloor, floor);
        std::printf ("load round %d: %s in %.3f s; expat parse floor (%ld elements): %.3f s; ratio %.2fx\n", round,
                     ok ? "read" : "FAILED", load, elements, floor, load / floor);
        std::printf ("load round %d: peak RSS %.1f MB (%.1f MB above the %.1f MB before it; goal under 400 MB)\n",
                     round, mb (peak), mb (peak - before), mb (before));
        std::printf ("RSS at rest after loading: %.1f MB\n", mb (readStatusKb ("VmRSS:")));
        if (round < kLoadRounds)
        {
            manager.shutdown ("all", false);
            continue;
        }
        std::printf ("load: best of %d rounds %.3f s; best expat floor %.3f s; ratio %.2fx (goal 2x)\n", kLoadRounds,
                     bestLoad, bestFloor, bestLoad / bestFloor);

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
    // Filing one batch of 100 new tracks into the library, against the same batch into an empty one.
    auto batchOf100 = [] (int first)
    {
        auto batch = std::make_unique<CTrackList>();
        for (int i = 0; i < 100; ++i)
            batch->m_tracks.push_back (libtest::makeTrack ("New " + juce::String (first + i),
                                                           "New Artist " + juce::String (i / 20),
                                                           "New Album " + juce::String (i / 10), i % 10 + 1));
        return batch;
    };
    {
        VLXPlaylistManager empty;
        auto batch = batchOf100 (0);
        const auto startEmpty = Clock::now();
        empty.insertTracksIntoLocalMusic (batch.get());
        const double intoEmpty = secondsSince (startEmpty);

        VLXPlaylistManager manager;
        libtest::buildLocalMusic (manager, numTracks, 10, 5);
        auto batch2 = batchOf100 (0);
        const auto start = Clock::now();
        manager.insertTracksIntoLocalMusic (batch2.get());
        const double intoFull = secondsSince (start);
        std::printf ("filing 100 tracks: into the %d-track library %.2f ms; into an empty one %.2f ms; ratio %.1fx\n",
                     numTracks, intoFull * 1000, intoEmpty * 1000, intoFull / intoEmpty);

        // Local search: first call walks and copies, the second answers from the stored result.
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
        std::printf (
            "searchLocalTracks (%zu hits): first %.2f ms, cached %.3f ms; peer (bare scan of the titles) %.2f ms; "
            "first/peer %.1fx\n",
            found.size(), first * 1000, cached * 1000, peer * 1000, first / peer);

        // setPlayingPlaylist of the whole "Local Tracks": the longest time the player's lock is
        // held, seen by a thread that takes the lock over and over meanwhile. The peer is the
        // same hand-over with the player's copy made under the player's lock, as it once was.
        // Two probers: one that blocks on the lock (its figure also holds the time the system
        // takes to wake it once the lock is free, which on a busy machine can be milliseconds),
        // and one that spins on tryEnter (its figure is the time the lock was not free, plus any
        // time it was not scheduled, which its floor with the lock free shows).
        CMirelFilePlayerAudioProcessor player;
        manager.setFilePlayerProcessor (&player);
        auto longestLockWait = [&player] (const std::function<void()>& work, double& total, bool spin)
        {
            std::atomic<bool> stop{ false }, probing{ false };
            std::atomic<double> longestWait{ 0 };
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
                            const juce::ScopedLock sl (lock);
                        }
                        const double waited = secondsSince (t0);
                        if (waited > longestWait)
                            longestWait = waited;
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
            return longestWait.load();
        };
        auto peerHandOver = [&]
        {
            const juce::ScopedLock held (player.getLock());
            player.setTrackList (CMirelFilePlayerAudioProcessor::makePlayerCopy (*all));
        };
        double total = 0, peerTotal = 0;
        // Three rounds of each prober, alternating with the peer, so both meet the same machine.
        double wait = 0, peerWait = 0, spinWait = 0, peerSpinWait = 0;
        int round = 0;
        for (const bool spin : { false, false, false, true, true, true })
        {
            ++round;
            const double roundWait =
                longestLockWait ([&] { manager.setPlayingPlaylist (all, 5 + round, false, false); }, total, spin);
            const double roundPeer = longestLockWait (peerHandOver, peerTotal, spin);
            std::printf ("setPlayingPlaylist round %d (%s prober): longest wait for the player's lock %.3f ms; "
                         "peer %.3f ms\n",
                         round, spin ? "spinning" : "blocking", roundWait * 1000, roundPeer * 1000);
            (spin ? spinWait : wait) = std::max (spin ? spinWait : wait, roundWait);
            (spin ? peerSpinWait : peerWait) = std::max (spin ? peerSpinWait : peerWait, roundPeer);
        }
        // What the probers see with nobody holding the lock (the machine's own delays) over as long.
        double idleWait = 0, idleSpin = 0, idleTotal = 0;
        for (int i = 0; i < 3; ++i)
        {
            idleWait = std::max (idleWait, longestLockWait ([] { juce::Thread::sleep (15); }, idleTotal, false));
            idleSpin = std::max (idleSpin, longestLockWait ([] { juce::Thread::sleep (15); }, idleTotal, true));
        }
        std::printf ("lock probers with the lock free for 15 ms: longest wait %.3f ms blocking, %.3f ms spinning "
                     "(the machine's floor)\n",
                     idleWait * 1000, idleSpin * 1000);
        std::printf ("setPlayingPlaylist (%d tracks): %.2f ms in all; longest wait for the player's lock %.3f ms "
                     "blocking, %.3f ms spinning (goal under 1 ms); peer (copy made under the lock) %.3f ms "
                     "blocking, %.3f ms spinning, %.2f ms in all; wait/peer %.3fx blocking, %.3fx spinning\n",
                     all->getNumTracks(), total * 1000, wait * 1000, spinWait * 1000, peerWait * 1000,
                     peerSpinWait * 1000, peerTotal * 1000, wait / peerWait, spinWait / peerSpinWait);
        manager.setFilePlayerProcessor (nullptr);
        manager.shutdown ("all", false);
    }
    config.deleteRecursively();
    return 0;
}
