#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"

TEST (TidalCommandUrl, TableOfCommandsAndEmptyNumbers)
{
    setTidalEndpoints (TidalEndpoints());
    const std::pair<int, const char*> table[] = {
        { 1, "/v1/featured/new/tracks" },
        { 2, "/v1/featured/new/albums" },
        { 3, "/v1/featured/new/playlists" },
        { 4, "/v1/featured/recommended/tracks" },
        { 5, "/v1/featured/recommended/artists" },
        { 6, "/v1/featured/recommended/albums" },
        { 7, "/v1/featured/recommended/playlists" },
        { 8, "/v1/featured/top/tracks" },
        { 9, "/v1/featured/top/albums" },
        { 10, "/v1/featured/exclusive/playlists" },
        { 11, "/v1/genres" },
        { 12, "/v1/genres" },
        { 13, "/v1/genres" },
        { 15, "/v1/moods" },
        { 50, "/v1/master/recommended/albums" },
    };
    for (const auto& [command, path] : table)
    {
        const auto url = tidalUrlForCommand (command, 30, "GB");
        EXPECT_EQ (url, "https://api.catalogue.invalid" + juce::String (path) + "?&token=" + tidalApiToken() +
                            "&countryCode=GB&offset=30")
            << command;
    }
    for (int command : { -1, 0, 14, 16, 17, 18, 22, 23, 24, 25, 26, 27, 28, 29, 30, 49, 51 })
        EXPECT_TRUE (tidalUrlForCommand (command, 0, "GB").isEmpty()) << command;
}

TEST (TidalCommandUrl, ValuesArePercentEncodedAndBaseIsHttpsByDefault)
{
    setTidalEndpoints (TidalEndpoints());
    const auto url = tidalUrlForCommand (1, 0, "G B&x=1");
    EXPECT_TRUE (url.startsWith ("https://"));
    EXPECT_TRUE (url.contains ("&countryCode=G%20B%26x%3D1&offset=0")) << url;
    EXPECT_TRUE (getTidalEndpoints().imageBase.startsWith ("https://"));
    EXPECT_TRUE (getTidalEndpoints().artistPictureBase.startsWith ("https://"));
    EXPECT_TRUE (getTidalEndpoints().compositionBase.startsWith ("https://"));
}

TEST_F (TidalFixture, ScanTargetTakesTheNodesOffset)
{
    CVLXTrackScannerTidal scanner (nullptr);
    CTrackList list;
    list.m_scannerOffset = 40;
    VLXPlaylistCollection collection (nullptr);
    collection.m_scannerOffset = 70;

    struct Case
    {
        CTrackList* list;
        VLXPlaylistCollection* collection;
        int offset;
        const char* expected;
    } cases[] = {
        { &list, nullptr, 0, "&offset=40" },      { &list, nullptr, -1, "&offset=40" },
        { &list, &collection, -1, "&offset=40" }, { nullptr, &collection, -1, "&offset=70" },
        { nullptr, nullptr, -1, "&offset=0" },    { &list, nullptr, 25, "&offset=25" },
    };
    for (const auto& c : cases)
    {
        scanner.setScanTarget (c.list, c.collection, kTidalNewTracks, c.offset, "p");
        EXPECT_TRUE (scanner.m_url.endsWith (c.expected)) << scanner.m_url;
        EXPECT_EQ (scanner.m_path, "p");
    }
    scanner.setScanTarget (&list, nullptr, kTidalFavoriteTracks, 0, {});
    EXPECT_TRUE (scanner.m_url.isEmpty());
}

TEST_F (TidalFixture, PrepareScanLogsInAndUuidIsAppended)
{
    CVLXTrackScannerTidal scanner (nullptr);
    CMirelError error;
    CTrackList list;
    EXPECT_TRUE (
        scanner.prepareScanWithUuid (&list, nullptr, "find", error, "a b", kTidalRecommendedArtists, 0, false, "path"));
    EXPECT_TRUE (scanner.m_url.endsWith ("&uuid=a%20b")) << scanner.m_url;
    EXPECT_EQ (scanner.m_searchText, "find");
    EXPECT_EQ (scanner.m_path, "path");
    EXPECT_FALSE (scanner.m_deepScan);
    EXPECT_EQ (scanner.m_sessionId, "session-1");
    EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), 1u);

    // Every call logs in again.
    EXPECT_TRUE (scanner.ensureLoggedIn());
    EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), 2u);
}

TEST_F (TidalFixture, OwnerThreadLogsInForItsScannersAndLogoutForgetsOnlyTheSession)
{
    struct Owner : juce::Thread
    {
        Owner() : juce::Thread ("owner") {}
        void run() override {}
    } owner;
    CAppSettings::getInstance()->setTidalUserName ({});
    CVLXTrackScannerTidal owned (&owner);
    EXPECT_TRUE (owned.ensureLoggedIn());
    EXPECT_TRUE (mock->requests().empty());

    CAppSettings::getInstance()->setTidalUserName (kUser);
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    EXPECT_TRUE (CAppSettings::getInstance()->getActivationValid());
    scanner.logout();
    EXPECT_TRUE (scanner.m_sessionId.isEmpty());
    EXPECT_EQ (scanner.m_userId, "12345");
    EXPECT_EQ (scanner.m_countryCode, "GB");
    EXPECT_FALSE (CAppSettings::getInstance()->getActivationValid());
}

