// The bridge over the program's real library and the streaming-catalogue client, against the
// catalogue mock on 127.0.0.1: genres, moods, catalogue lists, the user's catalogue playlists and
// albums, all through the REST service; and with the catalogue switched off, nothing reaches it.

#include "DefaultArtworkStore.h"
#include "HarbellTestSupport.h"
#include "RemoteFixture.h"
#include "StandardErrorFile.h"
#include "TidalCatalogueMock.h"

#include "remote/RemotePlaylistLibrary.h"

#include "core/CAppSettings.h"
#include "core/LibraryNodeKinds.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryServices.h"
#include "tidal/CTidalLibraryWorkers.h"
#include "tidal/TidalEndpoints.h"

#include <cstdio>
#include <functional>
#include <malloc.h>
#include <mutex>
#include <thread>

using namespace remotetest;
using Mock = harbell::mocks::TidalCatalogueMock;
using V = std::vector<std::string>;

namespace
{
Mock::Account account()
{
    Mock::Account a;
    a.password = "pass word";
    return a;
}

harbell::mocks::LoopbackHttpServer::Reply body (const std::string& text)
{
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.body = text;
    return reply;
}

std::string albumJson (int id)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + R"(,"title":"Album )" + n + R"(","numberOfTracks":9,"cover":"aa-)" + n +
           R"(","artist":{"name":"Artist","id":77}})";
}

std::string playlistJson (int id, bool withImage = true)
{
    const auto n = std::to_string (id);
    return R"({"uuid":"pl-)" + n + R"(","title":"Playlist )" + n + R"(","numberOfTracks":5,"duration":900)" +
           (withImage ? R"(,"image":"cc-)" + n + "\"" : std::string()) + "}";
}

std::string trackJson (int id)
{
    const auto n = std::to_string (id);
    return R"({"id":)" + n + R"(,"title":"Track )" + n + R"(","url":"http://www.example.invalid/track/)" + n +
           R"(","duration":)" + std::to_string (100 + id) +
           R"(,"audioQuality":"LOSSLESS","allowStreaming":true,"artist":{"name":"Artist )" + n +
           R"(","id":5},"album":{"title":"Album )" + n + R"(","id":9}})";
}

std::vector<std::string> numbered (std::string (*make) (int), int n)
{
    std::vector<std::string> items;
    for (int i = 1; i <= n; ++i)
        items.push_back (make (i));
    return items;
}

std::vector<std::string> offsetsOf (const std::vector<Mock::Seen>& seen)
{
    std::vector<std::string> offsets;
    for (auto& s : seen)
        offsets.push_back (s.queryValues.count ("offset") != 0 ? s.queryValues.at ("offset") : "");
    return offsets;
}

} // namespace

class RemoteCatalogue : public RemoteFixture
{
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        mock = std::make_unique<Mock>();
        mock->addAccount ("listener", account());
        TidalEndpoints endpoints;
        endpoints.apiBase = endpoints.imageBase = endpoints.artistPictureBase = endpoints.compositionBase =
            juce::String (mock->base());
        setTidalEndpoints (endpoints);
        auto* settings = CAppSettings::getInstance();
        settings->setTidalUserName ("listener");
        settings->setTidalPassword ("pass word");
        settings->setFeatureTidalEnabled (true);
        CMirelError error;
        manager.createParameters (error);
        workers = std::make_unique<CTidalLibraryWorkers> (manager);
        manager.setTidalClient (workers.get());
        adapter = std::make_unique<RemotePlaylistLibrary> (manager);
        makeBridge (adapter.get());
    }

    void TearDown() override
    {
        RemoteFixture::TearDown();
        manager.stopAllThreads();
        manager.setTidalClient (nullptr);
        workers.reset();
        manager.setArtworkStore (nullptr);
        auto* settings = CAppSettings::getInstance();
        settings->setFeatureTidalEnabled (false);
        settings->setTidalUserName ({});
        settings->setTidalPassword ({});
        setTidalEndpoints (TidalEndpoints());
        mock.reset();
    }

    /** Requests the mock saw, the logins left out. */
    std::vector<Mock::Seen> catalogueRequests()
    {
        std::vector<Mock::Seen> out;
        for (auto& seen : mock->requests())
            if (seen.path.find ("/login") == std::string::npos && seen.path.find ("/subscription") == std::string::npos)
                out.push_back (seen);
        return out;
    }

    /** The top-level "Tidal" node, or null; call with the tree's lock held. */
    VLXPlaylistCollection* catalogueRoot()
    {
        for (auto* root : manager.m_rootCollections)
            if (root->Name == "Tidal")
                return root;
        return nullptr;
    }

    /** The uuid text of the child collection of "Tidal" > parent with that name ("" when none). */
    std::string childUuid (const juce::String& parent, const juce::String& name)
    {
        return manager.withTree (
            [&]() -> std::string
            {
                auto* tidal = catalogueRoot();
                if (tidal == nullptr)
                    return {};
                for (auto* node : tidal->m_collections)
                    if (node->Name == parent)
                        for (auto* child : node->m_collections)
                            if (child->Name == name)
                                return child->m_uuid.toString().toStdString();
                return {};
            });
    }

    /** The lists of "Tidal" > name: their names and catalogue ids. */
    std::vector<std::pair<std::string, std::string>> listsUnder (const juce::String& name)
    {
        return manager.withTree (
            [&]
            {
                std::vector<std::pair<std::string, std::string>> out;
                if (auto* tidal = catalogueRoot())
                    for (auto* node : tidal->m_collections)
                        if (node->Name == name)
                            for (auto* list : node->m_trackLists)
                                out.emplace_back (list->Name.toStdString(),
                                                  (list->TidalPlaylistUuid + list->TidalAlbumId).toStdString());
                return out;
            });
    }

    /** The library section's member of a request that waits for a catalogue load: the repeated
        request answers it into the section, which the request's own reply or a later status poll
        carries; null when none does. Starts with a status poll that empties the section. */
    web::json::value answeredAfterLoad (const std::string& request, const char* member)
    {
        get ("/status", 3000);
        const auto holds = [member] (const web::json::value& body) {
            return body.has_field ("library") && body.at ("library").is_object() &&
                   body.at ("library").has_field (member);
        };
        const auto reply = get (request);
        auto body = reply.status == 200 ? json (reply) : web::json::value::null();
        for (int i = 0; i < 5 && ! holds (body); ++i)
        {
            const auto status = get ("/status", 3000);
            if (status.status == 200)
                body = json (status);
        }
        return holds (body) ? body.at ("library").at (member) : web::json::value::null();
    }

    std::unique_ptr<Mock> mock;
    harbell::test::DefaultArtworkStore pictures; // outlives the manager that points at it
    VLXPlaylistManager manager;
    std::unique_ptr<CTidalLibraryWorkers> workers;
    std::unique_ptr<RemotePlaylistLibrary> adapter;
};

