#pragma once

// Support for the black-box tests of the SDK's HTTP side: the sdk_test_host program run as a child
// process and driven through its standard input, and a raw HTTP/1.1 client on 127.0.0.1 that
// sends exactly the bytes a test writes (any Host, Origin or malformed URI).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora
{
namespace test
{

struct HttpReply
{
    int status = 0;                             // 0 when no reply came
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool hasHeader (const std::string& name) const { return headers.count (name) != 0; }
    std::string header (const std::string& name) const
    {
        auto it = headers.find (name);
        return it != headers.end() ? it->second : std::string();
    }
};

// Sends one request on a new connection ("Connection: close") and reads the whole answer.
// extraHeaders are complete header lines without their line end. host empty: "127.0.0.1:<port>";
// host "-": no Host header at all.
HttpReply httpRequest (int port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& extraHeaders = {}, const std::string& body = std::string(),
                       const std::string& host = std::string(), int timeoutMs = 5000);
HttpReply httpGet (int port, const std::string& target, const std::vector<std::string>& extraHeaders = {});
// The target as the user's own page on this machine sends it: with the page key (every change
// from this machine needs it), unless it names one already.
std::string withPageKey (const std::string& target, const std::string& key);
// A GET sent from another of this machine's loopback addresses (127.0.0.2, ...): the service sees
// it as another peer. Status 0 when the address cannot be used.
HttpReply httpGetFrom (const std::string& source, int port, const std::string& target, int timeoutMs = 5000);
// Sends request headers that announce contentLength bytes, then up to sendBytes of them, and
// returns how many were accepted before the peer stopped reading or closed.
std::size_t streamBody (int port, const std::string& headers, std::size_t sendBytes);

// An open connection that has sent a request and reads its answer later.
class PendingRequest
{
public:
    PendingRequest (int port, const std::string& target);
    ~PendingRequest();
    PendingRequest (const PendingRequest&) = delete;
    PendingRequest& operator= (const PendingRequest&) = delete;
    bool sent() const { return m_fd >= 0; }
    // True when an answer (or the end of the connection) has arrived, without reading it.
    bool answered() const;
    // True once the service's side has read the whole request: the kernel's table of loopback
    // connections shows nothing of it still waiting there.
    bool readByTheService() const;
    HttpReply finish (int timeoutMs = 5000);

private:
    int m_port = 0;
    int m_fd = -1;
};

// A connection kept open between requests, as a browser keeps one (requests without
// "Connection: close"; each reply read up to its Content-Length).
class KeptAliveConnection
{
public:
    explicit KeptAliveConnection (int port);
    ~KeptAliveConnection();
    KeptAliveConnection (const KeptAliveConnection&) = delete;
    KeptAliveConnection& operator= (const KeptAliveConnection&) = delete;
    bool connected() const { return m_fd >= 0; }
    // Status 0 when the connection ended without a reply.
    HttpReply get (const std::string& target, const std::vector<std::string>& extraHeaders = {}, int timeoutMs = 5000);

private:
    int m_port = 0;
    int m_fd = -1;
};

// The JSON string body the SDK sends for a text: the text in double quotes.
inline std::string jsonString (const std::string& text)
{
    return "\"" + text + "\"";
}

// One recorded listener call of the test host.
struct HostCall
{
    std::string slot;
    std::vector<std::string> args;
};

// sdk_test_host as a child process.
class TestHostProcess
{
public:
    // Starts the host on 127.0.0.1 with a free port range and waits until it listens.
    explicit TestHostProcess (const std::vector<std::string>& extraArgs = {});
    ~TestHostProcess();
    TestHostProcess (const TestHostProcess&) = delete;
    TestHostProcess& operator= (const TestHostProcess&) = delete;

    bool running() const { return m_port > 0; }
    int port() const { return m_port; }
    // Resident memory of the host process in KiB (0 when unknown).
    long residentKiB() const;

    // Sends a command and waits for its "@@OK"; returns the "@@" lines it printed before that.
    std::vector<std::string> command (const std::string& line);
    std::vector<HostCall> calls();
    std::vector<HostCall> callsTo (const std::string& slot);
    void clear() { command ("clear"); }
    // The key the host's own page is given ("pagekey" command); every change from this machine
    // needs it.
    std::string pageKey();

    // Everything the host printed so far (its own lines and the SDK's log).
    std::string output();
    // Waits until the output holds text.
    bool waitForOutput (const std::string& text, std::chrono::milliseconds timeout);
    // Ends the host; true when it exited normally with status 0.
    bool stop();

private:
    void readLoop();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

} // namespace test
} // namespace velora
