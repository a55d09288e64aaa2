/*
 * Drives the equaliser's editor through synthetic mouse events, button clicks and direct parameter
 * writes, and checks that the controls, the parameter set, the engine and the preset files agree.
 * The fixture owns a prepared processor; open() puts an editor on it in a real window, and from
 * then on both work on the processor's one live parameter set. Many updates between the two travel
 * as messages, so a test writes on one side, pumps the message loop and then reads the other side.
 * The preset folders and the saved preset index outlive a single test, which is why they are reset
 * before each one. Tests that need stored presets write the files and load them into the processor
 * before they open the editor.
 */
#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/MLDragPanel.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"
#include "dsp/ui/MLMEQPanelComponent.h"
#include "dsp/ui/MirelEQPresetsComponent.h"
#include "dsp/ui/PresetKnobComponent.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using editortest::mouseAt;
using editortest::ScriptedPrompts;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
// The comma expression runs the call for its effect while the program's statics are initialised,
// so the atoms are there before the first test opens a window.
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);

using Panel = MLMEQPanelComponent;

/** Writes a preset file from a fresh equaliser's parameters. */
void writePreset (const juce::File& file, const juce::String& name, double freq1, double boost1)
{
    MLMEQAudioProcessor source;
    source.getParamSet()->setName (name);
    // Band arguments count from zero: freqParam (0) is Freq1 and freqParam (1) is Freq2.
    source.getParamSet()->getParam (MLMEQAudioProcessor::freqParam (0))->setValue (freq1);
    source.getParamSet()->getParam (MLMEQAudioProcessor::boostParam (0))->setValue (boost1);
    // SetUp deletes the preset folders, so the target folder usually has to be made again before
    // the save.
    file.getParentDirectory().createDirectory();
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
    // on, which is why tests check the number of loaded presets themselves.
    ASSERT_TRUE (source.getParamSet()->saveToFile (file.getFullPathName()));
}

/** A prepared equaliser and, once opened, its editor shown in a window. */
class EqualiserEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Emptied before the processor is built, so presets left on disk by an earlier test cannot
        // turn up as stored ones.
        for (auto folder : { MLMEQAudioProcessor::getPresetFolder(), MLMEQAudioProcessor::getMenuPresetFolder(),
                             MLMEQAudioProcessorEditor::getUserPresetFolder() })
            folder.deleteRecursively();
        // The settings object is shared by the whole process. Index 0 means an editor opened later
        // tries to restore the first stored preset, unless the test sets another index.
        CAppSettings::getInstance()->setEQPreset (0);
        eq = std::make_unique<MLMEQAudioProcessor>();
        eq->initialise();
        eq->prepareToPlay (48000, 512);
    }

    void TearDown() override
    {
        // The window goes first because it owns the editor, and the editor was given a plain
        // pointer to the processor. Resetting eq before it would leave the editor pointing at a
        // deleted object.
        window.reset();
        eq.reset();
        // Lets messages still queued by the closed window and the processor run out here rather
        // than in the next test.
        pumpMessageLoop (10);
    }

    // Called at most once per test, after any stored presets and the saved index are in place,
    // because opening already restores the saved selection. The ASSERT inside returns from open()
    // only, not from the test.
    void open()
    {
        editor = new MLMEQAudioProcessorEditor (eq.get());
        window = std::make_unique<juce::DocumentWindow> ("Equalizer", juce::Colour (0xff2b2b2b),
                                                         juce::DocumentWindow::closeButton, false);
        // Passes ownership of the editor to the window and sizes the window to it. The editor
        // member is only a view from here on and must not be deleted.
        window->setContentOwned (editor, true);
        window->addToDesktop();
        window->setVisible (true);
        panel = editor->getPanel();
        ASSERT_NE (panel, nullptr);
        // Gives the controls time to take up the parameters' current values before a test reads
        // them.
        pumpMessageLoop (30);
    }

    // Dereferences the lookup without a check, so the index must be one the set holds.
    CParamValue& param (int index) { return *eq->getParamSet()->getParam (index); }
    double value (int index) { return (double) param (index).getValue(); }
    MLDragPanelController& drag() { return *panel->getDragController(); }

    /** Index of the stored preset of that name, or -1. */
    int presetIndex (const juce::String& name)
    {
        // Tests look presets up by name because they do not rely on the order in which the folder
        // is read.
        const auto& presets = eq->getPresets();
        for (size_t i = 0; i < presets.size(); ++i)
            if (presets[i]->getName() == name)
                return (int) i;
        return -1;
    }

    // Declared before the window so that it is destroyed after it, even if TearDown has not reset
    // them.
    std::unique_ptr<MLMEQAudioProcessor> eq;
    std::unique_ptr<juce::DocumentWindow> window;
    // Both pointers below are borrowed: the window owns the editor, and the panel comes from the
    // editor. They dangle once the window is reset.
    MLMEQAudioProcessorEditor* editor = nullptr;
    Panel* panel = nullptr;
};
} // namespace

