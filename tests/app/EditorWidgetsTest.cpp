#include "dsp/ui/EditorValues.h"
#include "dsp/ui/MirelMeterComponent.h"
#include "dsp/ui/MirelSkins.h"
#include "dsp/ui/TextBoxSlider.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using editortest::mouseAt;
using harbell::test::pumpMessageLoop;

namespace
{
// Before JUCE connects to the display in main (it reads the atoms once, then).
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);

/** A box shown in a window of its own, so keyboard focus and editors behave as on screen. */
struct ShownBox
{
    ShownBox (double minimum, double maximum, double interval)
    {
        box.setSize (60, 20);
        window.setContentNonOwned (&box, true);
        window.addToDesktop();
        box.setRange (minimum, maximum, interval);
        box.addChangeListener (&changes);
        window.setVisible (true);
    }
    ~ShownBox() { box.removeChangeListener (&changes); }

    TextBoxSlider box{ "Freq" };
    ChangeCounter changes;
    juce::DocumentWindow window{ "box", juce::Colours::black, juce::DocumentWindow::closeButton, false };
};
} // namespace

TEST (EditorValues, WholeNumbersHoldAtTheIntRangeAndListIdsStayInIt)
{
    constexpr int most = std::numeric_limits<int>::max(), least = std::numeric_limits<int>::min();
    struct Case
    {
        double value;
        int whole, listId;
    };
    for (const auto& c :
         { Case{ 2.9, 2, 3 }, Case{ -2.9, -2, 0 }, Case{ 0.0, 0, 1 }, Case{ 1.0e12, most, 0 },
           Case{ -1.0e12, least, 0 }, Case{ (double) most, most, 0 }, Case{ (double) most - 1.0, most - 1, most },
           Case{ std::nan (""), 7, 0 }, Case{ std::numeric_limits<double>::infinity(), most, 0 } })
    {
        EXPECT_EQ (wholeNumberOf (c.value, 7), std::isnan (c.value) ? 7 : c.whole) << c.value;
        EXPECT_EQ (listIdOf (c.value), c.listId) << c.value;
    }
}

TEST (TextBoxSlider, ConstraintDecimalsAndText)
{
    struct Case
    {
        double minimum, maximum, interval, written;
        double value;
        const char* text;
    };
    const Case cases[] = {
        { 1, 4, 1, 2.6, 3, "3" },                // whole numbers
        { -6, 6, 0.1, 6, 6, "6.0" },             // one decimal shows 6 as 6.0
        { -6, 6, 0.1, 3.26, 3.3, "3.3" },        // snapped to the grid
        { 0.5, 100, 0.5, 0.7, 0.5, "0.5" },      // Q grid 0.5
        { 0.5, 100, 0.5, 0.8, 1.0, "1.0" },      //
        { 15, 22000, 1, 30000, 22000, "22000" }, // clamped before snapping
        { 15, 22000, 1, -4, 15, "15" },          //
        { 0, 1, 0.01, 0.123, 0.12, "0.12" },     // two decimals
        { 5, 5, 1, 9, 5, "5" },                  // empty range pins to the minimum
        { 0, 10, 3, 9.9, 9, "9" },               // grid from the minimum (0, 3, 6, 9)
        { 0, 11, 4, 10.5, 12, "12" },            // clamp first, so the snap may pass the maximum
    };
    for (const auto& c : cases)
    {
        TextBoxSlider box ("Freq");
        box.setRange (c.minimum, c.maximum, c.interval);
        box.setValue (c.written, true, true);
        EXPECT_NEAR (box.m_value, c.value, 1e-9) << c.written;
        EXPECT_EQ (box.getText(), juce::String (c.text)) << c.written;
    }
}

