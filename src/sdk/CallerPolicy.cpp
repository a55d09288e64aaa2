#include "CallerPolicy.h"

#include "RequestQuery.h"

namespace CallerPolicy
{
Head headOf (const web::http::http_request& request, RequestTrust::Place place, const RequestTrust::Machine& machine)
{
    Head head;
    head.address = RequestTrust::peerAddressOf (request);
    head.place = place;
    const auto host = request.headers().find (U ("Host"));
    head.hostSent = host != request.headers().end();
    if (head.hostSent)
    {
        const std::string text = utility::conversions::to_utf8string (host->second);
        const std::string name = RequestTrust::hostOfHostHeader (text);
        head.hostIsOwn = ! name.empty() && RequestTrust::isOwnHost (name, machine);
        head.hostMarked = RequestTrust::isMarkedLocalHost (text);
    }
    head.browserMarks = RequestTrust::carriesBrowserMarkers (request);
    const RequestQuery query (request);
    head.keySent = query.has (RequestTrust::kPageKeyName);
    head.keyRight = head.keySent && RequestTrust::isPageKey (query.text (RequestTrust::kPageKeyName));
    if (query.has ("token"))
        head.token = query.text ("token");
    return head;
}

Caller decide (const Head& head, const PairingRegistry::Snapshot& pairings, PairingRegistry::TimePoint now)
{
    using Kind = Caller::Kind;
    Caller caller;
    caller.address = head.address;
    const bool here = head.place != RequestTrust::Place::elsewhere;
    caller.local = here;
    const auto refuse = [&caller] (const char* why, int status)
    {
        caller.kind = Kind::refused;
        caller.refusal = why;
        caller.refusalStatus = status;
        return caller;
    };
    // A Host that names another server: a page whose name was pointed at this machine (DNS
    // rebinding). Whatever the method, before anything else.
    if (head.hostSent && ! head.hostIsOwn)
        return refuse (RequestTrust::kMisdirected, 421);
    // A wrong key is refused whoever sends it (it is a page that tried); a browser's request
    // without the key too.
    if (head.keySent ? ! head.keyRight : head.browserMarks)
        return refuse (RequestTrust::kForeignPage, 403);
    // A paired remote is named by its token, whatever else it sends.
    switch (PairingRegistry::standingOf (pairings, head.token, head.address, now))
    {
        case PairingRegistry::Standing::paired:
            caller.kind = Kind::pairedRemote;
            caller.token = head.token;
            return caller;
        case PairingRegistry::Standing::lapsed:
            // Its pairing ends now (by the thread that handles the request).
            caller.lapsed = true;
            caller.token = head.token;
            [[fallthrough]];
        case PairingRegistry::Standing::ended:
            // From this computer a token proves nothing it does not prove without one: an ended
            // one is no token (this computer reads without proof, and is told the disconnection
            // by the status poll all the same). From elsewhere, that remote may learn of it.
            if (here)
                break;
            caller.kind = Kind::disconnectedRemote;
            caller.token = head.token;
            return caller;
        case PairingRegistry::Standing::none:
            break;
    }
    // The key proves the user's page, from this computer; from elsewhere it proves nothing.
    if (head.keySent && here)
    {
        caller.kind = Kind::thisComputersPage;
        return caller;
    }
    if (head.place == RequestTrust::Place::loopback && head.hostMarked)
    {
        caller.kind = Kind::thisComputer;
        return caller;
    }
    // This computer through a name that browsers do not mark: a page's request looks just like a
    // program's there, so only the key proves anything.
    if (here)
        return refuse (RequestTrust::kUnmarkedName, 403);
    return caller;
}

Caller decideAt (const std::string& address, RequestTrust::Place place, const PairingRegistry::Snapshot& pairings)
{
    Caller caller;
    caller.address = RequestTrust::normalAddress (address);
    caller.local = place != RequestTrust::Place::elsewhere;
    if (caller.local)
        caller.kind = Caller::Kind::thisComputer;
    else if (pairings.isPairedAddress (caller.address))
        caller.kind = Caller::Kind::pairedRemote;
    return caller;
}
} // namespace CallerPolicy
