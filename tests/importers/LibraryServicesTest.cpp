/*
 * Tests the artwork and file scanner services first by themselves and then plugged into a real
 * VLXPlaylistManager that files generated folders. A scan is opened with openSkipFile; then each
 * round sets a batch size, calls scanNextBatch, takes the results and calls clearFileList, for as
 * long as hasMoreFiles says so. The library tests attach their services to the manager before
 * adding anything. Tests that count artwork or its files empty the artwork folder first, because
 * its path comes from the settings object shared by the whole process.
 */
#include "ImportTestSupport.h"

#include "core/CAppSettings.h"
#include "importers/LibraryServiceAdapters.h"

#include <gtest/gtest.h>

#include <map>

using namespace importtest;

TEST (LibraryServices, ArtworkStoreGivesPathsOfRecords)
{
    // Emptied before the manager is created, so that it starts without pictures from an earlier
    // run.
    juce::File (CAppSettings::getInstance()->getArtworkPath()).deleteRecursively();
    VLXArtworkManager manager;
    CArtworkStoreService store (manager);
    const auto picture = encodeJpeg (makeImage (640, 480));
    const auto added = store.addEmbeddedArtwork (picture, 1, "Title", "Artist", "Album");
    ASSERT_TRUE (added.isValid());
    // The 640 x 480 picture is stored at half size and its thumbnail at a quarter, both keeping
    // the 4:3 shape.
    EXPECT_EQ (imageSizeOf (juce::File (added.image)), juce::Rectangle<int> (320, 240));
    EXPECT_EQ (imageSizeOf (juce::File (added.thumbnail)), juce::Rectangle<int> (160, 120));
    // The spelling differs in case from the one stored, and the record still has to be found.
    const auto found = store.findArtwork (1, "title", "artist", "ALBUM");
    EXPECT_EQ (found.image, added.image);
    EXPECT_EQ (found.thumbnail, added.thumbnail);
    EXPECT_FALSE (store.findArtwork (1, "Other", "Artist", "Album").isValid());
    // Four bytes that are no picture must give an invalid result and not a record without files.
    EXPECT_FALSE (store.addEmbeddedArtwork (juce::MemoryBlock ("nope", 4), 1, "x", "y", "z").isValid());
    EXPECT_TRUE (store.getDefaultAlbumArtPath().endsWith ("/DefaultAlbumArt.png"));
}

