/*
 * Drives the iTunes importer from end to end: a test writes audio files and a library XML into a
 * temporary folder, has the importer load the XML, runs it and checks what arrived in a
 * FakeLibrary. The document has to load before the import is run, because the import works on what
 * loadLibraryXml read. Some tests start the importer's thread through Import and wait for it;
 * others call run() or scanTrackFile() on the test's own thread, so that the work is finished when
 * the call returns. The mixed-format test also needs the command line tools lame, ffmpeg and flac.
 */
#include "ImportTestSupport.h"

#include "core/CAppSettings.h"
#include "importers/CVLXTrackScannerITunes2.h"

#include <gtest/gtest.h>

using namespace importtest;

namespace
{
// Source of one entry in the Tracks dictionary. An empty name, artist or album leaves its key out
// of the XML, so the importer meets a missing key and not an empty value.
struct PlistTrack
{
    // Written twice, as the entry's dictionary key and as its Track ID; playlists refer to it.
    int id;
    juce::String location, name, artist, album, kind;
};

struct PlistPlaylist
{
    juce::String name;
    // Not checked against the tracks, so a playlist can deliberately name a track that does not
    // exist.
    std::vector<int> ids;
};

juce::String escaped (const juce::String& text)
{
    // The ampersand has to be replaced first. Done last, it would also hit the entities just made,
    // and "<" would end up as "&amp;lt;".
    return text.replace ("&", "&amp;").replace ("<", "&lt;").replace (">", "&gt;");
}

/** An iTunes library file as iTunes writes it (declaration and document type included). */
juce::String makePlist (const std::vector<PlistTrack>& tracks, const std::vector<PlistPlaylist>& playlists)
{
    juce::String xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        << "<plist version=\"1.0\">\n<dict>\n\t<key>Major Version</key><integer>1</integer>\n"
        << "\t<key>Music Folder</key><string>file://localhost/Music/</string>\n\t<key>Tracks</key>\n\t<dict>\n";
    for (const auto& t : tracks)
    {
        xml << "\t\t<key>" << t.id << "</key>\n\t\t<dict>\n\t\t\t<key>Track ID</key><integer>" << t.id
            << "</integer>\n";
        if (t.name.isNotEmpty())
            xml << "\t\t\t<key>Name</key><string>" << escaped (t.name) << "</string>\n";
        if (t.artist.isNotEmpty())
            xml << "\t\t\t<key>Artist</key><string>" << escaped (t.artist) << "</string>\n";
        if (t.album.isNotEmpty())
            xml << "\t\t\t<key>Album</key><string>" << escaped (t.album) << "</string>\n";
        // WAV files get this default as well, so track 101 below is a WAV that the library calls
        // MPEG audio and that still has to be imported.
        xml << "\t\t\t<key>Kind</key><string>" << escaped (t.kind.isEmpty() ? "MPEG audio file" : t.kind)
            << "</string>\n"
            << "\t\t\t<key>Total Time</key><integer>300</integer>\n\t\t\t<key>Sample "
               "Rate</key><integer>44100</integer>\n"
            << "\t\t\t<key>Location</key><string>" << escaped (t.location) << "</string>\n\t\t</dict>\n";
    }
    xml << "\t</dict>\n\t<key>Playlists</key>\n\t<array>\n";
    for (const auto& p : playlists)
    {
        // Every playlist carries the same persistent ID, which leaves the name as the way to tell
        // them apart.
        xml << "\t\t<dict>\n\t\t\t<key>Name</key><string>" << escaped (p.name) << "</string>\n"
            << "\t\t\t<key>Playlist Persistent ID</key><string>ABCDEF0123456789</string>\n"
            << "\t\t\t<key>All Items</key><true/>\n\t\t\t<key>Playlist Items</key>\n\t\t\t<array>\n";
        for (int id : p.ids)
            xml << "\t\t\t\t<dict><key>Track ID</key><integer>" << id << "</integer></dict>\n";
        xml << "\t\t\t</array>\n\t\t</dict>\n";
    }
    xml << "\t</array>\n</dict>\n</plist>\n";
    return xml;
}

/** A file URL as iTunes writes it: every byte outside a small safe set as %XX. */
juce::String fileUrl (const juce::File& file)
{
    juce::String url ("file://localhost");
    const std::string path = file.getFullPathName().toStdString();
    // Unsigned on purpose: a byte above 0x7F held in a signed char would be negative and would
    // print as more than two hex digits.
    for (unsigned char c : path)
    {
        if (juce::CharacterFunctions::isLetterOrDigit ((juce::juce_wchar) c) || c == '/' || c == '.' || c == '-' ||
            c == '_' || c == '+')
            url << juce::String::charToString ((juce::juce_wchar) c);
        else
            url << juce::String::formatted ("%%%02X", c);
    }
    return url;
}

// One import together with the library it fills. The importer holds a pointer to the library, so
// the library is declared first: members are destroyed in reverse order and the importer goes
// before its target.
struct Import
{
    FakeLibrary library;
    std::unique_ptr<CVLXTrackScannerITunes2> importer;

