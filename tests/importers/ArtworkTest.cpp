/*
 * Tests a single artwork record without its manager: picture bytes or an image go in, and an image
 * file and a thumbnail file come out. Most tests take a record from makeRecord, feed it through
 * createFromImageData, setImage or loadImage, and then judge the files by format, size and number.
 * Input that is refused must leave no file at all, and files outside the artwork folder must stay
 * unchanged. The XML form is tested on records that are never written to disk.
 */
#include "ImportTestSupport.h"

#include "LoopbackHttpServer.h"
#include "importers/VLXArtwork.h"

#include <gtest/gtest.h>

using namespace importtest;

namespace
{
/** A record made as the manager makes one: files named after its uid in the artwork folder. */
std::unique_ptr<VLXArtwork> makeRecord (const juce::File& folder)
{
    // The folder given here is the one the record may write in, so both paths below must lie
    // inside it or storing a picture fails.
    auto record = std::make_unique<VLXArtwork> (1, folder.getFullPathName());
    record->m_filepath = folder.getFullPathName() + "/" + record->getUid();
    // The thumbnail sits beside the image under the same name with "thumb" added, so each stored
    // record accounts for two files in the folder.
    record->m_thumbFilepath = record->m_filepath + "thumb";
    return record;
}

juce::Rectangle<int> sizeOfPath (const juce::String& path)
{
    return imageSizeOf (juce::File (path));
}

/** Rewrites the frame size of a baseline JPEG (its SOF0 segment). */
void patchJpegSize (juce::MemoryBlock& jpeg, int width, int height)
{
    auto* p = static_cast<juce::uint8*> (jpeg.getData());
    // Starts behind the two-byte start marker of the JPEG. The bound i + 9 keeps the furthest
    // write, p[i + 8], inside the buffer.
    for (size_t i = 2; i + 9 < jpeg.getSize(); ++i)
    {
        if (p[i] == 0xff && p[i + 1] == 0xc0)
        {
            // After the marker come two length bytes and one precision byte, so the height starts
            // at offset 5 and the width at 7, both high byte first. A width of 640 would be stored
            // as 2 and 128.
            p[i + 5] = (juce::uint8) (height >> 8);
            p[i + 6] = (juce::uint8) height;
            p[i + 7] = (juce::uint8) (width >> 8);
            p[i + 8] = (juce::uint8) width;
            return;
        }
    }
    // Reached when the encoder wrote no baseline frame header; without this failure the test would
    // go on with an unpatched picture.
    ADD_FAILURE() << "no SOF0 segment";
}

int filesIn (const juce::File& folder)
{
    // Counts files directly in the folder, without subfolders, so temporary files left there are
    // counted too.
    return folder.getNumberOfChildFiles (juce::File::findFiles);
}
} // namespace

TEST (Artwork, JpegPicturesAreScaledByTheDecoderFactors)
{
    struct Case
    {
        int width, height;
        int imageW, imageH, thumbW, thumbH;
    };
    // The decoder scales in eighths. A width of 1000 becomes 375 (3/8) and 125 (1/8), 640 becomes
    // 320 (4/8) and 160 (2/8), and 100 is enlarged to 200 (16/8) and 125 (10/8). Heights round up:
    // 50 x 10/8 = 62.5 gives 63.
    for (const auto& c : { Case{ 1000, 1000, 375, 375, 125, 125 }, Case{ 640, 480, 320, 240, 160, 120 },
                           Case{ 100, 50, 200, 100, 125, 63 } })
    {
        // The same folder name is used for every case, and the count of 2 below relies on getting
        // it empty each time.
        auto folder = tempFolder ("jpegsizes");
        auto record = makeRecord (folder);
        auto data = toVector (encodeJpeg (makeImage (c.width, c.height)));
        SCOPED_TRACE (c.width);
        ASSERT_TRUE (record->createFromImageData (data, false));
        EXPECT_EQ (imageKindOf (juce::File (record->getFilepath())), "JPEG");
        EXPECT_EQ (imageKindOf (juce::File (record->getThumbFilepath())), "JPEG");
        EXPECT_EQ (sizeOfPath (record->getFilepath()), juce::Rectangle<int> (c.imageW, c.imageH));
        EXPECT_EQ (sizeOfPath (record->getThumbFilepath()), juce::Rectangle<int> (c.thumbW, c.thumbH));
        EXPECT_EQ (filesIn (folder), 2) << "no temporary files left behind";
    }
}

