#pragma once

#include "core/ParamDescriptor.h"

/** The values through which the library objects signal selections and status. Each new track list,
    playlist collection and the playlist manager builds its set from its table (plain build). */

/** 0 "Selected Track", 1 "Playing Track" (positions, -1 for none), 2 "Selected Track from
    processBlock", 3 "Selected Track play now" (flags). */
extern const ParamDescriptor kTrackListNotifyTable[4];
/** 0 "Selected Playlist" (the selected entry of a collection, -1 for none). */
extern const ParamDescriptor kPlaylistNotifyTable[1];
/** 0 "Done Scanning", 1 "Remote Calling" (flags). */
extern const ParamDescriptor kLibraryNotifyTable[2];
