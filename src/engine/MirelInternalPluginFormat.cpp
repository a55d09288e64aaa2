/*
 * Presents the program's own audio processors and the graph's audio input and output as JUCE
 * plug-ins, so that a host graph can create them by description. A node is built for one processor
 * type; it creates and owns the inner processor for the file player, equaliser or meters, and
 * forwards the JUCE calls to it. Two formats keep the descriptions: one for the graph's input and
 * output, one for the seven node types. Creation runs from a description's name to a type number
 * to a new node. A node takes its channel layout from setParentGraph, while rate and block size
 * reach the inner processor through prepareToPlay as well.
 */
#include "engine/MirelInternalPluginFormat.h"

#include "engine/MirelProcessorFactory.h"

// The node answers JUCE's older parameter interface for its inner processors, which still use it.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace
{
// Indexed by processor type number, not by description index. These names are also the lookup key
// in createInstance, so each must stay unique; kTypeShortNames must keep the same order.
const char* const kTypeNames[] = { "File Player", "Noise Reduction", "Compressor", "Equalizer",
                                   "Meters",      "Room Correction", "Headphone" };
const char* const kTypeShortNames[] = { "File Player", "Noise Reduction", "Compressor", "EQ", "Meter", "GVL", "HP" };
// Description index -> processor type.
const int kIndexTypes[] = { kMirelFilePlayer, kMirelCompressor, kMirelNoiseReduction, kMirelEqualizer,
                            kMirelMeters,     kMirelHeadphone,  kMirelRoomCorrection };
} // namespace

//==============================================================================
MirelAudioGraphProcessor::MirelAudioGraphProcessor (int type) : m_type (type)
{
    // For the other types no inner processor is created here. With an empty inner() list the node
    // reports 0 parameters and 0 programs, and processBlock leaves the buffer as it came in.
    if (type == kMirelFilePlayer)
        m_filePlayer = createMirelProcessor (kMirelFilePlayer);
    else if (type == kMirelEqualizer)
        m_equaliser = createMirelProcessor (kMirelEqualizer);
    else if (type == kMirelMeters)
        m_meter = createMirelProcessor (kMirelMeters);
}

MirelAudioGraphProcessor::~MirelAudioGraphProcessor()
{
    // Only the three processors the constructor can create are deleted; deleting a null pointer
    // does nothing. The parent graph is not owned and is left alone.
    delete m_filePlayer;
    delete m_equaliser;
    delete m_meter;
}

juce::String MirelAudioGraphProcessor::getTypeName (int type)
{
    // The limit 7 is the length of both name tables and has to grow with them. Type 7 or -1 gives
    // an empty string instead of a read past the array.
    return type >= 0 && type < 7 ? juce::String (kTypeNames[type]) : juce::String();
}

juce::String MirelAudioGraphProcessor::getTypeShortName (int type)
{
    return type >= 0 && type < 7 ? juce::String (kTypeShortNames[type]) : juce::String();
}

juce::Array<CMirelProcessor*> MirelAudioGraphProcessor::inner() const
{
    // Collects the inner processors that exist, in a fixed order. The getters that use getFirst()
    // depend on that order. The list is built anew on each call and does not own its entries.
    juce::Array<CMirelProcessor*> list;
    for (auto* p :
         { m_filePlayer, m_equaliser, m_meter, m_noiseReduction, m_compressor, m_roomCorrection, m_headphone })
        if (p != nullptr)
            list.add (p);
    return list;
}

CMirelProcessor* MirelAudioGraphProcessor::getProcessor (int type) const
{
    // Gives null both for an unknown type and for a known type this node does not hold: an
    // equaliser node asked for kMirelMeters returns null.
    switch (type)
    {
        case kMirelFilePlayer:
            return m_filePlayer;
        case kMirelNoiseReduction:
            return m_noiseReduction;
        case kMirelCompressor:
            return m_compressor;
        case kMirelEqualizer:
            return m_equaliser;
        case kMirelMeters:
            return m_meter;
        case kMirelRoomCorrection:
            return m_roomCorrection;
        case kMirelHeadphone:
            return m_headphone;
        default:
            return nullptr;
    }
}