TEST_F (EqualiserEditorTest, ControlsMirrorTheParametersBothWays)
{
    open();
    // No stored presets: the presets component selects the Preset default, -1, lighting nothing.
    EXPECT_EQ (panel->getPresets()->getCurrentPreset(), -1);
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE (panel->getPresets()->getButton (i)->getToggleState());
    // Opening has replaced the 0 that SetUp saved, so a selection that could not be restored is
    // not kept in the settings.
    EXPECT_EQ (CAppSettings::getInstance()->getEQPreset(), -1);

    // A remote write shows rounded to the box's grid; the parameter keeps its own value.
    param (MLMEQAudioProcessor::boostParam (1)).setValue (3.26);
    // These two values lie on either side of a rounding boundary. The Q box shows steps of a half,
    // so 0.7 goes down to 0.5 and 0.8 goes up to 1.0, while the boost box shows tenths.
    param (MLMEQAudioProcessor::qParam (0)).setValue (0.7);
    param (MLMEQAudioProcessor::qParam (2)).setValue (0.8);
    pumpMessageLoop (30);
    EXPECT_EQ (panel->getBox (1, Panel::kBoost)->getText(), "3.3");
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::boostParam (1)), 3.26);
    EXPECT_EQ (panel->getBox (0, Panel::kQ)->getText(), "0.5");
    EXPECT_EQ (panel->getBox (2, Panel::kQ)->getText(), "1.0");

    // Filter lists: the type's name, a choice writes the type, an unknown type shows nothing.
    EXPECT_EQ (panel->getFilterList (0)->getNumItems(), 14);
    param (MLMEQAudioProcessor::filterParam (2)).setValue (6);
    // The list has 14 items for types 0 to 13, so 14 is the first unknown type.
    param (MLMEQAudioProcessor::filterParam (0)).setValue (14);
    pumpMessageLoop (30);
    EXPECT_EQ (panel->getFilterList (2)->getText(), "Lo Shelf");
    // Item ids are the type plus one, because JUCE keeps id 0 for "nothing selected". Type 6
    // therefore sits at id 7, and choosing id 8 below must write type 7.
    EXPECT_EQ (panel->getFilterList (0)->getSelectedId(), 0);
    panel->getFilterList (2)->setSelectedId (8, juce::sendNotificationSync);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::filterParam (2)).getValue(), 7);
    // The empty list must not write back: the unknown type stays in the parameter although nothing
    // is shown for it.
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::filterParam (0)).getValue(), 14);

    // The on/off switch writes Bypass; a Bypass written elsewhere moves the switch.
    param (MLMEQAudioProcessor::kBypass).setValue (0);
    pumpMessageLoop (30);
    // The switch shows the inverse of Bypass: it is on when Bypass is 0.
    EXPECT_TRUE (panel->getOnOffSwitch()->getToggleState());
    panel->getOnOffSwitch()->triggerClick();
    // triggerClick only posts the click, so the new value appears once the message loop has run.
    ASSERT_TRUE (pumpUntil ([&] { return (bool) param (MLMEQAudioProcessor::kBypass).getValue(); }));
    param (MLMEQAudioProcessor::kBypass).setValue (0);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getOnOffSwitch()->getToggleState(); }));

    // Dragging band 2's Freq box ten pixels up writes Freq2 when its change message arrives; the
    // engine and the curve handle follow.
    auto* freq2 = panel->getBox (1, Panel::kFreq);
    EXPECT_EQ (freq2->m_value, 1440.0);
    // The drag is measured from this press at y = 10 to y = 0, which makes ten pixels upwards.
    freq2->mouseDown (mouseAt (*freq2, 10, 10));
    freq2->mouseDrag (mouseAt (*freq2, 10, 0));
    // The box's own value changes during the drag call itself, before the parameter does. The
    // added term is about 247.3, which gives 1687.8 before snapping.
    EXPECT_EQ (freq2->m_value, 1688.0); // 1440 + 21985 x 49 / 4356 + 0.5, snapped
    ASSERT_TRUE (pumpUntil ([&] { return value (MLMEQAudioProcessor::freqParam (1)) == 1688.0; }));
    pumpMessageLoop (30);
    EXPECT_FLOAT_EQ (eq->getEngine (0)->getLiveBand (1).frequency, 1688.0f);
    // A handle's position is its left edge, 7 pixels before the point it marks on the curve, cut
    // to whole pixels.
    EXPECT_EQ (drag().getPanel()->getHandle (1)->getX(), (int) (drag().frequencyToX (1688.0) - 7.0));

    // Alt-click shows the reset value at once; Freq3 changes only with the next edit.
    auto* freq3 = panel->getBox (2, Panel::kFreq);
    param (MLMEQAudioProcessor::freqParam (2)).setValue (5000.0);
    pumpMessageLoop (30);
    freq3->mouseDown (mouseAt (
        *freq3, 5, 5, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::altModifier)));
    EXPECT_EQ (freq3->getText(), "4080");
    // Gives a wrongly posted write the time to arrive; without it the next check could pass just
    // because the message was still queued.
    pumpMessageLoop (30);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (2)), 5000.0);
}

