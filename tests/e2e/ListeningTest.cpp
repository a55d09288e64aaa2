// What a listener meets, checked on harbell started by the run command with generated music in a
// temporary home, driven over REST, the virtual device's output captured: the equaliser sounds the
// same after the device reopens at another rate; a paired remote's preset is heard and told as it
// sounds, to every client and in every answer; Next on the list's last track goes on in
// repeat-all and in shuffle; a paused track reads as played or paused in every answer; saving the
// options while a track plays goes on from the same place. Every track acted on lasts longer than
// all the waits before the act, and what was heard is read from the capture.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"
#include "HttpTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace harbell::e2e;

namespace
{
/** A stereo 24-bit WAV (its folder made) holding the sum of the tones, each at `amplitude`; with
    `switchAt` > 0 the first tone alone plays until then and the second alone after it. */
::testing::AssertionResult writeTones (const juce::File& file, double seconds, int rate,
                                       const std::vector<double>& frequencies, double amplitude, double switchAt = 0.0)
{
    file.getParentDirectory().createDirectory();
    const int frames = (int) (seconds * rate);
    juce::AudioSampleBuffer buffer (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        double v = 0.0;
        const double t = (double) i / rate;
        for (size_t k = 0; k < frequencies.size(); ++k)
            if (switchAt <= 0.0 || (k == 0) == (t < switchAt))
                v += amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequencies[k] * t);
        buffer.setSample (0, i, (float) v);
        buffer.setSample (1, i, (float) v);
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), rate, 2, 24, {}, 0));
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (buffer, 0, frames))
        return ::testing::AssertionFailure() << "cannot write " << file.getFullPathName();
    return ::testing::AssertionSuccess();
}

/** The first sample of the capture above a whisper, or the capture's length. */
size_t firstSound (const std::vector<float>& x)
{
    for (size_t i = 0; i < x.size(); ++i)
        if (std::abs (x[i]) > 1.0e-3f)
            return i;
    return x.size();
}

/** The amplitude of one frequency over [from, from + count) (a Goertzel filter, Hann window). */
double toneLevel (const std::vector<float>& x, size_t from, size_t count, double frequency, double rate)
{
    if (from + count > x.size() || count < 2)
        return 0.0;
    const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos (w);
    double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * (double) i / (count - 1));
        windowSum += hann;
        const double s = x[from + i] * hann + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt (std::max (0.0, power)) / windowSum;
}

double decibels (double ratio)
{
    return 20.0 * std::log10 (std::max (ratio, 1.0e-12));
}

/** harbell under the run command on a virtual device in real time at `rates`, capturing to
    `capture`, with its page loaded. */
struct Listener : RunningHarbell
{
    Listener (const juce::File& home, const juce::File& captureIn, const char* rates)
        : RunningHarbell (home, ReadyWhen::pageLoaded,
                          { std::string ("HARBELL_VIRTUAL_RATES=") + rates, "HARBELL_VIRTUAL_PACING=realtime",
                            "HARBELL_VIRTUAL_CAPTURE=" + captureIn.getFullPathName().toStdString() }),
          capture (captureIn)
    {
    }

    juce::var json (const juce::String& route) const { return juce::JSON::parse (httpGet (port, route)); }
    int status (const juce::String& route) const
    {
        int s = 0;
        httpGet (port, route, &s);
        return s;
    }
    juce::var playState() const { return json ("getHeartbeat").getProperty ("playState", {}); }

    /** Polls every 100 ms until the predicate holds, for at most timeoutMs. */
    static bool waitFor (const std::function<bool()>& predicate, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 100)
        {
            if (predicate())
                return true;
            juce::Thread::sleep (100);
        }
        return predicate();
    }

    /** Adds the music folder and waits until the library lists `count` tracks; their ids by the
        file name each was made from (the title of an untagged file). */
    ::testing::AssertionResult addMusic (int count, std::map<juce::String, juce::String>& ids) const
    {
        if (status ("addToLibrary") != 200)
            return ::testing::AssertionFailure() << "addToLibrary failed";
        juce::var tracks;
        const bool filed = waitFor (
            [&]
            {
                tracks = json ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
                return tracks.isArray() && tracks.size() >= count;
            },
            120000);
        if (! filed)
            return ::testing::AssertionFailure() << "the tracks never appeared\n" << run.log.loadFileAsString();
        for (auto& track : *tracks.getArray())
            ids[track.getProperty ("name", {}).toString()] = track.getProperty ("id", {}).toString();
        return ::testing::AssertionSuccess();
    }

    /** Waits until the capture holds `seconds` of sound after its first sound; the capture then. */
    bool captureHolds (double seconds, std::vector<float>& heard, double& rate, int timeoutMs) const
    {
        return waitFor (
            [&]
            {
                heard = readCapture (capture, rate);
                const size_t start = firstSound (heard);
                return rate > 0.0 && start < heard.size() && (double) (heard.size() - start) >= seconds * rate;
            },
            timeoutMs);
    }

    std::string log() const { return run.log.loadFileAsString().toStdString(); }

    juce::File capture;
};

