/*
 * Keeps one process-wide atomic pointer per service, so a pointer set on one thread is read whole
 * on another. Storing a new pointer neither deletes the old object nor keeps the new one alive.
 */
#include "CCoreServices.h"

#include <atomic>

namespace
{
std::atomic<CAudioFileProbe*> gAudioFileProbe{ nullptr };
std::atomic<CLibraryProgress*> gLibraryProgress{ nullptr };
std::atomic<CQuitState*> gQuitState{ nullptr };
} // namespace

namespace CCoreServices
{
void setAudioFileProbe (CAudioFileProbe* probe)
{
    gAudioFileProbe.store (probe);
}
CAudioFileProbe* getAudioFileProbe()
{
    return gAudioFileProbe.load();
}

void setLibraryProgress (CLibraryProgress* progress)
{
    gLibraryProgress.store (progress);
}
CLibraryProgress* getLibraryProgress()
{
    return gLibraryProgress.load();
}

void setQuitState (CQuitState* quitState)
{
    gQuitState.store (quitState);
}
CQuitState* getQuitState()
{
    return gQuitState.load();
}

bool isQuitting()
{
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the registration in between.
    auto* state = gQuitState.load();
    return state != nullptr && state->isQuitting();
}
} // namespace CCoreServices
