/*
 * Puts an icon in the system tray and turns a press on it into a popup menu of main-window
 * commands. The press rebuilds the menu and starts a timer, whose single tick opens the menu
 * asynchronously. The choice comes back to a static handler, which asks the application to quit or
 * passes the command id on to it.
 */
#include "app/VeloraTaskBarComponent.h"

#include "app/VeloraForTavoApplication.h"
#include "core/CAppSettings.h"

using namespace juce;

VeloraTaskBarComponent::VeloraTaskBarComponent (const String& tooltip, const void* iconData, int iconBytes)
{
    const Image icon = ImageCache::getFromMemory (iconData, iconBytes);
    setIconImage (icon, icon);
    setIconTooltip (tooltip);
    m_foreground = true;
    buildMenu();
}

VeloraTaskBarComponent::~VeloraTaskBarComponent()
{
    stopTimer();
}

// Clears first because it runs again at each press; items would otherwise pile up.
void VeloraTaskBarComponent::buildMenu()
{
    m_menu.clear();
    m_menu.addItem (0x50001, "Play/Pause");
    m_menu.addItem (0x50003, "Next Track");
    m_menu.addItem (0x50004, "Previous Track");
    if (VeloraForTavoApplication::isGildEnabled())
    {
        const bool tick = ! CAppSettings::getInstance()->getFeatureEQRemoteEnabled();
        m_menu.addSeparator();
        m_menu.addItem (0x30006, "EQ", true, tick);
        m_menu.addItem (0x30009, "GVL", true, tick);
        m_menu.addSeparator();
    }
    m_menu.addItem (0x30000, "Devices");
    m_menu.addItem (0x30007, "Pairing");
    m_menu.addSeparator();
    m_menu.addItem (0x40006, "Save");
    m_menu.addItem (kQuitCommand, "Quit");
}

// The menu is no child component, so it needs the skin set separately.
void VeloraTaskBarComponent::setSkin (LookAndFeel* skin)
{
    setLookAndFeel (skin);
    m_menu.setLookAndFeel (skin);
}

// m_foreground records whether this press had to bring the process to the front; menuItemChosen
// reads it later.
void VeloraTaskBarComponent::mouseDown (const MouseEvent&)
{
    buildMenu();
    if (! Process::isForegroundProcess())
    {
        Process::makeForegroundProcess();
        m_foreground = true;
    }
    else
    {
        m_foreground = false;
    }
    startTimer (45);
}

void VeloraTaskBarComponent::mouseUp (const MouseEvent&)
{
    setHighlighted (false);
}

void VeloraTaskBarComponent::timerCallback()
{
    // JUCE timers repeat, so without this the menu would be opened again every 45 ms.
    stopTimer();
    // Becomes null if the icon is deleted while the menu is open.
    Component::SafePointer<VeloraTaskBarComponent> self (this);
    m_menu.showMenuAsync (PopupMenu::Options(), [self] (int id) { menuItemChosen (id, self.getComponent()); });
}

bool VeloraTaskBarComponent::isForwardedCommand (int id)
{
    switch (id)
    {
        case 0x30000:
        case 0x30006:
        case 0x30007:
        case 0x30009:
        case 0x40006:
        case 0x50001:
        case 0x50002:
        case 0x50003:
        case 0x50004:
            return true;
        default:
            return false;
    }
}

// A dismissed menu gives id 0, which matches neither branch, so only the highlight is handled.
void VeloraTaskBarComponent::menuItemChosen (int id, VeloraTaskBarComponent* component)
{
    if (id == kQuitCommand)
    {
        if (auto* app = JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    }
    else if (isForwardedCommand (id))
    {
        // The id itself travels in the pointer, so nothing needs freeing: 0x50003 is cast to void*
        // and back to int.
        MessageManager::getInstance()->callFunctionOnMessageThread (
            [] (void* data) -> void*
            {
                if (auto* app = getApp())
                    app->invokeCommand ((int) (pointer_sized_int) data, 0);
                return nullptr;
            },
            (void*) (pointer_sized_int) id);
    }

    if (component != nullptr && Process::isForegroundProcess() && component->m_foreground)
        component->setHighlighted (false);
}
