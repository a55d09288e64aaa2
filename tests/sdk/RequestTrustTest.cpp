// Who may have a request carried out: requests that delete or move files, clear stored data, read
// a named file or act on the desktop only for this machine or a paired remote; browser requests
// only from the program's own page; cover files only when they are pictures that may be read.
// The requests are handed to the service in the process, with the peer address a test chooses.

#include "RequestTrust.h"
#include "FakeHost.h"
#include "SdkTestSupport.h"

#include <cpprest/http_msg.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace velora::test;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;

namespace
{
const std::string kLoopback = "127.0.0.1";
const std::string kStranger = "192.0.2.7"; // an address of the documentation range

struct Reply
{
    int status = 0;
    std::string body;
    bool cors = false;
};

Reply send (TestService& service, const std::string& target, const std::string& peer,
            const std::vector<std::pair<std::string, std::string>>& headers = {})
{
    web::http::http_request request (web::http::methods::GET);
    request.set_request_uri (web::uri (to_string_t (target)));
    request._get_impl()->_set_remote_address (to_string_t (peer));
    for (const auto& header : headers)
        request.headers().add (to_string_t (header.first), to_string_t (header.second));
    handleAsTheDoor (service, request);
    web::http::http_response response = request.get_response().get();
    Reply reply;
    reply.status = response.status_code();
    // A reply made without a body has no stream that ever ends: only a set body is read.
    if (response.headers().has (to_string_t ("Content-Type")))
        reply.body = to_utf8string (response.extract_string (true).get());
    reply.cors = response.headers().has (to_string_t ("Access-Control-Allow-Origin"));
    return reply;
}

// Runs work on a thread of its own; false when it has not finished within the limit (the thread
// is then left to itself).
bool finishesWithin (std::chrono::milliseconds limit, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread (
        [done, work]()
        {
            work();
            done->set_value();
        })
        .detach();
    return finished.wait_for (limit) == std::future_status::ready;
}

void put32 (std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char> ((v >> shift) & 0xff);
}

void chunk (std::string& out, const char* type, const std::string& data)
{
    put32 (out, static_cast<uint32_t> (data.size()));
    const std::string body = std::string (type, 4) + data;
    out += body;
    put32 (out, static_cast<uint32_t> (crc32 (0, reinterpret_cast<const Bytef*> (body.data()), (uInt) body.size())));
}

// A 2 x 2 grey PNG, written chunk by chunk.
std::string pngPicture()
{
    std::string ihdr;
    put32 (ihdr, 2);
    put32 (ihdr, 2);
    ihdr += std::string ("\x08\x00\x00\x00\x00", 5); // 8 bits, grey, deflate, no filter, no interlace
    const std::string rows ("\x00\x80\x80\x00\x80\x80", 6);
    std::vector<Bytef> packed (compressBound ((uLong) rows.size()));
    uLongf packedSize = (uLongf) packed.size();
    compress (packed.data(), &packedSize, reinterpret_cast<const Bytef*> (rows.data()), (uLong) rows.size());
    std::string png ("\x89PNG\r\n\x1a\n", 8);
    chunk (png, "IHDR", ihdr);
    chunk (png, "IDAT", std::string (reinterpret_cast<const char*> (packed.data()), packedSize));
    chunk (png, "IEND", "");
    return png;
}

// A 1 x 1 JPEG (JFIF, one grey component).
std::string jpegPicture()
{
    static const unsigned char bytes[] = {
        0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48,
        0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x03, 0x02, 0x02, 0x02, 0x03,
        0x03, 0x03, 0x03, 0x04, 0x06, 0x04, 0x04, 0x04, 0x04, 0x04, 0x08, 0x06, 0x06, 0x05, 0x06, 0x09, 0x08, 0x0A,
        0x0A, 0x09, 0x08, 0x09, 0x09, 0x0A, 0x0C, 0x0F, 0x0C, 0x0A, 0x0B, 0x0E, 0x0B, 0x09, 0x09, 0x0D, 0x11, 0x0D,
        0x0E, 0x0F, 0x10, 0x10, 0x11, 0x10, 0x0A, 0x0C, 0x12, 0x13, 0x12, 0x10, 0x13, 0x0F, 0x10, 0x10, 0x10, 0xFF,
        0xC9, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xCC, 0x00, 0x06, 0x00, 0x10,
        0x10, 0x05, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0xD2, 0xCF, 0x20, 0xFF, 0xD9,
    };
    return std::string (reinterpret_cast<const char*> (bytes), sizeof (bytes));
}

// The artwork table: every kind of name a request may give as a cover.
struct ArtworkCase
{
    std::string name;
    std::string path;
    bool picture;
};

class ArtworkFiles
{
public:
    ArtworkFiles()
    {
        const std::string base = folder.path();
        text = folder.file ("notes.txt", "not a picture\n");
        jpeg = folder.file ("cover.jpg", jpegPicture());
        png = folder.file ("cover.png", pngPicture());
        fifo = base + "/cover.fifo";
        ::mkfifo (fifo.c_str(), 0600);
        directory = base + "/cover.d";
        ::mkdir (directory.c_str(), 0700);
        sparse = base + "/huge.jpg";
        const int fd = ::open (sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const std::string head = jpegPicture();
        if (fd >= 0)
        {
            (void) ! ::write (fd, head.data(), head.size());
            (void) ! ::ftruncate (fd, 2LL * 1024 * 1024 * 1024);
            ::close (fd);
        }
        link = base + "/link.jpg";
        (void) ! ::symlink (text.c_str(), link.c_str());
    }
    ~ArtworkFiles()
    {
        // A reader still blocked in the FIFO (the fault this guards against) is let go.
        const int fd = ::open (fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close (fd);
    }
    std::vector<ArtworkCase> cases() const
    {
        return {
            { "a text file the user can read", "/etc/passwd", false },
            { "an endless device", "/dev/zero", false },
            { "a FIFO", fifo, false },
            { "a folder", directory, false },
            { "a 2 GB sparse file that starts as a JPEG", sparse, false },
            { "a link to a text file", link, false },
            { "a text file", text, false },
            { "a JPEG picture", jpeg, true },
            { "a PNG picture", png, true },
        };
    }

    TempFolder folder;
    std::string text, jpeg, png, fifo, directory, sparse, link;
};

std::string encodeQuery (const std::string& text)
{
    return to_utf8string (web::uri::encode_data_string (to_string_t (text)));
}

class SdkRequestTrust : public ::testing::Test
{
protected:
    void SetUp() override
    {
        service = std::shared_ptr<TestService> (makeService().release());
        // The peers here are addresses the test chooses; none of them is this computer's, whatever
        // addresses the machine running the tests has (a test machine may well have one of them).
        service->m_placeForTests = [] (const std::string& address) {
            return RequestTrust::isLoopbackAddress (address) ? RequestTrust::Place::loopback
                                                             : RequestTrust::Place::elsewhere;
        };
        host.registerWith (service.get());
        ASSERT_TRUE (VeloraRemoteSDK::setPageKey ("00112233445566778899aabbccddeeff"));
    }
    void TearDown() override { host.unregisterFrom (service.get()); }

    // The answer of an announcement (authenticate) from that address.
    web::json::value announceFrom (const std::string& peer, int code, const std::string& name = "Phone")
    {
        const Reply reply =
            send (*service, "/authenticate?code=" + std::to_string (code) + "&name=" + name + "&version=1", peer);
        EXPECT_EQ (200, reply.status) << reply.body;
        return reply.status == 200 ? web::json::value::parse (to_string_t (reply.body)) : web::json::value::object();
    }

    // A remote's name: told apart by its code, without the code's digits (codes are never listed).
    static std::string nameOf (int code)
    {
        std::string name = "Phone-";
        for (char digit : std::to_string (code))
            name += static_cast<char> ('a' + (digit - '0'));
        return name;
    }

    // A remote that announced itself with code from peer; when paired, the host accepts it and
    // the remote asks again, as remotes do until they are told they are paired: its token (given
    // once, in that answer). Empty when it is not paired.
    std::string announce (int code, bool paired, const std::string& peer = kStranger)
    {
        auto answer = announceFrom (peer, code, nameOf (code));
        if (! paired)
            return std::string();
        Capabilities capabilities{ 11777 };
        service->authenticate (code, "harbell", capabilities);
        answer = announceFrom (peer, code, nameOf (code));
        return answer.has_field (to_string_t ("token")) ? to_utf8string (answer.at (to_string_t ("token")).as_string())
                                                        : std::string();
    }

    // Whether the service takes a request with this token from that address for the paired remote's.
    bool isPaired (const std::string& token, const std::string& peer)
    {
        web::http::http_request request (web::http::methods::GET);
        request.set_request_uri (web::uri (to_string_t ("/getHeartbeat?token=" + token)));
        request._get_impl()->_set_remote_address (to_string_t (peer));
        return service->callerOf (request).kind == RequestTrust::Caller::Kind::pairedRemote;
    }

    std::shared_ptr<TestService> service;
    FakeHost host;
    const std::string key = "pagekey=00112233445566778899aabbccddeeff";
};

std::string withKey (const std::string& target, const std::string& entry)
{
    return target + (target.find ('?') == std::string::npos ? '?' : '&') + entry;
}

struct GuardedCase
{
    std::string target;
    std::string slot;
};

// Every route that deletes or moves files, clears stored data, reads or scans a folder, writes a
// download, replaces the account or acts on the desktop, with the listener call it makes.
std::vector<GuardedCase> guardedCases (const std::string& picture)
{
    return {
        { "/deleteItem?uuid=42&id=7&removeFromComputer=true", "handleDeleteItem" },
        { "/deletePlaylist?uuid=9", "handleDeletePlaylist" },
        { "/clearCache", "handleClearLocalCache" },
        { "/clearLocalCache?which=local&x=1", "handleClearLocalCache" },
        { "/scan?which=local&x=1", "handleScanFiles" },
        { "/scanLocalAudioFiles", "handleScanFiles" },
        { "/addToLibrary?id=/home", "handleAddToLibrary" },
        { "/selectLocalDownloadLocation", "handleSelectLocalDownloadLocation" },
        { "/selectLocalArtworkLocation?id=1", "handleSelectLocalArtworkLocation" },
        { "/showTrackFile?uuid=3", "handleShowTrackFile" },
        { "/deviceWindow", "handleDeviceWindow" },
        { "/setDevice?currentDevice=x&currentChannels=2&currentSampleRate=44100&currentBufferSize=512",
          "handleSetDevice" },
        { "/login?user=u&password=p", "handleLogin" },
        { "/logout", "handleLogout" },
        { "/addDownload?sku=5", "handleAddStashItem" },
        { "/startDownload?sku=5", "handleStartDownload" },
        { "/removeDownload?sku=5", "handleRemoveStashItem" },
        { "/cancelDownload?sku=5", "handleCancelDownload" },
        { "/library/track/delete?id=t1", "onDeleteMyTrack" },
        { "/library/playlist/delete?id=p1", "onDeletePlaylist" },
        { "/library/setPlaylistInfo?id=p1&artwork=" + encodeQuery (picture), "handleSetPlaylistInfo" },
    };
}

TEST_F (SdkRequestTrust, fileAndDesktopRoutesNeedTheUsersPageKeyOrAPairedRemotesToken)
{
    ArtworkFiles files;
    const std::string strangerToken = announce (21, false, "192.0.2.21");
    const std::string token = announce (22, true);
    for (const GuardedCase& c : guardedCases (files.jpeg))
    {
        SCOPED_TRACE (c.target);
        host.clear();
        const Reply refused = send (*service, c.target, "192.0.2.99");
        EXPECT_EQ (403, refused.status);
        EXPECT_NE (std::string::npos, refused.body.find ("Pair this remote")) << refused.body;

        // A token the host never accepted proves nothing; a paired one proves nothing from
        // another address, nor does the paired address without the token.
        for (const auto& [target, peer] : std::vector<std::pair<std::string, std::string>>{
                 { withKey (c.target, "token=" + strangerToken), "192.0.2.21" },
                 { withKey (c.target, "token=nonsense"), kStranger },
                 { withKey (c.target, "token=" + token), "192.0.2.99" },
                 { withKey (c.target, "token=" + token), kLoopback },
                 { c.target, kStranger },
                 { withKey (c.target, key), kStranger },
             })
            EXPECT_EQ (403, send (*service, target, peer).status) << target << " from " << peer;

        // This machine: only with the key that the user's own page has (a program or an old
        // browser on this machine without it is not the user).
        const Reply local = send (*service, c.target, kLoopback);
        EXPECT_EQ (403, local.status);
        EXPECT_NE (std::string::npos, local.body.find ("harbell's own page")) << local.body;
        EXPECT_EQ (0u, host.count (c.slot));

        EXPECT_NE (403, send (*service, withKey (c.target, key), kLoopback).status);
        EXPECT_NE (403, send (*service, withKey (c.target, key), "::1").status);
        EXPECT_NE (403, send (*service, withKey (c.target, key), "::ffff:127.0.0.1").status);
        EXPECT_NE (403, send (*service, withKey (c.target, "token=" + token), kStranger).status);
        EXPECT_NE (403, send (*service, withKey (c.target, "token=" + token), "::ffff:" + kStranger).status);
        EXPECT_EQ (5u, host.count (c.slot));
    }
    // Once the remote is disconnected, its token counts for nothing.
    service->disconnect (22);
    host.clear();
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + token, kStranger).status);
    EXPECT_EQ (0u, host.count ("handleClearLocalCache"));
}

// Reading is open to this machine and to a paired remote's host, with or without its token; a
// stranger may only announce itself, and is refused before the host is asked anything.
TEST_F (SdkRequestTrust, readingIsOpenToThisMachineAndPairedRemotesAndNoStranger)
{
    const std::string token = announce (12, true, "192.0.2.12");
    const GuardedCase reads[] = {
        { "/getEQ", "handleGetEQPreset" },
        { "/library/albums?index=0&count=5&source=0", "onAlbumListRequested" },
        { "/library/playlistInfo?id=p1", "handleGetPlaylistInfo" },
        { "/library/search?param=x", "onSearchRequest" },
        { "/getLocalLibrary?id=albums", "handleGetLocalLibrary" },
        { "/scanGetProgress", "handleScanGetProgress" },
        { "/getHeartbeat", "handleGetHeartbeat" },
        { "/playback/getvolume", "onVolumeRequest" },
        { "/equalizer/state", "onEQStateRequest" },
        { "/settings/output", "onOutputDeviceListRequested" },
        { "/search?which=tracks&id=x&index=0&count=5", "handleSearch" },
    };
    for (const GuardedCase& c : reads)
    {
        SCOPED_TRACE (c.target);
        host.clear();
        for (const std::string& peer : { kStranger, std::string ("192.0.2.13"), "::ffff:" + kStranger })
        {
            const Reply refused = send (*service, c.target, peer);
            EXPECT_EQ (403, refused.status) << peer;
            EXPECT_NE (std::string::npos, refused.body.find ("Pair this remote")) << refused.body;
        }
        // A made-up token changes nothing for a stranger.
        EXPECT_EQ (403, send (*service, withKey (c.target, "token=x"), kStranger).status);
        EXPECT_EQ (0u, host.count (c.slot));
        EXPECT_EQ (200, send (*service, c.target, kLoopback).status);
        EXPECT_EQ (200, send (*service, c.target, "::ffff:7f00:1").status);
        // The paired remote's device reads with the remote's token only: without it, it may be a
        // page in that device's browser, or another device that took the address.
        EXPECT_EQ (403, send (*service, c.target, "192.0.2.12").status);
        EXPECT_EQ (200, send (*service, withKey (c.target, "token=" + token), "::ffff:192.0.2.12").status);
        EXPECT_EQ (3u, host.count (c.slot));
    }
    // What a stranger may do: announce itself, and take its own announcement back (it is told so
    // once); another's code is answered the same and nothing happens.
    EXPECT_EQ (200, send (*service, "/authenticate?code=77&name=New&version=1", kStranger).status);
    EXPECT_EQ (200, send (*service, "/disconnect?code=77", kStranger).status);
    EXPECT_EQ (200, send (*service, "/disconnect?code=12", kStranger).status);
    EXPECT_EQ (200, send (*service, "/getHeartbeat?token=" + token, "192.0.2.12").status) << "code 12 was unpaired";
    EXPECT_EQ (200, send (*service, "/status?code=77", kStranger).status);
    EXPECT_EQ (403, send (*service, "/status?code=77", kStranger).status);
}

// Every kind of request that changes the player, the library or the settings.
const GuardedCase kChanges[] = {
    { "/setPlayState?state=1", "handleSetPlayState" },
    { "/playback?volume=3", "onVolumeChange" },
    { "/playback/next", "onPlayNext" },
    { "/setEQ?enable=1&preset=2", "handleSetEQPreset" },
    { "/equalizer?enable=false", "onEQEnableStateChange" },
    { "/gvl?gain=-3", "onGVLGainChange" },
    { "/settings/output?name=USB", "onOutputDeviceListSet" },
    { "/library/setPlaylistInfo?id=p1&name=Road", "handleSetPlaylistInfo" },
    { "/library/playlist/create?name=Mine", "onCreatePlaylist" },
    { "/library/addtoplaylist?id=t1&playlistid=p1", "addTrackToPlaylist" },
    { "/createPlaylist?name=x", "handleCreatePlaylist" },
    { "/removeItemFromPlaylist?playlistUuid=p1&uuid=t1", "handleRemoveItemFromPlaylist" },
    { "/setOptions?x=1", "handleSetOptions" },
    { "/setHistory?page=albums", "handleSetHistory" },
    { "/quit", "handleQuit" },
};

// Every change needs the page key or a paired remote's token, also from this machine (a browser
// reaches loopback under names it marks with nothing: [::ffff:7f00:1], the host name) and from the
// paired remote's own host (a page in that device's browser is not the remote app).
TEST_F (SdkRequestTrust, everyChangeNeedsThePageKeyOrAPairedRemotesToken)
{
    const std::string waiting = announce (31, false, "192.0.2.30");
    const std::string token = announce (32, true, "192.0.2.31");
    for (const GuardedCase& c : kChanges)
    {
        SCOPED_TRACE (c.target);
        host.clear();
        // A stranger, a remote the user has not paired, a paired token from elsewhere, a wrong
        // token from the paired address: nothing happens.
        const Reply refused = send (*service, c.target, kStranger);
        EXPECT_EQ (403, refused.status);
        EXPECT_NE (std::string::npos, refused.body.find ("Pair this remote")) << refused.body;
        EXPECT_EQ (403, send (*service, c.target, "192.0.2.30").status);
        EXPECT_EQ (403, send (*service, withKey (c.target, "token=" + waiting), "192.0.2.30").status);
        EXPECT_EQ (403, send (*service, withKey (c.target, "token=" + token), kStranger).status);
        EXPECT_EQ (403, send (*service, withKey (c.target, "token=" + waiting), "192.0.2.31").status);
        // The paired remote's host without its token: a page in that device's browser.
        const Reply untokened = send (*service, c.target, "192.0.2.31");
        EXPECT_EQ (403, untokened.status);
        EXPECT_NE (std::string::npos, untokened.body.find ("Pair this remote")) << untokened.body;
        // This machine without the key, under every form of its address a browser may use.
        for (const std::string& peer :
             { kLoopback, std::string ("127.0.1.1"), std::string ("::1"), std::string ("::ffff:7f00:1") })
        {
            const Reply local = send (*service, c.target, peer);
            EXPECT_EQ (403, local.status) << peer;
            EXPECT_NE (std::string::npos, local.body.find ("harbell's own page")) << local.body;
        }
        EXPECT_EQ (0u, host.count (c.slot));

        // The page with its key (also with a browser's markers), a script of the user's with the
        // key, and the paired remote with its token from its address.
        EXPECT_EQ (200, send (*service, withKey (c.target, key), kLoopback, { { "Origin", "null" } }).status);
        EXPECT_EQ (200, send (*service, withKey (c.target, key), kLoopback).status);
        EXPECT_EQ (200, send (*service, withKey (c.target, "token=" + token), "192.0.2.31").status);
        EXPECT_EQ (3u, host.count (c.slot));
    }
    service->disconnect (32);
    host.clear();
    EXPECT_EQ (403, send (*service, "/playback?volume=3&token=" + token, "192.0.2.31").status);
    EXPECT_EQ (0u, host.count ("onVolumeChange"));
}

TEST_F (SdkRequestTrust, theAccountsLoginIsForThePageAndPairedRemotesAndNeverHoldsASecret)
{
    host.setReaction (
        [this] (const RecordedCall& call)
        {
            if (call.slot == "handleGetLogin")
                service->setGetLoginResponse ("listener", "secret-password", "secret-user-token", "", "secret-tidal",
                                              "tavo");
        });
    const std::string token = announce (41, true, "192.0.2.41");
    for (const auto& [target, peer] : std::vector<std::pair<std::string, std::string>>{
             { "/getLogin", kStranger }, { "/getLogin", kLoopback }, { "/getLogin?" + key, kStranger } })
        EXPECT_EQ (403, send (*service, target, peer).status) << target << " from " << peer;
    EXPECT_EQ (0u, host.count ("handleGetLogin"));
    EXPECT_EQ (403, send (*service, "/getLogin", "192.0.2.41").status);
    for (const auto& [target, peer] : std::vector<std::pair<std::string, std::string>>{
             { "/getLogin?" + key, kLoopback }, { "/getLogin?token=" + token, "192.0.2.41" } })
    {
        SCOPED_TRACE (target + " from " + peer);
        const Reply reply = send (*service, target, peer);
        EXPECT_EQ (200, reply.status);
        EXPECT_NE (std::string::npos, reply.body.find ("listener")) << reply.body;
        EXPECT_EQ (std::string::npos, reply.body.find ("secret")) << reply.body;
    }
}

TEST_F (SdkRequestTrust, theHistoryKeepsNoTokenAndIsBounded)
{
    std::string many = "/setHistory?";
    for (int i = 0; i < 33; ++i)
        many += "k" + std::to_string (i) + "=v&";
    const std::string tooMany = many.substr (0, many.size() - 1);
    for (const std::string& target : { tooMany, "/setHistory?page=" + std::string (300, 'x') })
    {
        const Reply refused = send (*service, withKey (target, key), kLoopback);
        EXPECT_EQ (400, refused.status);
        EXPECT_NE (std::string::npos, refused.body.find ("at most 32 entries")) << refused.body;
    }
    EXPECT_EQ (0u, host.count ("handleSetHistory"));
    EXPECT_EQ (200, send (*service, "/setHistory?page=albums&token=abc&" + key, kLoopback).status);
    const auto calls = host.callsTo ("handleSetHistory");
    ASSERT_EQ (1u, calls.size());
    EXPECT_EQ ("page=albums,", calls[0].args.at (0));
}

TEST_F (SdkRequestTrust, browserRequestsNeedThePageKeyWhichTheRoutesNeverSee)
{
    // A host may hand back the key of its previous run (a page still open keeps working); only a
    // key of the same form is taken.
    const std::string before = VeloraRemoteSDK::getPageKey();
    ASSERT_EQ (32u, before.size());
    for (const char* bad : { "", "short", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                             "0123456789abcdef0123456789abcdef0" })
    {
        EXPECT_FALSE (VeloraRemoteSDK::setPageKey (bad)) << bad;
        EXPECT_EQ (before, VeloraRemoteSDK::getPageKey());
    }
    EXPECT_TRUE (VeloraRemoteSDK::setPageKey ("0123456789abcdef0123456789abcdef"));
    const std::string key = RequestTrust::pageKey();
    EXPECT_EQ ("0123456789abcdef0123456789abcdef", key);
    EXPECT_EQ (key, VeloraRemoteSDK::getPageKey());

    // What a page of another site can make a browser send: an <img> (Sec-Fetch-* and perhaps a
    // Referer), a form, a sandboxed frame's fetch (Origin "null", like a page opened from a file).
    const std::vector<std::vector<std::pair<std::string, std::string>>> markers = {
        { { "Origin", "null" } },
        { { "Sec-Fetch-Site", "cross-site" }, { "Sec-Fetch-Mode", "no-cors" }, { "Sec-Fetch-Dest", "image" } },
        { { "Referer", "http://127.0.0.1:8000/attack.html" } },
        { { "Sec-Fetch-Site", "same-site" } },
    };
    for (const auto& headers : markers)
    {
        SCOPED_TRACE (headers.front().first);
        host.clear();
        const Reply refused = send (*service, "/setPlayState?state=1", kLoopback, headers);
        EXPECT_EQ (403, refused.status);
        EXPECT_FALSE (refused.cors); // the page that asked cannot even read the refusal
        EXPECT_EQ (0u, host.count ("handleSetPlayState"));
        EXPECT_EQ (
            403, send (*service, "/setPlayState?state=1&pagekey=" + std::string (32, '0'), kLoopback, headers).status);
        EXPECT_EQ (0u, host.count ("handleSetPlayState"));

        const Reply own = send (*service, "/setPlayState?state=1&pagekey=" + key, kLoopback, headers);
        EXPECT_EQ (200, own.status);
        EXPECT_TRUE (own.cors);
        EXPECT_EQ (1u, host.count ("handleSetPlayState"));
    }

    // A wrong key is refused also without browser headers; a change without both is refused too
    // (a browser sends no markers to loopback under some of its names), a reading served.
    host.clear();
    EXPECT_EQ (403, send (*service, "/setPlayState?state=1&pagekey=x", kLoopback).status);
    EXPECT_EQ (403, send (*service, "/setPlayState?state=1", kLoopback).status);
    EXPECT_EQ (0u, host.count ("handleSetPlayState"));
    EXPECT_EQ (200, send (*service, "/getPlayState", kLoopback).status);

    // The key is taken out of the address before the routes read it, whatever its place, and the
    // rest of the query stays exactly as sent (escapes included): routes count the query's entries.
    const std::pair<std::string, std::string> addresses[] = {
        { "/scan?which=local&pagekey=" + key, "/scan?which=local" },
        { "/scan?pagekey=" + key + "&which=local", "/scan?which=local" },
        { "/createPlaylist?pagekey=" + key + "&name=My%20List&x=%2B", "/createPlaylist?name=My%20List&x=%2B" },
        { "/getHeartbeat?pagekey=" + key, "/getHeartbeat" },
    };
    for (const auto& address : addresses)
    {
        web::http::http_request request (web::http::methods::GET);
        request.set_request_uri (web::uri (to_string_t (address.first)));
        RequestTrust::removePageKey (request);
        EXPECT_EQ (address.second, to_utf8string (request.relative_uri().to_string()));
    }
}

TEST_F (SdkRequestTrust, aCoverIsStoredAndSentOnlyWhenItIsAPictureThatMayBeRead)
{
    ArtworkFiles files;
    for (const ArtworkCase& c : files.cases())
    {
        SCOPED_TRACE (c.name);
        host.clear();
        auto service = this->service;
        const std::string path = c.path;
        auto reply = std::make_shared<Reply>();
        ASSERT_TRUE (finishesWithin (std::chrono::milliseconds (1000),
                                     [service, path, reply]()
                                     {
                                         *reply = send (*service,
                                                        "/library/setPlaylistInfo?id=p1&artwork=" + encodeQuery (path) +
                                                            "&pagekey=00112233445566778899aabbccddeeff",
                                                        kLoopback);
                                     }));
        EXPECT_EQ (c.picture ? 200 : 400, reply->status) << reply->body;
        EXPECT_EQ (c.picture ? 1u : 0u, host.count ("handleSetPlaylistInfo"));
        if (! c.picture)
        {
            EXPECT_NE (std::string::npos, reply->body.find ("Artwork")) << reply->body;
        }

        // A cover stored before (by a cache file, an older program) is sent only as a picture.
        auto json = std::make_shared<std::string>();
        ASSERT_TRUE (finishesWithin (std::chrono::milliseconds (1000), [service, path, json]()
                                     { *json = velora::test::json (service->getArtwork (path, "a")); }));
        EXPECT_EQ (c.picture, json->find ("\"imagedata\"") != std::string::npos) << *json;
        EXPECT_EQ (std::string::npos, json->find ("\"url\"")) << *json;
    }
    // The library routes went on answering throughout.
    EXPECT_EQ (200, send (*service, "/library/albums?index=0&count=5&source=0", kLoopback).status);
}

// The host's side of pairing from its page: pairs the remote that announced itself with the code
// typed, as the program's bridge does.
struct PagePairingHost final : IVeloraRemoteServiceListener
{
    explicit PagePairingHost (TestService& s) : service (s) {}
    void onServicePublishSuccess (int&) override {}
    void onServicePublishError() override {}
    void onAuthenticationRequest (ConnectionData& connection) override { announced.push_back (connection.code); }
    void onClientDisconnected (int&) override {}
    void onAuthenticationStatus (int&, bool& authenticated) override { lastStatus = authenticated; }
    void onPairingCodeEntered (int& code, const char*& address, bool& paired) override
    {
        typed.push_back (code);
        if (std::find (announced.begin(), announced.end(), code) == announced.end())
            return;
        Capabilities capabilities{ 11777 };
        service.authenticateFrom (code, address, "harbell", capabilities);
        paired = lastStatus;
    }
    TestService& service;
    std::vector<int> announced, typed;
    bool lastStatus = false;
};

TEST_F (SdkRequestTrust, onlyThePageOnThisMachineSeesAndAnswersPairingRequests)
{
    PagePairingHost pairing (*service);
    service->registerForNotification (&pairing);
    ASSERT_TRUE (VeloraRemoteSDK::setPageKey ("00112233445566778899aabbccddeeff"));
    const std::string key = "pagekey=00112233445566778899aabbccddeeff";
    announce (4821, false);
    announce (5555, false);
    const std::string madeUp = "11111111-2222-3333-4444-555555555555";

    // A remote would pair itself, another page would pair whoever it likes: neither gets in.
    const std::pair<std::string, std::string> refused[] = {
        { "/pairing/accept?code=4821&" + key, kStranger },
        { "/pairing?" + key, kStranger },
        { "/pairing/accept?code=4821&token=" + madeUp, kStranger },
        { "/pairing/accept?code=4821", kLoopback },
        { "/pairing", kLoopback },
        { "/pairing/accept?code=4821&pagekey=ffeeddccbbaa99887766554433221100", kLoopback },
    };
    for (const auto& [target, peer] : refused)
    {
        SCOPED_TRACE (target + " from " + peer);
        EXPECT_EQ (403, send (*service, target, peer).status);
    }
    EXPECT_TRUE (pairing.typed.empty());
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + madeUp, kStranger).status);

    // The page sees who asks, but not the codes: the user types the one the remote shows.
    Reply listed = send (*service, "/pairing?" + key, kLoopback, { { "Origin", "null" } });
    ASSERT_EQ (200, listed.status);
    auto answer = web::json::value::parse (to_string_t (listed.body));
    ASSERT_EQ (2u, answer.at (to_string_t ("waiting")).size());
    EXPECT_EQ (kStranger,
               to_utf8string (answer.at (to_string_t ("waiting"))[0].at (to_string_t ("address")).as_string()));
    EXPECT_EQ (std::string::npos, listed.body.find ("4821"));
    EXPECT_EQ (0u, answer.at (to_string_t ("paired")).size());

    const Reply wrong = send (*service, "/pairing/accept?code=1234&" + key, kLoopback, { { "Origin", "null" } });
    EXPECT_EQ (400, wrong.status);
    EXPECT_NE (std::string::npos, wrong.body.find ("Invalid Code"));
    const Reply accepted = send (*service, "/pairing/accept?code=4821&" + key, kLoopback, { { "Origin", "null" } });
    ASSERT_EQ (200, accepted.status) << accepted.body;
    answer = web::json::value::parse (to_string_t (accepted.body));
    ASSERT_EQ (1u, answer.at (to_string_t ("paired")).size());
    EXPECT_EQ (4821, answer.at (to_string_t ("paired"))[0].at (to_string_t ("code")).as_integer());
    EXPECT_EQ (1u, answer.at (to_string_t ("waiting")).size());
    EXPECT_EQ ((std::vector<int>{ 1234, 4821 }), pairing.typed);

    // Paired: the remote's next announcement is given its token, once; its destructive request is
    // carried out with it; the other remote, still waiting, is given none.
    const auto told = announceFrom (kStranger, 4821, nameOf (4821));
    ASSERT_TRUE (told.at (to_string_t ("authstatus")).as_bool());
    const std::string token = to_utf8string (told.at (to_string_t ("token")).as_string());
    ASSERT_EQ (36u, token.size());
    const auto waiting = announceFrom (kStranger, 5555, nameOf (5555));
    EXPECT_EQ ("", to_utf8string (waiting.at (to_string_t ("token")).as_string()));
    host.clear();
    EXPECT_NE (403, send (*service, "/clearCache?token=" + token, kStranger).status);
    EXPECT_EQ (1u, host.count ("handleClearLocalCache"));

    // Disconnected from the page: its token counts for nothing any more.
    EXPECT_EQ (200, send (*service, "/pairing/disconnect?code=4821&" + key, kLoopback).status);
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + token, kStranger).status);
    service->unregisterFromNotification (&pairing);
}

