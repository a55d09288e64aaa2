/*
 * Drives the program's dialogs, tray menu, equaliser page and pairing panel directly and checks
 * what each one shows and hands on. Real components are built in the test process and worked
 * through their accessors; where a click or a text change travels as a posted message, the test
 * pumps the message loop before it looks. The pairing tests feed the panel from two sides: the
 * remote slots in the shared CAppSettings object, written by storeRemotes, and a FakeBridge that
 * records calls and gives prepared answers. The settings outlive a test, so the slots are set
 * before a panel is built.
 */
#include "app/AuthDialog.h"
#include "app/VLXPairingComponent.h"
#include "app/VTPPanelPages.h"
#include "app/VeloraForTavoApplication.h"
#include "app/VeloraTaskBarComponent.h"
#include "core/CAppSettings.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"
#include "dsp/ui/MirelMeterAudioProcessorEditor.h"
#include "dsp/ui/MirelMeterPanels.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

using harbell::test::pumpMessageLoop;

namespace
{
// The comma operator runs the call for its effect and yields true just to give the constant a
// value. Objects in one source file are initialised in order, so this happens ahead of the test
// registrations below.
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);
}

TEST (AuthDialog, ShowsTheValidatorsRealResultAndMasksThePassword)
{
    // Captured by reference in the validator, so the loop below can change the verdict without
    // building a new dialog.
    int answer = 12;
    juce::String seenUser, seenPassword;
    AuthDialog dialog (
        [&] (const juce::String& user, const juce::String& password)
        {
            seenUser = user;
            seenPassword = password;
            return answer;
        });
    EXPECT_EQ (dialog.getPasswordEditor().getPasswordCharacter(), (juce::juce_wchar) 0x25cf);
    dialog.getUserNameEditor().setText ("listener");
    dialog.getPasswordEditor().setText ("s3cret");

    struct Case
    {
        int code;
        const char* text;
    };
    // Code 99 has no text of its own and checks the fallback; the other three each have their
    // message.
    for (const auto& c : { Case{ 12, "Invalid password" }, Case{ 11, "Invalid Username" },
                           Case{ 6, "Unable to reach server" }, Case{ 99, "Unknown Error" } })
    {
        answer = c.code;
        dialog.getValidateButton().triggerClick();
        // triggerClick only posts the click. Without this wait the label would still show the
        // previous case's text.
        pumpMessageLoop (20);
        EXPECT_EQ (dialog.getResultLabel().getText(), c.text) << c.code;
        EXPECT_EQ (dialog.getResultCode(), c.code);
    }
    EXPECT_EQ (seenUser, "listener");
    EXPECT_EQ (seenPassword, "s3cret");

    // Success ends the modal state with the code; nothing on screen shows the password.
    answer = 0;
    // Called with false so that the dialog does not take the keyboard focus. validate is then
    // called directly, so no message needs pumping before the modal state is checked.
    dialog.enterModalState (false);
    ASSERT_TRUE (dialog.isCurrentlyModal());
    dialog.validate();
    EXPECT_FALSE (dialog.isCurrentlyModal());
    EXPECT_FALSE (dialog.getResultLabel().getText().contains ("s3cret"));
    auto image = dialog.createComponentSnapshot (dialog.getLocalBounds());
    // A plain fill would give a single colour, so more than two show that the dialog's contents
    // were really painted.
    EXPECT_GT (editortest::countDistinctColours (image), 2);
}

TEST (CTextEditComp, ReturnKeepsTheEditEscapeDropsIt)
{
    CTextEditComp keep ("old name");
    keep.enterModalState (false);
    // The false suppresses the editor's change message, leaving the return key handler as the only
    // thing that acts on the new text.
    keep.getEditor().setText ("new name", false);
    keep.textEditorReturnKeyPressed (keep.getEditor());
    EXPECT_EQ (keep.getText(), "new name");
    EXPECT_FALSE (keep.isCurrentlyModal());
    EXPECT_FALSE (keep.isVisible());

    CTextEditComp drop ("old name");
    // The typed text is in the editor when escape arrives, so getting "old name" back shows that
    // the edit was dropped and not merely never made.
    drop.getEditor().setText ("typed", false);
    drop.textEditorEscapeKeyPressed (drop.getEditor());
    EXPECT_EQ (drop.getText(), "old name");
}

