// What a user hears and sees when playing, checked on harbell started by the run command with
// generated music in a temporary home, driven over REST, the virtual device's output captured:
// an album plays in its disc and track order whatever its titles; after a list has played to its
// end, the first track shows its own length (not the last one's, at the last one's rate), also
// when it plays again; volume level 50 is heard 22.9 dB below level 100; a folder of untagged
// files plays in file-name order, whatever order the folder lists them in; and a track whose file
// is gone is passed over, the user told. And what remotes are told agrees with what is heard:
// "bypass all processing" is one setting that the answers and the player share, kept across a
// restart; an upsampled track's times are in its own seconds; a pause that names the playing track
// pauses it where it is.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace harbell::e2e;

namespace
{
/** One tagged FLAC file: a tone of the given length and rate, with title, album and numbers. */
struct TaggedTone
{
    juce::String file, title, album;
    int trackNumber = 1;
    double seconds = 1.0;
    int rate = 44100;
    double frequency = 440.0;
    double secondFrequency = 0.0; // when set, the second half of the tone is at this frequency
    double sweepTo = 0.0;         // when set, the tone sweeps from frequency to this one at a fixed pace
};

/** One untagged WAV file (its folder made): a stereo 16-bit tone of the given length and rate,
    sweeping to sweepTo when that is set. */
::testing::AssertionResult writeWave (const juce::File& wav, double seconds, int rate, double frequency,
                                      double sweepTo = 0.0)
{
    const auto folder = wav.getParentDirectory();
    if (! folder.createDirectory().wasOk())
        return ::testing::AssertionFailure() << "cannot make " << folder.getFullPathName();
    const auto sox = "sox -n -r " + juce::String (rate) + " -c 2 -b 16 '" + wav.getFullPathName() + "' synth " +
                     juce::String (seconds) + " sine " + juce::String (frequency) +
                     (sweepTo > 0.0 ? ":" + juce::String (sweepTo) : juce::String()) + " gain -6";
    if (std::system (sox.toRawUTF8()) != 0)
        return ::testing::AssertionFailure() << sox;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult writeTone (const juce::File& folder, const TaggedTone& tone)
{
    const auto wav = folder.getChildFile (tone.file + ".wav");
    const auto flac = folder.getChildFile (tone.file + ".flac");
    if (tone.secondFrequency > 0.0)
    {
        const auto first = folder.getChildFile (tone.file + "-1.wav"),
                   second = folder.getChildFile (tone.file + "-2.wav");
        for (auto& [half, frequency] :
             { std::pair{ first, tone.frequency }, std::pair{ second, tone.secondFrequency } })
            if (auto made = writeWave (half, tone.seconds / 2, tone.rate, frequency); ! made)
                return made;
        const auto join =
            "sox '" + first.getFullPathName() + "' '" + second.getFullPathName() + "' '" + wav.getFullPathName() + "'";
        if (std::system (join.toRawUTF8()) != 0)
            return ::testing::AssertionFailure() << join;
        first.deleteFile();
        second.deleteFile();
    }
    else if (auto made = writeWave (wav, tone.seconds, tone.rate, tone.frequency, tone.sweepTo); ! made)
        return made;
    const auto encode = "flac -s -f --tag='TITLE=" + tone.title + "' --tag='ALBUM=" + tone.album +
                        "' --tag='ARTIST=Order Ensemble' --tag='TRACKNUMBER=" + juce::String (tone.trackNumber) +
                        "' -o '" + flac.getFullPathName() + "' '" + wav.getFullPathName() + "'";
    if (std::system (encode.toRawUTF8()) != 0)
        return ::testing::AssertionFailure() << encode;
    wav.deleteFile();
    return ::testing::AssertionSuccess();
}

/** harbell started by the run command with the virtual device set up by `environment`, up with its
    page loaded; everything it started is killed when the object goes. */
struct RunningProgram : RunningHarbell
{
    RunningProgram (const juce::File& homeIn, const std::vector<std::string>& environment)
        : RunningHarbell (homeIn, ReadyWhen::pageLoaded, environment), home (homeIn)
    {
    }

    juce::var get (const juce::String& route, int* status = nullptr) const
    {
        return juce::JSON::parse (httpGet (port, route, status));
    }
    int status (const juce::String& route) const
    {
        int s = 0;
        httpGet (port, route, &s);
        return s;
    }
    /** Polls until the predicate holds, every 100 ms for at most timeoutMs. */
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

    /** Adds the music folder (the chooser's unattended answer) and waits until the library lists
        the tracks; the album ids by name. */
    ::testing::AssertionResult addMusic (int numTracks, std::map<juce::String, juce::String>& albums) const
    {
        if (status ("addToLibrary") != 200)
            return ::testing::AssertionFailure() << "addToLibrary failed";
        const bool filed = waitFor (
            [&]
            {
                const auto tracks = get ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
                return tracks.isArray() && tracks.size() >= numTracks;
            },
            120000);
        if (! filed)
            return ::testing::AssertionFailure() << "the tracks never appeared in the library\n"
                                                 << run.log.loadFileAsString();
        const auto list = get ("getLibrary?id=42&index=0&count=100").getProperty ("tracks", {});
        if (auto* items = list.getArray())
            for (auto& album : *items)
                albums[album.getProperty ("name", {}).toString()] = album.getProperty ("id", {}).toString();
        return ::testing::AssertionSuccess();
    }

    /** The titles of the player's list, in its order. */
    std::vector<std::string> nowPlaying() const
    {
        std::vector<std::string> titles;
        const auto list = get ("getNowPlaying");
        if (auto* items = list.getArray())
            for (auto& item : *items)
                titles.push_back (item.getProperty ("name", {}).toString().toStdString());
        return titles;
    }

    juce::var playState() const { return get ("getPlayState"); }

    juce::File home;
};

/** What a virtual device in real time at those rates (a comma list) is set up with, its output
    captured to that file. */
std::vector<std::string> capturingDevice (const juce::File& capture, const char* rates = "44100")
{
    return { std::string ("HARBELL_VIRTUAL_RATES=") + rates, "HARBELL_VIRTUAL_PACING=realtime",
             "HARBELL_VIRTUAL_CAPTURE=" + capture.getFullPathName().toStdString() };
}

/** harbell started in home on a capturing device (capturingDevice) with its music folder added,
    once the library lists numTracks tracks; the albums' ids by name. */
::testing::AssertionResult startWithMusic (std::unique_ptr<RunningProgram>& program, const juce::File& home,
                                           const juce::File& capture, const char* rates, int numTracks,
                                           std::map<juce::String, juce::String>& albums)
{
    program = std::make_unique<RunningProgram> (home, capturingDevice (capture, rates));
    if (! program->failure.empty())
        return ::testing::AssertionFailure() << program->failure;
    return program->addMusic (numTracks, albums);
}

/** The id of the library track with that title. */
juce::String trackId (const RunningProgram& program, const juce::String& title)
{
    const auto list = program.get ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
    if (auto* tracks = list.getArray())
        for (auto& track : *tracks)
            if (track.getProperty ("name", {}).toString() == title)
                return track.getProperty ("id", {}).toString();
    return {};
}

/** The stretches of the capture that hold sound (any sample above the threshold, gaps shorter than
    a fifth of a second bridged), as [begin, end) sample ranges. */
std::vector<std::pair<size_t, size_t>> soundingStretches (const std::vector<float>& samples, double rate)
{
    std::vector<std::pair<size_t, size_t>> stretches;
    const auto gap = (size_t) (rate * 0.2);
    size_t lastLoud = 0;
    bool inside = false;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        if (std::abs (samples[i]) <= 1.0e-3f)
            continue;
        if (! inside || i - lastLoud > gap)
        {
            if (inside)
                stretches.back().second = lastLoud + 1;
            stretches.push_back ({ i, i + 1 });
            inside = true;
        }
        lastLoud = i;
    }
    if (inside)
        stretches.back().second = lastLoud + 1;
    return stretches;
}

double rmsDb (const std::vector<float>& samples, size_t begin, size_t end)
{
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += (double) samples[i] * samples[i];
    return 10.0 * std::log10 (sum / (double) juce::jmax ((size_t) 1, end - begin));
}

/** The frequency of a tone over [begin, end), from its zero crossings. */
double frequencyOf (const std::vector<float>& samples, size_t begin, size_t end, double rate)
{
    int crossings = 0;
    for (size_t i = begin + 1; i < end && i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0.0f) != (samples[i] < 0.0f) ? 1 : 0;
    return crossings / 2.0 / ((double) (end - begin) / rate);
}

/** Where a capture stood: its rate and its length in frames. */
struct CaptureMark
{
    double rate = 0.0;
    size_t frames = 0;
};

CaptureMark markOf (const juce::File& capture)
{
    CaptureMark mark;
    mark.frames = readCapture (capture, mark.rate).size();
    return mark;
}

/** The sounding stretches of the capture that began after the mark. A device opened again since
    (another rate, or the same one) wrote a new capture: all of its stretches count. */
std::vector<std::pair<size_t, size_t>> stretchesSince (const juce::File& capture, const CaptureMark& mark,
                                                       std::vector<float>* samplesOut = nullptr,
                                                       double* rateOut = nullptr)
{
    double rate = 0.0;
    auto samples = readCapture (capture, rate);
    const bool reopened = rate != mark.rate || samples.size() < mark.frames;
    std::vector<std::pair<size_t, size_t>> since;
    for (const auto& stretch : soundingStretches (samples, rate))
        if (reopened || stretch.first >= mark.frames)
            since.push_back (stretch);
    if (rateOut != nullptr)
        *rateOut = rate;
    if (samplesOut != nullptr)
        *samplesOut = std::move (samples);
    return since;
}

/** True when the capture holds a play that began after the mark and has ended: its sound is
    followed by more silence than the gaps soundingStretches bridges. */
bool aPlayEndedSince (const juce::File& capture, const CaptureMark& mark)
{
    std::vector<float> samples;
    double rate = 0.0;
    const auto since = stretchesSince (capture, mark, &samples, &rate);
    return ! since.empty() && samples.size() - since.back().second > (size_t) (rate * 0.3);
}

/** Plays the track whole from its start and waits until the capture holds it, ended, and the
    player has stopped. Waited for is what the capture and the player's end state show, never a
    state the player passes through: a short track may be over before a loaded machine's first
    question. */
::testing::AssertionResult playWhole (const RunningProgram& program, const juce::String& track,
                                      const juce::File& capture)
{
    const auto mark = markOf (capture);
    if (program.status ("setPlaybackItem?uuid=" + track + "&play=1") != 200)
        return ::testing::AssertionFailure() << "setPlaybackItem failed";
    if (! RunningProgram::waitFor (
            [&]
            { return aPlayEndedSince (capture, mark) && (int) program.playState().getProperty ("playState", -1) == 0; },
            60000))
        return ::testing::AssertionFailure() << "never played whole: " << juce::JSON::toString (program.playState());
    return ::testing::AssertionSuccess();
}

/** The RMS level of the middle of each sounding stretch of a capture (past the start ramp, before
    the end), each stretch at least `seconds` long. */
std::vector<double> levelsOfPlays (const juce::File& capture, double seconds)
{
    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    std::vector<double> levels;
    for (const auto& [begin, end] : soundingStretches (samples, rate))
    {
        EXPECT_GT (end - begin, (size_t) (rate * seconds)) << "a playing is cut short";
        if (end - begin > (size_t) (rate * 0.8))
            levels.push_back (rmsDb (samples, begin + (size_t) (rate * 0.6), end - (size_t) (rate * 0.2)));
    }
    return levels;
}
} // namespace

