#pragma once

#include "CVLXTrackScannerTidal.h"

/** Loads every track of one catalogue playlist or album (m_targetList), page after page; an
    album the catalogue returns empty is looked for again under the same name by the same artist. */
class CVLXPlaylistTrackScannerTidal : public CVLXTrackScannerTidal
{
public:
    explicit CVLXPlaylistTrackScannerTidal (juce::Thread* owner);
    ~CVLXPlaylistTrackScannerTidal() override;
    void run() override;

private:
    void pageTracks (CTrackList* list, bool album);
    void trySubstituteAlbum (CTrackList* list);
};

/** Loads every album of one artist collection (m_targetCollection), then its "Top Tracks". */
class CVLXArtistAlbumScannerTidal : public CVLXTrackScannerTidal
{
public:
    explicit CVLXArtistAlbumScannerTidal (juce::Thread* owner);
    ~CVLXArtistAlbumScannerTidal() override;
    void run() override;
};

/** Loads the playlists and albums of the genre selected in "Genres" into the matching children of
    "Playlists" and "Albums" (the three collections, in that order). */
class CVLXGenreScanner : public CVLXTrackScannerTidal
{
public:
    CVLXGenreScanner (std::vector<CTrackList*>* lists, std::vector<VLXPlaylistCollection*>* collections, int offset,
                      int unused, juce::String uuid, juce::Thread* owner);
    ~CVLXGenreScanner() override;
    void run() override;

    std::vector<CTrackList*>* m_scanLists = nullptr;
    std::vector<VLXPlaylistCollection*>* m_scanCollections = nullptr;
};
