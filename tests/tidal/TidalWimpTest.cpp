/*
 * Checks the older Tidal scanner threads and playlist writer against a mock HTTP server: which
 * requests a command sends, and how JSON replies become tracks, lists and collection nodes. A test
 * scripts replies on the mock, makes a scanner through the fixture's helper, then uses startScan()
 * to go through the progress window or calls run() directly on the test thread. Construction can
 * already send a login, so settings must be changed before it and clearRequests() called after it
 * when login traffic should not be counted. Change messages come through the message loop, so the
 * shared ChangeCounter is read after pumping that loop.
 */
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "tidal/CVLXPlaylistPostWimp.h"
#include "tidal/CVLXTrackScannerWimp.h"

// The older scanners are threads behind modal progress windows: this suite runs under an X
// display (xvfb-run) so the windows can be made and shown.

namespace
{
using Reply = harbell::mocks::LoopbackHttpServer::Reply;

/** A track object of the older API; allowStreaming as raw JSON, "" leaves it out. */
std::string wimpTrack (int id, const std::string& allowStreaming, bool withUrl = true)
{
    // The other numbers are offsets from id, so a mixed-up field shows in the expected values. Id
    // 1 gives duration 101, artist id 501 and album id 901, which the scan test meets again as
    // EndPosition 101.0 and albumid=901.
    const auto n = std::to_string (id);
    std::string text = R"({"id":)" + n + R"(,"title":"Track )" + n + R"(","duration":)" + std::to_string (100 + id);
    if (withUrl)
        text += R"(,"url":"http://www.example.invalid/track/)" + n + R"(")";
    // The text is pasted in unquoted, so a caller chooses the JSON type: true gives a boolean, 3 a
    // number, and a string must bring its own quotes.
    if (! allowStreaming.empty())
        text += R"(,"allowStreaming":)" + allowStreaming;
    return text + R"(,"artist":{"name":"Artist )" + n + R"(","id":)" + std::to_string (500 + id) +
           R"(},"album":{"title":"Album )" + n + R"(","id":)" + std::to_string (900 + id) + "}}";
}
} // namespace

// Adds to the common fixture a factory for scanners and one change counter that they report to.
// The counter is a fixture member, so it outlives the scanners that the tests hold as locals.
class TidalWimpFixture : public TidalFixture
{
protected:
    /** A scanner of the command, with the window arguments a creator would give. */
    std::unique_ptr<CVLXTrackScannerWimp> scanner (int command, CTrackList* list = nullptr,
                                                   VLXPlaylistCollection* collection = nullptr)
    {
        // Both targets may be null. Tests for track commands pass a list and tests for node
        // commands pass a collection, while a test that looks at construction or the JSON reader
        // passes neither.
        auto made = std::make_unique<CVLXTrackScannerWimp> (list, collection, "Loading", true, true, 10000, "Cancel",
                                                            nullptr, command);
        made->addChangeListener (&changes);
        return made;
    }
    void SetUp() override
    {
        // A fatal failure here returns before the base SetUp runs, and GoogleTest then skips the
        // test body, so no window is attempted without a display.
        ASSERT_TRUE (xDisplayReady()) << "no X display: run under xvfb-run";
        TidalFixture::SetUp();
    }

    std::string picture (const std::string& query) const { return mock->base() + "/im/im?" + query; }
    std::string token() const { return tidalApiToken().toStdString(); }

    ChangeCounter changes;
};

