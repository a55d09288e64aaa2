// What the bridge's library requests do to the tree: clearing, cancelling, handing a list to the
// player, editing an album's artist and picture, and deleting an album with its files.

#include "DefaultArtworkStore.h"
#include "LibraryTestSupport.h"
#include "SingleFileScanner.h"
#include "core/CAppSettings.h"

#include "engine/CMirelFilePlayerAudioProcessor.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <sys/stat.h>

#include <array>
#include <map>
#include <thread>

namespace
{
using FP = CMirelFilePlayerAudioProcessor;

/** The default pictures only, with the sources whose artwork was cleared. */
class RecordingArtwork : public harbell::test::DefaultArtworkStore
{
public:
    void clearArtwork (const juce::String& source) override { cleared.add (source); }
    juce::StringArray cleared;
};

/** Files tracks given as (title, artist, album, file) into "Local Music". */
void fileTracks (VLXPlaylistManager& manager, const std::vector<std::array<juce::String, 4>>& tracks)
{
    std::vector<std::unique_ptr<CMetadataSet>> owned;
    std::vector<CMetadataSet*> raw;
    for (auto& t : tracks)
    {
        auto set = std::make_unique<CMetadataSet>();
        set->m_pairs.push_back (new CNameValuePair ("Title", t[0]));
        set->m_pairs.push_back (new CNameValuePair ("Artist", t[1]));
        set->m_pairs.push_back (new CNameValuePair ("Album", t[2]));
        if (t[3].isNotEmpty())
            set->m_pairs.push_back (new CNameValuePair ("URL", t[3]));
        raw.push_back (set.get());
        owned.push_back (std::move (set));
    }
    libtest::fileBatch (manager, raw);
}

CTrackList* localTracks (VLXPlaylistManager& m)
{
    return m.findTrackListByPlaylistId (40);
}

VLXPlaylistCollection* localArtists (VLXPlaylistManager& m)
{
    return m.findCollectionByPlaylistId (41);
}

CTrackList* albumOf (VLXPlaylistManager& m, const juce::String& artist, const juce::String& album)
{
    for (auto* a : localArtists (m)->m_collections)
        if (a->Name == artist)
            for (auto* l : a->m_trackLists)
                if (l->Name == album)
                    return l;
    return nullptr;
}
} // namespace

TEST (LibraryRequests, ClearingTheLocalLibraryDropsItsCacheAndArtworkOnly)
{
    for (const juce::String source : { "local", "tidal" })
    {
        SCOPED_TRACE (source);
        auto folder = libtest::useFreshConfigFolder();
        VLXPlaylistManager manager;
        RecordingArtwork artwork;
        manager.setArtworkStore (&artwork);
        fileTracks (manager, { { "One", "Band", "Record", {} } });
        const juce::File cache (VLXPlaylistManager::getCacheFilePath ("tavo"));
        ASSERT_TRUE (cache.getParentDirectory().createDirectory());
        ASSERT_TRUE (cache.replaceWithText ("<library/>"));

        manager.clearLibrary (source, false);
        const bool local = source == "local";
        EXPECT_EQ (cache.existsAsFile(), ! local);
        EXPECT_EQ (artwork.cleared, local ? juce::StringArray ("tavo") : juce::StringArray());
        if (local)
        {
            auto* tracks = localTracks (manager);
            EXPECT_TRUE (tracks == nullptr || tracks->getNumTracks() == 0);
        }
        else
            EXPECT_EQ (localTracks (manager)->getNumTracks(), 1);
        double progress = 0;
        juce::String text;
        EXPECT_FALSE (manager.getStatus ("local", progress, text));
        EXPECT_EQ (progress, 100.0);
        manager.shutdown ("all", false);
        folder.deleteRecursively();
    }
}

TEST (LibraryRequests, CancellingLocalLoadingFlagsTheScanAndEndsComplete)
{
    struct Case
    {
        const char* source;
        bool cancel;
    };
    for (const auto& c : { Case{ "local", true }, Case{ "all", true }, Case{ "tidal", false } })
    {
        SCOPED_TRACE (c.source);
        VLXPlaylistManager manager;
        manager.setStatus (true, 40, "Scanning");
        manager.cancelLoading (c.source);
        EXPECT_EQ (manager.m_cancel.load(), c.cancel);
        double progress = 0;
        juce::String text;
        EXPECT_FALSE (manager.getStatus ("local", progress, text));
        EXPECT_EQ (progress, 100.0);
        EXPECT_EQ (text, "Complete");
        manager.shutdown ("all", false);
    }
}

