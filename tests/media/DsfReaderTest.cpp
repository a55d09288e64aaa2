/*
 * Decodes generated DSF files, both packed as DoP and converted to PCM, and checks the result
 * against the file's own bytes, fitted sines, a sequential decode or ffmpeg's output. Most tests
 * fill in a DsfSpec, have it turned into a file in memory and open that through openDsf, which
 * also checks that the error and the reader agree. Mode and maximum rate select between DoP and
 * PCM, and a parameterised table fixes that choice. A second table damages one valid file in many
 * ways and expects a fitting message and no reader.
 */
#include "DsfWriter.h"
#include "MediaTestSupport.h"
#include "media/DsdAudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using harbell::fixtures::DsfLayout;
using harbell::fixtures::DsfSpec;

namespace
{
// Opens a DSF image held in memory. A reader must come back exactly when the error reports
// success, which is checked for every test that opens a file here. The result is cast to the
// concrete type so that tests can ask for isDoP, getLatency and getHeader; on failure it is null,
// and the message goes to error if the caller passed one.
std::unique_ptr<DsdAudioFormatReader> openDsf (const juce::MemoryBlock& file, int mode, int maxRate, double gainDb,
                                               juce::String* error = nullptr)
{
    DsdAudioFormat format;
    // (JUCE copies an empty block through a null memcpy: give it no block to copy.)
    auto* stream =
        file.getSize() > 0 ? new juce::MemoryInputStream (file, true) : new juce::MemoryInputStream (nullptr, 0, false);
    std::unique_ptr<juce::AudioFormatReader> reader;
    const CMirelError opened = format.openReader (stream, true, mode, maxRate, gainDb, reader);
    EXPECT_EQ (opened.ok(), reader != nullptr) << opened.getErrorMessage();
    if (error != nullptr)
        *error = opened.getErrorMessage();
    return std::unique_ptr<DsdAudioFormatReader> (static_cast<DsdAudioFormatReader*> (reader.release()));
}

juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> b ((int) reader.numChannels, (int) reader.lengthInSamples);
    reader.read (&b, 0, b.getNumSamples(), 0, true, true);
    return b;
}

// Gives channel ch a sine of 1000 * (ch + 1) Hz, so that mixed-up channels are noticed. The
// amplitude is captured by value because the signal is called after this function has returned.
DsfSpec sineSpec (int channels, double seconds, double amplitude = 0.5)
{
    DsfSpec spec;
    spec.channels = channels;
    spec.seconds = seconds;
    spec.signal = [amplitude] (int ch, double t) { return amplitude * std::sin (2.0 * M_PI * 1000.0 * (ch + 1) * t); };
    return spec;
}

// One row of the table: the file's DSD rate with the requested mode and maximum rate, then whether
// DoP is expected and at which rate the reader should run.
struct RateCase
{
    int dsdRate, mode, maxRate;
    bool dop;
    int rate;
};

class DsdPresentedRate : public ::testing::TestWithParam<RateCase>
{
};

TEST_P (DsdPresentedRate, DoPRunsAtOneSixteenthOfTheDsdRateOrTheFileIsConvertedToPcm)
{
    const auto c = GetParam();
    // Starts as the opposite of the expected value, so the check below fails if presentedRate
    // leaves it untouched.
    bool dop = ! c.dop;
    EXPECT_EQ (DsdAudioFormat::presentedRate (c.dsdRate, c.mode, c.maxRate, dop), c.rate);
    EXPECT_EQ (dop, c.dop);

    // The reader agrees with the rate the player would choose.
    DsfSpec spec;
    spec.dsdRate = c.dsdRate;
    spec.seconds = 0.01;
    spec.constantByte = 0x69;
    auto reader = openDsf (harbell::fixtures::makeDsf (spec), c.mode, c.maxRate, 6.0);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ ((int) reader->sampleRate, c.rate);
    EXPECT_EQ (reader->isDoP(), c.dop);
}

