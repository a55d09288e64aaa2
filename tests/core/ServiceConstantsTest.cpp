/*
 * Checks the fixed service words, the switch between the three service families, the test for a
 * missing setting and the program's list of audio formats. The fixture builds a settings store in
 * a temporary folder, with a secret store that has no service behind it. The selected family is
 * kept outside that store, so a lookup joins two inputs: the selection picks the family and the
 * settings object passed in supplies the address. Because the selection outlives a store, the
 * fixture puts it back to tavo around its tests. The format test works on another global,
 * gAppFormatManager, and empties it at the end.
 */
#include "core/ServiceConstants.h"
#include "HarbellTestSupport.h"
#include "core/CAppSettings.h"
#include "core/CSecretStore.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <iterator>

namespace
{
TEST (ServiceConstants, ServiceWordsQualityNamesAndMarkers)
{
    // An ASSERT, because the next lines index the array up to 2 and must not run if it holds fewer
    // words.
    ASSERT_EQ (kNumServiceIds, 3);
    EXPECT_STREQ (kServiceIds[0], "local");
    EXPECT_STREQ (kServiceIds[1], "tidal");
    EXPECT_STREQ (kServiceIds[2], "tavo");

    EXPECT_STREQ (kStreamQualityHiRes, "HI_RES");
    EXPECT_STREQ (kStreamQualityHigh, "HIGH");
    EXPECT_STREQ (kStreamQualityLossless, "LOSSLESS");
    EXPECT_STREQ (kStreamQualityLow, "LOW");

    EXPECT_STREQ (kNoFileMarker, "-");
    EXPECT_STREQ (kAlbumArtistTag, "ALBUMARTIST");
    EXPECT_STREQ (kProgramName, "harbell");
}

/** A store whose six family bases point at loopback addresses, each family at its own port. */
class TavoEndpoints : public ::testing::Test
{
protected:
    // Starts a test with empty service settings and the tavo family selected. Tests that need
    // addresses call configureAllFamilies themselves.
    void SetUp() override
    {
        auto folder = harbell::test::makeTempFolder ("endpoints");
        // The fallback file lies in a folder "none" that is not created here, so values come from
        // what the test sets or from the built-in defaults.
        settings = std::make_unique<CAppSettings> (
            CAppSettings::Location{ folder.getChildFile ("harbell.settings"),
                                    folder.getChildFile ("none/harbell.settings"), 3000 },
            std::make_shared<CSecretStore> (nullptr));
        selectTavoService ("tavo");
    }

    // A test may end with marlo or brakewell selected, and the next test in the same process would
    // inherit that choice.
    void TearDown() override { selectTavoService ("tavo"); }

    // Tavo gets two different addresses, so mixing up its secure and download base would show.
    // Marlo and brakewell use one address for both, so their rows tell the families apart but not
    // the two bases.
    void configureAllFamilies()
    {
        settings->setTavoSecureApiBase ("https://127.0.0.1:40001/ld");
        settings->setTavoDownloadBase ("http://127.0.0.1:40002");
        settings->setMarloSecureApiBase ("https://127.0.0.1:40003");
        settings->setMarloBaseUrl ("https://127.0.0.1:40003");
        settings->setBrakewellSecureApiBase ("https://127.0.0.1:40005");
        settings->setBrakewellBaseUrl ("https://127.0.0.1:40005");
    }

