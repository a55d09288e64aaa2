#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryServices.h"

TEST_F (TidalFixture, LibraryLoadsAlbumTracksAndArtistAlbumsThroughTheClient)
{
    mock->setList ("/v1/albums/a1/tracks", { trackJson (1), trackJson (2), trackJson (3) }, 2, "");
    mock->setList ("/v1/artists/9/albums", { R"({"id":1,"title":"One"})", R"({"id":2,"title":"Two"})" }, 10, "");
    CTidalLibraryClient client;
    VLXPlaylistManager manager;
    manager.setStreamingClient (&client);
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

    mock->clearRequests();
    CTrackList local;
    EXPECT_FALSE (client.loadAlbumTracks (local, nullptr)); // no catalogue id: nothing asked
    EXPECT_TRUE (mock->requests().empty());
    settings->setTidalPassword ("wrong");
    CTrackList other;
    other.TidalAlbumId = "a1";
    EXPECT_FALSE (client.loadAlbumTracks (other, nullptr));
    EXPECT_TRUE (mock->requestsTo ("/v1/albums/a1/tracks").empty());
}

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
