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
    /** A remote the user sees: one waiting to be paired or a paired one. The code is a paired
        remote's only (to disconnect it): a waiting remote's is what the user types, never shown. */
    struct Remote
    {
        juce::String name, address;
        bool paired = false;
        int code = 0;

        bool operator== (const Remote& other) const
        {
            return name == other.name && address == other.address && paired == other.paired && code == other.code;
        }
        bool operator!= (const Remote& other) const { return ! operator== (other); }
    };
    /** The remotes the user sees, as the remote service lists them, in the order they announced
        themselves. Asked on the message thread each time the panel is brought up to date. */
    virtual std::vector<Remote> remotes() const { return {}; }
    /** Turns a waiting remote away, as the user picked it (its address and name). */
    virtual void dismiss (const juce::String& address, const juce::String& name) { juce::ignoreUnused (address, name); }
    /** How many waiting remotes remotes() leaves out (it lists those heard from most recently):
        more than none means strangers are crowding the list. */
    virtual int waitingBeyondListed() const { return 0; }
    /** Turns away every waiting remote of an address. */
    virtual void dismissAddress (const juce::String& address) { juce::ignoreUnused (address); }
};

/** Pairs a remote-control app: lists the remotes the bridge lists (those waiting to be paired
    and the paired ones, each by name and address), takes the 4-digit code the app shows and hands
    it to the bridge whenever one of the two places for paired remotes is free, disconnects paired
    remotes and turns waiting ones away. Every control lies inside the panel at any size it is
    given; the list scrolls when it holds more remotes than it shows. While on screen the panel
    asks the bridge again every second, so a remote turned away or forgotten elsewhere goes from
    it too. Message thread only. */
class VLXPairingComponent : public juce::Component,
                            public juce::TextEditor::Listener,
                            public juce::ChangeListener,
                            public juce::Button::Listener,
                            private juce::Timer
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
    /** The remotes shown, one row each, as the bridge last listed them. */
    const std::vector<VLXPairingBridge::Remote>& getShownRemotes() const { return m_shown; }
    /** A row's text ("name (address)" and whether it is paired) and its button: "Disconnect" for
        a paired remote, "Turn away" for a waiting one. */
    juce::Label& getRowText (int index);
    juce::TextButton& getRowButton (int index);
    /** One button per address that shows several waiting remotes, to turn them all away. */
    int getNumAddressButtons() const { return m_addressButtons.size(); }
    juce::TextButton& getAddressButton (int index) { return *m_addressButtons[index]; }
    /** Says how many more remotes wait than are listed (empty while none do). */
    juce::Label& getCrowdedLine() { return m_crowded; }
    /** One button per remote to pick from (see VLXPairingBridge::remotesToPickFrom). */
    int getNumPickButtons() const { return m_picks.size(); }
    juce::TextButton& getPickButton (int index) { return *m_picks[index]; }
    juce::Label& getStatusLine() { return m_status; }
    juce::Label& getMessageLine() { return m_message; }
    juce::TextEditor& getCodeField() { return m_code; }
    juce::ImageButton& getPairButton() { return m_pair; }
    /** The scrolling list that holds the picks and the rows. */
    juce::Viewport& getList() { return m_list; }

private:
    class Row;

    /** Puts the caret in the code field once the panel is on screen. */
    void focusCodeWhenShown();
    /** Shows a button for each remote the bridge offers to pick from (none when it offers none). */
    void showPicks();
    /** Asks the bridge for its remotes and shows them (rows, status line, code field); returns
        whether they changed. */
    bool showRemotes();
    /** Places the picks and the rows inside the list. */
    void layOutList();
    void timerCallback() override;

    VLXPairingBridge* m_bridge;
    bool m_pairingRequested = false;
    bool m_autoConnect = false;
    bool m_connectedView = false;
    juce::GroupComponent m_group{ "new group", "Pair Remote for iPhone or iPad" };
    juce::ImageButton m_pair{ "new button" };
    juce::Label m_status{ "new label", {} };
    juce::Label m_message{ "new label", {} };
    juce::TextEditor m_code{ "new text editor" };
    juce::ImageButton m_back{ "button_Back" };
    juce::Label m_title{ "m_label", "VELORA REMOTE" };
    juce::ToggleButton m_autoConnectToggle{ "Auto Connect" };
    juce::Viewport m_list;
    juce::Component m_listContent;
    std::vector<VLXPairingBridge::Remote> m_shown;
    juce::OwnedArray<Row> m_rows;
    juce::OwnedArray<juce::TextButton> m_addressButtons;
    juce::Label m_crowded{ "crowded", {} };
    int m_beyondListed = 0;
    juce::OwnedArray<juce::TextButton> m_picks;
    int m_pickCode = 0; // the code the picks were offered for

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VLXPairingComponent)
};
