// harbell with its embedded page polling, two more clients polling the status and four more asking
// for answers while an album plays: each poller receives every change (the output list, a mute
// change, a playlist change; never a remote's token when it disconnects), each answer is its own request's (never
// empty, never with a member of another answer), and reading a value changes no status.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace harbell::e2e;

namespace
{
/** A status poller with a key of its own, which also asks for the heartbeat: what it saw. */
struct Poller
{
    explicit Poller (juce::String k) : key (std::move (k)) {}
    juce::String key;
    std::atomic<int> replies{ 0 };
    std::atomic<bool> outputs{ false }, muted{ false }, playlistsChanged{ false };
    std::atomic<int> modeInStatus{ 0 };
    std::mutex mutex;
    juce::String bodies; // every status reply it was given

    void run (int port, const std::atomic<bool>& stop)
    {
        while (! stop)
        {
            int status = 0;
            const auto body = httpGet (port, "status?client=" + key, &status, 5000);
            if (status == 200)
            {
                ++replies;
                const auto poll = juce::JSON::parse (body);
                const auto settings = poll.getProperty ("settings", {});
                if (settings.getProperty ("outputdevices", {}).isObject())
                    outputs = true;
                const auto playback = poll.getProperty ("playback", {});
                if (playback.hasProperty ("mutestate") && (bool) playback.getProperty ("mutestate", false))
                    muted = true;
                // The first reply is the whole state, which holds the mode from the start; the
                // later ones hold changes only.
                if (replies.load() > 1 && playback.hasProperty ("playbackmode"))
                    ++modeInStatus;
                // A remote's token is its secret: no other client may ever read it.
                const std::lock_guard<std::mutex> lock (mutex);
                bodies += body;
            }
            const auto beat = juce::JSON::parse (httpGet (port, "getHeartbeat?client=" + key, &status, 5000));
            if ((int) beat.getProperty ("PlaylistsChanged", 0) == 1)
                playlistsChanged = true;
        }
    }
};

/** What one answer must hold, and the members of other answers it must not hold. */
struct AnswerShape
{
    const char* route;
    std::vector<const char*> required;
    std::vector<const char*> foreign;
};

juce::String checkAnswer (const AnswerShape& shape, int status, const juce::String& body)
{
    if (status != 200)
        return "status " + juce::String (status);
    const auto answer = juce::JSON::parse (body);
    auto* object = answer.getDynamicObject();
    if (object == nullptr || object->getProperties().isEmpty())
        return "empty answer: " + body.substring (0, 200);
    for (auto* key : shape.required)
        if (! object->hasProperty (key))
            return juce::String ("no \"") + key + "\": " + body.substring (0, 200);
    for (auto* key : shape.foreign)
        if (object->hasProperty (key))
            return juce::String ("a foreign \"") + key + "\": " + body.substring (0, 200);
    return {};
}
} // namespace

