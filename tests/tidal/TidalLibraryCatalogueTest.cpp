// The library driving the catalogue client against the mock: categories, page loaders, search,
// load threads and the user's playlists and favourites, with the feature switch on and off.
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "core/LibraryNodeKinds.h"
#include "library/CTidalLoadThreads.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryWorkers.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;
using Embedded = CLibraryTidalClient::Embedded;
const std::string kUserPath = "/v1/users/12345";

std::vector<std::string> tracks (int first, int count)
{
    std::vector<std::string> items;
    for (int i = first; i < first + count; ++i)
        items.push_back (trackJson (i));
    return items;
}

std::string artistItem (int id)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + R"(,"name":"Artist )" + n + R"("})";
}

std::string playlistItem (int id)
{
    const auto n = std::to_string (id);
    return R"({"uuid":"pl-)" + n + R"(","title":"Playlist )" + n + R"("})";
}
} // namespace

class TidalLibraryFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        workers = std::make_unique<CTidalLibraryWorkers> (manager);
        manager.setTidalClient (workers.get());
        manager.initialise();
    }
    void TearDown() override
    {
        manager.stopAllThreads();
        manager.setTidalClient (nullptr);
        workers.reset();
        TidalFixture::TearDown();
    }

    VLXPlaylistCollection* tidal() { return manager.getOrCreateCollection (nullptr, "Tidal", 16); }
    bool waitIdle (Embedded which)
    {
        auto* scanner = workers->getEmbedded (which);
        return harbell::test::pumpUntil ([&] { return ! scanner->thread().isThreadRunning(); }, 30000);
    }
    int doneScanning() { return (int) manager.getParams()->getParam (0)->getValue(); }
    void startScan() { manager.getParams()->getParam (0)->setValue (0); }
    std::vector<std::string> offsetsAt (const std::string& path)
    {
        std::vector<std::string> offsets;
        for (auto& seen : mock->requestsTo (path))
            offsets.push_back (seen.queryValues.at ("offset"));
        return offsets;
    }
    // The first catalogue scanner has ended and its completion has been handled.
    bool scanSettled()
    {
        return waitIdle (Embedded::tidalScanner) && harbell::test::pumpUntil ([&] { return doneScanning() == 1; });
    }

    // Two genres, Pop and Jazz, each with playlists "Playlist 1".. and albums "Album 1".. in pages.
    void serveGenres (int lists, int pageSize)
    {
        mock->setReply ("/v1/genres", jsonReply (R"([{"name":"Pop","path":"pop"},{"name":"Jazz","path":"jazz"}])"));
        std::vector<std::string> playlists, albums;
        for (int i = 1; i <= lists; ++i)
        {
            playlists.push_back (playlistItem (i));
            albums.push_back (catalogueAlbumItem (i));
        }
        for (const std::string path : { "pop", "jazz" })
        {
            mock->setList ("/v1/genres/" + path + "/playlists", playlists, pageSize, "");
            mock->setList ("/v1/genres/" + path + "/albums", albums, pageSize, "");
        }
    }

    VLXPlaylistManager manager;
    std::unique_ptr<CTidalLibraryWorkers> workers;
};

// A category load fills its node; loading it again with the same ETag keeps what it holds.
TEST_F (TidalLibraryFixture, CategoryLoadFillsItsNodeAndAnUnchangedAnswerKeepsIt)
{
    mock->setList ("/v1/featured/top/tracks", tracks (1, 5), 10, "tt-1");
    ASSERT_TRUE (manager.scanTidalCategory (8, -1, {}, nullptr));
    ASSERT_TRUE (waitIdle (Embedded::tidalScanner));
    auto* top = VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks");
    ASSERT_NE (top, nullptr);
    EXPECT_EQ (top->m_playlistId, 8);
    ASSERT_EQ (top->getNumTracks(), 5);
    EXPECT_EQ (top->getTrack (0)->Title, "Track 1");
    EXPECT_EQ (top->TidalETag, "tt-1");
    harbell::test::pumpUntil ([&] { return doneScanning() == 1; });
    EXPECT_EQ (doneScanning(), 1); // its completion was handled and reported

    ASSERT_TRUE (manager.scanTidalCategory (8, -1, {}, nullptr));
    ASSERT_TRUE (waitIdle (Embedded::tidalScanner));
    const auto seen = mock->requestsTo ("/v1/featured/top/tracks");
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].headers.count ("if-none-match"), 1u);
    EXPECT_EQ (seen[1].queryValues.at ("offset"), "0");
    EXPECT_EQ (top->getNumTracks(), 5);
    EXPECT_EQ (VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks"), top);
}

// One node per category command under "Tidal": its name and type, the kind given on creation,
// and the text sent as the category's id where the category takes one. Other commands make
// nothing and ask nothing.
TEST_F (TidalLibraryFixture, EachCategoryCommandLoadsItsOwnNode)
{
    struct Case
    {
        int command;
        const char* name;
        bool isList;
        bool takesId;
    } cases[] = {
        { nodekind::kNewTracks, "New Tracks", true, false },
        { nodekind::kNewAlbums, "New Albums", false, false },
        { nodekind::kNewPlaylists, "New Playlists", false, false },
        { nodekind::kRecommendedTracks, "Recommended Tracks", true, false },
        { nodekind::kRecommendedArtists, "Recommended Artists", false, true },
        { nodekind::kRecommendedAlbums, "Recommended Albums", false, false },
        { nodekind::kRecommendedPlaylists, "Recommended Playlists", false, true },
        { nodekind::kTopTracks, "Top Tracks", true, false },
        { nodekind::kTopAlbums, "Top Albums", false, false },
        { nodekind::kGenres, "Genres", false, true },
        { nodekind::kGenreAlbums, "Albums", false, true },
        { nodekind::kMoods, "Moods", false, true },
        { nodekind::kMyPlaylists, "My Playlists", false, false },
        { nodekind::kMyArtists, "My Artists", false, false },
        { nodekind::kMyAlbums, "My Albums", false, false },
        { nodekind::kMyTracks, "My Tracks", true, false },
        { nodekind::kMasterAlbums, "Master Albums", false, false },
    };
    // The request the category load made (not the log-in around it).
    const auto categoryRequest = [&]() -> std::optional<harbell::mocks::TidalCatalogueMock::Seen>
    {
        for (auto& seen : mock->requests())
            if (seen.path != "/v1/login/username" && seen.path.find ("/subscription") == std::string::npos)
                return seen;
        return std::nullopt;
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->clearRequests();
        EXPECT_TRUE (manager.scanTidalCategory (c.command, -1, "id-7", nullptr));
        ASSERT_TRUE (waitIdle (Embedded::tidalScanner));
        CPlaylistItem* node = c.isList ? (CPlaylistItem*) VLXPlaylistManager::findChildTrackList (tidal(), c.name)
                                       : (CPlaylistItem*) VLXPlaylistManager::findChildCollection (tidal(), c.name);
        ASSERT_NE (node, nullptr);
        if (c.command == nodekind::kGenres || c.command == nodekind::kGenreAlbums)
        {
            EXPECT_EQ (node->m_playlistId, c.command); // the two kinds given on creation
        }
        const auto seen = categoryRequest();
        ASSERT_TRUE (seen.has_value());
        // A genre's albums are asked for under the genre the id names; other ids go as "uuid".
        const bool byPath = c.command == nodekind::kGenreAlbums;
        ASSERT_EQ (seen->queryValues.count ("uuid"), c.takesId && ! byPath ? 1u : 0u) << seen->path;
        if (c.takesId && ! byPath)
        {
            EXPECT_EQ (seen->queryValues.at ("uuid"), "id-7");
        }
        if (byPath)
        {
            EXPECT_EQ (seen->path, "/v1/genres/id-7/albums");
        }
    }
    const auto children = tidal()->m_collections.size() + tidal()->m_trackLists.size();
    mock->clearRequests();
    for (int command : { nodekind::kTopPlaylists, nodekind::kGenrePlaylists, nodekind::kGenreTracks, 99 })
        EXPECT_TRUE (manager.scanTidalCategory (command, -1, {}, nullptr));
    EXPECT_EQ (tidal()->m_collections.size() + tidal()->m_trackLists.size(), children);
    EXPECT_TRUE (mock->requests().empty());
}

// A request thread asking for a category family: the load runs on the message thread, the
// family is filled by one multi scanner and the remote side hears it is done.
TEST_F (TidalLibraryFixture, FamilyRequestedFromARequestThread)
{
    mock->setList ("/v1/featured/top/tracks", tracks (1, 3), 10, "");
    mock->setList ("/v1/featured/new/tracks", tracks (10, 2), 10, "");
    mock->setList ("/v1/featured/recommended/tracks", tracks (20, 4), 10, "");
    manager.getParams()->getParam (0)->setValue (0);
    manager.getParams()->getParam (1)->setValue (1);
    auto answer = std::async (std::launch::async, [&] { return manager.requestTidalCategory (4, 0, {}, 5000); });
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&] { return answer.wait_for (std::chrono::seconds (0)) == std::future_status::ready; }));
    EXPECT_TRUE (answer.get());
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return doneScanning() == 1; }));
    struct Expect
    {
        const char* name;
        int count;
    } expected[] = { { "Top Tracks", 3 }, { "New Tracks", 2 }, { "Recommended Tracks", 4 } };
    for (auto& e : expected)
    {
        SCOPED_TRACE (e.name);
        auto* list = VLXPlaylistManager::findChildTrackList (tidal(), e.name);
        ASSERT_NE (list, nullptr);
        EXPECT_EQ (list->getNumTracks(), e.count);
    }
    // A remote's load leaves the view alone.
    EXPECT_TRUE (manager.m_viewTrackLists.empty());
}

// While the message thread does not answer, a request thread gives up within its limit instead of
// waiting for ever; the load still runs once the message thread is free.
TEST_F (TidalLibraryFixture, RequestGivesUpWhileTheMessageThreadIsBusy)
{
    mock->setList ("/v1/featured/top/tracks", tracks (1, 3), 10, "");
    auto answer = std::async (std::launch::async, [&] { return manager.requestTidalCategory (8, 0, {}, 200); });
    // This thread is the message thread and delivers nothing meanwhile.
    ASSERT_EQ (answer.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    EXPECT_FALSE (answer.get());
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.getMultiScanner() != nullptr; }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    EXPECT_EQ (VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks")->getNumTracks(), 3);
}

// The page loaders ask only until the wanted count (or the service's total) is in: an empty node
// from the first page, a node holding some after what it holds, one holding enough not at all.
TEST_F (TidalLibraryFixture, PageLoaderAsksOnlyForWhatTheNodeLacks)
{
    mock->setList ("/v1/featured/top/tracks", tracks (1, 30), 10, "pg");
    struct Case
    {
        const char* name;
        int count;
        bool clearFirst;
        std::vector<std::string> offsets;
        int held;
    } cases[] = {
        { "count 15", 15, true, { "0", "10" }, 20 },
        { "count 0 still asks once", 0, true, { "0" }, 10 },
        { "more than held goes on after it", 25, false, { "10", "20" }, 30 },
        { "within what is held asks nothing", 12, false, {}, 30 },
        { "count 0 on a held node: the unchanged first page keeps it", 0, false, { "0" }, 30 },
        { "beyond the total", 100, true, { "0", "10", "20" }, 30 },
        { "a stale validator on an empty node is not sent", 5, true, { "0" }, 10 },
    };
    CTrackList list;
    list.Name = "Top Tracks";
    list.m_playlistId = 8;
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.clearFirst)
            list.clearTracks();
        mock->clearRequests();
        EXPECT_TRUE (manager.loadTidalTracks (&list, c.count));
        const auto seen = mock->requestsTo ("/v1/featured/top/tracks");
        ASSERT_EQ (seen.size(), c.offsets.size());
        for (size_t i = 0; i < seen.size(); ++i)
        {
            EXPECT_EQ (seen[i].queryValues.at ("offset"), c.offsets[i]);
            // Only a first page of a node that holds something is asked conditionally.
            EXPECT_EQ (seen[i].headers.count ("if-none-match"), c.offsets[i] == "0" && ! c.clearFirst ? 1u : 0u);
        }
        EXPECT_EQ (list.getNumTracks(), c.held);
        EXPECT_EQ (list.TidalETag, "pg");
    }
    EXPECT_FALSE (manager.loadTidalTracks (nullptr, 5));
    EXPECT_FALSE (manager.loadTidalArtists (nullptr, 5));
    EXPECT_FALSE (manager.loadTidalLists (nullptr, 5));
    EXPECT_FALSE (manager.loadTidalPath (nullptr, {}));
}

