// The library's view of the tree, its selections, and the catalogue category nodes as far as
// they are built without the service.
#include "ChangeCounter.h"
#include "HarbellTestSupport.h"
#include "LibraryTestSupport.h"
#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "core/LibraryNodeKinds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <malloc.h>
#include <thread>

namespace
{
void setSelected (CPlaylistItem& item, int index)
{
    item.m_params->getParam (0)->setValue (index);
}

// Delivers the change messages sent so far.
void deliver()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}

class LibraryTidalView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config = libtest::useFreshConfigFolder();
        CAppSettings::getInstance()->setFeatureTidalEnabled (false);
        manager.initialise();
        manager.addChangeListener (&changes);
    }
    void TearDown() override
    {
        manager.removeChangeListener (&changes);
        manager.stopAllThreads();
        config.deleteRecursively();
    }
    int changesDelivered()
    {
        deliver();
        const int n = changes.count;
        changes.count = 0;
        return n;
    }

    juce::File config;
    VLXPlaylistManager manager;
    ChangeCounter changes;
};
} // namespace

// Each category command builds its family of nodes under "Tidal", in order and with their kinds;
// commands outside the families build nothing.
TEST_F (LibraryTidalView, CategoryFamiliesBuildTheirNodes)
{
    struct Case
    {
        int command;
        std::vector<std::pair<const char*, int>> collections;
        std::vector<std::pair<const char*, int>> lists;
    } cases[] = {
        { 10,
          { { "New Playlists", 3 }, { "Recommended Playlists", 7 }, { "Moods", 15 }, { "Top 20 Playlists", 10 } },
          {} },
        { 3, { { "New Playlists", 3 }, { "Recommended Playlists", 7 }, { "Moods", 15 } }, {} },
        { 1, {}, { { "Top Tracks", 8 }, { "New Tracks", 1 }, { "Recommended Tracks", 4 } } },
        { 50, { { "Master Albums", 50 }, { "Top Albums", 9 }, { "New Albums", 2 }, { "Recommended Albums", 6 } }, {} },
        { 11, { { "Genres", 11 }, { "Playlists", 12 }, { "Albums", 13 } }, {} },
        { 23, { { "My Playlists", 26 }, { "My Artists", 27 }, { "My Albums", 28 } }, { { "My Tracks", 29 } } },
        { 12, {}, {} },
        { 13, {}, {} },
        { 14, {}, {} },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        manager.clearAllCollections();
        EXPECT_TRUE (manager.loadTidalCategory (c.command, 0, {}));
        auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 0);
        EXPECT_EQ (tidal->m_playlistId, 16);
        ASSERT_EQ (tidal->m_collections.size(), c.collections.size());
        ASSERT_EQ (tidal->m_trackLists.size(), c.lists.size());
        for (size_t i = 0; i < c.collections.size(); ++i)
        {
            EXPECT_EQ (tidal->m_collections[i]->Name, c.collections[i].first);
            EXPECT_EQ (tidal->m_collections[i]->m_playlistId, c.collections[i].second);
        }
        for (size_t i = 0; i < c.lists.size(); ++i)
        {
            EXPECT_EQ (tidal->m_trackLists[i]->Name, c.lists[i].first);
            EXPECT_EQ (tidal->m_trackLists[i]->m_playlistId, c.lists[i].second);
        }
        // Nothing asks the service while the feature is off.
        EXPECT_EQ (manager.getMultiScanner(), nullptr);
    }
}