    // Gives false when the document is refused or the thread is still running after two minutes.
    // After true the thread has ended, so a test may read the library and the importer's fields
    // without a lock.
    bool run (const juce::File& plist)
    {
        // Each run gets a new importer, while the library keeps what earlier runs put in.
        importer = std::make_unique<CVLXTrackScannerITunes2> ("Scanning iTunes...", &library);
        if (! importer->loadLibraryXml (plist))
            return false;
        CMirelError error;
        importer->scan ({}, error);
        return importer->waitForThreadToExit (120000);
    }

    // Null means that the track was not imported, which the tests use to check skipped entries.
    // The pointer is borrowed from the library's list.
    const CTrack* trackWithId (const juce::String& id) const
    {
        for (auto& t : library.m_localTracks.m_tracks)
            if (t->getITunesTrackId() == id)
                return t.get();
        return nullptr;
    }
};
/** The import reads each file through the shared format manager, which the program's start-up
    fills: without it only MP4 files, read by the tag library, would get in. */
class ITunesImport : public ::testing::Test
{
protected:
    void SetUp() override { ensureFormats(); }
};
} // namespace

TEST_F (ITunesImport, LocationsBecomeLocalPaths)
{
    struct Case
    {
        const char* location;
        const char* path;
    };
    // The rows cover a Windows drive (the slash before "C:" goes), a POSIX path (the slash stays),
    // a URL without a host, broken escapes and a plain path. In the fourth row "%25" becomes "%",
    // while "%zz" and the cut-off "%4" are no valid escapes and stay as written.
    const Case cases[] = {
        { "file://localhost/C:/Music/A%20B/01%20Song.mp3", "C:/Music/A B/01 Song.mp3" },
        { "file://localhost/Users/me/Music/My+Song%2B1.mp3", "/Users/me/Music/My+Song+1.mp3" },
        { "file:///home/me/%C3%84rger%20Tracks/a.wav", "/home/me/\xc3\x84rger Tracks/a.wav" },
        { "file://localhost/home/me/100%25/%zz%4", "/home/me/100%/%zz%4" },
        { "/plain/posix/path.mp3", "/plain/posix/path.mp3" },
    };
    // The expected path is decoded explicitly because one row holds raw UTF-8 bytes outside ASCII.
    for (const auto& c : cases)
        EXPECT_EQ (CVLXTrackScannerITunes2::locationToPath (c.location), juce::String::fromUTF8 (c.path)) << c.location;
}

