#include "app/VLXPairingComponent.h"

#include "app/CommandIds.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "dsp/ui/EditorImages.h"

#include <map>

using namespace juce;

namespace
{
constexpr int kRowHeight = 28;
constexpr int kRefreshMs = 1000;
const Colour kTextColour (0xff60b0e1);

/** How a remote is named to the user: its name ("A remote" when it gave none) and its address. */
String remoteLabel (const VLXPairingBridge::Remote& remote)
{
    return (remote.name.isEmpty() ? String ("A remote") : remote.name) + " (" + remote.address + ")";
}
} // namespace

/** One remote of the list: its name and address, whether it is paired, and what the user can do
    with it (disconnect a paired one, turn a waiting one away). */
class VLXPairingComponent::Row : public Component
{
public:
    Row (const VLXPairingBridge::Remote& remote, std::function<void()> act)
    {
        text.setText (remoteLabel (remote) + (remote.paired ? " - paired" : " - asks to be paired"),
                      dontSendNotification);
        text.setFont (Font (14.0f));
        text.setMinimumHorizontalScale (0.7f);
        text.setColour (Label::textColourId, remote.paired ? Colours::white : Colour (0xffbcbcbc));
        button.setButtonText (remote.paired ? "Disconnect" : "Turn away");
        button.setTooltip (remote.paired ? "Disconnect from Remote" : "Turn this remote away");
        button.onClick = std::move (act);
        addAndMakeVisible (text);
        addAndMakeVisible (button);
    }

    void resized() override
    {
        auto area = getLocalBounds().reduced (0, 2);
        button.setBounds (area.removeFromRight (96));
        text.setBounds (area.withTrimmedRight (6));
    }

    Label text;
    TextButton button;
};

VLXPairingComponent::VLXPairingComponent (VLXPairingBridge* bridge) : m_bridge (bridge)
{
    m_pair.setImages (false, true, true, EditorImages::lampButton (false), 1.0f, Colour(),
                      EditorImages::lampButton (true), 0.959f, Colour(), EditorImages::lampButton (true), 1.0f,
                      Colour());
    m_pair.addListener (this);
    m_pair.setTooltip ("Pair");
    m_pair.addShortcut (KeyPress (KeyPress::returnKey));
    m_pair.setWantsKeyboardFocus (false);

    m_group.setColour (GroupComponent::outlineColourId, Colour (0x66cdcdcd));
    m_group.setColour (GroupComponent::textColourId, Colours::white);
    for (auto* l : { &m_status, &m_message })
    {
        l->setFont (Font (15.0f));
        l->setJustificationType (Justification::centred);
        l->setEditable (false, false, false);
        l->setMinimumHorizontalScale (0.7f);
    }
    m_message.setColour (Label::textColourId, kTextColour);
    m_crowded.setFont (Font (13.0f));
    m_crowded.setJustificationType (Justification::centred);
    m_crowded.setMinimumHorizontalScale (0.6f);
    m_crowded.setColour (Label::textColourId, Colour (0xffe0b050));

    m_code.setMultiLine (false);
    m_code.setReturnKeyStartsNewLine (false);
    m_code.setScrollbarsShown (false);
    m_code.setCaretVisible (false);
    m_code.setPopupMenuEnabled (false);
    m_code.setColour (TextEditor::textColourId, Colours::black);
    m_code.setColour (TextEditor::backgroundColourId, Colours::white);
    m_code.setColour (TextEditor::highlightColourId, Colour (0x40e5e5f3));
    m_code.setColour (TextEditor::outlineColourId, Colour (0x00050505));
    m_code.setFont (Font (24.0f));
    m_code.setJustification (Justification::centred);
    m_code.setTextToShowWhenEmpty ("code", Colours::grey);
    m_code.addListener (this);

    m_back.setImages (false, true, true, EditorImages::backArrow(), 1.0f, Colour(), Image(), 1.0f, Colour(),
                      EditorImages::backArrow(), 1.0f, Colour());
    m_back.addListener (this);
    m_title.setFont (Font ("Helvetica Neue LT Std", 14.0f, Font::plain));
    m_title.setJustificationType (Justification::centredLeft);
    m_title.setColour (Label::textColourId, Colours::white);
    m_autoConnectToggle.setColour (ToggleButton::textColourId, Colour (0xffbcbcbc));
    m_autoConnectToggle.addListener (this);

    m_list.setViewedComponent (&m_listContent, false);
    m_list.setScrollBarsShown (true, false);

    for (Component* c : std::initializer_list<Component*>{ &m_group, &m_pair, &m_status, &m_message, &m_code, &m_back,
                                                           &m_title, &m_autoConnectToggle, &m_list, &m_crowded })
        addAndMakeVisible (c);
    // The toggle's inversion does not last (the stored setting decides) and the back button leads
    // nowhere in a window of the panel's own: both are kept, out of sight.
    m_autoConnectToggle.setVisible (false);
    m_back.setVisible (false);

    setSize (480, 355);
    m_message.setText ({}, dontSendNotification);
    if (m_bridge != nullptr)
        m_bridge->addChangeListener (this);
    updateState();
}