// What another address learns and does by announcing a code: the same answer whether the code is
// unused, waiting or paired, and nothing taken from the remote that holds it.
TEST_F (SdkRequestTrust, anAnnouncementTellsNothingAboutACodeAndTakesNothingOver)
{
    const std::string other = "192.0.2.8";
    const std::string waiting = announce (5555, false);
    const std::string paired = announce (4821, true);
    const auto shapeOf = [] (const Reply& reply)
    {
        if (reply.status != 200)
            return std::to_string (reply.status) + " " + reply.body;
        auto answer = web::json::value::parse (to_string_t (reply.body));
        if (! answer.is_object())
            return "200 " + reply.body;
        std::string shape = "200";
        for (const auto& member : answer.as_object())
            shape += " " + to_utf8string (member.first) + "=" +
                     (member.first == to_string_t ("token") ? std::to_string (member.second.as_string().size())
                                                            : to_utf8string (member.second.serialize()));
        return shape;
    };
    // Each form from an address of its own: an address may announce ten times in a burst.
    const std::pair<std::string, std::string> forms[] = { { "", "192.0.2.9" },
                                                          { "&name=Phone", "192.0.2.10" },
                                                          { "&version=1", "192.0.2.11" },
                                                          { "&name=Phone&version=1", other } };
    for (const auto& [form, from] : forms)
    {
        SCOPED_TRACE (form);
        const std::string unused = shapeOf (send (*service, "/authenticate?code=7000" + form, from));
        EXPECT_EQ (unused, shapeOf (send (*service, "/authenticate?code=5555" + form, from)));
        EXPECT_EQ (unused, shapeOf (send (*service, "/authenticate?code=4821" + form, from)));
    }
    // Nor does the disconnect route tell a code in use from one that is not.
    EXPECT_EQ (shapeOf (send (*service, "/disconnect?code=7001", "192.0.2.50")),
               shapeOf (send (*service, "/disconnect?code=4821", "192.0.2.50")));

    // The other address got no token, never the remotes' ...
    const Reply tried = send (*service, "/authenticate?code=4821&name=Phone&version=1", other);
    EXPECT_EQ (std::string::npos, tried.body.find (paired)) << tried.body;
    const Reply repeated = send (*service, "/authenticate?code=5555&name=Phone&version=1", other);
    EXPECT_NE (std::string::npos, repeated.body.find ("\"token\":\"\"")) << repeated.body;
    EXPECT_TRUE (waiting.empty()) << "a waiting remote was given a token";

    // ... the remotes are as they were: the paired one still paired (its own answer, with its
    // token, tells it), the waiting one shown beside the other address's announcement of its code,
    // each at its own address, and paired only when the user picks it.
    const Reply again = send (*service, "/authenticate?code=4821&name=Phone&version=1&token=" + paired, kStranger);
    EXPECT_NE (std::string::npos, again.body.find ("\"authstatus\":true")) << again.body;
    Reply listed = send (*service, "/pairing?" + key, kLoopback);
    ASSERT_EQ (200, listed.status);
    auto list = web::json::value::parse (to_string_t (listed.body));
    // 5555 of the first address and of the other, each once. (The paired code's announcement from
    // the other address is never shown; the one unused code, 7000, went with a later announcement
    // of its address under the same name.)
    ASSERT_EQ (2u, list.at (to_string_t ("waiting")).size()) << listed.body;
    EXPECT_NE (std::string::npos, listed.body.find (nameOf (5555))) << listed.body;
    Capabilities capabilities{ 11777 };
    service->authenticate (5555, "harbell", capabilities);
    EXPECT_FALSE (isPaired (waiting, kStranger));
    service->authenticateFrom (5555, std::string (kStranger).c_str(), "harbell", capabilities);
    const auto told = announceFrom (kStranger, 5555, nameOf (5555));
    const std::string picked = to_utf8string (told.at (to_string_t ("token")).as_string());
    ASSERT_EQ (36u, picked.size());
    EXPECT_TRUE (isPaired (picked, kStranger));
    host.clear();
    EXPECT_NE (403, send (*service, "/clearCache?token=" + picked, kStranger).status);
    EXPECT_EQ (1u, host.count ("handleClearLocalCache"));
    const auto otherAnswer = announceFrom (other, 5555);
    EXPECT_FALSE (otherAnswer.at (to_string_t ("authstatus")).as_bool());
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + picked, other).status);
    EXPECT_EQ (403, send (*service, "/playback?volume=1", other).status);
}

