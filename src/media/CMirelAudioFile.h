#pragma once

#include "core/CMirelError.h"
#include "core/CMirelMetadata.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <vector>

class CAudioRingBuffer;
class CCurlThread;

/** Turns one track source, a local file path or an http(s) URL, into decoded audio in memory at
    a requested rate, whole (readFile) or into four rotating ring buffers (readFileRing).
    Operations return a flag (or leave m_readComplete clear) and keep the failure, with a readable
    reason, in getError(). */
class CMirelAudioFile : public juce::Thread
{
public:
    /** Progress receiver. The loader owns it and deletes it. */
    class MirelAudioCallback
    {
    public:
        virtual ~MirelAudioCallback() = default;
        virtual void audioFileCallback (juce::int32 status) = 0;
    };

    enum Status : juce::int32
    {
        kStatusFailed = -1,  // never sent by the loader; receivers treat it as a failed load
        kStatusPlayable = 2, // the source is open and its properties are known
        kStatusLoaded = 3,   // loaded (local files: after the first block, the rest follows at once)
        kStatusError = 4     // the load failed; getError() says why
    };

    /** The codes of getFileTypeCode. */
    enum FileType : juce::int32
    {
        kFileTypeUnknown = 0, // no reader, or a format without a code
        kFileTypeWav = 1,
        kFileTypeAiff = 2,
        kFileTypeMp3 = 4,
        kFileTypeFlac = 8,
        kFileTypeAac = 9,
        kFileTypeDsd = 10
    };

    CMirelAudioFile (const juce::String& fileName, const juce::String& title, juce::Thread* readThread);
    ~CMirelAudioFile() override;

    /** Opens the source and reads its properties. DSD mode, maximum device rate and DSD gain go
        to the DSD reader. The callback passes to the loader even when this fails. */
    bool openFile (bool startThread, juce::int32 targetSampleRate, juce::int32 dsdMode, juce::int32 maxDeviceRate,
                   double dsdGainDb, MirelAudioCallback* callback);

    /** Reads the whole source into a new buffer at the target rate; the caller owns the buffer.
        m_readComplete tells whether it is complete. */
    void readFile (juce::AudioSampleBuffer** buffer);

    /** Fills four rotating rings from startSample on, waiting while the next ring is still full. */
    void readFileRing (CAudioRingBuffer* rings[4], juce::int64 startSample);

    /** The open reader's format; kFileTypeUnknown without a reader. */
    FileType getFileTypeCode() const;

    void run() override;

    const CMirelError& getError() const { return m_error; }
    /** The reason of the last failure; empty when the last operation went well. */
    const juce::String& getLastError() const { return m_error.getErrorMessage(); }
    /** The open reader presents DSD as DoP words (which are never resampled). */
    bool isDoP() const;
    /** The DSD rate of an open DSD file; 0 for any other source. */
    int getDsdSampleRate() const;
    /** Metadata records built by openFile from the reader's values (type 1 WAV/AIFF, 4 MP3, else 0). */
    const std::vector<std::unique_ptr<CMirelMetadata>>& getMetadata() const { return m_metadata; }
    /** Attempts the last URL download needed (1 when it worked at once). */
    int getDownloadAttempts() const { return m_downloadAttempts; }

    /** Only http and https addresses are fetched; anything else is a local path, so a local file
        never causes a web request whatever its name looks like. */
    static bool isWebUrl (const juce::String& name);

    /** The bytes the open source takes decoded whole at the target rate (32-bit float samples). */
    juce::int64 bytesToHold() const;

    /** Upper bound for one track's decoded samples and for one download (default 1 GiB). */
    static void setMemoryCap (juce::int64 bytes);
    static juce::int64 getMemoryCap();

    /** Free-memory estimate in GB: 4.0 less this process's resident size; 0 when unknown. */
    static float getFreeMemoryGB();

    /** Where a local read tells how much of the source it has decoded (0..100), when set. */
    std::atomic<float>* m_progress = nullptr;

    // Properties of the open source.
    juce::String m_fileName;
    juce::String m_title;
    juce::int64 m_startSample = 0;
    bool m_playableReported = false;
    bool m_readComplete = false;
    juce::int32 m_targetSampleRate = 0;
    juce::int32 m_sampleRate = 0;
    juce::int32 m_numChannels = 0;
    juce::int64 m_numSamples = 0;

private:
    friend class CCurlThread;
    friend class CDownloadInputStream;

    bool stopRequested() const;
    /** What a stopped load leaves: no complete track, no progress receiver, no reader. The
        download buffer goes only after its thread has ended (finishDownload). */
    void abandonOnStop();
    void report (juce::int32 status);
    void fail (const juce::String& reason);
    void fail (const CMirelError& error);
    bool takeProperties();
    bool checkBufferSize (juce::int64 frames);
    bool openLocalReader();
    void readLocal (juce::AudioSampleBuffer** buffer);
    void readUrl (juce::AudioSampleBuffer** buffer);
    /** Starts the download and waits for its length (or, with none, for its end). */
    bool startDownload (int lengthLooks);
    void finishDownload();
    /** Decodes the open reader into a new buffer in blocks, converting when the rates differ. */
    bool decodeAll (juce::AudioSampleBuffer** buffer, int blockFrames, bool reportLoadedEarly);
    void fillRings (CAudioRingBuffer* rings[4], juce::int64 startSample, int ringFrames);

    juce::Thread* m_readThread;
    std::unique_ptr<juce::AudioFormatReader> m_reader;
    std::unique_ptr<juce::AudioSampleBuffer> m_buffer;
    std::unique_ptr<MirelAudioCallback> m_callback;
    std::vector<std::unique_ptr<CMirelMetadata>> m_metadata;
    juce::int32 m_dsdMode = 0;
    juce::int32 m_maxDeviceRate = 96000;
    double m_dsdGainDb = 6.0;
    CMirelError m_error;
    int m_downloadAttempts = 0;

    // Download side, filled by the CCurlThread while this loader decodes.
    std::unique_ptr<CCurlThread> m_download;
    juce::HeapBlock<juce::uint8> m_streamData;
    std::atomic<juce::int64> m_streamCapacity{ 0 };
    std::atomic<juce::int64> m_bytesReceived{ 0 };
    std::atomic<juce::int64> m_contentLength{ 0 };
    juce::WaitableEvent m_dataArrived;
};
