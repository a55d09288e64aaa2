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

void AppPairingBridge::pairWithCode (int code, const juce::String& address)
{
    pair (code, address);
}

std::vector<VLXPairingBridge::Choice> AppPairingBridge::remotesToPickFrom() const
{
    const std::lock_guard<std::mutex> lock (m_lock);
    return m_choices;
}

bool AppPairingBridge::pair (int code, const juce::String& address)
{
    const std::lock_guard<std::mutex> pairing (m_pairing);
    auto* settings = CAppSettings::getInstance();
    int slot = -1;
    for (int s = 0; s < kSlots && slot < 0; ++s)
        if (settings->getRemoteCode (s) == 0)
            slot = s;

    juce::String name, from;
    bool waiting = false;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        m_choices.clear();
        std::vector<Choice> withCode;
        for (const auto& remote : m_waiting)
            if (remote.code == code && (address.isEmpty() || remote.address == address))
                withCode.push_back ({ remote.name, remote.address });
        if (withCode.size() > 1)
            // Typing the code pairs none of them: the user picks the one whose address is theirs.
            m_choices = withCode;
        else if (withCode.size() == 1 && code != 0 && slot >= 0)
        {
            waiting = true;
            name = withCode.front().name;
            from = withCode.front().address;
            // The others that announced the code are not shown any more once it is paired.
            m_waiting.erase (std::remove_if (m_waiting.begin(), m_waiting.end(),
                                             [code] (const WaitingRemote& remote) { return remote.code == code; }),
                             m_waiting.end());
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
    m_coordinator->authenticateFrom (code, from.toRawUTF8(), JUCE_APPLICATION_NAME_STRING, capabilities);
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

void AppPairingBridge::onAuthenticationRequestFrom (ConnectionData& connection, const char*& address)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (! scope.ok() || connection.code == 0)
        return;
    const juce::String from = remoteText (address == nullptr ? "" : address);
    bool forward = false;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        const auto sameRemote = [&] (const WaitingRemote& remote)
        { return remote.code == connection.code && remote.address == from; };
        const bool known = std::any_of (m_waiting.begin(), m_waiting.end(), sameRemote);
        m_waiting.erase (std::remove_if (m_waiting.begin(), m_waiting.end(), sameRemote), m_waiting.end());
        if (m_waiting.size() >= kMaxWaitingRemotes)
            m_waiting.erase (m_waiting.begin());
        m_waiting.push_back ({ connection.code, remoteText (connection.name), from });
        // The window comes forward for a new remote that begins a burst: the ones that follow
        // within the quiet period are listed in it without taking the desktop again and again.
        if (! known)
        {
            const auto now = std::chrono::steady_clock::now();
            forward = ! m_lastNewRemote || now - *m_lastNewRemote >= kQuietPeriod;
            m_lastNewRemote = now;
        }
    }
    if (forward && m_onRemoteWaiting)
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

void AppPairingBridge::onPairingCodeEntered (int& code, const char*& address, bool& paired)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (scope.ok() && pair (code, remoteText (address == nullptr ? "" : address)))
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
