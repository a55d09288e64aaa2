// The importers the application hands the library at start-up, driven through the library's own
// entry points: files added to the library, a finished download filed by the download filer and
// the iTunes library import become tracks carrying the tags written into the files.

#include "app/AppRemoteHostTavo.h"

#include "HarbellTestSupport.h"

#include "core/CAppSettings.h"
#include "importers/LibraryServiceAdapters.h"
#include "library/VLXPlaylistManager.h"
#include "media/AudioFormatRegistration.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <mutex>

namespace
{
// The output is read to its end before the wait, since a child that fills the pipe would block and
// could not finish. It is printed only on failure. False means that the tool did not start, did
// not finish or gave a non-zero exit code.
bool runTool (const juce::StringArray& args)
{
    juce::ChildProcess process;
    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    const auto text = process.readAllProcessOutput();
    if (! process.waitForProcessToFinish (120000) || process.getExitCode() != 0)
    {
        std::fprintf (stderr, "tool failed: %s\n%s\n", args.joinIntoString (" ").toRawUTF8(), text.toRawUTF8());
        return false;
    }
    return true;
}

bool writeWav (const juce::File& file)
{
    // 13230 samples at 44100 Hz are 0.3 s. The second channel runs at twice the frequency of the
    // first: 0.06 radians a sample is about 421 Hz, then 842 Hz.
    juce::AudioBuffer<float> buffer (2, 13230);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            buffer.setSample (c, i, 0.3f * std::sin (0.06f * (float) i * (float) (c + 1)));
    // JUCE's file stream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    // The writer takes over the stream only when it is created. Until then the unique_ptr owns it,
    // so a failure frees it; after success it must be released, or both would delete it.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 2, 16, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

struct TaggedFile
{
    const char* name; // the extension picks the encoder
    const char* title;
    const char* artist;
    const char* album;
    int track;
};

/** Encodes a short sine into file with the tags, by the Debian encoder of its format. */
bool writeTaggedFile (const juce::File& file, const TaggedFile& tags)
{
    // The suffix keeps the source apart from the target: first.mp3 is made from first-source.wav
    // in the same folder.
    const auto wav = file.getSiblingFile (file.getFileNameWithoutExtension() + "-source.wav");
    if (! writeWav (wav))
        return false;
    const juce::String track (tags.track);
    const auto extension = file.getFileExtension();
    // Stays false for an extension without a branch below, so a new kind of file in the tables
    // needs an encoder here.
    bool written = false;
    // Arguments go to the tool as a list, without a shell, so spaces and the & of "Salt & Stone"
    // need no quoting.
    if (extension == ".mp3")
        written = runTool ({ "lame", "--silent", "--tt", tags.title, "--ta", tags.artist, "--tl", tags.album, "--tn",
                             track, wav.getFullPathName(), file.getFullPathName() });
    else if (extension == ".flac")
        written = runTool ({ "flac", "--silent", "-f", "-T", juce::String ("TITLE=") + tags.title, "-T",
                             juce::String ("ARTIST=") + tags.artist, "-T", juce::String ("ALBUM=") + tags.album, "-T",
                             "TRACKNUMBER=" + track, "-o", file.getFullPathName(), wav.getFullPathName() });
    else if (extension == ".m4a")
        written = runTool ({ "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav.getFullPathName(), "-c:a",
                             "aac", "-metadata", juce::String ("title=") + tags.title, "-metadata",
                             juce::String ("artist=") + tags.artist, "-metadata", juce::String ("album=") + tags.album,
                             "-metadata", "track=" + track, file.getFullPathName() });
    else if (extension == ".ogg")
        written = runTool ({ "oggenc", "--quiet", "-t", tags.title, "-a", tags.artist, "-l", tags.album, "-N", track,
                             "-o", file.getFullPathName(), wav.getFullPathName() });
    wav.deleteFile();
    return written;
}

/** A copy of the library's local tracks (taken under the tree lock). */
struct TrackFacts
{
    juce::String file, title, artist, album, iTunesId;
    int trackIndex;
};

std::vector<TrackFacts> localTracks (VLXPlaylistManager& manager)
{
    std::vector<TrackFacts> facts;
    const CRankedLock::ScopedLockType tree (manager.getTreeLock());
    // The lookup creates what is missing, so a library without tracks gives an empty result and
    // not a null pointer.
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    for (const auto& track : VLXPlaylistManager::getOrCreateTrackList (music, "Local Tracks", 40)->m_tracks)
        facts.push_back (
            { track->File, track->Title, track->Artist, track->Album, track->getITunesTrackId(), track->TrackIndex });
    return facts;
}

// Matches the full path exactly. The pointer leads into tracks, so it is valid only as long as
// that vector is left unchanged; null means that no track has the file.
const TrackFacts* trackOfFile (const std::vector<TrackFacts>& tracks, const juce::File& file)
{
    for (const auto& track : tracks)
        if (track.file == file.getFullPathName())
            return &track;
    return nullptr;
}

class LibraryImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // googletest builds a fixture and calls SetUp for every test, while the formats are to be
        // registered once in the process; the static flag outlives the fixtures. The folder, by
        // contrast, is requested anew for each test.
        static std::once_flag formats;
        std::call_once (formats, [] { registerAudioFormats (true); });
        folder = harbell::test::makeTempFolder ("library-import");
    }

