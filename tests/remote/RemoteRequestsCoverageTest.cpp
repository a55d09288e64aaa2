// The page's small requests (reveal a file, an artist's years, the page history, input mode, the
// artwork and download locations, a playlist's details) and the item builders every list answer
// goes through.

#include "RemoteFixture.h"

#include <atomic>
#include <chrono>
#include <future>

#include "HarbellTestSupport.h"

#include "core/CAppSettings.h"
#include "platform/VirtualAudioDevice.h"

using namespace remotetest;

namespace
{
/** Records what a builder set, by setter name, so a test sees every value and its absence. */
struct Recorded
{
    // Keyed by setter name, so a setter called twice keeps its last value. Numbers and flags are
    // held as text, which is why the expectations compare strings such as "200" or "1".
    std::map<std::string, std::string> values;
    // The text is copied into the map, so a builder may pass a pointer that lives only for the
    // call. It must not be null, since a std::string is built from it.
    void set (const char* name, const std::string& v) { values[name] = v; }
    // Looks with count because operator[] would insert an empty entry, after which a setter that
    // was never called would look as if it had been.
    bool has (const char* name) const { return values.count (name) != 0; }
};

class RecordingTrack : public Track, public Recorded
{
public:
    ~RecordingTrack() override = default;
    void setTrackName (const char* v) override { set ("trackName", v); }
    void setArtistName (const char* v) override { set ("artistName", v); }
    void setAlbumName (const char* v) override { set ("albumName", v); }
    void setArtworkPath (const char* v) override { set ("artworkPath", v); }
    void setArtworkID (const char* v) override { set ("artworkID", v); }
    void setArtistID (const char* v) override { set ("artistID", v); }
    void setAlbumID (const char* v) override { set ("albumID", v); }
    void setDuration (int v) override { set ("duration", std::to_string (v)); }
    void setInfo (const char* v) override { set ("info", v); }
    void setSampleRate (int v) override { set ("sampleRate", std::to_string (v)); }
    void setFileType (const char* v) override { set ("fileType", v); }
    void setAvailable (bool v) override { set ("available", v ? "1" : "0"); }
    void setLibraryLocation (const char* v) override { set ("libraryLocation", v); }
    void setDiscNumber (int v) override { set ("discNumber", std::to_string (v)); }
};

class RecordingAlbum : public Album, public Recorded
{
public:
    ~RecordingAlbum() override = default;
    void setAlbumName (const char* v) override { set ("albumName", v); }
    void setArtistID (const char* v) override { set ("artistID", v); }
    void setArtistName (const char* v) override { set ("artistName", v); }
    // Keeps a marker instead of the pointers: the tests ask just whether a builder handed tracks
    // over, and nothing here takes ownership of them.
    void setTracks (std::vector<Track*>) override { set ("tracks", "set"); }
    void setArtworkPath (const char* v) override { set ("artworkPath", v); }
    void setArtworkID (const char* v) override { set ("artworkID", v); }
    void setInfo (const char* v) override { set ("info", v); }
    void setDuration (int v) override { set ("duration", std::to_string (v)); }
    void setTrackCount (int v) override { set ("trackCount", std::to_string (v)); }
    void setAvailable (bool v) override { set ("available", v ? "1" : "0"); }
    void setLibraryLocation (const char* v) override { set ("libraryLocation", v); }
};

class RecordingArtist : public Artist, public Recorded
{
public:
    ~RecordingArtist() override = default;
    void setArtistName (const char* v) override { set ("artistName", v); }
    // As with an album's tracks, the marker records that the call happened and the pointers are
    // dropped.
    void setAlbums (std::vector<Album*>) override { set ("albums", "set"); }
    void setArtworkPath (const char* v) override { set ("artworkPath", v); }
    void setArtworkID (const char* v) override { set ("artworkID", v); }
    void setInfo (const char* v) override { set ("info", v); }
    void setAlbumCount (int v) override { set ("albumCount", std::to_string (v)); }
    void setTrackCount (int v) override { set ("trackCount", std::to_string (v)); }
    void setAvailable (bool v) override { set ("available", v ? "1" : "0"); }
    void setLibraryLocation (const char* v) override { set ("libraryLocation", v); }
};

// Builds a track whose artist and album are fixed to "Band" and "Record", so the info text
// expected for "Song" is "Song\nBand\nRecord\n". Without a file argument setFile is not called at
// all. The track is shared so that a list and the test can both hold it.
std::shared_ptr<CTrack> makeTrack (const juce::String& title, const juce::String& file = {})
{
    auto track = std::make_shared<CTrack>();
    track->Title = title;
    track->Artist = "Band";
    track->Album = "Record";
    if (file.isNotEmpty())
        track->setFile (file);
    return track;
}
} // namespace

