/*
 * Puts processor editors and plain components into desktop windows that offer the main window's
 * commands. getWindowFor finds or builds the window for a graph node; construction and destruction
 * keep gOpenPluginWindows in step, and both that lookup and closeAllCurrentlyOpenWindows rely on
 * it. Either window class lists and describes commands by asking the main window.
 * MirelPluginWindow then passes a command on to the application, while VeloraDocumentWindow
 * answers it by hiding.
 */
#include "app/MirelPluginWindow.h"

#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "core/CMirelProcessor.h"
#include "core/ServiceConstants.h"
#include "engine/FilterGraph.h"
#include "engine/GraphDocumentComponent.h"
#include "engine/MirelInternalPluginFormat.h"

using namespace juce;

namespace
{
void forwardAllCommands (Array<CommandID>& commands)
{
    if (auto* app = getApp())
        if (auto* window = app->getMainWindow())
            window->getAllCommands (commands);
}

// Without an application or a main window the result is left as it came in.
void forwardCommandInfo (CommandID commandID, ApplicationCommandInfo& result)
{
    if (auto* app = getApp())
        if (auto* window = app->getMainWindow())
            window->getCommandInfo (commandID, result);
}

// Key presses in the window go through the application's key mappings. The latest caller replaces
// the earlier first target.
void becomeCommandTarget (DocumentWindow& window, ApplicationCommandTarget* target)
{
    if (auto* app = getApp())
    {
        window.addKeyListener (app->getCommandManager().getKeyMappings());
        app->getCommandManager().setFirstCommandTarget (target);
    }
}

// Clears the first target only while it is still this one: if window A opens and then B, deleting
// A leaves B in place. Without the call the command manager would keep a pointer to a deleted
// window.
void stopBeingCommandTarget (ApplicationCommandTarget* target)
{
    if (auto* app = getApp())
        if (app->getCommandManager().getFirstCommandTarget (0) == target)
            app->getCommandManager().setFirstCommandTarget (nullptr);
}

/** The node's own processor: the program's processor inside a graph wrapper, or the node's. */
AudioProcessor* processorOf (AudioProcessorGraph::Node* node)
{
    auto* processor = node->getProcessor();
    // A wrapper that has no inner processor for its type is itself the answer.
    if (auto* wrapper = dynamic_cast<MirelAudioGraphProcessor*> (processor))
        if (auto* inner = wrapper->getProcessor (wrapper->getType()))
            return inner;
    return processor;
}
} // namespace

MirelPluginWindow::MirelPluginWindow (Component* editor, AudioProcessorGraph::Node* node, bool genericView)
    : DocumentWindow (editor->getName(), Colour (0xff2b2b2b),
                      DocumentWindow::minimiseButton | DocumentWindow::closeButton, true),
      m_owner (node), m_isGeneric (genericView)
{
    setSize (1024, 600);
    becomeCommandTarget (*this, this);
    setUsingNativeTitleBar (true);
    // The window now owns the editor and takes its size from it, replacing the size set above.
    setContentOwned (editor, true);

    if (m_owner != nullptr)
    {
        auto& random = Random::getSystemRandom();
        // A node with no stored place gets a random one, 0 to 499 on each axis, so new windows
        // seldom cover each other exactly.
        const int x = (int) m_owner->properties.getWithDefault ("uiLastX", random.nextInt (500));
        const int y = (int) m_owner->properties.getWithDefault ("uiLastY", random.nextInt (500));
        setTopLeftPosition (x, y);
    }
    else
    {
        setTopLeftPosition (100, 100);
    }

    setVisible (true);
    gOpenPluginWindows.add (this);
}

MirelPluginWindow::~MirelPluginWindow()
{
    // Delisted first, so that no lookup returns a window being torn down; the owned content is
    // deleted last.
    gOpenPluginWindows.removeFirstMatchingValue (this);
    stopBeingCommandTarget (this);
    clearContentComponent();
}