TEST_F (SdkRequestTrust, aTokenIsNewAtEveryPairingAndItsDisconnectionReachesThatRemoteAlone)
{
    const std::string remote = "192.0.2.50";
    const std::string first = announce (6000, true, remote);
    ASSERT_EQ (36u, first.size());
    const auto tokenIn = [] (const web::json::value& answer)
    { return to_utf8string (answer.at (to_string_t ("token")).as_string()); };
    // Until the remote first sends its token, its own announcement (its name and version, from its
    // address) is given it again, so an answer lost on the way strands nobody; the code alone, or
    // another name, from the same address is given nothing (another app, or a page in its browser).
    EXPECT_EQ (first, tokenIn (announceFrom (remote, 6000, nameOf (6000))));
    for (const std::string& other :
         std::vector<std::string>{ "/authenticate?code=6000", "/authenticate?code=6000&version=1",
                                   "/authenticate?code=6000&name=Other&version=1",
                                   "/authenticate?code=6000&name=" + nameOf (6000) + "&version=2" })
    {
        const Reply reply = send (*service, other, remote);
        EXPECT_NE (std::string::npos, reply.body.find ("\"token\":\"\"")) << other << ": " << reply.body;
        EXPECT_NE (std::string::npos, reply.body.find ("\"authstatus\":false")) << other << ": " << reply.body;
    }
    // Once the remote used it, even its own announcement is answered as an unpaired one; asking with
    // the token is told it is paired, with the same token.
    EXPECT_EQ (200, send (*service, "/getHeartbeat?token=" + first, remote).status);
    const auto bare = announceFrom (remote, 6000, nameOf (6000));
    EXPECT_EQ ("", tokenIn (bare));
    EXPECT_FALSE (bare.at (to_string_t ("authstatus")).as_bool());
    const Reply withToken =
        send (*service, "/authenticate?code=6000&name=" + nameOf (6000) + "&version=1&token=" + first, remote);
    const auto sure = web::json::value::parse (to_string_t (withToken.body));
    EXPECT_EQ (first, tokenIn (sure));
    EXPECT_TRUE (sure.at (to_string_t ("authstatus")).as_bool());

    // Another client polls the status; the remote polls with its token (nothing is due yet).
    send (*service, "/status?client=page", kLoopback);
    send (*service, "/status?token=" + first, remote);

    // A stranger cannot end the connection, with the token or without, nor a program on this
    // machine without the key, nor a page in the remote's own browser (its address, no token):
    // each is answered as if it had ...
    for (const auto& [target, peer] : std::vector<std::pair<std::string, std::string>>{
             { "/disconnect?code=6000", kStranger },
             { "/disconnect?code=6000&token=" + first, kStranger },
             { "/disconnect?code=6000", kLoopback },
             { "/disconnect?code=6000", remote },
             { "/disconnect?code=6000&token=11111111-2222-3333-4444-555555555555", remote } })
    {
        const Reply reply = send (*service, target, peer);
        EXPECT_EQ (200, reply.status) << target << " from " << peer;
        EXPECT_EQ ("\"\"", reply.body) << target << " from " << peer;
    }
    EXPECT_TRUE (isPaired (first, remote));
    EXPECT_EQ (0u, host.count ("onClientDisconnected"));
    // ... the remote itself can, with its token.
    EXPECT_EQ (200, send (*service, "/disconnect?code=6000&token=" + first, remote).status);
    EXPECT_FALSE (isPaired (first, remote));
    EXPECT_EQ (1u, host.count ("onClientDisconnected"));

    const Reply other = send (*service, "/status?client=page", kLoopback);
    EXPECT_EQ (std::string::npos, other.body.find (first)) << other.body;
    const Reply own = send (*service, "/status?token=" + first, remote);
    ASSERT_EQ (200, own.status);
    const auto section = web::json::value::parse (to_string_t (own.body)).at (to_string_t ("disconnect"));
    EXPECT_TRUE (section.at (to_string_t ("fromremote")).as_bool()) << own.body;
    EXPECT_EQ (std::string::npos, own.body.find (first)) << own.body;

    // Announcing itself again gives it a new token: the old one, wherever it was read, is nothing.
    const std::string second = announce (6000, true, remote);
    EXPECT_EQ (36u, second.size());
    EXPECT_NE (first, second);
    EXPECT_FALSE (isPaired (first, remote));
    EXPECT_TRUE (isPaired (second, remote));
    EXPECT_FALSE (isPaired (second, kStranger));
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + first, remote).status);

    // The page on this machine may end it too, and the remote is told that harbell did.
    send (*service, "/status?token=" + second, remote);
    EXPECT_EQ (200, send (*service, "/disconnect?code=6000&" + key, kLoopback).status);
    EXPECT_FALSE (isPaired (second, remote));
    const Reply told = send (*service, "/status?token=" + second, remote);
    ASSERT_EQ (200, told.status);
    EXPECT_FALSE (web::json::value::parse (to_string_t (told.body))
                      .at (to_string_t ("disconnect"))
                      .at (to_string_t ("fromremote"))
                      .as_bool())
        << told.body;
    // A disconnected remote's token lets its address poll the status (to learn that) and nothing
    // else; from this computer it proves nothing, and this computer reads without proof.
    EXPECT_EQ (403, send (*service, "/getHeartbeat?token=" + second, remote).status);
    EXPECT_EQ (200, send (*service, "/debug?token=" + second, kLoopback).status);
}