TEST (LibraryRequests, PlayingAListHandsTheRightTracksToThePlayer)
{
    auto folder = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    auto* tracks = libtest::buildLocalMusic (manager, 6, 3, 2)->m_trackLists[0];
    CMirelFilePlayerAudioProcessor player;
    manager.setFilePlayerProcessor (&player);
    auto selected = [] (CTrackList& l) { return (int) l.m_params->getParam (FP::kSelectedTrack)->getValue(); };

    // A list with no tracks is not handed over.
    CTrackList empty;
    empty.createParameters();
    EXPECT_FALSE (manager.setPlayingPlaylist (&empty, 0, true, false));
    EXPECT_EQ (player.getTrackList().getNumTracks(), 0);

    // Another list: the player takes a copy, at the index asked for, and the play-now flag.
    ASSERT_TRUE (manager.setPlayingPlaylist (tracks, 4, true, false));
    EXPECT_EQ (player.getTrackList().getNumTracks(), tracks->getNumTracks());
    EXPECT_EQ (selected (*tracks), 4);
    EXPECT_EQ (player.getTrackList().getTrack (4)->m_uuid, tracks->getTrack (4)->m_uuid);

    // -1 takes the list's own selection; an index outside the list changes nothing.
    ASSERT_TRUE (manager.setPlayingPlaylist (tracks, -1, false, false));
    EXPECT_EQ (selected (*tracks), 4);
    EXPECT_FALSE (manager.setPlayingPlaylist (tracks, tracks->getNumTracks(), true, false));
    EXPECT_EQ (selected (*tracks), 4);

    // The player's own list: only its selection moves, with play now.
    auto& own = player.getTrackList();
    ASSERT_TRUE (manager.setPlayingPlaylist (&own, 2, false, false));
    EXPECT_EQ (selected (own), 2);
    EXPECT_EQ ((int) own.m_params->getParam (FP::kSelectedPlayNow)->getValue(), 1);
    EXPECT_EQ (own.getNumTracks(), tracks->getNumTracks());

    // No list: the player is emptied.
    EXPECT_TRUE (manager.setPlayingPlaylist (nullptr, 0, false, false));
    EXPECT_EQ (player.getTrackList().getNumTracks(), 0);
    manager.setFilePlayerProcessor (nullptr);
    manager.shutdown ("all", false);
}

