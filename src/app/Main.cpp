#include "app/DisplayHandOver.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

namespace
{
extern "C" void endBrowserHelper (int)
{
    _exit (0);
}
} // namespace

// JUCE's own main, which also runs the embedded browser's helper process when the program is
// started again as that child. The helper ends with a normal exit when it is terminated: JUCE's
// parent side waits for the helper to exit normally and would otherwise wait for ever (spinning)
// on a helper that a slow quit left to its SIGTERM.
extern "C" int main (int argc, char* argv[])
{
    const bool browserHelper = argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0;
    if (browserHelper)
        std::signal (SIGTERM, endBrowserHelper);

    // Started by the run command before its virtual display was up: the display is known now.
    if (takeDisplayFromRunCommand (30000) == DisplayHandOver::failed)
    {
        std::fprintf (stderr, "harbell: the virtual display did not start\n");
        return 1;
    }

    // Blocks of hundreds of KB (the REST service's answers that carry a picture, a decoded image)
    // come and go on many threads. With the allocator's own thresholds, which follow the largest
    // block freed so far, every thread's arena kept up to twice that at its top for good, where
    // malloc_trim does not reach (a burst of picture answers on the HTTP library's 40 threads left
    // harbell 60 MB larger; fixed thresholds, 2 MB): large blocks are mapped and given back when
    // freed, and an arena's free top beyond this goes back at once.
    mallopt (M_MMAP_THRESHOLD, 256 * 1024);
    mallopt (M_TRIM_THRESHOLD, 256 * 1024);

    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    const int result = juce::JUCEApplicationBase::main (argc, (const char**) argv);

    // Once JUCE's main is back, what the user keeps is on disk: the quit saved the library, the
    // shutdown the settings and the download queue. What exit() would run next is the C++ run
    // time's teardown, which joins the HTTP library's threads: those may still be inside requests
    // the REST service gave up on at its close (a large body being read), and it waited for them,
    // seconds under load. The process ends here instead, with the settings' latest changes
    // written (as their own handler at exit would) and the standard streams flushed. The browser
    // helper has nothing to keep: its parent waits for it to end.
    if (! browserHelper)
        CAppSettings::getInstance()->saveIfNeeded();
    std::fflush (nullptr);
    std::_Exit (result);
}
