/*
 * Encodes known integer signals with the flac command-line tool and checks that the reader returns
 * the same samples, left-justified in 32 bits. makeFlac keeps the source next to the encoded file,
 * and expectExact compares any stretch of the reader's output with it, expecting zeros past the
 * end. Tests that need the encoder skip themselves, or stop early, where it is not installed.
 */
#include "MediaTestSupport.h"
#include "media/WinFlacAudioFormat.h"

#include <gtest/gtest.h>

namespace
{
struct FlacCase
{
    int channels, bits, blockSize, frames;
};

// Gives names such as 2ch_16bit_block4096, used for the test and for its files. The frame count is
// left out, so two cases that differ only in that would clash.
std::string caseName (const ::testing::TestParamInfo<FlacCase>& p)
{
    return std::to_string (p.param.channels) + "ch_" + std::to_string (p.param.bits) + "bit_block" +
           std::to_string (p.param.blockSize);
}

/** A FLAC file made by the flac encoder from a known signal. */
struct FlacFixture
{
    // One vector per channel, with samples as plain integers at the file's own bit depth, not
    // left-justified.
    std::vector<std::vector<int>> source;
    juce::File file;
};

// Writes the signal as WAV and has it encoded. On failure it returns an empty fixture, so callers
// must check that the file exists before using it.
FlacFixture makeFlac (const FlacCase& c, const juce::String& name, bool streamedWithoutTotal = false)
{
    FlacFixture f;
    // The seed depends on channels and bits, for example 216 for two channels of 16 bits, so each
    // case repeats its own signal.
    f.source = mediatest::makeIntSignal (c.channels, c.frames, c.bits, (juce::uint32) (c.channels * 100 + c.bits));
    const auto folder = mediatest::tempFolder ("flac");
    const auto wav = folder.getChildFile (name + ".wav");
    f.file = folder.getChildFile (name + ".flac");
    if (! mediatest::writeWavInts (wav, f.source, 44100.0, c.bits))
        return {};
    if (! streamedWithoutTotal)
    {
        // The --lax option lets the encoder take block sizes outside the streamable subset, which
        // some of the cases use.
        if (! mediatest::runTool ({ "flac", "-s", "-f", "--lax", "--blocksize=" + juce::String (c.blockSize), "-o",
                                    f.file.getFullPathName(), wav.getFullPathName() }))
            return {};
    }
    else
    {
        // Encoded from a pipe to a pipe: the stream info cannot be rewritten, its total stays 0.
        const auto cmd =
            "tail -c +" + juce::String (wav.getSize() - (juce::int64) c.frames * c.channels * (c.bits / 8) + 1) + " '" +
            wav.getFullPathName() +
            "' | flac -s --force-raw-format --endian=little --sign=signed --channels=" + juce::String (c.channels) +
            " --bps=" + juce::String (c.bits) + " --sample-rate=44100 --blocksize=" + juce::String (c.blockSize) +
            " -c - > '" + f.file.getFullPathName() + "' 2>/dev/null";
        // The shell is needed for the pipe and the redirection. tail drops the WAV header: the
        // file size less the sample bytes, 60000 * 2 * 2 = 240000 in the test below, is the
        // header's length, and tail counts from 1.
        if (! mediatest::runTool ({ "sh", "-c", cmd }))
            return {};
    }
    return f;
}

std::unique_ptr<juce::AudioFormatReader> openFlac (const juce::File& file)
{
    WinFlacAudioFormat format;
    return std::unique_ptr<juce::AudioFormatReader> (format.createReaderFor (file.createInputStream().release(), true));
}

// Reads count frames from start and compares each with the source. A failed assertion leaves only
// this helper, so the calling test goes on with its next read.
void expectExact (juce::AudioFormatReader& reader, const FlacFixture& f, int bits, juce::int64 start, int count)
{
    const int channels = (int) f.source.size();
    std::vector<std::vector<int>> out ((size_t) channels, std::vector<int> ((size_t) count));
    std::vector<int*> ptrs;
    for (auto& ch : out)
        ptrs.push_back (ch.data());
    ASSERT_TRUE (reader.read (ptrs.data(), channels, start, count, false));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < count; ++i)
        {
            const juce::int64 at = start + i;
            // Shifts the sample to the top of the 32 bits: a 16-bit 1 becomes 65536, a 24-bit 1
            // becomes 256. The shift is done unsigned so that negative samples are well defined.
            const int expected = at < (juce::int64) f.source[0].size()
                                     ? (int) ((juce::uint32) f.source[(size_t) c][(size_t) at] << (32 - bits))
                                     : 0;
            ASSERT_EQ (out[(size_t) c][(size_t) i], expected) << "channel " << c << " frame " << at;
        }
}

class FlacBitExact : public ::testing::TestWithParam<FlacCase>
{
};

