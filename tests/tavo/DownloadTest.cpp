/*
 * Runs CDownloadManager against a scripted local mock, from queueing a purchase to its files on
 * disk and its XML queue file. A purchase is created, given items and started; its own thread then
 * fetches the items in order into a ".download" file, takes the final name when the body is whole,
 * and reports through the states of item and instance. The tests pump the message loop while they
 * wait, since part of the manager's work goes through that thread. The queue file has one fixed
 * path, so managers built in the same test see each other's saves, which the reload tests use.
 */
#include "HarbellTestSupport.h"
#include "TavoTestSupport.h"
#include "tavo/CDownloadManager.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using harbell::mocks::makeMediaBody;
using harbell::mocks::TavoServiceMock;
using namespace juce;

namespace
{
// Builds an item that has not been queued yet. With the default empty md5 the item has no checksum
// to compare, and the tests expect it to finish all the same.
std::unique_ptr<CDownloadItem> makeItem (const String& name, const String& link, const String& filename,
                                         const String& md5 = {})
{
    auto item = std::make_unique<CDownloadItem>();
    item->m_name = name;
    item->m_link = link;
    item->m_filename = filename;
    item->m_md5 = md5;
    return item;
}

/** Moves each file into an album folder, as the library's organise step does. */
class MovingFiler : public ITavoLibraryFiler
{
public:
    // Expects the path of one finished file and answers with the folder it went to, not the file,
    // because the folder is what the items record. A failed move returns false and leaves location
    // untouched.
    bool addFilesToLibrary (const String& path, String& location, bool organise, bool) override
    {
        EXPECT_TRUE (organise);
        const File file (path);
        const auto album = file.getParentDirectory().getChildFile ("Album");
        album.createDirectory();
        if (! file.moveFileTo (album.getChildFile (file.getFileName())))
            return false;
        location = album.getFullPathName();
        return true;
    }
};
} // namespace

// Gives each test a fresh temporary folder, an empty queue and a manager limited to two running
// downloads. The settings and the removal of the old queue file come before the manager is
// initialised, because initialise loads whatever queue file it finds. TearDown destroys the
// manager while the user, the folder and the mock it worked with still exist.
class DownloadTest : public TavoServiceFixture
{
protected:
    void SetUp() override
    {
        TavoServiceFixture::SetUp();
        m_folder = harbell::test::makeTempFolder ("downloads");
        // The gate test counts on this limit of two.
        CAppSettings::getInstance()->setUserMaxDownloads (2);
        CAppSettings::getInstance()->setUserLocalLibraryLocation (m_folder.getFullPathName());
        CDownloadManager::getQueueFilePath().deleteFile();
        // Tests write queue files of their own; the folder is not there before the first save.
        CDownloadManager::getQueueFilePath().getParentDirectory().createDirectory();
        m_manager = std::make_unique<CDownloadManager>();
        m_manager->initialise();
        m_user.m_credentials.setUser ("ann");
        m_user.m_credentials.setToken ("TOKENSECRET");
    }

    void TearDown() override { m_manager.reset(); }

    String link (const std::string& path) const { return m_mock.base() + path; }

    /** One purchase with the given items, started. */
    CDownloadInstance* start (const String& mediaId, std::vector<std::unique_ptr<CDownloadItem>> items)
    {
        // The media id and the short retry delay are set before the start, since the download
        // thread may run as soon as startDownload is called. The manager owns the instance; the
        // caller gets a plain pointer that is good until the purchase is removed or the manager
        // goes.
        CDownloadInstance* instance = nullptr;
        EXPECT_EQ (m_manager->createDownload (instance, &m_user), 0);
        instance->m_mediaId = mediaId;
        instance->setRetryDelayMs (10);
        EXPECT_EQ (m_manager->addDownloadItems (instance, std::move (items), &m_user), 0);
        EXPECT_EQ (m_manager->startDownload (instance), 0);
        return instance;
    }

    // Waits for the state and for the end of the thread, because a run sets its final state before
    // its thread has finished. A purchase that ends in a different state is not noticed early: the
    // wait then lasts the whole timeout and returns false.
    bool waitFor (CDownloadInstance* instance, int state, int timeoutMs = 20000)
    {
        return harbell::test::pumpUntil ([&] { return instance->getState() == state && ! instance->isThreadRunning(); },
                                         timeoutMs);
    }

    // Builds the string from pointer and size, so zero bytes in a media body do not cut the
    // comparison short.
    std::string contentOf (const File& f) const
    {
        MemoryBlock block;
        f.loadFileAsData (block);
        return std::string ((const char*) block.getData(), block.getSize());
    }

    File m_folder;
    CTavoUser m_user;
    std::unique_ptr<CDownloadManager> m_manager;
};

