/*
 * Loads an audio track from a local file or a web address, either whole into one float buffer or
 * as a stream through four rings. openFile stores the settings and then opens the local reader or
 * probes the server; readFile or readFileRing does the decoding. For a web address a download
 * thread fills a memory buffer while a blocking input stream lets the decoder follow behind it,
 * and the atomic byte counters and an event tie the two together. Stop requests are polled in the
 * waiting and decoding loops and end the work without a status report. The reader has to go before
 * the download buffer it reads from.
 */
#include "CMirelAudioFile.h"

#include "AudioFormatRegistration.h"
#include "CAudioRingBuffer.h"
#include "CCurlThread.h"
#include "DsdAudioFormat.h"
#include "LoaderRateConverter.h"
#include "core/DebugTrace.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace
{
// Atomic because the download thread reads it through getMemoryCap while another thread may set
// it. The default is 2^30 bytes, and it bounds both the downloaded bytes and the decoded samples,
// each on its own.
std::atomic<juce::int64> memoryCap{ (juce::int64) 1 << 30 };
constexpr int kLocalBlockFrames = 32768;
// The block size is also the interval at which decodeAll looks for a stop request and updates the
// progress.
constexpr int kUrlBlockFrames = 1024;
constexpr int kRingBlockFrames = 1024;
constexpr int kLocalRingFrames = 1048576;
} // namespace

/** A view of the loader's download buffer that waits for bytes not yet arrived, so that a reader
    only ever looks at bytes the download thread has finished writing. */
class CDownloadInputStream : public juce::InputStream
{
public:
    explicit CDownloadInputStream (CMirelAudioFile& owner) : m_owner (owner) {}

    // The announced length, or the number of bytes received once startDownload has taken in a
    // reply without a length. It is known before a reader is made on this stream.
    juce::int64 getTotalLength() override { return m_owner.m_contentLength.load(); }
    bool isExhausted() override { return m_pos >= getTotalLength(); }
    juce::int64 getPosition() override { return m_pos; }

    bool setPosition (juce::int64 pos) override
    {
        // A target outside the data is clamped, not refused. Seeking ahead of the received bytes
        // is allowed: the next read waits for them.
        m_pos = juce::jlimit<juce::int64> (0, getTotalLength(), pos);
        return true;
    }

    int read (void* dest, int bytes) override
    {
        const juce::int64 total = getTotalLength();
        const juce::int64 want = std::min<juce::int64> (bytes, total - m_pos);
        if (want <= 0)
            return 0;
        // Waits until the whole request has arrived, since a short read would look like the end of
        // the file to a decoder. The wait ends early when the download thread has finished or a
        // stop is requested.
        while (m_owner.m_bytesReceived.load() < m_pos + want)
        {
            const bool running = m_owner.m_download != nullptr && m_owner.m_download->isThreadRunning();
            if (! running || m_owner.stopRequested())
                break;
            // The time limit makes the loop look again at the thread and the stop flags even when
            // no signal comes.
            m_owner.m_dataArrived.wait (20);
        }
        // After an early end there may be less than was asked for: at position 1000, with 500
        // wanted and 1200 received, 200 bytes are handed out. It is negative when the position
        // lies beyond the received bytes, hence the test below.
        const juce::int64 avail = std::min (want, m_owner.m_bytesReceived.load() - m_pos);
        if (avail <= 0)
            return 0;
        std::memcpy (dest, m_owner.m_streamData.get() + m_pos, (size_t) avail);
        m_pos += avail;
        return (int) avail;
    }

private:
    CMirelAudioFile& m_owner;
    juce::int64 m_pos = 0;
};

CMirelAudioFile::CMirelAudioFile (const juce::String& fileName, const juce::String& title, juce::Thread* readThread)
    : juce::Thread ("CMirelAudioFile"), m_fileName (fileName), m_title (title), m_readThread (readThread)
{
}

