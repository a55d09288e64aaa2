#include "app/VeloraForTavoApplication.h"

#include <csignal>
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

    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
