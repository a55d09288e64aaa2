/*
 * Checks how a collection node, with its child collections, track lists and loose tracks, is
 * written by toXml and read back by fromXml. Most tests build a node beside a local manager, feed
 * it a literal XML string and look at the fields and child vectors left behind. Others compare two
 * readers of the same track, drive CLibraryXmlReader directly, or record the status reports made
 * while a node reads. In each test the manager is declared before the nodes that are given its
 * address, so it is destroyed after them.
 */
#include "LibraryTestSupport.h"

#include "library/LibraryXml.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
// Each entry carries a different hazard: the markup characters, text that already looks escaped
// and must not be unescaped twice, spaces at the ends, carriage returns that an XML parser turns
// into line feeds unless they are written as references, UTF-8 sequences of three and four bytes,
// and a control character that XML 1.0 does not allow.
const juce::String kAwkwardTexts[] = {
    "Rock & Roll <live> 'quoted' \"double\"",
    "literal &amp; stays",
    "  spaces around  ",
    "line one\r\nline two\nline three\r",
    juce::String (juce::CharPointer_UTF8 ("music \xf0\x9f\x8e\xb5 note")),
    juce::String (juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e")),
    juce::String::charToString (1) + "control",
    "&lt;already escaped&gt;",
};

// Puts every awkward text into every text field at each level: a node, a list inside it, a track
// in that list and a loose track on the node. The returned node belongs to the tree built through
// the manager, so the caller only reads it.
VLXPlaylistCollection* awkwardTree (VLXPlaylistManager& manager)
{
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    int i = 0;
    // The counter serves two purposes. The first text selects item 0 and then passes 1 to
    // makeTrack, because of the pre-increment further down; the eighth selects 7 and passes 8. So
    // every node has its own selection to compare.
    for (const auto& text : kAwkwardTexts)
    {
        auto* node = manager.getOrCreateCollection (music, text, 41);
        node->ArtistId = text;
        // The added quotes mean that every value of this field has something to escape, even for
        // the texts that are plain.
        node->m_tidalETag1 = "W/\"" + text + "\"";
        node->Description = text;
        node->SearchTerm = text;
        node->m_tidalPath = text;
        node->m_artworkUrl = text;
        node->setSelectedItem (i);
        auto* list = VLXPlaylistManager::getOrCreateTrackList (node, text, 42);
        list->Description = text;
        auto track = libtest::makeTrack (text, text, text, ++i);
        list->m_tracks.push_back (track);
        // The list holds its tracks by shared pointer while the node's m_tracks holds raw ones, so
        // the node gets a separate object instead of a pointer into the shared one.
        auto* loose = CTrack::createCopy (track.get());
        node->m_tracks.push_back (loose);
    }
    auto* playlists = manager.getOrCreateCollection (music, "Local Playlists", 44);
    // This branch gives the tree a node and a list of kind 44 beside the awkward ones; the round
    // trip looks that kind up afterwards.
    VLXPlaylistManager::getOrCreateTrackList (playlists, "My favourites", 44)
        ->m_tracks.push_back (libtest::makeTrack ("fav", "a", "b", 1));
    return music;
}
} // namespace

// Every awkward text survives a write and a read unchanged (once unescaped, never twice), and so
// do the identities, kinds, selections and user playlists.
TEST (LibraryCollectionXml, AwkwardTextsRoundTrip)
{
    VLXPlaylistManager manager;
    auto* music = awkwardTree (manager);
    juce::String xml;
    ASSERT_TRUE (music->toXml (xml, nullptr));

    // The second tree is a root of its own, so nothing found in it can come from the tree that was
    // written.
    VLXPlaylistCollection read (&manager);
    ASSERT_TRUE (read.fromXml (xml, -1, nullptr));
    EXPECT_EQ (libtest::describeTree ({ &read }), libtest::describeTree ({ music }));
    // The lookup starts at the node just read, not at the manager, which still holds the original
    // node of kind 44.
    EXPECT_NE (read.findCollectionByPlaylistId (44), nullptr);
}

