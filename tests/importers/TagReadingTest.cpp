/*
 * Checks the name and value pairs MirelLocalFileScanner makes from tagged audio files, including
 * their order. The fixture provides one wav and two pictures, and the tests build files in several
 * formats, write tags, close the files and read them back. Two ways of reading are used: readTags
 * gives the pairs from the tags alone, while scanOne runs a whole scanner pass, which also puts in
 * the audio reader's figures. The TagNumbers tests at the end need no media files and call the
 * scanner's static helpers directly.
 */
#include "ImportTestSupport.h"

#include "importers/MirelLocalFileScanner.h"
#include "media/AudioFormatRegistration.h"
#include "media/DsdAudioFormat.h"

#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>

using namespace importtest;

namespace
{
/** Media made once for the whole suite by the real encoders, tags added by TagLib's writers. */
class TagReading : public testing::Test
{
public:
    // Runs once before the first TagReading test. The formats are registered first because a
    // scanner pass and the tests' own readers use the shared format manager. The folder is called
    // "Live" since that name is what untagged files must later report as their album. The tests
    // share this folder, so each needs file names of its own.
    static void SetUpTestSuite()
    {
        ensureFormats();
        folder = new juce::File (tempFolder ("tags").getChildFile ("Live"));
        folder->createDirectory();
        wav = folder->getChildFile ("source.wav");
        ASSERT_TRUE (writeWav (wav, 1.0));
        jpeg = new juce::MemoryBlock (encodeJpeg (makeImage (200, 100)));
        png = new juce::MemoryBlock (encodePng (makeImage (60, 40)));
    }
    static void TearDownTestSuite()
    {
        delete folder;
        delete jpeg;
        delete png;
    }

    static juce::File file (const juce::String& name) { return folder->getChildFile (name); }
    static juce::String path (const juce::String& name) { return file (name).getFullPathName(); }

    // Static because the suite-wide setup has no fixture object to store them in.
    // TearDownTestSuite deletes the three that are held by pointer.
    static juce::File* folder;
    static juce::File wav;
    static juce::MemoryBlock* jpeg;
    static juce::MemoryBlock* png;
};
juce::File* TagReading::folder = nullptr;
juce::File TagReading::wav;
juce::MemoryBlock* TagReading::jpeg = nullptr;
juce::MemoryBlock* TagReading::png = nullptr;

/** The set a scanner pass makes for one file (tags read and completed from the audio reader). */
std::unique_ptr<CMetadataSet> scanOne (const juce::String& path, bool* unreadable = nullptr)
{
    MirelLocalFileScanner scanner;
    scanner.m_singleFile = path;
    // With one file and a batch of one, the set is handed over to m_results as soon as that file
    // is done, and run returns when the pass has finished.
    scanner.setBatchSize (1);
    scanner.run();
    // Set before the exit for an empty result, so the caller gets the flag even when no set comes
    // back.
    if (unreadable != nullptr)
        *unreadable = scanner.m_unreadableFiles.contains (path);
    if (scanner.m_results.empty())
        return nullptr;
    // m_results holds raw pointers. The set moves to the caller here, and the list is cleared so
    // that the scanner keeps no pointer to something the caller will delete.
    std::unique_ptr<CMetadataSet> set (scanner.m_results.front());
    scanner.m_results.clear();
    return set;
}

// Finds the later of two pairs with the same name, where StringArray::indexOf would give the
// first. A missing name gives -1, so check that the name is there before using the result as an
// index.
int lastIndexOf (const juce::StringArray& names, const juce::String& name)
{
    for (int i = names.size(); --i >= 0;)
        if (names[i] == name)
            return i;
    return -1;
}

// A picture pair carries its bytes in m_data and must have no text. A null pair counts as unequal,
// and the size is tested before memcmp so that the comparison stays inside both buffers.
bool pictureEquals (const CNameValuePair* pair, const juce::MemoryBlock& bytes)
{
    return pair != nullptr && pair->Value.isEmpty() && pair->m_data.size() == bytes.getSize() &&
           std::memcmp (pair->m_data.data(), bytes.getData(), bytes.getSize()) == 0;
}
} // namespace

