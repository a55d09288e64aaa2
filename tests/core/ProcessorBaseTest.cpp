/*
 * Checks the processor and editor base classes through the recording doubles: the numbered
 * parameter calls, the notifications after a change, and saving and loading state. A test builds a
 * processor from a table, changes values through setParameter() or directly in the set, and reads
 * them back. Notifications come through the message loop, so a test has to pump it before it looks
 * at the log. State tests load a block into a second processor and read the outcome from
 * lastStateResult.
 */
#include "ParamTestSupport.h"

#include "core/ParamTables.h"

#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

using namespace paramtest;
using harbell::test::pumpMessageLoop;
using harbell::test::pumpUntil;

namespace
{
// Goes by position, while setParameter() goes by Id. Using 8 for both below works because that
// row's Id equals its position.
juce::String typeOf (CParamSet& set, int index)
{
    return CParamValue::typeName (set.getParam (index)->getValue());
}

/** Every value of two sets: same Id, names and content of the same type. */
void expectSameValues (CParamSet& a, CParamSet& b, const char* what)
{
    // ASSERT leaves only this helper, which keeps the loop from indexing past the shorter set; the
    // calling test carries on.
    ASSERT_EQ (a.getNumValues(), b.getNumValues()) << what;
    for (int i = 0; i < a.getNumValues(); ++i)
    {
        auto* x = a.getParam (i);
        auto* y = b.getParam (i);
        EXPECT_EQ (x->Id, y->Id) << what << " #" << i;
        EXPECT_EQ (x->NameLong, y->NameLong) << what << " #" << i;
        EXPECT_EQ (x->NameShort, y->NameShort) << what << " #" << i;
        // A plain comparison of vars treats int 4 and double 4.0 as equal, so a type lost on the
        // way would go unnoticed.
        EXPECT_TRUE (x->getValue().equalsWithSameType (y->getValue()))
            << what << " #" << i << ": " << x->toString() << " vs " << y->toString();
    }
}
} // namespace

TEST (CMirelProcessor, ParameterInterfaceAnswersFromTheSet)
{
    TestProcessor eq (kEQParamTable, true);
    ASSERT_EQ (eq.getNumParameters(), 24);
    for (int k = 0; k < 24; ++k)
    {
        const auto& row = kEQParamTable[k];
        EXPECT_EQ (eq.getParameterName (k), row.nameLong) << k;
        // getParameter() returns a float, so the default is narrowed the same way before
        // comparing.
        EXPECT_EQ (eq.getParameter (k), (float) (double) row.defaultValue) << k;
        // The text is compared as a double, so it may not be rounded through the float that
        // getParameter() gives.
        EXPECT_EQ (eq.getParameterText (k).getDoubleValue(), (double) row.defaultValue) << k;
    }
    // Compared as text, because the numeric check above would also accept "1.0".
    EXPECT_EQ (eq.getParameterText (22), "1");
    // One below the first, one past the last (24 rows are 0 to 23) and one far outside.
    for (int outside : { -1, 24, 1000 })
    {
        EXPECT_EQ (eq.getParameterName (outside), "") << outside;
        EXPECT_EQ (eq.getParameter (outside), 0.0f) << outside;
        EXPECT_EQ (eq.getParameterText (outside), "") << outside;
        eq.setParameter (outside, 1.0f); // matches nothing, changes nothing
    }
    // Still -1 after the writes of 1.0 above, and returned as it is, not limited to the range 0 to
    // 1.
    EXPECT_EQ (eq.getParameter (21), -1.0f);

    // Without a set the same calls must give the empty answers, and the write must return quietly.
    TestProcessor none;
    EXPECT_EQ (none.getNumParameters(), 0);
    EXPECT_EQ (none.getParameterName (0), "");
    EXPECT_EQ (none.getParameter (0), 0.0f);
    EXPECT_EQ (none.getParameterText (0), "");
    none.setParameter (0, 1.0f);
}

TEST (CMirelProcessor, NamesGoByPositionValuesByIdLastMatchWinning)
{
    // Rows whose Ids do not follow their positions show which question goes by what.
    const ParamDescriptor rows[] = {
        { 2, "first", "first", 10, 0, 0 },
        { 0, "second", "second", 20, 0, 0 },
        { 0, "third", "third", 30, 0, 0 },
    };
    TestProcessor processor (rows, false);
    // Position 0 holds the row with Id 2, so the name is "first". The value for 0 is looked up by
    // Id: two rows have Id 0, and the later one gives 30.
    EXPECT_EQ (processor.getParameterName (0), "first");
    EXPECT_EQ (processor.getParameter (0), 30.0f);
    EXPECT_EQ (processor.getParameterText (0), "30");
    EXPECT_EQ (processor.getParameter (2), 10.0f);
    // Position 1 exists, but no row has Id 1, so the answer is 0.
    EXPECT_EQ (processor.getParameter (1), 0.0f);

    // A write reaches both rows with Id 0, at positions 1 and 2, though a read shows only the
    // last. The row at position 0 has Id 2 and keeps its 10.
    processor.setParameter (0, 0.5f);
    EXPECT_EQ ((double) processor.getParamSet()->getParam (1)->getValue(), 0.5);
    EXPECT_EQ ((double) processor.getParamSet()->getParam (2)->getValue(), 0.5);
    EXPECT_EQ ((int) processor.getParamSet()->getParam (0)->getValue(), 10);
}

