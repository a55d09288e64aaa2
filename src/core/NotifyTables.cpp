/*
 * Defines the start values of the library objects' notification sets as variants and strings
 * constructed at start-up, so another source file's static objects must not read them during their
 * own construction.
 */
#include "core/NotifyTables.h"

namespace
{
// 2^32 - 1, the bound of positions and sample counts in the tables (not the largest 64-bit value).
const juce::var kMaxPosition ((juce::int64) 4294967295LL);
} // namespace

// The plain build reads only the Id, names and default of a row; the bounds do not limit the
// content.
const ParamDescriptor kTrackListNotifyTable[4] = {
    { 0, "Selected Track", "Selected Track", -1, -1, kMaxPosition },
    { 1, "Playing Track", "Playing Track", -1, -1, kMaxPosition },
    { 2, "Selected Track from processBlock", "Selected Track from processBlock", 0, 0, (juce::int64) 1 },
    { 3, "Selected Track play now", "Selected Track play now", 0, 0, (juce::int64) 1 },
};

const ParamDescriptor kPlaylistNotifyTable[1] = {
    { 0, "Selected Playlist", "Selected Playlist", -1, -1, kMaxPosition },
};

const ParamDescriptor kLibraryNotifyTable[2] = {
    { 0, "Done Scanning", "Done Scanning", 0, 0, (juce::int64) 1 },
    { 1, "Remote Calling", "Remote Calling", 0, 0, (juce::int64) 1 },
};