TEST_F (TagReading, Mp3WithId3v2GivesKeysInOrderAndTheReaderCompletesThem)
{
    const auto mp3 = path ("tagged.mp3");
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "-b", "128", wav.getFullPathName(), mp3 }));
    {
        TagLib::MPEG::File f (mp3.toRawUTF8());
        auto* tag = f.ID3v2Tag (true);
        tag->setTitle ("Mp3 Title");
        // TagLib takes a plain char text as Latin-1 unless told otherwise, which would turn the
        // two UTF-8 bytes of the first letter into two characters.
        tag->setArtist (TagLib::String ("Ärtist", TagLib::String::UTF8));
        tag->setYear (2021);
        tag->setTrack (4);
        addTextFrame (*tag, "TPOS", "2/3");
        addTextFrame (*tag, "TCMP", "1");
        addTextFrame (*tag, "TCOM", "Composer Person");
        addPictureFrame (*tag, *jpeg, "image/jpeg");
        addPictureFrame (*tag, *png, "image/png");
        // Saved inside the block, so the tag is written and the file closed before it is read
        // below.
        ASSERT_TRUE (f.save (TagLib::MPEG::File::ID3v2));
    }

    PairList list;
    MirelLocalFileScanner::readTags (mp3, list.pairs);
    const auto names = namesOf (list.pairs);
    const juce::StringArray head{ "URL", "Title", "Artist", "Album", "Year", "Comment", "Track Number", "Genre" };
    for (int i = 0; i < head.size(); ++i)
        EXPECT_EQ (names[i], head[i]) << names.joinIntoString (", ");
    const int bitrateAt = names.indexOf ("Bitrate");
    // Must be greater, not equal: at least one key from TagLib's property map has to stand between
    // the eight generic names and the bitrate, or the loop below would check nothing.
    ASSERT_GT (bitrateAt, head.size());
    // Between the generic tag and the properties: TagLib's own keys, none repeating a name above.
    for (int i = head.size(); i < bitrateAt; ++i)
        EXPECT_EQ (names[i], names[i].toUpperCase()) << names[i];
    EXPECT_TRUE (names.contains ("COMPOSER"));
    EXPECT_TRUE (names.contains ("DISCNUMBER"));
    EXPECT_EQ (countOf (list.pairs, "Title"), 1);
    const juce::StringArray tail{ "Bitrate",     "Sample Rate", "Channels", "Duration", "File Type",
                                  "Compilation", "Disk",        "Image0",   "Image1" };
    // The tail must reach exactly to the end of the list. If three property keys stood after the
    // eight names, Bitrate would be at 11 and the list would hold 11 + 9 = 20 names; one more or
    // one fewer anywhere in the tail breaks the sum. It is asserted because the loop then indexes
    // by it.
    ASSERT_EQ (names.size(), bitrateAt + tail.size()) << names.joinIntoString (", ");
    for (int i = 0; i < tail.size(); ++i)
        EXPECT_EQ (names[bitrateAt + i], tail[i]);

    EXPECT_EQ (valueOf (list.pairs, "URL"), mp3);
    EXPECT_EQ (valueOf (list.pairs, "Title"), "Mp3 Title");
    EXPECT_EQ (valueOf (list.pairs, "Artist"), juce::String::fromUTF8 ("Ärtist"));
    EXPECT_EQ (valueOf (list.pairs, "Album"), "Live"); // the folder's name
    EXPECT_EQ (valueOf (list.pairs, "Year"), "2021");
    EXPECT_EQ (valueOf (list.pairs, "Track Number"), "4");
    EXPECT_EQ (valueOf (list.pairs, "COMPOSER"), "Composer Person");
    EXPECT_EQ (valueOf (list.pairs, "File Type"), "MP3");
    EXPECT_EQ (valueOf (list.pairs, "Compilation"), "1");
    EXPECT_EQ (valueOf (list.pairs, "Disk"), "2/3");
    // At this stage the figure comes from the tag reading; the pass further down replaces it with
    // the audio reader's.
    EXPECT_EQ (valueOf (list.pairs, "Sample Rate"), "44100");
    EXPECT_TRUE (pictureEquals (pairNamed (list.pairs, "Image0"), *jpeg));
    EXPECT_TRUE (pictureEquals (pairNamed (list.pairs, "Image1"), *png));

    // The pass completes the same set from the audio reader.
    auto set = scanOne (mp3);
    ASSERT_NE (set, nullptr);
    const auto& pairs = set->m_pairs;
    std::unique_ptr<juce::AudioFormatReader> reader (getSharedAudioFormatManager().createReaderFor (juce::File (mp3)));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (valueOf (pairs, "Sample Rate"), MirelLocalFileScanner::numberText (reader->sampleRate));
    EXPECT_EQ (valueOf (pairs, "Channels"), juce::String ((int) reader->numChannels));
    EXPECT_EQ (valueOf (pairs, "Duration"),
               MirelLocalFileScanner::numberText ((double) reader->lengthInSamples / reader->sampleRate));
    // readTags gives no bit depth, as the tail above shows. The pass adds it at the end, whereas
    // Sample Rate, Channels and Duration are checked by name only.
    EXPECT_EQ (namesOf (pairs)[pairs.size() - 1], "Bit Depth") << "appended after the pictures";
    EXPECT_EQ (valueOf (pairs, "File Type"), "MP3") << "kept by the completion";
    EXPECT_EQ (countOf (pairs, "Track Number"), 1) << "no number in the file name";
}