TEST_F (RemoteCatalogue, GenresAreLoadedBeforeTheyAreAnswered)
{
    // A genre asked for before any genre is known: no answer, nothing asked of the catalogue, but
    // the two nodes that hold the genres' lists exist afterwards.
    auto reply = json (get ("/library/genres?id=nothing&index=0&count=3"));
    EXPECT_FALSE (reply.has_field ("genre"));
    EXPECT_TRUE (catalogueRequests().empty());
    EXPECT_NE (manager.findCollectionByPlaylistId (12), nullptr);
    EXPECT_NE (manager.findCollectionByPlaylistId (13), nullptr);

    mock->setReply ("/v1/genres", body (R"([{"name":"Pop","path":"pop","image":"aa-bb"},)"
                                        R"({"name":"Jazz","path":"jazz"}])"));
    reply = json (get ("/library/genres"));
    const auto& genres = reply.at ("genres");
    EXPECT_EQ (names (genres), (V{ "Pop", "Jazz" }));
    EXPECT_EQ (genres.at (0).at ("id").as_string(), childUuid ("Genres", "Pop"));
    EXPECT_EQ (genres.at (0).at ("artwork").as_string(), mock->base() + "/images/aa/bb/220x146.jpg");

    std::vector<std::string> lists;
    for (int i = 1; i <= 5; ++i)
        lists.push_back (playlistJson (i));
    mock->setList ("/v1/genres/jazz/playlists", lists, 2, "jp");
    mock->setList ("/v1/genres/jazz/albums", numbered (&albumJson, 3), 2, "ja");
    const auto jazz = genres.at (1).at ("id").as_string();
    const auto pop = genres.at (0).at ("id").as_string();
    manager.setArtworkStore (&pictures);
    reply = json (get ("/library/genres?id=" + jazz + "&index=0&count=3"));
    const auto& genre = reply.at ("genre");
    // The genre answers with the id of its playlists' node and the lists loaded up to index + count.
    EXPECT_EQ (genre.at ("id").as_string(), childUuid ("Playlists", "Jazz"));
    EXPECT_EQ (genre.at ("name").as_string(), "Jazz");
    EXPECT_EQ (names (genre.at ("playlists")), (V{ "Playlist 1", "Playlist 2", "Playlist 3", "Playlist 4" }));
    EXPECT_EQ (names (genre.at ("albums")), (V{ "Album 1", "Album 2", "Album 3" }));
    EXPECT_EQ (genre.at ("playlists").at (0).at ("source").as_integer(), 5);
    EXPECT_EQ (genre.at ("albums").at (0).at ("source").as_integer(), 5);
    // A genre without a picture shows the default album picture; its lists carry their own facts.
    EXPECT_EQ (genre.at ("artwork").as_string(), pictures.getDefaultAlbumArtPath().toStdString());
    const auto& firstPlaylist = genre.at ("playlists").at (0);
    EXPECT_EQ (firstPlaylist.at ("trackcount").as_integer(), 5);
    EXPECT_EQ (firstPlaylist.at ("duration").as_integer(), 900);
    EXPECT_EQ (firstPlaylist.at ("libraryLocation").as_string(), "tidal");
    EXPECT_EQ (genre.at ("albums").at (0).at ("trackcount").as_integer(), 9);
    EXPECT_EQ (genre.at ("albums").at (0).at ("libraryLocation").as_string(), "tidal");
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/genres/jazz/playlists")), (V{ "0", "2" }));
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/genres/jazz/albums")), (V{ "0", "2" }));

    // A smaller page later: every list already held is answered, nothing more is loaded.
    reply = json (get ("/library/genres?id=" + jazz + "&index=0&count=1"));
    EXPECT_EQ (reply.at ("genre").at ("playlists").size(), 4u);
    EXPECT_EQ (mock->requestsTo ("/v1/genres/jazz/playlists").size(), 2u);

    // A genre with a picture shows it.
    mock->setList ("/v1/genres/pop/playlists", {}, 2, "pp");
    mock->setList ("/v1/genres/pop/albums", {}, 2, "pa");
    reply = json (get ("/library/genres?id=" + pop + "&index=0&count=3"));
    EXPECT_EQ (reply.at ("genre").at ("name").as_string(), "Pop");
    EXPECT_EQ (reply.at ("genre").at ("artwork").as_string().rfind (mock->base() + "/images/aa/bb/", 0), 0u)
        << reply.at ("genre").at ("artwork").as_string();
    EXPECT_EQ (reply.at ("genre").at ("playlists").size(), 0u);
}

TEST_F (RemoteCatalogue, MoodsAndTheAskedMoodsPlaylists)
{
    // No moods known yet: the mood request finds nothing and asks nothing.
    auto reply = json (get ("/library/mood?id=nothing"));
    EXPECT_FALSE (reply.has_field ("playlists"));
    EXPECT_TRUE (catalogueRequests().empty());

    mock->setReply ("/v1/moods",
                    body (R"([{"name":"Calm","path":"calm","image":"cc"},{"name":"Focus","path":"focus"}])"));
    reply = json (get ("/library/mood"));
    EXPECT_EQ (names (reply.at ("moods")), (V{ "Calm", "Focus" }));
    const auto focus = reply.at ("moods").at (1).at ("id").as_string();
    EXPECT_EQ (focus, childUuid ("Moods", "Focus"));

    // A playlist without a picture takes the one before it; the first has none to take.
    mock->setList ("/v1/moods/focus/playlists", { playlistJson (1, false), playlistJson (2) }, 10, "fp");
    reply = json (get ("/library/mood?id=" + focus));
    const auto& playlists = reply.at ("playlists");
    EXPECT_EQ (names (playlists), (V{ "Playlist 1", "Playlist 2" }));
    EXPECT_EQ (playlists.at (0).at ("source").as_integer(), 3);
    EXPECT_EQ (playlists.at (0).at ("trackcount").as_integer(), 5);
    EXPECT_EQ (playlists.at (0).at ("libraryLocation").as_string(), "tidal");
    // Without a picture a mood playlist shows the default album picture.
    EXPECT_EQ (playlists.at (0).at ("artwork").as_string(), "/art/DefaultAlbumArt.png");
    EXPECT_EQ (playlists.at (1).at ("artwork").as_string(), mock->base() + "/images/cc/2/640x428.jpg");
    EXPECT_TRUE (mock->requestsTo ("/v1/moods/calm/playlists").empty());
}

TEST_F (RemoteCatalogue, AUserPlaylistIsCreatedInTheAccountAndTakenOutOfTheFavourites)
{
    mock->setReply ("/v1/users/12345/playlists", body (R"({"uuid":"new-uuid","title":"Road Trip"})"));
    ASSERT_EQ (manager.getNumRootCollections(), 0);
    EXPECT_EQ (get ("/library/playlist/create?name=Road%20Trip").status, 200);
    const auto posts = mock->requestsTo ("/v1/users/12345/playlists");
    ASSERT_EQ (posts.size(), 1u);
    EXPECT_EQ (posts[0].method, "POST");
    EXPECT_EQ (posts[0].formValues.at ("title"), "Road Trip");
    EXPECT_EQ (posts[0].formValues.at ("sessionId"), "session-1");
    EXPECT_EQ (listsUnder ("My Playlists"),
               (std::vector<std::pair<std::string, std::string>>{ { "Road Trip", "new-uuid" } }));
    // The tree had no top-level node: one named like the playlist came first.
    EXPECT_EQ (manager.withTree ([&] { return manager.m_rootCollections.front()->Name; }), "Road Trip");

    // An empty name creates nothing.
    EXPECT_EQ (get ("/library/playlist/create?name=").status, 200);
    EXPECT_EQ (mock->requestsTo ("/v1/users/12345/playlists").size(), 1u);
    EXPECT_EQ (listsUnder ("My Playlists").size(), 1u);

    // Taking it out of the favourites changes the tree only; unknown ids change nothing.
    const auto before = mock->requests().size();
    const auto id =
        manager.withTree ([&] { return manager.findTrackListById ("new-uuid")->m_uuid.toString().toStdString(); });
    EXPECT_EQ (get ("/library/playlist/delete?id=nothing").status, 200);
    EXPECT_EQ (listsUnder ("My Playlists").size(), 1u);
    EXPECT_EQ (get ("/library/playlist/delete?id=" + id).status, 200);
    EXPECT_TRUE (listsUnder ("My Playlists").empty());
    EXPECT_EQ (mock->requests().size(), before);
}