TEST (CMirelProcessor, SetParameterWritesADoubleAndTheOwnerIsTold)
{
    CallLog log;
    TestProcessor player (kFilePlayerParamTable, false, &log);
    auto& set = *player.getParamSet();
    // The row starts as an int. Writing through setParameter() turns the content into a double,
    // and the type written to the XML follows it.
    EXPECT_EQ (typeOf (set, 8), "int");
    player.setParameter (8, 2.0f);
    EXPECT_EQ (typeOf (set, 8), "double");
    juce::String text;
    set.getParam (8)->toXml (text);
    EXPECT_TRUE (text.contains ("<Type>double</Type>")) << text;

    // ASSERT, since calls[0] is read next and the log stays empty if the loop never delivers.
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 1; }));
    EXPECT_EQ (log.calls[0].who, "owner");
    EXPECT_EQ (log.calls[0].id, 8);
    EXPECT_TRUE (log.calls[0].onMessageThread);
}

TEST (CMirelProcessor, ADeletedProcessorIsToldNothing)
{
    CallLog log;
    // Declared outside the block so that it outlives the processor it gets linked to.
    juce::Value control;
    {
        TestProcessor meter (kMeterParamTable, false, &log);
        meter.getParamSet()->linkValue (0, control);
        // Nothing pumps the loop before the block ends, so the processor is destroyed before this
        // change can be delivered through it.
        meter.setParameter (0, -6.0f);
    }
    control.setValue (-12.0);
    // Absence cannot be waited for with a condition, so the loop runs for a fixed span in which a
    // stray call would show up.
    pumpMessageLoop (100);
    EXPECT_TRUE (log.calls.empty());
}

TEST (CMirelProcessorEditor, ARegisteredEditorIsToldUntilItGoes)
{
    CallLog log;
    TestProcessor player (kFilePlayerParamTable, false, &log);
    auto& set = *player.getParamSet();
    {
        TestEditor editor (player, log);
        EXPECT_EQ (editor.getPanelMode(), 0);
        set.setEditor (&editor);
        set.getParam (5)->setValue (2);
        // One change gives two entries, the owner's at 0 and the editor's at 1, so the owner is
        // told first.
        ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 2; }));
        EXPECT_EQ (log.calls[1].who, "editor");
        EXPECT_EQ (log.calls[1].id, 5);
        EXPECT_TRUE (editor.createPanel (3));
        EXPECT_EQ (editor.getPanelMode(), 3);
    }
    // The editor unregistered itself: a later change reaches the owner only.
    EXPECT_EQ (set.getEditor(), nullptr);
    // Drops the two earlier entries so that the count below starts from zero.
    log.calls.clear();
    set.getParam (5)->setValue (3);
    ASSERT_TRUE (pumpUntil ([&] { return log.calls.size() == 1; }));
    // The wait above ends at the first entry; pumping on lets a late second one arrive before the
    // size is checked again.
    pumpMessageLoop (20);
    ASSERT_EQ (log.calls.size(), 1u);
    EXPECT_EQ (log.calls[0].who, "owner");
}

// ---------------------------------------------------------------------------------------------
// Saved state (memory block)

