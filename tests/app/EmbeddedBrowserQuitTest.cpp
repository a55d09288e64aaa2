// The embedded browser let go after the message loop has ended, as the quit does when the display
// went away.

#include "HarbellTestSupport.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
/** The id of this process's thread of that name, or -1. */
int threadNamed (const juce::String& name)
{
    for (const auto& entry :
         juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        if (entry.getFile().getChildFile ("comm").loadFileAsString().trim() == name)
            return entry.getFile().getFileName().getIntValue();
    return -1;
}

/** The browser's thread has handed a page event to the message thread and waits for it there. The
    message loop is never run again, as after the display went away; the browser is deleted. Ends
    the process with 0 when the deletion came back. */
[[noreturn]] void deleteTheBrowserWhileAnEventWaitsForTheMessageThread()
{
    const auto page = harbell::test::makeTempFolder ("page").getChildFile ("page.html");
    if (! page.replaceWithText ("<html><body>page</body></html>"))
        std::_Exit (2);

    std::atomic<bool> deleted{ false };
    // The ceiling only for a deletion that never comes back.
    std::thread watchdog (
        [&deleted]
        {
            for (int waited = 0; waited < 60000 && ! deleted.load(); waited += 50)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            if (! deleted.load())
                std::_Exit (7);
        });
    watchdog.detach();

    auto browser = std::make_unique<juce::WebBrowserComponent>();
    browser->goToURL (juce::URL (page).toString (false));

    // The helper's first event (the page's load to allow, or its end) reaches the browser's thread,
    // which posts it and waits; the loop that would deliver it does not run.
    // Seen twice in a row: a brief wait on a lock of the allocator does not count.
    int seen = 0;
    for (int waited = 0; waited < 30000 && seen < 2; waited += 10)
    {
        const int tid = threadNamed ("Webview");
        seen = tid > 0 && harbell::test::waitsOnFutex (tid) ? seen + 1 : 0;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    if (seen < 2)
        std::_Exit (3);

    browser.reset();
    deleted = true;
    std::_Exit (0);
}
} // namespace

TEST (EmbeddedBrowser, DeletedAfterTheMessageLoopEndedWhileAPageEventWaitsForItLetsItsThreadGo)
{
    // The browser's thread waited for ever for the message thread to take its event, and the
    // deletion waited for ever for that thread: the quit after a lost display never ended.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (deleteTheBrowserWhileAnEventWaitsForTheMessageThread(), ::testing::ExitedWithCode (0), "");
}
