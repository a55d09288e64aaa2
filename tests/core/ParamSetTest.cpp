/*
 * Exercises CParamSet and CParamValue in four areas: telling listeners of changes, the XML text
 * form, copying between sets, and preset files. Reports travel through the message loop, so the
 * fan-out tests write a value, pump the loop and only then look at the CallLog that the recording
 * parties fill. The text tests write a set or value, read it into another one and compare
 * contents, types and result codes: 0 for success, 3 for a text that is refused, 4 for a bad
 * position or a null listener. Sets are mostly built from the program's own tables, so some
 * expected defaults, names and counts follow those tables.
 */
#include "ParamTestSupport.h"

#include "core/NotifyTables.h"
#include "core/ParamTables.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace paramtest;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
// How long a test waits to be sure that something is NOT delivered.
constexpr int kQuietMs = 100;

/** A listener set built from the track-list table, as a track list builds it. */
struct ListenerSetFixture : public ::testing::Test
{
    // The order of these three members matters: the listener is built with the log and the set
    // with the listener. Destruction runs the other way, so the set goes while its listener and
    // the log still exist.
    CallLog log;
    RecordingListener listener{ log };
    CParamSet set{ &listener };

    // Building also leaves the set listening: the tests on this fixture get reports without
    // calling listenToValues.
    void SetUp() override { buildParamSetPlain (set, kTrackListNotifyTable); }
};

/** A set with one value of each type, not listening. */
std::unique_ptr<CParamSet> makeTypedSet()
{
    auto set = std::make_unique<CParamSet> ((CParamSetListener*) nullptr);
    // One content each of int, int64, bool, double and string; nine billion does not fit 32 bits.
    // The ids run from 0 to 4, the same as the positions, and the copy test relies on the 7 at
    // position 0.
    const juce::var contents[] = { 7, (juce::int64) 9000000000LL, true, 0.25, "text" };
    int id = 0;
    for (auto& content : contents)
    {
        auto value = std::make_unique<CParamValue> (id, "Long " + juce::String (id), "S" + juce::String (id));
        value->setValue (content);
        set->addValue (std::move (value));
        ++id;
    }
    return set;
}

juce::String textOf (const CParamSet& set)
{
    juce::String text;
    set.toXml (text);
    return text;
}