TEST_F (TagReading, Mp3WithOnlyId3v1GetsTitleAndArtistAndNoPictures)
{
    const auto mp3 = path ("v1only.mp3");
    // The encoder writes just the old tag at the end of the file. It has room for a title, an
    // artist and a track number, but none for pictures or a disc number, hence the two null checks
    // below.
    ASSERT_TRUE (runTool ({ "lame", "--quiet", "--id3v1-only", "--tt", "Old Title", "--ta", "Old Artist", "--tn", "7",
                            wav.getFullPathName(), mp3 }));
    PairList list;
    MirelLocalFileScanner::readTags (mp3, list.pairs);
    EXPECT_EQ (valueOf (list.pairs, "Title"), "Old Title");
    EXPECT_EQ (valueOf (list.pairs, "Artist"), "Old Artist");
    EXPECT_EQ (valueOf (list.pairs, "Track Number"), "7");
    EXPECT_EQ (valueOf (list.pairs, "File Type"), "MP3");
    EXPECT_EQ (pairNamed (list.pairs, "Image0"), nullptr);
    EXPECT_EQ (pairNamed (list.pairs, "Disk"), nullptr);
}

TEST_F (TagReading, FlacVorbisCommentsAndPicture)
{
    const auto flac = path ("tagged.flac");
    const auto cover = file ("cover.jpg");
    cover.replaceWithData (jpeg->getData(), jpeg->getSize());
    // Made from a synthesised tone instead of the shared wav, so that the sample rate and bit
    // depth differ from the usual 44100 and 16 and a default value could not pass by chance.
    ASSERT_TRUE (runTool ({ "sox", "-n", "-r", "96000", "-b", "24", "-c", "2", flac, "synth", "0.5", "sine", "1000" }));
    ASSERT_TRUE (runTool ({ "metaflac", "--set-tag=TITLE=Flac Title", "--set-tag=ARTIST=Flac Artist",
                            "--set-tag=ALBUM=Flac Album", "--set-tag=DISCNUMBER=2", "--set-tag=TRACKNUMBER=3",
                            "--set-tag=DATE=1999", "--import-picture-from=" + cover.getFullPathName(), flac }));
    // The whole pass is needed here because Bit Depth comes only from the audio reader.
    auto set = scanOne (flac);
    ASSERT_NE (set, nullptr);
    const auto& pairs = set->m_pairs;
    EXPECT_EQ (valueOf (pairs, "Title"), "Flac Title");
    EXPECT_EQ (valueOf (pairs, "Artist"), "Flac Artist");
    EXPECT_EQ (valueOf (pairs, "Album"), "Flac Album");
    EXPECT_EQ (valueOf (pairs, "Year"), "1999");
    EXPECT_EQ (valueOf (pairs, "Track Number"), "3");
    // Under TagLib's own key: a Vorbis comment goes through the property map and keeps its
    // upper-case name.
    EXPECT_EQ (valueOf (pairs, "DISCNUMBER"), "2");
    // The import stores the JPEG file as it is, so the bytes must come back unchanged.
    EXPECT_TRUE (pictureEquals (pairNamed (pairs, "Image0"), *jpeg));
    EXPECT_EQ (valueOf (pairs, "Sample Rate"), "96000");
    EXPECT_EQ (valueOf (pairs, "Bit Depth"), "24");
    EXPECT_EQ (valueOf (pairs, "File Type"), "FLAC");
    EXPECT_EQ (valueOf (pairs, "Duration"), "0.5");
}

