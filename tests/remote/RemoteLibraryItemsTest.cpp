// One artist, album or playlist through the REST service, the searches, and playlist editing.

#include "RemoteFixture.h"

#include "HarbellTestSupport.h"

#include <future>

using namespace remotetest;

namespace
{
// Each call makes a separate track object, so the tests can tell tracks apart by title or by
// m_uuid. The set and index decide its place in the album answer.
std::shared_ptr<CTrack> track (const char* title, int set, int index)
{
    auto t = std::make_shared<CTrack>();
    t->Title = title;
    t->Album = "Album";
    t->SetIndex = set;
    t->TrackIndex = index;
    return t;
}
} // namespace

// Fills the fake library before the bridge is made over it: one artist with two albums on node 42,
// and a local track list holding the same tracks as the first album. The tests then ask over HTTP
// and compare the answers with these objects.
class RemoteLibraryItems : public RemoteFixture
{
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        album = std::make_unique<CTrackList>();
        album->setName ("Second Light");
        album->Year = "2001";
        album->m_playlistId = 42;
        // The stored order b, C, a differs from both set and track order (C, b, a) and title order
        // (a, b, C), so an answer shows which order was used.
        album->m_tracks = { track ("b", 1, 3), track ("C", 1, 1), track ("a", 2, 1) };
        album->m_numTracks = 3;
        auto older = std::make_unique<CTrackList>();
        older->setName ("First Light");
        older->Year = "1999";
        older->m_playlistId = 42;
        RemoteArtistNode artist;
        artist.name = "The Band";
        // The artist keeps plain pointers. They stay valid after the moves below, because moving a
        // unique_ptr leaves the list itself at the same address.
        artist.albums = { album.get(), older.get() };
        library.localArtists = { artist };
        library.lists.push_back (std::move (album));
        library.lists.push_back (std::move (older));
        albumPtr = library.lists[0].get();
        library.localTracks = std::make_unique<CTrackList>();
        // This copies the pointers, not the tracks, so a song search finds the very objects that
        // the album holds.
        library.localTracks->m_tracks = albumPtr->m_tracks;
        makeBridge();
    }

    // Holds the album only while SetUp builds it; it is null once the album has moved into
    // library.lists, so tests use albumPtr.
    std::unique_ptr<CTrackList> album;
    // Not owning: valid as long as library.lists keeps the album, even when a test adds more lists
    // and the vector grows.
    CTrackList* albumPtr = nullptr;
};

TEST_F (RemoteLibraryItems, ArtistAlbumAndPlaylistDetailsAnswerWithoutReorderingTheLibrary)
{
    const auto artistId = library.localArtists[0].uuid.toString().toStdString();
    const auto albumId = albumPtr->m_uuid.toString().toStdString();

    auto reply = json (get ("/library/artist?id=" + artistId + "&sortBy=2"));
    ASSERT_TRUE (reply.is_array()) << reply.serialize();
    // The artist holds Second Light first, so this order can only come from the sort.
    EXPECT_EQ (names (reply), (std::vector<std::string>{ "First Light", "Second Light" }));
    reply = json (get ("/library/artist?id=" + artistId + "&sortBy=2&reverseSort=1"));
    EXPECT_EQ (names (reply), (std::vector<std::string>{ "Second Light", "First Light" }));
    // The artist has two albums, so index 5 is past the end and answers 404, as an unknown id
    // does.
    EXPECT_EQ (get ("/library/artist?id=" + artistId + "&index=5").status, 404);
    EXPECT_EQ (get ("/library/artist?id=nobody").status, 404);

    // The album's tracks in set and track order; the library keeps its own order.
    reply = json (get ("/library/album?id=" + albumId));
    // C is set 1 track 1, b is set 1 track 3 and a is set 2 track 1.
    EXPECT_EQ (names (reply.at ("tracks")), (std::vector<std::string>{ "C", "b", "a" }));
    // An empty sortBy is not the same as none: it gives title order ignoring case. A
    // case-sensitive order would put C first.
    reply = json (get ("/library/album?id=" + albumId + "&sortBy="));
    EXPECT_EQ (names (reply.at ("tracks")), (std::vector<std::string>{ "a", "b", "C" }));
    // The two sorted answers begin with C and a, so sorting the stored list in place either way
    // would move b from the front.
    EXPECT_EQ (albumPtr->m_tracks[0]->Title, "b") << "viewing an album must not reorder it";

    EXPECT_EQ (json (get ("/library/albumInfo?id=" + albumId)).at (0).at ("name").as_string(), "Second Light");
    EXPECT_EQ (json (get ("/library/artistInfo?id=" + artistId)).at (0).at ("albumcount").as_integer(), 2);
    EXPECT_EQ (get ("/library/albumInfo?id=nothing").status, 404);

    // A playlist's tracks through the "library" answer.
    reply = json (get ("/library/playlist?id=" + albumId));
    // Unlike the album route, this one answers the same list in its stored order.
    EXPECT_EQ (names (reply.at ("library").at ("tracks")), (std::vector<std::string>{ "b", "C", "a" }));
}

