// Library items as JSON, their artwork objects, and the library section setters.

#include "JsonText.h"
#include "SdkTestSupport.h"
#include "sha1.h"

#include <gtest/gtest.h>

#include <cpprest/asyncrt_utils.h>

#include <climits>

using velora::test::json;
using velora::test::makeService;
using velora::test::TempFolder;
using web::json::value;

namespace
{

VeloraLibraryItemSource source (int v)
{
    return static_cast<VeloraLibraryItemSource> (v);
}

// A host subclass of Track that did not come from the SDK's factory: the service must skip it.
class ForeignTrack final : public Track
{
public:
    // The setters are empty because nothing is read back from this class; what counts is that it
    // is a Track of another class than the factory's.
    ~ForeignTrack() override = default;
    void setTrackName (const char*) override {}
    void setArtistName (const char*) override {}
    void setAlbumName (const char*) override {}
    void setArtworkPath (const char*) override {}
    void setArtworkID (const char*) override {}
    void setArtistID (const char*) override {}
    void setAlbumID (const char*) override {}
    void setDuration (int) override {}
    void setInfo (const char*) override {}
    void setSampleRate (int) override {}
    void setFileType (const char*) override {}
    void setAvailable (bool) override {}
    void setLibraryLocation (const char*) override {}
    void setDiscNumber (int) override {}
};

// Gives the digest as 40 lower-case hexadecimal digits. The result is copied into a string before
// the local buffer goes away.
std::string sha1Hex (const std::string& data)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (data.data(), static_cast<int> (data.size()), digest);
    return sha1::toHexString (digest, hex);
}

// Fixture with a service and one linked set of items: the track is in the album and the playlist,
// the album in the artist and the genre, and the playlist in the genre. The expected JSON texts
// further down spell out these values, so a change here needs the same change there.
class SdkLibraryJson : public testing::Test
{
protected:
    void SetUp() override
    {
        testing::internal::CaptureStdout();
        service = makeService();
        testing::internal::GetCapturedStdout();

        track = Track::getTrack (source (1), "t1");
        // The quotes have to be escaped in the JSON, and the artist's first letter takes two bytes
        // in UTF-8.
        track->setTrackName ("Song \"One\"");
        track->setArtistName ("Ärtist");
        track->setAlbumName ("Album");
        track->setArtistID ("ar1");
        track->setAlbumID ("al1");
        track->setDuration (215);
        track->setSampleRate (96000);
        track->setFileType ("flac");
        track->setInfo ("info");
        // The track is unavailable and the album available, so both written forms, "0" and "1",
        // occur in the expected texts.
        track->setAvailable (false);
        track->setLibraryLocation ("local");
        track->setArtworkID ("a1");
        track->setDiscNumber (2);

        album = Album::getAlbum (source (2), "al1");
        album->setAlbumName ("Album");
        album->setArtistID ("ar1");
        album->setArtistName ("Ärtist");
        album->setDuration (215);
        album->setTrackCount (1);
        album->setTracks ({ track });
        album->setAvailable (true);
        album->setLibraryLocation ("local");

        artist = Artist::getArtist (source (2), "ar1");
        artist->setArtistName ("Ärtist");
        artist->setAlbumCount (1);
        artist->setTrackCount (1);
        artist->setAlbums ({ album });
        artist->setAvailable (true);

        playlist = Playlist::getPlaylist (source (0), "p1");
        playlist->setPlaylistName ("Mix");
        playlist->setTracks ({ track });
        playlist->setDuration (215);
        playlist->setTrackCount (1);
        // Set to false on purpose: the playlist's JSON must still say "1".
        playlist->setAvailable (false);

        genre = Genre::getGenre ("g1");
        genre->setGenreName ("Jazz");
        genre->setAlbums ({ album });
        genre->setPlaylists ({ playlist });

        mood = Mood::getMood ("m1");
        mood->setMoodName ("Calm");
        mood->setArtworkID ("ma");
    }
    void TearDown() override
    {
        // Containers go before the items they point to, in the reverse order of their creation.
        // The service is still alive here, as fixture members are destroyed after TearDown.
        mood->Release();
        genre->Release();
        playlist->Release();
        artist->Release();
        album->Release();
        track->Release();
    }
    // Returns one key of the library section as JSON text, taken from a new snapshot. A missing
    // key throws and fails the test, so absence has to be checked with has_field instead.
    std::string library (const char* key) { return json (service->statusSnapshot().at (("library")).at ((key))); }

