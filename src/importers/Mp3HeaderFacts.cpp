#include "importers/Mp3HeaderFacts.h"

#include "media/Mp3GaplessFormat.h"

namespace
{
/** The bytes of a file from a start position, read once; positions are absolute. */
class Window
{
public:
    Window (juce::InputStream& stream, juce::int64 start, int size) : m_start (start)
    {
        // Not cleared first: only the bytes read are ever looked at (see holds).
        m_bytes.malloc ((size_t) juce::jmax (1, size));
        if (size > 0 && stream.setPosition (start))
            m_count = juce::jmax (0, stream.read (m_bytes.get(), size));
    }

    bool holds (juce::int64 position, int count) const
    {
        return position >= m_start && position + count <= m_start + m_count;
    }
    const juce::uint8* at (juce::int64 position) const { return m_bytes.get() + (position - m_start); }

private:
    juce::int64 m_start;
    juce::HeapBlock<juce::uint8> m_bytes;
    int m_count = 0;
};

constexpr int kUnknown = -2;
constexpr int kNotFound = -1;
constexpr int kVbrBytes = 194;
constexpr int kSearchLimit = 32768;

/** A frame header as the reader accepts it when searching (any layer: no frame decoded yet). */
bool isValidHeader (juce::uint32 header)
{
    const auto layer = (int) (4 - ((header >> 17) & 3));
    return (header & 0xffe00000) == 0xffe00000 && layer != 4 && ((header >> 12) & 15) != 15 &&
           ((header >> 10) & 3) != 3 && (header & 3) != 2;
}

/** The reader's frame search from a position: the offset of the first valid header, kNotFound
    when its search ends without one inside the file, kUnknown when the answer depends on bytes
    past the file's end or outside the window. */
int findFrameHeader (const Window& window, juce::int64 from, juce::int64 total)
{
    juce::uint32 header = 0;
    int offset = -3;
    for (juce::int64 position = from;; ++position, ++offset)
    {
        if (position > from + kSearchLimit)
            return kNotFound;
        if (position >= total || ! window.holds (position, 1))
            return kUnknown;
        header = (header << 8) | *window.at (position);
        if (offset >= 0 && isValidHeader (header))
            return offset;
    }
}

struct VbrFrame
{
    bool found = false;
    bool hasFrameCount = false;
    juce::uint32 frames = 0;
    juce::uint32 bytes = 0; // the stream's size, when the frame gives it
    int headerSize = 0;
};

/** The reader's Xing/Info check on the 194 bytes at a position (which need not be a frame);
    nothing when the reader's own figures would be undefined there (a sample rate index of 3). */
std::optional<VbrFrame> readVbrFrame (const juce::uint8* data)
{
    VbrFrame vbr;
    if (((data[1] >> 1) & 3) != 1)
        return vbr;
    const int type = (data[1] >> 3) & 1;
    const int sampleRateIndex = (data[2] >> 2) & 3;
    const int mode = (data[3] >> 6) & 3;
    static constexpr short bitRates[3][16] = {
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1 },
        { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1 },
        { 0, 8, 16, 24, 32, 40, 48, 56, 64, -1, -1, -1, -1, -1, -1, -1 },
    };
    static constexpr int sampleRates[3][4] = {
        { 22050, 24000, 16000, -1 },
        { 44100, 48000, 32000, -1 },
        { 11025, 12000, 8000, -1 },
    };
    const int bitrate = bitRates[type][(data[2] >> 4) & 15];
    const int sampleRate = (data[1] >> 4) == 0xe ? sampleRates[2][sampleRateIndex] : sampleRates[type][sampleRateIndex];
    data += type != 0 ? (mode != 3 ? (32 + 4) : (17 + 4)) : (mode != 3 ? (17 + 4) : (9 + 4));
    const bool tagged = (data[0] == 'X' && data[1] == 'i' && data[2] == 'n' && data[3] == 'g') ||
                        (data[0] == 'I' && data[1] == 'n' && data[2] == 'f' && data[3] == 'o');
    if (! tagged)
        return vbr;
    if (sampleRate <= 0)
        return std::nullopt;
    vbr.found = true;
    const auto flags = juce::ByteOrder::bigEndianInt (data + 4);
    vbr.hasFrameCount = (flags & 1) != 0;
    if (vbr.hasFrameCount)
        vbr.frames = juce::ByteOrder::bigEndianInt (data + 8);
    if ((flags & 2) != 0)
        vbr.bytes = juce::ByteOrder::bigEndianInt (data + (vbr.hasFrameCount ? 12 : 8));
    vbr.headerSize = ((type + 1) * 72000 * bitrate) / sampleRate;
    return vbr;
}

