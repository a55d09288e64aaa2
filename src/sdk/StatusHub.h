#pragma once

#include "ClientTable.h"
#include "RequestTrust.h"
#include "VeloraValueTypes.h"

#include <cpprest/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What each client of the status poll is owed: the clients (ClientTable.h), the whole state, the
// changes due to each client stamped with a sequence, the disconnections kept for remotes whose
// pairing ended, and the remotes told that this run does not know them. One owner with one lock of
// its own (taken alone), tested without HTTP; docs/DESIGN.md ("Status changes reach every client",
// "Who a client is") gives the rules. The service calls Notify after each change it makes here.
class StatusHub
{
public:
    using Pending = ClientTable::Pending;
    using Members = std::vector<std::pair<utility::string_t, web::json::value>>;

    // What one reply carries: for a new client the whole state (shared, made into the reply outside
    // every lock), and the changes due to it.
    struct Changes
    {
        bool fresh = false;
        std::shared_ptr<const Pending> whole;
        Pending pending;
    };

    // keptSection: the section of disconnections, which a forgotten client keeps and the whole
    // state never holds.
    explicit StatusHub (std::size_t keptSection, ClientTable::Clock clock = {});

    // The client a request names, from what the caller decision proved and the request's own
    // "client" key: a paired remote by its token, harbell's page by its key, anyone else by its
    // address and key. Admitted (or folded) and marked seen now.
    std::string admit (const RequestTrust::Caller& caller, const std::string& key);

    // A change of members of one section: kept in the whole state (keep) and due to every known
    // client.
    void publish (std::size_t section, Members members, bool keep);
    // The answer to a paired remote's own request, due to that remote alone.
    void publishTo (const std::string& client, const std::string& address, std::size_t section, Members members);
    // A remote's pairing ended: the disconnection (members) becomes all that is due to it, kept
    // until it polls from its address (takeEnded), and it is given nothing else.
    void endRemote (const std::string& client, const std::string& address, Members members);
    // Every client is due a reply (the service closes).
    void wakeAll();
    // Init: the whole state emptied (a section never set reads {} from now on).
    void reset();
    // The whole state, shared; reset: whether reset was called.
    std::shared_ptr<const Pending> whole (bool& wasReset) const;

    // What is due to the client, taken out (and noted as carried: see cut); false, nothing taken,
    // while nothing is due. A client the table does not hold is made (and is new: the whole state).
    bool take (const std::string& client, Changes& changes);
    // The disconnection kept for an ended remote polling from address, taken out; false when none.
    bool takeEnded (const std::string& client, const std::string& address, Changes& note);
    // A remote this run does not know (address and what names it: "token <digest>" or "code <n>")
    // is told once that it must be paired again: true when it is to be told now. Bounded per
    // address, so one address's polls never make another's be told twice; from elsewhere, the
    // tellings an address may ask for are limited as announcements are (false beyond).
    bool tellPairAgain (const std::string& address, const std::string& what, bool local);

    // A reply that could not be written whole: its changes are due again, except those older than
    // what a later reply carried or a change pending now; a disconnection is kept again, a
    // telling to pair again is told again.
    void cut (const std::string& client, const Changes& changes);
    void cutEnded (const std::string& client, const std::string& address, const Changes& note);
    void cutPairAgain (const std::string& address, const std::string& what);

    bool anyPending() const;
    // The host's number for a client (VeloraRemoteSDK::getRequestClientNote).
    bool note (const std::string& client, std::uint64_t& note) const;
    void setNote (const std::string& client, std::uint64_t note);
    // The client asked for the heartbeat now; the clients that did, with their notes and when they
    // asked (VeloraRemoteSDK::getHeartbeatClients): the one table of the heartbeat's clients.
    void noteHeartbeat (const std::string& client);
    std::vector<HeartbeatClient> heartbeatClients() const;

    // Remotes told to pair again, kept per address (the most recent first) and addresses in all.
    static constexpr std::size_t kToldPerAddress = 8;
    static constexpr std::size_t kToldAddresses = 1024;

private:
    void stamp (ClientTable::SharedMembers& members);
    ClientTable::TimePoint now() const;

    const std::size_t m_keptSection;
    const ClientTable::Clock m_clock;
    std::uint64_t m_heartbeatNumbers = 0;
    mutable std::mutex m_mutex;
    ClientTable m_table;
    std::shared_ptr<const Pending> m_whole = std::make_shared<const Pending>();
    bool m_reset = false;
    std::uint64_t m_sequence = 0;
    std::map<std::string, std::vector<std::string>> m_told; // address -> what, most recent last
    std::vector<std::string> m_toldOrder;                   // addresses, most recently told last
    RequestTrust::AnnouncementLimiter m_tellings;
};
