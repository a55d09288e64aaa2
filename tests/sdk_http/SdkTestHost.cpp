// sdk_test_host: a host program that links only the SDK's shared library and answers its
// listeners from a small canned library (artists, albums, tracks, playlists, EQ presets, playback
// state, output devices). Black-box tests, benchmarks and anyone trying the SDK drive it over HTTP.
//
//   sdk_test_host [--port N] [--bind ADDRESS] [--zip-threshold BYTES] [--auto-auth]
//
// --port N is the first port of the range of ten the service tries (0: a free one is picked);
// --bind restricts the listener to one address (default: every IPv4 interface). Once listening
// it prints "@@PORT <port>". Lines that start with "@@" are this program's; the rest is the SDK's
// own log. Commands on standard input, one a line, each answered with "@@OK" (after its output):
//
//   calls                  every listener call so far: "@@CALL\t<slot>\t<arg>\t..." lines
//   clear                  forget the recorded calls
//   fail <slot|*> <n>      the failure flag a verb (or every verb) sets; 0 clears it. Named, the
//                          events play/pause, move, mode, output choice and artwork report it too
//   delay <slot> <ms>      the listener holds the request this long after answering
//   hold <slot> <n>        the next n calls of the slot answer, print "@@HELD <slot>" and wait
//                          until "release" (a request kept running for as long as a test needs)
//   release                every held call goes on
//   answer <slot> <json>   the text handleGetHeartbeat or handleGetOptions stores instead of its
//                          canned one ("-": the canned one again)
//   auto-auth <0|1>        accept every client inside onAuthenticationRequest
//   authenticate <code>    accept one client now
//   disconnect <code>      end a client's connection (0: every client)
//   volume <n> | mute <0|1> | eqstate <0|1>    push state (wakes a status poll)
//   pagekey                "@@PAGEKEY <key>": the key the host's own page would be given
//   zip <bytes>            lower the length above which status replies are compressed
//   shutdown               close the service
//   quit                   leave

#include "FakeHost.h"
#include "VeloraRemoteSDK.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using velora::test::FakeHost;
using velora::test::RecordedCall;

