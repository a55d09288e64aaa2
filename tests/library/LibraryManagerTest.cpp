#include "LibraryTestSupport.h"

#include "ChangeCounter.h"
#include "HarbellTestSupport.h"
#include "library/LibraryCacheThreads.h"

#include <gtest/gtest.h>

namespace
{
// A scanner whose counters the test sets.
class FakeScanner : public CLibraryFileScanner
{
public:
    bool openSkipFile (const juce::StringArray&, const juce::StringArray&, const juce::String&) override
    {
        return true;
    }
    void setBatchSize (int) override {}
    void setSingleFile (const juce::String&) override {}
    void scanNextBatch (juce::Thread*) override {}
    const std::vector<CMetadataSet*>& getResults() const override { return m_results; }
    void clearFileList() override {}
    int getNumFilesFound() const override { return found; }
    int getNumFilesRead() const override { return read; }
    float getScanProgress() const override { return own; }
    int getBatchPosition() const override { return 0; }
    bool hasMoreFiles() const override { return read < found; }
    bool isScanning() const override { return scanning; }
    void stopScan() override { scanning = false; }

    std::vector<CMetadataSet*> m_results;
    int found = 0, read = 0;
    float own = 0;
    bool scanning = false;
};
} // namespace

TEST (LibraryManager, StatusTexts)
{
    VLXPlaylistManager manager;
    manager.setStatus (false, 100, "Complete");
    EXPECT_EQ (manager.getStatusText(), "");
    manager.setStatus (true, 3, "Working");
    EXPECT_EQ (manager.getStatusText(), "Working");
    manager.setTidalStatus (true, 250, "Complete");
    double progress = 0;
    juce::String text;
    EXPECT_TRUE (manager.getStatus ("all", progress, text)); // local busy counts
    EXPECT_EQ (progress, 100.0);
    EXPECT_EQ (text, "Complete");
    EXPECT_FALSE (manager.getStatus ("tidal", progress, text)); // no streaming thread runs
    EXPECT_TRUE (manager.getStatus ("local", progress, text));
    EXPECT_EQ (text, "Working");
}

TEST (LibraryManager, ProgressFromTheScanner)
{
    VLXPlaylistManager manager;
    FakeScanner scanner;
    manager.setFileScanner (&scanner);
    juce::String text;

    scanner.scanning = true;
    scanner.found = 8;
    scanner.read = 3;
    EXPECT_EQ (manager.getProgress (text), 37.0f);
    EXPECT_EQ (manager.m_progress.load(), 37.5f);
    EXPECT_EQ (text, "Scanning (3/8)");
    scanner.read = 0;
    manager.getProgress (text);
    EXPECT_EQ (text, "Searching for Files...");

    // No scan run yet and a finished job: "Complete" once, then nothing.
    scanner.scanning = false;
    scanner.found = 0;
    manager.setStatus (false, 100, "Complete");
    EXPECT_EQ (manager.getProgress (text), 100.0f);
    EXPECT_EQ (text, "Complete");
    EXPECT_EQ (manager.getProgress (text), 0.0f);
    EXPECT_EQ (text, "");

    // After a scan that read every file it found, every call reports "Complete".
    scanner.own = 100;
    scanner.found = scanner.read = 4;
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (manager.getProgress (text), 100.0f);
        EXPECT_EQ (text, "Complete");
    }
    manager.setFileScanner (nullptr);
}

TEST (LibraryManager, GetOrCreateIsIdempotentAndExact)
{
    VLXPlaylistManager manager;
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    EXPECT_EQ (manager.getOrCreateCollection (nullptr, "Tidal", 3), tidal);
    EXPECT_EQ (tidal->m_playlistId, 16);
    EXPECT_EQ (manager.m_rootCollections.size(), 1u);
    EXPECT_NE (manager.getOrCreateCollection (nullptr, "tidal", 16), tidal);
    auto* albums = manager.getOrCreateCollection (tidal, "Albums", 13);
    EXPECT_EQ (manager.getOrCreateCollection (tidal, "Albums", 28)->m_playlistId, 13);
    EXPECT_EQ (manager.getOrCreateCollection (tidal, "Albums", 28), albums);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", 29);
    EXPECT_EQ (VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", 1), list);
    EXPECT_EQ (VLXPlaylistManager::getOrCreateTrackList (nullptr, "x", 1), nullptr);
    manager.shutdown ("all", false);
}

TEST (LibraryManager, FindersAcrossTopLevelNodes)
{
    VLXPlaylistManager manager;
    EXPECT_EQ (manager.findCollectionByPlaylistId (16), nullptr);
    EXPECT_EQ (manager.findTrackById ("00000000000000000000000000000000"), nullptr);

    auto* iTunes = manager.getOrCreateCollection (nullptr, "iTunes", 0);
    auto* iTunesList = VLXPlaylistManager::getOrCreateTrackList (iTunes, "iTunes", 40);
    auto* music = libtest::buildLocalMusic (manager, 4, 2, 1);
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);

    EXPECT_EQ (manager.findCollectionByPlaylistId (16), nullptr);               // top-level nodes are not candidates
    EXPECT_EQ (manager.findTrackListByPlaylistId (40), music->m_trackLists[0]); // kind-0 tops are skipped
    EXPECT_EQ (manager.findTrackListById (iTunesList->m_uuid.toString()), iTunesList);
    auto* track = music->m_trackLists[0]->getTrack (1);
    EXPECT_EQ (manager.findTrackById (track->m_uuid.toString()), track);
    EXPECT_EQ (manager.findTrackListOfTrack (track->m_uuid.toString()), music->m_trackLists[0]);
    // An empty id finds nothing (it would otherwise match every node without an artist id).
    EXPECT_EQ (manager.findCollectionById (""), nullptr);
    EXPECT_EQ (manager.findTrackListById (""), nullptr);
    juce::ignoreUnused (tidal);
    manager.shutdown ("all", false);
}

