/*
 * Checks how a CTrack holds, saves, loads and copies its state, and how it decodes audio. The
 * storage tests fill a track, turn it into XML through written(), parse that into a second track
 * with fromXml and compare the two with expectSameStoredFields. Other tests set fields directly
 * and pin down defaults, category ranges, the age limit of a stream address, and what copyFrom and
 * releaseAudio leave behind. The audio test writes a WAV with a known formula and compares decoded
 * samples with the same formula. Tests share no track; each builds its own, and those that need
 * files on disk make them in a temporary folder.
 */
#include "HarbellTestSupport.h"
#include "HostileTexts.h"
#include "core/CMirelMetadata.h"
#include "core/CTrack.h"
#include "core/XmlHelpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Doubles are compared exactly here, so a value that loses digits in the XML fails. m_available is
// left out on purpose of scope: the reader works it out from File, as a later test shows. The
// ASSERT lines return from this helper alone, so the calling test carries on after such a failure.
void expectSameStoredFields (const CTrack& a, const CTrack& b, const juce::String& context)
{
    SCOPED_TRACE (context.toStdString());
    EXPECT_EQ (a.m_uuid, b.m_uuid);
    EXPECT_EQ (a.File, b.File);
    EXPECT_EQ (a.TrackIndex, b.TrackIndex);
    EXPECT_EQ (a.DiscNumber, b.DiscNumber);
    EXPECT_EQ (a.SetIndex, b.SetIndex);
    EXPECT_EQ (a.TidalId, b.TidalId);
    EXPECT_EQ (a.TempStreamUrl, b.TempStreamUrl);
    EXPECT_EQ (a.Title, b.Title);
    EXPECT_EQ (a.m_artworkUrl, b.m_artworkUrl);
    EXPECT_EQ (a.Artist, b.Artist);
    EXPECT_EQ (a.ArtistId, b.ArtistId);
    EXPECT_EQ (a.AlbumArtist, b.AlbumArtist);
    EXPECT_EQ (a.Album, b.Album);
    EXPECT_EQ (a.AlbumId, b.AlbumId);
    EXPECT_EQ (a.Composer, b.Composer);
    EXPECT_EQ (a.Year, b.Year);
    EXPECT_EQ (a.Genre, b.Genre);
    EXPECT_EQ (a.m_localImageFile, b.m_localImageFile);
    EXPECT_EQ (a.m_localThumbImageFile, b.m_localThumbImageFile);
    EXPECT_EQ (a.StartPosition, b.StartPosition);
    EXPECT_EQ (a.EndPosition, b.EndPosition);
    EXPECT_EQ (a.m_tidalAlbumId, b.m_tidalAlbumId);
    EXPECT_EQ (a.m_tidalArtistId, b.m_tidalArtistId);
    EXPECT_EQ (a.m_availableForStreaming, b.m_availableForStreaming);
    EXPECT_EQ (a.m_streamingQuality, b.m_streamingQuality);
    EXPECT_EQ (a.m_libraryLocation, b.m_libraryLocation);
    EXPECT_EQ (a.m_containsArtwork, b.m_containsArtwork);
    EXPECT_EQ (a.m_duration, b.m_duration);
    EXPECT_EQ (a.m_sampleRate, b.m_sampleRate);
    EXPECT_EQ (a.m_bitDepth, b.m_bitDepth);
    EXPECT_EQ (a.m_numChannels, b.m_numChannels);
    EXPECT_EQ (a.m_fileType, b.m_fileType);
    EXPECT_EQ (a.m_isCompilation, b.m_isCompilation);
    EXPECT_EQ (a.Description, b.Description);
    // The sizes must match before the loop indexes both lists with one counter; a shorter b would
    // otherwise be read past its end. The same holds for the pairs inside each record.
    ASSERT_EQ (a.m_metadata.size(), b.m_metadata.size());
    for (size_t i = 0; i < a.m_metadata.size(); ++i)
    {
        EXPECT_EQ (a.m_metadata[i]->m_type, b.m_metadata[i]->m_type);
        ASSERT_EQ (a.m_metadata[i]->m_pairs.size(), b.m_metadata[i]->m_pairs.size());
        for (size_t k = 0; k < a.m_metadata[i]->m_pairs.size(); ++k)
        {
            EXPECT_EQ (a.m_metadata[i]->m_pairs[k]->m_name, b.m_metadata[i]->m_pairs[k]->m_name);
            EXPECT_EQ (a.m_metadata[i]->m_pairs[k]->m_value, b.m_metadata[i]->m_pairs[k]->m_value);
        }
    }
}