TEST_F (TagReading, UntaggedFlacFallsBackToFileAndFolderNames)
{
    // The space in the name must survive into the title, while the extension must not.
    const auto flac = path ("Song One.flac");
    ASSERT_TRUE (runTool ({ "sox", "-n", "-r", "44100", "-b", "16", "-c", "2", flac, "synth", "0.2", "sine", "500" }));
    auto set = scanOne (flac);
    ASSERT_NE (set, nullptr);
    const auto& pairs = set->m_pairs;
    EXPECT_EQ (valueOf (pairs, "Title"), "Song One");
    EXPECT_EQ (valueOf (pairs, "Artist"), "Unknown Artist");
    EXPECT_EQ (valueOf (pairs, "Album"), "Live");
    // Missing numbers are given as "0" and not left out, so Year and Track Number are present for
    // an untagged file too.
    EXPECT_EQ (valueOf (pairs, "Year"), "0");
    EXPECT_EQ (valueOf (pairs, "Track Number"), "0");
    EXPECT_EQ (valueOf (pairs, "Bit Depth"), "16");
    EXPECT_EQ (valueOf (pairs, "File Type"), "FLAC");
    EXPECT_EQ (pairNamed (pairs, "Image0"), nullptr);
}

TEST_F (TagReading, AiffId3v2GivesSecondArtistAndAlbumAndPictures)
{
    const auto aiff = path ("tagged.aiff");
    ASSERT_TRUE (runTool ({ "sox", wav.getFullPathName(), aiff }));
    {
        TagLib::RIFF::AIFF::File f (aiff.toRawUTF8());
        auto* tag = f.tag();
        tag->setTitle ("Aiff Title");
        tag->setArtist ("Aiff Artist");
        tag->setAlbum ("Aiff Album");
        addTextFrame (*tag, "TCMP", "1");
        addPictureFrame (*tag, *png, "image/png");
        ASSERT_TRUE (f.save());
    }
    auto set = scanOne (aiff);
    ASSERT_NE (set, nullptr);
    const auto& pairs = set->m_pairs;
    // For AIFF the artist and album stand in the set twice: once among the generic names at the
    // front and once more after the compilation flag.
    EXPECT_EQ (countOf (pairs, "Artist"), 2);
    EXPECT_EQ (countOf (pairs, "Album"), 2);
    const auto names = namesOf (pairs);
    // Fixes the order Compilation, second Artist, second Album, first picture. indexOf would find
    // the early Artist and Album here, so the last occurrence is looked up.
    EXPECT_LT (names.indexOf ("Compilation"), lastIndexOf (names, "Artist"));
    EXPECT_LT (lastIndexOf (names, "Artist"), lastIndexOf (names, "Album"));
    EXPECT_LT (lastIndexOf (names, "Album"), names.indexOf ("Image0"));
    EXPECT_EQ (pairs[(size_t) lastIndexOf (names, "Artist")]->Value, "Aiff Artist");
    EXPECT_EQ (pairs[(size_t) lastIndexOf (names, "Album")]->Value, "Aiff Album");
    EXPECT_TRUE (pictureEquals (pairNamed (pairs, "Image0"), *png));
    EXPECT_EQ (valueOf (pairs, "File Type"), "AIFF file");
}

TEST_F (TagReading, OggVorbisAndWav)
{
    const auto ogg = path ("tagged.ogg");
    ASSERT_TRUE (runTool ({ "oggenc", "-Q", "-q", "1", "-t", "Ogg Title", "-a", "Ogg Artist", "-G", "Jazz", "-o", ogg,
                            wav.getFullPathName() }));
    auto set = scanOne (ogg);
    ASSERT_NE (set, nullptr);
    EXPECT_EQ (valueOf (set->m_pairs, "Title"), "Ogg Title");
    EXPECT_EQ (valueOf (set->m_pairs, "Artist"), "Ogg Artist");
    EXPECT_EQ (valueOf (set->m_pairs, "Genre"), "Jazz");
    EXPECT_EQ (valueOf (set->m_pairs, "File Type"), "Ogg-Vorbis file");

    auto wavSet = scanOne (wav.getFullPathName());
    ASSERT_NE (wavSet, nullptr);
    // The shared wav has no tags and takes its title from its file name. This holds only as long
    // as no other test writes tags into it.
    EXPECT_EQ (valueOf (wavSet->m_pairs, "Title"), "source");
    EXPECT_EQ (valueOf (wavSet->m_pairs, "File Type"), "WAV file");
    // One second of audio gives "1", since whole numbers are written without a decimal point.
    EXPECT_EQ (valueOf (wavSet->m_pairs, "Duration"), "1");
}

