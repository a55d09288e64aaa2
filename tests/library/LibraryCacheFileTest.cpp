#include "LibraryTestSupport.h"

#include "HarbellTestSupport.h"
#include "core/CAppSettings.h"
#include "library/LibraryXml.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
class LibraryCacheFile : public testing::Test
{
protected:
    void SetUp() override { m_config = libtest::useFreshConfigFolder(); }
    void TearDown() override { m_config.deleteRecursively(); }

    static juce::File cacheFile() { return juce::File (VLXPlaylistManager::getCacheFilePath ("tavo")); }
    static juce::MemoryBlock utf16 (const std::u16string& text, bool bom)
    {
        juce::MemoryBlock block;
        if (bom)
            block.append ("\xff\xfe", 2);
        block.append (text.data(), text.size() * 2);
        return block;
    }
    juce::Array<juce::File> keptFiles() const
    {
        return cacheFile().getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.unreadable-*");
    }

    // Compared as text: JUCE's own compare hands an empty block's null pointer to memcmp.
    static std::string asText (const juce::MemoryBlock& block)
    {
        return block.getSize() == 0 ? std::string()
                                    : std::string (static_cast<const char*> (block.getData()), block.getSize());
    }
    static juce::MemoryBlock bytesOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    juce::File m_config;
};

// A tree with awkward texts and user playlists, saved by the background saver and loaded by a
// new manager (a restart), comes back the same.
TEST_F (LibraryCacheFile, SaveAndLoadRoundTrip)
{
    juce::String before;
    {
        VLXPlaylistManager manager;
        manager.initialise();
        libtest::buildLocalMusic (manager, 60, 6, 2);
        auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
        auto* playlists = manager.getOrCreateCollection (music, "Local Playlists", 44);
        auto* mine = VLXPlaylistManager::getOrCreateTrackList (playlists, "Road & <trip> \xe2\x99\xab", 44);
        mine->m_tracks.push_back (libtest::makeTrack ("One\nTwo", "x", "y", 1));
        auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
        tidal->m_tidalETag1 = "W/\"abc\"";
        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        EXPECT_EQ (manager.m_libraryModified, 0);
        EXPECT_EQ (manager.getStatusText(), "");
        before = libtest::describeTree (manager.m_rootCollections);
        manager.shutdown ("all", false);
    }
    const auto bytes = bytesOf (cacheFile());
    ASSERT_GT (bytes.getSize(), 2u);
    EXPECT_EQ ((unsigned char) bytes[0], 0xff);
    EXPECT_EQ ((unsigned char) bytes[1], 0xfe);

    VLXPlaylistManager manager;
    manager.initialise();
    EXPECT_TRUE (manager.loadLibrary());
    EXPECT_EQ (libtest::describeTree (manager.m_rootCollections), before);
    // The lists' stamps, which remotes keep to ask whether a list changed, are set by the load.
    for (const auto& stamp :
         { manager.getTracksETag(), manager.getArtistsETag(), manager.getAlbumsETag(), manager.getPlaylistsETag() })
        EXPECT_NE (stamp, "");
    manager.shutdown ("all", false);
}

// The exact bytes of a small tree: header, version, node element, 13 spaces, closing tag, in
// UTF-16LE with its mark and CR LF for a line feed inside a value.
TEST_F (LibraryCacheFile, SmallTreeMatchesTheGoldenBytes)
{
    VLXPlaylistManager manager;
    auto* node = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    node->m_uuid = juce::Uuid ("00112233445566778899aabbccddeeff");
    node->Description = juce::String::fromUTF8 ("a\nb \xf0\x9f\x8e\xb5");
    manager.m_libraryModified = 1;
    manager.saveLibraryNow ("all", false);

    const std::u16string expected =
        u"<?xml version=\"1.0\"?><VLXPlaylistManager><XmlVersion>2</XmlVersion><MirelPlaylistCollection><m_uuid>"
        u"00112233445566778899aabbccddeeff</m_uuid><Name>Local Music</Name><ArtistId></ArtistId><m_localImageFile></"
        u"m_localImageFile><m_localThumbImageFile></m_localThumbImageFile><m_playlistId>39</"
        u"m_playlistId><m_tidalETag1></"
        u"m_tidalETag1><m_tidalETag2></m_tidalETag2><m_tidalUuid></m_tidalUuid><m_available>1</"
        u"m_available><m_libraryLocation>0</m_libraryLocation><m_tidalPath></m_tidalPath><SearchTerm></"
        u"SearchTerm><Description>a\r\nb \U0001F3B5</Description><m_totalNumberOfItems>0</"
        u"m_totalNumberOfItems><m_lastNumberOfItems>0</m_lastNumberOfItems><m_scannerOffset>0</"
        u"m_scannerOffset><m_selectedItem>-1</m_selectedItem><m_artworkUrl></m_artworkUrl></"
        u"MirelPlaylistCollection>             </VLXPlaylistManager>";
    EXPECT_EQ (bytesOf (cacheFile()), utf16 (expected, true));
    manager.shutdown ("all", false);
}

