/*
 * Moves threads onto Linux's FIFO scheduling and reports how the request ended. The real request
 * and the trial on a throwaway thread ask for the same limit-adjusted priority, so the trial
 * predicts what an audio thread would get.
 */
#include "platform/RealtimeAudioThread.h"

#include "core/DebugTrace.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

int audioThreadRealtimePriority()
{
    int priority = kAudioThreadRealtimePriority;
    // A soft limit of 5 turns the default 10 into 5. A limit of 0 leaves 10, which CAP_SYS_NICE
    // still allows and which the system otherwise refuses.
    rlimit limit{};
    // A process without CAP_SYS_NICE may use priorities up to its soft limit only.
    if (getrlimit (RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < (rlim_t) priority)
        priority = (int) limit.rlim_cur;
    const int lowest = sched_get_priority_min (SCHED_FIFO);
    const int highest = sched_get_priority_max (SCHED_FIFO);
    return priority < lowest ? lowest : (priority > highest ? highest : priority);
}

bool isCurrentThreadRealtime()
{
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam (pthread_self(), &policy, &param) != 0)
        return false;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

RealtimeOutcome makeCurrentThreadRealtime (const char* who)
{
    // A thread that is already real-time keeps its own priority, even one different from ours.
    if (isCurrentThreadRealtime())
        return RealtimeOutcome::alreadyRealtime;
    sched_param param{};
    param.sched_priority = audioThreadRealtimePriority();
    // The pthread call returns its error code instead of setting errno, so the result is tested
    // directly.
    const int error = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param);
    if (error == 0)
        return RealtimeOutcome::promoted;
    if (error == EPERM)
    {
        debugTrace ("%s: the audio thread stays on its normal policy: real-time scheduling is not permitted "
                    "(needs CAP_SYS_NICE or RLIMIT_RTPRIO >= 1)",
                    who);
        return RealtimeOutcome::notPermitted;
    }
    debugTrace ("%s: the audio thread stays on its normal policy: SCHED_FIFO %d failed: %s", who, param.sched_priority,
                std::strerror (error));
    return RealtimeOutcome::failed;
}

bool mayUseRealtimePolicy()
{
    bool permitted = false;
    std::thread probe (
        [&permitted]
        {
            sched_param param{};
            param.sched_priority = audioThreadRealtimePriority();
            permitted = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
        });
    // The join must come before the read: the probe writes to this function's local variable.
    probe.join();
    return permitted;
}