/** Seconds of the capture, in 0.1 s windows from its first sound, in which `frequency` is louder
    than `other`. */
double secondsDominatedBy (const std::vector<float>& x, double rate, double frequency, double other)
{
    const auto window = (size_t) (rate * 0.1);
    double seconds = 0.0;
    for (size_t at = firstSound (x); at + window <= x.size(); at += window)
    {
        const double a = toneLevel (x, at, window, frequency, rate), b = toneLevel (x, at, window, other, rate);
        if (a > 0.01 && a > 2.0 * b)
            seconds += 0.1;
    }
    return seconds;
}

/** The tone of `candidates` loudest in the last second of the capture. */
double loudestAtTheEnd (const std::vector<float>& x, double rate, const std::vector<double>& candidates)
{
    const auto second = (size_t) rate;
    double best = 0.0, bestLevel = 0.0;
    if (x.size() < second)
        return 0.0;
    for (double f : candidates)
        if (const double level = toneLevel (x, x.size() - second, second, f, rate); level > bestLevel)
        {
            best = f;
            bestLevel = level;
        }
    return best;
}
} // namespace

TEST (Listening, AShelfPresetSoundsTheSameAfterTheDeviceReopensAtAnotherRate)
{
    // Two albums at two rates, each one track of three equal tones: what the equaliser does to
    // 60 Hz and 250 Hz against 2 kHz is measured on the first, and again once the second album has
    // the device reopened at its rate.
    const auto home = harbell::test::makeTempFolder ("home-eq-reopen");
    const std::vector<double> tones{ 60.0, 250.0, 2000.0 };
    ASSERT_TRUE (writeTones (home.getChildFile ("Music/Shelf Artist/At 44k/Low Rate.wav"), 90.0, 44100, tones, 0.12));
    ASSERT_TRUE (writeTones (home.getChildFile ("Music/Shelf Artist/At 48k/High Rate.wav"), 90.0, 48000, tones, 0.12));
    const auto capture = home.getChildFile ("capture.wav");
    Listener program (home, capture, "44100,48000");
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> ids;
    ASSERT_TRUE (program.addMusic (2, ids));

    juce::String bassBoost;
    const auto presetList = program.json ("getEQPresetList");
    if (auto* presets = presetList.getArray())
        for (auto& preset : *presets)
            if (preset.getProperty ("name", {}).toString() == "Bass Boost")
                bassBoost = preset.getProperty ("id", {}).toString();
    ASSERT_TRUE (bassBoost.isNotEmpty()) << "no \"Bass Boost\" preset is shipped";
    ASSERT_EQ (program.status ("setEQ?enable=1&preset=" + bassBoost), 200);

    // Both measured over two seconds from a second after the first sound: well inside the 90 s
    // tracks, whose play the waits (a minute at most) cannot outlast.
    struct Heard
    {
        double rate = 0.0, low = 0.0, mid = 0.0; // 60 Hz and 250 Hz against 2 kHz, in dB
    };
    const auto measure = [&] (Heard& out)
    {
        std::vector<float> heard;
        if (! program.captureHolds (3.5, heard, out.rate, 60000))
            return false;
        const size_t from = firstSound (heard) + (size_t) out.rate, count = (size_t) (2.0 * out.rate);
        const double reference = toneLevel (heard, from, count, 2000.0, out.rate);
        out.low = decibels (toneLevel (heard, from, count, 60.0, out.rate) / reference);
        out.mid = decibels (toneLevel (heard, from, count, 250.0, out.rate) / reference);
        return true;
    };

    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + ids["Low Rate"] + "&play=1"), 200);
    Heard before;
    ASSERT_TRUE (measure (before)) << "nothing was heard of the first album\n" << program.log();
    ASSERT_EQ (before.rate, 44100.0);

    // The second album: the device reopens at 48 kHz and the capture is written anew.
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + ids["High Rate"] + "&play=1"), 200);
    ASSERT_TRUE (Listener::waitFor (
        [&]
        {
            double rate = 0.0;
            readCapture (capture, rate);
            return rate == 48000.0;
        },
        60000))
        << "the device did not reopen at 48 kHz\n"
        << program.log();
    Heard after;
    ASSERT_TRUE (measure (after)) << "nothing was heard of the second album\n" << program.log();
    ASSERT_EQ (after.rate, 48000.0);

    std::printf ("Bass Boost, 60 Hz / 250 Hz against 2 kHz: %.2f / %.2f dB at 44.1 kHz, %.2f / %.2f dB after the "
                 "reopen at 48 kHz\n",
                 before.low, before.mid, after.low, after.mid);
    EXPECT_GT (before.low, 3.0) << "the preset's low shelf was not heard at all";
    EXPECT_NEAR (after.low, before.low, 0.5);
    EXPECT_NEAR (after.mid, before.mid, 0.5);
    EXPECT_EQ ((int) program.json ("getEQ").getProperty ("preset", -1), bassBoost.getIntValue());
}

