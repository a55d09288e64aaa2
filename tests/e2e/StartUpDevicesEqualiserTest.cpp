// harbell started by the run command and driven over REST only, as the page and remote apps drive
// it: a request that arrives while the program is still starting is carried out or refused, never
// answered as done and lost; the output devices and the open device's rate and buffer size reach
// the routes that carry them; the equaliser has its shipped presets and turns on.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

using namespace harbell::e2e;

namespace
{
/** harbell under the run command; everything it started is killed when the object goes. */
struct Running
{
    explicit Running (const juce::File& home) : run (startRunCommand (home)) {}
    ~Running()
    {
        if (run.pid > 0)
            killGroup (run.pid);
    }

    /** Waits for the harbell process and its REST port, polling often: a test that wants the
        first moments of the service must not sleep through them. */
    bool findPort (int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10)
        {
            if (harbell <= 0)
                harbell = childNamed (run.pid, "harbell");
            if (harbell > 0 && (port = listeningRestPort (harbell)) != 0)
                return true;
            juce::Thread::sleep (10);
        }
        return false;
    }

    bool waitUntilStarted() { return waitForText (run.log, "Start-up complete", 240000) && findPort (60000); }

    /** Quits as the system asks a program to, and expects a clean end. */
    void quit()
    {
        const int status = stopRunCommand (run);
        EXPECT_TRUE (status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0) << log();
        EXPECT_TRUE (waitForGroupToEnd (run.pid, 10000));
        run.pid = -1;
    }

    juce::String get (const juce::String& route, int* status = nullptr, int timeoutMs = 30000) const
    {
        return httpGet (port, route, status, timeoutMs);
    }
    juce::var heartbeat() const { return juce::JSON::parse (get ("getHeartbeat")); }
    std::string log() const { return run.log.loadFileAsString().toStdString(); }

    RunCommand run;
    pid_t harbell = -1;
    int port = 0;
};

/** A home with one album of one two-minute tone in the user's music folder, which the library's
    folder chooser offers (and the unattended answer takes): longer than every wait before the
    test looks at it playing, however slowly a loaded machine answers. */
juce::File homeWithMusic (const juce::String& name)
{
    const auto home = harbell::test::makeTempFolder (name);
    const auto album = home.getChildFile ("Music/Test Artist/Test Album");
    album.createDirectory();
    const auto track = album.getChildFile ("01 Tone.wav");
    const auto sox = "sox -n -r 44100 -c 2 -b 16 '" + track.getFullPathName() + "' synth 120 sine 440 gain -6";
    EXPECT_EQ (std::system (sox.toRawUTF8()), 0) << sox;
    return home;
}

juce::var firstTrackOf (const juce::String& libraryAnswer)
{
    const auto tracks = juce::JSON::parse (libraryAnswer).getProperty ("tracks", {});
    return tracks.isArray() && tracks.size() > 0 ? tracks[0] : juce::var();
}

const juce::String kTracksRoute = "getLibrary?id=40&index=0&count=50&sortBy=1&reverseSort=0";
} // namespace