/** A document of one ParamValue per given inner text, for the reading rules. */
juce::String docWith (std::initializer_list<const char*> values, const char* extra = "")
{
    // The root is ParamSet and there is no ProcessorName element unless the caller passes one in
    // extra, which lands between the header and the values. Several reading rules depend on that.
    juce::String text = "<ParamSet><Name>Doc</Name><Category>Cat</Category>";
    text << extra;
    for (auto* v : values)
        text << "<ParamValue>" << v << "</ParamValue>";
    return text + "</ParamSet>";
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Change fan-out

TEST_F (ListenerSetFixture, BuildingReportsNothingAndAWriteIsReportedOnTheMessageThread)
{
    // Reports arrive later than the write that causes them, so the loop has to run before an empty
    // log means anything.
    pumpMessageLoop (kQuietMs);
    EXPECT_TRUE (log.calls.empty()) << "building the set must not notify";

    // The table gives this value -1 at first, so 5 is a real change.
    set.getParam (0)->setValue (5);
    // delivery is asynchronous: nothing before the message loop runs
    EXPECT_TRUE (log.calls.empty());
    ASSERT_TRUE (pumpUntil ([&] { return ! log.calls.empty(); }));
    ASSERT_EQ (log.calls.size(), 1u);
    EXPECT_EQ (log.calls[0].id, 0);
    EXPECT_EQ ((int) log.calls[0].content, 5);
    EXPECT_TRUE (log.calls[0].onMessageThread);
}

TEST_F (ListenerSetFixture, WritesFromOtherThreadsAreDeliveredOnTheMessageThread)
{
    std::thread writer (
        [this]
        {
            set.getParam (1)->setValue (3);
            set.getParam (3)->setValue (1);
        });
    // Both writes are over before the loop is pumped here, so the log is filled and read on this
    // thread alone.
    writer.join();
    ASSERT_TRUE (pumpUntil ([&] { return log.countFor (1) == 1 && log.countFor (3) == 1; }));
    for (auto& call : log.calls)
        EXPECT_TRUE (call.onMessageThread) << call.id;
}

TEST_F (ListenerSetFixture, OnlyRealChangesAreReported)
{
    // A change of type counts even when the number is equal: 3.0 to 3 is reported, and so is int 1
    // to int64 1. Only the same type with the same content stays silent.
    struct Case
    {
        const char* what;
        juce::var before;
        juce::var after;
        bool reported;
    } cases[] = {
        { "same int", 3, 3, false },         { "int over double", 3.0, 3, true },
        { "double over int", 3, 3.0, true }, { "other int", 3, 4, true },
        { "same string", "a", "a", false },  { "string over int", 1, "1", true },
        { "same bool", true, true, false },  { "int64 over int", 1, (juce::int64) 1, true },
    };
    for (const auto& c : cases)
    {
        auto* value = set.getParam (2);
        value->setValue (c.before);
        // The predicate never holds, so this pumps for the full 30 ms. It lets the report of the
        // starting content arrive before the log is cleared; otherwise that report could be taken
        // for one of the change under test.
        pumpUntil ([&] { return false; }, 30);
        log.calls.clear();

        value->setValue (c.after);
        if (c.reported)
            EXPECT_TRUE (pumpUntil ([&] { return log.countFor (2) > 0; })) << c.what;
        else
        {
            pumpMessageLoop (kQuietMs);
            EXPECT_EQ (log.countFor (2), 0) << c.what;
        }
    }
}

TEST_F (ListenerSetFixture, ALinkedControlSharesTheContentAndItsMovesAreReported)
{
    // Starts at 0 while the parameter holds -1, so the check after linking shows which of the two
    // contents wins.
    juce::Value control (juce::var (0));
    ASSERT_EQ (set.linkValue (1, control).m_code, 0);
    EXPECT_EQ ((int) control.getValue(), -1) << "the control takes the parameter's content";

    control.setValue (7);
    EXPECT_EQ ((int) set.getParam (1)->getValue(), 7);
    ASSERT_TRUE (pumpUntil ([&] { return log.countFor (1) == 1; }));

    // The control shows 9 without any pumping, because both refer to one content; only the reports
    // need the loop. The report of this write is still waiting when the next step pumps, which is
    // why that step counts id 0 alone.
    set.getParam (1)->setValue (9);
    EXPECT_EQ ((int) control.getValue(), 9);

    CParamValue other (0, "other", "other");
    ASSERT_EQ (set.linkParamValue (0, &other).m_code, 0);
    other.setValue (11);
    EXPECT_EQ ((int) set.getParam (0)->getValue(), 11);
    ASSERT_TRUE (pumpUntil ([&] { return log.countFor (0) == 1; }));
}

TEST_F (ListenerSetFixture, SingleValueListenersAndBadPositions)
{
    struct ValueCounter : juce::Value::Listener
    {
        int count = 0;
        void valueChanged (juce::Value&) override { ++count; }
    } counter;

    // The set has four values, so 4 is the first position past the end. A null listener at a good
    // position gets the same code as a bad position.
    struct Case
    {
        int index;
        juce::Value::Listener* l;
        int code;
    } cases[] = { { 0, &counter, 0 }, { -1, &counter, 4 }, { 4, &counter, 4 }, { 1, nullptr, 4 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (set.addValueListener (c.index, c.l).m_code, c.code) << c.index;
        // The good row adds the counter and takes it off again, so it starts the delivery check
        // below unregistered.
        EXPECT_EQ (set.removeValueListener (c.index, c.l).m_code, c.code) << c.index;
    }
    juce::Value v;
    EXPECT_EQ (set.linkValue (-1, v).m_code, 4);
    EXPECT_EQ (set.linkValue (4, v).m_code, 4);
    EXPECT_EQ (set.linkParamValue (4, nullptr).m_code, 4);
    EXPECT_EQ (set.getParam (-1), nullptr);
    EXPECT_EQ (set.getParam (4), nullptr);
    EXPECT_NE (set.getParam (3), nullptr);

    ASSERT_EQ (set.addValueListener (0, &counter).m_code, 0);
    set.getParam (0)->setValue (2);
    ASSERT_TRUE (pumpUntil ([&] { return counter.count == 1 && log.countFor (0) == 1; }));
    ASSERT_EQ (set.removeValueListener (0, &counter).m_code, 0);
    set.getParam (0)->setValue (3);
    // The set's own listener hearing the second write proves that it was delivered. Only then does
    // a counter still at 1 show that the removal worked.
    ASSERT_TRUE (pumpUntil ([&] { return log.countFor (0) == 2; }));
    EXPECT_EQ (counter.count, 1) << "a removed listener is not told";
}

TEST (ParamSetFanOut, ListenerThenOwnerThenEditorEachWithTheId)
{
    CallLog log;
    RecordingListener listener (log);
    // The processor owns its set and logs as "owner". The recording listener above is not given to
    // that set, so it stays silent until the listener set further down is built.
    TestProcessor processor (kMeterParamTable, false, &log);
    TestEditor editor (processor, log);
    processor.getParamSet()->setEditor (&editor);

    processor.getParamSet()->getParam (9)->setValue (3);
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() >= 2; }));
    // Pumps a little longer after the second call, so that a repeated or surplus report would
    // still show in the exact count that follows.
    pumpMessageLoop (20);
    ASSERT_EQ (log.calls.size(), 2u);
    EXPECT_EQ (log.calls[0].who, "owner");
    EXPECT_EQ (log.calls[1].who, "editor");
    for (auto& c : log.calls)
        EXPECT_EQ (c.id, 9);

    // A listener set with its listener first: the order holds for the parties present.
    CParamSet listenerSet (&listener);
    buildParamSetPlain (listenerSet, kLibraryNotifyTable);
    // The owner and editor calls must go first, since the wait below is for a log of exactly one
    // entry.
    log.calls.clear();
    listenerSet.getParam (1)->setValue (1);
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 1; }));
    EXPECT_EQ (log.calls[0].who, "listener");
    EXPECT_EQ (log.calls[0].id, 1);
}

