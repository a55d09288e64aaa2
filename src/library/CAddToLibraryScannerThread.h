#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

class VLXPlaylistManager;
class MirelLookAndFeel;

/** Adds a folder to the library on its own thread, behind a progress window whose bar follows the
    scan and whose cancel button stops it (after the batch that runs, never inside its filing),
    and broadcasts when done; the playlist manager, its listener, then releases it. A window can
    only be made where there is a display, and served from the message thread: it is made there
    (see CAddToLibraryHeadlessThread for the other cases). */
class CAddToLibraryScannerThread : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CAddToLibraryScannerThread (VLXPlaylistManager& manager, const juce::String& folder, const juce::String& title,
                                bool hasProgressBar, bool hasCancelButton, int cancelTimeoutMs,
                                const juce::String& cancelButtonText, juce::Component* componentToCentreAround);
    ~CAddToLibraryScannerThread() override;
    void run() override;
    bool folderExisted() const { return m_folderExisted; }
    /** Shows the window in the program's skin and starts the thread; does not wait (no modal
        loop): the window's timer hides it when the thread ends. Message thread only. */
    void start();

private:
    VLXPlaylistManager& m_manager;
    juce::String m_folder;
    std::atomic<bool> m_folderExisted{ false };
    std::unique_ptr<MirelLookAndFeel> m_skin; // the window's
};

/** The same work without a window: used where there is no display (a window cannot even be made
    there) or when the add is asked for off the message thread. Its stop request cancels the scan
    as the window's cancel button does. */
class CAddToLibraryHeadlessThread : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    CAddToLibraryHeadlessThread (VLXPlaylistManager& manager, const juce::String& folder);
    ~CAddToLibraryHeadlessThread() override;
    void run() override;
    bool folderExisted() const { return m_folderExisted; }

private:
    VLXPlaylistManager& m_manager;
    juce::String m_folder;
    std::atomic<bool> m_folderExisted{ false };
};
