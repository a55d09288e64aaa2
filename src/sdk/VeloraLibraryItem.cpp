/*
 * Makes the library items a host fills in and hands to the SDK. Each static factory allocates the
 * matching implementation class and returns it as its abstract interface, and Release deletes it
 * again. The constructors pass just a source and an id to the common base; the remaining fields
 * start at their defaults and are filled by setters.
 */
#include "VeloraLibraryItem.h"

// The id is fixed here for the item's whole life, since the member is const; a null id becomes the
// empty text.
VeloraLibraryItem::VeloraLibraryItem (VeloraLibraryItemSource source_, const char* id_)
    : source (source_), id (itemText (id_))
{
}

VeloraLibraryItem::VeloraLibraryItem (const char* id_)
    : source (static_cast<VeloraLibraryItemSource> (0)), id (itemText (id_))
{
}

TrackImpl::TrackImpl() : VeloraLibraryItem (static_cast<VeloraLibraryItemSource> (4), "") {}
TrackImpl::TrackImpl (VeloraLibraryItemSource s, const char* i) : VeloraLibraryItem (s, i) {}
AlbumImpl::AlbumImpl (VeloraLibraryItemSource s, const char* i) : VeloraLibraryItem (s, i) {}
ArtistImpl::ArtistImpl (VeloraLibraryItemSource s, const char* i) : VeloraLibraryItem (s, i) {}
GenreImpl::GenreImpl (const char* i) : VeloraLibraryItem (i) {}
PlaylistImpl::PlaylistImpl (VeloraLibraryItemSource s, const char* i) : VeloraLibraryItem (s, i) {}
MoodImpl::MoodImpl (const char* i) : VeloraLibraryItem (static_cast<VeloraLibraryItemSource> (3), i) {}

Track::~Track() = default;
Album::~Album() = default;
Artist::~Artist() = default;
Genre::~Genre() = default;
Playlist::~Playlist() = default;
Mood::~Mood() = default;

// Each item is destroyed through its virtual destructor, so the implementation's members go too.
void Track::Release()
{
    delete this;
}
void Album::Release()
{
    // The album holds plain pointers to its tracks, so they outlive this call and need their own
    // Release.
    delete this;
}
void Artist::Release()
{
    delete this;
}
void Genre::Release()
{
    delete this;
}
void Playlist::Release()
{
    delete this;
}
void Mood::Release()
{
    delete this;
}

Track* Track::getTrack (VeloraLibraryItemSource source, const char* id)
{
    return new TrackImpl (source, id);
}
Track* Track::getTrack (const char* id)
{
    // Gives the same item as the other overload called with source 0.
    return new TrackImpl (static_cast<VeloraLibraryItemSource> (0), id);
}
Album* Album::getAlbum (VeloraLibraryItemSource source, const char* id)
{
    return new AlbumImpl (source, id);
}
Artist* Artist::getArtist (VeloraLibraryItemSource source, const char* id)
{
    return new ArtistImpl (source, id);
}
Genre* Genre::getGenre (const char* id)
{
    return new GenreImpl (id);
}
Playlist* Playlist::getPlaylist (VeloraLibraryItemSource source, const char* id)
{
    return new PlaylistImpl (source, id);
}
Mood* Mood::getMood (const char* id)
{
    return new MoodImpl (id);
}
