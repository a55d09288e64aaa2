#pragma once

// The reply gate: every reply of the service goes out through one function (sendReply), and the
// gate counts it from the moment it is handed to the HTTP library until it went out; it counts the
// handlers running and the service's own tasks (POST bodies, the status poll's timers) the same
// way. Closing the service waits until the count is zero, so
// that nothing still uses the service once shutdown has returned and the host may destroy it.
//
// The HTTP library closes its connections' sockets from the closing thread while its I/O threads
// may still be starting a write (a reply) or a read (the next request) on them, and its sockets
// are not safe for that: a request answered at the moment the listener closed crashed the process.
// So the listener closes only once no handler runs and no reply is on its way, and a request that
// arrives after closing began is held unanswered (closing ends its connection).

#include <cpprest/http_msg.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ReplyGate
{
    // A handler starts: held once closing began (the request is kept unanswered); refused while
    // strangerLimit handlers of strangers (neither this computer nor a paired remote) run, when
    // it is a stranger's; else counted until leaveHandler (with the ticket enterHandler gave it).
    enum class Entry
    {
        handled,
        held,
        refused,
    };
    Entry enterHandler (const web::http::http_request& request, bool stranger, int strangerLimit,
                        unsigned long& ticket);
    void leaveHandler (unsigned long ticket);

    // A task of the service's own (a POST body's handling, a poll's timer, a sweep) starts: false
    // once the service has ended (shutdown returned, or the service is gone), and then the task
    // must not touch the service. Counted until leave.
    bool enterTask();
    // A reply handed to the HTTP library, counted until it went out.
    void enterReply();
    void leave();

    // From now on requests are held, not handled.
    void stopAdmitting();
    bool isClosing();

    // Waits until nothing was in flight and no request arrived for the settle time, or the limit
    // passed. True when it drained.
    bool drain();

    // Waits until no handler, reply or task of the service is in flight, or the limit passed
    // (milliseconds::max: no limit); true when none is. waiting (when set) is called once, with
    // the count, when there is something to wait for.
    bool waitUntilIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit);

    // After the listener closed and everything in flight ended: the held requests go, and no task
    // enters any more until the service listens again (reopen).
    void end();
    // Waits as waitUntilIdle does, then ends in the same hold of the lock, so that no task enters
    // between the two; true when it was idle.
    bool endWhenIdle (const std::function<void (int)>& waiting, std::chrono::milliseconds limit);
    void reopen();

private:
    bool waitIdleLocked (std::unique_lock<std::mutex>& lock, const std::function<void (int)>& waiting,
                         std::chrono::milliseconds limit);

    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_closing = false;
    bool m_ended = false;
    int m_busy = 0; // handlers running, replies not yet sent, tasks running
    std::chrono::steady_clock::time_point m_lastBusy = std::chrono::steady_clock::now();
    std::vector<web::http::http_request> m_held;
    std::map<unsigned long, bool> m_handlers; // by ticket: whether it is a stranger's
    unsigned long m_nextTicket = 0;
    int m_strangerHandlers = 0;
};

// Makes the gate the one that counts the replies made on this thread while the scope lives.
class GateScope
{
public:
    explicit GateScope (std::shared_ptr<ReplyGate> gate);
    ~GateScope();
    GateScope (const GateScope&) = delete;
    GateScope& operator= (const GateScope&) = delete;

    // The gate of the handler or task that runs on this thread (null outside them).
    static std::shared_ptr<ReplyGate> current();

private:
    std::shared_ptr<ReplyGate> m_previous;
};

// The one reply function of the service: hands the response to the HTTP library without waiting
// for the send (a client that went away is the library's business). A second reply to one request
// is refused by the library with an exception; the first one stands. The gate of this thread
// counts the reply until it went out.
void sendReply (web::http::http_request& request, const web::http::http_response& response);