// Pins the written form exactly: the field order, empty fields as an opening and a closing tag,
// booleans as 0 or 1, no white space between elements, and an unset selection as -1. Any change of
// order or spelling in toXml fails here, as "A & B" must give "A &amp; B" and each quote "&quot;".
TEST (LibraryCollectionXml, ElementWithoutChildrenHasTheFieldsInOrder)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    // A fixed identity lets the expected text be one literal.
    node.m_uuid = juce::Uuid ("0123456789abcdef0123456789abcdef");
    node.Name = "A & B";
    node.m_playlistId = 41;
    node.m_available = false;
    node.m_tidalETag1 = "\"x\"";
    juce::String xml;
    node.toXml (xml, nullptr);
    EXPECT_EQ (xml, "<MirelPlaylistCollection><m_uuid>0123456789abcdef0123456789abcdef</m_uuid><Name>A &amp; "
                    "B</Name><ArtistId></ArtistId><m_localImageFile></m_localImageFile><m_localThumbImageFile></"
                    "m_localThumbImageFile><m_playlistId>41</m_playlistId><m_tidalETag1>&quot;x&quot;</"
                    "m_tidalETag1><m_tidalETag2></m_tidalETag2><m_tidalUuid></m_tidalUuid><m_available>0</"
                    "m_available><m_libraryLocation>0</m_libraryLocation><m_tidalPath></m_tidalPath><SearchTerm></"
                    "SearchTerm><Description></Description><m_totalNumberOfItems>0</"
                    "m_totalNumberOfItems><m_lastNumberOfItems>0</m_lastNumberOfItems><m_scannerOffset>0</"
                    "m_scannerOffset><m_selectedItem>-1</m_selectedItem><m_artworkUrl></m_artworkUrl></"
                    "MirelPlaylistCollection>");
}

// One input for fromXml with everything expected of it. The result and the counts are separate
// because they can disagree: a read may return false and still have kept children.
struct ReadCase
{
    // Becomes the last part of the GoogleTest name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    const char* xml;
    // Passed on as the second argument of fromXml. With -1 every valid child in these cases is
    // kept, while 1 stops after three loose tracks.
    int limit;
    bool result;
    // The expected scanner offset is the number of lists and tracks kept, or 77 where the reader
    // never sets it.
    int collections, lists, tracks, scannerOffset;
};

// Has no members of its own; TEST_P and the instantiation need a common fixture type that carries
// the parameter.
class LibraryCollectionXmlRead : public testing::TestWithParam<ReadCase>
{
};

TEST_P (LibraryCollectionXmlRead, ReadsTheCountsAndResult)
{
    const auto& c = GetParam();
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    // No case leads to 77 by counting, so finding it afterwards shows that the reader left the
    // field alone.
    node.m_scannerOffset = 77;
    // An expectation and not an assertion, so that the counts are checked for the reads that
    // return false as well.
    EXPECT_EQ (node.fromXml (c.xml, c.limit, nullptr), c.result);
    EXPECT_EQ ((int) node.m_collections.size(), c.collections);
    EXPECT_EQ ((int) node.m_trackLists.size(), c.lists);
    EXPECT_EQ ((int) node.m_tracks.size(), c.tracks);
    EXPECT_EQ (node.m_scannerOffset, c.scannerOffset);
}

