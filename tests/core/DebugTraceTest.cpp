#include "core/DebugTrace.h"
#include "core/CParamSet.h"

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

TEST (DebugTrace, AParameterSetsDumpListsEachValueAsASinglePrecisionNumber)
{
    CParamSet set ((CParamSetListener*) nullptr);
    set.Name = "Dumped";
    struct Row
    {
        int id;
        const char* name;
        juce::var content;
    };
    const Row rows[] = {
        { 0, "Play State", 2 },
        { 4, "Gain", 0.1 },                   // 0.1 as a float: 0.100000
        { 7, "Big", (juce::int64) 16777217 }, // past a float's integers: 16777216.000000
        { 9, "Flag", true },
    };
    for (const auto& row : rows)
    {
        auto value = std::make_unique<CParamValue> (row.id, row.name, "s");
        value->setValue (row.content);
        set.addValue (std::move (value));
    }
    EXPECT_EQ (captureStderr ([&] { set.dump(); }), "ParamSet Name = Dumped\n"
                                                    "  ID=0, Name=Play State, Val = 2.000000\n"
                                                    "  ID=4, Name=Gain, Val = 0.100000\n"
                                                    "  ID=7, Name=Big, Val = 16777216.000000\n"
                                                    "  ID=9, Name=Flag, Val = 1.000000\n");
}