namespace
{
// Serialises the output of say, which the command loop and the listener reactions both use.
// TestHost::react takes it while holding its own m_mutex, so code that holds this one must not go
// on to take m_mutex.
std::mutex g_outMutex;

// Writes one protocol line under the lock, so that lines from two threads cannot mix. The
// std::endl flushes at once: a driver reading through a pipe would otherwise wait for text still
// sitting in the buffer.
void say (const std::string& line)
{
    std::lock_guard<std::mutex> lock (g_outMutex);
    std::cout << "@@" << line << std::endl;
}

// The canned library.
struct CannedTrack
{
    // The text fields point to string literals, so they stay valid for the whole run and need no
    // freeing.
    const char* id;
    const char* name;
    const char* artistId;
    const char* artist;
    const char* albumId;
    const char* album;
    int duration;
};

// Artist and album names are repeated in the rows, so a track is filled from its row alone.
// Nothing checks them against kArtists and kAlbums: an id or name changed here has to be changed
// there too.
const CannedTrack kTracks[] = {
    { "t1", "Morning Theme", "ar1", "Ada Lovelace Trio", "al1", "First Light", 201 },
    { "t2", "Analytical Engine", "ar1", "Ada Lovelace Trio", "al1", "First Light", 305 },
    { "t3", "Aria", "ar2", "Bach Consort", "al2", "Goldberg", 183 },
    { "t4", "Variation 1", "ar2", "Bach Consort", "al2", "Goldberg", 112 },
};

// The ids are the ones kTracks uses. The counts set in makeArtists and makeAlbums are fixed
// numbers that match these tables (one album and two tracks for an artist, two tracks for an
// album), so a new row means adjusting them as well.
const std::pair<const char*, const char*> kArtists[] = { { "ar1", "Ada Lovelace Trio" }, { "ar2", "Bach Consort" } };
const std::pair<const char*, const char*> kAlbums[] = { { "al1", "First Light" }, { "al2", "Goldberg" } };

// Builds fresh Track objects for the rows that pass both filters; an empty filter lets everything
// through. For example albumId "al2" gives t3 and t4, and an unknown id gives an empty vector. The
// caller owns the references and hands them back with release.
std::vector<Track*> makeTracks (const std::string& albumId = std::string(), const std::string& term = std::string())
{
    std::vector<Track*> tracks;
    for (const CannedTrack& t : kTracks)
    {
        if (! albumId.empty() && albumId != t.albumId)
            continue;
        // A case-sensitive substring match on the track name only: "Aria" finds t3 but not
        // "Variation 1", while "aria" finds t4 but not t3.
        if (! term.empty() && std::string (t.name).find (term) == std::string::npos)
            continue;
        Track* track = Track::getTrack (static_cast<VeloraLibraryItemSource> (4), t.id);
        track->setTrackName (t.name);
        track->setArtistName (t.artist);
        track->setArtistID (t.artistId);
        track->setAlbumName (t.album);
        track->setAlbumID (t.albumId);
        track->setDuration (t.duration);
        track->setSampleRate (96000);
        track->setFileType ("flac");
        track->setAvailable (true);
        tracks.push_back (track);
    }
    return tracks;
}

// Like makeTracks, but filtered by artist: "ar1" gives only al1, an empty id gives both albums.
// The caller has to release the result.
std::vector<Album*> makeAlbums (const std::string& artistId = std::string())
{
    std::vector<Album*> albums;
    for (const auto& a : kAlbums)
    {
        // kAlbums has no artist column, so the owner is worked out from the id: al1 belongs to ar1
        // and anything else to ar2. A third album would therefore land under ar2 unless this line
        // changes too.
        const std::string artist = std::string (a.first) == "al1" ? "ar1" : "ar2";
        if (! artistId.empty() && artistId != artist)
            continue;
        Album* album = Album::getAlbum (static_cast<VeloraLibraryItemSource> (4), a.first);
        album->setAlbumName (a.second);
        album->setArtistID (artist.c_str());
        album->setArtistName (artist == "ar1" ? "Ada Lovelace Trio" : "Bach Consort");
        album->setTrackCount (2);
        album->setAvailable (true);
        albums.push_back (album);
    }
    return albums;
}

// Takes no filter, so handleGetArtist and onArtistListRequested are both answered with the two
// artists, whatever was asked for. The caller releases them.
std::vector<Artist*> makeArtists()
{
    std::vector<Artist*> artists;
    for (const auto& a : kArtists)
    {
        Artist* artist = Artist::getArtist (static_cast<VeloraLibraryItemSource> (4), a.first);
        artist->setArtistName (a.second);
        artist->setAlbumCount (1);
        artist->setTrackCount (2);
        artist->setAvailable (true);
        artists.push_back (artist);
    }
    return artists;
}

// The result holds exactly one playlist, which is why answer may take playlists[0] without a
// check. Only the name varies, so that a created playlist can carry the name the client sent.
std::vector<Playlist*> makePlaylists (const std::string& name = "Road Trip")
{
    Playlist* playlist = Playlist::getPlaylist (static_cast<VeloraLibraryItemSource> (4), "p1");
    playlist->setPlaylistName (name.c_str());
    playlist->setTrackCount (2);
    playlist->setAvailable (true);
    return { playlist };
}

// Gives back the references the make functions obtained, and empties the vector so that no pointer
// to a released item stays behind. Call it only after the response setter has returned, because
// the setter is passed these same pointers.
template <class T> void release (std::vector<T*>& items)
{
    for (T* item : items)
        item->Release();
    items.clear();
}

// Reads an argument by position and gives an empty string when the call recorded fewer. Callers
// that pass the result to atoi then get 0 rather than reading past the end.
std::string arg (const RecordedCall& call, std::size_t i)
{
    return i < call.args.size() ? call.args[i] : std::string();
}

// Joins the recording FakeHost to the canned library: a listener call arrives as a RecordedCall,
// react answers it through the SDK's services and then delays or holds it as the commands asked.
// The settings are changed by the command loop while calls may be running, so m_mutex guards them.
class TestHost
{
public:
    explicit TestHost (IVeloraRemoteCoordinator* service) : m_service (service)
    {
        // The reaction is set before registering, so that the first call to arrive is already
        // answered. Both happen in the constructor body, when the mutex and maps that react uses
        // have been constructed. The lambda captures this, so the object must outlive the
        // registration.
        m_host.setReaction ([this] (const RecordedCall& call) { react (call); });
        m_host.registerWith (service);
    }

