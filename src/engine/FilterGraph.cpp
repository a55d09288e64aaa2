/*
 * Holds a JUCE processor graph, edits its nodes and connections, and turns it to and from an XML
 * document. Edits of the graph's structure take its callback lock, while plugins are created and
 * the removal hook is called before that lock is taken, so the audio callback does not wait for
 * them. Loading parses the file, clears the graph, adds the nodes under their stored ids and then
 * joins them by those ids; saving writes the same elements out. Successful edits call changed(),
 * which marks the document as needing a save.
 */
#include "engine/FilterGraph.h"

#include "core/StringHelpers.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"
#include "engine/MirelInternalPluginFormat.h"

#include <cmath>

namespace
{
/** A node's stored position: a number text with an exponent too long for JUCE's reader reads as
    the value it stands for rather than a wrong one, and what is not a finite number reads as 0
    (the panel places nodes by it). */
double positionAttribute (const juce::XmlElement& filter, const char* name)
{
    const double value = parseDoubleText (filter.getStringAttribute (name));
    return std::isfinite (value) ? value : 0.0;
}
} // namespace

using Graph = juce::AudioProcessorGraph;

// A change of the graph's nodes or connections sets the channel layouts of its input and output
// nodes again (JUCE's graph does it when it rebuilds its render sequence), which the audio thread
// reads while it renders: such changes are made between two blocks, under the lock the audio
// callback holds while it renders the graph (betweenBlocks below).

FilterGraph::FilterGraph (juce::AudioPluginFormatManager& formatManager, juce::AudioDeviceManager* deviceManager)
    : juce::FileBasedDocument (".filtergraph", "*.filtergraph", "Load a filter graph", "Save a filter graph"),
      m_formatManager (formatManager), m_deviceManager (deviceManager)
{
    InternalPluginFormat internalFormat (deviceManager);
    juce::ignoreUnused (internalFormat);
    // A new, empty graph starts with nothing to save.
    setChangedFlag (false);
}

FilterGraph::~FilterGraph()
{
    // Unlike clear(), this calls no removal hook and marks no change.
    m_graph.clear();
}

Graph::Node::Ptr FilterGraph::getNodeForId (juce::uint32 uid) const
{
    return m_graph.getNodeForId (Graph::NodeID (uid));
}

Graph::Node::Ptr FilterGraph::addFilter (const juce::PluginDescription* description, double x, double y)
{
    if (description == nullptr)
        return nullptr;
    juce::String error;
    // Created at the graph's present rate and block size, and before the lock is taken, since
    // loading a plugin can take far longer than one audio block. The error text is dropped; the
    // caller only sees a null node.
    auto instance =
        m_formatManager.createPluginInstance (*description, m_graph.getSampleRate(), m_graph.getBlockSize(), error);
    if (instance == nullptr)
        return nullptr;
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    auto node = m_graph.addNode (std::move (instance));
    if (node == nullptr)
        return nullptr;
    // The instance has been moved into the node by now, so the processor is reached through the
    // node. Processors of other classes need no parent graph and are passed over.
    if (auto* mirel = dynamic_cast<MirelAudioGraphProcessor*> (node->getProcessor()))
        mirel->setParentGraph (&m_graph);
    // Stored as given; only setNodePosition limits the values to 0 to 1.
    node->properties.set ("x", x);
    node->properties.set ("y", y);
    changed();
    return node;
}

void FilterGraph::removeFilter (juce::uint32 uid)
{
    // The hook runs while the node is still in the graph and its processor alive, so whatever
    // refers to the processor can let go of it first.
    if (auto node = getNodeForId (uid))
        if (m_nodeRemovalHook != nullptr && node->getProcessor() != nullptr)
            m_nodeRemovalHook (*node->getProcessor());
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    // An unknown uid gives null here, and the document is not marked as changed.
    if (m_graph.removeNode (Graph::NodeID (uid)) != nullptr)
        changed();
}

void FilterGraph::disconnectFilter (juce::uint32 uid)
{
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    if (m_graph.disconnectNode (Graph::NodeID (uid)))
        changed();
}

void FilterGraph::removeIllegalConnections()
{
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    if (m_graph.removeIllegalConnections())
        changed();
}

