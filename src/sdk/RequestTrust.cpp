#include "RequestTrust.h"

#include "ArtworkFile.h"
#include "Functions.h"
#include "VeloraRemoteSDK.h"
#include "VeloraRestService.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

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
    "showTrackFile",               // starts the desktop's file manager
    "startDownload",               // writes the purchase's files into the download folder
};

bool isGuardedWord (const std::string& word)
{
    return std::any_of (std::begin (kGuardedWords), std::end (kGuardedWords),
                        [&] (const char* guarded) { return word == guarded; });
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

// The answer to a browser request without the page key: no CORS headers, so the page that made
// it cannot even read that it was refused.
void refuseBrowserRequest (http_request& request)
{
    http_response response (status_codes::Forbidden);
    response.set_body (
        web::json::value::string (U ("Forbidden: only harbell's own page may call the service from a browser")));
    try
    {
        request.reply (response);
    }
    catch (...)
    {
    }
}
} // namespace

namespace RequestTrust
{
Group groupOfGet (const RequestQuery& query)
{
    const std::string word = query.segmentOr (0);
    if (word == "pairing")
        return Group::thisMachinesPage;
    if (isGuardedWord (word))
        return Group::thisMachineOrPaired;
    if (word == "library")
    {
        // The delete forms of the track, album, artist and playlist routes.
        if (query.segmentOr (2) == "delete")
            return Group::thisMachineOrPaired;
        // A cover picture named by path is a file the program reads.
        if (query.segmentOr (1) == "setPlaylistInfo" && ! query.decoded ("artwork").empty())
            return Group::thisMachineOrPaired;
    }
    return Group::open;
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

bool sameAddress (const std::string& a, const std::string& b)
{
    // An IPv4 peer may be reported in its IPv6-mapped form by a dual-stack socket.
    const auto plain = [] (const std::string& address)
    {
        const std::string mapped = "::ffff:";
        if (address.size() > mapped.size() && lowerCase (address.substr (0, mapped.size())) == mapped &&
            address.find ('.') != std::string::npos)
            return address.substr (mapped.size());
        return lowerCase (address);
    };
    return ! a.empty() && plain (a) == plain (b);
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

const char* VeloraRemoteSDK::getPageKey()
{
    std::lock_guard<std::mutex> lock (RequestTrust::keyMutex);
    return RequestTrust::keyStorage();
}

bool VeloraRemoteSDK::setPageKey (const char* key)
{
    return RequestTrust::setPageKey (key);
}

bool VeloraRestService::isPairedRequest (const std::string& token, const std::string& peerAddress)
{
    if (token.empty())
        return false;
    std::lock_guard<std::mutex> lock (m_connectionsMutex);
    for (const auto& record : m_connections)
        if (token == record->token)
            return record->authenticated && ! record->disconnected &&
                   RequestTrust::sameAddress (record->address, peerAddress);
    return false;
}

bool VeloraRestService::admitTrusted (http_request& request, bool get)
{
    const RequestQuery sent (request);
    const bool keyed = sent.has (RequestTrust::kPageKeyName);
    if (keyed ? ! RequestTrust::isPageKey (sent.text (RequestTrust::kPageKeyName))
              : RequestTrust::carriesBrowserMarkers (request))
    {
        refuseBrowserRequest (request);
        return false;
    }
    if (keyed)
        RequestTrust::removePageKey (request);
    if (! get)
        return true;

    const RequestQuery query (request);
    const RequestTrust::Group group = RequestTrust::groupOfGet (query);
    const bool loopback = RequestTrust::isLoopbackAddress (utility::conversions::to_string (request.remote_address()));
    if (group == RequestTrust::Group::thisMachinesPage && ! (keyed && loopback))
    {
        returnFailure (request, "Only harbell's own page on this computer may pair a remote", status_codes::Forbidden);
        return false;
    }
    if (group == RequestTrust::Group::thisMachineOrPaired && ! loopback &&
        ! (query.has ("token") &&
           isPairedRequest (query.text ("token"), utility::conversions::to_string (request.remote_address()))))
    {
        returnFailure (request,
                       "Pair this remote with harbell first: only this computer or a paired remote may do this",
                       status_codes::Forbidden);
        return false;
    }
    // The one request that names a file for the program to keep: a playlist's cover.
    if (query.segmentOr (0) == "library" && query.segmentOr (1) == "setPlaylistInfo")
    {
        const std::string artwork = query.decoded ("artwork");
        if (! artwork.empty())
        {
            const ArtworkFileProblem problem = checkArtworkFile (artwork);
            if (problem != ArtworkFileProblem::none)
            {
                returnFailure (request, describeArtworkProblem (problem), status_codes::BadRequest);
                return false;
            }
        }
    }
    return true;
}
