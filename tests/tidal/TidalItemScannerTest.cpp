/*
 * Checks the scanners that read a whole item: a playlist's or album's tracks, an artist's albums
 * followed by the top tracks, and the genre pages. A test fills a list or collection by hand,
 * prepares a scanner with it, runs the scanner's thread and compares the item with the requests
 * the mock logged. Many cases turn on the ETag the item holds and on how much it already holds,
 * since both decide whether a page is asked for, kept or read again. A first page is emptied on
 * the message thread, so the loop must be pumped while the scanner runs; one test withholds this
 * on purpose.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXPlaylistTrackScannerTidal.h"

#include <mutex>

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;

// The ids run from first to first + count - 1, so tracks (3, 300) gives 300, 301 and 302.
std::vector<std::string> tracks (int count, int first = 1)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back (trackJson (first + i));
    return out;
}

Reply body (const std::string& text)
{
    Reply reply;
    reply.body = text;
    return reply;
}

/** Runs a scanner on its own thread while the message loop empties first pages. */
void runScan (CVLXTrackScannerTidal& scanner)
{
    // An ASSERT in a helper leaves only the helper, so after a time-out the calling test still
    // goes on to its own checks.
    scanner.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }, 30000));
}
} // namespace

class TidalItemScannerFixture : public TidalFixture
{
protected:
    // Takes a list or a collection and passes null for the other. Requests made while preparing
    // are dropped, so the counts in the tests begin with the scan itself.
    void prepare (CVLXTrackScannerTidal& scanner, CTrackList* list, VLXPlaylistCollection* collection)
    {
        CMirelError error;
        ASSERT_TRUE (scanner.prepareScan (list, collection, {}, error, -1, 0, false, {}));
        mock->clearRequests();
    }
};

TEST_F (TidalItemScannerFixture, PlaylistPagesUntilFullAndAlwaysAsksConditionally)
{
    // 250 tracks in pages of 100 arrive as 100, 100 and 50, hence three requests at offsets 0, 100
    // and 200.
    mock->setList ("/v1/playlists/pl-1/tracks", tracks (250), 100, "pl-tag");
    CTrackList list;
    list.TidalPlaylistUuid = "pl-1";
    CVLXPlaylistTrackScannerTidal scanner (nullptr);
    prepare (scanner, &list, nullptr);
    runScan (scanner);
    EXPECT_TRUE (scanner.m_scanFinished);
    EXPECT_EQ (list.getNumTracks(), 250);
    auto seen = mock->requestsTo ("/v1/playlists/pl-1/tracks");
    ASSERT_EQ (seen.size(), 3u);
    const char* offsets[] = { "0", "100", "200" };
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ (seen[i].queryValues.at ("offset"), offsets[i]);
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u); // nothing held yet
    // The first page stored the tag in the list, so the next one is sent with it and still brings
    // its tracks.
    EXPECT_EQ (seen[1].headers.at ("if-none-match"), "\"pl-tag\"");
    EXPECT_EQ (list.TidalETag, "pl-tag");

    // Again from the start: the server's 304 keeps the list; one request.
    mock->clearRequests();
    // Setting the offset back makes the new scanner start over instead of continuing behind track
    // 250.
    list.m_scannerOffset = 0;
    CVLXPlaylistTrackScannerTidal again (nullptr);
    prepare (again, &list, nullptr);
    runScan (again);
    EXPECT_EQ (again.m_resultCode, 304);
    EXPECT_EQ (list.getNumTracks(), 250);
    EXPECT_EQ (mock->requestsTo ("/v1/playlists/pl-1/tracks").size(), 1u);
}