CMirelAudioFile::~CMirelAudioFile()
{
    // The loader's own thread uses the members, so it has to end before they are destroyed. A wait
    // of -1 has no time limit.
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        waitForThreadToExit (-1);
    }
    finishDownload();
    m_reader.reset();
}

void CMirelAudioFile::setMemoryCap (juce::int64 bytes)
{
    // Zero and negative values become 1 byte, a cap that refuses every track with at least one
    // frame.
    memoryCap = std::max<juce::int64> (1, bytes);
}
juce::int64 CMirelAudioFile::getMemoryCap()
{
    return memoryCap.load();
}

bool CMirelAudioFile::isWebUrl (const juce::String& name)
{
    return name.startsWithIgnoreCase ("http://") || name.startsWithIgnoreCase ("https://");
}

float CMirelAudioFile::getFreeMemoryGB()
{
    std::ifstream statm ("/proc/self/statm");
    long long pages = 0, resident = 0;
    // Field two of statm is the resident size in pages. The result is 4 GiB less that size, so it
    // measures this process against a fixed allowance, not the machine's memory, and can go below
    // zero. An unreadable file gives 0, which makes readFileRing choose small rings for any track
    // with frames.
    if (! (statm >> pages >> resident))
        return 0.0f;
    const double bytes = (double) resident * (double) sysconf (_SC_PAGESIZE);
    return (float) (4.0 - bytes / (1024.0 * 1024.0 * 1024.0));
}

bool CMirelAudioFile::stopRequested() const
{
    // Two threads can call the work off: the loader's own, and the one handed to the constructor,
    // which matters when readFile runs on that thread instead of in run.
    return threadShouldExit() || (m_readThread != nullptr && m_readThread->threadShouldExit());
}

void CMirelAudioFile::abandonOnStop()
{
    // Dropping the callback makes any later report silent, so a stopped load ends without a loaded
    // or error status.
    m_readComplete = false;
    m_callback.reset();
    m_reader.reset();
}

void CMirelAudioFile::report (juce::int32 status)
{
    if (m_callback != nullptr)
        m_callback->audioFileCallback (status);
}

void CMirelAudioFile::fail (const juce::String& reason)
{
    fail (CMirelError::fail (reason));
}

void CMirelAudioFile::fail (const CMirelError& error)
{
    m_error = error;
    debugTrace ("CMirelAudioFile: %s: %s", m_fileName.toRawUTF8(), error.getErrorMessage().toRawUTF8());
}

bool CMirelAudioFile::isDoP() const
{
    // A null reader casts to null, so this is false when nothing is open as well as for formats
    // other than DSD.
    auto* dsd = dynamic_cast<DsdAudioFormatReader*> (m_reader.get());
    return dsd != nullptr && dsd->isDoP();
}

int CMirelAudioFile::getDsdSampleRate() const
{
    auto* dsd = dynamic_cast<DsdAudioFormatReader*> (m_reader.get());
    return dsd != nullptr ? dsd->getHeader().dsdSampleRate : 0;
}

CMirelAudioFile::FileType CMirelAudioFile::getFileTypeCode() const
{
    if (m_reader == nullptr)
        return kFileTypeUnknown;
    // Registered names: "WAV file", "AIFF file", "Win FLAC file", "MP3 file", "DSD file"...
    const auto name = m_reader->getFormatName().toLowerCase();
    if (name.startsWith ("wav"))
        return kFileTypeWav;
    if (name.contains ("aiff"))
        return kFileTypeAiff;
    if (name.contains ("flac"))
        return kFileTypeFlac;
    if (name.contains ("mp3"))
        return kFileTypeMp3;
    if (name.contains ("aac"))
        return kFileTypeAac;
    if (name.contains ("dsd") || name.contains ("dsf") || name.contains ("dff"))
        return kFileTypeDsd;
    return kFileTypeUnknown;
}

