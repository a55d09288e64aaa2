#include "engine/GraphDocumentComponent.h"

#include "core/DebugTrace.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/MirelInternalPluginFormat.h"
#include "platform/JackAudioDevice.h"

#include <atomic>

using Graph = juce::AudioProcessorGraph;

namespace
{
std::atomic<int> s_afterDetachMs{ 1000 };
std::atomic<int> s_afterCloseMs{ 150 };

Graph::Connection makeConnection (juce::uint32 source, int sourceChannel, juce::uint32 dest, int destChannel)
{
    return { { Graph::NodeID (source), sourceChannel }, { Graph::NodeID (dest), destChannel } };
}
} // namespace

void GraphDocumentComponent::setSettleTimes (int afterDetachMs, int afterCloseMs)
{
    s_afterDetachMs = afterDetachMs;
    s_afterCloseMs = afterCloseMs;
}

GraphDocumentComponent::GraphDocumentComponent (juce::AudioPluginFormatManager& formatManager,
                                                juce::AudioDeviceManager* deviceManager)
    : m_deviceManager (deviceManager), m_graph (formatManager, deviceManager)
{
    // The nodes come from the format manager; a manager given without the internal formats gets
    // them, since the graph cannot be built otherwise.
    addInternalFormats (formatManager, deviceManager);
    InternalPluginFormat internalFormat (deviceManager);
    MirelInternalPluginFormat mirelFormat (deviceManager);

    // Two inputs, keeping the outputs; a graph whose device has not started yet has none, and is
    // given the stereo pair its wiring needs.
    auto& graph = m_graph.getGraph();
    const int outputs = graph.getTotalNumOutputChannels() > 0 ? graph.getTotalNumOutputChannels() : 2;
    graph.setPlayConfigDetails (2, outputs, graph.getSampleRate(), graph.getBlockSize());

    m_graph.addFilter (internalFormat.getDescriptionFor (0), 0.5f, 0.1f);
    m_graph.addFilter (internalFormat.getDescriptionFor (1), 0.5f, 0.9f);
    m_graph.addFilter (mirelFormat.getDescriptionFor (0), 0.33333f, 0.5f);
    m_graph.addFilter (mirelFormat.getDescriptionFor (3), 0.6666f, 0.5f);
    m_graph.addFilter (mirelFormat.getDescriptionFor (4), -0.2f, 0.5f);

    if (auto node = m_graph.getNodeForId (kGraphNodeOutput))
        node->getProcessor()->setPlayConfigDetails (2, graph.getTotalNumOutputChannels(), graph.getSampleRate(),
                                                    graph.getBlockSize());

    if (auto* player = dynamic_cast<CMirelFilePlayerAudioProcessor*> (getProcessor (kMirelFilePlayer)))
    {
        player->setAudioDeviceHost (this);
        player->addChangeListener (this);
    }
    setBounds (0, 0, 3096, 2048);
    m_currentPanel = 0;
    m_graph.setNodeRemovalHook ([this] (juce::AudioProcessor& processor) { removePanelsOf (processor); });

    // The audio thread is given the graph only once it is built: a device that is already running
    // would otherwise render it while its nodes and channel layouts are still being set up here.
    m_player.setProcessor (&m_graph.getGraph());
    if (m_deviceManager != nullptr)
        m_deviceManager->addAudioCallback (&m_player);

    // A server that goes away says so on a thread of its library; the reaction runs here.
    JackAudioDeviceType::setLossHandler (
        [safe = juce::Component::SafePointer<GraphDocumentComponent> (this)] (const juce::String& reason)
        {
            juce::MessageManager::callAsync (
                [safe, reason]
                {
                    if (safe != nullptr)
                        safe->outputLost (reason);
                });
        });
}

GraphDocumentComponent::~GraphDocumentComponent()
{
    JackAudioDeviceType::setLossHandler ({});
    if (auto* player = dynamic_cast<CMirelFilePlayerAudioProcessor*> (getProcessor (kMirelFilePlayer)))
    {
        player->removeChangeListener (this);
        player->setAudioDeviceHost (nullptr);
    }
    if (m_deviceManager != nullptr)
    {
        {
            const AudioDeviceChange change (*m_deviceManager);
            m_deviceManager->closeAudioDevice();
        }
        m_deviceManager->removeAudioCallback (&m_player);
    }
    // The output stage may listen to the other nodes' parameters: once no block runs any more, it
    // lets go of them before any node goes.
    if (auto* meter = dynamic_cast<MirelMeterAudioProcessor*> (getProcessor (kMirelMeters)))
    {
        meter->setEQParamSet (nullptr);
        meter->setFilePlayerParamSet (nullptr);
    }
    juce::Thread::sleep (s_afterCloseMs.load());
    m_graph.setNodeRemovalHook (nullptr);
    // The editors go before the processors they show.
    for (auto& panel : m_panels)
        if (auto* component = panel.getComponent())
        {
            removeChildComponent (component);
            delete component;
        }
    m_panels.clear();
    deleteAllChildren();
    m_player.setProcessor (nullptr);
    m_graph.clear();
}