    std::unique_ptr<VeloraRestService> service;
    Track* track = nullptr;
    Album* album = nullptr;
    Artist* artist = nullptr;
    Playlist* playlist = nullptr;
    Genre* genre = nullptr;
    Mood* mood = nullptr;
};

// Keys stand in alphabetical order. Availability is written as the text "0" or "1" and not as a
// JSON boolean, while durations, rates and sources are numbers. The hex escape for the artist's
// first letter ends at the "r", which is no hexadecimal digit.
const char* const kTrackJson =
    "{\"albumid\":\"al1\",\"albumname\":\"Album\",\"artistid\":\"ar1\",\"artistname\":\"\xC3\x84rtist\","
    "\"artwork\":\"\",\"artworkdata\":{\"id\":\"a1\"},\"available\":\"0\",\"discNumber\":2,\"duration\":215,"
    "\"fileType\":"
    "\"flac\","
    "\"id\":\"t1\",\"info\":\"info\",\"libraryLocation\":\"local\",\"name\":\"Song "
    "\\\"One\\\"\",\"sampleRate\":96000,"
    "\"source\":1}";

// An album carries its tracks in full, so the track's text is reused inside. Its artwork id is
// empty because the fixture sets none.
std::string albumJson()
{
    return std::string ("{\"artistid\":\"ar1\",\"artistname\":\"\xC3\x84rtist\",\"artwork\":\"\","
                        "\"artworkdata\":{\"id\":\"\"},"
                        "\"available\":\"1\",\"duration\":215,\"id\":\"al1\",\"info\":\"\","
                        "\"libraryLocation\":\"local\","
                        "\"name\":\"Album\",\"source\":2,\"trackcount\":1,\"tracks\":[") +
           kTrackJson + "]}";
}

// The playlist has no artist keys, and its library location is empty because the fixture leaves it
// unset.
std::string playlistJson()
{
    return std::string ("{\"artwork\":\"\",\"artworkdata\":{\"id\":\"\"},\"available\":\"1\",\"duration\":"
                        "215,\"id\":\"p1\","
                        "\"info\":\"\",\"libraryLocation\":\"\",\"name\":\"Mix\",\"source\":0,\"trackcount\":"
                        "1,\"tracks\":[") +
           kTrackJson + "]}";
}

// Whole texts are compared, so a key that is added, lost, renamed or given another type fails the
// test. Each setter files its item under a key of its own, and nested items appear in full: the
// artist contains the album, which contains the track.
TEST_F (SdkLibraryJson, everyItemKindHasItsExactForm)
{
    service->setTrackInfo (track);
    EXPECT_EQ (kTrackJson, library ("track"));

    service->setAlbum (album);
    EXPECT_EQ (albumJson(), library ("album"));

    service->setArtist (artist);
    EXPECT_EQ ("{\"albumcount\":1,\"albums\":[" + albumJson() +
                   "],\"artwork\":\"\",\"artworkdata\":{\"id\":\"\"},\"available\":\"1\",\"id\":\"ar1\","
                   "\"info\":\"\","
                   "\"libraryLocation\":\"\",\"name\":\"\xC3\x84rtist\",\"source\":2}",
               library ("artist"));

    service->setPlaylist (playlist); // available whatever was set
    EXPECT_EQ (playlistJson(), library ("playlist"));

    service->setGenre (genre); // no "available"; a genre carries source 0
    EXPECT_EQ ("{\"albums\":[" + albumJson() +
                   "],\"artwork\":\"\",\"artworkdata\":{\"id\":\"\"},\"id\":\"g1\",\"info\":\"\","
                   "\"libraryLocation\":\"\","
                   "\"name\":\"Jazz\",\"playlists\":[" +
                   playlistJson() + "],\"source\":0}",
               library ("genre"));

    service->setMoodList ({ mood, nullptr }); // no "source", "info" or "libraryLocation"
    EXPECT_EQ ("[{\"artwork\":\"\",\"artworkdata\":{\"id\":\"ma\"},\"id\":\"m1\",\"name\":\"Calm\"}]",
               library ("moods"));
}

