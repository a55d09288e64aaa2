/*
 * Keeps a tree of library nodes in which each node owns its child nodes, track lists and loose
 * tracks through raw pointers, so taking an item out of a vector and deleting it belong together.
 * Searches, edits, copies and saving walk the tree by recursion, and results come back as pointers
 * that the tree still owns. Edits that add, remove or rename a list go through noteListsChanged,
 * which passes the news to the manager. The searches and edits hold no lock of their own;
 * treeLockOf and pageLoaderLockOf give the lock that belongs to a node or list. Saving streams the
 * tree into a CLibraryXmlSink, and reading it back is handed to readCollectionXml.
 */
#include "library/VLXPlaylistCollection.h"

#include "core/CCoreServices.h"
#include "core/CParamSet.h"
#include "core/CParamValue.h"
#include "core/DebugTrace.h"
#include "core/NotifyTables.h"
#include "core/ParamDescriptor.h"
#include "library/LibraryXml.h"
#include "library/VLXPlaylistManager.h"

VLXPlaylistCollection::VLXPlaylistCollection (VLXPlaylistManager* manager) : m_manager (manager)
{
    createParameters();
}

VLXPlaylistCollection::~VLXPlaylistCollection()
{
    // The parameter set was built with this node as its listener, so it goes while the node is
    // still whole. From here on getSelectedItem would answer -1 and setSelectedItem would do
    // nothing, because both test m_params first.
    m_params.reset();
    clear();
}

CMirelError VLXPlaylistCollection::createParameters()
{
    // The set is created empty and then filled from the notify table. Calling this again replaces
    // the old set, and with it the selected index.
    m_params = std::make_unique<CParamSet> (static_cast<CParamSetListener*> (this));
    buildParamSetPlain (*m_params, kPlaylistNotifyTable);
    return CMirelError (0);
}

// The selection lives in parameter 0, not in a plain field. The value is cut to an int, and -1
// stands for no parameter set or no such parameter.
int VLXPlaylistCollection::getSelectedItem() const
{
    if (m_params != nullptr)
        if (auto* value = m_params->getParam (0))
            return (int) value->getValue();
    return -1;
}

void VLXPlaylistCollection::setSelectedItem (int index)
{
    if (m_params != nullptr)
        if (auto* value = m_params->getParam (0))
            value->setValue (index);
}

//==============================================================================
namespace
{
// Deletes the items last first, each taken out of the vector before it goes.
template <typename Item> void deleteLastFirst (std::vector<Item*>& items)
{
    // The vector is asked again on each round, and the pointer leaves it before the delete. A
    // destructor that looks back at this node therefore never meets a pointer to an item that is
    // already gone.
    while (! items.empty())
    {
        auto* last = items.back();
        items.pop_back();
        delete last;
    }
}
} // namespace

void VLXPlaylistCollection::clearCollections()
{
    deleteLastFirst (m_collections);
}

// Works like deleteLastFirst except while the program is quitting. With lists L0, L1 and L2, L2
// and L1 are then deleted, while L0 is taken out of the vector but not deleted. The vector ends up
// empty in both cases.
void VLXPlaylistCollection::clearTrackLists()
{
    while (! m_trackLists.empty())
    {
        auto* last = m_trackLists.back();
        m_trackLists.pop_back();
        // The test comes after pop_back, so an empty vector here means that last is the final list
        // of this node.
        if (m_trackLists.empty() && CCoreServices::isQuitting())
            break; // left alive on purpose: see the header
        delete last;
    }
}

void VLXPlaylistCollection::clearTracks()
{
    deleteLastFirst (m_tracks);
}

// Empties the three vectors only; the name, identifiers and other fields keep their values.
// Deleting a child node runs its destructor, which clears its own subtree in the same way.
void VLXPlaylistCollection::clear()
{
    clearCollections();
    clearTrackLists();
    clearTracks();
}

namespace
{
// The manager whose tree lock guards track lists (a list has no link to its manager).
std::atomic<VLXPlaylistManager*> gTreeOwner{ nullptr };
} // namespace

