// harbell as a user installs it: `cmake --install` of this build into a temporary prefix. The
// installed launcher starts the program from its private folder, where the program finds its page;
// the desktop entry is valid; nothing of the tests or benchmarks is installed.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <signal.h>
#include <unistd.h>

using harbell::test::HarbellProcess;

namespace
{
/** Runs a program; its exit code (-1 when it could not start or did not end), output in `output`. */
int runProgram (const juce::StringArray& command, juce::String& output, int timeoutMs = 120000)
{
    juce::ChildProcess child;
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;
    output = child.readAllProcessOutput();
    if (! child.waitForProcessToFinish (timeoutMs))
        return -1;
    return (int) child.getExitCode();
}

// Ceilings for a start, a page or a quit that never comes: a loaded two-core machine may take a
// good part of a minute for either.
constexpr int kStartTimeoutMs = 90000;
constexpr int kQuitTimeoutMs = 60000;

void quitAndExpectCleanEnd (HarbellProcess& harbell)
{
    harbell.sendSignal (SIGTERM);
    EXPECT_EQ (harbell.waitForExit (kQuitTimeoutMs), 0) << harbell.log() << harbell.whereItIs();
    EXPECT_TRUE (harbell.log().contains ("Shutdown complete")) << harbell.log();
}
} // namespace

TEST (HarbellInstall, TheInstalledProgramFindsItsPageAndHasAValidDesktopEntry)
{
    const auto prefix = harbell::test::makeTempFolder ("install").getChildFile ("prefix");
    juce::String output;
    ASSERT_EQ (
        runProgram ({ CMAKE_COMMAND, "--install", HARBELL_BUILD_DIR, "--prefix", prefix.getFullPathName() }, output), 0)
        << output;

    const auto privateFolder = prefix.getChildFile (HARBELL_INSTALL_LIBDIR "/harbell/bin");
    const auto launcher = prefix.getChildFile ("bin/harbell");
    for (const auto& file :
         { launcher, privateFolder.getChildFile ("harbell"), privateFolder.getChildFile ("index.html"),
           privateFolder.getChildFile ("eq-presets/01 Flat.ke2"),
           prefix.getChildFile (HARBELL_INSTALL_LIBDIR "/libVeloraPlayer_sdk_TAVO.so.1"),
           prefix.getChildFile ("share/applications/harbell.desktop") })
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_EQ (::access (launcher.getFullPathName().toRawUTF8(), X_OK), 0);
    const auto icon =
        juce::ImageFileFormat::loadFrom (prefix.getChildFile ("share/icons/hicolor/512x512/apps/harbell.png"));
    EXPECT_TRUE (icon.isValid() && icon.getWidth() == 512 && icon.getHeight() == 512)
        << "the icon's size must match its folder";

    // Tests and benchmarks stay in the build tree.
    for (const auto& entry : juce::RangedDirectoryIterator (prefix, true, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        EXPECT_FALSE (name.endsWith ("_tests") || name.startsWith ("bench_") || name.startsWith ("sdk_") ||
                      name.startsWith ("fuzz_"))
            << entry.getFile().getFullPathName();
    }

    // The desktop entry passes the standard check and starts the installed launcher.
    const auto entry = prefix.getChildFile ("share/applications/harbell.desktop");
    EXPECT_EQ (runProgram ({ "desktop-file-validate", entry.getFullPathName() }, output), 0) << output;
    EXPECT_TRUE (output.trim().isEmpty()) << output;
    EXPECT_TRUE (entry.loadFileAsString().contains ("\nExec=" + launcher.getFullPathName() + "\n"))
        << entry.loadFileAsString();

    // -c through the launcher: up without a window, then a clean quit.
    {
        HarbellProcess harbell (harbell::test::makeTempFolder ("home"), { "-c" }, {}, launcher);
        ASSERT_TRUE (harbell.waitForLog ("Start-up complete", kStartTimeoutMs)) << harbell.log() << harbell.whereItIs();
        quitAndExpectCleanEnd (harbell);
    }

    // With its window (this test runs under a virtual display): the installed page is the one
    // shown, from beside the installed program.
    {
        HarbellProcess harbell (
            harbell::test::makeTempFolder ("home"), {},
            { { "HARBELL_VIRTUAL_RATES", "44100,48000" }, { "HARBELL_VIRTUAL_PACING", "realtime" } }, launcher);
        const auto page = juce::URL (privateFolder.getChildFile ("index.html")).toString (false);
        EXPECT_TRUE (harbell.waitForLog ("Page finished loading: " + page, kStartTimeoutMs))
            << page << "\n"
            << harbell.log() << harbell.whereItIs();
        quitAndExpectCleanEnd (harbell);
    }
}
