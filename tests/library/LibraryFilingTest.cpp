#include "LibraryTestSupport.h"

#include "HarbellTestSupport.h"

#include "core/LibraryNodeKinds.h"
#include "library/CAddToLibraryScannerThread.h"
#include "library/LibraryNaturalKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace
{
// A scanner that "reads" the files it is given from a table of tags, a batch at a time.
class TableScanner : public CLibraryFileScanner
{
public:
    std::vector<std::vector<std::pair<juce::String, juce::String>>> files;
    std::vector<int> batchSizes;
    int stopAfterBatches = -1;
    VLXPlaylistManager* cancelThrough = nullptr;
    bool stopThreadAfterFirstBatch = false; // as the add window's cancel button does

    bool openSkipFile (const juce::StringArray& roots, const juce::StringArray&, const juce::String&) override
    {
        clearFileList();
        m_position = 0;
        m_read = 0;
        return roots.isEmpty() || juce::File (roots[0]).isDirectory();
    }
    void setBatchSize (int n) override { m_batch = n; }
    void setSingleFile (const juce::String&) override {}
    void scanNextBatch (juce::Thread*) override
    {
        const int n = std::min ((int) files.size() - m_position, m_batch > 0 ? m_batch : (int) files.size());
        for (int i = 0; i < n; ++i)
        {
            auto* set = new CMetadataSet();
            for (auto& [name, value] : files[(size_t) (m_position + i)])
                set->m_pairs.push_back (new CNameValuePair (name, value));
            m_results.push_back (set);
        }
        m_position += n;
        m_read += n;
        batchSizes.push_back (n);
        if (cancelThrough != nullptr && (int) batchSizes.size() == stopAfterBatches)
            cancelThrough->m_cancel = true;
        if (stopThreadAfterFirstBatch && batchSizes.size() == 1)
            if (auto* thread = juce::Thread::getCurrentThread())
                thread->signalThreadShouldExit();
    }
    const std::vector<CMetadataSet*>& getResults() const override { return m_results; }
    void clearFileList() override
    {
        for (auto* set : m_results)
            delete set;
        m_results.clear();
    }
    int getNumFilesFound() const override { return (int) files.size(); }
    int getNumFilesRead() const override { return m_read; }
    float getScanProgress() const override { return 0; }
    int getBatchPosition() const override { return m_position; }
    bool hasMoreFiles() const override { return m_read < (int) files.size(); }
    bool isScanning() const override { return false; }
    void stopScan() override {}
    ~TableScanner() override { clearFileList(); }

private:
    std::vector<CMetadataSet*> m_results;
    int m_batch = -1, m_position = 0, m_read = 0;
};

class FakeArtwork : public CLibraryArtworkStore
{
public:
    void saveToFile (const juce::String&) override {}
    void clearArtwork (const juce::String&) override {}
    CLibraryArtworkPaths findArtwork (int, const juce::String&, const juce::String&, const juce::String&) override
    {
        return {};
    }
    CLibraryArtworkPaths addEmbeddedArtwork (const juce::MemoryBlock& bytes, int, const juce::String& title,
                                             const juce::String&, const juce::String&) override
    {
        ++added;
        return { "/art/" + title + "-" + juce::String ((int) bytes.getSize()) + ".jpg", "/art/thumb.jpg" };
    }
    juce::String getDefaultTrackArtPath() override { return "/art/DefaultTrackArt.png"; }
    juce::String getDefaultAlbumArtPath() override { return "/art/DefaultAlbumArt.png"; }
    juce::String getDefaultPlaylistArtPath() override { return "/art/DefaultPlaylistArt.png"; }
    juce::String getDefaultArtistArtPath() override { return "/art/DefaultArtistArt.png"; }
    int added = 0;
};

using libtest::makeSet;

CTrackList* localTracks (VLXPlaylistManager& m)
{
    return m.findTrackListByPlaylistId (40);
}

VLXPlaylistCollection* localArtists (VLXPlaylistManager& m)
{
    return m.findCollectionByPlaylistId (41);
}

juce::StringArray names (const std::vector<VLXPlaylistCollection*>& nodes)
{
    juce::StringArray out;
    for (auto* n : nodes)
        out.add (n->Name);
    return out;
}
} // namespace

// Equal keys agree with the natural comparison, in both directions, over random texts made of the
// characters that matter to it (case, digits, leading zeros, runs of white space).
TEST (LibraryNaturalKey, KeysAgreeWithTheNaturalComparison)
{
    const juce::String alphabet = juce::String::fromUTF8 ("aAbB01 \t9\xc3\xa9\xc3\x89");
    juce::Random random (42);
    auto make = [&] { return libtest::randomText (random, alphabet, 6); };
    int equalPairs = 0;
    for (int i = 0; i < 200000; ++i)
    {
        const auto a = make(), b = make();
        const bool equal = a.compareNatural (b, false) == 0;
        ASSERT_EQ (naturalKey (a) == naturalKey (b), equal) << "'" << a << "' '" << b << "'";
        if (equal)
        {
            ++equalPairs;
            ASSERT_EQ (naturalHash (a), naturalHash (b));
        }
    }
    EXPECT_GT (equalPairs, 100); // the texts are short enough to meet often
}

// The filing's own comparison finds the same names equal as compareNatural does, over random texts
// of the characters that steer it: case, digits and leading zeros, runs of white space,
// punctuation, and characters past ASCII; its order is the reading order (LibraryReadingOrderTest).
TEST (LibraryNaturalKey, FastComparisonFindsTheSameNamesEqual)
{
    const juce::String alphabet = juce::String::fromUTF8 ("aAbBzZ0019 \t\n-_.~!\x7f\xc3\xa9\xc3\x89");
    juce::Random random (7);
    auto make = [&] { return libtest::randomText (random, alphabet, 9); };
    for (int i = 0; i < 300000; ++i)
    {
        const auto a = make(), b = random.nextInt (8) == 0 ? a.toUpperCase() : make();
        ASSERT_EQ (naturalCompare (a, b) == 0, a.compareNatural (b, false) == 0) << "'" << a << "' '" << b << "'";
    }
    // Numbers by value, blanks and case aside.
    const char* const ordered[] = { "", "Title 9", "title 0010", "Title 10" };
    for (size_t i = 0; i + 1 < std::size (ordered); ++i)
        EXPECT_LT (naturalCompare (ordered[i], ordered[i + 1]), 0) << ordered[i] << " / " << ordered[i + 1];
    EXPECT_EQ (naturalCompare ("  Title\t 10", "title 10"), 0);
}

struct MetadataCase
{
    const char* name;
    std::vector<std::pair<const char*, const char*>> pairs;
    const char* year;
    int bitDepth;
    bool compilation;
};

TEST (LibraryFiling, TagsBecomeTrackFields)
{
    const MetadataCase cases[] = {
        { "dateAlbum", { { "Album", "2016/03/12 Live at the Hall" } }, "2016", 32, false },
        { "slashAlbum", { { "Album", "Best of/ 2" } }, "", 32, false },
        { "yearOverrides", { { "Album", "2016/03/12 Live" }, { "Year", "1999" } }, "1999", 32, false },
        { "yearZero", { { "Album", "2016/03/12 Live" }, { "Year", "0" } }, "2016", 32, false },
        { "bits0", { { "Bit Depth", "0" } }, "", 16, false },
        { "bits24", { { "Bit Depth", "24" }, { "Compilation", "1" } }, "", 24, true },
        { "compilationNoNumber", { { "Compilation", "yes" } }, "", 32, false },
    };
    VLXPlaylistManager manager;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto set = std::make_unique<CMetadataSet>();
        for (auto& [n, v] : c.pairs)
            set->m_pairs.push_back (new CNameValuePair (n, v));
        CTrackList out;
        manager.createTrackFromMetadata ({ set.get() }, &out, true);
        ASSERT_EQ (out.getNumTracks(), 1);
        EXPECT_EQ (out.getTrack (0)->Year, c.year);
        EXPECT_EQ (out.getTrack (0)->m_bitDepth, c.bitDepth);
        EXPECT_EQ (out.getTrack (0)->m_isCompilation, c.compilation);
        EXPECT_EQ (manager.m_progress.load(), 50.0f); // one set reports 50
    }
}

TEST (LibraryFiling, PicturesAndRefusals)
{
    auto folder = libtest::useFreshConfigFolder();
    const auto album = folder.getChildFile ("music/A/B");
    const auto song = libtest::writeTinyWav (album.getChildFile ("song.wav"));
    album.getChildFile ("back.jpg").create();
    album.getChildFile ("Cover.JPG").create();
    const auto trashed = libtest::writeTinyWav (folder.getChildFile ("data/Trash/files/old.wav"));
    setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);

    VLXPlaylistManager manager;
    FakeArtwork artwork;
    manager.setArtworkStore (&artwork);
    auto folderPicture = makeSet ({ { "URL", song.getFullPathName().toRawUTF8() }, { "Title", "t" } });
    auto embedded = makeSet ({ { "URL", song.getFullPathName().toRawUTF8() }, { "Title", "e" } });
    embedded->m_pairs.push_back (new CNameValuePair ("Image0", std::vector<juce::uint8> (10, 1)));
    embedded->m_pairs.push_back (new CNameValuePair ("Image1", std::vector<juce::uint8> (20, 2)));
    auto lowRate = makeSet ({ { "URL", song.getFullPathName().toRawUTF8() }, { "Sample Rate", "22050" } });
    auto inTrash = makeSet ({ { "URL", trashed.getFullPathName().toRawUTF8() } });
    auto recycle = makeSet ({ { "URL", "http://host/Recycle Bin/x.flac" } });

    CTrackList out;
    manager.createTrackFromMetadata (
        { folderPicture.get(), embedded.get(), lowRate.get(), inTrash.get(), recycle.get() }, &out, true);
    ASSERT_EQ (out.getNumTracks(), 2);
    EXPECT_EQ (out.getTrack (0)->m_localImageFile, album.getChildFile ("Cover.JPG").getFullPathName());
    EXPECT_TRUE (out.getTrack (0)->m_containsArtwork);
    EXPECT_EQ (out.getTrack (1)->m_localImageFile, "/art/e-10.jpg"); // Image0 only
    EXPECT_EQ (artwork.added, 1);
    unsetenv ("XDG_DATA_HOME");
    folder.deleteRecursively();
}