TEST_F (EqualiserEditorTest, DraggingAHandleWritesFreqAndBoostOrQWithAltAndTheCurveFollows)
{
    open();
    // Band 2 as a presence filter at 1 kHz.
    param (MLMEQAudioProcessor::filterParam (1)).setValue (1);
    // The filter is set up in full so that the peak test further down has a bell of known order
    // and width to look at.
    param (MLMEQAudioProcessor::orderParam (1)).setValue (2);
    param (MLMEQAudioProcessor::qParam (1)).setValue (2.0);
    param (MLMEQAudioProcessor::freqParam (1)).setValue (1000.0);
    param (MLMEQAudioProcessor::boostParam (1)).setValue (0.0);
    pumpMessageLoop (40);

    auto* dragPanel = drag().getPanel();
    auto* handle = dragPanel->getHandle (1);
    ASSERT_NE (handle, nullptr);
    // Taken after the pump, since the handle reaches 1 kHz and 0 dB only once the parameter writes
    // have been handled.
    const auto start = handle->getPosition();
    EXPECT_EQ (start.x, (int) (drag().frequencyToX (1000.0) - 7.0));
    EXPECT_EQ (start.y, (int) (drag().boostToY (0.0) - 7.0));

    // A real drag through the panel's mouse handling: 40 px right, 60 px up.
    dragPanel->mouseDown (mouseAt (*handle, 7, 7));
    // The event carries its press position, { 7, 7 }, so the distance is 47 - 7 = 40 to the right
    // and -53 - 7 = -60, which is upwards because y grows downwards.
    auto e = mouseAt (*handle, 47, -53, juce::ModifierKeys::leftButtonModifier, { 7, 7 });
    dragPanel->mouseDrag (e);
    const auto moved = handle->getPosition();
    EXPECT_EQ (moved, start + juce::Point<int> (40, -60));
    // Computed from the handle's whole-pixel position plus 7, not from the mouse. The parameters
    // must match what the moved handle marks, so the exact comparisons below hold in spite of
    // pixel rounding.
    const double expectedFreq = drag().xToFrequency (moved.x + 7.0);
    const double expectedBoost = drag().yToBoost (moved.y + 7.0);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (1)), expectedFreq);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::boostParam (1)), expectedBoost);
    // Checks the direction as well: the comparisons above use the same mapping on both sides and
    // would not notice a mirrored axis.
    EXPECT_GT (expectedFreq, 1000.0);
    EXPECT_GT (expectedBoost, 0.0);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPresetUpdate).getValue(), 1);

    // The designed curve follows: its peak is the boost, near the band's frequency.
    pumpMessageLoop (40);
    const auto curve = dragPanel->computeBandCurve (1);
    ASSERT_EQ ((int) curve.size(), dragPanel->getNumPoints());
    // Finds the first highest point; its index is turned into a frequency through the point's x
    // position.
    int peak = 0;
    for (int i = 1; i < (int) curve.size(); ++i)
        if (curve[(size_t) i] > curve[(size_t) peak])
            peak = i;
    // Capped at 6 because the panel lets a handle go higher than the gain the engine applies.
    EXPECT_NEAR (curve[(size_t) peak], std::min (expectedBoost, 6.0), 0.6);
    const double peakFreq = drag().xToFrequency (dragPanel->getPointX (peak));
    // The limits are ratios, a factor of 1.3 to either side, so the tolerance grows with the
    // frequency.
    EXPECT_GT (peakFreq, expectedFreq / 1.3);
    EXPECT_LT (peakFreq, expectedFreq * 1.3);

    // Modifiers, through the controller with given handle edges.
    struct Case
    {
        juce::ModifierKeys::Flags mods;
        // Which of the three parameters must differ after the drag; the others must keep their
        // exact value.
        bool freqChanges, boostChanges, qChanges;
    };
    // Alt moves Q alone, Ctrl locks the frequency, Shift locks the boost, and a plain drag moves
    // both of them.
    const Case cases[] = {
        { juce::ModifierKeys::altModifier, false, false, true },
        { juce::ModifierKeys::ctrlModifier, false, true, false },
        { juce::ModifierKeys::shiftModifier, true, false, false },
        { juce::ModifierKeys::noModifiers, true, true, false },
    };
    // Both edges move on in each round, starting at 113 and 61. With fixed edges a second drag
    // could write the value already there, and the comparison would take that for no change.
    double x = 100, y = 50;
    for (const auto& c : cases)
    {
        x += 13;
        y += 11;
        const double f0 = value (MLMEQAudioProcessor::freqParam (1));
        const double b0 = value (MLMEQAudioProcessor::boostParam (1));
        const double q0 = value (MLMEQAudioProcessor::qParam (1));
        // Cleared each time so that the 1 checked at the end of the round was written by this
        // drag.
        param (MLMEQAudioProcessor::kPresetUpdate).setValue (0);
        // The mouse position is the same in each round and only the modifiers differ, so the new
        // values have to come from x and y.
        drag().handleDrag (
            1, x, y, mouseAt (*handle, 0, 0, juce::ModifierKeys (c.mods | juce::ModifierKeys::leftButtonModifier)));
        EXPECT_EQ (value (MLMEQAudioProcessor::freqParam (1)) != f0, c.freqChanges) << (int) c.mods;
        EXPECT_EQ (value (MLMEQAudioProcessor::boostParam (1)) != b0, c.boostChanges) << (int) c.mods;
        EXPECT_EQ (value (MLMEQAudioProcessor::qParam (1)) != q0, c.qChanges) << (int) c.mods;
        if (c.qChanges)
        {
            EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::qParam (1)), drag().yToWidth (y));
        }
        EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPresetUpdate).getValue(), 1);
    }

    // Past the panel's edges: 15 Hz on the left, +8 dB over the top (beyond the declared +6).
    drag().handleDrag (1, -500, -500, mouseAt (*handle, 0, 0));
    // Frequency stops at its lower limit, while boost stops at the panel's own top, which is
    // higher than the parameter's declared maximum.
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (1)), 15.0);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::boostParam (1)), 8.0);
    EXPECT_EQ (handle->getY(), (int) (drag().boostToY (8.0) - 7.0));
    // ...but the engine gets at most +6 dB.
    pumpMessageLoop (30);
    EXPECT_FLOAT_EQ (eq->getEngine (0)->getLiveBand (1).gain, 6.0f);

    // Mappings: quantised to tenths toward zero after adding half a tenth.
    const double h = 225.0;
    // Inverts the boost mapping for a panel 225 high, with +8 dB at the top, -8 dB at the bottom
    // and the marked point 7.5 below the edge. For 0 dB it gives 225 - 112.5 - 7.5 = 105.
    auto yFor = [h] (double v) { return (h - (v + 8.0) / 16.0 * h) - 7.5; };
    // 0.34 + 0.05 = 0.39, cut to 0.3.
    EXPECT_DOUBLE_EQ (drag().yToBoost (yFor (0.34)), 0.3);
    // -0.34 + 0.05 = -0.29, cut toward zero to -0.2. Rounding down or to the nearest tenth would
    // both give -0.3.
    EXPECT_DOUBLE_EQ (drag().yToBoost (yFor (-0.34)), -0.2);
    // An edge of -7.5 puts the marked point exactly on the top, the widest setting. An edge of 225
    // puts it at 232.5, below the panel, and still yields the low end, 0.5.
    EXPECT_DOUBLE_EQ (drag().yToWidth (-7.5), 5.0);
    EXPECT_DOUBLE_EQ (drag().yToWidth (h), 0.5);
}

