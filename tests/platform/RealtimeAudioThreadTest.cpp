#include "platform/RealtimeAudioThread.h"
#include "platform/VirtualAudioDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <linux/capability.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace
{
struct Policy
{
    int policy = -1;
    int priority = -1;
};

Policy currentPolicy()
{
    Policy p;
    sched_param param{};
    pthread_getschedparam (pthread_self(), &p.policy, &param);
    p.priority = param.sched_priority;
    return p;
}

/** Notes the policy of the thread that calls it back, at its first block. */
struct PolicyProbeCallback : juce::AudioIODeviceCallback
{
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);
        if (blocks.load() == 0)
        {
            const auto p = currentPolicy();
            policy = p.policy;
            priority = p.priority;
        }
        ++blocks;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    std::atomic<int> blocks{ 0 }, policy{ -1 }, priority{ -1 };
};

/** Runs a virtual device until its callback has been called, and gives the callback's policy. */
Policy callbackPolicyOfVirtualDevice (bool paced)
{
    VirtualDeviceConfig config;
    config.realtimePacing = paced;
    VirtualAudioDeviceType::setConfig (config);
    VirtualAudioDeviceType type;
    std::unique_ptr<juce::AudioIODevice> device (type.createDevice ("Virtual Output", {}));
    PolicyProbeCallback callback;
    Policy result;
    if (device == nullptr || device->open ({}, 3, 44100.0, 441).isNotEmpty())
        return result;
    device->start (&callback);
    for (int i = 0; i < 30000 && callback.blocks.load() < 3; ++i) // (a ceiling for a device that never calls)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    device->close();
    VirtualAudioDeviceType::setConfig ({});
    result.policy = callback.policy.load();
    result.priority = callback.priority.load();
    return result;
}

/** Drops CAP_SYS_NICE from the calling thread's effective set (capabilities are per thread). */
bool dropSysNiceOnThisThread()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall (SYS_capget, &header, data) != 0)
        return false;
    data[CAP_TO_INDEX (CAP_SYS_NICE)].effective &= ~CAP_TO_MASK (CAP_SYS_NICE);
    return syscall (SYS_capset, &header, data) == 0;
}
} // namespace

TEST (RealtimeAudioThread, APacedVirtualDeviceCallsBackOnTheFifoPolicy)
{
    if (! mayUseRealtimePolicy())
        GTEST_SKIP() << "this process may not use SCHED_FIFO (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)";
    const auto p = callbackPolicyOfVirtualDevice (true);
    EXPECT_EQ (p.policy, SCHED_FIFO);
    EXPECT_EQ (p.priority, audioThreadRealtimePriority());
}

TEST (RealtimeAudioThread, AFreeRunningVirtualDeviceStaysOnTheNormalPolicy)
{
    // Meaningful either way: where the policy is permitted it must still not be taken.
    const auto p = callbackPolicyOfVirtualDevice (false);
    EXPECT_EQ (p.policy, SCHED_OTHER);
}

TEST (RealtimeAudioThread, EachCallbackThreadIsMadeRealtimeOnceEvenWhenItsIdIsReused)
{
    if (! mayUseRealtimePolicy())
        GTEST_SKIP() << "this process may not use SCHED_FIFO (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)";
    RealtimeCallbackThread realtime ("test");
    // Threads started one after the other often get the ended one's id: each must still be made
    // real-time on its first callback.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        std::thread device (
            [&realtime]
            {
                EXPECT_FALSE (isCurrentThreadRealtime());
                realtime.onCallback();
                EXPECT_EQ (currentPolicy().policy, SCHED_FIFO);
                EXPECT_EQ (currentPolicy().priority, audioThreadRealtimePriority());
                EXPECT_EQ (makeCurrentThreadRealtime ("test"), RealtimeOutcome::alreadyRealtime);
                // Put back by hand: a second callback on the same thread must not ask again.
                sched_param normal{};
                ASSERT_EQ (pthread_setschedparam (pthread_self(), SCHED_OTHER, &normal), 0);
                realtime.onCallback();
                EXPECT_EQ (currentPolicy().policy, SCHED_OTHER);
            });
        device.join();
    }
}

TEST (RealtimeAudioThread, WhereThePolicyIsRefusedTheThreadStaysAsItWasAndOneLineSaysSo)
{
    rlimit limit{};
    ASSERT_EQ (getrlimit (RLIMIT_RTPRIO, &limit), 0);
    if (limit.rlim_cur != 0)
        GTEST_SKIP() << "RLIMIT_RTPRIO permits real-time priorities here, so the refusal cannot be made";
    std::thread denied (
        []
        {
            ASSERT_TRUE (dropSysNiceOnThisThread());
            // The probe runs on a thread of its own, which inherits this thread's capabilities.
            EXPECT_FALSE (mayUseRealtimePolicy());
            const auto before = currentPolicy();
            testing::internal::CaptureStderr();
            const auto outcome = makeCurrentThreadRealtime ("Refused device");
            const std::string trace = testing::internal::GetCapturedStderr();
            EXPECT_EQ (outcome, RealtimeOutcome::notPermitted);
            const auto after = currentPolicy();
            EXPECT_EQ (after.policy, before.policy);
            EXPECT_EQ (after.priority, before.priority);
            EXPECT_NE (trace.find ("Refused device"), std::string::npos) << trace;
            EXPECT_NE (trace.find ("not permitted"), std::string::npos) << trace;
            EXPECT_EQ (std::count (trace.begin(), trace.end(), '\n'), 1) << trace;
        });
    denied.join();
}
