#include "core/CRankedLock.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace
{
/** Checks the lock order for the test (death-test children run the fixture again, so they check
    too), and puts the process-wide switch back afterwards. */
class RankedLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET (death_test_style, "threadsafe");
        m_wasChecking = CRankedLock::isOrderChecking();
        CRankedLock::setOrderChecking (true);
    }
    void TearDown() override { CRankedLock::setOrderChecking (m_wasChecking); }

    CRankedLock outer{ 10, "outer" };
    CRankedLock middle{ 20, "middle" };
    CRankedLock inner{ 30, "inner" };
    CRankedLock sibling{ 30, "sibling" };

private:
    bool m_wasChecking = false;
};

/** Holds the lock on another thread until release() is called. */
class HeldElsewhere
{
public:
    explicit HeldElsewhere (const CRankedLock& lock)
        : m_thread (
              [this, &lock]
              {
                  const CRankedLock::ScopedLockType hold (lock);
                  m_taken.set_value();
                  m_release.get_future().wait();
              })
    {
        m_taken.get_future().wait();
    }
    ~HeldElsewhere() { release(); }
    void release()
    {
        if (m_thread.joinable())
        {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    std::promise<void> m_taken, m_release;
    std::thread m_thread;
};
} // namespace

TEST_F (RankedLockTest, TakesInRankOrderAndReentersAnyHeldLock)
{
    {
        const CRankedLock::ScopedLockType a (outer);
        const CRankedLock::ScopedLockType b (middle);
        // Re-entering a held lock of lower rank than the last one taken cannot deadlock.
        const CRankedLock::ScopedLockType again (outer);
        const juce::GenericScopedLock<CRankedLock> c (inner);
        const CRankedLock::ScopedLockType innerAgain (inner);
        EXPECT_TRUE (outer.isHeldByCurrentThread());
        EXPECT_TRUE (inner.isHeldByCurrentThread());
    }
    EXPECT_FALSE (outer.isHeldByCurrentThread());
    EXPECT_FALSE (inner.isHeldByCurrentThread());
    // Everything was released: a lower rank is fine again. Released out of order, the lock
    // released first is forgotten and the other still counts.
    std::unique_lock<CRankedLock> a (outer);
    std::unique_lock<CRankedLock> b (middle);
    a.unlock();
    {
        const std::lock_guard<CRankedLock> c (inner);
    }
    EXPECT_DEATH (outer.enter(), "\"outer\" \\(rank 10\\) taken while holding \"middle\"");
    b.unlock();
    a.lock();
}

TEST_F (RankedLockTest, InversionAbortsNamingBothLocks)
{
    EXPECT_DEATH (
        {
            const CRankedLock::ScopedLockType b (middle);
            const CRankedLock::ScopedLockType a (outer);
        },
        "\"outer\" \\(rank 10\\) taken while holding \"middle\" \\(rank 20\\)");
    // Two locks of one rank (two lists, say) are never nested.
    EXPECT_DEATH (
        {
            const std::lock_guard<CRankedLock> x (inner);
            const std::lock_guard<CRankedLock> y (sibling);
        },
        "\"sibling\" \\(rank 30\\) taken while holding \"inner\" \\(rank 30\\)");
    // Found even with a lock between: the report lists every lock the thread holds.
    EXPECT_DEATH (
        {
            const CRankedLock::ScopedLockType a (outer);
            const CRankedLock::ScopedLockType c (inner);
            const CRankedLock::ScopedLockType b (middle);
        },
        "taken while holding \"inner\".*locks held.*\"outer\" \\(rank 10\\).*\"inner\" \\(rank 30\\).*backtrace");
    // A lock released and taken again (ScopedUnlockType) is checked again.
    EXPECT_DEATH (
        {
            const CRankedLock::ScopedLockType a (outer);
            const CRankedLock::ScopedLockType b (middle);
            {
                const CRankedLock::ScopedUnlockType off (outer);
            }
        },
        "\"outer\" \\(rank 10\\) taken while holding \"middle\"");
}

TEST_F (RankedLockTest, InversionIsFoundWithoutTheOtherThread)
{
    // The inversion is reported at the take, before any wait, although nothing deadlocks here.
    std::promise<void> done;
    EXPECT_DEATH (
        {
            std::thread t (
                [this]
                {
                    const CRankedLock::ScopedLockType c (inner);
                    const CRankedLock::ScopedLockType a (outer);
                });
            t.join();
        },
        "\"outer\" \\(rank 10\\) taken while holding \"inner\" \\(rank 30\\)");
}

TEST_F (RankedLockTest, TryTakeMayGoAgainstTheOrderButThenCountsAsHeld)
{
    {
        const CRankedLock::ScopedLockType c (inner);
        CRankedLock::ScopedTryLockType a (outer);
        EXPECT_TRUE (a.isLocked());
        // A failed try records nothing.
        HeldElsewhere other (middle);
        CRankedLock::ScopedTryLockType b (middle);
        EXPECT_FALSE (b.isLocked());
        other.release();
        EXPECT_TRUE (b.retryLock());
    }
    {
        // The same lock tried again by its holder succeeds: it is recursive.
        const CRankedLock::ScopedLockType a (outer);
        EXPECT_TRUE (outer.tryEnter());
        outer.exit();
        EXPECT_TRUE (outer.isHeldByCurrentThread());
    }
    // A lock got by a try is held: a blocking take of a lower rank after it is an inversion.
    EXPECT_DEATH (
        {
            std::unique_lock<CRankedLock> c (inner, std::try_to_lock);
            if (c.owns_lock())
                outer.enter();
        },
        "\"outer\" \\(rank 10\\) taken while holding \"inner\"");
}

TEST_F (RankedLockTest, ExcludesOtherThreadsAndWorksWithConditionVariables)
{
    {
        HeldElsewhere other (outer);
        EXPECT_FALSE (outer.tryEnter());
        EXPECT_FALSE (outer.isHeldByCurrentThread());
    }
    EXPECT_TRUE (outer.tryEnter());
    outer.exit();

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back (
            [&]
            {
                for (int i = 0; i < 10000; ++i)
                {
                    const CRankedLock::ScopedLockType a (middle);
                    const CRankedLock::ScopedLockType again (middle);
                    ++counter;
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (counter, 40000);

    // condition_variable_any releases and takes the lock again around its wait.
    std::condition_variable_any ready;
    bool flag = false;
    std::thread setter (
        [&]
        {
            const std::lock_guard<CRankedLock> a (middle);
            flag = true;
            ready.notify_all();
        });
    {
        std::unique_lock<CRankedLock> a (middle);
        EXPECT_TRUE (ready.wait_for (a, std::chrono::seconds (10), [&] { return flag; }));
    }
    setter.join();
}

TEST_F (RankedLockTest, ReleaseByAThreadNotHoldingItAborts)
{
    EXPECT_DEATH (
        {
            HeldElsewhere other (outer);
            outer.exit();
        },
        "\"outer\" \\(rank 10\\) released by a thread that does not hold it");
    // A release without any take is the same fault.
    EXPECT_DEATH (middle.exit(), "\"middle\" \\(rank 20\\) released by a thread that does not hold it");
}

TEST_F (RankedLockTest, WithTheCheckOffTheOrderIsNotChecked)
{
    CRankedLock::setOrderChecking (false);
    {
        const CRankedLock::ScopedLockType c (inner);
        const CRankedLock::ScopedLockType a (outer);
        EXPECT_TRUE (outer.isHeldByCurrentThread());
    }
    // Locks taken while it was off are unknown to the check once it is on; they are released
    // cleanly and a later take in the right order passes.
    const CRankedLock::ScopedLockType c (inner);
    CRankedLock::setOrderChecking (true);
    {
        const CRankedLock::ScopedLockType a (outer);
    }
}
