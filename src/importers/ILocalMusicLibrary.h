#pragma once

// What the import side needs of the music library, which sits above it: the library implements
// these, the importers call them.

#include "core/CCoreServices.h"
#include "core/CMetadataSet.h"
#include "core/CRankedLock.h"
#include "core/CTrackList.h"
#include "core/LockRanks.h"

#include <juce_core/juce_core.h>

#include <vector>

/** The local part of the library tree as the iTunes import fills it: "Local Music" (39) with
    its list "Local Tracks" (40) and its collection "Local Playlists" (44). */
class ILocalMusicLibrary : public CLibraryProgress
{
public:
    /** Sets the status text (and the message of a progress window when one is open). */
    virtual void setStatusText (const juce::String& text) = 0;

    /** Held around turning tag sets into tracks and filing them (the folder scan holds it too). */
    virtual CRankedLock& getTrackBuildingLock() = 0;
    /** The lock that guards the tree for its readers. */
    virtual CRankedLock& getLibraryLock() = 0;

    /** "Local Music" > "Local Tracks", created when missing. */
    virtual CTrackList* getOrCreateLocalTracks() = 0;

    /** One track per set, in order, appended to list; sets' pictures become artwork. */
    virtual bool createTrackFromMetadata (std::vector<CMetadataSet*>& sets, CTrackList* list, bool reportStatus) = 0;
    /** Files the list's tracks under "Local Music" (tracks, artists, albums). */
    virtual void insertTracksIntoLocalMusic (CTrackList* list, bool rebuild) = 0;

    /** The first list of "Local Playlists" with that name, or null. */
    virtual CTrackList* findLocalPlaylist (const juce::String& name) = 0;
    /** Removes and deletes the list of "Local Playlists" whose uuid text is given. */
    virtual void deleteLocalPlaylist (const juce::String& uuid) = 0;
    /** Appends the list to "Local Playlists" (created when missing); the library takes it. */
    virtual void appendLocalPlaylist (CTrackList* list) = 0;

    /** Sets both library-changed flags, so the next library save writes the tree. */
    virtual void markLibraryChanged() = 0;
};