// Each row is one way a server can deliver the same 100000 bytes, and each must end with the
// identical file under its final name. Rows with two replies fail the first request, so they pass
// through a retry within the same run.
TEST_F (DownloadTest, EveryServerBehaviourEndsWithTheWholeFile)
{
    const auto body = makeMediaBody (100000, 3);
    struct Case
    {
        const char* name;
        std::vector<TavoServiceMock::Reply> replies;
    };
    const std::vector<Case> cases{
        { "length", { TavoServiceMock::withLength (body) } },
        { "chunked", { TavoServiceMock::chunked (body) } },
        { "no length", { TavoServiceMock::noLength (body) } },
        { "slow", { TavoServiceMock::slow (body, 150) } },
        { "accepted 202",
          { [&]
            {
                // A full body under a success status other than 200 must be taken like any other.
                auto r = TavoServiceMock::withLength (body);
                r.status = 202;
                return r;
            }() } },
        { "500 then ok", { TavoServiceMock::status (500), TavoServiceMock::withLength (body) } },
        { "cut short then ok", { TavoServiceMock::cutShort (body, 30000), TavoServiceMock::withLength (body) } },
        { "redirect", { TavoServiceMock::redirect (m_mock.base() + "/media/real.flac") } },
    };
    // Target of the last row's redirect. Its name cannot clash with the rows' own paths, which are
    // numbered from /media/0.flac to /media/7.flac.
    m_mock.script ("/media/real.flac", { TavoServiceMock::withLength (body) });
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string path = "/media/" + std::to_string (n) + ".flac";
        m_mock.script (path, c.replies);
        std::vector<std::unique_ptr<CDownloadItem>> items;
        // Even rows carry the right checksum and odd rows none, so both ways of finishing are
        // covered: row 0 (length) is compared with its MD5, row 1 (chunked) is not.
        const auto md5 = MD5 (body.data(), body.size()).toHexString();
        items.push_back (makeItem ("Track", link (path), String (n) + ".flac", n % 2 == 0 ? md5 : String()));
        auto* instance = start ("sku" + String (n), std::move (items));
        ASSERT_TRUE (waitFor (instance, kDownloadDone)) << c.name << " state " << instance->getState();
        const auto& item = *instance->m_items[0];
        EXPECT_EQ (item.m_state, kDownloadDone) << c.name;
        EXPECT_EQ (item.m_percentComplete, 100) << c.name;
        EXPECT_EQ (contentOf (item.getLocalFile()), body) << c.name;
        EXPECT_FALSE (m_folder.getChildFile (String (n) + ".flac.download").exists()) << c.name;
        ++n;
    }
}

// Puts a bad file before a good one in each purchase. The failure must not stop the second file,
// and the second file's success must not hide the failure: the items end failed and done, the
// instance failed.
TEST_F (DownloadTest, FailuresEndTheInstanceFailed)
{
    const auto body = makeMediaBody (50000, 4);
    struct Case
    {
        const char* name;
        TavoServiceMock::Reply reply;
        String md5;
    };
    const std::vector<Case> cases{
        { "404", TavoServiceMock::status (404), {} },
        { "500", TavoServiceMock::status (500), {} },
        { "always cut short", TavoServiceMock::cutShort (body, 1000), {} },
        { "wrong md5", TavoServiceMock::withLength (body), "0123456789abcdef0123456789abcdef" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string bad = "/bad/" + std::to_string (n);
        // The mock repeats a single scripted reply for each further request, so the retries meet
        // the same failure as the first try.
        m_mock.script (bad, { c.reply });
        m_mock.script ("/good/" + std::to_string (n), { TavoServiceMock::withLength (body) });
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("Bad", link (bad), "bad" + String (n) + ".flac", c.md5));
        items.push_back (makeItem ("Good", link ("/good/" + std::to_string (n)), "good" + String (n) + ".flac"));
        auto* instance = start ("f" + String (n), std::move (items));
        // The last item succeeds, yet the purchase is not complete: it ends failed.
        ASSERT_TRUE (waitFor (instance, kDownloadFailed)) << c.name << " state " << instance->getState();
        EXPECT_EQ (instance->m_items[0]->m_state, kDownloadFailed) << c.name;
        EXPECT_EQ (instance->m_items[1]->m_state, kDownloadDone) << c.name;
        // The first try plus all the retries, for each kind of failure: a 404 and a wrong checksum
        // are tried again just like a 500 or a cut transfer.
        EXPECT_EQ (m_mock.count (bad), 1 + CDownloadInstance::kRetries) << c.name;
        // Neither the final nor the temporary name may remain. In the checksum row the whole body
        // did arrive, so it has to be discarded after the comparison.
        EXPECT_FALSE (m_folder.getChildFile ("bad" + String (n) + ".flac").exists()) << c.name;
        EXPECT_FALSE (m_folder.getChildFile ("bad" + String (n) + ".flac.download").exists()) << c.name;
        ++n;
    }
}

// A name is reduced to what follows its last separator, and is refused if nothing usable is left.
TEST_F (DownloadTest, HostileFileNamesStayInTheFolderOrAreRefused)
{
    struct Case
    {
        String filename;
        String expected; // empty: refused without a request
    };
    // Backslashes count as separators too, so "..\..\win.ini" becomes "win.ini". A control
    // character refuses the whole name instead of being dropped, so no file "ab" appears. The
    // literal is split after \x01 because the b would otherwise be read as another hex digit.
    // "dir/" is refused because nothing follows its separator.
    const std::vector<Case> cases{ { "../../x", "x" },
                                   { "/etc/passwd", "passwd" },
                                   { "..\\..\\win.ini", "win.ini" },
                                   { String::fromUTF8 ("a\x01"
                                                       "b"),
                                     {} },
                                   { "..", {} },
                                   { "dir/", {} } };
    m_mock.script ("/media/h", { TavoServiceMock::withLength ("data") });
    int n = 0;
    for (const auto& c : cases)
    {
        // The rows share one path on the mock, so a refusal shows as a count that has not moved
        // since this point.
        const int before = m_mock.count ("/media/h");
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("H", link ("/media/h"), c.filename));
        auto* instance = start ("h" + String (n++), std::move (items));
        if (c.expected.isEmpty())
        {
            ASSERT_TRUE (waitFor (instance, kDownloadFailed)) << c.filename;
            EXPECT_EQ (m_mock.count ("/media/h"), before);
        }
        else
        {
            ASSERT_TRUE (waitFor (instance, kDownloadDone)) << c.filename;
            EXPECT_EQ (m_folder.getChildFile (c.expected).loadFileAsString(), "data") << c.filename;
        }
    }
    EXPECT_EQ (m_folder.getParentDirectory().getChildFile ("x").exists(), false);
    // One file for each accepted row: x, passwd and win.ini. A refused row must not leave even a
    // temporary file.
    EXPECT_EQ (m_folder.getNumberOfChildFiles (File::findFiles), 3);
}

