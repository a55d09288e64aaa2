/*
 * Tests that the encoder delay and padding stored in an MP3's first frame are read correctly and
 * trimmed on decoding. The first two tests need no encoder: they build frames byte by byte and
 * pass them to the parser, directly or through a stream. The fixture tests encode a known signal
 * with the lame program, decode it through CMirelAudioFile and compare length, alignment and
 * samples. They skip themselves when lame is absent. A file without the tag is the counterpart,
 * and must match JUCE's plain MP3 reader.
 */
#include "MediaTestSupport.h"
#include "media/AudioFormatRegistration.h"
#include "media/CMirelAudioFile.h"
#include "media/Mp3GaplessFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace
{
// The defaults describe a valid tagged frame, so a case changes just the fields it is about.
// sideInfo has to agree with the version and channel mode in header, because it decides where the
// Info header goes.
struct FrameSpec
{
    juce::uint32 header = 0xfffb9064; // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, stereo: 417 bytes
    int sideInfo = 32;
    // Bits 1, 2, 4 and 8 announce the frame count, byte count, seek table and quality fields, in
    // that order in the frame.
    juce::uint32 flags = 0x0f;
    juce::uint32 frames = 115;
    std::string encoder = "LAME3.100";
    int delay = 576;
    int padding = 1260;
};

// Overwrites four existing bytes and does not grow the string; 115 becomes 00 00 00 73 in hex.
void putBigEndian (std::string& out, size_t at, juce::uint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[at + (size_t) i] = (char) ((v >> (24 - 8 * i)) & 0xff);
}

/** A first frame as an encoder writes it: header, zero side information, Xing/Info header with the
    fields its flags name, then the LAME tag. */
std::string infoFrame (const FrameSpec& spec, size_t size = 417)
{
    std::string out (size, '\0');
    putBigEndian (out, 0, spec.header);
    // The Info header follows the 4 header bytes and the side information, so it starts at byte 36
    // with the default 32.
    size_t pos = 4 + (size_t) spec.sideInfo;
    out.replace (pos, 4, "Info");
    putBigEndian (out, pos + 4, spec.flags);
    pos += 8;
    if (spec.flags & 1)
    {
        putBigEndian (out, pos, spec.frames);
        pos += 4;
    }
    // Fields other than the frame count stay zero but still take up room. With all four flags the
    // encoder name starts at 36 + 8 + 4 + 4 + 100 + 4 = 156; with the frame count alone it starts
    // at 48.
    pos += (spec.flags & 2) != 0 ? 4 : 0;
    pos += (spec.flags & 4) != 0 ? 100 : 0;
    pos += (spec.flags & 8) != 0 ? 4 : 0;
    out.replace (pos, spec.encoder.size(), spec.encoder);
    // Delay and padding are 12 bits each, packed into three bytes. For 576 (0x240) and 1260
    // (0x4ec) these are 24 04 ec, at bytes 177 to 179 of the default frame.
    out[pos + 21] = (char) (spec.delay >> 4);
    out[pos + 22] = (char) (((spec.delay & 0x0f) << 4) | (spec.padding >> 8));
    out[pos + 23] = (char) (spec.padding & 0xff);
    return out;
}

std::optional<Mp3EncoderGap> parse (const std::string& bytes)
{
    return Mp3EncoderGap::parseFrame ((const std::uint8_t*) bytes.data(), bytes.size());
}
} // namespace