// A load from the start forgets the loaded counts of the nodes its row names, moves every node of
// the family to the offset, and keeps existing nodes (and what they hold).
TEST_F (LibraryTidalView, CategoryLoadResetsCountsAndKeepsNodes)
{
    manager.loadTidalCategory (1, 0, {});
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    auto* top = VLXPlaylistManager::findChildTrackList (tidal, "Top Tracks");
    auto* fresh = VLXPlaylistManager::findChildTrackList (tidal, "New Tracks");
    ASSERT_TRUE (top != nullptr && fresh != nullptr);
    top->m_lastNumberOfItems = fresh->m_lastNumberOfItems = 7;
    top->m_tracks.push_back (libtest::makeTrack ("t", "a", "b", 1));

    manager.loadTidalCategory (4, 0, {});
    EXPECT_EQ (VLXPlaylistManager::findChildTrackList (tidal, "Top Tracks"), top);
    EXPECT_EQ (tidal->m_trackLists.size(), 3u);
    EXPECT_EQ (top->m_lastNumberOfItems, 0);
    EXPECT_EQ (fresh->m_lastNumberOfItems, 7);
    EXPECT_EQ (top->getNumTracks(), 1);

    manager.loadTidalCategory (8, 20, {});
    EXPECT_EQ (top->m_scannerOffset, 20);
    EXPECT_EQ (fresh->m_scannerOffset, 20);
    EXPECT_EQ (fresh->m_lastNumberOfItems, 7); // only a load from the start resets
}

// A family load from the start empties the user's view first; a remote's load, or a later page,
// leaves it as it is.
TEST_F (LibraryTidalView, FamilyLoadFromTheStartEmptiesTheView)
{
    auto* holder = manager.getOrCreateCollection (nullptr, "Holder", 0);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (holder, "List", 0);
    struct Case
    {
        const char* name;
        bool remote;
        int offset;
        bool emptied;
    } cases[] = {
        { "the user's, from the start", false, 0, true },
        { "the user's, fresh start", false, -1, true },
        { "a remote's", true, 0, false },
        { "a later page", false, 20, false },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        manager.m_viewCollections = { holder };
        manager.m_viewTrackLists = { list };
        manager.m_currentCollection = holder;
        manager.m_currentTrackList = list;
        manager.getParams()->getParam (1)->setValue (c.remote ? 1 : 0);
        EXPECT_TRUE (manager.loadTidalCategory (nodekind::kTopTracks, c.offset, {}));
        EXPECT_EQ (manager.m_viewCollections.empty(), c.emptied);
        EXPECT_EQ (manager.m_viewTrackLists.empty(), c.emptied);
        EXPECT_EQ (manager.m_currentCollection == nullptr, c.emptied);
        EXPECT_EQ (manager.m_currentTrackList == nullptr, c.emptied);
    }
}

// The local categories are shown instead of loaded; a missing one answers false.
TEST_F (LibraryTidalView, LocalCategoriesAreShown)
{
    auto* music = libtest::buildLocalMusic (manager, 8, 2, 2);
    auto* artists = VLXPlaylistManager::findChildCollection (music, "Local Artists");
    auto* albums = VLXPlaylistManager::findChildCollection (music, "Local Albums");
    struct Case
    {
        int command;
        VLXPlaylistCollection* shown;
    } cases[] = { { 41, artists }, { 42, albums }, { 39, music } };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.command);
        changesDelivered();
        EXPECT_TRUE (manager.requestTidalCategory (c.command, 0, {}));
        ASSERT_EQ (manager.m_viewCollections.size(), 1u);
        EXPECT_EQ (manager.m_viewCollections[0], c.shown);
        for (auto* list : c.shown->m_trackLists)
            EXPECT_EQ (list->m_parent, c.shown);
        for (auto* child : c.shown->m_collections)
            EXPECT_EQ (child->m_parent, c.shown);
        EXPECT_GE (changesDelivered(), 1);
    }
    EXPECT_FALSE (manager.showLocalCategory (40));
    manager.clearAllCollections();
    EXPECT_FALSE (manager.loadTidalCategory (39, 0, {}));
    EXPECT_FALSE (manager.loadTidalCategory (41, 0, {}));
}