// A file laid out as the framework writes documents (declaration, line breaks, indentation,
// entities), with and without a byte-order mark, loads.
TEST_F (LibraryCacheFile, HandMadeFileInTheOriginalLayoutLoads)
{
    const char* text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                       "<VLXPlaylistManager>\r\n  <XmlVersion>2</XmlVersion>\r\n"
                       "  <MirelPlaylistCollection>\r\n    <m_uuid>0123456789abcdef0123456789abcdef</m_uuid>\r\n"
                       "    <Name>Local Music</Name>\r\n    <m_playlistId>39</m_playlistId>\r\n"
                       "    <MirelTrackList>\r\n      <PlaylistId>40</PlaylistId>\r\n      <Category></Category>\r\n"
                       "      <Name>Local Tracks</Name>\r\n      <MirelTrack>\r\n        <File>/m/a.flac</File>\r\n"
                       "        <Title>Rock &amp; Roll</Title>\r\n      </MirelTrack>\r\n    </MirelTrackList>\r\n"
                       "  </MirelPlaylistCollection>             \r\n</VLXPlaylistManager>\r\n";
    for (bool bom : { true, false })
    {
        SCOPED_TRACE (bom);
        if (bom)
        {
            const auto wide = juce::String (text);
            std::u16string units;
            for (auto p = wide.getCharPointer(); ! p.isEmpty();)
                units.push_back ((char16_t) p.getAndAdvance());
            ASSERT_TRUE (cacheFile().replaceWithData (utf16 (units, true).getData(), utf16 (units, true).getSize()));
        }
        else
        {
            ASSERT_TRUE (cacheFile().replaceWithText (text, false, false, nullptr));
        }
        VLXPlaylistManager manager;
        ASSERT_TRUE (manager.loadLibrary());
        auto* tracks = manager.findTrackListByPlaylistId (40);
        ASSERT_NE (tracks, nullptr);
        ASSERT_EQ (tracks->getNumTracks(), 1);
        EXPECT_EQ (tracks->getTrack (0)->Title, "Rock & Roll");
        EXPECT_EQ (manager.m_rootCollections[0]->m_uuid.toString(), "0123456789abcdef0123456789abcdef");
        manager.shutdown ("all", false);
    }
}

// A cache that cannot be read is never lost: the tree is not cleared for it, the file is kept
// beside the cache under another name before anything is saved, the status says so, and the next
// save writes a new file without touching the kept one.
TEST_F (LibraryCacheFile, UnreadableFilesAreKeptAndNotOverwritten)
{
    const std::pair<const char*, juce::MemoryBlock> cases[] = {
        { "version 3", utf16 (u"<?xml version=\"1.0\"?><VLXPlaylistManager><XmlVersion>3</XmlVersion>"
                              u"<MirelPlaylistCollection><Name>Local Music</Name></MirelPlaylistCollection>"
                              u"</VLXPlaylistManager>",
                              true) },
        { "truncated", utf16 (u"<?xml version=\"1.0\"?><VLXPlaylistManager><XmlVersion>2</XmlVersion>"
                              u"<MirelPlaylistCollection><Name>Local Mu",
                              true) },
        { "garbage", juce::MemoryBlock ("\x01\x02garbage\xff not xml", 18) },
        { "empty", juce::MemoryBlock() },
    };
    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE (name);
        for (auto& f : keptFiles())
            f.deleteFile();
        cacheFile().deleteFile();
        ASSERT_TRUE (cacheFile().create()); // (replaceWithData deletes a file for no bytes)
        if (bytes.getSize() > 0)
        {
            ASSERT_TRUE (cacheFile().replaceWithData (bytes.getData(), bytes.getSize()));
        }

        VLXPlaylistManager manager;
        manager.initialise();
        auto* existing = manager.getOrCreateCollection (nullptr, "Already here", 0);
        EXPECT_FALSE (manager.loadLibrary());
        ASSERT_EQ (manager.m_rootCollections.size(), 1u);
        EXPECT_EQ (manager.m_rootCollections[0], existing); // not cleared for a file it cannot read
        EXPECT_TRUE (manager.getStatusText().contains ("could not be read")) << manager.getStatusText();
        EXPECT_FALSE (cacheFile().exists());
        const auto kept = keptFiles();
        ASSERT_EQ (kept.size(), 1);
        EXPECT_EQ (asText (bytesOf (kept[0])), asText (bytes));

        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        EXPECT_TRUE (cacheFile().existsAsFile());
        EXPECT_EQ (asText (bytesOf (kept[0])), asText (bytes));
        manager.shutdown ("all", false);
    }
}