TEST (ParamSetFanOut, TheValueIdIsReportedNotThePosition)
{
    CallLog log;
    RecordingListener listener (log);
    CParamSet set (&listener);
    // Ids 40 and 41 sit at positions 0 and 1, so the write to position 1 has to be reported as 41.
    set.addValue (std::make_unique<CParamValue> (40, "a", "a"));
    set.addValue (std::make_unique<CParamValue> (41, "b", "b"));
    set.listenToValues();
    set.listenToValues(); // a second registration is ignored
    set.getParam (1)->setValue (1);
    ASSERT_TRUE (pumpUntil ([&] { return ! log.calls.empty(); }));
    pumpMessageLoop (20);
    // Had the second listenToValues call registered again, the one write could be reported twice.
    ASSERT_EQ (log.calls.size(), 1u);
    EXPECT_EQ (log.calls[0].id, 41);
}

TEST (ParamSetFanOut, ADeletedSetTellsNobodyOfPendingChanges)
{
    CallLog log;
    RecordingListener listener (log);
    juce::Value control;
    {
        CParamSet set (&listener);
        buildParamSetPlain (set, kTrackListNotifyTable);
        set.linkValue (0, control); // the content outlives the set through the control
        set.getParam (0)->setValue (4);
        set.getParam (1)->setValue (4);
    }
    // The control still holds the content the set listened to, so this write would reach a
    // listener that the set had left behind. The two writes of 4 were also still undelivered when
    // the set went; neither kind may reach the log.
    control.setValue (5);
    pumpMessageLoop (kQuietMs);
    EXPECT_TRUE (log.calls.empty());
}

TEST (ParamSetFanOut, SetsBuiltOnAWorkerThreadReportOnTheMessageThread)
{
    CallLog log;
    RecordingListener listener (log);
    std::unique_ptr<CParamSet> set;
    std::thread builder (
        [&]
        {
            set = std::make_unique<CParamSet> (&listener);
            buildParamSetPlain (*set, kPlaylistNotifyTable);
            set->getParam (0)->setValue (2);
        });
    // Joining first makes the finished set visible to this thread, which then both pumps the loop
    // and reads the log.
    builder.join();
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 1; }));
    EXPECT_TRUE (log.calls[0].onMessageThread);
    EXPECT_EQ ((int) log.calls[0].content, 2);
}

TEST (ParamSetFanOut, ContentReadsRaceNoWrites)
{
    // The audio callback reads contents while the message thread writes them.
    CParamValue value (0, "v", "v");
    // Joined at run time, so each text has storage of its own. A read that caught a content
    // halfway through a change would then match neither text.
    const juce::String texts[] = { juce::String ("first text, long enough to live on the heap ") + juce::String (1),
                                   juce::String ("second text, long enough to live on the heap ") + juce::String (2) };
    // Set before the reader starts, so the reader can only meet a text or a double and may count
    // anything else as bad.
    value.setValue (texts[0]);
    std::atomic<bool> stop{ false };
    std::atomic<int> bad{ 0 };
    std::thread reader (
        [&]
        {
            while (! stop.load())
            {
                const auto content = value.getValue();
                if (content.isString() && content.toString() != texts[0] && content.toString() != texts[1])
                    ++bad;
                if (! content.isString() && ! content.isDouble())
                    ++bad;
            }
        });
    // Mixes types as well as texts: the first six writes are 0.0, the second text, the first text,
    // 1.5, the first text and the second text. The type therefore changes under the reader again
    // and again, not just the string.
    for (int i = 0; i < 20000; ++i)
        value.setValue (i % 3 == 0 ? juce::var (0.5 * i) : juce::var (texts[i % 2]));
    stop = true;
    reader.join();
    EXPECT_EQ (bad.load(), 0);
}

TEST (ParamSetFanOut, SetsFromOneTableAreIndependent)
{
    CParamSet a ((CParamSetListener*) nullptr), b ((CParamSetListener*) nullptr);
    buildParamSetPlain (a, kTrackListNotifyTable);
    buildParamSetPlain (b, kTrackListNotifyTable);
    a.getParam (0)->setValue (5);
    // Built only after the first set was changed: a write that had reached the table itself would
    // show up here as 5 in place of -1.
    CParamSet c ((CParamSetListener*) nullptr);
    buildParamSetPlain (c, kTrackListNotifyTable);
    EXPECT_EQ ((int) a.getParam (0)->getValue(), 5);
    EXPECT_EQ ((int) b.getParam (0)->getValue(), -1);
    EXPECT_EQ ((int) c.getParam (0)->getValue(), -1);
    EXPECT_EQ ((int) kTrackListNotifyTable[0].defaultValue, -1);
}