bool CMirelAudioFile::openLocalReader()
{
    // A relative name is resolved against the current working directory, while an absolute path is
    // taken as it is.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (m_fileName);
    if (! file.existsAsFile())
    {
        fail ("file not found");
        return false;
    }
    auto& manager = getSharedAudioFormatManager();
    juce::String reason;
    // Tries the formats in registration order until one yields a reader. A failure moves on to the
    // next format that accepts the extension, and the reason kept is that of the last one that
    // failed.
    for (int i = 0; i < manager.getNumKnownFormats() && m_reader == nullptr; ++i)
    {
        auto* format = manager.getKnownFormat (i);
        if (! format->canHandleFile (file))
            continue;
        if (dynamic_cast<WindowsMediaStandInFormat*> (format) != nullptr)
        {
            reason = WindowsMediaStandInFormat::kRefusal;
            continue;
        }
        // Each attempt needs a fresh stream, because the format takes over the released one and
        // deletes it if it cannot open it.
        std::unique_ptr<juce::FileInputStream> stream (file.createInputStream());
        if (stream == nullptr || stream->failedToOpen())
        {
            reason = "cannot open the file";
            continue;
        }
        CMirelError opened;
        // Every file the DSD format takes gets the caller's DSD settings, whatever the case of its
        // extension: ".DSF" (as FAT-formatted cards and discs name files) is the same file as
        // ".dsf", and the one must not play with another mode or gain than the other.
        if (auto* dsd = dynamic_cast<DsdAudioFormat*> (format))
            opened = dsd->openReader (stream.release(), true, m_dsdMode, m_maxDeviceRate, m_dsdGainDb, m_reader);
        else
            m_reader.reset (format->createReaderFor (stream.release(), true));
        if (m_reader == nullptr)
        {
            // The DSD reader gives its own reason; for the other formats the error is still empty
            // and a general text is made from the format's name.
            const juce::String& why = opened.getErrorMessage();
            reason = why.isNotEmpty() ? why : "not a valid " + format->getFormatName();
        }
    }
    if (m_reader == nullptr)
    {
        fail (reason.isNotEmpty() ? reason : "unsupported file type \"" + file.getFileExtension() + "\"");
        return false;
    }
    // Uncompressed formats cannot hold more frames than the file has bytes for.
    if (m_reader->usesFloatingPointData == false && m_reader->getFormatName().startsWithIgnoreCase ("wav") &&
        m_reader->lengthInSamples > 0 && m_reader->numChannels > 0)
    {
        // Computed in double, so an absurd frame count from a header cannot overflow. A header
        // claiming 1,000,000 stereo 16-bit frames needs 4,000,000 bytes; a file of 1,000,000 bytes
        // is refused.
        const double needed =
            (double) m_reader->lengthInSamples * m_reader->numChannels * std::max (1u, m_reader->bitsPerSample / 8);
        // The extra 65536 bytes tolerate headers that overstate the length slightly.
        if (needed > (double) file.getSize() + 65536.0)
        {
            fail ("the header claims " + juce::String (m_reader->lengthInSamples) +
                  " frames, more than the file holds");
            m_reader.reset();
            return false;
        }
    }
    return true;
}

// Checks the reader's facts and copies them to the members only when all of them pass. On failure
// the reader is dropped, so a non-null reader after this call has 1 to 64 channels, a rate in
// range and a length of zero or more.
bool CMirelAudioFile::takeProperties()
{
    if (m_reader->numChannels < 1 || m_reader->numChannels > 64)
    {
        fail ("unsupported channel count " + juce::String ((int) m_reader->numChannels));
        m_reader.reset();
        return false;
    }
    // Written as a negated range so that a NaN rate, for which every comparison is false, is
    // refused too.
    if (! (m_reader->sampleRate >= 1000.0 && m_reader->sampleRate <= 1536000.0))
    {
        fail ("unsupported sample rate " + juce::String (m_reader->sampleRate));
        m_reader.reset();
        return false;
    }
    if (m_reader->lengthInSamples < 0)
    {
        fail ("negative length");
        m_reader.reset();
        return false;
    }
    m_numSamples = m_reader->lengthInSamples;
    m_numChannels = (juce::int32) m_reader->numChannels;
    m_sampleRate = (juce::int32) m_reader->sampleRate;
    return true;
}

