#include "Observable.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// True when the thread of this process sleeps (waits for something, as on a lock): the state its
// /proc entry gives is S.
bool sleeps (pid_t thread)
{
    if (thread == 0)
        return false;
    std::ifstream stat ("/proc/self/task/" + std::to_string (thread) + "/stat");
    std::string line;
    std::getline (stat, line);
    const auto name = line.rfind (')'); // the name may hold spaces and parentheses
    return name != std::string::npos && line.compare (name, 4, ") S ") == 0;
}

struct IProbe
{
    virtual void ping (int& value) = 0;
    virtual void hello() = 0;

protected:
    ~IProbe() = default;
};

struct Probe final : IProbe
{
    explicit Probe (std::string n, std::vector<std::string>* log = nullptr) : name (std::move (n)), journal (log) {}
    void ping (int& value) override
    {
        ++pings;
        if (journal)
            journal->push_back (name + ":" + std::to_string (value));
        if (onPing)
            onPing (value);
    }
    void hello() override { ++hellos; }

    std::string name;
    std::vector<std::string>* journal;
    std::function<void (int&)> onPing;
    std::atomic<int> pings{ 0 };
    std::atomic<int> hellos{ 0 };
};

TEST (SdkObservable, subscribeAndCancelReportWhatTheyDid)
{
    Observable<IProbe> list;
    Probe a ("a");
    EXPECT_EQ (0, list.subscribe (nullptr));
    EXPECT_EQ (4, list.subscribe (&a));
    EXPECT_EQ (2, list.subscribe (&a));
    IProbe* handle = &a;
    EXPECT_TRUE (list.has (handle));

    int value = 0;
    list.stable_fire (&IProbe::ping, value);
    EXPECT_EQ (1, a.pings); // subscribed twice, called once

    EXPECT_EQ (0, list.cancel_subscription (nullptr));
    EXPECT_EQ (4, list.cancel_subscription (&a));
    EXPECT_EQ (1, list.cancel_subscription (&a));
    EXPECT_FALSE (list.has (handle));
    Probe never ("never");
    EXPECT_EQ (1, list.cancel_subscription (&never));

    list.stable_fire (&IProbe::ping, value);
    EXPECT_EQ (1, a.pings);
}

TEST (SdkObservable, firesInSubscriptionOrderAndKeepsOrderAfterACancel)
{
    std::vector<std::string> journal;
    Probe a ("a", &journal), b ("b", &journal), c ("c", &journal);
    Observable<IProbe> list;
    list.subscribe (&a);
    list.subscribe (&b);
    list.subscribe (&c);
    int value = 1;
    list.stable_fire (&IProbe::ping, value);
    list.cancel_subscription (&b);
    value = 2;
    list.stable_fire (&IProbe::ping, value);
    EXPECT_EQ ((std::vector<std::string>{ "a:1", "b:1", "c:1", "a:2", "c:2" }), journal);

    Observable<IProbe> empty;
    empty.stable_fire (&IProbe::hello); // nothing to call
}

TEST (SdkObservable, listenersShareTheCallersArgumentsAndTheLastWriterWins)
{
    Probe first ("first"), second ("second");
    first.onPing = [] (int& v) { v = 7; };
    second.onPing = [] (int& v) { v = v * 10 + 1; };
    Observable<IProbe> list;
    list.subscribe (&first);
    list.subscribe (&second);
    int failed = 0;
    list.stable_fire (&IProbe::ping, failed);
    EXPECT_EQ (71, failed); // the second saw the first's write, and the caller sees the last
}

TEST (SdkObservable, changesMadeDuringAFireTakeEffectAsSnapshotRulesSay)
{
    Observable<IProbe> list;
    Probe canceller ("canceller"), victim ("victim"), newcomer ("newcomer");
    canceller.onPing = [&] (int&)
    {
        list.cancel_subscription (&victim);    // a later listener removed before its turn is skipped
        list.subscribe (&newcomer);            // a listener added during a fire waits for the next one
        list.cancel_subscription (&canceller); // a listener may remove itself
    };
    list.subscribe (&canceller);
    list.subscribe (&victim);
    int v = 0;
    list.stable_fire (&IProbe::ping, v);
    EXPECT_EQ (1, canceller.pings);
    EXPECT_EQ (0, victim.pings);
    EXPECT_EQ (0, newcomer.pings);
    list.stable_fire (&IProbe::ping, v);
    EXPECT_EQ (1, newcomer.pings);
    EXPECT_EQ (1, canceller.pings);
}

