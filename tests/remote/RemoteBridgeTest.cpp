// The bridge over the program's REST service: volume, mute and modes, the equaliser, options,
// heartbeat, scan and cache commands, quit, and shutting down while requests are in flight.

#include "RemoteFixture.h"

#include "HarbellTestSupport.h"
#include "PauseWatch.h"

#include "core/CAppSettings.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "remote/RemoteScales.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace remotetest;
using velora::test::jsonString;
using EQ = MLMEQAudioProcessor;
using OS = MirelMeterAudioProcessor;

namespace
{
int intOf (const web::json::value& v, const char* name)
{
    return v.has_field (name) ? v.at (name).as_integer() : -999;
}

// The bridge over an equaliser with two stored presets, "Flat" and "Bright", loaded.
class RemoteEqualiser : public RemoteFixture
{
protected:
    void SetUp() override
    {
        RemoteFixture::SetUp();
        if (HasFatalFailure())
            return;
        addEqPreset ("Flat", 0.0);
        addEqPreset ("Bright", 4.5);
        eq = dynamic_cast<EQ*> (graph->getProcessor (3));
        ASSERT_NE (eq, nullptr);
        eq->loadEQPresets();
        makeBridge();
        ASSERT_EQ (eq->getPresets().size(), 2u);
        bright = eq->getPresets()[0]->getName() == "Bright" ? 0 : 1;
    }

    /** The equaliser section of the next status reply (empty when nothing was pushed). */
    web::json::value nextEqualiserSection()
    {
        harbell::test::pumpMessageLoop (50);
        // With nothing pushed the poll stays parked: the client gives up and reads no body.
        const auto reply = get ("/status", 1500);
        if (reply.body.empty())
            return web::json::value::object();
        const auto status = json (reply);
        return status.has_field ("equalizer") ? status.at ("equalizer") : web::json::value::object();
    }

    EQ* eq = nullptr;
    int bright = 0; // the position of "Bright" among the loaded presets
};
} // namespace

TEST_F (RemoteFixture, VolumeMuteAndModeRequestsDriveTheOutputStageAndPlayer)
{
    makeBridge();
    auto* os = graph->getProcessor (4);

    EXPECT_EQ (get ("/playback?volume=50").body, jsonString ("SUCCESS"));
    EXPECT_NEAR (readParamDouble (os, OS::kGain), -22.9109, 1e-3);
    EXPECT_EQ (intOf (json (get ("/playback/getvolume")), "volumelevel"), 50);

    // Levels off the scale are refused and change nothing (with the mute asked beside them).
    for (const char* target : { "/playback?volume=150", "/playback?volume=-20", "/playback?volume=1000&mute=1" })
    {
        SCOPED_TRACE (target);
        const auto reply = get (target);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString ("PlaybackVolumeChange FAILED: a volume level is 0 to 100"));
        EXPECT_NEAR (readParamDouble (os, OS::kGain), -22.9109, 1e-3);
        EXPECT_EQ (readParam (os, OS::kGainBypass), 0);
    }
    EXPECT_EQ (intOf (json (get ("/playback/getvolume")), "volumelevel"), 50);
    get ("/playback?volume=100");
    EXPECT_NEAR (readParamDouble (os, OS::kGain), 0.0, 1e-9);
    get ("/playback?volume=0");
    EXPECT_NEAR (readParamDouble (os, OS::kGain), -144.0, 1e-9);
    EXPECT_EQ (intOf (json (get ("/playback/getvolume")), "volumelevel"), 0);

    // Mute sets the requested state: asking twice stays muted.
    for (int i = 0; i < 2; ++i)
    {
        get ("/playback?mute=1");
        EXPECT_EQ (readParam (os, OS::kGainBypass), 1);
    }
    EXPECT_TRUE (json (get ("/playback/getmute")).at ("mutestate").as_bool());
    get ("/playback?mute=0");
    EXPECT_EQ (readParam (os, OS::kGainBypass), 0);

    struct Mode
    {
        int mode, repeat, shuffle;
    };
    for (auto m : { Mode{ 0, 0, 1 }, Mode{ 1, 1, 0 }, Mode{ 2, 0, 0 }, Mode{ 3, 2, 0 } })
    {
        EXPECT_EQ (get ("/playback/mode?mode=" + std::to_string (m.mode)).body, jsonString ("SUCCESS"));
        EXPECT_EQ (readParam (player, FP::kRepeatMode), m.repeat);
        EXPECT_EQ (readParam (player, FP::kShuffleMode), m.shuffle);
        EXPECT_EQ (intOf (json (get ("/playback/getmode")), "playbackmode"), m.mode);
    }
    // A mode that is none of the four fails and changes nothing.
    for (const char* mode : { "99", "-1", "4" })
    {
        SCOPED_TRACE (mode);
        const auto reply = get (std::string ("/playback/mode?mode=") + mode);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString ("PlaybackModeChange FAILED"));
        EXPECT_EQ (readParam (player, FP::kRepeatMode), 2);
        EXPECT_EQ (readParam (player, FP::kShuffleMode), 0);
        EXPECT_EQ (intOf (json (get ("/playback/getmode")), "playbackmode"), 3);
    }
}

namespace
{
/** A value source that, each time it is written, records the repeat and shuffle settings as a
    reader sees them at that instant, on the writer's thread: between a mode change's two writes. */
class SnapshotSource final : public juce::Value::ValueSource
{
public:
    using Snapshot = std::pair<int, int>; // repeat, shuffle
    struct Record
    {
        std::mutex lock;
        std::vector<Snapshot> seen;
    };

    // The record is shared: the source lives as long as the player, past the test's body.
    SnapshotSource (std::function<Snapshot()> readBoth, std::shared_ptr<Record> record, const juce::var& initial)
        : m_readBoth (std::move (readBoth)), m_record (std::move (record)), m_value (initial)
    {
    }

    juce::var getValue() const override
    {
        const std::lock_guard<std::mutex> guard (m_valueLock);
        return m_value;
    }

    void setValue (const juce::var& newValue) override
    {
        {
            const std::lock_guard<std::mutex> guard (m_valueLock);
            if (m_value.equalsWithSameType (newValue))
                return;
            m_value = newValue;
        }
        const auto now = m_readBoth();
        {
            const std::lock_guard<std::mutex> guard (m_record->lock);
            m_record->seen.push_back (now);
        }
        sendChangeMessage (false);
    }

private:
    std::function<Snapshot()> m_readBoth;
    std::shared_ptr<Record> m_record;
    mutable std::mutex m_valueLock;
    juce::var m_value;
};
} // namespace