TEST_F (RemoteLibraryItems, SearchesDecodeTheirTermPageAndAnswerEachRequestItsOwn)
{
    // %61 is an encoded "a"; left undecoded, the term would match none of the three titles.
    auto reply = json (get ("/search?which=songs&searchTerm=%61&index=0&count=10"));
    ASSERT_TRUE (reply.is_array()) << reply.serialize();
    EXPECT_EQ (names (reply), (std::vector<std::string>{ "a" }));
    // Both albums match "Light", so starting at index 1 leaves one. A start past the last match
    // gives an empty array, not an error.
    EXPECT_EQ (json (get ("/search?which=albums&searchTerm=Light&index=1&count=10")).size(), 1u);
    EXPECT_EQ (json (get ("/search?which=albums&searchTerm=Light&index=5&count=10")).size(), 0u);
    EXPECT_EQ (json (get ("/search?which=albums&searchTerm=Second+Light&index=-1&count=-1")).size(), 1u);
    EXPECT_EQ (get ("/search?which=moods&searchTerm=x&index=0&count=1").status, 401);

    // Two searches at once each get their own answer.
    const int p = port;
    auto one = std::async (std::launch::async, [p]
                           { return velora::test::httpGet (p, "/search?which=songs&searchTerm=b&index=0&count=9"); });
    auto two =
        std::async (std::launch::async,
                    [p] { return velora::test::httpGet (p, "/search?which=artists&searchTerm=Band&index=0&count=9"); });
    // Waiting on the futures blocks this thread without pumping, so both searches must be answered
    // without the message loop.
    const auto a = json (one.get()), b = json (two.get());
    EXPECT_EQ (names (a), (std::vector<std::string>{ "b" }));
    EXPECT_EQ (names (b), (std::vector<std::string>{ "The Band" }));

    // The library search answers every kind, with placeholders where nothing matched.
    const auto section = json (get ("/library/search?param=zzz"));
    const auto search = section.at ("search");
    EXPECT_EQ (search.at ("artists").at (0).at ("name").as_string(), "No Artist");
    EXPECT_EQ (search.at ("tracks").at (0).at ("name").as_string(), "No More Tracks");
}

