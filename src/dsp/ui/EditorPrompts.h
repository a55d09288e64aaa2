#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The editors' and panels' file choosers and warnings. By default a chooser is JUCE's modal
    file chooser and a warning JUCE's alert window; when HARBELL_AUTO_ANSWER is set (unattended
    runs) nothing is shown, choosers answer "cancelled" and warnings are only traced. The program
    installs a handler that sends warnings through its own prompts; tests install one that
    answers for the user. */
namespace EditorPrompts
{
class Handler
{
public:
    virtual ~Handler() = default;
    virtual void showWarning (const juce::String& title, const juce::String& text) = 0;
    /** The chosen file, or a default juce::File when the user cancelled. */
    virtual juce::File chooseFile (bool forSaving, const juce::String& title, const juce::File& folder,
                                   const juce::String& pattern) = 0;
};

/** JUCE's modal chooser (nothing shown and "cancelled" when HARBELL_AUTO_ANSWER is set). */
juce::File defaultChooseFile (bool forSaving, const juce::String& title, const juce::File& folder,
                              const juce::String& pattern);

/** Installs a handler (not owned); null restores the default. */
void setHandler (Handler* handler);
Handler* getHandler();

void showWarning (const juce::String& title, const juce::String& text);
/** A save dialog that warns before overwriting; a default juce::File when cancelled. */
juce::File chooseFileToSave (const juce::String& title, const juce::File& folder, const juce::String& pattern);
/** An open dialog for an existing file; a default juce::File when cancelled. */
juce::File chooseFileToOpen (const juce::String& title, const juce::File& folder, const juce::String& pattern);
} // namespace EditorPrompts
