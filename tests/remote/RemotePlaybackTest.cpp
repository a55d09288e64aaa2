// Playing through the bridge: a playback item of a generated album plays gaplessly on the virtual
// device, and the play state, now-playing list, heartbeat and status poll agree with the player.

#include "RealLibraryFixture.h"

#include "HarbellTestSupport.h"
#include "PauseWatch.h"

#include "platform/VirtualAudioDevice.h"

#include <functional>
#include <future>

using namespace remotetest;

TEST_F (RemoteFixture, PlaybackItemOfAnAlbumPlaysItsTracksGaplesslyAndEveryAnswerAgrees)
{
    const std::vector<int> lengths{ 30000, 22050, 26000 };
    auto* album = addAlbum ("Album", lengths);
    makeBridge();
    holdDevice = true;

    const auto first = album->getTrack (0)->m_uuid.toString().toStdString();
    const auto reply = get ("/setPlaybackItem?uuid=" + first + "&parentuuid=" + album->m_uuid.toString().toStdString() +
                            "&play=1&sortBy=1");
    EXPECT_EQ (reply.status, 200) << reply.body;
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));
    ASSERT_EQ (player->getTrackList().getNumTracks(), 3);

    // With the device held, everything the page reads agrees.
    const auto state = json (get ("/getPlayState"));
    EXPECT_EQ (state.at ("playState").as_integer(), playStatePlay);
    EXPECT_EQ (state.at ("totalTracks").as_integer(), 3);
    EXPECT_EQ (state.at ("currentTrackUuid").as_string(), first);
    const auto nowPlaying = json (get ("/getNowPlaying"));
    ASSERT_TRUE (nowPlaying.is_array());
    ASSERT_EQ (nowPlaying.size(), 3u);
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ (nowPlaying.at (t).at ("id").as_string(), album->getTrack (t)->m_uuid.toString().toStdString())
            << "the album plays in its set and track order";
    const auto beat = json (get ("/getHeartbeat"));
    EXPECT_EQ (beat.at ("playState").at ("currentTrackUuid").as_string(), first);
    EXPECT_EQ (beat.at ("playState").at ("playState").as_integer(), playStatePlay);
    EXPECT_EQ (beat.at ("playState").at ("currentPlaylistUuid").as_string(),
               state.at ("currentPlaylistUuid").as_string());

    holdDevice = false;
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStateStop; }));
    harbell::test::pumpMessageLoop (300);

    for (int ch = 0; ch < 2; ++ch)
    {
        const auto out = captured (ch);
        size_t start = 0;
        while (start < out.size() && out[start] == 0.0f)
            ++start;
        ASSERT_LT (start, out.size()) << "nothing was played";
        --start; // the first sample carries the start ramp's gain of 0
        const juce::int64 fade = 32 * 512;
        juce::int64 at = (juce::int64) start;
        for (int t = 0; t < 3; ++t)
            for (int i = 0; i < lengths[(size_t) t]; ++i, ++at)
            {
                ASSERT_LT ((size_t) at, out.size());
                const float expected = encoded (t, i, ch);
                if (t == 0 && i < fade)
                    ASSERT_NEAR (out[(size_t) at], expected * (float) i / (float) fade, 2e-6f);
                else
                    ASSERT_EQ (out[(size_t) at], expected) << "track " << t << " sample " << i;
            }
    }
}

namespace
{
/** The bridge over a player that plays while its output renders nothing (the device held). */
class RemoteSilentOutput : public RemoteFixture
{
protected:
    ::testing::AssertionResult playWithNothingRendered (CTrackList* album)
    {
        makeBridge();
        holdDevice = true;
        const auto status = get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=1").status;
        if (status != 200)
            return ::testing::AssertionFailure() << "setPlaybackItem answered " << status;
        if (! harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }))
            return ::testing::AssertionFailure() << "the album did not start";
        if (player->isAudioRunning())
            return ::testing::AssertionFailure() << "audio is rendered";
        return ::testing::AssertionSuccess();
    }
};
} // namespace