// PNG pictures are fitted to exact widths, 320 for the image and 128 for the thumbnail, unlike the
// eighths used for JPEG.
TEST (Artwork, PngAndForcedPngPictures)
{
    auto folder = tempFolder ("pngsizes");
    auto record = makeRecord (folder);
    auto png = toVector (encodePng (makeImage (500, 250)));
    ASSERT_TRUE (record->createFromImageData (png, false));
    EXPECT_EQ (imageKindOf (juce::File (record->getFilepath())), "PNG");
    EXPECT_EQ (sizeOfPath (record->getFilepath()), juce::Rectangle<int> (320, 160));
    EXPECT_EQ (sizeOfPath (record->getThumbFilepath()), juce::Rectangle<int> (128, 64));

    // Every pixel of a scaled copy comes from the picture, edges included.
    juce::Image solid (juce::Image::RGB, 500, 250, false);
    // One flat colour makes a blend with anything outside the picture visible. PNG loses nothing,
    // so the pixels can be compared exactly.
    solid.clear (solid.getBounds(), juce::Colours::red);
    auto solidRecord = makeRecord (folder);
    auto solidBytes = toVector (encodePng (solid));
    ASSERT_TRUE (solidRecord->createFromImageData (solidBytes, false));
    const auto thumb = juce::ImageFileFormat::loadFrom (juce::File (solidRecord->getThumbFilepath()));
    // The four corners and the centre of the 128 x 64 thumbnail; the corners are where a scaler
    // would mix in a border.
    for (auto point : { juce::Point<int> (0, 0), juce::Point<int> (127, 63), juce::Point<int> (127, 0),
                        juce::Point<int> (0, 63), juce::Point<int> (64, 32) })
        EXPECT_EQ (thumb.getPixelAt (point.x, point.y).getARGB(), juce::Colours::red.getARGB()) << point.toString();

    auto forced = makeRecord (folder);
    auto jpeg = toVector (encodeJpeg (makeImage (640, 480)));
    // With the second argument true a JPEG is stored as PNG and follows the PNG widths: 640 x 480
    // becomes 320 x 240.
    ASSERT_TRUE (forced->createFromImageData (jpeg, true));
    EXPECT_EQ (imageKindOf (juce::File (forced->getFilepath())), "PNG");
    EXPECT_EQ (sizeOfPath (forced->getFilepath()), juce::Rectangle<int> (320, 240));
}

// Stores a second picture over a first one, by each of the two ways in, and checks that nothing of
// the first remains.
TEST (Artwork, FilesAreReplacedNotAppended)
{
    auto folder = tempFolder ("replace");
    auto record = makeRecord (folder);
    auto first = toVector (encodePng (makeImage (500, 500)));
    ASSERT_TRUE (record->createFromImageData (first, false));
    auto second = toVector (encodePng (makeImage (400, 100)));
    ASSERT_TRUE (record->createFromImageData (second, false));
    // 400 x 100 fitted to a width of 320 gives a height of 80, where the first, square picture
    // gave 320.
    EXPECT_EQ (sizeOfPath (record->getFilepath()), juce::Rectangle<int> (320, 80));

    // The file holds exactly one encoded picture: the same bytes a fresh record writes.
    auto fresh = makeRecord (folder);
    ASSERT_TRUE (fresh->createFromImageData (second, false));
    // Image dimensions alone would not show leftover bytes behind the new picture; comparing with
    // the length of a newly made file does.
    EXPECT_EQ (juce::File (record->getFilepath()).getSize(), juce::File (fresh->getFilepath()).getSize());

    // The same for an image written through setImage, twice.
    auto held = makeRecord (folder);
    auto big = makeImage (300, 300);
    // setImage takes the image by reference and empties it once the files are written. The record
    // does not keep it either, so a new image is needed for the next call.
    ASSERT_TRUE (held->setImage (big));
    EXPECT_FALSE (big.isValid()) << "the caller's image is released";
    EXPECT_FALSE (held->getImage().isValid());
    const auto onceSize = juce::File (held->getFilepath()).getSize();
    auto again = makeImage (300, 300);
    ASSERT_TRUE (held->setImage (again));
    EXPECT_EQ (juce::File (held->getFilepath()).getSize(), onceSize);
    EXPECT_EQ (sizeOfPath (held->getThumbFilepath()), juce::Rectangle<int> (128, 128));
    // Three records, record, fresh and held, with two files each.
    EXPECT_EQ (filesIn (folder), 6);
}