// A macro, because neighbouring string literals are joined at compile time and a pointer constant
// could not be. It has both a file and a title; a track lacking either is dropped.
#define TRACK "<MirelTrack><File>/x.flac</File><Title>t</Title></MirelTrack>"
// Also stands alone as the document in the "wrongRoot" case, where a well-formed list is not
// accepted as a collection.
#define LIST "<MirelTrackList><PlaylistId>1</PlaylistId><Category></Category><Name>l</Name></MirelTrackList>"
// With a limit of 1, four tracks leave three and an offset of 3. In "twoLists" the stored offset 9
// gives way to 2, the number of lists read. A missing name alone does not fail a read:
// "noNameButTrack" succeeds and "noNameNothing" does not. A bad track leaves the result true,
// whereas a bad list makes it false although the good list stays and is counted.
INSTANTIATE_TEST_SUITE_P (
    Cases, LibraryCollectionXmlRead,
    testing::Values (
        ReadCase{ "limit1three",
                  "<MirelPlaylistCollection><Name>n</Name>" TRACK TRACK TRACK "</MirelPlaylistCollection>", 1, true, 0,
                  0, 3, 3 },
        ReadCase{ "limit1four",
                  "<MirelPlaylistCollection><Name>n</Name>" TRACK TRACK TRACK TRACK "</MirelPlaylistCollection>", 1,
                  true, 0, 0, 3, 3 },
        ReadCase{ "twoLists",
                  "<MirelPlaylistCollection><Name>n</Name><m_scannerOffset>9</m_scannerOffset>" LIST LIST
                  "</MirelPlaylistCollection>",
                  -1, true, 0, 2, 0, 2 },
        ReadCase{ "noNameButTrack", "<MirelPlaylistCollection>" TRACK "</MirelPlaylistCollection>", -1, true, 0, 0, 1,
                  1 },
        ReadCase{ "noNameNothing", "<MirelPlaylistCollection></MirelPlaylistCollection>", -1, false, 0, 0, 0, 77 },
        // A track without a file is dropped on its own; the others stay.
        ReadCase{ "badTrackDropsItself",
                  "<MirelPlaylistCollection><Name>n</Name>" TRACK
                  "<MirelTrack><Title>no file</Title></MirelTrack>" TRACK "</MirelPlaylistCollection>",
                  -1, true, 0, 0, 2, 2 },
        ReadCase{ "badListDropsItself",
                  "<MirelPlaylistCollection><Name>n</Name>" LIST "<MirelTrackList><Name>no id</Name></MirelTrackList>"
                  "</MirelPlaylistCollection>",
                  -1, false, 0, 1, 0, 1 },
        ReadCase{ "wrongRoot", LIST, -1, false, 0, 0, 0, 77 },
        ReadCase{ "garbage", "<MirelPlaylistCollection><Name>n</Na", -1, false, 0, 0, 0, 77 }),
    [] (const testing::TestParamInfo<ReadCase>& param) { return param.param.name; });

// A value of nothing but blanks does not overwrite the field, unlike text with blanks around it,
// which the round trip keeps whole. A number other than 0 or 1, here 7, reads as true.
TEST (LibraryCollectionXml, WhiteSpaceValueLeavesTheFieldAndSelectionIsRead)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    node.Description = "kept";
    ASSERT_TRUE (
        node.fromXml ("<MirelPlaylistCollection><Name>n</Name><Description>   </Description>"
                      "<m_available>7</m_available><m_selectedItem>4</m_selectedItem></MirelPlaylistCollection>",
                      -1, nullptr));
    EXPECT_EQ (node.Description, "kept");
    EXPECT_TRUE (node.m_available);
    EXPECT_EQ (node.getSelectedItem(), 4);
}

// The two kinds of children are treated differently. One child present plus one read gives two,
// the new one last; one loose track present and one read leaves only the one read.
TEST (LibraryCollectionXml, ReadAppendsChildrenAndReplacesLooseTracks)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    node.m_collections.push_back (new VLXPlaylistCollection (&manager));
    node.m_tracks.push_back (new CTrack());
    ASSERT_TRUE (node.fromXml ("<MirelPlaylistCollection><Name>n</Name><MirelPlaylistCollection><Name>c</Name>"
                               "</MirelPlaylistCollection>" TRACK "</MirelPlaylistCollection>",
                               -1, nullptr));
    // Asserted, because the next line indexes the second element and would run past the end of a
    // shorter vector.
    ASSERT_EQ (node.m_collections.size(), 2u);
    EXPECT_EQ (node.m_collections[1]->Name, "c");
    ASSERT_EQ (node.m_tracks.size(), 1u);
    EXPECT_EQ (node.m_tracks[0]->File, "/x.flac");
}

