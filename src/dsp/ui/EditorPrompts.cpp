/*
 * Shows the editors' warnings and file choosers, or lets something else answer them. A request is
 * traced first, then goes to the installed handler if there is one, and otherwise to the JUCE
 * dialog, which unattended runs skip. The only shared state is the handler pointer. It is not
 * owned, so whoever installs a handler must replace it or restore null before destroying it.
 */
#include "dsp/ui/EditorPrompts.h"

#include "core/DebugTrace.h"

namespace
{
EditorPrompts::Handler* gHandler = nullptr;

// Anything but whitespace counts, so "0" also turns the dialogs off. The variable is read again at
// each call.
bool unattended()
{
    return juce::SystemStats::getEnvironmentVariable ("HARBELL_AUTO_ANSWER", {}).trim().isNotEmpty();
}

juce::File runChooser (bool forSaving, const juce::String& title, const juce::File& folder, const juce::String& pattern)
{
    debugTrace ("File chooser \"%s\" in %s (%s)", title.toRawUTF8(), folder.getFullPathName().toRawUTF8(),
                pattern.toRawUTF8());
    if (gHandler != nullptr)
        return gHandler->chooseFile (forSaving, title, folder, pattern);
    return EditorPrompts::defaultChooseFile (forSaving, title, folder, pattern);
}
} // namespace

juce::File EditorPrompts::defaultChooseFile (bool forSaving, const juce::String& title, const juce::File& folder,
                                             const juce::String& pattern)
{
    // Tested here and not in runChooser, so a handler that passes a request on to this default
    // also gets "cancelled" in an unattended run.
    if (unattended())
        return {};
#if JUCE_MODAL_LOOPS_PERMITTED
    juce::FileChooser chooser (title, folder, pattern, true);
    const bool chosen = forSaving ? chooser.browseForFileToSave (true) : chooser.browseForFileToOpen();
    return chosen ? chooser.getResult() : juce::File();
#else
    return {};
#endif
}

void EditorPrompts::setHandler (Handler* handler)
{
    gHandler = handler;
}

EditorPrompts::Handler* EditorPrompts::getHandler()
{
    return gHandler;
}

void EditorPrompts::showWarning (const juce::String& title, const juce::String& text)
{
    debugTrace ("Warning \"%s\": %s", title.toRawUTF8(), text.toRawUTF8());
    if (gHandler != nullptr)
    {
        gHandler->showWarning (title, text);
        return;
    }
    if (unattended())
        return;
    juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, text);
}

juce::File EditorPrompts::chooseFileToSave (const juce::String& title, const juce::File& folder,
                                            const juce::String& pattern)
{
    return runChooser (true, title, folder, pattern);
}

juce::File EditorPrompts::chooseFileToOpen (const juce::String& title, const juce::File& folder,
                                            const juce::String& pattern)
{
    return runChooser (false, title, folder, pattern);
}
