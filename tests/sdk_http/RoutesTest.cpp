// Every GET route word reaches its listener slot with the right arguments, and every handler's
// failure flag turns into its own status and text.

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using namespace velora::test;

namespace
{
// A listener call as "slot(arg|arg|...)".
std::string describe (const HostCall& call)
{
    // Arguments are joined with a bar and not escaped, and an empty one still keeps its place. A
    // search without an index therefore reads "handleSearch(tracks|abc||10)": the gap between the
    // two bars is the empty third argument. The expected texts in the tables below must be written
    // in the same form.
    std::string text = call.slot + "(";
    // The bar goes in front of each argument except the first, so a call without arguments becomes
    // "slot()" and one with two becomes "slot(a|b)", with no bar left over at the end.
    for (std::size_t i = 0; i < call.args.size(); ++i)
        text += (i ? "|" : "") + call.args[i];
    return text + ")";
}

// Keeps the order in which the host lists its calls, so comparing the result with a route's
// expected list checks the number of calls and their sequence as well as their arguments.
std::vector<std::string> describeAll (const std::vector<HostCall>& calls)
{
    std::vector<std::string> texts;
    for (const HostCall& c : calls)
        texts.push_back (describe (c));
    return texts;
}

// The tests here share one host process, started before the first of them and stopped after the
// last. Whatever a test changes in the host outlives it unless SetUp or the test itself puts it
// back, so a test that sets a slot's failure, a stored answer or a pairing has to undo it.
class SdkRoutes : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so the tests do not each pay for starting a process. The
    // host's port is therefore the same for all of them.
    static void SetUpTestSuite() { s_host = std::make_unique<TestHostProcess>(); }
    static void TearDownTestSuite()
    {
        // An expectation rather than an assertion, so that the reset below still runs when the
        // host stops badly. The stop has to come first, because after the reset there is no object
        // left to ask.
        EXPECT_TRUE (s_host->stop()) << "the host did not exit cleanly";
        s_host.reset();
    }
    // Runs before each test. A failed assertion here makes GoogleTest skip the test's body, so a
    // host that died in an earlier test is reported with its output instead of as a row of failed
    // requests.
    void SetUp() override
    {
        ASSERT_TRUE (s_host->running()) << s_host->output();
        // This does not undo a failure that was set for a single slot by name. Tests that set one
        // turn it off themselves with "fail <slot> 0".
        s_host->command ("fail * 0");
        // Forgets the calls recorded so far. Tests that count calls, or expect none at all, rely
        // on starting from an empty record.
        s_host->clear();
    }
    // A GET as the user makes it, from this machine with the page key: every route carries it out
    // (the key is taken out before the routes see the address).
    static HttpReply userGet (const std::string& target)
    {
        // The host answers with one line in which the key follows the first space. If the line had
        // no space, find would give npos, and npos + 1 wraps round to 0, so the whole line would
        // be taken. If the host says nothing, the key stays empty and the request is still sent,
        // leaving it to the caller's checks to fail.
        const auto said = s_host->command ("pagekey");
        const std::string key = said.empty() ? std::string() : said.front().substr (said.front().find (' ') + 1);
        // The key joins the query the target already has, or starts one. "/getEQ" becomes
        // "/getEQ?pagekey=K", and "/scan?which=local" becomes "/scan?which=local&pagekey=K".
        // Targets in the tables are therefore written without a key.
        return httpGet (s_host->port(),
                        target + (target.find ('?') == std::string::npos ? "?" : "&") + "pagekey=" + key);
    }
    // The token of a remote that announced itself with code from this machine and was accepted.
    // A remote announces itself, the host pairs it, and the remote's next announcement is given
    // its token (once).
    static std::string pairedToken (int code)
    {
        // The same address is requested twice, since the second announcement has to carry the same
        // code as the first to be recognised as that remote's. Callers use a different code each,
        // 8123 and 8124, so that their pairings on the shared host do not meet.
        const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Tab&version=1";
        // The reply is ignored because it cannot hold the token yet: the host accepts the code
        // only with the next command. Without this first announcement there would be nothing for
        // that command to accept.
        httpGet (s_host->port(), announce);
        s_host->command ("authenticate " + std::to_string (code));
        const HttpReply told = httpGet (s_host->port(), announce);
        // The text searched for is 9 characters long, quotes and colon included, so at + 9 is the
        // first character of the token itself. The 36 characters from there are a UUID with its
        // hyphens. A reply without a token gives an empty string, which the caller has to notice
        // by its later checks.
        const auto at = told.body.find ("\"token\":\"");
        return at == std::string::npos ? std::string() : told.body.substr (at + 9, 36); // a UUID
    }
    // Static because GoogleTest makes a new fixture object for each test, while the process has to
    // last for the suite. SetUpTestSuite, TearDownTestSuite and the helpers above are static too
    // and could not reach an ordinary member.
    static std::unique_ptr<TestHostProcess> s_host;
};
// The declaration inside the class does not reserve storage, so the pointer is defined here. It is
// null until SetUpTestSuite fills it.
std::unique_ptr<TestHostProcess> SdkRoutes::s_host;

// One request and the listener calls it has to cause. A single request may cause several:
// "/playback?volume=40&mute=true" expects onVolumeChange and then onMuteStateChange.
struct RouteCase
{
    // The path and query as a client writes them, percent-escapes included and without the page
    // key. Two placeholders may stand in it, "token=x" and "%2FPICTURE", which the test replaces
    // before sending.
    const char* target;
    // An empty list means that the route answers 200 and yet reaches no listener, as "/kt/gain"
    // does. Texts show the arguments as the listener gets them, so they also fix which ones are
    // decoded: createPlaylist gets "My List", whereas setDevice gets "USB%20DAC".
    std::vector<std::string> calls; // in order
};

