#pragma once

#include "core/CParamValue.h"
#include "core/CRankedLock.h"
#include "core/LockRanks.h"

#include <array>
#include <atomic>

#include <semaphore.h>

/** Carries parameter writes and trace lines from the audio thread to a service thread.

    A parameter write notifies listeners through the message queue, which may take a lock, grow
    a queue and write to a pipe; the audio thread must do none of that. So the audio thread
    stores the new value in a slot (two atomics) and the service thread writes the parameter a
    few milliseconds later. Until then the audio thread reads its own pending value back, so its
    next block never sees the stale one.

    Slots are set up before the audio starts; their number is fixed.

    The service thread sleeps until there is something to publish: the audio thread calls
    signalWork() once a block's writes are done, which wakes it through a semaphore (a futex wake,
    no lock and no allocation, and only when the sleeper is not already woken). An idle player
    therefore costs no wake-ups at all. */
class CAudioThreadPublisher
{
public:
    static constexpr int kMaxSlots = 12;
    static constexpr int kTraceCapacity = 64;

    CAudioThreadPublisher();
    ~CAudioThreadPublisher();

    /** Adds a slot for a parameter. A conditional slot is written only while the parameter still
        holds the value the audio thread saw when it asked for the write, so a later write from
        elsewhere wins. asInt64 writes a 64-bit content, else an int content. */
    int addSlot (CParamValue* param, bool conditional, bool asInt64 = false);

    // Audio thread ------------------------------------------------------------------------------
    void write (int slot, juce::int64 value, juce::int64 expected = 0) noexcept;
    /** The pending value while one waits, else the parameter's content. */
    juce::int64 read (int slot) const noexcept;
    bool isPending (int slot) const noexcept;
    /** Queues one trace line; dropped when the queue is full. kind: number of double arguments
        (0 to 2) taken by format; integer formats receive the values as int. */
    void trace (const char* format, int numArgs = 0, double a = 0.0, double b = 0.0, bool asInt = true) noexcept;
    /** Marks work for the service thread that is not a slot or a trace line. */
    void noteWork() noexcept { m_hasNewWork.store (true); }
    /** Wakes the service thread when anything was written or noted since the last call. Called
        at the end of a block, so the writes of one block are published together. */
    void signalWork() noexcept;

    // Service thread ----------------------------------------------------------------------------
    /** Sleeps until signalWork() or wake(), or for timeoutMs (negative: no limit). True when woken. */
    bool waitForWork (int timeoutMs);
    /** Wakes the service thread (any thread; used to stop it). */
    void wake() noexcept;

    // Any other thread --------------------------------------------------------------------------
    /** Writes every pending slot in slot order, then emits the queued trace lines. */
    void publish();
    /** Drops the pending value of a slot: the parameter's own content counts again. */
    void discard (int slot);
    void discardAll();

private:
    struct Slot
    {
        CParamValue* param = nullptr;
        bool conditional = false;
        bool asInt64 = false;
        std::atomic<juce::int64> value{ 0 };
        std::atomic<juce::int64> expected{ 0 };
        std::atomic<juce::uint32> written{ 0 };
        std::atomic<juce::uint32> published{ 0 };
    };
    struct TraceLine
    {
        const char* format = nullptr;
        int numArgs = 0;
        bool asInt = true;
        double a = 0.0, b = 0.0;
    };

    std::array<Slot, kMaxSlots> m_slots;
    int m_numSlots = 0;
    CRankedLock m_publishLock{ LockRank::kPlayerPublish,
                               "CAudioThreadPublisher::m_publishLock" }; // never taken by the audio thread
    std::array<TraceLine, kTraceCapacity> m_traces;
    std::atomic<int> m_traceWrite{ 0 };
    std::atomic<int> m_traceRead{ 0 };
    std::atomic<bool> m_hasNewWork{ false };
    std::atomic<bool> m_wakePending{ false }; // a post is in the semaphore, not yet taken
    sem_t m_wakeSemaphore;

    JUCE_DECLARE_NON_COPYABLE (CAudioThreadPublisher)
};
