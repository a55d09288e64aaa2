#include "HttpDoor.h"

#include "Functions.h"
#include "RequestLimits.h"

#include <cpprest/containerstream.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace
{
// What one read asks of the socket: the buffer holds the head read so far and at most this more.
constexpr std::size_t kReadBytes = 16 * 1024;
// After an error answer the client's further bytes are read and dropped for this long, and this
// many, at most (a client that sent a long address or body reads its answer after sending).
constexpr std::chrono::milliseconds kLingerTime (2000);
constexpr std::size_t kLingerBytes = 16u << 20;
// The threads that read and write the connections (the handlers run on the HTTP library's pool).
constexpr int kIoThreads = 2;
// When the process has no descriptor left to accept with, the next accept waits this long.
constexpr std::chrono::milliseconds kAcceptPause (20);

// The allocator keeps freed memory for reuse: after a load the process stayed at several times
// its idle size (534 MB after 19,900 connections had closed, against 82 before). Freed memory is
// given back to the system (malloc_trim, which walks every arena and costs a little) a second after
// requests and answers that held this much together went, or after this many connections ended
// (counted from the most open at once since the last give-back), whatever their requests' sizes.
constexpr std::size_t kFreedBytes = 1u << 20;
constexpr std::size_t kEndedConnections = 64;
constexpr std::chrono::milliseconds kGiveBackDelay (1000);

// The answer to a request whose caller has no room left in its share of connections, and to a body
// beyond what the bodies in flight may hold together: the client may ask again (Retry-After).
const char kNoPlace[] = "Service Unavailable: this client holds every connection it may hold; ask again shortly";
const char kBodiesBusy[] =
    "Service Unavailable: the request bodies being received fill what the service takes at once; send it again "
    "shortly";
constexpr unsigned kBusy = 503;
const char kRetryAfterSeconds[] = "2";

long openFileLimit()
{
    rlimit files{};
    return ::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
               ? static_cast<long> (files.rlim_cur)
               : 1L << 20;
}

std::string jsonString (const std::string& text)
{
    return utility::conversions::to_utf8string (
        web::json::value::string (utility::conversions::to_string_t (text)).serialize());
}

bool sameName (boost::beast::string_view a, const char* b)
{
    return boost::beast::iequals (a, boost::beast::string_view (b));
}

// What a client that waits for leave to send its body is told before it is read.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs a task at once on the thread that completes what it waits for. The handler's answer is
// taken when the handler gives it (on its own thread), not later on the HTTP library's pool, so
// that closing knows at every moment which connections carry an answer. (The library's interface
// has no virtual destructor; this one is never destroyed.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct InlineScheduler final : pplx::scheduler_interface
{
    void schedule (pplx::TaskProc_t proc, void* param) override { proc (param); }
};
#pragma GCC diagnostic pop

pplx::task_options onAnsweringThread()
{
    // Never destroyed: an answer may be given while the process exits.
    static auto* const scheduler = new InlineScheduler();
    return pplx::task_options (pplx::scheduler_ptr (scheduler));
}

// The soft limit of open files the process had before it was raised: the programs it starts get
// it back in the child, between fork and exec.
rlim_t g_startingOpenFiles = 0;

void restoreOpenFileLimitInChild()
{
    rlimit files{};
    if (g_startingOpenFiles != 0 && ::getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > g_startingOpenFiles)
    {
        files.rlim_cur = g_startingOpenFiles;
        ::setrlimit (RLIMIT_NOFILE, &files);
    }
}
} // namespace

struct HttpDoor::Acceptor
{
    explicit Acceptor (net::io_context& io) : acceptor (io), pause (io), giveBack (io) {}
    tcp::acceptor acceptor;
    net::steady_timer pause;
    net::steady_timer giveBack; // under the door's mutex
};

// One connection. Its socket is closed only by closeSocket, and shut (from any thread) only under
// the same mutex while it is open, so a descriptor the process reused is never touched.
struct HttpDoor::Session : std::enable_shared_from_this<HttpDoor::Session>
{
    enum class State
    {
        reading,
        deciding, // its head came: who sent it is decided, its body read or refused
        dispatched,
        answered, // the handler gave its answer; it is about to be written
        writing,
        lingering, // the last answer went out; what the client still sends is dropped
    };

    Session (std::shared_ptr<HttpDoor> d, tcp::socket s, std::string a)
        : door (std::move (d)), socket (std::move (s)), timer (socket.get_executor()), address (std::move (a)),
          fd (socket.native_handle()), buffer (door->m_limits.headBytes + kReadBytes)
    {
    }
    // Posted from another thread while the door is open: a strong hold (nothing else may hold the
    // session meanwhile). Once the door has closed nothing is posted, so no work left in its
    // stopped I/O service keeps the session, or the door, alive.
    template <class Fn> void postStrong (Fn&& fn)
    {
        std::lock_guard<std::mutex> lock (door->m_mutex);
        if (door->m_closed)
            return;
        net::post (socket.get_executor(),
                   [self = shared_from_this(), fn = std::forward<Fn> (fn)]() mutable { fn (*self); });
    }
    // Posted from another thread for a session that something else holds: a weak hold.
    template <class Fn> void postWeak (Fn&& fn)
    {
        net::post (socket.get_executor(),
                   [weak = std::weak_ptr<Session> (shared_from_this()), fn = std::forward<Fn> (fn)]() mutable
                   {
                       if (auto self = weak.lock())
                           fn (*self);
                   });
    }
    ~Session()
    {
        closeSocket();
        door->ended (this);
    }

