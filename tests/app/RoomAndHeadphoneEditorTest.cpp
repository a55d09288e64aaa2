/*
 * Exercises the editors of the GVL and HPVX processors as a user would, by moving sliders,
 * clicking buttons and answering file dialogs, and then reads the processor's parameters back.
 * Shown builds a processor, its editor and a window around them. ScriptedPrompts supplies the
 * chosen file and records the warnings. Parameter changes reach the panels through the message
 * loop, so a test pumps it before looking at a button that follows a parameter. The filter and
 * preset folders are real folders on disk that several tests share, and the tests that need them
 * empty delete them first.
 */
#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MirelGVLAudioProcessor.h"
#include "dsp/MirelHPVXAudioProcessor.h"
#include "dsp/ui/FilterSlotPanel.h"
#include "dsp/ui/MirelGVLAudioProcessorEditor.h"
#include "dsp/ui/MirelGVLPanels.h"
#include "dsp/ui/MirelHPVXAudioProcessorEditor.h"
#include "engine/MirelProcessorFactory.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using editortest::ScriptedPrompts;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
// The comma expression runs the call during static initialisation, before a test body can open a
// window. The bool exists only to give that call an initialiser to live in.
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);

/** An editor made by its processor, shown in a window. */
template <typename Processor, typename Editor> struct Shown
{
    // The window only borrows the editor, and passing true makes it take the editor's size. The
    // short pump lets messages posted while the editor was built and shown arrive before the test
    // makes its first check.
    Shown()
    {
        editor.reset (dynamic_cast<Editor*> (processor.createEditor()));
        window.setContentNonOwned (editor.get(), true);
        window.addToDesktop();
        window.setVisible (true);
        pumpMessageLoop (30);
    }
    // The order matters: the window must let go of its content before the editor is deleted,
    // because it holds a plain pointer to it. Both steps run before the members are destroyed, so
    // the processor is still alive while its editor goes.
    ~Shown()
    {
        window.clearContentComponent();
        editor.reset();
    }
    // The pointer is dereferenced unchecked, so the index must be one the processor's parameter
    // set has.
    CParamValue& param (int index) { return *processor.getParamSet()->getParam (index); }
    double value (int index) { return (double) param (index).getValue(); }

    // Declared first so that it is built before the editor and destroyed after it.
    Processor processor;
    std::unique_ptr<Editor> editor;
    juce::DocumentWindow window{ "module", juce::Colours::black, juce::DocumentWindow::closeButton, false };
};

using ShownGVL = Shown<MirelGVLAudioProcessor, MirelGVLAudioProcessorEditor>;
using ShownHPVX = Shown<MirelHPVXAudioProcessor, MirelHPVXAudioProcessorEditor>;

// Makes a small file, with any missing parent folders, and returns it so that the call can sit
// inside an initialiser. The content is no real filter data: the tests that expect such a file to
// be accepted rely on its place and extension.
juce::File touch (const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText ("filter");
    return file;
}
} // namespace

TEST (ModuleFactory, MakesTheRoomCorrectionAndHeadphoneProcessors)
{
    std::unique_ptr<CMirelProcessor> gvl (createMirelProcessor (5));
    std::unique_ptr<CMirelProcessor> hp (createMirelProcessor (6));
    ASSERT_NE (dynamic_cast<MirelGVLAudioProcessor*> (gvl.get()), nullptr);
    ASSERT_NE (dynamic_cast<MirelHPVXAudioProcessor*> (hp.get()), nullptr);
    EXPECT_TRUE (gvl->isInitialised());
    EXPECT_TRUE (hp->isInitialised());
    // The raw result is compared without an owner because null is expected; a processor returned
    // here would leak.
    EXPECT_EQ (createMirelProcessor (7), nullptr);
}

