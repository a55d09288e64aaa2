// Pictures in answers: every answer that lists items names each item's picture without reading its
// file (a page of tracks of one album once read and encoded the album's cover for every track), and
// only an answer about one item carries that item's picture, once, at a bounded size and within a
// budget of the decoder's memory; what a client holds names pictures for that client alone.

#include "ArtworkFile.h"
#include "FakeHost.h"
#include "SdkTestSupport.h"
#include "sha1.h"

#include <gtest/gtest.h>

#include <cpprest/asyncrt_utils.h>
#include <turbojpeg.h>

#include <fstream>
#include <functional>
#include <random>

using namespace velora::test;
using utility::conversions::to_string_t;
using utility::conversions::to_utf8string;
using web::json::value;

namespace
{
struct Reply
{
    int status = 0;
    std::string body;
};

const std::string kLoopback = "127.0.0.1";
const std::string kPageKey = "00112233445566778899aabbccddeeff";

Reply send (VeloraRestService& service, const std::string& target, const std::string& peer = kLoopback)
{
    web::http::http_request request (web::http::methods::GET);
    request.set_request_uri (web::uri (to_string_t (target)));
    request._get_impl()->_set_remote_address (to_string_t (peer));
    handleAsTheDoor (service, request);
    web::http::http_response response = request.get_response().get();
    Reply reply;
    reply.status = response.status_code();
    // A reply made without a body has no stream that ever ends: only a set body is read.
    if (response.headers().has (to_string_t ("Content-Type")))
        reply.body = to_utf8string (response.extract_string (true).get());
    return reply;
}

// A POST with a JSON body from peer; its status, given once the body was used.
int post (VeloraRestService& service, const std::string& target, const std::string& peer, const value& body)
{
    web::http::http_request request (web::http::methods::POST);
    request.set_request_uri (web::uri (to_string_t (target)));
    request._get_impl()->_set_remote_address (to_string_t (peer));
    request.set_body (body);
    handleAsTheDoor (service, request);
    return request.get_response().get().status_code();
}

// The bytes this process has read so far, from files or anything else (/proc/self/io).
long long bytesReadSoFar()
{
    std::ifstream io ("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

// The first bytes of a JPEG picture: enough for a cover file to be taken as one.
std::string jpegHead()
{
    return std::string ("\xFF\xD8\xFF\xE0", 4);
}

std::string sha1Hex (const std::string& data)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (data.data(), static_cast<int> (data.size()), digest);
    return sha1::toHexString (digest, hex);
}

std::vector<unsigned char> decodedBase64 (const value& text)
{
    return utility::conversions::from_base64 (text.as_string());
}

// A JPEG of that size whose first noiseRows rows are noise (which does not compress) and the rest
// one grey; at the best quality, with the encoder's flags (TJFLAG_PROGRESSIVE).
std::string noiseJpeg (int width, int height, int flags = 0, int noiseRows = -1, int sampling = TJSAMP_444)
{
    std::vector<unsigned char> rgb (static_cast<std::size_t> (width) * height * 3, 0x80);
    std::mt19937 random (7);
    const std::size_t noisy = static_cast<std::size_t> (width) * (noiseRows < 0 ? height : noiseRows) * 3;
    for (std::size_t i = 0; i < noisy; ++i)
        rgb[i] = static_cast<unsigned char> (random());
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2 (compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, sampling, 100, flags);
    std::string bytes (reinterpret_cast<const char*> (jpeg), size);
    tjFree (jpeg);
    tjDestroy (compressor);
    return bytes;
}

// One of this process's memory figures (VmRSS, VmHWM) in kB, or -1.
long long memoryKb (const std::string& name)
{
    std::ifstream status ("/proc/self/status");
    std::string key;
    while (status >> key)
    {
        if (key == name + ":")
        {
            long long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore (1 << 16, '\n');
    }
    return -1;
}

// What work took of memory at its peak beyond what the process held before it, in kB: the peak is
// set back to the memory held now first (/proc/self/clear_refs).
long long peakGrowthKb (const std::function<void()>& work)
{
    std::ofstream ("/proc/self/clear_refs") << "5";
    const long long before = memoryKb ("VmRSS");
    work();
    return memoryKb ("VmHWM") - before;
}

std::vector<unsigned char> bytesOf (const std::string& text)
{
    return std::vector<unsigned char> (text.begin(), text.end());
}

// The value as text, cut short: a failure shows what it holds, not megabytes of picture.
std::string shortText (const value& v)
{
    const std::string text = to_utf8string (v.serialize());
    return text.size() > 300 ? text.substr (0, 300) + "..." : text;
}

// The length of the longest string anywhere in the value.
std::size_t longestString (const value& v)
{
    std::size_t longest = v.is_string() ? v.as_string().size() : 0;
    if (v.is_object())
        for (const auto& member : v.as_object())
            longest = std::max (longest, longestString (member.second));
    if (v.is_array())
        for (const auto& element : v.as_array())
            longest = std::max (longest, longestString (element));
    return longest;
}

// Every artwork object of the value, at any depth.
void artworkObjects (const value& v, std::vector<value>& found)
{
    if (v.is_object())
        for (const auto& member : v.as_object())
        {
            if (member.first == to_string_t ("artworkdata"))
                found.push_back (member.second);
            else
                artworkObjects (member.second, found);
        }
    if (v.is_array())
        for (const auto& element : v.as_array())
            artworkObjects (element, found);
}

// A host whose items all show one picture: the lists hold kItems items each, the answers about one
// item hold that item alone.
class PictureHost
{
public:
    static constexpr int kItems = 12;

    explicit PictureHost (VeloraRestService& service) : m_service (service)
    {
        host.registerWith (&service);
        host.setReaction ([this] (const RecordedCall& call) { answer (call.slot); });
    }
    ~PictureHost() { host.unregisterFrom (&m_service); }

    std::string picture; // the path every item names

    FakeHost host;

private:
    void answer (const std::string& slot)
    {
        std::vector<Track*> tracks;
        std::vector<Album*> albums;
        for (int i = 0; i < kItems; ++i)
        {
            tracks.push_back (Track::getTrack ((VeloraLibraryItemSource) 4, ("t" + std::to_string (i)).c_str()));
            tracks.back()->setArtworkPath (picture.c_str());
            tracks.back()->setArtworkID ("cover");
            albums.push_back (Album::getAlbum ((VeloraLibraryItemSource) 4, ("a" + std::to_string (i)).c_str()));
            albums.back()->setArtworkPath (picture.c_str());
            albums.back()->setArtworkID ("cover");
            albums.back()->setTracks (tracks);
        }
        Artist* artist = Artist::getArtist ((VeloraLibraryItemSource) 4, "ar");
        artist->setArtworkPath (picture.c_str());
        artist->setArtworkID ("cover");
        artist->setAlbums (albums);
        Playlist* playlist = Playlist::getPlaylist ((VeloraLibraryItemSource) 4, "p");
        playlist->setArtworkPath (picture.c_str());
        playlist->setArtworkID ("cover");
        playlist->setTracks (tracks);

        auto* library = m_service.getLibraryService();
        if (slot == "handleGetNowPlaying")
            library->setGetNowPlayingResponse (tracks);
        else if (slot == "handleGetAlbum" || slot == "onTrackListRequested")
            library->setTrackList (tracks, 0);
        else if (slot == "handleGetArtist")
            library->setGetArtistResponse (albums, kItems);
        else if (slot == "onAlbumListRequested")
            library->setAlbumList (albums, 0);
        else if (slot == "handleSearch")
            library->setSearchResponse (albums);
        else if (slot == "onSearchRequest")
            library->setSearchResults ({ artist }, albums, tracks, { playlist }, "x");
        else if (slot == "handleCreatePlaylist")
            library->setCreatePlaylistResponse ({ playlist });
        else if (slot == "handleGetLocalLibrary")
            library->setGetLocalLibraryTracks (tracks, "e", kItems, 0);
        else if (slot == "handleGetAlbumInfo")
            library->setGetAlbumResponse ({ albums.front() }, 1);
        else if (slot == "handleGetArtistInfo")
            library->setGetArtistResponse (std::vector<Artist*>{ artist }, 1);
        else if (slot == "handleGetPlaylistInfo")
            library->setGetPlaylistResponse ({ playlist }, 1);

        playlist->Release();
        artist->Release();
        for (auto* album : albums)
            album->Release();
        for (auto* track : tracks)
            track->Release();
    }

    VeloraRestService& m_service;
};

// Every route whose answer lists items.
const char* const kListingRoutes[] = {
    "/getNowPlaying",
    "/library/album?id=a0",
    "/library/artist?id=ar",
    "/search?which=albums&searchTerm=x&index=0&count=10",
    "/createPlaylist?name=Mine&pagekey=00112233445566778899aabbccddeeff",
    "/library/tracks?index=0&count=12&source=0",
    "/library/albums?index=0&count=12&source=0",
    "/library/search?param=x",
    "/getLocalLibrary?id=40&index=0&count=12",
};

const char* const kOneItemRoutes[] = {
    "/library/albumInfo?id=a0",
    "/library/artistInfo?id=ar",
    "/library/playlistInfo?id=p",
};

class SdkArtworkAnswers : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (VeloraRemoteSDK::setPageKey (kPageKey.c_str())); }

    // A remote that announced itself with code from peer and that the host paired: its token
    // (given once, in the answer to its next announcement).
    std::string pairRemote (int code, const std::string& peer)
    {
        const std::string announce = "/authenticate?code=" + std::to_string (code) + "&name=Phone&version=1";
        send (*service, announce, peer);
        Capabilities capabilities{ 11777 };
        service->authenticate (code, "harbell", capabilities);
        const value answer = value::parse (to_string_t (send (*service, announce, peer).body));
        return answer.has_field (to_string_t ("token")) ? to_utf8string (answer.at (to_string_t ("token")).as_string())
                                                        : std::string();
    }

    std::unique_ptr<VeloraRestService> service = makeService();
    PictureHost pictures{ *service };
    TempFolder folder;
};
} // namespace