// Nodes of lists and of artists stop at the page that reaches the count (no page past it), and a
// page that adds nothing ends the paging whatever total the service claimed.
TEST_F (TidalLibraryFixture, PageLoaderStopsAtTheCountAndAtTheRealEnd)
{
    std::vector<std::string> artists, lists;
    for (int i = 1; i <= 5; ++i)
    {
        artists.push_back (artistItem (i));
        lists.push_back (playlistItem (i));
    }
    mock->setList ("/v1/featured/recommended/artists", artists, 2, "ra");
    mock->setList ("/v1/featured/new/playlists", lists, 2, "np");
    mock->setReply ("/v1/featured/new/tracks", jsonReply (R"({"totalNumberOfItems":50,"items":[]})"));
    struct Case
    {
        const char* path;
        std::function<bool()> load;
        std::vector<std::string> offsets;
        std::function<int()> held;
        int expectedHeld;
    };
    VLXPlaylistCollection artistNode (&manager), listNode (&manager);
    artistNode.m_playlistId = 5;
    listNode.m_playlistId = 3;
    CTrackList emptyList;
    emptyList.m_playlistId = 1;
    const Case cases[] = {
        { "/v1/featured/recommended/artists",
          [&] { return manager.loadTidalArtists (&artistNode, 3); },
          { "0", "2" },
          [&] { return (int) artistNode.m_collections.size(); },
          4 },
        { "/v1/featured/new/playlists",
          [&] { return manager.loadTidalLists (&listNode, 3); },
          { "0", "2" },
          [&] { return (int) listNode.m_trackLists.size(); },
          4 },
        { "/v1/featured/new/tracks",
          [&] { return manager.loadTidalTracks (&emptyList, 20); },
          { "0" },
          [&] { return emptyList.getNumTracks(); },
          0 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        EXPECT_TRUE (c.load());
        EXPECT_EQ (offsetsAt (c.path), c.offsets);
        EXPECT_EQ (c.held(), c.expectedHeld);
    }
}

// Stepping through a paged category's lists: each step selects (and loads) the next list; at the
// last list held the next page is asked for from what the node holds, and the selection stays.
TEST_F (TidalLibraryFixture, NextListAtTheEndOfAPagedCategoryAsksForTheNextPage)
{
    std::vector<std::string> albums;
    for (int i = 1; i <= 5; ++i)
    {
        albums.push_back (catalogueAlbumItem (i));
        mock->setList ("/v1/albums/" + std::to_string (i) + "/tracks", tracks (10 * i, 2), 10, "");
    }
    mock->setList ("/v1/featured/new/albums", albums, 2, "na");
    startScan();
    ASSERT_TRUE (manager.scanTidalCategory (2, -1, {}, nullptr));
    ASSERT_TRUE (scanSettled());
    auto* newAlbums = VLXPlaylistManager::findChildCollection (tidal(), "New Albums");
    ASSERT_NE (newAlbums, nullptr);
    ASSERT_EQ (newAlbums->m_trackLists.size(), 2u);
    const auto albumOffsets = [&] { return offsetsAt ("/v1/featured/new/albums"); };
    const auto step = [&] (int index)
    {
        SCOPED_TRACE (index);
        ASSERT_TRUE (manager.selectNextTrackList());
        auto* list = newAlbums->m_trackLists[(size_t) index];
        EXPECT_EQ (manager.m_currentTrackList, list);
        EXPECT_EQ (newAlbums->getSelectedItem(), index);
        EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*>{ list });
        EXPECT_EQ (newAlbums->m_selectedChild, list);
        // Selecting a catalogue album without tracks fetched them.
        EXPECT_EQ (list->getNumTracks(), 2);
    };

    manager.m_currentTrackList = newAlbums->m_trackLists[0];
    EXPECT_FALSE (manager.selectPreviousTrackList());
    step (1);
    int held = 2;
    for (const auto& [offset, heldAfter] : { std::pair{ "2", 4 }, std::pair{ "4", 5 } })
    {
        SCOPED_TRACE (offset);
        auto* last = manager.m_currentTrackList;
        startScan();
        ASSERT_TRUE (manager.selectNextTrackList());
        EXPECT_EQ (manager.m_currentTrackList, last); // the page arrives later
        ASSERT_TRUE (scanSettled());
        EXPECT_EQ (albumOffsets().back(), offset);
        ASSERT_EQ ((int) newAlbums->m_trackLists.size(), heldAfter);
        // The arriving page is shown and the navigation still stands where it was.
        EXPECT_EQ (manager.m_currentTrackList, last);
        for (; held < heldAfter; ++held)
            step (held);
    }
    EXPECT_EQ (albumOffsets(), (std::vector<std::string>{ "0", "2", "4" }));
    // Everything is loaded: the last list goes nowhere and nothing more is asked.
    EXPECT_FALSE (manager.selectNextTrackList());
    EXPECT_EQ (manager.m_currentTrackList, newAlbums->m_trackLists[4]);
    EXPECT_EQ (albumOffsets().size(), 3u);
    ASSERT_TRUE (manager.selectPreviousTrackList());
    EXPECT_EQ (manager.m_currentTrackList, newAlbums->m_trackLists[3]);
}

// The same for a category of nodes, and a node whose siblings are all shown goes down into its
// first child.
TEST_F (TidalLibraryFixture, NextNodeAtTheEndOfAPagedCategoryAsksForTheNextPage)
{
    std::vector<std::string> artists;
    for (int i = 1; i <= 3; ++i)
        artists.push_back (artistItem (i));
    mock->setList ("/v1/featured/recommended/artists", artists, 2, "ra");
    startScan();
    ASSERT_TRUE (manager.scanTidalCategory (5, -1, {}, nullptr));
    ASSERT_TRUE (scanSettled());
    auto* recommended = VLXPlaylistManager::findChildCollection (tidal(), "Recommended Artists");
    ASSERT_NE (recommended, nullptr);
    ASSERT_EQ (recommended->m_collections.size(), 2u);

    manager.m_currentCollection = recommended->m_collections[0];
    EXPECT_FALSE (manager.selectPreviousCollection());
    ASSERT_TRUE (manager.selectNextCollection());
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[1]);
    EXPECT_EQ (recommended->getSelectedItem(), 1);
    EXPECT_EQ (manager.m_viewCollections, std::vector<VLXPlaylistCollection*>{ recommended->m_collections[1] });

    startScan();
    ASSERT_TRUE (manager.selectNextCollection());
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[1]);
    ASSERT_TRUE (scanSettled());
    const auto seen = mock->requestsTo ("/v1/featured/recommended/artists");
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].queryValues.at ("offset"), "2");
    ASSERT_EQ (recommended->m_collections.size(), 3u);
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[1]);
    ASSERT_TRUE (manager.selectNextCollection());
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[2]);
    // The last artist, everything loaded and no child nodes: nothing to move to.
    EXPECT_FALSE (manager.selectNextCollection());
    EXPECT_EQ (mock->requestsTo ("/v1/featured/recommended/artists").size(), 2u);

    // A top-level node has no siblings to move to: the step goes into its first child.
    manager.m_currentCollection = tidal();
    ASSERT_TRUE (manager.selectNextCollection());
    EXPECT_EQ (manager.m_currentCollection, tidal()->m_collections.front());
}

// The album panel steps only while the library has a current list or node: the page asked for at
// the last one held arrives and is shown, and the panel still stands where it was, so its next
// step moves into the new page.
TEST_F (TidalLibraryFixture, AnArrivingPageLeavesTheNavigationWhereItStood)
{
    std::vector<std::string> albums, artists;
    for (int i = 1; i <= 4; ++i)
    {
        albums.push_back (catalogueAlbumItem (i));
        artists.push_back (artistItem (i));
        mock->setList ("/v1/albums/" + std::to_string (i) + "/tracks", tracks (10 * i, 2), 10, "");
    }
    mock->setList ("/v1/featured/new/albums", albums, 2, "na");
    mock->setList ("/v1/featured/recommended/artists", artists, 2, "ra");
    // The page is in and the catalogue scanner's completion (which shows it, then reports the
    // scan done) has been handled.
    const auto pageShown = [&] (std::function<bool()> arrived)
    {
        // The scanner files under the tree lock while this waits: the test reads under it too.
        return harbell::test::pumpUntil ([&] { return manager.withTree (arrived); }, 30000) && scanSettled();
    };

    startScan();
    ASSERT_TRUE (manager.scanTidalCategory (2, -1, {}, nullptr));
    ASSERT_TRUE (scanSettled());
    auto* newAlbums = VLXPlaylistManager::findChildCollection (tidal(), "New Albums");
    ASSERT_NE (newAlbums, nullptr);
    manager.m_currentTrackList = newAlbums->m_trackLists[0];
    ASSERT_TRUE (manager.selectNextTrackList());
    startScan();
    ASSERT_TRUE (manager.selectNextTrackList()); // the last held: the next page is asked for
    ASSERT_TRUE (pageShown ([&] { return newAlbums->m_trackLists.size() == 4; }));
    EXPECT_EQ (manager.m_currentTrackList, newAlbums->m_trackLists[1]);
    ASSERT_TRUE (manager.selectNextTrackList());
    EXPECT_EQ (manager.m_currentTrackList, newAlbums->m_trackLists[2]);

    startScan();
    ASSERT_TRUE (manager.scanTidalCategory (5, -1, {}, nullptr));
    ASSERT_TRUE (scanSettled());
    auto* recommended = VLXPlaylistManager::findChildCollection (tidal(), "Recommended Artists");
    ASSERT_NE (recommended, nullptr);
    manager.m_currentCollection = recommended->m_collections[0];
    ASSERT_TRUE (manager.selectNextCollection());
    startScan();
    ASSERT_TRUE (manager.selectNextCollection());
    ASSERT_TRUE (pageShown ([&] { return recommended->m_collections.size() == 4; }));
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[1]);
    ASSERT_TRUE (manager.selectNextCollection());
    EXPECT_EQ (manager.m_currentCollection, recommended->m_collections[2]);
}

// The catalogue scanner files a page of artists into "Recommended Artists" item by item and tells
// of each one; the message thread shows the node as each report arrives (keeping the current item
// if the node holds it), and a remote's request reads the node meanwhile, or makes "Tidal" first.
// All of them find, add and read the node's children under the tree's lock, so the page is filed
// whole, once, in the reply's order.
TEST_F (TidalLibraryFixture, ArtistsFiledWhileTheirArrivingPageIsShownAndRead)
{
    constexpr int kArtists = 200;
    std::vector<std::string> artists;
    for (int i = 1; i <= kArtists; ++i)
        artists.push_back (artistItem (i));
    mock->setList ("/v1/featured/recommended/artists", artists, kArtists, "");
    const auto names = [&] (VLXPlaylistCollection* node)
    {
        std::vector<juce::String> seen;
        manager.withTree (
            [&]
            {
                for (auto* artist : node->m_collections)
                    seen.push_back (artist->Name);
            });
        return seen;
    };
    std::vector<juce::String> expected;
    for (int i = 1; i <= kArtists; ++i)
        expected.push_back ("Artist " + juce::String (i));
    // Loads the node rounds times from a thread of its own (the page has no ETag: each round asks
    // afresh, empties the node and files it again), each load started on the message thread as the
    // navigation and the page start it, while read runs over and over on another thread; returns
    // the rounds made.
    auto* scanner = workers->getEmbedded (Embedded::tidalScanner);
    const auto loadBeside = [&] (int rounds, const std::function<void()>& read)
    {
        int made = 0;
        runBeside (
            [&]
            {
                for (int round = 0; round < rounds; ++round)
                {
                    auto started = std::make_shared<std::atomic<bool>> (false);
                    juce::MessageManager::callAsync (
                        [this, started]
                        {
                            manager.scanTidalCategory (nodekind::kRecommendedArtists, -1, {}, nullptr);
                            *started = true;
                        });
                    if (! waitFor ([&] { return started->load(); }) ||
                        ! waitFor ([&] { return ! scanner->thread().isThreadRunning(); }))
                        return;
                    ++made;
                }
            },
            read);
        return made;
    };

    struct Case
    {
        const char* when;
        bool tidalMadeBefore; // else the reader makes "Tidal" while the first load looks for it
        int rounds;
    } cases[] = { { "the arriving pages are shown while a remote reads them", true, 4 },
                  { "a remote makes the category's parent", false, 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.when);
        manager.clearTidalCollections();
        if (c.tidalMadeBefore)
            tidal();
        mock->clearRequests();
        size_t seenMost = 0;
        // As a remote's page of the node: every artist's name, read under the tree lock.
        const int made = loadBeside (c.rounds,
                                     [&]
                                     {
                                         manager.withTree (
                                             [&]
                                             {
                                                 auto* shown = VLXPlaylistManager::findChildCollection (
                                                     tidal(), "Recommended Artists");
                                                 if (shown == nullptr)
                                                     return;
                                                 juce::StringArray page;
                                                 for (auto* artist : shown->m_collections)
                                                     page.add (artist->Name);
                                                 seenMost = std::max (seenMost, (size_t) page.size());
                                             });
                                     });
        ASSERT_EQ (made, c.rounds);
        ASSERT_TRUE (deliverPendingMessages());
        auto* node =
            manager.withTree ([&] { return VLXPlaylistManager::findChildCollection (tidal(), "Recommended Artists"); });
        ASSERT_NE (node, nullptr);
        EXPECT_LE (seenMost, (size_t) kArtists); // emptied before each page was filed
        EXPECT_EQ (names (node), expected);
        EXPECT_EQ (mock->requestsTo ("/v1/featured/recommended/artists").size(), (size_t) c.rounds);
    }
}

