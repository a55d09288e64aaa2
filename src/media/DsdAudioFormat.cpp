/*
 * Recognises DSF files, turns their one-bit audio into float frames, and writes raw integer
 * frames. A reader runs parseDsfHeader first and relies on the limits checked there for its
 * divisions, buffer sizes and per-channel arrays; it then settles once, in its constructor,
 * between DoP and PCM. Both paths fetch file bytes through channelBytes, which keeps one run of
 * block groups in memory for all channels. DoP computes each frame from its position alone, while
 * PCM goes through a decimator whose state carries over from one read to the next, so a jump has
 * to pass through repositionPcm. Reads change the stream position, the block cache and the
 * decimator without a lock, so calls on one reader must not overlap.
 */
#include "DsdAudioFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{
// Bounds the header scan: a stream made of a long run of tiny chunks ends in an error rather than
// a scan of the whole file.
constexpr int kMaxChunks = 64;

// A short read counts as failure, so a value is never built from a half-filled buffer. The two
// integer readers below leave their output untouched in that case.
bool readExact (juce::InputStream& s, void* dst, int n)
{
    return s.read (dst, n) == n;
}

bool readU32 (juce::InputStream& s, juce::uint32& v)
{
    juce::uint8 b[4];
    if (! readExact (s, b, 4))
        return false;
    v = juce::ByteOrder::littleEndianInt (b);
    return true;
}

bool readU64 (juce::InputStream& s, juce::uint64& v)
{
    juce::uint8 b[8];
    if (! readExact (s, b, 8))
        return false;
    v = juce::ByteOrder::littleEndianInt64 (b);
    return true;
}

// Accepts two base rates times 1, 2, 4 or 8, for example 2822400 x 4 = 11289600. The highest is
// 24576000, so an accepted rate fits an int, and every accepted rate divides evenly by 64, which
// presentedRate needs for exact results.
bool isKnownDsdRate (juce::int64 rate)
{
    for (juce::int64 base : { 2822400LL, 3072000LL })
        for (juce::int64 k : { 1LL, 2LL, 4LL, 8LL })
            if (rate == base * k)
                return true;
    return false;
}

// Gives 0 for a type outside 1 to 7, and parseDsfHeader uses it just to tell known types from
// unknown ones. The reader's channel count comes from the separate channelNum field.
int channelsForType (int type)
{
    static const int table[] = { 0, 1, 2, 3, 4, 4, 5, 6 };
    return (type >= 1 && type <= 7) ? table[type] : 0;
}
} // namespace