TEST_F (SdkArtworkAnswers, listsNameEveryPictureWithoutReadingIt)
{
    // A cover of 2 MB: read once per item, a list of twelve items would read 24 MB and carry
    // 32 MB of base64.
    pictures.picture = folder.file ("cover.jpg", jpegHead() + std::string (2 << 20, '\x55'));
    for (const char* route : kListingRoutes)
    {
        SCOPED_TRACE (route);
        const long long before = bytesReadSoFar();
        const Reply reply = send (*service, route);
        const long long read = bytesReadSoFar() - before;
        ASSERT_EQ (200, reply.status) << reply.body.substr (0, 200);
        EXPECT_LT (read, 1 << 20) << "bytes read to answer";
        EXPECT_LT (reply.body.size(), 64u << 10);
        const value answer = value::parse (to_string_t (reply.body));
        EXPECT_LT (longestString (answer), 4096u);
        std::vector<value> artwork;
        artworkObjects (answer, artwork);
        EXPECT_FALSE (artwork.empty());
        int withBytes = 0;
        for (const auto& object : artwork)
            withBytes += object.is_object() && object.has_field (to_string_t ("imagedata")) ? 1 : 0;
        EXPECT_EQ (0, withBytes) << "items that carry their picture";
    }
}

TEST_F (SdkArtworkAnswers, anAnswerAboutOneItemCarriesItsPictureOnceAndBounded)
{
    const std::string small = jpegHead() + std::string (30000, '\x11');
    const std::string largeJpeg = noiseJpeg (2400, 1600);
    ASSERT_GT (largeJpeg.size(), kMaxAnswerPictureBytes);
    const std::string largePng = std::string ("\x89PNG\r\n\x1a\n", 8) + std::string (2 << 20, '\0');
    for (const char* route : kOneItemRoutes)
    {
        SCOPED_TRACE (route);
        // A picture within the bound goes out whole, in the item asked for alone.
        pictures.picture = folder.file ("small.jpg", small);
        Reply reply = send (*service, route);
        ASSERT_EQ (200, reply.status);
        value answer = value::parse (to_string_t (reply.body));
        const value& carried = answer.at (0).at (to_string_t ("artworkdata"));
        ASSERT_TRUE (carried.has_field (to_string_t ("imagedata"))) << shortText (carried);
        const auto bytes = decodedBase64 (carried.at (to_string_t ("imagedata")));
        EXPECT_EQ (small, std::string (bytes.begin(), bytes.end()));
        EXPECT_EQ ("cover", to_utf8string (carried.at (to_string_t ("id")).as_string()));
        std::vector<value> artwork;
        artworkObjects (answer, artwork);
        int withBytes = 0;
        for (const auto& object : artwork)
            withBytes += object.is_object() && object.has_field (to_string_t ("imagedata")) ? 1 : 0;
        EXPECT_EQ (1, withBytes) << "pictures carried";

        // A larger JPEG goes out made smaller.
        pictures.picture = folder.file ("large.jpg", largeJpeg);
        reply = send (*service, route);
        answer = value::parse (to_string_t (reply.body));
        const value& scaled = answer.at (0).at (to_string_t ("artworkdata"));
        ASSERT_TRUE (scaled.has_field (to_string_t ("imagedata"))) << reply.body.substr (0, 200);
        const auto jpeg = decodedBase64 (scaled.at (to_string_t ("imagedata")));
        EXPECT_LE (jpeg.size(), kMaxAnswerPictureBytes);
        tjhandle decompressor = tjInitDecompress();
        int width = -1, height = -1, subsampling = -1, colourspace = -1;
        EXPECT_EQ (0, tjDecompressHeader3 (decompressor, jpeg.data(), (unsigned long) jpeg.size(), &width, &height,
                                           &subsampling, &colourspace));
        tjDestroy (decompressor);
        EXPECT_TRUE (width > 0 && width <= kAnswerPictureSide && height > 0 && height <= kAnswerPictureSide)
            << width << " x " << height;

        // Any other picture too large is named, and not read beyond its first bytes.
        pictures.picture = folder.file ("large.png", largePng);
        const long long before = bytesReadSoFar();
        reply = send (*service, route);
        EXPECT_LT (bytesReadSoFar() - before, 1 << 20);
        answer = value::parse (to_string_t (reply.body));
        EXPECT_EQ ("{\"id\":\"cover\"}", shortText (answer.at (0).at (to_string_t ("artworkdata"))));
    }
}

