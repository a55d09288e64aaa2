/*
 * Lets the audio thread hand over parameter values and trace lines without taking a lock. write()
 * fills a slot and trace() a ring buffer, and both raise m_hasNewWork. signalWork() turns that
 * flag into one semaphore post, which ends waitForWork() so that its caller can run publish(). A
 * slot is pending while its written and published counts differ; publish() and the discard methods
 * close that gap under m_publishLock.
 */
#include "engine/CAudioThreadPublisher.h"

#include "core/DebugTrace.h"

#include <cerrno>
#include <ctime>

CAudioThreadPublisher::CAudioThreadPublisher()
{
    sem_init (&m_wakeSemaphore, 0, 0);
}

CAudioThreadPublisher::~CAudioThreadPublisher()
{
    sem_destroy (&m_wakeSemaphore);
}

void CAudioThreadPublisher::signalWork() noexcept
{
    // Testing and clearing are one step, so a flag raised right after it is kept for the next
    // call.
    if (m_hasNewWork.exchange (false))
        wake();
}

void CAudioThreadPublisher::wake() noexcept
{
    // At most one post waits in the semaphore: the audio thread makes a system call only for the
    // first block after the service thread went to sleep.
    if (! m_wakePending.exchange (true))
        sem_post (&m_wakeSemaphore);
}

bool CAudioThreadPublisher::waitForWork (int timeoutMs)
{
    int result = 0;
    if (timeoutMs < 0)
    {
        do
            result = sem_wait (&m_wakeSemaphore);
        while (result != 0 && errno == EINTR);
    }
    else
    {
        timespec deadline{};
        clock_gettime (CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += (long) (timeoutMs % 1000) * 1000000L;
        // tv_nsec must stay below one second or the wait is refused. With 1500 ms added to 10 s
        // and 700000000 ns, the sum is 11 s and 1200000000 ns, carried here to 12 s and 200000000
        // ns.
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        // The deadline is absolute, so a restart after a signal does not lengthen the wait.
        do
            result = sem_clockwait (&m_wakeSemaphore, CLOCK_MONOTONIC, &deadline);
        while (result != 0 && errno == EINTR);
    }
    if (result != 0)
        return false;
    // Cleared before the caller publishes, so a write made from here on posts again.
    m_wakePending.store (false);
    return true;
}

int CAudioThreadPublisher::addSlot (CParamValue* param, bool conditional, bool asInt64)
{
    jassert (m_numSlots < kMaxSlots);
    auto& slot = m_slots[(size_t) m_numSlots];
    slot.param = param;
    slot.conditional = conditional;
    slot.asInt64 = asInt64;
    return m_numSlots++;
}

void CAudioThreadPublisher::write (int index, juce::int64 value, juce::int64 expected) noexcept
{
    auto& slot = m_slots[(size_t) index];
    slot.value.store (value);
    slot.expected.store (expected);
    // Raised after value and expected are stored, so a publisher that sees the new count also sees
    // the data behind it.
    slot.written.fetch_add (1);
    m_hasNewWork.store (true);
}

bool CAudioThreadPublisher::isPending (int index) const noexcept
{
    const auto& slot = m_slots[(size_t) index];
    return slot.written.load() != slot.published.load();
}

juce::int64 CAudioThreadPublisher::read (int index) const noexcept
{
    const auto& slot = m_slots[(size_t) index];
    if (slot.written.load() != slot.published.load())
        return slot.value.load();
    if (slot.param == nullptr)
        return 0;
    return (juce::int64) slot.param->getValue();
}

void CAudioThreadPublisher::trace (const char* format, int numArgs, double a, double b, bool asInt) noexcept
{
    const int w = m_traceWrite.load (std::memory_order_relaxed);
    // One cell stays empty to tell a full ring from an empty one, so 64 cells hold 63 lines.
    const int next = (w + 1) % kTraceCapacity;
    if (next == m_traceRead.load (std::memory_order_acquire))
        return;
    auto& line = m_traces[(size_t) w];
    // Only the pointer is kept, so the format text must live until publish() has printed it.
    line.format = format;
    line.numArgs = numArgs;
    line.asInt = asInt;
    line.a = a;
    line.b = b;
    m_traceWrite.store (next, std::memory_order_release);
    m_hasNewWork.store (true);
}

void CAudioThreadPublisher::publish()
{
    {
        const CRankedLock::ScopedLockType lock (m_publishLock);
        for (int i = 0; i < m_numSlots; ++i)
        {
            auto& slot = m_slots[(size_t) i];
            // The count is read before the value. If a write raises it from 5 to 6 meanwhile, 5 is
            // stored below and the slot stays pending for the next pass.
            const auto seen = slot.written.load();
            if (seen == slot.published.load() || slot.param == nullptr)
                continue;
            const auto value = slot.value.load();
            bool write = true;
            // With 3 expected and 5 found, the value is dropped, yet the slot still counts as
            // published.
            if (slot.conditional)
                write = (juce::int64) slot.param->getValue() == slot.expected.load();
            if (write)
            {
                if (slot.asInt64)
                    slot.param->setValue (juce::var (value));
                else
                    slot.param->setValue (juce::var ((int) value));
            }
            // Stored after setValue(), so read() returns the pending value until the parameter has
            // been dealt with.
            slot.published.store (seen);
        }
    }

    int r = m_traceRead.load (std::memory_order_relaxed);
    while (r != m_traceWrite.load (std::memory_order_acquire))
    {
        // Copied before m_traceRead moves on, because the audio thread may then refill the cell.
        const auto line = m_traces[(size_t) r];
        r = (r + 1) % kTraceCapacity;
        m_traceRead.store (r, std::memory_order_release);
        // The formats are the player's own literals, chosen to match the argument kinds.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
        if (line.numArgs == 0)
            debugTrace (line.format);
        else if (line.numArgs == 1 && line.asInt)
            debugTrace (line.format, (int) line.a);
        else if (line.numArgs == 1)
            debugTrace (line.format, line.a);
        else if (line.asInt)
            debugTrace (line.format, (int) line.a, (int) line.b);
        else
            debugTrace (line.format, line.a, line.b);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    }
}

void CAudioThreadPublisher::discard (int index)
{
    // Keeps the discard from falling between publish()'s pending check and its write.
    const CRankedLock::ScopedLockType lock (m_publishLock);
    auto& slot = m_slots[(size_t) index];
    slot.published.store (slot.written.load());
}

void CAudioThreadPublisher::discardAll()
{
    const CRankedLock::ScopedLockType lock (m_publishLock);
    for (int i = 0; i < m_numSlots; ++i)
        m_slots[(size_t) i].published.store (m_slots[(size_t) i].written.load());
}
