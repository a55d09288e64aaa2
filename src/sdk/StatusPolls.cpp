// The status poll's parked polls: a poll with nothing due waits without a thread, on a timer of
// the HTTP library's I/O service, until a change of its client or its deadline answers it.

#include "VeloraRestService.h"

#include "Functions.h"
#include "ReplyGate.h"
#include "RequestQuery.h"
#include "RequestTrust.h"

#include <pplx/threadpool.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>

using web::http::http_request;
using web::http::http_response;
using web::http::status_codes;
using web::json::value;

namespace
{
// How long a status poll waits for a change.
constexpr std::chrono::milliseconds kStatusWait (1000);

void replyQuietly (http_request& request, const http_response& response)
{
    sendReply (request, response);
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

struct StatusPollState
{
    static void replyNotModified (http_request& request)
    {
        // A page reads the poll's answer too, which a browser allows only with these headers.
        http_response response (status_codes::NotModified);
        VeloraRestService::addResponseHeaders (response);
        replyQuietly (request, response);
    }
    // Answers every parked poll now (by its changes, or 304).
    void flush();

    StatusPollState (VeloraRestService* s, std::shared_ptr<ReplyGate> g) : service (s), gate (std::move (g)) {}
    VeloraRestService* service;
    // The timers and wake-ups run as the gate's tasks: once the service has ended (it may be gone)
    // they touch nothing of it.
    std::shared_ptr<ReplyGate> gate;
    std::list<std::shared_ptr<ParkedPoll>> waiting; // under the service's m_statusMutex
    std::atomic<int> parked{ 0 };

    // What is due to the poll's client, taken out under m_statusMutex (which the caller holds)
    // and the status hub's lock, so a change made meanwhile is due for the client's next poll; false
    // (nothing taken) while nothing is due.
    bool takeIfDue (const std::string& client, VeloraRestService::StatusChanges& changes)
    {
        return service->takeStatusChanges (client, changes);
    }

    // Builds, serializes, compresses and sends the reply, outside every lock: a large reply holds
    // up no other client's poll and no setter.
    void answer (http_request& request, const std::string& client, VeloraRestService::StatusChanges changes)
    {
        VeloraRestService::StatusDelivery delivery;
        delivery.client = client;
        delivery.changes = std::move (changes);
        answer (request, std::move (delivery));
    }

    // delivery: what the reply carries, given back to the hub when the reply is cut short.
    void answer (http_request& request, VeloraRestService::StatusDelivery delivery)
    {
        if (service->m_statusReplyHookForTests)
            service->m_statusReplyHookForTests (delivery.client);
        auto changes = delivery.changes;
        service->noteStatusDelivery (request, std::move (delivery));
        const value reply = service->buildStatus (std::move (changes));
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
            response.set_body (text, "application/json");
            VeloraRestService::addResponseHeaders (response);
            replyQuietly (request, response);
        }
    }

    // At a poll's deadline: its client's changes when some came meanwhile, else 304. After a
    // change: every waiting poll whose client has changes due is answered (one poll per client;
    // another poll of the same client waits on).
    void expire (const std::shared_ptr<ParkedPoll>& poll)
    {
        asTask ([this, &poll] { expireNow (poll); });
    }

    void wakeDue()
    {
        asTask ([this] { wakeDueNow(); });
    }

private:
    template <class Fn> void asTask (Fn&& fn)
    {
        if (gate && ! gate->enterTask())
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
        fn();
    }

    void expireNow (const std::shared_ptr<ParkedPoll>& poll)
    {
        VeloraRestService::StatusChanges changes;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock (service->m_statusMutex);
            if (poll->answered)
                return;
            poll->answered = true;
            waiting.remove (poll);
            --parked;
            due = takeIfDue (poll->client, changes);
        }
        if (due)
            answer (poll->request, poll->client, std::move (changes));
        else
            replyNotModified (poll->request);
    }

