/*
 * Holds a processor's parameter values, passes their changes on and saves or restores them as XML
 * text. A change arrives in valueChanged, which finds the value by its source and tells the
 * listener, the owner and the editor in that order. Copying and reading into a filled set work by
 * position and overwrite contents in place, so pointers held elsewhere stay valid; only an empty
 * set builds new values from a document. Values are not listened to until listenToValues is
 * called.
 */
#include "core/CParamSet.h"

#include "core/CMirelProcessor.h"
#include "core/CMirelProcessorEditor.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <new>

CParamSet::CParamSet (CParamSetListener* listener) : m_listener (listener) {}

CParamSet::CParamSet (CMirelProcessor* owner) : m_owner (owner) {}

// Copies the values, so the caller keeps its own, and skips null entries, which moves later values
// down a position. If memory runs out the set ends up empty instead of half filled.
CParamSet::CParamSet (CMirelProcessor* owner, const std::vector<CParamValue*>& values) : m_owner (owner)
{
    try
    {
        for (auto* source : values)
        {
            if (source == nullptr)
                continue;
            auto copy = std::make_unique<CParamValue>();
            copy->copyFrom (*source);
            m_values.push_back (std::move (copy));
        }
    }
    catch (const std::bad_alloc&)
    {
        clear();
    }
}

CParamSet::~CParamSet()
{
    // Forgotten before the values go, so nothing that happens while clearing can reach them.
    m_owner = nullptr;
    m_editor = nullptr;
    m_listener = nullptr;
    clear();
}

void CParamSet::valueChanged (juce::Value& value)
{
    // Matched by shared source, not by address, because JUCE hands listeners a Value that need not
    // be the object they registered with.
    for (auto& candidate : m_values)
    {
        if (! candidate->refersToSameSourceAs (value))
            continue;
        // Taken before the callbacks, so the later ones do not depend on the candidate any more.
        const int id = candidate->Id;
        if (m_listener != nullptr)
            m_listener->parameterChanged (id, value);
        if (m_owner != nullptr)
            m_owner->parameterChanged (id, value);
        if (m_editor != nullptr)
            m_editor->parameterChanged (id, value);
        return;
    }
}

// Call this after the values are in place: addValue and fromXml do not attach the set to the
// values they add.
CMirelError CParamSet::listenToValues()
{
    for (auto& value : m_values)
        value->addListener (this);
    return {};
}

CMirelError CParamSet::verify()
{
    return {};
}

CParamValue* CParamSet::getParam (int index) const
{
    // A negative index becomes a huge unsigned number, so one comparison refuses both ends: -1
    // turns into 4294967295.
    if ((size_t) (unsigned int) index >= m_values.size())
        return nullptr;
    return m_values[(size_t) index].get();
}

void CParamSet::addValue (std::unique_ptr<CParamValue> value)
{
    if (value != nullptr)
        m_values.push_back (std::move (value));
}

CMirelError CParamSet::addValueListener (int index, juce::Value::Listener* listener)
{
    auto* value = getParam (index);
    if (value == nullptr || listener == nullptr)
        return CMirelError (kMirelOutOfRange);
    value->addListener (listener);
    return {};
}

CMirelError CParamSet::removeValueListener (int index, juce::Value::Listener* listener)
{
    auto* value = getParam (index);
    if (value == nullptr || listener == nullptr)
        return CMirelError (kMirelOutOfRange);
    value->removeListener (listener);
    return {};
}

CMirelError CParamSet::linkValue (int index, juce::Value& other)
{
    auto* value = getParam (index);
    if (value == nullptr)
        return CMirelError (kMirelOutOfRange);
    // The caller's value is the one rebound: it gives up its former source and shares the set's,
    // so a change on either side shows on both.
    other.referTo (value->getValueObject());
    return {};
}

CMirelError CParamSet::linkParamValue (int index, CParamValue* other)
{
    auto* value = getParam (index);
    if (value == nullptr || other == nullptr)
        return CMirelError (kMirelOutOfRange);
    other->referTo (value->getValueObject());
    return {};
}

bool CParamSet::copyFrom (const CParamSet* other)
{
    if (other == nullptr || other == this)
        return other == this;
    bool copied = false;
    // With 5 values here and 3 in the source, the first 3 are overwritten and the last 2 stay.
    // With 3 here and 5 there no value changes and the result is false, yet the names and category
    // below are still taken.
    if (m_values.size() >= other->m_values.size())
    {
        for (size_t i = 0; i < other->m_values.size(); ++i)
            m_values[i]->copyFrom (*other->m_values[i]);
        copied = true;
    }
    Name = other->Name;
    m_processorName = other->m_processorName;
    Category = other->Category;
    return copied;
}

bool CParamSet::copyTo (CParamSet* other) const
{
    if (other == nullptr || other == this)
        return other == this;
    // The target may be shorter but not longer: a target of 3 takes the first 3 of 5 values, while
    // a target of 6 is refused before anything changes.
    if (other->m_values.size() > m_values.size())
        return false;
    for (size_t i = 0; i < other->m_values.size(); ++i)
        other->m_values[i]->copyFrom (*m_values[i]);
    other->Name = Name;
    return true;
}

