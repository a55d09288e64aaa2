#pragma once

#include "CVLXTrackScannerTidal.h"

/** Small helpers the parts of the catalogue scanner share; not for use outside this folder. */
namespace tidalscanner
{
bool isErrorStatus (int status);

/** The catalogue's busy state and progress, shown by whoever registered the status sink. */
void reportStatus (bool busy, double progress);

// Artwork links of new records (only when linkArtwork is set and a linker is registered)
void linkTrackArtwork (CTrack* track, bool linkArtwork);
void linkListArtwork (CTrackList* list, bool linkArtwork);
void linkCollectionArtwork (VLXPlaylistCollection* collection, bool linkArtwork);

/** A new catalogue list as every builder makes it: read from the catalogue and available. */
CTrackList* newCatalogueList (const juce::String& title, const juce::String& artworkUrl,
                              const juce::String& description, int numberOfTracks, int duration);

// Adding to a node the message thread may be showing while the request thread fills it
void appendList (VLXPlaylistCollection* collection, CTrackList* list);
void appendChild (VLXPlaylistCollection* parent, VLXPlaylistCollection* child);
void appendTrack (CTrackList* list, CTrack* track);

/** What a scanner reads of a node between its requests, read at once under the tree's lock:
    other request threads file into the same nodes, and the cache saver walks them. */
struct Paging
{
    int held = 0;   // the node's items: child nodes, lists or tracks, as asked
    int total = 0;  // m_totalNumberOfItems
    int offset = 0; // m_scannerOffset
};
enum class HeldItems
{
    childNodes,
    lists,
    childNodesElseLists // the child nodes, or the lists when it has no child node
};
Paging pagingOf (const VLXPlaylistCollection& node, HeldItems items);
Paging pagingOf (const CTrackList& list);
/** A genre's facts, under which its pages are asked for and filed, copied out under the lock. */
struct GenreFacts
{
    juce::String path, name, artworkUrl, description;
};
/** Under the tree's lock: the facts of the genre at selected and its child in each mirror node
    (null where a mirror holds no child there); false when genres holds no genre at selected. */
bool selectedGenre (const VLXPlaylistCollection& genres, const VLXPlaylistCollection& playlists,
                    const VLXPlaylistCollection& albums, int selected, GenreFacts& facts,
                    VLXPlaylistCollection*& playlistsChild, VLXPlaylistCollection*& albumsChild);
/** Moves a node's or a list's paging offset, under the filing lock. */
void setScannerOffset (VLXPlaylistCollection& node, int offset);
void setScannerOffset (CTrackList& list, int offset);
} // namespace tidalscanner
