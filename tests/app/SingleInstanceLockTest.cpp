// The single-instance lock: only a lock that a running process holds means a second instance.

#include "app/CSingleInstanceLock.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
/** Runs fn on a thread of its own that, when this process runs as root, has given up root's
    right to open and remove other users' files, as an ordinary user has not got it. */
void runAsOrdinaryUser (const std::function<void()>& fn)
{
    std::thread worker (
        [&]
        {
            if (::geteuid() == 0)
            {
                __user_cap_header_struct header{ _LINUX_CAPABILITY_VERSION_3, 0 };
                __user_cap_data_struct data[2]{};
                ASSERT_EQ (::syscall (SYS_capget, &header, data), 0);
                for (int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
                    data[cap / 32].effective &= ~(1u << (cap % 32));
                ASSERT_EQ (::syscall (SYS_capset, &header, data), 0);
            }
            fn();
        });
    worker.join();
}
} // namespace

TEST (SingleInstanceLock, OnlyALockHeldByARunningProcessIsAnotherInstance)
{
    const auto folder = harbell::test::makeTempFolder ("lock");

    // Held already (by this process, through another opening of the file): another instance.
    {
        const auto file = folder.getChildFile ("held/harbell.lock");
        CSingleInstanceLock first (file);
        ASSERT_TRUE (first.isHeld());
        CSingleInstanceLock second (file);
        EXPECT_FALSE (second.isHeld());
        EXPECT_TRUE (second.isHeldElsewhere());
    }

    // A lock file that nobody can open (a folder stands in its place): no other instance.
    {
        const auto file = folder.getChildFile ("folder/harbell.lock");
        ASSERT_TRUE (file.createDirectory());
        CSingleInstanceLock lock (file);
        EXPECT_FALSE (lock.isHeld());
        EXPECT_FALSE (lock.isUsable());
        EXPECT_FALSE (lock.isHeldElsewhere());
    }

    // A lock file left by a run as another user (root's after a start with sudo, here the user
    // nobody's), which this user may not open: it is replaced by one of this user's and held.
    {
        const auto file = folder.getChildFile ("other/harbell.lock");
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText ("4242\n"));
        if (::geteuid() == 0)
        {
            ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        }
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), ::geteuid() == 0 ? 0600 : 0), 0);
        runAsOrdinaryUser (
            [&]
            {
                CSingleInstanceLock lock (file);
                EXPECT_TRUE (lock.isHeld());
                EXPECT_FALSE (lock.isHeldElsewhere());
                struct stat info
                {
                };
                ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
                EXPECT_EQ (info.st_uid, ::geteuid());
                // And it works as a lock: a second instance of this user is refused.
                CSingleInstanceLock second (file);
                EXPECT_TRUE (second.isHeldElsewhere());
            });
    }
}