// Only one manager can be registered at a time, and the first one stays. If A registers and then
// B, the call for B changes nothing; switching B off later changes nothing either, because the
// exchange succeeds only for the manager that is stored.
void registerTreeOwner (VLXPlaylistManager* manager, bool on)
{
    if (on)
    {
        VLXPlaylistManager* none = nullptr;
        gTreeOwner.compare_exchange_strong (none, manager);
    }
    else
        gTreeOwner.compare_exchange_strong (manager, nullptr);
}

CRankedLock& treeLockOf (const CTrackList&)
{
    // One fallback lock shared by every list that asks while no manager is registered, so the
    // caller always gets a lock to hold. Being static, it outlives the returned reference's use by
    // any caller.
    static CRankedLock outsideTheTree{ LockRank::kLibraryTree, "list outside a library tree" };
    auto* manager = gTreeOwner.load();
    return manager != nullptr ? manager->getTreeLock() : outsideTheTree;
}

// Unlike a list, a node knows its manager, so this does not depend on registerTreeOwner. Nodes
// without a manager share one fallback lock, which is a different object from the fallback for
// lists.
CRankedLock& treeLockOf (const VLXPlaylistCollection& node)
{
    static CRankedLock outsideTheTree{ LockRank::kLibraryTree, "node outside a library tree" };
    auto* manager = node.getManager();
    return manager != nullptr ? manager->getTreeLock() : outsideTheTree;
}

// Chosen the same way as the tree lock, but with its own rank, so the two locks stay distinct for
// nodes without a manager too.
CRankedLock& pageLoaderLockOf (const VLXPlaylistCollection& node)
{
    static CRankedLock outsideTheTree{ LockRank::kLibraryPageLoader, "page loader outside a library" };
    auto* manager = node.getManager();
    return manager != nullptr ? manager->getPageLoaderLock() : outsideTheTree;
}

int clearCollection (VLXPlaylistCollection* node)
{
    debugTrace ("ENTER clearCollection");
    if (node != nullptr)
    {
        // The tree lock is taken first and the node's own lock inside it. Code that took these two
        // in the opposite order could deadlock with this function. Both are released at the end of
        // the block, before the exit trace.
        const CRankedLock::ScopedLockType tree (treeLockOf (*node));
        const juce::ScopedLock sl (node->m_lock);
        node->clear();
    }
    debugTrace ("EXIT clearCollection");
    return 0;
}

int clearTracklist (CTrackList* list)
{
    debugTrace ("ENTER clearTracklist");
    if (list != nullptr)
    {
        // The lock is tied to the list and held for the whole clear. A null list is accepted and
        // simply skipped, and the result is 0 either way.
        const ScopedFilingLock sl (*list);
        list->clear();
    }
    debugTrace ("EXIT clearTracklist");
    return 0;
}

//==============================================================================
namespace
{
// Level first over child nodes: the direct children in order, then each child's subtree.
template <typename Match>
VLXPlaylistCollection* findChildLevelFirst (const VLXPlaylistCollection& node, const Match& match)
{
    // With children A and B, where A holds A1 and B holds B1, the order is A, B, A1, B1. It is not
    // level by level over the whole tree: a child of A1 would still come before B1. The starting
    // node itself is never tested, so a search from the root cannot return the root.
    for (auto* child : node.m_collections)
        if (match (*child))
            return child;
    for (auto* child : node.m_collections)
        if (auto* found = findChildLevelFirst (*child, match))
            return found;
    return nullptr;
}

// Own lists first, then each child node in order.
template <typename Match> CTrackList* findListOwnFirst (const VLXPlaylistCollection& node, const Match& match)
{
    // A list directly in this node wins over an equal match deeper down. After that the first
    // child's whole subtree is searched before the second child is looked at.
    for (auto* list : node.m_trackLists)
        if (match (*list))
            return list;
    for (auto* child : node.m_collections)
        if (auto* found = findListOwnFirst (*child, match))
            return found;
    return nullptr;
}

// The node whose children (its child nodes or its lists, as member says) hold item, and where.
template <typename Item>
bool findParentIn (const VLXPlaylistCollection& node, const Item* item,
                   std::vector<Item*> VLXPlaylistCollection::*member, VLXPlaylistCollection*& parent, int& index)
{
    // The member pointer selects which vector is compared, while the descent always goes through
    // the child nodes. Items are matched by address, not by content.
    const auto& items = node.*member;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == item)
        {
            // The search is const but callers need a parent they can change, so the const is cast
            // away. parent and index are written only on a match and keep the caller's values when
            // the result is false.
            parent = const_cast<VLXPlaylistCollection*> (&node);
            index = (int) i;
            return true;
        }
    for (auto* child : node.m_collections)
        if (findParentIn (*child, item, member, parent, index))
            return true;
    return false;
}
} // namespace