// A new item chosen while the player plays but the output renders nothing (a device between two
// rates, or one that stopped calling) does not wait for a fade to silence that nothing will render:
// the request stops the player at once and plays the new item. The test thread makes the request's
// call itself and counts its pauses of 10 ms or more: a wait for the fade polls in such pauses (a
// thousand of them when nothing renders it).
TEST_F (RemoteSilentOutput, ANewItemWhileNothingIsRenderedDoesNotWaitForTheFade)
{
    auto* first = addAlbum ("First", { 441000, 441000 });
    auto* second = addAlbum ("Second", { 441000, 441000 });
    ASSERT_TRUE (playWithNothingRendered (first));

    ASSERT_TRUE (harbell::test::pauses::watchThisThread (10)) << "the watch does not see this thread's pauses";
    int failed = 1;
    bridge->handleSetPlaybackItem (second->m_uuid.toString(), "1", {}, {}, {}, failed);
    EXPECT_EQ (harbell::test::pauses::stopWatching(), 0) << "the request waited for a fade nothing renders";
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePlay);
    const CRankedLock::ScopedLockType lock (player->getLock());
    ASSERT_EQ (player->getTrackList().getNumTracks(), 2);
    EXPECT_EQ (player->getTrackList().getTrack (0)->m_uuid, second->getTrack (0)->m_uuid);
}

// The quit's stop while nothing renders audio: the player is stopped when the request ends, not left
// "stopping" until a device plays again (the heartbeat would say so all that while).
TEST_F (RemoteSilentOutput, TheQuitStopsAPlayerWhoseOutputRendersNothing)
{
    ASSERT_TRUE (playWithNothingRendered (addAlbum ("Album", { 441000, 441000 })));

    int failed = 1;
    bridge->handleQuit (failed);
    EXPECT_EQ (failed, 0);
    EXPECT_EQ (player->getPlayState(), playStateStop);
    EXPECT_EQ (player->getTrackList().getNumTracks(), 0);
}

TEST_F (RemoteFixture, TransportRequestsPauseSkipSeekAndRefuseUnknownItems)
{
    auto* album = addAlbum ("Album", { 441000, 441000, 441000 });
    makeBridge();
    holdDevice = true;
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));

    // An item that names nothing fails and leaves playback as it was.
    EXPECT_EQ (get ("/setPlaybackItem?uuid=0123456789abcdef0123456789abcdef&play=1").status, 401);
    EXPECT_EQ (get ("/playback/play?itemid=nothing&item=0").status, 404);
    harbell::test::pumpMessageLoop (50);
    EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePlay);

    // Pause without an item pauses the current track.
    get ("/playback/pause?itemid=");
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePause; }));
    // A pause repeated (with or without the paused track's id) keeps the track paused where it is.
    const auto pausedAt = player->getIntParam (FP::kSamplePosition);
    const auto current = player->getTrackList().getTrack (player->getIntParam (FP::kCurrentFile))->m_uuid.toString();
    EXPECT_EQ (get ("/playback/pause?itemid=").status, 200);
    EXPECT_EQ (get ("/playback/pause?itemid=" + current.toStdString()).status, 200);
    harbell::test::pumpMessageLoop (100);
    EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePause);
    EXPECT_EQ (player->getIntParam (FP::kSamplePosition), pausedAt);

    // setPlayState takes the states a remote may ask for only (not the player's passing states
    // "stopping" and "pausing", which nothing would finish).
    EXPECT_EQ (get ("/setPlayState?state=1").status, 401);
    EXPECT_EQ (get ("/setPlayState?state=4").status, 401);
    EXPECT_EQ (get ("/setPlayState?state=7").status, 401);
    EXPECT_EQ (get ("/setPlayState?state=abc").status, 401);
    EXPECT_EQ (get ("/setPlayState?state=").status, 401);
    EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePause);
    EXPECT_EQ (get ("/setPlayState?state=2").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));

    // Next moves to the following track; the page's previous goes back.
    get ("/playback/next");
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kCurrentFile) == 1; }));
    get ("/playback/previous");
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kCurrentFile) == 0; }));

    // Seek to 4 s of a 10 s track: 40 % of its length.
    const auto id = player->getTrackList().getTrack (0)->m_uuid.toString().toStdString();
    get ("/playback/move?trackid=" + id + "&position=4");
    harbell::test::pumpUntil ([&] { return player->getPosition() == 176400; }, 2000);
    EXPECT_EQ ((juce::int64) player->getParam (FP::kStartSamplePosition)->getValue(), 176400);

    // A remote's quit stops playback and empties the player's list; the program runs on.
    EXPECT_EQ (get ("/quit").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getTrackList().getNumTracks() == 0; }));
}

