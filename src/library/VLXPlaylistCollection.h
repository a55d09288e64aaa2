#pragma once

#include "core/CMirelError.h"
#include "core/CParamSetListener.h"
#include "core/CPlaylistItem.h"
#include "core/CRankedLock.h"
#include "core/CTrack.h"
#include "core/CTrackList.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class VLXPlaylistManager;
class CLibraryXmlSink;

/** A node of the music library tree: its child nodes, then its track lists, then its loose
    tracks, all owned. Its kind (m_playlistId, one of nodekind) says what it is ("Local Music",
    "Local Artists", "Tidal" and so on). Nodes are found by kind, by id and by name through the finders
    below, which go level first: a node's direct children before anything deeper.

    Nothing in the node locks: the playlist manager's tree lock guards every change to the tree
    and every copy made for another thread. m_lock is the streaming client's, taken while it files
    results into this node. */
class VLXPlaylistCollection : public juce::ChangeBroadcaster, public CPlaylistItem, public CParamSetListener
{
public:
    explicit VLXPlaylistCollection (VLXPlaylistManager* manager);
    ~VLXPlaylistCollection() override;

    /** Replaces out by the node's "MirelPlaylistCollection" element; always true. */
    virtual bool toXml (juce::String& out, juce::ThreadWithProgressWindow* window);
    /** Reads one "MirelPlaylistCollection" element into this node (appending child nodes and
        lists to those already here, replacing the loose tracks). limit above 0 reads at most
        limit + 2 elements of each kind; thread (may be null) is asked whether to stop. The
        result is that of the last nested element read, false when the text is not such an
        element or a stop was asked for. */
    virtual bool fromXml (const juce::String& text, int limit, juce::Thread* thread);
    virtual CMirelError createParameters();

    /** The base's pair: on a node they do nothing (the node's own pair above does the work). */
    bool toXml (juce::String&) override { return true; }
    bool fromXml (const juce::String&, int) override { return true; }

    void parameterChanged (int, juce::Value&) override {}

    /** Writes the element piece by piece into sink (the cache writer streams it to disk). */
    void writeXml (CLibraryXmlSink& sink, juce::ThreadWithProgressWindow* window);

    juce::String getName() const { return Name; }
    void setName (juce::String name) { Name = std::move (name); }
    juce::String getArtistId() const { return ArtistId; }
    juce::String getTidalETag1() const { return m_tidalETag1; }
    void setTidalETag1 (juce::String tag) { m_tidalETag1 = std::move (tag); }
    juce::String getTidalETag2() const { return m_tidalETag2; }
    juce::String getTidalUuid() const { return m_tidalUuid; }
    void setTidalUuid (juce::String id) { m_tidalUuid = std::move (id); }
    juce::String getTidalPath() const { return m_tidalPath; }
    juce::String getSearchTerm() const { return SearchTerm; }
    VLXPlaylistManager* getManager() const { return m_manager; }

    /** The "Selected Playlist" value, -1 when there is no parameter set. */
    int getSelectedItem() const;
    void setSelectedItem (int index);

    void clearCollections();
    /** While the program quits the last list is only unhooked, not deleted: a player that
        still refers to it keeps a valid list to the end. */
    void clearTrackLists();
    void clearTracks();
    void clear();

    // Finders: level first; the node itself is never a candidate; loose tracks are not searched.
    VLXPlaylistCollection* findCollectionByPlaylistId (int kind) const;
    VLXPlaylistCollection* findCollectionById (const juce::String& id) const;
    VLXPlaylistCollection* findCollectionByName (const juce::String& name) const;
    bool findParentOfCollection (const VLXPlaylistCollection* node, VLXPlaylistCollection*& parent, int& index) const;
    CTrackList* findTrackListByPlaylistId (int kind) const;
    CTrackList* findTrackListByName (const juce::String& name) const;
    CTrackList* findTrackListById (const juce::String& id) const;
    CTrackList* findTrackListOfTrack (const juce::String& trackUuid) const;
    CTrack* findTrackById (const juce::String& uuidText) const;
    bool findParentOfTrackList (const CTrackList* list, VLXPlaylistCollection*& parent, int& index) const;
    VLXPlaylistCollection* findParentCollection (const VLXPlaylistCollection* node) const;
    bool findTrackListIndexOfTrack (const CTrack* track, VLXPlaylistCollection*& parent, int& listIndex) const;

