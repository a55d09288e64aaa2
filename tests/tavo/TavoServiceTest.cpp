/*
 * Checks the Tavo client end to end against a scripted mock service, and its reply parsers on
 * their own. The request tests script a reply for a path, call the client, then compare the result
 * with the targets the mock recorded, so parameter order and encoding are pinned exactly. The
 * plain tests feed ids, raw bytes and JSON straight to the parsers. The chosen service and the
 * cancelled state are set through free functions and outlast a single call, so tests that change
 * them put them back at the end.
 */
#include "tavo/TavoService.h"
#include "TavoTestSupport.h"
#include "tavo/CTavoUser.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include "HarbellTestSupport.h"

#include <atomic>
#include <limits>
#include <thread>

using harbell::mocks::TavoServiceMock;
using namespace juce;

namespace
{
// The token ends in characters that have a meaning in a URL, so a token cut or decoded on its way
// out of the reply would not compare equal.
const char* const kTokenReply =
    R"({"Response":{"tokenValue":"TOKENSECRET&=+","qzCustomerAuth":{"uid":"4711"}},"status":"ok"})";

/** Every secret of the fixture and the user, as it would appear in a trace line. */
void expectNoSecret (const std::string& trace)
{
    // The password is looked for both raw and in its encoded form; the prefix "pa%20ss" is enough
    // to catch the whole encoded value.
    for (const char* secret :
         { "pa ss&w=rd", "pa%20ss", "TOKENSECRET", "CLIENTIDSECRET", "devkeysecret", "SALTSECRET" })
        EXPECT_EQ (trace.find (secret), std::string::npos) << "leaked " << secret << " in:\n" << trace;
}
} // namespace

using TavoRequestsTest = TavoServiceFixture;

TEST_F (TavoRequestsTest, TokenRequestSendsKeysInOrderEncodedAndKeepsSecretsOutOfTheTrace)
{
    // The user and password hold "+", "@", blank, "&" and "=". Unencoded, "&w=rd" would become a
    // parameter of its own, and "+" could be read as a blank.
    m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::json (kTokenReply) });
    CLoginCredentials credentials ("ann+b@x.org", "pa ss&w=rd");
    int code = -1;
    // The capture has to start before the call and be fetched before the checks, so that the trace
    // holds the request's output and nothing else.
    testing::internal::CaptureStderr();
    const auto token = getUserToken (credentials, code);
    const auto trace = testing::internal::GetCapturedStderr();

    EXPECT_EQ (token, "TOKENSECRET&=+");
    EXPECT_EQ (code, 0);
    EXPECT_EQ (credentials.getUid(), "4711");
    ASSERT_EQ (m_mock.targets().size(), 1u);
    EXPECT_EQ (m_mock.targets()[0], std::string ("/ld/secureApi.aspx?method=session.getUserToken&clientID=") +
                                        kClientId + "&developerKey=" + kDeveloperKey +
                                        "&user=ann%2Bb%40x.org&pw=pa%20ss%26w%3Drd");
    expectNoSecret (trace);
    EXPECT_NE (trace.find ("ann+b@x.org"), std::string::npos); // the user is shown
}

// A request that gets no answer must report the error code, return an empty token and leave the
// credentials as they were.
TEST_F (TavoRequestsTest, TokenRequestWithoutReplyIsErrorSeven)
{
    // The mock lives only to obtain a port number: its base ends in ":port", and when the block
    // closes nobody is expected to answer there.
    int port = 0;
    {
        TavoServiceMock gone;
        port = std::stoi (gone.base().substr (gone.base().rfind (':') + 1));
    }
    CAppSettings::getInstance()->setTavoSecureApiBase ("http://127.0.0.1:" + String (port));
    CLoginCredentials credentials ("ann", "pw");
    credentials.setUid ("12");
    // Starts at 0, the code of a successful request, so the check below fails unless the call
    // writes the error itself.
    int code = 0;
    EXPECT_TRUE (getUserToken (credentials, code).isEmpty());
    EXPECT_EQ (code, kTavoNoReplyError);
    EXPECT_EQ (credentials.getUid(), "12"); // nothing came, nothing replaced
}