CMirelError parseDsfHeader (juce::InputStream& stream, DsfHeaderInfo& info)
{
    // Clears what an earlier parse left. On failure some fields may already be set, such as
    // isDsdiff or dataStart, so info describes a file only when the result is a success.
    info = DsfHeaderInfo();
    // JUCE streams of unknown length report a negative total. The comparisons with the file size
    // are then skipped, and a truncated header shows up as a short read instead.
    const juce::int64 streamLength = stream.getTotalLength();
    if (! stream.setPosition (0))
        return CMirelError::fail ("cannot read the stream");
    char id[4];
    juce::uint8 sizeBytes[8];
    if (! readExact (stream, id, 4))
        return CMirelError::fail ("file too short for a DSD header");
    // Tested before the size field is read, so that even a file cut off after its identifier gets
    // the message about conversion.
    if (std::memcmp (id, "FRM8", 4) == 0 || std::memcmp (id, "8MRF", 4) == 0)
    {
        info.isDsdiff = true;
        return CMirelError::fail ("DSDIFF (.dff) files are not supported; convert the file to DSF");
    }
    if (! readExact (stream, sizeBytes, 8))
        return CMirelError::fail ("file too short for a DSD header");
    juce::uint64 firstSize = 0;
    if (std::memcmp (id, " DSD", 4) == 0)
    {
        info.nativeByteOrder = false;
        firstSize = juce::ByteOrder::bigEndianInt64 (sizeBytes);
    }
    else if (std::memcmp (id, "DSD ", 4) == 0)
        firstSize = juce::ByteOrder::littleEndianInt64 (sizeBytes);
    else
        return CMirelError::fail ("not a DSF file");

    juce::uint64 totalSize = 0, metadataPos = 0;
    if (! readU64 (stream, totalSize) || ! readU64 (stream, metadataPos))
        return CMirelError::fail ("truncated DSD chunk");
    juce::ignoreUnused (totalSize, metadataPos);
    // 28 bytes are the identifier (4), this size (8), the total size (8) and the metadata position
    // (8). The scan below starts at firstSize, so a smaller value would make it read inside this
    // chunk.
    if (firstSize < 28 || (streamLength >= 0 && firstSize > (juce::uint64) streamLength))
        return CMirelError::fail ("DSD chunk size " + juce::String ((juce::int64) firstSize) +
                                  " does not fit the file");

    bool haveFmt = false, haveData = false;
    juce::uint32 formatVersion = 0, formatId = 0, channelType = 0, channelNum = 0, rate = 0, bits = 0, blockSize = 0;
    juce::uint64 sampleCount = 0;
    juce::uint64 pos = firstSize;
    // Walks from chunk to chunk by size until both wanted chunks are found, in either order; other
    // chunks are stepped over. Leaving the loop early is not an error in itself: the haveFmt and
    // haveData checks after it report what was not found. Field values are judged after the loop
    // too, because fmt may follow data.
    for (int chunk = 0; chunk < kMaxChunks && ! (haveFmt && haveData); ++chunk)
    {
        if (streamLength >= 0 && pos + 12 > (juce::uint64) streamLength)
            break;
        if (! stream.setPosition ((juce::int64) pos))
            break;
        char cid[4];
        juce::uint64 size = 0;
        if (! readExact (stream, cid, 4) || ! readU64 (stream, size))
            break;
        // A size includes the 12-byte chunk header. Anything smaller would let pos stand still or
        // land inside the header, and would make size - 12 wrap around for a data chunk.
        if (size < 12)
            return CMirelError::fail ("chunk '" + juce::String (cid, 4) + "' is smaller than its header");
        // The size is compared with the length on its own first. With both pos and size no larger
        // than a signed 64-bit length, the unsigned sum pos + size cannot wrap and pass by
        // mistake.
        const bool fits =
            streamLength < 0 || (size <= (juce::uint64) streamLength && pos + size <= (juce::uint64) streamLength);
        if (std::memcmp (cid, "fmt ", 4) == 0)
        {
            // The 12-byte header plus the 40 bytes read below: seven 32-bit fields before and
            // after the sample count, one reserved field, and the 64-bit count itself.
            if (size < 52 || ! fits)
                return CMirelError::fail ("bad fmt chunk size");
            juce::uint32 reserved = 0;
            if (! readU32 (stream, formatVersion) || ! readU32 (stream, formatId) || ! readU32 (stream, channelType) ||
                ! readU32 (stream, channelNum) || ! readU32 (stream, rate) || ! readU32 (stream, bits) ||
                ! readU64 (stream, sampleCount) || ! readU32 (stream, blockSize) || ! readU32 (stream, reserved))
                return CMirelError::fail ("truncated fmt chunk");
            haveFmt = true;
        }
        else if (std::memcmp (cid, "data", 4) == 0)
        {
            if (! fits)
                return CMirelError::fail ("data chunk of " + juce::String ((juce::int64) size) +
                                          " bytes is larger than the file (" + juce::String (streamLength) + " bytes)");
            info.dataStart = (juce::int64) pos + 12;
            info.dataBytes = (juce::int64) (size - 12);
            haveData = true;
        }
        else if (! fits)
            break;
        pos += size; // size >= 12: the parse always moves forward
    }

    if (! haveFmt)
        return CMirelError::fail ("no fmt chunk");
    if (! haveData)
        return CMirelError::fail ("no data chunk");
    if (formatId != 0)
        return CMirelError::fail ("unsupported DSF format id " + juce::String ((int) formatId));
    if (channelsForType ((int) channelType) == 0)
        return CMirelError::fail ("unknown DSF channel type " + juce::String ((int) channelType));
    // kDsdMaxChannels is also the length of the per-channel arrays in the reader, which are
    // indexed by channel without another check.
    if (channelNum < 1 || channelNum > (juce::uint32) kDsdMaxChannels)
        return CMirelError::fail ("unsupported channel count " + juce::String ((juce::int64) channelNum));
    if (! isKnownDsdRate (rate))
        return CMirelError::fail ("unsupported DSD sampling frequency " + juce::String ((juce::int64) rate));
    if (bits != 1 && bits != 8)
        return CMirelError::fail ("unsupported DSF bits per sample " + juce::String ((juce::int64) bits));
    // A block size of at least 1 keeps the divisions by groupBytes here and by the block size in
    // the reader valid; the upper limit bounds the reader's buffer, which holds at least one block
    // per channel.
    if (blockSize < 1 || blockSize > (1u << 20))
        return CMirelError::fail ("unsupported DSF block size " + juce::String ((juce::int64) blockSize));
    const juce::uint64 groupBytes = (juce::uint64) blockSize * channelNum;
    // Only whole groups count, a group being one block of every channel. With 4096-byte blocks, 2
    // channels and 20480 data bytes, 20480 / 8192 gives 2 groups, so each channel has 8192 bytes
    // or 65536 samples, and the last 4096 bytes are ignored.
    const juce::uint64 perChannelBytes = ((juce::uint64) info.dataBytes / groupBytes) * blockSize;
    if (sampleCount == 0)
        return CMirelError::fail ("the file holds no samples");
    if ((sampleCount + 7) / 8 > perChannelBytes)
        return CMirelError::fail ("sample count " + juce::String ((juce::int64) sampleCount) +
                                  " is larger than the data chunk holds");
    info.channelType = (int) channelType;
    info.channels = (int) channelNum;
    info.dsdSampleRate = (int) rate;
    info.bitsPerSample = (int) bits;
    info.sampleCount = (juce::int64) sampleCount;
    info.blockSizePerChannel = (int) blockSize;
    std::fprintf (stderr, "Open DSD: dsd_sample_bytes %lld %lld %lld \n", (long long) info.dataBytes,
                  (long long) info.dataStart, (long long) info.sampleCount);
    return CMirelError::success();
}

