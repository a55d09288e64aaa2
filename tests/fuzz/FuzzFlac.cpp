// libFuzzer target: the libFLAC-based reader on arbitrary bytes.
#include "media/WinFlacAudioFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    WinFlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, size, false), true));
    if (reader == nullptr || reader->numChannels == 0)
        return 0;
    const int frames = (int) std::min<juce::int64> (reader->lengthInSamples + 16, 8192);
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, std::max (frames, 64));
    reader->read (&buffer, 0, frames, 0, true, true);
    reader->read (&buffer, 0, std::max (frames / 2, 1), reader->lengthInSamples / 2, true, true);
    reader->read (&buffer, 0, 64, std::max<juce::int64> (0, reader->lengthInSamples - 10), true, true);
    return 0;
}
