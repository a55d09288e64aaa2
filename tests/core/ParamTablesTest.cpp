/*
 * Checks the parameter and notification tables twice: first the raw rows, then the CParamSet
 * objects built from them. A local list pairs each table with its expected default types, build
 * mode and out-of-range rows. Two tests loop over that list, so a new table gets the generic
 * checks once it is entered there. The remaining tests pin single rows, the XML text, concurrent
 * building and the headphone preset lists. The tables are shared and only read; each test builds
 * its own sets, so tests can run in any order.
 */
#include "ParamTestSupport.h"

#include "core/NotifyTables.h"
#include "core/ParamTables.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

using namespace paramtest;

namespace
{
// One table under test with the facts expected of it. The rows are pointed to, not copied, so a
// check sees the real table.
struct Table
{
    const char* name;
    const ParamDescriptor* rows;
    std::size_t count;
    // Selects the builder in build(), and with it whether minimum, maximum and default are
    // expected to reach the built parameter. Rows of unranged tables still have their own ranges
    // checked in RowInvariants.
    bool ranged;
    /** One letter per row for the default's type: i int, L int64, d double, s text. */
    const char* types;
    /** Rows whose default lies outside their own range on purpose ("none selected" markers). */
    std::set<int> outsideRange;
};

// The order matters: RowInvariants matches these entries by position with its own list of row
// counts, so an entry added or moved here needs the same change there.
const Table kTables[] = {
    { "track list", kTrackListNotifyTable, std::size (kTrackListNotifyTable), false, "iiii", {} },
    { "playlist", kPlaylistNotifyTable, std::size (kPlaylistNotifyTable), false, "i", {} },
    { "library", kLibraryNotifyTable, std::size (kLibraryNotifyTable), false, "ii", {} },
    { "file player", kFilePlayerParamTable, std::size (kFilePlayerParamTable), false, "iiiiiiiiiidiiiii", {} },
    { "equaliser", kEQParamTable, std::size (kEQParamTable), true, "iddddiddddiddddiddddiiii", { 21 } },
    { "output stage", kMeterParamTable, std::size (kMeterParamTable), false, "diiiddddiidd", {} },
    { "room correction", kGVLParamTable, std::size (kGVLParamTable), true, "issssddddii", { 9, 10 } },
    { "headphone", kHPVXParamTable, std::size (kHPVXParamTable), true, "issssddddii", { 9, 10 } },
};

// Reports the exact type held, without conversion: an int 1 gives 'i' and a double 1.0 gives 'd'.
// Any other type gives '?', which no types string contains, so such a row fails the comparison.
char typeLetter (const juce::var& v)
{
    if (v.isInt())
        return 'i';
    if (v.isInt64())
        return 'L';
    if (v.isDouble())
        return 'd';
    if (v.isString())
        return 's';
    return '?';
}

// Builds a fresh set with no listener attached; the caller owns it.
std::unique_ptr<CParamSet> build (const Table& t)
{
    auto set = std::make_unique<CParamSet> ((CParamSetListener*) nullptr);
    if (t.ranged)
        buildParamSetRanged (*set, t.rows, t.count);
    else
        buildParamSetPlain (*set, t.rows, t.count);
    return set;
}
} // namespace

TEST (ParamTables, RowInvariants)
{
    const std::size_t expectedCounts[] = { 4, 1, 2, 16, 24, 12, 11, 11 };
    std::size_t n = 0;
    for (const auto& t : kTables)
    {
        EXPECT_EQ (t.count, expectedCounts[n++]) << t.name;
        // Must stop the test rather than just record a failure, since the loop below indexes types
        // by row and a shorter string would be read past its end.
        ASSERT_EQ (std::strlen (t.types), t.count) << t.name;
        for (int i = 0; i < (int) t.count; ++i)
        {
            const auto& row = t.rows[i];
            EXPECT_EQ (row.id, i) << t.name << ": Id must equal the row's position";
            EXPECT_EQ (typeLetter (row.defaultValue), t.types[i]) << t.name << " row " << i;
            // Text defaults have no numeric range to lie in, so only their id and type are
            // checked.
            if (row.defaultValue.isString())
                continue;
            const double lo = row.minimum, hi = row.maximum, def = row.defaultValue;
            EXPECT_LE (lo, hi) << t.name << " row " << i;
            const bool inside = lo <= def && def <= hi;
            // Works in both directions: a listed row whose default moves into range fails too.
            // Equaliser row 21 has default -1 and range 0..65535, so inside is false, its count is
            // 1, and false equals false.
            EXPECT_EQ (inside, t.outsideRange.count (i) == 0)
                << t.name << " row " << i << ": default " << def << " range " << lo << ".." << hi;
        }
    }
}