// A selected genre's "Playlists" and "Albums" children hold each of its lists once: after "Genres"
// was loaded as a category (which already fills the selected genre's children), when the same
// genre is selected again, and for a genre whose children are still empty.
TEST_F (TidalLibraryFixture, SelectedGenreHoldsEachOfItsListsOnce)
{
    constexpr int kLists = 5;
    serveGenres (kLists, 3);
    auto* genres = manager.getOrCreateCollection (tidal(), "Genres", 11);
    genres->setSelectedItem (1);
    ASSERT_TRUE (manager.loadTidalCategory (11, 0, {}));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    ASSERT_EQ (genres->m_collections.size(), 2u);

    // The names of the lists held by the genre's child under holder ("Playlists" or "Albums").
    const auto listNames = [&] (const char* holder, int genre)
    {
        std::vector<juce::String> names;
        auto* node = VLXPlaylistManager::findChildCollection (tidal(), holder);
        if (node != nullptr && (int) node->m_collections.size() > genre)
            for (auto* list : node->m_collections[(size_t) genre]->m_trackLists)
                names.push_back (list->Name);
        return names;
    };
    const auto expected = [&] (const char* prefix)
    {
        std::vector<juce::String> names;
        for (int i = 1; i <= kLists; ++i)
            names.push_back (prefix + juce::String (i));
        return names;
    };
    EXPECT_EQ (listNames ("Playlists", 1), expected ("Playlist "));
    EXPECT_EQ (listNames ("Albums", 1), expected ("Album "));
    EXPECT_TRUE (listNames ("Playlists", 0).empty());

    struct Case
    {
        const char* when;
        int genre;
        const char* path;
        size_t requests; // pages asked for each of the two lists
    } cases[] = {
        { "right after the category load", 1, "jazz", 0 },
        { "selected again", 1, "jazz", 0 },
        { "a genre not loaded yet", 0, "pop", 2 },
        { "that one selected again", 0, "pop", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.when);
        mock->clearRequests();
        genres->setSelectedItem (c.genre);
        manager.selectCollection (genres, true, false); // shown first, as the user sees it
        manager.selectCollection (genres->m_collections[(size_t) c.genre], true, false);
        auto* scanner = manager.getGenreScanner();
        ASSERT_NE (scanner, nullptr);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner->thread().isThreadRunning(); }, 30000));
        ASSERT_TRUE (deliverPendingMessages()); // its completion is handled
        EXPECT_EQ (manager.m_viewCollections.size(), 3u);
        EXPECT_EQ (listNames ("Playlists", c.genre), expected ("Playlist "));
        EXPECT_EQ (listNames ("Albums", c.genre), expected ("Album "));
        const std::string base = std::string ("/v1/genres/") + c.path;
        EXPECT_EQ (mock->requestsTo (base + "/playlists").size(), c.requests);
        EXPECT_EQ (mock->requestsTo (base + "/albums").size(), c.requests);
    }
}

// Stepping past the last list a genre's "Playlists" or "Albums" child holds asks for that genre's
// next page, into that child, without holding the message thread; the page is shown and the
// navigation goes on into it. One child was left at its first page by a "Genres" load whose next
// page failed (it has no catalogue path of its own), the other was filled a page by a remote.
TEST_F (TidalLibraryFixture, NextListOfAGenresChildAsksForThatGenresNextPage)
{
    constexpr int kLists = 5;
    serveGenres (kLists, 2);
    for (int i = 1; i <= kLists; ++i)
    {
        mock->setList ("/v1/albums/" + std::to_string (i) + "/tracks", tracks (10 * i, 2), 10, "");
        mock->setList ("/v1/playlists/pl-" + std::to_string (i) + "/tracks", tracks (10 * i, 2), 10, "");
    }
    mock->setFailingFrom ("/v1/genres/jazz/albums", 2);
    auto* genres = manager.getOrCreateCollection (tidal(), "Genres", nodekind::kGenres);
    genres->setSelectedItem (1);
    ASSERT_TRUE (manager.loadTidalCategory (nodekind::kGenres, 0, {}));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    mock->setFailingFrom ("/v1/genres/jazz/albums", -1);
    auto* playlistRoot = VLXPlaylistManager::findChildCollection (tidal(), "Playlists");
    auto* albumRoot = VLXPlaylistManager::findChildCollection (tidal(), "Albums");
    ASSERT_TRUE (playlistRoot != nullptr && albumRoot != nullptr);
    ASSERT_EQ (albumRoot->m_collections.size(), 2u);
    auto* popPlaylists = playlistRoot->m_collections[0];
    // As a remote's genre request fills it: the genre's path set, then a page.
    popPlaylists->m_tidalPath = "pop";
    ASSERT_TRUE (manager.loadGenrePlaylists (popPlaylists, 2));

    struct Case
    {
        const char* name;
        VLXPlaylistCollection* holder;
        VLXPlaylistCollection* child;
        std::string path;
        const char* prefix;
    } cases[] = {
        { "Jazz's albums, left at the first page", albumRoot, albumRoot->m_collections[1], "/v1/genres/jazz/albums",
          "Album " },
        { "Pop's playlists, a page loaded by a remote", playlistRoot, popPlaylists, "/v1/genres/pop/playlists",
          "Playlist " },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* child = c.child;
        ASSERT_EQ (child->m_trackLists.size(), 2u);
        ASSERT_EQ (child->m_totalNumberOfItems, kLists);
        manager.m_currentTrackList = child->m_trackLists[0];
        ASSERT_TRUE (manager.selectNextTrackList());
        EXPECT_EQ (manager.m_currentTrackList, child->m_trackLists[1]);

        mock->clearRequests();
        startScan();
        // Another thread holds the page loaders: the step must not wait for the load.
        std::atomic<bool> release{ false }, released{ false };
        std::promise<void> taken;
        std::thread holder (
            [&]
            {
                const CRankedLock::ScopedLockType loaders (manager.getPageLoaderLock());
                taken.set_value();
                for (int i = 0; i < 250 && ! release; ++i)
                    juce::Thread::sleep (20);
                released = true;
            });
        taken.get_future().wait();
        const bool asked = manager.selectNextTrackList();
        EXPECT_FALSE (released.load());
        EXPECT_EQ (manager.withTree ([&] { return child->m_trackLists.size(); }), 2u);
        release = true;
        holder.join();
        ASSERT_TRUE (asked);

        ASSERT_TRUE (harbell::test::pumpUntil (
            [&] { return manager.withTree ([&] { return child->m_trackLists.size() == 4; }) && doneScanning() == 1; },
            30000));
        std::vector<juce::String> names, expected;
        for (auto* list : child->m_trackLists)
            names.push_back (list->Name);
        for (int i = 1; i <= 4; ++i)
            expected.push_back (c.prefix + juce::String (i));
        EXPECT_EQ (names, expected);
        EXPECT_EQ (offsetsAt (c.path), std::vector<std::string>{ "2" });
        for (auto& seen : mock->requests())
        {
            if (seen.path.rfind ("/v1/genres", 0) == 0)
            {
                EXPECT_EQ (seen.path, c.path);
            }
        }
        EXPECT_TRUE (c.holder->m_trackLists.empty()); // the category node was not loaded instead
        // The page is shown and the navigation stands where it was, so it steps into the page.
        EXPECT_EQ (manager.m_currentTrackList, child->m_trackLists[1]);
        ASSERT_TRUE (manager.selectNextTrackList());
        EXPECT_EQ (manager.m_currentTrackList, child->m_trackLists[2]);
    }
}

// A catalogue list is loaded again only from the start once complete; an empty one asked to play
// is fetched and handed to playback when its tracks are in.
TEST_F (TidalLibraryFixture, TrackListLoadsAndPlayWhenLoaded)
{
    mock->setList ("/v1/playlists/pl-9/tracks", tracks (1, 3), 10, "");
    mock->setList ("/v1/playlists/pl-8/tracks", tracks (4, 2), 10, "");
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", 26);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Nine", 25);
    list->TidalPlaylistUuid = "pl-9";
    struct Case
    {
        int offset;
        size_t requests;
    } cases[] = { { -1, 1 }, { 5, 0 }, { 0, 1 } };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.offset);
        mock->clearRequests();
        manager.getParams()->getParam (1)->setValue (1); // a remote's load (reporting done clears it)
        manager.loadTrackList (list, false, c.offset);
        EXPECT_EQ (mock->requestsTo ("/v1/playlists/pl-9/tracks").size(), c.requests);
        EXPECT_EQ (list->getNumTracks(), 3);
    }
    // The user's own view asking again for the list just loaded does not reload it.
    manager.getParams()->getParam (1)->setValue (0);
    mock->clearRequests();
    manager.loadTrackList (list, false, 0);
    EXPECT_EQ (mock->requestsTo ("/v1/playlists/pl-9/tracks").size(), 0u);

    manager.getParams()->getParam (1)->setValue (0);
    auto* eight = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Eight", 25);
    eight->TidalPlaylistUuid = "pl-8";
    auto* scanner = workers->getEmbedded (Embedded::playlistTrackScanner);
    EXPECT_FALSE (manager.setPlayingPlaylist (eight, -1, true, false)); // nothing to play yet
    EXPECT_EQ (eight->getNumTracks(), 2);
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner->m_playWhenLoaded.load(); }));
    EXPECT_EQ (doneScanning(), 1);
}

