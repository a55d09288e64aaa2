/*
 * Moves 32-bit DSD words through the writer and back through the readers, and compares bits
 * instead of sample values, since a word carried in a float buffer means nothing as a number. The
 * round trip takes a generated file apart into words, lets the writer rebuild its data chunk
 * behind the generator's header, then opens the result with the streaming and the memory-mapped
 * reader. Further tests feed the writer memory streams or a stream of limited room to pin down
 * byte order, accepted widths and what happens after a failed write.
 */
#include "DsfWriter.h"
#include "HarbellTestSupport.h"
#include "MediaTestSupport.h"
#include "media/DsdAudioFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using harbell::fixtures::DsfLayout;
using harbell::fixtures::DsfSpec;

namespace
{
/** The 32-bit words the data chunk holds, 4 bytes per channel and frame, little-endian. */
std::vector<std::vector<int>> wordsOf (const juce::MemoryBlock& dsf, int channels)
{
    // The block must be at least kData bytes long, because the subtraction below is unsigned and
    // would wrap. The division drops a trailing partial frame: with two channels a frame takes 8
    // bytes, so 20 data bytes give 2 frames.
    const auto* data = static_cast<const juce::uint8*> (dsf.getData()) + DsfLayout::kData;
    const auto frames = (dsf.getSize() - DsfLayout::kData) / (size_t) (4 * channels);
    std::vector<std::vector<int>> words ((size_t) channels, std::vector<int> (frames));
    for (size_t f = 0; f < frames; ++f)
        for (int ch = 0; ch < channels; ++ch)
            words[(size_t) ch][f] =
                (int) juce::ByteOrder::littleEndianInt (data + (f * (size_t) channels + (size_t) ch) * 4);
    return words;
}

/** A DSF file whose data chunk is written by the DSD writer, frame by frame, from the words of
    a file made by the test generator; the header is the generator's. */
juce::File writeThroughTheWriter (const juce::File& folder, const juce::MemoryBlock& model, int channels)
{
    auto file = folder.getChildFile ("written.dsf");
    // A JUCE file output stream opens an existing file at its end, so a file left from an earlier
    // run would stay in front of the new data.
    file.deleteFile();
    auto stream = file.createOutputStream();
    EXPECT_TRUE (stream->write (model.getData(), DsfLayout::kData));
    DsdAudioFormat format;
    // The writer takes over the released stream. Both go when this function returns, which flushes
    // and closes the file before the caller reads it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.release(), 2822400.0, (unsigned int) channels, 32, {}, 0));
    EXPECT_NE (writer, nullptr);
    const auto words = wordsOf (model, channels);
    std::vector<const int*> pointers;
    for (auto& channel : words)
        pointers.push_back (channel.data());
    pointers.push_back (nullptr);
    // In uneven pieces, as a caller writing blocks would.
    const int frames = (int) words[0].size();
    // The sizes run 1, 5, 13, 29 and so on, starting at frames 0, 1, 6 and 19. The last piece is
    // cut to the frames that remain.
    for (int at = 0, n = 1; at < frames; at += n, n = n * 2 + 3)
    {
        // The writer expects an array of channel pointers ended by a null pointer, so each piece
        // gets a fresh array with its pointers moved on by the frames already written.
        std::vector<const int*> piece;
        for (int ch = 0; ch < channels; ++ch)
            piece.push_back (pointers[(size_t) ch] + at);
        piece.push_back (nullptr);
        EXPECT_TRUE (writer->write (piece.data(), std::min (n, frames - at)));
    }
    return file;
}

juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> b ((int) reader.numChannels, (int) reader.lengthInSamples);
    reader.read (&b, 0, b.getNumSamples(), 0, true, true);
    return b;
}

juce::uint32 bitsOf (float value)
{
    // Copying the bytes keeps the exact pattern. Comparing floats would call equal NaN patterns
    // different and would not tell -0 from 0.
    juce::uint32 bits;
    std::memcpy (&bits, &value, 4);
    return bits;
}
} // namespace

