#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

/** Keeps the bridge's request threads and its message thread from waiting for each other.

    Every request that enters the bridge is counted; once the gate is closed no new request is let
    in, and every request thread that waits for the message thread (a call run there, or the
    message-manager lock) is let go with a refusal. So the message thread can close the gate and
    wait until no request is in flight without ever meeting a request thread that waits for it. */
class RemoteRequestGate
{
public:
    /** A test that also refuses requests (the application quitting); checked at every entry and
        by every wait for the message thread. */
    void setRefusal (std::function<bool()> refuse) { m_refuse = std::move (refuse); }

    /** Counts a request in; false (and not counted) once the gate is closed or refuses.
        `evenIfRefused` lets in a request the refusal does not hold (the heartbeat, which tells its
        clients of the quit while the program quits); only the closed gate keeps it out. */
    bool enter (bool evenIfRefused = false);
    void leave();

    /** A request's stay in the bridge; ok() is false when it was refused. */
    class Scope
    {
    public:
        explicit Scope (RemoteRequestGate& gate, bool evenIfRefused = false)
            : m_gate (gate), m_ok (gate.enter (evenIfRefused))
        {
        }
        ~Scope()
        {
            if (m_ok)
                m_gate.leave();
        }
        bool ok() const { return m_ok; }

    private:
        RemoteRequestGate& m_gate;
        const bool m_ok;
        JUCE_DECLARE_NON_COPYABLE (Scope)
    };

    /** Lets no new request in and releases every request thread that waits for the message
        thread. */
    void close();
    bool isClosed() const { return m_closed.load() || (m_refuse && m_refuse()); }
    int inFlight() const { return m_inFlight.load(); }
    /** Waits until no request is in flight; false when the time ran out (timeoutMs < 0: no limit). */
    bool waitUntilIdle (int timeoutMs);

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
    std::atomic<bool> m_closed{ false };
    std::mutex m_mutex;
    std::set<const juce::MessageManager::Lock*> m_waitingLocks;
    std::condition_variable m_idle;
};
