#pragma once

#include "LoopbackHttpServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harbell::mocks
{
/** Stands in for the streaming catalogue's web API on 127.0.0.1: login, subscription, stream
    addresses, paged lists with ETags and 304, and any fixed reply by path (search, user lists,
    favourites, root arrays of genres and moods, form-body writes, images). Records every request
    with its decoded query and form fields so tests can check exactly what the client sent. */
class TidalCatalogueMock
{
public:
    struct Seen
    {
        std::string method;
        std::string path;                               // without the query
        std::string query;                              // raw, as sent
        std::string body;                               // raw, as sent
        std::map<std::string, std::string> queryValues; // decoded
        std::map<std::string, std::string> formValues;  // decoded
        std::map<std::string, std::string> headers;     // names in lower case
    };

    struct Account
    {
        std::string password;
        std::string userId = "12345";
        std::string sessionId = "session-1";
        std::string countryCode = "GB";
    };

    TidalCatalogueMock();
    ~TidalCatalogueMock();

    /** "http://127.0.0.1:<port>" */
    std::string base() const;

    void addAccount (const std::string& user, Account account);
    /** The subscription's "highestSoundQuality"; empty leaves the key out. */
    void setHighestSoundQuality (const std::string& quality);
    /** Stream address of a track id for a valid session. */
    void setStreamUrl (const std::string& trackId, const std::string& url);
    /** Paged list at path: pages of pageSize items (JSON texts), served with the ETag header under
        the given header name; an If-None-Match equal to the ETag on offset 0 gets 304. */
    void setList (const std::string& path, std::vector<std::string> items, int pageSize, const std::string& etag,
                  const std::string& etagHeaderName = "ETag");
    /** A fixed reply for every request to path (takes precedence over everything else). */
    void setReply (const std::string& path, LoopbackHttpServer::Reply reply);
    /** Requests for the paged list at path from offset on fail (500), as a connection lost in the
        middle of a paging would; a negative offset makes every page answer again. */
    void setFailingFrom (const std::string& path, int offset);

    std::vector<Seen> requests() const;
    std::vector<Seen> requestsTo (const std::string& path) const;
    void clearRequests();

    static std::string decode (const std::string& text);
    static std::map<std::string, std::string> decodeFields (const std::string& text);

private:
    LoopbackHttpServer::Reply answer (const LoopbackHttpServer::Request& request);

    struct List
    {
        std::vector<std::string> items;
        int pageSize = 10;
        std::string etag;
        std::string etagHeaderName;
    };

    mutable std::mutex m_lock;
    std::map<std::string, Account> m_accounts;
    std::string m_highest = "LOSSLESS";
    std::map<std::string, std::string> m_streamUrls;
    std::map<std::string, List> m_lists;
    std::map<std::string, LoopbackHttpServer::Reply> m_replies;
    std::map<std::string, int> m_failingFrom;
    std::vector<Seen> m_seen;
    std::unique_ptr<LoopbackHttpServer> m_server;
};
} // namespace harbell::mocks
