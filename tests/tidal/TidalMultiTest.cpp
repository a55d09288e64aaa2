/*
 * Tests the thread that fills several catalogue nodes in one run, page by page, from the mock
 * server. A test sets up nodes whose m_playlistId selects what is requested for them, puts their
 * addresses into the fixture's two vectors, and lets scan() run a scanner to its end. It then
 * compares the nodes' children, offsets and ETags with the requests the mock recorded. The scanner
 * works on the fixture's own vectors, so they are filled before a scan starts and left alone until
 * it has ended. The last test runs scans beside a second thread that writes to the same nodes.
 */
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXPlaylistTrackScannerTidal.h"
#include "tidal/CVLXTrackScannerTidalMulti.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;
const std::string kUserPath = "/v1/users/12345";

// Keeps whole reports, including the busy flag, which the progress test needs to pick out the
// steps between nodes. The scanner's thread writes them under the lock; tests read them after the
// scan has ended.
struct RecordingSink : CTidalStatusSink
{
    struct Report
    {
        bool busy;
        double progress;
        juce::String text;
    };
    std::mutex lock;
    std::vector<Report> reports;
    void setTidalStatus (bool busy, double progress, const juce::String& text) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        reports.push_back ({ busy, progress, text });
    }
};

// Favourites arrive wrapped in an "item" object: id 3 gives {"item":{"id":3,"name":"Artist 3"}}.
std::string artistItem (int id)
{
    return R"({"item":{"id":)" + std::to_string (id) + R"(,"name":"Artist )" + std::to_string (id) + "\"}}";
}

// The same playlist in the two shapes the server uses: bare in the user's own list, wrapped in
// "item" in the favourites.
std::string playlistItem (const std::string& uuid, bool favourite)
{
    const auto item = R"({"uuid":")" + uuid + R"(","title":"T )" + uuid + R"(","image":"aa-bb"})";
    return favourite ? R"({"item":)" + item + "}" : item;
}

/** An owner thread that is never started, so never asked to stop. */
struct IdleOwner : juce::Thread
{
    IdleOwner() : juce::Thread ("idle owner") {}
    void run() override {}
};
} // namespace

class TidalMultiFixture : public TidalFixture
{
protected:
    void TearDown() override
    {
        // The sinks are locals of the tests, and a test may end with its sink still registered, so
        // it is taken out here before the base class goes on.
        setTidalStatusSink (nullptr);
        TidalFixture::TearDown();
    }

    /** Runs a scan on its own thread while the message loop empties first pages. */
    void scan (CVLXTrackScannerTidalMulti& scanner)
    {
        scanner.startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }, 30000));
    }

    // Without an owner the scanner logs in by itself with the stored credentials; with one it
    // leaves the login to others and also stops when the owner is asked to. The scanner gets the
    // addresses of the vectors, not their contents.
    std::unique_ptr<CVLXTrackScannerTidalMulti> makeScanner (int passCount, juce::Thread* owner = nullptr)
    {
        return std::make_unique<CVLXTrackScannerTidalMulti> (&lists, &collections, 0, passCount, "", owner, false);
    }

    std::vector<CTrackList*> lists;
    std::vector<VLXPlaylistCollection*> collections;
};

TEST_F (TidalMultiFixture, UserNodesGetFourRequestsAPassUnlessEveryPageIsRead)
{
    std::vector<std::string> artists;
    for (int i = 1; i <= 100; ++i)
        artists.push_back (artistItem (i));
    mock->setList (kUserPath + "/favorites/artists", artists, 10, "");
    for (bool readAll : { false, true })
    {
        SCOPED_TRACE (readAll ? "every page" : "capped");
        mock->clearRequests();
        // A new node in each round starts at offset 0, so the second round does not go on where
        // the first one stopped.
        VLXPlaylistCollection myArtists (nullptr);
        myArtists.m_playlistId = kTidalFavoriteArtists;
        collections = { &myArtists };
        auto scanner = makeScanner (1);
        scanner->m_readAllPages = readAll;
        scan (*scanner);
        EXPECT_TRUE (scanner->m_scanFinished);
        const auto seen = mock->requestsTo (kUserPath + "/favorites/artists");
        // One pass over a user node makes four requests: offsets 0, 10, 20 and 30, hence 40
        // artists. With m_readAllPages set it goes on to offset 90 and files all 100.
        ASSERT_EQ (seen.size(), readAll ? 10u : 4u);
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ (seen[i].queryValues.at ("offset"), std::to_string (10 * i));
        EXPECT_EQ (myArtists.m_collections.size(), readAll ? 100u : 40u);
    }
}

