/*
 * Runs the program's main window: it builds the content, opens the home page inside it or in an
 * outside browser, and turns menu items, shortcuts and plain keys into player and output actions.
 * Playback and volume go through the parameter sets of the file player and output stage; the
 * window reads those parameters back rather than keeping play or gain state of its own. The first
 * launch() builds the window, and a later one loads the page. The home page address carries the
 * service port and the page key, and a copy is kept beside the settings so the next run can take
 * the key up again.
 */
#include "app/VTPMainWindow.h"
#include "app/AppPairingBridge.h"

#include "app/CUpdateCheck.h"
#include "app/CommandIds.h"
#include "app/ShellPrompts.h"
#include "app/VTPMainComponent.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/MirelInternalPluginFormat.h"
#include "platform/ChildLauncher.h"

#include <fcntl.h>
#include <unistd.h>

using namespace juce;

namespace
{
using FP = CMirelFilePlayerAudioProcessor;
using OutputStage = MirelMeterAudioProcessor;

// A missing processor gives a null set, which readInt() and write() accept, so callers can chain
// the lookups and test once or not at all.
CParamSet* paramsOf (CMirelProcessor* processor)
{
    return processor != nullptr ? processor->getParamSet() : nullptr;
}

// A missing set or parameter reads as 0, so a caller cannot tell "absent" from a stored 0. For the
// mute label that means an absent output stage shows "Mute".
int readInt (CParamSet* set, int index)
{
    auto* value = set != nullptr ? set->getParam (index) : nullptr;
    return value != nullptr ? (int) value->getValue() : 0;
}

// Does nothing when the set or the parameter is missing; the caller gets no sign of it.
void write (CParamSet* set, int index, const var& content)
{
    if (auto* value = set != nullptr ? set->getParam (index) : nullptr)
        value->setValue (content);
}

/** Writes the track list's selection so that the player switches to the track, sending the
    change message even when the index did not change. */
void selectTrackNow (CTrackList& list, int index)
{
    auto* set = list.m_params.get();
    if (set == nullptr)
        return;
    // The play-now flag goes in before the index, so it is already set when a listener learns of
    // the new selection.
    write (set, FP::kSelectedPlayNow, 1);
    write (set, FP::kSelectedTrack, index);
    if (auto* selected = set->getParam (FP::kSelectedTrack))
        selected->getValueObject().getValueSource().sendChangeMessage (false);
}

// JUCE keeps full screen and kiosk mode as separate states; either one counts here, so the toggles
// and the menu text agree on which way to switch.
bool isWindowFullScreen (const DocumentWindow& window)
{
    return window.isFullScreen() || window.isKioskMode();
}
} // namespace

//==============================================================================
VTPMainWindow::VTPMainWindow() : DocumentWindow (kProgramName, Colour (0xffd3d3d3), DocumentWindow::allButtons, true)
{
    clearContentComponent();
}

// The order matters: outside references to the window go first, then the panels and content, and
// the settings last, because the window's position is still written to them.
VTPMainWindow::~VTPMainWindow()
{
    setMenuBar (nullptr);
    // Cleared only while this window is still the first target, so a target set by someone else in
    // the meantime is left alone.
    if (auto* app = getApp())
        if (app->getCommandManager().getFirstCommandTarget (0) == this)
            app->getCommandManager().setFirstCommandTarget (nullptr);

    // Full screen is left before the position is read below, so the stored state describes the
    // ordinary window and not the whole screen.
    if (isWindowFullScreen (*this))
        setFullScreen (false);

    // The pairing window holds the panel as content it does not own, so the window has to go
    // before the panel. The same holds for the main component: it is detached by
    // clearContentComponent() and then deleted.
    m_pairingWindow.reset();
    m_pairingPanel.reset();
    clearContentComponent();
    m_mainComponent.reset();

    auto* settings = CAppSettings::getInstance();
    settings->setSystemWindowPos (getWindowStateAsString());
    settings->saveIfNeeded();
    // The settings object ends here, after its last save; pointers to it taken earlier are dead
    // from this point.
    CAppSettings::deleteInstance();
}