// Construction alone is under test in the table: the login request, the session and country taken
// from its reply, and the URL put together from them. Command -1 is the one row that stays
// offline, while 0 logs in without having a URL.
TEST_F (TidalWimpFixture, ConstructionLogsInAndSetsTheCommandUrl)
{
    struct Case
    {
        int command;
        bool logsIn;
        const char* path; // nullptr: no URL of its own
    };
    const Case cases[] = {
        { -1, false, nullptr },
        { 0, true, nullptr },
        { kTidalRecommendedTracks, true, "/v1/recommendations/tracks" },
        { kTidalRecommendedArtists, true, "/v1/recommendations/artists" },
        { kTidalRecommendedPlaylists, true, "/v1/featured/recommended/playlists" },
        { kTidalGenres, true, "/v1/genres" },
        { kTidalMasterAlbums, true, "/v1/master/recommended/albums" },
        { kTidalExclusivePlaylists, true, nullptr },
        { kTidalSearchArtists, true, nullptr },
        { kTidalUserPlaylists, true, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        // Clearing before the constructor makes the login count below belong to this case alone.
        mock->clearRequests();
        auto made = scanner (c.command);
        EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), c.logsIn ? 1u : 0u);
        EXPECT_EQ (made->m_sessionId, c.logsIn ? "session-1" : "");
        EXPECT_EQ (made->m_countryCode, c.logsIn ? "GB" : "");
        // The country code in the URL is the one the login returned, so the login has to be
        // finished before the URL is built. A null path stands for an empty m_url, including for
        // searches and user playlists, which log in but have no URL yet at this point.
        EXPECT_EQ (made->m_url.toStdString(),
                   c.path == nullptr ? "" : mock->base() + c.path + "?token=" + token() + "&countryCode=GB");
    }
    EXPECT_TRUE (notices().empty()); // every login worked

    // A command without a request of its own still marks its targets when run.
    CTrackList list;
    VLXPlaylistCollection node (nullptr);
    // The login made by this constructor is cleared on the next line, so the empty request list at
    // the end speaks for run() alone. Both targets take the command number although nothing was
    // fetched.
    auto unknown = scanner (-7, &list, &node);
    mock->clearRequests();
    unknown->run();
    EXPECT_EQ (list.m_playlistId, -7);
    EXPECT_EQ (node.m_playlistId, -7);
    EXPECT_TRUE (mock->requests().empty());
}

TEST_F (TidalWimpFixture, RefusedLoginSendsThePasswordEscapedAndNeverShowsIt)
{
    // The characters matter: sent unescaped in a form body, this text would break at the ampersand
    // and arrive as password "p" plus a second field "ss".
    const std::string typed = "p&ss=word 1";
    CAppSettings::getInstance()->setTidalPassword (typed);
    // The password has to be in the settings by now, because the login is sent from the
    // constructor.
    auto made = scanner (kTidalNewTracks);
    const auto login = mock->requestsTo ("/v1/login/username");
    ASSERT_EQ (login.size(), 1u);
    EXPECT_EQ (login[0].formValues.at ("password"), typed); // one field, whole
    EXPECT_EQ (login[0].formValues.count ("word 1"), 0u);
    EXPECT_TRUE (made->m_sessionId.isEmpty());
    // Kept in a local so the notice raised later by run() can be compared with this first one. The
    // text is the same both times, but the kind differs: modalNative from the constructor,
    // modalFromThread from run().
    const auto shown = notices();
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_EQ (shown[0].kind, TidalNoticeKind::modalNative);
    EXPECT_EQ (shown[0].title, "User Information");
    EXPECT_EQ (shown[0].text, "User / Password are invalid. Please check Preferences.  User: \"listener\"");
    EXPECT_FALSE (shown[0].text.contains ("p&ss"));

    // Without a session the track request is not made; the user is told, again without the password.
    CTrackList list;
    made->m_targetList = &list;
    // Set to true beforehand so the check after run() can tell "left alone" from "set to false": a
    // run without a session does not touch the flag.
    made->m_lastScanOk = true;
    made->run();
    // Pending messages are delivered before the counter is read. Otherwise a change message still
    // in the queue would go unnoticed and the expected count of 0 would prove nothing.
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_TRUE (mock->requestsTo ("/v1/featured/new/tracks").empty());
    EXPECT_TRUE (made->m_lastScanOk);
    EXPECT_EQ (changes.count, 0);
    ASSERT_EQ (notices().size(), 2u);
    EXPECT_EQ (notices()[1].kind, TidalNoticeKind::modalFromThread);
    EXPECT_EQ (notices()[1].text, shown[0].text);
}