// Eight tracks go in and four come out: 101, 102, 103 and 108. The FLAC file, the protected file,
// the stream and the missing file must each be left out without ending the import.
TEST_F (ITunesImport, TracksKindsAndPlaylists)
{
    auto music = tempFolder ("itunes");
    // The spaces and the plus make this path depend on correct URL decoding.
    const auto spaced = music.getChildFile ("A B/01 Song+1.wav");
    spaced.getParentDirectory().createDirectory();
    ASSERT_TRUE (writeWav (spaced, 0.2));
    // The extension in capitals checks that the file type is recognised whatever the case. Its
    // tags supply the title and artist that entry 102 leaves out.
    const auto loud = music.getChildFile ("LOUD.MP3");
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "--tt", "Loud Tag Title", "--ta", "Tag Artist", spaced.getFullPathName(),
                            loud.getFullPathName() }));
    const auto m4a = music.getChildFile ("Album Folder/aac.m4a");
    m4a.getParentDirectory().createDirectory();
    ASSERT_TRUE (runTool (
        { "ffmpeg", "-v", "error", "-y", "-i", spaced.getFullPathName(), "-c:a", "aac", m4a.getFullPathName() }));
    const auto flac = music.getChildFile ("skip.flac");
    ASSERT_TRUE (runTool ({ "flac", "-s", "-f", "-o", flac.getFullPathName(), spaced.getFullPathName() }));
    const auto numbered = music.getChildFile ("xx1997-11-17d2_t03_Song.wav");
    ASSERT_TRUE (writeWav (numbered, 0.1));

    // The file of entry 105 is not created, so the message expected for it below shows that the
    // kind alone is enough to skip it.
    const std::vector<PlistTrack> tracks = {
        { 101, fileUrl (spaced), "Spaced Name", "Lib Artist", "Lib Album", {} },
        { 102, fileUrl (loud), "", "", "", {} },
        { 103, fileUrl (m4a), "M4A Track", "", "", "AAC audio file" },
        { 104, fileUrl (flac), "Flac", "", "", {} },
        { 105, fileUrl (music.getChildFile ("bought.m4a")), "Bought", "", "", "Protected AAC audio file" },
        { 106, "http://radio.example.com/stream.mp3", "Radio", "", "", {} },
        { 107, fileUrl (music.getChildFile ("gone.mp3")), "Gone", "", "", {} },
        { 108, fileUrl (numbered), "", "", "", {} },
    };
    // "Library" and "Music" are expected to be dropped but "music" kept, so that comparison minds
    // the case. In "Mine" the unknown id 999 is passed over, which leaves 103 and 101 in that
    // order.
    const std::vector<PlistPlaylist> playlists = {
        { "Library", { 101, 102 } },
        { "Music", { 101 } },
        { "music", { 102 } },
        { "Mine", { 103, 999, 101 } },
    };
    const auto plist = music.getChildFile ("iTunes Music Library.xml");
    ASSERT_TRUE (plist.replaceWithText (makePlist (tracks, playlists)));

    Import import;
    // Capturing has to begin before the import starts and end after its thread is done, or lines
    // would be missing.
    testing::internal::CaptureStderr();
    ASSERT_TRUE (import.run (plist));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE (err.find ("Skipping Protected AAC file: Bought"), std::string::npos) << err;
    EXPECT_NE (err.find (" Add File: " + spaced.getFullPathName().toStdString()), std::string::npos) << err;

    auto& library = import.library;
    EXPECT_EQ (library.m_localTracks.getNumTracks(), 4) << "wav, MP3 in capitals, m4a and the numbered file";
    const auto* first = import.trackWithId ("101");
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->Title, "Spaced Name");
    EXPECT_EQ (first->Artist, "Lib Artist");
    EXPECT_EQ (first->Album, "Lib Album");
    EXPECT_EQ (first->File, spaced.getFullPathName());
    const auto* second = import.trackWithId ("102");
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (second->Title, "Loud Tag Title") << "no library name: the tag's";
    EXPECT_EQ (second->Artist, "Tag Artist") << "an empty library artist does not wipe the tag's";
    ASSERT_NE (import.trackWithId ("103"), nullptr) << "MP4 read through the tag library";
    EXPECT_EQ (import.trackWithId ("104"), nullptr);
    EXPECT_EQ (import.trackWithId ("105"), nullptr);
    EXPECT_EQ (import.trackWithId ("106"), nullptr);
    EXPECT_EQ (import.trackWithId ("107"), nullptr);
    // Four tracks stay below the batch limit, so they are handed over together at the end, and
    // nothing may be left pending.
    EXPECT_EQ (library.m_batchSizes, (std::vector<int>{ 4 }));
    EXPECT_TRUE (import.importer->m_pendingMetadata.empty());
    EXPECT_EQ (library.m_changedMarks, 1);
    EXPECT_EQ (library.m_statusTexts.back(), "Complete");
    EXPECT_FALSE (library.m_busy);

    juce::StringArray names;
    for (auto& p : library.m_playlists)
        names.add (p->getName());
    EXPECT_EQ (names, juce::StringArray ({ "music", "Mine" }));
    auto* mine = library.findLocalPlaylist ("Mine");
    ASSERT_NE (mine, nullptr);
    ASSERT_EQ (mine->getNumTracks(), 2);
    EXPECT_EQ (mine->m_numTracks, 2);
    EXPECT_EQ (mine->getTrack (0)->getITunesTrackId(), "103");
    EXPECT_EQ (mine->getTrack (1)->getITunesTrackId(), "101");
    EXPECT_NE (mine->getTrack (1), first) << "a copy of the library's track";

    // A second import replaces each playlist of the same name.
    CVLXTrackScannerITunes2 again ("Scanning iTunes...", &library);
    ASSERT_TRUE (again.loadLibraryXml (plist));
    // Called directly and not as a thread, so the second import is complete on the next line.
    again.run();
    names.clear();
    for (auto& p : library.m_playlists)
        names.add (p->getName());
    // Replaced one at a time by delete and append, the list goes from music, Mine to Mine, music
    // and back to music, Mine, so the order holds.
    EXPECT_EQ (names, juce::StringArray ({ "music", "Mine" }));
    EXPECT_EQ (library.m_deleted, 2);
}

