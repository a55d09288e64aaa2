#include "app/CUpdateCheck.h"
#include "app/CommandIds.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "core/CCoreServices.h"
#include "core/CTrackList.h"
#include "engine/MirelInternalPluginFormat.h"
#include "library/VLXPlaylistManager.h"
#include "media/AudioFormatRegistration.h"

#include "VeloraRemoteSDK.h"

#include "HarbellTestSupport.h"
#include "HttpTestSupport.h"
#include "PauseWatch.h"
#include "ShellTestSupport.h"
#include "UpdateServerMock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

namespace
{
/** A pause of 300 ms or more on the message thread is of the quit's own making (a wait for the
    player, a pause for the page). A thread that waits for another to end polls in shorter pauses
    (2 ms in JUCE, up to 200 ms in the library), as many as the machine's load makes. */
constexpr long kOwnPauseMs = 300;
} // namespace

namespace
{
constexpr int kPlayState = 1;
constexpr int kGain = 0;
constexpr int kGainBypass = 1;

/** An application object with its graph and a hidden main window, as the start-up leaves them,
    without the page (the embedded browser runs in a process of its own). */
class CommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = shelltest::makeApplicationWithWindow();
        ASSERT_EQ (getApp(), app.get());
        app->tieOutputStageToParameters();
        window = app->getMainWindow();
        ASSERT_NE (window, nullptr);
        app->getCommandManager().registerAllCommandsForTarget (window);
    }

    void TearDown() override
    {
        app->shutdown();
        app.reset();
    }

    CParamValue* filePlayer (int index)
    {
        return app->getProcessor (kMirelFilePlayer)->getParamSet()->getParam (index);
    }
    CParamValue* outputStage (int index) { return app->getProcessor (kMirelMeters)->getParamSet()->getParam (index); }

    bool perform (int id)
    {
        juce::ApplicationCommandTarget::InvocationInfo info (id);
        return window->perform (info);
    }

    std::unique_ptr<VeloraForTavoApplication> app;
    VTPMainWindow* window = nullptr;
};
} // namespace

TEST_F (CommandTest, PlayAndStopWriteThePlayStateAndThePagesPlayRequest)
{
    struct Case
    {
        int command;
        int stateBefore;
        int stateAfter;
        int playRequest;
    };
    const Case cases[] = {
        { kCmdPlay, 0, 2, 2 },                        // play while stopped
        { kCmdPlay, 3, 2, 2 },                        // play while paused
        { kCmdPlay, 2, 0, 0 },                        // play toggles a playing player off
        { kCmdStop, 2, 0, 0 }, { kCmdStop, 0, 0, 0 }, // stop while stopped writes stop again
    };
    app->createRemoteManager();
    auto& remote = *app->getRemoteManager();
    for (const auto& c : cases)
    {
        filePlayer (kPlayState)->setValue (c.stateBefore);
        remote.m_pendingPlayState = -1;
        EXPECT_TRUE (perform (c.command));
        EXPECT_EQ ((int) filePlayer (kPlayState)->getValue(), c.stateAfter)
            << std::hex << c.command << " from " << c.stateBefore;
        EXPECT_EQ (remote.m_pendingPlayState.load(), c.playRequest)
            << std::hex << c.command << " from " << c.stateBefore;
    }
}

TEST_F (CommandTest, VolumeCommandsStepOneDecibelAndNeverRiseAboveZero)
{
    struct Case
    {
        int command;
        double before;
        double after;
    };
    const Case cases[] = {
        { kCmdVolumeUp, -10.0, -9.0 }, { kCmdVolumeDown, -10.0, -11.0 },   { kCmdVolumeUp, -0.5, 0.0 },
        { kCmdVolumeUp, 0.0, 0.0 },    { kCmdVolumeDown, -144.0, -144.0 },
    };
    for (const auto& c : cases)
    {
        outputStage (kGain)->setValue (c.before);
        EXPECT_TRUE (perform (c.command));
        EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), c.after)
            << std::hex << c.command << " from " << c.before;
    }
}