// The picture beside a track without an embedded one: in its folder (not below), the first file
// ending in "cover.jpg", else "folder.jpg", else "front.jpg", else ".jpg", letter case ignored and
// files taken in name order. Two tracks of each folder go through one batch, the folders' tracks
// interleaved, so each must get its own folder's answer, and each traces its choice.
TEST (LibraryFiling, FolderPictureChoiceForEveryTrackOfABatch)
{
    const struct
    {
        const char* name;
        std::vector<const char*> files; // a name ending in "/" is a folder
        const char* picture;            // "" when none
        const char* kind;               // the trace's word, "" for a plain ".jpg"
    } cases[] = {
        { "coverFirst", { "a.jpg", "front.jpg", "folder.jpg", "cover.jpg" }, "cover.jpg", "cover" },
        { "folderBeforeFront", { "a.jpg", "front.jpg", "folder.jpg" }, "folder.jpg", "folder" },
        { "frontBeforeAny", { "a.jpg", "front.jpg", "back.png" }, "front.jpg", "front" },
        { "anyJpgInNameOrder", { "b.jpg", "a.jpg" }, "a.jpg", "" },
        { "endingOnly", { "folder.jpg", "Album_Cover.JPG" }, "Album_Cover.JPG", "cover" },
        { "caseIgnored", { "x.jpg", "FOLDER.Jpg" }, "FOLDER.Jpg", "folder" },
        { "twoCoversNameOrder", { "b cover.jpg", "a cover.jpg" }, "a cover.jpg", "cover" },
        { "none", { "cover.png", "jpg", "notes.txt" }, "", "" },
        { "notBelow", { "sub/cover.jpg", "sub/" }, "", "" },
        { "filesOnly", { "cover.jpg/", "z.jpg" }, "z.jpg", "" },
    };
    auto folder = libtest::useFreshConfigFolder();
    std::vector<std::unique_ptr<CMetadataSet>> owned;
    for (int copy = 0; copy < 2; ++copy)
        for (const auto& c : cases)
        {
            const auto album = folder.getChildFile ("music").getChildFile (c.name);
            if (copy == 0)
            {
                for (const juce::String entry : c.files)
                {
                    if (entry.endsWith ("/"))
                        album.getChildFile (entry.dropLastCharacters (1)).createDirectory();
                    else
                        album.getChildFile (entry).create();
                }
            }
            const auto song = libtest::writeTinyWav (album.getChildFile ("song" + juce::String (copy) + ".wav"));
            owned.push_back (makeSet ({ { "URL", song.getFullPathName().toRawUTF8() }, { "Title", c.name } }));
        }
    std::vector<CMetadataSet*> batch;
    for (auto& set : owned)
        batch.push_back (set.get());

    VLXPlaylistManager manager;
    CTrackList out;
    testing::internal::CaptureStderr();
    manager.createTrackFromMetadata (batch, &out, false);
    const auto lines = juce::StringArray::fromLines (juce::String (testing::internal::GetCapturedStderr()));

    const int numCases = (int) std::size (cases);
    juce::StringArray expectedTrace;
    ASSERT_EQ (out.getNumTracks(), 2 * numCases);
    for (int i = 0; i < out.getNumTracks(); ++i)
    {
        const auto& c = cases[i % numCases];
        SCOPED_TRACE (juce::String (c.name) + " copy " + juce::String (i / numCases));
        const auto* track = out.getTrack (i);
        const juce::String expected (c.picture);
        const auto path =
            expected.isEmpty()
                ? juce::String()
                : folder.getChildFile ("music").getChildFile (c.name).getChildFile (expected).getFullPathName();
        EXPECT_EQ (track->m_localImageFile, path);
        EXPECT_EQ (track->m_localThumbImageFile, path);
        EXPECT_EQ (track->m_containsArtwork, expected.isNotEmpty());
        expectedTrace.add ("PARSING METADATA - NO IMAGE");
        if (juce::String (c.kind).isNotEmpty())
            expectedTrace.add ("Use " + juce::String (c.kind) + " Artwork in folder: " + path);
        if (path.isNotEmpty())
            expectedTrace.add ("Use Artwork in folder: " + path);
    }
    // Every track traces its own choice, in its turn (both tracks of a folder, not only the first).
    juce::StringArray trace;
    for (const auto& line : lines)
        if (line.startsWith ("Use ") || line.startsWith ("PARSING METADATA"))
            trace.add (line);
    EXPECT_EQ (trace.joinIntoString ("\n"), expectedTrace.joinIntoString ("\n"));
    folder.deleteRecursively();
}

namespace
{
void file (VLXPlaylistManager& manager,
           std::initializer_list<std::initializer_list<std::pair<const char*, const char*>>> sets)
{
    std::vector<std::unique_ptr<CMetadataSet>> owned;
    std::vector<CMetadataSet*> raw;
    for (auto& pairs : sets)
    {
        owned.push_back (makeSet (pairs));
        raw.push_back (owned.back().get());
    }
    libtest::fileBatch (manager, raw);
}
} // namespace

TEST (LibraryFiling, FilesInNaturalOrderWithoutDuplicates)
{
    VLXPlaylistManager manager;
    file (manager, { { { "Title", "Track 10" }, { "Artist", "Zed" }, { "Album", "Z" } },
                     { { "Title", "Track 9" }, { "Artist", "Alpha" }, { "Album", "A" } },
                     { { "Title", "Track 2" }, { "Artist", "Mid" }, { "Album", "M" } },
                     { { "Title", "x" }, { "Artist", "The Band" }, { "Album", "Live" } },
                     { { "Title", "y" }, { "Artist", "the band" }, { "Album", "Live" } } });
    // The same track again changes nothing.
    file (manager, { { { "Title", "Track 9" }, { "Artist", "Alpha" }, { "Album", "A" } } });

    EXPECT_EQ (names (localArtists (manager)->m_collections).joinIntoString (","), "Alpha,Mid,The Band,Zed");
    juce::StringArray titles;
    for (auto& t : localTracks (manager)->m_tracks)
        titles.add (t->Title);
    EXPECT_EQ (titles.joinIntoString (","), "Track 2,Track 9,Track 10,x,y");
    auto* band = localArtists (manager)->findCollectionByName ("The Band");
    ASSERT_NE (band, nullptr);
    ASSERT_EQ (band->m_trackLists.size(), 1u);
    EXPECT_EQ (band->m_trackLists[0]->getNumTracks(), 2);
    auto* alpha = localArtists (manager)->findCollectionByName ("Alpha");
    EXPECT_EQ (alpha->m_trackLists[0]->getNumTracks(), 1);
    // Ids link each track to its nodes.
    auto* track = localTracks (manager)->getTrack (1);
    EXPECT_EQ (track->ArtistId, alpha->m_uuid.toString());
    EXPECT_EQ (track->AlbumId, alpha->m_trackLists[0]->m_uuid.toString());
    EXPECT_EQ (manager.findCollectionByPlaylistId (42)->m_trackLists.size(), 4u);
    EXPECT_EQ (manager.m_libraryModified, 1);
    EXPECT_NE (manager.getTracksETag(), "");
    manager.shutdown ("all", false);
}

TEST (LibraryFiling, CompilationsGoUnderOneVariousArtists)
{
    VLXPlaylistManager manager;
    for (int batch = 0; batch < 2; ++batch)
        file (manager, { { { "Title", "a" }, { "Artist", "Singer" }, { "Album", "Hits" }, { "Compilation", "1" } },
                         { { "Title", "b" }, { "Artist", "Other" }, { "Album", "Hits" }, { "Compilation", "1" } } });
    // A later album of one of the performers gives them a node of their own.
    file (manager, { { { "Title", "Solo" }, { "Artist", "Other" }, { "Album", "Own" } } });
    auto* artists = localArtists (manager);
    int various = 0;
    for (auto* a : artists->m_collections)
        various += a->Name == "Various Artists" ? 1 : 0;
    EXPECT_EQ (various, 1);
    auto* va = artists->findCollectionByName ("Various Artists");
    ASSERT_NE (va, nullptr);
    auto* hits = va->findTrackListByName ("Hits");
    ASSERT_NE (hits, nullptr);
    // The performer who has a node of their own is linked to it.
    auto* other = artists->findCollectionByName ("Other");
    ASSERT_NE (other, nullptr);
    bool linked = false;
    for (auto& t : hits->m_tracks)
        linked = linked || (t->Artist == "Other" && t->ArtistId == other->m_uuid.toString());
    EXPECT_TRUE (linked);
    manager.shutdown ("all", false);
}

// 250 files in runs of 100, 100 and 50; a cancel after the first run files only that run.
TEST (LibraryFiling, FolderInBatchesAndCancel)
{
    auto folder = libtest::useFreshConfigFolder();
    for (bool cancel : { false, true })
    {
        SCOPED_TRACE (cancel);
        VLXPlaylistManager manager;
        TableScanner scanner;
        for (int i = 0; i < 250; ++i)
            scanner.files.push_back ({ { "Title", "Song " + juce::String (i) },
                                       { "Artist", "Artist " + juce::String (i / 50) },
                                       { "Album", "Album " + juce::String (i / 10) } });
        if (cancel)
        {
            scanner.cancelThrough = &manager;
            scanner.stopAfterBatches = 2;
        }
        manager.setFileScanner (&scanner);
        juce::String last;
        EXPECT_TRUE (manager.addFolderToLibrary (folder.getFullPathName(), last, false, false, nullptr));
        if (! cancel)
        {
            EXPECT_EQ (scanner.batchSizes, (std::vector<int>{ 100, 100, 50 }));
            EXPECT_EQ (localTracks (manager)->getNumTracks(), 250);
            EXPECT_EQ (manager.findCollectionByPlaylistId (42)->m_trackLists.size(), 25u);
        }
        else
        {
            EXPECT_EQ (scanner.batchSizes, (std::vector<int>{ 100, 100 }));
            EXPECT_EQ (localTracks (manager)->getNumTracks(), 100);
        }
        EXPECT_FALSE (manager.isBusy());
        manager.setFileScanner (nullptr);
        manager.shutdown ("all", false);
    }
    folder.deleteRecursively();
}

namespace
{
// A table scanner whose manager's progress is read as a page reads it: before each batch (the
// batch before it filed) and while the batch is read.
class ProgressReadingScanner : public TableScanner
{
public:
    VLXPlaylistManager* manager = nullptr;
    std::vector<float> seen;