// Starts from the flags of ResizableWindow, takes the maximise button out and makes sure that
// minimise and close are there, whatever the constructor's button set asked for.
int VTPMainWindow::getDesktopWindowStyleFlags() const
{
    int flags = ResizableWindow::getDesktopWindowStyleFlags();
    flags &= ~ComponentPeer::windowHasMaximiseButton;
    return flags | ComponentPeer::windowHasMinimiseButton | ComponentPeer::windowHasCloseButton;
}

// Closing asks the application to quit and leaves the window standing, so the quit can still be
// refused, and the window is destroyed by its owner, not from its own callback.
void VTPMainWindow::closeButtonPressed()
{
    if (auto* app = JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

// Switches full screen on and off instead of maximising. With the page in an outside browser this
// window does not show it, so the button does nothing.
void VTPMainWindow::maximiseButtonPressed()
{
    if (! CAppSettings::getInstance()->getLaunchInBrowser())
        setFullScreen (! isWindowFullScreen (*this));
}

// Found relative to the executable, not the working directory: one level up from its folder, then
// into bin. A program at /opt/demo/exec/app would look for /opt/demo/bin/index.html. Whether the
// file exists is left to the caller.
File VTPMainWindow::getHomePageFile()
{
    return File::getSpecialLocation (File::currentExecutableFile)
        .getParentDirectory()
        .getParentDirectory()
        .getChildFile ("bin")
        .getChildFile ("index.html");
}

// Has side effects beyond building the string: the first call may restore the previous key, and
// each call rewrites the stored address file. The result contains the key, so it must not be
// traced.
String VTPMainWindow::getHomePageUrl()
{
    // The page talks to the REST service: it is told the port the service took, and the key by
    // which the service knows it from any other page a browser shows.
    URL page (getHomePageFile());
    auto* app = getApp();
    auto* bridge = app != nullptr ? app->getRemoteManager() : nullptr;
    // With no bridge, or a port of 0, the parameter is left out and the address still comes back
    // with its key.
    if (const int port = bridge != nullptr ? bridge->getServicePort() : 0; port > 0)
        page = page.withParameter ("port", String (port));
    // Has to run before the key is read on the next line, or the address would carry a key that is
    // then replaced by the restored one.
    restorePageKey();
    page = page.withParameter ("pagekey", String (VeloraRemoteSDK::getPageKey()));
    const auto url = page.toString (true);
    writePageAddress (url);
    return url;
}

// The function-local static runs the lambda on the first call only; later calls do nothing. This
// matters because getHomePageUrl() calls it each time and also rewrites the very file it reads.
void VTPMainWindow::restorePageKey()
{
    // The key of the previous run is kept, so that a page still open in a browser goes on working
    // when the program comes back. Asked once, before the service opens.
    static const bool keyKept = []
    {
        // The trim takes off the line end that writePageAddress() adds. Without it the newline
        // would end up as part of the last parameter, which is the key.
        const URL previous (
            CAppSettings::getDefaultUserFile().getSiblingFile ("page-address").loadFileAsString().trim());
        const auto index = previous.getParameterNames().indexOf ("pagekey");
        // A missing or empty file has no such parameter, so the index is -1 and setPageKey() is
        // not called at all.
        return index >= 0 && VeloraRemoteSDK::setPageKey (previous.getParameterValues()[index].toRawUTF8());
    }();
    (void) keyKept;
}

// Failure is silent at each step: the program's own page does not depend on this file, only a
// browser opened by hand and the key's survival into the next run do.
void VTPMainWindow::writePageAddress (const String& url)
{
    // For opening the page in a browser of the user's own choosing: the address with its key,
    // readable by this user only, next to the settings.
    const auto file = CAppSettings::getDefaultUserFile().getSiblingFile ("page-address");
    if (! file.getParentDirectory().createDirectory())
        return;
    // The text is written to a sibling file and moved over the real one only when complete, so a
    // failed write leaves the earlier address as it was.
    const auto temporary = file.getSiblingFile ("page-address.new");
    // Opened with the system call because the mode can be given at creation: 0600 lets the owner
    // read and write and nobody else. O_CLOEXEC keeps the descriptor out of programs this one
    // starts.
    const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const auto text = url + "\n";
    // A short write counts as failure just as an error does, since a cut-off address would lose
    // the end of the key.
    const bool written = ::write (fd, text.toRawUTF8(), text.getNumBytesAsUTF8()) == (ssize_t) text.getNumBytesAsUTF8();
    ::close (fd);
    // Whether the write or the move failed, the temporary file is removed, so no second copy of
    // the key stays behind.
    if (! written || ! temporary.moveFileTo (file))
        temporary.deleteFile();
}

// Makes the panel once and can be called again freely. Without a remote manager it leaves the
// panel null, which showPairingPage() has to check for.
void VTPMainWindow::preparePairing()
{
    auto* app = getApp();
    auto* remote = app != nullptr ? app->getRemoteManager() : nullptr;
    if (m_pairingPanel != nullptr || remote == nullptr)
        return;
    // The callback can outlive this window, so it holds a weak pointer instead of `this`. The
    // pointer is tested inside the posted call, because the window may go between the posting and
    // the delivery.
    Component::SafePointer<VTPMainWindow> self (this);
    m_pairingPanel = std::make_unique<AppPairingPanel> (*remote,
                                                        [self]
                                                        {
                                                            MessageManager::callAsync (
                                                                [self]
                                                                {
                                                                    if (self != nullptr)
                                                                        self->showPairingPage();
                                                                });
                                                        });
}

// The window is built on first use and then only shown and hidden, so it keeps its place on screen
// between uses. With no remote manager there is no panel and the call does nothing.
void VTPMainWindow::showPairingPage()
{
    preparePairing();
    if (m_pairingPanel == nullptr)
        return;
    auto& panel = m_pairingPanel->getPanel();
    if (m_pairingWindow == nullptr)
    {
        // Its close button hides it; the Window menu ("Pairing") and a new remote bring it back.
        struct PairingWindow : DocumentWindow
        {
            using DocumentWindow::DocumentWindow;
            void closeButtonPressed() override { setVisible (false); }
        };
        m_pairingWindow =
            std::make_unique<PairingWindow> ("Pair Remote", Colour (0xff2b2b2b), DocumentWindow::closeButton);
        m_pairingWindow->setUsingNativeTitleBar (true);
        // The panel stays owned by m_pairingPanel; handing it over as owned content would delete
        // it twice. The true makes the window follow the panel's size.
        m_pairingWindow->setContentNonOwned (m_pairingPanel.get(), true);
        m_pairingWindow->centreWithSize (m_pairingPanel->getWidth(), m_pairingPanel->getHeight());
    }
    // The panel may have been hidden for a while, so its state is refreshed on every showing,
    // before it becomes visible.
    panel.updateState();
    m_pairingWindow->setVisible (true);
    m_pairingWindow->toFront (true);
}

// Decides whether the Window menu offers the device settings. The names are compared exactly, and
// one match is enough; a system with neither type gets no menu item.
bool VTPMainWindow::hasDeviceSettingsTypes()
{
    for (auto* type : getAudioDeviceManager()->getAvailableDeviceTypes())
        if (type->getTypeName() == "ALSA" || type->getTypeName() == "JACK")
            return true;
    return false;
}

//==============================================================================
void VTPMainWindow::launch()
{
    auto* settings = CAppSettings::getInstance();
    auto* app = getApp();

    // Two flags make this a two-step call. On the first call both are false and the window is
    // built; on the second m_firstLaunchDone is true, m_launched becomes true, and control falls
    // through to loading the page.
    if (m_firstLaunchDone)
        m_launched = true;
    preparePairing();

    if (! m_launched)
    {
        m_firstLaunchDone = true;
        settings->forceFeatureSwitches (CAppSettings::FeatureForcing::firstLaunch);

        if (m_mainComponent == nullptr)
            m_mainComponent = std::make_unique<VTPMainComponent> (this);
        // The main component remains owned by m_mainComponent. The false keeps the window from
        // resizing itself to its content, so the size set below holds.
        setContentNonOwned (m_mainComponent.get(), false);
        // Keys from the content arrive in keyPressed(); the command shortcuts are a separate
        // listener, added to the window below.
        m_mainComponent->addKeyListener (this);

        setResizable (true, true);
        // Width may run from 1100 to 2400 and height from 540 to 1200; the starting size of 1200
        // by 720 lies inside both.
        setResizeLimits (1100, 540, 2400, 1200);
        setSize (1200, 720);
        centreWithSize (1200, 720);
        setVisible (true);

        setMenuBar (this);
        if (app != nullptr)
        {
            addKeyListener (app->getCommandManager().getKeyMappings());
            app->getCommandManager().setFirstCommandTarget (this);
        }

        if (! settings->getLaunchInBrowser())
        {
            // Restored after the default size and centring, so a stored position replaces them,
            // while an empty one, as on a first run, leaves the window centred.
            const auto state = settings->getSystemWindowPos();
            if (state.isNotEmpty())
                restoreWindowStateFromString (state);
        }

        if (settings->getUserCheckUpdate())
            scheduleUpdateCheck();

        menuItemsChanged();
        if (app != nullptr)
            app->getPlaylistManager().addChangeListener (this);
        // The first pass ends with an empty window; the page is loaded by a later launch() or by
        // showHomePage().
        return;
    }

    if (! settings->getLaunchInBrowser())
    {
        const auto url = getHomePageUrl();
        // The address without its query: the page key is in it, and no log may show it.
        debugTrace ("Home page: %s\n", URL (getHomePageFile()).toString (false).toRawUTF8());
        if (m_mainComponent != nullptr)
        {
            m_mainComponent->goToPage (url);
            setContentNonOwned (m_mainComponent.get(), false);
            m_mainComponent->setVisible (true);
            m_mainComponent->resized();
        }
    }

    settings->forceFeatureSwitches (CAppSettings::FeatureForcing::pageShown);
}

// Stops the window's timer and then goes through launch(), which loads the page if the window has
// already been built.
void VTPMainWindow::relaunch()
{
    stopTimer();
    launch();
}

// Copies the stored playback settings into the live parameters before opening the page, so that
// the processors hold them by the time the page is asked for. A processor that is absent is
// skipped without stopping the rest.
void VTPMainWindow::showHomePage()
{
    auto* settings = CAppSettings::getInstance();
    auto* app = getApp();

    if (auto* fp = paramsOf (app != nullptr ? app->getProcessor (kMirelFilePlayer) : nullptr))
    {
        write (fp, FP::kBypassMode, settings->getBypassMode() ? 1 : 0);
        // Needs both the user's choice and the feature switch; either one off writes false.
        write (fp, FP::kDsdOverPcm, settings->getDsdEnabled() && settings->getFeatureDsdEnabled());
        write (fp, FP::kDsdGain, settings->getDsdGain());
        write (fp, FP::kDsdFilter, settings->getDsdFilterEnabled() ? 1 : 0);
        write (fp, FP::kUpSample, settings->getUpSample() ? 1 : 0);
        write (fp, FP::kRepeatMode, settings->getRepeatMode());
        write (fp, FP::kShuffleMode, settings->getShuffleMode() ? 1 : 0);
    }

    if (auto* os = paramsOf (app != nullptr ? app->getProcessor (kMirelMeters) : nullptr))
        write (os, OutputStage::kGain, settings->getMainGain());

    const auto url = getHomePageUrl();
    // The address without its query: the page key is in it, and no log may show it.
    debugTrace ("Home page: %s\n", URL (getHomePageFile()).toString (false).toRawUTF8());

    if (settings->getLaunchInBrowser())
    {
        if (url.isNotEmpty())
            ChildLauncher::openWithDesktop (URL (url).toString (true).toStdString());
        // The outside browser has the page now, so the embedded one is neither loaded nor shown.
        return;
    }

    if (m_mainComponent == nullptr)
        return;

    setContentNonOwned (m_mainComponent.get(), false);
    m_mainComponent->resized();
    m_homePageUrl = url;

    // The file is checked because its address is built whether or not it exists. When it is
    // missing the window is hidden instead of showing a browser error.
    if (getHomePageFile().existsAsFile())
    {
        m_mainComponent->goToPage (url);
        setVisible (true);
    }
    else
    {
        debugTrace ("Home page missing: %s", getHomePageFile().getFullPathName().toRawUTF8());
        setSize (192, 192);
        setVisible (false);
    }
}

void VTPMainWindow::stopPlaybackAndHide()
{
    // The player takes the stop from its parameter on the message thread, before the quit message
    // ends the loop and well before shutdown removes the audio callback; waiting here would only
    // hold up the very thread that delivers it.
    auto* app = getApp();
    // Only a playing player is told to stop; in any other state its parameter is left untouched.
    if (auto* fp = paramsOf (app != nullptr ? app->getProcessor (kMirelFilePlayer) : nullptr))
        if (readInt (fp, FP::kPlayState) == playStatePlay)
            write (fp, FP::kPlayState, playStateStop);

    setVisible (false);
}

// Lets the quit wait for the browser's helper thread: a browser counts as quiet with no page
// loading and no event for 250 ms. With no browser there is nothing to wait for, so the answer is
// true.
bool VTPMainWindow::isBrowserQuiet() const
{
    auto* browser = m_mainComponent != nullptr ? m_mainComponent->getBrowser() : nullptr;
    return browser == nullptr || browser->isQuiet (250);
}

void VTPMainWindow::toggleFitToScreen()
{
    if (isWindowFullScreen (*this))
    {
        setFullScreen (false);
        if (m_savedWindowState.isNotEmpty())
            restoreWindowStateFromString (m_savedWindowState);
    }
    else
    {
        // Taken before the switch, while the window still has its ordinary bounds; afterwards the
        // string would describe the full screen.
        m_savedWindowState = getWindowStateAsString();
        setFullScreen (true);
    }
    menuItemsChanged();
}

void VTPMainWindow::showPlayerPage()
{
    if (m_mainComponent != nullptr)
        m_mainComponent->showPanel (kCmdLibrary);
}

void VTPMainWindow::showEqualizerPage()
{
    if (m_mainComponent != nullptr)
        m_mainComponent->showPanel (kCmdEqualizer);
}

// Returns false only when the user keeps a running download, and then nothing has been changed.
// True means that the quit was asked for, not that the loop has ended.
bool VTPMainWindow::confirmQuit()
{
    auto* app = getApp();
    if (app != nullptr && ! app->confirmQuitWhileDownloading())
        return false;
    // The program's own way of ending the loop: once the embedded browser is quiet.
    if (app != nullptr)
        app->quitWhenReady();
    else
        JUCEApplicationBase::quit();
    return true;
}

void VTPMainWindow::showDeviceSettings()
{
    if (m_mainComponent != nullptr)
        m_mainComponent->showPanel (kCmdDeviceSettings);
}

//==============================================================================
StringArray VTPMainWindow::getMenuBarNames()
{
    return { "Window" };
}

// The items carry only command ids; their text, tick and enabled state come from getCommandInfo(),
// and a click ends in perform(). Without the application object there is no command manager, and
// the menu stays empty.
PopupMenu VTPMainWindow::getMenuForIndex (int topLevelMenuIndex, const String&)
{
    PopupMenu menu;
    auto* app = getApp();
    if (topLevelMenuIndex == 0 && app != nullptr)
    {
        if (hasDeviceSettingsTypes())
            menu.addCommandItem (&app->getCommandManager(), kCmdDeviceSettings);
        // The equaliser's own window.
        menu.addCommandItem (&app->getCommandManager(), kCmdEqualizer);
        menu.addCommandItem (&app->getCommandManager(), kCmdPairing);
    }
    return menu;
}

ApplicationCommandTarget* VTPMainWindow::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

// JUCE reads this list when it registers a target's commands and when it looks for the one that
// handles an id. An id left out is passed over here and offered to the next target.
void VTPMainWindow::getAllCommands (Array<CommandID>& commands)
{
    commands.add (kCmdDeviceSettings);
    commands.add (kCmdEqualizer);
    commands.add (kCmdPairing);
}

// Asked again whenever the menus refresh, so labels that depend on state are worked out here from
// the live objects. That is why perform() ends with menuItemsChanged().
void VTPMainWindow::getCommandInfo (CommandID commandID, ApplicationCommandInfo& result)
{
    const String general ("General");
    auto* app = getApp();
    auto* outputStage = paramsOf (app != nullptr ? app->getProcessor (kMirelMeters) : nullptr);

    switch (commandID)
    {
        case kCmdDeviceSettings:
            result.setInfo ("Device Settings", {}, general, 0);
            result.addDefaultKeypress ('D', ModifierKeys::commandModifier);
            break;
        case kCmdLibrary:
            result.setInfo ("Library", {}, general, 0);
            result.addDefaultKeypress ('T', ModifierKeys::commandModifier);
            break;
        case kCmdDownload:
            result.setInfo ("Download", {}, general, 0);
            result.addDefaultKeypress ('d', ModifierKeys::commandModifier);
            break;
        case kCmdUserManual:
            result.setInfo ("User Manual...", "User Manual...", general, 0);
            break;
        case kCmdFaq:
            result.setInfo ("Velora for Tavo FAQ...", "Velora for Tavo FAQ...", general, 0);
            break;
        case kCmdFitToScreen:
            result.setInfo (isWindowFullScreen (*this) ? "Exit Fit to Screen" : "Fit to Screen", {}, general, 0);
            result.addDefaultKeypress ('F', ModifierKeys::commandModifier);
            break;
        case kCmdEqualizer:
            result.setInfo ("EQ", {}, general, 0);
            result.addDefaultKeypress ('E', ModifierKeys::commandModifier);
            break;
        case kCmdPairing:
            result.setInfo ("Pairing", {}, general, 0);
            break;
        case kCmdGVL:
            result.setInfo ("GVL", {}, general, 0);
            result.addDefaultKeypress ('I', ModifierKeys::commandModifier);
            break;
        case kCmdMirelStream:
        {
            auto* graph = app != nullptr ? app->getGraph() : nullptr;
            // Mode 2 is treated as file playback, so the label then offers to enable the stream;
            // it names what the command will do, not the present state.
            const bool filePlayback = graph != nullptr && graph->getGraphMode() == 2;
            result.setInfo (filePlayback ? "Enable Mirel Stream" : "Disable Mirel Stream", {}, general, 0);
            result.addDefaultKeypress ('I', ModifierKeys::commandModifier);
            break;
        }
        case kCmdLaunchInBrowser:
            result.setInfo ("Launch In Browser...", {}, general, 0);
            result.setTicked (CAppSettings::getInstance()->getLaunchInBrowser());
            break;
        case kCmdAddToLibrary:
        case kCmdScanITunes:
        {
            result.setInfo (commandID == kCmdAddToLibrary ? "Add To Library..." : "Scan iTunes Library...", {}, general,
                            0);
            // Both checks must be clear, since either command would start more work on the same
            // library.
            const bool idle =
                app != nullptr && ! app->getPlaylistManager().isWorking() && ! app->getPlaylistManager().isBusy();
            result.setActive (idle);
            break;
        }
        case kCmdSave:
            result.setInfo ("Save", {}, general, 0);
            result.setActive (app != nullptr && app->getPlaylistManager().hasUnsavedChanges());
            break;
        case kCmdPlay:
            result.setInfo ("Play", {}, general, 0);
            result.addDefaultKeypress (KeyPress::spaceKey, ModifierKeys::noModifiers);
            break;
        case kCmdStop:
            result.setInfo ("Stop", {}, general, 0);
            result.addDefaultKeypress ('.', ModifierKeys::commandModifier);
            break;
        case kCmdNextTrack:
            result.setInfo ("Next Track", {}, general, 0);
            result.addDefaultKeypress (KeyPress::rightKey, ModifierKeys::commandModifier);
            break;
        case kCmdPreviousTrack:
            result.setInfo ("Previous Track", {}, general, 0);
            result.addDefaultKeypress (KeyPress::leftKey, ModifierKeys::commandModifier);
            break;
        case kCmdVolumeUp:
            result.setInfo ("Volume Up", {}, general, 0);
            result.addDefaultKeypress (KeyPress::upKey, ModifierKeys::commandModifier);
            break;
        case kCmdVolumeDown:
            result.setInfo ("Volume Down", {}, general, 0);
            result.addDefaultKeypress (KeyPress::downKey, ModifierKeys::commandModifier);
            break;
        case kCmdMute:
            result.setInfo (readInt (outputStage, OutputStage::kGainBypass) != 0 ? "UnMute" : "Mute", {}, general, 0);
            result.addDefaultKeypress ('M', ModifierKeys::commandModifier);
            break;
        default:
            break;
    }
}

bool VTPMainWindow::perform (const InvocationInfo& info)
{
    auto* app = getApp();
    // The lookups are made once for all cases, and any of them may be null; each case tests the
    // ones it uses, so a missing part turns its command into a no-op.
    auto* filePlayerProcessor = app != nullptr ? app->getProcessor (kMirelFilePlayer) : nullptr;
    auto* fp = paramsOf (filePlayerProcessor);
    auto* os = paramsOf (app != nullptr ? app->getProcessor (kMirelMeters) : nullptr);
    auto* remote = app != nullptr ? app->getRemoteManager() : nullptr;
    auto* filePlayer = dynamic_cast<CMirelFilePlayerAudioProcessor*> (filePlayerProcessor);
    auto* trackList = filePlayer != nullptr ? &filePlayer->getTrackList() : nullptr;

    switch (info.commandID)
    {
        case kCmdDeviceSettings:
        case kCmdLibrary:
            if (m_mainComponent != nullptr)
                m_mainComponent->showPanel (info.commandID);
            break;

        case kCmdFitToScreen:
            toggleFitToScreen();
            break;
        case kCmdEqualizer:
            showEqualizerPage();
            break;

        case kCmdMirelStream:
            // Swaps modes 1 and 2; any mode other than 2 goes to 2.
            if (auto* graph = app != nullptr ? app->getGraph() : nullptr)
                graph->setGraphMode (graph->getGraphMode() == 2 ? 1 : 2);
            break;

        case kCmdLaunchInBrowser:
        {
            auto* settings = CAppSettings::getInstance();
            // The choice is stored before the question is asked, so answering Cancel keeps the new
            // setting and only puts off the restart.
            settings->setLaunchInBrowser (! settings->getLaunchInBrowser());
            if (ShellPrompts::askOkCancel (ShellPrompts::Icon::info, "Please Quit and relaunch application",
                                           "Are you sure you want to Quit?."))
                if (auto* juceApp = JUCEApplication::getInstance())
                    juceApp->systemRequestedQuit();
            break;
        }

        case kCmdAddToLibrary:
            if (app != nullptr && app->getPlaylistManager().isWorking())
            {
                ShellPrompts::showMessage (ShellPrompts::Icon::info, "Add To Library",
                                           "Loading files in progress. Please wait");
            }
            else if (remote != nullptr)
            {
                int result = 0;
                remote->chooseFolderToAdd ({}, result);
            }
            break;

        case kCmdScanITunes:
            if (app != nullptr)
                app->getPlaylistManager().importITunesLibrary();
            break;

        case kCmdSave:
            if (app != nullptr && app->getPlaylistManager().hasUnsavedChanges())
                app->getPlaylistManager().saveLibraryNow ({}, true);
            break;

        case kCmdPlay:
        case kCmdStop:
            if (fp != nullptr)
            {
                // Play works as a toggle, while Stop goes this way whatever the state. Playing
                // plus either command stops; not playing plus Play starts.
                if (readInt (fp, FP::kPlayState) == playStatePlay || info.commandID == kCmdStop)
                {
                    debugTrace ("perform - playStateStop\n");
                    // The remote's pending state is set before the parameter, so it already
                    // matches when the parameter's change is noticed.
                    if (remote != nullptr)
                        remote->m_pendingPlayState = playStateStop;
                    write (fp, FP::kPlayState, playStateStop);
                }
                else
                {
                    debugTrace ("perform - playStatePlay\n");
                    if (remote != nullptr)
                        remote->m_pendingPlayState = playStatePlay;
                    write (fp, FP::kPlayState, playStatePlay);
                }
            }
            break;

        case kCmdNextTrack:
            if (filePlayer != nullptr)
                filePlayer->skipToNextTrack();
            break;

        case kCmdPreviousTrack:
            if (fp != nullptr)
            {
                const int current = readInt (fp, FP::kCurrentFile);
                const auto position = (int64) fp->getParam (FP::kSamplePosition)->getValue();
                // Close to the start of a track the command goes back one track; further in, it
                // restarts the current one. On track 3, position 44099 selects track 2, and 44100
                // restarts track 3. On track 0 near the start nothing happens.
                if (position < 44100)
                {
                    if (current > 0 && trackList != nullptr)
                        selectTrackNow (*trackList, current - 1);
                }
                else
                {
                    // The parameter ends at 0, the start of the track. Passing through 1 makes the
                    // 0 a real change even if the parameter held 0 already.
                    write (fp, FP::kStartSamplePosition, 1);
                    write (fp, FP::kStartSamplePosition, 0);
                }
            }
            break;

        case kCmdVolumeUp:
        case kCmdVolumeDown:
            if (os != nullptr)
            {
                const double gain = (double) os->getParam (OutputStage::kGain)->getValue();
                write (os, OutputStage::kGain, stepOutputGain (gain, info.commandID == kCmdVolumeUp ? 1.0 : -1.0));
            }
            break;

        case kCmdMute:
            if (os != nullptr)
                write (os, OutputStage::kGainBypass, readInt (os, OutputStage::kGainBypass) != 0 ? 0 : 1);
            break;

        case kCmdPairing:
            showPairingPage();
            break;

        case kCmdDownload:
        case kCmdUserManual:
        case kCmdFaq:
        case kCmdGVL:
        case kCmdReserved:
            break;

        default:
            // An unknown id is reported as not performed, and the menus are not refreshed for it.
            return false;
    }

    menuItemsChanged();
    return true;
}

// For example, -0.5 with a step of 1 would give 0.5 and is held at 0, and -143.5 with a step of -1
// is held at -144. A step at either end therefore changes nothing.
double VTPMainWindow::stepOutputGain (double gainDb, double stepDb)
{
    // One step per command, kept within the output stage's range: the gain never rises above 0 dB.
    return jlimit (-144.0, 0.0, gainDb + stepDb);
}

// The sender does not matter: a refresh makes the menus ask getCommandInfo() again, which reads
// the playlist manager's state afresh.
void VTPMainWindow::changeListenerCallback (ChangeBroadcaster*)
{
    menuItemsChanged();
}

void VTPMainWindow::actionListenerCallback (const String& message)
{
    // Nothing registers the window as an action listener; the messages are kept for the page's
    // older start and quit requests.
    auto* app = getApp();
    if (message == "QuitApp")
    {
        stopPlaybackAndHide();
        setVisible (true);
        if (auto* remote = app != nullptr ? app->getRemoteManager() : nullptr)
            remote->setNavigation ("quit");
        if (app != nullptr)
            app->quitWhenReady();
        else
            JUCEApplication::quit();
    }
    else if (message == "StartApp")
    {
        launch();
        if (CAppSettings::getInstance()->getLaunchInBrowser())
        {
            if (m_mainComponent != nullptr)
                m_mainComponent->setVisible (false);
            setVisible (false);
        }
        else if (m_mainComponent != nullptr)
        {
            setContentNonOwned (m_mainComponent.get(), false);
        }
    }
}

// Returning true uses the key up; false lets it travel on to other listeners and components.
bool VTPMainWindow::keyPressed (const KeyPress& key, Component*)
{
    auto* app = getApp();
    auto* fp = paramsOf (app != nullptr ? app->getProcessor (kMirelFilePlayer) : nullptr);
    // Without the file player no key is taken, volume keys included. A non-null set also proves
    // that the application object exists, which is why it is used untested below.
    if (fp == nullptr)
        return false;

    auto* remote = app->getRemoteManager();
    const bool ctrl = key.getModifiers().isCommandDown();
    const int code = key.getKeyCode();

    if (code == KeyPress::spaceKey)
    {
        if (readInt (fp, FP::kPlayState) == playStatePlay)
        {
            debugTrace ("keyPressed - playStateStop\n");
            if (remote != nullptr)
                remote->m_pendingPlayState = playStatePause;
        }
        else
        {
            debugTrace ("keyPressed - playStatePlay\n");
            if (remote != nullptr)
                remote->m_pendingPlayState = playStatePlay;
        }
        return true;
    }

    if (code == KeyPress::leftKey)
    {
        // Previous and next are sent as values of the play-state parameter, leaving the choice of
        // track to the player. The arrow counts with or without modifiers, as ctrl is not looked
        // at here.
        write (fp, FP::kPlayState, playStatePrevious);
        return true;
    }
    if (code == KeyPress::rightKey)
    {
        write (fp, FP::kPlayState, playStateNext);
        return true;
    }

    // A volume key is one step: the command does the change, the key adds none of its own.
    if (code == KeyPress::F11Key || (ctrl && code == KeyPress::downKey))
    {
        // Goes through the command so that the key and the menu path share one step size and one
        // clamp, in stepOutputGain().
        app->invokeCommand (kCmdVolumeDown, 0);
        return true;
    }
    if (code == KeyPress::F12Key || (ctrl && code == KeyPress::upKey))
    {
        app->invokeCommand (kCmdVolumeUp, 0);
        return true;
    }

    return false;
}
