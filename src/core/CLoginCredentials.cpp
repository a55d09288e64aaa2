/*
 * Copies account texts between records and turns user, password and service into a small XML form
 * and back. Writing escapes each text and the parser undoes that on reading. User id, token and
 * digest are carried by copyFrom but not by the XML.
 */
#include "CLoginCredentials.h"

#include "XmlHelpers.h"

CLoginCredentials::CLoginCredentials (juce::String user, juce::String password)
    : m_user (std::move (user)), m_pw (std::move (password))
{
}

void CLoginCredentials::copyFrom (const CLoginCredentials& other)
{
    m_user = other.m_user;
    m_pw = other.m_pw;
    m_uid = other.m_uid;
    m_token = other.m_token;
    m_uauth = other.m_uauth;
}

void CLoginCredentials::setUserAndPassword (const CLoginCredentials& other)
{
    m_user = other.m_user;
    m_pw = other.m_pw;
}

bool CLoginCredentials::toXml (juce::String& out) const
{
    out << "<LoginCredentials>"
        << "<m_user>" << escapedXml (m_user) << "</m_user>"
        << "<m_pw>" << escapedXml (m_pw) << "</m_pw>"
        << "<m_service>" << escapedXml (m_service) << "</m_service>"
        << "</LoginCredentials>";
    return true;
}

bool CLoginCredentials::fromXml (juce::String text)
{
    auto root = parseXmlText (text, false);
    if (root == nullptr)
        return true;

    bool complete = true;
    // Reads one child into its field. A missing child only marks the result incomplete, so the
    // fields after it are still read.
    auto take = [&] (const char* name, juce::String& field)
    {
        auto* child = root->getChildByName (name);
        if (child == nullptr)
        {
            complete = false;
            return;
        }
        // An element that is present but empty keeps the field's former text and does not count as
        // missing.
        if (auto* textNode = child->getFirstChildElement(); textNode != nullptr && textNode->isTextElement())
            field = textNode->getText();
    };
    take ("m_user", m_user);
    take ("m_pw", m_pw);
    take ("m_service", m_service);
    return complete;
}
