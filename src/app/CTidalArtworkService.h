#pragma once

#include "importers/VLXArtworkManager.h"
#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXTrackScannerTidal.h"

/** Gives the catalogue client's tracks, lists and nodes their pictures from the artwork cache,
    fetching a picture not yet cached at once. */
class CTidalArtworkService : public CTidalArtworkLinker
{
public:
    explicit CTidalArtworkService (VLXArtworkManager& manager) : m_manager (manager) {}
    void linkTrackArtwork (CTrack* track) override { m_manager.linkTrackArtwork (track, true); }
    void linkItemArtwork (CTrackList* list) override { m_manager.linkItemArtwork (list, true); }
    void linkCollectionArtwork (VLXPlaylistCollection* collection) override
    {
        m_manager.linkCollectionArtwork (collection, true);
    }

private:
    VLXArtworkManager& m_manager;
};