TEST_F (SdkLibraryJson, listsSkipNullAndForeignItemsAndKeepOrder)
{
    ForeignTrack foreign;
    Track* second = Track::getTrack ("t2");
    // Four entries go in and two come out. "t2" stays before "t1", so the list keeps the given
    // order and is not sorted by id.
    service->setTrackList ({ nullptr, second, &foreign, track }, 40);
    const value tracks = service->statusSnapshot().at (("library")).at (("tracks"));
    ASSERT_EQ (2u, tracks.size());
    EXPECT_EQ ("t2", tracks.at (0).at (("id")).as_string());
    EXPECT_EQ ("t1", tracks.at (1).at (("id")).as_string());

    // The integer argument plays no part.
    const std::string first = library ("tracks");
    service->setTrackList ({ nullptr, second, &foreign, track }, 0);
    EXPECT_EQ (first, library ("tracks"));

    service->setTrackInfo (&foreign); // ignored: no section change, no wake-up
    service->setTrackInfo (nullptr);
    // The setters called earlier may have left the flag set. Clearing it by hand makes the check
    // after the next call show that an ignored item does not raise it.
    service->m_statusChanged = false;
    service->setTrackInfo (&foreign);
    EXPECT_FALSE (service->m_statusChanged);
    EXPECT_FALSE (service->statusSnapshot().at (("library")).has_field (("track")));
    // This track was made in the test, so TearDown does not know it and it has to be released
    // here.
    second->Release();
}

TEST_F (SdkLibraryJson, theLibrarySectionAccumulatesKeysUntilReset)
{
    // Each list setter replaces its own key and leaves the others alone. An empty list is stored
    // as an empty array, so the key stays in the section.
    service->setAlbumList ({ album }, 0);
    service->setTrackList ({ track }, 0);
    service->setTrackList ({}, 0); // replaces "tracks" only
    service->setArtistList ({}, 0);
    service->setPlaylistList ({ playlist });
    service->setPlaynextList ({ track });
    // The null is dropped but the genre given twice is kept twice, which makes the size 2: lists
    // are not freed of duplicates.
    service->setGenreList ({ genre, nullptr, genre });
    const value section = service->statusSnapshot().at (("library"));
    EXPECT_EQ (1u, section.at (("albums")).size());
    EXPECT_EQ ("[]", json (section.at (("tracks"))));
    EXPECT_EQ ("[]", json (section.at (("artists"))));
    EXPECT_EQ (1u, section.at (("playlists")).size());
    EXPECT_EQ (1u, section.at (("playnext")).size());
    EXPECT_EQ (2u, section.at (("genres")).size());

    // Init empties the section. The mood list set next is then its only key, so nothing from
    // before comes back.
    service->Init();
    EXPECT_EQ ("{}", json (service->statusSnapshot().at (("library"))));
    service->setMoodList ({});
    EXPECT_EQ ("{\"moods\":[]}", json (service->statusSnapshot().at (("library"))));
}