VLXPlaylistCollection* VLXPlaylistCollection::findCollectionByPlaylistId (int kind) const
{
    return findChildLevelFirst (*this, [kind] (const VLXPlaylistCollection& c) { return c.m_playlistId == kind; });
}

VLXPlaylistCollection* VLXPlaylistCollection::findCollectionById (const juce::String& id) const
{
    // One text is compared with three kinds of identifier, and the first node in search order that
    // matches any of them is returned, not the best match.
    return findChildLevelFirst (*this, [&id] (const VLXPlaylistCollection& c)
                                { return id == c.m_uuid.toString() || id == c.ArtistId || id == c.m_tidalUuid; });
}

VLXPlaylistCollection* VLXPlaylistCollection::findCollectionByName (const juce::String& name) const
{
    return findChildLevelFirst (*this, [&name] (const VLXPlaylistCollection& c) { return c.Name == name; });
}

bool VLXPlaylistCollection::findParentOfCollection (const VLXPlaylistCollection* node, VLXPlaylistCollection*& parent,
                                                    int& index) const
{
    return findParentIn (*this, node, &VLXPlaylistCollection::m_collections, parent, index);
}

// Returns null both for a node outside this subtree and for this node itself, because only
// children are compared.
VLXPlaylistCollection* VLXPlaylistCollection::findParentCollection (const VLXPlaylistCollection* node) const
{
    VLXPlaylistCollection* parent = nullptr;
    int index = 0;
    return findParentOfCollection (node, parent, index) ? parent : nullptr;
}

CTrackList* VLXPlaylistCollection::findTrackListByPlaylistId (int kind) const
{
    return findListOwnFirst (*this, [kind] (const CTrackList& l) { return l.m_playlistId == kind; });
}

CTrackList* VLXPlaylistCollection::findTrackListByName (const juce::String& name) const
{
    return findListOwnFirst (*this, [&name] (const CTrackList& l) { return l.Name == name; });
}

CTrackList* VLXPlaylistCollection::findTrackListById (const juce::String& id) const
{
    return findListOwnFirst (*this,
                             [&id] (const CTrackList& l) {
                                 return id == l.m_uuid.toString() || id == l.TidalAlbumId || id == l.TidalPlaylistUuid;
                             });
}

// Compares texts, so trackUuid has to be written exactly as toString writes it. findTrackById
// parses its text into a Uuid first and compares the values instead.
CTrackList* VLXPlaylistCollection::findTrackListOfTrack (const juce::String& trackUuid) const
{
    return findListOwnFirst (*this,
                             [&trackUuid] (const CTrackList& l)
                             {
                                 for (auto& track : l.m_tracks)
                                     if (track->m_uuid.toString() == trackUuid)
                                         return true;
                                 return false;
                             });
}

