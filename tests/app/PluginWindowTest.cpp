#include "app/CommandIds.h"
#include "app/MirelPluginWindow.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "core/ServiceConstants.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"
#include "dsp/ui/MLMEQPanelComponent.h"
#include "engine/GraphDocumentComponent.h"

#include "EditorTestSupport.h"
#include "HarbellTestSupport.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
const bool kWindowManagerAtoms = (editortest::ensureWindowManagerAtoms(), true);

/** The application with its graph and main window, as the start-up leaves them (no page). */
class PluginWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app = shelltest::makeApplicationWithWindow();
        window = app->getMainWindow();
        ASSERT_NE (window, nullptr);
        app->getCommandManager().registerAllCommandsForTarget (window);
    }

    void TearDown() override
    {
        delete eqWindowHolder.getComponent();
        app->shutdown();
        app.reset();
        pumpMessageLoop (10);
    }

    bool perform (int id)
    {
        juce::ApplicationCommandTarget::InvocationInfo info (id);
        return window->perform (info);
    }

    juce::AudioProcessorGraph::Node* equaliserNode()
    {
        return app->getFilterGraph().getNodeForId ((juce::uint32) kGraphNodeEqualizer).get();
    }

    std::unique_ptr<VeloraForTavoApplication> app;
    VTPMainWindow* window = nullptr;
    // What the main component keeps for the equaliser's window (the main component itself is not
    // built here: its embedded browser would start a helper process).
    juce::Component::SafePointer<juce::Component> eqWindowHolder;
};
} // namespace

TEST_F (PluginWindowTest, TheEqualiserWindowIsMadeOnceThenHiddenAndShownInTurn)
{
    // The Window menu offers the equaliser's command, which reaches the main component's toggle.
    const auto menu = window->getMenuForIndex (0, "Window");
    bool offered = false;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        offered = offered || it.getItem().itemID == kCmdEqualizer;
    EXPECT_TRUE (offered);

    MirelPluginWindow::toggleEqualizerWindow (eqWindowHolder, app->getFilterGraph());
    auto* eqWindow = dynamic_cast<MirelPluginWindow*> (eqWindowHolder.getComponent());
    ASSERT_NE (eqWindow, nullptr);
    EXPECT_TRUE (eqWindow->isVisible());
    EXPECT_EQ (eqWindow->getWidth(), 840);
    EXPECT_EQ (eqWindow->getHeight(), 470);
    EXPECT_EQ (eqWindow->getNode(), equaliserNode());
    EXPECT_TRUE (gOpenPluginWindows.contains (eqWindow));
    auto* editor = dynamic_cast<MLMEQAudioProcessorEditor*> (eqWindow->getContentComponent());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getEQProcessor(), app->getProcessor (3));
    EXPECT_EQ (eqWindow->getName(), "Equalizer");
    // The same node's window is found again rather than made twice.
    EXPECT_EQ (MirelPluginWindow::getWindowFor (equaliserNode(), false), eqWindow);

    // Screenshot of the window's content: the panel's controls, the curve panel and its handles.
    pumpMessageLoop (100);
    auto image = editortest::snapshotToArtifact (*editor, "equaliser-window.png");
    EXPECT_GT (editortest::countDistinctColours (image), 40) << "not a blank window";
    const juce::Rectangle<int> curveArea (353, 73, 445, 225);
    // The curve panel's background and at least one band handle in its colour.
    EXPECT_GT (editortest::countPixels (image, curveArea, juce::Colour (0xff202428), 6), 20000);
    int handlePixels = 0;
    for (int band = 0; band < 4; ++band)
        handlePixels += editortest::countPixels (image, curveArea, EditorImages::bandCurveColour (band), 30);
    EXPECT_GT (handlePixels, 50);
    // The dark panel behind the controls, and the box texts of band 1 in its colour.
    auto* box = editor->getPanel()->getBox (0, MLMEQPanelComponent::kFreq);
    EXPECT_GT (editortest::countPixels (image, box->getBounds(), juce::Colour (0xffcd5c5c), 40), 5);
    EXPECT_GT (editortest::countPixels (image, { 10, 60, 300, 360 }, juce::Colours::white, 10), 50) << "preset names";

    // The toggle hides a shown window and shows the same one again.
    MirelPluginWindow::toggleEqualizerWindow (eqWindowHolder, app->getFilterGraph());
    EXPECT_FALSE (eqWindow->isVisible());
    MirelPluginWindow::toggleEqualizerWindow (eqWindowHolder, app->getFilterGraph());
    EXPECT_TRUE (eqWindow->isVisible());
    EXPECT_EQ (eqWindowHolder.getComponent(), eqWindow);

    // Closing only hides it.
    eqWindow->closeButtonPressed();
    EXPECT_FALSE (eqWindow->isVisible());
    EXPECT_TRUE (gOpenPluginWindows.contains (eqWindow));
}

