// Artwork paths of library items, handing added files to the other library, the iTunes import
// and the file player's copy of the playing list.
#include "DefaultArtworkStore.h"
#include "LibraryTestSupport.h"
#include "SingleFileScanner.h"
#include "core/CAppSettings.h"
#include "engine/CEngineServices.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
using harbell::test::SingleFileScanner;

std::unique_ptr<CLibraryFileScanner> titleScanner (int* scans)
{
    return std::make_unique<SingleFileScanner> (SingleFileScanner::titleFromName, scans);
}

// A cover file: it begins as a JPEG picture does (covers are sent only when they are pictures).
juce::File touch (const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    static const char jpegHead[] = "\xff\xd8\xff\xe0picture";
    file.replaceWithData (jpegHead, sizeof (jpegHead) - 1);
    return file;
}

struct ArtworkFixture : public ::testing::Test
{
    void SetUp() override
    {
        folder = libtest::useFreshConfigFolder();
        manager.setArtworkStore (&artwork);
        manager.setFileScannerFactory ([this] { return titleScanner (&scans); });
    }
    std::shared_ptr<CTrack> localTrack (const juce::File& audio, const juce::File& image, const juce::File& thumb)
    {
        auto track = libtest::makeTrack ("t", "a", "b", 1);
        track->File = audio.getFullPathName();
        track->m_localImageFile = image.getFullPathName();
        track->m_localThumbImageFile = thumb.getFullPathName();
        return track;
    }
    juce::File folder;
    harbell::test::DefaultArtworkStore artwork;
    VLXPlaylistManager manager;
    int scans = 0;
};
} // namespace

TEST_F (ArtworkFixture, TrackAnswersFromItsFieldsOrRecreatesItsCovers)
{
    // A streamed track with an address answers the address, whatever its local paths hold.
    auto streamed = libtest::makeTrack ("s", "a", "b", 1);
    streamed->File = "https://example.com/stream/1";
    streamed->m_artworkUrl = "https://example.com/cover/1.jpg";
    streamed->m_localImageFile = touch (folder.getChildFile ("s.jpg")).getFullPathName();
    EXPECT_EQ (manager.getTrackArtworkPath (streamed.get(), true), "https://example.com/cover/1.jpg");

    // No track, or a track without artwork: the default picture.
    EXPECT_EQ (manager.getTrackArtworkPath (nullptr, true), "/art/DefaultTrackArt.png");
    auto bare = libtest::makeTrack ("n", "a", "b", 1);
    bare->m_containsArtwork = false;
    EXPECT_EQ (manager.getTrackArtworkPath (bare.get(), false), "/art/DefaultTrackArt.png");

    // The audio file is gone: the stored paths stand, even pointing nowhere, and nothing is read.
    auto gone = localTrack (folder.getChildFile ("gone.wav"), folder.getChildFile ("g.jpg"),
                            folder.getChildFile ("g-thumb.jpg"));
    EXPECT_EQ (manager.getTrackArtworkPath (gone.get(), true), folder.getChildFile ("g-thumb.jpg").getFullPathName());
    EXPECT_EQ (manager.getTrackArtworkPath (gone.get(), false), folder.getChildFile ("g.jpg").getFullPathName());
    EXPECT_EQ (scans, 0);

    // Its thumbnail was deleted: the covers are made again from the folder's picture.
    const auto song = libtest::writeTinyWav (folder.getChildFile ("music/A/B/song.wav"));
    const auto cover = touch (folder.getChildFile ("music/A/B/cover.jpg"));
    auto withCover = localTrack (song, cover, folder.getChildFile ("deleted-thumb.jpg"));
    EXPECT_EQ (manager.getTrackArtworkPath (withCover.get(), true), cover.getFullPathName());
    EXPECT_EQ (scans, 1);
    EXPECT_EQ (withCover->m_localThumbImageFile, cover.getFullPathName());
    EXPECT_TRUE (withCover->m_containsArtwork);
    EXPECT_EQ (manager.getTrackArtworkPath (withCover.get(), true), cover.getFullPathName());
    EXPECT_EQ (scans, 1); // repaired: the next answer comes from the fields

    // No picture anywhere: the default, and the track no longer claims artwork.
    const auto plain = libtest::writeTinyWav (folder.getChildFile ("music/C/D/plain.wav"));
    auto noCover = localTrack (plain, folder.getChildFile ("x.jpg"), folder.getChildFile ("x-thumb.jpg"));
    EXPECT_EQ (manager.getTrackArtworkPath (noCover.get(), false), "/art/DefaultTrackArt.png");
    EXPECT_FALSE (noCover->m_containsArtwork);
    EXPECT_EQ (noCover->m_localImageFile, "/art/DefaultTrackArt.png");
}