// An empty body must still give a stream, with a total length of 0, so that callers can tell an
// empty answer from no answer, which would be a null stream.
TEST_F (TavoRequestsTest, AnEmptyReplyIsAnEmptyStreamAndAFullOneIsReadWhole)
{
    for (const std::string& body : { std::string(), std::string ("{\"status\":\"ok\"}") })
    {
        m_mock.script ("/ld/empty", { TavoServiceMock::withLength (body) });
        int status = 0;
        const auto stream = openTavoRequest (URL (String (m_mock.base()) + "/ld/empty"), 5000, status);
        ASSERT_NE (stream, nullptr) << body;
        EXPECT_EQ (status, 200);
        EXPECT_EQ (stream->getTotalLength(), (int64) body.size());
        EXPECT_EQ (stream->readEntireStreamAsString(), String (body));
    }
}

TEST_F (TavoRequestsTest, ACancelledRequestEndsAtOnceAndNoneIsSentUntilAllowed)
{
    // Requests stay refused after a cancel until allowTavoRequests is called, so the destructor
    // lifts the refusal when the test body ends; otherwise later tests could be refused too.
    struct AllowAfter
    {
        ~AllowAfter() { allowTavoRequests(); }
    } allowAfter;
    // A service that accepted the request and answers only after half a minute: far longer than
    // a cancel may take, and within the request's own time-out, so a request that waited it out
    // would get the token.
    auto slow = TavoServiceMock::json (kTokenReply);
    slow.delayMs = 30000;
    m_mock.script ("/ld/secureApi.aspx", { slow });
    // Written by the request thread and read here; -1 stands until getUserToken has returned
    // there.
    std::atomic<int> code{ -1 };
    std::thread request (
        [&]
        {
            CLoginCredentials credentials ("ann", "pw");
            int c = 0;
            getUserToken (credentials, c);
            code = c;
        });
    // The cancel must hit a request already under way. Cancelling before the mock has counted it
    // would only test the refusal of new requests, which is checked further down.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return m_mock.count ("/ld/secureApi.aspx") == 1; }));
    cancelTavoRequests();
    request.join();
    EXPECT_EQ (code.load(), kTavoNoReplyError);
    // The request hung up while the service still held its answer back.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return m_mock.clientLeftBeforeTheAnswer() == 1; }, 30000))
        << "the request waited for the service's answer";

    // Refused without being sent until requests are allowed again.
    CLoginCredentials credentials ("ann", "pw");
    int c = 0;
    EXPECT_TRUE (getUserToken (credentials, c).isEmpty());
    EXPECT_EQ (c, kTavoNoReplyError);
    // Still 1: the second call returned the same error as the cancelled one, but nothing reached
    // the service.
    EXPECT_EQ (m_mock.count ("/ld/secureApi.aspx"), 1);
}

// The order of the words matters. "Tavo" and "local" are unknown, so they must leave the preceding
// choice, "brakewell", in force; this also shows that the words are case-sensitive. "tavo" comes
// last, which leaves the /ld/ base selected.
TEST_F (TavoRequestsTest, EachFamilyUsesItsOwnBaseAndUnknownWordsChangeNothing)
{
    for (const char* family : { "marlo", "brakewell", "Tavo", "local", "tavo" })
    {
        selectTavoService (family);
        // All three bases answer with the same token, so a request sent to the wrong one still
        // succeeds and is caught by its target alone.
        m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::json (kTokenReply) });
        m_mock.script ("/marlo/secureApi.aspx", { TavoServiceMock::json (kTokenReply) });
        m_mock.script ("/brakewell/secureApi.aspx", { TavoServiceMock::json (kTokenReply) });
        CLoginCredentials credentials ("ann", "pw");
        int code = 0;
        EXPECT_EQ (getUserToken (credentials, code), "TOKENSECRET&=+") << family;
        const auto last = m_mock.targets().back();
        const String expected = String (family) == "marlo"       ? "/marlo/"
                                : String (family) == "brakewell" ? "/brakewell/"
                                                                 : "/brakewell/";
        // rfind with position 0 can match only at the start, so it works as a "starts with" test.
        if (String (family) == "tavo")
            EXPECT_EQ (last.rfind ("/ld/", 0), 0u);
        else
            EXPECT_EQ (last.rfind (expected.toStdString(), 0), 0u) << family << " " << last;
    }
}

