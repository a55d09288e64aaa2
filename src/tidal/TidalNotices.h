#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** How a message box of the catalogue client is shown. */
enum class TidalNoticeKind
{
    async,          // an alert on the message thread; the caller goes on at once
    modalNative,    // the system's message box, shown modally from the message thread
    modalFromThread // an alert shown on the message thread while the calling worker waits
};

/** Shows an information box of the catalogue client ("User Information" and the like). Any thread. */
void showTidalNotice (TidalNoticeKind kind, const juce::String& title, const juce::String& text);

/** Takes over the boxes (nothing is shown while a hook is set): lets a caller without a screen,
    or one that shows messages its own way, receive them. An empty hook restores the boxes. */
using TidalNoticeHook = std::function<void (TidalNoticeKind kind, const juce::String& title, const juce::String& text)>;
void setTidalNoticeHook (TidalNoticeHook hook);

/** The text of the box shown when the stored account gives no session; names the user and never
    the password. */
juce::String tidalInvalidAccountText (const juce::String& userName);
