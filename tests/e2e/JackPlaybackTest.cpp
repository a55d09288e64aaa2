// harbell heard through a real audio server, as a user with a pro-audio setup runs it: a JACK
// server of its own (dummy driver at 48 kHz, a name no other test uses) carries the sound; what
// reaches harbell's ports is recorded by jack_rec and must be the album's tone at its pitch and
// level from its first samples on (converted from 44.1 kHz); the client is named "harbell"; and
// when the server stops mid-play the program says so instead of "playing" in silence. With the
// server there, the device list (scanned through it, so each scan takes a while) stands up to
// four remotes that list and choose devices for 20 s. A server started after harbell is chosen
// by the name the page's output list offers.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace harbell::e2e;

namespace
{
constexpr double kServerRate = 48000.0;
constexpr double kFileRate = 44100.0;
constexpr double kFirstToneSeconds = 0.5; // 1 kHz, then 2 kHz: a cut start shortens the first tone
// The request to play is answered within kPlayRequestMs or the test fails; the recording starts a
// second before it and lasts until the start of the track is in it however late in that ceiling the
// request came; the track outlasts every wait from the request to the server's stop, so it still
// plays then.
constexpr int kPlayRequestMs = 30000;
constexpr int kRecordingSeconds = 40;
constexpr int kRecordingWaitMs = 120000;
constexpr double kTrackSeconds = 180.0;

/** A JACK server with the dummy driver under a name no running server has; stopped when the object
    goes. JACK keeps its servers in a registry of eight places that outlives them: a server that
    was killed keeps its place until a server of the same name starts. So the names come from a
    small set (a server of the name still running is passed over), and a killed test server's place
    is taken back by the next run instead of filling the registry for good. JACK's names are the
    machine's, and a suite beside this one (another build tree, a sanitizer run) looks for a free
    name too: a name is claimed with a lock on a file of its own, held until the server has
    stopped (the system lets it go if the test dies), before its server answers to it. */
struct JackServer
{
    /** With startLater, the name is claimed and the server started by start(). */
    explicit JackServer (const juce::File& folder, bool startLater = false)
    {
        for (int slot = 0; slot < 8 && name.isEmpty(); ++slot)
        {
            const juce::String candidate = "harbell-e2e-" + juce::String (slot);
            const int lock = ::open (("/tmp/" + candidate + ".lock").toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (lock < 0)
                continue;
            if (::flock (lock, LOCK_EX | LOCK_NB) == 0 && ! isRunning (candidate))
            {
                name = candidate;
                claim = lock;
            }
            else
            {
                ::close (lock);
            }
        }
        if (! startLater)
            start (folder);
    }

    void start (const juce::File& folder)
    {
        if (name.isEmpty() || pid > 0)
            return;
        const auto log = folder.getChildFile ("jackd.log");
        pid = startInOwnSession ({ "/usr/bin/jackd", "--no-realtime", "-n", name.toStdString(), "-d", "dummy", "-r",
                                   std::to_string ((int) kServerRate), "-p", "1024" },
                                 environmentFor (folder), log);
    }

    /** Whether a server of this name answers (a client does not start one: JACK_NO_START_SERVER). */
    static bool isRunning (const juce::String& server)
    {
        const ScopedServerName scoped (server);
        juce::ChildProcess child;
        if (! child.start (juce::StringArray{ "jack_lsp" }, juce::ChildProcess::wantStdOut))
            return false;
        const auto out = child.readAllProcessOutput();
        child.waitForProcessToFinish (20000);
        return out.contains ("system:playback_1");
    }
    ~JackServer() { stop(); }

    void stop()
    {
        if (pid > 0)
        {
            ::kill (-pid, SIGTERM);
            if (! waitForGroupToEnd (pid, 5000))
                killGroup (pid);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
        }
        if (claim >= 0)
            ::close (claim);
        claim = -1;
    }

    /** A JACK tool run against this server; its standard output, or empty when it failed. */
    juce::String tool (const juce::StringArray& arguments, int timeoutMs = 20000) const
    {
        const ScopedServerName scoped (name);
        juce::ChildProcess child;
        if (! child.start (arguments, juce::ChildProcess::wantStdOut))
            return {};
        auto out = child.readAllProcessOutput();
        child.waitForProcessToFinish (timeoutMs);
        return out;
    }

    bool waitUntilRunning (int timeoutMs) const
    {
        for (int waited = 0; waited < timeoutMs; waited += 200)
        {
            if (tool ({ "jack_lsp" }).contains ("system:playback_1"))
                return true;
            juce::Thread::sleep (200);
        }
        return false;
    }

    /** The tools find the server by this variable; set only while one runs. */
    struct ScopedServerName
    {
        explicit ScopedServerName (const juce::String& server)
        {
            ::setenv ("JACK_DEFAULT_SERVER", server.toRawUTF8(), 1);
            ::setenv ("JACK_NO_START_SERVER", "1", 1);
        }
        ~ScopedServerName()
        {
            ::unsetenv ("JACK_DEFAULT_SERVER");
            ::unsetenv ("JACK_NO_START_SERVER");
        }
    };

    juce::String name;
    pid_t pid = -1;
    int claim = -1; // the name's lock
};

/** 0.5 s of 1 kHz, then 2 kHz to kTrackSeconds, both at half scale, 44.1 kHz stereo, in the
    user's music folder. */
juce::File homeWithTwoTones (const juce::String& name)
{
    const auto home = harbell::test::makeTempFolder (name);
    const auto file = home.getChildFile ("Music/Tone Artist/Tone Album/01 Two Tones.wav");
    file.getParentDirectory().createDirectory();
    const int frames = (int) (kFileRate * kTrackSeconds);
    juce::AudioSampleBuffer buffer (2, frames);
    double phase = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const double frequency = i < (int) (kFileRate * kFirstToneSeconds) ? 1000.0 : 2000.0;
        const float v = (float) (0.5 * std::sin (phase));
        phase += 2.0 * juce::MathConstants<double>::pi * frequency / kFileRate;
        buffer.setSample (0, i, v);
        buffer.setSample (1, i, v);
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), kFileRate, 2, 24, {}, 0));
    EXPECT_NE (writer, nullptr);
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    return home;
}

