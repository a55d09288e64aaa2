/*
 * Tests logging in to TIDAL against the mock server: the form that is sent, what is kept from the
 * answer, and what a refusal, empty credentials or a lost connection do to a held session. There
 * are two ways in: the scanner's login, which fills that scanner's session fields, and tidalLogin,
 * called here only to check credentials, which returns a code and leaves the scanner's session
 * alone. Both write the activation flag in the shared settings, so the tests set it by hand before
 * a call to see whether that call changes it.
 */
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"

TEST_F (TidalFixture, LoginFormIsPercentEncodedAndCarriesTheToken)
{
    harbell::mocks::TidalCatalogueMock::Account odd;
    // The characters are chosen to break a form that is not encoded: & and = would split the
    // fields, and a space must travel as %20. Parentheses go through as they are.
    odd.password = "p&w=d (x)";
    mock->addAccount ("a b&c=d", odd);
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login ("a b&c=d", "p&w=d (x)"));

    const auto logins = mock->requestsTo ("/v1/login/username");
    ASSERT_EQ (logins.size(), 1u);
    EXPECT_EQ (logins[0].method, "POST");
    EXPECT_EQ (logins[0].body,
               "token=" + tidalApiToken().toStdString() + "&username=a%20b%26c%3Dd&password=p%26w%3Dd%20(x)");
    // Three values prove that nothing was split; a raw "a b&c=d" would have added a field named c.
    EXPECT_EQ (logins[0].formValues.size(), 3u);
    EXPECT_EQ (logins[0].formValues.at ("username"), "a b&c=d");
    EXPECT_EQ (logins[0].formValues.at ("password"), "p&w=d (x)");
}

TEST_F (TidalFixture, LoginKeepsTheSessionAndReadsTheSubscription)
{
    mock->setHighestSoundQuality ("HI_RES");
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    EXPECT_EQ (scanner.m_userId, "12345"); // a JSON number arrives as its decimal text
    EXPECT_EQ (scanner.m_sessionId, "session-1");
    EXPECT_EQ (scanner.m_countryCode, "GB");
    EXPECT_TRUE (CAppSettings::getInstance()->getActivationValid());
    EXPECT_EQ (CAppSettings::getInstance()->getHighestStreamQualityLevel(), "HI_RES");

    const auto subscriptions = mock->requestsTo ("/v1/users/12345/subscription");
    // A successful login is followed by one subscription request, which already carries the
    // session id and country code from the login's answer. The highest sound quality comes from
    // there.
    ASSERT_EQ (subscriptions.size(), 1u);
    EXPECT_EQ (subscriptions[0].query,
               "sessionId=session-1&token=" + tidalApiToken().toStdString() + "&countryCode=GB");

    // A subscription without the key leaves the stored highest quality alone.
    mock->setHighestSoundQuality ("");
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    EXPECT_EQ (CAppSettings::getInstance()->getHighestStreamQualityLevel(), "HI_RES");
}

TEST_F (TidalFixture, RefusalsAndEmptyCredentials)
{
    auto* settings = CAppSettings::getInstance();
    CVLXTrackScannerTidal scanner (nullptr);

    // Refused (401 with an error body) and no earlier session: false, not activated.
    settings->setActivationValid (true);
    EXPECT_FALSE (scanner.login (kUser, "wrong"));
    EXPECT_FALSE (settings->getActivationValid());
    EXPECT_TRUE (scanner.m_sessionId.isEmpty());

    // Empty password: false without a request, the flag untouched.
    mock->clearRequests();
    settings->setActivationValid (true);
    EXPECT_FALSE (scanner.login (kUser, ""));
    EXPECT_TRUE (settings->getActivationValid());
    EXPECT_TRUE (mock->requests().empty());

    // A refusal keeps a session held from an earlier login.
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    // True despite the wrong password: the result says whether the scanner has a session to work
    // with, not whether these credentials were accepted.
    EXPECT_TRUE (scanner.login (kUser, "wrong"));
    EXPECT_EQ (scanner.m_sessionId, "session-1");
}

TEST_F (TidalFixture, NoConnectionKeepsAHeldSession)
{
    auto* settings = CAppSettings::getInstance();
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    pointAtClosedPort();
    EXPECT_TRUE (scanner.login (kUser, kPassword));
    // The held session stays usable, yet the failed attempt still clears the activation flag.
    EXPECT_FALSE (settings->getActivationValid());
    EXPECT_TRUE (scanner.ensureLoggedIn());

    CVLXTrackScannerTidal fresh (nullptr);
    EXPECT_FALSE (fresh.ensureLoggedIn()); // nothing held
}

TEST_F (TidalFixture, CheckingCredentials)
{
    auto* settings = CAppSettings::getInstance();
    CVLXTrackScannerTidal scanner (nullptr);
    // The check returns 0 when the credentials are accepted, -101 when they are refused or empty,
    // and -102 when the server cannot be reached.
    EXPECT_EQ (tidalLogin (kUser, kPassword, true), 0);
    EXPECT_TRUE (settings->getActivationValid());
    EXPECT_TRUE (mock->requestsTo ("/v1/users/12345/subscription").empty());
    EXPECT_TRUE (scanner.m_sessionId.isEmpty()); // no object's session changes

    EXPECT_EQ (tidalLogin (kUser, "wrong", true), -101);
    EXPECT_FALSE (settings->getActivationValid());
    // Unlike the scanner's login, which leaves the flag alone for an empty password, the check
    // clears it.
    settings->setActivationValid (true);
    EXPECT_EQ (tidalLogin (kUser, "", true), -101);
    EXPECT_FALSE (settings->getActivationValid());
    EXPECT_EQ (tidalLogin ("", kPassword, true), -101);

    pointAtClosedPort();
    settings->setActivationValid (true);
    EXPECT_EQ (tidalLogin (kUser, kPassword, true), -102);
    EXPECT_FALSE (settings->getActivationValid());
}

TEST_F (TidalFixture, NoSecretInTheTrace)
{
    // The trace goes to standard error; capture it around a login and a stream request.
    testing::internal::CaptureStderr();
    CVLXTrackScannerTidal scanner (nullptr);
    ASSERT_TRUE (scanner.login (kUser, kPassword));
    juce::String url;
    // The returned address does not matter here; the call only adds a request made with the
    // session to the trace.
    scanner.getStreamUrl ("1", url);
    const auto trace = testing::internal::GetCapturedStderr();
    ASSERT_NE (trace.find ("/v1/login/username"), std::string::npos) << trace; // the trace did run
    // The word is also part of the form's field name, so this fails if the login body is traced at
    // all, even with its value masked.
    EXPECT_EQ (trace.find ("pass"), std::string::npos) << trace;
    EXPECT_EQ (trace.find (tidalApiToken().toStdString()), std::string::npos) << trace;
    EXPECT_EQ (trace.find ("session-1"), std::string::npos) << trace;
}