// DoP needs mode 1 and a maximum of at least a sixteenth of the DSD rate: 2822400 / 16 is 176400,
// so 176399 falls back to PCM. PCM runs at 1/32 of the DSD rate, or at 1/64 when the maximum is
// 48000. That maximum is no strict limit, since 5644800 with 48000 is still expected at 88200.
// Mode 3 gives the same result as mode 0.
INSTANTIATE_TEST_SUITE_P (
    Table, DsdPresentedRate,
    ::testing::Values (RateCase{ 2822400, 1, 96000, false, 88200 }, RateCase{ 2822400, 1, 48000, false, 44100 },
                       RateCase{ 2822400, 1, 176399, false, 88200 }, RateCase{ 2822400, 1, 176400, true, 176400 },
                       RateCase{ 2822400, 1, 384000, true, 176400 }, RateCase{ 5644800, 1, 192000, false, 176400 },
                       RateCase{ 5644800, 1, 352800, true, 352800 }, RateCase{ 5644800, 0, 384000, false, 176400 },
                       RateCase{ 5644800, 3, 384000, false, 176400 }, RateCase{ 5644800, 0, 48000, false, 88200 },
                       RateCase{ 3072000, 1, 192000, true, 192000 }, RateCase{ 3072000, 0, 192000, false, 96000 }));

TEST (DsfDoP, PackingIsBitExactWithAlternatingMarkersAcrossReads)
{
    DsfSpec spec = sineSpec (2, 0.05);
    const auto file = harbell::fixtures::makeDsf (spec);
    auto reader = openDsf (file, 1, 384000, 6.0);
    ASSERT_NE (reader, nullptr);
    ASSERT_TRUE (reader->isDoP());
    // A DoP frame carries 16 DSD bits per channel: 141120 bits make 8820 frames. Rounding first
    // keeps a product just below the whole number from losing a bit.
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) std::llround (0.05 * 2822400) / 16);

    // Reads of odd sizes that cross DSF block boundaries.
    const int total = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> b (2, total);
    // The sizes grow 1, 10, 37, 118, 361, 1090, 3277. A 4096-byte block holds 2048 DoP frames, so
    // the read from frame 1617 to 4894 crosses two block boundaries.
    for (int at = 0, n = 1; at < total; at += n, n = n * 3 + 7)
        reader->read (&b, at, std::min (n, total - at), at, true, true);

    const auto* bytes = static_cast<const juce::uint8*> (file.getData()) + DsfLayout::kData;
    for (int ch = 0; ch < 2; ++ch)
        for (int f = 0; f < total; ++f)
        {
            // Finds a byte of one channel in the block layout, where 4096 bytes of channel 0 are
            // followed by 4096 of channel 1. Byte 5000 of channel 1 is in block 1 at offset 904,
            // so at 8192 + 4096 + 904 = 13192.
            auto channelByte = [&] (int index)
            {
                const int block = index / 4096;
                return bytes[block * 4096 * 2 + ch * 4096 + index % 4096];
            };
            // Undoes the scaling from 32-bit integer to float. The low byte of a DoP word is zero,
            // so its 24 significant bits fit a float exactly and the product must be a whole
            // number.
            const double scaled = (double) b.getSample (ch, f) * 2147483648.0;
            ASSERT_EQ (scaled, std::floor (scaled)) << "not an exact word at " << f;
            // Words with the marker 0xFA are negative as signed samples, so the value goes through
            // int32 before it is taken as bits.
            const auto word = (juce::uint32) (juce::int32) scaled;
            // The marker follows the frame's position in the file, not in the read, otherwise an
            // odd-sized read would break the alternation.
            ASSERT_EQ (word >> 24, (f & 1) == 0 ? 0x05u : 0xFAu) << "marker at frame " << f;
            // Each frame takes two bytes of its channel, the earlier one higher. These files store
            // the first bit in the lowest place while DoP sends the highest bit first, hence the
            // reversal.
            ASSERT_EQ ((word >> 16) & 0xFF, dsd_reverse_bits (channelByte (2 * f))) << f;
            ASSERT_EQ ((word >> 8) & 0xFF, dsd_reverse_bits (channelByte (2 * f + 1))) << f;
            ASSERT_EQ (word & 0xFF, 0u);
        }
}

TEST (DsfDoP, EightBitFilesCarryTheirBytesUnreversed)
{
    DsfSpec spec = sineSpec (1, 0.01);
    // Eight bits per sample marks bytes that already have their first bit on top, so the reader
    // must not reverse them.
    spec.bitsPerSample = 8;
    const auto file = harbell::fixtures::makeDsf (spec);
    auto reader = openDsf (file, 1, 384000, 6.0);
    ASSERT_NE (reader, nullptr);
    juce::AudioBuffer<float> b (1, 8);
    reader->read (&b, 0, 8, 0, true, false);
    const auto* bytes = static_cast<const juce::uint8*> (file.getData()) + DsfLayout::kData;
    // Eight frames use the first 16 bytes of the only channel, all within the first block, so no
    // block arithmetic is needed.
    for (int f = 0; f < 8; ++f)
    {
        const auto word = (juce::uint32) (juce::int32) ((double) b.getSample (0, f) * 2147483648.0);
        EXPECT_EQ ((word >> 16) & 0xFF, bytes[2 * f]);
        EXPECT_EQ ((word >> 8) & 0xFF, bytes[2 * f + 1]);
    }
}

