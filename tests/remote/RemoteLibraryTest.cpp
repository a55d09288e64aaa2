// The local-library pages of the REST service, answered from the library through the bridge.

#include "RemoteFixture.h"

using namespace remotetest;

namespace
{
// Collects the text member called name from each item of a JSON array, in array order, so that a
// whole page can be compared with one expected list. An item without that member makes at() throw,
// which fails the test.
std::vector<std::string> field (const web::json::value& items, const char* name)
{
    std::vector<std::string> out;
    for (auto& item : items.as_array())
        out.push_back (item.at (name).as_string());
    return out;
}
} // namespace

TEST_F (RemoteFixture, LocalLibraryPagesSortAndCountWithoutReorderingTheLibrary)
{
    library.localTracks = std::make_unique<CTrackList>();
    // Mixed case and numbers of different lengths: the expected title order ignores case (alpha
    // before Beta) and compares numbers by value (2 before 10). The tracks are stored in exactly
    // the reverse of that order.
    const char* titles[] = { "Track 10", "track 2", "Track 1", "Beta", "alpha" };
    for (int i = 0; i < 5; ++i)
    {
        auto track = std::make_shared<CTrack>();
        track->Title = titles[i];
        track->Album = i < 3 ? "Album B" : "Album A";
        track->TrackIndex = 5 - i;
        track->SetIndex = 1;
        library.localTracks->m_tracks.push_back (track);
    }
    // Two albums share an artist, so the name has to break the tie: ascending gives Apple, Zebra,
    // Mango.
    for (auto [name, artist] :
         { std::pair{ "Zebra", "Abe" }, std::pair{ "Apple", "Abe" }, std::pair{ "Mango", "Cal" } })
    {
        auto list = std::make_unique<CTrackList>();
        list->setName (name);
        list->setArtist (artist);
        list->m_playlistId = 42;
        library.lists.push_back (std::move (list));
    }
    RemoteArtistNode artist;
    artist.name = "Abe";
    // Plain pointers into library.lists, which owns the albums and must keep them while the artist
    // refers to them.
    artist.albums = { library.lists[0].get(), library.lists[1].get() };
    library.lists[0]->m_numTracks = 10;
    library.lists[1]->m_numTracks = 12;
    library.localArtists = { artist };
    makeBridge();

    auto page = json (get ("/getLocalLibrary?id=40&index=0&count=2&sortBy=1&reverseSort=0"));
    EXPECT_EQ (field (page.at ("tracks"), "name"), (std::vector<std::string>{ "alpha", "Beta" }));
    // itemCount covers all five tracks of the node, not just the two on this page.
    EXPECT_EQ (page.at ("itemCount").as_integer(), 5);
    EXPECT_EQ (page.at ("totalCount").as_integer(), 4000);
    EXPECT_EQ (page.at ("etag").as_string(), "1700000000");
    for (auto& item : page.at ("tracks").as_array())
        EXPECT_TRUE (! item.has_field ("artworkdata") || item.at ("artworkdata").is_null());

    // Defaults: everything, by title; the library's own list keeps its order.
    page = json (get ("/getLocalLibrary?id=40"));
    EXPECT_EQ (field (page.at ("tracks"), "name"),
               (std::vector<std::string>{ "alpha", "Beta", "Track 1", "track 2", "Track 10" }));
    // Sorting the library's list in place would have put "alpha" first here.
    EXPECT_EQ (library.localTracks->m_tracks[0]->Title, "Track 10");

    struct Paging
    {
        const char* query;
        size_t items;
    };
    // An index of 5 is just past the last track, and a negative index or count gives an empty page
    // rather than an error. Index 3 with count 10 is cut to the 5 - 3 = 2 tracks left.
    for (auto p : { Paging{ "index=5&count=2", 0 }, Paging{ "index=0&count=0", 0 }, Paging{ "index=-5", 0 },
                    Paging{ "index=0&count=-5", 0 }, Paging{ "index=3&count=10", 2 } })
        EXPECT_EQ (json (get (std::string ("/getLocalLibrary?id=40&") + p.query)).at ("tracks").size(), p.items)
            << p.query;

    // Albums: by artist then name, reversed; a count below -1 runs to the end for albums.
    page = json (get ("/getLocalLibrary?id=42&sortBy=3&reverseSort=1"));
    EXPECT_EQ (field (page.at ("tracks"), "name"), (std::vector<std::string>{ "Mango", "Zebra", "Apple" }));
    EXPECT_EQ (json (get ("/getLocalLibrary?id=42&index=0&count=-5")).at ("tracks").size(), 3u);
    EXPECT_EQ (page.at ("etag").as_string(), "1700000002");

    page = json (get ("/getLocalLibrary?id=41"));
    ASSERT_EQ (page.at ("tracks").size(), 1u);
    EXPECT_EQ (page.at ("tracks").at (0).at ("name").as_string(), "Abe");
    // Abe's two albums are counted, not their 10 and 12 tracks.
    EXPECT_EQ (page.at ("tracks").at (0).at ("albumcount").as_integer(), 2);

    EXPECT_EQ (json (get ("/getLocalLibrary?id=44")).at ("etag").as_string(), "");
    EXPECT_EQ (json (get ("/getLocalLibrary?id=40&filter=tidal")).at ("itemCount").as_integer(), 0);

    // Ids are node numbers only when the whole text is that number.
    for (const char* id : { "5", "43", "0", "51", "abc", "", "41abc", "40x" })
        EXPECT_EQ (get (std::string ("/getLocalLibrary?id=") + id).status, 404) << id;
}