// Every text field of the track set to the text, with a tag so fields cannot swap unnoticed.
void fillTexts (CTrack& track, const juce::String& text)
{
    // The fixed prefixes also keep each field non-empty when the text itself is empty. That
    // matters for Title, because the reader ignores an empty element and would leave the default
    // title in place. The web prefix keeps File from depending on what is on disk.
    track.File = "https://example.com/" + text;
    track.TidalId = "tid" + text;
    track.TempStreamUrl = "url" + text;
    track.Title = "title" + text;
    track.m_artworkUrl = "art" + text;
    track.Artist = "artist" + text;
    track.ArtistId = "artistId" + text;
    track.AlbumArtist = "albumArtist" + text;
    track.Album = "album" + text;
    track.AlbumId = "albumId" + text;
    track.Composer = "composer" + text;
    track.Year = "year" + text;
    track.Genre = "genre" + text;
    track.m_localImageFile = "image" + text;
    track.m_localThumbImageFile = "thumb" + text;
    track.m_tidalAlbumId = "tAlbum" + text;
    track.m_tidalArtistId = "tArtist" + text;
    track.m_streamingQuality = "quality" + text;
    track.m_fileType = "type" + text;
    track.Description = "description" + text;
}

// toXml appends a run of sibling elements without a root, so they are wrapped in one to make a
// parseable document. EXPECT is used because a fatal ASSERT cannot appear in a function that
// returns a value.
juce::String written (CTrack& track)
{
    juce::String out;
    EXPECT_TRUE (track.toXml (out));
    return "<MirelTrack>" + out + "</MirelTrack>";
}

// Integer division drops the milliseconds, giving the whole-second unit in which m_streamUrlTime
// is compared.
juce::int64 nowSeconds()
{
    return juce::Time::currentTimeMillis() / 1000;
}
} // namespace

TEST (CTrack, CategoryNamesAndTests)
{
    // The rows sit on both sides of each named range. Numbers without a name, including negative
    // ones, give an empty string rather than an error.
    struct Case
    {
        int category;
        const char* name;
    } cases[] = { { 0, "" },
                  { 1, "New Tracks" },
                  { 15, "Moods" },
                  { 16, "" },
                  { 17, "Search" },
                  { 22, "Search Genres" },
                  { 23, "My Music" },
                  { 24, "" },
                  { 25, "My Playlists" },
                  { 26, "My Playlists" },
                  { 30, "My Searches" },
                  { 31, "" },
                  { 34, "Now Playing" },
                  { 49, "" },
                  { 50, "Master Albums" },
                  { 51, "" },
                  { -1, "" } };
    for (const auto& c : cases)
        EXPECT_EQ (getCategoryName (c.category), juce::String (c.name)) << c.category;

    // Sweeping past both ends catches off-by-one limits. Having a name and belonging to a group
    // are separate matters: 16 is a catalogue category with an empty name, while 17 is named
    // "Search" yet lies outside the search range of 18 to 22.
    for (int category = -2; category <= 52; ++category)
    {
        EXPECT_EQ (isCatalogueCategory (category), category >= 1 && category <= 16) << category;
        EXPECT_EQ (isMyMusicCategory (category), category >= 25 && category <= 30) << category;
        EXPECT_EQ (isSearchCategory (category), category >= 18 && category <= 22) << category;
    }
    // The member versions judge the track's own m_playlistId, so 20 falls within 18 to 22 and
    // counts as search, not catalogue.
    CTrack track;
    track.m_playlistId = 20;
    EXPECT_TRUE (track.isSearchCategory());
    EXPECT_FALSE (track.isCatalogueCategory());
}

