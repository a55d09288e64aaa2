// The music library as a user meets it across runs: what they add and edit is in the cache file a
// few seconds later (a crash loses nothing older), the save command's answer is the truth, the
// quit ends in bounded time even when the display went away first, and a rescan or a search gives
// what the files say. harbell is started by the run command with a temporary HOME holding
// generated music, driven over REST only, and killed with SIGKILL where a crash is meant.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

using namespace harbell::e2e;

namespace
{
bool runTool (const juce::StringArray& arguments)
{
    juce::ChildProcess tool;
    if (! tool.start (arguments, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    const auto output = tool.readAllProcessOutput();
    const bool ok = tool.waitForProcessToFinish (60000) && tool.getExitCode() == 0;
    if (! ok)
        ADD_FAILURE() << arguments.joinIntoString (" ") << "\n" << output;
    return ok;
}

struct Song
{
    juce::String file, title, artist, album;
    int track = 1, disc = 0;       // disc 0: no disc tag
    juce::String albumArtist = {}; // tagged as the album artist when not empty
    bool compilation = false;      // MP3 only: the TCMP frame
};

/** Writes a two-second tone with the song's tags: FLAC through sox and metaflac, MP3 through lame. */
bool writeSong (const juce::File& folder, const Song& s)
{
    folder.createDirectory();
    const auto target = folder.getChildFile (s.file);
    if (target.hasFileExtension ("flac"))
    {
        if (! runTool ({ "sox", "-q", "-n", "-r", "44100", "-b", "16", "-c", "2", target.getFullPathName(), "synth",
                         "2", "sine", "440" }))
            return false;
        juce::StringArray tags{ "metaflac", "--set-tag=TITLE=" + s.title, "--set-tag=ARTIST=" + s.artist,
                                "--set-tag=ALBUM=" + s.album, "--set-tag=TRACKNUMBER=" + juce::String (s.track) };
        if (s.disc > 0)
            tags.add ("--set-tag=DISCNUMBER=" + juce::String (s.disc));
        if (s.albumArtist.isNotEmpty())
            tags.add ("--set-tag=ALBUMARTIST=" + s.albumArtist);
        tags.add (target.getFullPathName());
        return runTool (tags);
    }
    const auto wav = folder.getChildFile (s.file + ".wav");
    if (! runTool ({ "sox", "-q", "-n", "-r", "44100", "-b", "16", "-c", "2", wav.getFullPathName(), "synth", "2",
                     "sine", "440" }))
        return false;
    juce::StringArray lame{ "lame",   "--quiet", "-b",    "128",  "--id3v2-only",        "--tt", s.title, "--ta",
                            s.artist, "--tl",    s.album, "--tn", juce::String (s.track) };
    auto frame = [&] (const juce::String& text)
    {
        lame.add ("--tv");
        lame.add (text);
    };
    if (s.disc > 0)
        frame ("TPOS=" + juce::String (s.disc));
    if (s.albumArtist.isNotEmpty())
        frame ("TPE2=" + s.albumArtist);
    if (s.compilation)
        frame ("TCMP=1");
    lame.add (wav.getFullPathName());
    lame.add (target.getFullPathName());
    const bool ok = runTool (lame);
    wav.deleteFile();
    return ok;
}

/** harbell under the run command, up and answering; everything it started is killed when the
    object goes. */
/** The run command's log of an earlier run of the same HOME goes first: its lines must not be
    taken for this run's. */
juce::File withoutOldLog (const juce::File& home)
{
    home.getChildFile ("run.log").deleteFile();
    return home;
}

struct Harbell : RunningHarbell
{
    explicit Harbell (const juce::File& home) : RunningHarbell (withoutOldLog (home), ReadyWhen::startUpComplete) {}

    juce::var json (const juce::String& route) const { return juce::JSON::parse (get (route).second); }

    /** A crash: the program gets no chance to save. */
    void kill9()
    {
        ::kill (harbell, SIGKILL);
        waitForGroupToEnd (run.pid, 30000);
        killGroup (run.pid);
        int status = 0;
        ::waitpid (run.pid, &status, WNOHANG);
    }
};

/** The items of a local node (40 tracks, 41 artists, 42 albums, 44 playlists). */
juce::Array<juce::var> localItems (const Harbell& h, int node, const juce::String& sortBy = "0")
{
    const auto page = h.json ("getLocalLibrary?id=" + juce::String (node) + "&index=0&count=200&sortBy=" + sortBy);
    if (auto* items = page["tracks"].getArray())
        return *items;
    return {};
}

juce::StringArray namesOf (const juce::Array<juce::var>& items)
{
    juce::StringArray names;
    for (auto& item : items)
        names.add (item["name"].toString());
    return names;
}

juce::String idOf (const juce::Array<juce::var>& items, const juce::String& name)
{
    for (auto& item : items)
        if (item["name"].toString() == name)
            return item["id"].toString();
    return {};
}

juce::StringArray tracksOfList (const Harbell& h, const juce::String& id)
{
    const auto list = h.json ("library/album?id=" + id + "&sortBy=0");
    juce::StringArray names;
    if (auto* tracks = list["tracks"].getArray())
        for (auto& t : *tracks)
            names.add (t["name"].toString());
    return names;
}

bool pollUntil (const std::function<bool()>& done, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 250)
    {
        if (done())
            return true;
        juce::Thread::sleep (250);
    }
    return done();
}

juce::String percentEncoded (const juce::String& text)
{
    return juce::URL::addEscapeChars (text, true);
}

/** True once the library's cache file holds every one of the texts: the background saver has
    written the change (it saves once the library has been quiet for a moment; how soon is not
    what is checked, a loaded machine only delays it). */
bool cacheHolds (const juce::File& home, const juce::StringArray& texts)
{
    const auto cache = home.getChildFile (".config/Harbell/Harbell Playlists/TavoPlaylists.xml").loadFileAsString();
    for (const auto& text : texts)
        if (! cache.contains (text))
            return false;
    return true;
}
} // namespace

// A folder added from the page, then a playlist made, filled and renamed in a run that loaded the
// library from its cache: each survives a crash once the background saver has written it. The
// save command writes before it answers, so a crash right after its answer loses nothing either.
TEST (LibraryPersistence, AdditionsAndPlaylistEditsSurviveACrash)
{
    const auto home = harbell::test::makeTempFolder ("home-persist");
    const auto music = home.getChildFile ("Music");
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE (writeSong (music, { "song" + juce::String (i) + ".flac", "Light " + juce::String (i), "Tide Pool",
                                         "Harbour Lights", i }));

    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        // "Add to Library" with the folder chooser answered unattended: the user's music folder.
        EXPECT_EQ (h.get ("addToLibrary?id=0").first, 200);
        EXPECT_TRUE (pollUntil ([&] { return localItems (h, 40).size() == 4; }, 120000))
            << namesOf (localItems (h, 40)).joinIntoString (",");
        EXPECT_TRUE (pollUntil (
            [&] {
                return cacheHolds (home, { "Light 1", "Light 2", "Light 3", "Light 4" });
            },
            120000))
            << "the saver never wrote the added folder";
        h.kill9();
    }