    void wakeDueNow()
    {
        std::vector<std::pair<std::shared_ptr<ParkedPoll>, VeloraRestService::StatusChanges>> due;
        {
            std::lock_guard<std::mutex> lock (service->m_statusMutex);
            for (auto it = waiting.begin(); it != waiting.end();)
            {
                const auto poll = *it;
                if (poll->answered)
                {
                    it = waiting.erase (it);
                    continue;
                }
                VeloraRestService::StatusChanges changes;
                if (! takeIfDue (poll->client, changes))
                {
                    ++it;
                    continue;
                }
                poll->answered = true;
                --parked;
                boost::system::error_code ignored;
                poll->timer.cancel (ignored);
                it = waiting.erase (it);
                due.emplace_back (poll, std::move (changes));
            }
        }
        for (auto& [poll, changes] : due)
            answer (poll->request, poll->client, std::move (changes));
    }
};

std::string VeloraRestService::statusClientOf (const http_request& request, const Caller& caller)
{
    // Only what the caller proved names a client: a paired remote by its token, harbell's page by
    // its key, anyone else by its address and its own "client" key.
    const RequestQuery query (request);
    return m_hub.admit (caller, query.has ("client") ? query.text ("client") : std::string());
}

bool VeloraRestService::takeDisconnectionNote (const RequestQuery& query, const Caller& caller,
                                               StatusDelivery& delivery)
{
    // The remote the poll names: by its token, or by its code (the older way) when it sends no
    // token. A name this run holds for the caller's address is the remote's; any other name (one
    // of harbell's previous run, or another address's) is told once that it must be paired again.
    const std::string token = query.has ("token") ? query.text ("token") : std::string();
    int code = 0;
    if (token.empty())
    {
        if (! query.has ("code"))
            return false;
        // Any code authenticate takes (remotes show six digits and more), not a malformed one.
        const std::string text = query.text ("code");
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll (text.c_str(), &end, 10);
        if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || number <= 0 ||
            number > std::numeric_limits<int>::max())
            return false;
        code = static_cast<int> (number);
    }
    std::string digest;
    const auto named = m_pairing.named (token, code, caller.address, digest);
    if (named == PairingRegistry::Named::current)
        return false;
    delivery = StatusDelivery();
    delivery.address = caller.address;
    if (named == PairingRegistry::Named::ended)
    {
        delivery.kind = StatusDelivery::Kind::ended;
        delivery.client = ClientTable::remoteNameOfDigest (digest);
        return m_hub.takeEnded (delivery.client, caller.address, delivery.changes);
    }
    delivery.kind = StatusDelivery::Kind::pairAgain;
    delivery.what = token.empty() ? "code " + std::to_string (code) : "token " + PairingRegistry::digestOf (token);
    if (! m_hub.tellPairAgain (caller.address, delivery.what, caller.local))
        return false;
    delivery.changes.pending[kDisconnectSection][U ("fromremote")] =
        ClientTable::Member{ std::make_shared<const value> (value::boolean (false)), 0 };
    return true;
}

void VeloraRestService::handleStatus (http_request& request, const Caller& caller)
{
    // A copy: a test may replace the hook while a request is still inside it.
    if (const auto hook = m_statusPollHookForTests)
        hook();
    if (caller.kind != Caller::Kind::pairedRemote && caller.kind != Caller::Kind::thisComputersPage)
    {
        // A remote whose pairing ended (by the page, by itself, or by harbell's restart) is told
        // so once, and reads nothing else.
        StatusDelivery note;
        if (takeDisconnectionNote (RequestQuery (request), caller, note))
        {
            StatusPollState (this, m_replyGate).answer (request, std::move (note));
            return;
        }
        if (! caller.mayRead())
        {
            returnFailure (request, RequestTrust::kPairFirst, status_codes::Forbidden);
            return;
        }
    }
    const std::string client = statusClientOf (request, caller);
    auto state = std::atomic_load (&m_pollState);
    std::unique_lock<std::mutex> lock (m_statusMutex);
    if (! state)
    {
        // Not started through startListening (tests that call the route directly): no parking.
        state = std::make_shared<StatusPollState> (this, m_replyGate);
        std::atomic_store (&m_pollState, state);
    }
    // Count the poll as parked before looking for changes: a change adds to the client's pending
    // changes before Notify looks at the count, so either this look finds the change or the
    // wake-up finds the poll.
    ++state->parked;
    VeloraRestService::StatusChanges changes;
    if (state->takeIfDue (client, changes))
    {
        --state->parked;
        lock.unlock();
        state->answer (request, client, std::move (changes));
        return;
    }
    // A poll admitted just before closing began, whose handler gets here only after the waiting
    // polls were answered: parked now, it would outlive the listener, whose closing would end its
    // connection unanswered. It is told now that nothing changed, while the gate still counts its
    // reply.
    if (m_replyGate != nullptr && m_replyGate->isClosing())
    {
        --state->parked;
        lock.unlock();
        StatusPollState::replyNotModified (request);
        return;
    }
    // The poll waits without a thread: a timer on the HTTP library's own I/O service answers it
    // at its deadline, and a change answers it earlier, so waiting polls never hold request
    // threads.
    auto poll = std::make_shared<ParkedPoll> (request, client, crossplat::threadpool::shared_instance().service());
    state->waiting.push_back (poll);
    std::weak_ptr<StatusPollState> weakState = state;
    poll->timer.expires_after (m_statusWaitForTests.count() > 0 ? m_statusWaitForTests : kStatusWait);
    poll->timer.async_wait (
        [weakState, poll] (const boost::system::error_code&)
        {
            if (auto s = weakState.lock())
                s->expire (poll);
        });
    if (m_statusPollParkedHookForTests)
    {
        lock.unlock();
        m_statusPollParkedHookForTests();
    }
}