//==============================================================================
TEST (RemoteItemBuilders, TrackItemsTakeInfoDurationAndTheIdsOfTheirService)
{
    struct Case
    {
        const char* what;
        int location;
        const char* description;
        double start, end;
        const char *info, *artistId, *albumId, *duration;
    };
    // The duration is end minus start with the fraction cut off, not rounded: 4.9 - 1.0 = 3.9
    // gives "3", 200.99 gives "200", and equal positions give "0". Location 1 is the row that
    // takes the tidal ids; 0 and 2 both take the local ones. An empty description falls back to
    // title, artist and album, each ended by a newline.
    const Case cases[] = {
        { "local, no description", 0, "", 1.0, 4.9, "Song\nBand\nRecord\n", "local-artist", "local-album", "3" },
        { "catalogue track", 1, "Notes", 0.0, 200.99, "Notes", "tidal-artist", "tidal-album", "200" },
        { "live-music service", 2, "", 10.0, 10.0, "Song\nBand\nRecord\n", "local-artist", "local-album", "0" },
    };
    FakeLibrary library;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto track = makeTrack ("Song");
        track->m_libraryLocation = c.location;
        track->Description = c.description;
        track->StartPosition = c.start;
        track->EndPosition = c.end;
        // Both pairs of ids are filled in for each row, so a builder that picks the wrong pair
        // yields a wrong value and not merely an empty one.
        track->ArtistId = "local-artist";
        track->AlbumId = "local-album";
        track->m_tidalArtistId = "tidal-artist";
        track->m_tidalAlbumId = "tidal-album";
        // False for the location 1 row and true for the others, so the recorded flag has to follow
        // the track and cannot be a constant.
        track->m_available = c.location != 1;
        track->DiscNumber = 2;
        RecordingTrack item;
        // Stops here on failure, because the values read below would then just be empty strings.
        ASSERT_TRUE (fillTrackItem (track.get(), &item, &library));
        EXPECT_EQ (item.values["trackName"], "Song");
        EXPECT_EQ (item.values["info"], c.info);
        EXPECT_EQ (item.values["duration"], c.duration);
        EXPECT_EQ (item.values["artistID"], c.artistId);
        EXPECT_EQ (item.values["albumID"], c.albumId);
        // The thumbnail, never the full-size picture.
        EXPECT_EQ (item.values["artworkPath"], "/art/Song.thumb.jpg");
        EXPECT_EQ (item.values["available"], c.location != 1 ? "1" : "0");
        EXPECT_EQ (item.values["discNumber"], "2");
        // Has to go through has: reading values["artworkID"] would give an empty string whether or
        // not the setter was called.
        EXPECT_FALSE (item.has ("artworkID"));
    }
}