TEST_F (TagReading, WavInfoChunkTagsAreReadWhenThereIsNoId3v2Tag)
{
    struct Case
    {
        const char* name;
        bool withId3v2;
        const char* title;
        const char* artist;
        const char* album;
    };
    // Both files get the same INFO texts, and the second also gets an ID3v2 tag with different
    // ones. The values read back therefore tell which of the two tags was used: INFO alone in the
    // first file, ID3v2 before INFO in the second.
    for (const auto& c : { Case{ "info-only.wav", false, "Info Title", "Info Artist", "Info Album" },
                           Case{ "info-and-id3.wav", true, "Id3 Title", "Id3 Artist", "Id3 Album" } })
    {
        SCOPED_TRACE (c.name);
        const auto target = file (c.name);
        // A copy is tagged, so the shared source.wav stays untagged for the tests that rely on
        // that.
        ASSERT_TRUE (wav.copyFileTo (target));
        {
            TagLib::RIFF::WAV::File tagged (target.getFullPathName().toRawUTF8());
            ASSERT_TRUE (tagged.isValid());
            auto* info = tagged.InfoTag();
            info->setTitle ("Info Title");
            info->setArtist ("Info Artist");
            info->setAlbum ("Info Album");
            info->setYear (1987);
            info->setTrack (5);
            info->setGenre ("Folk");
            if (c.withId3v2)
            {
                tagged.tag()->setTitle ("Id3 Title");
                tagged.tag()->setArtist ("Id3 Artist");
                tagged.tag()->setAlbum ("Id3 Album");
            }
            // The first file is saved with the INFO chunk alone. An ID3v2 tag in it, even an empty
            // one, would make it a different case from the one meant.
            ASSERT_TRUE (tagged.save (c.withId3v2 ? TagLib::RIFF::WAV::File::AllTags : TagLib::RIFF::WAV::File::Info));
        }
        {
            // Opened afresh to prove that the file on disk holds the tags the case needs. Without
            // this, a tag the writer left out would look like a mistake in the scanner.
            TagLib::RIFF::WAV::File check (target.getFullPathName().toRawUTF8());
            ASSERT_TRUE (check.hasInfoTag());
            ASSERT_EQ (check.hasID3v2Tag(), c.withId3v2);
        }

        auto set = scanOne (target.getFullPathName());
        ASSERT_NE (set, nullptr);
        EXPECT_EQ (valueOf (set->m_pairs, "Title"), c.title);
        EXPECT_EQ (valueOf (set->m_pairs, "Artist"), c.artist);
        EXPECT_EQ (valueOf (set->m_pairs, "Album"), c.album);
        // Year, track and genre were written to the INFO tag only, so their values are checked
        // just for the file where that tag is the sole source.
        if (! c.withId3v2)
        {
            EXPECT_EQ (valueOf (set->m_pairs, "Year"), "1987");
            EXPECT_EQ (valueOf (set->m_pairs, "Track Number"), "5");
            EXPECT_EQ (valueOf (set->m_pairs, "Genre"), "Folk");
        }
        EXPECT_EQ (valueOf (set->m_pairs, "File Type"), "WAV file");
        EXPECT_EQ (valueOf (set->m_pairs, "Duration"), "1");
    }
}

TEST_F (TagReading, Mp4AtomsForAacAndAlac)
{
    struct Case
    {
        const char* name;
        const char* codec;
        const char* fileType;
    };
    // Both files end in .m4a, so the expected types AAC and ALAC can only be told apart by the
    // codec inside, not by the name.
    for (const auto& c : { Case{ "aac.m4a", "aac", "AAC" }, Case{ "alac.m4a", "alac", "ALAC" } })
    {
        const auto m4a = path (c.name);
        ASSERT_TRUE (runTool ({ "ffmpeg", "-v", "error", "-y", "-i", wav.getFullPathName(), "-c:a", c.codec,
                                "-metadata", "title=M4A Title", "-metadata", "artist=M4A Artist", m4a }));
        {
            TagLib::MP4::File f (m4a.toRawUTF8());
            ASSERT_TRUE (f.isValid());
            auto* tag = f.tag();
            tag->setItem ("cpil", TagLib::MP4::Item (true));
            // The pair means disc 2 of 3. It shows up twice in the result: as "2/3" and as the
            // bare "2".
            tag->setItem ("disk", TagLib::MP4::Item (2, 3));
            TagLib::MP4::CoverArtList covers;
            covers.append (TagLib::MP4::CoverArt (
                TagLib::MP4::CoverArt::JPEG,
                TagLib::ByteVector (static_cast<const char*> (jpeg->getData()), (unsigned int) jpeg->getSize())));
            tag->setItem ("covr", TagLib::MP4::Item (covers));
            ASSERT_TRUE (f.save());
        }
        PairList list;
        MirelLocalFileScanner::readTags (m4a, list.pairs);
        SCOPED_TRACE (c.name);
        EXPECT_EQ (valueOf (list.pairs, "Title"), "M4A Title");
        EXPECT_EQ (valueOf (list.pairs, "Artist"), "M4A Artist");
        EXPECT_EQ (valueOf (list.pairs, "File Type"), c.fileType);
        EXPECT_EQ (valueOf (list.pairs, "Compilation"), "1");
        // TagLib's own key ("2/3") comes with the property map; the "disk" atom adds its number.
        const auto names = namesOf (list.pairs);
        EXPECT_EQ (valueOf (list.pairs, "DISCNUMBER"), "2/3");
        // Asserted, because lastIndexOf gives -1 for a missing name and the next line uses its
        // result as an index. Two pairs also mean that the later one is not the "2/3" that valueOf
        // just found.
        ASSERT_EQ (countOf (list.pairs, "DISCNUMBER"), 2);
        EXPECT_EQ (list.pairs[(size_t) lastIndexOf (names, "DISCNUMBER")]->Value, "2");
        EXPECT_EQ (valueOf (list.pairs, "Sample Rate"), "44100");
        EXPECT_TRUE (pictureEquals (pairNamed (list.pairs, "Image0"), *jpeg));
        EXPECT_LT (names.indexOf ("Duration"), names.indexOf ("File Type"));
        EXPECT_LT (names.indexOf ("File Type"), names.indexOf ("Compilation"));
    }
}