TEST_F (TidalMultiFixture, ReloadFromTheStartMakesOnePass)
{
    std::vector<std::string> albums;
    for (int i = 1; i <= 60; ++i)
        albums.push_back (catalogueAlbumItem (i));
    mock->setList ("/v1/featured/top/albums", albums, 50, "");
    // Both cases ask for two passes over 60 albums, 50 to a page. A node that already holds albums
    // while its offset is 0 counts as a reload and gets only the first page; an empty one goes on
    // to offset 50.
    struct Case
    {
        const char* name;
        int held;
        std::vector<std::string> offsets;
    } cases[] = {
        { "node holds albums: one pass", 3, { "0" } },
        { "empty node: two passes", 0, { "0", "50" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->clearRequests();
        VLXPlaylistCollection topAlbums (nullptr);
        topAlbums.m_playlistId = kTidalTopAlbums;
        for (int i = 0; i < c.held; ++i)
            topAlbums.m_trackLists.push_back (new CTrackList());
        collections = { &topAlbums };
        auto scanner = makeScanner (2);
        scan (*scanner);
        const auto seen = mock->requestsTo ("/v1/featured/top/albums");
        ASSERT_EQ (seen.size(), c.offsets.size());
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ (seen[i].queryValues.at ("offset"), c.offsets[i]);
        // The reloaded node ends with 50 albums, not 53, so the first page replaces the three
        // lists put in beforehand. The empty node collects 50 and then 10.
        EXPECT_EQ (topAlbums.m_trackLists.size(), c.offsets.size() == 1 ? 50u : 60u);
    }
}

TEST_F (TidalMultiFixture, FavouritePlaylistsAreMergedIntoMyPlaylists)
{
    // Should the scan ask for the tracks of these playlists, it gets a valid listing without
    // items.
    for (const char* uuid : { "own-1", "fav-a", "fav-b" })
    {
        Reply listing;
        listing.body = R"({"items":[]})";
        mock->setReply (std::string ("/v1/playlists/") + uuid + "/tracks", listing);
    }
    mock->setList (kUserPath + "/playlists", { playlistItem ("own-1", false) }, 10, "own");
    mock->setList (kUserPath + "/favorites/playlists", { playlistItem ("fav-a", true), playlistItem ("fav-b", true) },
                   10, "favs");

    VLXPlaylistCollection myPlaylists (nullptr);
    myPlaylists.m_playlistId = kTidalUserPlaylists;
    // The server no longer lists this favourite, so the merge has to drop it rather than add the
    // new ones beside it.
    auto* oldFavourite = new CTrackList();
    oldFavourite->Name = "Old favourite";
    oldFavourite->TidalPlaylistUuid = "fav-old";
    myPlaylists.m_trackLists.push_back (oldFavourite);
    collections = { &myPlaylists };
    auto scanner = makeScanner (2);
    scan (*scanner);
    // Pairs each list's id with its uuid, in order. The id tells the two kinds apart: the user's
    // own playlist has kTidalUserPlaylist, a favourite has 0.
    const auto kinds = [&]
    {
        std::vector<std::pair<int, juce::String>> out;
        for (auto* l : myPlaylists.m_trackLists)
            out.emplace_back (l->m_playlistId, l->TidalPlaylistUuid);
        return out;
    };
    const std::vector<std::pair<int, juce::String>> merged = { { kTidalUserPlaylist, "own-1" },
                                                               { 0, "fav-a" },
                                                               { 0, "fav-b" } };
    EXPECT_EQ (kinds(), merged);
    EXPECT_EQ (myPlaylists.m_tidalETag1, "own");
    EXPECT_EQ (myPlaylists.m_tidalETag2, "favs");
    EXPECT_EQ (myPlaylists.m_scannerOffset, 0);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/playlists").size(), 1u); // one pass for "My Playlists"

    // Unchanged own playlists (304) end that loop at once; the favourites are still asked for,
    // and a favourites page with no items keeps those already held.
    mock->clearRequests();
    // The new ETag differs from the "favs" held, so the server sends a full answer with no items
    // instead of a 304. The node takes over the tag but keeps its lists.
    mock->setList (kUserPath + "/favorites/playlists", {}, 10, "favs-2");
    auto again = makeScanner (2);
    scan (*again);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/playlists").size(), 1u);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/favorites/playlists").size(), 1u);
    EXPECT_EQ (kinds(), merged);
    EXPECT_EQ (myPlaylists.m_tidalETag2, "favs-2");
}