CTrack* VLXPlaylistCollection::findTrackById (const juce::String& uuidText) const
{
    const juce::Uuid wanted (uuidText);
    CTrack* found = nullptr;
    // The list search is used only for its order and its early stop. The list it returns is
    // ignored, and the track leaves through the captured found, which stays null when nothing
    // matches.
    findListOwnFirst (*this,
                      [&] (const CTrackList& l)
                      {
                          for (auto& track : l.m_tracks)
                              if (track->m_uuid == wanted)
                              {
                                  found = track.get();
                                  return true;
                              }
                          return false;
                      });
    return found;
}

bool VLXPlaylistCollection::findParentOfTrackList (const CTrackList* list, VLXPlaylistCollection*& parent,
                                                   int& index) const
{
    return findParentIn (*this, list, &VLXPlaylistCollection::m_trackLists, parent, index);
}

bool VLXPlaylistCollection::findTrackListIndexOfTrack (const CTrack* track, VLXPlaylistCollection*& parent,
                                                       int& listIndex) const
{
    bool found = false;
    // The break leaves only the inner loop, so the remaining lists are still walked. If lists 0
    // and 2 both held this track, listIndex would be 2. Lists of this node still win over those in
    // child nodes, which are searched only when found is false.
    for (size_t i = 0; i < m_trackLists.size(); ++i)
        for (auto& t : m_trackLists[i]->m_tracks)
            if (t.get() == track)
            {
                parent = const_cast<VLXPlaylistCollection*> (this);
                listIndex = (int) i;
                found = true;
                break;
            }
    if (found)
        return true;
    for (auto* child : m_collections)
        if (child->findTrackListIndexOfTrack (track, parent, listIndex))
            return true;
    return false;
}

//==============================================================================
bool VLXPlaylistCollection::removeItem (CPlaylistItem* item)
{
    // Each child is compared and then searched to the bottom before the next one, and this node's
    // own lists and tracks come last. The node the call starts from is never compared, so it
    // cannot remove itself. After a true result the item has been deleted and the caller's pointer
    // must not be used.
    for (size_t i = 0; i < m_collections.size(); ++i)
    {
        auto* child = m_collections[i];
        // The cast to the common base makes both sides the same pointer type, so the comparison is
        // about the same object even if the base does not sit at its start.
        if (static_cast<CPlaylistItem*> (child) == item)
        {
            // The entry is erased before the delete, and the function returns at once, since the
            // erase has shifted the positions behind i.
            m_collections.erase (m_collections.begin() + (long) i);
            delete child;
            noteListsChanged(); // its lists went with it
            return true;
        }
        if (child->removeItem (item))
            return true;
    }
    for (size_t i = 0; i < m_trackLists.size(); ++i)
        if (static_cast<CPlaylistItem*> (m_trackLists[i]) == item)
        {
            auto* list = m_trackLists[i];
            m_trackLists.erase (m_trackLists.begin() + (long) i);
            delete list;
            noteListsChanged();
            return true;
        }
    for (size_t i = 0; i < m_tracks.size(); ++i)
        if (static_cast<CPlaylistItem*> (m_tracks[i]) == item)
        {
            auto* track = m_tracks[i];
            m_tracks.erase (m_tracks.begin() + (long) i);
            delete track;
            return true;
        }
    return false;
}

// Covers this node, the nodes below it and their lists. A loose track is not looked for, so it
// gives false. Only the renaming of a list is reported to the manager.
bool VLXPlaylistCollection::renameItem (CPlaylistItem* item, const juce::String& name)
{
    if (item == static_cast<CPlaylistItem*> (this))
    {
        Name = name;
        return true;
    }
    for (auto* child : m_collections)
        if (child->renameItem (item, name))
            return true;
    for (auto* list : m_trackLists)
        if (static_cast<CPlaylistItem*> (list) == item)
        {
            list->Name = name;
            noteListsChanged();
            return true;
        }
    return false;
}

void VLXPlaylistCollection::noteListsChanged()
{
    // Whatever a reader sorted of the local lists no longer holds (any list may be one of them).
    if (m_manager != nullptr)
        m_manager->noteLocalListsChanged();
}