TEST_F (LibraryCacheFile, NoFileGivesMyPlaylists)
{
    VLXPlaylistManager manager;
    EXPECT_FALSE (manager.loadLibrary());
    ASSERT_EQ (manager.m_rootCollections.size(), 1u);
    EXPECT_EQ (manager.m_rootCollections[0]->Name, "My Playlists");
    EXPECT_EQ (manager.getStatusText(), "");
}

// A save that cannot write keeps the library marked modified and says so; the old file stays.
TEST_F (LibraryCacheFile, FailedSaveKeepsTheLibraryModified)
{
    VLXPlaylistManager manager;
    libtest::buildLocalMusic (manager, 10, 5, 1);
    manager.m_libraryModified = 1;
    manager.saveLibraryNow ("all", false);
    const auto good = bytesOf (cacheFile());

    const auto folder = cacheFile().getParentDirectory();
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0500), 0);
    if (::access (folder.getChildFile ("probe").getFullPathName().toRawUTF8(), F_OK) == 0 || geteuid() == 0)
    {
        // root writes anyway: make the temporary file's name a folder instead.
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        folder.getChildFile ("TavoPlaylists.xml.saving").createDirectory();
    }
    manager.m_libraryModified = 1;
    manager.saveLibraryNow ("all", false);
    ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
    folder.getChildFile ("TavoPlaylists.xml.saving").deleteRecursively();

    EXPECT_EQ (manager.m_libraryModified, 1);
    EXPECT_TRUE (manager.lastSaveFailed());
    EXPECT_NE (manager.getStatusText(), "");
    EXPECT_EQ (bytesOf (cacheFile()), good);
    manager.shutdown ("all", false);
}

// A save asked of the background saver is written and reported complete.
TEST_F (LibraryCacheFile, BackgroundSaveCompletes)
{
    VLXPlaylistManager manager;
    manager.initialise();
    libtest::buildLocalMusic (manager, 20, 5, 2);
    manager.m_libraryModified = 1;
    manager.m_changeCount = 7;
    manager.saveLibraryNow ("all", true);
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.hasUnsavedChanges(); }));
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isBusy(); }));
    EXPECT_EQ (manager.m_libraryModified, 0);
    EXPECT_EQ (manager.m_changeCount, 0);
    double progress = 0;
    juce::String text;
    EXPECT_FALSE (manager.getStatus ("local", progress, text));
    EXPECT_EQ (progress, 100.0);
    EXPECT_EQ (text, "Complete");
    EXPECT_TRUE (cacheFile().existsAsFile());
    manager.shutdown ("all", false);
}

namespace
{
/** The names of the tracks of the first local playlist of a library read from the cache file (a
    restart), empty when there is none. */
juce::StringArray playlistAfterRestart()
{
    VLXPlaylistManager manager;
    manager.loadLibrary();
    juce::StringArray titles;
    manager.withTree (
        [&]
        {
            if (auto* list = manager.findTrackListByPlaylistId (44))
                for (auto& t : list->m_tracks)
                    titles.add (t->Title);
        });
    manager.shutdown ("all", false);
    return titles;
}

/** A library of a few tracks with a playlist "Mine" holding the first three, saved: what a run
    that loaded it from the cache (no scan) starts with. */
void makeSavedLibraryWithAPlaylist()
{
    VLXPlaylistManager manager;
    libtest::buildLocalMusic (manager, 6, 3, 1);
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    auto* playlists = manager.getOrCreateCollection (music, "Local Playlists", 44);
    auto* mine = VLXPlaylistManager::getOrCreateTrackList (playlists, "Mine", 44);
    mine->m_playlistId = 44;
    auto* tracks = manager.findTrackListByPlaylistId (40);
    for (int i = 0; i < 3; ++i)
        mine->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (tracks->getTrack (i))));
    mine->m_numTracks = 3;
    manager.m_libraryModified = 1;
    manager.saveLibraryNow ("all", false);
    manager.shutdown ("all", false);
}
} // namespace