TEST_F (RemoteFixture, AReaderBetweenAModeChangesTwoWritesIsToldTheOldModeOrTheNewOne)
{
    // A mode is two settings; a remote asking for the mode while another changes it must hear the
    // mode before or after, never a third (from repeat to shuffle, "in order" for a moment).
    makeBridge();
    const auto record = std::make_shared<SnapshotSource::Record>();
    CParamValue* repeat = player->getParamSet()->getParam (FP::kRepeatMode);
    CParamValue* shuffle = player->getParamSet()->getParam (FP::kShuffleMode);
    ASSERT_NE (repeat, nullptr);
    ASSERT_NE (shuffle, nullptr);
    const auto readBoth = [repeat, shuffle]
    { return SnapshotSource::Snapshot ((int) repeat->getValue(), (int) shuffle->getValue()); };
    for (auto* param : { repeat, shuffle })
        param->getValueObject().referTo (juce::Value (new SnapshotSource (readBoth, record, param->getValue())));

    const auto modeOf = [&] (SnapshotSource::Snapshot settings)
    {
        // What the mode request answers for these settings, written as they are.
        repeat->setValue (settings.first);
        shuffle->setValue (settings.second);
        return intOf (json (get ("/playback/getmode")), "playbackmode");
    };
    const auto setMode = [&] (int mode)
    { return get ("/playback/mode?mode=" + std::to_string (mode)).body == jsonString ("SUCCESS"); };

    for (int from = 0; from < 4; ++from)
        for (int to = 0; to < 4; ++to)
        {
            if (from == to)
                continue;
            SCOPED_TRACE ("from mode " + std::to_string (from) + " to " + std::to_string (to));
            ASSERT_TRUE (setMode (from));
            std::vector<SnapshotSource::Snapshot> between;
            {
                const std::lock_guard<std::mutex> guard (record->lock);
                record->seen.clear();
            }
            ASSERT_TRUE (setMode (to));
            {
                const std::lock_guard<std::mutex> guard (record->lock);
                between = record->seen;
            }
            EXPECT_FALSE (between.empty()); // the change was seen being written
            for (const auto& settings : between)
            {
                const int heard = modeOf (settings);
                EXPECT_TRUE (heard == from || heard == to)
                    << "repeat " << settings.first << ", shuffle " << settings.second << " is told as mode " << heard;
            }
            ASSERT_TRUE (setMode (to)); // back to the settings the change left
            EXPECT_EQ (intOf (json (get ("/playback/getmode")), "playbackmode"), to);
        }
}

TEST_F (RemoteEqualiser, EqualiserPresetsAreListedSelectedAndEditedOnlyWithinTheStoredPresets)
{
    const auto list = json (get ("/getEQPresetList"));
    ASSERT_TRUE (list.is_array());
    ASSERT_EQ (list.size(), 2u);
    EXPECT_EQ (list.at (bright).at ("name").as_string(), "Bright");
    EXPECT_EQ (list.at (bright).at ("id").as_integer(), bright);

    // setEQ picks a stored preset: its bands reach the equaliser.
    EXPECT_EQ (get ("/setEQ?enable=1&preset=" + std::to_string (bright)).status, 200);
    EXPECT_EQ (readParam (eq, EQ::kPreset), bright);
    harbell::test::pumpUntil ([&] { return std::abs (readParamDouble (eq, EQ::boostParam (0)) - 4.5) < 1e-9; }, 2000);
    EXPECT_NEAR (readParamDouble (eq, EQ::boostParam (0)), 4.5, 1e-9);
    EXPECT_TRUE (CAppSettings::getInstance()->getEQEnabled());
    // The program's own page is no paired remote: what it switches is still what is heard.
    EXPECT_EQ (readParam (eq, EQ::kBypass), 0) << "setEQ enable=1 stored the switch but left the equaliser bypassed";
    EXPECT_EQ (get ("/setEQ?enable=0&preset=" + std::to_string (bright)).status, 200);
    EXPECT_EQ (readParam (eq, EQ::kBypass), 1);
    EXPECT_FALSE (CAppSettings::getInstance()->getEQEnabled());
    EXPECT_EQ (get ("/setEQ?enable=1&preset=" + std::to_string (bright)).status, 200);
    EXPECT_EQ (readParam (eq, EQ::kBypass), 0);
    const auto current = json (get ("/getEQ"));
    EXPECT_EQ (intOf (current, "preset"), bright);
    EXPECT_EQ (intOf (current, "show"), 1);

    // A number beyond the stored presets, or beyond any equaliser's, fails and changes nothing.
    for (const char* n : { "5", "99", "-1" })
    {
        SCOPED_TRACE (n);
        const auto reply = get (std::string ("/setEQ?enable=0&preset=") + n);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString ("SetEQPreset FAILED"));
        EXPECT_EQ (readParam (eq, EQ::kPreset), bright);
        EXPECT_TRUE (CAppSettings::getInstance()->getEQEnabled());
    }

    // A posted preset with fewer bands than four changes only the bands it carries (once a
    // client is authenticated; before that the post changes nothing).
    const double band2Before = readParamDouble (eq, EQ::boostParam (1));
    const std::string body = R"({"id":-1,"paramset":[{"order":2,"fband":120,"bband":-3.25,"qband":0.7,"filter":2}]})";
    const auto tokenless = post ("/equalizer/setpreset?token=unknown", body);
    EXPECT_EQ (tokenless.status, 403);
    const auto token = authenticatedToken (4711);
    EXPECT_TRUE (bridge->isRemoteActive());
    EXPECT_EQ (post ("/equalizer/setpreset?token=" + token, body).status, 200);
    // The body is applied after the reply, one value at a time: wait for the last of them.
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&]
        {
            return std::abs (readParamDouble (eq, EQ::boostParam (0)) + 3.25) < 1e-9 &&
                   readParam (eq, EQ::filterParam (0)) == 2;
        }));
    EXPECT_NEAR (readParamDouble (eq, EQ::freqParam (0)), 120.0, 1e-9);
    EXPECT_EQ (readParam (eq, EQ::filterParam (0)), 2);
    EXPECT_NEAR (readParamDouble (eq, EQ::boostParam (1)), band2Before, 1e-12);

    // The headphone module always answers off.
    const auto hp = json (get ("/getHP"));
    EXPECT_FALSE (hp.at ("enable").as_bool());
    EXPECT_FALSE (hp.at ("show").as_bool());
    EXPECT_EQ (get ("/getHPPresetList").body, "[]");
}

