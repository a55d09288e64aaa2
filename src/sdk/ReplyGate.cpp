/*
 * Keeps one count of running handlers and tasks under a mutex, and the last one to leave wakes
 * whoever waits for zero. stopAdmitting holds new requests while tasks still enter; endWhenIdle
 * shuts tasks out too, until reopen clears both flags. sendReply stands apart and uses none of
 * this state.
 */
#include "ReplyGate.h"

#include "Functions.h"

namespace
{
// While closing waits for a handler that is still inside its host, it says so this often.
constexpr std::chrono::seconds kIdleWaitReport (5);
} // namespace

ReplyGate::Entry ReplyGate::enterHandler (const web::http::http_request& request, bool stranger, int strangerLimit,
                                          unsigned long& ticket)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    // Looked at before the limit, so while closing a stranger's request is held, not refused.
    // Neither outcome sets ticket or counts anything.
    if (m_closing || m_ended)
    {
        m_held.push_back (request);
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
        // A ticket already gone changes nothing, so leaving twice counts once. The block frees the
        // mutex before leave locks it again.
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
    // m_closing does not stop a task: a handler being waited for may still start one.
    if (m_ended)
        return false;
    ++m_busy;
    return true;
}

void ReplyGate::leave()
{
    std::lock_guard<std::mutex> lock (m_mutex);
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
    // The limit runs from here, after the callback. max() is never added to the clock, as the sum
    // would overflow.
    const bool bounded = limit != std::chrono::milliseconds::max();
    const auto end = std::chrono::steady_clock::now() + (bounded ? limit : std::chrono::milliseconds (0));
    for (;;)
    {
        // Waits in slices to log between them: a 12 s limit waits 5, 5 and 2 s, logging twice.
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

bool ReplyGate::endWhenIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit)
{
    // Declared before the lock, so the requests are destroyed after the mutex is released.
    std::vector<web::http::http_request> dropped;
    std::unique_lock<std::mutex> lock (m_mutex);
    const bool idle = waitIdleLocked (lock, waiting, limit);
    dropped.swap (m_held);
    // Set even when the limit ran out with handlers still running.
    m_ended = true;
    m_closing = false;
    return idle;
}

void ReplyGate::reopen()
{
    std::vector<web::http::http_request> dropped;
    std::lock_guard<std::mutex> lock (m_mutex);
    // m_busy and the tickets stay: a handler that outlasted the wait still leaves with its own.
    dropped.swap (m_held);
    m_ended = false;
    m_closing = false;
}

void sendReply (web::http::http_request& request, const web::http::http_response& response)
{
    try
    {
        request.reply (response);
    }
    catch (...)
    {
    }
}
