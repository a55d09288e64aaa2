#pragma once

// What the tests of the service's connections and closing share: a service of the test's own on a
// loopback port, status polls held inside the host until the test lets them go, and a wait for an
// event with a generous ceiling.

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velora
{
namespace test
{
using Clock = std::chrono::steady_clock;

// Waits until the condition holds; false when the limit passed first (a ceiling for an event that
// never comes, not a measure of speed).
inline bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (! condition())
    {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

// Holds whoever waits on it until it is opened, from any thread, once; it opens when it goes at the
// latest, so a test that ends early (a failed assertion) never leaves a handler waiting for ever.
class Latch
{
public:
    Latch() : m_opened (m_promise.get_future().share()) {}
    ~Latch() { open(); }
    Latch (const Latch&) = delete;
    Latch& operator= (const Latch&) = delete;

    void open()
    {
        std::call_once (m_once, [this] { m_promise.set_value(); });
    }
    void wait() const { m_opened.wait(); }

private:
    std::promise<void> m_promise;
    std::shared_future<void> m_opened;
    std::once_flag m_once;
};

// A service made to listen on 127.0.0.1 at a port nothing used (the test starts it), shut down and
// destroyed when the test ends, after the held polls were let go; the process-wide port and bind
// address are put back afterwards. It counts the status polls that parked.
class ServiceTest : public ::testing::Test
{
protected:
    ServiceTest()
    {
        service->m_statusPollParkedHookForTests = [this] { ++parked; };
    }
    void TearDown() override
    {
        letPollsGo();
        if (service)
            service->shutdown();
        service.reset();
    }

    // The status polls' handlers (every one, or only the given one: 2 for the second) stop inside
    // the host until letPollsGo. polls counts the handlers that came there, held those held, and
    // leftHost those that went on after being held.
    void holdPolls (int only = 0)
    {
        service->m_statusPollHookForTests = [this, only]
        {
            const int number = ++polls;
            if (only != 0 && number != only)
                return;
            ++held;
            m_hold.wait();
            ++leftHost;
        };
    }
    void letPollsGo() { m_hold.open(); }
    bool waitUntilHeld (int count = 1)
    {
        return waitFor ([&] { return held.load() >= count; }, std::chrono::seconds (30));
    }
    // Until count polls in all have parked (each waits for a change or its deadline from then on).
    bool waitUntilParked (int count = 1)
    {
        return waitFor ([&] { return parked.load() >= count; }, std::chrono::seconds (30));
    }

    std::atomic<int> polls{ 0 };
    std::atomic<int> held{ 0 };
    std::atomic<int> leftHost{ 0 };
    std::atomic<int> parked{ 0 }; // status polls that parked

private:
    Latch m_hold; // outlives the service: a held handler may still wait on it while it closes

protected:
    LoopbackPort loopbackPort;
    std::unique_ptr<TestService> service = makeService();
};
} // namespace test
} // namespace velora