TEST (Mp3EncoderGap, TagBytesGiveTheDelayAndPaddingOrNoAnswer)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        bool answers;
        int delay = 0, padding = 0;
        juce::int64 frames = 0;
    };
    FrameSpec lame;
    // Works on a copy of the defaults, so no case sees another's changes.
    auto with = [&] (auto change)
    {
        FrameSpec s = lame;
        change (s);
        return s;
    };
    // Takes the string by value, which leaves the shared full frame intact for the following
    // cases.
    auto corrupt = [] (std::string bytes, size_t at, char value)
    {
        bytes[at] = value;
        return bytes;
    };
    const std::string full = infoFrame (lame);
    // The corrupt cases each overwrite one byte of the valid frame: bytes 0 to 2 hold the sync,
    // version, layer, bit rate and sample rate, and byte 36 is the first letter of "Info". The
    // cuts end inside the structure they name; the one at 179 bytes drops only the low byte of the
    // padding.
    const Case cases[] = {
        { "LAME's own tag", full, true, 576, 1260, 115 },
        { "largest fields", infoFrame (with ([] (FrameSpec& s) { s.delay = s.padding = 4095; })), true, 4095, 4095,
          115 },
        { "ffmpeg's encoder name", infoFrame (with ([] (FrameSpec& s) { s.encoder = "Lavc58.91"; })), true, 576, 1260,
          115 },
        { "Xing header with only the frame count",
          infoFrame (with (
              [] (FrameSpec& s)
              {
                  s.flags = 1;
                  s.delay = 1105;
                  s.padding = 7;
              })),
          true, 1105, 7, 115 },
        { "mono MPEG-2 frame (short side information)",
          infoFrame (with (
                         [] (FrameSpec& s)
                         {
                             s.header = 0xfff3a0c4;
                             // Mono MPEG-2 has 9 bytes of side information, so the Info header
                             // starts at byte 13 and the tag's last padding byte is at 13 + 120 +
                             // 23 = 156.
                             s.sideInfo = 9;
                             s.delay = 528;
                             s.padding = 100;
                         }),
                     300),
          true, 528, 100, 115 },
        { "no encoder name after the Xing header", infoFrame (with ([] (FrameSpec& s) { s.encoder = "XXXX3.100"; })),
          false },
        { "no frame count", infoFrame (with ([] (FrameSpec& s) { s.flags = 0x0e; })), false },
        { "frame count of zero", infoFrame (with ([] (FrameSpec& s) { s.frames = 0; })), false },
        { "no Xing or Info header", corrupt (full, 36, 'X'), false },
        { "no frame sync", corrupt (full, 0, '\x7f'), false },
        { "layer I header", corrupt (full, 1, '\xff'), false },
        { "reserved MPEG version", corrupt (full, 1, '\xeb'), false },
        { "free-format bit rate", corrupt (full, 2, '\x00'), false },
        { "bad bit rate", corrupt (full, 2, '\xf0'), false },
        { "reserved sample rate", corrupt (full, 2, '\x9c'), false },
        { "cut inside the header", full.substr (0, 3), false },
        { "cut inside the Xing header", full.substr (0, 38), false },
        { "cut inside the frame count", full.substr (0, 46), false },
        { "cut inside the delay and padding", full.substr (0, 36 + 120 + 23), false },
        { "tag beyond the frame's own size (8 kbit/s MPEG-2.5: 72 bytes)",
          infoFrame (with (
              [] (FrameSpec& s)
              {
                  // At 8 kbit/s and 8 kHz the frame ends after 72 bytes, whereas the encoder name
                  // would start at 21 + 120 = 141. The bytes are present in the buffer, but they
                  // lie outside the frame and must not count.
                  s.header = 0xffe31844;
                  s.sideInfo = 17;
              })),
          false },
        { "empty", std::string(), false },
    };
    for (const auto& c : cases)
    {
        const auto gap = parse (c.bytes);
        // The assertion guards the values below, which are compared only when there is an answer;
        // the zero defaults of the other cases are not used.
        ASSERT_EQ (gap.has_value(), c.answers) << c.what;
        if (gap)
        {
            EXPECT_EQ (gap->encoderDelay, c.delay) << c.what;
            EXPECT_EQ (gap->padding, c.padding) << c.what;
            EXPECT_EQ (gap->frames, c.frames) << c.what;
        }
    }
}