// Follows one reply through the full path: window, thread, JSON page, stream address lookup,
// filled list and change message. It then covers a repeated start and a start without an account.
TEST_F (TidalWimpFixture, StartScanRunsTheTrackListBehindTheWindow)
{
    // Track 1 alone gets a stream address. Track 3 also allows streaming but has none, which is
    // what makes the scanner drop it; track 2 does not allow streaming and is therefore kept with
    // an empty address.
    mock->setStreamUrl ("1", "https://stream.example.invalid/1.flac");
    const std::string items = "[" + std::string (R"({"item":)") + wimpTrack (1, "true") + R"(,"type":"track"},)" +
                              R"({"item":)" + wimpTrack (2, "false") + "}," + R"({"item":)" + wimpTrack (3, "true") +
                              "}," +                                             // no stream address: dropped
                              R"({"item":)" + wimpTrack (4, "1", false) + "}," + // no url: no track
                              R"("scalar",7])";
    // Six entries go in and two tracks come out: 1 and 2 stay, 3 lacks a stream address, 4 lacks a
    // url, and the string and the number are not objects and are passed over without failing the
    // page.
    mock->setReply ("/v1/featured/new/tracks", jsonReply (R"({"limit":10,"items":)" + items + "}"));
    CTrackList list;
    auto made = scanner (kTidalNewTracks, &list);

    CMirelError error;
    // startScan() returns after the thread has finished, which is why the list can be read
    // straight away with no wait or lock.
    ASSERT_TRUE (made->startScan ("ignored", error));
    EXPECT_EQ (error.getCode(), 0);
    EXPECT_FALSE (made->isThreadRunning());
    EXPECT_TRUE (made->m_lastScanOk);
    ASSERT_EQ (list.getNumTracks(), 2);
    const auto& first = list.m_tracks[0];
    EXPECT_EQ (first->File, "http://www.example.invalid/track/1");
    EXPECT_EQ (first->TidalId, "1");
    EXPECT_EQ (first->Title, "Track 1");
    EXPECT_EQ (first->Artist, "Artist 1");
    EXPECT_EQ (first->Album, "Album 1");
    EXPECT_EQ (first->EndPosition, 101.0);
    EXPECT_EQ (first->getTempStreamUrl(), "https://stream.example.invalid/1.flac");
    // The picture address is derived from the album id in the reply, 900 + 1 = 901, and the
    // thumbnail uses the same address.
    EXPECT_EQ (first->getLocalImageFile().toStdString(), picture ("w=150&h=150&albumid=901"));
    EXPECT_EQ (first->getLocalThumbImageFile(), first->getLocalImageFile());
    EXPECT_EQ (list.m_tracks[1]->TidalId, "2");
    EXPECT_TRUE (list.m_tracks[1]->getTempStreamUrl().isEmpty());
    EXPECT_EQ (list.m_playlistId, kTidalNewTracks);
    const auto streams = mock->requestsTo ("/v1/tracks/1/streamurl");
    ASSERT_EQ (streams.size(), 1u);
    EXPECT_EQ (streams[0].queryValues.at ("sessionId"), "session-1");
    EXPECT_EQ (streams[0].queryValues.count ("soundQuality"), 0u);
    // The change message is posted rather than called directly, so it needs the message loop to
    // run. The list itself was complete before it arrived.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return changes.count >= 1; }));

    // A second start runs the command again and appends again.
    ASSERT_TRUE (made->startScan ({}, error));
    // Scanning does not empty the target first: the same two tracks are added to the two already
    // there, giving 4. A caller wanting a fresh list has to clear it beforehand.
    EXPECT_EQ (list.getNumTracks(), 4);

    // No account held: error 5 and nothing runs.
    CAppSettings::getInstance()->setTidalUserName ({});
    // Made after the user name was emptied, and the requests are cleared after that, so whatever
    // the constructor does stays out of the final check.
    auto noAccount = scanner (kTidalNewTracks, &list);
    mock->clearRequests();
    CMirelError missing;
    EXPECT_FALSE (noAccount->startScan ({}, missing));
    EXPECT_EQ (missing.getCode(), (int) kMirelMissingAccountText);
    EXPECT_TRUE (mock->requests().empty());
}

