/*
 * Drives an artwork manager through storing pictures, saving and loading its XML cache file,
 * linking records to tracks, lists and collections, and downloading images. The fixture hands each
 * test a manager with no artwork folder and no cache file. Pictures are drawn in memory or served
 * over loopback HTTP, where request counts show whether a record was reused or downloaded again.
 * Cache tests save with one manager and load with another, so the compared records come from the
 * disk. Folder and cache path come from the shared CAppSettings instance, so two of these tests
 * must not run at once on the same settings.
 */
#include "ImportTestSupport.h"

#include "HarbellTestSupport.h"
#include "LoopbackHttpServer.h"
#include "core/CAppSettings.h"
#include "core/Utf16TextFile.h"
#include "importers/VLXArtworkManager.h"

#include <gtest/gtest.h>

#include <thread>

using namespace importtest;
using harbell::mocks::LoopbackHttpServer;

namespace
{
/** A library collection as the manager sees one. */
struct FakeCollection : public CPlaylistItem
{
    // Both XML overrides report success without reading or writing anything; linking is tested on
    // the fields below alone.
    bool toXml (juce::String&) override { return true; }
    bool fromXml (const juce::String&, int) override { return true; }
    juce::String getName() const { return Name; }
    juce::String getArtistId() const { return ArtistId; }
    juce::String getTidalUuid() const { return TidalUuid; }
    // Set directly by the tests before linking. A field that is not set stays empty, which is how
    // a test rules out a match by that field.
    juce::String Name, ArtistId, TidalUuid;
};

/** The program's embedded default pictures, made here at their sizes. */
juce::MemoryBlock defaultResource (const juce::String& name)
{
    // The heights 512, 335 and 341 differ, so a test can tell from a file's size which resource
    // was written to it. There is no separate entry for tracks, whose default is expected at the
    // album's 512 x 512.
    if (name == "DefaultAlbumArt_png")
        return encodePng (makeImage (512, 512));
    if (name == "DefaultArtistArt_png")
        return encodePng (makeImage (512, 335));
    if (name == "DefaultPlaylistArt_png")
        return encodePng (makeImage (512, 341));
    // Any other name gives an empty block instead of a picture.
    return {};
}

/** A server of pictures on 127.0.0.1 that counts the requests of each path. */
struct PictureServer
{
    // The handler captures this, so the struct must stay where it was built while the server runs.
    PictureServer()
        : png (encodePng (makeImage (200, 200))),
          server (
              [this] (const LoopbackHttpServer::Request& request)
              {
                  LoopbackHttpServer::Reply reply;
                  // A starts-with test: "/img/t1.png" gets the picture, while "/missing.png" and
                  // "/none" get a 404. Every path under /img/ returns the same 200 x 200 PNG, so
                  // the paths differ in their request counts only.
                  if (request.path.rfind ("/img/", 0) == 0)
                      reply.body.assign (static_cast<const char*> (png.getData()), png.getSize());
                  else
                      reply.status = 404;
                  return reply;
              })
    {
    }
    juce::String url (const std::string& path) const { return juce::String (server.url (path)); }
    int count (const std::string& path) const
    {
        // Compares whole paths, so a count of 1 after two links means that the second link made no
        // request of its own.
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == path ? 1 : 0;
        return n;
    }
    // Must stay declared before server: members are built in this order and destroyed in reverse,
    // so the bytes exist before a request can arrive and outlive the handler that reads them.
    juce::MemoryBlock png;
    LoopbackHttpServer server;
};

// Holds one manager per test, together with the library status object that it reports to.
class ArtworkManager : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every test starts from no artwork folder and no cache file.
        juce::File (CAppSettings::getInstance()->getArtworkPath()).deleteRecursively();
        cacheFile().deleteFile();
        // The manager is built as a member before SetUp runs, so the source of default pictures
        // and the status object are handed over here, after the old files are gone.
        manager.setImageResourceSource (defaultResource);
        manager.setLibraryStatus (&status);
    }

    static juce::File cacheFile()
    {
        // The cache file sits beside the user file. Tests also write it by hand to feed the
        // manager broken, outdated or very large content.
        return CAppSettings::getInstance()->getUserFile().getParentDirectory().getChildFile ("TavoArtwork.xml");
    }

    // Stores a 300 x 300 JPEG as a record of type 1. The manager keeps the record in its list, so
    // a field changed through the returned pointer is part of the next save.
    VLXArtwork* addPicture (const juce::String& title, const juce::String& artist, const juce::String& album)
    {
        auto data = toVector (encodeJpeg (makeImage (300, 300)));
        return manager.addEmbeddedArtwork (data, 1, title, artist, album);
    }

    // Declared before manager so that it is destroyed after it, since the manager holds a pointer
    // to it.
    FakeLibrary status;
    VLXArtworkManager manager;
};
} // namespace

