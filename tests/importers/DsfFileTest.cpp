#include "ImportTestSupport.h"

#include "importers/DSFFile.h"
#include "importers/MirelLocalFileScanner.h"

#include <gtest/gtest.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

using namespace importtest;
using harbell::fixtures::DsfLayout;
using harbell::fixtures::DsfSpec;

namespace
{
void patchU32 (juce::MemoryBlock& block, int offset, juce::uint32 value)
{
    for (int i = 0; i < 4; ++i)
        block[(size_t) offset + (size_t) i] = (char) (value >> (8 * i));
}

void patchU64 (juce::MemoryBlock& block, int offset, juce::uint64 value)
{
    for (int i = 0; i < 8; ++i)
        block[(size_t) offset + (size_t) i] = (char) (value >> (8 * i));
}

/** The ID3v2 tag held in the file's metadata chunk, parsed by TagLib's own MPEG reader. */
juce::String titleReadByTagLib (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    const auto pointer = readLE64 (file, DsfLayout::kMetadataPos);
    if (pointer == 0 || pointer >= bytes.getSize())
        return "<no chunk>";
    TagLib::ByteVector chunk (static_cast<const char*> (bytes.getData()) + pointer,
                              (unsigned int) (bytes.getSize() - pointer));
    TagLib::ByteVectorStream stream (chunk);
    TagLib::MPEG::File mpeg (&stream, TagLib::ID3v2::FrameFactory::instance(), false);
    if (! mpeg.hasID3v2Tag())
        return "<no tag>";
    return juce::String::fromUTF8 (mpeg.ID3v2Tag()->title().toCString (true));
}

juce::String ffprobeTitle (const juce::File& file)
{
    juce::String out;
    if (! runTool ({ "ffprobe", "-v", "error", "-show_entries", "format_tags=title", "-of", "default=nw=1:nk=1",
                     file.getFullPathName() },
                   &out))
        return "<ffprobe failed>";
    return out.trim();
}
} // namespace

TEST (DsfHeader, ValidFilesGiveTheirProperties)
{
    struct Case
    {
        int rate, bits, channels;
        juce::uint64 samples;
        int bitrate, length;
    };
    for (const auto& c :
         { Case{ 2822400, 1, 2, 2822400ull * 3, 2756, 3 }, Case{ 5644800, 1, 2, 5644800ull * 2, 5512, 2 },
           Case{ 2822400, 8, 6, 2822400ull, 22050, 1 }, Case{ 2822400, 1, 0, 0, 2756, 0 } })
    {
        DsfSpec spec;
        spec.dsdRate = c.rate;
        spec.bitsPerSample = c.bits;
        spec.channels = c.channels == 0 ? 1 : c.channels;
        spec.seconds = 0.01;
        auto block = harbell::fixtures::makeDsf (spec);
        patchU64 (block, DsfLayout::kSampleCount, c.samples);
        patchU32 (block, DsfLayout::kChannelNum, (juce::uint32) c.channels);
        const DSFHeader header (TagLib::ByteVector (static_cast<const char*> (block.getData()), 80));
        SCOPED_TRACE (c.rate);
        EXPECT_TRUE (header.isValid());
        EXPECT_EQ (header.sampleRate(), c.rate);
        EXPECT_EQ (header.channelNum(), c.channels);
        EXPECT_EQ (header.bitsPerSample(), c.bits);
        EXPECT_EQ (header.sampleCount(), c.samples);
        EXPECT_EQ (header.fileSize(), (juce::uint64) block.getSize());
        EXPECT_EQ (header.ID3v2Offset(), 0u);

        auto file = tempFolder ("dsfprops").getChildFile ("a.dsf");
        file.replaceWithData (block.getData(), block.getSize());
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        ASSERT_NE (dsf.audioProperties(), nullptr);
        EXPECT_EQ (dsf.audioProperties()->sampleRate(), c.rate);
        EXPECT_EQ (dsf.audioProperties()->channels(), c.channels);
        EXPECT_EQ (dsf.audioProperties()->bitrate(), c.bitrate);
        EXPECT_EQ (dsf.audioProperties()->length(), c.length);
        EXPECT_FALSE (dsf.hasID3v2Tag());
        ASSERT_NE (dsf.tag(), nullptr);
        EXPECT_TRUE (dsf.tag()->isEmpty());
        EXPECT_TRUE (dsf.properties().isEmpty());
    }
}

