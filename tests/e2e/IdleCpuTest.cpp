// An idle harbell with its page open must leave the processor alone: the program, the page's
// helper process (the program re-run as JUCE's GTK child) and WebKit's processes below it. A
// helper whose other end has gone must end or wait quietly, never spin. Playing a track through the
// virtual device costs the graph's work and the page's faster heartbeat, and no more.
// What is asserted is what the program does, counted: how often each of its threads wakes
// (voluntary context switches a second), which a timer or a poll sets wherever the program runs,
// and, while a track plays, the device's wake-ups against the blocks it rendered (from its
// capture's growth) over the same stretch. The message thread wakes for every timer callback and
// every message: a window timer at the display's rate or a service poll puts it at 50-200 a second,
// an idle program at about 15. JUCE's timer thread wakes at least ten times a second while any
// timer exists and goes to sleep three or four times for each round (a zero-length wait, the
// hand-over to the message thread): about 70 a second idle, several hundred with a fast timer. The
// virtual device wakes about ten times a second through silence and once per block while a track
// plays; the read thread sleeps until the player moves on. A loaded machine only lowers these
// figures, so each is checked as a ceiling (or, for the device while playing, as a share of the
// blocks), never as a rate the machine must reach. Shares of a core are what a loaded machine
// moves (the same program measured 0.9% of a core for a thread on a quiet machine and 1.4% on a
// loaded one): they are printed here for the reader and measured by bench_startup (idle and
// playing, beside each other in one run), never checked.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace harbell::e2e;

namespace
{
// Wake-ups a second (see above): far above a quiet thread, far below a polling one.
constexpr double kMessageThreadIdleWakeUpBound = 40.0;
constexpr double kTimerThreadIdleWakeUpBound = 250.0;
constexpr double kOtherThreadIdleWakeUpBound = 25.0; // the HTTP library's pool threads wake about once a second
// The virtual device's wake-ups a second through silence (about ten: one per quiet period).
constexpr double kDeviceQuietWakeUpBound = 40.0;
// While a track plays, the device sleeps before each block: at least one wake-up for every three
// blocks (a device in a quiet stretch renders about nine blocks per wake-up).
constexpr double kDevicePlayingBlocksPerWakeUpBound = 3.0;

/** harbell started by the run command, up with its page loaded, and the page's helper process;
    everything it started is killed when the object goes. */
struct RunningWithPage : RunningHarbell
{
    explicit RunningWithPage (const juce::File& home = harbell::test::makeTempFolder ("home"),
                              const std::vector<std::string>& extraEnvironment = {})
        : RunningHarbell (home, ReadyWhen::pageLoaded, extraEnvironment)
    {
        if (failure.empty() && (helper = browserHelperOf (harbell)) <= 0)
            failure = "the page's helper process is not running\n" + run.log.loadFileAsString().toStdString();
    }

    static pid_t browserHelperOf (pid_t parent)
    {
        for (const auto pid : processTree (parent))
        {
            juce::MemoryBlock commandLine;
            juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (commandLine);
            const std::string arguments (static_cast<const char*> (commandLine.getData()), commandLine.getSize());
            if (arguments.find ("--juce-gtkwebkitfork-child") != std::string::npos)
                return pid;
        }
        return -1;
    }

    pid_t helper = -1;
};
} // namespace

