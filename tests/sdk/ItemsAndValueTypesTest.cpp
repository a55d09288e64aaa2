/*
 * Checks the plain structs a host fills in and the library items it gets from the SDK's factories,
 * without any service. Items are changed through the public class the factory returns and read
 * back by casting to the implementation class, which has the getters. An item from a factory is
 * given back with Release and must not be used afterwards. Lists of items hold pointers without
 * owning them, so each item needs a Release of its own, whatever albums or artists refer to it.
 */
#include "VeloraLibraryItem.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace
{

// Lets the cases state a source as a plain number, which can then be compared with the number read
// back.
VeloraLibraryItemSource source (int v)
{
    return static_cast<VeloraLibraryItemSource> (v);
}

// The bands are copied, but the name stays a shared pointer, so the host's text has to outlive
// every copy of the preset. The original lives on the heap so that it can be destroyed while the
// copy is still in use.
TEST (SdkValueTypes, eqPresetCopyOwnsItsBandsAndSharesTheName)
{
    const char* name = "Rock";
    auto original = std::make_unique<EQPreset>();
    original->name = name;
    original->id = 7;
    original->paramset.push_back (EQParamValue{ 1.0, 100.0, 3.0, 0.7, 1 });
    original->paramset.push_back (EQParamValue{ 2.0, 8000.0, -2.0, 1.4, 4 });

    EQPreset copy (*original);
    EXPECT_EQ (name, copy.name); // the pointer, not a copy of the text
    EXPECT_EQ (7, copy.id);
    // Changes one band of the copy and drops the other; the original must still have both, with
    // 3.0 in the first.
    copy.paramset[0].bband = 9.0;
    copy.paramset.pop_back();
    ASSERT_EQ (2u, original->paramset.size());
    EXPECT_DOUBLE_EQ (3.0, original->paramset[0].bband);

    original.reset(); // destroying the original leaves the copy's bands and the name text
    EXPECT_STREQ ("Rock", copy.name);
    EXPECT_DOUBLE_EQ (100.0, copy.paramset[0].fband);
}

// A host may set some of the fields and leave the rest, so the unset ones need fixed values
// instead of leftover memory.
TEST (SdkValueTypes, defaultsAreDefined)
{
    EQPreset preset;
    EXPECT_TRUE (preset.paramset.empty());
    EXPECT_EQ (nullptr, preset.name);
    EXPECT_EQ (0, preset.id);

    PlaybackCommand command;
    EXPECT_EQ (0, command.command);
    EXPECT_EQ (0, command.item);
    EXPECT_EQ (nullptr, command.itemId);
}

TEST (SdkValueTypes, connectionDataIsTheStartOfTheServiceRecord)
{
    // The host is handed the service's record as a ConnectionData: the fields must line up.
    EXPECT_EQ (offsetof (ConnectionData, code), 0u);
    // The name is an array inside the struct, 40 bytes with its terminator, so it holds at most 39
    // characters. Another size would move the fields behind it.
    EXPECT_EQ (40u, sizeof (ConnectionData::name));
    // Standard layout is what makes offsetof well defined here and lets two structs with the same
    // leading fields agree in memory.
    EXPECT_TRUE (std::is_standard_layout<ConnectionData>::value);
}

TEST (SdkItems, factoriesGiveTheirSourcesAndIds)
{
    struct Case
    {
        const char* what;
        int expectedSource;
        VeloraLibraryItem* item;
        // The release goes through the pointer the factory returned, while the checks go through
        // the base class pointer next to it.
        std::function<void()> release;
    };
    // Some factories take no source. The table pins what their items get instead: 0 for a track, 3
    // for a mood and 0 for a genre.
    Track* t1 = Track::getTrack (source (2), "t1");
    Track* t2 = Track::getTrack ("t2");
    Album* al = Album::getAlbum (source (5), "al");
    Artist* ar = Artist::getArtist (source (6), "ar");
    Playlist* pl = Playlist::getPlaylist (source (1), "pl");
    Mood* mo = Mood::getMood ("mo");
    Genre* ge = Genre::getGenre ("ge");
    const Case cases[] = {
        { "t1", 2, dynamic_cast<TrackImpl*> (t1), [&] { t1->Release(); } },
        { "t2", 0, dynamic_cast<TrackImpl*> (t2), [&] { t2->Release(); } },
        { "al", 5, dynamic_cast<AlbumImpl*> (al), [&] { al->Release(); } },
        { "ar", 6, dynamic_cast<ArtistImpl*> (ar), [&] { ar->Release(); } },
        { "pl", 1, dynamic_cast<PlaylistImpl*> (pl), [&] { pl->Release(); } },
        { "mo", 3, dynamic_cast<MoodImpl*> (mo), [&] { mo->Release(); } },
        { "ge", 0, dynamic_cast<GenreImpl*> (ge), [&] { ge->Release(); } },
    };
    for (const Case& c : cases)
    {
        // The cast yields null if a factory returned some other class, and the test has to stop
        // before using it.
        ASSERT_NE (nullptr, c.item) << c.what;
        EXPECT_STREQ (c.what, c.item->getID());
        EXPECT_EQ (c.expectedSource, static_cast<int> (c.item->getSource())) << c.what;
        EXPECT_EQ ("", c.item->getInfo());
        EXPECT_EQ ("", c.item->getArtworkID());
        c.release();
    }
    // A track made directly starts with source 4, unlike the 0 from the factory without a source.
    // It is a local object, so it gets no Release.
    TrackImpl made;
    EXPECT_EQ (4, static_cast<int> (made.getSource()));
    EXPECT_STREQ ("", made.getID());
}

// Numbers start at zero and lists empty, so an item can be sent before the host has set anything
// on it.
TEST (SdkItems, freshItemsHoldTheirInitialValues)
{
    Album* album = Album::getAlbum (source (1), "a");
    auto* a = dynamic_cast<AlbumImpl*> (album);
    EXPECT_EQ (0, a->getDuration());
    EXPECT_EQ (0, a->getTrackCount());
    EXPECT_TRUE (a->getTracks().empty());
    album->Release();

    Playlist* playlist = Playlist::getPlaylist (source (1), "p");
    auto* p = dynamic_cast<PlaylistImpl*> (playlist);
    EXPECT_EQ (0, p->getDuration());
    EXPECT_EQ (0, p->getTrackCount());
    EXPECT_TRUE (p->getTracks().empty());
    EXPECT_TRUE (p->getAvailable());
    playlist->setAvailable (false); // a playlist always reports itself available
    EXPECT_TRUE (p->getAvailable());
    playlist->Release();
}

TEST (SdkItems, settersCopyTextAndTheLastCallWins)
{
    Track* track = Track::getTrack (source (1), "t");
    auto* t = dynamic_cast<TrackImpl*> (track);
    {
        // The text is changed after the call and destroyed at the end of the block. A setter that
        // kept the pointer would later read freed memory.
        std::string name = "First";
        track->setTrackName (name.c_str());
        name = "changed after the call";
    }
    EXPECT_EQ ("First", t->getTrackName());
    track->setTrackName ("Second");
    EXPECT_EQ ("Second", t->getTrackName());
    track->setArtistName ("");
    EXPECT_EQ ("", t->getArtistName());
    track->setInfo (nullptr); // a caller error, taken as the empty text instead of a crash
    EXPECT_EQ ("", t->getInfo());
    track->setArtworkID ("art");
    track->setSampleRate (96000);
    track->setAvailable (true);
    track->setDuration (215);
    EXPECT_EQ ("art", t->getArtworkID());
    EXPECT_EQ (96000, t->getSampleRate());
    EXPECT_TRUE (t->getAvailable());
    EXPECT_EQ (215, t->getDuration());
    track->Release();
}

TEST (SdkItems, containersNeverOwnTheirItems)
{
    Track* first = Track::getTrack ("1");
    Track* second = Track::getTrack ("2");
    Album* album = Album::getAlbum (source (1), "a");
    album->setTracks ({ first, second });
    auto tracks = dynamic_cast<AlbumImpl*> (album)->getTracks();
    tracks.clear(); // the caller's copy; the album keeps its own
    EXPECT_EQ (2u, dynamic_cast<AlbumImpl*> (album)->getTracks().size());

    Artist* artist = Artist::getArtist (source (1), "ar");
    // The containers are released first and the tracks are read afterwards. If a container freed
    // what it holds, those reads would touch freed memory and the last two Release calls would
    // free the tracks twice.
    artist->setAlbums ({ album });
    artist->Release();
    album->Release();

    // Both tracks outlive the album and the artist that held them.
    first->setTrackName ("still here");
    EXPECT_EQ ("still here", dynamic_cast<TrackImpl*> (first)->getTrackName());
    EXPECT_STREQ ("2", dynamic_cast<TrackImpl*> (second)->getID());
    first->Release();
    second->Release();
}

} // namespace