    void start() { readRequest (true); }

    // Ends the connection (any thread): now when it waits for a request, once its answer went out
    // when one was given; one whose request is still being handled ends with its answer, or now
    // when force.
    void end (bool force)
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (! open)
            return;
        const bool answering = state == State::answered || state == State::writing;
        if (answering || ((state == State::dispatched || state == State::deciding) && ! force))
        {
            endAfterAnswer = true;
            return;
        }
        ::shutdown (socket.native_handle(), SHUT_RDWR);
        // A request that is never answered (held while the service closes) has no read or write
        // under way that the shutdown would end.
        if (state == State::dispatched)
            postWeak ([] (Session& self) { self.closeSocket(); });
    }

    // At the door's close: the socket goes now, whatever it was doing.
    void abort()
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (open)
            ::shutdown (socket.native_handle(), SHUT_RDWR);
    }

    void arm (std::chrono::milliseconds limit)
    {
        timer.expires_after (limit);
        timer.async_wait (
            [self = shared_from_this()] (const boost::system::error_code& error)
            {
                if (error)
                    return;
                std::lock_guard<std::mutex> lock (self->mutex);
                if (self->open)
                    ::shutdown (self->socket.native_handle(), SHUT_RDWR);
            });
    }

    void closeSocket()
    {
        timer.cancel();
        std::lock_guard<std::mutex> lock (mutex);
        if (! open)
            return;
        open = false;
        boost::system::error_code ignored;
        socket.close (ignored);
        door->closed (*this);
    }

    void readRequest (bool first)
    {
        bool ending = false;
        {
            std::lock_guard<std::mutex> lock (mutex);
            state = State::reading;
            ending = endAfterAnswer;
        }
        if (ending)
            return closeSocket();
        parser.emplace();
        parser->header_limit (static_cast<std::uint32_t> (door->m_limits.headBytes));
        parser->body_limit (door->m_limits.bodyBytes);
        door->waitForHead (*this);
        if (first || buffer.size() > 0)
        {
            readHead();
            return;
        }
        // A kept-alive connection waiting for its next request holds no buffer meanwhile (what the
        // last request needed, or a read's worth, times thousands of idle connections was hundreds
        // of megabytes): the socket is watched until it has something to read. The time for the
        // head starts with the request's first byte.
        buffer.shrink_to_fit();
        arm (door->m_limits.keepAliveIdle);
        socket.async_wait (tcp::socket::wait_read,
                           [self = shared_from_this()] (const boost::system::error_code& error)
                           {
                               self->timer.cancel();
                               if (error)
                                   return self->closeSocket();
                               self->readHead();
                           });
    }

    void readHead()
    {
        arm (door->m_limits.requestStart);
        bhttp::async_read_header (socket, buffer, *parser,
                                  [self = shared_from_this()] (const boost::system::error_code& error, std::size_t)
                                  { self->onHead (error); });
    }

    // Whether the head read so far holds the end of its request line (the parser may have taken
    // the line out of the buffer already).
    bool lineEnded() const
    {
        const auto data = buffer.data();
        return ! parser->get().target().empty() || std::memchr (data.data(), '\n', data.size()) != nullptr;
    }

    void onHead (const boost::system::error_code& error)
    {
        timer.cancel();
        {
            std::lock_guard<std::mutex> lock (mutex);
            state = State::deciding;
        }
        // (Ended meanwhile to make room for another connection.)
        if (! door->headCame (*this))
            return closeSocket();
        if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow)
        {
            if (lineEnded())
                return refuse (431, "Request Header Fields Too Large: a request's header fields hold at most " +
                                        std::to_string (door->m_limits.headBytes - kMaxRequestTargetLength) + " bytes");
            return refuse (414, "URI Too Long: a request's address holds at most " +
                                    std::to_string (kMaxRequestTargetLength) + " characters");
        }
        // (A length beyond the body's bound is found with the head.)
        if (error == bhttp::error::body_limit)
            return refuse (413, "Request Entity Too Large");
        // A client that closed, or ended its head before it was whole, is not answered.
        if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message)
            return closeSocket();
        if (error && &error.category() == &bhttp::make_error_code (bhttp::error::bad_target).category())
            return refuse (400, "Bad Request");
        if (error)
            return closeSocket();
        const auto& head = parser->get();
        const auto length = parser->content_length();
        if (head.find (bhttp::field::transfer_encoding) != head.end() || (length && *length > door->m_limits.bodyBytes))
            return refuse (413, "Request Entity Too Large");
        // Who sends it is decided now, from the head alone: a caller that may send no body is
        // refused before any of it is read (its bytes are dropped as the connection ends).
        keepAlive = head.keep_alive();
        version = head.version();
        pending.emplace (utility::conversions::to_string_t (std::string (head.method_string())));
        try
        {
            pending->set_request_uri (web::uri (utility::conversions::to_string_t (std::string (head.target()))));
        }
        catch (...)
        {
            return refuse (400, "Bad Request");
        }
        pending->_set_base_uri (web::uri (utility::conversions::to_string_t (door->m_baseUri)));
        pending->_get_impl()->_set_remote_address (utility::conversions::to_string_t (address));
        for (const auto& field : head)
            pending->headers().add (utility::conversions::to_string_t (std::string (field.name_string())),
                                    utility::conversions::to_string_t (std::string (field.value())));
        if (! door->decide (*pending, caller))
            return closeSocket();
        // From now on the connection is held in its caller's share (a paired remote's address's
        // connection that asks without the token is a stranger's): one that finds no room there ends.
        if (! door->holdFor (*this, caller))
        {
            // (Its whole request was read: no linger is needed for the client to read the answer.)
            nothingMoreComes = parser->is_done() && buffer.size() == 0;
            return refuse (kBusy, kNoPlace, true);
        }
        const bool announcesBody = ! parser->is_done();
        if (! caller.maySendBody() && (announcesBody || head.method() != bhttp::verb::get))
        {
            // A refused caller hears why in its own status (421 for a Host that names another server).
            if (caller.kind == Caller::Kind::refused)
                return refuse (static_cast<unsigned> (caller.refusalStatus), caller.refusal);
            return refuse (403, RequestTrust::kPairFirst);
        }
        if (! announcesBody)
            return dispatch();
        // Its bytes are counted among the bodies in flight before one is read.
        if (! door->reserveBody (*this, static_cast<std::size_t> (length.value_or (0))))
            return refuse (kBusy, kBodiesBusy, true);
        const auto expect = head.find (bhttp::field::expect);
        if (expect != head.end() && boost::beast::iequals (expect->value(), "100-continue"))
        {
            // The client waits for leave to send its body.
            arm (door->m_limits.keepAliveIdle);
            net::async_write (socket, net::buffer (kContinue, sizeof (kContinue) - 1),
                              [self = shared_from_this()] (const boost::system::error_code& error, std::size_t)
                              {
                                  self->timer.cancel();
                                  if (error)
                                      return self->closeSocket();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            state = State::reading;
        }
        arm (door->m_limits.keepAliveIdle);
        bhttp::async_read (socket, buffer, *parser,
                           [self = shared_from_this()] (const boost::system::error_code& error, std::size_t)
                           {
                               self->timer.cancel();
                               if (error == bhttp::error::body_limit)
                                   return self->refuse (413, "Request Entity Too Large");
                               if (error)
                                   return self->closeSocket();
                               self->dispatch();
                           });
    }

    void dispatch()
    {
        auto& message = parser->get();
        web::http::http_request request = std::move (*pending);
        pending.reset();
        const auto impl = request._get_impl();
        const std::size_t size = message.body().size();
        impl->set_instream (concurrency::streams::bytestream::open_istream (std::move (message.body())));
        impl->_complete (size);
        parser.reset();
        requestBytes = size;
        {
            std::lock_guard<std::mutex> lock (mutex);
            this->request = impl;
            state = State::dispatched;
        }
        // (The session keeps no strong hold of the request: one never answered goes with its
        // holder, and the session with it.)
        request.get_response().then (
            [self = shared_from_this()] (pplx::task<web::http::http_response> given)
            {
                try
                {
                    self->answered (given.get());
                }
                catch (...)
                {
                    self->postStrong ([] (Session& session) { session.closeSocket(); });
                }
            },
            onAnsweringThread());
        // Handlers may wait (for the host, a search): they run on the HTTP library's pool of
        // threads, as its own listener ran them, never on the door's few.
        pplx::create_task (
            [weak = std::weak_ptr<HttpDoor> (door), request, caller = caller]
            {
                if (auto d = weak.lock())
                    d->dispatch (request, caller);
            });
    }

    // The handler's answer (on whichever thread gave it): made into the reply and written.
    void answered (web::http::http_response given)
    {
        auto reply = std::make_shared<bhttp::response<bhttp::string_body>>();
        reply->version (version);
        reply->result (given.status_code());
        if (! given.reason_phrase().empty())
            reply->reason (utility::conversions::to_utf8string (given.reason_phrase()));
        for (const auto& header : given.headers())
        {
            const std::string name = utility::conversions::to_utf8string (header.first);
            if (sameName (name, "Content-Length") || sameName (name, "Transfer-Encoding") ||
                sameName (name, "Connection"))
                continue;
            reply->insert (name, utility::conversions::to_utf8string (header.second));
        }
        auto body = given.body();
        if (body.is_valid())
        {
            auto source = body.streambuf();
            std::string& text = reply->body();
            // (The service's bodies are in memory: a JSON text, a compressed status.)
            while (source.in_avail() > 0)
            {
                uint8_t* data = nullptr;
                std::size_t available = 0;
                const bool acquired = source.acquire (data, available);
                if (acquired && available > 0)
                {
                    text.append (reinterpret_cast<const char*> (data), available);
                    source.release (data, available);
                    continue;
                }
                if (acquired)
                    source.release (data, 0);
                uint8_t chunk[16384];
                const std::size_t got = source.getn (chunk, sizeof (chunk)).get();
                if (got == 0)
                    break;
                text.append (reinterpret_cast<const char*> (chunk), got);
            }
        }
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (state == State::dispatched)
                state = State::answered;
            // Kept until the answer went out, so that the service can be told how that went.
            writing = request.lock();
        }
        postStrong ([reply] (Session& self) { self.write (reply); });
    }

    void write (const std::shared_ptr<bhttp::response<bhttp::string_body>>& reply)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (! open)
                return;
            state = State::writing;
            reply->keep_alive (keepAlive && ! endAfterAnswer);
        }
        try
        {
            reply->prepare_payload();
        }
        catch (...)
        {
            reply->body().clear();
            reply->content_length (boost::none);
        }
        auto serializer = std::make_shared<bhttp::serializer<false, bhttp::string_body>> (*reply);
        writeSome (reply, serializer);
    }

    // Writes the answer a piece at a time: the idle limit bounds the time without progress, not
    // the whole answer, which a slow client may take long to read.
    void writeSome (const std::shared_ptr<bhttp::response<bhttp::string_body>>& reply,
                    const std::shared_ptr<bhttp::serializer<false, bhttp::string_body>>& serializer)
    {
        arm (door->m_limits.keepAliveIdle);
        bhttp::async_write_some (
            socket, *serializer,
            [self = shared_from_this(), reply, serializer] (const boost::system::error_code& error, std::size_t)
            {
                self->timer.cancel();
                if (! error && ! serializer->is_done())
                    return self->writeSome (reply, serializer);
                // The answer and the request's body (which went with the request object) are let
                // go: what they held counts towards giving memory back, and the body's bytes leave
                // the bodies in flight.
                const std::size_t held = reply->body().size() + self->requestBytes;
                reply->body() = std::string();
                self->requestBytes = 0;
                self->door->doneWith (*self, held);
                if (const auto given = self->answeredRequest())
                    self->door->written (given, ! error);
                if (error)
                    return self->closeSocket();
                if (! reply->keep_alive() && self->nothingMoreComes)
                    return self->closeSocket();
                if (! reply->keep_alive())
                    return self->linger();
                self->readRequest (false);
            });
    }

    // The request whose answer was being written (none for the door's own refusals).
    std::shared_ptr<web::http::details::_http_request> answeredRequest()
    {
        std::lock_guard<std::mutex> lock (mutex);
        request.reset();
        return std::move (writing);
    }

    // Answers an error and ends the connection; retry: the client may ask again shortly.
    void refuse (unsigned status, const std::string& text, bool retry = false)
    {
        keepAlive = false;
        pending.reset();
        door->doneWith (*this, 0);
        auto reply = std::make_shared<bhttp::response<bhttp::string_body>>();
        reply->version (11);
        reply->result (status);
        reply->set (bhttp::field::content_type, "application/json");
        if (retry)
            reply->set (bhttp::field::retry_after, kRetryAfterSeconds);
        reply->body() = jsonString (text);
        parser.reset();
        write (reply);
    }

    // After the last answer: nothing more is sent, and what the client still sends is read and
    // dropped until it ends or the linger time passed.
    void linger()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (! open)
                return;
            state = State::lingering;
            ::shutdown (socket.native_handle(), SHUT_WR);
        }
        // Its answer went out: it may give way to a newcomer meanwhile.
        door->waitForHead (*this);
        buffer.clear();
        buffer.shrink_to_fit();
        scratch.resize (kReadBytes);
        arm (kLingerTime);
        drop();
    }

    void drop()
    {
        socket.async_read_some (net::buffer (scratch),
                                [self = shared_from_this()] (const boost::system::error_code& error, std::size_t n)
                                {
                                    self->dropped += n;
                                    if (error || self->dropped > kLingerBytes)
                                        return self->closeSocket();
                                    self->drop();
                                });
    }

    const std::shared_ptr<HttpDoor> door;
    tcp::socket socket;
    net::steady_timer timer;
    const std::string address;
    const int fd;
    boost::beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    std::optional<web::http::http_request> pending; // the request whose head was read
    Caller caller;                                  // its caller, decided at the head
    bool keepAlive = true;
    bool nothingMoreComes = false; // the client sent its whole request: after a refusal, no linger
    std::size_t requestBytes = 0;  // the body of the request in handling
    unsigned version = 11;
    std::vector<char> scratch; // what is read and dropped while lingering (then only)
    std::size_t dropped = 0;   // read and thrown away after the last answer

    // Under the door's mutex: the share the connection holds a place in, since when it waits for a
    // head there (0: it does not), whether a request of its proved it the page's, and the bytes of
    // the body it has counted among the bodies in flight.
    Share share = Share::none;
    std::uint64_t waitingSince = 0;
    bool proven = false;
    std::size_t bodyBytes = 0;

    std::mutex mutex; // open, state, endAfterAnswer, request; the socket's shutdown and close
    bool open = true;
    State state = State::reading;
    bool endAfterAnswer = false;
    std::weak_ptr<web::http::details::_http_request> request;   // the one in handling
    std::shared_ptr<web::http::details::_http_request> writing; // the one whose answer is being written
};