// A list deleted while its tracks load (a remote's load on its own thread, the service slow to
// answer): nothing crashes, and the tracks go nowhere: not into the list made in its place (same
// node, name and catalogue id, most often at the same address), nor into its neighbour. One that
// stays gets them.
TEST_F (TidalLibraryFixture, TracksLoadedForAListThatWentLandInNoOtherList)
{
    Reply page = jsonReply (R"({"limit":10,"offset":0,"totalNumberOfItems":3,"items":[)" + trackJson (1) + "," +
                            trackJson (2) + "," + trackJson (3) + "]}");
    page.delayMs = 400;
    mock->setReply ("/v1/playlists/pl-9/tracks", page);
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* neighbour = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Neighbour", 25);
    neighbour->TidalPlaylistUuid = "pl-8";
    auto* scanner = workers->getEmbedded (Embedded::playlistTrackScanner);
    for (bool deleted : { false, true })
    {
        SCOPED_TRACE (deleted ? "deleted during the load" : "kept");
        auto* nine = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Nine", 25);
        nine->TidalPlaylistUuid = "pl-9";
        mock->clearRequests();
        std::atomic<bool> loaded{ false };
        std::thread request (
            [&]
            {
                manager.loadTrackList (nine, false, -1);
                loaded = true;
            });
        ASSERT_TRUE (
            harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/playlists/pl-9/tracks").empty(); }));
        CTrackList* inItsPlace = nullptr;
        bool sameAddress = false;
        if (deleted)
            manager.withTree (
                [&]
                {
                    auto& lists = myPlaylists->m_trackLists;
                    lists.erase (std::find (lists.begin(), lists.end(), nine));
                    delete nine;
                    inItsPlace = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Nine", 25);
                    inItsPlace->TidalPlaylistUuid = "pl-9";
                    sameAddress = inItsPlace == nine;
                });
        const bool ended = harbell::test::pumpUntil ([&] { return loaded.load(); }, 30000);
        request.join();
        ASSERT_TRUE (ended);
        // The scanner's end is delivered on this thread: its completion files back too.
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner->thread().isThreadRunning(); }));
        ASSERT_TRUE (deliverPendingMessages());
        manager.withTree (
            [&]
            {
                EXPECT_EQ (neighbour->getNumTracks(), 0);
                if (! deleted)
                {
                    EXPECT_EQ (nine->getNumTracks(), 3);
                    inItsPlace = nine;
                }
                else
                    EXPECT_EQ (inItsPlace->getNumTracks(), 0)
                        << (sameAddress ? "made at the deleted list's address" : "");
                auto& lists = myPlaylists->m_trackLists;
                lists.erase (std::find (lists.begin(), lists.end(), inItsPlace));
                delete inItsPlace;
            });
    }
}

// While a category family loads, a list's tracks are not asked for; once it has ended they are.
TEST_F (TidalLibraryFixture, TrackListIsNotLoadedWhileAFamilyLoads)
{
    mock->setReply ("/v1/genres", jsonReply (R"([{"name":"Pop","path":"pop"}])"));
    mock->setList ("/v1/genres/pop/playlists", { playlistItem (1) }, 10, "");
    mock->setList ("/v1/genres/pop/albums", { catalogueAlbumItem (1) }, 10, "");
    const std::string path = "/v1/playlists/pl-9/tracks";
    mock->setList (path, tracks (1, 3), 10, "");
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Nine", nodekind::kMyPlaylistsForEdits);
    list->TidalPlaylistUuid = "pl-9";

    // The genres' family waits for the page loaders, held here, so it is still loading below.
    std::atomic<bool> release{ false };
    std::promise<void> taken;
    std::thread holder (
        [&]
        {
            const CRankedLock::ScopedLockType loaders (manager.getPageLoaderLock());
            taken.set_value();
            for (int i = 0; i < 1000 && ! release; ++i)
                juce::Thread::sleep (10);
        });
    taken.get_future().wait();
    manager.loadTidalCategory (nodekind::kGenres, 0, {});
    const bool familyLoading = manager.isCategoryLoading();
    manager.loadTrackList (list, false, 0);
    const auto askedMeanwhile = mock->requestsTo (path).size();
    release = true;
    holder.join();
    EXPECT_TRUE (familyLoading);
    EXPECT_EQ (askedMeanwhile, 0u);
    EXPECT_EQ (list->getNumTracks(), 0);

    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    manager.loadTrackList (list, false, 0);
    EXPECT_EQ (mock->requestsTo (path).size(), 1u);
    EXPECT_EQ (list->getNumTracks(), 3);
}

// A playlist whose paging stopped at a page that filed nothing (its items unreadable) while the
// catalogue holds more: the load goes on once after that page, to the end, and then stops.
TEST_F (TidalLibraryFixture, TrackListLoadGoesOnPastAPageThatFiledNothing)
{
    auto items = tracks (1, 5);
    items.insert (items.end(), 5, "0");
    for (auto& item : tracks (11, 15))
        items.push_back (item);
    const std::string path = "/v1/playlists/pl-7/tracks";
    mock->setList (path, items, 5, "");
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Seven", nodekind::kMyPlaylistsForEdits);
    list->TidalPlaylistUuid = "pl-7";
    startScan();
    manager.loadTrackList (list, false, 0);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&] { return list->getNumTracks() == 20 && doneScanning() == 1 && ! manager.isTidalLoading(); }, 30000))
        << list->getNumTracks() << " " << doneScanning() << " " << ::testing::PrintToString (offsetsAt (path));
    ASSERT_TRUE (waitIdle (Embedded::playlistTrackScanner));
    // Its completion is handled: a further page would have been asked for there, by starting the
    // scanner again.
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_FALSE (workers->getEmbedded (Embedded::playlistTrackScanner)->thread().isThreadRunning());
    std::vector<juce::String> titles, expected;
    for (auto& track : list->m_tracks)
        titles.push_back (track->Title);
    for (int i : { 1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25 })
        expected.push_back ("Track " + juce::String (i));
    EXPECT_EQ (titles, expected);
    EXPECT_EQ (offsetsAt (path), (std::vector<std::string>{ "0", "5", "10", "15", "20" }));
}

// A search files one node per category under "Tidal" > "My Searches" > the text; a search of
// one category touches only that one.
TEST_F (TidalLibraryFixture, SearchFilesItsCategoriesUnderItsText)
{
    mock->setList ("/v1/search/tracks", tracks (1, 2), 10, "");
    mock->setReply ("/v1/search/artists", jsonReply (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setReply ("/v1/search/albums", jsonReply (R"({"items":[)" + catalogueAlbumItem (7) + "]}"));
    mock->setReply ("/v1/search/playlists",
                    jsonReply (R"({"items":[{"uuid":"u-1","title":"Found list","image":"aa-bb"}]})"));
    manager.getParams()->getParam (1)->setValue (1); // a remote's search: the view stays
    EXPECT_TRUE (manager.tidalSearch ("Simon & Garfunkel", {}, 0, true));
    auto* node = manager.findTidalSearch ("Simon & Garfunkel");
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->m_playlistId, 17);
    EXPECT_EQ (manager.findTidalSearch ("Simon"), nullptr);
    ASSERT_EQ (node->m_collections.size(), 3u);
    const char* names[] = { "Search Playlists", "Search Artists", "Search Albums" };
    const int kinds[] = { 21, 19, 20 };
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (node->m_collections[i]->Name, names[i]);
        EXPECT_EQ (node->m_collections[i]->m_playlistId, kinds[i]);
        EXPECT_EQ (node->m_collections[i]->SearchTerm, "Simon & Garfunkel");
    }
    EXPECT_EQ (node->m_collections[0]->m_trackLists.size(), 1u);
    EXPECT_EQ (node->m_collections[1]->m_collections.size(), 1u);
    EXPECT_EQ (node->m_collections[2]->m_trackLists.size(), 1u);
    auto* found = VLXPlaylistManager::findChildTrackList (node, "Search Tracks");
    ASSERT_NE (found, nullptr);
    EXPECT_EQ (found->getNumTracks(), 2);
    EXPECT_EQ (mock->requestsTo ("/v1/search/tracks")[0].queryValues.at ("query"), "Simon & Garfunkel");

    mock->clearRequests();
    EXPECT_TRUE (manager.tidalSearch ("Simon & Garfunkel", { 19 }, 0, true));
    EXPECT_EQ (mock->requestsTo ("/v1/search/artists").size(), 1u);
    for (auto path : { "/v1/search/albums", "/v1/search/playlists", "/v1/search/tracks" })
        EXPECT_EQ (mock->requestsTo (path).size(), 0u) << path;
    EXPECT_EQ (node->m_collections[1]->m_collections.size(), 1u); // emptied, then filled again
    EXPECT_EQ (node->m_collections[2]->m_trackLists.size(), 1u);  // not searched: kept
    EXPECT_EQ (found->getNumTracks(), 2);
}

// Further results of a search go behind what its nodes hold; the search list filed under "My
// Searches" is asked for again by its name; "My Searches" itself is shown on request; stopping a
// search forgets its scanner.
TEST_F (TidalLibraryFixture, FurtherSearchResultsAndMySearches)
{
    std::vector<std::string> artists;
    for (int i = 1; i <= 3; ++i)
        artists.push_back (artistItem (i));
    mock->setList ("/v1/search/tracks", tracks (1, 45), 10, "");
    mock->setList ("/v1/search/artists", artists, 10, "");
    mock->setList ("/v1/search/albums", {}, 10, "");
    mock->setList ("/v1/search/playlists", {}, 10, "");
    manager.getParams()->getParam (1)->setValue (1); // a remote's search: the view stays
    ASSERT_TRUE (manager.tidalSearch ("abc", {}, 0, true));
    auto* node = manager.findTidalSearch ("abc");
    ASSERT_NE (node, nullptr);
    auto* found = VLXPlaylistManager::findChildTrackList (node, "Search Tracks");
    auto* foundArtists = VLXPlaylistManager::findChildCollection (node, "Search Artists");
    ASSERT_TRUE (found != nullptr && foundArtists != nullptr);
    const int firstTracks = found->getNumTracks();
    ASSERT_GT (firstTracks, 0);
    ASSERT_LT (firstTracks, 45);
    auto firstTrack = found->m_tracks.front();
    EXPECT_EQ (foundArtists->m_collections.size(), 3u);

    mock->clearRequests();
    manager.getParams()->getParam (1)->setValue (1);
    ASSERT_TRUE (manager.tidalSearch ("abc", {}, firstTracks, true));
    EXPECT_EQ (manager.findTidalSearch ("abc"), node);
    EXPECT_EQ (found->m_tracks.front(), firstTrack); // kept, not emptied
    EXPECT_GT (found->getNumTracks(), firstTracks);
    EXPECT_EQ (found->getTrack (firstTracks)->Title, "Track " + juce::String (firstTracks + 1));
    EXPECT_EQ (mock->requestsTo ("/v1/search/tracks").at (0).queryValues.at ("offset"), std::to_string (firstTracks));
    // A node category goes on after the items it holds.
    EXPECT_EQ (foundArtists->m_collections.size(), 3u);
    EXPECT_EQ (mock->requestsTo ("/v1/search/artists").at (0).queryValues.at ("offset"), "3");

    EXPECT_NE (manager.getSearchScanner(), nullptr);
    EXPECT_TRUE (manager.killTidalSearch());
    EXPECT_EQ (manager.getSearchScanner(), nullptr);

    // Command 18 asks again for the search list filed directly under "My Searches", by its name.
    manager.getParams()->getParam (1)->setValue (0);
    auto* searches = VLXPlaylistManager::findChildCollection (tidal(), "My Searches");
    ASSERT_NE (searches, nullptr);
    mock->clearRequests();
    manager.scanTidalCategory (nodekind::kSearchTracks, 0, {}, nullptr);
    EXPECT_TRUE (mock->requests().empty()); // no such list yet
    auto* filed = VLXPlaylistManager::getOrCreateTrackList (searches, "xyz", nodekind::kSearchTracks);
    mock->setList ("/v1/search/tracks", tracks (1, 5), 10, ""); // one page: nothing further is asked
    startScan();
    manager.scanTidalCategory (nodekind::kSearchTracks, 0, {}, nullptr);
    ASSERT_TRUE (scanSettled());
    ASSERT_EQ (mock->requestsTo ("/v1/search/tracks").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/search/tracks")[0].queryValues.at ("query"), "xyz");
    EXPECT_GT (filed->getNumTracks(), 0);
    // A change message of the scanner's earlier run may be delivered while this one runs, and be
    // taken as its end (a plain scanner's every message is); the view follows with the last one.
    harbell::test::pumpUntil ([&] { return manager.m_viewTrackLists == std::vector<CTrackList*>{ filed }; }, 5000);
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*>{ filed });
    EXPECT_EQ (searches->m_trackLists, std::vector<CTrackList*>{ filed }); // not filed twice

    manager.scanTidalCategory (nodekind::kMySearches, 0, {}, nullptr);
    EXPECT_EQ (manager.m_viewCollections, std::vector<VLXPlaylistCollection*>{ searches });
}