TEST (ManyClients, EveryPollerReceivesEveryChangeAndEveryAnswerIsItsRequestsOwn)
{
    const auto home = harbell::test::makeTempFolder ("home-many");
    const auto album = home.getChildFile ("Music/Many Artist/Many Album");
    ASSERT_TRUE (album.createDirectory().wasOk());
    for (int i = 1; i <= 3; ++i)
    {
        const auto track = album.getChildFile ("0" + juce::String (i) + " Tone.wav");
        const auto sox = "sox -n -r 44100 -c 2 -b 16 '" + track.getFullPathName() + "' synth 40 sine " +
                         juce::String (330 * i) + " gain -6";
        ASSERT_EQ (std::system (sox.toRawUTF8()), 0) << sox;
    }

    RunningHarbell program (home, ReadyWhen::pageLoaded, { "HARBELL_VIRTUAL_PACING=realtime" });
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    const int port = program.port;
    const auto get = [port] (const juce::String& route, int* status = nullptr)
    { return juce::JSON::parse (httpGet (port, route, status, 30000)); };

    // The album, filed and playing.
    int status = 0;
    httpGet (port, "addToLibrary", &status);
    ASSERT_EQ (status, 200);
    juce::String albumId;
    for (int waited = 0; waited < 120000 && albumId.isEmpty(); waited += 200)
    {
        const auto tracks = get ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
        const auto albums = get ("getLibrary?id=42&index=0&count=100").getProperty ("tracks", {});
        if (tracks.size() >= 3 && albums.size() >= 1)
            albumId = albums[0].getProperty ("id", {}).toString();
        else
            juce::Thread::sleep (200);
    }
    ASSERT_TRUE (albumId.isNotEmpty()) << "the album was never filed";
    httpGet (port, "setPlaybackItem?uuid=" + albumId + "&play=1", &status);
    ASSERT_EQ (status, 200);

    // Two pollers besides the page, each known to the service before the changes come.
    std::atomic<bool> stop{ false };
    Poller pollers[] = { Poller ("e2e-one"), Poller ("e2e-two") };
    std::vector<std::thread> threads;
    for (auto& poller : pollers)
        threads.emplace_back ([&poller, port, &stop] { poller.run (port, stop); });
    for (int waited = 0; waited < 10000 && (pollers[0].replies == 0 || pollers[1].replies == 0); waited += 50)
        juce::Thread::sleep (50);
    ASSERT_TRUE (pollers[0].replies > 0 && pollers[1].replies > 0) << "a poller was never answered";

    // Four clients ask for answers meanwhile, among them a value read (the mode) that must change
    // no status.
    const std::vector<AnswerShape> shapes = {
        { "getHeartbeat", { "playState", "msgImage" }, { "checkForUpdates", "tracks", "etag", "playbackmode" } },
        { "getPlayState", { "playState", "trackLength" }, { "msgImage", "checkForUpdates", "tracks" } },
        { "getOptions", { "checkForUpdates" }, { "playState", "msgImage", "tracks" } },
        { "library/albumv2?id=ALBUM", { "tracks" }, { "track", "playState", "checkForUpdates", "etag", "msgImage" } },
        { "getLibrary?id=40&index=0&count=50", { "tracks", "etag" }, { "playState", "msgImage", "checkForUpdates" } },
        { "playback/getmode", { "playbackmode" }, { "volumelevel", "mutestate", "playbackstate", "track" } },
    };
    // Each client asks until the changes are made and it has had kRoundsAfter answers since: the
    // changes meet every kind of question however fast a loaded machine answers.
    constexpr int kClients = 4, kRoundsAfter = 50;
    std::atomic<int> answers{ 0 };
    std::atomic<int> answeredSince[kClients] = {};
    std::atomic<bool> changesMade{ false };
    std::mutex faultsMutex;
    std::vector<std::string> faults;
    std::atomic<bool> stopAsking{ false };
    std::vector<std::thread> askers;
    for (int client = 0; client < kClients; ++client)
        askers.emplace_back (
            [&, client]
            {
                for (size_t i = (size_t) client; ! stopAsking; ++i)
                {
                    const auto& shape = shapes[i % shapes.size()];
                    const auto route = juce::String (shape.route).replace ("ALBUM", albumId);
                    int s = 0;
                    const bool afterTheChanges = changesMade.load();
                    const auto body = httpGet (port, route, &s, 30000);
                    ++answers;
                    if (afterTheChanges)
                        ++answeredSince[client];
                    const auto fault = checkAnswer (shape, s, body);
                    if (fault.isNotEmpty())
                    {
                        const std::lock_guard<std::mutex> lock (faultsMutex);
                        faults.push_back ((route + ": " + fault).toStdString());
                    }
                }
            });

    // The changes, made while all of them run.
    juce::Thread::sleep (1000);
    httpGet (port, "settings/output", &status);
    EXPECT_EQ (status, 200);
    httpGet (port, "playback?mute=1", &status);
    EXPECT_EQ (status, 200);
    httpGet (port, "createPlaylist?name=Many%20Clients", &status);
    EXPECT_EQ (status, 200);
    // A remote on this computer announces itself, the user pairs it, and its next announcement is
    // given its token (the one answer that carries it).
    get ("authenticate?code=4242&name=e2e&version=1");
    httpGet (port, "pairing/accept?code=4242", &status);
    EXPECT_EQ (status, 200);
    const auto token = get ("authenticate?code=4242&name=e2e&version=1").getProperty ("token", {}).toString();
    EXPECT_EQ (token.length(), 36) << token;
    httpGet (port, "disconnect?code=4242", &status);
    EXPECT_EQ (status, 200);

    changesMade = true;
    const auto enoughSince = [&]
    {
        for (const auto& count : answeredSince)
            if (count.load() < kRoundsAfter)
                return false;
        return true;
    };
    // The ceiling is for a program that stops answering, far above any loaded run of the rounds.
    for (int waited = 0; waited < 600000 && ! enoughSince(); waited += 100)
        juce::Thread::sleep (100);
    stopAsking = true;
    for (auto& asker : askers)
        asker.join();
    for (int waited = 0; waited < 10000; waited += 100)
    {
        bool all = true;
        for (auto& p : pollers)
            all = all && p.outputs && p.muted && p.playlistsChanged;
        if (all)
            break;
        juce::Thread::sleep (100);
    }
    stop = true;
    for (auto& thread : threads)
        thread.join();
    httpGet (port, "playback?mute=0", &status);

    for (auto& p : pollers)
    {
        SCOPED_TRACE (p.key.toStdString());
        EXPECT_TRUE (p.outputs) << "no output list reached this poller";
        EXPECT_TRUE (p.muted) << "the mute change did not reach this poller";
        EXPECT_TRUE (p.playlistsChanged) << "the playlist change did not reach this poller";
        const std::lock_guard<std::mutex> lock (p.mutex);
        EXPECT_FALSE (p.bodies.contains (token)) << "another client read the remote's token";
        EXPECT_EQ (p.modeInStatus.load(), 0) << "reading the mode changed the status";
    }
    EXPECT_TRUE (enoughSince()) << "a client was not answered " << kRoundsAfter << " times after the changes";
    std::string listed;
    for (size_t i = 0; i < faults.size() && i < 10; ++i)
        listed += faults[i] + "\n";
    EXPECT_TRUE (faults.empty()) << faults.size() << " of " << answers.load() << " answers were wrong:\n" << listed;
}