TEST (DsfHeader, EachFailedCheckNamesItsField)
{
    struct Case
    {
        int offset, width;
        juce::uint64 value;
        const char* message;
    };
    const Case cases[] = {
        { 0, 4, 0x20585344 /* "DSX " */, "DSD::Header::parse(): DSD header's first 4 bytes != 'DSD '" },
        { 4, 8, 27, "DSD::Header::parse(): DSD header size is incorrect" },
        { DsfLayout::kFmtChunk, 4, 0x20746d66 + 1, "DSD::Header::parse(): FMT header's first 4 bytes != 'fmt '" },
        { DsfLayout::kFmtSize, 8, 51, "DSD::Header::parse(): FMT header size is incorrect" },
        { DsfLayout::kFmtChunk + 12, 4, 2, "DSD::Header::parse(): format version != 1" },
        { DsfLayout::kFormatId, 4, 1, "DSD::Header::parse(): format ID != 0" },
        { DsfLayout::kChannelType, 4, 0, "DSD::Header::parse(): channel type out of range" },
        { DsfLayout::kChannelType, 4, 8, "DSD::Header::parse(): channel type out of range" },
        { DsfLayout::kChannelNum, 4, 9, "DSD::Header::parse(): channel num out of range" },
        { DsfLayout::kSampleRate, 4, 11289600, "DSD::Header::parse(): invalid sampling frequency" },
        { DsfLayout::kBitsPerSample, 4, 4, "DSD::Header::parse(): bits per sample invalid" },
        { DsfLayout::kBlockSize, 4, 2048, "DSD::Header::parse(): block size != 4096" },
    };
    DsfSpec spec;
    spec.seconds = 0.01;
    for (const auto& c : cases)
    {
        auto block = harbell::fixtures::makeDsf (spec);
        if (c.width == 4)
            patchU32 (block, c.offset, (juce::uint32) c.value);
        else
            patchU64 (block, c.offset, c.value);
        auto file = tempFolder ("dsfbad").getChildFile ("bad.dsf");
        file.replaceWithData (block.getData(), block.getSize());

        testing::internal::CaptureStderr();
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        const auto err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE (c.message);
        EXPECT_NE (err.find (c.message), std::string::npos) << err;
        EXPECT_NE (err.find ("DSFProperties::read(): file header is not valid"), std::string::npos);
        ASSERT_NE (dsf.audioProperties(), nullptr);
        EXPECT_EQ (dsf.audioProperties()->sampleRate(), 0);
        EXPECT_EQ (dsf.audioProperties()->channels(), 0);
        EXPECT_EQ (dsf.audioProperties()->length(), 0); // no division by a zero rate
        EXPECT_FALSE (dsf.hasID3v2Tag());
    }

    // A file shorter than the header.
    auto shortFile = tempFolder ("dsfshort").getChildFile ("short.dsf");
    auto block = harbell::fixtures::makeDsf (spec);
    shortFile.replaceWithData (block.getData(), 79);
    testing::internal::CaptureStderr();
    DSFFile dsf (shortFile.getFullPathName().toRawUTF8());
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE (err.find ("DSFHeader::parse(): header size incorrect\nDSFProperties::read(): file header is not valid"),
               std::string::npos)
        << err;

    // A file that does not open gives no tag and no properties.
    DSFFile missing (tempFolder ("dsfmissing").getChildFile ("none.dsf").getFullPathName().toRawUTF8());
    EXPECT_EQ (missing.tag(), nullptr);
    EXPECT_EQ (missing.audioProperties(), nullptr);
}

