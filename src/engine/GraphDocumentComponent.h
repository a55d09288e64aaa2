#pragma once

#include "core/CMirelProcessor.h"
#include "engine/CDevicePlayer.h"
#include "engine/CEngineServices.h"
#include "engine/FilterGraph.h"
#include "engine/MirelInternalPluginFormat.h"

#include <juce_audio_utils/juce_audio_utils.h>

/** The graph's node numbers. */
enum GraphNodeId
{
    kGraphNodeInput = 1,
    kGraphNodeOutput = 2,
    kGraphNodeFilePlayer = 3,
    kGraphNodeEqualizer = 4,
    kGraphNodeMeter = 5
};

/** The graph's signal paths. */
enum GraphMode
{
    kGraphModeEqualizerToOutput = 0,
    kGraphModeLiveInput = 1,
    kGraphModeFilePlayback = 2
};

/** Owns the playback chain: an audio processor player on the shared device manager and the
    five-node graph (input, output, file player, equaliser, meter). Wires the nodes for a mode,
    hands out the processors by type, builds the panels and stops and restarts audio around
    device changes. Message thread. */
class GraphDocumentComponent : public juce::Component, public juce::ChangeListener, public CAudioDeviceHost
{
public:
    GraphDocumentComponent (juce::AudioPluginFormatManager& formatManager, juce::AudioDeviceManager* deviceManager);
    ~GraphDocumentComponent() override;

    CMirelProcessor* getProcessor (int type);
    bool connectGraph (const std::vector<juce::AudioProcessorGraph::Connection>& connections);
    void setGraphMode (int mode);
    int getGraphMode() const { return m_graphMode; }
    juce::Component* createPanel (int id);
    void addPanel (juce::Component* panel);
    void removePanel (int index);
    juce::Component* getPanel (int index) const;
    int getNumPanels() const { return (int) m_panels.size(); }
    /** Deletes the panels that are editors of the processor (or of a program processor inside that
        node): they must go before it does. */
    void removePanelsOf (juce::AudioProcessor& processor);
    int getCurrentPanel() const { return m_currentPanel; }

    // CAudioDeviceHost
    juce::AudioDeviceManager* getDeviceManager() override { return m_deviceManager; }
    void stopAudio() override;
    void startAudio() override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void setVisible (bool shouldBeVisible) override;

    FilterGraph& getFilterGraph() { return m_graph; }
    juce::AudioProcessorPlayer& getPlayer() { return m_player; }
    bool hasAskedDeviceRate() const { return m_deviceRateAsked; }

    /** The settle times of stopAudio (after detaching, after closing): 1000 ms and 150 ms. */
    static void setSettleTimes (int afterDetachMs, int afterCloseMs);

    /** The output device went away on its own (a JACK server that stopped or dropped the
        client): playback stops, the device is closed and the reason is kept for the status
        (getAudioOutputProblem). Message thread. */
    void outputLost (const juce::String& reason);

private:
    /** The program's processor inside a node (the node only passes calls on to it), or null. */
    CMirelProcessor* getProcessorOfNode (juce::uint32 nodeId) const;

    juce::AudioDeviceManager* m_deviceManager;
    CDevicePlayer m_player;
    FilterGraph m_graph;
    int m_currentPanel = 0;
    juce::Component* m_deviceSelector = nullptr;
    bool m_deviceRateAsked = false;
    // Safe pointers: an editor shown elsewhere as well (a plug-in window) may be deleted there.
    std::vector<juce::Component::SafePointer<juce::Component>> m_panels;
    int m_graphMode = kGraphModeFilePlayback;

    JUCE_DECLARE_NON_COPYABLE (GraphDocumentComponent)
};
