#pragma once

#include "core/CMirelError.h"

#include <juce_data_structures/juce_data_structures.h>

/** One typed parameter of a parameter set. The content lives in a juce::Value (read with
    getValue, written with setValue, watched with addListener, shared with UI controls through
    referTo); its var type (int, int64, bool, double or string) is the parameter's type.
    JUCE 7 declares juce::Value final, so the parameter holds its juce::Value and forwards those
    operations to it; it converts to juce::Value& wherever one is wanted.

    The content's source guards its var with a short spin lock, so the audio callback may read a
    content while the message thread writes it; listeners are still told asynchronously, on the
    message thread, as with any juce::Value.

    minimum, maximum and defaultValue are plain data for the users (control ranges); nothing here
    enforces them, and they are not part of the text form. */
class CParamValue
{
public:
    /** Names empty, content void, numbers 0. */
    CParamValue();
    /** The plain build: numbers 0. */
    CParamValue (int id, juce::String nameLong, juce::String nameShort);
    /** The ranged build. */
    CParamValue (int id, juce::String nameLong, juce::String nameShort, double minimum, double maximum,
                 double defaultValue);
    CParamValue (const CParamValue&) = delete;
    CParamValue& operator= (const CParamValue&) = delete;
    virtual ~CParamValue();

    juce::var getValue() const { return m_value.getValue(); }
    void setValue (const juce::var& newContent) { m_value.setValue (newContent); }
    juce::String toString() const { return m_value.toString(); }
    void addListener (juce::Value::Listener* listener) { m_value.addListener (listener); }
    void removeListener (juce::Value::Listener* listener) { m_value.removeListener (listener); }
    /** Makes this value share another's content source (as juce::Value::referTo); the content then
        lives in that source, which may not be guarded for the audio callback. Controls link the
        other way round, with CParamSet::linkValue. */
    void referTo (const juce::Value& other) { m_value.referTo (other); }
    bool refersToSameSourceAs (const juce::Value& other) const { return m_value.refersToSameSourceAs (other); }
    juce::Value& getValueObject() { return m_value; }
    const juce::Value& getValueObject() const { return m_value; }
    operator juce::Value&() { return m_value; }
    operator const juce::Value&() const { return m_value; }

    CMirelError setId (int id);
    CMirelError setNameLong (juce::String name);
    CMirelError setNameShort (juce::String name);
    int getId() const { return Id; }
    juce::String getNameLong() const { return NameLong; }
    juce::String getNameShort() const { return NameShort; }

    /** Takes the other's Id, names, numbers and content; the content is written with setValue, so
        this value's listeners hear of it when the content or its type differs. */
    void copyFrom (const CParamValue& other);

    /** Appends the value's text form: Id, NameLong, NameShort, Value, Type elements, texts escaped. */
    CMirelError toXml (juce::String& out) const;
    /** Reads a text form (any root element holding the five children). Code 3 when the text has no
        root element, no Type child or an unknown type name; the content then stays as it was. A
        missing Value child leaves the content too, unless there is none yet: the value then takes
        its type's empty content (0, false or an empty text), so it keeps the type. */
    CMirelError fromXml (const juce::String& text);
    /** The same as fromXml, from an element already parsed. */
    CMirelError fromXmlElement (const juce::XmlElement& element);

    /** The text of a content as the text form writes it: decimal for integers, "1"/"0" for bool,
        the shortest text that reads back to the same double, a string unchanged. */
    static juce::String contentText (const juce::var& content);
    /** A text escaped for the text form: escapedXml, and a text of nothing but white space written
        as character references, because JUCE's parser drops such a text. */
    static juce::String escapedText (const juce::String& text);
    /** The type name of a content: "int", "int64", "bool", "double", "string", or empty. */
    static juce::String typeName (const juce::var& content);

    int Id = 0;
    juce::String NameLong;
    juce::String NameShort;
    double minimum = 0.0;
    double maximum = 0.0;
    double defaultValue = 0.0;

private:
    juce::Value m_value;
};
