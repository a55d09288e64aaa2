// libFuzzer target: a DDP file set (identifier, map stream, PQ descriptor, CD-TEXT and image)
// read by DDPReader, then every track read from the image.
//
// The input is the set's files one after the other, separated by "@@@@": DDPID, DDPMS, PQDESCR,
// TS, CDTEXT.BIN, IMAGE.DAT. A missing part leaves its file out of the set.
#include "FuzzSupport.h"

#include "media/DDPReader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{
// The index here is also the position of the part in the input, so reordering or inserting a name
// changes what existing inputs mean and breaks the order used in seeds().
const char* const kFileNames[] = { "DDPID", "DDPMS", "PQDESCR", "TS", "CDTEXT.BIN", "IMAGE.DAT" };
constexpr size_t kNumFiles = sizeof (kFileNames) / sizeof (kFileNames[0]);
// The input is split at the first match, so a part cannot hold this text itself. The seed image
// never does, because its neighbouring bytes always differ.
const std::string kSeparator = "@@@@";

/** Fixed-width ASCII fields, each padded with blanks to its width. */
std::string fields (std::initializer_list<std::pair<const char*, int>> list, size_t packetSize)
{
    std::string packet;
    for (const auto& [text, width] : list)
    {
        std::string field (text);
        // resize cuts as well as pads: a text longer than its width loses its tail, which keeps
        // the later fields at their offsets.
        field.resize ((size_t) width, ' ');
        packet += field;
    }
    packet.resize (packetSize, ' ');
    return packet;
}

std::string mapPacket (const char* dst, const char* dsl, const char* sub, const char* cdm, const char* dsn)
{
    // The widths add up to 91 bytes, and fields() fills the rest of the packet with blanks. A
    // changed width shifts every field after it.
    return fields ({ { "VVVM", 4 },
                     { dst, 2 },
                     { "", 8 },
                     { dsl, 8 },
                     { "0", 8 },
                     { sub, 8 },
                     { cdm, 2 },
                     { "0", 1 },
                     { "0", 1 },
                     { "", 4 },
                     { "", 4 },
                     { "", 4 },
                     { "0", 1 },
                     { "", 2 },
                     { "", 2 },
                     { "", 12 },
                     { "", 3 },
                     { dsn, 17 } },
                   DDPMS::kPacketSize);
}

std::string pqPacket (const char* track, const char* index, const char* minutes, const char* seconds,
                      const char* frames)
{
    // These widths add up to 64 bytes. The position is given as two-digit minutes, seconds and
    // frames, so callers pass "02", not "2".
    return fields ({ { "VVVS", 4 },
                     { track, 2 },
                     { index, 2 },
                     { "00", 2 },
                     { minutes, 2 },
                     { seconds, 2 },
                     { frames, 2 },
                     { "00", 2 },
                     { "01", 2 },
                     { "USABC1234567", 12 },
                     { "", 13 },
                     { "", 19 } },
                   PQ::kPacketSize);
}

std::string packFileFor (const std::vector<std::pair<const char*, const char*>>& entries)
{
    DDPTS texts;
    for (const auto& [title, performer] : entries)
        texts.addEntry (title, performer);
    BinTS packs (&texts);
    const std::string path = harbell::fuzz::scratchFolder() + "/seed-packs.bin";
    packs.WriteFile (path);
    const auto bytes = harbell::fuzz::readFile (path);
    ::unlink (path.c_str());
    return bytes;
}

std::string join (const std::vector<std::string>& parts)
{
    std::string all;
    // The separator goes between parts only. An empty part therefore leaves two separators side by
    // side, which is read back as a part of length 0 and not as a missing one.
    for (size_t i = 0; i < parts.size(); ++i)
        all += (i == 0 ? "" : kSeparator) + parts[i];
    return all;
}