TEST (PlayingWhatTheUserChose, AnAlbumPlaysInTrackOrderAndAFinishedListShowsItsFirstTracksOwnLength)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto music = home.getChildFile ("Music/Order Ensemble");
    // Track numbers against the titles' order: by title the album would play anchor, Meridian, Zephyr.
    for (const auto& tone :
         { TaggedTone{ "t1", "Zephyr", "Compass", 1, 1.0 }, TaggedTone{ "t2", "anchor", "Compass", 2, 1.0 },
           TaggedTone{ "t3", "Meridian", "Compass", 3, 1.0 } })
        ASSERT_TRUE (writeTone (music.getChildFile ("Compass"), tone));
    // A list whose last track is longer and at another rate than its first.
    ASSERT_TRUE (writeTone (music.getChildFile ("Lengths"), { "l1", "First", "Lengths", 1, 2.0, 44100 }));
    ASSERT_TRUE (writeTone (music.getChildFile ("Lengths"), { "l2", "Second", "Lengths", 2, 3.0, 48000 }));

    const auto capture = home.getChildFile ("capture.wav");
    RunningProgram program (home, capturingDevice (capture, "44100,48000"));
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (program.addMusic (5, albums));
    ASSERT_EQ (albums.count ("Compass"), 1u);
    ASSERT_EQ (albums.count ("Lengths"), 1u);

    // The album, named by its id or as the parent of one of its tracks, with no order asked for:
    // disc and track order, the play index at the track named.
    const std::vector<std::string> trackOrder{ "Zephyr", "anchor", "Meridian" };
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Compass"] + "&play=0"), 200);
    EXPECT_EQ (program.nowPlaying(), trackOrder);
    const auto anchor = trackId (program, "anchor");
    ASSERT_TRUE (anchor.isNotEmpty());
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + anchor + "&play=0&parentuuid=" + albums["Compass"]), 200);
    EXPECT_EQ (program.nowPlaying(), trackOrder);
    EXPECT_EQ (program.playState().getProperty ("currentTrackName", {}).toString(), "anchor");
    // An order asked for is still followed: 1 on an album is its track order too, 0 its own order.
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Compass"] + "&play=0&sortBy=1"), 200);
    EXPECT_EQ (program.nowPlaying(), trackOrder);

    // The two-track list plays to its end: the capture of the device opened at the last track's
    // rate holds it, ended, and the player is stopped at the first track. (Both tracks are shorter
    // than a loaded machine may take to answer: what is waited for stays once it has happened.)
    const auto beforeList = markOf (capture);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Lengths"] + "&play=1"), 200);
    ASSERT_TRUE (RunningProgram::waitFor (
        [&]
        {
            double rate = 0.0;
            readCapture (capture, rate);
            const auto state = program.playState();
            return rate == 48000.0 && aPlayEndedSince (capture, beforeList) &&
                   (int) state.getProperty ("playState", -1) == 0 &&
                   state.getProperty ("currentTrackName", {}).toString() == "First";
        },
        60000))
        << juce::JSON::toString (program.playState());

    // The first track again: 2 s at 44.1 kHz (the last one was 3 s at 48 kHz, 144000 samples,
    // which at the first one's rate read as 3 s).
    const auto ended = program.playState();
    EXPECT_EQ ((juce::int64) ended.getProperty ("trackLength", -1), (juce::int64) 2 * 44100)
        << juce::JSON::toString (ended);
    const auto heartbeat = program.get ("getHeartbeat").getProperty ("playState", {});
    EXPECT_EQ ((int) heartbeat.getProperty ("trackLength", -1), 2) << juce::JSON::toString (heartbeat);

    // Played again, it keeps its own length: asked once its sound is in the capture, while it
    // plays or after it has ended (the first track is current either way).
    const auto beforeAgain = markOf (capture);
    ASSERT_EQ (program.status ("setPlayState?state=2"), 200);
    ASSERT_TRUE (RunningProgram::waitFor ([&] { return ! stretchesSince (capture, beforeAgain).empty(); }, 30000))
        << juce::JSON::toString (program.playState());
    const auto again = program.playState();
    EXPECT_EQ (again.getProperty ("currentTrackName", {}).toString(), "First") << juce::JSON::toString (again);
    EXPECT_EQ ((juce::int64) again.getProperty ("trackLength", -1), (juce::int64) 2 * 44100)
        << juce::JSON::toString (again);
    EXPECT_EQ ((int) program.get ("getHeartbeat").getProperty ("playState", {}).getProperty ("trackLength", -1), 2);

    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
}

