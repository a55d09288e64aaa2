/*
 * Runs CVLXTrackScannerTidal on its own thread against a mock server and checks what lands in a
 * track list or artist collection. A scan is aimed with setScanTarget() and started; a good first
 * page then waits until the message thread has emptied the node, while later pages, 304 replies
 * and failures do not wait. The test thread plays the message thread, so how a test waits is part
 * of what it proves: pumping lets the emptying happen, and a plain waitForThreadToExit() succeeds
 * only if none was needed. Page offset, totals and ETag live on the node and carry over from one
 * scan to the next.
 */
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistCollection.h"

#include <limits>

namespace
{
constexpr const char* kNewTracks = "/v1/featured/new/tracks";

// Ids count from 1, so the track at index 24 has the id "25".
std::vector<std::string> items (int count)
{
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i)
        out.push_back (trackJson (i));
    return out;
}

/** Runs the prepared scanner while the message loop turns. */
void runPumping (CVLXTrackScannerTidal& scanner)
{
    // A blocking wait here would hold up a first page, because the emptying it waits for is
    // delivered on this same thread.
    scanner.startThread();
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));
}

void addOldTracks (CTrackList& list, int count)
{
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE (list.addTrack ("http://old.example.invalid/" + juce::String (i), nullptr, false));
}
} // namespace

// Supplies a scanner that is already logged in and a list served as 25 tracks in pages of 10,
// which makes pages of 10, 10 and 5.
class TidalListFixture : public TidalFixture
{
protected:
    void SetUp() override
    {
        TidalFixture::SetUp();
        mock->setList (kNewTracks, items (25), 10, "abc", "ETAG");
        CMirelError error;
        ASSERT_TRUE (scanner.login (kUser, kPassword));
        // Drops the login traffic, so the request counts in the tests cover scans alone.
        mock->clearRequests();
    }

    // An offset of -1 continues at the list's own m_scannerOffset: three scans in a row ask for 0,
    // 10 and 20.
    void prepare (int offset) { scanner.setScanTarget (&list, nullptr, kTidalNewTracks, offset, {}); }

    CVLXTrackScannerTidal scanner{ nullptr };
    CTrackList list;
};

TEST_F (TidalListFixture, FirstPageIsEmptiedOnTheMessageThreadThenFilled)
{
    addOldTracks (list, 3);
    prepare (-1);
    scanner.startThread();
    // Without the message loop the node is not emptied, and the request waits for it.
    ASSERT_TRUE (waitFor ([&] { return scanner.isUpdatePending(); })); // the emptying is asked for
    // waitFor() delivers no messages, so the scan stays parked with the three old tracks still in
    // place.
    EXPECT_TRUE (scanner.isThreadRunning());
    EXPECT_EQ (list.getNumTracks(), 3);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! scanner.isThreadRunning(); }));

    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (scanner.m_resultCode, 0);
    // Ten and not thirteen: the old tracks were gone before the new ones were added.
    ASSERT_EQ (list.getNumTracks(), 10);
    EXPECT_EQ (list.getTrack (0)->TidalId, "1");
    EXPECT_EQ (list.TidalETag, "abc"); // header name in capitals, quotes removed
    EXPECT_EQ (list.m_scannerOffset, 10);
    EXPECT_EQ (list.m_totalNumberOfItems, 25);
    EXPECT_EQ (list.m_playlistId, kTidalNewTracks);

    const auto seen = mock->requestsTo (kNewTracks);
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].headers.count ("if-none-match"), 0u); // nothing stored yet
    EXPECT_EQ (seen[0].queryValues.at ("offset"), "0");
    EXPECT_EQ (seen[0].queryValues.at ("countryCode"), "GB");
}

