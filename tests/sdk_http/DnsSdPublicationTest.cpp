// The service advertises itself for real: an Avahi daemon runs in a loopback-only network
// namespace with a private system bus, sdk_test_host starts inside it, and avahi-browse must find
// "_veloraplayer._tcp" on the port the service took, with the TXT entries docs/REST.md names (a
// remote app written from it looks for them). Skipped where namespaces cannot be made.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{
std::string readFile (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The TXT entries ("key=value", each in backquotes) that docs/REST.md names in the sentence of its
// introduction that speaks of the record's TXT; none when it names none.
std::set<std::string> documentedTxtEntries()
{
    const std::string text = readFile (HARBELL_REST_REFERENCE);
    const std::string intro = text.substr (0, text.find ("\n## "));
    const auto at = intro.find ("TXT");
    EXPECT_NE (at, std::string::npos) << "docs/REST.md says nothing of the DNS-SD record's TXT";
    std::set<std::string> entries;
    if (at == std::string::npos)
        return entries;
    const auto start = intro.rfind (". ", at) == std::string::npos ? 0 : intro.rfind (". ", at);
    const std::string sentence = intro.substr (start, intro.find (". ", at) - start);
    static const std::regex entry ("`([^`=\\s]+=[^`]*)`");
    for (std::sregex_iterator it (sentence.begin(), sentence.end(), entry), end; it != end; ++it)
        entries.insert ((*it)[1].str());
    return entries;
}

// The TXT entries of a resolved line of avahi-browse -p: its last field, "a=b" "c=d".
std::set<std::string> browsedTxtEntries (const std::string& line)
{
    std::set<std::string> entries;
    const std::string field = line.substr (line.rfind (';') + 1);
    static const std::regex quoted ("\"([^\"]*)\"");
    for (std::sregex_iterator it (field.begin(), field.end(), quoted), end; it != end; ++it)
        entries.insert ((*it)[1].str());
    return entries;
}

int run (const std::string& command)
{
    const int status = std::system (command.c_str());
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

// A network namespace with a name no other run uses, deleted whatever happens.
class NetworkNamespace
{
public:
    NetworkNamespace()
    {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        m_name = "sdkhttp-" + std::to_string (getpid()) + "-" + std::to_string (stamp % 1000000000);
        m_made = run ("ip netns add " + m_name + " 2>/dev/null") == 0;
    }
    ~NetworkNamespace()
    {
        if (m_made)
            run ("ip netns del " + m_name + " 2>/dev/null");
    }
    bool made() const { return m_made; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bool m_made = false;
};

TEST (SdkDnsSd, TheServiceIsFoundByBrowsingOnThePortItTook)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "DNS-SD publication not checked: network namespaces need root";
    if (run ("command -v avahi-daemon avahi-browse dbus-daemon unshare >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "DNS-SD publication not checked: avahi-daemon, avahi-browse, dbus-daemon or unshare missing";
    NetworkNamespace ns;
    if (! ns.made())
        GTEST_SKIP() << "DNS-SD publication not checked: a network namespace cannot be made here";

    char folder[] = "/tmp/sdk-dnssd-XXXXXX";
    ASSERT_NE (mkdtemp (folder), nullptr);
    const std::string work = folder;
    const int rc = run ("timeout 90 ip netns exec " + ns.name() + " unshare --mount --propagation private sh " +
                        DNSSD_PROBE_SCRIPT + " " + SDK_TEST_HOST + " " + work + " >" + work + "/probe.log 2>&1");
    const std::string hostLog = readFile (work + "/host.log");
    const std::string browse = readFile (work + "/browse.txt");
    const std::string diagnostics = "probe exit " + std::to_string (rc) + "\n--- probe\n" +
                                    readFile (work + "/probe.log") + "--- avahi\n" + readFile (work + "/avahi.log") +
                                    "--- host\n" + hostLog + "--- browse\n" + browse;
    run ("rm -rf " + work);
    if (rc == 10 || rc == 11)
        GTEST_SKIP() << "DNS-SD publication not checked: the namespace's loopback or private mounts cannot be set up\n"
                     << diagnostics;
    ASSERT_EQ (rc, 0) << diagnostics;

    const auto at = hostLog.find ("@@PORT ");
    ASSERT_NE (at, std::string::npos) << diagnostics;
    const int port = std::atoi (hostLog.c_str() + at + 7);
    ASSERT_GT (port, 0);
    EXPECT_NE (hostLog.find ("@@PUBLISHED " + std::to_string (port)), std::string::npos) << diagnostics;
    EXPECT_NE (
        hostLog.find ("DNS-SD: the service is advertised as _veloraplayer._tcp. on port " + std::to_string (port)),
        std::string::npos)
        << diagnostics;
    EXPECT_EQ (hostLog.find ("DNS-SD registration failed"), std::string::npos) << diagnostics;

    bool found = false;
    std::set<std::string> txt;
    std::istringstream lines (browse);
    std::string line;
    while (std::getline (lines, line))
        if (line.rfind ("=;lo;IPv4;", 0) == 0 && line.find (";_veloraplayer._tcp;local;") != std::string::npos &&
            line.find (";127.0.0.1;" + std::to_string (port) + ";") != std::string::npos)
        {
            found = true;
            txt = browsedTxtEntries (line);
        }
    ASSERT_TRUE (found) << diagnostics;
    EXPECT_EQ (documentedTxtEntries(), txt) << diagnostics;
}

TEST (SdkDnsSd, TheLogSaysOnceWhatBecameOfThePublication)
{
    // Published or not (no daemon here, as a rule), the service's log tells it in one line, and a
    // failure is never reported as a publication.
    velora::test::TestHostProcess host;
    ASSERT_TRUE (host.running()) << host.output();
    const std::string log = host.output();
    int lines = 0;
    std::istringstream in (log);
    for (std::string line; std::getline (in, line);)
        lines += line.find ("DNS-SD") != std::string::npos;
    EXPECT_EQ (lines, 1) << log;
    EXPECT_EQ (log.find ("published on port"), std::string::npos) << log;
    EXPECT_TRUE (host.stop());
}

} // namespace