TEST (LibraryManager, ShutdownByKindAndClearLibrary)
{
    auto config = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    manager.initialise();
    manager.getOrCreateCollection (nullptr, "Local Music", 39);
    manager.addRootCollection ("Local Music", -1);
    manager.m_rootCollections.back()->m_playlistId = 39;
    manager.getOrCreateCollection (nullptr, "Tidal", 16);
    manager.getOrCreateCollection (nullptr, "Other", 0);
    manager.shutdown ("local", false);
    ASSERT_EQ (manager.m_rootCollections.size(), 2u);
    EXPECT_EQ (manager.m_rootCollections[0]->Name, "Tidal");

    // Clearing keeps the parameter set, so the bridge's listeners stay registered.
    auto* params = manager.getParams();
    manager.clearLibrary ("all", true);
    EXPECT_EQ (manager.getParams(), params);
    EXPECT_TRUE (manager.m_rootCollections.empty());
    EXPECT_EQ (manager.getStatusText(), "");
    config.deleteRecursively();
}

namespace
{
struct ShutdownProbe : public VLXPlaylistManager
{
    using VLXPlaylistManager::ensureScratchNodes;
    using VLXPlaylistManager::m_saveThread;
    using VLXPlaylistManager::m_scratchCollection;
    using VLXPlaylistManager::m_scratchTrackList;
};
} // namespace

// Every shutdown frees the scratch targets (no catalogue thread runs here); the whole one also
// stops the background saver, after it wrote what was pending.
TEST (LibraryManager, ShutdownReleasesTheScratchNodesAndStopsTheSaver)
{
    auto config = libtest::useFreshConfigFolder();
    for (const char* source : { "local", "tidal", "all" })
    {
        SCOPED_TRACE (source);
        ShutdownProbe manager;
        manager.initialise();
        manager.ensureScratchNodes();
        ASSERT_NE (manager.m_scratchTrackList, nullptr);
        ASSERT_NE (manager.m_scratchCollection, nullptr);
        manager.getOrCreateCollection (nullptr, "Other", 0);
        manager.m_libraryModified = 1; // wakes the saver
        manager.shutdown (source, false);
        EXPECT_EQ (manager.m_scratchTrackList, nullptr);
        EXPECT_EQ (manager.m_scratchCollection, nullptr);
        if (juce::String (source) == "all")
        {
            EXPECT_FALSE (manager.m_saveThread->isThreadRunning());
        }
        manager.shutdown ("all", false);
    }
    config.deleteRecursively();
}

// A streaming worker finishing: the flags, the stamps and the done report.
namespace
{
class FakeWorker : public CLibraryStreamingWorker
{
public:
    FakeWorker() : CLibraryStreamingWorker ("fake") {}
    void run() override { sendChangeMessage(); }
};
} // namespace

TEST (LibraryManager, CompletionOfAStreamingWorker)
{
    // The workers belong to the streaming client, which outlives the manager that stops them.
    FakeWorker scanner;
    VLXPlaylistManager manager;
    CTrackList target;
    scanner.m_targetList = &target;
    scanner.m_finished = true;
    VLXPlaylistManager::StreamingWorkers workers;
    workers.artistAlbumScanner = &scanner;
    manager.setStreamingWorkers (workers);
    manager.initialise();
    manager.getParams()->getParam (0)->setValue (0);
    manager.getParams()->getParam (1)->setValue (1);

    scanner.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.m_changeCount.load() == 1; }));
    EXPECT_TRUE (manager.m_tidalChanged);
    EXPECT_EQ ((int) manager.getParams()->getParam (0)->getValue(), 1);
    EXPECT_EQ ((int) manager.getParams()->getParam (1)->getValue(), 0);
    EXPECT_TRUE (manager.m_tracksChanged && manager.m_playlistsChanged);
    manager.stopAllThreads();
}

