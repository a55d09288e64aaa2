/*
 * Feeds JSON to the scanner and checks the track records, track lists and artwork links that come
 * of it. Most tests parse literal text and pass it straight to valueText, trackFromJson or
 * parseTrackList; the track-by-id and artwork tests also set replies on the fixture's mock server
 * before the scanner asks for them. A track made by trackFromJson or loadTrack comes back through
 * a pointer and the test deletes it, while tracks read by parseTrackList are reached through the
 * list.
 */
#include "TidalTestSupport.h"

#include "library/VLXPlaylistCollection.h"

namespace
{
// Text that is not valid JSON gives a void var, so a typo in a literal shows up as missing values
// and not as a parse error.
juce::var parse (const std::string& text)
{
    return juce::JSON::parse (juce::String (text));
}
} // namespace

TEST (TidalValueText, RuleForEachKindOfValue)
{
    const auto object = parse (R"({"o":{"a":1},"a":[1,2],"s":"x","n":12345,"t":true,"f":false,"z":null})");
    // The name handed to valueText and the key the value is fetched by are separate, because the
    // name changes the result: the same object gives "" under the name "o" but "[Array]" under an
    // empty name.
    struct Case
    {
        const char* name;
        const char* valueKey;
        bool looked;
        const char* text;
    } cases[] = {
        { "o", "o", true, "" },      { "", "o", true, "[Array]" }, { "a", "a", true, "" },  { "s", "s", true, "x" },
        { "n", "n", true, "12345" }, { "t", "t", true, "1" },      { "f", "f", true, "0" }, { "z", "z", false, "" },
    };
    for (const auto& c : cases)
    {
        // Starts non-empty so that the rows expecting "" prove the text was overwritten and not
        // just left alone.
        juce::String text = "before";
        EXPECT_EQ (CVLXTrackScannerTidal::valueText (c.name, object.getProperty (c.valueKey, {}), text), c.looked)
            << c.valueKey;
        if (c.looked)
        {
            EXPECT_EQ (text, c.text) << c.valueKey;
        }
    }
}

TEST_F (TidalFixture, TrackRecordFields)
{
    CVLXTrackScannerTidal scanner (nullptr);
    CTrack* track = nullptr;
    // The number passed to trackJson runs through the whole record: 3 gives duration 103, artist
    // 503 and album 903.
    ASSERT_TRUE (scanner.trackFromJson (parse (trackJson (3, true)), &track));
    ASSERT_NE (track, nullptr);
    std::unique_ptr<CTrack> owned (track);
    EXPECT_EQ (track->TidalId, "3");
    EXPECT_EQ (track->Title, "Track 3");
    EXPECT_EQ (track->File, "http://www.example.invalid/track/3");
    EXPECT_EQ (track->m_streamingQuality, "LOSSLESS");
    EXPECT_EQ (track->m_duration, 103);
    EXPECT_DOUBLE_EQ (track->EndPosition, 103.0);
    EXPECT_EQ (track->Artist, "Artist 3");
    EXPECT_EQ (track->ArtistId, "503");
    EXPECT_EQ (track->m_tidalArtistId, "503");
    EXPECT_EQ (track->Album, "Album 3");
    EXPECT_EQ (track->AlbumId, "903");
    EXPECT_EQ (track->m_tidalAlbumId, "903");
    EXPECT_EQ (track->m_artworkUrl, str (mock->base()) + "/images/ab/cd/3/160x160.jpg");
    EXPECT_EQ (track->m_libraryLocation, 1);
    EXPECT_TRUE (track->m_availableForStreaming);

    // Without a cover the artist picture stands in.
    CTrack* noCover = nullptr;
    ASSERT_TRUE (scanner.trackFromJson (parse (trackJson (4, false)), &noCover));
    std::unique_ptr<CTrack> owned2 (noCover);
    // The same number gives artist id 504, which is all the fallback address is built from.
    EXPECT_EQ (noCover->m_artworkUrl, str (mock->base()) + "/im/im?w=150&h=150&artistid=504");
}