HttpDoor::HttpDoor (ConnectionLimits limits, Handler handler, Decide decide, DecideAt decideAt, Written written)
    : m_io (kIoThreads), m_work (net::make_work_guard (m_io)), m_limits (limits),
      m_acceptor (std::make_unique<Acceptor> (m_io)), m_handler (std::move (handler)), m_decide (std::move (decide)),
      m_decideAt (std::move (decideAt)), m_written (std::move (written))
{
    m_reserve = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
}

HttpDoor::~HttpDoor()
{
    // (close joined the threads, and its owner calls it before it lets go of the door; a door that
    // never opened has none.)
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads)
        thread.join();
    if (m_reserve >= 0)
        ::close (m_reserve);
}

void HttpDoor::open (const std::string& host, int port)
{
    const auto address = net::ip::make_address (host.empty() ? "0.0.0.0" : host);
    const tcp::endpoint endpoint (address, static_cast<unsigned short> (port));
    auto& acceptor = m_acceptor->acceptor;
    acceptor.open (endpoint.protocol());
    m_listening = acceptor.native_handle();
    // A child started by the host never keeps the port listening.
    ::fcntl (m_listening, F_SETFD, ::fcntl (m_listening, F_GETFD) | FD_CLOEXEC);
    acceptor.set_option (tcp::acceptor::reuse_address (true));
    if (address.is_v6())
        acceptor.set_option (net::ip::v6_only (false));
    acceptor.bind (endpoint);
    acceptor.listen (net::socket_base::max_listen_connections);
    acceptor.non_blocking (true);
    // The kernel holds a new connection until its client sends (or the time for a request's start
    // passed): one opened and never used costs the process neither a descriptor nor an accept.
    const int seconds =
        static_cast<int> (std::chrono::duration_cast<std::chrono::seconds> (m_limits.requestStart).count());
    ::setsockopt (m_listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof (seconds));
    m_baseUri = "http://" + (host.empty() ? std::string ("0.0.0.0") : host) + ":" + std::to_string (port);
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_accepting = true;
    }
    accept();
    // The threads run until close (the work guard keeps them when nothing is to be done), which
    // joins them; they hold no reference to the door.
    std::lock_guard<std::mutex> lock (m_mutex);
    for (int i = 0; i < kIoThreads; ++i)
        m_threads.emplace_back (
            [this]
            {
                m_io.run();
                std::lock_guard<std::mutex> done (m_mutex);
                ++m_threadsDone;
                m_changed.notify_all();
            });
}