TEST (DsdWriter, DataWrittenByTheWriterReadsBackBitExactThroughBothReaders)
{
    auto folder = harbell::test::makeTempFolder ("dsd-roundtrip");
    DsfSpec spec;
    spec.seconds = 0.05;
    // Each channel has its own frequency, 1000 and 2000 Hz, so swapped channels cannot pass as
    // equal.
    spec.signal = [] (int ch, double t) { return 0.5 * std::sin (2.0 * M_PI * 1000.0 * (ch + 1) * t); };
    const auto model = harbell::fixtures::makeDsf (spec);
    const auto file = writeThroughTheWriter (folder, model, 2);

    // The writer added nothing and changed nothing: the file is the generator's, byte for byte.
    juce::MemoryBlock written;
    ASSERT_TRUE (file.loadFileAsData (written));
    // This compares the length as well, so a partial frame dropped by wordsOf or a byte added when
    // the writer closes would show here.
    ASSERT_EQ (written, model);

    // The streaming reader: DoP words and decimated PCM exactly as from the model in memory.
    DsdAudioFormat format;
    for (int mode : { 1, 0 })
    {
        SCOPED_TRACE (mode == 1 ? "DoP" : "PCM");
        std::unique_ptr<juce::AudioFormatReader> fromFile (
            format.createReaderFor (file.createInputStream().release(), true, mode, 384000, 6.0));
        // The stream keeps its own copy of the model, and the reader owns the stream, as it does
        // for the file.
        std::unique_ptr<juce::AudioFormatReader> fromModel (
            format.createReaderFor (new juce::MemoryInputStream (model, true), true, mode, 384000, 6.0));
        ASSERT_NE (fromFile, nullptr);
        ASSERT_NE (fromModel, nullptr);
        const auto a = readAll (*fromFile);
        const auto b = readAll (*fromModel);
        ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                ASSERT_EQ (bitsOf (a.getSample (ch, i)), bitsOf (b.getSample (ch, i))) << ch << " " << i;
    }

    // The memory-mapped reader hands out the very words the writer was given.
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (format.createMemoryMappedReader (file));
    ASSERT_NE (mapped, nullptr);
    std::unique_ptr<juce::AudioFormatReader> plain (format.createReaderFor (file.createInputStream().release(), true));
    EXPECT_EQ (mapped->sampleRate, plain->sampleRate);
    EXPECT_EQ (mapped->numChannels, 2u);
    EXPECT_EQ (mapped->lengthInSamples, plain->lengthInSamples);
    // A memory-mapped reader can only read a range that has been mapped, so this has to come
    // before readAll.
    ASSERT_TRUE (mapped->mapEntireFile());
    const auto words = wordsOf (model, 2);
    const auto out = readAll (*mapped);
    // The data chunk is padded to whole blocks while the reader's length follows the sample count,
    // so there may be more words than frames but never fewer.
    ASSERT_LE ((size_t) out.getNumSamples(), words[0].size());
    // The words survive the float buffer only if the reader passes them through as they are;
    // scaling from integer to float would change their bits.
    for (int ch = 0; ch < 2; ++ch)
        for (int f = 0; f < out.getNumSamples(); ++f)
            ASSERT_EQ (bitsOf (out.getSample (ch, f)), (juce::uint32) words[(size_t) ch][(size_t) f]) << ch << " " << f;
}

TEST (DsdWriter, AFileWithByteReversedIdentifiersIsMappedBigEndian)
{
    auto folder = harbell::test::makeTempFolder ("dsd-reversed");
    DsfSpec spec;
    spec.seconds = 0.01;
    spec.constantByte = 0x69;
    auto model = harbell::fixtures::makeDsf (spec);
    harbell::fixtures::reverseFirstChunkHeader (model);
    auto* p = static_cast<juce::uint8*> (model.getData());
    // Distinct bytes in the first frame, so that the order shows.
    const juce::uint8 first[] = { 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14 };
    // A frame is four bytes of channel 0 followed by four of channel 1, so these eight bytes are
    // exactly frame 0.
    std::memcpy (p + DsfLayout::kData, first, sizeof (first));
    auto file = folder.getChildFile ("reversed.dsf");
    ASSERT_TRUE (file.replaceWithData (model.getData(), model.getSize()));

    DsdAudioFormat format;
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (format.createMemoryMappedReader (file));
    ASSERT_NE (mapped, nullptr);
    ASSERT_TRUE (mapped->mapEntireFile());
    const auto out = readAll (*mapped);
    // Read big-endian, 01 02 03 04 gives 0x01020304; little-endian would give 0x04030201.
    EXPECT_EQ (bitsOf (out.getSample (0, 0)), 0x01020304u);
    EXPECT_EQ (bitsOf (out.getSample (1, 0)), 0x11121314u);
    // The constant byte looks the same in either order, so this only shows that frame 1 starts
    // right behind the eight distinct bytes.
    EXPECT_EQ (bitsOf (out.getSample (0, 1)), 0x69696969u);
}