void CParamSet::clear()
{
    // Detached first, so no callback reaches the set while its values are being destroyed.
    for (auto& value : m_values)
        value->removeListener (this);
    while (! m_values.empty())
        m_values.pop_back();
}

CMirelError CParamSet::toXml (juce::String& out) const
{
    out << "<ParamSet>"
        << "<Category>" << CParamValue::escapedText (Category) << "</Category>"
        << "<Name>" << CParamValue::escapedText (Name) << "</Name>"
        << "<ProcessorName>" << CParamValue::escapedText (m_processorName) << "</ProcessorName>";
    for (auto& value : m_values)
    {
        juce::String text;
        value->toXml (text);
        out << "<ParamValue>" << text << "</ParamValue>";
    }
    out << "</ParamSet>";
    return {};
}

CMirelError CParamSet::fromXml (const juce::String& text)
{
    // Names and string contents may be nothing but spaces: keep such texts.
    const auto root = parseXmlText (text, true);
    if (root == nullptr)
        return CMirelError (kMirelBadDocument);

    if (root->getChildByName ("Name") != nullptr)
        Name = getXmlChildText ("Name", root.get());
    if (root->getChildByName ("Category") != nullptr)
        Category = getXmlChildText ("Category", root.get());

    // The root's tag becomes the processor name when the set has none or the document gives none.
    // Otherwise the set keeps its own name and the document's is only compared.
    if (m_processorName.isEmpty() || root->getChildByName ("ProcessorName") == nullptr)
    {
        m_processorName = root->getTagName();
    }
    else if (getXmlChildText ("ProcessorName", root.get()) == "EQ Presets" && m_processorName == "ParamSet")
    {
        // Values are untouched at this point, but Name and Category may already come from the
        // refused document.
        return CMirelError (kMirelBadDocument);
    }

    return readValues (*root);
}

CMirelError CParamSet::readValues (const juce::XmlElement& root)
{
    // Counted up front, so a document of the wrong size is recognised before any value is changed.
    int count = 0;
    for (auto* element : root.getChildWithTagNameIterator ("ParamValue"))
    {
        juce::ignoreUnused (element);
        ++count;
    }

    if (! m_values.empty())
    {
        // A document for another kind of set: the values stay as they are.
        if ((size_t) count != m_values.size())
            return {};

        // Values read before a failing one keep their new contents; the set's values stay in
        // place whatever happens, because processors, panels and listeners hold them.
        size_t position = 0;
        for (auto* element : root.getChildWithTagNameIterator ("ParamValue"))
        {
            const auto result = m_values[position++]->fromXmlElement (*element);
            if (result.m_code != 0)
                return result;
        }
        return {};
    }

    try
    {
        for (auto* element : root.getChildWithTagNameIterator ("ParamValue"))
        {
            auto value = std::make_unique<CParamValue>();
            // A value without an Id element takes its position, as the tables' rows do.
            value->Id = (int) m_values.size();
            const auto result = value->fromXmlElement (*element);
            if (result.m_code != 0)
            {
                // These values were all built in this call, so a partial list is dropped whole,
                // unlike the in-place reading above.
                clear();
                return result;
            }
            m_values.push_back (std::move (value));
        }
    }
    catch (const std::bad_alloc&)
    {
        clear();
        return CMirelError (kMirelOutOfMemory);
    }
    return {};
}

bool CParamSet::saveToFile (const juce::String& path) const
{
    const juce::File file (path);
    juce::String text;
    toXml (text);

    // Written beside the target and renamed over it, so a failed write keeps the old preset.
    juce::TemporaryFile temporary (file);
    {
        // The inner scope closes the stream before the rename, since Windows can refuse to move a
        // file that is still open.
        juce::FileOutputStream stream (temporary.getFile(), 32768);
        if (! stream.openedOk())
            return false;
        stream.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        // Pushes out the buffered bytes, so a late write error shows in the status before the old
        // file is replaced.
        stream.flush();
        if (stream.getStatus().failed())
            return false;
    }
    return temporary.overwriteTargetFileWithTemporary();
}

bool CParamSet::loadFromFile (const juce::String& path)
{
    const juce::File file (path);
    if (! file.existsAsFile())
        return false;
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return false;
    juce::MemoryBlock bytes;
    stream.readIntoMemoryBlock (bytes);
    // Decoded with a check: JUCE's strings must not be built from bytes that are not UTF-8.
    fromXml (decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize()));
    // True means that the file could be opened; whether fromXml accepted its content is not passed
    // on.
    return true;
}

void CParamSet::dump() const
{
    // Contents are narrowed to float, as CMirelProcessor::getParameter does, so the trace shows
    // the precision its callers get.
    debugTrace ("ParamSet Name = %s", Name.toRawUTF8());
    for (auto& value : m_values)
        debugTrace ("  ID=%d, Name=%s, Val = %f", value->Id, value->NameLong.toRawUTF8(),
                    (double) (float) (double) value->getValue());
}