// A run that loaded its library from the cache edits only a playlist: the edit sets no flag of the
// additions, yet the save command writes it, and so does the background saver unasked.
TEST_F (LibraryCacheFile, PlaylistEditsAloneAreSaved)
{
    makeSavedLibraryWithAPlaylist();
    const auto original = playlistAfterRestart();
    ASSERT_EQ (original.size(), 3);

    auto moveLastToFront = [] (VLXPlaylistManager& manager)
    {
        juce::String playlist, last;
        manager.withTree (
            [&]
            {
                auto* list = manager.findTrackListByPlaylistId (44);
                playlist = list->m_uuid.toString();
                last = list->getTrack (2)->m_uuid.toString();
            });
        int failed = 0;
        manager.reorderTrackInPlaylist (playlist, last, 0, failed);
        return failed;
    };

    {
        // The save command, without the background saver.
        VLXPlaylistManager manager;
        ASSERT_TRUE (manager.loadLibrary());
        EXPECT_FALSE (manager.hasUnsavedChanges());
        EXPECT_EQ (moveLastToFront (manager), 0);
        EXPECT_EQ (manager.m_libraryModified, 0);
        EXPECT_TRUE (manager.hasUnsavedChanges());
        manager.saveLibraryNow ({}, true);
        EXPECT_FALSE (manager.hasUnsavedChanges());
        manager.shutdown ("all", false);
    }
    const juce::StringArray moved{ original[2], original[0], original[1] };
    EXPECT_EQ (playlistAfterRestart(), moved);

    {
        // Nothing asked: the background saver writes it a moment after the edit.
        VLXPlaylistManager manager;
        manager.initialise();
        ASSERT_TRUE (manager.loadLibrary());
        const auto before = cacheFile().getLastModificationTime();
        EXPECT_EQ (moveLastToFront (manager), 0);
        EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.hasUnsavedChanges(); }));
        EXPECT_NE (cacheFile().getLastModificationTime(), before);
        EXPECT_EQ (playlistAfterRestart(), (juce::StringArray{ original[1], original[2], original[0] }));
        // Kept unsaved by no one: no save was asked, so no status was shown for it.
        EXPECT_EQ (manager.getStatusText(), "");
        manager.shutdown ("all", false);
    }
}

// Every list keeps its track count across a restart (a playlist of three read back as one).
TEST_F (LibraryCacheFile, TrackCountsSurviveARestart)
{
    makeSavedLibraryWithAPlaylist();
    VLXPlaylistManager manager;
    ASSERT_TRUE (manager.loadLibrary());
    manager.withTree (
        [&]
        {
            auto* playlist = manager.findTrackListByPlaylistId (44);
            ASSERT_NE (playlist, nullptr);
            EXPECT_EQ (playlist->getNumTracks(), 3);
            EXPECT_EQ (playlist->m_numTracks, 3);
        });
    manager.shutdown ("all", false);
}

// A save asked for and waited for answers what happened: false when the file could not be
// written (the changes stay unsaved and are tried again), true once it could.
TEST_F (LibraryCacheFile, SaveAndWaitReportsFailureHonestly)
{
    makeSavedLibraryWithAPlaylist();
    VLXPlaylistManager manager;
    manager.initialise();
    ASSERT_TRUE (manager.loadLibrary());
    EXPECT_TRUE (manager.saveAndWait (10000)); // nothing to write

    const auto folder = cacheFile().getParentDirectory();
    const auto blocker = folder.getChildFile ("TavoPlaylists.xml.saving");
    ASSERT_TRUE (blocker.createDirectory()); // the temporary file cannot be made
    juce::String playlist;
    manager.withTree ([&] { playlist = manager.findTrackListByPlaylistId (44)->m_uuid.toString(); });
    int failed = 0;
    manager.setPlaylistInfo (playlist, {}, "Renamed", {}, {}, failed);
    ASSERT_EQ (failed, 0);
    EXPECT_FALSE (manager.saveAndWait (10000));
    EXPECT_TRUE (manager.hasUnsavedChanges());
    EXPECT_TRUE (manager.lastSaveFailed());

    ASSERT_TRUE (blocker.deleteRecursively());
    EXPECT_TRUE (manager.saveAndWait (10000));
    EXPECT_FALSE (manager.hasUnsavedChanges());
    manager.shutdown ("all", false);

    VLXPlaylistManager restarted;
    restarted.loadLibrary();
    restarted.withTree ([&] { EXPECT_EQ (restarted.findTrackListByPlaylistId (44)->Name, "Renamed"); });
    restarted.shutdown ("all", false);
}