TEST (CTrack, NewTrackDefaults)
{
    CTrack track;
    EXPECT_EQ (track.Title, "Unknown Title");
    EXPECT_EQ (track.Artist, "Unknown Artist");
    EXPECT_EQ (track.Album, "Unknown Album");
    EXPECT_EQ (track.Composer, "Unknown Composer");
    EXPECT_TRUE (track.AlbumArtist.isEmpty());
    EXPECT_EQ (track.m_sampleRate, 44100);
    EXPECT_EQ (track.m_bitDepth, 32);
    EXPECT_EQ (track.m_numChannels, 2);
    EXPECT_EQ (track.TrackIndex, -1);
    EXPECT_EQ (track.SetIndex, -1);
    EXPECT_EQ (track.DiscNumber, 1);
    EXPECT_TRUE (track.m_available);
    EXPECT_TRUE (track.m_containsArtwork);
    EXPECT_TRUE (track.m_availableForStreaming);
    EXPECT_EQ (track.m_params, nullptr);
    // A temporary track is built just to show that each construction makes its own uuid instead of
    // sharing a fixed default.
    EXPECT_NE (CTrack().m_uuid, track.m_uuid);
}

// Zero and negative rates are ignored, so m_playbackRate stays at -1, which means no override.
// getSampleRate (false) prefers the override when there is one; getSampleRate (true) skips it and
// returns the file's rate.
TEST (CTrack, PlaybackRateOverridesFileRateOnlyWhenSet)
{
    CTrack track;
    track.setPlaybackRate (0);
    track.setPlaybackRate (-5);
    EXPECT_EQ (track.m_playbackRate, -1);
    EXPECT_EQ (track.getSampleRate (false), 44100);
    track.setPlaybackRate (96000);
    EXPECT_EQ (track.getSampleRate (false), 96000);
    EXPECT_EQ (track.getSampleRate (true), 44100);
    track.setSampleRate (88200);
    EXPECT_EQ (track.getSampleRate (true), 88200);
}

TEST (CTrack, StreamUrlFreshness)
{
    CTrack track;
    // The time is set to now so that the missing address is the sole reason for the first check to
    // fail.
    track.m_streamUrlTime = nowSeconds();
    EXPECT_FALSE (track.isStreamUrlFresh()); // no address at all
    EXPECT_FALSE (track.setTempStreamUrl (""));
    EXPECT_TRUE (track.setTempStreamUrl ("https://stream.example/a"));
    EXPECT_EQ (track.m_streamUrlTime, nowSeconds()) << "storing an address leaves the fetch time alone";

    // The limit is inclusive: 1740 seconds (29 minutes) is still fresh and 1741 is not. An age of
    // -60 puts the fetch time a minute in the future, and that counts as fresh too.
    struct Case
    {
        juce::int64 ageSeconds;
        bool fresh;
    } cases[] = { { 0, true }, { 1740, true }, { 1741, false }, { 100000, false }, { -60, true } };
    for (const auto& c : cases)
    {
        // Retry when the clock's second changes during the check, so the age is exact.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            // Age is measured against the clock inside isStreamUrlFresh. If the second ticked over
            // between the two readings, an age of 1740 could be seen as 1741 and give the opposite
            // answer.
            const auto before = nowSeconds();
            track.m_streamUrlTime = before - c.ageSeconds;
            const bool fresh = track.isStreamUrlFresh();
            if (nowSeconds() != before)
                continue;
            EXPECT_EQ (fresh, c.fresh) << c.ageSeconds;
            break;
        }
    }
}