// One album is changed step by step, first without tracks, then with tracks, then with a
// description, so the order of the steps matters. Each step fills a fresh recorder, which keeps
// values of an earlier step from passing for new ones.
TEST (RemoteItemBuilders, AlbumInfoComesFromTheTitlesOnlyWithoutADescription)
{
    FakeLibrary library;
    CTrackList album;
    album.setName ("Record");
    album.setArtist ("Band");
    album.ArtistId = "local-artist";
    album.m_tidalArtistId = "tidal-artist";
    // The count and the duration are set while m_tracks is still empty, so the "2" and "321"
    // expected below can come only from these fields and not from adding up tracks.
    album.m_numTracks = 2;
    album.m_duration = 321;
    RecordingAlbum empty;
    ASSERT_TRUE (fillAlbumItem (&album, &empty, &library));
    EXPECT_EQ (empty.values["info"], "");
    EXPECT_EQ (empty.values["artistID"], "local-artist");
    EXPECT_EQ (empty.values["artworkPath"], "/art/Record.album"); // full size
    // The artwork of an album is identified by the list's own uuid, whereas a track item gets no
    // artwork id.
    EXPECT_EQ (empty.values["artworkID"], album.m_uuid.toString().toStdString());
    EXPECT_EQ (empty.values["trackCount"], "2");
    EXPECT_EQ (empty.values["duration"], "321");
    EXPECT_FALSE (empty.has ("tracks"));

    // The info now becomes the track titles alone, one per line: "One\nTwo\n". Artist and album
    // are left out, unlike in a track's own info.
    album.m_tracks = { makeTrack ("One"), makeTrack ("Two") };
    // Moves the album to location 1 while both artist ids stay set, so the expected id changes
    // from the local to the tidal one.
    album.m_libraryLocation = 1;
    RecordingAlbum withTracks;
    ASSERT_TRUE (fillAlbumItem (&album, &withTracks, &library));
    EXPECT_EQ (withTracks.values["info"], "One\nTwo\n");
    EXPECT_EQ (withTracks.values["artistID"], "tidal-artist");

    // The tracks are still in the list, which shows that a description takes precedence over the
    // titles.
    album.setDescription ("Liner notes");
    RecordingAlbum described;
    ASSERT_TRUE (fillAlbumItem (&album, &described, &library));
    EXPECT_EQ (described.values["info"], "Liner notes");
}

TEST (RemoteItemBuilders, ArtistCountsAlbumsAndTheirTracksOrElseChildCollections)
{
    CTrackList first, second;
    first.m_numTracks = 10;
    second.m_numTracks = 12;
    struct Case
    {
        std::vector<CTrackList*> albums;
        int children;
        const char *albumCount, *trackCount;
    };
    // With albums the track count is the sum of their m_numTracks, 10 + 12 = 22, and the 5 child
    // collections are ignored. Without albums the album count is "0" and the 3 child collections
    // are reported as the track count.
    for (const auto& c : { Case{ { &first, &second }, 5, "2", "22" }, Case{ {}, 3, "0", "3" } })
    {
        RemoteArtistNode artist;
        artist.name = "Band";
        // These are plain pointers to the two lists on the test's stack, which outlive the node.
        artist.albums = c.albums;
        artist.childCollections = c.children;
        RecordingArtist item;
        ASSERT_TRUE (fillArtistItem (artist, &item));
        EXPECT_EQ (item.values["albumCount"], c.albumCount);
        EXPECT_EQ (item.values["trackCount"], c.trackCount);
        EXPECT_FALSE (item.has ("albums"));
    }
}

#if ! JUCE_DEBUG
// Null is refused on either side, source or item, with false as the result. The recorders are
// checked with empty() to show that no setter ran before the refusal.
TEST (RemoteItemBuilders, ANullObjectLeavesTheItemUntouched)
{
    FakeLibrary library;
    RecordingTrack track;
    EXPECT_FALSE (fillTrackItem (nullptr, &track, &library));
    EXPECT_TRUE (track.values.empty());
    RecordingAlbum album;
    EXPECT_FALSE (fillAlbumItem (nullptr, &album, &library));
    EXPECT_TRUE (album.values.empty());
    CTrackList list;
    EXPECT_FALSE (fillAlbumItem (&list, nullptr, &library));
    EXPECT_FALSE (fillPlaylistItem (&list, nullptr, &library));
}
#endif