int risingCrossings (const float* x, int from, int to)
{
    int crossings = 0;
    for (int i = from + 1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            ++crossings;
    return crossings;
}

/** The pitch of a tone from the periods between its rising zero crossings. A cycle the server had
    to play without harbell's block (a slow build misses the deadline now and then) breaks one
    period, which is left out, rather than the pitch; `kept` says how many periods counted. */
double pitchOf (const float* x, int from, int to, double rate, int& kept)
{
    std::vector<int> periods;
    for (int i = from + 1, last = -1; i < to; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            if (last >= 0)
                periods.push_back (i - last);
            last = i;
        }
    kept = 0;
    if (periods.empty())
        return 0.0;
    auto sorted = periods;
    std::nth_element (sorted.begin(), sorted.begin() + (long) sorted.size() / 2, sorted.end());
    const int median = sorted[sorted.size() / 2];
    long long frames = 0;
    for (int p : periods)
        if (2 * p <= 3 * median && 3 * p >= 2 * median)
        {
            frames += p;
            ++kept;
        }
    return kept > 0 ? rate * kept / (double) frames : 0.0;
}

const juce::String kTracksRoute = "getLibrary?id=40&index=0&count=50&sortBy=1&reverseSort=0";

/** The environment of a harbell that plays through `server`. Under ThreadSanitizer, harbell's usual
    options ignore what libraries built without it do through the calls it watches; but libjack
    cancels its own threads inside such calls, and ThreadSanitizer ends a program whose thread
    ended with that ignoring still on. So here the calls libraries make are watched too, and the
    reports that come from cpprestsdk's own synchronisation (atomics in the library, unseen) are
    suppressed by its module: what our code does with JACK's threads is checked. */
std::vector<std::string> harbellEnvironmentFor (const JackServer& server, const juce::File& home)
{
    std::vector<std::string> env{ "JACK_DEFAULT_SERVER=" + server.name.toStdString(), "JACK_NO_START_SERVER=1" };
    if (! isThreadSanitizedBuild())
        return env;
    const juce::File usual (HARBELL_SOURCE_DIR "/tests/sanitizers/tsan.supp");
    const auto suppressions = home.getChildFile ("tsan-jack.supp");
    suppressions.replaceWithText (usual.loadFileAsString() +
                                      "\n# cpprestsdk's frees and destroys after its unseen hand-overs\n"
                                      "race:libcpprest.so\n",
                                  false, false, "\n");
    for (const auto& entry : sanitizerEnvironment())
        if (entry.rfind ("TSAN_OPTIONS=", 0) == 0)
            env.push_back (entry + ":ignore_noninstrumented_modules=0:suppressions=" +
                           suppressions.getFullPathName().toStdString());
    return env;
}
} // namespace

