#pragma once

#include "engine/CEngineServices.h"

class VLXPlaylistManager;
class VLXPlaylistCollection;

/** What the file player and its editor see of the playlist manager: its change broadcasts, the
    current collection and track list, and the navigation. */
class CLibraryEngineLink : public CPlaylistManagerLink, private CPlaylistCollectionView
{
public:
    explicit CLibraryEngineLink (VLXPlaylistManager& manager) : m_manager (manager) {}
    juce::ChangeBroadcaster& getChangeBroadcaster() override;
    CPlaylistCollectionView* getCurrentCollection() override;
    bool hasCurrentTrackList() override;
    bool selectPreviousCollection() override;
    bool selectNextCollection() override;
    bool selectPreviousTrackList() override;
    bool selectNextTrackList() override;
    bool importITunesLibrary() override;
    bool scanTidalCategory (int command, int offset, const juce::String& text) override;
    bool tidalSearch (const juce::String& text) override;
    void noteFileUnavailable (const juce::String& file) override;

private:
    int getNumChildCollections() const override;
    CPlaylistItem* getChildCollection (int index) const override;
    int getNumTrackLists() const override;
    CPlaylistItem* getTrackList (int index) const override;
    VLXPlaylistCollection* current() const;

    VLXPlaylistManager& m_manager;
};
