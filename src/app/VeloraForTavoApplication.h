#pragma once

#include "app/AppRemoteHost.h"
#include "app/AppRemoteHostTavo.h"
#include "app/CTidalArtworkService.h"
#include "app/ShellDownloads.h"
#include "engine/CDeviceManager.h"
#include "engine/GraphDocumentComponent.h"
#include "importers/LibraryServiceAdapters.h"
#include "importers/VLXArtworkManager.h"
#include "library/VLXPlaylistManager.h"
#include "media/CMediaAudioFileProbe.h"
#include "remote/VeloraRemoteManager.h"
#include "tidal/CTidalLibraryServices.h"
#include "tidal/CTidalLibraryWorkers.h"
#include "tidal/CTidalStreamUrlResolver.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

class VTPMainWindow;
class MirelLookAndFeel;
class CSingleInstanceLock;

/** The one look-and-feel instance, from initialise to shutdown; not JUCE's default skin. */
extern MirelLookAndFeel* appLookAndFeel;

/** The program's root: single instance per user, the command line, the asynchronous start-up,
    the quit sequence and shutdown in order, and ownership of the long-lived objects. */
class VeloraForTavoApplication : public juce::JUCEApplication, public juce::AsyncUpdater, public CQuitState
{
public:
    VeloraForTavoApplication();
    ~VeloraForTavoApplication() override;

