#pragma once

// Starting harbell the way a user does (scripts/run.sh, headless) and looking at the processes it
// made through /proc: shared by the whole-program tests and the start-up benchmark.

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace harbell::e2e
{
/** A run of scripts/run.sh in a session of its own (its process id is the group id), with its
    standard output and error going to a log file. */
struct RunCommand
{
    pid_t pid = -1;
    juce::File log;
};

/** Starts scripts/run.sh with no display, HOME and XDG_CONFIG_HOME in `home`, the given arguments
    for harbell and extra environment entries ("NAME=value"). `script` replaces this tree's
    scripts/run.sh (a benchmark may time an earlier version). Unless the entries say otherwise
    (JACK_DEFAULT_SERVER, ALSA_CONFIG_PATH), harbell looks for a JACK server of a name none runs and
    sees no sound card, so it plays into the virtual device whatever the machine has. */
RunCommand startRunCommand (const juce::File& home, const std::vector<std::string>& arguments = {},
                            const std::vector<std::string>& extraEnvironment = {}, const std::string& script = {});

/** Asks the run command to quit (SIGTERM) and waits up to `timeoutMs` for it; returns its wait
    status, or -1 when it did not end in time. */
int stopRunCommand (const RunCommand& run, int timeoutMs = 30000);

/** Kills every process of the group that is still alive. */
void killGroup (pid_t group);

/** Kills the run command's group when it goes, whatever the test's outcome. */
struct GroupKiller
{
    pid_t group;
    ~GroupKiller()
    {
        if (group > 0)
            killGroup (group);
    }
};

bool waitForText (const juce::File& log, const juce::String& text, int timeoutMs);

/** Living (non-zombie) processes whose process group is `group`. */
int livingMembersOfGroup (pid_t group);

/** Waits up to `timeoutMs` until no living process is left in the group. */
bool waitForGroupToEnd (pid_t group, int timeoutMs);

/** This process's environment without DISPLAY, HOME, XDG_CONFIG_HOME and XAUTHORITY, then HOME and
    XDG_CONFIG_HOME in `home`, the settings every harbell run of the tests takes (the sanitizers'
    options of sanitizerEnvironment() among them), and `extra` ("NAME=value"), whose entries replace
    those of the same name. */
std::vector<std::string> environmentFor (const juce::File& home, const std::vector<std::string>& extra = {});

/** ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS for a harbell a test starts (they
    matter only in a sanitizer build): this process's own values, else the tree's suppression files,
    and in a sanitizer build every report written into sanitizerReportFolder() (made then). So a report of a harbell
   that ended on a signal, or whose log nobody read, still fails the test run (SanitizerReports.cpp). */
std::vector<std::string> sanitizerEnvironment();

/** True in a sanitizer build (AddressSanitizer or ThreadSanitizer): harbell runs several times
    slower there and writes sanitizer reports. */
bool isSanitizedBuild();

/** True in a ThreadSanitizer build. */
bool isThreadSanitizedBuild();

/** The folder where the harbell runs of this test process write sanitizer reports. */
juce::File sanitizerReportFolder();

/** Starts a program in a session of its own (its process id is the group id), standard output and
    error going to `log`. */
pid_t startInOwnSession (std::vector<std::string> arguments, std::vector<std::string> environment,
                         const juce::File& log);

/** The first child of `parent` whose command name is `name`, or -1. */
pid_t childNamed (pid_t parent, const juce::String& name);

/** `root` and every process below it. */
std::vector<pid_t> processTree (pid_t root);

/** A process's command name (/proc/<pid>/comm), empty when it is gone. */
juce::String commandName (pid_t pid);

/** True while the process exists and is not a zombie. */
bool isRunning (pid_t pid);

/** CPU time used by a process tree over an interval, from the utime and stime of /proc/<pid>/stat.
    Processes that appear during the interval count with all their time; children the root reaped
    in between count through its cutime and cstime. */
struct TreeCpuUse
{
    double seconds = 0.0;                    // wall-clock length of the interval
    double shareOfOneCore = 0.0;             // CPU seconds / wall seconds
    std::map<std::string, double> byProcess; // "pid name" -> share of one core
    /** The root's threads by name -> share of one core. Threads of one name count together (the
        HTTP library's pool threads all carry the program's name); the root's own thread, the
        message thread, counts apart under kMessageThread. */
    std::map<std::string, double> rootThreads;
    /** The same threads -> times a second they went to sleep on their own (voluntary context
        switches): how often a thread wakes. Unlike a share of a core, a loaded machine does not
        move it: a timer or a poll wakes its thread as often wherever it runs. */
    std::map<std::string, double> rootThreadWakeUps;
    /** Each thread of the root apart ("tid name") -> its wake-ups a second: a pool thread that
        polled would hide among the pool's quiet ones in rootThreadWakeUps. */
    std::map<std::string, double> eachThreadWakeUps;
    static constexpr const char* kMessageThread = "message thread";
    juce::String describe() const;
};
TreeCpuUse measureTreeCpu (pid_t root, int milliseconds);

/** The REST port (35699-35708) on which `pid` holds a listening socket, or 0. */
int listeningRestPort (pid_t pid);

/** Every process that holds a listening socket on `port` (any address). */
std::vector<pid_t> processesListeningOn (int port);

/** A process's group id, or -1 when it is gone. */
pid_t processGroupOf (pid_t pid);

/** True when something on 127.0.0.1:port answers an HTTP request with a status line. */
bool answersHttp (int port, int timeoutMs = 2000);

/** The page key of the harbell that listens on port (from its page-address file), empty when none. */
juce::String pageKeyOf (int port);

/** The route as the user's page sends it: with the page key of the harbell on port (the service
    carries out a change from this machine only with it). */
juce::String asTheUser (int port, const juce::String& route);

/** GET http://127.0.0.1:port/<route> (route with its query); the body, empty when nothing answered.
    `status` receives the HTTP status (0 when there was no answer). */
juce::String httpGet (int port, const juce::String& route, int* status = nullptr, int timeoutMs = 10000);

/** What a harbell started for a test is waited for: its start-up to complete, or its page to load. */
enum class ReadyWhen
{
    startUpComplete,
    pageLoaded
};

/** harbell started by the run command (startRunCommand's home and extra environment) and waited for
    until its REST service listens and it is ready, with its process and REST port found; `failure`
    says what did not happen, with the log. Everything it started is killed when the object goes. */
struct RunningHarbell
{
    explicit RunningHarbell (const juce::File& home, ReadyWhen ready = ReadyWhen::pageLoaded,
                             const std::vector<std::string>& extraEnvironment = {});
    ~RunningHarbell();
    RunningHarbell (const RunningHarbell&) = delete;
    RunningHarbell& operator= (const RunningHarbell&) = delete;

    /** A GET on its REST service: the status and the body. */
    std::pair<int, juce::String> get (const juce::String& route, int timeoutMs = 60000) const;

    RunCommand run;
    pid_t harbell = -1;
    int port = 0;
    std::string failure;
};
/** Channel 0 of the virtual device's capture (a 32-bit float WAV), read to the end of the file
    even while the program still writes it or ended before it wrote the data's length into the
    header; sampleRate is set from the file (0 when it has none). */
std::vector<float> readCapture (const juce::File& file, double& sampleRate);

} // namespace harbell::e2e