TEST (SdkObservable, aThrowingListenerEndsTheFireAndLeavesTheListUsable)
{
    Observable<IProbe> list;
    Probe thrower ("thrower"), after ("after");
    thrower.onPing = [] (int&) { throw std::runtime_error ("listener failed"); };
    list.subscribe (&thrower);
    list.subscribe (&after);
    int v = 0;
    EXPECT_THROW (list.stable_fire (&IProbe::ping, v), std::runtime_error);
    EXPECT_EQ (0, after.pings);
    EXPECT_EQ (4, list.cancel_subscription (&thrower)); // not left locked
    list.stable_fire (&IProbe::ping, v);
    EXPECT_EQ (1, after.pings);
}

// Several threads subscribe, cancel and fire at once. Run under ThreadSanitizer this also proves
// the list free of data races; here it proves nothing is lost or called after its removal.
TEST (SdkObservable, concurrentSubscribeCancelAndFire)
{
    Observable<IProbe> list;
    Probe stable ("stable");
    list.subscribe (&stable);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::unique_ptr<Probe>> churners;
    for (int i = 0; i < kThreads; ++i)
        churners.push_back (std::make_unique<Probe> ("churn" + std::to_string (i)));

    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back (
            [&, i]
            {
                while (! go)
                    std::this_thread::yield();
                for (int r = 0; r < kRounds; ++r)
                {
                    EXPECT_EQ (4, list.subscribe (churners[i].get()));
                    EXPECT_EQ (4, list.cancel_subscription (churners[i].get()));
                }
            });
        threads.emplace_back (
            [&]
            {
                while (! go)
                    std::this_thread::yield();
                for (int r = 0; r < kRounds; ++r)
                {
                    int v = r;
                    list.stable_fire (&IProbe::ping, v);
                    list.stable_fire (&IProbe::hello);
                }
            });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (kThreads * kRounds, stable.pings);
    EXPECT_EQ (kThreads * kRounds, stable.hellos);
    EXPECT_EQ (1u, list.size());
}

} // namespace

// A host deletes a listener once cancel_subscription has returned: no call of it may still be
// running then, on any thread, nor start afterwards. A listener that cancels itself from inside
// its own call does not wait for that call.
TEST (SdkObservable, cancelReturnsOnlyOnceNoCallOfTheListenerRunsOnAnotherThread)
{
    Observable<IProbe> list;
    Probe a ("a");
    list.subscribe (&a);
    std::atomic<bool> inside{ false }, release{ false }, finished{ false };
    a.onPing = [&] (int&)
    {
        inside = true;
        while (! release)
            std::this_thread::yield();
        finished = true;
    };
    std::thread firing (
        [&]
        {
            int value = 0;
            list.stable_fire (&IProbe::ping, value);
        });
    while (! inside)
        std::this_thread::yield();
    std::atomic<bool> cancelled{ false }, finishedFirst{ false };
    std::atomic<pid_t> cancellingThread{ 0 };
    std::thread cancelling (
        [&]
        {
            cancellingThread = static_cast<pid_t> (::syscall (SYS_gettid));
            list.cancel_subscription (&a);
            finishedFirst = finished.load();
            cancelled = true;
        });
    // The cancel waits for the call: its thread goes to sleep inside it (one that returned at once
    // would have said so without sleeping).
    while (! cancelled && ! sleeps (cancellingThread))
        std::this_thread::yield();
    EXPECT_FALSE (cancelled) << "cancel_subscription returned while the listener's call still ran";
    release = true;
    cancelling.join();
    firing.join();
    EXPECT_TRUE (finished);
    EXPECT_TRUE (finishedFirst) << "cancel_subscription returned before the listener's call ended";

    Probe self ("self");
    list.subscribe (&self);
    self.onPing = [&] (int&) { list.cancel_subscription (&self); };
    int value = 0;
    list.stable_fire (&IProbe::ping, value);
    EXPECT_FALSE (list.has (&self));
}