    // Both come from the project's name and version in the top CMakeLists.txt.
    const juce::String getApplicationName() override { return JUCE_APPLICATION_NAME_STRING; }
    const juce::String getApplicationVersion() override { return JUCE_APPLICATION_VERSION_STRING; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The quit sequence up to ending the message loop: false when it did not run (already
        quitting, or the user kept the program running). It refuses new changes at once and starts
        the quit's work (runQuitWork) on a thread of its own, so that the message thread goes on
        serving what that work waits for. */
    bool runQuitSequence();
    /** Ends the message loop once the heartbeat's clients were told of the quit (the remote
        manager bounds that), the quit's work has ended (at most kQuitWorkLimitMs) and the main
        window's browser is quiet (at most 5 s from now). */
    void quitWhenReady();
    /** True once the quit's work has ended, and when no quit sequence started any. */
    bool isQuitWorkDone() const { return m_quitWorkDone.load(); }
    /** What the quit's last save of the library did (valid once isQuitWorkDone). */
    VLXPlaylistManager::QuitSave getQuitSave() const { return m_quitSave; }

    void handleAsyncUpdate() override { startUp(); }

    /** Performs a main-window command on the message thread for any thread. Refused (false) before
        the main window exists and once the quit has begun; a caller on another thread waits for the
        message thread, but never past the quit or a bounded time. */
    bool invokeCommand (int commandId, int);
    /** How long a command from another thread waits for the message thread before it is given
        up (and then never runs); 10 s. */
    void setCommandWaitLimitMs (int ms) { m_commandWaitLimitMs = ms; }

    static bool isGildEnabled() { return false; }

    /** Start-up step: the main window, created hidden. */
    void createMainWindow();
    /** Start-up step: the graph's internal processor formats (device input/output, our processors). */
    void addInternalFormats();
    void createGraph();
    /** Start-up step: the remote-control bridge, which brings the REST service up. */
    void createRemoteManager();
    void deleteGraph();
    void connectFilePlayer();
    void openAudioDevice (int, int numOutputChannels);

    /** The graph's processor of that type (0 file player, 3 equaliser, 4 output stage), or null. */
    CMirelProcessor* getProcessor (int processorType) const;

    /** Ties the output stage to the equaliser's and the file player's parameter sets. */
    void tieOutputStageToParameters();

    juce::ApplicationCommandManager& getCommandManager() { return m_commandManager; }
    VTPMainWindow* getMainWindow() const { return m_mainWindow.get(); }
    VeloraRemoteManager* getRemoteManager() const { return m_remoteManager.get(); }
    AppRemoteHost* getRemoteHost() const { return m_remoteHost.get(); }
    CDeviceManager& getDeviceManager() { return m_deviceManager; }
    GraphDocumentComponent* getGraph() const { return m_graph.get(); }
    /** The graph document held by the graph component; the graph must exist. */
    FilterGraph& getFilterGraph() { return m_graph->getFilterGraph(); }
    /** True while downloads run and downloading is enabled (what a quit asks about). */
    bool hasRunningDownloads() const;
    /** The downloads a quit asks about: the ones handed in, else the remote manager's queue, else
        none. */
    IShellDownloads* getDownloads() const;
    /** Hands the quit other downloads to ask about (not owned); null goes back to the remote
        manager's queue. */
    void setDownloads (IShellDownloads* downloads) { m_downloadsOverride = downloads; }
    /** Asks the user while downloads run: false when they keep the program running; on OK the
        downloads are stopped and true comes back, as it does at once when none run. */
    bool confirmQuitWhileDownloading();
    /** True once the end of the message loop is on its way (quitWhenReady). */
    bool isQuitPending() const { return m_quitWhenReady != nullptr; }
    VLXPlaylistManager& getPlaylistManager() { return m_playlistManager; }
    VLXArtworkManager& getArtworkManager() { return m_artworkManager; }
    bool isQuitting() const override { return m_quitting.load(); }
    /** Hands core the program's quit state and the audio-file probe, so that the records' long
        work (reading a track list) stops when the program quits and new tracks get their facts.
        Done by initialise; shutdown takes them back. */
    void registerCoreServices();
    bool isStartUpDone() const { return m_startUpDone; }

    /** Flags read from the command line. */
    bool hasSkipStartUpFlag() const { return m_flagC; }

    /** Reads the command line's flags: "-c" and "-s", compared exactly. */
    void parseCommandLine (const juce::String& commandLine);

    /** The start-up steps, in order (run by the asynchronous update). */
    void startUp();

    /** What ends the process when remote requests are still inside the bridge at shutdown (its
        immediate exit, with the application's status: 1 when the quit could keep the library
        nowhere); a test puts its own. */
    void setProcessEnd (std::function<void()> end) { m_endProcess = std::move (end); }

private:
    class QuitSignalWatcher;
    class QuitWork;

    /** The quit's work, in order, so that everything the user was told was done is kept: the
        library's long work is cancelled (a scan a request waits for ends sooner), the requests let
        into the bridge before the quit end (bounded; the bridge then answers any still inside as
        failed), the downloads stop and their queue is saved (a file being filed into the library
        is filed first), the library's threads stop, its last save runs (kept elsewhere and told
        when the cache file cannot be written), and the artwork cache's loader is stopped. Never
        waits for the message thread without it serving messages: run on the quit's own thread,
        or on the message thread once its loop has ended. */
    void runQuitWork();
    /** Waits for the quit's work after the message loop ended without it (a test's shutdown, or
        the limit passed): false when it still runs. */
    bool quitWorkEnded();
    /** Puts the shipped equaliser presets in the user's preset folder when it has none, loads the
        presets and gives the equaliser the preset and on/off state the user chose last. */
    void setUpEqualiserPresets();
    /** The end of a shutdown whose remote requests (or the quit's work, or the artwork cache's
        loader) did not end: nothing they use is destroyed. */
    void endWithRemoteRequestsRunning (const char* what);

    juce::ApplicationCommandManager m_commandManager;
    std::unique_ptr<VTPMainWindow> m_mainWindow;
    std::atomic<VTPMainWindow*> m_mainWindowForThreads{ nullptr };
    std::unique_ptr<AppRemoteHostTavo> m_remoteTavoHost; // outlives the bridge's download threads
    std::unique_ptr<AppRemoteHost> m_remoteHost;
    std::unique_ptr<VeloraRemoteManager> m_remoteManager;
    IShellDownloads* m_downloadsOverride = nullptr;
    std::unique_ptr<CDownloadManagerShellDownloads> m_remoteDownloads; // over m_remoteManager's queue
    CDeviceManager m_deviceManager;
    juce::AudioPluginFormatManager m_formatManager;
    std::unique_ptr<GraphDocumentComponent> m_graph;
    // The importers' objects outlive the playlist manager that is handed them.
    CLocalFileScannerService m_fileScanner;
    VLXArtworkManager m_artworkManager;
    CArtworkStoreService m_artworkStore{ m_artworkManager };
    VLXPlaylistManager m_playlistManager;
    std::atomic<bool> m_quitting{ false };
    std::atomic<int> m_commandWaitLimitMs{ 10000 };
    CMediaAudioFileProbe m_audioFileProbe;
    CTidalStreamUrlResolver m_streamUrlResolver; // the file player's catalogue addresses
    CTidalManagerStatus m_tidalStatus{ m_playlistManager };
    CTidalLibraryWorkers m_tidalWorkers{ m_playlistManager }; // the library's catalogue request threads
    CTidalManagerLookup m_tidalLookup{ m_playlistManager };   // the catalogue writes' user nodes
    CTidalArtworkService m_tidalArtwork{ m_artworkManager };
    bool m_coreServicesRegistered = false;
    juce::String m_lastCommandLine;

    bool m_flagC = false;
    bool m_flagS = false;
    bool m_startUpDone = false;
    bool m_shutDown = false;
    std::unique_ptr<CSingleInstanceLock> m_instanceLock;
    std::unique_ptr<QuitSignalWatcher> m_quitSignalWatcher;
    std::unique_ptr<juce::Timer> m_quitWhenReady;
    std::unique_ptr<QuitWork> m_quitWork;
    std::atomic<bool> m_quitWorkDone{ true };
    bool m_quitWorkGivenUp = false;          // the loop ended at the work's limit (message thread)
    VLXPlaylistManager::QuitSave m_quitSave; // written by the quit's work before m_quitWorkDone
    static constexpr int kQuitPollMs = 10;
    static constexpr int kBrowserSettleMs = 5000;

public:
    /** How long the quit waits for the requests let into the bridge before it began. */
    static constexpr int kQuitRequestsEndMs = 5000;
    /** How long the quit's work waits for the artwork cache's loader. */
    static constexpr int kQuitArtworkWaitMs = 5000;
    /** The longest the message loop waits for the quit's work before it ends without it (the
        process then ends without destroying what the work uses). */
    static constexpr int kQuitWorkLimitMs = 60000;

private:
    std::function<void()> m_endProcess = [this]
    {
        std::fflush (nullptr);
        std::_Exit (getApplicationReturnValue());
    };
};

/** The running application object, or null when the running application is not this class. */
VeloraForTavoApplication* getApp();

/** The factory handed to JUCE. */
juce::JUCEApplicationBase* createVeloraApplication();