TEST (Listening, NextOnTheLastTrackGoesOnInRepeatAllAndShuffleAndAPauseReadsAsPlayedOrPaused)
{
    // One album of three tracks, each its own tone, two minutes long: no act below comes later
    // than the ceilings of the waits before it.
    const auto home = harbell::test::makeTempFolder ("home-next-at-end");
    const std::vector<std::pair<juce::String, double>> tracks{ { "01 First", 440.0 },
                                                               { "02 Second", 550.0 },
                                                               { "03 Third", 660.0 } };
    for (auto& [name, frequency] : tracks)
        ASSERT_TRUE (writeTones (home.getChildFile ("Music/Next Artist/Round/" + name + ".wav"), 120.0, 44100,
                                 { frequency }, 0.4));
    const auto capture = home.getChildFile ("capture.wav");
    Listener program (home, capture, "44100");
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> ids;
    ASSERT_TRUE (program.addMusic (3, ids));
    juce::String album;
    const auto albumList = program.json ("getLibrary?id=42&index=0&count=10").getProperty ("tracks", {});
    if (auto* albums = albumList.getArray())
        for (auto& item : *albums)
            album = item.getProperty ("id", {}).toString();
    ASSERT_TRUE (album.isNotEmpty());

    const auto current = [&] { return program.playState().getProperty ("currentTrackUuid", {}).toString(); };
    const auto frequencyOf = [&] (const juce::String& id)
    {
        for (auto& [name, frequency] : tracks)
            if (ids[name] == id)
                return frequency;
        return 0.0;
    };
    // Plays the last track, then asks for the next one; the track heard then (heartbeat and
    // capture), which must be another one of the list, playing.
    const auto nextFromTheLast = [&] (const juce::String& mode, const juce::String& next)
    {
        EXPECT_EQ (program.status ("playback/mode?mode=" + mode), 200);
        EXPECT_EQ (program.status ("setPlaybackItem?uuid=" + ids["03 Third"] + "&play=1&parentuuid=" + album), 200);
        const bool onLast = Listener::waitFor (
            [&]
            {
                const auto ps = program.playState();
                return ps.getProperty ("currentTrackUuid", {}).toString() == ids["03 Third"] &&
                       (int) ps.getProperty ("playState", -1) == 2 && (int) ps.getProperty ("playPosition", 0) >= 1;
            },
            30000);
        EXPECT_TRUE (onLast) << "the last track did not play\n" << program.log();
        EXPECT_EQ (program.status (next), 200);
        juce::String moved;
        Listener::waitFor (
            [&]
            {
                const auto ps = program.playState();
                moved = ps.getProperty ("currentTrackUuid", {}).toString();
                return moved != ids["03 Third"] && moved.isNotEmpty() && (int) ps.getProperty ("playState", -1) == 2 &&
                       (int) ps.getProperty ("playPosition", 0) >= 2;
            },
            30000);
        std::vector<float> heard;
        double rate = 0.0;
        heard = readCapture (capture, rate);
        const double tone = loudestAtTheEnd (heard, rate, { 440.0, 550.0, 660.0 });
        std::printf ("mode %s, %s on the last track: now %s, heard %.0f Hz\n", mode.toRawUTF8(), next.toRawUTF8(),
                     moved.toRawUTF8(), tone);
        return std::pair{ moved, tone };
    };

    // Repeat-all: the first track follows the last.
    for (const char* next : { "playback/next", "setPlayState?state=6" })
    {
        SCOPED_TRACE (next);
        const auto [moved, tone] = nextFromTheLast ("1", next);
        EXPECT_EQ (moved, ids["01 First"]) << program.log();
        EXPECT_EQ (tone, 440.0);
    }
    // Shuffle: another track of the list, drawn.
    {
        const auto [moved, tone] = nextFromTheLast ("0", "playback/next");
        EXPECT_TRUE (moved == ids["01 First"] || moved == ids["02 Second"]) << moved << "\n" << program.log();
        EXPECT_EQ (tone, frequencyOf (moved));
    }

    // Paused: the status poll and the player state both say a track is played or paused (1).
    ASSERT_EQ (program.status ("setPlayState?state=3"), 200);
    ASSERT_TRUE (
        Listener::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 3; }, 30000));
    const auto polled = program.json ("status?client=listening-test");
    const auto pushed = polled.getProperty ("playback", {}).getProperty ("playbackstate", {});
    const auto asked = program.json ("playback/getplayerstate").getProperty ("playbackstate", {});
    std::printf ("paused: status poll %s, getplayerstate %s\n", juce::JSON::toString (pushed, true).toRawUTF8(),
                 juce::JSON::toString (asked, true).toRawUTF8());
    EXPECT_EQ ((int) pushed.getProperty ("state", -1), 1) << juce::JSON::toString (polled);
    EXPECT_EQ ((int) asked.getProperty ("state", -1), 1);
    EXPECT_EQ (pushed.getProperty ("trackid", {}).toString(), current());
}