// The list whose name contains "iTunes" is shown; with several, the last collection's wins.
TEST_F (LibraryTidalView, ITunesListOfTheLastCollectionIsShown)
{
    EXPECT_FALSE (manager.selectITunesTrackList());
    auto* first = manager.getOrCreateCollection (nullptr, "One", 0);
    auto* second = manager.getOrCreateCollection (nullptr, "Two", 0);
    VLXPlaylistManager::getOrCreateTrackList (first, "My iTunes", 0);
    VLXPlaylistManager::getOrCreateTrackList (second, "Other", 0);
    auto* wanted = VLXPlaylistManager::getOrCreateTrackList (second, "iTunes Library", 0);
    VLXPlaylistManager::getOrCreateTrackList (second, "itunes lower case", 0);
    wanted->m_lastNumberOfItems = 1; // nothing to load
    wanted->m_tracks.push_back (libtest::makeTrack ("t", "a", "b", 1));
    EXPECT_TRUE (manager.loadTidalCategory (32, 0, {}));
    ASSERT_EQ (manager.m_viewTrackLists.size(), 1u);
    EXPECT_EQ (manager.m_viewTrackLists[0], wanted);
}

// Selecting: no collection empties the view and broadcasts; no list clears the selections
// quietly; a collection already shown keeps the view and its selections.
TEST_F (LibraryTidalView, SelectionKeepsOrReplacesTheView)
{
    auto* music = libtest::buildLocalMusic (manager, 8, 2, 2);
    auto* artists = VLXPlaylistManager::findChildCollection (music, "Local Artists");
    auto* holder = manager.getOrCreateCollection (nullptr, "Holder", 0);
    auto* plain = manager.getOrCreateCollection (holder, "Plain", 0);
    auto* other = manager.getOrCreateCollection (holder, "Other", 0);
    auto* plainList = VLXPlaylistManager::getOrCreateTrackList (plain, "List", 0);

    manager.showNodes ({ plain, other }, {}, false, false, false);
    EXPECT_EQ (changesDelivered(), 1);
    plain->m_selectedChild = plainList;
    manager.selectCollection (plain, false, false);
    ASSERT_EQ (manager.m_viewCollections.size(), 2u); // kept
    EXPECT_EQ (plain->m_selectedChild, plainList);
    EXPECT_EQ (plainList->m_parent, plain);
    EXPECT_EQ (changesDelivered(), 1);

    manager.selectTrackList (nullptr, false);
    EXPECT_EQ (plain->m_selectedChild, nullptr);
    EXPECT_EQ (changesDelivered(), 0);

    // A kind that lists its children is shown afresh even when it is in the view.
    manager.showNodes ({ artists, plain }, {}, false, false, false);
    manager.selectCollection (artists, false, false);
    EXPECT_EQ (manager.m_viewCollections, std::vector<VLXPlaylistCollection*> ({ artists }));
    changesDelivered();

    manager.selectCollection (nullptr, false, false);
    EXPECT_TRUE (manager.m_viewCollections.empty());
    EXPECT_TRUE (manager.m_viewTrackLists.empty());
    EXPECT_EQ (changesDelivered(), 1);
}

// A child of "Moods" keeps the view and becomes the selected child by its parent's index; an
// index past the children selects nothing.
TEST_F (LibraryTidalView, MoodChildSelectedByIndex)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    auto* moods = manager.getOrCreateCollection (tidal, "Moods", 15);
    auto* calm = manager.getOrCreateCollection (moods, "Calm", 0);
    auto* party = manager.getOrCreateCollection (moods, "Party", 0);
    calm->m_parent = party->m_parent = moods;
    manager.showNodes ({ moods }, {}, false, false, false);

    struct Case
    {
        int index;
        CPlaylistItem* selected;
    } cases[] = { { 1, party }, { -3, calm }, { 5, nullptr } };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.index);
        moods->m_selectedChild = nullptr;
        setSelected (*moods, c.index);
        manager.selectCollection (party, false, false);
        EXPECT_EQ (manager.m_viewCollections, std::vector<VLXPlaylistCollection*> ({ moods }));
        EXPECT_EQ (moods->m_selectedChild, c.selected);
    }
}

