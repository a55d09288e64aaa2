/*
 * Answers a loopback server's requests from scripts of replies kept per path. script() stores a
 * list, answer() runs on the server thread and picks the entry whose turn it is, and the static
 * functions build replies for such lists by starting from withLength() and changing what differs.
 * Scripts and their counters share one mutex because a test may replace a script while the server
 * is running. The request history stays in the server, and targets() and count() are derived from
 * it.
 */
#include "TavoServiceMock.h"

namespace harbell::mocks
{
// m_server is declared last, so the maps and the mutex exist before its thread can call answer(),
// and that thread is joined before they are destroyed.
TavoServiceMock::TavoServiceMock() : m_server ([this] (const LoopbackHttpServer::Request& r) { return answer (r); }) {}

void TavoServiceMock::script (const std::string& path, std::vector<Reply> replies)
{
    std::lock_guard<std::mutex> guard (m_lock);
    m_scripts[path] = std::move (replies);
    // A replaced script starts again from its first reply.
    m_served[path] = 0;
}

TavoServiceMock::Reply TavoServiceMock::answer (const LoopbackHttpServer::Request& request)
{
    const auto path = request.path.substr (0, request.path.find ('?'));
    std::lock_guard<std::mutex> guard (m_lock);
    auto found = m_scripts.find (path);
    if (found == m_scripts.end() || found->second.empty())
        return status (404, "not found");
    auto& served = m_served[path];
    // With two replies, the requests get index 0, 1, 1, 1 and so on. The empty list was turned
    // away above, so the subtraction cannot wrap.
    const auto index = std::min (served, found->second.size() - 1);
    ++served;
    return found->second[index];
}

TavoServiceMock::Reply TavoServiceMock::withLength (const std::string& body)
{
    Reply reply;
    reply.body = body;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::chunked (const std::string& body)
{
    auto reply = withLength (body);
    reply.framing = Reply::Framing::chunked;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::noLength (const std::string& body)
{
    auto reply = withLength (body);
    reply.framing = Reply::Framing::closeDelimited;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::slow (const std::string& body, int pauseMs)
{
    auto reply = withLength (body);
    reply.chunkPauseMs = pauseMs;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::cutShort (const std::string& body, size_t sentBytes)
{
    auto reply = withLength (body);
    reply.cutAfter = sentBytes;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::status (int code, const std::string& body)
{
    auto reply = withLength (body);
    reply.status = code;
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::redirect (const std::string& location)
{
    auto reply = status (302);
    reply.headers.push_back ({ "Location", location });
    return reply;
}

TavoServiceMock::Reply TavoServiceMock::json (const std::string& body)
{
    auto reply = withLength (body);
    reply.headers.push_back ({ "Content-Type", "application/json" });
    return reply;
}

std::string TavoServiceMock::base() const
{
    return "http://127.0.0.1:" + std::to_string (m_server.port());
}

std::vector<std::string> TavoServiceMock::targets() const
{
    std::vector<std::string> out;
    for (const auto& r : m_server.requests())
        out.push_back (r.path);
    return out;
}

int TavoServiceMock::count (const std::string& path) const
{
    int n = 0;
    // Both "/a?x=1" and "/a?x=2" count for "/a"; a path passed in with a query matches nothing.
    for (const auto& t : targets())
        if (t.substr (0, t.find ('?')) == path)
            ++n;
    return n;
}

std::string makeMediaBody (size_t size, unsigned seed)
{
    std::string body (size, '\0');
    // The same size and seed give the same bytes, so a test can rebuild the body it expects.
    // Unsigned overflow wraps by definition.
    unsigned v = seed * 2654435761u + 1;
    for (auto& c : body)
    {
        v = v * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods.
        c = (char) (v >> 16);
    }
    return body;
}
} // namespace harbell::mocks
