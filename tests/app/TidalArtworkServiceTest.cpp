/*
 * Checks that tracks, playlists, albums and genre collections get local picture files through the
 * artwork service. A loopback server plays both the catalogue and the picture host, the scanner
 * parses or fetches records, and the registered linker turns their picture addresses into files on
 * disk. The endpoints and the linker are process-wide settings, so they are set before the scanner
 * is used and put back at the end.
 */
#include "HarbellTestSupport.h"
#include "TidalCatalogueMock.h"
#include "app/CTidalArtworkService.h"
#include "library/VLXPlaylistCollection.h"
#include "tidal/TidalEndpoints.h"

#include <gtest/gtest.h>

namespace
{
// Builds a real 200 by 200 PNG, so whatever decodes the reply or makes a thumbnail from it has a
// valid picture to work on.
harbell::mocks::LoopbackHttpServer::Reply png()
{
    juce::MemoryOutputStream bytes;
    juce::Image image (juce::Image::RGB, 200, 200, true);
    juce::PNGImageFormat().writeImageToStream (image, bytes);
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.body.assign (static_cast<const char*> (bytes.getData()), bytes.getDataSize());
    reply.headers.push_back ({ "Content-Type", "image/png" });
    return reply;
}

bool isFile (const juce::String& path)
{
    // The empty path is tested first because an unlinked record returns one, and it names no file.
    return path.isNotEmpty() && juce::File (path).existsAsFile();
}
} // namespace

// The catalogue client's records get their pictures from the artwork cache once the program has
// registered the service, and only while the client asks for links.
TEST (TidalArtworkService, CatalogueRecordsAreLinkedToTheArtworkCache)
{
    harbell::mocks::TidalCatalogueMock mock;
    TidalEndpoints endpoints;
    // Points all four addresses at the mock, so no request of this test leaves the machine.
    endpoints.apiBase = endpoints.imageBase = endpoints.artistPictureBase = endpoints.compositionBase = mock.base();
    setTidalEndpoints (endpoints);
    mock.setReply ("/images/ab/cd/7/160x160.jpg", png());
    mock.setReply ("/images/ab/cd/8/160x160.jpg", png());
    mock.setReply ("/art/playlist.png", png());
    mock.setReply ("/art/genre.png", png());
    mock.setReply ("/art/album.png", png());
    mock.setReply ("/v1/albums/a1/tracks", harbell::mocks::LoopbackHttpServer::Reply{ 200, {}, R"({"items":[]})" });
    mock.setReply ("/v1/playlists/p1/tracks", harbell::mocks::LoopbackHttpServer::Reply{ 200, {}, R"({"items":[]})" });
    // The id runs through the whole record: page (8) gives track 8 on album 98 with cover
    // "ab-cd-8", which is requested as /images/ab/cd/8/160x160.jpg.
    const auto page = [] (int id)
    {
        const auto n = std::to_string (id);
        return juce::JSON::parse (R"({"items":[{"id":)" + n + R"(,"title":"T","url":"http://www.example.invalid/)" + n +
                                  R"(","album":{"id":9)" + n + R"(,"title":"A","cover":"ab-cd-)" + n + R"("}}]})");
    };

    VLXArtworkManager artwork;
    CTidalArtworkService service (artwork);
    setTidalArtworkLinker (&service);
    CVLXTrackScannerTidal scanner (nullptr);

    CTrackList unlinked;
    ASSERT_TRUE (scanner.parseTrackList (page (7), &unlinked));
    ASSERT_EQ (unlinked.getNumTracks(), 1);
    EXPECT_TRUE (unlinked.m_tracks[0]->getLocalImageFile().isEmpty()); // links not asked for
    // Cover 7 is used here and cover 8 below, so the two passes cannot be confused in the request
    // log or served from each other's cached picture.
    EXPECT_TRUE (mock.requestsTo ("/images/ab/cd/7/160x160.jpg").empty());

    scanner.m_linkArtwork = true;
    CTrackList tracks;
    ASSERT_TRUE (scanner.parseTrackList (page (8), &tracks));
    ASSERT_EQ (tracks.getNumTracks(), 1);
    EXPECT_TRUE (isFile (tracks.m_tracks[0]->getLocalImageFile()));
    EXPECT_TRUE (isFile (tracks.m_tracks[0]->getLocalThumbImageFile()));
    // Image and thumbnail are both present after one request, so the thumbnail costs no second
    // download.
    EXPECT_EQ (mock.requestsTo ("/images/ab/cd/8/160x160.jpg").size(), 1u);

    VLXPlaylistCollection playlists (nullptr);
    ASSERT_TRUE (scanner.addPlaylist ("p1", "Linked", juce::String (mock.base()) + "/art/playlist.png", {}, 0, 0,
                                      &playlists, kTidalNewPlaylists));
    ASSERT_EQ (playlists.m_trackLists.size(), 1u);
    EXPECT_TRUE (isFile (playlists.m_trackLists[0]->getLocalThumbImageFile()));
    ASSERT_TRUE (scanner.addAlbum ("a1", "Album", juce::String (mock.base()) + "/art/album.png", {}, 0, 0, &playlists));
    ASSERT_EQ (playlists.m_trackLists.size(), 2u);
    EXPECT_TRUE (isFile (playlists.m_trackLists[1]->getLocalThumbImageFile()));

    VLXPlaylistCollection genre (nullptr);
    genre.Name = "Pop";
    genre.m_artworkUrl = juce::String (mock.base()) + "/art/genre.png";
    // Called on the service directly, with no scanner involved: the collection's own m_artworkUrl
    // is the source.
    service.linkCollectionArtwork (&genre);
    EXPECT_TRUE (isFile (genre.getLocalThumbImageFile()));
    EXPECT_EQ (mock.requestsTo ("/art/genre.png").size(), 1u);

    // The linker is a pointer to the local service, so it must be withdrawn before that object is
    // destroyed.
    setTidalArtworkLinker (nullptr);
    setTidalEndpoints (TidalEndpoints());
}
