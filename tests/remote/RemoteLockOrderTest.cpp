// The bridge's answers that read the player's list under the player's lock and the pictures under
// the library's tree lock (the current track, the play-next list) run while the library is edited
// and playback moves between tracks and albums, all at once from several threads: every thread
// ends its rounds (no lock is ever waited for in the opposite order), and afterwards the answers
// still agree with the player.

#include "HarbellTestSupport.h"
#include "RealLibraryFixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace remotetest;

namespace
{
constexpr int kRounds = 60;
constexpr int kDeadlineMs = 120000;
} // namespace

class RemoteLockOrder : public RealLibraryFixture
{
protected:
    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        manager.setFilePlayerProcessor (player);
        fileAlbum (addAlbum ("First Light", { 22050, 22050, 22050 }));
        // Long tracks, so the current one stays while the answers are compared at the end.
        fileAlbum (addAlbum ("Second Wind", { 441000, 441000 }));
        makeLibraryBridge();
    }

    /** Runs body(round) kRounds times on a thread of its own. */
    static void start (ClientThread& worker, std::function<std::string (int)> body)
    {
        RealLibraryFixture::start (
            worker, [] (int round) { return round < kRounds; }, std::move (body));
    }
};

TEST_F (RemoteLockOrder, PlayerListAnswersRunBesideLibraryEditsAndPlaybackChanges)
{
    const auto first = albumId ("First Light"), second = albumId ("Second Wind");
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + first + "&play=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return player->getTrackList().getNumTracks() == 3; }));

    ClientThread readers[2], playback, editor, filer;
    readers[0].name = "current track";
    readers[1].name = "play-next list";
    playback.name = "playback";
    editor.name = "playlist edits";
    filer.name = "filing";
    std::string held;
    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        held = player->getTrackList().getTrack (0)->m_uuid.toString().toStdString();
    }
    start (readers[0], [&] (int) { return expect ("/library/track?id=" + held, { 200 }); });
    start (readers[1], [&] (int) { return expect ("/library/playnext", { 200 }); });
    start (playback,
           [&] (int round) -> std::string
           {
               switch (round % 4)
               {
                   case 0:
                       return expect ("/playback/next", { 200 });
                   case 1:
                       return expect ("/setPlaybackItem?uuid=" + (round % 8 == 1 ? second : first) + "&play=1",
                                      { 200 });
                   case 2:
                       return expect ("/playback/previous", { 200 });
                   default:
                       return expect ("/setPlayState?state=2", { 200 });
               }
           });
    start (editor,
           [&] (int round) -> std::string
           {
               const auto created = velora::test::httpRequest (
                   port, "GET", withPageKey ("/createPlaylist?name=List%20" + std::to_string (round)), {}, {}, {},
                   20000);
               if (created.status != 200)
                   return "createPlaylist answered " + std::to_string (created.status);
               const auto id = json (created).at (0).at ("id").as_string();
               for (const auto& target :
                    { "/addItemToPlaylist?playlistUuid=" + id + "&itemUuid=" + first,
                      "/library/setPlaylistInfo?id=" + id + "&name=Renamed", "/deletePlaylist?uuid=" + id })
                   if (auto error = expect (target, { 200 }); ! error.empty())
                       return error;
               return {};
           });
    start (filer,
           [&] (int round) -> std::string
           {
               // The library's own edits, from a thread that is not a request: new tracks filed and
               // the list of all tracks read under the tree lock.
               CTrackList batch;
               auto t = std::make_shared<CTrack>();
               t->Title = "Filed " + juce::String (round);
               t->Artist = "Cinder Road";
               t->Album = "Wind Shear";
               t->TrackIndex = round + 1;
               const auto file = folder.getChildFile ("filed" + juce::String (round) + ".wav");
               file.replaceWithText ("filed");
               t->File = file.getFullPathName();
               batch.m_tracks.push_back (t);
               manager.insertTracksIntoLocalMusic (&batch);
               size_t count = 0;
               manager.withTree ([&] { count = manager.findTrackListByPlaylistId (40)->m_tracks.size(); });
               return count >= (size_t) (5 + round + 1) ? std::string() : "a filed track is missing";
           });

    ClientThread* all[] = { &readers[0], &readers[1], &playback, &editor, &filer };
    auto allFinished = [&]
    {
        for (auto* w : all)
            if (! w->finished)
                return false;
        return true;
    };
    // A lock waited for in the opposite order stalls the threads for good, the message thread
    // (this one) perhaps among them: a watchdog of its own says which ones stalled and stops the run.
    std::atomic<bool> done{ false };
    std::thread watchdog (
        [&]
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (kDeadlineMs);
            while (! done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            if (done)
                return;
            for (auto* w : all)
                if (! w->finished)
                    std::fprintf (stderr, "stalled: %s after %d rounds\n", w->name.c_str(), w->rounds.load());
            std::fprintf (stderr, "threads stalled (lock order)\n");
            std::fflush (stderr);
            std::abort();
        });
    harbell::test::pumpUntil (allFinished, kDeadlineMs * 2);
    done = true;
    watchdog.join();
    for (auto* w : all)
    {
        w->thread.join();
        EXPECT_EQ (w->failure, "") << w->name;
        EXPECT_EQ (w->rounds.load(), kRounds) << w->name;
    }

    // After the storm the answers are the player's: the current track and the whole play-next list.
    ASSERT_EQ (get ("/setPlaybackItem?uuid=" + second + "&play=1").status, 200);
    ASSERT_TRUE (harbell::test::pumpUntil (
        [&]
        {
            const CRankedLock::ScopedLockType lock (player->getLock());
            return player->getTrackList().getNumTracks() == 2; // the second album's two tracks
        }));
    juce::String playing, playingId;
    std::vector<std::string> listed;
    {
        const CRankedLock::ScopedLockType lock (player->getLock());
        auto& list = player->getTrackList();
        if (auto* track = list.getTrack (player->getIntParam (FP::kCurrentFile)))
        {
            playing = track->getTitle();
            playingId = track->m_uuid.toString();
        }
        for (int i = 0; i < list.getNumTracks(); ++i)
            listed.push_back (list.getTrack (i)->getTitle().toStdString());
    }
    ASSERT_FALSE (playing.isEmpty());
    // Asked without a paired remote's token, the play-next list is the answer itself.
    const auto next = json (get ("/library/playnext"));
    ASSERT_TRUE (next.is_object() && next.has_field (utility::conversions::to_string_t ("playnext")))
        << next.serialize();
    EXPECT_EQ (names (next.at ("playnext")), listed);
    const auto section = json (get ("/library/track?id=" + playingId.toStdString()));
    EXPECT_EQ (section.at ("track").at ("name").as_string(), playing.toStdString());

    // Nothing the edits made was lost or left behind.
    EXPECT_EQ (json (get ("/getLocalLibrary?id=40&index=0&count=100")).at ("tracks").as_array().size(),
               (size_t) (5 + kRounds));
    EXPECT_EQ (json (get ("/getLocalLibrary?id=44&index=0&count=100")).at ("tracks").as_array().size(), 0u);
}
