/*
 * Turns a pipe descriptor passed in an environment variable into the DISPLAY setting.
 * takeDisplayFromRunCommand parses the descriptor, waits for one line on it under a single
 * deadline, and accepts only digits. It changes the process environment, so it has to run before
 * other threads may read it.
 */
#include "app/DisplayHandOver.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace
{
constexpr const char* kVariable = "HARBELL_DISPLAY_FD";

/** The descriptor named by the variable, or -1 when it is not a plain non-negative number. */
int descriptorFrom (const char* text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c)
    {
        // The bound is tested before each multiplication, so the largest possible result is
        // 10000009, which fits an int. The text "12" goes 0, 1, 12.
        if (*c < '0' || *c > '9' || value > 1000000)
            return -1;
        value = value * 10 + (*c - '0');
    }
    return (int) value;
}

/** The first line the server writes, without its end; empty on end of file, error or time-out. */
std::string readLine (int fd, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);
    std::string line;
    while (line.size() < 32)
    {
        // Worked out afresh on each pass, so interrupted calls and slowly arriving bytes cannot
        // stretch the wait past the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        if (left <= 0)
            return {};
        pollfd p{ fd, POLLIN, 0 };
        const int ready = ::poll (&p, 1, (int) left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return {};
        char c = 0;
        const auto got = ::read (fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        if (c == '\n')
            return line;
        line += c;
    }
    // 32 characters without a line end count as no answer.
    return {};
}
} // namespace

DisplayHandOver takeDisplayFromRunCommand (int timeoutMs)
{
    const char* value = std::getenv (kVariable);
    if (value == nullptr)
        return DisplayHandOver::notAsked;
    const int fd = descriptorFrom (value);
    ::unsetenv (kVariable);
    if (fd < 0)
        return DisplayHandOver::failed;

    const auto number = readLine (fd, timeoutMs);
    ::close (fd);
    // A blank line is refused like a time-out; "99" gives ":99".
    if (number.empty() || number.find_first_not_of ("0123456789") != std::string::npos)
        return DisplayHandOver::failed;
    ::setenv ("DISPLAY", (":" + number).c_str(), 1);
    return DisplayHandOver::taken;
}