TEST (LibraryServices, FileScannerRunsBatchesAndStops)
{
    ensureFormats();
    auto root = tempFolder ("servicescan");
    // The files are spread over d0, d1 and d2, so the scan has to go down into subfolders to find
    // all 25.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE (writeWav (
            root.getChildFile ("d" + juce::String (i % 3)).getChildFile ("t" + juce::String (i) + ".wav"), 0.01));

    CLocalFileScannerService service;
    ASSERT_TRUE (service.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    EXPECT_TRUE (service.hasMoreFiles()) << "nothing walked yet";
    std::vector<size_t> batches;
    // The limit of 10 rounds ends the loop if hasMoreFiles should stay true; three are expected.
    while (service.hasMoreFiles() && batches.size() < 10)
    {
        service.setBatchSize (10);
        service.scanNextBatch (nullptr);
        EXPECT_FALSE (service.isScanning());
        // Counted before clearFileList, which drops the results to make room for the next batch.
        batches.push_back (service.getResults().size());
        service.clearFileList();
    }
    EXPECT_EQ (batches, (std::vector<size_t>{ 10, 10, 5 }));
    EXPECT_EQ (service.getNumFilesFound(), 25);
    EXPECT_EQ (service.getNumFilesRead(), 25);
    EXPECT_FALSE (service.openSkipFile (juce::StringArray ("/no/such/folder"), {}, {}));

    // One file.
    const auto one = root.getChildFile ("d0").getChildFile ("t0.wav");
    // A single file goes through the same batch calls, without openSkipFile, and leaves nothing
    // more to read.
    service.setSingleFile (one.getFullPathName());
    service.setBatchSize (1);
    service.scanNextBatch (nullptr);
    ASSERT_EQ (service.getResults().size(), 1u);
    EXPECT_EQ (valueOf (service.getResults()[0]->m_pairs, "URL"), one.getFullPathName());
    EXPECT_FALSE (service.hasMoreFiles());
    service.clearFileList();

    // A caller asked to exit stops the scan after the file in hand.
    struct Caller : juce::Thread
    {
        explicit Caller (CLocalFileScannerService& s) : juce::Thread ("caller"), service (s) {}
        void run() override
        {
            // The thread asks itself to exit before it scans, so the flag is certain to be up when
            // the service looks at its caller.
            signalThreadShouldExit();
            service.setBatchSize (-1);
            service.scanNextBatch (this);
        }
        CLocalFileScannerService& service;
    };
    // Opening again also starts the counters anew: 25 files were read earlier, yet 0 is expected
    // below.
    ASSERT_TRUE (service.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    Caller caller (service);
    caller.startThread();
    ASSERT_TRUE (caller.waitForThreadToExit (30000));
    EXPECT_EQ (service.getNumFilesRead(), 0) << "no pass starts for a caller that is stopping";
    EXPECT_TRUE (service.getResults().empty());
    // Stopping must also be fine when no pass is running.
    service.stopScan();
    EXPECT_FALSE (service.isScanning());
}

TEST (LibraryServices, FileScannerIsIdleBetweenBatchesAndAStopEndsItsThread)
{
    ensureFormats();
    auto root = tempFolder ("servicekept");
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE (writeWav (root.getChildFile ("t" + juce::String (i) + ".wav"), 0.01));

    CLocalFileScannerService service;
    // The same service is used twice. Round 0 is stopped after 5 of 12 files, and round 1 must
    // then read all 12, which shows that the stop leaves nothing behind.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        ASSERT_TRUE (service.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
        service.setBatchSize (5);
        service.scanNextBatch (nullptr);
        ASSERT_EQ (service.getResults().size(), 5u);
        // The library files the batch now: its progress shows its own steps, not the scan's.
        EXPECT_FALSE (service.isScanning());
        EXPECT_TRUE (service.getScanner().isThreadRunning()) << "kept for the next batch";
        service.clearFileList();
        if (round == 0)
        {
            // Cancelled between batches.
            service.stopScan();
            EXPECT_FALSE (service.getScanner().isThreadRunning());
            continue;
        }
        // After the first 5 files this takes two more passes, of 5 and 2.
        while (service.hasMoreFiles())
        {
            service.setBatchSize (5);
            service.scanNextBatch (nullptr);
            service.clearFileList();
        }
        EXPECT_EQ (service.getNumFilesRead(), 12);
        EXPECT_FALSE (service.getScanner().isThreadRunning()) << "gone with the scan";
    }
}

namespace
{
/** The service as the library's folder scan drives it, recording each batch as the library hands
    it back; it cancels the scan through the library after cancelAfter batches (0: never). */
class RecordingScannerService : public CLocalFileScannerService
{
public:
    explicit RecordingScannerService (VLXPlaylistManager& manager) : m_manager (manager) {}
    // The library calls this once it has filed a batch, which makes it the one point where a test
    // can look in between two batches.
    void clearFileList() override
    {
        // Size and thread state have to be taken before the base class empties the list.
        batches.push_back (getResults().size());
        idleBetweenBatches.push_back (! isScanning() && getScanner().isThreadRunning());
        CLocalFileScannerService::clearFileList();
        // Runs inside the library's own call, so the cancel falls exactly between two batches and
        // needs no timing.
        if (cancelAfter > 0 && (int) batches.size() == cancelAfter)
            m_manager.cancelLoading ("local");
    }
    std::vector<size_t> batches;
    std::vector<bool> idleBetweenBatches;
    int cancelAfter = 0;

private:
    VLXPlaylistManager& m_manager;
};
} // namespace

