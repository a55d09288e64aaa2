// harbell playing an album of 12 tracks beside a 16 MB cover.jpg, as a user's scanned folder may
// hold one: the answers that list the album's items (what is playing, the album, the artist, the
// searches) name the cover and stay small, and six clients asking for them round after round leave
// harbell's memory where it was. Each item once carried the whole cover in base64: getNowPlaying
// answered 312 MB and one client at a time took harbell from 0.9 to 2.3 GB.
//
// And the answers that carry a cover (tests/e2e/covers_e2e.py): 16 clients going round 8 albums
// whose covers are JPEGs of 20 MB and one progressive JPEG of 8192 x 8192 take harbell's memory
// up by at most 256 MB and leave it within 64 MB of where it was; two paired remotes and the page:
// one remote's artwork list changes no other's answers. Each of those clients once decoded its
// album's cover again (1.1 GB, 2.3 s an answer), the progressive one took 400 MB a decode, and one
// remote's list decided what everyone was sent.

#include "HarbellProcess.h"
#include "HarbellTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace harbell::e2e;

namespace
{
constexpr std::size_t kLargestAnswer = 256 * 1024;
constexpr long long kLargestGrowthKb = 64 * 1024;
constexpr int kClients = 6;
constexpr int kRounds = 20;

/** A GET on a new connection: its status and the length of its body, read no further than
    `limit` bytes past the head (a longer body counts as limit + 1). A search refused because four
    run already (503) is asked again, as REST.md tells a client to, a bounded number of times. */
struct Answer
{
    int status = 0;
    std::size_t bodyBytes = 0;
};

Answer getOneAnswerSize (int port, const std::string& target, std::size_t limit)
{
    Answer answer;
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return answer;
    timeval wait{ 60, 0 }; // a ceiling: a loaded machine answers far sooner
    ::setsockopt (fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof (wait));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    std::string reply;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0)
    {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\nConnection: close\r\n\r\n";
        if (::send (fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t) request.size())
        {
            char buffer[65536];
            std::size_t head = std::string::npos;
            for (ssize_t n; (n = ::recv (fd, buffer, sizeof (buffer), 0)) > 0;)
            {
                reply.append (buffer, (std::size_t) n);
                if (head == std::string::npos)
                    head = reply.find ("\r\n\r\n");
                if (head != std::string::npos && reply.size() > head + 4 + limit)
                    break;
            }
            if (head != std::string::npos)
            {
                answer.bodyBytes = std::min (reply.size() - head - 4, limit + 1);
                answer.status = std::atoi (reply.c_str() + reply.find (' ') + 1);
            }
        }
    }
    ::close (fd);
    return answer;
}

Answer getAnswerSize (int port, const std::string& target, std::size_t limit)
{
    Answer answer = getOneAnswerSize (port, target, limit);
    for (int again = 0; again < 200 && answer.status == 503; ++again)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        answer = getOneAnswerSize (port, target, limit);
    }
    return answer;
}

/** The resident memory of a process in kB (VmRSS of /proc/<pid>/status), or -1. */
long long residentKb (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string key;
    while (status >> key)
    {
        if (key == "VmRSS:")
        {
            long long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore (1 << 16, '\n');
    }
    return -1;
}
} // namespace