TEST_F (EqualiserEditorTest, PresetButtonsSelectAndRememberAndFollowThePresetParameter)
{
    const auto folder = MLMEQAudioProcessor::getPresetFolder();
    writePreset (folder.getChildFile ("Rock.ke2"), "Rock", 100.0, 2.0);
    writePreset (folder.getChildFile ("Jazz.ke2"), "Jazz", 200.0, -3.0);
    // The files were written after SetUp built the processor, so they have to be read in
    // explicitly.
    eq->loadEQPresets();
    ASSERT_EQ (eq->getPresets().size(), 2u);
    const int jazz = presetIndex ("Jazz");
    const int rock = presetIndex ("Rock");
    // Must precede open(), which reads the saved index once while the editor is built up.
    CAppSettings::getInstance()->setEQPreset (jazz);
    param (MLMEQAudioProcessor::kBypass).setValue (0);
    pumpMessageLoop (20);

    open();
    auto* presets = panel->getPresets();
    // The saved selection is restored and loaded.
    EXPECT_EQ (presets->getCurrentPreset(), jazz);
    EXPECT_TRUE (presets->getButton (jazz)->getToggleState());
    EXPECT_EQ (presets->getLabel (jazz)->getText(), "Jazz");
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 200.0);

    // A click selects, loads (keeping Bypass), lights only that button and saves the setting.
    presets->getButton (rock)->triggerClick();
    // The click is posted, so the test waits for the selection; the checks after it rely on the
    // load being done by then.
    ASSERT_TRUE (pumpUntil ([&] { return presets->getCurrentPreset() == rock; }));
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 100.0);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::boostParam (0)), 2.0);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kBypass).getValue(), 0);
    EXPECT_TRUE (presets->getButton (rock)->getToggleState());
    EXPECT_FALSE (presets->getButton (jazz)->getToggleState());
    EXPECT_EQ (CAppSettings::getInstance()->getEQPreset(), rock);
    pumpMessageLoop (30);
    // The box follows the loaded value through a message, hence the pump before it.
    EXPECT_EQ (panel->getBox (0, Panel::kFreq)->getText(), "100");

    // A Preset written elsewhere (remote control) loads through the component and moves the light.
    param (MLMEQAudioProcessor::kPreset).setValue (jazz);
    ASSERT_TRUE (pumpUntil ([&] { return presets->getCurrentPreset() == jazz; }));
    EXPECT_TRUE (presets->getButton (jazz)->getToggleState());
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 200.0);

    // Clicking the lit button toggles it off and selects nothing.
    presets->getButton (jazz)->triggerClick();
    // A fixed pump, because the current preset does not change and there is no condition to wait
    // for.
    pumpMessageLoop (40);
    // The selection stays on Jazz although its light is out, so the lit button and the current
    // preset can differ.
    EXPECT_EQ (presets->getCurrentPreset(), jazz);
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE (presets->getButton (i)->getToggleState()) << i;
}

