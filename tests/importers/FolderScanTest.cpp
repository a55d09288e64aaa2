#include "ImportTestSupport.h"

#include "importers/LibraryServiceAdapters.h"
#include "importers/MirelLocalFileScanner.h"
#include "library/VLXPlaylistManager.h"

#include <gtest/gtest.h>
#include <taglib/mpegfile.h>

#include <cstring>
#include <functional>
#include <map>
#include <unistd.h>

using namespace importtest;

namespace
{
juce::StringArray fileNames (const juce::StringArray& paths)
{
    juce::StringArray names;
    for (const auto& p : paths)
        names.add (juce::File (p).getFileName());
    return names;
}

/** A tree of count tiny WAV files spread over a few folders. */
juce::File makeTree (int count)
{
    auto root = tempFolder ("tree");
    for (int i = 0; i < count; ++i)
    {
        auto sub = root.getChildFile ("f" + juce::String (i % 5));
        sub.createDirectory();
        EXPECT_TRUE (writeWav (sub.getChildFile (juce::String::formatted ("t%03d.wav", i)), 0.01));
    }
    return root;
}

juce::String logPathIn (const juce::File& folder)
{
    return folder.getChildFile ("VeloraScanFiles.txt").getFullPathName();
}
} // namespace

TEST (FolderScan, WalkFiltersAndUnreadableFiles)
{
    ensureFormats();
    auto root = tempFolder ("walk");
    ASSERT_TRUE (writeWav (root.getChildFile ("song.wav")));
    ASSERT_TRUE (writeWav (root.getChildFile (".hidden.wav")));
    root.getChildFile ("pic.jpg").replaceWithData (encodeJpeg (makeImage (10, 10)).getData(), 100);
    root.getChildFile ("sheet.cue").replaceWithText ("FILE \"song.wav\" WAVE");
    ASSERT_TRUE (writeWav (root.getChildFile ("sub/.AppleDouble/x.wav")));
    ASSERT_TRUE (writeWav (root.getChildFile ("sub/a.download.wav")));
    ASSERT_TRUE (writeWav (root.getChildFile ("sub/Partial.DOWNLOAD/c.wav")));
    ASSERT_TRUE (writeWav (root.getChildFile ("sub/deeper/b.wav")));
    ASSERT_TRUE (writeWav (root.getChildFile (".hiddenfolder/d.wav")));

    MirelLocalFileScanner scanner;
    const auto logFolder = tempFolder ("walklog");
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, logPathIn (logFolder)));
    scanner.run();

    auto listed = fileNames (scanner.m_fileList);
    listed.sort (false);
    EXPECT_EQ (listed, juce::StringArray ({ "b.wav", "d.wav", "pic.jpg", "sheet.cue", "song.wav" }));
    auto unreadable = fileNames (scanner.m_unreadableFiles);
    unreadable.sort (false);
    EXPECT_EQ (unreadable, juce::StringArray ({ "pic.jpg", "sheet.cue" }));
    EXPECT_EQ (scanner.m_results.size(), 3u);
    EXPECT_EQ (scanner.m_totalFiles.load(), 5);
    EXPECT_EQ (scanner.m_filesAttempted.load(), 5);
    EXPECT_TRUE (scanner.m_ok);

    // The scan log: one line per file, in the order read.
    juce::StringArray lines;
    juce::File (logPathIn (logFolder)).readLines (lines);
    lines.removeEmptyStrings();
    ASSERT_EQ (lines.size(), 5);
    EXPECT_EQ (lines[4], "Parse File: " + scanner.m_fileList[4]);

    // A single item that is a file: pictures and cue sheets are left out there.
    MirelLocalFileScanner single;
    ASSERT_TRUE (single.openSkipFile (
        { root.getChildFile ("pic.jpg").getFullPathName(), root.getChildFile ("song.wav").getFullPathName() }, {}, {}));
    single.run();
    EXPECT_EQ (fileNames (single.m_fileList), juce::StringArray ("song.wav"));
}

