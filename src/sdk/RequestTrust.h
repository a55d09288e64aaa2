#pragma once

#include "RequestQuery.h"

#include <cpprest/http_msg.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Who may have a request carried out. The service listens on every interface and its GET routes
// carry no token, so these rules stand before the routes (VeloraRestService::admitTrusted):
// - A request that a browser makes (it carries Origin, Referer or Sec-Fetch-* headers) is carried
//   out only when it holds the page key: a random text made when the library loads, which the host
//   puts into the address of its own page when it opens it, and which the page sends with every
//   request. Another site's page can neither read nor guess it.
// - A stranger (another host that is no paired remote's) may only announce itself: everything else
//   is refused before any work.
// - Reading is open to this machine and to a paired remote's host. A browser reaches this machine
//   also under names it does not mark (http://[::ffff:7f00:1]/, the host name), but a page cannot
//   read the answers of a request it was not allowed to make with markers.
// - Every change needs proof that no page can forge: the page key (which only this user can read)
//   or a paired remote's token from its address, also from loopback and from the remote's own host
//   (a page in the phone's browser is not the remote app).
namespace RequestTrust
{
// The one form of a peer address the service compares and keeps: an IPv4 address as such (also
// when a dual-stack socket reports it IPv6-mapped), an IPv6 address in its canonical lowercase
// text. Anything else is kept as it came.
std::string normalAddress (const std::string& address);
// The normal form of the request's peer address.
std::string peerAddressOf (const web::http::http_request& request);

// The answer to a stranger's request that only a paired remote may make.
constexpr const char* kPairFirst =
    "Pair this remote with harbell first: only this computer or a paired remote may do this";

// The refusals of the caller decision (CallerPolicy.h).
constexpr const char* kForeignPage = "Forbidden: only harbell's own page may call the service from a browser";
constexpr const char* kUnmarkedName =
    "Forbidden: from this computer, call the service at 127.0.0.1 or localhost, or with harbell's page key";
constexpr const char* kMisdirected = "Misdirected Request";

// The query key that carries the page key. It is taken out of the request before the routes see
// it, so their query keys are those of the protocol.
constexpr const char* kPageKeyName = "pagekey";

enum class Group
{
    // Reading: this machine and paired remotes' hosts.
    open,
    // Changing the player, the library or the settings: the page key or a paired remote's token.
    change,
    // Files, stored data and the desktop: the user (page key) or a paired remote's token.
    userOrPairedToken,
    // The stored account (getLogin): the page on this machine or a paired remote.
    pageOrPairedRemote,
    // Ending a remote's connection (disconnect): that remote itself or the page on this machine;
    // anyone else is answered as if it had been done.
    remoteItselfOrPage,
    // Seeing and answering remotes' pairing requests: only the host's own page on this machine
    // (loopback and the page key), so that no remote and no other page can pair itself.
    thisMachinesPage,
};

// The group of a GET request, from its route word and, for the library routes, what it asks.
Group groupOfGet (const RequestQuery& query);

// True for an address of this machine's loopback interface (IPv4, IPv6 or IPv4-mapped IPv6).
bool isLoopbackAddress (const std::string& address);

// Where an address is, as far as trust goes: this computer's loopback, another of this
// computer's own addresses (its network interfaces), or elsewhere.
enum class Place
{
    loopback,
    ownAddress,
    elsewhere,
};
// What this machine is called and where it is, as the system said at the last look: the caller
// decision of every request's head reads it (looked at again at most once a second, and at once
// when a Host names none of what it holds: an address given to an interface a moment ago).
struct Machine
{
    std::vector<std::string> names;     // its host name, lower case
    std::vector<std::string> addresses; // its interfaces' addresses (binary, IPv4 as IPv6-mapped)
    std::chrono::steady_clock::time_point at{};
};
// The machine as last seen (looked at now when it never was).
std::shared_ptr<const Machine> machine();
// Looks at the system again when the last look is a second old or more (or force).
void refreshMachine (bool force = false);
// The machine as seen by a look that began at since or later (one look at a time).
std::shared_ptr<const Machine> machineSeenSince (std::chrono::steady_clock::time_point since);
Place placeOf (const std::string& address, const Machine& machine);

// True for a Host header that names this computer as browsers mark it: a loopback address literal
// (127.0.0.0/8, [::1]) or localhost. Browsers send Origin, Referer or Sec-Fetch-* to such a name,
// so a request through it without them was not made by a page. Through any other name of this
// computer (its host name, "<name>.local", an IPv4-mapped form, its network address) a page's
// requests carry no marks at all. An absent Host (no browser omits it) counts as marked.
bool isMarkedLocalHost (const std::string& hostHeader);

// Who sends a request: decided once, at its head, from the connection's address and what the
// request proves (VeloraRestService::callerOf), and handed to everything that serves it: the door
// (which reads a body only for a caller that may send one), the reply gate's cap on strangers, the
// trust rules of the routes and the client table.
struct Caller
{
    enum class Kind
    {
        // A program on this computer, through a name browsers mark, without browser marks.
        thisComputer,
        // harbell's own page: this computer with the page key.
        thisComputersPage,
        // A paired remote: its token, from the address it paired from.
        pairedRemote,
        // A remote whose pairing ended, with its old token from its address: it may learn of the
        // disconnection (once) and announce itself again.
        disconnectedRemote,
        // Anyone else: it may announce itself and take back its own waiting announcement.
        stranger,
        // Refused before anything else: a browser page without the page key, a wrong key, or this
        // computer through a name browsers do not mark, without the key (refusal says why).
        refused,
    };
    Kind kind = Kind::stranger;
    std::string address;     // the peer address, in its normal form
    bool local = false;      // the address is one of this computer's (loopback or its own interfaces)
    std::string token;       // the verified token (pairedRemote, disconnectedRemote)
    std::string refusal;     // why it is refused (refused)
    int refusalStatus = 403; // its status: 403, or 421 when the Host names another server
    // The token is that of a pairing not used for so long that it ends: the request is a
    // disconnected remote's, and the thread that handles it ends the pairing (never the decision,
    // which runs on the listener's I/O threads and changes nothing).
    bool lapsed = false;