void MirelAudioGraphProcessor::setParentGraph (juce::AudioProcessorGraph* graph)
{
    // The pointer is stored even when it is null, which detaches the node; the channel layout then
    // stays as it was.
    m_parentGraph = graph;
    if (graph == nullptr)
        return;
    // The counts are copied, so a later change of the graph's channels needs another call.
    const int graphIns = graph->getTotalNumInputChannels();
    const int graphOuts = graph->getTotalNumOutputChannels();
    const double rate = getSampleRate();
    const int block = getBlockSize();
    // The node and its inner processor get the same layout because processBlock hands the node's
    // buffer straight on. The file player has 2 inputs whatever the graph has: in a graph of 8 in
    // and 6 out it becomes 2 in and 6 out, while an equaliser becomes 8 in and 6 out.
    setPlayConfigDetails (m_filePlayer != nullptr ? 2 : graphIns, graphOuts, rate, block);
    if (m_filePlayer != nullptr)
        m_filePlayer->setPlayConfigDetails (2, graphOuts, rate, block);
    if (m_equaliser != nullptr)
        m_equaliser->setPlayConfigDetails (graphIns, graphOuts, rate, block);
    if (m_meter != nullptr)
        m_meter->setPlayConfigDetails (graphIns, graphOuts, rate, block);
    updateHostDisplay();
}

void MirelAudioGraphProcessor::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = getName();
    description.pluginFormatName = "Internal";
    description.category = "I/O devices";
    description.manufacturerName = "Riduz Idaved";
    description.version = "0.9";
    // The id and the identifier both derive from the name, so renaming a type changes all three,
    // and a description kept under the old name no longer finds its type in createInstance.
    description.uniqueId = getName().hashCode();
    description.fileOrIdentifier = "Mirel:" + getName();
    description.isInstrument = false;
    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();
    // A count of 0, as on a node with no channels laid out yet, is described as 2.
    description.numInputChannels = ins == 0 ? 2 : ins;
    description.numOutputChannels = outs == 0 ? 2 : outs;
}

void MirelAudioGraphProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    for (auto* p : inner())
    {
        // The rate and block size are set first so that the inner processor's getSampleRate() and
        // getBlockSize() already give the new values inside its prepareToPlay.
        p->setRateAndBufferSizeDetails (sampleRate, blockSize);
        p->prepareToPlay (sampleRate, blockSize);
    }
}

void MirelAudioGraphProcessor::releaseResources()
{
    for (auto* p : inner())
        p->releaseResources();
}

void MirelAudioGraphProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The inner processor works in place on the node's own buffer. For a type outside these three,
    // or when no inner processor exists, audio and MIDI pass through unchanged.
    if (auto* p = getProcessor (m_type); p != nullptr && (m_type == 0 || m_type == 3 || m_type == 4))
        p->processBlock (buffer, midi);
}

const juce::String MirelAudioGraphProcessor::getInputChannelName (int channelIndex) const
{
    return m_type >= 0 && m_type < 7 ? "Output " + juce::String (channelIndex + 1) : juce::String();
}

const juce::String MirelAudioGraphProcessor::getOutputChannelName (int) const
{
    return getTypeShortName (m_type);
}

bool MirelAudioGraphProcessor::isInputChannelStereoPair (int index) const
{
    for (auto* p : inner())
        if (p->isInputChannelStereoPair (index))
            return true;
    return false;
}

bool MirelAudioGraphProcessor::isOutputChannelStereoPair (int index) const
{
    for (auto* p : inner())
        if (p->isOutputChannelStereoPair (index))
            return true;
    return false;
}

double MirelAudioGraphProcessor::getTailLengthSeconds() const
{
    // Tails add up as for processors in series; a node without an inner processor has a tail of 0
    // seconds.
    double total = 0.0;
    for (auto* p : inner())
        total += p->getTailLengthSeconds();
    return total;
}

juce::AudioProcessorEditor* MirelAudioGraphProcessor::createEditor()
{
    // The editor belongs to the inner processor, and createEditorIfNeeded hands back the one
    // already open if there is one. Null means there is nothing to show.
    if (auto* p = getProcessor (m_type))
        return p->createEditorIfNeeded();
    return nullptr;
}

