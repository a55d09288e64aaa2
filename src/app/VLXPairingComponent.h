#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** What the pairing panel needs of the remote-control bridge; the bridge implements it. */
class VLXPairingBridge : public juce::ChangeBroadcaster
{
public:
    ~VLXPairingBridge() override = default;
    /** Pairs the remote that shows the code; address picks one when several addresses announced
        the code (empty: the code alone, which then pairs none of them). */
    virtual void pairWithCode (int code, const juce::String& address = {}) = 0;
    virtual void unpair (int code) = 0;
    virtual bool lastAuthenticationSucceeded() const = 0;
    /** The code waiting for slot 0 or 1 (0 when none). */
    virtual int pendingPairingCode (int slot) const = 0;
    /** A remote the user picks from: its name and the address it announced itself from. */
    struct Choice
    {
        juce::String name, address;
    };
    /** The remotes that announced the code last typed, when more than one address did: the user
        picks the one whose address is theirs. Empty otherwise. */
    virtual std::vector<Choice> remotesToPickFrom() const { return {}; }
};

/** Pairs a remote-control app: shows which of the two remote slots in the settings are paired,
    takes the 4-digit code the app shows and hands it to the bridge, and disconnects paired
    remotes. Message thread only. */
class VLXPairingComponent : public juce::Component,
                            public juce::TextEditor::Listener,
                            public juce::ChangeListener,
                            public juce::Button::Listener
{
public:
    explicit VLXPairingComponent (VLXPairingBridge* bridge);
    ~VLXPairingComponent() override;

    void updateState();
    void pairWithEnteredCode();
    void disconnectRemote (int slot);

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override { pairWithEnteredCode(); }
    void buttonClicked (juce::Button*) override;
    void resized() override;
    void paint (juce::Graphics&) override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

    bool isConnectedView() const { return m_connectedView; }
    /** One button per remote to pick from (see VLXPairingBridge::remotesToPickFrom). */
    int getNumPickButtons() const { return m_picks.size(); }
    juce::TextButton& getPickButton (int index) { return *m_picks[index]; }
    juce::Label& getStatusLine() { return m_status; }
    juce::Label& getMessageLine() { return m_message; }
    juce::TextEditor& getCodeField() { return m_code; }
    juce::ImageButton& getPairButton() { return m_pair; }
    juce::ImageButton& getDisconnectButton (int slot) { return slot == 0 ? m_disconnect1 : m_disconnect2; }

private:
    /** Puts the caret in the code field once the panel is on screen. */
    void focusCodeWhenShown();
    /** Shows a button for each remote the bridge offers to pick from (none when it offers none). */
    void showPicks();

    VLXPairingBridge* m_bridge;
    bool m_pairingRequested = false;
    bool m_autoConnect = false;
    bool m_connectedView = false;
    juce::ImageButton m_disconnect2{ "new button" };
    juce::GroupComponent m_group{ "new group", "Pair Remote for iPhone or iPad" };
    juce::ImageButton m_pair{ "new button" };
    juce::Label m_status{ "new label", {} };
    juce::Label m_message{ "new label", {} };
    juce::ImageButton m_disconnect1{ "new button" };
    juce::TextEditor m_code{ "new text editor" };
    juce::ImageButton m_back{ "button_Back" };
    juce::Label m_title{ "m_label", "VELORA REMOTE" };
    juce::ToggleButton m_autoConnectToggle{ "Auto Connect" };
    juce::OwnedArray<juce::TextButton> m_picks;
    int m_pickCode = 0; // the code the picks were offered for

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VLXPairingComponent)
};
