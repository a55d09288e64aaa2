#pragma once

#include "core/CCoreServices.h"
#include "core/CMirelError.h"
#include "core/CParamSet.h"
#include "core/CParamSetListener.h"
#include "core/CRankedLock.h"
#include "core/LockRanks.h"
#include "library/CLibraryEngineLink.h"
#include "library/LibraryServices.h"
#include "library/LibraryTidalServices.h"
#include "library/VLXPlaylistCollection.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class CMirelFilePlayerAudioProcessor;
class CSaveCacheThread2;
class CLoadCacheThread;
class CTidalLoadArtistsThread;
class CTidalLoadAlbumsThread;
class CTidalGenrePageThread;
class VLXPlaylistManager;

/** An unsaved-changes flag of the library. Setting it (to anything but 0) counts a change, and the
    library's saver writes the cache file a moment after the last change; 0 only lowers the flag. */
class CLibraryChangeFlag
{
public:
    explicit CLibraryChangeFlag (VLXPlaylistManager& owner) : m_owner (owner) {}
    CLibraryChangeFlag (const CLibraryChangeFlag&) = delete;
    CLibraryChangeFlag& operator= (int value);
    CLibraryChangeFlag& operator= (const CLibraryChangeFlag&) = delete;
    CLibraryChangeFlag& operator++();
    operator int() const { return m_value.load(); }
    int load() const { return m_value.load(); }

private:
    VLXPlaylistManager& m_owner;
    std::atomic<int> m_value{ 0 };
};

/** The music library: the top-level nodes of the library tree, the cache file that keeps them
    between runs, the threads that load, save and fill them, the status of that work, and the
    operations through which the rest of the program finds, searches, edits and plays them.

    Ownership and locking of the tree (every thread follows this; the tests check the lock order).

    Who owns what. The manager owns the top-level nodes (m_rootCollections); a node owns its child
    nodes, its track lists and its loose tracks; a list owns its place in the tree, and holds its
    tracks by shared pointer (CTrackPtr). Any thread that holds m_treeLock may take a node or a list
    out of the tree and free it at once (a playlist deleted, a reload, a clear, a search dropped).

    One lock guards the tree: m_treeLock (recursive). It guards m_rootCollections, every node's and
    every list's child vectors and fields, and the fields of every track a list of the tree holds
    (a filed track changes after filing only in its artwork paths, written under it; an edit of
    its other fields, as an album's new name or artist, puts an edited copy in its place), and the
    change stamp of the local albums and playlists (getLocalListsStamp), raised in the same hold
    as each change of those lists, so that one reading under the lock sees both or neither. The view
    members (m_currentCollection, m_viewCollections...) belong to the message thread, but the nodes
    they point at do not: the message thread, too, walks and reads the tree only under m_treeLock
    (m_callbackLock, held by its change callback, guards no node), and a node's children are found
    and added in one hold of it (getOrCreateCollection, the scanners' find-or-add). A node outside
    any manager's tree (a scanner's private node) has a lock of its own (treeLockOf); a list, which
    has no link to its manager, takes the tree lock of the program's library (one manager per
    program: another is made only to read a cache file on one thread). An item's own
    m_lock (CPlaylistItem) guards nothing the tree lock does not: it is taken only with the tree
    lock already held (ScopedFilingLock takes both, in that order), never on its own.

    How another thread reads. A pointer into the tree is valid only while the tree lock that made
    it is held; the finders' raw pointers never leave that lock and are never handed to another
    thread. A reader copies out what it needs under the lock: snapshotOf makes a list's copy whose
    fields are its own and whose tracks are shared (a shared track stays alive after the tree drops
    it), pageCopyOf the same without the notification values, for pages; a track is copied; a
    node is described by values (and copies of its lists). The remote bridge reads the tree only
    that way (RemotePlaylistLibrary), and acts on it only through ids.
    A worker that lets go of the lock for a network load (the catalogue loaders and load threads)
    keeps no pointer across it: it works on a private copy and, under the lock again, finds its
    target again (holdsTrackList/holdsCollection, or by name and position, and the same uuid)
    before it writes back; a target that went meanwhile gets nothing.

    The one lock order (outermost first; a thread holding a lock takes only locks below it; the
    ranks are in core/LockRanks.h and the tests check them):
      1. m_scanLock           one folder scan at a time on the shared local scanner
      2. m_localMusicLock     building and filing scanned or imported tracks
      3. m_pageLoaderLock     a catalogue page load, held across its network requests; runs that
                              free catalogue nodes take it too. On the message thread a load
                              keeps delivering messages while it waits, so the change callback
                              (and what it takes) may run under it
      4. m_callbackLock       the change callback (message thread), and killTidalSearch
      5. m_tidalThreadLock    stopping and replacing the catalogue request threads
      6. m_searchLock         the catalogue search scanner
      7. a writer's lock      m_posterLock, m_removerLock, m_trackRemoverLock: one catalogue
                              writer aimed, handed its copy and started (prepareWriter); never
                              two at once, and no wait for a thread under it
      8. m_treeLock           the tree
      9. an item's m_lock     a node or list of the tree, only inside the tree lock
     10. m_fileLock           the cache file's writers (called with the tree lock held)
     11. the player's lock    CMirelFilePlayerAudioProcessor::getLock(), the engine's: a thread
                              that holds it asks nothing of the library (the bridge copies what
                              it needs of the player's list, lets go, then asks for pictures)
     12. m_textLock           the status texts and stamps (a leaf)
    No library lock is held while waiting for the message thread, and every wait for a thread is
    bounded. Workers report by a change broadcast, handled on the message thread in
    changeListenerCallback. The status fields are single atomic values (texts under m_textLock).

    The folder scanner (m_localFileScanner) is shared: addFolderToLibrary holds m_scanLock for a
    whole scan, so a second scan waits kScanWaitMs and is then refused, and never empties the lists
    or results of the scan that runs. A catalogue request thread is aimed at new targets only after
    its previous run has ended; one that outlasts its bounded stop is left alone.

    Saving. The change flags (CLibraryChangeFlag) count every change; the one background saver
    (m_saveThread, made with the manager and kept until its end, so its pointer never changes while
    other threads read it) writes the whole tree under the tree lock a moment after the last
    change. Its own small mutex guards only its schedule; it is taken with the tree lock held (a
    flag set inside the lock) and never the other way round. */
