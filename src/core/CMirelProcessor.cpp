#include "core/CMirelProcessor.h"

#include "core/Utf16TextFile.h"

#include <cstring>

CMirelProcessor::CMirelProcessor() = default;

CMirelProcessor::~CMirelProcessor()
{
    delete m_paramSet;
    m_paramSet = nullptr;
}

int CMirelProcessor::getNumParameters()
{
    return m_paramSet != nullptr ? m_paramSet->getNumValues() : 0;
}

const juce::String CMirelProcessor::getParameterName (int index)
{
    if (m_paramSet == nullptr)
        return {};
    if (auto* value = m_paramSet->getParam (index))
        return value->NameLong;
    return {};
}

float CMirelProcessor::getParameter (int index)
{
    float result = 0.0f;
    if (m_paramSet == nullptr)
        return result;
    for (int i = 0; i < m_paramSet->getNumValues(); ++i)
    {
        auto* value = m_paramSet->getParam (i);
        if (value->Id == index)
            result = (float) (double) value->getValue();
    }
    return result;
}

const juce::String CMirelProcessor::getParameterText (int index)
{
    juce::String result;
    if (m_paramSet == nullptr)
        return result;
    for (int i = 0; i < m_paramSet->getNumValues(); ++i)
    {
        auto* value = m_paramSet->getParam (i);
        if (value->Id == index)
            result = CParamValue::contentText (value->getValue());
    }
    return result;
}

void CMirelProcessor::setParameter (int index, float newValue)
{
    if (m_paramSet == nullptr)
        return;
    for (int i = 0; i < m_paramSet->getNumValues(); ++i)
    {
        auto* value = m_paramSet->getParam (i);
        if (value->Id == index)
            value->setValue ((double) newValue);
    }
}

namespace
{
// The layout of JUCE's packed XML (copyXmlToBinary): magic number, text length, UTF-8 text, NUL.
constexpr juce::uint32 kPackedXmlMagic = 0x21324356;
} // namespace

void CMirelProcessor::getParamSetState (juce::MemoryBlock& destination) const
{
    // The set's own text is packed in JUCE's layout, so getXmlFromBinary reads it as well; packing
    // a parsed element instead would let JUCE's writer put texts of spaces and carriage returns in
    // a form that its parser does not give back.
    destination.reset();
    if (m_paramSet == nullptr)
        return;
    juce::String text;
    m_paramSet->toXml (text);
    const auto bytes = text.getNumBytesAsUTF8();
    juce::MemoryOutputStream out (destination, false);
    out.writeInt ((int) kPackedXmlMagic);
    out.writeInt ((int) bytes);
    out.write (text.toRawUTF8(), bytes);
    out.writeByte (0);
}

CMirelError CMirelProcessor::setParamSetState (const void* data, int sizeInBytes)
{
    if (m_paramSet == nullptr || data == nullptr || sizeInBytes <= 8 ||
        juce::ByteOrder::littleEndianInt (data) != kPackedXmlMagic)
        return CMirelError (kMirelBadDocument);
    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (length <= 0)
        return CMirelError (kMirelBadDocument);
    // The text runs to its length or to a NUL; a state from outside that is not UTF-8 is refused
    // (JUCE's strings must not be built from such bytes).
    const auto* start = static_cast<const char*> (data) + 8;
    const auto* nul = static_cast<const char*> (std::memchr (start, 0, (size_t) juce::jmin (sizeInBytes - 8, length)));
    const size_t bytes = nul != nullptr ? (size_t) (nul - start) : (size_t) juce::jmin (sizeInBytes - 8, length);
    juce::String text;
    if (! decodeUtf8Bytes (start, bytes, text))
        return CMirelError (kMirelBadDocument);
    return m_paramSet->fromXml (text);
}