// A transport request that the player cannot carry out fails with its route's answer and leaves
// playback as it was; the same requests naming what the player has succeed.
TEST_F (RemoteFixture, TransportRequestsThatCannotBeCarriedOutFailAndChangeNothing)
{
    auto* album = addAlbum ("Album", { 441000, 441000 });
    makeBridge();
    holdDevice = true;
    const auto albumId = album->m_uuid.toString().toStdString();
    const auto trackId = album->getTrack (0)->m_uuid.toString().toStdString();
    // Nothing is playing yet: there is no track to move.
    EXPECT_EQ (get ("/playback/move?trackid=" + trackId + "&position=4").status, 401);
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + albumId + "&play=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));
    get ("/playback/mode?mode=1");
    const double start = player->getParam (FP::kStartSamplePosition)->getValue();

    struct Case
    {
        std::string target;
        int status;
        const char* text;
    };
    const Case refused[] = {
        { "/playback/play?itemid=nothing&item=0", 404, "Item ID not found" },
        { "/playback/play?itemid=nothing&item=1", 404, "Item ID not found" },
        { "/playback/play?itemid=" + albumId + "&item=5", 404, "Item ID not found" }, // no kind of item
        { "/playback/play?itemid=" + trackId + "&item=1", 404, "Item ID not found" }, // a track is no list
        { "/playback/pause?itemid=nothing", 404, "Item ID not found" },
        { "/playback/move?trackid=" + trackId + "&position=10", 401, "PlaybackSetPosition FAILED" }, // its end
        { "/playback/move?trackid=" + trackId + "&position=-1", 401, "PlaybackSetPosition FAILED" },
        { "/playback/mode?mode=99", 400, "PlaybackModeChange FAILED" },
        { "/playback/mode?mode=-1", 400, "PlaybackModeChange FAILED" },
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE (c.target);
        const auto reply = get (c.target);
        EXPECT_EQ (reply.status, c.status);
        EXPECT_EQ (reply.body, velora::test::jsonString (c.text));
        harbell::test::pumpMessageLoop (30);
        EXPECT_EQ (player->getIntParam (FP::kPlayState), playStatePlay);
        EXPECT_EQ (player->getIntParam (FP::kCurrentFile), 0);
        EXPECT_EQ ((double) player->getParam (FP::kStartSamplePosition)->getValue(), start);
        EXPECT_EQ (player->getIntParam (FP::kRepeatMode), 1);
        EXPECT_EQ (player->getIntParam (FP::kShuffleMode), 0);
    }

    const std::string carriedOut[] = { "/playback/move?trackid=" + trackId + "&position=4",
                                       "/playback/move?trackid=gone-from-the-library&position=4", // the playing track
                                       "/playback/mode?mode=3", "/playback/pause?itemid=" + trackId,
                                       "/playback/play?itemid=" + albumId + "&item=1" };
    for (const auto& target : carriedOut)
        EXPECT_EQ (get (target).body, velora::test::jsonString ("SUCCESS")) << target;
}

