/*
 * Covers fetching a track's stream address at two levels: a scanner that is already logged in, and
 * a resolver that starts from a CTrack and logs in when it needs to. A track keeps the fetched
 * address in TempStreamUrl and the time of the fetch in m_streamUrlTime, and the resolver judges
 * by that time whether to ask again. Several tests change the shared CAppSettings instance; they
 * depend on the fixture's SetUp to put the user, the qualities and the feature switch back for the
 * next test.
 */
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"
#include "tidal/CTidalStreamUrlResolver.h"

#include <atomic>

TEST_F (TidalFixture, QualityAskedForFollowsPreferenceAndSubscription)
{
    // The quality asked for is not simply the lower of the two. In these rows a highest level of
    // LOW gives LOW, LOSSLESS with HIGH gives HIGH, and the other five give LOSSLESS, even LOW
    // with LOSSLESS or HIGH with HIGH.
    struct Case
    {
        const char* preferred;
        const char* highest;
        const char* asked;
    } cases[] = {
        { "LOSSLESS", "HIGH", "HIGH" },
        { "LOSSLESS", "HI_RES", "LOSSLESS" },
        { "LOSSLESS", "LOSSLESS", "LOSSLESS" },
        { "HI_RES", "LOW", "LOW" },
        { "LOW", "LOW", "LOW" },
        { "HIGH", "LOW", "LOW" },
        { "HI_RES", "HI_RES", "LOSSLESS" },
        { "LOW", "LOSSLESS", "LOSSLESS" },
        { "HIGH", "HIGH", "LOSSLESS" },
    };
    mock->setStreamUrl ("77", "http://cdn.example.invalid/77.flac");
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    auto* settings = CAppSettings::getInstance();
    for (const auto& c : cases)
    {
        settings->setStreamQualityLevel (c.preferred);
        settings->setHighestStreamQualityLevel (c.highest);
        // Without this the second row would count two requests where exactly one is expected.
        mock->clearRequests();
        juce::String url;
        EXPECT_TRUE (scanner.getStreamUrl ("77", url));
        EXPECT_EQ (url, "http://cdn.example.invalid/77.flac");
        const auto seen = mock->requestsTo ("/v1/tracks/77/streamurl");
        ASSERT_EQ (seen.size(), 1u);
        // The query is compared as one string, so the order of its parameters is fixed as well as
        // their values.
        EXPECT_EQ (seen[0].query, std::string ("soundQuality=") + c.asked +
                                      "&sessionId=session-1&token=" + tidalApiToken().toStdString() + "&countryCode=GB")
            << c.preferred << " / " << c.highest;
        // The user's own preference stays as the user set it.
        EXPECT_EQ (settings->getStreamQualityLevel(), c.preferred);
    }
}