// The save at quit runs on the calling thread and returns (no modal window, which would never end
// without a display); it writes what is unsaved.
TEST_F (LibraryCacheFile, QuitSaveWritesOnTheCallingThread)
{
    makeSavedLibraryWithAPlaylist();
    {
        VLXPlaylistManager manager;
        manager.initialise();
        ASSERT_TRUE (manager.loadLibrary());
        juce::String playlist;
        manager.withTree ([&] { playlist = manager.findTrackListByPlaylistId (44)->m_uuid.toString(); });
        int failed = 0;
        manager.deleteLocalPlaylist (playlist, failed);
        ASSERT_EQ (failed, 0);
        ASSERT_TRUE (manager.hasUnsavedChanges());
        EXPECT_TRUE (manager.saveLibrary (true));
        EXPECT_FALSE (manager.hasUnsavedChanges());
        manager.cancelLoading ("all");
        manager.shutdown ("all", false);
    }
    EXPECT_TRUE (playlistAfterRestart().isEmpty());
}

// The quit's last save when the cache file cannot be written (a folder that is not the user's, a
// full disk): the whole library is kept beside it and the quit is told where and why; the next
// start reads it from there and says so, and once the cache file can be written again it holds
// the library and the kept copy goes. A kept copy older than the cache file is let go unread.
TEST_F (LibraryCacheFile, AQuitThatCannotWriteTheCacheKeepsTheLibraryAndTheNextStartSaysSo)
{
    makeSavedLibraryWithAPlaylist();
    const auto blocker = cacheFile().getSiblingFile ("TavoPlaylists.xml.saving");
    const auto rename = [] (VLXPlaylistManager& manager, const juce::String& name)
    {
        juce::String playlist;
        manager.withTree ([&] { playlist = manager.findTrackListByPlaylistId (44)->m_uuid.toString(); });
        int failed = 0;
        manager.setPlaylistInfo (playlist, {}, name, {}, {}, failed);
        return failed == 0;
    };
    const auto playlistName = [] (VLXPlaylistManager& manager)
    {
        juce::String name;
        manager.withTree ([&] { name = manager.findTrackListByPlaylistId (44)->Name; });
        return name;
    };
    const auto places = VLXPlaylistManager::keptLibraryPlaces();
    ASSERT_EQ (places.size(), 2u);
    EXPECT_EQ (places[0].getParentDirectory(), cacheFile().getParentDirectory().getParentDirectory())
        << "kept beside the cache's folder";
    {
        VLXPlaylistManager manager;
        manager.initialise();
        ASSERT_TRUE (manager.loadLibrary());
        ASSERT_TRUE (rename (manager, "Renamed At Quit"));
        // The cache file cannot be written: the temporary file's name is a folder (not empty, so a
        // failed save's clean-up cannot remove it).
        ASSERT_TRUE (blocker.getChildFile ("in the way").create());
        const auto save = manager.saveForQuit();
        EXPECT_FALSE (save.saved);
        EXPECT_TRUE (save.why.isNotEmpty());
        EXPECT_EQ (save.keptIn, places[0]);
        EXPECT_TRUE (places[0].loadFileAsString().contains ("Renamed At Quit"));
        EXPECT_FALSE (places[1].exists());
        manager.cancelLoading ("all");
        manager.shutdown ("all", false);
    }
    EXPECT_FALSE (cacheFile().loadFileAsString().contains ("Renamed At Quit"));

    // The next start, with the folder still blocked: read from the kept copy, and said so.
    {
        VLXPlaylistManager restarted;
        restarted.initialise();
        restarted.loadLibrary();
        EXPECT_EQ (playlistName (restarted), "Renamed At Quit");
        EXPECT_TRUE (restarted.getStatusText().contains ("could not be saved when harbell last quit") &&
                     restarted.getStatusText().contains (places[0].getFullPathName()))
            << restarted.getStatusText();
        EXPECT_TRUE (restarted.hasUnsavedChanges()) << "the cache file does not hold it yet";
        EXPECT_FALSE (restarted.saveAndWait (10000));
        EXPECT_TRUE (places[0].existsAsFile()) << "let go while the cache file still lacks it";
        ASSERT_TRUE (blocker.deleteRecursively());
        EXPECT_TRUE (restarted.saveAndWait (10000));
        EXPECT_FALSE (places[0].exists()) << "kept after the cache file held the library again";
        restarted.shutdown ("all", false);
    }
    {
        VLXPlaylistManager again;
        again.loadLibrary();
        EXPECT_EQ (playlistName (again), "Renamed At Quit");
        EXPECT_EQ (again.getStatusText(), "");
        again.shutdown ("all", false);
    }

    // A kept copy older than the cache file (a later save reached it) is not read.
    ASSERT_TRUE (places[0].replaceWithText ("<VLXPlaylistManager><XmlVersion>2</XmlVersion></VLXPlaylistManager>"));
    ASSERT_TRUE (
        places[0].setLastModificationTime (cacheFile().getLastModificationTime() - juce::RelativeTime::minutes (1)));
    {
        VLXPlaylistManager later;
        later.loadLibrary();
        EXPECT_EQ (playlistName (later), "Renamed At Quit");
        EXPECT_FALSE (places[0].exists());
        later.shutdown ("all", false);
    }
}