//==============================================================================
DsdAudioFormat::DsdAudioFormat() : juce::AudioFormat ("DSD file", juce::StringArray (".dsf", ".dff")) {}
DsdAudioFormat::~DsdAudioFormat() = default;

juce::Array<int> DsdAudioFormat::getPossibleSampleRates()
{
    return { 2822400, 5644800 };
}
// createWriterFor accepts exactly these depths, and DsdAudioFormatWriter::write packs them as 3, 4
// or 8 bytes. A depth added here needs its own case there, since the last branch takes every other
// width as 64 bits.
juce::Array<int> DsdAudioFormat::getPossibleBitDepths()
{
    return { 24, 32, 64 };
}

// For 2822400 Hz in mode 1, a device limit of 192000 gives DoP at 176400. A limit of 96000 is
// below 176400 and gives PCM at 88200, and a limit of 48000 gives PCM at 44100.
int DsdAudioFormat::presentedRate (int dsdSampleRate, int dsdMode, int maxDeviceRate, bool& useDoP)
{
    const int dopRate = dsdSampleRate / 16;
    useDoP = dsdMode != 0 && dsdMode != 3 && dopRate > 0 && maxDeviceRate >= dopRate;
    if (useDoP)
        return dopRate;
    return maxDeviceRate < 88200 ? dsdSampleRate / 64 : dsdSampleRate / 32;
}

juce::AudioFormatReader* DsdAudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails)
{
    return createReaderFor (stream, deleteStreamIfOpeningFails, 0, 96000, 6.0);
}

// The reason for a refusal is dropped here and the caller sees just a null pointer; openReader is
// the call that reports it. The caller owns the returned reader.
juce::AudioFormatReader* DsdAudioFormat::createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails,
                                                          int dsdMode, int maxDeviceRate, double gainDb)
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    openReader (stream, deleteStreamIfOpeningFails, dsdMode, maxDeviceRate, gainDb, reader);
    return reader.release();
}

CMirelError DsdAudioFormat::openReader (juce::InputStream* stream, bool deleteStreamIfOpeningFails, int dsdMode,
                                        int maxDeviceRate, double gainDb,
                                        std::unique_ptr<juce::AudioFormatReader>& reader)
{
    reader.reset();
    // Checked before a reader is built, because its constructor dereferences the stream to parse
    // the header.
    if (stream == nullptr)
        return CMirelError::fail ("no stream");
    auto dsd = std::make_unique<DsdAudioFormatReader> (stream, dsdMode, maxDeviceRate, gainDb);
    if (dsd->isValid())
    {
        reader = std::move (dsd);
        return CMirelError::success();
    }
    // A JUCE reader deletes its input stream when destroyed, and dsd is destroyed on return.
    // Detaching the stream leaves it alive for a caller that asked to keep it.
    if (! deleteStreamIfOpeningFails)
        dsd->input = nullptr;
    return dsd->getError();
}