TEST (LibraryServices, AFolderAddedThroughTheLibraryIsReadOnOneThreadPerScan)
{
    ensureFormats();
    auto root = tempFolder ("libraryfolder");
    // 250 files are more than two of the library's batches of 100, so there are full batches and a
    // shorter last one.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE (writeWav (
            root.getChildFile ("d" + juce::String (i % 4)).getChildFile (juce::String::formatted ("song %03d.wav", i)),
            0.01));
    VLXPlaylistManager manager;
    CPlaylistManagerLocalLibrary local (manager);
    RecordingScannerService service (manager);
    manager.setFileScanner (&service);
    juce::String last;

    // Cancelled while the scanner waits between the first and second batch: the first batch is
    // filed, nothing more is read, and the waiting thread does not outlive the scan for long.
    service.cancelAfter = 1;
    EXPECT_TRUE (manager.addFolderToLibrary (root.getFullPathName(), last, false, false, nullptr));
    EXPECT_EQ (service.batches, (std::vector<size_t>{ 100 }));
    EXPECT_EQ (local.getOrCreateLocalTracks()->getNumTracks(), 100);
    EXPECT_FALSE (manager.isBusy());
    // After a cancel the waiting thread ends by itself when its idle time runs out; ten times that
    // leaves room for a slow machine.
    EXPECT_TRUE (service.getScanner().waitForThreadToExit (MirelLocalFileScanner::kKeptThreadIdleMs * 10));

    // The whole folder: 100, 100, 50, the thread kept (and idle) between them, gone at the end.
    service.cancelAfter = 0;
    service.batches.clear();
    service.idleBetweenBatches.clear();
    // The folder is read from the start again, including the 100 files already filed, so the total
    // of 250 shows that known files are recognised.
    EXPECT_TRUE (manager.addFolderToLibrary (root.getFullPathName(), last, false, false, nullptr));
    EXPECT_EQ (service.batches, (std::vector<size_t>{ 100, 100, 50 }));
    // The last entry is false because the thread has already ended when the final batch of 50 is
    // handed back.
    EXPECT_EQ (service.idleBetweenBatches, (std::vector<bool>{ true, true, false }));
    EXPECT_EQ (local.getOrCreateLocalTracks()->getNumTracks(), 250) << "the first 100 are not filed twice";
    EXPECT_FALSE (service.getScanner().isThreadRunning());
    // The service is declared after the manager and so destroyed before it; detaching it keeps the
    // manager from holding a pointer to a dead object.
    manager.setFileScanner (nullptr);
    manager.shutdown ("all", false);
}

TEST (LibraryServices, AFileFiledAgainKeepsOneRecordOfItsTagPicture)
{
    // The same file with a tag picture filed three times (a new picture the third time): one
    // record throughout, its two files rewritten in place, nothing else left in the folder.
    ensureFormats();
    juce::File (CAppSettings::getInstance()->getArtworkPath()).deleteRecursively();
    const auto song = tempFolder ("tagpicture").getChildFile ("Artist/Album/song.dsf");
    ASSERT_TRUE (song.getParentDirectory().createDirectory());
    VLXArtworkManager artwork;
    // Declared before the manager, which keeps a pointer to it, so the store is destroyed later.
    CArtworkStoreService store (artwork);
    VLXPlaylistManager manager;
    manager.setArtworkStore (&store);
    connectImportersToLibrary (manager);
    CPlaylistManagerLocalLibrary local (manager);

    struct Pass
    {
        const char* name;
        juce::MemoryBlock picture;
        const char* mimeType;
        juce::Rectangle<int> imageSize, thumbSize;
    };
    const auto square = encodeJpeg (makeImage (600, 600));
    // The third pass changes shape and format together, from a square JPEG to a 2:1 PNG, and the
    // paths still have to stay the same.
    const Pass passes[] = {
        { "first filing", square, "image/jpeg", { 300, 300 }, { 150, 150 } },
        { "filed again", square, "image/jpeg", { 300, 300 }, { 150, 150 } },
        { "picture changed", encodePng (makeImage (640, 320)), "image/png", { 320, 160 }, { 128, 64 } },
    };
    juce::String image, thumb;
    for (const auto& pass : passes)
    {
        SCOPED_TRACE (pass.name);
        harbell::fixtures::DsfSpec spec;
        spec.seconds = 0.05;
        TagLib::ID3v2::Tag tag;
        tag.setTitle ("Song");
        tag.setArtist ("Artist");
        tag.setAlbum ("Album");
        addPictureFrame (tag, pass.picture, pass.mimeType);
        // The song is written anew under the same path, so each pass files the same file with the
        // tag of that pass.
        ASSERT_TRUE (writeDsfWithTag (song, spec, &tag));

        juce::String where;
        ASSERT_TRUE (manager.addFilesToLibrary (song.getFullPathName(), where, false, false));
        ASSERT_EQ (artwork.getNumArtworks(), 1);
        const auto* record = artwork.getArtwork (0);
        // The first pass sets the paths that the later passes are compared with.
        if (image.isEmpty())
        {
            image = record->getFilepath();
            thumb = record->getThumbFilepath();
        }
        EXPECT_EQ (record->getFilepath(), image);
        EXPECT_EQ (record->getThumbFilepath(), thumb);
        EXPECT_EQ (imageSizeOf (juce::File (image)), pass.imageSize);
        EXPECT_EQ (imageSizeOf (juce::File (thumb)), pass.thumbSize);

        auto* tracks = local.getOrCreateLocalTracks();
        ASSERT_GT (tracks->getNumTracks(), 0);
        for (int i = 0; i < tracks->getNumTracks(); ++i)
        {
            EXPECT_EQ (tracks->getTrack (i)->m_localImageFile, image);
            EXPECT_EQ (tracks->getTrack (i)->m_localThumbImageFile, thumb);
        }

        juce::StringArray left;
        // Files whose names start with "Default" are not counted, as they do not belong to the
        // record.
        for (const auto& file : juce::File (image).getParentDirectory().findChildFiles (juce::File::findFiles, false))
            if (! file.getFileName().startsWith ("Default"))
                left.add (file.getFullPathName());
        // The order in which a directory lists its files is not fixed, so both lists are sorted
        // before they are compared.
        left.sort (false);
        juce::StringArray expected{ image, thumb };
        expected.sort (false);
        EXPECT_EQ (left, expected);
    }
    manager.shutdown ("all", false);
}