juce::int64 CMirelAudioFile::bytesToHold() const
{
    // The estimate scales the frame count by the rate ratio: 44100 stereo frames taken from 44100
    // to 48000 Hz become 48000 frames, or 48000 * 2 * 4 = 384000 bytes.
    const bool convert = m_targetSampleRate > 0 && m_targetSampleRate != m_sampleRate && m_sampleRate > 0;
    const double frames =
        convert ? (double) m_numSamples * (double) m_targetSampleRate / (double) m_sampleRate : (double) m_numSamples;
    return (juce::int64) (frames * (double) std::max (1, m_numChannels) * sizeof (float));
}

bool CMirelAudioFile::checkBufferSize (juce::int64 frames)
{
    const double bytes = (double) frames * (double) std::max (1, m_numChannels) * sizeof (float);
    // The INT_MAX limit is there because the sample buffer counts frames in an int. With the
    // default cap, 134,217,728 stereo frames come to exactly 2^30 bytes and still pass; one more
    // is refused.
    if (frames > INT_MAX || bytes > (double) getMemoryCap())
    {
        fail ("the track needs " + juce::String ((juce::int64) (bytes / 1048576.0)) +
              " MB of memory, more than the cap of " + juce::String (getMemoryCap() / 1048576) + " MB");
        return false;
    }
    return true;
}

bool CMirelAudioFile::openFile (bool startThread, juce::int32 targetSampleRate, juce::int32 dsdMode,
                                juce::int32 maxDeviceRate, double dsdGainDb, MirelAudioCallback* callback)
{
    m_targetSampleRate = targetSampleRate;
    m_callback.reset (callback);
    m_dsdMode = dsdMode;
    m_maxDeviceRate = maxDeviceRate;
    m_dsdGainDb = dsdGainDb;
    m_error = CMirelError::success();

    if (isWebUrl (m_fileName))
    {
        // For a web address the format is unknown until data has arrived, so readUrl sends the
        // playable status later.
        m_playableReported = false;
        if (m_reader != nullptr)
            return false;
        // Reachability probe; the download itself runs in readFile.
        const CMirelError reached = CCurlThread::probe (m_fileName, [this] { return stopRequested(); });
        if (reached.failed())
        {
            fail ("cannot reach the server: " + reached.getErrorMessage());
            return false;
        }
        // startThread matters only for web addresses; a local file is decoded when the caller
        // calls readFile. The prefix is needed because the parameter hides the method of the same
        // name.
        if (startThread)
            this->startThread();
        return true;
    }

    // A reader left from an earlier call is used again, and its properties are checked anew.
    if (m_reader == nullptr && ! openLocalReader())
        return false;
    if (! takeProperties())
        return false;
    m_playableReported = true;

    // A second openFile on the same source describes it again; it does not add a duplicate.
    m_metadata.clear();
    if (m_reader->metadataValues.size() > 0)
    {
        auto record = std::make_unique<CMirelMetadata>();
        const FileType code = getFileTypeCode();
        record->setType ((code == kFileTypeWav || code == kFileTypeAiff) ? CMirelMetadata::kMetadataWavOrAiff
                         : code == kFileTypeMp3                          ? CMirelMetadata::kMetadataMp3
                                                                         : CMirelMetadata::kMetadataOther);
        const auto& values = m_reader->metadataValues;
        for (int i = 0; i < values.size(); ++i)
            record->addPair (values.getAllKeys()[i], values.getAllValues()[i]);
        m_metadata.push_back (std::move (record));
    }
    report (kStatusPlayable);
    return true;
}