// A download whose name is taken gets another name, and the item is updated to it, so getLocalFile
// leads to the new file and not to the user's own.
TEST_F (DownloadTest, AnExistingFileIsNeverReplaced)
{
    m_folder.getChildFile ("song.flac").replaceWithText ("mine");
    m_mock.script ("/media/s", { TavoServiceMock::withLength ("theirs") });
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem ("S", link ("/media/s"), "song.flac"));
    auto* instance = start ("s", std::move (items));
    ASSERT_TRUE (waitFor (instance, kDownloadDone));
    EXPECT_EQ (m_folder.getChildFile ("song.flac").loadFileAsString(), "mine");
    // The test leaves the choice of the new name to the manager and asks just that it differs.
    EXPECT_NE (instance->m_items[0]->m_filename, "song.flac");
    EXPECT_EQ (instance->m_items[0]->getLocalFile().loadFileAsString(), "theirs");
}

// With a filer set, the place it reports replaces the download folder as the recorded location,
// both on the item and on the purchase. isDownloaded and isComplete must hold although the file is
// no longer where the transfer put it.
TEST_F (DownloadTest, FilingDecidesWhereTheFileIsRecorded)
{
    MovingFiler filer;
    // The manager keeps a plain pointer to this local object. It is taken out again at the end,
    // because the manager lives on until TearDown while the filer goes with the test body.
    m_manager->setLibraryFiler (&filer);
    m_mock.script ("/media/f", { TavoServiceMock::withLength ("x") });
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem ("F", link ("/media/f"), "f.flac"));
    auto* instance = start ("f", std::move (items));
    ASSERT_TRUE (waitFor (instance, kDownloadDone));
    EXPECT_EQ (instance->m_items[0]->getLocalLocation(), m_folder.getChildFile ("Album").getFullPathName());
    EXPECT_TRUE (instance->m_items[0]->isDownloaded());
    EXPECT_EQ (instance->getLocalLocation(), m_folder.getChildFile ("Album").getFullPathName());
    EXPECT_TRUE (instance->isComplete());
    // Starting a complete purchase only reports it done.
    EXPECT_EQ (m_manager->startDownload (instance), 0);
    EXPECT_FALSE (instance->isThreadRunning());
    m_manager->setLibraryFiler (nullptr);
}

// Starts four purchases under a limit of two, then checks the gate's other rules directly by
// setting states by hand, with no threads behind them.
TEST_F (DownloadTest, TheGateLetsAtMostTheConfiguredNumberRun)
{
    const auto body = makeMediaBody (16384 * 8, 5);
    std::vector<CDownloadInstance*> instances;
    for (int i = 0; i < 4; ++i)
    {
        const std::string path = "/slow/" + std::to_string (i);
        m_mock.script (path, { TavoServiceMock::slow (body, 30) });
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("G", link (path), "g" + String (i) + ".flac"));
        instances.push_back (start ("g" + String (i), std::move (items)));
    }
    // The highest number seen running while the loop waits. The condition takes a sample each time
    // it is evaluated, before it looks at the states, so the samples cover the time until the last
    // download is done.
    int most = 0;
    harbell::test::pumpUntil (
        [&]
        {
            most = std::max (most, m_manager->getNumRunningDownloads());
            for (auto* i : instances)
                if (i->getState() != kDownloadDone)
                    return false;
            return true;
        },
        30000);
    for (auto* i : instances)
        EXPECT_EQ (i->getState(), kDownloadDone);
    // Exactly two: three would mean the gate let too many through, and one that it ran the
    // downloads one after another.
    EXPECT_EQ (most, 2);

    // Two files of one purchase: the second waits while the first is still queued.
    CDownloadInstance* first = nullptr;
    // A shared media id makes the two instances one purchase. While the first is queued the second
    // may not start; once the first is running it may, as the limit of two leaves room for it.
    CDownloadInstance* second = nullptr;
    m_manager->createDownload (first, &m_user);
    m_manager->createDownload (second, &m_user);
    first->m_mediaId = second->m_mediaId = "same";
    first->m_state = kDownloadQueued;
    EXPECT_FALSE (m_manager->canStartDownload (second));
    first->m_state = kDownloadRunning;
    EXPECT_TRUE (m_manager->canStartDownload (second));
    // The manager's default instance is never let through the gate.
    EXPECT_FALSE (m_manager->canStartDownload (&m_manager->m_defaultInstance));
    // No thread stands behind this state, so it goes back to idle before the manager is torn down.
    first->m_state = kDownloadIdle;
}

