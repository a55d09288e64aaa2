#pragma once

#include "LoopbackHttpServer.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace harbell::mocks
{
/** Stands in for the purchases service and its media servers on 127.0.0.1. Each path (the part
    before "?") gets a script: a list of replies given one per request, the last one repeated.
    Every request target (path and query, as sent) is recorded in order. */
class TavoServiceMock
{
public:
    using Reply = LoopbackHttpServer::Reply;

    TavoServiceMock();

    /** Replaces the script of the path. */
    void script (const std::string& path, std::vector<Reply> replies);

    /** Ready-made replies for media downloads. */
    static Reply withLength (const std::string& body);
    static Reply chunked (const std::string& body);
    static Reply noLength (const std::string& body);
    /** With a length, sent in 64 KiB slices with a pause after each. */
    static Reply slow (const std::string& body, int pauseMs);
    static Reply cutShort (const std::string& body, size_t sentBytes);
    static Reply status (int code, const std::string& body = {});
    static Reply redirect (const std::string& location);
    static Reply json (const std::string& body);

    /** "http://127.0.0.1:<port>" */
    std::string base() const;
    /** Request targets seen so far, in order ("/path?query"). */
    std::vector<std::string> targets() const;
    /** How many requests went to the path (query ignored). */
    int count (const std::string& path) const;
    /** Requests whose client went away while the service still held its answer back. */
    int clientLeftBeforeTheAnswer() const { return m_server.clientLeftBeforeTheAnswer(); }

private:
    Reply answer (const LoopbackHttpServer::Request& request);

    mutable std::mutex m_lock;
    std::map<std::string, std::vector<Reply>> m_scripts;
    std::map<std::string, size_t> m_served;
    LoopbackHttpServer m_server;
};

/** A byte text of the given size that differs from byte to byte, for media bodies. */
std::string makeMediaBody (size_t size, unsigned seed = 1);
} // namespace harbell::mocks