TEST (DsfFile, SaveAppendsRewritesAndRemovesTheTag)
{
    DsfSpec spec;
    spec.seconds = 0.05;
    spec.signal = [] (int, double t) { return 0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * t); };
    auto file = tempFolder ("dsfsave").getChildFile ("tone.dsf");
    ASSERT_TRUE (harbell::fixtures::writeDsf (file, spec));
    juce::MemoryBlock original;
    file.loadFileAsData (original);
    const auto originalSize = (juce::uint64) original.getSize();

    // Append: a file without a metadata chunk gets one at its end.
    {
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        ASSERT_TRUE (dsf.isOpen());
        EXPECT_FALSE (dsf.hasID3v2Tag());
        dsf.tag()->setTitle (TagLib::String ("Über Title", TagLib::String::UTF8));
        dsf.tag()->setArtist ("Someone");
        addTextFrame (*dsf.ID3v2Tag(), "TPOS", "2/3");
        ASSERT_TRUE (dsf.save());
        EXPECT_TRUE (dsf.hasID3v2Tag());
        EXPECT_EQ (dsf.audioProperties()->ID3v2Offset(), originalSize);
    }
    EXPECT_EQ (readLE64 (file, DsfLayout::kMetadataPos), originalSize);
    EXPECT_EQ (readLE64 (file, DsfLayout::kTotalSize), (juce::uint64) file.getSize());
    EXPECT_GT ((juce::uint64) file.getSize(), originalSize);
    EXPECT_EQ (titleReadByTagLib (file), juce::String::fromUTF8 ("Über Title"));
    EXPECT_EQ (ffprobeTitle (file), juce::String::fromUTF8 ("Über Title"));
    {
        juce::MemoryBlock now;
        file.loadFileAsData (now);
        EXPECT_EQ (std::memcmp (static_cast<const char*> (now.getData()) + 28,
                                static_cast<const char*> (original.getData()) + 28, (size_t) originalSize - 28),
                   0)
            << "the audio data and fmt chunk stay as they were";
    }

    // Rewrite: a bigger tag replaces the old one in place.
    {
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        ASSERT_TRUE (dsf.hasID3v2Tag());
        EXPECT_EQ (juce::String::fromUTF8 (dsf.tag()->title().toCString (true)), juce::String::fromUTF8 ("Über Title"));
        EXPECT_EQ (dsf.properties()["DISCNUMBER"].toString(), "2/3");
        dsf.tag()->setTitle ("Second");
        addPictureFrame (*dsf.ID3v2Tag(), encodeJpeg (makeImage (300, 300)), "image/jpeg");
        ASSERT_TRUE (dsf.save (3, false));
    }
    EXPECT_EQ (readLE64 (file, DsfLayout::kMetadataPos), originalSize);
    EXPECT_EQ (readLE64 (file, DsfLayout::kTotalSize), (juce::uint64) file.getSize());
    EXPECT_EQ (titleReadByTagLib (file), "Second");
    EXPECT_EQ (ffprobeTitle (file), "Second");

    // Remove: an empty tag takes the chunk out and restores the file.
    {
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        const std::vector<TagLib::ID3v2::Frame*> frames (dsf.ID3v2Tag()->frameList().begin(),
                                                         dsf.ID3v2Tag()->frameList().end());
        for (auto* frame : frames)
            dsf.ID3v2Tag()->removeFrame (frame);
        ASSERT_TRUE (dsf.save());
        EXPECT_FALSE (dsf.hasID3v2Tag());
    }
    juce::MemoryBlock after;
    file.loadFileAsData (after);
    EXPECT_EQ (after, original) << "removing the tag gives back the untagged file byte for byte";
}