TEST_F (RemoteEqualiser, EqualiserListenerOperationsActOnlyForAnActiveRemote)
{
    eq->getParamSet()->getParam (EQ::kBypass)->setValue (0);
    eq->getParamSet()->getParam (EQ::kPreset)->setValue (1 - bright);
    harbell::test::pumpMessageLoop (50);
    get ("/status", 3000); // clears what the set-up pushed

    const auto presetWithId = [] (int id)
    {
        EQPreset preset;
        preset.id = id;
        return preset;
    };

    // No remote: the operations change and push nothing (the preset list is not gated).
    ASSERT_FALSE (bridge->isRemoteActive());
    bridge->eqEnableStateChange (false);
    bridge->eqPresetChanged (presetWithId (bright));
    bridge->eqStateRequest();
    bridge->eqCurrentPresetRequest();
    EXPECT_EQ (readParam (eq, EQ::kBypass), 0);
    EXPECT_EQ (readParam (eq, EQ::kPreset), 1 - bright);
    auto section = nextEqualiserSection();
    EXPECT_FALSE (section.has_field ("enabled"));
    EXPECT_FALSE (section.has_field ("preset"));
    bridge->eqPresetListRequest();
    section = nextEqualiserSection();
    ASSERT_TRUE (section.has_field ("presetlist"));
    EXPECT_EQ (section.at ("presetlist").size(), 2u);

    // An authenticated remote: each operation acts.
    authenticatedToken (4242);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return bridge->isRemoteActive(); }));
    get ("/status", 1500);
    bridge->eqEnableStateChange (false);
    EXPECT_EQ (readParam (eq, EQ::kBypass), 1);
    section = nextEqualiserSection();
    ASSERT_TRUE (section.has_field ("enabled"));
    EXPECT_FALSE (section.at ("enabled").as_bool());

    bridge->eqStateRequest();
    section = nextEqualiserSection();
    ASSERT_TRUE (section.has_field ("enabled"));
    EXPECT_FALSE (section.at ("enabled").as_bool());

    bridge->eqPresetChanged (presetWithId (bright));
    EXPECT_EQ (readParam (eq, EQ::kPreset), bright);
    EXPECT_EQ (CAppSettings::getInstance()->getEQPreset(), bright);
    // A preset that is not stored selects nothing.
    bridge->eqPresetChanged (presetWithId (9));
    EXPECT_EQ (readParam (eq, EQ::kPreset), bright);

    get ("/status", 1500);
    bridge->eqCurrentPresetRequest();
    section = nextEqualiserSection();
    ASSERT_TRUE (section.has_field ("preset"));
}

TEST_F (RemoteFixture, VolumeIsPushedOncePerChangeWithOrWithoutARemote)
{
    makeBridge();
    auto* os = dynamic_cast<OS*> (graph->getProcessor (4));
    ASSERT_NE (os, nullptr);
    auto& gain = *os->getParamSet()->getParam (OS::kGain);
    const auto pushedLevel = [&]
    {
        harbell::test::pumpMessageLoop (50);
        const auto reply = get ("/status", 1500);
        if (reply.body.empty())
            return -1; // nothing pushed: the poll stayed parked
        const auto status = json (reply);
        if (! status.has_field ("playback") || ! status.at ("playback").has_field ("volumelevel"))
            return -1;
        return status.at ("playback").at ("volumelevel").as_integer();
    };
    const auto setGain = [&] (double g)
    {
        CAppSettings::getInstance()->setMainGain ((float) g);
        gain.setValue (g);
    };
    get ("/status", 1500);
    // The page polls without being paired: it learns of a change all the same.
    setGain (-10.0);
    EXPECT_EQ (pushedLevel(), remotescale::gainToLevel (-10.0)) << "no remote yet";

    authenticatedToken (4343);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return bridge->isRemoteActive(); }));
    get ("/status", 1500);
    setGain (0.0);
    EXPECT_EQ (pushedLevel(), 100);
    // The parameter moving while the stored main gain stays is no new volume: nothing is pushed.
    gain.setValue (-5.0);
    EXPECT_EQ (pushedLevel(), -1);
    setGain (-144.0);
    EXPECT_EQ (pushedLevel(), 0);

    // A change a remote made is pushed as well, whatever the level: the other clients polling
    // learn of it.
    for (int level : { 30, 100 })
    {
        get ("/status", 1500);
        ASSERT_EQ (get ("/playback?volume=" + std::to_string (level)).status, 200);
        EXPECT_EQ (pushedLevel(), level);
    }
}

TEST_F (RemoteFixture, OptionsRoundTripWithValidationAndTheStaleRule)
{
    makeBridge();
    auto set = [&] (const std::string& query) { return get ("/setOptions?" + query); };
    // Every option, each at a value of its range (the ranges the options page offers).
    const std::vector<std::pair<std::string, std::string>> valid = {
        { "checkForUpdates", "0" },
        { "maxDownloads", "1" },
        { "addToITunes", "1" },
        { "createITunesPlaylist", "true" },
        { "retryTime", "9" },
        { "retryCount", "20" },
        { "dsdEnabled", "1" },
        { "dsdFilterEnabled", "1" },
        { "dsdGain", "3.5" },
        { "tidalQuality", "HIGH" },
        { "upSample", "1" },
        { "bypassMode", "1" },
        { "mqa", "1" },
    };
    auto query = [&] (const std::string& key, const std::string& value)
    {
        std::string q;
        for (auto& [k, v] : valid)
            q += (q.empty() ? "" : "&") + k + "=" + (k == key ? value : v);
        return q;
    };

    // Before any getOptions the page's options are stale.
    const auto stale = set (query ("", ""));
    EXPECT_EQ (stale.status, 400);
    EXPECT_EQ (stale.body, jsonString ("Options Stale"));
    EXPECT_EQ (CAppSettings::getInstance()->getUserMaxDownloads(), 2);

    // A value the program cannot use fails the whole request and stores nothing of it.
    ASSERT_EQ (get ("/getOptions").status, 200);
    const auto before = json (get ("/getOptions"));
    const std::pair<const char*, const char*> refused[] = {
        { "maxDownloads", "17" },    { "maxDownloads", "0" },        { "maxDownloads", "abc" },
        { "maxDownloads", "2x" },    { "retryCount", "500" },        { "retryCount", "-1" },
        { "retryTime", "0" },        { "retryTime", "3600" },        { "dsdGain", "99" },
        { "dsdGain", "-1" },         { "dsdGain", "1e-4294967295" }, { "dsdGain", "1.2.3" },
        { "tidalQuality", "ULTRA" }, { "upSample", "yes" },          { "mqa", "2" },
    };
    for (const auto& [key, value] : refused)
    {
        SCOPED_TRACE (std::string (key) + "=" + value);
        const auto reply = set (query (key, value));
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString ("Options Stale"));
        EXPECT_EQ (json (get ("/getOptions")).serialize(), before.serialize());
        EXPECT_EQ (readParam (player, FP::kBypassMode), 0);
    }

    const auto ok = set (query ("", ""));
    EXPECT_EQ (ok.status, 200);
    EXPECT_EQ (ok.body, jsonString ("SUCCESS"));
    auto options = json (get ("/getOptions"));
    EXPECT_EQ (intOf (options, "maxDownloads"), 1);
    EXPECT_EQ (intOf (options, "retryTime"), 9);
    EXPECT_EQ (intOf (options, "retryCount"), 20);
    EXPECT_EQ (intOf (options, "dsdGain"), 3);
    EXPECT_EQ (options.at ("tidalQuality").as_string(), "HIGH");
    EXPECT_FALSE (options.at ("checkForUpdates").as_bool());
    EXPECT_TRUE (options.at ("createITunesPlaylist").as_bool());
    EXPECT_EQ (intOf (options, "featureRemoteEnabled"), 0);
    // bypassMode is one truth: the stored setting (what the answers and the next start read) and
    // the player's parameter, both ways.
    EXPECT_EQ (intOf (options, "bypassMode"), 1);
    EXPECT_EQ (readParam (player, FP::kBypassMode), 1);
    EXPECT_EQ (set ("bypassMode=0").status, 200);
    EXPECT_EQ (intOf (json (get ("/getOptions")), "bypassMode"), 0);
    EXPECT_EQ (readParam (player, FP::kBypassMode), 0);
    EXPECT_FALSE (CAppSettings::getInstance()->getBypassMode());
    EXPECT_NEAR (readParamDouble (player, FP::kDsdGain), 3.5, 1e-9);
    // Without ASIO-class devices, native DSD is never asked of the player.
    EXPECT_EQ (readParam (player, FP::kDsdOverPcm), 0);
    // The ends of the ranges are taken.
    EXPECT_EQ (set ("maxDownloads=16&retryCount=0&retryTime=60&dsdGain=12").status, 200);
    options = json (get ("/getOptions"));
    EXPECT_EQ (intOf (options, "maxDownloads"), 16);
    EXPECT_EQ (intOf (options, "retryCount"), 0);
    EXPECT_EQ (intOf (options, "dsdGain"), 12);

    const auto config = json (get ("/getAppConfig"));
    EXPECT_EQ (config.at ("features").at ("os").as_string(), "win");
    EXPECT_EQ (intOf (config.at ("features"), "heartBeatTimer"), 500);
    EXPECT_EQ (intOf (config.at ("sortLimits"), "trackLimit"), 45000);
}