TEST_P (FlacBitExact, DecodesTheSourceExactlyAlsoAfterRandomSeeks)
{
    if (! mediatest::hasTool ("flac"))
        GTEST_SKIP() << "flac encoder not installed";
    const auto c = GetParam();
    const auto f = makeFlac (c, caseName ({ c, 0 }));
    ASSERT_TRUE (f.file.existsAsFile());
    auto reader = openFlac (f.file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->getFormatName(), "Win FLAC file");
    EXPECT_EQ ((int) reader->numChannels, c.channels);
    EXPECT_EQ ((int) reader->bitsPerSample, c.bits);
    EXPECT_EQ (reader->lengthInSamples, c.frames);
    EXPECT_FALSE (reader->usesFloatingPointData);

    // Whole file in uneven pieces, then random seeks backwards and forwards, and past the end.
    for (int at = 0, n = 777; at < c.frames; at += n)
        expectExact (*reader, f, c.bits, at, std::min (n, c.frames - at));
    // Seeded from the block size, so a failing seek comes up again in the next run.
    juce::Random random (c.blockSize);
    for (int k = 0; k < 40; ++k)
        expectExact (*reader, f, c.bits, random.nextInt (c.frames), 1 + random.nextInt (6000));
    // Ten real frames followed by 90 past the end, which must read as zero.
    expectExact (*reader, f, c.bits, c.frames - 10, 100);
}

// No frame count is a multiple of its block size, so every file ends in a short block: 50001
// frames in blocks of 1000 leave a single frame.
INSTANTIATE_TEST_SUITE_P (Encodings, FlacBitExact,
                          ::testing::Values (FlacCase{ 2, 16, 4096, 100000 }, FlacCase{ 1, 16, 1000, 50001 },
                                             FlacCase{ 2, 24, 3333, 70001 }, FlacCase{ 1, 24, 4608, 30000 },
                                             FlacCase{ 6, 16, 1152, 40000 }, FlacCase{ 6, 24, 4095, 40000 }),
                          caseName);

TEST (FlacReader, StreamWithoutTotalIsCountedAtOpening)
{
    if (! mediatest::hasTool ("flac"))
        GTEST_SKIP() << "flac encoder not installed";
    const FlacCase c{ 2, 16, 4096, 60000 };
    const auto f = makeFlac (c, "nototal", true);
    ASSERT_TRUE (f.file.existsAsFile());
    auto reader = openFlac (f.file);
    ASSERT_NE (reader, nullptr);
    // The stream info holds no total, so the reader has to find the length itself. The reads below
    // show that it can still start at frame 0 and seek afterwards.
    EXPECT_EQ (reader->lengthInSamples, c.frames);
    expectExact (*reader, f, 16, 0, 5000);
    expectExact (*reader, f, 16, 40000, 5000);
}

TEST (FlacReader, SixteenBitOneArrivesAsLeftJustifiedAndMonoFillsOnlyTheFirstChannel)
{
    if (! mediatest::hasTool ("flac"))
        GTEST_SKIP() << "flac encoder not installed";
    FlacFixture f;
    f.source = { std::vector<int> (5000, 1) };
    const auto folder = mediatest::tempFolder ("flac-one");
    ASSERT_TRUE (mediatest::writeWavInts (folder.getChildFile ("one.wav"), f.source, 44100.0, 16));
    f.file = folder.getChildFile ("one.flac");
    ASSERT_TRUE (mediatest::runTool (
        { "flac", "-s", "-f", "-o", f.file.getFullPathName(), folder.getChildFile ("one.wav").getFullPathName() }));
    auto reader = openFlac (f.file);
    ASSERT_NE (reader, nullptr);
    // The value -7 marks what the reader has not written.
    std::vector<int> left (100, -7), right (100, -7);
    int* ptrs[] = { left.data(), right.data() };
    // Calls readSamples directly, since read would treat the surplus channel itself before the
    // reader's own handling could be seen.
    ASSERT_TRUE (reader->readSamples (ptrs, 2, 0, 10, 100));
    EXPECT_EQ (left[0], 65536);
    EXPECT_EQ (left[99], 65536);
    EXPECT_EQ (right[0], -7); // a channel the file does not have is left alone
}

TEST (FlacReader, GarbageAndTruncatedStreamsGetNoReaderOrSilenceNoCrash)
{
    WinFlacAudioFormat format;
    // Zeros behind a valid marker get past the signature but hold no usable stream info.
    juce::MemoryBlock junk (10000, true);
    std::memcpy (junk.getData(), "fLaC", 4);
    EXPECT_EQ (format.createReaderFor (new juce::MemoryInputStream (junk, true), true), nullptr);
    EXPECT_EQ (format.createReaderFor (new juce::MemoryInputStream (nullptr, 0, false), true), nullptr);

    // A plain return and not a skip, because the checks above have already run and should count.
    if (! mediatest::hasTool ("flac"))
        return;
    const auto f = makeFlac ({ 2, 16, 4096, 50000 }, "cut");
    juce::MemoryBlock whole;
    ASSERT_TRUE (f.file.loadFileAsData (whole));
    // The metadata is at the front and survives the cut, so the file still opens and only later
    // frames are missing.
    whole.setSize (whole.getSize() / 2);
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (whole, true), true));
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> b (2, 50000);
    EXPECT_TRUE (reader->read (&b, 0, 50000, 0, true, true));
    EXPECT_EQ (b.getMagnitude (0, 45000, 5000), 0.0f); // what is missing reads as silence
    // Guards against a reader that passes the silence check by returning nothing but zeros.
    EXPECT_GT (b.getMagnitude (0, 0, 5000), 0.1f);
}
} // namespace
