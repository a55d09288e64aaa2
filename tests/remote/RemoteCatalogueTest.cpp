// The bridge over the program's real library and the streaming-catalogue client, against the
// catalogue mock on 127.0.0.1: genres, moods, catalogue lists, the user's catalogue playlists and
// albums, all through the REST service; and with the catalogue switched off, nothing reaches it.

#include "DefaultArtworkStore.h"
#include "HarbellTestSupport.h"
#include "RemoteFixture.h"
#include "TidalCatalogueMock.h"

#include "remote/RemotePlaylistLibrary.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CTidalLibraryServices.h"
#include "tidal/CTidalLibraryWorkers.h"
#include "tidal/TidalEndpoints.h"

#include <malloc.h>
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
    reply = json (get ("/library/genres?id=" + jazz + "&index=0&count=3"));
    const auto& genre = reply.at ("genre");
    // The genre answers with the id of its playlists' node and the lists loaded up to index + count.
    EXPECT_EQ (genre.at ("id").as_string(), childUuid ("Playlists", "Jazz"));
    EXPECT_EQ (genre.at ("name").as_string(), "Jazz");
    EXPECT_EQ (names (genre.at ("playlists")), (V{ "Playlist 1", "Playlist 2", "Playlist 3", "Playlist 4" }));
    EXPECT_EQ (names (genre.at ("albums")), (V{ "Album 1", "Album 2", "Album 3" }));
    EXPECT_EQ (genre.at ("playlists").at (0).at ("source").as_integer(), 5);
    EXPECT_EQ (genre.at ("albums").at (0).at ("source").as_integer(), 5);
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/genres/jazz/playlists")), (V{ "0", "2" }));
    EXPECT_EQ (offsetsOf (mock->requestsTo ("/v1/genres/jazz/albums")), (V{ "0", "2" }));

    // A smaller page later: every list already held is answered, nothing more is loaded.
    reply = json (get ("/library/genres?id=" + jazz + "&index=0&count=1"));
    EXPECT_EQ (reply.at ("genre").at ("playlists").size(), 4u);
    EXPECT_EQ (mock->requestsTo ("/v1/genres/jazz/playlists").size(), 2u);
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
    ASSERT_TRUE (
        harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/featured/top/tracks").empty(); }, 20000));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! manager.isCategoryLoading(); }, 30000));
    harbell::test::pumpMessageLoop (200);
    reply = json (get ("/library/tracks?index=0&count=2&source=2"));
    EXPECT_EQ (names (reply.at ("tracks")), (V{ "Track 1", "Track 2" }));
    EXPECT_EQ (reply.at ("tracks").at (0).at ("source").as_integer(), 2);
    EXPECT_EQ (doneScanning(), 0); // the repeat of the recorded request took the completion

    // Albums: an empty answer while the load runs, the page once it is in.
    reply = json (get ("/library/albums?index=0&count=2&source=0"));
    EXPECT_EQ (reply.at ("albums").size(), 0u);
    ASSERT_TRUE (
        harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/featured/new/albums").empty(); }, 20000));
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
        { "/library/playlists?index=0&count=2&source=1", 200, nullptr },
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
    EXPECT_TRUE (mock->requests().empty());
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
    std::atomic<int> answers{ 0 }, badNames{ 0 }, reloads{ 0 };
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
            const auto reply = velora::test::httpRequest (port, "GET", target, {}, {}, {}, 20000);
            if (reply.status != 200)
                continue;
            auto body = web::json::value::parse (reply.body);
            for (auto& name : names (body.has_field ("tracks") ? body.at ("tracks") : body.at ("albums")))
                if (name.rfind ("Album ", 0) != 0)
                    ++badNames;
            ++answers;
        }
    };
    // One reader loads what it lacks first; the others (browsing from index 1) only read what the
    // node holds.
    std::vector<std::thread> readers;
    readers.emplace_back (read, "/getLocalLibrary?id=2&index=0&count=30&sortBy=2");
    for (int i = 0; i < 3; ++i)
        readers.emplace_back (read, "/library/albums?index=1&count=20&source=0");
    // This thread delivers the reloads' emptying of the node.
    const bool ended = harbell::test::pumpUntil ([&] { return ! reloading; }, 120000);
    reloading = false;
    reloader.join();
    for (auto& reader : readers)
        reader.join();
    mallopt (M_PERTURB, 0);
    ASSERT_TRUE (ended);
    EXPECT_EQ (reloads.load(), 60);
    EXPECT_GT (answers.load(), 0);
    EXPECT_EQ (badNames.load(), 0);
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
            for (auto& genre : web::json::value::parse (list.body).at ("genres").as_array())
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
