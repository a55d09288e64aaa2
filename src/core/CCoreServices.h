#pragma once

#include <juce_core/juce_core.h>

/* Services that the records of this folder need from subsystems above it. Core only declares them;
   the audio-file loader, the playlist manager and the application object implement them and
   register their object once at start-up (and unregister it with nullptr before they go away).
   With nothing registered a record does without: no probe, no progress, never quitting. */

/** Probes one audio file for its format facts; implemented over the audio-file loader. */
class CAudioFileProbe
{
public:
    /** What the track list asks for: the loader opens the source as for playing it at these
        settings, then reports the source's facts. */
    struct Request
    {
        juce::String path;
        juce::String name;      // the track's title, the loader's name for the source
        int targetRate = 44100; // Hz
        int dsdMode = 0;
        int highestDeviceRate = 96000; // Hz
        double dsdGainDb = 6.0;
    };
    struct Result
    {
        int sampleRate = 0; // Hz, the reader's rate truncated
        int numChannels = 0;
        juce::int64 lengthInSamples = 0;
    };

    virtual ~CAudioFileProbe() = default;
    /** Opens the source and fills result; false when it cannot be opened. Releases what it opened
        before returning. Called on whatever thread fills the track list. */
    virtual bool probeAudioFile (const Request& request, Result& result) = 0;
};

/** The library's progress and status line; implemented by the playlist manager. */
class CLibraryProgress
{
public:
    virtual ~CLibraryProgress() = default;
    /** The library's current progress in percent, with its status text. */
    virtual float getProgress (juce::String& text) = 0;
    /** Stores the busy flag, the progress and the status text ("Complete" empties the shown text).
        Called from the cache saver threads. */
    virtual void setStatus (bool busy, double progress, const juce::String& text) = 0;
};

/** Whether the program is quitting; implemented by the application object (its m_quitting). Long
    work reads it to stop early. */
class CQuitState
{
public:
    virtual ~CQuitState() = default;
    virtual bool isQuitting() const = 0;
};

/** The registry of the services above. Pointers are not owned; each may be read from any thread. */
namespace CCoreServices
{
void setAudioFileProbe (CAudioFileProbe* probe);
CAudioFileProbe* getAudioFileProbe();

void setLibraryProgress (CLibraryProgress* progress);
CLibraryProgress* getLibraryProgress();

void setQuitState (CQuitState* quitState);
CQuitState* getQuitState();

/** True when a quit state is registered and reports that the program is quitting. */
bool isQuitting();
} // namespace CCoreServices
