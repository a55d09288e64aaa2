/*
 * Checks what a notifier passes to DNS-SD when a service is published, and how the result reaches
 * the caller, the listeners and the log. Four tests give it a recording function that returns a
 * chosen status, so the arguments can be read back and a failure provoked at will. The last test
 * builds a notifier without such a function and is skipped where a system bus socket exists.
 */
#include "BonjourNotifier.h"
#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

struct CountingListener final : IServiceNotifierListener
{
    void onServicePublishSuccess() override { ++successes; }
    void onServicePublishError() override { ++errors; }
    int successes = 0;
    int errors = 0;
};

// The strings are copied while the call runs, so the tests can read them later without relying on
// the pointers kept in last.
struct SeenRegistration
{
    int calls = 0;
    DnsSdRegistration last;
    std::string name, regtype, domain;
};

DnsSdRegisterFunction recorder (SeenRegistration& seen, int status)
{
    // Holds seen by reference, so each test declares it ahead of the notifier that keeps this
    // function; status is copied in.
    return [&seen, status] (const DnsSdRegistration& r)
    {
        ++seen.calls;
        seen.last = r;
        // Building a string from a null pointer is undefined, and the marker keeps a null field
        // apart from an empty one, which the first test expects for the name.
        seen.name = r.name ? r.name : "(null)";
        seen.regtype = r.regtype ? r.regtype : "(null)";
        seen.domain = r.domain ? r.domain : "(null)";
        return status;
    };
}

TEST (SdkBonjourNotifier, registersTheServiceTypeOnThePortInNetworkOrder)
{
    SeenRegistration seen;
    BonjourNotifier notifier (recorder (seen, 0));
    EXPECT_EQ (0, notifier.pubishService (35699));
    ASSERT_EQ (1, seen.calls);
    // Comparing bytes as they lie in memory gives the same check on little and big endian
    // machines: 35699 is 0x8B73, so the high byte 0x8B must come first.
    unsigned char bytes[2];
    std::memcpy (bytes, &seen.last.portNetworkOrder, 2);
    EXPECT_EQ (0x8B, bytes[0]);
    EXPECT_EQ (0x73, bytes[1]);
    EXPECT_EQ ("", seen.name); // the system's default instance name
    EXPECT_EQ ("_veloraplayer._tcp.", seen.regtype);
    EXPECT_EQ ("local.", seen.domain);
    EXPECT_EQ (nullptr, seen.last.host);
    EXPECT_EQ (0u, seen.last.flags);
    EXPECT_EQ (0u, seen.last.interfaceIndex);
    EXPECT_EQ (0, seen.last.txtLength);
    EXPECT_EQ (nullptr, seen.last.txtRecord);
    EXPECT_EQ (&notifier, seen.last.context);

    // Only the low 16 bits of the port are used.
    notifier.pubishService (0x10000 + 35700);
    // 0x10000 + 35700 is 0x18B74; dropping the bits above the low 16 leaves 0x8B74.
    std::memcpy (bytes, &seen.last.portNetworkOrder, 2);
    EXPECT_EQ (0x8B, bytes[0]);
    EXPECT_EQ (0x74, bytes[1]);
}

TEST (SdkBonjourNotifier, successIsToldOnceToEachListener)
{
    SeenRegistration seen;
    BonjourNotifier notifier (recorder (seen, 0));
    CountingListener a, b;
    notifier.registerForNotification (&a);
    notifier.registerForNotification (&b);
    notifier.registerForNotification (&a); // kept once
    EXPECT_EQ (0, notifier.pubishService (35699));
    EXPECT_EQ (1, a.successes);
    EXPECT_EQ (1, b.successes);
    EXPECT_EQ (0, a.errors);

    notifier.unregisterFromNotification (&b);
    // A second publish tells the remaining listener again, so a goes from 1 to 2 while b stays at
    // 1.
    notifier.pubishService (35699);
    EXPECT_EQ (2, a.successes);
    EXPECT_EQ (1, b.successes);
}

TEST (SdkBonjourNotifier, aFailureIsReturnedAndLoggedAndTellsNoListener)
{
    SeenRegistration seen;
    BonjourNotifier notifier (recorder (seen, -65537));
    CountingListener listener;
    notifier.registerForNotification (&listener);
    testing::internal::CaptureStdout();
    EXPECT_EQ (-65537, notifier.pubishService (35699));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE (std::string::npos, log.find ("DNS-SD registration failed")) << log;
    EXPECT_NE (std::string::npos, log.find ("-65537")) << log;
    EXPECT_EQ (0, listener.successes);
    // The failure shows in the return value and the log; onServicePublishError is not called for
    // it either.
    EXPECT_EQ (0, listener.errors);

    BonjourNotifier lonely (recorder (seen, 0)); // no listeners: still registers
    EXPECT_EQ (0, lonely.pubishService (35699));
    EXPECT_EQ (2, seen.calls);
}

TEST (SdkBonjourNotifier, oneLogLineSaysTrulyWhatBecameOfThePublication)
{
    // A failure was once logged as a failure and then as "published ... with status -65537".
    const struct
    {
        int status;
        const char* line;
    } cases[] = {
        { 0, "DNS-SD: the service is advertised as _veloraplayer._tcp. on port 35699\n" },
        { -65537, "DNS-SD registration failed (status -65537; is the Avahi daemon running?): the service answers on "
                  "port 35699 but is not advertised\n" },
    };
    for (const auto& c : cases)
    {
        SeenRegistration seen;
        BonjourNotifier notifier (recorder (seen, c.status));
        testing::internal::CaptureStdout();
        EXPECT_EQ (c.status, notifier.pubishService (35699));
        // Compares everything printed, so a second line after the right one would fail too.
        EXPECT_EQ (c.line, testing::internal::GetCapturedStdout()) << "status " << c.status;
    }
}

// The real DNS-SD client with no daemon to talk to: the registration fails at once, the failure is
// logged and nobody is told of a success. Where a system bus is present a daemon may answer, and
// a real registration would be announced to whoever browses, so the test steps aside there.
TEST (SdkBonjourNotifier, withoutADaemonTheSystemClientFailsAndTheCallerRunsOn)
{
    // access returns 0 when the path exists. GTEST_SKIP returns from the test, so this has to come
    // before anything is registered.
    for (const char* socket : { "/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket" })
        if (access (socket, F_OK) == 0)
            GTEST_SKIP() << "a system bus is present (" << socket << "); not registering for real";
    BonjourNotifier notifier;
    CountingListener listener;
    notifier.registerForNotification (&listener);
    testing::internal::CaptureStdout();
    const int status = notifier.pubishService (35690);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE (0, status);
    EXPECT_EQ (0, listener.successes);
    EXPECT_NE (std::string::npos, log.find ("DNS-SD registration failed")) << log;
}

} // namespace