TEST_F (RemoteCatalogue, CatalogueListsAreLoadedUpToThePageAsked)
{
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, 5), 2, "na");
    auto page = json (get ("/getLocalLibrary?id=2&index=0&count=3"));
    EXPECT_EQ (names (page.at ("tracks")), (V{ "Album 1", "Album 2", "Album 3" }));
    EXPECT_EQ (page.at ("itemCount").as_integer(), 4); // two pages held
    EXPECT_EQ (page.at ("totalCount").as_integer(), 5);
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/featured/new/albums")), (V{ "0", "2" }));

    // A page inside what is held asks nothing; index 0 and count 500 loads the whole list.
    page = json (get ("/getLocalLibrary?id=2&index=1&count=2"));
    EXPECT_EQ (names (page.at ("tracks")), (V{ "Album 2", "Album 3" }));
    EXPECT_EQ (mock->requestsTo ("/v1/featured/new/albums").size(), 2u);
    page = json (get ("/getLocalLibrary?id=2&index=0&count=500"));
    EXPECT_EQ (page.at ("tracks").size(), 5u);
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/featured/new/albums")), (V{ "0", "2", "4" }));
    EXPECT_EQ (listsUnder ("New Albums").size(), 5u);

    // Tracks page in title order; playlists of a category with its own node.
    mock->setList ("/v1/featured/new/tracks", { trackJson (3), trackJson (1), trackJson (2) }, 10, "nt");
    page = json (get ("/getLocalLibrary?id=1&index=0&count=2&sortBy=1"));
    EXPECT_EQ (names (page.at ("tracks")), (V{ "Track 1", "Track 2" }));
    EXPECT_EQ (page.at ("itemCount").as_integer(), 3);
    mock->setList ("/v1/featured/recommended/playlists", { playlistJson (7), playlistJson (8) }, 10, "rp");
    page = json (get ("/getLocalLibrary?id=7&index=0&count=10"));
    EXPECT_EQ (names (page.at ("tracks")), (V{ "Playlist 7", "Playlist 8" }));
    EXPECT_EQ (listsUnder ("Recommended Playlists").size(), 2u);
}

TEST_F (RemoteCatalogue, AnAlbumTheLibraryLacksIsFetchedIntoMyAlbums)
{
    mock->setList ("/v1/albums/77/tracks", { trackJson (1), trackJson (2) }, 10, "");
    const auto reply = get ("/library/albumInfo?id=77");
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (listsUnder ("My Albums"), (std::vector<std::pair<std::string, std::string>>{ { "", "77" } }));
    auto* album = manager.findTrackListById ("77");
    ASSERT_NE (album, nullptr);
    EXPECT_EQ (album->getNumTracks(), 2);
    EXPECT_EQ (json (reply).at (0).at ("id").as_string(), album->m_uuid.toString().toStdString());
    EXPECT_EQ (mock->requestsTo ("/v1/albums/77/tracks").size(), 1u);
}

TEST_F (RemoteCatalogue, CatalogueSearchAnswersWhatTheSearchFiled)
{
    mock->setList ("/v1/search/tracks", { trackJson (2), trackJson (1) }, 10, "");
    mock->setReply ("/v1/search/artists", body (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setReply ("/v1/search/albums", body (R"({"items":[)" + albumJson (7) + "]}"));
    mock->setReply ("/v1/search/playlists", body (R"({"items":[)" + playlistJson (3) + "]}"));
    const struct
    {
        const char* which;
        const char* path;
        V expected;
    } cases[] = {
        { "artists", "/v1/search/artists", V{ "Five" } },
        { "albums", "/v1/search/albums", V{ "Album 7" } },
        { "tracks", "/v1/search/tracks", V{ "Track 2", "Track 1" } },
        { "songs", "/v1/search/tracks", V{ "Track 2", "Track 1" } },
        { "playlists", "/v1/search/playlists", V{ "Playlist 3" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.which);
        mock->clearRequests();
        const auto reply =
            get (std::string ("/searchTidal?which=") + c.which + "&searchTerm=Simon+%26%20Garfunkel&index=0&count=10");
        ASSERT_EQ (reply.status, 200);
        const auto items = json (reply);
        EXPECT_EQ (names (items), c.expected);
        EXPECT_EQ (items.at (0).at ("source").as_integer(), 8);
        // Only the kind asked for is searched, for the decoded text.
        const auto seen = catalogueRequests();
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].path, c.path);
        EXPECT_EQ (seen[0].queryValues.at ("query"), "Simon & Garfunkel");
    }
    EXPECT_EQ (get ("/searchTidal?which=moods&searchTerm=x&index=0&count=10").status, 401);

    // A later page of the same search goes on after what the search holds (one album) instead
    // of starting afresh.
    mock->clearRequests();
    ASSERT_EQ (get ("/searchTidal?which=albums&searchTerm=Simon+%26%20Garfunkel&index=3&count=10").status, 200);
    const auto later = catalogueRequests();
    ASSERT_EQ (later.size(), 1u);
    EXPECT_EQ (later[0].queryValues.at ("offset"), "1");

    // Without a catalogue user the search fails before anything is asked.
    CAppSettings::getInstance()->setTidalUserName ({});
    mock->clearRequests();
    EXPECT_EQ (get ("/searchTidal?which=albums&searchTerm=x&index=0&count=10").status, 401);
    EXPECT_TRUE (mock->requests().empty());
}

TEST_F (RemoteCatalogue, BrowsingACategoryLoadsItAndAnswersOnceItIsThere)
{
    mock->setList ("/v1/featured/top/tracks", numbered (&trackJson, 3), 10, "tt");
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, 3), 10, "na");
    const auto doneScanning = [this] { return (int) manager.getParams()->getParam (0)->getValue(); };

    // Nothing held yet: the request starts the category's load and answers nothing.
    auto reply = json (get ("/library/tracks?index=0&count=2&source=2"));
    EXPECT_FALSE (reply.has_field ("tracks") && reply.at ("tracks").size() > 0);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/featured/top/tracks").empty(); }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    harbell::test::pumpMessageLoop (200);
    reply = json (get ("/library/tracks?index=0&count=2&source=2"));
    EXPECT_EQ (names (reply.at ("tracks")), (V{ "Track 1", "Track 2" }));
    EXPECT_EQ (reply.at ("tracks").at (0).at ("source").as_integer(), 2);
    EXPECT_EQ (doneScanning(), 0); // the repeat of the recorded request took the completion

    // Albums: an empty answer while the load runs, the page once it is in.
    reply = json (get ("/library/albums?index=0&count=2&source=0"));
    EXPECT_EQ (reply.at ("albums").size(), 0u);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/featured/new/albums").empty(); }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    harbell::test::pumpMessageLoop (200);
    reply = json (get ("/library/albums?index=0&count=2&source=0"));
    EXPECT_EQ (names (reply.at ("albums")), (V{ "Album 1", "Album 2" }));
}

TEST_F (RemoteCatalogue, SwitchedOffTheCatalogueIsNeverAsked)
{
    CAppSettings::getInstance()->setFeatureTidalEnabled (false);
    mock->setReply ("/v1/genres", body (R"([{"name":"Pop","path":"pop"}])"));
    mock->setReply ("/v1/moods", body (R"([{"name":"Calm","path":"calm"}])"));
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, 5), 2, "na");
    mock->setList ("/v1/featured/new/tracks", { trackJson (1) }, 10, "nt");
    mock->setList ("/v1/albums/77/tracks", { trackJson (1) }, 10, "");
    const struct
    {
        const char* request;
        int status;
        const char* member; // an empty array expected there; nullptr: no body checked
    } cases[] = {
        { "/library/genres", 200, "genres" },
        { "/library/genres?id=x&index=0&count=3", 200, nullptr },
        { "/library/mood", 200, "moods" },
        { "/library/mood?id=x", 200, nullptr },
        { "/library/playlist/create?name=Mine", 200, nullptr },
        { "/getLocalLibrary?id=2&index=0&count=3", 200, "tracks" },
        { "/getLocalLibrary?id=1&index=0&count=3", 200, "tracks" },
        { "/library/albumInfo?id=77", 404, nullptr },
        { "/searchTidal?which=albums&searchTerm=x&index=0&count=10", 401, nullptr },
        { "/library/tracks?index=0&count=2&source=2", 200, nullptr },
        { "/library/albums?index=0&count=2&source=0", 200, nullptr },
        { "/library/playlist?index=0&count=2&source=1", 200, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        const auto reply = get (c.request);
        EXPECT_EQ (reply.status, c.status);
        if (c.member != nullptr)
        {
            EXPECT_EQ (json (reply).at (c.member).size(), 0u);
        }
    }
    std::string asked;
    for (const auto& seen : mock->requests())
        asked += seen.method + " " + seen.path + "?" + seen.query + "\n";
    EXPECT_TRUE (asked.empty()) << "the switched-off catalogue was asked:\n" << asked;
    EXPECT_TRUE (listsUnder ("My Playlists").empty());
}