// Pauses a transfer that is under way, shows that it stands still, resumes it on the same
// connection, then cancels another in the middle. The body is large and sent slowly, so that both
// calls come while data is still arriving.
TEST_F (DownloadTest, PauseResumeAndCancel)
{
    const auto body = makeMediaBody (16384 * 40, 6);
    m_mock.script ("/slow/p", { TavoServiceMock::slow (body, 150) });
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem ("P", link ("/slow/p"), "p.flac"));
    auto* instance = start ("p", std::move (items));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return instance->m_items[0]->m_percentComplete > 0; }));
    EXPECT_EQ (m_manager->pauseDownload (instance), 0);
    EXPECT_EQ (instance->getState(), kDownloadPaused);
    // A read already in progress when the pause came may still count, so the first 300 ms let it
    // finish. The percentage is taken after that and must be the same 300 ms later.
    harbell::test::pumpMessageLoop (300);
    const int percent = instance->m_items[0]->m_percentComplete;
    harbell::test::pumpMessageLoop (300);
    EXPECT_EQ (instance->m_items[0]->m_percentComplete, percent); // nothing read while paused
    EXPECT_EQ (m_manager->resumeDownload (instance), 0);
    ASSERT_TRUE (waitFor (instance, kDownloadDone));
    EXPECT_EQ (m_mock.count ("/slow/p"), 1); // the open transfer went on

    // Cancel mid-transfer: the temporary file goes, the finished file of the purchase stays.
    m_mock.script ("/slow/c", { TavoServiceMock::slow (body, 150) });
    m_mock.script ("/fast/c", { TavoServiceMock::withLength ("done") });
    std::vector<std::unique_ptr<CDownloadItem>> two;
    two.push_back (makeItem ("Fast", link ("/fast/c"), "fast.flac"));
    two.push_back (makeItem ("Slow", link ("/slow/c"), "slow.flac"));
    auto* cancelled = start ("c", std::move (two));
    // The items are fetched in order, so progress on the second means that the first is already
    // complete when the cancel comes.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return cancelled->m_items[1]->m_percentComplete > 0; }));
    EXPECT_TRUE (m_folder.getChildFile ("slow.flac.download").existsAsFile());
    EXPECT_EQ (m_manager->cancelDownload (cancelled), 0);
    EXPECT_EQ (cancelled->getState(), kDownloadCancelled);
    // Checked with no pumping in between: cancelDownload returns after the thread has ended, which
    // is why the temporary file can be gone by the next line.
    EXPECT_FALSE (cancelled->isThreadRunning());
    EXPECT_FALSE (m_folder.getChildFile ("slow.flac.download").exists());
    EXPECT_EQ (m_folder.getChildFile ("fast.flac").loadFileAsString(), "done");
    // Cancelling marks just the unfinished item; a done one keeps its state along with its file.
    EXPECT_EQ (cancelled->m_items[0]->m_state, kDownloadDone);
    EXPECT_EQ (cancelled->m_items[1]->m_state, kDownloadCancelled);
}

// The end of a run (its state set, the queue being saved) and a start on a request thread meet:
// the start must be fetched, by the ending thread or a new one, never left queued with no thread.
TEST_F (DownloadTest, AStartWhileARunEndsIsFetched)
{
    const auto body = makeMediaBody (20000, 8);
    // Enough refusals for the first try and all its retries, so the first run uses them up and
    // fails. The next request, which can come only from the second start, gets the body.
    std::vector<TavoServiceMock::Reply> replies (1 + CDownloadInstance::kRetries, TavoServiceMock::status (404));
    replies.push_back (TavoServiceMock::withLength (body));
    m_mock.script ("/late", replies);

    // Another thread holds the queue file's save, so the failed run waits there, its state set.
    std::atomic<bool> holding{ false }, release{ false };
    std::thread saver (
        [&]
        {
            // Taken before the download starts and kept until release is set. Both start calls
            // below must return while it is held; one that waited for this lock would hang the
            // test, since release is set after them.
            const CRankedLock::ScopedLockType save (m_manager->m_saveLock);
            holding = true;
            while (! release)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
    // Without this wait the run could fail, save and end before the lock is taken, and the moment
    // under test would be missed.
    while (! holding)
        std::this_thread::yield();

    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem ("Late", link ("/late"), "late.flac"));
    auto* instance = start ("late", std::move (items));
    // The result is kept and asserted only after the join. An ASSERT here would leave the test
    // with the saver thread still joinable, and destroying such a std::thread ends the whole
    // process.
    const bool ended = harbell::test::pumpUntil ([&] { return instance->getState() == kDownloadFailed; }, 10000);
    EXPECT_TRUE (ended);
    // This is the moment the test is about: the state already says failed, but the thread is still
    // busy with its last steps.
    EXPECT_TRUE (instance->isThreadRunning());
    EXPECT_EQ (m_manager->startDownload (instance), 0);
    release = true;
    saver.join();
    ASSERT_TRUE (ended);

    // Done proves that the second start was acted on. A start that was lost would leave the state
    // unchanged, and the wait would run out after ten seconds.
    ASSERT_TRUE (waitFor (instance, kDownloadDone, 10000)) << "state " << instance->getState();
    EXPECT_EQ (contentOf (instance->getItems()[0]->getLocalFile()), body);
}

// A pause that comes right after a start, whether or not the new thread has run, holds: nothing
// more is fetched until the resume. The body comes in two slices with a long wait between them:
// a thread that ran before the pause came may have the first slice, but only a transfer the
// pause did not hold could have the whole body once the server sent it (a body small enough for
// one read could be complete before the pause came, on a loaded machine, and rightly be done).
// The mock serves one connection at a time, waits included: the downloads end one after another.
TEST_F (DownloadTest, APauseRightAfterAStartHolds)
{
    constexpr int kSliceWaitMs = 1000;
    const auto body = makeMediaBody (65536 + 20000, 9);
    std::vector<std::pair<std::string, CDownloadInstance*>> started;
    for (int i = 0; i < 6; ++i)
    {
        const std::string path = "/paused/" + std::to_string (i);
        m_mock.script (path, { TavoServiceMock::slow (body, kSliceWaitMs) });
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("Paused", link (path), "paused" + String (i) + ".flac"));
        auto* instance = start ("paused" + String (i), std::move (items));
        // Called straight after the start with no pumping, so over the six rounds the pause can
        // meet a thread at different points of its beginning.
        EXPECT_EQ (m_manager->pauseDownload (instance), 0);
        started.emplace_back (path, instance);
    }
    // The request may have gone out (a pause holds an open transfer), but the body is not taken,
    // though the server has sent all of it by now.
    harbell::test::pumpMessageLoop (kSliceWaitMs + 1500);
    for (const auto& [path, instance] : started)
    {
        // Checked 2.5 seconds after the last start, which is the wait between the slices plus 1.5
        // seconds.
        EXPECT_EQ (instance->getState(), kDownloadPaused) << path;
        EXPECT_NE (instance->getItems()[0]->m_state.load(), kDownloadDone) << path;
        EXPECT_FALSE (instance->getItems()[0]->isDownloaded()) << path;
    }
    // All are resumed before the first wait. A paused transfer may keep its connection open, and
    // with a mock that serves one at a time it could hold up the download being waited for.
    for (const auto& [path, instance] : started)
        EXPECT_EQ (m_manager->resumeDownload (instance), 0);
    // The long timeout allows for six transfers one after another, each with its own wait of a
    // second between the slices.
    for (const auto& [path, instance] : started)
        EXPECT_TRUE (waitFor (instance, kDownloadDone, 90000)) << path << " state " << instance->getState();
}