TEST_F (TavoRequestsTest, ParseResponseFindsNestedAndDirectUid)
{
    EXPECT_EQ (parseTavoResponse (kTokenReply, "uid"), "4711");
    // Between a direct uid and one inside qzCustomerAuth, the later member decides. Here the
    // direct "2" replaces the nested "1"; in the next line qzCustomerAuth comes second and has no
    // uid, so the result is empty although "2" came before it.
    EXPECT_EQ (parseTavoResponse (R"({"Response":{"qzCustomerAuth":{"uid":"1"},"uid":"2"}})", "uid"), "2");
    EXPECT_EQ (parseTavoResponse (R"({"Response":{"uid":"2","qzCustomerAuth":{"x":1}}})", "uid"), "");
    // Simple values come back as text, with true as "1" and 42 as "42"; an array has no text form
    // here and gives an empty string.
    EXPECT_EQ (parseTavoResponse (R"({"Response":{"flag":true,"n":42,"a":[1]}})", "flag"), "1");
    EXPECT_EQ (parseTavoResponse (R"({"Response":{"flag":true,"n":42,"a":[1]}})", "n"), "42");
    EXPECT_EQ (parseTavoResponse (R"({"Response":{"flag":true,"n":42,"a":[1]}})", "a"), "");
    // Text that is not JSON and JSON whose top level is not an object both give an empty string.
    EXPECT_EQ (parseTavoResponse ("not json", "uid"), "");
    EXPECT_EQ (parseTavoResponse ("[1,2]", "uid"), "");
}

