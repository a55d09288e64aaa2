#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryServices.h"
#include "tidal/CVLXPlaylistPostTidal.h"

TEST_F (TidalFixture, StatusGoesToTheManager)
{
    VLXPlaylistManager manager;
    CTidalManagerStatus status (manager);
    setTidalStatusSink (&status);
    CVLXTrackScannerTidal::reportTidalStatus (true, 42.0, "Scan TIDAL Albums");
    double progress = 0;
    juce::String text;
    CVLXTrackScannerTidal::readTidalStatus (progress, text);
    EXPECT_EQ (progress, 42.0);
    EXPECT_EQ (text, "Scan TIDAL Albums");
    CVLXTrackScannerTidal::reportStatusText ("Scan \"x\"");
    EXPECT_EQ (manager.getStatusText(), "Scan \"x\"");
    setTidalStatusSink (nullptr);
}

TEST_F (TidalFixture, ListLoadsMarkTheManagersCatalogueChanged)
{
    mock->setList ("/v1/featured/new/tracks", { trackJson (1) }, 10, "n1");
    harbell::mocks::LoopbackHttpServer::Reply broken;
    broken.status = 500;
    broken.body = R"({"status":500})";
    mock->setReply ("/v1/featured/recommended/tracks", broken);
    VLXPlaylistManager manager;
    CTidalManagerStatus status (manager);
    setTidalStatusSink (&status);
    ASSERT_FALSE (manager.hasUnsavedChanges());

    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    CTrackList list;
    scanner.m_url = tidalUrlForCommand (kTidalRecommendedTracks, 0, scanner.m_countryCode);
    EXPECT_FALSE (scanner.loadTracks (&list));
    EXPECT_FALSE (manager.hasUnsavedChanges()); // a failed request changed nothing to save

    scanner.m_url = tidalUrlForCommand (kTidalNewTracks, 0, scanner.m_countryCode);
    EXPECT_TRUE (scanner.loadTracks (&list));
    EXPECT_EQ (list.getNumTracks(), 1);
    EXPECT_TRUE (manager.hasUnsavedChanges());
    setTidalStatusSink (nullptr);
}

namespace
{
harbell::mocks::LoopbackHttpServer::Reply createdWithETag (const std::string& etag)
{
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.status = 201;
    reply.body = "{}";
    reply.headers.push_back ({ "ETag", "\"" + etag + "\"" });
    return reply;
}
} // namespace

TEST_F (TidalFixture, WritesKeepTheETagsOfTheManagersUserNodes)
{
    mock->setReply ("/v1/users/12345/favorites/albums", createdWithETag ("albums-2"));
    mock->setReply ("/v1/users/12345/favorites/tracks", createdWithETag ("tracks-2"));
    VLXPlaylistManager manager;
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", kTidalRoot);
    auto* myMusic = manager.getOrCreateCollection (tidal, "My Music", 0);
    auto* myAlbums = manager.getOrCreateCollection (myMusic, "My Albums", kTidalFavoriteAlbums);
    auto* myTracks = VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", kTidalFavoriteTracks);
    myAlbums->m_tidalETag1 = "albums-1";
    myTracks->TidalETag = "tracks-1";
    CTidalManagerLookup lookup (manager);
    setTidalLibraryLookup (&lookup);

    CMirelError error;
    CVLXPlaylistPostTidal writer;
    CTrackList album;
    album.TidalAlbumId = "77";
    ASSERT_TRUE (writer.prepareScan (&album, nullptr, {}, error, kTidalFavoriteAlbums, 0, false, {}));
    writer.m_postCommand = kTidalFavoriteAlbums;
    EXPECT_TRUE (writer.post());
    EXPECT_EQ (myAlbums->m_tidalETag1, "albums-2"); // found two levels down

    CTrack track;
    track.TidalId = "5";
    ASSERT_TRUE (writer.prepareFavoritePost (&track, error, kTidalFavoriteTracks));
    writer.m_postCommand = kTidalFavoriteTracks;
    EXPECT_TRUE (writer.post());
    EXPECT_EQ (myTracks->TidalETag, "tracks-2");
    setTidalLibraryLookup (nullptr);
}
