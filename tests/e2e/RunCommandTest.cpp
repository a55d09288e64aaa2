// The run command started with no display: it must bring harbell up under Xvfb, say where the
// REST service is, and end cleanly with every process it started when asked to quit.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include <signal.h>
#include <sys/wait.h>

using namespace harbell::e2e;

TEST (RunCommand, StartsHeadlessSaysWhereTheServiceIsAndQuitsCleanly)
{
    const auto home = harbell::test::makeTempFolder ("home");
    auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);

    // Whatever the test's outcome, nothing it started outlives it.
    GroupKiller killer{ run.pid };

    ASSERT_TRUE (waitForText (run.log, "Start-up complete", 240000)) << run.log.loadFileAsString();
    EXPECT_TRUE (waitForText (run.log, "run: no display; harbell runs under Xvfb", 1000));
    ASSERT_TRUE (waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 40000))
        << run.log.loadFileAsString();

    // The address the run command gave answers HTTP.
    const auto text = run.log.loadFileAsString();
    const juce::URL service (text.fromFirstOccurrenceOf ("run: REST service listening on ", false, false)
                                 .upToFirstOccurrenceOf (" ", false, false) +
                             "heartbeat");
    int statusCode = 0;
    auto stream = service.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                 .withConnectionTimeoutMs (3000)
                                                 .withStatusCode (&statusCode));
    EXPECT_GT (statusCode, 0) << service.toString (false);
    stream.reset();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Home page: file://"));

    const int status = stopRunCommand (run);
    ASSERT_NE (status, -1) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Shutdown complete")) << run.log.loadFileAsString();

    EXPECT_TRUE (waitForGroupToEnd (run.pid, 10000)) << "processes left behind by the run command";

    // The service was shut down with the program: nothing the run command started still holds its
    // port. (Another harbell on the machine, a parallel test's, may have taken the freed port since.)
    const int port = service.getPort();
    ASSERT_GT (port, 0);
    for (const auto holder : processesListeningOn (port))
        EXPECT_NE (processGroupOf (holder), run.pid)
            << "the REST service still answers after the quit (process " << holder << ")";
}

namespace
{
/** A GET on the program's REST service as the user's page sends it (with the page key): its status
    and body (a loaded machine may take seconds). */
std::pair<int, juce::String> restGet (const juce::String& base, const juce::String& path)
{
    int statusCode = 0;
    const int port = base.fromLastOccurrenceOf (":", false, false).getIntValue();
    auto stream = juce::URL (base + asTheUser (port, path))
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (20000)
                                              .withStatusCode (&statusCode));
    return { statusCode, stream != nullptr ? stream->readEntireStreamAsString() : juce::String() };
}
} // namespace

TEST (RunCommand, ThePlayerIsDrivenAndWatchedOverRestOnly)
{
    const auto home = harbell::test::makeTempFolder ("home-rest");
    auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };

    ASSERT_TRUE (waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 240000))
        << run.log.loadFileAsString();
    const auto base = run.log.loadFileAsString()
                          .fromFirstOccurrenceOf ("run: REST service listening on ", false, false)
                          .upToFirstOccurrenceOf (" ", false, false)
                          .upToFirstOccurrenceOf ("\n", false, false)
                          .trim();
    ASSERT_TRUE (base.endsWith ("/")) << base;

    // The heartbeat shows the player, its output stage and the one-shot values.
    auto beat = restGet (base, "getHeartbeat");
    ASSERT_EQ (beat.first, 200) << beat.second;
    auto parsed = juce::JSON::parse (beat.second);
    ASSERT_TRUE (parsed.hasProperty ("playState")) << beat.second;
    EXPECT_EQ ((int) parsed["playState"]["playState"], 0);
    EXPECT_EQ ((int) parsed["TracksChanged"], 0);

    // Volume 50 is -22.9109 dB and reads back 50, in the heartbeat too.
    EXPECT_EQ (restGet (base, "playback?volume=50").first, 200);
    const auto volume = juce::JSON::parse (restGet (base, "playback/getvolume").second);
    EXPECT_EQ ((int) volume["volumelevel"], 50);
    EXPECT_EQ ((int) juce::JSON::parse (restGet (base, "getHeartbeat").second)["volume"]["volumeLevel"], 50);

    // Mute is the state asked for.
    restGet (base, "playback?mute=1");
    restGet (base, "playback?mute=1");
    // The player takes the change on its message thread: allow it a moment under load.
    bool muted = false;
    for (int tries = 0; tries < 50 && ! muted; ++tries, juce::Thread::sleep (muted ? 0 : 100))
        muted = (bool) juce::JSON::parse (restGet (base, "playback/getmute").second)["mutestate"];
    EXPECT_TRUE (muted);
    restGet (base, "playback?mute=0");

    // Options: stale before they were read, then a round trip with validation.
    EXPECT_EQ (restGet (base, "setOptions?maxDownloads=3").first, 400);
    ASSERT_EQ (restGet (base, "getOptions").first, 200);
    const auto set = restGet (base, "setOptions?checkForUpdates=0&maxDownloads=1&addToITunes=0&createITunesPlaylist=0"
                                    "&retryTime=5&retryCount=3&dsdEnabled=0&dsdFilterEnabled=0&dsdGain=2"
                                    "&tidalQuality=HI_RES&upSample=0&bypassMode=0&mqa=0");
    EXPECT_EQ (set.first, 200);
    EXPECT_EQ (set.second, "\"SUCCESS\"");
    const auto options = juce::JSON::parse (restGet (base, "getOptions").second);
    EXPECT_EQ ((int) options["maxDownloads"], 1);
    EXPECT_EQ (options["tidalQuality"].toString(), "HI_RES");

    // The play state answers and its range is checked.
    EXPECT_EQ (restGet (base, "getPlayState").first, 200);
    EXPECT_EQ (restGet (base, "setPlayState?state=9").first, 401);
    EXPECT_EQ (restGet (base, "playback/mode?mode=3").first, 200);
    EXPECT_EQ ((int) juce::JSON::parse (restGet (base, "playback/getmode").second)["playbackmode"], 3);

    // A remote's quit stops playback only: the program keeps answering.
    EXPECT_EQ (restGet (base, "quit").first, 200);
    EXPECT_EQ (restGet (base, "getHeartbeat").first, 200);

    const int status = stopRunCommand (run);
    ASSERT_NE (status, -1) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
}