// clang-format off
const RouteCase kRoutes[] = {
    // Module routes
    {"/equalizer?enable=true", {"onEQEnableStateChange(true)"}},
    {"/equalizer?enable=yes", {"onEQEnableStateChange(false)"}},
    {"/equalizer/list", {"onEQPresetListRequest()"}},
    {"/equalizer/state", {"onEQStateRequest()"}},
    {"/equalizer/getpreset", {"onEQCurrentPresetRequest()"}},
    {"/equalizer/other", {}},
    {"/gvl?enable=1&gain=5", {"onGVLEnableStateChange(true)"}},
    {"/gvl?gain=-3", {"onGVLGainChange(-3)"}},
    {"/gvl/gain", {"onGVLGainRequest()"}},
    {"/gvl/list", {"onGVLPresetListRequest()"}},
    {"/gvl/state", {"onGVLStateRequest()"}},
    {"/gvl/getpreset", {"onGVLCurrentPresetRequest()"}},
    {"/kt?enable=0", {"onKTEnableStateChange(false)"}},
    {"/kt/list", {"onKTPresetListRequest()"}},
    {"/kt/state", {"onKTStateRequest()"}},
    {"/kt/getpreset", {"onKTCurrentPresetRequest()"}},
    {"/kt/gain", {}},
    {"/hpvx?enable=1", {"onHPEnableStateChange(true)"}},
    {"/hpvx/list", {"onHPPresetListRequest()"}},
    {"/hpvx/state", {"onHPStateRequest()"}},
    {"/hpvx/getpreset", {"onHPCurrentPresetRequest()"}},
    // Playback and settings
    {"/playback?volume=40", {"onVolumeChange(40)"}},
    {"/playback?volume=40&mute=true", {"onVolumeChange(40)", "onMuteStateChange(true)"}},
    {"/playback?mute=1", {"onMuteStateChange(true)"}},
    {"/playback/play?itemid=abc&item=3", {"onPlaybackControl(0|3|abc)"}},
    {"/playback/pause?itemid=abc", {"onPlaybackControl(1|0|abc)"}},
    {"/playback/getvolume", {"onVolumeRequest()"}},
    {"/playback/getmute", {"onMuteStateRequest()"}},
    {"/playback/getplayerstate", {"onPlaybackStateRequest()"}},
    {"/playback/getmode", {"onPlaybackModeRequest()"}},
    {"/playback/next", {"onPlayNext()"}},
    {"/playback/previous", {"onPlayPrevious()"}},
    {"/playback/mode?mode=2", {"onPlaybackModeChange(2)"}},
    {"/playback/move?trackid=t2&position=30", {"onPlaybackSetPosition(t2|30)"}},
    {"/playback/rewind", {}},
    {"/settings/output", {"onOutputDeviceListRequested()"}},
    {"/settings/output?name=USB%20DAC", {"onOutputDeviceListSet(USB DAC)"}},
    {"/settings/input", {}},
    // Library routes
    {"/library/tracks?index=0&count=50&source=0", {"onTrackListRequested(0|50|0)"}},
    {"/library/albums?index=2&count=5&source=4", {"onAlbumListRequested(2|5|4)"}},
    {"/library/artists?index=0&count=9&source=1", {"onArtistListRequested(0|9|1)"}},
    {"/library/foo?index=1&count=2&source=0", {}},
    {"/library/track?id=t9", {"onTrackRequested(t9)"}},
    {"/library/track/delete?id=t9", {"onDeleteMyTrack(t9)"}},
    {"/library/artwork?id=a1", {"onArtworkRequested(a1)"}},
    {"/library/search?param=Road%20Trip", {"onSearchRequest(Road Trip)"}},
    {"/library/playnext", {"onPlaynextListRequested()"}},
    {"/library/genres", {"onGenreListRequested()"}},
    {"/library/genres?id=g1", {"onGenreRequested(0|2147483647|g1)"}},
    {"/library/genres?id=g1&index=3&count=4", {"onGenreRequested(3|4|g1)"}},
    {"/library/playlist/create?name=Road%20Trip", {"onCreatePlaylist(Road Trip)"}},
    {"/library/playlist/delete?id=p1", {"onDeletePlaylist(p1)"}},
    {"/library/playlist/rename?id=p1", {}},
    {"/library/playlist?id=p1", {"onPlaylistRequested(p1)"}},
    {"/library/playlist?index=0&count=10&source=4", {"onPlaylistListRequested(0|10|4)"}},
    {"/library/playlist/p1/delete?index=0&count=10&source=4", {"onPlaylistListRequested(0|10|4)"}},
    {"/library/mood", {"onMoodListRequested()"}},
    {"/library/mood?id=m1", {"onMoodRequested(m1)"}},
    {"/library/albumv2?id=al1", {"handleGetAlbum(al1|-1|-1|1|0)"}},
    {"/library/album?id=al1", {"handleGetAlbum(al1|-1|-1|1|0)"}},
    {"/library/album?id=a1&token=x", {"onAlbumRequested(a1)"}},
    {"/library/album/delete?id=a1&token=x", {"onDeleteMyAlbums(a1)"}},
    {"/library/trackv2?id=al1", {"handleGetAlbum(al1|-1|-1|1|0)", "onTrackRequested(al1)"}},
    {"/library/artistv2?id=ar1&index=2&count=3&sortBy=2&reverseSort=1", {"handleGetArtist(ar1|2|3|2|1|)"}},
    {"/library/artist?id=ar1", {"handleGetArtist(ar1|-1|-1|1|0|)"}},
    {"/library/artist?id=ar1&token=x", {"onArtistRequested(ar1)"}},
    {"/library/artist/delete?id=ar1&token=x", {"onDeleteMyArtist(ar1)"}},
    {"/library/addtomymusic?id=x&type=0", {"addTrackToMyTrack(x)"}},
    {"/library/addtomymusic?id=x&type=1", {"addAlbumToMyAlbum(x)"}},
    {"/library/addtomymusic?id=x&type=2", {"addArtistToMyArtist(x)"}},
    {"/library/addtomymusic?id=x&type=3", {"addPlaylistToMyPlaylist(x)"}},
    {"/library/addtomymusic?id=x&type=4", {}},
    {"/library/addtoplaylist?id=t1&playlistid=p1", {"addTrackToPlaylist(t1|p1)"}},
    {"/library/artistInfo?id=ar1", {"handleGetArtistInfo(ar1)"}},
    {"/library/albumInfo?id=al1", {"handleGetAlbumInfo(al1)"}},
    {"/library/playlistInfo?id=p1", {"handleGetPlaylistInfo(p1)"}},
    // Optional keys are read whenever present: name comes through from a query of two entries.
    {"/library/setPlaylistInfo?id=5&name=Party", {"handleSetPlaylistInfo(5||Party||)"}},
    // Its four texts are percent-decoded (the id is not), as createPlaylist's name is.
    // PICTURE stands for a picture file the test writes (a cover must be one).
    {"/library/setPlaylistInfo?id=a%20b&info=x%2By&name=My%20List&artwork=%2FPICTURE%2Fc.jpg&artist=%C3%9Cn%C3%AF",
     {"handleSetPlaylistInfo(a%20b|x+y|My List|/PICTURE/c.jpg|\xC3\x9Cn\xC3\xAF)"}},
    // Account, devices, options, heartbeat
    {"/login?username=a%40b.c&password=p%25w&which=t%40vo", {"handleLogin(a@b.c|p%w|t%40vo)"}},
    {"/getLogin", {"handleGetLogin()"}},
    {"/logout", {"handleLogout()"}},
    {"/quit", {"handleQuit()"}},
    {"/save", {"handleSave()"}},
    {"/getStash", {"handleGetUserStash()"}},
    {"/getDevices", {"handleGetDevices()"}},
    {"/setDevice?currentDevice=USB%20DAC&currentChannels=2&currentSampleRate=96000&currentBufferSize=512",
     {"handleSetDevice(USB%20DAC|2|96000|512)"}},
    {"/getOptions", {"handleGetOptions()"}},
    {"/setOptions?checkForUpdates=1&maxDownloads=2&addToITunes=0&createITunesPlaylist=0&retryTime=5&retryCount=3",
     {"handleSetOptions(1|2|0|0|5|3|||||||)"}},
    {"/setOptions?checkForUpdates=1&maxDownloads=2&addToITunes=0&createITunesPlaylist=0&retryTime=5&retryCount=3"
     "&dsdFilterEnabled=1&mqa=1",
     {"handleSetOptions(1|2|0|0|5|3||1|||||1)"}},
    {"/getHeartbeat", {"handleGetHeartbeat()"}},
    {"/getAppConfig", {"handleGetAppConfig()"}},
    // Locations, stash and downloads
    {"/addToLibrary?id=7", {"handleAddToLibrary(7)"}},
    {"/addToLibrary", {"handleAddToLibrary()"}},
    {"/deviceWindow", {"handleDeviceWindow()"}},
    {"/selectLocalArtworkLocation?id=x", {"handleSelectLocalArtworkLocation(x)"}},
    {"/getLocalArtworkLocation?id=x", {"handleGetLocalArtworkLocation(x)"}},
    {"/selectLocalDownloadLocation", {"handleSelectLocalDownloadLocation()"}},
    {"/getLocalDownloadLocation", {"handleGetLocalDownloadLocation()"}},
    {"/getItemsForSkuId?sku=S1", {"handleGetItemsForSkuId(S1)"}},
    {"/addDownload?sku=S1&url=u", {"handleAddStashItem(S1|u||)"}},
    {"/addDownload?sku=S1&url=u&mediaId=m", {"handleAddStashItem(S1|u||m)"}},
    {"/removeDownload?sku=S1&x=2", {"handleRemoveStashItem(S1)"}},
    {"/startDownload?sku=S1", {"handleStartDownload(S1)"}},
    {"/cancelDownload?sku=S1", {"handleCancelDownload(S1)"}},
    {"/pauseDownload?sku=S1", {"handlePauseDownload(S1)"}},
    {"/resumeDownload?sku=S1", {"handleResumeDownload(S1)"}},
    {"/getDownloadStatus?sku=S1", {"handleGetDownloadStatus()"}},
    // Scans and cache
    {"/scan", {"handleScanFiles(itunes)"}},
    {"/scan?which=local", {"handleScanFiles(local)"}},
    {"/scanLocalAudioFiles?which=itunes&x=1", {"handleScanFiles(local)"}},
    {"/scanGetProgress", {"handleScanGetProgress(local)"}},
    {"/scanGetProgress?which=itunes", {"handleScanGetProgress(itunes)"}},
    {"/scanCancel", {"handleScanCancel(local)"}},
    {"/clearLocalCache?which=tidal", {"handleClearLocalCache(tidal)"}},
    {"/clearCache", {"handleClearLocalCache(local)"}},
    // Local library, play state, playback items
    {"/getLocalLibrary?id=17", {"handleGetLocalLibrary(17|-1|-1|1|0||local,tidal)"}},
    {"/getLibrary?id=17&filter=local", {"handleGetLocalLibrary(17|-1|-1|1|0||local)"}},
    {"/getLibrary/more?id=17&index=0&count=50&sortBy=2&reverseSort=1&etag=abc&filter=local",
     {"handleGetLocalLibrary(17|0|50|2|1|abc|local)"}},
    {"/getLocalLibrary?id=My%20Music", {"handleGetLocalLibrary(My%20Music|-1|-1|1|0||local,tidal)"}},
    {"/inputmode?enabled=1", {"handleInputMode(1)"}},
    {"/inputMode?enabled=0", {"handleInputMode(0)"}},
    {"/setPlayState?state=2", {"handleSetPlayState(2)"}},
    {"/getPlayState", {"handleGetPlayState()"}},
    {"/setPlaybackItem?uuid=5&play=1", {"handleSetPlaybackItem(5|1|||)"}},
    {"/setPlaybackItem?uuid=5&play=1&parentuuid=p", {"handleSetPlaybackItem(5|1|||p)"}},
    {"/setPlaybackItem?uuid=5&play=1&sortBy=2&reverseSort=1&parentuuid=p", {"handleSetPlaybackItem(5|1|2|1|p)"}},
    {"/showTrackFile?uuid=t1", {"handleShowTrackFile(t1)"}},
    {"/getAvailableYearsForArtist?uuid=ar1", {"handleGetAvailableYearsForArtist(ar1)"}},
    {"/getNowPlaying", {"handleGetNowPlaying()"}},
    // History and playlist editing
    {"/setHistory?view=album&id=42", {"handleSetHistory(id=42,view=album,)"}},
    {"/setHistory", {"handleSetHistory()"}},
    {"/getHistory", {"handleGetHistory()"}},
    {"/createPlaylist?name=My%20List", {"handleCreatePlaylist(My List)"}},
    {"/deletePlaylist?uuid=p1", {"handleDeletePlaylist(p1)"}},
    {"/deleteItem?uuid=u&id=i&removeFromComputer=false", {"handleDeleteItem(u|i|false)"}},
    {"/addItemToPlaylist?playlistUuid=p1&itemUuid=a%2Fb", {"handleAddItemToPlaylist(p1|a%2Fb)"}},
    {"/addItemToList?playlistUuid=p1&itemUuid=t2", {"handleAddItemToPlaylist(p1|t2)"}},
    {"/removeItemFromPlaylist?playlistUuid=p1&itemUuid=t1&deleteItem=true", {"handleRemoveItemFromPlaylist(p1|t1|false)"}},
    {"/removeItemFromList?playlistUuid=p1&itemUuid=t1", {"handleRemoveItemFromPlaylist(p1|t1|false)"}},
    {"/moveItemInPlaylist?playlistUuid=p1&itemUuid=t1&toPosition=3", {"handleMoveItemInPlaylist(p1|t1|3)"}},
    // Search
    {"/search?which=albums&searchTerm=abc&index=0&count=10", {"handleSearch(albums|abc|0|10)"}},
    {"/search?which=tracks&searchTerm=abc&count=10", {"handleSearch(tracks|abc||10)"}},
    {"/search?which=tracks&searchTerm=a%20b", {"handleSearch(tracks|a%20b||)"}},
    {"/searchTidal?which=albums&searchTerm=x&index=5", {"handleSearchTidal(albums|x|5|)"}},
    // Module presets and navigation
    {"/getEQPresetList", {"handleGetEQPresetList()"}},
    {"/getEQ", {"handleGetEQPreset()"}},
    {"/getEq", {"handleGetEQPreset()"}},
    {"/setEQ?enable=1&preset=3", {"handleSetEQPreset(1|3)"}},
    {"/setEq?enable=0&preset=a%20b", {"handleSetEQPreset(0|a%20b)"}},
    {"/getHPPresetList", {"handleGetHPPresetList()"}},
    {"/getHP", {"handleGetHPPreset()"}},
    {"/getHp", {"handleGetHPPreset()"}},
    {"/setHP?enable=1&preset=2", {"handleSetHPPreset(1|2)"}},
    {"/setHp?enable=1&preset=2", {"handleSetHPPreset(1|2)"}},
    {"/getGVLPresetList", {"handleGetGVLPresetList()"}},
    {"/getGVL", {"handleGetGVLPreset()"}},
    {"/setGVL?enable=1&preset=4", {"handleSetGVLPreset(1|4)"}},
    {"/getKTPresetList", {"handleGetKTPresetList()"}},
    {"/getKT", {"handleGetKTPreset()"}},
    {"/setKT?enable=0&preset=1", {"handleSetKTPreset(0|1)"}},
    {"/navigation?which=library%2Falbums", {"handleNavigation(library/albums)"}},
    // No handler
    {"/debug", {}},
    {"/", {}},
    {"/disconnect?code=99", {}},
};
// clang-format on