void FilterGraph::setNodePosition (juce::uint32 uid, double x, double y)
{
    if (auto* node = m_graph.getNodeForId (Graph::NodeID (uid)))
    {
        // Positions are fractions: 1.3 is stored as 1.0 and -0.2 as 0.0. An unknown uid changes
        // nothing.
        node->properties.set ("x", juce::jlimit (0.0, 1.0, x));
        node->properties.set ("y", juce::jlimit (0.0, 1.0, y));
        changed();
    }
}

void FilterGraph::getNodePosition (juce::uint32 uid, double& x, double& y) const
{
    // An unknown node reads as 0, 0; so does one without these properties, as an empty var
    // converts to 0.
    x = y = 0.0;
    if (auto* node = m_graph.getNodeForId (Graph::NodeID (uid)))
    {
        x = (double) node->properties["x"];
        y = (double) node->properties["y"];
    }
}

bool FilterGraph::addConnection (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel)
{
    const Graph::Connection connection{ { Graph::NodeID (sourceId), sourceChannel },
                                        { Graph::NodeID (destId), destChannel } };
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    // JUCE refuses a connection whose nodes or channels do not exist, or that is already there;
    // the document then stays unmarked.
    const bool added = m_graph.addConnection (connection);
    if (added)
        changed();
    return added;
}

void FilterGraph::removeConnection (int index)
{
    // The index counts within a list fetched at this moment, so one kept from before another edit
    // may name a different connection. Out of range does nothing.
    const auto connections = m_graph.getConnections();
    if (index >= 0 && index < (int) connections.size())
    {
        const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
        m_graph.removeConnection (connections[(size_t) index]);
        changed();
    }
}

std::optional<Graph::Connection> FilterGraph::getConnection (int index) const
{
    const auto connections = m_graph.getConnections();
    if (index < 0 || index >= (int) connections.size())
        return std::nullopt;
    return connections[(size_t) index];
}

std::optional<Graph::Connection> FilterGraph::getConnectionBetween (juce::uint32 sourceId, int sourceChannel,
                                                                    juce::uint32 destId, int destChannel) const
{
    const Graph::Connection wanted{ { Graph::NodeID (sourceId), sourceChannel },
                                    { Graph::NodeID (destId), destChannel } };
    if (! m_graph.isConnected (wanted))
        return std::nullopt;
    return wanted;
}

bool FilterGraph::canConnect (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel) const
{
    return m_graph.canConnect (
        { { Graph::NodeID (sourceId), sourceChannel }, { Graph::NodeID (destId), destChannel } });
}

void FilterGraph::removeConnection (juce::uint32 sourceId, int sourceChannel, juce::uint32 destId, int destChannel)
{
    const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
    if (m_graph.removeConnection (
            { { Graph::NodeID (sourceId), sourceChannel }, { Graph::NodeID (destId), destChannel } }))
        changed();
}

void FilterGraph::clear()
{
    // All hooks run first, with every node still in place and without the lock.
    if (m_nodeRemovalHook != nullptr)
        for (auto* node : m_graph.getNodes())
            if (node->getProcessor() != nullptr)
                m_nodeRemovalHook (*node->getProcessor());
    {
        // The inner scope holds the lock for the clearing alone and frees it before changed().
        const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
        m_graph.clear();
    }
    changed();
}

std::unique_ptr<juce::XmlElement> FilterGraph::createXml() const
{
    auto xml = std::make_unique<juce::XmlElement> ("FILTERGRAPH");
    for (auto* node : m_graph.getNodes())
    {
        // Only a plugin instance can supply the description that restoring needs to create it
        // again.
        auto* plugin = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());
        if (plugin == nullptr)
            continue;
        auto* filter = xml->createNewChildElement ("FILTER");
        // The unsigned id is written as a signed number and cast back on restoring, so 4294967295
        // goes out as -1 and returns unchanged.
        filter->setAttribute ("uid", (int) node->nodeID.uid);
        filter->setAttribute ("x", node->properties["x"].toString());
        filter->setAttribute ("y", node->properties["y"].toString());
        filter->setAttribute ("uiLastX", node->properties["uiLastX"].toString());
        filter->setAttribute ("uiLastY", node->properties["uiLastY"].toString());
        juce::PluginDescription description;
        plugin->fillInPluginDescription (description);
        if (description.fileOrIdentifier.isEmpty()) // JUCE's input and output nodes name no identifier
            description.fileOrIdentifier = "Internal:" + description.name;
        // The parent element takes ownership, hence the release.
        filter->addChildElement (description.createXml().release());
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        // This is JUCE's own base64 form, so it has to be read back with
        // MemoryBlock::fromBase64Encoding.
        filter->createNewChildElement ("STATE")->addTextElement (state.toBase64Encoding());
    }
    for (auto& connection : m_graph.getConnections())
    {
        auto* element = xml->createNewChildElement ("CONNECTION");
        element->setAttribute ("srcFilter", (int) connection.source.nodeID.uid);
        element->setAttribute ("srcChannel", connection.source.channelIndex);
        element->setAttribute ("dstFilter", (int) connection.destination.nodeID.uid);
        element->setAttribute ("dstChannel", connection.destination.channelIndex);
    }
    return xml;
}