//==============================================================================
TEST_F (RemoteFixture, ShowTrackFileRevealsOnlyALocalFileThatExists)
{
    auto* album = addAlbum ("Album", { 4410, 4410 });
    auto gone = makeTrack ("Gone", folder.getChildFile ("missing.wav").getFullPathName());
    // Given the path of the album's second track, a file the first row below does reveal. The
    // catalogue id set next is therefore what turns the answer into 401.
    auto streamed = makeTrack ("Streamed", album->m_tracks[1]->getFile());
    streamed->TidalId = "123456";
    auto list = std::make_unique<CTrackList>();
    list->m_tracks = { gone, streamed };
    // The library now owns the list. The two tracks stay usable through their shared pointers, and
    // their uuids are read for the table below.
    library.lists.push_back (std::move (list));
    makeBridge();

    struct Case
    {
        std::string uuid;
        int status;
        // Left empty when the request must reveal nothing.
        juce::String revealed;
    };
    const Case cases[] = {
        { album->m_tracks[1]->m_uuid.toString().toStdString(), 200, album->m_tracks[1]->getFile() },
        // An album's uuid reveals its first track.
        { album->m_uuid.toString().toStdString(), 200, album->m_tracks[0]->getFile() },
        { gone->m_uuid.toString().toStdString(), 401, {} },
        // A catalogue track is looked for among the downloads only, whatever its file field says.
        { streamed->m_uuid.toString().toStdString(), 401, {} },
        { "nothing-at-all", 401, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uuid);
        // Cleared for each row, otherwise a file revealed by an earlier row would still be in the
        // list when a failing row is checked.
        host.revealed.clear();
        EXPECT_EQ (get ("/showTrackFile?uuid=" + c.uuid).status, c.status);
        // Compares the whole list, so a second reveal for one request fails as well as a wrong
        // path.
        EXPECT_EQ (host.revealed, c.revealed.isEmpty() ? juce::StringArray() : juce::StringArray (c.revealed));
    }
}

TEST_F (RemoteFixture, AvailableYearsAreDistinctNonEmptyAndInAlbumOrder)
{
    std::vector<CTrackList*> albums;
    for (auto* year : { "1999", "", "2001", "1999" })
    {
        auto list = std::make_unique<CTrackList>();
        list->Year = year;
        // The plain pointer is taken before the list is moved. Moving the unique_ptr does not move
        // the object, so the pointer stays valid as long as library.lists keeps the list.
        albums.push_back (list.get());
        library.lists.push_back (std::move (list));
    }
    library.artists["artist-a"] = albums;
    // The second album is the one whose year is empty, so this artist is known but has no year to
    // offer.
    library.artists["artist-none"] = { albums[1] };
    makeBridge();

    auto reply = get ("/getAvailableYearsForArtist?uuid=artist-a");
    ASSERT_EQ (reply.status, 200);
    const auto years = json (reply);
    ASSERT_TRUE (years.is_array());
    // Four albums with "1999", "", "2001" and "1999" give two entries: the empty year is skipped
    // and the second "1999" is dropped, with the first one fixing its position.
    ASSERT_EQ (years.size(), 2u);
    EXPECT_EQ (years.at (0).as_string(), "1999");
    EXPECT_EQ (years.at (1).as_string(), "2001");

    // An unknown artist fails with 401, which keeps it distinct from the known artist without
    // years below.
    EXPECT_EQ (get ("/getAvailableYearsForArtist?uuid=unknown").status, 401);
    // An artist without years succeeds with an empty list: another request's answer is never its own.
    reply = get ("/getAvailableYearsForArtist?uuid=artist-none");
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body, "[]");
}