TEST_F (CommandTest, VolumeKeyMovesTheGainOneStepPerPress)
{
    struct Case
    {
        juce::KeyPress key;
        double after;
    };
    const Case cases[] = {
        { juce::KeyPress (juce::KeyPress::F12Key), -5.0 },
        { juce::KeyPress (juce::KeyPress::upKey, juce::ModifierKeys::commandModifier, 0), -5.0 },
        { juce::KeyPress (juce::KeyPress::F11Key), -7.0 },
        { juce::KeyPress (juce::KeyPress::downKey, juce::ModifierKeys::commandModifier, 0), -7.0 },
    };
    for (const auto& c : cases)
    {
        outputStage (kGain)->setValue (-6.0);
        EXPECT_TRUE (window->keyPressed (c.key, window));
        EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), c.after) << c.key.getTextDescription();
    }

    // Repeated presses stop at 0 dB.
    outputStage (kGain)->setValue (-1.0);
    for (int i = 0; i < 5; ++i)
        window->keyPressed (juce::KeyPress (juce::KeyPress::F12Key), window);
    EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), 0.0);
}

TEST_F (CommandTest, MuteTogglesGainBypassAndRenamesTheCommand)
{
    outputStage (kGainBypass)->setValue (0);
    juce::ApplicationCommandInfo info (kCmdMute);
    window->getCommandInfo (kCmdMute, info);
    EXPECT_EQ (info.shortName, "Mute");

    EXPECT_TRUE (perform (kCmdMute));
    EXPECT_EQ ((int) outputStage (kGainBypass)->getValue(), 1);
    window->getCommandInfo (kCmdMute, info);
    EXPECT_EQ (info.shortName, "UnMute");

    EXPECT_TRUE (perform (kCmdMute));
    EXPECT_EQ ((int) outputStage (kGainBypass)->getValue(), 0);
}

TEST_F (CommandTest, SpaceKeyOnlySetsThePlayRequest)
{
    app->createRemoteManager();
    auto& remote = *app->getRemoteManager();
    for (int state : { 0, 2 })
    {
        filePlayer (kPlayState)->setValue (state);
        remote.m_pendingPlayState = -1;
        EXPECT_TRUE (window->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey), window));
        EXPECT_EQ ((int) filePlayer (kPlayState)->getValue(), state);
        EXPECT_EQ (remote.m_pendingPlayState.load(), state == 2 ? 3 : 2);
    }
}

TEST_F (CommandTest, UnknownCommandsAreNotPerformedAndNoActionCommandsAnswerTrue)
{
    EXPECT_FALSE (perform (0x12345));
    EXPECT_FALSE (perform (0x50008));
    for (int id : { kCmdDownload, kCmdUserManual, kCmdFaq, kCmdPairing, kCmdGVL, kCmdReserved })
        EXPECT_TRUE (perform (id)) << std::hex << id;

    juce::Array<juce::CommandID> registered;
    window->getAllCommands (registered);
    EXPECT_EQ (registered, juce::Array<juce::CommandID> ({ kCmdDeviceSettings, kCmdEqualizer, kCmdPairing }));
}

TEST_F (CommandTest, StreamCommandSwitchesTheGraphMode)
{
    auto* graph = app->getGraph();
    ASSERT_EQ (graph->getGraphMode(), 2);
    EXPECT_TRUE (perform (kCmdMirelStream));
    EXPECT_EQ (graph->getGraphMode(), 1);
    EXPECT_TRUE (perform (kCmdMirelStream));
    EXPECT_EQ (graph->getGraphMode(), 2);
}

TEST_F (CommandTest, InvokeCommandFromAnotherThreadRunsOnTheMessageThread)
{
    outputStage (kGain)->setValue (-20.0);
    std::atomic<int> answered{ -1 };
    std::thread requester ([&] { answered = app->invokeCommand (kCmdVolumeUp, 0) ? 1 : 0; });

    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return answered.load() >= 0; }));
    requester.join();
    EXPECT_EQ (answered.load(), 1);
    EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), -19.0);
}

