/*
 * Runs the catalogue scanner against a mock service and checks what its replies leave in a
 * collection node: track lists for albums and playlists, child collections for artists, and paging
 * state and ETags on the node itself. A test stores a reply under a path, starts the scanner
 * thread through the fixture and pumps the message loop until the thread ends. It then reads the
 * node and the requests the mock logged. The last test calls the list builders directly, without
 * the thread.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"

namespace
{
// The cover carries dashes that the artwork address turns into slashes: "aa-bb-1" is expected as
// /images/aa/bb/1/. Without a title the entry must yield no list.
std::string albumJson (int id, bool withTitle = true)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + (withTitle ? R"(,"title":"Album )" + n + "\"" : std::string()) +
           R"(,"description":"d","numberOfTracks":12,"duration":3600,"cover":"aa-bb-)" + n +
           R"(","artist":{"name":"Artist","id":77}})";
}

std::string playlistJson (int id, bool withImage = true)
{
    const auto n = std::to_string (id);
    return R"({"uuid":"pl-)" + n + R"(","title":"Playlist )" + n + R"(","numberOfTracks":5,"duration":900)" +
           (withImage ? R"(,"image":"cc-dd-)" + n + "\"" : std::string()) + "}";
}

// Holds both an "image" and a later "picture" with different texts, so the artwork address shows
// which of the two the scanner took.
std::string artistJson (int id, const std::string& name)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + R"(,"name":")" + name + R"(","image":"first-)" + n + R"(","picture":"ee-ff-)" + n + "\"}";
}
} // namespace

class TidalCollectionFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        // The login talks to the same mock; its requests are dropped so that the tests count only
        // those of their own scans.
        mock->clearRequests();
    }

    void runCommand (int command)
    {
        // The target has to be set before the thread starts. With -1 as the offset the scan
        // continues from the node's own m_scannerOffset, which is how a second call asks for the
        // next page.
        scanner.setScanTarget (nullptr, &node, command, -1, {});
        scanner.startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));
    }

    CVLXTrackScannerTidal scanner{ nullptr };
    VLXPlaylistCollection node{ nullptr };
};

TEST_F (TidalCollectionFixture, AlbumPagesFillTheNodeAndAdvanceItsOffset)
{
    std::vector<std::string> albums;
    for (int i = 1; i <= 60; ++i)
        albums.push_back (albumJson (i));
    // The untitled entry takes a place in the first page of 50: albums 1 to 3, this one, then 4 to
    // 49. That gives 49 lists, and the offset counts lists held, not entries received.
    albums.insert (albums.begin() + 3, albumJson (999, false)); // no title: no list
    mock->setList ("/v1/featured/new/albums", albums, 50, "al-1", "etag");
    runCommand (kTidalNewAlbums);
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (node.m_trackLists.size(), 49u);
    EXPECT_EQ (node.m_scannerOffset, 49);
    EXPECT_EQ (node.m_tidalETag1, "al-1");
    const auto* first = node.m_trackLists[0];
    EXPECT_EQ (first->Name, "Album 1");
    EXPECT_EQ (first->TidalAlbumId, "1");
    EXPECT_EQ (first->m_artworkUrl, str (mock->base()) + "/images/aa/bb/1/320x320.jpg");
    EXPECT_EQ (first->m_numTracks, 12);
    EXPECT_EQ (first->m_duration, 3600);
    EXPECT_EQ (first->Artist, "Artist");
    EXPECT_EQ (first->m_tidalArtistId, "77");
    EXPECT_EQ (first->m_playlistId, 0); // albums keep 0
    EXPECT_EQ (first->m_libraryLocation, 1);

    runCommand (kTidalNewAlbums); // offset 49 from the node: not conditional, nothing emptied
    EXPECT_EQ (node.m_lastNumberOfItems, 100);
    // Entry 49 of the served list is album 49, which the first page already brought. The check
    // therefore ties the offset to the lists held instead of to a fixed number.
    EXPECT_EQ (node.m_scannerOffset, (int) node.m_trackLists.size());
    EXPECT_EQ (node.m_playlistId, kTidalNewAlbums);
    const auto seen = mock->requestsTo ("/v1/featured/new/albums");
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].queryValues.at ("offset"), "49");
    EXPECT_EQ (seen[1].headers.count ("if-none-match"), 0u);
}

TEST_F (TidalCollectionFixture, PlaylistsTakeTheNodesKindAndEmptyPageEndsPaging)
{
    node.m_playlistId = kTidalRecommendedPlaylists;
    // Capturing starts before the scan because the second playlist has no image, which must leave
    // a trace and an empty artwork address.
    testing::internal::CaptureStderr();
    mock->setList ("/v1/featured/recommended/playlists", { playlistJson (1), playlistJson (2, false) }, 10, "");
    runCommand (kTidalRecommendedPlaylists);
    const auto trace = testing::internal::GetCapturedStderr();
    EXPECT_NE (trace.find ("Bad Image!"), std::string::npos);
    ASSERT_EQ (node.m_trackLists.size(), 2u);
    EXPECT_EQ (node.m_trackLists[0]->m_playlistId, kTidalRecommendedPlaylists);
    EXPECT_EQ (node.m_trackLists[0]->TidalPlaylistUuid, "pl-1");
    EXPECT_EQ (node.m_trackLists[0]->m_artworkUrl, str (mock->base()) + "/images/cc/dd/1/320x214.jpg");
    EXPECT_TRUE (node.m_trackLists[1]->m_artworkUrl.isEmpty());

    // With two lists held this is a later page. An empty one sets the total to the 2 items held,
    // so there is nothing further to ask for.
    node.m_scannerOffset = 2;
    mock->setList ("/v1/featured/recommended/playlists", {}, 10, "");
    runCommand (kTidalRecommendedPlaylists);
    EXPECT_EQ (node.m_totalNumberOfItems, 2);
}

TEST_F (TidalCollectionFixture, ArtistsAreFoundOrAddedOnceWithTheLaterPicture)
{
    // The third entry repeats id 1 under another name; artists are matched by id, so two
    // collections result and the first keeps its name.
    mock->setList ("/v1/featured/recommended/artists",
                   { artistJson (1, "One"), artistJson (2, "Two"), artistJson (1, "Again") }, 10, "ar-1");
    runCommand (kTidalRecommendedArtists);
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (node.m_collections.size(), 2u);
    EXPECT_EQ (node.m_collections[0]->Name, "One"); // not updated by the later element
    EXPECT_EQ (node.m_collections[0]->ArtistId, "1");
    EXPECT_EQ (node.m_collections[0]->m_artworkUrl, str (mock->base()) + "/images/ee/ff/1/220x146.jpg");

    VLXPlaylistCollection* out = nullptr;
    EXPECT_TRUE (scanner.findOrAddArtist ("2", "Other", "x", "", 0, 0, &node, &out));
    EXPECT_EQ (out, node.m_collections[1]);
    EXPECT_EQ (out->Name, "Two");
    VLXPlaylistCollection* held = node.m_collections[0];
    EXPECT_TRUE (scanner.findOrAddArtist ("2", "Other", "x", "", 0, 0, &node, &held));
    EXPECT_EQ (held, node.m_collections[0]); // given only when the out argument holds null
}

TEST_F (TidalCollectionFixture, ErrorReplyLeavesTheNodeAsItWas)
{
    // A list and an ETag are put in by hand, so that a failed scan which emptied or retagged the
    // node would show.
    node.m_trackLists.push_back (new CTrackList());
    node.m_tidalETag1 = "kept";
    harbell::mocks::LoopbackHttpServer::Reply error;
    error.status = 503;
    error.body = R"({"status":503,"userMessage":"Service unavailable"})";
    mock->setReply ("/v1/featured/top/albums", error);
    runCommand (kTidalTopAlbums);
    EXPECT_FALSE (scanner.m_lastScanOk);
    EXPECT_EQ (node.m_trackLists.size(), 1u);
    EXPECT_EQ (node.m_tidalETag1, "kept");
}

TEST_F (TidalCollectionFixture, BuildersCheckTheListingFirst)
{
    harbell::mocks::LoopbackHttpServer::Reply listing;
    // The quotes belong to the header's syntax; the list must store the bare pe.
    listing.headers.push_back ({ "Etag", "\"pe\"" });
    // An empty items array is enough for a list to be added; the later reply without any items
    // member returns true as well but adds nothing.
    listing.body = R"({"items":[]})";
    mock->setReply ("/v1/playlists/u1/tracks", listing);
    EXPECT_TRUE (scanner.addPlaylist ("u1", "P", "art", "desc", 3, 60, &node, 26));
    ASSERT_EQ (node.m_trackLists.size(), 1u);
    EXPECT_EQ (node.m_trackLists[0]->TidalETag, "pe");
    EXPECT_EQ (node.m_trackLists[0]->m_playlistId, 26);

    harbell::mocks::LoopbackHttpServer::Reply noItems;
    noItems.body = R"({"status":"x"})";
    mock->setReply ("/v1/playlists/u2/tracks", noItems);
    EXPECT_TRUE (scanner.addPlaylist ("u2", "P2", "", "", 0, 0, &node, 26));
    EXPECT_EQ (node.m_trackLists.size(), 1u);

    EXPECT_FALSE (scanner.addAlbum ("404", "Gone", "", "", 0, 0, &node)); // the mock answers 404
    EXPECT_EQ (scanner.m_resultCode, 404);
    EXPECT_FALSE (scanner.m_lastScanOk);
    mock->setReply ("/v1/albums/5/tracks", listing);
    EXPECT_TRUE (scanner.addAlbum ("5", "Five", "c", "", 9, 99, &node));
    ASSERT_EQ (node.m_trackLists.size(), 2u);
    EXPECT_EQ (node.m_trackLists[1]->TidalAlbumId, "5");
    // Albums keep 0 here too, while the playlist above took the 26 passed to its builder.
    EXPECT_EQ (node.m_trackLists[1]->m_playlistId, 0);
}
