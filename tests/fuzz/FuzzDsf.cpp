// libFuzzer target: the DSF header parser and the DSD reader (DoP and PCM) on arbitrary bytes.
//
// The first byte picks the mode and the device's highest rate; the rest is the file.
#include "DsfWriter.h"
#include "FuzzSupport.h"

#include "media/DsdAudioFormat.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
// The mode byte goes in front because the target strips it again: bit 0 becomes the mode and bit 1
// selects 384000 instead of 48000 as the highest rate.
std::string seed (char modeByte, const harbell::fixtures::DsfSpec& spec)
{
    const auto file = harbell::fixtures::makeDsf (spec);
    return std::string (1, modeByte) + std::string (static_cast<const char*> (file.getData()), file.getSize());
}

std::vector<std::string> seeds()
{
    harbell::fixtures::DsfSpec stereo;
    stereo.seconds = 0.004;
    stereo.signal = [] (int channel, double t) { return 0.4 * std::sin (6.283 * (1000.0 + 500 * channel) * t); };

    // The copy keeps the signal and the length of the stereo seed; only the fields set below
    // differ.
    harbell::fixtures::DsfSpec mono = stereo;
    mono.channels = 1;
    mono.dsdRate = 5644800;
    mono.bitsPerSample = 8;
    mono.blockSize = 256;

    harbell::fixtures::DsfSpec surround;
    surround.channels = 6;
    surround.channelType = 7;
    surround.dsdRate = 3072000;
    surround.blockSize = 64;
    surround.seconds = 0.001;
    surround.constantByte = 0x69;
    surround.metadataBytes = 40;

    auto reversed = harbell::fixtures::makeDsf (stereo);
    harbell::fixtures::reverseFirstChunkHeader (reversed);

    // The first four seeds cover the four combinations of the two bits: '\3' gives mode 1 at
    // 384000, '\2' gives mode 0 at 384000.
    return {
        seed ('\0', stereo),
        seed ('\1', stereo),
        seed ('\3', mono),
        seed ('\2', surround),
        std::string (1, '\1') + std::string (static_cast<const char*> (reversed.getData()), reversed.getSize()),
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
    if (size < 1)
        return 0;
    const int mode = data[0] & 1;
    const int maxRate = (data[0] & 2) != 0 ? 384000 : 48000;
    DsdAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader;
    // The stream is told not to copy, so it reads the fuzzer's own bytes; the reader must not
    // outlive this call. Failure and a null reader have to go together, or the check below traps.
    const CMirelError opened =
        format.openReader (new juce::MemoryInputStream (data + 1, size - 1, false), true, mode, maxRate, 6.0, reader);
    // A refusal always says why.
    if (opened.failed() != (reader == nullptr) || (opened.failed() && opened.getErrorMessage().isEmpty()))
        __builtin_trap();
    if (reader == nullptr)
        return 0;
    // Asking for 16 samples more than the file holds makes short files read past their end: 100
    // samples give 116 frames. The limit of 3000 bounds the work.
    const int frames = (int) std::min<juce::int64> (reader->lengthInSamples + 16, 3000);
    // The last read always asks for 64 samples, so the buffer needs that many even when frames is
    // smaller, such as 16 for an empty stream.
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, std::max (frames, 64));
    reader->read (&buffer, 0, frames, 0, true, true);
    // A seek backwards and one past the end.
    reader->read (&buffer, 0, std::max (frames / 2, 1), reader->lengthInSamples / 3, true, true);
    // This read crosses the end, and with fewer than 10 samples it starts before zero: a length of
    // 4 gives a start of -6.
    reader->read (&buffer, 0, 64, reader->lengthInSamples - 10, true, true);
    return 0;
}