TEST_F (ArtworkFixture, APagesCoversAskedTogetherAreEachTracksOwnAnswerInItsPlace)
{
    // A page asks for its tracks' covers in one call: each answer is the one that track alone
    // would get, in the track's place, and a track whose covers need making again is repaired.
    const auto song = libtest::writeTinyWav (folder.getChildFile ("music/A/B/song.wav"));
    const auto cover = touch (folder.getChildFile ("music/A/B/cover.jpg"));
    const auto plain = libtest::writeTinyWav (folder.getChildFile ("music/C/D/plain.wav"));
    const auto thumb = touch (folder.getChildFile ("covers/t-thumb.jpg"));
    auto streamed = libtest::makeTrack ("s", "a", "b", 1);
    streamed->File = "https://example.com/stream/1";
    streamed->m_artworkUrl = "https://example.com/cover/1.jpg";
    auto bare = libtest::makeTrack ("n", "a", "b", 1);
    bare->m_containsArtwork = false;
    auto gone = localTrack (folder.getChildFile ("gone.wav"), folder.getChildFile ("g.jpg"),
                            folder.getChildFile ("g-thumb.jpg"));
    auto repaired = localTrack (song, cover, folder.getChildFile ("deleted-thumb.jpg"));
    auto kept = localTrack (song, cover, thumb);
    auto noCover = localTrack (plain, folder.getChildFile ("x.jpg"), folder.getChildFile ("x-thumb.jpg"));
    const std::vector<CTrack*> page{ streamed.get(), bare.get(), gone.get(),    repaired.get(),
                                     kept.get(),     bare.get(), noCover.get(), streamed.get() };
    const std::vector<juce::String> expected{ "https://example.com/cover/1.jpg",
                                              "/art/DefaultTrackArt.png",
                                              folder.getChildFile ("g-thumb.jpg").getFullPathName(),
                                              cover.getFullPathName(),
                                              thumb.getFullPathName(),
                                              "/art/DefaultTrackArt.png",
                                              "/art/DefaultTrackArt.png",
                                              "https://example.com/cover/1.jpg" };
    EXPECT_EQ (manager.getTrackArtworkPaths (page, true), expected);
    EXPECT_EQ (scans, 2); // the two tracks whose covers were missing, each read once
    EXPECT_EQ (repaired->m_localThumbImageFile, cover.getFullPathName());
    EXPECT_FALSE (noCover->m_containsArtwork);
    EXPECT_TRUE (manager.getTrackArtworkPaths ({}, true).empty());
}

