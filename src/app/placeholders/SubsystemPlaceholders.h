#pragma once

// Stand-in for the subsystem the shell starts before it is built: the artwork cache. It
// offers the calls the shell makes and only logs them, so the start-up and quit orders stay as
// they will be once the real subsystems replace these.

#include <juce_events/juce_events.h>

#include <atomic>

class CMirelProcessor;

//==============================================================================
class VLXArtworkManager
{
public:
    void startLoading();
    void shutdown();
};
