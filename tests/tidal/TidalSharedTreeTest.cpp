/*
 * Runs catalogue workers on tree nodes while a second thread keeps locking and using the same
 * nodes. Each test sets the mock's replies, prepares a scanner or writer and hands runBeside two
 * functions: the work, and a locked use of the node. Once both have ended, the test checks what
 * the node holds. The values read during the overlap are compared with nothing, as the moment of
 * each read is not fixed; the reads are there to overlap with the filing.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXPlaylistPostTidal.h"
#include "tidal/CVLXPlaylistTrackScannerTidal.h"

// The catalogue's workers file into nodes of the tree that the message thread, the savers and the
// remotes' bridge read at the same time, under the tree's lock and the node's own. Here each worker
// runs beside another thread that uses the same node that way (see runBeside).
class TidalSharedTreeFixture : public TidalFixture
{
protected:
    // The reply is taken by value, so the delay goes onto a copy and the caller's object stays as
    // it was.
    static harbell::mocks::LoopbackHttpServer::Reply slowly (harbell::mocks::LoopbackHttpServer::Reply reply)
    {
        // Time for the other thread to use the node while the request waits.
        reply.delayMs = 50;
        return reply;
    }
};

TEST_F (TidalSharedTreeFixture, APlaylistCreatedWhileTheSaverReadsItsList)
{
    auto created = jsonReply (R"({"uuid":"new-uuid","title":"Road trip"})", 201);
    // The inner quotes belong to the header's syntax; the list is expected to hold the bare tag
    // e1.
    created.headers.push_back ({ "ETag", "\"e1\"" });
    mock->setReply ("/v1/users/12345/playlists", slowly (created));
    CTrackList list;
    list.Name = "Road trip";
    CVLXPlaylistPostTidal writer;
    CMirelError error;
    ASSERT_TRUE (writer.prepareScan (&list, nullptr, {}, error, kTidalUserPlaylist, 0, false, {}));
    writer.m_postCommand = kTidalUserPlaylist;
    juce::String seenUuid, seenETag;
    // run() is called directly, so the writer starts no thread of its own: runBeside supplies it.
    runBeside ([&] { writer.run(); },
               [&]
               {
                   // The lock lasts for one pass only, which gives the writer a chance to take it
                   // between two reads.
                   const ScopedFilingLock sl (list);
                   seenUuid = list.TidalPlaylistUuid;
                   seenETag = list.TidalETag;
               });
    EXPECT_TRUE (writer.m_lastScanOk);
    EXPECT_EQ (list.TidalPlaylistUuid, "new-uuid");
    EXPECT_EQ (list.TidalETag, "e1");
}

TEST_F (TidalSharedTreeFixture, ASearchWhileTheViewReadsItsResultsNode)
{
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    scanner.m_searchText = "blue";
    mock->setReply ("/v1/search/artists",
                    slowly (jsonReply (R"({"limit":10,"totalNumberOfItems":1,"items":[{"id":7,"name":"Blue"}]})")));
    VLXPlaylistCollection results (nullptr);
    // Starting at -1 lets the check below tell a filed first page, which leaves 0, from a node the
    // search never touched.
    results.m_scannerOffset = -1;
    int seenOffset = 0;
    runBeside ([&] { scanner.searchArtists (&results); },
               [&]
               {
                   const ScopedFilingLock sl (results);
                   seenOffset = results.m_scannerOffset;
               });
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (results.m_scannerOffset, 0);
    const auto seen = mock->requestsTo ("/v1/search/artists");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].queryValues.at ("offset"), "0");
}

TEST_F (TidalSharedTreeFixture, AnArtistsAlbumsPagedWhileOthersReadAndFileTheArtist)
{
    // Five albums at two to a page take three requests, for 2, 2 and 1 albums, which is the count
    // checked at the end.
    mock->setList ("/v1/artists/8/albums",
                   { R"({"id":1,"title":"A"})", R"({"id":2,"title":"B"})", R"({"id":3,"title":"C"})",
                     R"({"id":4,"title":"D"})", R"({"id":5,"title":"E"})" },
                   2, "artist-tag");
    mock->setList ("/v1/artists/8/toptracks", { trackJson (500), trackJson (501), trackJson (502) }, 2, "top-tag");
    VLXPlaylistCollection artist (nullptr);
    artist.ArtistId = "8";
    artist.Name = "Eight";
    auto* top = new CTrackList();
    top->Name = "Top Tracks";
    artist.m_trackLists.push_back (top);
    CVLXArtistAlbumScannerTidal scanner (nullptr);
    CMirelError error;
    ASSERT_TRUE (scanner.prepareScan (nullptr, &artist, {}, error, -1, 0, false, {}));
    size_t seenLists = 0;
    int seenOffset = 0;
    runBeside ([&] { runThreadToItsEnd (scanner); },
               [&]
               {
                   // One lock covers both reads and the write, so the offset put into the
                   // description belongs to the same moment as the list count.
                   const ScopedFilingLock sl (artist);
                   seenLists = artist.m_trackLists.size();
                   seenOffset = artist.m_scannerOffset;
                   artist.Description = "filed at " + juce::String (seenOffset); // as its facts request files it
               });
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (mock->requestsTo ("/v1/artists/8/albums").size(), 3u);
    // A list was already in the node before the scan, so merely adding the five albums to it would
    // have given six.
    EXPECT_EQ (artist.m_trackLists.size(), 5u);
}

TEST_F (TidalSharedTreeFixture, MoodsFiledWhileTheViewReadsThem)
{
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    auto moods = jsonReply (R"([{"name":"Rock","path":"rock","image":"rr","description":"loud"},)"
                            R"({"name":"Calm","path":"calm","image":"cc","description":"quiet"}])");
    mock->setReply ("/v1/moods", slowly (moods));
    // Only Rock gets a listing of playlists, matching the name given to setScanTarget below. Calm
    // must still be filed with its description.
    mock->setList (
        "/v1/moods/rock/playlists",
        { R"({"uuid":"r1","title":"One"})", R"({"uuid":"r2","title":"Two"})", R"({"uuid":"r3","title":"Three"})" }, 2,
        "rock-tag");
    VLXPlaylistCollection node (nullptr);
    scanner.setScanTarget (nullptr, &node, kTidalMoods, 0, "Rock");
    scanner.m_deepScan = false;
    juce::String seen;
    runBeside ([&] { runThreadToItsEnd (scanner); },
               [&]
               {
                   // The lock is held for the whole walk, since a mood added to m_collections
                   // meanwhile could invalidate the loop's iterators. The moods' own fields are
                   // read under this lock of their parent.
                   const ScopedFilingLock sl (node);
                   for (auto* mood : node.m_collections)
                       seen =
                           mood->Name + mood->Description + mood->m_artworkUrl + juce::String (mood->m_scannerOffset);
               });
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (node.m_collections.size(), 2u);
    // Three playlists at two to a page come as 2 and 1, hence the two requests expected below.
    EXPECT_EQ (node.m_collections[0]->m_trackLists.size(), 3u);
    EXPECT_EQ (node.m_collections[1]->Description, "quiet");
    EXPECT_EQ (mock->requestsTo ("/v1/moods/rock/playlists").size(), 2u);
}