int MirelAudioGraphProcessor::getNumParameters()
{
    // Counts over the whole list, while the name, value and text getters ask only the first entry.
    // The two agree because the constructor creates at most one inner processor.
    int total = 0;
    for (auto* p : inner())
        total += p->getNumParameters();
    return total;
}

const juce::String MirelAudioGraphProcessor::getParameterName (int index)
{
    const auto list = inner();
    return list.isEmpty() ? juce::String() : list.getFirst()->getParameterName (index);
}

float MirelAudioGraphProcessor::getParameter (int index)
{
    const auto list = inner();
    return list.isEmpty() ? 0.0f : list.getFirst()->getParameter (index);
}

const juce::String MirelAudioGraphProcessor::getParameterText (int index)
{
    const auto list = inner();
    return list.isEmpty() ? juce::String() : list.getFirst()->getParameterText (index);
}

void MirelAudioGraphProcessor::setParameter (int index, float value)
{
    for (auto* p : inner())
        p->setParameter (index, value);
}

int MirelAudioGraphProcessor::getNumPrograms()
{
    const auto list = inner();
    return list.isEmpty() ? 0 : list.getFirst()->getNumPrograms();
}

int MirelAudioGraphProcessor::getCurrentProgram()
{
    const auto list = inner();
    return list.isEmpty() ? 0 : list.getFirst()->getCurrentProgram();
}

void MirelAudioGraphProcessor::setCurrentProgram (int index)
{
    for (auto* p : inner())
        p->setCurrentProgram (index);
}

const juce::String MirelAudioGraphProcessor::getProgramName (int index)
{
    const auto list = inner();
    return list.isEmpty() ? juce::String() : list.getFirst()->getProgramName (index);
}

void MirelAudioGraphProcessor::changeProgramName (int index, const juce::String& name)
{
    for (auto* p : inner())
        p->changeProgramName (index, name);
}

void MirelAudioGraphProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    // The inner processor's state is written without any type tag of the node's own, so it has to
    // be restored into a node of the same type.
    for (auto* p : inner())
        p->getStateInformation (destination);
}

void MirelAudioGraphProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    for (auto* p : inner())
        p->setStateInformation (data, sizeInBytes);
}

//==============================================================================
void MirelFormatBase::createPluginInstance (const juce::PluginDescription& description, double sampleRate,
                                            int blockSize, PluginCreationCallback callback)
{
    std::unique_ptr<juce::AudioPluginInstance> instance (createInstance (description, sampleRate, blockSize));
    // The error text must be worked out before std::move empties the pointer. The callback runs
    // before this method returns, and receives either an instance with an empty error or null with
    // a message.
    const juce::String error = instance == nullptr ? "No such internal processor: " + description.name : juce::String();
    callback (std::move (instance), error);
}

//==============================================================================
InternalPluginFormat::InternalPluginFormat (juce::AudioDeviceManager* deviceManager) : MirelFormatBase (deviceManager)
{
    {
        // This processor exists only to fill in the description and is destroyed at the end of the
        // block.
        juce::AudioProcessorGraph::AudioGraphIOProcessor p (
            juce::AudioProcessorGraph::AudioGraphIOProcessor::audioOutputNode);
        p.fillInPluginDescription (m_outputDescription);
    }
    {
        juce::AudioProcessorGraph::AudioGraphIOProcessor p (
            juce::AudioProcessorGraph::AudioGraphIOProcessor::audioInputNode);
        p.fillInPluginDescription (m_inputDescription);
    }
    // JUCE's format manager picks the format by its name and by the description's identifier, and
    // both internal formats are named "Internal": the identifier tells them apart.
    m_inputDescription.fileOrIdentifier = "Internal:" + m_inputDescription.name;
    m_outputDescription.fileOrIdentifier = "Internal:" + m_outputDescription.name;
}

bool InternalPluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    return fileOrIdentifier.isNotEmpty() && (fileOrIdentifier == m_inputDescription.fileOrIdentifier ||
                                             fileOrIdentifier == m_outputDescription.fileOrIdentifier);
}