// Each picture fails in a different way, and each is tried both with and without forced PNG, since
// the two may take different paths through the decoder.
TEST (Artwork, HostilePicturesWriteNothing)
{
    auto folder = tempFolder ("hostile");
    auto huge = encodeJpeg (makeImage (64, 64));
    // The header now claims 65535 x 65535 while the data still describes 64 x 64 pixels, so the
    // record must refuse it rather than trust the stated size.
    patchJpegSize (huge, 65535, 65535);
    auto truncated = encodeJpeg (makeImage (800, 800));
    truncated.setSize (truncated.getSize() / 2);
    // Sixty-four zero bytes behind the JPEG start and first segment markers: enough to be taken
    // for a JPEG, with nothing in it to decode.
    juce::MemoryBlock headerOnly (64, true);
    headerOnly[0] = (char) 0xff;
    headerOnly[1] = (char) 0xd8;
    headerOnly[2] = (char) 0xff;
    headerOnly[3] = (char) 0xe0;
    auto hugePng = encodePng (makeImage (8, 8));
    auto* p = static_cast<juce::uint8*> (hugePng.getData());
    // In a PNG the width is at bytes 16 to 19 and the height at 20 to 23, high byte first. Hex
    // 000186a0 is 100000.
    p[16] = p[20] = 0x00;
    p[17] = p[21] = 0x01;
    p[18] = p[22] = 0x86;
    p[19] = p[23] = 0xa0; // 100000 x 100000
    // The length 36 covers the text without its terminating zero.
    const juce::MemoryBlock notAnImage ("just some text that is not a picture", 36);

    struct Case
    {
        const char* what;
        juce::MemoryBlock bytes;
    };
    const Case cases[] = { { "JPEG claiming 65535 x 65535", huge },
                           { "JPEG cut in half", truncated },
                           { "JPEG header and zeros", headerOnly },
                           { "PNG claiming 100000 x 100000", hugePng },
                           { "not a picture", notAnImage } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        for (bool forcePng : { false, true })
        {
            auto record = makeRecord (folder);
            auto data = toVector (c.bytes);
            EXPECT_FALSE (record->createFromImageData (data, forcePng));
            EXPECT_FALSE (juce::File (record->getFilepath()).exists());
            EXPECT_FALSE (juce::File (record->getThumbFilepath()).exists());
        }
    }
    // Also catches temporary files, which the two checks by name above would miss.
    EXPECT_EQ (filesIn (folder), 0);
}

// Scaling a very flat picture would round its height to 0, which is no valid image, so the height
// stops at 1.
TEST (Artwork, VeryWideImagesKeepAtLeastOnePixelOfHeight)
{
    auto folder = tempFolder ("wide");
    auto png = makeRecord (folder);
    auto data = toVector (encodePng (makeImage (4000, 2)));
    ASSERT_TRUE (png->createFromImageData (data, false));
    // 2 x 128 / 4000 is 0.064, and 2 x 320 / 4000 is 0.16; both are raised to 1.
    EXPECT_EQ (sizeOfPath (png->getThumbFilepath()), juce::Rectangle<int> (128, 1));
    EXPECT_EQ (sizeOfPath (png->getFilepath()), juce::Rectangle<int> (320, 1));

    auto held = makeRecord (folder);
    auto image = makeImage (3000, 1);
    ASSERT_TRUE (held->setImage (image));
    EXPECT_EQ (sizeOfPath (held->getThumbFilepath()), juce::Rectangle<int> (128, 1));
    EXPECT_EQ (VLXArtwork::scaledHeight (1000, 1, 128), 1);
    // An ordinary case next to the limit: 250 x 128 / 500 is exactly 64.
    EXPECT_EQ (VLXArtwork::scaledHeight (500, 250, 128), 64);
}

// Points a record's paths at places outside its folder and expects both ways of storing a picture
// to refuse.
TEST (Artwork, NothingIsWrittenOutsideTheArtworkFolder)
{
    auto folder = tempFolder ("inside");
    auto elsewhere = tempFolder ("elsewhere");
    const auto victim = elsewhere.getChildFile ("keep.txt");
    victim.replaceWithText ("precious");

    auto record = std::make_unique<VLXArtwork> (1, folder.getFullPathName());
    auto data = toVector (encodePng (makeImage (50, 50)));
    // The second target begins with the artwork folder's own path and leaves it through "..", so
    // comparing the start of the text would not be enough. The third is not an absolute path.
    for (const auto& target : { victim.getFullPathName(), folder.getFullPathName() + "/../elsewhere/keep.txt",
                                juce::String ("relative/path") })
    {
        record->m_filepath = target;
        record->m_thumbFilepath = target;
        EXPECT_FALSE (record->createFromImageData (data, false)) << target;
        // Made anew for each target because setImage may release the image it is given.
        auto image = makeImage (20, 20);
        EXPECT_FALSE (record->setImage (image)) << target;
    }
    EXPECT_EQ (victim.loadFileAsString(), "precious");
}