TEST_F (SdkArtworkAnswers, aClientsArtworkListNamesPicturesForThatClientAlone)
{
    pictures.picture = folder.file ("cover.jpg", jpegHead() + std::string (5000, '\x22'));
    const std::string phoneAddress = "192.0.2.41", tabletAddress = "192.0.2.42";
    const std::string phone = pairRemote (4141, phoneAddress), tablet = pairRemote (4242, tabletAddress);
    ASSERT_FALSE (phone.empty());
    ASSERT_FALSE (tablet.empty());
    const auto carried = [this] (const std::string& target, const std::string& peer)
    {
        const Reply reply = send (*service, target, peer);
        EXPECT_EQ (200, reply.status) << target << ": " << reply.body.substr (0, 200);
        return reply.status == 200 ? value::parse (to_string_t (reply.body)) : value::array();
    };
    const auto pictureOf = [&] (const std::string& target, const std::string& peer)
    {
        const value answer = carried (target, peer);
        return answer.size() > 0 ? shortText (answer.at (0).at (to_string_t ("artworkdata"))) : std::string();
    };
    const value first = carried ("/library/albumInfo?id=a0&token=" + phone, phoneAddress);
    ASSERT_EQ (1u, first.size());
    const std::string hash = sha1Hex (
        to_utf8string (first.at (0).at (to_string_t ("artworkdata")).at (to_string_t ("imagedata")).as_string()));
    const std::string byHash = "{\"id\":\"cover\",\"sha1\":\"" + hash + "\"}", byId = "{\"id\":\"cover\"}";

    // The phone says it holds the picture: its one-item answer sends only the hash, and every item
    // of its lists names the picture by it, without reading the file.
    value list = value::array();
    list[0] = value::string (to_string_t (hash));
    ASSERT_EQ (200, post (*service, "/artwork/cachedata?token=" + phone, phoneAddress, list));
    EXPECT_EQ (byHash, pictureOf ("/library/albumInfo?id=a0&token=" + phone, phoneAddress));
    const long long before = bytesReadSoFar();
    const value playing = carried ("/getNowPlaying?token=" + phone, phoneAddress);
    EXPECT_LT (bytesReadSoFar() - before, 4096);
    ASSERT_EQ ((std::size_t) PictureHost::kItems, playing.size());
    for (const auto& track : playing.as_array())
        EXPECT_EQ (byHash, shortText (track.at (to_string_t ("artworkdata"))));

    // Everyone else still gets the picture, and its items name it by id: the tablet, harbell's page
    // and a program of this computer. The tablet's own list leaves the phone's as it was.
    const auto othersGetThePicture = [&]
    {
        const std::string page = "pagekey=" + kPageKey;
        const std::pair<std::string, std::string> others[] = { { "token=" + tablet, tabletAddress },
                                                               { page, kLoopback },
                                                               { "client=tool", kLoopback } };
        for (const auto& [key, peer] : others)
        {
            SCOPED_TRACE (key);
            const std::string one = pictureOf ("/library/albumInfo?id=a0&" + key, peer);
            EXPECT_NE (std::string::npos, one.find ("\"imagedata\"")) << one;
            EXPECT_EQ (byId, pictureOf ("/getNowPlaying?" + key, peer));
        }
    };
    othersGetThePicture();
    value other = value::array();
    other[0] = value::string (to_string_t (std::string (40, 'a')));
    ASSERT_EQ (200, post (*service, "/artwork/cachedata?token=" + tablet, tabletAddress, other));
    EXPECT_EQ (byHash, pictureOf ("/library/albumInfo?id=a0&token=" + phone, phoneAddress));
    othersGetThePicture();

    // Another version of the file is another picture: named by its id until an answer sends it.
    folder.file ("cover.jpg", jpegHead() + std::string (6000, '\x33'));
    EXPECT_EQ (byId, pictureOf ("/getNowPlaying?token=" + phone, phoneAddress));
}