std::vector<std::string> seeds()
{
    const std::string ddpid = fields ({ { "DDP 2.00", 8 }, { "0123456789012", 13 }, { "", 8 } }, 128);
    // The length "8" given for IMAGE.DAT matches the eight 2352-byte sectors of the image built
    // below; change both together.
    const std::string map =
        mapPacket ("D0", "8", "", "DA", "IMAGE.DAT") + mapPacket ("S0", "1", "PQ DESCR", "", "PQDESCR");
    // Track 1 has its pregap at frame 0, index 1 at frame 2 and index 2 at frame 3; track 2 starts
    // at frame 5. The lead-out "AA" at frame 8 falls exactly at the end of the eight-sector image.
    const std::string pq = pqPacket ("01", "00", "00", "00", "00") + pqPacket ("01", "01", "00", "00", "02") +
                           pqPacket ("01", "02", "00", "00", "03") + pqPacket ("02", "01", "00", "00", "05") +
                           pqPacket ("AA", "01", "00", "00", "08");
    std::string image (8 * 2352, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = (char) (i * 7);
    const std::string ts = "<plist><array>"
                           "<dict><key>DRCDTextTitleKey</key><string>Album</string>"
                           "<key>DRCDTextPerformerKey</key><string>Band</string></dict>"
                           "<dict><key>DRCDTextTitleKey</key><string>One</string>"
                           "<key>DRCDTextPerformerKey</key><string>Singer</string></dict>"
                           "<dict><key>DRCDTextTitleKey</key><string>Two</string></dict>"
                           "</array></plist>";
    const std::string packs = packFileFor ({ { "Album", "Band" }, { "One", "Singer" }, { "Two", "" } });
    // One set carries its texts as a property list, one as packs, and the last stops after
    // PQDESCR, so its TS, CDTEXT.BIN and IMAGE.DAT are not created.
    return {
        join ({ ddpid, map, pq, ts, "", image }),
        join ({ ddpid, map, pq, "", packs, image }),
        join ({ ddpid, map, pq }),
    };
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The folder is reused by each input in this process, so mkdir failing because it already
    // exists is expected and its result is ignored.
    const std::string folder = harbell::fuzz::scratchFolder() + "/set";
    ::mkdir (folder.c_str(), 0700);
    const std::string input (reinterpret_cast<const char*> (data), size);
    size_t from = 0;
    for (size_t f = 0; f < kNumFiles; ++f)
    {
        // The old file is removed before the check for a missing part. Otherwise a file left by an
        // earlier input would join this set and the result would depend on the order of runs.
        const std::string path = folder + "/" + kFileNames[f];
        ::unlink (path.c_str());
        if (from == std::string::npos)
            continue;
        const size_t end = input.find (kSeparator, from);
        // The last part runs to the end of the input. For "ab@@@@cd" the first length is 2, from
        // becomes 6 and the second length is 8 - 6 = 2. Anything after a sixth separator is
        // ignored.
        const size_t length = (end == std::string::npos ? input.size() : end) - from;
        harbell::fuzz::writeFile (path, input.data() + from, length);
        from = end == std::string::npos ? std::string::npos : end + kSeparator.size();
    }

    DDPReader reader{ juce::File (juce::String (folder)) };
    juce::AudioSampleBuffer buffer (2, 4096);
    // The cap of 64 tracks bounds the time one input can take when its descriptor lists many.
    for (int t = 0; t < reader.getNumTracks() && t < 64; ++t)
    {
        const TrackInfo* track = reader.getTrack (t);
        harbell::fuzz::check (track != nullptr, "a listed track exists");
        const int frames = reader.readTrack (t, buffer, 0, buffer.getNumSamples());
        harbell::fuzz::check (frames >= 0 && frames <= buffer.getNumSamples(), "readTrack stays in the buffer");
        reader.readTrack (t, buffer, 1000, 3000);
        // The cast applies before the shift, so 2^40 is computed in 64 bits; a plain int would
        // overflow. The result is not checked, as the call only has to return cleanly.
        reader.readTrack (t, buffer, (juce::int64) 1 << 40, 16);
    }
    // Being static, the stream is opened once per process and reused, so long runs do not use up
    // file handles.
    static FILE* const devNull = std::fopen ("/dev/null", "w");
    reader.getPQ().printInfo (devNull);
    return 0;
}
