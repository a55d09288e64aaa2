// libcurl's process-wide set-up: done while the program loads, before any thread of ours makes a
// transfer, so that no request thread sets libcurl (and OpenSSL) up lazily in its first
// curl_easy_init.

#include "media/CurlSetup.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr const char* kProbeVariable = "HARBELL_CURL_SETUP_PROBE";

// curl_global_init_mem installs these only when libcurl is not set up yet; once it is, the call
// only counts and libcurl keeps the allocator it was set up with.
std::atomic<int> probeAllocations{ 0 };
void* probeMalloc (size_t size)
{
    ++probeAllocations;
    return std::malloc (size);
}
void* probeCalloc (size_t count, size_t size)
{
    ++probeAllocations;
    return std::calloc (count, size);
}
void* probeRealloc (void* block, size_t size)
{
    ++probeAllocations;
    return std::realloc (block, size);
}
char* probeStrdup (const char* text)
{
    ++probeAllocations;
    return strdup (text);
}

/** 0 when libcurl was set up before this call, in a process that has made no transfer yet. */
int probeFreshProcess()
{
    if (curl_global_init_mem (CURL_GLOBAL_DEFAULT, probeMalloc, std::free, probeRealloc, probeStrdup, probeCalloc) !=
        CURLE_OK)
        return 2;
    CURL* easy = curl_easy_init();
    const bool setUpBefore = easy != nullptr && probeAllocations == 0;
    curl_easy_cleanup (easy);
    curl_global_cleanup();
    return setUpBefore && ensureCurlSetUp() ? 0 : 1;
}
} // namespace

TEST (CurlSetUp, IsDoneWhileTheProgramLoadsBeforeAnyTransfer)
{
    // Earlier tests of this run have made transfers already: the state at start is looked at in a
    // fresh copy of this program that runs only this test.
    if (std::getenv (kProbeVariable) != nullptr)
    {
        EXPECT_EQ (probeFreshProcess(), 0)
            << "libcurl was not set up before the first transfer (1), or could not be (2)";
        return;
    }

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    std::string filter = std::string ("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* arguments[] = { self.data(), filter.data(), nullptr };
    std::string probe = std::string (kProbeVariable) + "=1";
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back (*entry);
    environment.push_back (probe.data());
    environment.push_back (nullptr);

    pid_t child = 0;
    ASSERT_EQ (posix_spawn (&child, self.c_str(), nullptr, nullptr, arguments, environment.data()), 0);
    int status = 0;
    ASSERT_EQ (waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "the fresh copy of this program failed the test (its output is above)";
}