void FilterGraph::restoreFromXml (const juce::XmlElement& xml)
{
    // Must come first: it runs the hooks for the old nodes and frees their ids for the stored
    // ones.
    clear();
    for (auto* filter : xml.getChildWithTagNameIterator ("FILTER"))
    {
        juce::PluginDescription description;
        bool found = false;
        // The first child that loads as a description wins; a FILTER without one is skipped and
        // the rest still load.
        for (auto* child : filter->getChildIterator())
            if (description.loadFromXml (*child))
            {
                found = true;
                break;
            }
        if (! found)
            continue;
        juce::String error;
        auto instance =
            m_formatManager.createPluginInstance (description, m_graph.getSampleRate(), m_graph.getBlockSize(), error);
        // A plugin that cannot be created is left out, and connections that name its uid are
        // refused further down.
        if (instance == nullptr)
            continue;
        const juce::ScopedLock betweenBlocks (m_graph.getCallbackLock());
        // Keeps the stored uid, because the CONNECTION elements name their ends by it.
        auto node =
            m_graph.addNode (std::move (instance), Graph::NodeID ((juce::uint32) filter->getIntAttribute ("uid")));
        if (node == nullptr)
            continue;
        if (auto* mirel = dynamic_cast<MirelAudioGraphProcessor*> (node->getProcessor()))
            mirel->setParentGraph (&m_graph);
        // State is set once the node is in the graph and its parent graph is known. Without a
        // STATE element the plugin keeps the state it was created with.
        if (auto* state = filter->getChildByName ("STATE"))
        {
            juce::MemoryBlock block;
            block.fromBase64Encoding (state->getAllSubText());
            node->getProcessor()->setStateInformation (block.getData(), (int) block.getSize());
        }
        node->properties.set ("x", positionAttribute (*filter, "x"));
        node->properties.set ("y", positionAttribute (*filter, "y"));
        node->properties.set ("uiLastX", filter->getIntAttribute ("uiLastX"));
        node->properties.set ("uiLastY", filter->getIntAttribute ("uiLastY"));
        changed();
    }
    // Runs after all nodes are added, since a connection is accepted only when both its ends
    // exist.
    for (auto* connection : xml.getChildWithTagNameIterator ("CONNECTION"))
        if (addConnection (
                (juce::uint32) connection->getIntAttribute ("srcFilter"), connection->getIntAttribute ("srcChannel"),
                (juce::uint32) connection->getIntAttribute ("dstFilter"), connection->getIntAttribute ("dstChannel")))
            changed();
    removeIllegalConnections();
}

juce::String FilterGraph::getDocumentTitle()
{
    // Tests the file itself and not just its path, so a document whose file was deleted is also
    // untitled.
    if (! getFile().exists())
        return "Unnamed";
    return getFile().getFileNameWithoutExtension();
}

juce::Result FilterGraph::loadDocument (const juce::File& file)
{
    // Read through the program's own XML reader, like every other file: the bytes are decoded
    // with a check before any parser sees them.
    juce::MemoryBlock bytes;
    std::unique_ptr<juce::XmlElement> xml;
    if (file.loadFileAsData (bytes))
        xml = parseXmlText (decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize()), false);
    // An unreadable file, broken XML and a foreign root element all end here, before
    // restoreFromXml clears anything, so the present graph survives a failed load.
    if (xml == nullptr || ! xml->hasTagName ("FILTERGRAPH"))
        return juce::Result::fail ("Not a valid filter graph file");
    restoreFromXml (*xml);
    return juce::Result::ok();
}

juce::Result FilterGraph::saveDocument (const juce::File& file)
{
    auto xml = createXml();
    // JUCE writes to a temporary file and then swaps it in, so a failed write leaves the earlier
    // file in place.
    if (! xml->writeTo (file, {}))
        return juce::Result::fail ("Couldn't write to the file");
    return juce::Result::ok();
}
