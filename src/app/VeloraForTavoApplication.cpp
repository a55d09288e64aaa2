#include "app/VeloraForTavoApplication.h"

#include "app/CSingleInstanceLock.h"
#include "app/DisplayLoss.h"
#include "app/MirelLookAndFeel.h"
#include "app/ShellPrompts.h"
#include "app/VTPMainWindow.h"
#include "core/CAppSettings.h"
#include "core/CCoreServices.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "dsp/ui/EditorPrompts.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/MirelInternalPluginFormat.h"
#include "media/AudioFormatRegistration.h"
#include "tidal/TidalEndpoints.h"

#include "VeloraRemoteSDK.h"

#include "EmbeddedImages.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

using namespace juce;

MirelLookAndFeel* appLookAndFeel = nullptr;

namespace
{
/** The page's processes (the web view's helper, which is this program started again, and WebKit's
    own processes below it) inherit this environment. WebKit's own allocator keeps waking in each of
    them to return memory even while the page does nothing; "Malloc=1" makes WebKit use the C
    library's allocator instead, which measured about half their idle processor time. A value the
    user set is kept. */
void quietenThePageProcesses()
{
    ::setenv ("Malloc", "1", 0);
}

/** The write end of the quit watcher's pipe, -1 while there is none. */
std::atomic<int> gQuitSignalPipe{ -1 };
static_assert (std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void onQuitSignal (int)
{
    // Only what is safe in a signal handler: one byte into a pipe whose other end the message
    // loop watches.
    const int savedErrno = errno;
    if (const int fd = gQuitSignalPipe.load(); fd >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (fd, &byte, 1);
    }
    errno = savedErrno;
}

/** How long the shutdown waits for the remote requests still inside the bridge once the REST
    service has closed: the service waited for them within its own bound already, so one still
    there is stuck in the host, and the process then ends without them (everything the user keeps
    was written by then). */
constexpr int kRemoteRequestsEndMs = 500;

/** How long a remote request that arrives during the start-up waits for it to complete before
    it is refused, and the refusal's text. */
constexpr int kStartUpRequestWaitMs = 15000;
constexpr const char* kStartingUpText = "harbell is starting up: try again in a moment";

/** Waits (at most a few seconds) until every embedded-browser helper this process started has
    installed its termination handler. JUCE ends a helper that does not leave in time with
    SIGTERM and then waits for a normal exit; a helper still starting up when that signal
    arrives would die of it, and JUCE would wait for ever. */
void waitForBrowserHelpersToStart()
{
    const auto self = String ((int) ::getpid());
    const auto deadline = Time::getMillisecondCounter() + 5000;

    for (;;)
    {
        bool allReady = true;
        for (const auto& entry : RangedDirectoryIterator (File ("/proc"), false, "*", File::findDirectories))
        {
            const auto dir = entry.getFile();
            if (! dir.getFileName().containsOnly ("0123456789"))
                continue;

            const auto status = dir.getChildFile ("status").loadFileAsString();
            if (status.fromFirstOccurrenceOf ("PPid:", false, false)
                    .trim()
                    .upToFirstOccurrenceOf ("\n", false, false)
                    .trim() != self)
                continue;

            MemoryBlock cmdline;
            dir.getChildFile ("cmdline").loadFileAsData (cmdline);
            const std::string args (static_cast<const char*> (cmdline.getData()), cmdline.getSize());
            if (args.find ("--juce-gtkwebkitfork-child") == std::string::npos)
                continue;

            const auto caught = status.fromFirstOccurrenceOf ("SigCgt:", false, false)
                                    .trim()
                                    .upToFirstOccurrenceOf ("\n", false, false)
                                    .trim();
            if ((caught.getHexValue64() & (1LL << (SIGTERM - 1))) == 0)
                allReady = false;
        }

        if (allReady || Time::getMillisecondCounter() > deadline)
            return;
        Thread::sleep (20);
    }
}
} // namespace

/** Turns the system's termination request (SIGTERM, SIGINT) into the quit command on the message
    thread: the handler writes to a pipe that the message loop watches, so nothing polls for it
    while the program idles. */
class VeloraForTavoApplication::QuitSignalWatcher
{
public:
    explicit QuitSignalWatcher (VeloraForTavoApplication& app) : m_app (app)
    {
        if (::pipe2 (m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            m_pipe[0] = m_pipe[1] = -1;
            debugTrace ("Quit on SIGTERM/SIGINT is not available: no pipe");
            return;
        }
        LinuxEventLoop::registerFdCallback (m_pipe[0], [this] (int) { readSignals(); });
        gQuitSignalPipe = m_pipe[1];
        std::signal (SIGTERM, onQuitSignal);
        std::signal (SIGINT, onQuitSignal);
    }

    ~QuitSignalWatcher()
    {
        if (m_pipe[0] < 0)
            return;
        std::signal (SIGTERM, SIG_DFL);
        std::signal (SIGINT, SIG_DFL);
        gQuitSignalPipe = -1;
        LinuxEventLoop::unregisterFdCallback (m_pipe[0]);
        ::close (m_pipe[0]);
        ::close (m_pipe[1]);
    }

private:
    void readSignals()
    {
        char bytes[64];
        bool requested = false;
        while (::read (m_pipe[0], bytes, sizeof (bytes)) > 0)
            requested = true;
        if (! requested)
            return;
        debugTrace ("Quit requested by the system");

        if (! m_app.getCommandManager().invokeDirectly (StandardApplicationCommandIDs::quit, false))
            m_app.systemRequestedQuit();
    }

    VeloraForTavoApplication& m_app;
    int m_pipe[2] = { -1, -1 };
};

/** The quit's work on a thread of its own (see runQuitWork). */
class VeloraForTavoApplication::QuitWork : public juce::Thread
{
public:
    explicit QuitWork (VeloraForTavoApplication& app) : juce::Thread ("Quit"), m_app (app) {}
    // Deleted only once it has ended (the shutdown ends the process rather than wait for ever).
    ~QuitWork() override { waitForThreadToExit (-1); }