// Showing one list: the selected-child links go up two levels; showing it again while it is the
// only thing in view only broadcasts.
TEST_F (LibraryTidalView, ShownListBecomesSelectedUpTwoLevels)
{
    auto* root = manager.getOrCreateCollection (nullptr, "Root", 0);
    auto* node = manager.getOrCreateCollection (root, "Node", 0);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (node, "List", 0);
    list->m_parent = node;
    node->m_parent = root;
    list->m_tracks.push_back (libtest::makeTrack ("t", "a", "b", 1));
    list->m_lastNumberOfItems = 1;
    manager.selectTrackList (list, false);
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*> ({ list }));
    EXPECT_EQ (node->m_selectedChild, list);
    EXPECT_EQ (root->m_selectedChild, node);
    EXPECT_EQ (changesDelivered(), 1);

    manager.showTrackLists ({ list }, true, false, false, false);
    EXPECT_EQ (changesDelivered(), 1);
    EXPECT_EQ (manager.m_viewTrackLists.size(), 1u);
}

// Removing from the user's catalogue collection edits the tree at once (the service is not asked
// while the feature is off): the removed node leaves its parent and the view that showed it, and
// the remembered kind is that of the place it was shown in.
TEST_F (LibraryTidalView, RemovalsFromTheUsersCollectionEditTheTree)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    auto* myPlaylists = manager.getOrCreateCollection (tidal, "My Playlists", 26);
    auto* myArtists = manager.getOrCreateCollection (tidal, "My Artists", 27);
    auto* myTracks = VLXPlaylistManager::getOrCreateTrackList (tidal, "My Tracks", 29);
    auto* kept = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Kept", 25);
    auto* gone = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Gone", 25);
    auto* artist = manager.getOrCreateCollection (myArtists, "Artist", 0);
    myTracks->m_tracks.push_back (libtest::makeTrack ("t", "a", "b", 1));
    myPlaylists->m_parent = tidal;
    myArtists->m_parent = tidal;

    // A list shown first in the view: the view's lists go, the list leaves "My Playlists", and its
    // kind comes from the node above its holder ("Tidal", 16).
    manager.showNodes ({ myPlaylists }, {}, false, false, false);
    gone->m_parent = myPlaylists;
    myPlaylists->m_selectedChild = gone;
    manager.m_viewTrackLists = { gone, kept };
    manager.removeTrackListFromMyTidal (gone);
    EXPECT_TRUE (manager.m_viewTrackLists.empty());
    EXPECT_EQ (myPlaylists->m_trackLists, std::vector<CTrackList*> ({ kept }));
    EXPECT_EQ (myPlaylists->m_selectedChild, nullptr);
    EXPECT_EQ (manager.m_myTidalCommand.load(), 16);
    EXPECT_TRUE (manager.m_myTidalChanged);

    // An artist that is the first of the view: the view's collections go, the artist leaves
    // "My Artists", and the kind is "My Artists"'.
    artist->m_parent = myArtists;
    manager.m_viewCollections = { artist };
    manager.removeCollectionFromMyTidal (artist);
    EXPECT_TRUE (manager.m_viewCollections.empty());
    EXPECT_TRUE (myArtists->m_collections.empty());
    EXPECT_EQ (manager.m_myTidalCommand.load(), 27);

    // A favourite track stays until "My Tracks" is loaded again.
    manager.removeTrackFromMyTracks (myTracks->getTrack (0));
    EXPECT_EQ (myTracks->getNumTracks(), 1);
    EXPECT_EQ (manager.m_myTidalCommand.load(), 29);
}