TEST (StartUp, ARequestThatArrivesWhileStartingIsCarriedOutOrRefusedNeverLost)
{
    const auto home = homeWithMusic ("home-startup");
    juce::String uuid;
    {
        Running first (home);
        ASSERT_TRUE (first.waitUntilStarted()) << first.log();
        int status = 0;
        first.get ("addToLibrary", &status);
        ASSERT_EQ (status, 200);
        for (int i = 0; i < 240 && uuid.isEmpty(); ++i)
        {
            uuid = firstTrackOf (first.get (kTracksRoute)).getProperty ("id", {}).toString();
            if (uuid.isEmpty())
                juce::Thread::sleep (250);
        }
        ASSERT_TRUE (uuid.isNotEmpty()) << "the added track never appeared in the library";
        first.quit();
    }

    // Second start: the library comes from its file. The requests go out the moment the service
    // takes connections, as a remote app that was waiting for it sends them.
    Running second (home);
    ASSERT_TRUE (second.findPort (240000)) << second.log();
    int status = 0;
    juce::String answer;
    int refusals = 0;
    for (int i = 0; i < 2000; ++i)
    {
        answer = second.get (kTracksRoute, &status);
        if (status == 503)
        {
            // A refusal says why.
            EXPECT_TRUE (answer.contains ("starting")) << answer;
            ++refusals;
            juce::Thread::sleep (100);
            continue;
        }
        ASSERT_EQ (status, 200) << answer;
        if (firstTrackOf (answer).getProperty ("id", {}).toString() == uuid)
            break;
        juce::Thread::sleep (5);
    }
    ASSERT_EQ (firstTrackOf (answer).getProperty ("id", {}).toString(), uuid)
        << "the library did not come back from its file: " << answer;

    // Played at once: either carried out now, or refused while the program cannot yet play.
    for (int tries = 0; tries < 300; ++tries)
    {
        answer = second.get ("setPlaybackItem?uuid=" + uuid + "&play=1", &status);
        if (status != 503)
            break;
        ++refusals;
        juce::Thread::sleep (100);
    }
    ASSERT_EQ (status, 200) << answer;

    // Whatever was answered 200 is done: the track plays, and its position moves.
    juce::var play;
    for (int i = 0; i < 150; ++i)
    {
        play = second.heartbeat().getProperty ("playState", {});
        if ((int) play.getProperty ("playState", -1) == 2 &&
            play.getProperty ("currentTrackUuid", {}).toString() == uuid)
            break;
        juce::Thread::sleep (100);
    }
    EXPECT_EQ ((int) play.getProperty ("playState", -1), 2)
        << "answered SUCCESS, yet nothing plays: " << juce::JSON::toString (play) << "\n"
        << second.log();
    EXPECT_EQ (play.getProperty ("currentTrackUuid", {}).toString(), uuid) << juce::JSON::toString (play);
    const int before = play.getProperty ("playPosition", -1);
    juce::var later;
    for (int i = 0; i < 300; ++i)
    {
        later = second.heartbeat().getProperty ("playState", {});
        if ((int) later.getProperty ("playPosition", -1) > before)
            break;
        juce::Thread::sleep (100);
    }
    EXPECT_GT ((int) later.getProperty ("playPosition", -1), before) << juce::JSON::toString (later);
    std::printf ("requests refused while starting: %d\n", refusals);
    second.quit();
}

TEST (Devices, TheOutputListAndTheOpenDevicesRateAndBufferReachTheirRoutes)
{
    Running running (harbell::test::makeTempFolder ("home-devices"));
    ASSERT_TRUE (running.waitUntilStarted()) << running.log();

    // getDevices stays the placeholder remote apps expect.
    EXPECT_EQ (running.get ("getDevices"),
               "[[{\"availableBufferSizes\":[0],\"availableOutputs\":[\"Output\"],\"availableSampleRates\":[0],"
               "\"currentBufferSize\":0,\"currentOutput\":0,\"deviceName\":\"Use Device Settings Menu Command...\","
               "\"deviceType\":\"Windows\"}],{\"currentDevice\":-1}]");

    // The output route asks for the list; the status poll brings it to every client that polls,
    // this test among them (the page polls too), named by a key of its own. Its first poll is
    // given the whole state; once it is known, the list asked for is among the changes due to it.
    const auto poll = [&running]
    { return juce::JSON::parse (running.get ("status?client=devices-test", nullptr, 5000)); };
    poll();
    int status = 0;
    running.get ("settings/output", &status);
    ASSERT_EQ (status, 200);
    juce::var outputs;
    for (int i = 0; i < 5 && ! outputs.isObject(); ++i) // each poll waits up to a second for a change
        outputs = poll().getProperty ("settings", {}).getProperty ("outputdevices", {});
    ASSERT_TRUE (outputs.isObject()) << "no output list reached the status poll";
    const auto listed = outputs.getProperty ("list", {});
    const auto* list = listed.getArray();
    ASSERT_TRUE (list != nullptr && ! list->isEmpty()) << juce::JSON::toString (outputs);
    const auto current = outputs.getProperty ("current", {}).toString();
    EXPECT_TRUE (current.isNotEmpty()) << juce::JSON::toString (outputs);
    EXPECT_TRUE (list->contains (current))
        << "the open device is not among the outputs: " << juce::JSON::toString (outputs);

    // The open device's rate and buffer size come with the heartbeat's player state.
    const auto play = running.heartbeat().getProperty ("playState", {});
    EXPECT_GT (play.getProperty ("deviceSampleRate", {}).toString().getIntValue(), 0) << juce::JSON::toString (play);
    ASSERT_TRUE (play.hasProperty ("deviceBufferSize")) << juce::JSON::toString (play);
    EXPECT_GT ((int) play.getProperty ("deviceBufferSize", 0), 0) << juce::JSON::toString (play);

    // A name no device bears selects nothing: the open device stays.
    running.get ("settings/output?name=No%20Such%20Device");
    for (int i = 0; i < 10 && poll().isObject(); ++i) // what is due so far
    {
    }
    running.get ("settings/output");
    juce::var after;
    for (int i = 0; i < 5 && ! after.isObject(); ++i)
        after = poll().getProperty ("settings", {}).getProperty ("outputdevices", {});
    EXPECT_EQ (after.getProperty ("current", {}).toString(), current) << juce::JSON::toString (after);
    running.quit();
}

