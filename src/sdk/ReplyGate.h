#pragma once

// The reply gate counts what runs inside the service for a request: each handler while it runs
// (and caps how many of strangers' run at once), and each task of the service's own (a POST
// body's handling, a parked status poll's timer or wake-up). Closing the service stops admitting
// requests, waits (bounded) until the count is zero, and ends the gate in the same step as it finds
// it idle, so that no task enters afterwards: once shutdown has returned nothing of the service
// runs but a handler the host never let go, and the host may destroy the service.
//
// The replies themselves are the listener's (HttpDoor): it writes each answer and knows when it
// went out, so closing waits for them there.

#include <cpprest/http_msg.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct ReplyGate
{
    // A handler starts: held once closing began (the request is kept unanswered, and its
    // connection ends with the listener); refused while strangerLimit handlers of strangers run,
    // when it is a stranger's; else counted until leaveHandler (with the ticket enterHandler gave).
    enum class Entry
    {
        handled,
        held,
        refused,
    };
    Entry enterHandler (const web::http::http_request& request, bool stranger, int strangerLimit,
                        unsigned long& ticket);
    void leaveHandler (unsigned long ticket);

    // A task of the service's own starts: false once the service has ended (shutdown returned, or
    // the service is gone), and then the task must not touch the service. Counted until leave.
    bool enterTask();
    void leave();

    // From now on requests are held, not handled.
    void stopAdmitting();
    bool isClosing();

    // Waits until no handler or task runs, or the limit passed; true when none does. waiting (when
    // set) is called once, with the count, when there is something to wait for.
    bool waitUntilIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit);

    // Waits as waitUntilIdle does, then ends in the same hold of the lock, so that no task enters
    // between the two: the held requests go, and no task enters until the service listens again
    // (reopen). True when it was idle.
    bool endWhenIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit);
    void reopen();

private:
    bool waitIdleLocked (std::unique_lock<std::mutex>& lock, const std::function<void (int)>& waiting,
                         std::chrono::milliseconds limit);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_closing = false;
    bool m_ended = false;
    int m_busy = 0; // handlers and tasks running
    std::vector<web::http::http_request> m_held;
    std::map<unsigned long, bool> m_handlers; // by ticket: whether it is a stranger's
    unsigned long m_nextTicket = 0;
    int m_strangerHandlers = 0;
};

// The one reply function of the service: hands the response to the listener, which writes it (a
// client that went away is the listener's business). A second reply to one request is refused by
// the HTTP library with an exception; the first one stands.
void sendReply (web::http::http_request& request, const web::http::http_response& response);
