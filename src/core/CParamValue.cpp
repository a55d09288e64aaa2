#include "core/CParamValue.h"

#include "core/StringHelpers.h"
#include "core/XmlHelpers.h"

#include <charconv>
#include <cmath>

namespace
{
/** The source behind every parameter: the var is guarded by a spin lock that is held only while
    the var is copied or swapped (a string copy only bumps a reference count), so a read from the
    audio callback never races a write from the message thread and never waits long. Listeners are
    told asynchronously, on the message thread, like JUCE's own value source does. */
class LockedValueSource final : public juce::Value::ValueSource
{
public:
    juce::var getValue() const override
    {
        const juce::SpinLock::ScopedLockType lock (m_lock);
        return m_value;
    }

    void setValue (const juce::var& newValue) override
    {
        juce::var previous;
        {
            const juce::SpinLock::ScopedLockType lock (m_lock);
            if (m_value.equalsWithSameType (newValue))
                return;
            previous = std::move (m_value);
            m_value = newValue;
        }
        // previous is released here, outside the lock
        sendChangeMessage (false);
    }

private:
    mutable juce::SpinLock m_lock;
    juce::var m_value;
};

juce::String doubleText (double number)
{
    if (std::isnan (number))
        return "nan";
    if (std::isinf (number))
        return number < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), number);
    return juce::String (buffer, (size_t) (result.ptr - buffer));
}
} // namespace

CParamValue::CParamValue() : m_value (new LockedValueSource()) {}

CParamValue::CParamValue (int id, juce::String nameLong, juce::String nameShort)
    : Id (id), NameLong (std::move (nameLong)), NameShort (std::move (nameShort)), m_value (new LockedValueSource())
{
}

CParamValue::CParamValue (int id, juce::String nameLong, juce::String nameShort, double minimumIn, double maximumIn,
                          double defaultIn)
    : Id (id), NameLong (std::move (nameLong)), NameShort (std::move (nameShort)), minimum (minimumIn),
      maximum (maximumIn), defaultValue (defaultIn), m_value (new LockedValueSource())
{
}

CParamValue::~CParamValue() = default;

CMirelError CParamValue::setId (int id)
{
    Id = id;
    return {};
}

CMirelError CParamValue::setNameLong (juce::String name)
{
    NameLong = std::move (name);
    return {};
}

CMirelError CParamValue::setNameShort (juce::String name)
{
    NameShort = std::move (name);
    return {};
}

void CParamValue::copyFrom (const CParamValue& other)
{
    if (&other == this)
        return;
    Id = other.Id;
    NameLong = other.NameLong;
    NameShort = other.NameShort;
    minimum = other.minimum;
    maximum = other.maximum;
    defaultValue = other.defaultValue;
    setValue (other.getValue());
}

juce::String CParamValue::contentText (const juce::var& content)
{
    // JUCE's own text of a double keeps only 15 digits for large and small magnitudes, which
    // would change a stored value on every save; the shortest round-trip form does not.
    if (content.isDouble())
        return doubleText ((double) content);
    return content.toString();
}

juce::String CParamValue::escapedText (const juce::String& text)
{
    if (text.isEmpty() || text.containsNonWhitespaceChars())
        return escapedXml (text);
    juce::String references;
    for (auto character : text)
        references << "&#x" << juce::String::toHexString ((int) character) << ";";
    return references;
}

juce::String CParamValue::typeName (const juce::var& content)
{
    if (content.isInt())
        return "int";
    if (content.isInt64())
        return "int64";
    if (content.isBool())
        return "bool";
    if (content.isDouble())
        return "double";
    if (content.isString())
        return "string";
    return {};
}

CMirelError CParamValue::toXml (juce::String& out) const
{
    const auto content = getValue();
    out << "<Id>" << juce::String (Id) << "</Id>"
        << "<NameLong>" << escapedText (NameLong) << "</NameLong>"
        << "<NameShort>" << escapedText (NameShort) << "</NameShort>"
        << "<Value>" << escapedText (contentText (content)) << "</Value>"
        << "<Type>" << typeName (content) << "</Type>";
    return {};
}

CMirelError CParamValue::fromXml (const juce::String& text)
{
    // Names and string contents may be nothing but spaces: keep such texts.
    const auto root = parseXmlText (text, true);
    if (root == nullptr)
        return CMirelError (kMirelBadDocument);
    return fromXmlElement (*root);
}

CMirelError CParamValue::fromXmlElement (const juce::XmlElement& element)
{
    if (element.getChildByName ("Id") != nullptr)
        Id = getXmlChildInt ("Id", &element);
    if (element.getChildByName ("NameLong") != nullptr)
        NameLong = getXmlChildText ("NameLong", &element);
    if (element.getChildByName ("NameShort") != nullptr)
        NameShort = getXmlChildText ("NameShort", &element);

    if (element.getChildByName ("Type") == nullptr)
        return CMirelError (kMirelBadDocument);

    const auto type = getXmlChildText ("Type", &element);
    const bool hasValue = element.getChildByName ("Value") != nullptr;
    const auto text = getXmlChildText ("Value", &element);

    juce::var content;
    if (type == "int")
        content = text.getIntValue();
    else if (type == "int64")
        content = text.getLargeIntValue();
    else if (type == "bool")
        content = text.equalsIgnoreCase ("true") || text == "1";
    else if (type == "double")
        content = parseDoubleText (text);
    else if (type == "string")
        content = text;
    else
        return CMirelError (kMirelBadDocument);

    // Without a Value child the content stays, except that a value without content yet (one a
    // reader has just made) takes the type's empty content: a value without a type would be
    // written in a form that no reader accepts.
    if (hasValue || getValue().isVoid())
        setValue (content);
    return {};
}
