// The SDK's entry point and its one service object, made while the library is being loaded.

#include "VeloraRemoteSDK.h"

#include "VeloraRestService.h"

#include <iostream> // before the singleton: its constructor writes to standard output
#include <memory>

VELORA_SDK_API int mServicePort = 35699;
VELORA_SDK_API int ZIP_THRESHOLD = 104857600;

namespace
{
std::shared_ptr<IVeloraRemoteCoordinator> veloraRemoteService = std::make_shared<VeloraRestService>();
}

IVeloraRemoteCoordinator* VeloraRemoteSDK::getVeloraService()
{
    return veloraRemoteService.get();
}

// Value type members with out-of-line definitions, so the copy rules live in one place.

EQPreset::EQPreset() : name (nullptr), id (0) {}
EQPreset::EQPreset (const EQPreset& other) = default;
EQPreset& EQPreset::operator= (const EQPreset& other) = default;
EQPreset::~EQPreset() = default;

PlaybackCommand::PlaybackCommand() : command (0), item (0), itemId (nullptr) {}
