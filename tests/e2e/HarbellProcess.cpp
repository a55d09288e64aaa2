#include "HarbellProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace harbell::e2e
{
namespace
{
/** The fields of /proc/<pid>/stat after the command name: [0] is the state, [1] the parent,
    [2] the process group, [11] utime, [12] stime, [13] cutime, [14] cstime. */
std::vector<std::string> statFieldsAt (const std::string& statPath, std::string* name = nullptr)
{
    // read(2) rather than a stream: a process that ends while it is read gives an error, not an
    // exception.
    std::string text;
    if (const int fd = ::open (statPath.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0)
    {
        char buffer[1024];
        const auto length = ::read (fd, buffer, sizeof (buffer));
        if (length > 0)
            text.assign (buffer, (size_t) length);
        ::close (fd);
    }
    const auto open = text.find ('('), close = text.rfind (')');
    std::vector<std::string> fields;
    if (open == std::string::npos || close == std::string::npos)
        return fields;
    if (name != nullptr)
        *name = text.substr (open + 1, close - open - 1);
    std::istringstream rest (text.substr (close + 1));
    for (std::string field; rest >> field;)
        fields.push_back (field);
    return fields;
}

std::vector<std::string> statFields (pid_t pid)
{
    return statFieldsAt ("/proc/" + std::to_string (pid) + "/stat");
}

long long field (const std::vector<std::string>& fields, size_t index)
{
    return index < fields.size() ? std::stoll (fields[index]) : 0;
}

std::vector<pid_t> allProcesses()
{
    std::vector<pid_t> pids;
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        if (entry.getFile().getFileName().containsOnly ("0123456789"))
            pids.push_back (entry.getFile().getFileName().getIntValue());
    return pids;
}
// This code is built with the same options as harbell: the sanitizers' own macros say whether
// harbell writes reports.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizedBuild = true;
#else
constexpr bool kThreadSanitizedBuild = false;
#endif
#else
constexpr bool kThreadSanitizedBuild = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = kThreadSanitizedBuild;
#endif
#else
constexpr bool kSanitizedBuild = kThreadSanitizedBuild;
#endif
} // namespace

bool isSanitizedBuild()
{
    return kSanitizedBuild;
}

bool isThreadSanitizedBuild()
{
    return kThreadSanitizedBuild;
}

juce::File sanitizerReportFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory)
        .getChildFile ("harbell-sanitizer-reports-" + juce::String ((int) ::getpid()));
}

std::vector<std::string> sanitizerEnvironment()
{
    // Made once, from the environment the process started with (SanitizerReports.cpp puts these
    // values into the process's own environment for the programs a test starts otherwise).
    static const std::vector<std::string> made = []
    {
        // The folder exists only in a sanitizer build (the harbell of the others writes no reports).
        if (kSanitizedBuild)
            sanitizerReportFolder().createDirectory();
        const std::string reports = sanitizerReportFolder().getChildFile ("harbell").getFullPathName().toStdString();
        const std::string suppressions = HARBELL_SOURCE_DIR "/tests/sanitizers/";
        std::vector<std::string> env;
        for (const auto& [name, defaults] : std::vector<std::pair<std::string, std::string>>{
                 { "ASAN_OPTIONS", "" },
                 { "UBSAN_OPTIONS", "suppressions=" + suppressions + "ubsan.supp:print_stacktrace=1" },
                 { "LSAN_OPTIONS", "suppressions=" + suppressions + "lsan.supp" },
                 { "TSAN_OPTIONS", "suppressions=" + suppressions +
                                       "tsan.supp:second_deadlock_stack=1:ignore_noninstrumented_modules=1" } })
        {
            const char* own = std::getenv (name.c_str());
            std::string value = own != nullptr ? own : defaults;
            // A later option of the same name wins: the reports always go to the folder (one file per
            // process, named after its id).
            if (kSanitizedBuild)
                value += (value.empty() ? "" : ":") + std::string ("log_path=") + reports;
            env.push_back (name + "=" + value);
        }
        return env;
    }();
    return made;
}

