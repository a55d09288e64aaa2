/*
 * Exercises the engine's node graph and its internal plugin formats with no audio device attached.
 * The Graph tests each get a new GraphDocumentComponent, switch its mode to rewire the nodes, and
 * inspect the FilterGraph it hands out. Saved documents are read into a second FilterGraph, whose
 * formats must be registered and whose channel layout must be set before loading. The
 * InternalFormats tests build formats and single nodes directly, checking descriptions,
 * pass-through audio, channel names and parameters.
 */
#include "EngineTestSupport.h"

#include "HarbellTestSupport.h"
#include "engine/GraphDocumentComponent.h"
#include "engine/MirelInternalPluginFormat.h"

#include <gtest/gtest.h>

namespace
{
/** The graph without a device: nodes, wiring, processors and panels. */
class Graph : public ::testing::Test
{
protected:
    void SetUp() override { graph = std::make_unique<GraphDocumentComponent> (formats, nullptr); }
    void TearDown() override
    {
        // The graph goes first, while the format manager still exists. The message loop then runs
        // briefly so that messages still queued are delivered here and not during the next test.
        graph.reset();
        harbell::test::pumpMessageLoop (20);
    }

    // Flattens each connection to source node, source channel, destination node, destination
    // channel. Arrays compare element by element, so sorting gives one fixed order and the tests
    // need not depend on how the graph stores its connections. Expected lists must therefore be
    // written in ascending order too.
    std::vector<std::array<int, 4>> connections() const
    {
        std::vector<std::array<int, 4>> list;
        for (auto& c : graph->getFilterGraph().getConnections())
            list.push_back ({ (int) c.source.nodeID.uid, c.source.channelIndex, (int) c.destination.nodeID.uid,
                              c.destination.channelIndex });
        std::sort (list.begin(), list.end());
        return list;
    }

    // Declared before the graph, which is constructed with it: members are destroyed in reverse
    // order, so the manager outlives the graph even if TearDown did not reset it.
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<GraphDocumentComponent> graph;
};
} // namespace

TEST_F (Graph, HasFiveNodesWithTheirPositionsAndHandsOutProcessorsByType)
{
    auto& filters = graph->getFilterGraph();
    ASSERT_EQ (filters.getNumFilters(), 5);
    for (juce::uint32 id = 1; id <= 5; ++id)
        EXPECT_NE (filters.getNodeForId (id), nullptr) << id;
    // The stored property is a double. Narrowing it to float lets the comparison allow for
    // rounding in the last digits.
    EXPECT_FLOAT_EQ ((float) (double) filters.getNodeForId (3)->properties["x"], 0.33333f);
    EXPECT_FLOAT_EQ ((float) (double) filters.getNodeForId (5)->properties["x"], -0.2f);

    EXPECT_NE (dynamic_cast<CMirelFilePlayerAudioProcessor*> (graph->getProcessor (kMirelFilePlayer)), nullptr);
    EXPECT_EQ (graph->getProcessor (kMirelEqualizer)->getName(), "Equalizer");
    EXPECT_EQ (graph->getProcessor (kMirelMeters)->getName(), "Mirel Meter");
    // These types have no processor to hand out, so the lookup answers null and callers have to
    // check for it.
    for (int type : { 1, 2, 5, 6 })
        EXPECT_EQ (graph->getProcessor (type), nullptr) << type;
}

TEST_F (Graph, GraphModesWireTheirConnections)
{
    using C = std::array<int, 4>;
    // A stereo chain from node 3 through 4 and 5 into 2: three hops of two channels make six
    // connections.
    const std::vector<C> playback{ { 3, 0, 4, 0 }, { 3, 1, 4, 1 }, { 4, 0, 5, 0 },
                                   { 4, 1, 5, 1 }, { 5, 0, 2, 0 }, { 5, 1, 2, 1 } };
    graph->setGraphMode (2);
    EXPECT_EQ (connections(), playback);
    // Exact equality shows that a mode change replaces the wiring and does not add to it: the six
    // playback connections are gone, and node 4 now feeds node 2 directly.
    graph->setGraphMode (0);
    EXPECT_EQ (connections(), (std::vector<C>{ { 4, 0, 2, 0 }, { 4, 1, 2, 1 } }));
    // Mode 7 shares the wiring of mode 2, yet the graph still reports 7, so the mode cannot be
    // worked out from the connections alone.
    graph->setGraphMode (7);
    EXPECT_EQ (connections(), playback);
    EXPECT_EQ (graph->getGraphMode(), 7);
}

