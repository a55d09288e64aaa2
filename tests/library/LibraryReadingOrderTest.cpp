// The library as people read it: names in the order of the Unicode collation (numbers by value,
// then Latin with its accented letters beside the plain ones, then the other scripts), and
// searches that ignore accents as well as letter case, in every script.
#include "LibraryTestSupport.h"

#include "library/LibraryNaturalKey.h"
#include "library/LibraryTextFold.h"
#include "library/VLXPlaylistManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace
{
// A set for a file made (empty) in the test's folder: filing takes only files that are there.
std::unique_ptr<CMetadataSet> setFor (std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    static const auto folder = juce::File::createTempFile ("reading-order");
    static int made = 0;
    folder.createDirectory();
    const auto path = folder.getChildFile (juce::String (++made) + ".flac");
    path.create();
    auto set = libtest::makeSet (pairs);
    set->m_pairs.push_back (new CNameValuePair ("URL", path.getFullPathName()));
    return set;
}

void file (VLXPlaylistManager& manager, const std::vector<std::unique_ptr<CMetadataSet>>& sets)
{
    std::vector<CMetadataSet*> raw;
    for (auto& s : sets)
        raw.push_back (s.get());
    libtest::fileBatch (manager, raw);
}

// Names in the order a reader expects them.
const char* const kReadingOrder[] = {
    "01 First", "2 Second", "10 Tenth", "Alpha", "Äpfel", "Beta", "Élan", "Forêt",  "Fox",
    "Zurich",   "Zürich",   "Zz Top",   "Ψυχή",  "Ωmega", "Ёлка", "Жук",  "さくら", "東京の夜",
};

int sign (int v)
{
    return (v > 0) - (v < 0);
}
} // namespace

TEST (LibraryReadingOrder, NamesSortAsPeopleReadThem)
{
    std::vector<juce::String> names;
    for (auto* n : kReadingOrder)
        names.push_back (juce::String::fromUTF8 (n));
    auto shuffled = names;
    std::mt19937 random (3);
    for (int round = 0; round < 20; ++round)
    {
        std::shuffle (shuffled.begin(), shuffled.end(), random);
        std::stable_sort (shuffled.begin(), shuffled.end(),
                          [] (const juce::String& a, const juce::String& b) { return naturalCompare (a, b) < 0; });
        ASSERT_EQ (shuffled, names);
    }
    // The numbers in names still go by value, case and runs of blanks still do not count.
    const struct
    {
        const char *a, *b;
        int order;
    } pairs[] = {
        { "Track 9", "Track 10", -1 },
        { "Disc 2 Track 10", "Disc 10 Track 2", -1 },
        { "the band", "The Band", 0 },
        { "  The\t Band ", "The Band ", 0 },
        { "Élan", "élan", 1 },
        { "Zürich", "Zurich", 1 },
        { "", "a", -1 },
    };
    for (const auto& p : pairs)
    {
        const auto a = juce::String::fromUTF8 (p.a), b = juce::String::fromUTF8 (p.b);
        EXPECT_EQ (sign (naturalCompare (a, b)), p.order) << p.a << " / " << p.b;
        EXPECT_EQ (sign (naturalCompare (b, a)), -p.order) << p.b << " / " << p.a;
    }
}

// Filing keeps its lists sorted and finds equal names by binary search: the order must be a total
// order whose equal texts are exactly those with equal natural keys.
TEST (LibraryReadingOrder, TheOrderIsTotalAndAgreesWithTheNaturalKeys)
{
    const juce::String alphabet = juce::String::fromUTF8 ("aAeEéÉ01 \t9-.ΨψЁёе東");
    juce::Random random (11);
    auto make = [&] { return libtest::randomText (random, alphabet, 6); };
    for (int i = 0; i < 100000; ++i)
    {
        const auto a = make(), b = random.nextInt (6) == 0 ? a.toUpperCase() : make(), c = make();
        const int ab = sign (naturalCompare (a, b)), ba = sign (naturalCompare (b, a));
        ASSERT_EQ (ab, -ba) << "'" << a << "' '" << b << "'";
        ASSERT_EQ (ab == 0, naturalKey (a) == naturalKey (b)) << "'" << a << "' '" << b << "'";
        const int bc = sign (naturalCompare (b, c)), ac = sign (naturalCompare (a, c));
        if (ab <= 0 && bc <= 0)
        {
            ASSERT_LE (ac, 0) << "'" << a << "' '" << b << "' '" << c << "'";
        }
    }
}