TEST_F (RemoteFixture, AStatusPollIsWokenByAPlayStateChange)
{
    auto* album = addAlbum ("Album", { 441000 });
    makeBridge();
    holdDevice = true;
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=0").status, 200);
    // The track is loaded and every change that brought it told (a second with nothing to tell
    // answers 304): until then a change of the load could wake the poll instead, and a play state
    // set before the player has its current track is told as not playing.
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return readParam (player, FP::kCurrentFile) == 0; }));
    int drained = 0;
    while (get ("/status", 3000).status != 304)
        ASSERT_LT (++drained, 20) << "the status poll never fell quiet";
    velora::test::PendingRequest poll (port, withPageKey ("/status"));
    ASSERT_TRUE (poll.sent());
    harbell::test::pumpMessageLoop (100);
    player->getParam (FP::kPlayState)->setValue ((int) playStatePlay);
    harbell::test::pumpMessageLoop (200);
    const auto reply = poll.finish (3000);
    ASSERT_EQ (reply.status, 200);
    const auto status = json (reply);
    const auto playback = status.at ("playback");
    ASSERT_TRUE (playback.has_field ("playbackstate"));
    EXPECT_EQ (playback.at ("playbackstate").at ("state").as_integer(), 1);
    EXPECT_EQ (playback.at ("playbackstate").at ("trackid").as_string(),
               album->getTrack (0)->m_uuid.toString().toStdString());
}

TEST_F (RemoteFixture, GetPlayStateReportsWhatIsHeardAsTheHeartbeatDoesNotWhatIsRenderedAhead)
{
    // Two tracks let through the device block by block: at the track change and at the list's end
    // the player has already moved on while the output still plays the block before.
    const std::vector<int> lengths{ 54100, 93200 };
    auto* album = addAlbum ("Album", lengths);
    makeBridge();
    ASSERT_TRUE (playBlockByBlock (album));

    const auto uuidOf = [&] (int index)
    {
        auto* track = player->getTrackList().getTrack (index);
        return track != nullptr ? track->m_uuid.toString().toStdString() : std::string();
    };
    // A track's length as the player counts it: whole seconds, in samples.
    const auto lengthOf = [&] (const std::string& uuid)
    {
        for (int t = 0; t < (int) lengths.size(); ++t)
            if (album->getTrack (t)->m_uuid.toString().toStdString() == uuid)
                return (juce::int64) 44100 * (lengths[(size_t) t] / 44100);
        return (juce::int64) -1;
    };
    int aheadOnTrack = 0, aheadOnStop = 0;
    for (int block = 1; block <= 400; ++block)
    {
        SCOPED_TRACE ("after block " + std::to_string (block));
        ++blocksAllowed;
        ASSERT_TRUE (harbell::test::pumpUntil ([&] { return captured (0).size() >= (size_t) block * 512; }));
        const auto heard = player->getHeardState();
        const int ownIndex = player->getCurrentTrackIndex();
        const int ownState = player->getPlayState();

        const auto state = json (get ("/getPlayState"));
        const auto beat = json (get ("/getHeartbeat")).at ("playState");
        // Nothing moves between the requests: the device is held.
        ASSERT_EQ (player->getHeardState().position, heard.position);
        EXPECT_EQ (state.at ("playState").as_integer(), heard.state);
        EXPECT_EQ (beat.at ("playState").as_integer(), heard.state);
        if (heard.state != playStatePlay)
        {
            if (ownState == playStateStop)
                break;
            continue;
        }
        const auto heardUuid = uuidOf (heard.index);
        EXPECT_EQ (state.at ("currentTrackUuid").as_string(), heardUuid);
        EXPECT_EQ (beat.at ("currentTrackUuid").as_string(), heardUuid);
        if (heard.index != ownIndex || ownState != playStatePlay)
        {
            // The player's own track, position and length are another track's here.
            EXPECT_EQ (state.at ("trackLength").as_integer(), lengthOf (heardUuid));
            EXPECT_EQ (state.at ("playPosition").as_integer(), heard.position / 44100);
            EXPECT_EQ (beat.at ("playPosition").as_integer(), heard.position / 44100);
            ++(ownState == playStatePlay ? aheadOnTrack : aheadOnStop);
        }
    }
    // The checks above covered the moments where the player's own state differs from the output's.
    EXPECT_GT (aheadOnTrack, 0);
    EXPECT_GT (aheadOnStop, 0);
    EXPECT_EQ (player->getPlayState(), playStateStop);
    EXPECT_EQ (json (get ("/getPlayState")).at ("playState").as_integer(), playStateStop);
}