TEST (DsfPcm, SilencePatternDecodesToExactlyZero)
{
    DsfSpec spec;
    spec.seconds = 0.2;
    // 0x55 alternates ones and zeros, which averages to zero. The result is compared exactly, so
    // even a tiny offset left by the filter fails.
    spec.constantByte = 0x55;
    auto reader = openDsf (harbell::fixtures::makeDsf (spec), 0, 96000, 6.0);
    ASSERT_NE (reader, nullptr);
    const auto b = readAll (*reader);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            ASSERT_EQ (b.getSample (c, i), 0.0f) << c << " " << i;
}

TEST (DsfPcm, SineComesOutAtItsLevelWithLowDistortion)
{
    const auto file = harbell::fixtures::makeDsf (sineSpec (2, 0.5));
    for (double gainDb : { 0.0, 6.0 })
    {
        auto reader = openDsf (file, 0, 96000, gainDb);
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->sampleRate, 88200.0);
        EXPECT_EQ (reader->getLatency(), 75);
        // 1411200 DSD bits at 32 per PCM frame give 44100 frames. The filter's latency must not
        // lengthen or shorten this.
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) std::llround (0.5 * 2822400) / 32);
        const auto b = readAll (*reader);
        // Leaves out 50 ms at each end, where the filter starts and runs out, and fits the
        // remaining 35280 frames.
        const int skip = 4410, n = b.getNumSamples() - 2 * skip;
        const auto left = mediatest::fitSine (b.getReadPointer (0, skip), n, 1000.0, 88200.0, 20000.0);
        const auto right = mediatest::fitSine (b.getReadPointer (1, skip), n, 2000.0, 88200.0, 20000.0);
        // The same fit without the 20 kHz limit takes in the modulator's shaped noise. It is
        // printed for information and not checked.
        const auto wide = mediatest::fitSine (b.getReadPointer (0, skip), n, 1000.0, 88200.0);
        // 6 dB is a factor of about 1.995, so the half-scale sine should come out at about 0.998.
        const double expected = 0.5 * std::pow (10.0, gainDb / 20.0);
        EXPECT_NEAR (20.0 * std::log10 (left.amplitude / expected), 0.0, 0.05);
        EXPECT_NEAR (20.0 * std::log10 (right.amplitude / expected), 0.0, 0.05);
        EXPECT_LT (left.thdPlusNoiseDb, -80.0);
        EXPECT_LT (right.thdPlusNoiseDb, -80.0);
        std::printf ("DSD64 1 kHz -6 dBFS, gain %.0f dB: level %+.4f dB, THD+N %.1f dB (20 kHz band; %.1f dB up to "
                     "44.1 kHz, the modulator's shaped noise), 2 kHz: %.1f dB\n",
                     gainDb, 20.0 * std::log10 (left.amplitude / expected), left.thdPlusNoiseDb, wide.thdPlusNoiseDb,
                     right.thdPlusNoiseDb);
        ::testing::Test::RecordProperty ("thd_n_db_gain_" + std::to_string ((int) gainDb),
                                         std::to_string (left.thdPlusNoiseDb));
    }
}

TEST (DsfPcm, LatencyIsTrimmedSoTheSineStartsInPhase)
{
    // The decoded sine lines up with the modulated one at lag 0: one frame of delay would
    // already cost more than this correlation allows.
    auto reader = openDsf (harbell::fixtures::makeDsf (sineSpec (1, 0.3)), 0, 96000, 0.0);
    ASSERT_NE (reader, nullptr);
    const auto b = readAll (*reader);
    std::vector<float> ref ((size_t) b.getNumSamples());
    for (size_t i = 0; i < ref.size(); ++i)
        ref[i] = (float) (0.5 * std::sin (2.0 * M_PI * 1000.0 * (double) i / 88200.0));
    // The margin also leaves room for the comparison that reads the reference one frame further
    // on.
    const int skip = 2000, n = b.getNumSamples() - 2 * skip;
    EXPECT_GT (mediatest::correlation (b.getReadPointer (0, skip), ref.data() + skip, n), 0.9995);
    // Shows that the test is sharp enough: one frame of 1 kHz at 88200 Hz is about 4.1 degrees,
    // and the cosine of that is about 0.9975.
    EXPECT_LT (mediatest::correlation (b.getReadPointer (0, skip), ref.data() + skip + 1, n), 0.9985);
}