    void scanNextBatch (juce::Thread* caller) override
    {
        read();
        m_reading = true;
        TableScanner::scanNextBatch (caller);
        read();
        m_reading = false;
    }
    bool isScanning() const override { return m_reading; }
    void read()
    {
        juce::String text;
        seen.push_back (manager->getProgress (text));
    }

private:
    bool m_reading = false;
};
} // namespace

// The progress of a folder scan, and of a rescan of several folders, moves one way from 0 to 100:
// reading a batch, filing it and the next folder each reported a share of their own, so that the
// page read 99 % (a batch filed), then 71 % (the next one read), then 17 % (the next folder).
TEST (LibraryFiling, AScansProgressOnlyGrowsFromNothingToAHundred)
{
    auto config = libtest::useFreshConfigFolder();
    const auto first = config.getChildFile ("first"), second = config.getChildFile ("second");
    first.createDirectory();
    second.createDirectory();
    for (const bool rescan : { false, true })
    {
        SCOPED_TRACE (rescan ? "a rescan of two folders" : "one folder added");
        VLXPlaylistManager manager;
        ProgressReadingScanner scanner;
        scanner.manager = &manager;
        for (int i = 0; i < 250; ++i)
            scanner.files.push_back ({ { "Title", "Song " + juce::String (i) },
                                       { "Artist", "Artist " + juce::String (i / 50) },
                                       { "Album", "Album " + juce::String (i / 10) } });
        manager.setFileScanner (&scanner);
        juce::String last;
        if (rescan)
            EXPECT_TRUE (
                manager.rescanFolders (juce::StringArray (first.getFullPathName(), second.getFullPathName()), false));
        else
            EXPECT_TRUE (manager.addFolderToLibrary (first.getFullPathName(), last, false, false, nullptr));
        scanner.read();
        ASSERT_GE (scanner.seen.size(), 3u);
        for (size_t i = 0; i < scanner.seen.size(); ++i)
        {
            EXPECT_GE (scanner.seen[i], 0.0f) << "reading " << i;
            EXPECT_LE (scanner.seen[i], 100.0f) << "reading " << i;
            if (i > 0)
                EXPECT_GE (scanner.seen[i], scanner.seen[i - 1]) << "reading " << i << " went back";
            if (i + 1 < scanner.seen.size())
                EXPECT_LT (scanner.seen[i], 100.0f) << "reading " << i << " said the scan had ended";
        }
        EXPECT_EQ (scanner.seen.back(), 100.0f);
        manager.setFileScanner (nullptr);
        manager.shutdown ("all", false);
    }
    config.deleteRecursively();
}

// A folder scan tells the pages that show the library (through the heartbeat's change flags) that
// its tracks, artists and albums changed: a rescan that added fifty albums left the albums view as
// it was.
TEST (LibraryFiling, AFolderScanFlagsTheListsItChanged)
{
    auto config = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    TableScanner scanner;
    scanner.files.push_back ({ { "Title", "Song" }, { "Artist", "Singer" }, { "Album", "Record" } });
    manager.setFileScanner (&scanner);
    for (auto* flag : { &manager.m_tracksChanged, &manager.m_artistsChanged, &manager.m_albumsChanged })
        flag->store (false);
    EXPECT_TRUE (manager.rescanFolders (juce::StringArray (config.getFullPathName()), false));
    EXPECT_TRUE (manager.m_tracksChanged.load());
    EXPECT_TRUE (manager.m_artistsChanged.load());
    EXPECT_TRUE (manager.m_albumsChanged.load());
    manager.setFileScanner (nullptr);
    manager.shutdown ("all", false);
    config.deleteRecursively();
}

TEST (LibrarySearch, ResultsAreKeptUntilTheLocalMusicChanges)
{
    VLXPlaylistManager manager;
    file (manager, { { { "Title", "Blue Song" }, { "Artist", "Blue Band" }, { "Album", "Blue" } },
                     { { "Title", "Red" }, { "Artist", "Blue Band" }, { "Album", "Red" } } });
    std::vector<CTrack*> tracks;
    EXPECT_TRUE (manager.searchLocalTracks ("BLUE", tracks));
    EXPECT_EQ (tracks.size(), 2u); // one match by title and artist counts once
    std::vector<CTrack*> again;
    EXPECT_TRUE (manager.searchLocalTracks ("blue", again));
    EXPECT_EQ (again, tracks); // the stored result

    std::vector<CTrackList*> albums;
    EXPECT_TRUE (manager.searchLocalAlbums ("re", albums));
    ASSERT_EQ (albums.size(), 1u);
    EXPECT_EQ (albums[0]->Name, "Red");
    std::vector<VLXPlaylistCollection*> artists;
    EXPECT_FALSE (manager.searchLocalArtists ("nobody", artists));
    EXPECT_TRUE (artists.empty());

    // Filing drops the stored results: the next search sees the new track.
    file (manager, { { { "Title", "Blue Moon" }, { "Artist", "X" }, { "Album", "Y" } } });
    std::vector<CTrack*> fresh;
    EXPECT_TRUE (manager.searchLocalTracks ("blue", fresh));
    EXPECT_EQ (fresh.size(), 3u);

    // The "My" searches hand back copies from the streaming collections.
    auto* myTracks = VLXPlaylistManager::getOrCreateTrackList (manager.getOrCreateCollection (nullptr, "Tidal", 16),
                                                               "My Tracks", 29);
    myTracks->m_tracks.push_back (libtest::makeTrack ("Blue Note", "q", "r", 1));
    myTracks->m_tracks.push_back (libtest::makeTrack ("Other", "Blue", "r", 2));
    std::vector<CTrack*> mine;
    EXPECT_TRUE (manager.searchMyTracks ("blue", mine));
    ASSERT_EQ (mine.size(), 1u); // the title only
    EXPECT_EQ (mine[0]->m_libraryLocation, 1);
    for (auto* t : mine)
        delete t;
    manager.shutdown ("all", false);
}

// Any client may search, and each distinct text would stay stored until the local music changes:
// only the most recently used results of each kind are kept, and the others are searched anew.
TEST (LibrarySearch, OnlyTheMostRecentlyUsedResultsAreKept)
{
    VLXPlaylistManager manager;
    constexpr int kTexts = 40;
    const std::size_t bound = VLXPlaylistManager::kStoredSearchesPerKind;
    ASSERT_LT (bound, (std::size_t) kTexts);
    // Each two-digit text finds one track (by title), one artist and one album.
    auto textOf = [] (int i) { return juce::String::formatted ("%02d", i); };
    {
        std::vector<std::unique_ptr<CMetadataSet>> owned;
        std::vector<CMetadataSet*> raw;
        for (int i = 0; i < kTexts; ++i)
        {
            const std::string title = ("Song " + textOf (i)).toStdString();
            const std::string artist = ("Band " + textOf (i)).toStdString();
            const std::string album = ("Album " + textOf (i)).toStdString();
            owned.push_back (
                makeSet ({ { "Title", title.c_str() }, { "Artist", artist.c_str() }, { "Album", album.c_str() } }));
            raw.push_back (owned.back().get());
        }
        libtest::fileBatch (manager, raw);
    }
    // The names of the stored results of one kind, oldest first.
    auto storedNames = [&] (int kind)
    {
        std::vector<juce::String> names;
        if (auto* category = manager.findCollectionByPlaylistId (kind))
        {
            for (auto* node : category->m_collections)
                names.push_back (node->Name);
            for (auto* list : category->m_trackLists)
                names.push_back (list->Name);
        }
        return names;
    };
    auto namesOf = [&] (std::initializer_list<int> texts)
    {
        std::vector<juce::String> names;
        for (int i : texts)
            names.push_back ("search:" + textOf (i));
        return names;
    };
    auto lastTexts = [&] (int from, int to)
    {
        std::vector<juce::String> names;
        for (int i = from; i < to; ++i)
            names.push_back ("search:" + textOf (i));
        return names;
    };

    std::map<int, std::vector<CTrack*>> trackResults;
    for (int i = 0; i < kTexts; ++i)
    {
        std::vector<CTrack*> tracks;
        std::vector<VLXPlaylistCollection*> artists;
        std::vector<CTrackList*> albums;
        ASSERT_TRUE (manager.searchLocalTracks (textOf (i), tracks));
        ASSERT_TRUE (manager.searchLocalArtists (textOf (i), artists));
        ASSERT_TRUE (manager.searchLocalAlbums (textOf (i), albums));
        trackResults[i] = tracks;
    }
    const auto keptFrom = kTexts - (int) bound;
    EXPECT_EQ (storedNames (nodekind::kLocalTrackSearches), lastTexts (keptFrom, kTexts));
    EXPECT_EQ (storedNames (nodekind::kLocalArtistSearches), lastTexts (keptFrom, kTexts));
    EXPECT_EQ (storedNames (nodekind::kLocalAlbumSearches), lastTexts (keptFrom, kTexts));

    // A kept text is served from the store (the very copies of its first search), and becomes the
    // most recently used.
    std::vector<CTrack*> again;
    ASSERT_TRUE (manager.searchLocalTracks (textOf (keptFrom), again));
    EXPECT_EQ (again, trackResults[keptFrom]);
    // A dropped text is searched again, rightly, and pushes out the oldest one, which is now the
    // one after the text used again.
    std::vector<CTrack*> dropped;
    ASSERT_TRUE (manager.searchLocalTracks (textOf (0), dropped));
    ASSERT_EQ (dropped.size(), 1u);
    EXPECT_EQ (dropped[0]->Title, "Song 00");
    auto expected = lastTexts (keptFrom + 2, kTexts);
    for (const auto& name : namesOf ({ keptFrom, 0 }))
        expected.push_back (name);
    EXPECT_EQ (storedNames (nodekind::kLocalTrackSearches), expected);
    // The other kinds were not touched by the track searches.
    EXPECT_EQ (storedNames (nodekind::kLocalArtistSearches), lastTexts (keptFrom, kTexts));

    // A search that finds nothing stores nothing and drops nothing.
    std::vector<CTrack*> none;
    EXPECT_FALSE (manager.searchLocalTracks ("nothing like it", none));
    EXPECT_EQ (storedNames (nodekind::kLocalTrackSearches), expected);
    manager.shutdown ("all", false);
}

