// libFuzzer target: the DSF header parser and the DSD reader (DoP and PCM) on arbitrary bytes.
#include "media/DsdAudioFormat.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the mode and the device's highest rate; the rest is the file.
    const int mode = data[0] & 1;
    const int maxRate = (data[0] & 2) != 0 ? 384000 : 48000;
    DsdAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader;
    const CMirelError opened =
        format.openReader (new juce::MemoryInputStream (data + 1, size - 1, false), true, mode, maxRate, 6.0, reader);
    // A refusal always says why.
    if (opened.failed() != (reader == nullptr) || (opened.failed() && opened.getErrorMessage().isEmpty()))
        __builtin_trap();
    if (reader == nullptr)
        return 0;
    const int frames = (int) std::min<juce::int64> (reader->lengthInSamples + 16, 3000);
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, std::max (frames, 64));
    reader->read (&buffer, 0, frames, 0, true, true);
    // A seek backwards and one past the end.
    reader->read (&buffer, 0, std::max (frames / 2, 1), reader->lengthInSamples / 3, true, true);
    reader->read (&buffer, 0, 64, reader->lengthInSamples - 10, true, true);
    return 0;
}
