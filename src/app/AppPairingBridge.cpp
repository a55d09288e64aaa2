#include "app/AppPairingBridge.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "remote/VeloraRemoteListener.h"
#include "remote/VeloraRemoteManager.h"

#include <algorithm>

namespace
{
/** What a paired remote may do: the same bits the service gives a client it has not admitted
    yet (nothing here grants more). */
constexpr int kPairedCapabilities = 11777;
/** Announcements kept at most: as many as the service lets wait, so that a remote's announcement
    is never pushed out by others'; beyond it the oldest go first (those the service forgot). */
constexpr size_t kMaxWaitingRemotes = 32;
constexpr int kSlots = 2;
} // namespace

AppPairingBridge::AppPairingBridge (VeloraRemoteManager& manager, std::function<void()> onRemoteWaiting)
    : m_manager (manager), m_coordinator (manager.getCoordinator()), m_onRemoteWaiting (std::move (onRemoteWaiting))
{
    m_manager.addChangeListener (this);
    if (m_coordinator != nullptr)
        m_coordinator->registerForNotification (static_cast<IVeloraRemoteServiceListener*> (this));
}

AppPairingBridge::~AppPairingBridge()
{
    m_gate.close();
    if (m_coordinator != nullptr)
        m_coordinator->unregisterFromNotification (static_cast<IVeloraRemoteServiceListener*> (this));
    m_gate.waitUntilIdle (-1);
    m_manager.removeChangeListener (this);
}

std::vector<int> AppPairingBridge::getWaitingCodes() const
{
    const std::lock_guard<std::mutex> lock (m_lock);
    std::vector<int> codes;
    for (const auto& remote : m_waiting)
        codes.push_back (remote.code);
    return codes;
}

void AppPairingBridge::pairWithCode (int code)
{
    pair (code);
}

bool AppPairingBridge::pair (int code)
{
    const std::lock_guard<std::mutex> pairing (m_pairing);
    auto* settings = CAppSettings::getInstance();
    int slot = -1;
    for (int s = 0; s < kSlots && slot < 0; ++s)
        if (settings->getRemoteCode (s) == 0)
            slot = s;

    juce::String name;
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        auto it = std::find_if (m_waiting.begin(), m_waiting.end(),
                                [code] (const WaitingRemote& remote) { return remote.code == code; });
        if (it != m_waiting.end() && code != 0 && slot >= 0)
        {
            waiting = true;
            name = it->name;
            m_waiting.erase (it);
        }
    }
    if (! waiting || m_coordinator == nullptr)
    {
        debugTrace ("XB: no remote waits with the code typed");
        m_lastResult = false;
        sendChangeMessage();
        return false;
    }

    // The slot is taken first: the service's answer makes the remote manager look the code up
    // among the slots.
    settings->setRemoteCode (slot, code);
    settings->setRemoteName (slot, name);
    m_lastResult = true;
    Capabilities capabilities{ kPairedCapabilities };
    m_coordinator->authenticate (code, JUCE_APPLICATION_NAME_STRING, capabilities);
    sendChangeMessage();
    // The service's answer came back inside authenticate: false when the remote went meanwhile.
    return m_lastResult.load();
}

void AppPairingBridge::unpair (int code)
{
    // 0 would drop every client.
    if (code == 0)
        return;
    freeSlotOf (code);
    if (m_coordinator != nullptr)
        m_coordinator->disconnect (code);
    sendChangeMessage();
}

bool AppPairingBridge::freeSlotOf (int code)
{
    auto* settings = CAppSettings::getInstance();
    bool freed = false;
    for (int s = 0; s < kSlots; ++s)
        if (settings->getRemoteCode (s) == code)
        {
            settings->setRemoteCode (s, 0);
            settings->setRemoteName (s, {});
            freed = true;
        }
    return freed;
}

void AppPairingBridge::onAuthenticationRequest (ConnectionData& connection)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (! scope.ok() || connection.code == 0)
        return;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        m_waiting.erase (std::remove_if (m_waiting.begin(), m_waiting.end(),
                                         [&] (const WaitingRemote& remote) { return remote.code == connection.code; }),
                         m_waiting.end());
        if (m_waiting.size() >= kMaxWaitingRemotes)
            m_waiting.erase (m_waiting.begin());
        m_waiting.push_back ({ connection.code, remoteText (connection.name) });
    }
    if (m_onRemoteWaiting)
        m_onRemoteWaiting();
}

void AppPairingBridge::onAuthenticationStatus (int& code, bool& authenticated)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (! scope.ok() || authenticated)
        return;
    // The remote went between its announcement and the pairing: the slot is given back.
    m_lastResult = false;
    freeSlotOf (code);
}

void AppPairingBridge::onPairingCodeEntered (int& code, bool& paired)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (scope.ok() && pair (code))
        paired = true;
}

bool AppPairingBridge::placesTaken()
{
    auto* settings = CAppSettings::getInstance();
    for (int s = 0; s < kSlots; ++s)
        if (settings->getRemoteCode (s) == 0)
            return false;
    return true;
}

void AppPairingBridge::onPairingPlacesRequested (bool& full)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (scope.ok())
        full = placesTaken();
}

void AppPairingBridge::onClientDisconnected (int& code)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (! scope.ok() || code == 0)
        return;
    // A remote that leaves gives its slot up.
    if (freeSlotOf (code))
        sendChangeMessage();
}

//==============================================================================
AppPairingPanel::AppPairingPanel (VeloraRemoteManager& manager, std::function<void()> onRemoteWaiting)
    : m_bridge (manager, std::move (onRemoteWaiting))
{
}

VLXPairingComponent& AppPairingPanel::getPanel()
{
    if (m_panel == nullptr)
    {
        m_panel = std::make_unique<VLXPairingComponent> (&m_bridge);
        addAndMakeVisible (*m_panel);
        setSize (m_panel->getWidth(), m_panel->getHeight());
    }
    return *m_panel;
}

void AppPairingPanel::resized()
{
    if (m_panel != nullptr)
        m_panel->setBounds (getLocalBounds());
}