TEST (VeloraTaskBarComponent, MenuOrderAndWhatEachChoiceDoes)
{
    juce::Image icon (juce::Image::ARGB, 16, 16, true);
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (icon, png);
    // The icon goes in as encoded bytes with a length, hence the blank picture written as PNG in
    // memory.
    VeloraTaskBarComponent tray ("harbell", png.getData(), (int) png.getDataSize());

    juce::StringArray texts;
    juce::Array<int> ids;
    for (juce::PopupMenu::MenuItemIterator it (tray.getMenu()); it.next();)
    {
        // A separator is recorded like an item, so it takes an index in both lists: with "--" at
        // 5, Save is at 6 and Quit at 7, which is the index checked below.
        texts.add (it.getItem().isSeparator ? "--" : it.getItem().text);
        ids.add (it.getItem().itemID);
    }
    EXPECT_EQ (texts.joinIntoString ("|"), "Play/Pause|Next Track|Previous Track|Devices|Pairing|--|Save|Quit");
    EXPECT_EQ (ids[0], 0x50001);
    EXPECT_EQ (ids[7], VeloraTaskBarComponent::kQuitCommand);

    for (int id : { 0x50001, 0x50003, 0x50004, 0x30000, 0x30007, 0x40006 })
        EXPECT_TRUE (VeloraTaskBarComponent::isForwardedCommand (id)) << std::hex << id;
    // 0 is what a JUCE menu reports when it is closed without a choice. Quit is an item of the
    // menu but is not among the forwarded commands.
    for (int id : { 0, VeloraTaskBarComponent::kQuitCommand, 0x12345 })
        EXPECT_FALSE (VeloraTaskBarComponent::isForwardedCommand (id)) << std::hex << id;
    // What each choice does, with an application to receive it: TrayAndStartUpTest.cpp.
}

TEST (PanelPages, TheEqualiserPageShowsTheEqualiserAndTheVolumePanel)
{
    // The application has to exist before the pages are built, and the inner block destroys the
    // pages before shutdown, so no editor is left standing when the application goes down.
    auto app = shelltest::makeApplicationWithWindow();
    {
        VTPEQComponent page;
        EXPECT_EQ (page.getWidth(), 1024);
        EXPECT_EQ (page.getHeight(), 480);
        EXPECT_EQ (page.getTitle().getText(), "Equalization");
        // The cast gives null for an empty viewport as well as for a component of another type, so
        // one check covers both.
        EXPECT_NE (dynamic_cast<MLMEQAudioProcessorEditor*> (page.getViewport (0).getViewedComponent()), nullptr);
        auto* meter = dynamic_cast<MirelMeterAudioProcessorEditor*> (page.getViewport (1).getViewedComponent());
        ASSERT_NE (meter, nullptr);
        EXPECT_EQ (meter->getPanelKind(), 3);
        EXPECT_NE (dynamic_cast<MirelMeterPanelComponent1*> (meter->getPanel()), nullptr);
        EXPECT_EQ (page.getViewport (2).getViewedComponent(), nullptr);

        // The switchers: panel 1 and 8 show nothing (what was shown is hidden), 3 brings the
        // equaliser back, and 8 returns to 3.
        auto* equaliser = page.getViewport (0).getViewedComponent();
        // The page starts on panel 3. From there each toggle is a round trip, 3 to 1 to 3 and 3 to
        // 8 to 3, and the steps below depend on that order.
        EXPECT_EQ (page.getCurrentPanelId(), 3);
        page.toggleEqualiserPanel();
        EXPECT_EQ (page.getCurrentPanelId(), 1);
        EXPECT_FALSE (equaliser->isVisible());
        page.toggleEqualiserPanel();
        EXPECT_EQ (page.getCurrentPanelId(), 3);
        // The same pointer comes back: the equaliser is hidden and shown again, not rebuilt, so
        // the pointer taken earlier stays valid throughout.
        EXPECT_EQ (page.getViewport (0).getViewedComponent(), equaliser);
        EXPECT_TRUE (equaliser->isVisible());
        page.toggleHiddenPanel();
        EXPECT_EQ (page.getCurrentPanelId(), 8);
        EXPECT_FALSE (equaliser->isVisible());
        page.toggleHiddenPanel();
        EXPECT_EQ (page.getCurrentPanelId(), 3);
        EXPECT_TRUE (equaliser->isVisible());
        page.showPanel5();
        EXPECT_EQ (page.getCurrentPanelId(), 5);
        EXPECT_FALSE (equaliser->isVisible());
        // Panel 5 is left by asking for the equaliser outright, not through a toggle.
        page.showEqualiserPanel (false);
        EXPECT_EQ (page.getCurrentPanelId(), 3);
        EXPECT_TRUE (equaliser->isVisible());

        VTPGVLComponent gvl;
        EXPECT_EQ (gvl.getViewport (0).getViewedComponent(), nullptr);
    }
    app->shutdown();
    app.reset();
}

