/*
 * Runs the scanner's commands for a user's own playlists and favourites against listings of the
 * mock. The fixture logs the scanner in, and runCommand carries out one command on the scanner's
 * thread while the message loop runs, which a first page needs before it can file. The target's
 * m_scannerOffset decides the page: -1 and 0 start from the beginning, while a positive value
 * continues from there and keeps what is held. Results are read from the node or track list, and
 * from the scanner's m_lastScanOk and m_resultCode.
 */
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;
// The scanner builds its listing paths from the id it received at login, so this must match the id
// of the mock's account.
const std::string kUserPath = "/v1/users/12345";

// With an image, id 1 gives "ab-cd-1", which the client turns into the path ab/cd/1. Without one
// the member is left out altogether, not sent empty.
std::string playlistItem (int id, bool withImage)
{
    const auto n = std::to_string (id);
    return R"({"uuid":"up-)" + n + R"(","title":"Mine )" + n + R"(","numberOfTracks":3,"duration":30)" +
           (withImage ? R"(,"image":"ab-cd-)" + n + "\"" : std::string()) + "}";
}

// Listings of favourites wrap each object in "item"; the listing of the user's own playlists does
// not.
std::string favourite (const std::string& item)
{
    return R"({"created":"2020-01-01","item":)" + item + "}";
}

std::string albumItem (int id)
{
    const auto n = std::to_string (id);
    return favourite (R"({"id":)" + n + R"(,"title":"Fav )" + n + R"(","cover":"cv-)" + n +
                      R"(","numberOfTracks":8,"duration":80,"artist":{"name":"Singer","id":44}})");
}

// The ETag makes a listing without tracks visible in the result: the playlist takes over the tag
// although nothing is filed.
Reply emptyListing()
{
    Reply reply;
    reply.headers.push_back ({ "ETag", "\"listing\"" });
    reply.body = R"({"items":[]})";
    return reply;
}
} // namespace

class TidalUserListFixture : public TidalFixture
{
protected:
    // The login itself goes through the mock, so its request is cleared and the tests count only
    // what their commands send.
    void SetUp() override
    {
        TidalFixture::SetUp();
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        mock->clearRequests();
        node.m_scannerOffset = -1;
    }

    /** Runs one command on the scanner's thread while the message loop empties first pages. */
    void runCommand (int command, CTrackList* list = nullptr)
    {
        // Just one target is handed over: the list when there is one, otherwise the node.
        scanner.setScanTarget (list, list == nullptr ? &node : nullptr, command, 0, {});
        scanner.startThread();
        // A plain wait for the thread would leave a first page stuck, as the worker waits for the
        // message loop to empty the node.
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));
    }

    CVLXTrackScannerTidal scanner{ nullptr };
    VLXPlaylistCollection node{ nullptr };
};

TEST_F (TidalUserListFixture, UserPlaylistsUseTheSessionAndTheImageOrTheComposite)
{
    mock->setList (kUserPath + "/playlists", { playlistItem (1, true), playlistItem (2, false) }, 10, "mine-1");
    // Each playlist's own track listing is requested as well, and its tag ends up in that
    // playlist's TidalETag.
    for (const char* uuid : { "up-1", "up-2" })
        mock->setReply (std::string ("/v1/playlists/") + uuid + "/tracks", emptyListing());
    runCommand (kTidalUserPlaylists);
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (node.m_scannerOffset, 0);
    EXPECT_EQ (node.m_tidalETag1, "mine-1");
    ASSERT_EQ (node.m_trackLists.size(), 2u);
    EXPECT_EQ (node.m_trackLists[0]->m_playlistId, kTidalUserPlaylist);
    EXPECT_EQ (node.m_trackLists[0]->TidalETag, "listing");
    // Only the first playlist has an image of its own; the second address is built from the uuid
    // up-2 instead.
    EXPECT_EQ (node.m_trackLists[0]->m_artworkUrl, str (mock->base()) + "/images/ab/cd/1/320x214.jpg");
    EXPECT_EQ (node.m_trackLists[1]->m_artworkUrl,
               str (mock->base()) + "/im/im?w=320&h=214&uuid=up-2&amp;cols=2&rows=2&artimg");
    const auto seen = mock->requestsTo (kUserPath + "/playlists");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].queryValues.at ("sessionId"), "session-1");
    EXPECT_EQ (seen[0].queryValues.at ("offset"), "0");
    // The node held no tag when the command began, so there was nothing to make the request
    // conditional with.
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u);
}