// A remote's search is a remote's until its end, whoever clears the flag before its answers
// arrive: they are never shown, nor the artists and albums they name loaded for the view.
TEST_F (TidalLibraryFixture, ARemotesSearchStaysARemotesWhenTheFlagClearsBeforeItsAnswer)
{
    mock->setList ("/v1/search/tracks", tracks (1, 2), 10, "");
    mock->setReply ("/v1/search/artists", jsonReply (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setReply ("/v1/search/albums", jsonReply (R"({"items":[)" + catalogueAlbumItem (7) + "]}"));
    mock->setReply ("/v1/search/playlists", jsonReply (R"({"items":[]})"));
    const auto viewBefore = manager.m_viewCollections;
    const auto listsBefore = manager.m_viewTrackLists;
    startScan();
    manager.getParams()->getParam (1)->setValue (1);
    manager.tidalSearch ("late", {}, 0, false);
    auto* scanner = manager.getSearchScanner();
    ASSERT_NE (scanner, nullptr);
    // Another remote request is reported done before this search's messages are handled.
    manager.getParams()->getParam (1)->setValue (0);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner->thread().isThreadRunning(); }, 30000));
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_EQ (manager.m_viewCollections, viewBefore);
    EXPECT_EQ (manager.m_viewTrackLists, listsBefore);
    EXPECT_TRUE (mock->requestsTo ("/v1/artists/5/albums").empty());
    EXPECT_TRUE (mock->requestsTo ("/v1/albums/7/tracks").empty());
    EXPECT_EQ (doneScanning(), 1);
}

// A plain request thread's run ends with its last message, not with the first one it sends.
TEST_F (TidalLibraryFixture, APlainScannersRunIsFinishedOnlyAtItsEnd)
{
    auto slow = jsonReply (R"({"totalNumberOfItems":1,"items":[)" + trackJson (1) + "]}");
    slow.delayMs = 1500;
    mock->setReply ("/v1/featured/new/tracks", slow);
    auto* scanner = workers->getEmbedded (Embedded::tidalScanner);
    CTrackList list;
    CMirelError error;
    ASSERT_TRUE (scanner->prepareScan (&list, nullptr, {}, error, nodekind::kNewTracks, 0, false, {}));
    scanner->thread().startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/featured/new/tracks").empty(); }));
    EXPECT_FALSE (scanner->isFinished());
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner->thread().isThreadRunning(); }, 30000));
    EXPECT_TRUE (scanner->isFinished());
    EXPECT_EQ (list.getNumTracks(), 1);
}

// An album's facts fill its list; a list without an album id asks nothing. The category check
// lets every request through.
TEST_F (TidalLibraryFixture, AlbumFactsFillTheList)
{
    mock->setReply ("/v1/albums/55", jsonReply (R"({"id":55,"title":"Fifty-five","description":"About it",)"
                                                R"("numberOfTracks":7,"duration":300,"cover":"cc-dd"})"));
    CTrackList album;
    album.TidalAlbumId = "55";
    manager.loadTidalAlbumInfo (&album);
    EXPECT_EQ (album.Name, "Fifty-five");
    EXPECT_EQ (album.Description, "About it");
    EXPECT_EQ (album.m_numTracks, 7);
    EXPECT_EQ (album.m_artworkUrl, str (mock->base()) + "/images/cc/dd/320x320.jpg");

    mock->clearRequests();
    CTrackList local;
    manager.loadTidalAlbumInfo (&local);
    manager.loadTidalAlbumInfo (nullptr);
    EXPECT_TRUE (mock->requests().empty());
    EXPECT_TRUE (local.Name.isEmpty());

    for (int kind : { nodekind::kTopTracks, nodekind::kMyPlaylists, 0 })
        EXPECT_TRUE (manager.checkTidalCategory (kind, "etag", 3));
}

// The second catalogue scanner's ends: a category other than "My Playlists" asks for "My
// Playlists" when "Tidal" lacks it; that first "My Playlists" load is only noted, the view
// untouched; once noted, a category load from the start empties the view first.
TEST_F (TidalLibraryFixture, SecondCatalogueScannerLooksAfterMyPlaylists)
{
    mock->setList ("/v1/featured/top/tracks", tracks (1, 3), 10, "");
    mock->setList (kUserPath + "/playlists", { R"({"uuid":"u-1","title":"Mine"})" }, 10, "");
    mock->setList ("/v1/playlists/u-1/tracks", tracks (7, 2), 10, "");
    auto* second = workers->getEmbedded (Embedded::tidalScanner2);
    ASSERT_FALSE (manager.m_myPlaylistsShown);
    startScan();
    manager.scanTidalCategory (nodekind::kTopTracks, -1, {}, second);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return manager.m_myPlaylistsShown.load(); }, 30000));
    ASSERT_TRUE (waitIdle (Embedded::tidalScanner2));
    EXPECT_EQ (mock->requestsTo (kUserPath + "/playlists").size(), 1u);
    auto* top = VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks");
    auto* myPlaylists = VLXPlaylistManager::findChildCollection (tidal(), "My Playlists");
    ASSERT_TRUE (top != nullptr && myPlaylists != nullptr);
    EXPECT_EQ (myPlaylists->m_trackLists.size(), 1u);
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*>{ top }); // the playlists were not shown

    // A change message of the finished run delivered late (a page's message can arrive after the
    // run ended, and then reads it as finished) changes nothing: the view stays, nothing is loaded.
    mock->clearRequests();
    second->broadcaster().sendSynchronousChangeMessage();
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*>{ top });
    EXPECT_TRUE (mock->requests().empty());

    // "My Playlists" is there now: no further request for it.
    mock->clearRequests();
    startScan();
    manager.scanTidalCategory (nodekind::kTopTracks, -1, {}, second);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return doneScanning() == 1; }, 30000));
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_TRUE (mock->requestsTo (kUserPath + "/playlists").empty());

    // With "My Playlists" noted, a fresh category load starts from an empty view.
    manager.showNodes ({ myPlaylists }, {}, false, false, false);
    manager.scanTidalCategory (nodekind::kTopTracks, -1, {}, nullptr);
    EXPECT_TRUE (manager.m_viewCollections.empty());
    EXPECT_TRUE (manager.m_viewTrackLists.empty());
    ASSERT_TRUE (scanSettled());
}

// The writers' ends: a new favourite artist has "My Artists" loaded again while it is shown (alone,
// or as the second of the user's music); a removal has its category loaded again.
TEST_F (TidalLibraryFixture, WritersEndsLoadTheUsersCategoriesAgain)
{
    const std::string artistsPath = kUserPath + "/favorites/artists";
    for (auto path : { "/playlists", "/favorites/artists", "/favorites/albums", "/favorites/tracks" })
        mock->setList (kUserPath + path, {}, 10, "");
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* myArtists = manager.getOrCreateCollection (tidal(), "My Artists", nodekind::kMyArtists);
    auto* myAlbums = manager.getOrCreateCollection (tidal(), "My Albums", nodekind::kMyAlbums);
    const auto gets = [&] (const std::string& path)
    {
        size_t n = 0;
        for (auto& seen : mock->requestsTo (path))
            n += seen.method == "GET" ? 1 : 0;
        return n;
    };
    struct Case
    {
        const char* name;
        std::vector<VLXPlaylistCollection*> view;
        std::function<void()> write;
        size_t artistLoads, albumLoads;
    } cases[] = {
        { "artist added, \"My Artists\" shown", { myArtists }, [&] { manager.addArtistToMyArtists ("77"); }, 1, 0 },
        { "artist added, the user's music shown",
          { myPlaylists, myArtists, myAlbums },
          [&] { manager.addArtistToMyArtists ("78"); },
          1,
          1 },
        { "artist added, something else shown", { myAlbums }, [&] { manager.addArtistToMyArtists ("79"); }, 0, 0 },
        { "artist removed",
          {},
          [&]
          {
              auto* artist = manager.getOrCreateCollection (myArtists, "Gone", 0);
              artist->m_parent = myArtists;
              manager.removeCollectionFromMyTidal (artist);
          },
          1,
          0 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        manager.m_viewCollections = c.view;
        mock->clearRequests();
        c.write();
        ASSERT_TRUE (manager.waitForTidalWriter (10000));
        // A load that should not come is given a second to show up.
        harbell::test::pumpUntil ([&] { return gets (artistsPath) > 0; }, c.artistLoads > 0 ? 10000 : 1000);
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
        EXPECT_EQ (gets (artistsPath), c.artistLoads);
        EXPECT_EQ (gets (kUserPath + "/favorites/albums"), c.albumLoads);
    }
}

// The albums thread replaces the tracks of each favourite album that has an id and keeps the
// others; the artists thread adds the albums of each artist that has none yet.
TEST_F (TidalLibraryFixture, LoadThreadsCompleteTheFavourites)
{
    mock->setList ("/v1/albums/901/tracks", tracks (1, 3), 10, "");
    mock->setList ("/v1/artists/77/albums", { catalogueAlbumItem (1), catalogueAlbumItem (2) }, 10, "");
    auto* myAlbums = manager.getOrCreateCollection (tidal(), "My Albums", 28);
    auto* withId = VLXPlaylistManager::getOrCreateTrackList (myAlbums, "With id", 0);
    withId->TidalAlbumId = "901";
    withId->m_tracks.push_back (std::make_shared<CTrack>());
    auto* withoutId = VLXPlaylistManager::getOrCreateTrackList (myAlbums, "Without id", 0);
    withoutId->m_tracks.push_back (std::make_shared<CTrack>());
    withoutId->m_tracks.push_back (std::make_shared<CTrack>());

    auto* myArtists = manager.getOrCreateCollection (tidal(), "My Artists", 27);
    auto* fresh = manager.getOrCreateCollection (myArtists, "Fresh", 0);
    fresh->ArtistId = "77";
    auto* loaded = manager.getOrCreateCollection (myArtists, "Loaded", 0);
    loaded->ArtistId = "78";
    VLXPlaylistManager::getOrCreateTrackList (loaded, "Held album", 0);
    auto* noId = manager.getOrCreateCollection (myArtists, "No id", 0);

    auto& albums = manager.getAlbumsLoadThread();
    albums.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! albums.isThreadRunning(); }, 30000));
    EXPECT_EQ (withId->getNumTracks(), 3);
    EXPECT_EQ (withId->getTrack (0)->Title, "Track 1");
    EXPECT_EQ (withoutId->getNumTracks(), 2);

    auto& artists = manager.getArtistsLoadThread();
    artists.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! artists.isThreadRunning(); }, 30000));
    EXPECT_EQ (fresh->m_trackLists.size(), 2u);
    EXPECT_EQ (loaded->m_trackLists.size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/artists/78/albums").size(), 0u);
    // An artist without a catalogue id is not asked for (there is nothing to ask under).
    EXPECT_TRUE (noId->m_trackLists.empty());
    for (auto& seen : mock->requests())
    {
        if (seen.path.rfind ("/v1/artists/", 0) == 0)
        {
            EXPECT_EQ (seen.path, "/v1/artists/77/albums");
        }
    }

    double progress = 0;
    juce::String text;
    manager.getStatus ("tidal", progress, text);
    EXPECT_EQ (progress, 100.0);
    EXPECT_EQ (text, "Complete");
}

// Request threads the library itself never starts (the client's own artist-album scanner, its
// track remover, its stream-address scanner), run through the client: their ends are handled as
// the others' are (the remote side hears of the change).
TEST_F (TidalLibraryFixture, ThreadsTheLibraryDoesNotStartAreStillHandled)
{
    mock->setList ("/v1/artists/77/albums", { catalogueAlbumItem (1), catalogueAlbumItem (2) }, 10, "");
    mock->setReply (kUserPath + "/favorites/tracks/9", jsonReply ("{}", 200));
    VLXPlaylistCollection artist (&manager);
    artist.ArtistId = "77";
    artist.Name = "Seventy-seven";
    CTrack track;
    track.TidalId = "9";
    ChangeCounter told;
    manager.addChangeListener (&told);
    struct Case
    {
        const char* name;
        Embedded which;
        std::function<void (CLibraryTidalScanner&)> start;
        std::function<bool()> handled;
    } cases[] = {
        { "artist-album scanner", Embedded::artistAlbumScanner,
          [&] (CLibraryTidalScanner& scanner)
          {
              CMirelError error;
              scanner.prepareScan (nullptr, &artist, {}, error, -1, 0, false, {});
              scanner.thread().startThread();
          },
          // The scanner files under the tree lock: the test reads under it too.
          [&] { return doneScanning() == 1 && manager.withTree ([&] { return artist.m_trackLists.size() == 2u; }); } },
        { "track remover", Embedded::trackRemover,
          [&] (CLibraryTidalScanner& scanner)
          {
              CMirelError error;
              manager.m_myTidalChanged = true;
              manager.m_userEditsModified = 0;
              scanner.prepareRemove (CTrack::createCopy (&track), error, nodekind::kMyTracks);
              scanner.thread().startThread();
          },
          [&] { return manager.m_userEditsModified == 1 && ! manager.m_myTidalChanged; } },
        { "stream-address scanner with nothing to resolve", Embedded::streamUrlScanner,
          [&] (CLibraryTidalScanner& scanner)
          {
              CMirelError error;
              manager.m_tracksChanged = manager.m_playlistsChanged = false;
              scanner.prepareScan (nullptr, nullptr, {}, error, -1, 0, false, {});
              scanner.thread().startThread();
          },
          [&] { return manager.m_tracksChanged && manager.m_playlistsChanged; } },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startScan();
        told.count = 0;
        c.start (*workers->getEmbedded (c.which));
        EXPECT_TRUE (harbell::test::pumpUntil (c.handled, 30000));
        EXPECT_TRUE (waitIdle (c.which));
        EXPECT_TRUE (harbell::test::pumpUntil ([&] { return told.count > 0; }));
    }
    manager.removeChangeListener (&told);
}