TEST (CTrack, SetFileTakesWebAddressesAndExistingRegularFiles)
{
    auto folder = harbell::test::makeTempFolder ("setfile");
    auto file = folder.getChildFile ("song one.flac");
    ASSERT_TRUE (file.replaceWithText ("not really audio"));

    CTrack named;
    named.Title = "Kept";
    EXPECT_TRUE (named.setFile (file.getFullPathName()));
    EXPECT_EQ (named.File, file.getFullPathName());
    EXPECT_EQ (named.Title, "Kept");

    // An empty title is filled with the file name, extension included. The track above shows that
    // a title already present is kept, and the web track below keeps its default for the same
    // reason.
    CTrack untitled;
    untitled.Title = {};
    EXPECT_TRUE (untitled.setFile (file.getFullPathName()));
    EXPECT_EQ (untitled.Title, "song one.flac");

    CTrack web;
    EXPECT_TRUE (web.setFile ("https://example.com/x.flac"));
    EXPECT_EQ (web.File, "https://example.com/x.flac");
    EXPECT_EQ (web.Title, "Unknown Title");

    // A folder, a missing file and an empty path are all refused, and File must still hold its
    // earlier value, so a failed call does not lose the old source.
    for (auto path :
         { folder.getFullPathName(), folder.getChildFile ("missing.wav").getFullPathName(), juce::String() })
    {
        CTrack track;
        track.File = "before";
        EXPECT_FALSE (track.setFile (path)) << path;
        EXPECT_EQ (track.File, "before");
    }
}

TEST (CTrack, WrittenContentStartsWithIdentityAndNumbering)
{
    CTrack track;
    // Starting with text in the string proves that toXml appends to its argument instead of
    // replacing it.
    juce::String out = "kept:";
    ASSERT_TRUE (track.toXml (out));
    ASSERT_TRUE (out.startsWith ("kept:<m_uuid>"));
    const auto uuid =
        out.fromFirstOccurrenceOf ("<m_uuid>", false, false).upToFirstOccurrenceOf ("</m_uuid>", false, false);
    EXPECT_EQ (uuid.length(), 32);
    EXPECT_TRUE (uuid.containsOnly ("0123456789abcdef"));
    // The order of these elements is part of the check, and an empty File is still written as an
    // empty pair. The reader treats an absent File as a failure, so leaving the pair out would
    // change the result of loading.
    EXPECT_TRUE (
        out.fromFirstOccurrenceOf ("</m_uuid>", false, false)
            .startsWith ("<File></File><TrackIndex>-1</TrackIndex><DiscNumber>1</DiscNumber><SetIndex>-1</SetIndex>"));
    EXPECT_FALSE (out.containsAnyOf ("\n\r\t"));
    EXPECT_FALSE (out.contains ("> <") || out.contains (">  <")); // nothing between elements
    EXPECT_FALSE (out.contains ("<?xml"));
}

TEST (CTrack, HostileTextsRoundTripThroughEveryTextField)
{
    for (const auto& text : harbell::test::hostileTexts())
    {
        CTrack original;
        fillTexts (original, text);
        // The text goes into both the name and the value of a pair, so escaping is tested in each
        // place. The raw pointer is handed to the track's list and not deleted here.
        auto* record = new CMirelMetadata();
        record->setType (4);
        record->addPair ("TITLE" + text, text);
        original.m_metadata.push_back (record);

        CTrack read;
        ASSERT_TRUE (read.fromXml (written (original), 0)) << text;
        expectSameStoredFields (read, original, text);

        // A second save and load changes nothing more: nothing is decoded twice.
        CTrack again;
        ASSERT_TRUE (again.fromXml (written (read), 0));
        expectSameStoredFields (again, original, "second pass: " + text);
    }
}