TEST (DsfPcm, RandomSeeksGiveExactlyWhatASequentialDecodeGives)
{
    const auto file = harbell::fixtures::makeDsf (sineSpec (2, 0.4));
    auto sequential = openDsf (file, 0, 96000, 6.0);
    ASSERT_NE (sequential, nullptr);
    const auto whole = readAll (*sequential);
    // A second reader takes the seeks, so the sequential decode cannot be affected by them. The
    // fixed seed repeats the same positions in every run.
    auto seeking = openDsf (file, 0, 96000, 6.0);
    juce::Random random (42);
    for (int k = 0; k < 25; ++k)
    {
        const int start = random.nextInt ((int) seeking->lengthInSamples);
        // A read may run past the end of the file; the comparison stops at the last frame of the
        // sequential decode.
        const int n = 1 + random.nextInt (5000);
        juce::AudioBuffer<float> part (2, n);
        seeking->read (&part, 0, n, start, true, true);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n && start + i < whole.getNumSamples(); ++i)
                ASSERT_EQ (part.getSample (c, i), whole.getSample (c, start + i)) << "seek " << start << " + " << i;
    }
}

TEST (DsfPcm, SampleCountIsHonouredSoThePaddingMakesNoThump)
{
    // 0.1 s leaves the last block mostly padding (zero bytes, i.e. full negative DSD).
    DsfSpec spec;
    spec.channels = 1;
    // At 2822400 Hz this is 282240 bits or 35280 bytes: eight full blocks of 4096 bytes and 2512
    // bytes of a ninth.
    spec.seconds = 0.1;
    spec.constantByte = 0x55;
    auto reader = openDsf (harbell::fixtures::makeDsf (spec), 0, 96000, 6.0);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 282240 / 32);
    const auto b = readAll (*reader);
    // The magnitude covers the last frames too, where decoded padding would show first.
    EXPECT_EQ (b.getMagnitude (0, 0, b.getNumSamples()), 0.0f);
}

TEST (DsfChannels, EveryChannelCountAndBitOrderDecodesEachChannel)
{
    for (int bits : { 1, 8 })
        for (int channels = 1; channels <= 6; ++channels)
        {
            DsfSpec spec = sineSpec (channels, 0.12, 0.4);
            spec.bitsPerSample = bits;
            auto reader = openDsf (harbell::fixtures::makeDsf (spec), 0, 96000, 0.0);
            ASSERT_NE (reader, nullptr) << channels << " channels, " << bits << " bit";
            ASSERT_EQ ((int) reader->numChannels, channels);
            const auto b = readAll (*reader);
            for (int c = 0; c < channels; ++c)
            {
                const double f = 1000.0 * (c + 1);
                // No band limit is given, so the shaped noise counts in full; the distortion bound
                // below is therefore looser than in the two-channel sine test.
                const auto fit = mediatest::fitSine (b.getReadPointer (c, 1000), b.getNumSamples() - 2000, f, 88200.0);
                EXPECT_NEAR (fit.amplitude, 0.4, 0.01)
                    << "channel " << c << " of " << channels << ", " << bits << " bit";
                EXPECT_LT (fit.thdPlusNoiseDb, -50.0) << "channel " << c << " of " << channels;
            }
        }
}

TEST (DsfHeader, AMetadataChunkAfterTheDataIsStepsOver)
{
    DsfSpec spec = sineSpec (2, 0.05);
    // The extra bytes lie behind the audio, so the length must still come out at 141120 / 32 =
    // 4410 frames.
    spec.metadataBytes = 300;
    const auto file = harbell::fixtures::makeDsf (spec);
    auto reader = openDsf (file, 0, 96000, 0.0);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, (juce::int64) std::llround (0.05 * 2822400) / 32);
    const auto b = readAll (*reader);
    EXPECT_NEAR (mediatest::fitSine (b.getReadPointer (0, 500), b.getNumSamples() - 1000, 1000.0, 88200.0).amplitude,
                 0.5, 0.01);
}