// 0 stands for "no id", so anything but plain digits gives 0, a sign or a leading blank included.
// Leading zeros are accepted and read as decimal. The limit is 2^63-1; 18446744073709551617 is
// 2^64+1 and would wrap to the valid-looking id 1.
TEST (TavoIds, OnlyWholeDecimalIdsThatFitAreTaken)
{
    const struct
    {
        const char* text;
        juce::int64 expected;
    } cases[] = {
        { "4711", 4711 },
        { "0012", 12 },
        { "9223372036854775807", std::numeric_limits<juce::int64>::max() },
        // Too large: the digits would wrap into the id of another user.
        { "9223372036854775808", 0 },
        { "99999999999999999999", 0 },
        { "18446744073709551617", 0 },
        { "12x", 0 },
        { "-5", 0 },
        { " 5", 0 },
        { "", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseTavoId (c.text), c.expected) << c.text;
}

TEST (TavoReplies, MalformedUtf8BecomesReplacementCharacters)
{
    // U+FFFD in UTF-8.
    const std::string replacement = "\xef\xbf\xbd";
    // Each bad byte gets its own replacement, not each bad sequence: the two bytes of a cut-off
    // character give two. A NUL byte is replaced as well, since it would otherwise end the text
    // early; that case needs an explicit length because a plain literal would stop at the NUL.
    const struct
    {
        std::string bytes, expected;
    } cases[] = {
        { "{\"a\":\"caf\xc3\xa9\"}", "{\"a\":\"caf\xc3\xa9\"}" }, // well-formed text stays as it is
        { "\xef\xbb\xbf{}", "{}" },                               // the byte-order mark goes
        { "a\xff\xfe", "a" + replacement + replacement },
        { "\xc3", replacement },                                                       // cut short at the end
        { "\xe2\x82x", replacement + replacement + "x" },                              // cut short inside
        { "\xc0\xaf", replacement + replacement },                                     // overlong '/'
        { "\xed\xa0\x80", replacement + replacement + replacement },                   // a surrogate
        { "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement }, // above U+10FFFF
        { std::string ("a\0b", 3), "a" + replacement + "b" },
    };
    for (const auto& c : cases)
    {
        const auto text = tavoReplyText (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (text.toStdString(), c.expected) << c.bytes;
        EXPECT_TRUE (CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8())) << c.bytes;
    }
    // Little-endian UTF-16 with its byte-order mark: 6 bytes, of which "{" and "}" take two each.
    // At the start of a reply FF FE selects the conversion, whereas after other text, as in the
    // case "a\xff\xfe" above, it counts as two bad bytes.
    const std::string utf16 ("\xff\xfe{\0}\0", 6);
    EXPECT_EQ (tavoReplyText (utf16.data(), utf16.size()), "{}");
}

TEST (TavoReplies, NumbersTooLongForTheReaderAreReadAsTheirText)
{
    // A number with too many digits in its mantissa or exponent keeps its spelling as text, except
    // that the blank after a minus sign goes. Digits inside a string must not be touched, and a
    // normal number after such a string must still be read as a number, which the last two cases
    // check.
    const struct
    {
        const char* json;
        const char* key;
        const char* expected;
    } cases[] = {
        { R"({"Response":{"userID":99999999999999999999}})", "userID", "99999999999999999999" },
        { R"({"Response":{"userID":- 12345678901234567890.5e3}})", "userID", "-12345678901234567890.5e3" },
        { R"({"Response":{"userID":123456789012345678}})", "userID", "123456789012345678" }, // 18 digits: a number
        { R"({"Response":{"userID":99E999999999999999999}})", "userID", "99E999999999999999999" },
        { R"({"Response":{"n":1.5e-0000004294967295}})", "n", "1.5e-0000004294967295" },
        { R"({"Response":{"userID":"x99999999999999999999","n":-5}})", "n", "-5" },
        { R"({"Response":{"userID":"x99999999999999999999","n":-5}})", "userID", "x99999999999999999999" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseTavoResponse (c.json, c.key), c.expected) << c.json;
    // The closing brace is missing: handling long numbers must not make broken JSON acceptable.
    EXPECT_TRUE (parseTavoJson (R"({"a":12345678901234567890)").isVoid()); // still not JSON
    EXPECT_TRUE (parseTavoJson (R"({"a":1.5})")["a"].isDouble());
    // The exponent is written with six digits, but its leading zeros do not count towards the
    // limit, so the value remains a double.
    EXPECT_EQ ((double) parseTavoJson (R"({"a":-2.5e-000300})")["a"], -2.5e-300); // 3 exponent digits: a number
}

TEST_F (TavoRequestsTest, AnIdThatDoesNotFitIsNoUserId)
{
    // A user id of 20 digits is no user: the download-queue request is not made for it.
    m_mock.script ("/ld/secureApi.aspx",
                   { TavoServiceMock::json (R"({"Response":{"userID":"18446744073709551617"}})") });
    CTavoUser user;
    user.m_credentials.setUser ("ann");
    // The id is 2^64+1, which parses to 0, and 0 means that no user was found.
    EXPECT_EQ (user.getUserInfo ("ann", "TOKENSECRET"), 0);
    std::vector<std::unique_ptr<CDLQueueItem>> items;
    EXPECT_FALSE (user.getQueueItemsForMediaIds ({ "A" }, items));
    EXPECT_EQ (m_mock.count ("/wideford/dlQueue.aspx"), 0);
}

// No uid is set, so the client must first fetch it with getUserInfo, then build the digest from it
// and only then ask for the queue. The fetched uid and the digest stay in the credentials.
TEST_F (TavoRequestsTest, QueueRequestAsksForTheUidFirstAndSendsTheDigest)
{
    m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::json (R"({"Response":{"userID":"99"}})") });
    m_mock.script ("/wideford/dlQueue.aspx",
                   { TavoServiceMock::json (
                       R"({"items":[{"title":"One","filename":"01.flac","url":"http://h/1","md5":"ab","doItunes":1},)"
                       R"({"title":["x"],"filename":"02.flac","url":"http://h/2","doItunes":"true"}]})") });
    CTavoUser user;
    user.m_credentials.setUser ("ann");
    user.m_credentials.setToken ("TOKENSECRET");
    std::vector<std::unique_ptr<CDLQueueItem>> items;
    testing::internal::CaptureStderr();
    ASSERT_TRUE (user.getQueueItemsForMediaIds ({ "A 1", "B|2" }, items));
    const auto trace = testing::internal::GetCapturedStderr();

    const auto targets = m_mock.targets();
    ASSERT_EQ (targets.size(), 2u);
    EXPECT_EQ (targets[0],
               std::string ("/ld/secureApi.aspx?method=user.getUserInfo&user=ann&token=TOKENSECRET&developerKey=") +
                   kDeveloperKey);
    // Worked out by hand as the MD5 of salt, "_" and uid, so the formula itself is pinned and not
    // just the helper's agreement with itself.
    const auto digest = MD5 (String (String (kSalt) + "_99").toUTF8()).toHexString();
    EXPECT_EQ (digest, makeDownloadQueueDigest (kSalt, 99));
    // Every media id is followed by a bar, the last one included: "A 1" and "B|2" become "A
    // 1|B|2|" before encoding.
    EXPECT_EQ (targets[1], "/wideford/dlQueue.aspx?uauth=" + digest.toStdString() + "&urs=99&mediaID=A%201%7CB%7C2%7C");
    EXPECT_EQ (user.m_credentials.getUid(), "99");
    EXPECT_EQ (user.m_credentials.getUauth(), digest);
    ASSERT_EQ (items.size(), 2u);
    EXPECT_EQ (items[0]->getTitle(), "One");
    EXPECT_TRUE (items[0]->m_doItunes);
    EXPECT_EQ (items[0]->m_md5, "ab");
    // A field of the wrong type does not cost the whole item: the array title becomes empty, the
    // text "true" does not count as true for doItunes, and the url is still read.
    EXPECT_EQ (items[1]->getTitle(), "");
    EXPECT_FALSE (items[1]->m_doItunes);
    EXPECT_EQ (items[1]->getUrl(), "http://h/2");
    expectNoSecret (trace);
    // The digest is sent as uauth to authorise the queue request, so it is kept out of the trace
    // like the other secrets.
    EXPECT_EQ (trace.find (digest.toStdString()), std::string::npos);
}

// When the uid lookup fails, both queue calls must give up before contacting the queue service,
// since the digest cannot be built without a uid.
TEST_F (TavoRequestsTest, NoUidMeansNoQueueRequest)
{
    m_mock.script ("/ld/secureApi.aspx", { TavoServiceMock::status (500, "oops") });
    CTavoUser user;
    user.m_credentials.setUser ("ann");
    std::vector<std::unique_ptr<CDLQueueItem>> items;
    EXPECT_FALSE (user.getQueueItemsForMediaIds ({ "A" }, items));
    EXPECT_TRUE (user.getQueueItemsForMediaId ("A").isEmpty());
    EXPECT_EQ (m_mock.count ("/wideford/dlQueue.aspx"), 0);
    EXPECT_TRUE (items.empty());
}

TEST_F (TavoRequestsTest, QueueItemsInsideResponseYieldNothing)
{
    std::vector<std::unique_ptr<CDLQueueItem>> items;
    // A true result does not promise any items, so callers have to look at the list. With a
    // top-level "items" of null, or a top-level array, the result is false.
    EXPECT_TRUE (parseQueueItems (JSON::parse (R"({"Response":{"items":[{"title":"x"}]}})"), items));
    EXPECT_TRUE (items.empty());
    EXPECT_FALSE (parseQueueItems (JSON::parse (R"({"items":null,"other":[{"title":"x"}]})"), items));
    EXPECT_FALSE (parseQueueItems (JSON::parse ("[]"), items));
}

TEST_F (TavoRequestsTest, StashStringAndParsedStash)
{
    m_mock.script (
        "/marlo/secureApi.aspx",
        { TavoServiceMock::json (
            R"({"Response":{"passes":[{"artistName":"A","skuId":"12x","canPlay":true,"pic":"p","performanceDate":"1999"},7]}})") });
    CTavoUser user;
    const auto text = user.getUserStashString ("TOK", "ann", "marlo");
    EXPECT_TRUE (text.contains ("\n"));
    // Both sides are parsed and written out again on one line, so the comparison ignores the line
    // breaks and spacing of the returned text.
    EXPECT_EQ (
        JSON::toString (JSON::parse (text), true),
        JSON::toString (
            JSON::parse (
                R"({"Response":{"passes":[{"artistName":"A","skuId":"12x","canPlay":true,"pic":"p","performanceDate":"1999"},7]}})"),
            true));
    EXPECT_EQ (user.m_credentials.getService(), "marlo");
    EXPECT_EQ (m_mock.targets().back(),
               "/marlo/secureApi.aspx?rc=1&oad=1&method=user.stash&sngl=1&ordertypes=4&developerKey=" +
                   std::string (kDeveloperKey) + "&token=TOK&user=ann");

    testing::internal::CaptureStdout();
    // No service is passed here; the "marlo" given to the earlier call is still in force, as the
    // target shows.
    auto& passes = user.getUserStash ("TOK", "ann");
    const auto dumped = testing::internal::GetCapturedStdout();
    EXPECT_EQ (m_mock.targets().back(), "/marlo/secureApi.aspx?rc=1&oad=1&method=user.stash&sngl=1&developerKey=" +
                                            std::string (kDeveloperKey) + "&token=TOK&user=ann");
    // The reply lists two passes, but the bare 7 is not an object and is skipped.
    ASSERT_EQ (passes.size(), 1u);
    // The sku is read from its leading digits, so "12x" gives 12, unlike parseTavoId, which turns
    // the same text into 0.
    EXPECT_EQ (passes[0]->m_skuId, 12);
    EXPECT_TRUE (passes[0]->m_canPlay);
    EXPECT_EQ (passes[0]->m_performanceDate, "1999");
    // The performance date is stored in the pass but does not appear in the dump.
    EXPECT_EQ (dumped.find ("1999"), std::string::npos);
    EXPECT_NE (dumped.find ("CTavoPass::m_skuId =              12\n"), std::string::npos) << dumped;

    m_mock.script ("/marlo/secureApi.aspx", { TavoServiceMock::json ("garbage") });
    EXPECT_TRUE (user.getUserStashString ("TOK", "ann", "marlo").isEmpty());
    // Undoes the switch to "marlo", which would otherwise reach beyond this user object.
    selectTavoService ("tavo");
}

TEST_F (TavoRequestsTest, CatalogueReadsContainersAndDropsFormatsWithNulls)
{
    m_mock.script ("/api.aspx",
                   { TavoServiceMock::json (
                       R"({"Response":{"containers":[{"containerID":5,"artistName":"Band","productFormatList":[)"
                       R"({"pfType":1,"formatStr":"FLAC","cost":3},{"pfType":2,"cost":null}]}]}})") });
    CTavoContainers catalogue;
    StringPairArray extra;
    // Extra parameters follow the fixed ones and their values are encoded, so the "&" in the genre
    // cannot start a new parameter.
    extra.set ("genre", "rock & roll");
    // The output is captured only to keep it out of the test log; the text is thrown away.
    testing::internal::CaptureStdout();
    auto& containers = catalogue.getContainersAll (10, 20, "date", extra);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ (m_mock.targets().back(),
               "/api.aspx?method=catalog.containersAll&startOffset=10&limit=20&sortBy=date&genre=rock%20%26%20roll");
    ASSERT_EQ (containers.size(), 1u);
    auto* c = dynamic_cast<CTavoContainerShort*> (containers[0].get());
    ASSERT_NE (c, nullptr);
    EXPECT_EQ (c->m_containerID, 5);
    EXPECT_EQ (c->m_artistName, "Band");
    // The format whose cost is null is dropped, while its container and the other format stay.
    ASSERT_EQ (c->m_productFormats.size(), 1u);
    EXPECT_EQ (c->m_productFormats[0]->m_formatStr, "FLAC");

    CTavoProductFormat format;
    EXPECT_FALSE (format.fromJson (JSON::parse (R"({"pfType":4,"cost":null})")));
    // A failed fromJson may leave the object partly filled: pfType was taken before the null cost
    // made it fail. Callers must go by the result and not by the fields.
    EXPECT_EQ (format.m_pfType, 4);
}