TEST (CTrack, NumbersPositionsAndFlagsRoundTrip)
{
    // The start and end values need many digits: 1.0 / 3.0 has no short decimal form, so writing
    // it with six decimals would come back as a different double and fail the exact comparison.
    // The rows also cover negative positions, an index of -1 and both states of the compilation,
    // streaming and artwork flags.
    struct Case
    {
        double start, end;
        int trackIndex, disc, set, location, duration, rate, bits, channels;
        bool compilation, available, streaming, artwork;
    } cases[] = {
        { 0.0, 0.0, -1, 1, -1, 0, 0, 44100, 32, 2, false, true, true, true },
        { 12.5, 1234.5678901234, 7, 2, 3, 1, 245, 96000, 24, 6, true, true, false, false },
        { 1e-7, 86399.999999, 0, 0, 0, 2, 1, 2822400, 1, 1, false, true, true, false },
        { -1.25, 1.0 / 3.0, 99, -1, 12, 0, 7200, 352800, 64, 8, true, true, false, true },
    };
    for (const auto& c : cases)
    {
        CTrack original;
        original.File = "https://example.com/track";
        original.StartPosition = c.start;
        original.EndPosition = c.end;
        original.TrackIndex = c.trackIndex;
        original.DiscNumber = c.disc;
        original.SetIndex = c.set;
        original.m_libraryLocation = c.location;
        original.m_duration = c.duration;
        original.m_sampleRate = c.rate;
        original.m_bitDepth = c.bits;
        original.m_numChannels = c.channels;
        original.m_isCompilation = c.compilation;
        original.m_available = c.available;
        original.m_availableForStreaming = c.streaming;
        original.m_containsArtwork = c.artwork;

        CTrack read;
        ASSERT_TRUE (read.fromXml (written (original), 0));
        expectSameStoredFields (read, original, juce::String (c.end));
    }
}

TEST (CTrack, LiteralEntityTextIsDecodedExactlyOnce)
{
    // Written once escaped ("&amp;lt;") and decoded once by the parser: "&lt;" stays "&lt;".
    CTrack original;
    original.Title = "&lt;";
    original.File = "https://example.com/x";
    const auto text = written (original);
    EXPECT_TRUE (text.contains ("<Title>&amp;lt;</Title>"));

    CTrack read;
    ASSERT_TRUE (read.fromXml (text, 0));
    EXPECT_EQ (read.Title, "&lt;");

    // Ids, quality word and file type are escaped too: a "<" in one no longer breaks the record.
    original.m_tidalAlbumId = "<a";
    original.m_fileType = "x&y";
    // The same read object is loaded again, which shows that a second load overwrites the text
    // fields.
    ASSERT_TRUE (read.fromXml (written (original), 0));
    EXPECT_EQ (read.m_tidalAlbumId, "<a");
    EXPECT_EQ (read.m_fileType, "x&y");
    EXPECT_EQ (read.Title, "&lt;");
}

TEST (CTrack, ReaderHandlesMissingEmptyAndForeignContent)
{
    const juce::String url = "<File>https://e.com/a</File>";
    // A false result does not mean the track is untouched. Without a Title the numbering is still
    // taken, and without a File the title is too. A missing DiscNumber gives -1, not the
    // constructor's 1. For Title, the element must be present for a true result, but an empty one
    // leaves the old text, hence "before". The root element's name is not checked.
    struct Case
    {
        const char* what;
        juce::String text;
        bool result;
        int trackIndex, disc, set;
        const char* title;
    } cases[] = {
        { "no SetIndex", "<T>" + url + "<Title>t</Title><TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber></T>", true,
          4, 2, -1, "t" },
        { "no DiscNumber", "<T>" + url + "<Title>t</Title><TrackIndex>4</TrackIndex><SetIndex>1</SetIndex></T>", true,
          4, -1, 1, "t" },
        { "no Title", "<T>" + url + "<TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber><SetIndex>1</SetIndex></T>",
          false, 4, 2, 1, "before" },
        { "no File",
          "<T><Title>t</Title><TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber><SetIndex>1</SetIndex></T>", false, 4,
          2, 1, "t" },
        { "empty Title keeps the field",
          "<T>" + url + "<Title></Title><TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber><SetIndex>1</SetIndex></T>",
          true, 4, 2, 1, "before" },
        { "other root name",
          "<Anything>" + url +
              "<Title>t</Title><TrackIndex>4</TrackIndex><DiscNumber>2</DiscNumber><SetIndex>1</SetIndex></Anything>",
          true, 4, 2, 1, "t" },
    };
    for (const auto& c : cases)
    {
        CTrack track;
        track.Title = "before";
        EXPECT_EQ (track.fromXml (c.text, 0), c.result) << c.what;
        EXPECT_EQ (track.TrackIndex, c.trackIndex) << c.what;
        EXPECT_EQ (track.DiscNumber, c.disc) << c.what;
        EXPECT_EQ (track.SetIndex, c.set) << c.what;
        EXPECT_EQ (track.Title, juce::String (c.title)) << c.what;
    }

    // Text that cannot be parsed returns true and changes nothing, so true alone is no proof that
    // a record was read. m_available stays true as well, although File is empty; availability is
    // worked out only once a record has been parsed.
    for (auto text : { juce::String(), juce::String ("not xml <<"), juce::String ("<unclosed>") })
    {
        CTrack track;
        const auto uuid = track.m_uuid;
        EXPECT_TRUE (track.fromXml (text, 0)) << text;
        EXPECT_EQ (track.m_uuid, uuid);
        EXPECT_EQ (track.Title, "Unknown Title");
        EXPECT_TRUE (track.m_available);
    }
}