TEST_F (PluginWindowTest, WindowsRememberTheirPlaceAndCloseTogether)
{
    auto* node = equaliserNode();
    ASSERT_NE (node, nullptr);
    node->properties.set ("uiLastX", 123);
    node->properties.set ("uiLastY", 77);
    auto* eqWindow = MirelPluginWindow::getWindowFor (node, false);
    ASSERT_NE (eqWindow, nullptr);
    EXPECT_EQ (eqWindow->getX(), 123);
    EXPECT_EQ (eqWindow->getY(), 77);

    eqWindow->setTopLeftPosition (200, 150);
    eqWindow->moved();
    EXPECT_EQ ((int) node->properties["uiLastX"], eqWindow->getX());
    EXPECT_EQ ((int) node->properties["uiLastY"], eqWindow->getY());

    // A generic view is a window of its own.
    auto* generic = MirelPluginWindow::getWindowFor (node, true);
    ASSERT_NE (generic, nullptr);
    EXPECT_NE (generic, eqWindow);
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (generic->getContentComponent()), nullptr);

    EXPECT_EQ (MirelPluginWindow::create (nullptr), nullptr);
    auto* plain = MirelPluginWindow::create (new juce::Label ("plain", "plain"));
    ASSERT_NE (plain, nullptr);
    EXPECT_EQ (plain->getPosition(), juce::Point<int> (100, 100));
    EXPECT_EQ (gOpenPluginWindows.size(), 3);

    // Closing them all also clears what a holder keeps of one of them.
    eqWindowHolder = eqWindow;
    MirelPluginWindow::closeAllCurrentlyOpenWindows();
    EXPECT_EQ (eqWindowHolder.getComponent(), nullptr);
    EXPECT_TRUE (gOpenPluginWindows.isEmpty());
    EXPECT_EQ (MirelPluginWindow::getWindowFor (nullptr, false), nullptr);
}

TEST_F (PluginWindowTest, ThePlainDocumentWindowHidesOnAnyCommand)
{
    VeloraDocumentWindow plain ("Plain");
    EXPECT_EQ (plain.getName(), "Plain");
    EXPECT_EQ (plain.getWidth(), 840);
    EXPECT_EQ (plain.getHeight(), 470);
    plain.setVisible (true);
    juce::ApplicationCommandTarget::InvocationInfo info (kCmdPlay);
    EXPECT_TRUE (plain.perform (info));
    EXPECT_FALSE (plain.isVisible());

    juce::Array<juce::CommandID> commands;
    plain.getAllCommands (commands);
    EXPECT_TRUE (commands.contains (kCmdEqualizer));
}

namespace
{
struct GraphPanelCase
{
    int panelId;
    juce::uint32 nodeId;
    int processorType;
};
} // namespace

TEST_F (PluginWindowTest, GraphPanelsCloseAndOpenAgainWithoutAStaleEditor)
{
    auto* graph = app->getGraph();
    ASSERT_NE (graph, nullptr);
    for (const auto& c : { GraphPanelCase{ 2, kGraphNodeFilePlayer, kMirelFilePlayer },
                           GraphPanelCase{ 3, kGraphNodeEqualizer, kMirelEqualizer },
                           GraphPanelCase{ 4, kGraphNodeMeter, kMirelMeters } })
    {
        SCOPED_TRACE (c.panelId);
        auto* node = app->getFilterGraph().getNodeForId (c.nodeId)->getProcessor();
        auto* processor = graph->getProcessor (c.processorType);
        ASSERT_NE (processor, nullptr);

        auto* first = graph->createPanel (c.panelId);
        ASSERT_NE (first, nullptr);
        EXPECT_EQ (first, processor->getActiveEditor());
        EXPECT_EQ (first->getParentComponent(), graph);
        // Only the processor that made the editor keeps it as its own: the node, which only
        // passes calls on, does not.
        EXPECT_EQ (node->getActiveEditor(), nullptr);

        // Closed: the editor is deleted and nothing points at it any more.
        const int panels = graph->getNumPanels();
        ASSERT_EQ (graph->getPanel (panels - 1), first);
        graph->removePanel (panels - 1);
        EXPECT_EQ (graph->getNumPanels(), panels - 1);
        EXPECT_EQ (processor->getActiveEditor(), nullptr);
        ASSERT_EQ (node->getActiveEditor(), nullptr);

        // Opened again: a new, live editor that the graph shows.
        auto* second = graph->createPanel (c.panelId);
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (second, processor->getActiveEditor());
        EXPECT_EQ (second->getParentComponent(), graph);
        EXPECT_EQ (graph->getPanel (graph->getNumPanels() - 1), second);
        // Asking again while it is open gives the same panel, listed once.
        EXPECT_EQ (graph->createPanel (c.panelId), second);
        EXPECT_EQ (graph->getNumPanels(), panels);
    }
}

TEST_F (PluginWindowTest, APanelIsDeletedBeforeTheProcessorItShowsGoes)
{
    auto* graph = app->getGraph();
    ASSERT_NE (graph, nullptr);

    // One node taken away: its editor goes with it, the other node's panel stays. (An editor left
    // behind would reach into its deleted processor when it is deleted at last.)
    juce::Component::SafePointer<juce::Component> equaliserPanel (graph->createPanel (3));
    juce::Component::SafePointer<juce::Component> meterPanel (graph->createPanel (4));
    ASSERT_NE (equaliserPanel.getComponent(), nullptr);
    ASSERT_NE (meterPanel.getComponent(), nullptr);
    const int panels = graph->getNumPanels();

    app->getFilterGraph().removeFilter (kGraphNodeEqualizer);
    EXPECT_EQ (app->getFilterGraph().getNodeForId (kGraphNodeEqualizer), nullptr);
    EXPECT_EQ (equaliserPanel.getComponent(), nullptr) << "the editor outlived its processor";
    EXPECT_NE (meterPanel.getComponent(), nullptr);
    EXPECT_EQ (graph->getNumPanels(), panels - 1);

    // The whole graph cleared: no panel is left that shows a processor.
    juce::Component::SafePointer<juce::Component> playerPanel (graph->createPanel (2));
    ASSERT_NE (playerPanel.getComponent(), nullptr);
    app->getFilterGraph().clear();
    EXPECT_EQ (playerPanel.getComponent(), nullptr);
    EXPECT_EQ (meterPanel.getComponent(), nullptr);
    EXPECT_EQ (graph->getNumPanels(), panels - 2);
    for (int i = 0; i < graph->getNumPanels(); ++i)
        EXPECT_EQ (dynamic_cast<juce::AudioProcessorEditor*> (graph->getPanel (i)), nullptr);
}
