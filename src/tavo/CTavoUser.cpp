/*
 * Asks the service for a user's id, stash and download queue. Each request reads its settings,
 * builds a query, opens a stream and turns the reply into text, an id or objects; a missing
 * setting or stream ends it with an empty result or false. The stash calls store the user and
 * token they are given, while the queue calls work from the stored credentials to find the user id
 * and make the digest sent with it.
 */
#include "tavo/CTavoUser.h"

#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "tavo/TavoService.h"

using namespace juce;

namespace
{
// The empty word is not accepted, so a stash request without a family word keeps the service
// selected before.
bool isFamilyWord (const String& word)
{
    return word == "tavo" || word == "marlo" || word == "brakewell";
}

bool readSettings (String& base, String& developerKey, const char* caller)
{
    String message;
    CMirelError error;
    if (readTavoServiceSetting (TavoServiceSetting::secureApiBase, base, error, message) &&
        readTavoServiceSetting (TavoServiceSetting::developerKey, developerKey, error, message))
        return true;
    debugTrace ("%s: %s", caller, message.toRawUTF8());
    return false;
}
} // namespace

// Gives 0 when a setting is missing or no stream opens. The status is only traced, so a reply is
// judged by its userID alone; prepareQueueRequest takes 0 or less as no user.
int64 CTavoUser::getUserInfo (const String& user, const String& token)
{
    String base, developerKey;
    if (! readSettings (base, developerKey, "getUserInfo"))
        return 0;
    const TavoQuery query{
        { "method", "user.getUserInfo" }, { "user", user }, { "token", token }, { "developerKey", developerKey }
    };
    debugTrace ("Calling Tavo = %s", describeTavoRequest ("/secureApi.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/secureApi.aspx", query), kTavoRequestTimeoutMs, status);
    if (stream == nullptr)
        return 0;
    const auto reply = readTavoReply (*stream);
    debugTrace ("callResults = status %d", status);
    return parseTavoId (parseTavoResponse (reply, "userID"));
}

// Answers with JSON text written afresh from the parsed reply, so a reply that does not parse
// gives an empty string instead of passing through. The user and token stay in the credentials
// even when the request fails.
String CTavoUser::getUserStashString (const String& token, const String& user, const String& family)
{
    m_credentials.setUser (user);
    m_credentials.setToken (token);
    if (isFamilyWord (family))
    {
        m_credentials.setService (family);
        selectTavoService (family);
    }
    String base, developerKey;
    if (! readSettings (base, developerKey, "getUserStashString"))
        return {};
    const TavoQuery query{ { "rc", "1" },      { "oad", "1" },        { "method", "user.stash" },
                           { "sngl", "1" },    { "ordertypes", "4" }, { "developerKey", developerKey },
                           { "token", token }, { "user", user } };
    debugTrace ("Add ordertypes Calling %s = %s", family.toRawUTF8(),
                describeTavoRequest ("/secureApi.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/secureApi.aspx", query), kTavoRequestTimeoutMs, status);
    if (stream == nullptr)
    {
        debugTrace ("getUserStashString stream NULL - statusCode = %d", status);
        // Holds up the calling thread for 100 ms before the empty answer.
        Thread::sleep (100);
        return {};
    }
    const auto parsed = parseTavoJson (*stream);
    if (parsed.isVoid())
    {
        debugTrace ("getUserStashString JSON BAD - statusCode = %d", status);
        return {};
    }
    return JSON::toString (parsed, false);
}

// The returned reference is to m_passes itself, which the next call clears, so pointers to passes
// must not be kept across calls. An empty list can mean a missing setting, no reply, an unreadable
// reply or a stash without passes.
std::vector<std::unique_ptr<CTavoPass>>& CTavoUser::getUserStash (const String& token, const String& user)
{
    m_credentials.setUser (user);
    m_credentials.setToken (token);
    m_passes.clear();
    String base, developerKey;
    if (! readSettings (base, developerKey, "getUserStash"))
        return m_passes;
    const TavoQuery query{ { "rc", "1" },
                           { "oad", "1" },
                           { "method", "user.stash" },
                           { "sngl", "1" },
                           { "developerKey", developerKey },
                           { "token", token },
                           { "user", user } };
    debugTrace ("Calling Tavo = %s", describeTavoRequest ("/secureApi.aspx", query).toRawUTF8());
    int status = 0;
    if (auto stream = openTavoRequest (makeTavoUrl (base, "/secureApi.aspx", query), kTavoRequestTimeoutMs, status))
        if (! parseStash (parseTavoJson (*stream)))
            debugTrace ("getUserStash: the reply did not parse (status %d)", status);
    return m_passes;
}

