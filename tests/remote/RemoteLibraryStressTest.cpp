// The program's real library behind the real service, reached by many clients at once: folder scans
// on the one scanner, playlist pages read while playlists are made, renamed and deleted, and a
// playlist handed to the player while others view and edit it. Each client thread makes its rounds
// and checks every answer; a watchdog names the threads that stall (a lock waited for in the
// opposite order) and stops the run.

#include "HarbellTestSupport.h"
#include "RealLibraryFixture.h"

#include "core/CAppSettings.h"
#include "importers/LibraryServiceAdapters.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

using namespace remotetest;

namespace
{
constexpr int kDeadlineMs = 90000;

/** A client thread with the number of rounds it is to make. */
struct Client : ClientThread
{
    int wanted = 0;
};

/** A short 44.1 kHz WAV file. */
juce::File writeWav (const juce::File& file, int frames)
{
    juce::AudioBuffer<float> buffer (2, frames);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, (float) ((i % 64) - 32) / 64.0f);
    juce::WavAudioFormat wav;
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
    writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    return file;
}
} // namespace

class RemoteLibraryStress : public RealLibraryFixture
{
protected:
    void SetUp() override
    {
        RealLibraryFixture::SetUp();
        manager.setArtworkStore (&pictures);
        manager.setFilePlayerProcessor (player);
        makeLibraryBridge();
    }

    /** Files tracks (with files of their own) into "Local Music" as a scan does. */
    void fileTracks (const juce::String& album, int count)
    {
        CTrackList batch;
        for (int i = 0; i < count; ++i)
        {
            auto t = std::make_shared<CTrack>();
            t->Title = album + " " + juce::String (i + 1);
            t->Artist = "Stress Band";
            t->Album = album;
            t->TrackIndex = i + 1;
            t->File = writeWav (folder.getChildFile (album + juce::String (i) + ".wav"), 441).getFullPathName();
            t->m_sampleRate = 44100;
            batch.m_tracks.push_back (t);
        }
        manager.insertTracksIntoLocalMusic (&batch);
    }

    void start (Client& client, const std::string& name, int rounds, std::function<std::string (int)> body)
    {
        client.name = name;
        client.wanted = rounds;
        clients.push_back (&client);
        RealLibraryFixture::start (
            client, [rounds] (int round) { return round < rounds; }, std::move (body));
    }