TEST_F (Graph, PanelsAreMadeOnceAndUnknownIdsGiveNone)
{
    auto* first = graph->createPanel (2);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (graph->createPanel (2), first);
    EXPECT_EQ (graph->getNumPanels(), 1);
    // An id without a panel still becomes the current one, although nothing is created and the
    // count stays at 1. Code that reads the current panel id cannot assume a panel exists for it.
    EXPECT_EQ (graph->createPanel (5), nullptr);
    EXPECT_EQ (graph->getCurrentPanel(), 5);
    EXPECT_EQ (graph->getNumPanels(), 1);
}

TEST_F (Graph, FilterGraphDocumentSavesItsNodesAndRefusesOtherFiles)
{
    graph->setGraphMode (2);
    auto folder = harbell::test::makeTempFolder ("filtergraph");
    auto file = folder.getChildFile ("graph.filtergraph");
    ASSERT_TRUE (graph->getFilterGraph().saveDocument (file).wasOk());
    auto xml = juce::XmlDocument::parse (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("FILTERGRAPH"));
    std::vector<int> uids;
    for (auto* filter : xml->getChildWithTagNameIterator ("FILTER"))
    {
        uids.push_back (filter->getIntAttribute ("uid"));
        EXPECT_TRUE (filter->hasAttribute ("x"));
        EXPECT_NE (filter->getChildByName ("STATE"), nullptr);
    }
    // The ids are compared unsorted, so the order in which nodes are written counts as well.
    EXPECT_EQ (uids, (std::vector<int>{ 1, 2, 3, 4, 5 }));
    // Five FILTER elements plus one element for each of the six connections of mode 2, all direct
    // children of the root.
    EXPECT_EQ (xml->getNumChildElements(), 5 + 6);

    auto other = folder.getChildFile ("other.filtergraph");
    // Well-formed XML with the wrong root tag. The refusal must come before the current graph is
    // cleared, so the five nodes and six connections are still there afterwards.
    other.replaceWithText ("<NOTAGRAPH/>");
    const auto result = graph->getFilterGraph().loadDocument (other);
    EXPECT_EQ (result.getErrorMessage(), "Not a valid filter graph file");
    EXPECT_EQ (graph->getFilterGraph().getNumFilters(), 5);
    EXPECT_EQ (graph->getFilterGraph().getNumConnections(), 6);

    // A document read back rebuilds the same nodes and wiring.
    juce::AudioPluginFormatManager otherFormats;
    // Loading recreates processors from their saved descriptions, so the formats that can make
    // them have to be registered first.
    addInternalFormats (otherFormats, nullptr);
    FilterGraph copy (otherFormats, nullptr);
    // JUCE's graph input and output nodes take their channel counts from the graph itself. Without
    // two channels here, the wires to such a node would have no channels to attach to.
    copy.getGraph().setPlayConfigDetails (2, 2, 44100.0, 512); // as a running device would
    ASSERT_TRUE (copy.loadDocument (file).wasOk());
    EXPECT_EQ (copy.getNumFilters(), 5);
    EXPECT_EQ (copy.getNumConnections(), 6);
    EXPECT_NE (dynamic_cast<MirelAudioGraphProcessor*> (copy.getNodeForId (4)->getProcessor()), nullptr);
    double x = -1, y = -1;
    copy.getNodePosition (3, x, y);
    EXPECT_FLOAT_EQ ((float) x, 0.33333f);

    // Positions whose exponent is too long for JUCE's number reader (which read both as 10) read
    // as the values they stand for, and one that is not finite as 0.
    auto edited = juce::XmlDocument::parse (file);
    ASSERT_NE (edited, nullptr);
    for (auto* filter : edited->getChildWithTagNameIterator ("FILTER"))
        if (filter->getIntAttribute ("uid") == 3)
        {
            // The exponents sit next to 2^32 = 4294967296. Wrapped to 32 bits, 4294967295 becomes
            // -1 and 4294967297 becomes 1, so both texts would turn into 1e1 = 10. Read properly,
            // the first is too small for a double and gives 0, while the second overflows to
            // infinity and is replaced by 0.
            filter->setAttribute ("x", "1e-4294967295");
            filter->setAttribute ("y", "1e4294967297");
        }
    const auto damaged = folder.getChildFile ("damaged.filtergraph");
    ASSERT_TRUE (edited->writeTo (damaged));
    // Loads over the graph already held by copy, where node 3 had x at 0.33333, so the zero below
    // can only come from the new document.
    ASSERT_TRUE (copy.loadDocument (damaged).wasOk());
    copy.getNodePosition (3, x, y);
    EXPECT_EQ (x, 0.0);
    EXPECT_EQ (y, 0.0);
    // Node 5 was not edited and keeps its position: a bad number affects only its own node.
    copy.getNodePosition (5, x, y);
    EXPECT_FLOAT_EQ ((float) x, -0.2f);
}