// A save killed at any moment leaves a cache that loads: the old file or the new one.
TEST_F (LibraryCacheFile, KillDuringSaveLeavesALoadableCache)
{
    {
        VLXPlaylistManager manager;
        libtest::buildLocalMusic (manager, 100, 10, 2);
        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        manager.shutdown ("all", false);
    }
    juce::Random random (1234);
    for (int round = 0; round < 6; ++round)
    {
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            execl (HARBELL_LIBRARY_SAVE_CHILD, HARBELL_LIBRARY_SAVE_CHILD, "20000", (char*) nullptr);
            _exit (127);
        }
        juce::Thread::sleep (300 + random.nextInt (1500));
        ::kill (child, SIGKILL);
        int status = 0;
        ::waitpid (child, &status, 0);
        ASSERT_TRUE (WIFSIGNALED (status)) << "the saving program ended by itself";

        VLXPlaylistManager manager;
        EXPECT_TRUE (manager.loadLibrary()) << "round " << round;
        EXPECT_TRUE (keptFiles().isEmpty());
        auto* tracks = manager.findTrackListByPlaylistId (40);
        ASSERT_NE (tracks, nullptr);
        EXPECT_TRUE (tracks->getNumTracks() == 100 || tracks->getNumTracks() == 20000);
        manager.shutdown ("all", false);
    }
}
} // namespace

// A large streaming cache is read behind a window only where one can be made: with no display
// (this suite runs without one) the same read runs without it and files the streaming nodes.
TEST_F (LibraryCacheFile, LargeStreamingCacheLoadsWithoutADisplay)
{
    const auto big = juce::String::repeatedString ("x", 1 << 20);
    {
        VLXPlaylistManager manager;
        auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        auto* mine = manager.getOrCreateCollection (tidal, "My Playlists", nodekind::kMyPlaylists);
        auto* list = VLXPlaylistManager::getOrCreateTrackList (mine, "Long", nodekind::kMyPlaylists);
        for (int i = 0; i < 6; ++i)
            list->m_tracks.push_back (libtest::makeTrack (big + juce::String (i), "x", "y", i + 1));
        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        manager.shutdown ("all", false);
    }
    ASSERT_GT (cacheFile().getSize(), 10485760); // above the size that asks for a window

    auto* settings = CAppSettings::getInstance();
    const bool wasEnabled = settings->getFeatureTidalEnabled();
    settings->setFeatureTidalEnabled (true);
    VLXPlaylistManager manager;
    EXPECT_TRUE (manager.loadFromFile ("tidal", 0));
    EXPECT_EQ (manager.m_progressWindow.load(), nullptr);
    manager.withTree (
        [&]
        {
            auto* list = manager.findTrackListByPlaylistId (nodekind::kMyPlaylists);
            ASSERT_NE (list, nullptr);
            EXPECT_EQ (list->Name, "Long");
            ASSERT_EQ (list->getNumTracks(), 6);
            EXPECT_EQ (list->getTrack (5)->Title, big + "5");
        });
    manager.shutdown ("all", false);
    settings->setFeatureTidalEnabled (wasEnabled);
}

