#pragma once

/** What a library node or track list is: the value of CPlaylistItem::m_playlistId. The numbers are
    stored in the library cache and passed as category commands, so they never change. Plain ints,
    as the kinds are compared with and stored in int fields everywhere. */
namespace nodekind
{
// The imported iTunes library keeps the kind a node has after construction. kITunesTracks is the
// category that selects its track list; no node has that kind.
inline constexpr int kITunes = 0;
inline constexpr int kITunesTracks = 32;

// The streaming catalogue: the "Tidal" node and the category nodes and lists below it.
inline constexpr int kNewTracks = 1;
inline constexpr int kNewAlbums = 2;
inline constexpr int kNewPlaylists = 3;
inline constexpr int kRecommendedTracks = 4;
inline constexpr int kRecommendedArtists = 5;
inline constexpr int kRecommendedAlbums = 6;
inline constexpr int kRecommendedPlaylists = 7;
inline constexpr int kTopTracks = 8;
inline constexpr int kTopAlbums = 9;
inline constexpr int kTopPlaylists = 10;
inline constexpr int kMasterAlbums = 50;

// Genre and mood browsing: "Genres" and the "Playlists", "Albums" and "Tracks" of a genre.
inline constexpr int kGenres = 11;
inline constexpr int kGenrePlaylists = 12;
inline constexpr int kGenreAlbums = 13;
inline constexpr int kGenreTracks = 14;
inline constexpr int kMoods = 15;

inline constexpr int kTidal = 16;

// The catalogue searches: "My Searches" holds one node per search (kind kSearch, named by its
// text) with its results below it.
inline constexpr int kSearch = 17;
inline constexpr int kSearchTracks = 18;
inline constexpr int kSearchArtists = 19;
inline constexpr int kSearchAlbums = 20;
inline constexpr int kSearchPlaylists = 21;
inline constexpr int kSearchGenres = 22;
inline constexpr int kMySearches = 30;

// The user's own catalogue music. "My Playlists" has two kinds: the code that creates playlists
// and adds tracks to them asks for it with kMyPlaylistsForEdits, the category loaders and the
// rest with kMyPlaylists, and the node keeps whichever created it first. kMyMusic is the
// category that loads all four nodes at once; no node has that kind.
inline constexpr int kMyMusic = 23;
inline constexpr int kMyPlaylistsForEdits = 25;
inline constexpr int kMyPlaylists = 26;
inline constexpr int kMyArtists = 27;
inline constexpr int kMyAlbums = 28;
inline constexpr int kMyTracks = 29;

inline constexpr int kNowPlaying = 34;

// Local files: "Local Music" with its every-track list and its artist, album and playlist nodes.
inline constexpr int kLocalMusic = 39;
inline constexpr int kLocalTracks = 40;
inline constexpr int kLocalArtists = 41;
inline constexpr int kLocalAlbums = 42;
inline constexpr int kLocalPlaylists = 44;

// Local search results: "Local Searches" and one node per kind of result.
inline constexpr int kLocalSearches = 45;
inline constexpr int kLocalArtistSearches = 46;
inline constexpr int kLocalAlbumSearches = 47;
inline constexpr int kLocalTrackSearches = 48;
inline constexpr int kLocalPlaylistSearches = 49;
} // namespace nodekind
