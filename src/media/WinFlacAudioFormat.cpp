/*
 * Reads FLAC through libFLAC and hands JUCE the samples as 32-bit integers. The constructor
 * decodes the metadata, and the length too if the stream does not state it. After that readSamples
 * copies from a reservoir holding one decoded block and asks the decoder for another when the
 * wanted position lies outside it. The decoder answers by calling the static callbacks within that
 * same call, and these fill the reservoir. Both sides share these fields without a lock, so a
 * reader serves one thread at a time.
 */
#include "WinFlacAudioFormat.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// Memory the reservoir may take, whatever a damaged stream-info block claims.
constexpr juce::int64 kMaxReservoirFrames = 65536;

// The reservoir covers the frames from m_reservoirStart up to, but not including, m_reservoirStart
// + m_reservoirFrames. A count of 0 means it is empty; the vectors may be longer than the count.
class WinFlacReader : public juce::AudioFormatReader
{
public:
    explicit WinFlacReader (juce::InputStream* in) : juce::AudioFormatReader (in, "Win FLAC file")
    {
        usesFloatingPointData = false;
        m_decoder = FLAC__stream_decoder_new();
        if (m_decoder == nullptr)
            return;
        // An MD5 result needs the whole stream decoded in order, which reading with seeks does not
        // give.
        FLAC__stream_decoder_set_md5_checking (m_decoder, false);
        m_ok = FLAC__stream_decoder_init_stream (m_decoder, readCallback, seekCallback, tellCallback, lengthCallback,
                                                 eofCallback, writeCallback, metadataCallback, errorCallback,
                                                 this) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
        if (! m_ok)
            return;
        // The metadata callback fills in sampleRate and numChannels during this call; they are
        // still zero if no stream info block arrived.
        if (! FLAC__stream_decoder_process_until_end_of_metadata (m_decoder) || sampleRate <= 0 || numChannels == 0)
        {
            m_ok = false;
            sampleRate = 0;
            return;
        }
        if (lengthInSamples == 0)
        {
            // No total in the stream info: count the frames once by decoding the whole stream.
            m_scanning = true;
            // The decoder's working states are numbered below END_OF_STREAM and its error states
            // above it, so this one comparison ends the loop for both.
            while (FLAC__stream_decoder_get_state (m_decoder) < FLAC__STREAM_DECODER_END_OF_STREAM)
                if (! FLAC__stream_decoder_process_single (m_decoder))
                    break;
            m_scanning = false;
            const auto counted = m_scannedLength;
            FLAC__stream_decoder_reset (m_decoder);
            FLAC__stream_decoder_process_until_end_of_metadata (m_decoder);
            // Must come after the metadata has been read again: that second pass runs the metadata
            // callback, which sets lengthInSamples back to the 0 from the stream info.
            lengthInSamples = counted;
            m_reservoirStart = 0;
            m_reservoirFrames = 0;
            m_nextFrameStart = 0;
        }
    }

    ~WinFlacReader() override
    {
        // Runs before the base class destructor deletes the input stream, so the decoder is gone
        // before the stream its callbacks use.
        if (m_decoder != nullptr)
            FLAC__stream_decoder_delete (m_decoder);
    }