std::vector<std::string> environmentFor (const juce::File& home, const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        bool dropped = false;
        for (const char* drop : { "DISPLAY=", "HOME=", "XDG_CONFIG_HOME=", "XAUTHORITY=", "ASAN_OPTIONS=",
                                  "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=" })
            dropped = dropped || entry.rfind (drop, 0) == 0;
        if (! dropped)
            env.push_back (entry);
    }
    const auto sanitizers = sanitizerEnvironment();
    env.insert (env.end(), sanitizers.begin(), sanitizers.end());
    env.push_back ("HOME=" + home.getFullPathName().toStdString());
    env.push_back ("XDG_CONFIG_HOME=" + home.getChildFile (".config").getFullPathName().toStdString());
    env.push_back ("HARBELL_AUTO_ANSWER=ok");
    env.push_back ("AVAHI_COMPAT_NOWARN=1");
    env.push_back ("VELORA_SDK_BIND_ADDRESS=127.0.0.1");
    for (const auto& entry : extra)
    {
        // The first entry of a name is the one a program reads: an extra one takes its place.
        const auto name = entry.substr (0, entry.find ('=') + 1);
        env.erase (
            std::remove_if (env.begin(), env.end(), [&] (const std::string& e) { return e.rfind (name, 0) == 0; }),
            env.end());
        env.push_back (entry);
    }
    return env;
}

pid_t startInOwnSession (std::vector<std::string> arguments, std::vector<std::string> environment,
                         const juce::File& log)
{
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : environment)
        envp.push_back (e.data());
    envp.push_back (nullptr);
    const auto logPath = log.getFullPathName().toStdString();

    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::setsid();
        const int fd = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2 (fd, 1);
        ::dup2 (fd, 2);
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
    return pid;
}

RunCommand startRunCommand (const juce::File& home, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment, const std::string& script)
{
    RunCommand run;
    home.createDirectory();
    run.log = home.getChildFile ("run.log");
    // An entry in extraEnvironment replaces the default of the same name (a benchmark may run
    // another build of the program). The tests' harbell plays into the virtual device, whose output
    // they check: a sound card, a JACK server running on the machine or one the environment names
    // would be opened first. So ALSA reads a configuration with no cards and JACK looks for a server
    // of a name none runs; the JACK tests name their own.
    std::vector<std::string> defaults;
    for (const std::string entry :
         { "HARBELL_BUILD_DIR=" HARBELL_BUILD_DIR, "HARBELL_JOBS=3", "JACK_DEFAULT_SERVER=harbell-tests-no-server",
           "ALSA_CONFIG_PATH=" HARBELL_SOURCE_DIR "/tests/sanitizers/no-sound-cards.conf" })
    {
        const auto name = entry.substr (0, entry.find ('=') + 1);
        if (std::none_of (extraEnvironment.begin(), extraEnvironment.end(),
                          [&] (const std::string& e) { return e.rfind (name, 0) == 0; }))
            defaults.push_back (entry);
    }
    auto env = environmentFor (home, defaults);
    env.insert (env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> args = { "/bin/bash", script.empty() ? HARBELL_SOURCE_DIR "/scripts/run.sh" : script };
    args.insert (args.end(), arguments.begin(), arguments.end());
    run.pid = startInOwnSession (args, env, run.log);
    return run;
}

int stopRunCommand (const RunCommand& run, int timeoutMs)
{
    ::kill (run.pid, SIGTERM);
    int status = -1;
    for (int waited = 0; waited < timeoutMs; waited += 100)
    {
        if (::waitpid (run.pid, &status, WNOHANG) == run.pid)
            return status;
        juce::Thread::sleep (100);
    }
    return -1;
}

void killGroup (pid_t group)
{
    ::kill (-group, SIGKILL);
    ::waitpid (group, nullptr, WNOHANG);
}

bool waitForText (const juce::File& log, const juce::String& text, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 50)
    {
        if (log.loadFileAsString().contains (text))
            return true;
        juce::Thread::sleep (50);
    }
    return log.loadFileAsString().contains (text);
}

int livingMembersOfGroup (pid_t group)
{
    int count = 0;
    for (const auto pid : allProcesses())
    {
        const auto fields = statFields (pid);
        if (fields.size() > 2 && field (fields, 2) == group && fields[0] != "Z")
            ++count;
    }
    return count;
}

bool waitForGroupToEnd (pid_t group, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100)
    {
        if (livingMembersOfGroup (group) == 0)
            return true;
        juce::Thread::sleep (100);
    }
    return livingMembersOfGroup (group) == 0;
}