TEST (Listening, SavingTheOptionsWhilePlayingGoesOnFromThePlace)
{
    // One two-minute track: its first 6 seconds at 440 Hz, the rest at 880 Hz. A restart from the
    // top would be heard as 440 Hz again.
    const auto home = harbell::test::makeTempFolder ("home-options-place");
    ASSERT_TRUE (writeTones (home.getChildFile ("Music/Place Artist/Place/Place.wav"), 120.0, 44100, { 440.0, 880.0 },
                             0.4, 6.0));
    const auto capture = home.getChildFile ("capture.wav");
    Listener program (home, capture, "44100,88200,176400");
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> ids;
    ASSERT_TRUE (program.addMusic (1, ids));
    ASSERT_EQ (program.status ("getOptions"), 200);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + ids["Place"] + "&play=1"), 200);
    const auto playingPast = [&] (int seconds, int rate)
    {
        return Listener::waitFor (
            [&]
            {
                const auto ps = program.playState();
                return (int) ps.getProperty ("playState", -1) == 2 &&
                       (int) ps.getProperty ("playPosition", 0) >= seconds &&
                       (rate == 0 || (int) ps.getProperty ("deviceSampleRate", 0) == rate);
            },
            30000);
    };
    ASSERT_TRUE (playingPast (8, 0)) << program.log();

    // Bypass: the same device, the track read again.
    ASSERT_EQ (program.status ("setOptions?bypassMode=1"), 200);
    EXPECT_TRUE (playingPast (12, 44100)) << juce::JSON::toString (program.playState()) << "\n" << program.log();
    double rate = 0.0;
    auto heard = readCapture (capture, rate);
    const double first = secondsDominatedBy (heard, rate, 440.0, 880.0);
    std::printf ("after bypass: %.1f s of the first tone in %.1f s heard\n", first, (double) heard.size() / rate);
    EXPECT_LE (first, 6.5) << "the track started again from the top";

    // Upsampling: the device reopens at 176.4 kHz (a new capture), the track goes on there.
    ASSERT_EQ (program.status ("setOptions?upSample=1"), 200);
    EXPECT_TRUE (playingPast (16, 176400)) << juce::JSON::toString (program.playState()) << "\n" << program.log();
    heard = readCapture (capture, rate);
    EXPECT_EQ (rate, 176400.0);
    const double again = secondsDominatedBy (heard, rate, 440.0, 880.0);
    const double later = secondsDominatedBy (heard, rate, 880.0, 440.0);
    std::printf ("after upsampling: %.1f s of the first tone, %.1f s of the second at %.0f Hz\n", again, later, rate);
    EXPECT_EQ (again, 0.0) << "the track started again from the top";
    EXPECT_GE (later, 2.0) << "the track did not go on";
    EXPECT_EQ (program.status ("setOptions?bypassMode=0&upSample=0"), 200);
}

