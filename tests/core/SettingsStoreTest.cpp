/*
 * Exercises the settings store on real files in a temporary folder: defaults, typed values, the
 * stored text, delayed saving, damaged files and passwords. The fixture holds the paths and a fake
 * secret service, so a test can open a store, let it go and open another to see what survived.
 * Results are checked by two routes: through the store's getters, and by reading the file without
 * the store. Since saving is normally delayed, a test has to force a save, run the message loop or
 * destroy the store before a change can be expected on disk. The last two tests leave the fixture
 * and work on the process environment and the shared instance.
 */
#include "FakeSecretService.h"
#include "HarbellTestSupport.h"
#include "core/CAppSettings.h"
#include "core/CSecretStore.h"

#include <gtest/gtest.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace
{
using Getter = std::function<juce::var (CAppSettings&)>;
using Setter = std::function<void (CAppSettings&)>;

/** A store on files of the test's own folder, with a secret service double. */
class SettingsStoreTest : public ::testing::Test
{
protected:
    // Sets up paths and the fake service but writes no settings file, so a store opened straight
    // away finds neither a user file nor a fallback.
    void SetUp() override
    {
        folder = harbell::test::makeTempFolder ("settings");
        userFile = folder.getChildFile ("user/Harbell/harbell.settings");
        commonFile = folder.getChildFile ("common/Harbell/harbell.settings");
        service = std::make_shared<FakeSecretService>();
    }

    // Opens a new store on the same two paths and the same fake service, so calling it twice in a
    // test plays two runs of the program. The CSecretStore is new for each call, so a password
    // seen by the second store must have come from the service or the file. The default delay of
    // 3000 ms keeps the timer out of tests that do not run the message loop for long.
    std::unique_ptr<CAppSettings> openStore (int saveDelayMs = 3000)
    {
        return std::make_unique<CAppSettings> (CAppSettings::Location{ userFile, commonFile, saveDelayMs },
                                               std::make_shared<CSecretStore> (service));
    }

    // Prepares a settings file without going through the store, replacing whatever the file held.
    // It returns void because the ASSERT macros need that; a failure in here ends this helper,
    // while the calling test goes on.
    static void writeProperties (const juce::File& file,
                                 std::initializer_list<std::pair<const char*, const char*>> values)
    {
        // A PROPERTIES root with VALUE children, each with a name and a val attribute, is the XML
        // layout that JUCE's PropertiesFile reads.
        juce::XmlElement doc ("PROPERTIES");
        for (auto& [name, value] : values)
        {
            auto* e = doc.createNewChildElement ("VALUE");
            e->setAttribute ("name", name);
            e->setAttribute ("val", value);
        }
        // The folder has to exist before the file can be written into it, and SetUp does not
        // create it.
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (doc.toString()));
    }

    /** The stored text of a key in a settings file as JUCE's own properties file reads it. */
    static juce::String storedText (const juce::File& file, const juce::String& key, bool* present = nullptr)
    {
        juce::PropertiesFile::Options options;
        juce::PropertiesFile props (file, options);
        // A missing key and a key with empty text both give an empty string below, so the flag is
        // what tells them apart.
        if (present != nullptr)
            *present = props.containsKey (key);
        return props.getValue (key);
    }

    // The two files lie in separate subfolders, so the temporary file and the Artwork folder
    // beside the user file cannot be confused with anything next to the fallback.
    juce::File folder, userFile, commonFile;
    // Shared with the stores, so a test can switch it off beforehand and look at its contents
    // after a store is gone.
    std::shared_ptr<FakeSecretService> service;
};

// A key with the value expected when no file exists. Wrapping the result in a juce::var lets one
// table hold integers, booleans, doubles and strings.
struct DefaultCase
{
    const char* key;
    Getter get;
    juce::var expected;
};