    juce::File folder;
};

// Two of the three share artist and album, so that grouping can be checked: one album gets two
// tracks, the other one. ADownloadIsFiledByItsTags uses the second entry by index, so the order
// counts.
const std::vector<TaggedFile> kTaggedFiles{
    { "first.mp3", "Morning Light", "The Lanterns", "Harbour Songs", 3 },
    { "second.flac", "Tide Table", "Anna Vell", "Salt & Stone", 7 },
    { "third.ogg", "Night Ferry", "The Lanterns", "Harbour Songs", 11 },
};

// The kinds of file an iTunes library lists.
const std::vector<TaggedFile> kITunesFiles{
    { "first.mp3", "Morning Light", "The Lanterns", "Harbour Songs", 3 },
    { "second.m4a", "Tide Table", "Anna Vell", "Salt & Stone", 7 },
    { "third.mp3", "Night Ferry", "The Lanterns", "Harbour Songs", 11 },
};
} // namespace

TEST_F (LibraryImport, AddedFilesBecomeTracksWithTheirTags)
{
    juce::StringArray paths;
    for (const auto& tags : kTaggedFiles)
    {
        const auto file = folder.getChildFile (tags.name);
        ASSERT_TRUE (writeTaggedFile (file, tags)) << tags.name;
        paths.add (file.getFullPathName());
    }

    // Without the importers the library has no way to read a file.
    {
        VLXPlaylistManager bare;
        for (const auto& path : paths)
        {
            juce::String folder;
            EXPECT_FALSE (bare.addFilesToLibrary (path, folder, false, false)) << path;
        }
        EXPECT_TRUE (localTracks (bare).empty());
    }

    VLXPlaylistManager manager;
    connectImportersToLibrary (manager);
    for (const auto& path : paths)
    {
        // Hides the fixture's folder inside the loop only: it takes what the call hands back,
        // while the checks further down use the temporary folder again.
        juce::String folder;
        ASSERT_TRUE (manager.addFilesToLibrary (path, folder, false, false)) << path;
    }
    const auto tracks = localTracks (manager);
    // The count together with the search for each file proves that there is exactly one track for
    // each and nothing else.
    ASSERT_EQ (tracks.size(), kTaggedFiles.size());
    for (const auto& tags : kTaggedFiles)
    {
        SCOPED_TRACE (tags.name);
        const auto* track = trackOfFile (tracks, folder.getChildFile (tags.name));
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->title, tags.title);
        EXPECT_EQ (track->artist, tags.artist);
        EXPECT_EQ (track->album, tags.album);
        EXPECT_EQ (track->trackIndex, tags.track);
    }
    // Filed under their artists and albums too.
    const CRankedLock::ScopedLockType tree (manager.getTreeLock());
    // localTracks has released the lock it took; here it is taken again and held to the end of the
    // test, because the collections are read in place rather than copied.
    auto* artists =
        manager.getOrCreateCollection (manager.getOrCreateCollection (nullptr, "Local Music", 39), "Local Artists", 41);
    juce::StringArray filed;
    for (auto* artist : artists->m_collections)
        for (auto* album : artist->m_trackLists)
            filed.add (artist->Name + " / " + album->Name + " / " + juce::String (album->m_tracks.size()));
    // Sorting makes the expected text independent of the order in which artists and albums were
    // created. The first and third file share one album, hence the 2.
    filed.sort (false);
    EXPECT_EQ (filed.joinIntoString ("|"), "Anna Vell / Salt & Stone / 1|The Lanterns / Harbour Songs / 2");
}