namespace
{
struct EditFixture
{
    VLXPlaylistManager manager;
    CTrackList* playlist = nullptr;
    CTrackList* album = nullptr;
    CTrack* track = nullptr;

    EditFixture()
    {
        file (manager, { { { "Title", "One" }, { "Artist", "Band" }, { "Album", "Record" } },
                         { { "Title", "Two" }, { "Artist", "Band" }, { "Album", "Record" } } });
        auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
        auto* playlists = manager.getOrCreateCollection (music, "Local Playlists", 44);
        playlist = VLXPlaylistManager::getOrCreateTrackList (playlists, "Mine", 44);
        album = localArtists (manager)->m_collections[0]->m_trackLists[0];
        track = localTracks (manager)->getTrack (0);
    }
};
} // namespace

TEST (LibraryEdits, RemoteEditsSetTheirFlagAndStamps)
{
    EditFixture f;
    int failed = 99;
    f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), f.track->m_uuid.toString(), failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.playlist->getNumTracks(), 1);
    EXPECT_NE (f.manager.getPlaylistsETag(), "");
    EXPECT_TRUE (f.manager.m_playlistsChanged);

    failed = 99;
    f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), f.album->m_uuid.toString(), failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.playlist->getNumTracks(), 3);

    // A list that is not a user playlist may not be edited: 1, and no stamp renewed.
    f.manager.setPlaylistsETag ("stamp");
    failed = 99;
    f.manager.addTrackToPlaylist (f.album->m_uuid.toString(), f.track->m_uuid.toString(), failed);
    EXPECT_EQ (failed, 1);
    EXPECT_EQ (f.manager.getPlaylistsETag(), "stamp");

    failed = 99;
    f.manager.addTrackToPlaylist ("no such list", f.track->m_uuid.toString(), failed);
    EXPECT_EQ (failed, -2);
    failed = 99;
    f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), "", failed);
    EXPECT_EQ (failed, -2);

    const auto moved = f.playlist->getTrack (2)->m_uuid;
    failed = 99;
    f.manager.reorderTrackInPlaylist (f.playlist->m_uuid.toString(), moved.toString(), 0, failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.playlist->getTrack (0)->m_uuid, moved);

    // Removing from "Local Tracks" reaches the playlists too.
    failed = 99;
    f.manager.removeTrackFromPlaylist ("40", f.track->m_uuid.toString(), "false", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (localTracks (f.manager)->getNumTracks(), 1);

    // Deleting a playlist renews the stamp and the change flag as every playlist edit does; an
    // unknown id deletes nothing, keeps the flag as it was and renews nothing.
    f.manager.setPlaylistsETag ("stamp");
    f.manager.m_playlistsChanged = false;
    failed = 99;
    f.manager.deleteLocalPlaylist ("no such playlist", failed);
    EXPECT_EQ (failed, 99);
    EXPECT_EQ (f.manager.getPlaylistsETag(), "stamp");
    EXPECT_FALSE (f.manager.m_playlistsChanged);
    failed = 99;
    f.manager.deleteLocalPlaylist (f.playlist->m_uuid.toString(), failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.manager.findTrackListByPlaylistId (44), nullptr);
    EXPECT_NE (f.manager.getPlaylistsETag(), "stamp");
    EXPECT_TRUE (f.manager.m_playlistsChanged);
    f.manager.shutdown ("all", false);
}

// A uuid that merely begins with "40", "41", "42" or "44" names that item, never a node kind.
TEST (LibraryEdits, UuidsBeginningWithKindDigitsNeverEditThoseNodes)
{
    for (const char* prefix : { "40", "41", "42", "44" })
    {
        SCOPED_TRACE (prefix);
        EditFixture f;
        // The album under its artist and its copy in "Local Albums" share their uuid.
        f.album->m_uuid = juce::Uuid (juce::String (prefix) + "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        f.manager.findCollectionByPlaylistId (42)->m_trackLists[0]->m_uuid = f.album->m_uuid;
        int failed = 99;
        f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), f.track->m_uuid.toString(), failed);
        const int before = localTracks (f.manager)->getNumTracks();
        failed = 99;
        f.manager.removeTrackFromPlaylist (f.album->m_uuid.toString(), f.track->m_uuid.toString(), "false", failed);
        EXPECT_EQ (failed, 0);
        EXPECT_EQ (f.album->getNumTracks(), before - 1); // the album lost it
        EXPECT_EQ (localTracks (f.manager)->getNumTracks(), before);
        EXPECT_EQ (f.playlist->getNumTracks(), 1);
        f.manager.shutdown ("all", false);
    }
}

// What each removal takes out, and that a removal that finds nothing changes nothing: the tracks,
// the albums (under their artist and in "Local Albums"), the artists and the playlists never
// disagree afterwards.
TEST (LibraryEdits, RemovalsTakeOutWhatTheyNameAndKeepEveryViewInStep)
{
    struct Counts
    {
        int tracks, artistAlbum, albumCopy, artists, playlist;
        bool operator== (const Counts& o) const
        {
            return tracks == o.tracks && artistAlbum == o.artistAlbum && albumCopy == o.albumCopy &&
                   artists == o.artists && playlist == o.playlist;
        }
    };
    auto counts = [] (EditFixture& f)
    {
        auto* artists = localArtists (f.manager);
        auto* copies = f.manager.findCollectionByPlaylistId (42);
        return Counts{ localTracks (f.manager)->getNumTracks(),
                       artists->m_collections.empty() || artists->m_collections[0]->m_trackLists.empty()
                           ? 0
                           : artists->m_collections[0]->m_trackLists[0]->getNumTracks(),
                       copies->m_trackLists.empty() ? 0 : copies->m_trackLists[0]->getNumTracks(),
                       (int) artists->m_collections.size(), f.playlist->getNumTracks() };
    };
    struct Case
    {
        const char* what;
        const char* reference; // "album": the album's uuid
        bool inPlaylist;
        bool removed;
        Counts after; // the fixture holds 2 tracks, 1 artist, the playlist "Mine"
    };
    const Case cases[] = {
        { "a playlist removal of a track in no playlist", "44", false, false, { 2, 2, 2, 1, 0 } },
        { "a playlist removal", "44", true, true, { 2, 2, 2, 1, 0 } },
        { "a library removal", "40", true, true, { 1, 1, 1, 1, 0 } },
        { "an album removal", "album", false, true, { 2, 1, 1, 1, 0 } },
        { "a removal from a list that does not exist",
          "0123456789abcdef0123456789abcdef",
          true,
          false,
          { 2, 2, 2, 1, 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EditFixture f;
        int failed = 99;
        if (c.inPlaylist)
        {
            f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), f.track->m_uuid.toString(), failed);
            ASSERT_EQ (failed, 0);
        }
        f.manager.setAlbumsETag ("stamp");
        const juce::String reference = juce::String (c.reference) == "album" ? f.album->m_uuid.toString() : c.reference;
        failed = 99;
        f.manager.removeTrackFromPlaylist (reference, f.track->m_uuid.toString(), "false", failed);
        EXPECT_EQ (failed, c.removed ? 0 : 99);
        EXPECT_TRUE (counts (f) == c.after)
            << "tracks " << counts (f).tracks << ", album " << counts (f).artistAlbum << ", copy "
            << counts (f).albumCopy << ", artists " << counts (f).artists << ", playlist " << counts (f).playlist;
        // Nothing removed, nothing renewed: remotes that keep the lists by their stamp keep them.
        if (! c.removed)
            EXPECT_EQ (f.manager.getAlbumsETag(), "stamp");
        f.manager.shutdown ("all", false);
    }
}