    juce::StringArray tracks;
    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        const auto items = localItems (h, 40);
        ASSERT_EQ (items.size(), 4) << "the added folder was lost";
        const auto created = h.json ("createPlaylist?name=My%20List");
        ASSERT_TRUE (created.isArray() && created.size() == 1) << juce::JSON::toString (created);
        const auto playlist = created[0]["id"].toString();
        ASSERT_TRUE (playlist.isNotEmpty()) << juce::JSON::toString (created);
        for (auto& item : items)
        {
            tracks.add (item["name"].toString());
            EXPECT_EQ (
                h.get ("addItemToPlaylist?playlistUuid=" + playlist + "&itemUuid=" + item["id"].toString()).first, 200);
        }
        EXPECT_EQ (h.get ("library/setPlaylistInfo?id=" + playlist + "&name=Road%20Trip").first, 200);
        EXPECT_EQ (namesOf (localItems (h, 44)), juce::StringArray ("Road Trip"));
        EXPECT_TRUE (pollUntil ([&] { return cacheHolds (home, { "Road Trip" }); }, 120000))
            << "the saver never wrote the playlist";
        h.kill9();
    }

    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        const auto playlists = localItems (h, 44);
        ASSERT_EQ (namesOf (playlists), juce::StringArray ("Road Trip")) << "the playlist edits were lost";
        EXPECT_EQ ((int) playlists[0]["trackcount"], 4);
        const auto playlist = playlists[0]["id"].toString();
        EXPECT_EQ (tracksOfList (h, playlist), tracks);

        // The last track to the front, then the save command; the crash follows its answer at once.
        const auto list = h.json ("library/album?id=" + playlist + "&sortBy=0");
        const auto* listed = list["tracks"].getArray();
        ASSERT_TRUE (listed != nullptr && listed->size() == 4) << juce::JSON::toString (list);
        const auto last = listed->getReference (3)["id"].toString();
        EXPECT_EQ (h.get ("moveItemInPlaylist?playlistUuid=" + playlist + "&itemUuid=" + last + "&toPosition=0").first,
                   200);
        const auto saved = h.get ("save");
        EXPECT_EQ (saved.first, 200) << saved.second;
        h.kill9();
    }

    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        const auto playlists = localItems (h, 44);
        ASSERT_EQ (playlists.size(), 1);
        EXPECT_EQ (tracksOfList (h, playlists[0]["id"].toString()),
                   juce::StringArray (tracks[3], tracks[0], tracks[1], tracks[2]));
        const int status = stopRunCommand (h.run);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << h.run.log.loadFileAsString();
    }
}