TEST_F (SdkRequestTrust, aBurstOfAnnouncementsIsRefusedAndPushesNoRemoteOut)
{
    announce (1234, false, "192.0.2.60");
    const std::string attacker = "192.0.2.61";
    int refused = 0;
    for (int code = 0; code < 200; ++code)
    {
        const Reply reply = send (
            *service, "/authenticate?code=" + std::to_string (code) + "&name=x" + std::to_string (code) + "&version=1",
            attacker);
        if (reply.status == 429)
            ++refused;
        else
            EXPECT_EQ (200, reply.status) << reply.body;
    }
    EXPECT_GE (refused, 180);
    const Reply listed = send (*service, "/pairing?" + key, kLoopback);
    const auto waiting = web::json::value::parse (to_string_t (listed.body)).at (to_string_t ("waiting"));
    std::size_t fromAttacker = 0;
    bool realListed = false;
    for (const auto& remote : waiting.as_array())
    {
        const std::string address = to_utf8string (remote.at (to_string_t ("address")).as_string());
        fromAttacker += address == attacker ? 1 : 0;
        realListed = realListed || address == "192.0.2.60";
    }
    EXPECT_LE (fromAttacker, PairingRegistry::kPlacesPerAddress) << listed.body;
    EXPECT_TRUE (realListed) << listed.body;
    // The real remote is still the one paired under its code.
    const std::string real = announce (1234, true, "192.0.2.60");
    EXPECT_TRUE (isPaired (real, "192.0.2.60"));
}

