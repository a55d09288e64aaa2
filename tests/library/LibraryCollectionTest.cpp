/*
 * Exercises a tree of playlist collections and track lists: searching it, copying a branch,
 * editing its structure and watching the manager's stamp. Each test that needs a tree builds it by
 * pushing nodes straight into the member vectors, so the methods under test start from a layout
 * they had no part in. The searches and edits then run from the root, and results are mostly
 * checked by pointer identity, since several nodes deliberately share ids.
 */
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// The manager is declared before the root because the root takes its address; members are
// destroyed in reverse order, so the manager also outlives the root.
struct Tree
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection root{ &manager };

    VLXPlaylistCollection* add (VLXPlaylistCollection* parent, const juce::String& name, int kind)
    {
        auto* node = new VLXPlaylistCollection (&manager);
        node->Name = name;
        node->m_playlistId = kind;
        parent->m_collections.push_back (node);
        return node;
    }
    static CTrackList* addList (VLXPlaylistCollection* parent, const juce::String& name, int kind)
    {
        auto* list = new CTrackList();
        list->Name = name;
        list->m_playlistId = kind;
        parent->m_trackLists.push_back (list);
        return list;
    }
};
} // namespace

// Level first: a direct child wins over a grandchild that comes earlier depth-first; the node
// itself is never a candidate.
TEST (LibraryCollection, FindersGoLevelFirst)
{
    Tree t;
    t.root.m_playlistId = 7;
    auto* first = t.add (&t.root, "first", 1);
    auto* grandchild = t.add (first, "deep", 2);
    auto* second = t.add (&t.root, "second", 2);
    // The same text sits in two different fields, the deeper node's ArtistId and the shallower
    // node's m_tidalUuid. The id search accepts either field, so depth alone decides and "second"
    // wins.
    grandchild->ArtistId = "artist-1";
    second->m_tidalUuid = "artist-1";

    EXPECT_EQ (t.root.findCollectionByPlaylistId (2), second);
    EXPECT_EQ (t.root.findCollectionByPlaylistId (7), nullptr);
    EXPECT_EQ (t.root.findCollectionById ("artist-1"), second);
    // The node's own uuid text is a third key for the same finder.
    EXPECT_EQ (t.root.findCollectionById (grandchild->m_uuid.toString()), grandchild);
    EXPECT_EQ (t.root.findCollectionByName ("deep"), grandchild);

    auto* ownList = Tree::addList (&t.root, "own", 40);
    auto* deepList = Tree::addList (grandchild, "deep list", 40);
    EXPECT_EQ (t.root.findTrackListByPlaylistId (40), ownList);
    EXPECT_EQ (t.root.findTrackListByName ("deep list"), deepList);

    VLXPlaylistCollection* parent = nullptr;
    int index = -1;
    // On success the finder fills both out parameters: the node holding the item and the item's
    // position in that node's vector. Below, "second" was added after "first", so its index is 1,
    // and the values left by this call must be overwritten.
    ASSERT_TRUE (t.root.findParentOfTrackList (deepList, parent, index));
    EXPECT_EQ (parent, grandchild);
    EXPECT_EQ (index, 0);
    ASSERT_TRUE (t.root.findParentOfCollection (second, parent, index));
    EXPECT_EQ (parent, &t.root);
    EXPECT_EQ (index, 1);
}

TEST (LibraryCollection, TrackFindersCompareUuidsAndSkipLooseTracks)
{
    Tree t;
    auto* node = t.add (&t.root, "n", 1);
    auto* list = Tree::addList (node, "l", 0);
    auto track = libtest::makeTrack ("a", "b", "c", 1);
    list->m_tracks.push_back (track);
    // This track hangs directly on the node and is in no track list, so the id search must not
    // return it.
    auto* loose = new CTrack();
    node->m_tracks.push_back (loose);

    const auto lower = track->m_uuid.toString();
    EXPECT_EQ (t.root.findTrackById (lower), track.get());
    EXPECT_EQ (t.root.findTrackById (lower.toUpperCase()), track.get()); // uuids, not texts
    EXPECT_EQ (t.root.findTrackListOfTrack (lower), list);
    // Unlike findTrackById, this finder is case-sensitive: the upper-case form of the same uuid
    // finds no list.
    EXPECT_EQ (t.root.findTrackListOfTrack (lower.toUpperCase()), nullptr);
    EXPECT_EQ (t.root.findTrackById (loose->m_uuid.toString()), nullptr);
}

