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

/** Keeps the ETags of the user's catalogue nodes in the playlist manager's tree after a write: finds
    the node and writes the tag under the tree lock and the node's filing lock. */
class CTidalManagerLookup : public CTidalLibraryLookup
{
public:
    explicit CTidalManagerLookup (VLXPlaylistManager& manager) : m_manager (manager) {}
    void followCollectionETag (int kind, bool second, const juce::String& etag) override;
    void followTrackListETag (int kind, const juce::String& etag) override;

private:
    VLXPlaylistManager& m_manager;
};
