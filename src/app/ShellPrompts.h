#pragma once

#include "dsp/ui/EditorPrompts.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The shell's modal questions and messages. Each one is written to the debug trace with its
    title and text, then shown as a modal alert window. When the environment variable
    HARBELL_AUTO_ANSWER is "ok" or "cancel" (unattended runs: tests, scripted starts), nothing is
    shown and the question gets that answer at once, so no run ever hangs on a box nobody sees.
    A handler, when one is installed, is shown them instead (tests answer for the user). */
namespace ShellPrompts
{
enum class Icon
{
    info,
    warning
};

/** Who shows the boxes in place of JUCE's alert windows. */
class Handler
{
public:
    virtual ~Handler() = default;
    virtual void showMessage (Icon icon, const juce::String& title, const juce::String& text) = 0;
    /** True for OK. */
    virtual bool askOkCancel (Icon icon, const juce::String& title, const juce::String& text) = 0;
};

/** Installs a handler (not owned); null goes back to the alert windows. */
void setHandler (Handler* handler);

/** A message with one OK button. */
void showMessage (Icon icon, const juce::String& title, const juce::String& text);

/** An OK/Cancel question; true for OK. */
bool askOkCancel (Icon icon, const juce::String& title, const juce::String& text);

/** The processors' editors' prompts, sent through these: warnings as messages, file choosers
    as JUCE's. */
EditorPrompts::Handler& editorPromptsHandler();
} // namespace ShellPrompts
