// The HTTP side of the service: listener start-up and shutdown, the four method handlers with the
// checks every request passes first, the reply functions, POST bodies and the status long poll.

#include "VeloraRestService.h"

#include "Functions.h"
#include "RequestQuery.h"

#include <pplx/threadpool.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <list>

using web::http::http_request;
using web::http::http_response;
using web::http::status_code;
using web::http::status_codes;
using web::json::value;
namespace http = web::http;

namespace
{
// Bodies larger than this are refused before they are parsed: the largest body a client sends is
// the list of artwork hashes it holds (41 bytes an image).
constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// How long a status poll waits for a change.
constexpr std::chrono::milliseconds kStatusWait (1000);

// When the service port is taken, the next ports up to this many in all are tried.
constexpr int kPortAttempts = 10;

// A request body nobody reads is drained in pieces of this size.
constexpr std::size_t kDrainChunkBytes = 64 * 1024;

// Refuses a request whose Host names a server that is not this one.
constexpr status_code kMisdirectedRequest = 421;

// Closing waits at most this long for the handlers and replies in flight, and closes only once
// nothing was in flight and no request arrived for the settle time (the HTTP library's I/O thread
// starts the next read on a connection just after a reply went out). The settle time also keeps
// the close away from the requests that clients send in answer to the closing's own change: each
// one is held, and each request held starts the settle time again, so the close waits while such
// answers keep coming in, however late a loaded client sends them. (The HTTP library shows the
// service no idle kept-alive connection, so there is no event that says every client has
// answered.) What still arrives after that meets the end of its connection (endConnectionsOnPort).
constexpr std::chrono::milliseconds kCloseDrainLimit (3000);
constexpr std::chrono::milliseconds kCloseSettle (250);
// The HTTP library's close waits until every request in flight has been answered. A handler that
// is still inside its host (a host's request to a slow server) would hold it for that request's
// whole time-out, so the shutdown waits this long and then goes on; the listener is kept alive
// until its close has really finished.
constexpr std::chrono::milliseconds kCloseLimit (5000);

} // namespace

// The HTTP library closes its connections' sockets from the closing thread while its I/O threads
// may still be starting a write (a reply) or a read (the next request) on them, and its sockets
// are not safe for that: a request answered at the moment the listener closed crashed the process.
// So the listener closes only once no handler runs and no reply is on its way, and a request that
// arrives after closing began is held unanswered (closing ends its connection).
struct ReplyGate
{
    std::mutex mutex;
    std::condition_variable idle;
    bool closing = false;
    int busy = 0; // handlers running plus replies not yet sent
    std::chrono::steady_clock::time_point lastBusy = std::chrono::steady_clock::now();
    std::vector<http_request> held;

    // A handler starts: false, with the request held, once closing began.
    bool enter (const http_request& request)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (closing)
        {
            held.push_back (request);
            lastBusy = std::chrono::steady_clock::now();
            idle.notify_all();
            return false;
        }
        ++busy;
        return true;
    }

    void leave()
    {
        std::lock_guard<std::mutex> lock (mutex);
        lastBusy = std::chrono::steady_clock::now();
        if (--busy == 0)
            idle.notify_all();
    }

    // From now on requests are held, not handled.
    void stopAdmitting()
    {
        std::lock_guard<std::mutex> lock (mutex);
        closing = true;
    }

    bool isClosing()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return closing;
    }

    // Waits until nothing was in flight and no request arrived for the settle time, or the limit
    // passed. True when it drained.
    bool drain()
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto limit = std::chrono::steady_clock::now() + kCloseDrainLimit;
        for (;;)
        {
            if (! idle.wait_until (lock, limit, [this] { return busy == 0; }))
                return false;
            const auto quietUntil = lastBusy + kCloseSettle;
            if (std::chrono::steady_clock::now() >= quietUntil)
                return true;
            if (quietUntil >= limit)
                return false;
            // Woken by a handler starting or by a request held (either moves lastBusy on).
            const auto seen = lastBusy;
            idle.wait_until (lock, quietUntil, [this, seen] { return busy != 0 || lastBusy != seen; });
        }
    }

    // After the listener closed: the held requests go, and a service that listens again admits.
    void reopen()
    {
        std::vector<http_request> dropped;
        std::lock_guard<std::mutex> lock (mutex);
        dropped.swap (held);
        closing = false;
    }
};