// Calls the JSON readers directly, without a thread or window, to pin down how a track's streaming
// flag and picture address are chosen and which input counts as an error.
TEST_F (TidalWimpFixture, TrackReaderStreamingFlagAndImageRules)
{
    mock->setStreamUrl ("8", "https://stream.example.invalid/8");
    // Command -1 does not log in, so the session and country that a stream address request needs
    // are filled in by hand.
    auto made = scanner (-1);
    made->m_sessionId = "session-1";
    made->m_countryCode = "GB";
    struct Case
    {
        std::string allowStreaming;
        bool streamed;
    };
    // The flag is read loosely. True and non-zero numbers count as yes, and a string counts by its
    // leading number: "2x" gives 2 and is streamed, "abc" gives 0 and is not. An absent flag means
    // no.
    for (const auto& c : { Case{ "true", true }, Case{ "3", true }, Case{ "\"2x\"", true }, Case{ "false", false },
                           Case{ "0", false }, Case{ "\"abc\"", false }, Case{ "", false } })
    {
        SCOPED_TRACE (c.allowStreaming);
        juce::var value;
        ASSERT_TRUE (juce::JSON::parse (wimpTrack (8, c.allowStreaming), value).wasOk());
        CTrack* track = nullptr;
        ASSERT_TRUE (made->trackFromJson (value, &track));
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->getTempStreamUrl().isNotEmpty(), c.streamed);
        // trackFromJson() hands over a raw pointer that the caller owns, so it is deleted in each
        // round of the loop.
        delete track;
    }

    struct ImageCase
    {
        const char* json;
        std::string image;
    };
    // The album id wins over the artist id in whichever order the two objects appear. An album
    // without an id falls back to the artist, here artistid=3, and with neither id the picture
    // address stays empty.
    const ImageCase images[] = {
        { R"({"url":"http://x.invalid/1","album":{"id":7},"artist":{"id":3}})", picture ("w=150&h=150&albumid=7") },
        { R"({"url":"http://x.invalid/1","artist":{"id":3},"album":{"id":7}})", picture ("w=150&h=150&albumid=7") },
        { R"({"url":"http://x.invalid/1","artist":{"id":3},"album":{"title":"A"}})",
          picture ("w=150&h=150&artistid=3") },
        { R"({"url":"http://x.invalid/1"})", "" },
    };
    for (const auto& c : images)
    {
        SCOPED_TRACE (c.json);
        CTrack* track = nullptr;
        ASSERT_TRUE (made->trackFromJson (juce::JSON::parse (c.json), &track));
        ASSERT_NE (track, nullptr);
        EXPECT_EQ (track->getLocalImageFile().toStdString(), c.image);
        delete track;
    }
    // True together with a null track means "nothing to add, carry on". An empty url and a value
    // that is not an object both end this way, so callers must test the pointer as well as the
    // result.
    CTrack* none = nullptr;
    EXPECT_TRUE (made->trackFromJson (juce::JSON::parse (R"({"id":1,"url":""})"), &none));
    EXPECT_EQ (none, nullptr);
    EXPECT_TRUE (made->trackFromJson (juce::var (5), &none));
    EXPECT_EQ (none, nullptr);
    // A page that is not an object fails; one without items files nothing and succeeds.
    EXPECT_FALSE (made->parseTrackList (juce::var (juce::Array<juce::var>())));
    EXPECT_TRUE (made->parseTrackList (juce::JSON::parse (R"({"items":{}})")));
}

// Shows the two stages of filling lists. The first scanner adds named but empty lists to a
// collection, and a second scanner later reads the tracks of one list by the id stored in it.
TEST_F (TidalWimpFixture, AlbumAndPlaylistListsMakeEmptyListsThatTheTrackScannerFills)
{
    mock->setReply (
        "/v1/featured/new/albums",
        jsonReply (R"({"items":[{"id":31,"title":"Thirty-one"},{"id":32,"title":""},{"id":33,"title":"Gone"}]})"));
    // Album 31 has two tracks to offer, yet the list made for it holds none until the second
    // scanner runs. Album 33 answers 404, which leaves it out of the collection without failing
    // the scan.
    mock->setReply ("/v1/albums/31/tracks", jsonReply (R"({"items":[{"item":)" + wimpTrack (6, "false") + "}," +
                                                       R"({"item":)" + wimpTrack (7, "false") + "}]}"));
    mock->setReply ("/v1/albums/33/tracks", jsonReply (R"({"status":404,"userMessage":"gone"})", 404));
    VLXPlaylistCollection albums (nullptr);
    auto made = scanner (kTidalNewAlbums, nullptr, &albums);
    made->run();
    EXPECT_TRUE (made->m_lastScanOk);
    ASSERT_EQ (albums.m_trackLists.size(), 1u); // no title: not asked; a missing album: not added
    auto* album = albums.m_trackLists[0];
    EXPECT_EQ (album->Name, "Thirty-one");
    EXPECT_EQ (album->TidalAlbumId, "31");
    EXPECT_EQ (album->m_artworkUrl.toStdString(), picture ("w=150&h=150&albumid=31"));
    EXPECT_EQ (album->getNumTracks(), 0);
    EXPECT_EQ (albums.m_playlistId, kTidalNewAlbums);
    EXPECT_TRUE (mock->requestsTo ("/v1/albums/32/tracks").empty());

    // The playlist-track scanner logs in twice when made, then reads the album's tracks.
    mock->clearRequests();
    CVLXPlaylistTrackScannerWimp tracks (album, nullptr, "Tracks", true, true, 10000, {}, nullptr, 99);
    EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), 2u);
    tracks.addChangeListener (&changes);
    CMirelError error;
    ASSERT_TRUE (tracks.startScan ({}, error));
    ASSERT_EQ (album->getNumTracks(), 2);
    EXPECT_EQ (album->m_tracks[1]->TidalId, "7");
    EXPECT_EQ (album->m_playlistId, 0); // this scanner marks nothing

    // A list naming neither a playlist nor an album asks nothing.
    CTrackList plain;
    // Pointing the same scanner at another list is enough to retarget it. With neither id set
    // there is no address to ask, so run() sends no request.
    tracks.m_targetList = &plain;
    mock->clearRequests();
    tracks.run();
    EXPECT_TRUE (mock->requests().empty());

    // A failed album list still tells its listeners; a failed playlist list does not.
    pointAtClosedPort();
    auto failing = scanner (kTidalNewAlbums, nullptr, &albums);
    // Messages from the earlier scan are drained first, so that the baseline taken next does not
    // grow by itself and pass for the failure's message.
    ASSERT_TRUE (deliverPendingMessages());
    const int before = changes.count;
    failing->run();
    EXPECT_FALSE (failing->m_lastScanOk);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return changes.count == before + 1; }));
    auto playlists = scanner (kTidalNewPlaylists, nullptr, &albums);
    playlists->run();
    // Absence of a message cannot be waited for with a condition, so the queue is emptied once and
    // the count must still be before + 1.
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_FALSE (playlists->m_lastScanOk);
    EXPECT_EQ (changes.count, before + 1);
}

