// The JSON of every module, playback, settings and preset form, pinned to its exact text as the
// status reply carries it.

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

using velora::test::json;
using velora::test::makeService;
using web::json::value;

namespace
{

// Each section test drives setters on a fresh service, then reads a section of statusSnapshot()
// back as text and compares the whole string, so key order, number formatting and the absence of a
// member all count. The fixture keeps standard output captured from SetUp to TearDown, and a test
// that ends that capture must start another before it returns. The preset reader tests go the
// other way: they parse JSON text and hand it to static readers of TestService, so they need
// neither the fixture nor a running service.
class SdkStatusSections : public testing::Test
{
protected:
    void SetUp() override
    {
        testing::internal::CaptureStdout(); // the GVL setters log
        service = makeService();
        service->Init(); // untouched sections read {} rather than null
    }
    // Ends the capture and discards its text. GoogleTest allows one stdout capture at a time, so
    // one left open here would make the next SetUp abort.
    void TearDown() override { testing::internal::GetCapturedStdout(); }
    // Takes a new snapshot at each call, so it shows all that was set so far. at() throws on a
    // missing section, which fails the test instead of comparing against null.
    std::string section (const char* name) { return json (service->statusSnapshot().at ((name))); }

    std::unique_ptr<TestService> service;
};

TEST_F (SdkStatusSections, equalizer)
{
    EQPreset flat;
    flat.name = "Flat";
    flat.id = 1;
    // The copy brings Flat's empty paramset along; name and id are then overwritten, so the bands
    // added below belong to Bass alone.
    EQPreset bass (flat);
    bass.name = "Bass";
    bass.id = 2;
    // The fields are given as order, fband, bband, qband, filter, while the reply lists them
    // alphabetically: 2.0, 120.0, 4.5 come out as order 2, fband 120, bband 4.5.
    bass.paramset.push_back (EQParamValue{ 2.0, 120.0, 4.5, 0.70710678118654757, 3 });
    bass.paramset.push_back (EQParamValue{ 1.0, 0.1, -1.0, 1.0, 0 });

    service->setEQState (true);
    service->setEQState (false); // a member set twice before a reply goes out once, with the last value
    service->setEQCurrentPreset (bass);
    std::vector<EQPreset> list{ flat, bass };
    service->setEQPresetList (list);
    // Doubles are written with up to 17 significant digits, enough to read back the same value:
    // 0.1 becomes 0.10000000000000001, while 120.0 is plain 120. A preset without bands still
    // carries an empty paramset array.
    EXPECT_EQ ("{\"enabled\":false,"
               "\"preset\":{\"id\":2,\"name\":\"Bass\",\"paramset\":["
               "{\"bband\":4.5,\"fband\":120,\"filter\":3,\"order\":2,\"qband\":0.70710678118654757},"
               "{\"bband\":-1,\"fband\":0.10000000000000001,\"filter\":0,\"order\":1,\"qband\":1}]},"
               "\"presetlist\":[{\"id\":1,\"name\":\"Flat\",\"paramset\":[]},"
               "{\"id\":2,\"name\":\"Bass\",\"paramset\":["
               "{\"bband\":4.5,\"fband\":120,\"filter\":3,\"order\":2,\"qband\":0.70710678118654757},"
               "{\"bband\":-1,\"fband\":0.10000000000000001,\"filter\":0,\"order\":1,\"qband\":1}]}]}",
               section ("equalizer"));
}

TEST_F (SdkStatusSections, gvlRepeatsTheCurrentPresetIdAndCarriesGain)
{
    GVLPreset room{ "Room \"A\"", 7 };
    GVLPreset unnamed{ nullptr, -3 };
    std::vector<GVLPreset> list{ room, unnamed };
    service->setGVLState (true);
    service->setGVLGain (-6);
    service->setGVLCurrentPreset (room);
    service->setGVLPresetList (list);
    // The current preset's id 7 appears twice, beside the preset and inside it. Quotes in a name
    // are escaped, and a null name is sent as an empty string, not as null.
    EXPECT_EQ ("{\"enabled\":true,\"gain\":-6,\"id\":7,\"preset\":{\"id\":7,\"name\":\"Room \\\"A\\\"\"},"
               "\"presetlist\":[{\"id\":7,\"name\":\"Room \\\"A\\\"\"},{\"id\":-3,\"name\":\"\"}]}",
               section ("gvl"));
}

TEST_F (SdkStatusSections, gvlSettersLogTheirLines)
{
    // Drops whatever was printed since SetUp, so the comparison below sees only the four setters'
    // lines.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    GVLPreset p{ "x", 7 };
    std::vector<GVLPreset> none;
    service->setGVLState (true);
    service->setGVLGain (4);
    service->setGVLCurrentPreset (p);
    service->setGVLPresetList (none);
    EXPECT_EQ ("VeloraRestService: setGVLState 1\nsetGVLGain  4\nsetGVLCurrentPreset  7\nsetGVLPresetList \n",
               testing::internal::GetCapturedStdout());
    // Gives TearDown a capture to end, since the one above was used up by the comparison.
    testing::internal::CaptureStdout();
}

TEST_F (SdkStatusSections, ktAndHpvxHaveTheModuleShape)
{
    KTPreset kt{ "Warm", 7 };
    std::vector<KTPreset> kts{ kt };
    service->setKTState (false);
    service->setKTCurrentPreset (kt);
    service->setKTPresetList (kts);
    // Unlike gvl, there is no id beside the preset.
    EXPECT_EQ ("{\"enabled\":false,\"preset\":{\"id\":7,\"name\":\"Warm\"},\"presetlist\":[{\"id\":7,"
               "\"name\":\"Warm\"}]}",
               section ("kt"));

    HPPreset hp{ nullptr, 2 };
    std::vector<HPPreset> none;
    service->setHPState (true);
    service->setHPCurrentPreset (hp);
    service->setHPPresetList (none);
    EXPECT_EQ ("{\"enabled\":true,\"preset\":{\"id\":2,\"name\":\"\"},\"presetlist\":[]}", section ("hpvx"));
}

TEST_F (SdkStatusSections, playback)
{
    PlaybackState state{ 2, "0123456789abcdef0123456789abcdef", 0.1f, 12.5f, 0.25f, -1.0f };
    PlaybackMode mode{ 3 };
    service->setVolumeLevel (-5);
    service->setMuteState (true);
    service->setPlaybackState (state);
    service->setPlaybackMode (mode);
    // The floats are widened to double before printing: 0.1f shows as 0.10000000149011612, whereas
    // 12.5 and 0.25 are exact in binary and stay short.
    EXPECT_EQ ("{\"mutestate\":true,\"playbackmode\":3,\"playbackstate\":{\"duration\":0.10000000149011612,"
               "\"elapsed\":12.5,\"lgain\":0.25,\"rgain\":-1,\"state\":2,"
               "\"trackid\":\"0123456789abcdef0123456789abcdef\"},\"volumelevel\":-5}",
               section ("playback"));

    // The state object is replaced whole: a later state without a track drops "trackid".
    PlaybackState stopped{ 0, nullptr, 0.0f, 0.0f, 0.0f, 0.0f };
    service->setPlaybackState (stopped);
    EXPECT_EQ ("{\"duration\":0,\"elapsed\":0,\"lgain\":0,\"rgain\":0,\"state\":0}",
               json (service->statusSnapshot().at (("playback")).at (("playbackstate"))));
}

TEST_F (SdkStatusSections, settings)
{
    std::vector<const char*> devices{ "Built-in Output", nullptr, "USB DAC" };
    service->setOutputDeviceList (devices, "USB DAC");
    // A null device name keeps its place in the list as an empty string, so the positions of the
    // others do not shift.
    EXPECT_EQ ("{\"outputdevices\":{\"current\":\"USB DAC\",\"list\":[\"Built-in Output\",\"\",\"USB DAC\"]}}",
               section ("settings"));
    std::vector<const char*> none;
    // A null current device leaves "current" out, and the earlier "USB DAC" does not linger
    // because outputdevices is replaced whole.
    service->setOutputDeviceList (none, nullptr);
    EXPECT_EQ ("{\"outputdevices\":{\"list\":[]}}", section ("settings"));
}

TEST_F (SdkStatusSections, aResetClearsWhatWasSentAndOnlyNewChangesFollow)
{
    service->setVolumeLevel (10);
    service->setEQState (true);
    service->Init();
    service->setMuteState (false);
    // Every section name stays present as an empty object after the reset; the volume 10 and the
    // equalizer's enabled flag are gone, and only the mute state set afterwards shows.
    EXPECT_EQ ("{\"disconnect\":{},\"equalizer\":{},\"gvl\":{},\"hpvx\":{},\"kt\":{},\"library\":{},"
               "\"playback\":{\"mutestate\":false},\"settings\":{}}",
               json (service->statusSnapshot()));
}

// ---------------------------------------------------------------------------------------------
// Preset readers (posted bodies)

TEST (SdkPresetReaders, eqReaderReadsIdAndBandsOnly)
{
    // The unknown member "extra" is ignored, not refused.
    const EQPreset p = TestService::getEQPreset (value::parse (
        ("{\"id\":3,\"name\":\"Flat\",\"paramset\":[{\"order\":1,\"fband\":100.5,\"bband\":-2,\"qband\":0.7,"
         "\"filter\":4,\"extra\":true}]}")));
    EXPECT_EQ (3, p.id);
    EXPECT_EQ (nullptr, p.name); // the name is left to the caller
    ASSERT_EQ (1u, p.paramset.size());
    EXPECT_DOUBLE_EQ (1.0, p.paramset[0].order);
    EXPECT_DOUBLE_EQ (100.5, p.paramset[0].fband);
    EXPECT_DOUBLE_EQ (-2.0, p.paramset[0].bband);
    EXPECT_DOUBLE_EQ (0.7, p.paramset[0].qband);
    EXPECT_EQ (4, p.paramset[0].filter);

    // A missing, null or empty paramset all mean a preset without bands; an object in its place is
    // refused, as the next test shows.
    for (const char* noBands : { "{\"id\":3}", "{\"id\":3,\"paramset\":null}", "{\"id\":3,\"paramset\":[]}" })
    {
        const EQPreset q = TestService::getEQPreset (value::parse (noBands));
        EXPECT_EQ (3, q.id) << noBands;
        EXPECT_TRUE (q.paramset.empty()) << noBands;
    }
}

TEST (SdkPresetReaders, malformedBodiesAreRefused)
{
    // Each body is valid JSON, because parse throws the same exception type on bad text and the
    // reader would then go untested. The band cases show that one null band, a missing filter or a
    // string for a number refuses the whole preset.
    const char* bodies[] = {
        "{\"id\":3,\"paramset\":{}}",
        "{\"paramset\":[]}",
        "{\"id\":\"3\"}",
        "{\"id\":null}",
        "[1,2]",
        "{\"id\":1,\"paramset\":[null]}",
        "{\"id\":1,\"paramset\":[{\"order\":1,\"fband\":2,\"bband\":3,\"qband\":4}]}",
        "{\"id\":1,\"paramset\":[{\"order\":\"1\",\"fband\":2,\"bband\":3,\"qband\":4,\"filter\":1}]}",
        // Numbers an int cannot hold: converting them was undefined behaviour.
        "{\"id\":1e300}",
        "{\"id\":-2147483649}",
        "{\"id\":5000000000}",
        "{\"id\":1,\"paramset\":[{\"order\":1,\"fband\":2,\"bband\":3,\"qband\":4,\"filter\":4e12}]}",
    };
    for (const char* body : bodies)
        EXPECT_THROW (TestService::getEQPreset (value::parse (body)), web::json::json_exception) << body;
}

TEST (SdkPresetReaders, moduleReadersReadTheIdOnly)
{
    const value body = value::parse (("{\"id\":9,\"name\":\"ignored\"}"));
    EXPECT_EQ (9, TestService::getGVLPreset (body).id);
    EXPECT_EQ (9, TestService::getKTPreset (body).id);
    EXPECT_EQ (9, TestService::getHPPreset (body).id);
    EXPECT_EQ (nullptr, TestService::getGVLPreset (body).name);
    EXPECT_THROW (TestService::getGVLPreset (value::parse (("{\"id\":true}"))), web::json::json_exception);
    EXPECT_THROW (TestService::getHPPreset (value::parse (("{}"))), web::json::json_exception);
    // 2147483648 is one past the largest int, and -1e19 is beyond even a 64-bit integer, so the
    // range has to be checked before any conversion.
    for (const char* outOfRange : { "{\"id\":-1e19}", "{\"id\":2147483648}", "{\"id\":1.5e10}" })
    {
        EXPECT_THROW (TestService::getGVLPreset (value::parse (outOfRange)), web::json::json_exception) << outOfRange;
        EXPECT_THROW (TestService::getKTPreset (value::parse (outOfRange)), web::json::json_exception) << outOfRange;
    }
    // The ends of the int range and numbers with a fraction still read.
    EXPECT_EQ (-2147483647 - 1, TestService::getHPPreset (value::parse (("{\"id\":-2147483648}"))).id);
    // The largest int is accepted, while one more is refused above.
    EXPECT_EQ (2147483647, TestService::getHPPreset (value::parse (("{\"id\":2147483647}"))).id);
    // The fraction is cut off, not rounded: 7.9 reads as 7, not 8.
    EXPECT_EQ (7, TestService::getHPPreset (value::parse (("{\"id\":7.9}"))).id);
}

} // namespace
