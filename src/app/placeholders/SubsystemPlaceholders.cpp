#include "app/placeholders/SubsystemPlaceholders.h"

#include "core/DebugTrace.h"

#include "VeloraRemoteSDK.h"

//==============================================================================
namespace
{
std::atomic<VeloraRemoteManager*> gRemoteManager{ nullptr };
}

VeloraRemoteManager::VeloraRemoteManager()
{
    // Only the service itself: no listener object answers its requests yet.
    debugTrace ("Placeholder remote: starting the REST service (no requests answered from program state)");
    VeloraRemoteSDK::getVeloraService()->startListening();
    m_serviceStarted = true;
    gRemoteManager = this;
}

VeloraRemoteManager::~VeloraRemoteManager()
{
    // A bridge that goes without the quit (a start-up that never finished) still closes the
    // service it opened, so no listener is left to the process's exit.
    shutdownService();
    gRemoteManager = nullptr;
    debugTrace ("Placeholder remote: deleted");
}

VeloraRemoteManager* VeloraRemoteManager::getInstance()
{
    return gRemoteManager.load();
}

int VeloraRemoteManager::sendQuit()
{
    setNavigation ("quit");
    shutdownService();
    debugTrace ("Placeholder remote: quit sent, REST service shut down");
    return 0;
}

void VeloraRemoteManager::shutdownService()
{
    if (m_serviceStarted)
    {
        m_serviceStarted = false;
        VeloraRemoteSDK::getVeloraService()->shutdown();
    }
}

void VeloraRemoteManager::setNavigation (const juce::String& word)
{
    const juce::ScopedLock sl (m_lock);
    m_navigation = word;
    debugTrace ("Placeholder remote: navigation %s", word.toRawUTF8());
}

juce::String VeloraRemoteManager::getNavigation() const
{
    const juce::ScopedLock sl (m_lock);
    return m_navigation;
}

void VeloraRemoteManager::chooseFolderToAdd (const juce::String&, int& result)
{
    debugTrace ("Placeholder remote: choose folder to add");
    result = 0;
}