template <typename Node> bool VLXPlaylistCollection::insertAt (std::vector<Node*>& list, Node* item, int position)
{
    // For a vector of three items, -1 and 3 both append, 0 puts the item in front, and 4 is
    // refused with the vector unchanged. On false the item still belongs to the caller.
    if (position < 0)
        list.push_back (item);
    else if ((size_t) position <= list.size())
        list.insert (list.begin() + position, item);
    else
        return false;
    return true;
}

bool VLXPlaylistCollection::addChildCollection (VLXPlaylistCollection* parent, const juce::String& name, int position)
{
    // The parent can be this node or one of its direct children. For a child the call is repeated
    // on that child, where parent equals this and the first branch does the work. A node further
    // down is not found and gives false.
    if (parent == this)
    {
        // The unique_ptr owns the new node until the insert has succeeded, so a refused position
        // frees it. release hands it to the vector only afterwards.
        auto child = std::make_unique<VLXPlaylistCollection> (m_manager);
        child->Name = name;
        if (! insertAt (m_collections, child.get(), position))
            return false;
        child.release();
        return true;
    }
    for (auto* child : m_collections)
        if (child == parent)
            return child->addChildCollection (parent, name, position);
    return false;
}

// Follows the same parent and position rules as addChildCollection. The pointer returned is for
// use only: the list already belongs to the node's vector. Null means that nothing was added.
CTrackList* VLXPlaylistCollection::addTrackList (VLXPlaylistCollection* parent, const juce::String& name, int position)
{
    if (parent == this)
    {
        auto list = std::make_unique<CTrackList>();
        list->Name = name;
        if (! insertAt (m_trackLists, list.get(), position))
            return nullptr;
        noteListsChanged();
        return list.release();
    }
    for (auto* child : m_collections)
        if (child == parent)
            return child->addTrackList (parent, name, position);
    return nullptr;
}

CTrackList* VLXPlaylistCollection::addTrackListFromXml (VLXPlaylistCollection* parent, const juce::String& name,
                                                        const juce::String& listXml, int position)
{
    if (parent == this)
    {
        auto list = std::make_unique<CTrackList>();
        list->fromXmlWithLimit (listXml, -1, nullptr);
        // Set after the read, so the name passed in wins over any name the XML brought along.
        list->Name = name;
        // The position is checked only after the XML has been read. If it is refused, the list
        // just read is freed again and the manager hears nothing.
        if (! insertAt (m_trackLists, list.get(), position))
            return nullptr;
        noteListsChanged();
        return list.release();
    }
    for (auto* child : m_collections)
        if (child == parent)
            return child->addTrackListFromXml (parent, name, listXml, position);
    return nullptr;
}

juce::String VLXPlaylistCollection::dumpTree() const
{
    juce::String out = Name;
    if (! m_trackLists.empty())
    {
        out << "\n\tPlaylist \n";
        for (auto* list : m_trackLists)
            out << "\t\t" << list->Name << "\n";
    }
    if (! m_tracks.empty())
        out << "\ttracks = " << (int) m_tracks.size() << "\n";
    // The tab goes only before the first line of the child's text; the later lines of a nested
    // dump get no further indent.
    for (auto* child : m_collections)
        out << "\t" << child->dumpTree() << "\n";
    return out;
}