TEST (JackServer, TwoTestServersStartedAtOnceTakeTwoNames)
{
    // Two suites beside each other (another build tree, a sanitizer run) each start a server; JACK's
    // names are the machine's. Both picked a name no server answered to yet, the second jackd of
    // that name failed, and both suites used the first one's server: when that suite stopped it,
    // the other's harbell lost its output mid-test.
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    JackServer first (harbell::test::makeTempFolder ("jack-first"));
    JackServer second (harbell::test::makeTempFolder ("jack-second"));
    ASSERT_GT (first.pid, 0);
    ASSERT_GT (second.pid, 0);
    EXPECT_NE (first.name, second.name);
    EXPECT_TRUE (first.waitUntilRunning (30000));
    EXPECT_TRUE (second.waitUntilRunning (30000));
    first.stop();
    // Asked again while a loaded machine keeps the tool from reaching the server at once.
    EXPECT_TRUE (second.waitUntilRunning (10000)) << "stopping one server stopped the other";
}

TEST (JackServer, TheTestsHarbellPlaysIntoTheVirtualDeviceWhateverCardOrServerTheMachineHas)
{
    // The other tests check what reaches the virtual device. A JACK server running on the machine
    // (a user's, a listening try beside the suite) or a sound card was opened instead, and those
    // tests found no capture and another rate. Here the suite's own environment names a running
    // server and an ALSA configuration with a card-like device.
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    const auto home = harbell::test::makeTempFolder ("home-server-beside");
    JackServer server (home);
    ASSERT_GT (server.pid, 0) << "no JACK server name is free: eight test servers run";
    ASSERT_TRUE (server.waitUntilRunning (30000)) << home.getChildFile ("jackd.log").loadFileAsString();
    const auto card = home.getChildFile ("one-card.conf");
    ASSERT_TRUE (card.replaceWithText ("pcm.!default { type null hint { show on description \"A sound card\" } }\n"
                                       "pcm.card { type null hint { show on description \"A sound card\" } }\n"));
    std::unique_ptr<RunningHarbell> running;
    {
        const JackServer::ScopedServerName named (server.name);
        ::setenv ("ALSA_CONFIG_PATH", card.getFullPathName().toRawUTF8(), 1);
        running = std::make_unique<RunningHarbell> (home, ReadyWhen::startUpComplete);
        ::unsetenv ("ALSA_CONFIG_PATH");
    }
    ASSERT_TRUE (running->failure.empty()) << running->failure;
    const auto log = running->run.log.loadFileAsString();
    EXPECT_TRUE (log.contains ("Init Devices: Output device Virtual Output")) << log;
    EXPECT_FALSE (log.contains ("A sound card")) << log;
    const auto ports = server.tool ({ "jack_lsp" });
    EXPECT_TRUE (ports.contains ("system:playback_1")) << "the server was not asked: " << ports;
    EXPECT_FALSE (ports.contains ("harbell")) << ports;
    const auto rate = juce::JSON::parse (running->get ("getHeartbeat", 10000).second)
                          .getProperty ("playState", {})
                          .getProperty ("deviceSampleRate", {})
                          .toString();
    EXPECT_EQ (rate, "44100") << log;
}