void HttpDoor::accept()
{
    m_acceptor->acceptor.async_accept (
        net::make_strand (m_io),
        [self = shared_from_this()] (const boost::system::error_code& error, tcp::socket socket)
        {
            {
                std::lock_guard<std::mutex> lock (self->m_mutex);
                if (! self->m_accepting)
                    return;
            }
            if (error == net::error::operation_aborted)
                return;
            if (error)
            {
                if (error.value() == EMFILE || error.value() == ENFILE)
                {
                    // No descriptor to accept with: one kept for this makes room to take the
                    // oldest waiting connection off the queue and end it, so the accept never
                    // spins on a full queue.
                    std::lock_guard<std::mutex> lock (self->m_mutex);
                    if (self->m_reserve >= 0)
                    {
                        ::close (self->m_reserve);
                        const int taken = ::accept4 (self->m_listening, nullptr, nullptr, SOCK_CLOEXEC);
                        if (taken >= 0)
                            ::close (taken);
                        self->m_reserve = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                }
                self->m_acceptor->pause.expires_after (kAcceptPause);
                self->m_acceptor->pause.async_wait (
                    [self] (const boost::system::error_code& waited)
                    {
                        if (! waited)
                            self->accept();
                    });
                return;
            }
            self->admit (std::move (socket));
            self->accept();
        });
}

void HttpDoor::admit (tcp::socket socket)
{
    const int fd = socket.native_handle();
    ::fcntl (fd, F_SETFD, ::fcntl (fd, F_GETFD) | FD_CLOEXEC);
    const std::string address = ServiceSockets::peerAddressOf (fd);
    DecideAt decideAt;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_accepting || ! m_decideAt)
            return;
        decideAt = m_decideAt;
        ++m_calls;
    }
    // The same decision as a request's, from the address alone: this computer, a paired remote's
    // address, or a stranger's.
    Share share = Share::stranger;
    if (! address.empty())
    {
        const Caller at = decideAt (address);
        if (at.local)
            share = Share::thisComputer;
        else if (at.kind == Caller::Kind::pairedRemote)
            share = Share::paired;
    }
    const long limit = openFileLimit();
    std::shared_ptr<Session> session;
    std::shared_ptr<Session> givesWay; // a connection ended to make room (outside the lock)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        --m_calls;
        m_changed.notify_all();
        if (! m_accepting)
            return;
        // (The socket closes as it goes when there is no room.)
        if (share == Share::thisComputer && ! roomIn (share, address, fd, limit))
        {
            // Beyond this computer's share, the page's reserve: when it is all held too, its
            // connection that has waited longest for its first head gives way (a page's
            // connection sends its head at once, and has it read before it could be the oldest).
            share = Share::page;
            if (! roomIn (share, address, fd, limit))
            {
                if (fd >= limit - descriptorsLeft (share, limit) || ! (givesWay = reservedToEnd()))
                    return;
            }
        }
        else if (share == Share::stranger && ! roomIn (share, address, fd, limit))
        {
            // Strangers hold every place: an address that holds fewer than the one that holds most
            // still gets one, so a flood from a few addresses never keeps a new remote out.
            const auto at = m_strangersAt.find (address);
            const std::size_t holds = at == m_strangersAt.end() ? 0 : at->second.count;
            if (holds >= m_limits.perAddress || fd >= limit - descriptorsLeft (share, limit) ||
                ! (givesWay = strangerToEnd (holds)))
                return;
        }
        else if (share == Share::paired && ! roomIn (share, address, fd, limit))
        {
            // A paired remote's address holds every place: its connection that has waited longest
            // for a head gives way (one whose request is handled never does), so that nothing else
            // at that address (another app, a device behind the same router) keeps the remote out.
            if (fd >= limit - descriptorsLeft (share, limit) || ! (givesWay = pairedToEnd (address)))
                return;
        }
        else if (! roomIn (share, address, fd, limit))
            return;
        session = std::make_shared<Session> (shared_from_this(), std::move (socket), address);
        m_sessions[session.get()] = session;
        ++m_open;
        m_mostOpen = std::max (m_mostOpen, m_open);
        take (*session, share);
        // It waits for its first head from now on (in the order the connections came).
        waitForHeadLocked (*session);
    }
    if (givesWay)
        givesWay->end (false);
    net::post (session->socket.get_executor(), [session] { session->start(); });
}