// A request that gives some options leaves the others as they were: the page saves what it shows,
// a remote may send one key.
TEST_F (RemoteFixture, SettingSomeOptionsKeepsTheOthers)
{
    makeBridge();
    ASSERT_EQ (get ("/getOptions").status, 200);
    ASSERT_EQ (get ("/setOptions?checkForUpdates=1&maxDownloads=2&addToITunes=1&createITunesPlaylist=1&retryTime=4"
                    "&retryCount=4&dsdEnabled=0&dsdFilterEnabled=1&dsdGain=6&tidalQuality=LOSSLESS&upSample=0"
                    "&bypassMode=1&mqa=1")
                   .status,
               200);
    const auto before = json (get ("/getOptions"));
    ASSERT_EQ (get ("/setOptions?upSample=1").status, 200);
    const auto after = json (get ("/getOptions"));
    EXPECT_EQ (intOf (after, "upSample"), 1);
    for (const char* key : { "maxDownloads", "retryTime", "retryCount", "dsdGain", "bypassMode" })
    {
        SCOPED_TRACE (key);
        EXPECT_EQ (intOf (after, key), intOf (before, key));
    }
    EXPECT_EQ (intOf (after, "retryTime"), 4);
    EXPECT_EQ (intOf (after, "dsdGain"), 6);
    for (const char* key :
         { "checkForUpdates", "addToITunes", "createITunesPlaylist", "dsdFilterEnabled", "tidalQuality" })
    {
        SCOPED_TRACE (key);
        EXPECT_EQ (after.at (key).serialize(), before.at (key).serialize());
    }
    EXPECT_EQ (readParam (player, FP::kBypassMode), 1);
    EXPECT_NEAR (readParamDouble (player, FP::kDsdGain), 6.0, 1e-9);
    // Bypass is a stored setting, which the tests after this one share: switched off again.
    EXPECT_EQ (get ("/setOptions?bypassMode=0").status, 200);
}

TEST_F (RemoteFixture, HeartbeatReportsStateAndEachOneShotValueOnce)
{
    makeBridge();
    CAppSettings::getInstance()->setMainGain (-72.0f);
    bridge->setNavigation ("eq");
    host.changes.tracks = true;
    host.changes.playlists = true;
    library.statusText = "Complete";

    auto beat = json (get ("/getHeartbeat"));
    ASSERT_TRUE (beat.has_field ("playState"));
    EXPECT_EQ (intOf (beat.at ("volume"), "volumeLevel"), 6);
    EXPECT_EQ (beat.at ("remote").at ("navigation").as_string(), "eq");
    EXPECT_EQ (intOf (beat, "TracksChanged"), 1);
    EXPECT_EQ (intOf (beat, "ArtistsChanged"), 0);
    EXPECT_EQ (intOf (beat, "AlbumsChanged"), 0);
    EXPECT_EQ (intOf (beat, "PlaylistsChanged"), 1);
    EXPECT_EQ (beat.at ("msg").as_string(), "");
    EXPECT_EQ (beat.at ("msgImage").as_string(), "/art/DefaultAlbumArt.png");
    EXPECT_EQ (beat.at ("playState").at ("deviceSampleRate").as_string(), "44100");
    // The open device's buffer, which the devices answer (a fixed placeholder) does not carry.
    EXPECT_EQ (intOf (beat.at ("playState"), "deviceBufferSize"),
               getAudioDeviceManager()->getCurrentAudioDevice()->getCurrentBufferSizeSamples());
    EXPECT_GT (intOf (beat.at ("playState"), "deviceBufferSize"), 0);
    EXPECT_FALSE (beat.at ("playState").has_field ("currentTrackUuid"));
    EXPECT_EQ (intOf (beat, "inputMode"), -1);

    beat = json (get ("/getHeartbeat"));
    EXPECT_EQ (beat.at ("remote").at ("navigation").as_string(), "");
    EXPECT_EQ (intOf (beat, "TracksChanged"), 0);
    EXPECT_EQ (intOf (beat, "PlaylistsChanged"), 0);

    CAppSettings::getInstance()->setBypassMode (true);
    EXPECT_EQ (json (get ("/getHeartbeat")).at ("msg").as_string(), "DSP Bypass");
    // What the load found wrong with the library's file is said over the output's mode (and the
    // equaliser's name, which comes before it); another status of the library is not.
    library.fileNotice = "The music library could not be saved when harbell last quit";
    for (const auto& [status, told] : { std::pair<juce::String, juce::String> (library.fileNotice, library.fileNotice),
                                        std::pair<juce::String, juce::String> ("Scanning: 5 %", "DSP Bypass") })
    {
        library.statusText = status;
        EXPECT_EQ (json (get ("/getHeartbeat")).at ("msg").as_string(), told.toStdString());
    }
    library.statusText = "Complete";
    library.fileNotice = {};
    CAppSettings::getInstance()->setBypassMode (false);

    // While the application quits, bridge work is refused.
    host.quitting = true;
    EXPECT_EQ (get ("/getHeartbeat").status, 401);
    host.quitting = false;
}

