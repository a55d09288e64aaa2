/*
 * Checks the genre and mood commands and the single album and artist lookups against canned
 * replies. Some tests run the scanner on its own thread while the message loop is pumped, because
 * a first page is emptied on the message thread; others call a load method directly with a later
 * offset, where nothing is emptied. Besides the nodes' contents they watch three signals: the
 * scanner's m_lastScanOk flag, its change messages and the status sink's count of modifications.
 * The sink is shared with the scanner thread, hence its atomic counter.
 */
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"

#include <atomic>
#include <thread>

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;

// Wraps the tag in the quotes an ETag header carries, so tests can compare with the bare text; an
// empty tag sends no header at all.
Reply body (const std::string& text, const std::string& etag = {})
{
    Reply reply;
    reply.body = text;
    if (! etag.empty())
        reply.headers.push_back ({ "ETag", "\"" + etag + "\"" });
    return reply;
}

// Counts only the modified reports and ignores status changes.
struct ModifiedSink : CTidalStatusSink
{
    std::atomic<int> modified{ 0 };
    void setTidalStatus (bool, double, const juce::String&) override {}
    void setTidalModified() override { ++modified; }
};
} // namespace

class TidalGenreMoodFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        mock->clearRequests();
        // Registered after the login, so nothing the login may report is counted.
        setTidalStatusSink (&sink);
    }
    void TearDown() override
    {
        // The sink is a member of the fixture, so it is unregistered before it is destroyed.
        setTidalStatusSink (nullptr);
        TidalFixture::TearDown();
    }

    // Passes -1 so that the target node's own offset decides the page; path names the genre for
    // the commands that need one.
    void runCommand (int command, VLXPlaylistCollection& target, const juce::String& path = {})
    {
        scanner.setScanTarget (nullptr, &target, command, -1, path);
        scanner.startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));
    }

    ModifiedSink sink;
    CVLXTrackScannerTidal scanner{ nullptr };
    VLXPlaylistCollection node{ nullptr };
};

TEST_F (TidalGenreMoodFixture, GenreListIsRebuiltOnAFirstPage)
{
    // This old child must be gone afterwards: the reply yields 2 collections, and 3 would mean the
    // first page did not empty the node.
    node.m_collections.push_back (new VLXPlaylistCollection (nullptr));
    // Four entries give two children. The nameless one and the null are skipped, while the one
    // without a path is kept with an empty path.
    mock->setReply ("/v1/genres", body (R"([{"name":"Pop","path":"Pop","image":"aa-bb","description":"d"},)"
                                        R"({"path":"nameless"},null,{"name":"Pathless"}])",
                                        "gen-1"));
    runCommand (kTidalGenres, node);
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (node.m_tidalETag1, "gen-1");
    ASSERT_EQ (node.m_collections.size(), 2u);
    EXPECT_EQ (node.m_collections[0]->Name, "Pop");
    EXPECT_EQ (node.m_collections[0]->m_tidalPath, "Pop");
    EXPECT_EQ (node.m_collections[0]->m_artworkUrl, str (mock->base()) + "/images/aa/bb/220x146.jpg");
    EXPECT_EQ (node.m_collections[0]->m_playlistId, 0);
    EXPECT_TRUE (node.m_collections[1]->m_tidalPath.isEmpty());
    EXPECT_EQ (sink.modified, 0);
}