TEST (Mp3EncoderGap, StreamReadSkipsAnId3TagAsTheReaderDoes)
{
    const std::string frame = infoFrame (FrameSpec());
    auto id3 = [] (int size, char revision = '\0')
    {
        std::string tag ("ID3\4", 4);
        tag += revision;
        tag += '\0';
        // ID3v2 stores the size as four 7-bit groups with the top bit clear, and does not count
        // the 10 header bytes. A size of 300 becomes 0, 0, 2, 44, as 2 * 128 + 44 = 300.
        tag += (char) ((size >> 21) & 0x7f);
        tag += (char) ((size >> 14) & 0x7f);
        tag += (char) ((size >> 7) & 0x7f);
        tag += (char) (size & 0x7f);
        return tag + std::string ((size_t) size, 'x');
    };
    struct Case
    {
        const char* what;
        std::string bytes;
        bool answers;
    };
    // The frame must come first or directly after a skipped tag: five zero bytes in front are
    // enough for no answer, so read does not hunt for a later sync.
    const Case cases[] = {
        { "frame first", frame, true },
        { "after an ID3v2 tag", id3 (300) + frame, true },
        { "after a large ID3v2 tag", id3 (200000) + frame, true },
        { "tag size pointing past the end", id3 (300).substr (0, 100), false },
        { "tag with a revision of 0xff is not skipped", id3 (300, '\xff') + frame, false },
        { "junk before the frame", std::string (5, '\0') + frame, false },
    };
    for (const auto& c : cases)
    {
        // The stream refers to the case's bytes without copying them, so they have to outlive it.
        juce::MemoryInputStream stream (c.bytes.data(), c.bytes.size(), false);
        EXPECT_EQ (Mp3EncoderGap::read (stream).has_value(), c.answers) << c.what;
    }
}

namespace
{
class Mp3Gapless : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mediatest::ensureFormats();
        folder = mediatest::tempFolder ("mp3gap");
    }

    /** Three tones that no shift of a few samples maps onto themselves. */
    static juce::AudioBuffer<float> tones (int frames)
    {
        // 441 Hz alone repeats every 100 samples; the other two tones break that period. The
        // amplitudes add up to 0.65, which leaves headroom for the codec.
        juce::AudioBuffer<float> out (2, frames);
        for (int i = 0; i < frames; ++i)
        {
            const double t = i / 44100.0;
            const double twoPi = 2.0 * juce::MathConstants<double>::pi;
            const double v = 0.3 * std::sin (twoPi * 441.0 * t) + 0.2 * std::sin (twoPi * 1234.5 * t + 0.3) +
                             0.15 * std::sin (twoPi * 3210.0 * t + 1.1);
            out.setSample (0, i, (float) v);
            // The inverted second channel makes swapped channels show up as a negative
            // correlation.
            out.setSample (1, i, (float) -v);
        }
        return out;
    }

    // The caller gets ownership of the buffer that readFile hands out, and a null result if it
    // hands out none, so callers check for null first.
    std::unique_ptr<juce::AudioSampleBuffer> load (const juce::File& file)
    {
        CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
        // An EXPECT is used because gtest's ASSERT macros cannot return from a function with a
        // result.
        EXPECT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr)) << loader.getLastError();
        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        return std::unique_ptr<juce::AudioSampleBuffer> (buffer);
    }

    juce::File folder;
};
} // namespace

