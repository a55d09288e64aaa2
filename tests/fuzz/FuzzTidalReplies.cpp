// libFuzzer target: the streaming catalogue's replies as the client reads them (the server's bytes
// made text, then JSON), walked by the property walk and filed as a track list and as one track.
// A list never holds more tracks than the reply listed items, and every track filed has a file.
#include "FuzzSupport.h"

#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "core/StringHelpers.h"
#include "core/Utf16TextFile.h"
#include "tidal/CVLXTrackScannerTidal.h"

#include <cstddef>
#include <cstdint>

namespace
{
std::vector<std::string> seeds()
{
    return {
        R"({"limit":2,"offset":0,"totalNumberOfItems":3,"items":[)"
        R"({"id":11,"title":"One","url":"https://listen.example.invalid/11","duration":215,"audioQuality":"LOSSLESS",)"
        R"("artist":{"id":5,"name":"A & B"},"album":{"id":7,"title":"Al","cover":"aa-bb-cc"}},)"
        R"({"id":"12","title":"Two","url":"","duration":-1},null,7,{"url":"relative/path"}]})",
        R"({"id":42,"title":"T \u00e9","url":"https://listen.example.invalid/42","duration":1e3,)"
        R"("artist":{"id":[1,2],"name":{"x":1}},"album":"flat"})",
        R"({"userId":123,"sessionId":"abc-def","countryCode":"NO","highestSoundQuality":true})",
        "{\"title\":\"\xff\xfe broken \xc3\",\"items\":[],\"totalNumberOfItems\":2147483647,\"limit\":2147483647}",
    };
}

size_t listedItems (const juce::var& reply)
{
    size_t count = 0;
    if (auto* object = reply.getDynamicObject())
        for (const auto& property : object->getProperties())
            if (property.name.toString() == "items" && property.value.isArray())
                count += (size_t) property.value.getArray()->size();
    return count;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    // As a reply arrives: its bytes made text, then read as JSON.
    const auto text = decodeTextFileBytesLeniently (data, size);
    juce::var reply;
    if (parseJsonText (text, reply).failed())
        return 0;

    CVLXTrackScannerTidal::walkProperties (reply, [] (const juce::String&, const juce::String&, const juce::var&)
                                           { return true; });

    CVLXTrackScannerTidal scanner (nullptr);
    CTrackList list;
    scanner.parseTrackList (reply, &list);
    harbell::fuzz::check (list.m_tracks.size() <= listedItems (reply), "one track per listed item at most");
    for (const auto& track : list.m_tracks)
        harbell::fuzz::check (track != nullptr && track->File.isNotEmpty(), "a filed track has a file");

    CTrack* track = nullptr;
    if (scanner.trackFromJson (reply, &track) && track != nullptr)
    {
        harbell::fuzz::check (track->File.isNotEmpty(), "a read track has a file");
        delete track;
    }
    return 0;
}
