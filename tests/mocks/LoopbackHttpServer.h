#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbell::mocks
{
/** A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, one connection at a time, for
    tests of clients. A handler builds each reply; replies can carry a length, be chunked, be
    closed without a length, or be cut short. */
class LoopbackHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;                           // as sent (Content-Length framing)
    };

    struct Reply
    {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers; // sent as given (any case)
        std::string body;
        enum class Framing
        {
            length,
            lengthLowerCase,
            chunked,
            closeDelimited
        } framing = Framing::length;
        size_t cutAfter = std::string::npos; // close the connection after this many body bytes
        int delayMs = 0;                     // wait before answering
        int chunkPauseMs = 0;                // pause between chunks / 64 KiB slices
    };

    using Handler = std::function<Reply (const Request&)>;

    explicit LoopbackHttpServer (Handler handler);
    ~LoopbackHttpServer();

    int port() const { return m_port; }
    std::string url (const std::string& path) const;
    /** Requests seen so far, in order (method and path). */
    std::vector<Request> requests() const;
    /** Exchanges the client closed before the whole reply was sent: while the server still held
        its answer back (a delay), and while it sent the body. They tell a client that gave a
        request up from one that waited it out, however long either took. */
    int clientLeftBeforeTheAnswer() const { return m_leftBeforeTheAnswer; }
    int clientLeftDuringTheBody() const { return m_leftDuringTheBody; }
    /** Replies whose status line and headers were sent. */
    int answered() const { return m_answered; }

private:
    void serve();
    void handle (int fd);

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::atomic<int> m_leftBeforeTheAnswer{ 0 };
    std::atomic<int> m_leftDuringTheBody{ 0 };
    std::atomic<int> m_answered{ 0 };
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<Request> m_requests;
};

/** Sends every byte on the socket; false when the peer went away. */
bool sendAll (int fd, const char* data, size_t size);
} // namespace harbell::mocks