TEST (PlayingWhatTheUserChose, VolumeLevelFiftyIsHeardOnTheRemotesScale)
{
    const auto home = harbell::test::makeTempFolder ("home");
    ASSERT_TRUE (
        writeTone (home.getChildFile ("Music/Order Ensemble/Tone"), { "tone", "Tone", "Tone", 1, 2.0, 44100, 1000.0 }));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 1, albums));
    auto& program = *started;
    const auto tone = trackId (program, "Tone");
    ASSERT_TRUE (tone.isNotEmpty());

    // The tone played whole at level 100, then at level 50.
    for (const int level : { 100, 50 })
    {
        ASSERT_EQ (program.status ("playback?volume=" + juce::String (level)), 200);
        ASSERT_EQ ((int) program.get ("getHeartbeat").getProperty ("volume", {}).getProperty ("volumeLevel", -1),
                   level);
        ASSERT_TRUE (playWhole (program, tone, capture));
    }
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();

    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    ASSERT_GT (rate, 0.0) << "no capture at " << capture.getFullPathName();
    const auto stretches = soundingStretches (samples, rate);
    ASSERT_EQ (stretches.size(), 2u) << "the tone was heard twice";
    double level[2];
    for (int i = 0; i < 2; ++i)
    {
        // The middle of each playing: past the start ramp, before the end.
        const auto [begin, end] = stretches[(size_t) i];
        ASSERT_GT (end - begin, (size_t) (rate * 1.5)) << "playing " << i << " is cut short";
        level[i] = rmsDb (samples, begin + (size_t) (rate * 0.6), end - (size_t) (rate * 0.2));
    }
    // Level 100 passes the tone as it is (-6 dBFS peak, -9 dB RMS); level 50 is 22.9 dB below.
    EXPECT_NEAR (level[0], 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.5);
    EXPECT_NEAR (level[1] - level[0], -22.9109, 0.3);
}