// Loading everything runs the steps its mode names (the user's music, the catalogue's categories,
// the genres); asked to wait, it answers the load's own result once the load has ended.
TEST_F (TidalLibraryFixture, LoadingEverythingRunsTheStepsOfItsMode)
{
    for (auto* path :
         { "/playlists", "/favorites/playlists", "/favorites/tracks", "/favorites/artists", "/favorites/albums" })
        mock->setList (kUserPath + path, {}, 10, "");
    const char* albumPaths[] = { "/v1/featured/top/albums", "/v1/featured/new/albums",
                                 "/v1/featured/recommended/albums", "/v1/master/recommended/albums" };
    for (auto* path : albumPaths)
        mock->setList (path, { catalogueAlbumItem (1) }, 10, "");
    for (auto* path : { "/v1/featured/new/playlists", "/v1/featured/recommended/playlists" })
        mock->setList (path, { playlistItem (1) }, 10, "");
    for (auto* path : { "/v1/featured/top/tracks", "/v1/featured/new/tracks", "/v1/featured/recommended/tracks" })
        mock->setList (path, tracks (1, 1), 10, "");
    mock->setReply ("/v1/moods", jsonReply (R"([{"name":"Calm","path":"calm"}])"));
    mock->setReply ("/v1/genres", jsonReply (R"([{"name":"Pop","path":"pop"}])"));
    mock->setList ("/v1/genres/pop/playlists", { playlistItem (2) }, 10, "");
    mock->setList ("/v1/genres/pop/albums", { catalogueAlbumItem (2) }, 10, "");
    const auto asked = [&] (const std::string& prefix)
    {
        for (auto& seen : mock->requests())
            if (seen.path.rfind (prefix, 0) == 0)
                return true;
        return false;
    };
    struct Case
    {
        const char* name;
        int mode;
        bool myMusic, catalogue, genres;
        bool albumsFail; // every album category answers with an error
        bool answer;
    } cases[] = {
        { "mode 0", 0, true, true, true, false, true },
        { "mode 1", 1, true, true, true, false, true },
        { "mode 2: the user's music", 2, true, false, false, false, true },
        { "mode 3: the catalogue", 3, false, true, false, false, true },
        { "mode 3 whose album categories fail", 3, false, true, false, true, false },
        // Any other mode is kept as given (the thread is made with mode 1, which would add the
        // genres): the user's music only.
        { "mode 7", 7, true, false, false, false, true },
        { "mode -1", -1, true, false, false, false, true },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (auto* path : albumPaths)
            mock->setFailingFrom (path, c.albumsFail ? 0 : -1);
        mock->clearRequests();
        EXPECT_EQ (manager.loadAllFromTidal (c.mode, true), c.answer);
        // Let the completion's load threads end before the next case.
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isTidalLoading(); }, 60000));
        ASSERT_TRUE (deliverPendingMessages());
        EXPECT_EQ (asked (kUserPath + "/playlists"), c.myMusic);
        EXPECT_EQ (asked ("/v1/featured"), c.catalogue);
        EXPECT_EQ (asked ("/v1/genres"), c.genres);
    }
}

// Loading the user's own music: the load thread's end starts the artists thread, whose end starts
// the albums thread, whose end saves the catalogue part and reports it complete; each step renews
// the remote clients' stamps, and the library counts as loading until the last thread has ended.
TEST_F (TidalLibraryFixture, LoadingEverythingChainsTheLoadThreads)
{
    ASSERT_TRUE (xDisplayReady()) << "no X display: run under xvfb-run"; // the load has a progress window
    const auto favourite = [] (const std::string& item) { return R"({"created":"2020-01-01","item":)" + item + "}"; };
    mock->setList (kUserPath + "/playlists", {}, 10, "");
    mock->setList (kUserPath + "/favorites/playlists", {}, 10, "");
    mock->setList (kUserPath + "/favorites/tracks", {}, 10, "");
    mock->setList (kUserPath + "/favorites/artists", { favourite (artistItem (77)) }, 10, "");
    mock->setList (kUserPath + "/favorites/albums", { favourite (catalogueAlbumItem (901)) }, 10, "");
    mock->setList ("/v1/artists/77/albums", { catalogueAlbumItem (1), catalogueAlbumItem (2) }, 10, "");
    mock->setList ("/v1/albums/901/tracks", tracks (1, 3), 10, "");
    for (auto set : { &VLXPlaylistManager::setTracksETag, &VLXPlaylistManager::setArtistsETag,
                      &VLXPlaylistManager::setAlbumsETag })
        (manager.*set) ("0");
    manager.getArtistsLoadThread().m_scanKind = manager.getAlbumsLoadThread().m_scanKind = 0;

    EXPECT_TRUE (manager.loadAllFromTidal (2, false));
    EXPECT_TRUE (manager.isTidalLoading());
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&] { return manager.getAlbumsLoadThread().m_scanKind == 28 && ! manager.isTidalLoading(); }, 60000));
    ASSERT_TRUE (deliverPendingMessages()); // the albums thread's end is handled
    EXPECT_EQ (manager.getArtistsLoadThread().m_scanKind, 27);
    EXPECT_EQ (manager.getAlbumsLoadThread().m_scanKind, 28);
    for (auto stamp : { &VLXPlaylistManager::getTracksETag, &VLXPlaylistManager::getArtistsETag,
                        &VLXPlaylistManager::getAlbumsETag })
        EXPECT_GT ((manager.*stamp)().getLargeIntValue(), 1700000000);

    // The user's music is filed under "Tidal"; the artist got its albums, and the albums thread
    // then loaded the album again.
    EXPECT_EQ (manager.m_rootCollections.size(), 1u);
    auto* artist = VLXPlaylistManager::findChildCollection (tidal(), "My Artists");
    ASSERT_NE (artist, nullptr);
    ASSERT_EQ (artist->m_collections.size(), 1u);
    EXPECT_EQ (artist->m_collections[0]->m_trackLists.size(), 2u);
    auto* myAlbums = VLXPlaylistManager::findChildCollection (tidal(), "My Albums");
    ASSERT_NE (myAlbums, nullptr);
    ASSERT_EQ (myAlbums->m_trackLists.size(), 1u);
    EXPECT_EQ (myAlbums->m_trackLists[0]->getNumTracks(), 3);
    const auto seen = mock->requests();
    const auto lastAt = [&] (const std::string& path)
    {
        int at = -1;
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].path == path)
                at = (int) i;
        return at;
    };
    EXPECT_LT (lastAt ("/v1/artists/77/albums"), lastAt ("/v1/albums/901/tracks"));
    double progress = 0;
    juce::String text;
    EXPECT_FALSE (manager.getStatus ("tidal", progress, text));
    EXPECT_EQ (progress, 100.0);
    EXPECT_EQ (text, "Complete");
}

// The user's writes reach the service with their form fields, and the tree changes at once.
TEST_F (TidalLibraryFixture, PlaylistAndFavouriteWritesReachTheService)
{
    Reply created = jsonReply (R"({"uuid":"new-uuid","title":"x"})", 201);
    mock->setReply (kUserPath + "/playlists", created);
    mock->setReply ("/v1/playlists/new-uuid/tracks", jsonReply ("{}", 200));
    for (auto path : { "/favorites/albums", "/favorites/artists", "/favorites/tracks", "/favorites/playlists" })
        mock->setReply (kUserPath + path, jsonReply ("{}", 201));

    auto track = std::make_unique<CTrack>();
    track->TidalId = "9";
    track->Title = "Nine";
    CTrackList shown;
    shown.Name = "Shown list";
    shown.TidalPlaylistUuid = "pl-1";

    struct Case
    {
        const char* name;
        std::function<void()> write;
        std::string path;
        std::string field;
        std::string value;
    } cases[] = {
        { "new playlist", [&] { EXPECT_FALSE (manager.createTidalPlaylist (nullptr, "Road & trip", -1)); },
          kUserPath + "/playlists", "title", "Road & trip" },
        { "artist", [&] { manager.addArtistToMyArtists ("77"); }, kUserPath + "/favorites/artists", "artistId", "77" },
        { "album", [&] { manager.addAlbumToMyAlbums ("a 1"); }, kUserPath + "/favorites/albums", "albumId", "a 1" },
        { "track", [&] { manager.addTrackToMyTracks (track.get()); }, kUserPath + "/favorites/tracks", "trackId", "9" },
        { "playlist", [&] { manager.addPlaylistToMyPlaylists (&shown); }, kUserPath + "/favorites/playlists", "uuid",
          "pl-1" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->clearRequests();
        c.write();
        ASSERT_TRUE (manager.waitForTidalWriter (10000));
        const auto seen = mock->requestsTo (c.path);
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].method, "POST");
        ASSERT_EQ (seen[0].formValues.count (c.field), 1u) << seen[0].body;
        EXPECT_EQ (seen[0].formValues.at (c.field), c.value);
    }
    auto* myPlaylists = VLXPlaylistManager::findChildCollection (tidal(), "My Playlists");
    ASSERT_NE (myPlaylists, nullptr);
    auto* made = VLXPlaylistManager::findChildTrackList (myPlaylists, "Road & trip");
    ASSERT_NE (made, nullptr);
    EXPECT_EQ (made->m_playlistId, 25);
    EXPECT_EQ (made->TidalPlaylistUuid, "new-uuid");
    EXPECT_NE (VLXPlaylistManager::findChildTrackList (myPlaylists, "Shown list"), nullptr); // filed by its playlist id
    auto* myTracks = VLXPlaylistManager::findChildTrackList (tidal(), "My Tracks");
    ASSERT_NE (myTracks, nullptr);
    EXPECT_EQ (myTracks->getNumTracks(), 1);
    EXPECT_TRUE (manager.m_myTidalChanged || manager.m_myTidalCommand == 26);
}

