#pragma once

/** The one order in which the program's own locks are taken: every lock that guards state reached
    from more than one thread is a CRankedLock with a rank from this table. A thread may only take
    a lock whose rank is HIGHER than that of every lock it already holds (taking again a lock it
    holds is fine: the locks are recursive). Two locks of one rank (two lists' locks, say) are
    never held together by a blocking take. Tests run with the order checked (CRankedLock.h): a
    take against this order aborts the test with both locks named.

    Ranks grow down the layers: a caller in an upper layer holds its lock and calls down, so the
    upper layer's locks come first (lower numbers). A lower layer that calls up while holding its
    own lock (a listener, a progress callback) breaks the order, and that is what the check finds.
    Each subsystem has a block of numbers; within it, leave gaps so that a new lock can go between
    two others without renumbering. One line per lock: its rank, and in the comment which object
    it guards and what may be called while it is held. */
namespace LockRank
{
// src/app: 1000..1999

// src/remote: 2000..2999

// src/tavo: 3000..3299

// src/tidal: 3300..3599

// src/importers: 3600..3999

// src/library: 4000..4999 (VLXPlaylistManager; its header tells the model). A node's or a list's own
// m_lock is not ranked: it is taken only inside kLibraryTree (or on a private copy).
constexpr int kLibraryFolderScan = 4100;   // m_scanLock: one folder scan on the shared scanner, whole scan
constexpr int kLibraryLocalMusic = 4200;   // m_localMusicLock: building and filing scanned/imported tracks
constexpr int kLibraryPageLoader = 4300;   // m_pageLoaderLock: a catalogue page load, across its requests
                                           // (on the message thread it pumps: the callback runs under it)
constexpr int kLibraryCallback = 4400;     // m_callbackLock: the change callback (and killTidalSearch)
constexpr int kLibraryTidalThreads = 4500; // m_tidalThreadLock: stopping and replacing catalogue threads
constexpr int kLibrarySearch = 4600;       // m_searchLock: the catalogue search scanner
constexpr int kLibraryTree = 4700;         // m_treeLock: the library tree, every node, list and filed track
constexpr int kLibraryCacheFile = 4800;    // m_fileLock: the cache file's writers (the tree lock held)

// src/engine: 5000..5999

// src/media: 6000..6499

// src/dsp: 6500..6999

// src/core: 7000..7999

// src/platform: 8000..8999

// Leaves: locks around a few fields, under which nothing else is locked or called.
constexpr int kLeaf = 9000;
} // namespace LockRank