TEST (FolderScan, SingleFileMode)
{
    ensureFormats();
    auto root = tempFolder ("single");
    const auto download = root.getChildFile ("track.Download.wav");
    ASSERT_TRUE (writeWav (download));
    MirelLocalFileScanner a;
    a.m_singleFile = download.getFullPathName();
    a.setBatchSize (1);
    a.run();
    EXPECT_TRUE (a.m_results.empty());
    EXPECT_EQ (a.m_totalFiles.load(), 0);

    const auto picture = root.getChildFile ("cover.jpg");
    picture.replaceWithData (encodeJpeg (makeImage (10, 10)).getData(), 50);
    MirelLocalFileScanner b;
    b.m_singleFile = picture.getFullPathName();
    b.setBatchSize (1);
    b.run();
    EXPECT_EQ (b.m_unreadableFiles, juce::StringArray (picture.getFullPathName()));

    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.02;
    const auto dsf = root.getChildFile ("tone.dsf");
    ASSERT_TRUE (writeDsfWithTag (dsf, spec, nullptr));
    MirelLocalFileScanner c;
    c.m_dsdEnabled = false;
    c.m_singleFile = dsf.getFullPathName();
    c.run();
    EXPECT_EQ (c.m_unreadableFiles, juce::StringArray (dsf.getFullPathName())) << "DSD off: no reader";
    MirelLocalFileScanner d;
    d.m_singleFile = dsf.getFullPathName();
    d.run();
    ASSERT_EQ (d.m_results.size(), 1u);
    EXPECT_EQ (valueOf (d.m_results[0]->m_pairs, "File Type"), "DSD file");
}

