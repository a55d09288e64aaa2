#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's skin: a dark colour scheme, one menu font and its own drawing of text and toggle
    buttons, menus and the menu bar, linear sliders, window title bars, tooltips, table headers and
    progress bars. Not installed as JUCE's default: windows and controls apply it explicitly. */
class MirelLookAndFeel : public juce::LookAndFeel_V1
{
public:
    MirelLookAndFeel();
    ~MirelLookAndFeel() override = default;

    /** "Arial Unicode MS", 16, bold. */
    static juce::Font getMenuFont();

    /** One row of the colour table: JUCE colour id and colour (ARGB). */
    struct ColourRow
    {
        int id;
        juce::uint32 argb;
    };
    static const ColourRow kColourTable[78];

    int getDefaultScrollbarWidth() override { return 12; }
    void playAlertSound() override {}

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool, bool) override {}
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool mouseOver, bool buttonDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool mouseOver, bool buttonDown) override;

    juce::Font getLabelFont (juce::Label& label) override { return label.getFont(); }

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    juce::Font getPopupMenuFont() override { return getMenuFont(); }
    void drawMenuBarBackground (juce::Graphics&, int width, int height, bool mouseOverBar,
                                juce::MenuBarComponent&) override;
    int getDefaultMenuBarHeight() override { return 20; }
    int getMenuBarItemWidth (juce::MenuBarComponent&, int itemIndex, const juce::String& itemText) override;
    juce::Font getMenuBarFont (juce::MenuBarComponent&, int, const juce::String&) override { return getMenuFont(); }
    void drawMenuBarItem (juce::Graphics&, int width, int height, int itemIndex, const juce::String& itemText,
                          bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar, juce::MenuBarComponent&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                           float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    void drawLinearSliderThumb (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                                float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                                juce::Slider&) override;

    void drawDocumentWindowTitleBar (juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX,
                                     int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft) override;
    void positionDocumentWindowButtons (juce::DocumentWindow&, int titleBarX, int titleBarY, int titleBarW,
                                        int titleBarH, juce::Button* minimiseButton, juce::Button* maximiseButton,
                                        juce::Button* closeButton, bool positionTitleBarButtonsOnLeft) override;

    void drawTooltip (juce::Graphics&, const juce::String& text, int width, int height) override;

    void drawTableHeaderBackground (juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn (juce::Graphics&, juce::TableHeaderComponent&, const juce::String& columnName,
                                int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                                int columnFlags) override;

    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                          const juce::String& textToShow) override;

    /** When not 0, the x position of text-button text. */
    int textLeftIndent = 0;
    /** Justification flags of text-button text. */
    int textJustification = juce::Justification::centred;

protected:
    /** A table-header column: pressed/hover shading, the sort arrow and the name in textColour. */
    static void drawHeaderColumn (juce::Graphics&, const juce::String& columnName, int width, int height,
                                  bool isMouseOver, bool isMouseDown, int columnFlags, juce::Colour textColour);

private:
    /** The knob colour of the two- and three-value slider styles. */
    static constexpr juce::uint32 kKnobColour = 0x01000100;
};
