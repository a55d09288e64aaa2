#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The figures the shared format manager's MP3 reader gives a file (sample rate, channels, length in
    samples, without the encoder's delay and padding a LAME tag records), found from the ID3v2 header, the first frame
   headers and the Xing/Info frame alone: opening that reader decodes the first audio frame, which costs more than
   reading the file's tags. The reader's own rules are followed exactly (its ID3v2 skip without footer, its frame
    search, its VBR frame count, its length estimate from the first frame's size), so the figures
    are the reader's to the sample. Answers only where the outcome of the reader's path is certain
    from the bytes read; anything else (no frame header near the start, a second VBR frame, data
    ending inside the headers, free-format frames, a length of 0) gives no answer, and the caller
    opens the reader itself. */
struct Mp3HeaderFacts
{
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 lengthInSamples = 0;
    /** The stream's size in bytes as its Xing/Info frame announces it (0 when it does not), and the
        bytes the file holds after its ID3v2 tag: a file cut short holds far fewer. */
    juce::int64 announcedBytes = 0;
    juce::int64 heldBytes = 0;

    /** The reader's bits per sample and format name, fixed for every MP3 file. */
    static constexpr int kBitsPerSample = 32;
    static constexpr const char* kFormatName = "MP3 file";

    static std::optional<Mp3HeaderFacts> read (juce::InputStream& stream);

    /** True when, within the reader's search distance of the start (after an ID3v2 tag), the
        stream holds `frames` frame headers in a row, each where the one before it ends, alike in
        layer and sample rate (or a shorter run that ends with the file). Bytes that are not MPEG
        audio hold headers only by chance, never in such a run, though the reader opens them. */
    static bool holdsFrameRun (juce::InputStream& stream, int frames);
};
