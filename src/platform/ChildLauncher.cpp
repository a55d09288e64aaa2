#include "platform/ChildLauncher.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace ChildLauncher
{
pid_t start (const std::vector<std::string>& argv, int* error)
{
    if (argv.empty() || argv[0].empty())
    {
        if (error != nullptr)
            *error = EINVAL;
        return -1;
    }
    std::vector<char*> arguments;
    for (const auto& argument : argv)
        arguments.push_back (const_cast<char*> (argument.c_str()));
    arguments.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawnattr_init (&attributes);
    // Closed in the child between its fork and its exec: no thread of ours can open one in between.
    ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);
    ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int result = ::posix_spawnp (&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    ::posix_spawnattr_destroy (&attributes);
    ::posix_spawn_file_actions_destroy (&actions);
    if (error != nullptr)
        *error = result;
    if (result != 0)
        return -1;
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
