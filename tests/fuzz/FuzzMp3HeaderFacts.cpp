// libFuzzer target: the folder scanner's MP3 header read against JUCE's MP3 reader on the same
// bytes. Whenever the header read answers, the reader opens the data and gives the same sample
// rate, channel count and length.
#include "FuzzSupport.h"

#include "importers/Mp3HeaderFacts.h"
#include "media/Mp3GaplessFormat.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstddef>
#include <cstdint>

namespace
{
/** A layer III frame of the given header with zero data, padded to its full size. */
std::string frame (uint32_t header, int size)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back ((char) ((header >> shift) & 0xff));
    out.resize ((size_t) size, '\0');
    return out;
}

std::string seedCbr (bool withTag, bool withInfoFrame)
{
    std::string out;
    if (withTag)
        out += std::string ("ID3\4\0\0\0\0\0\x20", 10) + std::string (32, '\0');
    if (withInfoFrame)
    {
        auto info = frame (0xfffb9064, 417); // 128 kbit/s, 44.1 kHz, stereo
        info.replace (36, 12, std::string ("Info\0\0\0\x01\0\0\0\x28", 12));
        out += info;
    }
    for (int i = 0; i < 40; ++i)
        out += frame (i % 3 == 0 ? 0xfffb9264 : 0xfffb9064, i % 3 == 0 ? 418 : 417);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv,
                               { seedCbr (false, false), seedCbr (true, false), seedCbr (true, true),
                                 seedCbr (false, true) + std::string (100, '\xff') });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    juce::MemoryInputStream headers (data, size, false);
    const auto facts = Mp3HeaderFacts::read (headers);
    if (! facts)
        return 0;

    GaplessMp3AudioFormat format; // as registered
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, size, false), true));
    harbell::fuzz::check (reader != nullptr, "the reader opens what the header read answers for");
    harbell::fuzz::check (reader->sampleRate == facts->sampleRate, "same sample rate",
                          std::to_string (reader->sampleRate), std::to_string (facts->sampleRate));
    harbell::fuzz::check ((int) reader->numChannels == facts->numChannels, "same channel count",
                          std::to_string (reader->numChannels), std::to_string (facts->numChannels));
    harbell::fuzz::check (reader->lengthInSamples == facts->lengthInSamples, "same length",
                          std::to_string (reader->lengthInSamples), std::to_string (facts->lengthInSamples));
    harbell::fuzz::check ((int) reader->bitsPerSample == Mp3HeaderFacts::kBitsPerSample, "same bits per sample");
    harbell::fuzz::check (reader->getFormatName() == Mp3HeaderFacts::kFormatName, "same format name");
    return 0;
}