TEST_F (RemoteFixture, ALengthIsTheCurrentTracksOwnWhileThePlayersLengthStillTellsTheTrackBefore)
{
    // The audio thread writes the player's current track, then its length: a moment comes where
    // the index is the new track's and the length the old one's (a finished list's first track
    // with the last track's length, seen on a loaded machine). The answers take the length from the
    // track the index names.
    auto* album = addAlbum ("Album", { 3 * 44100 + 100, 5 * 44100 });
    makeBridge();
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=0").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return readParam (player, FP::kCurrentFile) == 0; }));
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getCurrentTrackIndex() == 0; }));
    harbell::test::pumpMessageLoop (100);

    player->getParam (FP::kTrackLength)->setValue ((juce::int64) 5 * 44100); // the other track's
    const auto state = json (get ("/getPlayState"));
    EXPECT_EQ (state.at ("currentTrackName").as_string(), album->getTrack (0)->Title.toStdString());
    EXPECT_EQ (state.at ("trackLength").as_integer(), 3 * 44100);
    const auto beat = json (get ("/getHeartbeat")).at ("playState");
    EXPECT_EQ (beat.at ("currentTrackName").as_string(), album->getTrack (0)->Title.toStdString());
    EXPECT_EQ (beat.at ("trackLength").as_integer(), 3);
}

TEST_F (RemoteFixture, TheStatusPollFollowsWhatIsHeardAndTellsEachChangeWhenTheOutputReachesIt)
{
    // The player moves on to the next track, and ends the list, a block and the device's latency
    // before the output plays that: a client that follows only the status poll is told the track
    // and state that sound, and told the change once it sounds, with nothing else to wake it.
    auto* album = addAlbum ("Album", { 54100, 93200 });
    makeBridge();
    ASSERT_TRUE (playBlockByBlock (album));
    // The tracks in the order the player plays them.
    const std::string uuids[] = { player->getTrackList().getTrack (0)->m_uuid.toString().toStdString(),
                                  player->getTrackList().getTrack (1)->m_uuid.toString().toStdString() };

    int block = 0;
    // Lets the device play one block after the other until the condition holds.
    const auto playUntil = [&] (const std::function<bool (const CPlayedBlockLog::Heard&)>& condition)
    {
        for (int more = 0; more < 400; ++more)
        {
            ++block;
            ++blocksAllowed;
            if (! harbell::test::pumpUntil ([&] { return captured (0).size() >= (size_t) block * 512; }, 5000))
                return false;
            if (condition (player->getHeardState()))
                return true;
        }
        return false;
    };
    // What the next status poll delivers: its "playback" and "library" sections; both null when it
    // answered that nothing changed.
    struct Delivered
    {
        int status = 0;
        web::json::value playback, library;
    };
    const auto poll = [&]
    {
        // The pushes that the last block caused (parameter changes, the follower's look) are made first.
        harbell::test::pumpMessageLoop (150);
        const auto reply = get ("/status", 3000);
        Delivered d;
        d.status = reply.status;
        if (reply.status == 200)
        {
            const auto all = json (reply);
            d.playback = all.at ("playback");
            d.library = all.at ("library");
        }
        return d;
    };
    const auto stateOf = [] (const Delivered& d) { return d.playback.at ("playbackstate"); };

    const struct
    {
        const char* moment;
        std::function<bool (const CPlayedBlockLog::Heard&)> reached;
        int heardTrack;
        int state;
    } moments[] = {
        { "the player renders the second track while the first still sounds",
          [&] (const CPlayedBlockLog::Heard& h) { return h.index == 0 && player->getCurrentTrackIndex() == 1; }, 0, 1 },
        { "the output reaches the second track",
          [&] (const CPlayedBlockLog::Heard& h) { return h.index == 1 && h.state == playStatePlay; }, 1, 1 },
        { "the player has stopped at the list's end while its last block still sounds",
          [&] (const CPlayedBlockLog::Heard& h)
          { return h.state == playStatePlay && player->getPlayState() == playStateStop; },
          1, 1 },
        { "the output has played the last block",
          [&] (const CPlayedBlockLog::Heard& h) { return h.state == playStateStop; }, -1, 0 },
    };
    for (const auto& m : moments)
    {
        SCOPED_TRACE (m.moment);
        ASSERT_TRUE (playUntil (m.reached)) << "after block " << block;
        const auto heard = player->getHeardState();
        const auto d = poll();
        ASSERT_EQ (d.status, 200) << "no change was told";
        ASSERT_TRUE (d.playback.has_field ("playbackstate")) << d.playback.serialize();
        EXPECT_EQ (stateOf (d).at ("state").as_integer(), m.state);
        const int track = m.heardTrack >= 0 ? m.heardTrack : heard.index;
        if (track >= 0)
        {
            EXPECT_EQ (stateOf (d).at ("trackid").as_string(), uuids[track]);
        }
        // Whole seconds of the heard position; the last push may be up to the position step (0.3 s)
        // behind it.
        const auto elapsed = stateOf (d).at ("elapsed").as_integer();
        EXPECT_TRUE (elapsed == heard.position / 44100 || elapsed == (heard.position - 13230) / 44100)
            << elapsed << " s for a heard position of " << heard.position;
        // The track the status tells as now playing changes when the new one is heard.
        if (m.heardTrack == 1 && m.state == 1 && heard.index == player->getCurrentTrackIndex())
        {
            ASSERT_TRUE (d.library.has_field ("track")) << d.library.serialize();
            EXPECT_EQ (d.library.at ("track").at ("id").as_string(), uuids[1]);
        }
        if (m.heardTrack == 0)
        {
            EXPECT_FALSE (d.library.has_field ("track") && d.library.at ("track").at ("id").as_string() == uuids[1])
                << "the second track was told before it sounds";
        }
    }
    // Nothing more to tell once the output is at rest: the follower does not push for ever.
    harbell::test::pumpMessageLoop (300);
    poll();
    EXPECT_EQ (poll().status, 304);
}