TEST (LibraryRequests, AnAlbumsNewArtistAndPictureReachItsTracksAndItsOnlyArtist)
{
    auto folder = libtest::useFreshConfigFolder();
    const auto writePicture = [] (const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        juce::Image image (juce::Image::RGB, 4, 4, true);
        juce::FileOutputStream out (file);
        return out.openedOk() && juce::JPEGImageFormat().writeImageToStream (image, out);
    };
    // A cover is taken from where the user keeps pictures (the artwork folder) or music.
    const juce::File artworkFolder (CAppSettings::getInstance()->getArtworkPath());
    const auto picture = artworkFolder.getChildFile ("cover.jpg");
    ASSERT_TRUE (writePicture (picture));
    VLXPlaylistManager manager;
    fileTracks (manager, { { "One", "Band", "Record", {} },
                           { "Two", "Band", "Record", {} },
                           { "Other", "Crew", "Record", {} },
                           { "Three", "Duo", "First", {} },
                           { "Four", "Duo", "Second", {} } });
    auto* record = albumOf (manager, "Band", "Record");
    ASSERT_NE (record, nullptr);
    int failed = 99;

    // A picture anywhere else (a private one of the user's, beside the settings), or a link in the
    // artwork folder to it, is refused as a file that is no picture is: nothing is changed, and the
    // answer says nothing of the path.
    const auto outside = folder.getChildFile ("private").getChildFile ("face.jpg");
    ASSERT_TRUE (writePicture (outside));
    const auto link = artworkFolder.getChildFile ("link.jpg");
    ASSERT_TRUE (outside.createSymbolicLink (link, true));
    for (const auto& refused : { outside, link, folder.getChildFile ("settings.txt"), juce::File ("/etc/passwd") })
    {
        SCOPED_TRACE (refused.getFullPathName().toStdString());
        failed = 99;
        manager.setPlaylistInfo (record->m_uuid.toString(), "", "", refused.getFullPathName(), "Orchestra", failed);
        EXPECT_EQ (failed, VLXPlaylistManager::kArtworkRefused);
        EXPECT_EQ (record->Artist, "Band");
        EXPECT_EQ (record->m_localImageFile, juce::String());
    }

    manager.setPlaylistInfo (record->m_uuid.toString(), "", "", picture.getFullPathName(), "Orchestra", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (record->Artist, "Orchestra");
    EXPECT_EQ (record->m_localImageFile, picture.getFullPathName());
    EXPECT_EQ (record->m_localThumbImageFile, picture.getFullPathName());
    juce::StringArray artists;
    for (auto* a : localArtists (manager)->m_collections)
        artists.add (a->Name);
    // The album was its artist's only one: the artist node takes the new name and the picture.
    EXPECT_TRUE (artists.contains ("Orchestra"));
    EXPECT_FALSE (artists.contains ("Band"));
    for (auto& t : localTracks (manager)->m_tracks)
    {
        SCOPED_TRACE (t->Title);
        const bool mine = t->Title == "One" || t->Title == "Two";
        EXPECT_EQ (t->Artist, mine ? "Orchestra" : (t->Title == "Other" ? "Crew" : "Duo"));
        EXPECT_EQ (t->m_localImageFile == picture.getFullPathName(), mine);
    }

    // A cover that is not a picture file the program may read fails the request, and nothing of it
    // is kept (the new artist neither).
    auto* first = albumOf (manager, "Duo", "First");
    ASSERT_NE (first, nullptr);
    const auto oldImage = first->m_localImageFile;
    const auto text = folder.getChildFile ("notes.jpg");
    ASSERT_TRUE (text.replaceWithText ("not a picture"));
    const auto fifo = folder.getChildFile ("cover.fifo").getFullPathName();
    ASSERT_EQ (0, ::mkfifo (fifo.toRawUTF8(), 0600));
    for (const juce::String& bad :
         { folder.getChildFile ("none.jpg").getFullPathName(), text.getFullPathName(), fifo, folder.getFullPathName(),
           juce::String ("/etc/passwd"), juce::String ("/dev/zero"), juce::String ("cover.jpg") })
    {
        SCOPED_TRACE (bad);
        failed = 0;
        manager.setPlaylistInfo (first->m_uuid.toString(), "notes", "Renamed", bad, "Nobody", failed);
        EXPECT_EQ (failed, VLXPlaylistManager::kArtworkRefused);
        EXPECT_EQ (first->Artist, "Duo");
        EXPECT_EQ (first->Name, "First");
        EXPECT_EQ (first->m_localImageFile, oldImage);
    }

    // A cover stored before (a cache file, an older program) that is not a picture file is
    // answered with the default picture; a picture is answered as it is.
    harbell::test::DefaultArtworkStore pictures;
    manager.setArtworkStore (&pictures);
    for (const juce::String& bad : { text.getFullPathName(), fifo, juce::String ("/etc/passwd"),
                                     juce::String ("/dev/zero"), folder.getFullPathName() })
    {
        SCOPED_TRACE (bad);
        first->m_localImageFile = first->m_localThumbImageFile = bad;
        EXPECT_EQ (manager.getTrackListArtworkPath (first, true, false), pictures.getDefaultAlbumArtPath());
        EXPECT_EQ (manager.getTrackListArtworkPath (first, true, true), pictures.getDefaultAlbumArtPath());
    }
    EXPECT_EQ (manager.getTrackListArtworkPath (record, true, false), picture.getFullPathName());
    first->m_localImageFile = first->m_localThumbImageFile = oldImage;
    manager.setArtworkStore (nullptr);

    // An artist with two albums keeps its name when one album moves.
    manager.setPlaylistInfo (first->m_uuid.toString(), "", "", "", "Trio", failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (first->Artist, "Trio");
    EXPECT_EQ (first->m_localImageFile, oldImage);
    EXPECT_NE (albumOf (manager, "Duo", "Second"), nullptr);
    for (auto& t : localTracks (manager)->m_tracks)
    {
        if (t->Title == "Four")
        {
            EXPECT_EQ (t->Artist, "Duo");
        }
        else if (t->Title == "Three")
        {
            EXPECT_EQ (t->Artist, "Trio");
        }
    }
    manager.shutdown ("all", false);
}

TEST (LibraryRequests, DeletingAnAlbumWithItsFilesTrashesOnlyThatAlbumsFiles)
{
    struct Case
    {
        const char* deleteText;
        bool trashed;
    };
    for (const auto& c : { Case{ "true", true }, Case{ "1", true }, Case{ "false", false } })
    {
        SCOPED_TRACE (c.deleteText);
        auto folder = libtest::useFreshConfigFolder();
        setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
        const auto one = libtest::writeTinyWav (folder.getChildFile ("music/one.wav"));
        const auto two = libtest::writeTinyWav (folder.getChildFile ("music/two.wav"));
        const auto keep = libtest::writeTinyWav (folder.getChildFile ("music/keep.wav"));
        const auto various = libtest::writeTinyWav (folder.getChildFile ("music/various.wav"));

        VLXPlaylistManager manager;
        fileTracks (manager, { { "One", "Band", "Record", one.getFullPathName() },
                               { "Two", "Band", "Record", two.getFullPathName() },
                               { "Keep", "Band", "Other", keep.getFullPathName() },
                               { "Various", "Guest", "Record", various.getFullPathName() } });
        auto* record = albumOf (manager, "Band", "Record");
        ASSERT_NE (record, nullptr);
        const auto id = record->m_uuid.toString();
        int failed = 99;
        manager.deleteLocalAlbum (id, c.deleteText, failed);
        EXPECT_EQ (failed, 0);
        EXPECT_EQ (one.existsAsFile(), ! c.trashed);
        EXPECT_EQ (two.existsAsFile(), ! c.trashed);
        EXPECT_EQ (folder.getChildFile ("data/Trash/files/one.wav").existsAsFile(), c.trashed);
        EXPECT_TRUE (keep.existsAsFile());
        EXPECT_TRUE (various.existsAsFile());
        juce::StringArray left;
        for (auto& t : localTracks (manager)->m_tracks)
            left.add (t->Title);
        left.sort (false);
        EXPECT_EQ (left, juce::StringArray ("Keep", "Various"));
        EXPECT_EQ (albumOf (manager, "Band", "Record"), nullptr);
        EXPECT_NE (albumOf (manager, "Band", "Other"), nullptr);
        EXPECT_EQ (manager.findTrackListById (id), nullptr);
        unsetenv ("XDG_DATA_HOME");
        manager.shutdown ("all", false);
        folder.deleteRecursively();
    }
}

// An album is what was filed into it: a track whose own artist differs from the album's artist
// ("Band feat. Guest" on an album by "Band") goes with it, from "Local Tracks" and from every
// playlist entry that holds it (twice here), and its file goes to the trash when asked. An
// artist left without albums goes too. Deleting the artist does the same through its albums.
TEST (LibraryRequests, DeletingAnAlbumOrArtistTakesEveryTrackFiledThereAndTheEmptiedArtist)
{
    for (const bool byArtist : { false, true })
    {
        SCOPED_TRACE (byArtist ? "artist" : "album");
        auto folder = libtest::useFreshConfigFolder();
        setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
        const auto one = libtest::writeTinyWav (folder.getChildFile ("music/one.wav"));
        const auto two = libtest::writeTinyWav (folder.getChildFile ("music/two.wav"));
        const auto keep = libtest::writeTinyWav (folder.getChildFile ("music/keep.wav"));

        VLXPlaylistManager manager;
        {
            std::vector<std::unique_ptr<CMetadataSet>> owned;
            std::vector<CMetadataSet*> raw;
            const std::array<std::array<juce::String, 5>, 3> tracks{ {
                { "One", "Band", "Band", "Record", one.getFullPathName() },
                { "Two", "Band feat. Guest", "Band", "Record", two.getFullPathName() },
                { "Keep", "Other", "", "Else", keep.getFullPathName() },
            } };
            for (auto& t : tracks)
            {
                auto set = std::make_unique<CMetadataSet>();
                set->m_pairs.push_back (new CNameValuePair ("Title", t[0]));
                set->m_pairs.push_back (new CNameValuePair ("Artist", t[1]));
                if (t[2].isNotEmpty())
                    set->m_pairs.push_back (new CNameValuePair ("ALBUMARTIST", t[2]));
                set->m_pairs.push_back (new CNameValuePair ("Album", t[3]));
                set->m_pairs.push_back (new CNameValuePair ("URL", t[4]));
                raw.push_back (set.get());
                owned.push_back (std::move (set));
            }
            libtest::fileBatch (manager, raw);
        }
        auto* record = albumOf (manager, "Band", "Record");
        ASSERT_NE (record, nullptr);
        ASSERT_EQ (record->getNumTracks(), 2);
        auto idOf = [&] (const char* title)
        {
            for (auto& t : localTracks (manager)->m_tracks)
                if (t->Title == title)
                    return t->m_uuid.toString();
            return juce::String();
        };
        auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
        auto* mine = VLXPlaylistManager::getOrCreateTrackList (
            manager.getOrCreateCollection (music, "Local Playlists", 44), "Mine", 44);
        int failed = 99;
        for (const char* title : { "Two", "Keep", "Two" })
        {
            manager.addTrackToPlaylist (mine->m_uuid.toString(), idOf (title), failed);
            ASSERT_EQ (failed, 0);
        }
        ASSERT_EQ (mine->getNumTracks(), 3);
        juce::String bandId;
        for (auto* a : localArtists (manager)->m_collections)
            if (a->Name == "Band")
                bandId = a->m_uuid.toString();
        ASSERT_TRUE (bandId.isNotEmpty());

        failed = 99;
        if (byArtist)
            manager.deleteLocalArtist (bandId, "true", failed);
        else
            manager.deleteLocalAlbum (record->m_uuid.toString(), "true", failed);
        EXPECT_EQ (failed, 0);

        juce::StringArray left, listed;
        for (auto& t : localTracks (manager)->m_tracks)
            left.add (t->Title);
        for (auto& t : mine->m_tracks)
            listed.add (t->Title);
        EXPECT_EQ (left, juce::StringArray ("Keep"));
        EXPECT_EQ (listed, juce::StringArray ("Keep"));
        EXPECT_FALSE (one.existsAsFile());
        EXPECT_FALSE (two.existsAsFile());
        EXPECT_TRUE (keep.existsAsFile());
        EXPECT_EQ (manager.findCollectionById (bandId), nullptr);
        juce::StringArray artists;
        for (auto* a : localArtists (manager)->m_collections)
            artists.add (a->Name);
        EXPECT_EQ (artists, juce::StringArray ("Other"));
        unsetenv ("XDG_DATA_HOME");
        manager.shutdown ("all", false);
        folder.deleteRecursively();
    }
}

// Re-linking the user playlists after a rescan writes only what changed, and as an edited copy:
// a page or the player holding the old track (and reading it without the lock) sees it as it was.
TEST (LibraryRequests, RelinkingPlaylistsAfterARescanReplacesOnlyChangedTracksWithEditedCopies)
{
    auto folder = libtest::useFreshConfigFolder();
    VLXPlaylistManager manager;
    fileTracks (manager, { { "One", "Band", "Record", {} }, { "Two", "Band", "Record", {} } });
    auto* record = albumOf (manager, "Band", "Record");
    ASSERT_NE (record, nullptr);
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    auto* mine = VLXPlaylistManager::getOrCreateTrackList (manager.getOrCreateCollection (music, "Local Playlists", 44),
                                                           "Mine", 44);
    int failed = 99;
    for (int i = 0; i < 2; ++i)
        manager.addTrackToPlaylist (mine->m_uuid.toString(), localTracks (manager)->getTrack (i)->m_uuid.toString(),
                                    failed);
    ASSERT_EQ (mine->getNumTracks(), 2);
    // The first entry carries links of an album that is gone (as after a rescan); the second is right.
    {
        CTrackPtr stale (CTrack::createCopy (mine->m_tracks[0].get()));
        stale->AlbumId = "gone";
        stale->ArtistId = "gone too";
        mine->m_tracks[0] = stale;
    }
    const auto heldStale = mine->m_tracks[0], heldRight = mine->m_tracks[1], heldFiled = record->m_tracks[0];

    manager.resyncUserPlaylists();
    EXPECT_EQ (heldStale->AlbumId, "gone"); // the held track was not written
    EXPECT_EQ (heldStale->ArtistId, "gone too");
    ASSERT_NE (mine->m_tracks[0], heldStale);
    EXPECT_EQ (mine->m_tracks[0]->m_uuid, heldStale->m_uuid);
    EXPECT_EQ (mine->m_tracks[0]->AlbumId, record->m_uuid.toString());
    EXPECT_EQ (mine->m_tracks[0]->ArtistId, record->ArtistId);
    EXPECT_EQ (mine->m_tracks[1], heldRight); // nothing to change: the very same track
    EXPECT_EQ (record->m_tracks[0], heldFiled);

    const auto relinked = mine->m_tracks[0];
    manager.resyncUserPlaylists();
    EXPECT_EQ (mine->m_tracks[0], relinked);
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}

// A rescan keeps a track whose file was deleted, in the library and in the playlists, marked
// unavailable (so nothing tries to play it); a file that is back makes it available again.
TEST (LibraryRequests, ARescanMarksTracksWhoseFilesAreGoneUnavailable)
{
    auto folder = libtest::useFreshConfigFolder();
    const auto one = libtest::writeTinyWav (folder.getChildFile ("music/one.wav"));
    const auto two = libtest::writeTinyWav (folder.getChildFile ("music/two.wav"));
    VLXPlaylistManager manager;
    fileTracks (manager, { { "One", "Band", "Record", one.getFullPathName() },
                           { "Two", "Band", "Record", two.getFullPathName() } });
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    auto* mine = VLXPlaylistManager::getOrCreateTrackList (manager.getOrCreateCollection (music, "Local Playlists", 44),
                                                           "Mine", 44);
    int failed = 99;
    for (auto& t : localTracks (manager)->m_tracks)
        if (t->Title == "Two")
            manager.addTrackToPlaylist (mine->m_uuid.toString(), t->m_uuid.toString(), failed);
    ASSERT_EQ (failed, 0);

    auto availability = [&]
    {
        std::map<juce::String, std::vector<bool>> seen;
        for (auto* list : { localTracks (manager), albumOf (manager, "Band", "Record"), mine })
            for (auto& t : list->m_tracks)
                seen[t->Title].push_back (t->m_available);
        return seen;
    };
    ASSERT_TRUE (two.deleteFile());
    manager.resyncUserPlaylists();
    auto seen = availability();
    EXPECT_EQ (seen["One"], std::vector<bool> ({ true, true }));
    EXPECT_EQ (seen["Two"], std::vector<bool> ({ false, false, false }));

    libtest::writeTinyWav (two);
    manager.resyncUserPlaylists();
    seen = availability();
    EXPECT_EQ (seen["Two"], std::vector<bool> ({ true, true, true }));
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}

namespace
{
/** A manager that can tell whether another thread could take its tree lock now. */
class ProbedManager : public VLXPlaylistManager
{
public:
    bool treeLockIsFree()
    {
        bool free = false;
        std::thread other (
            [&]
            {
                const CRankedLock::ScopedTryLockType lock (m_treeLock);
                free = lock.isLocked();
            });
        other.join();
        return free;
    }
};
} // namespace

// An artist's picture is worked out from its albums' tracks, whose audio files are read again
// when their covers are gone: that disk work runs without the tree's lock, for which every
// library request waits.
TEST (LibraryRequests, AnArtistsPictureReadsTheDiskWithoutTheTreeLock)
{
    auto folder = libtest::useFreshConfigFolder();
    const auto wav = libtest::writeTinyWav (folder.getChildFile ("music/one.wav"));
    ProbedManager manager;
    harbell::test::DefaultArtworkStore artwork;
    manager.setArtworkStore (&artwork);
    fileTracks (manager, { { "One", "Band", "Record", wav.getFullPathName() } });
    const auto gone = folder.getChildFile ("gone.jpg").getFullPathName();
    VLXPlaylistCollection* band = nullptr;
    manager.withTree (
        [&]
        {
            band = localArtists (manager)->m_collections[0];
            band->m_localImageFile = band->m_localThumbImageFile = {};
            for (auto* album : band->m_trackLists)
            {
                album->m_localImageFile = album->m_localThumbImageFile = {};
                for (auto& t : album->m_tracks)
                {
                    t->m_containsArtwork = true;
                    t->m_localImageFile = t->m_localThumbImageFile = gone;
                }
            }
        });
    int scans = 0;
    bool freeWhileReading = true;
    manager.setFileScannerFactory (
        [&]
        {
            return std::make_unique<harbell::test::SingleFileScanner> (
                [&] (const juce::File&)
                {
                    freeWhileReading = freeWhileReading && manager.treeLockIsFree();
                    return harbell::test::SingleFileScanner::Tags{ { "Title", "One" } };
                },
                &scans);
        });
    manager.getCollectionArtworkPath (band, true);
    EXPECT_GT (scans, 0);
    EXPECT_TRUE (freeWhileReading);
    manager.shutdown ("all", false);
    folder.deleteRecursively();
}
