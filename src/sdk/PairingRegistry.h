#pragma once

#include "ConnectionDataEx.h"
#include "RequestTrust.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Who is paired: the remotes that announced themselves, the ones the user paired and the ones whose
// pairing ended. The one owner of that truth (docs/DESIGN.md, "Pairing" gives the rules), with its
// own lock and an injected clock, tested without HTTP. Nothing here calls the host: what the host
// must be told comes back as events, which the service fires once the registry let go of its lock,
// on the thread that handles the request (never on the listener's I/O threads).
//
// The caller decision of every request's head reads a snapshot (snapshot()), never the lock, and
// changes nothing: a token's use is noted (noteUse) and a lapsed pairing ended (lapse) by the
// thread that handles the request.
class PairingRegistry
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;
    using Record = std::shared_ptr<ConnectionDataEx>;

    // Waiting remotes (hidden ones too) of one address, at most. A newcomer of the address takes the
    // place of the one of the address silent longest, never that of a remote that goes on asking
    // (it asked again within kWaitingLive): when every place is such a remote's, the newcomer is
    // answered as any announcement is and not kept.
    static constexpr std::size_t kPlacesPerAddress = 8;
    static constexpr std::chrono::seconds kWaitingLive{ 30 };
    // Waiting remotes in all; beyond, the one silent longest anywhere gives way.
    static constexpr std::size_t kMaxWaiting = 2048;
    // Remotes whose pairing ended, kept to tell them once and to pair them anew.
    static constexpr std::size_t kMaxEnded = 256;
    // A waiting remote not heard from for this long is forgotten.
    static constexpr std::chrono::minutes kWaitingIdle{ 10 };
    // What a client may do until the host pairs it and sends its own capabilities.
    static constexpr int kUnpairedCapabilities = 11777;

    // What the decision of a request's head needs to know of the pairings, made anew at each
    // change. A token is found by its digest.
    struct Snapshot
    {
        struct Token
        {
            std::string digest;
            std::string address;
            bool paired = false; // else ended
            std::shared_ptr<TokenUse> use;
        };
        std::vector<Token> tokens; // paired and ended remotes
        std::vector<std::string> pairedAddresses;
        std::chrono::nanoseconds idleLimit{ 0 };

        const Token* find (const std::string& digest) const;
        bool isPairedAddress (const std::string& address) const;
    };
    // What a token is from an address, as the snapshot says: a paired remote's, one whose pairing
    // lapsed (not used for the idle limit: its address may be another device's by then), an
    // ended remote's, or nothing.
    enum class Standing
    {
        none,
        paired,
        lapsed,
        ended,
    };
    static Standing standingOf (const Snapshot& snapshot, const std::string& token, const std::string& address,
                                TimePoint now);

    // What the host must be told, once the registry let go of its lock.
    struct Event
    {
        enum class Kind
        {
            announced,     // onAuthenticationRequest, then onAuthenticationRequestFrom
            pairingResult, // onAuthenticationStatus (flag: paired)
            disconnected,  // onClientDisconnected (a paired remote's pairing ended)
        };
        Kind kind = Kind::announced;
        ConnectionData data{}; // a copy: the host never holds the registry's record
        std::string address;
        bool flag = false;
    };
    using Events = std::vector<Event>;

    // A record that ended: its remote's status client is told (by the digest of its token).
    struct Ending
    {
        std::string digest;
        std::string address;
        bool fromRemote = false;
    };
    using Endings = std::vector<Ending>;

    // An announcement (the authenticate route), its texts already checked as UTF-8.
    struct Announcement
    {
        int code = 0;
        std::string name;
        bool hasName = false;
        int version = 0;
        bool hasVersion = false;
        std::string address; // normal form
        bool local = false;  // this computer: not limited
        std::string token;   // the token it sent, when the caller decision found it that remote's
    };
    struct Answer
    {
        bool limited = false;        // too many new codes from the address: nothing kept
        bool missingVersion = false; // a new remote must say its version: nothing kept
        bool paired = false;         // told: it is paired, with its token
        std::string token;
        std::string product;
        int capabilities = 0;
    };

    explicit PairingRegistry (Clock clock = {});

    // Notes the announcement (the answer says only whether it was refused).
    Answer announce (const Announcement& announcement, Events& events);
    // What the announcement is told, once the host heard of it (it may pair the remote at once):
    // the token goes only to the remote the user paired, its own announcement (its address, its
    // name and version) until it first sent the token, after that only a request that sends it.
    // A bare code never gets it.
    Answer told (const Announcement& announcement) const;

    // The user pairs the remote that announced code from address, or, with no address, the code's
    // paired remote or its only visible waiting one (none when several addresses wait with it).
    bool pair (int code, const std::string& address, const std::string& product, int capabilities, Events& events);

    // The visible waiting remotes of a code: the user picks by address when there are several.
    std::vector<RemoteEntry> waitingUnder (int code) const;
    struct Listing
    {
        // The paired ones, then the waiting ones heard from most recently, in the order they began
        // to wait (a list that reordered itself at every announcement could not be clicked).
        std::vector<RemoteEntry> remotes;
        std::size_t moreWaiting = 0; // waiting remotes beyond those listed
    };
    Listing list (std::size_t shownWaiting) const;

    // The user turns away a waiting remote as it was shown (address and name as listed), or every
    // waiting remote of an address; the number turned away.
    std::size_t dismiss (const std::string& address, const std::string& name);
    std::size_t dismissAddress (const std::string& address);

    // Ends the connection of code (the host, or the page): getConnection(code)'s record.
    void disconnect (int code, bool fromRemote, Events& events, Endings& endings);
    // The codes of the paired remotes, in list order (the host's disconnect of all).
    std::vector<int> pairedCodes() const;
    // The remote's own request: its waiting announcement from its address, or its pairing when it
    // sent its token (verified: the caller decision found it that remote's).
    void disconnectOwn (int code, const std::string& address, const std::string& verifiedToken, Events& events,
                        Endings& endings);
    // A pairing the decision found lapsed ends (the remote is told as by harbell).
    void lapse (const std::string& token, const std::string& address, Events& events, Endings& endings);

    // The remote sent its token (a request the decision found that paired remote's): it is seen
    // now, and from now on its token goes only to a request that sends it.
    void noteUse (const std::string& token);

    // The remote a status poll names (by its token, or by its code from its address), for telling
    // it of its disconnection.
    enum class Named
    {
        unknown, // no remote of this run: harbell started again since it was paired
        current, // a remote of this run that is waiting or paired: nothing to tell
        ended,   // its pairing ended: digest names it
    };
    Named named (const std::string& token, int code, const std::string& address, std::string& digest) const;

    std::shared_ptr<const Snapshot> snapshot() const;
    void setIdleLimit (std::chrono::nanoseconds limit);

    // The records and their list, as the service has always named them. createConnection,
    // getConnection(int) and getConnection(token) expect m_connectionsMutex held.
    Record createConnection (int code, std::string name, int version);
    Record getConnection (int code);
    Record getConnection (const std::string& token);
    bool hasConnection (const std::string& token);
    void removeItem (const Record& record);
    // One line per record: code, paired or not, capabilities (never the token: it is a credential).
    void printStatus();
    mutable std::mutex m_connectionsMutex;
    std::vector<Record> m_connections; // in order of arrival

    // The digest by which a token is kept and its status client named.
    static std::string digestOf (const std::string& token);
    // text cut to at most bytes bytes, never inside a character (names and products keep 39).
    static std::string cutText (const std::string& text, std::size_t bytes);

private:
    TimePoint now() const;
    bool heldByPaired (int code, const std::string& exceptAddress) const;
    Record from (int code, const std::string& address) const;
    Record ofDigest (const std::string& digest) const;
    // Makes room for one more waiting record of address (false when there is none for it) and
    // forgets the idle ones.
    bool makeRoom (const std::string& address, TimePoint at);
    void newToken (ConnectionDataEx& record);
    void end (ConnectionDataEx& record, bool fromRemote, Events& events, Endings& endings);
    void publish();
    static ConnectionData dataOf (const ConnectionDataEx& record);
    static RemoteEntry entryOf (const ConnectionDataEx& record);

    Clock m_clock;
    RequestTrust::AnnouncementLimiter m_newNames; // per address: names it announces for the first time
    RequestTrust::AnnouncementLimiter m_newCodes; // per address and name: new codes
    std::chrono::nanoseconds m_idleLimit = std::chrono::hours (24);
    std::shared_ptr<const Snapshot> m_snapshot; // std::atomic_load / std::atomic_store
};