TEST_F (SdkRoutes, EveryRouteWordReachesItsSlotWithItsArguments)
{
    // A writable array rather than a pointer to the literal, because mkdtemp replaces the six X
    // characters in place with the name it chose.
    char folderName[] = "/tmp/sdk-routes-XXXXXX";
    // Nothing has been created yet at this point, so the test can end here without leaving
    // anything to remove.
    ASSERT_NE (mkdtemp (folderName), nullptr);
    const std::string folder = folderName;
    {
        // The stream lives in a block of its own so that it is closed, and its bytes written out,
        // before a request names the file. Left open, the host might find a picture that is still
        // empty.
        std::ofstream picture (folder + "/c.jpg", std::ios::binary);
        // The space after the last escape is needed: a hex escape takes as many hex digits as
        // follow it, so the letter "a" placed directly behind it would be read as part of the
        // number.
        picture << "\xff\xd8\xff\xe0 a JPEG picture";
    }
    // Replaces the first occurrence of the placeholder and returns the text unchanged if there is
    // none, so it can be applied to each row whether or not the row uses it. The text is taken by
    // value, which leaves the tables alone. It serves for the token as well as for the picture's
    // folder.
    auto withPicture = [&] (std::string text, const std::string& placeholder, const std::string& path)
    {
        const auto at = text.find (placeholder);
        return at == std::string::npos ? text : text.replace (at, placeholder.size(), path);
    };
    // "token=x" stands for a paired remote's token (the library routes answer it through its poll).
    const std::string token = pairedToken (8124);
    // Each row is copied, since its expected calls are rewritten below and the table itself is
    // const.
    for (RouteCase route : kRoutes)
    {
        SCOPED_TRACE (route.target);
        // The address needs the folder behind an escaped slash, and the escape already stands for
        // the folder's leading slash, so that one is cut off with substr (1). For a folder
        // "/tmp/sdk-routes-ab12cd" the value "%2FPICTURE%2Fc.jpg" becomes
        // "%2Ftmp/sdk-routes-ab12cd%2Fc.jpg", which decodes to the real path of the file.
        const std::string target = withPicture (withPicture (route.target, "token=x", "token=" + token), "%2FPICTURE",
                                                "%2F" + folder.substr (1));
        // By reference, so that the copy's own texts change. The listener gets the decoded path,
        // so here the folder goes in as it is: "/PICTURE/c.jpg" becomes
        // "/tmp/sdk-routes-ab12cd/c.jpg".
        for (auto& call : route.calls)
            call = withPicture (call, "/PICTURE", folder);
        // Cleared for each row, so that the calls read afterwards belong to this request alone.
        // The first pass also drops whatever the pairing above may have recorded.
        s_host->clear();
        const HttpReply reply = userGet (target);
        // Holds for rows with no expected call too: a path such as "/equalizer/other" is answered
        // normally and merely reaches no listener.
        EXPECT_EQ (reply.status, 200);
        // Some routes reply first and fire a follow-up event after the reply: waited for (a
        // ceiling for one that never comes).
        auto calls = describeAll (s_host->calls());
        // The calls were read once before the loop, so a row whose calls are already there never
        // sleeps. The wait ends as soon as there are enough of them, not when they are right;
        // whether they are right is decided by the comparison below. The steady clock keeps a
        // change of the system's time from shortening or stretching the limit.
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (30);
             calls.size() < route.calls.size() && std::chrono::steady_clock::now() < end;)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            calls = describeAll (s_host->calls());
        }
        // Compares the lists as a whole, so a missing call, an extra one, a different order or a
        // different argument each fail. "/library/trackv2?id=al1" passes only with handleGetAlbum
        // first and onTrackRequested second.
        EXPECT_EQ (calls, route.calls);
    }
    // The checks in the loop are expectations, which do not leave the function, so this line is
    // reached even after a row has failed. An assertion there would leave the folder behind.
    std::system (("rm -rf '" + folder + "'").c_str());
}

