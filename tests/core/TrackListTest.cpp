/*
 * Checks how a CTrackList is filled, copied, cleared, saved and read back, and which of these acts
 * send a change message. Most tests build a list from web-address tracks, turn it into XML, read
 * that into a second list and compare the two field by field. Change messages arrive
 * asynchronously, so a test attaches a counter to a list, acts, and then pumps the message loop
 * before it looks at the count. Probe, progress and quit state are process-wide pointers in
 * CCoreServices, so tests that register a fake there must also unregister it. The expected numbers
 * describe the list's behaviour, including what stays behind after a refused or interrupted read.
 */
#include "ChangeCounter.h"
#include "HarbellTestSupport.h"
#include "HostileTexts.h"
#include "core/CCoreServices.h"
#include "core/CMirelMetadata.h"
#include "core/CParamSet.h"
#include "core/CTrackList.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

namespace
{
/** Counts the change messages one list sends while it lives. */
struct ListChangeCounter : ChangeCounter
{
    // Registers with the broadcaster here and unregisters in the destructor, so the counter must
    // be declared after its list: locals are destroyed in reverse order, and the reference must
    // still be valid then.
    explicit ListChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ListChangeCounter() override { broadcaster.removeChangeListener (this); }

    /** Lets pending value and change notifications arrive, then answers how many came. */
    int settle()
    {
        // The count is not reset here, so a second settle() in the same test also includes
        // whatever arrived before the first one.
        harbell::test::pumpMessageLoop (60);
        return count;
    }

    juce::ChangeBroadcaster& broadcaster;
};

// Stands in for the audio file reader: it keeps the last request and the number of calls for the
// test to check. A refused call still counts, but leaves the caller's result untouched.
struct FakeProbe : CAudioFileProbe
{
    bool probeAudioFile (const Request& request, Result& result) override
    {
        ++calls;
        last = request;
        if (! opens)
            return false;
        result = facts;
        return true;
    }
    int calls = 0;
    bool opens = true;
    Request last;
    // Rate, channels and length in samples: 96000 samples at 48000 per second make a track that
    // ends at 2.0 seconds.
    Result facts{ 48000, 6, 96000 };
};

// Answers a fixed starting progress of 40 and collects each status the list reports, so a test can
// compare both the texts and the values in order.
struct FakeProgress : CLibraryProgress
{
    float getProgress (juce::String& text) override
    {
        text = "Loading";
        return 40.0f;
    }
    void setStatus (bool busy, double progress, const juce::String& text) override
    {
        EXPECT_TRUE (busy);
        values.push_back (progress);
        texts.add (text);
    }
    std::vector<double> values;
    juce::StringArray texts;
};

/** Quits once it has been asked the given number of times. */
struct FakeQuit : CQuitState
{
    // With 2, the first two questions leave 1 and 0 and answer false; the third leaves -1 and
    // answers true. With 0, the very first question already answers true.
    explicit FakeQuit (int after) : remaining (after) {}
    bool isQuitting() const override { return --remaining < 0; }
    // Mutable because isQuitting() is const in the interface, yet each question has to count down.
    mutable int remaining;
};

/** A thread that is never started; only its exit flag is used. */
struct IdleThread : juce::Thread
{
    IdleThread() : juce::Thread ("idle") {}
    void run() override {}
};

/** Registers a service for the scope of a test and removes it again. */
struct ScopedServices
{
    // Registering is left to the tests; only the removal happens here. It also runs when a failed
    // ASSERT leaves a test early, so that the next test does not find a pointer to a fake that no
    // longer exists.
    ~ScopedServices()
    {
        CCoreServices::setAudioFileProbe (nullptr);
        CCoreServices::setLibraryProgress (nullptr);
        CCoreServices::setQuitState (nullptr);
    }
};

// A web address needs no file on disk, so a list of any length can be built without preparing a
// folder. The title becomes part of the address, which makes File differ between tracks as well.
CTrackPtr webTrack (const juce::String& title)
{
    auto track = std::make_shared<CTrack>();
    track->File = "https://example.com/" + title;
    track->Title = title;
    return track;
}

// Pushes straight into m_tracks instead of calling addTrack(), so no change message is sent, and
// m_numTracks and m_scannerOffset keep their values.
void addWebTracks (CTrackList& list, int count)
{
    for (int i = 0; i < count; ++i)
        list.m_tracks.push_back (webTrack ("track" + juce::String (i)));
}

// Uses EXPECT because a fatal ASSERT is only allowed in functions that return void; if writing
// fails, the caller goes on with whatever text there is.
juce::String listXml (CTrackList& list)
{
    juce::String out;
    EXPECT_TRUE (list.toXml (out));
    return out;
}

int selectedTrack (const CTrackList& list)
{
    return (int) list.m_params->getParam (0)->getValue();
}

// Gives each text field its own prefix, so that two fields swapped while writing or reading show
// up as a difference even though they share the same suffix. The quotes around the ETag add
// characters that matter inside XML.
void fillListTexts (CTrackList& list, const juce::String& text)
{
    list.Category = "category" + text;
    list.Name = "name" + text;
    list.Artist = "artist" + text;
    list.ArtistId = "artistId" + text;
    list.Year = "year" + text;
    list.TidalPlaylistUuid = "playlist" + text;
    list.TidalAlbumId = "album" + text;
    list.m_tidalArtistId = "tArtist" + text;
    list.TidalETag = "\"etag" + text + "\"";
    list.m_localImageFile = "image" + text;
    list.m_localThumbImageFile = "thumb" + text;
    list.m_artworkUrl = "art" + text;
    list.SearchTerm = "search" + text;
    list.Description = "description" + text;
}

// Leaves out m_scannerOffset, m_listFolder, the selected track and the tracks themselves. Reading
// sets the offset to the number of tracks read, so it can rightly differ from the original;
// callers check these separately.
void expectSameListFields (const CTrackList& a, const CTrackList& b, const juce::String& context)
{
    // Adds the context to every failure below, which tells the caller's loop iterations apart.
    SCOPED_TRACE (context.toStdString());
    EXPECT_EQ (a.m_uuid, b.m_uuid);
    EXPECT_EQ (a.m_playlistId, b.m_playlistId);
    EXPECT_EQ (a.Category, b.Category);
    EXPECT_EQ (a.Name, b.Name);
    EXPECT_EQ (a.Artist, b.Artist);
    EXPECT_EQ (a.ArtistId, b.ArtistId);
    EXPECT_EQ (a.Year, b.Year);
    EXPECT_EQ (a.TidalPlaylistUuid, b.TidalPlaylistUuid);
    EXPECT_EQ (a.TidalAlbumId, b.TidalAlbumId);
    EXPECT_EQ (a.m_tidalArtistId, b.m_tidalArtistId);
    EXPECT_EQ (a.TidalETag, b.TidalETag);
    EXPECT_EQ (a.m_localImageFile, b.m_localImageFile);
    EXPECT_EQ (a.m_localThumbImageFile, b.m_localThumbImageFile);
    EXPECT_EQ (a.m_artworkUrl, b.m_artworkUrl);
    EXPECT_EQ (a.SearchTerm, b.SearchTerm);
    EXPECT_EQ (a.Description, b.Description);
    EXPECT_EQ (a.m_totalNumberOfItems, b.m_totalNumberOfItems);
    EXPECT_EQ (a.m_lastNumberOfItems, b.m_lastNumberOfItems);
    EXPECT_EQ (a.m_duration, b.m_duration);
    EXPECT_EQ (a.m_numTracks, b.m_numTracks);
    EXPECT_EQ (a.m_available, b.m_available);
    EXPECT_EQ (a.m_libraryLocation, b.m_libraryLocation);
    EXPECT_EQ (a.m_isCompilation, b.m_isCompilation);
}
} // namespace