namespace
{
/** 80 Hz against 2 kHz over the last second of the capture, in dB (the two tones are equal in the
    track). */
double lowAgainstHighAtTheEnd (const std::vector<float>& x, double rate)
{
    const auto second = (size_t) rate;
    if (rate <= 0.0 || x.size() < second)
        return 0.0;
    return decibels (toneLevel (x, x.size() - second, second, 80.0, rate) /
                     std::max (1.0e-9, toneLevel (x, x.size() - second, second, 2000.0, rate)));
}

juce::var parsed (const std::string& body)
{
    return juce::JSON::parse (juce::String::fromUTF8 (body.c_str()));
}
} // namespace

TEST (Listening, ARemotesPresetIsHeardAndToldAsItSoundsAndSoIsThePagesChoiceAfterIt)
{
    // One track of two equal tones, 80 Hz and 2 kHz, played with the track repeated: it sounds for
    // as long as the test waits, however slowly a loaded machine answers.
    const auto home = harbell::test::makeTempFolder ("home-remote-preset");
    ASSERT_TRUE (
        writeTones (home.getChildFile ("Music/Shelf Artist/Tones/Tones.wav"), 30.0, 44100, { 80.0, 2000.0 }, 0.2));
    const auto capture = home.getChildFile ("capture.wav");
    Listener program (home, capture, "44100");
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> ids;
    ASSERT_TRUE (program.addMusic (1, ids));
    int flat = -1;
    const auto presetList = program.json ("getEQPresetList");
    if (auto* presets = presetList.getArray())
        for (auto& preset : *presets)
            if (preset.getProperty ("name", {}).toString() == "Flat")
                flat = preset.getProperty ("id", -1);
    ASSERT_GE (flat, 0) << "no \"Flat\" preset is shipped";
    ASSERT_EQ (program.status ("setEQ?enable=1&preset=" + juce::String (flat)), 200);

    // A remote on this computer announces itself, the user pairs it on the page, and the remote
    // is given its token; it polls once (its whole state) before anything changes.
    const int port = program.port;
    const auto remote = [port] (const std::string& target) { return velora::test::httpRequest (port, "GET", target); };
    remote ("/authenticate?code=2468&name=Listening%20Phone&version=1");
    ASSERT_EQ (program.status ("pairing/accept?code=2468"), 200);
    const auto paired = parsed (remote ("/authenticate?code=2468&name=Listening%20Phone&version=1").body);
    const std::string token = paired.getProperty ("token", {}).toString().toStdString();
    ASSERT_FALSE (token.empty()) << juce::JSON::toString (paired);
    ASSERT_EQ (remote ("/status?token=" + token).status, 200);

    ASSERT_EQ (program.status ("playback/mode?mode=3"), 200);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + ids["Tones"] + "&play=1"), 200);
    std::vector<float> heard;
    double rate = 0.0;
    ASSERT_TRUE (program.captureHolds (2.0, heard, rate, 60000)) << "nothing was heard\n" << program.log();
    const double before = lowAgainstHighAtTheEnd (heard, rate);
    EXPECT_NEAR (before, 0.0, 1.0) << "the flat preset moved the tones";

    // The remote's custom preset: a 200 Hz low shelf of +6 dB, the other bands flat.
    const std::string shelf = R"({"name":"Low Shelf","id":16,"paramset":[)"
                              R"({"order":2,"fband":200,"bband":6,"qband":0.7,"filter":6},)"
                              R"({"order":1,"fband":1000,"bband":0,"qband":1,"filter":1},)"
                              R"({"order":1,"fband":4000,"bband":0,"qband":1,"filter":1},)"
                              R"({"order":1,"fband":12000,"bband":0,"qband":1,"filter":1}]})";
    ASSERT_EQ (velora::test::httpRequest (port, "POST", "/equalizer/setpreset?token=" + token,
                                          { "Content-Type: application/json" }, shelf)
                   .status,
               200);
    // Heard: the last second of the capture has 80 Hz raised against 2 kHz.
    double shelved = 0.0;
    EXPECT_TRUE (Listener::waitFor (
        [&]
        {
            heard = readCapture (capture, rate);
            shelved = lowAgainstHighAtTheEnd (heard, rate);
            return shelved > 4.0;
        },
        60000))
        << "the shelf was not heard: 80 Hz at " << shelved << " dB against 2 kHz\n"
        << program.log();

    // Told, as it sounds, everywhere: what a preset report says.
    const auto expectTheShelf = [] (const juce::var& preset, const char* where)
    {
        SCOPED_TRACE (where);
        ASSERT_TRUE (preset.isObject()) << juce::JSON::toString (preset);
        EXPECT_EQ ((int) preset.getProperty ("id", -1), 16);
        EXPECT_EQ (preset.getProperty ("name", {}).toString(), "Low Shelf");
        const auto bands = preset.getProperty ("paramset", {});
        ASSERT_EQ (bands.size(), 4);
        EXPECT_EQ ((double) bands[0].getProperty ("fband", 0.0), 200.0);
        EXPECT_EQ ((double) bands[0].getProperty ("bband", 0.0), 6.0);
        EXPECT_EQ ((int) bands[0].getProperty ("filter", -1), 6);
    };
    // The remote's status poll: the change is in one of its next replies (each comes within a
    // second, a change or a 304); the ceiling is for a program that never tells it.
    const auto nextPresetTold = [&]
    {
        for (int poll = 0; poll < 60; ++poll)
        {
            const auto reply = remote ("/status?token=" + token);
            const auto preset = parsed (reply.body).getProperty ("equalizer", {}).getProperty ("preset", {});
            if (reply.status == 200 && preset.isObject())
                return preset;
        }
        return juce::var();
    };
    expectTheShelf (nextPresetTold(), "the remote's status poll");
    // getEQ and the heartbeat, as the page reads them.
    const auto current = program.json ("getEQ");
    EXPECT_EQ ((int) current.getProperty ("preset", -1), 16) << juce::JSON::toString (current);
    EXPECT_TRUE ((bool) current.getProperty ("enable", false));
    const auto heartbeat = program.json ("getHeartbeat");
    const auto eq = heartbeat.getProperty ("eq", {});
    EXPECT_EQ ((int) eq.getProperty ("preset", -1), 16) << juce::JSON::toString (eq);
    EXPECT_EQ (eq.getProperty ("name", {}).toString(), "Low Shelf");
    EXPECT_TRUE ((bool) eq.getProperty ("enable", false));
    EXPECT_EQ (heartbeat.getProperty ("msg", {}).toString(), "Low Shelf");
    // A client new to the service: its whole state.
    const auto whole = parsed (velora::test::httpRequest (port, "GET", "/status?client=a-new-listener").body)
                           .getProperty ("equalizer", {});
    expectTheShelf (whole.getProperty ("preset", {}), "a new client's whole state");
    EXPECT_TRUE ((bool) whole.getProperty ("enabled", false)) << juce::JSON::toString (whole);

    // The page chooses the stored preset again: heard flat, and the remote is told so.
    ASSERT_EQ (program.status ("setEQ?enable=1&preset=" + juce::String (flat)), 200);
    double after = 0.0;
    EXPECT_TRUE (Listener::waitFor (
        [&]
        {
            heard = readCapture (capture, rate);
            after = lowAgainstHighAtTheEnd (heard, rate);
            return std::abs (after) < 1.0;
        },
        60000))
        << "the flat preset was not heard again: 80 Hz at " << after << " dB against 2 kHz";
    const auto told = nextPresetTold();
    EXPECT_EQ ((int) told.getProperty ("id", -1), flat) << juce::JSON::toString (told);
    EXPECT_EQ (told.getProperty ("name", {}).toString(), "Flat");
    EXPECT_EQ ((int) program.json ("getEQ").getProperty ("preset", -1), flat);
    std::printf ("80 Hz against 2 kHz: %.2f dB flat, %.2f dB with the remote's shelf, %.2f dB flat again\n", before,
                 shelved, after);
    ASSERT_EQ (program.status ("setPlayState?state=0"), 200);
}