HttpDoor::Share HttpDoor::shareOf (const Caller& caller, Share current)
{
    if (caller.kind == Caller::Kind::pairedRemote)
        return Share::paired;
    // A paired remote's address's connection stays in that address's share whoever asks on it (the
    // remote announcing itself to take its token, before it has one): the share is bounded, and
    // what a request may do is decided by its own proof.
    if (current == Share::paired)
        return Share::paired;
    // This computer's caller stays in its share; in the page's reserve only the page's requests.
    if (caller.local)
        return current == Share::page && caller.kind == Caller::Kind::thisComputersPage ? Share::page
                                                                                        : Share::thisComputer;
    return Share::stranger;
}

HttpDoor::Holding* HttpDoor::holdingOf (Share share, const std::string& address)
{
    switch (share)
    {
        case Share::thisComputer:
            return &m_thisComputer;
        case Share::page:
            return &m_page;
        case Share::paired:
            return &m_pairedAt[address];
        case Share::stranger:
            return &m_strangersAt[address];
        case Share::none:
            break;
    }
    return nullptr;
}

long HttpDoor::descriptorsLeft (Share share, long limit) const
{
    // Under a low limit each line is a share of it, so that every kind still gets some.
    switch (share)
    {
        case Share::stranger:
            return std::min (static_cast<long> (m_limits.descriptorsKept), limit / 2);
        case Share::thisComputer:
        case Share::paired:
            return std::min (static_cast<long> (m_limits.descriptorsOwn + m_limits.pageReserve), limit / 4);
        case Share::page:
        case Share::none:
            break;
    }
    return std::min (static_cast<long> (m_limits.descriptorsOwn), limit / 8);
}

