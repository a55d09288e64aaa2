// libFuzzer target: the DSF tag file type (DSFHeader, DSFProperties, DSFFile) on arbitrary bytes,
// read from memory and saved back, and the folder scanner's tag reader on the same bytes as a
// ".dsf" file. A tag written by save is read back unchanged, whatever the file held before.
#include "FuzzSupport.h"

#include "core/CMetadataSet.h"
#include "importers/DSFFile.h"
#include "importers/MirelLocalFileScanner.h"

#include <taglib/id3v2tag.h>
#include <taglib/tbytevectorstream.h>

#include <cstddef>
#include <cstdint>

namespace
{
void putLE (std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back ((char) ((value >> (8 * i)) & 0xff));
}

/** A small valid DSF file (2 channels, one block each), with an ID3v2 chunk when tagged. */
std::string dsfSeed (bool tagged)
{
    const uint64_t dataSize = 12 + 2 * 4096;
    std::string tag;
    if (tagged)
    {
        TagLib::ID3v2::Tag id3;
        id3.setTitle ("Seed Title");
        id3.setArtist ("Seed Artist");
        id3.setAlbum ("Seed Album");
        const auto rendered = id3.render();
        tag.assign (rendered.data(), rendered.size());
    }
    const uint64_t total = 80 + dataSize + tag.size();
    std::string out = "DSD ";
    putLE (out, 28, 8);
    putLE (out, total, 8);
    putLE (out, tagged ? 80 + dataSize : 0, 8);
    out += "fmt ";
    putLE (out, 52, 8);
    putLE (out, 1, 4);        // version
    putLE (out, 0, 4);        // DSD raw
    putLE (out, 2, 4);        // stereo
    putLE (out, 2, 4);        // channels
    putLE (out, 2822400, 4);  // DSD64
    putLE (out, 1, 4);        // bits per sample
    putLE (out, 4096 * 8, 8); // samples per channel
    putLE (out, 4096, 4);     // block size
    putLE (out, 0, 4);
    out += "data";
    putLE (out, dataSize, 8);
    out.append (2 * 4096, (char) 0x69);
    return out + tag;
}

void readEverything (DSFFile& file)
{
    if (auto* properties = file.audioProperties())
    {
        properties->length();
        properties->bitrate();
        properties->sampleRate();
        properties->channels();
        properties->bitsPerSample();
        properties->sampleCount();
        properties->ID3v2Offset();
        properties->fileSize();
    }
    if (file.isValid() && file.hasID3v2Tag())
    {
        auto* tag = file.ID3v2Tag();
        tag->title();
        tag->artist();
        tag->properties();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, { dsfSeed (true), dsfSeed (false) });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const TagLib::ByteVector bytes (reinterpret_cast<const char*> (data), (unsigned int) size);

    // The header alone, on whatever the first bytes are.
    {
        const DSFHeader header (bytes.mid (0, DSFHeader::kHeaderSize));
        if (header.isValid())
        {
            header.sampleRate();
            header.channelNum();
            header.sampleCount();
        }
    }

    // Read and save in memory: the title the tag holds when it is saved is read back. It is the
    // one written, unless the file's title frame is one the tag reader cannot decode (encrypted,
    // say): the tag then keeps that frame as it is and a title set on it changes nothing.
    {
        TagLib::ByteVectorStream stream (bytes);
        bool saved = false;
        TagLib::String held;
        {
            DSFFile file (&stream, nullptr);
            readEverything (file);
            if (file.isValid())
            {
                file.tag()->setTitle ("Fuzzed Title");
                held = file.tag()->title();
                saved = file.save();
            }
        }
        if (saved)
        {
            TagLib::ByteVectorStream reread (*stream.data());
            DSFFile again (&reread, nullptr);
            readEverything (again);
            harbell::fuzz::check (again.isValid() && again.hasID3v2Tag(), "a saved tag is present");
            harbell::fuzz::check (again.tag()->title() == held, "a saved title reads back",
                                  again.tag()->title().to8Bit (true), held.to8Bit (true));
        }
    }

    // The scanner's own path: a file on disk read through the DSF step.
    const std::string path = harbell::fuzz::scratchFolder() + "/fuzz.dsf";
    harbell::fuzz::writeFile (path, data, size);
    std::vector<CNameValuePair*> pairs;
    MirelLocalFileScanner::readTags (juce::String (path), pairs);
    for (auto* pair : pairs)
        delete pair;
    return 0;
}
