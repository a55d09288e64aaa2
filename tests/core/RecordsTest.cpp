/*
 * Checks the small records and text helpers: error codes, login credentials, metadata pairs,
 * Base64 and string conversion. The record tests write an object to XML, read it into a fresh one
 * and compare the fields, using texts full of markup characters. Others pin down which fields a
 * copy takes and what is left in the target when the input is refused.
 */
#include "core/CLoginCredentials.h"
#include "core/CMetadataSet.h"
#include "core/CMirelError.h"
#include "core/StringHelpers.h"

#include <gtest/gtest.h>

TEST (CMirelError, CodesAndAssignment)
{
    CMirelError e;
    EXPECT_EQ (e.m_code, 0);
    EXPECT_TRUE (e.ok());
    // The result is true for 4 as well, so it must not be read as ok().
    EXPECT_TRUE (e.setCode (4));
    CMirelError copy;
    copy = e;
    EXPECT_EQ (copy.m_code, 4);
    copy = 3;
    EXPECT_EQ (copy.getCode(), 3);
    EXPECT_FALSE (copy.ok());
}

TEST (CLoginCredentials, XmlFormCarriesUserPasswordAndServiceOnly)
{
    CLoginCredentials original;
    original.setUser ("ann & <bob>");
    original.setPassword ("p\"w'd");
    original.setService ("tavo");
    original.setUid ("42");
    original.setToken ("tok");
    original.setUauth ("digest");

    juce::String xml;
    ASSERT_TRUE (original.toXml (xml));

    CLoginCredentials read;
    EXPECT_TRUE (read.fromXml (xml));
    EXPECT_EQ (read.getUser(), original.getUser());
    EXPECT_EQ (read.getPassword(), original.getPassword());
    EXPECT_EQ (read.getService(), "tavo");
    // These three were set on the original but are not part of the XML, so the fresh object keeps
    // them empty.
    EXPECT_TRUE (read.getUid().isEmpty());
    EXPECT_TRUE (read.getToken().isEmpty());
    EXPECT_TRUE (read.getUauth().isEmpty());

    CLoginCredentials partial;
    partial.setService ("kept");
    // Only the user is present, so the result is false, yet that field has been taken and the
    // absent service keeps its old content. False does not mean untouched.
    EXPECT_FALSE (partial.fromXml ("<X><m_user>u</m_user></X>"));
    EXPECT_EQ (partial.getUser(), "u");
    EXPECT_EQ (partial.getService(), "kept");
    EXPECT_TRUE (partial.fromXml ("not xml at all"));
}

TEST (CLoginCredentials, CopiesTakeTheirFields)
{
    CLoginCredentials from ("u", "p");
    from.setUid ("id");
    from.setToken ("t");
    from.setUauth ("a");
    from.setService ("svc");

    CLoginCredentials to;
    to.setService ("mine");
    to.copyFrom (from);
    // Joining the fields checks all five at once: "u", "p", "id", "t" and "a" give "upidta". The
    // service is not copied, so "mine" stays.
    EXPECT_EQ (to.getUser() + to.getPassword() + to.getUid() + to.getToken() + to.getUauth(), "upidta");
    EXPECT_EQ (to.getService(), "mine");

    CLoginCredentials up;
    up.setUserAndPassword (from);
    EXPECT_EQ (up.getUser() + up.getPassword(), "up");
    EXPECT_TRUE (up.getUid().isEmpty());
}