// Shuts the manager down in mid-transfer, reads the queue back with a second manager, finishes the
// download there, and finally saves an emptied queue for a third. A download interrupted by the
// shutdown becomes idle, neither failed nor cancelled, and loses its partial file, so it starts
// over when it is started again.
TEST_F (DownloadTest, ShutdownKeepsInFlightDownloadsResumableAndTheQueueRoundTrips)
{
    const auto body = makeMediaBody (16384 * 40, 7);
    m_mock.script ("/slow/q", { TavoServiceMock::slow (body, 150) });
    // Characters that XML must escape, a literal "&amp;" that has to survive without being
    // unescaped twice, and UTF-8 sequences of two and four bytes. The same text serves as user,
    // item name and file name.
    const String awkward = String::fromUTF8 ("A & <B> \"q\" 'x' &amp; \xc3\xa9 \xf0\x9f\x8e\xb5");
    // Set before anything is queued, because a change of user drops the queue.
    m_manager->setUser (awkward);
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem (awkward, link ("/slow/q") + "?a=1&b=<2>", awkward + ".flac"));
    auto* instance = start ("sku&<1>", std::move (items));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return instance->m_items[0]->m_percentComplete > 0; }));
    EXPECT_EQ (m_manager->shutdown(), 0);
    EXPECT_EQ (instance->getState(), kDownloadIdle);
    EXPECT_FALSE (m_folder.getChildFile (awkward + ".flac.download").exists());
    ASSERT_TRUE (CDownloadManager::getQueueFilePath().existsAsFile());

    // Reads the file that shutdown wrote. The first manager still exists but has no running
    // download any more.
    CDownloadManager reloaded;
    reloaded.initialise();
    EXPECT_EQ (reloaded.getUser(), awkward);
    ASSERT_EQ (reloaded.m_downloads.size(), 1u);
    auto& back = *reloaded.m_downloads[0];
    EXPECT_EQ (back.m_mediaId, "sku&<1>");
    EXPECT_EQ (back.getState(), kDownloadIdle);
    ASSERT_EQ (back.m_items.size(), 1u);
    EXPECT_EQ (back.m_items[0]->m_name, awkward);
    EXPECT_EQ (back.m_items[0]->m_filename, awkward + ".flac");
    EXPECT_EQ (back.m_items[0]->m_link, link ("/slow/q") + "?a=1&b=<2>");
    EXPECT_EQ (back.m_items[0]->m_state, kDownloadIdle);

    // Resumed after the restart, it downloads again through the gate.
    back.setRetryDelayMs (10);
    // Scripting a path again replaces its replies, so the second fetch gets the body without the
    // slow waits.
    m_mock.script ("/slow/q", { TavoServiceMock::withLength (body) });
    EXPECT_EQ (reloaded.startDownload (&back), 0);
    ASSERT_TRUE (
        harbell::test::pumpUntil ([&] { return back.getState() == kDownloadDone && ! back.isThreadRunning(); }));

    // An emptied queue is written empty, so nothing comes back.
    reloaded.removeAllDownloads();
    String buffer;
    // Writes the file and also returns the same text in the buffer; here the file matters, as the
    // next manager loads it.
    EXPECT_TRUE (reloaded.saveToFile (buffer));
    CDownloadManager empty;
    empty.initialise();
    EXPECT_TRUE (empty.m_downloads.empty());
}

// Follows one manager through the cases in which a queue is kept or dropped. The order matters,
// since each step starts from the queue and the user that the step before has left.
TEST_F (DownloadTest, QueueFileVersionsAndUsers)
{
    // A purchase is queued before each step, so that a dropped queue shows in memory too.
    const auto queueOne = [this] (CDownloadManager& manager)
    {
        CDownloadInstance* instance = nullptr;
        ASSERT_EQ (manager.createDownload (instance, &m_user), 0);
        instance->m_mediaId = "kept";
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("Kept", link ("/kept"), "kept.flac"));
        ASSERT_EQ (manager.addDownloadItems (instance, std::move (items), &m_user), 0);
    };
    const auto file = CDownloadManager::getQueueFilePath();
    // Not initialised, so it reads the queue file just where the test calls loadFromFile.
    CDownloadManager other;

    // A queue file of another version is dropped with the queue it would have replaced.
    queueOne (other);
    ASSERT_TRUE (file.replaceWithText ("<DownloadManager><XmlVersion>2</XmlVersion></DownloadManager>"));
    // Returns true although nothing was loaded: an unsupported version counts as handled, unlike
    // the unreadable file below, which returns false.
    EXPECT_TRUE (other.loadFromFile());
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (other.m_downloads.empty());

    // A file that is not a queue is refused and kept aside (see below), and the queue is left alone.
    queueOne (other);
    ASSERT_TRUE (file.replaceWithText ("<Other/>"));
    EXPECT_FALSE (other.loadFromFile());
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (other.m_downloads.size(), 1u);

    // The same user again keeps the queue; another user's queue is dropped, file and memory.
    other.setUser ("ann");
    EXPECT_TRUE (other.m_downloads.empty()) << "the queue was nobody's";
    queueOne (other);
    String buffer;
    // Puts a file on disk, so that the two setUser calls can show whether it stays or goes.
    other.saveToFile (buffer);
    EXPECT_TRUE (buffer.contains ("<User>ann</User>")) << buffer;
    other.setUser ("ann");
    EXPECT_TRUE (file.exists());
    EXPECT_EQ (other.m_downloads.size(), 1u);
    other.setUser ("bob");
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (other.m_downloads.empty());
    EXPECT_EQ (other.getUser(), "bob");
}