//==============================================================================
bool VLXPlaylistCollection::copyFrom (const VLXPlaylistCollection* other)
{
    // Runs before other is tested, so a null source still empties this node, although its fields
    // stay as they were. For the same reason other must not be this node or lie inside it, since
    // the source would be deleted before it is read.
    clear();
    if (other == nullptr)
        return false;

    m_playlistId = other->m_playlistId;
    m_parent = other->m_parent;
    m_selectedChild = other->m_selectedChild;
    // The values are copied into the existing set, which keeps this node as its listener.
    if (other->m_params != nullptr && m_params != nullptr)
        m_params->copyFrom (other->m_params.get());
    Description = other->Description;
    Name = other->Name;
    ArtistId = other->ArtistId;
    m_localImageFile = other->m_localImageFile;
    m_localThumbImageFile = other->m_localThumbImageFile;
    m_totalNumberOfItems = other->m_totalNumberOfItems;
    m_lastNumberOfItems = other->m_lastNumberOfItems;
    m_scannerOffset = other->m_scannerOffset;
    m_tidalETag1 = other->m_tidalETag1;
    m_tidalETag2 = other->m_tidalETag2;
    m_tidalUuid = other->m_tidalUuid;
    m_tidalPath = other->m_tidalPath;
    SearchTerm = other->SearchTerm;
    m_hasItems = other->m_hasItems;
    m_uuid = other->m_uuid;
    m_artworkUrl = other->m_artworkUrl;

    for (auto* child : other->m_collections)
    {
        // The copied child gets the manager of this node, not that of the source. Its locks and
        // its change notes therefore follow the tree that the copy belongs to.
        auto copy = std::make_unique<VLXPlaylistCollection> (m_manager);
        copy->copyFrom (child);
        m_collections.push_back (copy.release());
    }
    for (auto* list : other->m_trackLists)
    {
        // Copies of a node are private or search copies, made and freed on request threads.
        auto copy = std::make_unique<CTrackList> (CTrackList::Notifications::off);
        // A list that does not copy is freed by its unique_ptr and left out, as are tracks below.
        // The result is still true, so the copy can hold fewer items than the source.
        if (copy->copyFrom (list, false, -1))
            m_trackLists.push_back (copy.release());
    }
    for (auto* track : other->m_tracks)
    {
        auto copy = std::make_unique<CTrack>();
        if (copy->copyFrom (track))
            m_tracks.push_back (copy.release());
    }
    return true;
}

// Tracks take precedence over lists, and lists over child nodes. With no tracks, 12 lists and 3
// child nodes the offset becomes 12. A node with none of them keeps its old offset.
void VLXPlaylistCollection::rebuildScannerOffset()
{
    if (! m_tracks.empty())
        m_scannerOffset = (int) m_tracks.size();
    else if (! m_trackLists.empty())
        m_scannerOffset = (int) m_trackLists.size();
    else if (! m_collections.empty())
        m_scannerOffset = (int) m_collections.size();
}

//==============================================================================
bool VLXPlaylistCollection::toXml (juce::String& out, juce::ThreadWithProgressWindow* window)
{
    // The whole subtree is first collected as UTF-8 and then converted, so the text is held twice
    // for a moment. The previous content of out is replaced.
    CLibraryStringSink sink;
    writeXml (sink, window);
    out = sink.toString();
    return true;
}

