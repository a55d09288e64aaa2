/*
 * Turns category numbers into display names and range tests, and gives library items their uuid
 * and the release of their metadata. The free functions keep no state, and CPlaylistItem's own
 * tests pass m_playlistId to them. The CMirelMetadata and CParamSet headers are needed here
 * because this code deletes the records and destroys m_params, and both need complete types.
 */
#include "CPlaylistItem.h"

#include "CMirelMetadata.h"
#include "CParamSet.h"

// Names can't be mapped back to numbers: kMyPlaylistsForEdits and kMyPlaylists share one text, and
// the genre kinds give a bare "Albums" where the search kind gives "Search Albums".
juce::String getCategoryName (int category)
{
    switch (category)
    {
        case nodekind::kNewTracks:
            return "New Tracks";
        case nodekind::kNewAlbums:
            return "New Albums";
        case nodekind::kNewPlaylists:
            return "New Playlists";
        case nodekind::kRecommendedTracks:
            return "Recommended Tracks";
        case nodekind::kRecommendedArtists:
            return "Recommended Artists";
        case nodekind::kRecommendedAlbums:
            return "Recommended Albums";
        case nodekind::kRecommendedPlaylists:
            return "Recommended Playlists";
        case nodekind::kTopTracks:
            return "Top Tracks";
        case nodekind::kTopAlbums:
            return "Top Albums";
        case nodekind::kTopPlaylists:
            return "Top Playlists";
        case nodekind::kGenres:
            return "Genres";
        case nodekind::kGenrePlaylists:
            return "Playlists";
        case nodekind::kGenreAlbums:
            return "Albums";
        case nodekind::kGenreTracks:
            return "Tracks";
        case nodekind::kMoods:
            return "Moods";
        case nodekind::kSearch:
            return "Search";
        case nodekind::kSearchTracks:
            return "Search Tracks";
        case nodekind::kSearchArtists:
            return "Search Artists";
        case nodekind::kSearchAlbums:
            return "Search Albums";
        case nodekind::kSearchPlaylists:
            return "Search Playlists";
        case nodekind::kSearchGenres:
            return "Search Genres";
        case nodekind::kMyMusic:
            return "My Music";
        case nodekind::kMyPlaylistsForEdits:
        case nodekind::kMyPlaylists:
            return "My Playlists";
        case nodekind::kMyArtists:
            return "My Artists";
        case nodekind::kMyAlbums:
            return "My Albums";
        case nodekind::kMyTracks:
            return "My Tracks";
        case nodekind::kMySearches:
            return "My Searches";
        case nodekind::kNowPlaying:
            return "Now Playing";
        case nodekind::kMasterAlbums:
            return "Master Albums";
        default:
            return {};
    }
}

// Both ends count, so the result rests on the numeric order of the constants: a kind numbered
// between them joins the range.
bool isCatalogueCategory (int category)
{
    return category >= nodekind::kNewTracks && category <= nodekind::kTidal;
}

bool isMyMusicCategory (int category)
{
    return category >= nodekind::kMyPlaylistsForEdits && category <= nodekind::kMySearches;
}

// kSearch stays outside, as the range starts at kSearchTracks.
bool isSearchCategory (int category)
{
    return category >= nodekind::kSearchTracks && category <= nodekind::kSearchGenres;
}

CPlaylistItem::CPlaylistItem() : m_uuid() {}

CPlaylistItem::CPlaylistItem (const juce::Uuid& uuid) : m_uuid (uuid) {}

CPlaylistItem::~CPlaylistItem()
{
    clearMetadata();
}

// Emptying the vector after the deletes leaves no dangling pointers, so the destructor's call
// after an earlier one deletes nothing twice.
void CPlaylistItem::clearMetadata()
{
    for (auto* record : m_metadata)
        delete record;
    m_metadata.clear();
}