TEST_F (TagReading, DsfTagsGoThroughTheDsfSupport)
{
    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.05;
    // A free-standing tag, not tied to a TagLib file: writeDsfWithTag takes it together with the
    // spec and makes the whole file.
    TagLib::ID3v2::Tag tag;
    tag.setTitle ("Dsf Title");
    tag.setArtist ("Dsf Artist");
    addTextFrame (tag, "TPOS", "1/2");
    addTextFrame (tag, "TCMP", "1");
    addPictureFrame (tag, *jpeg, "image/jpeg");
    const auto dsf = file ("tagged.dsf");
    ASSERT_TRUE (writeDsfWithTag (dsf, spec, &tag));

    auto set = scanOne (dsf.getFullPathName());
    ASSERT_NE (set, nullptr);
    const auto& pairs = set->m_pairs;
    const auto names = namesOf (pairs);
    EXPECT_EQ (countOf (pairs, "URL"), 2) << "TagLib's reference opened nothing, the DSF step starts again";
    // The two addresses stand next to each other at the front, ahead of the title and the rest.
    EXPECT_EQ (names[1], "URL");
    EXPECT_EQ (valueOf (pairs, "Title"), "Dsf Title");
    EXPECT_EQ (valueOf (pairs, "Artist"), "Dsf Artist");
    EXPECT_EQ (valueOf (pairs, "Album"), "Live");
    EXPECT_EQ (valueOf (pairs, "Bitrate"), "2756");
    EXPECT_EQ (valueOf (pairs, "Compilation"), "1");
    EXPECT_EQ (valueOf (pairs, "Disk"), "1/2");
    EXPECT_TRUE (pictureEquals (pairNamed (pairs, "Image0"), *jpeg));
    // The completion puts the DSD reader's output figures in place of the header's.
    std::unique_ptr<juce::AudioFormatReader> reader (
        dynamic_cast<DsdAudioFormat*> (getSharedAudioFormatManager().findFormatForFileExtension (".dsf"))
            ->createReaderFor (new juce::FileInputStream (dsf), true, 1, 352800, 6.0));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (valueOf (pairs, "Sample Rate"), MirelLocalFileScanner::numberText (reader->sampleRate));
    EXPECT_EQ (valueOf (pairs, "File Type"), "DSD file");

    // Without a metadata chunk: names from the file and its folder.
    const auto bare = file ("bare.dsf");
    ASSERT_TRUE (writeDsfWithTag (bare, spec, nullptr));
    PairList list;
    // Read without the pass, so the sample rate below is still the file's own 2822400 and not the
    // output rate of the DSD reader.
    MirelLocalFileScanner::readTags (bare.getFullPathName(), list.pairs);
    EXPECT_EQ (valueOf (list.pairs, "Title"), "bare");
    EXPECT_EQ (valueOf (list.pairs, "Artist"), "Unknown Artist");
    EXPECT_EQ (valueOf (list.pairs, "Album"), "Live");
    EXPECT_EQ (valueOf (list.pairs, "Sample Rate"), "2822400");

    // ".dff" is not TagLib's and has no DSF step: only the address.
    const auto dff = file ("other.dff");
    // Four bytes are enough, because the expected result is a list with the URL alone, whatever
    // the file contains.
    dff.replaceWithText ("FRM8");
    PairList dffList;
    MirelLocalFileScanner::readTags (dff.getFullPathName(), dffList.pairs);
    EXPECT_EQ (namesOf (dffList.pairs), juce::StringArray ("URL"));
}