TEST (Covers, AnswersThatListTheAlbumNameItsLargeCoverAndManyClientsLeaveMemoryAlone)
{
    const auto home = harbell::test::makeTempFolder ("home-covers");
    const auto album = home.getChildFile ("Music/Covers Artist/Covers Album");
    ASSERT_TRUE (album.createDirectory().wasOk());
    // Twelve short tracks of silence, played with the list repeated: the album plays on for the
    // whole test however slow the machine, and each track the player loads meanwhile is small
    // beside the growth allowed (also in a sanitizer's build, whose memory is several times more).
    for (int i = 1; i <= 12; ++i)
    {
        const auto track = album.getChildFile (juce::String (i).paddedLeft ('0', 2) + " Cover Tone.flac");
        const auto sox = "sox -n -r 44100 -c 1 -b 16 '" + track.getFullPathName() + "' trim 0 15";
        ASSERT_EQ (std::system (sox.toRawUTF8()), 0) << sox;
    }
    // The cover: 16 MB of a JPEG that does not compress (what base64 would carry whole).
    {
        std::string cover ("\xFF\xD8\xFF\xE0", 4);
        cover.resize (16 << 20);
        std::mt19937 random (16);
        for (std::size_t i = 4; i < cover.size(); ++i)
            cover[i] = static_cast<char> (random());
        ASSERT_TRUE (album.getChildFile ("cover.jpg").replaceWithData (cover.data(), cover.size()));
    }

    RunningHarbell program (home, ReadyWhen::pageLoaded, { "HARBELL_VIRTUAL_PACING=realtime" });
    ASSERT_TRUE (program.failure.empty()) << program.failure;
    const int port = program.port;
    const auto get = [port] (const juce::String& route)
    { return juce::JSON::parse (httpGet (port, route, nullptr, 60000)); };

    int status = 0;
    httpGet (port, "addToLibrary", &status);
    ASSERT_EQ (status, 200);
    juce::String albumId, artistId;
    for (int waited = 0; waited < 120000 && artistId.isEmpty(); waited += 200)
    {
        const auto tracks = get ("getLibrary?id=40&index=0&count=100").getProperty ("tracks", {});
        const auto albums = get ("getLibrary?id=42&index=0&count=100").getProperty ("tracks", {});
        const auto artists = get ("getLibrary?id=41&index=0&count=100").getProperty ("tracks", {});
        if (tracks.size() >= 12 && albums.size() >= 1 && artists.size() >= 1)
        {
            albumId = albums[0].getProperty ("id", {}).toString();
            artistId = artists[0].getProperty ("id", {}).toString();
        }
        else
            juce::Thread::sleep (200);
    }
    ASSERT_TRUE (artistId.isNotEmpty()) << "the album was never filed";
    httpGet (port, "playback/mode?mode=1", &status);
    ASSERT_EQ (status, 200);
    httpGet (port, "setPlaybackItem?uuid=" + albumId + "&play=1", &status);
    ASSERT_EQ (status, 200);
    juce::var state;
    for (int waited = 0; waited < 60000; waited += 200)
    {
        state = get ("getPlayState");
        if ((int) state.getProperty ("playState", 0) == 2 && (int) state.getProperty ("playPosition", 0) >= 1)
            break;
        juce::Thread::sleep (200);
    }
    ASSERT_EQ ((int) state.getProperty ("playState", 0), 2) << "the album does not play";
    ASSERT_EQ ((int) state.getProperty ("totalTracks", 0), 12) << "the album is not what plays";

    const std::vector<std::string> routes = {
        "/getNowPlaying",
        "/library/album?id=" + albumId.toStdString(),
        "/library/artist?id=" + artistId.toStdString(),
        "/library/search?param=Cover",
        "/search?which=tracks&searchTerm=Cover&index=0&count=100",
        "/search?which=albums&searchTerm=Covers&index=0&count=100",
    };
    // Each answer is small: it names the cover, it does not carry it.
    for (const auto& route : routes)
    {
        const Answer answer = getAnswerSize (port, route, kLargestAnswer);
        EXPECT_EQ (answer.status, 200) << route;
        EXPECT_GT (answer.bodyBytes, 0u) << route;
        EXPECT_LE (answer.bodyBytes, kLargestAnswer) << route << " answers more than 256 KB";
        std::cout << route << ": " << answer.bodyBytes << " bytes\n";
    }

    // Six clients ask for all of them, round after round; harbell's memory is sampled after each
    // round of each client. The first round of all six together is the warm-up: the threads that
    // serve them (and a sanitizer's own record of each thread) come to life in it; what harbell
    // holds after it is the measure.
    std::mutex faultsMutex;
    std::vector<std::string> faults;
    std::atomic<long long> highest{ 0 };
    const auto ask = [&] (int rounds)
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back (
                [&, c]
                {
                    for (int round = 0; round < rounds; ++round)
                    {
                        for (std::size_t r = 0; r < routes.size(); ++r)
                        {
                            const auto& route = routes[(r + (std::size_t) c) % routes.size()];
                            const Answer answer = getAnswerSize (port, route, kLargestAnswer);
                            if (answer.status != 200 || answer.bodyBytes > kLargestAnswer)
                            {
                                const std::lock_guard<std::mutex> lock (faultsMutex);
                                faults.push_back (route + ": status " + std::to_string (answer.status) + ", " +
                                                  std::to_string (answer.bodyBytes) + " bytes");
                            }
                        }
                        const long long now = residentKb (program.harbell);
                        for (long long seen = highest.load();
                             now > seen && ! highest.compare_exchange_weak (seen, now);)
                        {
                        }
                    }
                });
        for (auto& client : clients)
            client.join();
    };
    ask (1);
    const long long before = residentKb (program.harbell);
    ASSERT_GT (before, 0);
    highest = before;
    ask (kRounds);

    std::cout << "harbell's resident memory: " << before / 1024 << " MB before the clients, at most "
              << highest.load() / 1024 << " MB while they asked\n";
    std::string listed;
    for (std::size_t i = 0; i < faults.size() && i < 10; ++i)
        listed += faults[i] + "\n";
    EXPECT_TRUE (faults.empty()) << faults.size() << " answers were wrong or too large:\n" << listed;
    EXPECT_LT (highest.load() - before, kLargestGrowthKb)
        << "harbell grew from " << before / 1024 << " MB to " << highest.load() / 1024 << " MB";
}

TEST (Covers, LargeCoversForManyClientsStayWithinMemoryAndEachRemotesListIsItsOwn)
{
    const std::string command = std::string ("/usr/bin/python3 '") + HARBELL_SOURCE_DIR +
                                "/tests/e2e/covers_e2e.py' '" + HARBELL_SOURCE_DIR + "' '" + HARBELL_BUILD_DIR + "'";
    const int status = std::system (command.c_str());
    ASSERT_TRUE (WIFEXITED (status)) << "the covers driver did not end normally";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "see the driver's FAIL lines above";
}