bool HttpDoor::roomIn (Share share, const std::string& address, int fd, long limit)
{
    if (fd >= limit - descriptorsLeft (share, limit))
        return false;
    const auto heldAt = [&address] (const std::map<std::string, Holding>& holdings)
    {
        const auto at = holdings.find (address);
        return at == holdings.end() ? std::size_t (0) : at->second.count;
    };
    switch (share)
    {
        case Share::thisComputer:
            return m_thisComputer.count < m_limits.thisComputer;
        case Share::page:
            return m_page.count < m_limits.pageReserve;
        case Share::paired:
            return heldAt (m_pairedAt) < m_limits.perPairedAddress;
        case Share::stranger:
            return heldAt (m_strangersAt) < m_limits.perAddress && m_strangers < m_limits.strangers;
        case Share::none:
            break;
    }
    return false;
}

void HttpDoor::take (Session& session, Share share)
{
    session.share = share;
    ++holdingOf (share, session.address)->count;
    if (share == Share::stranger)
        ++m_strangers;
}

void HttpDoor::letGo (Session& session)
{
    if (session.share == Share::none)
        return;
    Holding* holding = holdingOf (session.share, session.address);
    if (session.waitingSince != 0)
        holding->waiting.erase ({ session.waitingSince, &session });
    session.waitingSince = 0;
    --holding->count;
    if (session.share == Share::stranger)
        --m_strangers;
    if (holding->count == 0 && session.share == Share::stranger)
        m_strangersAt.erase (session.address);
    else if (holding->count == 0 && session.share == Share::paired)
        m_pairedAt.erase (session.address);
    session.share = Share::none;
}

std::shared_ptr<HttpDoor::Session> HttpDoor::lockSession (Session* session)
{
    // (A session in the table is not freed before it leaves it, under m_mutex.)
    const auto found = m_sessions.find (session);
    return found == m_sessions.end() ? nullptr : found->second.lock();
}

std::shared_ptr<HttpDoor::Session> HttpDoor::strangerToEnd (std::size_t newcomerHolds)
{
    std::size_t most = 0;
    for (const auto& [address, holding] : m_strangersAt)
        most = std::max (most, holding.count);
    if (most <= newcomerHolds)
        return nullptr;
    Session* oldest = nullptr;
    std::uint64_t since = 0;
    for (const auto& [address, holding] : m_strangersAt)
        if (holding.count == most && ! holding.waiting.empty() &&
            (oldest == nullptr || holding.waiting.begin()->first < since))
        {
            since = holding.waiting.begin()->first;
            oldest = holding.waiting.begin()->second;
        }
    auto ending = oldest != nullptr ? lockSession (oldest) : nullptr;
    if (ending)
        letGo (*ending);
    return ending;
}

std::shared_ptr<HttpDoor::Session> HttpDoor::pairedToEnd (const std::string& address)
{
    const auto at = m_pairedAt.find (address);
    if (at == m_pairedAt.end() || at->second.waiting.empty())
        return nullptr;
    auto ending = lockSession (at->second.waiting.begin()->second);
    if (ending)
        letGo (*ending);
    return ending;
}

