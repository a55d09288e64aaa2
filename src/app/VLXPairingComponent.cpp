#include "app/VLXPairingComponent.h"

#include "app/CommandIds.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "dsp/ui/EditorImages.h"

using namespace juce;

VLXPairingComponent::VLXPairingComponent (VLXPairingBridge* bridge) : m_bridge (bridge)
{
    for (auto* b : { &m_disconnect1, &m_disconnect2, &m_pair })
    {
        b->setImages (false, true, true, EditorImages::lampButton (false), 1.0f, Colour(),
                      EditorImages::lampButton (true), 0.959f, Colour(), EditorImages::lampButton (true), 1.0f,
                      Colour());
        b->addListener (this);
    }
    m_disconnect1.setTooltip ("Disconnect from Remote");
    m_disconnect2.setTooltip ("Disconnect from Remote");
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
    }
    m_message.setColour (Label::textColourId, Colour (0xff60b0e1));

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
    m_code.addListener (this);

    m_back.setImages (false, true, true, EditorImages::backArrow(), 1.0f, Colour(), Image(), 1.0f, Colour(),
                      EditorImages::backArrow(), 1.0f, Colour());
    m_back.addListener (this);
    m_title.setFont (Font ("Helvetica Neue LT Std", 14.0f, Font::plain));
    m_title.setJustificationType (Justification::centredLeft);
    m_title.setColour (Label::textColourId, Colours::white);
    m_autoConnectToggle.setColour (ToggleButton::textColourId, Colour (0xffbcbcbc));
    m_autoConnectToggle.addListener (this);

    for (Component* c :
         std::initializer_list<Component*>{ &m_disconnect2, &m_group, &m_pair, &m_status, &m_message, &m_disconnect1,
                                            &m_code, &m_back, &m_title, &m_autoConnectToggle })
        addAndMakeVisible (c);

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
    if (m_bridge != nullptr)
        m_bridge->removeChangeListener (this);
    m_code.removeListener (this);
}

void VLXPairingComponent::updateState()
{
    m_status.setColour (Label::textColourId, Colour (0xff60b0e1));
    m_message.setColour (Label::textColourId, Colour (0xff60b0e1));
    auto* settings = CAppSettings::getInstance();
    const int code1 = settings->getRemoteCode (0), code2 = settings->getRemoteCode (1);
    const String name1 = settings->getRemoteName (0), name2 = settings->getRemoteName (1);
    m_autoConnect = settings->getRemoteAutoConnect() != 0;
    const bool paired = code1 != 0 || code2 != 0;

    m_connectedView = paired && ! m_autoConnect;
    if (m_connectedView)
    {
        String text = "Connected to ";
        if (code1 != 0)
            text += name1;
        if (name2.isNotEmpty())
            // Joined with ", and " only after a first name actually shown.
            text += code1 != 0 && name1.isNotEmpty() && code2 != 0 ? ", and " + name2 : name2;
        m_status.setText (text, dontSendNotification);
        m_message.setText ("Click on Disconnect to close connection or change devices", dontSendNotification);
        m_code.setVisible (false);
        m_pair.setVisible (false);
        m_disconnect1.setVisible (true);
        m_disconnect2.setVisible (name1.isNotEmpty() && name2.isNotEmpty());
    }
    else
    {
        m_message.setText (" Remote automatically connects", dontSendNotification);
        m_status.setText ("Launch iOS app and check the 4 digit code.", dontSendNotification);
        const int pending = m_bridge == nullptr ? 0 : m_bridge->pendingPairingCode (code1 != 0 && code2 == 0 ? 1 : 0);
        m_code.setText (pending != 0 ? String (pending) : String(), false);
        m_code.setVisible (true);
        m_pair.setVisible (true);
        m_disconnect1.setVisible (false);
        m_disconnect2.setVisible (false);
    }
}

void VLXPairingComponent::pairWithEnteredCode()
{
    m_pairingRequested = false;
    auto* settings = CAppSettings::getInstance();
    if (m_bridge == nullptr || (settings->getRemoteCode (0) != 0 && settings->getRemoteCode (1) != 0))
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
        auto* pick = m_picks.add (std::make_unique<TextButton> (
            (choice.name.isEmpty() ? String ("A remote") : choice.name) + " (" + choice.address + ")"));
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
        addAndMakeVisible (pick);
    }
    if (! choices.empty())
        m_message.setText ("Two remotes show this code: pick the one whose address is yours", dontSendNotification);
    resized();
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
    else if (button == &m_disconnect1)
        disconnectRemote (0);
    else if (button == &m_disconnect2)
        disconnectRemote (1);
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
    m_disconnect2.setBounds (394, 159, 64, 64);
    m_group.setBounds (40, 72, 584, 256);
    m_pair.setBounds (393, 160, 64, 64);
    m_status.setBounds (96, 96, 480, 24);
    m_message.setBounds (87, 240, 480, 24);
    m_disconnect1.setBounds (283, 160, 64, 64);
    m_code.setBounds (-1256, 176, 120, 36);
    m_back.setBounds (-144, 328, 77, 22);
    m_title.setBounds (48, 35, 330, 16);
    m_autoConnectToggle.setBounds (-1448, 293, 150, 24);
    for (int i = 0; i < m_picks.size(); ++i)
        m_picks[i]->setBounds (96, 270 + 28 * i, 380, 24);
    m_back.setVisible (false);
    m_autoConnect = CAppSettings::getInstance()->getRemoteAutoConnect() != 0;
    if (! m_connectedView)
    {
        m_pair.setVisible (true);
        m_code.setVisible (true);
    }
    else if (m_autoConnect)
    {
        m_pair.setVisible (false);
        m_code.setVisible (false);
    }
}

void VLXPairingComponent::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
    g.drawImageWithin (EditorImages::badge(), 50, 288, 100, 28, RectanglePlacement::centred);
    g.drawImageWithin (EditorImages::badge(), 1035, 5, 120, 40, RectanglePlacement::centred);
}