// Route words are compared letter for letter. "/getLogin" and "/library/tracks" are routes in the
// table above, while "/getlogin" and "/Library/tracks" are refused. Spellings that are accepted in
// two forms, such as "/getEQ" and "/getEq", are separate rows there, and "/GETEQ" is neither of
// them.
TEST_F (SdkRoutes, UnknownWordsAndOtherLetterCasesAreInvalidRequestsWithoutCorsHeaders)
{
    for (const char* target : { "/foo", "/Status", "/GETEQ", "/getlogin", "/Library/tracks" })
    {
        SCOPED_TRACE (target);
        const HttpReply reply = userGet (target);
        EXPECT_EQ (reply.status, 400);
        EXPECT_EQ (reply.body, jsonString ("Invalid Method Request"));
        // This sets an unknown word apart from a known route whose handler failed: the failure
        // replies tested further down do carry the header.
        EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
    }
    // Nothing is cleared inside the loop, so this one check covers all the targets above.
    EXPECT_TRUE (s_host->calls().empty());
}

// The reply does not tell whether a listener was reached. "/settings/output" fires
// onOutputDeviceListRequested, whereas "/" and "/debug" fire nothing, and all of them answer
// alike.
TEST_F (SdkRoutes, RoutesWithoutAnAnswerOfTheirOwnGetAnEmptyJsonStringWithCorsHeaders)
{
    for (const char* target : { "/", "/debug", "/settings/output", "/disconnect?code=5" })
    {
        SCOPED_TRACE (target);
        const HttpReply reply = userGet (target);
        EXPECT_EQ (reply.status, 200);
        // Two quote characters, which is an empty string in JSON, and not an empty body. A client
        // that parses each reply as JSON can read this one, but could not parse a body of no
        // bytes.
        EXPECT_EQ (reply.body, "\"\"");
        EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
        EXPECT_EQ (reply.header ("access-control-allow-methods"), "*");
        // The value is compared as one text, so the order of the names and the absence of spaces
        // after the commas are part of what is checked.
        EXPECT_EQ (reply.header ("access-control-allow-headers"), "Origin,Content-Type,Accept,X-Requested-With");
    }
}

