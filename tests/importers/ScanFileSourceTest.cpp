/*
 * Checks ScanFileSource, which serves a file in blocks, against other ways of getting the same
 * bytes. Plain reads are compared with slices of the data held in memory, the tag stream with
 * TagLib's own FileStream, and the reader stream with a juce::FileInputStream. The comparisons use
 * long runs of seeded random steps, so state that drifts apart, such as a position after an odd
 * seek, shows up at a step number that can be reproduced. The last test runs a whole scanner pass
 * over a file longer than several blocks.
 */
#include "ImportTestSupport.h"

#include "importers/MirelLocalFileScanner.h"
#include "importers/ScanFileSource.h"
#include "media/AudioFormatRegistration.h"

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

using namespace importtest;

namespace
{
// Signed on purpose: the tests subtract from it and also use positions before the start of the
// file, which would wrap round in an unsigned type.
constexpr auto kBlock = (juce::int64) ScanFileSource::kBlockBytes;

// The same seed gives the same bytes in each run, so a failure repeats. Random content also makes
// a block served from the wrong place differ from the expected one, which a regular pattern could
// hide.
std::vector<char> randomBytes (size_t size, unsigned seed)
{
    std::mt19937 random (seed);
    std::vector<char> bytes (size);
    for (auto& b : bytes)
        b = (char) (random() & 0xff);
    return bytes;
}

juce::File writeBytes (const juce::File& file, const std::vector<char>& bytes)
{
    EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
    return file;
}

/** What a read of count bytes at position must give: the file's bytes there, cut at its end. */
std::vector<char> expectedAt (const std::vector<char>& file, juce::int64 position, juce::int64 count)
{
    if (position < 0 || position >= (juce::int64) file.size())
        return {};
    // With a file of 1000 bytes, position 997 and count 10, end is min (1000, 1007) = 1000 and
    // three bytes come back. A count of 0 gives an empty slice.
    const auto end = std::min ((juce::int64) file.size(), position + count);
    return std::vector<char> (file.begin() + position, file.begin() + end);
}

// Returns as many bytes as the source says it read. The buffer is filled with 'x', so bytes that
// were counted but not written differ from the random data with near certainty over longer
// stretches. The one extra element keeps the pointer valid when count is 0.
std::vector<char> readFrom (ScanFileSource& source, juce::int64 position, juce::int64 count)
{
    std::vector<char> out ((size_t) count + 1, 'x');
    out.resize (source.read (position, out.data(), (size_t) count));
    return out;
}
} // namespace