TEST (RoomCorrectionEditor, CompactPanelSlotsGainsAndBypass)
{
    ShownGVL shown;
    // No createPanel() call comes first: a new editor already shows the compact panel.
    auto* panel = shown.editor->getCompactPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (shown.editor->getWidth(), 340);
    EXPECT_EQ (shown.editor->getHeight(), 340);
    // "Preset" 0 selects slot 1 at attach.
    EXPECT_TRUE (panel->getSelectButton (1)->getToggleState());
    EXPECT_EQ (panel->getNameButton (1)->getButtonText(), "-");

    // The slider edits the selected slot's gain and always sets the spare value.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (2);
    // "Preset" counts from 0 and the buttons from 1, so 2 lights button 3. The button follows the
    // parameter only once the message loop has run, hence the wait.
    ASSERT_TRUE (pumpUntil ([&] { return panel->getSelectButton (3)->getToggleState(); }));
    EXPECT_EQ (CAppSettings::getInstance()->getGVLPreset(), 2);
    // Gains sit in parameters 5 to 8 for slots 1 to 4, so slot 3 writes parameter 7. The
    // synchronous notification runs the slider's listener inside this call, so the value can be
    // read at once.
    panel->getGainSlider()->setValue (-3.5, juce::sendNotificationSync);
    EXPECT_EQ (shown.value (7), -3.5);
    EXPECT_EQ (panel->getGainBox (3)->m_value, -3.5);
    EXPECT_EQ ((int) shown.param (MirelGVLAudioProcessor::kSpare).getValue(), 1);
    // Cleared so that the 1 expected below can only come from the next slider move.
    shown.param (MirelGVLAudioProcessor::kSpare).setValue (0);
    // 7 lies beyond the four slots (0 to 3), so the slider has no gain to edit: parameters 5 to 8
    // must not take the -1.0, while the spare value is still set.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (7);
    pumpMessageLoop (30);
    panel->getGainSlider()->setValue (-1.0, juce::sendNotificationSync);
    for (int k = 5; k <= 8; ++k)
        EXPECT_NE (shown.value (k), -1.0) << k;
    EXPECT_EQ ((int) shown.param (MirelGVLAudioProcessor::kSpare).getValue(), 1);

    // Gain box 1 writes only while slot 1 is selected; box 2 always writes.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (1);
    pumpMessageLoop (30);
    auto* box1 = panel->getGainBox (1);
    // "Preset" 1 means slot 2 is selected, so this edit of box 1 must leave parameter 5 at 0. The
    // synchronous change message delivers the edit to the panel now instead of on a later pass of
    // the loop.
    box1->setValue (-4.0, true, true);
    box1->sendSynchronousChangeMessage();
    EXPECT_EQ (shown.value (5), 0.0);
    // Back to slot 1, which leaves slot 2 unselected. Box 2 must write parameter 6 all the same.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (0);
    pumpMessageLoop (30);
    auto* box2 = panel->getGainBox (2);
    box2->setValue (-2.0, true, true);
    box2->sendSynchronousChangeMessage();
    EXPECT_EQ (shown.value (6), -2.0);

    // "Preset" 3 from outside selects slot 4; 4 selects nothing new.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (3);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getSelectButton (4)->getToggleState(); }));
    // 4 is the first value past the last slot, so button 4 has to stay lit from the step before.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (4);
    pumpMessageLoop (30);
    EXPECT_TRUE (panel->getSelectButton (4)->getToggleState());

    // Bypass 0 lights the button; a click stores true and darkens it.
    shown.param (MirelGVLAudioProcessor::kBypass).setValue (0);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getOnOffButton()->getToggleState(); }));
    // triggerClick() only posts the click, so the stored value has to be waited for.
    panel->getOnOffButton()->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return (bool) shown.param (MirelGVLAudioProcessor::kBypass).getValue(); }));
    pumpMessageLoop (30);
    EXPECT_FALSE (panel->getOnOffButton()->getToggleState());
}

TEST (ProcessorPanels, EachPanelClassBindsPresetToItsOwnFallbackValue)
{
    ShownGVL compact, full;
    // Both editors open on the compact panel, and the fallback is one static per class. Asking for
    // the compact panel again, now that both editors exist, makes this editor's "Preset" the
    // latest one bound.
    ASSERT_TRUE (compact.editor->createPanel (1));
    ASSERT_TRUE (full.editor->createPanel (0));
    ShownHPVX hpvx;
    const auto& compactPreset = compact.param (MirelGVLAudioProcessor::kPreset).getValueObject();
    // Compares the underlying source, not the number held: two unrelated values that both hold 0
    // would pass an equality check.
    EXPECT_TRUE (MirelGVLPanelComponent2::sPanelNullValue.refersToSameSourceAs (compactPreset));
    EXPECT_TRUE (MirelGVLPanelComponent::sPanelNullValue.refersToSameSourceAs (
        full.param (MirelGVLAudioProcessor::kPreset).getValueObject()));
    EXPECT_TRUE (MirelHPVXPanelComponent::sPanelNullValue.refersToSameSourceAs (
        hpvx.param (MirelHPVXAudioProcessor::kPreset).getValueObject()));
    // Each class has its own: binding one never changes what another class hands out.
    EXPECT_FALSE (MirelGVLPanelComponent::sPanelNullValue.refersToSameSourceAs (compactPreset));
    EXPECT_FALSE (MirelHPVXPanelComponent::sPanelNullValue.refersToSameSourceAs (compactPreset));
    compact.param (MirelGVLAudioProcessor::kPreset).setValue (2);
    // No pumping is needed, because both Value objects read the same source directly.
    EXPECT_EQ ((int) MirelGVLPanelComponent2::sPanelNullValue.getValue(), 2);
}