TEST_F (SdkLibraryJson, searchResultsNestTheSearchText)
{
    // The results sit under "search", and the object there has a "search" key of its own for the
    // text that was looked for.
    service->setSearchResults ({}, {}, {}, {}, "abc");
    EXPECT_EQ ("{\"albums\":[],\"artists\":[],\"playlists\":[],\"search\":\"abc\",\"tracks\":[]}", library ("search"));
    // A null search text is written as an empty string. The first list goes out as artists and the
    // third as tracks.
    service->setSearchResults ({ artist }, {}, { track }, {}, nullptr);
    const value search = service->statusSnapshot().at (("library")).at (("search"));
    EXPECT_EQ ("", search.at (("search")).as_string());
    EXPECT_EQ (1u, search.at (("artists")).size());
    EXPECT_EQ (1u, search.at (("tracks")).size());
}

// ---------------------------------------------------------------------------------------------
// Artwork

TEST_F (SdkLibraryJson, artworkFileGoesOutAsBase64UntilTheClientHoldsItsHash)
{
    TempFolder folder;
    // The length has to be given because the data contains a zero byte. It starts with the PNG
    // signature, which matters because files that are not pictures are not sent.
    const std::string image ("\x89PNG\r\n\x1a\n\x00\x01\x02\xff", 12);
    const std::string path = folder.file ("cover.png", image);
    // The expected text is made with the cpprest helper: 12 bytes become 16 characters without
    // padding.
    const std::string base64 = utility::conversions::to_utf8string (
        utility::conversions::to_base64 (std::vector<unsigned char> (image.begin(), image.end())));

    // With no client named there is no list of known pictures to consult, so the bytes go out.
    EXPECT_EQ ("{\"id\":\"a1\",\"imagedata\":\"" + base64 + "\"}", json (service->getArtwork (path, "a1")));

    // The client keys its cache by the SHA-1 of the base64 text, not of the image bytes; its list
    // is its own.
    service->setArtworkCache ("phone", { sha1Hex (image) });
    EXPECT_EQ ("{\"id\":\"a1\",\"imagedata\":\"" + base64 + "\"}", json (service->getArtwork (path, "a1", "phone")));
    // Now the posted hash matches, and the answer names the hash in place of the picture data. The
    // tablet has posted no list and still gets the bytes, as does a call without a client name.
    service->setArtworkCache ("phone", { sha1Hex (base64) });
    EXPECT_EQ ("{\"id\":\"a1\",\"sha1\":\"" + sha1Hex (base64) + "\"}",
               json (service->getArtwork (path, "a1", "phone")));
    EXPECT_EQ ("{\"id\":\"a1\",\"imagedata\":\"" + base64 + "\"}", json (service->getArtwork (path, "a1", "tablet")));
    EXPECT_EQ ("{\"id\":\"a1\",\"imagedata\":\"" + base64 + "\"}", json (service->getArtwork (path, "a1")));

    // A later post replaces the whole list.
    service->setArtworkCache ("phone", { "0000000000000000000000000000000000000000" });
    // The new list lacks this picture's hash, so the bytes are sent again; if the lists were
    // merged, the short answer with the hash would still come.
    EXPECT_EQ ("{\"id\":\"a1\",\"imagedata\":\"" + base64 + "\"}", json (service->getArtwork (path, "a1", "phone")));

    // A file that is not a picture (here an empty one) is never sent.
    const std::string empty = folder.file ("empty.jpg", "");
    EXPECT_EQ ("{\"id\":\"\"}", json (service->getArtwork (empty, "")));

    // An item in the status names its picture without its bytes (a list of items would carry a
    // picture each to every poller); the one picture asked for (setArtworkData) carries them.
    track->setArtworkPath (path.c_str());
    service->setTrackInfo (track);
    EXPECT_EQ ("{\"id\":\"a1\"}",
               json (service->statusSnapshot().at (("library")).at (("track")).at (("artworkdata"))));
    // This picture has its own key in the library section and takes the id from the call, "x9",
    // not the one set on the track.
    service->setArtworkData (path.c_str(), "x9");
    EXPECT_EQ ("{\"id\":\"x9\",\"imagedata\":\"" + base64 + "\"}", library ("artworkdata"));
}