    bool isThisComputer() const { return kind == Kind::thisComputer || kind == Kind::thisComputersPage; }
    // Reading: this computer, its page and paired remotes.
    bool mayRead() const { return isThisComputer() || kind == Kind::pairedRemote; }
    // Changing anything: what no web page can forge, the page key or a paired remote's token.
    bool mayChange() const { return kind == Kind::thisComputersPage || kind == Kind::pairedRemote; }
    // Sending a body, or a method other than GET: this computer, its page and paired remotes (only
    // a paired remote's POST body is ever used). Everyone else is refused at the head, before a
    // byte of the body is read.
    bool maySendBody() const { return mayRead(); }
    // Capped at the door and in the reply gate: neither this computer nor a paired remote.
    bool isCapped() const { return ! isThisComputer() && kind != Kind::pairedRemote; }
};

// True when the request carries a header that only browsers send.
bool carriesBrowserMarkers (const web::http::http_request& request);

// The page key: 32 lowercase hexadecimal digits, from the system's random source unless the host
// gave one (setPageKey, for instance the key of its previous run, so an open page goes on working).
std::string pageKey();
// False, and nothing changed, for a text that is not of that form.
bool setPageKey (const char* key);

// Compares in a time that does not depend on where the texts differ.
bool isPageKey (const std::string& text);

// Takes the page key out of the request's address.
void removePageKey (web::http::http_request& request);

// How many announcements (authenticate) an address may make: a burst of kAnnouncementBurst, then
// kAnnouncementsPerSecond. A remote that asks again and again whether it is paired stays well
// within it; a host that tries codes by the thousand is answered 429. IPv6 addresses count by
// their /64 network, which one host has whole.
class AnnouncementLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kAnnouncementBurst = 10.0;
    static constexpr double kAnnouncementsPerSecond = 2.0;
    // Addresses remembered at most; those whose bucket is full again are forgotten first.
    static constexpr std::size_t kMaxAddresses = 4096;

    // True when the address may announce now (and counts it). With a client (the name a remote app
    // announces itself by), each client of the address counts apart, so that one client of an
    // address (a page in a tablet's browser) never spends another's (the tablet's remote app).
    bool admit (const std::string& address, Clock::time_point now, const std::string& client = {});

private:
    struct Bucket
    {
        double left;
        Clock::time_point at;
    };
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

// The part of an address that a limit counts by: the address itself, or an IPv6 address's /64.
std::string limitKeyOf (const std::string& address);

// True when the text names this machine: a loopback name or address, its host name (with or
// without its domain, or with ".local", the name it has on the local network) or one of its own
// addresses. ownNames and ownAddresses stand for the machine's in tests; empty, they are asked
// of the system.
bool isOwnHost (const std::string& host, const std::vector<std::string>& ownNames = {},
                const std::vector<std::string>& ownAddresses = {});
// The same, from what the machine was last seen to be.
bool isOwnHost (const std::string& host, const Machine& machine);
// A Host header's host part ("name", "name:port", "[v6]:port"), lower case without a trailing dot;
// empty when the form is broken.
std::string hostOfHostHeader (const std::string& header);
} // namespace RequestTrust