TEST_F (RemoteFixture, ThePositionIsPushedOnceItMovesOnByMoreThanAThirdOfASecondAndAtOnceWhenItJumpsBack)
{
    auto* album = addAlbum ("Album", { 441000 });
    makeBridge();
    holdDevice = true; // the player stays where the test puts it
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album->m_uuid.toString().toStdString() + "&play=0").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return readParam (player, FP::kCurrentFile) == 0; }));
    auto& position = *player->getParam (FP::kSamplePosition);

    // Whether the position just set woke a status poll with the playback state.
    const auto pushed = [&] (double seconds)
    {
        position.setValue ((juce::int64) (seconds * 44100.0));
        harbell::test::pumpMessageLoop (50);
        const auto reply = get ("/status", 1200);
        if (reply.body.empty())
            return false;
        const auto status = json (reply);
        return status.has_field ("playback") && status.at ("playback").has_field ("playbackstate");
    };

    // A start from a known place: a move far ahead and a jump back to the start are both pushed.
    get ("/status", 3000);
    ASSERT_TRUE (pushed (5.0));
    ASSERT_TRUE (pushed (0.0));

    // Steps of a quarter second: every second one has moved on by more than 0.3 s.
    const struct
    {
        double seconds;
        bool push;
    } steps[] = { { 0.25, false },
                  { 0.5, true },
                  { 0.75, false },
                  { 1.0, true },
                  { 1.25, false },
                  // Behind the last pushed place is a jump back, pushed at once; the rule counts on from there.
                  { 0.9, true },
                  { 1.15, false },
                  { 1.25, true } };
    for (const auto& step : steps)
        EXPECT_EQ (pushed (step.seconds), step.push) << "position " << step.seconds << " s";
}

namespace
{
class RemoteLibraryPlayback : public RealLibraryFixture
{
protected:
    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        manager.setFilePlayerProcessor (player);
        auto* album = addAlbum ("Coast", { 44100, 44100, 44100 });
        for (auto& track : album->m_tracks)
            track->DiscNumber = 2;
        fileAlbum (album);
        makeLibraryBridge();
    }

