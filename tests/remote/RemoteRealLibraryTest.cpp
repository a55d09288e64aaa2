// The bridge over the program's real music library (the playlist manager behind the same adapter
// the application uses): search, playlist editing, deleting, sorted pages and scan progress, all
// through the REST service.

#include "RealLibraryFixture.h"

#include "core/CAppSettings.h"
#include "importers/LibraryServiceAdapters.h"
#include "library/LibraryCacheThreads.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

using namespace remotetest;

namespace
{
/** A scanner that is always half way through a folder of four files. */
class ScanningScanner : public CLibraryFileScanner
{
public:
    bool openSkipFile (const juce::StringArray&, const juce::StringArray&, const juce::String&) override
    {
        return false;
    }
    void setBatchSize (int) override {}
    void setSingleFile (const juce::String&) override {}
    void scanNextBatch (juce::Thread*) override {}
    const std::vector<CMetadataSet*>& getResults() const override { return results; }
    void clearFileList() override {}
    int getNumFilesFound() const override { return 4; }
    int getNumFilesRead() const override { return 3; }
    float getScanProgress() const override { return 75.0f; }
    int getBatchPosition() const override { return 3; }
    bool hasMoreFiles() const override { return true; }
    bool isScanning() const override { return true; }
    void stopScan() override {}

private:
    std::vector<CMetadataSet*> results;
};
} // namespace

class RemoteRealLibrary : public RealLibraryFixture
{
protected:
    using Row = std::tuple<const char*, const char*, const char*, int>; // title, artist, album, number

    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        fileTracks ({ Row{ "Dawn", "Aurora Field", "First Light", 1 }, Row{ "Ember", "Aurora Field", "First Light", 2 },
                      Row{ "Flare", "Aurora Field", "First Light", 3 }, Row{ "Gale", "Basalt Choir", "Second Wind", 1 },
                      Row{ "Hail", "Basalt Choir", "Second Wind", 2 } });
        makeLibraryBridge();
    }

    /** Files tracks into "Local Music" as a scan does; each has a file of its own on disk, and
        gets what dress gives it (as a scan that read its picture). */
    void fileTracks (std::initializer_list<Row> rows, const std::function<void (CTrack&)>& dress = {})
    {
        CTrackList batch;
        for (auto& [title, artist, album, number] : rows)
        {
            auto t = std::make_shared<CTrack>();
            t->Title = juce::String::fromUTF8 (title);
            t->Artist = juce::String::fromUTF8 (artist);
            t->Album = juce::String::fromUTF8 (album);
            t->TrackIndex = number;
            const auto file = folder.getChildFile (t->Title + ".wav");
            file.replaceWithText ("not really audio");
            t->File = file.getFullPathName();
            if (dress)
                dress (*t);
            batch.m_tracks.push_back (t);
        }
        manager.insertTracksIntoLocalMusic (&batch);
    }

    /** A field of the item of a local node (40 tracks, 41 artists, 42 albums, 44 playlists) with that name. */
    std::string fieldOf (int node, const std::string& name, const char* field)
    {
        const auto page = json (get ("/getLocalLibrary?id=" + std::to_string (node) + "&index=0&count=100"));
        for (auto& item : page.at ("tracks").as_array())
            if (item.at ("name").as_string() == name)
                return item.at (field).as_string();
        ADD_FAILURE() << "no " << name << " in node " << node;
        return {};
    }

    std::string idOf (int node, const std::string& name) { return fieldOf (node, name, "id"); }

    /** The etag of a local node's first page. */
    std::string etagOf (int node)
    {
        return json (get ("/getLocalLibrary?id=" + std::to_string (node) + "&index=0&count=100"))
            .at ("etag")
            .as_string();
    }

    /** A local node's first page asked with an etag (every optional key sent, in their order). */
    velora::test::HttpReply pageWithEtag (int node, const std::string& etag)
    {
        return get ("/getLocalLibrary?id=" + std::to_string (node) +
                    "&index=0&count=100&sortBy=1&reverseSort=0&etag=" + etag + "&filter=local");
    }

    std::vector<std::string> localNames (int node, const std::string& sort = "1")
    {
        return names (json (get ("/getLocalLibrary?id=" + std::to_string (node) + "&index=0&count=100&sortBy=" + sort))
                          .at ("tracks"));
    }

    std::vector<std::string> playlistTracks (const std::string& id)
    {
        return names (json (get ("/library/album?id=" + id + "&sortBy=0")).at ("tracks"));
    }

    /** A picture file of the test's own: a JPEG's first bytes, which is what makes a file a cover. */
    std::string picture (const char* name)
    {
        auto file = folder.getChildFile ("pictures").getChildFile (name);
        file.getParentDirectory().createDirectory();
        const unsigned char jpeg[] = { 0xff, 0xd8, 0xff, 0xe0, 'p', 'i', 'c', 't', 'u', 'r', 'e' };
        file.replaceWithData (jpeg, sizeof (jpeg));
        return file.getFullPathName().toStdString();
    }
};

