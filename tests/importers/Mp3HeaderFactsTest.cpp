/*
 * Holds Mp3HeaderFacts::read to the figures of the full MP3 reader. The test encodes a tone with
 * several encoder settings, derives damaged and unusual variants in memory from one of the
 * results, then writes each case in turn to the same case.mp3. Both ways of reading are run on
 * that file, and the header read must equal the reader or give no value. Only cases marked
 * mustAnswer turn a missing value into a failure, so a new shape can be added without knowing
 * beforehand whether the header read handles it.
 */
#include "ImportTestSupport.h"

#include "importers/Mp3HeaderFacts.h"
#include "media/Mp3GaplessFormat.h"

#include <gtest/gtest.h>

using namespace importtest;

namespace
{
struct ReaderFacts
{
    bool opened = false;
    double sampleRate = 0.0;
    int numChannels = 0, bitsPerSample = 0;
    juce::int64 lengthInSamples = 0;
    juce::String formatName;
};

/** What JUCE's MP3 reader makes of the file, opened as the scanner opened it. */
ReaderFacts readerFacts (const juce::File& file)
{
    ReaderFacts facts;
    GaplessMp3AudioFormat format; // as registered
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        return facts;
    // The file stream passes to the buffered stream, and that one to the format. The last argument
    // has it deleted when no reader can be made; otherwise the reader owns it.
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::BufferedInputStream (stream.release(), 16384, true), true));
    if (reader == nullptr)
        return facts;
    facts.opened = true;
    facts.sampleRate = reader->sampleRate;
    facts.numChannels = (int) reader->numChannels;
    facts.bitsPerSample = (int) reader->bitsPerSample;
    facts.lengthInSamples = reader->lengthInSamples;
    facts.formatName = reader->getFormatName();
    return facts;
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}
} // namespace