    void run() override
    {
        m_app.runQuitWork();
        m_ended.signal();
    }
    bool waitForEnd (int timeoutMs) { return m_ended.wait (timeoutMs); }

private:
    VeloraForTavoApplication& m_app;
    juce::WaitableEvent m_ended{ true };
};

//==============================================================================
VeloraForTavoApplication* getApp()
{
    return dynamic_cast<VeloraForTavoApplication*> (JUCEApplication::getInstance());
}

JUCEApplicationBase* createVeloraApplication()
{
    return new VeloraForTavoApplication();
}

VeloraForTavoApplication::VeloraForTavoApplication() = default;

VeloraForTavoApplication::~VeloraForTavoApplication()
{
    if (m_coreServicesRegistered)
    {
        CCoreServices::setQuitState (nullptr);
        CCoreServices::setAudioFileProbe (nullptr);
    }
    m_quitSignalWatcher.reset();
    m_quitWhenReady.reset();
    // A bridge still here (its requests outlived the shutdown) points into the graph.
    m_remoteManager.reset();
    m_remoteHost.reset();
    m_graph.reset();
    m_mainWindow.reset();
}

void VeloraForTavoApplication::parseCommandLine (const String& commandLine)
{
    StringArray tokens;
    tokens.addTokens (commandLine, true);
    for (auto& token : tokens)
    {
        if (token == "-s")
            m_flagS = true;
        else if (token == "-c")
            m_flagC = true;
    }
}

void VeloraForTavoApplication::initialise (const String& commandLine)
{
    m_instanceLock = std::make_unique<CSingleInstanceLock> (CSingleInstanceLock::getDefaultLockFile());
    // This command line is not handed to the running instance: JUCE's hand-over travels by a
    // message broadcast that it does not implement on Linux, and the running instance would only
    // store it (nothing reads it). The lock of our own is one per user, where JUCE's is not.
    if (m_instanceLock->isHeldElsewhere())
    {
        debugTrace ("Another instance is running - quitting...");
        ShellPrompts::showMessage (ShellPrompts::Icon::warning, getApplicationName(), "Only one instance is allowed.");
        m_instanceLock.reset();
        shutdown();
        quit();
        return;
    }

    parseCommandLine (commandLine);
    quietenThePageProcesses();
    registerCoreServices();
    EditorPrompts::setHandler (&ShellPrompts::editorPromptsHandler());
    appLookAndFeel = new MirelLookAndFeel();
    m_quitSignalWatcher = std::make_unique<QuitSignalWatcher> (*this);
    displayloss::watch();
    triggerAsyncUpdate();
}

IShellDownloads* VeloraForTavoApplication::getDownloads() const
{
    return m_downloadsOverride != nullptr ? m_downloadsOverride : m_remoteDownloads.get();
}

bool VeloraForTavoApplication::hasRunningDownloads() const
{
    auto* downloads = getDownloads();
    return CAppSettings::getInstance()->getFeatureDownloadEnabled() && downloads != nullptr &&
           downloads->areDownloadsRunning();
}

bool VeloraForTavoApplication::confirmQuitWhileDownloading()
{
    if (! hasRunningDownloads())
        return true;
    // Only asked here: the quit's work stops them (their files left resumable, the queue saved)
    // once the requests that may still add to them have ended.
    return displayloss::wasLost() ||
           ShellPrompts::askOkCancel (ShellPrompts::Icon::info, "You have downloads in progress.",
                                      "Are you sure you want to Quit?.");
}

void VeloraForTavoApplication::registerCoreServices()
{
    CCoreServices::setQuitState (this);
    CCoreServices::setAudioFileProbe (&m_audioFileProbe);
    m_coreServicesRegistered = true;
}

void VeloraForTavoApplication::anotherInstanceStarted (const String& commandLine)
{
    m_lastCommandLine = commandLine.trim().unquoted();
}

void VeloraForTavoApplication::startUp()
{
    auto* settings = CAppSettings::getInstance();
    (void) settings->getAppLaunched();

    if (m_flagC)
    {
        // "-c" leaves out everything from the main window to the library. Without a main window
        // nothing of the window's launch can run: the program then stays up without a window, with
        // only the quit command, until it is asked to quit.
        debugTrace ("Start-up with -c: no window, device, graph, library or remote service");
        settings->setAppLaunched (0);
        m_commandManager.registerAllCommandsForTarget (this);
        m_quitting = false;
        m_startUpDone = true;
        debugTrace ("Start-up complete");
        return;
    }

    createMainWindow();

    settings->forceFeatureSwitches (CAppSettings::FeatureForcing::startUp);
    CEngineServices::setStreamUrlResolver (&m_streamUrlResolver);
    openAudioDevice (0, 2);

    registerAppFormats();
    registerAudioFormats (true);

    addInternalFormats();
    // The file player listens to the library from its construction on.
    CEngineServices::setPlaylistManager (&m_playlistManager.getEngineLink());
    createGraph();
    setUpEqualiserPresets();

    m_playlistManager.setArtworkStore (&m_artworkStore);
    m_playlistManager.setFileScanner (&m_fileScanner);
    connectImportersToLibrary (m_playlistManager);
    m_playlistManager.setTidalClient (&m_tidalWorkers);
    applyTidalSettings (*settings);
    setTidalStatusSink (&m_tidalStatus);
    setTidalLibraryLookup (&m_tidalLookup);
    setTidalArtworkLinker (&m_tidalArtwork);
    m_playlistManager.initialise();
    // The REST service opens as soon as what its routes read exists: the graph's processors (whose
    // parameters it watches) and the library's notification set (made by the playlist manager's
    // initialise). The artwork cache starts after it: its default pictures' paths do not depend on
    // it, and writing those pictures would otherwise delay the service's first answer.
    // Until the start-up is complete the service holds the requests that would reach the program
    // (the library is not loaded yet, the player not connected): each waits a while, then is
    // refused with 503, rather than being answered as done and lost.
    VeloraRemoteSDK::getVeloraService()->setHostReady (false, kStartingUpText, kStartUpRequestWaitMs);
    createRemoteManager();

    // The default pictures the artwork cache writes come from the program's embedded images.
    m_artworkManager.setImageResourceSource (
        [] (const juce::String& name)
        {
            int size = 0;
            const char* data = BinaryData::getNamedResource (name.toRawUTF8(), size);
            return data != nullptr && size > 0 ? juce::MemoryBlock (data, (size_t) size) : juce::MemoryBlock();
        });
    m_artworkManager.startLoading();

    const auto mods = ModifierKeys::getCurrentModifiersRealtime();
    if (mods.isShiftDown() && mods.isAltDown())
        std::cerr << "Skip loading Data.\n";

    m_playlistManager.m_libraryModified = 0;
    std::cerr << "Velora 4: Loading Music Library.\n";
    if (! m_mainWindow->m_libraryLoaded)
    {
        m_playlistManager.loadLibrary();
        m_mainWindow->m_libraryLoaded = true;
    }

    settings->setAppLaunched (0);

    m_mainWindow->launch();
    m_quitting = false;
    m_mainWindow->setUsingNativeTitleBar (true);
    m_mainWindow->relaunch();

    if (auto* filePlayer = getProcessor (kMirelFilePlayer))
        m_playlistManager.setFilePlayerProcessor (dynamic_cast<CMirelFilePlayerAudioProcessor*> (filePlayer));

    m_commandManager.registerAllCommandsForTarget (this);
    m_commandManager.registerAllCommandsForTarget (m_mainWindow.get());
    m_mainWindow->menuItemsChanged();
    m_playlistManager.addChangeListener (m_mainWindow.get());

    if (settings->getLaunchInBrowser())
        m_mainWindow->minimiseButtonPressed();

    m_mainWindow->showHomePage();
    m_startUpDone = true;
    VeloraRemoteSDK::getVeloraService()->setHostReady (true, nullptr, 0);
    debugTrace ("Start-up complete");
}

void VeloraForTavoApplication::openAudioDevice (int, int numOutputChannels)
{
    auto* settings = CAppSettings::getInstance();
    const bool crashedLastTime = settings->getAppLaunched() == -1;
    if (crashedLastTime)
        ShellPrompts::showMessage (ShellPrompts::Icon::warning, "Warning",
                                   "Velora crashed on setting Device. Open Device Settings to set Device.");

    settings->setAppLaunched (-1);

    int result = 0;
    m_deviceManager.initDevices (result, 2, numOutputChannels, false, true, ! crashedLastTime);

    settings->setAppLaunched (0);
    settings->setAppLaunched (0);
    settings->saveIfNeeded();
}

void VeloraForTavoApplication::createMainWindow()
{
    m_mainWindow = std::make_unique<VTPMainWindow>();
    m_mainWindowForThreads = m_mainWindow.get();
}

void VeloraForTavoApplication::addInternalFormats()
{
    m_formatManager.addDefaultFormats();
    m_formatManager.addFormat (new InternalPluginFormat (getAudioDeviceManager()));
    m_formatManager.addFormat (new MirelInternalPluginFormat (getAudioDeviceManager()));
}

void VeloraForTavoApplication::createGraph()
{
    m_graph = std::make_unique<GraphDocumentComponent> (m_formatManager, getAudioDeviceManager());
    m_graph->setGraphMode (2);
}

void VeloraForTavoApplication::createRemoteManager()
{
    VTPMainWindow::restorePageKey();
    m_remoteHost = std::make_unique<AppRemoteHost> (*this);
    m_remoteManager = std::make_unique<VeloraRemoteManager> (*m_remoteHost, *m_remoteHost);
    m_remoteDownloads = std::make_unique<CDownloadManagerShellDownloads> (m_remoteManager->getDownloadManager());
    m_remoteTavoHost = std::make_unique<AppRemoteHostTavo> (*this);
    m_remoteManager->setTavoHost (m_remoteTavoHost.get());
    m_remoteManager->getDownloadManager().setLibraryFiler (m_remoteTavoHost.get());
}

void VeloraForTavoApplication::deleteGraph()
{
    m_graph.reset();
}

void VeloraForTavoApplication::connectFilePlayer()
{
    if (auto* filePlayer = getProcessor (kMirelFilePlayer))
        m_playlistManager.setFilePlayerProcessor (dynamic_cast<CMirelFilePlayerAudioProcessor*> (filePlayer));
}

CMirelProcessor* VeloraForTavoApplication::getProcessor (int processorType) const
{
    return m_graph != nullptr ? m_graph->getProcessor (processorType) : nullptr;
}

void VeloraForTavoApplication::setUpEqualiserPresets()
{
    auto* equaliser = dynamic_cast<MLMEQAudioProcessor*> (getProcessor (kMirelEqualizer));
    if (equaliser == nullptr)
        return;

    // The shipped presets lie beside the program, as its page does.
    const auto shipped =
        File::getSpecialLocation (File::currentExecutableFile).getParentDirectory().getChildFile ("eq-presets");
    if (const int installed = MLMEQAudioProcessor::installShippedPresets (shipped); installed > 0)
        debugTrace ("EQ presets: %d presets put in %s", installed,
                    MLMEQAudioProcessor::getPresetFolder().getFullPathName().toRawUTF8());
    equaliser->loadEQPresets();

    // With no preset loadEQPresets left the equaliser bypassed; else it takes up the last choice.
    const int count = (int) equaliser->getPresets().size();
    if (count == 0)
        return;
    auto* settings = CAppSettings::getInstance();
    const int preset = settings->getEQPreset();
    if (preset >= 0 && preset < count)
        equaliser->loadMenuPreset ((unsigned int) preset);
    if (auto* bypass = equaliser->getParamSet()->getParam (MLMEQAudioProcessor::kBypass))
        bypass->setValue (settings->getEQEnabled() ? 0 : 1);
}

void VeloraForTavoApplication::tieOutputStageToParameters()
{
    auto* outputStage = dynamic_cast<MirelMeterAudioProcessor*> (getProcessor (kMirelMeters));
    if (outputStage == nullptr || m_graph == nullptr)
        return;

    // The audio device renders the graph already: the output stage is changed between two blocks,
    // under the lock the audio callback holds while it renders the graph.
    const juce::ScopedLock betweenBlocks (m_graph->getFilterGraph().getGraph().getCallbackLock());
    if (auto* equaliser = getProcessor (kMirelEqualizer))
        outputStage->setEQParamSet (equaliser->getParamSet());
    if (auto* filePlayer = getProcessor (kMirelFilePlayer))
        outputStage->setFilePlayerParamSet (filePlayer->getParamSet());
}

bool VeloraForTavoApplication::invokeCommand (int commandId, int)
{
    if (m_quitting || m_mainWindowForThreads.load() == nullptr)
        return false;

    // On the message thread: false when the command is refused (quitting, no window), else true
    // once performed.
    auto performNow = [this, commandId]
    {
        if (m_quitting || m_mainWindow == nullptr)
            return false;
        ApplicationCommandTarget::InvocationInfo info (commandId);
        info.invocationMethod = ApplicationCommandTarget::InvocationInfo::direct;
        m_mainWindow->perform (info);
        return true;
    };

    auto* messageManager = MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return false;
    if (messageManager->isThisTheMessageThread())
        return performNow();

    // Another thread: the command runs on the message thread. The caller waits for it, but gives
    // up once the quit has begun (the message thread may then be closing the very service whose
    // request thread is waiting here) or after a bounded time. What it answers then is what
    // happens: a command given up before it began never runs (false); one that has begun is
    // performed (true) or was refused (false).
    enum Stage : int
    {
        queued,
        performing,
        refused,
        givenUp
    };
    struct Pending
    {
        WaitableEvent done;
        std::atomic<int> stage{ queued };
    };
    auto pending = std::make_shared<Pending>();

    if (! MessageManager::callAsync (
            [this, performNow, pending]
            {
                int expected = queued;
                const bool can = ! m_quitting && m_mainWindow != nullptr;
                if (! pending->stage.compare_exchange_strong (expected, can ? performing : refused))
                    return;
                if (can)
                    performNow();
                pending->done.signal();
            }))
        return false;

    for (int waited = 0; waited < m_commandWaitLimitMs.load() && ! m_quitting; waited += 50)
        if (pending->done.wait (50))
            break;
    int stage = queued;
    if (pending->stage.compare_exchange_strong (stage, givenUp))
        return false;
    return stage == performing;
}

void VeloraForTavoApplication::systemRequestedQuit()
{
    if (runQuitSequence())
        quitWhenReady();
}

void VeloraForTavoApplication::quitWhenReady()
{
    // Polled on the message thread, which goes on serving the browser meanwhile: no wait here
    // holds it.
    struct QuitWhenReady : public Timer
    {
        explicit QuitWhenReady (VeloraForTavoApplication& app) : m_app (app) {}

        void timerCallback() override
        {
            const auto elapsed = Time::getMillisecondCounter() - m_started;
            const bool quiet = m_app.m_mainWindow == nullptr || m_app.m_mainWindow->isBrowserQuiet();
            // Bounded by the remote manager itself.
            const bool told = m_app.m_remoteManager == nullptr || m_app.m_remoteManager->isQuitTold();
            const bool worked = m_app.isQuitWorkDone();
            if (! told || (! worked && elapsed < (uint32) kQuitWorkLimitMs) ||
                (! quiet && elapsed < (uint32) kBrowserSettleMs))
                return;
            if (! worked)
            {
                debugTrace ("Quit: the quit's work did not end within %d ms", kQuitWorkLimitMs);
                m_app.m_quitWorkGivenUp = true;
            }
            if (! quiet)
                debugTrace ("Quit: the browser did not settle within %d ms", kBrowserSettleMs);
            stopTimer();
            JUCEApplication::quit();
        }

        VeloraForTavoApplication& m_app;
        const uint32 m_started = Time::getMillisecondCounter();
    };

    if (m_quitWhenReady != nullptr)
        return;
    m_quitWhenReady = std::make_unique<QuitWhenReady> (*this);
    m_quitWhenReady->startTimer (kQuitPollMs);
}

bool VeloraForTavoApplication::runQuitSequence()
{
    if (m_quitting)
        return false;

    if (! confirmQuitWhileDownloading())
    {
        m_quitting = false;
        return false;
    }

    // First, while everything the heartbeat shows is still there: its clients are told "quit"
    // while the rest of the quit runs, and the service closes once they were (shutdown). Before
    // the flag below, so that no heartbeat falls between the two and is refused untold. From here
    // on no new request reaches the program: each is answered that it is quitting.
    if (m_remoteManager != nullptr)
        m_remoteManager->beginQuit();
    // From here on commands are refused; the flag stays set until the process ends.
    m_quitting = true;
    debugTrace ("Quit: stopping");

    if (m_mainWindow != nullptr)
        m_mainWindow->stopPlaybackAndHide();

    // What is left waits for other threads (requests, downloads, the library's threads, its save),
    // some of which need this thread meanwhile: it runs on a thread of its own while the message
    // loop goes on, and the loop ends once it has (quitWhenReady). When the loop has ended already
    // (the display went away), nothing can be served any more: it runs here.
    m_quitWorkDone = false;
    auto* messages = MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->hasStopMessageBeenSent())
    {
        runQuitWork();
        m_quitWorkDone = true;
    }
    else
    {
        m_quitWork = std::make_unique<QuitWork> (*this);
        m_quitWork->startThread();
    }
    return true;
}

void VeloraForTavoApplication::runQuitWork()
{
    // A scan or a catalogue load that a request waits for ends sooner.
    m_playlistManager.cancelLoading ("local");
    // The requests let in before the quit began run to their end (they may add to the library or
    // the downloads); one still inside at the limit is answered as failed.
    if (m_remoteManager != nullptr)
        m_remoteManager->waitForChangesToEnd (kQuitRequestsEndMs);
    // The downloads stop, a file being filed into the library filed first; their queue is saved.
    if (auto* downloads = getDownloads())
        downloads->stopDownloads();
    // Nothing else changes the library now: its threads stop (let go later, on the message thread:
    // letting go needs it, and after a display loss it serves nothing), and what they filed is saved.
    m_playlistManager.cancelLoading ("local");
    m_playlistManager.stopAllThreads (false);
    const auto save = m_playlistManager.saveForQuit();
    if (! save.saved)
    {
        debugTrace ("Quit: the music library could not be saved (%s)%s%s", save.why.toRawUTF8(),
                    save.keptIn != File() ? "; kept in " : "; kept nowhere", save.keptIn.getFullPathName().toRawUTF8());
        // Nothing of this run's library is on disk: the process says so in its exit status too.
        if (save.keptIn == File())
            setApplicationReturnValue (1);
    }
    m_quitSave = save;
    // The artwork cache's loader may be reading a large file: bounded, off the message thread.
    if (! m_artworkManager.stopLoading (kQuitArtworkWaitMs))
        debugTrace ("Quit: the artwork cache's loader did not end within %d ms", kQuitArtworkWaitMs);
    m_quitWorkDone = true;
}

bool VeloraForTavoApplication::quitWorkEnded()
{
    if (m_quitWork == nullptr || m_quitWorkDone.load())
        return true;
    // The loop waited for it up to its limit already: not again.
    if (m_quitWorkGivenUp)
        return m_quitWork->waitForEnd (0);
    // The loop ended before the work did (the display went away meanwhile): the work asks nothing
    // of this thread itself (a request it waits for that does is let go at the seal), so it is
    // waited for here, within its limit.
    auto* messages = MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->hasStopMessageBeenSent())
        return m_quitWork->waitForEnd (kQuitWorkLimitMs);
    // A shutdown called without the loop (a test): the requests the work waits for may need this
    // thread, so it serves messages while it waits.
    const auto started = Time::getMillisecondCounter();
    while (! m_quitWork->waitForEnd (0) && Time::getMillisecondCounter() - started < (uint32) kQuitWorkLimitMs)
        messages->runDispatchLoopUntil (10);
    return m_quitWork->waitForEnd (0);
}

