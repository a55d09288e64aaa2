#include "app/DisplayHandOver.h"
#include "app/VeloraForTavoApplication.h"

#include <csignal>
#include <cstdio>
#include <cstring>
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
    if (argc >= 2 && std::strcmp (argv[1], "--juce-gtkwebkitfork-child") == 0)
        std::signal (SIGTERM, endBrowserHelper);

    // Started by the run command before its virtual display was up: the display is known now.
    if (takeDisplayFromRunCommand (30000) == DisplayHandOver::failed)
    {
        std::fprintf (stderr, "harbell: the virtual display did not start\n");
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
