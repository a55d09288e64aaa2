/*
 * Starts a program in a session of its own with a controlled environment and lets a test follow it
 * until it ends. The constructor forks and keeps the child's number in m_pid, which is also the
 * number of its process group, and sends the child's output to the log that waitForLog polls. An
 * exit status can be collected once, so waitForExit and isRunning note in m_reaped that they took
 * it, and the destructor and whereItIs consult that flag. The group methods read /proc instead,
 * which also shows children the program left behind.
 */
#include "HarbellProcess.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harbell::test
{
juce::File harbellBinary()
{
    return juce::File (HARBELL_BINARY);
}

HarbellProcess::HarbellProcess (const juce::File& home, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extraEnv, const juce::File& program)
    : m_home (home)
{
    m_home.createDirectory();
    m_log = m_home.getNonexistentChildFile ("harbell", ".log");

    // Later assignments replace earlier ones, so the order matters: the inherited environment,
    // then the fixed test values, then extraEnv, which can override even HOME.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto eq = entry.find ('=');
        if (eq != std::string::npos)
            env[entry.substr (0, eq)] = entry.substr (eq + 1);
    }
    env["HOME"] = m_home.getFullPathName().toStdString();
    env["XDG_CONFIG_HOME"] = m_home.getChildFile (".config").getFullPathName().toStdString();
    env["HARBELL_AUTO_ANSWER"] = "ok";
    // The tests' program plays into the virtual device whatever the machine has: a sound card or
    // a JACK server running on it (another run's, or a developer's) would be opened first. So ALSA
    // reads a configuration with no cards and JACK looks for a server of a name none runs.
    env["ALSA_CONFIG_PATH"] = HARBELL_SOURCE_DIR "/tests/sanitizers/no-sound-cards.conf";
    env["JACK_DEFAULT_SERVER"] = "harbell-tests-no-server";
    env["AVAHI_COMPAT_NOWARN"] = "1";
    env["VELORA_SDK_BIND_ADDRESS"] = "127.0.0.1"; // the REST service stays on the loopback host
    for (const auto& [key, value] : extraEnv)
        env[key] = value;

    std::vector<std::string> envStrings;
    for (const auto& [key, value] : env)
        envStrings.push_back (key + "=" + value);
    // Pointers are taken only once envStrings is complete, since a push_back that reallocates
    // would leave them dangling. Everything is built before the fork because the child of a
    // threaded process may rely only on async-signal-safe calls, which rules out allocating.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back (s.data());
    envp.push_back (nullptr);

    std::vector<std::string> argStrings{ program.getFullPathName().toStdString() };
    argStrings.insert (argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    const auto logPath = m_log.getFullPathName().toStdString();
    m_pid = ::fork();
    // setsid makes the child leader of a new group numbered like itself, so -m_pid later addresses
    // it together with its children. When execve fails, _exit gives 127 without running the exit
    // handlers or flushing the buffers copied from the test.
    if (m_pid == 0)
    {
        ::setsid();
        // Both streams share one open file and so one write position; neither overwrites the
        // other. Without the file, output stays on the test's own streams.
        const int fd = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
        {
            ::dup2 (fd, 1);
            ::dup2 (fd, 2);
            ::close (fd);
        }
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
}

HarbellProcess::~HarbellProcess()
{
    // After a failed fork m_pid is -1, and negating it would address process 1. Otherwise the
    // group is signalled even when the program was reaped, because its children may still run.
    if (m_pid > 0)
    {
        ::kill (-m_pid, SIGKILL);
        if (! m_reaped)
            ::waitpid (m_pid, nullptr, 0);
    }
}

bool HarbellProcess::waitForLog (const juce::String& text, int timeoutMs) const
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (log().contains (text))
            return true;
        juce::Thread::sleep (100);
    }
    // This last look catches text logged during the final sleep, and is the only one when
    // timeoutMs is 0.
    return log().contains (text);
}

int HarbellProcess::waitForExit (int timeoutMs)
{
    // The status can be had once: after an earlier success here, or after isRunning saw the end,
    // the answer is -1.
    if (m_reaped)
        return -1;
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        int status = 0;
        const auto r = ::waitpid (m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            m_reaped = true;
            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        }
        if (juce::Time::getMillisecondCounter() >= end)
            return -1;
        juce::Thread::sleep (50);
    }
}

bool HarbellProcess::isRunning()
{
    if (m_reaped)
        return false;
    int status = 0;
    if (::waitpid (m_pid, &status, WNOHANG) == m_pid)
    {
        m_reaped = true;
        return false;
    }
    return true;
}

void HarbellProcess::sendSignal (int signal) const
{
    ::kill (m_pid, signal);
}