void VeloraRestService::noteStatusDelivery (const http_request& request, StatusDelivery delivery)
{
    delivery.request = request._get_impl();
    std::lock_guard<std::mutex> lock (m_deliveriesMutex);
    // Deliveries whose request went without a word (its connection ended before the answer was
    // written) are dropped as they are met.
    m_deliveries.erase (std::remove_if (m_deliveries.begin(), m_deliveries.end(),
                                        [] (const StatusDelivery& d) { return d.request.expired(); }),
                        m_deliveries.end());
    m_deliveries.push_back (std::move (delivery));
}

void VeloraRestService::statusWritten (const std::shared_ptr<web::http::details::_http_request>& request, bool whole)
{
    StatusDelivery delivery;
    {
        std::lock_guard<std::mutex> lock (m_deliveriesMutex);
        const auto found = std::find_if (m_deliveries.begin(), m_deliveries.end(),
                                         [&] (const StatusDelivery& d) { return d.request.lock() == request; });
        if (found == m_deliveries.end())
            return;
        delivery = std::move (*found);
        m_deliveries.erase (found);
    }
    if (whole)
        return;
    log_str ("A status reply was cut short: what it carried is due again");
    switch (delivery.kind)
    {
        case StatusDelivery::Kind::changes:
            m_hub.cut (delivery.client, delivery.changes);
            break;
        case StatusDelivery::Kind::ended:
            m_hub.cutEnded (delivery.client, delivery.address, delivery.changes);
            break;
        case StatusDelivery::Kind::pairAgain:
            m_hub.cutPairAgain (delivery.address, delivery.what);
            break;
    }
}

void VeloraRestService::wakeStatusPoll()
{
    auto state = std::atomic_load (&m_pollState);
    if (! state || state->parked.load() == 0)
        return;
    // Notify may run under a setter's lock, which a poll may take after m_statusMutex: hand the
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
    state->flush();
}

void StatusPollState::flush()
{
    StatusPollState& state = *this;
    VeloraRestService& service = *this->service;
    struct Due
    {
        std::shared_ptr<ParkedPoll> poll;
        bool changed = false;
        VeloraRestService::StatusChanges changes;
    };
    std::list<std::shared_ptr<ParkedPoll>> polls;
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> lock (service.m_statusMutex);
        polls.swap (state.waiting);
        for (const auto& poll : polls)
        {
            if (poll->answered)
                continue;
            poll->answered = true;
            --state.parked;
            boost::system::error_code ignored;
            poll->timer.cancel (ignored);
            Due next;
            next.poll = poll;
            next.changed = state.takeIfDue (poll->client, next.changes);
            due.push_back (std::move (next));
        }
    }
    for (auto& next : due)
    {
        if (next.changed)
            state.answer (next.poll->request, next.poll->client, std::move (next.changes));
        else
            replyNotModified (next.poll->request);
    }
}

std::shared_ptr<StatusPollState> makeStatusPollState (VeloraRestService* service, std::shared_ptr<ReplyGate> gate)
{
    return std::make_shared<StatusPollState> (service, std::move (gate));
}
