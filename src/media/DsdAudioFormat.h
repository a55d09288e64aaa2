#pragma once

#include "DsdDecimator.h"
#include "core/CMirelError.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** What a DSF header says, after every size in it has been checked against the stream. */
struct DsfHeaderInfo
{
    bool isDsdiff = false;       // first chunk "FRM8": recognised, not read
    bool nativeByteOrder = true; // false when the first identifier was stored byte-reversed
    int channelType = 0;
    int channels = 0;
    int dsdSampleRate = 0;
    int bitsPerSample = 0;       // 1: earliest bit in the least significant position; 8: in the most
    juce::int64 sampleCount = 0; // per channel, in 1-bit samples
    int blockSizePerChannel = 0;
    juce::int64 dataStart = 0; // stream position of the first data byte
    juce::int64 dataBytes = 0; // data bytes of all channels (chunk size less its header)
};

/** Parses a DSF header. Fails with a readable reason for anything that is not a complete,
    consistent DSF file; reads at most a few dozen chunk headers and never moves backwards. */
CMirelError parseDsfHeader (juce::InputStream& stream, DsfHeaderInfo& info);

/** DSF files as DSD over PCM (DoP) or decimated to PCM. ".dff" files are claimed and refused. */
class DsdAudioFormat : public juce::AudioFormat
{
public:
    DsdAudioFormat();
    ~DsdAudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return false; }

    /** A reader without settings: PCM, maximum device rate 96000, gain 6.0 dB. */
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override;

    /** A reader with the loader's settings. DSD mode 0 or 3 asks for PCM, anything else for DoP. */
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails, int dsdMode,
                                              int maxDeviceRate, double gainDb);

    /** Same, giving the reader through reader and the reason of a refusal as the result. */
    CMirelError openReader (juce::InputStream* stream, bool deleteStreamIfOpeningFails, int dsdMode, int maxDeviceRate,
                            double gainDb, std::unique_ptr<juce::AudioFormatReader>& reader);

    /** A reader that maps the file's data chunk and hands its bytes out unconverted, 4 bytes per
        channel and frame read as a 32-bit float; the rate, channels and length are those of a
        reader without settings. None for a file that is not a DSF file. */
    juce::MemoryMappedAudioFormatReader* createMemoryMappedReader (const juce::File& file) override;
    juce::MemoryMappedAudioFormatReader* createMemoryMappedReader (juce::FileInputStream* stream) override;

    /** A writer of raw little-endian integer frames of 24, 32 or 64 bits with no header (see
        DsdAudioFormatWriter); none for another bit depth or no stream. */
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream* stream, double sampleRate, unsigned int numChannels,
                                              int bitsPerSample, const juce::StringPairArray& metadata,
                                              int quality) override;
    using juce::AudioFormat::createWriterFor;

    /** The rate a DSD file of that rate is presented at, and whether as DoP. A DoP frame carries
        16 DSD bits per channel, so DoP runs at the DSD rate / 16 and only when the device takes
        that rate; otherwise the file is decimated to PCM at the DSD rate / 32 (/ 64 for devices
        below 88200 Hz). The player asks this to choose the device rate. */
    static int presentedRate (int dsdSampleRate, int dsdMode, int maxDeviceRate, bool& useDoP);
};

class DsdAudioFormatReader : public juce::AudioFormatReader
{
public:
    DsdAudioFormatReader (juce::InputStream* stream, int dsdMode, int maxDeviceRate, double gainDb);
    ~DsdAudioFormatReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    bool isValid() const { return sampleRate > 0 && numChannels > 0; }
    const CMirelError& getError() const { return m_error; }
    bool isDoP() const { return m_useDoP; }
    const DsfHeaderInfo& getHeader() const { return m_header; }
    int getLatency() const { return m_latency; }

private:
    bool readDoP (int* const* dest, int numDest, int offset, juce::int64 start, int count);
    bool readPcm (int* const* dest, int numDest, int offset, juce::int64 start, int count);
    /** Byte b of channel c's stream; bytes past the sample count read as DSD silence. */
    const juce::uint8* channelBytes (int channel, juce::int64 byteIndex, int& available);
    void repositionPcm (juce::int64 frame);
    void feedChannel (int channel);

    DsfHeaderInfo m_header;
    CMirelError m_error;
    int m_bytesPerFrame = 0;
    bool m_useDoP = false;
    // The settings the reader was made with: every decision they drive is taken in the constructor.
    [[maybe_unused]] int m_maxDeviceRate = 96000;
    int m_dsdSampleRate = 0;
    [[maybe_unused]] double m_dsdGainDb = 6.0;
    int m_latency = 0;
    int m_bytesPerOutput = 4;               // per channel: DSD bytes behind one PCM frame
    juce::int64 m_channelBytesWithData = 0; // bytes of each channel holding real samples
    juce::int64 m_nextFrame = 0;            // the PCM frame the decimator delivers next
    juce::int64 m_discard = 0;              // decimator outputs still to drop (latency, seek run-up)
    juce::int64 m_feedPos[kDsdMaxChannels]{};
    std::unique_ptr<DsdPcmState> m_decimator;
    juce::HeapBlock<juce::uint8> m_block; // m_groupsPerRead blocks of every channel, in file order
    int m_groupsPerRead = 1;              // as many as 64 KB holds, at least one
    juce::int64 m_cachedBlock = -1;       // the first block in m_block
    int m_cachedBlocks = 0;               // how many of them were read
    juce::HeapBlock<juce::uint8> m_silence;
    juce::HeapBlock<float> m_scratch;
    int m_scratchSize = 0;
};

/** The data chunk of a DSF file, mapped into memory and read unconverted: frame f of channel c is
    the 4 bytes at f x (channels x 4) + c x 4 from the chunk's start, taken as a 32-bit float in
    little-endian order (big-endian for a file whose identifiers are stored byte-reversed). A raw
    view of the bytes; the program plays DSD through DsdAudioFormatReader. */
class MemoryMappedDsdReader : public juce::MemoryMappedAudioFormatReader
{
public:
    MemoryMappedDsdReader (const juce::File& file, const juce::AudioFormatReader& details, juce::int64 dataStart,
                           juce::int64 dataLength, int bytesPerFrame, bool nativeByteOrder);

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;
    /** Single samples are not offered: nothing is written. */
    void getSample (juce::int64, float*) const noexcept override {}

private:
    bool m_nativeByteOrder;
};

/** Writes the frames it is given as raw little-endian integers of the writer's width, interleaved,
    with no header. JUCE's integer samples are full scale in 32 bits: 24 bits keep their upper three
    bytes, 64 bits hold the value in their upper half. A write fails, and every later one with it,
    once the stream refuses data or the bytes written would pass 0xFFF00000. */
class DsdAudioFormatWriter : public juce::AudioFormatWriter
{
public:
    static constexpr juce::int64 kMaxBytes = 0xFFF00000;

    DsdAudioFormatWriter (juce::OutputStream* stream, double sampleRate, unsigned int numChannels,
                          unsigned int bitsPerSample);

    bool write (const int** samplesToWrite, int numSamples) override;
    juce::int64 getBytesWritten() const { return m_bytesWritten; }

private:
    juce::int64 m_bytesWritten = 0;
    bool m_failed = false;
    juce::MemoryBlock m_scratch;
};
