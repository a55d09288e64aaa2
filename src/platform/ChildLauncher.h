#pragma once

#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

/** The one way the program starts another program (a browser, the file manager, a script).

    The child gets descriptors 0, 1 and 2 only. Every other descriptor the program has open is
    closed in the child before its exec: the HTTP library's accepted connections (it gives no
    handle to set close-on-exec on them), files, pipes. A child that outlives the program, or the
    service, holds none of them, so a client is not left connected to a socket nobody answers.
    No shell stands between the program and the child: arguments are passed as they are. The
    child runs in a session of its own and is not waited for (a thread reaps it when it ends), with
    the soft limit of open files the program started with (the REST service raises the program's
    own; programs that use select() break with descriptors numbered 1024 and above).
    Plain POSIX, usable from any thread. */
namespace ChildLauncher
{
/** The soft limit of open files children get (the one the process started with, unless set):
    never more than the child's parent has. */
void setChildOpenFileLimit (rlim_t soft);

/** Starts argv[0] (looked up in PATH when it holds no '/') with argv[1..]. Returns the child's id,
    or -1 when it could not be started (not found, not executable: errno-style code in *error). */
pid_t start (const std::vector<std::string>& argv, int* error = nullptr);

/** Opens a file, folder or URL with the desktop's handler: xdg-open, else the first browser found
    of those the desktop usually offers. False when none could be started. */
bool openWithDesktop (const std::string& target);
} // namespace ChildLauncher