    /** The structural edits below change lists of this subtree; each one that removes, renames or
        adds a list raises the manager's change stamp of the local lists (with the tree lock held,
        as every tree change). */
    bool removeItem (CPlaylistItem* item);
    bool renameItem (CPlaylistItem* item, const juce::String& name);
    bool addChildCollection (VLXPlaylistCollection* parent, const juce::String& name, int position);
    CTrackList* addTrackList (VLXPlaylistCollection* parent, const juce::String& name, int position);
    CTrackList* addTrackListFromXml (VLXPlaylistCollection* parent, const juce::String& name,
                                     const juce::String& listXml, int position);
    juce::String dumpTree() const;

    /** Clears this node, then copies other's fields and its whole subtree (deep copies; the
        uuids are kept). False, node left empty, for a null other. */
    bool copyFrom (const VLXPlaylistCollection* other);

    /** Counters of what a read appended; the cache reader uses them to rebuild m_scannerOffset. */
    void rebuildScannerOffset();

    juce::String Name;
    VLXPlaylistManager* m_manager = nullptr;
    std::vector<VLXPlaylistCollection*> m_collections;
    std::vector<CTrackList*> m_trackLists;
    std::vector<CTrack*> m_tracks;
    juce::String ArtistId;
    int m_totalNumberOfItems = 0;
    int m_lastNumberOfItems = 0;
    int m_scannerOffset = 0;
    juce::String m_tidalETag1;
    juce::String m_tidalETag2;
    juce::String m_tidalUuid;
    juce::String m_tidalPath;
    juce::String SearchTerm;
    bool m_hasItems = true;

private:
    template <typename Node> bool insertAt (std::vector<Node*>& list, Node* item, int position);
    void noteListsChanged();
};

/** The lock of the tree the node belongs to (its manager's tree lock; a lock of its own outside a
    manager). The tree's readers hold it while they find, read or copy nodes, so whatever frees a
    node of the tree (a reload clearing it) holds it too, before the node's own lock. */
CRankedLock& treeLockOf (const VLXPlaylistCollection& node);
/** The tree lock for a track list: that of the program's library (the first manager made that
    still lives), or one of its own when there is none. A list has no link to its manager. */
CRankedLock& treeLockOf (const CTrackList& list);
/** The manager makes itself (on) the owner of the lists' tree lock, or stops being it (off). */
void registerTreeOwner (VLXPlaylistManager* manager, bool on);

/** Held by a worker while it files results into (or clears) a node or a list of the tree: the
    tree's lock, then the item's own, in that order. The cache savers and the bridge walk the
    same vectors under the tree lock, so an item's own lock alone would not keep them out. */
class ScopedFilingLock
{
public:
    explicit ScopedFilingLock (const VLXPlaylistCollection& node) : m_tree (treeLockOf (node)), m_item (node.m_lock) {}
    explicit ScopedFilingLock (const CTrackList& list) : m_tree (treeLockOf (list)), m_item (list.m_lock) {}

private:
    const CRankedLock::ScopedLockType m_tree;
    const juce::ScopedLock m_item;
};

/** The lock that serialises the manager's catalogue page loaders (one of its own outside a
    manager). A run that frees or refills catalogue nodes a page loader may be filling holds it. */
CRankedLock& pageLoaderLockOf (const VLXPlaylistCollection& node);
/** Clear a node (under its tree's lock and its own) or a list (under its own lock); 0 always. */
int clearCollection (VLXPlaylistCollection* node);
int clearTracklist (CTrackList* list);