std::shared_ptr<HttpDoor::Session> HttpDoor::reservedToEnd()
{
    Session* oldest = nullptr;
    for (const auto& [since, waiting] : m_page.waiting)
        if (! waiting->proven)
        {
            oldest = waiting;
            break;
        }
    auto ending = oldest != nullptr ? lockSession (oldest) : nullptr;
    if (ending)
        letGo (*ending);
    return ending;
}

void HttpDoor::waitForHead (Session& session)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    waitForHeadLocked (session);
}

void HttpDoor::waitForHeadLocked (Session& session)
{
    if (session.share == Share::none || session.waitingSince != 0)
        return;
    session.waitingSince = ++m_waitNumber;
    holdingOf (session.share, session.address)->waiting.insert ({ session.waitingSince, &session });
}

bool HttpDoor::headCame (Session& session)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    if (session.share == Share::none)
        return false;
    if (session.waitingSince != 0)
        holdingOf (session.share, session.address)->waiting.erase ({ session.waitingSince, &session });
    session.waitingSince = 0;
    return true;
}

bool HttpDoor::holdFor (Session& session, const Caller& caller)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    if (session.share == Share::none)
        return false;
    if (caller.kind == Caller::Kind::thisComputersPage)
        session.proven = true;
    const Share wanted = shareOf (caller, session.share);
    if (wanted == session.share)
        return true;
    if (! roomIn (wanted, session.address, session.fd, openFileLimit()))
        return false;
    letGo (session);
    take (session, wanted);
    return true;
}

bool HttpDoor::reserveBody (Session& session, std::size_t bytes)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    // One address's bodies hold a share of the budget, so that one client's never keep the others'
    // out.
    const auto at = m_bodiesAt.find (session.address);
    const std::size_t held = at == m_bodiesAt.end() ? 0 : at->second;
    if (m_bodies + bytes > m_limits.bodiesInFlight || held + bytes > m_limits.bodiesPerAddress)
        return false;
    m_bodies += bytes;
    m_bodiesAt[session.address] = held + bytes;
    session.bodyBytes += bytes;
    return true;
}

void HttpDoor::doneWith (Session& session, std::size_t freedBytes)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    releaseBody (session);
    m_freedBytes += freedBytes;
    if (m_freedBytes >= kFreedBytes)
        giveBackSoon();
}

void HttpDoor::releaseBody (Session& session)
{
    if (session.bodyBytes == 0)
        return;
    m_bodies -= session.bodyBytes;
    const auto at = m_bodiesAt.find (session.address);
    if (at != m_bodiesAt.end() && (at->second -= std::min (at->second, session.bodyBytes)) == 0)
        m_bodiesAt.erase (at);
    session.bodyBytes = 0;
}

void HttpDoor::giveBackSoon()
{
    if (m_givingBack || ! m_accepting)
        return;
    m_givingBack = true;
    m_acceptor->giveBack.expires_after (kGiveBackDelay);
    m_acceptor->giveBack.async_wait (
        [weak = weak_from_this()] (const boost::system::error_code& error)
        {
            if (error)
                return;
            if (auto self = weak.lock())
            {
                std::lock_guard<std::mutex> lock (self->m_mutex);
                self->m_givingBack = false;
                self->m_mostOpen = self->m_open;
                self->m_freedBytes = 0;
            }
            ::malloc_trim (0);
        });
}

void HttpDoor::pairingEnded (const std::string& address)
{
    std::vector<std::shared_ptr<Session>> ending;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        for (const auto& [session, weak] : m_sessions)
            if (session->share == Share::paired && session->address == address)
                if (auto held = weak.lock())
                    ending.push_back (std::move (held));
    }
    for (const auto& session : ending)
        session->end (false);
}

bool HttpDoor::decide (const web::http::http_request& head, Caller& caller)
{
    Decide decideOf;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_decide)
            return false; // closed
        decideOf = m_decide;
        ++m_calls;
    }
    bool decided = false;
    try
    {
        caller = decideOf (head);
        decided = true;
    }
    catch (...)
    {
    }
    std::lock_guard<std::mutex> lock (m_mutex);
    --m_calls;
    m_changed.notify_all();
    return decided;
}

void HttpDoor::dispatch (web::http::http_request request, const Caller& caller)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_handler)
            return; // closed: the request is never answered, its connection ends
        handler = m_handler;
        ++m_calls;
    }
    try
    {
        handler (std::move (request), caller);
    }
    catch (...)
    {
    }
    std::lock_guard<std::mutex> lock (m_mutex);
    --m_calls;
    m_changed.notify_all();
}

void HttpDoor::written (const std::shared_ptr<web::http::details::_http_request>& request, bool whole)
{
    Written told;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_written)
            return;
        told = m_written;
        ++m_calls;
    }
    try
    {
        told (request, whole);
    }
    catch (...)
    {
    }
    std::lock_guard<std::mutex> lock (m_mutex);
    --m_calls;
    m_changed.notify_all();
}

void HttpDoor::closed (Session& session)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    --m_open;
    letGo (session);
    releaseBody (session);
    // A burst of connections ended: what they and their requests held goes back to the system.
    if (m_mostOpen >= m_open + kEndedConnections)
        giveBackSoon();
    m_changed.notify_all();
}