void VLXPairingComponent::visibilityChanged()
{
    focusCodeWhenShown();
}

void VLXPairingComponent::parentHierarchyChanged()
{
    focusCodeWhenShown();
}

void VLXPairingComponent::focusCodeWhenShown()
{
    // Focus can only go to a component on screen: asked for earlier (while the panel is being
    // built), it is lost, and the typed code goes nowhere.
    if (isShowing() && m_code.isVisible() && ! m_code.hasKeyboardFocus (false))
        m_code.grabKeyboardFocus();
}

VLXPairingComponent::~VLXPairingComponent()
{
    stopTimer();
    if (m_bridge != nullptr)
        m_bridge->removeChangeListener (this);
    m_code.removeListener (this);
}

bool VLXPairingComponent::showRemotes()
{
    auto remotes = m_bridge == nullptr ? std::vector<VLXPairingBridge::Remote>() : m_bridge->remotes();
    auto* settings = CAppSettings::getInstance();
    m_autoConnect = settings->getRemoteAutoConnect() != 0;

    // The names shown are the ones the bridge lists now, never a slot's stored name: a name the
    // service no longer holds (a remote gone, a slot of an earlier run) is not shown.
    StringArray paired;
    for (const auto& remote : remotes)
        if (remote.paired)
            paired.add (remote.name.isEmpty() ? remote.address : remote.name);
    m_connectedView = ! paired.isEmpty() && ! m_autoConnect;
    m_status.setColour (Label::textColourId, kTextColour);
    m_status.setText (m_connectedView ? "Connected to " + paired.joinIntoString (", and ")
                                      : String ("Launch iOS app and check the 4 digit code."),
                      dontSendNotification);

    // A code can be typed whenever one of the two places is free, also while a remote is paired.
    const bool placeFree = settings->getRemoteCode (0) == 0 || settings->getRemoteCode (1) == 0;
    m_code.setVisible (placeFree);
    m_pair.setVisible (placeFree);
    if (! placeFree)
        m_code.setText ({}, false);

    // More remotes wait than are listed: strangers are crowding the list. The user's remote is
    // paired by its code all the same.
    const int beyond = m_bridge == nullptr ? 0 : m_bridge->waitingBeyondListed();
    const bool crowdingChanged = (beyond > 0) != (m_beyondListed > 0);
    m_beyondListed = beyond;
    m_crowded.setText (beyond > 0
                           ? String (beyond) + (beyond == 1 ? " more waiting remote is" : " more waiting remotes are") +
                                 " not listed: strangers are crowding the list. Type your remote's code."
                           : String(),
                       dontSendNotification);
    if (crowdingChanged)
        resized();

    if (remotes == m_shown)
        return false;
    m_shown = std::move (remotes);
    m_rows.clear();
    m_addressButtons.clear();
    // An address that shows several waiting remotes (a device announcing code after code) is
    // turned away whole with one button.
    std::map<String, int> perAddress;
    for (const auto& remote : m_shown)
        if (! remote.paired)
            ++perAddress[remote.address];
    for (const auto& [address, count] : perAddress)
    {
        if (count < 2)
            continue;
        auto* away = m_addressButtons.add (
            std::make_unique<TextButton> ("Turn away all " + String (count) + " from " + address));
        away->setTooltip ("Turn away every remote of " + address);
        away->onClick = [this, address = address]
        {
            if (m_bridge != nullptr)
                m_bridge->dismissAddress (address);
        };
        m_listContent.addAndMakeVisible (away);
    }
    for (const auto& remote : m_shown)
    {
        const auto shown = remote;
        auto* row = m_rows.add (std::make_unique<Row> (remote,
                                                       [this, shown]
                                                       {
                                                           if (m_bridge == nullptr)
                                                               return;
                                                           if (shown.paired)
                                                               m_bridge->unpair (shown.code);
                                                           else
                                                               m_bridge->dismiss (shown.address, shown.name);
                                                       }));
        m_listContent.addAndMakeVisible (row);
    }
    layOutList();
    return true;
}