TEST_F (TidalFixture, RefusedSessionOrErrorBodyIsAFailure)
{
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    // Both replies arrive with HTTP status 200 and hold an address. The status in the body must
    // win, whether it stands before or after the url member.
    for (const char* body : { R"({"url":"http://cdn.example.invalid/a","status":401})",
                              R"({"status":401,"url":"http://cdn.example.invalid/a"})" })
    {
        mock->setReply ("/v1/tracks/5/streamurl", jsonReply (body));
        juce::String url = "unchanged";
        EXPECT_FALSE (scanner.getStreamUrl ("5", url)) << body;
    }
    // This time the body looks like a success, and only the HTTP status 500 makes it a failure.
    auto error = jsonReply (R"({"url":"http://cdn.example.invalid/error-page"})");
    error.status = 500;
    mock->setReply ("/v1/tracks/5/streamurl", error);
    juce::String url;
    EXPECT_FALSE (scanner.getStreamUrl ("5", url));

    // An unknown track (404 body) and an expired session are failures too.
    EXPECT_FALSE (scanner.getStreamUrl ("6", url));
    // Track 7 is given an address below, so its failure comes from the session id and not from a
    // missing track.
    scanner.m_sessionId = "stale";
    mock->setStreamUrl ("7", "http://cdn.example.invalid/7");
    EXPECT_FALSE (scanner.getStreamUrl ("7", url));
}

TEST_F (TidalFixture, ResolverFetchesOnlyStaleAddressesOfCatalogueTracks)
{
    mock->setStreamUrl ("42", "http://cdn.example.invalid/42.flac");
    CTidalStreamUrlResolver resolver;
    // Whole seconds, the unit of m_streamUrlTime.
    const juce::int64 now = juce::Time::currentTimeMillis() / 1000;

    CTrack track;
    track.TidalId = "42";
    track.setFile ("http://www.example.invalid/track/42");

    // Fetched 1740 s ago: still fresh, no request.
    track.setTempStreamUrl ("http://cdn.example.invalid/old");
    // Set after the address, so that the test's own time stands even if storing an address records
    // one. An age of exactly 1740 s still counts as fresh.
    track.m_streamUrlTime = now - 1740;
    EXPECT_TRUE (resolver.resolveStreamUrl (track, nullptr));
    EXPECT_TRUE (mock->requests().empty());
    EXPECT_EQ (track.TempStreamUrl, "http://cdn.example.invalid/old");

    // 1741 s ago: fetched again (a login, then the address).
    track.m_streamUrlTime = now - 1741;
    EXPECT_TRUE (resolver.resolveStreamUrl (track, nullptr));
    EXPECT_EQ (track.TempStreamUrl, "http://cdn.example.invalid/42.flac");
    // now was taken before the call, so this shows that the fetch gave the track a new time along
    // with the new address.
    EXPECT_GE (track.m_streamUrlTime, now);
    EXPECT_EQ (mock->requestsTo ("/v1/login/username").size(), 1u);
    EXPECT_EQ (mock->requestsTo ("/v1/tracks/42/streamurl").size(), 1u);
}

TEST_F (TidalFixture, LocalTracksAndTheSwitchedOffFeatureNeverReachTheNetwork)
{
    mock->setStreamUrl ("42", "http://cdn.example.invalid/42.flac");
    CTidalStreamUrlResolver resolver;

    CTrack local; // no catalogue id
    EXPECT_FALSE (resolver.resolveStreamUrl (local, nullptr));
    EXPECT_TRUE (local.TempStreamUrl.isEmpty());

    CTrack streamed;
    streamed.TidalId = "42";
    // Switched off only after the local track was tried, so that track is refused for its missing
    // id and not for the switch.
    CAppSettings::getInstance()->setFeatureTidalEnabled (false);
    EXPECT_FALSE (resolver.resolveStreamUrl (streamed, nullptr));
    EXPECT_TRUE (streamed.TempStreamUrl.isEmpty());
    EXPECT_TRUE (mock->requests().empty());
}

TEST_F (TidalFixture, ResolverWithoutCredentialsStillAsksAndTrackKeepsItsFile)
{
    // Without a user name prepareStreamUrl fails before it sends a login. The thread can be
    // started all the same, and then asks for the address with an empty session.
    CAppSettings::getInstance()->setTidalUserName ({});
    mock->setStreamUrl ("42", "http://cdn.example.invalid/42.flac");
    CVLXTrackStreamURLScannerTidal scanner;
    CTrack track;
    track.TidalId = "42";
    track.setFile ("http://www.example.invalid/track/42");
    CMirelError error;
    EXPECT_FALSE (scanner.prepareStreamUrl (&track, error));
    EXPECT_TRUE (mock->requestsTo ("/v1/login/username").empty());

    bool changed = false;
    struct Listener : juce::ChangeListener
    {
        bool& flag;
        explicit Listener (bool& f) : flag (f) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override { flag = true; }
    } listener (changed);
    scanner.addChangeListener (&listener);
    // Set beforehand, so that the false expected later is the result of this run and not a
    // leftover.
    scanner.m_lastScanOk = true;
    scanner.startThread();
    ASSERT_TRUE (scanner.waitForThreadToExit (20000));
    // The change message is delivered by the message loop, so it needs pumping even though the
    // thread has ended. The listener is removed right after, before it and its flag go out of
    // scope.
    EXPECT_TRUE (harbell::test::pumpUntil ([&] { return changed; }));
    scanner.removeChangeListener (&listener);

    EXPECT_FALSE (scanner.m_lastScanOk);
    EXPECT_TRUE (track.TempStreamUrl.isEmpty());
    EXPECT_EQ (track.File, "http://www.example.invalid/track/42");
    const auto asked = mock->requestsTo ("/v1/tracks/42/streamurl");
    ASSERT_EQ (asked.size(), 1u); // refused for its empty session
    EXPECT_EQ (asked[0].queryValues.at ("sessionId"), "");
}

TEST_F (TidalFixture, ResolverGivesUpWhenItsCallerIsStopped)
{
    // The player's read thread asks for a stream address the server never sends; stopping that
    // thread (the next track, the quit) must not wait for the exchange's time-outs.
    auto silent = jsonReply (R"({"url":"http://cdn.example.invalid/9.flac"})");
    // Sixty seconds against the three allowed for the stop below: the reader cannot pass because
    // the reply happened to arrive.
    silent.delayMs = 60000;
    mock->setReply ("/v1/tracks/9/streamurl", silent);
    CTidalStreamUrlResolver resolver;
    CTrack track;
    track.TidalId = "9";
    track.setFile ("http://www.example.invalid/track/9");
    struct Reader : juce::Thread
    {
        CTidalStreamUrlResolver& resolver;
        CTrack& track;
        // Stays -1 until the resolver returns, which tells a refusal (0) from a call that never
        // finished.
        std::atomic<int> answer{ -1 };
        Reader (CTidalStreamUrlResolver& r, CTrack& t) : juce::Thread ("reader"), resolver (r), track (t) {}
        void run() override { answer = resolver.resolveStreamUrl (track, this) ? 1 : 0; }
    } reader (resolver, track);
    reader.startThread();
    // Waiting for the recorded request makes the stop arrive during the exchange and not before
    // it.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return ! mock->requestsTo ("/v1/tracks/9/streamurl").empty(); }));
    reader.signalThreadShouldExit();
    EXPECT_TRUE (reader.waitForThreadToExit (3000));
    // A negative time-out waits without limit, so the reader is not destroyed while it runs, even
    // when the expectation above has failed.
    reader.stopThread (-1);
    EXPECT_EQ (reader.answer.load(), 0);
    EXPECT_TRUE (track.TempStreamUrl.isEmpty());
}