// An unreadable queue file is renamed, not deleted, so that the next save can write a new queue
// without destroying the user's data. Each row goes through load, save and a second load.
TEST_F (DownloadTest, AQueueFileThatDoesNotReadIsKeptAsideAndNotReplacedByTheNextSave)
{
    const auto file = CDownloadManager::getQueueFilePath();
    // Looks in the folder again on each call, for names made of the queue file's own name,
    // ".unreadable-" and any ending.
    const auto keptFiles = [&]
    { return file.getParentDirectory().findChildFiles (File::findFiles, false, file.getFileName() + ".unreadable-*"); };
    // The set-up deletes just the queue file itself, so files kept aside are removed here, before
    // each row and after the last. One left over would upset the count of exactly one.
    const auto clear = [&]
    {
        for (const auto& f : keptFiles())
            f.deleteFile();
        file.deleteFile();
    };
    // The first row stops inside an element, and the second is well formed but has the wrong root.
    // The third is not valid UTF-8: \xc3 must be followed by a continuation byte, which \x28 is
    // not, and \xff does not occur in UTF-8 at all.
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        { "cut short", "<DownloadManager><XmlVersion>1</XmlVersion><DownloadInstance><m_mediaId>m" },
        { "another root", "<Other><XmlVersion>1</XmlVersion></Other>" },
        { "not text", "<DownloadManager>\xc3\x28\xff</DownloadManager>" },
    };
    for (const auto& c : cases)
    {
        clear();
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size())) << c.name;
        CDownloadManager loaded;
        loaded.initialise();
        EXPECT_TRUE (loaded.m_downloads.empty()) << c.name;

        // A purchase queued and saved: the new queue is written, the user's file is still there.
        std::vector<std::unique_ptr<CDownloadItem>> items;
        items.push_back (makeItem ("New", "http://h/new", "new.flac"));
        loaded.addDownload ("new", std::move (items), m_user);
        String buffer;
        EXPECT_TRUE (loaded.saveToFile (buffer)) << c.name;
        const auto kept = keptFiles();
        // Exactly one: the load set the file aside, and the save that followed neither removed it
        // nor added another.
        ASSERT_EQ (kept.size(), 1u) << c.name;
        EXPECT_EQ (contentOf (kept[0]), c.bytes) << c.name;
        // A fresh manager finds the one new purchase, so the file now at the queue's path is the
        // readable one.
        CDownloadManager again;
        again.initialise();
        EXPECT_EQ (again.m_downloads.size(), 1u) << c.name;
    }
    clear();
}

TEST_F (DownloadTest, AFolderThatCannotBeMadeFailsThePurchaseAndHoldsBackNoOtherFile)
{
    const auto body = makeMediaBody (20000, 6);
    m_mock.script ("/media/ok.flac", { TavoServiceMock::withLength (body) });
    // The first file of the purchase goes to a folder that cannot be made; the second to a good one.
    std::vector<std::unique_ptr<CDownloadItem>> first;
    // Both purchases use the same working link, so only the folder can make this one fail.
    first.push_back (makeItem ("Bad", link ("/media/ok.flac"), "bad.flac"));
    CDownloadInstance* bad = nullptr;
    // The media id "m" is the one the second instance gets as well, which makes them parts of one
    // purchase and puts them under the gate's rule for queued files.
    ASSERT_EQ (m_manager->createDownload (bad, &m_user, "m"), 0);
    // On Linux the kernel allows no new directories under /proc, not even for root.
    bad->setOutputLocation ("/proc/harbell-no-such-place");
    ASSERT_EQ (m_manager->addDownloadItems (bad, std::move (first), &m_user), 0);
    // The start itself is accepted with 0; the folder's failure shows later, as the state of the
    // instance.
    ASSERT_EQ (m_manager->startDownload (bad), 0);
    std::vector<std::unique_ptr<CDownloadItem>> second;
    second.push_back (makeItem ("Good", link ("/media/ok.flac"), "good.flac"));
    auto* good = start ("m", std::move (second));

    // Failed, not left queued (a queued file of the purchase would hold back the later ones).
    ASSERT_TRUE (waitFor (bad, kDownloadFailed));
    EXPECT_EQ (bad->getItems()[0]->m_state.load(), kDownloadFailed);
    ASSERT_TRUE (waitFor (good, kDownloadDone));
    EXPECT_EQ (contentOf (m_folder.getChildFile ("good.flac")), body);
}

