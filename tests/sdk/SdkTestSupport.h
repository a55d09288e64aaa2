#pragma once

#include "BonjourNotifier.h"
#include "VeloraRestService.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velora
{
namespace test
{

// A service of its own for each test, with a DNS-SD publisher that answers `status` without
// touching a daemon.
inline std::unique_ptr<VeloraRestService> makeService (int status = 0)
{
    auto notifier = std::make_shared<BonjourNotifier> ([status] (const DnsSdRegistration&) { return status; });
    return std::make_unique<VeloraRestService> (notifier);
}

inline std::string json (const web::json::value& v)
{
    return utility::conversions::to_utf8string (v.serialize());
}

// Runs a shell command; its standard output as text, its exit code in `exitCode` (-1 when it did
// not run or did not exit normally).
inline std::string runAndCapture (const std::string& command, int& exitCode)
{
    std::string output;
    FILE* pipe = popen (command.c_str(), "r");
    if (pipe == nullptr)
    {
        exitCode = -1;
        return output;
    }
    char buffer[256];
    while (fgets (buffer, sizeof (buffer), pipe) != nullptr)
        output += buffer;
    const int status = pclose (pipe);
    exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return output;
}

// A private folder for files a test writes; removed with the object.
class TempFolder
{
public:
    TempFolder()
    {
        std::string base = "/tmp";
        if (const char* t = std::getenv ("HARBELL_TEST_TMP"))
        {
            base = t;
            std::system (("mkdir -p '" + base + "'").c_str());
        }
        std::string pattern = base + "/sdk-XXXXXX";
        std::vector<char> buffer (pattern.begin(), pattern.end());
        buffer.push_back ('\0');
        if (mkdtemp (buffer.data()) != nullptr)
            m_path = buffer.data();
    }
    ~TempFolder()
    {
        if (! m_path.empty())
            std::system (("rm -rf '" + m_path + "'").c_str());
    }
    std::string file (const std::string& name, const std::string& content) const
    {
        const std::string path = m_path + "/" + name;
        std::ofstream out (path, std::ios::binary);
        out << content;
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace test
} // namespace velora