// The quit tells the heartbeat's clients "quit" while the program shuts down around the service,
// and closes the service once the clients that poll were told. A client that asked once is told
// when it asks, but not waited for; a client that polls is waited for until it asks again (the
// limits are lengthened: only the requests decide). What the quit answers is the state as it was
// when it began (the volume changed later does not show).
TEST_F (RemoteFixture, TheQuitTellsEachClientOnceAndWaitsOnlyForThoseThatPoll)
{
    // The service is the process's and keeps its clients (and when they asked) across bridges:
    // each case's clients are its own.
    std::string round;
    const auto beat = [this, &round] (const char* client)
    { return get (std::string ("/getHeartbeat?client=") + round + client); };
    const auto navigation = [] (const velora::test::HttpReply& reply)
    { return reply.status == 200 ? json (reply).at ("remote").at ("navigation").as_string() : std::string ("-"); };
    const auto volume = [] (const velora::test::HttpReply& reply)
    { return reply.status == 200 ? intOf (json (reply).at ("volume"), "volumeLevel") : -1; };

    struct Case
    {
        const char* what;
        bool polling; // the second client asks twice before the quit
    };
    for (const auto& c : { Case{ "nobody polls", false }, Case{ "a client polls", true } })
    {
        SCOPED_TRACE (c.what);
        round = c.polling ? "polling-" : "quiet-";
        makeBridge();
        bridge->setQuitTellLimits (600000, 600000);
        CAppSettings::getInstance()->setMainGain (-20.0f);
        ASSERT_EQ (beat ("once").status, 200);
        ASSERT_EQ (beat ("poller").status, 200);
        if (c.polling)
            ASSERT_EQ (beat ("poller").status, 200);
        const int before = volume (beat ("reader"));

        bridge->beginQuit();
        host.quitting = true;
        CAppSettings::getInstance()->setMainGain (-60.0f);
        EXPECT_EQ (bridge->isQuitTold(), ! c.polling) << "waited for a client that does not poll";

        const auto once = beat ("once");
        EXPECT_EQ (navigation (once), "quit");
        EXPECT_EQ (volume (once), before) << "the state of the quit's start";
        EXPECT_EQ (beat ("once").status, 401) << "told once";
        EXPECT_EQ (bridge->isQuitTold(), ! c.polling) << "the client asked once is not the one waited for";
        const auto refused = get ("/getPlayState");
        EXPECT_EQ (refused.status, 503) << "other requests are refused while quitting";
        EXPECT_NE (refused.body.find ("quitting"), std::string::npos) << refused.body;

        EXPECT_EQ (navigation (beat ("poller")), "quit");
        const bool told = bridge->isQuitTold();
        EXPECT_TRUE (told);
        if (! told)
            bridge->setQuitTellLimits (0, 0); // a failed run ends now, not at the lengthened limit
        EXPECT_EQ (beat ("poller").status, 401);

        bridge->finishQuit();
        EXPECT_EQ (beat ("poller").status, 0) << "the service still answers";
        bridge.reset();
        host.quitting = false;
    }
}

// A rate switch holds the device lock while it closes and re-opens the device (seconds under load).
std::pair<velora::test::HttpReply, bool> RemoteFixture::heartbeatWhileTheDeviceLockIsHeld()
{
    std::promise<void> held;
    std::atomic<bool> answered{ false }, released{ false };
    std::thread reopener (
        [&]
        {
            const CRankedLock::ScopedLockType lock (player->getDeviceLock());
            held.set_value();
            // Held until the heartbeat is answered; the ceiling only lets a heartbeat that waits
            // for the lock go once its client has given up (far above a loaded run).
            for (int i = 0; i < 6000 && ! answered; ++i)
                juce::Thread::sleep (10);
            released = true;
        });
    held.get_future().wait();
    const auto reply = get ("/getHeartbeat", 30000);
    const bool answeredWhileHeld = ! released;
    answered = true;
    reopener.join();
    return { reply, answeredWhileHeld };
}

TEST_F (RemoteFixture, AHeartbeatDuringADeviceReopenAnswersAtOnceWithTheFactsTheDeviceHadBefore)
{
    makeBridge();
    auto* device = getAudioDeviceManager()->getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    const int rate = (int) device->getCurrentSampleRate();
    const int buffer = device->getCurrentBufferSizeSamples();
    json (get ("/getHeartbeat")); // the device's facts read once while nothing re-opens it

    // The heartbeat must not wait for the device lock.
    const auto [reply, answeredWhileHeld] = heartbeatWhileTheDeviceLockIsHeld();
    ASSERT_EQ (reply.status, 200);
    EXPECT_TRUE (answeredWhileHeld) << "the heartbeat waited for the device lock";
    const auto play = json (reply).at ("playState");
    EXPECT_EQ (play.at ("deviceSampleRate").as_string(), std::to_string (rate));
    EXPECT_EQ (intOf (play, "deviceBufferSize"), buffer);
}

TEST_F (RemoteFixture, AHeartbeatThatMeetsTheDeviceLockBeforeAnyOtherReadAnswersTheOpenDevice)
{
    // Every open of the device is made under the device lock, which records the opened device's
    // facts: a heartbeat that cannot take the lock at once, and is the first to ask, still names
    // the open device, not the one closed before it (an earlier test's, or none: "0").
    makeBridge();
    auto* device = getAudioDeviceManager()->getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    const auto [reply, answeredWhileHeld] = heartbeatWhileTheDeviceLockIsHeld();
    ASSERT_EQ (reply.status, 200);
    EXPECT_TRUE (answeredWhileHeld) << "the heartbeat waited for the device lock";
    const auto play = json (reply).at ("playState");
    EXPECT_EQ (play.at ("deviceSampleRate").as_string(), std::to_string ((int) device->getCurrentSampleRate()));
    EXPECT_EQ (intOf (play, "deviceBufferSize"), device->getCurrentBufferSizeSamples());
}

