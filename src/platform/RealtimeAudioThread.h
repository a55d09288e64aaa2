#pragma once

/** Audio callback threads on Linux's real-time FIFO policy.

    A device thread on the normal policy is switched out whenever the machine is busy, for long
    enough to miss a block; on SCHED_FIFO it runs as soon as it is runnable. The system allows the
    policy to a process with CAP_SYS_NICE or a non-zero RLIMIT_RTPRIO; elsewhere the thread stays
    as it was. */

/** The FIFO priority of audio callback threads: a moderate one, as audio programs on Linux use,
    below the system's own real-time threads. Lowered to RLIMIT_RTPRIO when that limit is smaller. */
constexpr int kAudioThreadRealtimePriority = 10;

enum class RealtimeOutcome
{
    promoted,        // the thread now runs on SCHED_FIFO
    alreadyRealtime, // it already ran on a real-time policy: left as it was
    notPermitted,    // the system refused the policy: left as it was
    failed           // another error: left as it was
};

/** The priority makeCurrentThreadRealtime asks for: kAudioThreadRealtimePriority, or the
    process's RLIMIT_RTPRIO when that is smaller and above 0. */
int audioThreadRealtimePriority();

/** Puts the calling thread on SCHED_FIFO at audioThreadRealtimePriority(), one system call.
    When refused, the thread keeps its policy and one trace line naming `who` says why. */
RealtimeOutcome makeCurrentThreadRealtime (const char* who);

/** True when the calling thread runs on SCHED_FIFO or SCHED_RR. */
bool isCurrentThreadRealtime();

/** Whether this process may put a thread on SCHED_FIFO: tried on a short-lived thread of its own,
    so no running thread changes. */
bool mayUseRealtimePolicy();

/** For a callback that a device calls on a thread of its own: the first call on each thread
    makes that thread real-time; later calls on the same thread cost one thread-local read. Kept
    per thread rather than by thread id: a restarted device's new thread may reuse an ended
    thread's id. */
class RealtimeCallbackThread
{
public:
    explicit RealtimeCallbackThread (const char* who) : m_who (who) {}

    /** On the callback's thread, at the top of every callback. */
    void onCallback()
    {
        if (t_asked)
            return;
        t_asked = true;
        makeCurrentThreadRealtime (m_who);
    }

private:
    const char* m_who;
    static inline thread_local bool t_asked = false;
};
