#include "HarbellTestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace harbell::test
{
namespace
{
juce::File& tempRoot()
{
    static juce::File root;
    return root;
}
} // namespace

void pumpMessageLoop (int milliseconds)
{
    // JUCE's loop hands out one message a turn and stops once the time is over: a thread kept from
    // running by a loaded machine delivers a single one. So a marker posted first is waited for as
    // well: every message posted before the call has been delivered when it returns. (The ceiling
    // only bounds a loop that stopped delivering, far above a loaded run.)
    auto* messages = juce::MessageManager::getInstance();
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    const bool posted = juce::MessageManager::callAsync ([delivered] { *delivered = true; });
    bool running = messages->runDispatchLoopUntil (milliseconds);
    const auto ceiling = juce::Time::getMillisecondCounter() + 30000;
    while (posted && running && ! delivered->load() && juce::Time::getMillisecondCounter() < ceiling)
        running = messages->runDispatchLoopUntil (1);
}

bool waitsOnFutex (int tid)
{
    const auto call = juce::File ("/proc/self/task/" + juce::String (tid) + "/syscall").loadFileAsString();
    return call.upToFirstOccurrenceOf (" ", false, false).trim() == "202";
}

bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! predicate())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
            return predicate();
        pumpMessageLoop (5);
    }
    return true;
}

juce::File makeTempFolder (const juce::String& prefix)
{
    auto folder = tempRoot().getNonexistentChildFile (prefix, "", false);
    folder.createDirectory();
    return folder;
}
} // namespace harbell::test

int main (int argc, char** argv)
{
    // Tests never touch the real user's files: HOME and XDG_CONFIG_HOME point into a private folder.
    auto base = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("harbell-tests-" + juce::String ((int) getpid()));
    base.deleteRecursively();
    base.createDirectory();
    harbell::test::tempRoot() = base.getChildFile ("tmp");
    harbell::test::tempRoot().createDirectory();
    auto home = base.getChildFile ("home");
    home.getChildFile (".config").createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    setenv ("AVAHI_COMPAT_NOWARN", "1", 1);
    // The program's ranked locks check their order in every test (and in a harbell a test starts),
    // unless the caller asked otherwise.
    setenv ("HARBELL_CHECK_LOCK_ORDER", "1", 0);

    ::testing::InitGoogleTest (&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    if (std::getenv ("HARBELL_KEEP_TEST_FILES") == nullptr)
        base.deleteRecursively();
    return result;
}
