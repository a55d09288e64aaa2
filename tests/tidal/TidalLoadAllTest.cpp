/*
 * Tests the thread that loads a user's TIDAL music and the catalogue into the playlist manager,
 * with a mock server answering the requests. The fixture registers a status sink, serves playlists
 * from the mock, runs the loader in a chosen mode and pumps messages until it ends. The tests then
 * judge the load by three traces: the texts the sink recorded, the paths the mock was asked for
 * and the tracks filed in the manager's tree. Mock lists have to be set before the loader starts,
 * and the tree is read without a lock only after it has ended.
 */
#include "ChangeCounter.h"
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CLoadAllFromTidalThread.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace
{
// A login against the mock yields user id 12345, so requests for the user's own music start with
// this path.
const std::string kUserPath = "/v1/users/12345";

// Keeps the progress and text of each report in order of arrival. Reports come in on the loader's
// thread, so the vector is guarded by the lock; tests read it directly only once the loader has
// ended.
struct TextSink : CTidalStatusSink
{
    std::mutex lock;
    std::vector<std::pair<double, juce::String>> reports;
    // The lock does not cover this member, so it is set before the thread starts and cleared after
    // it has ended.
    std::function<void (const juce::String&)> onReport; // called on the reporting thread
    void setTidalStatus (bool, double progress, const juce::String& text) override
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            reports.emplace_back (progress, text);
        }
        // Called after the guard is released, because a callback may block for seconds, and
        // holding the lock meanwhile would stall a count made on another thread.
        if (onReport)
            onReport (text);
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

// Looks at direct children only, not at grandchildren. The pointers stay owned by the component
// tree, so they are good only while the parent keeps those children.
template <typename ComponentType> std::vector<ComponentType*> childrenOf (juce::Component& parent)
{
    std::vector<ComponentType*> found;
    for (auto* child : parent.getChildren())
        if (auto* typed = dynamic_cast<ComponentType*> (child))
            found.push_back (typed);
    return found;
}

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
        // A marker left by an earlier run would make the loader skip its catalogue requests, so
        // each test starts without one.
        juce::File (VLXPlaylistManager::getTidalArchiveMarkerPath()).deleteFile();
    }
    void TearDown() override
    {
        // The sink is a fixture member and is destroyed after TearDown, so it is unregistered
        // before anything else is taken down.
        setTidalStatusSink (nullptr);
        juce::File (VLXPlaylistManager::getTidalArchiveMarkerPath()).deleteFile();
        TidalFixture::TearDown();
    }

    /** Runs a load in the given mode, with the flags the starter sets for it. */
    void load (int mode)
    {
        thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
        thread->m_mode = mode;
        // Modes 0 and 1 load both parts, mode 2 only My Music and mode 3 only the catalogue.
        thread->m_loadMyMusic = mode <= 2 ? 1 : 0;
        thread->m_loadCatalogue = (mode <= 1 || mode == 3) ? 1 : 0;
        thread->startThread();
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! thread->isThreadRunning(); }, 60000));
    }

    /** The user's own playlists "Mine 0".. with one track each, and empty favourites. */
    void serveMyPlaylists (int count)
    {
        std::vector<std::string> playlists;
        for (int i = 0; i < count; ++i)
        {
            const auto n = std::to_string (i);
            playlists.push_back (R"({"uuid":"p)" + n + R"(","title":"Mine )" + n + R"("})");
            // Playlist i holds the single track i + 1, so "Mine 0" has track 1. The third argument
            // is the page size, which one track never fills.
            mock->setList ("/v1/playlists/p" + n + "/tracks", { trackJson (i + 1) }, 10, "");
        }
        // With 50 to a page, the 30 playlists of the largest test arrive in a single answer.
        mock->setList (kUserPath + "/playlists", playlists, 50, "");
        // The favourites are served as empty lists, so they add no playlists to the counts the
        // tests make.
        for (const char* favourites :
             { "/favorites/playlists", "/favorites/artists", "/favorites/albums", "/favorites/tracks" })
            mock->setList (kUserPath + favourites, {}, 10, "");
    }
    // Gives -1 when the node or the index is missing, so an expected 0 also proves that the
    // playlist is filed and merely has no tracks. It takes no lock and is meant for use after the
    // loader has ended.
    int playlistTracks (int index)
    {
        auto* myPlaylists = manager.findCollectionByPlaylistId (kTidalUserPlaylists);
        if (myPlaylists == nullptr || (size_t) index >= myPlaylists->m_trackLists.size())
            return -1;
        return myPlaylists->m_trackLists[(size_t) index]->getNumTracks();
    }

    // Members are destroyed in reverse order: the thread first, then the manager it points to,
    // then the sink. Moving the thread above the manager would break that.
    TextSink sink;
    VLXPlaylistManager manager;
    std::unique_ptr<CLoadAllFromTidalThread> thread;
};