// A metadata pointer that names no tag chunk (past the end, into the header, into the audio) reads
// as untagged, and a save appends the tag and corrects the pointer without touching the header or
// the audio. (Found by fuzzing: a pointer into the header had the save write the tag over it.)
TEST (DsfFile, APointerToNoTagChunkIsNoTagAndASaveRepairsIt)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    const auto original = harbell::fixtures::makeDsf (spec);
    const auto size = (juce::uint64) original.getSize();
    const struct
    {
        const char* what;
        juce::uint64 pointer;
    } cases[] = {
        { "past the end", size + 5000 },
        { "into the DSD chunk", 4 },
        { "into the format chunk", DsfLayout::kFmtChunk + 8 },
        { "into the audio", 92 + 64 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto block = original;
        patchU64 (block, DsfLayout::kMetadataPos, c.pointer);
        auto file = tempFolder ("dsfpointer").getChildFile ("pointer.dsf");
        file.replaceWithData (block.getData(), block.getSize());
        {
            DSFFile dsf (file.getFullPathName().toRawUTF8());
            EXPECT_FALSE (dsf.hasID3v2Tag());
            dsf.tag()->setTitle ("Fixed");
            ASSERT_TRUE (dsf.save());
        }
        EXPECT_EQ (readLE64 (file, DsfLayout::kMetadataPos), size);
        EXPECT_EQ (readLE64 (file, DsfLayout::kTotalSize), (juce::uint64) file.getSize());
        EXPECT_EQ (titleReadByTagLib (file), "Fixed");
        juce::MemoryBlock after;
        file.loadFileAsData (after);
        ASSERT_GE (after.getSize(), original.getSize());
        // Everything but the two sizes the save corrects is the file as it was.
        for (size_t i = 0; i < original.getSize(); ++i)
            if (i < (size_t) DsfLayout::kTotalSize || i >= (size_t) DsfLayout::kMetadataPos + 8)
            {
                ASSERT_EQ (after[i], original[i]) << "byte " << i;
            }
        DSFFile again (file.getFullPathName().toRawUTF8());
        EXPECT_TRUE (again.isValid());
    }
}

// A file cut off inside its data chunk (even inside the chunk's head) gets its tag where it ends,
// and the tag reads back although it lies inside what the data chunk claims. (Found by fuzzing.)
TEST (DsfFile, ACutOffFileGetsItsTagWhereItEnds)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    const auto whole = harbell::fixtures::makeDsf (spec);
    for (const size_t length : { (size_t) 88, (size_t) 92 + 100 })
    {
        SCOPED_TRACE (length);
        juce::MemoryBlock block (whole.getData(), length);
        auto file = tempFolder ("dsfcut").getChildFile ("cut.dsf");
        file.replaceWithData (block.getData(), block.getSize());
        {
            DSFFile dsf (file.getFullPathName().toRawUTF8());
            dsf.tag()->setTitle ("Cut");
            ASSERT_TRUE (dsf.save());
        }
        EXPECT_EQ (readLE64 (file, DsfLayout::kMetadataPos), (juce::uint64) length);
        DSFFile again (file.getFullPathName().toRawUTF8());
        EXPECT_TRUE (again.hasID3v2Tag());
        EXPECT_EQ (again.tag()->title(), "Cut");
    }
}

// Found by fuzzing: a save into a file whose header is no DSF header wrote sizes at offsets 12 and
// 20 and a tag into it, and reported success.
TEST (DsfFile, ASaveRefusesAFileThatIsNotDsf)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    auto wrongId = harbell::fixtures::makeDsf (spec);
    patchU32 (wrongId, 0, 0x20585344 /* "DSX " */);
    const juce::MemoryBlock text ("not a DSF file at all, just some words in a file named .dsf", 60);
    const juce::MemoryBlock cases[] = { juce::MemoryBlock(), text, wrongId };
    const auto folder = tempFolder ("dsfnotdsf");
    for (const auto& bytes : cases)
    {
        auto file = folder.getChildFile ("not.dsf");
        file.replaceWithData (bytes.getData(), bytes.getSize());
        {
            DSFFile dsf (file.getFullPathName().toRawUTF8());
            if (auto* tag = dsf.tag()) // none when the file could not be read at all
                tag->setTitle ("Never Written");
            EXPECT_FALSE (dsf.save()) << bytes.getSize();
        }
        juce::MemoryBlock after;
        file.loadFileAsData (after);
        EXPECT_TRUE (after == bytes) << bytes.getSize();
    }
}