// A list's own fields are read from an element of them: a text split by a comment, a CDATA section
// or a processing instruction is still read whole, as when the fields were read from their text.
TEST (LibraryCollectionXml, ListFieldTextsSplitByMarkupReadWhole)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    // The pieces on either side of the markup are joined in order: "c" and "d" give "cd", and "A",
    // " & ", "B" and "C" give "A & BC". The comment and the processing instruction add nothing,
    // not even a space.
    ASSERT_TRUE (node.fromXml ("<MirelPlaylistCollection><Name>n</Name><MirelTrackList><PlaylistId>3</PlaylistId>"
                               "<Category>c<!-- note -->d</Category><Name>A<![CDATA[ & ]]>B<?pi x?>C</Name>"
                               "<Artist>\r\n x &#xD;</Artist></MirelTrackList></MirelPlaylistCollection>",
                               -1, nullptr));
    ASSERT_EQ (node.m_trackLists.size(), 1u);
    EXPECT_EQ (node.m_trackLists[0]->Category, "cd");
    EXPECT_EQ (node.m_trackLists[0]->Name, "A & BC");
    // XML turns the literal CR LF into one line feed before parsing, but a carriage return written
    // as a reference is not normalised, so it survives at the end. The blanks around the x are
    // kept too.
    EXPECT_EQ (node.m_trackLists[0]->Artist, "\n x \r");
}

// The reader refuses what the parser must not see: a document type declaration, and text that
// ends inside a character reference.
TEST (LibraryCollectionXml, PullReaderRefusesMalformedText)
{
    // Besides those two, the list holds a wrong closing tag, a second root element, an empty text
    // and one of blanks only. Input without any element must end in an error, not in a normal end
    // of document.
    for (const char* text : { "<!DOCTYPE x [<!ENTITY a \"aaaa\">]><MirelPlaylistCollection/>",
                              "<MirelPlaylistCollection><Name>&#x4", "<a></b>", "<a/><b/>", "", "   " })
    {
        // The reader is given this string's own buffer, so the string has to be declared first and
        // outlive it.
        std::string s (text);
        CLibraryXmlReader reader (s.data(), s.size());
        CLibraryXmlReader::Event event;
        int guard = 0;
        // Good events may come before the error, so the reader is driven until it reports one or
        // reaches the end. The guard stops after 100 calls; a reader that never finishes then
        // fails the expectation below instead of hanging the run.
        do
            event = reader.next();
        while (event != CLibraryXmlReader::Event::error && event != CLibraryXmlReader::Event::endOfDocument &&
               ++guard < 100);
        EXPECT_EQ (event, CLibraryXmlReader::Event::error) << text;
    }
}

