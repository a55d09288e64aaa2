#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A modal login form: user name, password (shown masked), Validate and Cancel, and a line that
    tells the result. Validate and Return ask the validator given to the dialog for a result code
    and show what it means; 0 and 16 end the modal state with that code, Cancel with the last
    code. The password is never shown, traced or kept beyond the editor. */
class AuthDialog : public juce::Component, public juce::KeyListener, public juce::Button::Listener
{
public:
    /** Answers a result code for a user name and password: 0 or 16 accepted, 12 bad password,
        11 bad user name, 6 server unreachable, anything else an unknown error. */
    using Validator = std::function<int (const juce::String& userName, const juce::String& password)>;

    explicit AuthDialog (Validator validator = {});
    ~AuthDialog() override;

    void resized() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress& key) override;
    bool keyPressed (const juce::KeyPress& key, juce::Component*) override;
    void buttonClicked (juce::Button*) override;

    /** Asks the validator and shows or returns its result. */
    void validate();
    /** The text that stands for a result code. */
    static juce::String resultText (int code);

    int getResultCode() const { return m_resultCode; }
    juce::TextEditor& getUserNameEditor() { return m_userName; }
    juce::TextEditor& getPasswordEditor() { return m_password; }
    juce::Label& getResultLabel() { return m_result; }
    juce::TextButton& getValidateButton() { return m_validate; }
    juce::TextButton& getCancelButton() { return m_cancel; }

private:
    int m_resultCode = 2;
    Validator m_validator;
    juce::TextEditor m_userName{ "username" };
    juce::TextButton m_validate{ "Validate" };
    juce::TextButton m_cancel{ "Cancel" };
    juce::TextEditor m_password{ "password", (juce::juce_wchar) 0x25cf };
    juce::Label m_result{ "Result", {} };
    juce::Image m_picture;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AuthDialog)
};

/** A one-line editor shown modally to edit a text: Return or losing the focus keeps the edit
    (modal result 1), Escape drops it (0). */
class CTextEditComp : public juce::Component, public juce::TextEditor::Listener
{
public:
    explicit CTextEditComp (const juce::String& text);

    void resized() override;
    void paint (juce::Graphics&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;
    void textEditorFocusLost (juce::TextEditor&) override;
    void textEditorTextChanged (juce::TextEditor&) override {}

    const juce::String& getText() const { return m_text; }
    juce::TextEditor& getEditor() { return m_textEdit; }

private:
    void finish (bool keep);

    juce::String m_text;
    juce::TextEditor m_textEdit{ "m_textEdit" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CTextEditComp)
};