// The file sink writes UTF-16 with CRLF line ends however its text is cut: runs of ASCII,
// line feeds, two- to four-byte characters, in pieces of every length, across several of its
// buffers (a large library's save), compared with the same text converted on its own.
TEST_F (LibraryCacheFile, FileSinkWritesTheSameUnitsAcrossItsBuffers)
{
    const char* pieces[] = {
        "<Title>", "plain ascii text ", "\n", "caf\xc3\xa9 ", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5", "</Title>", "a\nb", ""
    };
    juce::Random random (5);
    std::string text;
    while (text.size() < (size_t) 900000)
    {
        std::string piece = pieces[random.nextInt (9)];
        if (random.nextInt (3) == 0)
            piece += std::string ((size_t) random.nextInt (3000), 'x');
        text += piece;
    }
    const auto file = m_config.getChildFile ("sink.xml");
    {
        CLibraryUtf16FileSink sink (file);
        ASSERT_TRUE (sink.isOpen());
        for (size_t at = 0; at < text.size();)
        {
            // Cut anywhere between whole characters.
            size_t n = std::min (text.size() - at, (size_t) random.nextInt (5000) + 1);
            while (at + n < text.size() && (static_cast<unsigned char> (text[at + n]) & 0xc0) == 0x80)
                ++n;
            sink.append (text.data() + at, n);
            at += n;
        }
        ASSERT_TRUE (sink.finish());
    }
    const auto expected = juce::String::fromUTF8 (text.data(), (int) text.size()).replace ("\n", "\r\n");
    std::u16string units;
    for (auto p = expected.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = (juce::uint32) p.getAndAdvance();
        if (c >= 0x10000)
        {
            units += (char16_t) (0xd800 + ((c - 0x10000) >> 10));
            units += (char16_t) (0xdc00 + ((c - 0x10000) & 0x3ff));
        }
        else
            units += (char16_t) c;
    }
    EXPECT_TRUE (bytesOf (file) == utf16 (units, true));
}

// A file saved while filed artists and albums still carried the kinds of "Local Artists" (41) and
// "Local Albums" (42): read back, only the two category nodes answer a lookup by kind.
TEST_F (LibraryCacheFile, OldKindsOnFiledArtistsAndAlbumsAreDroppedOnLoad)
{
    {
        VLXPlaylistManager manager;
        manager.initialise();
        libtest::buildLocalMusic (manager, 12, 3, 2);
        auto* artists = manager.findCollectionByPlaylistId (nodekind::kLocalArtists);
        auto* albums = manager.findCollectionByPlaylistId (nodekind::kLocalAlbums);
        ASSERT_NE (artists, nullptr);
        ASSERT_NE (albums, nullptr);
        ASSERT_FALSE (artists->m_collections.empty());
        ASSERT_FALSE (albums->m_trackLists.empty());
        for (auto* artist : artists->m_collections)
        {
            artist->m_playlistId = nodekind::kLocalArtists;
            for (auto* album : artist->m_trackLists)
                album->m_playlistId = nodekind::kLocalAlbums;
        }
        for (auto* album : albums->m_trackLists)
            album->m_playlistId = nodekind::kLocalAlbums;
        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        manager.shutdown ("all", false);
    }
    VLXPlaylistManager manager;
    manager.initialise();
    ASSERT_TRUE (manager.loadLibrary());
    auto* artists = manager.findCollectionByPlaylistId (nodekind::kLocalArtists);
    auto* albums = manager.findCollectionByPlaylistId (nodekind::kLocalAlbums);
    ASSERT_NE (artists, nullptr);
    ASSERT_NE (albums, nullptr);
    EXPECT_EQ (artists->Name, "Local Artists");
    EXPECT_EQ (albums->Name, "Local Albums");
    ASSERT_FALSE (artists->m_collections.empty());
    for (auto* artist : artists->m_collections)
    {
        EXPECT_EQ (artist->m_playlistId, 0) << artist->Name;
        for (auto* album : artist->m_trackLists)
            EXPECT_EQ (album->m_playlistId, 0) << album->Name;
    }
    for (auto* album : albums->m_trackLists)
        EXPECT_EQ (album->m_playlistId, 0) << album->Name;
    manager.shutdown ("all", false);
}