// A catalogue node reloaded over and over (each first page frees its lists and files new ones)
// while requests read it: every answer names the catalogue's albums, and nothing a request reads
// is freed under it.
TEST_F (RemoteCatalogue, RequestsReadingANodeSurviveItsReloads)
{
    constexpr int kAlbums = 30;
    // No ETag: every first page is new, so every reload frees the node's lists.
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, kAlbums), kAlbums, "");
    auto page = json (get ("/getLocalLibrary?id=2&index=0&count=30"));
    ASSERT_EQ (page.at ("tracks").size(), (size_t) kAlbums);
    auto* node = manager.withTree ([&] { return manager.findCollectionByPlaylistId (2); });
    ASSERT_NE (node, nullptr);

    // Freed memory is overwritten, so a request reading a freed list sees it (or crashes).
    mallopt (M_PERTURB, 0xa5);
    std::atomic<bool> reloading{ true };
    std::atomic<int> answers{ 0 }, unanswered{ 0 }, badNames{ 0 }, reloads{ 0 }, readersDone{ 0 };
    std::mutex badMutex;
    std::string firstBad;
    std::thread reloader (
        [&]
        {
            for (int i = 0; i < 60; ++i, ++reloads)
                manager.loadTidalLists (node, 0); // count 0: the first page again, emptied and refilled
            reloading = false;
        });
    const auto read = [&] (const std::string& target)
    {
        while (reloading)
        {
            // A request stuck behind a load for the loads' whole time limit gets no answer here.
            const auto reply = velora::test::httpRequest (port, "GET", target, {}, {}, {}, 20000);
            if (reply.status == 0)
                ++unanswered;
            if (reply.status != 200)
                continue;
            auto body = web::json::value::parse (reply.body);
            for (auto& name : names (body.has_field ("tracks") ? body.at ("tracks") : body.at ("albums")))
                if (name.rfind ("Album ", 0) != 0 && badNames++ == 0)
                {
                    const std::lock_guard<std::mutex> lock (badMutex);
                    firstBad = target + " named \"" + name + "\" in " + reply.body;
                }
            ++answers;
        }
        ++readersDone;
    };
    // One reader loads what it lacks first; the others (browsing from index 1) only read what the
    // node holds.
    std::vector<std::thread> readers;
    readers.emplace_back (read, "/getLocalLibrary?id=2&index=0&count=30&sortBy=2");
    for (int i = 0; i < 3; ++i)
        readers.emplace_back (read, "/library/albums?index=1&count=20&source=0");
    // This thread delivers the emptying of the node, for the reloads and for the readers' own
    // loads: it goes on until the last reader's last request is answered.
    const bool ended = harbell::test::pumpUntil ([&] { return ! reloading; }, 120000);
    reloading = false;
    const bool readersEnded =
        harbell::test::pumpUntil ([&] { return readersDone.load() == (int) readers.size(); }, 60000);
    reloader.join();
    for (auto& reader : readers)
        reader.join();
    mallopt (M_PERTURB, 0);
    ASSERT_TRUE (ended);
    ASSERT_TRUE (readersEnded);
    EXPECT_EQ (reloads.load(), 60);
    EXPECT_GT (answers.load(), 0);
    EXPECT_EQ (unanswered.load(), 0);
    EXPECT_EQ (badNames.load(), 0) << firstBad;
    // Every reload asked (a reader finding the node short may have asked for more).
    EXPECT_GE (mock->requestsTo ("/v1/featured/new/albums").size(), 61u);
}

// A genre's lists loaded for remotes while the library view's genre runs refill the same genres
// again and again: loading "Genres" frees the children of "Playlists" and "Albums" and makes new
// ones, selecting a genre fills its children. A page load for a remote fills one of those
// children across its network waits, so it must never fill a freed one; every answer names the
// genre's own lists.
TEST_F (RemoteCatalogue, GenrePageLoadsSurviveGenreRefills)
{
    constexpr int kLists = 12;
    mock->setReply ("/v1/genres", body (R"([{"name":"Pop","path":"pop"},{"name":"Jazz","path":"jazz"}])"));
    for (const std::string path : { "pop", "jazz" })
    {
        // Small pages without an ETag: every load waits for the catalogue several times.
        mock->setList ("/v1/genres/" + path + "/playlists",
                       numbered ([] (int id) { return playlistJson (id); }, kLists), 3, "");
        mock->setList ("/v1/genres/" + path + "/albums", numbered (&albumJson, kLists), 3, "");
    }
    ASSERT_EQ (json (get ("/library/genres")).at ("genres").size(), 2u);
    auto* genres = manager.withTree ([&] { return manager.findCollectionByPlaylistId (11); });
    ASSERT_NE (genres, nullptr);

    mallopt (M_PERTURB, 0xa5);
    std::atomic<bool> refilling{ true };
    std::atomic<int> answers{ 0 }, badNames{ 0 }, readersDone{ 0 };
    const auto read = [&]
    {
        while (refilling)
        {
            // The genre's id changes whenever "Genres" is filed afresh: it is asked for each time.
            const auto list = velora::test::httpRequest (port, "GET", "/library/genres", {}, {}, {}, 20000);
            if (list.status != 200)
                continue;
            std::string jazz;
            // Held by name: a range-for over a part of a temporary would read it after it is freed.
            const auto listed = web::json::value::parse (list.body);
            for (auto& genre : listed.at ("genres").as_array())
                if (genre.at ("name").as_string() == "Jazz")
                    jazz = genre.at ("id").as_string();
            const auto reply = velora::test::httpRequest (
                port, "GET", "/library/genres?id=" + jazz + "&index=0&count=" + std::to_string (kLists), {}, {}, {},
                20000);
            if (reply.status != 200)
                continue;
            const auto body = web::json::value::parse (reply.body);
            if (! body.has_field ("genre"))
                continue; // filed afresh between the two requests
            for (auto [field, prefix] : { std::pair{ "playlists", "Playlist " }, std::pair{ "albums", "Album " } })
                for (auto& name : names (body.at ("genre").at (field)))
                    if (name.rfind (prefix, 0) != 0)
                        ++badNames;
            ++answers;
        }
        ++readersDone;
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back (read);

    // This thread is the library view's: it starts the genre runs and delivers their emptying of
    // nodes. Selecting Pop leaves Jazz's new children empty for the remotes to load; selecting Jazz
    // has the runs fill the very nodes the remotes load.
    const auto runEnded = [&] (CLibraryTidalScanner* (VLXPlaylistManager::*scanner)() const)
    {
        return harbell::test::pumpUntil (
            [&]
            {
                auto* running = (manager.*scanner)();
                return running == nullptr || ! running->thread().isThreadRunning();
            },
            60000);
    };
    bool ended = true;
    for (int i = 0; i < 12 && ended; ++i)
    {
        genres->setSelectedItem (i % 2);
        manager.loadTidalCategory (11, 0, {});
        ended = runEnded (&VLXPlaylistManager::getMultiScanner);
        auto* genre = manager.withTree ([&] { return genres->findCollectionByName (i % 2 == 0 ? "Pop" : "Jazz"); });
        if (genre == nullptr)
            continue;
        genres->setSelectedItem (i % 2);
        manager.selectCollection (genre, true, false);
        ended = ended && runEnded (&VLXPlaylistManager::getGenreScanner);
    }
    refilling = false;
    // A load still running may wait for this thread to empty a node.
    ended = harbell::test::pumpUntil ([&] { return readersDone == (int) readers.size(); }, 60000) && ended;
    for (auto& reader : readers)
        reader.join();
    mallopt (M_PERTURB, 0);
    ASSERT_TRUE (ended);
    EXPECT_GT (answers.load(), 0);
    EXPECT_EQ (badNames.load(), 0);
    // The remotes' loads did reach the catalogue for Jazz's new, empty children.
    EXPECT_GT (mock->requestsTo ("/v1/genres/jazz/playlists").size(), 12u);
}

// A family load (the albums a remote browses) and a remote's page load share a node's offset, total
// and lists: while a page loader works, the family load waits, then fills the node once, from the
// start. Filled at once, the family load asked past the end and took the emptied node for the whole
// catalogue (total 0), or filed the albums a second time.
TEST_F (RemoteCatalogue, AFamilyLoadWaitsForThePageLoaders)
{
    const std::vector<std::string> familyPaths = { "/v1/master/recommended/albums", "/v1/featured/top/albums",
                                                   "/v1/featured/new/albums", "/v1/featured/recommended/albums" };
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, 4), 4, "");
    ASSERT_EQ (json (get ("/getLocalLibrary?id=2&index=0&count=4")).at ("tracks").size(), 4u);
    auto* node = manager.withTree ([&] { return manager.findCollectionByPlaylistId (2); });
    ASSERT_NE (node, nullptr);
    const auto asked = [&]
    {
        size_t n = 0;
        for (auto& path : familyPaths)
            n += mock->requestsTo (path).size();
        return n;
    };
    const size_t before = asked();
    const auto familyEnded = [&]
    {
        auto* running = manager.getMultiScanner();
        return running == nullptr || ! running->thread().isThreadRunning();
    };
    {
        // A page loader at work on the node, on a thread of its own (page loaders never run on the
        // message thread, which takes the catalogue's thread lock, a lock before theirs).
        std::atomic<bool> holding{ false }, release{ false };
        std::thread pageLoader (
            [&]
            {
                const CRankedLock::ScopedLockType loading (pageLoaderLockOf (*node));
                holding = true;
                while (! release)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
            });
        while (! holding)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        manager.loadTidalCategory (2, 0, {});
        EXPECT_FALSE (harbell::test::pumpUntil ([&] { return asked() > before; }, 1500));
        release = true;
        pageLoader.join();
    }
    ASSERT_TRUE (harbell::test::pumpUntil (familyEnded, 30000));
    EXPECT_GT (asked(), before);
    // From index 1: the node is answered as it is, with its total, and nothing is loaded again.
    const auto lists = json (get ("/library/albums?index=1&count=20&source=0")).at ("albums");
    EXPECT_EQ (names (lists), (std::vector<std::string>{ "Album 2", "Album 3", "Album 4" }));
    EXPECT_EQ (manager.withTree ([&] { return (int) node->m_trackLists.size(); }), 4);
}