TEST (ParamTables, NotificationNames)
{
    const char* trackList[] = { "Selected Track", "Playing Track", "Selected Track from processBlock",
                                "Selected Track play now" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (kTrackListNotifyTable[i].nameLong, trackList[i]);
        EXPECT_EQ (kTrackListNotifyTable[i].nameShort, trackList[i]);
        // the maxima are 64-bit although the values are ints
        EXPECT_TRUE (kTrackListNotifyTable[i].maximum.isInt64()) << i;
    }
    // This is 2^32 - 1, too large for a 32-bit int, so reading it through int would lose the
    // value.
    EXPECT_EQ ((juce::int64) kTrackListNotifyTable[0].maximum, 4294967295LL);
    EXPECT_EQ (kPlaylistNotifyTable[0].nameLong, "Selected Playlist");
    EXPECT_EQ (kLibraryNotifyTable[0].nameLong, "Done Scanning");
    EXPECT_EQ (kLibraryNotifyTable[1].nameLong, "Remote Calling");
}

TEST (ParamTables, BuiltSetsFollowTheirTables)
{
    for (const auto& t : kTables)
    {
        const auto set = build (t);
        // A wrong size ends the test here, before getParam is asked for rows the set does not
        // have.
        ASSERT_EQ (set->getNumValues(), (int) t.count) << t.name;
        for (int i = 0; i < (int) t.count; ++i)
        {
            const auto& row = t.rows[i];
            auto* value = set->getParam (i);
            EXPECT_EQ (value->Id, i) << t.name;
            EXPECT_EQ (value->NameLong, row.nameLong) << t.name << " row " << i;
            EXPECT_EQ (value->NameShort, row.nameShort) << t.name << " row " << i;
            // Compares type as well as value, so an int default that became a double of equal
            // value would fail.
            EXPECT_TRUE (value->getValue().equalsWithSameType (row.defaultValue)) << t.name << " row " << i;
            // the plain build carries no range, whatever the table says
            EXPECT_EQ (value->minimum, t.ranged ? (double) row.minimum : 0.0) << t.name << " row " << i;
            EXPECT_EQ (value->maximum, t.ranged ? (double) row.maximum : 0.0) << t.name << " row " << i;
            EXPECT_EQ (value->defaultValue, t.ranged ? (double) row.defaultValue : 0.0) << t.name << " row " << i;
        }
    }
}

TEST (ParamTables, RangedBuildEdgeRows)
{
    TestProcessor eq (kEQParamTable, true);
    auto& set = *eq.getParamSet();
    EXPECT_EQ (set.getProcessorName(), "Test Processor");
    // The default of -1 must survive the build unclamped, both as the current value and as the
    // stored default, although the minimum is 0.
    auto* preset = set.getParam (21);
    EXPECT_TRUE (preset->getValue().equalsWithSameType (-1));
    EXPECT_EQ (preset->minimum, 0.0);
    EXPECT_EQ (preset->maximum, 65535.0);
    EXPECT_EQ (preset->defaultValue, -1.0);
    auto* order = set.getParam (1);
    EXPECT_TRUE (order->getValue().equalsWithSameType (1.0));
    EXPECT_EQ (order->minimum, 1.0);
    EXPECT_EQ (order->maximum, 4.0);

    TestProcessor gvl (kGVLParamTable, true), hpvx (kHPVXParamTable, true);
    // For a text row the numeric fields all come out as 0, while the text itself stays in the
    // value.
    auto* gvlName = gvl.getParamSet()->getParam (1);
    EXPECT_TRUE (gvlName->getValue().equalsWithSameType ("not set"));
    EXPECT_EQ (gvlName->minimum, 0.0);
    EXPECT_EQ (gvlName->maximum, 0.0);
    EXPECT_EQ (gvlName->defaultValue, 0.0);
    EXPECT_TRUE (hpvx.getParamSet()->getParam (1)->getValue().equalsWithSameType (juce::String()));
    // Row 9 is listed in kTables as outside its range, so the 0 read here also shows that the
    // default was not pulled to the nearest limit.
    EXPECT_EQ ((int) gvl.getParamSet()->getParam (9)->getValue(), 0);
    EXPECT_EQ (hpvx.getParamSet()->getParam (9)->maximum, 3.0);

    TestProcessor player (kFilePlayerParamTable, false);
    EXPECT_EQ (player.getParamSet()->getProcessorName(), "") << "the plain build names no processor";
    EXPECT_EQ (player.getParameterName (12), "");
}

