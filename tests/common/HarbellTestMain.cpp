#include "HarbellTestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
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
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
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
