#pragma once

#include "VeloraExport.h"
#include "VeloraValueTypes.h"

#include <vector>

// The host describes its library with these six item kinds. Each item is made by its static
// factory, filled with the setters (which copy every text at once) and freed with Release once
// the last service call that uses it has returned. An item never owns the items in its vectors.
// Texts passed to the factories and setters must not be null.

class Track;
class Album;
class Artist;
class Genre;
class Playlist;
class Mood;

class VELORA_SDK_API Track
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Track();

public:
    virtual void setTrackName (const char* name) = 0;
    virtual void setArtistName (const char* name) = 0;
    virtual void setAlbumName (const char* name) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setArtistID (const char* artistId) = 0;
    virtual void setAlbumID (const char* albumId) = 0;
    virtual void setDuration (int duration) = 0;
    virtual void setInfo (const char* info) = 0;
    virtual void setSampleRate (int sampleRate) = 0;
    virtual void setFileType (const char* fileType) = 0;
    virtual void setAvailable (bool available) = 0;
    virtual void setLibraryLocation (const char* location) = 0;
    // The disc of a set the track is on (1 for the first); 0 when the host does not say.
    virtual void setDiscNumber (int disc) = 0;

    // Destroys the item; it must have come from a factory and is invalid afterwards.
    void Release();
    static Track* getTrack (VeloraLibraryItemSource source, const char* id);
    static Track* getTrack (const char* id); // source 0
};

class VELORA_SDK_API Album
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Album();

public:
    virtual void setAlbumName (const char* name) = 0;
    virtual void setArtistID (const char* artistId) = 0;
    virtual void setArtistName (const char* name) = 0;
    virtual void setTracks (std::vector<Track*> tracks) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setInfo (const char* info) = 0;
    virtual void setDuration (int duration) = 0;
    virtual void setTrackCount (int count) = 0;
    virtual void setAvailable (bool available) = 0;
    virtual void setLibraryLocation (const char* location) = 0;

    void Release();
    static Album* getAlbum (VeloraLibraryItemSource source, const char* id);
};

class VELORA_SDK_API Artist
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Artist();

public:
    virtual void setArtistName (const char* name) = 0;
    virtual void setAlbums (std::vector<Album*> albums) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setInfo (const char* info) = 0;
    virtual void setAlbumCount (int count) = 0;
    virtual void setTrackCount (int count) = 0;
    virtual void setAvailable (bool available) = 0;
    virtual void setLibraryLocation (const char* location) = 0;

    void Release();
    static Artist* getArtist (VeloraLibraryItemSource source, const char* id);
};

class VELORA_SDK_API Genre
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Genre();

public:
    virtual void setGenreName (const char* name) = 0;
    virtual void setAlbums (std::vector<Album*> albums) = 0;
    virtual void setPlaylists (std::vector<Playlist*> playlists) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setInfo (const char* info) = 0;
    virtual void setLibraryLocation (const char* location) = 0;

    void Release();
    static Genre* getGenre (const char* id);
};

class VELORA_SDK_API Playlist
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Playlist();

public:
    virtual void setPlaylistName (const char* name) = 0;
    virtual void setTracks (std::vector<Track*> tracks) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setInfo (const char* info) = 0;
    virtual void setDuration (int duration) = 0;
    virtual void setTrackCount (int count) = 0;
    virtual void setAvailable (bool available) = 0;
    virtual void setLibraryLocation (const char* location) = 0;

    void Release();
    static Playlist* getPlaylist (VeloraLibraryItemSource source, const char* id);
};

class VELORA_SDK_API Mood
{
protected:
    // Items are destroyed with Release, never with delete.
    virtual ~Mood();

public:
    virtual void setMoodName (const char* name) = 0;
    virtual void setArtworkPath (const char* path) = 0;
    virtual void setArtworkID (const char* artworkId) = 0;
    virtual void setLibraryLocation (const char* location) = 0;

    void Release();
    static Mood* getMood (const char* id); // source 3
};
