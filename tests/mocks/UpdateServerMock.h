#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbell::mocks
{
/** Stands in for the update server on 127.0.0.1 and an ephemeral port: serves fixed bodies by
    path over HTTP/1.1, one connection at a time. A file can announce a longer length than it
    sends (the connection is then closed early), to act out a broken download. */
class UpdateServerMock
{
public:
    struct File
    {
        std::string body;
        long long announcedLength = -1; ///< Content-Length sent; -1: the body's own length
    };

    UpdateServerMock();
    ~UpdateServerMock();

    void setFile (const std::string& path, File file);
    int port() const { return m_port; }
    /** "http://127.0.0.1:<port>" */
    std::string base() const;
    /** Paths requested so far, in order. */
    std::vector<std::string> requests() const;

private:
    void serve();
    void handle (int fd);

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{ false };
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::map<std::string, File> m_files;
    std::vector<std::string> m_requests;
};
} // namespace harbell::mocks
