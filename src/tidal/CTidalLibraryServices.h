#pragma once

#include "CVLXPlaylistPostTidal.h"
#include "CVLXTrackScannerTidal.h"
#include "library/LibraryServices.h"

class VLXPlaylistManager;

/** Shows the catalogue client's status through the playlist manager. */
class CTidalManagerStatus : public CTidalStatusSink
{
public:
    explicit CTidalManagerStatus (VLXPlaylistManager& manager) : m_manager (manager) {}
    void setTidalStatus (bool busy, double progress, const juce::String& text) override;
    void getTidalStatus (double& progress, juce::String& text) override;
    void setStatusText (const juce::String& text) override;
    void setTidalModified() override;

private:
    VLXPlaylistManager& m_manager;
};

/** Finds the user's catalogue nodes in the playlist manager's tree for the writes that keep their
    ETags. */
class CTidalManagerLookup : public CTidalLibraryLookup
{
public:
    explicit CTidalManagerLookup (VLXPlaylistManager& manager) : m_manager (manager) {}
    VLXPlaylistCollection* findCollectionByPlaylistId (int kind) override;
    CTrackList* findTrackListByPlaylistId (int kind) override;

private:
    VLXPlaylistManager& m_manager;
};