// The order in the output is fields, child nodes, lists, then tracks. Each child writes a complete
// element of its own inside this one, using the same sink.
void VLXPlaylistCollection::writeXml (CLibraryXmlSink& sink, juce::ThreadWithProgressWindow* window)
{
    sink.append ("<MirelPlaylistCollection>");
    // Every value is escaped, identifiers and entity tags included: they come from outside.
    sink.append ("<m_uuid>");
    sink.append (m_uuid.toString());
    sink.append ("</m_uuid>");
    sink.appendElement ("Name", Name);
    sink.appendElement ("ArtistId", ArtistId);
    sink.appendElement ("m_localImageFile", m_localImageFile);
    sink.appendElement ("m_localThumbImageFile", m_localThumbImageFile);
    sink.appendElement ("m_playlistId", (juce::int64) m_playlistId);
    sink.appendElement ("m_tidalETag1", m_tidalETag1);
    sink.appendElement ("m_tidalETag2", m_tidalETag2);
    sink.appendElement ("m_tidalUuid", m_tidalUuid);
    sink.append (m_available ? "<m_available>1</m_available>" : "<m_available>0</m_available>");
    sink.appendElement ("m_libraryLocation", (juce::int64) m_libraryLocation);
    sink.appendElement ("m_tidalPath", m_tidalPath);
    sink.appendElement ("SearchTerm", SearchTerm);
    sink.appendElement ("Description", Description);
    sink.appendElement ("m_totalNumberOfItems", (juce::int64) m_totalNumberOfItems);
    sink.appendElement ("m_lastNumberOfItems", (juce::int64) m_lastNumberOfItems);
    sink.appendElement ("m_scannerOffset", (juce::int64) m_scannerOffset);
    // A node without a parameter set writes 0 here, not the -1 that getSelectedItem would give.
    sink.appendElement ("m_selectedItem", (juce::int64) (m_params != nullptr ? getSelectedItem() : 0));
    sink.appendElement ("m_artworkUrl", m_artworkUrl);

    juce::String ignored;
    // Progress as it stood when this node began. The messages below count from this value, and the
    // node's name decides which of them are shown.
    const int p0 = m_manager != nullptr ? (int) m_manager->getProgress (ignored) : 0;
    if (m_manager != nullptr)
    {
        if (Name == "Local Artists")
            m_manager->setStatus (true, p0, "Saving Artists...");
        else if (Name == "Local Albums")
            m_manager->setStatus (true, p0, "Saving Albums...");
    }

    const auto n = m_collections.size();
    for (size_t i = 0; i < n; ++i)
    {
        // A fraction of this node's own children: with three of them it shows 0, then about 0.33,
        // then about 0.67. A nested node writes to the same window, so the value can jump back.
        if (window != nullptr)
            window->setProgress ((double) i / (double) n);
        if (m_manager != nullptr)
        {
            if (Name == "Local Artists")
                m_manager->setStatus (true, p0, "Saving Artists...");
            else if (Name == "Local Albums")
                m_manager->setStatus (true, p0 + 5, "Saving Albums...");
            if (Name == "Tidal")
                m_manager->setStatus (true, p0 + 5, "Saving TIDAL...");
        }
        m_collections[i]->writeXml (sink, window);
    }

    int p = p0;
    for (auto* list : m_trackLists)
    {
        if (window != nullptr)
            window->setProgress (p + 1);
        if (m_manager != nullptr)
        {
            m_manager->setStatus (true, p + 1, list->Name == "Local Tracks" ? "Saving Tracks" : "Saving Albums");
            // Read back from the manager instead of being counted here, so the next list goes on
            // from what the manager reports. Without a manager p stays at 0.
            p = (int) m_manager->getProgress (ignored);
        }
        writeTrackListXml (*list, sink);
    }

    const auto m = m_tracks.size();
    juce::String trackText;
    for (size_t i = 0; i < m; ++i)
    {
        if (window != nullptr)
            window->setProgress ((double) i / (double) m);
        // The same string serves all tracks and is emptied each time, so no text of the previous
        // track can end up in the next element.
        trackText.clear();
        m_tracks[i]->toXml (trackText);
        sink.append ("<MirelTrack>");
        sink.append (trackText);
        sink.append ("</MirelTrack>");
    }
    sink.append ("</MirelPlaylistCollection>");
    // Keeps the last progress value and blanks the message. In a nested node this happens before
    // the parent goes on with its next child.
    if (m_manager != nullptr)
        m_manager->setStatus (true, p, "");
}

bool VLXPlaylistCollection::fromXml (const juce::String& text, int limit, juce::Thread* thread)
{
    // Happens before the text is looked at, so the loose tracks are gone even when the root
    // element is wrong and the result is false.
    clearTracks();
    // The reader does not copy the text but keeps a pointer into it, so this string has to live
    // until readCollectionXml has returned.
    const auto utf8 = text.toStdString();
    CLibraryXmlReader reader (utf8.data(), utf8.size());
    // readCollectionXml expects that the start event of the element has just been read, and this
    // call consumes it. Any other first event or name ends the read here.
    if (reader.next() != CLibraryXmlReader::Event::start || reader.getName() != "MirelPlaylistCollection")
        return false;
    // The report lives only for this call. Its error text and its count of dropped elements do not
    // reach the caller, who gets just the bool.
    CLibraryReadReport report;
    return readCollectionXml (reader, *this, limit, thread, report);
}