// Files with no tags (no numbers) in one folder: the album they make plays in file-name order,
// with numbers past 9 taken as numbers, not in the order the scan met the files.
TEST (PlayingWhatTheUserChose, AnUntaggedFolderPlaysInFileNameOrder)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto folder = home.getChildFile ("Music/Loose");
    // Written out of order, so that the folder's own listing is not the name order either.
    for (const int n : { 7, 2, 11, 4, 9, 3, 12, 1, 10, 5, 8, 6 })
        ASSERT_TRUE (writeWave (folder.getChildFile (juce::String (n) + ".wav"), 0.5, 44100, 440.0));

    RunningProgram program (home, { "HARBELL_VIRTUAL_RATES=44100", "HARBELL_VIRTUAL_PACING=free" });
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (program.addMusic (12, albums));
    ASSERT_EQ (albums.count ("Loose"), 1u);

    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Loose"] + "&play=0"), 200);
    const std::vector<std::string> fileNameOrder{ "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12" };
    EXPECT_EQ (program.nowPlaying(), fileNameOrder);

    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
}

// The equaliser acts on a 2 kHz tone; "bypass all processing" switched on by a remote is what
// every answer says and what is heard, at once and after a restart.
TEST (WhatRemotesAreTold, BypassIsOneSettingThatThePlayerFollowsAndThatIsKeptAcrossARestart)
{
    const auto home = harbell::test::makeTempFolder ("home");
    ASSERT_TRUE (
        writeTone (home.getChildFile ("Music/Order Ensemble/Tone"), { "tone", "Tone", "Tone", 1, 2.0, 44100, 2000.0 }));
    const auto firstCapture = home.getChildFile ("first.wav"), secondCapture = home.getChildFile ("second.wav");
    const auto bypassTold = [] (const RunningProgram& program)
    {
        return std::pair{ (int) program.get ("getOptions").getProperty ("bypassMode", -1),
                          (int) program.get ("getHeartbeat").getProperty ("bypassMode", -1) };
    };
    {
        RunningProgram program (home, capturingDevice (firstCapture));
        ASSERT_TRUE (program.failure.empty()) << program.failure;
        std::map<juce::String, juce::String> albums;
        ASSERT_TRUE (program.addMusic (1, albums));
        const auto tone = trackId (program, "Tone");
        ASSERT_TRUE (tone.isNotEmpty());
        const auto presets = program.get ("getEQPresetList");
        int vocal = -1;
        for (int i = 0; i < presets.size(); ++i)
            if (presets[i].getProperty ("name", {}).toString() == "Vocal")
                vocal = presets[i].getProperty ("id", -1);
        ASSERT_GE (vocal, 0) << juce::JSON::toString (presets);
        ASSERT_EQ (program.status ("setEQ?enable=1&preset=" + juce::String (vocal)), 200);
        ASSERT_EQ (bypassTold (program), std::pair (0, 0));

        ASSERT_TRUE (playWhole (program, tone, firstCapture)); // through the equaliser
        ASSERT_EQ (program.status ("setOptions?bypassMode=1"), 200);
        EXPECT_EQ (bypassTold (program), std::pair (1, 1));
        ASSERT_TRUE (playWhole (program, tone, firstCapture)); // bypassed
        EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
    }
    const auto first = levelsOfPlays (firstCapture, 1.5);
    ASSERT_EQ (first.size(), 2u) << "the tone was heard twice";
    // Bypassed, the tone is heard as it is (-6 dBFS peak, -9 dB RMS); the preset moves 2 kHz.
    EXPECT_NEAR (first[1], 20.0 * std::log10 (0.5 / std::sqrt (2.0)), 0.5);
    EXPECT_GT (std::abs (first[0] - first[1]), 1.0) << "the equaliser did not act on the tone";

    // The next start: still bypassed, told and heard; switched off, the equaliser acts again.
    home.getChildFile ("run.log").deleteFile(); // the first run's lines are not this one's
    RunningProgram program (home, capturingDevice (secondCapture));
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    const auto tone = trackId (program, "Tone");
    ASSERT_TRUE (tone.isNotEmpty());
    EXPECT_EQ (bypassTold (program), std::pair (1, 1));
    ASSERT_TRUE (playWhole (program, tone, secondCapture));
    ASSERT_EQ (program.status ("setOptions?bypassMode=0"), 200);
    EXPECT_EQ (bypassTold (program), std::pair (0, 0));
    ASSERT_TRUE (playWhole (program, tone, secondCapture));
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
    const auto second = levelsOfPlays (secondCapture, 1.5);
    ASSERT_EQ (second.size(), 2u) << "the tone was heard twice";
    EXPECT_NEAR (second[0], first[1], 0.3) << "not bypassed after the restart";
    EXPECT_NEAR (second[1], first[0], 0.3) << "the equaliser did not come back";
}