// Adding a folder that is not there says which and why (not "Complete"), and a later addition
// that works leaves no trace of it. Then Ctrl+C in the terminal, which ends the run command, the
// virtual display and harbell together, with unsaved changes: the quit ends within a bounded time
// and the changes are in the cache file.
TEST (LibraryPersistence, MissingFolderIsToldAndCtrlCQuitsInTimeWithTheSave)
{
    const auto home = harbell::test::makeTempFolder ("home-quit");
    const auto music = home.getChildFile ("Music");
    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        GroupKiller killer{ h.run.pid };

        EXPECT_EQ (h.get ("addToLibrary?id=0").first, 200);
        juce::String message;
        EXPECT_TRUE (pollUntil (
            [&]
            {
                message = h.json ("scanGetProgress")["message"].toString();
                return message.contains ("does not exist");
            },
            30000))
            << message;
        EXPECT_TRUE (message.contains (music.getFullPathName())) << message;
        EXPECT_NE (h.json ("scanGetProgress")["message"].toString(), "Complete");

        ASSERT_TRUE (writeSong (music, { "one.flac", "One", "Solo Act", "First", 1 }));
        EXPECT_EQ (h.get ("addToLibrary?id=0").first, 200);
        EXPECT_TRUE (pollUntil ([&] { return localItems (h, 40).size() == 1; }, 60000));
        EXPECT_TRUE (
            pollUntil ([&] { return ! h.json ("scanGetProgress")["message"].toString().contains ("exist"); }, 30000));

        // Unsaved changes (a new playlist, a renamed list), then Ctrl+C to the whole group at once.
        const auto created = h.json ("createPlaylist?name=Before%20Quit");
        ASSERT_TRUE (created.isArray() && created.size() == 1) << juce::JSON::toString (created);
        const auto playlist = created[0]["id"].toString();
        ASSERT_TRUE (playlist.isNotEmpty());
        EXPECT_EQ (h.get ("library/setPlaylistInfo?id=" + playlist + "&info=kept").first, 200);
        ::kill (-h.run.pid, SIGINT);
        // The ceiling is for a program that never ends after Ctrl+C, far above a loaded quit.
        EXPECT_TRUE (waitForGroupToEnd (h.run.pid, 90000)) << "harbell did not end after Ctrl+C\n"
                                                           << h.run.log.loadFileAsString();
        int status = 0;
        ::waitpid (h.run.pid, &status, WNOHANG);
    }
    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        EXPECT_EQ (namesOf (localItems (h, 44)), juce::StringArray ("Before Quit"));
        EXPECT_EQ (localItems (h, 40).size(), 1);
    }
}