TEST_F (ArtworkFixture, ThePathsOfTheCoversAreReadAsTheFileObjectsReadThem)
{
    // The covers are asked whether they exist in whatever form the track stores them; each form
    // must count as the file system object it names, the way juce::File reads it (a trailing
    // separator dropped, "." and ".." steps taken off the text before the system is asked).
    const auto song = libtest::writeTinyWav (folder.getChildFile ("music/A/B/song.wav"));
    const auto cover = touch (folder.getChildFile ("covers/c.jpg"));
    const auto thumb = touch (folder.getChildFile ("covers/c-thumb.jpg"));
    folder.getChildFile ("covers/a-folder.jpg").createDirectory();
    const auto dir = folder.getChildFile ("covers").getFullPathName();
    struct PathCase
    {
        const char* name;
        juce::String image;
        bool counts; // the stored paths stand and nothing is read again
    };
    const PathCase cases[] = {
        { "plain", dir + "/c.jpg", true },
        { "trailing separator", dir + "/c.jpg/", true },
        { "doubled separator", dir + "//c.jpg", true },
        { "dot step", dir + "/./c.jpg", true },
        { "dot-dot step through a folder that is not there", dir + "/none/../c.jpg", true },
        { "dot-dot step at the end", dir + "/c.jpg/..", false },
        { "hidden name", dir + "/.c.jpg", false },
        { "missing", dir + "/gone.jpg", false },
        { "a folder", dir + "/a-folder.jpg", false },
        { "relative", "covers/c.jpg", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        scans = 0;
        auto track = localTrack (song, cover, thumb);
        track->m_localImageFile = c.image;
        const auto answer = manager.getTrackArtworkPath (track.get(), false);
        EXPECT_EQ (scans, c.counts ? 0 : 1);
        if (c.counts)
        {
            EXPECT_EQ (answer, c.image);
        }
    }

    // The audio file in the same forms: a file that is there has its covers checked (and here
    // repaired), one that is not leaves the stored paths as they are.
    const auto songDir = song.getParentDirectory().getFullPathName();
    struct AudioCase
    {
        const char* name;
        juce::String audio;
        bool there;
    };
    const AudioCase audioCases[] = {
        { "plain", songDir + "/song.wav", true },
        { "dot-dot step through a folder that is not there", songDir + "/none/../song.wav", true },
        { "a folder", songDir, false },
        { "missing", songDir + "/gone.wav", false },
    };
    for (const auto& c : audioCases)
    {
        SCOPED_TRACE (c.name);
        scans = 0;
        auto track = localTrack (song, folder.getChildFile ("x.jpg"), thumb);
        track->File = c.audio;
        manager.getTrackArtworkPath (track.get(), false);
        EXPECT_EQ (scans, c.there ? 1 : 0);
    }
}

TEST_F (ArtworkFixture, ACoverChangedBehindTheProgramsBackIsSeenWithinASecondAndAChangedFieldAtOnce)
{
    const auto song = libtest::writeTinyWav (folder.getChildFile ("music/A/B/song.wav"));
    const auto cover = touch (folder.getChildFile ("music/A/B/cover.jpg")); // found again by a repair
    const auto thumb = touch (folder.getChildFile ("covers/c-thumb.jpg"));
    auto track = localTrack (song, cover, thumb);
    EXPECT_EQ (manager.getTrackArtworkPath (track.get(), true), thumb.getFullPathName());
    EXPECT_EQ (scans, 0);

    // The program points the track at another thumbnail, which is not there: repaired at once.
    track->m_localThumbImageFile = folder.getChildFile ("covers/moved-thumb.jpg").getFullPathName();
    manager.getTrackArtworkPath (track.get(), true);
    EXPECT_EQ (scans, 1);

    // The thumbnail is then written where the track first pointed, and the track pointed there
    // again: the cover is taken as it is, not replaced on the answer from before it was written.
    const auto firstThumb = folder.getChildFile ("covers/moved-thumb.jpg");
    touch (firstThumb);
    track->m_localImageFile = cover.getFullPathName();
    track->m_localThumbImageFile = firstThumb.getFullPathName();
    EXPECT_EQ (manager.getTrackArtworkPath (track.get(), true), firstThumb.getFullPathName());
    EXPECT_EQ (scans, 1);

    // A thumbnail deleted behind the program's back: the answer may stand for a moment, and is
    // repaired once that moment has passed.
    const auto other = touch (folder.getChildFile ("covers/d-thumb.jpg"));
    auto second = localTrack (song, cover, other);
    EXPECT_EQ (manager.getTrackArtworkPath (second.get(), true), other.getFullPathName());
    ASSERT_TRUE (other.deleteFile());
    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    EXPECT_EQ (manager.getTrackArtworkPath (second.get(), true), cover.getFullPathName());
    EXPECT_EQ (scans, 2);

    // Every thread shares what was asked: another thread may take the answer for the same moment,
    // and sees the file as it is once that moment has passed.
    const auto third = touch (folder.getChildFile ("covers/e-thumb.jpg"));
    auto fresh = localTrack (song, cover, third);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ (manager.getTrackArtworkPath (fresh.get(), true), third.getFullPathName());
    ASSERT_TRUE (third.deleteFile());
    juce::String elsewhere;
    std::thread ([&] { elsewhere = manager.getTrackArtworkPath (fresh.get(), true); }).join();
    if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds (900))
    {
        EXPECT_EQ (elsewhere, third.getFullPathName());
        EXPECT_EQ (scans, 2);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    std::thread ([&] { elsewhere = manager.getTrackArtworkPath (fresh.get(), true); }).join();
    EXPECT_EQ (elsewhere, cover.getFullPathName());
    EXPECT_EQ (scans, 3);
}

// The program's store reads the settings and the disk for a default picture, and a page asks one
// for each item: the store is asked once a second per kind, and a store handed over at once.
TEST_F (ArtworkFixture, DefaultPicturesAreAskedOfTheStoreOnceASecondAndOfANewStoreAtOnce)
{
    struct CountingStore : public harbell::test::DefaultArtworkStore
    {
        juce::String getDefaultTrackArtPath() override
        {
            ++asked;
            return picture;
        }
        int asked = 0;
        juce::String picture;
    };
    CountingStore store;
    store.picture = "/art/one.png";
    manager.setArtworkStore (&store);
    std::vector<std::shared_ptr<CTrack>> tracks;
    std::vector<CTrack*> page;
    for (int i = 0; i < 100; ++i)
    {
        tracks.push_back (libtest::makeTrack ("t" + juce::String (i), "a", "b", i + 1));
        tracks.back()->m_containsArtwork = false;
        page.push_back (tracks.back().get());
    }
    const auto started = std::chrono::steady_clock::now();
    for (const auto& answer : manager.getTrackArtworkPaths (page, true))
        EXPECT_EQ (answer, "/art/one.png");
    EXPECT_EQ (manager.getTrackArtworkPath (nullptr, true), "/art/one.png");
    store.picture = "/art/two.png";
    const auto soon = manager.getTrackArtworkPath (page[0], false);
    if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds (900))
    {
        EXPECT_EQ (soon, "/art/one.png");
        EXPECT_EQ (store.asked, 1);
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (1100));
    EXPECT_EQ (manager.getTrackArtworkPath (page[1], true), "/art/two.png");

    CountingStore other;
    other.picture = "/art/three.png";
    manager.setArtworkStore (&other);
    EXPECT_EQ (manager.getTrackArtworkPath (page[2], true), "/art/three.png");
    EXPECT_EQ (other.asked, 1);
    manager.setArtworkStore (&artwork);
}