TEST_F (TidalUserListFixture, UnchangedFirstPageIsNotModifiedOnlyForANodeThatHoldsItems)
{
    // The server answers 200 but with the ETag the node already has.
    Reply same;
    // The header's name is in lower case here, unlike in emptyListing, and must be recognised all
    // the same.
    same.headers.push_back ({ "etag", "\"fav-1\"" });
    same.body = "{\"totalNumberOfItems\":1,\"items\":[" + albumItem (1) + "]}";
    mock->setReply (kUserPath + "/favorites/albums", same);
    // The tag matches but the node is empty. Taking the page as unchanged would leave it empty, so
    // the first run files the album although it did send the tag.
    node.m_tidalETag1 = "fav-1";
    runCommand (kTidalFavoriteAlbums); // empty node: filed normally
    EXPECT_EQ (scanner.m_resultCode, 0);
    ASSERT_EQ (node.m_trackLists.size(), 1u);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/favorites/albums").at (0).headers.at ("if-none-match"), "\"fav-1\"");

    ChangeCounter counter;
    // The first run's change message, if it is still queued, is delivered now, before the counter
    // listens (a wait for it let a late one through on a busy machine).
    scanner.dispatchPendingMessages();
    scanner.addChangeListener (&counter);
    // Cleared so that the true expected below comes from the second run: an unchanged page counts
    // as a success.
    scanner.m_lastScanOk = false;
    runCommand (kTidalFavoriteAlbums);
    harbell::test::pumpUntil ([&] { return counter.count > 0; }, 2000);
    scanner.removeChangeListener (&counter);
    EXPECT_EQ (scanner.m_resultCode, 304);
    EXPECT_TRUE (scanner.m_lastScanOk);
    // The unchanged page sends one change message and the scan's end one more: delivered as one
    // when both were sent before the message loop ran, as two when it ran between them.
    EXPECT_GE (counter.count, 1);
    EXPECT_LE (counter.count, 2);
    EXPECT_EQ (node.m_trackLists.size(), 1u);

    // A later page is never conditional and never empties the node.
    node.m_scannerOffset = 1;
    runCommand (kTidalFavoriteAlbums);
    EXPECT_EQ (node.m_trackLists.size(), 2u);
    EXPECT_EQ (mock->requestsTo (kUserPath + "/favorites/albums").back().headers.count ("if-none-match"), 0u);
}

TEST_F (TidalUserListFixture, FavouriteAlbumsFieldsAndTotals)
{
    // The third favourite has an id and nothing else: it is not filed, yet it counts in the total,
    // hence two lists and a total of 3.
    mock->setList (kUserPath + "/favorites/albums", { albumItem (1), albumItem (2), favourite ("{\"id\":3}") }, 10, "");
    runCommand (kTidalFavoriteAlbums);
    ASSERT_EQ (node.m_trackLists.size(), 2u);
    const auto* album = node.m_trackLists[0];
    EXPECT_EQ (album->Name, "Fav 1");
    EXPECT_EQ (album->TidalAlbumId, "1");
    EXPECT_EQ (album->m_artworkUrl, str (mock->base()) + "/images/cv/1/320x320.jpg");
    EXPECT_EQ (album->Artist, "Singer");
    EXPECT_EQ (album->m_tidalArtistId, "44");
    EXPECT_EQ (album->m_numTracks, 8);
    EXPECT_EQ (album->m_playlistId, 0);
    EXPECT_EQ (node.m_totalNumberOfItems, 3);

    // The node holds two albums throughout, as no body here adds one. A stated total matters only
    // when the page has elements: 7 with an empty list still gives 2, while 1 with one element is
    // below the two held and gives 2 + 10 = 12.
    struct Case
    {
        const char* body;
        int expectedTotal;
    } cases[] = {
        { R"({"totalNumberOfItems":1,"items":[]})", 2 },                   // no elements: the number held
        { R"({"totalNumberOfItems":1,"items":[{"item":{"id":5}}]})", 12 }, // fewer than held: held + 10
        { R"({"totalNumberOfItems":1})", 2 },
        { R"({"totalNumberOfItems":7,"items":[]})", 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.body);
        Reply reply;
        reply.body = c.body;
        mock->setReply (kUserPath + "/favorites/albums", reply);
        // A positive offset makes this a later page, so the two albums are not emptied out between
        // the rows.
        node.m_scannerOffset = 2;
        scanner.m_lastScanOk = false;
        runCommand (kTidalFavoriteAlbums);
        EXPECT_EQ (node.m_totalNumberOfItems, c.expectedTotal);
        EXPECT_FALSE (scanner.m_lastScanOk); // nothing added: the flag keeps its value
    }
}

