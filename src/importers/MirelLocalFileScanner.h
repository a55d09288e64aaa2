#pragma once

#include "core/CMetadataSet.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace TagLib
{
class String;
}

/** Finds audio files under folders and turns each readable one into a CMetadataSet of named
    values: tags, audio properties, embedded pictures and numbers taken from the file name.

    A folder scan is openSkipFile followed by passes; each pass is one run of the thread (or a
    direct call of run) and reads the next batch of the work list, which the first pass fills by
    walking the folders. The owner reads the results only after a pass has ended; m_progress,
    m_totalFiles and m_filesAttempted may be read while one runs.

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

    /** One pass (the thread body; may also be called directly on the caller's thread). */
    void run() override;

    /** Deletes every set of m_results. */
    void clearFileList();

    /** Starts a pass on the thread and returns once it has ended: the results are never touched
        while a pass runs. A pass still running after waitMs keeps being waited for; cancel asks
        it to stop (after the file in hand); when it already answers true no pass starts. False
        when the thread could not start. */
    bool runPassAndWait (int waitMs, const std::function<bool()>& cancel = {});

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
    void walk();
    /** The audio figures of a file from the reader that opens it (false when none does). */
    bool readAudioFacts (const juce::String& path, bool dffToDsd, AudioFacts& facts) const;
    void readOneFile (const juce::String& path, bool dffToDsd);
    void closeScanLog();

    std::FILE* m_scanLog = nullptr;

    JUCE_DECLARE_NON_COPYABLE (MirelLocalFileScanner)
};