class VLXPlaylistManager : public juce::ChangeBroadcaster,
                           public juce::ChangeListener,
                           public CParamSetListener,
                           public CLibraryProgress
{
public:
    VLXPlaylistManager();
    ~VLXPlaylistManager() override;

    //==============================================================================
    // Life cycle
    void initialise();
    virtual CMirelError createParameters (CMirelError& error);
    void setFilePlayerProcessor (CMirelFilePlayerAudioProcessor* player);
    CMirelFilePlayerAudioProcessor* getFilePlayerProcessor() const { return m_filePlayerProcessor; }
    void shutdown (const juce::String& source, bool save);
    /** Stops every thread of the library (bounded waits). With letGo the manager also stops
        listening to them and deletes the per-request ones, which asks for the message thread from
        another thread; without it the threads are only stopped and waited for, which the quit
        does off the message thread before its save (a later call with letGo then waits for none). */
    void stopAllThreads (bool letGo = true);
    bool waitForTidalThreads();
    void clearLibrary (const juce::String& source, bool reinitialise);
    void clearAllCollections();
    void clearLocalCollections();
    void clearTidalCollections();
    bool isWorking();
    /** Something the cache file does not hold yet: additions, edits, deletions or streaming
        answers made since the last save that wrote. */
    bool hasUnsavedChanges() const
    {
        return m_libraryModified != 0 || m_tidalChanged.load() || m_changeGeneration.load() != m_savedGeneration.load();
    }
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void parameterChanged (int, juce::Value&) override {}

    /** The subsystems above hand their objects over here (null to take them back). */
    void setFileScanner (CLibraryFileScanner* scanner) { m_localFileScanner = scanner; }
    /** Makes a private scanner for reading single files (downloads, a chosen file). */
    using FileScannerFactory = std::function<std::unique_ptr<CLibraryFileScanner>()>;
    void setFileScannerFactory (FileScannerFactory factory) { m_fileScannerFactory = std::move (factory); }
    CLibraryFileScanner* getFileScanner() const { return m_localFileScanner; }
    void setArtworkStore (CLibraryArtworkStore* store);
    CLibraryArtworkStore* getArtworkStore() const { return m_artworkStore; }
    /** Makes the iTunes import thread (a juce::Thread that is also a juce::ChangeBroadcaster and
        broadcasts once when its run ends) for a library file. */
    using ITunesImporterFactory =
        std::function<std::unique_ptr<juce::Thread> (VLXPlaylistManager&, const juce::String&)>;
    void setITunesImporterFactory (ITunesImporterFactory factory) { m_iTunesImporterFactory = std::move (factory); }
    /** Stops an import that runs, asks for the library file (chooseITunesLibraryFile), empties
        the "iTunes" lists, runs the importer and waits for it, then re-links the user playlists;
        false when no file was chosen or no importer is available. */
    bool importITunesLibrary();
    /** The streaming client's worker threads this manager listens to (see changeListenerCallback). */
    struct StreamingWorkers
    {
        CLibraryStreamingWorker* tidalScanner = nullptr;
        CLibraryStreamingWorker* tidalScanner2 = nullptr;
        CLibraryStreamingWorker* playlistTrackScanner = nullptr;
        CLibraryStreamingWorker* artistAlbumScanner = nullptr;
        CLibraryStreamingWorker* multiScanner = nullptr;
        CLibraryStreamingWorker* tidalLoadAllThread = nullptr;
        CLibraryStreamingWorker* tidalArtistsThread = nullptr;
        CLibraryStreamingWorker* tidalAlbumsThread = nullptr;
    };
    /** The client's worker threads; they must outlive the manager (its destructor stops them) or be
        handed over again without them before they go. */
    void setStreamingWorkers (const StreamingWorkers& workers);

    //==============================================================================
    // Status and progress
    void setStatus (bool busy, double progress, const juce::String& text) override;
    void setTidalStatus (bool busy, double progress, const juce::String& text);
    /** The streaming catalogue's nodes changed: the next catalogue cache save writes them. */
    void setTidalModified() { m_tidalChanged = true; }
    void setStatusText (const juce::String& text);
    juce::String getStatusText() const;
    bool getStatus (const juce::String& source, double& progress, juce::String& text);
    bool isBusy() const { return m_busy.load(); }
    float getProgress (juce::String& text) override;
    /** What the progress query says once a job has ended: "Complete", or the end of the last folder
        scan when it left files out (which files, and why). */
    juce::String completeText() const;
    void cancelLoading (const juce::String& source);
    bool isTidalLoading();

    //==============================================================================
    // Cache file
    bool saveLibrary (bool withWindow);
    bool saveLibraryNow (const juce::String& source, bool bySource);
    void saveBySource (const juce::String& source);
    /** Writes every unsaved change now and waits for it (at most timeoutMs); true when the cache
        file holds the library afterwards (also when there was nothing to write). Any thread but
        the audio thread; the background saver writes when it runs, else the calling thread. */
    bool saveAndWait (int timeoutMs);
    /** A change of the library was made (the change flags call it): the background saver writes
        the cache file a moment after the last one. */
    void noteLibraryChange();
    /** Lets the background saver run (initialise turns it on; a shutdown of everything turns it
        off and ends the saver, bounded). */
    void enableBackgroundSave (bool on);
    void saveTidalCache();
    bool loadLibrary();
    bool loadFromFile (const juce::String& source, int mode);
    static juce::String getCacheFilePath (const juce::String& source);
    /** The user's application-data folder. */
    static juce::File getApplicationDataFolder();
    static juce::String getTidalArchiveMarkerPath();
    static bool isTidalArchiveInstalled();
    /** True when the last save of the local part failed (disk full, no permission); the library
        then stays marked modified. */
    bool lastSaveFailed() const { return m_lastSaveFailed.load(); }
    /** What the quit's last save did: whether the cache file holds the library; when it could not
        be written, why, and the file the library was kept in instead (none when no place took it). */
    struct QuitSave
    {
        bool saved = true;
        juce::String why;
        juce::File keptIn;
    };
    /** The quit's last save, once nothing changes the library any more (the bridge sealed, the
        downloads and the library's own threads stopped): ends the background saver, which writes
        what waits (bounded), then writes anything still unsaved. When the cache file cannot be
        written (a read-only or full disk, a folder that is not the user's), the whole tree is
        written to the first of keptLibraryPlaces that takes it: the next start reads the library
        from there, says so, and writes it to the cache file. Not on the message thread: it waits
        for the saver and writes files. */
    QuitSave saveForQuit();
    /** Where a library the quit could not save is kept, in the order tried: beside the cache's
        folder, in the settings folder, else the temporary folder (a name of this cache file's own). */
    static std::vector<juce::File> keptLibraryPlaces();
    /** Why the last load kept the cache file aside, or that it read a library kept elsewhere by
        the last quit; empty when it read the cache file. getStatusText says it while no other
        status is said, for kLoadNoticeMs from when it first did. */
    juce::String getLoadFailure() const;
    static constexpr int kLoadNoticeMs = 60000;

    /** Writes the whole tree (local and streaming parts, user playlists included) to the cache
        file: temporary file, fsync, rename. Call with m_treeLock held. Stops with false when
        thread (may be null) or m_cancel asks. */
    bool writeCacheFile (juce::Thread* thread, juce::ThreadWithProgressWindow* window, int firstProgress,
                         int lastProgress, bool honourCancel = true);
    /** Reads a cache file into new nodes without touching the tree; the nodes are handed over
        only when the file read through. Used by loadFromFile and the windowed reader. */
    struct CacheReadResult
    {
        bool fileFound = false;
        bool readable = false; // the file is a version 2 cache that parsed through
        bool cancelled = false;
        std::vector<std::unique_ptr<VLXPlaylistCollection>> nodes;
        juce::String error;
    };
    CacheReadResult readCacheFile (const juce::File& file, int limit, juce::Thread* thread);

    //==============================================================================
    // Tree building and finders. The two getOrCreate calls find or add under the tree lock (a
    // caller that keeps the pointer holds the lock around the call); the finders take no lock: call
    // them with the tree lock held.
    VLXPlaylistCollection* getOrCreateCollection (VLXPlaylistCollection* parent, const juce::String& name, int kind);
    static CTrackList* getOrCreateTrackList (VLXPlaylistCollection* parent, const juce::String& name, int kind);
    bool addRootCollection (const juce::String& name, int position);

    VLXPlaylistCollection* findCollectionByPlaylistId (int kind);
    VLXPlaylistCollection* findCollectionById (juce::String id);
    CTrackList* findTrackListByPlaylistId (int kind);
    CTrackList* findTrackListById (juce::String id);
    CTrackList* findTrackListOfTrack (juce::String trackUuid);
    CTrack* findTrackById (juce::String uuid);
    /** Marks every track of the library that plays this file unavailable (the player found it
        gone or unreadable), so that lists show it so; a rescan that reads the file again makes
        them available. Takes m_treeLock. */
    void markFileUnavailable (const juce::String& file);
    /** For a page of tracks a view lists: looks (outside every lock, at most kGoneFileChecks of
        them, only local tracks that are still available) whether each track's file is still there,
        and marks every track of the library that plays a file that is gone unavailable, as the
        player does when it finds one; so a file deleted from disk shows as missing in the view that
        lists it, not only once playing reaches it. Any thread; the number of gone files. */
    int markGoneFiles (const std::vector<CTrackPtr>& tracks);
    static constexpr int kGoneFileChecks = 2000;
    /** Marks every track of the library that plays one of these files unavailable (one walk of the
        tree under its lock); the lists' stamps and change flags say so. */
    void markFilesUnavailable (const std::set<juce::String>& files);
    VLXPlaylistCollection* findTidalSearch (const juce::String& searchText);

    /** A reader's copy of a list of the tree: its fields and parameter values copied, its track
        objects shared (a track stays alive while a copy holds it, whatever the tree does), no
        links into the tree. Call with m_treeLock held; the copy is the caller's own. */
    static std::shared_ptr<CTrackList> snapshotOf (const CTrackList& list);
    /** As snapshotOf without the parameter values (the copy has no notification values): for a
        reader that only answers with the list's facts and tracks, such as a page of albums. */
    static std::shared_ptr<CTrackList> pageCopyOf (const CTrackList& list);
    /** The same under the tree lock for a list found by finder (null when it finds none). */
    template <typename Finder> std::shared_ptr<CTrackList> snapshot (Finder&& finder)
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        const CTrackList* list = finder();
        return list != nullptr ? snapshotOf (*list) : nullptr;
    }

    /** True when the list (or node) is still in the tree: a worker that let go of the tree lock
        for a network load checks its target so before it writes back. Call with m_treeLock held. */
    bool holdsTrackList (const CTrackList* list) const;
    bool holdsCollection (const VLXPlaylistCollection* node) const;

    /** Runs f with m_treeLock held (the way other threads read or change the tree). */
    template <typename F> auto withTree (F&& f) -> decltype (f())
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        return f();
    }
    CRankedLock& getTreeLock() { return m_treeLock; }
    /** Held by each catalogue page loader for its whole load (the node it fills stays its own),
        and by the genre runs that refill the genres' "Playlists" and "Albums". Taken before the
        tree lock, never by the message thread. */
    CRankedLock& getPageLoaderLock() { return m_pageLoaderLock; }
    /** Held while tracks are built and filed into Local Music (an importer filing on its own
        thread takes it too). */
    CRankedLock& getLocalMusicLock() { return m_localMusicLock; }
    /** Number of top-level nodes. */
    int getNumRootCollections() const { return (int) m_rootCollections.size(); }
    /** The change stamp of the lists of "Local Albums" and "Local Playlists": raised, under
        m_treeLock, whenever one of those lists is added, removed or moved, or a name or artist of
        one is set, and when the tree is replaced or its local part cleared. Whatever a reader
        made of those lists (their order sorted by name) still holds while the stamp is the one it
        read along with them. Never 0. Call with m_treeLock held. */
    std::uint64_t getLocalListsStamp() const { return m_localListsStamp; }
    /** Raises that stamp: call with m_treeLock held, in the same hold as a change of those lists
        made outside the manager. */
    void noteLocalListsChanged() { ++m_localListsStamp; }

    //==============================================================================
    // Bridge-facing stamps and flags
    juce::String getTracksETag() const;
    juce::String getArtistsETag() const;
    juce::String getAlbumsETag() const;
    juce::String getPlaylistsETag() const;
    /** The time as the stamps hold it: seconds since 1970, as decimal text; never the same twice
        in a run (one past the last stamp when the clock has not moved on since). */
    static juce::String nowStamp();
    /** All four stamps renewed together (the library loaded, replaced or cleared): a remote's
        stamp from before names no list any more. */
    void renewLocalETags();
    /** "Done Scanning" (0) and "Remote Calling" (1); null before initialise. */
    CParamSet* getParams() const { return m_params.get(); }
    bool isRemoteCalling() const;

    /** Loads an album's tracks through the streaming client on the calling thread; returns when
        done. False without a client or without an album id. The list (or artist) is one of the
        tree, or the caller's own; with treeOnly, one the tree no longer holds (a pointer another
        thread found) is left alone. A list of the tree that leaves it during the load gets
        nothing. */
    bool loadAlbumTracks (CTrackList* list, bool treeOnly = false);
    bool loadArtistAlbums (VLXPlaylistCollection* artist, bool treeOnly = false);

    //==============================================================================
    // Streaming catalogue in the tree. Nothing here tests the feature switch except where noted;
    // the callers do. Every operation that would reach the service does nothing (and answers
    // false or an empty result) while no client is handed over.
    /** The catalogue client (null to take it back; it must outlive the manager or be taken back
        first). The manager listens to its embedded request threads from then on. */
    void setTidalClient (CLibraryTidalClient* client);
    CLibraryTidalClient* getTidalClient() const { return m_tidalClient; }
    /** A direct child by exact name (the tree's finders search the whole subtree); null when none. */
    static VLXPlaylistCollection* findChildCollection (VLXPlaylistCollection* parent, const juce::String& name);
    static CTrackList* findChildTrackList (VLXPlaylistCollection* parent, const juce::String& name);
    /** The feature switch: while it is off, nothing is asked of the service. */
    static bool isTidalEnabled();

    /** Loads one category node under "Tidal" with the first catalogue scanner (or the given one).
        Always true. */
    bool scanTidalCategory (int command, int offset, const juce::String& text, CLibraryTidalScanner* scanner);
    /** loadTidalCategory on the message thread; from another thread it waits for the message
        thread at most timeoutMs (false when it could not get it). */
    bool requestTidalCategory (int command, int offset, const juce::String& text, int timeoutMs = 10000);
    /** Loads a family of sibling categories with one multi-request scanner; the iTunes and local
        categories (nodekind::kITunesTracks, kLocalMusic, kLocalArtists, kLocalAlbums) are shown
        instead. Message thread (or its lock held). */
    bool loadTidalCategory (int command, int offset, const juce::String& text);
    bool selectITunesTrackList();
    bool showLocalCategory (int kind);
    /** Starts the load-everything thread; with wait, waits for its end and answers its result. */
    bool loadAllFromTidal (int mode, bool wait);
    bool checkTidalCategory (int kind, const juce::String& etag, int index);
    /** The multi scanner of the last category load (null when none). */
    CLibraryTidalScanner* getMultiScanner() const { return m_multiScanner.get(); }
    /** True while the multi scanner of the last category load still runs. */
    bool isCategoryLoading() const;
    /** Waits (not on the message thread) until the multi scanner of the last category load has
        ended; false after timeoutMs. */
    bool waitForCategoryLoad (int timeoutMs);

    // Load threads: each favourite artist's albums, each favourite album's and user playlist's
    // tracks, on private copies.
    bool loadArtistAlbumsInThread (VLXPlaylistCollection* artist);
    bool loadAlbumTracksInThread (CTrackList* list, juce::Thread* parent);
    CTidalLoadArtistsThread& getArtistsLoadThread() { return *m_tidalArtistsThread; }
    CTidalLoadAlbumsThread& getAlbumsLoadThread() { return *m_tidalAlbumsThread; }

    // View and selection (message thread)
    void selectCollection (VLXPlaylistCollection* collection, bool loadLists, bool play);
    void showNodes (const std::vector<VLXPlaylistCollection*>& collections, const std::vector<CTrackList*>& lists,
                    bool loadLists, bool play, bool keepMyAlbums);
    void scanGenre (const std::vector<VLXPlaylistCollection*>& collections, bool flag);
    void selectTrackList (CTrackList* list, bool play);
    void showTrackLists (const std::vector<CTrackList*>& lists, bool load, bool keepCollections, bool play,
                         bool keepMyTracks);
    CLibraryTidalScanner* getGenreScanner() const { return m_genreScanner.get(); }

    // Page loaders: return once the data is in the node
    /** Loads a catalogue list's tracks (or aims the track scanner at a list holding streamed
        tracks). The scanner fills a private copy; what it brought is filed back under the tree
        lock into list, when the tree still holds that list with the same uuid, or into list when
        it is the caller's own (not in the tree; it must stay alive for the call). A thread that
        let go of the lock that found a list of the tree calls loadTrackListById instead. */
    void loadTrackList (CTrackList* list, bool play, int offset);
    /** As loadTrackList for the tree's list with that uuid text; false when there is none. */
    bool loadTrackListById (const juce::String& id, bool play, int offset);
    void loadTidalAlbumInfo (CTrackList* list);
    bool loadTidalArtists (VLXPlaylistCollection* collection, int count);
    bool loadTidalTracks (CTrackList* list, int count);
    bool loadTidalLists (VLXPlaylistCollection* collection, int count);
    bool loadGenrePlaylists (VLXPlaylistCollection* collection, int count)
    {
        return loadTidalLists (collection, count);
    }
    bool loadGenreAlbums (VLXPlaylistCollection* collection, int count) { return loadTidalLists (collection, count); }
    /** The genre of that name under "Genres", and the child of kind nodekind::kGenrePlaylists or
        kGenreAlbums that holds that genre's lists; null when none. Each takes the tree lock itself; a
        caller that reads the node found holds the lock around the call and the read. */
    VLXPlaylistCollection* findGenre (const juce::String& genre);
    VLXPlaylistCollection* findGenreChild (int kind, const juce::String& genre);
    /** Loads a genre's child up to count lists on a thread of its own and shows it when the lists
        are in; returns at once. False (nothing asked) when child is no genre's child, the feature
        is off, or another genre's page is still loading. */
    bool loadGenrePageInThread (VLXPlaylistCollection* child, int count);
    bool loadTidalPath (VLXPlaylistCollection* collection, const juce::String& path);
    bool loadTidalGenres (VLXPlaylistCollection* collection) { return loadTidalPath (collection, {}); }

    // Catalogue search
    bool tidalSearch (const juce::String& text, const std::vector<int>& categories, int offset, bool wait);
    bool killTidalSearch();
    CLibraryTidalScanner* getSearchScanner() const { return m_searchScanner.get(); }

    // The user's playlists and favourites on the service
    bool createTidalPlaylist (VLXPlaylistCollection* parent, const juce::String& title, int position);
    CTrackList* createTidalPlaylistWithTracks (const juce::String& name, std::vector<CTrack*> tracks);
    bool addTracksToTidalPlaylist (CTrackList* playlist, std::vector<CTrack*> tracks, int position);
    bool copyTrackIntoList (CTrackList* list, CTrack* track, int position);
    void addPlaylistToMyPlaylists (CTrackList* list);
    void addTrackToMyTracks (CTrack* track);
    void addArtistToMyArtists (const juce::String& artistId);
    void addAlbumToMyAlbums (const juce::String& albumId);
    void removeCollectionFromMyTidal (VLXPlaylistCollection* collection);
    void removeTrackListFromMyTidal (CTrackList* list);
    void removeTrackFromMyTracks (CTrack* track);
    /** Waits for the writer's thread (not on the message thread); false after timeoutMs. */
    bool waitForTidalWriter (int timeoutMs);

    //==============================================================================
    // Playing playlist and navigation (part 2)
    /** list: a list of the tree (found under the tree lock the caller still holds, or one the
        caller's completion keeps) or the caller's own copy; it is read only under the tree lock. */
    bool setPlayingPlaylist (CTrackList* list, int trackIndex, bool play, bool direct);
    /** The same for the tree's list of that uuid, found and read in one hold of the tree lock: for
        callers that hold only the id (a pointer found earlier may have been freed since). */
    bool setPlayingPlaylistById (const juce::String& id, int trackIndex, bool play, bool direct);
    CTrackList* getPlayingTrackList();

    // Artwork of library items: a web address or an image file, falling back to the items
    // beneath and at last to the artwork store's default pictures; repairs the stored paths.
    juce::String getTrackArtworkPath (CTrack* track, bool thumbnail);
    /** getTrackArtworkPath of each track (none null), in order, with one hold of the tree lock to
        read them all (a page asks it of a hundred tracks at once). */
    std::vector<juce::String> getTrackArtworkPaths (const std::vector<CTrack*>& tracks, bool thumbnail);
    juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail);
    /** getTrackListArtworkPath of each list, in order, reading the lists' fields in one hold of the
        tree lock and the tracks of those without a cover of their own in one more (a page asks
        it of a hundred albums at once). */
    std::vector<juce::String> getTrackListArtworkPaths (const std::vector<CTrackList*>& lists, bool album,
                                                        bool thumbnail);
    juce::String getCollectionArtworkPath (VLXPlaylistCollection* collection, bool thumbnail);
    /** What a collection's picture is worked out from, read under the tree lock: its web address,
        its own picture and copies of its lists (tracks shared). */
    struct CollectionArtwork
    {
        juce::String uuid, url, path;
        std::vector<std::shared_ptr<CTrackList>> lists;
    };
    CollectionArtwork collectionArtworkOf (const VLXPlaylistCollection& collection, bool thumbnail);
    /** getCollectionArtworkPath's answer from what was read, asking the disk without the tree lock
        (call it without the lock held); a picture found among the lists is kept in the tree's
        collection of that uuid. */
    juce::String resolveCollectionArtwork (const CollectionArtwork& artwork);

    /** The record the iTunes file chooser fills. */
    struct ITunesFileChoice
    {
        juce::String path;
        bool chosen = false;
    };
    /** Shows the chooser for the iTunes library file (message thread); always 0. */
    static int iTunesFileChooserCallback (ITunesFileChoice* record);
    /** Asks for the iTunes library file on the message thread; true when one was chosen (it is
        then stored in the settings). */
    bool chooseITunesLibraryFile();
    /** How a file is asked for: title, start folder, pattern; true with the chosen path. The
        default shows the native chooser when there is a display and answers false otherwise. */
    using FileChooserFunction =
        std::function<bool (const juce::String&, const juce::File&, const juce::String&, juce::String&)>;
    static void setFileChooserFunction (FileChooserFunction chooser);
    static FileChooserFunction& fileChooserFunction();
    /** Starts the program that hands a file to the other library, without waiting for it; false
        when it could not be started. The default runs "AddToITunes.sh" beside the program. */
    using AddToITunesLauncher = std::function<bool (const juce::String& file)>;
    void setAddToITunesLauncher (AddToITunesLauncher launcher) { m_addToITunesLauncher = std::move (launcher); }

    //==============================================================================
    // Adding music
    /** Turns metadata sets into tracks appended to output; refuses files below 44.1 kHz and files
        in a trash folder. Always true. */
    bool createTrackFromMetadata (const std::vector<CMetadataSet*>& sets, CTrackList* output, bool reportProgress);
    /** What filing learnt of the natural order of "Local Tracks", "Local Artists" and "Local
        Albums", so that a batch need not check every name of a large library again. A list's
        record holds while it has the same entries (the same objects in the same order: any
        entry added, removed or moved changes its fingerprint) and no change of the local music
        went by since: every change calls dropLocalSearchResults, which counts them (an edit may
        rename an entry in place), and a load from the cache counts too. Read and written under
        m_treeLock. */
    struct FilingOrderRecord
    {
        const void* list = nullptr; // null: nothing known
        std::uint64_t fingerprint = 0;
        unsigned changes = 0;
    };
    /** Files the input's tracks (copies) into "Local Music"; the "Local Artists" node, or null
        when cancelled. Takes m_treeLock. */
    VLXPlaylistCollection* insertTracksIntoLocalMusic (CTrackList* input);
    void assignArtistArtwork (CTrackList* tracks, int index, VLXPlaylistCollection* artist);
    void assignAlbumArtwork (CTrackList* tracks, int index, CTrackList* album);
    /** Starts the add-to-library thread for a folder. */
    bool addToLibrary (const juce::String& folder);
    /** The folders the user added to the library (each once, in the order added): the rescan
        covers them. They are kept in a file beside the library's, so they outlast a restart. */
    juce::StringArray getLibraryFolders() const;
    /** Adds a folder to getLibraryFolders (a folder already there, or inside one there, is not
        added again); false when the list could not be written. */
    bool rememberLibraryFolder (const juce::String& folder);
    /** Scans a folder in batches of 100 on the calling thread and files what it reads; true
        when the folder exists. Its end names the files it left out (earlierNotAdded: the named
        files a rescan's folders before it left out, this folder's added to them). */
    bool addFolderToLibrary (const juce::String& folder, juce::String& lastFolder, bool buildFolders,
                             bool resyncAndSave, juce::ThreadWithProgressWindow* window, bool* refused = nullptr,
                             std::vector<std::pair<juce::String, juce::String>>* earlierNotAdded = nullptr);
    /** The rescan: each folder scanned in turn, the library saved after the last; its end names
        the files every folder left out. True when every folder was scanned. */
    bool rescanFolders (const juce::StringArray& folders, bool buildFolders);
    /** A folder scan holds the scanner: another waits up to kScanWaitMs for it, then is refused
        (false, *refused set) without touching the running scan or the status. */
    bool isFolderScanRunning() const { return m_scanRunning.load(); }
    static constexpr int kScanWaitMs = 2000;
    bool createFoldersFromAlbums (CTrackList* tracks, juce::String& lastFolder);
    /** Reads one file and files it (with buildFolders, into artist/album folders beside it,
        folder then naming the last one made). A file the scanner cannot read is moved by
        moveFileIntoNamedFolder instead, folder naming where. With addToITunes and the user's
        setting on, the filed tracks are also handed to the other library. True when the file
        was filed or moved; false when neither worked or the hand-over failed to start. */
    bool addFilesToLibrary (const juce::String& file, juce::String& folder, bool buildFolders, bool addToITunes);
    /** Moves a file into a folder beside it named after its name up to the first "_" (the whole
        name without extension when there is none); a file already in such a folder goes one
        level deeper. Never replaces a file ("name 2.ext"), never leaves the file's folder.
        folder receives the folder on success. */
    static bool moveFileIntoNamedFolder (const juce::String& file, juce::String& folder);
    /** Re-points the tracks of user playlists at the current albums after a rescan. */
    void resyncUserPlaylists();

    // Searches (the local ones keep their results under "Local Searches" until the next change
    // of the local music, the most recently used kStoredSearchesPerKind of each kind; the "My"
    // ones hand back copies the caller owns). The pointers a local search appends are valid while
    // the caller holds the tree lock and makes no other local search.
    // A page searches as the user types, one text per keystroke, so the texts a user comes back
    // to (a word erased, a page gone back to) are among the last few; and a stored result holds
    // copies of every hit, up to a copy of the whole category for a one-letter text, so the bound
    // multiplies the library's size and is kept small.
    static constexpr std::size_t kStoredSearchesPerKind = 16;
    bool searchLocalArtists (const juce::String& text, std::vector<VLXPlaylistCollection*>& results);
    bool searchLocalAlbums (const juce::String& text, std::vector<CTrackList*>& results);
    bool searchLocalTracks (const juce::String& text, std::vector<CTrack*>& results);
    bool searchLocalPlaylists (const juce::String& text, std::vector<CTrackList*>& results);
    bool searchMyArtists (const juce::String& text, std::vector<VLXPlaylistCollection*>& results);
    bool searchMyAlbums (const juce::String& text, std::vector<CTrackList*>& results);
    bool searchMyTracks (const juce::String& text, std::vector<CTrack*>& results);
    bool searchMyPlaylists (const juce::String& text, std::vector<CTrackList*>& results);

    // Edits (failure flag: 0 done, -2 a node is missing, 1 the list may not be edited)
    void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed);
    void removeTrackFromPlaylist (const juce::String& listReference, const juce::String& trackId,
                                  const juce::String& deleteText, int& failed);
    void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                 int& failed);
    void deleteLocalPlaylist (const juce::String& playlistId, int& failed);
    void deleteLocalAlbum (const juce::String& albumId, const juce::String& deleteText, int& failed);
    void deleteLocalArtist (const juce::String& artistId, const juce::String& deleteText, int& failed);
    /** A cover that is no picture of the library's folders, the music folder or the artwork
        folder (CoverFile::isInsideOneOf) fails with kArtworkRefused, whatever is wrong with it. */
    void setPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                          const juce::String& artwork, const juce::String& artist, int& failed);
    static constexpr int kArtworkRefused = -5;

    /** The freedesktop trash: true for a path inside it (or a volume's .Trash folder). */
    static bool isInTrash (const juce::String& path);
    /** Moves a file there with its .trashinfo record; false when it could not. */
    static bool moveToTrash (const juce::File& file);

    // Navigation
    bool selectPreviousCollection();
    bool selectNextCollection();
    bool selectPreviousTrackList();
    bool selectNextTrackList();
    /** The manager as the playback engine sees it (register with CEngineServices). */
    CPlaylistManagerLink& getEngineLink() { return m_engineLink; }

    //==============================================================================
    // Members. The tree is m_rootCollections; see the class comment for its lock.
    std::vector<VLXPlaylistCollection*> m_rootCollections;
    CMirelFilePlayerAudioProcessor* m_filePlayerProcessor = nullptr;
    VLXPlaylistCollection* m_currentCollection = nullptr;
    std::vector<VLXPlaylistCollection*> m_viewCollections;
    CTrackList* m_currentTrackList = nullptr;
    std::vector<CTrackList*> m_viewTrackLists;

    /** The folder-adding thread (a CAddToLibraryScannerThread). Read and replaced only under
        m_addThreadLock; other threads work on a copy of the pointer (addToLibraryThread), so the
        message thread's release never frees it under a request thread's cancel. */
    std::shared_ptr<juce::Thread> m_addToLibraryThread;
    CRankedLock m_addThreadLock{ LockRank::kLeaf, "VLXPlaylistManager::m_addThreadLock" };
    std::shared_ptr<juce::Thread> addToLibraryThread() const;
    /** Takes the add thread out when it has ended (and is which, when given); none otherwise. */
    std::shared_ptr<juce::Thread> takeEndedAddToLibraryThread (const juce::Thread* which);
    /** The iTunes import thread (a change broadcaster too): read and replaced only under
        m_addThreadLock, like the add thread; other threads work on a copy of the pointer
        (iTunesImportThread), so that no release frees it under an import that waits for it or a
        request thread that asks how it goes. */
    std::shared_ptr<juce::Thread> m_iTunesImportThread;
    std::shared_ptr<juce::Thread> iTunesImportThread() const;
    /** Takes the import thread out when it has ended (and is which, when given); none otherwise. */
    std::shared_ptr<juce::Thread> takeEndedITunesImportThread (const juce::Thread* which);
    /** The deleter of the add and import threads: on the message thread when one runs. */
    static void deleteWorkerThread (juce::Thread* thread);
    std::atomic<juce::ThreadWithProgressWindow*> m_progressWindow{ nullptr };
    std::atomic<juce::ThreadWithProgressWindow*> m_folderProgressWindow{ nullptr };

    std::atomic<bool> m_addingFiles{ false };
    std::atomic<bool> m_iTunesImportWaiting{ false }; // an import waits for its importer to end
    std::atomic<bool> m_busy{ false };
    std::atomic<bool> m_localJobFailed{ false }; // the last local job added nothing (its status says why)
    std::atomic<bool> m_cancel{ false };
    std::atomic<float> m_progress{ 0.0f };
    std::atomic<bool> m_tidalBusy{ false };
    std::atomic<float> m_tidalProgress{ 0.0f };
    std::atomic<bool> m_myTidalChanged{ false };
    std::atomic<int> m_myTidalCommand{ 0 };
    std::atomic<int> m_changeCount{ 0 };
    // Declared before the flags, which count into it.
    std::atomic<juce::uint64> m_changeGeneration{ 0 };
    std::atomic<juce::uint64> m_savedGeneration{ 0 }; // the generation the cache file holds
    CLibraryChangeFlag m_libraryModified{ *this };
    CLibraryChangeFlag m_userEditsModified{ *this };
    std::atomic<bool> m_tidalChanged{ false };
    std::atomic<bool> m_myPlaylistsShown{ false };
    /** The second catalogue scanner's run is the "My Playlists" load asked for only to be noted:
        a change message of it delivered after the first one that saw it finished (they read the
        run's state, not their own) is noted again rather than shown. Lowered when the scanner is
        aimed again. */
    std::atomic<bool> m_myPlaylistsNoteOnly{ false };

    std::unique_ptr<CParamSet> m_params;

    /** The background saver: made with the manager and kept until its destruction, so the pointer
        never changes while other threads read it (started by initialise, ended by shutdown). It
        writes the whole file, the streaming part included. */
    std::unique_ptr<CSaveCacheThread2> m_saveThread;
    juce::StringArray m_recentSearches;

    std::atomic<bool> m_tracksChanged{ false };
    std::atomic<bool> m_artistsChanged{ false };
    std::atomic<bool> m_albumsChanged{ false };
    std::atomic<bool> m_playlistsChanged{ false };

    /** The stamps; written under m_textLock. */
    void setTracksETag (const juce::String& s);
    void setArtistsETag (const juce::String& s);
    void setAlbumsETag (const juce::String& s);
    void setPlaylistsETag (const juce::String& s);

