/*
 * Drives an output stage's editor and its panels through a real window and checks parameters,
 * sliders, meters and pixels. Each fixture test gets a fresh stage and editor, while the settings
 * singleton and the panel classes' static values outlive a test. Parameter changes reach the
 * controls through the message loop, so tests write a value and then pump until it shows. The
 * meter test instead stops the timers and calls their callbacks itself, which makes each tick
 * countable.
 */
#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "dsp/ui/MirelMeterAudioProcessorEditor.h"
#include "dsp/ui/MirelMeterPanels.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
// The comma expression runs the setup call during static initialisation, before a test can open a
// window.
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);

/** A prepared stereo output stage with its editor shown in a window. */
class OutputStageEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        stage = std::make_unique<MirelMeterAudioProcessor>();
        stage->prepareToPlay (48000, 512);
        editor = new MirelMeterAudioProcessorEditor (stage.get());
        window = std::make_unique<juce::DocumentWindow> ("Output", juce::Colours::black,
                                                         juce::DocumentWindow::closeButton, false);
        // The window only borrows the editor and takes its size from it; ownership stays with the
        // fixture.
        window->setContentNonOwned (editor, true);
        window->addToDesktop();
        window->setVisible (true);
    }

    void TearDown() override
    {
        // The order matters: the window still points at the editor, and the editor was built on a
        // raw pointer to the stage, so each goes before what it refers to.
        window.reset();
        delete editor;
        stage.reset();
        pumpMessageLoop (10);
    }

    /** One block of a sine of the given peak on each channel. */
    void play (float peak1, float peak2)
    {
        // Steps of 0.1 radian cover about eight cycles, and some sample lies within 0.05 radian of
        // a crest, so the block's peak is at least 0.998 of the one asked for.
        juce::AudioBuffer<float> buffer (2, 512);
        for (int i = 0; i < 512; ++i)
        {
            const float s = std::sin ((float) i * 0.1f);
            buffer.setSample (0, i, peak1 * s);
            buffer.setSample (1, i, peak2 * s);
        }
        juce::MidiBuffer midi;
        stage->processBlock (buffer, midi);
    }

    // Dereferences without a check, so the index must name an existing parameter.
    CParamValue& param (int index) { return *stage->getParamSet()->getParam (index); }

    std::unique_ptr<MirelMeterAudioProcessor> stage;
    MirelMeterAudioProcessorEditor* editor = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
};
} // namespace

TEST_F (OutputStageEditorTest, PanelKindsAndSizes)
{
    EXPECT_NE (dynamic_cast<MirelMeterPanelComponent*> (editor->getPanel()), nullptr);
    EXPECT_EQ (editor->getBounds().getWidth(), 390);
    struct Case
    {
        int kind;
        bool made;
        int width, height;
    };
    // The refused kind comes last: it must leave the editor with no panel at all, and the call
    // after the loop then shows that a panel can still be made from that state.
    const Case cases[] = { { 3, true, 198, 505 }, { 1, true, 198, 505 }, { 0, true, 390, 110 }, { 2, false, 0, 0 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (editor->createPanel (c.kind), c.made) << c.kind;
        EXPECT_EQ (editor->getPanel() != nullptr, c.made) << c.kind;
        if (c.made)
        {
            EXPECT_EQ (editor->getWidth(), c.width);
            EXPECT_EQ (editor->getHeight(), c.height);
            EXPECT_EQ (editor->getPanelKind(), c.kind);
        }
    }
    EXPECT_TRUE (editor->createPanel (3));
    EXPECT_NE (dynamic_cast<MirelMeterPanelComponent1*> (editor->getPanel()), nullptr);
}

TEST_F (OutputStageEditorTest, TheBackgroundPanelBindsGainBypassToItsFallbackValue)
{
    ASSERT_TRUE (editor->createPanel (1));
    ASSERT_NE (dynamic_cast<MirelMeterPanelComponent2*> (editor->getPanel()), nullptr);
    auto& bypass = *stage->getParamSet()->getParam (MirelMeterAudioProcessor::kGainBypass);
    // Compares the underlying source, not the value, so two separate values that both hold false
    // would not pass. The three panel classes therefore need a static each.
    EXPECT_TRUE (MirelMeterPanelComponent2::sPanelNullValue.refersToSameSourceAs (bypass.getValueObject()));
    EXPECT_FALSE (MirelMeterPanelComponent1::sPanelNullValue.refersToSameSourceAs (bypass.getValueObject()));
    EXPECT_FALSE (MirelMeterPanelComponent3::sPanelNullValue.refersToSameSourceAs (bypass.getValueObject()));
}

TEST_F (OutputStageEditorTest, VolumePanelEchoesGainOntoItsGridAndTheSavedMainGain)
{
    ASSERT_TRUE (editor->createPanel (3));
    auto* slider = editor->getPanel()->getGainSlider();
    struct Case
    {
        double written, ends;
    };
    for (const auto& c : { Case{ -120.0, -100.0 }, Case{ -3.4, -3.0 } })
    {
        param (MirelMeterAudioProcessor::kGain).setValue (c.written);
        // The parameter itself must move, not just the slider: -3.4 is written and the panel
        // writes -3.0 back. That takes messages, hence the pumping.
        ASSERT_TRUE (pumpUntil ([&] { return (double) param (MirelMeterAudioProcessor::kGain).getValue() == c.ends; }))
            << c.written;
        EXPECT_EQ (slider->getValue(), c.ends);
        EXPECT_DOUBLE_EQ (CAppSettings::getInstance()->getMainGain(), c.ends);
    }
    // The other direction is synchronous, so parameter and settings are checked without pumping.
    slider->setValue (-20.0, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ ((double) param (MirelMeterAudioProcessor::kGain).getValue(), -20.0);
    EXPECT_DOUBLE_EQ (CAppSettings::getInstance()->getMainGain(), -20.0);
}

TEST_F (OutputStageEditorTest, HorizontalPanelFollowsGainSilentlyAndMutes)
{
    auto* panel = editor->getPanel();
    ASSERT_NE (panel, nullptr);
    param (MirelMeterAudioProcessor::kGain).setValue (-3.4);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getGainSlider()->getValue() == -3.0; }));
    // Leaves time for an unwanted write-back to arrive; checked at once, the parameter could still
    // read -3.4 merely because the message was pending.
    pumpMessageLoop (40);
    EXPECT_DOUBLE_EQ ((double) param (MirelMeterAudioProcessor::kGain).getValue(), -3.4);

    auto* mute = panel->getMuteSwitch();
    ASSERT_NE (mute, nullptr);
    EXPECT_TRUE (mute->getToggleState());
    // triggerClick posts its click, so the bypass changes only once messages are pumped. The
    // switch starts on, and turning it off sets the bypass.
    mute->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return (bool) param (MirelMeterAudioProcessor::kGainBypass).getValue(); }));
    mute->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! (bool) param (MirelMeterAudioProcessor::kGainBypass).getValue(); }));
}