// Every catalogue list id of /getLocalLibrary loads its own node under "Tidal" from its own part of
// the catalogue; the ids between them name nothing and ask nothing.
TEST_F (RemoteCatalogue, EachCatalogueListIdHasItsOwnNode)
{
    const struct
    {
        int id;
        const char* path;
        const char* node;
        std::string (*make) (int);
    } cases[] = {
        { 1, "/v1/featured/new/tracks", "New Tracks", &trackJson },
        { 4, "/v1/featured/recommended/tracks", "Recommended Tracks", &trackJson },
        { 8, "/v1/featured/top/tracks", "Top 20 Tracks", &trackJson },
        { 2, "/v1/featured/new/albums", "New Albums", &albumJson },
        { 6, "/v1/featured/recommended/albums", "Recommended Albums", &albumJson },
        { 9, "/v1/featured/top/albums", "Top 20 Albums", &albumJson },
        { 50, "/v1/master/recommended/albums", "Master Albums", &albumJson },
        { 3, "/v1/featured/new/playlists", "New Playlists", [] (int id) { return playlistJson (id); } },
        { 7, "/v1/featured/recommended/playlists", "Recommended Playlists", [] (int id) { return playlistJson (id); } },
        { 10, "/v1/featured/exclusive/playlists", "Top 20 Playlists", [] (int id) { return playlistJson (id); } },
    };
    for (const auto& c : cases)
        mock->setList (c.path, { c.make (c.id), c.make (c.id + 100) }, 10, "e" + std::to_string (c.id));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        mock->clearRequests();
        const auto reply = get ("/getLocalLibrary?id=" + std::to_string (c.id) + "&index=0&count=1");
        ASSERT_EQ (reply.status, 200);
        const auto page = json (reply);
        // The page holds the first of the node's two entries, named after the category's own item.
        ASSERT_EQ (page.at ("tracks").size(), 1u);
        const auto name = page.at ("tracks").at (0).at ("name").as_string();
        EXPECT_NE (name.find (" " + std::to_string (c.id)), std::string::npos) << name;
        EXPECT_EQ (page.at ("itemCount").as_integer(), 2);
        const auto seen = catalogueRequests();
        ASSERT_EQ (seen.size(), 1u);
        EXPECT_EQ (seen[0].path, c.path);
        const bool filed = manager.withTree (
            [&]
            {
                auto* tidal = catalogueRoot();
                if (tidal == nullptr)
                    return false;
                for (auto* list : tidal->m_trackLists)
                    if (list->Name == c.node && list->m_playlistId == c.id)
                        return list->getNumTracks() == 2;
                for (auto* node : tidal->m_collections)
                    if (node->Name == c.node && node->m_playlistId == c.id)
                        return node->m_trackLists.size() == 2;
                return false;
            });
        EXPECT_TRUE (filed) << c.node;
    }
    mock->clearRequests();
    for (const char* id : { "5", "11", "14", "16", "26" })
        EXPECT_EQ (get (std::string ("/getLocalLibrary?id=") + id + "&index=0&count=1").status, 404) << id;
    EXPECT_TRUE (catalogueRequests().empty());
}

// The catalogue's "My Artists", which no list id reaches: loaded up to the page and answered into
// the library section.
TEST_F (RemoteCatalogue, TheUsersCatalogueArtistsArePagedLikeTheOtherLists)
{
    std::vector<std::string> artists;
    for (const char* name : { "Cello", "Alto", "Bass" })
        artists.push_back (std::string (R"({"item":{"id":)") + std::to_string (artists.size() + 1) + R"(,"name":")" +
                           name + R"("}})");
    mock->setList ("/v1/users/12345/favorites/artists", artists, 2, "fa");
    get ("/status", 3000);
    int failed = 1;
    // The bridge's answers run on request threads (their page loads pump no message loop).
    const auto onRequestThread = [] (std::function<void()> work)
    {
        std::atomic<bool> done{ false };
        std::thread request (
            [&]
            {
                work();
                done = true;
            });
        harbell::test::pumpUntil ([&] { return done.load(); }, 30000);
        request.join();
    };
    onRequestThread ([&] { bridge->getArtists (27, "0", "2", "1", "0", "all", failed, false); });
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/users/12345/favorites/artists")), (V{ "0" }));
    // Sorted by name before paging: the first page holds the two names first in order.
    web::json::value status;
    for (int i = 0; i < 5 && ! (status.has_field ("library") && status.at ("library").has_field ("artists")); ++i)
        status = json (get ("/status", 3000));
    ASSERT_TRUE (status.has_field ("library") && status.at ("library").has_field ("artists"));
    EXPECT_EQ (names (status.at ("library").at ("artists")), (V{ "Alto", "Cello" }));

    onRequestThread ([&] { bridge->getArtists (27, "0", "3", "1", "0", "all", failed, false); });
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/users/12345/favorites/artists")), (V{ "0", "2" }));
    EXPECT_EQ (manager.withTree ([&] { return manager.findCollectionByPlaylistId (27)->m_collections.size(); }), 3u);
}