TEST_F (TidalUserListFixture, FavouriteArtistsAreNotDuplicatedAndContinueAfterTheirAlbums)
{
    auto* held = new VLXPlaylistCollection (nullptr);
    held->ArtistId = "9";
    held->Name = "Held";
    // Two of five albums are held, so the artist's albums are incomplete. Meeting the artist again
    // sets its offset to 2, the number held, where the next page of albums begins.
    held->m_totalNumberOfItems = 5;
    held->m_trackLists.push_back (new CTrackList());
    held->m_trackLists.push_back (new CTrackList());
    node.m_scannerOffset = 3; // a later page: the node keeps what it holds
    node.m_collections.push_back (held);
    // The three empty objects take up offsets 0 to 2, so the page asked for at offset 3 begins
    // with artist 9, who is already in the node.
    mock->setList (kUserPath + "/favorites/artists",
                   { "{}", "{}", "{}", favourite (R"({"id":9,"name":"Held again","picture":"pp-9"})"),
                     favourite (R"({"id":10,"name":"New","image":"im-10","picture":"pp-10"})") },
                   10, "");
    testing::internal::CaptureStderr();
    runCommand (kTidalFavoriteArtists);
    const auto trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (node.m_collections.size(), 2u);
    EXPECT_EQ (node.m_collections[0]->Name, "Held");
    EXPECT_EQ (held->m_scannerOffset, 2);
    // Artist 10 has both an image and a picture, and the picture is the one used.
    EXPECT_EQ (node.m_collections[1]->m_artworkUrl, str (mock->base()) + "/images/pp/10/320x214.jpg");
    size_t logged = 0;
    // Each search starts one character past the last hit, so every occurrence is counted once. The
    // trace shows the name from the reply, while the node keeps "Held".
    for (auto at = trace.find ("addPlaylistFromWimpArtist Held again"); at != std::string::npos;
         at = trace.find ("addPlaylistFromWimpArtist Held again", at + 1))
        ++logged;
    EXPECT_EQ (logged, 2u);
}

TEST_F (TidalUserListFixture, FavouriteTracksAreLoadedByIdAndMarked)
{
    CTrackList tracks;
    tracks.m_scannerOffset = -1;
    // The listing only supplies ids, and each track is then loaded by its own request. Of the
    // three entries just 31 is filed: 32 has no track at the mock and the last has no id to ask
    // for.
    mock->setList (kUserPath + "/favorites/tracks",
                   { favourite (R"({"id":31,"title":"ignored","album":{"id":999}})"), favourite (R"({"id":32})"),
                     favourite (R"({"title":"no id"})") },
                   10, "ft");
    Reply track;
    track.body = trackJson (31);
    mock->setReply ("/v1/tracks/31", track); // 32 is unknown: skipped
    runCommand (kTidalFavoriteTracks, &tracks);
    EXPECT_TRUE (scanner.m_lastScanOk);
    ASSERT_EQ (tracks.getNumTracks(), 1);
    EXPECT_EQ (tracks.m_tracks[0]->TidalId, "31");
    EXPECT_EQ (tracks.m_tracks[0]->m_playlistId, kTidalFavoriteTracks);
    EXPECT_EQ (tracks.TidalETag, "ft");
    EXPECT_EQ (tracks.m_scannerOffset, 0);
}