TEST (FolderScan, MissingItemEmptyFolderAndStopDuringTheWalk)
{
    ensureFormats();
    MirelLocalFileScanner scanner;
    EXPECT_FALSE (scanner.openSkipFile ({ tempFolder ("x").getFullPathName(), "/no/such/folder" }, {}, {}));
    EXPECT_FALSE (scanner.m_ok);
    EXPECT_TRUE (scanner.m_scanItems.isEmpty());
    scanner.run();
    EXPECT_EQ (scanner.m_totalFiles.load(), 0);
    EXPECT_EQ (scanner.m_progress.load(), 100.0f);

    MirelLocalFileScanner empty;
    ASSERT_TRUE (empty.openSkipFile (juce::StringArray (tempFolder ("empty").getFullPathName()), {}, {}));
    empty.run();
    EXPECT_EQ (empty.m_totalFiles.load(), 0);
    EXPECT_EQ (empty.m_progress.load(), 100.0f);

    auto root = makeTree (12);
    MirelLocalFileScanner stopped;
    ASSERT_TRUE (stopped.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    stopped.signalThreadShouldExit();
    stopped.run();
    EXPECT_FALSE (stopped.m_ok);
    EXPECT_TRUE (stopped.m_results.empty());
    EXPECT_EQ (stopped.m_filesAttempted.load(), 0);
}

TEST (FolderScan, SkippedFilesCountAsAttempted)
{
    ensureFormats();
    auto root = makeTree (6);
    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.setBatchSize (-1);
    scanner.run();
    ASSERT_EQ (scanner.m_fileList.size(), 6);
    const auto skipped = scanner.m_fileList[2];

    int batches = 0;
    size_t read = 0;
    MirelLocalFileScanner again;
    ASSERT_TRUE (again.openSkipFile (juce::StringArray (root.getFullPathName()), { skipped.toUpperCase() }, {}));
    // With the path skipped the scan must still end: every file counts as attempted.
    for (int pass = 0; pass < 10 && (pass == 0 || again.m_filesAttempted < again.m_totalFiles); ++pass)
    {
        again.setBatchSize (4);
        ASSERT_TRUE (again.runPassAndWait (60000));
        ++batches;
        read += again.m_results.size();
        for (auto* set : again.m_results)
            EXPECT_NE (valueOf (set->m_pairs, "URL"), skipped);
        again.clearFileList();
    }
    EXPECT_EQ (batches, 2);
    EXPECT_EQ (read, 5u);
    EXPECT_EQ (again.m_filesAttempted.load(), 6);
}

TEST (FolderScan, BatchesOf100Over250FilesAndCancel)
{
    ensureFormats();
    auto root = makeTree (250);
    auto logFolder = tempFolder ("batchlog");

    MirelLocalFileScanner scanner;
    std::vector<size_t> batchSizes;
    std::vector<int> attempted;
    juce::StringArray seen;
    ASSERT_TRUE (scanner.scanFolder (root.getFullPathName(), logPathIn (logFolder), 100,
                                     [&] (std::vector<CMetadataSet*>& sets)
                                     {
                                         batchSizes.push_back (sets.size());
                                         attempted.push_back (scanner.m_filesAttempted.load());
                                         EXPECT_FALSE (scanner.isPassRunning());
                                         for (auto* set : sets)
                                             seen.add (valueOf (set->m_pairs, "URL"));
                                     }));
    EXPECT_EQ (batchSizes, (std::vector<size_t>{ 100, 100, 50 }));
    EXPECT_EQ (attempted, (std::vector<int>{ 100, 200, 250 }));
    EXPECT_EQ (scanner.m_totalFiles.load(), 250);
    seen.removeDuplicates (false);
    EXPECT_EQ (seen.size(), 250) << "every file once";
    EXPECT_TRUE (scanner.m_results.empty()) << "each batch's sets are gone before the next";

    // One pass of everything with no batch size.
    MirelLocalFileScanner whole;
    ASSERT_TRUE (whole.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    whole.setBatchSize (-1);
    whole.run();
    EXPECT_EQ (whole.m_results.size(), 250u);

    // Cancelled after the first batch: no more passes, the scan reports it.
    MirelLocalFileScanner cancelled;
    int cancelBatches = 0;
    EXPECT_FALSE (cancelled.scanFolder (
        root.getFullPathName(), {}, 100, [&] (std::vector<CMetadataSet*>&) { ++cancelBatches; },
        [&] { return cancelBatches > 0; }));
    EXPECT_EQ (cancelBatches, 1);
    EXPECT_LE (cancelled.m_filesAttempted.load(), 200);
}

TEST (FolderScan, SymlinkCyclesAreWalkedOnce)
{
    ensureFormats();
    auto root = tempFolder ("links");
    auto other = tempFolder ("linked");
    ASSERT_TRUE (writeWav (root.getChildFile ("x.wav"), 0.01));
    ASSERT_TRUE (writeWav (root.getChildFile ("a/y.wav"), 0.01));
    ASSERT_TRUE (writeWav (other.getChildFile ("z.wav"), 0.01));
    ASSERT_EQ (symlink ("..", root.getChildFile ("a/up").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (symlink (".", root.getChildFile ("a/self").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (symlink (root.getFullPathName().toRawUTF8(), other.getChildFile ("back").getFullPathName().toRawUTF8()),
               0);
    ASSERT_EQ (symlink (other.getFullPathName().toRawUTF8(), root.getChildFile ("other").getFullPathName().toRawUTF8()),
               0);

    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.run();
    auto names = fileNames (scanner.m_fileList);
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "x.wav", "y.wav", "z.wav" }));
}

TEST (FolderScan, EachScannerKeepsItsOwnLog)
{
    ensureFormats();
    auto root = makeTree (3);
    auto logs = tempFolder ("logs");
    const auto logA = logs.getChildFile ("a.txt"), logB = logs.getChildFile ("b.txt");
    auto b = std::make_unique<MirelLocalFileScanner>();
    {
        MirelLocalFileScanner a;
        ASSERT_TRUE (a.openSkipFile (juce::StringArray (root.getFullPathName()), {}, logA.getFullPathName()));
        ASSERT_TRUE (b->openSkipFile (juce::StringArray (root.getFullPathName()), {}, logB.getFullPathName()));
        a.run();
    } // a's end must not close b's log
    b->run();
    b.reset();
    juce::StringArray linesA, linesB;
    logA.readLines (linesA);
    logB.readLines (linesB);
    linesA.removeEmptyStrings();
    linesB.removeEmptyStrings();
    EXPECT_EQ (linesA.size(), 3);
    EXPECT_EQ (linesB.size(), 3);
}

TEST (FolderScan, LinksAndNamesThatAreNotUtf8)
{
    ensureFormats();
    auto root = tempFolder ("entries");
    auto outside = tempFolder ("outside");
    ASSERT_TRUE (writeWav (root.getChildFile ("plain.wav"), 0.01));
    ASSERT_TRUE (writeWav (outside.getChildFile ("target.wav"), 0.01));
    ASSERT_TRUE (writeWav (outside.getChildFile ("sub/inner.wav"), 0.01));
    const auto at = [&root] (const char* name) { return root.getFullPathName().toStdString() + "/" + name; };
    // A link to a file is listed under its own name, a link to a folder is walked, a dangling link
    // is listed (and found unreadable later); a name whose bytes are not UTF-8 is left out.
    ASSERT_EQ (symlink (outside.getChildFile ("target.wav").getFullPathName().toRawUTF8(), at ("linked.wav").c_str()),
               0);
    ASSERT_EQ (symlink (outside.getChildFile ("sub").getFullPathName().toRawUTF8(), at ("folder link").c_str()), 0);
    ASSERT_EQ (symlink (outside.getChildFile ("gone.wav").getFullPathName().toRawUTF8(), at ("dangling.wav").c_str()),
               0);
    {
        std::FILE* bad = std::fopen (at ("bad \xff\xfe name.wav").c_str(), "wb");
        ASSERT_NE (bad, nullptr);
        std::fclose (bad);
    }

    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.setBatchSize (-1);
    scanner.run();
    juce::StringArray names;
    for (auto* set : scanner.m_results)
        for (auto* pair : set->m_pairs)
            if (pair->Name == "URL")
                names.add (pair->Value.fromFirstOccurrenceOf (root.getFullPathName() + "/", false, false));
    names.sort (false);
    EXPECT_EQ (names, juce::StringArray ({ "folder link/inner.wav", "linked.wav", "plain.wav" }));
    juce::StringArray unreadable;
    for (const auto& path : scanner.m_unreadableFiles)
        unreadable.add (juce::File (path).getFileName());
    EXPECT_EQ (unreadable, juce::StringArray ({ "dangling.wav" }));
    EXPECT_EQ (scanner.m_totalFiles.load(), 4);
}

namespace
{
/** Runs the next pass of scanner's scan and records the state seen once it has returned. */
struct PassRecord
{
    size_t sets = 0;
    bool threadRunning = false;
    bool passRunning = false;
    juce::Thread::ThreadID thread{};
};

PassRecord nextPass (MirelLocalFileScanner& scanner, int batchSize)
{
    scanner.setBatchSize (batchSize);
    EXPECT_TRUE (scanner.runPassAndWait (60000));
    PassRecord record;
    record.sets = scanner.m_results.size();
    record.threadRunning = scanner.isThreadRunning();
    record.passRunning = scanner.isPassRunning();
    record.thread = scanner.getThreadId();
    scanner.clearFileList();
    return record;
}
} // namespace

TEST (FolderScan, OneThreadServesEveryBatchAndEndsWithTheScan)
{
    ensureFormats();
    auto root = makeTree (25);
    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    std::vector<PassRecord> passes;
    for (int pass = 0; pass < 10 && (pass == 0 || scanner.m_filesAttempted < scanner.m_totalFiles); ++pass)
        passes.push_back (nextPass (scanner, 10));
    ASSERT_EQ (passes.size(), 3u);
    EXPECT_EQ (passes[0].sets + passes[1].sets + passes[2].sets, 25u);
    for (size_t i = 0; i < passes.size(); ++i)
        EXPECT_FALSE (passes[i].passRunning) << "pass " << i << " has ended when the wait returns";
    // Between batches the thread waits for the next one: the same thread reads every batch.
    EXPECT_TRUE (passes[0].threadRunning);
    EXPECT_TRUE (passes[1].threadRunning);
    EXPECT_EQ (passes[0].thread, passes[1].thread);
    // The batch that reads the last file ends the thread before the wait returns.
    EXPECT_FALSE (passes[2].threadRunning);

    // A scan whose first pass reads everything never leaves a thread behind either.
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    const auto whole = nextPass (scanner, -1);
    EXPECT_EQ (whole.sets, 25u);
    EXPECT_FALSE (whole.threadRunning);
}

TEST (FolderScan, AThreadWaitingBetweenBatchesEndsOnEveryWayOut)
{
    ensureFormats();
    auto root = makeTree (12);
    // Each case leaves the thread waiting after a first batch of 5, then ends the scan its way;
    // the thread must be gone at once (well before it would give up waiting by itself), and the
    // scanner must still scan the folder whole afterwards.
    struct Case
    {
        const char* name;
        std::function<void (MirelLocalFileScanner&)> end;
    };
    const std::vector<Case> cases{
        { "stop request", [] (MirelLocalFileScanner& s) { s.signalThreadShouldExit(); } },
        { "new scan", [&root] (MirelLocalFileScanner& s)
          { EXPECT_TRUE (s.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {})); } },
        { "stopThread", [] (MirelLocalFileScanner& s)
          { EXPECT_TRUE (s.stopThread (MirelLocalFileScanner::kKeptThreadIdleMs / 2)); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MirelLocalFileScanner scanner;
        ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
        const auto first = nextPass (scanner, 5);
        ASSERT_EQ (first.sets, 5u);
        ASSERT_TRUE (first.threadRunning);
        c.end (scanner);
        EXPECT_TRUE (scanner.waitForThreadToExit (MirelLocalFileScanner::kKeptThreadIdleMs / 2));

        ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
        size_t read = 0;
        for (int pass = 0; pass < 10 && (pass == 0 || scanner.m_filesAttempted < scanner.m_totalFiles); ++pass)
            read += nextPass (scanner, 5).sets;
        EXPECT_EQ (read, 12u);
        EXPECT_FALSE (scanner.isThreadRunning());
    }

    // A scan left between batches: its thread gives up waiting by itself, and the next batch
    // asked for later still comes (on a new thread).
    MirelLocalFileScanner left;
    ASSERT_TRUE (left.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    ASSERT_TRUE (nextPass (left, 5).threadRunning);
    EXPECT_TRUE (left.waitForThreadToExit (MirelLocalFileScanner::kKeptThreadIdleMs * 10));
    EXPECT_EQ (nextPass (left, 5).sets, 5u);
    EXPECT_EQ (left.m_filesAttempted.load(), 10);

    // Destroyed while its thread waits: the destructor ends it.
    {
        MirelLocalFileScanner destroyed;
        ASSERT_TRUE (destroyed.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
        ASSERT_TRUE (nextPass (destroyed, 5).threadRunning);
    }
}

TEST (FolderScan, PictureBuffersOfABatchCarryTheNextBatchsPicturesExactly)
{
    ensureFormats();
    auto root = tempFolder ("pictures");
    auto wav = root.getChildFile ("source.wav.tmp");
    ASSERT_TRUE (writeWav (wav, 0.05));
    const auto base = root.getChildFile ("base.mp3.tmp");
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "-b", "64", wav.getFullPathName(), base.getFullPathName() }));
    // Sizes up and down, so that a buffer kept from one file is bigger or smaller than the next
    // picture; two files without a picture. Bytes differ from file to file.
    const std::vector<int> sizes{ 90000, 6000, 70000, 0, 120000, 5000, 65000, 0, 20000 };
    std::map<juce::String, juce::MemoryBlock> expected;
    juce::Random random (7);
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const auto file = root.getChildFile ("p" + juce::String ((int) i) + ".mp3");
        ASSERT_TRUE (base.copyFileTo (file));
        juce::MemoryBlock picture ((size_t) sizes[i]);
        random.fillBitsRandomly (picture.getData(), picture.getSize());
        TagLib::MPEG::File f (file.getFullPathName().toRawUTF8());
        f.ID3v2Tag (true)->setTitle (("p" + juce::String ((int) i)).toRawUTF8());
        if (sizes[i] > 0)
            addPictureFrame (*f.ID3v2Tag(), picture, "image/jpeg");
        ASSERT_TRUE (f.save (TagLib::MPEG::File::ID3v2));
        expected[file.getFullPathName()] = picture;
    }

    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    int checked = 0;
    bool keptBetweenBatches = false, readBuffersKept = true;
    for (int pass = 0; pass < 20 && (pass == 0 || scanner.m_filesAttempted < scanner.m_totalFiles); ++pass)
    {
        scanner.setBatchSize (2);
        ASSERT_TRUE (scanner.runPassAndWait (60000));
        for (auto* set : scanner.m_results)
        {
            const auto url = valueOf (set->m_pairs, "URL");
            ASSERT_EQ (expected.count (url), 1u) << url;
            const auto& picture = expected[url];
            const auto* image = pairNamed (set->m_pairs, "Image0");
            if (picture.getSize() == 0)
            {
                EXPECT_EQ (image, nullptr) << url;
                continue;
            }
            ASSERT_NE (image, nullptr) << url;
            ASSERT_EQ (image->m_data.size(), picture.getSize()) << url;
            EXPECT_EQ (std::memcmp (image->m_data.data(), picture.getData(), picture.getSize()), 0) << url;
            ++checked;
        }
        scanner.clearFileList();
        if (scanner.m_filesAttempted < scanner.m_totalFiles)
        {
            keptBetweenBatches = keptBetweenBatches || scanner.getSpareBufferBytes() > 0;
            readBuffersKept = readBuffersKept && scanner.getReadBufferBytes() > 0;
        }
    }
    EXPECT_EQ (checked, 7);
    EXPECT_TRUE (keptBetweenBatches);
    EXPECT_TRUE (readBuffersKept);
    EXPECT_EQ (scanner.getSpareBufferBytes(), 0u) << "nothing kept once the scan has read every file";
    EXPECT_EQ (scanner.getReadBufferBytes(), 0u) << "nothing kept once the scan has read every file";

    // A stopped scan keeps nothing for batches that will not come.
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.setBatchSize (4);
    ASSERT_TRUE (scanner.runPassAndWait (60000));
    scanner.signalThreadShouldExit();
    scanner.clearFileList();
    EXPECT_EQ (scanner.getSpareBufferBytes(), 0u);
    EXPECT_EQ (scanner.getReadBufferBytes(), 0u);
}

TEST (FolderScan, PictureBuffersKeptAreBoundedAndFitTheirPicture)
{
    ScanPictureBuffers buffers;
    auto bufferOf = [] (size_t capacity)
    {
        std::vector<juce::uint8> v;
        v.reserve (capacity);
        v.push_back (1);
        return v;
    };
    buffers.keep (bufferOf (ScanPictureBuffers::kMinBufferBytes - 1)); // too small to be worth keeping
    EXPECT_EQ (buffers.bytes(), 0u);
    buffers.keep (bufferOf (50000));
    buffers.keep (bufferOf (10000));
    buffers.keep (bufferOf (30000));
    EXPECT_EQ (buffers.bytes(), 90000u);

    // The smallest buffer that holds the size, handed over empty; none when none is big enough.
    const struct
    {
        size_t size;
        size_t capacity; // 0: none
    } takes[] = { { 60000, 0 }, { 20000, 30000 }, { 20000, 50000 }, { 10000, 10000 }, { 1, 0 } };
    for (const auto& t : takes)
    {
        std::vector<juce::uint8> target;
        EXPECT_EQ (buffers.take (t.size, target), t.capacity != 0) << t.size;
        EXPECT_TRUE (target.empty());
        if (t.capacity != 0)
        {
            EXPECT_EQ (target.capacity(), t.capacity) << t.size;
        }
    }
    EXPECT_EQ (buffers.bytes(), 0u);

    // Never more than the bound in all.
    const size_t big = ScanPictureBuffers::kMaxBytes / 3 + 1;
    for (int i = 0; i < 5; ++i)
        buffers.keep (bufferOf (big));
    EXPECT_LE (buffers.bytes(), ScanPictureBuffers::kMaxBytes);
    EXPECT_GE (buffers.bytes(), 2 * big);
    buffers.release();
    EXPECT_EQ (buffers.bytes(), 0u);
}

// Damaged files that open as their kind: random bytes named .mp3 (its frame headers, found by
// chance, do not follow one another) and a FLAC file cut short (its header announces 8 s, its data
// holds a fraction of one). Neither is added as a track that would play silence; the scan names
// both with why, beside a whole file of each kind that is added.
TEST (FolderScan, DamagedFilesThatOpenAreReportedNotAdded)
{
    ensureFormats();
    auto root = tempFolder ("damaged");
    const auto source = root.getChildFile ("tone.wav.tmp");
    ASSERT_TRUE (writeWav (source, 8.0));
    // No padding: the 3000 bytes kept hold its first frames, so the file opens as FLAC.
    ASSERT_TRUE (runTool ({ "flac", "--silent", "-f", "--no-padding", "-o",
                            root.getChildFile ("whole.flac").getFullPathName(), source.getFullPathName() }));
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "-b", "128", source.getFullPathName(),
                            root.getChildFile ("whole.mp3").getFullPathName() }));
    source.deleteFile();
    juce::MemoryBlock flac;
    ASSERT_TRUE (root.getChildFile ("whole.flac").loadFileAsData (flac));
    ASSERT_GT (flac.getSize(), 20000u);
    root.getChildFile ("cut.flac").replaceWithData (flac.getData(), 3000);
    for (int seed : { 1, 2, 3 })
    {
        juce::MemoryBlock noise;
        juce::Random random (seed);
        for (int i = 0; i < 50 * 1024; ++i)
        {
            const auto b = (juce::uint8) random.nextInt (256);
            noise.append (&b, 1);
        }
        root.getChildFile ("noise" + juce::String (seed) + ".mp3").replaceWithData (noise.getData(), noise.getSize());
    }

    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.run();
    juce::StringArray added;
    for (auto* set : scanner.m_results)
        added.add (juce::File (valueOf (set->m_pairs, "URL")).getFileName());
    added.sort (false);
    EXPECT_EQ (added.joinIntoString ("|"), "whole.flac|whole.mp3");
    std::map<juce::String, juce::String> why;
    for (const auto& [path, reason] : scanner.m_notAdded)
        why[juce::File (path).getFileName()] = reason;
    EXPECT_EQ (why.size(), 4u);
    for (const char* name : { "noise1.mp3", "noise2.mp3", "noise3.mp3" })
        EXPECT_TRUE (why[name].contains ("could not be read")) << name << ": " << why[name];
    EXPECT_TRUE (why["cut.flac"].contains ("cut short")) << why["cut.flac"];
    EXPECT_TRUE (why["cut.flac"].contains ("8.0 s")) << why["cut.flac"];
}