TEST (ParamTables, TheTextFormCarriesTheTableTypesAndShortNames)
{
    CParamSet trackList ((CParamSetListener*) nullptr);
    buildParamSetPlain (trackList, kTrackListNotifyTable);
    juce::String text;
    trackList.toXml (text);
    // One unbroken string is matched, so element order and the absence of whitespace between
    // elements are pinned along with the contents.
    EXPECT_TRUE (text.contains ("<NameLong>Selected Track</NameLong><NameShort>Selected Track</NameShort>"
                                "<Value>-1</Value><Type>int</Type>"))
        << text;

    CParamSet player ((CParamSetListener*) nullptr);
    buildParamSetPlain (player, kFilePlayerParamTable);
    text.clear();
    player.toXml (text);
    // The long and short names differ in their first word, so writing one of them into both
    // elements would be caught.
    EXPECT_TRUE (text.contains ("<NameLong>Percent Loaded</NameLong><NameShort>Precent Loaded</NameShort>")) << text;
    // A whole-number double is written without a decimal point, so only the Type element tells it
    // from an int.
    EXPECT_TRUE (text.contains ("<Id>10</Id><NameLong></NameLong><NameShort></NameShort><Value>44100</Value>"
                                "<Type>double</Type>"))
        << text;
}

// Four threads each build 200 private sets from the same table, 800 in all. Only the table and the
// atomic failure counter are shared between them.
TEST (ParamTables, SetsMayBeBuiltOnSeveralThreadsAtOnce)
{
    std::atomic<int> wrong{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back (
            [&]
            {
                for (int i = 0; i < 200; ++i)
                {
                    CParamSet set ((CParamSetListener*) nullptr);
                    buildParamSetRanged (set, kEQParamTable);
                    // Writes 0.0 to 199.0 over a default of 20.0. Were the set to share storage
                    // with the table, these writes would show up in the final check of row 2.
                    set.getParam (2)->setValue (i * 1.0);
                    if (set.getNumValues() != 24 || set.getParam (17)->NameShort != "Frequency Band 4" ||
                        (double) set.getParam (2)->getValue() != i * 1.0)
                        ++wrong;
                }
            });
    // Joining comes before the counter is read, so the total is complete, and before the vector is
    // destroyed, since destroying a joinable std::thread terminates the program.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ (wrong.load(), 0);
    EXPECT_TRUE (kEQParamTable[2].defaultValue.equalsWithSameType (20.0)) << "the table is never written";
}

// Both lists are indexed by the same preset number. The prefix in a display name counts from 1, so
// index 0 holds "1-Acapella_Triolon".
TEST (ParamTables, HeadphonePresetNamesAndFileNamesInTheirOrder)
{
    const char* names[] = { "1-Acapella_Triolon",         "2-AIX_Studio",        "3-Focal_Scala_Speakers",
                            "4-Genelec_Recording_Studio", "5-Home_Theater",      "6-Italian_Speakers",
                            "7-Magical_Speakers",         "8-Quad_ESL_Speakers", "9-Sasha_Speakers",
                            "10-Technicolor_Studios" };
    // Only the fourth has an extension, and the tenth names another preset than the tenth name.
    const char* files[] = { "Acapella_Triolon",     "AIX_Studio",
                            "Focal_Scala_Speakers", "Genelec_Recording_Studio.cef",
                            "Home_Theater",         "Italian_Speakers",
                            "Magical_Speakers",     "Quad_ESL_Speakers",
                            "Sasha_Speakers",       "Magico_Q7_Speakers" };
    // Both sizes must match before the loop, which uses one index for all four arrays.
    ASSERT_EQ (std::size (kHPVXPresetNames), std::size (names));
    ASSERT_EQ (std::size (kHPVXPresetFileNames), std::size (files));
    for (size_t i = 0; i < std::size (names); ++i)
    {
        EXPECT_EQ (kHPVXPresetNames[i], names[i]) << i;
        EXPECT_EQ (kHPVXPresetFileNames[i], files[i]) << i;
    }
}