// Strangers cannot crowd a remote out: however many codes others keep announcing, from however many
// addresses, a remote that goes on announcing is paired by the code the user types (the page's
// pairing/accept finds every address that announced it lately); the page is told that more remotes
// wait than it lists, and may turn away every remote of an address. The host is asked about each
// remote once, however often it asks again; and a record hidden behind another remote's code
// becomes the one the user sees when that remote goes.
TEST_F (SdkRequestTrust, strangersAnnouncingCodesNeverKeepARemoteOutAndThePageIsToldTheListIsCrowded)
{
    PagePairingHost pairing (*service);
    service->registerForNotification (&pairing);
    auto clock = std::chrono::steady_clock::now();
    service->m_clockForTests = [&clock] { return clock; };
    const auto listing = [this]
    {
        const Reply listed = send (*service, "/pairing?" + key, kLoopback);
        EXPECT_EQ (200, listed.status) << listed.body;
        return web::json::value::parse (to_string_t (listed.body));
    };
    const auto waitingAddresses = [&]
    {
        std::vector<std::string> addresses;
        const auto list = listing();
        for (const auto& w : list.at (to_string_t ("waiting")).as_array())
            addresses.push_back (to_utf8string (w.at (to_string_t ("address")).as_string()));
        return addresses;
    };
    // Strangers keep 32 codes announced from 8 addresses, and one code from each of 40 more, every
    // half second for two minutes; a remote arrives after the first rounds and announces itself once
    // a second.
    bool remoteAnnounced = false;
    for (int tick = 0; tick < 240; ++tick)
    {
        for (int host = 0; host < 8; ++host)
            for (int code = 0; code < 4; ++code)
                announceFrom ("192.0.2." + std::to_string (10 + host), 2000 + host * 10 + code,
                              "F" + std::to_string (code));
        for (int host = 0; host < 40; ++host)
            announceFrom ("192.0.2." + std::to_string (100 + host), 3000 + host, "G");
        if (tick >= 4 && tick % 2 == 0)
        {
            announceFrom ("192.0.2.2", 1002, "Tablet");
            remoteAnnounced = true;
        }
        clock += std::chrono::milliseconds (500);
    }
    ASSERT_TRUE (remoteAnnounced);
    const auto crowded = listing();
    EXPECT_EQ (32u, crowded.at (to_string_t ("waiting")).size());
    EXPECT_EQ (72 + 1 - 32, crowded.at (to_string_t ("more")).as_integer()) << crowded.serialize().c_str();
    // The user types the tablet's code on the page: it is paired, and its next announcement gets
    // its token.
    const Reply typed = send (*service, "/pairing/accept?code=1002&" + key, kLoopback);
    ASSERT_EQ (200, typed.status) << typed.body;
    EXPECT_TRUE (pairing.lastStatus);
    const auto told = announceFrom ("192.0.2.2", 1002, "Tablet");
    EXPECT_TRUE (told.at (to_string_t ("authstatus")).as_bool());
    // The page turns away every remote of a flooding address at once.
    EXPECT_EQ (200, send (*service, "/pairing/dismiss?address=192.0.2.10&all=1&" + key, kLoopback).status);
    const auto left = waitingAddresses();
    EXPECT_EQ (0, std::count (left.begin(), left.end(), "192.0.2.10"));
    EXPECT_EQ (400, send (*service, "/pairing/dismiss?address=192.0.2.11&" + key, kLoopback).status);

    // Asked about once per remote, however often it asks again.
    host.clear();
    for (int i = 0; i < 5; ++i)
        announceFrom ("192.0.2.3", 1003, "Pad");
    EXPECT_EQ (1u, host.count ("onAuthenticationRequest"));

    // A paired remote's code announced from another address is never shown; once the paired
    // remote is gone, that one is seen, and asked about once.
    Capabilities capabilities{ 11777 };
    service->authenticate (1003, "harbell", capabilities);
    host.clear();
    announceFrom ("192.0.2.4", 1003, "Pad");
    auto waiting = waitingAddresses();
    EXPECT_EQ (0, std::count (waiting.begin(), waiting.end(), "192.0.2.4"));
    EXPECT_EQ (0u, host.count ("onAuthenticationRequest"));
    service->disconnect (1003);
    announceFrom ("192.0.2.4", 1003, "Pad");
    EXPECT_EQ (1u, host.count ("onAuthenticationRequest"));
    service->authenticate (1003, "harbell", capabilities);
    EXPECT_TRUE (announceFrom ("192.0.2.4", 1003, "Pad").at (to_string_t ("authstatus")).as_bool());

    // The page turns a waiting stranger away by what it was shown: it is listed no more, and the
    // code typed is the remaining remote's alone again.
    announceFrom ("192.0.2.5", 6666, "Pad%202");
    announceFrom ("192.0.2.6", 6666, "Pad%202");
    EXPECT_EQ (403, send (*service, "/pairing/dismiss?address=192.0.2.5&name=Pad%202", kLoopback).status);
    EXPECT_EQ (2u, service->m_pairing.waitingUnder (6666).size());
    EXPECT_EQ (200, send (*service, "/pairing/dismiss?address=192.0.2.5&name=Pad%202&" + key, kLoopback).status);
    ASSERT_EQ (1u, service->m_pairing.waitingUnder (6666).size());
    EXPECT_EQ ("192.0.2.6", service->m_pairing.waitingUnder (6666).front().address);
    service->authenticate (6666, "harbell", capabilities);
    EXPECT_TRUE (announceFrom ("192.0.2.6", 6666, "Pad%202").at (to_string_t ("authstatus")).as_bool());
    service->unregisterFromNotification (&pairing);
}