// Adds to m_passes without clearing it, which getUserStash does beforehand. The result tells only
// how the walk went: an element that fromJson turns down is dropped and does not make it false.
bool CTavoUser::parseStash (const var& value)
{
    const bool ok = walkTavoTopLevel (value,
                                      [this] (const String& name, const var& v)
                                      {
                                          if (auto* elements = getTavoResponseArray (name, v, "passes"))
                                              for (const auto& element : *elements)
                                              {
                                                  auto pass = std::make_unique<CTavoPass>();
                                                  if (pass->fromJson (element))
                                                      m_passes.push_back (std::move (pass));
                                              }
                                      });
    for (auto& pass : m_passes)
        pass->dump();
    return ok;
}

// Fills base and query for both queue calls, which use them only after it succeeds. The settings
// are read first, so a missing one costs no request for the user id.
bool CTavoUser::prepareQueueRequest (String& base, TavoQuery& query, const String& mediaIdValue)
{
    String salt, message;
    CMirelError error;
    if (! readTavoServiceSetting (TavoServiceSetting::downloadBase, base, error, message) ||
        ! readTavoServiceSetting (TavoServiceSetting::downloadQueueSalt, salt, error, message))
    {
        debugTrace ("download queue: %s", message.toRawUTF8());
        return false;
    }
    // A stored id saves a request: with "42" in the credentials, getUserInfo is not called and urs
    // goes out as 42. Otherwise the id is looked up and stored.
    auto uid = parseTavoId (m_credentials.getUid());
    if (uid <= 0)
    {
        uid = getUserInfo (m_credentials.getUser(), m_credentials.getToken());
        m_credentials.setUid (String (uid));
    }
    // Without a user id the service would answer for nobody: the request is not made.
    if (uid <= 0)
    {
        debugTrace ("download queue: no user id for %s", m_credentials.getUser().toRawUTF8());
        return false;
    }
    // Made from the same id that is sent as urs, so the two must change together.
    const auto digest = makeDownloadQueueDigest (salt, uid);
    m_credentials.setUauth (digest);
    query = { { "uauth", digest }, { "urs", String (uid) }, { "mediaID", mediaIdValue } };
    return true;
}

bool CTavoUser::getQueueItemsForMediaIds (const StringArray& mediaIds,
                                          std::vector<std::unique_ptr<CDLQueueItem>>& items)
{
    String ids;
    // Each id is followed by a bar, the last one too: 12 and 34 become "12|34|". An empty list
    // gives an empty mediaID, and the request is still made.
    for (const auto& id : mediaIds)
        ids << id << "|";
    String base;
    TavoQuery query;
    if (! prepareQueueRequest (base, query, ids))
        return false;
    debugTrace ("getQueueItemsForMediaIds Calling Tavo = %s",
                describeTavoRequest ("/wideford/dlQueue.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/wideford/dlQueue.aspx", query), kTavoRequestTimeoutMs, status);
    if (stream == nullptr)
    {
        debugTrace ("getQueueItemsForMediaIds: no reply");
        return false;
    }
    if (! parseQueueItems (parseTavoJson (*stream), items))
    {
        debugTrace ("CTavoContainers::parseQueueItems FAILED");
        return false;
    }
    return true;
}

// Hands back the reply text unparsed, and sends the id without a bar. An empty string can mean a
// missing setting, no user id or no stream.
String CTavoUser::getQueueItemsForMediaId (const String& mediaId)
{
    String base;
    TavoQuery query;
    if (! prepareQueueRequest (base, query, mediaId))
        return {};
    debugTrace ("getQueueItemsForMediaId Calling = %s",
                describeTavoRequest ("/wideford/dlQueue.aspx", query).toRawUTF8());
    int status = 0;
    auto stream = openTavoRequest (makeTavoUrl (base, "/wideford/dlQueue.aspx", query), kTavoRequestTimeoutMs, status);
    debugTrace ("getQueueItemsForMediaId returns = %d", status);
    return stream != nullptr ? readTavoReply (*stream) : String();
}

// Appends to items, so entries the caller already had stay and are dumped along with the new ones.
// A record that fromJson refuses is skipped without changing the result, which comes from the walk
// alone.
bool parseQueueItems (const var& value, std::vector<std::unique_ptr<CDLQueueItem>>& items)
{
    const bool ok = walkTavoTopLevel (value,
                                      [&items] (const String& name, const var& v)
                                      {
                                          debugTrace ("Got JSON child prop = %s, child = %s", name.toRawUTF8(),
                                                      tavoValueText (v).toRawUTF8());
                                          // The records sit at the top level of this reply, not inside "Response".
                                          if (name != "items" || ! v.isArray())
                                              return;
                                          for (const auto& element : *v.getArray())
                                          {
                                              auto item = std::make_unique<CDLQueueItem>();
                                              if (item->fromJson (element))
                                                  items.push_back (std::move (item));
                                          }
                                      });
    for (auto& item : items)
        item->dump();
    return ok;
}