TEST (ProcessorState, StateRoundTripsByPosition)
{
    // Mixes markup characters, text that already looks like an entity, a four-byte UTF-8
    // character, a control character that XML 1.0 does not allow, a line break and trailing
    // blanks.
    const juce::String hostile =
        juce::String::fromUTF8 ("C:\\Filters\\R&D <new> \"room\" it's &lt; \xF0\x9F\x8E\xA7 \x01 \r\n   ");
    struct Case
    {
        const char* what;
        const ParamDescriptor* rows;
        std::size_t count;
        bool ranged;
        // Applied to the source only. The restored processor starts from the table's defaults, so
        // the changed values can only come from the state.
        std::function<void (CParamSet&)> change;
    } cases[] = {
        { "equaliser", kEQParamTable, 24, true,
          [] (CParamSet& s)
          {
              // Has more digits than a float can hold, so a state that went through float would
              // fail the comparison.
              s.getParam (7)->setValue (1234.5678901234567);
              s.getParam (21)->setValue (4);
              s.getParam (22)->setValue (0);
              s.Name = "Warm & <bright>";
          } },
        { "room correction", kGVLParamTable, 11, true,
          [&] (CParamSet& s)
          {
              s.getParam (1)->setValue (hostile);
              // JUCE's XML parser by default drops text that is only white space, so this value
              // needs more care than ordinary text.
              s.getParam (2)->setValue ("   ");
              s.getParam (6)->setValue (-19.75);
          } },
        { "headphone", kHPVXParamTable, 11, true, [&] (CParamSet& s) { s.getParam (4)->setValue (hostile); } },
        { "file player", kFilePlayerParamTable, 16, false,
          [] (CParamSet& s)
          {
              s.getParam (10)->setValue (352800.0);
              s.getParam (12)->setValue (true);
              s.getParam (14)->setValue (-3.5);
              // This is 2^32 - 1, too large for a 32-bit int, so both the value and its int64 type
              // must survive.
              s.getParam (2)->setValue ((juce::int64) 4294967295LL);
          } },
    };
    for (const auto& c : cases)
    {
        TestProcessor source (c.rows, c.count, c.ranged);
        c.change (*source.getParamSet());
        juce::MemoryBlock state;
        source.getStateInformation (state);
        // The first 8 bytes are the header, a magic number and a length of 4 bytes each; anything
        // beyond is the document.
        ASSERT_GT (state.getSize(), 8u) << c.what;

        CallLog log;
        TestProcessor restored (c.rows, c.count, c.ranged, &log);
        restored.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ (restored.lastStateResult.m_code, 0) << c.what;
        expectSameValues (*source.getParamSet(), *restored.getParamSet(), c.what);

        // The changed values reach the restored processor like any other change.
        EXPECT_TRUE (pumpUntil ([&] { return ! log.calls.empty(); })) << c.what;

        // The block is in JUCE's packed-XML layout: JUCE's own reader takes it too.
        const auto element = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (element, nullptr) << c.what;
        EXPECT_TRUE (element->hasTagName ("ParamSet"));
        // Each value is one child element and the set adds three more: 24 rows give 27, 11 give
        // 14.
        EXPECT_EQ (element->getNumChildElements(), 3 + (int) c.count);
    }
}

// The opposite direction to the round trip: JUCE lays out and packs the XML here, so the reader
// may not depend on the formatting of toXml().
TEST (ProcessorState, AStatePackedByJuceIsRead)
{
    TestProcessor source (kEQParamTable, true);
    source.getParamSet()->getParam (17)->setValue (9000.0);
    juce::String text;
    source.getParamSet()->toXml (text);
    juce::MemoryBlock state;
    juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (text), state);

    TestProcessor restored (kEQParamTable, true);
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (restored.lastStateResult.m_code, 0);
    EXPECT_EQ ((double) restored.getParamSet()->getParam (17)->getValue(), 9000.0);
}

TEST (ProcessorState, BadStatesLeaveTheValuesAlone)
{
    TestProcessor good (kEQParamTable, true);
    juce::MemoryBlock valid;
    good.getStateInformation (valid);

    juce::MemoryBlock wrongMagic (valid);
    // XOR with a non-zero number is sure to change the byte, whatever it was.
    static_cast<char*> (wrongMagic.getData())[0] ^= 0x5a;
    juce::MemoryBlock zeroLength (valid);
    // The second 32-bit word is the length of the document.
    static_cast<juce::uint32*> (zeroLength.getData())[1] = 0;
    // Keeps the 8 header bytes and 32 of the document, while the header still states the full
    // length.
    juce::MemoryBlock truncated (valid.getData(), 40);
    // Not UTF-8: building a string from it made JUCE's decoder read past the end of the block.
    juce::MemoryBlock notUtf8 (valid);
    // The byte 0xff occurs in no UTF-8 sequence.
    static_cast<unsigned char*> (notUtf8.getData())[notUtf8.getSize() - 3] = 0xff;

    TestProcessor meter (kMeterParamTable, false); // another count: values stay, code 0
    juce::MemoryBlock otherSet;
    meter.getStateInformation (otherSet);

    struct Case
    {
        const char* what;
        const juce::MemoryBlock* block;
        int code;
    } cases[] = {
        { "wrong magic", &wrongMagic, 3 },
        { "zero length", &zeroLength, 3 },
        { "truncated document", &truncated, 3 },
        { "text that is not UTF-8", &notUtf8, 3 },
        { "another processor's state", &otherSet, 0 },
    };
    for (const auto& c : cases)
    {
        TestProcessor target (kEQParamTable, true);
        // Set before the load, so a rejected state that was applied all the same could overwrite
        // it and be noticed.
        target.getParamSet()->getParam (3)->setValue (2.5);
        target.setStateInformation (c.block->getData(), (int) c.block->getSize());
        EXPECT_EQ (target.lastStateResult.m_code, c.code) << c.what;
        EXPECT_EQ ((double) target.getParamSet()->getParam (3)->getValue(), 2.5) << c.what;
        EXPECT_EQ (target.getParamSet()->getNumValues(), 24) << c.what;
    }
    TestProcessor target (kEQParamTable, true);
    target.setStateInformation (nullptr, 0);
    EXPECT_EQ (target.lastStateResult.m_code, 3);
    // The header alone, with no byte of the document behind it, is refused like no data at all.
    target.setStateInformation (valid.getData(), 8);
    EXPECT_EQ (target.lastStateResult.m_code, 3);
}