// The run command ends as soon as harbell has, by its own steps: once harbell has ended it starts
// no program (each costs 50-250 ms on a loaded machine) and waits for no cooperation of the virtual
// display's server, which keeps nothing (here one that takes no notice of TERM). Every program it
// starts through the search path says so in the run's log, whose lines are in the order they were
// written. How long after harbell it ended is shown, not checked.
TEST (RunCommand, EndsRightAfterHarbellStartingNoProgramAndWaitingForNoDisplayServer)
{
    const auto home = harbell::test::makeTempFolder ("home-end");
    const auto bin = home.getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto shim = [&] (const char* name, const juce::String& text)
    {
        const auto file = bin.getChildFile (name);
        return file.replaceWithText (text, false, false, "\n") && file.setExecutePermission (true);
    };
    ASSERT_TRUE (shim ("sleep", "#!/bin/sh\necho \"run-test: sleep $*\" >&2\nexec /usr/bin/sleep \"$@\"\n"));
    ASSERT_TRUE (shim ("Xvfb", "#!/bin/bash\ntrap '' TERM\n/usr/bin/Xvfb \"$@\" &\nwait\n"));
    const std::string path = "PATH=" + bin.getFullPathName().toStdString() + ":" + std::getenv ("PATH");
    auto run = startRunCommand (home, {}, { path });
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };
    ASSERT_TRUE (waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 240000))
        << run.log.loadFileAsString();
    const pid_t harbell = childNamed (run.pid, "harbell");
    ASSERT_GT (harbell, 0);

    ::kill (run.pid, SIGTERM);
    // Ceilings far above a loaded quit; the times between the two ends are shown.
    bool harbellEnded = false;
    for (int waited = 0; waited < 90000 && ! harbellEnded; waited += 5)
    {
        harbellEnded = ! isRunning (harbell);
        if (! harbellEnded)
            juce::Thread::sleep (5);
    }
    ASSERT_TRUE (harbellEnded) << run.log.loadFileAsString();
    const auto harbellEnd = juce::Time::getMillisecondCounterHiRes();
    int status = -1;
    bool runEnded = false;
    for (int waited = 0; waited < 60000 && ! runEnded; waited += 1)
    {
        runEnded = ::waitpid (run.pid, &status, WNOHANG) == run.pid;
        if (! runEnded)
            juce::Thread::sleep (1);
    }
    const auto runEnd = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (runEnded) << "the run command did not end after harbell\n" << run.log.loadFileAsString();
    std::cout << "[ time     ] the run command ended " << juce::roundToInt (runEnd - harbellEnd)
              << " ms after harbell was seen ended\n";
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();

    const auto log = run.log.loadFileAsString();
    ASSERT_TRUE (log.contains ("Shutdown complete")) << log;
    const auto afterHarbell = log.fromLastOccurrenceOf ("Shutdown complete", false, false);
    EXPECT_FALSE (afterHarbell.contains ("run-test: sleep"))
        << "the run command started programs after harbell had ended:" << afterHarbell;
}

// harbell starts before the virtual display is up and takes its number from Xvfb. When the server
// cannot start, harbell must not run on without a display: it ends, and the run command shows the
// server's own message and ends with an error.
TEST (RunCommand, WhenTheVirtualDisplayCannotStartItSaysSoAndEnds)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto bin = home.getChildFile ("bin");
    ASSERT_TRUE (bin.createDirectory());
    const auto fake = bin.getChildFile ("Xvfb");
    ASSERT_TRUE (
        fake.replaceWithText ("#!/bin/sh\necho 'no screen for this server' >&2\nexit 1\n", false, false, "\n"));
    ASSERT_TRUE (fake.setExecutePermission (true));
    const std::string path = "PATH=" + bin.getFullPathName().toStdString() + ":" + std::getenv ("PATH");
    auto run = startRunCommand (home, {}, { path });
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };

    int status = -1;
    for (int waited = 0; waited < 60000 && ::waitpid (run.pid, &status, WNOHANG) != run.pid; waited += 100)
        juce::Thread::sleep (100);
    ASSERT_TRUE (WIFEXITED (status)) << run.log.loadFileAsString();
    EXPECT_EQ (WEXITSTATUS (status), 1) << run.log.loadFileAsString();
    const auto log = run.log.loadFileAsString();
    EXPECT_TRUE (log.contains ("harbell: the virtual display did not start")) << log;
    EXPECT_TRUE (log.contains ("run: Xvfb did not start:")) << log;
    EXPECT_TRUE (log.contains ("no screen for this server")) << log;
    EXPECT_FALSE (log.contains ("REST service listening")) << log;
    EXPECT_EQ (livingMembersOfGroup (run.pid), 0) << log;
}