TEST (LibraryReadingOrder, FiledAlbumsArtistsAndTracksStandInReadingOrder)
{
    VLXPlaylistManager manager;
    std::vector<std::unique_ptr<CMetadataSet>> sets;
    // Filed in reverse, one artist and one album per name.
    for (int i = (int) std::size (kReadingOrder) - 1; i >= 0; --i)
        sets.push_back (
            setFor ({ { "Title", kReadingOrder[i] }, { "Artist", kReadingOrder[i] }, { "Album", kReadingOrder[i] } }));
    file (manager, sets);
    juce::StringArray want, albums, artists, tracks;
    for (auto* n : kReadingOrder)
        want.add (juce::String::fromUTF8 (n));
    for (auto* list : manager.findCollectionByPlaylistId (42)->m_trackLists)
        albums.add (list->Name);
    for (auto* node : manager.findCollectionByPlaylistId (41)->m_collections)
        artists.add (node->Name);
    for (auto& t : manager.findTrackListByPlaylistId (40)->m_tracks)
        tracks.add (t->Title);
    EXPECT_EQ (albums, want);
    EXPECT_EQ (artists, want);
    EXPECT_EQ (tracks, want);
    manager.shutdown ("all", false);
}

TEST (LibrarySearch, AccentsAreIgnoredInEveryScript)
{
    const struct
    {
        const char* text;
        const char* finds; // the title found, or nullptr for none
    } cases[] = {
        { "foret", "Forêt" },    { "FORÊT", "Forêt" },        { "aegir", "Ægir" },          { "zurich", "Zürich" },
        { "елка", "Ёлка" },      { "ЕЛКА", "Ёлка" },          { "ψυχη", "Ψυχή" },           { "東京", "東京の夜" },
        { "strasse", "Straße" }, { "creme", "Crème brûlée" }, { "brulee", "Crème brûlée" }, { "forets", nullptr },
        { "zürich", "Zürich" },  { "Ægir", "Ægir" },
    };
    for (const auto& c : cases)
    {
        // A fresh library for each, so that no stored result of an earlier search answers.
        VLXPlaylistManager manager;
        std::vector<std::unique_ptr<CMetadataSet>> sets;
        for (auto* title : { "Forêt", "Ægir", "Zürich", "Ёлка", "Ψυχή", "東京の夜", "Straße", "Crème brûlée", "Plain" })
            sets.push_back (setFor ({ { "Title", title }, { "Artist", "Someone" }, { "Album", title } }));
        file (manager, sets);
        const auto text = juce::String::fromUTF8 (c.text);
        SCOPED_TRACE (c.text);
        std::vector<CTrack*> tracks;
        std::vector<CTrackList*> albums;
        manager.searchLocalTracks (text, tracks);
        manager.searchLocalAlbums (text, albums);
        if (c.finds == nullptr)
        {
            EXPECT_TRUE (tracks.empty());
            EXPECT_TRUE (albums.empty());
        }
        else
        {
            ASSERT_EQ (tracks.size(), 1u);
            EXPECT_EQ (tracks[0]->Title, juce::String::fromUTF8 (c.finds));
            ASSERT_EQ (albums.size(), 1u);
            EXPECT_EQ (albums[0]->Name, juce::String::fromUTF8 (c.finds));
        }
        manager.shutdown ("all", false);
    }
    EXPECT_TRUE (containsFolded (juce::String::fromUTF8 ("Ærøskøbing Æble"), "aeroskobing aeble"));
    EXPECT_FALSE (containsFolded ("Plain", "plainer"));
}

// A "Various Artists" node whose own name holds the text is listed once, not once more for its
// albums' artist.
TEST (LibrarySearch, VariousArtistsIsListedOnce)
{
    VLXPlaylistManager manager;
    std::vector<std::unique_ptr<CMetadataSet>> sets;
    sets.push_back (
        setFor ({ { "Title", "a" }, { "Artist", "Various Artists" }, { "Album", "Hits" }, { "Compilation", "1" } }));
    sets.push_back (setFor ({ { "Title", "b" }, { "Artist", "Other" }, { "Album", "Hits" }, { "Compilation", "1" } }));
    file (manager, sets);
    std::vector<VLXPlaylistCollection*> artists;
    ASSERT_TRUE (manager.searchLocalArtists ("Various", artists));
    std::set<juce::String> ids;
    for (auto* a : artists)
        EXPECT_TRUE (ids.insert (a->m_uuid.toString()).second) << a->Name << " is listed twice";
    EXPECT_EQ (artists.size(), 1u);
    manager.shutdown ("all", false);
}