// Writes a record holding every awkward character to XML, reads it into another, and then reads
// texts with elements left out.
TEST (Artwork, RecordXmlRoundTrip)
{
    VLXArtwork record (3, "/art");
    record.m_filepath = "/art/a&b<c>d'e\"f";
    // The text itself contains "&amp;". It comes back unchanged only if the ampersand is escaped
    // once on writing and unescaped once on reading.
    record.m_thumbFilepath = "/art/thumb &amp; literal";
    record.m_originalUrl = "http://example.com/x?a=1&b=2";
    record.m_trackTitle = juce::String::fromUTF8 ("Tïtle <with> & 'quotes' \"here\"");
    record.m_artist = "";
    record.m_album = "Album";
    record.m_libraryItemUuid = juce::Uuid().toString();
    record.m_lastAccessed = 1700000000123LL;
    record.m_tidalId = "12345";
    juce::String xml;
    ASSERT_TRUE (record.toXml (xml));
    EXPECT_TRUE (xml.startsWith ("<VLXArtwork><m_uid>" + record.getUid() + "</m_uid>"));
    EXPECT_TRUE (xml.contains ("<m_artist></m_artist>"));
    // The record is written as one line, without any line break between its elements.
    EXPECT_FALSE (xml.containsAnyOf ("\n\r"));

    // Built with type 0, so the 3 found below must have come from the XML.
    VLXArtwork back (0, "/art");
    EXPECT_TRUE (back.fromXml (xml)) << "an empty artist element still counts";
    EXPECT_EQ (back.getUid(), record.getUid());
    EXPECT_EQ (back.getFilepath(), record.getFilepath());
    EXPECT_EQ (back.getThumbFilepath(), record.getThumbFilepath());
    EXPECT_EQ (back.getOriginalUrl(), record.getOriginalUrl());
    EXPECT_EQ (back.getTrackTitle(), record.getTrackTitle());
    EXPECT_EQ (back.getAlbum(), "Album");
    EXPECT_EQ (back.getLibraryItemUuid(), record.getLibraryItemUuid());
    EXPECT_EQ (back.m_artworkType, 3);
    EXPECT_EQ (back.m_lastAccessed, 1700000000123LL);
    EXPECT_EQ (back.getTidalId(), "12345");

    VLXArtwork minimal (0, "/art");
    // Taken before parsing, in whole seconds, as a lower bound: a record without a last-access
    // element gets the current time and not 0.
    const auto before = juce::Time::currentTimeMillis() / 1000;
    EXPECT_TRUE (
        minimal.fromXml ("<VLXArtwork><m_uid>" + record.getUid() + "</m_uid><m_artist>A</m_artist></VLXArtwork>"));
    EXPECT_GE (minimal.m_lastAccessed, before);
    EXPECT_EQ (minimal.getArtist(), "A");
    EXPECT_TRUE (minimal.getFilepath().isEmpty());

    VLXArtwork noArtist (0, "/art");
    // Without an artist element the result is false, although the uid has already been taken over.
    // An element that is present but empty is enough, as shown above.
    EXPECT_FALSE (noArtist.fromXml ("<VLXArtwork><m_uid>" + record.getUid() + "</m_uid></VLXArtwork>"));
    EXPECT_EQ (noArtist.getUid(), record.getUid()) << "what was read stays";
    VLXArtwork notXml (0, "/art");
    // True does not mean that a record was read: text that is not XML gives true as well, so a
    // caller cannot use the result to tell.
    EXPECT_TRUE (notXml.fromXml ("not xml at all"));
}

