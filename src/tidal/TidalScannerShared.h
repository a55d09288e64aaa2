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
} // namespace tidalscanner
