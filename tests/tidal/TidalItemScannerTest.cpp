#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXPlaylistTrackScannerTidal.h"

#include <mutex>

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;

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
    scanner.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }, 30000));
}
} // namespace

class TidalItemScannerFixture : public TidalFixture
{
protected:
    void prepare (CVLXTrackScannerTidal& scanner, CTrackList* list, VLXPlaylistCollection* collection)
    {
        CMirelError error;
        ASSERT_TRUE (scanner.prepareScan (list, collection, {}, error, -1, 0, false, {}));
        mock->clearRequests();
    }
};

TEST_F (TidalItemScannerFixture, PlaylistPagesUntilFullAndAlwaysAsksConditionally)
{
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
    EXPECT_EQ (seen[1].headers.at ("if-none-match"), "\"pl-tag\"");
    EXPECT_EQ (list.TidalETag, "pl-tag");

    // Again from the start: the server's 304 keeps the list; one request.
    mock->clearRequests();
    list.m_scannerOffset = 0;
    CVLXPlaylistTrackScannerTidal again (nullptr);
    prepare (again, &list, nullptr);
    runScan (again);
    EXPECT_EQ (again.m_resultCode, 304);
    EXPECT_EQ (list.getNumTracks(), 250);
    EXPECT_EQ (mock->requestsTo ("/v1/playlists/pl-1/tracks").size(), 1u);
}

TEST_F (TidalItemScannerFixture, AlbumIsNeverConditionalButASameETagMeansUnchanged)
{
    mock->setList ("/v1/albums/al-1/tracks", tracks (3), 10, "al-tag");
    CTrackList list;
    list.TidalAlbumId = "al-1";
    list.TidalETag = "al-tag";
    list.m_tracks.push_back (CTrackPtr (new CTrack()));
    CVLXPlaylistTrackScannerTidal scanner (nullptr);
    prepare (scanner, &list, nullptr);
    runScan (scanner);
    EXPECT_EQ (scanner.m_resultCode, 304);
    EXPECT_EQ (list.getNumTracks(), 1);
    const auto seen = mock->requestsTo ("/v1/albums/al-1/tracks");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u);
}

TEST_F (TidalItemScannerFixture, EmptyAlbumIsReplacedByTheArtistsAlbumOfTheSameName)
{
    mock->setReply ("/v1/albums/gone/tracks", body (R"({"totalNumberOfItems":0,"items":[]})"));
    mock->setList (
        "/v1/artists/77/albums",
        { R"({"id":"other","title":"Other"})", R"({"id":"gone","title":"Blue"})", R"({"id":"found","title":"Blue"})" },
        10, "");
    mock->setList ("/v1/albums/found/tracks", tracks (3), 10, "");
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
        EXPECT_EQ (list.m_numTracks, c.expectedTracks == 0 ? 9 : c.expectedTracks);
        EXPECT_EQ (mock->requestsTo ("/v1/artists/77/albums").size(), c.holderKind == 0 ? 1u : 0u);
    }
}

TEST_F (TidalItemScannerFixture, ArtistAlbumsThenTopTracks)
{
    mock->setList ("/v1/artists/5/albums",
                   { R"({"id":1,"title":"First","numberOfTracks":10})", R"({"id":2,"title":"Second","cover":"cc-2"})",
                     R"({"id":3,"title":"Third"})" },
                   2, "ar-tag");
    mock->setList ("/v1/artists/5/toptracks", tracks (4), 10, "");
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
            artist.m_scannerOffset = 3;
            artist.m_totalNumberOfItems = 3;
            mock->clearRequests();
            CVLXArtistAlbumScannerTidal withTop (nullptr);
            prepare (withTop, nullptr, &artist);
            runScan (withTop);
            const auto seen = mock->requestsTo ("/v1/artists/5/toptracks");
            ASSERT_EQ (seen.size(), 1u);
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
        EXPECT_EQ (artist.m_trackLists[2]->m_artworkUrl, str (mock->base()) + "/images/cc/2/160x160.jpg");
        EXPECT_EQ (artist.m_trackLists[0]->Description, "bio");
        EXPECT_EQ (artist.m_trackLists[0]->m_numTracks, 10);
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
    for (auto* node : { &genres, &playlists, &albums })
    {
        auto* child = new VLXPlaylistCollection (nullptr);
        child->Name = "Jazz";
        child->m_tidalPath = "Jazz";
        node->m_collections.push_back (child);
    }
    std::vector<VLXPlaylistCollection*> collections{ &genres, &playlists, &albums };
    mock->setList ("/v1/genres/Jazz/playlists", { R"({"uuid":"p","title":"P"})" }, 10, "");
    mock->setList ("/v1/genres/Jazz/albums", { R"({"id":"a","title":"A"})", R"({"id":"b","title":"B"})" }, 1, "");
    for (int selected : { -1, 0 })
    {
        SCOPED_TRACE (selected);
        sink.busy.clear();
        mock->clearRequests();
        genres.setSelectedItem (selected);
        CVLXGenreScanner scanner (nullptr, &collections, 0, 0, {}, nullptr);
        runScan (scanner);
        EXPECT_TRUE (scanner.m_scanFinished);
        EXPECT_EQ (sink.busy, (std::vector<bool>{ true, false }));
        const auto albumPages = mock->requestsTo ("/v1/genres/Jazz/albums");
        EXPECT_EQ (albumPages.size(), selected < 0 ? 0u : 2u);
    }
    EXPECT_EQ (playlists.m_collections[0]->m_trackLists.size(), 1u);
    EXPECT_EQ (albums.m_collections[0]->m_trackLists.size(), 2u);
    setTidalStatusSink (nullptr);
}
