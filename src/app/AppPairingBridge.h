#pragma once

#include "app/VLXPairingComponent.h"
#include "remote/RemoteRequestGate.h"

#include "VeloraRemoteSDK.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class VeloraRemoteManager;

/** The pairing panel's bridge over the remote manager and the REST service's remote clients.

    A remote app that announces itself (GET "authenticate" with its code and name) waits in the
    service's one list of remotes; the panel and the page show that list and pair only what it
    holds, so what the user sees is what is paired. The user pairs a remote by typing the code the
    app shows; when several addresses wait with that code, the user picks the one whose address is
    theirs. Pairing keeps the code and the remote's name in the first free slot of the settings
    (two places) and admits that remote, by its address, through the service, which tells the
    remote manager (it then broadcasts). Unpairing, or the remote leaving, disconnects the client
    and frees its slot. A code that no waiting remote has fails, and the panel is told so.

    Made and used on the message thread; the service's events arrive on its request threads.
    Must go before the remote manager it was made with. */
class AppPairingBridge : public VLXPairingBridge, private juce::ChangeListener, private IVeloraRemoteServiceListener
{
public:
    /** onRemoteWaiting, when given, runs on the service's request thread when a new remote asks
        to be paired (after the service lists it): the owner brings the panel forward. Once per
        remote, and once for a burst: not again until no new remote has asked for kQuietPeriod, so
        a flood of announcements brings the window forward once. */
    explicit AppPairingBridge (VeloraRemoteManager& manager, std::function<void()> onRemoteWaiting = {});
    ~AppPairingBridge() override;

    static constexpr std::chrono::seconds kQuietPeriod{ 60 };

    void pairWithCode (int code, const juce::String& address = {}) override;
    void unpair (int code) override;
    bool lastAuthenticationSucceeded() const override { return m_lastResult.load(); }
    /** Always 0: the code is what proves that the user sees both screens, so it is never filled
        in from the remote's own announcement. */
    int pendingPairingCode (int) const override { return 0; }

    /** The remotes of the code last typed, when several addresses wait with it, as long as the
        service still lists them. */
    std::vector<Choice> remotesToPickFrom() const override;
    /** The service's list, as it stands now. */
    std::vector<Remote> remotes() const override;
    void dismiss (const juce::String& address, const juce::String& name) override;
    int waitingBeyondListed() const override;
    void dismissAddress (const juce::String& address) override;

    /** True when both places for paired remotes are taken. */
    static bool placesTaken();

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override { sendChangeMessage(); }
    /** Pairs the waiting remote with the code (from the address, when one is picked); true when it
        did. A code that several addresses announced pairs none unless one is picked: they are
        offered to pick from. */
    bool pair (int code, const juce::String& address);
    /** Empties the settings slot that holds the code; true when one did. */
    static bool freeSlotOf (int code);
    std::vector<RemoteEntry> serviceRemotes() const;

    // IVeloraRemoteServiceListener (request threads, or the thread that admits or drops a client)
    void onServicePublishSuccess (int&) override {}
    void onServicePublishError() override {}
    void onAuthenticationRequest (ConnectionData&) override {}
    void onAuthenticationRequestFrom (ConnectionData& connection, const char*& address) override;
    void onClientDisconnected (int& code) override;
    void onAuthenticationStatus (int& code, bool& authenticated) override;
    void onPairingCodeEntered (int& code, const char*& address, bool& paired) override;
    void onPairingPlacesRequested (bool& full) override;

    VeloraRemoteManager& m_manager;
    IVeloraRemoteCoordinator* m_coordinator = nullptr;
    RemoteRequestGate m_gate; // the service's events against this bridge's destruction
    std::mutex m_pairing;     // the window and the page may pair at once: one takes a slot at a time
    mutable std::mutex m_lock;
    std::vector<Choice> m_choices; // the remotes of the code last typed, when it was several's
    int m_choicesCode = 0;         // that code
    // When a new remote last asked; the window came forward for the burst it began.
    std::optional<std::chrono::steady_clock::time_point> m_lastNewRemote;
    std::atomic<bool> m_lastResult{ false };
    const std::function<void()> m_onRemoteWaiting;

    JUCE_DECLARE_NON_COPYABLE (AppPairingBridge)
};

/** The pairing panel with its bridge over the remote manager, ready to be shown; the bridge
    outlives the panel inside it. The bridge listens from the start; the panel is made when it is
    first asked for (shown): its code field, like every text editor, makes the desktop poll the
    pointer's position ten times a second for as long as it exists, which an idle program with its
    pairing window never opened need not pay. */
class AppPairingPanel : public juce::Component
{
public:
    explicit AppPairingPanel (VeloraRemoteManager& manager, std::function<void()> onRemoteWaiting = {});

    void resized() override;

    AppPairingBridge& getBridge() { return m_bridge; }
    VLXPairingComponent& getPanel();

private:
    AppPairingBridge m_bridge;
    std::unique_ptr<VLXPairingComponent> m_panel;
};
