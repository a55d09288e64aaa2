#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CLoadAllFromTidalThread.h"

#include <mutex>
#include <thread>

namespace
{
const std::string kUserPath = "/v1/users/12345";

struct TextSink : CTidalStatusSink
{
    std::mutex lock;
    std::vector<std::pair<double, juce::String>> reports;
    void setTidalStatus (bool, double progress, const juce::String& text) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        reports.emplace_back (progress, text);
    }
    int countStartingWith (const juce::String& prefix)
    {
        const std::lock_guard<std::mutex> guard (lock);
        int n = 0;
        for (auto& r : reports)
            n += r.second.startsWith (prefix) ? 1 : 0;
        return n;
    }
};

size_t requestsStartingWith (harbell::mocks::TidalCatalogueMock& mock, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& seen : mock.requests())
        n += seen.path.rfind (prefix, 0) == 0 ? 1 : 0;
    return n;
}
} // namespace

class TidalLoadAllFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        setTidalStatusSink (&sink);
        juce::File (VLXPlaylistManager::getTidalArchiveMarkerPath()).deleteFile();
    }
    void TearDown() override
    {
        setTidalStatusSink (nullptr);
        juce::File (VLXPlaylistManager::getTidalArchiveMarkerPath()).deleteFile();
        TidalFixture::TearDown();
    }

    /** Runs a load in the given mode, with the flags the starter sets for it. */
    void load (int mode)
    {
        thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
        thread->m_mode = mode;
        thread->m_loadMyMusic = mode <= 2 ? 1 : 0;
        thread->m_loadCatalogue = (mode <= 1 || mode == 3) ? 1 : 0;
        thread->startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! thread->isThreadRunning(); }, 60000));
    }

    TextSink sink;
    VLXPlaylistManager manager;
    std::unique_ptr<CLoadAllFromTidalThread> thread;
};

TEST_F (TidalLoadAllFixture, MyMusicOnlyHandlesTheFirstPlaylistsUpToItsLimit)
{
    std::vector<std::string> playlists;
    for (int i = 0; i < 30; ++i)
    {
        const auto n = std::to_string (i);
        playlists.push_back (R"({"uuid":"p)" + n + R"(","title":"Mine )" + n + R"("})");
        mock->setList ("/v1/playlists/p" + n + "/tracks", { trackJson (i + 1) }, 10, "");
    }
    mock->setList (kUserPath + "/playlists", playlists, 50, "");
    for (const char* favourites :
         { "/favorites/playlists", "/favorites/artists", "/favorites/albums", "/favorites/tracks" })
        mock->setList (kUserPath + favourites, {}, 10, "");
    load (2);
    EXPECT_TRUE (thread->m_succeeded);
    EXPECT_EQ (sink.countStartingWith ("Scan \"Mine "), 22); // indices 0 to 21
    ASSERT_FALSE (sink.reports.empty());
    EXPECT_EQ (sink.reports.back().second, "Complete");
    EXPECT_EQ (sink.reports.back().first, 100.0);
    EXPECT_EQ (requestsStartingWith (*mock, "/v1/featured"), 0u);
    auto* myPlaylists = manager.findCollectionByPlaylistId (kTidalUserPlaylists);
    ASSERT_NE (myPlaylists, nullptr);
    ASSERT_EQ (myPlaylists->m_trackLists.size(), 30u);
    EXPECT_EQ (myPlaylists->m_trackLists[21]->getNumTracks(), 1);
    EXPECT_EQ (myPlaylists->m_trackLists[22]->getNumTracks(), 0);
}

TEST_F (TidalLoadAllFixture, LoginFailureStopsTheChainOnlyInModeOne)
{
    CAppSettings::getInstance()->setTidalPassword ("wrong");
    struct Case
    {
        int mode;
        bool catalogueAsked;
    } cases[] = { { 1, false }, { 0, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        mock->clearRequests();
        sink.reports.clear();
        load (c.mode);
        EXPECT_FALSE (thread->m_succeeded);
        EXPECT_EQ (requestsStartingWith (*mock, "/v1/featured/top/albums") > 0, c.catalogueAsked);
        EXPECT_EQ (requestsStartingWith (*mock, kUserPath), 0u);
        if (c.mode == 1)
        {
            EXPECT_EQ (sink.countStartingWith ("Complete"), 0); // no My Music phases ran
        }
    }
}

TEST_F (TidalLoadAllFixture, ArchiveMarkerReplacesTheCatalogueSteps)
{
    ASSERT_TRUE (juce::File (VLXPlaylistManager::getTidalArchiveMarkerPath()).create());
    load (3);
    EXPECT_TRUE (thread->m_succeeded);
    EXPECT_EQ (requestsStartingWith (*mock, "/v1/featured"), 0u);
    EXPECT_EQ (requestsStartingWith (*mock, "/v1/genres"), 0u);
}

TEST_F (TidalLoadAllFixture, ListTracksAreReadOnlyWhenSomethingIsMissing)
{
    mock->setList ("/v1/albums/a1/tracks", { trackJson (1), trackJson (2) }, 10, "");
    thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
    struct Case
    {
        const char* name;
        juce::String albumId;
        int held;
        int lastCount;
        size_t requests;
    } cases[] = {
        { "complete list", "a1", 2, 2, 0 },
        { "short list", "a1", 1, 2, 1 },
        { "never counted", "a1", 2, 0, 1 },
        { "no catalogue id", "", 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        mock->clearRequests();
        CTrackList list;
        list.TidalAlbumId = c.albumId;
        for (int i = 0; i < c.held; ++i)
            list.m_tracks.push_back (CTrackPtr (new CTrack()));
        list.m_lastNumberOfItems = c.lastCount;
        bool done = false;
        std::thread worker (
            [&]
            {
                thread->scanListTracks (&list);
                done = true;
            });
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return done; }, 20000));
        worker.join();
        EXPECT_EQ (mock->requestsTo ("/v1/albums/a1/tracks").size(), c.requests);
        if (c.requests > 0)
        {
            EXPECT_EQ (list.getNumTracks(), 2);
        }
    }
}
