#pragma once

#include "CVLXTrackScannerTidal.h"

/** Loads a group of library nodes in one run: each node by the request its kind asks for, the
    user's own lists page by page, the favourite playlists merged into "My Playlists". */
class CVLXTrackScannerTidalMulti : public CVLXTrackScannerTidal
{
public:
    CVLXTrackScannerTidalMulti (std::vector<CTrackList*>* lists, std::vector<VLXPlaylistCollection*>* collections,
                                int offset, int passCount, juce::String uuid, juce::Thread* owner, bool deepScan);
    ~CVLXTrackScannerTidalMulti() override;

    void run() override;

    /** One page of the user's favourite playlists into target; status receives the exchange's
        status (304 when unchanged, 0 without a connection). */
    void loadFavoritePlaylists (VLXPlaylistCollection* target, int& status, bool clearAtFirstPage);

    /** The genre list into "Genres", its mirror nodes in "Playlists" and "Albums", and the
        selected genre's playlists and albums. */
    void loadGenreTree();

    std::vector<CTrackList*>* m_scanLists = nullptr;
    std::vector<VLXPlaylistCollection*>* m_scanCollections = nullptr;
    int m_passCount = 0;
    bool m_readAllPages = false;

private:
    /** Requests pages of a user node (list, else node, counting its child nodes or its lists)
        until it is complete, a page fails or is unchanged, or, unless every page is to be read,
        four requests were made. */
    void pageUserNode (const std::function<void()>& request, VLXPlaylistCollection* node, CTrackList* list,
                       bool countChildNodes);
    void updateMyPlaylists (VLXPlaylistCollection* myPlaylists);
    /** Loads a node of the given kind (read in the run's preamble). */
    void loadCollection (VLXPlaylistCollection* collection, int kind, double progress, juce::String& text);
    /** Makes target hold one child per genre (kind given) unless it already holds as many. */
    bool mirrorGenres (VLXPlaylistCollection* genres, VLXPlaylistCollection* target, int kind);
    bool stopRequested() const { return threadShouldExit() || ownerShouldExit(); }
};