TEST (CTrack, AvailabilityFollowsTheFileBehindALocalPath)
{
    auto folder = harbell::test::makeTempFolder ("available");
    auto file = folder.getChildFile ("present.wav");
    ASSERT_TRUE (file.replaceWithText ("x"));
    // A local path counts as available only if it names an existing regular file, so a folder
    // fails like a missing file. A web address passes without a disk check, and an empty File is
    // unavailable.
    struct Case
    {
        juce::String file;
        bool available;
    } cases[] = { { file.getFullPathName(), true },
                  { "https://example.com/a.flac", true },
                  { folder.getChildFile ("gone.wav").getFullPathName(), false },
                  { folder.getFullPathName(), false },
                  { "", false } };
    for (const auto& c : cases)
    {
        CTrack original;
        original.File = c.file;
        CTrack read;
        read.fromXml (written (original), 0);
        EXPECT_EQ (read.m_available, c.available) << c.file;

        // Never set back to true by reading.
        CTrack unavailable;
        unavailable.m_available = false;
        // The path is escaped because this XML is built by hand and a folder name may contain
        // characters such as "&". The file does exist, so the flag staying false shows that
        // reading can clear it but not set it.
        unavailable.fromXml ("<T><File>" + escapedXml (file.getFullPathName()) + "</File><Title>t</Title></T>", 0);
        EXPECT_FALSE (unavailable.m_available);
    }
}

TEST (CTrack, ReadingMetadataTwiceKeepsBothCopies)
{
    CTrack original;
    original.File = "https://example.com/a";
    for (int type : { 1, 6 })
    {
        auto* record = new CMirelMetadata();
        record->setType (type);
        record->addPair ("k", juce::String (type));
        original.m_metadata.push_back (record);
    }
    const auto text = written (original);
    CTrack read;
    read.fromXml (text, 0);
    read.fromXml (text, 0);
    // fromXml appends records without clearing the list, so two loads give types 1, 6, 1, 6. Code
    // that reuses a track for another load keeps the earlier records in front.
    ASSERT_EQ (read.m_metadata.size(), 4u);
    EXPECT_EQ (read.m_metadata[0]->m_type, 1);
    EXPECT_EQ (read.m_metadata[1]->m_type, 6);
    EXPECT_EQ (read.m_metadata[2]->m_type, 1);
    EXPECT_EQ (read.m_metadata[3]->m_pairs[0]->m_value, "6");
}

