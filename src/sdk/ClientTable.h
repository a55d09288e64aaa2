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
// values of the heartbeat follow one naming and one forgetting rule.
//
// Naming. What a request says cannot name someone else: a "token" (or a "code", through its
// connection's token) names a client only when it is verified, a paired remote's token sent from
// the address that remote paired from; the name is then the remote's, whatever address-less key it
// also sends, and it stays that remote's from that address after the remote is disconnected (so
// that it learns of its disconnection). Every other request is named by its peer address and its
// own "client" key (the page sends one per load): a stranger can name only clients at its own
// address. harbell's own page (loopback with the page key) is named by the key and its "client"
// key apart from every other client of this computer: it never shares a folded client, however
// many names other programs here use; at most kNamesPerAddress of its names are kept (a reloaded
// page's oldest name gives way).
//
// Bounds, without pushing anyone out. At most kNamesPerAddress unverified names per address: a
// machine runs this program's page (a reloaded page leaves its previous name until that one goes
// idle), a browser tab or two and a remote app before it is paired. When they are used up, a name
// of that address idle for kReuseIdle makes room (a live client asks every second or few); with
// none such, more names from the address share one folded client of it. At most kMaxUnverified unverified names from
// other machines in all: past that, a new name from a new address shares the one folded client of the whole table. This
// computer's addresses are bounded by their own limit only, and verified names by the paired remotes, so a flood from
// elsewhere never folds the page or a remote. A client is forgotten only after kIdleLimit without a request (a live
// client polls the status about once a second); a forgotten client that had a disconnection pending keeps that
// disconnection (and nothing else) for kKeptLimit, and is given it with the whole state when it comes back.
//
// The table has no lock of its own: its owner guards every call with one lock (the service's
// m_responseMutex). identify, which asks the verifier, is the one call made without it.
class ClientTable
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    // True when token belongs to a paired remote and peerAddress is the address it paired from.
    using Verifier = std::function<bool (const std::string& token, const std::string& peerAddress)>;

    static constexpr std::size_t kSectionCount = 8;
    static constexpr std::size_t kNamesPerAddress = 8;
    static constexpr std::size_t kMaxUnverified = 256;
    static constexpr std::chrono::seconds kIdleLimit{ 120 };
    static constexpr std::chrono::seconds kReuseIdle{ 15 };
    static constexpr std::chrono::hours kKeptLimit{ 24 };

    // Per section, member name to its latest value.
    using Pending = std::array<std::map<utility::string_t, std::shared_ptr<const web::json::value>>, kSectionCount>;
    // Members whose values are shared, never copied, by the clients and the service's whole state.
    using SharedMembers = std::vector<std::pair<utility::string_t, std::shared_ptr<const web::json::value>>>;
    static SharedMembers share (std::vector<std::pair<utility::string_t, web::json::value>> members);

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
    };

    // What one request says about its sender, after the verifier was asked.
    struct Identity
    {
        std::string address;
        bool local = false;
        std::string remote; // remoteName of the token sent (empty without one)
        bool verified = false;
        std::string key;   // the request's own "client" key
        bool page = false; // harbell's own page (loopback with the page key)
    };

    // keptSection: the section whose pending changes outlive a forgotten client (the disconnection).
    explicit ClientTable (std::size_t keptSection, Clock clock = {});

    // The name under which a paired remote's token is kept (not the token: names reach the host).
    static std::string remoteName (const std::string& token);
    // The same, from the token's digest (PairingRegistry::digestOf), which is all the registry keeps.
    static std::string remoteNameOfDigest (const std::string& digest);
    // A client's own key as the table keeps it (a long one as its digest).
    static std::string keyOf (const std::string& key);
    // Asks verify (no table call may run meanwhile under the owner's lock: it may take other locks).
    static Identity identify (const std::string& peerAddress, bool local, const std::string& token,
                              const std::string& key, const Verifier& verify, bool page = false);

    // The name of the identity's client, admitted (or folded) and marked seen now.
    std::string admit (const Identity& identity);
    // The client of name, made when the table does not hold it (a name admit gave out earlier).
    Client& client (const std::string& name);
    const Client* find (const std::string& name) const;

    // Adds the members of one section to every client's pending changes.
    void publish (std::size_t section, const std::vector<std::pair<utility::string_t, web::json::value>>& members);
    void publish (std::size_t section, const SharedMembers& members);
    // A remote's pairing ended: the members (of keptSection, its disconnection) become all that is
    // pending for it, known to the table or not, and it is given nothing else from now on: its poll
    // that is waiting, or its next one from address, is told the disconnection once (takeKept).
    void keepFor (const std::string& name, const std::string& address,
                  const std::vector<std::pair<utility::string_t, web::json::value>>& members);
    // The kept members of an ended remote that polls from address, taken out, and the remote
    // forgotten; false when none are kept for it there.
    bool takeKept (const std::string& name, const std::string& address,
                   std::map<utility::string_t, std::shared_ptr<const web::json::value>>& members);
    // Adds the members of one section to one remote's pending changes alone (the answer to its own
    // request), made a client of address when it has not polled yet.
    void publishTo (const std::string& name, const std::string& address, std::size_t section,
                    const std::vector<std::pair<utility::string_t, web::json::value>>& members);
    // A reply that could not be written whole (the client went away, or stopped reading): what it
    // carried is due again, where no later change of the same member replaced it; a whole state
    // is given again. Nothing for a client the table no longer holds.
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