void VLXPairingComponent::updateState()
{
    m_message.setColour (Label::textColourId, kTextColour);
    showRemotes();
    if (m_connectedView)
        m_message.setText ("Click on Disconnect to close connection or change devices", dontSendNotification);
    else
        m_message.setText (" Remote automatically connects", dontSendNotification);
    // What the user is typing stays: the panel is brought up to date whenever a remote announces
    // itself.
    const int code1 = CAppSettings::getInstance()->getRemoteCode (0);
    const int code2 = CAppSettings::getInstance()->getRemoteCode (1);
    const int pending = m_bridge == nullptr ? 0 : m_bridge->pendingPairingCode (code1 != 0 && code2 == 0 ? 1 : 0);
    if (pending != 0 && m_code.isVisible())
        m_code.setText (String (pending), false);
    // The list is asked again while the panel is on screen (the timer stops itself once it is not).
    if (m_bridge != nullptr && ! isTimerRunning())
        startTimer (kRefreshMs);
}

void VLXPairingComponent::timerCallback()
{
    if (! isShowing())
    {
        stopTimer();
        return;
    }
    if (showRemotes())
        showPicks();
}

void VLXPairingComponent::pairWithEnteredCode()
{
    m_pairingRequested = false;
    auto* settings = CAppSettings::getInstance();
    if (m_bridge == nullptr || (settings->getRemoteCode (0) != 0 && settings->getRemoteCode (1) != 0))
        return;
    // The field is emptied once a code is handed over: Return pressed after the fourth digit (the
    // pair button's shortcut) finds nothing to pair, and leaves the outcome shown, and the remotes
    // to pick from when two show the code, as they are. Anything typed is handed over (letters as
    // 0, which no remote shows, so the user is told the code is invalid).
    if (m_code.getText().trim().isEmpty())
        return;
    const int code = m_code.getText().initialSectionContainingOnly ("0123456789").getIntValue();
    m_message.setText ("Pairing...", dontSendNotification);
    m_pickCode = code;
    m_bridge->pairWithCode (code);
    m_pairingRequested = true;
}

void VLXPairingComponent::showPicks()
{
    m_picks.clear();
    const auto choices = m_bridge == nullptr ? std::vector<VLXPairingBridge::Choice>() : m_bridge->remotesToPickFrom();
    for (const auto& choice : choices)
    {
        auto* pick = m_picks.add (std::make_unique<TextButton> (remoteLabel ({ choice.name, choice.address })));
        pick->setTooltip ("Pair the remote at " + choice.address);
        const String address = choice.address;
        const int code = m_pickCode;
        pick->onClick = [this, code, address]
        {
            m_message.setText ("Pairing...", dontSendNotification);
            m_pairingRequested = true;
            if (m_bridge != nullptr)
                m_bridge->pairWithCode (code, address);
        };
        m_listContent.addAndMakeVisible (pick);
    }
    if (! choices.empty())
        m_message.setText ("Two remotes show this code: pick the one whose address is yours", dontSendNotification);
    layOutList();
}

juce::Label& VLXPairingComponent::getRowText (int index)
{
    return m_rows[index]->text;
}