void CMirelAudioFile::readFile (juce::AudioSampleBuffer** buffer)
{
    // Cleared first, so the caller finds null after any failure or stop. A buffer returned here
    // belongs to the caller.
    if (buffer != nullptr)
        *buffer = nullptr;
    if (isWebUrl (m_fileName))
        readUrl (buffer);
    else
        readLocal (buffer);
}

void CMirelAudioFile::readLocal (juce::AudioSampleBuffer** buffer)
{
    if (m_reader == nullptr)
    {
        // Reached when readFile is called without a successful openFile, or after a stop has
        // dropped the reader.
        if (! openLocalReader() || ! takeProperties())
        {
            m_readComplete = false;
            report (kStatusError);
            return;
        }
    }
    // decodeAll returns false for a stop as well as for an error; only the error is reported.
    if (! decodeAll (buffer, kLocalBlockFrames, true) && ! stopRequested())
        report (kStatusError);
}

// Decodes the whole source into one float buffer, converting the rate where needed. Blocks are
// read in file order because the converter carries state from one to the next. It returns false on
// a stop or an error, and the partly filled buffer is then freed. With reportLoadedEarly the
// loaded status goes out after the first block, while decoding continues.
bool CMirelAudioFile::decodeAll (juce::AudioSampleBuffer** buffer, int blockFrames, bool reportLoadedEarly)
{
    m_readComplete = false;
    // A target of -1 means that the source keeps its own rate.
    const bool convert = m_targetSampleRate != -1 && m_targetSampleRate != m_sampleRate;
    if (convert && isDoP())
    {
        // DoP words carry the DSD bits themselves: resampling, filtering or fading them breaks them.
        fail ("DSD over PCM plays only at " + juce::String (m_sampleRate) + " Hz; it cannot be converted to " +
              juce::String (m_targetSampleRate) + " Hz");
        return false;
    }
    std::unique_ptr<CLoaderRateConverter> converter;
    juce::int64 outFrames = m_numSamples;
    if (convert)
    {
        const CMirelError made =
            CLoaderRateConverter::create (m_sampleRate, m_targetSampleRate, m_numChannels, blockFrames, converter);
        if (made.failed())
        {
            std::printf ("FAILED TO CREATE SRC\n");
            std::fflush (stdout);
            fail (made);
            return false;
        }
        outFrames = converter->outputLength (m_numSamples);
    }
    // The check uses the length after conversion and comes before the allocation, so an oversized
    // track fails with a reason instead of exhausting memory. It also ensures that the casts of
    // frame counts to int below fit.
    if (! checkBufferSize (outFrames))
        return false;

    auto out = std::make_unique<juce::AudioSampleBuffer> (m_numChannels, (int) outFrames);
    // Frames that the converter never delivers are thus silence rather than leftover memory.
    out->clear();
    juce::AudioSampleBuffer input;
    if (convert)
        input.setSize (m_numChannels, blockFrames);

    juce::int64 pos = 0, outPos = 0;
    for (;;)
    {
        if (stopRequested())
        {
            abandonOnStop();
            debugTrace ("Audio File loaded: %s", m_fileName.toRawUTF8());
            return false;
        }
        if (pos >= m_numSamples)
            break;
        // The last block is shorter when the length is not a multiple of blockFrames: 70000 frames
        // in blocks of 32768 are read as 32768, 32768 and 4464.
        const int block = (int) std::min<juce::int64> (blockFrames, m_numSamples - pos);
        if (! convert)
            m_reader->read (out.get(), (int) pos, block, pos, true, true);
        else
        {
            m_reader->read (&input, 0, block, pos, true, true);
            int produced = 0;
            // The channels are converted one at a time at the same output offset. The count from
            // the last channel moves the offset for all, so every channel has to yield the same
            // number of frames.
            for (int c = 0; c < m_numChannels; ++c)
                produced = converter->process (input.getReadPointer (c), block, c, out->getWritePointer (c) + outPos,
                                               (int) (outFrames - outPos));
            outPos += std::max (0, produced);
        }
        pos += block;
        if (m_progress != nullptr && m_numSamples > 0)
            m_progress->store ((float) (100.0 * (double) pos / (double) m_numSamples));
        if (reportLoadedEarly && m_callback != nullptr)
        {
            // Sent once: dropping the callback right after keeps later blocks from repeating it.
            report (kStatusLoaded);
            m_callback.reset();
        }
    }
    if (convert)
    {
        // The converter still holds the tail of the signal after the last input block. It is
        // drained until it gives nothing more or the output is full.
        for (;;)
        {
            int produced = 0;
            for (int c = 0; c < m_numChannels; ++c)
                produced = converter->drain (c, out->getWritePointer (c) + std::min (outPos, outFrames),
                                             (int) (outFrames - outPos));
            if (produced <= 0 || outPos >= outFrames)
                break;
            outPos += produced;
        }
    }
    m_readComplete = true;
    debugTrace ("Audio File loaded: %s", m_fileName.toRawUTF8());
    // Ownership passes to the caller; without a place to put it, the decoded audio is freed on
    // return.
    if (buffer != nullptr)
        *buffer = out.release();
    if (reportLoadedEarly && m_callback != nullptr)
    {
        // A source without frames never reached the first block: it is loaded all the same.
        report (kStatusLoaded);
        m_callback.reset();
    }
    return true;
}