TEST (Equaliser, ShippedPresetsAreListedTheEqualiserTurnsOnAndTheUsersFilesAreKept)
{
    const auto home = harbell::test::makeTempFolder ("home-eq");
    const auto folder = home.getChildFile (".config/Harbell/EQ Presets");
    juce::String bassBoost;
    int bassBoostId = -1;
    int shippedCount = 0;
    {
        Running first (home);
        ASSERT_TRUE (first.waitUntilStarted()) << first.log();
        const auto presets = juce::JSON::parse (first.get ("getEQPresetList"));
        ASSERT_TRUE (presets.isArray() && presets.size() >= 5) << juce::JSON::toString (presets);
        shippedCount = presets.size();
        EXPECT_EQ (presets[0].getProperty ("name", {}).toString(), "Flat") << juce::JSON::toString (presets);
        for (int i = 0; i < presets.size(); ++i)
            if (presets[i].getProperty ("name", {}).toString() == "Bass Boost")
                bassBoostId = presets[i].getProperty ("id", -1);
        ASSERT_GE (bassBoostId, 0) << juce::JSON::toString (presets);
        EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, true, "*.ke2").size(), shippedCount);

        // The page's switch: enable=1 and a preset. The equaliser is on and plays that curve:
        // the heartbeat names the preset only while the equaliser is not bypassed.
        int status = 0;
        first.get ("setEQ?enable=1&preset=" + juce::String (bassBoostId), &status);
        EXPECT_EQ (status, 200);
        const auto eq = juce::JSON::parse (first.get ("getEQ"));
        EXPECT_TRUE ((bool) eq.getProperty ("enable", false)) << juce::JSON::toString (eq);
        EXPECT_EQ ((int) eq.getProperty ("preset", -1), bassBoostId);
        bassBoost = first.heartbeat().getProperty ("msg", {}).toString();
        EXPECT_EQ (bassBoost, "Bass Boost") << "the equaliser stayed bypassed";

        // Off again, then on: the message follows the switch.
        first.get ("setEQ?enable=0&preset=" + juce::String (bassBoostId));
        EXPECT_NE (first.heartbeat().getProperty ("msg", {}).toString(), "Bass Boost");
        first.get ("setEQ?enable=1&preset=" + juce::String (bassBoostId));
        first.quit();
    }

    // The user edits a shipped preset and deletes another between two runs.
    const auto files = folder.findChildFiles (juce::File::findFiles, true, "*.ke2");
    juce::File edited, removed;
    for (const auto& file : files)
    {
        const auto text = file.loadFileAsString();
        if (text.contains ("<Name>Bass Cut</Name>"))
            edited = file;
        else if (text.contains ("<Name>Warm</Name>"))
            removed = file;
    }
    ASSERT_TRUE (edited.existsAsFile() && removed.existsAsFile());
    const auto editedText = edited.loadFileAsString().replace ("<Name>Bass Cut</Name>", "<Name>My Cut</Name>");
    ASSERT_TRUE (edited.replaceWithText (editedText));
    ASSERT_TRUE (removed.deleteFile());

    Running second (home);
    ASSERT_TRUE (second.waitUntilStarted()) << second.log();
    const auto presets = juce::JSON::parse (second.get ("getEQPresetList"));
    juce::StringArray names;
    for (int i = 0; i < presets.size(); ++i)
        names.add (presets[i].getProperty ("name", {}).toString());
    EXPECT_EQ (names.size(), shippedCount - 1) << names.joinIntoString (", ");
    EXPECT_TRUE (names.contains ("My Cut")) << names.joinIntoString (", ");
    EXPECT_FALSE (names.contains ("Bass Cut")) << names.joinIntoString (", ");
    EXPECT_FALSE (names.contains ("Warm")) << "a preset the user deleted came back";
    EXPECT_EQ (edited.loadFileAsString(), editedText);

    // The equaliser comes back on, with the preset chosen before.
    EXPECT_EQ (second.heartbeat().getProperty ("msg", {}).toString(), "Bass Boost");
    const auto eq = juce::JSON::parse (second.get ("getEQ"));
    EXPECT_TRUE ((bool) eq.getProperty ("enable", false)) << juce::JSON::toString (eq);
    EXPECT_EQ (names[(int) eq.getProperty ("preset", -1)], "Bass Boost");
    second.quit();
}
