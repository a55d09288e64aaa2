#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

/** Keeps the bridge's request threads and its message thread from waiting for each other, and
    lets the quit keep every change it answered as done.

    Every request that enters the bridge is counted; once the gate is closed no new request is let
    in, and every request thread that waits for the message thread (a call run there, or the
    message-manager lock) is let go with a refusal. So the message thread can close the gate and
    wait until no request is in flight without ever meeting a request thread that waits for it.

    The quit seals the gate before its last save of what the user keeps: the requests let in before
    (all but the heartbeat may change something) are waited for first (waitUntilWorkEnded, off the
    message thread, which goes on serving them), then no request but the heartbeat gets in, and one
    still inside that leaves later is answered as failed: what it did may be after the save. */
class RemoteRequestGate
{
public:
    /** A test that also refuses requests; checked at every entry and by every wait for the message
        thread. */
    void setRefusal (std::function<bool()> refuse) { m_refuse = std::move (refuse); }

    /** Counts a request in; false (and not counted) once the gate is closed, sealed or refuses.
        `evenIfRefused` lets in a request the refusal and the seal do not hold (the heartbeat,
        which tells its clients of the quit while the program quits and changes nothing); only the
        closed gate keeps it out. */
    bool enter (bool evenIfRefused = false);
    /** Counts out a request that enter let in (with the same `evenIfRefused`). */
    void leave (bool evenIfRefused = false);

    /** A request's stay in the bridge; ok() is false when it was refused. A request let in before
        the seal that leaves after it is marked failed: through `failed` (a verb's flag), or, for
        an event without one, by VeloraRemoteSDK::setRequestFailed. */
    class Scope
    {
    public:
        explicit Scope (RemoteRequestGate& gate, int* failed = nullptr, bool evenIfRefused = false)
            : m_gate (gate), m_failed (failed), m_evenIfRefused (evenIfRefused), m_ok (gate.enter (evenIfRefused))
        {
        }
        ~Scope();
        bool ok() const { return m_ok; }

    private:
        RemoteRequestGate& m_gate;
        int* const m_failed;
        const bool m_evenIfRefused;
        const bool m_ok;
        JUCE_DECLARE_NON_COPYABLE (Scope)
    };

    /** Lets no new request in and releases every request thread that waits for the message
        thread. */
    void close();
    bool isClosed() const { return m_closed.load() || m_sealed.load() || (m_refuse && m_refuse()); }
    int inFlight() const { return m_inFlight.load(); }
    /** Waits until no request is in flight; false when the time ran out (timeoutMs < 0: no limit). */
    bool waitUntilIdle (int timeoutMs);

    /** Waits until no request but the heartbeat is in flight (at most timeoutMs), then seals the
        gate: from then on only the heartbeat gets in, and a request still inside is answered as
        failed when it leaves. False when requests were still inside at the limit. Any thread but
        the message thread (the requests may wait for it). */
    bool waitUntilWorkEndedAndSeal (int timeoutMs);
    bool isSealed() const { return m_sealed.load(); }
    /** Requests in flight other than the heartbeat. */
    int workInFlight() const { return m_workInFlight.load(); }

    /** Runs fn on the message thread and waits for it (at once when this is the message thread or
        there is none); false, with fn not run, when the gate closes first. */
    bool runOnMessageThread (std::function<void()> fn);

    /** Runs fn on the message thread and waits for it at most waitMs: for work that waits on the
        user (a file chooser), which no request may wait for without a bound. fn must own all it
        uses: when the wait gives up it still runs, or goes on running, after this returned
        (unless the gate closes before it started). True when fn ended within the wait. */
    bool runOnMessageThreadFor (std::function<void()> fn, int waitMs);

    /** The message-manager lock for a request thread, given up when the gate closes. */
    class MessageLock
    {
    public:
        explicit MessageLock (RemoteRequestGate& gate);
        ~MessageLock();
        bool isLocked() const { return m_locked; }

    private:
        RemoteRequestGate& m_gate;
        juce::MessageManager::Lock m_lock;
        bool m_locked = false;
        bool m_held = false;
        JUCE_DECLARE_NON_COPYABLE (MessageLock)
    };

private:
    std::function<bool()> m_refuse;
    std::atomic<int> m_inFlight{ 0 };
    std::atomic<int> m_workInFlight{ 0 };
    std::atomic<bool> m_closed{ false };
    std::atomic<bool> m_sealed{ false };
    std::mutex m_mutex;
    std::set<const juce::MessageManager::Lock*> m_waitingLocks;
    std::condition_variable m_idle;
};
