// Start-up and idle cost of harbell as a user starts it.
//   Start-up: time from the run command (scripts/run.sh, no display, on a built tree) to the first
//   HTTP answer of the REST service, as this program sees it by polling, and to the line in which
//   the run command reports the port. Peer, in the same run: harbell itself started directly on a
//   virtual display that is already up, to the first answer, i.e. what the program alone needs; the
//   ratio is what the run command costs on top of it (Xvfb's start among it).
//   Idle: CPU used by harbell and every process below it (the page's helper, WebKit's processes)
//   over 5 s with the page loaded and nothing playing, as a share of one core.
//   Playing: the same over 5 s while a tone plays through the virtual device (its music folder
//   added and the track played as the page does), beside the idle figure of the same run: the
//   ratio playing / idle is what playback costs on top of an idle program.
//   --baseline-build DIR: the run command is also timed and measured idle with another build
//   folder (for example a copy of an earlier build), alternating with this one in the same run,
//   so a change is reported as before/after figures taken under the same load. With
//   --baseline-script FILE the baseline is started by that run command instead of this tree's.
// Each figure is the median of --runs runs (default 3). Plain main: each case is a whole-program
// run, which Google Benchmark's repetition loop does not fit.

#include "HarbellProcess.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace harbell::e2e;
using Clock = std::chrono::steady_clock;

namespace
{
double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

double median (std::vector<double> values)
{
    if (values.empty())
        return -1.0;
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

/** Polls until harbell (found by `findHarbell`) answers on its REST port; returns the time from
    `start`, or -1 after two minutes. Also notes when the process appeared, when its port was first
    seen listening and when the run command's log reports the port. */
template <typename FindHarbell>
double waitForFirstAnswer (Clock::time_point start, FindHarbell findHarbell, const juce::File* runLog,
                           double* reportedMs, double* startedMs = nullptr, double* listeningMs = nullptr)
{
    pid_t harbell = -1;
    double answeredMs = -1.0;
    while (msSince (start) < 120000.0)
    {
        if (runLog != nullptr && *reportedMs < 0.0 &&
            runLog->loadFileAsString().contains ("run: REST service listening on"))
            *reportedMs = msSince (start);
        // Looking for the process scans /proc: every 20 ms, so the measuring does not load the machine.
        if (harbell <= 0 && (int) msSince (start) / 5 % 4 == 0)
            if ((harbell = findHarbell()) > 0 && startedMs != nullptr)
                *startedMs = msSince (start);
        if (answeredMs < 0.0 && harbell > 0)
            if (const int port = listeningRestPort (harbell); port != 0)
            {
                if (listeningMs != nullptr && *listeningMs < 0.0)
                    *listeningMs = msSince (start);
                if (answersHttp (port, 500))
                    answeredMs = msSince (start);
            }
        if (answeredMs >= 0.0 && (runLog == nullptr || *reportedMs >= 0.0))
            break;
        ::usleep (5000);
    }
    return answeredMs;
}

struct VirtualDisplay
{
    pid_t pid = -1;
    juce::String display;
    juce::File authority;
};

/** Xvfb as the run command starts it, on a free display, with a cookie file. */
VirtualDisplay startVirtualDisplay (const juce::File& folder)
{
    VirtualDisplay x;
    x.authority = folder.getChildFile ("Xauthority");
    const auto cookie = juce::Uuid().toString();
    x.authority.create();
    std::system (("xauth -q -f '" + x.authority.getFullPathName() + "' add :0 . " + cookie).toRawUTF8());
    int pipeFds[2];
    if (::pipe (pipeFds) != 0)
        return x;
    x.pid = ::fork();
    if (x.pid == 0)
    {
        ::setsid();
        ::dup2 (pipeFds[1], 3);
        const int null = ::open ("/dev/null", O_WRONLY);
        ::dup2 (null, 1);
        ::dup2 (null, 2);
        const auto auth = x.authority.getFullPathName().toStdString();
        ::execlp ("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-extension",
                  "GLX", "-auth", auth.c_str(), (char*) nullptr);
        ::_exit (127);
    }
    ::close (pipeFds[1]);
    char number[16] = {};
    const auto length = ::read (pipeFds[0], number, sizeof (number) - 1);
    ::close (pipeFds[0]);
    x.display = ":" + juce::String (number, (size_t) std::max<ssize_t> (length, 0)).trim();
    std::system (("xauth -q -f '" + x.authority.getFullPathName() + "' add " + x.display + " . " + cookie).toRawUTF8());
    return x;
}

/** harbell started directly, as the run command would start it, on the given display. */
pid_t startHarbellDirectly (const VirtualDisplay& x, const juce::File& home)
{
    const auto env = environmentFor (
        home, { "DISPLAY=" + x.display.toStdString(), "XAUTHORITY=" + x.authority.getFullPathName().toStdString(),
                "HARBELL_VIRTUAL_RATES=44100,48000,88200,96000,176400,192000", "HARBELL_VIRTUAL_PACING=realtime" });
    return startInOwnSession ({ HARBELL_BUILD_DIR "/bin/harbell" }, env, home.getChildFile ("harbell.log"));
}

/** Adds the music folder (the chooser's unattended answer) and plays the first track the library
    lists, as the page does; true once the heartbeat says it plays (within a minute). */
bool playFirstTrack (int port)
{
    int status = 0;
    httpGet (port, "addToLibrary", &status);
    if (status != 200)
        return false;
    juce::String uuid;
    for (int i = 0; i < 120 && uuid.isEmpty(); ++i)
    {
        const auto list = juce::JSON::parse (httpGet (port, "getLibrary?id=40&index=0&count=50"));
        if (auto* tracks = list.getProperty ("tracks", {}).getArray(); tracks != nullptr && ! tracks->isEmpty())
            uuid = tracks->getFirst().getProperty ("id", {}).toString();
        else
            ::usleep (500000);
    }
    if (uuid.isEmpty())
        return false;
    httpGet (port, "setPlaybackItem?uuid=" + uuid + "&play=1", &status);
    for (int i = 0; i < 600 && status == 200; ++i)
    {
        const auto heartbeat = juce::JSON::parse (httpGet (port, "getHeartbeat"));
        if ((int) heartbeat.getProperty ("playState", {}).getProperty ("playState", -1) == 2)
            return true;
        ::usleep (100000);
    }
    return false;
}

void stopAndReap (pid_t pid)
{
    ::kill (pid, SIGTERM);
    for (int i = 0; i < 300; ++i)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
            break;
        ::usleep (100000);
    }
    killGroup (pid);
}
} // namespace

