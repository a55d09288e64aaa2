#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

class VTPMainWindow;
class AudioSettingsComponent;
class MirelPluginWindow;

/** The embedded browser that shows the program's page. The page talks to the program over HTTP
    (the REST service) only; the page callbacks keep their default behaviour and are watched only
    so that the browser can be let go safely at quit. */
class VeloraWebBrowserComponent : public juce::WebBrowserComponent, public juce::FileDragAndDropTarget
{
public:
    VeloraWebBrowserComponent();
    bool isInterestedInFileDrag (const juce::StringArray&) override { return false; }
    void filesDropped (const juce::StringArray&, int, int) override {}

    void goToURL (const juce::String& url);
    void refresh();

    bool pageAboutToLoad (const juce::String& newURL) override;
    void pageFinishedLoading (const juce::String& url) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    void windowCloseRequest() override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    /** True when no requested page is still loading and the browser has sent nothing for
        `quietMs`. The browser's helper thread hands each event to the message thread and waits
        for it there; a browser deleted after the message loop has ended drops such an event and
        lets the thread go (the quit after a lost display does that), so the program's own quit
        ends its loop only once the browser is quiet, with nothing left undelivered. */
    bool isQuiet (int quietMs) const;

private:
    void noteEvent();

    bool m_loadPending = false;
    juce::uint32 m_lastEventMs = 0;
};

/** The window that holds the device-settings panel; closing it only hides it. */
class MirelDeviceWindow : public juce::DocumentWindow, public juce::ApplicationCommandTarget
{
public:
    explicit MirelDeviceWindow (juce::Component* content);
    ~MirelDeviceWindow() override;

    /** Null for a null content, else a new window around it. */
    static MirelDeviceWindow* create (juce::Component* content);

    void paint (juce::Graphics&) override;
    void moved() override {}
    void closeButtonPressed() override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;
};

/** The main window's content: a viewport showing the embedded page, the switch between the page
    and the device-settings window, and the tie of the output stage to the equaliser's and the file
    player's parameters. */
class VTPMainComponent : public juce::Component, public juce::FileDragAndDropTarget
{
public:
    explicit VTPMainComponent (VTPMainWindow* owner);
    ~VTPMainComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    bool isInterestedInFileDrag (const juce::StringArray&) override { return true; }
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** 0x30001 the page, 0x30000 the device-settings window, 0x30006 the equaliser: its window is
        shown (made on first use) or hidden, and the page is told to show its equaliser view. */
    void showPanel (int panelId);

    /** Shows the browser with the URL when it is hidden; a shown page is not reloaded. */
    void goToPage (const juce::String& url);
    void resetBrowser (const juce::String&);

    VeloraWebBrowserComponent* getBrowser() const { return m_browser.get(); }
    MirelDeviceWindow* getDeviceWindow() const { return m_deviceWindow.get(); }
    MirelPluginWindow* getEqualizerWindow() const;
    int getCurrentPanel() const { return m_currentPanel; }

private:
    [[maybe_unused]] VTPMainWindow* m_ownerWindow;
    std::unique_ptr<juce::Viewport> m_viewport;
    std::unique_ptr<VeloraWebBrowserComponent> m_browser;
    /** Owned, but the open-window list may also close it (closeAllCurrentlyOpenWindows). */
    juce::Component::SafePointer<juce::Component> m_equalizerWindow;
    std::unique_ptr<MirelDeviceWindow> m_deviceWindow;
    AudioSettingsComponent* m_deviceSelector = nullptr;
    int m_currentPanel = 0x30001;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPMainComponent)
};