TEST_F (TidalFixture, CommandWithoutRequestOnlyMarksTheTargets)
{
    CVLXTrackScannerTidal scanner (nullptr);
    CTrackList list;
    VLXPlaylistCollection collection (nullptr);
    scanner.setScanTarget (&list, &collection, 14, 0, {});
    scanner.startThread();
    ASSERT_TRUE (scanner.waitForThreadToExit (10000));
    EXPECT_EQ (list.m_playlistId, 14);
    EXPECT_EQ (collection.m_playlistId, 14);
    EXPECT_TRUE (mock->requests().empty());
}

TEST_F (TidalFixture, ExchangeSeesEveryResponseHeaderWhateverItsPlace)
{
    using Reply = harbell::mocks::LoopbackHttpServer::Reply;
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> headers;
        const char* expected;
    } cases[] = {
        { { { "ETag", "\"first\"" } }, "first" },
        { { { "etag", "\"lower\"" }, { "Content-Type", "application/json" } }, "lower" },
        { { { "Content-Type", "application/json" }, { "ETAG", "upper" } }, "upper" },
        { { { "Content-Type", "application/json" } }, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected);
        Reply reply;
        reply.headers = c.headers;
        reply.body = R"({"ok":true})";
        mock->setReply ("/v1/probe", reply);
        const auto result = CVLXTrackScannerTidal::exchange (str (mock->base()) + "/v1/probe?a=1");
        EXPECT_TRUE (result.opened);
        EXPECT_EQ (result.status, 200);
        EXPECT_EQ (result.etag, c.expected);
        EXPECT_TRUE ((bool) result.json.getProperty ("ok", false));
    }

    // A redirect is followed; the headers are the final reply's.
    Reply moved;
    moved.status = 302;
    moved.headers = { { "ETag", "\"stale\"" }, { "Location", mock->base() + "/v1/probe" } };
    mock->setReply ("/v1/moved", moved);
    const auto followed = CVLXTrackScannerTidal::exchange (str (mock->base()) + "/v1/moved", "held");
    EXPECT_EQ (followed.status, 200);
    EXPECT_TRUE (followed.etag.isEmpty());
    const auto seen = mock->requestsTo ("/v1/moved");
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].headers.at ("if-none-match"), "\"held\"");

    // A form body is posted as sent.
    const juce::String form = "a=1&b=%20";
    CVLXTrackScannerTidal::exchange (str (mock->base()) + "/v1/form", {}, &form);
    const auto posted = mock->requestsTo ("/v1/form");
    ASSERT_EQ (posted.size(), 1u);
    EXPECT_EQ (posted[0].method, "POST");
    EXPECT_EQ (posted[0].body, "a=1&b=%20");

    pointAtClosedPort();
    EXPECT_FALSE (CVLXTrackScannerTidal::exchange (getTidalEndpoints().apiBase + "/v1/probe").opened);
}

// The server's bytes are outside text: bytes that are not UTF-8 become U+FFFD (JUCE's decoder
// reads past the end of such bytes), and numbers JUCE's reader would overflow on are read as
// their text (a long exponent read as a wrong value: 1e-4294967295 as 10).
TEST_F (TidalFixture, ExchangeReadsDamagedRepliesSafely)
{
    harbell::mocks::LoopbackHttpServer::Reply reply;
    reply.body = "{\"title\":\"a\xff"
                 "b\xc3\",\"tiny\":1e-4294967295,\"id\":12345678901234567890123,\"n\":-2.5e3}";
    mock->setReply ("/v1/damaged", reply);
    const auto result = CVLXTrackScannerTidal::exchange (str (mock->base()) + "/v1/damaged");
    ASSERT_EQ (result.status, 200);
    EXPECT_EQ (result.json["title"].toString(), juce::String (juce::CharPointer_UTF8 ("a\xef\xbf\xbd"
                                                                                      "b\xef\xbf\xbd")));
    EXPECT_TRUE (result.json["tiny"].isString());
    EXPECT_EQ (result.json["tiny"].toString(), "1e-4294967295");
    EXPECT_EQ (result.json["id"].toString(), "12345678901234567890123");
    EXPECT_EQ ((double) result.json["n"], -2500.0);
}

TEST_F (TidalFixture, AnExchangeATricklingServerHoldsIsGivenUpAtItsOverallLimit)
{
    // The server answers at once and then sends a slice every 300 ms for 12 s or more: never slow
    // enough for the low-speed limit (nothing for 10 s), so only the overall limit ends the
    // exchange before the reply does.
    harbell::mocks::LoopbackHttpServer::Reply trickle;
    trickle.body.assign (40 * 65536, ' ');
    trickle.chunkPauseMs = 300;
    mock->setReply ("/v1/trickle", trickle);
    constexpr int kLimitMs = 1000;
    const auto result =
        CVLXTrackScannerTidal::exchange (str (mock->base()) + "/v1/trickle", {}, nullptr, false, {}, kLimitMs);
    EXPECT_FALSE (result.opened) << "the whole reply was read";
    EXPECT_FALSE (result.stopped) << "nobody asked it to stop";
    EXPECT_TRUE (result.timedOut) << "it ended for another reason than a time limit";
    // The server is never silent long enough for the low-speed limit, and a transfer without the
    // overall limit reads the whole reply (opened): the overall limit ended it. Not before its
    // time, by the transfer's own clock (the one its limits are measured on; a loaded machine
    // only lengthens it). Its total runs from the transfer's start, its limit from the
    // operation's a moment before and is looked at between reads, so the total may read a little
    // under the limit: the margin covers that, never a limit that struck early.
    EXPECT_GE (result.tookMs, kLimitMs - 250);
    // Every request of the client runs with the minute's limit unless it is given another.
    EXPECT_EQ (CVLXTrackScannerTidal::kTidalRequestLimitMs, 60000);
}
