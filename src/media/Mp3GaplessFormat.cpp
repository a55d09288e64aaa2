#include "Mp3GaplessFormat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace
{
/** Bytes read from the first frame: the largest layer III frame (MPEG-1, 320 kbit/s at 32 kHz,
    padded) has 1441 bytes, and the tag sits in its first 200. */
constexpr int kFrameBytes = 1441;

std::uint32_t bigEndian32 (const std::uint8_t* p)
{
    return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | p[3];
}

/** Serves a reader's samples from an offset on, for a shorter length. */
class TrimmedReader : public juce::AudioFormatReader
{
public:
    TrimmedReader (std::unique_ptr<juce::AudioFormatReader> inner, juce::int64 skip, juce::int64 length)
        : juce::AudioFormatReader (nullptr, inner->getFormatName()), m_inner (std::move (inner)), m_skip (skip)
    {
        sampleRate = m_inner->sampleRate;
        bitsPerSample = m_inner->bitsPerSample;
        usesFloatingPointData = m_inner->usesFloatingPointData;
        numChannels = m_inner->numChannels;
        metadataValues = m_inner->metadataValues;
        lengthInSamples = length;
    }

    bool readSamples (int* const* dest, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override
    {
        return m_inner->readSamples (dest, numDestChannels, startOffsetInDestBuffer, startSampleInFile + m_skip,
                                     numSamples);
    }

private:
    std::unique_ptr<juce::AudioFormatReader> m_inner;
    juce::int64 m_skip;
};
} // namespace

std::optional<Mp3EncoderGap> Mp3EncoderGap::parseFrame (const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < 4 || data[0] != 0xff || (data[1] & 0xe0) != 0xe0)
        return std::nullopt;
    const int version = (data[1] >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (data[1] >> 1) & 3;   // 1: layer III
    const int bitrateIndex = (data[2] >> 4) & 15;
    const int rateIndex = (data[2] >> 2) & 3;
    const bool padded = ((data[2] >> 1) & 1) != 0;
    const bool mono = ((data[3] >> 6) & 3) == 3;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;

    static constexpr std::array<int, 15> mpeg1Rates{ 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    static constexpr std::array<int, 15> mpeg2Rates{ 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    static constexpr std::array<int, 3> baseRates{ 44100, 48000, 32000 };
    const bool mpeg1 = version == 3;
    const int sampleRate = baseRates[(size_t) rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int kbits = (mpeg1 ? mpeg1Rates : mpeg2Rates)[(size_t) bitrateIndex];
    const int frameSize = (mpeg1 ? 144000 : 72000) * kbits / sampleRate + (padded ? 1 : 0);

    // The Xing/Info header follows the side information; a LAME tag follows the Xing header.
    const int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    std::size_t pos = 4 + (std::size_t) sideInfo;
    const std::size_t end = std::min (size, (std::size_t) frameSize);
    if (pos + 12 > end) // "Xing"/"Info", flags, frame count
        return std::nullopt;
    if (std::memcmp (data + pos, "Xing", 4) != 0 && std::memcmp (data + pos, "Info", 4) != 0)
        return std::nullopt;
    const std::uint32_t flags = bigEndian32 (data + pos + 4);
    pos += 8;
    if ((flags & 1) == 0)
        return std::nullopt;
    const std::uint32_t frames = bigEndian32 (data + pos);
    pos += 4;
    pos += (flags & 2) != 0 ? 4 : 0;   // stream bytes
    pos += (flags & 4) != 0 ? 100 : 0; // seek table
    pos += (flags & 8) != 0 ? 4 : 0;   // quality
    // The tag: 9 bytes of encoder name and version, 12 of levels and settings, then the 24 bits
    // of delay (12) and padding (12).
    if (pos + 24 > end)
        return std::nullopt;
    const std::uint8_t* tag = data + pos;
    if (std::memcmp (tag, "LAME", 4) != 0 && std::memcmp (tag, "Lavc", 4) != 0 && std::memcmp (tag, "Lavf", 4) != 0)
        return std::nullopt;
    if (frames == 0 || frames > 0x7fffffffu)
        return std::nullopt;

    Mp3EncoderGap gap;
    gap.encoderDelay = (tag[21] << 4) | (tag[22] >> 4);
    gap.padding = ((tag[22] & 0x0f) << 8) | tag[23];
    gap.frames = (juce::int64) frames;
    return gap;
}

std::optional<Mp3EncoderGap> Mp3EncoderGap::read (juce::InputStream& stream)
{
    // The MP3 reader's ID3v2 rule: "ID3", a revision byte other than 0xff, a size of four 7-bit
    // bytes, no footer.
    std::uint8_t id3[10];
    const juce::int64 start = stream.getPosition();
    if (stream.read (id3, 10) == 10 && std::memcmp (id3, "ID3", 3) == 0 && id3[4] != 0xff &&
        ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80) == 0)
    {
        const juce::int64 length = ((juce::int64) id3[6] << 21) | ((juce::int64) id3[7] << 14) |
                                   ((juce::int64) id3[8] << 7) | (juce::int64) id3[9];
        if (! stream.setPosition (start + 10 + length))
            return std::nullopt;
    }
    else if (! stream.setPosition (start))
        return std::nullopt;

    std::array<std::uint8_t, kFrameBytes> frame{};
    const int got = stream.read (frame.data(), kFrameBytes);
    if (got <= 0)
        return std::nullopt;
    return parseFrame (frame.data(), (std::size_t) got);
}

std::optional<Mp3EncoderGap::Trim> Mp3EncoderGap::trimFor (juce::int64 decodedLength) const
{
    // Only where the reader counted the frames the tag's header announces (so it took that frame
    // as the header, not as music), and only where some music is left to play.
    const juce::int64 decoded = frames * kSamplesPerFrame;
    Trim trim;
    trim.skip = (juce::int64) encoderDelay + kDecoderDelay;
    trim.length = decoded - encoderDelay - padding;
    if (decodedLength != decoded || trim.length <= 0 || trim.skip >= decoded)
        return std::nullopt;
    return trim;
}

juce::AudioFormatReader* GaplessMp3AudioFormat::createReaderFor (juce::InputStream* stream,
                                                                 bool deleteStreamIfOpeningFails)
{
    if (stream == nullptr)
        return nullptr;
    const juce::int64 start = stream->getPosition();
    const auto gap = Mp3EncoderGap::read (*stream);
    if (! stream->setPosition (start))
    {
        if (deleteStreamIfOpeningFails)
            delete stream;
        return nullptr;
    }
    std::unique_ptr<juce::AudioFormatReader> reader (
        juce::MP3AudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails));
    if (reader == nullptr || ! gap)
        return reader.release();

    const auto trim = gap ? gap->trimFor (reader->lengthInSamples) : std::nullopt;
    if (! trim)
        return reader.release();
    return new TrimmedReader (std::move (reader), trim->skip, trim->length);
}