// Covers the commands whose results nest: a list of artists, genres or moods becomes child
// collections, and a further request for each of them brings the albums or playlists inside. One
// run() does both levels.
TEST_F (TidalWimpFixture, ArtistGenreAndMoodNodesAreFilledAtOnce)
{
    mock->setReply ("/v1/recommendations/artists", jsonReply (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setReply ("/v1/artists/5/albums",
                    jsonReply (R"({"items":[{"id":51,"title":"First"},{"id":52,"title":"Second"}]})"));
    mock->setReply ("/v1/genres", jsonReply (R"([{"name":"Pop","image":"a-b-c"},{"image":"x"},7])"));
    mock->setReply ("/v1/genres/Pop/playlists", jsonReply (R"({"items":[{"uuid":"p1","title":"Pop One"}]})"));
    mock->setReply ("/v1/moods", jsonReply (R"([{"name":"R&B","image":"m-1"}])"));
    // The path follows the stored name, which is "R&amp;B" as checked below: percent-encoding
    // turns its ampersand into %26 and its semicolon into %3B, giving R%26amp%3BB.
    mock->setReply ("/v1/moods/R%26amp%3BB/playlists",
                    jsonReply (R"({"items":[{"uuid":"m1","title":"Smooth"},{"uuid":"m2","title":"Late"}]})"));
    // The lists found are looked up by their tracks as well. An empty items array is enough for a
    // list to be kept, so no track data is needed here.
    for (const char* path : { "/v1/albums/51/tracks", "/v1/albums/52/tracks", "/v1/playlists/p1/tracks",
                              "/v1/playlists/m1/tracks", "/v1/playlists/m2/tracks" })
        mock->setReply (path, jsonReply (R"({"items":[]})"));

    VLXPlaylistCollection artists (nullptr), genres (nullptr), moods (nullptr);
    // The temporary scanner is gone at the end of this statement. run() works on the calling
    // thread, so the nodes are finished by then, and they live on in the collection.
    scanner (kTidalRecommendedArtists, nullptr, &artists)->run();
    ASSERT_EQ (artists.m_collections.size(), 1u);
    auto* artist = artists.m_collections[0];
    EXPECT_EQ (artist->Name, "Five");
    EXPECT_EQ (artist->ArtistId, "5");
    ASSERT_EQ (artist->m_trackLists.size(), 2u);
    EXPECT_EQ (artist->m_trackLists[1]->TidalAlbumId, "52");
    // The artist takes the picture of the last album read, 52 rather than 51, and with a height of
    // 100 where the lists use 150.
    EXPECT_EQ (artist->m_artworkUrl.toStdString(), picture ("w=150&h=100&albumid=52"));
    EXPECT_EQ (mock->requestsTo ("/v1/artists/5/albums")[0].queryValues.at ("filter"), "ALBUMS");

    scanner (kTidalGenres, nullptr, &genres)->run();
    ASSERT_EQ (genres.m_collections.size(), 1u); // the nameless genre is skipped
    auto* pop = genres.m_collections[0];
    EXPECT_EQ (pop->Name, "Pop");
    // The image id is turned into a path by replacing its dashes with slashes, so "a-b-c" becomes
    // a/b/c, followed by a fixed size name.
    EXPECT_EQ (pop->m_artworkUrl.toStdString(), mock->base() + "/images/a/b/c/220x146.jpg");
    ASSERT_EQ (pop->m_trackLists.size(), 1u);
    EXPECT_EQ (pop->m_trackLists[0]->TidalPlaylistUuid, "p1");
    EXPECT_EQ (pop->m_trackLists[0]->m_artworkUrl.toStdString(), picture ("w=150&h=150&uuid=p1"));

    scanner (kTidalMoods, nullptr, &moods)->run();
    ASSERT_EQ (moods.m_collections.size(), 1u);
    auto* mood = moods.m_collections[0];
    EXPECT_EQ (mood->Name, "R&amp;B");
    EXPECT_EQ (mood->m_trackLists.size(), 2u);
    EXPECT_EQ (mood->m_artworkUrl.toStdString(), picture ("w=150&h=150&uuid=m2")); // its last playlist's

    // Cancelled: the list stops before its next element and adds nothing.
    VLXPlaylistCollection cancelled (nullptr);
    auto stopped = scanner (kTidalRecommendedArtists, nullptr, &cancelled);
    // The exit flag is raised before run() is called directly, so the scan meets it at its first
    // check. The artist reply set above still holds an entry, so the empty collection comes from
    // the cancelling.
    stopped->signalThreadShouldExit();
    stopped->run();
    EXPECT_FALSE (stopped->m_lastScanOk);
    EXPECT_TRUE (cancelled.m_collections.empty());
}

TEST_F (TidalWimpFixture, SearchesAndUserPlaylistsSendTheirOwnQueries)
{
    mock->setReply ("/v1/search/playlists", jsonReply (R"({"items":[{"uuid":"s1","title":"Found"}]})"));
    mock->setReply ("/v1/search/albums", jsonReply (R"({"items":[{"id":41,"title":"Album found"}]})"));
    mock->setReply ("/v1/users/12345/playlists", jsonReply (R"({"items":[{"uuid":"u1","title":"Mine"}]})"));
    for (const char* path : { "/v1/playlists/s1/tracks", "/v1/albums/41/tracks", "/v1/playlists/u1/tracks" })
        mock->setReply (path, jsonReply (R"({"items":[]})"));
    // Holds characters with a meaning of their own in a query string. The mock returns the decoded
    // value, so equality below means that the text was escaped once and arrived whole.
    const juce::String text = "a&b=c +%#";

    struct Case
    {
        int command;
        const char* path;
        const char* id;
    };
    for (const auto& c : { Case{ kTidalSearchPlaylists, "/v1/search/playlists", "s1" },
                           Case{ kTidalSearchAlbums, "/v1/search/albums", "41" },
                           Case{ kTidalUserPlaylists, "/v1/users/12345/playlists", "u1" } })
    {
        SCOPED_TRACE (c.path);
        VLXPlaylistCollection found (nullptr);
        // These commands had no URL after construction; the one used here is formed when the scan
        // starts, with the search text handed to startScan().
        auto made = scanner (c.command, nullptr, &found);
        CMirelError error;
        ASSERT_TRUE (made->startScan (text, error));
        const auto seen = mock->requestsTo (c.path);
        ASSERT_EQ (seen.size(), 1u);
        if (c.command == kTidalUserPlaylists)
            EXPECT_EQ (seen[0].queryValues.at ("sessionId"), "session-1");
        else
            EXPECT_EQ (seen[0].queryValues.at ("query"), text.toStdString());
        EXPECT_EQ (seen[0].queryValues.at ("countryCode"), "GB");
        ASSERT_EQ (found.m_trackLists.size(), 1u);
        auto* list = found.m_trackLists[0];
        // A list carries either a playlist uuid or an album id and the other is empty, so joining
        // them gives the one that was set. This also fails if both are filled.
        EXPECT_EQ ((list->TidalPlaylistUuid + list->TidalAlbumId).toStdString(), c.id);
        EXPECT_TRUE (list->m_artworkUrl.isEmpty());
        EXPECT_EQ (found.m_playlistId, c.command);
        mock->clearRequests();
    }
}

// The scanner refreshes the stream addresses of tracks that are already in a list. One unknown id
// must not stop the rest or wipe the address that the track had.
TEST_F (TidalWimpFixture, StreamUrlScannerFillsEveryTrackItCan)
{
    mock->setStreamUrl ("1", "https://s.invalid/1");
    mock->setStreamUrl ("2", "https://s.invalid/2");
    CTrackList list;
    // The id without an address sits in the middle on purpose: track 2 comes after it, so its new
    // address proves that the loop went on.
    for (const char* id : { "1", "3", "2" })
    {
        auto track = std::make_shared<CTrack>();
        track->TidalId = id;
        track->setTempStreamUrl ("https://old.invalid/" + juce::String (id));
        list.m_tracks.push_back (track);
    }
    CVLXTrackStreamURLScannerWimp streams (&list, nullptr, "Streams", true, false, 10000, {}, nullptr, 0);
    streams.addChangeListener (&changes);
    CMirelError error;
    ASSERT_TRUE (streams.startScan ({}, error));
    EXPECT_EQ (list.m_tracks[0]->getTempStreamUrl(), "https://s.invalid/1");
    EXPECT_EQ (list.m_tracks[1]->getTempStreamUrl(), "https://old.invalid/3"); // unknown: kept
    EXPECT_EQ (list.m_tracks[2]->getTempStreamUrl(), "https://s.invalid/2");
    // startScan() returned true because the scan ran, while this flag reports that one track could
    // not be filled. The two results answer different questions.
    EXPECT_FALSE (streams.m_lastScanOk);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return changes.count == 1; }));

    // An empty list: one change message and no request.
    CTrackList empty;
    streams.m_targetList = &empty;
    mock->clearRequests();
    streams.run();
    EXPECT_TRUE (mock->requests().empty());
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return changes.count == 2; }));
}