    FakeHost& host() { return m_host; }

    // The delay stays in force for later calls of the slot until it is set again; 0 switches it
    // off.
    void setDelay (const std::string& slot, int ms)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_delays[slot] = ms;
    }

    // Replaces the number of calls still to be held and does not add to it: "hold X 2" followed by
    // "hold X 1" holds one call. Calls already waiting are not affected.
    void setHold (const std::string& slot, int calls)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_holds[slot] = calls;
    }

    // Wakes the waiting calls and also drops the holds not yet used up: after "hold X 3" with one
    // call waiting, a release frees that call and the next two pass straight through.
    void releaseHeld()
    {
        {
            std::lock_guard<std::mutex> lock (m_mutex);
            m_holds.clear();
            ++m_releases;
        }
        // Notified after the lock's scope has ended, so that woken calls do not run straight into
        // a mutex still held here.
        m_released.notify_all();
    }

    // Any text other than "-" is stored as it stands, without a check that it is JSON, so a test
    // can also send malformed or empty replies.
    void setAnswer (const std::string& slot, const std::string& json)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        if (json == "-")
            m_answers.erase (slot);
        else
            m_answers[slot] = json;
    }

    void setAutoAuth (bool on)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        m_autoAuth = on;
    }

private:
    // Runs inside the listener call, so sleeping or waiting here keeps that call from returning.
    // The answer is stored first, which means a held request already has its reply when "@@HELD"
    // appears. The delay comes next, then the hold.
    void react (const RecordedCall& call)
    {
        answer (call);
        int delay = 0;
        {
            // The lock covers only the lookup. Sleeping with it held would block the commands and
            // the reactions to other slots for the length of the delay.
            std::lock_guard<std::mutex> lock (m_mutex);
            auto it = m_delays.find (call.slot);
            if (it != m_delays.end())
                delay = it->second;
        }
        if (delay > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (delay));
        std::unique_lock<std::mutex> lock (m_mutex);
        auto hold = m_holds.find (call.slot);
        // A slot without an entry, or with its count used up, returns at once. With "hold X 2" the
        // first two calls take the count from 2 to 0 and wait; the third passes.
        if (hold == m_holds.end() || hold->second <= 0)
            return;
        --hold->second;
        // Remembers the release count before announcing the hold. The mutex stays locked until
        // wait gives it up, so a "release" sent in reply to the "@@HELD" line cannot slip in
        // unnoticed.
        const auto releases = m_releases;
        say ("HELD " + call.slot);
        // Waits for the count to differ from the remembered one, so a spurious wakeup goes back to
        // sleep. A plain flag would need resetting and could let a later hold through; with a
        // counter, a call held at 3 goes on at 4 and one held afterwards waits for 5.
        m_released.wait (lock, [this, releases] { return m_releases != releases; });
    }

    // Returns a copy made under the lock, so a concurrent answer command cannot change the text
    // while it is being used. At the call sites the temporary lives until the setter has returned,
    // which keeps its c_str() valid for that long.
    std::string answerFor (const std::string& slot, const char* canned)
    {
        std::lock_guard<std::mutex> lock (m_mutex);
        const auto it = m_answers.find (slot);
        return it != m_answers.end() ? it->second : canned;
    }

    // Picks the reply by slot name and stores it through the SDK service that belongs to the slot.
    // A slot with no branch here gets no reply, but react still applies its delay or hold.
    void answer (const RecordedCall& call)
    {
        IVeloraLibraryService* library = m_service->getLibraryService();
        const std::string& s = call.slot;
        if (s == "onServicePublishSuccess")
            say ("PUBLISHED " + arg (call, 0));
        else if (s == "onAuthenticationRequest")
        {
            // The flag is copied and the lock dropped before authenticate is called, so m_mutex is
            // not held while the SDK runs and perhaps calls a listener again.
            bool autoAuth = false;
            {
                std::lock_guard<std::mutex> lock (m_mutex);
                autoAuth = m_autoAuth;
            }
            if (autoAuth)
            {
                Capabilities capabilities{ 7 };
                m_service->authenticate (std::atoi (arg (call, 0).c_str()), "Harbell Test Host", capabilities);
            }
        }
        else if (s == "onTrackListRequested" || s == "handleGetAlbum" || s == "handleGetNowPlaying")
        {
            // Only handleGetAlbum filters, by the album id in its first argument; the other two
            // slots get the four tracks. For an id such as "al1" the atoi below yields 0.
            auto tracks = makeTracks (s == "handleGetAlbum" ? arg (call, 0) : std::string());
            if (s == "handleGetNowPlaying")
                library->setGetNowPlayingResponse (tracks);
            else
                library->setTrackList (tracks, std::atoi (arg (call, 0).c_str()));
            release (tracks);
        }
        else if (s == "handleGetLocalLibrary")
        {
            auto tracks = makeTracks();
            // Both counts are the size of the full list, here 4, so they follow kTracks when rows
            // are added.
            library->setGetLocalLibraryTracks (tracks, "etag-1", static_cast<int> (tracks.size()),
                                               static_cast<int> (tracks.size()));
            release (tracks);
        }
        else if (s == "onAlbumListRequested")
        {
            auto albums = makeAlbums();
            library->setAlbumList (albums, std::atoi (arg (call, 0).c_str()));
            release (albums);
        }
        else if (s == "onArtistListRequested" || s == "handleGetArtist")
        {
            auto artists = makeArtists();
            if (s == "handleGetArtist")
                library->setGetArtistResponse (artists, 0);
            else
                library->setArtistList (artists, std::atoi (arg (call, 0).c_str()));
            release (artists);
        }
        else if (s == "handleGetArtistInfo" || s == "handleGetAlbumInfo")
        {
            // Artist info lists that artist's albums, for example al1 for "ar1". Album info does
            // not look at its argument and returns both albums.
            auto albums = makeAlbums (s == "handleGetArtistInfo" ? arg (call, 0) : std::string());
            if (s == "handleGetArtistInfo")
                library->setGetArtistResponse (albums, 0);
            else
                library->setGetAlbumResponse (albums, 0);
            release (albums);
        }
        else if (s == "onPlaylistListRequested" || s == "handleGetPlaylistInfo" || s == "handleCreatePlaylist" ||
                 s == "onPlaylistRequested")
        {
            auto playlists = makePlaylists (s == "handleCreatePlaylist" ? arg (call, 0) : "Road Trip");
            if (s == "handleGetPlaylistInfo")
                library->setGetPlaylistResponse (playlists, 0);
            else if (s == "handleCreatePlaylist")
                library->setCreatePlaylistResponse (playlists);
            else if (s == "onPlaylistRequested")
                library->setPlaylist (playlists[0]);
            else
                library->setPlaylistList (playlists);
            release (playlists);
        }
        else if (s == "onTrackRequested")
        {
            auto tracks = makeTracks();
            // The first track, t1, is the reply whichever track was asked for. The list is built
            // without a filter, so it is not empty and the index is valid.
            library->setTrackInfo (tracks[0]);
            release (tracks);
        }
        else if (s == "handleSearch" || s == "handleSearchTidal")
        {
            // The search term is the second argument; an empty or absent one matches the four
            // tracks.
            auto tracks = makeTracks (std::string(), arg (call, 1));
            library->setSearchResponse (tracks);
            release (tracks);
        }
        else if (s == "handleLogin")
            library->setLoginResponse ("user-token-1");
        else if (s == "handleGetLogin")
            library->setGetLoginResponse ("listener@example.com", "s3cret-Pw", "user-token-1", "tidal-user", "t1dal-Pw",
                                          "tavo");
        else if (s == "handleGetUserStash")
            library->setGetUserStashResponse ("[{\"sku\":\"S1\",\"title\":\"First Light\"}]");
        else if (s == "handleGetDevices" || s == "handleSetDevice")
            library->setGetDevicesResponse (
                "{\"currentDevice\":\"USB DAC\",\"devices\":[\"Built-in Output\",\"USB DAC\"]}");
        else if (s == "handleGetOptions")
            library->setGetOptionsResponse (
                answerFor (s, "{\"checkForUpdates\":\"1\",\"maxDownloads\":\"2\"}").c_str());
        else if (s == "handleGetAppConfig")
            library->setGetAppConfigResponse ("{\"version\":\"1.1.232\"}");
        else if (s == "handleGetHeartbeat")
            library->setGetHeartbeatResponse (answerFor (s, "{\"navigation\":\"\",\"playing\":false}").c_str());
        else if (s == "handleGetPlayState")
            library->setGetPlayStateResponse ("{\"state\":1}");
        else if (s == "handleGetAvailableYearsForArtist")
            library->setGetAvailableYearsForArtistResponse (("{\"uuid\":\"" + arg (call, 0) + "\"}").c_str());
        else if (s == "handleGetHistory")
            library->setGetHistoryResponse ("{\"history\":\"view=album\"}");
        else if (s == "handleScanGetProgress")
            library->setScanProgressResponse (50.0f, "Scanning");
        else if (s == "handleGetItemsForSkuId")
            library->setGetItemsForSkuIdResponse (("[{\"sku\":\"" + arg (call, 0) + "\"}]").c_str());
        else if (s == "handleGetDownloadStatus")
            library->setGetDownloadStatusResponse ("{\"downloads\":[]}");
        else if (s == "handleSelectLocalDownloadLocation" || s == "handleGetLocalDownloadLocation")
            library->setGetLocalDownloadLocationResponse ("{\"location\":\"/music/downloads\"}");
        else if (s == "handleSelectLocalArtworkLocation" || s == "handleGetLocalArtworkLocation")
            library->setGetArtworkLocationResponse ("{\"location\":\"/music/artwork\"}");
        else if (s == "handleGetEQPresetList" || s == "handleGetEQPreset")
            m_service->getEqualizerService()->setGetEQPresetListResponse (
                "[{\"id\":0,\"name\":\"Flat\"},{\"id\":1,\"name\":\"Rock\"}]");
        else if (s == "handleGetHPPresetList" || s == "handleGetHPPreset")
            m_service->getHPService()->setGetHPPresetListResponse ("[{\"id\":0,\"name\":\"Open Back\"}]");
        else if (s == "handleGetGVLPresetList" || s == "handleGetGVLPreset")
            m_service->getGVLService()->setGetGVLPresetListResponse ("[{\"id\":0,\"name\":\"Living Room\"}]");
        else if (s == "onVolumeRequest")
            m_service->getPlaybackService()->setVolumeLevel (40);
        else if (s == "onMuteStateRequest")
            m_service->getPlaybackService()->setMuteState (false);
        else if (s == "onPlaybackStateRequest")
        {
            // "t1" and 201.0f repeat the id and duration of the first row of kTracks and should be
            // changed together with it.
            PlaybackState state{ 1, "t1", 201.0f, 12.5f, 0.5f, 0.5f };
            m_service->getPlaybackService()->setPlaybackState (state);
        }
        else if (s == "onPlaybackModeRequest")
        {
            PlaybackMode mode{ 2 };
            m_service->getPlaybackService()->setPlaybackMode (mode);
        }
        else if (s == "onOutputDeviceListRequested")
        {
            std::vector<const char*> devices{ "Built-in Output", "USB DAC" };
            m_service->getSettingsService()->setOutputDeviceList (devices, "USB DAC");
        }
        else if (s == "onEQStateRequest")
            m_service->getEqualizerService()->setEQState (true);
    }

    // Only borrowed: main obtains it, and this class neither checks it for null nor releases it.
    IVeloraRemoteCoordinator* m_service;
    FakeHost m_host;
    std::mutex m_mutex;
    std::map<std::string, int> m_delays;
    std::map<std::string, int> m_holds; // calls still to hold, by slot
    // Counts releaseHeld calls and only goes up. Held calls compare it with the value they saw on
    // arrival.
    std::uint64_t m_releases = 0;
    std::condition_variable m_released;
    std::map<std::string, std::string> m_answers; // by slot, set by the answer command
    bool m_autoAuth = false;
};