juce::MemoryMappedAudioFormatReader* DsdAudioFormat::createMemoryMappedReader (const juce::File& file)
{
    return createMemoryMappedReader (file.createInputStream().release());
}

juce::MemoryMappedAudioFormatReader* DsdAudioFormat::createMemoryMappedReader (juce::FileInputStream* stream)
{
    if (stream == nullptr)
        return nullptr;
    // The path is taken from the stream because the mapped reader opens the file by itself. The
    // stream now belongs to details, a local object, and is deleted with it on every return below.
    const auto file = stream->getFile();
    // A reader without settings parses the header and gives the rate, channels and length.
    DsdAudioFormatReader details (stream, 0, 96000, 6.0);
    if (! details.isValid() || details.lengthInSamples <= 0)
        return nullptr;
    // With a device limit of 96000 the settings above give PCM at the DSD rate / 32, so one frame
    // stands for 32 bits, or 4 bytes, per channel. That matches the frame size passed here: 8
    // bytes for stereo.
    const auto& header = details.getHeader();
    return new MemoryMappedDsdReader (file, details, header.dataStart, header.dataBytes, (int) details.numChannels * 4,
                                      header.nativeByteOrder);
}

juce::AudioFormatWriter* DsdAudioFormat::createWriterFor (juce::OutputStream* stream, double sampleRate,
                                                          unsigned int numChannels, int bitsPerSample,
                                                          const juce::StringPairArray&, int)
{
    // A refusal happens before a writer exists, so the stream stays with the caller. Once a writer
    // is returned, it owns the stream, as JUCE writers do.
    if (stream == nullptr || numChannels == 0 || ! getPossibleBitDepths().contains (bitsPerSample))
        return nullptr;
    return new DsdAudioFormatWriter (stream, sampleRate, numChannels, (unsigned int) bitsPerSample);
}

//==============================================================================
MemoryMappedDsdReader::MemoryMappedDsdReader (const juce::File& file, const juce::AudioFormatReader& details,
                                              juce::int64 dataStart, juce::int64 dataLength, int bytesPerFrame,
                                              bool nativeByteOrder)
    : juce::MemoryMappedAudioFormatReader (file, details, dataStart, dataLength, bytesPerFrame),
      m_nativeByteOrder (nativeByteOrder)
{
}

bool MemoryMappedDsdReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                         juce::int64 startSampleInFile, int numSamples)
{
    // Zeroes the part of the request past the end and shortens numSamples to match, so the range
    // test below sees just frames that exist.
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                       numSamples, lengthInSamples);
    if (numSamples <= 0)
        return true;
    if (map == nullptr || ! mappedSection.contains ({ startSampleInFile, startSampleInFile + numSamples }))
        return false; // the caller maps the section first
    const int channels = juce::jmin (numDestChannels, (int) numChannels);
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* dest = destChannels[ch];
        if (dest == nullptr)
            continue;
        for (int i = 0; i < numSamples; ++i)
        {
            const auto* bytes = static_cast<const char*> (sampleToPointer (startSampleInFile + i)) + 4 * ch;
            const auto word =
                m_nativeByteOrder ? juce::ByteOrder::littleEndianInt (bytes) : juce::ByteOrder::bigEndianInt (bytes);
            dest[startOffsetInDestBuffer + i] = (int) word; // the float's bits, as readers of float data hand them
        }
    }
    return true;
}

//==============================================================================
DsdAudioFormatWriter::DsdAudioFormatWriter (juce::OutputStream* stream, double sampleRate, unsigned int numChannels,
                                            unsigned int bitsPerSample)
    : juce::AudioFormatWriter (stream, "DSD file", sampleRate, numChannels, bitsPerSample)
{
}