// After 500 counted completions the whole library is saved, local part included.
TEST (LibraryManager, FiveHundredCompletionsSaveEverything)
{
    auto config = libtest::useFreshConfigFolder();
    FakeWorker scanner;
    VLXPlaylistManager manager;
    VLXPlaylistManager::StreamingWorkers workers;
    workers.artistAlbumScanner = &scanner;
    manager.setStreamingWorkers (workers);
    manager.initialise();
    libtest::buildLocalMusic (manager, 4, 2, 1);
    manager.m_libraryModified = 1;
    manager.m_changeCount = 500;
    scanner.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.m_changeCount.load() == 0; }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.hasUnsavedChanges(); }));
    EXPECT_EQ (manager.m_libraryModified, 0);
    EXPECT_TRUE (juce::File (VLXPlaylistManager::getCacheFilePath ("tavo")).existsAsFile());
    manager.stopAllThreads();
    manager.shutdown ("all", false);
    config.deleteRecursively();
}

// Copies of lists that readers and writers make and free on their own threads (snapshots, search
// copies, copies of a node) leave no change message waiting on the message thread for a value
// that is freed meanwhile.
TEST (LibraryManager, TemporaryListCopiesLeaveNoMessageWaiting)
{
    VLXPlaylistManager manager;
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    auto* mine = manager.getOrCreateCollection (tidal, "My Playlists", nodekind::kMyPlaylists);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (mine, "Road", nodekind::kMyPlaylists);
    list->m_tracks.push_back (libtest::makeTrack ("a", "x", "y", 1));
    list->m_params->getParam (0)->setValue (3);
    list->m_params->getParam (3)->setValue (1);
    harbell::test::pumpMessageLoop (20);

    {
        // The probe itself: a list with notifications on shows its waiting message.
        CTrackList loud;
        loud.copyFrom (list, false, -1);
        EXPECT_GT (waitingValueMessages (*loud.m_params), 0);
    }
    {
        SCOPED_TRACE ("snapshot");
        auto snapshot = VLXPlaylistManager::snapshotOf (*list);
        EXPECT_EQ ((int) snapshot->m_params->getParam (0)->getValue(), 3);
        EXPECT_EQ (waitingValueMessages (*snapshot->m_params), 0);
    }
    {
        SCOPED_TRACE ("search copy");
        std::vector<CTrackList*> found;
        ASSERT_TRUE (manager.searchMyPlaylists ("Road", found));
        ASSERT_EQ (found.size(), 1u);
        std::unique_ptr<CTrackList> copy (found[0]);
        EXPECT_EQ ((int) copy->m_params->getParam (0)->getValue(), 3);
        EXPECT_EQ (waitingValueMessages (*copy->m_params), 0);
    }
    {
        SCOPED_TRACE ("copy of a node");
        VLXPlaylistCollection copy (&manager);
        copy.copyFrom (mine);
        ASSERT_EQ (copy.m_trackLists.size(), 1u);
        EXPECT_EQ (copy.m_trackLists[0]->getNumTracks(), 1);
        EXPECT_EQ (waitingValueMessages (*copy.m_trackLists[0]->m_params), 0);
    }
    manager.shutdown ("all", false);
}

