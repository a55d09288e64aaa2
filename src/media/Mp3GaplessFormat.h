#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstddef>
#include <cstdint>
#include <optional>

/** The silence an MP3 encoder adds around the music, as the LAME tag in the file's first frame (the
    Xing/Info frame) records it: the encoder's delay at the start, the padding at the end, and the
    stream's frame count from the Xing header. */
struct Mp3EncoderGap
{
    int encoderDelay = 0;
    int padding = 0;
    juce::int64 frames = 0;

    /** The layer III decoder's own delay, added to the encoder's at the start of the output. */
    static constexpr int kDecoderDelay = 529;
    static constexpr int kSamplesPerFrame = 1152;

    /** Reads the gap from bytes that start with an MPEG-1/2/2.5 layer III frame header. Answers only
        for a frame whose Xing/Info header holds a frame count and is followed, inside the frame, by
        a LAME tag (encoder name "LAME", "Lavc" or "Lavf"); any other bytes give no answer. */
    static std::optional<Mp3EncoderGap> parseFrame (const std::uint8_t* data, std::size_t size);

    /** The part of a decoder's output that is the music: from skip on, length samples. None when
        the decoder's length (decodedLength) is not the tag's frame count, or nothing is left. */
    struct Trim
    {
        juce::int64 skip = 0;
        juce::int64 length = 0;
    };
    std::optional<Trim> trimFor (juce::int64 decodedLength) const;

    /** Skips an ID3v2 tag at the stream's position the way the MP3 reader does, then parses the
        frame that follows it. Leaves the stream wherever the read ended. */
    static std::optional<Mp3EncoderGap> read (juce::InputStream& stream);
};

/** The MP3 format as registered: JUCE's decoder, with the encoder's delay and padding (and the
    decoder's delay) left out of the track wherever a LAME tag records them, so that tracks joined
    gaplessly play without a gap. Files without the tag open as JUCE's reader gives them. */
class GaplessMp3AudioFormat : public juce::MP3AudioFormat
{
public:
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;
};