TEST (CTrackList, NewListHoldsTheNotificationValues)
{
    CTrackList list;
    ASSERT_NE (list.m_params, nullptr);
    ASSERT_EQ (list.m_params->getNumValues(), 4);
    const char* names[] = { "Selected Track", "Playing Track", "Selected Track from processBlock",
                            "Selected Track play now" };
    const int defaults[] = { -1, -1, 0, 0 };
    for (int i = 0; i < 4; ++i)
    {
        auto* value = list.m_params->getParam (i);
        EXPECT_EQ (value->getId(), i);
        EXPECT_EQ (value->getNameLong(), names[i]);
        EXPECT_EQ (value->getNameShort(), names[i]);
        // The cast in the next check would also convert a text such as "-1", so the stored type is
        // checked on its own.
        EXPECT_TRUE (value->getValue().isInt()) << i;
        EXPECT_EQ ((int) value->getValue(), defaults[i]);
    }
    EXPECT_TRUE (list.m_tracks.empty());
    EXPECT_FALSE (list.m_isCompilation);
}

TEST (CTrackList, OnlySelectedTrackChangesAreAnnounced)
{
    // Pairs each parameter position with the number of messages that setting it should cause: only
    // position 0 is passed on to the list's listeners.
    struct Case
    {
        int position;
        int changes;
    } cases[] = { { 0, 1 }, { 1, 0 }, { 2, 0 }, { 3, 0 } };
    for (const auto& c : cases)
    {
        CTrackList list;
        ListChangeCounter counter (list);
        // 1 differs from all four defaults (-1, -1, 0, 0), so each call is a real change, and a
        // count of 0 cannot come from setting a value that was already there.
        list.m_params->getParam (c.position)->setValue (1);
        EXPECT_EQ (counter.settle(), c.changes) << c.position;
    }

    // Building the set reports nothing; another list's value is independent.
    CTrackList a, b;
    // The counter listens to b while a is changed, which shows that the two lists share neither
    // values nor listeners.
    ListChangeCounter counterB (b);
    a.m_params->getParam (0)->setValue (5);
    EXPECT_EQ (counterB.settle(), 0);
    EXPECT_EQ (selectedTrack (b), -1);
    EXPECT_EQ (selectedTrack (CTrackList()), -1);
}

