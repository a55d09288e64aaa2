// The SDK's entry point and its one service object, made while the library is being loaded.

#include "VeloraRemoteSDK.h"

#include "VeloraRestService.h"

#include <fstream>
#include <iostream> // before the singleton: its constructor writes to standard output
#include <memory>
#include <mutex>
#include <string>

VELORA_SDK_API int mServicePort = 35699;
VELORA_SDK_API int ZIP_THRESHOLD = 104857600;

namespace
{
// A JUCE host re-runs its own executable as the helper process of its embedded web browser, with
// "--juce-gtkwebkitfork-child" as the first argument. That process never uses the service, so the
// library does not make it there while loading (it would announce a second service in the host's
// output and hold its resources for nothing).
bool isBrowserHelperProcess()
{
    std::ifstream commandLine ("/proc/self/cmdline", std::ios::binary);
    std::string program, firstArgument;
    std::getline (commandLine, program, '\0');
    std::getline (commandLine, firstArgument, '\0');
    return firstArgument == "--juce-gtkwebkitfork-child";
}

std::shared_ptr<IVeloraRemoteCoordinator> veloraRemoteService =
    isBrowserHelperProcess() ? nullptr : std::make_shared<VeloraRestService>();
std::once_flag serviceMadeOnDemand;
} // namespace

IVeloraRemoteCoordinator* VeloraRemoteSDK::getVeloraService()
{
    // Only a browser helper process gets here without a service; should it ask, it gets one.
    std::call_once (serviceMadeOnDemand,
                    []
                    {
                        if (veloraRemoteService == nullptr)
                            veloraRemoteService = std::make_shared<VeloraRestService>();
                    });
    return veloraRemoteService.get();
}

bool VeloraRemoteSDK::getRequestClientNote (unsigned long long* note)
{
    VeloraRestService* service = nullptr;
    std::string client;
    std::uint64_t noted = 0;
    if (note == nullptr || ! VeloraRestService::RequestAnswers::currentClient (service, client) ||
        ! service->clientNote (client, noted))
        return false;
    *note = noted;
    return true;
}

void VeloraRemoteSDK::setRequestClientNote (unsigned long long note)
{
    VeloraRestService* service = nullptr;
    std::string client;
    if (VeloraRestService::RequestAnswers::currentClient (service, client))
        service->setClientNote (client, note);
}

std::vector<HeartbeatClient> VeloraRemoteSDK::getHeartbeatClients()
{
    auto* service = static_cast<VeloraRestService*> (getVeloraService());
    return service != nullptr ? service->heartbeatClients() : std::vector<HeartbeatClient>();
}

void VeloraRemoteSDK::setRequestFailed (int failed)
{
    VeloraRestService::RequestAnswers::setCurrentFailed (failed);
}

// Value type members with out-of-line definitions, so the copy rules live in one place.

EQPreset::EQPreset() : name (nullptr), id (0) {}
EQPreset::EQPreset (const EQPreset& other) = default;
EQPreset& EQPreset::operator= (const EQPreset& other) = default;
EQPreset::~EQPreset() = default;

PlaybackCommand::PlaybackCommand() : command (0), item (0), itemId (nullptr) {}
