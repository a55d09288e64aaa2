#pragma once

#include <cpprest/json.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// The clients of the service: who polls the status and asks for the heartbeat, with what is due
// to each. One table for both, so that the status poll's pending changes and the host's passing
// values of the heartbeat follow one naming and one forgetting rule. The status hub (StatusHub.h)
// owns it, guards it with its lock and names clients from what the caller decision proved;
// docs/DESIGN.md ("Who a client is") gives the rules of naming and bounds.
//
// Every value due to a client carries the sequence number of its change, and the table remembers,
// per client and member, the latest one a reply carried: a reply cut short gives back only the
// members no later reply carried (restore), so a client never goes back to an older value.
class ClientTable
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t kSectionCount = 8;
    static constexpr std::size_t kNamesPerAddress = 8;
    static constexpr std::size_t kMaxUnverified = 256;
    static constexpr std::chrono::seconds kIdleLimit{ 120 };
    static constexpr std::chrono::seconds kReuseIdle{ 15 };
    static constexpr std::chrono::hours kKeptLimit{ 24 };

    // A member's value, shared (never copied) by the clients and the whole state, with the sequence
    // number of the change that set it.
    struct Member
    {
        std::shared_ptr<const web::json::value> value;
        std::uint64_t sequence = 0;
    };
    // Per section, member name to its latest value.
    using Pending = std::array<std::map<utility::string_t, Member>, kSectionCount>;
    using SharedMembers = std::vector<std::pair<utility::string_t, Member>>;
    static SharedMembers share (std::vector<std::pair<utility::string_t, web::json::value>> members,
                                std::uint64_t sequence);

    struct Client
    {
        std::string address;
        bool verified = false;  // a paired remote's name
        bool local = false;     // from this computer
        bool forgotten = false; // idle: kept only for its pending disconnection
        bool ended = false;     // a remote whose pairing ended: given its disconnection and nothing else
        Pending pending;
        bool fresh = true;  // given nothing yet: its next reply is the whole state
        bool woken = false; // a reply is due even with nothing pending (the service closes)
        bool hasNote = false;
        std::uint64_t note = 0; // the host's number for this client (the heartbeat's passing values)
        TimePoint lastSeen{};
        // Per section and member, the sequence of the latest value a reply to it carried.
        std::array<std::map<utility::string_t, std::uint64_t>, kSectionCount> carried;
        // Its heartbeats: a number the host knows it by (0 until its first), when it asked last
        // and the time between its last two asks (negative after one).
        std::uint64_t heartbeatNumber = 0;
        TimePoint heartbeatAt{};
        std::chrono::milliseconds heartbeatInterval{ -1 };
    };

    // Who sends a request, as the caller decision proved it (StatusHub::admit makes it).
    struct Identity
    {
        std::string address;
        bool local = false;
        std::string remote; // a paired remote's name (remoteName of its verified token); empty else
        std::string key;    // the request's own "client" key
        bool page = false;  // harbell's own page (this computer with the page key)
    };

    // keptSection: the section whose pending changes outlive a forgotten client (the disconnection).
    explicit ClientTable (std::size_t keptSection, Clock clock = {});

    // The name under which a paired remote's token is kept (not the token: names reach the host).
    static std::string remoteName (const std::string& token);
    // The same, from the token's digest (PairingRegistry::digestOf), which is all the registry keeps.
    static std::string remoteNameOfDigest (const std::string& digest);
    // A client's own key as the table keeps it (a long one as its digest).
    static std::string keyOf (const std::string& key);

    // The name of the identity's client, admitted (or folded) and marked seen now.
    std::string admit (const Identity& identity);
    // The client of name, made when the table does not hold it (a name admit gave out earlier).
    Client& client (const std::string& name);
    const Client* find (const std::string& name) const;
    // Every client the table holds and has not forgotten (for the heartbeat's clients).
    template <class Fn> void forEachKnown (Fn&& fn) const
    {
        for (const auto& entry : m_clients)
            if (! entry.second.forgotten)
                fn (entry.second);
    }

    // Adds the members of one section to every client's pending changes.
    void publish (std::size_t section, const SharedMembers& members);
    // A remote's pairing ended: the members (of keptSection, its disconnection) become all that is
    // pending for it, known to the table or not, and it is given nothing else from now on: its poll
    // that is waiting, or its next one from address, is told the disconnection once (takeKept).
    void keepFor (const std::string& name, const std::string& address, const SharedMembers& members);
    // The kept members of an ended remote that polls from address, taken out, and the remote
    // forgotten; false when none are kept for it there.
    bool takeKept (const std::string& name, const std::string& address, std::map<utility::string_t, Member>& members);
    // Adds the members of one section to one remote's pending changes alone (the answer to its own
    // request), made a client of address when it has not polled yet.
    void publishTo (const std::string& name, const std::string& address, std::size_t section,
                    const SharedMembers& members);
    // What a reply is about to carry to a client: noted, so that a reply cut short later gives back
    // nothing older than what a later reply carried. whole: the whole state, when it is given.
    void carry (const std::string& name, const Pending& pending, const Pending* whole);
    // A reply that could not be written whole (the client went away, or stopped reading): each
    // member it carried is due again unless a later change of it is pending or a later reply
    // carried one; a whole state is given again. Nothing for a client the table no longer holds.
    void restore (const std::string& name, const Pending& pending, bool fresh);
    void wakeAll();
    bool anyPending() const;
    std::size_t size() const { return m_clients.size(); }

    // Forgets the clients idle for kIdleLimit (done by admit at most once a second).
    void forgetIdle();

    static constexpr const char* kFoldedName = "folded";

private:
    TimePoint now() const;
    // The verified client of name, made at address when the table does not hold it (forgotten:
    // kept only for its disconnection until it polls).
    Client& remoteClient (const std::string& name, const std::string& address, bool forgotten);
    static void addPending (Client& client, std::size_t section, const SharedMembers& members);

    std::size_t m_keptSection;
    Clock m_clock;
    std::map<std::string, Client> m_clients;
    TimePoint m_lastSweep{};
};
