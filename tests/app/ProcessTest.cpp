// The harbell program itself, run under the test's X display with a private HOME.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"
#include "UpdateServerMock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using harbell::test::HarbellProcess;

namespace
{
// Ceilings for a start or a quit that never ends: each test waits for the log line or the exit
// itself, and a loaded two-core machine may take a good part of a minute for either.
constexpr int kStartTimeoutMs = 90000;
constexpr int kQuitTimeoutMs = 60000;

juce::String storedValue (const juce::File& settings, const juce::String& key)
{
    if (auto xml = juce::parseXML (settings))
        for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (value->getStringAttribute ("name") == key)
                return value->getStringAttribute ("val");
    return "<missing>";
}

/** Quits through the quit command (the system's termination request) and checks that the
    program and every process it started are gone. */
void quitCleanly (HarbellProcess& harbell)
{
    harbell.sendSignal (SIGTERM);
    EXPECT_EQ (harbell.waitForExit (kQuitTimeoutMs), 0) << harbell.log() << harbell.whereItIs();
    EXPECT_TRUE (harbell.log().contains ("Shutdown complete")) << harbell.log();

    // The browser's own processes end when they see the program's connection close, on their
    // own time: each end is waited for, however long a loaded machine takes.
    EXPECT_TRUE (harbell.waitForGroupToEnd (kQuitTimeoutMs)) << "processes left behind:\n" << harbell.whereItIs();
}

bool screenshot (const juce::File& destination)
{
    destination.getParentDirectory().createDirectory();
    juce::ChildProcess import;
    if (! import.start (juce::StringArray{ "import", "-window", "root", destination.getFullPathName() }))
        return false;
    import.waitForProcessToFinish (20000);
    return destination.existsAsFile();
}

/** Pixels of the given colour in the image. */
/** Pixels within `tolerance` of `colour` on every channel (anti-aliased text keeps its colour only
    in the middle of its strokes). */
int countPixelsNear (const juce::Image& image, juce::Colour colour, int tolerance)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs (p.getRed() - colour.getRed()) <= tolerance &&
                std::abs (p.getGreen() - colour.getGreen()) <= tolerance &&
                std::abs (p.getBlue() - colour.getBlue()) <= tolerance)
                ++count;
        }
    return count;
}

} // namespace

TEST (HarbellProgram, StartsShowsThePageKeepsTheCrashMarkerAndQuitsCleanly)
{
    const auto home = harbell::test::makeTempFolder ("home");
    HarbellProcess harbell (home);

    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
    const auto log = harbell.log();
    EXPECT_TRUE (log.contains ("Home page: file://")) << log;
    EXPECT_FALSE (log.contains ("Home page missing")) << log;
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kAppLaunched"), "0");

    // With no sound card the virtual device opens; the formats and the graph follow it.
    const int deviceOpened = log.indexOf ("Init Devices: Output device Virtual Output");
    EXPECT_GE (deviceOpened, 0) << log;
    EXPECT_LT (deviceOpened, log.indexOf ("Known File Format = WAV file")) << log;
    EXPECT_LT (log.indexOf ("Known File Format = WAV file"), log.indexOf ("connectGraph()")) << log;
    // The REST service is up before the window's launch loads the page.
    EXPECT_GE (log.indexOf ("Try to bind with port"), 0) << log;
    EXPECT_LT (log.indexOf ("connectGraph()"), log.indexOf ("Try to bind with port")) << log;
    EXPECT_LT (log.indexOf ("Try to bind with port"), log.indexOf ("Home page: file://")) << log;

    // The window is pictured until the browser's own process has drawn the page (however long a
    // loaded machine takes; the ceiling is for a page that never shows), and the last picture is
    // kept for people to look at (build/test-artifacts/app/main-window.png). The page's connection
    // line is written in green only when the page was loaded, its script ran and the REST service
    // answered it (in red while no service answers).
    const juce::File shot (juce::String (HARBELL_TEST_ARTIFACTS) + "/main-window.png");
    juce::Image image;
    for (int tries = 0; tries < 120; ++tries)
    {
        ASSERT_TRUE (screenshot (shot));
        image = juce::ImageFileFormat::loadFrom (shot);
        ASSERT_TRUE (image.isValid());
        if (countPixelsNear (image, juce::Colour (0xff9fd8b0), 6) > 20)
            break;
        juce::Thread::sleep (500);
    }
    EXPECT_GT (countPixelsNear (image, juce::Colour (0xff9fd8b0), 6), 20)
        << "the page is not on screen, or the REST service did not answer it: " << shot.getFullPathName() << "\n"
        << harbell.log();
    EXPECT_LT (countPixelsNear (image, juce::Colour (0xfff0a29f), 6), 20)
        << "the page says it is not connected: " << shot.getFullPathName();

    quitCleanly (harbell);
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kAppLaunched"), "0");
    // The feature switches as the launch that shows the page leaves them.
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kFeatureTidalEnabled"), "0");
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kFeatureEQRemoteEnabled"), "1");
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kFeatureDsdEnabled"), "1");
    EXPECT_NE (storedValue (harbell.settingsFile(), "kSystemWindowPos"), "<missing>");
}