void VeloraForTavoApplication::endWithRemoteRequestsRunning (const char* what)
{
    // The library and the artwork were saved by the quit's work (unless that work is what still
    // runs), and the main window has written the settings; what is left is to stop the sound and
    // write any later setting.
    debugTrace ("Quit: %s still running; the program ends without freeing what they use", what);
    if (auto* devices = getAudioDeviceManager())
        devices->closeAudioDevice();
    CAppSettings::getInstance()->saveIfNeeded();
    debugTrace ("Shutdown complete");
    m_endProcess();
}

void VeloraForTavoApplication::shutdown()
{
    if (m_shutDown)
        return;
    // The message loop ended because the display went away, not through the quit command: the quit
    // runs here (nothing of it asks the user then).
    if (displayloss::wasLost() && m_startUpDone && runQuitSequence())
        debugTrace ("Quit: the display went away");
    m_shutDown = true;

    m_quitWhenReady.reset();
    const bool workEnded = quitWorkEnded();

    // The REST service closes first, once the heartbeat's clients were told of the quit (already
    // so when the quit's own timer ended the loop).
    if (m_remoteManager != nullptr)
        m_remoteManager->finishQuit();
    // The quit's work uses the bridge, the downloads and the library: none of them may go under it.
    if (! workEnded)
    {
        endWithRemoteRequestsRunning ("the quit's work");
        return;
    }

    // Playback stops before anything it depends on goes away; the graph itself goes last.
    if (auto* filePlayer = getProcessor (kMirelFilePlayer))
        if (auto* playState = filePlayer->getParamSet()->getParam (CMirelFilePlayerAudioProcessor::kPlayState))
            playState->setValue (playStateStop);

    m_mainWindowForThreads = nullptr;
    const bool hadWindow = m_mainWindow != nullptr;
    if (hadWindow)
        waitForBrowserHelpersToStart();
    m_mainWindow.reset();
    m_remoteDownloads.reset();
    // A request thread still inside the bridge after the limit (the purchases service's requests
    // are cancelled, and threads waiting for this thread are let go, so this is a fault): the
    // bridge points into the graph, the library, the purchases host and this object, and none of
    // them may be destroyed under it. The process ends here instead.
    if (m_remoteManager != nullptr && ! m_remoteManager->waitForRequestsToEnd (kRemoteRequestsEndMs))
    {
        endWithRemoteRequestsRunning ("remote requests");
        return;
    }
    // The artwork cache's loader works on the artwork manager: it must not be destroyed under it.
    if (m_quitting && m_artworkManager.isLoading())
    {
        endWithRemoteRequestsRunning ("the artwork cache's loader");
        return;
    }
    m_quitWork.reset();
    m_remoteManager.reset();
    m_remoteHost.reset();
    // The quit saved the library; nothing reaches it any more, so its tree and threads go.
    if (m_quitting)
    {
        m_playlistManager.cancelLoading ("all");
        m_playlistManager.shutdown ("all", false);
        m_artworkManager.shutdown();
    }
    releaseAudioFormats();
    gAppFormatManager.clearFormats();

    delete appLookAndFeel;
    appLookAndFeel = nullptr;

    m_graph.reset();
    CEngineServices::setPlaylistManager (nullptr);
    CEngineServices::setStreamUrlResolver (nullptr);
    setTidalStatusSink (nullptr);
    setTidalLibraryLookup (nullptr);
    setTidalArtworkLinker (nullptr);
    m_playlistManager.stopAllThreads();
    m_playlistManager.setTidalClient (nullptr);
    m_tidalWorkers.stopAll();

    if (m_coreServicesRegistered)
    {
        CCoreServices::setQuitState (nullptr);
        CCoreServices::setAudioFileProbe (nullptr);
        m_coreServicesRegistered = false;
    }

    if (m_startUpDone && ! hadWindow)
        CAppSettings::deleteInstance();

    if (m_instanceLock != nullptr)
        debugTrace ("Shutdown complete");
    m_instanceLock.reset();
    // Caught until here: a second request to quit (the run command passes Ctrl+C on to the
    // program, which the terminal gave it too) would otherwise end the process in the middle of
    // the shutdown, before the settings are written.
    m_quitSignalWatcher.reset();
}