TEST_F (ArtworkFixture, ListsAndCollectionsFallBackToTheItemsBeneath)
{
    const auto thirdCover = touch (folder.getChildFile ("c3.jpg"));
    const auto thirdThumb = touch (folder.getChildFile ("c3-thumb.jpg"));
    CTrackList album;
    for (int i = 0; i < 3; ++i)
    {
        auto track = libtest::makeTrack ("t" + juce::String (i), "a", "b", i + 1);
        track->m_containsArtwork = i == 2;
        if (i == 2)
        {
            track->m_localImageFile = thirdCover.getFullPathName();
            track->m_localThumbImageFile = thirdThumb.getFullPathName();
        }
        album.m_tracks.push_back (track);
    }
    album.m_localThumbImageFile = "/art/DefaultAlbumArt.png";

    struct ListCase
    {
        const char* name;
        bool thumbnail;
        juce::String expected;
    };
    const ListCase listCases[] = { { "thumbnail", true, thirdThumb.getFullPathName() },
                                   { "image", false, thirdCover.getFullPathName() } };
    for (const auto& c : listCases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (manager.getTrackListArtworkPath (&album, true, c.thumbnail), c.expected);
        EXPECT_EQ (album.m_localImageFile, thirdCover.getFullPathName());
        EXPECT_EQ (album.m_localThumbImageFile, thirdThumb.getFullPathName());
    }

    // A playlist whose tracks have no covers falls back to the playlist picture, an album to the
    // album picture; an address wins over everything.
    CTrackList empty;
    EXPECT_EQ (manager.getTrackListArtworkPath (&empty, false, true), "/art/DefaultPlaylistArt.png");
    EXPECT_EQ (manager.getTrackListArtworkPath (&empty, true, true), "/art/DefaultAlbumArt.png");
    empty.m_artworkUrl = "https://example.com/list.jpg";
    EXPECT_EQ (manager.getTrackListArtworkPath (&empty, true, true), "https://example.com/list.jpg");

    // An artist takes the first album that has a picture; without one, its own path or the default.
    VLXPlaylistCollection artist (&manager);
    artist.m_trackLists.push_back (new CTrackList());
    auto* withCover = new CTrackList();
    withCover->m_localImageFile = thirdCover.getFullPathName();
    withCover->m_localThumbImageFile = thirdThumb.getFullPathName();
    artist.m_trackLists.push_back (withCover);
    EXPECT_EQ (manager.getCollectionArtworkPath (&artist, false), thirdThumb.getFullPathName());
    EXPECT_EQ (artist.m_localImageFile, thirdCover.getFullPathName());

    VLXPlaylistCollection bareArtist (&manager);
    bareArtist.m_trackLists.push_back (new CTrackList());
    EXPECT_EQ (manager.getCollectionArtworkPath (&bareArtist, true), "/art/DefaultArtistArt.png");
    bareArtist.m_localThumbImageFile = "/nowhere/kept.jpg";
    EXPECT_EQ (manager.getCollectionArtworkPath (&bareArtist, true), "/nowhere/kept.jpg");
}