TEST (IdleProgram, TheWebviewThreadAndThePageHelpersStayQuiet)
{
    RunningWithPage running;
    ASSERT_TRUE (running.failure.empty()) << running.failure;

    // Let the page's first scripts, requests and paints pass, then measure a quiet stretch.
    juce::Thread::sleep (2000);
    const auto use = measureTreeCpu (running.harbell, 5000);
    std::printf ("idle: %s\n", use.describe().toRawUTF8());
    EXPECT_GE (use.byProcess.size(), 3u) << "harbell, its browser helper and WebKit's processes: " << use.describe();
    ASSERT_EQ (use.rootThreads.count ("Webview"), 1u) << use.describe();
    // Nothing polls: the timers that run at idle (the window's slow v-blank tick, the graph's) and
    // the page's status poll and heartbeat, and nothing more.
    ASSERT_EQ (use.rootThreadWakeUps.count (TreeCpuUse::kMessageThread), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at (TreeCpuUse::kMessageThread), kMessageThreadIdleWakeUpBound)
        << "the message thread wakes with nothing to do: " << use.describe();
    ASSERT_EQ (use.rootThreadWakeUps.count ("JUCE Timer"), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("JUCE Timer"), kTimerThreadIdleWakeUpBound)
        << "a timer runs fast with nothing to do: " << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("Webview"), 1.0) << "the page's pipes are polled: " << use.describe();
    // Every other thread of the program (the HTTP library's pool wakes about once a second each).
    const auto own = std::to_string (running.harbell) + " ";
    for (const auto& [thread, wakeUps] : use.eachThreadWakeUps)
    {
        const auto name = thread.substr (thread.find (' ') + 1);
        if (thread.rfind (own, 0) != 0 && name != "JUCE Timer" && name != "Virtual Audio")
            EXPECT_LT (wakeUps, kOtherThreadIdleWakeUpBound) << "\"" << thread << "\" wakes with nothing to do";
    }
    ASSERT_EQ (use.rootThreadWakeUps.count ("Virtual Audio"), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("Virtual Audio"), kDeviceQuietWakeUpBound)
        << "the virtual device wakes for every silent block: " << use.describe();
    // The file player's read thread has nothing to load: it sleeps until the player moves on.
    ASSERT_EQ (use.rootThreadWakeUps.count ("File Read"), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("File Read"), 1.0) << "the read thread polls: " << use.describe();

    // The helper is the same program started again: the SDK made its service in harbell only.
    const auto log = running.run.log.loadFileAsString();
    const juce::String startLine ("Velora Remote Service initiated");
    EXPECT_TRUE (log.contains (startLine)) << log;
    EXPECT_EQ (log.indexOf (startLine), log.lastIndexOf (startLine)) << log;

    EXPECT_NE (stopRunCommand (running.run), -1) << running.run.log.loadFileAsString();
}

namespace
{
/** Frames a capture of the virtual device holds so far (32-bit float stereo, from the file's size:
    its header is brought up to date only when it is closed). */
juce::int64 capturedFrames (const juce::File& capture)
{
    return capture.getSize() / (2 * 4);
}
} // namespace

