/*
 * Builds a recursive lock from a plain std::mutex, an owner id and a depth, and keeps a per-thread
 * record of held locks for the order check. A first take checks the order, waits for the mutex,
 * then stores owner, depth and record; the last release undoes these and unlocks. A broken rule
 * ends in a report and an abort.
 */
#include "CRankedLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// -1 until the environment was read, then 0 or 1.
std::atomic<int> orderChecking{ -1 };

/** The locks the calling thread holds (each once, whatever its depth), in the order taken.
    Plain data, so the thread-local needs no constructor. */
struct HeldLocks
{
    // A fixed array keeps the record free of allocation; taking a 65th different lock while 64 are
    // recorded aborts.
    static constexpr int kCapacity = 64;
    const CRankedLock* locks[kCapacity];
    int count;
};
thread_local HeldLocks held;

// A write may accept only part of the text, so the loop goes on from the first unwritten byte; it
// gives up on an error.
void writeText (const char* text)
{
    size_t length = std::strlen (text);
    while (length > 0)
    {
        const ssize_t n = ::write (STDERR_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= (size_t) n;
    }
}

void describeThread (char* out, size_t size)
{
    char name[32] = "?";
    pthread_getname_np (pthread_self(), name, sizeof (name));
    std::snprintf (out, size, "thread \"%s\" (tid %ld)", name, (long) ::syscall (SYS_gettid));
}

/** Prints what went wrong, the locks the thread holds and a backtrace, then aborts. Writes with
    plain write(2) into stack buffers: it may run with any lock held. */
[[noreturn]] void fail (const char* what)
{
    char thread[96];
    describeThread (thread, sizeof (thread));
    char line[1024];
    std::snprintf (line, sizeof (line), "\nLOCK ORDER: %s\n  on %s\n  locks held, first taken first:\n", what, thread);
    writeText (line);
    for (int i = 0; i < held.count; ++i)
    {
        std::snprintf (line, sizeof (line), "    \"%s\" (rank %d)\n", held.locks[i]->getName(),
                       held.locks[i]->getRank());
        writeText (line);
    }
    writeText ("  backtrace:\n");
    void* frames[64];
    // The symbols go straight to the descriptor, because the variant that returns strings would
    // allocate them.
    const int depth = ::backtrace (frames, 64);
    ::backtrace_symbols_fd (frames, depth, STDERR_FILENO);
    std::abort();
}

// Looks at every held lock, not just the latest, because a try-take may have left the ranks
// unsorted. Holding ranks 10 and 30 and wanting 20, the 10 passes and the 30 fails.
void checkOrder (const CRankedLock& wanted)
{
    for (int i = 0; i < held.count; ++i)
    {
        const CRankedLock& other = *held.locks[i];
        // Equality fails too: two different locks of one rank can't be nested in either order.
        if (other.getRank() >= wanted.getRank())
        {
            char what[512];
            std::snprintf (what, sizeof (what),
                           "\"%s\" (rank %d) taken while holding \"%s\" (rank %d); a lock may only be taken "
                           "while every lock held has a lower rank (src/core/LockRanks.h)",
                           wanted.getName(), wanted.getRank(), other.getName(), other.getRank());
            fail (what);
        }
    }
}

void remember (const CRankedLock& lock)
{
    if (held.count == HeldLocks::kCapacity)
        fail ("more locks held at once by one thread than the checker records");
    held.locks[held.count++] = &lock;
}

void forget (const CRankedLock& lock)
{
    // Locks are usually released last-taken-first, so search from the end. A lock taken while
    // the check was off is not in the record.
    for (int i = held.count - 1; i >= 0; --i)
    {
        if (held.locks[i] == &lock)
        {
            // Closes the gap and keeps the order taken: releasing B from A, B, C leaves A, C.
            for (int j = i; j + 1 < held.count; ++j)
                held.locks[j] = held.locks[j + 1];
            --held.count;
            return;
        }
    }
}
} // namespace

void CRankedLock::setOrderChecking (bool on) noexcept
{
    orderChecking.store (on ? 1 : 0, std::memory_order_relaxed);
}

bool CRankedLock::isOrderChecking() noexcept
{
    int state = orderChecking.load (std::memory_order_relaxed);
    if (state < 0)
    {
        const char* value = std::getenv ("HARBELL_CHECK_LOCK_ORDER");
        state = (value != nullptr && std::strcmp (value, "1") == 0) ? 1 : 0;
        // A failed exchange puts the value found into unknown, which then becomes the answer.
        int unknown = -1;
        // A setOrderChecking call that came first wins.
        if (! orderChecking.compare_exchange_strong (unknown, state, std::memory_order_relaxed))
            state = unknown;
    }
    return state == 1;
}

void CRankedLock::takenBy (std::thread::id self) const noexcept
{
    m_owner.store (self, std::memory_order_relaxed);
    m_depth = 1;
    if (isOrderChecking())
        remember (*this);
}

void CRankedLock::enter() const noexcept
{
    const auto self = std::this_thread::get_id();
    // A relaxed read is enough: only this thread ever stores its own id, so a match can't be
    // stale. The test must come before the mutex, which can't be locked twice by one thread.
    if (m_owner.load (std::memory_order_relaxed) == self)
    {
        ++m_depth;
        return;
    }
    // Checking after the wait would be too late, since a real deadlock would never reach the
    // report.
    if (isOrderChecking())
        checkOrder (*this);
    m_mutex.lock();
    takenBy (self);
}

bool CRankedLock::tryEnter() const noexcept
{
    const auto self = std::this_thread::get_id();
    if (m_owner.load (std::memory_order_relaxed) == self)
    {
        ++m_depth;
        return true;
    }
    if (! m_mutex.try_lock())
        return false;
    takenBy (self);
    return true;
}

void CRankedLock::exit() const noexcept
{
    if (m_owner.load (std::memory_order_relaxed) != std::this_thread::get_id())
    {
        if (isOrderChecking())
        {
            char what[256];
            std::snprintf (what, sizeof (what), "\"%s\" (rank %d) released by a thread that does not hold it", m_name,
                           m_rank);
            fail (what);
        }
        return;
    }
    // After three takes the depth goes 3, 2, 1, 0, and only the third release passes this point.
    if (--m_depth > 0)
        return;
    // Runs with the check off as well, so a lock recorded earlier doesn't stay in the list.
    forget (*this);
    // The owner is cleared while the mutex is still held; done after the unlock, it could wipe out
    // the id of the next holder.
    m_owner.store (std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
}