// What a removal deletes is no longer shown, selected or current anywhere: the view, the parent's
// selected child and the navigation's current item forget it (and what it held).
TEST_F (LibraryTidalView, RemovedItemsAreForgottenByTheViewAndTheNavigation)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    auto* myPlaylists = manager.getOrCreateCollection (tidal, "My Playlists", 26);
    auto* myArtists = manager.getOrCreateCollection (tidal, "My Artists", 27);
    auto* kept = manager.getOrCreateCollection (myArtists, "Kept", 0);
    auto* artist = manager.getOrCreateCollection (myArtists, "Gone", 0);
    auto* album = VLXPlaylistManager::getOrCreateTrackList (artist, "Album", 0);
    auto* list = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "List", 25);
    auto* other = VLXPlaylistManager::getOrCreateTrackList (myPlaylists, "Other", 25);
    artist->m_parent = kept->m_parent = myArtists;
    list->m_parent = other->m_parent = myPlaylists;
    myPlaylists->m_parent = myArtists->m_parent = tidal;

    // The artist is second in the view (so the view is not emptied), current, and selected in
    // its parent; its album is the current list.
    manager.m_viewCollections = { kept, artist };
    manager.m_viewTrackLists = { other, album };
    manager.m_currentCollection = artist;
    manager.m_currentTrackList = album;
    myArtists->m_selectedChild = artist;
    manager.removeCollectionFromMyTidal (artist);
    EXPECT_EQ (manager.m_viewCollections, std::vector<VLXPlaylistCollection*> ({ kept }));
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*> ({ other }));
    EXPECT_EQ (manager.m_currentCollection, nullptr);
    EXPECT_EQ (manager.m_currentTrackList, nullptr);
    EXPECT_EQ (myArtists->m_selectedChild, nullptr);
    EXPECT_EQ (myArtists->m_collections, std::vector<VLXPlaylistCollection*> ({ kept }));

    // A list second in the view and current.
    manager.m_viewTrackLists = { other, list };
    manager.m_currentTrackList = list;
    manager.m_currentCollection = kept;
    manager.removeTrackListFromMyTidal (list);
    EXPECT_EQ (manager.m_viewTrackLists, std::vector<CTrackList*> ({ other }));
    EXPECT_EQ (manager.m_currentTrackList, nullptr);
    EXPECT_EQ (manager.m_currentCollection, kept); // not part of what was removed
    EXPECT_EQ (myPlaylists->m_trackLists, std::vector<CTrackList*> ({ other }));
}

// A favourite list is filed by the kind of the place it was shown in, or by its ids.
TEST_F (LibraryTidalView, FavouriteListIsFiledByItsPlace)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", 16);
    struct Case
    {
        const char* name;
        int placeKind;
        const char* uuid;
        const char* albumId;
        const char* filedUnder; // null: filed nowhere
        int command;
    } cases[] = {
        { "new playlist", 3, "", "", "My Playlists", 26 },
        { "recommended artist", 5, "", "", nullptr, 27 },
        { "top album", 9, "", "", "My Albums", 28 },
        { "other with uuid", 0, "u", "", "My Playlists", 26 },
        { "other with album id", 0, "", "a", "My Albums", 28 },
        { "other without ids", 0, "", "", nullptr, 28 }, // the previous command stays
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        VLXPlaylistCollection place (&manager);
        place.m_playlistId = c.placeKind;
        CTrackList list;
        list.Name = c.name;
        list.TidalPlaylistUuid = c.uuid;
        list.TidalAlbumId = c.albumId;
        list.m_parent = &place;
        manager.addPlaylistToMyPlaylists (&list);
        EXPECT_EQ (manager.m_myTidalCommand.load(), c.command);
        bool filed = false;
        for (auto* node : tidal->m_collections)
            if (auto* copy = VLXPlaylistManager::findChildTrackList (node, c.name))
            {
                filed = true;
                EXPECT_EQ (node->Name, c.filedUnder);
                EXPECT_EQ (copy->m_uuid, list.m_uuid); // a copy keeps its uuid
                EXPECT_NE (copy, &list);
            }
        EXPECT_EQ (filed, c.filedUnder != nullptr);
    }
}

