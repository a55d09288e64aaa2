#include "engine/CAudioThreadPublisher.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace
{
/** Voluntary context switches of this process's thread with the given name (as the kernel keeps
    it, at most 15 characters), or -1 when no thread has that name. Each sleep-and-wake of a
    thread counts one. */
long voluntarySwitchesOfThread (const std::string& name)
{
    DIR* tasks = ::opendir ("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    long found = -1;
    while (auto* entry = ::readdir (tasks))
    {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..")
            continue;
        std::ifstream comm ("/proc/self/task/" + tid + "/comm");
        std::string threadName;
        std::getline (comm, threadName);
        if (threadName != name.substr (0, 15))
            continue;
        std::ifstream status ("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
                found = std::stol (line.substr (line.find (':') + 1));
    }
    ::closedir (tasks);
    return found;
}
} // namespace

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
    std::thread sleeper ([&] { woken = publisher.waitForWork (-1); });
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    publisher.wake();
    sleeper.join();
    EXPECT_TRUE (woken);
}

TEST (AudioThreadPublisher, AnIdlePlayersServiceThreadSleeps)
{
    // Before, the player's service thread woke every 5 ms whether or not anything played (about
    // 200 wake-ups a second). Stopped, the audio thread hands over nothing, so it stays asleep.
    CMirelFilePlayerAudioProcessor player;
    player.initialise();
    harbell::test::pumpMessageLoop (50);
    const long before = voluntarySwitchesOfThread ("File Player Service");
    ASSERT_GE (before, 0) << "no thread named File Player Service";
    harbell::test::pumpMessageLoop (400);
    const long after = voluntarySwitchesOfThread ("File Player Service");
    EXPECT_LE (after - before, 2);
}