TEST (DsdWriter, EachWidthIsWrittenLittleEndianAndOtherWidthsAreRefused)
{
    struct Case
    {
        int bits;
        std::vector<juce::uint8> bytes; // of the frame { 0x12345678, -2 }
    };
    // Samples are left-justified in 32 bits. At 24 bits the low byte is dropped, so 0x12345678
    // becomes 0x123456 and -2 becomes -1. At 64 bits the word fills the upper half and the lower
    // four bytes are zero.
    const Case cases[] = {
        { 24, { 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF } },
        { 32, { 0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF } },
        { 64, { 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF } },
    };
    DsdAudioFormat format;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bits);
        juce::MemoryBlock block;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (block, false), 2822400.0, 2, c.bits, {}, 0));
        ASSERT_NE (writer, nullptr);
        const int left[] = { 0x12345678 }, right[] = { -2 };
        const int* channels[] = { left, right, nullptr };
        ASSERT_TRUE (writer->write (channels, 1));
        // The memory stream may hold the block larger than its content until it is flushed or
        // destroyed, so the writer that owns it must go before the size is checked.
        writer.reset();
        ASSERT_EQ (block.getSize(), c.bytes.size());
        EXPECT_EQ (std::memcmp (block.getData(), c.bytes.data(), c.bytes.size()), 0);
    }

    for (int bits : { 8, 16, 20, 48 })
    {
        // The stream lives on the stack, so a refused width must leave it with the caller and not
        // delete it.
        juce::MemoryOutputStream stream;
        EXPECT_EQ (format.createWriterFor (&stream, 2822400.0, 2, bits, {}, 0), nullptr) << bits;
    }
}

TEST (DsdWriter, AWriteFailsForGoodOnceTheStreamRefusesOrTheSizeCapIsReached)
{
    /** Takes a fixed number of bytes, then refuses. */
    struct ShortStream : juce::OutputStream
    {
        explicit ShortStream (size_t room) : m_room (room) {}
        void flush() override {}
        bool setPosition (juce::int64) override { return false; }
        juce::int64 getPosition() override { return (juce::int64) m_taken; }
        bool write (const void*, size_t n) override
        {
            // A call that does not fit is refused whole, so m_taken counts accepted bytes only.
            if (m_taken + n > m_room)
                return false;
            m_taken += n;
            return true;
        }
        size_t m_room, m_taken = 0;
    };
    const int left[] = { 1, 2, 3, 4 }, right[] = { 5, 6, 7, 8 };
    const int* channels[] = { left, right, nullptr };
    DsdAudioFormat format;

    // The writer owns the stream. This plain pointer is kept to change the room and read the
    // count, and is valid only while the writer lives.
    auto* stream = new ShortStream (16);
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, 2822400.0, 2, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    // Two frames of two 4-byte words are 16 bytes, which fills the room exactly.
    EXPECT_TRUE (writer->write (channels, 2));
    EXPECT_FALSE (writer->write (channels, 1)); // no room left
    // With room again the stream would accept the frame, so the next failure can only come from
    // the writer remembering the first one. The unchanged count shows that it did not even ask the
    // stream.
    stream->m_room = 1024;
    EXPECT_FALSE (writer->write (channels, 1)); // failed for good
    EXPECT_EQ (stream->m_taken, 16u);

    juce::MemoryBlock block;
    // The concrete type is needed for getBytesWritten. The channel arrays hold four samples, so
    // the huge write below must be refused before any sample past them is read.
    std::unique_ptr<DsdAudioFormatWriter> capped (static_cast<DsdAudioFormatWriter*> (
        format.createWriterFor (new juce::MemoryOutputStream (block, false), 2822400.0, 2, 64, {}, 0)));
    // 0x10000000 frames of 16 bytes pass the cap: refused before anything is written.
    EXPECT_FALSE (capped->write (channels, 0x10000000));
    // One frame alone is far below the cap, so this failure shows that the earlier refusal sticks.
    EXPECT_FALSE (capped->write (channels, 1));
    EXPECT_EQ (block.getSize(), 0u);
    EXPECT_EQ (capped->getBytesWritten(), 0);
}