TEST_F (TidalUserListFixture, FailuresKeepTheNode)
{
    struct Case
    {
        const char* name;
        std::function<void()> breakIt;
    } cases[] = {
        { "expired session", [&] { scanner.m_sessionId = "stale"; } },
        { "no connection", [&] { pointAtClosedPort(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets a new mock and a new login, as the one before left a stale session or
        // pointed the endpoints at the closed port. The framework's own TearDown still runs after
        // the loop, which is harmless because resetting an empty mock pointer does nothing.
        TidalFixture::SetUp();
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        mock->setList (kUserPath + "/playlists", { playlistItem (1, true) }, 10, "new");
        mock->setList (kUserPath + "/favorites/artists", {}, 10, "new");
        mock->setList (kUserPath + "/favorites/albums", {}, 10, "new");
        mock->setList (kUserPath + "/favorites/tracks", {}, 10, "new");
        c.breakIt();
        for (int command : { kTidalUserPlaylists, kTidalFavoriteArtists, kTidalFavoriteAlbums })
        {
            // Offset 0 makes this a first page, which empties the node when it succeeds. One list
            // and one collection are put in to show that a failure comes before the emptying and
            // leaves the old tag too.
            node.clear();
            node.m_scannerOffset = 0;
            node.m_tidalETag1 = "old";
            node.m_trackLists.push_back (new CTrackList());
            node.m_collections.push_back (new VLXPlaylistCollection (nullptr));
            scanner.m_lastScanOk = true;
            runCommand (command);
            EXPECT_FALSE (scanner.m_lastScanOk) << command;
            EXPECT_EQ (node.m_trackLists.size(), 1u) << command;
            EXPECT_EQ (node.m_collections.size(), 1u) << command;
            EXPECT_EQ (node.m_tidalETag1, "old") << command;
        }
        CTrackList tracks;
        tracks.m_tracks.push_back (CTrackPtr (new CTrack()));
        // Set again because the node commands above left it false, which would hide a run that
        // never reported its failure.
        scanner.m_lastScanOk = true;
        runCommand (kTidalFavoriteTracks, &tracks);
        EXPECT_FALSE (scanner.m_lastScanOk);
        EXPECT_EQ (tracks.getNumTracks(), 1);
        TidalFixture::TearDown();
    }
}

TEST_F (TidalUserListFixture, StopWhileWaitingForTheEmptyingClearsOnlyOwnETags)
{
    mock->setList (kUserPath + "/favorites/albums", { albumItem (1) }, 10, "");
    for (bool ownStop : { true, false })
    {
        SCOPED_TRACE (ownStop ? "own stop" : "owner stop");
        // This thread is never started; it only lends its exit flag, which the worker watches as
        // its owner's.
        struct Idle : juce::Thread
        {
            Idle() : juce::Thread ("owner") {}
            void run() override {}
        } owner;
        CVLXTrackScannerTidal worker (ownStop ? nullptr : &owner);
        // The worker borrows the session of the fixture's scanner and so needs no login of its
        // own.
        worker.m_sessionId = scanner.m_sessionId;
        worker.m_userId = scanner.m_userId;
        worker.m_countryCode = scanner.m_countryCode;
        // Offset 0 asks for a first page, the kind that waits for the node to be emptied. Both
        // tags are filled again for each round, since the first round clears them.
        node.m_scannerOffset = 0;
        node.m_tidalETag1 = "e1";
        node.m_tidalETag2 = "e2";
        worker.setScanTarget (nullptr, &node, kTidalFavoriteAlbums, 0, {});
        worker.startThread();
        // The message loop is not run here, so the worker waits for the emptying until stopped.
        ASSERT_TRUE (waitFor ([&] { return worker.isUpdatePending(); }));
        if (ownStop)
            worker.signalThreadShouldExit();
        else
            owner.signalThreadShouldExit();
        ASSERT_TRUE (worker.waitForThreadToExit (5000));
        EXPECT_FALSE (worker.m_lastScanOk);
        // A worker stopped by its own signal drops both tags, so the next request would not be
        // conditional. One stopped through its owner leaves e1 and e2 in place.
        EXPECT_EQ (node.m_tidalETag1.isEmpty(), ownStop);
        EXPECT_EQ (node.m_tidalETag2.isEmpty(), ownStop);
        // The emptying is still pending, as the message loop never ran, and is withdrawn before
        // the worker goes out of scope.
        worker.cancelPendingUpdate();
    }
}
