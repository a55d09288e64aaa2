// The HTTP side of the service: listener start-up and shutdown, the four method handlers with the
// checks every request passes first, the reply functions and POST bodies. The status poll's parked
// polls are in StatusPolls.cpp, the reply gate in ReplyGate.cpp, the connections in
// ConnectionLimits.cpp.

#include "VeloraRestService.h"

#include "ConnectionLimits.h"
#include "Functions.h"
#include "HttpDoor.h"
#include "ReplyGate.h"
#include "RequestLimits.h"
#include "RequestQuery.h"
#include "RequestTrust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>

using web::http::http_request;
using web::http::http_response;
using web::http::status_code;
using web::http::status_codes;
using web::json::value;
namespace http = web::http;

namespace
{
/** Whether a Content-Type names JSON (its media type, parameters and case aside). */
bool isJsonContentType (const utility::string_t& contentType)
{
    std::string type = utility::conversions::to_utf8string (contentType);
    type = type.substr (0, type.find (';'));
    type.erase (0, type.find_first_not_of (" \t"));
    type.erase (type.find_last_not_of (" \t") + 1);
    for (auto& c : type)
        c = (char) std::tolower ((unsigned char) c);
    for (const char* json : { "application/json", "application/x-json", "text/json", "text/x-json", "text/javascript",
                              "text/x-javascript", "application/javascript", "application/x-javascript" })
        if (type == json)
            return true;
    return false;
}
} // namespace

namespace
{
// When the service port is taken, the next ports up to this many in all are tried.
constexpr int kPortAttempts = 10;

// Refuses a request whose Host names a server that is not this one.
constexpr status_code kMisdirectedRequest = 421;
// Refuses a stranger's request while as many of strangers' requests are being handled as they may.
constexpr status_code kTooManyRequests = 429;

// Closing takes at most this long in all: the waiting polls answered, the handlers still inside the
// host waited for, the answers on their way written, then every connection ends and the listener
// lets go of its threads and descriptors. A handler still inside the host then is abandoned (its
// connection ends unanswered) and the log says so: a host call stuck in a library or on a hung
// network mount never holds the program's quit, nor does a client that reads slowly.
constexpr std::chrono::milliseconds kCloseLimit (1000);

} // namespace