// A page of lists is asked together: each list gets the answer it would get alone, in its place,
// and the covers found beneath are written into the lists that lacked one.
TEST_F (ArtworkFixture, APageOfListsGetsEachListsOwnAnswerInItsPlace)
{
    const auto cover = touch (folder.getChildFile ("own.jpg"));
    const auto trackCover = touch (folder.getChildFile ("t.jpg"));
    const auto trackThumb = touch (folder.getChildFile ("t-thumb.jpg"));
    std::vector<std::unique_ptr<CTrackList>> lists;
    const auto add = [&lists]
    {
        lists.push_back (std::make_unique<CTrackList>());
        return lists.back().get();
    };
    add()->m_artworkUrl = "https://example.com/a.jpg"; // its address
    add()->m_localImageFile = cover.getFullPathName(); // its own cover
    add()->m_localImageFile = "/nowhere/gone.jpg";     // missing, no track cover beneath: kept
    auto* beneath = add();                             // the default picture, a track's cover beneath
    beneath->m_localImageFile = "/art/DefaultAlbumArt.png";
    for (int i = 0; i < 2; ++i)
    {
        auto track = libtest::makeTrack ("t" + juce::String (i), "a", "b", i + 1);
        track->m_containsArtwork = i == 1;
        track->m_localImageFile = i == 1 ? trackCover.getFullPathName() : juce::String();
        track->m_localThumbImageFile = i == 1 ? trackThumb.getFullPathName() : juce::String();
        beneath->m_tracks.push_back (track);
    }
    add(); // nothing at all
    std::vector<CTrackList*> page;
    for (auto& list : lists)
        page.push_back (list.get());

    const std::vector<juce::String> expected{ "https://example.com/a.jpg", cover.getFullPathName(), "/nowhere/gone.jpg",
                                              trackCover.getFullPathName(), "/art/DefaultAlbumArt.png" };
    EXPECT_EQ (manager.getTrackListArtworkPaths (page, true, false), expected);
    EXPECT_EQ (beneath->m_localImageFile, trackCover.getFullPathName());
    EXPECT_EQ (beneath->m_localThumbImageFile, trackThumb.getFullPathName());
    // Asked one by one (now with the repaired cover), the same answers.
    for (std::size_t i = 0; i < page.size(); ++i)
        EXPECT_EQ (manager.getTrackListArtworkPath (page[i], true, false), expected[i]) << i;
    EXPECT_TRUE (manager.getTrackListArtworkPaths ({}, true, false).empty());
}