// ---------------------------------------------------------------------------------------------
// Text form: writing

TEST (ParamSetXml, WritesTheFixedLayout)
{
    CParamSet empty ((CParamSetListener*) nullptr);
    // Category comes before Name, and empty fields are still written as a pair of tags.
    EXPECT_EQ (textOf (empty),
               "<ParamSet><Category></Category><Name></Name><ProcessorName></ProcessorName></ParamSet>");
    EXPECT_EQ (empty.getParam (0), nullptr);

    TestProcessor eq (kEQParamTable, true);
    eq.getParamSet()->Name = "Warm";
    eq.getParamSet()->Category = "EQ Presets";
    const auto text = textOf (*eq.getParamSet());
    EXPECT_TRUE (text.startsWith ("<ParamSet><Category>EQ Presets</Category><Name>Warm</Name>"
                                  "<ProcessorName>Test Processor</ProcessorName><ParamValue><Id>0</Id>"))
        << text;
    EXPECT_TRUE (text.contains ("<ParamValue><Id>22</Id><NameLong>Bypass</NameLong><NameShort>Bypass</NameShort>"
                                "<Value>1</Value><Type>int</Type></ParamValue>"))
        << text;
    EXPECT_TRUE (text.endsWith ("</ParamValue></ParamSet>"));
    // The whole form is a single line; here no field of the set holds a line end.
    EXPECT_FALSE (text.containsChar ('\n'));
}

TEST (ParamSetXml, TypeNamesAndVoidContent)
{
    // The type name follows the type the content has, not its size: the number 1 is written as int
    // or int64 depending on how it was stored.
    struct Case
    {
        juce::var content;
        const char* type;
    } cases[] = { { 1, "int" },      { (juce::int64) 1, "int64" }, { false, "bool" }, { 1.5, "double" },
                  { "x", "string" }, { juce::var(), "" } };
    for (const auto& c : cases)
    {
        CParamValue value (3, "n", "s");
        value.setValue (c.content);
        juce::String text;
        EXPECT_EQ (value.toXml (text).m_code, 0);
        EXPECT_TRUE (text.contains ("<Type>" + juce::String (c.type) + "</Type>")) << text;
    }
    // A void content writes an empty Type, which cannot be read back.
    CParamValue voidValue;
    juce::String text;
    voidValue.toXml (text);
    CParamValue reader;
    // toXml gives only the inner elements while fromXml wants them inside a ParamValue root, so
    // the caller adds it. The value tests further down do the same.
    EXPECT_EQ (reader.fromXml ("<ParamValue>" + text + "</ParamValue>").m_code, 3);
}

// ---------------------------------------------------------------------------------------------
// Text form: round trips

TEST (ParamSetXml, HostileTextsSurviveSaveAndLoad)
{
    const juce::String texts[] = {
        "Bass & Treble",
        "<b>bold</b>",
        "say \"hi\" it's",
        "&lt; literally", // an entity-like text must come back unchanged, not decoded
        "&amp;amp;",
        "]]> --> <!-- x",
        juce::String::fromUTF8 ("Emoji \xF0\x9F\x98\x80 clef \xF0\x9D\x84\x9E \xE4\xB8\xAD"),
        juce::String::fromUTF8 ("ctl \x01\x02\x1f end"),
        "cr\rlf\ncrlf\r\ntab\t",
        "   ",
        " padded ",
        "",
    };
    for (const auto& t : texts)
    {
        CParamSet source ((CParamSetListener*) nullptr);
        // The processor name is part of the written text. Without this line the source would write
        // an empty one and the loaded set "ParamSet", and the comparison of the two texts at the
        // end would fail.
        source.setProcessorName ("ParamSet"); // what a set read from text gets
        source.Name = t;
        source.Category = t + "c";
        // The added letters keep the long name, the short name and the content apart, as the c
        // does for the category, so a field read into the wrong place shows up.
        auto value = std::make_unique<CParamValue> (0, t + "L", t + "S");
        value->setValue (t);
        source.addValue (std::move (value));
        const auto text = textOf (source);

        // into an empty set, as a stored preset is read
        CParamSet loaded ((CParamSetListener*) nullptr);
        ASSERT_EQ (loaded.fromXml (text).m_code, 0) << text;
        EXPECT_EQ (loaded.Name, t);
        EXPECT_EQ (loaded.Category, t + "c");
        ASSERT_EQ (loaded.getNumValues(), 1);
        EXPECT_EQ (loaded.getParam (0)->NameLong, t + "L");
        EXPECT_EQ (loaded.getParam (0)->NameShort, t + "S");
        EXPECT_TRUE (loaded.getParam (0)->getValue().isString());
        EXPECT_EQ (loaded.getParam (0)->getValue().toString(), t);

        // and written again: the same text, so nothing drifts over repeated saves
        EXPECT_EQ (textOf (loaded), text);
    }
}