// Playlists being made over REST while the user quits, by the verb (createPlaylist) and by the
// library route's event (library/playlist/create), one after the other without a break, the signal
// coming 0, 5, 20 or 50 ms after the sender is under way: every request answered as done is there
// after a new start, and every other one was refused in words ("quitting", or a failure) or met a
// closed service. Which side of the quit a request lands on is the machine's business; the verdict
// holds either way. Each new start is the next round's program.
TEST (LibraryPersistence, EveryPlaylistAnsweredAsMadeAtTheQuitIsThereAfterANewStart)
{
    struct Sent
    {
        juce::String name;
        int status = 0;
        juce::String body;
    };
    const auto home = harbell::test::makeTempFolder ("home-quit-in-flight");
    auto h = std::make_unique<Harbell> (home);
    juce::StringArray made;
    int refused = 0, unanswered = 0;
    for (const int offsetMs : { 0, 5, 20, 50 })
    {
        SCOPED_TRACE ("signal " + std::to_string (offsetMs) + " ms after the sender began");
        ASSERT_TRUE (h->failure.empty()) << h->failure;
        std::mutex sentLock;
        std::vector<Sent> sent;
        const int port = h->port;
        std::thread sender (
            [&]
            {
                for (int i = 0;; ++i)
                {
                    const auto name = "Round " + juce::String (offsetMs) + " number " + juce::String (i);
                    const auto escaped = juce::URL::addEscapeChars (name, true);
                    const auto route =
                        i % 2 == 0 ? "createPlaylist?name=" + escaped : "library/playlist/create?name=" + escaped;
                    int status = 0;
                    const auto body = httpGet (port, route, &status, 30000);
                    const std::lock_guard<std::mutex> lock (sentLock);
                    sent.push_back ({ name, status, body });
                    if (status == 0) // the service has gone
                        return;
                }
            });
        // The sender under way (a few of its playlists answered), then the signal a little later:
        // the pause varies the moment only, the verdict holds either way.
        const auto answered = [&]
        {
            const std::lock_guard<std::mutex> lock (sentLock);
            return std::count_if (sent.begin(), sent.end(), [] (const Sent& r) { return r.status == 200; });
        };
        EXPECT_TRUE (pollUntil ([&] { return answered() >= 4; }, 60000));
        juce::Thread::sleep (offsetMs);
        ::kill (h->run.pid, SIGTERM);
        int status = -1;
        for (int waited = 0; waited < 90000 && ::waitpid (h->run.pid, &status, WNOHANG) != h->run.pid; waited += 20)
            juce::Thread::sleep (20);
        sender.join();
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << h->run.log.loadFileAsString();
        for (const auto& request : sent)
        {
            if (request.status == 200)
                made.add (request.name);
            else if (request.status == 0)
                ++unanswered;
            else
            {
                ++refused;
                EXPECT_TRUE (request.body.contains ("quitting") || request.body.contains ("FAILED"))
                    << request.name << ": " << request.status << " " << request.body;
            }
        }

        h = std::make_unique<Harbell> (home);
        ASSERT_TRUE (h->failure.empty()) << h->failure;
        const auto page = h->json ("getLocalLibrary?id=44&index=0&count=100000&sortBy=0");
        juce::StringArray there;
        if (auto* items = page["tracks"].getArray())
            for (auto& item : *items)
                there.add (item["name"].toString());
        juce::StringArray lost;
        for (const auto& name : made)
            if (! there.contains (name))
                lost.add (name);
        EXPECT_TRUE (lost.isEmpty()) << "answered as made, gone after a new start: " << lost.joinIntoString (", ");
    }
    std::cout << "[ counts   ] " << made.size() << " made, " << refused << " refused, " << unanswered
              << " met a closed service\n";
    EXPECT_NE (stopRunCommand (h->run), -1);
}