TEST (TextBoxSlider, ReadsOnlyTheLeadingNumberAndRefusesNaN)
{
    struct Case
    {
        const char* text;
        double value;
    };
    const Case cases[] = {
        { "250 Hz", 250 }, { "  -3.5dB", -3.5 }, { "+4", 0 }, { "1,5", 1 }, { "abc", 0 }, { "nan", 0 }, { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (TextBoxSlider::getValueFromText (c.text), c.value) << c.text;

    TextBoxSlider box ("Q");
    box.setRange (0.5, 100, 0.5);
    box.setValue (2, true, true);
    box.setValue (std::numeric_limits<double>::quiet_NaN(), true, true);
    box.setValue (std::numeric_limits<double>::infinity(), true, true);
    EXPECT_EQ (box.m_value, 2.0);
    EXPECT_EQ (box.getText(), "2.0");
}

TEST (TextBoxSlider, DragLawStepsAndShift)
{
    // One pixel per event moves the accumulator by half a step: one grid step every second event.
    ShownBox shown (0, 100, 1);
    auto& box = shown.box;
    box.setValue (10, true, true);
    box.mouseDown (mouseAt (box, 5, 50));
    const double expected[] = { 11, 11, 12, 12, 13 }; // accumulator 10.5, 11, 11.5, 12, 12.5
    for (int i = 0; i < 5; ++i)
    {
        box.mouseDrag (mouseAt (box, 5, (float) (49 - i)));
        EXPECT_EQ (box.m_value, expected[i]) << "event " << i;
    }
    // Down moves the other way: 12.5 less a little more than half a step.
    box.mouseDrag (mouseAt (box, 5, 47));
    EXPECT_EQ (box.m_value, 12.0);

    // With Shift each one-pixel event moves by half of ten steps.
    box.setValue (50, true, true);
    box.mouseDown (mouseAt (box, 5, 50));
    const auto shift = juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::shiftModifier);
    box.mouseDrag (mouseAt (box, 5, 49, shift));
    EXPECT_EQ (box.m_value, 55.0);
    box.mouseDrag (mouseAt (box, 5, 48, shift));
    EXPECT_EQ (box.m_value, 60.0);

    // The law itself: a 66-pixel jump moves just under half the range plus half a step; bigger
    // jumps count as 66.
    EXPECT_NEAR (box.dragIncrement (-66, false), 100.0 * (4354.0 * 0.5) / 4356.0 + 0.5, 1e-9);
    EXPECT_EQ (box.dragIncrement (-200, false), box.dragIncrement (-66, false));
    EXPECT_EQ (box.dragIncrement (66, false), -box.dragIncrement (-66, false));
    EXPECT_EQ (box.dragIncrement (0, true), 0.0);

    // Every drag event sends a change message (delivered together, asynchronously).
    pumpMessageLoop (50);
    EXPECT_GE (shown.changes.count, 1);
}

TEST (TextBoxSlider, WheelResetAndChangeMessages)
{
    ShownBox shown (15, 22000, 1);
    auto& box = shown.box;
    box.m_resetValue = 1440;
    box.setValue (1000, true, true);
    pumpMessageLoop (30);
    const int before = shown.changes.count;

    juce::MouseWheelDetails up{};
    up.deltaY = 0.5f;
    juce::MouseWheelDetails down = up;
    down.deltaY = -0.5f;
    box.mouseWheelMove (mouseAt (box, 5, 5, {}), up);
    EXPECT_EQ (box.m_value, 1010.0); // ten steps
    box.mouseWheelMove (mouseAt (box, 5, 5, juce::ModifierKeys::shiftModifier), down);
    EXPECT_EQ (box.m_value, 1009.0); // one step with Shift

    // Alt-click shows the reset value at once, without a change message.
    box.mouseDown (mouseAt (
        box, 5, 5, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier)));
    EXPECT_EQ (box.m_value, 1440.0);
    EXPECT_EQ (box.getText(), "1440");
    pumpMessageLoop (30);
    EXPECT_EQ (shown.changes.count, before);

    // Alt-click on a box already at its reset value still refreshes its text.
    box.setText ("garbage", juce::dontSendNotification);
    box.mouseDown (mouseAt (
        box, 5, 5, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier)));
    EXPECT_EQ (box.getText(), "1440");

    // A disabled box ignores drag, wheel and Alt-click.
    box.setEnabled (false);
    box.mouseWheelMove (mouseAt (box, 5, 5, {}), up);
    box.mouseDown (mouseAt (box, 5, 5));
    box.mouseDrag (mouseAt (box, 5, 0));
    EXPECT_EQ (box.m_value, 1440.0);
}

TEST (TextBoxSlider, TypingThenReturnOrEscape)
{
    ShownBox shown (15, 22000, 1);
    auto& box = shown.box;
    box.setEditable (true, false, false);
    box.setValue (1000, true, true);
    pumpMessageLoop (30);

    // Return: the leading number of the typed text, one change message.
    int before = shown.changes.count;
    box.showEditor();
    auto* editor = box.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->setText ("250 Hz", false);
    editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessageLoop (30);
    EXPECT_EQ (box.m_value, 250.0);
    EXPECT_EQ (shown.changes.count, before + 1);

    // Escape keeps the old value and still sends one change message.
    before = shown.changes.count;
    box.showEditor();
    editor = box.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->setText ("9000", false);
    editor->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    pumpMessageLoop (30);
    EXPECT_EQ (box.m_value, 250.0);
    EXPECT_EQ (shown.changes.count, before + 1);

    // A leading plus sign reads as 0, clamped to the minimum.
    box.showEditor();
    editor = box.getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    editor->setText ("+300", false);
    editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessageLoop (30); // the editor tells its listeners through a posted message
    EXPECT_EQ (box.m_value, 15.0);

    // Double-clicking a disabled box still opens the editor.
    box.setEnabled (false);
    box.mouseDoubleClick (mouseAt (box, 5, 5));
    EXPECT_NE (box.getCurrentTextEditor(), nullptr);
}

