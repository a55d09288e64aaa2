/*
 * Runs the scanner's searches against the mock server and checks three things: the request that
 * was sent, what was filed from the reply, and m_lastScanOk. A test sets the reply for a path,
 * calls a search with a node or track list as its target, then reads that target and the mock's
 * request log. The scanner lives for a whole test, so m_lastScanOk carries over from one search to
 * the next and is set to true before a failure is checked. The last test calls run() itself to
 * show a scan that was asked to stop.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;
} // namespace

// Gives each test a logged-in scanner, an empty node to search into and an empty request log.
class TidalSearchFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        // A fatal failure here makes the test framework skip the test body, so no search runs
        // without a session.
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        // Holds the characters that have a meaning of their own in a URL: sent raw, the & would
        // end the value after "Simon " and the # would cut off the rest of the address.
        scanner.m_searchText = "Simon & Garfunkel =+%#";
        // Drops the login request, so the log starts with the test's own requests.
        mock->clearRequests();
    }

    CVLXTrackScannerTidal scanner{ nullptr };
    VLXPlaylistCollection node{ nullptr };
};

TEST_F (TidalSearchFixture, SearchTextReachesTheServerWholeAndOffsetMinusOneBecomesZero)
{
    struct Case
    {
        const char* path;
        std::function<void()> search;
    } cases[] = {
        { "/v1/search/artists", [&] { scanner.searchArtists (&node); } },
        { "/v1/search/albums", [&] { scanner.searchAlbums (&node); } },
        { "/v1/search/playlists", [&] { scanner.searchPlaylists (&node); } },
        { "/v1/search/genres", [&] { scanner.searchGenres (&node); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        mock->clearRequests();
        mock->setReply (c.path, jsonReply (R"({"limit":10,"totalNumberOfItems":0,"items":[]})"));
        // Set again for each row, because the search before has turned it into 0.
        node.m_scannerOffset = -1;
        // A stored ETag is what could make a request conditional; the header count below shows
        // that a search ignores it.
        node.m_tidalETag1 = "stored";
        c.search();
        EXPECT_TRUE (scanner.m_lastScanOk);
        EXPECT_EQ (node.m_scannerOffset, 0);
        const auto seen = mock->requestsTo (c.path);
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].queryValues.at ("query"), "Simon & Garfunkel =+%#");
        EXPECT_EQ (seen[0].queryValues.at ("offset"), "0");
        EXPECT_EQ (seen[0].queryValues.at ("countryCode"), "GB");
        EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u); // a search is never conditional
    }
    CTrackList tracks;
    tracks.m_scannerOffset = -1;
    // The list gets the same ETag as the server's reply, so the two tracks filed below show that a
    // match does not keep the reply from being read.
    mock->setList ("/v1/search/tracks", { trackJson (1), trackJson (2) }, 10, "never-sent");
    tracks.TidalETag = "never-sent";
    scanner.searchTracks (&tracks);
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (tracks.getNumTracks(), 2);
    EXPECT_EQ (tracks.m_scannerOffset, 0);
    EXPECT_EQ (mock->requestsTo ("/v1/search/tracks").at (0).queryValues.at ("query"), "Simon & Garfunkel =+%#");
}

TEST_F (TidalSearchFixture, AlbumAndArtistHitsTakeTheLaterImageKey)
{
    // The first hit has its cover before its image and the third the other way round, so the key
    // that stands later in the object gives the picture. Each dash of the id becomes a slash:
    // "i-1" ends up as i/1.
    mock->setReply ("/v1/search/albums",
                    jsonReply (R"({"totalNumberOfItems":3,"limit":10,"items":[)"
                               R"({"id":1,"title":"One","cover":"c-1","image":"i-1","numberOfTracks":9,"duration":99,)"
                               R"("description":"d","artist":{"name":"Band","id":7}},)"
                               R"({"id":2,"cover":"c-2"},null,)"
                               R"({"id":3,"title":"Three","image":"i-3","cover":"c-3"}]})"));
    scanner.searchAlbums (&node);
    EXPECT_TRUE (scanner.m_lastScanOk);
    // The total is the server's figure and stays 3, although only two lists are filed.
    EXPECT_EQ (node.m_totalNumberOfItems, 3);
    EXPECT_EQ (node.m_lastNumberOfItems, 10);
    ASSERT_EQ (node.m_trackLists.size(), 2u); // the hit without a title is skipped
    const auto* one = node.m_trackLists[0];
    EXPECT_EQ (one->m_artworkUrl, str (mock->base()) + "/images/i/1/320x320.jpg");
    EXPECT_EQ (one->TidalAlbumId, "1");
    EXPECT_EQ (one->Artist, "Band");
    EXPECT_EQ (one->m_tidalArtistId, "7");
    EXPECT_EQ (one->m_numTracks, 9);
    EXPECT_EQ (one->m_duration, 99);
    EXPECT_EQ (one->m_playlistId, 0);
    EXPECT_EQ (one->m_libraryLocation, 1);
    // Index 1 is the third hit, since the two entries before it were left out.
    EXPECT_EQ (node.m_trackLists[1]->m_artworkUrl, str (mock->base()) + "/images/c/3/320x320.jpg");

    VLXPlaylistCollection artists (nullptr);
    // The artist with an empty name is dropped, which leaves one collection.
    mock->setReply ("/v1/search/artists",
                    jsonReply (R"({"items":[{"id":5,"name":"Five","picture":"p-5"},{"id":6,"name":""}]})"));
    scanner.searchArtists (&artists);
    ASSERT_EQ (artists.m_collections.size(), 1u);
    EXPECT_EQ (artists.m_collections[0]->m_artworkUrl, str (mock->base()) + "/images/p/5/320x214.jpg");
    EXPECT_EQ (artists.m_collections[0]->ArtistId, "5");
}

TEST_F (TidalSearchFixture, SearchingAgainAppendsListsButNotArtists)
{
    VLXPlaylistCollection artists (nullptr);
    mock->setReply ("/v1/search/artists", jsonReply (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setReply ("/v1/search/playlists", jsonReply (R"({"items":[{"uuid":"u-1","title":"Empty art","image":""},)"
                                                       R"({"uuid":"u-2","title":"No art key","numberOfTracks":4},)"
                                                       R"({"uuid":"u-3","title":"Art","image":"aa-bb"}]})"));
    node.m_playlistId = kTidalSearchPlaylists;
    // Missing artwork is reported only on stderr. Nothing between here and the end of the capture
    // can leave the test early, so the stream is always given back.
    testing::internal::CaptureStderr();
    for (int run = 0; run < 2; ++run)
    {
        scanner.searchArtists (&artists);
        scanner.searchPlaylists (&node);
    }
    const auto trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ (artists.m_collections.size(), 1u);
    // Three playlists in each of two runs. The artist is found again on the second run, the
    // playlists are appended once more.
    ASSERT_EQ (node.m_trackLists.size(), 6u);
    // Only an image key that is present but empty is traced; a hit without the key gets no artwork
    // and no message.
    EXPECT_NE (trace.find ("No artwork for Empty art"), std::string::npos);
    EXPECT_EQ (trace.find ("No artwork for No art key"), std::string::npos);
    EXPECT_TRUE (node.m_trackLists[0]->m_artworkUrl.isEmpty());
    EXPECT_TRUE (node.m_trackLists[1]->m_artworkUrl.isEmpty());
    EXPECT_EQ (node.m_trackLists[2]->m_artworkUrl, str (mock->base()) + "/images/aa/bb/320x214.jpg");
    EXPECT_EQ (node.m_trackLists[2]->TidalPlaylistUuid, "u-3");
    EXPECT_EQ (node.m_trackLists[2]->m_playlistId, kTidalSearchPlaylists);
    EXPECT_EQ (node.m_trackLists[1]->m_numTracks, 4);
}

TEST_F (TidalSearchFixture, GenreHitNeedsUuidAndPathAndHoldsItsFirstPlaylistPage)
{
    // Only the first hit has both a uuid and a path; the other two lack one each.
    mock->setReply ("/v1/search/genres",
                    jsonReply (R"({"items":[{"uuid":"g1","path":"Jazz","name":"Jazz","description":"cool"},)"
                               R"({"uuid":"g2","name":"No path"},{"path":"Rock","name":"No uuid"}]})"));
    // The third playlist has no title and is not filed, so the genre ends up with a total of 3 but
    // two lists.
    mock->setList ("/v1/genres/Jazz/playlists",
                   { R"({"uuid":"j1","title":"Jazz one","numberOfTracks":7,"duration":70})",
                     R"({"uuid":"j2","title":"Jazz two"})", R"({"uuid":"j3"})" },
                   10, "");
    // The lists inside the genre take over this id from the node, as checked below.
    node.m_playlistId = kTidalSearchGenres;
    scanner.searchGenres (&node);
    EXPECT_TRUE (scanner.m_lastScanOk);
    // The hit without a uuid is dropped before its playlists are asked for, so it costs no
    // request.
    EXPECT_EQ (mock->requestsTo ("/v1/genres/Rock/playlists").size(), 0u);
    ASSERT_EQ (node.m_collections.size(), 1u);
    const auto* genre = node.m_collections[0];
    EXPECT_EQ (genre->Name, "Jazz");
    EXPECT_EQ (genre->Description, "cool");
    EXPECT_EQ (genre->m_totalNumberOfItems, 3);
    ASSERT_EQ (genre->m_trackLists.size(), 2u);
    EXPECT_EQ (genre->m_trackLists[0]->TidalPlaylistUuid, "j1");
    EXPECT_EQ (genre->m_trackLists[0]->m_playlistId, kTidalSearchGenres);
    // A genre item without its counts takes the previous item's.
    EXPECT_EQ (genre->m_trackLists[1]->m_numTracks, 7);
    EXPECT_EQ (genre->m_trackLists[1]->m_duration, 70);
}

TEST_F (TidalSearchFixture, FailedSearchesFileNothing)
{
    // One list is there beforehand, so a size of 1 shows that a failed search neither adds to the
    // node nor empties it.
    node.m_trackLists.push_back (new CTrackList());
    // The first reply has a well-formed empty item list, so only its error status tells it from a
    // search without hits.
    struct Case
    {
        const char* name;
        Reply reply;
    } cases[] = {
        { "expired session", jsonReply (R"({"status":401,"userMessage":"Session expired","items":[]})", 401) },
        { "not JSON", jsonReply ("<html>busy</html>") },
        { "not modified", jsonReply ("", 304) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->setReply ("/v1/search/albums", c.reply);
        // Set to true each time, so that the false below comes from this search and not from the
        // row before.
        scanner.m_lastScanOk = true;
        scanner.searchAlbums (&node);
        EXPECT_FALSE (scanner.m_lastScanOk);
        EXPECT_EQ (node.m_trackLists.size(), 1u);
    }
    mock->setReply ("/v1/search/albums", jsonReply (R"([1,2])"));
    scanner.searchAlbums (&node);
    EXPECT_TRUE (scanner.m_lastScanOk); // a reply that is no list is an empty one
    EXPECT_EQ (node.m_trackLists.size(), 1u);

    // From here on requests no longer reach the mock, so this case comes last.
    pointAtClosedPort();
    CTrackList tracks;
    scanner.m_lastScanOk = true;
    scanner.searchTracks (&tracks);
    EXPECT_FALSE (scanner.m_lastScanOk);
}

TEST_F (TidalSearchFixture, StopDuringTheItemsClearsTheNodesETag)
{
    std::string items;
    for (int i = 0; i < 40; ++i)
        items += (i ? "," : "") + std::string (R"({"id":)") + std::to_string (i) + R"(,"name":"A)" +
                 std::to_string (i) + "\"}";
    mock->setReply ("/v1/search/artists", jsonReply (R"({"items":[)" + items + "]}"));
    node.m_tidalETag1 = "e";
    scanner.setScanTarget (nullptr, &node, kTidalSearchArtists, 0, {});
    scanner.m_searchText = "x";
    // run() is called directly on the test's thread, because startThread() would reset the exit
    // flag and the request to stop would be lost.
    scanner.signalThreadShouldExit(); // asked to stop before the reply is read
    scanner.run();
    EXPECT_FALSE (scanner.m_lastScanOk);
    // A kept ETag would stand for a reply that was never fully filed: 40 artists were sent and the
    // node holds none.
    EXPECT_TRUE (node.m_tidalETag1.isEmpty());
    EXPECT_TRUE (node.m_collections.empty());
}