bool CMirelAudioFile::startDownload (int lengthLooks)
{
    // The download thread allocates its buffer only when there is none, so the data and counters
    // of an earlier download have to be cleared first.
    finishDownload();
    m_download = std::make_unique<CCurlThread> (m_fileName, this);
    m_download->startThread();
    // Polls for the length, with 50 ms between looks: 12 looks wait at most 11 * 50 = 550 ms, 102
    // looks about 5 seconds. It ends early when the thread has finished or a stop is requested.
    for (int look = 0; look < lengthLooks; ++look)
    {
        if (m_contentLength.load() > 0 || ! m_download->isThreadRunning() || stopRequested())
            break;
        if (look + 1 < lengthLooks)
            juce::Thread::sleep (50);
    }
    if (stopRequested())
        return false;
    if (m_contentLength.load() <= 0)
    {
        // No length yet: a chunked or length-less reply. Take it whole, then decode it.
        while (m_download->isThreadRunning())
        {
            if (stopRequested())
                return false;
            m_dataArrived.wait (50);
        }
    }
    // With a known length the transfer may still be running here, so a later failure has to be
    // checked again after decoding, as readUrl does.
    m_downloadAttempts = m_download->getAttempts();
    if (! m_download->isOk())
    {
        fail ("download failed: " + m_download->getError().getErrorMessage());
        return false;
    }
    if (m_contentLength.load() <= 0)
    {
        if (m_bytesReceived.load() <= 0)
        {
            std::printf ("!!!!!  INVALID DATA LENGTH = %lld for %s\n", (long long) m_contentLength.load(),
                         m_fileName.toRawUTF8());
            std::fflush (stdout);
            fail ("the server sent no data");
            return false;
        }
        // The received count becomes the length, which gives CDownloadInputStream a fixed end to
        // work with.
        m_contentLength = m_bytesReceived.load();
    }
    return true;
}

void CMirelAudioFile::finishDownload()
{
    if (m_download != nullptr)
    {
        // The thread has to be gone before the buffer is freed, because its callback writes there.
        // Callers drop any reader on the download first.
        m_download->signalThreadShouldExit();
        m_dataArrived.signal();
        m_download->waitForThreadToExit (-1);
        m_download.reset();
    }
    m_streamData.free();
    m_streamCapacity = 0;
    m_bytesReceived = 0;
    m_contentLength = 0;
}

