#include "Mp3AudioFormat.h"

#include <memory>

namespace
{
// Enough of the file to hold the first frame's header and its LAME tag.
constexpr int kFirstFrameBytes = 4 + 32 + 120 + 36;

bool isFrameHeader (const uint8_t* h)
{
    const int version = (h[1] >> 3) & 3; // 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1
    const int layer = (h[1] >> 1) & 3;   // 1 layer III
    const int bitrate = h[2] >> 4;
    const int rate = (h[2] >> 2) & 3;
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && version != 1 && layer == 1 && bitrate != 0 && bitrate != 15 &&
           rate != 3;
}
} // namespace

Mp3EncoderGap readMp3EncoderGap (juce::InputStream& stream)
{
    Mp3EncoderGap gap;
    uint8_t id3[10] = {};
    const auto start = stream.getPosition();
    if (stream.read (id3, 10) != 10)
        return gap;
    auto frameAt = start;
    if (id3[0] == 'I' && id3[1] == 'D' && id3[2] == '3')
    {
        // The tag's size: four bytes of seven bits each, after its ten-byte header (and a footer
        // of ten more when its flags say so).
        const int64_t size =
            ((int64_t) (id3[6] & 0x7F) << 21) | ((id3[7] & 0x7F) << 14) | ((id3[8] & 0x7F) << 7) | (id3[9] & 0x7F);
        frameAt = start + 10 + size + ((id3[5] & 0x10) != 0 ? 10 : 0);
    }
    uint8_t frame[kFirstFrameBytes] = {};
    if (! stream.setPosition (frameAt) || stream.read (frame, kFirstFrameBytes) != kFirstFrameBytes ||
        ! isFrameHeader (frame))
        return gap;
    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const bool mono = (frame[3] >> 6) == 3;
    const int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const uint8_t* tag = frame + 4 + sideInfo;
    const bool xing = tag[0] == 'X' && tag[1] == 'i' && tag[2] == 'n' && tag[3] == 'g';
    const bool info = tag[0] == 'I' && tag[1] == 'n' && tag[2] == 'f' && tag[3] == 'o';
    if (! xing && ! info)
        return gap;
    const uint32_t flags = ((uint32_t) tag[4] << 24) | ((uint32_t) tag[5] << 16) | ((uint32_t) tag[6] << 8) | tag[7];
    // The fields the flags announce: frames, bytes, table of contents, quality.
    const int fields = ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    const uint8_t* lame = tag + 8 + fields;
    if (lame + 24 > frame + kFirstFrameBytes)
        return gap;
    // An encoder's name of four letters ("LAME", "Lavc", "Lavf": libavcodec writes the same tag),
    // then at byte 21 twelve bits of delay and twelve of padding.
    for (int i = 0; i < 4; ++i)
        if (! juce::CharacterFunctions::isLetter ((char) lame[i]))
            return gap;
    gap.delay = (lame[21] << 4) | (lame[22] >> 4);
    gap.padding = ((lame[22] & 0x0F) << 8) | lame[23];
    gap.found = true;
    return gap;
}

juce::AudioFormatReader* Mp3AudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    if (stream == nullptr)
        return nullptr;
    const auto start = stream->getPosition();
    const Mp3EncoderGap gap = readMp3EncoderGap (*stream);
    if (! stream->setPosition (start))
    {
        if (deleteStreamIfOpeningFails)
            delete stream;
        return nullptr;
    }
    std::unique_ptr<juce::AudioFormatReader> reader (
        juce::MP3AudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails));
    if (reader == nullptr || ! gap.found)
        return reader.release();
    // The decoded frames hold the decoder's delay, the encoder's delay, the music and the padding;
    // what is left of the padding after the decoder's delay is silence at the end.
    const juce::int64 first = gap.delay + kDecoderDelay;
    const juce::int64 music = reader->lengthInSamples - gap.delay - gap.padding;
    if (music <= 0 || first + music > reader->lengthInSamples)
        return reader.release(); // a tag that does not fit the file: read it as it is
    auto metadata = reader->metadataValues;
    auto* trimmed = new juce::AudioSubsectionReader (reader.release(), first, music, true);
    trimmed->metadataValues = metadata;
    return trimmed;
}