// Remote requests add favourites on their own threads while other threads copy the tree (as the
// remote bridge does for its answers): every copy sees whole lists and tracks, never a half-moved
// "My Tracks" or "My Playlists". Freed memory is overwritten, so a reader walking storage the
// writer just moved sees garbage (or crashes), and the race detector sees any add that files
// without the tree lock. The readers copy once per few adds, not back to back: a copy holds the
// tree lock for as long as the tree is big, so readers copying without a pause keep the writer out
// and the test's time grows with the square of its size (minutes under the race detector for 4000
// adds) without meeting the writer more often. A thousand adds still move "My Tracks" and "My
// Playlists" ten times over; with "My Tracks" filed outside the lock the race detector reported it
// in 3 of 3 runs of this form.
TEST_F (LibraryTidalView, FavouritesAddedWhileOthersCopyTheTree)
{
    auto* tidal = manager.getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    VLXPlaylistCollection newPlaylists (&manager);
    newPlaylists.m_playlistId = nodekind::kNewPlaylists;
    constexpr int kAdds = 1000, kAddsPerCopy = 4;

    mallopt (M_PERTURB, 0xa5);
    std::atomic<bool> adding{ true };
    std::atomic<int> added{ 0 }, copies{ 0 }, badNames{ 0 };
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back (
            [&]
            {
                int copiedAt = -kAddsPerCopy;
                while (adding)
                {
                    if (added.load() - copiedAt < kAddsPerCopy)
                    {
                        std::this_thread::yield();
                        continue;
                    }
                    copiedAt = added.load();
                    VLXPlaylistCollection copy (&manager);
                    manager.withTree ([&] { return copy.copyFrom (tidal); });
                    for (auto* list : copy.m_trackLists)
                        for (auto& track : list->m_tracks)
                            if (track == nullptr || ! track->Title.startsWith ("Favourite track "))
                                ++badNames;
                    for (auto* node : copy.m_collections)
                        for (auto* list : node->m_trackLists)
                            if (! list->Name.startsWith ("Favourite list "))
                                ++badNames;
                    ++copies;
                }
            });
    std::thread writer (
        [&]
        {
            for (int i = 0; i < kAdds; ++i)
            {
                auto track = libtest::makeTrack ("Favourite track " + juce::String (i), "a", "b", i);
                manager.addTrackToMyTracks (track.get());
                CTrackList list;
                list.Name = "Favourite list " + juce::String (i);
                list.m_parent = &newPlaylists;
                manager.addPlaylistToMyPlaylists (&list);
                ++added;
            }
            adding = false;
        });
    writer.join();
    for (auto& reader : readers)
        reader.join();
    mallopt (M_PERTURB, 0);
    deliver();
    EXPECT_GT (copies.load(), 0);
    EXPECT_EQ (badNames.load(), 0);
    manager.withTree (
        [&]
        {
            auto* myTracks = VLXPlaylistManager::findChildTrackList (tidal, "My Tracks");
            auto* myPlaylists = VLXPlaylistManager::findChildCollection (tidal, "My Playlists");
            EXPECT_TRUE (myTracks != nullptr && myTracks->getNumTracks() == kAdds);
            EXPECT_TRUE (myPlaylists != nullptr && myPlaylists->m_trackLists.size() == (size_t) kAdds);
            return 0;
        });
}

// A catalogue search makes, empties and aims its nodes under the tree's lock: a reader holding
// that lock sees the tree stay as it is until it lets go.
TEST (LibraryTidalSearch, ACatalogueSearchChangesTheTreeOnlyUnderItsLock)
{
    for (const char* term : { "first", "second" })
    {
        SCOPED_TRACE (term);
        VLXPlaylistManager manager;
        manager.tidalSearch ("first", { nodekind::kSearchTracks }, 0, false);
        manager.withTree (
            [&]
            {
                for (auto* root : manager.m_rootCollections)
                    if (auto* searches = root->findCollectionByPlaylistId (nodekind::kMySearches))
                        for (auto* node : searches->m_collections)
                            for (auto* list : node->m_trackLists)
                                list->m_tracks.push_back (libtest::makeTrack ("found", "a", "b", 1));
            });
        juce::WaitableEvent holding;
        std::atomic<bool> changedUnderLock{ false };
        std::thread reader (
            [&]
            {
                manager.withTree (
                    [&]
                    {
                        const auto before = libtest::describeTree (manager.m_rootCollections);
                        holding.signal();
                        juce::Thread::sleep (300);
                        if (libtest::describeTree (manager.m_rootCollections) != before)
                            changedUnderLock = true;
                    });
            });
        ASSERT_TRUE (holding.wait (5000));
        manager.tidalSearch (term, { nodekind::kSearchTracks }, 0, false);
        reader.join();
        EXPECT_FALSE (changedUnderLock);
        manager.shutdown ("all", false);
    }
}
