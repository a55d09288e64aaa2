/*
 * Logs the artwork cache's start and shutdown calls and does no other work, keeping no state
 * between them.
 */
#include "app/placeholders/SubsystemPlaceholders.h"

#include "core/DebugTrace.h"

//==============================================================================
void VLXArtworkManager::startLoading()
{
    debugTrace ("Placeholder artwork: start loading");
}
void VLXArtworkManager::shutdown()
{
    debugTrace ("Placeholder artwork: shutdown");
}