TEST (InternalFormats, DescriptionsAreReachedByIndexInTheirOwnOrder)
{
    // The index here is not the node type: index 1 describes the Compressor, while a
    // MirelAudioGraphProcessor of type 1 is called Noise Reduction. Do not use one in place of the
    // other.
    MirelInternalPluginFormat format (nullptr);
    const char* byIndex[] = { "File Player", "Compressor", "Noise Reduction", "Equalizer",
                              "Meters",      "Headphone",  "Room Correction" };
    for (int i = 0; i < 7; ++i)
    {
        ASSERT_NE (format.getDescriptionFor (i), nullptr);
        EXPECT_EQ (format.getDescriptionFor (i)->name, byIndex[i]);
        EXPECT_EQ (format.getDescriptionFor (i)->manufacturerName, "Riduz Idaved");
    }
    EXPECT_EQ (format.getDescriptionFor (7), nullptr);
    EXPECT_EQ (format.getName(), "Internal");

    InternalPluginFormat io (nullptr);
    EXPECT_EQ (io.getDescriptionFor (0)->name, "Audio Input");
    EXPECT_EQ (io.getDescriptionFor (1)->name, "Audio Output");
    juce::OwnedArray<juce::PluginDescription> all;
    io.getAllTypes (all);
    EXPECT_EQ (all.size(), 3);
    // A description belonging to the other format yields null and no substitute processor. The
    // unique_ptr would free an instance if one did come back.
    std::unique_ptr<juce::AudioPluginInstance> none (io.createInstance (*format.getDescriptionFor (0), 44100.0, 512));
    EXPECT_EQ (none, nullptr);
}

TEST (InternalFormats, ANodeWithoutInnerProcessorPassesTheBlockUntouched)
{
    MirelAudioGraphProcessor node (1);
    EXPECT_EQ (node.getName(), "Noise Reduction");
    EXPECT_EQ (node.createEditor(), nullptr);
    EXPECT_EQ (node.getNumParameters(), 0);
    EXPECT_EQ (node.getNumPrograms(), 0);
    juce::AudioBuffer<float> buffer (2, 64);
    // A ramp gives each sample of a channel its own value, so a shifted, scaled or cleared block
    // would show up.
    for (int i = 0; i < 64; ++i)
        buffer.setSample (0, i, (float) i), buffer.setSample (1, i, (float) -i);
    juce::MidiBuffer midi;
    node.processBlock (buffer, midi);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (buffer.getSample (0, i), (float) i);
    // The output side answers with the node's own name, even for channel 3, while the input side
    // numbers its channels from 1.
    EXPECT_EQ (node.getOutputChannelName (3), "Noise Reduction");
    EXPECT_EQ (node.getInputChannelName (0), "Output 1");

    // The layout is set to no channels first, to show that the description reports two in and two
    // out regardless of the current layout.
    node.setPlayConfigDetails (0, 0, 44100.0, 512);
    juce::PluginDescription description;
    node.fillInPluginDescription (description);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);
    EXPECT_EQ (description.uniqueId, juce::String ("Noise Reduction").hashCode());

    MirelAudioGraphProcessor player (0);
    EXPECT_EQ (player.getNumParameters(), 16);
    EXPECT_EQ (player.getParameterName (1), "Play State");
    EXPECT_EQ (player.getOutputChannelName (0), "File Player");
}

// JUCE 7 marks the channel-name queries deprecated; the processors still answer them.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdeprecated-declarations")
TEST (InternalFormats, TheProgramsOwnProcessorsNameChannelsByNumberPairThemAndHaveNoPrograms)
{
    for (int type : { kMirelFilePlayer, kMirelEqualizer, kMirelMeters })
    {
        MirelAudioGraphProcessor node (type);
        auto* inner = node.getProcessor (type);
        ASSERT_NE (inner, nullptr) << type;
        SCOPED_TRACE (inner->getName().toStdString());
        // Names are the zero-based index plus one, as text: channel 0 is "1" and channel 5 is "6".
        EXPECT_EQ (inner->getInputChannelName (0), "1");
        EXPECT_EQ (inner->getInputChannelName (1), "2");
        EXPECT_EQ (inner->getOutputChannelName (0), "1");
        EXPECT_EQ (inner->getOutputChannelName (5), "6");
        EXPECT_TRUE (inner->isInputChannelStereoPair (0));
        EXPECT_TRUE (inner->isOutputChannelStereoPair (1));
        EXPECT_EQ (inner->getNumPrograms(), 0);
        EXPECT_EQ (node.getNumPrograms(), 0);
    }
}
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