// Remote requests add favourite playlists on their own threads while others remove playlists and
// artists of the user's collection (on the message thread, as the bridge does): each request's
// write reaches the service once, with its own playlist, and nothing a running writer reads is
// replaced under it. The service answers slowly, so writers are still running when the next
// request comes.
TEST_F (TidalLibraryFixture, ConcurrentFavouriteRequestsEachReachTheServiceOnce)
{
    auto slow = jsonReply ("{}", 201);
    slow.delayMs = 15;
    mock->setReply (kUserPath + "/favorites/playlists", slow);
    for (auto path : { "/playlists", "/favorites/artists", "/favorites/albums", "/favorites/tracks" })
        mock->setList (kUserPath + path, {}, 10, "");
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* myArtists = manager.getOrCreateCollection (tidal(), "My Artists", nodekind::kMyArtists);
    constexpr int kAdders = 4, kAddsEach = 6, kRemovals = 8;
    for (int i = 0; i < kRemovals; ++i)
    {
        VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Gone " + juce::String (i),
                                                  nodekind::kMyPlaylistsForEdits)
            ->TidalPlaylistUuid = "gone-" + juce::String (i);
        manager.getOrCreateCollection (myArtists, "Gone artist " + juce::String (i), 0);
    }
    VLXPlaylistCollection newPlaylists (&manager);
    newPlaylists.m_playlistId = nodekind::kNewPlaylists;

    // A removal as the bridge makes it: found by name on the message thread, its parent linked.
    const auto removeOnMessageThread = [&] (int i, bool artist)
    {
        juce::WaitableEvent done;
        juce::MessageManager::callAsync (
            [&, i, artist]
            {
                manager.waitForTidalThreads();
                const auto name = (artist ? "Gone artist " : "Gone ") + juce::String (i);
                if (artist)
                {
                    auto* node =
                        manager.withTree ([&] { return VLXPlaylistManager::findChildCollection (myArtists, name); });
                    if (node != nullptr)
                    {
                        node->m_parent = myArtists;
                        manager.removeCollectionFromMyTidal (node);
                    }
                }
                else
                {
                    auto* list =
                        manager.withTree ([&] { return VLXPlaylistManager::findChildTrackList (myPlaylists, name); });
                    if (list != nullptr)
                    {
                        list->m_parent = myPlaylists;
                        manager.removeTrackListFromMyTidal (list);
                    }
                }
                done.signal();
            });
        EXPECT_TRUE (done.wait (60000));
    };

    std::atomic<int> finished{ 0 };
    std::vector<std::thread> requests;
    for (int r = 0; r < kAdders; ++r)
        requests.emplace_back (
            [&, r]
            {
                for (int i = 0; i < kAddsEach; ++i)
                {
                    CTrackList shown;
                    shown.Name = "Favourite " + juce::String (r) + "-" + juce::String (i);
                    shown.TidalPlaylistUuid = "fav-" + juce::String (r) + "-" + juce::String (i);
                    shown.m_parent = &newPlaylists;
                    manager.addPlaylistToMyPlaylists (&shown);
                }
                ++finished;
            });
    for (bool artists : { false, true })
        requests.emplace_back (
            [&, artists]
            {
                for (int i = 0; i < kRemovals; ++i)
                    removeOnMessageThread (i, artists);
                ++finished;
            });
    const bool allAnswered =
        harbell::test::pumpUntil ([&] { return finished.load() == (int) requests.size(); }, 120000);
    for (auto& request : requests)
        request.join();
    ASSERT_TRUE (allAnswered);
    ASSERT_TRUE (manager.waitForTidalWriter (30000));

    std::map<std::string, int> posted;
    for (auto& seen : mock->requestsTo (kUserPath + "/favorites/playlists"))
        if (seen.method == "POST")
            ++posted[seen.formValues.count ("uuid") != 0 ? seen.formValues.at ("uuid") : std::string()];
    for (int r = 0; r < kAdders; ++r)
        for (int i = 0; i < kAddsEach; ++i)
        {
            const auto uuid = "fav-" + std::to_string (r) + "-" + std::to_string (i);
            EXPECT_EQ (posted[uuid], 1) << uuid;
        }
    EXPECT_EQ (posted.size(), (size_t) (kAdders * kAddsEach));
    manager.withTree (
        [&]
        {
            EXPECT_TRUE (myArtists->m_collections.empty());
            for (auto* list : myPlaylists->m_trackLists)
                EXPECT_FALSE (list->Name.startsWith ("Gone ")) << list->Name;
        });
}

// A playlist made with tracks: created first, then the tracks added, both on the caller's thread.
TEST_F (TidalLibraryFixture, PlaylistWithTracksIsCreatedThenFilled)
{
    mock->setReply (kUserPath + "/playlists", jsonReply (R"({"uuid":"mix-uuid","title":"Mix"})", 201));
    mock->setReply ("/v1/playlists/mix-uuid/tracks", jsonReply ("{}", 200));
    CTrack a, b;
    a.TidalId = "11";
    a.Title = "Eleven";
    b.TidalId = "22";
    b.Title = "Twenty-two";
    auto* list = manager.createTidalPlaylistWithTracks ("Mix", { &a, &b });
    ASSERT_NE (list, nullptr);
    EXPECT_EQ (list->getNumTracks(), 2);
    EXPECT_EQ (list->getTrack (1)->Title, "Twenty-two");
    EXPECT_EQ (list->TidalPlaylistUuid, "mix-uuid");
    const auto seen = mock->requests();
    std::vector<std::string> paths;
    for (auto& s : seen)
        if (s.method == "POST" && s.path != "/v1/login/username")
            paths.push_back (s.path);
    ASSERT_EQ (paths, (std::vector<std::string>{ kUserPath + "/playlists", "/v1/playlists/mix-uuid/tracks" }));
    EXPECT_EQ (mock->requestsTo ("/v1/playlists/mix-uuid/tracks")[0].formValues.at ("trackIds"), "11,22,");
}

// Playlist edits: an empty title makes nothing and the same title twice makes two lists; tracks
// added to a playlist are copied into it and sent; a favourite track added twice is held twice.
TEST_F (TidalLibraryFixture, PlaylistEditsKeepEveryCopy)
{
    mock->setReply (kUserPath + "/playlists", jsonReply (R"({"uuid":"new-uuid","title":"x"})", 201));
    mock->setReply ("/v1/playlists/mix-uuid/tracks", jsonReply ("{}", 200));
    mock->setReply (kUserPath + "/favorites/tracks", jsonReply ("{}", 201));
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);

    EXPECT_FALSE (manager.createTidalPlaylist (nullptr, {}, -1));
    ASSERT_TRUE (manager.waitForTidalWriter (10000));
    EXPECT_TRUE (myPlaylists->m_trackLists.empty());
    EXPECT_TRUE (mock->requests().empty());
    // Another thread copies "My Playlists" meanwhile, as the remote bridge does: the id the service
    // gives a new list reaches the tree's list under the tree lock (the race detector sees any other way).
    std::atomic<bool> creating{ true };
    std::thread reader (
        [&]
        {
            while (creating)
            {
                VLXPlaylistCollection copy (&manager);
                manager.withTree ([&] { return copy.copyFrom (myPlaylists); });
            }
        });
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_FALSE (manager.createTidalPlaylist (nullptr, "Twice", -1));
        EXPECT_TRUE (manager.waitForTidalWriter (10000));
    }
    creating = false;
    reader.join();
    ASSERT_EQ (myPlaylists->m_trackLists.size(), 2u);
    for (auto* list : myPlaylists->m_trackLists)
    {
        EXPECT_EQ (list->Name, "Twice");
        EXPECT_EQ (list->TidalPlaylistUuid, "new-uuid"); // the service's id, filed back
    }

    CTrackList mix;
    mix.TidalPlaylistUuid = "mix-uuid";
    CTrack a, b;
    a.TidalId = "11";
    b.TidalId = "22";
    b.Title = "Twenty-two";
    EXPECT_TRUE (manager.addTracksToTidalPlaylist (&mix, { &a, &b }, 0));
    ASSERT_EQ (mix.getNumTracks(), 2);
    EXPECT_NE (mix.getTrack (1), &b); // a copy
    EXPECT_EQ (mix.getTrack (1)->Title, "Twenty-two");
    EXPECT_TRUE (manager.m_myTidalChanged);
    const auto added = mock->requestsTo ("/v1/playlists/mix-uuid/tracks");
    ASSERT_EQ (added.size(), 1u);
    EXPECT_EQ (added[0].formValues.at ("trackIds"), "11,22,");

    for (int i = 0; i < 2; ++i)
    {
        manager.addTrackToMyTracks (&a);
        ASSERT_TRUE (manager.waitForTidalWriter (10000));
    }
    auto* myTracks = VLXPlaylistManager::findChildTrackList (tidal(), "My Tracks");
    ASSERT_NE (myTracks, nullptr);
    EXPECT_EQ (myTracks->getNumTracks(), 2);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/favorites/tracks").size(), 2u);
}

// Selecting an artist below "My Artists" loads its albums before the view changes, and only once;
// a user playlist's tracks are loaded again whenever it is shown, another list's only while it
// lacks some.
TEST_F (TidalLibraryFixture, SelectionLoadsWhatTheShownItemLacks)
{
    mock->setList ("/v1/artists/77/albums", { catalogueAlbumItem (1), catalogueAlbumItem (2) }, 10, "");
    mock->setList ("/v1/playlists/pl-9/tracks", tracks (1, 3), 10, "");
    mock->setList ("/v1/playlists/pl-8/tracks", tracks (4, 2), 10, "");
    auto* myArtists = manager.getOrCreateCollection (tidal(), "My Artists", nodekind::kMyArtists);
    auto* artist = manager.getOrCreateCollection (myArtists, "Seventy-seven", 0);
    artist->ArtistId = "77";
    artist->m_libraryLocation = 1;
    artist->m_parent = myArtists;
    myArtists->setSelectedItem (0);
    for (int i = 0; i < 2; ++i)
    {
        manager.selectCollection (artist, true, false);
        EXPECT_EQ (artist->m_trackLists.size(), 2u);
        EXPECT_EQ (myArtists->m_selectedChild, artist);
    }
    EXPECT_EQ (mock->requestsTo ("/v1/artists/77/albums").size(), 1u);

    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    struct Case
    {
        const char* name;
        const char* uuid;
        int kind;
        size_t requests;
    } cases[] = { { "a user playlist", "pl-9", nodekind::kMyPlaylistsForEdits, 1 },
                  { "a complete list", "pl-8", 0, 0 } };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto* list = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, c.name, c.kind);
        list->TidalPlaylistUuid = c.uuid;
        for (int i = 0; i < 2; ++i)
            list->m_tracks.push_back (std::make_shared<CTrack>());
        list->m_lastNumberOfItems = list->m_totalNumberOfItems = 2;
        manager.showTrackLists ({ list }, true, false, false, false);
        EXPECT_EQ (mock->requestsTo ("/v1/playlists/" + std::string (c.uuid) + "/tracks").size(), c.requests);
    }
}

// With the feature switched off nothing leaves the machine, whatever is asked.
TEST_F (TidalLibraryFixture, SwitchedOffNothingReachesTheService)
{
    CAppSettings::getInstance()->setFeatureTidalEnabled (false);
    mock->setList ("/v1/featured/top/tracks", tracks (1, 3), 10, "");
    auto* node = manager.getOrCreateCollection (tidal(), "Genres", 11);
    CTrackList list;
    list.TidalPlaylistUuid = "pl";
    list.m_playlistId = 8;
    CTrack track;
    track.TidalId = "9";
    struct Case
    {
        const char* name;
        std::function<bool()> ask; // false: the answer says nothing was loaded
    } cases[] = {
        { "category family",
          [&]
          {
              manager.requestTidalCategory (23, 0, {});
              return manager.getMultiScanner() != nullptr;
          } },
        { "one category",
          [&]
          {
              manager.scanTidalCategory (8, -1, {}, nullptr);
              return false;
          } },
        { "search", [&] { return manager.tidalSearch ("abc", {}, 0, true); } },
        { "page loader",
          [&]
          {
              manager.loadTidalTracks (&list, 10);
              return list.getNumTracks() > 0;
          } },
        { "path loader",
          [&]
          {
              manager.loadTidalGenres (node);
              return ! node->m_collections.empty();
          } },
        { "list tracks",
          [&]
          {
              manager.loadTrackList (&list, false, 0);
              return list.getNumTracks() > 0;
          } },
        { "load everything", [&] { return manager.loadAllFromTidal (2, true); } },
        { "new playlist", [&] { return manager.createTidalPlaylist (nullptr, "P", -1); } },
        { "favourite artist",
          [&]
          {
              manager.addArtistToMyArtists ("1");
              return false;
          } },
        { "favourite track",
          [&]
          {
              manager.addTrackToMyTracks (&track);
              return false;
          } },
        { "playlist with tracks",
          [&] { return manager.createTidalPlaylistWithTracks ("Q", { &track })->TidalPlaylistUuid.isNotEmpty(); } },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_FALSE (c.ask());
    }
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_TRUE (mock->requests().empty()) << mock->requests().front().path;
}

