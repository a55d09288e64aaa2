/*
 * Hosts the player page in a browser inside a viewport, and opens the device settings and the
 * equalizer as windows of their own. goToPage() starts the first load, showPanel() switches
 * between the three, and the browser class records page events so that isQuiet() can tell when
 * loading has settled. The device window forwards its commands to the application and takes their
 * descriptions from the main window, so shortcuts work there too. The application object may be
 * absent, and most uses of it are guarded for that.
 */
#include "app/VTPMainComponent.h"

#include "app/AudioSettingsComponent.h"
#include "app/CommandIds.h"
#include "app/MirelPluginWindow.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "core/DebugTrace.h"

#include <fcntl.h>

using namespace juce;

namespace
{
/** The browser's helper process is the program started again: it must not inherit what the
    program has open (the REST service's listening socket among them), or a helper left behind
    would keep the service's port taken. */
void closeInheritedDescriptorsOnExec()
{
    // Each entry is named after its descriptor, so "12" becomes 12. Only descriptors open at this
    // moment are marked; later ones need the flag from whoever opens them.
    for (const auto& entry :
         RangedDirectoryIterator (File ("/proc/self/fd"), false, "*", File::findFilesAndDirectories))
    {
        const int fd = entry.getFile().getFileName().getIntValue();
        // 0, 1 and 2 stay inheritable, as the helper's standard streams. A negative result from
        // fcntl, such as for a descriptor closed meanwhile, is skipped.
        if (fd > 2)
            if (const int flags = ::fcntl (fd, F_GETFD); flags >= 0 && (flags & FD_CLOEXEC) == 0)
                ::fcntl (fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
} // namespace

VeloraWebBrowserComponent::VeloraWebBrowserComponent() : WebBrowserComponent (Options{}) {}

void VeloraWebBrowserComponent::noteEvent()
{
    m_lastEventMs = Time::getMillisecondCounter();
}

void VeloraWebBrowserComponent::goToURL (const String& url)
{
    // Set before the base call, so that a finish or error reported during that call is not
    // overwritten afterwards.
    m_loadPending = true;
    noteEvent();
    WebBrowserComponent::goToURL (url);
}

void VeloraWebBrowserComponent::refresh()
{
    m_loadPending = true;
    noteEvent();
    WebBrowserComponent::refresh();
}

bool VeloraWebBrowserComponent::pageAboutToLoad (const String& newURL)
{
    noteEvent();
    return WebBrowserComponent::pageAboutToLoad (newURL);
}

void VeloraWebBrowserComponent::pageFinishedLoading (const String& url)
{
    noteEvent();
    // A blank page is not the page asked for, so its finish leaves the load pending.
    if (url != "about:blank")
    {
        m_loadPending = false;
        // Without the query: it holds the page's key, which no log may show.
        debugTrace ("Page finished loading: %s", url.upToFirstOccurrenceOf ("?", false, false).toRawUTF8());
    }
    WebBrowserComponent::pageFinishedLoading (url);
}

bool VeloraWebBrowserComponent::pageLoadHadNetworkError (const String& errorInfo)
{
    noteEvent();
    // A failed load is over too; left pending, it would keep isQuiet() false until another load
    // ended.
    m_loadPending = false;
    return WebBrowserComponent::pageLoadHadNetworkError (errorInfo);
}

void VeloraWebBrowserComponent::windowCloseRequest()
{
    noteEvent();
    WebBrowserComponent::windowCloseRequest();
}

void VeloraWebBrowserComponent::newWindowAttemptingToLoad (const String& newURL)
{
    noteEvent();
    WebBrowserComponent::newWindowAttemptingToLoad (newURL);
}

bool VeloraWebBrowserComponent::isQuiet (int quietMs) const
{
    // With quietMs = 500 and the last event at 10000, this turns true at 10500, provided no load
    // is pending.
    return ! m_loadPending && Time::getMillisecondCounter() - m_lastEventMs >= (uint32) quietMs;
}

//==============================================================================
MirelDeviceWindow::MirelDeviceWindow (Component* content)
    : DocumentWindow (content->getName(), Colour (0xff2b2b2b),
                      DocumentWindow::minimiseButton | DocumentWindow::closeButton, true)
{
    setSize (1024, 600);
    if (auto* app = getApp())
    {
        addKeyListener (app->getCommandManager().getKeyMappings());
        app->getCommandManager().setFirstCommandTarget (this);
    }
    setUsingNativeTitleBar (true);
    // The window owns the content from here and, because of the true, takes its size from it,
    // replacing the size set above.
    setContentOwned (content, true);
    setTopLeftPosition (100, 100);
    setVisible (true);
}

MirelDeviceWindow::~MirelDeviceWindow()
{
    // Cleared only while it is still this window, so a target registered later by someone else
    // stays in place.
    if (auto* app = getApp())
        if (app->getCommandManager().getFirstCommandTarget (0) == this)
            app->getCommandManager().setFirstCommandTarget (nullptr);
    clearContentComponent();
}

MirelDeviceWindow* MirelDeviceWindow::create (Component* content)
{
    // The constructor reads the content's name at once, so null has to be stopped here.
    return content == nullptr ? nullptr : new MirelDeviceWindow (content);
}

void MirelDeviceWindow::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
}
void MirelDeviceWindow::closeButtonPressed()
{
    // Closing only hides the window; showPanel() brings the same one back with its content intact.
    setVisible (false);
}

ApplicationCommandTarget* MirelDeviceWindow::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

void MirelDeviceWindow::getAllCommands (Array<CommandID>& commands)
{
    if (auto* app = getApp())
        if (auto* window = app->getMainWindow())
            window->getAllCommands (commands);
}

void MirelDeviceWindow::getCommandInfo (CommandID commandID, ApplicationCommandInfo& result)
{
    if (auto* app = getApp())
        if (auto* window = app->getMainWindow())
            window->getCommandInfo (commandID, result);
}

bool MirelDeviceWindow::perform (const InvocationInfo& info)
{
    auto* app = getApp();
    // False tells the command manager that the command was not handled here.
    return app != nullptr && app->invokeCommand (info.commandID, 0);
}

//==============================================================================
VTPMainComponent::VTPMainComponent (VTPMainWindow* owner) : m_ownerWindow (owner)
{
    m_viewport = std::make_unique<Viewport> ("new viewport");
    addAndMakeVisible (*m_viewport);

    // Has to come before the browser is created, so the descriptors are marked before its helper
    // process can start.
    closeInheritedDescriptorsOnExec();
    m_browser = std::make_unique<VeloraWebBrowserComponent>();
    // Hidden also means "no page requested yet": goToPage() and resized() both test it.
    m_browser->setVisible (false);

    if (auto* app = getApp())
        app->tieOutputStageToParameters();

    setSize (1200, 800);
    setSize (980, 400);
}

VTPMainComponent::~VTPMainComponent()
{
    // The viewport does not own the browser, so it lets go of it before either is destroyed.
    m_viewport->setViewedComponent (nullptr, false);
    m_viewport.reset();
    m_browser.reset();
    // The pointer reads null if the window has already been deleted, and deleting null does
    // nothing.
    delete m_equalizerWindow.getComponent();
    m_deviceWindow.reset();
}

MirelPluginWindow* VTPMainComponent::getEqualizerWindow() const
{
    return dynamic_cast<MirelPluginWindow*> (m_equalizerWindow.getComponent());
}

void VTPMainComponent::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
}

void VTPMainComponent::resized()
{
    // Fixed size while the browser is hidden; once it is visible, both fill the whole component.
    m_viewport->setBounds (0, 0, 1024, 800);
    if (m_browser != nullptr && m_browser->isVisible())
    {
        m_viewport->setBounds (0, 0, getWidth(), getHeight());
        m_browser->setBounds (0, 0, getWidth(), getHeight());
    }
}

void VTPMainComponent::filesDropped (const StringArray&, int, int)
{
    debugTrace ("File Dropped");
}

void VTPMainComponent::goToPage (const String& url)
{
    // Only a hidden browser navigates. Once it is visible, further calls are ignored, whatever
    // their URL.
    if (m_browser == nullptr || m_browser->isVisible())
        return;

    m_browser->setVisible (true);
    m_viewport->setViewedComponent (m_browser.get(), false);
    m_browser->goToURL (url);
    // Making the browser visible does not change this component's size, so the new layout must be
    // asked for.
    resized();
}

void VTPMainComponent::resetBrowser (const String&)
{
    debugTrace ("resetBrowser Player");
    // The remote is told even when there is no browser to reload. The URL passed in is unused: the
    // current page is loaded again.
    if (auto* remote = getApp() != nullptr ? getApp()->getRemoteManager() : nullptr)
        remote->setNavigation ("reset");
    if (m_browser != nullptr)
        m_browser->refresh();
    resized();
}

void VTPMainComponent::showPanel (int panelId)
{
    if (panelId == kCmdLibrary)
    {
        if (m_browser != nullptr)
        {
            m_viewport->setViewedComponent (m_browser.get(), false);
            m_browser->setVisible (true);
        }
        debugTrace ("showPanel Player");
        m_currentPanel = kCmdLibrary;
        resized();
    }
    else if (panelId == kCmdDeviceSettings)
    {
        // Built on first use and then reused. m_currentPanel stays as it is, since this window
        // opens beside the current panel instead of replacing it.
        if (m_deviceWindow == nullptr)
        {
            auto* app = getApp();
            auto* selector = new AudioSettingsComponent (*getAudioDeviceManager(),
                                                         app != nullptr ? &app->getDeviceManager() : nullptr, 0, 2, 0,
                                                         2, false, false, true, false);
            selector->setName ("Device Settings");
            selector->setSize (500, 480);
            // Kept for access only; the device window owns the selector and deletes it.
            m_deviceSelector = selector;
            m_deviceWindow.reset (MirelDeviceWindow::create (selector));
            // The constructor has already shown the window, so it is hidden again until it has its
            // size.
            if (m_deviceWindow != nullptr)
                m_deviceWindow->setVisible (false);
        }

        if (m_deviceWindow != nullptr)
        {
            m_deviceWindow->setSize (500, 480);
            m_deviceWindow->setVisible (true);
            m_deviceWindow->toFront (true);
            Thread::sleep (100);
        }
    }
    else if (panelId == kCmdEqualizer)
    {
        auto* app = getApp();
        if (auto* remote = app != nullptr ? app->getRemoteManager() : nullptr)
            remote->setNavigation ("eq");
        m_currentPanel = kCmdEqualizer;
        debugTrace ("showPanel EQ");

        // Without a graph no window is toggled, though the remote and m_currentPanel have already
        // moved to the equalizer.
        if (app != nullptr && app->getGraph() != nullptr)
            MirelPluginWindow::toggleEqualizerWindow (m_equalizerWindow, app->getFilterGraph());
    }
}