TEST_F (RemoteFixture, HistoryIsStoredSortedAndReadBackAsNamedMembers)
{
    makeBridge();
    auto* settings = CAppSettings::getInstance();
    // The settings object is a shared instance, so the history found at the start is kept and put
    // back at the end of the test.
    const auto saved = settings->getUIHistory();

    // The parameters are sent with b first to show the sorting: they are stored as "a=1,b=2,",
    // each pair followed by a comma.
    ASSERT_EQ (get ("/setHistory?b=2&a=1").status, 200);
    EXPECT_EQ (settings->getUIHistory(), "a=1,b=2,");
    auto history = json (get ("/getHistory"));
    ASSERT_TRUE (history.is_object());
    EXPECT_EQ (history.size(), 2u);
    EXPECT_EQ (history.at ("a").as_string(), "1");
    EXPECT_EQ (history.at ("b").as_string(), "2");

    struct Case
    {
        const char* stored;
        std::map<std::string, std::string> expected;
    };
    // Only entries with exactly one equals sign become members, so "c" and "d=4=5" are dropped.
    // The empty entry between two commas is skipped too, and an empty history reads back as an
    // empty object, not as a failure.
    const Case cases[] = {
        { "a=1,b=2,c,d=4=5", { { "a", "1" }, { "b", "2" } } },
        { "x=1,,x=2", { { "x", "2" } } }, // a later entry replaces an earlier one
        { "", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        settings->setUIHistory (c.stored);
        history = json (get ("/getHistory"));
        ASSERT_TRUE (history.is_object());
        // Copied into a map so that the comparison ignores the order of the members yet still
        // fails on an extra one.
        std::map<std::string, std::string> got;
        for (auto& [name, v] : history.as_object())
            got[name] = v.as_string();
        EXPECT_EQ (got, c.expected);
    }
    settings->setUIHistory (saved);
}

// Mode 1 is live input and mode 2 is file playback. The first half runs without a live input
// device, the second after a rescan that lists one.
TEST_F (RemoteFixture, InputModeSwitchesOnlyWithALiveInputDeviceAndReadsTheTextCaseSensitively)
{
    makeBridge();
    // Without a "Velora Wave" device there is no live input: asking for it fails and changes
    // nothing; asking for file playback (all there is) succeeds.
    ASSERT_FALSE (devices->hasVeloraWaveDevice());
    const auto refused = get ("/inputmode?enabled=true");
    EXPECT_EQ (refused.status, 401);
    EXPECT_EQ (refused.body, "\"Set Input Mode FAILED\"");
    EXPECT_EQ (get ("/inputmode?enabled=0").status, 200);
    // Lets work queued on the message thread run before the mode is read.
    harbell::test::pumpMessageLoop (20);
    EXPECT_EQ (graph->getGraphMode(), 2);

    // Rescan with a live-input device present.
    auto config = VirtualDeviceConfig();
    config.realtimePacing = false;
    config.deviceNames = { "Virtual Output", "Velora Wave Input" };
    config.blockGate = [] { return false; };
    // The configuration has to be in place before initDevices, which scans for the devices it
    // names.
    VirtualAudioDeviceType::setConfig (config);
    int error = 0;
    devices->initDevices (error, 2, 2, true, false, false);
    // The rows expecting mode 1 need the live input device, so without it the rest of the test
    // would prove nothing.
    if (! devices->hasVeloraWaveDevice())
        GTEST_SKIP() << "the device manager did not list the second virtual device";

    struct Case
    {
        const char* route;
        const char* enabled;
        int mode;
    };
    // The text need only contain "1" or "true", as "11" and "istrue" show, and anything else here
    // means file playback. The expected modes alternate 1, 2, 1, 2, 1, 2, starting from mode 2, so
    // each request must really switch: one that did nothing would leave the previous row's mode
    // and fail.
    const Case cases[] = {
        { "inputmode", "1", 1 },  { "inputMode", "TRUE", 2 }, // capitals: file playback
        { "inputmode", "11", 1 }, { "inputmode", "false", 2 }, { "inputmode", "istrue", 1 }, { "inputmode", "0", 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.route) + " " + c.enabled);
        EXPECT_EQ (get (std::string ("/") + c.route + "?enabled=" + c.enabled).status, 200);
        harbell::test::pumpMessageLoop (20);
        EXPECT_EQ (graph->getGraphMode(), c.mode);
    }
    // The route is matched by case as well: the spellings with a small first letter are answered
    // above, this one is not.
    EXPECT_NE (get ("/Inputmode?enabled=1").status, 200);
    graph->setGraphMode (2);
}

