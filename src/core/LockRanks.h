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
// VeloraRemoteManager::m_downloadLock: one purchase added at a time, held across its service
// requests; then the user lock and the download manager's locks.
constexpr int kRemoteDownloadAdd = 2600;
// VeloraRemoteManager::m_userLock: the purchases user's credentials; login, stored login and
// logout hold it across their service request and switch the download queue's user under it.
constexpr int kRemoteTavoUser = 2610;

// src/tavo: 3000..3299 (the download manager's model is written in tavo/CDownloadManager.h)
// CDownloadManager::m_instancesLock: which instances are listed and a request's whole verb on
// them; an instance may be deleted (its thread waited for) under it. Download threads never take it.
constexpr int kDownloadInstances = 3000;
// CDownloadManager::m_gateLock: the start gate (running count and move to running in one step).
constexpr int kDownloadGate = 3010;
// CDownloadManager::m_saveLock: one queue-file write at a time.
constexpr int kDownloadSave = 3020;
// CDownloadManager::m_listLock: the instance list for walks from download threads and the save.
constexpr int kDownloadList = 3030;
// CDownloadInstance::m_itemsLock: an instance's item list.
constexpr int kDownloadInstanceItems = 3100;
// CDownloadInstance::m_textLock: an instance's folder texts and user copy.
constexpr int kDownloadInstanceTexts = 3110;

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
constexpr int kLibraryTidalWriter = 4650;  // m_posterLock, m_removerLock, m_trackRemoverLock: a catalogue writer aimed,
                                           // handed its private copy and started (the tree lock under it)
constexpr int kLibraryTree = 4700;         // m_treeLock: the library tree, every node, list and filed track
constexpr int kLibraryCacheFile = 4800;    // m_fileLock: the cache file's writers (the tree lock held)

// src/engine: 5000..5999 (the player's model is written in engine/CMirelFilePlayerAudioProcessor.h).
// The audio thread takes none of these. They come after the library's: a thread that holds one
// asks nothing of the library (it copies what it needs, lets go, then asks).
// getAudioDeviceLock() (engine/CDeviceManager.h; the player's getDeviceLock()): the open device closed
// and re-opened (a track's rate on the timer, a device chosen in the program or the settings panel)
// or the devices listed again (a request); the device manager's calls run under it.
constexpr int kPlayerDevice = 5000;
// CDeviceManager's scan lock: one scan of a separate set of device types at a time (a request's
// refresh, the output list, the start-up); JUCE's types are asked under it, none of ours.
constexpr int kDeviceScan = 5010;
// CMirelFilePlayerAudioProcessor::m_lock (getLock()): the player's list, its selection and its read
// threads; taken by the message thread, the timer, the read threads and the bridge's requests.
constexpr int kPlayerList = 5100;
// CAudioThreadPublisher::m_publishLock: the parameter writes handed over by the audio thread, made
// on the service thread (a discard comes from under kPlayerList).
constexpr int kPlayerPublish = 5200;
// The read threads' registry (CAudioFileReadThread::wakeReadersOf), woken from under kPlayerList.
constexpr int kPlayerReaders = 5300;
// CMirelFilePlayerAudioProcessor::m_deviceRatesLock: the rates the output device offers.
constexpr int kPlayerDeviceRates = 5400;

// src/media: 6000..6499

// src/dsp: 6500..6999
// MLMEQAudioProcessor::m_presetsLock: the equaliser's preset list and the presets' values, as
// request threads copy them and the message thread adds or rewrites one; nothing called under it.
constexpr int kEqualiserPresets = 6500;

// src/core: 7000..7999

// src/platform: 8000..8999
// JackAudioDevice::m_clientLock: the device's JACK client and its ports, opened and closed (a
// request choosing an output, the message thread) and asked for their latency (a player being
// prepared, under the engine's locks and JUCE's callback and player locks). Only the JACK library is
// called under it: the device's callback is stopped before it is taken, never under it.
constexpr int kJackClient = 8000;

// Leaves: locks around a few fields, under which nothing else is locked or called.
constexpr int kLeaf = 9000;
} // namespace LockRank
