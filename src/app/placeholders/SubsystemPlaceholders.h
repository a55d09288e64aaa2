#pragma once

// Stand-ins for the subsystems the shell starts before they are built: the music library and the
// remote-control bridge. Each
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
class VeloraRemoteManager : public juce::ChangeBroadcaster
{
public:
    VeloraRemoteManager();
    ~VeloraRemoteManager() override;

    static VeloraRemoteManager* getInstance();

    int getNumRunningDownloads() const { return 0; }
    /** Tells the page to quit and shuts the REST service down; answers 0. */
    int sendQuit();
    void setNavigation (const juce::String& word);
    juce::String getNavigation() const;
    void chooseFolderToAdd (const juce::String& startFolder, int& result);

    /** The play state the page is to take next time it asks, -1 for none. */
    std::atomic<int> m_playRequest{ -1 };

private:
    void shutdownService();

    juce::String m_navigation;
    mutable juce::CriticalSection m_lock;
    bool m_serviceStarted = false;
};
