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
constexpr int kSlots = 2;

VLXPairingBridge::Remote shownRemote (const RemoteEntry& entry)
{
    // A waiting remote's code is what the user types: it stays with the service.
    return { remoteText (entry.name.c_str()), remoteText (entry.address.c_str()), entry.paired,
             entry.paired ? entry.code : 0 };
}
} // namespace

AppPairingBridge::AppPairingBridge (VeloraRemoteManager& manager, std::function<void()> onRemoteWaiting)
    : m_manager (manager), m_coordinator (manager.getCoordinator()), m_onRemoteWaiting (std::move (onRemoteWaiting))
{
    // A slot without a code keeps no name: names stored by an earlier run (the codes are cleared
    // at every start) belong to no remote of this one.
    for (int s = 0; s < kSlots; ++s)
        if (CAppSettings::getInstance()->getRemoteCode (s) == 0)
            CAppSettings::getInstance()->setRemoteName (s, {});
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

std::vector<RemoteEntry> AppPairingBridge::serviceRemotes() const
{
    return m_coordinator != nullptr ? m_coordinator->getRemotes() : std::vector<RemoteEntry>();
}

std::vector<VLXPairingBridge::Remote> AppPairingBridge::remotes() const
{
    std::vector<Remote> shown;
    for (const auto& entry : serviceRemotes())
        shown.push_back (shownRemote (entry));
    return shown;
}

void AppPairingBridge::pairWithCode (int code, const juce::String& address)
{
    pair (code, address);
}

std::vector<VLXPairingBridge::Choice> AppPairingBridge::remotesToPickFrom() const
{
    std::vector<Choice> choices;
    int code = 0;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        choices = m_choices;
        code = m_choicesCode;
    }
    if (choices.empty() || m_coordinator == nullptr)
        return choices;
    // A remote turned away or paired meanwhile is offered no more.
    const auto waiting = m_coordinator->getWaitingRemotes (code);
    choices.erase (std::remove_if (choices.begin(), choices.end(),
                                   [&waiting] (const Choice& choice)
                                   {
                                       return std::none_of (waiting.begin(), waiting.end(),
                                                            [&choice] (const RemoteEntry& entry) {
                                                                return remoteText (entry.address.c_str()) ==
                                                                           choice.address &&
                                                                       remoteText (entry.name.c_str()) == choice.name;
                                                            });
                                   }),
                   choices.end());
    return choices;
}

bool AppPairingBridge::pair (int code, const juce::String& address)
{
    const std::lock_guard<std::mutex> pairing (m_pairing);
    auto* settings = CAppSettings::getInstance();
    int slot = -1;
    for (int s = 0; s < kSlots && slot < 0; ++s)
        if (settings->getRemoteCode (s) == 0)
            slot = s;

    // Only a remote the service lets wait with the code now is paired (from the address picked,
    // when one is), listed or not: strangers crowding the list never keep the user's remote out.
    std::vector<RemoteEntry> withCode;
    if (m_coordinator != nullptr && code != 0)
        for (const auto& entry : m_coordinator->getWaitingRemotes (code))
            if (address.isEmpty() || remoteText (entry.address.c_str()) == address)
                withCode.push_back (entry);
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        m_choices.clear();
        m_choicesCode = code;
        if (withCode.size() > 1)
            // Typing the code pairs none of them: the user picks the one whose address is theirs.
            for (const auto& entry : withCode)
                m_choices.push_back ({ remoteText (entry.name.c_str()), remoteText (entry.address.c_str()) });
    }
    if (withCode.size() != 1 || code == 0 || slot < 0 || m_coordinator == nullptr)
    {
        debugTrace ("XB: no remote waits with the code typed");
        m_lastResult = false;
        sendChangeMessage();
        return false;
    }

    // The slot is taken first: the service's answer makes the remote manager look the code up
    // among the slots.
    const auto& remote = withCode.front();
    settings->setRemoteCode (slot, code);
    settings->setRemoteName (slot, remoteText (remote.name.c_str()));
    m_lastResult = true;
    Capabilities capabilities{ kPairedCapabilities };
    m_coordinator->authenticateFrom (code, remote.address.c_str(), JUCE_APPLICATION_NAME_STRING, capabilities);
    sendChangeMessage();
    // The service's answer came back inside authenticateFrom: false when the remote went meanwhile.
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
    m_lastResult = false;
    sendChangeMessage();
}

void AppPairingBridge::dismiss (const juce::String& address, const juce::String& name)
{
    if (m_coordinator == nullptr)
        return;
    // Turned away by the service's own texts, as the user saw them.
    for (const auto& entry : serviceRemotes())
        if (! entry.paired && remoteText (entry.address.c_str()) == address && remoteText (entry.name.c_str()) == name)
            m_coordinator->dismissRemote (entry.address.c_str(), entry.name.c_str());
    sendChangeMessage();
}

int AppPairingBridge::waitingBeyondListed() const
{
    return m_coordinator != nullptr ? m_coordinator->getWaitingBeyondListed() : 0;
}

void AppPairingBridge::dismissAddress (const juce::String& address)
{
    if (m_coordinator != nullptr)
        m_coordinator->dismissAddress (address.toRawUTF8());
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

void AppPairingBridge::onAuthenticationRequestFrom (ConnectionData& connection, const char*&)
{
    RemoteRequestGate::Scope scope (m_gate);
    if (! scope.ok())
        return;
    // The service lists a remote more: the panel shows it.
    sendChangeMessage();
    if (connection.code == 0)
        return;
    // The service tells of each remote once, when it is listed. The window comes forward for one
    // that begins a burst: the ones that follow within the quiet period are listed in it without
    // taking the desktop again and again.
    bool forward = false;
    {
        const std::lock_guard<std::mutex> lock (m_lock);
        const auto now = std::chrono::steady_clock::now();
        forward = ! m_lastNewRemote || now - *m_lastNewRemote >= kQuietPeriod;
        m_lastNewRemote = now;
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
    // A remote that leaves gives its slot up, and the panel lists it no more.
    freeSlotOf (code);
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