// The quit as the program runs it, with the remote manager and its REST service, and a client on
// a kept-alive connection that polls the heartbeat as the page does: the client is told "quit"
// once (later asks fail), the service closes once it was told, and the message thread never pauses
// for it: no sleep of its own during the quit or the shutdown (the client's own request, on its
// own thread, is what the wait is for).
TEST_F (CommandTest, QuitTellsTheHeartbeatsClientAndClosesTheServiceWithoutPausingTheMessageThread)
{
    setenv ("VELORA_SDK_BIND_ADDRESS", "127.0.0.1", 1);
    {
        // A port of our own: the program's range may be held by another harbell on this machine.
        juce::StreamingSocket probe;
        ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
        mServicePort = probe.getBoundPort();
    }
    app->createRemoteManager();
    mServicePort = 35699;
    auto* bridge = app->getRemoteManager();
    ASSERT_NE (bridge, nullptr);
    // Only the client's requests decide, however slowly this machine runs them.
    bridge->setQuitTellLimits (600000, 600000);
    const int port = bridge->getServicePort();
    ASSERT_GT (port, 0);

    const std::string beat = "/getHeartbeat?client=quit-test&pagekey=" + VeloraRemoteSDK::getPageKey();
    const auto navigation = [] (const velora::test::HttpReply& reply)
    {
        const auto parsed = juce::JSON::parse (juce::String (reply.body));
        return parsed["remote"]["navigation"].toString();
    };
    velora::test::KeptAliveConnection client (port);
    ASSERT_TRUE (client.connected());
    // Two asks: a client that polls. Asked from another thread while this one serves the messages,
    // as the program's message thread would.
    for (int ask = 0; ask < 2; ++ask)
    {
        auto pending = std::async (std::launch::async, [&] { return client.get (beat); });
        ASSERT_TRUE (harbell::test::pumpUntil (
            [&] { return pending.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 60000));
        const auto reply = pending.get();
        ASSERT_EQ (reply.status, 200) << reply.body;
        EXPECT_EQ (navigation (reply), "");
    }

    filePlayer (kPlayState)->setValue (2);
    window->setVisible (true);

    ASSERT_TRUE (harbell::test::pauses::watchThisThread (kOwnPauseMs))
        << "the watch does not see the message thread's pauses";
    EXPECT_TRUE (app->runQuitSequence());
    EXPECT_FALSE (bridge->isQuitTold()) << "the polling client has not asked since the quit began";

    // The client's next ask, answered while the message thread does nothing for it.
    std::vector<velora::test::HttpReply> asked;
    std::thread poller (
        [&]
        {
            for (int ask = 0; ask < 3; ++ask)
            {
                asked.push_back (client.get (beat));
                if (asked.back().status != 200)
                    break;
            }
        });
    poller.join();
    ASSERT_FALSE (asked.empty());
    EXPECT_EQ (asked[0].status, 200) << asked[0].body;
    EXPECT_EQ (navigation (asked[0]), "quit") << asked[0].body;
    EXPECT_EQ (asked.size() > 1 ? asked[1].status : 0, 401) << "told once, then refused";
    const bool told = bridge->isQuitTold();
    EXPECT_TRUE (told);
    if (! told)
        bridge->setQuitTellLimits (0, 0); // a failed run ends now, not at the lengthened limit

    app->shutdown();
    EXPECT_EQ (harbell::test::pauses::stopWatching(), 0) << "the quit paused on the message thread";
    EXPECT_EQ (velora::test::httpGet (port, beat).status, 0) << "the service still answers after the shutdown";
}

// What a request inside the bridge changes while the quit begins is in what the quit saves: here a
// request the test holds in the bridge adds a playlist only once the quit has begun. The quit's
// work waits for it (the message thread, this one, pausing for nothing meanwhile), it is answered
// as done, and the cache file holds its playlist; with the cache file unwritable the quit keeps the
// whole library beside it instead and says where.
TEST_F (CommandTest, TheQuitKeepsWhatARequestInsideTheBridgeChangedAfterItBegan)
{
    for (const bool writable : { true, false })
    {
        SCOPED_TRACE (writable ? "cache writable" : "cache unwritable");
        if (! writable)
        {
            app->shutdown();
            app.reset();
            app = shelltest::makeApplicationWithWindow();
        }
        const juce::File cache (VLXPlaylistManager::getCacheFilePath ("tavo"));
        // Each run begins with no library: a cache an earlier run saved holds the playlist already.
        if (writable)
            cache.deleteFile();
        auto& library = app->getPlaylistManager();
        library.initialise();
        library.loadLibrary();
        const auto blocker = cache.getSiblingFile (cache.getFileName() + ".saving");
        // The temporary file cannot be made, even by root: its name is a folder (not empty, so a
        // failed save's clean-up cannot remove it).
        if (! writable)
            ASSERT_TRUE (blocker.getChildFile ("in the way").create());
        app->createRemoteManager();
        auto* bridge = app->getRemoteManager();
        auto* host = app->getRemoteHost();
        ASSERT_NE (bridge, nullptr);
        const juce::String name = writable ? "Made While Quitting" : "Kept Beside";

        std::atomic<bool> inside{ false };
        juce::WaitableEvent goOn;
        int failed = 0;
        std::shared_ptr<CTrackList> added;
        std::thread request (
            [&]
            {
                RemoteRequestGate::Scope scope (bridge->getGate(), &failed);
                inside = scope.ok();
                goOn.wait (60000);
                auto list = std::make_unique<CTrackList>();
                list->setName (name);
                bool taken = false;
                added = host->addLocalPlaylist (std::move (list), taken);
            });
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return inside.load(); }));

        ASSERT_TRUE (harbell::test::pauses::watchThisThread (kOwnPauseMs))
            << "the watch does not see the message thread's pauses";
        EXPECT_TRUE (app->runQuitSequence());
        // The work cannot pass the request inside the bridge: nothing is saved yet.
        EXPECT_FALSE (app->isQuitWorkDone());
        goOn.signal();
        const bool worked = harbell::test::pumpUntil ([&] { return app->isQuitWorkDone(); }, 60000);
        const int ownPauses = harbell::test::pauses::stopWatching();
        request.join();
        ASSERT_TRUE (worked);
        EXPECT_EQ (ownPauses, 0) << "the quit paused on the message thread";
        ASSERT_NE (added, nullptr) << "the request found no library to add to";
        EXPECT_EQ (failed, 0) << "a change made before the quit's save was answered as failed";

        const auto save = app->getQuitSave();
        EXPECT_EQ (save.saved, writable) << save.why;
        const auto written = writable ? cache : save.keptIn;
        EXPECT_TRUE (written.loadFileAsString().contains (name)) << written.getFullPathName();
        if (! writable)
        {
            EXPECT_EQ (save.keptIn, VLXPlaylistManager::keptLibraryPlaces()[0]);
            EXPECT_FALSE (cache.loadFileAsString().contains (name));
            blocker.deleteRecursively();
            save.keptIn.deleteFile();
        }
    }
}