// The cache reader reads a track's fields through a table of its own: for each shape of track
// element it must agree with the track's own XML reader, field for field.
TEST (LibraryCollectionXml, StreamedTrackReaderAgreesWithTheTrackReader)
{
    auto folder = libtest::useFreshConfigFolder();
    // A file that really exists lets the cases set a present path against a missing one, which
    // affects whether a track counts as available.
    const auto existing = folder.getChildFile ("here.flac");
    existing.replaceWithText ("x");
    const juce::String here = existing.getFullPathName();
    // The body is a juce::String because most cases insert the path of the file made above, known
    // only at run time.
    struct Case
    {
        const char* name;
        juce::String body;
    };
    // The table gives no expected values: CTrack's own reader decides them, so a case shows
    // agreement between the two readers and its name is only a label. The number shapes include a
    // sign, a leading blank, trailing letters, leading zeros, a lone minus and 12345678901, which
    // exceeds the 32-bit maximum of 2147483647.
    const Case cases[] = {
        { "allFields",
          "<m_uuid>0123456789abcdef0123456789abcdef</m_uuid><File>" + here +
              "</File><TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber><SetIndex>1</SetIndex><Title>T &amp; "
              "U</Title><Artist>A</Artist><AlbumArtist>AA</AlbumArtist><Album>B</Album><Composer>C</Composer>"
              "<Year>1999</Year><Genre>G</Genre><StartPosition>1.5</StartPosition><EndPosition>99.25</EndPosition>"
              "<m_sampleRate>96000</m_sampleRate><m_bitDepth>24</m_bitDepth><m_numChannels>6</m_numChannels>"
              "<m_duration>98</m_duration><m_fileType>flac</m_fileType><m_isCompilation>1</m_isCompilation>"
              "<m_containsArtwork>0</m_containsArtwork><m_available>1</m_available><m_libraryLocation>1"
              "</m_libraryLocation><m_availableForStreaming>0</m_availableForStreaming><m_streamingQuality>HI"
              "</m_streamingQuality><TidalId>7</TidalId><m_tidalAlbumId>8</m_tidalAlbumId><m_tidalArtistId>9"
              "</m_tidalArtistId><m_artworkUrl>https://x/y.jpg</m_artworkUrl><m_localImageFile>/i.jpg"
              "</m_localImageFile><m_localThumbImageFile>/t.jpg</m_localThumbImageFile><Description>D"
              "</Description><ArtistId>ai</ArtistId><AlbumId>bi</AlbumId><TempStreamUrl>s</TempStreamUrl>" },
        { "missingFileIsUnavailable", "<File>/no/such/file.flac</File><Title>t</Title><m_available>1</m_available>" },
        { "webAddressStaysAvailable", "<File>https://example.com/a.flac</File><Title>t</Title>" },
        { "namesInOtherCase", "<file>" + here + "</file><TITLE>t</TITLE><trackindex>3</trackindex>" },
        { "firstOfTwoWins", "<File>" + here + "</File><Title>first</Title><Title>second</Title>" },
        { "emptyElementsKeepDefaults", "<File>" + here + "</File><Title/><DiscNumber></DiscNumber><Artist/>" },
        { "missingNumberingIsMinusOne", "<File>" + here + "</File><Title>t</Title>" },
        { "unknownAndNestedElements",
          "<File>" + here + "</File><Title>t<b>inner</b>tail</Title><Unknown><x>1</x></Unknown>" },
        { "metadataRecords",
          "<File>" + here +
              "</File><Title>t</Title><CMirelMetadata><Name>k</Name><Value>v</Value></CMirelMetadata>"
              "<CMirelMetadata><Name>k2</Name></CMirelMetadata>" },
        { "numbersInOtherShapes",
          "<File>" + here +
              "</File><Title>t</Title><TrackIndex>+5</TrackIndex><DiscNumber> 7</DiscNumber><SetIndex>-12"
              "</SetIndex><m_sampleRate>44100abc</m_sampleRate><m_duration>12345678901</m_duration><m_bitDepth>007"
              "</m_bitDepth><m_numChannels>-</m_numChannels><m_libraryLocation>-999999999</m_libraryLocation>" },
        { "uuidInCapitals",
          "<m_uuid>0123456789ABCDEF0123456789ABCDEF</m_uuid><File>" + here + "</File><Title>t</Title>" },
        { "uuidWithHyphens",
          "<m_uuid>01234567-89ab-cdef-0123-456789abcdef</m_uuid><File>" + here + "</File><Title>t</Title>" },
        { "uuidOfOtherLetters",
          "<m_uuid>0123456789abcdefghijklmnopqrstuv</m_uuid><File>" + here + "</File><Title>t</Title>" },
        { "uuidTooShort", "<m_uuid>abc</m_uuid><File>" + here + "</File><Title>t</Title>" },
        { "fileWithReferences",
          "<File>/no/such/a &amp; b&#x20;c.flac</File><Title>t</Title><m_available>1</m_available>" },
        { "noTitleIsDropped", "<File>" + here + "</File>" },
        { "noFileIsDropped", "<Title>t</Title>" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A track without an identity gets a fresh one: every case carries one to compare.
        const juce::String identity =
            c.body.contains ("m_uuid") ? "" : "<m_uuid>00112233445566778899aabbccddeeff</m_uuid>";
        const auto element = "<MirelTrack>" + identity + c.body + "</MirelTrack>";
        auto parsed = juce::parseXML (element);
        ASSERT_NE (parsed, nullptr);
        CTrack expected;
        // Whether this reader accepts the element sets the track counts expected from the other
        // one below.
        const bool expectedRead = expected.fromXmlElement (*parsed);

        VLXPlaylistManager manager;
        VLXPlaylistCollection node (&manager);
        // The same element goes in twice, once as a loose track and once inside a list, so that
        // both routes through the collection's reader are compared.
        const bool read = node.fromXml ("<MirelPlaylistCollection><Name>n</Name>" + element +
                                            "<MirelTrackList><PlaylistId>3</PlaylistId><Category>c</Category>"
                                            "<Name>l</Name>" +
                                            element + "</MirelTrackList></MirelPlaylistCollection>",
                                        -1, nullptr);
        juce::ignoreUnused (read);
        // The list must remain even when its only track is refused. For "noFileIsDropped" that
        // means one list with no tracks and no loose track.
        ASSERT_EQ (node.m_trackLists.size(), 1u);
        ASSERT_EQ (node.m_tracks.size(), expectedRead ? 1u : 0u);
        ASSERT_EQ (node.m_trackLists[0]->getNumTracks(), expectedRead ? 1 : 0);
        // A refused track leaves nothing to index in either vector.
        if (! expectedRead)
            continue;
        // Comparing the written XML checks every field that toXml writes in one step, and a
        // failure prints both texts.
        juce::String want, loose, listed;
        expected.toXml (want);
        node.m_tracks[0]->toXml (loose);
        node.m_trackLists[0]->getTrack (0)->toXml (listed);
        EXPECT_EQ (loose, want);
        EXPECT_EQ (listed, want);
        EXPECT_EQ (node.m_tracks[0]->m_metadata.size(), expected.m_metadata.size());
    }
}

// A position whose exponent overflows JUCE's number reader read as a wrong value ("1e-4294967295"
// as 10 seconds): a cache file's positions are read as the value they stand for.
TEST (LibraryCollectionXml, PositionsWithLongExponentsReadAsTheirValues)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    ASSERT_TRUE (node.fromXml ("<MirelPlaylistCollection><Name>n</Name><MirelTrack><m_uuid>"
                               "00112233445566778899aabbccddeeff</m_uuid><File>https://example.com/a.flac</File>"
                               "<Title>t</Title><StartPosition>1e-4294967295</StartPosition>"
                               "<EndPosition>2.5e4294967297</EndPosition></MirelTrack></MirelPlaylistCollection>",
                               -1, nullptr));
    ASSERT_EQ (node.m_tracks.size(), 1u);
    // The first value is far too small for a double and becomes 0; the second exceeds the largest
    // one, about 1.8e308, and becomes infinity. Kept in 32 bits, both exponents would wrap to 1
    // and give 10 and 25 instead.
    EXPECT_EQ (node.m_tracks[0]->StartPosition, 0.0);
    EXPECT_EQ (node.m_tracks[0]->EndPosition, std::numeric_limits<double>::infinity());
}