TEST (FilterFiles, AFolderNamedWithATrailingSeparatorStillHoldsItsFiles)
{
    const auto temp = harbell::test::makeTempFolder ("filters");
    // A folder not made yet, named with a trailing "/.": its resolved form ends in a separator.
    const juce::File folder (temp.getChildFile ("Filters").getFullPathName() + "/.");
    const auto inside = temp.getChildFile ("Filters/Lounge.filter");
    // Neither the file nor the folder exists yet, so the answer has to come from the paths alone.
    EXPECT_TRUE (FilterFiles::isInsideFolder (inside, folder));
    EXPECT_TRUE (FilterFiles::isInsideFolder (temp.getChildFile ("Filters/Sub/Deep.filter"), folder));
    EXPECT_FALSE (FilterFiles::isInsideFolder (temp.getChildFile ("Other/Lounge.filter"), folder));
    // The folder does not count as being inside itself.
    EXPECT_FALSE (FilterFiles::isInsideFolder (temp.getChildFile ("Filters"), folder));
    // And once the folder exists, a good file in it is taken.
    ASSERT_TRUE (inside.create().wasOk());
    // An empty string means the file was accepted.
    EXPECT_TRUE (FilterFiles::checkFile (inside, folder, ".filter").isEmpty());
    temp.deleteRecursively();
}

