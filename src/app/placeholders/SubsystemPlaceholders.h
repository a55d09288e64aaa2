#pragma once

// Stand-ins for the subsystems the shell starts before they are built: the remote-control
// bridge. It offers the calls the shell makes and only logs them, so the start-up and quit orders stay as
// they will be once the real subsystems replace these.

#include <juce_events/juce_events.h>

#include <atomic>

class CMirelProcessor;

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