// The header read answers for the files encoders write and then gives the reader's own figures to
// the sample; for damaged or unusual files it either gives those same figures or no answer (and
// the scanner opens the reader), never other figures.
TEST (Mp3HeaderFacts, GivesTheReadersFiguresOrNoAnswer)
{
    const auto folder = tempFolder ("mp3facts");
    const auto wav = folder.getChildFile ("tone.wav");
    ASSERT_TRUE (writeWav (wav, 1.3));
    const auto monoWav = folder.getChildFile ("mono.wav");
    ASSERT_TRUE (runTool ({ "sox", wav.getFullPathName(), "-c", "1", monoWav.getFullPathName() }));

    struct Encoded
    {
        const char* name;
        juce::StringArray args; // the encoder's command line before the input and output
        const juce::File* input;
    };
    // The order counts: cases[1] below is the raw material for the damaged shapes, so
    // cbr128-noinfo has to stay second. The resampled entries reach the other frame layouts: Layer
    // III holds 1152 samples a frame at 48 kHz, but 576 at 22.05 and 8 kHz.
    const Encoded encoded[] = {
        { "cbr128", { "lame", "--quiet", "-b", "128" }, &wav },
        { "cbr128-noinfo", { "lame", "--quiet", "-b", "128", "-t" }, &wav },
        { "vbr", { "lame", "--quiet", "-V", "2" }, &wav },
        { "cbr320-48k", { "lame", "--quiet", "-b", "320", "--resample", "48" }, &wav },
        { "mpeg2-mono", { "lame", "--quiet", "-m", "m", "-b", "64", "--resample", "22.05" }, &monoWav },
        { "mpeg25-8k", { "lame", "--quiet", "-b", "8", "--resample", "8" }, &monoWav },
        { "id3v2", { "lame", "--quiet", "-b", "192", "--tt", "Title", "--ta", "Artist", "--id3v2-only" }, &wav },
    };
    struct Case
    {
        juce::String name;
        juce::MemoryBlock bytes;
        bool mustAnswer;
    };
    std::vector<Case> cases;
    for (const auto& e : encoded)
    {
        auto out = folder.getChildFile (juce::String (e.name) + ".mp3");
        auto args = e.args;
        args.add (e.input->getFullPathName());
        args.add (out.getFullPathName());
        ASSERT_TRUE (runTool (args)) << e.name;
        cases.push_back ({ e.name, bytesOf (out), true });
    }
    {
        auto layer2 = folder.getChildFile ("layer2.mp3");
        // Layer II joins the list only when the tool run succeeds. Coming after the encoded files,
        // it leaves their indices alone either way.
        if (runTool ({ "ffmpeg", "-v", "error", "-y", "-i", wav.getFullPathName(), "-c:a", "mp2", "-b:a", "192k", "-f",
                       "mp2", layer2.getFullPathName() }))
            cases.push_back ({ "layer2", bytesOf (layer2), true });
    }

    // Damaged and unusual shapes made from the plain 128 kbit/s file.
    const auto plain = cases[1].bytes;
    // plain is a copy rather than a reference into cases, since the push_back calls below may move
    // the vector's elements and would leave p dangling.
    const auto* p = static_cast<const char*> (plain.getData());
    auto withPrefix = [&] (const juce::MemoryBlock& prefix)
    {
        juce::MemoryBlock b (prefix);
        b.append (plain.getData(), plain.getSize());
        return b;
    };
    // The length is passed because the text holds NULs; without it the string would end after its
    // fourth byte.
    const std::string id3Head ("ID3\4\0\0\0\0\0\x14", 10); // a 20-byte tag of zeros, then the audio
    cases.push_back ({ "empty", {}, false });
    cases.push_back ({ "text", juce::MemoryBlock ("just some words, no audio at all", 32), false });
    cases.push_back ({ "cut to 5 bytes", juce::MemoryBlock (p, 5), false });
    // A 128 kbit/s frame at 44.1 kHz takes 144 * 128000 / 44100 = 417 bytes, so 300 bytes already
    // end inside the first frame.
    cases.push_back ({ "cut to 300 bytes", juce::MemoryBlock (p, 300), false });
    cases.push_back ({ "cut inside the first frame", juce::MemoryBlock (p, 100), false });
    cases.push_back ({ "junk before the first frame", withPrefix (juce::MemoryBlock (100, true)), false });
    cases.push_back (
        { "id3v2 with padding", withPrefix (juce::MemoryBlock ((id3Head + std::string (20, '\0')).data(), 30)), true });
    // The size bytes carry seven bits each: 0, 7f, 7f, 7f make 127 * 16384 + 127 * 128 + 127 =
    // 2097151 bytes, while just four bytes follow the ten-byte header.
    cases.push_back ({ "id3v2 past the end", juce::MemoryBlock ("ID3\4\0\0\0\x7f\x7f\x7f\0\0\0\0", 14), false });
    {
        auto freeFormat = plain;
        // The low half of the byte, with the sampling rate and padding bits, stays as it was: 0x9x
        // for 128 kbit/s becomes 0x0x.
        static_cast<juce::uint8*> (freeFormat.getData())[2] &= 0x0f; // bitrate index 0
        cases.push_back ({ "free format first frame", freeFormat, false });
    }
    {
        auto noSync = plain;
        for (size_t i = 0; i < noSync.getSize(); ++i)
            if (static_cast<juce::uint8*> (noSync.getData())[i] == 0xff)
                static_cast<juce::uint8*> (noSync.getData())[i] = 0x7f;
        cases.push_back ({ "no frame sync anywhere", noSync, false });
    }

    for (const auto& c : cases)
    {
        auto file = folder.getChildFile ("case.mp3");
        {
            juce::FileOutputStream out (file);
            // A FileOutputStream opens an existing file at its end. Without the rewind and the
            // truncate, a short case would be appended to the one before it, or keep its tail. The
            // enclosing block closes the stream, so the bytes are on disk before the two reads.
            ASSERT_TRUE (out.openedOk() && out.setPosition (0) && out.truncate().wasOk()) << c.name;
            out.write (c.bytes.getData(), c.bytes.getSize());
        }
        const auto expected = readerFacts (file);
        juce::FileInputStream stream (file);
        ASSERT_TRUE (stream.openedOk()) << c.name;
        const auto facts = Mp3HeaderFacts::read (stream);
        if (c.mustAnswer)
        {
            EXPECT_TRUE (facts.has_value()) << c.name;
        }
        if (! facts)
            continue;
        ASSERT_TRUE (expected.opened) << c.name << ": figures for a file the reader refuses";
        EXPECT_EQ (facts->sampleRate, expected.sampleRate) << c.name;
        EXPECT_EQ (facts->numChannels, expected.numChannels) << c.name;
        EXPECT_EQ (facts->lengthInSamples, expected.lengthInSamples) << c.name;
        EXPECT_EQ (Mp3HeaderFacts::kBitsPerSample, expected.bitsPerSample) << c.name;
        EXPECT_EQ (juce::String (Mp3HeaderFacts::kFormatName), expected.formatName) << c.name;
    }
}