// The writer creates a playlist when the list has no uuid, then adds the tracks under the uuid it
// was given. With a uuid already present it goes to the tracks request for that playlist.
TEST_F (TidalWimpFixture, PlaylistWriterCreatesThenAddsWithTheBareETag)
{
    Reply created = jsonReply (R"({"uuid":"new-1","title":"Road & trip"})", 201);
    // The header value includes its quotes. They are stripped for storage, so the list holds e-1,
    // and the value goes back out in that bare form, unlike in the newer writer.
    created.headers.push_back ({ "Etag", "\"e-1\"" });
    mock->setReply ("/v1/users/12345/playlists", created);
    mock->setReply ("/v1/playlists/new-1/tracks", jsonReply (R"({"status":200,"uuid":"new-1"})"));

    CTrackList list;
    list.Name = "Road & trip";
    for (const char* id : { "11", "22" })
    {
        auto track = std::make_shared<CTrack>();
        track->TidalId = id;
        list.m_tracks.push_back (track);
    }
    CVLXPlaylistPostWimp writer (&list, nullptr, "Saving", false, false, 10000, {}, nullptr);
    EXPECT_EQ (writer.m_sessionId, "session-1");
    EXPECT_TRUE (CAppSettings::getInstance()->getActivationValid());
    ASSERT_TRUE (writer.runThread());
    EXPECT_TRUE (writer.m_result);
    EXPECT_EQ (list.TidalPlaylistUuid, "new-1");
    EXPECT_EQ (list.TidalETag, "e-1");
    const auto create = mock->requestsTo ("/v1/users/12345/playlists");
    ASSERT_EQ (create.size(), 1u);
    EXPECT_EQ (create[0].method, "POST");
    EXPECT_EQ (create[0].formValues.at ("title"), "Road & trip");
    EXPECT_EQ (create[0].formValues.at ("sessionId"), "session-1");
    const auto add = mock->requestsTo ("/v1/playlists/new-1/tracks");
    ASSERT_EQ (add.size(), 1u);
    // A comma follows every id, the last one included, so two tracks give "11,22,".
    EXPECT_EQ (add[0].formValues.at ("trackIds"), "11,22,");
    EXPECT_EQ (add[0].headers.at ("if-none-match"), "e-1");

    // Refused: status other than 200 and the message kept; an empty ETag is still sent.
    mock->setReply ("/v1/playlists/old-1/tracks",
                    jsonReply (R"({"status":412,"userMessage":"Playlist changed elsewhere"})", 412));
    // Creation now answers 500 with a body that is not JSON, so it could not supply a uuid. The
    // list must come out with "old-1" still in place.
    mock->setReply ("/v1/users/12345/playlists", jsonReply ("not json", 500));
    list.TidalPlaylistUuid = "old-1";
    list.TidalETag.clear();
    EXPECT_FALSE (writer.post());
    EXPECT_EQ (writer.m_userMessage, "Playlist changed elsewhere");
    const auto retried = mock->requestsTo ("/v1/playlists/old-1/tracks");
    ASSERT_EQ (retried.size(), 1u);
    // Presence is asserted before the value is read: at() throws for a missing key, and an absent
    // header must not be mistaken for an empty one.
    ASSERT_EQ (retried[0].headers.count ("if-none-match"), 1u);
    EXPECT_EQ (retried[0].headers.at ("if-none-match"), "");
    EXPECT_EQ (list.TidalPlaylistUuid, "old-1");

    // A writer whose login is refused records it.
    CAppSettings::getInstance()->setTidalPassword ("wrong");
    // The login happens in the constructor, so the wrong password is set before it. The activation
    // flag, true after the first writer's login, turns false here.
    CVLXPlaylistPostWimp refused (&list, nullptr, "Saving", false, false, 10000, {}, nullptr);
    EXPECT_TRUE (refused.m_sessionId.isEmpty());
    EXPECT_FALSE (CAppSettings::getInstance()->getActivationValid());
    EXPECT_TRUE (notices().empty()); // the writer shows nothing
}