// Reads the defaults one by one, then makes sure that reading alone has marked nothing for saving.
TEST_F (SettingsStoreTest, EveryKeyAnswersItsDefaultWithNoFilesAndNothingIsWritten)
{
    auto s = openStore();
    // The library and iTunes defaults are built on the home folder, so their expected values must
    // be worked out at run time.
    const juce::String home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    // clang-format off
    const DefaultCase cases[] = {
        { "kAppLaunched", [] (CAppSettings& a) { return juce::var (a.getAppLaunched()); }, 1 },
        { "kLaunchApp", [] (CAppSettings& a) { return juce::var (a.getLaunchApp()); }, 0 },
        { "kSystemWindowPos", [] (CAppSettings& a) { return juce::var (a.getSystemWindowPos()); }, juce::String() },
        { "kLaunchInBrowser", [] (CAppSettings& a) { return juce::var (a.getLaunchInBrowser()); }, false },
        { "kUserCheckUpdate", [] (CAppSettings& a) { return juce::var (a.getUserCheckUpdate()); }, true },
        { "kExclusiveMode", [] (CAppSettings& a) { return juce::var (a.getExclusiveMode()); }, false },
        { "kDeviceFollowSystem", [] (CAppSettings& a) { return juce::var (a.getDeviceFollowSystem()); }, false },
        { "kFeatureStreamEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureStreamEnabled()); }, false },
        { "kFeatureDsdEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureDsdEnabled()); }, false },
        { "kFeatureTidalEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureTidalEnabled()); }, false },
        { "kFeatureRemoteEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureRemoteEnabled()); }, false },
        { "kFeatureEQRemoteEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureEQRemoteEnabled()); }, false },
        { "kFeatureHPRemoteEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureHPRemoteEnabled()); }, false },
        { "kFeatureGVLEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureGVLEnabled()); }, false },
        { "kFeatureDownloadEnabled", [] (CAppSettings& a) { return juce::var (a.getFeatureDownloadEnabled()); }, true },
        { "kLoginUser", [] (CAppSettings& a) { return juce::var (a.getLoginUser()); }, juce::String() },
        { "kLoginPassword", [] (CAppSettings& a) { return juce::var (a.getLoginPassword()); }, juce::String() },
        { "kLoginService", [] (CAppSettings& a) { return juce::var (a.getLoginService()); }, juce::String ("tavo") },
        { "kLoginValid", [] (CAppSettings& a) { return juce::var (a.getLoginValid()); }, false },
        { "kLoginEmail", [] (CAppSettings& a) { return juce::var (a.getLoginEmail()); }, juce::String() },
        { "kTidalUserName", [] (CAppSettings& a) { return juce::var (a.getTidalUserName()); }, juce::String() },
        { "kTidalPassword", [] (CAppSettings& a) { return juce::var (a.getTidalPassword()); }, juce::String() },
        { "kActivationValid", [] (CAppSettings& a) { return juce::var (a.getActivationValid()); }, false },
        { "kStreamQualityLevel", [] (CAppSettings& a) { return juce::var (a.getStreamQualityLevel()); }, juce::String ("LOSSLESS") },
        { "kHighestStreamQualityLevel", [] (CAppSettings& a) { return juce::var (a.getHighestStreamQualityLevel()); }, juce::String ("LOSSLESS") },
        { "kServiceClientId", [] (CAppSettings& a) { return juce::var (a.getServiceClientId()); }, juce::String() },
        { "kServiceDeveloperKey", [] (CAppSettings& a) { return juce::var (a.getServiceDeveloperKey()); }, juce::String() },
        { "kDownloadQueueSalt", [] (CAppSettings& a) { return juce::var (a.getDownloadQueueSalt()); }, juce::String() },
        { "kTavoSecureApiBase", [] (CAppSettings& a) { return juce::var (a.getTavoSecureApiBase()); }, juce::String() },
        { "kTavoDownloadBase", [] (CAppSettings& a) { return juce::var (a.getTavoDownloadBase()); }, juce::String() },
        { "kMarloSecureApiBase", [] (CAppSettings& a) { return juce::var (a.getMarloSecureApiBase()); }, juce::String() },
        { "kMarloBaseUrl", [] (CAppSettings& a) { return juce::var (a.getMarloBaseUrl()); }, juce::String() },
        { "kBrakewellSecureApiBase", [] (CAppSettings& a) { return juce::var (a.getBrakewellSecureApiBase()); }, juce::String() },
        { "kBrakewellBaseUrl", [] (CAppSettings& a) { return juce::var (a.getBrakewellBaseUrl()); }, juce::String() },
        { "kTidalApiBase", [] (CAppSettings& a) { return juce::var (a.getTidalApiBase()); }, juce::String ("https://api.catalogue.invalid") },
        { "kTidalImageBase", [] (CAppSettings& a) { return juce::var (a.getTidalImageBase()); }, juce::String ("https://images.catalogue.invalid") },
        { "kTidalArtistPictureBase", [] (CAppSettings& a) { return juce::var (a.getTidalArtistPictureBase()); }, juce::String ("https://artists.catalogue.invalid") },
        { "kTidalCompositionBase", [] (CAppSettings& a) { return juce::var (a.getTidalCompositionBase()); }, juce::String ("https://compose.catalogue.invalid") },
        { "kTidalApiToken", [] (CAppSettings& a) { return juce::var (a.getTidalApiToken()); }, juce::String ("HarbellApiToken1") },
        { "kUserLocalLibraryLocation", [] (CAppSettings& a) { return juce::var (a.getUserLocalLibraryLocation()); }, home + "/Music" },
        { "kCreateDirectoryStructure", [] (CAppSettings& a) { return juce::var (a.getCreateDirectoryStructure()); }, false },
        { "kUserMaxDownloads", [] (CAppSettings& a) { return juce::var (a.getUserMaxDownloads()); }, 2 },
        { "kUserRetryTime", [] (CAppSettings& a) { return juce::var (a.getUserRetryTime()); }, 4 },
        { "kUserRetryCount", [] (CAppSettings& a) { return juce::var (a.getUserRetryCount()); }, 4 },
        { "kUserAddToITunes", [] (CAppSettings& a) { return juce::var (a.getUserAddToITunes()); }, false },
        { "kUserCreateITunesPlaylist", [] (CAppSettings& a) { return juce::var (a.getUserCreateITunesPlaylist()); }, false },
        { "kITunesPath", [] (CAppSettings& a) { return juce::var (a.getITunesPath()); }, home + "/Music/iTunes" },
        { "kArtworkFromITunes", [] (CAppSettings& a) { return juce::var (a.getArtworkFromITunes()); }, false },
        { "kArtCacheSize", [] (CAppSettings& a) { return juce::var (a.getArtCacheSize()); }, 1500 },
        { "kTrackCacheSize", [] (CAppSettings& a) { return juce::var (a.getTrackCacheSize()); }, 4 },
        { "kScanLevel", [] (CAppSettings& a) { return juce::var (a.getScanLevel()); }, 0 },
        { "kMainGain", [] (CAppSettings& a) { return juce::var (a.getMainGain()); }, 0.0 },
        { "kBypassMode", [] (CAppSettings& a) { return juce::var (a.getBypassMode()); }, false },
        { "kMQAEnabled", [] (CAppSettings& a) { return juce::var (a.getMQAEnabled()); }, false },
        { "kDsdEnabled", [] (CAppSettings& a) { return juce::var (a.getDsdEnabled()); }, false },
        { "kDsdFilterEnabled", [] (CAppSettings& a) { return juce::var (a.getDsdFilterEnabled()); }, false },
        { "kDsdGain", [] (CAppSettings& a) { return juce::var (a.getDsdGain()); }, 6.0 },
        { "kUpSample", [] (CAppSettings& a) { return juce::var (a.getUpSample()); }, false },
        { "kEQEnabled", [] (CAppSettings& a) { return juce::var (a.getEQEnabled()); }, false },
        { "kEQPreset", [] (CAppSettings& a) { return juce::var (a.getEQPreset()); }, 0 },
        { "kGVLEnabled", [] (CAppSettings& a) { return juce::var (a.getGVLEnabled()); }, false },
        { "kGVLPreset", [] (CAppSettings& a) { return juce::var (a.getGVLPreset()); }, 0 },
        { "kGVLUser", [] (CAppSettings& a) { return juce::var (a.getGVLUser()); }, juce::String() },
        { "kGVLPassword", [] (CAppSettings& a) { return juce::var (a.getGVLPassword()); }, juce::String() },
        { "gvlparams", [] (CAppSettings& a) { return juce::var (a.getGVLParams()); }, juce::String() },
        { "kHPEnabled", [] (CAppSettings& a) { return juce::var (a.getHPEnabled()); }, false },
        { "kHPPreset", [] (CAppSettings& a) { return juce::var (a.getHPPreset()); }, 0 },
        { "hpparams", [] (CAppSettings& a) { return juce::var (a.getHPParams()); }, juce::String() },
        { "kNREnabled", [] (CAppSettings& a) { return juce::var (a.getNREnabled()); }, false },
        { "kNRPreset", [] (CAppSettings& a) { return juce::var (a.getNRPreset()); }, 0 },
        { "nrparams", [] (CAppSettings& a) { return juce::var (a.getNRParams()); }, juce::String() },
        { "kUIHistory", [] (CAppSettings& a) { return juce::var (a.getUIHistory()); }, juce::String() },
        { "remotename1", [] (CAppSettings& a) { return juce::var (a.getRemoteName (0)); }, juce::String() },
        { "remotename4", [] (CAppSettings& a) { return juce::var (a.getRemoteName (3)); }, juce::String() },
        { "remotecode1", [] (CAppSettings& a) { return juce::var (a.getRemoteCode (0)); }, 0 },
        { "remotecode4", [] (CAppSettings& a) { return juce::var (a.getRemoteCode (3)); }, 0 },
        { "kRemoteAutoConnect", [] (CAppSettings& a) { return juce::var (a.getRemoteAutoConnect()); }, 0 },
        { "kStreamingEnabled", [] (CAppSettings& a) { return juce::var (a.getStreamingEnabled()); }, false },
        { "kStreamingHost", [] (CAppSettings& a) { return juce::var (a.getStreamingHost()); }, juce::String() },
        { "kStreamingPort", [] (CAppSettings& a) { return juce::var (a.getStreamingPort()); }, 0 },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        // The comparison includes the type: a getter returning the integer 0 where the table has
        // false would fail, although the two convert to each other.
        const auto value = c.get (*s);
        EXPECT_TRUE (value.equalsWithSameType (c.expected))
            << c.key << ": got " << value.toString() << ", expected " << c.expected.toString();
    }

    // The device state is an XML element and does not fit the table of plain values. With nothing
    // stored the answer is null, which callers have to expect.
    EXPECT_EQ (s->getAudioDeviceState(), nullptr);
    EXPECT_EQ (s->getArtworkPath(), userFile.getParentDirectory().getChildFile ("Artwork").getFullPathName());
    // With nothing to write, the call still reports success; true means that no change is left
    // unsaved, not that a file was written.
    EXPECT_TRUE (s->saveIfNeeded());
    EXPECT_FALSE (userFile.exists()) << "reading defaults must not write the file";
}

// Pairs a setter with its getter. The key is used as well, to check the name under which the value
// stands in the file.
struct RoundTripCase
{
    const char* key;
    Setter set;
    Getter get;
    juce::var expected;
};

// The value is checked twice: from the writer's memory before the save, and from a second store
// that knows it only from the file. The rows share one file, so a setter that wrote over another
// row's key would spoil that row's result.
TEST_F (SettingsStoreTest, TypedAccessorsRoundTripThroughTheFileOnDisk)
{
    // clang-format off
    const RoundTripCase cases[] = {
        { "kAppLaunched", [] (CAppSettings& a) { a.setAppLaunched (-1); }, [] (CAppSettings& a) { return juce::var (a.getAppLaunched()); }, -1 },
        { "kLaunchApp", [] (CAppSettings& a) { a.setLaunchApp (5); }, [] (CAppSettings& a) { return juce::var (a.getLaunchApp()); }, 5 },
        { "kSystemWindowPos", [] (CAppSettings& a) { a.setSystemWindowPos ("fs 10 20 800 600"); }, [] (CAppSettings& a) { return juce::var (a.getSystemWindowPos()); }, "fs 10 20 800 600" },
        { "kLaunchInBrowser", [] (CAppSettings& a) { a.setLaunchInBrowser (true); }, [] (CAppSettings& a) { return juce::var (a.getLaunchInBrowser()); }, true },
        { "kUserCheckUpdate", [] (CAppSettings& a) { a.setUserCheckUpdate (false); }, [] (CAppSettings& a) { return juce::var (a.getUserCheckUpdate()); }, false },
        { "kExclusiveMode", [] (CAppSettings& a) { a.setExclusiveMode (true); }, [] (CAppSettings& a) { return juce::var (a.getExclusiveMode()); }, true },
        { "kDeviceFollowSystem", [] (CAppSettings& a) { a.setDeviceFollowSystem (true); }, [] (CAppSettings& a) { return juce::var (a.getDeviceFollowSystem()); }, true },
        { "kFeatureStreamEnabled", [] (CAppSettings& a) { a.setFeatureStreamEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getFeatureStreamEnabled()); }, true },
        { "kFeatureTidalEnabled", [] (CAppSettings& a) { a.setFeatureTidalEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getFeatureTidalEnabled()); }, true },
        { "kFeatureRemoteEnabled", [] (CAppSettings& a) { a.setFeatureRemoteEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getFeatureRemoteEnabled()); }, true },
        { "kFeatureEQRemoteEnabled", [] (CAppSettings& a) { a.setFeatureEQRemoteEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getFeatureEQRemoteEnabled()); }, true },
        { "kFeatureDownloadEnabled", [] (CAppSettings& a) { a.setFeatureDownloadEnabled (false); }, [] (CAppSettings& a) { return juce::var (a.getFeatureDownloadEnabled()); }, false },
        { "kLoginUser", [] (CAppSettings& a) { a.setLoginUser ("ann & <bob> \"q\""); }, [] (CAppSettings& a) { return juce::var (a.getLoginUser()); }, "ann & <bob> \"q\"" },
        { "kLoginService", [] (CAppSettings& a) { a.setLoginService ("marlo"); }, [] (CAppSettings& a) { return juce::var (a.getLoginService()); }, "marlo" },
        { "kLoginValid", [] (CAppSettings& a) { a.setLoginValid (true); }, [] (CAppSettings& a) { return juce::var (a.getLoginValid()); }, true },
        { "kLoginEmail", [] (CAppSettings& a) { a.setLoginEmail ("a@b.example"); }, [] (CAppSettings& a) { return juce::var (a.getLoginEmail()); }, "a@b.example" },
        { "kTidalUserName", [] (CAppSettings& a) { a.setTidalUserName (juce::String::fromUTF8 ("J\xc3\xb6rg \xf0\x9f\x8e\xb5")); }, [] (CAppSettings& a) { return juce::var (a.getTidalUserName()); }, juce::String::fromUTF8 ("J\xc3\xb6rg \xf0\x9f\x8e\xb5") },
        { "kActivationValid", [] (CAppSettings& a) { a.setActivationValid (true); }, [] (CAppSettings& a) { return juce::var (a.getActivationValid()); }, true },
        { "kStreamQualityLevel", [] (CAppSettings& a) { a.setStreamQualityLevel ("HI_RES"); }, [] (CAppSettings& a) { return juce::var (a.getStreamQualityLevel()); }, "HI_RES" },
        { "kHighestStreamQualityLevel", [] (CAppSettings& a) { a.setHighestStreamQualityLevel ("HIGH"); }, [] (CAppSettings& a) { return juce::var (a.getHighestStreamQualityLevel()); }, "HIGH" },
        { "kServiceClientId", [] (CAppSettings& a) { a.setServiceClientId ("client-1"); }, [] (CAppSettings& a) { return juce::var (a.getServiceClientId()); }, "client-1" },
        { "kServiceDeveloperKey", [] (CAppSettings& a) { a.setServiceDeveloperKey ("devkey"); }, [] (CAppSettings& a) { return juce::var (a.getServiceDeveloperKey()); }, "devkey" },
        { "kDownloadQueueSalt", [] (CAppSettings& a) { a.setDownloadQueueSalt ("salt&pepper"); }, [] (CAppSettings& a) { return juce::var (a.getDownloadQueueSalt()); }, "salt&pepper" },
        { "kTavoSecureApiBase", [] (CAppSettings& a) { a.setTavoSecureApiBase ("http://127.0.0.1:1/ld"); }, [] (CAppSettings& a) { return juce::var (a.getTavoSecureApiBase()); }, "http://127.0.0.1:1/ld" },
        { "kTavoDownloadBase", [] (CAppSettings& a) { a.setTavoDownloadBase ("http://127.0.0.1:2"); }, [] (CAppSettings& a) { return juce::var (a.getTavoDownloadBase()); }, "http://127.0.0.1:2" },
        { "kMarloSecureApiBase", [] (CAppSettings& a) { a.setMarloSecureApiBase ("http://127.0.0.1:3"); }, [] (CAppSettings& a) { return juce::var (a.getMarloSecureApiBase()); }, "http://127.0.0.1:3" },
        { "kMarloBaseUrl", [] (CAppSettings& a) { a.setMarloBaseUrl ("http://127.0.0.1:4"); }, [] (CAppSettings& a) { return juce::var (a.getMarloBaseUrl()); }, "http://127.0.0.1:4" },
        { "kBrakewellSecureApiBase", [] (CAppSettings& a) { a.setBrakewellSecureApiBase ("http://127.0.0.1:5"); }, [] (CAppSettings& a) { return juce::var (a.getBrakewellSecureApiBase()); }, "http://127.0.0.1:5" },
        { "kBrakewellBaseUrl", [] (CAppSettings& a) { a.setBrakewellBaseUrl ("http://127.0.0.1:6"); }, [] (CAppSettings& a) { return juce::var (a.getBrakewellBaseUrl()); }, "http://127.0.0.1:6" },
        { "kTidalApiBase", [] (CAppSettings& a) { a.setTidalApiBase ("http://127.0.0.1:7"); }, [] (CAppSettings& a) { return juce::var (a.getTidalApiBase()); }, "http://127.0.0.1:7" },
        { "kTidalImageBase", [] (CAppSettings& a) { a.setTidalImageBase ("http://127.0.0.1:8"); }, [] (CAppSettings& a) { return juce::var (a.getTidalImageBase()); }, "http://127.0.0.1:8" },
        { "kTidalArtistPictureBase", [] (CAppSettings& a) { a.setTidalArtistPictureBase ("http://127.0.0.1:9"); }, [] (CAppSettings& a) { return juce::var (a.getTidalArtistPictureBase()); }, "http://127.0.0.1:9" },
        { "kTidalCompositionBase", [] (CAppSettings& a) { a.setTidalCompositionBase ("http://127.0.0.1:10"); }, [] (CAppSettings& a) { return juce::var (a.getTidalCompositionBase()); }, "http://127.0.0.1:10" },
        { "kTidalApiToken", [] (CAppSettings& a) { a.setTidalApiToken ("Token&<16chars>!"); }, [] (CAppSettings& a) { return juce::var (a.getTidalApiToken()); }, "Token&<16chars>!" },
        { "kUserLocalLibraryLocation", [] (CAppSettings& a) { a.setUserLocalLibraryLocation ("/music/here"); }, [] (CAppSettings& a) { return juce::var (a.getUserLocalLibraryLocation()); }, "/music/here" },
        { "kCreateDirectoryStructure", [] (CAppSettings& a) { a.setCreateDirectoryStructure (true); }, [] (CAppSettings& a) { return juce::var (a.getCreateDirectoryStructure()); }, true },
        { "kUserMaxDownloads", [] (CAppSettings& a) { a.setUserMaxDownloads (7); }, [] (CAppSettings& a) { return juce::var (a.getUserMaxDownloads()); }, 7 },
        { "kUserRetryTime", [] (CAppSettings& a) { a.setUserRetryTime (-3); }, [] (CAppSettings& a) { return juce::var (a.getUserRetryTime()); }, -3 },
        { "kUserRetryCount", [] (CAppSettings& a) { a.setUserRetryCount (2147483647); }, [] (CAppSettings& a) { return juce::var (a.getUserRetryCount()); }, 2147483647 },
        { "kUserAddToITunes", [] (CAppSettings& a) { a.setUserAddToITunes (true); }, [] (CAppSettings& a) { return juce::var (a.getUserAddToITunes()); }, true },
        { "kUserCreateITunesPlaylist", [] (CAppSettings& a) { a.setUserCreateITunesPlaylist (true); }, [] (CAppSettings& a) { return juce::var (a.getUserCreateITunesPlaylist()); }, true },
        { "kITunesPath", [] (CAppSettings& a) { a.setITunesPath ("/lib/iTunes Music Library.xml"); }, [] (CAppSettings& a) { return juce::var (a.getITunesPath()); }, "/lib/iTunes Music Library.xml" },
        { "kArtworkFromITunes", [] (CAppSettings& a) { a.setArtworkFromITunes (true); }, [] (CAppSettings& a) { return juce::var (a.getArtworkFromITunes()); }, true },
        { "kArtCacheSize", [] (CAppSettings& a) { a.setArtCacheSize (250); }, [] (CAppSettings& a) { return juce::var (a.getArtCacheSize()); }, 250 },
        { "kTrackCacheSize", [] (CAppSettings& a) { a.setTrackCacheSize (9); }, [] (CAppSettings& a) { return juce::var (a.getTrackCacheSize()); }, 9 },
        { "kScanLevel", [] (CAppSettings& a) { a.setScanLevel (3); }, [] (CAppSettings& a) { return juce::var (a.getScanLevel()); }, 3 },
        { "kMainGain", [] (CAppSettings& a) { a.setMainGain (-12.5f); }, [] (CAppSettings& a) { return juce::var (a.getMainGain()); }, -12.5 },
        { "kBypassMode", [] (CAppSettings& a) { a.setBypassMode (true); }, [] (CAppSettings& a) { return juce::var (a.getBypassMode()); }, true },
        { "kDsdFilterEnabled", [] (CAppSettings& a) { a.setDsdFilterEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getDsdFilterEnabled()); }, true },
        // A float widens to double: the store keeps the float's exact value.
        { "kDsdGain", [] (CAppSettings& a) { a.setDsdGain (0.1f); }, [] (CAppSettings& a) { return juce::var (a.getDsdGain()); }, (double) 0.1f },
        { "kUpSample", [] (CAppSettings& a) { a.setUpSample (true); }, [] (CAppSettings& a) { return juce::var (a.getUpSample()); }, true },
        { "kEQEnabled", [] (CAppSettings& a) { a.setEQEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getEQEnabled()); }, true },
        { "kEQPreset", [] (CAppSettings& a) { a.setEQPreset (3); }, [] (CAppSettings& a) { return juce::var (a.getEQPreset()); }, 3 },
        { "kGVLPreset", [] (CAppSettings& a) { a.setGVLPreset (2); }, [] (CAppSettings& a) { return juce::var (a.getGVLPreset()); }, 2 },
        { "kGVLUser", [] (CAppSettings& a) { a.setGVLUser ("g"); }, [] (CAppSettings& a) { return juce::var (a.getGVLUser()); }, "g" },
        { "gvlparams", [] (CAppSettings& a) { a.setGVLParams ("1,2,3"); }, [] (CAppSettings& a) { return juce::var (a.getGVLParams()); }, "1,2,3" },
        { "kHPPreset", [] (CAppSettings& a) { a.setHPPreset (4); }, [] (CAppSettings& a) { return juce::var (a.getHPPreset()); }, 4 },
        { "hpparams", [] (CAppSettings& a) { a.setHPParams ("h"); }, [] (CAppSettings& a) { return juce::var (a.getHPParams()); }, "h" },
        { "kNRPreset", [] (CAppSettings& a) { a.setNRPreset (1); }, [] (CAppSettings& a) { return juce::var (a.getNRPreset()); }, 1 },
        { "nrparams", [] (CAppSettings& a) { a.setNRParams ("n"); }, [] (CAppSettings& a) { return juce::var (a.getNRParams()); }, "n" },
        { "kUIHistory", [] (CAppSettings& a) { a.setUIHistory ("[\"library\",\"albums\"]"); }, [] (CAppSettings& a) { return juce::var (a.getUIHistory()); }, "[\"library\",\"albums\"]" },
        { "remotename2", [] (CAppSettings& a) { a.setRemoteName (1, "Phone"); }, [] (CAppSettings& a) { return juce::var (a.getRemoteName (1)); }, "Phone" },
        { "remotecode4", [] (CAppSettings& a) { a.setRemoteCode (3, 123456); }, [] (CAppSettings& a) { return juce::var (a.getRemoteCode (3)); }, 123456 },
        { "kRemoteAutoConnect", [] (CAppSettings& a) { a.setRemoteAutoConnect (1); }, [] (CAppSettings& a) { return juce::var (a.getRemoteAutoConnect()); }, 1 },
        { "kStreamingEnabled", [] (CAppSettings& a) { a.setStreamingEnabled (true); }, [] (CAppSettings& a) { return juce::var (a.getStreamingEnabled()); }, true },
        { "kStreamingHost", [] (CAppSettings& a) { a.setStreamingHost ("127.0.0.1"); }, [] (CAppSettings& a) { return juce::var (a.getStreamingHost()); }, "127.0.0.1" },
        { "kStreamingPort", [] (CAppSettings& a) { a.setStreamingPort (35699); }, [] (CAppSettings& a) { return juce::var (a.getStreamingPort()); }, 35699 },
    };
    // clang-format on

    {
        // The block ends the writer before the reader opens, so the two stores never hold the same
        // file at once.
        auto writer = openStore();
        for (const auto& c : cases)
        {
            c.set (*writer);
            // Catches a faulty accessor pair by itself, before saving and parsing can play a part.
            EXPECT_TRUE (c.get (*writer).equalsWithSameType (c.expected)) << c.key << " before the save";
        }
        ASSERT_TRUE (writer->saveIfNeeded());
    }

    auto reader = openStore();
    for (const auto& c : cases)
    {
        const auto value = c.get (*reader);
        EXPECT_TRUE (value.equalsWithSameType (c.expected))
            << c.key << ": got " << value.toString() << ", expected " << c.expected.toString();

        bool present = false;
        // Only the presence flag matters here. A setter and getter that shared a misspelt key
        // would pass the round trip, and this check would still catch them.
        storedText (userFile, c.key, &present);
        EXPECT_TRUE (present) << c.key << " is not stored under its own name";
    }
}

// Booleans are stored as "1" and "0" and integers in decimal with their sign, not as words such as
// "true".
TEST_F (SettingsStoreTest, BooleansAndIntegersAreStoredAsPlainDecimalText)
{
    auto s = openStore();
    s->setEQEnabled (true);
    // False is also the default of kUpSample. Setting it still stores "0", so an explicit choice
    // is kept even when it equals the default.
    s->setUpSample (false);
    s->setUserMaxDownloads (-42);
    ASSERT_TRUE (s->saveIfNeeded());

    EXPECT_EQ (storedText (userFile, "kEQEnabled"), "1");
    EXPECT_EQ (storedText (userFile, "kUpSample"), "0");
    EXPECT_EQ (storedText (userFile, "kUserMaxDownloads"), "-42");
}

// The setters take floats and the store keeps them as doubles. The text carries up to twenty
// significant digits, and seventeen are already enough to restore a double exactly.
TEST_F (SettingsStoreTest, DoublesAreStoredWithUpToTwentySignificantDigits)
{
    auto s = openStore();
    s->setDsdGain (6.0f);
    // The float nearest to 0.1 is 0.100000001490116119384765625, which cut to twenty significant
    // digits gives the 0.10000000149011611938 expected below.
    s->setMainGain (0.1f); // the float's exact value, to 20 digits
    ASSERT_TRUE (s->saveIfNeeded());
    // Trailing zeros and the decimal point are dropped, so 6.0 stands in the file as "6".
    EXPECT_EQ (storedText (userFile, "kDsdGain"), "6");
    EXPECT_EQ (storedText (userFile, "kMainGain"), "0.10000000149011611938");
    s->setMainGain (-12.5f);
    s->setDsdGain (-1.0e-7f);
    ASSERT_TRUE (s->saveIfNeeded());
    EXPECT_EQ (storedText (userFile, "kMainGain"), "-12.5");
    // Very small values switch to exponent form. There are twenty digits before the "e" here as
    // well, one of them ahead of the point.
    EXPECT_EQ (storedText (userFile, "kDsdGain"), "-1.0000000116860974231e-07");
    // Compared with the widened float, since -1.0e-7 written as a double is a slightly different
    // number.
    EXPECT_EQ (s->getDsdGain(), (double) -1.0e-7f);
}

// A raw text placed in the file under a key, and the typed value its getter must make of it.
struct StoredTextCase
{
    const char* key;
    const char* text;
    Getter get;
    juce::var expected;
};

// Numbers are read from the start of the text: "12abc" gives 12 and "abc" gives 0. Booleans go
// through the same reading, so "2" is true while "yes" is false. The exponent far out of range
// must come back as 0.0 and not upset the parser.
TEST_F (SettingsStoreTest, StoredTextIsReadAsThePropertiesFileDefines)
{
    // A present key with an empty or foreign text reads as 0 or empty, not as the default.
    // clang-format off
    const StoredTextCase cases[] = {
        { "kUserMaxDownloads", "abc", [] (CAppSettings& a) { return juce::var (a.getUserMaxDownloads()); }, 0 },
        { "kArtCacheSize", "", [] (CAppSettings& a) { return juce::var (a.getArtCacheSize()); }, 0 },
        { "kUserRetryTime", "12abc", [] (CAppSettings& a) { return juce::var (a.getUserRetryTime()); }, 12 },
        { "kUserCheckUpdate", "", [] (CAppSettings& a) { return juce::var (a.getUserCheckUpdate()); }, false },
        { "kFeatureDownloadEnabled", "yes", [] (CAppSettings& a) { return juce::var (a.getFeatureDownloadEnabled()); }, false },
        { "kEQEnabled", "2", [] (CAppSettings& a) { return juce::var (a.getEQEnabled()); }, true },
        { "kLoginService", "", [] (CAppSettings& a) { return juce::var (a.getLoginService()); }, juce::String() },
        { "kStreamQualityLevel", "LOW", [] (CAppSettings& a) { return juce::var (a.getStreamQualityLevel()); }, "LOW" },
        { "kDsdGain", "1000.0", [] (CAppSettings& a) { return juce::var (a.getDsdGain()); }, 1000.0 },
        { "kMainGain", "6", [] (CAppSettings& a) { return juce::var (a.getMainGain()); }, 6.0 },
        { "kMainGain", "1e-4294967295", [] (CAppSettings& a) { return juce::var (a.getMainGain()); }, 0.0 },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        // The file is replaced for each case, so just one key is present and kMainGain can appear
        // twice in the table.
        writeProperties (userFile, { { c.key, c.text } });
        // The store is opened after the file is written, so that it loads this case's text.
        auto s = openStore();
        const auto value = c.get (*s);
        EXPECT_TRUE (value.equalsWithSameType (c.expected))
            << c.key << "=\"" << c.text << "\": got " << value.toString() << ", expected " << c.expected.toString();
    }
}

// These getters answer false even right after their setter was given true, while the setter still
// records the value. Code that wants the stored state has to look in the file, as the second half
// does.
TEST_F (SettingsStoreTest, FixedSwitchesAnswerFalseWhateverIsStored)
{
    struct FixedCase
    {
        const char* key;
        Setter set;
        // A plain bool is enough here, since the one expected answer is false.
        std::function<bool (CAppSettings&)> get;
    };
    // clang-format off
    const FixedCase cases[] = {
        { "kMQAEnabled", [] (CAppSettings& a) { a.setMQAEnabled (true); }, [] (CAppSettings& a) { return a.getMQAEnabled(); } },
        { "kDsdEnabled", [] (CAppSettings& a) { a.setDsdEnabled (true); }, [] (CAppSettings& a) { return a.getDsdEnabled(); } },
        { "kGVLEnabled", [] (CAppSettings& a) { a.setGVLEnabled (true); }, [] (CAppSettings& a) { return a.getGVLEnabled(); } },
        { "kHPEnabled", [] (CAppSettings& a) { a.setHPEnabled (true); }, [] (CAppSettings& a) { return a.getHPEnabled(); } },
        { "kNREnabled", [] (CAppSettings& a) { a.setNREnabled (true); }, [] (CAppSettings& a) { return a.getNREnabled(); } },
        { "kFeatureDsdEnabled", [] (CAppSettings& a) { a.setFeatureDsdEnabled (true); }, [] (CAppSettings& a) { return a.getFeatureDsdEnabled(); } },
        { "kFeatureHPRemoteEnabled", [] (CAppSettings& a) { a.setFeatureHPRemoteEnabled (true); }, [] (CAppSettings& a) { return a.getFeatureHPRemoteEnabled(); } },
        { "kFeatureGVLEnabled", [] (CAppSettings& a) { a.setFeatureGVLEnabled (true); }, [] (CAppSettings& a) { return a.getFeatureGVLEnabled(); } },
    };
    // clang-format on

    {
        auto s = openStore();
        for (const auto& c : cases)
        {
            c.set (*s);
            EXPECT_FALSE (c.get (*s)) << c.key;
        }
        ASSERT_TRUE (s->saveIfNeeded());
    }

    // The setters store as usual; the file holds "1" and a fresh store still answers false.
    auto reread = openStore();
    // Reads the raw text and the getter side by side: the first shows that the setter did its
    // work, the second that the getter takes no notice of it.
    for (const auto& c : cases)
    {
        EXPECT_EQ (storedText (userFile, c.key), "1") << c.key;
        EXPECT_FALSE (c.get (*reread)) << c.key;
    }
}

TEST_F (SettingsStoreTest, ForcingTheFeatureSwitchesOverridesWhatTheFileHeld)
{
    // The file holds the opposite of what the start-up forces.
    writeProperties (userFile, { { "kFeatureTidalEnabled", "1" },
                                 { "kFeatureRemoteEnabled", "1" },
                                 { "kFeatureStreamEnabled", "1" },
                                 { "kFeatureEQRemoteEnabled", "1" },
                                 { "kFeatureDsdEnabled", "0" },
                                 { "kArtworkFromITunes", "1" },
                                 { "kFeatureDownloadEnabled", "0" } });

    // What should be seen after one forcing step, for the two switches whose result cannot be
    // checked with a constant EXPECT_FALSE on the getter.
    struct Expected
    {
        CAppSettings::FeatureForcing step;
        // The file starts with "1". The start-up step turns the switch off, it stays off through
        // the first launch, and the page turns it on again.
        bool eqRemote;
        // The text in the file, as the getter cannot show it. It starts as "0", and the first step
        // has to turn it into "1".
        const char* storedDsd;
    };
    // kFeatureEQRemoteEnabled reads false from the first forcing until the page is shown.
    // clang-format off
    const Expected steps[] = {
        { CAppSettings::FeatureForcing::startUp, false, "1" },
        { CAppSettings::FeatureForcing::firstLaunch, false, "1" },
        { CAppSettings::FeatureForcing::pageShown, true, "1" },
    };
    // clang-format on

    auto s = openStore();
    // The steps act on one store in their start-up order, so what an earlier step forced is still
    // in place when a later one runs.
    for (const auto& e : steps)
    {
        s->forceFeatureSwitches (e.step);
        const auto stepName = juce::String ((int) e.step);

        EXPECT_FALSE (s->getFeatureTidalEnabled()) << "step " << stepName;
        EXPECT_FALSE (s->getFeatureRemoteEnabled()) << "step " << stepName;
        EXPECT_FALSE (s->getFeatureStreamEnabled()) << "step " << stepName;
        EXPECT_FALSE (s->getFeatureGVLEnabled()) << "step " << stepName;
        EXPECT_FALSE (s->getFeatureHPRemoteEnabled()) << "step " << stepName;
        EXPECT_FALSE (s->getArtworkFromITunes()) << "step " << stepName;
        EXPECT_EQ (s->getFeatureEQRemoteEnabled(), e.eqRemote) << "step " << stepName;
        // The stored true of the DSD feature is never seen through its getter.
        EXPECT_FALSE (s->getFeatureDsdEnabled()) << "step " << stepName;
        // Saved inside the loop, because the stored text of the DSD switch is compared after each
        // step.
        ASSERT_TRUE (s->saveIfNeeded());
        EXPECT_EQ (storedText (userFile, "kFeatureDsdEnabled"), e.storedDsd) << "step " << stepName;
        // The download switch is not forced.
        EXPECT_FALSE (s->getFeatureDownloadEnabled()) << "step " << stepName;
    }

    // A fresh store shows that the forced values went into the file and were not merely held in
    // memory. The remote EQ switch is true because the page step came last.
    auto reread = openStore();
    EXPECT_FALSE (reread->getFeatureTidalEnabled());
    EXPECT_FALSE (reread->getFeatureRemoteEnabled());
    EXPECT_TRUE (reread->getFeatureEQRemoteEnabled());
}

// Runs the first-launch step alone on five switches that are stored as on. Remote and Tidal go
// off, and the other three keep their stored value, which shows that the steps force different
// sets.
TEST_F (SettingsStoreTest, ForcingOnlyTheFirstLaunchLeavesTheOtherSwitchesAlone)
{
    writeProperties (userFile, { { "kFeatureStreamEnabled", "1" },
                                 { "kFeatureEQRemoteEnabled", "1" },
                                 { "kArtworkFromITunes", "1" },
                                 { "kFeatureRemoteEnabled", "1" },
                                 { "kFeatureTidalEnabled", "1" } });
    auto s = openStore();
    s->forceFeatureSwitches (CAppSettings::FeatureForcing::firstLaunch);
    EXPECT_TRUE (s->getFeatureStreamEnabled());
    EXPECT_TRUE (s->getFeatureEQRemoteEnabled());
    EXPECT_TRUE (s->getArtworkFromITunes());
    // What the first launch does force (after the start-up step the other test cannot tell).
    EXPECT_FALSE (s->getFeatureRemoteEnabled());
    EXPECT_FALSE (s->getFeatureTidalEnabled());
}

// The setter stores its text under kArtworkPath, yet the getter does not use it: it gives the
// folder "Artwork" beside the user's settings file. For a file user/Harbell/harbell.settings that
// is user/Harbell/Artwork.
TEST_F (SettingsStoreTest, TheArtworkFolderIsFixedWhateverItsKeyHolds)
{
    auto s = openStore();
    const auto folderBefore = s->getArtworkPath();
    s->setArtworkPath ("/somewhere/else");
    ASSERT_TRUE (s->saveIfNeeded());

    EXPECT_EQ (storedText (userFile, "kArtworkPath"), "/somewhere/else");
    EXPECT_EQ (s->getArtworkPath(), folderBefore);
    EXPECT_EQ (folderBefore, userFile.getSiblingFile ("Artwork").getFullPathName());
}

// The slots have indexes 0 to 3. Outside them a setter does nothing and a getter gives the
// default, so a caller with a bad index gets 0 or an empty name and no stray key.
TEST_F (SettingsStoreTest, RemoteSlotsOutsideZeroToThreeStoreNothing)
{
    auto s = openStore();
    // One index below the range, the first one past its end, and one further out.
    for (int index : { -1, 4, 7 })
    {
        s->setRemoteCode (index, 99);
        s->setRemoteName (index, "ghost");
        EXPECT_EQ (s->getRemoteCode (index), 0) << index;
        EXPECT_TRUE (s->getRemoteName (index).isEmpty()) << index;
    }
    // Six setter calls with a bad index have marked nothing, so this reports success without
    // creating the file.
    EXPECT_TRUE (s->saveIfNeeded());
    EXPECT_FALSE (userFile.exists()) << "an index outside the slots must not change the file";

    // Indexes count from zero while the keys count from one: index 3 stores 13 under
    // "remotecode4". The loop after the save checks that shift for the four slots.
    for (int index = 0; index < 4; ++index)
        s->setRemoteCode (index, 10 + index);
    ASSERT_TRUE (s->saveIfNeeded());
    for (int index = 0; index < 4; ++index)
        EXPECT_EQ (storedText (userFile, "remotecode" + juce::String (index + 1)), juce::String (10 + index));
}

// The device state is kept as real XML inside the VALUE element. The test looks at that structure
// in the file first and then at the element the store hands back.
TEST_F (SettingsStoreTest, AudioDeviceStateIsStoredAsAChildElementAndReadBackEqual)
{
    // A sample with the parts that could get lost on the way: characters that need escaping in an
    // attribute, a number and a nested element.
    juce::XmlElement state ("DEVICESETUP");
    state.setAttribute ("deviceType", "ALSA");
    state.setAttribute ("audioOutputDeviceName", "hw:0 & \"friends\"");
    state.setAttribute ("audioDeviceRate", 96000.0);
    state.createNewChildElement ("MIDIINPUT")->setAttribute ("name", "keys");

    {
        auto s = openStore();
        s->setAudioDeviceState (state);
        ASSERT_TRUE (s->saveIfNeeded());
    }

    // Parsed directly, since PropertiesFile would return the value as text and hide whether it was
    // stored as an element.
    auto doc = juce::parseXML (userFile);
    ASSERT_NE (doc, nullptr);
    auto* value = doc->getChildByAttribute ("name", "audioDeviceState");
    ASSERT_NE (value, nullptr);
    ASSERT_NE (value->getChildByName ("DEVICESETUP"), nullptr);
    // The element is the value. A val attribute beside it would mean that the state had been
    // written as escaped text.
    EXPECT_FALSE (value->hasAttribute ("val"));

    auto s = openStore();
    auto read = s->getAudioDeviceState();
    ASSERT_NE (read, nullptr);
    // Passing false means the order of attributes counts too, so the element must come back as it
    // was given.
    EXPECT_TRUE (read->isEquivalentTo (&state, false));
}

// A stored element with text before a child element (a hand-edited or damaged file) made JUCE's
// single-line writer write a null line end: reading the file crashed the program at start.
TEST_F (SettingsStoreTest, AnElementAfterTextInAStoredValueIsReadAndKept)
{
    // The first state has text before a nested child. The second has text on both sides of an
    // element with long attributes, so that the writer also reaches its line wrapping.
    const juce::String states[] = {
        "<DEVICESETUP deviceType=\"ALSA\">note<MIDIINPUT name=\"keys\"><X/></MIDIINPUT></DEVICESETUP>",
        "<S>&gt;<V n=\"a long attribute value that passes the writer's line wrap length\" "
        "l=\"and a second one &amp; more\"/>tail</S>",
    };
    for (const auto& state : states)
    {
        // Adds the current state to failure messages in this pass of the loop; the checks
        // themselves do not name it.
        SCOPED_TRACE (state);
        ASSERT_TRUE (userFile.getParentDirectory().createDirectory());
        // Written out by hand because writeProperties puts values into val attributes and cannot
        // nest an element.
        ASSERT_TRUE (userFile.replaceWithText ("<PROPERTIES><VALUE name=\"kUserMaxDownloads\" val=\"4\"/>"
                                               "<VALUE name=\"audioDeviceState\">" +
                                               state + "</VALUE></PROPERTIES>"));
        // Comparing parsed trees instead of text leaves the writer free to lay the element out
        // differently.
        const auto expected = juce::parseXML (state);
        ASSERT_NE (expected, nullptr);
        {
            auto s = openStore();
            // The neighbouring key shows that the odd element does not keep the rest of the file
            // from being read.
            EXPECT_EQ (s->getUserMaxDownloads(), 4);
            const auto read = s->getAudioDeviceState();
            ASSERT_NE (read, nullptr);
            EXPECT_TRUE (read->isEquivalentTo (expected.get(), false));
            // A change to another key makes the store write the whole file again, device state
            // included, which is the step that could damage it.
            s->setUserMaxDownloads (5);
            ASSERT_TRUE (s->saveIfNeeded());
        }
        auto s = openStore();
        EXPECT_EQ (s->getUserMaxDownloads(), 5);
        const auto kept = s->getAudioDeviceState();
        ASSERT_NE (kept, nullptr);
        EXPECT_TRUE (kept->isEquivalentTo (expected.get(), false)) << "a save keeps the value";
    }
}

// Only the device state is XML. A text value that happens to parse as XML (the page's history,
// which remotes set) comes back exactly as it was set, and stands in the file as text.
TEST_F (SettingsStoreTest, TextValuesThatLookLikeXmlComeBackUnchanged)
{
    // clang-format off
    const juce::String texts[] = {
        "<a/>tail",
        "  <b>x</b>",
        "<c n=\"1\"/>\n",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DEVICESETUP deviceType=\"ALSA\"/>",
        "<d>&amp;&lt;</d>",
        "line one\n\tline <two/>\r\n",
    };
    // clang-format on
    for (const auto& text : texts)
    {
        // Names the text in failure messages, since the checks below are the same for the whole
        // table.
        SCOPED_TRACE (text);
        // Removes the file of the previous text, so what is read below can only come from this
        // pass.
        userFile.deleteFile();
        {
            auto s = openStore();
            // Two different keys get the same text, so the rule is seen to hold for text values
            // and not just for the page history.
            s->setUIHistory (text);
            s->setSystemWindowPos (text);
            EXPECT_EQ (s->getUIHistory(), text);
            ASSERT_TRUE (s->saveIfNeeded());
        }
        auto s = openStore();
        // Must match character for character, including leading spaces, tabs, line ends and an XML
        // declaration. Parsing the text and writing it out again would lose some of these.
        EXPECT_EQ (s->getUIHistory(), text);
        EXPECT_EQ (s->getSystemWindowPos(), text);
        auto doc = juce::parseXML (userFile);
        ASSERT_NE (doc, nullptr);
        auto* value = doc->getChildByAttribute ("name", "kUIHistory");
        ASSERT_NE (value, nullptr);
        // No child element may appear, even when the text is well-formed XML by itself; the text
        // belongs in the val attribute checked next.
        EXPECT_EQ (value->getFirstChildElement(), nullptr);
        EXPECT_EQ (value->getStringAttribute ("val"), text);
    }
}

// Files written while any value that parsed as XML was stored as an element: such a value still
// reads back (as the element's text), and keeps doing so once a save has written it as text.
TEST_F (SettingsStoreTest, ValuesStoredAsElementsByEarlierVersionsStillRead)
{
    ASSERT_TRUE (userFile.getParentDirectory().createDirectory());
    // The file mixes both forms: two values stored as nested elements and one in a val attribute.
    ASSERT_TRUE (userFile.replaceWithText ("<PROPERTIES><VALUE name=\"kUIHistory\"><h page=\"2\"><i/></h></VALUE>"
                                           "<VALUE name=\"audioDeviceState\"><DEVICESETUP deviceType=\"ALSA\"/>"
                                           "</VALUE><VALUE name=\"kUserMaxDownloads\" val=\"3\"/></PROPERTIES>"));
    // The text a getter gives for a nested element: on one line and without an XML declaration.
    const juce::String history ("<h page=\"2\"><i/></h>");
    {
        auto s = openStore();
        EXPECT_EQ (s->getUIHistory(), history);
        ASSERT_NE (s->getAudioDeviceState(), nullptr);
        // An unrelated change, made to have the file rewritten and the old element form of
        // kUIHistory replaced.
        s->setUserMaxDownloads (4);
        ASSERT_TRUE (s->saveIfNeeded());
    }
    auto s = openStore();
    EXPECT_EQ (s->getUIHistory(), history);
    EXPECT_EQ (s->getUserMaxDownloads(), 4);
    const auto state = s->getAudioDeviceState();
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getStringAttribute ("deviceType"), "ALSA");
    auto doc = juce::parseXML (userFile);
    ASSERT_NE (doc, nullptr);
    // After the rewrite the two keys part ways: the device state remains an element, while the
    // history now stands as text in val.
    EXPECT_NE (doc->getChildByAttribute ("name", "audioDeviceState")->getChildByName ("DEVICESETUP"), nullptr);
    EXPECT_EQ (doc->getChildByAttribute ("name", "kUIHistory")->getStringAttribute ("val"), history);
}