TEST (CTrackList, EmptyListWritesItsFieldsAndReadsBack)
{
    CTrackList list;
    // The old content has to disappear: toXml() replaces the text it is given and does not append
    // to it.
    juce::String out = "replaced";
    ASSERT_TRUE (list.toXml (out));
    // The uuid belongs to this one list, so it is spliced in; everything else is fixed text.
    // Comparing the whole string also pins the order of the elements and the form of empty fields,
    // which are written as an opening and a closing tag.
    const auto expected =
        "<MirelTrackList><m_uuid>" + list.m_uuid.toString() +
        "</m_uuid><PlaylistId>0</PlaylistId>"
        "<Category></Category><Name></Name><Artist></Artist><ArtistId></ArtistId><Year></Year>"
        "<TidalPlaylistUuid></TidalPlaylistUuid><TidalAlbumId></TidalAlbumId>"
        "<m_tidalArtistId></m_tidalArtistId><TidalETag></TidalETag><m_localImageFile></m_localImageFile>"
        "<m_localThumbImageFile></m_localThumbImageFile><m_artworkUrl></m_artworkUrl>"
        "<SearchTerm></SearchTerm><Description></Description><m_totalNumberOfItems>0</m_totalNumberOfItems>"
        "<m_lastNumberOfItems>0</m_lastNumberOfItems><m_scannerOffset>0</m_scannerOffset>"
        "<m_duration>0</m_duration><m_numTracks>0</m_numTracks><m_available>1</m_available>"
        "<m_libraryLocation>0</m_libraryLocation><m_isCompilation>0</m_isCompilation>"
        "<m_selectedTrack>-1</m_selectedTrack></MirelTrackList>";
    EXPECT_EQ (out, expected);

    CTrackList read;
    // Starts away from 0, so that the 0 expected at the end proves that the read set it.
    read.m_scannerOffset = 9;
    EXPECT_TRUE (read.fromXml (out, 0));
    expectSameListFields (read, list, "empty");
    EXPECT_TRUE (read.m_tracks.empty());
    EXPECT_EQ (read.m_scannerOffset, 0);
}

TEST (CTrackList, HostileListsRoundTripWithTracksMetadataAndPositions)
{
    for (const auto& text : harbell::test::hostileTexts())
    {
        CTrackList original;
        fillListTexts (original, text);
        // The numbers and flags below all differ from what a new list holds, such as available,
        // which starts as true. A field that is lost in writing or reading would therefore fall
        // back to its default and be noticed.
        original.m_playlistId = 28;
        original.m_totalNumberOfItems = 120;
        original.m_lastNumberOfItems = 50;
        original.m_duration = 3601;
        original.m_numTracks = 3;
        original.m_libraryLocation = 1;
        original.m_isCompilation = true;
        original.m_available = false;
        for (int i = 0; i < 3; ++i)
        {
            auto track = webTrack (text + juce::String (i));
            track->Artist = text;
            track->StartPosition = 0.25 * i;
            // 100/3 has no exact decimal form, and the positions are later compared for exact
            // equality, so the XML must carry enough digits to restore the same double.
            track->EndPosition = 100.0 / 3.0 + i;
            track->m_tidalArtistId = text;
            // The record is handed to the track as a plain pointer and is not deleted by the test.
            auto* record = new CMirelMetadata();
            record->setType (6);
            record->addPair (text, text);
            track->m_metadata.push_back (record);
            original.m_tracks.push_back (track);
        }
        original.m_params->getParam (0)->setValue (2);

        CTrackList read;
        ASSERT_TRUE (read.fromXml (listXml (original), 0)) << text;
        expectSameListFields (read, original, text);
        EXPECT_EQ (selectedTrack (read), 2);
        // Counts the three tracks read; the original still holds 0.
        EXPECT_EQ (read.m_scannerOffset, 3);
        ASSERT_EQ (read.getNumTracks(), 3);
        for (int i = 0; i < 3; ++i)
        {
            const auto* a = read.getTrack (i);
            const auto* b = original.getTrack (i);
            EXPECT_EQ (a->m_uuid, b->m_uuid);
            EXPECT_EQ (a->File, b->File);
            EXPECT_EQ (a->Title, b->Title);
            EXPECT_EQ (a->Artist, text);
            EXPECT_EQ (a->m_tidalArtistId, text);
            EXPECT_EQ (a->StartPosition, b->StartPosition);
            EXPECT_EQ (a->EndPosition, b->EndPosition);
            // Fatal, because the lines below index the first record.
            ASSERT_EQ (a->m_metadata.size(), 1u);
            EXPECT_EQ (a->m_metadata[0]->m_type, 6);
            EXPECT_EQ (a->m_metadata[0]->m_pairs[0]->m_name, text);
            EXPECT_EQ (a->m_metadata[0]->m_pairs[0]->m_value, text);
        }

        // Saving what was read gives the same text: nothing drifts from save to save.
        read.m_scannerOffset = original.m_scannerOffset;
        // Needs the offset set back just before: the text contains m_scannerOffset, which would
        // otherwise read 3 in one and 0 in the other.
        EXPECT_EQ (listXml (read), listXml (original)) << text;
    }
}

