// libFuzzer target: the JSON the SDK takes from outside. Posted preset bodies go through the
// preset readers (a malformed body may only raise web::json::json_exception, which the request
// handler answers; a preset read, written and read again is the same preset); the host's answer
// texts go through the answer setters; host item texts (names, artwork paths and artwork bytes)
// go through the library JSON builders.
//
// The first byte picks the reader: 0 EQ preset, 1 module preset (GVL, HP, KT), 2 answer setter,
// 3 library items (the rest split at NUL bytes into item texts; the last part is the artwork
// file's content).
#include "FuzzSupport.h"

#include "BonjourNotifier.h"
#include "VeloraRestService.h"
#include "sha1.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using web::json::value;

namespace
{
std::vector<std::string> seeds()
{
    return {
        std::string ("\0", 1) +
            R"({"name":"Flat","id":3,"paramset":[{"order":2,"fband":1000.5,"bband":-3,"qband":0.7,"filter":1},)"
            R"({"order":1,"fband":40,"bband":6,"qband":1e2,"filter":14}]})",
        std::string ("\0", 1) + R"({"id":-1,"paramset":null})",
        "\x01"
        R"({"id":7,"name":"Room"})",
        "\x02"
        R"({"devices":[{"name":"ALSA \u00e9","rates":[44100,96000]}],"selected":0})",
        std::string ("\x03", 1) + "t1" + std::string ("\0", 1) + "Track \xc3\xa9" + std::string ("\0", 1) +
            "https://images.example.invalid/a b.jpg?x=1" + std::string ("\0", 1) + "art1",
        std::string ("\x03", 1) + "t2" + std::string ("\0", 1) + "Name" + std::string ("\0", 1) + "cover.jpg" +
            std::string ("\0", 1) + "art2" + std::string ("\0", 1) + "\xff\xd8\xff\xe0 not really a JPEG",
    };
}

VeloraRestService& service()
{
    static VeloraRestService* const instance = []
    {
        auto notifier = std::make_shared<BonjourNotifier> ([] (const DnsSdRegistration&) { return 0; });
        return new VeloraRestService (notifier);
    }();
    return *instance;
}

bool sameBands (const EQPreset& a, const EQPreset& b)
{
    if (a.id != b.id || a.paramset.size() != b.paramset.size())
        return false;
    for (size_t i = 0; i < a.paramset.size(); ++i)
    {
        const auto& x = a.paramset[i];
        const auto& y = b.paramset[i];
        if (x.order != y.order || x.fband != y.fband || x.bband != y.bband || x.qband != y.qband ||
            x.filter != y.filter)
            return false;
    }
    return true;
}

void readPresets (const value& body, bool eq)
{
    try
    {
        if (eq)
        {
            EQPreset preset = VeloraRestService::getEQPreset (body);
            EQPreset again = VeloraRestService::getEQPreset (VeloraRestService::getEQPreset (preset));
            harbell::fuzz::check (sameBands (preset, again), "an EQ preset written and read is the same");
            return;
        }
        GVLPreset gvl = VeloraRestService::getGVLPreset (body);
        harbell::fuzz::check (VeloraRestService::getGVLPreset (VeloraRestService::getGVLPreset (gvl)).id == gvl.id,
                              "a GVL preset written and read is the same");
        HPPreset hp = VeloraRestService::getHPPreset (body);
        harbell::fuzz::check (VeloraRestService::getHPPreset (VeloraRestService::getHPPreset (hp)).id == hp.id,
                              "an HP preset written and read is the same");
        KTPreset kt = VeloraRestService::getKTPreset (body);
        harbell::fuzz::check (VeloraRestService::getKTPreset (VeloraRestService::getKTPreset (kt)).id == kt.id,
                              "a KT preset written and read is the same");
    }
    catch (const web::json::json_exception&)
    {
        // A malformed body: the request handler answers it with an error.
    }
}

void setAnswer (int which, const char* json)
{
    auto& s = service();
    switch (which % 8)
    {
        case 0:
            s.setGetDevicesResponse (json);
            break;
        case 1:
            s.setGetOptionsResponse (json);
            break;
        case 2:
            s.setGetPlayStateResponse (json);
            break;
        case 3:
            s.setGetHistoryResponse (json);
            break;
        case 4:
            s.setGetHeartbeatResponse (json);
            break;
        case 5:
            s.setGetEQPresetListResponse (json);
            break;
        case 6:
            s.setGetItemsForSkuIdResponse (json);
            break;
        default:
            s.setGetAvailableYearsForArtistResponse (json);
            break;
    }
    s.readAnswer (&VeloraRestService::m_devicesAnswer).serialize();
    s.readAnswer (&VeloraRestService::m_heartbeatAnswer).serialize();
}

/** An artwork path from the input that cannot name a file outside the (empty) working folder:
    the fuzzer must not make the service read devices or the machine's files. */
std::string harmlessPath (std::string path)
{
    if (! path.empty() && (path[0] == '/' || path[0] == '.'))
        path.insert (0, "x");
    return path;
}

void buildItems (const std::vector<std::string>& parts)
{
    auto part = [&parts] (size_t i) { return i < parts.size() ? parts[i] : std::string(); };
    auto& s = service();

    // An artwork path naming the scratch file makes the service read and encode its bytes.
    const std::string artworkFile = harbell::fuzz::scratchFolder() + "/artwork";
    harbell::fuzz::writeFile (artworkFile, parts.back().data(), parts.back().size());
    const std::string path = part (2) == "cover.jpg" ? artworkFile : harmlessPath (part (2));

    Track* track = Track::getTrack (static_cast<VeloraLibraryItemSource> (part (0).size() % 5), part (0).c_str());
    track->setTrackName (part (1).c_str());
    track->setArtworkPath (path.c_str());
    track->setArtworkID (part (3).c_str());
    track->setInfo (part (4).c_str());
    track->setFileType (part (5).c_str());
    Album* album = Album::getAlbum (static_cast<VeloraLibraryItemSource> (1), part (3).c_str());
    album->setAlbumName (part (1).c_str());
    album->setArtworkPath (path.c_str());
    album->setTracks ({ track, nullptr });

    // Clients that hold the artwork get its hash instead of the bytes.
    if (part (0).size() % 2 == 1)
    {
        const std::string base64 = utility::conversions::to_utf8string (
            utility::conversions::to_base64 (std::vector<unsigned char> (parts.back().begin(), parts.back().end())));
        unsigned char digest[20];
        char hex[41];
        sha1::calc (base64.data(), (int) base64.size(), digest);
        s.setArtworkCache ("fuzz", { sha1::toHexString (digest, hex) });
    }
    else
    {
        s.setArtworkCache ("fuzz", {});
    }

    s.setTrackInfo (track);
    s.setAlbum (album);
    s.setSearchResults ({}, { album }, { track }, {}, part (4).c_str());
    s.setArtworkData (path.c_str(), part (3).c_str());
    s.getArtwork (path, part (3), "fuzz").serialize();
    s.statusSnapshot().serialize();
    s.Init();
    album->Release();
    track->Release();
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    // Relative artwork paths resolve in an empty folder of this process's own.
    const std::string folder = harbell::fuzz::scratchFolder() + "/cwd";
    ::mkdir (folder.c_str(), 0700);
    if (::chdir (folder.c_str()) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1 << 20))
        return 0;
    const int mode = data[0] % 4;
    const std::string rest (reinterpret_cast<const char*> (data + 1), size - 1);

    if (mode == 3)
    {
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t zero; (zero = rest.find ('\0', from)) != std::string::npos; from = zero + 1)
            parts.push_back (rest.substr (from, zero - from));
        parts.push_back (rest.substr (from));
        buildItems (parts);
        return 0;
    }

    const std::string text (rest.c_str()); // the host and the HTTP layer hand over C strings
    if (mode == 2)
    {
        setAnswer (data[0] / 4, text.c_str());
        return 0;
    }

    value body;
    try
    {
        body = value::parse (utility::conversions::to_string_t (text));
    }
    catch (const web::json::json_exception&)
    {
        return 0;
    }
    readPresets (body, mode == 0);
    return 0;
}