// Text that does not parse as XML gives null, the same answer as for a missing key, so a caller
// handles both alike.
TEST_F (SettingsStoreTest, UnparsableAudioDeviceStateReadsAsNull)
{
    writeProperties (userFile, { { "audioDeviceState", "device state lost" } });
    auto s = openStore();
    EXPECT_EQ (s->getAudioDeviceState(), nullptr);
}

// A key is looked up in the user's file, then in the fallback, then among the defaults. Downloads
// gives 3 and not 7, the preset 9 comes from the fallback, and the art cache size falls through to
// 1500.
TEST_F (SettingsStoreTest, TheUserFileWinsOverTheAllUsersFallbackWhichIsNeverWritten)
{
    writeProperties (commonFile, { { "kUserMaxDownloads", "7" }, { "kLoginService", "marlo" }, { "kEQPreset", "9" } });
    writeProperties (userFile, { { "kUserMaxDownloads", "3" } });
    // Kept to show at the end that the fallback's text has not changed.
    const auto commonBefore = commonFile.loadFileAsString();

    auto s = openStore();
    EXPECT_EQ (s->getUserMaxDownloads(), 3);
    EXPECT_EQ (s->getLoginService(), "marlo");
    EXPECT_EQ (s->getEQPreset(), 9);
    EXPECT_EQ (s->getArtCacheSize(), 1500) << "a key in neither file answers its default";

    // This key exists only in the fallback so far. Setting it puts a copy into the user's file,
    // and from then on that copy hides the fallback's "marlo".
    s->setLoginService ("brakewell");
    ASSERT_TRUE (s->saveIfNeeded());
    EXPECT_EQ (s->getLoginService(), "brakewell");
    EXPECT_EQ (storedText (userFile, "kLoginService"), "brakewell");
    EXPECT_EQ (commonFile.loadFileAsString(), commonBefore);
}