void CMirelAudioFile::readUrl (juce::AudioSampleBuffer** buffer)
{
    m_readComplete = false;
    // A reader from an earlier run looks into the old download buffer, which startDownload frees.
    m_reader.reset();
    if (! startDownload (12))
    {
        if (stopRequested())
            abandonOnStop();
        else
            report (kStatusError);
        finishDownload();
        return;
    }

    // Creating the reader already pulls header bytes through the blocking stream, so this call can
    // wait for the network.
    m_reader.reset (getSharedAudioFormatManager().createReaderFor (std::make_unique<CDownloadInputStream> (*this)));
    if (m_reader == nullptr || ! takeProperties())
    {
        if (m_reader == nullptr)
        {
            std::printf ("FAILED TO CREATE JUCE READER with %lld raw bytes\n", (long long) m_bytesReceived.load());
            std::fflush (stdout);
            fail (stopRequested() ? "stopped" : "the downloaded data is not in a known audio format");
        }
        if (stopRequested())
            abandonOnStop();
        else
            report (kStatusError);
        m_reader.reset();
        finishDownload();
        return;
    }
    debugTrace ("CMirelAudioFile::readFile m_numSamples = %lld, m_numChannels = %d, m_sampleRate = %d",
                (long long) m_numSamples, m_numChannels, m_sampleRate);
    if (! m_playableReported)
    {
        report (kStatusPlayable);
        m_playableReported = true;
    }

    juce::AudioSampleBuffer* decoded = nullptr;
    // The loaded status is held back here, since the transfer can still fail after the last block
    // has been decoded.
    const bool ok = decodeAll (&decoded, kUrlBlockFrames, false);
    // Takes ownership at once, so the samples are freed on every path that does not hand them to
    // the caller.
    std::unique_ptr<juce::AudioSampleBuffer> owned (decoded);
    // Decoded: the track is complete only once the transfer has ended well.
    if (ok && m_download != nullptr)
        while (m_download->isThreadRunning() && ! stopRequested())
            m_dataArrived.wait (20);
    const bool downloadOk = m_download == nullptr || m_download->isOk();
    if (stopRequested())
        abandonOnStop();
    else if (! ok || ! downloadOk)
    {
        // decodeAll may have set this to true; a transfer that failed afterwards takes it back.
        m_readComplete = false;
        if (! downloadOk)
            fail ("download failed: " + m_download->getError().getErrorMessage());
        report (kStatusError);
    }
    else
    {
        report (kStatusLoaded);
        if (buffer != nullptr)
            *buffer = owned.release();
    }
    // The reader reads the download buffer, which goes with the download.
    m_reader.reset();
    finishDownload();
}

void CMirelAudioFile::run()
{
    juce::AudioSampleBuffer* decoded = nullptr;
    readFile (&decoded);
    // Stays null when loading failed or was stopped.
    m_buffer.reset (decoded);
}