juce::String commandName (pid_t pid)
{
    return juce::File ("/proc/" + juce::String (pid) + "/comm").loadFileAsString().trim();
}

bool isRunning (pid_t pid)
{
    const auto fields = statFields (pid);
    return ! fields.empty() && fields[0] != "Z";
}

pid_t childNamed (pid_t parent, const juce::String& name)
{
    for (const auto pid : allProcesses())
    {
        const auto fields = statFields (pid);
        if (fields.size() > 1 && field (fields, 1) == parent && commandName (pid) == name)
            return pid;
    }
    return -1;
}

std::vector<pid_t> processTree (pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (const auto pid : allProcesses())
    {
        const auto fields = statFields (pid);
        if (fields.size() > 1)
            children.emplace ((pid_t) field (fields, 1), pid);
    }
    std::vector<pid_t> tree{ root };
    for (size_t i = 0; i < tree.size(); ++i)
    {
        auto range = children.equal_range (tree[i]);
        for (auto it = range.first; it != range.second; ++it)
            tree.push_back (it->second);
    }
    return tree;
}

juce::String TreeCpuUse::describe() const
{
    juce::String text;
    text << juce::String (shareOfOneCore * 100.0, 1) << "% of one core over " << juce::String (seconds, 1) << " s (";
    juce::StringArray parts, threads;
    for (const auto& [process, share] : byProcess)
        parts.add (juce::String (process) + " " + juce::String (share * 100.0, 1) + "%");
    for (const auto& [thread, share] : rootThreads)
        if (share >= 0.001 || rootThreadWakeUps.at (thread) >= 5.0)
            threads.add ("\"" + juce::String (thread) + "\" " + juce::String (share * 100.0, 1) + "%, " +
                         juce::String (juce::roundToInt (rootThreadWakeUps.at (thread))) + " wake-ups/s");
    return text + parts.joinIntoString (", ") + "; threads of the first: " + threads.joinIntoString (", ") + ")";
}

TreeCpuUse measureTreeCpu (pid_t root, int milliseconds)
{
    const double ticksPerSecond = (double) ::sysconf (_SC_CLK_TCK);
    auto ownTicks = [] (const std::vector<std::string>& f) { return field (f, 11) + field (f, 12); };

    std::map<pid_t, long long> before;
    for (const auto pid : processTree (root))
        before[pid] = ownTicks (statFields (pid));
    struct ThreadCounts
    {
        long long ticks = 0, sleeps = 0;
    };
    auto threadTicks = [&]
    {
        std::map<std::string, ThreadCounts> counts; // "tid name" -> counts
        const juce::File tasks ("/proc/" + juce::String (root) + "/task");
        for (const auto& entry : juce::RangedDirectoryIterator (tasks, false, "*", juce::File::findDirectories))
        {
            std::string name;
            const auto fields =
                statFieldsAt (entry.getFile().getChildFile ("stat").getFullPathName().toStdString(), &name);
            if (fields.empty())
                continue;
            auto& thread = counts[entry.getFile().getFileName().toStdString() + " " + name];
            thread.ticks = ownTicks (fields);
            juce::StringArray status;
            entry.getFile().getChildFile ("status").readLines (status);
            for (const auto& line : status)
                if (line.startsWith ("voluntary_ctxt_switches:"))
                    thread.sleeps = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
        }
        return counts;
    };
    const auto threadsBefore = threadTicks();
    const auto rootFields = statFields (root);
    const long long reapedBefore = field (rootFields, 13) + field (rootFields, 14);
    const auto start = std::chrono::steady_clock::now();

    juce::Thread::sleep (milliseconds);

    TreeCpuUse use;
    use.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    long long total = 0;
    for (const auto pid : processTree (root))
    {
        const auto fields = statFields (pid);
        if (fields.empty())
            continue;
        const auto it = before.find (pid);
        const long long delta = ownTicks (fields) - (it != before.end() ? it->second : 0);
        total += delta;
        use.byProcess[std::to_string (pid) + " " + commandName (pid).toStdString()] =
            (double) delta / ticksPerSecond / use.seconds;
    }
    for (const auto& [thread, counts] : threadTicks())
    {
        const auto it = threadsBefore.find (thread);
        const auto earlier = it != threadsBefore.end() ? it->second : ThreadCounts{};
        const bool isMessageThread = thread.substr (0, thread.find (' ')) == std::to_string (root);
        const auto name =
            isMessageThread ? std::string (TreeCpuUse::kMessageThread) : thread.substr (thread.find (' ') + 1);
        const double wakeUps = (double) (counts.sleeps - earlier.sleeps) / use.seconds;
        use.rootThreads[name] += (double) (counts.ticks - earlier.ticks) / ticksPerSecond / use.seconds;
        use.rootThreadWakeUps[name] += wakeUps;
        use.eachThreadWakeUps[thread] = wakeUps;
    }
    const auto rootAfter = statFields (root);
    total += field (rootAfter, 13) + field (rootAfter, 14) - reapedBefore;
    use.shareOfOneCore = (double) total / ticksPerSecond / use.seconds;
    return use;
}