TEST_F (LibraryImport, ADownloadIsFiledByItsTags)
{
    VLXPlaylistManager manager;
    connectImportersToLibrary (manager);
    // The file name tells nothing of the tags, so the folders checked below can only come from the
    // file's contents.
    const auto download = folder.getChildFile ("download_1234.flac");
    ASSERT_TRUE (writeTaggedFile (download, kTaggedFiles[1]));

    juce::String location;
    ASSERT_TRUE (fileDownloadIntoLibrary (manager, download.getFullPathName(), location, true, false));
    // The filer moved it into artist / album folders named by the tags the scanner read.
    const auto filed = folder.getChildFile ("Anna Vell").getChildFile ("Salt & Stone");
    // The location handed back is the album's folder, not the moved file, which keeps its download
    // name.
    EXPECT_EQ (location, filed.getFullPathName());
    const auto moved = filed.getChildFile ("download_1234.flac");
    EXPECT_TRUE (moved.existsAsFile());
    EXPECT_FALSE (download.exists());
    const auto tracks = localTracks (manager);
    ASSERT_EQ (tracks.size(), 1u);
    EXPECT_EQ (tracks[0].file, moved.getFullPathName());
    EXPECT_EQ (tracks[0].title, "Tide Table");
    EXPECT_EQ (tracks[0].trackIndex, 7);
}

namespace
{
juce::String fileUrl (const juce::File& file)
{
    // The full path starts with a slash, so it can follow the host directly. Only the space and &
    // are escaped, which suits the names used here: iTunes Media/first.mp3 becomes
    // iTunes%20Media/first.mp3.
    return "file://localhost" + file.getFullPathName().replace (" ", "%20").replace ("&", "%26");
}

/** An iTunes library file listing the files with their ids and one playlist. */
juce::String iTunesLibraryXml (const std::vector<std::pair<int, juce::File>>& files, const juce::String& playlist,
                               const std::vector<int>& playlistIds)
{
    juce::String xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        << "<plist version=\"1.0\">\n<dict>\n<key>Tracks</key>\n<dict>\n";
    for (const auto& [id, file] : files)
        xml << "<key>" << id << "</key>\n<dict><key>Track ID</key><integer>" << id
            << "</integer><key>Kind</key><string>Audio file</string><key>Location</key><string>"
            << fileUrl (file).replace ("&", "&amp;") << "</string></dict>\n";
    // The list marked Master stands first, yet the expected results name only the second one, so
    // the import has to leave Master out.
    xml << "</dict>\n<key>Playlists</key>\n<array>\n"
        << "<dict><key>Name</key><string>Library</string><key>Master</key><true/></dict>\n"
        << "<dict><key>Name</key><string>" << playlist << "</string><key>Playlist Items</key><array>\n";
    // Entries keep the order of playlistIds, which the test relies on: 203, 201 has to give Night
    // Ferry before Morning Light.
    for (int id : playlistIds)
        xml << "<dict><key>Track ID</key><integer>" << id << "</integer></dict>\n";
    xml << "</array></dict>\n</array>\n</dict>\n</plist>\n";
    return xml;
}

/** The names and track counts of "Local Playlists". */
juce::String localPlaylists (VLXPlaylistManager& manager)
{
    const CRankedLock::ScopedLockType tree (manager.getTreeLock());
    // Gives text such as "Road: Night Ferry, Morning Light", with | between lists. No lists give
    // an empty text, which the first two import steps expect.
    juce::StringArray lists;
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    for (auto* list : manager.getOrCreateCollection (music, "Local Playlists", 44)->m_trackLists)
    {
        juce::StringArray titles;
        for (const auto& track : list->m_tracks)
            titles.add (track->Title);
        lists.add (list->Name + ": " + titles.joinIntoString (", "));
    }
    return lists.joinIntoString ("|");
}
} // namespace