TEST_F (EqualiserEditorTest, SaveAndOpenButtonsGoThroughTheChoosersAndRefuseBadFiles)
{
    open();
    // Stands in for the file choosers and message boxes while it is in scope: nextFile is the
    // answer a chooser gets, and asked and warnings record what the editor showed.
    ScriptedPrompts prompts;
    const auto userFolder = MLMEQAudioProcessorEditor::getUserPresetFolder();

    // Save under the name Warm, then again choosing Warm.ke2: one file, its Name and Category.
    param (MLMEQAudioProcessor::freqParam (0)).setValue (333.0);
    // Given without an extension; the save has to add .ke2 itself.
    prompts.nextFile = userFolder.getChildFile ("Warm");
    panel->getSaveButton()->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return userFolder.getChildFile ("Warm.ke2").existsAsFile(); }));
    ASSERT_FALSE (prompts.asked.isEmpty());
    // A recorded request reads kind, title, start folder and file pattern, joined by bars.
    EXPECT_EQ (prompts.asked[0], "save|Save Preset|" + userFolder.getFullPathName() + "|*.ke2");
    prompts.nextFile = userFolder.getChildFile ("Warm.ke2");
    EXPECT_TRUE (editor->savePresetToFile());
    // One file proves that the second save overwrote the first and did not append the extension
    // again as Warm.ke2.ke2.
    EXPECT_EQ (userFolder.findChildFiles (juce::File::findFiles, false).size(), 1);
    // Read back into a separate set, so the values come from the file and not from the live
    // parameters.
    CParamSet saved (eq.get());
    ASSERT_TRUE (saved.loadFromFile (userFolder.getChildFile ("Warm.ke2").getFullPathName()));
    EXPECT_EQ (saved.getName(), "Warm");
    EXPECT_EQ (saved.getCategory(), "EQ Presets");
    EXPECT_DOUBLE_EQ ((double) saved.getParam (MLMEQAudioProcessor::freqParam (0))->getValue(), 333.0);

    // A cancelled chooser writes nothing.
    prompts.nextFile = juce::File();
    // An empty juce::File stands for a cancelled chooser.
    EXPECT_FALSE (editor->savePresetToFile());

    // Opening a file that is not a preset is reported and changes nothing; the open button still
    // selects the custom slot.
    const auto bad = userFolder.getChildFile ("bad.ke2");
    // The root element is never closed, so the text is not well-formed XML even though it starts
    // like a preset.
    bad.replaceWithText ("<ParamSet><ParamValue><Id>0</Id><Type>int</Type><Value>1</Value></ParamValue>");
    param (MLMEQAudioProcessor::kBypass).setValue (1);
    // Lets pending changes settle before the snapshot, so that a difference afterwards can only
    // come from the failed load.
    pumpMessageLoop (20);
    juce::String before;
    eq->getParamSet()->toXml (before);
    prompts.nextFile = bad;
    panel->getOpenButton()->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return prompts.warnings.size() == 1; }));
    EXPECT_EQ (prompts.warnings[0], "Error|The selected file is not a valid Preset File: \n" + bad.getFullPathName());
    juce::String after;
    eq->getParamSet()->toXml (after);
    // Comparing the whole set as XML also catches a load that applied some parameters before it
    // hit the error.
    EXPECT_EQ (after, before);
    // 15 is the last of the 16 buttons, the custom slot.
    EXPECT_EQ (panel->getPresets()->getCurrentPreset(), 15);

    // A good file loads into the live set and keeps Bypass as it was.
    param (MLMEQAudioProcessor::freqParam (0)).setValue (50.0);
    // Freq1 was moved to 50 just before, so reading 333 afterwards shows that the file was really
    // loaded.
    prompts.nextFile = userFolder.getChildFile ("Warm.ke2");
    EXPECT_TRUE (editor->loadUserPresetIntoSlot (15));
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 333.0);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kBypass).getValue(), 1);
}