// The library cache cannot be written when the user quits (here the temporary file's name is a
// folder, which holds off root too): the quit keeps the library beside it and says so in its log;
// the next start (the folder mended) reads it from there, tells the user so through the heartbeat's
// message (the page's status line), and writes it to the cache file, letting the kept copy go.
TEST (LibraryPersistence, AQuitThatCannotWriteTheLibraryCacheIsToldAtTheNextStart)
{
    const auto home = harbell::test::makeTempFolder ("home-unwritable");
    const auto cacheFolder = home.getChildFile (".config/Harbell/Harbell Playlists");
    const auto blocker = cacheFolder.getChildFile ("TavoPlaylists.xml.saving");
    const auto kept = home.getChildFile (".config/Harbell/Library not saved at quit.xml");
    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        GroupKiller killer{ h.run.pid };
        // Blocked first: the playlist is never in the cache file, whenever the saver runs.
        ASSERT_TRUE (blocker.getChildFile ("in the way").create());
        const auto created = h.json ("createPlaylist?name=Made%20Before%20Quit");
        ASSERT_TRUE (created.isArray() && created.size() == 1) << juce::JSON::toString (created);
        const int status = stopRunCommand (h.run, 90000);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << h.run.log.loadFileAsString();
        const auto log = h.run.log.loadFileAsString();
        EXPECT_TRUE (log.contains ("Saving the music library failed") && log.contains (kept.getFullPathName())) << log;
    }
    ASSERT_TRUE (kept.existsAsFile());
    ASSERT_TRUE (blocker.deleteRecursively());
    {
        Harbell h (home);
        ASSERT_TRUE (h.failure.empty()) << h.failure;
        EXPECT_TRUE (namesOf (localItems (h, 44)).contains ("Made Before Quit"));
        const auto told = h.json ("getHeartbeat")["msg"].toString();
        EXPECT_TRUE (told.contains ("could not be saved when harbell last quit") &&
                     told.contains (kept.getFullPathName()))
            << told;
        EXPECT_TRUE (pollUntil ([&] { return cacheHolds (home, { "Made Before Quit" }) && ! kept.exists(); }, 120000))
            << "the library read from the kept copy never reached the cache file";
        EXPECT_NE (stopRunCommand (h.run), -1);
    }
}