TEST (HarbellProgram, SecondInstanceOfTheSameUserIsRefusedAnotherUsersIsNot)
{
    const auto home = harbell::test::makeTempFolder ("home");
    HarbellProcess first (home);
    ASSERT_TRUE (first.waitForLog ("Start-up complete", kStartTimeoutMs)) << first.log() << first.whereItIs();

    HarbellProcess second (home);
    EXPECT_EQ (second.waitForExit (kQuitTimeoutMs), 0) << second.log();
    EXPECT_TRUE (second.log().contains ("Another instance is running - quitting...")) << second.log();
    EXPECT_TRUE (second.log().contains ("Only one instance is allowed.")) << second.log();
    EXPECT_FALSE (second.log().contains ("Start-up complete")) << second.log();
    EXPECT_TRUE (first.isRunning());

    // Another user (another HOME and settings folder) has a lock of their own.
    HarbellProcess otherUser (harbell::test::makeTempFolder ("otherhome"), { "-c" });
    EXPECT_TRUE (otherUser.waitForLog ("Start-up complete", kStartTimeoutMs))
        << otherUser.log() << otherUser.whereItIs();
    quitCleanly (otherUser);

    EXPECT_TRUE (first.isRunning());
    quitCleanly (first);
}

TEST (HarbellProgram, ALockFileThatCannotBeOpenedIsNoSecondInstance)
{
    const auto home = harbell::test::makeTempFolder ("home");
    // Something no one can open as a file stands in the lock file's place.
    ASSERT_TRUE (home.getChildFile (".config/Harbell/harbell.lock").createDirectory());
    HarbellProcess harbell (home, { "-c" });
    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
    EXPECT_FALSE (harbell.log().contains ("Only one instance is allowed.")) << harbell.log();
    quitCleanly (harbell);
}

TEST (HarbellProgram, DashCStartsWithoutWindowAndQuits)
{
    const auto home = harbell::test::makeTempFolder ("home");
    HarbellProcess harbell (home, { "-c" });
    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
    const auto log = harbell.log();
    EXPECT_TRUE (log.contains ("Start-up with -c")) << log;
    EXPECT_FALSE (log.contains ("Home page")) << log;
    EXPECT_FALSE (log.contains ("Init Devices")) << log;
    EXPECT_FALSE (log.contains ("connectGraph()")) << log;
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kAppLaunched"), "0");
    quitCleanly (harbell);
}

TEST (HarbellProgram, CrashMarkerLeftByAPreviousRunWarnsOnceAndIsCleared)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto settings = home.getChildFile (".config/Harbell/harbell.settings");
    settings.getParentDirectory().createDirectory();
    settings.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"kAppLaunched\" val=\"-1\"/>\n</PROPERTIES>\n");

    HarbellProcess harbell (home);
    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
    const auto log = harbell.log();
    EXPECT_EQ (log.indexOf ("Velora crashed on setting Device."), log.lastIndexOf ("Velora crashed on setting Device."))
        << log;
    EXPECT_TRUE (
        log.contains ("Message \"Warning\": Velora crashed on setting Device. Open Device Settings to set Device."))
        << log;
    EXPECT_EQ (storedValue (harbell.settingsFile(), "kAppLaunched"), "0");
    quitCleanly (harbell);
}

TEST (HarbellProgram, UpdateCheckAtLaunchDownloadsANewerInstallerAndOnlySaysWhereItIs)
{
    harbell::mocks::UpdateServerMock server;
    const auto home = harbell::test::makeTempFolder ("home");
    const auto marker = home.getChildFile ("installer-ran");
    std::string installer = "#!/bin/sh\ntouch '" + marker.getFullPathName().toStdString() + "'\n";
    installer.resize (4000000, '#');
    server.setFile ("/harbell/harbell_version_win", { server.base() + "/dl/harbell_1_1_240.exe\n", -1 });
    server.setFile ("/dl/harbell_1_1_240.exe", { installer, -1 });

    const auto settings = home.getChildFile (".config/Harbell/harbell.settings");
    settings.getParentDirectory().createDirectory();
    settings.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                              "  <VALUE name=\"kUpdateServerBase\" val=\"" +
                              juce::String (server.base()) +
                              "\"/>\n"
                              "</PROPERTIES>\n");

    HarbellProcess harbell (home);
    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
    const auto log = harbell.log();
    EXPECT_TRUE (log.contains ("Question \"Software Update\": A newer version is available. Click OK to download."))
        << log;
    const auto downloaded = home.getChildFile ("Downloads/harbell_1_1_240.exe");
    EXPECT_TRUE (log.contains ("Message \"Software Update\": Installer is located in your Downloads Folder.")) << log;
    EXPECT_TRUE (log.contains (downloaded.getFullPathName())) << log;
    EXPECT_EQ (downloaded.getSize(), (juce::int64) installer.size());
    EXPECT_FALSE (marker.exists()) << "the downloaded installer was run";

    quitCleanly (harbell);
    EXPECT_FALSE (marker.exists());
}