TEST_F (TidalGenreMoodFixture, GenreAlbumsAndPlaylistsPages)
{
    // The three entries cover the picture choice and the title rule: cover alone is used, image
    // wins when both are there, and id 3 has no title and adds no list. The total of 9 is taken
    // from the reply, not from the lists made.
    mock->setReply ("/v1/genres/Jazz/albums",
                    body (R"({"totalNumberOfItems":9,"limit":10,"items":[{"id":1,"title":"Cover only","cover":"c-1"},)"
                          R"({"id":2,"title":"Both","cover":"c-2","image":"i-2"},{"id":3}]})"));
    runCommand (kTidalGenreAlbums, node, "Jazz");
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (node.m_trackLists.size(), 2u);
    EXPECT_EQ (node.m_trackLists[0]->m_artworkUrl, str (mock->base()) + "/images/c/1/160x160.jpg");
    EXPECT_EQ (node.m_trackLists[1]->m_artworkUrl, str (mock->base()) + "/images/i/2/160x160.jpg");
    EXPECT_EQ (node.m_trackLists[0]->m_playlistId, 0);
    EXPECT_EQ (node.m_totalNumberOfItems, 9);
    EXPECT_EQ (sink.modified, 1);

    VLXPlaylistCollection playlists (nullptr);
    playlists.m_playlistId = kTidalGenrePlaylists;
    mock->setReply ("/v1/genres/Jazz/playlists", body (R"({"items":[{"uuid":"u","title":"T","image":"aa"}]})"));
    runCommand (kTidalGenrePlaylists, playlists, "Jazz");
    ASSERT_EQ (playlists.m_trackLists.size(), 1u);
    EXPECT_EQ (playlists.m_trackLists[0]->m_playlistId, kTidalGenrePlaylists);
    EXPECT_EQ (playlists.m_trackLists[0]->TidalPlaylistUuid, "u");

    // Each case gives the flag before and after the call and how many modified reports it adds.
    // Only an items array that is present but empty clears the flag; replies lacking items leave
    // it alone, which is why both starting values are tried.
    struct Case
    {
        const char* reply;
        bool flagBefore;
        bool flagAfter;
        int modifiedAdded;
    } cases[] = {
        { R"({"items":[]})", true, false, 1 },  // empty array: failure, still reported
        { R"({"limit":10})", true, true, 0 },   // no items: the flag as it was
        { R"({"limit":10})", false, false, 0 }, //
        { R"({"status":500})", true, true, 0 }, // an object without items
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reply);
        mock->setReply ("/v1/genres/Jazz/albums", body (c.reply));
        node.m_scannerOffset = 5; // a later page: the node keeps what it holds
        scanner.setScanTarget (nullptr, &node, kTidalGenreAlbums, 5, "Jazz");
        scanner.m_lastScanOk = c.flagBefore;
        const int before = sink.modified;
        // Called on the test's own thread, which works because a later page does not have to wait
        // for the message thread to empty the node.
        scanner.loadGenreAlbums (&node);
        EXPECT_EQ (scanner.m_lastScanOk, c.flagAfter);
        // The sink keeps counting across the cases, so only the difference belongs to this one.
        EXPECT_EQ (sink.modified - before, c.modifiedAdded);
        EXPECT_EQ (node.m_trackLists.size(), 2u);
    }
}

TEST_F (TidalGenreMoodFixture, MoodsAreFoundByEscapedNameAndOnlyTheAskedOneIsLoaded)
{
    // The moods reply below has no ETag, so this one stays on the node and is the one the unloaded
    // mood ends up with.
    node.m_tidalETag1 = "moods-tag";
    // Names are stored escaped, so the plain "&" here must match the "&amp;" of the name asked for
    // below.
    mock->setReply ("/v1/moods", body (R"([{"name":"Rock & Roll","path":"rock","image":"rr"},)"
                                       R"({"name":"Calm","path":"calm"}])"));
    // Pages of 2: the first brings r1 and r2, the second only r3 and r4 without titles.
    mock->setList ("/v1/moods/rock/playlists",
                   { R"({"uuid":"r1","title":"One","image":"aa-bb"})", R"({"uuid":"r2","title":"Two"})",
                     R"({"uuid":"r3"})", R"({"uuid":"r4"})" },
                   2, "rock-tag");
    // The second run finds the mood already filled and tagged. It must send one conditional
    // request and leave the same two lists, not add them again.
    for (int run = 0; run < 2; ++run)
    {
        SCOPED_TRACE (run);
        scanner.setScanTarget (nullptr, &node, kTidalMoods, 0, "Rock &amp; Roll");
        scanner.m_deepScan = false;
        scanner.startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));
        EXPECT_TRUE (scanner.m_lastScanOk);
        ASSERT_EQ (node.m_collections.size(), 2u);
        auto* rock = node.m_collections[0];
        EXPECT_EQ (rock->Name, "Rock &amp; Roll");
        // The second page adds nothing (its items lack titles): the paging ends there.
        ASSERT_EQ (rock->m_trackLists.size(), 2u);
        EXPECT_EQ (rock->m_trackLists[0]->m_artworkUrl, str (mock->base()) + "/images/aa/bb/640x428.jpg");
        // The second playlist has no image of its own and takes the one before it.
        EXPECT_EQ (rock->m_trackLists[1]->m_artworkUrl, rock->m_trackLists[0]->m_artworkUrl);
        EXPECT_EQ (rock->m_trackLists[0]->TidalETag, "rock-tag");
        EXPECT_EQ (rock->m_tidalETag1, "rock-tag");
        auto* calm = node.m_collections[1];
        EXPECT_EQ (calm->m_tidalETag1, "moods-tag"); // made without its playlists
        EXPECT_TRUE (calm->m_trackLists.empty());
    }
    EXPECT_TRUE (mock->requestsTo ("/v1/moods/calm/playlists").empty());
    const auto pages = mock->requestsTo ("/v1/moods/rock/playlists");
    ASSERT_EQ (pages.size(), 3u); // two pages, then one conditional request that is not modified
    EXPECT_EQ (pages[1].queryValues.at ("offset"), "2");
    EXPECT_EQ (pages[2].headers.at ("if-none-match"), "\"rock-tag\"");
}