TEST_F (TidalListFixture, LaterPagesAppendAndAreNeverConditional)
{
    prepare (-1);
    runPumping (scanner);
    for (int page = 1; page < 3; ++page)
    {
        prepare (-1);
        scanner.startThread();
        // If a later page asked for an emptying, this wait would run out, since nothing delivers
        // messages meanwhile.
        ASSERT_TRUE (scanner.waitForThreadToExit (20000)); // no emptying: no message loop needed
        EXPECT_TRUE (scanner.m_lastScanOk);
    }
    EXPECT_EQ (list.getNumTracks(), 25);
    EXPECT_EQ (list.getTrack (24)->TidalId, "25");
    const auto seen = mock->requestsTo (kNewTracks);
    ASSERT_EQ (seen.size(), 3u);
    EXPECT_EQ (seen[1].queryValues.at ("offset"), "10");
    EXPECT_EQ (seen[2].queryValues.at ("offset"), "20");
    // The list already holds the tag abc at this point, but it must not go out with later pages: a
    // 304 has no body, so the list would stay at 10 tracks.
    EXPECT_EQ (seen[1].headers.count ("if-none-match"), 0u);
    EXPECT_EQ (seen[2].headers.count ("if-none-match"), 0u);
}

TEST_F (TidalListFixture, UnchangedFirstPageKeepsTheNode)
{
    prepare (-1);
    runPumping (scanner);
    ASSERT_EQ (list.getNumTracks(), 10);
    // Rewinds to the first page while tracks and tag stay, which is what makes the next request
    // conditional.
    list.m_scannerOffset = 0;
    prepare (-1);
    scanner.startThread();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    // Unchanged counts as success, although the result code keeps the 304.
    EXPECT_EQ (scanner.m_resultCode, 304);
    EXPECT_TRUE (scanner.m_lastScanOk);
    EXPECT_EQ (list.getNumTracks(), 10);
    const auto seen = mock->requestsTo (kNewTracks);
    ASSERT_EQ (seen.size(), 2u);
    // The tag is stored bare and gets its quotes back when sent.
    EXPECT_EQ (seen[1].headers.at ("if-none-match"), "\"abc\"");
}

TEST_F (TidalListFixture, ErrorReplyIsAFailureAndEmptiesNothing)
{
    addOldTracks (list, 3);
    list.TidalETag = "kept";
    for (int status : { 500, 401 })
    {
        harbell::mocks::LoopbackHttpServer::Reply error;
        error.status = status;
        // The body carries a well-formed empty items array, so a scanner that ignored the status
        // would take it for an empty page and clear the list.
        error.body = R"({"status":)" + std::to_string (status) + R"(,"userMessage":"failure","items":[]})";
        mock->setReply (kNewTracks, error);
        prepare (-1);
        scanner.startThread();
        ASSERT_TRUE (scanner.waitForThreadToExit (20000)); // never waits for an emptying
        EXPECT_FALSE (scanner.m_lastScanOk) << status;
        EXPECT_EQ (list.getNumTracks(), 3);
        EXPECT_EQ (list.TidalETag, "kept");
    }
    // Not JSON at all: the same.
    harbell::mocks::LoopbackHttpServer::Reply garbage;
    garbage.body = "<html>maintenance</html>";
    mock->setReply (kNewTracks, garbage);
    prepare (-1);
    scanner.startThread();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    EXPECT_FALSE (scanner.m_lastScanOk);
    EXPECT_EQ (list.getNumTracks(), 3);

    // No connection at all: here there is neither a status nor a body to judge.
    pointAtClosedPort();
    prepare (-1);
    scanner.startThread();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    EXPECT_FALSE (scanner.m_lastScanOk);
}