TEST_F (Mp3Gapless, LameEncodedToneDecodesToTheSourcesExactLengthAndLinesUpWithIt)
{
    if (! mediatest::hasTool ("lame"))
        GTEST_SKIP() << "lame is not installed";
    constexpr int frames = 132300; // 3.000 s
    const auto source = tones (frames);
    const auto wav = folder.getChildFile ("tones.wav");
    juce::WavAudioFormat wavFormat;
    ASSERT_TRUE (mediatest::writeFloats (wavFormat, wav, source, 44100.0, 24));

    struct Case
    {
        const char* what;
        juce::StringArray options;
    };
    const Case cases[] = {
        { "lame's defaults", {} },
        { "constant 320 kbit/s", { "-b", "320" } },
        { "variable bit rate", { "-V", "2" } },
    };
    for (const auto& c : cases)
    {
        const auto mp3 = folder.getChildFile ("tones.mp3");
        juce::StringArray args{ "lame", "--quiet" };
        args.addArray (c.options);
        args.addArray ({ wav.getFullPathName(), mp3.getFullPathName() });
        ASSERT_TRUE (mediatest::runTool (args)) << c.what;

        const auto decoded = load (mp3);
        ASSERT_NE (decoded, nullptr) << c.what;
        ASSERT_EQ (decoded->getNumSamples(), frames) << c.what;
        for (int ch = 0; ch < 2; ++ch)
        {
            // Lined up: the best match is at offset 0, and a close one (the codec's error only).
            auto at = [&] (int offset)
            {
                // Leaving out 2000 frames at each end keeps the shifted window inside the decoded
                // buffer for every offset tried.
                constexpr int from = 2000, n = frames - 4000;
                return mediatest::correlation (source.getReadPointer (ch, from),
                                               decoded->getReadPointer (ch, from + offset), n);
            };
            EXPECT_GT (at (0), 0.995) << c.what << " channel " << ch;
            for (int offset : { -2, -1, 1, 2 })
                EXPECT_GT (at (0), at (offset)) << c.what << " channel " << ch << " offset " << offset;
            // The first and last milliseconds hold music, not the encoder's silence.
            EXPECT_GT (decoded->getRMSLevel (ch, 0, 441), 0.1f) << c.what;
            // The source's level is about sqrt((0.09 + 0.04 + 0.0225) / 2) = 0.28, so 0.1 allows
            // for codec error but fails if much of these 441 frames (10 ms) is silent.
            EXPECT_GT (decoded->getRMSLevel (ch, frames - 441, 441), 0.1f) << c.what;
        }

        // A reader opened afresh and read from a later position gives what the whole read gave
        // there (the position is the trimmed track's, as the track's length is).
        for (juce::int64 start : { (juce::int64) 1, (juce::int64) 70001, (juce::int64) frames - 5000 })
        {
            std::unique_ptr<juce::AudioFormatReader> reader (getSharedAudioFormatManager().createReaderFor (mp3));
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->lengthInSamples, frames) << c.what;
            // The last start, frames - 5000, makes this block end exactly on the final frame of
            // the trimmed track.
            juce::AudioBuffer<float> part (2, 5000);
            reader->read (&part, 0, 5000, start, true, true);
            for (int i = 0; i < 5000; i += 7)
                ASSERT_NEAR (part.getSample (0, i), decoded->getSample (0, (int) start + i), 1e-6f)
                    << c.what << " from " << start << " sample " << i;
        }
    }
}

TEST_F (Mp3Gapless, FilesWithoutTheTagPlayAsTheDecoderGivesThem)
{
    if (! mediatest::hasTool ("lame"))
        GTEST_SKIP() << "lame is not installed";
    const auto wav = folder.getChildFile ("tones.wav");
    juce::WavAudioFormat wavFormat;
    ASSERT_TRUE (mediatest::writeFloats (wavFormat, wav, tones (44100), 44100.0, 24));
    const auto mp3 = folder.getChildFile ("plain.mp3");
    // The -t option makes lame leave out its Info tag, so there is no delay or padding to trim.
    ASSERT_TRUE (mediatest::runTool ({ "lame", "--quiet", "-t", wav.getFullPathName(), mp3.getFullPathName() }));

    juce::MP3AudioFormat plainFormat;
    // The reader takes over the released stream, and the true argument has it deleted if no reader
    // can be made.
    std::unique_ptr<juce::AudioFormatReader> plain (
        plainFormat.createReaderFor (mp3.createInputStream().release(), true));
    ASSERT_NE (plain, nullptr);
    const auto decoded = load (mp3);
    ASSERT_NE (decoded, nullptr);
    EXPECT_EQ (decoded->getNumSamples(), plain->lengthInSamples);
    juce::AudioBuffer<float> expected (2, (int) plain->lengthInSamples);
    plain->read (&expected, 0, (int) plain->lengthInSamples, 0, true, true);
    // Equality is exact here, unlike the tolerance in the test above: with nothing trimmed, both
    // paths should yield the same decoded samples from frame 0.
    for (int i = 0; i < expected.getNumSamples(); i += 13)
        ASSERT_EQ (decoded->getSample (0, i), expected.getSample (0, i)) << "sample " << i;
}