// An announcement taken back (disconnect with the code alone) and made again waits under the same
// bounds as a new one and is counted by the address's budget of new codes: taking back cannot turn
// an address's places into more, nor its announcements into a sweep of codes.
TEST_F (SdkRequestTrust, anAnnouncementTakenBackAndMadeAgainWaitsUnderTheSameBounds)
{
    const auto waitingFrom = [this] (const std::string& address)
    {
        std::size_t from = 0;
        for (const auto& remote : service->getRemotes())
            from += remote.address == address && ! remote.paired ? 1 : 0;
        return from;
    };
    const std::size_t places = PairingRegistry::kPlacesPerAddress;
    // One more code than an address has places, from one address of this computer's own (not
    // limited), each taken back, then all announced again: still as many as the places.
    service->m_placeForTests = [] (const std::string& address)
    {
        return address == "192.0.2.9" || RequestTrust::isLoopbackAddress (address) ? RequestTrust::Place::loopback
                                                                                   : RequestTrust::Place::elsewhere;
    };
    for (int code = 5000; code < 5000 + static_cast<int> (places) + 1; ++code)
        announceFrom ("192.0.2.9", code, nameOf (code));
    EXPECT_EQ (places, waitingFrom ("192.0.2.9"));
    for (int code = 5000; code < 5000 + static_cast<int> (places) + 1; ++code)
        EXPECT_EQ (200, send (*service, "/disconnect?code=" + std::to_string (code), "192.0.2.9").status);
    EXPECT_EQ (0u, waitingFrom ("192.0.2.9"));
    for (int code = 5000; code < 5000 + static_cast<int> (places) + 1; ++code)
        announceFrom ("192.0.2.9", code, nameOf (code));
    EXPECT_EQ (places, waitingFrom ("192.0.2.9"));

    // From another host, taking back and announcing again spends the address's budget of new codes
    // as a new code does: ten at once, then 429.
    int refused = 0;
    for (int round = 0; round < 30; ++round)
    {
        refused += send (*service, "/authenticate?code=6000&name=P&version=1", "192.0.2.8").status == 429 ? 1 : 0;
        EXPECT_EQ (200, send (*service, "/disconnect?code=6000", "192.0.2.8").status);
    }
    // A burst of ten, then two a second: most of the thirty, made at once, are refused.
    EXPECT_GE (refused, 15);
}