juce::TextButton& VLXPairingComponent::getRowButton (int index)
{
    return m_rows[index]->button;
}

void VLXPairingComponent::disconnectRemote (int slot)
{
    if (m_bridge != nullptr && (slot == 0 || slot == 1))
        m_bridge->unpair (CAppSettings::getInstance()->getRemoteCode (slot));
    m_code.setText ({}, false);
}

void VLXPairingComponent::changeListenerCallback (ChangeBroadcaster*)
{
    updateState();
    if (m_bridge != nullptr)
    {
        if (m_bridge->lastAuthenticationSucceeded())
        {
            debugTrace ("XB: Pairing succesful");
            m_message.setText ("Click on Disconnect to close connection", dontSendNotification);
        }
        else
        {
            debugTrace ("XB: Pairing error result: %d", 0);
            m_message.setText (m_pairingRequested ? "Invalid Code" : String(), dontSendNotification);
        }
        // The picks replace "Invalid Code" when the code typed is several remotes'.
        showPicks();
        // The code handed over is done with (paired, wrong, or offered to pick from): the field
        // is ready for the next one.
        if (m_pairingRequested)
            m_code.setText ({}, false);
    }
    m_pairingRequested = false;
}

void VLXPairingComponent::textEditorTextChanged (TextEditor& editor)
{
    if (editor.getText().length() == 4)
        pairWithEnteredCode();
}

void VLXPairingComponent::buttonClicked (Button* button)
{
    if (button == &m_pair)
        pairWithEnteredCode();
    else if (button == &m_autoConnectToggle)
    {
        m_autoConnect = ! m_autoConnect;
        updateState();
        resized();
    }
    else if (button == &m_back)
    {
        if (auto* app = getApp())
            app->invokeCommand (kCmdLibrary, 0);
    }
}

void VLXPairingComponent::resized()
{
    // Laid out from the panel's own size, so that every control lies inside it in whatever
    // window it is shown.
    auto area = getLocalBounds().reduced (8);
    auto top = area.removeFromTop (22);
    m_title.setBounds (top.withTrimmedLeft (8).withTrimmedRight (120));
    m_group.setBounds (area);

    auto inner = area.reduced (12).withTrimmedTop (10);
    m_status.setBounds (inner.removeFromTop (24));
    inner.removeFromTop (4);
    auto entry = inner.removeFromTop (40);
    constexpr int codeWidth = 120, pairSize = 40, gap = 10;
    const int left = entry.getCentreX() - (codeWidth + gap + pairSize) / 2;
    m_code.setBounds (left, entry.getY() + 2, codeWidth, 36);
    m_pair.setBounds (left + codeWidth + gap, entry.getY(), pairSize, pairSize);
    inner.removeFromTop (4);
    m_message.setBounds (inner.removeFromTop (24));
    m_crowded.setBounds (m_beyondListed > 0 ? inner.removeFromTop (20) : Rectangle<int>());
    inner.removeFromTop (6);
    m_list.setBounds (inner);
    m_back.setBounds (inner.getX(), inner.getBottom() - 22, 77, 22);
    m_autoConnectToggle.setBounds (inner.getRight() - 150, inner.getBottom() - 24, 150, 24);
    layOutList();
}

void VLXPairingComponent::layOutList()
{
    // The width inside the list's scroll bar: nothing is cut off at its right edge, and rows do
    // not move when the bar appears.
    const int width = jmax (0, m_list.getWidth() - m_list.getScrollBarThickness());
    int y = 0;
    for (auto* button : m_picks)
    {
        button->setBounds (0, y + 2, width, kRowHeight - 4);
        y += kRowHeight;
    }
    for (auto* button : m_addressButtons)
    {
        button->setBounds (0, y + 2, width, kRowHeight - 4);
        y += kRowHeight;
    }
    for (auto* row : m_rows)
    {
        row->setBounds (0, y, width, kRowHeight);
        y += kRowHeight;
    }
    m_listContent.setSize (width, y);
}

void VLXPairingComponent::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
    g.drawImageWithin (EditorImages::badge(), getWidth() - 120, 6, 104, 24, RectanglePlacement::centred);
}