TEST_F (RemoteFixture, ArtworkLocationOffersTheThumbnailAndAnswersTheChoiceWithoutStoringIt)
{
    auto* album = addAlbum ("Album", { 4410 });
    const auto thumb = folder.getChildFile ("thumb.jpg");
    // The content is not a real picture, which does not matter because just the path is compared.
    thumb.replaceWithText ("jpeg");
    album->setLocalThumbImageFile (thumb.getFullPathName());
    const std::string id = album->m_uuid.toString().toStdString();
    makeBridge();

    auto reply = get ("/getLocalArtworkLocation?id=" + id);
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (json (reply).at ("localArtworkLocation").as_string(), thumb.getFullPathName().toStdString());

    // This file is never created; its path alone is passed through the chooser to the answer.
    const auto chosen = folder.getChildFile ("other.png");
    host.chooserAnswer = chosen;
    reply = get ("/selectLocalArtworkLocation?id=" + id);
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (json (reply).at ("artworkLocation").as_string(), chosen.getFullPathName().toStdString());
    // The chooser is opened at the list's present thumbnail.
    EXPECT_EQ (host.chooserStart, thumb);
    // Nothing was stored: the list keeps its thumbnail.
    reply = get ("/getLocalArtworkLocation?id=" + id);
    EXPECT_EQ (json (reply).at ("localArtworkLocation").as_string(), thumb.getFullPathName().toStdString());

    // A cancelled chooser answers the thumbnail; an unknown list fails (no chooser opens).
    host.chooserAnswer = juce::File();
    reply = get ("/selectLocalArtworkLocation?id=" + id);
    EXPECT_EQ (json (reply).at ("artworkLocation").as_string(), thumb.getFullPathName().toStdString());
    // Reset because the earlier selections left the thumbnail here. If it is still empty at the
    // end, neither request for the unknown list opened a chooser.
    host.chooserStart = juce::File();
    reply = get ("/getLocalArtworkLocation?id=unknown");
    EXPECT_EQ (reply.status, 401);
    EXPECT_EQ (reply.body, velora::test::jsonString ("handleGetLocalArtworkLocation FAILED"));
    reply = get ("/selectLocalArtworkLocation?id=unknown");
    EXPECT_EQ (reply.status, 401);
    EXPECT_EQ (reply.body, velora::test::jsonString ("handleLocalSelectArtworkLocation FAILED"));
    EXPECT_EQ (host.chooserStart, juce::File()) << "a chooser opened for a list that does not exist";
}

TEST_F (RemoteFixture, DownloadLocationCancelledKeepsTheFolderAndReportsTheSetting)
{
    auto* settings = CAppSettings::getInstance();
    const auto saved = settings->getUserLocalLibraryLocation();
    const auto current = folder.getChildFile ("Downloads");
    // Set before the requests so that the expected answers do not depend on what the shared
    // settings held. The old value is restored in the last line.
    settings->setUserLocalLibraryLocation (current.getFullPathName());
    makeBridge();

    auto reply = get ("/getLocalDownloadLocation");
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (json (reply).at ("localDownloadLocation").as_string(), current.getFullPathName().toStdString());

    // An empty File stands for a chooser closed without a choice.
    host.chooserAnswer = juce::File();
    reply = get ("/selectLocalDownloadLocation");
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (json (reply).at ("localDownloadLocation").as_string(), current.getFullPathName().toStdString());
    // The answer alone would not show whether the cancelled choice had been written, so the
    // setting is checked as well.
    EXPECT_EQ (settings->getUserLocalLibraryLocation(), current.getFullPathName());
    settings->setUserLocalLibraryLocation (saved);
}

