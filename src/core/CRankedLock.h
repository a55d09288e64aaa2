#pragma once

#include <atomic>
#include <mutex>
#include <thread>

/** A recursive lock with a rank and a name, in place of juce::CriticalSection for the locks that
    guard shared state. Its rank (LockRanks.h) fixes where it stands in the program's one lock
    order, its name is what a report shows.

    With the order check on, every blocking take is compared with the locks the calling thread
    already holds: a lock may only be taken while every held lock has a LOWER rank; taking again a
    lock the thread holds is always fine. A take against the order prints both locks (name and
    rank), every lock the thread holds, the thread and a backtrace to standard error, then aborts,
    whether or not the other thread is there to deadlock this time, so a test fails at the first
    inversion. A try-take (tryEnter, try_lock) never waits, so it may go against the order; once
    it succeeded, the lock counts as held like any other for the takes that follow.

    The check is on when the environment has HARBELL_CHECK_LOCK_ORDER=1 (the tests set it for
    their executables and for the harbell they start) or after setOrderChecking (true). Off, a
    take costs an atomic read more than a plain mutex.

    Usable with the JUCE habits (enter/exit/tryEnter, ScopedLockType, ScopedUnlockType,
    ScopedTryLockType, juce::GenericScopedLock) and with the standard ones (std::lock_guard,
    std::unique_lock, std::condition_variable_any: lock/unlock/try_lock). */
class CRankedLock
{
public:
    /** name must outlive the lock (a string literal). */
    CRankedLock (int rank, const char* name) noexcept : m_rank (rank), m_name (name) {}
    ~CRankedLock() = default;
    CRankedLock (const CRankedLock&) = delete;
    CRankedLock& operator= (const CRankedLock&) = delete;

    /** Takes the lock, waiting for it; the order is checked before the wait. */
    void enter() const noexcept;
    /** Takes the lock if no other thread holds it; never waits, never checks the order. */
    bool tryEnter() const noexcept;
    /** Releases one take. Only the thread holding the lock may release it: with the check on,
        any other thread's release aborts; without it, that release is ignored. */
    void exit() const noexcept;

    void lock() const noexcept { enter(); }
    bool try_lock() const noexcept { return tryEnter(); }
    void unlock() const noexcept { exit(); }

    int getRank() const noexcept { return m_rank; }
    const char* getName() const noexcept { return m_name; }
    /** True while the calling thread holds the lock (for assertions that a caller holds it). */
    bool isHeldByCurrentThread() const noexcept
    {
        return m_owner.load (std::memory_order_relaxed) == std::this_thread::get_id();
    }

    /** Turns the order check on or off for the whole process; call it before threads take
        locks (a lock taken while the check was off is not known to it). */
    static void setOrderChecking (bool on) noexcept;
    /** Whether the order is checked: setOrderChecking's last value, else the environment. */
    static bool isOrderChecking() noexcept;

    /** Holds the lock for its lifetime. */
    class ScopedLockType
    {
    public:
        explicit ScopedLockType (const CRankedLock& lock) noexcept : m_lock (lock) { m_lock.enter(); }
        ~ScopedLockType() { m_lock.exit(); }
        ScopedLockType (const ScopedLockType&) = delete;
        ScopedLockType& operator= (const ScopedLockType&) = delete;

    private:
        const CRankedLock& m_lock;
    };

    /** Releases a held lock for its lifetime and takes it again at its end (the order is checked
        again then, against whatever the thread took meanwhile). */
    class ScopedUnlockType
    {
    public:
        explicit ScopedUnlockType (const CRankedLock& lock) noexcept : m_lock (lock) { m_lock.exit(); }
        ~ScopedUnlockType() { m_lock.enter(); }
        ScopedUnlockType (const ScopedUnlockType&) = delete;
        ScopedUnlockType& operator= (const ScopedUnlockType&) = delete;

    private:
        const CRankedLock& m_lock;
    };

    /** Tries the lock once; holds it for its lifetime if that succeeded. */
    class ScopedTryLockType
    {
    public:
        explicit ScopedTryLockType (const CRankedLock& lock) noexcept : m_lock (lock), m_locked (lock.tryEnter()) {}
        ~ScopedTryLockType()
        {
            if (m_locked)
                m_lock.exit();
        }
        ScopedTryLockType (const ScopedTryLockType&) = delete;
        ScopedTryLockType& operator= (const ScopedTryLockType&) = delete;

        bool isLocked() const noexcept { return m_locked; }
        /** Tries again when the first try failed; true when the lock is held now. */
        bool retryLock() noexcept
        {
            if (! m_locked)
                m_locked = m_lock.tryEnter();
            return m_locked;
        }

    private:
        const CRankedLock& m_lock;
        bool m_locked;
    };

private:
    void takenBy (std::thread::id self) const noexcept;

    const int m_rank;
    const char* const m_name;
    mutable std::mutex m_mutex;
    // The holding thread (a default id when free) and its number of takes; m_depth is only
    // touched by the holder.
    mutable std::atomic<std::thread::id> m_owner{};
    mutable int m_depth = 0;
};