// Removing every track of an album one by one takes the album with its last track, and the
// artist with its last album: no "0 tracks" album or "0 albums" artist stays listed.
TEST (LibraryEdits, AnAlbumGoesWithItsLastTrackAndAnArtistWithItsLastAlbum)
{
    EditFixture f;
    const auto albumId = f.album->m_uuid.toString();
    std::vector<juce::String> ids;
    for (auto& t : localTracks (f.manager)->m_tracks)
        ids.push_back (t->m_uuid.toString());
    ASSERT_EQ (ids.size(), 2u);
    int failed = 99;
    f.manager.removeTrackFromPlaylist ("40", ids[0], "false", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_NE (f.manager.findTrackListById (albumId), nullptr);
    failed = 99;
    f.manager.removeTrackFromPlaylist ("40", ids[1], "false", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.manager.findTrackListById (albumId), nullptr);
    EXPECT_TRUE (f.manager.findCollectionByPlaylistId (42)->m_trackLists.empty());
    EXPECT_TRUE (localArtists (f.manager)->m_collections.empty());
    EXPECT_TRUE (f.manager.m_artistsChanged);
    f.manager.shutdown ("all", false);
}

TEST (LibraryEdits, DeletesAndInfoEdits)
{
    EditFixture f;
    int failed = 99;
    // Renaming an album renames it for its artist everywhere, and the edited list itself.
    f.manager.setPlaylistInfo (f.album->m_uuid.toString(), "notes", "Renamed", "", "", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (f.album->Name, "Renamed");
    EXPECT_EQ (f.album->Description, "notes");
    for (auto& t : localTracks (f.manager)->m_tracks)
        EXPECT_EQ (t->Album, "Renamed");
    EXPECT_EQ (f.manager.findCollectionByPlaylistId (42)->m_trackLists[0]->Name, "Renamed");

    failed = 99;
    auto* tidal =
        VLXPlaylistManager::getOrCreateTrackList (f.manager.getOrCreateCollection (nullptr, "Tidal", 16), "T", 25);
    tidal->m_libraryLocation = 1;
    f.manager.setPlaylistInfo (tidal->m_uuid.toString(), "x", "y", "", "", failed);
    EXPECT_EQ (failed, 1);

    const auto artistId = localArtists (f.manager)->m_collections[0]->m_uuid.toString();
    failed = 99;
    f.manager.deleteLocalArtist (artistId, "false", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_TRUE (localArtists (f.manager)->m_collections.empty());
    EXPECT_EQ (localTracks (f.manager)->getNumTracks(), 0);
    EXPECT_TRUE (f.manager.findCollectionByPlaylistId (42)->m_trackLists.empty());
    f.manager.shutdown ("all", false);
}

// Renaming an album while other threads hold its tracks (as a page or the player's copy does, and
// read them without the tree lock): the edit gives the lists new copies of the tracks, with the
// same ids, in every list that held them, and a held track keeps its values whole (the race
// detector reports an edit made in place).
TEST (LibraryEdits, AnAlbumEditedWhileOthersHoldItsTracksGivesTheListsEditedCopies)
{
    EditFixture f;
    int failed = 99;
    f.manager.addTrackToPlaylist (f.playlist->m_uuid.toString(), f.track->m_uuid.toString(), failed);
    ASSERT_EQ (failed, 0);
    const auto albumId = f.album->m_uuid.toString();
    std::atomic<bool> editing{ true };
    std::atomic<int> reads{ 0 }, torn{ 0 };
    std::thread reader (
        [&]
        {
            while (editing)
            {
                const auto held = f.manager.withTree ([&] { return f.album->m_tracks; });
                for (auto& t : held)
                {
                    const auto album = t->Album, artist = t->Artist;
                    if (! album.startsWith ("Record") || ! artist.startsWith ("Band"))
                        ++torn;
                }
                ++reads;
            }
        });
    while (reads.load() == 0)
        std::this_thread::yield();
    juce::String name = "Record", artist = "Band";
    // At least 200 edits, and on until the reader has read through a few of them.
    for (int i = 1; i <= 200 || (reads.load() < 20 && i < 20000); ++i)
    {
        name = "Record " + juce::String (i);
        artist = "Band " + juce::String (i % 3);
        f.manager.setPlaylistInfo (albumId, {}, name, {}, artist, failed);
        EXPECT_EQ (failed, 0);
    }
    editing = false;
    reader.join();
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (torn.load(), 0);

    const auto before = f.track->m_uuid;
    f.manager.withTree (
        [&]
        {
            auto* tracks = localTracks (f.manager);
            ASSERT_EQ (tracks->getNumTracks(), 2);
            for (auto& t : tracks->m_tracks)
            {
                EXPECT_EQ (t->Album, name);
                EXPECT_EQ (t->Artist, artist);
            }
            // The album and the playlist hold the edited "One" too, under its id.
            ASSERT_EQ (f.playlist->getNumTracks(), 1);
            EXPECT_EQ (f.playlist->getTrack (0)->Album, name);
            ASSERT_EQ (f.album->getNumTracks(), 2);
            EXPECT_TRUE (std::any_of (f.album->m_tracks.begin(), f.album->m_tracks.end(),
                                      [&] (const CTrackPtr& t) { return t->m_uuid == before && t->Album == name; }));
        });
    f.manager.shutdown ("all", false);
}

// Deleting from disk moves the library's own file to the trash with its record; a file the
// library does not hold is never touched.
TEST (LibraryEdits, TrashKeepsARecordAndTouchesOnlyLibraryFiles)
{
    auto folder = libtest::useFreshConfigFolder();
    setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
    const auto song = libtest::writeTinyWav (folder.getChildFile ("music/song.wav"));
    const auto bystander = libtest::writeTinyWav (folder.getChildFile ("music/other.wav"));

    VLXPlaylistManager manager;
    file (manager, { { { "URL", song.getFullPathName().toRawUTF8() }, { "Title", "Song" }, { "Artist", "A" } } });
    auto* track = localTracks (manager)->getTrack (0);
    int failed = 99;
    manager.removeTrackFromPlaylist ("40", track->m_uuid.toString(), "true", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_FALSE (song.exists());
    EXPECT_TRUE (bystander.existsAsFile());
    const auto trash = folder.getChildFile ("data/Trash");
    EXPECT_TRUE (trash.getChildFile ("files/song.wav").existsAsFile());
    juce::StringArray info;
    trash.getChildFile ("info/song.wav.trashinfo").readLines (info);
    EXPECT_EQ (info[0], "[Trash Info]");
    EXPECT_EQ (info[1], "Path=" + song.getFullPathName());
    EXPECT_TRUE (info[2].startsWith ("DeletionDate="));

    // A track id the library does not hold removes nothing and trashes nothing.
    failed = 99;
    manager.removeTrackFromPlaylist ("40", juce::Uuid().toString(), "true", failed);
    EXPECT_EQ (failed, 99);
    EXPECT_TRUE (bystander.existsAsFile());
    unsetenv ("XDG_DATA_HOME");
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}

TEST (LibraryPlaying, SelectionIsSetWithoutAPlayer)
{
    EditFixture f;
    EXPECT_EQ (f.manager.getPlayingTrackList(), nullptr);
    EXPECT_TRUE (f.manager.setPlayingPlaylist (f.album, -1, true, false));
    EXPECT_EQ ((int) f.album->m_params->getParam (0)->getValue(), 0);
    EXPECT_TRUE (f.manager.setPlayingPlaylist (f.album, 1, true, false));
    EXPECT_EQ ((int) f.album->m_params->getParam (0)->getValue(), 1);
    EXPECT_FALSE (f.manager.setPlayingPlaylist (f.album, 7, true, false));
    f.manager.shutdown ("all", false);
}

// The player's album panel moves between siblings through the engine link.
TEST (LibraryPlaying, NavigationThroughTheEngineLink)
{
    EditFixture f;
    file (f.manager, { { { "Title", "Three" }, { "Artist", "Zband" }, { "Album", "Z" } } });
    auto& link = f.manager.getEngineLink();
    EXPECT_EQ (link.getCurrentCollection(), nullptr);
    EXPECT_FALSE (link.selectNextCollection());

    auto* artists = localArtists (f.manager);
    f.manager.m_currentCollection = artists->m_collections[0];
    ASSERT_NE (link.getCurrentCollection(), nullptr);
    EXPECT_EQ (link.getCurrentCollection()->getNumTrackLists(), 1);
    EXPECT_FALSE (link.selectPreviousCollection()); // the first child
    EXPECT_TRUE (link.selectNextCollection());
    EXPECT_EQ (f.manager.m_currentCollection, artists->m_collections[1]);
    EXPECT_EQ (artists->getSelectedItem(), 1);
    EXPECT_TRUE (link.selectPreviousCollection());
    EXPECT_EQ (f.manager.m_currentCollection, artists->m_collections[0]);

    f.manager.m_currentTrackList = f.album;
    EXPECT_TRUE (link.hasCurrentTrackList());
    EXPECT_FALSE (link.selectNextTrackList()); // the artist's only album
    f.manager.shutdown ("all", false);
}

// Where the file name gives no set number, the tag's disc number is the set, so a two-disc album
// tagged the usual way plays disc by disc. The file name's set number stays first.
TEST (LibraryFiling, TagDiscNumberIsTheSetWhenTheFileNameGivesNone)
{
    const struct
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> pairs;
        int set;
    } cases[] = {
        { "noDisc", {}, -1 },
        { "discNumber", { { "DISCNUMBER", "2" } }, 2 },
        { "discOfSet", { { "DISCNUMBER", "2/3" } }, 2 },
        { "id3PartOfSet", { { "Disk", "2/2" } }, 2 },
        { "discNumberBeatsDisk", { { "Disk", "1/2" }, { "DISCNUMBER", "2" } }, 2 },
        { "fileNameFirst", { { "DISCNUMBER", "2" }, { "Set Number", "1" } }, 1 },
        { "fileNameFirstWhateverTheOrder", { { "Set Number", "1" }, { "DISCNUMBER", "2" } }, 1 },
        { "discZero", { { "DISCNUMBER", "0" } }, -1 },
    };
    VLXPlaylistManager manager;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto set = std::make_unique<CMetadataSet>();
        set->m_pairs.push_back (new CNameValuePair ("Title", "t"));
        for (auto& [n, v] : c.pairs)
            set->m_pairs.push_back (new CNameValuePair (n, v));
        CTrackList out;
        manager.createTrackFromMetadata ({ set.get() }, &out, false);
        ASSERT_EQ (out.getNumTracks(), 1);
        EXPECT_EQ (out.getTrack (0)->SetIndex, c.set);
    }
}

namespace
{
using Tags = std::initializer_list<std::pair<const char*, const char*>>;

// The shape of "Local Music" as a user sees it: every artist with its albums and their tracks
// (title/artist/id), then "Local Albums" and "Local Tracks" the same way.
juce::String describeLocalMusic (VLXPlaylistManager& manager)
{
    juce::String out;
    auto tracksOf = [] (const CTrackList& list)
    {
        juce::StringArray t;
        for (auto& track : list.m_tracks)
            t.add (track->Title + "/" + track->Artist + "/" + track->m_uuid.toString().substring (0, 8));
        return "[" + t.joinIntoString (",") + "]";
    };
    for (auto* artist : localArtists (manager)->m_collections)
    {
        out << artist->Name << ":";
        for (auto* album : artist->m_trackLists)
            out << " " << album->Name << tracksOf (*album) << album->m_numTracks;
        out << "\n";
    }
    out << "Local Albums:";
    for (auto* album : manager.findCollectionByPlaylistId (42)->m_trackLists)
        out << " " << album->Name << tracksOf (*album) << album->m_numTracks;
    out << "\nLocal Tracks: " << tracksOf (*localTracks (manager));
    return out;
}
} // namespace

// A compilation (tracks of several performers, one of whom also has an album of their own) filed,
// then filed again unchanged as a rescan does: nothing changes, every track keeps the artist it
// was tagged with and its id. A new file of the compilation joins its album everywhere.
// A file the player found gone: every track of the library that plays it (the track list, its
// album, the album's copy in "Local Albums") shows unavailable, others not; filed again by a
// rescan that read it, they are available again.
TEST (LibraryFiling, AFileFoundGoneIsUnavailableEverywhereUntilARescanReadsIt)
{
    auto folder = libtest::useFreshConfigFolder();
    // The library files only paths of files that are there (their bytes do not matter here).
    const auto goneName = folder.getChildFile ("gone.flac").getFullPathName().toStdString();
    const auto keptName = folder.getChildFile ("kept.flac").getFullPathName().toStdString();
    for (const auto& name : { goneName, keptName })
        ASSERT_TRUE (juce::File (name).replaceWithText ("x"));
    const Tags gone{ { "URL", goneName.c_str() }, { "Title", "Gone" }, { "Artist", "A" }, { "Album", "Hits" } };
    const Tags kept{ { "URL", keptName.c_str() }, { "Title", "Kept" }, { "Artist", "A" }, { "Album", "Hits" } };
    VLXPlaylistManager manager;
    file (manager, { gone, kept });
    // (available, unavailable) counts of the tracks of each file, over the three places.
    auto counts = [&manager] (const juce::String& path)
    {
        std::pair<int, int> n;
        auto count = [&] (const std::vector<CTrackPtr>& tracks)
        {
            for (auto& t : tracks)
                if (t->File == path)
                    ++(t->m_available ? n.first : n.second);
        };
        count (localTracks (manager)->m_tracks);
        for (auto* artist : manager.findCollectionByPlaylistId (nodekind::kLocalArtists)->m_collections)
            for (auto* album : artist->m_trackLists)
                count (album->m_tracks);
        for (auto* album : manager.findCollectionByPlaylistId (nodekind::kLocalAlbums)->m_trackLists)
            count (album->m_tracks);
        return n;
    };
    juce::String goneFile, keptFile;
    for (auto& t : localTracks (manager)->m_tracks)
        (t->Title == "Gone" ? goneFile : keptFile) = t->File;
    ASSERT_TRUE (goneFile.isNotEmpty() && keptFile.isNotEmpty() && goneFile != keptFile);
    ASSERT_EQ (counts (goneFile), std::make_pair (3, 0));
    manager.markFileUnavailable (goneFile);
    EXPECT_EQ (counts (goneFile), std::make_pair (0, 3));
    EXPECT_EQ (counts (keptFile), std::make_pair (3, 0));
    file (manager, { gone });
    EXPECT_EQ (counts (goneFile), std::make_pair (3, 0));
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}

TEST (LibraryFiling, RescanChangesNothingAndANewFileJoinsItsAlbum)
{
    const Tags own1{ { "Title", "Solo" }, { "Artist", "Other" }, { "Album", "Own" } };
    const Tags hitsA{ { "Title", "a" },
                      { "Artist", "Singer" },
                      { "Album", "Hits" },
                      { "Compilation", "1" },
                      { "ALBUMARTIST", "Various Artists" } };
    const Tags hitsB{ { "Title", "b" }, { "Artist", "Other" }, { "Album", "Hits" }, { "Compilation", "1" } };
    const Tags hitsC{ { "Title", "c" },
                      { "Artist", "Guest" },
                      { "Album", "Hits" },
                      { "Compilation", "1" },
                      { "ALBUMARTIST", "Various Artists" } };
    const Tags hitsD{ { "Title", "d" }, { "Artist", "Other" }, { "Album", "Hits" }, { "Compilation", "1" } };

    for (const bool ownFirst : { false, true })
    {
        SCOPED_TRACE (ownFirst ? "the performer's own album first" : "the compilation first");
        VLXPlaylistManager manager;
        if (ownFirst)
            file (manager, { own1, hitsA, hitsB, hitsC });
        else
            file (manager, { hitsA, hitsB, hitsC, own1 });

        // Every track shows the artist it was tagged with.
        std::map<juce::String, juce::String> artistOf;
        for (auto& t : localTracks (manager)->m_tracks)
            artistOf[t->Title] = t->Artist;
        EXPECT_EQ (artistOf["a"], "Singer");
        EXPECT_EQ (artistOf["b"], "Other");
        EXPECT_EQ (artistOf["c"], "Guest");
        EXPECT_EQ (artistOf["Solo"], "Other");

        const auto before = describeLocalMusic (manager);
        EXPECT_EQ (names (localArtists (manager)->m_collections).joinIntoString (","), "Other,Various Artists")
            << before;
        file (manager, { hitsA, hitsB, hitsC, own1 });
        file (manager, { own1, hitsC, hitsB, hitsA });
        EXPECT_EQ (describeLocalMusic (manager), before);

        file (manager, { hitsA, hitsB, hitsC, hitsD, own1 });
        EXPECT_EQ (localTracks (manager)->getNumTracks(), 5);
        auto* hits = localArtists (manager)->findCollectionByName ("Various Artists")->findTrackListByName ("Hits");
        ASSERT_NE (hits, nullptr);
        EXPECT_EQ (hits->getNumTracks(), 4);
        EXPECT_EQ (hits->m_numTracks, 4);
        CTrackList* shown = nullptr;
        for (auto* album : manager.findCollectionByPlaylistId (42)->m_trackLists)
            if (album->Name == "Hits")
                shown = album;
        ASSERT_NE (shown, nullptr);
        EXPECT_EQ (shown->getNumTracks(), 4) << describeLocalMusic (manager);
        EXPECT_EQ (shown->m_numTracks, 4);
        EXPECT_EQ (names (localArtists (manager)->m_collections).joinIntoString (","), "Other,Various Artists");
        manager.shutdown ("all", false);
    }
}

// Case-insensitive search for every script, not ASCII only.
TEST (LibrarySearch, LetterCaseIsFoldedForAllOfUnicode)
{
    VLXPlaylistManager manager;
    file (manager, { { { "Title", "Ünïcode Sông" }, { "Artist", "Ünï Bënd" }, { "Album", "Ωmega" } },
                     { { "Title", "Плач" }, { "Artist", "Хор" }, { "Album", "Зима" } },
                     { { "Title", "plain" }, { "Artist", "Ascii" }, { "Album", "Basic" } } });
    const struct
    {
        const char* text;
        int tracks, artists, albums;
    } cases[] = {
        { "ünï", 1, 1, 0 }, { "ÜNÏ", 1, 1, 0 },  { "ωMEGA", 0, 0, 1 }, { "плач", 1, 0, 0 },
        { "ХОР", 1, 1, 0 }, { "зИмА", 0, 0, 1 }, { "ASCII", 1, 1, 0 }, { "ünïx", 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8 (c.text);
        SCOPED_TRACE (text);
        std::vector<CTrack*> tracks;
        std::vector<VLXPlaylistCollection*> artists;
        std::vector<CTrackList*> albums;
        manager.searchLocalTracks (text, tracks);
        manager.searchLocalArtists (text, artists);
        manager.searchLocalAlbums (text, albums);
        EXPECT_EQ ((int) tracks.size(), c.tracks);
        EXPECT_EQ ((int) artists.size(), c.artists);
        EXPECT_EQ ((int) albums.size(), c.albums);
    }
    manager.shutdown ("all", false);
}

// Filed artists and albums carry no kind of their own: a lookup by kind finds only the category
// nodes, even after an artist search has made copies of the artists.
TEST (LibraryFiling, FiledArtistsAndAlbumsHaveNoKind)
{
    VLXPlaylistManager manager;
    file (manager, { { { "Title", "One" }, { "Artist", "Band" }, { "Album", "Record" } },
                     { { "Title", "Two" }, { "Artist", "Other" }, { "Album", "Disc" } } });
    auto* artists = localArtists (manager);
    ASSERT_NE (artists, nullptr);
    EXPECT_EQ (artists->Name, "Local Artists");
    ASSERT_EQ (artists->m_collections.size(), 2u);
    for (auto* artist : artists->m_collections)
    {
        EXPECT_EQ (artist->m_playlistId, 0) << artist->Name;
        for (auto* album : artist->m_trackLists)
            EXPECT_EQ (album->m_playlistId, 0) << album->Name;
    }
    auto* albums = manager.findCollectionByPlaylistId (42);
    ASSERT_NE (albums, nullptr);
    EXPECT_EQ (albums->Name, "Local Albums");
    for (auto* album : albums->m_trackLists)
        EXPECT_EQ (album->m_playlistId, 0) << album->Name;

    std::vector<VLXPlaylistCollection*> found;
    EXPECT_TRUE (manager.searchLocalArtists ("band", found));
    ASSERT_FALSE (found.empty());
    EXPECT_EQ (manager.findCollectionByPlaylistId (41), artists);
    EXPECT_EQ (manager.findCollectionByPlaylistId (42), albums);
    manager.shutdown ("all", false);
}

namespace
{
struct AddThreadProbe : public VLXPlaylistManager
{
    using VLXPlaylistManager::addToLibraryThread;
};
} // namespace

// Adding a folder runs on the add thread, behind its window ("Add to Library", a cancel button)
// where there is a display; a stop of the thread (the window's cancel) ends the scan after the
// batch that runs, whose tracks are not filed. The completion releases the thread.
TEST (LibraryFiling, AddToLibraryRunsBehindItsWindowAndItsCancelStopsTheScan)
{
    auto folder = libtest::useFreshConfigFolder();
    for (bool cancel : { false, true })
    {
        SCOPED_TRACE (cancel);
        AddThreadProbe manager;
        TableScanner scanner;
        for (int i = 0; i < 250; ++i)
            scanner.files.push_back ({ { "Title", "Song " + juce::String (i) }, { "Artist", "A" }, { "Album", "B" } });
        scanner.stopThreadAfterFirstBatch = cancel;
        manager.setFileScanner (&scanner);
        ASSERT_TRUE (manager.addToLibrary (folder.getFullPathName()));
        {
            const auto thread = manager.addToLibraryThread();
            ASSERT_NE (thread, nullptr);
            if (juce::Desktop::getInstance().getDisplays().displays.size() > 0)
            {
                auto* windowed = dynamic_cast<CAddToLibraryScannerThread*> (thread.get());
                ASSERT_NE (windowed, nullptr);
                ASSERT_NE (windowed->getAlertWindow(), nullptr);
                EXPECT_EQ (windowed->getAlertWindow()->getName(), "Add to Library");
                EXPECT_EQ (windowed->getAlertWindow()->getNumButtons(), 1); // cancel
            }
            else // no window can be made: the same work without one
                EXPECT_NE (dynamic_cast<CAddToLibraryHeadlessThread*> (thread.get()), nullptr);
        }
        EXPECT_TRUE (harbell::test::pumpUntil ([&] { return manager.addToLibraryThread() == nullptr; }));
        EXPECT_EQ (scanner.batchSizes, (cancel ? std::vector<int>{ 100 } : std::vector<int>{ 100, 100, 50 }));
        auto* tracks = localTracks (manager);
        EXPECT_EQ (tracks != nullptr ? tracks->getNumTracks() : 0, cancel ? 0 : 250);
        EXPECT_FALSE (manager.isBusy());
        manager.setFileScanner (nullptr);
        manager.shutdown ("all", false);
    }
    folder.deleteRecursively();
}

// The folders the user added are kept with the library (a new manager, as after a restart, knows
// them) for the rescan: each once, a folder inside one kept not again, one that is not there not.
TEST (LibraryFiling, FoldersAddedAreKeptWithTheLibraryForTheRescan)
{
    auto config = libtest::useFreshConfigFolder();
    const auto first = config.getChildFile ("Music A"), second = config.getChildFile ("Music B");
    ASSERT_TRUE (first.getChildFile ("Inside").createDirectory() && second.createDirectory());
    {
        AddThreadProbe manager;
        TableScanner scanner;
        scanner.files.push_back ({ { "Title", "Song" }, { "Artist", "A" }, { "Album", "B" } });
        manager.setFileScanner (&scanner);
        for (const auto& folder : { first, first.getChildFile ("Inside"), second, first })
        {
            ASSERT_TRUE (manager.addToLibrary (folder.getFullPathName()));
            ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.addToLibraryThread() == nullptr; }));
        }
        ASSERT_TRUE (manager.addToLibrary (config.getChildFile ("Not there").getFullPathName()));
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.addToLibraryThread() == nullptr; }));
        manager.setFileScanner (nullptr);
        manager.shutdown ("all", false);
    }
    VLXPlaylistManager restarted;
    EXPECT_EQ (restarted.getLibraryFolders().joinIntoString ("|"),
               first.getFullPathName() + "|" + second.getFullPathName());
    restarted.shutdown ("all", false);
    config.deleteRecursively();
}

