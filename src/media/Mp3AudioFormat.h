#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>

/** The encoder's delay and padding that an MP3 encoder records in its first frame (the LAME tag
    of a "Xing" or "Info" frame), in samples. */
struct Mp3EncoderGap
{
    bool found = false;
    int delay = 0;   // samples the encoder put before the music
    int padding = 0; // samples it put after the music to fill the last frame
};

/** Reads the encoder's gap from the first bytes of an MP3 file (an ID3v2 tag before the first
    frame is skipped); found is false when the file has no LAME tag. */
Mp3EncoderGap readMp3EncoderGap (juce::InputStream& stream);

/** MP3 as JUCE decodes it, with the encoder's delay and padding left out, as every other format
    has none: an album encoded from a CD plays without a gap between its tracks. A file without a
    LAME tag is read as JUCE reads it. The name stays "MP3 file". */
class Mp3AudioFormat : public juce::MP3AudioFormat
{
public:
    /** The delay of the decoder's own filter bank, in samples, before the first sample that the
        encoder was given (the same for every MP3 decoder of this kind). */
    static constexpr int kDecoderDelay = 529;

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