// Equal texts of one field in a row share one string while reading: every track must still come
// back with its own texts when they repeat, change, and come back again.
TEST (LibraryCollectionXml, RepeatedFieldTextsReadBackPerTrack)
{
    // Covers a text repeated at once, one that returns after another, two that differ only in
    // letter case, one that needs escaping and one outside ASCII.
    const juce::StringArray artists{ "A", "A", "B & C", "A", "a", "B & C", "\xc3\xa9" };
    CTrackList list;
    list.m_playlistId = 3;
    list.Category = "c";
    list.Name = "l";
    for (int i = 0; i < artists.size(); ++i)
    {
        auto track = std::make_shared<CTrack>();
        // The path differs for every track, so a track read back at the wrong index shows up even
        // where the other fields are equal.
        track->File = "/music/" + juce::String (i) + ".flac";
        // Title, artist and index repeat at different rates: the first two tracks share the artist
        // "A" but have the titles "T0" and "T1". A text reused for the wrong field or track would
        // therefore differ.
        track->Title = "T" + juce::String (i % 2);
        track->Artist = juce::String::fromUTF8 (artists[i].toRawUTF8());
        track->TrackIndex = i % 3;
        list.m_tracks.push_back (track);
    }
    CLibraryStringSink sink;
    sink.append ("<MirelPlaylistCollection><Name>n</Name>");
    // Writes only the list, so the surrounding collection element, which fromXml needs as its
    // root, is added by hand.
    writeTrackListXml (list, sink);
    sink.append ("</MirelPlaylistCollection>");

    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    ASSERT_TRUE (node.fromXml (sink.toString(), -1, nullptr));
    ASSERT_EQ (node.m_trackLists.size(), 1u);
    auto* read = node.m_trackLists[0];
    ASSERT_EQ (read->getNumTracks(), artists.size());
    for (int i = 0; i < artists.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (read->getTrack (i)->Artist, list.getTrack (i)->Artist);
        EXPECT_EQ (read->getTrack (i)->Title, list.getTrack (i)->Title);
        EXPECT_EQ (read->getTrack (i)->TrackIndex, i % 3);
        EXPECT_EQ (read->getTrack (i)->File, list.getTrack (i)->File);
    }
}

