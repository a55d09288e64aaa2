/*
 * Stores the data of tracks, albums, artists, genres, playlists and moods. The host writes through
 * the setters of the abstract interface, while the SDK reads through getters that exist on the
 * implementation classes alone. Texts are copied into strings, so the host may free its buffers
 * after a setter returns. Lists of child items are kept as plain pointers, so the children must
 * stay alive as long as the parent is read. The shared base carries the id, source, info text and
 * artwork id.
 */
#pragma once

#include "VeloraLibraryItems.h"

#include <string>
#include <vector>

// The implementation classes behind the SDK's abstract library items, and their common base.
// The service reads items through these getters after checking an item's run-time class, so an
// item the host made some other way is never read.

// Texts must not be null; a null one is taken as the empty text rather than crashing the host.
inline const char* itemText (const char* text)
{
    // Building or assigning a std::string from a null pointer is undefined, so each text passes
    // through here first. A non-null pointer comes back unchanged and is not copied at this point.
    return text != nullptr ? text : "";
}

// Has no virtual functions of its own. The run-time class comes from the abstract interface that
// each implementation also inherits, and Release deletes through that interface.
class VeloraLibraryItem
{
public:
    VeloraLibraryItem (VeloraLibraryItemSource source, const char* id);
    // Genres are made without a source; they carry 0.
    explicit VeloraLibraryItem (const char* id);

    // The pointer stays valid until the item is released, because the id cannot be changed after
    // construction.
    const char* getID() const { return id.c_str(); }
    VeloraLibraryItemSource getSource() const { return source; }
    // A reference to the item's own string: it shows later setter calls and ends with the item.
    const std::string& getInfo() const { return info; }
    const std::string& getArtworkID() const { return artworkID; }

protected:
    // Set by the derived classes' setInfo. A mood has no such setter, so its info stays empty.
    std::string info;
    VeloraLibraryItemSource source;
    // Being const, it also rules out assigning one item to another.
    const std::string id;
    // Lives in the base because each of the six item classes has a setter for it.
    std::string artworkID;
};

// A track is a leaf: it names its artist and album by text and id and holds no pointers to other
// items.
class TrackImpl : public VeloraLibraryItem, public Track
{
public:
    TrackImpl(); // source 4 and an empty id; no factory uses it
    TrackImpl (VeloraLibraryItemSource source, const char* id);
    ~TrackImpl() override = default;

    // Replaces the previous text, as the other text setters do; passing null clears it.
    void setTrackName (const char* v) override { trackName = itemText (v); }
    void setArtistName (const char* v) override { artistName = itemText (v); }
    void setAlbumName (const char* v) override { albumName = itemText (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setArtistID (const char* v) override { artistID = itemText (v); }
    void setAlbumID (const char* v) override { albumID = itemText (v); }
    // Stored as given, with no range check, so a negative number is returned unchanged by
    // getDuration.
    void setDuration (int v) override { duration = v; }
    void setInfo (const char* v) override { info = itemText (v); }
    void setSampleRate (int v) override { sampleRate = v; }
    void setFileType (const char* v) override { fileType = itemText (v); }
    void setAvailable (bool v) override { available = v; }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }
    void setDiscNumber (int v) override { discNumber = v; }

    const std::string& getTrackName() const { return trackName; }
    const std::string& getArtistName() const { return artistName; }
    const std::string& getAlbumName() const { return albumName; }
    const std::string& getArtworkPath() const { return artworkPath; }
    int getDuration() const { return duration; }
    const std::string& getArtistID() const { return artistID; }
    const std::string& getAlbumID() const { return albumID; }
    int getSampleRate() const { return sampleRate; }
    const std::string& getFileType() const { return fileType; }
    bool getAvailable() const { return available; }
    const std::string& getLibraryLocation() const { return libraryLocation; }
    int getDiscNumber() const { return discNumber; }

private:
    std::string trackName;
    std::string artistName;
    std::string albumName;
    std::string artworkPath;
    // A duration that was never set reads as 0, the same as one set to 0; the other numbers behave
    // alike.
    int duration = 0;
    std::string artistID;
    std::string albumID;
    int sampleRate = 0;
    std::string fileType;
    // A track counts as unavailable until the host calls setAvailable(true).
    bool available = false;
    std::string libraryLocation;
    int discNumber = 0;
};

// An album knows its tracks in two independent ways, as a list of items and as a plain count.
class AlbumImpl : public VeloraLibraryItem, public Album
{
public:
    AlbumImpl (VeloraLibraryItemSource source, const char* id);
    ~AlbumImpl() override = default;

