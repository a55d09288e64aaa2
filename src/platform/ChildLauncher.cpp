#include "platform/ChildLauncher.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
// The soft limit of open files the process started with, read before anything could raise it (the
// REST service raises it to the hard limit for its connections). A child gets it back: programs
// that use select() break with descriptors numbered 1024 and above.
rlim_t startingOpenFiles()
{
    rlimit files{};
    return ::getrlimit (RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : RLIM_INFINITY;
}
std::atomic<rlim_t> g_childOpenFiles{ startingOpenFiles() };

// The path exec is given: argv[0] itself when it holds a '/', else the first executable file of
// that name in PATH (looked up here, before the fork: the child only makes system calls).
std::string resolve (const std::string& program, int& error)
{
    error = ENOENT;
    if (program.find ('/') != std::string::npos)
    {
        error = ::access (program.c_str(), X_OK) == 0 ? 0 : errno;
        return program;
    }
    const char* path = std::getenv ("PATH");
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= folders.size();)
    {
        std::size_t end = folders.find (':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end > start ? folders.substr (start, end - start) : std::string (".");
        const std::string candidate = folder + "/" + program;
        if (::access (candidate.c_str(), X_OK) == 0)
        {
            error = 0;
            return candidate;
        }
        if (errno == EACCES)
            error = EACCES;
        start = end + 1;
    }
    return std::string();
}
} // namespace

namespace ChildLauncher
{
void setChildOpenFileLimit (rlim_t soft)
{
    g_childOpenFiles = soft;
}

pid_t start (const std::vector<std::string>& argv, int* error)
{
    int failure = argv.empty() || argv[0].empty() ? EINVAL : 0;
    const std::string program = failure == 0 ? resolve (argv[0], failure) : std::string();
    if (failure != 0)
    {
        if (error != nullptr)
            *error = failure;
        return -1;
    }
    std::vector<char*> arguments;
    for (const auto& argument : argv)
        arguments.push_back (const_cast<char*> (argument.c_str()));
    arguments.push_back (nullptr);

    const rlim_t childOpenFiles = g_childOpenFiles.load();
    // The child tells why its exec failed through a pipe that the exec closes.
    int told[2];
    if (::pipe2 (told, O_CLOEXEC) != 0)
    {
        if (error != nullptr)
            *error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The child makes system calls only (other threads of the parent may hold locks). Every
        // descriptor but 0-2 and the pipe is closed here: no thread of ours can open one in between.
        ::syscall (SYS_close_range, 3u, static_cast<unsigned> (told[1] - 1), 0u);
        ::syscall (SYS_close_range, static_cast<unsigned> (told[1] + 1), ~0u, 0u);
        rlimit files{};
        if (::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > childOpenFiles)
        {
            files.rlim_cur = childOpenFiles;
            ::setrlimit (RLIMIT_NOFILE, &files);
        }
        ::setsid();
        ::execve (program.c_str(), arguments.data(), environ);
        const int why = errno;
        [[maybe_unused]] const ssize_t written = ::write (told[1], &why, sizeof (why));
        ::_exit (127);
    }
    ::close (told[1]);
    int why = 0;
    ssize_t got = -1;
    if (pid > 0)
        do
            got = ::read (told[0], &why, sizeof (why));
        while (got < 0 && errno == EINTR);
    ::close (told[0]);
    if (pid < 0 || got == static_cast<ssize_t> (sizeof (why)))
    {
        if (pid > 0)
            ::waitpid (pid, nullptr, 0);
        if (error != nullptr)
            *error = pid < 0 ? errno : why;
        return -1;
    }
    if (error != nullptr)
        *error = 0;
    std::thread ([pid] { ::waitpid (pid, nullptr, 0); }).detach(); // reaps it whenever it ends
    return pid;
}

bool openWithDesktop (const std::string& target)
{
    for (const char* handler : { "xdg-open", "/etc/alternatives/x-www-browser", "firefox", "google-chrome", "chromium",
                                 "chromium-browser", "konqueror" })
        if (start ({ handler, target }) > 0)
            return true;
    return false;
}
} // namespace ChildLauncher
