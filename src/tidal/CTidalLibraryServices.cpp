#include "CTidalLibraryServices.h"

#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

void CTidalManagerStatus::setTidalStatus (bool busy, double progress, const juce::String& text)
{
    m_manager.setTidalStatus (busy, progress, text);
}

void CTidalManagerStatus::getTidalStatus (double& progress, juce::String& text)
{
    m_manager.getStatus ("tidal", progress, text);
}

void CTidalManagerStatus::setStatusText (const juce::String& text)
{
    m_manager.setStatusText (text);
}

void CTidalManagerStatus::setTidalModified()
{
    m_manager.setTidalModified();
}

VLXPlaylistCollection* CTidalManagerLookup::findCollectionByPlaylistId (int kind)
{
    return m_manager.findCollectionByPlaylistId (kind);
}

CTrackList* CTidalManagerLookup::findTrackListByPlaylistId (int kind)
{
    return m_manager.findTrackListByPlaylistId (kind);
}
