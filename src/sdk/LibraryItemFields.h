#pragma once

// The members of each library item's JSON object, in one place for both ways an answer is made:
// as JSON values (the status sections and most answers) and as text written directly (the
// local-library page). Each item lists its members in ascending order of their names, the order
// the JSON values keep, so that a writer that emits them as given makes the same bytes.
//
// A sink offers: text (name, string), number (name, int), flag (name, bool) for "1"/"0",
// artwork (name, path, artwork id), and list (name, items) for the nested tracks or albums.

#include "VeloraLibraryItem.h"

#include <vector>

template <class Item> struct LibraryItemImpl;
template <> struct LibraryItemImpl<Track>
{
    using type = TrackImpl;
};
template <> struct LibraryItemImpl<Album>
{
    using type = AlbumImpl;
};
template <> struct LibraryItemImpl<Artist>
{
    using type = ArtistImpl;
};
template <> struct LibraryItemImpl<Playlist>
{
    using type = PlaylistImpl;
};
template <> struct LibraryItemImpl<Genre>
{
    using type = GenreImpl;
};
template <> struct LibraryItemImpl<Mood>
{
    using type = MoodImpl;
};

/** Calls use with each item the SDK made, in order; null items and items made outside the SDK
    are skipped. */
template <class Item, class Use> void forEachLibraryItem (const std::vector<Item*>& items, Use use)
{
    for (Item* item : items)
        if (item != nullptr)
            if (auto* impl = dynamic_cast<typename LibraryItemImpl<Item>::type*> (item))
                use (*impl);
}

template <class Sink> void describeItem (const TrackImpl& t, Sink& s)
{
    s.text ("albumid", t.getAlbumID());
    s.text ("albumname", t.getAlbumName());
    s.text ("artistid", t.getArtistID());
    s.text ("artistname", t.getArtistName());
    s.text ("artwork", t.getArtworkPath());
    s.artwork ("artworkdata", t.getArtworkPath(), t.getArtworkID());
    s.flag ("available", t.getAvailable());
    s.number ("discNumber", t.getDiscNumber());
    s.number ("duration", t.getDuration());
    s.text ("fileType", t.getFileType());
    s.text ("id", t.getID());
    s.text ("info", t.getInfo());
    s.text ("libraryLocation", t.getLibraryLocation());
    s.text ("name", t.getTrackName());
    s.number ("sampleRate", t.getSampleRate());
    s.number ("source", static_cast<int> (t.getSource()));
}

template <class Sink> void describeItem (const AlbumImpl& a, Sink& s)
{
    s.text ("artistid", a.getArtistID());
    s.text ("artistname", a.getArtistName());
    s.text ("artwork", a.getArtworkPath());
    s.artwork ("artworkdata", a.getArtworkPath(), a.getArtworkID());
    s.flag ("available", a.getAvailable());
    s.number ("duration", a.getDuration());
    s.text ("id", a.getID());
    s.text ("info", a.getInfo());
    s.text ("libraryLocation", a.getLibraryLocation());
    s.text ("name", a.getAlbumName());
    s.number ("source", static_cast<int> (a.getSource()));
    s.number ("trackcount", a.getTrackCount());
    s.list ("tracks", a.getTracks());
}

template <class Sink> void describeItem (const ArtistImpl& a, Sink& s)
{
    s.number ("albumcount", a.getAlbumCount());
    s.list ("albums", a.getAlbums());
    s.text ("artwork", a.getArtworkPath());
    s.artwork ("artworkdata", a.getArtworkPath(), a.getArtworkID());
    s.flag ("available", a.getAvailable());
    s.text ("id", a.getID());
    s.text ("info", a.getInfo());
    s.text ("libraryLocation", a.getLibraryLocation());
    s.text ("name", a.getArtistName());
    s.number ("source", static_cast<int> (a.getSource()));
}

template <class Sink> void describeItem (const PlaylistImpl& p, Sink& s)
{
    s.text ("artwork", p.getArtworkPath());
    s.artwork ("artworkdata", p.getArtworkPath(), p.getArtworkID());
    s.flag ("available", p.getAvailable());
    s.number ("duration", p.getDuration());
    s.text ("id", p.getID());
    s.text ("info", p.getInfo());
    s.text ("libraryLocation", p.getLibraryLocation());
    s.text ("name", p.getPlaylistName());
    s.number ("source", static_cast<int> (p.getSource()));
    s.number ("trackcount", p.getTrackCount());
    s.list ("tracks", p.getTracks());
}