namespace
{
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

// Every reply of this file goes out through the reply gate's one function.
void replyQuietly (http_request& request, const http_response& response)
{
    sendReply (request, response);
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

// Host and Origin checks that every request passes before any route sees it. Answers the request
// and returns false when it is refused.
bool admitRequest (http_request& request, const VeloraRestService::Caller& caller)
{
    // Before anything reads the address: one longer than any real request is refused whole.
    checkRequestTarget (utility::conversions::to_string (request.relative_uri().to_string()));
    // A Host that names another server (the caller decision found it) is refused before all else.
    if (caller.kind == VeloraRestService::Caller::Kind::refused && caller.refusalStatus == kMisdirectedRequest)
    {
        replyJsonString (request, kMisdirectedRequest, caller.refusal, false);
        return false;
    }
    if (hasHeader (request, "Origin"))
    {
        // A page opened from a file sends "null" (some browsers "file://"); a page served under the
        // address by which the request reached us is our own. Every other site is refused.
        const std::string origin = lowerCase (headerValue (request, "Origin"));
        const std::string own = "http://" + lowerCase (headerValue (request, "Host"));
        if (origin != "null" && origin != "file://" && ! (hasHeader (request, "Host") && origin == own))
        {
            replyJsonString (request, status_codes::Forbidden, "Forbidden Origin", false);
            return false;
        }
    }
    // (Heads and bodies beyond their bounds never get here: the door answers them, HttpDoor.h.)
    return true;
}

// Runs one method handler so that nothing it throws reaches the HTTP library: a request that
// fails before it is answered gets 400 with the SDK's JSON string.
template <class Handler>
void guarded (VeloraRestService& service, http_request& request, const VeloraRestService::Caller& caller,
              const char* method, Handler&& handler)
{
    const std::shared_ptr<ReplyGate>& gate = service.m_replyGate;
    const bool stranger = gate != nullptr && caller.isCapped();
    unsigned long ticket = 0;
    if (gate)
    {
        const auto entry = gate->enterHandler (request, stranger, service.m_connectionLimits.strangerHandlers, ticket);
        if (entry == ReplyGate::Entry::held)
            return;
        if (entry == ReplyGate::Entry::refused)
        {
            replyJsonString (request, kTooManyRequests, "Too Many Requests", false);
            return;
        }
    }
    struct Leave
    {
        ReplyGate* gate;
        unsigned long ticket;
        ~Leave()
        {
            if (gate != nullptr)
                gate->leaveHandler (ticket);
        }
    } leave{ gate.get(), ticket };
    try
    {
        if (! admitRequest (request, caller))
            return;
        handler();
        return;
    }
    catch (const RefusedRequest& refused)
    {
        if (! isAnswered (request))
            replyJsonString (request, refused.status(), refused.what(), true);
        return;
    }
    catch (const BadRequest& e)
    {
        // What is wrong, in the words of the request's own keys ("missing id", "not a number:
        // mode"): the text names keys, never a value, so it quotes nothing a request carried.
        if (! isAnswered (request))
            replyJsonString (request, status_codes::BadRequest, e.what(), true);
        return;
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

// The door hands each whole request here, with its caller: to the method's handler.
void VeloraRestService::handleRequest (http_request request, const Caller& caller)
{
    // What the decision at the head left to this thread: it changes nothing, since it runs on the
    // listener's I/O threads.
    if (caller.kind == Caller::Kind::pairedRemote)
        m_pairing.noteUse (caller.token);
    else if (caller.lapsed)
    {
        // Not seen for so long that the remote may be gone and its address another's: the user
        // pairs it again.
        log_str ("A paired remote was not seen for long: its pairing ends");
        PairingRegistry::Events events;
        PairingRegistry::Endings endings;
        m_pairing.lapse (caller.token, caller.address, events, endings);
        tellEndings (endings);
        fire (events);
    }
    const auto method = request.method();
    if (method == http::methods::GET)
        handle_get (std::move (request), caller);
    else if (method == http::methods::POST)
        handle_post (std::move (request), caller);
    else if (method == http::methods::PUT)
        handle_put (std::move (request), caller);
    else if (method == http::methods::DEL)
        handle_delete (std::move (request), caller);
    else
    {
        // What the HTTP library's listener answered: the methods the service takes.
        http_response response (method == http::methods::OPTIONS ? status_codes::OK : status_codes::MethodNotAllowed);
        response.headers().add (U ("Allow"), U ("GET, POST, PUT, DELETE"));
        replyQuietly (request, response);
    }
}

void VeloraRestService::startListening()
{
    // A service that listens already lets go of that listener first: starting again begins again.
    shutdown();
    if (m_replyGate)
        m_replyGate->reopen();
    else
        m_replyGate = std::make_shared<ReplyGate>();
    if (! std::atomic_load (&m_pollState))
        std::atomic_store (&m_pollState, makeStatusPollState (this, m_replyGate));

    // Connections are descriptors: the soft limit of open files is raised to the hard one (and put
    // back for the programs the host starts).
    static std::once_flag raised;
    std::call_once (raised, [] { ServiceSockets::raiseOpenFileLimit(); });
    // The decision of each request's head reads the machine's names and addresses as last seen.
    RequestTrust::refreshMachine (true);

    // Tests and hosts that must not be reachable from the network bind one address instead of all.
    const char* bindAddress = std::getenv ("VELORA_SDK_BIND_ADDRESS");
    const std::string host = bindAddress != nullptr && *bindAddress != '\0' ? bindAddress : "0.0.0.0";

    m_servicePort = mServicePort;
    while (m_servicePort < mServicePort + kPortAttempts)
    {
        std::shared_ptr<HttpDoor> door;
        try
        {
            log_str ("Try to bind with port: ", m_servicePort);
            door = std::make_shared<HttpDoor> (
                m_connectionLimits,
                [this] (http_request r, const Caller& caller) { handleRequest (std::move (r), caller); },
                [this] (const http_request& head) { return callerOf (head); },
                [this] (const std::string& address) { return callerAt (address); },
                [this] (const std::shared_ptr<web::http::details::_http_request>& request, bool whole)
                { statusWritten (request, whole); });
            door->open (host, m_servicePort);
            m_door = door;
            // The publisher logs what became of it.
            m_notifier->pubishService (m_servicePort);
            m_boundPort = m_servicePort;
            noteOpen (this, true);
            return;
        }
        catch (const std::exception& e)
        {
            log_str (std::string ("ERROR std::exception unable to bind HTTP listener") + e.what());
        }
        catch (...)
        {
            log_str ("ERROR  unable to bind HTTP listener");
        }
        // A listener that did not open is not kept: its threads and descriptors go now.
        if (door)
            door->close (std::chrono::milliseconds (0));
        m_door.reset();
        ++m_servicePort;
    }
}

void VeloraRestService::shutdown()
{
    m_boundPort = 0;
    if (! m_door)
        return;
    noteOpen (this, false);
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    const auto left = [deadline]
    {
        return std::max (std::chrono::milliseconds (0), std::chrono::duration_cast<std::chrono::milliseconds> (
                                                            deadline - std::chrono::steady_clock::now()));
    };
    // The closing is a change for every client: each waiting poll is answered here with what is
    // due to it (as Notify would), while the listener still writes answers. Requests that arrive
    // from now on are held unanswered; their connections end with the listener.
    m_hub.wakeAll();
    m_statusChanged = true;
    m_statusCondition.notify_all();
    if (m_replyGate)
        m_replyGate->stopAdmitting();
    flushStatusPolls();
    // The port takes no more connections, and the connections waiting for a request end; one whose
    // answer was given ends once it went out, one whose request is still in handling with its
    // answer. The handlers still inside the host are waited for, within the limit, then what is
    // left ends: abandoned handlers' connections now, answers on their way when written or at the
    // limit.
    m_door->endConnections (false, left());
    if (m_replyGate && ! m_replyGate->waitUntilIdle (m_closeWaitHookForTests, left()))
        log_str ("Closing the HTTP listener with requests still being handled");
    m_door->endConnections (true, left());
    if (! m_door->waitUntilEnded (left()))
        log_str ("Closing the HTTP listener with answers still on their way: their connections end");
    // The listener's threads, sockets and descriptors go; a handler that answers later finds it
    // closed.
    m_door->close (left());
    // A handler still inside its host, or a task of the service still running: the gate ends in
    // the same step as it is found idle, so no task enters afterwards.
    if (m_replyGate && ! m_replyGate->endWhenIdle (nullptr, left()))
        log_str ("The service closes with a request still being handled");
    m_door.reset();
}

// ---------------------------------------------------------------------------------------------
// Method handlers

void VeloraRestService::handle_get (http_request request, const Caller& caller)
{
    guarded (*this, request, caller, "GET",
             [&]()
             {
                 if (admitTrusted (request, caller, true))
                     dispatchGet (request, caller);
             });
}

void VeloraRestService::handle_post (http_request request, const Caller& caller)
{
    guarded (*this, request, caller, "POST",
             [&]()
             {
                 // Only a paired remote's token, from the address it paired from.
                 if (! admitTrusted (request, caller, false))
                     return;
                 const RequestQuery query (request);
                 const std::string word = query.segment (0);
                 if (! waitForHost (request))
                     return;
                 std::function<void (value)> continuation;
                 // A route word without its second segment is refused with 400 (segment throws,
                 // guarded answers), never left to end the request with no reply.
                 if (word == "equalizer" && query.segment (1) == "setpreset")
                     continuation = [this] (value body) { onEqualizerPresetBody (std::move (body)); };
                 else if (word == "gvl" && query.segment (1) == "setpreset")
                     continuation = [this] (value body) { onGVLPresetBody (std::move (body)); };
                 else if (word == "artwork" && query.segment (1) == "cachedata")
                 {
                     // The list is the posting client's own, under the name the status poll
                     // knows it by.
                     const std::string client = statusClientOf (request, caller);
                     continuation = [this, client] (value body) { onArtworkCacheBody (client, std::move (body)); };
                 }
                 if (continuation)
                 {
                     // The body's handling counts as in flight until it has ended, so that the
                     // closing waits for it as for a handler: it replies and calls into the host's
                     // listeners.
                     auto gate = m_replyGate;
                     if (gate && ! gate->enterTask())
                         return;
                     request.extract_vector().then (
                         [continuation, gate, request] (pplx::task<std::vector<unsigned char>> body) mutable
                         {
                             // A body that is not JSON, or a JSON body of the wrong shape, is
                             // acknowledged and dropped; one that carries a text a query could not
                             // carry is refused as that query would be, and nothing of it is used.
                             bool use = false;
                             value parsed;
                             try
                             {
                                 const auto bytes = body.get();
                                 // Only a body sent as JSON is read (as the HTTP library's own
                                 // JSON extraction held it): another type is acknowledged and
                                 // dropped.
                                 if (! isJsonContentType (request.headers().content_type()))
                                     throw std::invalid_argument ("not JSON");
                                 const std::string text (bytes.begin(), bytes.end());
                                 checkBodyEscapes (text);
                                 parsed = value::parse (text);
                                 checkBodyValues (parsed);
                                 use = true;
                             }
                             catch (const RefusedRequest& refused)
                             {
                                 replyJsonString (request, refused.status(), refused.what(), true);
                             }
                             catch (...)
                             {
                                 replyStatus (request, status_codes::OK);
                                 log_str ("POST body dropped");
                             }
                             // The answer comes once the body was used: a client that posts
                             // its artwork list and then asks is answered by that list.
                             if (use)
                             {
                                 try
                                 {
                                     continuation (std::move (parsed));
                                 }
                                 catch (...)
                                 {
                                     log_str ("POST body dropped");
                                 }
                                 replyStatus (request, status_codes::OK);
                             }
                             if (gate)
                                 gate->leave();
                         });
                     return;
                 }
                 replyStatus (request, status_codes::OK);
             });
}

void VeloraRestService::handle_put (http_request request, const Caller& caller)
{
    guarded (*this, request, caller, "PUT", [&]() { replyStatus (request, status_codes::OK); });
}

void VeloraRestService::handle_delete (http_request request, const Caller& caller)
{
    guarded (*this, request, caller, "DELETE", [&]() { replyStatus (request, status_codes::OK); });
}

bool VeloraRestService::isClosingForRequests() const
{
    return m_replyGate != nullptr && m_replyGate->isClosing();
}

// ---------------------------------------------------------------------------------------------
// POST body continuations

namespace
{
/** The "name" of a posted preset as text: the string itself, not its JSON form (quotes and escapes
    kept, the name was stored and shown as "\"Rock\""); empty when the body names none. */
std::string postedPresetName (const value& body)
{
    if (! body.has_field (U ("name")) || ! body.at (U ("name")).is_string())
        return {};
    return utility::conversions::to_string (body.at (U ("name")).as_string());
}
} // namespace

void VeloraRestService::onEqualizerPresetBody (value body)
{
    if (! body.is_object())
        throw web::json::json_exception ("equalizer preset body is not an object");
    const std::string name = postedPresetName (body);
    EQPreset preset = getEQPreset (body);
    preset.name = name.c_str();
    m_equalizerListeners.stable_fire (&IVeloraEqualizerServiceListener::onEQPresetChanged, preset);
    preset.name = nullptr;
}

void VeloraRestService::onGVLPresetBody (value body)
{
    if (! body.is_object())
        throw web::json::json_exception ("GVL preset body is not an object");
    const std::string name = postedPresetName (body);
    GVLPreset preset = getGVLPreset (body);
    preset.name = name.c_str();
    m_gvlListeners.stable_fire (&IVeloraGVLServiceListener::onGVLPresetChanged, preset);
}

void VeloraRestService::onArtworkCacheBody (const std::string& client, value body)
{
    const web::json::array& list = body.as_array(); // throws before the list is touched
    std::vector<std::string> keys;
    keys.reserve (std::min (list.size(), m_pictures.limits().hashesPerClient));
    // The first hashes the store keeps of a list, at most: a longer list's rest is not looked at.
    for (const value& element : list)
    {
        if (keys.size() >= m_pictures.limits().hashesPerClient)
            break;
        std::string key = utility::conversions::to_string (element.serialize());
        key.erase (std::remove (key.begin(), key.end(), '"'), key.end());
        if (key.size() == 40)
            keys.push_back (std::move (key));
    }
    setArtworkCache (client, keys);
    log_str ("Remote Cache size:", static_cast<int> (m_pictures.heldBy (client)));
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
    dropCovers (section);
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