// A scan of a folder with a compilation (MP3 and FLAC, one performer also with an album of their
// own) and a two-disc album tagged the usual way: every track shows its tagged artist, a second
// scan changes nothing, a new file joins its album, the discs play one after the other, and a
// search folds letter case outside ASCII.
TEST (LibraryPersistence, ScansFileWhatTheTagsSayAndRescansChangeNothing)
{
    const auto home = harbell::test::makeTempFolder ("home-scan");
    const auto music = home.getChildFile ("Music");
    const std::vector<Song> songs = {
        { "neon.mp3", "Neon", "Kira Vale", "Night Drive", 1, 0, "Various Artists", true },
        { "overpass.flac", "Overpass", "Dax Orin", "Night Drive", 2, 0, "Various Artists" },
        { "tunnel.mp3", "Tunnel", "Dax Orin", "Night Drive", 3, 0, "Various Artists", true },
        { "glide.flac", "Glide", "Dax Orin", "Solo Flights", 1 },
        { "a.flac", "anchor", juce::String::fromUTF8 ("Ünï Bënd"), "Meridian Suite", 1, 1 },
        { "b.flac", "Zephyr", juce::String::fromUTF8 ("Ünï Bënd"), "Meridian Suite", 2, 1 },
        { "c.flac", "Meridian", juce::String::fromUTF8 ("Ünï Bënd"), "Meridian Suite", 1, 2 },
        { "d.flac", "Beacon", juce::String::fromUTF8 ("Ünï Bënd"), "Meridian Suite", 2, 2 },
    };
    for (auto& s : songs)
        ASSERT_TRUE (writeSong (music, s));

    Harbell h (home);
    ASSERT_TRUE (h.failure.empty()) << h.failure;
    GroupKiller killer{ h.run.pid };

    auto snapshot = [&]
    {
        juce::StringArray lines;
        for (auto& t : localItems (h, 40))
            lines.add (t["name"].toString() + " by " + t["artistname"].toString() + " on " + t["albumname"].toString() +
                       " " + t["id"].toString());
        lines.add ("artists: " + namesOf (localItems (h, 41)).joinIntoString (","));
        for (auto& album : localItems (h, 42))
            lines.add ("album " + album["name"].toString() + " " + album["artistname"].toString() + " " +
                       juce::String ((int) album["trackcount"]));
        return lines.joinIntoString ("\n");
    };

    ASSERT_EQ (h.get ("scan?which=local", 180000).first, 200);
    const auto tracks = localItems (h, 40);
    ASSERT_EQ (tracks.size(), (int) songs.size()) << snapshot();
    for (auto& s : songs)
    {
        juce::String shown;
        for (auto& t : tracks)
            if (t["name"].toString() == s.title)
                shown = t["artistname"].toString();
        EXPECT_EQ (shown, s.artist) << s.file;
    }
    auto artists = namesOf (localItems (h, 41));
    artists.sort (false);
    EXPECT_EQ (artists.joinIntoString (","), "Dax Orin,Various Artists," + juce::String::fromUTF8 ("Ünï Bënd"))
        << snapshot();

    const auto first = snapshot();
    ASSERT_EQ (h.get ("scan?which=local", 180000).first, 200);
    EXPECT_EQ (snapshot(), first) << "a rescan of an unchanged folder changed the library";

    ASSERT_TRUE (
        writeSong (music, { "skyline.mp3", "Skyline", "Kira Vale", "Night Drive", 4, 0, "Various Artists", true }));
    ASSERT_EQ (h.get ("scan?which=local", 180000).first, 200);
    EXPECT_EQ (localItems (h, 40).size(), (int) songs.size() + 1) << snapshot();
    const auto albums = localItems (h, 42);
    auto albumNames = namesOf (albums);
    albumNames.sort (false);
    EXPECT_EQ (albumNames.joinIntoString (","), "Meridian Suite,Night Drive,Solo Flights") << snapshot();
    const auto nightDrive = idOf (albums, "Night Drive");
    EXPECT_EQ (tracksOfList (h, nightDrive).size(), 4) << snapshot();

    // Album order is disc, then track (the file names give no set number; the tags do).
    juce::StringArray meridian;
    for (auto& t : localItems (h, 40, "2"))
        if (t["albumname"].toString() == "Meridian Suite")
            meridian.add (t["name"].toString());
    EXPECT_EQ (meridian, juce::StringArray ("anchor", "Zephyr", "Meridian", "Beacon"));

    const auto search = [&] (const char* which, const char* text)
    {
        const auto found = h.json ("search?which=" + juce::String (which) + "&searchTerm=" +
                                   percentEncoded (juce::String::fromUTF8 (text)) + "&index=0&count=20");
        return found.isArray() ? namesOf (*found.getArray()) : juce::StringArray();
    };
    EXPECT_EQ (search ("artists", "ünï"), juce::StringArray (juce::String::fromUTF8 ("Ünï Bënd")));
    EXPECT_EQ (search ("tracks", "ÜNÏ").size(), 4);
}
