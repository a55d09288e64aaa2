#include "RequestTrust.h"

#include "ArtworkFile.h"
#include "CallerPolicy.h"
#include "Functions.h"
#include "ReplyGate.h"
#include "VeloraRemoteSDK.h"
#include "VeloraRestService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

using web::http::http_request;
using web::http::http_response;
using web::http::status_codes;

namespace
{
// GET route words that delete, move or write the user's files, clear stored data, read or scan a
// folder, or open a window or a program on the desktop.
constexpr const char* kGuardedWords[] = {
    "addDownload",     // writes the purchase's files into the download folder
    "addToLibrary",    // opens a chooser on the desktop and reads the folder chosen
    "cancelDownload",  // stops the writing of files into the download folder
    "clearCache",      // deletes the library cache and the artwork
    "clearLocalCache", // the same
    "deleteItem",      // removes items from the library, and with removeFromComputer their files
    "deletePlaylist",  // deletes a stored playlist
    "deviceWindow",    // opens a window on the desktop
    "login",           // replaces the stored account
    "logout",          // clears the stored account and its data
    "removeDownload",  // drops downloads from the stored queue
    "scan",            // reads the music folder or the iTunes library
    "scanLocalAudioFiles",
    "selectLocalArtworkLocation",  // opens a chooser on the desktop and stores the folder
    "selectLocalDownloadLocation", // the same
    "setDevice",                   // opens the device settings window on the desktop
    "showTrackFile",               // starts the desktop's file manager
    "startDownload",               // writes the purchase's files into the download folder
};

// GET route words that only read (answers, lists, states). Every word that is neither here nor
// guarded changes something, a word added later included, until it is listed here.
constexpr const char* kReadingWords[] = {
    "authenticate", // announcing; limited per address, answers nothing about other remotes
    "debug",
    "getAppConfig",
    "getAvailableYearsForArtist",
    "getDevices",
    "getDownloadStatus",
    "getEQ",
    "getEQPresetList",
    "getEq",
    "getGVL",
    "getGVLPresetList",
    "getHP",
    "getHPPresetList",
    "getHeartbeat",
    "getHistory",
    "getHp",
    "getItemsForSkuId",
    "getKT",
    "getKTPresetList",
    "getLibrary",
    "getLocalArtworkLocation",
    "getLocalDownloadLocation",
    "getLocalLibrary",
    "getNowPlaying",
    "getOptions",
    "getPlayState",
    "getStash",
    "scanGetProgress",
    "search",
    "searchTidal",
    "status",
};

// Library words that change the library; every other library word reads (deletes are guarded).
constexpr const char* kLibraryChangeWords[] = { "addtomymusic", "addtoplaylist", "setPlaylistInfo" };

template <std::size_t N> bool isOneOf (const char* const (&words)[N], const std::string& word)
{
    return std::any_of (std::begin (words), std::end (words), [&] (const char* listed) { return word == listed; });
}

bool isGuardedWord (const std::string& word)
{
    return isOneOf (kGuardedWords, word);
}

std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

std::string makePageKey()
{
    unsigned char bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof (bytes))
    {
        const ssize_t n = ::getrandom (bytes + got, sizeof (bytes) - got, 0);
        if (n > 0)
            got += static_cast<std::size_t> (n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes)
    {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

using RequestTrust::kPairFirst;
constexpr const char* kUserOrPairedRemote =
    "Only harbell's own page or a paired remote may do this: open harbell's page on this computer";

} // namespace

namespace RequestTrust
{
Group groupOfGet (const RequestQuery& query)
{
    const std::string word = query.segmentOr (0);
    if (word == "pairing")
        return Group::thisMachinesPage;
    if (word == "disconnect")
        return Group::remoteItselfOrPage;
    if (word == "getLogin")
        return Group::pageOrPairedRemote;
    if (isGuardedWord (word))
        return Group::userOrPairedToken;
    if (isOneOf (kReadingWords, word))
        return Group::open;
    const std::string sub = query.segmentOr (1);
    if (word == "library")
    {
        // The delete forms of the track, album, artist and playlist routes.
        if (query.segmentOr (2) == "delete")
            return Group::userOrPairedToken;
        // A cover picture named by path is a file the program reads.
        if (sub == "setPlaylistInfo" && ! query.decoded ("artwork").empty())
            return Group::userOrPairedToken;
        if (isOneOf (kLibraryChangeWords, sub) || (sub == "playlist" && query.segmentOr (2) == "create"))
            return Group::change;
        return Group::open;
    }
    if (word == "playback")
    {
        const bool getter = sub == "getvolume" || sub == "getmute" || sub == "getplayerstate" || sub == "getmode";
        return getter && ! query.has ("volume") && ! query.has ("mute") ? Group::open : Group::change;
    }
    if (word == "gvl" || word == "kt" || word == "hpvx" || word == "equalizer")
        return query.has ("enable") || query.has ("gain") ? Group::change : Group::open;
    if (word == "settings")
        return query.has ("name") ? Group::change : Group::open;
    return Group::change;
}

bool isLoopbackAddress (const std::string& address)
{
    in_addr v4{};
    if (inet_pton (AF_INET, address.c_str(), &v4) == 1)
        return (ntohl (v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton (AF_INET6, address.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK (&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED (&v6) && v6.s6_addr[12] == 127;
}

std::string normalAddress (const std::string& address)
{
    in6_addr v6{};
    if (address.find (':') == std::string::npos || inet_pton (AF_INET6, address.c_str(), &v6) != 1)
        return address;
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED (&v6))
        inet_ntop (AF_INET, v6.s6_addr + 12, text, sizeof (text));
    else
        inet_ntop (AF_INET6, &v6, text, sizeof (text));
    return text;
}

std::string peerAddressOf (const http_request& request)
{
    return normalAddress (utility::conversions::to_utf8string (request.remote_address()));
}

bool carriesBrowserMarkers (const http_request& request)
{
    for (const auto& header : request.headers())
    {
        const std::string name = lowerCase (utility::conversions::to_string (header.first));
        if (name == "origin" || name == "referer" || name.rfind ("sec-fetch-", 0) == 0)
            return true;
    }
    return false;
}

std::string limitKeyOf (const std::string& address)
{
    in6_addr v6{};
    if (address.find (':') == std::string::npos || inet_pton (AF_INET6, address.c_str(), &v6) != 1)
        return address;
    if (IN6_IS_ADDR_V4MAPPED (&v6))
        return normalAddress (address);
    char text[INET6_ADDRSTRLEN] = {};
    std::fill (v6.s6_addr + 8, v6.s6_addr + 16, 0);
    inet_ntop (AF_INET6, &v6, text, sizeof (text));
    return std::string (text) + "/64";
}

bool AnnouncementLimiter::admit (const std::string& address, Clock::time_point now, const std::string& client)
{
    const std::string key = client.empty() ? limitKeyOf (address) : limitKeyOf (address) + '\n' + client;
    std::lock_guard<std::mutex> lock (m_mutex);
    const auto refilled = [now] (const Bucket& bucket)
    {
        const double seconds = std::chrono::duration<double> (now - bucket.at).count();
        return std::min (kAnnouncementBurst, bucket.left + std::max (0.0, seconds) * kAnnouncementsPerSecond);
    };
    auto found = m_buckets.find (key);
    if (found == m_buckets.end())
    {
        if (m_buckets.size() >= kMaxAddresses)
            for (auto it = m_buckets.begin(); it != m_buckets.end();)
                it = refilled (it->second) >= kAnnouncementBurst ? m_buckets.erase (it) : std::next (it);
        // Still full: every remembered address is busy announcing, which no real remote does.
        if (m_buckets.size() >= kMaxAddresses)
            return false;
        found = m_buckets.emplace (key, Bucket{ kAnnouncementBurst, now }).first;
    }
    Bucket& bucket = found->second;
    bucket.left = refilled (bucket);
    bucket.at = std::max (bucket.at, now);
    if (bucket.left < 1.0)
        return false;
    bucket.left -= 1.0;
    return true;
}

namespace
{
std::vector<std::string> systemHostNames()
{
    char name[256] = {};
    if (gethostname (name, sizeof (name) - 1) != 0 || name[0] == '\0')
        return {};
    return { lowerCase (name) };
}

std::vector<std::string> systemAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs (&list) != 0)
        return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET)
            inet_ntop (AF_INET, &reinterpret_cast<const sockaddr_in*> (entry->ifa_addr)->sin_addr, text, sizeof (text));
        else if (entry->ifa_addr->sa_family == AF_INET6)
            inet_ntop (AF_INET6, &reinterpret_cast<const sockaddr_in6*> (entry->ifa_addr)->sin6_addr, text,
                       sizeof (text));
        if (text[0] != '\0')
            addresses.emplace_back (text);
    }
    freeifaddrs (list);
    return addresses;
}

// The binary form of an address literal, IPv4 as its IPv6-mapped form; empty when it is none.
std::string addressBytes (const std::string& text)
{
    in_addr v4{};
    if (inet_pton (AF_INET, text.c_str(), &v4) == 1)
    {
        std::string bytes (10, '\0');
        bytes += "\xff\xff";
        bytes.append (reinterpret_cast<const char*> (&v4), 4);
        return bytes;
    }
    in6_addr v6{};
    if (inet_pton (AF_INET6, text.c_str(), &v6) == 1)
        return std::string (reinterpret_cast<const char*> (v6.s6_addr), 16);
    return {};
}
} // namespace

namespace
{
// ownAddresses: binary forms (addressBytes).
bool isOwnHostAmong (const std::string& hostText, const std::vector<std::string>& ownNames,
                     const std::vector<std::string>& ownAddresses)
{
    std::string host = lowerCase (hostText);
    if (! host.empty() && host.back() == '.')
        host.pop_back();
    if (host.empty())
        return false;
    const std::string bytes = addressBytes (host);
    if (! bytes.empty())
        return isLoopbackAddress (host) ||
               std::find (ownAddresses.begin(), ownAddresses.end(), bytes) != ownAddresses.end();
    if (host == "localhost")
        return true;
    // Only this machine's own names: a page whose name resolves (over DNS or mDNS) to this
    // machine must not be able to call the service as its own origin.
    for (const auto& own : ownNames)
    {
        const std::string name = lowerCase (own);
        const std::string shortName = name.substr (0, name.find ('.'));
        if (shortName.empty())
            continue;
        if (host == name || host == shortName || host == shortName + ".local")
            return true;
    }
    return false;
}
} // namespace

bool isOwnHost (const std::string& host, const std::vector<std::string>& ownNames,
                const std::vector<std::string>& ownAddresses)
{
    if (ownNames.empty() && ownAddresses.empty())
        return isOwnHost (host, *machine());
    std::vector<std::string> addresses;
    for (const auto& own : ownAddresses)
        addresses.push_back (addressBytes (own));
    return isOwnHostAmong (host, ownNames, addresses);
}

bool isOwnHost (const std::string& host, const Machine& machine)
{
    return isOwnHostAmong (host, machine.names, machine.addresses);
}

namespace
{
std::mutex machineMutex; // a look at the system, one at a time
std::shared_ptr<const Machine> machineSeen;

std::shared_ptr<const Machine> lookAtMachine()
{
    auto seen = std::make_shared<Machine>();
    // When the look began: what changed after it may be missing from it.
    seen->at = std::chrono::steady_clock::now();
    seen->names = systemHostNames();
    for (const auto& address : systemAddresses())
        seen->addresses.push_back (addressBytes (address));
    return seen;
}
} // namespace

std::shared_ptr<const Machine> machine()
{
    if (auto seen = std::atomic_load (&machineSeen))
        return seen;
    refreshMachine (true);
    return std::atomic_load (&machineSeen);
}

void refreshMachine (bool force)
{
    const auto seen = std::atomic_load (&machineSeen);
    if (! force && seen && std::chrono::steady_clock::now() - seen->at < std::chrono::seconds (1))
        return;
    std::lock_guard<std::mutex> lock (machineMutex);
    const auto again = std::atomic_load (&machineSeen);
    if (! force && again != seen)
        return; // another thread looked meanwhile
    std::atomic_store (&machineSeen, lookAtMachine());
}

std::shared_ptr<const Machine> machineSeenSince (std::chrono::steady_clock::time_point since)
{
    // One look at a time: those who wait take the look that began after they asked.
    std::lock_guard<std::mutex> lock (machineMutex);
    auto seen = std::atomic_load (&machineSeen);
    if (seen && seen->at >= since)
        return seen;
    seen = lookAtMachine();
    std::atomic_store (&machineSeen, seen);
    return seen;
}

Place placeOf (const std::string& address, const Machine& machine)
{
    if (isLoopbackAddress (address))
        return Place::loopback;
    const std::string bytes = addressBytes (address);
    if (bytes.empty())
        return Place::elsewhere;
    return std::find (machine.addresses.begin(), machine.addresses.end(), bytes) != machine.addresses.end()
               ? Place::ownAddress
               : Place::elsewhere;
}

std::string hostOfHostHeader (const std::string& header)
{
    if (! header.empty() && header[0] == '[')
    {
        const auto close = header.find (']');
        if (close == std::string::npos)
            return std::string();
        const std::string rest = header.substr (close + 1);
        if (! rest.empty() && (rest[0] != ':' || rest.find_first_not_of ("0123456789", 1) != std::string::npos))
            return std::string();
        return lowerCase (header.substr (1, close - 1));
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

bool isMarkedLocalHost (const std::string& hostHeader)
{
    if (hostHeader.empty())
        return true;
    std::string host = lowerCase (hostHeader);
    if (host[0] == '[')
    {
        const auto close = host.find (']');
        if (close == std::string::npos)
            return false;
        host = host.substr (1, close - 1);
        in6_addr v6{};
        // [::1] only: [::ffff:127.0.0.1] reaches this computer without a browser's marks.
        return inet_pton (AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK (&v6);
    }
    const auto colon = host.rfind (':');
    if (colon != std::string::npos)
        host.erase (colon);
    if (! host.empty() && host.back() == '.')
        host.pop_back();
    if (host == "localhost")
        return true;
    // A dotted literal only: "127.1" or a number a browser would read as an address is not one.
    in_addr v4{};
    return std::count (host.begin(), host.end(), '.') == 3 && inet_pton (AF_INET, host.c_str(), &v4) == 1 &&
           (ntohl (v4.s_addr) >> 24) == 127;
}

namespace
{
std::mutex keyMutex;
char keyText[33];

// The key's storage, made on first use; the caller holds keyMutex.
char* keyStorage()
{
    static const bool made = [] { return std::strcpy (keyText, makePageKey().c_str()) != nullptr; }();
    (void) made;
    return keyText;
}

bool isKeyForm (const char* text)
{
    if (text == nullptr || std::strlen (text) != 32)
        return false;
    return std::all_of (text, text + 32, [] (char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
} // namespace

std::string pageKey()
{
    std::lock_guard<std::mutex> lock (keyMutex);
    return keyStorage();
}

bool setPageKey (const char* key)
{
    if (! isKeyForm (key))
        return false;
    std::lock_guard<std::mutex> lock (keyMutex);
    std::strcpy (keyStorage(), key);
    return true;
}

bool isPageKey (const std::string& text)
{
    const std::string key = pageKey();
    if (text.size() != key.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        difference |= static_cast<unsigned char> (text[i] ^ key[i]);
    return difference == 0;
}

void removePageKey (http_request& request)
{
    const web::uri address = request.request_uri();
    const utility::string_t query = address.query();
    const utility::string_t name = utility::conversions::to_string_t (kPageKeyName);
    utility::string_t kept;
    std::size_t start = 0;
    while (start <= query.size())
    {
        std::size_t end = query.find (U ('&'), start);
        if (end == utility::string_t::npos)
            end = query.size();
        const utility::string_t entry = query.substr (start, end - start);
        const utility::string_t key = entry.substr (0, entry.find (U ('=')));
        if (! entry.empty() && key != name)
        {
            if (! kept.empty())
                kept += U ('&');
            kept += entry;
        }
        start = end + 1;
    }
    web::uri_builder builder (address);
    builder.set_query (kept, false);
    request.set_request_uri (builder.to_uri());
}
} // namespace RequestTrust

std::string VeloraRemoteSDK::getPageKey()
{
    return RequestTrust::pageKey();
}

bool VeloraRemoteSDK::setPageKey (const char* key)
{
    return RequestTrust::setPageKey (key);
}

std::chrono::steady_clock::time_point VeloraRestService::now() const
{
    return m_clockForTests ? m_clockForTests() : std::chrono::steady_clock::now();
}

RequestTrust::Place VeloraRestService::placeOf (const std::string& address) const
{
    return m_placeForTests ? m_placeForTests (address) : RequestTrust::placeOf (address, *RequestTrust::machine());
}

RequestTrust::Caller VeloraRestService::callerAt (const std::string& peerAddress)
{
    const std::string address = RequestTrust::normalAddress (peerAddress);
    return CallerPolicy::decideAt (address, placeOf (address), *m_pairing.snapshot());
}

RequestTrust::Caller VeloraRestService::callerOf (const http_request& request)
{
    const std::string address = RequestTrust::peerAddressOf (request);
    RequestTrust::refreshMachine();
    auto head = CallerPolicy::headOf (request, placeOf (address), *RequestTrust::machine());
    if (head.hostSent && ! head.hostIsOwn)
    {
        // The Host may name an address this machine was given since the last look: looked at again
        // before the request is refused (one look at a time, whoever asks).
        const auto missedAt = std::chrono::steady_clock::now();
        const auto machine = RequestTrust::machineSeenSince (missedAt);
        head = CallerPolicy::headOf (request, placeOf (address), *machine);
    }
    return CallerPolicy::decide (head, *m_pairing.snapshot(), now());
}

bool VeloraRestService::admitTrusted (http_request& request, const RequestTrust::Caller& caller, bool get)
{
    using Kind = RequestTrust::Caller::Kind;
    if (caller.kind == Kind::refused)
    {
        // No CORS headers: the page that made it cannot even read that it was refused.
        http_response response (static_cast<web::http::status_code> (caller.refusalStatus));
        response.set_body (web::json::value::string (utility::conversions::to_string_t (caller.refusal)));
        sendReply (request, response);
        return false;
    }
    RequestTrust::removePageKey (request);
    const RequestQuery query (request);
    const std::string word = query.segmentOr (0);
    if (! get)
    {
        // A body is used for a paired remote's POST alone (the door refuses strangers' at the
        // head); the refusal has no body, as POST answers have none.
        if (caller.kind != Kind::pairedRemote)
        {
            sendReply (request, http_response (status_codes::Forbidden));
            return false;
        }
        return true;
    }
    if (! caller.mayRead())
    {
        // A stranger, or a remote whose pairing ended, may announce itself, take back its own
        // waiting announcement and learn of its disconnection (the status route tells it once);
        // nothing else it asks for reaches any work, so it reads nothing, fills no cap and learns
        // nothing from the answers.
        if (word == "authenticate" || word == "disconnect" || word == "status")
            return true;
        returnFailure (request, kPairFirst, status_codes::Forbidden);
        return false;
    }

    switch (RequestTrust::groupOfGet (query))
    {
        case RequestTrust::Group::open:
        case RequestTrust::Group::remoteItselfOrPage:
            break;
        case RequestTrust::Group::change:
        case RequestTrust::Group::userOrPairedToken:
        case RequestTrust::Group::pageOrPairedRemote:
            if (! caller.mayChange())
            {
                returnFailure (request, kUserOrPairedRemote, status_codes::Forbidden);
                return false;
            }
            break;
        case RequestTrust::Group::thisMachinesPage:
            if (caller.kind != Kind::thisComputersPage)
            {
                returnFailure (request, "Only harbell's own page on this computer may pair a remote",
                               status_codes::Forbidden);
                return false;
            }
            break;
    }
    // The one request that names a file for the program to keep: a playlist's cover.
    if (word == "library" && query.segmentOr (1) == "setPlaylistInfo")
    {
        const std::string artwork = query.decoded ("artwork");
        if (! artwork.empty() && checkArtworkFile (artwork) != ArtworkFileProblem::none)
        {
            // One answer for every path that is no picture, so that a request learns nothing of the
            // path it named.
            returnFailure (request, kArtworkRefusedText, status_codes::BadRequest);
            return false;
        }
    }
    return true;
}