// A queue file may call a file done that has since been deleted. The load checks the disk, sets
// that item back, and sets its purchase back with it, while the item whose file is still there
// stays done.
TEST_F (DownloadTest, ADoneFileThatIsGoneComesBackIdleAndSoDoesItsPurchase)
{
    const auto kept = m_folder.getChildFile ("kept.flac");
    ASSERT_TRUE (kept.replaceWithText ("kept"));
    // Both items are written as finished, with state 4 (done) and 100 percent, and with the folder
    // recorded. They differ only in that kept.flac exists and gone.flac does not.
    auto item = [&] (const String& name)
    {
        return "<DownloadItem><m_mediaId>m</m_mediaId><m_link>http://h/" + name + "</m_link><m_name>" + name +
               "</m_name><m_filename>" + name + ".flac</m_filename><m_localLocation>" + m_folder.getFullPathName() +
               "</m_localLocation><m_state>4</m_state><m_percentComplete>100</m_percentComplete></DownloadItem>";
    };
    ASSERT_TRUE (CDownloadManager::getQueueFilePath().replaceWithText (
        "<DownloadManager><XmlVersion>1</XmlVersion><DownloadInstance><m_mediaId>m</m_mediaId><m_state>4</m_state>"
        "<m_outputLocation>" +
        m_folder.getFullPathName() + "</m_outputLocation><m_localLocation>" + m_folder.getFullPathName() +
        "</m_localLocation>" + item ("kept") + item ("gone") + "</DownloadInstance></DownloadManager>"));
    CDownloadManager loaded;
    ASSERT_TRUE (loaded.loadFromFile());
    ASSERT_EQ (loaded.m_downloads.size(), 1u);
    auto& instance = *loaded.m_downloads[0];
    const auto items = instance.getItems();
    ASSERT_EQ (items.size(), 2u);
    EXPECT_EQ (items[0]->m_state.load(), kDownloadDone);
    EXPECT_EQ (items[0]->getLocalLocation(), m_folder.getFullPathName());
    EXPECT_EQ (items[1]->m_state.load(), kDownloadIdle);
    // The stored 100 is reset together with the state, so the item does not appear finished while
    // idle.
    EXPECT_EQ (items[1]->m_percentComplete.load(), 0);
    EXPECT_TRUE (items[1]->getLocalLocation().isEmpty());
    // The purchase is not done any more: it is idle, with no folder, and not complete.
    EXPECT_EQ (instance.getState(), kDownloadIdle);
    EXPECT_TRUE (instance.getLocalLocation().isEmpty());
    EXPECT_FALSE (instance.isComplete());
}

TEST_F (DownloadTest, AQueueFileIsReadAsOutsideText)
{
    // Stored states: a run that did not finish, and any number that names no state, load idle.
    const struct
    {
        // Only 4, 5 and 6 keep their meaning. The numbers 1 to 3 load as idle because no thread
        // continues such a run after a load, and 7, -1 and 99999 must not reach the state as they
        // are.
        int stored, loaded;
    } states[] = { { 0, kDownloadIdle },  { 1, kDownloadIdle },      { 2, kDownloadIdle },   { 3, kDownloadIdle },
                   { 4, kDownloadDone },  { 5, kDownloadCancelled }, { 6, kDownloadFailed }, { 7, kDownloadIdle },
                   { -1, kDownloadIdle }, { 99999, kDownloadIdle } };
    const auto file = CDownloadManager::getQueueFilePath();
    for (const auto& c : states)
    {
        // The item records no m_localLocation, so row 4 stays done although no f.flac exists; the
        // test above names a folder, and there the missing file makes the item idle.
        const String item = "<DownloadItem><m_mediaId>m</m_mediaId><m_link>http://h/1</m_link><m_name>n</m_name>"
                            "<m_filename>f.flac</m_filename><m_state>" +
                            String (c.stored) + "</m_state><m_percentComplete>50</m_percentComplete></DownloadItem>";
        ASSERT_TRUE (file.replaceWithText (
            "<DownloadManager><XmlVersion>1</XmlVersion><DownloadInstance><m_mediaId>m</m_mediaId><m_state>" +
            String (c.stored) + "</m_state><m_outputLocation>" + m_folder.getFullPathName() + "</m_outputLocation>" +
            item + "</DownloadInstance></DownloadManager>"));
        CDownloadManager loaded;
        ASSERT_TRUE (loaded.loadFromFile()) << c.stored;
        ASSERT_EQ (loaded.m_downloads.size(), 1u) << c.stored;
        EXPECT_EQ (loaded.m_downloads[0]->getState(), c.loaded) << c.stored;
        ASSERT_EQ (loaded.m_downloads[0]->m_items.size(), 1u) << c.stored;
        EXPECT_EQ (loaded.m_downloads[0]->m_items[0]->m_state.load(), c.loaded) << c.stored;
    }

    // Texts JUCE's own reader mishandles (a reference cut short at the very end, a document type
    // whose entities would expand) are refused or read safely, never past their end.
    for (const char* text :
         { "<DownloadManager><XmlVersion>1</XmlVersion><User>&#x4",
           "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><DownloadManager><User>&a;</User></DownloadManager>" })
    {
        ASSERT_TRUE (file.replaceWithText (text));
        CDownloadManager loaded;
        EXPECT_FALSE (loaded.loadFromFile()) << text;
        // Refused as a whole: nothing that was read before the bad spot may stay in the list.
        EXPECT_TRUE (loaded.m_downloads.empty()) << text;
    }
}

