/*
 * Checks the newer Tidal writer against the mock server: creating playlists, adding tracks,
 * storing favourites, and removals that stay local. A write takes two steps, a prepare call that
 * records the target and then m_postCommand to choose the request, after which post() or run()
 * sends it on the test thread. ETags link one write to the next: a reply's value is stored in the
 * list or library node and may go out as the condition of a later request. The library nodes are
 * reached through a global lookup that the fixture installs and removes.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryServices.h"
#include "tidal/CVLXPlaylistPostTidal.h"

namespace
{
harbell::mocks::LoopbackHttpServer::Reply written (const std::string& body, const std::string& etag)
{
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.status = 201;
    reply.body = body;
    // The quotes belong to the header value, so e1 travels as "e1" with quotes while the tests
    // expect the bare text in the stored fields. An empty etag leaves the header out altogether.
    if (! etag.empty())
        reply.headers.push_back ({ "ETag", "\"" + etag + "\"" });
    return reply;
}

// The user's favourite nodes in a manager's tree, kept by the program's own lookup.
struct Lookup
{
    // The order of these members matters, since C++ initialises them as declared: the nodes and
    // the keeper are made from manager, and the later nodes also need tidal as their parent.
    VLXPlaylistManager manager;
    VLXPlaylistCollection* tidal = manager.getOrCreateCollection (nullptr, "Tidal", kTidalRoot);
    VLXPlaylistCollection* myPlaylists = manager.getOrCreateCollection (tidal, "My Playlists", kTidalUserPlaylists);
    VLXPlaylistCollection* myAlbums = manager.getOrCreateCollection (tidal, "My Albums", kTidalFavoriteAlbums);
    CTrackList* myTracks = VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", kTidalFavoriteTracks);
    CTidalManagerLookup keeper{ manager };
};
} // namespace

class TidalWriteFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        // This pointer is global and refers to a fixture member, so TearDown must reset it.
        // Without that, code running after this test would follow a pointer to a destroyed object.
        setTidalLibraryLookup (&lookup.keeper);
    }
    void TearDown() override
    {
        setTidalLibraryLookup (nullptr);
        TidalFixture::TearDown();
    }

    std::unique_ptr<CTrack> track (const char* id)
    {
        // The test keeps ownership and passes get() to the writer, so a track has to stay alive
        // until the post that uses it is over.
        auto t = std::make_unique<CTrack>();
        t->TidalId = id;
        return t;
    }

    Lookup lookup;
    CVLXPlaylistPostTidal writer;
    CMirelError error;
};

// Runs two writes in a row on the same list: the uuid and ETag from the create reply become the
// path and the condition of the request that adds the tracks.
TEST_F (TidalWriteFixture, CreateThenAddTracksChainsUuidAndETag)
{
    // A value has to be there beforehand, because the node's ETag is updated when it already held
    // one.
    lookup.myPlaylists->m_tidalETag1 = "mp-old";
    mock->setReply ("/v1/users/12345/playlists", written (R"({"uuid":"new-uuid","title":"Road trip"})", "e1"));
    mock->setReply ("/v1/playlists/new-uuid/tracks", written (R"({"lastUpdated":1})", "e2"));

    CTrackList created;
    created.Name = "Road & trip";
    EXPECT_TRUE (writer.prepareScan (&created, nullptr, {}, error, kTidalUserPlaylist, 0, false, {}));
    writer.m_postCommand = kTidalUserPlaylist;
    writer.run();
    EXPECT_TRUE (writer.m_lastScanOk);
    EXPECT_EQ (created.TidalPlaylistUuid, "new-uuid");
    EXPECT_EQ (created.TidalETag, "e1");
    EXPECT_EQ (lookup.myPlaylists->m_tidalETag1, "e1"); // held one before, so it follows
    auto create = mock->requestsTo ("/v1/users/12345/playlists");
    ASSERT_EQ (create.size(), 1u);
    EXPECT_EQ (create[0].method, "POST");
    EXPECT_EQ (create[0].query, ""); // everything travels in the form
    // The raw body is compared, so field order and escaping are fixed too: spaces become %20
    // rather than a plus sign, and the ampersand in the title becomes %26.
    EXPECT_EQ (create[0].body, "sessionId=session-1&title=Road%20%26%20trip&token=" + tidalApiToken().toStdString() +
                                   "&countryCode=GB");

    auto t11 = track ("11"), t22 = track ("22"), t33 = track ("33");
    EXPECT_TRUE (writer.prepareAddTracks ({ t11.get(), t22.get(), t33.get() }, error, &created));
    writer.m_postCommand = -1;
    writer.run();
    EXPECT_TRUE (writer.m_lastScanOk);
    const auto add = mock->requestsTo ("/v1/playlists/new-uuid/tracks");
    ASSERT_EQ (add.size(), 1u);
    EXPECT_EQ (add[0].formValues.at ("trackIds"), "11,22,33,");
    EXPECT_NE (add[0].body.find ("trackIds=11%2C22%2C33%2C&"), std::string::npos) << add[0].body;
    // Stored bare as e1 but sent with quotes put back around it.
    EXPECT_EQ (add[0].headers.at ("if-none-match"), "\"e1\"");
    EXPECT_EQ (created.TidalETag, "e2"); // the playlist held an ETag, so the reply's replaces it
    EXPECT_EQ (writer.m_tracksToAdd.size(), 0u);
}

// Goes through the favourite kinds one by one with a single writer. They differ in the form field
// that carries the id, in whether a condition is sent, and in where the returned ETag ends up.
TEST_F (TidalWriteFixture, FavouriteWritesAndTheirConditionalHeaders)
{
    mock->setReply ("/v1/users/12345/favorites/albums", written ("{}", "fa"));
    mock->setReply ("/v1/users/12345/favorites/playlists", written ("{}", "fp"));
    mock->setReply ("/v1/users/12345/favorites/artists", written ("{}", ""));
    mock->setReply ("/v1/users/12345/favorites/tracks", written ("{}", "ft"));

    CTrackList album;
    album.TidalAlbumId = "a 1";
    album.TidalETag = "old";
    writer.prepareScan (&album, nullptr, {}, error, kTidalFavoriteAlbums, 0, false, {});
    writer.m_postCommand = kTidalFavoriteAlbums;
    EXPECT_TRUE (writer.post());
    auto seen = mock->requestsTo ("/v1/users/12345/favorites/albums");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].formValues.at ("albumId"), "a 1");
    EXPECT_EQ (seen[0].headers.at ("if-none-match"), "\"old\"");
    EXPECT_EQ (album.TidalETag, "fa");

    writer.prepareCreatePlaylist ("a2", error); // by id: no list, so no conditional header
    writer.m_postCommand = kTidalFavoriteAlbums;
    EXPECT_TRUE (writer.post());
    seen = mock->requestsTo ("/v1/users/12345/favorites/albums");
    // Requests are not cleared between the steps, so the earlier album write is still at index 0
    // and the new one is at index 1.
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].formValues.at ("albumId"), "a2");
    EXPECT_EQ (seen[1].headers.count ("if-none-match"), 0u);

    CTrackList playlist;
    playlist.TidalPlaylistUuid = "pl";
    playlist.TidalETag = "never-sent";
    lookup.myPlaylists->m_tidalETag2 = "before";
    writer.prepareScan (&playlist, nullptr, {}, error, kTidalUserPlaylists, 0, false, {});
    writer.m_postCommand = kTidalUserPlaylists;
    EXPECT_TRUE (writer.post());
    seen = mock->requestsTo ("/v1/users/12345/favorites/playlists");
    ASSERT_EQ (seen.size(), 1u);
    // Although the list holds an ETag, a playlist favourite goes out without the conditional
    // header, unlike the album favourite above.
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u);
    EXPECT_EQ (seen[0].formValues.at ("uuid"), "pl");

    VLXPlaylistCollection artist (nullptr);
    artist.ArtistId = "77";
    writer.prepareScan (nullptr, &artist, {}, error, kTidalFavoriteArtists, 0, false, {});
    writer.m_postCommand = kTidalFavoriteArtists;
    EXPECT_TRUE (writer.post());
    ASSERT_EQ (mock->requestsTo ("/v1/users/12345/favorites/artists").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/users/12345/favorites/artists")[0].formValues.at ("artistId"), "77");

    lookup.myTracks->TidalETag = "mt";
    auto t = track ("9");
    EXPECT_TRUE (writer.prepareFavoritePost (t.get(), error, kTidalFavoriteTracks));
    EXPECT_FALSE (writer.prepareFavoritePost (t.get(), error, kTidalFavoriteAlbums)); // only 29 is a track favourite
    // The track is prepared afresh after the refused call, so the post starts from a successful
    // prepare.
    writer.prepareFavoritePost (t.get(), error, kTidalFavoriteTracks);
    writer.m_postCommand = kTidalFavoriteTracks;
    EXPECT_TRUE (writer.post());
    EXPECT_EQ (mock->requestsTo ("/v1/users/12345/favorites/tracks")[0].formValues.at ("trackId"), "9");
    // The new ETag goes to the My Tracks list found through the library lookup, replacing "mt".
    EXPECT_EQ (lookup.myTracks->TidalETag, "ft");
}

TEST_F (TidalWriteFixture, NothingSentOrNoConnectionOrErrorIsAFailure)
{
    // With nothing prepared and no command chosen there is no request to send, and run() reports
    // that as a failure rather than as a success with no work.
    writer.m_postCommand = -1;
    mock->clearRequests();
    writer.run();
    EXPECT_FALSE (writer.m_lastScanOk);
    EXPECT_TRUE (mock->requests().empty());

    // A refusal with a message: failure, and the message is kept for the user.
    harbell::mocks::LoopbackHttpServer::Reply refused;
    refused.status = 412;
    refused.body = R"({"status":412,"userMessage":"Playlist changed meanwhile"})";
    mock->setReply ("/v1/playlists/p/tracks", refused);
    CTrackList playlist;
    playlist.TidalPlaylistUuid = "p";
    playlist.TidalETag = "e";
    auto t = track ("1");
    writer.prepareAddTracks ({ t.get() }, error, &playlist);
    writer.m_postCommand = -1;
    writer.run();
    EXPECT_FALSE (writer.m_lastScanOk);
    EXPECT_EQ (writer.m_userMessage, "Playlist changed meanwhile");
    // A refused write leaves the stored ETag as it was.
    EXPECT_EQ (playlist.TidalETag, "e");

    // The tracks are handed over again because a run drops them when it ends, whether or not it
    // succeeded. The port is closed after this call, so the failure falls in the run itself.
    writer.prepareAddTracks ({ t.get() }, error, &playlist);
    pointAtClosedPort();
    writer.m_postCommand = -1;
    writer.run();
    EXPECT_FALSE (writer.m_lastScanOk);
    EXPECT_EQ (writer.m_tracksToAdd.size(), 0u); // pointers reset all the same
}

TEST_F (TidalWriteFixture, RemovalsSendNothingAndSayTheAccountIsUnchanged)
{
    CVLXPlaylistRemoveTidal remover;
    CVLXRemoveTrackFromPlaylistTidal trackRemover;
    // The remover takes ownership of the track, unlike the writer's prepare calls, so the test
    // must not delete it. Preparing again replaces the held track.
    EXPECT_TRUE (remover.prepareRemove (new CTrack(), error, kTidalFavoriteTracks));
    EXPECT_TRUE (remover.prepareRemove (new CTrack(), error, kTidalFavoriteTracks)); // the first is deleted
    EXPECT_TRUE (trackRemover.prepareRemove (3, error));
    EXPECT_EQ (trackRemover.m_trackIndex, 3);
    mock->clearRequests();
    remover.run();
    trackRemover.run();
    // Prepare succeeded, yet the run counts as failed because the account was not changed. A
    // caller must go by this flag and not by the result of prepareRemove().
    EXPECT_FALSE (remover.m_lastScanOk);
    EXPECT_FALSE (trackRemover.m_lastScanOk);
    EXPECT_TRUE (mock->requests().empty());
}
