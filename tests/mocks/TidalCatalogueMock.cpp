/*
 * Serves a small catalogue API from tables that tests fill in. Each request reaches answer() on
 * the server thread, which decodes and records it, then tries in turn a fixed reply, login,
 * subscription, stream address and paged list, and ends with 404. The setters and answer() take
 * the same mutex, so tables can change between requests while the server runs. A login hands out
 * the session id of its account, and the later routes that need a session look that id up among
 * the accounts.
 */
#include "TidalCatalogueMock.h"

#include <cstdlib>

namespace harbell::mocks
{
namespace
{
LoopbackHttpServer::Reply json (int status, const std::string& body)
{
    LoopbackHttpServer::Reply reply;
    reply.status = status;
    reply.headers.push_back ({ "Content-Type", "application/json" });
    reply.body = body;
    return reply;
}

std::string quoted (const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        // A quote or backslash inside the text would otherwise end or alter the JSON string: a"b
        // becomes "a\"b".
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

// The server is created in the body, when the tables that answer() reads are already constructed,
// because requests can arrive as soon as it exists.
TidalCatalogueMock::TidalCatalogueMock()
{
    // Replies carry their headers in the order they were set: an ETag may well come first.
    m_server =
        std::make_unique<LoopbackHttpServer> ([this] (const LoopbackHttpServer::Request& r) { return answer (r); });
}

TidalCatalogueMock::~TidalCatalogueMock()
{
    // Joins the server thread while the tables and the mutex are still alive, so no answer() can
    // run during their destruction.
    m_server.reset();
}

std::string TidalCatalogueMock::base() const
{
    return "http://127.0.0.1:" + std::to_string (m_server->port());
}

void TidalCatalogueMock::addAccount (const std::string& user, Account account)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_accounts[user] = std::move (account);
}

void TidalCatalogueMock::setHighestSoundQuality (const std::string& quality)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_highest = quality;
}

void TidalCatalogueMock::setStreamUrl (const std::string& trackId, const std::string& url)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_streamUrls[trackId] = url;
}

void TidalCatalogueMock::setList (const std::string& path, std::vector<std::string> items, int pageSize,
                                  const std::string& etag, const std::string& etagHeaderName)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_lists[path] = List{ std::move (items), pageSize, etag, etagHeaderName };
}

void TidalCatalogueMock::setReply (const std::string& path, LoopbackHttpServer::Reply reply)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_replies[path] = std::move (reply);
}

void TidalCatalogueMock::setFailingFrom (const std::string& path, int offset)
{
    std::lock_guard<std::mutex> guard (m_lock);
    if (offset < 0)
        m_failingFrom.erase (path);
    else
        m_failingFrom[path] = offset;
}

std::vector<TidalCatalogueMock::Seen> TidalCatalogueMock::requests() const
{
    std::lock_guard<std::mutex> guard (m_lock);
    return m_seen;
}

std::vector<TidalCatalogueMock::Seen> TidalCatalogueMock::requestsTo (const std::string& path) const
{
    std::vector<Seen> out;
    // requests() takes the lock and returns a copy. Locking here as well would deadlock, since
    // std::mutex is not recursive.
    for (auto& seen : requests())
        if (seen.path == path)
            out.push_back (seen);
    return out;
}

void TidalCatalogueMock::clearRequests()
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_seen.clear();
}

std::string TidalCatalogueMock::decode (const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // An escape needs two characters after the percent sign: "a%20b" becomes "a b", while a
        // "%2" at the end is copied as it stands. A plus is read as a space, as in form encoding.
        if (text[i] == '%' && i + 2 < text.size())
        {
            out += (char) std::strtol (text.substr (i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        }
        else if (text[i] == '+')
            out += ' ';
        else
            out += text[i];
    }
    return out;
}

std::map<std::string, std::string> TidalCatalogueMock::decodeFields (const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= text.size())
    {
        auto end = text.find ('&', pos);
        if (end == std::string::npos)
            end = text.size();
        // Fields are split before they are decoded, so an escaped separator stays in its value:
        // "a=1&b=x%26y" gives a as "1" and b as "x&y".
        const std::string field = text.substr (pos, end - pos);
        if (! field.empty())
        {
            // Only the first equals sign separates, so "a=b=c" gives a the value "b=c". A field
            // without one gets an empty value, and a repeated name keeps its last.
            const auto eq = field.find ('=');
            out[decode (field.substr (0, eq))] = eq == std::string::npos ? "" : decode (field.substr (eq + 1));
        }
        pos = end + 1;
    }
    return out;
}