namespace
{
// The gate of the service whose handler or status poll runs on this thread: replies made here are
// counted until they went out.
thread_local std::shared_ptr<ReplyGate> t_gate;

class GateScope
{
public:
    explicit GateScope (std::shared_ptr<ReplyGate> gate) : m_previous (std::move (t_gate))
    {
        t_gate = std::move (gate);
    }
    ~GateScope() { t_gate = std::move (m_previous); }
    GateScope (const GateScope&) = delete;
    GateScope& operator= (const GateScope&) = delete;

private:
    std::shared_ptr<ReplyGate> m_previous;
};

std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

std::string headerValue (const http_request& request, const char* name)
{
    auto it = request.headers().find (utility::conversions::to_string_t (name));
    return it != request.headers().end() ? utility::conversions::to_string (it->second) : std::string();
}

bool hasHeader (const http_request& request, const char* name)
{
    return request.headers().has (utility::conversions::to_string_t (name));
}

// The host part of a Host header ("name", "name:port", "[v6]:port"), lower case, without a
// trailing dot; empty when the form is broken.
std::string hostOfHostHeader (const std::string& header, bool& ipv6Literal)
{
    ipv6Literal = false;
    if (! header.empty() && header[0] == '[')
    {
        const auto close = header.find (']');
        if (close == std::string::npos)
            return std::string();
        const std::string rest = header.substr (close + 1);
        if (! rest.empty() && (rest[0] != ':' || rest.find_first_not_of ("0123456789", 1) != std::string::npos))
            return std::string();
        ipv6Literal = true;
        return header.substr (1, close - 1);
    }
    std::string host = header;
    const auto colon = host.rfind (':');
    if (colon != std::string::npos)
    {
        if (host.find_first_not_of ("0123456789", colon + 1) != std::string::npos)
            return std::string();
        host.erase (colon);
    }
    host = lowerCase (host);
    if (! host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// A browser page elsewhere can make a victim's browser send requests to this service under a
// name it controls (DNS rebinding). Such names are none of these.
bool isAllowedHost (const std::string& header)
{
    bool ipv6 = false;
    const std::string host = hostOfHostHeader (header, ipv6);
    if (host.empty())
        return false;
    (void) ipv6; // a bracketed literal is an address like any other: this machine's or not
    return RequestTrust::isOwnHost (host);
}

// Runs a task at once on the thread that asks for it. The reply gate's count of a reply that went
// out only takes the gate's lock; posted to the HTTP library's thread pool like any continuation,
// it would wake one more pool thread for every reply. (The library's interface has no virtual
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

// Hands the response to the HTTP library without waiting for the send: a client that went away
// is the library's business. A second reply to one request is refused by the library with an
// exception; the first one stands. The gate of this thread counts the reply until it went out.
void replyQuietly (http_request& request, const http_response& response)
{
    try
    {
        auto sent = request.reply (response);
        if (auto gate = t_gate)
        {
            {
                std::lock_guard<std::mutex> lock (gate->mutex);
                ++gate->busy;
            }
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

void replyStatus (http_request& request, status_code status)
{
    replyQuietly (request, http_response (status));
}

void replyJsonString (http_request& request, status_code status, const std::string& text, bool cors)
{
    http_response response (status);
    response.set_body (value::string (utility::conversions::to_string_t (text)));
    if (cors)
        VeloraRestService::addResponseHeaders (response);
    replyQuietly (request, response);
}

bool isAnswered (const http_request& request)
{
    try
    {
        return request.get_response().is_done();
    }
    catch (...)
    {
        return false;
    }
}

// Reads what the client still sends and throws it away, so that the HTTP library, which reads
// every body whether a route wants it or not, never holds more than one chunk of it.
void discardBody (const http_request& request)
{
    struct Drain
    {
        concurrency::streams::streambuf<uint8_t> buffer;
        std::vector<uint8_t> chunk = std::vector<uint8_t> (kDrainChunkBytes);
    };
    auto drain = std::make_shared<Drain>();
    drain->buffer = request.body().streambuf();
    std::shared_ptr<std::function<void()>> next = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakNext = next;
    *next = [drain, weakNext]()
    {
        auto self = weakNext.lock();
        if (! self)
            return;
        drain->buffer.getn (drain->chunk.data(), drain->chunk.size())
            .then (
                [drain, self] (pplx::task<size_t> read)
                {
                    try
                    {
                        if (read.get() > 0)
                            (*self)();
                    }
                    catch (...)
                    {
                        // The connection ended.
                    }
                });
    };
    (*next)();
}

// Host and Origin checks that every request passes before any route sees it. Answers the request
// and returns false when it is refused.
bool admitRequest (http_request& request)
{
    if (hasHeader (request, "Host") && ! isAllowedHost (headerValue (request, "Host")))
    {
        replyJsonString (request, kMisdirectedRequest, "Misdirected Request", false);
        return false;
    }
    if (hasHeader (request, "Origin"))
    {
        // A page opened from a file sends "null"; a page served under the address by which the
        // request reached us is our own. Every other site is refused.
        const std::string origin = lowerCase (headerValue (request, "Origin"));
        const std::string own = "http://" + lowerCase (headerValue (request, "Host"));
        if (origin != "null" && ! (hasHeader (request, "Host") && origin == own))
        {
            replyJsonString (request, status_codes::Forbidden, "Forbidden Origin", false);
            return false;
        }
    }
    // Whatever a request carries is held in memory by the HTTP library, also when no route reads
    // it: refuse bodies beyond the bound, and bodies of unknown length, and throw away what still
    // arrives. (Closing the connection early is not offered by the library; a response that asks
    // for it while the body is still being read is not handled safely by it either.)
    if (hasHeader (request, "Transfer-Encoding") || request.headers().content_length() > kMaxBodyBytes)
    {
        http_response response (status_codes::RequestEntityTooLarge);
        response.set_body (value::string (U ("Request Entity Too Large")));
        replyQuietly (request, response);
        discardBody (request);
        return false;
    }
    return true;
}

// Runs one method handler so that nothing it throws reaches the HTTP library: a request that
// fails before it is answered gets 400 with the SDK's JSON string.
template <class Handler>
void guarded (const std::shared_ptr<ReplyGate>& gate, http_request& request, const char* method, Handler&& handler)
{
    if (gate && ! gate->enter (request))
        return;
    struct Leave
    {
        ReplyGate* gate;
        ~Leave()
        {
            if (gate != nullptr)
                gate->leave();
        }
    } leave{ gate.get() };
    GateScope scope (gate);
    try
    {
        if (! admitRequest (request))
            return;
        handler();
        return;
    }
    catch (const BadRequest&)
    {
    }
    catch (...)
    {
        // The exception's text may quote the request, and requests carry tokens: the log names
        // the method only.
        log_str (std::string (method) + " request failed");
    }
    if (! isAnswered (request))
        replyJsonString (request, status_codes::BadRequest, "Bad Request", true);
}

// Sets "artworkdata" to null in every object of the value, at any depth.
void deleteARD (value& v)
{
    if (v.is_object())
    {
        v[U ("artworkdata")] = value::null();
        for (auto& member : v.as_object())
            deleteARD (member.second);
    }
    else if (v.is_array())
    {
        for (auto& element : v.as_array())
            deleteARD (element);
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Parked status polls

struct ParkedPoll
{
    ParkedPoll (http_request r, std::string c, boost::asio::io_service& service)
        : request (std::move (r)), client (std::move (c)), timer (service)
    {
    }
    http_request request;
    std::string client; // the poll's client (VeloraRestService::statusClientOf)
    boost::asio::steady_timer timer;
    bool answered = false; // under m_statusMutex
};

struct StatusPollState;

namespace
{
void flushParkedPolls (VeloraRestService& service, StatusPollState& state);

void replyNotModified (http_request& request)
{
    // A page reads the poll's answer too, which a browser allows only with these headers.
    http_response response (status_codes::NotModified);
    VeloraRestService::addResponseHeaders (response);
    replyQuietly (request, response);
}
} // namespace

struct StatusPollState
{
    explicit StatusPollState (VeloraRestService* s) : service (s) {}
    VeloraRestService* service;
    std::list<std::shared_ptr<ParkedPoll>> waiting; // under the service's m_statusMutex
    std::atomic<int> parked{ 0 };

    // Answers the poll with its client's changes when some are due; false (nothing sent) while
    // none are. The changes are taken in the same step as they are read (takeStatus), so a change
    // made meanwhile is due for the client's next poll. The caller holds m_statusMutex.
    bool answerIfDue (http_request& request, const std::string& client)
    {
        value reply;
        if (! service->takeStatus (client, reply))
            return false;
        const std::string text = utility::conversions::to_string (reply.serialize());
        if (text.size() > static_cast<std::size_t> (std::max (ZIP_THRESHOLD, 0)))
        {
            const std::string packed = compressString (text);
            const float gain = 100.0f - static_cast<float> (packed.size()) * 100.0f / static_cast<float> (text.size());
            log_str ("Responded zip. gain %", static_cast<int> (gain));
            http_response response (status_codes::OK);
            response.set_body (std::vector<unsigned char> (packed.begin(), packed.end()));
            response.headers().set_content_type (U ("application/octet-stream"));
            VeloraRestService::addResponseHeaders (response);
            replyQuietly (request, response);
        }
        else
        {
            http_response response (status_codes::OK);
            response.set_body (reply);
            VeloraRestService::addResponseHeaders (response);
            replyQuietly (request, response);
        }
        return true;
    }

    // At a poll's deadline: its client's changes when some came meanwhile, else 304.
    void expire (const std::shared_ptr<ParkedPoll>& poll)
    {
        GateScope scope (service->m_replyGate);
        std::lock_guard<std::mutex> lock (service->m_statusMutex);
        if (poll->answered)
            return;
        poll->answered = true;
        waiting.remove (poll);
        --parked;
        if (! answerIfDue (poll->request, poll->client))
            replyNotModified (poll->request);
    }

    // After a change: every waiting poll whose client has changes due is answered (one poll per
    // client; another poll of the same client waits on).
    void wakeDue()
    {
        GateScope scope (service->m_replyGate);
        std::lock_guard<std::mutex> lock (service->m_statusMutex);
        for (auto it = waiting.begin(); it != waiting.end();)
        {
            const auto poll = *it;
            if (poll->answered)
            {
                it = waiting.erase (it);
                continue;
            }
            if (! answerIfDue (poll->request, poll->client))
            {
                ++it;
                continue;
            }
            poll->answered = true;
            --parked;
            boost::system::error_code ignored;
            poll->timer.cancel (ignored);
            it = waiting.erase (it);
        }
    }
};

std::string VeloraRestService::statusClientOf (const http_request& request)
{
    const RequestQuery query (request);
    for (const char* key : { "token", "code", "client" })
        if (query.has (key))
            return std::string (key) + ":" + query.text (key);
    return "address:" + utility::conversions::to_utf8string (request.remote_address());
}

void VeloraRestService::handleStatus (http_request& request)
{
    if (m_statusPollHookForTests)
        m_statusPollHookForTests();
    const std::string client = statusClientOf (request);
    auto state = std::atomic_load (&m_pollState);
    std::unique_lock<std::mutex> lock (m_statusMutex);
    if (! state)
    {
        // Not started through startListening (tests that call the route directly): no parking.
        state = std::make_shared<StatusPollState> (this);
        std::atomic_store (&m_pollState, state);
    }
    // Count the poll as parked before looking for changes: a change adds to the client's pending
    // changes before Notify looks at the count, so either this look finds the change or the
    // wake-up finds the poll.
    ++state->parked;
    if (state->answerIfDue (request, client))
    {
        --state->parked;
        return;
    }
    // A poll admitted just before closing began, whose handler gets here only after the waiting
    // polls were answered: parked now, it would outlive the listener, whose closing would end its
    // connection unanswered. It is told now that nothing changed, while the gate still counts its
    // reply.
    if (m_replyGate != nullptr && m_replyGate->isClosing())
    {
        --state->parked;
        replyNotModified (request);
        return;
    }
    // The poll waits without a thread: a timer on the HTTP library's own I/O service answers it
    // at its deadline, and a change answers it earlier, so waiting polls never hold request
    // threads.
    auto poll = std::make_shared<ParkedPoll> (request, client, crossplat::threadpool::shared_instance().service());
    state->waiting.push_back (poll);
    std::weak_ptr<StatusPollState> weakState = state;
    poll->timer.expires_after (kStatusWait);
    poll->timer.async_wait (
        [weakState, poll] (const boost::system::error_code&)
        {
            if (auto s = weakState.lock())
                s->expire (poll);
        });
}

void VeloraRestService::wakeStatusPoll()
{
    auto state = std::atomic_load (&m_pollState);
    if (! state || state->parked.load() == 0)
        return;
    // Notify runs under m_responseMutex, which the poll takes after m_statusMutex: hand the
    // wake-up to the I/O service instead of taking m_statusMutex here.
    std::weak_ptr<StatusPollState> weakState = state;
    boost::asio::post (crossplat::threadpool::shared_instance().service(),
                       [weakState]()
                       {
                           if (auto s = weakState.lock())
                               s->wakeDue();
                       });
}

void VeloraRestService::flushStatusPolls()
{
    auto state = std::atomic_load (&m_pollState);
    if (! state)
        return;
    // The replies are counted by the gate, whose drain waits until they went out.
    GateScope scope (m_replyGate);
    flushParkedPolls (*this, *state);
}

namespace
{
void flushParkedPolls (VeloraRestService& service, StatusPollState& state)
{
    std::lock_guard<std::mutex> lock (service.m_statusMutex);
    while (! state.waiting.empty())
    {
        auto poll = state.waiting.front();
        state.waiting.pop_front();
        if (poll->answered)
            continue;
        poll->answered = true;
        --state.parked;
        boost::system::error_code ignored;
        poll->timer.cancel (ignored);
        if (! state.answerIfDue (poll->request, poll->client))
            replyNotModified (poll->request);
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Listener start-up and shutdown

namespace
{
// Services whose listener is open. A host whose process ends without shutdown (exit() from
// elsewhere: a lost display, a library that gives up) would otherwise leave the listener to the
// HTTP library's own teardown at exit, which waits for ever for tasks whose threads are gone.
std::mutex g_openServicesMutex;
std::vector<VeloraRestService*> g_openServices;

void closeOpenServicesAtExit()
{
    std::vector<VeloraRestService*> open;
    {
        std::lock_guard<std::mutex> lock (g_openServicesMutex);
        open = g_openServices;
    }
    for (auto* service : open)
        service->shutdown();
}

void noteOpen (VeloraRestService* service, bool open)
{
    static std::once_flag registered;
    // Registered once the HTTP library's own objects exist (the first open made them), so this
    // runs before their teardown does.
    if (open)
        std::call_once (registered, [] { std::atexit (closeOpenServicesAtExit); });
    std::lock_guard<std::mutex> lock (g_openServicesMutex);
    g_openServices.erase (std::remove (g_openServices.begin(), g_openServices.end(), service), g_openServices.end());
    if (open)
        g_openServices.push_back (service);
}
} // namespace

namespace
{
// Calls fn (descriptor, listening) for each socket of this process whose own end is on the port:
// the service's listening sockets and the connections they accepted.
template <class Fn> void forEachSocketOnPort (int port, Fn&& fn)
{
    DIR* folder = ::opendir ("/proc/self/fd");
    if (folder == nullptr)
        return;
    const int own = ::dirfd (folder);
    while (const dirent* entry = ::readdir (folder))
    {
        char* end = nullptr;
        const long number = std::strtol (entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number == own)
            continue;
        const int fd = static_cast<int> (number);
        struct stat info
        {
        };
        if (::fstat (fd, &info) != 0 || ! S_ISSOCK (info.st_mode))
            continue;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof (address);
        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &addressLength) != 0)
            continue;
        int boundPort = -1;
        if (address.ss_family == AF_INET)
            boundPort = ntohs (reinterpret_cast<const sockaddr_in&> (address).sin_port);
        else if (address.ss_family == AF_INET6)
            boundPort = ntohs (reinterpret_cast<const sockaddr_in6&> (address).sin6_port);
        if (boundPort != port)
            continue;
        int listening = 0;
        socklen_t length = sizeof (listening);
        if (::getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0)
            continue;
        fn (fd, listening != 0);
    }
    ::closedir (folder);
}

// The HTTP library opens its listening socket without close-on-exec, so every process the host
// starts afterwards (a browser, a file manager, a script) inherits it. Such a child keeps the
// port listening after the host has closed the service or quit: clients that connect there wait
// for ever, and the host's next start finds the port taken. Marks the listening sockets of this
// process on the port close-on-exec. A child started between the open and this call still gets
// one; nothing in the library lets the socket be made so from the start.
void keepListeningSocketsFromChildren (int port)
{
    forEachSocketOnPort (port,
                         [] (int fd, bool listening)
                         {
                             if (! listening)
                                 return;
                             const int flags = ::fcntl (fd, F_GETFD);
                             if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
                                 ::fcntl (fd, F_SETFD, flags | FD_CLOEXEC);
                         });
}

// The HTTP library's close takes the service's routes away first and ends the connections only
// after that (once the handlers still running are done): a request that reaches a kept-alive
// connection or a new one in between is answered with the library's own 404, without the headers
// a page needs, and tells a client that a route it uses does not exist. So before the close the
// port stops taking connections (the listening socket's descriptor is made an unbound socket:
// the library's pending accept then never completes, and its close cancels it) and every
// connection on it is shut down (its client sees the connection end, as when the program has
// quit). The descriptors stay the library's: it closes them as before.
void endConnectionsOnPort (int port)
{
    forEachSocketOnPort (port,
                         [] (int fd, bool listening)
                         {
                             if (! listening)
                             {
                                 ::shutdown (fd, SHUT_RDWR);
                                 return;
                             }
                             const int unbound = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                             if (unbound < 0)
                                 return;
                             ::dup3 (unbound, fd, O_CLOEXEC);
                             ::close (unbound);
                         });
}
} // namespace

void VeloraRestService::startListening()
{
    if (! std::atomic_load (&m_pollState))
        std::atomic_store (&m_pollState, std::make_shared<StatusPollState> (this));
    if (m_replyGate)
        m_replyGate->reopen();
    else
        m_replyGate = std::make_shared<ReplyGate>();

    // Tests and hosts that must not be reachable from the network bind one address instead of all.
    const char* bindAddress = std::getenv ("VELORA_SDK_BIND_ADDRESS");
    const std::string host = bindAddress != nullptr && *bindAddress != '\0' ? bindAddress : "0.0.0.0";

    m_servicePort = mServicePort;
    while (m_servicePort < mServicePort + kPortAttempts)
    {
        try
        {
            log_str ("Try to bind with port: ", m_servicePort);
            web::uri_builder builder (utility::conversions::to_string_t ("http://" + host));
            builder.set_port (m_servicePort);
            m_listener = std::make_shared<web::http::experimental::listener::http_listener> (builder.to_uri());
            m_listener->support (http::methods::GET, [this] (http_request r) { handle_get (std::move (r)); });
            m_listener->support (http::methods::POST, [this] (http_request r) { handle_post (std::move (r)); });
            m_listener->support (http::methods::PUT, [this] (http_request r) { handle_put (std::move (r)); });
            m_listener->support (http::methods::DEL, [this] (http_request r) { handle_delete (std::move (r)); });
            m_listener->open()
                .then (
                    [this]()
                    {
                        const int status = m_notifier->pubishService (m_servicePort);
                        log_str ("Service published on port" + std::to_string (m_servicePort) + " with status " +
                                 std::to_string (status));
                    })
                .wait();
            keepListeningSocketsFromChildren (m_servicePort);
            m_boundPort = m_servicePort;
            noteOpen (this, true);
            return;
        }
        catch (const http::http_exception& e)
        {
            log_str (std::string ("ERROR http_exception unable to bind HTTP listener") + e.what());
        }
        catch (const std::exception& e)
        {
            log_str (std::string ("ERROR std::exception unable to bind HTTP listener") + e.what());
        }
        catch (...)
        {
            log_str ("ERROR  unable to bind HTTP listener");
        }
        // A listener that did not open is not kept: nothing is left for shutdown or for the
        // destructor (at process exit) to close.
        m_listener.reset();
        ++m_servicePort;
    }
}

void VeloraRestService::shutdown()
{
    m_boundPort = 0;
    if (! m_listener)
        return;
    noteOpen (this, false);
    // What Notify does, with the waiting polls answered here rather than on the I/O service, so
    // that closing waits until their replies went out. Requests that arrive from now on are held
    // unanswered, and the listener closes once the handlers and replies in flight are done.
    {
        // The closing is a change for every client: each is answered with what is due to it.
        std::lock_guard<std::mutex> lock (m_responseMutex);
        for (auto& client : m_statusClients)
            client.second.woken = true;
    }
    m_statusChanged = true;
    m_statusCondition.notify_all();
    if (m_replyGate)
        m_replyGate->stopAdmitting();
    flushStatusPolls();
    if (m_replyGate && ! m_replyGate->drain())
        log_str ("Closing the HTTP listener with requests still being answered");
    endConnectionsOnPort (m_servicePort);
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    try
    {
        // The continuation owns the listener until the close has finished, so a handler still
        // running when the wait below gives up never meets a freed listener.
        auto listener = m_listener;
        m_listener->close().then (
            [closed, listener] (pplx::task<void> closing)
            {
                try
                {
                    closing.get();
                }
                catch (const std::exception& e)
                {
                    log_str (std::string ("ERROR closing HTTP listener: ") + e.what());
                }
                closed->set_value();
            });
    }
    catch (const std::exception& e)
    {
        log_str (std::string ("ERROR closing HTTP listener: ") + e.what());
        closed->set_value();
    }
    if (done.wait_for (kCloseLimit) != std::future_status::ready)
        log_str ("The HTTP listener is still closing (a request is still being handled); shutdown goes on");
    m_listener.reset();
    if (m_replyGate)
        m_replyGate->reopen();
}

// ---------------------------------------------------------------------------------------------
// Method handlers

void VeloraRestService::handle_get (http_request request)
{
    guarded (m_replyGate, request, "GET",
             [&]()
             {
                 if (admitTrusted (request, true))
                     dispatchGet (request);
             });
}

void VeloraRestService::handle_post (http_request request)
{
    guarded (m_replyGate, request, "POST",
             [&]()
             {
                 if (! admitTrusted (request, false))
                     return;
                 const RequestQuery query (request);
                 if (! query.has ("token"))
                 {
                     replyStatus (request, status_codes::Forbidden);
                     return;
                 }
                 // Only a paired remote's token, from the address it paired from.
                 const std::string peer = utility::conversions::to_string (request.remote_address());
                 if (! isPairedRequest (query.text ("token"), peer))
                 {
                     replyStatus (request, status_codes::Forbidden);
                     return;
                 }
                 const std::string word = query.segment (0);
                 if (! waitForHost (request))
                     return;
                 void (VeloraRestService::*continuation) (value) = nullptr;
                 // A route word without its second segment is refused with 400 (segment throws,
                 // guarded answers), never left to end the request with no reply.
                 if (word == "equalizer" && query.segment (1) == "setpreset")
                     continuation = &VeloraRestService::onEqualizerPresetBody;
                 else if (word == "gvl" && query.segment (1) == "setpreset")
                     continuation = &VeloraRestService::onGVLPresetBody;
                 else if (word == "artwork" && query.segment (1) == "cachedata")
                     continuation = &VeloraRestService::onArtworkCacheBody;
                 if (continuation != nullptr)
                 {
                     // The body's handling counts as in flight until it has ended, so that the
                     // closing waits for it as for a handler: it calls into the host's listeners.
                     auto gate = t_gate;
                     if (gate)
                     {
                         std::lock_guard<std::mutex> lock (gate->mutex);
                         ++gate->busy;
                     }
                     request.extract_json (false).then (
                         [this, continuation, gate] (pplx::task<value> body)
                         {
                             // A body that is not JSON, or a JSON body of the wrong shape, is dropped here;
                             // the client already has its 200.
                             try
                             {
                                 (this->*continuation) (body.get());
                             }
                             catch (...)
                             {
                                 log_str ("POST body dropped");
                             }
                             if (gate)
                                 gate->leave();
                         });
                 }
                 replyStatus (request, status_codes::OK);
             });
}

void VeloraRestService::handle_put (http_request request)
{
    guarded (m_replyGate, request, "PUT", [&]() { replyStatus (request, status_codes::OK); });
}

void VeloraRestService::handle_delete (http_request request)
{
    guarded (m_replyGate, request, "DELETE", [&]() { replyStatus (request, status_codes::OK); });
}

bool VeloraRestService::isClosingForRequests() const
{
    return m_replyGate != nullptr && m_replyGate->isClosing();
}

// ---------------------------------------------------------------------------------------------
// POST body continuations

void VeloraRestService::onEqualizerPresetBody (value body)
{
    if (! body.is_object())
        throw web::json::json_exception ("equalizer preset body is not an object");
    const std::string name = utility::conversions::to_string (body[U ("name")].serialize());
    EQPreset preset = getEQPreset (body);
    preset.name = name.c_str();
    m_equalizerListeners.stable_fire (&IVeloraEqualizerServiceListener::onEQPresetChanged, preset);
    preset.name = nullptr;
}

void VeloraRestService::onGVLPresetBody (value body)
{
    if (! body.is_object())
        throw web::json::json_exception ("GVL preset body is not an object");
    const std::string name = utility::conversions::to_string (body[U ("name")].serialize());
    GVLPreset preset = getGVLPreset (body);
    preset.name = name.c_str();
    m_gvlListeners.stable_fire (&IVeloraGVLServiceListener::onGVLPresetChanged, preset);
}

void VeloraRestService::onArtworkCacheBody (value body)
{
    const web::json::array& list = body.as_array(); // throws before the cache is touched
    std::vector<std::string> keys;
    keys.reserve (list.size());
    for (const value& element : list)
    {
        std::string key = utility::conversions::to_string (element.serialize());
        key.erase (std::remove (key.begin(), key.end(), '"'), key.end());
        keys.push_back (std::move (key));
    }
    setArtworkCache (keys);
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock (m_artworkCacheMutex);
        size = m_artworkCache.size();
    }
    log_str ("Remote Cache size:", static_cast<int> (size));
}

// ---------------------------------------------------------------------------------------------
// Reply functions

void VeloraRestService::addResponseHeaders (http_response& response)
{
    response.headers().add (U ("Access-Control-Allow-Origin"), U ("*"));
    response.headers().add (U ("Access-Control-Allow-Methods"), U ("*"));
    response.headers().add (U ("Access-Control-Allow-Headers"), U ("Origin,Content-Type,Accept,X-Requested-With"));
}

void VeloraRestService::returnSuccess (http_request& request, std::string text)
{
    replyJsonString (request, status_codes::OK, text, true);
}

void VeloraRestService::returnFailure (http_request& request, std::string text, unsigned short status)
{
    if (status == status_codes::NotModified)
    {
        // A 304 carries no body: keep-alive clients would read the body as the next response.
        http_response response (status);
        addResponseHeaders (response);
        replyQuietly (request, response);
        return;
    }
    replyJsonString (request, status, text, true);
}

void VeloraRestService::returnValue (http_request& request, value& v, bool skipNull)
{
    http_response response (status_codes::OK);
    if (! (skipNull && v.is_null()))
        response.set_body (v);
    addResponseHeaders (response);
    replyQuietly (request, response);
}

void VeloraRestService::returnJsonText (http_request& request, std::string text)
{
    http_response response (status_codes::OK);
    response.set_body (std::move (text), "application/json");
    addResponseHeaders (response);
    replyQuietly (request, response);
}

void VeloraRestService::returnLibrary (http_request& request, bool emptyReply)
{
    if (emptyReply)
    {
        replyStatus (request, status_codes::OK);
        return;
    }
    // The members of the library section that this request's calls wrote (null when none).
    value section;
    if (auto* own = RequestAnswers::of (*this, &m_librarySection))
        section = own->takeSection (&m_librarySection);
    deleteARD (section);
    http_response response (status_codes::OK);
    response.set_body (section);
    addResponseHeaders (response);
    replyQuietly (request, response);
}

void VeloraRestService::returnSuccessIfNeeded (http_request& request)
{
    if (! isAnswered (request))
        returnSuccess (request, std::string());
}