TEST (DsfChannels, ChannelTypeSevenIsSixChannels)
{
    DsfSpec spec;
    spec.channels = 6;
    // The channel type is a field of its own beside the channel count; type 7 has to be accepted
    // together with six channels.
    spec.channelType = 7;
    spec.seconds = 0.01;
    spec.constantByte = 0x55;
    auto reader = openDsf (harbell::fixtures::makeDsf (spec), 0, 96000, 6.0);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 6u);
}

TEST (DsfHeader, ByteReversedFirstIdentifierIsReadAndReversedDsdiffRefused)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    spec.constantByte = 0x55;
    auto file = harbell::fixtures::makeDsf (spec);
    // Only the first chunk's header is reversed. The file must still open, with the order recorded
    // in the parsed header.
    harbell::fixtures::reverseFirstChunkHeader (file);
    auto* p = static_cast<juce::uint8*> (file.getData());
    auto reader = openDsf (file, 0, 96000, 6.0);
    ASSERT_NE (reader, nullptr);
    EXPECT_FALSE (reader->getHeader().nativeByteOrder);

    // Overwriting the first four bytes is enough, as the identifier alone must lead to the
    // refusal. Both spellings have to name DSDIFF in the message.
    for (const char* id : { "FRM8", "8MRF" })
    {
        std::memcpy (p, id, 4);
        juce::String error;
        EXPECT_EQ (openDsf (file, 0, 96000, 6.0, &error), nullptr);
        EXPECT_TRUE (error.contains ("DSDIFF")) << error;
    }
}

// One way to damage a valid file: apply changes the image in place, name labels the test, and
// expectedWords must occur in the error message.
struct Corruption
{
    const char* name;
    std::function<void (juce::MemoryBlock&)> apply;
    const char* expectedWords;
};

class DsfMalformed : public ::testing::TestWithParam<Corruption>
{
};

// Overwrites a header field in the machine's byte order, which matches the file's on a
// little-endian machine. There is no bounds check, so the offset must lie inside the block; memcpy
// allows unaligned offsets.
void putU32 (juce::MemoryBlock& b, int at, juce::uint32 v)
{
    std::memcpy (static_cast<char*> (b.getData()) + at, &v, 4);
}
void putU64 (juce::MemoryBlock& b, int at, juce::uint64 v)
{
    std::memcpy (static_cast<char*> (b.getData()) + at, &v, 8);
}

TEST_P (DsfMalformed, GetsAClearErrorAndNoReader)
{
    DsfSpec spec;
    spec.seconds = 0.02;
    spec.constantByte = 0x55;
    // The file is valid before the damage, so the error can be put down to that one change.
    auto file = harbell::fixtures::makeDsf (spec);
    GetParam().apply (file);
    juce::String error;
    auto reader = openDsf (file, 1, 384000, 6.0, &error);
    EXPECT_EQ (reader, nullptr);
    // The wording may differ in case and in the text around the expected words, but it must name
    // the right problem.
    EXPECT_TRUE (error.containsIgnoreCase (GetParam().expectedWords)) << GetParam().name << ": " << error;
}