TEST (ScanFileSource, ReadsGiveTheFileBytesAtEveryPlaceAndSize)
{
    const auto folder = tempFolder ("source");
    // The 123 extra bytes leave a short sixth block, so reads near the end meet a block that is
    // not full.
    const auto bytes = randomBytes ((size_t) (5 * kBlock + 123), 7);
    const auto size = (juce::int64) bytes.size();
    const auto file = writeBytes (folder.getChildFile ("blocks.bin"), bytes);

    ScanFileSource source;
    ASSERT_TRUE (source.open (file.getFullPathName()));
    EXPECT_EQ (source.size(), size);

    struct Case
    {
        juce::int64 position, count;
        const char* what;
    };
    const Case cases[] = {
        { 0, 10, "start" },
        { 0, kBlock, "one whole block, read straight" },
        { kBlock - 5, 10, "across two blocks" },
        { 3 * kBlock - 1, 2, "the last byte of one block and the first of the next" },
        { kBlock - 1, 2 * kBlock + 3, "longer than a block, not on a block's start" },
        { size - 3, 10, "past the end: cut" },
        { size - kBlock - 3, kBlock + 100, "a long read past the end: cut" },
        { size, 5, "at the end: nothing" },
        { size + 100, 5, "after the end: nothing" },
        { -1, 4, "before the start: nothing" },
        { 0, size + 50, "the whole file and more" },
        { 5, 0, "no bytes asked" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (readFrom (source, c.position, c.count), expectedAt (bytes, c.position, c.count)) << c.what;

    // Reads all over the file, more blocks than the source keeps, in any order.
    std::mt19937 random (11);
    for (int i = 0; i < 3000; ++i)
    {
        // The cast comes before the subtraction, so positions run from -10 to size + 9 and the
        // reads also start before the file and after its end.
        const auto position = (juce::int64) (random() % (size + 20)) - 10;
        // One read in ten may be almost three blocks long and so cross several borders; the others
        // stay under 600 bytes and mostly fall inside one block.
        const auto count = (juce::int64) (i % 10 == 0 ? random() % (3 * kBlock) : random() % 600);
        ASSERT_EQ (readFrom (source, position, count), expectedAt (bytes, position, count))
            << "read " << i << " at " << position << " of " << count;
    }

    // Another file of the same size: nothing of the first one's blocks is served for it.
    const auto other = randomBytes (bytes.size(), 8);
    const auto otherFile = writeBytes (folder.getChildFile ("other.bin"), other);
    // Opened again without a close in between, and with a file of equal length, so blocks kept
    // from the first file could not be told apart by size.
    ASSERT_TRUE (source.open (otherFile.getFullPathName()));
    for (const auto& c : cases)
        EXPECT_EQ (readFrom (source, c.position, c.count), expectedAt (other, c.position, c.count)) << c.what;

    // A file cut short while it is read (rewritten by another program): no byte past its new end
    // is made up, though the size taken at the open promised more.
    ASSERT_TRUE (otherFile.replaceWithData (other.data(), 1000));
    ASSERT_TRUE (source.open (otherFile.getFullPathName()));
    // This cuts the file in place, under the handle the source already holds. The size seen at the
    // open was 1000, but the read of 400 bytes at 500 may give only the 100 bytes from 500 to 599.
    std::filesystem::resize_file (otherFile.getFullPathName().toStdString(), 600);
    EXPECT_EQ (readFrom (source, 500, 400),
               expectedAt (std::vector<char> (other.begin(), other.begin() + 600), 500, 400));

    source.close();
    EXPECT_FALSE (source.isOpen());
    EXPECT_TRUE (readFrom (source, 0, 10).empty());
    EXPECT_FALSE (source.open (folder.getChildFile ("missing.bin").getFullPathName()));
    EXPECT_FALSE (source.open (folder.getFullPathName())) << "a folder is no file to read";
    // A failed open must leave the source closed, so a read after it gives nothing instead of
    // bytes from an earlier file.
    EXPECT_TRUE (readFrom (source, 0, 10).empty());
}

TEST (ScanFileSource, TheTagStreamAnswersAsTagLibsOwnFileStream)
{
    // The same seeks, reads and questions on TagLib's own read-only file stream and on ours.
    const auto bytes = randomBytes ((size_t) (3 * kBlock + 77), 21);
    const auto file = writeBytes (tempFolder ("tagstream").getChildFile ("stream.bin"), bytes);
    const auto path = file.getFullPathName();
    TagLib::FileStream theirs (path.toRawUTF8(), true);
    ScanFileSource source;
    ASSERT_TRUE (source.open (path));
    auto& ours = source.tagStream();
    ASSERT_TRUE (theirs.isOpen());
    EXPECT_TRUE (ours.isOpen());
    EXPECT_TRUE (ours.readOnly());
    EXPECT_EQ (ours.length(), theirs.length());

    // Each amount is drawn once and given to both streams, so they get the same sequence and their
    // positions can be compared after each step.
    std::mt19937 random (5);
    const long size = (long) bytes.size();
    for (int i = 0; i < 2000; ++i)
    {
        const auto step = random() % 5;
        if (step == 0)
        {
            const long offset = (long) (random() % (size + 200));
            theirs.seek (offset, TagLib::IOStream::Beginning);
            ours.seek (offset, TagLib::IOStream::Beginning);
        }
        else if (step == 1)
        {
            // Offsets run from -2000 to 1999, so a seek near the start can aim before it: from
            // position 100, an offset of -2000 aims at -1900. Whatever position TagLib's stream
            // then reports is the one ours must report too.
            const long offset = (long) (random() % 4000) - 2000;
            theirs.seek (offset, TagLib::IOStream::Current);
            ours.seek (offset, TagLib::IOStream::Current);
        }
        else if (step == 2)
        {
            // From 500 bytes before the end to 99 after it, so the reads that follow are often cut
            // short or start past the end.
            const long offset = (long) (random() % 600) - 500;
            theirs.seek (offset, TagLib::IOStream::End);
            ours.seek (offset, TagLib::IOStream::End);
        }
        else
        {
            const auto length = (unsigned long) (step == 3 ? random() % 5000 : random() % (2 * kBlock));
            ASSERT_EQ (ours.readBlock (length), theirs.readBlock (length)) << "step " << i;
        }
        ASSERT_EQ (ours.tell(), theirs.tell()) << "step " << i;
    }
    // One side is made a std::string so that the characters are compared and not two pointers.
    EXPECT_EQ (ours.name(), std::string (theirs.name()));

    // Writing through it changes nothing.
    ours.seek (0);
    ours.writeBlock ("changed");
    ours.insert ("more", 0, 0);
    ours.removeBlock (0, 10);
    ours.truncate (10);
    source.close();
    juce::MemoryBlock after;
    ASSERT_TRUE (file.loadFileAsData (after));
    // The size is asserted first, because the memcmp below reads bytes.size() bytes from both
    // blocks.
    ASSERT_EQ (after.getSize(), bytes.size());
    EXPECT_EQ (std::memcmp (after.getData(), bytes.data(), bytes.size()), 0);
}

TEST (ScanFileSource, TheReaderStreamAnswersAsAFileInputStream)
{
    const auto bytes = randomBytes ((size_t) (2 * kBlock + 999), 33);
    const auto file = writeBytes (tempFolder ("juce").getChildFile ("stream.bin"), bytes);
    juce::FileInputStream theirs (file);
    ASSERT_TRUE (theirs.openedOk());
    ScanFileSource source;
    ASSERT_TRUE (source.open (file.getFullPathName()));
    // Declared after source, so it is destroyed before the source it was made from.
    auto ours = source.createInputStream();
    EXPECT_EQ (ours->getTotalLength(), theirs.getTotalLength());

    std::mt19937 random (9);
    for (int i = 0; i < 2000; ++i)
    {
        if (random() % 3 == 0)
        {
            // Up to 99 bytes past the end. Our stream must accept such a position, and the
            // comparison after the step shows whether it then reports the same place as JUCE's.
            const auto position = (juce::int64) (random() % (bytes.size() + 100));
            EXPECT_TRUE (ours->setPosition (position));
            theirs.setPosition (position);
        }
        else
        {
            const int count = (int) (i % 7 == 0 ? random() % (2 * kBlock) : random() % 3000);
            std::vector<char> a ((size_t) count + 1), b ((size_t) count + 1);
            const int gotOurs = ours->read (a.data(), count);
            const int gotTheirs = theirs.read (b.data(), count);
            // Asserted before the contents are compared, so that the memcmp covers a length both
            // streams really delivered.
            ASSERT_EQ (gotOurs, gotTheirs) << "step " << i;
            ASSERT_EQ (std::memcmp (a.data(), b.data(), (size_t) gotOurs), 0) << "step " << i;
        }
        ASSERT_EQ (ours->getPosition(), theirs.getPosition()) << "step " << i;
        ASSERT_EQ (ours->isExhausted(), theirs.isExhausted()) << "step " << i;
    }
}

TEST (ScanFileSource, AFileSpanningSeveralBlocksIsScannedWhole)
{
    // Ten seconds of audio after a tag holding a picture longer than a block: the tag, the
    // picture, the first frames, the last frame and the end of the file each lie in another
    // block, and the picture is read in one piece.
    ensureFormats();
    const auto folder = tempFolder ("spanning").getChildFile ("Album");
    folder.createDirectory();
    const auto wav = folder.getChildFile ("source.wav");
    ASSERT_TRUE (writeWav (wav, 10.0));
    const auto mp3 = folder.getChildFile ("01_big.mp3").getFullPathName();
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "-b", "128", wav.getFullPathName(), mp3 }));
    // The picture is plain random data under a JPEG type. It is expected back byte for byte, so it
    // need not be a picture that can be decoded.
    const auto big = randomBytes ((size_t) (3 * kBlock + 1000), 4);
    const juce::MemoryBlock bigPicture (big.data(), big.size());
    const auto small = encodePng (makeImage (30, 20));
    {
        // The block ends the TagLib file's life, so it is closed before the scanner opens the same
        // path.
        TagLib::MPEG::File f (mp3.toRawUTF8());
        auto* tag = f.ID3v2Tag (true);
        tag->setTitle ("Spanning");
        tag->setTrack (7);
        addPictureFrame (*tag, bigPicture, "image/jpeg");
        addPictureFrame (*tag, small, "image/png");
        ASSERT_TRUE (f.save (TagLib::MPEG::File::ID3v2));
    }
    // Guards the layout the test depends on. Ten seconds at 128 kbit/s are about 160000 bytes, and
    // the picture adds three blocks and 1000 bytes, so the file passes five blocks only while a
    // block is below roughly 80000 bytes. With larger blocks the audio would have to be made
    // longer.
    ASSERT_GT (juce::File (mp3).getSize(), 5 * kBlock);

    MirelLocalFileScanner scanner;
    scanner.m_singleFile = mp3;
    scanner.setBatchSize (1);
    // run is called directly on this thread, so the results are complete when it returns. The
    // pairs taken below are references into them and stay valid only while the scanner keeps the
    // set.
    scanner.run();
    ASSERT_EQ (scanner.m_results.size(), 1u);
    const auto& pairs = scanner.m_results.front()->m_pairs;

    auto pictureIs = [&pairs] (const char* name, const juce::MemoryBlock& expected)
    {
        const auto* pair = pairNamed (pairs, name);
        return pair != nullptr && pair->m_data.size() == expected.getSize() &&
               std::memcmp (pair->m_data.data(), expected.getData(), expected.getSize()) == 0;
    };
    EXPECT_TRUE (pictureIs ("Image0", bigPicture));
    EXPECT_TRUE (pictureIs ("Image1", small));
    EXPECT_EQ (valueOf (pairs, "Title"), "Spanning");
    EXPECT_EQ (valueOf (pairs, "Track Number"), "7");
    // No album was written to the tag, so this is the name of the folder holding the file.
    EXPECT_EQ (valueOf (pairs, "Album"), "Album");

    // TagLib's own reading of the file gives the same audio properties.
    TagLib::FileRef ref (mp3.toRawUTF8(), true, TagLib::AudioProperties::Average);
    ASSERT_NE (ref.audioProperties(), nullptr);
    EXPECT_EQ (valueOf (pairs, "Bitrate"), juce::String (ref.audioProperties()->bitrate()));
    // The audio reader's figures, as the reader gives them opening the file itself.
    std::unique_ptr<juce::AudioFormatReader> reader (getSharedAudioFormatManager().createReaderFor (juce::File (mp3)));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (valueOf (pairs, "Sample Rate"), MirelLocalFileScanner::numberText (reader->sampleRate));
    EXPECT_EQ (valueOf (pairs, "Duration"),
               MirelLocalFileScanner::numberText ((double) reader->lengthInSamples / reader->sampleRate));
    EXPECT_EQ (valueOf (pairs, "Channels"), juce::String ((int) reader->numChannels));

    // And the same set comes from the tag reader alone for its part (its own open of the file).
    PairList alone;
    MirelLocalFileScanner::readTags (mp3, alone.pairs);
    for (const auto* pair : alone.pairs)
        if (pair->Name != "Sample Rate" && pair->Name != "Channels" && pair->Name != "Duration")
        {
            const auto* scanned = pairNamed (pairs, pair->Name);
            ASSERT_NE (scanned, nullptr) << pair->Name;
            EXPECT_EQ (scanned->Value, pair->Value) << pair->Name;
            EXPECT_EQ (scanned->m_data, pair->m_data) << pair->Name;
        }
}