// The file is deleted between the saves, so its return or absence shows directly whether a write
// took place.
TEST_F (SettingsStoreTest, SettingTheSameValueAgainMarksNothing)
{
    auto s = openStore();
    s->setEQPreset (3);
    ASSERT_TRUE (s->saveIfNeeded());
    // The store keeps its values in memory, so it still knows that the preset is 3 although the
    // file is gone.
    ASSERT_TRUE (userFile.deleteFile());

    s->setEQPreset (3);
    // True because there was nothing to do. The result alone does not prove a write, hence the
    // look at the file.
    EXPECT_TRUE (s->saveIfNeeded());
    EXPECT_FALSE (userFile.exists()) << "an unchanged value must not be written again";

    // A real change marks the store again, and the save brings the file back.
    s->setEQPreset (4);
    EXPECT_TRUE (s->saveIfNeeded());
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "4");
}

// These two keys skip the save delay. They are meant to be found by the next run even if this one
// ends abruptly, when a waiting timer would not get to fire.
TEST_F (SettingsStoreTest, TheCrashMarkerIsWrittenAtOnce)
{
    struct ImmediateCase
    {
        const char* key;
        Setter set;
        const char* text;
    };
    // clang-format off
    const ImmediateCase cases[] = {
        { "kAppLaunched", [] (CAppSettings& a) { a.setAppLaunched (-1); }, "-1" },
        { "kLaunchApp", [] (CAppSettings& a) { a.setLaunchApp (2); }, "2" },
    };
    // clang-format on

    auto s = openStore();
    for (const auto& c : cases)
    {
        c.set (*s);
        // No message loop has run: the value is on disk because the setter saved it.
        EXPECT_EQ (storedText (userFile, c.key), c.text) << c.key;
    }
}