TEST_F (CommandTest, QuitStopsPlaybackWithoutWaitingAndThenRefusesCommands)
{
    filePlayer (kPlayState)->setValue (2);
    window->setVisible (true);

    ASSERT_TRUE (harbell::test::pauses::watchThisThread (kOwnPauseMs))
        << "the watch does not see the message thread's pauses";
    EXPECT_TRUE (app->runQuitSequence());
    EXPECT_EQ (harbell::test::pauses::stopWatching(), 0) << "the quit paused on the message thread";
    EXPECT_EQ ((int) filePlayer (kPlayState)->getValue(), 0);
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (app->isQuitting());

    // Commands are refused from the message thread and from a request thread, which returns at
    // once instead of waiting on a message thread that is shutting down.
    outputStage (kGain)->setValue (-30.0);
    EXPECT_FALSE (app->invokeCommand (kCmdVolumeUp, 0));
    bool fromThread = true;
    std::thread requester ([&] { fromThread = app->invokeCommand (kCmdVolumeUp, 0); });
    requester.join();
    EXPECT_FALSE (fromThread);
    EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), -30.0);

    // A second request while quitting returns at once.
    EXPECT_FALSE (app->runQuitSequence());
}

TEST_F (CommandTest, RequestThreadWaitingForABusyMessageThreadGivesUpWhenTheQuitBegins)
{
    // Only the quit can end the request's wait within the test's ceiling.
    app->setCommandWaitLimitMs (600000);
    std::atomic<int> answered{ -1 };
    std::atomic<int> requesterId{ 0 };
    std::thread requester (
        [&]
        {
            requesterId = (int) ::gettid();
            answered = app->invokeCommand (kCmdVolumeUp, 0) ? 1 : 0;
        });

    // The message thread is busy (the request is queued, not yet run) when the quit begins: the
    // request thread waits for it. (It waits in slices and runs between them, so the wait seen
    // once is what counts; a second look may fall between two slices.)
    bool waited = false;
    for (int i = 0; i < 1200 && ! waited; ++i)
    {
        waited = requesterId.load() > 0 && harbell::test::waitsOnFutex (requesterId.load());
        if (! waited)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    EXPECT_TRUE (waited) << "the request never waited";
    app->runQuitSequence();
    for (int i = 0; i < 1200 && answered.load() < 0; ++i) // (a ceiling for a request that never returns)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (answered.load(), 0) << "the request thread must not wait on a quitting message thread";
    requester.join();
    harbell::test::pumpMessageLoop (100); // the queued command finds the quit and does nothing
}

TEST_F (CommandTest, ACommandGivenUpForABusyMessageThreadNeverRuns)
{
    app->setCommandWaitLimitMs (200);
    outputStage (kGain)->setValue (-20.0);
    // The message thread (this one) stays busy until the request thread has given up.
    std::atomic<int> answered{ -1 };
    std::thread requester ([&] { answered = app->invokeCommand (kCmdVolumeUp, 0) ? 1 : 0; });
    requester.join();
    EXPECT_EQ (answered.load(), 0);
    harbell::test::pumpMessageLoop (200);
    EXPECT_DOUBLE_EQ ((double) outputStage (kGain)->getValue(), -20.0) << "answered as not done, then done";
}

// A request still inside the bridge when the shutdown's wait for it runs out: the bridge points
// into the graph, the library, its hosts and the application object, so none of them is destroyed;
// the process ends instead (here the test's stand-in for the end).
TEST_F (CommandTest, ARequestStillInTheBridgeAtShutdownEndsTheProcessWithEverythingItUsesInPlace)
{
    app->createRemoteManager();
    auto* bridge = app->getRemoteManager();
    auto* host = app->getRemoteHost();
    auto* graph = app->getGraph();
    std::atomic<bool> inside{ false }, release{ false };
    std::thread request (
        [&]
        {
            RemoteRequestGate::Scope scope (bridge->getGate());
            inside = scope.ok();
            while (! release)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        });
    const bool entered = harbell::test::pumpUntil ([&] { return inside.load(); }, 5000);
    if (! entered)
    {
        release = true;
        request.join();
    }
    ASSERT_TRUE (entered);

    int ended = 0;
    app->setProcessEnd ([&] { ++ended; });
    app->shutdown();
    EXPECT_EQ (ended, 1);
    EXPECT_EQ (app->getRemoteManager(), bridge);
    EXPECT_EQ (app->getRemoteHost(), host);
    EXPECT_EQ (app->getGraph(), graph);
    EXPECT_NE (app->getProcessor (kMirelFilePlayer), nullptr);
    release = true;
    request.join();
}

TEST (CommandLine, FlagsAreExactTokens)
{
    struct Case
    {
        const char* line;
        bool c;
    };
    const Case cases[] = { { "", false },   { "-s", false },     { "-c", true },   { "-s -c", true },
                           { "-C", false }, { "\"-c\"", false }, { "--c", false }, { "x -c y", true } };
    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    for (const auto& c : cases)
    {
        VeloraForTavoApplication app;
        app.parseCommandLine (c.line);
        EXPECT_EQ (app.hasSkipStartUpFlag(), c.c) << c.line;
    }
}

TEST (HomePage, UrlIsBuiltFromTheFile)
{
    const auto file = VTPMainWindow::getHomePageFile();
    EXPECT_EQ (file.getFileName(), "index.html");
    EXPECT_EQ (file.getParentDirectory().getFileName(), "bin");
    // The address carries the key by which the service knows the page from any other.
    EXPECT_EQ (VTPMainWindow::getHomePageUrl(),
               juce::URL (file).toString (false) + "?pagekey=" + VeloraRemoteSDK::getPageKey());
    EXPECT_TRUE (VTPMainWindow::getHomePageUrl().startsWith ("file:///"));
}

TEST_F (CommandTest, WindowMenuOffersDeviceSettingsForTheLinuxDeviceTypes)
{
    EXPECT_EQ (window->getMenuBarNames(), juce::StringArray ({ "Window" }));
    const auto menu = window->getMenuForIndex (0, "Window");
    const bool hasLinuxType = VTPMainWindow::hasDeviceSettingsTypes();
    EXPECT_EQ (menu.getNumItems(), hasLinuxType ? 3 : 2);
    juce::PopupMenu::MenuItemIterator it (menu);
    if (hasLinuxType)
    {
        ASSERT_TRUE (it.next());
        EXPECT_EQ (it.getItem().commandManager, &app->getCommandManager());
        EXPECT_EQ (it.getItem().itemID, kCmdDeviceSettings);
        EXPECT_EQ (it.getItem().text, "Device Settings");
    }
    ASSERT_TRUE (it.next());
    EXPECT_EQ (it.getItem().commandManager, &app->getCommandManager());
    EXPECT_EQ (it.getItem().itemID, kCmdEqualizer);
    EXPECT_EQ (it.getItem().text, "EQ");
    // The pairing panel, where the user pairs a remote app by the code it shows.
    ASSERT_TRUE (it.next());
    EXPECT_EQ (it.getItem().itemID, kCmdPairing);
    EXPECT_EQ (it.getItem().text, "Pairing");
}

TEST_F (CommandTest, StartUpHandsCoreTheQuitStateAndTheProbeSoTrackListReadingStopsAtQuit)
{
    app->registerCoreServices(); // as initialise does
    EXPECT_EQ (CCoreServices::getQuitState(), static_cast<CQuitState*> (app.get()));
    ASSERT_NE (CCoreServices::getAudioFileProbe(), nullptr);

    // A track added with its facts read gets them through the registered probe.
    auto folder = harbell::test::makeTempFolder ("app-core-services");
    auto wav = folder.getChildFile ("tone.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (wav.createOutputStream().release(), 48000.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> tone (2, 24000);
        tone.clear();
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    }
    registerAudioFormats (true); // as the start-up does; shutdown releases them
    CTrackList probed;
    ASSERT_TRUE (probed.addTrack (wav.getFullPathName(), nullptr, true));
    EXPECT_EQ (probed.getTrack (0)->m_sampleRate, 48000);
    EXPECT_DOUBLE_EQ (probed.getTrack (0)->EndPosition, 0.5);

    juce::String text = "<MirelTrackList><PlaylistId>7</PlaylistId><Category>25</Category><Name>List</Name>";
    for (int i = 0; i < 5; ++i)
        text << "<MirelTrack><File>/music/" << i << ".flac</File><Title>T" << i << "</Title></MirelTrack>";
    text << "</MirelTrackList>";
    CTrackList before;
    EXPECT_TRUE (before.fromXmlWithLimit (text, -1, nullptr));
    EXPECT_EQ (before.getNumTracks(), 5);

    ASSERT_TRUE (app->runQuitSequence());
    EXPECT_TRUE (CCoreServices::isQuitting());
    CTrackList during;
    EXPECT_FALSE (during.fromXmlWithLimit (text, -1, nullptr));
    EXPECT_EQ (during.getNumTracks(), 0); // the reading stopped at its first track

    app->shutdown();
    EXPECT_EQ (CCoreServices::getQuitState(), nullptr);
    EXPECT_EQ (CCoreServices::getAudioFileProbe(), nullptr);
}

TEST_F (CommandTest, TheDownloadLoaderFetchesTheInstallerItIsGivenAndReportsTheResult)
{
    // With the application's window up, as when the update check makes the loader.
    harbell::mocks::UpdateServerMock server;
    auto downloads = harbell::test::makeTempFolder ("loader").getChildFile ("Downloads");
    struct Case
    {
        const char* name;
        size_t size;
        int result;
    };
    const Case cases[] = { { "harbell_240.exe", 4000000, 0 }, { "harbell_241.exe", 3999999, -1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        server.setFile (std::string ("/dl/") + c.name, { std::string (c.size, '#'), -1 });
        const auto url = server.base() + "/dl/" + c.name;
        CDownloadFileLoader loader ("Downloading...", false, false, 30000, {}, nullptr);
        EXPECT_EQ (loader.getResult(), -1);
        // startDownload's own two steps, with the thread started bare: the modal progress window
        // would wait for a user.
        loader.prepareDownload (url, downloads);
        EXPECT_EQ (loader.getUrl(), juce::String (url));
        loader.startThread();
        ASSERT_TRUE (loader.waitForThreadToExit (20000));
        EXPECT_EQ (loader.getResult(), c.result);
        const auto installer = downloads.getChildFile (c.name);
        EXPECT_EQ (loader.getDestination(), installer);
        EXPECT_EQ (installer.existsAsFile(), c.result == 0);
        EXPECT_EQ (installer.getSize(), c.result == 0 ? (juce::int64) c.size : 0);
    }
}