struct FrameHeader
{
    int sampleRate = 0;
    int numChannels = 0;
    int frameSize = 0;
};

/** The reader's header decoding; nothing for a free-format frame (bitrate index 0). */
std::optional<FrameHeader> decodeFrameHeader (juce::uint32 header)
{
    const bool mpeg25 = (header & (1u << 20)) == 0;
    const int lsf = mpeg25 ? 1 : ((header & (1u << 19)) ? 0 : 1);
    const int layer = (int) (4 - ((header >> 17) & 3));
    const int sampleRateIndex = (int) ((header >> 10) & 3) + (mpeg25 ? 6 : (lsf * 3));
    const int bitrateIndex = (int) ((header >> 12) & 15);
    const int padding = (int) ((header >> 9) & 1);
    const int mode = (int) ((header >> 6) & 3);
    if (bitrateIndex == 0)
        return std::nullopt;
    static constexpr int frequencies[] = { 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000 };
    static constexpr int frameSizes[2][3][16] = {
        { { 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 },
          { 0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 },
          { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 } },
        { { 0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 },
          { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 } }
    };
    FrameHeader frame;
    frame.sampleRate = frequencies[sampleRateIndex];
    frame.numChannels = mode == 3 ? 1 : 2;
    switch (layer)
    {
        case 1:
            frame.frameSize = (((frameSizes[lsf][0][bitrateIndex] * 12000) / frame.sampleRate + padding) * 4) - 4;
            break;
        case 2:
            frame.frameSize = (frameSizes[lsf][1][bitrateIndex] * 144000) / frame.sampleRate + (padding - 4);
            break;
        case 3:
            frame.frameSize = (frameSizes[lsf][2][bitrateIndex] * 144000) / (frame.sampleRate << lsf) + (padding - 4);
            break;
        default:
            return std::nullopt;
    }
    return frame;
}
} // namespace

namespace
{
/** The reader's ID3v2 skip: the header's size only (no footer), taken when plausible; -1 when the
    stream is too short to tell. */
juce::int64 audioStart (juce::InputStream& stream, juce::int64 total)
{
    if (total < 10)
        return -1;
    const Window head (stream, 0, 10);
    if (! head.holds (0, 10))
        return -1;
    const auto* b = head.at (0);
    if (b[0] == 'I' && b[1] == 'D' && b[2] == '3' && b[4] != 0xff && ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0)
        return 10 + (juce::int64) (((juce::uint32) b[6] << 21) | ((juce::uint32) b[7] << 14) |
                                   ((juce::uint32) b[8] << 7) | (juce::uint32) b[9]);
    return 0;
}

juce::uint32 headerAt (const juce::uint8* b)
{
    return ((juce::uint32) b[0] << 24) | ((juce::uint32) b[1] << 16) | ((juce::uint32) b[2] << 8) | (juce::uint32) b[3];
}
} // namespace