// Pairing cannot be pre-empted: when two addresses announce one code (a stranger first, the real
// tablet after it), the user sees both with their addresses, typing the code pairs neither (the
// page is offered both to pick from, the host's authenticate with the code alone refuses), and the
// pick pairs the tablet alone: its token counts, the stranger's does not and it is shown no more.
TEST_F (SdkRequestTrust, whenTwoAddressesAnnounceOneCodeTheUserPicksAndOnlyThePickIsPaired)
{
    PagePairingHost pairing (*service);
    service->registerForNotification (&pairing);
    const std::string strangerAddress = "192.0.2.90", tabletAddress = "192.0.2.91";
    const auto tokenOf = [] (const web::json::value& answer)
    { return to_utf8string (answer.at (to_string_t ("token")).as_string()); };
    const auto addressesIn = [] (const web::json::value& list)
    {
        std::vector<std::string> addresses;
        for (const auto& remote : list.as_array())
            addresses.push_back (to_utf8string (remote.at (to_string_t ("address")).as_string()));
        return addresses;
    };
    EXPECT_EQ ("", tokenOf (announceFrom (strangerAddress, 7777, "Tablet")));
    EXPECT_EQ ("", tokenOf (announceFrom (tabletAddress, 7777, "Tablet")));
    EXPECT_EQ (2, std::count (pairing.announced.begin(), pairing.announced.end(), 7777));

    const Reply listed = send (*service, "/pairing?" + key, kLoopback);
    ASSERT_EQ (200, listed.status);
    EXPECT_EQ ((std::vector<std::string>{ strangerAddress, tabletAddress }),
               addressesIn (web::json::value::parse (to_string_t (listed.body)).at (to_string_t ("waiting"))));

    // The code typed alone pairs neither: the answer offers both to pick from.
    const Reply typed = send (*service, "/pairing/accept?code=7777&" + key, kLoopback);
    ASSERT_EQ (200, typed.status) << typed.body;
    const auto offered = web::json::value::parse (to_string_t (typed.body));
    ASSERT_TRUE (offered.has_field (to_string_t ("choose"))) << typed.body;
    EXPECT_EQ ((std::vector<std::string>{ strangerAddress, tabletAddress }),
               addressesIn (offered.at (to_string_t ("choose"))));
    EXPECT_EQ (0u, offered.at (to_string_t ("paired")).size());
    Capabilities capabilities{ 11777 };
    service->authenticate (7777, "harbell", capabilities);
    for (const auto& address : { strangerAddress, tabletAddress })
        EXPECT_FALSE (announceFrom (address, 7777, "Tablet").at (to_string_t ("authstatus")).as_bool()) << address;

    // The user picks the tablet.
    const Reply picked = send (*service, "/pairing/accept?code=7777&address=" + tabletAddress + "&" + key, kLoopback);
    ASSERT_EQ (200, picked.status) << picked.body;
    const auto after = web::json::value::parse (to_string_t (picked.body));
    EXPECT_EQ ((std::vector<std::string>{ tabletAddress }), addressesIn (after.at (to_string_t ("paired"))));
    EXPECT_TRUE (addressesIn (after.at (to_string_t ("waiting"))).empty()) << picked.body;
    EXPECT_FALSE (after.has_field (to_string_t ("choose")));
    const auto told = announceFrom (tabletAddress, 7777, "Tablet");
    EXPECT_TRUE (told.at (to_string_t ("authstatus")).as_bool());
    const std::string tablet = tokenOf (told);
    EXPECT_TRUE (isPaired (tablet, tabletAddress));
    const auto again = announceFrom (strangerAddress, 7777, "Tablet");
    EXPECT_FALSE (again.at (to_string_t ("authstatus")).as_bool());
    EXPECT_EQ ("", tokenOf (again));
    host.clear();
    EXPECT_EQ (403, send (*service, "/clearCache?token=" + tablet, strangerAddress).status);
    EXPECT_EQ (0u, host.count ("handleClearLocalCache"));

    // A pick of an address that announced no such code pairs nothing.
    announceFrom ("192.0.2.92", 8888, "Pad");
    EXPECT_EQ (400, send (*service, "/pairing/accept?code=8888&address=192.0.2.93&" + key, kLoopback).status);
    service->unregisterFromNotification (&pairing);
}

