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
    /** Loads each list of "Tidal" > nodeName into a copy and replaces its tracks; stops between
        items when asked (after the first item when firstAlways). The node and the list are found
        again under the tree lock after each network load: neither is kept across one. */
    void loadListsOf (const char* nodeName, int nodeKind, const char* traceFormat, bool firstAlways);
    VLXPlaylistManager& m_manager;
};

/** Loads the next page of a genre's "Playlists" or "Albums" child for the library navigation,
    away from the message thread (the page loaders wait for the network). The child is named by
    its kind and its genre's name and found again under the page loader lock, since a genre run
    may have made the genre's children anew meanwhile. Broadcasts once when its run ends. */
class CTidalGenrePageThread : public CLibraryStreamingWorker
{
public:
    explicit CTidalGenrePageThread (VLXPlaylistManager& manager)
        : CLibraryStreamingWorker ("CTidalGenrePageThread"), m_manager (manager)
    {
    }
    ~CTidalGenrePageThread() override { stopThread (10000); }
    /** Aims the next run at the child of that kind and genre, to hold count lists; only while
        the thread does not run. */
    void aim (int kind, const juce::String& genre, int count);
    bool isAimedAt (int kind, const juce::String& genre) const { return m_scanKind == kind && m_genre == genre; }
    const juce::String& getGenre() const { return m_genre; }
    void run() override;

private:
    VLXPlaylistManager& m_manager;
    juce::String m_genre;
    int m_count = 0;
};
