#pragma once

#include "dsp/ui/MirelLookAndFeel.h"

/** The editors' skin: the main skin's menus, title bars and toggle lamps with a lighter set of
    dialog and tooltip colours, a painted text-button background, flat progress bars and a light
    table header. Text-button text, label fonts, linear sliders and tooltips are JUCE's own,
    drawn in this skin's colours. The equaliser, room-correction and headphone editors each hold
    one for their lifetime. */
class MirelEQ_2_LookAndFeel : public MirelLookAndFeel
{
public:
    MirelEQ_2_LookAndFeel();

    /** The edge colour of a text button's gradient: 0xff606060, darkened by 0.4 when down and
        again when under the mouse. */
    static juce::Colour buttonEdgeColour (bool mouseOver, bool buttonDown);

    void playAlertSound() override { juce::LookAndFeel_V1::playAlertSound(); }
    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour&, bool mouseOver,
                               bool buttonDown) override;
    void drawButtonText (juce::Graphics& g, juce::TextButton& b, bool over, bool down) override
    {
        juce::LookAndFeel_V1::drawButtonText (g, b, over, down);
    }
    juce::Font getLabelFont (juce::Label& label) override { return juce::LookAndFeel_V1::getLabelFont (label); }
    void drawLinearSlider (juce::Graphics& g, int x, int y, int w, int h, float pos, float minPos, float maxPos,
                           juce::Slider::SliderStyle style, juce::Slider& s) override
    {
        juce::LookAndFeel_V1::drawLinearSlider (g, x, y, w, h, pos, minPos, maxPos, style, s);
    }
    void drawLinearSliderThumb (juce::Graphics& g, int x, int y, int w, int h, float pos, float minPos, float maxPos,
                                juce::Slider::SliderStyle style, juce::Slider& s) override
    {
        juce::LookAndFeel_V1::drawLinearSliderThumb (g, x, y, w, h, pos, minPos, maxPos, style, s);
    }
    void drawTooltip (juce::Graphics& g, const juce::String& text, int w, int h) override
    {
        juce::LookAndFeel_V1::drawTooltip (g, text, w, h);
    }
    void drawTableHeaderBackground (juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn (juce::Graphics&, juce::TableHeaderComponent&, const juce::String& columnName,
                                int columnId, int width, int height, bool isMouseOver, bool isMouseDown,
                                int columnFlags) override;
    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                          const juce::String& textToShow) override;
};

/** The equaliser presets' skin: the main skin with button text centred-left. */
class MirelLookAndFeelEQ : public MirelLookAndFeel
{
public:
    MirelLookAndFeelEQ() { textJustification = juce::Justification::centredLeft; }
};

/** The room-correction panels' skin: the main skin unchanged. */
class MirelLookAndFeelGVL : public MirelLookAndFeel
{
};

/** The output-stage panels' skin: the main skin with "Helvetica Neue LT Std" 12 for labels. */
class MirelLookAndFeelMeter : public MirelLookAndFeel
{
public:
    juce::Font getLabelFont (juce::Label&) override { return juce::Font ("Helvetica Neue LT Std", 12.0f, 0); }
};