TEST_F (RemoteRealLibrary, SearchesFindTheLibrarysItemsAndFollowItsChanges)
{
    using V = std::vector<std::string>;
    const struct
    {
        const char* query;
        V expected;
    } cases[] = {
        { "/search?which=albums&searchTerm=wind&index=0&count=10", V{ "Second Wind" } },
        { "/search?which=albums&searchTerm=Light&index=0&count=10", V{ "First Light" } },
        { "/search?which=tracks&searchTerm=Dawn&index=0&count=10", V{ "Dawn" } },
        { "/search?which=tracks&searchTerm=basalt&index=0&count=10", V{ "Gale", "Hail" } }, // by artist too
        { "/search?which=artists&searchTerm=Basalt%20Choir&index=0&count=10", V{ "Basalt Choir" } },
        { "/search?which=albums&searchTerm=nothing&index=0&count=10", V{} },
    };
    for (const auto& c : cases)
    {
        const auto reply = get (c.query);
        ASSERT_EQ (reply.status, 200) << c.query;
        EXPECT_EQ (names (json (reply)), c.expected) << c.query;
    }

    // The library drops its stored results when its music changes: the next search sees the new
    // album, and the earlier answer's items were the request's own (nothing freed under it).
    fileTracks ({ Row{ "Isle", "Cinder Road", "Wind Shear", 1 } });
    EXPECT_EQ (names (json (get ("/search?which=albums&searchTerm=Wind&index=0&count=10"))),
               (V{ "Second Wind", "Wind Shear" }));
    EXPECT_EQ (names (json (get ("/search?which=artists&searchTerm=Cinder&index=0&count=10"))), (V{ "Cinder Road" }));

    // The remotes' combined search: every kind of the local library.
    const auto search = json (get ("/library/search?param=Wind")).at ("search");
    EXPECT_EQ (names (search.at ("albums")), (V{ "Second Wind", "Wind Shear" }));
    EXPECT_EQ (names (search.at ("artists")), (V{ "No Artist" }));
}

// Texts in requests are UTF-8 (percent-escaped in a query): a letter beyond ASCII is one letter,
// whether searched for or given as a playlist's name; and the remotes' own create route makes the
// playlist the user then finds among the local ones.
TEST_F (RemoteRealLibrary, RequestTextsAreReadAsUtf8AndTheRemotesCreateMakesAPlaylist)
{
    using V = std::vector<std::string>;
    fileTracks ({ Row{ "Caf\xC3\xA9", "Na\xC3\xAFve Trio", "\xC3\x89t\xC3\xA9", 1 },
                  Row{ "\xE5\xA4\x9C", "\xD0\x9C\xD0\xB8\xD1\x80", "\xE5\xA4\x9C", 1 } });
    const struct
    {
        const char* param;
        const char* echoed;
        const char* kind;
        V found;
    } searches[] = {
        { "Caf%C3%A9", "Caf\xC3\xA9", "tracks", V{ "Caf\xC3\xA9" } },
        { "%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", "albums", V{ "\xC3\x89t\xC3\xA9" } },
        { "na%C3%AFve", "na\xC3\xAFve", "artists", V{ "Na\xC3\xAFve Trio" } },
        { "%D0%BC%D0%B8%D1%80", "\xD0\xBC\xD0\xB8\xD1\x80", "artists", V{ "\xD0\x9C\xD0\xB8\xD1\x80" } },
        { "%E5%A4%9C", "\xE5\xA4\x9C", "tracks", V{ "\xE5\xA4\x9C" } },
    };
    for (const auto& c : searches)
    {
        SCOPED_TRACE (c.param);
        const auto reply = get (std::string ("/library/search?param=") + c.param);
        ASSERT_EQ (reply.status, 200);
        const auto search = json (reply).at ("search");
        EXPECT_EQ (search.at ("search").as_string(), c.echoed);
        EXPECT_EQ (names (search.at (c.kind)), c.found);
    }

    // Both create routes, ASCII and not: each name is one playlist, spelt as it was sent.
    EXPECT_EQ (get ("/library/playlist/create?name=Evening").status, 200);
    EXPECT_EQ (get ("/library/playlist/create?name=Soir%C3%A9e").status, 200);
    EXPECT_EQ (get ("/createPlaylist?name=%E5%A4%9C%E6%9B%B2").status, 200);
    EXPECT_EQ (get ("/library/playlist/create?name=Evening").status, 200); // a taken name makes none
    auto lists = localNames (44);
    std::sort (lists.begin(), lists.end());
    EXPECT_EQ (lists, (V{ "Evening",
                          "Soir\xC3\xA9"
                          "e",
                          "\xE5\xA4\x9C\xE6\x9B\xB2" }));
}