TEST (JackServer, PlaybackIsHeardAtTheServersPortsAndAServerThatStopsIsReported)
{
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    const auto home = homeWithTwoTones ("home-jack");
    JackServer server (home);
    ASSERT_GT (server.pid, 0) << "no JACK server name is free: eight test servers run";
    ASSERT_TRUE (server.waitUntilRunning (30000)) << home.getChildFile ("jackd.log").loadFileAsString();

    RunningHarbell running (home, ReadyWhen::startUpComplete, harbellEnvironmentFor (server, home));
    ASSERT_TRUE (running.failure.empty()) << running.failure;
    const auto log = [&] { return running.run.log.loadFileAsString().toStdString(); };

    // The client is named after the program, and its ports go to the server's playback ports.
    const auto ports = server.tool ({ "jack_lsp", "-c" });
    EXPECT_TRUE (ports.contains ("harbell:out_1") && ports.contains ("harbell:out_2")) << ports << log();
    EXPECT_FALSE (ports.contains ("JUCEJack")) << ports;
    for (int k : { 1, 2 })
    {
        const auto port = "harbell:out_" + juce::String (k);
        const auto connections = server.tool ({ "jack_lsp", "-c", port });
        EXPECT_TRUE (connections.contains ("system:playback_" + juce::String (k))) << connections;
    }

    auto [status, answer] = running.get ("addToLibrary");
    ASSERT_EQ (status, 200) << answer;
    juce::String uuid;
    for (int i = 0; i < 240 && uuid.isEmpty(); ++i)
    {
        const auto tracks = juce::JSON::parse (running.get (kTracksRoute).second).getProperty ("tracks", {});
        if (tracks.isArray() && tracks.size() > 0)
            uuid = tracks[0].getProperty ("id", {}).toString();
        else
            juce::Thread::sleep (250);
    }
    ASSERT_TRUE (uuid.isNotEmpty()) << log();

    // Recorded from before the first block: the start of the track must be there.
    const auto recording = home.getChildFile ("ports.wav");
    juce::ChildProcess recorder;
    {
        const JackServer::ScopedServerName scoped (server.name);
        ASSERT_TRUE (recorder.start (juce::StringArray{ "jack_rec", "-f", recording.getFullPathName(), "-d",
                                                        juce::String (kRecordingSeconds), "-b", "24", "harbell:out_1",
                                                        "harbell:out_2" },
                                     0));
    }
    juce::Thread::sleep (1000);
    std::tie (status, answer) = running.get ("setPlaybackItem?uuid=" + uuid + "&play=1", kPlayRequestMs);
    ASSERT_EQ (status, 200) << answer;
    ASSERT_TRUE (recorder.waitForProcessToFinish (kRecordingWaitMs));

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (recording.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr) << "jack_rec wrote nothing";
    EXPECT_EQ (reader->sampleRate, kServerRate);
    juce::AudioSampleBuffer heard (2, (int) reader->lengthInSamples);
    reader->read (&heard, 0, (int) reader->lengthInSamples, 0, true, true);
    for (int ch = 0; ch < 2; ++ch)
    {
        SCOPED_TRACE ("channel " + std::to_string (ch));
        const float* x = heard.getReadPointer (ch);
        const int n = heard.getNumSamples();
        // The track starts at phase 0 of its sine (its first sample is 0): the first sample that is
        // not silence is the second of the track, rising, and the first rising zero crossing follows
        // one period (48 samples at 48 kHz) after the track's first sample.
        int onset = 0;
        while (onset < n && x[onset] == 0.0f)
            ++onset;
        std::printf ("jack_rec, channel %d: %d frames at %.0f Hz, peak %.3f, sound from frame %d\n", ch, n,
                     reader->sampleRate, heard.getMagnitude (ch, 0, n), onset);
        const int first = (int) (kServerRate * kFirstToneSeconds);
        ASSERT_LT (onset + first + 2 * 24000, n)
            << "no sound reached the ports (peak " << heard.getMagnitude (ch, 0, n) << ")\n"
            << log();
        const int start = onset - 1;
        EXPECT_GT (x[onset], 0.0f);
        int firstCrossing = onset + 1;
        while (firstCrossing < n && ! (x[firstCrossing - 1] < 0.0f && x[firstCrossing] >= 0.0f))
            ++firstCrossing;
        // The first tone whole, then the second, each at its pitch. On a loaded machine one cycle
        // (1024 frames, about 21 crossings more in the window) can be missing from the recording;
        // the first crossing's place says where (48 frames after the start when nothing is).
        const int firstTone = risingCrossings (x, start, start + first - 96);
        int secondPeriods = 0;
        const double secondPitch =
            pitchOf (x, start + first + 1200, start + first + 1200 + 24000, kServerRate, secondPeriods);
        const int expectedFirst = (int) (1000.0 * (first - 96) / kServerRate);
        // A ThreadSanitizer build runs several times slower and misses the server's deadlines
        // again and again (several 1024-frame cycles a second under load): there it is checked
        // for what it is built for, the threads, and the sound only for having reached the ports.
        if (! isThreadSanitizedBuild())
        {
            EXPECT_GE (firstTone, expectedFirst - 2);
            EXPECT_LE (firstTone, expectedFirst + 23);
            EXPECT_NEAR (secondPitch, 2000.0, 4.0);
            EXPECT_GE (secondPeriods, 900) << "more than a tenth of the second tone is missing";
            // At the file's level once the start ramp is over: half scale.
            EXPECT_NEAR (heard.getMagnitude (ch, start + first + 1200, 24000), 0.5f, 0.03f);
        }
        std::printf ("  first crossing %d frames after the start, first tone %d crossings in %.3f s, second "
                     "%.1f Hz from %d periods in 0.5 s, level %.3f\n",
                     firstCrossing - start, firstTone, (first - 96) / kServerRate, secondPitch, secondPeriods,
                     heard.getMagnitude (ch, start + first + 1200, 24000));
    }

    // The server stops mid-play: the heartbeat says so, and no longer that it plays.
    auto heartbeat = [&] { return juce::JSON::parse (running.get ("getHeartbeat", 10000).second); };
    EXPECT_EQ ((int) heartbeat().getProperty ("playState", {}).getProperty ("playState", -1), 2) << log();
    server.stop();
    juce::var after;
    for (int i = 0; i < 100; ++i)
    {
        after = heartbeat();
        if (after.getProperty ("msg", {}).toString().contains ("Audio output lost"))
            break;
        juce::Thread::sleep (100);
    }
    EXPECT_TRUE (after.getProperty ("msg", {}).toString().contains ("Audio output lost"))
        << juce::JSON::toString (after);
    EXPECT_NE ((int) after.getProperty ("playState", {}).getProperty ("playState", -1), 2)
        << juce::JSON::toString (after);
    EXPECT_TRUE (isRunning (running.harbell)) << log();
}