TEST_F (TidalLoadAllFixture, MyMusicOnlyHandlesTheFirstPlaylistsUpToItsLimit)
{
    // Thirty playlists lie above the loader's limit of 22, so the test can tell filing a playlist
    // from reading its tracks.
    serveMyPlaylists (30);
    load (2);
    EXPECT_TRUE (thread->m_succeeded);
    EXPECT_EQ (sink.countStartingWith ("Scan \"Mine "), 22); // indices 0 to 21
    ASSERT_FALSE (sink.reports.empty());
    EXPECT_EQ (sink.reports.back().second, "Complete");
    EXPECT_EQ (sink.reports.back().first, 100.0);
    EXPECT_EQ (requestsStartingWith (*mock, "/v1/featured"), 0u);
    EXPECT_EQ (playlistTracks (29), 0); // all 30 filed
    // These two lines pin the limit from both sides: index 21 is the last playlist whose tracks
    // are read, index 22 the first that is left empty.
    EXPECT_EQ (playlistTracks (21), 1);
    EXPECT_EQ (playlistTracks (22), 0);
    // Started as a plain thread, as the playlist manager does: its window never shows.
    EXPECT_FALSE (thread->getAlertWindow()->isVisible());
}

TEST_F (TidalLoadAllFixture, ItsWindowCarriesTheProgressSettings)
{
    ASSERT_TRUE (xDisplayReady()) << "no X display: run under xvfb-run";
    struct Case
    {
        const char* name;
        bool hasProgressBar, hasCancelButton;
        const char* cancelText;
    };
    // A null cancel text also selects the constructor call below: the first case relies on the
    // default arguments, the second passes false for both bar and button.
    const Case cases[] = {
        { "as the library makes it", true, true, "Click to Cancel Scan..." },
        { "without bar and button", false, false, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.cancelText != nullptr)
            thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
        else
            thread = std::make_unique<CLoadAllFromTidalThread> (&manager, "Loading information from TIDAL...", false,
                                                                false, 10000, "", nullptr);
        auto& window = *thread->getAlertWindow();
        EXPECT_EQ (window.getName(), "Loading information from TIDAL...");
        EXPECT_EQ (childrenOf<juce::ProgressBar> (window).size(), c.hasProgressBar ? 1u : 0u);
        const auto buttons = childrenOf<juce::TextButton> (window);
        // An ASSERT, because the button at index 0 is read next and must exist.
        ASSERT_EQ (buttons.size(), c.hasCancelButton ? 1u : 0u);
        if (c.cancelText != nullptr)
        {
            EXPECT_EQ (buttons[0]->getButtonText(), c.cancelText);
        }
        EXPECT_FALSE (window.isVisible());
    }
}

