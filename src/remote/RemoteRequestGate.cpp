#include "remote/RemoteRequestGate.h"

#include "VeloraRemoteSDK.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

bool RemoteRequestGate::enter (bool evenIfRefused)
{
    // Counted first, then tested: close() and the seal set their flag before they wait for the
    // count, so either this sees the flag or the waiter sees the count.
    ++m_inFlight;
    if (! evenIfRefused)
        ++m_workInFlight;
    if (evenIfRefused ? m_closed.load() : (isClosed() || m_sealed.load()))
    {
        leave (evenIfRefused);
        return false;
    }
    return true;
}

void RemoteRequestGate::leave (bool evenIfRefused)
{
    const bool workEnded = ! evenIfRefused && --m_workInFlight == 0;
    if (--m_inFlight == 0 || workEnded)
    {
        const std::lock_guard<std::mutex> lock (m_mutex);
        m_idle.notify_all();
    }
}

RemoteRequestGate::Scope::~Scope()
{
    if (! m_ok)
        return;
    // Let in before the seal and still here after it: what it changed may have come after the
    // quit's save, so it is not answered as done.
    if (! m_evenIfRefused && m_gate.isSealed())
    {
        if (m_failed != nullptr)
            *m_failed = 1;
        else
            VeloraRemoteSDK::setRequestFailed (1);
    }
    m_gate.leave (m_evenIfRefused);
}

void RemoteRequestGate::close()
{
    const std::lock_guard<std::mutex> lock (m_mutex);
    m_closed = true;
    for (auto* waiting : m_waitingLocks)
        waiting->abort();
    m_idle.notify_all();
}

bool RemoteRequestGate::waitUntilWorkEndedAndSeal (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    const bool ended = m_idle.wait_for (lock, std::chrono::milliseconds (std::max (0, timeoutMs)),
                                        [this] { return m_workInFlight.load() == 0; });
    m_sealed = true;
    return ended;
}

bool RemoteRequestGate::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    const auto idle = [this] { return m_inFlight.load() == 0; };
    if (timeoutMs < 0)
    {
        m_idle.wait (lock, idle);
        return true;
    }
    return m_idle.wait_for (lock, std::chrono::milliseconds (timeoutMs), idle);
}

namespace
{
struct PendingCall
{
    std::mutex mutex;
    bool started = false;
    bool cancelled = false;
    juce::WaitableEvent done;
};

// waitMs < 0: no bound, and a call that began when the gate closed is waited for to its end (fn
// may use what its caller holds). With a bound, fn owns what it uses and the wait gives up once
// the gate closes or the time runs out.
bool runOnMessageThreadWithin (const RemoteRequestGate& gate, std::function<void()> fn, int waitMs)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        fn();
        return true;
    }
    if (gate.isClosed())
        return false;

    auto call = std::make_shared<PendingCall>();
    auto work = std::make_shared<std::function<void()>> (std::move (fn));
    juce::MessageManager::callAsync (
        [call, work]
        {
            {
                const std::lock_guard<std::mutex> lock (call->mutex);
                if (call->cancelled)
                    return;
                call->started = true;
            }
            (*work)();
            call->done.signal();
        });

    const bool bounded = waitMs >= 0;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, waitMs);
    while (! call->done.wait (20))
    {
        if (gate.isClosed())
        {
            const std::lock_guard<std::mutex> lock (call->mutex);
            if (! call->started)
            {
                call->cancelled = true;
                return false;
            }
            if (bounded)
                return false;
        }
        else if (bounded && juce::Time::getMillisecondCounter() >= deadline)
            return false;
    }
    return true;
}
} // namespace

bool RemoteRequestGate::runOnMessageThread (std::function<void()> fn)
{
    return runOnMessageThreadWithin (*this, std::move (fn), -1);
}

bool RemoteRequestGate::runOnMessageThreadFor (std::function<void()> fn, int waitMs)
{
    return runOnMessageThreadWithin (*this, std::move (fn), juce::jmax (0, waitMs));
}

RemoteRequestGate::MessageLock::MessageLock (RemoteRequestGate& gate) : m_gate (gate)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->currentThreadHasLockedMessageManager())
    {
        m_locked = true;
        return;
    }
    {
        const std::lock_guard<std::mutex> lock (m_gate.m_mutex);
        if (m_gate.m_closed.load())
            return;
        m_gate.m_waitingLocks.insert (&m_lock);
    }
    // The lock is given up when the gate closes (close() aborts it); a refusal that comes while
    // waiting (the application begins to quit) is seen by polling.
    juce::WaitableEvent finished;
    std::atomic<bool> done{ false };
    std::thread watcher (
        [this, &finished, &done]
        {
            while (! finished.wait (20))
                if (! done.load() && m_gate.isClosed())
                    m_lock.abort();
        });
    m_held = m_lock.tryEnter();
    done = true;
    finished.signal();
    watcher.join();
    m_locked = m_held;
    const std::lock_guard<std::mutex> lock (m_gate.m_mutex);
    m_gate.m_waitingLocks.erase (&m_lock);
}

RemoteRequestGate::MessageLock::~MessageLock()
{
    if (m_held)
        m_lock.exit();
}