// Covers the bookkeeping of the list with no transfer: addDownload makes one instance for each
// file, and a file queued again for the same media id goes back into the instance it already has.
TEST_F (DownloadTest, AddDownloadReusesQueuedFilesAndRemoveTakesEveryInstance)
{
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (makeItem ("One", "http://h/1", "1.flac"));
    items.push_back (makeItem ("Two", "http://h/2", "2.flac"));
    const auto first = m_manager->addDownload ("sku", std::move (items), m_user);
    ASSERT_EQ (first.size(), 2u);
    // Set by hand, to show that queueing the file again makes a failed download ready for another
    // start.
    first[0]->m_items[0]->m_state = kDownloadFailed;

    std::vector<std::unique_ptr<CDownloadItem>> again;
    // Same media id and file name, but a new title and link. The file name is what matches: the
    // instance is reused, still has one item, and takes over the new link.
    again.push_back (makeItem ("One again", "http://h/1b", "1.flac"));
    const auto second = m_manager->addDownload ("sku", std::move (again), m_user);
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0], first[0]);
    EXPECT_EQ (m_manager->m_downloads.size(), 2u);
    EXPECT_EQ (first[0]->m_items.size(), 1u);
    EXPECT_EQ (first[0]->m_items[0]->m_link, "http://h/1b");
    EXPECT_EQ (first[0]->m_items[0]->m_state, kDownloadIdle);

    // Takes the item out but leaves its instance in the list, empty, so the removal by media id
    // that follows still counts two.
    EXPECT_EQ (m_manager->removeDownloadItem (first[1], "sku"), 0);
    EXPECT_TRUE (first[1]->m_items.empty());
    EXPECT_EQ (m_manager->removeDownloadsForMediaId ("sku"), 2);
    EXPECT_TRUE (m_manager->m_downloads.empty());

    CDownloadInstance* none = nullptr;
    // Without a user no instance is made, and the result is 1.
    EXPECT_EQ (m_manager->createDownload (none, nullptr), 1);
    // Belongs to this manager but was never put in its list. Starting it or adding items to it is
    // refused with 2.
    CDownloadInstance stray ("Download", m_manager.get());
    EXPECT_EQ (m_manager->startDownload (&stray), 2);
    EXPECT_EQ (m_manager->addDownloadItems (&stray, {}, &m_user), 2);
}

// Request threads add and remove purchases while the message thread saves the queue and download
// threads count it at the gate; the list must never be read while it moves.
TEST_F (DownloadTest, TheListCanChangeWhileItIsSavedAndCounted)
{
    constexpr int rounds = 300;
    constexpr int perRound = 8;
    std::atomic<bool> changing{ true };
    std::atomic<bool> walking{ true };
    // The walker thread only counts what looks wrong; the verdict comes on the test's own thread
    // after both have been joined.
    std::atomic<int> badWalks{ 0 };
    std::atomic<int> walks{ 0 };

    // Round r queues the files of one purchase and removes the next one's, so three purchases (and
    // a short-lived extra instance) are listed at most.
    std::thread changer (
        [&]
        {
            // Round 0 fills sku0 and clears sku1, round 1 fills sku1 and clears sku2, round 2
            // fills sku2 and clears sku0. The last two, 298 and 299, fill sku1 and sku2, and 299
            // clears sku0.
            for (int round = 0; round < rounds; ++round)
            {
                for (int i = 0; i < perRound; ++i)
                {
                    std::vector<std::unique_ptr<CDownloadItem>> items;
                    items.push_back (makeItem ("Track", "http://h/" + String (i), String (i) + ".flac"));
                    m_manager->addDownload ("sku" + String (round % 3), std::move (items), m_user);
                }
                m_manager->removeDownloadsForMediaId ("sku" + String ((round + 1) % 3));
                // Adds and removes an instance without a media id, so the list also changes
                // outside the purchases.
                CDownloadInstance* created = nullptr;
                if (m_manager->createDownload (created, &m_user) == 0)
                    m_manager->removeDownload (created);
            }
            changing = false;
        });

    CDownloadInstance stray ("Download", m_manager.get());
    std::thread walker (
        [&]
        {
            // The second condition makes sure of one walk even if the changer has finished before
            // this thread first runs.
            while (changing || walks == 0)
            {
                String buffer;
                m_manager->saveToFile (buffer);
                const auto root = parseXML (buffer);
                // A save taken at any moment must still be a whole document. The limit is 27
                // children: 2 for version and user, 3 times 8 for the purchases and 1 for the
                // extra instance.
                if (root == nullptr || root->getTagName() != "DownloadManager" ||
                    root->getNumChildElements() > 2 + 3 * perRound + 1)
                    ++badWalks;
                // Nothing is started in this test, so none may count as running, and the unlisted
                // stray must not pass the gate.
                if (m_manager->getNumRunningDownloads() != 0 || m_manager->canStartDownload (&stray))
                    ++badWalks;
                m_manager->wakeWaitingDownloads (nullptr);
                // Eight is the limit here, because a purchase holds one instance for each of its
                // eight file names.
                if (m_manager->findDownloadsForMediaId ("sku1").size() > (size_t) perRound)
                    ++badWalks;
                ++walks;
            }
            walking = false;
        });

    // Removing an instance stops listening to it through the message thread, which is this one.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return ! walking; }, 120000));
    // Joined after the loop above, not instead of it: a removal needs this thread to handle
    // messages, which it cannot do while it blocks in a join.
    changer.join();
    walker.join();

    EXPECT_EQ (badWalks, 0);
    EXPECT_GT (walks, 0);
    String buffer;
    // Saved once more with both threads gone, so the count is exact now: 2 + 2 * 8 = 18 children.
    ASSERT_TRUE (m_manager->saveToFile (buffer));
    const auto root = parseXML (buffer);
    ASSERT_NE (root, nullptr);
    // The last two rounds left sku1 and sku2 with all their files.
    EXPECT_EQ (root->getNumChildElements(), 2 + 2 * perRound);
    EXPECT_EQ (m_manager->findDownloadsForMediaId ("sku1").size(), (size_t) perRound);
    EXPECT_EQ (m_manager->findDownloadsForMediaId ("sku2").size(), (size_t) perRound);
}
