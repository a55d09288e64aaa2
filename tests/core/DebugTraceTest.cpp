#include "core/DebugTrace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{
/** Runs the function with standard error sent to a file, and returns what was written. */
template <typename Fn> std::string captureStderr (Fn&& fn)
{
    char path[] = "/tmp/harbell-trace-XXXXXX";
    const int fd = mkstemp (path);
    EXPECT_GE (fd, 0);
    std::fflush (stderr);
    const int saved = dup (STDERR_FILENO);
    dup2 (fd, STDERR_FILENO);
    fn();
    dup2 (saved, STDERR_FILENO);
    close (saved);
    close (fd);
    std::string text = juce::File (path).loadFileAsString().toStdString();
    unlink (path);
    return text;
}
} // namespace

TEST (DebugTrace, FormatsOneLinePerCall)
{
    EXPECT_EQ (captureStderr ([] { debugTrace ("x=%d", 5); }), "x=5\n");
    EXPECT_EQ (captureStderr (
                   []
                   {
                       debugTrace ("%s %s", "a", "b");
                       debugTrace ("%.2f", 1.5);
                   }),
               "a b\n1.50\n");
}

TEST (DebugTrace, OverlongTextIsCutNotOverrun)
{
    const std::string huge (100000, 'z');
    const auto text = captureStderr ([&] { debugTrace ("%s", huge.c_str()); });
    ASSERT_FALSE (text.empty());
    EXPECT_LT (text.size(), 32768u);
    EXPECT_EQ (text.back(), '\n');
    EXPECT_EQ (text.find_first_not_of ('z'), text.size() - 1);
}