int main (int argc, char** argv)
{
    int runs = 3;
    std::string baselineBuild, baselineScript;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string (argv[i]) == "--runs")
            runs = std::max (1, std::atoi (argv[i + 1]));
        else if (std::string (argv[i]) == "--baseline-build")
            baselineBuild = argv[i + 1];
        else if (std::string (argv[i]) == "--baseline-script")
            baselineScript = argv[i + 1];

    juce::ScopedJuceInitialiser_GUI juce;
    const auto root = juce::File::createTempFile ("harbell-bench-startup");
    root.createDirectory();

    struct RunFigures
    {
        std::vector<double> answered, reported, started, listening, idleShares, playingShares;
        juce::String idleExample, playingExample;
    };
    RunFigures current, baseline;
    std::vector<double> directAnswered;

    // One start by the run command: time to the first answer, then the idle share.
    const auto measureRun = [&] (const juce::File& home, const std::vector<std::string>& environment,
                                 const std::string& script, RunFigures& figures, const char* label, int number)
    {
        const auto start = Clock::now();
        auto run = startRunCommand (home, {}, environment, script);
        double reported = -1.0, started = -1.0, listening = -1.0;
        const double answered = waitForFirstAnswer (
            start, [&] { return childNamed (run.pid, "harbell"); }, &run.log, &reported, &started, &listening);
        figures.answered.push_back (answered);
        figures.reported.push_back (reported);
        figures.started.push_back (started);
        figures.listening.push_back (listening);

        const pid_t harbell = childNamed (run.pid, "harbell");
        if (harbell > 0 && waitForText (run.log, "Page finished loading: file://", 60000))
        {
            ::sleep (1);
            const auto use = measureTreeCpu (harbell, 5000);
            figures.idleShares.push_back (use.shareOfOneCore);
            figures.idleExample = use.describe();
            if (const int port = listeningRestPort (harbell); port != 0 && playFirstTrack (port))
            {
                ::sleep (1);
                const auto playing = measureTreeCpu (harbell, 5000);
                figures.playingShares.push_back (playing.shareOfOneCore);
                figures.playingExample = playing.describe();
            }
        }
        stopRunCommand (run);
        killGroup (run.pid);
        std::printf ("%s %d: run command -> harbell started %.0f ms, listening %.0f ms, first REST answer %.0f ms "
                     "(reported by the run command at %.0f ms), idle %.1f%% of one core\n",
                     label, number, started, listening, answered, reported,
                     figures.idleShares.empty() ? -1.0 : figures.idleShares.back() * 100.0);
    };

    // Each run's home has a minute of tone in its music folder, for the playing figure.
    const auto homeWithMusic = [&] (const juce::String& name)
    {
        const auto home = root.getChildFile (name);
        const auto album = home.getChildFile ("Music/Bench Artist/Bench Album");
        album.createDirectory();
        std::system (("sox -n -r 44100 -c 2 -b 16 '" + album.getChildFile ("01 Tone.wav").getFullPathName() +
                      "' synth 60 sine 440 gain -6")
                         .toRawUTF8());
        return home;
    };

    // A warm-up start, not counted: the first start after a build reads the program from disk.
    {
        auto run = startRunCommand (root.getChildFile ("warm-up"));
        waitForText (run.log, "run: REST service listening on", 240000);
        stopRunCommand (run);
        killGroup (run.pid);
    }

    for (int i = 0; i < runs; ++i)
    {
        measureRun (homeWithMusic ("run-" + juce::String (i)), {}, {}, current, "run", i + 1);
        if (! baselineBuild.empty())
            measureRun (homeWithMusic ("baseline-" + juce::String (i)), { "HARBELL_BUILD_DIR=" + baselineBuild },
                        baselineScript, baseline, "baseline", i + 1);
    }

    const auto x = startVirtualDisplay (root);
    for (int i = 0; i < runs && x.pid > 0; ++i)
    {
        const auto home = root.getChildFile ("direct-" + juce::String (i));
        home.createDirectory();
        const auto start = Clock::now();
        const pid_t harbell = startHarbellDirectly (x, home);
        const double answered = waitForFirstAnswer (
            start, [harbell] { return harbell; }, nullptr, nullptr);
        directAnswered.push_back (answered);
        stopAndReap (harbell);
        std::printf ("peer %d: harbell alone on a running display -> first REST answer %.0f ms\n", i + 1, answered);
    }
    if (x.pid > 0)
        stopAndReap (x.pid);

    const double ours = median (current.answered), peer = median (directAnswered);
    std::printf ("\nStart-up, run command on a built tree -> first REST answer: %.0f ms (goal < 1000 ms); harbell "
                 "was started at %.0f ms (packages and build check; Xvfb starts alongside), its port was listening at "
                 "%.0f ms; the run command reported the port at %.0f ms\n",
                 ours, median (current.started), median (current.listening), median (current.reported));
    if (ours > 0.0 && peer > 0.0)
        std::printf ("  peer, harbell alone on a display already up: %.0f ms; run command / peer = %.2fx\n", peer,
                     ours / peer);
    if (! current.idleShares.empty())
        std::printf ("Idle CPU, harbell + page helpers over 5 s with the page loaded: %.1f%% of one core (goal < 5%%); "
                     "last run: %s\n",
                     median (current.idleShares) * 100.0, current.idleExample.toRawUTF8());
    if (! current.playingShares.empty() && ! current.idleShares.empty())
        std::printf ("Playing CPU, harbell + page helpers over 5 s while a tone plays: %.1f%% of one core; "
                     "playing / idle = %.2fx; last run: %s\n",
                     median (current.playingShares) * 100.0,
                     median (current.playingShares) / std::max (1e-9, median (current.idleShares)),
                     current.playingExample.toRawUTF8());
    if (! baselineBuild.empty())
    {
        const double before = median (baseline.answered);
        std::printf ("Baseline build %s (run command %s), same run: first REST answer %.0f ms (started at %.0f ms); "
                     "this build / "
                     "baseline = %.2fx\n",
                     baselineBuild.c_str(), baselineScript.empty() ? "of this tree" : baselineScript.c_str(), before,
                     median (baseline.started), before > 0.0 ? ours / before : -1.0);
        if (! baseline.idleShares.empty() && ! current.idleShares.empty())
            std::printf ("  baseline idle CPU: %.1f%% of one core; this build / baseline = %.2fx; last baseline run: "
                         "%s\n",
                         median (baseline.idleShares) * 100.0,
                         median (current.idleShares) / std::max (1e-9, median (baseline.idleShares)),
                         baseline.idleExample.toRawUTF8());
    }
    root.deleteRecursively();
    return 0;
}
