#pragma once

#include "core/CMetadataSet.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace TagLib
{
class String;
}
class ScanFileSource;

/** Picture buffers of a scan's deleted metadata sets, kept for the pictures of its next batches
    (the owner gives them back between passes, the pass takes them): at most kMaxBytes in all, and
    only buffers of at least kMinBufferBytes. */
class ScanPictureBuffers
{
public:
    static constexpr size_t kMaxBytes = 32u << 20;
    static constexpr size_t kMinBufferBytes = 4096;

    /** Keeps the buffer when it is big enough and room is left; frees it otherwise. */
    void keep (std::vector<juce::uint8>&& buffer);
    /** Moves the smallest kept buffer that holds size bytes into target; false when none does. */
    bool take (size_t size, std::vector<juce::uint8>& target);
    /** Frees every kept buffer. */
    void release();
    size_t bytes() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::vector<juce::uint8>> m_buffers;
    size_t m_bytes = 0;
};

/** Finds audio files under folders and turns each readable one into a CMetadataSet of named
    values: tags, audio properties, embedded pictures and numbers taken from the file name.

    A folder scan is openSkipFile followed by passes; each pass reads the next batch of the work
    list, which the first pass fills by walking the folders. A pass is a direct call of run, a
    start of the thread, or a request to runPassAndWait. The owner reads the results only after a
    pass has ended; m_progress, m_totalFiles and m_filesAttempted may be read while one runs.

    runPassAndWait keeps the thread between the passes of one scan: it waits for the next request
    instead of ending, so a scan in batches pays for one thread, not one per batch. The thread
    ends with the scan (the pass that reads the last file, a stop request, openSkipFile, the
    destructor) or after waiting kKeptThreadIdleMs for a pass that its owner never asked for.

    Each scanner writes its own scan log: one line per file before the file is read, flushed at
    once, so the last line names the file being read should it crash the program. */
class MirelLocalFileScanner : public juce::Thread
{
public:
    MirelLocalFileScanner();
    ~MirelLocalFileScanner() override;

    /** Prepares a folder scan: empties the lists and results, starts a new scan log at logPath
        (deleting an old one), takes the scan items and skip list; false, with no scan items, when
        a scan item does not exist. */
    bool openSkipFile (juce::StringArray scanItems, juce::StringArray skipList, juce::String logPath);

    /** Files per pass from the next pass on; 0 or less reads all remaining files. */
    void setBatchSize (int batchSize) { m_batchSize = batchSize; }

    /** One pass (the thread body; may also be called directly on the caller's thread). On the
        thread that runPassAndWait started: the passes it asks for, one at a time. */
    void run() override;

    /** Deletes every set of m_results. While the scan has files left to read and its thread
        waits for the next batch, the sets' picture buffers are kept (see ScanPictureBuffers) for
        the next batch's pictures: given back and taken again, their pages would be returned to
        the system and faulted in anew for every batch. */
    void clearFileList();

    /** The bytes of the picture buffers kept for the next batch. */
    size_t getSpareBufferBytes() const { return m_spareBuffers.bytes(); }
    /** The bytes of the buffers files are read through, kept likewise from file to file while a
        scan goes on (asked while no pass runs). */
    size_t getReadBufferBytes();

    /** Runs a pass on the thread and returns once it has ended: the results are never touched
        while a pass runs. A pass still running after waitMs keeps being waited for; cancel asks
        it to stop (after the file in hand); when it already answers true no pass starts. The
        thread is started when none waits for passes, and is gone on return when the pass ended
        the scan. False when the thread could not start. */
    bool runPassAndWait (int waitMs, const std::function<bool()>& cancel = {});

    /** True from a pass's request (or the start of a direct run) until it has ended; a thread
        waiting between passes is not running one. */
    bool isPassRunning() const { return m_passRunning.load(); }

    /** How long the thread kept by runPassAndWait waits for the next pass before ending. */
    static constexpr int kKeptThreadIdleMs = 2000;

    /** The whole folder scan: openSkipFile with the folder, then passes of batchSize files until
        every file was attempted, each batch handed to onBatch (which may take sets out of the
        list; the rest are deleted) before the next pass. Stops early when cancel answers true.
        False when the folder does not exist or the scan was cancelled. */
    bool scanFolder (const juce::String& folder, const juce::String& logPath, int batchSize,
                     const std::function<void (std::vector<CMetadataSet*>&)>& onBatch,
                     const std::function<bool()>& cancel = {});

    /** Appends the tags, audio properties and pictures of the file at path; always true. */
    static bool readTags (const juce::String& path, std::vector<CNameValuePair*>& pairs);

    /** The per-file work of a pass for path alone (no skip test, no log line); ".dff" also goes
        to the DSD format. */
    void readFileProperties (const juce::String& path);

    /** What an audio reader says of a file; the scanner completes a set from it. */
    struct AudioFacts
    {
        double sampleRate = 0.0;
        int bitsPerSample = 0;
        int numChannels = 0;
        juce::int64 lengthInSamples = 0;
        juce::String formatName;
        /** The part of the announced length that the file's data holds (below 1 for a file cut
            short, where the headers tell it). */
        double heldFraction = 1.0;