TEST_F (LibraryImport, TheITunesLibraryIsImportedThroughTheChosenFile)
{
    const auto music = folder.getChildFile ("iTunes Media");
    ASSERT_TRUE (music.createDirectory());
    std::vector<std::pair<int, juce::File>> files;
    int id = 201;
    for (const auto& tags : kITunesFiles)
    {
        // Ids run from 201 in table order: first.mp3 is 201, second.m4a 202, third.mp3 203. files
        // therefore matches kITunesFiles index by index, which the last loop depends on.
        files.emplace_back (id++, music.getChildFile (tags.name));
        ASSERT_TRUE (writeTaggedFile (files.back().second, tags));
    }
    const auto libraryFile = folder.getChildFile ("iTunes Music Library.xml");

    // The chooser answers with the library file; what it is asked is recorded.
    struct RestoreChooser
    {
        // The chooser is static, and the one installed below refers to locals of this test. A
        // destructor puts the old one back even when an ASSERT returns early.
        VLXPlaylistManager::FileChooserFunction previous = VLXPlaylistManager::fileChooserFunction();
        ~RestoreChooser() { VLXPlaylistManager::setFileChooserFunction (previous); }
    } restoreChooser;
    juce::StringArray asked;
    juce::String answer;
    VLXPlaylistManager::setFileChooserFunction (
        [&] (const juce::String& title, const juce::File&, const juce::String& pattern, juce::String& chosen)
        {
            asked.add (title + " " + pattern);
            chosen = answer;
            // An empty answer plays the part of a user who cancels.
            return answer.isNotEmpty();
        });

    VLXPlaylistManager manager;
    connectImportersToLibrary (manager);

    struct Step
    {
        const char* what;
        juce::String answer;
        juce::String xml;
        // True whenever a file was chosen, even an unreadable one; whether the import worked shows
        // in status.
        bool result;
        juce::String status;
        juce::String playlists;
    };
    // The steps share one manager and build on each other: the second import needs the Road
    // playlist of the first to replace.
    const std::vector<Step> steps{
        { "chooser cancelled", {}, {}, false, {}, {} },
        { "file that is no library",
          libraryFile.getFullPathName(),
          "not a property list",
          true,
          "The iTunes library file could not be read",
          {} },
        { "first import", libraryFile.getFullPathName(), iTunesLibraryXml (files, "Road", { 203, 201 }), true,
          "Complete", "Road: Night Ferry, Morning Light" },
        // The playlist of the same name is replaced, not added a second time.
        { "second import", libraryFile.getFullPathName(), iTunesLibraryXml (files, "Road", { 202 }), true, "Complete",
          "Road: Tide Table" },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        answer = step.answer;
        if (step.xml.isNotEmpty())
        {
            ASSERT_TRUE (libraryFile.replaceWithText (step.xml));
        }
        // Cleared for each step, so a second question in one step would show as a | in the joined
        // text and fail the comparison.
        asked.clear();
        EXPECT_EQ (manager.importITunesLibrary(), step.result);
        EXPECT_EQ (asked.joinIntoString ("|"),
                   "Choose iTunes Music Library.xml (enabled in iTunes Advanced preferences) *.xml");
        if (step.status.isNotEmpty())
        {
            // Checked directly after the call, so the import has to be over when
            // importITunesLibrary returns: no longer busy and at 100, whether it succeeded or not.
            double progress = 0;
            juce::String status;
            EXPECT_FALSE (manager.getStatus ("local", progress, status));
            EXPECT_EQ (status, step.status);
            EXPECT_EQ (progress, 100.0);
            EXPECT_EQ (CAppSettings::getInstance()->getITunesPath(), libraryFile.getFullPathName());
        }
        EXPECT_EQ (localPlaylists (manager), step.playlists);
    }

    // Every listed file became one track (a second import adds none) with the tags read from it
    // and its iTunes id.
    const auto tracks = localTracks (manager);
    EXPECT_EQ (tracks.size(), kITunesFiles.size());
    for (size_t i = 0; i < files.size(); ++i)
    {
        SCOPED_TRACE (kITunesFiles[i].name);
        const auto* track = trackOfFile (tracks, files[i].second);
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->title, kITunesFiles[i].title);
        EXPECT_EQ (track->artist, kITunesFiles[i].artist);
        EXPECT_EQ (track->album, kITunesFiles[i].album);
        EXPECT_EQ (track->iTunesId, juce::String (files[i].first));
    }
    // Delivers messages that may still be queued from the imports while the manager exists.
    harbell::test::pumpMessageLoop (200);
}