TEST_F (TidalListFixture, ArtistsWithoutAnETagAreKeptWhenTheRequestFails)
{
    const std::string path = "/v1/featured/recommended/artists";
    VLXPlaylistCollection artists (nullptr);
    for (const char* name : { "Held 1", "Held 2" })
    {
        auto* artist = new VLXPlaylistCollection (nullptr);
        artist->Name = name;
        artists.m_collections.push_back (artist);
    }
    // Pumps in both cases, because the good reply has its emptying done on the message thread.
    const auto load = [&]
    {
        scanner.setScanTarget (nullptr, &artists, kTidalRecommendedArtists, -1, {});
        runPumping (scanner);
    };
    mock->setReply (path, jsonReply (R"({"status":503})", 503));
    load();
    EXPECT_FALSE (scanner.m_lastScanOk);
    EXPECT_EQ (artists.m_collections.size(), 2u);

    // A good first page replaces them.
    mock->setReply (path, jsonReply (R"({"totalNumberOfItems":1,"items":[{"id":7,"name":"New"}]})"));
    load();
    EXPECT_TRUE (scanner.m_lastScanOk);
    // One and not three: the two held artists were removed before the new one was added.
    ASSERT_EQ (artists.m_collections.size(), 1u);
    EXPECT_EQ (artists.m_collections[0]->Name, "New");
}

TEST_F (TidalListFixture, StopWhileWaitingForTheEmptyingDropsTheETag)
{
    addOldTracks (list, 3);
    // Differs from the server's abc, so the reply is a full page and not a 304, and the scan gets
    // as far as asking for the emptying.
    list.TidalETag = "stale";
    prepare (-1);
    scanner.startThread();
    ASSERT_TRUE (waitFor ([&] { return scanner.isUpdatePending(); })); // it waits for the emptying
    scanner.signalThreadShouldExit();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    EXPECT_FALSE (scanner.m_lastScanOk);
    // With the old tag kept, the next request could be answered with 304 and the page given up
    // here would not be loaded.
    EXPECT_TRUE (list.TidalETag.isEmpty()); // the next first page is asked for in full
    // Given up, the node is no longer queued: the message thread leaves it as it was.
    ASSERT_TRUE (deliverPendingMessages());
    EXPECT_EQ (list.getNumTracks(), 3);
}

TEST_F (TidalListFixture, OwnerStopKeepsTheETag)
{
    // This thread is never started; it only lends its exit flag, which the scanner watches while
    // it waits.
    struct Owner : juce::Thread
    {
        Owner() : juce::Thread ("owner") {}
        void run() override {}
    } owner;
    CVLXTrackScannerTidal owned (&owner);
    // Borrows the fixture's session, so this scanner needs no login of its own.
    owned.m_sessionId = scanner.m_sessionId;
    list.TidalETag = "stale";
    owned.setScanTarget (&list, nullptr, kTidalNewTracks, -1, {});
    owned.startThread();
    ASSERT_TRUE (waitFor ([&] { return owned.isUpdatePending(); })); // it waits for the emptying
    owner.signalThreadShouldExit();
    ASSERT_TRUE (owned.waitForThreadToExit (20000));
    EXPECT_FALSE (owned.m_lastScanOk);
    // A stop that comes from the owner leaves the tag alone, unlike a stop signalled to the
    // scanner itself.
    EXPECT_EQ (list.TidalETag, "stale");
    // Lets leftover messages run while the scanner and the list still exist.
    ASSERT_TRUE (deliverPendingMessages());
}

TEST_F (TidalFixture, TrackListWithoutASessionLogsInOrTellsTheUser)
{
    mock->setList (kNewTracks, items (3), 10, "");
    struct Case
    {
        const char* storedPassword;
        bool loaded;
    };
    for (const auto& c : { Case{ "wrong", false }, Case{ kPassword, true } })
    {
        SCOPED_TRACE (c.storedPassword);
        mock->clearRequests();
        CAppSettings::getInstance()->setTidalPassword (c.storedPassword);
        CVLXTrackScannerTidal scanner (nullptr);
        CTrackList list;
        addOldTracks (list, 2);
        scanner.setScanTarget (&list, nullptr, kTidalNewTracks, 0, {});
        // Set beforehand so that a refused login can be seen to leave it untouched; a fresh false
        // would hide the difference.
        scanner.m_lastScanOk = true;
        // Notices pile up over both cases, so each case compares with the count before its own
        // scan.
        const auto before = notices().size();
        runPumping (scanner);
        EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), 1u);
        EXPECT_EQ (mock->requestsTo (kNewTracks).size(), c.loaded ? 1u : 0u);
        // A refused login keeps the two old tracks and sends no list request; an accepted one
        // replaces them with the three served.
        EXPECT_EQ (list.getNumTracks(), c.loaded ? 3 : 2);
        EXPECT_TRUE (scanner.m_lastScanOk); // a refused account leaves the result as it was
        const auto shown = notices();
        ASSERT_EQ (shown.size(), before + (c.loaded ? 0 : 1));
        if (! c.loaded)
        {
            EXPECT_EQ (shown.back().kind, TidalNoticeKind::async);
            EXPECT_EQ (shown.back().title, "User Information");
            EXPECT_EQ (shown.back().text, "User / Password are invalid. Please check Preferences.");
        }
    }
}

