#include "engine/CAudioThreadPublisher.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

#include "EngineTestSupport.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

using enginetest::currentThreadId;
using enginetest::threadSleeps;
using enginetest::voluntarySwitchesByThread;

TEST (AudioThreadPublisher, WakesTheServiceThreadOnlyForABlockThatHandedOverWork)
{
    CParamValue param (1, "state", "state");
    param.setValue (0);
    struct Case
    {
        const char* what;
        std::function<void (CAudioThreadPublisher&, int slot)> block;
        bool wakes;
    };
    const Case cases[] = {
        { "a block that wrote nothing", [] (CAudioThreadPublisher& p, int) { p.signalWork(); }, false },
        { "a write not yet signalled", [] (CAudioThreadPublisher& p, int slot) { p.write (slot, 5); }, false },
        { "a write, signalled at the block's end",
          [] (CAudioThreadPublisher& p, int slot)
          {
              p.write (slot, 5);
              p.signalWork();
          },
          true },
        { "a trace line",
          [] (CAudioThreadPublisher& p, int)
          {
              p.trace ("publisher test trace\n");
              p.signalWork();
          },
          true },
        { "other work noted",
          [] (CAudioThreadPublisher& p, int)
          {
              p.noteWork();
              p.signalWork();
          },
          true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        CAudioThreadPublisher publisher;
        const int slot = publisher.addSlot (&param, false);
        c.block (publisher, slot);
        EXPECT_EQ (publisher.waitForWork (30), c.wakes);
        // One wake per hand-over: the next wait sleeps again.
        EXPECT_FALSE (publisher.waitForWork (30));
    }
}

TEST (AudioThreadPublisher, ManyBlocksBeforeTheServiceThreadRunsMakeOneWakeAndLoseNoWrite)
{
    CParamValue param (1, "state", "state");
    param.setValue (0);
    CAudioThreadPublisher publisher;
    const int slot = publisher.addSlot (&param, false);
    for (int block = 1; block <= 10; ++block)
    {
        publisher.write (slot, block);
        publisher.signalWork();
    }
    ASSERT_TRUE (publisher.waitForWork (1000));
    publisher.publish();
    EXPECT_EQ ((int) param.getValue(), 10);
    EXPECT_FALSE (publisher.waitForWork (30));

    // A write after the service thread woke posts again, so it is not left unpublished.
    publisher.write (slot, 11);
    publisher.signalWork();
    ASSERT_TRUE (publisher.waitForWork (1000));
    publisher.publish();
    EXPECT_EQ ((int) param.getValue(), 11);
}

TEST (AudioThreadPublisher, WakeReleasesAWaitWithoutLimitFromAnotherThread)
{
    CAudioThreadPublisher publisher;
    bool woken = false;
    std::atomic<int> sleeperId{ 0 };
    std::thread sleeper (
        [&]
        {
            sleeperId = currentThreadId();
            woken = publisher.waitForWork (-1);
        });
    // Woken from inside its wait, not before it (a wake-up is kept for the next wait too).
    while (! threadSleeps (sleeperId))
        std::this_thread::yield();
    publisher.wake();
    sleeper.join();
    EXPECT_TRUE (woken);
}

TEST (AudioThreadPublisher, AnIdlePlayersThreadsSleep)
{
    // Before, the player's service thread woke every 5 ms whether or not anything played (about
    // 100 wake-ups in the half second below). Stopped, the audio thread hands over nothing, so it
    // stays asleep; the player's other threads wake a few times a second at most. The service
    // thread's name is too long for the kernel to keep, so the player's threads are the ones that
    // appear with it.
    harbell::test::pumpMessageLoop (50);
    const auto beforePlayer = voluntarySwitchesByThread();
    CMirelFilePlayerAudioProcessor player;
    player.initialise();
    harbell::test::pumpMessageLoop (100);
    const auto start = voluntarySwitchesByThread();
    harbell::test::pumpMessageLoop (500);
    const auto end = voluntarySwitchesByThread();

    int playerThreads = 0;
    long wakes = 0;
    for (const auto& [tid, count] : end)
    {
        if (beforePlayer.count (tid) != 0 || start.count (tid) == 0)
            continue;
        ++playerThreads;
        wakes += count - start.at (tid);
    }
    ASSERT_GE (playerThreads, 1);
    EXPECT_LT (wakes, 25) << playerThreads << " threads of the player";
}