TEST (LibraryCollection, CopyIsDeepAndKeepsIdentities)
{
    Tree t;
    auto* source = t.add (&t.root, "Artist", 41);
    source->ArtistId = "42";
    source->m_tidalETag1 = "\"etag\"";
    source->setSelectedItem (3);
    auto* album = Tree::addList (source, "Album", 42);
    album->m_tracks.push_back (libtest::makeTrack ("x", "Artist", "Album", 1));
    t.add (source, "child", 5);

    VLXPlaylistCollection copy (&t.manager);
    ASSERT_TRUE (copy.copyFrom (source));
    EXPECT_EQ (libtest::describeTree ({ &copy }), libtest::describeTree ({ source }));
    ASSERT_EQ (copy.m_trackLists.size(), 1u);
    // Lists and tracks must be new objects, yet the track keeps its uuid, so a lookup by id works
    // equally in the copy.
    EXPECT_NE (copy.m_trackLists[0], album);
    EXPECT_NE (copy.m_trackLists[0]->m_tracks[0].get(), album->m_tracks[0].get());
    EXPECT_EQ (copy.m_trackLists[0]->m_tracks[0]->m_uuid, album->m_tracks[0]->m_uuid);

    // A null source is reported as failure but still empties the target, so the content copied
    // above is gone.
    EXPECT_FALSE (copy.copyFrom (nullptr));
    EXPECT_TRUE (copy.m_collections.empty() && copy.m_trackLists.empty() && copy.m_tracks.empty());
}

TEST (LibraryCollection, StructuralEditsOnlyReachDirectChildren)
{
    Tree t;
    auto* child = t.add (&t.root, "child", 0);
    auto* grandchild = t.add (child, "grandchild", 0);

    // Position -1 appends, 0 inserts at the front, and 99 is refused as past the end. The parent
    // may be the root itself or one of its direct children; grandchild is two levels down, so it
    // is refused.
    EXPECT_TRUE (t.root.addChildCollection (child, "new", -1));
    EXPECT_EQ (child->m_collections.back()->Name, "new");
    EXPECT_FALSE (t.root.addChildCollection (grandchild, "deeper", -1));
    EXPECT_TRUE (grandchild->m_collections.empty());
    EXPECT_TRUE (t.root.addChildCollection (&t.root, "front", 0));
    EXPECT_EQ (t.root.m_collections.front()->Name, "front");
    EXPECT_FALSE (t.root.addChildCollection (&t.root, "beyond", 99));

    auto* list = t.root.addTrackList (child, "list", -1);
    ASSERT_NE (list, nullptr);
    EXPECT_TRUE (t.root.renameItem (list, "renamed"));
    EXPECT_EQ (list->Name, "renamed");
    EXPECT_TRUE (t.root.removeItem (list));
    EXPECT_TRUE (child->m_trackLists.empty());
    // Removal reaches one level further than the parent rule suggests: grandchild goes because its
    // parent, child, is a direct child of the root.
    EXPECT_TRUE (t.root.removeItem (grandchild));
    EXPECT_EQ (child->m_collections.size(), 1u); // "new" stays
    EXPECT_FALSE (t.root.removeItem (&t.root));
}

// A reader's sorted order of the local lists holds only while the manager's stamp is the one it
// read: every structural edit that adds, renames or removes a list raises it.
TEST (LibraryCollection, StructuralEditsOfListsRaiseTheLocalListsStamp)
{
    Tree t;
    auto* child = t.add (&t.root, "child", 0);
    auto* doomed = t.add (&t.root, "doomed", 0);
    Tree::addList (doomed, "inside", 0);
    // Set by the first edit and used by the rename and remove edits through reference captures, so
    // the order of the array matters.
    CTrackList* list = nullptr;
    struct Edit
    {
        const char* name;
        std::function<bool()> run;
    };
    const Edit edits[] = {
        { "add a list", [&] { return (list = t.root.addTrackList (child, "list", -1)) != nullptr; } },
        { "add a list from its text", [&] { return t.root.addTrackListFromXml (child, "xml", {}, 0) != nullptr; } },
        { "rename a list", [&] { return t.root.renameItem (list, "renamed"); } },
        { "remove a list", [&] { return t.root.removeItem (list); } },
        { "remove a node with its lists", [&] { return t.root.removeItem (doomed); } },
    };
    for (const auto& edit : edits)
    {
        SCOPED_TRACE (edit.name);
        // Read afresh before each edit, so every edit has to raise the stamp by itself and cannot
        // pass on an earlier one's increase.
        const auto before = t.manager.getLocalListsStamp();
        ASSERT_TRUE (edit.run());
        EXPECT_GT (t.manager.getLocalListsStamp(), before);
    }
}

TEST (LibraryCollection, NewNodeHasNoSelectionAndStartsWithItems)
{
    VLXPlaylistManager manager;
    VLXPlaylistCollection node (&manager);
    // -1 stands for no selection, as 0 would be a valid index. The flag starts true although the
    // node's vectors are still empty.
    EXPECT_EQ (node.getSelectedItem(), -1);
    EXPECT_TRUE (node.m_hasItems);
    EXPECT_EQ (node.m_uuid.toString().length(), 32);
}