// Requests run side by side on the service's threads: of several that create one new name at
// once, exactly one succeeds and the others are told the name is taken.
TEST_F (RemoteRealLibrary, ANewPlaylistNameIsCreatedOnceWhenRequestsRace)
{
    constexpr int kNames = 150;
    constexpr int kThreads = 4;
    std::vector<std::atomic<int>> created (kNames);
    std::atomic<int> otherFailures{ 0 };
    std::atomic<bool> go{ false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back (
            [&]
            {
                while (! go)
                    std::this_thread::yield();
                for (int n = 0; n < kNames; ++n)
                {
                    int failed = 0;
                    bridge->handleCreatePlaylist ("Race " + juce::String (n), failed);
                    if (failed == 0)
                        ++created[(size_t) n];
                    else if (failed != -1)
                        ++otherFailures;
                }
            });
    go = true;
    for (auto& t : threads)
        t.join();

    int twice = 0;
    for (const auto& count : created)
        twice += count.load() != 1 ? 1 : 0;
    EXPECT_EQ (twice, 0) << "names not created exactly once";
    EXPECT_EQ (otherFailures.load(), 0);
    EXPECT_EQ (adapter->getLocalLists (44).size(), (size_t) kNames);
}

TEST_F (RemoteRealLibrary, APlaylistIsCreatedFilledReorderedRenamedEmptiedAndDeleted)
{
    using V = std::vector<std::string>;
    const auto created = json (get ("/createPlaylist?name=Road%20Trip"));
    const auto playlist = created.at (0).at ("id").as_string();
    const auto dawn = idOf (40, "Dawn"), gale = idOf (40, "Gale");

    const auto add = "/addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=";
    EXPECT_EQ (get (add + dawn).status, 200);
    EXPECT_EQ (get (add + gale).status, 200);
    EXPECT_EQ (get (add + "no-such-track").status, 401);
    EXPECT_EQ (playlistTracks (playlist), (V{ "Dawn", "Gale" }));
    // A whole album goes in as its tracks.
    EXPECT_EQ (get (add + idOf (42, "Second Wind")).status, 200);
    EXPECT_EQ (playlistTracks (playlist), (V{ "Dawn", "Gale", "Gale", "Hail" }));

    const auto hail =
        json (get ("/library/album?id=" + playlist + "&sortBy=0")).at ("tracks").at (3).at ("id").as_string();
    EXPECT_EQ (get ("/moveItemInPlaylist?playlistUuid=" + playlist + "&itemUuid=" + hail + "&toPosition=0").status,
               200);
    EXPECT_EQ (playlistTracks (playlist), (V{ "Hail", "Dawn", "Gale", "Gale" }));
    EXPECT_EQ (get ("/moveItemInPlaylist?playlistUuid=" + playlist + "&itemUuid=nothing&toPosition=0").status, 401);

    // Removing from the playlist takes only its entry: the track stays in the library.
    EXPECT_EQ (get ("/removeItemFromPlaylist?playlistUuid=" + playlist + "&itemUuid=" + dawn).status, 200);
    EXPECT_EQ (playlistTracks (playlist), (V{ "Hail", "Gale", "Gale" }));
    EXPECT_EQ (get ("/removeItemFromPlaylist?playlistUuid=" + playlist + "&itemUuid=" + dawn).status, 401);
    EXPECT_EQ (localNames (40).size(), 5u);
    EXPECT_TRUE (folder.getChildFile ("Dawn.wav").existsAsFile());

    EXPECT_EQ (get ("/library/setPlaylistInfo?id=" + playlist + "&name=Highway&info=Nights").status, 200);
    EXPECT_EQ (localNames (44), (V{ "Highway" }));
    EXPECT_EQ (get ("/library/setPlaylistInfo?id=nothing&name=x").status, 401);

    // Names a person could not tell apart or read are refused, with why, by create and rename
    // alike; the failures keep their status.
    const std::string tooLong (5000, 'a');
    const struct
    {
        std::string query;
        const char* why;
    } refused[] = {
        { "name=", "1 to 200 characters" },
        { "name=%20%20%09", "1 to 200 characters" },
        { "name=" + tooLong, "1 to 200 characters" },
        { "name=Highway", "already" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.query.substr (0, 40));
        const auto created = get ("/createPlaylist?" + c.query);
        EXPECT_EQ (created.status, 401);
        EXPECT_NE (created.body.find (c.why), std::string::npos) << created.body;
    }
    EXPECT_EQ (localNames (44), (V{ "Highway" }));
    const auto other = json (get ("/createPlaylist?name=Byway")).at (0).at ("id").as_string();
    for (const auto& c : refused)
    {
        if (c.query == "name=")
            continue; // an empty name leaves the name as it is (the route changes only what it is given)
        SCOPED_TRACE (c.query.substr (0, 40));
        const auto renamed = get ("/library/setPlaylistInfo?id=" + other + "&" + c.query);
        EXPECT_EQ (renamed.status, 401);
        EXPECT_NE (renamed.body.find (c.why), std::string::npos) << renamed.body;
    }
    auto both = localNames (44);
    std::sort (both.begin(), both.end());
    EXPECT_EQ (both, (V{ "Byway", "Highway" }));
    EXPECT_EQ (get ("/deletePlaylist?uuid=" + other).status, 200);

    // A playlist id that names nothing deletes nothing and says so; the deleted one is gone.
    for (const std::string id : { "00000000-0000-0000-0000-000000000000", "nothing", "" })
        EXPECT_EQ (get ("/deletePlaylist?uuid=" + id).status, 401) << id;
    EXPECT_EQ (localNames (44), (V{ "Highway" }));
    EXPECT_EQ (get ("/deletePlaylist?uuid=" + playlist).status, 200);
    EXPECT_EQ (localNames (44), V{});
    EXPECT_EQ (get ("/deletePlaylist?uuid=" + playlist).status, 401);
}

TEST_F (RemoteRealLibrary, DeletingAnAlbumOrAnArtistRemovesItsTracksButNoFile)
{
    using V = std::vector<std::string>;
    const auto firstLight = idOf (42, "First Light");
    // Ids that name no album of the library fail and change nothing; so does a lookalike list id.
    for (const std::string id : { "00000000-0000-0000-0000-000000000000", "nothing", "" })
        EXPECT_EQ (get ("/deleteItem?uuid=42&id=" + id).status, 401) << id;
    EXPECT_EQ (localNames (40).size(), 5u);

    EXPECT_EQ (get ("/deleteItem?uuid=42&id=" + firstLight + "&removeFromComputer=false").status, 200);
    EXPECT_EQ (localNames (42), (V{ "Second Wind" }));
    EXPECT_EQ (localNames (40), (V{ "Gale", "Hail" }));
    EXPECT_TRUE (folder.getChildFile ("Dawn.wav").existsAsFile());
    // An artist left without albums goes with its last one.
    EXPECT_EQ (localNames (41), (V{ "Basalt Choir" }));

    EXPECT_EQ (get ("/deleteItem?uuid=41&id=" + idOf (41, "Basalt Choir")).status, 200);
    EXPECT_EQ (localNames (41), V{});
    EXPECT_EQ (localNames (40), V{});
    EXPECT_EQ (get ("/deleteItem?uuid=41&id=nobody").status, 401);
    EXPECT_TRUE (folder.getChildFile ("Gale.wav").existsAsFile());
}

TEST_F (RemoteRealLibrary, SortedPagesFollowTheLibraryAndNeverReorderIt)
{
    using V = std::vector<std::string>;
    EXPECT_EQ (localNames (40, "3"), (V{ "Dawn", "Ember", "Flare", "Gale", "Hail" })); // by artist, then album
    const auto reversed =
        names (json (get ("/getLocalLibrary?id=40&index=0&count=2&sortBy=1&reverseSort=1")).at ("tracks"));
    EXPECT_EQ (reversed, (V{ "Hail", "Gale" }));
    // The same order again (from the kept order), then the library changes: the next page shows it.
    EXPECT_EQ (names (json (get ("/getLocalLibrary?id=40&index=0&count=2&sortBy=1&reverseSort=1")).at ("tracks")),
               reversed);
    fileTracks ({ Row{ "Zephyr", "Aurora Field", "First Light", 4 } });
    EXPECT_EQ (names (json (get ("/getLocalLibrary?id=40&index=0&count=2&sortBy=1&reverseSort=1")).at ("tracks")),
               (V{ "Zephyr", "Hail" }));
    EXPECT_EQ (localNames (40, "3"), (V{ "Dawn", "Ember", "Flare", "Zephyr", "Gale", "Hail" }));

    // The library's own list keeps its order (by title) whatever order the pages were asked in.
    juce::StringArray own;
    manager.withTree (
        [&]
        {
            for (auto& t : manager.findTrackListByPlaylistId (40)->m_tracks)
                own.add (t->Title);
        });
    EXPECT_EQ (own.joinIntoString (","), "Dawn,Ember,Flare,Gale,Hail,Zephyr");
}

TEST_F (RemoteRealLibrary, ScanProgressIsTheLibrarysOwn)
{
    ScanningScanner scanner;
    manager.setFileScanner (&scanner);
    const auto progress = json (get ("/scanGetProgress"));
    EXPECT_EQ (progress.at ("message").as_string(), "Scanning (3/4)");
    EXPECT_NEAR (progress.at ("percentComplete").as_double(), 75.0, 1e-6);
}

// A rescan goes through the music folder and every folder the user added; its end names the files
// each of them left out, not only the last folder's.
TEST_F (RemoteRealLibrary, ARescanOfSeveralFoldersNamesTheFilesEachLeftOut)
{
    CLocalFileScannerService service;
    manager.setFileScanner (&service);
    // A FLAC file's mark and nothing of a stream after it.
    juce::MemoryBlock broken (4000, true);
    broken.copyFrom ("fLaC", 0, 4);
    juce::StringArray folders;
    for (const char* name : { "Music", "Concerts", "Vinyl" })
    {
        const auto music = folder.getChildFile (name);
        ASSERT_TRUE (music.createDirectory());
        music.getChildFile (juce::String (name) + " broken.flac").replaceWithData (broken.getData(), broken.getSize());
        folders.add (music.getFullPathName());
    }
    // The list of added folders is the suite's own file: what it held comes back after the test.
    const auto foldersFile =
        juce::File (VLXPlaylistManager::getCacheFilePath ("local")).getSiblingFile ("Library Folders.txt");
    const bool hadFolders = foldersFile.existsAsFile();
    const auto keptFolders = foldersFile.loadFileAsString();
    const auto restore = [&]
    {
        if (hadFolders)
            foldersFile.replaceWithText (keptFolders);
        else
            foldersFile.deleteFile();
    };
    auto* settings = CAppSettings::getInstance();
    const auto musicFolder = settings->getUserLocalLibraryLocation();
    settings->setUserLocalLibraryLocation (folders[0]);
    ASSERT_TRUE (manager.rememberLibraryFolder (folders[1]));
    ASSERT_TRUE (manager.rememberLibraryFolder (folders[2]));

    const auto scan = get ("/scan?which=local", 60000);
    settings->setUserLocalLibraryLocation (musicFolder);
    restore();
    manager.setFileScanner (nullptr);
    ASSERT_EQ (scan.status, 200) << scan.body;
    const auto message = json (get ("/scanGetProgress")).at ("message").as_string();
    EXPECT_EQ (message.rfind ("Complete. 3 files were not added: ", 0), 0u) << message;
    for (const char* name : { "Music", "Concerts", "Vinyl" })
        EXPECT_NE (message.find (std::string (name) + "/" + name + " broken.flac (it could not be read as audio"),
                   std::string::npos)
            << name << ": " << message;
}

TEST_F (RemoteRealLibrary, ArtworkOfTracksAlbumsAndArtistsIsTheLibrarysAnswer)
{
    manager.setArtworkStore (&pictures);
    // "Jetty" (second track of "Low Tide") was read with a picture, "Isle" before it without; the
    // artist "Aurora Field" has a picture of its own and its album none.
    const auto jettyImage = picture ("jetty.jpg"), jettyThumb = picture ("jetty-thumb.jpg");
    fileTracks ({ Row{ "Isle", "Cinder Road", "Low Tide", 1 }, Row{ "Jetty", "Cinder Road", "Low Tide", 2 } },
                [&] (CTrack& track)
                {
                    if (track.Title != "Jetty")
                        return;
                    track.m_containsArtwork = true;
                    track.setLocalImageFile (jettyImage);
                    track.setLocalThumbImageFile (jettyThumb);
                });
    const auto auroraThumb = picture ("aurora-thumb.jpg");
    auto* aurora = manager.findCollectionById (juce::String (idOf (41, "Aurora Field")));
    ASSERT_NE (aurora, nullptr);
    aurora->setLocalThumbImageFile (auroraThumb);

    const struct
    {
        int node;
        const char* name;
        std::string expected;
    } cases[] = {
        { 40, "Jetty", jettyThumb },                // a track item carries its thumbnail
        { 40, "Isle", "/art/DefaultTrackArt.png" }, // no picture: the default track picture
        { 42, "Low Tide", jettyImage },             // the picture of the first track that has one
        { 42, "First Light", "/art/DefaultAlbumArt.png" },
        { 41, "Aurora Field", auroraThumb }, // an artist's own picture
        { 41, "Cinder Road", jettyImage },   // filing gave it its track's picture
        { 41, "Basalt Choir", "/art/DefaultArtistArt.png" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (fieldOf (c.node, c.name, "artwork"), c.expected) << c.node << " " << c.name;

    // An album's tracks carry their own pictures too.
    const auto album = json (get ("/library/album?id=" + idOf (42, "Low Tide") + "&sortBy=0")).at ("tracks");
    std::map<std::string, std::string> artwork;
    for (auto& item : album.as_array())
        artwork[item.at ("name").as_string()] = item.at ("artwork").as_string();
    EXPECT_EQ (artwork["Jetty"], jettyThumb);
    EXPECT_EQ (artwork["Isle"], "/art/DefaultTrackArt.png");

    // A picture is asked for by its item's id: one that names no item of the library fails.
    for (const auto& c : cases)
    {
        const auto reply = get ("/library/artwork?id=" + idOf (c.node, c.name));
        EXPECT_EQ (reply.status, 200) << c.node << " " << c.name;
        // The items' own answers carry their pictures: the program sends none here.
        EXPECT_EQ (reply.body, "{\"artworkdata\":null}");
    }
    for (const std::string id : { "00000000-0000-0000-0000-000000000000", "no-such-item", "" })
    {
        const auto reply = get ("/library/artwork?id=" + id);
        EXPECT_EQ (reply.status, 404) << id;
        EXPECT_EQ (reply.body, velora::test::jsonString ("Item ID not found")) << id;
    }
}

TEST_F (RemoteRealLibrary, ATrackPageCarriesEachTracksOwnFieldsByteForByte)
{
    manager.setArtworkStore (&pictures);
    // Text that needs escaping, a description, an unavailable track with a picture, and a
    // catalogue track (its ids are the catalogue's) playing at another rate than its file's.
    const std::string awkward = "Quote \" back \\ tab \t ctl \x01 caf\xc3\xa9 \xe2\x99\xab";
    const auto thumb = picture ("odd-thumb.jpg"), image = picture ("odd.jpg");
    fileTracks ({ Row{ "Odd", "Cinder \"Road\"", "Low\nTide", 1 } },
                [&] (CTrack& t)
                {
                    t.Title = juce::String::fromUTF8 (awkward.c_str());
                    t.m_duration = 321;
                    t.m_fileType = "flac";
                    t.m_sampleRate = 96000;
                    t.m_available = false;
                    t.m_containsArtwork = true;
                    t.setLocalImageFile (image);
                    t.setLocalThumbImageFile (thumb);
                });
    manager.withTree (
        [&]
        {
            for (auto& t : manager.findTrackListByPlaylistId (40)->m_tracks)
                if (t->Title == "Hail")
                {
                    t->setDescription ("line one\nline two");
                    t->DiscNumber = 2;
                }
                else if (t->Title == "Gale")
                {
                    t->m_libraryLocation = 1;
                    t->m_tidalArtistId = "tidal-artist-7";
                    t->setTidalAlbumId ("tidal-album-9");
                    t->setPlaybackRate (48000);
                }
        });

    using web::json::value;
    // The page as the HTTP library's JSON values write it, from the tracks the library holds.
    const auto expected = [&] (const std::vector<std::string>& titles)
    {
        value page = value::object();
        value items = value::array();
        manager.withTree (
            [&]
            {
                auto* list = manager.findTrackListByPlaylistId (40);
                page["etag"] = value::string (manager.getTracksETag().toStdString());
                page["itemCount"] = value::number ((int) list->m_tracks.size());
                page["totalCount"] = value::number (list->m_totalNumberOfItems);
                std::size_t n = 0;
                for (const auto& title : titles)
                    for (auto& t : list->m_tracks)
                        if (t->Title.toStdString() == title)
                        {
                            const bool catalogue = t->m_libraryLocation == 1;
                            const auto s = [] (const juce::String& text) { return value::string (text.toStdString()); };
                            value v = value::object();
                            v["albumid"] = s (catalogue ? t->getTidalAlbumId() : t->AlbumId);
                            v["albumname"] = s (t->Album);
                            v["artistid"] = s (catalogue ? t->getTidalArtistId() : t->ArtistId);
                            v["artistname"] = s (t->Artist);
                            v["artwork"] = s (manager.getTrackArtworkPath (t.get(), true));
                            v["artworkdata"] = value::null();
                            v["available"] = value::string (t->m_available ? "1" : "0");
                            v["discNumber"] = value::number (t->DiscNumber);
                            v["duration"] = value::number (t->m_duration);
                            v["fileType"] = s (t->m_fileType);
                            v["id"] = s (t->m_uuid.toString());
                            v["info"] = s (t->getDescription());
                            v["libraryLocation"] = value::string (catalogue ? "tidal" : "local");
                            v["name"] = s (t->Title);
                            v["sampleRate"] = value::number (t->getSampleRate (true));
                            v["source"] = value::number (4);
                            items[n++] = v;
                        }
            });
        page["artworkdata"] = value::null();
        page["tracks"] = items;
        return page.serialize();
    };

    const auto body = get ("/getLocalLibrary?id=40&index=2&count=4").body;
    std::vector<std::string> slice;
    manager.withTree (
        [&]
        {
            auto& tracks = manager.findTrackListByPlaylistId (40)->m_tracks;
            ASSERT_EQ (tracks.size(), 6u);
            for (std::size_t i = 2; i < 6; ++i)
                slice.push_back (tracks[i]->Title.toStdString());
        });
    EXPECT_EQ (body, expected (slice));
    EXPECT_NE (body.find ("\"info\":\"line one\\nline two\""), std::string::npos);
    EXPECT_NE (body.find ("\"artwork\":\"" + thumb + "\""), std::string::npos);
    EXPECT_NE (body.find ("\"artistid\":\"tidal-artist-7\""), std::string::npos);

    // Sorted by title, reversed: the same fields in the kept order, asked twice (sorted, then
    // from the kept order).
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ (get ("/getLocalLibrary?id=40&index=0&count=3&sortBy=1&reverseSort=1").body,
                   expected ({ awkward, "Hail", "Gale" }))
            << round;
}

// A track is the same track in every answer that carries it: its library's album and artist ids,
// its disc and its rate, as the list pages have them; a playlist without tracks is an empty list of
// tracks, not null; and a playlist's length is its tracks'.
TEST_F (RemoteRealLibrary, EveryAnswerCarriesATracksOwnIdsDiscAndRate)
{
    fileTracks ({ Row{ "Isle", "Cinder Road", "Wind Shear", 3 } },
                [] (CTrack& t)
                {
                    t.DiscNumber = 2;
                    t.m_sampleRate = 96000;
                    t.m_duration = 321;
                });
    const auto isle = idOf (40, "Isle");
    const auto fields = [] (const web::json::value& track)
    {
        std::string text;
        for (const char* field : { "id", "albumid", "artistid", "discNumber", "sampleRate" })
            text += std::string (field) + "=" + track.at (field).serialize() + " ";
        return text;
    };
    web::json::value paged;
    const auto page = json (get ("/getLocalLibrary?id=40&index=0&count=100"));
    for (auto& item : page.at ("tracks").as_array())
        if (item.at ("id").as_string() == isle)
            paged = item;
    ASSERT_TRUE (paged.is_object());
    const auto expected = fields (paged);
    EXPECT_NE (paged.at ("albumid").as_string(), "");
    EXPECT_NE (paged.at ("artistid").as_string(), "");
    EXPECT_EQ (paged.at ("discNumber").as_integer(), 2);
    EXPECT_EQ (paged.at ("sampleRate").as_integer(), 96000);

    EXPECT_EQ (fields (json (get ("/library/track?id=" + isle)).at ("track")), expected) << "library/track";
    EXPECT_EQ (fields (json (get ("/library/album?id=" + idOf (42, "Wind Shear"))).at ("tracks").at (0)), expected)
        << "library/album";
    const auto playlist = json (get ("/createPlaylist?name=Shore")).at (0).at ("id").as_string();
    const auto empty = json (get ("/library/playlist?id=" + playlist));
    EXPECT_EQ (empty.serialize(), R"({"library":{"tracks":[]}})") << "an empty playlist";
    ASSERT_EQ (get ("/addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + isle).status, 200);
    EXPECT_EQ (fields (json (get ("/library/playlist?id=" + playlist)).at ("library").at ("tracks").at (0)), expected)
        << "library/playlist";

    // The playlist's length follows its tracks.
    const auto playlistDuration = [&]
    {
        const auto lists = json (get ("/getLocalLibrary?id=44&index=0&count=100"));
        for (auto& item : lists.at ("tracks").as_array())
            if (item.at ("id").as_string() == playlist)
                return item.at ("duration").as_integer();
        return -1;
    };
    EXPECT_EQ (playlistDuration(), 321);
    ASSERT_EQ (get ("/addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + isle).status, 200);
    EXPECT_EQ (playlistDuration(), 642);
    ASSERT_EQ (get ("/removeItemFromPlaylist?playlistUuid=" + playlist + "&itemUuid=" + isle).status, 200);
    EXPECT_EQ (playlistDuration(), 321); // one entry of the two
    ASSERT_EQ (get ("/removeItemFromPlaylist?playlistUuid=44&itemUuid=" + isle).status, 200);
    EXPECT_EQ (playlistDuration(), 0);
}

// A remote lists an album of two discs disc by disc: each track says which disc it is on, in the
// album's answer and in the pages of tracks alike.
TEST_F (RemoteRealLibrary, TheTracksOfATwoDiscAlbumSayTheirDisc)
{
    const std::map<std::string, int> discs{ { "Source", 1 }, { "Ford", 1 }, { "Delta", 2 }, { "Estuary", 2 } };
    fileTracks ({ Row{ "Source", "Cedar Vale", "Two Rivers", 1 }, Row{ "Delta", "Cedar Vale", "Two Rivers", 1 },
                  Row{ "Ford", "Cedar Vale", "Two Rivers", 2 }, Row{ "Estuary", "Cedar Vale", "Two Rivers", 2 } },
                [&] (CTrack& t)
                {
                    t.DiscNumber = discs.at (t.Title.toStdString());
                    t.SetIndex = t.DiscNumber;
                });
    const auto discOf = [] (const web::json::value& tracks)
    {
        std::vector<std::pair<std::string, int>> out;
        for (auto& item : tracks.as_array())
            if (item.at ("albumname").as_string() == "Two Rivers")
                out.emplace_back (item.at ("name").as_string(), item.at ("discNumber").as_integer());
        return out;
    };
    using Discs = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ (discOf (json (get ("/library/album?id=" + idOf (42, "Two Rivers") + "&sortBy=1")).at ("tracks")),
               (Discs{ { "Source", 1 }, { "Ford", 1 }, { "Delta", 2 }, { "Estuary", 2 } }));
    EXPECT_EQ (discOf (json (get ("/getLocalLibrary?id=40&index=0&count=100&sortBy=1")).at ("tracks")),
               (Discs{ { "Delta", 2 }, { "Estuary", 2 }, { "Ford", 1 }, { "Source", 1 } }));
}

TEST_F (RemoteRealLibrary, SortedAlbumAndPlaylistPagesFollowTheLibrary)
{
    using V = std::vector<std::string>;
    const auto page = [this] (const std::string& query) { return json (get ("/getLocalLibrary?" + query)); };
    EXPECT_EQ (localNames (42, "2"), (V{ "First Light", "Second Wind" }));
    EXPECT_EQ (names (page ("id=42&index=0&count=1&sortBy=2&reverseSort=1").at ("tracks")), (V{ "Second Wind" }));

    // A new album (by a third artist) takes its place in each order at the next page.
    fileTracks ({ Row{ "Isle", "Cinder Road", "Aardvark Days", 1 } });
    EXPECT_EQ (localNames (42, "2"), (V{ "Aardvark Days", "First Light", "Second Wind" }));
    EXPECT_EQ (localNames (42, "3"), (V{ "First Light", "Second Wind", "Aardvark Days" }));
    const auto second = page ("id=42&index=1&count=1&sortBy=2&reverseSort=1");
    EXPECT_EQ (names (second.at ("tracks")), (V{ "First Light" }));
    EXPECT_EQ (second.at ("itemCount").as_integer(), 3);

    // Playlists: made, renamed and deleted between pages sorted by name.
    const auto make = [&] (const char* name)
    { return json (get (std::string ("/createPlaylist?name=") + name)).at (0).at ("id").as_string(); };
    const auto zed = make ("Zed");
    const auto alpha = make ("Alpha");
    EXPECT_EQ (localNames (44, "2"), (V{ "Alpha", "Zed" }));
    EXPECT_EQ (get ("/library/setPlaylistInfo?id=" + zed + "&name=Aaron").status, 200);
    EXPECT_EQ (localNames (44, "2"), (V{ "Aaron", "Alpha" }));
    EXPECT_EQ (get ("/deletePlaylist?uuid=" + alpha).status, 200);
    EXPECT_EQ (localNames (44, "2"), (V{ "Aaron" }));
    EXPECT_EQ (page ("id=44&index=0&count=10&sortBy=2").at ("itemCount").as_integer(), 1);
}

// A sorted page of albums or playlists keeps its order while the library's stamp of those lists
// stays the same, so every way the program changes them must raise the stamp, in the same hold of
// the tree's lock as the change. Each row changes the library one way between two sorted pages:
// the stamp must have moved, and the page must show the change (a rename keeps the number of lists
// and their places, so only the stamp tells the kept order is stale).
TEST_F (RemoteRealLibrary, EveryChangeOfTheLocalListsRaisesTheirStampAndShowsInTheNextSortedPage)
{
    using V = std::vector<std::string>;
    const auto make = [&] (const std::string& name)
    { return json (get ("/createPlaylist?name=" + name)).at (0).at ("id").as_string(); };
    make ("Mango");
    make ("Kiwi");
    const auto stamp = [this] { return manager.withTree ([this] { return manager.getLocalListsStamp(); }); };
    const auto setInfo = [this] (int node, const std::string& name, const std::string& field, const std::string& value)
    { EXPECT_EQ (get ("/library/setPlaylistInfo?id=" + idOf (node, name) + "&" + field + "=" + value).status, 200); };
    int failed = 0;

    struct Change
    {
        const char* what;
        int node;
        const char* sortBy;
        std::function<void()> change;
        V expected;
    };
    const std::vector<Change> rows{
        { "a scan files a new album",
          42,
          "2",
          [&] {
              fileTracks ({ Row{ "Isle", "Cinder Road", "Aardvark Days", 1 } });
          },
          { "Aardvark Days", "First Light", "Second Wind" } },
        { "an album renamed",
          42,
          "2",
          [&] { setInfo (42, "First Light", "name", "Zenith"); },
          { "Aardvark Days", "Second Wind", "Zenith" } },
        { "an album given another artist",
          42,
          "3",
          [&] { setInfo (42, "Second Wind", "artist", "Aaron%20Band"); },
          { "Second Wind", "Zenith", "Aardvark Days" } },
        { "an album deleted",
          42,
          "2",
          [&] { manager.deleteLocalAlbum (juce::String (idOf (42, "Aardvark Days")), "false", failed); },
          { "Second Wind", "Zenith" } },
        { "an artist deleted",
          42,
          "2",
          [&] { manager.deleteLocalArtist (juce::String (idOf (41, "Aurora Field")), "false", failed); },
          { "Second Wind" } },
        { "a playlist made", 44, "2", [&] { make ("Banana"); }, { "Banana", "Kiwi", "Mango" } },
        { "a playlist renamed",
          44,
          "2",
          [&] { setInfo (44, "Mango", "name", "Apple"); },
          { "Apple", "Banana", "Kiwi" } },
        { "a playlist deleted",
          44,
          "2",
          [&] { EXPECT_EQ (get ("/deletePlaylist?uuid=" + idOf (44, "Kiwi")).status, 200); },
          { "Apple", "Banana" } },
        { "an importer's playlist appended",
          44,
          "2",
          [&]
          {
              auto* list = new CTrackList();
              list->Name = "Cherry";
              list->m_playlistId = nodekind::kLocalPlaylists;
              CPlaylistManagerLocalLibrary (manager).appendLocalPlaylist (list);
          },
          { "Apple", "Banana", "Cherry" } },
        { "a local track added to a catalogue playlist makes its local twin",
          44,
          "2",
          [&]
          {
              juce::Uuid target;
              manager.withTree (
                  [&]
                  {
                      auto* mine = manager.getOrCreateCollection (
                          manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), "My Playlists",
                          nodekind::kMyPlaylistsForEdits);
                      auto* list = new CTrackList();
                      list->Name = "Durian";
                      list->m_playlistId = nodekind::kMyPlaylistsForEdits;
                      mine->m_trackLists.push_back (list);
                      target = list->m_uuid;
                  });
              auto* settings = CAppSettings::getInstance();
              settings->setFeatureTidalEnabled (true);
              manager.addTrackToPlaylist (target.toString(), juce::String (idOf (40, "Gale")), failed);
              settings->setFeatureTidalEnabled (false);
              EXPECT_EQ (failed, 0);
          },
          { "Apple", "Banana", "Cherry", "Durian" } },
        { "the library read again from its cache file",
          44,
          "2",
          [&]
          {
              ASSERT_TRUE (manager.saveAndWait (20000));
              manager.loadFromFile ("local", 0);
          },
          { "Apple", "Banana", "Cherry", "Durian" } },
        { "the whole tree cleared", 42, "2", [&] { manager.clearAllCollections(); }, {} },
        { "a large cache file's trees added to a tree with no local music",
          42,
          "2",
          [&]
          {
              // (A page read makes an empty "Local Music": the read comes after a clear.)
              manager.clearAllCollections();
              const auto cleared = stamp();
              EXPECT_TRUE (CLoadCacheThread::readLargeCache (manager, "local", -1, nullptr));
              EXPECT_NE (stamp(), cleared);
          },
          { "Second Wind" } },
        { "the local music cleared", 42, "2", [&] { manager.clearLocalCollections(); }, {} },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        localNames (row.node, row.sortBy); // the kept order the change must make stale
        const auto before = stamp();
        const auto etag = etagOf (row.node);
        row.change();
        EXPECT_NE (stamp(), before);
        EXPECT_EQ (localNames (row.node, row.sortBy), row.expected);
        // A remote holding the list's etag from before the change is sent the list again.
        EXPECT_NE (etagOf (row.node), etag);
        EXPECT_EQ (pageWithEtag (row.node, etag).status, 200);
    }
}

// A remote that keeps a local list asks for it with the etag it came with: while the list is the
// same it is told so in a word (304), and once the list changed it gets the page and a new etag.
TEST_F (RemoteRealLibrary, APageAskedWithItsListsCurrentEtagIsAnsweredNotChanged)
{
    struct Case
    {
        int node;
        const char* change;
        std::function<void()> make;
    };
    const std::vector<Case> rows{
        { 40, "a track filed",
          [&] {
              fileTracks ({ Row{ "Isle", "Basalt Choir", "Second Wind", 3 } });
          } },
        { 41, "an artist filed",
          [&] {
              fileTracks ({ Row{ "Jet", "Cinder Road", "Wind Shear", 1 } });
          } },
        { 42, "an album renamed",
          [&] {
              EXPECT_EQ (get ("/library/setPlaylistInfo?id=" + idOf (42, "Wind Shear") + "&name=Wind%20Shift").status,
                         200);
          } },
        { 44, "a playlist made", [&] { EXPECT_EQ (get ("/createPlaylist?name=Shore").status, 200); } },
    };
    manager.renewLocalETags(); // as the program's load does
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.change);
        const auto etag = etagOf (row.node);
        ASSERT_NE (etag, "");
        const auto same = pageWithEtag (row.node, etag);
        EXPECT_EQ (same.status, 304);
        EXPECT_EQ (pageWithEtag (row.node, etag + "0").status, 200);
        row.make();
        const auto changed = pageWithEtag (row.node, etag);
        ASSERT_EQ (changed.status, 200);
        const auto fresh = json (changed).at ("etag").as_string();
        EXPECT_NE (fresh, etag);
        EXPECT_EQ (pageWithEtag (row.node, fresh).status, 304);
    }
}

// The track request answers the track its id names (the library's, when the player holds none of
// that id), and an id that names no track is not found.
TEST_F (RemoteRealLibrary, TheTrackRequestAnswersTheTrackItsIdNames)
{
    for (const std::string name : { "Ember", "Gale" })
    {
        SCOPED_TRACE (name);
        const auto reply = get ("/library/track?id=" + idOf (40, name));
        ASSERT_EQ (reply.status, 200);
        const auto section = json (reply);
        ASSERT_TRUE (section.has_field ("track"));
        EXPECT_EQ (section.at ("track").at ("name").as_string(), name);
    }
    const auto unknown = get ("/library/track?id=00000000-0000-0000-0000-000000000000");
    EXPECT_EQ (unknown.status, 404);
    EXPECT_EQ (unknown.body, velora::test::jsonString ("Item ID not found"));
}