    /** The playing track the status poll tells (its library section's "track"), once it names
        that id; null when a generous number of polls never did. */
    web::json::value playingTrackOfStatusPoll (const std::string& id)
    {
        for (int poll = 0; poll < 40; ++poll)
        {
            harbell::test::pumpMessageLoop (20);
            const auto reply = get ("/status", 1500);
            if (reply.status != 200 || reply.body.empty())
                continue;
            const auto status = json (reply);
            if (status.has_field ("library") && status.at ("library").has_field ("track") &&
                status.at ("library").at ("track").has_field ("id") &&
                status.at ("library").at ("track").at ("id").as_string() == id)
                return status.at ("library").at ("track");
        }
        return web::json::value::null();
    }
};
} // namespace

// A remote shows the playing track from its status poll: the track's album and artist (to open
// them), its disc and rate are the library's, as library/track answers them; and once the player
// lets its list go, the count of the list's tracks it reports follows.
TEST_F (RemoteLibraryPlayback, TheStatusPollsPlayingTrackIsTheLibrarysAndItsCountFollowsThePlayersList)
{
    const auto album = albumId ("Coast");
    const auto tracks = json (get ("/library/album?id=" + album + "&sortBy=0")).at ("tracks");
    ASSERT_EQ (tracks.size(), 3u);
    const auto first = tracks.at (0).at ("id").as_string();
    holdDevice = true;
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album + "&play=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));

    const auto playing = playingTrackOfStatusPoll (first);
    ASSERT_TRUE (playing.is_object()) << "the status poll never told the playing track";
    const auto library = json (get ("/library/track?id=" + first)).at ("track");
    for (const char* field : { "albumid", "artistid", "discNumber", "sampleRate" })
        EXPECT_EQ (playing.at (field).serialize(), library.at (field).serialize()) << field;
    EXPECT_EQ (playing.at ("albumid").as_string(), album);
    EXPECT_NE (playing.at ("artistid").as_string(), "");
    EXPECT_EQ (playing.at ("discNumber").as_integer(), 2);
    EXPECT_EQ (playing.at ("sampleRate").as_integer(), 44100);
    EXPECT_EQ (json (get ("/getPlayState")).at ("totalTracks").as_integer(), 3);

    ASSERT_EQ (get ("/setPlayState?state=0").status, 200);
    holdDevice = false;
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStateStop; }));
    player->setTrackList (nullptr, false);
    EXPECT_EQ (json (get ("/getPlayState")).at ("totalTracks").as_integer(), 0);
    EXPECT_EQ (json (get ("/getHeartbeat")).at ("playState").at ("totalTracks").as_integer(), 0);
}

// The page plays an album through setPlaybackItem, a remote through playback/play: both name the
// playing list as the album (the page's list is a copy of it). A track played at another rate
// than its file's (the output upsamples) is still listed with its file's own rate: the rate
// played is the heartbeat's deviceSampleRate.
TEST_F (RemoteLibraryPlayback, ThePlayingListIsNamedAsItsAlbumAndItsTracksKeepTheirFilesRate)
{
    const auto album = albumId ("Coast");
    const auto playingListName = [&]
    {
        harbell::test::pumpMessageLoop (50);
        return std::make_pair (json (get ("/getPlayState")).at ("currentPlaylistName").as_string(),
                               json (get ("/getHeartbeat")).at ("playState").at ("currentPlaylistName").as_string());
    };
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + album + "&play=0").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getTrackList().getNumTracks() == 3; }));
    EXPECT_EQ (playingListName(), std::make_pair (std::string ("Coast"), std::string ("Coast"))) << "setPlaybackItem";
    ASSERT_EQ (get ("/playback/play?itemid=" + album + "&item=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStatePlay; }));
    EXPECT_EQ (playingListName(), std::make_pair (std::string ("Coast"), std::string ("Coast"))) << "playback/play";
    ASSERT_EQ (get ("/setPlayState?state=0").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getIntParam (FP::kPlayState) == playStateStop; }));

    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        for (auto& track : player->getTrackList().m_tracks)
            track->setPlaybackRate (176400);
    }
    const auto nowPlaying = json (get ("/getNowPlaying"));
    ASSERT_EQ (nowPlaying.size(), 3u);
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ (nowPlaying.at (t).at ("sampleRate").as_integer(), 44100) << "track " << t;
}