// The add thread is released by the message thread while request threads cancel the loading:
// they work on their own copy of it, never on one freed under them.
TEST (LibraryFiling, CancellingWhileTheAddThreadIsReleased)
{
    auto folder = libtest::useFreshConfigFolder();
    AddThreadProbe manager;
    TableScanner scanner;
    for (int i = 0; i < 5; ++i)
        scanner.files.push_back ({ { "Title", "Song " + juce::String (i) }, { "Artist", "A" }, { "Album", "B" } });
    manager.setFileScanner (&scanner);
    std::atomic<bool> done{ false };
    std::thread canceller (
        [&]
        {
            while (! done)
            {
                manager.cancelLoading ("local");
                juce::ignoreUnused (manager.isWorking());
                juce::Thread::yield();
            }
        });
    for (int round = 0; round < 10; ++round)
    {
        // Refused only while the last one still runs.
        if (! manager.addToLibrary (folder.getFullPathName()))
            harbell::test::pumpMessageLoop (5);
        if (! harbell::test::pumpUntil ([&] { return manager.addToLibraryThread() == nullptr; }, 10000))
        {
            ADD_FAILURE() << "the add thread of round " << round << " was never released";
            break;
        }
    }
    done = true;
    canceller.join();
    EXPECT_EQ (manager.addToLibraryThread(), nullptr);
    manager.setFileScanner (nullptr);
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}
// Removing a track from one of the user's streaming playlists (no cascade) takes it out of that
// list only; the list's count stays as the catalogue has it, and a local playlist keeps its copy.
TEST (LibraryEdits, RemovingFromAStreamingPlaylistTakesTheTrackOutOfThatListOnly)
{
    VLXPlaylistManager manager;
    auto* mine =
        manager.getOrCreateCollection (manager.getOrCreateCollection (nullptr, "Tidal", 16), "My Playlists", 26);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (mine, "Streamed", 25);
    list->m_libraryLocation = 1;
    list->m_tracks.push_back (libtest::makeTrack ("a", "x", "y", 1));
    list->m_tracks.push_back (libtest::makeTrack ("b", "x", "y", 2));
    list->m_numTracks = 2;
    auto* other = VLXPlaylistManager::getOrCreateTrackList (mine, "Other", 25);
    other->m_libraryLocation = 1;
    other->m_tracks.push_back (list->m_tracks[1]);
    const auto trackId = list->m_tracks[1]->m_uuid.toString();
    int failed = 0;
    manager.removeTrackFromPlaylist (list->m_uuid.toString(), trackId, "false", failed);
    ASSERT_EQ (list->getNumTracks(), 1);
    EXPECT_EQ (list->getTrack (0)->Title, "a");
    EXPECT_EQ (list->m_numTracks, 2);
    EXPECT_EQ (other->getNumTracks(), 1); // another list's reference names another list
    // A list that is not the user's streaming one (location 0) is left alone.
    list->m_libraryLocation = 0;
    manager.removeTrackFromPlaylist (list->m_uuid.toString(), list->getTrack (0)->m_uuid.toString(), "false", failed);
    EXPECT_EQ (list->getNumTracks(), 1);
    manager.shutdown ("all", false);
}