MirelPluginWindow* MirelPluginWindow::getWindowFor (AudioProcessorGraph::Node* node, bool genericView)
{
    if (node == nullptr)
        return nullptr;
    // Hidden windows stay listed, so a closed one is returned still hidden and the caller has to
    // show it.
    for (auto* window : gOpenPluginWindows)
        if (window->m_owner == node && window->m_isGeneric == genericView)
            return window;

    // The editor is asked of the program's own processor, whose editor it is; the graph's wrapper
    // would keep a pointer to an editor it does not own.
    auto* processor = processorOf (node);
    AudioProcessorEditor* editor = nullptr;
    if (genericView)
        editor = new GenericAudioProcessorEditor (*processor);
    else
        editor = processor->createEditorIfNeeded();
    if (editor == nullptr)
        return nullptr;

    // The name must be set before the window is built, because the constructor takes its title
    // from the editor.
    if (auto* plugin = dynamic_cast<AudioPluginInstance*> (processor))
        editor->setName (plugin->getName());
    else
        editor->setName (processor->getName());
    return new MirelPluginWindow (editor, node, genericView);
}

void MirelPluginWindow::toggleEqualizerWindow (Component::SafePointer<Component>& window, FilterGraph& graph)
{
    // A new window is already visible when its constructor ends; without this flag the first
    // toggle would hide it at once.
    bool created = false;
    // The safe pointer turns null when the window is deleted, for example by
    // closeAllCurrentlyOpenWindows, and the next toggle then builds another.
    if (window == nullptr)
        if (auto node = graph.getNodeForId ((uint32) kGraphNodeEqualizer))
        {
            window = getWindowFor (node.get(), false);
            created = window != nullptr;
        }
    if (window == nullptr)
        return;

    if (window->isVisible() && ! created)
    {
        window->setVisible (false);
        return;
    }
    // Applied at each showing, so a size the user gave the window is not kept.
    window->setSize (840, 470);
    window->setVisible (true);
    window->toFront (true);
    Thread::sleep (100);
}

void MirelPluginWindow::closeAllCurrentlyOpenWindows()
{
    if (gOpenPluginWindows.isEmpty())
        return;
    // Each destructor removes its own entry from the list. Counting down keeps the remaining
    // indices valid: three windows go as 2, 1, 0.
    for (int i = gOpenPluginWindows.size(); --i >= 0;)
        delete gOpenPluginWindows[i];

    // Lets pending messages for the deleted windows drain before anything else happens.
    Component dummyModalComponent;
    dummyModalComponent.enterModalState();
    MessageManager::getInstance()->runDispatchLoopUntil (50);
    dummyModalComponent.exitModalState (0);
}

// The window takes ownership of the component. With no node it stores no position and getWindowFor
// cannot find it, but closeAllCurrentlyOpenWindows still deletes it.
MirelPluginWindow* MirelPluginWindow::create (Component* component)
{
    return component == nullptr ? nullptr : new MirelPluginWindow (component, nullptr, false);
}

void MirelPluginWindow::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
}

void MirelPluginWindow::moved()
{
    // The node is held by a plain pointer and written through here, so it must outlive the window.
    if (m_owner != nullptr)
    {
        m_owner->properties.set ("uiLastX", getX());
        m_owner->properties.set ("uiLastY", getY());
    }
}

ApplicationCommandTarget* MirelPluginWindow::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

void MirelPluginWindow::getAllCommands (Array<CommandID>& commands)
{
    forwardAllCommands (commands);
}

void MirelPluginWindow::getCommandInfo (CommandID commandID, ApplicationCommandInfo& result)
{
    forwardCommandInfo (commandID, result);
}

bool MirelPluginWindow::perform (const InvocationInfo& info)
{
    auto* app = getApp();
    return app != nullptr && app->invokeCommand (info.commandID, 0);
}

//==============================================================================
VeloraDocumentWindow::VeloraDocumentWindow (const String& title)
    : DocumentWindow (title, Colour (0xff2b2b2b), DocumentWindow::closeButton, true)
{
    // This class does not enter gOpenPluginWindows, so closeAllCurrentlyOpenWindows leaves it
    // alone and its creator must delete it.
    setUsingNativeTitleBar (true);
    centreWithSize (840, 470);
}

void VeloraDocumentWindow::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
}

ApplicationCommandTarget* VeloraDocumentWindow::getNextCommandTarget()
{
    return findFirstTargetParentComponent();
}

void VeloraDocumentWindow::getAllCommands (Array<CommandID>& commands)
{
    forwardAllCommands (commands);
}

void VeloraDocumentWindow::getCommandInfo (CommandID commandID, ApplicationCommandInfo& result)
{
    forwardCommandInfo (commandID, result);
}

// Returning true marks the command as handled, so it goes no further.
bool VeloraDocumentWindow::perform (const InvocationInfo&)
{
    setVisible (false);
    return true;
}