TEST_F (RemoteFixture, ScanCacheSaveAndDeviceCommandsReachTheLibraryAndShell)
{
    auto* settings = CAppSettings::getInstance();
    const auto savedMusic = settings->getUserLocalLibraryLocation();
    const auto music = folder.getChildFile ("Music");
    ASSERT_TRUE (music.createDirectory());
    settings->setUserLocalLibraryLocation (music.getFullPathName());
    makeBridge();
    EXPECT_EQ (get ("/scan?which=tidal").status, 200);
    EXPECT_EQ (get ("/scan").status, 200);
    EXPECT_EQ (library.iTunesImports, 1);
    EXPECT_EQ (get ("/scanLocalAudioFiles").status, 200);
    ASSERT_EQ (library.scannedFolders.size(), 1);
    EXPECT_EQ (library.scannedFolders[0], CAppSettings::getInstance()->getUserLocalLibraryLocation());
    library.working = true;
    EXPECT_NE (get ("/scanLocalAudioFiles").status, 200);
    EXPECT_EQ (library.scannedFolders.size(), 1);
    library.working = false;
    // A word that names no source (a folder, a typing error) scans nothing, and says so: it once
    // rescanned the music folder and answered "SUCCESS".
    for (const char* target : { "/scan?which=/no/such/folder&from=page", "/scan?which=Local&from=page" })
    {
        SCOPED_TRACE (target);
        const auto reply = get (target);
        EXPECT_EQ (reply.status, 401);
        EXPECT_EQ (reply.body, jsonString ("ScanLocalAudioFiles FAILED: which names a source: local, itunes or tidal"));
    }
    EXPECT_EQ (library.scannedFolders.size(), 1);
    EXPECT_EQ (get ("/scan?which=local&from=page").status, 200);
    EXPECT_EQ (library.scannedFolders.size(), 2);

    const auto progress = json (get ("/scanGetProgress"));
    EXPECT_EQ (progress.at ("message").as_string(), "Scanning (3/4)");
    EXPECT_NEAR (progress.at ("percentComplete").as_double(), 75.0, 1e-6);

    EXPECT_EQ (get ("/scanCancel?which=all").status, 200);
    EXPECT_TRUE (library.cancelled.contains ("all"));
    EXPECT_EQ (get ("/clearCache?which=local").status, 200);
    EXPECT_TRUE (library.cleared.contains ("local"));
    // The save answer is the library's: written, or a failure (it was "SUCCESS" whatever happened).
    EXPECT_EQ (get ("/save").status, 200);
    EXPECT_EQ (library.saves, 1);
    library.saveSucceeds = false;
    const auto failedSave = get ("/save");
    EXPECT_EQ (failedSave.status, 401);
    EXPECT_EQ (library.saves, 2);
    EXPECT_EQ (
        get ("/setDevice?currentDevice=x&currentChannels=2&currentSampleRate=44100&currentBufferSize=512").status, 200);
    EXPECT_EQ (host.commands, (std::vector<int>{ 0x30000 }));

    // The device answer is the placeholder that sends the user to the device settings.
    EXPECT_EQ (get ("/getDevices").body,
               R"([[{"availableBufferSizes":[0],"availableOutputs":["Output"],"availableSampleRates":[0],)"
               R"("currentBufferSize":0,"currentOutput":0,"deviceName":"Use Device Settings Menu Command...",)"
               R"("deviceType":"Windows"}],{"currentDevice":-1}])");

    // The output route lists this platform's devices (choosing one is tested with two devices in
    // OutputSelectionOpensTheDeviceNamedExactlyAndKeepsTheCurrentOtherwise).
    EXPECT_EQ (get ("/settings/output").status, 200);
    const auto status = json (get ("/status"));
    const auto outputs = status.at ("settings").at ("outputdevices");
    EXPECT_EQ (outputs.at ("current").as_string(), "Virtual Output");
    bool listed = false;
    for (auto& name : outputs.at ("list").as_array())
        listed = listed || name.as_string() == "Virtual Output";
    EXPECT_TRUE (listed);
    settings->setUserLocalLibraryLocation (savedMusic);
}

// The rescan covers the music folder and every folder the user added (each once, one inside
// another with it, those not there now passed over), saving once after the last; with none of
// them there, or another scan running, the refusal says which.
TEST_F (RemoteFixture, RescanCoversTheFoldersAddedAndItsRefusalNamesTheCause)
{
    auto* settings = CAppSettings::getInstance();
    const auto savedMusic = settings->getUserLocalLibraryLocation();
    const auto music = folder.getChildFile ("Music"), added = folder.getChildFile ("Elsewhere/Added"),
               inside = added.getChildFile ("Inside"), gone = folder.getChildFile ("Unplugged");
    ASSERT_TRUE (inside.createDirectory());
    makeBridge();
    struct Case
    {
        const char* what;
        bool musicThere;
        juce::StringArray kept;
        bool working;
        int status;
        const char* body;
        juce::StringArray scanned;
    };
    const auto path = [] (const juce::File& f) { return f.getFullPathName(); };
    const Case cases[] = {
        { "the music folder and an added one",
          true,
          { path (added) },
          false,
          200,
          "SUCCESS",
          { path (music), path (added) } },
        { "no music folder: the added ones, a folder inside one once, one not there passed over",
          false,
          { path (inside), path (gone), path (added) },
          false,
          200,
          "SUCCESS",
          { path (added) } },
        { "nothing there to scan",
          false,
          { path (gone) },
          false,
          401,
          "ScanLocalAudioFiles FAILED: the music folder is not there, nor any folder added to the library",
          {} },
        { "another scan runs",
          true,
          { path (added) },
          true,
          401,
          "ScanLocalAudioFiles FAILED: a scan or an add is running already",
          {} },
    };
    for (const auto& c : cases)
        for (const char* route : { "/scan?which=local&from=page", "/scanLocalAudioFiles" })
        {
            SCOPED_TRACE (juce::String (c.what) + ", " + route);
            if (c.musicThere)
                ASSERT_TRUE (music.createDirectory());
            else
                ASSERT_TRUE (music.deleteRecursively());
            settings->setUserLocalLibraryLocation (path (music));
            library.libraryFolders = c.kept;
            library.working = c.working;
            library.scannedFolders.clear();
            library.scanSaves = 0;
            const auto reply = get (route);
            EXPECT_EQ (reply.status, c.status);
            EXPECT_EQ (reply.body, jsonString (c.body));
            auto scanned = library.scannedFolders;
            scanned.sort (false);
            auto expected = c.scanned;
            expected.sort (false);
            EXPECT_EQ (scanned.joinIntoString ("|"), expected.joinIntoString ("|"));
            EXPECT_EQ (library.scanSaves, c.scanned.isEmpty() ? 0 : 1) << "the library is saved once, at the end";
        }
    library.working = false;
    settings->setUserLocalLibraryLocation (savedMusic);
}