namespace
{
// The shape of "Local Music" without ids (two libraries filed apart compare by it): every artist
// with its albums and their tracks, then "Local Albums" and "Local Tracks".
juce::String shapeOfLocalMusic (VLXPlaylistManager& manager)
{
    juce::String out;
    auto tracksOf = [] (const CTrackList& list)
    {
        juce::StringArray t;
        for (auto& track : list.m_tracks)
            t.add (track->Title + "/" + track->Artist + "/" + track->File);
        return "[" + t.joinIntoString (",") + "]";
    };
    for (auto* artist : localArtists (manager)->m_collections)
    {
        out << artist->Name << ":";
        for (auto* album : artist->m_trackLists)
            out << " " << album->Name << tracksOf (*album) << album->m_numTracks;
        out << "\n";
    }
    // Albums whose names compare equal ("First", "first") lie in "Local Albums" in the order their
    // copies were made, which depends on how the files were batched: that list is compared as a set.
    juce::StringArray albums;
    for (auto* album : manager.findCollectionByPlaylistId (42)->m_trackLists)
        albums.add (album->Name + "/" + album->Artist + tracksOf (*album) + juce::String (album->m_numTracks));
    albums.sort (false);
    out << "Local Albums: " << albums.joinIntoString (" ");
    out << "\nLocal Tracks: " << tracksOf (*localTracks (manager));
    return out;
}

juce::File filingFolder()
{
    static const auto folder = juce::File::createTempFile ("filing");
    return folder;
}

// A set for a file (made, empty, under the test's folder: filing takes only files that are there).
std::unique_ptr<CMetadataSet> setOf (const juce::String& title, const juce::String& artist, const juce::String& album,
                                     const juce::String& name)
{
    const auto folder = filingFolder();
    folder.createDirectory();
    const auto path = folder.getChildFile (name).getFullPathName();
    juce::File (path).create();
    auto set = std::make_unique<CMetadataSet>();
    set->m_pairs.push_back (new CNameValuePair ("Title", title));
    set->m_pairs.push_back (new CNameValuePair ("Artist", artist));
    set->m_pairs.push_back (new CNameValuePair ("Album", album));
    set->m_pairs.push_back (new CNameValuePair ("URL", path));
    return set;
}

void fileSets (VLXPlaylistManager& manager, const std::vector<std::unique_ptr<CMetadataSet>>& sets, size_t from,
               size_t to)
{
    std::vector<CMetadataSet*> raw;
    for (size_t i = from; i < to; ++i)
        raw.push_back (sets[i].get());
    libtest::fileBatch (manager, raw);
}
} // namespace

// Filing a batch puts its tracks where filing them one by one would: titles that compare equal
// (case, spacing, leading zeros) keep the order they were filed in, a file filed again (in the same
// batch or a later one) is there once, and every album is in "Local Albums" once.
TEST (LibraryFiling, ABatchFilesAsItsTracksOneByOne)
{
    const char* titles[] = { "Song 1", "song  1", "Song 01", "Song 10", "Song 9", "Intro", "intro", "Z" };
    const char* artists[] = { "Band", "band", "Other" };
    const char* albumNames[] = { "First", "first", "Second" };
    juce::Random random (11);
    std::vector<std::unique_ptr<CMetadataSet>> sets;
    for (int i = 0; i < 400; ++i)
    {
        // One file in four is one filed before (a rescan), with its tags as they were.
        const int n = i > 0 && random.nextInt (4) == 0 ? random.nextInt (i) : i;
        juce::Random tags (n * 7919 + 1);
        const int title = tags.nextInt (8), artist = tags.nextInt (3), album = tags.nextInt (3);
        sets.push_back (setOf (titles[title], artists[artist], albumNames[album], "f" + juce::String (n) + ".flac"));
    }
    VLXPlaylistManager batched, single;
    for (size_t from = 0; from < sets.size();)
    {
        const size_t to = std::min (sets.size(), from + 1 + (size_t) random.nextInt (60));
        fileSets (batched, sets, from, to);
        from = to;
    }
    for (size_t i = 0; i < sets.size(); ++i)
        fileSets (single, sets, i, i + 1);

    EXPECT_EQ (shapeOfLocalMusic (batched), shapeOfLocalMusic (single));
    auto& shown = batched.findCollectionByPlaylistId (42)->m_trackLists;
    for (size_t i = 1; i < shown.size(); ++i)
        EXPECT_LE (naturalCompare (shown[i - 1]->Name, shown[i]->Name), 0) << "Local Albums at " << i;
    auto& tracks = localTracks (batched)->m_tracks;
    std::set<juce::String> files;
    for (size_t i = 0; i < tracks.size(); ++i)
    {
        EXPECT_TRUE (files.insert (tracks[i]->File).second) << tracks[i]->File << " is there twice";
        if (i > 0)
        {
            EXPECT_LE (naturalCompare (tracks[i - 1]->Title, tracks[i]->Title), 0) << "at " << i;
        }
    }
    // Every distinct file is there (none lost to a wrong match).
    std::set<juce::String> asked;
    for (auto& set : sets)
        for (auto* pair : set->m_pairs)
            if (pair->Name == "URL")
                asked.insert (pair->Value);
    EXPECT_EQ (files.size(), asked.size());
    batched.shutdown ("all", false);
    single.shutdown ("all", false);
    filingFolder().deleteRecursively();
}