TEST_F (EqualiserEditorTest, AFailedSaveLeavesTheLiveSetsNameAndCategory)
{
    open();
    ScriptedPrompts prompts;
    eq->getParamSet()->Name = "Live";
    eq->getParamSet()->Category = "Mine";
    // A file that stands where a folder is needed: nothing can be written below it.
    const auto blocker = MLMEQAudioProcessorEditor::getUserPresetFolder().getChildFile ("blocker");
    // Needed because SetUp removed the user folder, and the blocking file must have a place to
    // stand.
    blocker.getParentDirectory().createDirectory();
    ASSERT_TRUE (blocker.replaceWithText ("not a folder"));
    // A path below a plain file fails whatever rights the process has, so the test does not depend
    // on folder permissions.
    prompts.nextFile = blocker.getChildFile ("Warm.ke2");
    EXPECT_FALSE (editor->savePresetToFile());
    ASSERT_EQ (prompts.warnings.size(), 1);
    // Only the start of the message is fixed; the text after it is left open.
    EXPECT_TRUE (prompts.warnings[0].startsWith ("Error|Error saving preset."));
    // The name and category for the file must not stick to the live set when the write fails.
    EXPECT_EQ (eq->getParamSet()->getName(), "Live");
    EXPECT_EQ (eq->getParamSet()->getCategory(), "Mine");

    // A good save takes the file's name and the category.
    prompts.nextFile = MLMEQAudioProcessorEditor::getUserPresetFolder().getChildFile ("Warm.ke2");
    EXPECT_TRUE (editor->savePresetToFile());
    EXPECT_EQ (eq->getParamSet()->getName(), "Warm");
    EXPECT_EQ (eq->getParamSet()->getCategory(), "EQ Presets");
}

