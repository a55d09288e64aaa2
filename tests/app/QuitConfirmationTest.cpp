#include "app/ShellDownloads.h"
#include "app/ShellPrompts.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "tavo/CDownloadManager.h"

#include "HarbellTestSupport.h"
#include "ShellTestSupport.h"
#include "TavoServiceMock.h"

#include <gtest/gtest.h>

namespace
{
constexpr int kPlayState = 1;

/** Downloads that run until they are stopped. */
struct FakeDownloads : IShellDownloads
{
    bool areDownloadsRunning() const override { return running; }
    void stopDownloads() override
    {
        ++stops;
        running = false;
    }

    bool running = false;
    int stops = 0;
};

/** Answers the shell's questions for the user and records what was asked. */
struct ScriptedShellPrompts : ShellPrompts::Handler
{
    void showMessage (ShellPrompts::Icon, const juce::String& title, const juce::String&) override
    {
        messages.add (title);
    }
    bool askOkCancel (ShellPrompts::Icon icon, const juce::String& title, const juce::String& text) override
    {
        questions.add (title + "|" + text);
        lastIcon = icon;
        return answerOk;
    }

    bool answerOk = true;
    juce::StringArray questions, messages;
    ShellPrompts::Icon lastIcon = ShellPrompts::Icon::warning;
};

const juce::String kDownloadQuestion = "You have downloads in progress.|Are you sure you want to Quit?.";

/** The application with its graph and a hidden main window, as the start-up leaves them (no page),
    with the shell's questions answered by the test. Nothing here pumps the message loop once a
    quit is pending: the loop would end for every later test. */
class QuitConfirmationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = shelltest::makeApplicationWithWindow();
        window = app->getMainWindow();
        ASSERT_NE (window, nullptr);
        ShellPrompts::setHandler (&prompts);
        CAppSettings::getInstance()->setFeatureDownloadEnabled (true);
    }

    void TearDown() override
    {
        app->setDownloads (nullptr);
        app->shutdown();
        app.reset();
        ShellPrompts::setHandler (nullptr);
        CAppSettings::getInstance()->setFeatureDownloadEnabled (true);
    }

    CParamValue* playState() { return app->getProcessor (kMirelFilePlayer)->getParamSet()->getParam (kPlayState); }

    std::unique_ptr<VeloraForTavoApplication> app;
    VTPMainWindow* window = nullptr;
    ScriptedShellPrompts prompts;
    FakeDownloads downloads;
};

struct ConfirmCase
{
    const char* name;
    bool downloading;
    bool downloadFeature;
    bool answerOk;
    bool asked;
    bool quits;
};

class ConfirmQuitAnswers : public QuitConfirmationTest, public ::testing::WithParamInterface<ConfirmCase>
{
};
} // namespace

TEST_P (ConfirmQuitAnswers, AsksOnlyWhileDownloadsRunAndFollowsTheAnswer)
{
    const auto& c = GetParam();
    downloads.running = c.downloading;
    app->setDownloads (&downloads);
    CAppSettings::getInstance()->setFeatureDownloadEnabled (c.downloadFeature);
    prompts.answerOk = c.answerOk;

    EXPECT_EQ (window->confirmQuit(), c.quits);

    if (c.asked)
    {
        ASSERT_EQ (prompts.questions.size(), 1);
        EXPECT_EQ (prompts.questions[0], kDownloadQuestion);
        EXPECT_EQ (prompts.lastIcon, ShellPrompts::Icon::info);
    }
    else
    {
        EXPECT_TRUE (prompts.questions.isEmpty());
    }
    // Asking stops nothing: the quit's work stops the downloads, once the requests that may still
    // add to them have ended.
    EXPECT_EQ (downloads.stops, 0);
    EXPECT_EQ (downloads.running, c.downloading);
    EXPECT_EQ (app->isQuitPending(), c.quits);
    // The confirmation alone is not the quit sequence.
    EXPECT_FALSE (app->isQuitting());
}

INSTANTIATE_TEST_SUITE_P (Table, ConfirmQuitAnswers,
                          ::testing::Values (ConfirmCase{ "NothingDownloading", false, true, false, false, true },
                                             ConfirmCase{ "DownloadingCancel", true, true, false, true, false },
                                             ConfirmCase{ "DownloadingOk", true, true, true, true, true },
                                             ConfirmCase{ "DownloadsSwitchedOff", true, false, false, false, true }),
                          [] (const ::testing::TestParamInfo<ConfirmCase>& param)
                          { return std::string (param.param.name); });