TEST_F (SdkRequestTrust, aPostIsCarriedOutOnlyWithAPairedRemotesTokenFromItsAddress)
{
    const auto post = [this] (const std::string& target, const std::string& peer)
    {
        web::http::http_request request (web::http::methods::POST);
        request.set_request_uri (web::uri (to_string_t (target)));
        request._get_impl()->_set_remote_address (to_string_t (peer));
        request.set_body (web::json::value::parse (to_string_t ("{\"name\":\"Rock\",\"id\":3}")));
        handleAsTheDoor (*service, request);
        return request.get_response().get().status_code();
    };
    const std::string waiting = announce (71, false, "192.0.2.70");
    const std::string token = announce (72, true, "192.0.2.71");
    EXPECT_EQ (403, post ("/equalizer/setpreset", "192.0.2.71"));
    EXPECT_EQ (403, post ("/equalizer/setpreset?token=nonsense", "192.0.2.71"));
    EXPECT_EQ (403, post ("/equalizer/setpreset?token=" + waiting, "192.0.2.70"));
    EXPECT_EQ (403, post ("/equalizer/setpreset?token=" + token, kStranger));
    EXPECT_EQ (200, post ("/equalizer/setpreset?token=" + token, "192.0.2.71"));
    // The body is handled after the reply: wait for it, then make sure nothing else came.
    for (int waited = 0; waited < 30000 && host.count ("onEQPresetChanged") == 0; waited += 10)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_EQ (1u, host.count ("onEQPresetChanged"));
}

TEST (SdkRequestTrustRules, theAnnouncementLimitLetsABurstThroughThenOneInAWhile)
{
    using Clock = RequestTrust::AnnouncementLimiter::Clock;
    RequestTrust::AnnouncementLimiter limiter;
    const Clock::time_point start = Clock::now();
    int admitted = 0;
    for (int i = 0; i < 50; ++i)
        admitted += limiter.admit ("192.0.2.1", start) ? 1 : 0;
    EXPECT_EQ (10, admitted);
    // Another address has its own; the same address's IPv6-mapped form, or another address of the
    // same IPv6 /64 network, does not.
    EXPECT_TRUE (limiter.admit ("192.0.2.2", start));
    EXPECT_FALSE (limiter.admit ("::ffff:192.0.2.1", start));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE (limiter.admit ("2001:db8::" + std::to_string (i + 1), start));
    EXPECT_FALSE (limiter.admit ("2001:db8::ffff:1", start));
    EXPECT_TRUE (limiter.admit ("2001:db8:0:1::1", start));
    // Half a second later one more (two a second), and after five seconds a whole burst again.
    EXPECT_TRUE (limiter.admit ("192.0.2.1", start + std::chrono::milliseconds (500)));
    EXPECT_FALSE (limiter.admit ("192.0.2.1", start + std::chrono::milliseconds (500)));
    admitted = 0;
    for (int i = 0; i < 50; ++i)
        admitted += limiter.admit ("192.0.2.1", start + std::chrono::seconds (60)) ? 1 : 0;
    EXPECT_EQ (10, admitted);
}

TEST (SdkRequestTrustRules, theHostHeaderMayNameOnlyThisMachine)
{
    const std::vector<std::string> names = { "studio.example.com" };
    const std::vector<std::string> addresses = { "10.1.2.3", "fe80::1" };
    for (const char* host : { "localhost", "127.0.0.1", "127.9.9.9", "::1", "studio", "studio.example.com",
                              "STUDIO.local", "studio.local.", "10.1.2.3", "fe80::1" })
        EXPECT_TRUE (RequestTrust::isOwnHost (host, names, addresses)) << host;
    for (const char* host : { "", "evil.local", "studio.evil.local", "evil.example", "studio.example.com.evil",
                              "10.1.2.4", "192.0.2.7", "fe80::2", "localhost.evil", "xstudio.local" })
        EXPECT_FALSE (RequestTrust::isOwnHost (host, names, addresses)) << host;
}

TEST (SdkRequestTrustRules, aLookAskedForAfterAMomentBeganAfterIt)
{
    // A Host that names none of what the last look holds is checked against a look that began
    // after the request came (an address given to an interface since); one that began later serves
    // whoever asked before it without a look of its own.
    const auto before = std::chrono::steady_clock::now();
    const auto first = RequestTrust::machineSeenSince (before);
    EXPECT_GE (first->at, before);
    EXPECT_EQ (first, RequestTrust::machineSeenSince (before));
    EXPECT_EQ (first, RequestTrust::machine());
    const auto later = first->at + std::chrono::nanoseconds (1);
    const auto second = RequestTrust::machineSeenSince (later);
    EXPECT_NE (first, second);
    EXPECT_GE (second->at, later);
}

TEST_F (SdkRequestTrust, theHostHeaderDecidesNothingButWhereTheRequestWasMeantToGo)
{
    // A name any host on the network may answer for (mDNS) is not this machine's.
    const Reply refused =
        send (*service, "/library/track/delete?id=t1&" + key, kLoopback, { { "Host", "evil.local:35699" } });
    EXPECT_EQ (421, refused.status);
    EXPECT_EQ (0u, host.count ("onDeleteMyTrack"));
    // Headers that name another client change nothing of who the client is.
    const Reply forged = send (*service, "/playback?volume=3", kStranger,
                               { { "X-Forwarded-For", "127.0.0.1" },
                                 { "Forwarded", "for=127.0.0.1" },
                                 { "X-Real-IP", "127.0.0.1" },
                                 { "Host", "127.0.0.1:35699" } });
    EXPECT_EQ (403, forged.status);
    EXPECT_EQ (0u, host.count ("onVolumeChange"));
}

TEST (SdkRequestTrustRules, loopbackAddressesAreTheLoopbackInterfaceOnly)
{
    for (const char* address : { "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1" })
        EXPECT_TRUE (RequestTrust::isLoopbackAddress (address)) << address;
    for (const char* address : { "", "192.0.2.7", "10.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "128.0.0.1",
                                 "localhost", "127.0.0.1.example.com", "fe80::1" })
        EXPECT_FALSE (RequestTrust::isLoopbackAddress (address)) << address;
}

} // namespace
