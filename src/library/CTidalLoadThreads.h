#pragma once

#include "core/LibraryNodeKinds.h"
#include "library/LibraryServices.h"

class VLXPlaylistManager;

/** Completes the user's favourite artists after their list was loaded: each artist's albums,
    fetched into a private copy and added to the tree under the tree lock. */
class CTidalLoadArtistsThread : public CLibraryStreamingWorker
{
public:
    explicit CTidalLoadArtistsThread (VLXPlaylistManager& manager)
        : CLibraryStreamingWorker ("CTidaLoadArtistsThread"), m_manager (manager)
    {
        m_scanKind = nodekind::kMyArtists;
    }
    ~CTidalLoadArtistsThread() override { stopThread (10000); }
    void run() override;

private:
    VLXPlaylistManager& m_manager;
};

/** Completes the favourite albums and then the user's playlists: each one's tracks, fetched into
    a private copy and put into the tree under the tree lock. */
class CTidalLoadAlbumsThread : public CLibraryStreamingWorker
{
public:
    explicit CTidalLoadAlbumsThread (VLXPlaylistManager& manager)
        : CLibraryStreamingWorker ("CTidalLoadAlbumsThread"), m_manager (manager)
    {
        m_scanKind = nodekind::kMyAlbums;
    }
    ~CTidalLoadAlbumsThread() override { stopThread (10000); }
    void run() override;

private:
    /** Loads each list of node into a copy and replaces its tracks; stops between items when asked
        (after the first item when firstAlways). */
    void loadListsOf (VLXPlaylistCollection* node, const char* traceFormat, bool firstAlways);
    VLXPlaylistManager& m_manager;
};