TEST_F (Graph, ConnectionsAreFoundByIndexAndBetweenTwoChannels)
{
    graph->setGraphMode (2);
    auto& filterGraph = graph->getFilterGraph();
    const auto all = filterGraph.getConnections();
    ASSERT_FALSE (all.empty());
    for (int i = 0; i < (int) all.size(); ++i)
    {
        const auto byIndex = filterGraph.getConnection (i);
        ASSERT_TRUE (byIndex.has_value());
        // Looking up by index follows the order of getConnections, and looking up by end points
        // must lead back to the same connection.
        EXPECT_EQ (*byIndex, all[(size_t) i]);
        const auto& c = all[(size_t) i];
        const auto between = filterGraph.getConnectionBetween (c.source.nodeID.uid, c.source.channelIndex,
                                                               c.destination.nodeID.uid, c.destination.channelIndex);
        ASSERT_TRUE (between.has_value());
        EXPECT_EQ (*between, c);
    }
    // One step below and one step past the valid range: both give an empty optional.
    EXPECT_FALSE (filterGraph.getConnection (-1).has_value());
    EXPECT_FALSE (filterGraph.getConnection ((int) all.size()).has_value());
    const auto& first = all.front();
    // The same nodes on a channel pair that is not wired, and a node that does not exist.
    EXPECT_FALSE (filterGraph
                      .getConnectionBetween (first.source.nodeID.uid, first.source.channelIndex + 7,
                                             first.destination.nodeID.uid, first.destination.channelIndex)
                      .has_value());
    EXPECT_FALSE (filterGraph.getConnectionBetween (99, 0, first.destination.nodeID.uid, 0).has_value());
}

TEST_F (Graph, AFilterGraphDocumentIsReadThroughTheCheckedXmlReader)
{
    graph->setGraphMode (2);
    auto folder = harbell::test::makeTempFolder ("filtergraph-checked");
    auto file = folder.getChildFile ("graph.filtergraph");
    ASSERT_TRUE (graph->getFilterGraph().saveDocument (file).wasOk());
    const auto saved = file.loadFileAsString();

    struct Case
    {
        const char* name;
        juce::String text;
        bool loads;
    };
    // The unchanged document is the control: it shows that the doctype case fails because of its
    // added declaration and not because the text was rewritten to a new file.
    const Case cases[] = {
        // A document type declaration could define entities that expand: refused.
        { "doctype", saved.replace ("<FILTERGRAPH", "<!DOCTYPE FILTERGRAPH [<!ENTITY a \"b\">]>\n<FILTERGRAPH"),
          false },
        { "not xml", "FILTERGRAPH", false },
        { "the saved document", saved, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto other = folder.getChildFile (juce::String (c.name).replaceCharacter (' ', '_') + ".filtergraph");
        ASSERT_TRUE (other.replaceWithText (c.text));
        // A new manager and graph for each case, so nodes from an earlier load cannot make a later
        // count of five look right.
        juce::AudioPluginFormatManager otherFormats;
        addInternalFormats (otherFormats, nullptr);
        FilterGraph copy (otherFormats, nullptr);
        copy.getGraph().setPlayConfigDetails (2, 2, 44100.0, 512);
        const auto result = copy.loadDocument (other);
        EXPECT_EQ (result.wasOk(), c.loads) << result.getErrorMessage();
        if (! c.loads)
            EXPECT_EQ (result.getErrorMessage(), "Not a valid filter graph file");
        else
            EXPECT_EQ (copy.getNumFilters(), 5);
    }

    // Bytes that are not UTF-8 in a text do not stop the rest of the document from loading.
    juce::MemoryOutputStream bytes;
    bytes << saved.replace ("uiLastX=\"", "uiLastX=\"\xff");
    auto damaged = folder.getChildFile ("damaged.filtergraph");
    ASSERT_TRUE (damaged.replaceWithData (bytes.getData(), bytes.getDataSize()));
    juce::AudioPluginFormatManager otherFormats;
    addInternalFormats (otherFormats, nullptr);
    FilterGraph copy (otherFormats, nullptr);
    copy.getGraph().setPlayConfigDetails (2, 2, 44100.0, 512);
    EXPECT_TRUE (copy.loadDocument (damaged).wasOk());
    EXPECT_EQ (copy.getNumFilters(), 5);
}