CMirelProcessor* GraphDocumentComponent::getProcessorOfNode (juce::uint32 nodeId) const
{
    if (auto node = m_graph.getNodeForId (nodeId))
        if (auto* wrapper = dynamic_cast<MirelAudioGraphProcessor*> (node->getProcessor()))
            return wrapper->getProcessor (wrapper->getType());
    return nullptr;
}

CMirelProcessor* GraphDocumentComponent::getProcessor (int type)
{
    if (m_graph.getNumFilters() == 0)
        return nullptr;
    int nodeId = 0;
    switch (type)
    {
        case kMirelFilePlayer:
            nodeId = kGraphNodeFilePlayer;
            break;
        case kMirelEqualizer:
            nodeId = kGraphNodeEqualizer;
            break;
        case kMirelMeters:
            nodeId = kGraphNodeMeter;
            break;
        default:
            return nullptr;
    }
    if (auto node = m_graph.getNodeForId ((juce::uint32) nodeId))
        if (auto* wrapper = dynamic_cast<MirelAudioGraphProcessor*> (node->getProcessor()))
            return wrapper->getProcessor (type);
    return nullptr;
}

bool GraphDocumentComponent::connectGraph (const std::vector<Graph::Connection>& connections)
{
    debugTrace ("connectGraph() numConnection before %d", m_graph.getNumConnections());
    while (m_graph.getNumConnections() > 0)
        m_graph.removeConnection (0);
    for (auto& c : connections)
    {
        const int s = (int) c.source.nodeID.uid, sc = c.source.channelIndex;
        const int d = (int) c.destination.nodeID.uid, dc = c.destination.channelIndex;
        if (! m_graph.getGraph().isConnectionLegal (c))
            debugTrace ("ILLEGAL CONNECTION %d-%d-%d-%d", s, sc, d, dc);
        if (! m_graph.addConnection (c.source.nodeID.uid, sc, c.destination.nodeID.uid, dc))
        {
            debugTrace ("addConnection FAILED %d-%d-%d-%d", s, sc, d, dc);
            return false;
        }
    }
    return true;
}

void GraphDocumentComponent::setGraphMode (int mode)
{
    m_graphMode = mode;
    std::vector<Graph::Connection> connections;
    if (mode == kGraphModeEqualizerToOutput)
    {
        connections = { makeConnection (4, 0, 2, 0), makeConnection (4, 1, 2, 1) };
    }
    else
    {
        const juce::uint32 source = mode == kGraphModeLiveInput ? kGraphNodeInput : kGraphNodeFilePlayer;
        connections = {
            makeConnection (source, 0, 4, 0), makeConnection (source, 1, 4, 1), makeConnection (4, 0, 5, 0),
            makeConnection (4, 1, 5, 1),      makeConnection (5, 0, 2, 0),      makeConnection (5, 1, 2, 1)
        };
    }
    connectGraph (connections);
}

juce::Component* GraphDocumentComponent::createPanel (int id)
{
    m_currentPanel = id;
    juce::Component* panel = nullptr;
    // The editor is asked of the program's processor inside the node, never of the node: the node
    // would take the inner processor's editor as its own active editor too, so two processors would
    // count one editor as theirs.
    auto editorOf = [this] (juce::uint32 nodeId) -> juce::Component*
    {
        if (auto* processor = getProcessorOfNode (nodeId))
            return processor->createEditorIfNeeded();
        return nullptr;
    };
    switch (id)
    {
        case 1:
            if (m_deviceSelector == nullptr && m_deviceManager != nullptr)
                m_deviceSelector =
                    new juce::AudioDeviceSelectorComponent (*m_deviceManager, 0, 8, 1, 8, false, false, true, false);
            panel = m_deviceSelector;
            break;
        case 2:
            panel = editorOf (kGraphNodeFilePlayer);
            break;
        case 3:
            panel = editorOf (kGraphNodeEqualizer);
            break;
        case 4:
            panel = editorOf (kGraphNodeMeter);
            break;
        case 5:
        case 6:
        case 7:
        case 11:
            panel = editorOf (0);
            break;
        default:
            break;
    }
    if (panel != nullptr)
        addPanel (panel);
    return panel;
}

void GraphDocumentComponent::addPanel (juce::Component* panel)
{
    if (panel == nullptr)
        return;
    if (std::find (m_panels.begin(), m_panels.end(), panel) != m_panels.end())
    {
        panel->setTopLeftPosition (0, 0);
        panel->setVisible (true);
        return;
    }
    addChildComponent (panel);
    panel->setTopLeftPosition (0, 0);
    panel->setVisible (true);
    m_panels.emplace_back (panel);
}

