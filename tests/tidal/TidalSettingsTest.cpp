/*
 * Checks how stored settings become the client's endpoints: tidalEndpointsFromSettings builds a
 * TidalEndpoints value from a CAppSettings object, and applyTidalSettings puts the stored values
 * into use. The tests write to a settings object of their own, kept in temporary files, and not to
 * the shared instance that the base fixture fills. The first two tests mainly compare the returned
 * value. The last one applies it, logs in and asks for a stream address, then examines both the
 * requests the mock recorded and the captured stderr.
 */
#include "TidalTestSupport.h"

#include "core/CAppSettings.h"

// Where the client sends its requests, and the token it sends, come from the settings.

class TidalSettingsFixture : public TidalFixture
{
protected:
    // The base set-up must come first: it points the endpoints at the mock, which the last line
    // here undoes. In the other order the mock would stay configured, and a base that was never
    // applied would go unnoticed.
    void SetUp() override
    {
        TidalFixture::SetUp();
        const auto folder = harbell::test::makeTempFolder ("tidal-settings");
        CAppSettings::Location location;
        location.userFile = folder.getChildFile ("user.settings");
        location.commonFile = folder.getChildFile ("common.settings");
        location.saveDelayMs = 0;
        settings = std::make_unique<CAppSettings> (location, nullptr);
        setTidalEndpoints (TidalEndpoints()); // the built-in hosts: nothing reaches the mock
    }

    std::unique_ptr<CAppSettings> settings;
};

TEST_F (TidalSettingsFixture, EachKeyConfiguresItsOwnEndpoint)
{
    settings->setTidalApiBase ("http://api.example.test:8001");
    settings->setTidalImageBase ("http://images.example.test:8002");
    settings->setTidalArtistPictureBase ("https://artists.example.test");
    settings->setTidalCompositionBase ("https://compose.example.test:8004");
    settings->setTidalApiToken ("Configured0Token");
    const auto endpoints = tidalEndpointsFromSettings (*settings);
    EXPECT_EQ (endpoints.apiBase, "http://api.example.test:8001");
    EXPECT_EQ (endpoints.imageBase, "http://images.example.test:8002");
    EXPECT_EQ (endpoints.artistPictureBase, "https://artists.example.test");
    EXPECT_EQ (endpoints.compositionBase, "https://compose.example.test:8004");
    EXPECT_EQ (endpoints.token, "Configured0Token");

    applyTidalSettings (*settings);
    EXPECT_EQ (tidalApiToken(), "Configured0Token");
    // The dashes of "ab-cd-ef" become slashes behind the stored image base; port 8001 here would
    // mean that the API base had been used for images.
    EXPECT_EQ (CVLXTrackScannerTidal::resourceImageUrl ("ab-cd-ef", "/320x320.jpg"),
               "http://images.example.test:8002/images/ab/cd/ef/320x320.jpg");
}

TEST_F (TidalSettingsFixture, AnUnusableBaseKeepsTheBuiltInOne)
{
    const TidalEndpoints builtIn;
    struct Case
    {
        const char* stored;
        juce::String expected; // empty: the built-in base
    };
    // Blank text, a missing scheme, a scheme other than http or https and a scheme without a host
    // fall back to the built-in base. Usable text loses its outer spaces and trailing slashes but
    // keeps its letter case.
    const Case cases[] = {
        { "", {} },
        { "   ", {} },
        { "api.example.test", {} },
        { "ftp://api.example.test", {} },
        { "https://", {} },
        { "https://api.example.test//", "https://api.example.test" },
        { " HTTP://127.0.0.1:9 ", "HTTP://127.0.0.1:9" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        settings->setTidalApiBase (c.stored);
        settings->setTidalImageBase (c.stored);
        const auto endpoints = tidalEndpointsFromSettings (*settings);
        EXPECT_EQ (endpoints.apiBase, c.expected.isEmpty() ? builtIn.apiBase : c.expected);
        EXPECT_EQ (endpoints.imageBase, c.expected.isEmpty() ? builtIn.imageBase : c.expected);
    }
    settings->setTidalApiToken ("");
    EXPECT_EQ (tidalEndpointsFromSettings (*settings).token, builtIn.token);
}

TEST_F (TidalSettingsFixture, TheConfiguredBaseReceivesTheRequestsAndTheTokenIsNeverLogged)
{
    // The characters &, = and + have meanings of their own in queries and form bodies, so the
    // token arrives whole only if it is escaped.
    const std::string token = "Zq7&Secret=Tok+n";
    settings->setTidalApiBase (str (mock->base() + "/"));
    settings->setTidalApiToken (token);
    mock->setStreamUrl ("1", "http://stream.example.invalid/1.flac");

    testing::internal::CaptureStderr();
    applyTidalSettings (*settings);
    CVLXTrackScannerTidal scanner (nullptr);
    const bool loggedIn = scanner.login (kUser, kPassword);
    juce::String url;
    const bool streamed = scanner.getStreamUrl ("1", url);
    // The capture ends before the first assertion that can leave the test, so a failed login does
    // not leave stderr redirected.
    const auto trace = testing::internal::GetCapturedStderr();

    ASSERT_TRUE (loggedIn);
    EXPECT_TRUE (streamed);
    EXPECT_EQ (url, "http://stream.example.invalid/1.flac");
    // The requests reached the configured base with the configured token, whole.
    const auto logins = mock->requestsTo ("/v1/login/username");
    ASSERT_EQ (logins.size(), 1u);
    EXPECT_EQ (logins[0].formValues.at ("token"), token);
    const auto streams = mock->requestsTo ("/v1/tracks/1/streamurl");
    ASSERT_EQ (streams.size(), 1u);
    EXPECT_EQ (streams[0].queryValues.at ("token"), token);
    // The trace did record the requests, without the token in any form.
    ASSERT_NE (trace.find ("/v1/login/username"), std::string::npos) << trace;
    // The bare prefix also catches a token logged in part or escaped in another way.
    for (const auto& form : { token, tidalEscape (token).toStdString(), std::string ("Zq7") })
        EXPECT_EQ (trace.find (form), std::string::npos) << form << "\n" << trace;
}
