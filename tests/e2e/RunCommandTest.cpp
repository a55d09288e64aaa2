// The run command started with no display: it must bring harbell up under Xvfb, say where the
// REST service is, and end cleanly with every process it started when asked to quit.

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace
{
struct Launched
{
    pid_t pid = -1;
    juce::File log;
};

Launched startRunCommand (const juce::File& home)
{
    Launched launched;
    launched.log = home.getChildFile ("run.log");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        for (const char* drop : { "DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XAUTHORITY=" })
            if (entry.rfind (drop, 0) == 0)
                goto skip;
        env.push_back (entry);
    skip:;
    }
    env.push_back ("HOME=" + home.getFullPathName().toStdString());
    env.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());
    env.push_back ("HARBELL_AUTO_ANSWER=ok");
    env.push_back ("HARBELL_BUILD_DIR=" HARBELL_BUILD_DIR);
    env.push_back ("HARBELL_JOBS=4");
    env.push_back ("VELORA_SDK_BIND_ADDRESS=127.0.0.1");

    std::vector<char*> envp;
    for (auto& s : env)
        envp.push_back (s.data());
    envp.push_back (nullptr);

    std::string bash = "/bin/bash", script = HARBELL_SOURCE_DIR "/scripts/run.sh";
    char* argv[] = { bash.data(), script.data(), nullptr };
    const auto logPath = launched.log.getFullPathName().toStdString();

    launched.pid = ::fork();
    if (launched.pid == 0)
    {
        ::setsid();
        const int fd = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2 (fd, 1);
        ::dup2 (fd, 2);
        ::execve (argv[0], argv, envp.data());
        ::_exit (127);
    }
    return launched;
}

bool waitForText (const juce::File& log, const juce::String& text, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 200)
    {
        if (log.loadFileAsString().contains (text))
            return true;
        juce::Thread::sleep (200);
    }
    return log.loadFileAsString().contains (text);
}

int livingMembersOfGroup (pid_t group)
{
    int count = 0;
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        if (! entry.getFile().getFileName().containsOnly ("0123456789"))
            continue;
        juce::StringArray fields;
        fields.addTokens (
            entry.getFile().getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false).trim(),
            " ", {});
        if (fields.size() > 2 && fields[2].getIntValue() == group && fields[0] != "Z")
            ++count;
    }
    return count;
}

/** Whatever a test's outcome, nothing it started outlives it. */
struct GroupKiller
{
    pid_t group;
    ~GroupKiller()
    {
        ::kill (-group, SIGKILL);
        ::waitpid (group, nullptr, WNOHANG);
    }
};

/** Asks the run command to end (SIGTERM) and waits up to 30 s: whether it ended, and its status. */
std::pair<bool, int> terminateRun (pid_t pid)
{
    ::kill (pid, SIGTERM);
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 300 && ! ended; ++i)
    {
        ended = ::waitpid (pid, &status, WNOHANG) == pid;
        if (! ended)
            juce::Thread::sleep (100);
    }
    return { ended, status };
}
} // namespace

TEST (RunCommand, StartsHeadlessSaysWhereTheServiceIsAndQuitsCleanly)
{
    const auto home = harbell::test::makeTempFolder ("home");
    auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);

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

    const auto [ended, status] = terminateRun (run.pid);
    ASSERT_TRUE (ended) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
    EXPECT_TRUE (run.log.loadFileAsString().contains ("Shutdown complete")) << run.log.loadFileAsString();

    int left = 0;
    for (int i = 0; i < 100; ++i)
    {
        left = livingMembersOfGroup (run.pid);
        if (left == 0)
            break;
        juce::Thread::sleep (100);
    }
    EXPECT_EQ (left, 0) << "processes left behind by the run command";

    // The service was shut down with the program: its port no longer answers.
    auto after = service.createInputStream (
        juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress).withConnectionTimeoutMs (2000));
    EXPECT_EQ (after, nullptr) << "the REST service still answers after the quit";
}

namespace
{
/** A GET on the program's REST service: its status and body. */
std::pair<int, juce::String> restGet (const juce::String& base, const juce::String& path)
{
    int statusCode = 0;
    auto stream = juce::URL (base + path)
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (5000)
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
    EXPECT_TRUE ((bool) juce::JSON::parse (restGet (base, "playback/getmute").second)["mutestate"]);
    restGet (base, "playback?mute=0");

    // Options: stale before they were read, then a round trip with validation.
    EXPECT_EQ (restGet (base, "setOptions?maxDownloads=3").first, 400);
    ASSERT_EQ (restGet (base, "getOptions").first, 200);
    const auto set = restGet (base, "setOptions?checkForUpdates=0&maxDownloads=0&addToITunes=0&createITunesPlaylist=0"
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

    const auto [ended, status] = terminateRun (run.pid);
    ASSERT_TRUE (ended) << run.log.loadFileAsString();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << run.log.loadFileAsString();
}