TEST_F (QuitConfirmationTest, TheQuitSequenceKeepsEverythingOnCancelAndStopsTheDownloadsOnOk)
{
    downloads.running = true;
    app->setDownloads (&downloads);
    playState()->setValue (2);
    window->setVisible (true);

    prompts.answerOk = false;
    EXPECT_FALSE (app->runQuitSequence());
    EXPECT_EQ (prompts.questions.size(), 1);
    EXPECT_FALSE (app->isQuitting());
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ ((int) playState()->getValue(), 2);
    EXPECT_TRUE (downloads.running);
    EXPECT_EQ (downloads.stops, 0);

    prompts.answerOk = true;
    EXPECT_TRUE (app->runQuitSequence());
    EXPECT_EQ (prompts.questions.size(), 2);
    EXPECT_TRUE (app->isQuitting());
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ ((int) playState()->getValue(), 0);
    // Stopped by the quit's work, off this thread.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return app->isQuitWorkDone(); }, 60000));
    EXPECT_EQ (downloads.stops, 1);
    EXPECT_FALSE (downloads.running);
}

TEST_F (QuitConfirmationTest, TheRemoteManagersDownloadQueueIsWhatTheQuitAsksAboutAndStops)
{
    // Before the remote manager exists there is nothing to ask about.
    EXPECT_EQ (app->getDownloads(), nullptr);
    EXPECT_FALSE (app->hasRunningDownloads());

    auto folder = harbell::test::makeTempFolder ("quit-downloads");
    auto* settings = CAppSettings::getInstance();
    settings->setUserMaxDownloads (1);
    settings->setUserLocalLibraryLocation (folder.getFullPathName());
    CDownloadManager::getQueueFilePath().deleteFile();
    app->createRemoteManager();
    auto& queue = app->getRemoteManager()->getDownloadManager();
    ASSERT_NE (app->getDownloads(), nullptr);
    EXPECT_FALSE (app->hasRunningDownloads());

    // A purchase whose file arrives slowly is downloading when the user quits (its 40 slices take
    // two minutes, beyond the quit's ceiling, so the quit always meets it running).
    harbell::mocks::TavoServiceMock media;
    media.script ("/media/slow.flac",
                  { harbell::mocks::TavoServiceMock::slow (harbell::mocks::makeMediaBody (65536 * 40, 5), 3000) });
    CTavoUser user;
    user.m_credentials.setUser ("ann");
    CDownloadInstance* instance = nullptr;
    ASSERT_EQ (queue.createDownload (instance, &user), 0);
    instance->m_mediaId = "sku1";
    std::vector<std::unique_ptr<CDownloadItem>> items;
    items.push_back (std::make_unique<CDownloadItem>());
    items.back()->m_name = "Track";
    items.back()->m_link = juce::String (media.base()) + "/media/slow.flac";
    items.back()->m_filename = "Track.flac";
    ASSERT_EQ (queue.addDownloadItems (instance, std::move (items), &user), 0);
    ASSERT_EQ (queue.startDownload (instance), 0);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return instance->m_items[0]->m_percentComplete > 0; }, 60000));
    EXPECT_TRUE (app->hasRunningDownloads());

    // Cancel: the download runs on.
    prompts.answerOk = false;
    EXPECT_FALSE (window->confirmQuit());
    EXPECT_EQ (instance->getState(), kDownloadRunning);
    EXPECT_FALSE (app->isQuitPending());

    // OK: the quit's work stops it before the loop ends, resumable, and written to the queue file.
    prompts.answerOk = true;
    EXPECT_TRUE (app->runQuitSequence());
    ASSERT_EQ (prompts.questions.size(), 2);
    EXPECT_EQ (prompts.questions[1], kDownloadQuestion);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return app->isQuitWorkDone(); }, 60000));
    EXPECT_FALSE (instance->isThreadRunning());
    EXPECT_EQ (queue.getNumRunningDownloads(), 0);
    EXPECT_FALSE (app->hasRunningDownloads());
    EXPECT_FALSE (folder.getChildFile ("Track.flac").exists());
    CDownloadManager reloaded;
    reloaded.initialise();
    ASSERT_EQ (reloaded.m_downloads.size(), 1u);
    EXPECT_EQ (reloaded.m_downloads[0]->m_mediaId, "sku1");
    EXPECT_EQ (reloaded.m_downloads[0]->getState(), kDownloadIdle);
}
