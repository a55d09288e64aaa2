#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** One name/value text pair of a track's metadata record. */
class CMirelNameValuePair
{
public:
    CMirelNameValuePair() = default;
    CMirelNameValuePair (juce::String name, juce::String value) : m_name (std::move (name)), m_value (std::move (value))
    {
    }
    virtual ~CMirelNameValuePair() = default;

    juce::String m_name;
    juce::String m_value;
};

/** A typed list of name/value pairs describing one track: the tags a reader found in a file or
    the fields a streaming catalogue delivered. Every track carries a list of these records and
    stores each inside its own XML element as a "CMirelMetadata" element.
    Its type says where the pairs came from (MetadataType). */
class CMirelMetadata
{
public:
    enum MetadataType : juce::int32
    {
        kMetadataOther = 0,
        kMetadataWavOrAiff = 1,
        kMetadataMp3 = 4,
        kMetadataCatalogue = 6, // a streaming catalogue's fields
        kMetadataHighestType = 7
    };

    CMirelMetadata() = default;
    CMirelMetadata (const CMirelMetadata&) = delete;
    CMirelMetadata& operator= (const CMirelMetadata&) = delete;
    virtual ~CMirelMetadata();

    /** Stores the type when it lies in 0..7; anything else changes nothing and gives false. */
    bool setType (int type);
    int getType() const { return m_type; }

    /** Deletes every pair. */
    void clearPairs();
    /** Appends a new pair (owned by the record). */
    void addPair (const juce::String& name, const juce::String& value);

    /** Deletes this record's pairs; false for a null source; otherwise takes the source's type and
        a copy of each of its pairs, in order. */
    bool copyFrom (const CMirelMetadata* other);

    /** Appends "<Type>n</Type>" and one "<CMirelNameValuePair>" per pair, every text escaped
        once, with no enclosing element (the track wraps it in "CMirelMetadata"). */
    bool toXml (juce::String& out) const;

    /** Replaces the pairs with those of a "CMirelMetadata" document; another root, or no
        document, leaves the record without pairs and its type unchanged. Always true. */
    bool fromXml (const juce::String& text);
    /** The same from an element already parsed (the track hands over its child element). */
    bool fromXmlElement (const juce::XmlElement* root);

    juce::int32 m_type = 0;
    /** The pairs in insertion order; owned. Readers and catalogue clients append directly. */
    std::vector<CMirelNameValuePair*> m_pairs;
};