// A 60 s track at 44.1 kHz played upsampled (the device at 176.4 kHz): the status poll and the
// player-state route tell its length and position in the track's own seconds, as the heartbeat
// does, and a seek computed from them is carried out. The track outlasts every wait before the
// pause, however slowly a loaded machine answers.
TEST (WhatRemotesAreTold, AnUpsampledTracksTimesAreInItsOwnSeconds)
{
    const auto home = harbell::test::makeTempFolder ("home");
    ASSERT_TRUE (
        writeTone (home.getChildFile ("Music/Order Ensemble/Long"), { "long", "Long", "Long", 1, 60.0, 44100 }));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100,176400", 1, albums));
    auto& program = *started;
    const auto track = trackId (program, "Long");
    ASSERT_TRUE (track.isNotEmpty());
    ASSERT_EQ (program.status ("getOptions"), 200);
    ASSERT_EQ (program.status ("setOptions?upSample=1"), 200);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + track + "&play=1"), 200);
    // Two seconds in: heard, not only rendered.
    ASSERT_TRUE (RunningProgram::waitFor (
        [&] {
            return (int) program.get ("getHeartbeat").getProperty ("playState", {}).getProperty ("playPosition", -1) >=
                   2;
        },
        20000));
    // Paused, so the three answers below tell one position however long a loaded machine takes
    // between them (playing, the poll read two seconds after the heartbeat was two seconds on).
    ASSERT_EQ (program.status ("playback/pause?itemid=" + track), 200);
    ASSERT_TRUE (
        RunningProgram::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 3; }, 10000));
    const auto heartbeat = program.get ("getHeartbeat").getProperty ("playState", {});
    EXPECT_EQ (heartbeat.getProperty ("deviceSampleRate", {}).toString(), "176400") << juce::JSON::toString (heartbeat);
    EXPECT_EQ ((int) heartbeat.getProperty ("trackLength", -1), 60) << juce::JSON::toString (heartbeat);
    const int heard = heartbeat.getProperty ("playPosition", -1);

    const auto state = program.get ("playback/getplayerstate").getProperty ("playbackstate", {});
    EXPECT_EQ ((int) state.getProperty ("duration", -1), 60) << juce::JSON::toString (state);
    EXPECT_LE (std::abs ((int) state.getProperty ("elapsed", -1) - heard), 1) << juce::JSON::toString (state);
    const auto polled =
        program.get ("status?client=upsampled").getProperty ("playback", {}).getProperty ("playbackstate", {});
    EXPECT_EQ ((int) polled.getProperty ("duration", -1), 60) << juce::JSON::toString (polled);
    EXPECT_LE (std::abs ((int) polled.getProperty ("elapsed", -1) - heard), 1) << juce::JSON::toString (polled);
    ASSERT_EQ (program.status ("setPlayState?state=2"), 200);
    // Two seconds before the end the poll's duration names: inside the track.
    const int before = (int) state.getProperty ("duration", 0) - 2;
    EXPECT_EQ (program.status ("playback/move?trackid=" + track + "&position=" + juce::String (before)), 200);
    ASSERT_TRUE (
        RunningProgram::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 0; }, 20000));
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
    double rate = 0.0;
    readCapture (capture, rate);
    EXPECT_EQ (rate, 176400.0) << "the track was not upsampled";
}

// A tone that sweeps up at 50 Hz a second from 300 Hz for a minute, longer than every wait before
// the pause however slowly a loaded machine answers: paused by its id wherever it has got to and
// played on, it goes on at the pitch it was paused at (not the start's), in the album it was
// played from. Where it was paused is read from the capture, not from when the request came.
TEST (WhatRemotesAreTold, APauseNamingThePlayingTrackPausesItWhereItIs)
{
    constexpr double kFrom = 300.0, kPerSecond = 50.0, kSeconds = 60.0;
    const auto home = harbell::test::makeTempFolder ("home");
    ASSERT_TRUE (
        writeTone (home.getChildFile ("Music/Order Ensemble/Sweep"),
                   { "sweep", "Sweep", "Sweep", 1, kSeconds, 44100, kFrom, 0.0, kFrom + kPerSecond * kSeconds }));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 1, albums));
    auto& program = *started;
    ASSERT_EQ (albums.count ("Sweep"), 1u);
    const auto track = trackId (program, "Sweep");
    ASSERT_TRUE (track.isNotEmpty());
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Sweep"] + "&play=1"), 200);
    const auto heardAt = [&]
    { return (int) program.get ("getHeartbeat").getProperty ("playState", {}).getProperty ("playPosition", -1); };
    ASSERT_TRUE (RunningProgram::waitFor ([&] { return heardAt() >= 4; }, 20000));
    const auto list = program.playState().getProperty ("currentPlaylistName", {}).toString();

    ASSERT_EQ (program.status ("playback/pause?itemid=" + track), 200);
    ASSERT_TRUE (
        RunningProgram::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 3; }, 10000));
    const auto paused = program.playState();
    EXPECT_EQ (paused.getProperty ("currentPlaylistName", {}).toString(), list) << juce::JSON::toString (paused);
    EXPECT_EQ (paused.getProperty ("currentTrackUuid", {}).toString(), track) << juce::JSON::toString (paused);
    EXPECT_GE ((int) paused.getProperty ("playPosition", -1), 4) << juce::JSON::toString (paused);
    // The pause is heard: the capture holds the sound, then silence.
    const auto atPause = markOf (capture);
    ASSERT_TRUE (RunningProgram::waitFor ([&] { return aPlayEndedSince (capture, {}); }, 30000));

    ASSERT_EQ (program.status ("setPlayState?state=2"), 200);
    // Played on: a second stretch of sound, half a second of it, then stopped.
    ASSERT_TRUE (RunningProgram::waitFor (
        [&]
        {
            double rate = 0.0;
            std::vector<float> samples;
            const auto since = stretchesSince (capture, atPause, &samples, &rate);
            return ! since.empty() && since.back().second - since.back().first > (size_t) (rate * 0.5);
        },
        30000));
    ASSERT_EQ (program.status ("setPlayState?state=0"), 200);
    ASSERT_TRUE (
        RunningProgram::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 0; }, 20000));
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();

    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    ASSERT_GT (rate, 0.0) << "no capture at " << capture.getFullPathName();
    const auto stretches = soundingStretches (samples, rate);
    ASSERT_EQ (stretches.size(), 2u) << "heard before and after the pause";
    const auto [begin, pausedAt] = stretches[0];
    const auto resumed = stretches[1].first;
    const auto window = (size_t) (rate * 0.1);
    const double heard = (double) (pausedAt - begin) / rate;
    const double before = frequencyOf (samples, pausedAt - window, pausedAt, rate);
    const double after = frequencyOf (samples, resumed, resumed + window, rate);
    std::printf ("paused after %.2f s of sound at %.0f Hz, played on at %.0f Hz\n", heard, before, after);
    EXPECT_GT (heard, 3.9) << "the pause came before the heartbeat said 4 s";
    EXPECT_NEAR (before, kFrom + kPerSecond * heard, 20.0) << "the capture is not the sweep as it was played";
    EXPECT_NEAR (after, before, 20.0) << "played on from elsewhere than where it was paused";
}

