#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

class VTPMainComponent;
class CMirelProcessor;

/** The program's one top-level window: menu bar, commands and their keys, the transport keys, the
    launch sequence (size limits, saved position, feature switches, update check), the home page,
    the stop-and-hide step of the quit and fit-to-screen. Every command ends in perform. */
class AppPairingPanel;

class VTPMainWindow : public juce::DocumentWindow,
                      public juce::MenuBarModel,
                      public juce::ApplicationCommandTarget,
                      public juce::ChangeListener,
                      public juce::ActionListener,
                      public juce::ActionBroadcaster,
                      public juce::Timer,
                      public juce::KeyListener
{
public:
    VTPMainWindow();
    ~VTPMainWindow() override;

    int getDesktopWindowStyleFlags() const override;
    void closeButtonPressed() override;
    void maximiseButtonPressed() override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected (int, int) override {}

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void actionListenerCallback (const juce::String& message) override;
    void timerCallback() override {}

    using juce::Component::keyPressed;
    using juce::Component::keyStateChanged;
    bool keyPressed (const juce::KeyPress& key, juce::Component* originatingComponent) override;
    bool keyStateChanged (bool, juce::Component*) override { return false; }

    /** First call builds and shows the window; later calls load the page. */
    void launch();
    void relaunch();
    /** Pushes the stored playback settings into the processors and opens the home page. */
    void showHomePage();
    /** Stops playback when it plays and hides the window; it does not wait for the player. */
    void stopPlaybackAndHide();
    /** True when the embedded browser has nothing on its way to the message thread. */
    bool isBrowserQuiet() const;
    void toggleFitToScreen();
    void showPlayerPage();
    void showEqualizerPage();
    /** Asks before quitting while downloads run: false when the user keeps the program running;
        otherwise ends the program's message loop and answers true. */
    bool confirmQuit();
    void showDeviceSettings();
    /** Shows the pairing panel in a window of its own, where the user types the code that a
        remote app shows; it also comes up by itself when a remote asks to be paired. */
    void showPairingPage();

    /** The page file next to the program: bin/index.html in the folder that holds the program's
        bin folder (build/bin/index.html for build/bin/harbell). */
    static juce::File getHomePageFile();
    /** The page's file:// URL, built from the file. */
    static juce::String getHomePageUrl();
    /** Writes the page's address, with its key, to the file "page-address" beside the settings
        (readable by this user only), for opening the page in a browser of the user's choosing. */
    static void writePageAddress (const juce::String& url);
    /** Hands the page key of the previous run (from "page-address") to the service, once; called
        before the service opens, so that a page left open is served from the first request on. */
    static void restorePageKey();

    /** Whether the "Window" menu offers "Device Settings": when the device manager has a device
        type with settings to choose (ALSA or JACK on this platform). */
    static bool hasDeviceSettingsTypes();

    /** The output gain after one volume step, kept within -144 to 0 dB. */
    static double stepOutputGain (double gainDb, double stepDb);

    VTPMainComponent* getMainComponent() const { return m_mainComponent.get(); }

    bool m_launched = false;
    bool m_firstLaunchDone = false;
    bool m_libraryLoaded = false;
    juce::String m_homePageUrl;

private:
    /** Makes the pairing bridge once the remote manager exists, so that remotes that ask are heard. */
    void preparePairing();

    std::unique_ptr<VTPMainComponent> m_mainComponent;
    std::unique_ptr<AppPairingPanel> m_pairingPanel;
    std::unique_ptr<juce::DocumentWindow> m_pairingWindow;
    juce::String m_savedWindowState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPMainWindow)
};