namespace
{
std::set<std::string> socketInodesOf (pid_t pid)
{
    std::set<std::string> sockets;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/" + juce::String (pid) + "/fd"), false,
                                                            "*", juce::File::findFilesAndDirectories))
    {
        char target[256] = {};
        const auto length = ::readlink (entry.getFile().getFullPathName().toRawUTF8(), target, sizeof (target) - 1);
        const std::string link (target, length > 0 ? (size_t) length : 0);
        if (link.rfind ("socket:[", 0) == 0)
            sockets.insert (link.substr (8, link.size() - 9));
    }
    return sockets;
}

/** Calls `visit (port, inode)` for every listening TCP socket of the machine. */
template <typename Visit> void forEachListeningSocket (Visit&& visit)
{
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" })
    {
        std::ifstream in (table);
        std::string line;
        std::getline (in, line); // the heading
        while (std::getline (in, line))
        {
            std::istringstream fields (line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A")
                visit ((int) std::stol (local.substr (local.rfind (':') + 1), nullptr, 16), inode);
        }
    }
}
} // namespace

int listeningRestPort (pid_t pid)
{
    const auto sockets = socketInodesOf (pid);
    int best = 0;
    forEachListeningSocket (
        [&] (int port, const std::string& inode)
        {
            if (sockets.count (inode) != 0 && port >= 35699 && port <= 35708 && (best == 0 || port < best))
                best = port;
        });
    return best;
}

std::vector<pid_t> processesListeningOn (int port)
{
    std::set<std::string> inodes;
    forEachListeningSocket (
        [&] (int p, const std::string& inode)
        {
            if (p == port)
                inodes.insert (inode);
        });
    std::vector<pid_t> holders;
    if (inodes.empty())
        return holders;
    for (const auto pid : allProcesses())
        for (const auto& inode : socketInodesOf (pid))
            if (inodes.count (inode) != 0)
            {
                holders.push_back (pid);
                break;
            }
    return holders;
}

pid_t processGroupOf (pid_t pid)
{
    const auto fields = statFields (pid);
    return fields.size() > 2 ? (pid_t) field (fields, 2) : -1;
}

bool answersHttp (int port, int timeoutMs)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    bool answered = false;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
    {
        const char request[] = "GET /heartbeat HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send (fd, request, sizeof (request) - 1, MSG_NOSIGNAL) == (ssize_t) sizeof (request) - 1)
        {
            pollfd p{ fd, POLLIN, 0 };
            char reply[5] = {};
            answered = ::poll (&p, 1, timeoutMs) == 1 && ::recv (fd, reply, sizeof (reply), MSG_WAITALL) == 5 &&
                       std::memcmp (reply, "HTTP/", 5) == 0;
        }
    }
    ::close (fd);
    return answered;
}

juce::String pageKeyOf (int port)
{
    for (const auto pid : processesListeningOn (port))
    {
        // The entries are separated by zero bytes: read as bytes, not as one text.
        juce::StringPairArray environment;
        juce::MemoryBlock bytes;
        juce::File ("/proc/" + juce::String (pid) + "/environ").loadFileAsData (bytes);
        const auto* data = static_cast<const char*> (bytes.getData());
        for (size_t first = 0, end = 0; first < bytes.getSize(); first = end + 1)
        {
            end = first;
            while (end < bytes.getSize() && data[end] != '\0')
                ++end;
            const auto entry = juce::String::fromUTF8 (data + first, (int) (end - first));
            environment.set (entry.upToFirstOccurrenceOf ("=", false, false),
                             entry.fromFirstOccurrenceOf ("=", false, false));
        }
        juce::String config = environment["XDG_CONFIG_HOME"];
        if (! juce::File::isAbsolutePath (config))
            config = environment["HOME"] + "/.config";
        const auto address = juce::File (config + "/Harbell/page-address").loadFileAsString();
        const auto key = address.fromFirstOccurrenceOf ("pagekey=", false, false).substring (0, 32);
        if (key.length() == 32)
            return key;
    }
    return {};
}