namespace
{
// Records what the manager is told while a node reads: (busy, progress, text, the status text
// shown just before).
struct StatusRecorder : public VLXPlaylistManager
{
    struct Report
    {
        bool busy;
        double progress;
        juce::String text, shownBefore;
    };
    std::vector<Report> reports;
    // The old status text has to be taken before the base call, which replaces it. This is how the
    // "Loading ..." texts are seen at all: they change the status text without coming through this
    // method.
    void setStatus (bool busy, double progress, const juce::String& text) override
    {
        reports.push_back ({ busy, progress, text, getStatusText() });
        // Without the base call the stored progress would not move, and the reader would find
        // nothing to add its next half point to.
        VLXPlaylistManager::setStatus (busy, progress, text);
    }
};
} // namespace

// A node reports its name after its child nodes and after its track lists, the progress growing by
// half a point each time (and no more from 90); a child named after a local category is announced
// as "Loading ..." once it is read.
TEST (LibraryCollectionXml, ReadingReportsEachNodeAndTheLocalCategories)
{
    StatusRecorder manager;
    // The qualified call skips the recorder, so the starting progress of 10 is set without adding
    // a report.
    manager.VLXPlaylistManager::setStatus (false, 10, {});
    VLXPlaylistCollection node (&manager);
    // The result is not checked: the list has no id, as in "badListDropsItself", where the read
    // returns false and keeps the rest.
    node.fromXml ("<MirelPlaylistCollection><Name>Local Music</Name>"
                  "<MirelPlaylistCollection><Name>Local Artists</Name></MirelPlaylistCollection>"
                  "<MirelPlaylistCollection><Name>Local Tracks</Name></MirelPlaylistCollection>"
                  "<MirelPlaylistCollection></MirelPlaylistCollection>" // no name: no report
                  "<MirelTrackList><Name>l</Name></MirelTrackList>"
                  "</MirelPlaylistCollection>",
                  -1, nullptr);
    ASSERT_EQ (node.m_collections.size(), 2u); // the nameless child is left out
    std::vector<juce::String> texts, shown;
    std::vector<double> progress;
    for (auto& r : manager.reports)
    {
        EXPECT_TRUE (r.busy);
        texts.push_back (r.text);
        shown.push_back (r.shownBefore);
        progress.push_back (r.progress);
    }
    // Children come before their parent. Three named nodes with two reports each give six, which
    // takes the progress from 10 to 13.
    EXPECT_EQ (texts, (std::vector<juce::String>{ "Local Artists", "Local Artists", "Local Tracks", "Local Tracks",
                                                  "Local Music", "Local Music" }));
    // Half points are exact in binary, so comparing the doubles for equality is sound.
    EXPECT_EQ (progress, (std::vector<double>{ 10.5, 11.0, 11.5, 12.0, 12.5, 13.0 }));
    // Index 2 is the first report of "Local Tracks", so the text shown just before it is the
    // announcement made once "Local Artists" was read. Index 4 is the same for the next node.
    EXPECT_EQ (shown[2], "Loading Local Artists");
    EXPECT_EQ (shown[4], "Loading Local Tracks");
    EXPECT_EQ (manager.getStatusText(), "Local Music");

    // Near the end the progress stays where it is.
    manager.reports.clear();
    // Starts above 90, where both reports still arrive but carry an unchanged 95.
    manager.VLXPlaylistManager::setStatus (false, 95, {});
    VLXPlaylistCollection late (&manager);
    ASSERT_TRUE (late.fromXml ("<MirelPlaylistCollection><Name>n</Name></MirelPlaylistCollection>", -1, nullptr));
    ASSERT_EQ (manager.reports.size(), 2u);
    EXPECT_EQ (manager.reports[0].progress, 95.0);
    EXPECT_EQ (manager.reports[1].progress, 95.0);
}