TEST_F (EqualiserEditorTest, ValuesBeyondTheIntRangeSelectNothingInsteadOfWrapping)
{
    open();
    auto* list = panel->getFilterList (0);
    // A 32-bit int ends at 2147483647, and in C++ converting a larger double or a NaN to int is
    // undefined. Cut to 32 bits, 3.0e9 would become -1294967296.
    for (double v : { 1.0e12, -1.0e12, 3.0e9, std::nan ("") })
    {
        param (MLMEQAudioProcessor::filterParam (0)).setValue (v);
        pumpMessageLoop (10);
        EXPECT_EQ (list->getSelectedId(), 0) << v;
    }
    param (MLMEQAudioProcessor::filterParam (0)).setValue (2.0);
    pumpMessageLoop (10);
    // Type 2 is id 3, which shows that the list follows valid values again after the bad ones.
    EXPECT_EQ (list->getSelectedId(), 3);
}

TEST_F (EqualiserEditorTest, PanelExtrasPresetsSixAndSevenFallbackValueAndRounding)
{
    open();
    // Switched on without a notification, so no click handler runs and selectPreset6 has a lit
    // button to turn off.
    panel->getHiddenPresetButton (0)->setToggleState (true, juce::dontSendNotification);
    panel->selectPreset6();
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPreset).getValue(), 6);
    EXPECT_FALSE (panel->getHiddenPresetButton (0)->getToggleState());
    panel->getHiddenPresetButton (1)->setToggleState (true, juce::dontSendNotification);
    panel->selectPreset7();
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPreset).getValue(), 7);
    EXPECT_FALSE (panel->getHiddenPresetButton (1)->getToggleState());

    // A control the panel does not have answers the class's fallback value.
    EXPECT_TRUE (panel->getControlValueObject (2).refersToSameSourceAs (Panel::sPanelNullValue));
    EXPECT_TRUE (panel->getControlValueObject (99).refersToSameSourceAs (Panel::sPanelNullValue));
    // A control that exists has a source of its own. refersToSameSourceAs compares the shared
    // source behind two Values, so equal contents alone would not count.
    EXPECT_FALSE (panel->getControlValueObject (0).refersToSameSourceAs (Panel::sPanelNullValue));

    // The ties tell this rounding apart from others: half-to-even would turn 2.5 into 2, and
    // adding 0.5 and rounding down would turn -2.5 into -2.
    for (auto [x, rounded] : { std::pair{ 2.5, 3.0 },
                               { -2.5, -3.0 },
                               { 2.4, 2.0 },
                               { -2.4, -2.0 },
                               { 0.0, 0.0 },
                               { 0.5, 1.0 },
                               { -0.5, -1.0 } })
        EXPECT_EQ (Panel::roundHalfAwayFromZero (x), rounded) << x;
}