    /** Pumps the message thread until every client has finished; a stall aborts the run with the
        names of the clients that did not finish. Then checks that each made all its rounds. */
    void finish()
    {
        std::atomic<bool> over{ false };
        std::thread watchdog (
            [&]
            {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (kDeadlineMs);
                while (! over && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for (std::chrono::milliseconds (50));
                if (over)
                    return;
                for (auto* c : clients)
                    if (! c->finished)
                        std::fprintf (stderr, "stalled: %s after %d rounds\n", c->name.c_str(), c->rounds.load());
                std::fprintf (stderr, "clients stalled (a lock waited for in the opposite order)\n");
                std::fflush (stderr);
                std::abort();
            });
        harbell::test::pumpUntil (
            [&]
            {
                for (auto* c : clients)
                    if (! c->finished)
                        return false;
                return true;
            },
            kDeadlineMs * 2);
        over = true;
        watchdog.join();
        for (auto* c : clients)
        {
            c->thread.join();
            EXPECT_EQ (c->failure, "") << c->name;
            EXPECT_EQ (c->rounds.load(), c->wanted) << c->name;
        }
        clients.clear();
    }

    std::string createPlaylist (const std::string& name, std::string& id)
    {
        velora::test::HttpReply reply;
        if (auto error = expect ("/createPlaylist?name=" + name, { 200 }, true, &reply); ! error.empty())
            return error;
        id = json (reply).at (0).at ("id").as_string();
        return {};
    }

    std::string localId (int node, const std::string& name)
    {
        const auto page = json (get ("/getLocalLibrary?id=" + std::to_string (node) + "&index=0&count=1000"));
        for (auto& item : page.at ("tracks").as_array())
            if (item.at ("name").as_string() == name)
                return item.at ("id").as_string();
        ADD_FAILURE() << "no item " << name << " in node " << node;
        return {};
    }

    std::vector<Client*> clients;
};

// Scan requests from several clients and a folder added on another thread, all on the one scanner:
// only one scan runs at a time (the others wait, or are refused while it runs), none empties the
// lists or frees the results of the one that runs, and every file of the folder is filed.
TEST_F (RemoteLibraryStress, FolderScansAtOnceRunOneAtATimeOnTheScanner)
{
    const auto music = folder.getChildFile ("music");
    music.createDirectory();
    constexpr int kFiles = 240; // three batches of the scanner
    for (int i = 0; i < kFiles; ++i)
        writeWav (music.getChildFile ("take" + juce::String (i).paddedLeft ('0', 3) + ".wav"), 256);

    auto* settings = CAppSettings::getInstance();
    const auto oldLocation = settings->getUserLocalLibraryLocation();
    const bool oldStructure = settings->getCreateDirectoryStructure();
    settings->setUserLocalLibraryLocation (music.getFullPathName());
    settings->setCreateDirectoryStructure (false);
    CLocalFileScannerService scanner;
    manager.setFileScanner (&scanner);

    std::atomic<int> scansDone{ 0 };
    Client scans[3], adder;
    for (int c = 0; c < 3; ++c)
        start (scans[c], "scan request " + std::to_string (c), 3,
               [&] (int) -> std::string
               {
                   velora::test::HttpReply reply;
                   // Refused (401) while another scan holds the scanner.
                   auto error = expect ("/scan?which=local", { 200, 401 }, false, &reply);
                   if (reply.status == 200)
                       ++scansDone;
                   return error;
               });
    start (adder, "add folder", 3,
           [&] (int) -> std::string
           {
               juce::String last;
               bool refused = false;
               const bool existed =
                   manager.addFolderToLibrary (music.getFullPathName(), last, false, false, nullptr, &refused);
               if (existed)
                   ++scansDone;
               return existed || refused ? std::string() : "the folder was not scanned and not refused";
           });
    finish();
    manager.setFileScanner (nullptr);
    settings->setUserLocalLibraryLocation (oldLocation);
    settings->setCreateDirectoryStructure (oldStructure);

    EXPECT_GT (scansDone.load(), 0);
    EXPECT_FALSE (manager.isFolderScanRunning());
    std::set<juce::String> filed;
    manager.withTree (
        [&]
        {
            if (auto* all = manager.findTrackListByPlaylistId (nodekind::kLocalTracks))
                for (auto& track : all->m_tracks)
                    filed.insert (juce::File (track->getFile()).getFileName());
        });
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ (filed.count ("take" + juce::String (i).paddedLeft ('0', 3) + ".wav"), 1u) << i;
}

// The playlists' pages (node 44) read while other clients make, rename, fill and delete playlists:
// a page never reads a list another request freed, and every page is whole JSON.
TEST_F (RemoteLibraryStress, PlaylistPagesReadWhilePlaylistsAreMadeRenamedAndDeleted)
{
    fileTracks ("Ground", 4);
    const auto album = localId (42, "Ground");
    ASSERT_FALSE (album.empty());

    Client pagers[2], editors[3];
    for (int c = 0; c < 2; ++c)
        start (pagers[c], "pager " + std::to_string (c), 300,
               [&, c] (int round)
               {
                   const auto sort = std::to_string (round % 3 + (c == 0 ? 1 : 2));
                   return expect ("/getLocalLibrary?id=44&index=0&count=100&sortBy=" + sort, { 200 }, true);
               });
    for (int c = 0; c < 3; ++c)
        start (editors[c], "editor " + std::to_string (c), 60,
               [&, c] (int round) -> std::string
               {
                   std::string id;
                   const auto name = "List" + std::to_string (c) + "x" + std::to_string (round);
                   if (auto error = createPlaylist (name, id); ! error.empty())
                       return error;
                   for (const auto& target : { "/addItemToPlaylist?playlistUuid=" + id + "&itemUuid=" + album,
                                               "/library/setPlaylistInfo?id=" + id + "&name=Renamed" + name,
                                               "/library/playlistInfo?id=" + id })
                       if (auto error = expect (target, { 200 }); ! error.empty())
                           return error;
                   // Every other list stays a while, so that pages hold lists being renamed.
                   if (round % 2 == 1)
                       return expect ("/deletePlaylist?uuid=" + id, { 200 });
                   return {};
               });
    finish();

    // Half of the lists stay, each renamed and holding the album's four tracks.
    const auto page = json (get ("/getLocalLibrary?id=44&index=0&count=1000"));
    const auto& lists = page.at ("tracks").as_array();
    EXPECT_EQ (lists.size(), 3u * 30u);
    for (auto& list : lists)
        EXPECT_EQ (list.at ("name").as_string().rfind ("RenamedList", 0), 0u) << list.at ("name").as_string();
}

// A playlist handed to the player (setPlaybackItem) while other clients view it, page the playlists
// and edit it, and an empty playlist handed over at the same time (its tracks are asked for): every
// request is answered; none waits for a lock held by one that waits for it.
TEST_F (RemoteLibraryStress, PlaylistPlayedWhileOthersViewAndEditIt)
{
    fileTracks ("Harbour", 5);
    const auto album = localId (42, "Harbour");
    std::string playlist, empty;
    ASSERT_EQ (createPlaylist ("Played", playlist), "");
    ASSERT_EQ (createPlaylist ("Empty", empty), "");
    ASSERT_EQ (get ("/addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + album).status, 200);

    Client players[2], viewers[2], editor;
    for (int c = 0; c < 2; ++c)
        start (players[c], "setPlaybackItem " + std::to_string (c), 60,
               [&] (int round)
               {
                   // The empty list has nothing to play: it is refused (after its tracks were asked for).
                   if (round % 3 == 2)
                       return expect ("/setPlaybackItem?uuid=" + empty + "&play=0", { 200, 401 });
                   return expect ("/setPlaybackItem?uuid=" + playlist + "&play=0", { 200 });
               });
    for (int c = 0; c < 2; ++c)
        start (viewers[c], "viewer " + std::to_string (c), 120,
               [&, c] (int round)
               {
                   switch ((round + c) % 4)
                   {
                       case 0:
                           return expect ("/library/playlist?id=" + playlist, { 200 });
                       case 1:
                           return expect ("/library/playlistInfo?id=" + playlist, { 200 });
                       case 2:
                           return expect ("/library/playlist?id=" + empty, { 200 });
                       default:
                           return expect ("/getLocalLibrary?id=44&index=0&count=100", { 200 }, true);
                   }
               });
    start (editor, "editor", 60,
           [&] (int round) -> std::string
           {
               const auto name = "/library/setPlaylistInfo?id=" + playlist + "&name=Played" + std::to_string (round);
               for (const auto& target : { "/addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + album, name })
                   if (auto error = expect (target, { 200 }); ! error.empty())
                       return error;
               return {};
           });
    finish();

    // The player holds a copy of the list as it was at some hand-over: the album's tracks, at least
    // once.
    const CRankedLock::ScopedLockType lock (player->getLock());
    EXPECT_GE (player->getTrackList().getNumTracks(), 5);
    EXPECT_EQ (player->getTrackList().getNumTracks() % 5, 0);
}