// Found by fuzzing: a tagged file opened with no frame factory crashed in TagLib's frame parser.
TEST (DsfFile, NoFrameFactoryMeansTagLibsOwn)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    auto file = tempFolder ("dsfnofactory").getChildFile ("tagged.dsf");
    const auto block = harbell::fixtures::makeDsf (spec);
    file.replaceWithData (block.getData(), block.getSize());
    {
        DSFFile dsf (file.getFullPathName().toRawUTF8());
        dsf.tag()->setTitle ("Read Back");
        ASSERT_TRUE (dsf.save());
    }
    DSFFile again (file.getFullPathName().toRawUTF8(), nullptr);
    ASSERT_NE (again.tag(), nullptr);
    EXPECT_EQ (again.tag()->title(), "Read Back");
}

namespace
{
/** A synchsafe 28-bit number, as ID3v2.4 sizes are stored. */
std::string synchsafe (juce::uint32 value)
{
    return { (char) ((value >> 21) & 0x7f), (char) ((value >> 14) & 0x7f), (char) ((value >> 7) & 0x7f),
             (char) (value & 0x7f) };
}

/** One ID3v2.4 frame as it stands in a file: id, size of the bytes that follow, format flags and
    status flags. */
std::string id3Frame (const char* id, int formatFlags, const std::string& body, int statusFlags = 0)
{
    return std::string (id, 4) + synchsafe ((juce::uint32) body.size()) + std::string (1, (char) statusFlags) +
           std::string (1, (char) formatFlags) + body;
}

constexpr int kDiscardWhenTagAltered = 0x40;

std::string textBody (const std::string& text)
{
    return std::string (1, '\3') + text; // UTF-8
}

/** A DSF file whose metadata chunk is an ID3v2.4 tag holding the given frames and some padding. */
juce::MemoryBlock dsfWithFrames (const std::string& frames)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    auto block = harbell::fixtures::makeDsf (spec);
    const std::string body = frames + std::string (64, '\0');
    const std::string tag = std::string ("ID3\4\0\0", 6) + synchsafe ((juce::uint32) body.size()) + body;
    const auto pointer = (juce::uint64) block.getSize();
    block.append (tag.data(), tag.size());
    patchU64 (block, DsfLayout::kMetadataPos, pointer);
    patchU64 (block, DsfLayout::kTotalSize, (juce::uint64) block.getSize());
    return block;
}
} // namespace

// Found by fuzzing: TagLib keeps frames it cannot decode (an encrypted frame, a frame whose data
// length runs past its end) as raw data and writes them back without their format flags, so that
// they read back as other text, and a title set on an undecodable title frame is never taken. A save
// that would write such a tag fails and leaves the file as it was; a tag TagLib can write is saved
// and every frame reads back.
TEST (DsfFile, ASaveThatWouldNotReadBackLeavesTheFileAsItWas)
{
    const std::string artist = id3Frame ("TPE1", 0, textBody ("Seed Artist"));
    const std::string album = id3Frame ("TALB", 0, textBody ("Seed Album"));
    struct Case
    {
        const char* what;
        std::string frames;
        bool saved;
    };
    const Case cases[] = {
        // The fuzzer's input: a title frame flagged grouped, encrypted and with a data length.
        { "grouped encrypted title", id3Frame ("TIT2", 0x65, std::string ("\0Se\0d Title", 11)) + artist + album,
          false },
        { "encrypted title", id3Frame ("TIT2", 0x04, std::string ("\x80", 1) + textBody ("Secret")) + artist, false },
        { "encrypted other frame",
          id3Frame ("TIT2", 0, textBody ("Plain")) + id3Frame ("TXXX", 0x04, "\x80xyz") + album, false },
        // TagLib reads the frames after it as part of this one; written back as read, it reads the same.
        { "data length past the frame",
          id3Frame ("TPE1", 0x01, synchsafe (4000) + textBody ("Seed Artist")) +
              id3Frame ("TIT2", 0, textBody ("Plain")) + album,
          true },
        { "plain frames", id3Frame ("TIT2", 0, textBody ("Plain")) + artist + album, true },
        // Found by fuzzing: a title frame flagged "discard when the tag is altered" was left out of
        // the saved tag, so the title just set was lost while the save reported success.
        { "title flagged discard on alteration",
          id3Frame ("TIT2", 0, textBody ("Plain"), kDiscardWhenTagAltered) + artist + album, true },
        // Found by fuzzing: an undecodable title frame flagged "discard when the tag is altered"
        // took the title set in its place and was then dropped: the title was lost while the save
        // reported success.
        { "encrypted title flagged discard on alteration",
          id3Frame ("TIT2", 0x04, std::string ("\x80", 1) + textBody ("Secret"), kDiscardWhenTagAltered) + artist +
              album,
          false },
    };
    const auto folder = tempFolder ("dsfreadback");
    for (const auto& c : cases)
    {
        const auto original = dsfWithFrames (c.frames);
        auto file = folder.getChildFile ("tagged.dsf");
        file.replaceWithData (original.getData(), original.getSize());
        TagLib::PropertyMap before;
        {
            DSFFile dsf (file.getFullPathName().toRawUTF8());
            ASSERT_TRUE (dsf.isValid()) << c.what;
            ASSERT_TRUE (dsf.hasID3v2Tag()) << c.what;
            dsf.tag()->setTitle ("New Title");
            before = dsf.properties();
            EXPECT_EQ (dsf.save(), c.saved) << c.what;
        }
        juce::MemoryBlock after;
        file.loadFileAsData (after);
        if (! c.saved)
        {
            EXPECT_TRUE (after == original) << c.what << ": the refused save changed the file";
            continue;
        }
        DSFFile again (file.getFullPathName().toRawUTF8());
        EXPECT_EQ (again.tag()->title(), "New Title") << c.what;
        EXPECT_EQ (titleReadByTagLib (file), "New Title") << c.what;
        EXPECT_TRUE (again.tag()->artist().startsWith ("Seed Artist")) << c.what;
        EXPECT_EQ (again.tag()->album(), "Seed Album") << c.what;
        EXPECT_EQ (again.properties(), before) << c.what << ": every frame reads back as it was read";
    }
}