TEST_F (EqualiserEditorTest, LoadingIntoAStoredSlotReplacesThatPresetAndWritesItsMenuFile)
{
    const auto folder = MLMEQAudioProcessor::getPresetFolder();
    writePreset (folder.getChildFile ("A.ke2"), "A", 100.0, 1.0);
    writePreset (folder.getChildFile ("B.ke2"), "B", 200.0, 2.0);
    eq->loadEQPresets();
    open();
    ScriptedPrompts prompts;
    const auto file = MLMEQAudioProcessorEditor::getUserPresetFolder().getChildFile ("Mine.ke2");
    // Saved with an empty name, so the load has to supply one.
    writePreset (file, "", 4321.0, -1.0);
    prompts.nextFile = file;
    param (MLMEQAudioProcessor::kBypass).setValue (1);
    pumpMessageLoop (20);

    EXPECT_TRUE (editor->loadUserPresetIntoSlot (1));
    // Fetched after the load, so it is whatever set the slot holds now.
    auto* stored = eq->getPresets()[1].get();
    EXPECT_EQ (stored->getName(), "Mine"); // an unnamed file is named after itself
    EXPECT_DOUBLE_EQ ((double) stored->getParam (MLMEQAudioProcessor::freqParam (0))->getValue(), 4321.0);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPreset).getValue(), 1);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kBypass).getValue(), 1);
    // Slots count from 0 and menu files from 1, so slot 1 writes MenuPreset2.ke2 and slot 3 would
    // write MenuPreset4.ke2.
    EXPECT_TRUE (MLMEQAudioProcessor::getMenuPresetFolder().getChildFile ("MenuPreset2.ke2").existsAsFile());

    // Slot 3 with two presets: only the live set is loaded; no menu file is written.
    EXPECT_TRUE (editor->loadUserPresetIntoSlot (3));
    EXPECT_FALSE (MLMEQAudioProcessor::getMenuPresetFolder().getChildFile ("MenuPreset4.ke2").exists());
}

TEST_F (EqualiserEditorTest, PresetKnobTurnsAndClicksSelectPresets)
{
    const auto folder = MLMEQAudioProcessor::getPresetFolder();
    writePreset (folder.getChildFile ("One.ke2"), "One", 111.0, 1.0);
    writePreset (folder.getChildFile ("Two.ke2"), "Two", 222.0, 2.0);
    eq->loadEQPresets();
    open();
    // Local to the test body, so it is gone before TearDown deletes the editor it was given.
    PresetKnobComponent knob;
    knob.setEditor (editor, eq->getParamSet());
    pumpMessageLoop (40);
    // SetUp saved index 0 and a preset is stored there, so opening selected it and the knob starts
    // from it.
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPreset).getValue(), 0);
    EXPECT_EQ (knob.getValue(), 0.0);
    EXPECT_EQ (knob.getLabel (presetIndex ("Two"))->getText(), "Two");

    // Turning writes Preset and PresetUpdate and leaves Bypass alone.
    param (MLMEQAudioProcessor::kBypass).setValue (1);
    param (MLMEQAudioProcessor::kPresetUpdate).setValue (0);
    pumpMessageLoop (20);
    // The synchronous notification runs the slider's listeners before the call returns, so the
    // parameters can be read at once without a pump.
    knob.getSlider()->setValue (5.0, juce::sendNotificationSync);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPreset).getValue(), 5);
    EXPECT_EQ ((int) param (MLMEQAudioProcessor::kPresetUpdate).getValue(), 1);
    EXPECT_TRUE ((bool) param (MLMEQAudioProcessor::kBypass).getValue());

    // Clicking a name loads that stored preset and moves the knob.
    const int two = presetIndex ("Two");
    knob.getButton (two)->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return knob.getValue() == (double) two; }));
    // The knob may show the new position before the rest of the load has been handled, so the loop
    // runs on before the parameters are read.
    pumpMessageLoop (40);
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 222.0);
    EXPECT_TRUE ((bool) param (MLMEQAudioProcessor::kBypass).getValue());

    // A negative Preset is ignored; one without a stored preset only moves the knob.
    param (MLMEQAudioProcessor::kPreset).setValue (-1);
    pumpMessageLoop (40);
    // The knob keeps its last position for -1, the value that means no preset is selected.
    EXPECT_EQ (knob.getValue(), (double) two);
    knob.selectPreset (9);
    pumpMessageLoop (40);
    EXPECT_EQ (knob.getValue(), 9.0);
    // Only two presets are stored, so 9 has nothing to load and Freq1 keeps the value from Two.
    EXPECT_DOUBLE_EQ (value (MLMEQAudioProcessor::freqParam (0)), 222.0);

    knob.setActive (false);
    EXPECT_FALSE (knob.getSlider()->isEnabled());
}