    bool isValid() const { return m_ok && sampleRate > 0; }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int count) override
    {
        if (! m_ok)
            return false;
        int done = 0;
        while (done < count)
        {
            const juce::int64 pos = start + done;
            if (pos >= m_reservoirStart && pos < m_reservoirStart + m_reservoirFrames)
            {
                const int inRes = (int) (pos - m_reservoirStart);
                // Copies up to the end of the block at most; the loop then fetches the next one.
                // With 4096 frames from 4096 on, a request for 8000 at 5000 takes 3192 from index
                // 904 and continues at 8192.
                const int n = std::min (count - done, m_reservoirFrames - inRes);
                for (int c = 0; c < numDest; ++c)
                    if (dest[c] != nullptr && c < (int) numChannels)
                        std::memcpy (dest[c] + offset + done, m_reservoir[(size_t) c].data() + inRes,
                                     sizeof (int) * (size_t) n);
                done += n;
                continue;
            }
            if (pos >= lengthInSamples)
                break;
            const juce::int64 resEnd = m_reservoirStart + m_reservoirFrames;
            // A seek costs more than decoding a little further, so only a step back or a long jump
            // ahead seeks. With a block covering 4096 to 8191, position 12288 is still reached by
            // decoding on, while 12289 seeks. The 511 keeps short steps sequential when the
            // reservoir is empty or small.
            if (pos < m_reservoirStart || pos > resEnd + std::max (m_reservoirFrames, 511))
            {
                m_reservoirFrames = 0;
                // A successful seek also delivers the block at the target through the write
                // callback, so the reservoir is filled when the call returns.
                if (! FLAC__stream_decoder_seek_absolute (m_decoder, (FLAC__uint64) pos))
                {
                    // After a failed seek the decoder stays in its error state until it is
                    // flushed; without this, later reads would fail as well.
                    if (FLAC__stream_decoder_get_state (m_decoder) == FLAC__STREAM_DECODER_SEEK_ERROR)
                        FLAC__stream_decoder_flush (m_decoder);
                    break;
                }
            }
            else
            {
                // A damaged frame yields nothing: try the following ones before giving up.
                m_reservoirFrames = 0;
                for (int tries = 0; tries < 8 && m_reservoirFrames == 0 &&
                                    FLAC__stream_decoder_get_state (m_decoder) < FLAC__STREAM_DECODER_END_OF_STREAM;
                     ++tries)
                    if (! FLAC__stream_decoder_process_single (m_decoder))
                        break;
            }
            if (m_reservoirFrames == 0)
                break;
        }
        // What could not be decoded becomes silence, and the read still succeeds. With a length of
        // 10000, reading 4096 frames at 9000 gives 1000 samples and 3096 zeros.
        if (done < count)
            for (int c = 0; c < numDest; ++c)
                if (dest[c] != nullptr)
                    std::memset (dest[c] + offset + done, 0, sizeof (int) * (size_t) (count - done));
        return true;
    }