TEST (DsfFile, DamagedHeadersAndChunksNeverBreakTheReader)
{
    DsfSpec spec;
    spec.seconds = 0.01;
    TagLib::ID3v2::Tag tag;
    tag.setTitle ("Title");
    addTextFrame (tag, "TPOS", "1/2");
    addPictureFrame (tag, encodeJpeg (makeImage (40, 40)), "image/jpeg");
    auto folder = tempFolder ("dsfdamaged");
    const auto good = folder.getChildFile ("good.dsf");
    ASSERT_TRUE (writeDsfWithTag (good, spec, &tag));
    juce::MemoryBlock original;
    good.loadFileAsData (original);
    const auto chunkStart = (size_t) readLE64 (good, DsfLayout::kMetadataPos);

    juce::Random random (1234);
    const auto damaged = folder.getChildFile ("damaged.dsf");
    for (int round = 0; round < 300; ++round)
    {
        auto bytes = original;
        const int flips = 1 + random.nextInt (8);
        for (int f = 0; f < flips; ++f)
        {
            // Mostly the header and the tag chunk, where the reader looks.
            const bool inHeader = random.nextBool();
            const size_t at = inHeader ? (size_t) random.nextInt (92)
                                       : chunkStart + (size_t) random.nextInt ((int) (bytes.getSize() - chunkStart));
            bytes[at] = (char) random.nextInt (256);
        }
        if (random.nextInt (10) == 0)
            bytes.setSize (chunkStart + (size_t) random.nextInt ((int) (bytes.getSize() - chunkStart)));
        damaged.replaceWithData (bytes.getData(), bytes.getSize());

        testing::internal::CaptureStderr();
        PairList list;
        MirelLocalFileScanner::readTags (damaged.getFullPathName(), list.pairs);
        DSFFile dsf (damaged.getFullPathName().toRawUTF8());
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE (list.pairs.empty());
        EXPECT_EQ (list.pairs.front()->Name, "URL");
        if (dsf.audioProperties() != nullptr && dsf.audioProperties()->sampleRate() > 0)
        {
            EXPECT_TRUE (dsf.audioProperties()->sampleRate() == 2822400 ||
                         dsf.audioProperties()->sampleRate() == 5644800);
        }
    }
}
