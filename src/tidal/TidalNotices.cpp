/*
 * Shows the catalogue client's information boxes, or passes them to a hook when one is set. The
 * hook is shared between threads under a mutex; a notice takes its own copy and, if that is empty,
 * brings a JUCE box to the message thread. Without a message manager the notice is dropped.
 */
#include "TidalNotices.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

namespace
{
std::mutex& hookLock()
{
    static std::mutex lock;
    return lock;
}

TidalNoticeHook& hookStore()
{
    static TidalNoticeHook hook;
    return hook;
}
} // namespace

void setTidalNoticeHook (TidalNoticeHook hook)
{
    const std::lock_guard<std::mutex> guard (hookLock());
    hookStore() = std::move (hook);
}

juce::String tidalInvalidAccountText (const juce::String& userName)
{
    return "User / Password are invalid. Please check Preferences.  User: \"" + userName + "\"";
}

void showTidalNotice (TidalNoticeKind kind, const juce::String& title, const juce::String& text)
{
    // The copy lets the hook run with the mutex released: a hook that calls setTidalNoticeHook
    // would otherwise lock the same non-recursive mutex twice.
    TidalNoticeHook hook;
    {
        const std::lock_guard<std::mutex> guard (hookLock());
        hook = hookStore();
    }
    if (hook)
    {
        hook (kind, title, text);
        return;
    }

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return;
    switch (kind)
    {
        case TidalNoticeKind::async:
            // Title and text are captured by value because the caller may have returned before the
            // box is made.
            juce::MessageManager::callAsync (
                [title, text]
                { juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, title, text, "OK"); });
            break;
        case TidalNoticeKind::modalNative:
        case TidalNoticeKind::modalFromThread:
        {
            // The kind picks only the box; the thread check below decides about waiting, so
            // modalNative from a worker blocks it too.
            const bool native = kind == TidalNoticeKind::modalNative;
            std::function<void()> show = [native, title, text]
            {
                if (native)
                    juce::NativeMessageBox::showMessageBox (juce::MessageBoxIconType::InfoIcon, title, text);
                else
                    juce::AlertWindow::showMessageBox (juce::MessageBoxIconType::InfoIcon, title, text);
            };
            if (messageManager->isThisTheMessageThread())
                show();
            else
                // The worker waits here until the box has been dismissed.
                messageManager->callFunctionOnMessageThread (
                    [] (void* function) -> void*
                    {
                        (*static_cast<std::function<void()>*> (function))();
                        return nullptr;
                    },
                    &show);
            break;
        }
    }
}