namespace
{
/** The power of one frequency in a stretch of samples (Goertzel), as a share of the stretch's. */
double toneShare (const std::vector<float>& samples, size_t begin, size_t end, double frequency, double rate)
{
    const double k = 2.0 * std::cos (2.0 * juce::MathConstants<double>::pi * frequency / rate);
    double s1 = 0.0, s2 = 0.0, total = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        const double s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += (double) samples[i] * samples[i];
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return total > 0.0 ? 2.0 * power / ((double) (end - begin) * total) : 0.0;
}

juce::String heartbeatMessage (const RunningProgram& program)
{
    return program.get ("getHeartbeat").getProperty ("msg", {}).toString();
}

/** The "available" of the library track with that title ("" when the library lists none). */
juce::String availability (const RunningProgram& program, const juce::String& title)
{
    const auto list = program.get ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
    if (auto* tracks = list.getArray())
        for (auto& track : *tracks)
            if (track.getProperty ("name", {}).toString() == title)
                return track.getProperty ("available", {}).toString();
    return {};
}
} // namespace

// A track whose file is gone since it was added (a folder moved, a drive unplugged): playing its
// album, the user hears the tracks before and after it, is told which one was not found, the
// library marks it unavailable, and the list ends stopped; an album whose files are all gone stops
// at once with the same message rather than "playing" silence at 0:00; "next" onto a track whose
// file is gone moves on past it; and an album removed with its files to the trash leaves nothing
// current for Play to "play".
TEST (PlayingWhatTheUserChose, ATrackWhoseFileIsGoneIsPassedOverAndTheUserIsTold)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto music = home.getChildFile ("Music/Order Ensemble");
    const auto kept = music.getChildFile ("Kept"), moved = music.getChildFile ("Moved"),
               skipped = music.getChildFile ("Skipped");
    for (const auto& tone : { TaggedTone{ "k1", "Before", "Kept", 1, 1.5, 44100, 440.0 },
                              TaggedTone{ "k2", "Gone", "Kept", 2, 1.5, 44100, 550.0 },
                              TaggedTone{ "k3", "After", "Kept", 3, 1.5, 44100, 660.0 } })
        ASSERT_TRUE (writeTone (kept, tone));
    ASSERT_TRUE (writeTone (moved, { "m1", "Moved One", "Moved", 1, 1.0, 44100, 880.0 }));
    ASSERT_TRUE (writeTone (moved, { "m2", "Moved Two", "Moved", 2, 1.0, 44100, 990.0 }));
    // For "next": tracks long enough that the request comes while the first plays and the test
    // sees the third play, however slowly a loaded machine answers (the list is stopped then).
    for (const auto& tone : { TaggedTone{ "s1", "First", "Skipped", 1, 60.0, 44100, 330.0 },
                              TaggedTone{ "s2", "Missing", "Skipped", 2, 1.5, 44100, 1100.0 },
                              TaggedTone{ "s3", "Third", "Skipped", 3, 60.0, 44100, 770.0 } })
        ASSERT_TRUE (writeTone (skipped, tone));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 8, albums));
    auto& program = *started;
    ASSERT_EQ (albums.count ("Kept"), 1u);
    ASSERT_EQ (albums.count ("Moved"), 1u);
    ASSERT_EQ (albums.count ("Skipped"), 1u);
    EXPECT_EQ (availability (program, "Gone"), "1");

    ASSERT_TRUE (kept.getChildFile ("k2.flac").deleteFile());
    ASSERT_TRUE (skipped.getChildFile ("s2.flac").deleteFile());
    ASSERT_TRUE (moved.moveFileTo (home.getChildFile ("Elsewhere")));

    // The album whose middle track is gone plays to its end, told of it, and stops.
    const auto beforeKept = markOf (capture);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Kept"] + "&play=1"), 200);
    EXPECT_TRUE (RunningProgram::waitFor ([&] { return heartbeatMessage (program) == "File not found: Gone"; }, 20000))
        << heartbeatMessage (program);
    EXPECT_TRUE (RunningProgram::waitFor ([&] { return availability (program, "Gone") == "0"; }, 10000))
        << "the library still lists the track as available";
    EXPECT_TRUE (RunningProgram::waitFor (
        [&]
        {
            const auto state = program.playState();
            return (int) state.getProperty ("playState", -1) == 0;
        },
        30000))
        << juce::JSON::toString (program.playState());
    EXPECT_EQ (availability (program, "Before"), "1");
    // Its sound has ended in the capture, followed by more silence than the stretches below
    // bridge: what plays next is a stretch of its own.
    EXPECT_TRUE (RunningProgram::waitFor ([&] { return aPlayEndedSince (capture, beforeKept); }, 30000))
        << "the capture never held the album's sound ended";

    // An album whose files are all gone: stopped at once, and said so, never "playing" at 0:00.
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Moved"] + "&play=1"), 200);
    EXPECT_TRUE (RunningProgram::waitFor (
        [&]
        {
            return heartbeatMessage (program).startsWith ("File not found: Moved") &&
                   (int) program.playState().getProperty ("playState", -1) == 0;
        },
        20000))
        << heartbeatMessage (program) << " " << juce::JSON::toString (program.playState());

    // "next" from the first track onto the gone one goes past it, to the track after.
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Skipped"] + "&play=1"), 200);
    ASSERT_TRUE (RunningProgram::waitFor (
        [&] { return program.playState().getProperty ("currentTrackName", {}).toString() == "First"; }, 10000));
    ASSERT_EQ (program.status ("setPlayState?state=6"), 200);
    EXPECT_TRUE (RunningProgram::waitFor (
        [&]
        {
            const auto state = program.playState();
            return state.getProperty ("currentTrackName", {}).toString() == "Third" &&
                   (int) state.getProperty ("playState", -1) == 2;
        },
        10000))
        << juce::JSON::toString (program.playState());

    // Its album removed with its files to the trash while stopped: nothing of it is left current
    // in the footer, and Play has nothing to "play".
    ASSERT_EQ (program.status ("setPlayState?state=0"), 200);
    ASSERT_TRUE (
        RunningProgram::waitFor ([&] { return (int) program.playState().getProperty ("playState", -1) == 0; }, 10000));
    ASSERT_EQ (program.status ("deleteItem?uuid=42&id=" + albums["Skipped"] + "&removeFromComputer=true"), 200);
    EXPECT_FALSE (skipped.getChildFile ("s1.flac").existsAsFile());
    const auto footer = program.get ("getHeartbeat").getProperty ("playState", {});
    EXPECT_EQ (footer.getProperty ("currentTrackName", {}).toString(), "") << juce::JSON::toString (footer);
    // Refused, or stopped again at once for want of any file to play.
    if (program.status ("setPlayState?state=2") == 200)
        EXPECT_TRUE (RunningProgram::waitFor (
            [&]
            {
                return (int) program.playState().getProperty ("playState", -1) == 0 &&
                       heartbeatMessage (program).startsWith ("File not found");
            },
            10000))
            << juce::JSON::toString (program.playState());
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();

    // Heard: the tracks before and after, never the gone one's tone (nor silence "played" for it).
    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    ASSERT_GT (rate, 0.0) << "no capture at " << capture.getFullPathName();
    const auto stretches = soundingStretches (samples, rate);
    ASSERT_FALSE (stretches.empty());
    const auto [begin, end] = stretches.front();
    EXPECT_GT (toneShare (samples, begin, end, 440.0, rate), 0.2);
    EXPECT_GT (toneShare (samples, begin, end, 660.0, rate), 0.2);
    for (const double gone : { 550.0, 880.0, 990.0, 1100.0 })
        EXPECT_LT (toneShare (samples, 0, samples.size(), gone, rate), 0.01) << gone << " Hz was heard";
}