// A folder holding files that cannot be added: a FLAC file whose data is damaged, and an MP3 file
// cut short (its header announces 3 s, its data holds a fraction of one). Neither is added, and
// the scan says which files and why, where it used to say "Complete" and drop them; pictures and
// cue sheets, which are not music, are not named.
TEST (FolderScan, FilesThatCannotBeAddedAreNamedWithWhy)
{
    ensureFormats();
    auto root = tempFolder ("notadded");
    ASSERT_TRUE (writeWav (root.getChildFile ("good.wav")));
    const auto source = root.getChildFile ("source.wav.tmp");
    ASSERT_TRUE (writeWav (source, 3.0));
    const auto whole = root.getChildFile ("whole.mp3.tmp");
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "-b", "128", source.getFullPathName(), whole.getFullPathName() }));
    juce::MemoryBlock bytes;
    ASSERT_TRUE (whole.loadFileAsData (bytes));
    ASSERT_GT (bytes.getSize(), 40000u);
    // About 0.15 s of audio at 128 kbit/s after the header frame.
    root.getChildFile ("short.mp3").replaceWithData (bytes.getData(), 3000);
    juce::MemoryBlock broken;
    broken.append ("fLaC", 4);
    juce::Random random (5);
    for (int i = 0; i < 4000; ++i)
    {
        const auto b = (juce::uint8) random.nextInt (256);
        broken.append (&b, 1);
    }
    root.getChildFile ("broken.flac").replaceWithData (broken.getData(), broken.getSize());
    // A file of the same name in another folder is another file left out.
    root.getChildFile ("other").createDirectory();
    root.getChildFile ("other/broken.flac").replaceWithData (broken.getData(), broken.getSize());
    root.getChildFile ("cover.jpg").replaceWithData (encodeJpeg (makeImage (10, 10)).getData(), 100);
    source.deleteFile();
    whole.deleteFile();

    MirelLocalFileScanner scanner;
    ASSERT_TRUE (scanner.openSkipFile (juce::StringArray (root.getFullPathName()), {}, {}));
    scanner.run();
    ASSERT_EQ (scanner.m_results.size(), 1u);
    EXPECT_EQ (juce::File (valueOf (scanner.m_results[0]->m_pairs, "URL")).getFileName(), "good.wav");
    std::map<juce::String, juce::String> why;
    for (const auto& [path, reason] : scanner.m_notAdded)
        why[juce::File (path).getRelativePathFrom (root)] = reason;
    ASSERT_EQ (why.size(), 3u);
    EXPECT_TRUE (why["other/broken.flac"].contains ("could not be read")) << why["other/broken.flac"];
    EXPECT_TRUE (why["broken.flac"].contains ("could not be read")) << why["broken.flac"];
    EXPECT_TRUE (why["short.mp3"].contains ("cut short")) << why["short.mp3"];
    EXPECT_TRUE (why["short.mp3"].contains ("3.0 s")) << why["short.mp3"];

    // The library's add says so at its end, file by file, after "Complete".
    CLocalFileScannerService service;
    VLXPlaylistManager manager;
    manager.setFileScanner (&service);
    juce::String last;
    EXPECT_TRUE (manager.addFolderToLibrary (root.getFullPathName(), last, false, false, nullptr, nullptr));
    const auto status = manager.getStatusText();
    EXPECT_TRUE (status.startsWith ("Complete. 3 files were not added: ")) << status;
    // Each named by its path in the folder: the two files named broken.flac are told apart.
    EXPECT_TRUE (status.contains (": broken.flac (") || status.contains ("; broken.flac (")) << status;
    EXPECT_TRUE (status.contains ("other/broken.flac (")) << status;
    EXPECT_TRUE (status.contains ("short.mp3 (")) << status;
    EXPECT_FALSE (status.contains ("cover.jpg")) << status;
    juce::String text;
    EXPECT_EQ (manager.getProgress (text), 100.0f);
    EXPECT_EQ (text, status);
    manager.setFileScanner (nullptr);
    manager.shutdown ("all", false);
}