// Each row breaks a single thing, so the message shows which check caught it. A chunk size
// includes the chunk's own 12-byte header, which is why 4 and 0 are both too small. Cutting the
// file to 40 bytes leaves the 28-byte DSD chunk and just the 12-byte header of the next one. The
// huge sizes and counts must be refused by comparison with the file, before they are used.
INSTANTIATE_TEST_SUITE_P (
    Table, DsfMalformed,
    ::testing::Values (
        Corruption{ "empty", [] (juce::MemoryBlock& b) { b.setSize (0); }, "too short" },
        Corruption{ "not dsf", [] (juce::MemoryBlock& b) { std::memcpy (b.getData(), "RIFF", 4); }, "not a DSF" },
        Corruption{ "truncated header", [] (juce::MemoryBlock& b) { b.setSize (40); }, "fmt" },
        Corruption{ "truncated data", [] (juce::MemoryBlock& b) { b.setSize (b.getSize() / 2); },
                    "larger than the file" },
        Corruption{ "lying data size", [] (juce::MemoryBlock& b) { putU64 (b, DsfLayout::kDataSize, 1ull << 40); },
                    "larger than the file" },
        Corruption{ "chunk smaller than header", [] (juce::MemoryBlock& b) { putU64 (b, DsfLayout::kFmtSize, 4); },
                    "smaller than its header" },
        Corruption{ "zero-size chunk", [] (juce::MemoryBlock& b) { putU64 (b, DsfLayout::kFmtSize, 0); },
                    "smaller than its header" },
        Corruption{ "zero channels", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kChannelNum, 0); },
                    "channel count" },
        Corruption{ "seven channels", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kChannelNum, 7); },
                    "channel count" },
        Corruption{ "channel type 9", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kChannelType, 9); },
                    "channel type" },
        Corruption{ "absurd rate", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kSampleRate, 4000000000u); },
                    "sampling frequency" },
        Corruption{ "zero rate", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kSampleRate, 0); },
                    "sampling frequency" },
        Corruption{ "bits 4", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kBitsPerSample, 4); },
                    "bits per sample" },
        Corruption{ "block size 0", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kBlockSize, 0); }, "block size" },
        Corruption{ "lying sample count",
                    [] (juce::MemoryBlock& b) { putU64 (b, DsfLayout::kSampleCount, 1ull << 50); }, "sample count" },
        Corruption{ "zero samples", [] (juce::MemoryBlock& b) { putU64 (b, DsfLayout::kSampleCount, 0); },
                    "no samples" },
        Corruption{ "format id", [] (juce::MemoryBlock& b) { putU32 (b, DsfLayout::kFormatId, 1); }, "format id" },
        Corruption{ "no data chunk",
                    [] (juce::MemoryBlock& b)
                    { std::memcpy (static_cast<char*> (b.getData()) + DsfLayout::kDataChunk, "junk", 4); },
                    "no data" },
        Corruption{ "dsd chunk size huge", [] (juce::MemoryBlock& b) { putU64 (b, 4, 1ull << 62); }, "does not fit" }),
    [] (const ::testing::TestParamInfo<Corruption>& param)
    {
        // GoogleTest allows only letters, digits and underscores in test names, so "zero-size
        // chunk" becomes "zero_size_chunk". Names must stay unique after this change.
        juce::String n (param.param.name);
        return n.replaceCharacters (" -", "__").toStdString();
    });

TEST (DsfCrossCheck, AgreesWithFfmpegsDecode)
{
    if (! mediatest::hasTool ("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const auto folder = mediatest::tempFolder ("dsf-ffmpeg");
    const auto dsf = folder.getChildFile ("sine.dsf");
    ASSERT_TRUE (harbell::fixtures::writeDsf (dsf, sineSpec (2, 0.5)));
    const auto raw = folder.getChildFile ("ffmpeg.f32");
    ASSERT_TRUE (
        mediatest::runTool ({ "ffmpeg", "-v", "error", "-y", "-i", dsf.getFullPathName(), "-af", "aresample=88200",
                              "-f", "f32le", "-acodec", "pcm_f32le", raw.getFullPathName() }));
    juce::MemoryBlock theirs;
    ASSERT_TRUE (raw.loadFileAsData (theirs));
    // A frame is two 4-byte floats, 8 bytes.
    const int frames = (int) (theirs.getSize() / 8);
    // Makes sure enough audio came back for the margins of 4000 frames taken off each end below.
    ASSERT_GT (frames, 30000);
    const auto* interleaved = static_cast<const float*> (theirs.getData());

    auto reader = openDsf (harbell::fixtures::makeDsf (sineSpec (2, 0.5)), 0, 96000, 0.0);
    ASSERT_NE (reader, nullptr);
    const auto ours = readAll (*reader);
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float> other ((size_t) frames);
        for (int i = 0; i < frames; ++i)
            other[(size_t) i] = interleaved[2 * i + c];
        // ffmpeg's filters have their own delay: take the best lag within +-64 frames.
        const int skip = 4000, n = std::min (frames, ours.getNumSamples()) - 2 * skip;
        // No correlation is lower than -1, so the first real value replaces it.
        double best = -1.0;
        int bestLag = 0;
        // The skip of 4000 frames is larger than the greatest lag, so the shifted window stays
        // inside the other decode at both ends. Only the correlation is judged; the lag is just
        // printed.
        for (int lag = -64; lag <= 64; ++lag)
        {
            const double r = mediatest::correlation (ours.getReadPointer (c, skip), other.data() + skip + lag, n);
            if (r > best)
            {
                best = r;
                bestLag = lag;
            }
        }
        std::printf ("ffmpeg cross-check channel %d: correlation %.6f at lag %d\n", c, best, bestLag);
        EXPECT_GE (best, 0.999) << "channel " << c;
    }
}
} // namespace
