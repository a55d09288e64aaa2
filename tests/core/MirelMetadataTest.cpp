/*
 * Checks how CMirelMetadata limits its type, writes itself as XML, reads that back and copies
 * itself. The round trip runs through wrapped(), which adds the root element that toXml leaves out
 * and fromXml looks for. The awkward strings come from hostileTexts, and two of them are later
 * looked up by their position in that list.
 */
#include "HostileTexts.h"
#include "core/CMirelMetadata.h"

#include <gtest/gtest.h>

namespace
{
juce::String wrapped (const CMirelMetadata& record)
{
    juce::String text;
    record.toXml (text);
    return "<CMirelMetadata>" + text + "</CMirelMetadata>";
}
} // namespace

TEST (CMirelMetadata, SetTypeAcceptsZeroToSeven)
{
    struct Case
    {
        int value;
        bool accepted;
    } cases[] = { { 0, true }, { 7, true }, { 6, true }, { 8, false }, { -1, false }, { 1000, false } };
    for (const auto& c : cases)
    {
        CMirelMetadata record;
        // 3 is within the range and is none of the values tried, so a refused call shows as a type
        // that is still 3.
        record.setType (3);
        EXPECT_EQ (record.setType (c.value), c.accepted) << c.value;
        EXPECT_EQ (record.getType(), c.accepted ? c.value : 3) << c.value;
    }
}

TEST (CMirelMetadata, XmlFormMatchesTheWrittenLayout)
{
    CMirelMetadata record;
    record.setType (1);
    record.addPair ("Artist", "A & B");
    // toXml appends to the string it is given, so text already there must survive.
    juce::String out = "prefix";
    EXPECT_TRUE (record.toXml (out));
    EXPECT_EQ (out, "prefix<Type>1</Type><CMirelNameValuePair><Name>Artist</Name><Value>A &amp; B</Value>"
                    "</CMirelNameValuePair>");
}

TEST (CMirelMetadata, HostileNamesAndValuesRoundTripUnchanged)
{
    CMirelMetadata record;
    record.setType (6);
    // The prefix makes each value differ from its name, so a reader that swapped the two would be
    // caught.
    for (const auto& text : harbell::test::hostileTexts())
        record.addPair (text, "v:" + text);

    CMirelMetadata read;
    EXPECT_TRUE (read.fromXml (wrapped (record)));
    EXPECT_EQ (read.getType(), 6);
    ASSERT_EQ (read.m_pairs.size(), record.m_pairs.size());
    for (size_t i = 0; i < record.m_pairs.size(); ++i)
    {
        EXPECT_EQ (read.m_pairs[i]->m_name, record.m_pairs[i]->m_name) << i;
        EXPECT_EQ (read.m_pairs[i]->m_value, record.m_pairs[i]->m_value) << i;
    }

    // Saving and loading again changes nothing: the reader decodes exactly once.
    CMirelMetadata again;
    again.fromXml (wrapped (read));
    ASSERT_EQ (again.m_pairs.size(), record.m_pairs.size());
    // Positions 4 and 5 of hostileTexts hold entity-like text. One decoding too many would turn
    // "&amp;lt;" into "&lt;" and "&lt; literally" into "< literally".
    EXPECT_EQ (again.m_pairs[4]->m_name, "&lt; literally");
    EXPECT_EQ (again.m_pairs[5]->m_name, "&amp;lt;");
}

TEST (CMirelMetadata, ReaderReplacesPairsAndToleratesOtherDocuments)
{
    struct Case
    {
        const char* text;
        int type;
        size_t pairs;
    } cases[] = {
        { "<CMirelMetadata><Type>12</Type></CMirelMetadata>", 12, 0 }, // no range test on reading
        { "<Other><Type>2</Type><CMirelNameValuePair/></Other>", 5, 0 },
        { "not xml", 5, 0 },
        { "", 5, 0 },
        { "<CMirelMetadata><CMirelNameValuePair><Name>n</Name></CMirelNameValuePair></CMirelMetadata>", 5, 1 },
    };
    for (const auto& c : cases)
    {
        CMirelMetadata record;
        record.setType (5);
        record.addPair ("old", "pair");
        // The answer is true even for text that is not XML, so it does not tell whether a record
        // was found. The old pair is gone in each case, while the type 5 stays unless a Type is
        // read.
        EXPECT_TRUE (record.fromXml (c.text)) << c.text;
        EXPECT_EQ (record.getType(), c.type) << c.text;
        EXPECT_EQ (record.m_pairs.size(), c.pairs) << c.text;
    }

    CMirelMetadata missingValue;
    missingValue.fromXml (cases[4].text);
    EXPECT_EQ (missingValue.m_pairs[0]->m_name, "n");
    EXPECT_TRUE (missingValue.m_pairs[0]->m_value.isEmpty());
}

TEST (CMirelMetadata, CopyFromReplacesPairsWithIndependentCopies)
{
    CMirelMetadata source;
    source.setType (4);
    source.addPair ("Title", "One");
    source.addPair ("Year", "1999");

    CMirelMetadata copy;
    copy.addPair ("stale", "x");
    EXPECT_TRUE (copy.copyFrom (&source));
    EXPECT_EQ (copy.getType(), 4);
    ASSERT_EQ (copy.m_pairs.size(), 2u);
    // The pointers must differ: each record has pair objects of its own, so the later change to
    // the source cannot reach the copy.
    EXPECT_NE (copy.m_pairs[0], source.m_pairs[0]);
    source.m_pairs[0]->m_value = "changed";
    EXPECT_EQ (copy.m_pairs[0]->m_value, "One");
    EXPECT_EQ (copy.m_pairs[1]->m_name, "Year");

    // Copying a record onto itself must not clear the pairs before they have been read.
    EXPECT_TRUE (copy.copyFrom (&copy));
    EXPECT_EQ (copy.m_pairs.size(), 2u);

    // A null source is answered with false, yet the pairs held before are removed all the same.
    EXPECT_FALSE (copy.copyFrom (nullptr));
    EXPECT_TRUE (copy.m_pairs.empty());
}