// A file added with "add to iTunes" is handed on unless its extension is exactly one of the
// lossless ones the other library does not take; the user's setting must be on too.
TEST (LibraryAddToITunes, HandsOnTheRightFilesAndReportsAFailedStart)
{
    auto folder = libtest::useFreshConfigFolder();
    struct Case
    {
        const char* file;
        bool setting;
        bool launcherStarts;
        bool handedOn;
        bool result;
    };
    const Case cases[] = {
        { "show_d1t01.flac", true, true, false, true }, { "show_d1t01.mp3", true, true, true, true },
        { "x.FLAC", true, true, true, true },           { "y.dsf", true, true, false, true },
        { "z.wav", false, true, false, true },          { "w.wav", true, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        VLXPlaylistManager manager;
        int scans = 0;
        manager.setFileScannerFactory ([&scans] { return titleScanner (&scans); });
        juce::StringArray handed;
        manager.setAddToITunesLauncher (
            [&] (const juce::String& file)
            {
                handed.add (file);
                return c.launcherStarts;
            });
        CAppSettings::getInstance()->setUserAddToITunes (c.setting);
        // The scanner only reads what exists; the file's content does not matter to it.
        const auto file = touch (folder.getChildFile ("downloads").getChildFile (c.file));
        juce::String placed;
        EXPECT_EQ (manager.addFilesToLibrary (file.getFullPathName(), placed, false, true), c.result);
        EXPECT_EQ (handed.size(), c.handedOn ? 1 : 0);
        if (c.handedOn)
        {
            EXPECT_EQ (handed[0], file.getFullPathName());
        }
        EXPECT_FALSE (manager.m_busy.load());
    }
    // Without "add to iTunes" nothing is handed on, whatever the setting.
    VLXPlaylistManager manager;
    int scans = 0;
    manager.setFileScannerFactory ([&scans] { return titleScanner (&scans); });
    int calls = 0;
    manager.setAddToITunesLauncher ([&] (const juce::String&) { return ++calls > 0; });
    CAppSettings::getInstance()->setUserAddToITunes (true);
    const auto file = touch (folder.getChildFile ("downloads/v.mp3"));
    juce::String placed;
    EXPECT_TRUE (manager.addFilesToLibrary (file.getFullPathName(), placed, false, false));
    EXPECT_EQ (calls, 0);
}

namespace
{
CTrackList* findITunesList (VLXPlaylistManager& manager)
{
    for (auto* root : manager.m_rootCollections)
        for (auto* list : root->m_trackLists)
            if (list->Name == "iTunes")
                return list;
    return nullptr;
}

juce::String statusOf (VLXPlaylistManager& manager)
{
    double progress = 0;
    juce::String text;
    manager.getStatus ("local", progress, text);
    return text;
}

// An importer that files one track into the "iTunes" list and broadcasts when its run ends.
class FakeImporter : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    FakeImporter (VLXPlaylistManager& manager) : juce::Thread ("Scanning iTunes..."), m_manager (manager) {}
    ~FakeImporter() override { stopThread (5000); }
    void run() override
    {
        juce::Thread::sleep (200); // the import waits for this
        if (auto* list = findITunesList (m_manager))
            list->m_tracks.push_back (libtest::makeTrack ("imported", "a", "b", 1));
        sendChangeMessage();
    }
    VLXPlaylistManager& m_manager;
};

struct ITunesFixture : public ::testing::Test
{
    void SetUp() override
    {
        folder = libtest::useFreshConfigFolder();
        CAppSettings::getInstance()->setITunesPath ("/before/iTunes Music Library.xml");
        manager.setITunesImporterFactory (
            [this] (VLXPlaylistManager& m, const juce::String& path) -> std::unique_ptr<juce::Thread>
            {
                importedFrom = path;
                if (! juce::File (path).existsAsFile())
                    return nullptr;
                return std::make_unique<FakeImporter> (m);
            });
    }
    void TearDown() override { VLXPlaylistManager::setFileChooserFunction (savedChooser); }
    void choose (const juce::String& answer)
    {
        VLXPlaylistManager::setFileChooserFunction (
            [this, answer] (const juce::String& title, const juce::File& start, const juce::String& pattern,
                            juce::String& chosen)
            {
                askedTitle = title;
                askedStart = start;
                askedPattern = pattern;
                chosen = answer;
                return answer.isNotEmpty();
            });
    }
    juce::File folder;
    VLXPlaylistManager manager;
    VLXPlaylistManager::FileChooserFunction savedChooser = VLXPlaylistManager::fileChooserFunction();
    juce::String importedFrom, askedTitle, askedPattern;
    juce::File askedStart;
};
} // namespace