// Shows that the delay counts from the last change and not from the first. A timer started by the
// first change and not restarted would fire after 3000 ms, about 1200 ms after the burst ends, and
// so fall into the wait of 2000 ms that follows it.
TEST_F (SettingsStoreTest, ABurstOfChangesIsWrittenOnceItsLastChangeIsThreeSecondsOld)
{
    auto s = openStore();
    // Checks the default in Location itself, because openStore passes its own 3000 and would hide
    // a change there.
    EXPECT_EQ (CAppSettings::Location().saveDelayMs, 3000);

    // Ten changes spread over about 1.8 s: each restarts the save timer.
    for (int i = 1; i <= 10; ++i)
    {
        s->setEQPreset (i);
        // The save timer needs the message loop, so the test runs it between changes to give a
        // premature save the chance to happen.
        harbell::test::pumpMessageLoop (180);
        ASSERT_FALSE (userFile.exists()) << "written during the burst, after change " << i;
    }
    // Taken after the last 180 ms of pumping, so the save is due roughly 2820 ms from here. The
    // lower bound of 2000 ms below leaves room for that and for timer jitter.
    const auto lastChange = juce::Time::getMillisecondCounter();

    harbell::test::pumpMessageLoop (2000);
    EXPECT_FALSE (userFile.exists()) << "written less than 3000 ms after the last change";

    // The ceiling only bounds the wait for a save that never comes, far above a loaded run.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return userFile.existsAsFile(); }, 60000));
    EXPECT_GE (juce::Time::getMillisecondCounter() - lastChange, 2000u);
    // The burst leads to a file with the tenth value, not one from the middle of it.
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "10");
}