TEST_F (TidalGenreMoodFixture, AlbumAndArtistFacts)
{
    CTrackList album;
    // The request uses this id; the first argument of loadAlbumInfo has no effect on the path.
    album.TidalAlbumId = "42";
    // One held track shows the emptying: getNumTracks() falls to 0, while m_numTracks becomes the
    // 11 the reply states.
    album.m_tracks.push_back (CTrackPtr (new CTrack()));
    mock->setReply ("/v1/albums/42",
                    body (R"({"id":42,"title":"Facts","description":"about","numberOfTracks":11,"cover":"cc-dd"})"));
    scanner.loadAlbumInfo ("ignored", nullptr); // a null list is ignored
    // A first page empties the album's tracks on the message thread: the request runs elsewhere.
    std::atomic<bool> loaded{ false };
    std::thread worker (
        [&]
        {
            scanner.loadAlbumInfo ("ignored", &album);
            loaded = true;
        });
    // The album is read once the worker is done with it (it fills it on its own thread).
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return loaded.load(); }));
    worker.join();
    EXPECT_EQ (album.Name, "Facts");
    EXPECT_EQ (album.getNumTracks(), 0);
    EXPECT_EQ (album.m_numTracks, 11);
    EXPECT_EQ (album.m_totalNumberOfItems, 11);
    EXPECT_EQ (album.Description, "about");
    EXPECT_EQ (album.m_artworkUrl, str (mock->base()) + "/images/cc/dd/320x320.jpg");
    EXPECT_TRUE (scanner.m_lastScanOk);

    VLXPlaylistCollection artist (nullptr);
    artist.ArtistId = "8";
    artist.m_scannerOffset = 1; // not a first page: nothing emptied
    artist.m_trackLists.push_back (new CTrackList());
    // With both pictures present the image wins here.
    mock->setReply ("/v1/artists/8", body (R"({"name":"Eight","picture":"p-8","image":"i-8","description":"bio"})"));
    scanner.loadArtistInfo ({}, &artist);
    EXPECT_EQ (artist.Name, "Eight");
    EXPECT_EQ (artist.m_artworkUrl, str (mock->base()) + "/images/i/8/320x214.jpg");
    EXPECT_EQ (artist.Description, "bio");
    EXPECT_EQ (artist.m_trackLists.size(), 1u);
    EXPECT_EQ (sink.modified, 0);
    // Both ask with the node's paging offset, as every catalogue request does.
    ASSERT_EQ (mock->requestsTo ("/v1/albums/42").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/albums/42")[0].queryValues.at ("offset"), "0");
    ASSERT_EQ (mock->requestsTo ("/v1/artists/8").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8")[0].queryValues.at ("offset"), "1");
}

TEST_F (TidalGenreMoodFixture, AGenrePageThatIsNoObjectFilesNothingAndTellsNothing)
{
    node.m_trackLists.push_back (new CTrackList());
    node.m_scannerOffset = 1; // a later page: nothing is emptied
    ChangeCounter changes;
    scanner.addChangeListener (&changes);
    // Both replies are valid JSON but arrays, one filled and one empty, where an object with items
    // is expected.
    for (const char* reply : { "[1,2]", "[]" })
    {
        SCOPED_TRACE (reply);
        mock->setReply ("/v1/genres/pop/playlists", body (reply));
        changes.count = 0;
        scanner.m_lastScanOk = true;
        scanner.setScanTarget (nullptr, &node, 12, 1, "pop");
        scanner.loadGenrePlaylists (&node);
        // Change messages are delivered asynchronously, so any that are pending must be handed out
        // before a count of 0 means anything.
        ASSERT_TRUE (deliverPendingMessages());
        EXPECT_EQ (changes.count, 0);
        EXPECT_TRUE (scanner.m_lastScanOk); // unchanged
        EXPECT_EQ (node.m_trackLists.size(), 1u);
        EXPECT_EQ (sink.modified, 0);
    }
    // The counter is local and the scanner outlives it, so it has to be removed before the test
    // ends.
    scanner.removeChangeListener (&changes);
}
