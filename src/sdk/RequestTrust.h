#pragma once

#include "RequestQuery.h"

#include <cpprest/http_msg.h>

#include <string>

// Who may have a request carried out. The service listens on every interface and its GET routes
// carry no token, so two rules stand before the routes (VeloraRestService::admitTrusted):
// - A request that a browser makes (it carries Origin, Referer or Sec-Fetch-* headers) is carried
//   out only when it holds the page key: a random text made when the library loads, which the host
//   puts into the address of its own page when it opens it, and which the page sends with every
//   request. Another site's page can neither read nor guess it.
// - Requests that delete or move the user's files, clear stored data, make the program read, scan
//   or write a folder or file, or act on the desktop are carried out only for a client on this
//   machine (loopback) or for a paired remote (one that sends the token of a connection the host
//   has accepted). Browsing, playback, the equaliser and the status poll stay open.
namespace RequestTrust
{
// The query key that carries the page key. It is taken out of the request before the routes see
// it, so their query keys are those of the protocol.
constexpr const char* kPageKeyName = "pagekey";

enum class Group
{
    open,
    thisMachineOrPaired,
    // Seeing and answering remotes' pairing requests: only the host's own page on this machine
    // (loopback and the page key), so that no remote and no other page can pair itself.
    thisMachinesPage,
};

// The group of a GET request, from its route word and, for the library routes, what it asks.
Group groupOfGet (const RequestQuery& query);

// True for an address of this machine's loopback interface (IPv4, IPv6 or IPv4-mapped IPv6).
bool isLoopbackAddress (const std::string& address);

// True when both name one address (an IPv4 address and its IPv6-mapped form are one). The empty
// text is no address.
bool sameAddress (const std::string& a, const std::string& b);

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
} // namespace RequestTrust