juce::String HarbellProcess::whereItIs() const
{
    const auto read = [] (const juce::String& path) { return juce::File (path).loadFileAsString().trim(); };
    auto pids = livingGroupMembers();
    // (Once reaped, the program's number may be another process's.)
    if (! m_reaped && std::find (pids.begin(), pids.end(), m_pid) == pids.end())
        pids.insert (pids.begin(), m_pid);
    juce::String text;
    // Ended already (left unreaped, so that it can still be asked): how.
    siginfo_t info{};
    // With WNOHANG the call also succeeds when nothing has ended, leaving si_pid at 0, hence the
    // comparison. WNOWAIT keeps the status for waitForExit.
    if (! m_reaped && ::waitid (P_PID, (id_t) m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid)
        text << "harbell ended: " << (info.si_code == CLD_EXITED ? "exit status " : "signal ") << info.si_status
             << "\n";
    for (const int pid : pids)
    {
        const juce::String proc = "/proc/" + juce::String (pid);
        text << "process " << pid << ": " << read (proc + "/cmdline").replaceCharacter ('\0', ' ') << "\n";
        for (const auto& task :
             juce::RangedDirectoryIterator (juce::File (proc + "/task"), false, "*", juce::File::findDirectories))
        {
            const auto t = task.getFile().getFullPathName();
            const auto stat = read (t + "/stat");
            text << "  thread " << task.getFile().getFileName() << " " << read (t + "/comm") << ": state "
                 << stat.fromLastOccurrenceOf (")", false, false).trim().upToFirstOccurrenceOf (" ", false, false)
                 << ", wchan " << read (t + "/wchan") << ", syscall " << read (t + "/syscall") << "\n";
        }
        // Each thread's stack, read by the debugger, which lets the process go on when it leaves.
        if (juce::File ("/usr/bin/gdb").existsAsFile())
        {
            juce::ChildProcess gdb;
            if (gdb.start (juce::StringArray{ "/usr/bin/timeout", "-k", "5", "20", "/usr/bin/gdb", "-nx", "-batch",
                                              "-p", juce::String (pid), "-ex", "thread apply all bt 30" },
                           juce::ChildProcess::wantStdOut))
            {
                // This read lasts until the output closes; timeout bounds it by ending gdb after
                // 20 s, with a kill 5 s later.
                const auto stacks = gdb.readAllProcessOutput();
                gdb.waitForProcessToFinish (10000);
                juce::StringArray lines;
                lines.addLines (stacks);
                for (const auto& line : lines)
                    if (line.startsWith ("Thread ") || line.startsWith ("#"))
                        text << "    " << line << "\n";
            }
        }
    }
    return text.isEmpty() ? juce::String ("no process left") : text;
}

std::vector<int> HarbellProcess::livingGroupMembers() const
{
    std::vector<int> members;
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto name = entry.getFile().getFileName();
        if (! name.containsOnly ("0123456789"))
            continue;
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // pid (comm) state ppid pgrp ...
        const auto afterComm = stat.fromLastOccurrenceOf (")", false, false).trim();
        // The name may itself hold spaces or brackets, so fields are counted from after the last
        // bracket. For "812 (harbell) S 1 800 800" they are S, 1, 800, 800: index 0 is the state,
        // index 2 the group. A process that ended during the scan gives too few fields and is
        // skipped.
        juce::StringArray fields;
        fields.addTokens (afterComm, " ", {});
        if (fields.size() < 3)
            continue;
        if (fields[2].getIntValue() == m_pid && fields[0] != "Z")
            members.push_back (name.getIntValue());
    }
    return members;
}

bool HarbellProcess::waitForGroupToEnd (int timeoutMs) const
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        const auto members = livingGroupMembers();
        if (members.empty())
            return true;
        const auto now = juce::Time::getMillisecondCounter();
        if (now >= end)
            return false;
        // A process's descriptor becomes readable when it ends, parent or not; one that ended
        // before it could be opened is simply looked for again.
        std::vector<pollfd> ends;
        // One poll covers the members and returns at the first end; the list is then read anew, as
        // members may have started others.
        for (const int pid : members)
        {
            const int fd = (int) ::syscall (SYS_pidfd_open, pid, 0);
            if (fd >= 0)
                ends.push_back ({ fd, POLLIN, 0 });
        }
        // (A member whose descriptor could not be opened is looked for again shortly.)
        ::poll (ends.data(), ends.size(), ends.size() == members.size() ? (int) (end - now) : 50);
        for (const auto& e : ends)
            ::close (e.fd);
    }
}

juce::File HarbellProcess::settingsFile() const
{
    return m_home.getChildFile (".config/Harbell/harbell.settings");
}
} // namespace harbell::test
