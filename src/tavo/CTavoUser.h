#pragma once

#include "core/CLoginCredentials.h"
#include "tavo/TavoRecords.h"
#include "tavo/TavoService.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

/** The signed-in account of the purchases service and the requests made on its behalf. Requests
    that touch one user are serialised by the caller. */
class CTavoUser
{
public:
    virtual ~CTavoUser() = default;

    /** The numeric user id of the user, 0 on failure (no reply, not configured, not numeric). */
    juce::int64 getUserInfo (const juce::String& user, const juce::String& token);

    /** The purchase list as JSON text (multi-line layout); empty on failure. A family word among
        the known ones is stored as the service and selected. */
    juce::String getUserStashString (const juce::String& token, const juce::String& user, const juce::String& family);

    /** Fills and returns m_passes from the stash. */
    std::vector<std::unique_ptr<CTavoPass>>& getUserStash (const juce::String& token, const juce::String& user);
    bool parseStash (const juce::var& value);

    /** One record per file of the purchases; false when the reply does not parse, when no reply
        came, or when no user id can be had (a request with uid 0 is never sent). */
    bool getQueueItemsForMediaIds (const juce::StringArray& mediaIds,
                                   std::vector<std::unique_ptr<CDLQueueItem>>& items);
    /** The download-queue reply as text, empty on failure. */
    juce::String getQueueItemsForMediaId (const juce::String& mediaId);

    /** User, password, uid, token and digest; not the service. */
    void copyCredentialsFrom (const CTavoUser& other) { m_credentials.copyFrom (other.m_credentials); }

    CLoginCredentials m_credentials;
    std::vector<std::unique_ptr<CTavoPass>> m_passes;

private:
    /** Makes sure a uid is known and the digest is set; false when no uid can be had. */
    bool prepareQueueRequest (juce::String& base, TavoQuery& query, const juce::String& mediaIdValue);
};

/** Reads the "items" array at the top level of a download-queue reply. */
bool parseQueueItems (const juce::var& value, std::vector<std::unique_ptr<CDLQueueItem>>& items);

/** The service session: holds nothing in use. */
class CTavoSession
{
public:
    virtual ~CTavoSession() = default;
    /** Nothing to undo on the service's side. */
    void logout() {}
};