// The read thread finds a gone file while the tracks before it still play: the user is told when
// playback passes over it, for the whole while from then on, not for what is left of a while that
// began when it was found (here over before the track before it has ended).
TEST (PlayingWhatTheUserChose, AGoneTracksNoticeLastsFromWhenPlaybackPassesOverIt)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto album = home.getChildFile ("Music/Order Ensemble/Late");
    for (const auto& tone : { TaggedTone{ "l1", "Long", "Late", 1, 12.0, 44100, 440.0 },
                              TaggedTone{ "l2", "Gone", "Late", 2, 1.0, 44100, 550.0 },
                              TaggedTone{ "l3", "Last", "Late", 3, 1.5, 44100, 660.0 } })
        ASSERT_TRUE (writeTone (album, tone));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 3, albums));
    auto& program = *started;
    ASSERT_EQ (albums.count ("Late"), 1u);
    ASSERT_TRUE (album.getChildFile ("l2.flac").deleteFile());

    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Late"] + "&play=1"), 200);
    // Found out ahead, while "Long" plays.
    EXPECT_TRUE (RunningProgram::waitFor ([&] { return heartbeatMessage (program) == "File not found: Gone"; }, 20000))
        << heartbeatMessage (program);
    // Passed over: "Last" plays, then the list ends (its sound has ended in the capture and the
    // player is stopped); the user is still told why "Gone" was not heard.
    EXPECT_TRUE (RunningProgram::waitFor (
        [&] { return aPlayEndedSince (capture, {}) && (int) program.playState().getProperty ("playState", -1) == 0; },
        60000))
        << juce::JSON::toString (program.playState());
    EXPECT_EQ (heartbeatMessage (program).toStdString(), "File not found: Gone");
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();

    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    const auto stretches = soundingStretches (samples, rate);
    ASSERT_FALSE (stretches.empty()) << "no sound in the capture";
    const auto end = stretches.back().second;
    EXPECT_GT (toneShare (samples, end - (size_t) rate, end, 660.0, rate), 0.5) << "\"Last\" was not heard last";
    EXPECT_LT (toneShare (samples, 0, samples.size(), 550.0, rate), 0.01) << "the gone track was heard";
}

// A playlist whose middle file was deleted from disk: the views that list it show the track
// missing before anything plays it; playing the playlist passes over it and tells the user once;
// playing it again (the first notice over) tells nothing more, and the gone track is never heard.
TEST (PlayingWhatTheUserChose, AFileDeletedFromDiskIsMarkedWhenListedAndToldOnce)
{
    const auto home = harbell::test::makeTempFolder ("home");
    const auto album = home.getChildFile ("Music/Order Ensemble/Deleted");
    for (const auto& tone : { TaggedTone{ "d1", "Opening", "Deleted", 1, 2.0, 44100, 440.0 },
                              TaggedTone{ "d2", "Middle", "Deleted", 2, 1.0, 44100, 550.0 },
                              TaggedTone{ "d3", "Closing", "Deleted", 3, 2.0, 44100, 660.0 } })
        ASSERT_TRUE (writeTone (album, tone));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 3, albums));
    auto& program = *started;

    const auto created = program.get ("createPlaylist?name=Road");
    ASSERT_TRUE (created.isArray() && created.size() == 1) << juce::JSON::toString (created);
    const auto playlist = created[0].getProperty ("id", {}).toString();
    for (const auto* title : { "Opening", "Middle", "Closing" })
        ASSERT_EQ (
            program.status ("addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + trackId (program, title)),
            200)
            << title;
    ASSERT_TRUE (album.getChildFile ("d2.flac").deleteFile());

    // Listed: the playlist's view and the tracks view say so; nothing has played, nothing is told.
    const auto listed = program.get ("library/playlist?id=" + playlist).getProperty ("library", {});
    juce::StringArray shown;
    if (auto* tracks = listed.getProperty ("tracks", {}).getArray())
        for (auto& track : *tracks)
            shown.add (track.getProperty ("name", {}).toString() + " " +
                       track.getProperty ("available", {}).toString());
    EXPECT_EQ (shown.joinIntoString (", "), "Opening 1, Middle 0, Closing 1");
    EXPECT_EQ (availability (program, "Middle"), "0");
    EXPECT_EQ (heartbeatMessage (program), "");

    // Played: told while it plays, passed over; then the message ends.
    auto mark = markOf (capture);
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + playlist + "&play=1"), 200);
    EXPECT_TRUE (
        RunningProgram::waitFor ([&] { return heartbeatMessage (program) == "File not found: Middle"; }, 20000))
        << heartbeatMessage (program);
    EXPECT_TRUE (RunningProgram::waitFor (
        [&] { return aPlayEndedSince (capture, mark) && (int) program.playState().getProperty ("playState", -1) == 0; },
        60000))
        << juce::JSON::toString (program.playState());
    EXPECT_TRUE (
        RunningProgram::waitFor ([&] { return ! heartbeatMessage (program).startsWith ("File not found"); }, 60000))
        << heartbeatMessage (program);

    // Played again: not told again, from its start until its end.
    mark = markOf (capture);
    juce::StringArray toldAgain;
    ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + playlist + "&play=1"), 200);
    EXPECT_TRUE (RunningProgram::waitFor (
        [&]
        {
            if (const auto message = heartbeatMessage (program); message.startsWith ("File not found"))
                toldAgain.addIfNotAlreadyThere (message);
            return aPlayEndedSince (capture, mark) && (int) program.playState().getProperty ("playState", -1) == 0;
        },
        60000))
        << juce::JSON::toString (program.playState());
    EXPECT_TRUE (toldAgain.isEmpty()) << toldAgain.joinIntoString (" | ");
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();

    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    ASSERT_GT (rate, 0.0);
    EXPECT_LT (toneShare (samples, 0, samples.size(), 550.0, rate), 0.01) << "the gone track was heard";
}

