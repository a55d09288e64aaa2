#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

/** One name/value entry of a metadata list; may carry raw data (such as embedded artwork). */
class CNameValuePair
{
public:
    CNameValuePair() = default;
    CNameValuePair (juce::String name, juce::String value);
    CNameValuePair (juce::String name, const std::vector<juce::uint8>& data);
    virtual ~CNameValuePair() = default;

    void setValue (juce::String value) { Value = std::move (value); }

    juce::String Name;
    juce::String Value;
    std::vector<juce::uint8> m_data;
    juce::Image m_image;
};

/** A typed list of name/value pairs, filled by the scanners with a file's properties and tags. */
class CMetadataSet
{
public:
    CMetadataSet() = default;
    CMetadataSet (const CMetadataSet&) = delete;
    CMetadataSet& operator= (const CMetadataSet&) = delete;
    virtual ~CMetadataSet();

    /** Accepts 0 to 4; anything else is refused and changes nothing. */
    bool setType (int type);
    /** Deletes every pair, from the last to the first. */
    void clear();
    /** Clears this list, then copies the type and each pair's name and value (not data or image). */
    bool copyFrom (const CMetadataSet* other);

    /** Appends "<Type>n</Type>" and one "<CNameValuePair>" per pair, with no enclosing element. */
    bool toXml (juce::String& out) const;
    /** Reads the elements of toXml from inside a root element named exactly "CMetadataSet". */
    bool fromXml (juce::String text);

    int Type = 0;
    std::vector<CNameValuePair*> m_pairs;
};
