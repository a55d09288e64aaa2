/*
 * Holds two process-wide service pointers, null until registered, and never deletes what they
 * point to.
 */
#include "engine/CEngineServices.h"

#include <atomic>

namespace
{
std::atomic<CPlaylistManagerLink*> gPlaylistManager{ nullptr };
std::atomic<CStreamUrlResolver*> gStreamUrlResolver{ nullptr };
} // namespace

void CEngineServices::setPlaylistManager (CPlaylistManagerLink* manager)
{
    gPlaylistManager = manager;
}

CPlaylistManagerLink* CEngineServices::getPlaylistManager()
{
    // Only the pointer is atomic: the object must outlive callers that loaded it before nullptr
    // was stored.
    return gPlaylistManager.load();
}

void CEngineServices::setStreamUrlResolver (CStreamUrlResolver* resolver)
{
    gStreamUrlResolver = resolver;
}

CStreamUrlResolver* CEngineServices::getStreamUrlResolver()
{
    return gStreamUrlResolver.load();
}