void HttpDoor::ended (Session* session)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    m_sessions.erase (session);
}

std::vector<std::shared_ptr<HttpDoor::Session>> HttpDoor::sessions()
{
    std::vector<std::shared_ptr<Session>> open;
    std::lock_guard<std::mutex> lock (m_mutex);
    for (const auto& [key, weak] : m_sessions)
        if (auto session = weak.lock())
            open.push_back (std::move (session));
    return open;
}

void HttpDoor::endConnections (bool force, std::chrono::milliseconds limit)
{
    bool closeAcceptor = false;
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_accepting = false;
        closeAcceptor = ! m_acceptorClosed && ! m_threads.empty();
        m_acceptorClosed = true;
    }
    if (closeAcceptor)
    {
        // Closed on the door's own threads (the acceptor is theirs) and waited for: the port
        // refuses connections once this returns. (Those threads never wait for anything.)
        auto closed = std::make_shared<std::promise<void>>();
        net::post (m_io,
                   [self = shared_from_this(), closed]
                   {
                       boost::system::error_code ignored;
                       self->m_acceptor->pause.cancel();
                       self->m_acceptor->acceptor.close (ignored);
                       closed->set_value();
                   });
        closed->get_future().wait_for (limit);
    }
    for (const auto& session : sessions())
        session->end (force);
}

bool HttpDoor::waitUntilEnded (std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    return m_changed.wait_for (lock, limit, [this] { return m_open == 0; });
}

bool HttpDoor::close (std::chrono::milliseconds limit)
{
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock (m_mutex);
        m_accepting = false;
        m_acceptorClosed = true;
        // (A give-back waiting would hold the threads' run a second.)
        m_acceptor->giveBack.cancel();
        m_handler = nullptr;
        m_decide = nullptr;
        m_decideAt = nullptr;
        m_written = nullptr;
        idle = m_changed.wait_for (lock, limit, [this] { return m_calls == 0; });
    }
    // Whatever is still open ends now: each connection's socket is shut, so every read, write and
    // timer of it completes, and the acceptor closes (on the door's threads, which still run).
    for (const auto& session : sessions())
        session->abort();
    net::post (m_io,
               [self = shared_from_this()]
               {
                   boost::system::error_code ignored;
                   self->m_acceptor->pause.cancel();
                   self->m_acceptor->acceptor.close (ignored);
               });
    // The threads run what is left and stop (or are stopped at the limit); the work that remains (a
    // handler's answer posted after this) holds only weak references and goes with the I/O service.
    m_work.reset();
    std::vector<std::thread> threads;
    {
        std::unique_lock<std::mutex> lock (m_mutex);
        if (! m_changed.wait_for (lock, std::max (limit, std::chrono::milliseconds (100)),
                                  [this] { return m_threadsDone == m_threads.size(); }))
            m_io.stop();
        threads.swap (m_threads);
    }
    for (auto& thread : threads)
        thread.join();
    // Anything that still completes (a socket closed from another thread just now) runs here; from
    // now on nothing is posted.
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_closed = true;
    }
    m_io.restart();
    while (m_io.poll() > 0)
    {
    }
    std::lock_guard<std::mutex> lock (m_mutex);
    if (m_reserve >= 0)
    {
        ::close (m_reserve);
        m_reserve = -1;
    }
    return idle;
}

std::size_t HttpDoor::connectionCount()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_open;
}

std::size_t HttpDoor::connectionCountAt (const std::string& address)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    std::size_t count = 0;
    for (const auto* shares : { &m_strangersAt, &m_pairedAt })
        if (const auto at = shares->find (address); at != shares->end())
            count += at->second.count;
    return count;
}

std::size_t HttpDoor::waitingCountAt (const std::string& address)
{
    std::lock_guard<std::mutex> lock (m_mutex);
    std::size_t count = 0;
    for (const auto* shares : { &m_strangersAt, &m_pairedAt })
        if (const auto at = shares->find (address); at != shares->end())
            count += at->second.waiting.size();
    return count;
}

std::size_t HttpDoor::threadCount()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    return m_threads.size() - m_threadsDone;
}

namespace ServiceSockets
{
long raiseOpenFileLimit()
{
    rlimit files{};
    if (::getrlimit (RLIMIT_NOFILE, &files) != 0)
        return -1;
    // The programs the process starts from now on get back the limit it started with.
    static std::once_flag remembered;
    std::call_once (remembered,
                    [&files]
                    {
                        g_startingOpenFiles = files.rlim_cur;
                        ::pthread_atfork (nullptr, nullptr, restoreOpenFileLimitInChild);
                    });
    if (files.rlim_cur < files.rlim_max)
    {
        const auto before = files.rlim_cur;
        files.rlim_cur = files.rlim_max;
        if (::setrlimit (RLIMIT_NOFILE, &files) == 0)
            log_str ("Open files: the soft limit was raised from " + std::to_string (before) + " to the hard limit " +
                     std::to_string (files.rlim_max));
        else
            log_str ("Open files: the soft limit stays at " + std::to_string (before));
        ::getrlimit (RLIMIT_NOFILE, &files);
    }
    else
        log_str ("Open files: the soft limit is the hard limit, " + std::to_string (files.rlim_cur));
    return static_cast<long> (files.rlim_cur);
}
} // namespace ServiceSockets
