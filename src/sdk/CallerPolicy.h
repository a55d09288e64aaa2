#pragma once

#include "PairingRegistry.h"
#include "RequestTrust.h"

#include <cpprest/http_msg.h>

#include <string>

// Who sends a request: decided once, at its head, by a pure function of what the connection and the
// request's head say and of the pairings as they stand (a registry snapshot). It asks the system
// nothing and changes nothing, so it runs on the listener's I/O threads: a token's use, or the end
// of a lapsed pairing, is the work of the thread that handles the request. docs/DESIGN.md ("Who
// asks") gives the rules; RequestTrust.h the Caller they decide.
namespace CallerPolicy
{
using Caller = RequestTrust::Caller;

// What the head says, gathered from the request (headOf) or made by a test.
struct Head
{
    std::string address; // the peer address, in its normal form
    RequestTrust::Place place = RequestTrust::Place::elsewhere;
    bool hostSent = false;  // a Host header came
    bool hostIsOwn = true;  // it names this machine (a name or an address of its own)
    bool hostMarked = true; // it names this computer as browsers mark it (RequestTrust::isMarkedLocalHost)
    bool browserMarks = false;
    bool keySent = false;  // the page key's query key came
    bool keyRight = false; // and it is the key
    std::string token;     // the query's "token", when one came
};

// The head of request, with where its address is (place) and what the machine is called.
Head headOf (const web::http::http_request& request, RequestTrust::Place place, const RequestTrust::Machine& machine);

Caller decide (const Head& head, const PairingRegistry::Snapshot& pairings, PairingRegistry::TimePoint now);

// A connection before its first request: this computer, a paired remote's address, or a stranger.
Caller decideAt (const std::string& address, RequestTrust::Place place, const PairingRegistry::Snapshot& pairings);
} // namespace CallerPolicy
