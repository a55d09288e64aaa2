#pragma once

#include "library/VLXPlaylistManager.h"

#include <juce_core/juce_core.h>

namespace libtest
{
/** Sets XDG_CONFIG_HOME to a new empty folder, so the cache file lives there. */
juce::File useFreshConfigFolder();

/** A track with the given texts; the file is a path that does not exist. */
std::shared_ptr<CTrack> makeTrack (const juce::String& title, const juce::String& artist, const juce::String& album,
                                   int trackIndex);

/** Builds "Local Music" with "Local Tracks", "Local Artists" (one artist node per artist, an
    album list per album) and "Local Albums" (the album lists again) for numTracks tracks,
    tracksPerAlbum to an album and albumsPerArtist to an artist. Every track appears three times
    (deep copies with the same uuid). Returns the "Local Music" node, appended to the manager's
    top level. */
VLXPlaylistCollection* buildLocalMusic (VLXPlaylistManager& manager, int numTracks, int tracksPerAlbum,
                                        int albumsPerArtist);

/** Writes a tiny silent WAV file (44.1 kHz, 16 bits, mono) there, making its folders. */
juce::File writeTinyWav (const juce::File& file);

/** A set of tags from (name, value) pairs given in UTF-8. */
std::unique_ptr<CMetadataSet> makeSet (std::initializer_list<std::pair<const char*, const char*>> pairs);

/** Files the sets into "Local Music" in one batch, as adding files does. */
void fileBatch (VLXPlaylistManager& manager, const std::vector<CMetadataSet*>& sets);

/** A text of 0 to lengths - 1 characters drawn from the alphabet. */
juce::String randomText (juce::Random& random, const juce::String& alphabet, int lengths);

/** A text form of the whole tree: every node, list and track with its fields, for comparing. */
juce::String describeTree (const std::vector<VLXPlaylistCollection*>& roots);
} // namespace libtest
