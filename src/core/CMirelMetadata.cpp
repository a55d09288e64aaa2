/*
 * Owns a track's name/value pairs through raw pointers and converts them to and from XML. Copying
 * and reading both empty the record first and then append through addPair, so they replace the old
 * pairs and never merge with them.
 */
#include "CMirelMetadata.h"

#include "XmlHelpers.h"

CMirelMetadata::~CMirelMetadata()
{
    clearPairs();
}

bool CMirelMetadata::setType (int type)
{
    // The range also lets through numbers without an enumerator, such as 2, 3 and 5.
    if (type < kMetadataOther || type > kMetadataHighestType)
        return false;
    m_type = type;
    return true;
}

void CMirelMetadata::clearPairs()
{
    for (auto* pair : m_pairs)
        delete pair;
    m_pairs.clear();
}

void CMirelMetadata::addPair (const juce::String& name, const juce::String& value)
{
    m_pairs.push_back (new CMirelNameValuePair (name, value));
}

bool CMirelMetadata::copyFrom (const CMirelMetadata* other)
{
    // Must come before clearPairs(), or copying a record onto itself would delete the pairs it is
    // about to read.
    if (other == this)
        return true;
    clearPairs();
    if (other == nullptr)
        return false;
    m_type = other->m_type;
    m_pairs.reserve (other->m_pairs.size());
    for (const auto* pair : other->m_pairs)
        addPair (pair->m_name, pair->m_value);
    return true;
}

bool CMirelMetadata::toXml (juce::String& out) const
{
    out << "<Type>" << juce::String (m_type) << "</Type>";
    for (const auto* pair : m_pairs)
    {
        out << "<CMirelNameValuePair>"
            << "<Name>" << encodeXmlText (escapedXml (pair->m_name)) << "</Name>"
            << "<Value>" << encodeXmlText (escapedXml (pair->m_value)) << "</Value>"
            << "</CMirelNameValuePair>";
    }
    return true;
}

bool CMirelMetadata::fromXml (const juce::String& text)
{
    // The parsed tree lives until this method returns; a failed parse hands on null, which only
    // empties the record.
    auto root = parseXmlText (text, true);
    return fromXmlElement (root.get());
}

bool CMirelMetadata::fromXmlElement (const juce::XmlElement* root)
{
    clearPairs();
    if (root == nullptr || root->getTagName() != "CMirelMetadata")
        return true;

    if (auto* type = root->getChildByName ("Type"); type != nullptr && type->getAllSubText().isNotEmpty())
        m_type = type->getAllSubText().getIntValue();

    for (auto* item : root->getChildWithTagNameIterator ("CMirelNameValuePair"))
        addPair (decodeXmlText (getXmlChildText ("Name", item)), decodeXmlText (getXmlChildText ("Value", item)));
    return true;
}