bool Mp3HeaderFacts::holdsFrameRun (juce::InputStream& stream, int frames)
{
    const auto total = stream.getTotalLength();
    const auto start = audioStart (stream, total);
    if (start < 0 || start >= total)
        return false;
    // The run may reach past the search distance by up to `frames` of the largest frames.
    const Window window (stream, start, kSearchLimit + frames * 4096 + 4);
    for (juce::int64 first = start; first <= start + kSearchLimit && window.holds (first, 4); ++first)
    {
        const auto header = headerAt (window.at (first));
        if (! isValidHeader (header))
            continue;
        const auto frame = decodeFrameHeader (header);
        if (! frame)
            continue;
        const auto kind = header & 0xfffe0c00; // sync, version, layer and sample rate
        juce::int64 at = first + frame->frameSize + 4;
        int run = 1;
        while (run < frames && window.holds (at, 4))
        {
            const auto next = headerAt (window.at (at));
            const auto nextFrame = isValidHeader (next) ? decodeFrameHeader (next) : std::nullopt;
            if (! nextFrame || (next & 0xfffe0c00) != kind)
                break;
            at += nextFrame->frameSize + 4;
            ++run;
        }
        // A run cut by the file's end (with at most an ID3v1 tag after it) is a short file's whole.
        if (run >= frames || (at >= total - 128 && at <= total))
            return true;
    }
    return false;
}

std::optional<Mp3HeaderFacts> Mp3HeaderFacts::read (juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();
    const auto start = audioStart (stream, total);
    if (start < 0 || start >= total)
        return std::nullopt;

    // The first frame, the VBR frame and the frame after it lie near the start in any real file.
    const Window window (stream, start, 8192);
    auto vbrAt = [&] (juce::int64 position) -> std::optional<VbrFrame>
    {
        if (position + kVbrBytes > total || ! window.holds (position, kVbrBytes))
            return std::nullopt;
        return readVbrFrame (window.at (position));
    };

    // First block: the search, then the VBR check at the search's start (not at the header found).
    auto offset = findFrameHeader (window, start, total);
    if (offset < 0)
        return std::nullopt;
    const auto firstVbr = vbrAt (start);
    if (! firstVbr)
        return std::nullopt;
    juce::int64 headerPosition = start + offset;
    juce::int64 numFrames = 0;
    if (firstVbr->found)
    {
        // The reader counts on the VBR frame's count (unset when the flag is missing) and moves by
        // the frame size it computes, then searches again from there.
        if (! firstVbr->hasFrameCount)
            return std::nullopt;
        numFrames = (int) firstVbr->frames;
        const juce::int64 next = start + juce::jmax (firstVbr->headerSize, 1);
        if (next >= total)
            return std::nullopt;
        offset = findFrameHeader (window, next, total);
        if (offset < 0)
            return std::nullopt;
        const auto secondVbr = vbrAt (next);
        if (! secondVbr || secondVbr->found)
            return std::nullopt;
        headerPosition = next + offset;
    }
    if (! window.holds (headerPosition, 4))
        return std::nullopt;
    const auto frame = decodeFrameHeader (juce::ByteOrder::bigEndianInt (window.at (headerPosition)));
    if (! frame)
        return std::nullopt;

    // The reader's length: the VBR count, else the bytes after the ID3v2 tag over the first frame's.
    if (numFrames <= 0)
    {
        const int bytesPerFrame = frame->frameSize + 4;
        if (bytesPerFrame <= 0)
            return std::nullopt;
        if (bytesPerFrame == 417 || bytesPerFrame == 418)
            numFrames = juce::roundToInt ((double) (total - start) / 417.95918);
        else
            numFrames = (total - start) / bytesPerFrame;
    }
    Mp3HeaderFacts facts;
    facts.sampleRate = frame->sampleRate;
    facts.numChannels = frame->numChannels;
    facts.lengthInSamples = numFrames * 1152;
    facts.announcedBytes = firstVbr->found ? (juce::int64) firstVbr->bytes : 0;
    facts.heldBytes = total - start;
    if (facts.lengthInSamples <= 0)
        return std::nullopt;
    // The player's MP3 format leaves out the encoder's delay and padding a LAME tag records.
    if (firstVbr->found)
    {
        const int tagBytes = (int) std::min<juce::int64> (1441, total - start);
        if (window.holds (start, tagBytes))
            if (const auto gap = Mp3EncoderGap::parseFrame (window.at (start), (size_t) tagBytes))
                if (const auto trim = gap->trimFor (facts.lengthInSamples))
                    facts.lengthInSamples = trim->length;
    }
    return facts;
}