// Adding music is answered at once, while the chooser is still open on the program's screen; the
// progress and the heartbeat say what the add waits for; the folder chosen then is added. Every
// chooser a route opens has a title.
TEST_F (RemoteFixture, AddingMusicIsAnsweredWhileTheChooserIsOpenAndEveryChooserHasATitle)
{
    const auto chosen = folder.getChildFile ("Chosen");
    ASSERT_TRUE (chosen.createDirectory());
    makeBridge();
    library.progressText = {};
    library.progressPercent = 100.0f;
    juce::WaitableEvent userAnswers;
    host.chooserHeld = &userAnswers;
    host.chooserAnswer = chosen;
    const juce::String waiting = "Waiting for the music to add to be chosen in harbell's window";
    auto reply =
        std::async (std::launch::async, [&] { return velora::test::httpGet (port, withPageKey ("/addToLibrary")); });
    // The user, on another thread: looks while the chooser is open, then answers it.
    auto user = std::async (std::launch::async,
                            [&]
                            {
                                for (int i = 0; i < 800 && ! host.chooserOpen.load(); ++i)
                                    juce::Thread::sleep (25);
                                const bool open = host.chooserOpen.load();
                                const bool answered =
                                    reply.wait_for (std::chrono::seconds (20)) == std::future_status::ready;
                                EXPECT_TRUE (open && answered && host.chooserOpen.load())
                                    << "the add was not answered while the chooser was open";
                                const auto progress = velora::test::httpGet (port, "/scanGetProgress");
                                EXPECT_EQ (progress.status, 200);
                                EXPECT_EQ (json (progress).at ("message").as_string(), waiting.toStdString());
                                EXPECT_EQ (json (progress).at ("percentComplete").as_double(), 0.0);
                                const auto beat = velora::test::httpGet (port, "/getHeartbeat");
                                EXPECT_EQ (json (beat).at ("msg").as_string(), waiting.toStdString());
                                // A second add while the chooser is open opens no second chooser.
                                EXPECT_EQ (velora::test::httpGet (port, withPageKey ("/addToLibrary")).status, 200);
                                userAnswers.signal();
                            });
    for (int i = 0; i < 2000 && user.wait_for (std::chrono::milliseconds (0)) != std::future_status::ready; ++i)
        harbell::test::pumpMessageLoop (25); // the chooser opens here, on the message thread
    ASSERT_EQ (user.wait_for (std::chrono::milliseconds (0)), std::future_status::ready);
    user.get();
    EXPECT_EQ (reply.get().status, 200);
    for (int i = 0; i < 200 && (host.chooserOpen.load() || library.added.isEmpty()); ++i)
        harbell::test::pumpMessageLoop (25);
    EXPECT_EQ (library.added.joinIntoString ("|"), chosen.getFullPathName());
    EXPECT_EQ (json (get ("/scanGetProgress")).at ("message").as_string(), "") << "the chooser is closed";
    EXPECT_EQ (host.chooserTitles.size(), 1);
    host.chooserHeld = nullptr;

    // The other choosers the routes open.
    auto list = std::make_unique<CTrackList>();
    list->setName ("Covers");
    const auto id = list->m_uuid.toString().toStdString();
    library.lists.push_back (std::move (list));
    EXPECT_EQ (get ("/selectLocalDownloadLocation").status, 200);
    EXPECT_EQ (get ("/selectLocalArtworkLocation?id=" + id).status, 200);
    EXPECT_EQ (host.chooserTitles.size(), 3);
    for (const auto& title : host.chooserTitles)
        EXPECT_TRUE (title.trim().isNotEmpty()) << host.chooserTitles.joinIntoString ("|");
}

// The three routes that open a chooser on the program's screen run it on the message thread and
// hold that thread for nothing else: no pause of their own before the chooser opens (the window
// it opens over is up already).
TEST_F (RemoteFixture, ChooserRoutesHoldTheMessageThreadForNoPauseOfTheirOwn)
{
    makeBridge();
    auto list = std::make_unique<CTrackList>();
    list->setName ("Covers");
    const auto id = list->m_uuid.toString().toStdString();
    library.lists.push_back (std::move (list));
    host.chooserAnswer = folder;

    // Waiting for another thread polls in pauses shorter than 100 ms (JUCE's message pump sleeps
    // 1 ms); one of 100 ms or more is the code's own.
    ASSERT_TRUE (harbell::test::pauses::watchThisThread (100)) << "the watch does not see this thread's pauses";
    // Asked from another thread while this one, the message thread, serves the choosers.
    auto asked = std::async (std::launch::async,
                             [&]
                             {
                                 std::vector<int> statuses;
                                 for (const auto& route :
                                      { withPageKey ("/addToLibrary"), withPageKey ("/selectLocalDownloadLocation"),
                                        withPageKey ("/selectLocalArtworkLocation?id=" + id) })
                                     statuses.push_back (velora::test::httpGet (port, route).status);
                                 return statuses;
                             });
    const bool done = harbell::test::pumpUntil (
        [&]
        {
            return asked.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready &&
                   host.chooserTitles.size() == 3;
        },
        60000);
    const int ownPauses = harbell::test::pauses::stopWatching();
    ASSERT_TRUE (done) << host.chooserTitles.joinIntoString ("|");
    EXPECT_EQ (asked.get(), std::vector<int> ({ 200, 200, 200 }));
    EXPECT_EQ (ownPauses, 0) << "a chooser route paused the message thread";
}

// A remote that polls first after a start is given the whole state (it was given the playback
// mode alone: no volume, play state or outputs until they changed), and a volume change reaches
// the poll while no remote is paired.
TEST_F (RemoteFixture, ANewStatusClientIsGivenTheWholeStateAndVolumeChangesReachItUnpaired)
{
    makeBridge();
    EXPECT_FALSE (bridge->isRemoteActive());
    const auto first = get ("/status?client=fresh");
    ASSERT_EQ (first.status, 200);
    const auto whole = json (first);
    const auto& playback = whole.at ("playback");
    for (const char* member : { "volumelevel", "mutestate", "playbackstate", "playbackmode" })
        EXPECT_TRUE (playback.has_field (utility::conversions::to_string_t (member))) << member;
    ASSERT_TRUE (whole.at ("settings").is_object());
    EXPECT_EQ (whole.at ("settings").at ("outputdevices").at ("current").as_string(), "Virtual Output");
    EXPECT_TRUE (whole.at ("equalizer").has_field (utility::conversions::to_string_t ("enabled")));

    // Another client changes the volume: the first one's poll carries it.
    ASSERT_EQ (get ("/playback?volume=30&client=other").status, 200);
    bool told = false;
    for (int polls = 0; polls < 5 && ! told; ++polls)
    {
        const auto reply = get ("/status?client=fresh");
        if (reply.status == 200)
        {
            const auto section = json (reply).at ("playback");
            told = section.has_field (utility::conversions::to_string_t ("volumelevel")) &&
                   section.at (utility::conversions::to_string_t ("volumelevel")).as_integer() == 30;
        }
    }
    EXPECT_TRUE (told) << "the volume change never reached the status poll";
}