TEST_F (SdkArtworkAnswers, aPictureIsDecodedOnlyWithinTheBudgetAndSmallOnesGoWhole)
{
    // A progressive JPEG keeps every coefficient in the decoder, whatever the scale asked for:
    // 4096 x 4096 at the finest sampling is 100 MB. A baseline one of 4000 x 3000 is decoded at a
    // quarter of its size in the DCT, a few MB beside its file. A small one is never decoded.
    const std::string small = noiseJpeg (300, 200);
    ASSERT_LE (small.size(), kMaxAnswerPictureBytes);
    struct Case
    {
        const char* name;
        std::string bytes;
        bool sent;
        long long mostReadKb, mostMemoryKb; // beside the file's own bytes
    };
    const Case cases[] = {
        { "progressive.jpg", noiseJpeg (4096, 4096, TJFLAG_PROGRESSIVE, 160), false, 256, 8 << 10 },
        { "baseline.jpg", noiseJpeg (4000, 3000, 0, 3000, TJSAMP_420), true, 256, 24 << 10 },
        { "small.jpg", small, true, 256, 8 << 10 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        const long long fileKb = (long long) c.bytes.size() / 1024;
        ASSERT_GT (c.bytes.size(), c.name == std::string ("small.jpg") ? 0u : kMaxAnswerPictureBytes);
        const std::string path = folder.file (c.name, c.bytes);
        std::vector<unsigned char> bytes;
        ArtworkFileProblem problem = ArtworkFileProblem::unreadable;
        const long long before = bytesReadSoFar();
        const long long peakKb = peakGrowthKb ([&] { problem = readAnswerPicture (path, bytes); });
        const long long readKb = (bytesReadSoFar() - before) / 1024;
        EXPECT_EQ (c.sent ? ArtworkFileProblem::none : ArtworkFileProblem::tooLarge, problem);
        EXPECT_LE (peakKb, c.mostMemoryKb + (c.sent ? fileKb : 0)) << "kB at the peak";
        EXPECT_LE (readKb, c.mostReadKb + (c.sent ? fileKb : 0)) << "kB read";
        if (! c.sent)
            continue;
        if (c.bytes.size() <= kMaxAnswerPictureBytes)
        {
            EXPECT_EQ (bytesOf (c.bytes), bytes);
            continue;
        }
        ASSERT_LE (bytes.size(), kMaxAnswerPictureBytes);
        tjhandle decompressor = tjInitDecompress();
        int width = -1, height = -1, subsampling = -1, colourspace = -1;
        EXPECT_EQ (0, tjDecompressHeader3 (decompressor, bytes.data(), (unsigned long) bytes.size(), &width, &height,
                                           &subsampling, &colourspace));
        tjDestroy (decompressor);
        EXPECT_EQ (1000, width);
        EXPECT_EQ (750, height);
    }
}

TEST_F (SdkArtworkAnswers, theTextsKeptAreBoundedInBytesNotInNumber)
{
    // Twelve covers of 1.6 MB, each sent made smaller (about 200 KB of text): all are kept, so the
    // second round reads none of them again; a count of four kept made every round read eight.
    const std::string cover = noiseJpeg (1200, 900);
    ASSERT_GT (cover.size(), kMaxAnswerPictureBytes);
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i)
        paths.push_back (folder.file ("cover" + std::to_string (i) + ".jpg", cover));
    for (const auto& path : paths)
    {
        const value first = service->getArtwork (path, "c");
        ASSERT_TRUE (first.has_field (to_string_t ("imagedata"))) << shortText (first);
    }
    const long long before = bytesReadSoFar();
    for (const auto& path : paths)
        EXPECT_TRUE (service->getArtwork (path, "c").has_field (to_string_t ("imagedata")));
    EXPECT_LT (bytesReadSoFar() - before, 64 << 10) << "bytes read again for pictures sent before";
}