TEST_F (TidalLoadAllFixture, LaunchedThroughItsWindowTheCancelButtonStopsTheLoad)
{
    ASSERT_TRUE (xDisplayReady()) << "no X display: run under xvfb-run";
    serveMyPlaylists (4);
    struct Case
    {
        const char* name;
        bool cancel;
        int loadedPlaylists; // of the four, from the first
    };
    const Case cases[] = { { "left to finish", false, 4 }, { "cancelled at the second playlist", true, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both cases share one manager, so the lists of the first still hold their tracks in the
        // second. Emptying them and zeroing the last count makes the loader read them again, and
        // the track counts then show what this load alone did.
        if (auto* mine = manager.findCollectionByPlaylistId (kTidalUserPlaylists))
            for (auto* list : mine->m_trackLists)
            {
                list->m_tracks.clear();
                list->m_lastNumberOfItems = 0;
            }
        sink.reports.clear();
        thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
        thread->m_mode = 2;
        thread->m_loadMyMusic = 1;
        ChangeCounter ended;
        thread->addChangeListener (&ended);

        // The load waits at the second playlist until the test lets it go on or it is asked to stop.
        std::atomic<bool> waiting{ false }, goOn{ false };
        auto* loader = thread.get();
        // The callback refers to locals of this loop round, so it has to be cleared before the
        // round ends.
        sink.onReport = [&, loader] (const juce::String& text)
        {
            if (text != "Scan \"Mine 1\"")
                return;
            waiting = true;
            // Waits at most 2000 times 10 ms, 20 seconds, so a failed test cannot hold the loader
            // for good. Asking the thread to stop ends the wait as well, which is how the
            // cancelled case gets past it.
            for (int i = 0; i < 2000 && ! goOn && ! loader->threadShouldExit(); ++i)
                juce::Thread::sleep (10);
        };
        thread->launchThread();
        auto& window = *thread->getAlertWindow();
        // Once the loader is parked here the load is surely half done, so the window checks and
        // the click do not depend on timing.
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return waiting.load(); }));
        EXPECT_TRUE (window.isVisible());
        EXPECT_TRUE (window.isCurrentlyModal (false));
        // The click is only posted as a message; it takes effect while the next wait pumps the
        // message loop.
        if (c.cancel)
            childrenOf<juce::TextButton> (window).at (0)->triggerClick();
        else
            goOn = true;
        // The change message is delivered on the message thread and may come after the loader has
        // ended, so both are waited for. Hiding the window is a further step with its own wait.
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! thread->isThreadRunning() && ended.count > 0; }));
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! window.isVisible(); }));
        sink.onReport = nullptr;
        EXPECT_EQ (ended.count, 1);
        EXPECT_EQ (thread->m_succeeded.load(), ! c.cancel) << "a cancelled load never reports success";
        EXPECT_EQ (playlistTracks (0), 1);
        for (int i = 1; i < 4; ++i)
        {
            SCOPED_TRACE (i);
            // A cancel seen while the second playlist was announced may still let it load.
            if (c.cancel && i == 1)
                continue;
            EXPECT_EQ (playlistTracks (i), i < c.loadedPlaylists ? 1 : 0);
        }
        // The first two playlists are announced before the cancel takes hold, so the cancelled
        // case has two reports and the full one four.
        EXPECT_EQ (sink.countStartingWith ("Scan \"Mine "), c.cancel ? 2 : 4);
        thread->removeChangeListener (&ended);
        thread.reset();
    }
}

TEST_F (TidalLoadAllFixture, LoginFailureStopsTheChainOnlyInModeOne)
{
    CAppSettings::getInstance()->setTidalPassword ("wrong");
    struct Case
    {
        // Mode 1 gives up after the refused login, while mode 0 still goes on to the catalogue.
        // Neither asks for anything under the user's path, and neither counts as a success.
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
    // An empty file is enough, since its presence alone makes the loader pass over the featured
    // and genre requests and still report success.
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
    // A list is read when it holds fewer tracks than its last count or when that count is 0.
    // Holding 2 of 2 asks nothing, 1 of 2 asks once, and 2 with a count of 0 asks once. Without an
    // album id nothing is asked, whatever the counts.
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
        std::atomic<bool> done{ false }; // written by the worker, read here
        // The loader object is never started here; its scanListTracks is called from a plain
        // worker so that this thread stays free to pump messages.
        std::thread worker (
            [&]
            {
                thread->scanListTracks (&list);
                done = true;
            });
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return done.load(); }));
        worker.join();
        EXPECT_EQ (mock->requestsTo ("/v1/albums/a1/tracks").size(), c.requests);
        // Two tracks after either read shows that the answer replaces what was held: the list that
        // already had two does not grow to four.
        if (c.requests > 0)
        {
            EXPECT_EQ (list.getNumTracks(), 2);
        }
    }
}

TEST_F (TidalLoadAllFixture, MyMusicIsWalkedWhileTheViewReadsIt)
{
    // The load walks "My Playlists" and moves its offset while the message thread reads it.
    serveMyPlaylists (8);
    thread = std::make_unique<CLoadAllFromTidalThread> (&manager);
    thread->m_mode = 2;
    thread->m_loadMyMusic = 1;
    int seen = 0;
    runBeside (
        [&]
        {
            // This side starts the load and polls it every 5 ms, so it returns only when the
            // loader has stopped.
            thread->startThread();
            while (thread->isThreadRunning())
                juce::Thread::sleep (5);
        },
        [&]
        {
            // One hold of the tree lock covers both finding the node and walking its lists,
            // because the loader may file into the node between two holds. The sum is not checked;
            // it only makes the fields be read.
            const CRankedLock::ScopedLockType sl (manager.getTreeLock());
            if (auto* mine = manager.findCollectionByPlaylistId (kTidalUserPlaylists))
            {
                seen = mine->m_scannerOffset;
                for (auto* list : mine->m_trackLists)
                    seen += list->Name.length();
            }
        });
    EXPECT_TRUE (thread->m_succeeded);
    // Eight playlists are below the limit of 22, so each of them must have its track.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (playlistTracks (i), 1) << i;
}