juce::String asTheUser (int port, const juce::String& route)
{
    // Every change from this machine needs the page key; reading with it is the page's reading.
    if (route.contains ("pagekey="))
        return route;
    const auto key = pageKeyOf (port);
    return key.isEmpty() ? route : route + (route.contains ("?") ? "&" : "?") + "pagekey=" + key;
}

juce::String httpGet (int port, const juce::String& route, int* status, int timeoutMs)
{
    int code = 0;
    const juce::URL url ("http://127.0.0.1:" + juce::String (port) + "/" + asTheUser (port, route));
    auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                             .withConnectionTimeoutMs (timeoutMs)
                                             .withStatusCode (&code));
    if (status != nullptr)
        *status = stream != nullptr ? code : 0;
    return stream != nullptr ? stream->readEntireStreamAsString() : juce::String();
}
RunningHarbell::RunningHarbell (const juce::File& home, ReadyWhen ready,
                                const std::vector<std::string>& extraEnvironment)
    : run (startRunCommand (home, {}, extraEnvironment))
{
    // A run command that has ended prints nothing more: its failure is known at once.
    const auto waitFor = [this] (const juce::String& text, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs && isRunning (run.pid); waited += 50)
        {
            if (run.log.loadFileAsString().contains (text))
                return true;
            juce::Thread::sleep (50);
        }
        return run.log.loadFileAsString().contains (text);
    };
    if (run.pid <= 0)
        failure = "the run command did not start";
    else if (! waitFor ("run: REST service listening on http://127.0.0.1:", 240000))
        failure = isRunning (run.pid) ? "the REST service did not answer"
                                      : "the run command ended before the REST service answered";
    else if (ready == ReadyWhen::startUpComplete && ! waitFor ("Start-up complete", 120000))
        failure = "the start-up did not complete";
    else if (ready == ReadyWhen::pageLoaded && ! waitFor ("Page finished loading: file://", 60000))
        failure = "the page did not load";
    else if ((harbell = childNamed (run.pid, "harbell")) <= 0)
        failure = "no harbell process under the run command";
    else if ((port = listeningRestPort (harbell)) <= 0)
        failure = "harbell listens on no REST port";
    if (! failure.empty())
        failure += "\n" + run.log.loadFileAsString().toStdString();
}

RunningHarbell::~RunningHarbell()
{
    if (run.pid > 0)
        killGroup (run.pid);
}

std::pair<int, juce::String> RunningHarbell::get (const juce::String& route, int timeoutMs) const
{
    int status = 0;
    auto body = httpGet (port, route, &status, timeoutMs);
    return { status, body };
}

std::vector<float> readCapture (const juce::File& file, double& sampleRate)
{
    juce::MemoryBlock bytes;
    std::vector<float> out;
    sampleRate = 0.0;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12)
        return out;
    const auto* data = static_cast<const juce::uint8*> (bytes.getData());
    const size_t size = bytes.getSize();
    int channels = 0;
    for (size_t at = 12; at + 8 <= size;)
    {
        const juce::String id (reinterpret_cast<const char*> (data + at), 4);
        const auto length = (size_t) juce::ByteOrder::littleEndianInt (data + at + 4);
        if (id == "fmt " && at + 24 <= size)
        {
            channels = (int) juce::ByteOrder::littleEndianShort (data + at + 10);
            sampleRate = (double) juce::ByteOrder::littleEndianInt (data + at + 12);
        }
        if (id == "data")
        {
            for (size_t frame = at + 8; channels > 0 && frame + 4 * (size_t) channels <= size;
                 frame += 4 * (size_t) channels)
            {
                float sample;
                std::memcpy (&sample, data + frame, 4);
                out.push_back (sample);
            }
            break;
        }
        at += 8 + length + (length & 1);
    }
    return out;
}

} // namespace harbell::e2e