TEST_F (TidalLibraryFixture, LibraryLoadsAlbumTracksAndArtistAlbumsThroughTheClient)
{
    mock->setList ("/v1/albums/a1/tracks", { trackJson (1), trackJson (2), trackJson (3) }, 2, "");
    mock->setList ("/v1/artists/9/albums", { R"({"id":1,"title":"One"})", R"({"id":2,"title":"Two"})" }, 10, "");
    auto* settings = CAppSettings::getInstance();

    // Switched off, the catalogue is not asked even with an account stored.
    settings->setFeatureTidalEnabled (false);
    CTrackList off;
    off.TidalAlbumId = "a1";
    EXPECT_FALSE (manager.loadAlbumTracks (&off));
    VLXPlaylistCollection offArtist (&manager);
    offArtist.ArtistId = "9";
    offArtist.m_libraryLocation = 1;
    EXPECT_FALSE (manager.loadArtistAlbums (&offArtist));
    EXPECT_TRUE (mock->requests().empty());
    settings->setFeatureTidalEnabled (true);

    // The manager's own loads run here, on the message thread, synchronously.
    CTrackList album;
    album.TidalAlbumId = "a1";
    album.m_tracks.push_back (CTrackPtr (new CTrack()));
    ASSERT_TRUE (manager.loadAlbumTracks (&album));
    EXPECT_EQ (album.getNumTracks(), 3); // the old track replaced, both pages read
    EXPECT_EQ (mock->requestsTo ("/v1/albums/a1/tracks").size(), 2u);

    VLXPlaylistCollection artist (&manager);
    artist.ArtistId = "9";
    artist.m_libraryLocation = 1;
    ASSERT_TRUE (manager.loadArtistAlbums (&artist));
    ASSERT_EQ (artist.m_trackLists.size(), 2u);
    EXPECT_EQ (artist.m_trackLists[1]->TidalAlbumId, "2");
    EXPECT_TRUE (artist.m_hasItems);

    // An artist the catalogue holds no albums of is marked so, and is not asked again.
    mock->setList ("/v1/artists/8/albums", {}, 10, "");
    VLXPlaylistCollection bare (&manager);
    bare.ArtistId = "8";
    bare.m_libraryLocation = 1;
    EXPECT_TRUE (manager.loadArtistAlbums (&bare));
    EXPECT_FALSE (bare.m_hasItems);
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8/albums").size(), 1u);
    EXPECT_FALSE (manager.loadArtistAlbums (&bare));
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8/albums").size(), 1u);
    artist.m_hasItems = false; // however it got there
    mock->clearRequests();
    EXPECT_FALSE (manager.loadArtistAlbums (&artist));
    EXPECT_TRUE (mock->requests().empty());

    mock->clearRequests();
    CTrackList local;
    EXPECT_FALSE (workers->loadAlbumTracks (local, nullptr)); // no catalogue id: nothing asked
    EXPECT_TRUE (mock->requests().empty());
    settings->setTidalPassword ("wrong");
    CTrackList other;
    other.TidalAlbumId = "a1";
    EXPECT_FALSE (workers->loadAlbumTracks (other, nullptr));
    EXPECT_TRUE (mock->requestsTo ("/v1/albums/a1/tracks").empty());
}

// The second scanner's next page starts where the reply's count says; a count that would carry the
// offset past the int range ends the paging instead of asking for a wrapped page.
TEST_F (TidalLibraryFixture, NextPageOffsetPastTheIntRangeEndsThePaging)
{
    const std::string path = "/v1/featured/top/tracks";
    mock->setReply (
        path, jsonReply (R"({"limit":2147483647,"totalNumberOfItems":2147483647,"items":[)" + trackJson (1) + "]}"));
    auto* second = workers->getEmbedded (Embedded::tidalScanner2);
    ASSERT_TRUE (manager.scanTidalCategory (8, -1, {}, second));
    // Its completion asks for the user's playlists after it has decided on the next page.
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&]
        {
            for (const auto& seen : mock->requests())
                if (seen.path.rfind (kUserPath, 0) == 0)
                    return true;
            return false;
        },
        30000));
    ASSERT_TRUE (waitIdle (Embedded::tidalScanner2));
    auto* top = VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks");
    ASSERT_NE (top, nullptr);
    EXPECT_EQ (top->m_lastNumberOfItems, std::numeric_limits<int>::max());
    EXPECT_EQ (offsetsAt (path), std::vector<std::string>{ "0" });
}

// Adding a catalogue playlist to a local playlist: its tracks are fetched first, then they go, as
// copies, to the local playlist and to the user's streaming playlist of the same name (made on the
// service the first time, added to the next time).
TEST_F (TidalLibraryFixture, AddingCatalogueTracksToAPlaylistLoadsThemAndSendsThemToTheService)
{
    mock->setList ("/v1/playlists/pl-9/tracks", tracks (1, 3), 10, "");
    mock->setReply (kUserPath + "/playlists", jsonReply (R"({"uuid":"road-uuid","title":"Road"})", 201));
    mock->setReply ("/v1/playlists/road-uuid/tracks", jsonReply ("{}", 200));
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    auto* nine = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Nine", nodekind::kMyPlaylistsForEdits);
    nine->TidalPlaylistUuid = "pl-9";
    auto* localPlaylists =
        manager.getOrCreateCollection (manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                       "Local Playlists", nodekind::kLocalPlaylists);
    auto* road = VLXPlaylistManager::getOrCreateTrackList (localPlaylists, "Road", nodekind::kLocalPlaylists);
    for (int round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE (round);
        int failed = 99;
        manager.addTrackToPlaylist (road->m_uuid.toString(), nine->m_uuid.toString(), failed);
        EXPECT_EQ (failed, 0);
        EXPECT_EQ (nine->getNumTracks(), 3); // loaded before its tracks were collected
        ASSERT_EQ (road->getNumTracks(), 3 * round);
        EXPECT_EQ (road->getTrack (3 * round - 1)->TidalId, "3");
        EXPECT_NE (road->getTrack (0), nine->getTrack (0)); // copies
    }
    EXPECT_GE (mock->requestsTo ("/v1/playlists/pl-9/tracks").size(), 1u);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/playlists").size(), 1u); // made once
    const auto added = mock->requestsTo ("/v1/playlists/road-uuid/tracks");
    ASSERT_EQ (added.size(), 2u);
    EXPECT_EQ (added[0].formValues.at ("trackIds"), "1,2,3,");
    EXPECT_EQ (added[1].formValues.at ("trackIds"), "1,2,3,");
    auto* streamed = VLXPlaylistManager::findChildTrackList (myPlaylists, "Road");
    ASSERT_NE (streamed, nullptr);
    EXPECT_EQ (streamed->TidalPlaylistUuid, "road-uuid");
    EXPECT_EQ (streamed->getNumTracks(), 6);
}

// A streaming playlist that leaves the tree while tracks are being sent to it gets nothing filed
// afterwards (the writer worked on a copy); one that stays gets the tracks.
TEST_F (TidalLibraryFixture, TracksSentToAPlaylistThatWentAreNotFiledIntoIt)
{
    auto slow = jsonReply ("{}", 200);
    slow.delayMs = 400;
    mock->setReply ("/v1/playlists/mix-uuid/tracks", slow);
    auto* myPlaylists = manager.getOrCreateCollection (tidal(), "My Playlists", nodekind::kMyPlaylists);
    CTrack a;
    a.TidalId = "11";
    for (bool removed : { false, true })
    {
        SCOPED_TRACE (removed);
        auto* mix = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Mix", nodekind::kMyPlaylistsForEdits);
        mix->TidalPlaylistUuid = "mix-uuid";
        const auto before = mock->requestsTo ("/v1/playlists/mix-uuid/tracks").size();
        std::thread writer ([&] { manager.addTracksToTidalPlaylist (mix, { &a }, 0); });
        ASSERT_TRUE (harbell::test::pumpUntil (
            [&] { return mock->requestsTo ("/v1/playlists/mix-uuid/tracks").size() > before; }));
        if (removed)
            manager.withTree (
                [&]
                {
                    auto& lists = myPlaylists->m_trackLists;
                    lists.erase (std::find (lists.begin(), lists.end(), mix));
                    delete mix;
                });
        writer.join();
        manager.withTree (
            [&]
            {
                EXPECT_EQ (manager.holdsTrackList (mix), ! removed);
                if (! removed)
                {
                    EXPECT_EQ (mix->getNumTracks(), 1);
                    auto& lists = myPlaylists->m_trackLists;
                    lists.erase (std::find (lists.begin(), lists.end(), mix));
                    delete mix;
                }
            });
    }
}

namespace
{
/** The catalogue nodes a restart reads from the cache file: "Top Tracks" (kind, ETag, and each
    track's id, title, address and location) and "Top Albums" (its ETag and each album's id), one
    line each. */
std::vector<std::string> catalogueAfterRestart()
{
    VLXPlaylistManager restarted;
    std::vector<std::string> lines;
    if (! restarted.loadFromFile ("tidal", -1))
        lines.push_back ("not read");
    restarted.withTree (
        [&]
        {
            VLXPlaylistCollection* tidal = nullptr;
            for (auto* root : restarted.m_rootCollections)
                if (root->Name == "Tidal")
                    tidal = root;
            if (tidal == nullptr)
                return;
            if (auto* top = VLXPlaylistManager::findChildTrackList (tidal, "Top Tracks"))
            {
                lines.push_back ("Top Tracks " + std::to_string (top->m_playlistId) + " " +
                                 top->TidalETag.toStdString());
                for (auto& t : top->m_tracks)
                    lines.push_back (
                        (t->TidalId + " " + t->Title + " " + t->File + " " + juce::String (t->m_libraryLocation))
                            .toStdString());
            }
            if (auto* albums = VLXPlaylistManager::findChildCollection (tidal, "Top Albums"))
            {
                lines.push_back ("Top Albums " + std::to_string (albums->m_playlistId) + " " +
                                 albums->m_tidalETag1.toStdString());
                for (auto* album : albums->m_trackLists)
                    lines.push_back ((album->Name + " " + album->TidalAlbumId).toStdString());
            }
        });
    restarted.shutdown ("all", false);
    return lines;
}
} // namespace

// The catalogue's part of the library is kept between runs: after category loads the saver
// writes the catalogue nodes (their ETags, ids and tracks) and a restart reads them back; the
// catalogue's own saver does the same and lowers the catalogue's unsaved flag.
TEST_F (TidalLibraryFixture, TheCatalogueSaverKeepsTheCatalogueNodesForTheNextRun)
{
    const juce::File cache (VLXPlaylistManager::getCacheFilePath ("tidal"));
    cache.deleteFile();
    mock->setList ("/v1/featured/top/tracks", tracks (1, 3), 10, "tt-9");
    mock->setList ("/v1/featured/top/albums", { catalogueAlbumItem (4) }, 10, "ta-9");
    for (int command : { 8, 9 })
    {
        startScan();
        ASSERT_TRUE (manager.scanTidalCategory (command, -1, {}, nullptr));
        ASSERT_TRUE (scanSettled());
    }
    EXPECT_TRUE (manager.m_tidalChanged.load()); // the loads are not on disk yet
    const auto firstAddress = manager.withTree (
        [&]
        { return VLXPlaylistManager::findChildTrackList (tidal(), "Top Tracks")->getTrack (0)->File.toStdString(); });

    // The library's saver, asked for the catalogue.
    manager.saveBySource ("tidal");
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.hasUnsavedChanges(); }));
    EXPECT_FALSE (manager.m_tidalChanged.load());
    ASSERT_TRUE (cache.existsAsFile());
    auto reread = catalogueAfterRestart();
    ASSERT_EQ (reread.size(), 6u) << ::testing::PrintToString (reread);
    EXPECT_EQ (reread[0], "Top Tracks 8 tt-9");
    EXPECT_EQ (reread[1], "1 Track 1 " + firstAddress + " 1");
    EXPECT_EQ (reread[2].substr (0, 8), "2 Track ");
    EXPECT_EQ (reread[4], "Top Albums 9 ta-9");
    EXPECT_EQ (reread[5], "Album 4 4");

    // The catalogue's own saver (its callers hold the tree lock): the same file, the flag lowered.
    cache.deleteFile();
    manager.m_tidalChanged = true;
    manager.withTree ([&] { manager.saveTidalCache(); });
    EXPECT_FALSE (manager.m_tidalChanged.load());
    ASSERT_TRUE (cache.existsAsFile());
    EXPECT_EQ (catalogueAfterRestart(), reread);
}
