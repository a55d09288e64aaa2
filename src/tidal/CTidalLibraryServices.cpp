#include "CTidalLibraryServices.h"

#include "CVLXPlaylistTrackScannerTidal.h"
#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

namespace
{
/** Logs the scanner in with the stored account and aims it at the node; false without a session
    or while the catalogue is switched off. */
bool prepare (CVLXTrackScannerTidal& scanner, CTrackList* list, VLXPlaylistCollection* collection)
{
    auto* settings = CAppSettings::getInstance();
    // With the catalogue switched off nothing leaves the machine, stored account or not.
    if (! settings->getFeatureTidalEnabled())
        return false;
    if (! scanner.login (settings->getTidalUserName(), settings->getTidalPassword()) || scanner.m_sessionId.isEmpty())
        return false;
    scanner.setScanTarget (list, collection, -1, 0, {});
    scanner.m_deepScan = false;
    return true;
}
} // namespace

bool CTidalLibraryClient::loadAlbumTracks (CTrackList& list, juce::Thread* caller)
{
    if (list.TidalAlbumId.isEmpty() && list.TidalPlaylistUuid.isEmpty())
        return false;
    CVLXPlaylistTrackScannerTidal scanner (caller);
    if (! prepare (scanner, &list, nullptr))
        return false;
    scanner.run();
    return scanner.m_lastScanOk;
}

bool CTidalLibraryClient::loadArtistAlbums (VLXPlaylistCollection& artist, juce::Thread* caller)
{
    if (artist.ArtistId.isEmpty())
        return false;
    CVLXArtistAlbumScannerTidal scanner (caller);
    if (! prepare (scanner, nullptr, &artist))
        return false;
    scanner.run();
    return scanner.m_lastScanOk;
}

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