// Sent with httpGet and no page key, since this request only reads. Requests that change something
// go through userGet in this suite.
TEST_F (SdkRoutes, APlaylistsContentsAnswerWithCorsHeaders)
{
    const HttpReply reply = httpGet (s_host->port(), "/library/playlist?id=p1");
    EXPECT_EQ (reply.status, 200);
    EXPECT_NE (reply.body.find ("\"library\""), std::string::npos) << reply.body;
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
}

// One way for a handler to fail. The slot has to be the one that the target reaches: if the two
// did not belong together, the request would succeed and the row would fail on its status.
struct FailureCase
{
    const char* target;
    const char* slot;
    // The number the host is told to report for the slot. One slot can have several meanings: for
    // handleLogin, 7 gives 503 while 6 gives 401, each with its own text. Other slots treat
    // different numbers alike, as onPlaybackControl does with 1 and -2.
    int flag;
    int status;
    // Written as plain text here. The reply carries it as a JSON string, so the test passes it
    // through jsonString before comparing.
    const char* text;
};

// clang-format off
const FailureCase kFailures[] = {
    {"/login?username=u&password=p&which=tavo", "handleLogin", 7, 503, "Connection to Tavo Server Failed."},
    {"/login?username=u&password=p&which=tavo", "handleLogin", 6, 401, "Login FAILED: the user name or password was not accepted."},
    {"/login?username=u&password=p&which=tavo", "handleLogin", 5, 503, "Login FAILED: the Tavo service is not configured."},
    {"/login?username=u&password=&which=tavo", "handleLogin", 2, 400, "Login FAILED: a user name and a password are needed."},
    {"/getLogin", "handleGetLogin", 7, 503, "Connection to Tavo Server Failed."},
    {"/getLogin", "handleGetLogin", 6, 401, "GetLogin FAILED"},
    {"/logout", "handleLogout", 7, 401, "Logout FAILED"},
    {"/quit", "handleQuit", 1, 401, "Quit FAILED"},
    {"/save", "handleSave", 1, 401, "Quit FAILED"},
    {"/getStash", "handleGetUserStash", 7, 503, "Connection to Tavo Server Failed."},
    {"/getStash", "handleGetUserStash", 1, 401, "Logout FAILED"},
    {"/getDevices", "handleGetDevices", 1, 401, "Get Devices FAILED"},
    {"/setDevice?currentDevice=d&currentChannels=2&currentSampleRate=1&currentBufferSize=1", "handleSetDevice", 1, 401, "SetDevice FAILED"},
    {"/getOptions", "handleGetOptions", 1, 401, "GetOptions FAILED"},
    {"/setOptions?checkForUpdates=1&maxDownloads=2&addToITunes=0&createITunesPlaylist=0&retryTime=5&retryCount=3", "handleSetOptions", 1, 400, "Options Stale"},
    {"/getHeartbeat", "handleGetHeartbeat", 1, 401, "GetHeartbeat FAILED"},
    {"/getAppConfig", "handleGetAppConfig", 1, 401, "GetAppConfig FAILED"},
    {"/addToLibrary?id=1", "handleAddToLibrary", 1, 401, "handleAddToLibrary FAILED"},
    {"/deviceWindow", "handleDeviceWindow", 1, 401, "handleDeviceWindow FAILED"},
    {"/selectLocalArtworkLocation?id=1", "handleSelectLocalArtworkLocation", 1, 401, "handleLocalSelectArtworkLocation FAILED"},
    {"/getLocalArtworkLocation?id=1", "handleGetLocalArtworkLocation", 1, 401, "handleGetLocalArtworkLocation FAILED"},
    {"/selectLocalDownloadLocation", "handleSelectLocalDownloadLocation", 1, 401, "SelectLocalDownloadLocation FAILED"},
    {"/getLocalDownloadLocation", "handleGetLocalDownloadLocation", 1, 401, "GetLocalDownloadLocation FAILED"},
    {"/getItemsForSkuId?sku=S1", "handleGetItemsForSkuId", 1, 401, "GetItemsForSkuId FAILED"},
    {"/addDownload?sku=S1", "handleAddStashItem", 1, 401, "AddStashItem FAILED"},
    {"/removeDownload?sku=S1", "handleRemoveStashItem", 1, 401, "RemoveStashItem FAILED"},
    {"/startDownload?sku=S1", "handleStartDownload", 1, 401, "StartDownload FAILED"},
    {"/cancelDownload?sku=S1", "handleCancelDownload", 1, 401, "CancelDownload FAILED"},
    {"/pauseDownload?sku=S1", "handlePauseDownload", 1, 401, "PauseDownload FAILED"},
    {"/resumeDownload?sku=S1", "handleResumeDownload", 1, 401, "ResumeDownload FAILED"},
    {"/getDownloadStatus", "handleGetDownloadStatus", 1, 401, "GetItemsForSkuId FAILED"},
    {"/scan", "handleScanFiles", 1, 401, "ScanLocalAudioFiles FAILED"},
    {"/scanLocalAudioFiles", "handleScanFiles", 1, 401, "ScanLocalAudioFiles FAILED"},
    {"/scanGetProgress", "handleScanGetProgress", 1, 401, "ScanGetProgress FAILED"},
    {"/scanCancel", "handleScanCancel", 1, 401, "scanCancel"},
    {"/clearCache", "handleClearLocalCache", 1, 401, "clearLocalCache FAILED"},
    {"/getLocalLibrary?id=17", "handleGetLocalLibrary", 2, 404, "Item ID not found"},
    {"/inputmode?enabled=1", "handleInputMode", 1, 401, "Set Input Mode FAILED"},
    {"/setPlayState?state=1", "handleSetPlayState", 1, 401, "SetPlayState FAILED"},
    {"/getPlayState", "handleGetPlayState", 1, 401, "GetPlayState FAILED"},
    {"/setPlaybackItem?uuid=1&play=1", "handleSetPlaybackItem", 1, 401, "SetPlaybackItem FAILED"},
    {"/showTrackFile?uuid=1", "handleShowTrackFile", 1, 401, "ShowTrackFile FAILED"},
    {"/getAvailableYearsForArtist?uuid=1", "handleGetAvailableYearsForArtist", 1, 401, "GetAvailableYearsForArtist FAILED"},
    {"/getNowPlaying", "handleGetNowPlaying", 1, 401, "GetNowPlaying FAILED"},
    {"/setHistory?a=1", "handleSetHistory", 1, 401, "handleSetHistory FAILED"},
    {"/getHistory", "handleGetHistory", 1, 401, "handleGetHistory FAILED"},
    {"/createPlaylist?name=x", "handleCreatePlaylist", 1, 401, "handleCreatePlaylist FAILED"},
    {"/deletePlaylist?uuid=x", "handleDeletePlaylist", 1, 401, "handleDeletePlaylist FAILED"},
    {"/deleteItem?uuid=u&id=i&removeFromComputer=0", "handleDeleteItem", 1, 401, "handleDeleteItem FAILED"},
    {"/addItemToPlaylist?playlistUuid=p&itemUuid=i", "handleAddItemToPlaylist", 1, 401, "handleAddItemToPlaylist FAILED"},
    {"/removeItemFromPlaylist?playlistUuid=p&itemUuid=i", "handleRemoveItemFromPlaylist", 1, 401, "handleRemoveItemFromPlaylist FAILED"},
    {"/moveItemInPlaylist?playlistUuid=p&itemUuid=i&toPosition=1", "handleMoveItemInPlaylist", 1, 401, "handleMoveItemInPlaylist FAILED"},
    {"/search?which=tracks&searchTerm=a", "handleSearch", 1, 401, "Search FAILED"},
    {"/searchTidal?which=tracks&searchTerm=a", "handleSearchTidal", 1, 401, "Search FAILED"},
    {"/getEQPresetList", "handleGetEQPresetList", 1, 401, "handleGetEQPresetList FAILED"},
    {"/getEQ", "handleGetEQPreset", 1, 401, "handleGetEQPreset FAILED"},
    {"/setEQ?enable=1&preset=1", "handleSetEQPreset", 1, 400, "SetEQPreset FAILED"},
    {"/getHPPresetList", "handleGetHPPresetList", 1, 401, "handleGetHPPresetList FAILED"},
    {"/getHP", "handleGetHPPreset", 1, 401, "handleGetHPPreset FAILED"},
    {"/setHP?enable=1&preset=1", "handleSetHPPreset", 1, 400, "handleSetHPPreset FAILED"},
    {"/getGVLPresetList", "handleGetGVLPresetList", 1, 401, "handleGetGVLPresetList FAILED"},
    {"/getGVL", "handleGetGVLPreset", 1, 401, "handleGetGVLPreset FAILED"},
    {"/setGVL?enable=1&preset=1", "handleSetGVLPreset", 1, 400, "handleSetGVLPreset FAILED"},
    {"/getKTPresetList", "handleGetKTPresetList", 1, 401, "handleGetKTPresetList FAILED"},
    {"/getKT", "handleGetKTPreset", 1, 401, "handleGetKTPreset FAILED"},
    {"/setKT?enable=1&preset=1", "handleSetKTPreset", 1, 400, "handleSetKTPreset FAILED"},
    {"/navigation?which=x", "handleNavigation", 1, 400, "handleNavigation FAILED"},
    {"/library/albumv2?id=x", "handleGetAlbum", 1, 404, "Item ID not found"},
    {"/library/artistv2?id=x", "handleGetArtist", 1, 404, "Item ID not found"},
    {"/library/artistInfo?id=x", "handleGetArtistInfo", 1, 404, "Item ID not found"},
    {"/library/albumInfo?id=x", "handleGetAlbumInfo", 1, 404, "Item ID not found"},
    {"/library/playlistInfo?id=x", "handleGetPlaylistInfo", 1, 404, "Item ID not found"},
    {"/library/setPlaylistInfo?id=x", "handleSetPlaylistInfo", 1, 401, "handleGetPlaylistInfo FAILED"},
    // Events without a flag of their own: the host reports through the request's failure mark.
    {"/playback/play?itemid=nothing&item=0", "onPlaybackControl", 1, 404, "Item ID not found"},
    {"/playback/play?itemid=nothing&item=1", "onPlaybackControl", -2, 404, "Item ID not found"},
    {"/playback/pause?itemid=nothing", "onPlaybackControl", 1, 404, "Item ID not found"},
    {"/playback/move?trackid=t1&position=9999", "onPlaybackSetPosition", 1, 401, "PlaybackSetPosition FAILED"},
    {"/playback/mode?mode=99", "onPlaybackModeChange", 1, 400, "PlaybackModeChange FAILED"},
    {"/playback/mode?mode=-1", "onPlaybackModeChange", 3, 400, "PlaybackModeChange FAILED"},
    {"/settings/output?name=No%20Such%20Device", "onOutputDeviceListSet", 1, 401, "SetDevice FAILED"},
    {"/library/artwork?id=nothing", "onArtworkRequested", 1, 404, "Item ID not found"},
    {"/library/artwork?id=nothing&token=x", "onArtworkRequested", 1, 404, "Item ID not found"},
};
// clang-format on