TEST (ParamSetXml, ContentsKeepTheirTypeAndValue)
{
    const double d = 1.0 / 3.0;
    // The limits of each number type are the point here. The smallest int is spelled as a
    // subtraction because 2147483648 does not fit an int literal, and 4294967295 has to stay int64
    // since it is past the int range.
    struct Case
    {
        juce::var content;
    } cases[] = {
        { 0 },
        { -2147483647 - 1 },
        { 2147483647 },
        { (juce::int64) 4294967295LL },
        { (juce::int64) std::numeric_limits<juce::int64>::min() },
        { true },
        { false },
        { 1000.0 },
        { 0.1 },
        { d },
        { d * 1.0e7 },
        { -144.0 },
        { 1.0e-300 },
        { 2.2250738585072014e-308 },
        { std::numeric_limits<double>::max() },
        { -0.0 },
        { std::numeric_limits<double>::infinity() },
        { "text" },
    };
    for (const auto& c : cases)
    {
        CParamValue source (5, "n", "s");
        source.setValue (c.content);
        juce::String text;
        source.toXml (text);
        CParamValue back;
        ASSERT_EQ (back.fromXml ("<ParamValue>" + text + "</ParamValue>").m_code, 0) << text;
        const auto got = back.getValue();
        // The type has to survive as well as the number: 1000.0 must come back as a double, not as
        // the int 1000.
        EXPECT_EQ (CParamValue::typeName (got), CParamValue::typeName (c.content)) << text;
        if (c.content.isDouble())
            EXPECT_EQ ((double) got, (double) c.content) << text; // exact, not within a tolerance
        else
            EXPECT_TRUE (got.equalsWithSameType (c.content)) << text;
        EXPECT_EQ (back.Id, 5);
    }
}

TEST (ParamSetXml, OverwritesByPositionAndReportsTheChanges)
{
    CallLog log;
    RecordingListener listener (log);
    CParamSet target (&listener);
    buildParamSetPlain (target, kTrackListNotifyTable);

    CParamSet source ((CParamSetListener*) nullptr);
    buildParamSetPlain (source, kTrackListNotifyTable);
    // Two of the four values differ from the target's defaults. The other two are written over
    // with the content they already have, which is no change, so exactly two reports are due.
    source.getParam (0)->setValue (12);
    source.getParam (3)->setValue (1);
    source.Name = "From file";

    ASSERT_EQ (target.fromXml (textOf (source)).m_code, 0);
    EXPECT_EQ (target.Name, "From file");
    EXPECT_EQ ((int) target.getParam (0)->getValue(), 12);
    EXPECT_EQ ((int) target.getParam (3)->getValue(), 1);
    EXPECT_EQ (target.getNumValues(), 4);
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 2; }));
    pumpMessageLoop (20);
    EXPECT_EQ (log.calls.size(), 2u) << "values that did not change are not reported";
}