TEST (CTrack, CopyTakesIdentityButNoAudioDescriptionOrPlayability)
{
    CTrack source;
    fillTexts (source, "x");
    source.m_playlistId = 9;
    source.StartPosition = 3.5;
    source.m_streamUrlTime = 1234;
    source.m_loaded = true;
    source.m_percentLoaded = 50.0f;
    source.m_playable = true;
    source.m_sampleBuffer = new juce::AudioSampleBuffer (2, 16);
    auto* record = new CMirelMetadata();
    record->addPair ("a", "b");
    source.m_metadata.push_back (record);

    CTrack copy;
    // Each of these starting values differs from the source, so the checks below can tell a field
    // that was copied from one that was skipped.
    copy.Description = "mine";
    copy.m_playable = false;
    auto* stale = new CMirelMetadata();
    copy.m_metadata.push_back (stale);
    ASSERT_TRUE (copy.copyFrom (&source));

    EXPECT_EQ (copy.m_uuid, source.m_uuid);
    EXPECT_EQ (copy.Title, source.Title);
    EXPECT_EQ (copy.m_tidalArtistId, source.m_tidalArtistId);
    EXPECT_EQ (copy.StartPosition, 3.5);
    EXPECT_EQ (copy.m_streamUrlTime, 1234);
    EXPECT_TRUE (copy.m_loaded);
    EXPECT_EQ (copy.m_percentLoaded, 50.0f);
    EXPECT_EQ (copy.Description, "mine");
    EXPECT_EQ (copy.m_playlistId, 0);
    EXPECT_FALSE (copy.m_playable);
    EXPECT_EQ (copy.m_sampleBuffer.load(), nullptr);
    ASSERT_EQ (copy.m_metadata.size(), 1u);
    // The record must be a new object with equal content, since two tracks holding the same raw
    // pointer would share its lifetime. The size of 1 shows that the copy's earlier record was
    // replaced, not added to.
    EXPECT_NE (copy.m_metadata[0], record);
    EXPECT_EQ (copy.m_metadata[0]->m_pairs[0]->m_value, "b");

    // createCopy returns a raw pointer that the caller owns, so it goes straight into a
    // unique_ptr. A null source gives null here, while copyFrom returns false and leaves its
    // target as it was.
    std::unique_ptr<CTrack> created (CTrack::createCopy (&source));
    ASSERT_NE (created, nullptr);
    EXPECT_EQ (created->m_uuid, source.m_uuid);
    EXPECT_EQ (CTrack::createCopy (nullptr), nullptr);

    CTrack untouched;
    untouched.Title = "same";
    EXPECT_FALSE (untouched.copyFrom (nullptr));
    EXPECT_EQ (untouched.Title, "same");
}

// Everything tied to loaded audio is set first, so each later check sees a real change: sample
// buffer, stream data, a decode buffer, both load flags and the percentage. m_playable survives
// the release.
TEST (CTrack, ReleaseAudioClearsLoadStateButNotPlayability)
{
    CTrack track;
    track.m_sampleBuffer = new juce::AudioSampleBuffer (2, 1024);
    track.m_streamData = std::make_unique<juce::MemoryBlock> (100);
    track.m_decodeBuffers[2] = std::make_unique<CTrackDecodeBuffer>();
    track.m_loading = true;
    track.m_loaded = true;
    track.m_playable = true;
    track.m_percentLoaded = 80.0f;
    EXPECT_TRUE (track.releaseAudio());
    EXPECT_EQ (track.m_sampleBuffer.load(), nullptr);
    EXPECT_EQ (track.m_streamData, nullptr);
    EXPECT_EQ (track.m_decodeBuffers[2], nullptr);
    EXPECT_FALSE (track.m_loading);
    EXPECT_FALSE (track.m_loaded);
    EXPECT_EQ (track.m_percentLoaded, 0.0f);
    EXPECT_TRUE (track.m_playable);
}

namespace
{
juce::File writeTestWav (const juce::File& file, int numSamples)
{
    juce::WavAudioFormat wav;
    // JUCE's FileOutputStream continues at the end of an existing file, so an old one has to go
    // first or the new WAV would be written after its bytes.
    file.deleteFile();
    // The writer takes over the stream. It is destroyed when the function returns, which finishes
    // the header and closes the file before the caller opens it.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 24, {}, 0));
    juce::AudioSampleBuffer samples (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        // The channels carry different signals, so swapped channels or a shifted position show up.
        // Channel 1 is a ramp that repeats every 100 samples: sample 250 is 50 / 200 = 0.25.
        samples.setSample (0, i, (float) std::sin (i * 0.01) * 0.5f);
        samples.setSample (1, i, (float) (i % 100) / 200.0f);
    }
    writer->writeFromAudioSampleBuffer (samples, 0, numSamples);
    return file;
}

// Never started; it serves just to carry the exit flag that openAndRead looks at. run() is
// overridden because it is pure virtual in juce::Thread.
struct IdleThread : juce::Thread
{
    IdleThread() : juce::Thread ("idle") {}
    void run() override {}
};
} // namespace