// A setter may be called on a thread without a message loop. The change must still start the
// timer, whose save then happens while this thread pumps messages.
TEST_F (SettingsStoreTest, AChangeFromAnotherThreadIsWrittenByTheTimer)
{
    // A short delay keeps the test quick.
    auto s = openStore (200);
    std::thread worker ([&] { s->setUserMaxDownloads (5); });
    // The worker has finished before the waiting starts, so the save cannot depend on its thread
    // still being there.
    worker.join();

    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return userFile.existsAsFile(); }));
    EXPECT_EQ (storedText (userFile, "kUserMaxDownloads"), "5");
}

// Four threads write 300 values each, every thread to its own remote slot, while saves keep
// running. A change that arrives during a save must be neither lost nor left unmarked, so the
// final file has to hold step 299 in the four slots.
TEST_F (SettingsStoreTest, ConcurrentWritersLoseNoChangeWhileTheTimerSaves)
{
    // With 20 ms between a change and its save, writes to disk have a good chance of falling among
    // the setter calls.
    auto s = openStore (20);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back (
            [&s, t]
            {
                for (int i = 0; i < 300; ++i)
                    s->setRemoteName (t, "writer " + juce::String (t) + " step " + juce::String (i));
            });

    // The message thread keeps writing the file while the other threads change it.
    std::atomic<bool> done{ false };
    // The timer needs this thread to keep pumping messages, so it cannot block in join. A separate
    // thread waits for the writers and raises the flag.
    std::thread joiner (
        [&]
        {
            for (auto& w : writers)
                w.join();
            done = true;
        });
    harbell::test::pumpUntil ([&] { return done.load(); }, 20000);
    // Waits for the threads even if the pumping above ran out of time, because they use local
    // variables of this test.
    joiner.join();
    // Writes whatever was changed after the timer's last save, so the check below does not depend
    // on timing.
    ASSERT_TRUE (s->saveIfNeeded());

    auto reread = openStore();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ (reread->getRemoteName (t), "writer " + juce::String (t) + " step 299");
}

