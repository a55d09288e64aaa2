// libFuzzer target: the libFLAC-based reader on arbitrary bytes.
#include "FuzzSupport.h"

#include "media/WinFlacAudioFormat.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
/** A short FLAC stream of a few tones, written by JUCE's own encoder. */
std::string flacSeed (double rate, int channels, int bits, int frames)
{
    juce::MemoryBlock bytes;
    {
        juce::FlacAudioFormat format;
        // The writer lives in an inner scope because its destruction finishes the FLAC stream and
        // flushes it into bytes. Reading bytes earlier would give a truncated seed.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
            new juce::MemoryOutputStream (bytes, false), rate, (unsigned int) channels, bits, {}, 0));
        if (writer == nullptr)
            return {};
        juce::AudioBuffer<float> buffer (channels, frames);
        // Each channel gets its own multiple of the base tone, so the channels are not copies of
        // one another.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (c, i, (float) (0.5 * std::sin (0.05 * (c + 1) * i)));
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    }
    return std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (
        *argc, *argv,
        { flacSeed (44100.0, 2, 16, 2000), flacSeed (96000.0, 1, 24, 5000), flacSeed (8000.0, 6, 16, 300) });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    WinFlacAudioFormat format;
    // The stream refers to the fuzzer's bytes without copying them, which works because the reader
    // is destroyed before this call returns.
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, size, false), true));
    if (reader == nullptr || reader->numChannels == 0)
        return 0;
    // Up to 16 samples past the end are requested, so a 2000-sample stream is read for 2016
    // frames; 8192 is the upper limit.
    const int frames = (int) std::min<juce::int64> (reader->lengthInSamples + 16, 8192);
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, std::max (frames, 64));
    reader->read (&buffer, 0, frames, 0, true, true);
    reader->read (&buffer, 0, std::max (frames / 2, 1), reader->lengthInSamples / 2, true, true);
    // The start is clamped to 0 for streams under 10 samples. With 300 samples it starts at 290,
    // so 10 samples exist and 54 lie past the end. This read is why the buffer holds at least 64.
    reader->read (&buffer, 0, 64, std::max<juce::int64> (0, reader->lengthInSamples - 10), true, true);
    return 0;
}
