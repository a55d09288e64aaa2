/*
 * Builds fixed-size pages of 1024 by 480 pixels around panels that the application's graph
 * supplies. The base constructor makes the common widgets and viewports; each derived constructor
 * then puts panels into them and sets the size, which triggers the layout. Panels are looked up
 * through the application at the moment they are needed, so a missing application, graph or panel
 * leaves a viewport as it was. After construction, the equaliser page changes its main panel
 * through one switching routine, which also tracks the current id.
 */
#include "app/VTPPanelPages.h"

#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/MirelMeterAudioProcessorEditor.h"
#include "engine/GraphDocumentComponent.h"

using namespace juce;

// numViewports must be 1 to 3: the array has three slots, and resized uses slot 0 unconditionally.
// The title bar is added first so that the back button and title, which overlap it, are drawn
// above it.
VTPPanelPage::VTPPanelPage (void* reserved, int numViewports, bool boldBar, const String& title, Colour titleColour)
    : m_reserved (reserved), m_numViewports (numViewports)
{
    m_titleBar.setFont (Font (15.0f, boldBar ? Font::bold : Font::plain));
    m_titleBar.setJustificationType (Justification::centredLeft);
    m_titleBar.setEditable (false, false, false);
    m_titleBar.setColour (Label::backgroundColourId, Colour (0xff4189ab));
    m_titleBar.setColour (TextEditor::textColourId, Colours::black);
    m_titleBar.setColour (TextEditor::backgroundColourId, Colours::transparentBlack);
    addAndMakeVisible (m_titleBar);

    for (int i = 0; i < numViewports; ++i)
    {
        m_viewports[(size_t) i] = std::make_unique<Viewport> ("new viewport");
        m_viewports[(size_t) i]->setScrollBarsShown (false, false, false, false);
        addAndMakeVisible (*m_viewports[(size_t) i]);
    }

    m_back.setButtonText (TRANS ("new button"));
    m_back.addListener (this);
    const Image arrow = EditorImages::backArrow();
    m_back.setImages (false, true, true, arrow, 1.0f, Colour(), arrow, 0.84f, Colour(), arrow, 1.0f, Colour());
    addAndMakeVisible (m_back);

    m_title.setText (TRANS (title), dontSendNotification);
    m_title.setFont (Font ("Arial", 22.0f, Font::bold));
    m_title.setJustificationType (Justification::centredLeft);
    m_title.setEditable (false, false, false);
    m_title.setColour (Label::textColourId, titleColour);
    m_title.setColour (TextEditor::textColourId, Colours::black);
    m_title.setColour (TextEditor::backgroundColourId, Colours::transparentBlack);
    addAndMakeVisible (m_title);

    m_logo = EditorImages::badge();
}

VTPPanelPage::~VTPPanelPage()
{
    // Passing false keeps the viewport from deleting the panel, which it does not own.
    for (int i = 0; i < m_numViewports; ++i)
        m_viewports[(size_t) i]->setViewedComponent (nullptr, false);
}

Component* VTPPanelPage::showGraphPanel (int i, int panelId)
{
    auto* app = getApp();
    auto* graph = app != nullptr ? app->getGraph() : nullptr;
    auto* panel = graph != nullptr ? graph->createPanel (panelId) : nullptr;
    // With false the viewport never deletes the panel, neither here nor when another one replaces
    // it.
    if (panel != nullptr)
        m_viewports[(size_t) i]->setViewedComponent (panel, false);
    return panel;
}

void VTPPanelPage::paint (Graphics& g)
{
    g.fillAll (Colour (0xff2b2b2b));
    g.drawImageWithin (m_logo, 30, 2, 100, 35, RectanglePlacement::centred | RectanglePlacement::onlyReduceInSize);
}

void VTPPanelPage::resized()
{
    m_titleBar.setBounds (160, 0, getWidth() - 160, 36);
    m_viewports[0]->setBounds (180, 40, 832, 480);
    m_back.setBounds (160, 0, 60, 38);
    m_title.setBounds (225, 8, 300, 24);
    if (m_numViewports == 3)
    {
        // Both side viewports lie wholly left of the page: their right edges fall at -1080 + 95 =
        // -985 and -81 + 80 = -1.
        m_viewports[1]->setBounds (-1080, 60, 95, 420);
        m_viewports[2]->setBounds (-81, 60, 80, 420);
    }
}

void VTPPanelPage::buttonClicked (Button* button)
{
    if (button != &m_back)
        return;
    if (auto* app = getApp())
        if (auto* window = app->getMainWindow())
            window->showPlayerPage();
}

//==============================================================================
VTPEQComponent::VTPEQComponent (void* reserved) : VTPPanelPage (reserved, 3, true, "Equalization", Colour (0xfff5f5f5))
{
    showGraphPanel (0, 3);
    if (auto* meter = dynamic_cast<MirelMeterAudioProcessorEditor*> (showGraphPanel (1, 4)))
        meter->createPanel (3);
    setSize (1024, 480);
}

void VTPEQComponent::switchToPanel (int id, bool pageBounds)
{
    // The old panel is only hidden, not detached, so for ids 1 and 8 it stays in the viewport
    // unseen.
    if (auto* shown = m_viewports[0]->getViewedComponent())
        shown->setVisible (false);
    // Recorded before the lookup, so the id changes even when the graph has no such panel and
    // nothing is shown.
    m_currentPanelId = id;
    if (id == 1 || id == 8)
        return;
    if (auto* panel = showGraphPanel (0, id))
    {
        if (pageBounds)
            panel->setBounds (getLocalBounds());
        // Needed when the graph returns the very component hidden above, as it would otherwise
        // stay invisible.
        panel->setVisible (true);
    }
}

void VTPEQComponent::toggleEqualiserPanel()
{
    // Any id other than 1 leads to 1: from panel 5 the first call shows nothing and the second
    // shows panel 3.
    switchToPanel (m_currentPanelId == 1 ? 3 : 1);
}

void VTPEQComponent::showEqualiserPanel (bool hideGraph)
{
    if (hideGraph)
        if (auto* app = getApp())
            if (auto* graph = app->getGraph())
                graph->setVisible (false);
    switchToPanel (3);
}

void VTPEQComponent::showPanel5()
{
    switchToPanel (5);
}

void VTPEQComponent::showPanel7()
{
    switchToPanel (7, true);
}

void VTPEQComponent::showPanel11()
{
    switchToPanel (11, true);
}

void VTPEQComponent::toggleHiddenPanel()
{
    switchToPanel (m_currentPanelId == 8 ? 3 : 8);
}

VTPGVLComponent::VTPGVLComponent (void* reserved)
    : VTPPanelPage (reserved, 1, false, "GVL - Room Correction", Colours::white)
{
    showGraphPanel (0, 7);
    setSize (1024, 480);
}