namespace
{
struct FakeBridge : VLXPairingBridge
{
    // Requests are only recorded, in call order, and questions are answered from the fields below.
    // Nothing is paired in reality, so a test must set the list and the slots itself to show the
    // result of a request.
    void pairWithCode (int code, const juce::String&) override { paired.add (code); }
    void unpair (int code) override { unpaired.add (code); }
    bool lastAuthenticationSucceeded() const override { return succeeded; }
    int pendingPairingCode (int) const override { return 0; }
    std::vector<Remote> remotes() const override { return listed; }
    void dismiss (const juce::String& address, const juce::String& name) override
    {
        dismissed.add (name + "@" + address);
    }
    juce::Array<int> paired, unpaired;
    juce::StringArray dismissed;
    std::vector<Remote> listed;
    // Stays false in these tests, so a change message that follows a pairing request reads as a
    // failed authentication.
    bool succeeded = false;
};

// Writes both remote slots of the shared settings. A code of 0 leaves its slot free whatever name
// is stored with it, and calling this with zeros and empty names clears everything.
void storeRemotes (int code1, const juce::String& name1, int code2, const juce::String& name2, int autoConnect)
{
    auto* settings = CAppSettings::getInstance();
    settings->setRemoteCode (0, code1);
    settings->setRemoteName (0, name1);
    settings->setRemoteCode (1, code2);
    settings->setRemoteName (1, name2);
    settings->setRemoteAutoConnect (autoConnect);
}
} // namespace

TEST (PairingPanel, TheCodeFieldTakesTheFocusOnceThePanelIsOnScreen)
{
    storeRemotes (0, {}, 0, {}, 0);
    FakeBridge bridge;
    juce::DocumentWindow window ("Pairing", juce::Colours::black, 0, false);
    // Deleted by the window, which takes ownership in setContentOwned. The bridge is declared
    // before the window and is therefore destroyed after the panel that points to it.
    auto* panel = new VLXPairingComponent (&bridge);
    // Built off screen, nothing can hold the focus yet.
    EXPECT_FALSE (panel->getCodeField().hasKeyboardFocus (false));
    window.setContentOwned (panel, true);
    window.addToDesktop();
    window.setVisible (true);
    window.toFront (true);
    // Focus is granted by the window system some time after the window is shown, so this polls for
    // it; a check straight away could fail.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return panel->getCodeField().hasKeyboardFocus (false); }));
}