TEST_F (ITunesFixture, CancellingTheChooserChangesNothing)
{
    choose ({});
    EXPECT_FALSE (manager.chooseITunesLibraryFile());
    EXPECT_FALSE (manager.importITunesLibrary());
    EXPECT_EQ (CAppSettings::getInstance()->getITunesPath(), "/before/iTunes Music Library.xml");
    EXPECT_EQ (askedTitle, "Choose iTunes Music Library.xml (enabled in iTunes Advanced preferences)");
    EXPECT_EQ (askedPattern, "*.xml");
    EXPECT_EQ (askedStart.getFullPathName(), "/before");
    EXPECT_TRUE (importedFrom.isEmpty());
}

TEST_F (ITunesFixture, ImportEmptiesTheITunesListRunsTheImporterAndWaits)
{
    const auto library = folder.getChildFile ("iTunes Music Library.xml");
    library.replaceWithText ("<plist/>");
    choose (library.getFullPathName());
    auto* iTunes = manager.getOrCreateCollection (nullptr, "iTunes", 0);
    auto* list = manager.getOrCreateTrackList (iTunes, "iTunes", 0);
    list->m_tracks.push_back (libtest::makeTrack ("old", "a", "b", 1));
    auto* other = manager.getOrCreateTrackList (iTunes, "Other", 0);
    other->m_tracks.push_back (libtest::makeTrack ("kept", "a", "b", 1));

    EXPECT_TRUE (manager.importITunesLibrary());
    EXPECT_EQ (CAppSettings::getInstance()->getITunesPath(), library.getFullPathName());
    EXPECT_EQ (importedFrom, library.getFullPathName());
    // Returned only after the importer ended: the old track is gone, the imported one is there.
    ASSERT_EQ (list->getNumTracks(), 1);
    EXPECT_EQ (list->getTrack (0)->Title, "imported");
    EXPECT_EQ (other->getNumTracks(), 1);
    EXPECT_EQ (iTunes->m_trackLists.size(), 2u); // no list added
    EXPECT_FALSE (manager.m_busy.load());
    EXPECT_EQ (statusOf (manager), "Complete");
}

// An import that cannot run (no importer, or a file that does not read) ends not busy with its
// reason and leaves the lists of the last import as they were.
TEST_F (ITunesFixture, AnImportThatCannotRunKeepsTheITunesLists)
{
    for (const bool withImporter : { true, false })
    {
        SCOPED_TRACE (withImporter ? "unreadable file" : "no importer");
        VLXPlaylistManager fresh;
        if (withImporter)
            fresh.setITunesImporterFactory (
                [] (VLXPlaylistManager& m, const juce::String& path) -> std::unique_ptr<juce::Thread>
                { return juce::File (path).existsAsFile() ? std::make_unique<FakeImporter> (m) : nullptr; });
        choose (folder.getChildFile ("missing.xml").getFullPathName());
        auto* iTunes = fresh.getOrCreateCollection (nullptr, "My iTunes", 0);
        auto* list = fresh.getOrCreateTrackList (iTunes, "iTunes", 0);
        list->m_tracks.push_back (libtest::makeTrack ("imported last time", "a", "b", 1));
        fresh.getOrCreateCollection (nullptr, "Other iTunes", 0); // a collection without a list

        EXPECT_EQ (fresh.importITunesLibrary(), withImporter);
        EXPECT_FALSE (fresh.m_busy.load());
        EXPECT_EQ (statusOf (fresh),
                   withImporter ? "The iTunes library file could not be read" : "The iTunes import is not available");
        ASSERT_EQ (list->getNumTracks(), 1);
        EXPECT_EQ (list->getTrack (0)->Title, "imported last time");
        ASSERT_EQ (fresh.m_rootCollections.size(), 2u);
        EXPECT_TRUE (fresh.m_rootCollections[1]->m_trackLists.empty()); // nothing added either
        fresh.shutdown ("all", false);
    }
}