TEST (CTrack, OpenAndReadDecodesALocalFileWhole)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto folder = harbell::test::makeTempFolder ("openandread");
    const int numSamples = 48000 + 123; // not a multiple of the decode block
    auto wav = writeTestWav (folder.getChildFile ("tone.wav"), numSamples);

    CTrack track;
    track.File = wav.getFullPathName();
    ASSERT_TRUE (track.openAndRead (nullptr, formats));
    auto* buffer = track.m_sampleBuffer.load();
    ASSERT_NE (buffer, nullptr);
    EXPECT_EQ (buffer->getNumChannels(), 2);
    EXPECT_EQ (buffer->getNumSamples(), numSamples);
    EXPECT_TRUE (track.m_loaded);
    EXPECT_FALSE (track.m_loading);
    // The end position is in seconds and comes from the file's own length: 48123 / 48000 =
    // 1.0025625.
    EXPECT_DOUBLE_EQ (track.EndPosition, numSamples / 48000.0);
    // The indexes cover the first sample, both sides of 512 and the very last one, where a lost
    // final part would show. The tolerance leaves room for rounding to 24 bits.
    for (int i : { 0, 511, 512, 30000, numSamples - 1 })
    {
        EXPECT_NEAR (buffer->getSample (0, i), std::sin (i * 0.01) * 0.5, 1e-5) << i;
        EXPECT_NEAR (buffer->getSample (1, i), (i % 100) / 200.0, 1e-5) << i;
    }

    juce::AudioSampleBuffer part (2, 100);
    part.clear();
    // Writing starts at sample 90 of a 100-sample buffer and reading at source sample 1000.
    // Position 95 therefore holds source sample 1005, which is 5 / 200 = 0.025, and position 89
    // must keep its cleared value.
    track.readSamples (&part, 90, 0, 1000, 50); // cut to the 10 samples that fit
    EXPECT_NEAR (part.getSample (1, 95), ((1000 + 5) % 100) / 200.0, 1e-5);
    EXPECT_EQ (part.getSample (1, 89), 0.0f);

    IdleThread thread;
    // The flag is raised before the call, so the load is cancelled without any timing between
    // threads. A cancelled load returns false and does not mark the track as loaded.
    thread.signalThreadShouldExit();
    CTrack cancelled;
    cancelled.File = wav.getFullPathName();
    EXPECT_FALSE (cancelled.openAndRead (&thread, formats));
    EXPECT_FALSE (cancelled.m_loaded);

    CTrack opened;
    opened.File = wav.getFullPathName();
    // openSource stops after creating the reader and setting EndPosition; no samples are decoded,
    // so the buffer stays null.
    ASSERT_TRUE (opened.openSource (formats));
    EXPECT_NE (opened.m_reader, nullptr);
    EXPECT_EQ (opened.m_sampleBuffer.load(), nullptr);
    EXPECT_DOUBLE_EQ (opened.EndPosition, numSamples / 48000.0);

    // The extension says WAV but the content does not, so opening fails. openAndRead also clears
    // File, which leaves the following openSource with nothing to open.
    auto notAudio = folder.getChildFile ("text.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("plain text"));
    CTrack unreadable;
    unreadable.File = notAudio.getFullPathName();
    EXPECT_FALSE (unreadable.openAndRead (nullptr, formats));
    EXPECT_TRUE (unreadable.File.isEmpty());
    EXPECT_FALSE (unreadable.openSource (formats));

    // True with a null buffer is a valid outcome here, so callers must check m_sampleBuffer before
    // using it.
    CTrack stream;
    stream.File = "https://example.com/stream";
    EXPECT_TRUE (stream.openAndRead (nullptr, formats)); // no stream address yet: nothing to read
    EXPECT_EQ (stream.m_sampleBuffer.load(), nullptr);
}