protected:
    friend class CSaveCacheThread2;
    friend class CLoadCacheThread;

    /** The nodes read from a cache file take the place of the tree. */
    void adoptNodes (std::vector<std::unique_ptr<VLXPlaylistCollection>>& nodes);
    /** Moves an unreadable cache file aside (kept beside it) so that no later save replaces it. */
    juce::File keepUnreadableCacheFile (const juce::File& file, const juce::String& why);
    /** Writes the whole tree to target (temporary file, sync, rename); the reason of a failure is
        kept for the quit (m_lastSaveError). Call with m_treeLock held. */
    bool writeTreeTo (const juce::File& target, juce::Thread* thread, juce::ThreadWithProgressWindow* window,
                      int firstProgress, int lastProgress, bool honourCancel);
    /** At the load: the library a quit kept elsewhere, when it is newer than the cache file, takes
        the tree's place and is marked unsaved (the saver writes it to the cache file, which then
        lets it go); the user is told where it came from. */
    enum class KeptRead
    {
        none,
        read,
        cancelled
    };
    KeptRead readKeptLibrary (const juce::File& cache);
    /** Waits for a thread with a bound; false when it still runs. Never on the message thread
        while the thread may need it. */
    static bool waitForThreadToEnd (juce::Thread& thread, int pollMs, int timeoutMs);
    /** One save of the whole tree if anything is unsaved (the saver's body); reportStatus shows it
        in the status (an asked-for save), else only a failure is shown. True when the file holds
        the library afterwards. thread (may be null) may stop it. */
    bool saveChangedLibrary (juce::Thread* thread, bool reportStatus);
    void reportDone();
    bool fileCancelled() const;
    /** Empties "Local Searches" (results are stale after any change of the local music). Called
        with m_treeLock held. */
    void dropLocalSearchResults();
    /** What filing learnt of the order of the local lists (see FilingOrderRecord). */
    struct LocalOrderRecords
    {
        FilingOrderRecord tracks, artists, albums;
    };
    /** The order records of the local lists of a tree not yet adopted (made by a load; its changes
        count is set when it is adopted). */
    static LocalOrderRecords localOrderOf (const std::vector<std::unique_ptr<VLXPlaylistCollection>>& roots);
    FilingOrderRecord m_tracksOrder, m_artistsOrder, m_albumsOrder;
    unsigned m_localMusicChanges = 0;
    std::uint64_t m_localListsStamp = 1; // under m_treeLock (getLocalListsStamp)
    template <typename Result, typename Reuse, typename Search>
    bool runLocalSearch (const juce::String& categoryName, int categoryKind, const juce::String& text,
                         std::vector<Result*>& results, Reuse&& reuse, Search&& search);
    /** Under m_treeLock: selects the track in list and, when the player must change lists, makes
        the player's copy into copy. False when there is nothing to play. The trace line is left
        in trace, for the caller to write after the lock. */
    bool playTrackList (const std::function<CTrackList*()>& find, int trackIndex, bool play);
    bool selectPlayingTrack (CTrackList& list, int trackIndex, bool play, std::unique_ptr<CTrackList>& copy,
                             juce::String& trace);
    enum class DefaultArt
    {
        track,
        album,
        playlist,
        artist
    };
    /** The store's default picture of a kind. Every page asks it for each of its items, and the
        program's store reads the settings and the disk for it: an answer is kept for a second
        (a new store is asked at once). */
    juce::String defaultArtPath (DefaultArt which) const;
    struct KeptDefaultArt
    {
        bool known = false;
        juce::String path;
        std::chrono::steady_clock::time_point asked;
    };
    mutable std::array<KeptDefaultArt, 4> m_defaultArt; // by DefaultArt, under m_defaultArtLock
    CRankedLock m_defaultArtLock{ LockRank::kLeaf, "VLXPlaylistManager::m_defaultArtLock" };
    /** A track's artwork fields as getTrackArtworkPath reads them under the tree lock. */
    struct TrackArtworkFields
    {
        bool withArtwork = false;
        juce::String file, url, image, thumb;
    };
    static TrackArtworkFields artworkFieldsOf (const CTrack* track);
    /** getTrackArtworkPath's answer from the fields read (no lock held). */
    juce::String resolveTrackArtwork (CTrack* track, TrackArtworkFields fields, bool thumbnail);
    /** Hands the filed tracks to the other library (not ".flac", ".dsd" or ".dsf"); false when a
        start failed. */
    bool addTracksToITunes (const CTrackList& tracks);
    bool searchMyListsOf (const juce::String& name, int kind, const juce::String& text,
                          std::vector<CTrackList*>& results);

    CLibraryFileScanner* m_localFileScanner = nullptr;
    CLibraryArtworkStore* m_artworkStore = nullptr;
    // Streaming catalogue (see setTidalClient)
    CLibraryTidalClient* m_tidalClient = nullptr;
    bool m_tidalListening = false;
    std::unique_ptr<CLibraryTidalScanner> m_multiScanner, m_searchScanner, m_genreScanner, m_tidalLoadAll;
    std::vector<VLXPlaylistCollection*> m_workCollections, m_searchCollections;
    std::vector<CTrackList*> m_workTrackLists, m_searchTrackLists;
    std::unique_ptr<CTrackList> m_scratchTrackList;
    // Copies handed to a writer that the tree does not hold; each lives until the writer's next
    // preparation (a writer is prepared only after its previous run has ended).
    std::unique_ptr<CTrackList> m_posterCopy, m_removerListCopy, m_trackRemoverCopy;
    std::unique_ptr<CTrack> m_posterTrack;
    // The track scanner's private list and the list it was copied from (compared by address and
    // uuid only, under the tree lock, before anything is filed back). The copy lives until the
    // scanner's next preparation; m_trackLoadMutex (a leaf) guards this record.
    struct TrackLoad
    {
        std::shared_ptr<CTrackList> copy;
        CTrackList* target = nullptr;
        juce::Uuid uuid;
        bool inTree = false;
    };
    std::mutex m_trackLoadMutex;
    // One per catalogue writer (the poster, the list and artist remover, the track remover):
    // request threads and the message thread aim a writer, hand it its private copy (the copies
    // above) and start it one at a time, and only while its previous run has ended; a run on the
    // calling thread holds it to its end. Only the tree lock is taken under it (prepareWriter).
    CRankedLock m_posterLock{ LockRank::kLibraryTidalWriter, "catalogue poster" };
    CRankedLock m_removerLock{ LockRank::kLibraryTidalWriter, "catalogue remover" };
    CRankedLock m_trackRemoverLock{ LockRank::kLibraryTidalWriter, "catalogue track remover" };
    TrackLoad m_trackLoad;
    /** addTracksToTidalPlaylist for a list of the tree found under a lock since let go (compared by
        address and uuid before it is read) or, with inTree false, the caller's own list. */
    void addTracksToTidalPlaylistIn (CTrackList* playlist, bool inTree, const juce::Uuid& uuid,
                                     const std::vector<CTrack*>& tracks);
    void loadTrackListFrom (CTrackList* list, bool inTree, const juce::Uuid& uuid, bool play, int offset);
    /** Files what the track scanner brought into its private list back into the list it was
        copied from (after a run has ended); allowCallerList: also into a list that is not the tree's (only
        while the call that passed it runs). */
    void fileBackTrackLoad (const CTrackList* loaded, bool allowCallerList);
    std::unique_ptr<VLXPlaylistCollection> m_removerCollectionCopy;
    std::unique_ptr<VLXPlaylistCollection> m_scratchCollection;
    std::unique_ptr<CTidalLoadArtistsThread> m_tidalArtistsThread;
    std::unique_ptr<CTidalLoadAlbumsThread> m_tidalAlbumsThread;
    std::unique_ptr<CTidalGenrePageThread> m_tidalGenrePageThread;
    CLibraryTidalScanner* embedded (CLibraryTidalClient::Embedded which) const
    {
        return m_tidalClient != nullptr ? m_tidalClient->getEmbedded (which) : nullptr;
    }
    void ensureScratchNodes();
    /** Frees the scratch targets unless a catalogue request thread still runs (it may use them). */
    void releaseScratchNodes();
    VLXPlaylistCollection* getTidalRoot();
    void listenToTidalClient (bool listen);
    /** Registers or unregisters listener; off the message thread under the message-manager lock. */
    static void setListening (juce::ChangeBroadcaster& broadcaster, juce::ChangeListener* listener, bool on);
    /** Waits for a request thread to end: on the message thread it keeps delivering messages
        meanwhile (the thread may need it), elsewhere it sleeps; false after timeoutMs. */
    static bool waitForScanner (CLibraryTidalScanner& scanner, int pollMs, int timeoutMs);
    /** Stops a request thread and waits for it (bounded). */
    static bool stopScanner (CLibraryTidalScanner* scanner, int pollMs);
    /** Stops, unregisters and deletes a per-request scanner. */
    void releaseScanner (std::unique_ptr<CLibraryTidalScanner>& scanner, int pollMs);
    void startWrite (CLibraryTidalScanner& writer, int command, bool onThisThread);
    /** Aims a writer and starts it for one request: waits (bounded; on the message thread still
        delivering messages, with no lock held) until its previous run has ended, then, under lock
        (the writer's own, above) and with the writer idle, calls prepare (which aims it and hands
        it what it reads) and starts it with command (on this thread when onThisThread). False,
        with nothing prepared or replaced, when the previous run outlasts the wait. */
    bool prepareWriter (CLibraryTidalScanner& writer, const CRankedLock& lock, int command, bool onThisThread,
                        const std::function<void()>& prepare);
    /** Runs work with the paging scanner once it is idle, under the paging lock; true. */
    bool withPagingScanner (const std::function<void (CLibraryTidalScanner&)>& work);
    /** The client's request threads, stopped in order (the writers are waited for, not stopped:
        a write cut short would lose the user's change). */
    void waitForTidalClientThreads();
    /** Stops every catalogue thread and deletes the per-request ones (no manager lock held). */
    void stopTidalClientThreads (bool letGo = true);
    /** Traces the names of the categories a multi-request scan filled, then reports done. */
    void reportCategoriesDone (const std::vector<VLXPlaylistCollection*>& collections,
                               const std::vector<CTrackList*>& lists);
    /** Shows a catalogue node whose page has arrived; an item of it that was current stays so. */
    void showArrivedPage (VLXPlaylistCollection* collection, bool finished);
    /** The completion rows of the catalogue request threads; true when source was one of them. */
    bool handleTidalCompletion (juce::ChangeBroadcaster* source, bool remote, bool& notify);
    StreamingWorkers m_workers;
    ITunesImporterFactory m_iTunesImporterFactory;
    FileScannerFactory m_fileScannerFactory;
    AddToITunesLauncher m_addToITunesLauncher;
    CLibraryEngineLink m_engineLink{ *this };
    bool m_listening = false;
    bool m_listeningToSaver = false;
    std::atomic<bool> m_lastSaveFailed{ false };
    // A library kept by an earlier quit was read: the first save that reaches the cache file lets
    // the kept copies go.
    std::atomic<bool> m_keptLibraryRead{ false };

    // The library's locks; their order is the class comment's (ranks in core/LockRanks.h).
    CRankedLock m_treeLock{ LockRank::kLibraryTree, "VLXPlaylistManager::m_treeLock" };
    CRankedLock m_callbackLock{ LockRank::kLibraryCallback, "VLXPlaylistManager::m_callbackLock" };
    CRankedLock m_tidalThreadLock{ LockRank::kLibraryTidalThreads, "VLXPlaylistManager::m_tidalThreadLock" };
    CRankedLock m_searchLock{ LockRank::kLibrarySearch, "VLXPlaylistManager::m_searchLock" };
    CRankedLock m_localMusicLock{ LockRank::kLibraryLocalMusic, "VLXPlaylistManager::m_localMusicLock" };
    CRankedLock m_pageLoaderLock{ LockRank::kLibraryPageLoader, "VLXPlaylistManager::m_pageLoaderLock" };
    // One folder scan at a time on m_localFileScanner, held for the whole scan (its place in the
    // lock order is in the class comment); m_scanRunning says so to readers that must not wait.
    CRankedLock m_scanLock{ LockRank::kLibraryFolderScan, "VLXPlaylistManager::m_scanLock" };
    std::atomic<bool> m_scanRunning{ false };
    struct ScanRunning
    {
        explicit ScanRunning (std::atomic<bool>& f) : flag (f) { flag = true; }
        ~ScanRunning() { flag = false; }
        std::atomic<bool>& flag;
    };
    /** The folder job that runs: one folder added, or every folder of a rescan in turn (set
        under m_scanLock). Its progress is the share of its folders done plus the running
        folder's share of files read, and never less than what it reported last: the steps of
        a batch (reading, then making and filing its tracks) and the folders of a rescan each
        report progress of their own, which read one after the other went back and forth. */
    struct FolderJob
    {
        std::atomic<bool> running{ false };
        std::atomic<int> folder{ 0 };  // the folder being scanned, from 0
        std::atomic<int> folders{ 1 }; // the folders of the job
        std::atomic<float> reported{ 0.0f };
        std::atomic<bool> cancelled{ false }; // a folder's scan was cancelled: the job ends
        void begin (int count)
        {
            folder = 0;
            folders = juce::jmax (1, count);
            reported = 0.0f;
            cancelled = false;
            running = true;
        }
        bool lastFolder() const { return folder.load() + 1 >= folders.load(); }
    };
    FolderJob m_folderJob;
    /** The running folder job's progress (0 to 99: 100 is said once it has ended), from the
        scanner's counts of files found and read. */
    float folderJobProgress (int found, int read);
    /** getProgress before its bounds. */
    float progressOf (juce::String& text);
    // Guards the status texts and the stamps (juce::String is not safe to write while read).
    CRankedLock m_textLock{ LockRank::kLeaf, "VLXPlaylistManager::m_textLock" };
    // Serialises the writers of the cache file.
    CRankedLock m_fileLock{ LockRank::kLibraryCacheFile, "VLXPlaylistManager::m_fileLock" };

    juce::String m_status, m_tidalStatus, m_statusText;
    // The end of the last folder scan that left files out ("Complete. 2 files were not added: ..."),
    // answered by the progress query in place of "Complete" until the next scan starts.
    juce::String m_scanReport;
    juce::String m_tracksETag, m_artistsETag, m_albumsETag, m_playlistsETag;
    juce::String m_loadFailure;
    mutable juce::uint32 m_loadFailureToldMs = 0; // when getStatusText first said it (0: not yet)
    juce::String m_lastSaveError;                 // why the last write of a library file failed
};
