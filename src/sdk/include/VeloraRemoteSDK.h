#pragma once

// The SDK's public entry point: include this header and link libVeloraPlayer_sdk_TAVO.

#include "IVeloraListeners.h"
#include "IVeloraServices.h"
#include "VeloraExport.h"
#include "VeloraLibraryItems.h"
#include "VeloraValueTypes.h"

#include <string>
#include <vector>

class VELORA_SDK_API VeloraRemoteSDK
{
public:
    // The one service of the process, made when the library is loaded. The SDK keeps ownership:
    // never delete it. The same pointer on every call, never null.
    static IVeloraRemoteCoordinator* getVeloraService();
    // Inside a listener call fired for a request: a number the host keeps for the client that sent
    // it, so that it can tell each client a passing value once. The client is the one the status
    // poll knows (a paired remote, or an address with the "client" key its requests send); the
    // service forgets it, and its number, after it has asked nothing for a while. get: false when
    // the host has noted nothing for this client yet (a new or forgotten one), or outside requests.
    // set: notes the number; nothing outside requests.
    static bool getRequestClientNote (unsigned long long* note);
    static void setRequestClientNote (unsigned long long note);
    // The clients that ask for the heartbeat, with the number the host noted for each and when
    // each asked: the host keeps no table of its own (a quit tells those that poll before it ends).
    static std::vector<HeartbeatClient> getHeartbeatClients();
    // Inside a listener call fired for a request whose operation has no failure flag of its own
    // (play, pause, move and mode of the playback routes, the output choice, an artwork request):
    // a nonzero value makes that request fail, so that its route answers its failure status and
    // text instead of success; 0 takes a failure back. Every listener of the call shares it, as
    // they share a failure flag. Outside requests, and for the other operations (which report
    // through their own flag or not at all), it changes nothing.
    static void setRequestFailed (int failed);

    // The key that the host's own web page sends with every request (query key "pagekey"): a
    // request made by a browser is carried out only with it. The host puts it into the page's
    // address when it opens the page, and shows it to nothing else. 32 lowercase hexadecimal
    // digits, random unless the host set them. A copy: setPageKey may change the key meanwhile.
    static std::string getPageKey();
    // Sets the key (for instance to the one of the host's previous run, so that a page still open
    // goes on working); false, and nothing changed, unless it is 32 lowercase hexadecimal digits.
    static bool setPageKey (const char* key);
};

// First TCP port of the REST service's range of ten (35699). startListening reads it at every
// call, so a host or a test may move the range before starting the service.
extern VELORA_SDK_API int mServicePort;

// Length of status-reply text above which the reply is sent compressed (104857600).
extern VELORA_SDK_API int ZIP_THRESHOLD;
