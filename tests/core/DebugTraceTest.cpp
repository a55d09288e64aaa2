/*
 * Checks the text that debugTrace and CParamSet::dump send to standard error. Each test runs its
 * calls inside captureStandardError, which points the descriptor at a temporary file and returns
 * what arrived there, so whole outputs can be compared, line ends included.
 */
#include "core/DebugTrace.h"
#include "StandardErrorFile.h"
#include "core/CParamSet.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>

using harbell::test::captureStandardError;

TEST (DebugTrace, FormatsOneLinePerCall)
{
    EXPECT_EQ (captureStandardError ([] { debugTrace ("x=%d", 5); }), "x=5\n");
    EXPECT_EQ (captureStandardError (
                   []
                   {
                       debugTrace ("%s %s", "a", "b");
                       debugTrace ("%.2f", 1.5);
                   }),
               "a b\n1.50\n");
}

TEST (DebugTrace, OverlongTextIsCutNotOverrun)
{
    // About three times the 32768 bytes that the size check below allows, so the text can only
    // pass if it was cut.
    const std::string huge (100000, 'z');
    const auto text = captureStandardError ([&] { debugTrace ("%s", huge.c_str()); });
    ASSERT_FALSE (text.empty());
    EXPECT_LT (text.size(), 32768u);
    EXPECT_EQ (text.back(), '\n');
    // The first character other than z must be the last one: the cut leaves the line end in place
    // and lets no stray byte in before it.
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
    // The ids leave gaps (0, 4, 7, 9), so a dump that printed positions (0 to 3) in their place
    // would fail.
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
    EXPECT_EQ (captureStandardError ([&] { set.dump(); }), "ParamSet Name = Dumped\n"
                                                           "  ID=0, Name=Play State, Val = 2.000000\n"
                                                           "  ID=4, Name=Gain, Val = 0.100000\n"
                                                           "  ID=7, Name=Big, Val = 16777216.000000\n"
                                                           "  ID=9, Name=Flag, Val = 1.000000\n");
}
