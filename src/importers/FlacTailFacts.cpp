/*
 * Compares the length a FLAC stream announces with the point its last bytes reach. The first 42
 * bytes are parsed into a StreamInfo, which then serves as the yardstick for the tail: the end of
 * the stream is loaded into memory and each 0xff byte in it is tried as the start of a frame
 * header. A candidate that passes the checks yields the sample position after its frame, and the
 * largest position wins.
 */
#include "importers/FlacTailFacts.h"

#include <vector>

namespace
{
struct StreamInfo
{
    int minBlock = 0, maxBlock = 0;
    int sampleRate = 0, channels = 0, bits = 0;
    juce::int64 totalSamples = 0;
};

// Plain bitwise CRC-8, high bit first, polynomial 0x07, starting from 0: the single byte 0x01
// gives 0x07.
std::uint8_t crc8 (const std::uint8_t* data, size_t size)
{
    std::uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (std::uint8_t) ((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

bool readStreamInfo (juce::InputStream& stream, StreamInfo& info)
{
    std::uint8_t head[42];
    stream.setPosition (0);
    if (stream.read (head, (int) sizeof (head)) != (int) sizeof (head) || std::memcmp (head, "fLaC", 4) != 0 ||
        (head[4] & 0x7f) != 0)
        return false;
    // Skips the 4-byte marker and the 4-byte block header, so s indexes the STREAMINFO body.
    const auto* s = head + 8;
    info.minBlock = (s[0] << 8) | s[1];
    info.maxBlock = (s[2] << 8) | s[3];
    // 20 bits over three bytes: 0A C4 4x gives 0xAC44, which is 44100.
    info.sampleRate = (s[10] << 12) | (s[11] << 4) | (s[12] >> 4);
    info.channels = ((s[12] >> 1) & 0x07) + 1;
    info.bits = (((s[12] & 0x01) << 4) | (s[13] >> 4)) + 1;
    info.totalSamples = ((juce::int64) (s[13] & 0x0f) << 32) | ((juce::int64) s[14] << 24) |
                        ((juce::int64) s[15] << 16) | ((juce::int64) s[16] << 8) | (juce::int64) s[17];
    // A total of 0 means the length is unknown in FLAC, so there is nothing to compare against.
    return info.totalSamples > 0 && info.minBlock >= 16 && info.maxBlock >= info.minBlock;
}

/** The first sample after the frame whose header starts at p (end: the end of the bytes read), or
    -1 when no whole, valid header agreeing with the stream starts there. */
juce::int64 frameEnd (const std::uint8_t* p, const std::uint8_t* end, const StreamInfo& info)
{
    // Six bytes cover the fixed fields and q[0] below; later reads check end themselves.
    if (end - p < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8)
        return -1;
    const bool variable = (p[1] & 0x01) != 0;
    const int blockCode = p[2] >> 4, rateCode = p[2] & 0x0f;
    const int channelCode = p[3] >> 4, bitsCode = (p[3] >> 1) & 0x07;
    if (blockCode == 0 || rateCode == 15 || channelCode > 10 || bitsCode == 3 || (p[3] & 0x01) != 0)
        return -1;
    // The coded number: UTF-8 style, up to 7 bytes (36 bits).
    const std::uint8_t* q = p + 4;
    int extra = 0;
    juce::int64 number = 0;
    if ((q[0] & 0x80) == 0)
        number = q[0];
    else
    {
        // The leading ones after the top bit count the continuation bytes: C4 80 has one, so 4
        // becomes (4 << 6) | 0 = 256.
        int lead = q[0], mask = 0x40;
        while ((lead & mask) != 0 && extra < 6)
        {
            ++extra;
            mask >>= 1;
        }
        if (extra == 0 || (lead & mask) != 0)
            return -1;
        number = lead & (mask - 1);
        for (int i = 1; i <= extra; ++i)
        {
            if (q + i >= end || (q[i] & 0xc0) != 0x80)
                return -1;
            number = (number << 6) | (q[i] & 0x3f);
        }
    }
    q += 1 + extra;
    int block = 0;
    if (blockCode == 1)
        block = 192;
    else if (blockCode <= 5)
        block = 576 << (blockCode - 2);
    else if (blockCode == 6)
    {
        if (q >= end)
            return -1;
        block = *q++ + 1;
    }
    else if (blockCode == 7)
    {
        if (q + 1 >= end)
            return -1;
        block = ((q[0] << 8) | q[1]) + 1;
        q += 2;
    }
    else
        block = 256 << (blockCode - 8);
    // The rate bytes are skipped without being compared, but the CRC still covers them.
    if (rateCode == 12)
        q += 1;
    else if (rateCode == 13 || rateCode == 14)
        q += 2;
    if (q >= end || crc8 (p, (size_t) (q - p)) != *q)
        return -1;
    // It must agree with the stream: its block within the stream's bounds (the last may be
    // shorter), its channels and sample size where the header names them.
    static const int kBits[] = { 0, 8, 12, 0, 16, 20, 24, 32 };
    // Codes 8 to 10 are the stereo modes that store a side channel, hence two channels.
    const int channels = channelCode <= 7 ? channelCode + 1 : 2;
    if (block > info.maxBlock || channels != info.channels || (bitsCode != 0 && kBits[bitsCode] != info.bits))
        return -1;
    // Fixed-size streams number frames, not samples: frame 100 at 4096 starts at 409600.
    const juce::int64 first = variable ? number : number * info.minBlock;
    if (first >= info.totalSamples)
        return -1;
    return first + block;
}
} // namespace

std::optional<FlacTailFacts> FlacTailFacts::read (juce::InputStream& stream)
{
    StreamInfo info;
    const auto size = stream.getTotalLength();
    if (size <= 0 || ! readStreamInfo (stream, info))
        return std::nullopt;
    // Starting no earlier than byte 42 keeps STREAMINFO itself out of the search.
    const auto from = juce::jmax ((juce::int64) 42, size - kTailBytes);
    std::vector<std::uint8_t> tail ((size_t) (size - from));
    if (! stream.setPosition (from) || stream.read (tail.data(), (int) tail.size()) != (int) tail.size())
        return std::nullopt;
    juce::int64 held = -1;
    const auto* end = tail.data() + tail.size();
    for (const auto* p = tail.data(); p + 6 <= end; ++p)
        if (p[0] == 0xff)
            held = juce::jmax (held, frameEnd (p, end, info));
    if (held < 0)
        return std::nullopt;
    FlacTailFacts facts;
    facts.announcedSamples = info.totalSamples;
    // A block can run past the announced total, so the result is capped there.
    facts.heldSamples = juce::jmin (held, info.totalSamples);
    return facts;
}