// The player asks the library for the import (through the engine's link) after stopping.
TEST_F (ITunesFixture, FilePlayerImportGoesThroughTheLibrary)
{
    CMirelFilePlayerAudioProcessor player;
    choose ({});
    EXPECT_FALSE (player.importITunes()); // no library registered
    CEngineServices::setPlaylistManager (&manager.getEngineLink());
    EXPECT_FALSE (player.importITunes()); // chooser cancelled
    const auto library = folder.getChildFile ("lib.xml");
    library.replaceWithText ("<plist/>");
    choose (library.getFullPathName());
    EXPECT_TRUE (player.importITunes());
    EXPECT_EQ (importedFrom, library.getFullPathName());
    CEngineServices::setPlaylistManager (nullptr);
}

// The player gets its own copy of the list (the same track identities, other objects), capped at
// the player's limit; the library's list is left as it was.
TEST (LibraryPlayingCopy, PlayerHoldsACopyOfThePlayingList)
{
    auto folder = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    CMirelFilePlayerAudioProcessor player;
    manager.setFilePlayerProcessor (&player);
    struct Case
    {
        int tracks;
        int index;
        int expectedTracks;
    };
    for (const Case c : { Case{ 3, 1, 3 }, Case{ 2100, 5, 2000 } })
    {
        SCOPED_TRACE (c.tracks);
        CTrackList list;
        for (int i = 0; i < c.tracks; ++i)
            list.m_tracks.push_back (libtest::makeTrack ("t" + juce::String (i), "a", "b", i + 1));
        list.Name = "Album";
        ASSERT_TRUE (manager.setPlayingPlaylist (&list, c.index, false, false));
        auto& own = player.getTrackList();
        ASSERT_EQ (own.getNumTracks(), c.expectedTracks);
        EXPECT_EQ (own.Name, "Album");
        for (int i = 0; i < c.expectedTracks; ++i)
        {
            EXPECT_EQ (own.getTrack (i)->m_uuid, list.getTrack (i)->m_uuid);
            EXPECT_NE (own.getTrack (i), list.getTrack (i));
        }
        EXPECT_EQ (list.getNumTracks(), c.tracks);
        EXPECT_EQ ((int) player.getParamSet()->getParam (CMirelFilePlayerAudioProcessor::kCurrentFile)->getValue(),
                   c.index);
    }
    manager.setFilePlayerProcessor (nullptr);
}

namespace
{
// An importer that runs until the test lets it end, noting whether it was asked to stop first.
struct ImportGate
{
    juce::WaitableEvent started, release;
    std::atomic<bool> askedToStop{ false };
    std::atomic<int> made{ 0 };
};

class HeldImporter : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    explicit HeldImporter (ImportGate& gate) : juce::Thread ("Scanning iTunes..."), m_gate (gate) {}
    ~HeldImporter() override { stopThread (5000); }
    void run() override
    {
        m_gate.started.signal();
        while (! m_gate.release.wait (10))
            if (threadShouldExit())
                m_gate.askedToStop = true;
        sendChangeMessage();
    }
    ImportGate& m_gate;
};
} // namespace

// One import at a time: a second one asked for while the first runs is refused, and neither stops
// nor replaces the first, whose caller waits for it.
TEST_F (ITunesFixture, ASecondImportWhileOneRunsIsRefusedAndLeavesTheFirstRunning)
{
    const auto library = folder.getChildFile ("iTunes Music Library.xml");
    library.replaceWithText ("<plist/>");
    choose (library.getFullPathName());
    ImportGate gate;
    manager.setITunesImporterFactory (
        [&gate] (VLXPlaylistManager&, const juce::String&) -> std::unique_ptr<juce::Thread>
        {
            ++gate.made;
            return std::make_unique<HeldImporter> (gate);
        });
    std::atomic<bool> secondResult{ true }, stoppedBySecond{ true }, workingMeanwhile{ false };
    std::thread second (
        [&]
        {
            if (gate.started.wait (10000))
            {
                secondResult = manager.importITunesLibrary();
                stoppedBySecond = gate.askedToStop.load();
                workingMeanwhile = manager.isWorking();
            }
            gate.release.signal();
        });
    const bool firstResult = manager.importITunesLibrary(); // waits for its importer
    second.join();
    EXPECT_TRUE (firstResult);
    EXPECT_FALSE (secondResult);
    EXPECT_FALSE (stoppedBySecond);
    EXPECT_TRUE (workingMeanwhile);
    EXPECT_EQ (gate.made.load(), 1);
    manager.shutdown ("all", false);
}