TEST (CTrackList, ReaderRefusesOrToleratesBrokenDocuments)
{
    const juce::String head = "<PlaylistId>3</PlaylistId><Category>c</Category><Name>n</Name>";
    const juce::String good = "<MirelTrack><File>https://e.com/a</File><Title>a</Title></MirelTrack>";
    // Each case gives the outcome for a list that already holds two tracks, the name "old" and
    // offset 7. Text with the wrong root, or that is not XML, drops the tracks but leaves fields
    // and offset alone. A missing PlaylistId, Category or Name makes the result false, yet the
    // rest is still read. A track without a File element ends the reading and keeps no track, not
    // even the good one before it, while an empty File only skips that track.
    struct Case
    {
        const char* what;
        juce::String text;
        bool result;
        int tracks;
        int offset; // -2: left as it was (7)
        const char* name;
    } cases[] = {
        { "another root", "<MirelTrack>" + head + good + "</MirelTrack>", false, 0, 7, "old" },
        { "not xml", "MirelTrackList", false, 0, 7, "old" },
        { "no PlaylistId", "<MirelTrackList><Category>c</Category><Name>n</Name>" + good + "</MirelTrackList>", false,
          1, 1, "n" },
        { "no Category", "<MirelTrackList><PlaylistId>3</PlaylistId><Name>n</Name>" + good + "</MirelTrackList>", false,
          1, 1, "n" },
        { "no Name", "<MirelTrackList><PlaylistId>3</PlaylistId><Category>c</Category>" + good + "</MirelTrackList>",
          false, 1, 1, "old" },
        { "empty File is skipped",
          "<MirelTrackList>" + head + good + "<MirelTrack><File></File><Title>x</Title></MirelTrack>" + good +
              "</MirelTrackList>",
          true, 2, 2, "n" },
        { "missing File ends the reading",
          "<MirelTrackList>" + head + good + "<MirelTrack><Title>x</Title></MirelTrack>" + good + "</MirelTrackList>",
          false, 0, 0, "n" },
        { "track without Title is not kept",
          "<MirelTrackList>" + head + "<MirelTrack><File>https://e.com/b</File></MirelTrack>" + good +
              "</MirelTrackList>",
          true, 1, 1, "n" },
    };
    for (const auto& c : cases)
    {
        CTrackList list;
        list.Name = "old";
        list.m_scannerOffset = 7;
        // These two must be gone in every case, including the refused ones; if they were kept, the
        // case with two good tracks would end with four.
        addWebTracks (list, 2);
        EXPECT_EQ (list.fromXml (c.text, 0), c.result) << c.what;
        EXPECT_EQ (list.getNumTracks(), c.tracks) << c.what;
        EXPECT_EQ (list.m_scannerOffset, c.offset) << c.what;
        EXPECT_EQ (list.Name, juce::String (c.name)) << c.what;
    }
}

