#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

/** A system-tray icon whose menu sends the main window's commands to the application: play,
    next, previous, devices, pairing, save and quit (and the equaliser entries where they are
    enabled). On a desktop without a tray the icon simply does not appear. */
class VeloraTaskBarComponent : public juce::SystemTrayIconComponent, private juce::Timer
{
public:
    static constexpr int kQuitCommand = 0x3001B;

    VeloraTaskBarComponent (const juce::String& tooltip, const void* iconData, int iconBytes);
    ~VeloraTaskBarComponent() override;

    /** Refills the menu in its fixed order. */
    void buildMenu();
    const juce::PopupMenu& getMenu() const { return m_menu; }
    void setSkin (juce::LookAndFeel* skin);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    /** What a menu choice does: quit, a command for the application, or nothing (0 included). */
    static void menuItemChosen (int id, VeloraTaskBarComponent* component);
    /** Whether an id is one the menu hands to the application as a command. */
    static bool isForwardedCommand (int id);

private:
    void timerCallback() override;

    juce::PopupMenu m_menu;
    bool m_foreground = true;
};