// The copies a reader takes of a list under the tree lock: a snapshot (with the notification
// values, for a request that hands the list on to the player) and a page copy (without them, for
// answers). Both tell every fact of the list as it is, whatever the list's own track count says,
// hold the very same tracks (which outlive the list in the tree), and point nowhere into the tree.
TEST (LibraryManager, ReadersCopiesTellTheListsFactsAndShareItsTracks)
{
    VLXPlaylistManager manager;
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    auto* albums = manager.getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (albums, "Tide Pool", nodekind::kLocalAlbums);
    for (int i = 1; i <= 3; ++i)
        list->m_tracks.push_back (libtest::makeTrack ("t" + juce::String (i), "Harbour", "Tide Pool", i));
    list->Artist = "Harbour";
    list->Year = "1999";
    list->Description = "liner notes";
    list->m_localImageFile = "/covers/tide.jpg";
    list->m_localThumbImageFile = "/covers/tide-thumb.jpg";
    list->m_numTracks = 12; // as the cache file said, not the tracks held
    list->m_duration = 2400;
    list->m_totalNumberOfItems = 12;
    list->m_isCompilation = true;
    list->m_available = false;
    list->m_libraryLocation = 1;
    list->m_params->getParam (0)->setValue (2);
    harbell::test::pumpMessageLoop (20);

    struct Kind
    {
        const char* name;
        std::shared_ptr<CTrackList> (*copy) (const CTrackList&);
        bool values;
    } kinds[] = { { "snapshot", &VLXPlaylistManager::snapshotOf, true },
                  { "page copy", &VLXPlaylistManager::pageCopyOf, false } };
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.name);
        std::shared_ptr<CTrackList> copy;
        {
            const CRankedLock::ScopedLockType tree (manager.getTreeLock());
            copy = kind.copy (*list);
        }
        EXPECT_EQ (copy->m_uuid, list->m_uuid);
        EXPECT_EQ (copy->m_playlistId, nodekind::kLocalAlbums);
        EXPECT_EQ (copy->Name, "Tide Pool");
        EXPECT_EQ (copy->Artist, "Harbour");
        EXPECT_EQ (copy->Year, "1999");
        EXPECT_EQ (copy->Description, "liner notes");
        EXPECT_EQ (copy->m_localImageFile, "/covers/tide.jpg");
        EXPECT_EQ (copy->m_localThumbImageFile, "/covers/tide-thumb.jpg");
        EXPECT_EQ (copy->m_numTracks, 12);
        EXPECT_EQ (copy->m_duration, 2400);
        EXPECT_EQ (copy->m_totalNumberOfItems, 12);
        EXPECT_TRUE (copy->m_isCompilation);
        EXPECT_FALSE (copy->m_available.load());
        EXPECT_EQ (copy->m_libraryLocation, 1);
        EXPECT_EQ (copy->m_parent, nullptr);
        EXPECT_EQ (copy->m_selectedChild, nullptr);
        ASSERT_EQ (copy->m_tracks.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ (copy->m_tracks[i], list->m_tracks[i]);
        if (kind.values)
        {
            ASSERT_NE (copy->m_params, nullptr);
            EXPECT_EQ ((int) copy->m_params->getParam (0)->getValue(), 2);
            EXPECT_EQ (waitingValueMessages (*copy->m_params), 0);
        }
        else
            EXPECT_EQ (copy->m_params, nullptr);

        // The list leaves the tree; the copy's tracks stay.
        const std::weak_ptr<CTrack> first = copy->m_tracks[0];
        {
            CTrackList gone;
            gone.m_tracks = std::move (list->m_tracks);
        }
        EXPECT_FALSE (first.expired());
        EXPECT_EQ (copy->m_tracks[0]->Title, "t1");
        list->m_tracks = copy->m_tracks;
    }
    manager.shutdown ("all", false);
}

// A view about to list tracks has the library look at their files: a file deleted from disk marks
// every track that plays it unavailable (the album's and a playlist's copy of it), with the lists'
// stamps moved on, before anything plays it; files that are there, and catalogue tracks, stay as
// they are; a track found gone is not looked at again.
TEST (LibraryManager, AListedTrackWhoseFileIsGoneIsMarkedUnavailable)
{
    const auto folder = harbell::test::makeTempFolder ("gone-files");
    VLXPlaylistManager manager;
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    auto* albums = manager.getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
    auto* playlists = manager.getOrCreateCollection (music, "Local Playlists", nodekind::kLocalPlaylists);
    auto* album = VLXPlaylistManager::getOrCreateTrackList (albums, "Three", nodekind::kLocalAlbums);
    auto* playlist = VLXPlaylistManager::getOrCreateTrackList (playlists, "Mine", nodekind::kLocalPlaylists);
    for (int i = 1; i <= 3; ++i)
    {
        auto track = libtest::makeTrack ("t" + juce::String (i), "Harbour", "Three", i);
        track->File = libtest::writeTinyWav (folder.getChildFile (juce::String (i) + ".wav")).getFullPathName();
        album->m_tracks.push_back (track);
    }
    playlist->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (album->m_tracks[1].get())));
    auto streamed = libtest::makeTrack ("s", "Harbour", "Streamed", 1);
    streamed->m_libraryLocation = 1;
    album->m_tracks.push_back (streamed);

    ASSERT_TRUE (folder.getChildFile ("2.wav").deleteFile());
    std::shared_ptr<CTrackList> listed;
    manager.withTree ([&] { listed = VLXPlaylistManager::pageCopyOf (*album); });
    const auto stamp = manager.getTracksETag();
    EXPECT_EQ (manager.markGoneFiles (listed->m_tracks), 1);
    std::vector<bool> available;
    manager.withTree (
        [&]
        {
            for (auto& track : album->m_tracks)
                available.push_back (track->m_available);
            available.push_back (playlist->m_tracks[0]->m_available);
        });
    EXPECT_EQ (available, std::vector<bool> ({ true, false, true, true, false }));
    EXPECT_FALSE (listed->m_tracks[1]->m_available.load()) << "the view's copy shares the track";
    EXPECT_NE (manager.getTracksETag(), stamp) << "the lists that hold it changed";
    EXPECT_EQ (manager.markGoneFiles (listed->m_tracks), 0);
}