    void setAlbumName (const char* v) override { albumName = itemText (v); }
    void setArtistID (const char* v) override { artistID = itemText (v); }
    void setArtistName (const char* v) override { artistName = itemText (v); }
    // Replaces the whole list instead of adding to it. The vector is taken by value and moved in,
    // so the pointers are copied at most once and the tracks themselves not at all.
    void setTracks (std::vector<Track*> v) override { tracks = std::move (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setInfo (const char* v) override { info = itemText (v); }
    void setDuration (int v) override { duration = v; }
    // Not derived from the list: after setTracks with 2 tracks and setTrackCount(10),
    // getTrackCount returns 10 while getTracks holds 2.
    void setTrackCount (int v) override { trackCount = v; }
    void setAvailable (bool v) override { available = v; }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }

    const std::string& getAlbumName() const { return albumName; }
    const std::string& getArtistID() const { return artistID; }
    const std::string& getArtistName() const { return artistName; }
    const std::string& getArtworkPath() const { return artworkPath; }
    // The reference is good until the album is released, and its elements change with the next
    // setTracks. The pointers are stored unchecked, so a null the host put in comes out again.
    const std::vector<Track*>& getTracks() const { return tracks; }
    int getDuration() const { return duration; }
    int getTrackCount() const { return trackCount; }
    bool getAvailable() const { return available; }
    const std::string& getLibraryLocation() const { return libraryLocation; }

private:
    std::string albumName;
    std::string artistID;
    std::string artistName;
    std::string artworkPath;
    // Not owned: destroying the album frees the vector and leaves the tracks alone.
    std::vector<Track*> tracks;
    int duration = 0;
    int trackCount = 0;
    bool available = false;
    std::string libraryLocation;
};

// An artist links to albums rather than tracks; its track count is a number the host supplies.
class ArtistImpl : public VeloraLibraryItem, public Artist
{
public:
    ArtistImpl (VeloraLibraryItemSource source, const char* id);
    ~ArtistImpl() override = default;

    void setArtistName (const char* v) override { artistName = itemText (v); }
    // Takes over the vector but not the albums in it, which must stay alive while the artist is
    // read.
    void setAlbums (std::vector<Album*> v) override { albums = std::move (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setInfo (const char* v) override { info = itemText (v); }
    // Kept apart from the album list, so a host can give the total without making an item for each
    // album.
    void setAlbumCount (int v) override { albumCount = v; }
    void setTrackCount (int v) override { trackCount = v; }
    void setAvailable (bool v) override { available = v; }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }

    const std::string& getArtistName() const { return artistName; }
    const std::string& getArtworkPath() const { return artworkPath; }
    const std::vector<Album*>& getAlbums() const { return albums; }
    int getAlbumCount() const { return albumCount; }
    int getTrackCount() const { return trackCount; }
    bool getAvailable() const { return available; }
    const std::string& getLibraryLocation() const { return libraryLocation; }

private:
    std::string artistName;
    std::string artworkPath;
    std::vector<Album*> albums;
    int albumCount = 0;
    int trackCount = 0;
    // As with tracks and albums, false until the host says otherwise.
    bool available = false;
    std::string libraryLocation;
};

// Carries source 0 from the base constructor without a source, and has neither counts nor an
// availability flag.
class GenreImpl : public VeloraLibraryItem, public Genre
{
public:
    explicit GenreImpl (const char* id);
    ~GenreImpl() override = default;

    void setGenreName (const char* v) override { genreName = itemText (v); }
    void setAlbums (std::vector<Album*> v) override { albums = std::move (v); }
    // Albums and playlists are separate lists; setting one leaves the other as it was.
    void setPlaylists (std::vector<Playlist*> v) override { playlists = std::move (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setInfo (const char* v) override { info = itemText (v); }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }

    const std::string& getGenreName() const { return genreName; }
    const std::string& getArtworkPath() const { return artworkPath; }
    const std::vector<Album*>& getAlbums() const { return albums; }
    const std::vector<Playlist*>& getPlaylists() const { return playlists; }
    const std::string& getLibraryLocation() const { return libraryLocation; }

private:
    std::string genreName;
    std::string artworkPath;
    std::vector<Album*> albums;
    // Plain pointers, which the genre does not release.
    std::vector<Playlist*> playlists;
    std::string libraryLocation;
};

// Built like an album, with a track list beside a separate count and duration, but without artist
// fields.
class PlaylistImpl : public VeloraLibraryItem, public Playlist
{
public:
    PlaylistImpl (VeloraLibraryItemSource source, const char* id);
    ~PlaylistImpl() override = default;

    void setPlaylistName (const char* v) override { playlistName = itemText (v); }
    // An empty vector clears the list, while the track count keeps its last value.
    void setTracks (std::vector<Track*> v) override { tracks = std::move (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setInfo (const char* v) override { info = itemText (v); }
    void setDuration (int v) override { duration = v; }
    // Neither compared with the list nor updated by setTracks, so the host must set both to keep
    // them in step.
    void setTrackCount (int v) override { trackCount = v; }
    void setAvailable (bool v) override { available = v; }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }

    const std::string& getPlaylistName() const { return playlistName; }
    const std::string& getArtworkPath() const { return artworkPath; }
    const std::vector<Track*>& getTracks() const { return tracks; }
    int getDuration() const { return duration; }
    int getTrackCount() const { return trackCount; }
    // A playlist is always reported as available, whatever was set.
    bool getAvailable() const { return true; }
    const std::string& getLibraryLocation() const { return libraryLocation; }

private:
    std::string playlistName;
    std::string artworkPath;
    int duration = 0;
    int trackCount = 0;
    std::vector<Track*> tracks;
    std::string libraryLocation;
    bool available = true;
};

// The smallest item: its source is fixed at 3 by the constructor, and it has no child lists,
// counts or info setter.
class MoodImpl : public VeloraLibraryItem, public Mood
{
public:
    explicit MoodImpl (const char* id);
    ~MoodImpl() override = default;

    void setMoodName (const char* v) override { moodName = itemText (v); }
    void setArtworkPath (const char* v) override { artworkPath = itemText (v); }
    void setArtworkID (const char* v) override { artworkID = itemText (v); }
    void setLibraryLocation (const char* v) override { libraryLocation = itemText (v); }

    const std::string& getMoodName() const { return moodName; }
    const std::string& getArtworkPath() const { return artworkPath; }

private:
    std::string moodName;
    std::string artworkPath;
    std::string libraryLocation;
};