TEST_F (SdkLibraryJson, missingFilesAreSentAsHttpsAddressesWhenTheyAreValidUris)
{
    struct Case
    {
        std::string path;
        std::string expected;
    };
    // A path that is not found on disk is treated as an address: "http:" becomes "https:", and a
    // path without a scheme gets "https:" put in front, so "/no/such/cover.jpg" turns into
    // "https:/no/such/cover.jpg". The path with a blank does not form a valid URI, so just the id
    // is sent.
    const Case cases[] = {
        { "", "{\"id\":\"i\"}" },
        { "http://images.example.com/covers/1.jpg",
          "{\"id\":\"i\",\"url\":\"https://images.example.com/covers/1.jpg\"}" },
        { "https://images.example.com/c.jpg", "{\"id\":\"i\",\"url\":\"https://images.example.com/c.jpg\"}" },
        { "/no/such/cover.jpg", "{\"id\":\"i\",\"url\":\"https:/no/such/cover.jpg\"}" },
        { "/no/such/my cover.jpg", "{\"id\":\"i\"}" },
        { "/", "{\"id\":\"i\"}" }, // a folder is on disk, and not a picture
    };
    for (const Case& c : cases)
        EXPECT_EQ (c.expected, json (service->getArtwork (c.path, "i"))) << c.path;

    service->setArtworkData (nullptr, nullptr); // taken as empty texts, not a crash
    EXPECT_EQ ("{\"id\":\"\"}", library ("artworkdata"));
}

// Every byte but NUL, each character the JSON text escapes, UTF-8 and broken UTF-8.
std::string awkwardText()
{
    std::string text = "\"quoted\" back\\slash \xC3\x84 \xF0\x9F\x8E\xB5 \xFF\xFE ";
    // The counter is an int because an unsigned char would wrap to zero before reaching 256 and
    // the loop would not end.
    for (int c = 1; c < 256; ++c)
        text += static_cast<char> (c);
    return text;
}

TEST (SdkJsonText, stringsAreWrittenAsTheJsonValuesSerialiseThem)
{
    // The cpprest serialiser is the reference, and the SDK's own writer must match it byte for
    // byte. The explicit length 3 keeps the zero byte in the middle of one case.
    for (const std::string& s : { std::string(), std::string ("plain"), std::string ("a\0b", 3), awkwardText(),
                                  std::string ("\x1F\x7F\"\\/") })
    {
        // Starting with a character shows that the function appends to the text and does not
        // replace it.
        std::string out = "x";
        jsontext::appendString (out, s);
        EXPECT_EQ ("x" + json (value::string (s)), out) << s;
    }
    // Plain text is passed over several bytes at a time: a byte to escape is found at every
    // place of such a run, among plain ASCII and among bytes of multi-byte characters (whose
    // values lie near the escaped ones once their high bit is dropped).
    for (const char filler : { 'a', '\xA2', '\xDC', '\x9F', '\x7F', ' ' })
        for (const char special : { '"', '\\', '\0', '\x01', '\n', '\x1F' })
            for (std::size_t length : { 7u, 8u, 9u, 16u, 19u })
                for (std::size_t at = 0; at < length; ++at)
                {
                    // The lengths 7, 8 and 9 lie around one run of eight bytes, and 19 leaves
                    // three bytes after two such runs. Without their high bit, the fillers A2, DC
                    // and 9F become 22, 5C and 1F, the quote, the backslash and the last control
                    // character, so a test on seven bits alone would escape them wrongly.
                    std::string s (length, filler);
                    s[at] = special;
                    std::string out;
                    jsontext::appendString (out, s);
                    // The characters are shown as numbers because several of them cannot be
                    // printed.
                    EXPECT_EQ (json (value::string (s)), out) << (int) filler << " " << (int) special << " at " << at;
                }
}