        static AudioFacts fromReader (const juce::AudioFormatReader& reader);
        double durationSeconds() const { return sampleRate > 0.0 ? (double) lengthInSamples / sampleRate : 0.0; }
    };

    /** Which names completeSet found already in the set (compared ignoring ASCII case). */
    struct CompletionState
    {
        bool sampleRate = false, bitDepth = false, channels = false, duration = false;
        bool fileType = false, title = false, trackNumber = false;
    };

    /** Replaces the reader's figures in the set's pairs and notes the names met (the first step of
        completing a set). */
    static CompletionState applyAudioFacts (std::vector<CNameValuePair*>& pairs, const AudioFacts& facts);
    /** Appends the reader's figures that state says were missing ("File Type" included). */
    static void appendMissingAudioFacts (std::vector<CNameValuePair*>& pairs, const juce::String& path,
                                         const AudioFacts& facts, const CompletionState& state);
    /** "Set Number" and "Track Number" from a file name such as show01d1_01_Intro. */
    static void appendNumbersFromFileName (std::vector<CNameValuePair*>& pairs, const juce::String& path,
                                           bool trackNumberMet);
    /** The whole completion of a set from the reader that opened the file. */
    static void completeSet (std::vector<CNameValuePair*>& pairs, const juce::String& path, const AudioFacts& facts);

    /** The file name up to its last "." (the whole name when it has none, or only a leading one). */
    static juce::String fallbackTitle (const juce::String& path);
    /** Numbers as the set holds them: whole numbers in decimal, doubles in %g form. */
    static juce::String numberText (double value);
    /** A file whose data holds less than this part of the length its headers announce is cut short. */
    static constexpr double kLeastHeldFraction = 0.9;
    /** The frame headers in a row an MP3 file must hold to be taken for one. */
    static constexpr int kLeastMp3FrameRun = 4;
    /** Why a music file could not be read, in words a user reads; empty for a file that is not
        music (a picture, a cue sheet). */
    juce::String whyMusicFileIsUnreadable (const juce::String& path) const;
    /** A tag text as a string; a NUL, a surrogate or a value past U+10FFFF becomes U+FFFD. */
    static juce::String textFromTagLib (const TagLib::String& text);
    /** True when a and b are equal ignoring the case of ASCII letters. */
    static bool equalsIgnoringAsciiCase (const juce::String& a, const juce::String& b);
    /** The same against a plain ASCII text (no string is built for it). */
    static bool equalsIgnoringAsciiCase (const juce::String& a, const char* asciiText);

    //==============================================================================
    juce::StringArray m_fileList;
    juce::StringArray m_scanItems;
    juce::StringArray m_skipList;
    juce::StringArray m_unreadableFiles;
    /** The music files of the scan (since openSkipFile) that were not added, each with why in
        words a user reads; files that are not music (pictures, cue sheets) are not among them. */
    std::vector<std::pair<juce::String, juce::String>> m_notAdded;
    juce::String m_singleFile;
    std::atomic<float> m_progress{ 0.0f };
    bool m_ok = true;
    bool m_dsdEnabled = true;
    int m_batchSize = -1;
    int m_batchStart = 0;
    std::atomic<int> m_totalFiles{ 0 };
    std::atomic<int> m_filesAttempted{ 0 };
    std::vector<CMetadataSet*> m_results;

private:
    /** The pass itself: the walk when the work list is empty, then the next batch. */
    void readNextBatch();
    /** The kept thread's body: passes on request until the scan ends, a stop or end is asked, or
        no request comes for kKeptThreadIdleMs. */
    void servePasses();
    /** Ends a thread kept waiting for passes and waits until it is gone. */
    void endKeptThread();
    void walk();
    /** The audio figures of a file from the reader that opens it (false when none does), read
        through source, which it opens on the file when a format takes it. */
    bool readAudioFacts (const juce::String& path, bool dffToDsd, ScanFileSource& source, AudioFacts& facts) const;
    void readOneFile (const juce::String& path, bool dffToDsd);
    /** readTags through source (opened on path when it is not yet). */
    static void readTagsFrom (const juce::String& path, ScanFileSource& source, std::vector<CNameValuePair*>& pairs);
    void closeScanLog();

    std::FILE* m_scanLog = nullptr;

    ScanPictureBuffers m_spareBuffers;
    /** The file being read: its reader and its tags share one open (buffers kept between files). */
    std::unique_ptr<ScanFileSource> m_source;

    /** Wakes a thread waiting for passes when it is asked to exit. */
    struct ExitSignalWaker : juce::Thread::Listener
    {
        explicit ExitSignalWaker (MirelLocalFileScanner& s) : scanner (s) {}
        void exitSignalSent() override;
        MirelLocalFileScanner& scanner;
    };

    // The hand-over between runPassAndWait and the kept thread (all under m_passLock).
    std::mutex m_passLock;
    std::condition_variable m_passChanged;
    bool m_keepingThread = false; // the thread serves passes on request
    bool m_passRequested = false;
    bool m_passDone = false;
    bool m_endRequested = false;
    std::atomic<bool> m_passRunning{ false };
    ExitSignalWaker m_exitSignalWaker{ *this };

    JUCE_DECLARE_NON_COPYABLE (MirelLocalFileScanner)
};