namespace
{
/** The index of the tone of `tones` that fills the last 0.3 s of the capture, -1 while it holds
    silence, another sound or two tones (a change under way). */
int toneAtTheEnd (const juce::File& capture, const std::vector<double>& tones)
{
    double rate = 0.0;
    const auto samples = readCapture (capture, rate);
    const auto window = (size_t) (rate * 0.3);
    if (rate <= 0.0 || samples.size() < window || rmsDb (samples, samples.size() - window, samples.size()) < -40.0)
        return -1;
    for (size_t i = 0; i < tones.size(); ++i)
        if (toneShare (samples, samples.size() - window, samples.size(), tones[i], rate) > 0.8)
            return (int) i;
    return -1;
}
} // namespace

// Four tracks, each its own tone, a minute long: the album is played in order from its first track
// and moved on with Next (the page's button) to each track in turn; shuffle is turned on there
// (the page's mode button) and Next pressed again and again. Each other track is heard once, the
// one playing when shuffle came on is not heard again, and the pass then ends with playback
// stopped. What was heard is read from the capture, each Next pressed once the track before it is
// heard: no track comes near its end meanwhile.
TEST (PlayingWhatTheUserChose, ShuffleTurnedOnAtAnyTrackPlaysEachOtherTrackOnceThenEnds)
{
    const std::vector<double> tones{ 300.0, 450.0, 600.0, 750.0 };
    const auto home = harbell::test::makeTempFolder ("home");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (writeTone (home.getChildFile ("Music/Order Ensemble/Shuffled"),
                                { "s" + juce::String (i + 1), "Shuffled " + juce::String (i + 1), "Shuffled", i + 1,
                                  60.0, 44100, tones[(size_t) i] }));
    const auto capture = home.getChildFile ("capture.wav");
    std::unique_ptr<RunningProgram> started;
    std::map<juce::String, juce::String> albums;
    ASSERT_TRUE (startWithMusic (started, home, capture, "44100", 4, albums));
    auto& program = *started;
    ASSERT_EQ (albums.count ("Shuffled"), 1u);

    // Waits until the capture's end holds a tone other than `before` (-1: any), and answers it.
    const auto nextToneHeard = [&] (int before)
    {
        int heard = -1;
        RunningProgram::waitFor (
            [&]
            {
                heard = toneAtTheEnd (capture, tones);
                return heard >= 0 && heard != before;
            },
            30000);
        return heard;
    };

    for (int at = 0; at < 4; ++at)
    {
        SCOPED_TRACE ("shuffle turned on at track " + std::to_string (at + 1));
        ASSERT_EQ (program.status ("playback/mode?mode=2"), 200); // in order, no repeat
        ASSERT_EQ (program.status ("setPlaybackItem?uuid=" + albums["Shuffled"] + "&play=1"), 200);
        ASSERT_EQ (nextToneHeard (-1), 0) << "the album did not start at its first track";
        for (int i = 1; i <= at; ++i)
        {
            ASSERT_EQ (program.status ("setPlayState?state=6"), 200);
            ASSERT_EQ (nextToneHeard (i - 1), i) << "Next in order";
        }

        ASSERT_EQ (program.status ("playback/mode?mode=0"), 200);
        std::vector<int> after;
        int last = at;
        for (int n = 0; n < 3; ++n)
        {
            ASSERT_EQ (program.status ("setPlayState?state=6"), 200);
            last = nextToneHeard (last);
            ASSERT_GE (last, 0) << "nothing new was heard after Next " << n + 1;
            after.push_back (last);
        }
        std::string heard;
        for (int i : after)
            heard += std::to_string (i + 1) + " ";
        EXPECT_EQ (std::set<int> (after.begin(), after.end()).size(), 3u) << "a track twice: " << heard;
        EXPECT_EQ (std::count (after.begin(), after.end(), at), 0) << "the track playing came again: " << heard;

        // Every track has played: Next ends the pass, the player stopped and its sound gone.
        program.status ("setPlayState?state=6");
        EXPECT_TRUE (RunningProgram::waitFor (
            [&]
            {
                double rate = 0.0;
                const auto samples = readCapture (capture, rate);
                const auto window = (size_t) (rate * 0.3);
                return (int) program.playState().getProperty ("playState", -1) == 0 && samples.size() > window &&
                       rmsDb (samples, samples.size() - window, samples.size()) < -60.0;
            },
            30000))
            << "the pass did not end: " << juce::JSON::toString (program.playState());
        std::printf ("shuffle turned on at track %d: then %s\n", at + 1, heard.c_str());
        ASSERT_EQ (program.status ("setPlayState?state=0"), 200);
    }
    EXPECT_NE (stopRunCommand (program.run), -1) << program.run.log.loadFileAsString();
}