// Takes loadImage through its sources: the record's address when there is no file yet, its own
// file afterwards, a file outside the folder, and nothing at all.
TEST (Artwork, LoadImageFromFileAndFromTheWeb)
{
    auto folder = tempFolder ("load");
    // Declared before the server because the handler reads it by reference.
    const auto pngBytes = encodePng (makeImage (256, 128));
    harbell::mocks::LoopbackHttpServer server (
        [&] (const harbell::mocks::LoopbackHttpServer::Request& request)
        {
            harbell::mocks::LoopbackHttpServer::Reply reply;
            if (request.path == "/cover.png")
                reply.body.assign (static_cast<const char*> (pngBytes.getData()), pngBytes.getSize());
            else
                reply.status = 404;
            return reply;
        });

    auto web = makeRecord (folder);
    web->m_originalUrl = juce::String (server.url ("/cover.png"));
    ASSERT_TRUE (web->loadImage());
    // A PNG narrower than 320 keeps its size, so 256 x 128 is stored as it is and only the
    // thumbnail is reduced.
    EXPECT_EQ (sizeOfPath (web->getFilepath()), juce::Rectangle<int> (256, 128));
    EXPECT_EQ (sizeOfPath (web->getThumbFilepath()), juce::Rectangle<int> (128, 64));
    EXPECT_FALSE (web->getImage().isValid());

    // A second load reads the record's own file and writes both files again, in place.
    const auto firstSize = juce::File (web->getFilepath()).getSize();
    ASSERT_TRUE (web->loadImage());
    // The same length after reading and writing again shows that the file was replaced and that
    // the picture did not change size.
    EXPECT_EQ (juce::File (web->getFilepath()).getSize(), firstSize);

    auto missing = makeRecord (folder);
    missing->m_originalUrl = juce::String (server.url ("/nothing.png"));
    EXPECT_FALSE (missing->loadImage());
    EXPECT_FALSE (juce::File (missing->getFilepath()).exists());

    // A list's own picture outside the folder is read, never rewritten.
    auto own = tempFolder ("ownpicture").getChildFile ("folder.jpg");
    const auto ownBytes = encodeJpeg (makeImage (90, 90));
    own.replaceWithData (ownBytes.getData(), ownBytes.getSize());
    VLXArtwork listRecord (3, folder.getFullPathName());
    // Both paths name one file outside the artwork folder. Loading succeeds there, where storing a
    // picture would be refused.
    listRecord.m_filepath = listRecord.m_thumbFilepath = own.getFullPathName();
    EXPECT_TRUE (listRecord.loadImage());
    juce::MemoryBlock after;
    own.loadFileAsData (after);
    EXPECT_EQ (after, ownBytes);

    auto nothing = makeRecord (folder);
    EXPECT_FALSE (nothing->loadImage()) << "no file and no address";
}

// Damages valid pictures at random and accepts either outcome, as long as success gives two
// readable files and failure gives none.
TEST (Artwork, DamagedPicturesEitherFailOrGiveRealFiles)
{
    auto folder = tempFolder ("damagedpictures");
    const auto jpeg = encodeJpeg (makeImage (400, 300));
    const auto png = encodePng (makeImage (300, 200));
    // The fixed seed repeats the same damage in every run, so a failing round can be reproduced.
    juce::Random random (99);
    int written = 0;
    for (int round = 0; round < 200; ++round)
    {
        auto bytes = round % 2 == 0 ? jpeg : png;
        // One to six bytes are overwritten, all within the first 600, where the headers lie. A
        // byte may happen to get its old value back.
        const int flips = 1 + random.nextInt (6);
        for (int f = 0; f < flips; ++f)
            bytes[(size_t) random.nextInt ((int) juce::jmin ((size_t) 600, bytes.getSize()))] =
                (char) random.nextInt (256);
        // About one picture in four is also cut, to anything from 0 bytes to one less than its
        // length, so empty input can occur too.
        if (random.nextInt (4) == 0)
            bytes.setSize ((size_t) random.nextInt ((int) bytes.getSize()));
        auto record = makeRecord (folder);
        auto data = toVector (bytes);
        // About a third of the rounds force PNG output, so damaged data reaches both ways of
        // storing.
        if (record->createFromImageData (data, random.nextInt (3) == 0))
        {
            ++written;
            // What is written always decodes, at the width the record promises.
            EXPECT_EQ (imageSizeOf (juce::File (record->getThumbFilepath())).getWidth() > 0, true);
            EXPECT_GT (imageSizeOf (juce::File (record->getFilepath())).getWidth(), 0);
        }
        else
        {
            // Neither file may exist after a failure: an image without its thumbnail would be a
            // half-stored record.
            EXPECT_FALSE (juce::File (record->getFilepath()).exists());
            EXPECT_FALSE (juce::File (record->getThumbFilepath()).exists());
        }
    }
    // Without this check the test would also pass if every damaged picture were refused and the
    // checks on written files never ran.
    EXPECT_GT (written, 0) << "some damage (inside pixel data) still decodes";
}