// A request never waits without a bound for a chooser the user has open: it is answered with the
// folder set by then, and the folder chosen later still applies.
TEST_F (RemoteFixture, DownloadLocationRequestDoesNotWaitForTheUserBeyondItsBound)
{
    auto* settings = CAppSettings::getInstance();
    const auto saved = settings->getUserLocalLibraryLocation();
    const auto current = folder.getChildFile ("Downloads");
    const auto chosen = folder.getChildFile ("Chosen");
    settings->setUserLocalLibraryLocation (current.getFullPathName());
    makeBridge();
    // A short bound of 200 ms, so the request gives up on the chooser soon, while the simulated
    // user is still holding it open.
    bridge->m_chooserWaitMs = 200;
    host.chooserAnswer = chosen;
    juce::WaitableEvent userAnswers;
    // Holds the chooser open until the event is signalled. The event lives on this test's stack,
    // so the pointer to it is cleared once the user's task has finished.
    host.chooserHeld = &userAnswers;

    // Sent from another thread because this one has to keep the message loop running, and the
    // chooser runs there.
    auto reply = std::async (std::launch::async, [&]
                             { return velora::test::httpGet (port, withPageKey ("/selectLocalDownloadLocation")); });
    // The user answers only once the request has been answered (or never was, within a ceiling).
    auto user = std::async (std::launch::async,
                            [&]
                            {
                                // The ceiling prevents a deadlock: if the request did wait for the
                                // chooser, the chooser is released after 60 seconds and the test
                                // fails on the answer instead of hanging.
                                reply.wait_for (std::chrono::seconds (60));
                                userAnswers.signal();
                            });
    // Pumps up to 2000 times 50 ms, about 100 seconds, which is longer than the 60 second ceiling,
    // so the loop still runs when the chooser is released.
    for (int i = 0; i < 2000 && user.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready; ++i)
        harbell::test::pumpMessageLoop (50); // the chooser runs here, on the message thread
    // Comes before reply.get() because the user's task is waiting on the same future, and a
    // std::future must not be used by two threads at once.
    user.get();
    host.chooserHeld = nullptr;
    const auto answered = reply.get();
    ASSERT_EQ (answered.status, 200);
    // Answered with the folder as it was before the choice: the request did not wait for the
    // chooser, whose choice comes only after the answer.
    EXPECT_EQ (json (answered).at ("localDownloadLocation").as_string(), current.getFullPathName().toStdString())
        << "the request waited for the chooser";
    // Gives the late choice time to be applied on the message thread before the setting is read.
    harbell::test::pumpMessageLoop (100);
    EXPECT_EQ (settings->getUserLocalLibraryLocation(), chosen.getFullPathName());
    settings->setUserLocalLibraryLocation (saved);
}