// The browsing lists choose their category by the request's source, load it when it is missing and
// answer its page with the request's source on every item.
TEST_F (RemoteCatalogue, BrowsingSourcesChooseTheirCategory)
{
    const std::pair<const char*, int> categories[] = {
        { "/v1/featured/new/tracks", 1 },
        { "/v1/featured/recommended/tracks", 4 },
        { "/v1/featured/top/tracks", 8 },
        { "/v1/featured/new/albums", 2 },
        { "/v1/featured/recommended/albums", 6 },
        { "/v1/featured/top/albums", 9 },
        { "/v1/master/recommended/albums", 50 },
        { "/v1/featured/new/playlists", 3 },
        { "/v1/featured/recommended/playlists", 7 },
        { "/v1/featured/exclusive/playlists", 10 },
    };
    for (auto [path, category] : categories)
    {
        const std::string p (path);
        const auto item = p.find ("tracks") != std::string::npos   ? trackJson (category)
                          : p.find ("albums") != std::string::npos ? albumJson (category)
                                                                   : playlistJson (category);
        mock->setList (path, { item }, 10, "c" + std::to_string (category));
    }
    // A track page past the start of a category not loaded yet asks for nothing.
    EXPECT_FALSE (json (get ("/library/tracks?index=5&count=2&source=1")).has_field ("tracks"));
    harbell::test::pumpMessageLoop (200);
    EXPECT_TRUE (catalogueRequests().empty());

    const struct
    {
        const char* kind;
        int source;
        const char* expected;
    } cases[] = {
        { "tracks", 0, "Track 1" },       { "tracks", 1, "Track 4" },       { "tracks", 2, "Track 8" },
        { "tracks", 9, "Track 1" },       { "tracks", 6, "Track 1" },       { "albums", 0, "Album 2" },
        { "albums", 1, "Album 6" },       { "albums", 2, "Album 9" },       { "albums", 9, "Album 50" },
        { "albums", 7, "Album 2" },       { "playlists", 0, "Playlist 3" }, { "playlists", 1, "Playlist 7" },
        { "playlists", 9, "Playlist 3" }, { "playlists", 5, "Playlist 3" }, { "playlists", 2, "Playlist 10" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.kind) + " " + std::to_string (c.source));
        // The playlist list is the playlist route without an id.
        const auto target = std::string ("/library/") + (std::string (c.kind) == "playlists" ? "playlist" : c.kind) +
                            "?index=0&count=1&source=" + std::to_string (c.source);
        auto reply = json (get (target));
        if (! reply.has_field (c.kind) || reply.at (c.kind).size() == 0)
        {
            // Not loaded yet: the request started the category's load; the next one finds it.
            ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
            harbell::test::pumpMessageLoop (200);
            reply = json (get (target));
        }
        ASSERT_TRUE (reply.has_field (c.kind));
        EXPECT_EQ (names (reply.at (c.kind)), (V{ c.expected }));
        EXPECT_EQ (reply.at (c.kind).at (0).at ("source").as_integer(), c.source);
    }
}

// An album or playlist category holding less than a page reaches asks for the rest from where it
// ends; one that the catalogue left empty answers the album placeholder, or no playlists at all.
TEST_F (RemoteCatalogue, BrowsingListsLoadFurtherPagesAndAnswerEmptyCategories)
{
    mock->setList ("/v1/featured/new/albums", numbered (&albumJson, 12), 2, "na");
    const auto albums = [&] (int index, int count)
    {
        return json (
            get ("/library/albums?index=" + std::to_string (index) + "&count=" + std::to_string (count) + "&source=0"));
    };
    const auto loaded = [&]
    {
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
        harbell::test::pumpMessageLoop (200);
    };
    EXPECT_EQ (albums (0, 2).at ("albums").size(), 0u); // the first page loads
    loaded();
    EXPECT_EQ (names (albums (0, 2).at ("albums")), (V{ "Album 1", "Album 2" }));
    // A category load reads a few pages of two. A page beyond what is held (twelve in the
    // catalogue) loads on from the first album not held.
    const auto held = (int) mock->requestsTo ("/v1/featured/new/albums").size() * 2;
    ASSERT_LT (held, 10);
    EXPECT_EQ (albums (0, held + 2).at ("albums").size(), 0u);
    loaded();
    const auto offsets = offsetsOf (mock->requestsTo ("/v1/featured/new/albums"));
    ASSERT_GT (offsets.size(), (size_t) held / 2);
    EXPECT_EQ (offsets[(size_t) held / 2], std::to_string (held));
    EXPECT_EQ (albums (0, held + 2).at ("albums").size(), (size_t) held + 2);

    mock->setList ("/v1/featured/top/albums", {}, 10, "ta");
    mock->setList ("/v1/featured/recommended/playlists", {}, 10, "rp");
    EXPECT_EQ (json (get ("/library/albums?index=0&count=2&source=2")).at ("albums").size(), 0u);
    loaded();
    const auto none = json (get ("/library/albums?index=0&count=2&source=2")).at ("albums");
    EXPECT_EQ (names (none), (V{ "No Album" }));
    EXPECT_EQ (none.at (0).at ("source").as_integer(), 2);
    get ("/library/playlist?index=0&count=2&source=1");
    loaded();
    const auto playlists = json (get ("/library/playlist?index=0&count=2&source=1"));
    ASSERT_TRUE (playlists.has_field ("playlists"));
    EXPECT_EQ (playlists.at ("playlists").size(), 0u);
    // Loaded and empty: not asked for again.
    mock->clearRequests();
    EXPECT_EQ (names (json (get ("/library/albums?index=0&count=2&source=2")).at ("albums")), (V{ "No Album" }));
    EXPECT_EQ (json (get ("/library/playlist?index=0&count=2&source=1")).at ("playlists").size(), 0u);
    harbell::test::pumpMessageLoop (200);
    EXPECT_TRUE (catalogueRequests().empty());
}

// A catalogue playlist's tracks are loaded when a remote asks for them, and the answer follows
// once the load is done.
TEST_F (RemoteCatalogue, ACataloguePlaylistsTracksArriveAfterTheirLoad)
{
    mock->setList ("/v1/featured/new/playlists", { playlistJson (1) }, 10, "np");
    mock->setList ("/v1/playlists/pl-1/tracks", { trackJson (1), trackJson (2) }, 10, "");
    ASSERT_EQ (json (get ("/getLocalLibrary?id=3&index=0&count=1")).at ("tracks").size(), 1u);
    const auto id = manager.withTree (
        [&] { return manager.findCollectionByPlaylistId (3)->m_trackLists.front()->m_uuid.toString().toStdString(); });
    const auto tracks =
        answeredAfterLoad ("/library/playlist?id=" + id + "&token=" + authenticatedToken (99), "tracks");
    ASSERT_FALSE (tracks.is_null());
    EXPECT_EQ (names (tracks), (V{ "Track 1", "Track 2" }));
    EXPECT_EQ (mock->requestsTo ("/v1/playlists/pl-1/tracks").size(), 1u);
}

