#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

/** What the equaliser and room-correction pages share: a title bar, a back button to the player
    page, a title and viewports that show panels of the application's graph. */
class VTPPanelPage : public juce::Component, public juce::Button::Listener
{
public:
    ~VTPPanelPage() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void buttonClicked (juce::Button*) override;

    juce::Viewport& getViewport (int i) { return *m_viewports[(size_t) i]; }
    int getNumViewports() const { return m_numViewports; }
    juce::Label& getTitle() { return m_title; }
    juce::ImageButton& getBackButton() { return m_back; }

protected:
    VTPPanelPage (void* reserved, int numViewports, bool boldBar, const juce::String& title, juce::Colour titleColour);
    /** Shows the graph's panel of that id in viewport i (not owned); null when there is none. */
    juce::Component* showGraphPanel (int i, int panelId);

    void* m_reserved;
    int m_numViewports;
    juce::Label m_titleBar{ "new label", {} };
    std::array<std::unique_ptr<juce::Viewport>, 3> m_viewports;
    juce::ImageButton m_back{ "button_Back" };
    juce::Label m_title{ "m_label", {} };
    juce::Image m_logo;
};

/** The equaliser page: the equaliser's editor, and the output stage's editor in its volume form. */
class VTPEQComponent : public VTPPanelPage
{
public:
    explicit VTPEQComponent (void* reserved = nullptr);
    int getCurrentPanelId() const { return m_currentPanelId; }

    // Switchers of what viewport 1 shows (nothing in the program calls them). Each hides what the
    // viewport shows, records the new panel id and, for an id other than 1 and 8, shows the
    // graph's panel of that id there.
    /** Between panel 1 (nothing shown) and panel 3 (the equaliser). */
    void toggleEqualiserPanel();
    /** Panel 3; hideGraph first hides the graph component itself. */
    void showEqualiserPanel (bool hideGraph);
    /** Panel 5. */
    void showPanel5();
    /** Panel 7, given this page's bounds. */
    void showPanel7();
    /** Panel 11, given this page's bounds. */
    void showPanel11();
    /** Panel 8 (nothing shown), or back from 8 to panel 3. */
    void toggleHiddenPanel();

private:
    /** Hides what viewport 1 shows, records id and shows the graph's panel of that id (none for 1
        and 8), optionally with this page's bounds. */
    void switchToPanel (int id, bool pageBounds = false);

    int m_currentPanelId = 3;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPEQComponent)
};

/** The room-correction page; the graph has no room-correction panel, so its viewport is empty. */
class VTPGVLComponent : public VTPPanelPage
{
public:
    explicit VTPGVLComponent (void* reserved = nullptr);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VTPGVLComponent)
};
