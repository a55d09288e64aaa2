// The X headers come in only here: their macros (None, Bool, Status...) would clash elsewhere.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "app/DisplayLoss.h"

#include "core/DebugTrace.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <dlfcn.h>

#include <atomic>

namespace
{
std::atomic<bool> gDisplayLost{ false };

// Called by the X library once the connection is gone (JUCE's own handler has asked the message
// loop to end just before). Returning lets the process go on; the library makes no further
// requests on that connection.
extern "C" void onDisplayLost (::Display*, void*)
{
    gDisplayLost = true;
}
} // namespace

namespace displayloss
{
void watch()
{
    auto* windowSystem = juce::XWindowSystem::getInstance();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    // JUCE loads the X library itself; its exit hook exists from libX11 1.7 on.
    using ExitHandler = void (*) (::Display*, void*);
    using SetExitHandler = void (*) (::Display*, ExitHandler, void*);
    void* library = ::dlopen ("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    auto* setExitHandler =
        library != nullptr ? reinterpret_cast<SetExitHandler> (::dlsym (library, "XSetIOErrorExitHandler")) : nullptr;
    if (setExitHandler == nullptr)
    {
        debugTrace ("Display loss: the X library ends the process itself");
        return;
    }
    setExitHandler (display, onDisplayLost, nullptr);
}

bool wasLost()
{
    return gDisplayLost.load();
}
} // namespace displayloss