// An artist's album page beyond what the artist holds is loaded and answered: a page's index is
// the album's place in the catalogue's list of the artist's albums, whatever the artist held
// before, and no album is held twice.
TEST_F (RemoteCatalogue, ACatalogueArtistsAlbumsLoadUpToThePageAsked)
{
    mock->setReply ("/v1/search/artists", body (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setList ("/v1/artists/5/albums", numbered (&albumJson, 4), 2, "a5");
    const auto found = json (get ("/searchTidal?which=artists&searchTerm=Five&index=0&count=10"));
    ASSERT_EQ (found.size(), 1u);
    const auto id = found.at (0).at ("id").as_string();
    const auto page = [&] (int index)
    {
        const auto reply = get ("/library/artist?id=" + id + "&index=" + std::to_string (index) + "&count=2");
        return reply.status == 200 ? names (json (reply)) : V{ "status " + std::to_string (reply.status) };
    };
    const auto held = [&]
    {
        return manager.withTree (
            [&]
            {
                V out;
                if (auto* artist = manager.findCollectionById (juce::String (id)))
                    for (auto* list : artist->m_trackLists)
                        out.push_back (list->Name.toStdString());
                return out;
            });
    };

    // Nothing held: the first page loads the artist's four albums (an answer after a load holds
    // every album from the index on).
    EXPECT_EQ (page (0), (V{ "Album 1", "Album 2", "Album 3", "Album 4" }));
    EXPECT_EQ (held(), (V{ "Album 1", "Album 2", "Album 3", "Album 4" }));

    // The artist has more albums now. A page past the four held goes on after them.
    mock->setList ("/v1/artists/5/albums", numbered (&albumJson, 10), 2, "a5");
    mock->clearRequests();
    EXPECT_EQ (page (6), (V{ "Album 7", "Album 8", "Album 9", "Album 10" }));
    const auto offsets = offsetsOf (mock->requestsTo ("/v1/artists/5/albums"));
    ASSERT_FALSE (offsets.empty());
    EXPECT_EQ (offsets.front(), "4");
    EXPECT_EQ (held(), (V{ "Album 1", "Album 2", "Album 3", "Album 4", "Album 5", "Album 6", "Album 7", "Album 8",
                           "Album 9", "Album 10" }));

    // Everything held: a page is answered as it stands, with no request; one past the end asks
    // again and finds nothing.
    mock->clearRequests();
    EXPECT_EQ (page (2), (V{ "Album 3", "Album 4" }));
    EXPECT_TRUE (mock->requestsTo ("/v1/artists/5/albums").empty());
    EXPECT_EQ (page (10), (V{ "status 404" }));
    EXPECT_EQ (held().size(), 10u);
}

// Remotes add tracks, albums, artists and playlists to the user's favourites: each reaches the
// account with its own form; ids that name nothing send nothing, and nothing is sent while the
// catalogue is switched off.
TEST_F (RemoteCatalogue, RemotesAddToTheFavourites)
{
    mock->setList ("/v1/featured/new/tracks", { trackJson (3) }, 10, "nt");
    mock->setList ("/v1/featured/new/albums", { albumJson (7) }, 10, "na");
    mock->setList ("/v1/featured/new/playlists", { playlistJson (4) }, 10, "np");
    for (const char* id : { "1", "2", "3" })
        ASSERT_EQ (get (std::string ("/getLocalLibrary?id=") + id + "&index=0&count=1").status, 200);
    // The uuid of the first track of "New Tracks", or of the first list of another category.
    const auto firstOf = [&] (int category)
    {
        return manager.withTree (
            [&]() -> std::string
            {
                if (category == 1)
                {
                    auto* list = manager.findTrackListByPlaylistId (1);
                    return list != nullptr && ! list->m_tracks.empty()
                               ? list->m_tracks.front()->m_uuid.toString().toStdString()
                               : std::string();
                }
                auto* node = manager.findCollectionByPlaylistId (category);
                return node != nullptr && ! node->m_trackLists.empty()
                           ? node->m_trackLists.front()->m_uuid.toString().toStdString()
                           : std::string();
            });
    };
    for (int category : { 1, 2, 3 })
        ASSERT_FALSE (firstOf (category).empty()) << category;
    const std::string favourites = "/v1/users/12345/favorites/";
    const struct
    {
        int type;
        std::string id;
        std::string path; // empty: nothing is sent
        const char* field;
        const char* value;
    } cases[] = {
        { 0, firstOf (1), favourites + "tracks", "trackId", "3" },
        { 1, firstOf (2), favourites + "albums", "albumId", "7" },
        { 1, "555", favourites + "albums", "albumId", "555" }, // no list: posted as it came
        { 2, "77", favourites + "artists", "artistId", "77" },
        { 3, firstOf (3), favourites + "playlists", "uuid", "pl-4" },
        { 0, "nothing", "", nullptr, nullptr },
        { 3, "nothing", "", nullptr, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.type) + " " + c.id);
        mock->clearRequests();
        EXPECT_EQ (get ("/library/addtomymusic?type=" + std::to_string (c.type) + "&id=" + c.id).status, 200);
        if (c.path.empty())
        {
            harbell::test::pumpMessageLoop (300);
            EXPECT_TRUE (catalogueRequests().empty());
            continue;
        }
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo (c.path).empty(); }));
        ASSERT_TRUE (manager.waitForTidalWriter (20000));
        const auto posts = mock->requestsTo (c.path);
        ASSERT_EQ (posts.size(), 1u);
        EXPECT_EQ (posts[0].method, "POST");
        EXPECT_EQ (posts[0].formValues.at (c.field), c.value);
        EXPECT_EQ (posts[0].formValues.at ("sessionId"), "session-1");
    }

    // Switched off: nothing is sent, and the favourites in the tree stay as they were.
    const auto favouritesHeld = [&]
    {
        return manager.withTree (
            [&]
            {
                auto* tracks = manager.findTrackListByPlaylistId (nodekind::kMyTracks);
                auto* playlists = manager.findCollectionByPlaylistId (nodekind::kMyPlaylists);
                auto* albums = manager.findCollectionByPlaylistId (nodekind::kMyAlbums);
                return std::vector<size_t>{ tracks != nullptr ? tracks->m_tracks.size() : 0,
                                            playlists != nullptr ? playlists->m_trackLists.size() : 0,
                                            albums != nullptr ? albums->m_trackLists.size() : 0 };
            });
    };
    const auto before = favouritesHeld();
    CAppSettings::getInstance()->setFeatureTidalEnabled (false);
    mock->clearRequests();
    for (const auto& [type, id] : { std::pair{ 0, firstOf (1) }, std::pair{ 1, firstOf (2) },
                                    std::pair{ 2, std::string ("77") }, std::pair{ 3, firstOf (3) } })
        EXPECT_EQ (get ("/library/addtomymusic?type=" + std::to_string (type) + "&id=" + id).status, 200);
    harbell::test::pumpMessageLoop (300);
    EXPECT_TRUE (mock->requests().empty());
    EXPECT_EQ (favouritesHeld(), before);
}