TEST (CTrackList, SharedCopyHoldsTheSameTracksAndNeverFreesThem)
{
    auto source = std::make_unique<CTrackList>();
    addWebTracks (*source, 3);
    source->Name = "source";
    auto* first = source->getTrack (0);

    CTrackList shared;
    shared.Name = "view";
    addWebTracks (shared, 1);
    ListChangeCounter counter (shared);
    // A shared copy takes over only the tracks: the view's own track is replaced, its name stays
    // and no change message is sent.
    ASSERT_TRUE (shared.copyFrom (source.get(), true, -1));
    EXPECT_EQ (counter.settle(), 0);
    EXPECT_EQ (shared.Name, "view");
    ASSERT_EQ (shared.getNumTracks(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (shared.getTrack (i), source->getTrack (i));

    // Clearing the view leaves the source's tracks whole ...
    shared.clear();
    EXPECT_EQ (source->getTrack (0), first);
    EXPECT_EQ (first->Title, "track0");

    // ... and a view outlives its source without touching freed tracks.
    ASSERT_TRUE (shared.copyFrom (source.get(), true, 0));
    source.reset();
    // Works because the view holds its own share of each track through CTrackPtr, so the track
    // lives on after the source list is gone.
    EXPECT_EQ (shared.getTrack (2)->Title, "track2");
}

TEST (CTrackList, DeepCopyTakesFieldsValuesAndNewTracksWithinBothLists)
{
    CTrackList source;
    fillListTexts (source, "x");
    source.m_playlistId = 13;
    source.m_numTracks = 40;
    source.m_scannerOffset = 5;
    source.m_listFolder = "/not/copied";
    addWebTracks (source, 5);
    source.m_params->getParam (0)->setValue (3);

    // A limit from 1 up to the number of tracks also becomes the new m_numTracks: with 5 tracks
    // and m_numTracks 40, limit 2 gives 2 and 2, and limit 5 gives 5 and 5. With -1, 0 or a limit
    // beyond the end, such as 2000, all 5 tracks are copied and 40 is kept.
    struct Case
    {
        int maxTracks;
        int tracks;
        int numTracks;
    } cases[] = { { -1, 5, 40 }, { 0, 5, 40 }, { 2, 2, 2 }, { 5, 5, 5 }, { 2000, 5, 40 } };
    for (const auto& c : cases)
    {
        CTrackList copy;
        // Seven tracks are more than the source has, so leftovers from the old content would show
        // in the count.
        addWebTracks (copy, 7);
        ListChangeCounter counter (copy);
        ASSERT_TRUE (copy.copyFrom (&source, false, c.maxTracks));
        EXPECT_EQ (copy.getNumTracks(), c.tracks) << c.maxTracks;
        EXPECT_EQ (copy.m_numTracks, c.numTracks) << c.maxTracks;
        for (int i = 0; i < copy.getNumTracks(); ++i)
        {
            // The copy makes new track objects but keeps their uuids, so identity has to be
            // compared by uuid and not by pointer.
            EXPECT_NE (copy.getTrack (i), source.getTrack (i));
            EXPECT_EQ (copy.getTrack (i)->m_uuid, source.getTrack (i)->m_uuid);
            EXPECT_EQ (copy.getTrack (i)->Title, source.getTrack (i)->Title);
        }
        EXPECT_EQ (copy.m_uuid, source.m_uuid);
        EXPECT_EQ (copy.Name, source.Name);
        EXPECT_EQ (copy.TidalETag, source.TidalETag);
        EXPECT_EQ (copy.m_playlistId, 13);
        EXPECT_EQ (copy.m_scannerOffset, 5);
        EXPECT_TRUE (copy.m_listFolder.isEmpty());
        EXPECT_EQ (selectedTrack (copy), 3);
        // A deep copy changes the selected track and the list itself, so only a lower bound on the
        // messages is checked.
        EXPECT_GE (counter.settle(), 1) << c.maxTracks;
    }

    CTrackList self;
    addWebTracks (self, 2);
    // Copying a list onto itself has to succeed without emptying it first, because source and
    // target are the same tracks.
    EXPECT_TRUE (self.copyFrom (&self, false, -1));
    EXPECT_EQ (self.getNumTracks(), 2);
    EXPECT_EQ (self.getTrack (1)->Title, "track1");
    // A null source is refused in both modes, and the tracks already in the list stay.
    EXPECT_FALSE (self.copyFrom (nullptr, false, -1));
    EXPECT_FALSE (self.copyFrom (nullptr, true, -1));
    EXPECT_EQ (self.getNumTracks(), 2);
}

TEST (CTrackList, AddTrackAcceptsWebAddressesAndFilesAndProbesOnRequest)
{
    ScopedServices services;
    FakeProbe probe;
    auto folder = harbell::test::makeTempFolder ("addtrack");
    auto file = folder.getChildFile ("tone.wav");
    // The content is not audio, which does not matter here: the list takes its facts from the
    // probe, and without one only the file's existence counts.
    ASSERT_TRUE (file.replaceWithText ("x"));

    CTrackList list;
    ListChangeCounter counter (list);
    // A folder and a missing file are both refused, whether probing is asked for or not, and
    // neither sends a change message.
    EXPECT_FALSE (list.addTrack (folder.getFullPathName(), nullptr, true));
    EXPECT_FALSE (list.addTrack (folder.getChildFile ("missing.wav").getFullPathName(), nullptr, false));
    EXPECT_EQ (list.getNumTracks(), 0);
    EXPECT_EQ (counter.settle(), 0);

    // Without a registered probe the file is added without facts.
    ASSERT_TRUE (list.addTrack (file.getFullPathName(), nullptr, true));
    EXPECT_EQ (list.getTrack (0)->m_sampleRate, 44100);

    CCoreServices::setAudioFileProbe (&probe);
    ASSERT_TRUE (list.addTrack (file.getFullPathName(), nullptr, true));
    EXPECT_EQ (probe.calls, 1);
    EXPECT_EQ (probe.last.path, file.getFullPathName());
    // No element came with the path, so the track has no title of its own yet and the request
    // carries the placeholder.
    EXPECT_EQ (probe.last.name, "Unknown Title");
    EXPECT_EQ (probe.last.targetRate, 44100);
    EXPECT_EQ (probe.last.highestDeviceRate, 96000);
    EXPECT_EQ (probe.last.dsdGainDb, 6.0);
    EXPECT_EQ (list.getTrack (1)->m_sampleRate, 48000);
    EXPECT_EQ (list.getTrack (1)->m_numChannels, 6);
    // 96000 samples divided by the rate of 48000.
    EXPECT_EQ (list.getTrack (1)->EndPosition, 2.0);

    probe.opens = false;
    ASSERT_TRUE (list.addTrack (file.getFullPathName(), nullptr, true)); // unreadable audio is still listed
    EXPECT_EQ (list.getTrack (2)->EndPosition, 0.0);
    ASSERT_TRUE (list.addTrack (file.getFullPathName(), nullptr, false));
    // Still 2, one answered and one refused request: the last call passed false and so never asked
    // the probe.
    EXPECT_EQ (probe.calls, 2);

    ASSERT_TRUE (list.addTrack ("https://example.com/s.flac", nullptr, true));
    // A web address is added without a probe even though probing was requested.
    EXPECT_EQ (probe.calls, 2);
    EXPECT_EQ (list.getNumTracks(), 5);
    EXPECT_GE (counter.settle(), 1);

    // With an element the track takes every field from it; the path only picks the branch.
    auto element =
        juce::XmlDocument::parse ("<MirelTrack><File>/elsewhere/x.wav</File><Title>From Xml</Title></MirelTrack>");
    // The real file only has to exist for the path to be accepted. The track's own File comes from
    // the element, is not checked on disk and is not probed.
    ASSERT_TRUE (list.addTrack (file.getFullPathName(), element.get(), true));
    EXPECT_EQ (list.getTrack (5)->File, "/elsewhere/x.wav");
    EXPECT_EQ (list.getTrack (5)->Title, "From Xml");
    EXPECT_EQ (probe.calls, 2);
}

TEST (CTrackList, ReadingStopsWhenTheThreadExitsOrTheProgramQuits)
{
    ScopedServices services;
    CTrackList source;
    source.Name = "five";
    addWebTracks (source, 5);
    const auto text = listXml (source);

    IdleThread thread;
    // The flag can be set on a thread that was never started, so the reader finds it raised at its
    // first look.
    thread.signalThreadShouldExit();
    CTrackList cancelled;
    cancelled.m_scannerOffset = 9;
    EXPECT_FALSE (cancelled.fromXmlWithLimit (text, -1, &thread));
    EXPECT_EQ (cancelled.getNumTracks(), 0);
    EXPECT_EQ (cancelled.Name, "five"); // fields read before the stop keep their values
    // The stop comes before the offset is written, so the 9 from above remains.
    EXPECT_EQ (cancelled.m_scannerOffset, 9);

    // 0 quits at the first question, 2 only at the third. In both cases the read fails and no
    // tracks are kept, so a caller never sees a partly filled list.
    for (int quitAfter : { 0, 2 })
    {
        FakeQuit quit (quitAfter);
        CCoreServices::setQuitState (&quit);
        CTrackList list;
        EXPECT_FALSE (list.fromXmlWithLimit (text, -1, nullptr)) << quitAfter;
        EXPECT_EQ (list.getNumTracks(), 0) << quitAfter;
        EXPECT_EQ (list.m_scannerOffset, 0) << quitAfter;
        // Must happen before the end of the iteration, when the fake goes out of scope.
        CCoreServices::setQuitState (nullptr);
    }

    // A limit of -1 or 0 reads everything, and one beyond the end, such as 9, stops at the 5
    // tracks there are. Reaching the limit counts as success, and the offset records how many
    // tracks were read.
    struct Case
    {
        int limit;
        int tracks;
    } cases[] = { { -1, 5 }, { 0, 5 }, { 1, 1 }, { 2, 2 }, { 5, 5 }, { 9, 5 } };
    for (const auto& c : cases)
    {
        CTrackList limited;
        EXPECT_TRUE (limited.fromXmlWithLimit (text, c.limit, nullptr));
        EXPECT_EQ (limited.getNumTracks(), c.tracks) << c.limit;
        EXPECT_EQ (limited.m_scannerOffset, c.tracks) << c.limit;
    }
}

TEST (CTrackList, SavingLocalTracksReportsProgress)
{
    ScopedServices services;
    // Only the list named "Local Tracks" reports, once per track and numbered from 0. Saving 100
    // tracks ends on the starting value of 40, while 101 tracks end one step higher.
    struct Case
    {
        const char* name;
        int tracks;
        int reports;
        bool rising;
    } cases[] = { { "Local Tracks", 101, 101, true },
                  { "Local Tracks", 100, 100, false },
                  { "Albums", 150, 0, false } };
    for (const auto& c : cases)
    {
        FakeProgress progress;
        CCoreServices::setLibraryProgress (&progress);
        CTrackList list;
        list.Name = c.name;
        addWebTracks (list, c.tracks);
        listXml (list);
        // Fatal, because the checks below index the texts and read the first and last value.
        ASSERT_EQ ((int) progress.values.size(), c.reports) << c.name << c.tracks;
        for (int i = 0; i < c.reports; ++i)
            EXPECT_EQ (progress.texts[i], "Saving Tracks " + juce::String (i));
        if (c.reports > 0)
        {
            // The first report repeats the value that getProgress() answered, so saving continues
            // from the progress already shown.
            EXPECT_EQ (progress.values.front(), 40.0);
            if (c.rising)
                EXPECT_NEAR (progress.values.back(), 40.0 + 100.0 / (101 * 0.33), 1e-9);
            else
                EXPECT_EQ (progress.values.back(), 40.0);
        }
        CCoreServices::setLibraryProgress (nullptr);
    }
}

TEST (CTrackList, ClearSendsAChangeAndClearTracksDoesNot)
{
    CTrackList list;
    addWebTracks (list, 3);
    list.m_listFolder = "/music";
    ListChangeCounter counter (list);
    list.clearTracks();
    // A count of 0 here also means that the 1 expected further down comes from clear() alone.
    EXPECT_EQ (counter.settle(), 0);
    EXPECT_EQ (list.m_listFolder, "/music");

    addWebTracks (list, 3);
    EXPECT_TRUE (list.clear());
    EXPECT_EQ (list.getNumTracks(), 0);
    EXPECT_TRUE (list.m_listFolder.isEmpty());
    EXPECT_EQ (counter.settle(), 1);
    // An index past the end or below 0 answers null, so callers can test the pointer instead of
    // the range.
    EXPECT_EQ (list.getTrack (0), nullptr);
    EXPECT_EQ (list.getTrack (-1), nullptr);
}

TEST (CTrackList, TrackListFileSavesAndLoadsFromEitherPlace)
{
    // Remembers the working directory when it is constructed, so it has to stand before the change
    // below. The destructor puts it back even when an ASSERT ends the test early; otherwise later
    // tests would run in the temporary folder.
    struct RestoreDirectory
    {
        ~RestoreDirectory() { previous.setAsCurrentWorkingDirectory(); }
        juce::File previous = juce::File::getCurrentWorkingDirectory();
    } restoreDirectory;
    auto workDir = harbell::test::makeTempFolder ("workdir");
    ASSERT_TRUE (workDir.setAsCurrentWorkingDirectory());

    // The note symbol lies outside the 16-bit range and needs four bytes in UTF-8, while the
    // ampersand and angle brackets must be escaped in XML.
    const auto emoji = juce::String (juce::CharPointer_UTF8 ("Cl\xf0\x9f\x8e\xb5 & <b>"));
    CTrackList original;
    original.Name = emoji;
    original.m_playlistId = 12;
    addWebTracks (original, 2);
    ASSERT_TRUE (original.save());
    auto saved = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                     .getChildFile ("Riduz Idaved/MirelTrackList.xml");
    ASSERT_TRUE (saved.existsAsFile());
    // Shows that the documents folder lies under HOME. If HOME is not set, the "?" fallback
    // matches no full path and the check fails.
    EXPECT_TRUE (saved.getFullPathName().startsWith (juce::SystemStats::getEnvironmentVariable ("HOME", "?")));

    CTrackList fromDocuments;
    ASSERT_TRUE (fromDocuments.load());
    // Loading from the documents folder leaves m_listFolder empty; only a list found under Data
    // sets it.
    EXPECT_TRUE (fromDocuments.m_listFolder.isEmpty());
    EXPECT_EQ (fromDocuments.Name, emoji);
    EXPECT_EQ (fromDocuments.getNumTracks(), 2);

    // A file under the working directory's Data folder wins; relative paths are joined to it for
    // the directory test, while each track keeps the File text of its element.
    const juce::String relative = "<MirelTrackList><PlaylistId>1</PlaylistId><Category>c</Category><Name>data</Name>"
                                  "<MirelTrack><File>albumdir</File><Title>dir</Title></MirelTrack>"
                                  "<MirelTrack><File>song.flac</File><Title>song</Title></MirelTrack>"
                                  "</MirelTrackList>";
    ASSERT_TRUE (workDir.getChildFile ("Data").createDirectory());
    ASSERT_TRUE (workDir.getChildFile ("Data/MirelTrackList.xml").replaceWithText (relative));
    // "albumdir" joined to the working directory names a folder: that track is skipped.
    ASSERT_TRUE (juce::File (workDir.getFullPathName() + "/albumdir").createDirectory());
    CTrackList fromData;
    ASSERT_TRUE (fromData.load());
    // The folder recorded is the working directory itself, not its Data subfolder, because
    // relative track paths are joined to it.
    EXPECT_EQ (fromData.m_listFolder, workDir.getFullPathName());
    EXPECT_EQ (fromData.Name, "data");
    ASSERT_EQ (fromData.getNumTracks(), 1);
    EXPECT_EQ (fromData.getTrack (0)->File, "song.flac");

    // Both places must be empty for load() to fail: with only one file gone it would find the
    // other.
    saved.deleteFile();
    workDir.getChildFile ("Data/MirelTrackList.xml").deleteFile();
    CTrackList none;
    EXPECT_FALSE (none.load());
}

TEST (CTrackList, ListsBuiltOnWorkerThreadsNotifyOnTheMessageThread)
{
    CTrackList source;
    addWebTracks (source, 50);
    const auto text = listXml (source);

    // The catalogue client and the cache loader build and fill lists on their own threads.
    struct Loader : juce::Thread
    {
        explicit Loader (juce::String t) : juce::Thread ("loader"), text (std::move (t)) {}
        void run() override
        {
            // The list is created inside run(), so that its parameters and their notifications are
            // also set up off the message thread.
            list = std::make_unique<CTrackList>();
            // Passing this lets a request to stop the thread interrupt the read.
            ok = list->fromXmlWithLimit (text, -1, this);
        }
        juce::String text;
        std::unique_ptr<CTrackList> list;
        std::atomic<bool> ok{ false };
    } loader (text);
    ASSERT_TRUE (loader.startThread());
    // Waits for the worker to end before the list is touched here, so only one thread uses it at a
    // time.
    ASSERT_TRUE (loader.waitForThreadToExit (10000));
    ASSERT_TRUE (loader.ok);
    ASSERT_EQ (loader.list->getNumTracks(), 50);

    ListChangeCounter counter (*loader.list);
    // The change is made on this thread, but on a list built elsewhere; its message must still
    // reach a listener once the loop is pumped.
    loader.list->m_params->getParam (0)->setValue (7);
    EXPECT_EQ (counter.settle(), 1);
    // getIntValue() reads the digits at the start of what follows the tag and stops at the closing
    // tag.
    EXPECT_EQ (listXml (*loader.list).fromFirstOccurrenceOf ("<m_selectedTrack>", false, false).getIntValue(), 7);
}

TEST (CTrackList, HostileListSurvivesTheUtf16CacheFile)
{
    // The path the library cache takes: list text, UTF-16 file with BOM, text, list.
    auto folder = harbell::test::makeTempFolder ("cachefile");
    CTrackList original;
    // Joins all the texts into one, so a single file carries every difficult character at once.
    juce::String all;
    for (const auto& text : harbell::test::hostileTexts())
        all << text;
    fillListTexts (original, all);
    addWebTracks (original, 2);
    original.getTrack (1)->Title = all;

    CMirelError error;
    auto file = folder.getChildFile ("library.xml");
    // The list text has to survive two layers here, the XML escaping and the change of encoding,
    // before it is parsed again.
    ASSERT_TRUE (writeUtf16TextFile (file, listXml (original), error));
    juce::String text;
    ASSERT_TRUE (readTextFile (file, text, error));

    CTrackList read;
    ASSERT_TRUE (read.fromXml (text, 0));
    expectSameListFields (read, original, "cache file");
    ASSERT_EQ (read.getNumTracks(), 2);
    EXPECT_EQ (read.getTrack (1)->Title, all);
}

// A list made with notifications off (a request's temporary list, freed on the request thread)
// keeps its values but leaves no change message waiting on the message thread, whatever is done
// to it; a list with notifications on announces its selection as before.
TEST (CTrackList, AQuietListKeepsItsValuesAndLeavesNothingWaiting)
{
    CTrackList source;
    source.m_params->getParam (0)->setValue (3);
    source.m_params->getParam (3)->setValue (1);
    // Delivers the source's own messages first, so that they do not linger while the copy is
    // examined.
    harbell::test::pumpMessageLoop (20);
    CTrackList quiet (CTrackList::Notifications::off);
    ASSERT_TRUE (quiet.copyFrom (&source, false, -1));
    quiet.m_params->getParam (0)->setValue (2);
    // The copy brought 3 for this position and 1 for position 3; the first is overwritten with 2
    // while the second stays as copied.
    EXPECT_EQ ((int) quiet.m_params->getParam (0)->getValue(), 2);
    EXPECT_EQ ((int) quiet.m_params->getParam (3)->getValue(), 1);
    // Checked without pumping the loop, since pumping would deliver any waiting message and give 0
    // for every list.
    EXPECT_EQ (waitingValueMessages (*quiet.m_params), 0);

    CTrackList loud;
    loud.m_params->getParam (0)->setValue (2);
    // The same change on an ordinary list leaves one message waiting, which proves that the 0
    // above is not just a helper that finds nothing.
    EXPECT_EQ (waitingValueMessages (*loud.m_params), 1);
}
