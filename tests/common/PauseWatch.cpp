#include "PauseWatch.h"

#include <juce_core/juce_core.h>

#include <atomic>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

namespace
{
struct Watch
{
    std::atomic<bool> watching{ false };
    std::atomic<long> ownPauseMs{ 0 };
    std::atomic<pthread_t> thread{};
    std::atomic<int> ownPauses{ 0 };
};
Watch watch;
} // namespace

extern "C" int nanosleep (const struct timespec* request, struct timespec* remaining)
{
    using Real = int (*) (const struct timespec*, struct timespec*);
    static const auto real = reinterpret_cast<Real> (dlsym (RTLD_NEXT, "nanosleep"));
    if (watch.watching.load() && request != nullptr && pthread_equal (pthread_self(), watch.thread.load()) != 0 &&
        request->tv_sec * 1000 + request->tv_nsec / 1000000 >= watch.ownPauseMs.load())
        ++watch.ownPauses;
    return real (request, remaining);
}

namespace harbell::test::pauses
{
bool watchThisThread (long ownPauseMs)
{
    watch.watching = false;
    watch.thread = pthread_self();
    watch.ownPauseMs = ownPauseMs;
    watch.ownPauses = 0;
    watch.watching = true;
    // Through JUCE, as the code watched pauses (a call made in this file would reach the replacement
    // whether or not the process's pauses do).
    juce::Thread::sleep ((int) ownPauseMs);
    return watch.ownPauses.exchange (0) == 1;
}

int stopWatching()
{
    watch.watching = false;
    return watch.ownPauses.load();
}
} // namespace harbell::test::pauses