TEST (PlayingProgram, PlaysATrackThroughTheVirtualDeviceWithoutSpinning)
{
    // Two minutes of tone in the user's music folder, which the library's chooser offers (and the
    // unattended answer takes): longer than every wait before and during the measured stretch.
    const auto home = harbell::test::makeTempFolder ("home");
    const auto album = home.getChildFile ("Music/Test Artist/Test Album");
    ASSERT_TRUE (album.createDirectory().wasOk());
    const auto track = album.getChildFile ("01 Tone.wav");
    const auto sox = "sox -n -r 44100 -c 2 -b 16 '" + track.getFullPathName() + "' synth 120 sine 440 gain -6";
    ASSERT_EQ (std::system (sox.toRawUTF8()), 0) << sox;
    const auto capture = home.getChildFile ("capture.wav");

    RunningWithPage running (home, { "HARBELL_VIRTUAL_RATES=44100", "HARBELL_VIRTUAL_PACING=realtime",
                                     "HARBELL_VIRTUAL_CAPTURE=" + capture.getFullPathName().toStdString() });
    ASSERT_TRUE (running.failure.empty()) << running.failure;
    const int port = running.port;

    // As the page does: add the music folder, find the track in the tracks list, play it.
    int status = 0;
    httpGet (port, "addToLibrary", &status);
    ASSERT_EQ (status, 200);
    juce::String uuid;
    for (int i = 0; i < 120 && uuid.isEmpty(); ++i)
    {
        const auto list =
            juce::JSON::parse (httpGet (port, "getLibrary?id=40&index=0&count=50&sortBy=1&reverseSort=0"));
        if (auto* tracks = list.getProperty ("tracks", {}).getArray(); tracks != nullptr && ! tracks->isEmpty())
            uuid = tracks->getFirst().getProperty ("id", {}).toString();
        else
            juce::Thread::sleep (500);
    }
    ASSERT_TRUE (uuid.isNotEmpty()) << "the added track never appeared in the library";
    httpGet (port, "setPlaybackItem?uuid=" + uuid + "&play=1", &status);
    ASSERT_EQ (status, 200);

    const auto playState = [port]
    { return juce::JSON::parse (httpGet (port, "getHeartbeat")).getProperty ("playState", {}); };
    bool playing = false;
    for (int i = 0; i < 100 && ! playing; ++i)
    {
        playing = (int) playState().getProperty ("playState", -1) == 2;
        if (! playing)
            juce::Thread::sleep (100);
    }
    ASSERT_TRUE (playing) << juce::JSON::toString (playState());

    juce::Thread::sleep (1000);
    const int positionBefore = playState().getProperty ("playPosition", -1);
    const auto framesBefore = capturedFrames (capture);
    const auto use = measureTreeCpu (running.harbell, 5000);
    const auto blocks = (double) (capturedFrames (capture) - framesBefore) / 512.0;
    std::printf ("playing: %s; the device rendered %.0f blocks\n", use.describe().toRawUTF8(), blocks);
    // The measured stretch was playback, not a stopped player: still playing, and moving on.
    EXPECT_EQ ((int) playState().getProperty ("playState", -1), 2) << juce::JSON::toString (playState());
    EXPECT_TRUE (harbell::test::pumpUntil (
        [&] { return (int) playState().getProperty ("playPosition", -1) > positionBefore; }, 30000))
        << juce::JSON::toString (playState());
    // The file player's read thread loaded the track whole: it sleeps until the player moves on.
    ASSERT_EQ (use.rootThreadWakeUps.count ("File Read"), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("File Read"), 1.0) << "the read thread polls: " << use.describe();
    ASSERT_EQ (use.rootThreadWakeUps.count ("Webview"), 1u) << use.describe();
    EXPECT_LT (use.rootThreadWakeUps.at ("Webview"), 1.0) << "the page's pipes are polled: " << use.describe();
    // One block per block period, each after a sleep: not the bunches of a quiet stretch.
    ASSERT_EQ (use.rootThreadWakeUps.count ("Virtual Audio"), 1u) << use.describe();
    const double deviceWakeUps = use.rootThreadWakeUps.at ("Virtual Audio") * use.seconds;
    EXPECT_GT (blocks, 0.0) << "the device rendered nothing while the track played";
    EXPECT_GT (deviceWakeUps * kDevicePlayingBlocksPerWakeUpBound, blocks)
        << "while a track plays the device sleeps before each block: " << deviceWakeUps << " wake-ups for " << blocks
        << " blocks; " << use.describe();

    EXPECT_NE (stopRunCommand (running.run), -1) << running.run.log.loadFileAsString();
}

TEST (IdleProgram, WhenTheHelperDiesHarbellStopsWatchingIt)
{
    RunningWithPage running;
    ASSERT_TRUE (running.failure.empty()) << running.failure;

    // harbell's side of the pipe hangs up and must stop watching it.
    ASSERT_EQ (::kill (running.helper, SIGKILL), 0);
    juce::Thread::sleep (1000);
    const auto use = measureTreeCpu (running.harbell, 3000);
    EXPECT_EQ (use.rootThreads.count ("Webview"), 0u)
        << "the Webview thread goes on after the helper's end: " << use.describe();
    std::printf ("after the helper's end: %s\n", use.describe().toRawUTF8());
    EXPECT_NE (stopRunCommand (running.run), -1) << running.run.log.loadFileAsString();
}

TEST (IdleProgram, WhenHarbellDiesItsPageHelpersEnd)
{
    RunningWithPage running;
    ASSERT_TRUE (running.failure.empty()) << running.failure;

    // The helper and WebKit's processes must end, not spin; the run command then ends too.
    ASSERT_EQ (::kill (running.harbell, SIGKILL), 0);
    bool helperEnded = false;
    for (int i = 0; i < 100 && ! helperEnded; ++i)
    {
        juce::Thread::sleep (100);
        helperEnded = ! isRunning (running.helper);
    }
    EXPECT_TRUE (helperEnded) << "the page's helper outlived harbell";
    EXPECT_TRUE (waitForGroupToEnd (running.run.pid, 10000)) << "processes left behind after harbell died";
}