private:
    static FLAC__StreamDecoderReadStatus readCallback (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                       void* self)
    {
        auto* r = static_cast<WinFlacReader*> (self);
        const int got = r->input->read (buffer, (int) std::min<size_t> (*bytes, 1 << 30));
        *bytes = (size_t) std::max (0, got);
        // No bytes at the end of the input is a normal finish; no bytes before it is a read error
        // and stops the decoder.
        if (got <= 0)
            return r->input->isExhausted() ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                                           : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seekCallback (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self)
    {
        auto* r = static_cast<WinFlacReader*> (self);
        return r->input->setPosition ((juce::int64) offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                            : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tellCallback (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self)
    {
        *offset = (FLAC__uint64) static_cast<WinFlacReader*> (self)->input->getPosition();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus lengthCallback (const FLAC__StreamDecoder*, FLAC__uint64* length, void* self)
    {
        const auto total = static_cast<WinFlacReader*> (self)->input->getTotalLength();
        // JUCE streams report a negative length when they do not know it.
        if (total < 0)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        *length = (FLAC__uint64) total;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eofCallback (const FLAC__StreamDecoder*, void* self)
    {
        return static_cast<WinFlacReader*> (self)->input->isExhausted();
    }

    static FLAC__StreamDecoderWriteStatus writeCallback (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* self)
    {
        auto* r = static_cast<WinFlacReader*> (self);
        const int blockSize = (int) frame->header.blocksize;
        if (r->m_scanning)
        {
            r->m_scannedLength += blockSize;
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        const int channels = (int) r->numChannels;
        if (blockSize > kMaxReservoirFrames || (int) frame->header.channels < 1)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        if ((int) r->m_reservoir.size() < channels)
            r->m_reservoir.resize ((size_t) channels);
        // The vectors only grow here. The metadata callback has already sized them for the
        // declared block size, so blocks that keep to it cause no allocation.
        for (auto& ch : r->m_reservoir)
            if ((int) ch.size() < blockSize)
                ch.resize ((size_t) blockSize);

        const int bits =
            (int) frame->header.bits_per_sample > 0 ? (int) frame->header.bits_per_sample : (int) r->bitsPerSample;
        // Moves the samples to the top of the 32 bits, as JUCE expects: 16-bit audio shifts by 16,
        // so 1 becomes 65536 and -1 becomes -65536. The cast to unsigned below keeps the shift of
        // negative values well defined.
        const int shift = 32 - juce::jlimit (1, 32, bits);
        for (int c = 0; c < channels; ++c)
        {
            // A channel the frame does not carry takes the nearest lower one that it does.
            const int src = std::min (c, (int) frame->header.channels - 1);
            const FLAC__int32* in = buffer[src];
            int* out = r->m_reservoir[(size_t) c].data();
            for (int i = 0; i < blockSize; ++i)
                out[i] = (int) ((juce::uint32) in[i] << shift);
        }
        if (frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
            r->m_reservoirStart = (juce::int64) frame->header.number.sample_number;
        else
            r->m_reservoirStart = r->m_nextFrameStart;
        r->m_reservoirFrames = blockSize;
        r->m_nextFrameStart = r->m_reservoirStart + blockSize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadataCallback (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self)
    {
        auto* r = static_cast<WinFlacReader*> (self);
        if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            const auto& info = metadata->data.stream_info;
            r->sampleRate = info.sample_rate;
            r->numChannels = info.channels;
            r->bitsPerSample = info.bits_per_sample;
            r->lengthInSamples = (juce::int64) info.total_samples;
            // The declared size is clamped before it decides the allocation: 4096 gives 8192
            // integers per channel, and no claim gives more than 131072.
            const int maxBlock = (int) juce::jlimit<unsigned> (16, (unsigned) kMaxReservoirFrames, info.max_blocksize);
            r->m_reservoir.assign (info.channels, std::vector<int> ((size_t) (2 * maxBlock), 0));
        }
    }

    // libFLAC refuses to initialise without an error callback. Nothing is recorded here, since
    // readSamples notices a lost block by the reservoir staying empty.
    static void errorCallback (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    FLAC__StreamDecoder* m_decoder = nullptr;
    std::vector<std::vector<int>> m_reservoir;
    juce::int64 m_reservoirStart = 0;
    int m_reservoirFrames = 0;
    juce::int64 m_nextFrameStart = 0;
    juce::int64 m_scannedLength = 0;
    bool m_ok = false;
    bool m_scanning = false;
};
} // namespace

WinFlacAudioFormat::WinFlacAudioFormat() : juce::AudioFormat ("Win FLAC file", ".flac") {}
WinFlacAudioFormat::~WinFlacAudioFormat() = default;

juce::Array<int> WinFlacAudioFormat::getPossibleSampleRates()
{
    return { 8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000 };
}

juce::Array<int> WinFlacAudioFormat::getPossibleBitDepths()
{
    return { 16, 24 };
}

juce::StringArray WinFlacAudioFormat::getQualityOptions()
{
    return { "0 (Fastest)", "1", "2", "3", "4", "5 (Default)", "6", "7", "8 (Highest quality)" };
}

juce::AudioFormatReader* WinFlacAudioFormat::createReaderFor (juce::InputStream* stream,
                                                              bool deleteStreamIfOpeningFails)
{
    if (stream == nullptr)
        return nullptr;
    auto reader = std::make_unique<WinFlacReader> (stream);
    if (reader->isValid())
        return reader.release();
    // The reader deletes its input when it is destroyed, so clearing the pointer leaves the stream
    // with the caller.
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;
    return nullptr;
}
