#include "LibraryTestSupport.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace
{
/** Points standard error at a full pipe that nobody reads, so that a trace line blocks its writer
    until release(): then standard error is what it was and the pipe is drained. Nothing on the
    test's own thread may write to standard error meanwhile. */
class BlockedStandardError
{
public:
    BlockedStandardError()
    {
        if (::pipe (m_pipe) != 0)
            return;
        const int flags = ::fcntl (m_pipe[1], F_GETFL);
        ::fcntl (m_pipe[1], F_SETFL, flags | O_NONBLOCK);
        char bytes[4096] = {};
        while (::write (m_pipe[1], bytes, sizeof (bytes)) > 0)
        {
        }
        while (::write (m_pipe[1], bytes, 1) > 0)
        {
        }
        ::fcntl (m_pipe[1], F_SETFL, flags);
        m_saved = ::dup (STDERR_FILENO);
        ::dup2 (m_pipe[1], STDERR_FILENO);
    }

    ~BlockedStandardError()
    {
        release();
        if (m_drainer.joinable())
            m_drainer.join();
    }

    bool isBlocking() const { return m_saved >= 0; }

    void release()
    {
        if (m_saved < 0)
            return;
        ::dup2 (m_saved, STDERR_FILENO);
        ::close (m_saved);
        m_saved = -1;
        ::close (m_pipe[1]);
        m_drainer = std::thread (
            [fd = m_pipe[0]]
            {
                char bytes[4096];
                while (::read (fd, bytes, sizeof (bytes)) > 0)
                {
                }
                ::close (fd);
            });
    }

private:
    int m_pipe[2] = { -1, -1 };
    int m_saved = -1;
    std::thread m_drainer;
};
} // namespace

// A trace line can block its writer for as long as standard error's reader lags (a pipe): a
// hand-over to the player writes its lines with no lock held, so the library's tree and the
// player's list stay free meanwhile. With standard error blocked, the work must be seen done up to
// its trace, with the lock free, while the writer still waits.
TEST (LibraryPlaying, TraceLinesAreWrittenWithNoLockHeld)
{
    auto folder = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    auto* tracks = libtest::buildLocalMusic (manager, 30, 10, 3)->m_trackLists[0];
    CMirelFilePlayerAudioProcessor player;
    manager.setFilePlayerProcessor (&player);
    auto selected = [tracks]
    { return (int) tracks->m_params->getParam (CMirelFilePlayerAudioProcessor::kSelectedTrack)->getValue(); };

    struct Case
    {
        const char* name;
        std::function<bool()> tryTake; // the lock's tryEnter
        std::function<void()> release;
        std::function<void()> work;
        std::function<bool()> reachedTrace; // the work's state once it is at its trace line
    };
    const Case cases[] = {
        { "the library's selection", [&] { return manager.getTreeLock().tryEnter(); },
          [&] { manager.getTreeLock().exit(); }, [&] { manager.setPlayingPlaylist (tracks, 7, false, false); },
          [&] { return selected() == 7; } },
        { "the player's hand-over", [&] { return player.getLock().tryEnter(); }, [&] { player.getLock().exit(); },
          [&] { player.setTrackList (CMirelFilePlayerAudioProcessor::makePlayerCopy (*tracks)); },
          [&] { return player.getTrackList().getNumTracks() == tracks->getNumTracks(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        player.setTrackList (nullptr, false);
        ASSERT_EQ (player.getTrackList().getNumTracks(), 0);
        tracks->m_params->getParam (CMirelFilePlayerAudioProcessor::kSelectedTrack)->setValue (0);

        bool freeWhileWriting = false;
        std::atomic<bool> done{ false };
        {
            BlockedStandardError blocked;
            ASSERT_TRUE (blocked.isBlocking());
            std::thread worker (
                [&]
                {
                    c.work();
                    done = true;
                });
            for (int i = 0; i < 500 && ! freeWhileWriting && ! done; ++i)
            {
                juce::Thread::sleep (10);
                if (c.tryTake())
                {
                    freeWhileWriting = c.reachedTrace() && ! done;
                    c.release();
                }
            }
            blocked.release();
            worker.join();
        }
        EXPECT_TRUE (freeWhileWriting);
        EXPECT_TRUE (done);
    }
    manager.setFilePlayerProcessor (nullptr);
}