TEST_F (RemoteFixture, PlaylistInfoDescribesTheListWithItsThumbnail)
{
    auto list = std::make_unique<CTrackList>();
    list->setName ("Road Trip");
    list->setDescription ("Songs for the drive");
    list->m_playlistId = 44;
    list->m_numTracks = 7;
    list->m_duration = 1234;
    // Read before the move, after which list is null.
    const auto id = list->m_uuid.toString().toStdString();
    library.lists.push_back (std::move (list));
    makeBridge();

    auto reply = get ("/library/playlistInfo?id=" + id);
    ASSERT_EQ (reply.status, 200);
    // The body is searched as text, so these checks pin the values that must appear but not the
    // names or the nesting of the members that carry them.
    EXPECT_NE (reply.body.find ("Road Trip"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("Songs for the drive"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find (id), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("/art/Road Trip.list.thumb"), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("1234"), std::string::npos) << reply.body;

    // An unknown list is the service's "not found".
    EXPECT_EQ (get ("/library/playlistInfo?id=unknown").status, 404);
}

namespace
{
// Virtual outputs, "Virtual Output" (opened), "Second Output" and one whose name is not ASCII,
// listed in the program.
void openVirtualOutputs (CDeviceManager& devices)
{
    // The names are listed in order, and the tests rely on the first one being the device that is
    // open afterwards.
    auto config = VirtualDeviceConfig();
    config.realtimePacing = false;
    config.deviceNames = { "Virtual Output", "Second Output", juce::String::fromUTF8 ("Sortie num\xC3\xA9rique") };
    config.blockGate = [] { return false; };
    VirtualAudioDeviceType::setConfig (config);
    int error = 0;
    devices.initDevices (error, 2, 2, true, false, false);
}
} // namespace

TEST_F (RemoteFixture, OutputSelectionOpensTheDeviceNamedExactlyAndKeepsTheCurrentOtherwise)
{
    openVirtualOutputs (*devices);
    makeBridge();
    // Asks the device manager anew at each call, so the checks see the device really in use and
    // not just what the reply claims.
    auto current = [] { return getAudioDeviceManager()->getAudioDeviceSetup().outputDeviceName; };
    ASSERT_EQ (current(), "Virtual Output");

    // A name that opens nothing fails the request.
    struct Case
    {
        const char* name;
        const char* expected;
        int status;
    };
    // The rows build on each other: the first opens "Second Output", and the three refused names
    // after it must leave that device open. Names are percent-encoded as in a query, so %20 is a
    // space and %C3%A9 the two UTF-8 bytes of one accented letter. The last row goes back to the
    // device the test started with.
    const Case cases[] = {
        { "Second%20Output", "Second Output", 200 },
        { "virtual%20output", "Second Output", 401 }, // the name must match exactly
        { "No%20Such%20Device", "Second Output", 401 },
        { "", "Second Output", 401 },
        { "Sortie%20num%C3%A9rique", "Sortie num\xC3\xA9rique", 200 }, // its UTF-8, decoded
        { "Virtual%20Output", "Virtual Output", 200 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = get (std::string ("/settings/output?name=") + c.name);
        EXPECT_EQ (reply.status, c.status);
        // Success is answered with an empty JSON string, a refusal with the error text.
        EXPECT_EQ (reply.body, velora::test::jsonString (c.status == 200 ? "" : "SetDevice FAILED"));
        harbell::test::pumpMessageLoop (20);
        EXPECT_EQ (current(), juce::String::fromUTF8 (c.expected));
    }
}

TEST_F (RemoteFixture, OutputSwitchedByRequestsWhileThePlayerLearnsTheDeviceRates)
{
    // Each opening tells the player the device's highest rate; the player reads the device's rates
    // again on the message thread when that setting changes. Requests switching the output meanwhile
    // close the device that reading may be looking at (ThreadSanitizer reports the read of a device
    // being deleted).
    openVirtualOutputs (*devices);
    makeBridge();
    // Starting from "Virtual Output", even rounds ask for the second device and odd rounds for the
    // first, so each request is a real switch. The last round is k = 47, which is odd, hence the
    // "Virtual Output" expected at the end.
    for (int k = 0; k < 48; ++k)
    {
        const char* name = k % 2 == 0 ? "Second%20Output" : "Virtual%20Output";
        SCOPED_TRACE (name);
        EXPECT_EQ (get (std::string ("/settings/output?name=") + name).status, 200);
    }
    // Lets rate readings still queued on the message thread run before the final device is checked
    // and the test ends.
    harbell::test::pumpMessageLoop (50);
    EXPECT_EQ (getAudioDeviceManager()->getAudioDeviceSetup().outputDeviceName, "Virtual Output");
}