// An empty catalogue answers empty genre and mood lists (after asking for them).
TEST_F (RemoteCatalogue, AnEmptyCatalogueAnswersEmptyGenreAndMoodLists)
{
    mock->setReply ("/v1/genres", body ("[]"));
    mock->setReply ("/v1/moods", body ("[]"));
    EXPECT_EQ (json (get ("/library/genres")).at ("genres").size(), 0u);
    EXPECT_EQ (json (get ("/library/mood")).at ("moods").size(), 0u);
    EXPECT_EQ (mock->requestsTo ("/v1/genres").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/moods").size(), 1u);
}

// Deleting from the user's own catalogue collections is only logged: nothing is asked and the
// tree keeps what it held.
TEST_F (RemoteCatalogue, DeletionsFromTheUsersCollectionsAreOnlyLogged)
{
    mock->setList ("/v1/featured/new/albums", { albumJson (7) }, 10, "na");
    ASSERT_EQ (get ("/getLocalLibrary?id=2&index=0&count=1").status, 200);
    const auto album =
        manager.withTree ([&] { return manager.findTrackListById ("7")->m_uuid.toString().toStdString(); });
    const auto token = authenticatedToken (99);
    mock->clearRequests();
    const struct
    {
        std::string request;
        std::string line;
        int status; // the second track route replies an album answer first: none for this id
    } cases[] = {
        { "/library/track/delete?id=t1", "onDeleteMyTrack: t1", 200 },
        { "/library/trackv2/delete?id=t2", "onDeleteMyTrack: t2", 404 },
        { "/library/artist/delete?id=a1&token=" + token, "onDeleteMyArtist: a1", 200 },
        { "/library/album/delete?id=" + album + "&token=" + token, "onDeleteMyAlbums: " + album, 200 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.request);
        const harbell::test::StandardErrorFile stderrFile;
        EXPECT_EQ (get (c.request).status, c.status);
        // The second track route logs on the service's thread after its reply went out.
        const auto trace = stderrFile.waitFor (c.line, 10000);
        EXPECT_NE (trace.find (c.line), std::string::npos) << trace;
    }
    EXPECT_EQ (listsUnder ("New Albums").size(), 1u);
    EXPECT_TRUE (catalogueRequests().empty());

    // The playlist form is not fired by the service; it logs the id, and that no list has it.
    testing::internal::CaptureStderr();
    bridge->onDeleteMyPlaylist ("p1");
    bridge->onDeleteMyPlaylist (juce::String (album));
    const auto trace = testing::internal::GetCapturedStderr();
    EXPECT_NE (trace.find ("onDeleteMyPlaylist: p1"), std::string::npos);
    EXPECT_NE (trace.find ("no playlist has the id p1"), std::string::npos);
    EXPECT_EQ (trace.find ("no playlist has the id " + album), std::string::npos);
    EXPECT_EQ (listsUnder ("New Albums").size(), 1u);
}

// deleteItem on the user's catalogue nodes: a playlist, an album or an artist leaves its node (the
// view never showed it, so no parent link named its holder before); a favourite track stays until
// "My Tracks" is loaded again; ids that name nothing change nothing. The service is told nothing
// (its removers only report), and while the catalogue is switched off nothing changes at all.
TEST_F (RemoteCatalogue, RemotesRemoveFromTheFavourites)
{
    struct Made
    {
        std::string playlist, album, artist, track;
    };
    const auto build = [&]
    {
        return manager.withTree (
            [&]
            {
                auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
                const auto addList = [&] (const char* node, int kind, const char* name)
                {
                    auto* list = new CTrackList();
                    list->Name = name;
                    manager.getOrCreateCollection (tidal, node, kind)->m_trackLists.push_back (list);
                    return list->m_uuid.toString().toStdString();
                };
                Made made;
                made.playlist = addList ("My Playlists", nodekind::kMyPlaylists, "Mine");
                made.album = addList ("My Albums", nodekind::kMyAlbums, "Kept");
                auto* artist = new VLXPlaylistCollection (&manager);
                artist->Name = "Five";
                manager.getOrCreateCollection (tidal, "My Artists", nodekind::kMyArtists)
                    ->m_collections.push_back (artist);
                made.artist = artist->m_uuid.toString().toStdString();
                auto* tracks = manager.getOrCreateTrackList (tidal, "My Tracks", nodekind::kMyTracks);
                tracks->m_tracks.push_back (std::make_shared<CTrack>());
                tracks->m_tracks.back()->Title = "Fav";
                made.track = tracks->m_tracks.back()->m_uuid.toString().toStdString();
                return made;
            });
    };
    const auto held = [&]
    {
        return manager.withTree (
            [&]
            {
                V out;
                if (auto* tidal = catalogueRoot())
                {
                    for (auto* node : tidal->m_collections)
                    {
                        for (auto* list : node->m_trackLists)
                            out.push_back (list->Name.toStdString());
                        for (auto* child : node->m_collections)
                            out.push_back (child->Name.toStdString());
                    }
                    for (auto* list : tidal->m_trackLists)
                        for (auto& track : list->m_tracks)
                            out.push_back (track->Title.toStdString());
                }
                return out;
            });
    };
    const auto made = build();
    ASSERT_EQ (held(), (V{ "Mine", "Kept", "Five", "Fav" }));
    const auto remove = [&] (const std::string& node, const std::string& id)
    { return get ("/deleteItem?uuid=" + node + "&id=" + id).status; };

    // Switched off: answered, nothing changes.
    CAppSettings::getInstance()->setFeatureTidalEnabled (false);
    EXPECT_EQ (remove ("26", made.playlist), 200);
    EXPECT_EQ (held(), (V{ "Mine", "Kept", "Five", "Fav" }));
    CAppSettings::getInstance()->setFeatureTidalEnabled (true);

    const struct
    {
        std::string node, id;
        V left;
    } cases[] = {
        { "26", "nothing", { "Mine", "Kept", "Five", "Fav" } },
        { "27", made.playlist, { "Mine", "Kept", "Five", "Fav" } }, // a list is no artist
        { "26", made.playlist, { "Kept", "Five", "Fav" } },
        { "28", made.album, { "Five", "Fav" } },
        { "27", made.artist, { "Fav" } },
        { "29", made.track, { "Fav" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.node + " " + c.id);
        EXPECT_EQ (remove (c.node, c.id), 200);
        EXPECT_EQ (held(), c.left);
    }
    // Nothing was written to the account (the removers' logins aside).
    for (auto& seen : catalogueRequests())
        EXPECT_EQ (seen.method, "GET") << seen.path;
}

// A catalogue album whose tracks are not loaded: the album request loads them and answers what
// is there at once with nothing left pending; the browsing album request is answered again once
// the load is done.
TEST_F (RemoteCatalogue, ACatalogueAlbumsTracksLoadWhenAsked)
{
    mock->setList ("/v1/featured/new/albums", { albumJson (7), albumJson (8) }, 10, "na");
    mock->setList ("/v1/albums/7/tracks", { trackJson (1), trackJson (2) }, 10, "");
    mock->setList ("/v1/albums/8/tracks", { trackJson (3) }, 10, "");
    ASSERT_EQ (get ("/getLocalLibrary?id=2&index=0&count=2").status, 200);
    const auto uuidOf = [&] (const char* albumId)
    { return manager.withTree ([&] { return manager.findTrackListById (albumId)->m_uuid.toString().toStdString(); }); };
    const auto tracksOf = [&] (const char* albumId)
    { return manager.withTree ([&] { return manager.findTrackListById (albumId)->getNumTracks(); }); };

    const auto reply = get ("/library/album?id=" + uuidOf ("7"));
    ASSERT_EQ (reply.status, 200);
    EXPECT_EQ (json (reply).at ("tracks").size(), 0u);
    EXPECT_EQ (mock->requestsTo ("/v1/albums/7/tracks").size(), 1u);
    EXPECT_EQ (tracksOf ("7"), 2);
    EXPECT_TRUE (bridge->getPendingItemId().isEmpty());

    const auto tracks =
        answeredAfterLoad ("/library/album?id=" + uuidOf ("8") + "&token=" + authenticatedToken (99), "tracks");
    ASSERT_FALSE (tracks.is_null());
    EXPECT_EQ (names (tracks), (V{ "Track 3" }));
}

// What a catalogue search found is browsed from the catalogue: an artist's albums load when a
// remote asks for them, and the search's own text is not searched in the library again.
TEST_F (RemoteCatalogue, WhatACatalogueSearchFoundIsBrowsedFromTheCatalogue)
{
    mock->setReply ("/v1/search/artists", body (R"({"items":[{"id":5,"name":"Five"}]})"));
    mock->setList ("/v1/artists/5/albums", numbered (&albumJson, 2), 10, "a5");
    const auto found = json (get ("/searchTidal?which=artists&searchTerm=Five&index=0&count=10"));
    ASSERT_EQ (found.size(), 1u);
    const auto albums = answeredAfterLoad (
        "/library/artist?id=" + found.at (0).at ("id").as_string() + "&token=" + authenticatedToken (99), "albums");
    ASSERT_FALSE (albums.is_null());
    EXPECT_EQ (names (albums), (V{ "Album 1", "Album 2" }));
    EXPECT_EQ (mock->requestsTo ("/v1/artists/5/albums").size(), 1u);

    // The library search answers another text with its placeholders, the stored search's not.
    const auto other = json (get ("/library/search?param=Other"));
    ASSERT_TRUE (other.has_field ("search"));
    const auto stored = json (get ("/library/search?param=Five"));
    EXPECT_FALSE (stored.has_field ("search") && ! stored.at ("search").is_null());
}