TEST_F (RemoteFixture, ShuttingDownWhileRequestsAreInFlightEndsCleanly)
{
    makeBridge();
    std::atomic<bool> stop{ false };
    std::atomic<int> answered{ 0 };
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
        clients.emplace_back (
            [&, c]
            {
                const char* targets[] = { "/getHeartbeat", "/getPlayState", "/setDevice", "/playback?volume=40" };
                while (! stop.load())
                    if (velora::test::httpRequest (port, "GET", targets[c % 4], {}, {}, {}, 3000).status != 0)
                        ++answered;
            });
    harbell::test::pumpMessageLoop (400);
    // The message thread now stops serving requests and destroys the bridge, as the quit does:
    // requests that wait for it must let go.
    bridge->sendQuit();
    bridge.reset();
    stop = true;
    for (auto& t : clients)
        t.join();
    EXPECT_GT (answered.load(), 0);
}

TEST_F (RemoteEqualiser, WhatSoundsIsToldOncePerChangeWhicheverControlMadeIt)
{
    auto& update = *eq->getParamSet()->getParam (EQ::kPresetUpdate);
    eq->getParamSet()->getParam (EQ::kBypass)->setValue (0);
    harbell::test::pumpMessageLoop (50);
    get ("/status", 3000); // clears what the set-up pushed

    // The preset of the next status reply: null when none was pushed (the poll stayed parked, or
    // something else woke it).
    const auto pushedPreset = [&]
    {
        const auto section = nextEqualiserSection();
        return section.has_field ("preset") ? section.at ("preset") : web::json::value::null();
    };
    const auto boostOf = [] (const web::json::value& preset, size_t band)
    { return preset.at ("paramset").at (band).at ("bband").as_double(); };
    // getEQ and the heartbeat tell the same preset, and the heartbeat its name, shown while on.
    const auto othersTell = [&] (int id, const std::string& name)
    {
        EXPECT_EQ (intOf (json (get ("/getEQ")), "preset"), id);
        const auto heartbeat = json (get ("/getHeartbeat"));
        EXPECT_EQ (intOf (heartbeat.at ("eq"), "preset"), id);
        EXPECT_EQ (heartbeat.at ("eq").at ("name").as_string(), name);
        EXPECT_EQ (heartbeat.at ("msg").as_string(), name);
    };

    // No remote is paired: the page, which polls all the same, is told.
    ASSERT_FALSE (bridge->isRemoteActive());
    // A stored preset chosen (the editor's menu and setEQ load it so): told once, named, with its
    // bands; the update it raised is taken back.
    eq->loadMenuPreset ((unsigned int) bright);
    auto pushed = pushedPreset();
    ASSERT_FALSE (pushed.is_null());
    EXPECT_EQ (pushed.at ("name").as_string(), "Bright");
    EXPECT_EQ (pushed.at ("id").as_integer(), bright);
    ASSERT_EQ (pushed.at ("paramset").size(), 4u);
    EXPECT_EQ (boostOf (pushed, 0), 4.5);
    EXPECT_EQ (readParam (eq, EQ::kPresetUpdate), 0);
    EXPECT_TRUE (pushedPreset().is_null()) << "told twice for one change";
    othersTell (bright, "Bright");

    // A band dragged in the native editor (the value, then the update): the stored preset no
    // longer sounds, the custom one does, with that band; once.
    eq->getParamSet()->getParam (EQ::boostParam (1))->setValue (-2.5);
    update.setValue (1);
    pushed = pushedPreset();
    ASSERT_FALSE (pushed.is_null());
    EXPECT_EQ (pushed.at ("id").as_integer(), 16);
    EXPECT_EQ (pushed.at ("name").as_string(), "Custom");
    EXPECT_EQ (boostOf (pushed, 0), 4.5);
    EXPECT_EQ (boostOf (pushed, 1), -2.5);
    EXPECT_TRUE (pushedPreset().is_null()) << "told twice for one change";
    othersTell (16, "Custom");
    // An update that changed nothing tells nothing.
    update.setValue (1);
    EXPECT_TRUE (pushedPreset().is_null());

    // A remote's bands come with their name, as the text it is.
    const auto token = authenticatedToken (4545);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return bridge->isRemoteActive(); }));
    get ("/status", 1500);
    const std::string shelf =
        R"({"name":"Low Shelf","id":-1,"paramset":[{"order":2,"fband":200,"bband":6,"qband":0.7,"filter":6}]})";
    ASSERT_EQ (post ("/equalizer/setpreset?token=" + token, shelf).status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return readParam (eq, EQ::filterParam (0)) == 6; }));
    pushed = pushedPreset();
    ASSERT_FALSE (pushed.is_null());
    EXPECT_EQ (pushed.at ("id").as_integer(), 16);
    EXPECT_EQ (pushed.at ("name").as_string(), "Low Shelf");
    EXPECT_EQ (pushed.at ("paramset").at (0).at ("fband").as_double(), 200.0);
    EXPECT_EQ (boostOf (pushed, 0), 6.0);
    othersTell (16, "Low Shelf");

    // The stored preset named by a remote while its own bands sound is chosen again, bands and
    // all, though the equaliser's preset number never left it.
    ASSERT_EQ (readParam (eq, EQ::kPreset), bright);
    ASSERT_EQ (
        post ("/equalizer/setpreset?token=" + token, "{\"name\":\"Bright\",\"id\":" + std::to_string (bright) + "}")
            .status,
        200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return readParamDouble (eq, EQ::boostParam (0)) == 4.5; }));
    pushed = pushedPreset();
    ASSERT_FALSE (pushed.is_null());
    EXPECT_EQ (pushed.at ("id").as_integer(), bright);
    EXPECT_EQ (boostOf (pushed, 1), 0.0);
    othersTell (bright, "Bright");

    // "Bypass all processing" holds the equaliser off for its while (the output stage sets its
    // switch): the user's switch is still the one told and kept.
    auto* settings = CAppSettings::getInstance();
    settings->setBypassMode (true);
    eq->getParamSet()->getParam (EQ::kBypass)->setValue (1);
    EXPECT_FALSE (nextEqualiserSection().has_field ("enabled"));
    EXPECT_TRUE (settings->getEQEnabled());
    EXPECT_TRUE (json (get ("/getEQ")).at ("enable").as_bool());
    eq->getParamSet()->getParam (EQ::kBypass)->setValue (0);
    settings->setBypassMode (false);
    harbell::test::pumpMessageLoop (50);

    // Switched off: told, and kept for the next start.
    eq->getParamSet()->getParam (EQ::kBypass)->setValue (1);
    const auto section = nextEqualiserSection();
    ASSERT_TRUE (section.has_field ("enabled"));
    EXPECT_FALSE (section.at ("enabled").as_bool());
    EXPECT_FALSE (CAppSettings::getInstance()->getEQEnabled());
    EXPECT_FALSE (json (get ("/getEQ")).at ("enable").as_bool());
}