TEST_F (SettingsStoreTest, DestroyingAStoreWritesItsUnsavedChanges)
{
    {
        // There is no call to save and no message loop in this block, so only the store's
        // destructor can have written the value.
        auto s = openStore();
        s->setScanLevel (2);
    }
    EXPECT_EQ (storedText (userFile, "kScanLevel"), "2");
}

// Switching the delay to zero does two things: it writes what is waiting, and from then on a
// setter returns with its change already on disk.
TEST_F (SettingsStoreTest, ASaveDelayOfZeroWritesEachChangeAtOnce)
{
    auto s = openStore();
    s->setEQPreset (1);
    // The change is still waiting for its 3000 ms, which gives the switch below something to
    // write.
    EXPECT_FALSE (userFile.exists());

    s->setSaveDelay (0);
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "1") << "pending changes are written when switching";
    s->setEQPreset (2);
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "2");
}

//==============================================================================
TEST_F (SettingsStoreTest, AStaleTemporaryFileIsWrittenOverAndTheSaveSucceeds)
{
    // A first save creates the settings file, so the later one has to replace a file and not just
    // make a new one.
    auto s = openStore();
    s->setEQPreset (1);
    ASSERT_TRUE (s->saveIfNeeded());

    // A save goes through a file of this name in the same folder, which then takes the place of
    // the settings file.
    const auto temp = userFile.getSiblingFile ("harbell.settings.tmp");
    // Plays the remains of a write that was cut off. The value 666 would give it away if any of it
    // reached the settings.
    ASSERT_TRUE (temp.replaceWithText ("<PROPERTIES><VALUE name=\"kEQPreset\" val=\"666\"/>garbage"));

    s->setEQPreset (2);
    ASSERT_TRUE (s->saveIfNeeded());
    // A completed save leaves no temporary file behind, the stale one included.
    EXPECT_FALSE (temp.exists());
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "2");

    // A stale temporary file never stands in for the settings file when reading.
    ASSERT_TRUE (temp.replaceWithText ("<PROPERTIES><VALUE name=\"kEQPreset\" val=\"666\"/></PROPERTIES>"));
    // This temporary file is well formed, so the answer 2 shows that it is ignored and not merely
    // found unreadable.
    auto reread = openStore();
    EXPECT_EQ (reread->getEQPreset(), 2);
}

// Data goes to the temporary file first, so a failure there cannot touch the settings file. The
// change stays marked in memory, and a later save can succeed without the value being set again.
TEST_F (SettingsStoreTest, AFailedWriteKeepsTheOldFileWholeAndIsRetried)
{
    auto s = openStore();
    s->setEQPreset (1);
    s->setLoginUser ("ann");
    ASSERT_TRUE (s->saveIfNeeded());
    // The whole text is kept for comparison, since a partly written file could still answer for a
    // single key.
    const auto before = userFile.loadFileAsString();

    // A folder where the temporary file has to go makes the write fail.
    const auto temp = userFile.getSiblingFile ("harbell.settings.tmp");
    ASSERT_TRUE (temp.createDirectory());

    s->setEQPreset (2);
    // False tells the caller that changes are still unsaved.
    EXPECT_FALSE (s->saveIfNeeded());
    EXPECT_EQ (userFile.loadFileAsString(), before);

    ASSERT_TRUE (temp.deleteRecursively());
    EXPECT_TRUE (s->saveIfNeeded()) << "the change stays marked after a failed write";
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "2");
    // The retry writes the complete set of values, so the login name from the first save is still
    // there beside the new preset.
    EXPECT_EQ (storedText (userFile, "kLoginUser"), "ann");
}

// The file breaks off inside an element. Nothing is salvaged from it: the preset reads as its
// default 0 and not the 5 still visible in the text. Opening does not fail, and the store remains
// usable.
TEST_F (SettingsStoreTest, AnUnreadableFileReadsAsEmptyAndIsReplacedByTheFirstSave)
{
    ASSERT_TRUE (userFile.getParentDirectory().createDirectory());
    ASSERT_TRUE (userFile.replaceWithText ("<PROPERTIES><VALUE name=\"kEQPreset\" val=\"5\""));

    auto s = openStore();
    EXPECT_EQ (s->getEQPreset(), 0);
    EXPECT_EQ (s->getUserMaxDownloads(), 2);

    s->setEQPreset (6);
    // This save writes the file anew from the values in memory, so the broken text is gone and the
    // file can be parsed again.
    ASSERT_TRUE (s->saveIfNeeded());
    EXPECT_EQ (storedText (userFile, "kEQPreset"), "6");
}

// Bytes that are not UTF-8 made JUCE's file parser read past the end of its text, and a
// processing instruction followed by text made it loop for ever. Such a file now reads, and only
// the bad bytes are lost.
TEST_F (SettingsStoreTest, AFileWithBadBytesOrAProcessingInstructionKeepsItsOtherSettings)
{
    ASSERT_TRUE (userFile.getParentDirectory().createDirectory());
    // The damage is spread over the file: a lone byte in the login name, a processing instruction
    // followed by loose text, a broken character reference, and stray bytes in the closing tag.
    // Sound values stand in between.
    const char bytes[] = "<PROPERTIES><VALUE name=\"kLoginUser\" val=\"caf\xe9\"/><?pi?>text"
                         "<VALUE name=\"kEQPreset\" val=\"5\"/>"
                         "<VALUE name=\"kUIHistory\"><H a=\"1\"/></VALUE>"
                         "<VALUE name=\"hpparams\" val=\"&#x\xff\xff\"/></PROPERTIES\xff\xff>";
    // Written as raw data so that the bytes reach the disk without conversion; subtracting 1
    // leaves out the string's closing zero.
    ASSERT_TRUE (userFile.replaceWithData (bytes, sizeof (bytes) - 1));

    auto s = openStore();
    // The three bytes EF BF BD are the UTF-8 form of the replacement character U+FFFD, which takes
    // the place of the one bad byte.
    EXPECT_EQ (s->getLoginUser(), juce::String::fromUTF8 ("caf\xef\xbf\xbd"));
    EXPECT_EQ (s->getEQPreset(), 5);
    // The value stored as an element still comes back as text although damage lies before and
    // after it.
    EXPECT_EQ (s->getUIHistory(), "<H a=\"1\"/>");
    // The unfinished reference "&#x" is kept as plain text, and the two bad bytes give two
    // replacement characters.
    EXPECT_EQ (s->getHPParams(), juce::String::fromUTF8 ("&#x\xef\xbf\xbd\xef\xbf\xbd"));
}