bool DsdAudioFormatWriter::write (const int** samplesToWrite, int numSamples)
{
    if (m_failed || numSamples < 0 || samplesToWrite == nullptr)
        return false;
    const int width = (int) bitsPerSample / 8;
    const auto bytes = (juce::int64) numSamples * (juce::int64) numChannels * width;
    // Tested before anything is written, so a block that would cross the limit is refused whole.
    // The failure is remembered, and a later, smaller block cannot slip in after the gap.
    if (m_bytesWritten + bytes > kMaxBytes)
    {
        m_failed = true;
        return false;
    }
    m_scratch.ensureSize ((size_t) bytes);
    auto* out = static_cast<juce::uint8*> (m_scratch.getData());
    // The channel array ends at its first null entry; channels past it are written as zeros.
    int given = 0;
    while (given < (int) numChannels && samplesToWrite[given] != nullptr)
        ++given;
    for (int i = 0; i < numSamples; ++i)
        for (int ch = 0; ch < (int) numChannels; ++ch)
        {
            const juce::int32 value = ch < given ? samplesToWrite[ch][i] : 0;
            // The sample goes through an unsigned type so that its sign does not spread into the
            // upper bits. For 0x12345678 the bytes written are 56 34 12 at 24 bits, 78 56 34 12 at
            // 32 bits, and four zero bytes followed by 78 56 34 12 at 64 bits.
            juce::uint64 word = 0;
            if (width == 3)
                word = (juce::uint64) (juce::uint32) value >> 8;
            else if (width == 4)
                word = (juce::uint32) value;
            else
                word = (juce::uint64) (juce::uint32) value << 32;
            for (int b = 0; b < width; ++b)
                *out++ = (juce::uint8) (word >> (8 * b));
        }
    if (! output->write (m_scratch.getData(), (size_t) bytes))
    {
        m_failed = true;
        return false;
    }
    m_bytesWritten += bytes;
    return true;
}

//==============================================================================
DsdAudioFormatReader::DsdAudioFormatReader (juce::InputStream* stream, int dsdMode, int maxDeviceRate, double gainDb)
    : juce::AudioFormatReader (stream, "DSD file"), m_maxDeviceRate (maxDeviceRate), m_dsdGainDb (gainDb)
{
    // Samples are floats stored in the int buffers that JUCE passes. The flag tells callers to
    // take the bits as float, and both read paths cast the destination pointers accordingly.
    bitsPerSample = 32;
    usesFloatingPointData = true;
    m_error = parseDsfHeader (*input, m_header);
    // Leaves sampleRate and numChannels at zero, which is what isValid tests. They are set at the
    // very end of this constructor, so the decimator failure below is reported the same way.
    if (m_error.failed())
        return;

    m_dsdSampleRate = m_header.dsdSampleRate;
    const int rate = DsdAudioFormat::presentedRate (m_dsdSampleRate, dsdMode, maxDeviceRate, m_useDoP);
    m_channelBytesWithData = (m_header.sampleCount + 7) / 8;
    const int channels = m_header.channels;
    const auto bs = (size_t) m_header.blockSizePerChannel;

    // With 4096-byte blocks and 2 channels a group is 8192 bytes, so 8 groups are read at once. A
    // group larger than 64 KB makes the division 0, and the maximum raises it to one.
    m_groupsPerRead = (int) std::max<size_t> (1, 65536 / (bs * (size_t) channels));
    m_block.calloc (bs * (size_t) channels * (size_t) m_groupsPerRead);
    m_silence.malloc (kDsdBlockBytes);
    // 0x55 has as many ones as zeros, which is a zero level in one-bit audio; zero bytes would be
    // a full-scale offset instead.
    std::memset (m_silence.get(), 0x55, kDsdBlockBytes);

    if (m_useDoP)
        lengthInSamples = m_header.sampleCount / 16;
    else
    {
        // For 2822400 Hz presented at 88200 Hz this is 2822400 / 8 / 88200 = 4 bytes per channel
        // and frame. The length below then comes to sampleCount / 32, and a remainder too short
        // for a frame is dropped.
        m_bytesPerOutput = m_dsdSampleRate / 8 / rate;
        m_decimator = std::make_unique<DsdPcmState>();
        m_latency = dsd_pcm_create ((float) m_dsdSampleRate, 1, m_header.bitsPerSample == 1 ? 1 : 0, (float) rate, 1,
                                    (float) gainDb, channels, m_decimator.get());
        if (m_latency < 0)
        {
            m_error = CMirelError::fail ("cannot decimate " + juce::String (m_dsdSampleRate) + " Hz to " +
                                         juce::String (rate) + " Hz");
            return;
        }
        lengthInSamples = m_header.sampleCount / (8 * m_bytesPerOutput);
        // The decimator's first m_latency outputs come before frame 0. With this set, and
        // m_nextFrame and the feed positions at 0, a first read from frame 0 needs no
        // repositioning.
        m_discard = m_latency;
    }
    m_bytesPerFrame = channels * 4;
    numChannels = (unsigned int) channels;
    sampleRate = rate;
}