TEST_F (OutputStageEditorTest, MetersShowAKnownSignalThenHoldAndFall)
{
    ASSERT_TRUE (editor->createPanel (3));
    auto* panel = editor->getPanel();
    auto* meter1 = panel->getMeter (0);
    auto* meter2 = panel->getMeter (1);
    // The panel's and the meters' timers are driven by hand, tick by tick.
    panel->stopTimer();
    meter1->stopTimer();
    meter2->stopTimer();

    play (0.5f, 0.25f);
    const float peak1 = stage->getPeakLevel (0);
    const float peak2 = stage->getPeakLevel (1);
    ASSERT_NEAR (peak1, 0.5f, 0.01f);
    ASSERT_NEAR (peak2, 0.25f, 0.01f);
    panel->timerCallback();
    // The display is the cube root of the peak: 0.5 shows as about 0.794 and 0.25 as about 0.630.
    EXPECT_NEAR (meter1->getDisplayed(), std::cbrt (peak1), 1e-5);
    EXPECT_NEAR (meter2->getDisplayed(), std::cbrt (peak2), 1e-5);

    // Screenshot of the panel showing the levels: lit segments up to the level, dark above.
    meter1->repaint();
    auto image = editortest::snapshotToArtifact (*editor, "output-stage-panel.png");
    ASSERT_EQ (image.getWidth(), 198);
    EXPECT_GT (editortest::countDistinctColours (image), 8) << "not a blank panel";
    const auto meterArea = meter1->getBounds();
    // Turns the fraction into rows of a 375 pixel scale counted from the bottom: 0.8 would give
    // 300.
    const int lit = (int) (375.0f * meter1->getDrawnFraction());
    // Trims two columns and four rows from each edge, so the border between lit and dark cannot
    // tip either count.
    const auto litArea = meterArea.withTop (meterArea.getBottom() - lit).reduced (2, 4);
    const auto darkArea = meterArea.withBottom (meterArea.getBottom() - lit).reduced (2, 4);
    const int litPixels = editortest::countPixels (image, litArea, juce::Colours::green) +
                          editortest::countPixels (image, litArea, juce::Colours::yellow) +
                          editortest::countPixels (image, litArea, juce::Colours::red);
    EXPECT_GT (litPixels, litArea.getWidth() * litArea.getHeight() / 2);
    EXPECT_EQ (editortest::countPixels (image, darkArea, juce::Colours::green, 40), 0);
    EXPECT_GT (editortest::countPixels (image, darkArea, juce::Colours::black, 8),
               darkArea.getWidth() * darkArea.getHeight() / 2);

    // A quieter block (the stage's own measurement decays): the display holds its peak for four
    // meter ticks (240 ms), then falls by 9.3 % of the distance per tick towards the new level.
    play (0.0f, 0.0f);
    panel->timerCallback();
    const float shown = meter1->getDisplayed();
    const float level = meter1->getCurrent();
    // Without a clear drop, the hold and fall checks below would pass on a display that never
    // moves.
    ASSERT_LT (level, shown - 0.05f);
    for (int tick = 0; tick < 4; ++tick)
    {
        meter1->timerCallback();
        EXPECT_EQ (meter1->getDisplayed(), shown) << "held, tick " << tick;
    }
    float expected = shown;
    for (int tick = 0; tick < 3; ++tick)
    {
        meter1->timerCallback();
        // From 0.8 towards 0.5 this gives 0.772, then 0.747.
        expected = (expected - level) * 0.907f + level;
        EXPECT_NEAR (meter1->getDisplayed(), expected, 1e-5) << "falling, tick " << tick;
    }
    // After 63 falling ticks the decay alone would leave about 0.2 % of the distance, so exact
    // equality needs the meter to settle onto the level once close.
    for (int tick = 0; tick < 60; ++tick)
        meter1->timerCallback();
    EXPECT_EQ (meter1->getDisplayed(), level);
}

TEST_F (OutputStageEditorTest, MetersRestUntilTheStageIsPreparedForTwoChannels)
{
    // Declared before the panel, so it outlives the panel attached to it. prepareToPlay is
    // deliberately not called.
    MirelMeterAudioProcessor unprepared;
    MirelMeterPanelComponent1 panel (0);
    panel.attach (nullptr, &unprepared, unprepared.getParamSet());
    panel.stopTimer();
    panel.timerCallback();
    EXPECT_EQ (panel.getMeter (0)->getDisplayed(), 0.0f);
    EXPECT_EQ (panel.getMeter (0)->getCurrent(), 0.0f);
}