    std::unique_ptr<CAppSettings> settings;
};

// The steps run in order and the selection carries over from one to the next. A word that is not
// exactly a family name, such as "TAVO", "" or " tavo", leaves the previous family in place: after
// "brakewell", three such words still give port 40005.
TEST_F (TavoEndpoints, SelectingAFamilySwitchesBothCurrentBases)
{
    configureAllFamilies();

    struct Step
    {
        // Null means that nothing is selected in this step, so it checks the state SetUp left.
        const char* word;
        TavoServiceFamily family;
        const char* secureApiBase;
        const char* downloadBase;
    };
    // clang-format off
    const Step steps[] = {
        { nullptr, TavoServiceFamily::tavo, "https://127.0.0.1:40001/ld", "http://127.0.0.1:40002" },  // before any selection
        { "marlo", TavoServiceFamily::marlo, "https://127.0.0.1:40003", "https://127.0.0.1:40003" },
        { "TAVO", TavoServiceFamily::marlo, "https://127.0.0.1:40003", "https://127.0.0.1:40003" },       // case counts
        { "brakewell", TavoServiceFamily::brakewell, "https://127.0.0.1:40005", "https://127.0.0.1:40005" },
        { "", TavoServiceFamily::brakewell, "https://127.0.0.1:40005", "https://127.0.0.1:40005" },
        { "local", TavoServiceFamily::brakewell, "https://127.0.0.1:40005", "https://127.0.0.1:40005" },
        { " tavo", TavoServiceFamily::brakewell, "https://127.0.0.1:40005", "https://127.0.0.1:40005" },
        { "tavo", TavoServiceFamily::tavo, "https://127.0.0.1:40001/ld", "http://127.0.0.1:40002" },
    };
    // clang-format on

    for (const auto& step : steps)
    {
        if (step.word != nullptr)
            selectTavoService (step.word);
        const juce::String label = step.word == nullptr ? "(start)" : step.word;
        EXPECT_EQ (getSelectedTavoServiceFamily(), step.family) << label;
        EXPECT_EQ (getServiceSecureApiBase (*settings), step.secureApiBase) << label;
        EXPECT_EQ (getServiceDownloadBase (*settings), step.downloadBase) << label;
    }

    // The client appends its paths to the current base.
    selectTavoService ("marlo");
    // The base ends without a slash and the path begins with one, so plain joining gives exactly
    // one slash between them.
    EXPECT_EQ (getServiceDownloadBase (*settings) + "/wideford/dlQueue.aspx?uauth=",
               "https://127.0.0.1:40003/wideford/dlQueue.aspx?uauth=");
}

// The address is changed after the family was selected. The lookup must therefore read the
// settings when it is called, not remember the address from the time of selection.
TEST_F (TavoEndpoints, ABaseChangedInTheSettingsIsUsedByTheNextRequest)
{
    configureAllFamilies();
    selectTavoService ("brakewell");
    settings->setBrakewellSecureApiBase ("http://127.0.0.1:41000");
    EXPECT_EQ (getServiceSecureApiBase (*settings), "http://127.0.0.1:41000");
}

// One setting a request may need, the key it maps to under the given family, and the setter that
// fills that key.
struct RequiredCase
{
    const char* family;
    TavoServiceSetting setting;
    const char* key;
    std::function<void (CAppSettings&, const juce::String&)> configure;
};

// The cases share one store, but no key occurs twice, so each setting is still empty when its turn
// comes. A case then fills its own key and expects the same read to succeed.
TEST_F (TavoEndpoints, ARequestNeedingAnEmptySettingFailsWithAClearError)
{
    // clang-format off
    const RequiredCase cases[] = {
        { "tavo", TavoServiceSetting::clientId, "kServiceClientId", [] (CAppSettings& s, const juce::String& v) { s.setServiceClientId (v); } },
        { "tavo", TavoServiceSetting::developerKey, "kServiceDeveloperKey", [] (CAppSettings& s, const juce::String& v) { s.setServiceDeveloperKey (v); } },
        { "tavo", TavoServiceSetting::downloadQueueSalt, "kDownloadQueueSalt", [] (CAppSettings& s, const juce::String& v) { s.setDownloadQueueSalt (v); } },
        { "tavo", TavoServiceSetting::secureApiBase, "kTavoSecureApiBase", [] (CAppSettings& s, const juce::String& v) { s.setTavoSecureApiBase (v); } },
        { "tavo", TavoServiceSetting::downloadBase, "kTavoDownloadBase", [] (CAppSettings& s, const juce::String& v) { s.setTavoDownloadBase (v); } },
        { "marlo", TavoServiceSetting::secureApiBase, "kMarloSecureApiBase", [] (CAppSettings& s, const juce::String& v) { s.setMarloSecureApiBase (v); } },
        { "marlo", TavoServiceSetting::downloadBase, "kMarloBaseUrl", [] (CAppSettings& s, const juce::String& v) { s.setMarloBaseUrl (v); } },
        { "brakewell", TavoServiceSetting::secureApiBase, "kBrakewellSecureApiBase", [] (CAppSettings& s, const juce::String& v) { s.setBrakewellSecureApiBase (v); } },
        { "brakewell", TavoServiceSetting::downloadBase, "kBrakewellBaseUrl", [] (CAppSettings& s, const juce::String& v) { s.setBrakewellBaseUrl (v); } },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        // The family has to be selected first because the key depends on it: secureApiBase means
        // kTavoSecureApiBase under tavo and kMarloSecureApiBase under marlo.
        selectTavoService (c.family);
        EXPECT_EQ (getTavoServiceSettingKey (c.setting), c.key);

        // A non-empty start value shows that a failed read clears the output instead of leaving
        // old text in it.
        juce::String value = "stale", message;
        CMirelError error;
        EXPECT_FALSE (readTavoServiceSetting (c.setting, value, error, message, *settings)) << c.key;
        EXPECT_EQ (error.getCode(), 5) << c.key;
        EXPECT_TRUE (value.isEmpty()) << c.key;
        EXPECT_TRUE (message.contains (c.key)) << message;
        // The message names both the key and the user's settings file, so a reader learns what to
        // fill in and where.
        EXPECT_TRUE (message.contains (settings->getUserFile().getFullPathName())) << message;

        // The same text serves the client id and the salt too, since the read tests for emptiness
        // and not for form.
        c.configure (*settings, "http://127.0.0.1:40100");
        // A fresh error object, because the other one already carries code 5 from the failed read.
        CMirelError fine;
        message.clear();
        EXPECT_TRUE (readTavoServiceSetting (c.setting, value, fine, message, *settings)) << c.key;
        EXPECT_EQ (value, "http://127.0.0.1:40100") << c.key;
        EXPECT_EQ (fine.getCode(), 0) << c.key;
        EXPECT_TRUE (message.isEmpty()) << c.key;
    }
}
} // namespace

TEST (ServiceConstants, TheProgramsFormatManagerHoldsItsFiveFormatsInOrder)
{
    registerAppFormats();
    registerAppFormats(); // again: the same five, not ten
    const char* names[] = { "WAV file", "AIFF file", "FLAC file", "Ogg-Vorbis file", "MP3 file" };
    // Stops here on a wrong count, since the loop below runs to the manager's count and indexes
    // names with it.
    ASSERT_EQ (gAppFormatManager.getNumKnownFormats(), (int) std::size (names));
    for (int i = 0; i < gAppFormatManager.getNumKnownFormats(); ++i)
        EXPECT_EQ (gAppFormatManager.getKnownFormat (i)->getFormatName(), names[i]) << i;
    EXPECT_EQ (gAppFormatManager.getDefaultFormat()->getFormatName(), "WAV file");
    EXPECT_NE (gAppFormatManager.findFormatForFileExtension ("mp3"), nullptr);
    EXPECT_EQ (gAppFormatManager.findFormatForFileExtension ("dsf"), nullptr); // the loader's own manager reads DSD
    // The manager is global, so its formats would otherwise remain registered for later tests in
    // this process.
    gAppFormatManager.clearFormats();
}