TEST (TagNumbers, SetAndTrackNumbersFromTheFileName)
{
    struct Case
    {
        const char* name;
        bool tagTrackNumber;
        const char* setNumber;   // nullptr: none
        const char* trackNumber; // nullptr: none from the name
    };
    // The name is split at underscores. The set number follows a lower-case d in the first part,
    // with text before it: "abd1" gives 1, "abD1" and "d2" give none. The track number is the part
    // between the first and second underscore, taken as it stands, so "t03" keeps its letter,
    // "a__b" gives an empty text and "one_two" gives none. A track number in the tag holds back
    // the one from the name only when no set number was found: "show01d1" still gives "01".
    const Case cases[] = {
        { "show01d1_01_Intro.flac", false, "1", "01" }, { "show01d1_01_Intro.flac", true, "1", "01" },
        { "abd1_07_z.flac", false, "1", "07" },         { "abD1_07_z.flac", false, nullptr, "07" },
        { "abD1_07_z.flac", true, nullptr, nullptr },   { "xx1997-11-17d2_t03_Song.mp3", false, "2", "t03" },
        { "d2_t03_Song.mp3", true, nullptr, nullptr },  { "d2_t03_Song.mp3", false, nullptr, "t03" },
        { "one_two.flac", false, nullptr, nullptr },    { "a__b.flac", false, nullptr, "" },
    };
    for (const auto& c : cases)
    {
        PairList list;
        // The list starts empty for each case, so whatever is found in it came from the file name.
        MirelLocalFileScanner::appendNumbersFromFileName (list.pairs, juce::String ("/m/") + c.name, c.tagTrackNumber);
        SCOPED_TRACE (juce::String (c.name) + (c.tagTrackNumber ? " (tag number)" : ""));
        // valueOf gives "<missing>" for a name that is not in the list. That keeps an absent pair
        // apart from one that is there with an empty value, as for "a__b.flac".
        EXPECT_EQ (valueOf (list.pairs, "Set Number"), c.setNumber != nullptr ? c.setNumber : "<missing>");
        EXPECT_EQ (valueOf (list.pairs, "Track Number"), c.trackNumber != nullptr ? c.trackNumber : "<missing>");
    }
}

TEST (TagNumbers, TextFormsOfNumbersAndTitles)
{
    EXPECT_EQ (MirelLocalFileScanner::numberText (44100.0), "44100");
    // Longer fractions are shortened to 245.333, while 44100 above appears without a decimal point
    // and 0.5 below without trailing zeros.
    EXPECT_EQ (MirelLocalFileScanner::numberText (245.3333), "245.333");
    EXPECT_EQ (MirelLocalFileScanner::numberText (0.5), "0.5");
    EXPECT_EQ (MirelLocalFileScanner::fallbackTitle ("/a/b/Song One.flac"), "Song One");
    EXPECT_EQ (MirelLocalFileScanner::fallbackTitle ("/a/b/no extension"), "no extension");
    // A leading dot does not start an extension; cutting there would leave an empty title.
    EXPECT_EQ (MirelLocalFileScanner::fallbackTitle ("/a/b/.hidden"), ".hidden");
    // Only the last dot of the file name counts: "x.y" keeps its own, and the dot in the folder
    // name plays no part.
    EXPECT_EQ (MirelLocalFileScanner::fallbackTitle ("/a/b.c/x.y.flac"), "x.y");
    EXPECT_FALSE (
        MirelLocalFileScanner::equalsIgnoringAsciiCase (juce::String::fromUTF8 ("Ä"), juce::String::fromUTF8 ("ä")));
    // Against a string and against a plain text alike.
    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
    };
    // "Title" and "Titles" are tried both ways round, so a comparison that stops at the end of
    // either text fails. "[" and "{" are 0x5b and 0x7b, just 0x20 apart like "A" and "a", so
    // folding by that bit without checking for a letter would wrongly match them. The last entry
    // is a letter outside ASCII, which must not match its plain base letter.
    for (const auto& c : std::vector<Case>{ { "Sample RATE", "sample rate", true },
                                            { "Title", "Titles", false },
                                            { "Titles", "Title", false },
                                            { "", "", true },
                                            { "", "x", false },
                                            { ".MP3", ".mp3", true },
                                            { "Disk[", "disk{", false },
                                            { "\xc3\x84", "A", false } })
    {
        SCOPED_TRACE (juce::String (c.a) + " / " + c.b);
        const auto a = juce::String::fromUTF8 (c.a);
        EXPECT_EQ (MirelLocalFileScanner::equalsIgnoringAsciiCase (a, c.b), c.equal);
        EXPECT_EQ (MirelLocalFileScanner::equalsIgnoringAsciiCase (a, juce::String (c.b)), c.equal);
    }
}