// Without a library the metadata set stays in m_pendingMetadata, where its pairs can be read
// before they are turned into a track.
TEST_F (ITunesImport, NumbersFromTheFileNameAndScanTrackFile)
{
    auto music = tempFolder ("itunesnumbers");
    const auto numbered = music.getChildFile ("xx1997-11-17d2_t03_Song.wav");
    ASSERT_TRUE (writeWav (numbered, 0.1));
    CVLXTrackScannerITunes2 importer ("Scanning iTunes...");
    // "5" is the library's track id; the empty strings leave the rest to the file, its name and
    // its folder.
    importer.scanTrackFile (numbered.getFullPathName(), "5", "", "", "");
    ASSERT_EQ (importer.m_pendingMetadata.size(), 1u);
    const auto& pairs = importer.m_pendingMetadata[0]->m_pairs;
    EXPECT_EQ (valueOf (pairs, "Track ID"), "5");
    EXPECT_EQ (valueOf (pairs, "Set Number"), "2");
    // Both pairs are kept. The one from the name is appended last and keeps its letter, so back()
    // gives "t03".
    EXPECT_EQ (countOf (pairs, "Track Number"), 2) << "the tag's 0 and the name's t03";
    EXPECT_EQ (pairs.back()->Value, "t03");
    EXPECT_EQ (valueOf (pairs, "Sample Rate"), "44100");
    EXPECT_EQ (valueOf (pairs, "File Type"), "WAV file");
    EXPECT_EQ (valueOf (pairs, "Album"), music.getFileName()) << "from the folder";

    importer.scanTrackFile (music.getChildFile ("missing.wav").getFullPathName(), "6", "", "", "");
    EXPECT_EQ (importer.m_pendingMetadata.size(), 1u) << "no reader, nothing queued";
}

