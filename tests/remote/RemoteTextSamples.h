#pragma once

// The request texts that the bridge's conversion tests and bench_remote hand it (long values of
// plain letters or of escapes), and the way bench_remote times a conversion: the shortest of a few
// runs in this thread's processor time (a figure that moves less than the wall clock when other
// programs take the machine's cores).

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <functional>
#include <string>

namespace remotetext
{
// unit repeated until the text holds at least bytes bytes (whole units only).
inline std::string repeated (const std::string& unit, std::size_t bytes)
{
    std::string text;
    text.reserve (bytes + unit.size());
    while (text.size() < bytes)
        text += unit;
    return text;
}

// Letters only: every byte is one character as it stands.
inline std::string plainText (std::size_t bytes)
{
    return repeated ("abcdefgh", bytes);
}

// Escapes only: every three bytes undo to one letter ("A").
constexpr const char* kEscapeUnit = "%41";
inline std::string escapedText (std::size_t bytes)
{
    return repeated (kEscapeUnit, bytes);
}

// The shortest of five runs of fn, in seconds of this thread's processor time.
inline double fastestRun (const std::function<void()>& fn)
{
    const auto now = []
    {
        timespec t{};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    };
    double best = 1e9;
    for (int run = 0; run < 5; ++run)
    {
        const double start = now();
        fn();
        best = std::min (best, now() - start);
    }
    return best;
}
} // namespace remotetext