// What a local-library page must carry: the items' JSON values with every artwork object null.
value withoutArtwork (value v)
{
    // Works on its own copy and goes down through objects and arrays, so the artwork of tracks
    // inside albums inside artists is replaced too. Artwork objects are swapped for null as a
    // whole; plain values come back unchanged.
    if (v.is_object())
        for (auto& member : v.as_object())
            member.second = member.first == "artworkdata" ? value::null() : withoutArtwork (member.second);
    else if (v.is_array())
        for (auto& element : v.as_array())
            element = withoutArtwork (element);
    return v;
}

TEST_F (SdkLibraryJson, localLibraryPagesAreTheItemValuesWithNullArtworkForEveryKind)
{
    const std::string awkward = awkwardText();
    // Here the id itself holds the awkward bytes, so the escaping of ids is covered along with
    // that of names.
    Track* second = Track::getTrack (source (4), awkward.c_str());
    for (Track* t : { track, second })
    {
        t->setTrackName (awkward.c_str());
        t->setArtistName (awkward.c_str());
        t->setInfo ("line one\nline two\t\x01");
        // The smallest int has no positive counterpart, so code that negates a number before
        // writing its digits would overflow here.
        t->setDuration (INT_MIN);
        t->setSampleRate (-1);
        t->setFileType (nullptr);
    }
    // The null sits inside the album, so nested lists have to skip it as well as the top-level
    // ones.
    album->setTracks ({ track, nullptr, second });
    // A cover that exists is still not sent in a page.
    TempFolder folder;
    // The file starts with the two bytes of a JPEG, so it is not left out merely for failing to be
    // a picture. The folder lives until the end of the test, which keeps the file in place while
    // the pages are built.
    track->setArtworkPath (folder.file ("cover.jpg", "\xFF\xD8 image").c_str());
    artist->setInfo (awkward.c_str());
    playlist->setInfo (awkward.c_str());
    ForeignTrack foreign;
    playlist->setTracks ({ &foreign, track });

    // Copies the finished page text while holding the mutex that guards it; the copy is complete
    // before the lock is released.
    const auto page = [this]
    {
        std::lock_guard<std::mutex> lock (service->m_responseMutex);
        return service->m_localLibraryText;
    };
    // Builds the page the slow way, as JSON values, to compare with the text the service wrote.
    // The list is called "tracks" for albums, artists and playlists too.
    const auto expected = [] (value items, const std::string& etag, int itemCount, int totalCount)
    {
        value v = value::object();
        v["artworkdata"] = value::null();
        v["etag"] = value::string (etag);
        v["itemCount"] = value::number (itemCount);
        v["totalCount"] = value::number (totalCount);
        v["tracks"] = withoutArtwork (items);
        return json (v);
    };
    // The null and the foreign track are left out, yet the item count stays at 3: both counts are
    // written as the caller gave them and are not worked out from the list.
    service->setGetLocalLibraryTracks ({ track, nullptr, &foreign, second }, awkward.c_str(), 3, INT_MAX);
    EXPECT_EQ (expected (service->getTracks ({ track, second }), awkward, 3, INT_MAX), page());
    // The same album twice gives two full entries.
    service->setGetLocalLibraryAlbums ({ album, album }, "e1", 2, 2);
    EXPECT_EQ (expected (service->getAlbums ({ album, album }), "e1", 2, 2), page());
    // An empty etag and a negative total are passed on as they are, without being checked or
    // clamped.
    service->setGetLocalLibraryArtists ({ artist, nullptr }, "", 1, -7);
    EXPECT_EQ (expected (service->getArtists ({ artist }), "", 1, -7), page());
    service->setGetLocalLibraryPlaylists ({ playlist }, "e3", 1, 0);
    EXPECT_EQ (expected (service->getPlaylists ({ playlist }), "e3", 1, 0), page());
    // Looks for the null form directly, so this does not rest on the helper that built the
    // expected texts.
    EXPECT_NE (page().find ("\"artworkdata\":null"), std::string::npos);
    // The album still points to this track until TearDown releases it, so releasing an album must
    // not touch its tracks.
    second->Release();
}

} // namespace