TEST_F (RemoteLibraryItems, PlaylistEditingRoundTripAndNodeReferencesAreWholeNumbersOnly)
{
    auto created = json (get ("/createPlaylist?name=Road%20Trip"));
    ASSERT_TRUE (created.is_array()) << created.serialize();
    ASSERT_EQ (created.size(), 1u);
    EXPECT_EQ (created.at (0).at ("name").as_string(), "Road Trip");
    EXPECT_EQ (created.at (0).at ("source").as_integer(), 4);
    const auto playlistId = created.at (0).at ("id").as_string();
    // The fake refuses a second list with the same name on the same node, so the request fails and
    // node 44 still holds one playlist.
    EXPECT_EQ (get ("/createPlaylist?name=Road%20Trip").status, 401);
    EXPECT_EQ (library.getLocalLists (44).size(), 1u);

    auto playlist = library.findTrackListById (playlistId);
    ASSERT_NE (playlist, nullptr);
    playlist->m_tracks.push_back (track ("x", 1, 1));
    const auto x = playlist->m_tracks[0]->m_uuid.toString().toStdString();

    // A reference that names no list fails; the playlist's own uuid removes the track.
    EXPECT_EQ (get ("/removeItemFromPlaylist?playlistUuid=" + playlistId + "&itemUuid=nothing").status, 401);
    EXPECT_EQ (get ("/removeItemFromPlaylist?playlistUuid=" + playlistId + "&itemUuid=" + x).status, 200);
    EXPECT_TRUE (playlist->m_tracks.empty());
    // The request did not give removeFromComputer, and the library is told "false": the track
    // leaves the playlist but its file is not to be deleted.
    EXPECT_TRUE (library.edits.contains ("remove " + juce::String (playlistId) + " " + juce::String (x) + " false"));

    // A list uuid that begins with the digits 41 names that list, never the artists node.
    auto lookalike = std::make_unique<CTrackList>();
    // 41 and thirty a's make the 32 hex digits of a uuid. Read as a number, the text would stop at
    // the first letter and give 41.
    lookalike->m_uuid = juce::Uuid ("41" + juce::String::repeatedString ("a", 30));
    lookalike->m_tracks.push_back (track ("y", 1, 1));
    const auto y = lookalike->m_tracks[0]->m_uuid.toString().toStdString();
    const auto lookalikeId = lookalike->m_uuid.toString().toStdString();
    library.lists.push_back (std::move (lookalike));
    const auto artistId = library.localArtists[0].uuid.toString().toStdString();
    // The list holds no track with the artist's id, so nothing is removed and the answer is 401.
    // Taken as node 41, the same request would have deleted the artist.
    EXPECT_EQ (get ("/deleteItem?uuid=" + lookalikeId + "&id=" + artistId + "&removeFromComputer=true").status, 401);
    EXPECT_EQ (library.localArtists.size(), 1u) << "the artist must not be deleted";
    EXPECT_EQ (get ("/deleteItem?uuid=" + lookalikeId + "&id=" + y).status, 200);
    // Here the whole reference is the number 41, so it does name the artists node and the artist
    // goes.
    EXPECT_EQ (get ("/deleteItem?uuid=41&id=" + artistId).status, 200);
    EXPECT_TRUE (library.localArtists.empty());
    EXPECT_EQ (get ("/deleteItem?uuid=29&id=nothing").status, 200);
}

TEST_F (RemoteLibraryItems, BrowsingAnswersInTheLibrarySectionAndAWaitingRequestIsReplayedWhenTheLoadIsDone)
{
    // With the catalogue off every album list is the local one, answered with the request.
    auto reply = json (get ("/library/albums?index=0&count=10&source=0"));
    EXPECT_EQ (names (reply.at ("albums")), (std::vector<std::string>{ "Second Light", "First Light" }));
    EXPECT_EQ (reply.at ("albums").at (0).at ("source").as_integer(), 4);

    // A catalogue album whose tracks are not loaded: the request is recorded and answered once the
    // library reports "Done Scanning".
    auto streamed = std::make_unique<CTrackList>();
    streamed->m_libraryLocation = 1;
    streamed->setName ("Streamed");
    auto* list = streamed.get();
    library.lists.push_back (std::move (streamed));
    const auto id = list->m_uuid.toString().toStdString();
    get ("/status", 3000);
    const auto token = authenticatedToken (99);
    EXPECT_EQ (get ("/library/album?id=" + id + "&token=" + token).status, 200);
    // The fake only counts the load and adds no tracks, so the request stays pending until the
    // test completes it below.
    EXPECT_EQ (library.loads, 1);
    EXPECT_EQ (bridge->getPendingItemId(), juce::String (id));

    // The track must be in the list before completion is reported, since the replayed answer is
    // built from the list's tracks.
    list->m_tracks.push_back (track ("loaded", 1, 1));
    library.notify.getParam (0)->setValue (1); // the load thread reports completion
    // Nothing in the test or the fake sets the parameter back to 0, so reading 0 shows that the
    // bridge has handled the notice while the loop was pumped.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return (int) library.notify.getParam (0)->getValue() == 0; }));
    const auto status = json (get ("/status", 3000));
    // The replayed album answer arrives with the next status, in its "library" section.
    EXPECT_EQ (names (status.at ("library").at ("tracks")), (std::vector<std::string>{ "loaded" }));
}