const juce::PluginDescription* InternalPluginFormat::getDescriptionFor (int index) const
{
    // Pointers lead into the format object itself, so they are valid only as long as it lives.
    switch (index)
    {
        case 0:
            return &m_inputDescription;
        case 1:
            return &m_outputDescription;
        case 2:
            return &m_spareDescription;
        default:
            return nullptr;
    }
}

void InternalPluginFormat::getAllTypes (juce::OwnedArray<juce::PluginDescription>& results)
{
    // The result is dereferenced unchecked, which holds because getDescriptionFor covers 0 to 2; a
    // higher bound would dereference null. The array owns the copies.
    for (int i = 0; i < 3; ++i)
        results.add (new juce::PluginDescription (*getDescriptionFor (i)));
}

juce::AudioPluginInstance* InternalPluginFormat::createInstance (const juce::PluginDescription& description, double,
                                                                 int)
{
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    // Matching is by name alone; the identifier, rate and block size play no part. The caller owns
    // the new processor.
    if (description.name == m_outputDescription.name)
        return new IO (IO::audioOutputNode);
    if (description.name == m_inputDescription.name)
        return new IO (IO::audioInputNode);
    return nullptr;
}

//==============================================================================
MirelInternalPluginFormat::MirelInternalPluginFormat (juce::AudioDeviceManager* deviceManager)
    : MirelFormatBase (deviceManager)
{
    for (int index = 0; index < 7; ++index)
    {
        // A temporary node per type supplies the description. For three types this also creates
        // and deletes a real inner processor, so their constructors run whenever this format is
        // built.
        MirelAudioGraphProcessor node (kIndexTypes[index]);
        node.fillInPluginDescription (m_descriptions[index]);
        m_descriptions[index].fileOrIdentifier = "Mirel:" + m_descriptions[index].name;
    }
}

bool MirelInternalPluginFormat::fileMightContainThisPluginType (const juce::String& fileOrIdentifier)
{
    for (auto& description : m_descriptions)
        if (fileOrIdentifier == description.fileOrIdentifier)
            return true;
    return false;
}

const juce::PluginDescription* MirelInternalPluginFormat::getDescriptionFor (int index) const
{
    return index >= 0 && index < 7 ? &m_descriptions[index] : nullptr;
}

const juce::PluginDescription* MirelInternalPluginFormat::getDescriptionForType (int type) const
{
    // Description order differs from type order, so the type has to be searched for:
    // kMirelNoiseReduction stands third in kIndexTypes and yields m_descriptions[2].
    for (int index = 0; index < 7; ++index)
        if (kIndexTypes[index] == type)
            return &m_descriptions[index];
    return nullptr;
}

void MirelInternalPluginFormat::getAllTypes (juce::OwnedArray<juce::PluginDescription>& results)
{
    for (int i = 0; i < 7; ++i)
        results.add (new juce::PluginDescription (m_descriptions[i]));
}

juce::AudioPluginInstance* MirelInternalPluginFormat::createInstance (const juce::PluginDescription& description,
                                                                      double, int)
{
    // Compares with the full names, which are distinct, so the search order does not affect the
    // result. "Equalizer" fails against types 0 and 1, matches type 3 and gives a node of type 3;
    // the short name "EQ" gives null.
    for (int type : { 0, 1, 3, 4, 2, 5, 6 })
        if (description.name == MirelAudioGraphProcessor::getTypeName (type))
            return new MirelAudioGraphProcessor (type);
    return nullptr;
}

void addInternalFormats (juce::AudioPluginFormatManager& formats, juce::AudioDeviceManager* deviceManager)
{
    bool haveIO = false, haveMirel = false;
    for (int i = 0; i < formats.getNumFormats(); ++i)
    {
        // Recognises the formats by class, since both share one name. A second call on the same
        // manager therefore adds nothing; the manager takes ownership of what is added.
        haveIO = haveIO || dynamic_cast<InternalPluginFormat*> (formats.getFormat (i)) != nullptr;
        haveMirel = haveMirel || dynamic_cast<MirelInternalPluginFormat*> (formats.getFormat (i)) != nullptr;
    }
    if (! haveIO)
        formats.addFormat (new InternalPluginFormat (deviceManager));
    if (! haveMirel)
        formats.addFormat (new MirelInternalPluginFormat (deviceManager));
}
