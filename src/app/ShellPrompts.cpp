/*
 * Takes the program's modal messages and questions and decides who answers them. Each call goes
 * through the same order: trace, installed handler, automatic answer from the environment, and
 * last the JUCE alert window, so a handler wins over the environment variable. Warnings from the
 * processors' editors join this path through an adapter, while their file choosers bypass it.
 */
#include "app/ShellPrompts.h"

#include "core/DebugTrace.h"

#include <atomic>

namespace
{
// Not owned, so whoever installs a handler keeps it alive until it is replaced and calls already
// using it have returned.
std::atomic<ShellPrompts::Handler*> gHandler{ nullptr };

/** 1 answer OK, 0 answer Cancel, -1 ask the user. */
int automaticAnswer()
{
    // Read afresh for each prompt. " OK " counts as "ok" and gives 1; unset, or any other word
    // such as "yes", gives -1.
    const auto mode = juce::SystemStats::getEnvironmentVariable ("HARBELL_AUTO_ANSWER", {}).trim().toLowerCase();
    if (mode == "ok")
        return 1;
    if (mode == "cancel")
        return 0;
    return -1;
}

juce::MessageBoxIconType toJuce (ShellPrompts::Icon icon)
{
    return icon == ShellPrompts::Icon::warning ? juce::MessageBoxIconType::WarningIcon
                                               : juce::MessageBoxIconType::InfoIcon;
}
} // namespace

void ShellPrompts::setHandler (Handler* handler)
{
    gHandler = handler;
}

void ShellPrompts::showMessage (Icon icon, const juce::String& title, const juce::String& text)
{
    debugTrace ("Message \"%s\": %s", title.toRawUTF8(), text.toRawUTF8());
    // Loaded once, so the null check and the call use the same pointer even if setHandler runs in
    // between.
    if (auto* handler = gHandler.load())
        return handler->showMessage (icon, title, text);
    // A message has nothing to decide, so "ok" and "cancel" both just skip the box.
    if (automaticAnswer() >= 0)
        return;

    juce::AlertWindow::showMessageBox (toJuce (icon), title, text);
}

bool ShellPrompts::askOkCancel (Icon icon, const juce::String& title, const juce::String& text)
{
    debugTrace ("Question \"%s\": %s", title.toRawUTF8(), text.toRawUTF8());
    if (auto* handler = gHandler.load())
        return handler->askOkCancel (icon, title, text);
    const int automatic = automaticAnswer();
    if (automatic >= 0)
    {
        debugTrace ("Question \"%s\" answered %s", title.toRawUTF8(), automatic == 1 ? "OK" : "Cancel");
        return automatic == 1;
    }

    // Without a callback the call blocks until the user has chosen, and returns that choice.
    return juce::AlertWindow::showOkCancelBox (toJuce (icon), title, text, {}, {}, nullptr, nullptr);
}

EditorPrompts::Handler& ShellPrompts::editorPromptsHandler()
{
    struct EditorHandler : EditorPrompts::Handler
    {
        void showWarning (const juce::String& title, const juce::String& text) override
        {
            ShellPrompts::showMessage (Icon::warning, title, text);
        }
        juce::File chooseFile (bool forSaving, const juce::String& title, const juce::File& folder,
                               const juce::String& pattern) override
        {
            return EditorPrompts::defaultChooseFile (forSaving, title, folder, pattern);
        }
    };
    static EditorHandler handler;
    return handler;
}
