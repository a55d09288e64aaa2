#pragma once

// Stand-ins for the subsystems the shell starts before they are built: the music library and the
// artwork cache. Each
// offers the calls the shell makes and only logs them, so the start-up and quit orders stay as
// they will be once the real subsystems replace these.

#include <juce_events/juce_events.h>

#include <atomic>

class CMirelProcessor;

//==============================================================================
class VLXPlaylistManager : public juce::ChangeBroadcaster
{
public:
    VLXPlaylistManager() = default;

    void initialise (bool);
    void loadLibrary();
    void setFilePlayerProcessor (CMirelProcessor* processor, int);
    void cancelLoading (const juce::String& source);
    void saveLibrary (bool withProgressWindow);
    void saveLibraryNow (const juce::String& source, bool bySource);
    void shutdown (const juce::String& source, bool save);
    void importITunesLibrary();
    bool isWorking() const { return false; }
    bool isBusy() const { return false; }

    /** True while any of the three change markers is set. */
    bool hasUnsavedChanges() const { return m_libraryChanged != 0 || m_playlistsChanged != 0 || m_streamingChanged; }

    int m_libraryChanged = 0;
    int m_playlistsChanged = 0;
    bool m_streamingChanged = false;

    CMirelProcessor* getFilePlayerProcessor() const { return m_filePlayer; }
    int getSaveCount() const { return m_saves; }

private:
    CMirelProcessor* m_filePlayer = nullptr;
    int m_saves = 0;
};

//==============================================================================
class VLXArtworkManager
{
public:
    void startLoading();
    void shutdown();
};