LoopbackHttpServer::Reply TidalCatalogueMock::answer (const LoopbackHttpServer::Request& request)
{
    Seen seen;
    seen.method = request.method;
    const auto q = request.path.find ('?');
    seen.path = request.path.substr (0, q);
    seen.query = q == std::string::npos ? "" : request.path.substr (q + 1);
    seen.body = request.body;
    seen.queryValues = decodeFields (seen.query);
    // Done whatever the content type, so formValues has meaning for form bodies only; other bodies
    // are to be checked through the raw text.
    seen.formValues = decodeFields (seen.body);
    seen.headers = request.headers;

    // Held until the reply is built, because the iterators and references below point into the
    // shared tables.
    std::lock_guard<std::mutex> guard (m_lock);
    // Stored before any route is tried, so refused and unknown requests are recorded too. It is a
    // copy: the operator[] lookups below may add empty entries to the local seen, but a parameter
    // the client left out stays absent from the record.
    m_seen.push_back (seen);

    // Placed ahead of the session checks, so a fixed reply needs no login.
    if (auto fixed = m_replies.find (seen.path); fixed != m_replies.end())
        return fixed->second;

    const auto sessionValid = [this] (const std::string& session)
    {
        // An empty session id is refused even if an account has an empty one.
        for (auto& [user, account] : m_accounts)
            if (! session.empty() && account.sessionId == session)
                return true;
        return false;
    };

    if (seen.path == "/v1/login/username" && seen.method == "POST")
    {
        const auto found = m_accounts.find (seen.formValues["username"]);
        if (found == m_accounts.end() || found->second.password != seen.formValues["password"])
            return json (401, R"({"status":401,"subStatus":3001,"userMessage":"Invalid credentials"})");
        const auto& a = found->second;
        // userId is written without quotes, as a JSON number, so an account must hold digits
        // there.
        return json (200, "{\"userId\":" + a.userId + ",\"sessionId\":" + quoted (a.sessionId) +
                              ",\"countryCode\":" + quoted (a.countryCode) + "}");
    }
    // 13 is the length of "/subscription". The user id in the path is not compared with the
    // account that owns the session.
    if (seen.path.rfind ("/v1/users/", 0) == 0 && seen.path.size() > 13 &&
        seen.path.compare (seen.path.size() - 13, 13, "/subscription") == 0)
    {
        if (! sessionValid (seen.queryValues["sessionId"]))
            return json (401, R"({"status":401})");
        return json (200, m_highest.empty()
                              ? std::string (R"({"type":"PREMIUM"})")
                              : "{\"type\":\"PREMIUM\",\"highestSoundQuality\":" + quoted (m_highest) + "}");
    }
    if (seen.path.rfind ("/v1/tracks/", 0) == 0 && seen.path.size() > 10 &&
        seen.path.compare (seen.path.size() - 10, 10, "/streamurl") == 0)
    {
        if (! sessionValid (seen.queryValues["sessionId"]))
            return json (401, R"({"status":401,"userMessage":"Session expired"})");
        // Prefix and suffix take 11 and 10 characters, 21 together: "/v1/tracks/77/streamurl" has
        // 23, which leaves the 2 characters "77".
        const auto id = seen.path.substr (11, seen.path.size() - 21);
        const auto url = m_streamUrls.find (id);
        if (url == m_streamUrls.end())
            return json (404, R"({"status":404,"userMessage":"Not found"})");
        // soundQuality repeats what the client asked for; the subscription's highest quality does
        // not limit it.
        return json (200, "{\"url\":" + quoted (url->second) +
                              ",\"soundQuality\":" + quoted (seen.queryValues["soundQuality"]) + "}");
    }
    if (auto list = m_lists.find (seen.path); list != m_lists.end())
    {
        // The user's own lists need the session the login gave.
        if (seen.path.rfind ("/v1/users/", 0) == 0 && ! sessionValid (seen.queryValues["sessionId"]))
            return json (401, R"({"status":401,"subStatus":11003,"userMessage":"Session expired"})");
        const auto& l = list->second;
        // A missing offset reads as an empty text, which atoi() turns into 0, the first page.
        const int offset = std::atoi (seen.queryValues["offset"].c_str());
        // Failing from 20 with pages of 10 lets offsets 0 and 10 through and answers 500 from 20
        // on. Since this precedes the ETag test, failing from 0 also wins over a 304.
        if (auto failing = m_failingFrom.find (seen.path); failing != m_failingFrom.end() && offset >= failing->second)
            return json (500, R"({"status":500,"userMessage":"Internal error"})");
        const auto inm = request.headers.find ("if-none-match");
        // The comparison is exact and includes the quotes, so a weak tag or a list of tags gets
        // the full page. Later pages are sent in full whatever the header says.
        if (offset == 0 && inm != request.headers.end() && inm->second == "\"" + l.etag + "\"")
        {
            LoopbackHttpServer::Reply reply;
            reply.status = 304;
            return reply;
        }
        std::string items;
        // With 25 items and pages of 10, offset 20 yields items 20 to 24 and offset 30 an empty
        // array, while the total stays 25. The page size comes from setList(); a limit in the
        // query is not read.
        for (int i = offset; i < (int) l.items.size() && i < offset + l.pageSize; ++i)
            items += (items.empty() ? "" : ",") + l.items[(size_t) i];
        auto reply = json (200, "{\"limit\":" + std::to_string (l.pageSize) + ",\"offset\":" + std::to_string (offset) +
                                    ",\"totalNumberOfItems\":" + std::to_string (l.items.size()) + ",\"items\":[" +
                                    items + "]}");
        // Sent with each page, not just the first. An empty etag leaves the header out.
        if (! l.etag.empty())
            reply.headers.push_back ({ l.etagHeaderName, "\"" + l.etag + "\"" });
        return reply;
    }
    return json (404, R"({"status":404,"userMessage":"Not found"})");
}
} // namespace harbell::mocks