DsdAudioFormatReader::~DsdAudioFormatReader()
{
    if (m_decimator != nullptr)
        dsd_pcm_free (m_decimator.get());
}

// Returns a pointer to the wanted byte and, in available, how many bytes of the same channel
// follow without a break, at least one. The pointer leads into a shared buffer that a later call
// may refill, so its bytes must be used before the next call.
const juce::uint8* DsdAudioFormatReader::channelBytes (int channel, juce::int64 byteIndex, int& available)
{
    // Lets the caller keep feeding past the end: the decimator needs m_latency further outputs'
    // worth of input before it delivers the file's last frames.
    if (byteIndex >= m_channelBytesWithData)
    {
        available = kDsdBlockBytes;
        return m_silence.get();
    }
    const juce::int64 bs = m_header.blockSizePerChannel;
    const juce::int64 block = byteIndex / bs;
    const int channels = m_header.channels;
    const size_t groupBytes = (size_t) bs * (size_t) channels;
    // The initial state, first block -1 with a count of 0, fails the second test for every block,
    // so the first call always reads.
    if (block < m_cachedBlock || block >= m_cachedBlock + m_cachedBlocks)
    {
        // Several groups per read, as far as the groups that hold samples go: one system call
        // per group cost about as much as copying its bytes.
        const juce::int64 groupsWithData = (m_channelBytesWithData + bs - 1) / bs;
        const int groups = (int) std::min<juce::int64> (m_groupsPerRead, groupsWithData - block);
        const size_t wanted = groupBytes * (size_t) groups;
        int got = 0;
        if (input->setPosition (m_header.dataStart + block * bs * channels))
            got = std::max (0, input->read (m_block.get(), (int) wanted));
        // A failed seek or a short read becomes silence and is not reported. The groups are then
        // marked as cached, so the read is not tried again while they stay in the buffer.
        if ((size_t) got < wanted)
            std::memset (m_block.get() + got, 0x55, wanted - (size_t) got);
        m_cachedBlock = block;
        m_cachedBlocks = groups;
    }
    const juce::int64 inBlock = byteIndex - block * bs;
    available = (int) std::min (bs - inBlock, m_channelBytesWithData - byteIndex);
    // Example with 4096-byte blocks, 2 channels and the cache starting at block 0: byte 10000 of
    // channel 1 is in block 2 at offset 1808, so its place is 2 x 8192 + 4096 + 1808 = 22288.
    return m_block.get() + (size_t) (block - m_cachedBlock) * groupBytes + (size_t) channel * (size_t) bs +
           (size_t) inBlock;
}

