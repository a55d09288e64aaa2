// An idle harbell with its page open must leave the processor alone: the program, the page's
// helper process (the program re-run as JUCE's GTK child) and WebKit's processes below it. A
// helper whose other end has gone must end or wait quietly, never spin.
// What is asserted here are the faults, with margins that a loaded machine does not reach: the
// program's "Webview" thread (which spun at a whole core), the page's helper processes, and no
// process or thread of the tree busy. The idle figure itself, against its goal of 5% of one core,
// is measured by bench_startup: a CPU share depends on the machine's load.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

using namespace harbell::e2e;

namespace
{
struct GroupKiller
{
    pid_t group;
    ~GroupKiller() { killGroup (group); }
};

/** Starts the run command and waits until harbell is up with its page loaded; returns harbell's
    process id, or -1 (with the reason in `failure`). */
pid_t startWithPageLoaded (const RunCommand& run, std::string& failure)
{
    if (! waitForText (run.log, "run: REST service listening on http://127.0.0.1:", 240000))
        failure = "the REST service did not answer";
    else if (! waitForText (run.log, "Page finished loading: file://", 60000))
        failure = "the page did not load";
    const pid_t harbell = failure.empty() ? childNamed (run.pid, "harbell") : -1;
    if (failure.empty() && harbell <= 0)
        failure = "no harbell process under the run command";
    return harbell;
}

pid_t browserHelperOf (pid_t harbell)
{
    for (const auto pid : processTree (harbell))
    {
        juce::MemoryBlock commandLine;
        juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (commandLine);
        const std::string arguments (static_cast<const char*> (commandLine.getData()), commandLine.getSize());
        if (arguments.find ("--juce-gtkwebkitfork-child") != std::string::npos)
            return pid;
    }
    return -1;
}
} // namespace

TEST (IdleProgram, TheWebviewThreadAndThePageHelpersStayQuiet)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };

    std::string failure;
    const pid_t harbell = startWithPageLoaded (run, failure);
    ASSERT_TRUE (failure.empty()) << failure << "\n" << run.log.loadFileAsString();
    ASSERT_GT (browserHelperOf (harbell), 0) << "the page's helper process is not running";

    // Let the page's first scripts and requests pass, then measure a quiet stretch.
    juce::Thread::sleep (1000);
    const auto use = measureTreeCpu (harbell, 5000);
    std::printf ("idle: %s\n", use.describe().toRawUTF8());
    EXPECT_GE (use.byProcess.size(), 3u) << "harbell, its browser helper and WebKit's processes: " << use.describe();
    ASSERT_EQ (use.rootThreads.count ("Webview"), 1u) << use.describe();
    EXPECT_LT (use.rootThreads.at ("Webview"), 0.01) << use.describe();
    double helpers = 0.0;
    for (const auto& [process, share] : use.byProcess)
        if (process.rfind (std::to_string (harbell) + " ", 0) != 0)
            helpers += share;
    EXPECT_LT (helpers, 0.05) << "the page's helper processes: " << use.describe();
    EXPECT_LT (use.shareOfOneCore, 0.5) << "something in the tree is busy: " << use.describe();

    // The helper is the same program started again: the SDK made its service in harbell only.
    const auto log = run.log.loadFileAsString();
    const juce::String startLine ("Velora Remote Service initiated");
    EXPECT_TRUE (log.contains (startLine)) << log;
    EXPECT_EQ (log.indexOf (startLine), log.lastIndexOf (startLine)) << log;

    EXPECT_NE (stopRunCommand (run), -1) << run.log.loadFileAsString();
}

TEST (IdleProgram, EachSideOfThePageStaysQuietWhenTheOtherGoesAway)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto run = startRunCommand (home);
    ASSERT_GT (run.pid, 0);
    GroupKiller killer{ run.pid };

    std::string failure;
    const pid_t harbell = startWithPageLoaded (run, failure);
    ASSERT_TRUE (failure.empty()) << failure << "\n" << run.log.loadFileAsString();

    // The helper dies: harbell's side of the pipe hangs up and must stop watching it.
    const pid_t helper = browserHelperOf (harbell);
    ASSERT_GT (helper, 0);
    ASSERT_EQ (::kill (helper, SIGKILL), 0);
    juce::Thread::sleep (1000);
    const auto withoutHelper = measureTreeCpu (harbell, 3000);
    EXPECT_EQ (withoutHelper.rootThreads.count ("Webview"), 0u)
        << "the Webview thread goes on after the helper's end: " << withoutHelper.describe();
    EXPECT_LT (withoutHelper.shareOfOneCore, 0.5) << "something in harbell is busy: " << withoutHelper.describe();

    // A second run; this time harbell dies: its helper and WebKit's processes must end, not spin.
    EXPECT_NE (stopRunCommand (run), -1) << run.log.loadFileAsString();
    const auto home2 = harbell::test::makeTempFolder ("home");
    const auto run2 = startRunCommand (home2);
    ASSERT_GT (run2.pid, 0);
    GroupKiller killer2{ run2.pid };
    const pid_t harbell2 = startWithPageLoaded (run2, failure);
    ASSERT_TRUE (failure.empty()) << failure << "\n" << run2.log.loadFileAsString();
    const pid_t helper2 = browserHelperOf (harbell2);
    ASSERT_GT (helper2, 0);

    ASSERT_EQ (::kill (harbell2, SIGKILL), 0);
    bool helperEnded = false;
    for (int i = 0; i < 100 && ! helperEnded; ++i)
    {
        juce::Thread::sleep (100);
        helperEnded = ! isRunning (helper2);
    }
    EXPECT_TRUE (helperEnded) << "the page's helper outlived harbell";
    int left = 0;
    for (int i = 0; i < 100; ++i)
    {
        left = livingMembersOfGroup (run2.pid);
        if (left == 0)
            break;
        juce::Thread::sleep (100);
    }
    EXPECT_EQ (left, 0) << "processes left behind after harbell died";
}