TEST_F (TidalMultiFixture, StopsReportTheirTextAndLoginFailureEndsTheScan)
{
    RecordingSink sink;
    setTidalStatusSink (&sink);
    struct Idle : juce::Thread
    {
        Idle() : juce::Thread ("owner") {}
        void run() override {}
    } owner;
    // Asked to stop before any scan begins, and never started, because starting a thread clears
    // that request.
    owner.signalThreadShouldExit();
    VLXPlaylistCollection albums (nullptr);
    albums.m_playlistId = kTidalNewAlbums;
    CTrackList tracks;
    tracks.m_playlistId = kTidalNewTracks;
    // The last text of a stopped scan depends on its work: with category nodes to fill it is
    // "Complete", with track lists alone it is empty. Both end at 100 and not busy.
    struct Case
    {
        std::vector<VLXPlaylistCollection*> collections;
        std::vector<CTrackList*> lists;
        const char* text;
    } cases[] = { { { &albums }, { &tracks }, "Complete" }, { {}, { &tracks }, "" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        sink.reports.clear();
        collections = c.collections;
        lists = c.lists;
        auto scanner = makeScanner (2, &owner);
        scan (*scanner);
        EXPECT_FALSE (scanner->m_lastScanOk);
        EXPECT_FALSE (scanner->m_scanFinished);
        ASSERT_FALSE (sink.reports.empty());
        EXPECT_FALSE (sink.reports.back().busy);
        EXPECT_EQ (sink.reports.back().progress, 100.0);
        EXPECT_EQ (sink.reports.back().text, c.text);
    }
    EXPECT_TRUE (mock->requests().empty()); // the owner logs in; stopped scans request nothing

    // The scanner below has no owner, so it logs in itself with this password and is refused.
    CAppSettings::getInstance()->setTidalPassword ("wrong");
    collections = { &albums };
    auto scanner = makeScanner (2);
    ChangeCounter counter;
    scanner->addChangeListener (&counter);
    scan (*scanner);
    // Change messages are delivered later on the message thread. Flushing them first makes the
    // count of 0 mean that none was sent, not that one is still on its way.
    ASSERT_TRUE (deliverPendingMessages());
    scanner->removeChangeListener (&counter);
    // A refused login marks the scan as finished but not as good, whereas a stopped scan is
    // neither.
    EXPECT_TRUE (scanner->m_scanFinished);
    EXPECT_FALSE (scanner->m_lastScanOk);
    EXPECT_EQ (counter.count, 0);
    EXPECT_TRUE (mock->requestsTo ("/v1/featured/new/albums").empty());
}

TEST_F (TidalMultiFixture, GenreTreeMirrorsTheGenresAndLoadsOnlyTheSelectedOne)
{
    mock->setList ("/v1/genres", {}, 10, "");
    Reply genreList;
    genreList.headers.push_back ({ "ETag", "\"g-1\"" });
    // The third entry has no name and gets no node, so two genres remain: Pop at index 0 and Jazz
    // at index 1.
    genreList.body = R"([{"name":"Pop","path":"Pop","image":"aa-bb"},{"name":"Jazz","path":"Jazz"},{"path":"x"}])";
    mock->setReply ("/v1/genres", genreList);
    std::vector<std::string> jazz;
    for (int i = 0; i < 15; ++i)
        jazz.push_back (R"({"uuid":"j)" + std::to_string (i) + R"(","title":"J"})");
    mock->setList ("/v1/genres/Jazz/playlists", jazz, 10, "");
    mock->setList ("/v1/genres/Jazz/albums", { catalogueAlbumItem (1) }, 10, "");

    VLXPlaylistCollection genres (nullptr), playlists (nullptr), albums (nullptr);
    genres.m_playlistId = kTidalGenres;
    playlists.m_playlistId = kTidalGenrePlaylists;
    albums.m_playlistId = kTidalGenreAlbums;
    collections = { &genres, &playlists, &albums };
    // With nothing selected the scan only mirrors the genres into the two other nodes. With index
    // 1 it also loads the playlists and albums of Jazz. Both rounds use the same nodes, so the
    // counts of two also show that a second load does not double the tree.
    for (int selected : { -1, 1 })
    {
        SCOPED_TRACE (selected);
        mock->clearRequests();
        genres.setSelectedItem (selected);
        auto scanner = makeScanner (2);
        scan (*scanner);
        EXPECT_TRUE (scanner->m_lastScanOk);
        EXPECT_TRUE (scanner->m_scanFinished);
        ASSERT_EQ (genres.m_collections.size(), 2u);
        // The image id "aa-bb" becomes the path aa/bb, followed by the picture size.
        EXPECT_EQ (genres.m_collections[0]->m_artworkUrl, str (mock->base()) + "/images/aa/bb/220x146.jpg");
        EXPECT_EQ (genres.m_collections[1]->m_tidalPath, "Jazz");
        EXPECT_EQ (genres.m_tidalETag1, "g-1");
        ASSERT_EQ (playlists.m_collections.size(), 2u);
        ASSERT_EQ (albums.m_collections.size(), 2u);
        EXPECT_EQ (playlists.m_collections[1]->Name, "Jazz");
        EXPECT_EQ (playlists.m_collections[1]->m_playlistId, kTidalGenrePlaylists);
        EXPECT_EQ (albums.m_collections[1]->m_playlistId, kTidalGenreAlbums);
        const auto pages = mock->requestsTo ("/v1/genres/Jazz/playlists");
        if (selected < 0)
        {
            EXPECT_TRUE (pages.empty());
            continue;
        }
        ASSERT_EQ (pages.size(), 2u); // 15 playlists, 10 a page
        EXPECT_EQ (pages[1].queryValues.at ("offset"), "10");
        EXPECT_EQ (playlists.m_collections[1]->m_trackLists.size(), 15u);
        // After the last page the offset goes back to 0, so a later scan begins at the start
        // again.
        EXPECT_EQ (playlists.m_collections[1]->m_scannerOffset, 0);
        EXPECT_EQ (albums.m_collections[1]->m_trackLists.size(), 1u);
        // Pop is not selected, so its node exists but stays without playlists.
        EXPECT_TRUE (playlists.m_collections[0]->m_trackLists.empty());
    }
}

TEST_F (TidalMultiFixture, GenreTreeKeepsItsNodesWhenTheGenreListFails)
{
    // With an owner the scanner sends no login of its own, so a closed port fails the genre
    // request itself.
    IdleOwner owner;
    Reply genreList;
    genreList.headers.push_back ({ "ETag", "\"g-1\"" });
    genreList.body = R"([{"name":"Pop","path":"Pop"},{"name":"Jazz","path":"Jazz"}])";
    mock->setReply ("/v1/genres", genreList);
    VLXPlaylistCollection genres (nullptr), playlists (nullptr), albums (nullptr);
    genres.m_playlistId = kTidalGenres;
    playlists.m_playlistId = kTidalGenrePlaylists;
    albums.m_playlistId = kTidalGenreAlbums;
    collections = { &genres, &playlists, &albums };
    // Each call makes a new scanner over the same nodes, so whatever survives does so in the
    // nodes. The login is made by hand because of the owner; its result is not checked, since on
    // the closed port it cannot succeed.
    const auto loadTree = [&]
    {
        auto scanner = makeScanner (1, &owner);
        scanner->login (kUser, kPassword);
        scan (*scanner);
        return scanner->m_lastScanOk.load();
    };
    const auto expectTreeHeld = [&] (const char* after)
    {
        // Stops here when the count is off, because index 1 is read next.
        ASSERT_EQ (genres.m_collections.size(), 2u) << after;
        EXPECT_EQ (genres.m_collections[1]->Name, "Jazz") << after;
        EXPECT_EQ (playlists.m_collections.size(), 2u) << after;
        EXPECT_EQ (albums.m_collections.size(), 2u) << after;
        EXPECT_EQ (genres.m_tidalETag1, "g-1") << after;
    };
    ASSERT_TRUE (loadTree());
    expectTreeHeld ("a good load");

    // The answer carries valid JSON, just not a list of genres, so the scan must go by the status
    // and not clear the tree.
    mock->setReply ("/v1/genres", jsonReply (R"({"status":503})", 503));
    EXPECT_FALSE (loadTree());
    expectTreeHeld ("a 503");

    // The server's answer to the ETag kept: unchanged. The genres are still there to show.
    Reply unchanged;
    unchanged.status = 304;
    mock->setReply ("/v1/genres", unchanged);
    // Unlike the 503, an unchanged answer counts as a good scan, although it brings no genres.
    EXPECT_TRUE (loadTree());
    expectTreeHeld ("a 304 after a failure");

    pointAtClosedPort();
    EXPECT_FALSE (loadTree());
    expectTreeHeld ("no connection");
}

TEST_F (TidalMultiFixture, GenreTreeIsNotConditionalWithoutGenresHeld)
{
    IdleOwner owner;
    Reply genreList;
    genreList.headers.push_back ({ "ETag", "\"g-2\"" });
    genreList.body = R"([{"name":"Pop","path":"Pop"}])";
    mock->setReply ("/v1/genres", genreList);
    VLXPlaylistCollection genres (nullptr), playlists (nullptr), albums (nullptr);
    genres.m_playlistId = kTidalGenres;
    genres.m_tidalETag1 = "g-2"; // an ETag left beside an empty node
    collections = { &genres, &playlists, &albums };
    auto scanner = makeScanner (1, &owner);
    scanner->login (kUser, kPassword);
    mock->clearRequests();
    scan (*scanner);
    const auto asked = mock->requestsTo ("/v1/genres");
    ASSERT_EQ (asked.size(), 1u);
    // A request carrying the kept tag could be answered with "unchanged", and the empty node would
    // then never be filled. Leaving the header out forces a full list.
    EXPECT_EQ (asked[0].headers.count ("if-none-match"), 0u);
    ASSERT_EQ (genres.m_collections.size(), 1u);
    EXPECT_EQ (genres.m_tidalETag1, "g-2");
}

TEST_F (TidalMultiFixture, ProgressStepsFromTheShownProgressAndStopsAt80)
{
    mock->setList ("/v1/featured/new/albums", { catalogueAlbumItem (1) }, 50, "");
    mock->setList ("/v1/featured/top/albums", { catalogueAlbumItem (2) }, 50, "");
    // A sink that shows the catalogue's progress gives the start; one that shows none leaves 1.
    struct ShowingSink : RecordingSink
    {
        double shown = 0;
        bool showsProgress = true;
        // Returning without touching the arguments leaves the scanner with its own starting
        // values, which is what the third case tests.
        void getTidalStatus (double& progress, juce::String& text) override
        {
            if (! showsProgress)
                return;
            progress = shown;
            text = "Shown";
        }
    };
    // Each node moves the progress on by 5 from where it started: 20 gives 25 and 30. From 78 the
    // first step would be 83, so it is held at 80, and the second stays there. With no progress
    // shown the start is 1, giving 6 and 11.
    struct Case
    {
        bool showsProgress;
        double start;
        std::vector<double> expected;
        const char* text;
    };
    for (const auto& c : { Case{ true, 20.0, { 25.0, 30.0 }, "Shown" }, Case{ true, 78.0, { 80.0, 80.0 }, "Shown" },
                           Case{ false, 0.0, { 6.0, 11.0 }, "" } })
    {
        SCOPED_TRACE (c.start);
        ShowingSink sink;
        sink.shown = c.start;
        sink.showsProgress = c.showsProgress;
        setTidalStatusSink (&sink);
        VLXPlaylistCollection newAlbums (nullptr), topAlbums (nullptr);
        newAlbums.m_playlistId = kTidalNewAlbums;
        topAlbums.m_playlistId = kTidalTopAlbums;
        collections = { &newAlbums, &topAlbums };
        lists.clear();
        auto scanner = makeScanner (1);
        scan (*scanner);
        // The second node is filled in each case, so reaching the limit of 80 holds back the
        // display, not the scan.
        EXPECT_EQ (topAlbums.m_trackLists.size(), 1u);
        std::vector<double> idle;
        juce::String firstText;
        for (const auto& report : sink.reports)
            if (! report.busy && report.progress < 100.0)
            {
                if (idle.empty())
                    firstText = report.text; // later ones carry the previous node's status text
                idle.push_back (report.progress);
            }
        EXPECT_EQ (idle, c.expected);
        EXPECT_EQ (firstText, c.text);
        // The sink ends with this round of the loop, so it is unregistered before the next round
        // makes its own.
        setTidalStatusSink (nullptr);
    }
}

// Other threads file into the nodes a multi scan pages (the catalogue's other request threads, a
// remote's page loads) and the cache saver reads them, all under the tree's lock: the scan reads
// their counters, offsets and tags under it too, between its requests. Here another thread keeps
// rewriting those fields under the filing lock while scans run over category nodes, a track list
// and the genre tree, then the genre scanner over another genre; a ThreadSanitizer build reports any read the scan
// makes without the lock.
TEST_F (TidalMultiFixture, ScansReadTheirNodesUnderTheLockWhileOthersFileIntoThem)
{
    std::vector<std::string> albums, tracks, jazz;
    for (int i = 1; i <= 60; ++i)
        albums.push_back (catalogueAlbumItem (i));
    for (int i = 1; i <= 30; ++i)
        tracks.push_back (trackJson (i));
    for (int i = 0; i < 15; ++i)
        jazz.push_back (R"({"uuid":"j)" + std::to_string (i) + R"(","title":"J"})");
    mock->setList ("/v1/featured/new/albums", albums, 25, "");
    mock->setList ("/v1/featured/new/tracks", tracks, 10, "");
    mock->setReply ("/v1/genres", jsonReply (R"([{"name":"Pop","path":"Pop"},{"name":"Jazz","path":"Jazz"}])"));
    mock->setList ("/v1/genres/Jazz/playlists", jazz, 5, "");
    mock->setList ("/v1/genres/Jazz/albums", { catalogueAlbumItem (1) }, 10, "");
    std::vector<std::string> pop;
    for (int i = 0; i < 7; ++i)
        pop.push_back (R"({"uuid":"p)" + std::to_string (i) + R"(","title":"P"})");
    mock->setList ("/v1/genres/Pop/playlists", pop, 5, "");
    mock->setList ("/v1/genres/Pop/albums", { catalogueAlbumItem (2), catalogueAlbumItem (3) }, 10, "");

    VLXPlaylistCollection newAlbums (nullptr), genres (nullptr), genrePlaylists (nullptr), genreAlbums (nullptr);
    newAlbums.m_playlistId = kTidalNewAlbums;
    genres.m_playlistId = kTidalGenres;
    genrePlaylists.m_playlistId = kTidalGenrePlaylists;
    genreAlbums.m_playlistId = kTidalGenreAlbums;
    // Selects Jazz for the genre tree scan; Pop is left for the separate genre scanner further
    // down.
    genres.setSelectedItem (1);
    CTrackList newTracks;
    newTracks.m_playlistId = kTidalNewTracks;

    std::atomic<bool> scanning{ true };
    std::atomic<int> rewrites{ 0 };
    std::thread filer (
        [&]
        {
            while (scanning)
            {
                for (auto* node : { &newAlbums, &genres, &genrePlaylists, &genreAlbums })
                {
                    // Taken anew for each node and released before the next, so the scans get
                    // their turn in between.
                    const ScopedFilingLock sl (*node);
                    // Adding nothing leaves the value as it was but is still a write, so a read
                    // without the lock shows up as a race while the scan's results stay the same.
                    // Reading and writing back must happen under one hold of the lock, or a scan's
                    // update in between would be undone.
                    node->m_totalNumberOfItems = node->m_totalNumberOfItems + 0;
                    node->m_scannerOffset = node->m_scannerOffset + 0;
                    node->m_tidalETag1 = node->m_tidalETag1 + juce::String();
                    // The children are walked under the parent's lock as well, because the genre
                    // scan adds them while this thread runs.
                    for (auto* child : node->m_collections)
                    {
                        child->m_totalNumberOfItems = child->m_totalNumberOfItems + 0;
                        child->m_scannerOffset = child->m_scannerOffset + 0;
                        child->m_tidalPath = child->m_tidalPath + juce::String();
                        child->Name = child->Name + juce::String();
                    }
                }
                {
                    const ScopedFilingLock sl (newTracks);
                    newTracks.m_totalNumberOfItems = newTracks.m_totalNumberOfItems + 0;
                    newTracks.m_scannerOffset = newTracks.m_scannerOffset + 0;
                }
                ++rewrites;
                std::this_thread::yield();
            }
        });

    collections = { &newAlbums };
    lists = { &newTracks };
    auto categories = makeScanner (2);
    scan (*categories);
    // The scanners share these vectors, so they are changed only now that the category scan has
    // ended.
    collections = { &genres, &genrePlaylists, &genreAlbums };
    lists.clear();
    auto genreTree = makeScanner (1);
    scan (*genreTree);
    // The genre scanner needs the genre nodes that the tree scan has just made, so it comes after
    // it. Index 0 is Pop, whose nodes are still empty.
    genres.setSelectedItem (0);
    CVLXGenreScanner genreScanner (nullptr, &collections, 0, 0, {}, nullptr);
    genreScanner.startThread();
    // The result is kept and asserted only after the join: leaving the test here would destroy a
    // thread that is still joinable, which ends the whole program.
    const bool genreScanEnded = harbell::test::pumpUntil ([&] { return ! genreScanner.isThreadRunning(); }, 30000);
    scanning = false;
    filer.join();

    // Proves that the other thread really did rewrite the fields; otherwise the scans would have
    // run alone.
    EXPECT_GT (rewrites.load(), 0);
    EXPECT_TRUE (categories->m_scanFinished);
    EXPECT_EQ (newAlbums.m_trackLists.size(), 50u); // two passes of 25
    EXPECT_EQ (newTracks.getNumTracks(), 20);       // two passes of 10
    EXPECT_TRUE (genreTree->m_lastScanOk);
    ASSERT_EQ (genrePlaylists.m_collections.size(), 2u);
    // All 15 playlists arrive at 5 to a page although the scanner was given one pass, so the pass
    // count does not limit the selected genre.
    EXPECT_EQ (genrePlaylists.m_collections[1]->m_trackLists.size(), 15u);
    EXPECT_EQ (genreAlbums.m_collections[1]->m_trackLists.size(), 1u);
    ASSERT_TRUE (genreScanEnded);
    EXPECT_TRUE (genreScanner.m_lastScanOk);
    EXPECT_EQ (genrePlaylists.m_collections[0]->m_trackLists.size(), 7u); // two pages of 5
    EXPECT_EQ (genreAlbums.m_collections[0]->m_trackLists.size(), 2u);
}