TEST_F (TidalItemScannerFixture, ChangedListHoldingAPageOrMoreIsReadToItsEnd)
{
    // The list held a full page (or more) under an older ETag: the first page of the changed list
    // empties it and fills it again with as many tracks, which is not the end of the paging.
    struct Case
    {
        const char* name;
        bool album;
        int heldBefore;
    } cases[] = { { "playlist holding one page", false, 100 },
                  { "playlist holding two pages", false, 200 },
                  { "album holding one page", true, 100 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::string path = c.album ? "/v1/albums/al-9/tracks" : "/v1/playlists/pl-9/tracks";
        // The ids start at 1000 and the tag differs from the one the list holds, so the reply
        // counts as a changed list.
        mock->setList (path, tracks (250, 1000), 100, "new-tag");
        CTrackList list;
        if (c.album)
            list.TidalAlbumId = "al-9";
        else
            list.TidalPlaylistUuid = "pl-9";
        list.TidalETag = "old-tag";
        // Blank tracks stand for the old content. With 100 held, the new first page leaves the
        // count at 100 again, which must not be taken for a page that brought nothing.
        for (int i = 0; i < c.heldBefore; ++i)
            list.m_tracks.push_back (CTrackPtr (new CTrack()));
        CVLXPlaylistTrackScannerTidal scanner (nullptr);
        prepare (scanner, &list, nullptr);
        runScan (scanner);
        // The old tracks are replaced, not added to: 350 or 450 here would mean that the first
        // page did not empty the list.
        EXPECT_EQ (list.getNumTracks(), 250);
        EXPECT_EQ (mock->requestsTo (path).size(), 3u);
        EXPECT_EQ (list.TidalETag, "new-tag");
    }
}

TEST_F (TidalItemScannerFixture, ChangedArtistReadsEveryAlbumPageAndEveryTopTrackPage)
{
    // The artist node held as many albums, and "Top Tracks" as many tracks, as one page brings.
    mock->setList ("/v1/artists/8/albums",
                   { R"({"id":1,"title":"A"})", R"({"id":2,"title":"B"})", R"({"id":3,"title":"C"})",
                     R"({"id":4,"title":"D"})", R"({"id":5,"title":"E"})" },
                   2, "new-artist-tag");
    mock->setList ("/v1/artists/8/toptracks", tracks (5, 500), 2, "new-top-tag");
    VLXPlaylistCollection artist (nullptr);
    artist.ArtistId = "8";
    artist.m_tidalETag1 = "old-artist-tag";
    // Two old lists match the page size of 2, so the count is the same before and after the first
    // page. Five albums then need 2 + 2 + 1, three requests.
    for (const char* name : { "Old 1", "Old 2" })
    {
        auto* held = new CTrackList();
        held->Name = name;
        artist.m_trackLists.push_back (held);
    }
    {
        CVLXArtistAlbumScannerTidal scanner (nullptr);
        prepare (scanner, nullptr, &artist);
        runScan (scanner);
    }
    ASSERT_EQ (artist.m_trackLists.size(), 5u);
    EXPECT_EQ (artist.m_trackLists[4]->Name, "E");
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8/albums").size(), 3u);

    // Its albums all held, the "Top Tracks" list the manager made holds one page of older tracks.
    auto* top = new CTrackList();
    // The name is what sets this list apart from the album lists in the same node. Its two blank
    // tracks again equal one page, and five new tracks need three requests.
    top->Name = "Top Tracks";
    top->TidalETag = "old-top-tag";
    top->m_tracks.push_back (CTrackPtr (new CTrack()));
    top->m_tracks.push_back (CTrackPtr (new CTrack()));
    artist.m_trackLists.push_back (top);
    // Offset and total both say 5, so no album is left to read and the scan goes on to the top
    // tracks.
    artist.m_scannerOffset = 5;
    artist.m_totalNumberOfItems = 5;
    CVLXArtistAlbumScannerTidal withTop (nullptr);
    prepare (withTop, nullptr, &artist);
    runScan (withTop);
    EXPECT_EQ (top->getNumTracks(), 5);
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8/toptracks").size(), 3u);
}

TEST_F (TidalItemScannerFixture, ARunStoppedWhileWaitingForItsListToBeEmptiedLeavesItAlone)
{
    // The message loop is not run until the scanner has ended: its request for an emptied list
    // waits, is stopped, and gives the list up. The list (a scratch node in the program, gone by
    // then) must not be emptied later by a message still queued for it.
    mock->setList ("/v1/playlists/pl-3/tracks", tracks (3, 300), 100, "new-tag");
    CTrackList list;
    list.TidalPlaylistUuid = "pl-3";
    // A tag unlike the served one makes the reply a changed list, which is what leads the scanner
    // to ask for the emptying.
    list.TidalETag = "old-tag";
    list.m_tracks.push_back (CTrackPtr (new CTrack()));
    list.m_tracks.push_back (CTrackPtr (new CTrack()));
    CVLXPlaylistTrackScannerTidal scanner (nullptr);
    prepare (scanner, &list, nullptr);
    // Started directly because runScan would pump the message loop and so let the list be emptied.
    scanner.startThread();
    // Waits until the request for the emptying is pending, so that the stop below meets the
    // scanner in that wait and not earlier.
    ASSERT_TRUE (waitFor ([&] { return scanner.isUpdatePending(); }));
    ASSERT_TRUE (scanner.isThreadRunning()); // waiting for the message thread to empty the list
    scanner.signalThreadShouldExit();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    EXPECT_FALSE (scanner.m_lastScanOk);
    // Only now do queued messages run. One that still reached the list would empty it, and the 2
    // tracks below would be gone.
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_EQ (list.getNumTracks(), 2);
    EXPECT_TRUE (list.TidalETag.isEmpty()); // the next first page is not conditional
}

TEST_F (TidalItemScannerFixture, AStoppedScannerGivesUpARequestTheServerDoesNotAnswer)
{
    // The server took the request and stays silent for longer than any time-out of the exchange:
    // stopping the scanner (as its owner's destructor and the quit do) ends the request.
    auto silent = body (R"({"totalNumberOfItems":0,"items":[]})");
    // The reply is held back for 60 seconds while the stop gets 3, so the thread can end in time
    // only by abandoning the exchange.
    silent.delayMs = 60000;
    mock->setReply ("/v1/playlists/slow/tracks", silent);
    CTrackList list;
    list.TidalPlaylistUuid = "slow";
    CVLXPlaylistTrackScannerTidal scanner (nullptr);
    prepare (scanner, &list, nullptr);
    scanner.startThread();
    // The stop must come while the exchange is under way, so the test first waits until the mock
    // has logged the request.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/playlists/slow/tracks").empty(); }));
    scanner.signalThreadShouldExit();
    EXPECT_TRUE (scanner.waitForThreadToExit (3000));
    EXPECT_FALSE (scanner.m_lastScanOk);
}

TEST_F (TidalItemScannerFixture, AlbumIsNeverConditionalButASameETagMeansUnchanged)
{
    // The served tag equals the one the list holds, but the content differs: three tracks against
    // one blank. A count of 1 afterwards proves that the list was not filled again.
    mock->setList ("/v1/albums/al-1/tracks", tracks (3), 10, "al-tag");
    CTrackList list;
    list.TidalAlbumId = "al-1";
    list.TidalETag = "al-tag";
    list.m_tracks.push_back (CTrackPtr (new CTrack()));
    CVLXPlaylistTrackScannerTidal scanner (nullptr);
    prepare (scanner, &list, nullptr);
    runScan (scanner);
    // The request carried no condition, so this code is the scanner's own conclusion from the
    // equal tags and not the server's answer.
    EXPECT_EQ (scanner.m_resultCode, 304);
    EXPECT_EQ (list.getNumTracks(), 1);
    const auto seen = mock->requestsTo ("/v1/albums/al-1/tracks");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u);
}