TEST_F (SdkRoutes, AHostFailureGivesTheHandlersStatusAndText)
{
    // Rows may use the same slot again with another flag, which works because the failure is set
    // and taken back within one pass.
    for (const FailureCase& f : kFailures)
    {
        SCOPED_TRACE (f.target);
        // For the first row this sends "fail handleLogin 7". It has to come before the request,
        // since the host looks the flag up while it handles the call.
        s_host->command (std::string ("fail ") + f.slot + " " + std::to_string (f.flag));
        const HttpReply reply = userGet (f.target);
        // Taken back straight after the request and by the slot's name, because the "fail * 0" in
        // SetUp would not do it. Left on, the failure would reach later rows and other tests that
        // use the slot.
        s_host->command (std::string ("fail ") + f.slot + " 0");
        EXPECT_EQ (reply.status, f.status);
        EXPECT_EQ (reply.body, jsonString (f.text));
        EXPECT_EQ (reply.header ("content-type"), "application/json");
        // A page on an allowed origin can therefore read why its request failed. Without this
        // header a browser would hide the status and the text from the page's script.
        EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
    }
}

TEST_F (SdkRoutes, SuccessRepliesCarryTheTextOrTheAnswerTheHostStored)
{
    // These targets are answered from what the host gives by default; no "answer" command is sent
    // first. Where the target carries a value, as with "ar7" and "S9", the body repeats it, which
    // shows that the argument made the way to the host and back.
    struct Answer
    {
        const char* target;
        // The exact bytes of the body. A plain text reply includes its JSON quotes, so "/logout"
        // sends SUCCESS with a quote on either side.
        const char* body;
    };
    const Answer answers[] = {
        { "/logout", "\"SUCCESS\"" },
        { "/scanCancel", "\"CANCELLED\"" },
        { "/getStash", "[{\"sku\":\"S1\",\"title\":\"First Light\"}]" },
        { "/getHeartbeat", "{\"navigation\":\"\",\"playing\":false}" },
        { "/getPlayState", "{\"state\":1}" },
        { "/getAvailableYearsForArtist?uuid=ar7", "{\"uuid\":\"ar7\"}" },
        { "/getItemsForSkuId?sku=S9", "[{\"sku\":\"S9\"}]" },
        { "/getEQ", "[{\"id\":0,\"name\":\"Flat\"},{\"id\":1,\"name\":\"Rock\"}]" },
        { "/getLocalDownloadLocation", "{\"location\":\"/music/downloads\"}" },
        { "/scanGetProgress", "{\"message\":\"Scanning\",\"percentComplete\":50}" },
    };
    for (const Answer& a : answers)
    {
        SCOPED_TRACE (a.target);
        const HttpReply reply = userGet (a.target);
        EXPECT_EQ (reply.status, 200);
        EXPECT_EQ (reply.body, a.body);
    }
}

