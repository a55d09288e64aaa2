/*
 * Talks raw HTTP to a service over loopback TCP sockets and runs the test host as a child process
 * behind two pipes. One-shot requests are built with "Connection: close" and read until the peer
 * closes, while a kept connection finds the end of a reply by its Content-Length. A connection or
 * send that fails gives a reply with status 0. For the child, a reader thread gathers output lines
 * under a mutex, and the start, the commands and the waits all search those shared lines. The
 * child has to end before that thread is joined, because the thread reads until the pipe closes.
 */
#include "HttpTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velora
{
namespace test
{

namespace
{
// source: the local address to send from (another of this machine's loopback addresses, so that
// the service sees another peer); empty: the system's choice.
int connectTo (int port, const std::string& source = std::string())
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (! source.empty())
    {
        // The port stays 0 from the zero initialization, so bind fixes the address and leaves the
        // choice of a source port to the system.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton (AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind (fd, reinterpret_cast<sockaddr*> (&from), sizeof (from)) != 0)
        {
            close (fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) != 0)
    {
        close (fd);
        return -1;
    }
    return fd;
}

bool sendAll (int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; without it SIGPIPE would end the whole test
        // process.
        const ssize_t n = send (fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t> (n);
    }
    return true;
}

// Reads until the peer closes or the time is up.
std::string readAll (int fd, int timeoutMs)
{
    std::string data;
    // The deadline is fixed once, so timeoutMs limits the whole reply and a peer that sends small
    // pieces cannot extend it. Whatever has arrived by then is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    char buffer[65536];
    while (true)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{ fd, POLLIN, 0 };
        if (poll (&p, 1, static_cast<int> (left.count())) <= 0)
            break;
        const ssize_t n = recv (fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
            break;
        data.append (buffer, static_cast<std::size_t> (n));
    }
    return data;
}

// Gives status 0 unless the text starts with "HTTP/" and holds the blank line that ends the
// headers. The body is the rest as it came: its length is not checked against Content-Length and a
// chunked body is not decoded.
HttpReply parseReply (const std::string& raw)
{
    HttpReply reply;
    const auto end = raw.find ("\r\n\r\n");
    if (raw.compare (0, 5, "HTTP/") != 0 || end == std::string::npos)
        return reply;
    std::istringstream head (raw.substr (0, end));
    std::string line;
    std::getline (head, line);
    std::istringstream status (line);
    std::string version;
    // "HTTP/1.1 200 OK" puts "HTTP/1.1" in version and 200 in status; the reason text is left
    // unread.
    status >> version >> reply.status;
    while (std::getline (head, line))
    {
        // getline splits at "\n", so the "\r" of each line end is still there and would otherwise
        // become part of the value.
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find (':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr (0, colon);
        std::transform (name.begin(), name.end(), name.begin(), [] (unsigned char c) { return std::tolower (c); });
        std::string value = line.substr (colon + 1);
        // A value of nothing but spaces gives npos here, which erases it all and leaves an empty
        // value. When a name comes twice, the later value replaces the earlier one.
        value.erase (0, value.find_first_not_of (' '));
        reply.headers[name] = value;
    }
    reply.body = raw.substr (end + 4);
    return reply;
}

std::string buildRequest (int port, const std::string& method, const std::string& target,
                          const std::vector<std::string>& extraHeaders, const std::string& body,
                          const std::string& host)
{
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    if (host.empty())
        request += "Host: 127.0.0.1:" + std::to_string (port) + "\r\n";
    else if (host != "-")
        request += "Host: " + host + "\r\n";
    for (const std::string& h : extraHeaders)
        request += h + "\r\n";
    // A caller that sends a "Transfer-Encoding:" line writes the chunks into body itself, so no
    // Content-Length is added beside it. The match is by exact case at the start of the line.
    bool chunked = false;
    for (const std::string& h : extraHeaders)
        chunked = chunked || h.rfind ("Transfer-Encoding:", 0) == 0;
    // POST and PUT announce a length even for an empty body ("Content-Length: 0"); a GET without a
    // body gets no such line.
    if (! chunked && (! body.empty() || method == "POST" || method == "PUT"))
        request += "Content-Length: " + std::to_string (body.size()) + "\r\n";
    // readAll has no other sign of the end of a reply than the close, so without this header a
    // server that keeps connections open would make it wait out its timeout.
    request += "Connection: close\r\n\r\n" + body;
    return request;
}
} // namespace

HttpReply httpRequest (int port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& extraHeaders, const std::string& body, const std::string& host,
                       int timeoutMs)
{
    const int fd = connectTo (port);
    if (fd < 0)
        return HttpReply();
    HttpReply reply;
    if (sendAll (fd, buildRequest (port, method, target, extraHeaders, body, host)))
        reply = parseReply (readAll (fd, timeoutMs));
    close (fd);
    return reply;
}

std::string withPageKey (const std::string& target, const std::string& key)
{
    // The search covers the whole target, so a test can put in a key of its own, even a wrong one.
    // Otherwise "/a" becomes "/a?pagekey=K" and "/a?b=1" becomes "/a?b=1&pagekey=K".
    if (target.find ("pagekey=") != std::string::npos)
        return target;
    return target + (target.find ('?') == std::string::npos ? "?" : "&") + "pagekey=" + key;
}

std::string TestHostProcess::pageKey()
{
    // command has already cut the "@@", so a first line "pagekey abc" gives "abc". Without a
    // space, npos + 1 wraps to 0 and the whole line is returned.
    const auto said = command ("pagekey");
    return said.empty() ? std::string() : said.front().substr (said.front().find (' ') + 1);
}

HttpReply httpGet (int port, const std::string& target, const std::vector<std::string>& extraHeaders)
{
    return httpRequest (port, "GET", target, extraHeaders);
}

HttpReply httpGetFrom (const std::string& source, int port, const std::string& target, int timeoutMs)
{
    const int fd = connectTo (port, source);
    if (fd < 0)
        return HttpReply();
    HttpReply reply;
    if (sendAll (fd, buildRequest (port, "GET", target, {}, std::string(), std::string())))
        reply = parseReply (readAll (fd, timeoutMs));
    close (fd);
    return reply;
}

// headers go out exactly as given, so they must include the blank line that ends them.
std::size_t streamBody (int port, const std::string& headers, std::size_t sendBytes)
{
    const int fd = connectTo (port);
    if (fd < 0)
        return 0;
    // Without a send timeout, a peer that stops reading but keeps the connection open would block
    // send for good once the socket buffers are full. After 5 seconds send fails and the loop
    // ends.
    timeval timeout{ 5, 0 };
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));
    std::size_t sent = 0;
    if (sendAll (fd, headers))
    {
        const std::string chunk (1024 * 1024, ' ');
        // The count grows in steps of 1 MiB, and a chunk that broke off part way adds nothing. It
        // tells what the local socket took, which can be more than the peer has read.
        while (sent < sendBytes && sendAll (fd, chunk))
            sent += chunk.size();
    }
    close (fd);
    return sent;
}

KeptAliveConnection::KeptAliveConnection (int port) : m_port (port), m_fd (connectTo (port)) {}

KeptAliveConnection::~KeptAliveConnection()
{
    if (m_fd >= 0)
        close (m_fd);
}

HttpReply KeptAliveConnection::get (const std::string& target, const std::vector<std::string>& extraHeaders,
                                    int timeoutMs)
{
    // Written out here because buildRequest would add "Connection: close" and so end the
    // connection after one reply.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (m_port) + "\r\n";
    for (const std::string& h : extraHeaders)
        request += h + "\r\n";
    request += "\r\n";
    if (m_fd < 0 || ! sendAll (m_fd, request))
        return HttpReply();
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    char buffer[65536];
    for (;;)
    {
        const auto end = data.find ("\r\n\r\n");
        if (end != std::string::npos)
        {
            HttpReply head = parseReply (data);
            // A reply without Content-Length counts as one without a body and is complete at its
            // blank line; waiting for more would last until the timeout, as the connection stays
            // open.
            const std::size_t length = head.hasHeader ("content-length")
                                           ? static_cast<std::size_t> (std::stoul (head.header ("content-length")))
                                           : 0;
            // With the blank line at offset 120 and a length of 10, the reply is complete at 120 +
            // 4 + 10 = 134 bytes. Until then the loop reads on and parses the headers again.
            if (data.size() >= end + 4 + length)
                return parseReply (data.substr (0, end + 4 + length));
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
        pollfd p{ m_fd, POLLIN, 0 };
        if (left.count() <= 0 || poll (&p, 1, static_cast<int> (left.count())) <= 0)
            return HttpReply();
        const ssize_t n = recv (m_fd, buffer, sizeof (buffer), 0);
        if (n <= 0)
        {
            // Marks the connection as ended: connected() turns false, later calls return status 0
            // at once, and the destructor does not close the descriptor a second time.
            close (m_fd);
            m_fd = -1;
            return HttpReply();
        }
        data.append (buffer, static_cast<std::size_t> (n));
    }
}

PendingRequest::PendingRequest (int port, const std::string& target) : m_port (port)
{
    m_fd = connectTo (port);
    if (m_fd >= 0 && ! sendAll (m_fd, buildRequest (port, "GET", target, {}, std::string(), std::string())))
    {
        close (m_fd);
        m_fd = -1;
    }
}

PendingRequest::~PendingRequest()
{
    if (m_fd >= 0)
        close (m_fd);
}

bool PendingRequest::answered() const
{
    if (m_fd < 0)
        return false;
    pollfd ready{ m_fd, POLLIN, 0 };
    // A timeout of 0 makes this a look at the present state without waiting. Nothing is taken from
    // the socket, so finish still gets the whole reply.
    return ::poll (&ready, 1, 0) > 0;
}

bool PendingRequest::readByTheService() const
{
    // getsockname tells which port the system gave this end. Together with the service's port it
    // singles out this connection among others to the same service.
    sockaddr_in own{};
    socklen_t length = sizeof (own);
    if (m_fd < 0 || ::getsockname (m_fd, reinterpret_cast<sockaddr*> (&own), &length) != 0)
        return false;
    char local[32], remote[32];
    std::snprintf (local, sizeof (local), "0100007F:%04X", m_port);
    std::snprintf (remote, sizeof (remote), "0100007F:%04X", ntohs (own.sin_port));
    std::ifstream table ("/proc/net/tcp");
    std::string line;
    std::getline (table, line); // the column names
    while (std::getline (table, line))
    {
        std::istringstream fields (line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        // A loopback connection has a row for each end; the one whose local port is the service's
        // belongs to the service. Its queue field is "send:receive", and a receive part of zero
        // means no bytes are left unread. State 01 is an established connection.
        if (from == local && to == remote && state == "01") // the service's side, connected
            return queues.substr (queues.find (':') + 1) == "00000000";
    }
    return false;
}

// Works once: the descriptor is closed afterwards, so a second call returns status 0.
HttpReply PendingRequest::finish (int timeoutMs)
{
    if (m_fd < 0)
        return HttpReply();
    HttpReply reply = parseReply (readAll (m_fd, timeoutMs));
    close (m_fd);
    m_fd = -1;
    return reply;
}

// ---------------------------------------------------------------------------------------------

TestHostProcess::TestHostProcess (const std::vector<std::string>& extraArgs)
{
    // in carries commands to the child's standard input; out brings back its standard output and
    // error, merged in one stream.
    int in[2];
    int out[2];
    if (pipe (in) != 0 || pipe (out) != 0)
        return;
    // Port 0 is just what the child is told; the port in use is learned from its "@@PORT " line
    // below.
    std::vector<std::string> args{ SDK_TEST_HOST, "--port", "0", "--bind", "127.0.0.1" };
    args.insert (args.end(), extraArgs.begin(), extraArgs.end());
    m_pid = fork();
    if (m_pid == 0)
    {
        dup2 (in[0], 0);
        dup2 (out[1], 1);
        dup2 (out[1], 2);
        // If the child kept this write end of its own input, closing m_stdin in the parent could
        // not bring it an end of input.
        close (in[1]);
        close (out[0]);
        setenv ("AVAHI_COMPAT_NOWARN", "1", 1);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back (&a[0]);
        argv.push_back (nullptr);
        execv (argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which exit would run and flush a second time.
        _exit (127);
    }
    close (in[0]);
    // While the parent holds this write end, read in readLoop can never report the end of the
    // output, and m_eof would stay false.
    close (out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    // Started after m_stdout is set, since readLoop reads from it, and before the wait below,
    // which depends on the lines it stores.
    m_reader = std::thread ([this]() { readLoop(); });

    std::unique_lock<std::mutex> lock (m_mutex);
    // Ends early on a port, a reported failure or the end of the output, such as after a failed
    // execv. In the last two cases without a port line, m_port stays 0 and running() is false.
    m_changed.wait_for (lock, std::chrono::seconds (20),
                        [this]()
                        {
                            for (const std::string& l : m_lines)
                                if (l.rfind ("@@PORT ", 0) == 0 || l.rfind ("@@FAILED", 0) == 0)
                                    return true;
                            return m_eof;
                        });
    for (const std::string& l : m_lines)
        if (l.rfind ("@@PORT ", 0) == 0)
            m_port = std::atoi (l.c_str() + 7);
}

long TestHostProcess::residentKiB() const
{
    // After stop m_pid is -1, so the path does not exist and the result is 0.
    std::ifstream status ("/proc/" + std::to_string (m_pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atol (line.c_str() + 6);
    return 0;
}

TestHostProcess::~TestHostProcess()
{
    // The reader has to be joined before the members go, because destroying a joinable std::thread
    // ends the program. After an earlier stop this returns at once.
    stop();
}

void TestHostProcess::readLoop()
{
    // A read can end in the middle of a line; the rest waits here until its line end arrives.
    std::string pending;
    char buffer[4096];
    while (true)
    {
        const ssize_t n = read (m_stdout, buffer, sizeof (buffer));
        if (n <= 0)
            break;
        pending.append (buffer, static_cast<std::size_t> (n));
        std::size_t nl;
        // Taken after read returns, so a quiet host does not keep the lock from the threads that
        // search m_lines.
        std::lock_guard<std::mutex> lock (m_mutex);
        while ((nl = pending.find ('\n')) != std::string::npos)
        {
            m_lines.push_back (pending.substr (0, nl));
            pending.erase (0, nl + 1);
        }
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock (m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

std::vector<std::string> TestHostProcess::command (const std::string& line)
{
    std::vector<std::string> result;
    if (m_stdin < 0)
        return result;
    std::unique_lock<std::mutex> lock (m_mutex);
    // Noted before the command is written and under the lock, so an "@@OK" left by an earlier
    // command cannot be taken for this one's, and the new answer cannot slip in ahead of it.
    const std::size_t start = m_lines.size();
    const std::string text = line + "\n";
    if (write (m_stdin, text.data(), text.size()) != static_cast<ssize_t> (text.size()))
        return result;
    // Stays 0 when the time runs out or the output ends first, so the loop below adds nothing and
    // a partial answer is dropped. An "@@ERROR" line ends the wait like "@@OK", and its text is
    // not returned.
    std::size_t okAt = 0;
    m_changed.wait_for (lock, std::chrono::seconds (20),
                        [&]()
                        {
                            for (std::size_t i = start; i < m_lines.size(); ++i)
                                if (m_lines[i] == "@@OK" || m_lines[i].rfind ("@@ERROR", 0) == 0)
                                {
                                    okAt = i;
                                    return true;
                                }
                            return m_eof;
                        });
    for (std::size_t i = start; i < okAt; ++i)
        if (m_lines[i].rfind ("@@", 0) == 0)
            result.push_back (m_lines[i].substr (2));
    return result;
}

std::vector<HostCall> TestHostProcess::calls()
{
    std::vector<HostCall> result;
    for (const std::string& line : command ("calls"))
    {
        // command returns whatever "@@" lines fell between command and answer, so those of another
        // kind are passed over.
        if (line.rfind ("CALL\t", 0) != 0)
            continue;
        // Split on every tab, keeping empty fields (an empty text argument is one).
        std::vector<std::string> fields;
        // 5 is the length of "CALL\t". From "CALL\tplay\ta\t\tb" come the fields "play", "a", ""
        // and "b": the first is the slot, the rest are the arguments.
        std::size_t from = 5;
        while (true)
        {
            const std::size_t tab = line.find ('\t', from);
            fields.push_back (line.substr (from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        HostCall call;
        call.slot = fields[0];
        // The loop stores a field before it looks for an end, so fields has at least one entry; a
        // call without arguments gives an empty range.
        call.args.assign (fields.begin() + 1, fields.end());
        result.push_back (call);
    }
    return result;
}

std::vector<HostCall> TestHostProcess::callsTo (const std::string& slot)
{
    std::vector<HostCall> found;
    for (const HostCall& c : calls())
        if (c.slot == slot)
            found.push_back (c);
    return found;
}

std::string TestHostProcess::output()
{
    std::lock_guard<std::mutex> lock (m_mutex);
    std::string all;
    for (const std::string& l : m_lines)
        all += l + "\n";
    return all;
}

bool TestHostProcess::waitForOutput (const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    // Lines printed before the call count too, so a text that appeared earlier returns true at
    // once. Each line is searched by itself, and the end of the host's output does not cut the
    // wait short.
    return m_changed.wait_for (lock, timeout,
                               [&]()
                               {
                                   for (const std::string& l : m_lines)
                                       if (l.find (text) != std::string::npos)
                                           return true;
                                   return false;
                               });
}

bool TestHostProcess::stop()
{
    if (m_pid <= 0)
        return false;
    if (m_stdin >= 0)
    {
        const std::string quit = "quit\n";
        (void) ! write (m_stdin, quit.data(), quit.size());
        // Closing the pipe after "quit" also gives the host an end of input.
        close (m_stdin);
        m_stdin = -1;
    }
    int status = 0;
    bool exited = false;
    // A ceiling for a host that never ends, far above what a loaded machine takes to close.
    for (int i = 0; i < 600 && ! exited; ++i)
    {
        // WNOHANG returns 0 while the child still runs. 600 rounds of 50 ms make the 30 seconds
        // named in the message below.
        if (waitpid (m_pid, &status, WNOHANG) == m_pid)
            exited = true;
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    if (! exited)
    {
        std::fprintf (stderr, "sdk_test_host did not exit within 30 s after quit: killed\n");
        kill (m_pid, SIGKILL);
        // Waits without a limit, as SIGKILL cannot be ignored, and collects the child so that it
        // does not stay behind as a zombie.
        waitpid (m_pid, &status, 0);
    }
    m_pid = -1;
    // The child's end closes its side of the pipe, which lets readLoop finish. m_stdout is closed
    // after the join because the thread reads from it until then.
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0)
        close (m_stdout);
    m_stdout = -1;
    if (exited && ! (WIFEXITED (status) && WEXITSTATUS (status) == 0))
        std::fprintf (stderr, "sdk_test_host ended with status %d (signal %d)\n",
                      WIFEXITED (status) ? WEXITSTATUS (status) : -1, WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    // A host that had to be killed counts as a failure, as does one ended by a signal or with
    // another exit status.
    return exited && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

} // namespace test
} // namespace velora
