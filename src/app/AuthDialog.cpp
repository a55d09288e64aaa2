/*
 * Two small forms that hand their outcome back through the modal state. In the login form Return
 * and the Validate button both lead to validate, which calls the validator synchronously, keeps
 * its code in m_resultCode, then either ends the modal state or writes a message into the result
 * label. In the one-line editor Return, Escape and loss of focus all go through finish, which
 * settles the text before hiding the component. Both lay out their children at fixed pixel
 * positions that match the sizes set in their constructors.
 */
#include "app/AuthDialog.h"

#include "dsp/ui/EditorImages.h"

using namespace juce;

AuthDialog::AuthDialog (Validator validator) : m_validator (std::move (validator))
{
    for (auto* editor : { &m_userName, &m_password })
    {
        editor->setMultiLine (false);
        editor->setReturnKeyStartsNewLine (false);
        editor->setReadOnly (false);
        editor->setScrollbarsShown (true);
        editor->setCaretVisible (true);
        editor->setPopupMenuEnabled (true);
        editor->setSelectAllWhenFocused (true);
        editor->setColour (TextEditor::highlightColourId, Colour (0xffbebebe));
        editor->setColour (TextEditor::shadowColourId, Colour (0xffb2b2b2));
        // Keys go first to the listeners of the focused component, so Return reaches the dialog
        // before the editor handles it.
        editor->addKeyListener (this);
        addAndMakeVisible (*editor);
    }
    // The masked editor must not hand its text to the clipboard or a menu.
    m_password.setPopupMenuEnabled (false);

    for (auto* button : { &m_validate, &m_cancel })
    {
        button->setColour (TextButton::buttonColourId, Colour (0xffbebebe));
        // Clicking a button leaves the focus in the editor, so Return keeps working afterwards.
        button->setWantsKeyboardFocus (false);
        button->addListener (this);
        addAndMakeVisible (*button);
    }

    m_result.setFont (Font (15.0f, Font::plain));
    m_result.setJustificationType (Justification::centredLeft);
    m_result.setEditable (false, false, false);
    m_result.setColour (Label::textColourId, Colours::black);
    m_result.setColour (TextEditor::backgroundColourId, Colours::transparentBlack);
    m_result.setInterceptsMouseClicks (false, false);
    addAndMakeVisible (m_result);

    m_picture = EditorImages::badge();
    // Clicks on the bare background pass through, while the editors and buttons still receive
    // theirs.
    setInterceptsMouseClicks (false, true);
    addKeyListener (this);
    setSize (350, 170);
}

AuthDialog::~AuthDialog()
{
    // The editors are members and outlive this body, so they must not keep a pointer to a listener
    // being torn down.
    m_userName.removeKeyListener (this);
    m_password.removeKeyListener (this);
    removeKeyListener (this);
}

void AuthDialog::resized()
{
    m_userName.setBounds (100, 34, 228, 24);
    m_password.setBounds (100, 74, 228, 24);
    m_result.setBounds (101, 106, 224, 24);
    m_cancel.setBounds (127, 137, 96, 24);
    m_validate.setBounds (231, 137, 96, 24);
}

void AuthDialog::paint (Graphics& g)
{
    g.fillAll (Colour (0xffb2b2b2));
    g.setColour (Colours::black);
    g.setFont (Font (15.0f));
    g.drawText ("User name:", 14, 34, 82, 24, Justification::centred, true);
    g.drawText ("Password:", 14, 74, 82, 24, Justification::centred, true);
    g.drawImageWithin (m_picture, 13, 120, 99, 45, RectanglePlacement::centred);
    // A part-transparent veil in the background colour: it spans x -3 to 48 and so dims the left
    // 35 pixels of the picture area, which starts at x 13.
    g.setColour (Colour (0xafb2b2b2));
    g.fillRect (-3, 112, 51, 63);
}

bool AuthDialog::keyPressed (const KeyPress& key)
{
    if (key.isKeyCode (KeyPress::returnKey))
        validate();
    // Leaves the key unconsumed, so a focused editor still gets to handle it.
    return false;
}

bool AuthDialog::keyPressed (const KeyPress& key, Component*)
{
    return keyPressed (key);
}

String AuthDialog::resultText (int code)
{
    switch (code)
    {
        case 12:
            return "Invalid password";
        case 11:
            return "Invalid Username";
        case 6:
            return "Unable to reach server";
        default:
            return "Unknown Error";
    }
}

void AuthDialog::validate()
{
    // The real answer of the login, not a code fixed at construction.
    if (m_validator)
        m_resultCode = m_validator (m_userName.getText(), m_password.getText());
    if (m_resultCode == 0 || m_resultCode == 16)
    {
        // Inside a window it is the parent that runs modally, so the code goes there; without a
        // parent the form ends its own modal state.
        if (auto* parent = getParentComponent())
            parent->exitModalState (m_resultCode);
        else
            exitModalState (m_resultCode);
        return;
    }
    m_result.setText (resultText (m_resultCode), dontSendNotification);
}

void AuthDialog::buttonClicked (Button* button)
{
    if (button == &m_validate)
    {
        // Only a refusal writes the label again, so the dash stays when the code is accepted.
        m_result.setText ("-", sendNotification);
        validate();
    }
    else if (button == &m_cancel)
    {
        // Hands back whatever the last attempt left: 2 when nothing was tried, 12 after a refused
        // password.
        if (auto* parent = getParentComponent())
            parent->exitModalState (m_resultCode);
        else
            exitModalState (m_resultCode);
    }
}

//==============================================================================
CTextEditComp::CTextEditComp (const String& text) : m_text (text)
{
    m_textEdit.setMultiLine (false);
    m_textEdit.setReturnKeyStartsNewLine (false);
    m_textEdit.setReadOnly (false);
    m_textEdit.setScrollbarsShown (true);
    m_textEdit.setCaretVisible (true);
    m_textEdit.setPopupMenuEnabled (true);
    m_textEdit.setColour (TextEditor::backgroundColourId, Colour (0xff575757));
    m_textEdit.setColour (TextEditor::highlightColourId, Colour (0x40ffffff));
    m_textEdit.setColour (TextEditor::outlineColourId, Colour (0x00ffffff));
    m_textEdit.setColour (TextEditor::shadowColourId, Colour (0x38ffffff));
    m_textEdit.setColour (TextEditor::textColourId, Colours::white);
    m_textEdit.setColour (CaretComponent::caretColourId, Colours::white);
    addAndMakeVisible (m_textEdit);
    setSize (300, 20);
    m_textEdit.addListener (this);
    m_textEdit.setText (text, false);
    m_textEdit.selectAll();
    m_textEdit.setFocusContainerType (FocusContainerType::focusContainer);
}

void CTextEditComp::resized()
{
    m_textEdit.setBounds (0, 0, 300, 20);
}

void CTextEditComp::paint (Graphics& g)
{
    g.fillAll (Colours::black);
}

void CTextEditComp::finish (bool keep)
{
    if (keep)
        m_text = m_textEdit.getText();
    // m_text is settled before the modal state ends, so whoever receives the result can read
    // getText at once; after Escape it still holds the constructor's text.
    exitModalState (keep ? 1 : 0);
    setVisible (false);
}

void CTextEditComp::textEditorReturnKeyPressed (TextEditor&)
{
    finish (true);
}

void CTextEditComp::textEditorEscapeKeyPressed (TextEditor&)
{
    finish (false);
}

void CTextEditComp::textEditorFocusLost (TextEditor&)
{
    // Hiding the component in finish also takes the focus away. Without this check an Escape would
    // come back here and be kept as an edit.
    if (isVisible())
        finish (true);
}
