#pragma once

#include <juce_core/juce_core.h>

/** An account record held by the live-music service's user object and filled from login requests. */
class CLoginCredentials
{
public:
    CLoginCredentials() = default;
    CLoginCredentials (juce::String user, juce::String password);
    virtual ~CLoginCredentials() = default;

    void setUser (juce::String v) { m_user = std::move (v); }
    void setPassword (juce::String v) { m_pw = std::move (v); }
    void setUid (juce::String v) { m_uid = std::move (v); }
    void setToken (juce::String v) { m_token = std::move (v); }
    void setUauth (juce::String v) { m_uauth = std::move (v); }
    void setService (juce::String v) { m_service = std::move (v); }

    juce::String getUser() const { return m_user; }
    juce::String getPassword() const { return m_pw; }
    juce::String getUid() const { return m_uid; }
    juce::String getToken() const { return m_token; }
    juce::String getUauth() const { return m_uauth; }
    juce::String getService() const { return m_service; }

    /** Takes user, password, user id, token and download digest; not the service. */
    void copyFrom (const CLoginCredentials& other);
    /** Takes user and password only. */
    void setUserAndPassword (const CLoginCredentials& other);

    /** "<LoginCredentials><m_user>..</m_user><m_pw>..</m_pw><m_service>..</m_service></LoginCredentials>",
        texts escaped. User id, token and digest are not part of the form. */
    bool toXml (juce::String& out) const;
    /** Reads the three children of the root (any root name); false when one is missing. Text
        without a root element changes nothing and gives true. */
    bool fromXml (juce::String text);

    juce::String m_user, m_pw, m_uid, m_token, m_uauth, m_service;
};
