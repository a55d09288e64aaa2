#pragma once

// The SDK's public entry point: include this header and link libVeloraPlayer_sdk_TAVO.

#include "IVeloraListeners.h"
#include "IVeloraServices.h"
#include "VeloraExport.h"
#include "VeloraLibraryItems.h"
#include "VeloraValueTypes.h"

class VELORA_SDK_API VeloraRemoteSDK
{
public:
    // The one service of the process, made when the library is loaded. The SDK keeps ownership:
    // never delete it. The same pointer on every call, never null.
    static IVeloraRemoteCoordinator* getVeloraService();
};

// First TCP port of the REST service's range of ten (35699). startListening reads it at every
// call, so a host or a test may move the range before starting the service.
extern VELORA_SDK_API int mServicePort;

// Length of status-reply text above which the reply is sent compressed (104857600).
extern VELORA_SDK_API int ZIP_THRESHOLD;
