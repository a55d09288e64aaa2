#pragma once

#include "library/LibraryServices.h"

namespace harbell::test
{
/** An artwork store with only its default pictures: it finds and keeps nothing, so every track,
    album, playlist and artist gets the default picture of its kind. */
class DefaultArtworkStore : public CLibraryArtworkStore
{
public:
    void saveToFile (const juce::String&) override {}
    void clearArtwork (const juce::String&) override {}
    CLibraryArtworkPaths findArtwork (int, const juce::String&, const juce::String&, const juce::String&) override
    {
        return {};
    }
    CLibraryArtworkPaths addEmbeddedArtwork (const juce::MemoryBlock&, int, const juce::String&, const juce::String&,
                                             const juce::String&) override
    {
        return {};
    }
    juce::String getDefaultTrackArtPath() override { return "/art/DefaultTrackArt.png"; }
    juce::String getDefaultAlbumArtPath() override { return "/art/DefaultAlbumArt.png"; }
    juce::String getDefaultPlaylistArtPath() override { return "/art/DefaultPlaylistArt.png"; }
    juce::String getDefaultArtistArtPath() override { return "/art/DefaultArtistArt.png"; }
};
} // namespace harbell::test