TEST (JackServer, FourClientsListingAndChoosingDevicesAreAllAnswered)
{
    // "getDevices" rebuilds the device list while "settings/output" lists the outputs and
    // chooses one from that list, as fast as each is answered.
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    const auto home = harbell::test::makeTempFolder ("home-device-requests");
    JackServer server (home);
    ASSERT_GT (server.pid, 0) << "no JACK server name is free: eight test servers run";
    ASSERT_TRUE (server.waitUntilRunning (30000)) << home.getChildFile ("jackd.log").loadFileAsString();
    RunningHarbell running (home, ReadyWhen::startUpComplete, harbellEnvironmentFor (server, home));
    ASSERT_TRUE (running.failure.empty()) << running.failure;

    const juce::StringArray routes{ "getDevices", "settings/output", "settings/output?name=system", "getHeartbeat",
                                    "settings/output?name=Virtual%20Output" };
    // Each client makes its rounds, however long a loaded machine takes to answer them.
    constexpr int kClients = 4, kRoundsEach = 15;
    std::atomic<int> answered{ 0 }, failed{ 0 }, finished{ 0 };
    std::atomic<bool> stop{ false };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back (
            [&, c]
            {
                for (int i = c; i < c + kRoundsEach && ! stop.load(); ++i)
                {
                    const auto& route = routes[i % routes.size()];
                    const auto answer = running.get (route, 30000);
                    // A choice of an output that is not there, or did not open, is refused.
                    const bool refusedChoice = route.contains ("name=") && answer.first == 401;
                    ++(answer.first == 200 || refusedChoice ? answered : failed);
                }
                ++finished;
            });
    // The ceiling is for a program that stops answering, far above any loaded run of the rounds.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    while (finished.load() < kClients && isRunning (running.harbell) &&
           juce::Time::getMillisecondCounterHiRes() - started < 600000.0)
        juce::Thread::sleep (100);
    stop = true;
    for (auto& client : clients)
        client.join();

    std::printf ("device requests: %d answered, %d not\n", answered.load(), failed.load());
    ASSERT_TRUE (isRunning (running.harbell)) << running.run.log.loadFileAsString();
    EXPECT_EQ (failed.load(), 0);
    EXPECT_EQ (answered.load(), kClients * kRoundsEach);
    EXPECT_EQ (running.get ("getDevices").first, 200);
}