bool DsdAudioFormatReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                        juce::int64 startSampleInFile, int numSamples)
{
    clearSamplesBeyondAvailableLength (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                       numSamples, lengthInSamples);
    if (numSamples <= 0 || startSampleInFile < 0)
        return true;
    return m_useDoP ? readDoP (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples)
                    : readPcm (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
}

// Keeps no position between calls: frame f takes bytes 2f and 2f + 1 of each channel, so a seek
// needs no preparation.
bool DsdAudioFormatReader::readDoP (int* const* dest, int numDest, int offset, juce::int64 start, int count)
{
    const bool lsbFirst = m_header.bitsPerSample == 1;
    for (int c = 0; c < std::min (numDest, m_header.channels); ++c)
    {
        if (dest[c] == nullptr)
            continue;
        auto* out = reinterpret_cast<float*> (dest[c]) + offset;
        for (int i = 0; i < count; ++i)
        {
            const juce::int64 frame = start + i;
            juce::uint8 pair[2];
            for (int k = 0; k < 2; ++k)
            {
                int avail = 0;
                const juce::uint8 b = *channelBytes (c, frame * 2 + k, avail);
                // DoP carries the earliest bit in the highest position, so bytes stored with the
                // earliest bit lowest are reversed.
                pair[k] = lsbFirst ? dsd_reverse_bits (b) : b;
            }
            // The marker alternates with the frame's position in the file, so it continues
            // across reads; the 24-bit word sits left-justified in 32 bits, exact as a float.
            const juce::uint32 marker = (frame & 1) == 0 ? 0x05000000u : 0xFA000000u;
            // Bytes 0x55 0x55 give 0x05555500 in an even frame and 0xFA555500, a negative number,
            // in an odd one. Any gain or resampling applied afterwards would destroy the markers
            // and the bits.
            const auto word = (juce::int32) (marker | ((juce::uint32) pair[0] << 16) | ((juce::uint32) pair[1] << 8));
            out[i] = (float) ((double) word / 2147483648.0);
        }
    }
    return true;
}

// Gives the decimator input without taking output, which stays queued for readPcm to collect. A
// file block can be far longer than kDsdBlockBytes, so one call passes on a part of it and the
// feed position remembers where to go on.
void DsdAudioFormatReader::feedChannel (int channel)
{
    int avail = 0;
    const juce::uint8* p = channelBytes (channel, m_feedPos[channel], avail);
    const int n = std::min (avail, kDsdBlockBytes);
    dsd_pcm_translate (m_decimator.get(), p, n, channel, nullptr, 0);
    m_feedPos[channel] += n;
}

void DsdAudioFormatReader::repositionPcm (juce::int64 frame)
{
    // Every stage is FIR, so starting a run-up of at least the filters' span early, on an output
    // boundary, gives exactly the samples a decode from the start would give.
    const juce::int64 target = frame + m_latency;
    const juce::int64 runUp = 2 * (juce::int64) m_latency + 64;
    const juce::int64 first = std::max<juce::int64> (0, target - runUp);
    dsd_pcm_reset (m_decimator.get());
    for (int c = 0; c < m_header.channels; ++c)
        m_feedPos[c] = first * m_bytesPerOutput;
    m_discard = target - first;
    m_nextFrame = frame;
}

bool DsdAudioFormatReader::readPcm (int* const* dest, int numDest, int offset, juce::int64 start, int count)
{
    // Consecutive reads go on with the queued output and filter state; any other start, even one
    // frame off, costs a reset and a run-up.
    if (start != m_nextFrame)
        repositionPcm (start);
    if (m_scratchSize < count)
    {
        m_scratch.malloc ((size_t) std::max (count, 4096));
        m_scratchSize = std::max (count, 4096);
    }
    // The channels step through the file together, a block at a time, so that each group of
    // blocks (every channel's block) is read from the stream once.
    const int channels = m_header.channels;
    juce::int64 discard[kDsdMaxChannels];
    int produced[kDsdMaxChannels];
    for (int c = 0; c < channels; ++c)
    {
        discard[c] = m_discard;
        produced[c] = 0;
    }
    for (bool busy = true; busy;)
    {
        busy = false;
        for (int c = 0; c < channels; ++c)
        {
            // A channel is finished once its run-up is dropped and its frames are delivered. The
            // loop goes on until a full pass finds every channel finished.
            if (discard[c] == 0 && produced[c] >= count)
                continue;
            busy = true;
            if (dsd_pcm_queued (m_decimator.get(), c) == 0)
                feedChannel (c);
            const int queued = dsd_pcm_queued (m_decimator.get(), c);
            // Run-up output goes to the scratch buffer, in several rounds if it is longer than the
            // buffer or the queue. Nothing reaches the destination until this count is 0.
            if (discard[c] > 0)
            {
                const int n =
                    (int) std::min<juce::int64> ({ discard[c], (juce::int64) m_scratchSize, (juce::int64) queued });
                discard[c] -= dsd_pcm_translate (m_decimator.get(), nullptr, 0, c, m_scratch.get(), n);
                continue;
            }
            const int want = std::min (count - produced[c], queued);
            // A channel without a destination is still decimated, into scratch. All channels share
            // m_nextFrame, so one left behind would be out of step in the next read.
            float* out = (c < numDest && dest[c] != nullptr) ? reinterpret_cast<float*> (dest[c]) + offset : nullptr;
            if (out != nullptr)
                produced[c] += dsd_pcm_translate (m_decimator.get(), nullptr, 0, c, out + produced[c], want);
            else
                produced[c] += dsd_pcm_translate (m_decimator.get(), nullptr, 0, c, m_scratch.get(),
                                                  std::min (want, m_scratchSize));
        }
    }
    // Every channel has dropped its run-up by now, so the next read, if it starts at m_nextFrame,
    // delivers from its first output on.
    m_discard = 0;
    m_nextFrame = start + count;
    return true;
}