TEST (CMetadataSet, XmlRoundTripInsideItsElementKeepsHostileTexts)
{
    CMetadataSet set;
    ASSERT_TRUE (set.setType (3));
    // The second name holds an entity as literal text. Its ampersand has to be escaped on writing,
    // or it would be read back as "<".
    const juce::String names[] = { "Title", "&lt; literal", juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5 note") };
    const juce::String values[] = { "a<b & \"c\"", "x", "'y'" };
    for (int i = 0; i < 3; ++i)
        set.m_pairs.push_back (new CNameValuePair (names[i], values[i]));

    juce::String body;
    ASSERT_TRUE (set.toXml (body));

    CMetadataSet read;
    // toXml() writes the content without an enclosing element, while fromXml() looks for one by
    // name, so the test adds it.
    EXPECT_TRUE (read.fromXml ("<CMetadataSet>" + body + "</CMetadataSet>"));
    EXPECT_EQ (read.Type, 3);
    ASSERT_EQ (read.m_pairs.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (read.m_pairs[(size_t) i]->Name, names[i]);
        EXPECT_EQ (read.m_pairs[(size_t) i]->Value, values[i]);
    }

    // Saved and loaded again: nothing drifts.
    juce::String again;
    read.toXml (again);
    EXPECT_EQ (again, body);

    CMetadataSet other;
    // Under another element name the same content yields no pairs.
    EXPECT_TRUE (other.fromXml ("<Other>" + body + "</Other>"));
    EXPECT_TRUE (other.m_pairs.empty());
}

TEST (CMetadataSet, TypeRangeAndCopy)
{
    CMetadataSet set;
    ASSERT_TRUE (set.setType (2));
    // A refused type leaves the earlier one in place, so Type is still 2 afterwards.
    EXPECT_FALSE (set.setType (5));
    EXPECT_FALSE (set.setType (-1));
    EXPECT_EQ (set.Type, 2);

    set.m_pairs.push_back (new CNameValuePair ("art", std::vector<juce::uint8>{ 1, 2, 3 }));
    set.m_pairs.push_back (new CNameValuePair ("n", "v"));
    CMetadataSet copy;
    // Shows that a copy replaces the target's pairs and does not append: two remain, not three.
    copy.m_pairs.push_back (new CNameValuePair ("old", "gone"));
    ASSERT_TRUE (copy.copyFrom (&set));
    EXPECT_EQ (copy.Type, 2);
    ASSERT_EQ (copy.m_pairs.size(), 2u);
    EXPECT_EQ (copy.m_pairs[0]->Name, "art");
    // The copy takes the pair's name but not its bytes.
    EXPECT_TRUE (copy.m_pairs[0]->m_data.empty());
    EXPECT_EQ (copy.m_pairs[1]->Value, "v");

    // A null source is reported as false, but the target is emptied all the same.
    EXPECT_FALSE (copy.copyFrom (nullptr));
    EXPECT_TRUE (copy.m_pairs.empty());
}

TEST (StringHelpers, Base64MatchesRfc4648Vectors)
{
    // The lengths cover each padding case: one byte left over gives "==", two give "=", none gives
    // no padding. The last entry passes its length, as its leading zero byte would otherwise end
    // the string.
    const std::pair<std::string, std::string> vectors[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
        { std::string ("\0\xff\x10", 3), "AP8Q" },
    };
    for (const auto& [plain, encoded] : vectors)
    {
        EXPECT_EQ (base64Encode (plain), encoded);
        EXPECT_EQ (base64Decode (encoded), plain);
    }
    // A length that is not a multiple of four, a foreign character and bare padding. The valid
    // group "Zm9v" before the foreign character is not returned either.
    for (const char* bad : { "Zm9", "Zm9v!A==", "====" })
        EXPECT_EQ (base64Decode (bad), "") << bad;
}

TEST (StringHelpers, TextFunctions)
{
    const juce::String text = juce::String::fromUTF8 ("h\xc3\xa9llo \xf0\x9f\x8e\xb5");
    EXPECT_EQ (fromBase64 (toBase64 (text)), text);
    EXPECT_EQ (fromBase64 ("***"), "");
    EXPECT_EQ (toStdString (text), std::string ("h\xc3\xa9llo \xf0\x9f\x8e\xb5"));

    std::string s = "aaa";
    replaceAll (s, "a", "aa"); // must terminate and replace each original occurrence once
    EXPECT_EQ (s, "aaaaaa");
    juce::String j = "a-b-c";
    replaceAll (j, "-", "+");
    EXPECT_EQ (j, "a+b+c");
    EXPECT_EQ (escapeSpaces ("a b  c"), "a\\ b\\ \\ c");

    std::wstring wide = L"untouched";
    // Null leaves the target alone, whereas the malformed bytes further down empty it.
    utf8ToWide (wide, nullptr);
    EXPECT_EQ (wide, L"untouched");
    utf8ToWide (wide, "\xc3\xa9\xf0\x9f\x8e\xb5");
    // Expects one wchar_t per character, which needs the 32-bit wchar_t of Linux; 0x1f3b5 does not
    // fit in 16 bits.
    EXPECT_EQ (wide, std::wstring ({ (wchar_t) 0xe9, (wchar_t) 0x1f3b5 }));
    // 0xc3 starts a two-byte sequence, but 0x28 is not a continuation byte.
    utf8ToWide (wide, "\xc3\x28");
    EXPECT_TRUE (wide.empty());
}