void GraphDocumentComponent::removePanel (int index)
{
    if (index < 0 || index >= (int) m_panels.size())
        return;
    auto* panel = m_panels[(size_t) index].getComponent();
    m_panels.erase (m_panels.begin() + index);
    if (panel == nullptr)
        return;
    if (panel == m_deviceSelector)
        m_deviceSelector = nullptr;
    removeChildComponent (panel);
    delete panel;
}

void GraphDocumentComponent::removePanelsOf (juce::AudioProcessor& processor)
{
    auto* wrapper = dynamic_cast<MirelAudioGraphProcessor*> (&processor);
    auto belongs = [&] (juce::AudioProcessor& shown)
    {
        if (&shown == &processor)
            return true;
        if (wrapper != nullptr)
            for (int type = kMirelFilePlayer; type <= kMirelHeadphone; ++type)
                if (wrapper->getProcessor (type) == &shown)
                    return true;
        return false;
    };
    for (int i = (int) m_panels.size(); --i >= 0;)
        if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (m_panels[(size_t) i].getComponent()))
            if (belongs (*editor->getAudioProcessor()))
                removePanel (i);
}

juce::Component* GraphDocumentComponent::getPanel (int index) const
{
    return index >= 0 && index < (int) m_panels.size() ? m_panels[(size_t) index].getComponent() : nullptr;
}

void GraphDocumentComponent::stopAudio()
{
    if (m_deviceManager == nullptr)
        return;
    m_deviceManager->removeAudioCallback (&m_player);
    juce::Thread::sleep (s_afterDetachMs.load());
    m_deviceManager->closeAudioDevice();
    m_player.setProcessor (nullptr);
    juce::Thread::sleep (s_afterCloseMs.load());
}

void GraphDocumentComponent::startAudio()
{
    if (m_deviceManager == nullptr)
        return;
    m_player.setProcessor (&m_graph.getGraph());
    m_deviceManager->addAudioCallback (&m_player);
    m_deviceManager->restartLastAudioDevice();
}

void GraphDocumentComponent::outputLost (const juce::String& reason)
{
    debugTrace ("Audio output lost: %s", reason.toRawUTF8());
    setAudioOutputProblem ("Audio output lost: " + reason);
    // Nothing renders any more: the player stops at once rather than waiting for a closing block
    // that never comes, and the status no longer says it plays.
    if (auto* player = dynamic_cast<CMirelFilePlayerAudioProcessor*> (getProcessor (kMirelFilePlayer)))
        if (auto* state = player->getParam (CMirelFilePlayerAudioProcessor::kPlayState))
            state->setValue (playStateStop);
    if (m_deviceManager != nullptr)
    {
        const AudioDeviceChange change (*m_deviceManager);
        m_deviceManager->closeAudioDevice();
    }
}

void GraphDocumentComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    auto* player = dynamic_cast<CMirelFilePlayerAudioProcessor*> (getProcessor (kMirelFilePlayer));
    if (player == nullptr || source != player || m_deviceRateAsked || m_deviceManager == nullptr)
        return;
    // A remote's choice of output re-opens the device on a request thread: the device is read and
    // set up again only under the device lock. The message thread does not wait for it (as the
    // player's rate switch does not); the next change of the player asks again.
    const AudioDeviceChange change (*m_deviceManager, true);
    if (! change.isLocked() || m_deviceManager->getCurrentAudioDevice() == nullptr)
        return;
    auto setup = m_deviceManager->getAudioDeviceSetup();
    if (setup.sampleRate == 0.0 || (int) setup.sampleRate == player->getTrackRate())
        return;
    // Applying the unchanged setup leaves the open device alone; the switch to a track's rate is
    // the player's timer's work.
    m_deviceManager->setAudioDeviceSetup (setup, true);
    debugTrace ("Attempted Set Device SR %f", setup.sampleRate);
    debugTrace ("Actual Device SR %f", m_deviceManager->getAudioDeviceSetup().sampleRate);
    m_deviceRateAsked = true;
    // No pause and no start of the device here: the device manager has kept (or re-opened and
    // started) the device with its own callback, which feeds the player. Starting the device
    // with the player as its callback would take the manager's out of the chain, and a second's
    // sleep would hold the message thread (the window, the bridge's posts) for nothing.
}

void GraphDocumentComponent::setVisible (bool shouldBeVisible)
{
    for (auto& panel : m_panels)
        if (panel != nullptr)
            panel->setVisible (shouldBeVisible);
    juce::Component::setVisible (shouldBeVisible);
}
