/*
 * Checks that TIDAL scans and writes reach a real VLXPlaylistManager through two adapters, one for
 * status and one for node lookup. A test builds the manager, wraps it in an adapter, installs that
 * adapter globally, drives a scanner or writer against the mock server and then reads the
 * manager's state. The installed pointer refers to a local, so it is reset to nullptr before the
 * test ends. Requests run directly on the test thread; the last test adds a second thread that
 * reads the tree at the same time.
 */
#include "TidalTestSupport.h"

#include <atomic>
#include <thread>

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
    // The quotation marks must arrive as they are, neither escaped nor stripped.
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
    // Installing the sink alone marks nothing, so a later true can only come from a load.
    ASSERT_FALSE (manager.hasUnsavedChanges());

    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    CTrackList list;
    // Built after the login so that the URL carries the country code the scanner then holds.
    // loadTracks() is called directly, without starting the scanner's thread.
    scanner.m_url = tidalUrlForCommand (kTidalRecommendedTracks, 0, scanner.m_countryCode);
    // The failing request goes first: once a good load has set the flag, an unwanted change from a
    // failure could no longer be seen.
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
// Puts the tag in quotes as HTTP sends it: albums-2 travels as "albums-2" with the marks, while
// the tests expect the node to hold the bare text.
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
    // The two targets sit at different depths, My Albums below My Music and My Tracks directly
    // below the root, and keep their tags in different fields: m_tidalETag1 on a collection,
    // TidalETag on a track list.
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
    // The album handed over is a local that is not in the tree. The new tag therefore has to reach
    // My Albums through the lookup, by way of the command.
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

// A write answers on the writer's thread while request threads copy the same favourites out of the
// tree: the new ETag is written under the tree lock, so a copy sees the old tag or the new one,
// whole (the race detector reports a write made without the lock).
TEST_F (TidalFixture, AWritesETagLandsUnderTheTreeLockWhileOthersCopyTheFavourites)
{
    mock->setReply ("/v1/users/12345/favorites/albums", createdWithETag ("albums-2"));
    mock->setReply ("/v1/users/12345/favorites/tracks", createdWithETag ("tracks-2"));
    VLXPlaylistManager manager;
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", kTidalRoot);
    auto* myAlbums = manager.getOrCreateCollection (tidal, "My Albums", kTidalFavoriteAlbums);
    auto* myTracks = VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", kTidalFavoriteTracks);
    myAlbums->m_tidalETag1 = "albums-1";
    myTracks->TidalETag = "tracks-1";
    CTidalManagerLookup lookup (manager);
    setTidalLibraryLookup (&lookup);

    std::atomic<bool> writing{ true };
    std::atomic<int> torn{ 0 };
    std::thread reader (
        [&]
        {
            while (writing)
                manager.withTree (
                    [&]
                    {
                        // Both tags are copied under one lock, yet they come from two separate
                        // posts, so albums-2 beside tracks-1 is a valid sight. Only a text that is
                        // neither the old nor the new tag counts as torn.
                        const auto albums = myAlbums->m_tidalETag1, tracks = myTracks->TidalETag;
                        if ((albums != "albums-1" && albums != "albums-2") ||
                            (tracks != "tracks-1" && tracks != "tracks-2"))
                            ++torn;
                    });
        });
    CMirelError error;
    CVLXPlaylistPostTidal writer;
    bool posted = true;
    // Failures are collected in a flag here. An ASSERT would return past the join, and destroying
    // a std::thread that is still joinable terminates the process.
    for (int i = 0; i < 20; ++i)
    {
        CTrackList album;
        album.TidalAlbumId = "77";
        writer.prepareScan (&album, nullptr, {}, error, kTidalFavoriteAlbums, 0, false, {});
        writer.m_postCommand = kTidalFavoriteAlbums;
        // post() stands left of && so that it still runs after an earlier failure.
        posted = writer.post() && posted;
        CTrack track;
        track.TidalId = "5";
        writer.prepareFavoritePost (&track, error, kTidalFavoriteTracks);
        writer.m_postCommand = kTidalFavoriteTracks;
        posted = writer.post() && posted;
    }
    // The reader has to end before the nodes are read below without the lock, and before the
    // manager it uses is destroyed.
    writing = false;
    reader.join();
    setTidalLibraryLookup (nullptr);
    EXPECT_TRUE (posted);
    EXPECT_EQ (torn.load(), 0);
    EXPECT_EQ (myAlbums->m_tidalETag1, "albums-2");
    EXPECT_EQ (myTracks->TidalETag, "tracks-2");
}