// What filing remembers of the lists' order between batches never outlives a change of them: a
// file filed again is found once (never filed twice) whether the lists are as filing left them,
// put out of order without any edit (as an old cache may hold them), or loaded from the cache, in
// order or not (the order is learnt with the load).
TEST (LibraryFiling, AFileFiledAgainIsFoundOnceWhateverTheOrderOfTheLists)
{
    auto config = libtest::useFreshConfigFolder();
    const struct
    {
        const char* name;
        bool outOfOrder, throughTheCache;
    } cases[] = {
        { "put out of order", true, false },
        { "saved in order", false, true },
        { "saved out of order", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::unique_ptr<CMetadataSet>> sets;
        for (const char* title : { "a", "b", "c", "d" })
            sets.push_back (setOf (title, "X", juce::String ("Album ") + title, juce::String (title) + ".flac"));
        auto manager = std::make_unique<VLXPlaylistManager>();
        fileSets (*manager, sets, 0, sets.size());
        fileSets (*manager, sets, 0, 1); // a batch that finds the lists as filing left them
        if (c.outOfOrder)
            manager->withTree (
                [&]
                {
                    auto& t = localTracks (*manager)->m_tracks;
                    std::reverse (t.begin(), t.end());
                });
        if (c.throughTheCache)
        {
            manager->m_libraryModified = 1;
            ASSERT_TRUE (manager->saveAndWait (20000));
            manager->shutdown ("all", false);
            manager.reset();
            manager = std::make_unique<VLXPlaylistManager>();
            ASSERT_TRUE (manager->loadLibrary());
            ASSERT_EQ (localTracks (*manager)->getNumTracks(), 4);
        }
        fileSets (*manager, sets, 0, 1); // "a" again
        fileSets (*manager, sets, 3, 4); // "d" again
        juce::StringArray files;
        for (auto& t : localTracks (*manager)->m_tracks)
            files.add (juce::File (t->File).getFileName());
        files.sort (false);
        EXPECT_EQ (files.joinIntoString (","), "a.flac,b.flac,c.flac,d.flac") << shapeOfLocalMusic (*manager);
        manager->shutdown ("all", false);
    }
    filingFolder().deleteRecursively();
    config.deleteRecursively();
}

// An album renamed in place by an edit leaves "Local Albums" out of order with the same entries:
// the next batch sees it, and a file of the renamed album joins it instead of making another.
TEST (LibraryFiling, AnAlbumRenamedInPlaceIsFoundByTheNextBatch)
{
    VLXPlaylistManager manager;
    std::vector<std::unique_ptr<CMetadataSet>> sets;
    sets.push_back (setOf ("a", "X", "Alpha", "a.flac"));
    sets.push_back (setOf ("b", "X", "Beta", "b.flac"));
    sets.push_back (setOf ("c", "X", "Gamma", "c.flac"));
    fileSets (manager, sets, 0, 3);
    fileSets (manager, sets, 0, 1); // a batch that finds the lists as filing left them
    ASSERT_EQ (localTracks (manager)->getNumTracks(), 3);

    auto* alpha = localArtists (manager)->findCollectionByName ("X")->findTrackListByName ("Alpha");
    ASSERT_NE (alpha, nullptr);
    int failed = 99;
    manager.setPlaylistInfo (alpha->m_uuid.toString(), "", "Zulu", "", "", failed);
    ASSERT_EQ (failed, 0);
    sets.push_back (setOf ("z", "X", "Zulu", "z.flac"));
    fileSets (manager, sets, 3, 4);
    int zulus = 0;
    for (auto* album : manager.findCollectionByPlaylistId (42)->m_trackLists)
        if (album->Name == "Zulu")
        {
            ++zulus;
            EXPECT_EQ (album->getNumTracks(), 2);
        }
    EXPECT_EQ (zulus, 1) << shapeOfLocalMusic (manager);
    manager.shutdown ("all", false);
    filingFolder().deleteRecursively();
}

// An album's tracks lie in the order it plays: set number, then track number; what the numbers do
// not tell apart (untagged files) by file name in natural order, then by path. That holds whatever
// order the scan met the files in, filed in one batch or one by one (each joining the album and its
// copy in "Local Albums" at its place), and after a restart.
TEST (LibraryFiling, AnAlbumLiesInSetTrackAndFileNameOrder)
{
    struct ScannedFile
    {
        const char* path; // under the test's folder
        int set, track;   // -1: not tagged
    };
    const struct
    {
        const char* name;
        std::vector<ScannedFile> scanned; // in the order the scan met them
        const char* expected;
    } cases[] = {
        { "tagged", { { "b.flac", -1, 3 }, { "c.flac", -1, 1 }, { "a.flac", -1, 2 } }, "c.flac,a.flac,b.flac" },
        { "untagged",
          { { "2.wav", -1, -1 }, { "4.wav", -1, -1 }, { "3.wav", -1, -1 }, { "1.wav", -1, -1 } },
          "1.wav,2.wav,3.wav,4.wav" },
        { "untagged, numbered past 9 and in letter case",
          { { "10 b.wav", -1, -1 }, { "9 B.wav", -1, -1 }, { "10 A.wav", -1, -1 }, { "1.wav", -1, -1 } },
          "1.wav,9 B.wav,10 A.wav,10 b.wav" },
        { "mixed: the untagged first",
          { { "x.flac", -1, 2 }, { "b.flac", -1, -1 }, { "y.flac", -1, 1 }, { "a.flac", -1, -1 } },
          "a.flac,b.flac,y.flac,x.flac" },
        { "several discs",
          { { "d2t1.flac", 2, 1 },
            { "d1t2.flac", 1, 2 },
            { "d1t1.flac", 1, 1 },
            { "d2t2.flac", 2, 2 },
            { "bonus.flac", 2, -1 } },
          "d1t1.flac,d1t2.flac,bonus.flac,d2t1.flac,d2t2.flac" },
        { "one name in two folders: the path decides",
          { { "B/01.wav", -1, -1 }, { "A/02.wav", -1, -1 }, { "A/01.wav", -1, -1 } },
          "A/01.wav,B/01.wav,A/02.wav" },
    };
    auto config = libtest::useFreshConfigFolder();
    const auto folder = filingFolder();
    const auto orderOf = [&] (const CTrackList& album)
    {
        juce::StringArray paths;
        for (auto& t : album.m_tracks)
            paths.add (juce::File (t->File).getRelativePathFrom (folder));
        return paths.joinIntoString (",");
    };
    const auto albumOf = [] (VLXPlaylistManager& manager) -> CTrackList*
    {
        auto* band = localArtists (manager)->findCollectionByName ("Band");
        return band != nullptr ? band->findTrackListByName ("Record") : nullptr;
    };
    const auto shownAlbumOf = [] (VLXPlaylistManager& manager) -> CTrackList*
    {
        for (auto* album : manager.findCollectionByPlaylistId (42)->m_trackLists)
            if (album->Name == "Record")
                return album;
        return nullptr;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<std::unique_ptr<CMetadataSet>> sets;
        for (const auto& f : c.scanned)
        {
            const auto file = folder.getChildFile (f.path);
            sets.push_back (setOf (file.getFileNameWithoutExtension(), "Band", "Record", f.path));
            if (f.set >= 0)
                sets.back()->m_pairs.push_back (new CNameValuePair ("Set Number", juce::String (f.set)));
            if (f.track >= 0)
                sets.back()->m_pairs.push_back (new CNameValuePair ("Track Number", juce::String (f.track)));
        }
        for (const bool oneByOne : { false, true })
        {
            SCOPED_TRACE (oneByOne ? "filed one by one" : "filed in one batch");
            VLXPlaylistManager manager;
            if (oneByOne)
                for (size_t i = 0; i < sets.size(); ++i)
                    fileSets (manager, sets, i, i + 1);
            else
                fileSets (manager, sets, 0, sets.size());
            auto* album = albumOf (manager);
            auto* shown = shownAlbumOf (manager);
            ASSERT_NE (album, nullptr) << shapeOfLocalMusic (manager);
            ASSERT_NE (shown, nullptr) << shapeOfLocalMusic (manager);
            EXPECT_EQ (orderOf (*album), juce::String (c.expected));
            EXPECT_EQ (orderOf (*shown), juce::String (c.expected));
            manager.m_libraryModified = 1;
            ASSERT_TRUE (manager.saveAndWait (20000));
            manager.shutdown ("all", false);
        }
        VLXPlaylistManager restarted;
        ASSERT_TRUE (restarted.loadLibrary());
        auto* album = albumOf (restarted);
        ASSERT_NE (album, nullptr) << shapeOfLocalMusic (restarted);
        EXPECT_EQ (orderOf (*album), juce::String (c.expected)) << "after a restart";
        // Filed again, as a rescan does, the files keep their places.
        fileSets (restarted, sets, 0, sets.size());
        EXPECT_EQ (orderOf (*albumOf (restarted)), juce::String (c.expected)) << "after a rescan";
        restarted.shutdown ("all", false);
        filingFolder().deleteRecursively();
    }
    config.deleteRecursively();
}

// An album out of play order (filed in the order the scan met its files, as a library filed
// before that order held keeps it) is put in order, with its copy in "Local Albums", by the next
// batch that meets it: a rescan mends it.
TEST (LibraryFiling, AnAlbumOutOfPlayOrderIsMendedByTheNextBatchThatMeetsIt)
{
    std::vector<std::unique_ptr<CMetadataSet>> sets;
    for (const char* name : { "1", "2", "3", "10" })
        sets.push_back (setOf (name, "Band", "Record", juce::String (name) + ".wav"));
    VLXPlaylistManager manager;
    fileSets (manager, sets, 0, sets.size());
    auto* album = localArtists (manager)->findCollectionByName ("Band")->findTrackListByName ("Record");
    ASSERT_NE (album, nullptr);
    CTrackList* shown = nullptr;
    for (auto* list : manager.findCollectionByPlaylistId (42)->m_trackLists)
        if (list->Name == "Record")
            shown = list;
    ASSERT_NE (shown, nullptr);
    const auto orderOf = [] (const CTrackList& list)
    {
        juce::StringArray names;
        for (auto& t : list.m_tracks)
            names.add (juce::File (t->File).getFileName());
        return names.joinIntoString (",");
    };
    manager.withTree (
        [&]
        {
            std::swap (album->m_tracks[0], album->m_tracks[3]);
            std::swap (shown->m_tracks[1], shown->m_tracks[2]);
        });
    ASSERT_EQ (orderOf (*album), juce::String ("10.wav,2.wav,3.wav,1.wav"));

    fileSets (manager, sets, 1, 2); // "2.wav" again
    EXPECT_EQ (orderOf (*album), juce::String ("1.wav,2.wav,3.wav,10.wav"));
    EXPECT_EQ (orderOf (*shown), juce::String ("1.wav,2.wav,3.wav,10.wav"));
    EXPECT_EQ (album->getNumTracks(), 4);
    EXPECT_EQ (shown->getNumTracks(), 4);
    manager.shutdown ("all", false);
    filingFolder().deleteRecursively();
}