TEST (PairingPanel, CodesGoToTheBridgeAndTheTextsFollowTheSlots)
{
    storeRemotes (0, {}, 0, {}, 0);
    FakeBridge bridge;
    VLXPairingComponent panel (&bridge);
    EXPECT_FALSE (panel.isConnectedView());
    EXPECT_EQ (panel.getStatusLine().getText(), "Launch the remote app and type the code it shows.");

    // Every code the service takes (up to 9 digits) is typed whole and handed over with Return:
    // no length pairs on its own (a 6-digit code once paired as its first four).
    auto& field = panel.getCodeField();
    field.insertTextAtCaret ("1234");
    pumpMessageLoop (30); // the field tells of changes through a posted message
    field.insertTextAtCaret ("56789");
    pumpMessageLoop (30);
    EXPECT_TRUE (bridge.paired.isEmpty()) << "a code paired before the user handed it over";
    EXPECT_TRUE (field.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    pumpMessageLoop (30);
    // Comparing the whole array proves one single request: the two pieces typed, "1234" and
    // "56789", arrive as one number.
    EXPECT_EQ (bridge.paired, juce::Array<int> ({ 123456789 }));
    EXPECT_EQ (panel.getMessageLine().getText(), "Pairing...");

    // Digits only, and no more than the service reads.
    struct Typed
    {
        const char* keys;
        const char* shown;
    };
    // Ten digits are cut to the first nine, and letters are dropped while the digits around them
    // close up, so "12ab3" becomes "123".
    for (const auto& typed :
         { Typed{ "4747", "4747" }, Typed{ "1234567890", "123456789" }, Typed{ "12ab3", "123" }, Typed{ "ab", "" } })
    {
        field.clear();
        field.insertTextAtCaret (typed.keys);
        EXPECT_EQ (field.getText(), typed.shown) << typed.keys;
    }

    // A failed authentication shows "Invalid Code" only after the panel's own request.
    bridge.sendSynchronousChangeMessage();
    EXPECT_EQ (panel.getMessageLine().getText(), "Invalid Code");
    // The first message used up the request made with Return, so the same failed answer now clears
    // the line instead of repeating the error.
    bridge.sendSynchronousChangeMessage();
    EXPECT_EQ (panel.getMessageLine().getText(), "");

    // Nothing typed hands nothing over.
    field.clear();
    panel.pairWithEnteredCode();
    EXPECT_EQ (bridge.paired.size(), 1);

    // Only slot 2 paired, with a name left in slot 1: the names shown are the bridge's alone.
    storeRemotes (0, "Old Phone", 4321, "iPad", 0);
    // The Watch has no pairing and code 0, so its row asks to be paired; the iPad's code matches
    // the one just stored in the second slot.
    bridge.listed = { { "Watch", "10.0.0.7", false, 0 }, { "iPad", "10.0.0.8", true, 4321 } };
    panel.updateState();
    EXPECT_TRUE (panel.isConnectedView());
    EXPECT_EQ (panel.getStatusLine().getText(), "Connected to iPad");
    EXPECT_EQ (panel.getShownRemotes(), bridge.listed);
    EXPECT_EQ (panel.getRowText (0).getText(), "Watch (10.0.0.7) - asks to be paired");
    EXPECT_EQ (panel.getRowText (1).getText(), "iPad (10.0.0.8) - paired");
    // A place is free: the code can be typed.
    EXPECT_TRUE (panel.getCodeField().isVisible());
    // The index counts from zero, so 1 is the second slot and its code 4321 is what reaches the
    // bridge.
    panel.disconnectRemote (1);
    EXPECT_EQ (bridge.unpaired, juce::Array<int> ({ 4321 }));
    // Each row's button acts on its own remote.
    panel.getRowButton (0).triggerClick();
    panel.getRowButton (1).triggerClick();
    pumpMessageLoop (30); // a click is carried out through a posted message
    // The button's effect depends on the row: the unpaired Watch is dismissed, while the paired
    // iPad is unpaired. That adds a second 4321 to the one from disconnectRemote.
    EXPECT_EQ (bridge.dismissed, juce::StringArray ({ "Watch@10.0.0.7" }));
    EXPECT_EQ (bridge.unpaired, juce::Array<int> ({ 4321, 4321 }));

    // Both slots taken: pairing does nothing, not even the message, and no code field is shown.
    storeRemotes (1111, "iPhone", 2222, "iPad", 0);
    bridge.listed = { { "iPhone", "10.0.0.6", true, 1111 }, { "iPad", "10.0.0.8", true, 2222 } };
    panel.updateState();
    EXPECT_EQ (panel.getStatusLine().getText(), "Connected to iPhone, and iPad");
    EXPECT_FALSE (panel.getCodeField().isVisible());
    const int before = bridge.paired.size();
    // Emptied first, so that any text written by the refused attempt would show up in the check
    // below.
    panel.getMessageLine().setText ({}, juce::dontSendNotification);
    panel.pairWithEnteredCode();
    EXPECT_EQ (bridge.paired.size(), before);
    EXPECT_EQ (panel.getMessageLine().getText(), "");
    // Clears the shared slots so that these remotes do not leak into a later test in the same
    // process.
    storeRemotes (0, {}, 0, {}, 0);
}