// Three records go in and two must come out: the one whose image file has vanished is reported and
// left out, without making the save fail.
TEST_F (ArtworkManager, CacheFileRoundTripKeepsEveryRecord)
{
    auto* a = addPicture ("One", "Artist", "Album");
    auto* b = addPicture (juce::String::fromUTF8 ("Twö & <three>"), "Artist", "Album");
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    b->m_tidalId = "tidal-77"; // a record of the catalogue, saved with the local ones
    auto* gone = addPicture ("Gone", "Artist", "Album");
    ASSERT_NE (gone, nullptr);
    // Removes only the image file; the record itself stays in the list, so the save has to notice
    // the loss.
    juce::File (gone->getFilepath()).deleteFile();
    const juce::StringArray uids{ a->getUid(), b->getUid() };

    // The message about the skipped record goes to stderr, so the capture has to surround the
    // save.
    testing::internal::CaptureStderr();
    ASSERT_TRUE (manager.saveToFile ("local"));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE (err.find ("Save Artwork failed - " + gone->getFilepath().toStdString()), std::string::npos) << err;
    EXPECT_EQ (status.m_statusTexts.back(), "Complete");

    juce::MemoryBlock bytes;
    ASSERT_TRUE (cacheFile().loadFileAsData (bytes));
    ASSERT_GE (bytes.getSize(), 2u);
    // The bytes FF FE are the UTF-16 little-endian byte-order mark, which the file must start
    // with.
    EXPECT_EQ ((juce::uint8) bytes[0], 0xff);
    EXPECT_EQ ((juce::uint8) bytes[1], 0xfe);
    juce::String text;
    CMirelError error;
    ASSERT_TRUE (readTextFile (cacheFile(), text, error));
    EXPECT_TRUE (text.startsWith ("<VLXArtworkManager><XmlVersion>3</XmlVersion><VLXArtwork>")) << text;
    // The 22 spaces after the closing tag belong to the expected text, so a writer that trims its
    // output fails here.
    EXPECT_TRUE (text.endsWith ("</VLXArtworkManager>" + juce::String::repeatedString (" ", 22)));
    // The pattern also catches names with something after ".tmp", so a temporary file left by the
    // save is found whatever its ending.
    EXPECT_EQ (cacheFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*.tmp*"), 0);

    // This manager gets neither a picture source nor a status object, so loading a current cache
    // file must work without both.
    VLXArtworkManager reader;
    ASSERT_TRUE (reader.loadFromFile ("local", nullptr));
    ASSERT_EQ (reader.getNumArtworks(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (reader.getArtwork (i)->getUid(), uids[i]);
    EXPECT_EQ (reader.getArtwork (1)->getTrackTitle(), juce::String::fromUTF8 ("Twö & <three>"));
    EXPECT_EQ (reader.getArtwork (1)->getTidalId(), "tidal-77");
    // The lookup ignores letter case: "one", "ARTIST" and "album" find the record stored as "One",
    // "Artist" and "Album".
    EXPECT_EQ (reader.findArtwork (1, "one", "ARTIST", "album"), reader.getArtwork (0));

    // Saving "tidal" keeps the local records as well.
    ASSERT_TRUE (reader.saveToFile ("tidal"));
    VLXArtworkManager again;
    ASSERT_TRUE (again.loadFromFile ("tidal", nullptr));
    EXPECT_EQ (again.getNumArtworks(), 2);
}

// Goes through the load outcomes in turn: wrong root element, no XML at all, an older version, and
// a valid file with unusable records. The file is rewritten before each one.
TEST_F (ArtworkManager, SavingNothingLeavesTheFileAloneAndBadFilesAreHandled)
{
    // With no records the save still returns true, but creates no file.
    ASSERT_TRUE (manager.saveToFile ("all"));
    EXPECT_FALSE (cacheFile().exists());

    CMirelError error;
    ASSERT_TRUE (writeUtf16TextFile (cacheFile(), "<Other><XmlVersion>3</XmlVersion></Other>", error));
    // Gives the manager something to lose, so the count of 0 below shows that even a failing load
    // empties the list.
    addPicture ("x", "y", "z");
    EXPECT_FALSE (manager.loadFromFile ("local", nullptr));
    EXPECT_EQ (manager.getNumArtworks(), 0) << "the records go before the file is read";

    ASSERT_TRUE (writeUtf16TextFile (cacheFile(), "not xml", error));
    EXPECT_FALSE (manager.loadFromFile ("local", nullptr));

    // An older version clears the artwork and starts again from the defaults.
    const auto stray = juce::File (manager.getArtworkFolder ("local")).getChildFile ("stray");
    // A stand-alone file that no record refers to; its disappearance shows that the whole folder
    // was cleared and not just the files of known records.
    stray.replaceWithText ("old image");
    ASSERT_TRUE (writeUtf16TextFile (cacheFile(),
                                     "<VLXArtworkManager><XmlVersion>2</XmlVersion><VLXArtwork><m_uid>00</"
                                     "m_uid><m_artist>a</m_artist></VLXArtwork></VLXArtworkManager>",
                                     error));
    // Version 2 is below the 3 that the writer puts out. The load counts as a success, yet its
    // record is not taken over.
    EXPECT_TRUE (manager.loadFromFile ("local", nullptr));
    EXPECT_EQ (manager.getNumArtworks(), 0);
    EXPECT_FALSE (stray.exists());
    EXPECT_TRUE (juce::File (manager.getDefaultAlbumArtPath()).existsAsFile());

    // Records without an identity or an artist are dropped; the others kept.
    const juce::String good =
        "<VLXArtwork><m_uid>" + juce::Uuid().toString() + "</m_uid><m_artist>A</m_artist></VLXArtwork>";
    // Four elements follow the version: the good record, one without m_uid, an unrelated element,
    // and the good record again. Two are kept, so a repeated uid is neither merged nor refused.
    ASSERT_TRUE (writeUtf16TextFile (cacheFile(),
                                     "<VLXArtworkManager><XmlVersion>3</XmlVersion>" + good +
                                         "<VLXArtwork><m_artist>B</m_artist></VLXArtwork><Other/>" + good +
                                         "</VLXArtworkManager>",
                                     error));
    EXPECT_TRUE (manager.loadFromFile ("local", nullptr));
    EXPECT_EQ (manager.getNumArtworks(), 2);
}

// Checks the four default pictures by place, name and size, then that clearing removes everything
// else and puts them back.
TEST_F (ArtworkManager, DefaultImagesAndClearing)
{
    manager.createDefaultArtwork();
    struct Expected
    {
        juce::String path;
        int width, height;
    };
    const Expected expected[] = { { manager.getDefaultTrackArtPath(), 512, 512 },
                                  { manager.getDefaultArtistArtPath(), 512, 335 },
                                  { manager.getDefaultAlbumArtPath(), 512, 512 },
                                  { manager.getDefaultPlaylistArtPath(), 512, 341 } };
    const auto folder = manager.getArtworkFolder ("local");
    for (const auto& e : expected)
    {
        EXPECT_EQ (juce::File (e.path).getParentDirectory().getFullPathName(), folder);
        // A doubled slash would mean that the folder and the file name were joined with one
        // separator too many.
        EXPECT_FALSE (e.path.contains ("//"));
        EXPECT_EQ (imageSizeOf (juce::File (e.path)), juce::Rectangle<int> (e.width, e.height)) << e.path;
    }
    EXPECT_TRUE (manager.getDefaultPlaylistArtPath().endsWith ("/DefaultPlaylistArt.png"));

    // An existing default is left as it is.
    juce::File (manager.getDefaultArtistArtPath()).replaceWithText ("mine");
    manager.createDefaultArtwork();
    EXPECT_EQ (juce::File (manager.getDefaultArtistArtPath()).loadFileAsString(), "mine");

    addPicture ("t", "a", "b");
    ASSERT_TRUE (manager.saveToFile ("local"));
    // Clearing must also replace the "mine" file from above, as the artist default is expected at
    // 512 x 335 again.
    manager.clearArtwork ("tavo");
    EXPECT_EQ (manager.getNumArtworks(), 0);
    for (const auto& e : expected)
        EXPECT_EQ (imageSizeOf (juce::File (e.path)), juce::Rectangle<int> (e.width, e.height));
    // Only the four defaults are left, so the stored picture's image and thumbnail files went with
    // its record.
    EXPECT_EQ (juce::File (folder).getNumberOfChildFiles (juce::File::findFiles), 4);
    EXPECT_FALSE (cacheFile().exists()) << "no records: nothing to save";
}

// Follows a track through the ways of finding a record: none, by address and by TIDAL id, then a
// failing download and a track that already holds its image.
TEST_F (ArtworkManager, LinkingTracks)
{
    PictureServer pictures;
    CTrack plain;
    plain.Title = "Nothing";
    // Set beforehand to show that a link which finds no source leaves an existing path as it was.
    plain.setLocalImageFile ("/keep/image");
    EXPECT_FALSE (manager.linkTrackArtwork (&plain, true));
    EXPECT_EQ (plain.getLocalImageFile(), "/keep/image");
    EXPECT_FALSE (manager.linkTrackArtwork (nullptr, true));

    CTrack first, second;
    first.Title = "A";
    second.Title = "B";
    first.setArtworkUrl (pictures.url ("/img/shared.png"));
    second.setArtworkUrl (pictures.url ("/img/shared.png"));
    ASSERT_TRUE (manager.linkTrackArtwork (&first, true));
    ASSERT_TRUE (manager.linkTrackArtwork (&second, true));
    EXPECT_EQ (pictures.count ("/img/shared.png"), 1) << "the second track finds the first one's record";
    EXPECT_EQ (second.getLocalImageFile(), first.getLocalImageFile());
    EXPECT_EQ (second.getLocalThumbImageFile(), first.getLocalThumbImageFile());
    // The served picture is 200 x 200, so a thumbnail of 128 x 128 shows that it was scaled and
    // not merely copied.
    EXPECT_EQ (imageSizeOf (juce::File (first.getLocalThumbImageFile())), juce::Rectangle<int> (128, 128));
    EXPECT_EQ (manager.getNumArtworks(), 1);
    // The shared record carries the uuid of the track that created it; the second track does not
    // take it over.
    EXPECT_EQ (manager.getArtwork (0)->getLibraryItemUuid(), first.m_uuid.toString());

    // A TIDAL id finds the record before anything else.
    CTrack catalogue, byId;
    // byId gets the id but no address, and its title matches nothing, so the id alone can lead it
    // to the record.
    catalogue.TidalId = byId.TidalId = "t1";
    catalogue.setArtworkUrl (pictures.url ("/img/t1.png"));
    byId.Title = "Another title";
    ASSERT_TRUE (manager.linkTrackArtwork (&catalogue, true));
    ASSERT_NE (manager.findArtworkByTidalId ("t1"), nullptr);
    ASSERT_TRUE (manager.linkTrackArtwork (&byId, true));
    EXPECT_EQ (byId.getLocalImageFile(), catalogue.getLocalImageFile());
    EXPECT_EQ (manager.getNumArtworks(), 2);

    // An address that does not answer: no paths, no record.
    CTrack broken;
    broken.Title = "Broken";
    // This path lies outside /img/ and gets a 404. The count below stays at 2, the shared record
    // and the "t1" record, so a failed download leaves no record behind.
    broken.setArtworkUrl (pictures.url ("/missing.png"));
    EXPECT_FALSE (manager.linkTrackArtwork (&broken, true));
    EXPECT_TRUE (broken.getLocalImageFile().isEmpty());
    EXPECT_TRUE (broken.getLocalThumbImageFile().isEmpty());
    EXPECT_EQ (manager.getNumArtworks(), 2);

    // An item holding its picture already is left alone.
    CTrack holding;
    holding.m_artwork = makeImage (4, 4);
    EXPECT_FALSE (manager.linkTrackArtwork (&holding, true));
}

// Covers track lists first and collections after them. The records add up through the test, so the
// later steps can match records made by the earlier ones.
TEST_F (ArtworkManager, LinkingListsAndCollections)
{
    PictureServer pictures;
    addPicture ("Song", "Band", "Two Words");

    // Natural comparison: letter case and the length of a run of spaces do not matter.
    CTrackList list;
    list.setName ("two  WORDS");
    // The list has neither address nor id, so it can only match by name against the album "Two
    // Words" of the record added above.
    ASSERT_TRUE (manager.linkItemArtwork (&list, true));
    EXPECT_EQ (list.getLocalImageFile(), manager.getArtwork (0)->getFilepath());
    CTrackList joined;
    // Runs of spaces count as equal whatever their length, but a space against no space does not:
    // "TwoWords" stays different from "Two Words".
    joined.setName ("TwoWords");
    EXPECT_FALSE (manager.linkItemArtwork (&joined, true)) << "no source: the new record's load fails";
    EXPECT_TRUE (joined.getLocalImageFile().isEmpty());

    // An unknown TIDAL album id empties the list's ETag, even when the address then finds a record.
    CTrack track;
    track.setArtworkUrl (pictures.url ("/img/album.png"));
    ASSERT_TRUE (manager.linkTrackArtwork (&track, true));
    CTrackList catalogue;
    catalogue.setName ("Catalogue Album");
    catalogue.setTidalAlbumId ("unknown-album");
    catalogue.TidalETag = "etag-1";
    // The same address as the track's, so the record is found by address after the lookup by album
    // id has failed.
    catalogue.setArtworkUrl (pictures.url ("/img/album.png"));
    ASSERT_TRUE (manager.linkItemArtwork (&catalogue, true));
    EXPECT_TRUE (catalogue.getTidalETag().isEmpty());
    EXPECT_EQ (catalogue.getLocalImageFile(), track.getLocalImageFile());

    // A list's own picture file is used in place, and not rewritten.
    auto own = tempFolder ("listpicture").getChildFile ("folder.png");
    const auto ownBytes = encodePng (makeImage (100, 100));
    own.replaceWithData (ownBytes.getData(), ownBytes.getSize());
    CTrackList local;
    local.setName ("Local Album");
    // Only the thumbnail path is set. Linking has to fill in the image path with the same file,
    // which lies outside the artwork folder.
    local.setLocalThumbImageFile (own.getFullPathName());
    ASSERT_TRUE (manager.linkItemArtwork (&local, true));
    EXPECT_EQ (local.getLocalImageFile(), own.getFullPathName());
    EXPECT_EQ (local.getLocalThumbImageFile(), own.getFullPathName());
    juce::MemoryBlock after;
    own.loadFileAsData (after);
    EXPECT_EQ (after, ownBytes);

    // Collections: found by name among type-2 records, created from an address, or left alone.
    FakeCollection artist;
    artist.Name = "Some Artist";
    artist.ArtistId = "artist-9";
    artist.setArtworkUrl (pictures.url ("/img/artist.png"));
    ASSERT_TRUE (manager.linkCollectionArtwork (&artist, true));
    EXPECT_TRUE (juce::File (artist.getLocalThumbImageFile()).existsAsFile());
    // Has no address and no artist id, so sharing the picture depends on the name matching despite
    // its case and extra spaces.
    FakeCollection sameName;
    sameName.Name = "some   artist";
    ASSERT_TRUE (manager.linkCollectionArtwork (&sameName, true));
    EXPECT_EQ (sameName.getLocalImageFile(), artist.getLocalImageFile());
    FakeCollection holding;
    holding.m_artwork = makeImage (2, 2);
    // A collection that holds its image returns true, whereas a track in the same state returns
    // false. In neither case is the item linked to a file.
    EXPECT_TRUE (manager.linkCollectionArtwork (&holding, true));
    EXPECT_TRUE (holding.getLocalImageFile().isEmpty());
    // Counted just before the failing link, so the check at the end does not depend on how many
    // records the steps above have made.
    const int records = manager.getNumArtworks();
    FakeCollection timesOut;
    timesOut.Name = "Nobody";
    // The server answers this path at once with a 404, so the step involves no waiting whatever
    // the variable is called.
    timesOut.setArtworkUrl (pictures.url ("/none"));
    EXPECT_FALSE (manager.linkCollectionArtwork (&timesOut, true));
    EXPECT_TRUE (timesOut.getLocalImageFile().isEmpty());
    EXPECT_EQ (manager.getNumArtworks(), records);
}

// Stores two pictures for the same track in a row. The second differs in format and size, so the
// size of the file tells which of them it holds.
TEST_F (ArtworkManager, TagPicturesFindOrMakeTheTrackRecord)
{
    auto data = toVector (encodeJpeg (makeImage (600, 600)));
    juce::String image, thumb;
    ASSERT_TRUE (manager.storeEmbeddedArtwork (data, "T", "A", "B", image, thumb));
    // The JPEG is halved from 600 to 300.
    EXPECT_EQ (imageSizeOf (juce::File (image)), juce::Rectangle<int> (300, 300));
    auto other = toVector (encodePng (makeImage (640, 320)));
    juce::String image2, thumb2;
    ASSERT_TRUE (manager.storeEmbeddedArtwork (other, "t", "a", "b", image2, thumb2));
    EXPECT_EQ (image2, image) << "the same track's record, rewritten";
    // The PNG is fitted to a width of 320: 640 x 320 becomes 320 x 160.
    EXPECT_EQ (imageSizeOf (juce::File (image)), juce::Rectangle<int> (320, 160));
    EXPECT_EQ (manager.getNumArtworks(), 1);

    // Bytes that are no picture give a null pointer, and the count of 1 shows that no empty record
    // is added.
    std::vector<juce::uint8> junk{ 1, 2, 3, 4 };
    EXPECT_EQ (manager.addEmbeddedArtwork (junk, 1, "x", "y", "z"), nullptr);
    EXPECT_EQ (manager.getNumArtworks(), 1);
}

// Checks the background load from start to shutdown, then destroys managers soon after they have
// started loading.
TEST_F (ArtworkManager, StartUpLoadsTheCacheAndQuitStopsEverything)
{
    {
        VLXArtworkManager writer;
        writer.setImageResourceSource (defaultResource);
        auto data = toVector (encodePng (makeImage (50, 50)));
        for (int i = 0; i < 5; ++i)
            ASSERT_NE (writer.addEmbeddedArtwork (data, 1, "T" + juce::String (i), "A", "B"), nullptr);
        ASSERT_TRUE (writer.saveToFile ("local"));
    }
    manager.startLoading();
    // The records arrive some time after startLoading has returned, so the test waits for the full
    // count instead of checking at once.
    EXPECT_TRUE (harbell::test::pumpUntil ([this] { return manager.getNumArtworks() == 5; }));
    EXPECT_TRUE (juce::File (manager.getDefaultTrackArtPath()).existsAsFile());
    manager.shutdown();
    EXPECT_EQ (manager.getNumArtworks(), 0);
    EXPECT_FALSE (manager.hasImageLoader());
    manager.shutdown(); // a second time finds nothing left to do

    // Quitting while the cache is still being read neither hangs nor harms the cache file.
    for (int i = 0; i < 5; ++i)
    {
        // Held by pointer so that reset runs the destructor straight after the start. Five rounds
        // give the load a chance to be caught at different points.
        auto owned = std::make_unique<VLXArtworkManager>();
        owned->setImageResourceSource (defaultResource);
        owned->startLoading();
        owned.reset();
    }
    // All five records must still be in the file, so none of the interrupted managers replaced it
    // with a partial or empty list.
    VLXArtworkManager reader;
    ASSERT_TRUE (reader.loadFromFile ("local", nullptr));
    EXPECT_EQ (reader.getNumArtworks(), 5);
}

// Uses two listed records, one holding its image in memory and one not, and checks that only the
// second is downloaded.
TEST_F (ArtworkManager, ForegroundLoaderFetchesMissingImages)
{
    PictureServer pictures;
    // This record is handed to the caller and not entered in the manager's list: the test deletes
    // it itself, and the progress below counts two records only.
    auto* record = manager.createArtworkRecord (2, {}, "Artist", {});
    record->m_originalUrl = pictures.url ("/img/bg.png");
    std::vector<juce::uint8> seed = toVector (encodePng (makeImage (10, 10)));
    auto* kept = manager.addEmbeddedArtwork (seed, 2, {}, "Kept", {});
    ASSERT_NE (kept, nullptr);
    kept->m_originalUrl = pictures.url ("/img/kept.png");
    kept->getImage() = makeImage (3, 3); // holds its image: passed over
    auto* fetched = manager.addEmbeddedArtwork (seed, 2, {}, "Fetched", {});
    ASSERT_NE (fetched, nullptr);
    // This record has a file on disk from its 10 x 10 seed but holds no image, so it is fetched.
    // The 200 x 200 file at the end can only come from the server.
    fetched->m_originalUrl = pictures.url ("/img/fetched.png");
    delete record;

    int fetchedCount = 0;
    std::vector<double> progress;
    // The last callback runs once for each image fetched, while the progress callback also runs
    // for the record that is passed over.
    manager.fetchMissingImages ([] { return false; }, [&] (double p) { progress.push_back (p); },
                                [&] { ++fetchedCount; });
    EXPECT_EQ (fetchedCount, 1);
    // Progress is reported before each record as index over count: 0 / 2 and 1 / 2. A final 1.0 is
    // not sent.
    EXPECT_EQ (progress, (std::vector<double>{ 0.0, 0.5 }));
    EXPECT_EQ (pictures.count ("/img/kept.png"), 0);
    EXPECT_EQ (pictures.count ("/img/fetched.png"), 1);
    EXPECT_EQ (imageSizeOf (juce::File (fetched->getFilepath())), juce::Rectangle<int> (200, 200));
}

// A save made while the cache file is being read writes every record: the file's (still being
// read) and those added meanwhile; it never leaves the file with only a part of them.
TEST_F (ArtworkManager, ASaveDuringTheCacheLoadWritesEveryRecord)
{
    // One real record serves as the pattern for all the others, so every copy names image files
    // that exist and the save does not leave it out.
    auto* first = addPicture ("One", "Artist", "Album");
    ASSERT_NE (first, nullptr);
    juce::String element;
    ASSERT_TRUE (first->toXml (element));
    // The whole element is used as the search text, so that only the uid in m_uid is replaced and
    // the file paths, which may contain it too, keep pointing at the shared picture.
    const auto uid = "<m_uid>" + first->getUid() + "</m_uid>";
    // Many records (all of one picture), so that reading them takes a while.
    constexpr int kRecords = 5000;
    juce::MemoryOutputStream text;
    text << "<VLXArtworkManager><XmlVersion>3</XmlVersion>";
    for (int i = 0; i < kRecords; ++i)
        text << element.replace (uid, "<m_uid>" + juce::Uuid().toString() + "</m_uid>");
    text << "</VLXArtworkManager>";
    CMirelError error;
    ASSERT_TRUE (writeUtf16TextFile (cacheFile(), text.toUTF8(), error));

    VLXArtworkManager loader;
    loader.setImageResourceSource (defaultResource);
    std::thread load ([&] { loader.loadFromFile ("local", nullptr); });
    // A load empties the list before it reads the file, so the pause lets it get past that point
    // before the new record is added.
    juce::Thread::sleep (30);
    auto data = toVector (encodeJpeg (makeImage (300, 300)));
    ASSERT_NE (loader.addEmbeddedArtwork (data, 1, "Two", "Artist", "Album"), nullptr);
    EXPECT_TRUE (loader.saveToFile ("local"));
    load.join();
    // 5000 records from the file and the one added meanwhile make 5001. Counting after the join
    // ensures that the load is over.
    EXPECT_EQ (loader.getNumArtworks(), kRecords + 1);

    // The second manager reads what the save wrote, since the count above speaks only for the
    // records in memory.
    VLXArtworkManager reader;
    ASSERT_TRUE (reader.loadFromFile ("local", nullptr));
    EXPECT_EQ (reader.getNumArtworks(), kRecords + 1);
}