// A batch is handed over once it holds more than 500 sets, hence 501 first and the remaining 99 at
// the end.
TEST_F (ITunesImport, SixHundredTracksInTwoBatches)
{
    auto music = tempFolder ("itunes600");
    // All 600 entries point to this one file and differ in id and name, so the count also shows
    // that equal paths are not merged.
    const auto wav = music.getChildFile ("t.wav");
    ASSERT_TRUE (writeWav (wav, 0.01));
    std::vector<PlistTrack> tracks;
    for (int i = 0; i < 600; ++i)
        tracks.push_back ({ 1000 + i, fileUrl (wav), "Track " + juce::String (i), "A", "B", {} });
    const auto plist = music.getChildFile ("lib.xml");
    ASSERT_TRUE (plist.replaceWithText (makePlist (tracks, {})));

    Import import;
    ASSERT_TRUE (import.run (plist));
    EXPECT_EQ (import.library.m_batchSizes, (std::vector<int>{ 501, 99 }));
    EXPECT_EQ (import.library.m_localTracks.getNumTracks(), 600);
    EXPECT_TRUE (import.importer->m_pendingMetadata.empty());
}

TEST_F (ITunesImport, StoppedImportStillBuildsWhatWasRead)
{
    auto music = tempFolder ("itunesstop");
    const auto wav = music.getChildFile ("t.wav");
    ASSERT_TRUE (writeWav (wav, 0.01));
    std::vector<PlistTrack> tracks;
    for (int i = 0; i < 40; ++i)
        tracks.push_back ({ i + 1, fileUrl (wav), "T" + juce::String (i), "A", "B", {} });
    const auto plist = music.getChildFile ("lib.xml");
    ASSERT_TRUE (plist.replaceWithText (makePlist (tracks, { { "Mine", { 1, 2 } } })));

    FakeLibrary library;
    CVLXTrackScannerITunes2 importer ("Scanning iTunes...", &library);
    // The callback runs inside setStatus on the thread that does the import, so the exit flag goes
    // up at an exact point. No timing is involved, and the count of 10 below is repeatable.
    library.m_onStatus = [&] (const juce::String& text)
    {
        if (text == "Scanning Tracks 10")
            importer.signalThreadShouldExit();
    };
    ASSERT_TRUE (importer.loadLibraryXml (plist));
    // The exit flag belongs to the Thread object, so run() sees it even when called directly.
    importer.run();
    EXPECT_EQ (library.m_localTracks.getNumTracks(), 10);
    EXPECT_TRUE (library.m_playlists.empty()) << "the playlist walk stops as well";
    EXPECT_EQ (library.m_changedMarks, 1);
    EXPECT_EQ (library.m_statusTexts.back(), "Complete");
}

TEST_F (ITunesImport, LibraryFileFromTheSettingAndRefusedDocuments)
{
    auto folder = tempFolder ("itunessetting");
    const auto plist = folder.getChildFile ("iTunes Music Library.xml");
    ASSERT_TRUE (plist.replaceWithText (makePlist ({}, {})));
    // The settings object is shared by the whole process, so a test that depends on the iTunes
    // path has to set it itself.
    CAppSettings::getInstance()->setITunesPath (folder.getFullPathName());
    EXPECT_EQ (CVLXTrackScannerITunes2::getLibraryFile(), plist) << "a folder gives its library file";
    CVLXTrackScannerITunes2 importer ("Scanning iTunes...");
    // Without an argument the file comes from the setting. A library with no tracks or playlists
    // still loads.
    EXPECT_TRUE (importer.loadLibraryXml());
    CAppSettings::getInstance()->setITunesPath (plist.getFullPathName());
    EXPECT_EQ (CVLXTrackScannerITunes2::getLibraryFile(), plist);

    const auto entities = folder.getChildFile ("entities.xml");
    // The plain document type that makePlist writes is accepted; one that declares its own
    // entities has to be refused.
    entities.replaceWithText (
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><dict>&a;</dict></plist>");
    CVLXTrackScannerITunes2 refused ("Scanning iTunes...");
    EXPECT_FALSE (refused.loadLibraryXml (entities));
    EXPECT_FALSE (refused.loadLibraryXml (folder.getChildFile ("missing.xml")));
}