TEST_F (TidalItemScannerFixture, EmptyAlbumIsReplacedByTheArtistsAlbumOfTheSameName)
{
    mock->setReply ("/v1/albums/gone/tracks", body (R"({"totalNumberOfItems":0,"items":[]})"));
    // Three candidates for an empty album named "Blue": the first has another name, the second is
    // the empty album itself, and only the third has the name under a different id.
    mock->setList (
        "/v1/artists/77/albums",
        { R"({"id":"other","title":"Other"})", R"({"id":"gone","title":"Blue"})", R"({"id":"found","title":"Blue"})" },
        10, "");
    mock->setList ("/v1/albums/found/tracks", tracks (3), 10, "");
    // The kind of the collection holding the list decides. Under kTidalFavoriteAlbums the album
    // stays as it is, and the artist's albums are not even requested.
    struct Case
    {
        const char* name;
        int holderKind;
        const char* expectedId;
        int expectedTracks;
    } cases[] = {
        { "any album list", 0, "found", 3 },
        { "under My Albums", kTidalFavoriteAlbums, "gone", 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->clearRequests();
        VLXPlaylistCollection holder (nullptr);
        holder.m_playlistId = c.holderKind;
        CTrackList list;
        // The scanner reaches the holder's kind through this link, so it is set by hand here.
        list.m_parent = &holder;
        list.Name = "Blue";
        list.TidalAlbumId = "gone";
        list.m_tidalArtistId = "77";
        list.m_numTracks = 9;
        CVLXPlaylistTrackScannerTidal scanner (nullptr);
        prepare (scanner, &list, nullptr);
        runScan (scanner);
        EXPECT_EQ (list.TidalAlbumId, c.expectedId);
        EXPECT_EQ (list.getNumTracks(), c.expectedTracks);
        // The stated number of tracks follows the replacement, from 9 to 3, but an album that
        // stays empty keeps its 9.
        EXPECT_EQ (list.m_numTracks, c.expectedTracks == 0 ? 9 : c.expectedTracks);
        EXPECT_EQ (mock->requestsTo ("/v1/artists/77/albums").size(), c.holderKind == 0 ? 1u : 0u);
    }
}

TEST_F (TidalItemScannerFixture, ArtistAlbumsThenTopTracks)
{
    // Only the second album has a cover, which lets the test tell an inherited picture from an
    // album's own. Three albums in pages of 2 need two requests.
    mock->setList ("/v1/artists/5/albums",
                   { R"({"id":1,"title":"First","numberOfTracks":10})", R"({"id":2,"title":"Second","cover":"cc-2"})",
                     R"({"id":3,"title":"Third"})" },
                   2, "ar-tag");
    mock->setList ("/v1/artists/5/toptracks", tracks (4), 10, "");
    // Both rounds first read the albums into a fresh node. The first round then adds the extra
    // list and scans again; the second checks the albums and that no top tracks were requested
    // without such a list.
    for (bool withTopTracks : { true, false })
    {
        SCOPED_TRACE (withTopTracks ? "with Top Tracks" : "albums only");
        mock->clearRequests();
        VLXPlaylistCollection artist (nullptr);
        artist.ArtistId = "5";
        artist.m_artworkUrl = "artist-picture";
        artist.Description = "bio";
        CTrackList* top = nullptr;
        CVLXArtistAlbumScannerTidal scanner (nullptr);
        prepare (scanner, nullptr, &artist);
        runScan (scanner);
        if (withTopTracks)
        {
            // A later page keeps the node (and the "Top Tracks" list the manager made in it).
            top = new CTrackList();
            top->Name = "Top Tracks";
            artist.m_trackLists.push_back (top);
            // Marks all three albums as held, so the second scan has only the top tracks left.
            artist.m_scannerOffset = 3;
            artist.m_totalNumberOfItems = 3;
            mock->clearRequests();
            CVLXArtistAlbumScannerTidal withTop (nullptr);
            prepare (withTop, nullptr, &artist);
            runScan (withTop);
            const auto seen = mock->requestsTo ("/v1/artists/5/toptracks");
            ASSERT_EQ (seen.size(), 1u);
            // The top tracks are paged by their own list, so they start at 0 although the node's
            // offset is 3.
            EXPECT_EQ (seen[0].queryValues.at ("offset"), "0");
            EXPECT_EQ (seen[0].queryValues.at ("countryCode"), "GB");
            EXPECT_FALSE (seen[0].queryValues.at ("token").empty());
            EXPECT_EQ (top->getNumTracks(), 4);
            continue;
        }
        EXPECT_TRUE (scanner.m_scanFinished);
        ASSERT_EQ (artist.m_trackLists.size(), 3u);
        EXPECT_EQ (mock->requestsTo ("/v1/artists/5/albums").size(), 2u);
        EXPECT_EQ (mock->requestsTo ("/v1/artists/5/albums")[1].queryValues.at ("filter"), "ALBUMS");
        // An album without its own picture takes the one before it; the first the artist's.
        EXPECT_EQ (artist.m_trackLists[0]->m_artworkUrl, "artist-picture");
        // The third album shows the second's cover, not the artist's picture.
        EXPECT_EQ (artist.m_trackLists[2]->m_artworkUrl, str (mock->base()) + "/images/cc/2/160x160.jpg");
        EXPECT_EQ (artist.m_trackLists[0]->Description, "bio");
        EXPECT_EQ (artist.m_trackLists[0]->m_numTracks, 10);
        // The node ends up with the id of the last album read.
        EXPECT_EQ (artist.m_tidalUuid, "3");
        EXPECT_TRUE (mock->requestsTo ("/v1/artists/5/toptracks").empty());
    }

    mock->setReply ("/v1/artists/6/albums", body (R"({"totalNumberOfItems":0,"items":[]})"));
    VLXPlaylistCollection empty (nullptr);
    empty.ArtistId = "6";
    CVLXArtistAlbumScannerTidal scanner (nullptr);
    prepare (scanner, nullptr, &empty);
    runScan (scanner);
    EXPECT_FALSE (empty.m_hasItems);
}

TEST_F (TidalItemScannerFixture, GenreScannerWithoutSelectionRequestsNothingButReportsStatus)
{
    // Records the order of the busy reports. They arrive on the scanner's thread, hence the lock.
    struct Sink : CTidalStatusSink
    {
        std::mutex lock;
        std::vector<bool> busy;
        void setTidalStatus (bool b, double, const juce::String&) override
        {
            const std::lock_guard<std::mutex> guard (lock);
            busy.push_back (b);
        }
    } sink;
    setTidalStatusSink (&sink);
    VLXPlaylistCollection genres (nullptr), playlists (nullptr), albums (nullptr);
    playlists.m_playlistId = kTidalGenrePlaylists;
    // The three nodes get an equal "Jazz" child. The selection is made in the genres node, while
    // the results are filed in the children of the other two.
    for (auto* node : { &genres, &playlists, &albums })
    {
        auto* child = new VLXPlaylistCollection (nullptr);
        child->Name = "Jazz";
        child->m_tidalPath = "Jazz";
        node->m_collections.push_back (child);
    }
    std::vector<VLXPlaylistCollection*> collections{ &genres, &playlists, &albums };
    mock->setList ("/v1/genres/Jazz/playlists", { R"({"uuid":"p","title":"P"})" }, 10, "");
    // A page size of 1 makes the two albums take two requests, so the count below also shows that
    // the paging goes on.
    mock->setList ("/v1/genres/Jazz/albums", { R"({"id":"a","title":"A"})", R"({"id":"b","title":"B"})" }, 1, "");
    // With -1 nothing is selected and no album page is requested, yet the status must still go to
    // busy once and back.
    for (int selected : { -1, 0 })
    {
        SCOPED_TRACE (selected);
        sink.busy.clear();
        mock->clearRequests();
        genres.setSelectedItem (selected);
        CVLXGenreScanner scanner (nullptr, &collections, 0, 0, {}, nullptr);
        runScan (scanner);
        EXPECT_TRUE (scanner.m_scanFinished);
        // Read without the lock because runScan returns after the scanner's thread has ended.
        EXPECT_EQ (sink.busy, (std::vector<bool>{ true, false }));
        const auto albumPages = mock->requestsTo ("/v1/genres/Jazz/albums");
        EXPECT_EQ (albumPages.size(), selected < 0 ? 0u : 2u);
    }
    EXPECT_EQ (playlists.m_collections[0]->m_trackLists.size(), 1u);
    EXPECT_EQ (albums.m_collections[0]->m_trackLists.size(), 2u);
    // The sink is local to this test and must be unregistered before it goes out of scope.
    setTidalStatusSink (nullptr);
}