TEST (RoomCorrectionEditor, FilterFilesAreCheckedInsideTheirFolder)
{
    ShownGVL shown;
    ScriptedPrompts prompts;
    auto* panel = shown.editor->getCompactPanel();
    const auto folder = getGVLFilterFolder();
    // Starts from an empty folder. A link left by an earlier run would also make symlink() below
    // fail, since it does not replace an existing name.
    folder.deleteRecursively();
    const auto lounge = touch (folder.getChildFile ("Lounge.filter"));

    // A slot that is "not set" opens the dialog in the filter folder.
    panel->getOpenButton (2)->triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return prompts.asked.size() == 1; }));
    EXPECT_EQ (prompts.asked[0], "open|Please select your GVL Filter|" + folder.getFullPathName() + "|*.filter;");
    // No file has been scripted yet, so the dialog yields none and the slot keeps its text. Slot n
    // keeps its file in parameter n.
    EXPECT_EQ (shown.param (2).toString(), "not set");

    prompts.nextFile = lounge;
    // Called directly rather than through the button, so the result is there on return. The
    // parameter takes the full path, while the button shows the name without its extension.
    panel->chooseFilterFile (2);
    EXPECT_EQ (shown.param (2).toString(), lounge.getFullPathName());
    EXPECT_EQ (panel->getNameButton (2)->getButtonText(), "Lounge");

    // Files elsewhere, of another kind, missing, reached through "..", or through a link that
    // leads out of the folder are refused and change nothing.
    const auto outside = touch (folder.getParentDirectory().getParentDirectory().getChildFile ("Elsewhere.filter"));
    const auto link = folder.getChildFile ("Link.filter");
    // The link has the right extension and sits in the right folder, so only following it to its
    // target shows that it leads outside.
    ASSERT_EQ (symlink (outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const juce::File refused[] = {
        outside,
        touch (folder.getChildFile ("Lounge.txt")),
        folder.getChildFile ("Missing.filter"),
        juce::File (folder.getFullPathName() + "/../../Elsewhere.filter"),
        link,
    };
    for (const auto& file : refused)
    {
        // Cleared on each pass so that the count of 1 belongs to this file alone.
        prompts.warnings.clear();
        prompts.nextFile = file;
        panel->chooseFilterFile (3);
        EXPECT_EQ (prompts.warnings.size(), 1) << file.getFullPathName();
        EXPECT_TRUE (prompts.warnings[0].startsWith ("Error|The selected file is not a GVL Filter"))
            << prompts.warnings[0];
        EXPECT_EQ (shown.param (3).toString(), "not set") << file.getFullPathName();
    }

    // The full panel: a slot whose file is missing does not change "Preset"; one whose file is in
    // the folder does (counted from 1 there).
    ASSERT_TRUE (shown.editor->createPanel (0));
    EXPECT_EQ (shown.editor->getWidth(), 450);
    EXPECT_EQ (shown.editor->getHeight(), 140);
    // The editor has swapped panels, so the compact panel pointer taken at the start must not be
    // used from here on.
    EXPECT_EQ (shown.editor->getCompactPanel(), nullptr);
    auto* full = shown.editor->getFullPanel();
    ASSERT_NE (full, nullptr);
    EXPECT_EQ (full->getNameButton (2)->getButtonText(), "Lounge");
    EXPECT_EQ (full->getNameButton (1)->getButtonText(), "click-to-set");
    // A known starting value: if the missing file in slot 3 were accepted, "Preset" would become 3
    // instead of staying 0.
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (0);
    shown.param (3).setValue (folder.getChildFile ("Missing.filter").getFullPathName());
    pumpMessageLoop (30);
    full->selectFilterSlot (3);
    EXPECT_EQ ((int) shown.param (MirelGVLAudioProcessor::kPreset).getValue(), 0);
    full->selectFilterSlot (2);
    // The full panel stores the slot number itself, so slot 2 gives 2. In the compact panel the
    // same 2 means slot 3.
    EXPECT_EQ ((int) shown.param (MirelGVLAudioProcessor::kPreset).getValue(), 2);
    // This file exists and has the right extension, so its place is the only reason to refuse it.
    // "Preset" stays at the 2 set just above.
    shown.param (3).setValue (outside.getFullPathName());
    full->selectFilterSlot (3);
    EXPECT_EQ ((int) shown.param (MirelGVLAudioProcessor::kPreset).getValue(), 2) << "a path outside the folder";
    link.deleteFile();
}

TEST (RoomCorrectionEditor, PresetFilesRoundTripAndBadFilesChangeNothing)
{
    ShownGVL shown;
    ScriptedPrompts prompts;
    const auto folder = MirelGVLAudioProcessorEditor::getPresetFolder();
    folder.deleteRecursively();

    // chosen is the name given in the dialog, written is the file expected on disk, and name is
    // what the parameter set is called after loading.
    struct Case
    {
        const char* chosen;
        const char* written;
        const char* name;
    };
    // Saving adds ".cxp" unless the name already ends in exactly that, so "Room.CXP" becomes
    // "Room.CXP.cxp". The loaded name drops both endings and is "Room". The accented name ends in
    // ".cxp" and is kept unchanged.
    const Case cases[] = {
        { "Living Room", "Living Room.cxp", "Living Room" },
        { "Room.CXP", "Room.CXP.cxp", "Room" },
        { "Salle à manger.cxp", "Salle à manger.cxp", "Salle à manger" },
    };
    // Slot 2's gain and file, set to values a new processor would not have. The path need not
    // exist, as a preset carries it as text.
    shown.param (6).setValue (-7.5);
    shown.param (2).setValue ("/somewhere/Lounge.filter");
    for (const auto& c : cases)
    {
        // The names are held as raw UTF-8 bytes. Without the explicit wrapper the accented one
        // would not be decoded correctly.
        prompts.nextFile = folder.getChildFile (juce::CharPointer_UTF8 (c.chosen));
        ASSERT_TRUE (shown.editor->savePresetToFile()) << c.chosen;
        const auto file = folder.getChildFile (juce::CharPointer_UTF8 (c.written));
        ASSERT_TRUE (file.existsAsFile()) << c.written;

        // Loads into a separate processor, so the values checked can only have come from the file.
        // otherPrompts answers for this load, and the next pass relies on prompts answering again
        // once it has gone.
        MirelGVLAudioProcessor other;
        ScriptedPrompts otherPrompts;
        MirelGVLAudioProcessorEditor otherEditor (other);
        otherPrompts.nextFile = file;
        ASSERT_TRUE (otherEditor.loadPresetFromFile (0));
        EXPECT_EQ (other.getParamSet()->getName(), juce::String (juce::CharPointer_UTF8 (c.name)));
        EXPECT_EQ (other.getParamSet()->getCategory(), "EQ Presets");
        EXPECT_EQ ((double) other.getParamSet()->getParam (6)->getValue(), -7.5);
        EXPECT_EQ (other.getParamSet()->getParam (2)->toString(), "/somewhere/Lounge.filter");
    }

    // Saving over an existing file replaces it whole.
    shown.param (6).setValue (1.5);
    prompts.nextFile = folder.getChildFile ("Living Room.cxp");
    ASSERT_TRUE (shown.editor->savePresetToFile());
    // A separate parameter set reads the file back without going through the editor or its
    // prompts.
    CParamSet reread (&shown.processor);
    ASSERT_TRUE (reread.loadFromFile (folder.getChildFile ("Living Room.cxp").getFullPathName()));
    EXPECT_EQ ((double) reread.getParam (6)->getValue(), 1.5);

    // A name outside the presets folder is refused.
    prompts.warnings.clear();
    // Climbs two levels, to the place the last check of this step looks in. That check uses
    // "Escaped.cxp" because saving adds the extension.
    prompts.nextFile = folder.getChildFile ("../../Escaped");
    EXPECT_FALSE (shown.editor->savePresetToFile());
    EXPECT_EQ (prompts.warnings.size(), 1);
    EXPECT_FALSE (folder.getParentDirectory().getParentDirectory().getChildFile ("Escaped.cxp").exists());

    // Not a preset: plain text, an equaliser preset, a preset cut short. Each is reported by name
    // and leaves every value (and "Preset") as it was.
    const auto plain = folder.getChildFile ("Plain.cxp");
    plain.replaceWithText ("just some words");
    const auto cut = folder.getChildFile ("Cut.cxp");
    // Keeps the first 300 characters of a good preset, so the file begins correctly and breaks
    // off. It needs the "Living Room.cxp" saved earlier in this test.
    cut.replaceWithText (folder.getChildFile ("Living Room.cxp").loadFileAsString().substring (0, 300));
    const auto other = folder.getChildFile ("Other.cxp");
    {
        // Written by the same saveToFile() as a real preset, so the file is well formed and only
        // its contents show that it belongs to another processor.
        CParamSet foreign ((CMirelProcessor*) nullptr);
        foreign.setProcessorName ("Equalizer");
        for (int i = 0; i < 11; ++i)
            foreign.addValue (std::make_unique<CParamValue> (i, "x", "x", 0, 1, 0));
        for (int i = 0; i < 11; ++i)
            foreign.getParam (i)->setValue (1);
        ASSERT_TRUE (foreign.saveToFile (other.getFullPathName()));
    }
    shown.param (MirelGVLAudioProcessor::kPreset).setValue (2);
    // Lets the change of "Preset" settle before the snapshot, so that a late update cannot look
    // like damage done by a refused load.
    pumpMessageLoop (30);
    juce::String before;
    // Comparing the whole set as one XML string catches a change in any value it writes, not just
    // those a test would think to name.
    shown.processor.getParamSet()->toXml (before);
    for (const auto& bad : { plain, cut, other })
    {
        prompts.warnings.clear();
        prompts.nextFile = bad;
        EXPECT_FALSE (shown.editor->loadPresetFromFile (0));
        ASSERT_EQ (prompts.warnings.size(), 1);
        EXPECT_EQ (prompts.warnings[0], "Error|The selected file is not a valid Preset File: \n" + bad.getFileName());
        juce::String after;
        shown.processor.getParamSet()->toXml (after);
        EXPECT_EQ (after, before) << bad.getFileName();
    }
}

TEST (HeadphoneEditor, PanelSlotsGainsRoomPresetsAndFilterFiles)
{
    const auto folder = getHPVXFilterFolder();
    // Emptied so that the room presets find only the files this test creates.
    folder.deleteRecursively();
    CAppSettings::getInstance()->setHPEnabled (true); // read back as false: the switch starts lit
    ShownHPVX shown;
    ScriptedPrompts prompts;
    auto* panel = shown.editor->getPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (shown.editor->getHeight(), 140);
    EXPECT_EQ ((int) shown.param (MirelHPVXAudioProcessor::kPreset).getValue(), 0);
    EXPECT_TRUE (panel->getSelectButton (1)->getToggleState());
    EXPECT_TRUE (panel->getOnOffButton()->getToggleState());
    // Only slot 1's row is inside the panel.
    EXPECT_TRUE (panel->getLocalBounds().contains (panel->getNameButton (1)->getBounds()));
    EXPECT_FALSE (panel->getLocalBounds().intersects (panel->getNameButton (2)->getBounds()));

    // The slider edits the selected slot's gain; with "Preset" 7 only the spare value.
    shown.param (MirelHPVXAudioProcessor::kPreset).setValue (2);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getSelectButton (3)->getToggleState(); }));
    // As in the GVL panel, gains start at parameter 5: "Preset" 2 is slot 3, whose gain is
    // parameter 7.
    panel->getGainSlider()->setValue (-3.5, juce::sendNotificationSync);
    EXPECT_EQ (shown.value (7), -3.5);
    EXPECT_EQ ((int) shown.param (MirelHPVXAudioProcessor::kSpare).getValue(), 1);

    // A room preset whose ".cef" file exists fills its slot; a missing one changes nothing.
    const auto focal = touch (folder.getChildFile ("3-Focal_Scala_Speakers.cef"));
    // Box 0 fills slot 2 and box 1 fills slot 3. The selected id matches the number that starts
    // the file name, so id 3 finds "3-Focal_Scala_Speakers.cef".
    panel->getRoomPresetBox (0)->setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (shown.param (2).toString(), focal.getFullPathName());
    EXPECT_EQ (panel->getNameButton (2)->getButtonText(), "3-Focal_Scala_Speakers");
    panel->getRoomPresetBox (1)->setSelectedId (4, juce::sendNotificationSync);
    // The folder holds no file for id 4, so the slot stays empty. An unset slot is an empty string
    // here, not "not set" as in the GVL processor.
    EXPECT_EQ (shown.param (3).toString(), "");

    // The chooser: a ".cef" file in the folder is taken; one elsewhere is refused.
    const auto mine = touch (folder.getChildFile ("Mine.cef"));
    prompts.nextFile = mine;
    panel->chooseFilterFile (4);
    EXPECT_EQ (shown.param (4).toString(), mine.getFullPathName());
    EXPECT_EQ (panel->getNameButton (4)->getButtonText(), "Mine");
    // The extension is right and the file exists, so only its place, one level above the filter
    // folder, can cause the refusal.
    const auto outside = touch (folder.getParentDirectory().getChildFile ("Outside.cef"));
    prompts.nextFile = outside;
    panel->chooseFilterFile (1);
    EXPECT_EQ (prompts.warnings.size(), 1);
    EXPECT_EQ (shown.param (1).toString(), "");

    // Selecting a slot whose file is in the folder selects the processor's filter.
    shown.param (6).setValue (-6.0);
    pumpMessageLoop (30);
    panel->selectFilterSlot (2);
    // The processor counts filters from 0, so slot 2 is filter 1.
    EXPECT_EQ (shown.processor.getCurrentFilter(), 1);
    EXPECT_EQ (shown.processor.getFilterName(), focal.getFullPathName().toStdString());
    EXPECT_NEAR (shown.processor.getGain(), 0.501187, 1e-6);
}

