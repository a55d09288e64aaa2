#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <optional>

/** The processing graph's nodes and connections, with the plug-in format manager that makes the
    nodes and the device manager they play on. Can be written to and read from a ".filtergraph"
    document, though the program neither loads nor saves one. */
class FilterGraph : public juce::FileBasedDocument
{
public:
    FilterGraph (juce::AudioPluginFormatManager& formatManager, juce::AudioDeviceManager* deviceManager);
    ~FilterGraph() override;

    juce::AudioProcessorGraph& getGraph() noexcept { return m_graph; }
    juce::AudioDeviceManager* getDeviceManager() const noexcept { return m_deviceManager; }

    int getNumFilters() const noexcept { return m_graph.getNumNodes(); }
    juce::AudioProcessorGraph::Node::Ptr getNode (int index) const noexcept { return m_graph.getNode (index); }
    juce::AudioProcessorGraph::Node::Ptr getNodeForId (juce::uint32 uid) const;

    /** Makes the processor through the format manager and adds it as a new node at (x, y).
        Returns the node, or null when no format can make the description. */
    juce::AudioProcessorGraph::Node::Ptr addFilter (const juce::PluginDescription* description, double x, double y);
    void removeFilter (juce::uint32 uid);
    void disconnectFilter (juce::uint32 uid);
    void removeIllegalConnections();
    void setNodePosition (juce::uint32 uid, double x, double y);
    void getNodePosition (juce::uint32 uid, double& x, double& y) const;

    int getNumConnections() const { return (int) m_graph.getConnections().size(); }
    std::vector<juce::AudioProcessorGraph::Connection> getConnections() const { return m_graph.getConnections(); }
    /** The connection at index in the graph's order, or none. */
    std::optional<juce::AudioProcessorGraph::Connection> getConnection (int index) const;
    /** The connection from the source channel to the destination channel, or none. */
    std::optional<juce::AudioProcessorGraph::Connection>
    getConnectionBetween (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel) const;
    bool addConnection (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel);
    void removeConnection (int index);
    bool canConnect (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel) const;
    void removeConnection (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel);

    void clear();

    /** Called with a node's processor just before removeFilter, clear or restoreFromXml takes the
        node away, so that whoever shows one of its editors can delete it first (an editor must
        never outlive its processor). Not called while the graph itself is destroyed. */
    void setNodeRemovalHook (std::function<void (juce::AudioProcessor&)> hook) { m_nodeRemovalHook = std::move (hook); }

    /** The FILTERGRAPH document of the graph. */
    std::unique_ptr<juce::XmlElement> createXml() const;
    /** Rebuilds the graph from a FILTERGRAPH element. */
    void restoreFromXml (const juce::XmlElement& xml);

    juce::String getDocumentTitle() override;
    juce::Result loadDocument (const juce::File& file) override;
    juce::Result saveDocument (const juce::File& file) override;
    juce::File getLastDocumentOpened() override { return {}; }
    void setLastDocumentOpened (const juce::File&) override {}

private:
    juce::AudioPluginFormatManager& m_formatManager;
    juce::AudioProcessorGraph m_graph;
    juce::AudioDeviceManager* m_deviceManager;
    std::function<void (juce::AudioProcessor&)> m_nodeRemovalHook;

    JUCE_DECLARE_NON_COPYABLE (FilterGraph)
};
