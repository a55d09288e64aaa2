#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Readers copying parts of the tree for other threads, writers changing it and savers writing it,
// all at once, each under the tree lock. Run under ThreadSanitizer this shows no race; in a plain
// build it checks that every save still reads back.
TEST (LibraryStress, ReadersWritersAndSaversTogether)
{
    auto config = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    auto* music = libtest::buildLocalMusic (manager, 200, 10, 2);
    auto* tracks = music->m_trackLists[0];
    std::atomic<bool> stop{ false };
    std::atomic<int> copies{ 0 }, edits{ 0 }, saves{ 0 };

    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r)
        threads.emplace_back (
            [&]
            {
                while (! stop)
                {
                    VLXPlaylistCollection copy (&manager);
                    manager.withTree ([&] { return copy.copyFrom (music); });
                    auto* found = manager.withTree ([&] { return manager.findTrackListByPlaylistId (40); });
                    EXPECT_NE (found, nullptr);
                    ++copies;
                }
            });
    threads.emplace_back (
        [&]
        {
            int i = 0;
            while (! stop)
            {
                manager.withTree (
                    [&]
                    {
                        tracks->m_tracks.push_back (libtest::makeTrack ("added " + juce::String (i), "x", "y", i));
                        if (tracks->m_tracks.size() > 220)
                            tracks->m_tracks.erase (tracks->m_tracks.begin());
                        music->Description = "edit " + juce::String (i++);
                        return 0;
                    });
                manager.m_libraryModified = 1;
                ++edits;
            }
        });
    threads.emplace_back (
        [&]
        {
            while (! stop)
            {
                manager.saveLibraryNow ("all", false);
                ++saves;
            }
        });

    // A fixed amount of work from each thread side by side, however slowly a loaded machine runs
    // them (a ceiling for a thread that never gets on).
    for (int waited = 0; (copies < 200 || edits < 200 || saves < 20) && waited < 120000; waited += 10)
        juce::Thread::sleep (10);
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_GT (copies.load(), 0);
    EXPECT_GT (edits.load(), 0);
    EXPECT_GT (saves.load(), 0);

    VLXPlaylistManager reader;
    EXPECT_TRUE (reader.loadLibrary());
    EXPECT_NE (reader.findTrackListByPlaylistId (40), nullptr);
    reader.shutdown ("all", false);
    manager.shutdown ("all", false);
    config.deleteRecursively();
}
