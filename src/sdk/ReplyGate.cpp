#include "ReplyGate.h"

#include "Functions.h"

#include <pplx/pplxtasks.h>

namespace
{
// Closing waits at most this long for the handlers and replies in flight before the listener
// closes, and closes only once nothing was in flight and no request arrived for the settle time
// (the HTTP library's I/O thread starts the next read on a connection just after a reply went
// out). The settle time also keeps the close away from the requests that clients send in answer to
// the closing's own change: each one is held, and each request held starts the settle time again,
// so the close waits while such answers keep coming in, however late a loaded client sends them.
// (The HTTP library shows the service no idle kept-alive connection, so there is no event that
// says every client has answered.) What still arrives after that meets the end of its connection.
constexpr std::chrono::milliseconds kCloseDrainLimit (3000);
constexpr std::chrono::milliseconds kCloseSettle (250);

// While closing waits for a handler that is still inside its host, it says so this often.
constexpr std::chrono::seconds kIdleWaitReport (5);

thread_local std::shared_ptr<ReplyGate> t_gate;

// Runs a task at once on the thread that asks for it. The gate's count of a reply that went out
// only takes the gate's lock; posted to the HTTP library's thread pool like any continuation, it
// would wake one more pool thread for every reply. (The library's interface has no virtual
// destructor; this one is never destroyed.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct InlineScheduler final : pplx::scheduler_interface
{
    void schedule (pplx::TaskProc_t proc, void* param) override { proc (param); }
};
#pragma GCC diagnostic pop

pplx::task_options onCompletingThread()
{
    // Never destroyed: a reply may complete while the process exits.
    static auto* const scheduler = new InlineScheduler();
    return pplx::task_options (pplx::scheduler_ptr (scheduler));
}
} // namespace

ReplyGate::Entry ReplyGate::enterHandler (const web::http::http_request& request, bool stranger, int strangerLimit,
                                          unsigned long& ticket)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    if (m_closing || m_ended)
    {
        m_held.push_back (request);
        m_lastBusy = std::chrono::steady_clock::now();
        m_idle.notify_all();
        return Entry::held;
    }
    if (stranger && m_strangerHandlers >= strangerLimit)
        return Entry::refused;
    ++m_busy;
    ticket = ++m_nextTicket;
    m_handlers[ticket] = stranger;
    if (stranger)
        ++m_strangerHandlers;
    return Entry::handled;
}

void ReplyGate::leaveHandler (unsigned long ticket)
{
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        auto it = m_handlers.find (ticket);
        if (it == m_handlers.end())
            return;
        if (it->second)
            --m_strangerHandlers;
        m_handlers.erase (it);
    }
    leave();
}

bool ReplyGate::enterTask()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    if (m_ended)
        return false;
    ++m_busy;
    return true;
}

void ReplyGate::enterReply()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    ++m_busy;
}

void ReplyGate::leave()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_lastBusy = std::chrono::steady_clock::now();
    if (--m_busy == 0)
        m_idle.notify_all();
}

void ReplyGate::stopAdmitting()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_closing = true;
}

bool ReplyGate::isClosing()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_closing || m_ended;
}

bool ReplyGate::drain()
{
    std::unique_lock<std::mutex> lock (m_mutex);
    const auto limit = std::chrono::steady_clock::now() + kCloseDrainLimit;
    for (;;)
    {
        if (! m_idle.wait_until (lock, limit, [this] { return m_busy == 0; }))
            return false;
        const auto quietUntil = m_lastBusy + kCloseSettle;
        if (std::chrono::steady_clock::now() >= quietUntil)
            return true;
        if (quietUntil >= limit)
            return false;
        // Woken by a handler starting or by a request held (either moves m_lastBusy on).
        const auto seen = m_lastBusy;
        m_idle.wait_until (lock, quietUntil, [this, seen] { return m_busy != 0 || m_lastBusy != seen; });
    }
}

bool ReplyGate::waitUntilIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    return waitIdleLocked (lock, waiting, limit);
}

bool ReplyGate::waitIdleLocked (std::unique_lock<std::mutex>& lock, const std::function<void (int)>& waiting,
                                std::chrono::milliseconds limit)
{
    if (m_busy != 0 && waiting)
    {
        const int busy = m_busy;
        lock.unlock();
        waiting (busy);
        lock.lock();
    }
    const bool bounded = limit != std::chrono::milliseconds::max();
    const auto end = std::chrono::steady_clock::now() + (bounded ? limit : std::chrono::milliseconds (0));
    for (;;)
    {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds> (kIdleWaitReport);
        if (bounded)
            wait = std::min (
                wait, std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now()));
        if (m_idle.wait_for (lock, std::max (wait, std::chrono::milliseconds (0)), [this] { return m_busy == 0; }))
            return true;
        if (bounded && std::chrono::steady_clock::now() >= end)
            return false;
        log_str ("Closing the service waits for a request that is still being handled");
    }
}

void ReplyGate::end()
{
    std::vector<web::http::http_request> dropped;
    std::lock_guard<std::mutex> lock (m_mutex);
    dropped.swap (m_held);
    m_ended = true;
    m_closing = false;
}

bool ReplyGate::endWhenIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit)
{
    std::vector<web::http::http_request> dropped;
    std::unique_lock<std::mutex> lock (m_mutex);
    const bool idle = waitIdleLocked (lock, waiting, limit);
    dropped.swap (m_held);
    m_ended = true;
    m_closing = false;
    return idle;
}

void ReplyGate::reopen()
{
    std::vector<web::http::http_request> dropped;
    std::lock_guard<std::mutex> lock (m_mutex);
    dropped.swap (m_held);
    m_ended = false;
    m_closing = false;
}

GateScope::GateScope (std::shared_ptr<ReplyGate> gate) : m_previous (std::move (t_gate))
{
    t_gate = std::move (gate);
}

GateScope::~GateScope()
{
    t_gate = std::move (m_previous);
}

std::shared_ptr<ReplyGate> GateScope::current()
{
    return t_gate;
}

void sendReply (web::http::http_request& request, const web::http::http_response& response)
{
    try
    {
        auto sent = request.reply (response);
        if (auto gate = t_gate)
        {
            gate->enterReply();
            sent.then (
                [gate] (pplx::task<void> done)
                {
                    try
                    {
                        done.wait();
                    }
                    catch (...)
                    {
                    }
                    gate->leave();
                },
                onCompletingThread());
        }
    }
    catch (...)
    {
    }
}