// Streams the track from startSample into four rings that are created here and left for the caller
// to free. The call blocks until the last frame is written or a stop is requested, so another
// thread has to empty the rings meanwhile. Failures before the rings exist leave all four entries
// null, and no status is reported on this path.
void CMirelAudioFile::readFileRing (CAudioRingBuffer* rings[4], juce::int64 startSample)
{
    m_startSample = startSample;
    m_readComplete = false;
    for (int i = 0; i < 4; ++i)
        rings[i] = nullptr;

    if (! isWebUrl (m_fileName))
    {
        if (m_reader == nullptr && (! openLocalReader() || ! takeProperties()))
            return;
        fillRings (rings, startSample, kLocalRingFrames);
        return;
    }

    if (! startDownload (102))
    {
        finishDownload();
        return;
    }
    m_reader.reset (getSharedAudioFormatManager().createReaderFor (std::make_unique<CDownloadInputStream> (*this)));
    if (m_reader == nullptr || ! takeProperties())
    {
        std::printf ("FAILED TO CREATE JUCE READER with %lld raw bytes\n", (long long) m_bytesReceived.load());
        std::fflush (stdout);
        m_reader.reset();
        finishDownload();
        return;
    }
    // The rings take the file's own frames (the player converts the rate as it plays them), so
    // they are sized by the file's frame count and no rate converter is made here: one would only
    // cost its memory and set-up, and its failure could not change what the rings receive.
    juce::int64 ringFrames = m_numSamples / 4;
    // Rounds a quarter of the track up past the next multiple of 1024: 10,000,000 frames give
    // 2,500,000, then 2442 * 1024 = 2,500,608. The ring itself then rounds that up to a power of
    // two, 4,194,304.
    ringFrames = (ringFrames / 1024 + 1) * 1024;
    const float gigsFree = getFreeMemoryGB();
    const double fileGigs = (double) m_numSamples * m_numChannels * 4.0 / (1024.0 * 1024.0 * 1024.0);
    std::printf ("gigsFree = %.2f, fileSizeInGig = %.2f\n", gigsFree, fileGigs);
    std::fflush (stdout);
    // Small rings are used when eight times the decoded size exceeds the allowance. 30,000,000
    // stereo frames are about 0.22 GiB, times eight about 1.79, so an allowance of 1 GiB leads to
    // rings of 16384 frames.
    if (8.0 * fileGigs > gigsFree)
        ringFrames = 16384;
    fillRings (rings, startSample, (int) std::min<juce::int64> (ringFrames, 1 << 30));
    m_reader.reset();
    finishDownload();
}

void CMirelAudioFile::fillRings (CAudioRingBuffer* rings[4], juce::int64 startSample, int ringFrames)
{
    for (int i = 0; i < 4; ++i)
        rings[i] = new CAudioRingBuffer ((juce::uint16) m_numChannels, (juce::uint32) ringFrames);

    juce::AudioSampleBuffer scratch (m_numChannels, kRingBlockFrames);
    std::vector<const float*> ptrs ((size_t) m_numChannels);
    int ring = 0;
    // A negative start counts as the beginning; a start at or past the end completes at once with
    // empty rings.
    juce::int64 pos = std::max<juce::int64> (0, startSample);
    for (;;)
    {
        if (stopRequested())
        {
            abandonOnStop();
            return;
        }
        if (pos >= m_numSamples)
        {
            // Complete means that every frame has been written to a ring, not that the reader has
            // taken them all.
            m_readComplete = true;
            return;
        }
        const int n = (int) std::min<juce::int64> (kRingBlockFrames, m_numSamples - pos);
        m_reader->read (&scratch, 0, n, pos, true, true);
        int offset = 0;
        while (offset < n)
        {
            for (int c = 0; c < m_numChannels; ++c)
                ptrs[(size_t) c] = scratch.getReadPointer (c, offset);
            // Each ring takes one capacity's worth per turn, so the reader knows where to switch.
            const juce::uint32 room = rings[ring]->getSize() - rings[ring]->getWriteIndex();
            // The room left in this turn never exceeds the free space, as the ring was empty when
            // its turn began, so write takes all it is offered. A ring of 16384 frames is full
            // after 16 blocks of 1024.
            offset += (int) rings[ring]->write (ptrs.data(), std::min ((juce::uint32) (n - offset), room));
            if (rings[ring]->getWriteIndex() == rings[ring]->getSize())
            {
                // This ring has had its turn: go on with the next one once its frames have been taken.
                ring = (ring + 1) % 4;
                debugTrace ("FileRead Switching to buffer %d", ring);
                // The next ring may still hold frames from the previous round, so writing waits
                // until the reader has emptied it. On the first round it is empty already.
                while (rings[ring]->getStored() > 0)
                {
                    if (stopRequested())
                    {
                        abandonOnStop();
                        return;
                    }
                    juce::Thread::sleep (20);
                }
                // Puts the write index back to zero, so that the room calculation above starts a
                // full turn.
                rings[ring]->reset();
            }
        }
        pos += n;
    }
}