// Tests a port by binding a socket to it and closing it again, so the result describes that moment
// only. A failure of socket itself also counts as not free. It opens no listening socket.
bool portIsFree (int port, const std::string& address)
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons (static_cast<uint16_t> (port));
    inet_pton (AF_INET, address == "0.0.0.0" ? "0.0.0.0" : address.c_str(), &addr.sin_addr);
    const bool free = bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0;
    close (fd);
    return free;
}

// A base port whose range of ten is free at this moment, chosen by the kernel.
int pickFreeBase (const std::string& address)
{
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const int fd = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 asks the kernel for an unused port, and getsockname then reads back which one it
        // chose, in network byte order.
        addr.sin_port = 0;
        inet_pton (AF_INET, "127.0.0.1", &addr.sin_addr);
        socklen_t len = sizeof (addr);
        int port = 0;
        if (bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof (addr)) == 0 &&
            getsockname (fd, reinterpret_cast<sockaddr*> (&addr), &len) == 0)
            port = ntohs (addr.sin_port);
        close (fd);
        if (port > 0 && port < 65000 && portIsFree (port, address))
            return port;
    }
    return 0;
}

void usage()
{
    std::cerr << "usage: sdk_test_host [--port N] [--bind ADDRESS] [--zip-threshold BYTES] [--auto-auth]\n";
}
} // namespace