TEST (HarbellProgram, QuitEndsEvenWhenTheBrowserHelperIsSlowToLeave)
{
    const auto home = harbell::test::makeTempFolder ("home");
    HarbellProcess harbell (home);
    ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();

    // The embedded browser's helper: the program started again with JUCE's helper argument.
    int helper = -1;
    for (int pid : harbell.livingGroupMembers())
    {
        juce::MemoryBlock cmdline;
        juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (cmdline);
        const std::string args (static_cast<const char*> (cmdline.getData()), cmdline.getSize());
        if (args.find ("--juce-gtkwebkitfork-child") != std::string::npos)
            helper = pid;
    }
    ASSERT_GT (helper, 0);

    // Held still, the helper cannot leave within the time the browser gives it, so the program
    // terminates it; it must still end, and end normally. The helper is let go once the program's
    // termination signal waits for it (a signal sent to a stopped process is kept pending).
    ::kill (helper, SIGSTOP);
    harbell.sendSignal (SIGTERM);
    enum class Helper
    {
        held,
        terminated,
        leftBehind
    };
    const auto helperNow = [helper, &harbell]
    {
        const auto status = juce::File ("/proc/" + juce::String (helper) + "/status").loadFileAsString();
        if (status.isEmpty() || status.contains ("State:\tZ"))
        {
            // Gone while held: killed by the program, or (once the program has ended without
            // ending it) by the hang-up its orphaned group is sent.
            siginfo_t info{};
            const bool programEnded =
                ::waitid (P_PID, (id_t) harbell.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
            return programEnded ? Helper::leftBehind : Helper::terminated;
        }
        const auto pending =
            status.fromFirstOccurrenceOf ("ShdPnd:", false, false).upToFirstOccurrenceOf ("\n", false, false);
        return (pending.trim().getHexValue64() & (1LL << (SIGTERM - 1))) != 0 ? Helper::terminated : Helper::held;
    };
    auto now = Helper::held;
    for (int waited = 0; waited < kQuitTimeoutMs && (now = helperNow()) == Helper::held; waited += 50)
        juce::Thread::sleep (50);
    ::kill (helper, SIGCONT);
    EXPECT_EQ (now, Helper::terminated) << (now == Helper::held ? "the program never ended its held helper"
                                                                : "the program ended without ending its helper")
                                        << "\n"
                                        << harbell.log();

    EXPECT_EQ (harbell.waitForExit (kQuitTimeoutMs), 0) << harbell.log();
    EXPECT_TRUE (harbell.log().contains ("Shutdown complete")) << harbell.log();
}

TEST (HarbellProgram, QuitsInOrderWhenItsDisplayGoesAway)
{
    // A display of its own, ended under the running program (as a virtual display ends when its
    // session is interrupted). The server picks the first number whose socket it can take and
    // writes it to a pipe when it accepts connections (it takes no lock file then).
    int ready[2];
    ASSERT_EQ (::pipe (ready), 0);
    const auto fd = std::to_string (ready[1]);
    std::vector<std::string> words{ "Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp" };
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back (w.data());
    argv.push_back (nullptr);
    pid_t server = -1;
    ASSERT_EQ (::posix_spawnp (&server, "Xvfb", nullptr, nullptr, argv.data(), environ), 0);
    ::close (ready[1]);
    std::string number;
    char c = 0;
    while (::read (ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close (ready[0]);
    ASSERT_FALSE (number.empty()) << "Xvfb did not start";
    const juce::String display = ":" + juce::String (number);

    const auto home = harbell::test::makeTempFolder ("home");
    HarbellProcess harbell (home, {}, { { "DISPLAY", display.toStdString() } });
    const bool started = harbell.waitForLog ("Start-up complete", kStartTimeoutMs);

    ::kill (server, SIGTERM);
    int status = 0;
    ::waitpid (server, &status, 0);
    ASSERT_TRUE (started) << harbell.log();

    // The program's own quit runs, and the process ends normally rather than inside the display
    // library's error path (which left the REST service to a teardown that never ended), also when
    // a page event of the browser was on its way as the loop ended (the browser's deletion then
    // waited for its thread for ever; EmbeddedBrowserQuitTest holds that case).
    EXPECT_EQ (harbell.waitForExit (kQuitTimeoutMs), 0) << harbell.log();
    const auto log = harbell.log();
    EXPECT_TRUE (log.contains ("Quit: stopping")) << log;
    EXPECT_TRUE (log.contains ("Shutdown complete")) << log;
}