TEST (TagNumbers, TagTextsBecomeStringsWithEveryCharacterKept)
{
    // Texts as TagLib reads them from a tag's UTF-8, and from its UTF-16 (units as they are stored).
    const std::vector<const char*> texts{
        "",
        "Track 07 (live)",
        "Caf\xc3\xa9 \xc3\x84rger",
        "\xe6\x9d\xb1\xe4\xba\xac",
        "\xf0\x9f\x8e\xb5 notes \xf0\x9f\x8e\xb6",
        "\xf4\x8f\xbf\xbf",
        "\xef\xbf\xbd kept",
    };
    // The texts cover one to four bytes a character in UTF-8, the highest code point U+10FFFF, and
    // a real U+FFFD, which must pass through like any other character.
    for (const auto* utf8 : texts)
    {
        SCOPED_TRACE (utf8);
        const auto expected = juce::String::fromUTF8 (utf8);
        EXPECT_EQ (MirelLocalFileScanner::textFromTagLib (TagLib::String (utf8, TagLib::String::UTF8)), expected);
        // The pointer refers to memory owned by expected, so that string has to stay alive and
        // unchanged while the units are copied below.
        const auto units = expected.toUTF16();
        // sizeInBytes counts the closing NUL unit, and the 2 takes it off: "Track 07 (live)" has
        // 15 characters, 32 bytes with the NUL and 30 without. Left in, it would reach the text as
        // one more unit. The units are in the machine's byte order, so UTF16LE below presumes a
        // little-endian machine.
        const TagLib::ByteVector utf16 (reinterpret_cast<const char*> (units.getAddress()),
                                        (unsigned int) (units.sizeInBytes() - 2));
        EXPECT_EQ (MirelLocalFileScanner::textFromTagLib (TagLib::String (utf16, TagLib::String::UTF16LE)), expected);
    }

    // UTF-16 units no string may hold: each becomes U+FFFD, the rest of the text is kept.
    struct Case
    {
        const char* what;
        std::vector<wchar_t> units;
        const char* expected;
    };
    // Where a "b" follows, the expected text is split in two, because a hex escape takes in as
    // many hex digits as follow and would read \xbdb as one. In the last case the first D83C has
    // no low half after it and becomes U+FFFD, while the second joins DFB5 to give U+1F3B5. The
    // reversed pair gives two U+FFFD, one for each unit.
    const std::vector<Case> bad{
        { "NUL inside",
          { L'a', 0, L'b' },
          "a\xef\xbf\xbd"
          "b" },
        { "lone high surrogate",
          { L'a', 0xD83C, L'b' },
          "a\xef\xbf\xbd"
          "b" },
        { "lone low surrogate",
          { L'a', 0xDFB5, L'b' },
          "a\xef\xbf\xbd"
          "b" },
        { "high surrogate at the end", { L'a', 0xD83C }, "a\xef\xbf\xbd" },
        { "pair reversed", { 0xDFB5, 0xD83C }, "\xef\xbf\xbd\xef\xbf\xbd" },
        { "pair after a lone one", { 0xD83C, 0xD83C, 0xDFB5 }, "\xef\xbf\xbd\xf0\x9f\x8e\xb5" },
    };
    for (const auto& c : bad)
    {
        SCOPED_TRACE (c.what);
        // Built from iterators, since a constructor taking just a pointer would stop at the NUL in
        // the first case.
        const TagLib::String text (std::wstring (c.units.begin(), c.units.end()));
        // Makes sure TagLib kept each unit as given. Otherwise the check below could pass on a
        // text that no longer holds the bad unit.
        ASSERT_EQ (text.size(), c.units.size());
        const auto result = MirelLocalFileScanner::textFromTagLib (text);
        EXPECT_EQ (result, juce::String::fromUTF8 (c.expected));
        // The result must survive a trip through UTF-8 unchanged. A lone surrogate or a NUL left
        // in the string would not come back the same.
        EXPECT_EQ (juce::String::fromUTF8 (result.toRawUTF8()), result);
    }
}