TEST (ParamSetXml, AnEmptySetFilledFromTextDoesNotListenUntilAsked)
{
    CallLog log;
    RecordingListener listener (log);
    // The set has a listener but no values yet; fromXml creates them, taking names and ids from
    // the text.
    CParamSet preset (&listener);
    CParamSet source ((CParamSetListener*) nullptr);
    buildParamSetPlain (source, kLibraryNotifyTable);
    ASSERT_EQ (preset.fromXml (textOf (source)).m_code, 0);
    ASSERT_EQ (preset.getNumValues(), 2);
    EXPECT_EQ (preset.getParam (1)->NameLong, "Remote Calling");

    preset.getParam (0)->setValue (1);
    pumpMessageLoop (kQuietMs);
    EXPECT_TRUE (log.calls.empty());

    preset.listenToValues();
    // The content is 1 by now, so going back to 0 is a real change and gives the one report
    // expected.
    preset.getParam (0)->setValue (0);
    EXPECT_TRUE (pumpUntil ([&] { return log.calls.size() == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Text form: reading rules

TEST (ParamSetXml, ReadingRules)
{
    // Carries 42 while the set under test starts at 1, so the final content tells whether the
    // document's value was taken.
    const char* intValue = "<Id>0</Id><NameLong>A</NameLong><NameShort>a</NameShort><Value>42</Value><Type>int</Type>";
    struct Case
    {
        const char* what;
        juce::String doc;
        const char* setProcessorName; // the set's name before reading ("" for none)
        int code;
        // Reading is not undone on failure. The name stays "before" only when there is no root to
        // read; an unknown type or a refused processor name also gives code 3, but by then the
        // name is already "Doc".
        const char* nameAfter;
        // A root called ParamSet fills an empty processor name but leaves "Mine" alone, while
        // another root name, such as Preset, replaces it. The document's ProcessorName element is
        // not taken over; it only matters for the refusal. Rows with code 3 are not compared on
        // this column.
        const char* processorNameAfter;
        bool valueTaken;
    } cases[] = {
        { "matching count", docWith ({ intValue }), "", 0, "Doc", "ParamSet", true },
        { "no root", "not xml at all", "", 3, "before", "", false },
        { "empty text", "", "", 3, "before", "", false },
        { "count differs", docWith ({ intValue, intValue }), "", 0, "Doc", "ParamSet", false },
        { "root name becomes processor name", docWith ({ intValue }).replace ("ParamSet", "Preset"), "Mine", 0, "Doc",
          "Preset", true },
        { "document processor name ignored", docWith ({ intValue }, "<ProcessorName>Other</ProcessorName>"), "Mine", 0,
          "Doc", "Mine", true },
        { "EQ Presets refused by ParamSet", docWith ({ intValue }, "<ProcessorName>EQ Presets</ProcessorName>"),
          "ParamSet", 3, "Doc", "ParamSet", false },
        { "exact comparison", docWith ({ intValue }, "<ProcessorName>eq presets</ProcessorName>"), "ParamSet", 0, "Doc",
          "ParamSet", true },
        { "EQ Presets into another set", docWith ({ intValue }, "<ProcessorName>EQ Presets</ProcessorName>"), "Mine", 0,
          "Doc", "Mine", true },
        { "capital type", docWith ({ "<Id>0</Id><Value>42</Value><Type>Int</Type>" }), "", 3, "Doc", "ParamSet",
          false },
        { "no type", docWith ({ "<Id>0</Id><Value>42</Value>" }), "", 3, "Doc", "ParamSet", false },
        { "element names in any case", docWith ({ "<id>0</id><value>42</value><type>int</type>" }), "", 0, "Doc",
          "ParamSet", true },
    };
    for (const auto& c : cases)
    {
        CParamSet set ((CParamSetListener*) nullptr);
        set.setProcessorName (c.setProcessorName);
        set.Name = "before";
        auto value = std::make_unique<CParamValue> (0, "A", "a");
        value->setValue (1);
        set.addValue (std::move (value));

        EXPECT_EQ (set.fromXml (c.doc).m_code, c.code) << c.what;
        EXPECT_EQ (set.Name, c.nameAfter) << c.what;
        if (c.code == 0)
        {
            EXPECT_EQ (set.getProcessorName(), c.processorNameAfter) << c.what;
        }
        // A document with two values for a set of one still answers 0 and still sets the name, yet
        // leaves the content at 1. A caller cannot tell from the code that the values were
        // skipped.
        EXPECT_EQ ((int) set.getParam (0)->getValue(), c.valueTaken ? 42 : 1) << c.what;
        EXPECT_EQ (set.getNumValues(), 1) << c.what;
    }
}

TEST (ParamSetXml, ValueReadingRules)
{
    // A bool is true only for "true" in either case or for "1"; "yes" and "2" read as false and
    // are no error. An int takes the leading digits, so "12abc" gives 12 and "abc" gives 0. Only
    // the type decides between code 0 and code 3.
    struct Case
    {
        const char* inner;
        int code;
        juce::var expected; // void: the content stays 77
    } cases[] = {
        { "<Value>TRUE</Value><Type>bool</Type>", 0, true },
        { "<Value>true</Value><Type>bool</Type>", 0, true },
        { "<Value>1</Value><Type>bool</Type>", 0, true },
        { "<Value>yes</Value><Type>bool</Type>", 0, false },
        { "<Value>2</Value><Type>bool</Type>", 0, false },
        { "<Value>12abc</Value><Type>int</Type>", 0, 12 },
        { "<Value>abc</Value><Type>int</Type>", 0, 0 },
        { "<Value>-5000000000</Value><Type>int64</Type>", 0, (juce::int64) -5000000000LL },
        { "<Value>2.5</Value><Type>double</Type>", 0, 2.5 },
        { "<Value>1e-4294967295</Value><Type>double</Type>", 0, 0.0 },
        { "<Value>-2e-4294967297</Value><Type>double</Type>", 0, 0.0 },
        { "<Value> a b </Value><Type>string</Type>", 0, " a b " },
        { "<Type>int</Type>", 0, juce::var() },
        { "<Value>5</Value><Type>float</Type>", 3, juce::var() },
        { "<Value>5</Value><Type></Type>", 3, juce::var() },
        { "<Value>5</Value>", 3, juce::var() },
    };
    // The two huge negative exponents do not fit 32 bits. Cut down to that size, -4294967295 would
    // become 1 and the first would read as 10, while -4294967297 would become -1 and the second
    // would read as -0.2; both must come out as zero.
    for (const auto& c : cases)
    {
        CParamValue value (9, "n", "s");
        // No row produces 77, so finding it afterwards means the content was left alone. That
        // holds for a refused type and also for a good type without a Value element, which still
        // answers 0.
        value.setValue (77);
        EXPECT_EQ (value.fromXml (juce::String ("<ParamValue>") + c.inner + "</ParamValue>").m_code, c.code) << c.inner;
        if (c.expected.isVoid())
            EXPECT_TRUE (value.getValue().equalsWithSameType (77)) << c.inner;
        else
            EXPECT_TRUE (value.getValue().equalsWithSameType (c.expected)) << c.inner << " got " << value.toString();
        EXPECT_EQ (value.Id, 9) << "no Id element leaves the Id";
    }
    CParamValue value;
    // An Id element that is present but empty does change the Id, unlike a missing one, which left
    // the 9 in the loop above.
    EXPECT_EQ (value.fromXml ("<ParamValue><Id></Id><Value>1</Value><Type>int</Type></ParamValue>").m_code, 0);
    EXPECT_EQ (value.Id, -1) << "an Id element without text reads as -1";
    EXPECT_EQ (value.fromXml ("broken").m_code, 3);
}

// A value an empty set makes from an element with a Type but no Value used to stay without
// content, and so without type: the set then wrote a text that no reader accepts.
TEST (ParamSetXml, ANewValueWithoutContentTakesItsTypesEmptyContent)
{
    struct Case
    {
        const char* type;
        juce::var expected;
    } cases[] = { { "int", 0 }, { "int64", (juce::int64) 0 }, { "bool", false }, { "double", 0.0 }, { "string", "" } };
    for (const auto& c : cases)
    {
        CParamSet set (static_cast<CParamSetListener*> (nullptr));
        // Valu0 is not taken for a Value element, and the end tag that does not match it is no
        // reason to refuse the document. What remains is a known type with no content.
        ASSERT_EQ (set.fromXml (juce::String ("<ParamSet><ParamValue><Id>0</Id><Valu0>20</Value><Type>") + c.type +
                                "</Type></ParamValue></ParamSet>")
                       .m_code,
                   0)
            << c.type;
        ASSERT_EQ (set.getNumValues(), 1);
        EXPECT_TRUE (set.getParam (0)->getValue().equalsWithSameType (c.expected)) << c.type;

        juce::String written;
        set.toXml (written);
        CParamSet again (static_cast<CParamSetListener*> (nullptr));
        // The second reading is the real proof: it succeeds only if the first set wrote a type
        // that the reader knows.
        EXPECT_EQ (again.fromXml (written).m_code, 0) << written;
        ASSERT_EQ (again.getNumValues(), 1);
        EXPECT_TRUE (again.getParam (0)->getValue().equalsWithSameType (c.expected)) << c.type;
    }
}

TEST (ParamSetXml, AFailedValueKeepsTheSetsValuesInPlace)
{
    const char* good = "<Id>0</Id><Value>5</Value><Type>int</Type>";
    const char* bad = "<Id>1</Id><Value>5</Value><Type>nonsense</Type>";
    // The bad value sits between two good ones, so the test shows what happens both before and
    // after the failure.
    const auto doc = docWith ({ good, bad, good });

    // a built set: values before the failure are read, the rest stay, nothing is removed
    CParamSet built ((CParamSetListener*) nullptr);
    // The last argument gives a set of three values, matching the three in the document; with
    // another count the values would be skipped and the bad type would not decide the result.
    buildParamSetPlain (built, kFilePlayerParamTable, 3);
    auto* first = built.getParam (0);
    EXPECT_EQ (built.fromXml (doc).m_code, 3);
    ASSERT_EQ (built.getNumValues(), 3);
    // Contents are written into the existing value objects, so a pointer taken earlier from
    // getParam stays good even when reading fails partway.
    EXPECT_EQ (built.getParam (0), first);
    EXPECT_EQ ((int) built.getParam (0)->getValue(), 5);
    EXPECT_EQ ((int) built.getParam (1)->getValue(), 0);
    // The third value in the document is well formed, but reading stopped at the second, so this
    // one keeps its 0.
    EXPECT_EQ ((int) built.getParam (2)->getValue(), 0);

    // an empty set stays empty
    CParamSet empty ((CParamSetListener*) nullptr);
    EXPECT_EQ (empty.fromXml (doc).m_code, 3);
    // Unlike the built set, an empty one takes all or nothing: even the good first value is
    // dropped when a later one fails.
    EXPECT_EQ (empty.getNumValues(), 0);

    // a value without an Id element takes its position
    CParamSet filled ((CParamSetListener*) nullptr);
    ASSERT_EQ (
        filled.fromXml (docWith ({ "<Value>1</Value><Type>int</Type>", "<Value>2</Value><Type>int</Type>" })).m_code,
        0);
    // Inside a set that creates its values, a missing Id becomes the position, here 1 for the
    // second value. A single value read on its own keeps the Id it had.
    EXPECT_EQ (filled.getParam (1)->Id, 1);
}

// ---------------------------------------------------------------------------------------------
// Copying

TEST (ParamSetCopy, CopyFromAndCopyTo)
{
    auto source = makeTypedSet();
    source->Name = "src";
    source->Category = "cat";
    source->setProcessorName ("proc");

    // fewer values than the source: nothing copied, names taken
    CParamSet small ((CParamSetListener*) nullptr);
    buildParamSetPlain (small, kLibraryNotifyTable);
    // False speaks of the values only. The name, category and processor name have been taken over
    // by then, so a failed copy still changes the target.
    EXPECT_FALSE (small.copyFrom (source.get()));
    EXPECT_EQ ((int) small.getParam (0)->getValue(), 0);
    EXPECT_EQ (small.Name, "src");
    EXPECT_EQ (small.getProcessorName(), "proc");
    EXPECT_EQ (small.Category, "cat");

    // more values: the first positions take the source's identities and contents
    CParamSet large ((CParamSetListener*) nullptr);
    buildParamSetPlain (large, kFilePlayerParamTable);
    ASSERT_TRUE (large.copyFrom (source.get()));
    for (int i = 0; i < source->getNumValues(); ++i)
    {
        // Ids and names move along with the contents, so after the copy the first five positions
        // describe the source's parameters and no longer the table's.
        EXPECT_EQ (large.getParam (i)->Id, source->getParam (i)->Id);
        EXPECT_EQ (large.getParam (i)->NameLong, source->getParam (i)->NameLong);
        EXPECT_TRUE (large.getParam (i)->getValue().equalsWithSameType (source->getParam (i)->getValue()));
    }
    // Position 5 is the first one past the five values of the source.
    EXPECT_EQ (large.getParam (5)->NameLong, "Current File") << "further values stay";

    // copyTo: only into a set with no more values than this one; only Name is taken
    CParamSet target ((CParamSetListener*) nullptr);
    buildParamSetPlain (target, kLibraryNotifyTable);
    target.Category = "keep";
    // The size rule runs the other way from copyFrom, which refuses a target with fewer values
    // than its source. Here the target has two values and the source five, so the first two
    // contents are copied.
    ASSERT_TRUE (source->copyTo (&target));
    EXPECT_EQ (target.Name, "src");
    EXPECT_EQ (target.Category, "keep");
    // This is the first content of the typed set, the int 7.
    EXPECT_EQ ((int) target.getParam (0)->getValue(), 7);
    // Two values cannot fill the larger set, so copyTo refuses.
    EXPECT_FALSE (small.copyTo (&large));
    EXPECT_FALSE (small.copyFrom (nullptr));
}

// ---------------------------------------------------------------------------------------------
// Preset files

TEST (ParamSetFile, PresetFileRoundTrip)
{
    const auto folder = harbell::test::makeTempFolder ("presets");
    const auto path = folder.getChildFile ("Warm & <Cosy> \xF0\x9F\x8E\xB5.ke2").getFullPathName();

    TestProcessor eq (kEQParamTable, true);
    auto& set = *eq.getParamSet();
    // Quotes, an emoji and a literal entity in one name, so both the escaping and the encoding
    // have to hold through a real file.
    set.Name = juce::String::fromUTF8 ("Warm & <Cosy> \"\xF0\x9F\x8E\xB5\" &lt;");
    set.Category = "EQ Presets";
    set.getParam (7)->setValue (1500.25);
    set.getParam (21)->setValue (3);
    ASSERT_TRUE (set.saveToFile (path));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (juce::File (path).loadFileAsData (bytes));
    const auto expected = textOf (set);
    // Equal byte counts rule out a byte-order mark, a closing zero and an added line end alike.
    EXPECT_EQ (bytes.getSize(), expected.getNumBytesAsUTF8()) << "UTF-8 without a byte-order mark";
    EXPECT_EQ (bytes.toString(), expected);

    CParamSet preset ((CParamSetListener*) nullptr);
    ASSERT_TRUE (preset.loadFromFile (path));
    EXPECT_EQ (preset.Name, set.Name);
    // The empty set creates all its values from the file, so the count is that of the EQ table.
    EXPECT_EQ (preset.getNumValues(), 24);
    EXPECT_EQ ((double) preset.getParam (7)->getValue(), 1500.25);
    EXPECT_EQ ((int) preset.getParam (21)->getValue(), 3);

    // saving again replaces the file
    set.Name = "Second";
    ASSERT_TRUE (set.saveToFile (path));
    CParamSet again ((CParamSetListener*) nullptr);
    ASSERT_TRUE (again.loadFromFile (path));
    EXPECT_EQ (again.Name, "Second");
    // The folder was made fresh for this test, so the single file in it must be the preset that
    // was saved twice.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1) << "no temporary file left";
}

TEST (ParamSetFile, MissingAndRefusedFiles)
{
    const auto folder = harbell::test::makeTempFolder ("presets");
    CParamSet set ((CParamSetListener*) nullptr);
    EXPECT_FALSE (set.loadFromFile (folder.getChildFile ("missing.ke2").getFullPathName()));
    // Saving does not create missing parent folders; it answers false.
    EXPECT_FALSE (set.saveToFile (folder.getChildFile ("no/such/folder/x.ke2").getFullPathName()));

    const auto junk = folder.getChildFile ("junk.ke2");
    junk.replaceWithText ("this is not a preset");
    // True means that the file could be read, not that it held a preset. A caller who needs to
    // know has to look at what the set contains, here still no values.
    EXPECT_TRUE (set.loadFromFile (junk.getFullPathName())) << "a readable file answers true";
    EXPECT_EQ (set.getNumValues(), 0);
}