// Settings go in first, then the service is obtained, the listeners are registered and listening
// starts; after that the main thread serves commands. The exit code is 2 for bad arguments, 1 when
// no port could be opened and 0 after a normal end.
int main (int argc, char** argv)
{
    int port = mServicePort;
    std::string bindAddress;
    bool autoAuth = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // An option that lacks its value, such as a final "--port", fails the i + 1 test and ends
        // in the usage branch. Text that is not a number becomes 0 through atoi, which for the
        // port means picking a free one.
        if (a == "--port" && i + 1 < argc)
            port = std::atoi (argv[++i]);
        else if (a == "--bind" && i + 1 < argc)
            bindAddress = argv[++i];
        else if (a == "--zip-threshold" && i + 1 < argc)
            ZIP_THRESHOLD = std::atoi (argv[++i]);
        else if (a == "--auto-auth")
            autoAuth = true;
        else
        {
            usage();
            return 2;
        }
    }
    if (! bindAddress.empty())
        setenv ("VELORA_SDK_BIND_ADDRESS", bindAddress.c_str(), 1);
    const std::string probeAddress = bindAddress.empty() ? "0.0.0.0" : bindAddress;
    if (port == 0)
        port = pickFreeBase (probeAddress);
    mServicePort = port;

    IVeloraRemoteCoordinator* service = VeloraRemoteSDK::getVeloraService();
    TestHost testHost (service);
    testHost.setAutoAuth (autoAuth);

    // The service takes the first free port of its range; remember which were free so that the
    // one it took can be told without relying on the DNS-SD publication.
    std::vector<bool> wasFree;
    // Has to run before startListening, since afterwards the service's own port would look like
    // one that was busy all along.
    for (int p = port; p < port + 10; ++p)
        wasFree.push_back (portIsFree (p, probeAddress));
    service->startListening();
    int listening = 0;
    for (int p = port; p < port + 10; ++p)
        if (wasFree[static_cast<std::size_t> (p - port)] && ! portIsFree (p, probeAddress))
        {
            listening = p;
            break;
        }
    if (listening == 0)
    {
        say ("FAILED no port of " + std::to_string (port) + ".." + std::to_string (port + 9) + " could be opened");
        return 1;
    }
    say ("PORT " + std::to_string (listening));

    std::string line;
    // End of input leaves the loop just as "quit" does, so the host also ends in order when its
    // driver closes the pipe.
    while (std::getline (std::cin, line))
    {
        std::istringstream in (line);
        std::string command;
        in >> command;
        if (command == "calls")
        {
            for (const RecordedCall& call : testHost.host().calls())
            {
                std::string text = "CALL\t" + call.slot;
                for (const std::string& a : call.args)
                    text += "\t" + a;
                say (text);
            }
        }
        else if (command == "clear")
            testHost.host().clear();
        else if (command == "pagekey")
            say (std::string ("PAGEKEY ") + VeloraRemoteSDK::getPageKey());
        else if (command == "fail")
        {
            std::string slot;
            int value = 0;
            in >> slot >> value;
            // "*" uses the overload without a slot name, which applies to the verbs in general. A
            // missing number leaves value at 0 and so clears the failure.
            if (slot == "*")
                testHost.host().setFailure (value);
            else
                testHost.host().setFailure (slot, value);
        }
        else if (command == "answer")
        {
            std::string slot, json;
            in >> slot;
            // Skips the blanks after the slot and takes the rest of the line, so JSON containing
            // spaces arrives whole. With nothing after the slot, an empty text becomes the answer.
            std::getline (in >> std::ws, json);
            testHost.setAnswer (slot, json);
        }
        else if (command == "delay")
        {
            std::string slot;
            int ms = 0;
            in >> slot >> ms;
            testHost.setDelay (slot, ms);
        }
        else if (command == "hold")
        {
            std::string slot;
            int calls = 0;
            in >> slot >> calls;
            testHost.setHold (slot, calls);
        }
        else if (command == "release")
            testHost.releaseHeld();
        else if (command == "auto-auth")
        {
            int on = 0;
            in >> on;
            testHost.setAutoAuth (on != 0);
        }
        else if (command == "authenticate")
        {
            int code = 0;
            in >> code;
            Capabilities capabilities{ 7 };
            // Goes straight to the service, so a client can be accepted while auto-auth is off and
            // at a moment the test chooses.
            service->authenticate (code, "Harbell Test Host", capabilities);
        }
        else if (command == "disconnect")
        {
            int code = 0;
            in >> code;
            service->disconnect (code);
        }
        else if (command == "volume")
        {
            int level = 0;
            in >> level;
            service->getPlaybackService()->setVolumeLevel (level);
        }
        else if (command == "mute")
        {
            int on = 0;
            in >> on;
            service->getPlaybackService()->setMuteState (on != 0);
        }
        else if (command == "eqstate")
        {
            int on = 0;
            in >> on;
            service->getEqualizerService()->setEQState (on != 0);
        }
        else if (command == "ready")
        {
            // "ready <0|1> <longest wait in ms> <reason text...>"
            int on = 1, waitMs = 0;
            in >> on >> waitMs;
            std::string reason;
            std::getline (in >> std::ws, reason);
            service->setHostReady (on != 0, reason.c_str(), waitMs);
        }
        else if (command == "zip")
            in >> ZIP_THRESHOLD;
        else if (command == "shutdown")
            service->shutdown();
        else if (command == "quit")
            break;
        else if (command == "exit")
            std::exit (0); // as a host whose process ends from elsewhere: no shutdown
        else if (! command.empty())
        {
            say ("ERROR unknown command " + command);
            // Skips the "@@OK" below, so an unknown command gets one answer and not two. A blank
            // line matches no branch and is answered with "@@OK".
            continue;
        }
        say ("OK");
    }
    // The listeners lead back to testHost, a local of main, so they are removed and the service is
    // shut down before it goes out of scope.
    testHost.host().unregisterFrom (service);
    service->shutdown();
    return 0;
}