//==============================================================================
TEST_F (SettingsStoreTest, PasswordsNeverReachTheFile)
{
    {
        auto s = openStore();
        // An ordinary setting for contrast: it goes to the file and gives the save something to
        // write.
        s->setLoginUser ("ann");
        s->setLoginPassword ("hunter2-login");
        s->setTidalPassword ("hunter2-tidal");
        s->setGVLPassword ("hunter2-gvl");
        // Within the run a password reads back like any other setting; just the place where it is
        // kept differs.
        EXPECT_EQ (s->getLoginPassword(), "hunter2-login");
        ASSERT_TRUE (s->saveIfNeeded());
    }

    const auto text = userFile.loadFileAsString();
    // The three passwords share the start "hunter2", so one search covers them. The next check
    // makes sure that their key names are missing from the file as well.
    EXPECT_FALSE (text.contains ("hunter2"));
    EXPECT_FALSE (text.contains ("Password"));
    // The service holds the passwords under the same key names the settings use.
    EXPECT_EQ (service->valueOf ("kLoginPassword"), "hunter2-login");
    EXPECT_EQ (service->valueOf ("kTidalPassword"), "hunter2-tidal");
    EXPECT_EQ (service->valueOf ("kGVLPassword"), "hunter2-gvl");

    // The next run finds them in the secret service.
    auto next = openStore();
    // The login name comes from the file and the passwords from the service, since this store
    // shares nothing else with the first one.
    EXPECT_EQ (next->getLoginUser(), "ann");
    EXPECT_EQ (next->getLoginPassword(), "hunter2-login");
    EXPECT_EQ (next->getTidalPassword(), "hunter2-tidal");

    // A logout stores the empty text, which removes it from the service.
    next->setLoginPassword ({});
    EXPECT_TRUE (next->getLoginPassword().isEmpty());
    // The entry itself is gone; an empty password left in the service would not pass.
    EXPECT_FALSE (service->holds ("kLoginPassword"));
}

// Opening a store is enough to move passwords out of the file. They go to the service, the file is
// rewritten without them, and the getters answer as before.
TEST_F (SettingsStoreTest, APasswordFoundInTheFileMovesToTheSecretServiceAndLeavesTheFile)
{
    writeProperties (
        userFile, { { "kLoginUser", "ann" }, { "kLoginPassword", "hunter2" }, { "kTidalPassword", "tidal-secret" } });

    auto s = openStore();
    // Gone from the disk at once, without waiting for the save timer.
    const auto text = userFile.loadFileAsString();
    EXPECT_FALSE (text.contains ("hunter2"));
    EXPECT_FALSE (text.contains ("tidal-secret"));
    // The rewrite drops the passwords and keeps the other keys.
    EXPECT_TRUE (text.contains ("ann"));
    // The rewrite passes through a temporary file, and that must not stay behind either.
    EXPECT_FALSE (userFile.getSiblingFile ("harbell.settings.tmp").exists());

    EXPECT_EQ (service->valueOf ("kLoginPassword"), "hunter2");
    EXPECT_EQ (s->getLoginPassword(), "hunter2");
    EXPECT_EQ (s->getTidalPassword(), "tidal-secret");
}

// When the service does not answer, a password is held in memory for the life of the store and is
// not written to the file instead. The price is that the next run has none.
TEST_F (SettingsStoreTest, WithoutASecretServicePasswordsLiveInMemoryUntilTheProgramQuits)
{
    // Set before a store is opened, because the password in the file is dealt with during opening.
    service->answering = false;
    writeProperties (userFile, { { "kLoginPassword", "hunter2" } });

    {
        auto s = openStore();
        // The password leaves the file even though the service could not take it over. The store's
        // memory is then its last place, as the next line shows.
        EXPECT_FALSE (userFile.loadFileAsString().contains ("hunter2"));
        EXPECT_EQ (s->getLoginPassword(), "hunter2");
        s->setTidalPassword ("tidal-secret");
        EXPECT_EQ (s->getTidalPassword(), "tidal-secret");
        ASSERT_TRUE (s->saveIfNeeded());
        EXPECT_FALSE (userFile.loadFileAsString().contains ("tidal-secret"));
    }

    // A new run without a secret service has no password to offer.
    auto next = openStore();
    // The fake service has taken nothing and the file holds no password, so a new store has no
    // source left.
    EXPECT_TRUE (next->getLoginPassword().isEmpty());
    EXPECT_TRUE (next->getTidalPassword().isEmpty());
}

//==============================================================================
TEST (CAppSettingsLocation, DefaultFilesFollowTheXdgConfigHome)
{
    // The test overwrites this process-wide variable, and the instance test below relies on its
    // former value, so it is kept here and put back after the loop.
    const juce::String savedXdg = std::getenv ("XDG_CONFIG_HOME");
    const juce::String home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    // One value of the environment variable and the settings path it must lead to.
    struct LocationCase
    {
        const char* xdg; // null: unset
        juce::String expected;
    };
    // clang-format off
    const LocationCase cases[] = {
        { "/tmp/xdg-elsewhere", "/tmp/xdg-elsewhere/Harbell/harbell.settings" },
        { nullptr, home + "/.config/Harbell/harbell.settings" },
        { "", home + "/.config/Harbell/harbell.settings" },
        { "relative/config", home + "/.config/Harbell/harbell.settings" },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        // Setting an empty text and removing the variable are different states, so null takes its
        // own branch.
        if (c.xdg == nullptr)
            unsetenv ("XDG_CONFIG_HOME");
        else
            setenv ("XDG_CONFIG_HOME", c.xdg, 1);
        // The path is worked out from the environment at each call, otherwise the later cases
        // would see the first answer again.
        EXPECT_EQ (CAppSettings::getDefaultUserFile().getFullPathName(), c.expected)
            << (c.xdg == nullptr ? "(unset)" : c.xdg);
    }
    setenv ("XDG_CONFIG_HOME", savedXdg.toRawUTF8(), 1);

    // The fallback for all users is checked after the loop, since it does not depend on the user's
    // variable.
    EXPECT_EQ (CAppSettings::getDefaultCommonFile().getFullPathName(), "/etc/xdg/Harbell/harbell.settings");
}

// Checks the shared store from its first use past its deletion. After deleteInstance the same
// object goes on answering, so a pointer or a late thread that still uses it does not meet a
// destroyed store.
TEST (CAppSettingsInstance, OneStoreForTheWholeProcessThatOutlivesItsDeletion)
{
    // The test main points XDG_CONFIG_HOME at a private folder.
    const juce::File expected =
        juce::File (juce::String (std::getenv ("XDG_CONFIG_HOME"))).getChildFile ("Harbell/harbell.settings");

    // Four threads ask for the instance at once, and each writes the pointer it got into its own
    // slot. If creation were not guarded, two of them could end up with different stores.
    CAppSettings* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back ([&slot] { slot = CAppSettings::getInstance(); });
    for (auto& t : threads)
        t.join();

    auto* store = CAppSettings::getInstance();
    // The threads have been joined, so the slots can be read here without a lock.
    for (auto* s : seen)
        EXPECT_EQ (s, store);
    EXPECT_EQ (store->getUserFile(), expected);
    EXPECT_EQ (store->getVersionString(), "1.1.232");

    // Changed but not saved, so finding the value in the file below shows that deleteInstance
    // wrote what was pending.
    store->setRemoteCode (0, 77);
    CAppSettings::deleteInstance();
    EXPECT_EQ (CAppSettings::getInstance(), store) << "deleting must not make a second store";
    bool present = false;
    juce::PropertiesFile::Options options;
    // Read with JUCE's own class, as the store would answer from memory; index 0 stands under
    // "remotecode1".
    EXPECT_EQ (juce::PropertiesFile (expected, options).getValue ("remotecode1"), "77");

    // A thread that still runs after the deletion keeps a working store, and with no message
    // loop left to run the save timer its change is written at once.
    std::thread late ([] { CAppSettings::getInstance()->setRemoteCode (1, 0x1234); });
    late.join();
    // A new object, because a PropertiesFile loads its file when it is constructed and would not
    // see the late change otherwise.
    juce::PropertiesFile after (expected, options);
    present = after.containsKey ("remotecode2");
    EXPECT_TRUE (present);
    // Hexadecimal 1234 is 4660 in decimal, the form in which integers are stored.
    EXPECT_EQ (after.getValue ("remotecode2"), "4660");

    // The deletion left the store writing at once. It lives on for the rest of the process, so the
    // usual delay is put back for code that uses it later.
    store->setSaveDelay (3000);
}
} // namespace