TEST_F (TidalFixture, TrackRecordEdgeCases)
{
    CVLXTrackScannerTidal scanner (nullptr);
    // Since both calls below return true without making a track, a caller has to look at the
    // pointer, not only at the result.
    CTrack* track = nullptr;
    // No url: no track, still true; not an object: true without a track.
    EXPECT_TRUE (scanner.trackFromJson (parse (R"({"id":1,"title":"x"})"), &track));
    EXPECT_EQ (track, nullptr);
    EXPECT_TRUE (scanner.trackFromJson (juce::var (5), &track));
    EXPECT_EQ (track, nullptr);

    // A null under a known key is ignored; duration 0 leaves the constructor's values.
    ASSERT_TRUE (
        scanner.trackFromJson (parse (R"({"id":2,"title":null,"url":"http://x.invalid/2","duration":0})"), &track));
    ASSERT_NE (track, nullptr);
    std::unique_ptr<CTrack> owned (track);
    // A fresh CTrack supplies the expected values, so the test holds even if the constructor's
    // defaults change.
    const CTrack constructed;
    EXPECT_TRUE (track->Title.isEmpty()); // not the text "null"
    EXPECT_EQ (track->m_duration, constructed.m_duration);
    EXPECT_EQ (track->EndPosition, constructed.EndPosition);
    // With neither a cover nor an artist there is nothing to build an address from.
    EXPECT_TRUE (track->m_artworkUrl.isEmpty());
}

TEST_F (TidalFixture, PageOfTracksFilesIntoTheList)
{
    CVLXTrackScannerTidal scanner (nullptr);
    CTrackList list;
    list.TidalPlaylistUuid = "uuid-1";
    // Four items, of which two are filed: the null and the object without a url are passed over
    // and do not end the page.
    const auto page = parse (R"({"limit":10,"totalNumberOfItems":30,"items":[)" + trackJson (1) + ",null," +
                             R"({"id":9})" + "," + trackJson (2) + "]}");
    ASSERT_TRUE (scanner.parseTrackList (page, &list));
    ASSERT_EQ (list.getNumTracks(), 2);
    EXPECT_EQ (list.m_totalNumberOfItems, 30);
    // This count grows by the page's limit, not by the tracks filed: 10 after this page and 20
    // after the next, while the list holds 2 and then 3 tracks.
    EXPECT_EQ (list.m_lastNumberOfItems, 10);
    EXPECT_EQ (list.getTrack (0)->m_tidalAlbumId, "uuid-1"); // every track names its list
    // The playlist uuid is still set, so the next page shows that the album id wins when a list
    // has both.
    list.TidalAlbumId = "album-7";
    ASSERT_TRUE (scanner.parseTrackList (parse (R"({"limit":10,"items":[)" + trackJson (3) + "]}"), &list));
    EXPECT_EQ (list.getTrack (2)->m_tidalAlbumId, "album-7");
    EXPECT_EQ (list.m_lastNumberOfItems, 20);

    // An empty page ends the paging: the total becomes what the list holds.
    ASSERT_TRUE (scanner.parseTrackList (parse (R"({"limit":10,"totalNumberOfItems":30,"items":[]})"), &list));
    EXPECT_EQ (list.m_totalNumberOfItems, 3);
    EXPECT_FALSE (scanner.parseTrackList (parse ("[1,2]"), &list));
}

TEST_F (TidalFixture, TrackById)
{
    mock->setList ("/v1/tracks/3", {}, 10, "");
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.body = trackJson (3);
    mock->setReply ("/v1/tracks/3", reply);
    CVLXTrackScannerTidal scanner (nullptr);
    // Set by hand because this test never logs in; the request below must carry it.
    scanner.m_countryCode = "SE";
    CTrack* track = nullptr;
    ASSERT_TRUE (scanner.loadTrack ("3", &track));
    ASSERT_NE (track, nullptr);
    std::unique_ptr<CTrack> owned (track);
    EXPECT_EQ (track->TidalId, "3");
    const auto seen = mock->requestsTo ("/v1/tracks/3");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].query, "&token=" + tidalApiToken().toStdString() + "&countryCode=SE");

    CTrack* missing = nullptr;
    EXPECT_TRUE (scanner.loadTrack ("404", &missing)); // error body: no track
    EXPECT_EQ (missing, nullptr);
}

TEST_F (TidalFixture, ArtworkIsLinkedOnlyWhenAskedFor)
{
    // Notes each call in order, so the checks below catch a missing, repeated or misplaced link.
    struct Linker : CTidalArtworkLinker
    {
        std::vector<juce::String> tracks, lists, collections;
        void linkTrackArtwork (CTrack* track) override { tracks.push_back (track->TidalId); }
        void linkItemArtwork (CTrackList* list) override { lists.push_back (list->Name); }
        void linkCollectionArtwork (VLXPlaylistCollection* collection) override
        {
            collections.push_back (collection->Name);
        }
    } linker;
    // Empty pages, so that the playlist and the album bring no tracks of their own into the
    // linker's notes.
    mock->setReply ("/v1/playlists/p1/tracks", jsonReply (R"({"items":[]})"));
    mock->setReply ("/v1/albums/a1/tracks", jsonReply (R"({"items":[]})"));
    // Installed before the first round, so that round's silence is due to m_linkArtwork and not to
    // a missing linker.
    setTidalArtworkLinker (&linker);
    CVLXTrackScannerTidal scanner (nullptr);
    CTrackList list;
    const auto page = parse (R"({"items":[)" + trackJson (1) + "," + trackJson (2) + "]}");
    VLXPlaylistCollection node (nullptr);
    // Every builder links what it makes, and only when asked to.
    const auto build = [&] (const juce::String& suffix)
    {
        ASSERT_TRUE (scanner.parseTrackList (page, &list));
        ASSERT_TRUE (scanner.addPlaylist ("p1", "Playlist" + suffix, {}, {}, 0, 0, &node, kTidalNewPlaylists));
        ASSERT_TRUE (scanner.addAlbum ("a1", "Album" + suffix, {}, {}, 0, 0, &node));
        // The suffix is part of the id as well, so the second round makes a new artist and does
        // not find the first one again.
        ASSERT_TRUE (scanner.findOrAddArtist ("r" + suffix, "Artist" + suffix, {}, {}, 0, 0, &node, nullptr));
    };
    build ("0");
    EXPECT_TRUE (linker.tracks.empty());
    EXPECT_TRUE (linker.lists.empty());
    EXPECT_TRUE (linker.collections.empty());
    scanner.m_linkArtwork = true;
    build ("1");
    // The linker is a local object, so it is taken out before it goes out of scope. A failed
    // ASSERT inside build leaves only the lambda, so this line is still reached.
    setTidalArtworkLinker (nullptr);
    EXPECT_EQ (linker.tracks, (std::vector<juce::String>{ "1", "2" }));
    EXPECT_EQ (linker.lists, (std::vector<juce::String>{ "Playlist1", "Album1" }));
    EXPECT_EQ (linker.collections, (std::vector<juce::String>{ "Artist1" }));
    // Two rounds of one playlist and one album each; the artists are collections and are not
    // counted here.
    EXPECT_EQ (node.m_trackLists.size(), 4u);
}