// A stored answer that is JSON null: the routes that skip a null answer reply without a body,
// the others reply the text null; a stored object's text is written as the host's value.
TEST_F (SdkRoutes, ANullAnswerIsSkippedOnlyWhereTheRouteSkipsIt)
{
    // The slot and the target belong together, as in the failure table: the answer is stored under
    // the slot, and the target is the request that fetches it.
    struct Case
    {
        const char* slot;
        const char* target;
        // JSON text that goes to the end of the command line as it stands, spaces included.
        const char* stored;
        const char* body;
    };
    // The last row shows that the stored text is parsed and written anew rather than passed
    // through: the spaces go, the keys come out as "a" and then "b", and the escape for é, which
    // the host receives as six characters, comes back as the letter itself.
    const Case cases[] = {
        { "handleGetHeartbeat", "/getHeartbeat", "null", "" },
        { "handleGetOptions", "/getOptions", "null", "null" },
        { "handleGetHeartbeat", "/getHeartbeat", "{ \"b\": [1, 2], \"a\": \"x\\u00e9\" }",
          "{\"a\":\"x\u00e9\",\"b\":[1,2]}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.target) + " " + c.stored);
        s_host->command (std::string ("answer ") + c.slot + " " + c.stored);
        const HttpReply reply = httpGet (s_host->port(), c.target);
        EXPECT_EQ (reply.status, 200);
        EXPECT_EQ (reply.body, c.body);
        EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");
        // Ends the stored answer. The host is shared, and the test of success replies expects the
        // ordinary heartbeat, so a null left here would make the outcome depend on the order of
        // the tests.
        s_host->command (std::string ("answer ") + c.slot + " -");
    }
}

// A library answer reaches only its asker: directly, or, for a paired remote's verified token,
// through that remote's own status poll; never another client's poll. A made-up token is answered
// directly like any other request.
TEST_F (SdkRoutes, LibraryRepliesStripArtworkDataAndReachOnlyTheirAsker)
{
    HttpReply reply = httpGet (s_host->port(), "/library/tracks?index=0&count=50&source=4");
    EXPECT_EQ (reply.status, 200);
    EXPECT_NE (reply.body.find ("\"Morning Theme\""), std::string::npos);
    // The field stays in the reply but its value is null. A client that wants the picture itself
    // asks "/library/artwork" for it, as further down.
    EXPECT_NE (reply.body.find ("\"artworkdata\":null"), std::string::npos);
    EXPECT_EQ (reply.header ("content-type"), "application/json");
    EXPECT_EQ (reply.header ("access-control-allow-origin"), "*");

    // Clients that poll: the page and a paired remote (paired from this machine's address).
    EXPECT_EQ (httpGet (s_host->port(), "/status?client=page").status, 200);
    // The same reply is then requested with a verified token and with an invented one, so that the
    // only difference between the two requests is whether the host knows the token.
    const std::string token = pairedToken (8123);
    EXPECT_EQ (httpGet (s_host->port(), "/status?token=" + token).status, 200);

    // A made-up token: the answer comes directly, and nobody's poll gets it.
    reply = httpGet (s_host->port(), "/library/albums?index=0&count=50&source=4&token=x");
    EXPECT_EQ (reply.status, 200);
    EXPECT_NE (reply.body.find ("\"First Light\""), std::string::npos) << reply.body;
    // One poller that has already polled and one that the service has not seen before, since an
    // answer kept back for somebody could show up with either.
    for (const std::string poller : { "/status?client=page", "/status?client=new-one" })
        EXPECT_EQ (httpGet (s_host->port(), poller).body.find ("\"First Light\""), std::string::npos) << poller;

    // The paired remote's token: no body, no CORS headers; the answer comes through its own poll
    // and no other.
    reply = httpGet (s_host->port(), "/library/albums?index=0&count=50&source=4&token=" + token);
    EXPECT_EQ (reply.status, 200);
    // Really no bytes, unlike the quoted empty string of routes without an answer of their own.
    // The asker learns from this that the content comes with its next poll.
    EXPECT_EQ (reply.body, "");
    EXPECT_FALSE (reply.hasHeader ("access-control-allow-origin"));
    // A single poll without retries: the answer has to come with the first one the remote makes
    // after asking.
    const HttpReply status = httpGet (s_host->port(), "/status?token=" + token);
    EXPECT_EQ (status.status, 200);
    EXPECT_NE (status.body.find ("\"First Light\""), std::string::npos) << status.body;
    for (const std::string poller : { "/status?client=page", "/status?client=third" })
        EXPECT_EQ (httpGet (s_host->port(), poller).body.find ("\"First Light\""), std::string::npos) << poller;
    // Takes the pairing back, since the process goes on serving the other tests of the suite.
    s_host->command ("disconnect 8123");

    // A picture asked for without a paired remote's token is the answer itself.
    reply = httpGet (s_host->port(), "/library/artwork?id=a1");
    EXPECT_EQ (reply.status, 200);
    // Searching backwards from position 0 can match only at the very start, so this means "begins
    // with". If the prefix stood further inside, or not at all, the result would be npos and not
    // 0.
    EXPECT_EQ (reply.body.rfind ("{\"artworkdata\":", 0), 0u) << reply.body;

    // The playlist reply wraps the section in "library".
    reply = httpGet (s_host->port(), "/library/playlist?id=p1");
    EXPECT_EQ (reply.status, 200);
    EXPECT_EQ (reply.body.rfind ("{\"library\":{", 0), 0u) << reply.body;
    EXPECT_NE (reply.body.find ("Road Trip"), std::string::npos);
}

TEST_F (SdkRoutes, LocalLibraryAnswersItsPageItsSectionOrNotModifiedWithoutABody)
{
    // Asks for one page, two items from the first on. The etag found in this reply, "etag-1", is
    // the one sent back below, as a client does when it already holds the section.
    HttpReply reply = httpGet (s_host->port(), "/getLocalLibrary?id=40&index=0&count=2");
    EXPECT_EQ (reply.status, 200);
    EXPECT_NE (reply.body.find ("\"etag\":\"etag-1\""), std::string::npos) << reply.body;
    EXPECT_NE (reply.body.find ("\"artworkdata\":null"), std::string::npos);

    // A 304 carries no body: a keep-alive client would read one as the next response.
    s_host->command ("fail handleGetLocalLibrary 8");
    reply = httpGet (s_host->port(), "/getLocalLibrary?id=40&etag=etag-1");
    // Flag 8 is an outcome and not an error: the section is unchanged. The same slot with flag 2
    // gives 404 in the failure table.
    EXPECT_EQ (reply.status, 304);
    EXPECT_EQ (reply.body, "");
    // The body read above could be empty although the head announced one, so the announced length
    // is checked by itself. Leaving the header out and sending "0" are both accepted.
    const std::string length = reply.header ("content-length");
    EXPECT_TRUE (length.empty() || length == "0") << "a 304 announced a body of " << length << " bytes";
    s_host->command ("fail handleGetLocalLibrary 0"); // the host is shared: "fail * 0" keeps slot failures
}

TEST_F (SdkRoutes, GetLoginNeverReturnsPasswordsNorTheUserToken)
{
    const HttpReply reply = userGet ("/getLogin");
    EXPECT_EQ (reply.status, 200);
    // Comes before the checks for absence and gives them their meaning: a reply that was empty or
    // had failed would contain no password either.
    EXPECT_NE (reply.body.find ("listener@example.com"), std::string::npos);
    EXPECT_EQ (reply.body.find ("user-token-1"), std::string::npos) << reply.body;
    EXPECT_EQ (reply.body.find ("s3cret-Pw"), std::string::npos) << reply.body;
    EXPECT_EQ (reply.body.find ("t1dal-Pw"), std::string::npos) << reply.body;
    // Looks for the key names, where the lines above look for known values. Without its first
    // letter the word matches both "password" and "Password", also inside a longer name.
    EXPECT_EQ (reply.body.find ("assword"), std::string::npos) << reply.body;
}

TEST_F (SdkRoutes, ScanCancelAnywhereInTheUriIsLoggedExceptOnStatus)
{
    // Reads the host's whole output again on each call and counts the lines that consist of the
    // word alone. The search goes on one character after a match, not behind it, because the
    // newline that ends one entry also begins the next. In "\nscanCancel\nscanCancel\n" the
    // matches are at 0 and 11, which gives two.
    auto logged = [&]()
    {
        const std::string out = s_host->output();
        std::size_t count = 0;
        for (std::size_t at = out.find ("\nscanCancel\n"); at != std::string::npos;
             at = out.find ("\nscanCancel\n", at + 1))
            ++count;
        return count;
    };
    // The output collects everything since the process started, including lines from other tests
    // that requested "/scanCancel", so only the difference from this count says something about
    // the requests below.
    const std::size_t before = logged();
    httpGet (s_host->port(), "/status?x=scanCancel");
    httpGet (s_host->port(), "/getStash?x=scanCancel");
    s_host->command ("calls"); // the log line is written before the handler's reply
    // One more for two requests: the one to "/getStash" was logged and the one to "/status" was
    // not.
    EXPECT_EQ (logged(), before + 1);
    // The word in the query is only logged and does not change the route: the request still
    // reaches its own handler, once.
    EXPECT_EQ (s_host->callsTo ("handleGetUserStash").size(), 1u);
}

} // namespace