// An album removed from the library with its files kept comes back with the next scan of its
// folder under the ids it had: its tracks', its own and its artist's, so what named them (a
// remote's list, a playlist) still finds them.
TEST (LibraryServices, AnAlbumRemovedWithItsFilesKeptComesBackFromARescanWithItsIds)
{
    ensureFormats();
    const auto root = tempFolder ("removedalbum");
    // The folder names supply the artist "Tide Pool" and the album "Low Water", since the WAV
    // files are written without tags.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE (writeWav (root.getChildFile ("Tide Pool/Low Water/song " + juce::String (i) + ".wav"), 0.05));
    VLXPlaylistManager manager;
    CLocalFileScannerService service;
    manager.setFileScanner (&service);
    // Every id of the local lists: tracks by file, albums and artists by name.
    const auto ids = [&manager]
    {
        // The prefix in each key keeps a track, an album and an artist of the same name apart, and
        // the map's sorted order makes two snapshots comparable whatever order the lists have.
        std::map<juce::String, juce::String> seen;
        manager.withTree (
            [&]
            {
                auto* music = manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
                auto* tracks = VLXPlaylistManager::getOrCreateTrackList (music, "Local Tracks", nodekind::kLocalTracks);
                for (auto& track : tracks->m_tracks)
                    seen["track " + track->File] = track->m_uuid.toString();
                auto* albums = manager.getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
                for (auto* album : albums->m_trackLists)
                    seen["album " + album->Name] = album->m_uuid.toString();
                auto* artists = manager.getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
                for (auto* artist : artists->m_collections)
                    seen["artist " + artist->Name] = artist->m_uuid.toString();
            });
        return seen;
    };
    juce::String last;
    ASSERT_TRUE (manager.addFolderToLibrary (root.getFullPathName(), last, false, false, nullptr));
    const auto before = ids();
    juce::String album;
    // There is one album, so the loop ends with its id, which deleteLocalAlbum needs.
    for (const auto& [key, id] : before)
        if (key.startsWith ("album "))
            album = id;
    ASSERT_EQ (before.size(), 5u); // three tracks, one album, one artist
    ASSERT_TRUE (album.isNotEmpty());

    int failed = 0;
    // With "false" the files stay on disk, which the check of "song 1.wav" confirms; without them
    // the second scan would have nothing to find.
    manager.deleteLocalAlbum (album, "false", failed);
    ASSERT_EQ (failed, 0);
    EXPECT_TRUE (root.getChildFile ("Tide Pool/Low Water/song 1.wav").existsAsFile());
    const auto removed = ids();
    // Artists are left out of this check, so it holds whether or not the emptied artist stays in
    // the list.
    for (const auto& [key, id] : before)
        if (! key.startsWith ("artist "))
            EXPECT_EQ (removed.count (key), 0u) << key << " was not removed";

    ASSERT_TRUE (manager.addFolderToLibrary (root.getFullPathName(), last, false, false, nullptr));
    // Comparing whole maps demands the same five keys with the same ids, so a lost, added or
    // renumbered entry fails.
    EXPECT_EQ (ids(), before);
    manager.setFileScanner (nullptr);
    manager.shutdown ("all", false);
}
