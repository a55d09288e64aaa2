/*
 * Owns a list of heap-allocated pairs through raw pointers and converts it to and from XML. The
 * destructor, copyFrom and fromXml all go through clear(), which is where the pairs are deleted,
 * so a pair put into m_pairs must come from new and belong to this set alone.
 */
#include "CMetadataSet.h"

#include "XmlHelpers.h"

CNameValuePair::CNameValuePair (juce::String name, juce::String value)
    : Name (std::move (name)), Value (std::move (value))
{
}

CNameValuePair::CNameValuePair (juce::String name, const std::vector<juce::uint8>& data)
    : Name (std::move (name)), m_data (data)
{
}

CMetadataSet::~CMetadataSet()
{
    clear();
}

bool CMetadataSet::setType (int type)
{
    if (type < 0 || type > 4)
        return false;
    Type = type;
    return true;
}

void CMetadataSet::clear()
{
    while (! m_pairs.empty())
    {
        delete m_pairs.back();
        m_pairs.pop_back();
    }
}

bool CMetadataSet::copyFrom (const CMetadataSet* other)
{
    clear();
    if (other == nullptr)
        return false;
    Type = other->Type;
    // New pairs are allocated instead of sharing the pointers, because each set deletes its own.
    for (auto* pair : other->m_pairs)
        m_pairs.push_back (new CNameValuePair (pair->Name, pair->Value));
    return true;
}

bool CMetadataSet::toXml (juce::String& out) const
{
    out << "<Type>" << juce::String (Type) << "</Type>";
    for (auto* pair : m_pairs)
    {
        // Each text is escaped first and encoded second. Reading reverses this with the parser and
        // then decodeXmlText, so the two sides must change together.
        out << "<CNameValuePair>"
            << "<Name>" << encodeXmlText (escapedXml (pair->Name)) << "</Name>"
            << "<Value>" << encodeXmlText (escapedXml (pair->Value)) << "</Value>"
            << "</CNameValuePair>";
    }
    return true;
}

bool CMetadataSet::fromXml (juce::String text)
{
    clear();
    auto root = parseXmlText (text, false);
    if (root == nullptr || root->getTagName() != "CMetadataSet")
        return true;

    // A missing or empty Type element keeps the type the set had before.
    if (auto* type = root->getChildByName ("Type"); type != nullptr && type->getAllSubText().isNotEmpty())
        Type = type->getAllSubText().getIntValue();

    for (auto* item : root->getChildWithTagNameIterator ("CNameValuePair"))
    {
        // The parser has decoded the entities already: the text is taken as it is.
        m_pairs.push_back (new CNameValuePair (decodeXmlText (getXmlChildText ("Name", item)),
                                               decodeXmlText (getXmlChildText ("Value", item))));
    }
    return true;
}