TEST (JackServer, AServerStartedAfterHarbellIsChosenByTheNameTheOutputListOffers)
{
    // The user starts the audio server after harbell: the page's output list (a scan made when it
    // is asked for) offers its "system", and choosing it must open it, although harbell's device
    // list and the audio manager's device types were made before the server was there.
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    const auto home = harbell::test::makeTempFolder ("home-late-server");
    JackServer server (home, true);
    ASSERT_FALSE (server.name.isEmpty()) << "no JACK server name is free: eight test servers run";
    RunningHarbell running (home, ReadyWhen::startUpComplete, harbellEnvironmentFor (server, home));
    ASSERT_TRUE (running.failure.empty()) << running.failure;
    const auto log = [&] { return running.run.log.loadFileAsString().toStdString(); };
    auto heartbeat = [&] { return juce::JSON::parse (running.get ("getHeartbeat", 10000).second); };
    const auto rateBefore = heartbeat().getProperty ("playState", {}).getProperty ("deviceSampleRate", {}).toString();

    server.start (home);
    ASSERT_GT (server.pid, 0);
    ASSERT_TRUE (server.waitUntilRunning (30000)) << home.getChildFile ("jackd.log").loadFileAsString();

    // What the page offers: the list comes through the status poll after "settings/output".
    ASSERT_EQ (running.get ("status?client=late-server", 30000).first, 200);
    ASSERT_EQ (running.get ("settings/output", 60000).first, 200);
    juce::var offered;
    for (int poll = 0; poll < 10 && ! offered.isArray(); ++poll)
    {
        const auto [status, body] = running.get ("status?client=late-server", 30000);
        if (status == 200)
            offered = juce::JSON::parse (body)
                          .getProperty ("settings", {})
                          .getProperty ("outputdevices", {})
                          .getProperty ("list", {});
    }
    ASSERT_TRUE (offered.isArray()) << log();
    ASSERT_TRUE (offered.getArray()->contains ("system")) << juce::JSON::toString (offered);

    const auto [status, answer] = running.get ("settings/output?name=system", 60000);
    EXPECT_EQ (status, 200) << answer << "\n" << log();
    const auto connections = server.tool ({ "jack_lsp", "-c", "harbell:out_1" });
    EXPECT_TRUE (connections.contains ("system:playback_1")) << connections;
    const auto rateAfter = heartbeat().getProperty ("playState", {}).getProperty ("deviceSampleRate", {}).toString();
    std::printf ("output rate before the server %s, after choosing it %s\n", rateBefore.toRawUTF8(),
                 rateAfter.toRawUTF8());
    EXPECT_EQ (rateAfter, juce::String ((int) kServerRate));

    // And back: the setup's input was the server's, which the virtual device's type does not know.
    const auto back = running.get ("settings/output?name=Virtual%20Output", 60000);
    EXPECT_EQ (back.first, 200) << back.second << "\n" << log();
    EXPECT_FALSE (server.tool ({ "jack_lsp" }).contains ("harbell:out_1"));
}

