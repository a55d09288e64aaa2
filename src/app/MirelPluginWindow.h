#pragma once

#include "core/ServiceConstants.h"

#include <juce_audio_processors/juce_audio_processors.h>

class FilterGraph;

/** A window showing a processor's editor (or any component) as its owned content. Every open
    one is listed in gOpenPluginWindows, so a node's editor is shown in one window only; the
    window remembers its place in the node's properties "uiLastX" and "uiLastY". Closing only
    hides it. Message thread only. */
class MirelPluginWindow : public juce::DocumentWindow, public juce::ApplicationCommandTarget
{
public:
    MirelPluginWindow (juce::Component* editor, juce::AudioProcessorGraph::Node* node, bool genericView);
    ~MirelPluginWindow() override;

    /** The open window of that node and view, or a new one around the node's editor (JUCE's
        generic editor for a generic view); null when the processor has no editor. */
    static MirelPluginWindow* getWindowFor (juce::AudioProcessorGraph::Node* node, bool genericView);
    /** The equaliser's own window: made on first use for the graph's equaliser node and shown at
        840 x 470; a shown window is hidden, a hidden one shown again. */
    static void toggleEqualizerWindow (juce::Component::SafePointer<juce::Component>& window, FilterGraph& graph);
    /** Deletes every open window, the last opened first. */
    static void closeAllCurrentlyOpenWindows();
    /** A window around a plain component at (100, 100); null for a null component. */
    static MirelPluginWindow* create (juce::Component* component);

    juce::AudioProcessorGraph::Node* getNode() const { return m_owner; }
    bool isGenericView() const { return m_isGeneric; }

    void paint (juce::Graphics&) override;
    void moved() override;
    void closeButtonPressed() override { setVisible (false); }

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

private:
    juce::AudioProcessorGraph::Node* m_owner;
    bool m_isGeneric;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MirelPluginWindow)
};

/** A plain titled window, centred at 840 x 470 with a close button; closing or any command hides
    it. */
class VeloraDocumentWindow : public juce::DocumentWindow, public juce::ApplicationCommandTarget
{
public:
    explicit VeloraDocumentWindow (const juce::String& title);

    void paint (juce::Graphics&) override;
    void closeButtonPressed() override { setVisible (false); }

    juce::ApplicationCommandTarget* getNextCommandTarget() override;
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform (const InvocationInfo& info) override;

private:
    [[maybe_unused]] void* m_reserved = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VeloraDocumentWindow)
};