TEST (MirelMeterComponent, HoldsFourTicksThenFallsAndSnaps)
{
    MirelMeterComponent meter (0, 0, 1, juce::Colours::green, juce::Colours::yellow, juce::Colours::red,
                               juce::Colours::black, 0.707f);
    meter.stopTimer(); // ticks are driven by hand below
    meter.setLevel (1.0f);
    meter.setLevel (0.0f);
    for (int tick = 0; tick < 4; ++tick)
    {
        meter.timerCallback();
        EXPECT_EQ (meter.getDisplayed(), 1.0f) << "held at tick " << tick;
    }
    float expected = 1.0f;
    int ticks = 0;
    while (meter.getDisplayed() > 0.0f && ticks < 100)
    {
        meter.timerCallback();
        ++ticks;
        expected *= 0.907f;
        if (expected > 0.01f)
        {
            EXPECT_NEAR (meter.getDisplayed(), expected, 1e-5) << "tick " << ticks;
        }
    }
    EXPECT_EQ (meter.getDisplayed(), 0.0f);
    // 0.907^n drops to 0.01 after 47 ticks; the next tick snaps to the level.
    EXPECT_EQ (ticks, 48);
}

TEST (MirelMeterComponent, LevelsClampSkewAndSegments)
{
    MirelMeterComponent meter (0, 10, 1, juce::Colours::green, juce::Colours::yellow, juce::Colours::red,
                               juce::Colours::black, 0.707f);
    meter.stopTimer();
    meter.setLevel (1.5f);
    EXPECT_EQ (meter.getDisplayed(), 1.0f);
    meter.setLevel (0.57f);
    for (int i = 0; i < 200; ++i)
        meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.getDisplayed(), 0.57f);
    EXPECT_FLOAT_EQ (meter.getDrawnFraction(), 0.5f); // five of ten segments
    meter.setLevel (-0.2f);
    meter.setLevel (std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 200; ++i)
        meter.timerCallback();
    EXPECT_EQ (meter.getDisplayed(), 0.0f);

    meter.m_skew = 3.0f;
    meter.setLevel (0.125f);
    EXPECT_NEAR (meter.getDisplayed(), 0.5f, 1e-6);

    // The image is rendered for the bounds, in the meter's colours.
    meter.setMeterBounds (0, 0, 15, 200);
    ASSERT_TRUE (meter.getMeterImage().isValid());
    EXPECT_EQ (meter.getMeterImage().getHeight(), 200);
    EXPECT_EQ (meter.getMeterImage().getPixelAt (7, 195).getARGB(), juce::Colours::green.getARGB());
    EXPECT_EQ (meter.getMeterImage().getPixelAt (7, 3).getARGB(), juce::Colours::red.getARGB());
}

TEST (EditorSkin, ButtonEdgeDarkensOncePerStateAndProgressShowsNoStripes)
{
    const juce::Colour base (0xff606060);
    EXPECT_EQ (MirelEQ_2_LookAndFeel::buttonEdgeColour (false, false), base);
    EXPECT_EQ (MirelEQ_2_LookAndFeel::buttonEdgeColour (true, false), base.darker (0.4f));
    EXPECT_EQ (MirelEQ_2_LookAndFeel::buttonEdgeColour (false, true), base.darker (0.4f));
    EXPECT_EQ (MirelEQ_2_LookAndFeel::buttonEdgeColour (true, true), base.darker (0.4f).darker (0.4f));

    MirelEQ_2_LookAndFeel skin;
    EXPECT_EQ (skin.findColour (juce::TooltipWindow::backgroundColourId), juce::Colour (0xffeeeebb));
    EXPECT_EQ (skin.findColour (juce::AlertWindow::backgroundColourId), juce::Colour (0xffededed));
    EXPECT_EQ (skin.findColour (juce::TextButton::textColourOffId), juce::Colour (0xff000000));
    MirelLookAndFeel main;
    EXPECT_EQ (skin.findColour (juce::Label::textColourId), main.findColour (juce::Label::textColourId));

    // An indeterminate progress bar shows its background only.
    double progress = -1.0;
    juce::ProgressBar bar (progress);
    bar.setLookAndFeel (&skin);
    bar.setColour (juce::ProgressBar::backgroundColourId, juce::Colours::white);
    bar.setColour (juce::ProgressBar::foregroundColourId, juce::Colours::blue);
    bar.setSize (100, 20);
    bar.setTextToDisplay ({});
    juce::Image image (juce::Image::ARGB, 100, 20, true);
    {
        juce::Graphics g (image);
        skin.drawProgressBar (g, bar, 100, 20, -1.0, {});
    }
    EXPECT_EQ (editortest::countPixels (image, image.getBounds(), juce::Colours::white, 0), 2000);
    bar.setLookAndFeel (nullptr);
}