TEST (JackServer, PlayWithTheServerGoneSaysWhyAndDoesNotClaimToPlay)
{
    // The server stops while nothing plays; the user presses Play. Nothing can be heard: the play
    // is refused in words, the heartbeat says why and never that it plays, and the output list
    // names no output as current that is not open.
    if (juce::File ("/usr/bin/jackd").existsAsFile() == false)
        GTEST_SKIP() << "jackd is not installed";
    const auto home = homeWithTwoTones ("home-jack-gone");
    JackServer server (home);
    ASSERT_GT (server.pid, 0) << "no JACK server name is free: eight test servers run";
    ASSERT_TRUE (server.waitUntilRunning (30000)) << home.getChildFile ("jackd.log").loadFileAsString();
    RunningHarbell running (home, ReadyWhen::startUpComplete, harbellEnvironmentFor (server, home));
    ASSERT_TRUE (running.failure.empty()) << running.failure;
    const auto log = [&] { return running.run.log.loadFileAsString().toStdString(); };
    auto heartbeat = [&] { return juce::JSON::parse (running.get ("getHeartbeat", 10000).second); };

    ASSERT_EQ (running.get ("addToLibrary").first, 200);
    juce::String uuid;
    for (int i = 0; i < 240 && uuid.isEmpty(); ++i)
    {
        const auto tracks = juce::JSON::parse (running.get (kTracksRoute).second).getProperty ("tracks", {});
        if (tracks.isArray() && tracks.size() > 0)
            uuid = tracks[0].getProperty ("id", {}).toString();
        else
            juce::Thread::sleep (250);
    }
    ASSERT_TRUE (uuid.isNotEmpty()) << log();
    ASSERT_EQ (running.get ("setPlaybackItem?uuid=" + uuid + "&play=0").first, 200);

    server.stop();
    juce::var lost;
    for (int i = 0; i < 300; ++i)
    {
        lost = heartbeat();
        if (lost.getProperty ("msg", {}).toString().contains ("Audio output lost"))
            break;
        juce::Thread::sleep (100);
    }
    ASSERT_TRUE (lost.getProperty ("msg", {}).toString().contains ("Audio output lost")) << juce::JSON::toString (lost);

    const auto [status, answer] = running.get ("setPlayState?state=2");
    std::printf ("Play with the server gone: %d %s\n", status, answer.toRawUTF8());
    EXPECT_EQ (status, 401);
    EXPECT_TRUE (answer.contains ("SetPlayState FAILED: no audio output is open")) << answer;
    // However long one looks, it does not claim to play, and it says why.
    for (int look = 0; look < 10; ++look)
    {
        const auto after = heartbeat();
        EXPECT_NE ((int) after.getProperty ("playState", {}).getProperty ("playState", -1), 2)
            << juce::JSON::toString (after);
        EXPECT_TRUE (after.getProperty ("msg", {}).toString().startsWith ("Cannot play: no audio output is open"))
            << juce::JSON::toString (after);
        juce::Thread::sleep (200);
    }
    std::printf ("heartbeat line: %s\n", heartbeat().getProperty ("msg", {}).toString().toRawUTF8());

    // The output list: no current output that is not open, nor one that is not listed.
    ASSERT_EQ (running.get ("status?client=server-gone", 30000).first, 200);
    ASSERT_EQ (running.get ("settings/output", 60000).first, 200);
    juce::var outputs;
    for (int poll = 0; poll < 10 && ! outputs.isObject(); ++poll)
    {
        const auto [pollStatus, body] = running.get ("status?client=server-gone", 30000);
        if (pollStatus == 200)
            outputs = juce::JSON::parse (body).getProperty ("settings", {}).getProperty ("outputdevices", {});
    }
    ASSERT_TRUE (outputs.isObject()) << log();
    std::printf ("outputs: %s\n", juce::JSON::toString (outputs, true).toRawUTF8());
    const auto current = outputs.getProperty ("current", {}).toString();
    EXPECT_TRUE (current.isEmpty()) << juce::JSON::toString (outputs);
    EXPECT_TRUE (isRunning (running.harbell)) << log();
}