// A reply's counts can be any size or sign: the page counters never wrap, a negative page size adds
// nothing, and no page is asked for at a negative offset.
TEST_F (TidalListFixture, ReplyCountsOfAnySizeKeepTheCountersInRange)
{
    constexpr int largest = std::numeric_limits<int>::max();
    // Limits and totals are texts so that numbers beyond int can go into the JSON. Two ordinary
    // pages add up to 10 + 10 = 20. A limit of -5 adds 0, leaving the 10 of the second page.
    // 4294967306 is 2^32 + 10: cut to 32 bits it would read as 10, but it has to stop at the
    // largest int, and one more stays there. -2147483649 is one below the smallest int, so as a
    // total it is held at that minimum, and as a limit it adds nothing.
    struct Case
    {
        const char* name;
        const char* firstLimit;
        const char* secondLimit;
        const char* total;
        int lastNumberOfItems;
        int totalNumberOfItems;
    } cases[] = {
        { "ordinary pages", "10", "10", "30", 20, 30 },
        { "largest int on two pages", "2147483647", "2147483647", "2147483647", largest, largest },
        { "negative page size", "-5", "10", "-3", 10, -3 },
        { "past the int range", "4294967306", "1", "99999999999", largest, largest },
        { "below the int range", "-2147483649", "7", "-2147483649", 7, std::numeric_limits<int>::min() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new list per case starts the counters afresh; the scanner is shared.
        CTrackList fresh;
        auto page = [&] (const char* limit, int id)
        {
            mock->setReply (kNewTracks, jsonReply (std::string (R"({"limit":)") + limit + R"(,"totalNumberOfItems":)" +
                                                   c.total + R"(,"items":[)" + trackJson (id) + "]}"));
            scanner.setScanTarget (&fresh, nullptr, kTidalNewTracks, -1, {});
            runPumping (scanner);
            EXPECT_TRUE (scanner.m_lastScanOk);
        };
        page (c.firstLimit, 1);
        page (c.secondLimit, 2);
        EXPECT_EQ (fresh.getNumTracks(), 2);
        EXPECT_EQ (fresh.m_lastNumberOfItems, c.lastNumberOfItems);
        EXPECT_EQ (fresh.m_totalNumberOfItems, c.totalNumberOfItems);
        // The offset moves by tracks received, one per reply, and not by the stated limit: two
        // replies give 2 even where the limits add up to 20.
        EXPECT_EQ (fresh.m_scannerOffset, 2);

        // A page at the last offset an int holds: the next offset stays there instead of wrapping.
        fresh.m_scannerOffset = largest;
        page (c.secondLimit, 3);
        EXPECT_EQ (fresh.m_scannerOffset, largest);
        EXPECT_GE (fresh.m_lastNumberOfItems, 0);

        const auto seen = mock->requestsTo (kNewTracks);
        ASSERT_EQ (seen.size(), 3u);
        EXPECT_EQ (seen[1].queryValues.at ("offset"), "1");
        EXPECT_EQ (seen[2].queryValues.at ("offset"), "2147483647");
        // Read as long long, so an offset outside the int range would fail the comparison or pass
        // it on its real value instead of throwing.
        for (const auto& request : seen)
            EXPECT_GE (std::stoll (request.queryValues.at ("offset")), 0) << request.query;
        // Leaves the next case with exactly its own three requests.
        mock->clearRequests();
    }
}