TEST (HeadphoneEditor, StoredNamesShowAndSelectTheirRoomPreset)
{
    const auto folder = getHPVXFilterFolder();
    const auto home = touch (folder.getChildFile ("5-Home_Theater.cef"));
    MirelHPVXAudioProcessor processor;
    // Stored before the editor exists, as with restored settings. That is why this test builds the
    // editor itself instead of using Shown, which makes both together.
    processor.getParamSet()->getParam (3)->setValue (home.getFullPathName());
    processor.getParamSet()->getParam (MirelHPVXAudioProcessor::kPreset)->setValue (3);
    std::unique_ptr<MirelHPVXAudioProcessorEditor> editor (
        dynamic_cast<MirelHPVXAudioProcessorEditor*> (processor.createEditor()));
    auto* panel = editor->getPanel();
    EXPECT_EQ (panel->getNameButton (3)->getButtonText(), "5-Home_Theater");
    // Slot 3 belongs to box 1, and the leading 5 of the stored file name gives the id to select.
    ASSERT_TRUE (pumpUntil ([&] { return panel->getRoomPresetBox (1)->getSelectedId() == 5; }));
    // attach always starts on slot 1.
    EXPECT_EQ ((int) processor.getParamSet()->getParam (MirelHPVXAudioProcessor::kPreset)->getValue(), 0);
    // Attaching has put "Preset" back to 0, so storing 3 again is a real change and moves the
    // selection to slot 4.
    processor.getParamSet()->getParam (MirelHPVXAudioProcessor::kPreset)->setValue (3);
    ASSERT_TRUE (pumpUntil ([&] { return panel->getSelectButton (4)->getToggleState(); }));
}
