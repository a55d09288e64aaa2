// Playback hand-overs under concurrent requests, over the REST service with the program's real
// library and the real player on the virtual device: two clients asking for playback items at
// once (each hand-over stops the read threads, which may be in the middle of a file, and trades
// the player's tracks), and playback items beside a scan filing tracks and readers of the player's
// state (each hand-over's temporary lists are freed on the request thread while the message
// thread delivers change messages). Made for the AddressSanitizer build, where a track freed under
// a read thread or a change message delivered for a freed value is reported at once; in any
// build the requests are all answered and the player ends with one whole album.

#include "HarbellTestSupport.h"
#include "RealLibraryFixture.h"

#include <chrono>
#include <string>
#include <thread>

using namespace remotetest;

namespace
{
/** How long each storm lasts: long enough for many hand-overs in the middle of reading a file. */
constexpr int kStormMs = 8000;
using Client = ClientThread;
} // namespace

class RemotePlaybackStress : public RealLibraryFixture
{
protected:
    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        manager.setFilePlayerProcessor (player);
        // Tracks of a few seconds, so that a read thread is often in the middle of one.
        fileAlbum (addAlbum ("North", { 132300, 132300, 132300 }));
        fileAlbum (addAlbum ("South", { 176400, 88200 }));
        makeLibraryBridge();
    }

    /** Runs body(round) on a thread of its own until the storm ends, at least once however late a
        loaded machine starts the thread. */
    void start (Client& client, std::function<std::string (int)> body)
    {
        RealLibraryFixture::start (
            client, [this] (int round) { return round == 0 || ! stormOver(); }, std::move (body));
    }

    bool stormOver() const { return std::chrono::steady_clock::now() >= stormEnd; }

    /** Pumps the message loop (as the program's message thread) until every client is done. */
    void weather (std::initializer_list<Client*> clients)
    {
        const bool ended = harbell::test::pumpUntil (
            [&]
            {
                for (auto* c : clients)
                    if (! c->finished)
                        return false;
                return true;
            },
            kStormMs + 60000);
        for (auto* c : clients)
        {
            if (! ended && ! c->finished)
                ADD_FAILURE() << c->name << " never finished (" << c->rounds.load() << " rounds)";
            if (c->thread.joinable())
                c->thread.join();
            EXPECT_EQ (c->failure, "") << c->name;
            EXPECT_GT (c->rounds.load(), 0) << c->name;
        }
    }

    /** After the storm the player holds one whole album, and plays it when asked. */
    void expectOneWholeAlbum (const std::string& id, int tracks)
    {
        ASSERT_EQ (get ("/setPlaybackItem?uuid=" + id + "&play=1").status, 200);
        ASSERT_TRUE (harbell::test::pumpUntil (
            [&]
            {
                const CRankedLock::ScopedLockType lock (player->getLock());
                return player->getTrackList().getNumTracks() == tracks &&
                       player->getIntParam (FP::kTotalTracks) == tracks;
            }));
        EXPECT_EQ (json (get ("/getNowPlaying")).size(), (size_t) tracks);
    }

    std::chrono::steady_clock::time_point stormEnd;
};

TEST_F (RemotePlaybackStress, TwoClientsAskingForPlaybackItemsAtOnce)
{
    const auto north = albumId ("North"), south = albumId ("South");
    stormEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds (kStormMs);
    Client clients[2];
    for (int c = 0; c < 2; ++c)
    {
        clients[c].name = "client " + std::to_string (c);
        start (clients[c],
               [&, c] (int round)
               {
                   // Each client switches between the albums, the two out of step, playing or not.
                   const auto& album = (round + c) % 2 == 0 ? north : south;
                   return expect ("/setPlaybackItem?uuid=" + album + "&play=" + (round % 3 == 0 ? "0" : "1"), { 200 });
               });
    }
    weather ({ &clients[0], &clients[1] });
    expectOneWholeAlbum (south, 2);
}

TEST_F (RemotePlaybackStress, PlaybackItemsBesideAScanAndReaders)
{
    const auto north = albumId ("North"), south = albumId ("South");
    const auto firstTrack = json (get ("/getLocalLibrary?id=40&index=0&count=1")).at ("tracks").at (0).at ("id");
    stormEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds (kStormMs);
    Client playback, readers[2], scan;
    playback.name = "playback items";
    readers[0].name = "play state";
    readers[1].name = "now playing and heartbeat";
    scan.name = "scan";
    start (playback,
           [&] (int round)
           {
               switch (round % 3)
               {
                   case 0:
                       return expect ("/setPlaybackItem?uuid=" + north + "&play=1", { 200 });
                   case 1:
                       return expect ("/setPlaybackItem?uuid=" + firstTrack.as_string() + "&play=1&parentuuid=" + south,
                                      { 200 });
                   default:
                       return expect ("/setPlaybackItem?uuid=" + south + "&play=0&sortBy=2", { 200 });
               }
           });
    start (readers[0], [&] (int) { return expect ("/getPlayState", { 200 }); });
    start (readers[1],
           [&] (int round) { return expect (round % 2 == 0 ? "/getNowPlaying" : "/getHeartbeat", { 200 }); });
    start (scan,
           [&] (int round) -> std::string
           {
               // What a scan does: files the tracks it read into the library, which tells the
               // bridge and the pages of the change.
               CTrackList batch;
               auto t = std::make_shared<CTrack>();
               t->Title = "Scanned " + juce::String (round);
               t->Artist = "Cinder Road";
               t->Album = "Wind Shear";
               t->TrackIndex = round + 1;
               const auto file = folder.getChildFile ("scanned" + juce::String (round) + ".wav");
               file.replaceWithText ("scanned");
               t->File = file.getFullPathName();
               batch.m_tracks.push_back (t);
               manager.insertTracksIntoLocalMusic (&batch);
               return expect ("/getLocalLibrary?id=40&index=0&count=20&sortBy=1", { 200 });
           });
    weather ({ &playback, &readers[0], &readers[1], &scan });
    harbell::test::pumpMessageLoop (200); // the change messages still on their way are delivered
    expectOneWholeAlbum (north, 3);
}
