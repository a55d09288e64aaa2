/*
 * Answers the remote bridge's library requests from a VLXPlaylistManager. Lookups and listings run
 * inside withTree or snapshot and hand out copies, so an answer can be built after the tree's lock
 * is released; localNode and localTracks give raw pointers for use under that lock. Artist
 * pictures are noted under the lock and turned into paths after it. Catalogue loads run without
 * the lock and their end is posted to the message thread. Edits are passed on to the manager, some
 * after a check of the id, while adding a playlist or removing one of its tracks changes the tree
 * here and then marks the playlists as changed.
 */
#include "remote/RemotePlaylistLibrary.h"

#include "remote/RemoteParams.h"

#include "library/VLXPlaylistManager.h"

#include <map>

namespace
{
// The "save" answer waits this long for the write.
constexpr int kSaveAnswerWaitMs = 20000;

// Takes over a raw pointer that the caller must free: the last shared_ptr deletes it. Call it once
// for a pointer, as two calls would make two separate counts and delete the object twice, and not
// for a pointer that still belongs to the library's tree.
template <typename T> std::shared_ptr<T> owned (T* copy)
{
    return std::shared_ptr<T> (copy);
}

using ListSearch = bool (VLXPlaylistManager::*) (const juce::String&, std::vector<CTrackList*>&);

/** The lists of a local search (copied under the tree's lock: the library may drop them at its
    next change) and then those of the catalogue favourites (copies the caller owns). */
void searchLists (VLXPlaylistManager& manager, const juce::String& term,
                  std::vector<std::shared_ptr<CTrackList>>& found, ListSearch local, ListSearch favourites)
{
    // found is appended to, so local hits stand before the favourites. Nothing removes duplicates:
    // a list that both searches return appears twice. A search that answers false adds nothing.
    manager.withTree (
        [&]
        {
            std::vector<CTrackList*> results;
            if ((manager.*local) (term, results))
                for (auto* list : results)
                {
                    found.push_back (std::make_shared<CTrackList>());
                    found.back()->copyFrom (list, false, -1);
                }
        });
    // The favourites are asked for after the lock is given back. Their results belong to the
    // caller, so no change of the tree can drop them and they need wrapping but no second copy.
    std::vector<CTrackList*> mine;
    if ((manager.*favourites) (term, mine))
        for (auto* copy : mine)
            found.push_back (owned (copy));
}
} // namespace

// Hands out the manager's own set, not a copy. Its entries 0 and 1 are the ones reportLoadEnded
// writes.
CParamSet* RemotePlaylistLibrary::getNotifyParams()
{
    return m_manager.getParams();
}

// The lookup goes to snapshot as a lambda instead of being made beforehand, so the raw pointer it
// finds stays out of this method and the caller receives a shared_ptr.
std::shared_ptr<CTrackList> RemotePlaylistLibrary::findTrackListById (const juce::String& id)
{
    return m_manager.snapshot ([&] { return m_manager.findTrackListById (id); });
}

std::shared_ptr<CTrackList> RemotePlaylistLibrary::findTrackListOfTrack (const juce::String& trackUuid)
{
    return m_manager.snapshot ([&] { return m_manager.findTrackListOfTrack (trackUuid); });
}

std::shared_ptr<CTrack> RemotePlaylistLibrary::findTrackById (const juce::String& id)
{
    return m_manager.withTree (
        [&]() -> std::shared_ptr<CTrack>
        {
            auto* track = m_manager.findTrackById (id);
            // The copy is made while the lock is still held, because the found track stays the
            // library's. An unknown id gives a null pointer.
            return track != nullptr ? std::shared_ptr<CTrack> (CTrack::createCopy (track)) : nullptr;
        });
}

// Works in two ways. With artwork given, it only notes what is needed to find the picture and
// leaves artworkPath for resolveArtwork to fill once the lock is released. With a null artwork it
// looks the path up at once, as searchArtists does for the favourites it owns.
RemoteArtistNode RemotePlaylistLibrary::artistNode (VLXPlaylistCollection& artist,
                                                    VLXPlaylistManager::CollectionArtwork* artwork)
{
    // Called with the tree lock held: the albums are copied, never handed over.
    RemoteArtistNode node;
    node.uuid = artist.m_uuid;
    node.name = artist.getName();
    node.description = artist.getDescription();
    if (artwork != nullptr)
        *artwork = m_manager.collectionArtworkOf (artist, true);
    else
        node.artworkPath = m_manager.getCollectionArtworkPath (&artist, true);
    // The copies live in a shared vector while node.albums holds plain pointers to them, so that a
    // node can be copied or moved without copying its albums.
    auto albums = std::make_shared<std::vector<std::shared_ptr<CTrackList>>>();
    for (auto* album : artist.m_trackLists)
    {
        albums->push_back (VLXPlaylistManager::pageCopyOf (*album));
        node.albums.push_back (albums->back().get());
    }
    // Keeps the copies alive as long as the node or a copy of it exists. Without it the vector
    // would be destroyed at the return and node.albums would point at deleted lists.
    node.owner = albums;
    node.childCollections = (int) artist.m_collections.size();
    node.location = artist.m_libraryLocation;
    node.available = artist.m_available;
    return node;
}

// Gives copies of the artist's albums and the value of the artist's parameter 0 as
// selectedPlaylist, or -1 when there is no such parameter. For an unknown id the answer is false
// and both outputs stay as they were.
bool RemotePlaylistLibrary::findArtist (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& albums,
                                        int& selectedPlaylist)
{
    return m_manager.withTree (
        [&]
        {
            auto* artist = m_manager.findCollectionById (id);
            if (artist == nullptr)
                return false;
            albums.clear();
            for (auto* album : artist->m_trackLists)
                albums.push_back (VLXPlaylistManager::snapshotOf (*album));
            auto* selected = artist->m_params != nullptr ? artist->m_params->getParam (0) : nullptr;
            selectedPlaylist = selected != nullptr ? (int) selected->getValue() : -1;
            return true;
        });
}

// artwork[i] belongs to nodes[from + i], so callers must add both in step. With 4 nodes already
// present, from = 4 and 2 pictures, nodes 4 and 5 are filled and the first 4 are left alone. The
// loop ends at the shorter of the two.
void RemotePlaylistLibrary::resolveArtwork (std::vector<RemoteArtistNode>& nodes,
                                            const std::vector<VLXPlaylistManager::CollectionArtwork>& artwork,
                                            size_t from)
{
    // Files are looked at without the tree lock, which every library request takes.
    for (size_t i = 0; i < artwork.size() && from + i < nodes.size(); ++i)
        nodes[from + i].artworkPath = m_manager.resolveCollectionArtwork (artwork[i]);
}

bool RemotePlaylistLibrary::findArtistNode (const juce::String& id, RemoteArtistNode& node)
{
    // Vectors of one element, because resolveArtwork works on vectors. They get their size here,
    // so the address of artwork[0] given to artistNode stays valid.
    std::vector<VLXPlaylistManager::CollectionArtwork> artwork (1);
    std::vector<RemoteArtistNode> found (1);
    const bool known = m_manager.withTree (
        [&]
        {
            auto* artist = m_manager.findCollectionById (id);
            if (artist == nullptr)
                return false;
            found[0] = artistNode (*artist, &artwork[0]);
            return true;
        });
    if (! known)
        return false;
    resolveArtwork (found, artwork);
    // node is written only here, after the picture is resolved; a caller that gets false finds its
    // node unchanged.
    node = std::move (found[0]);
    return true;
}

// Finds the node under "Local Music" and makes either of them when it does not exist, so even a
// plain read such as getNodeTotal may change the tree. Call it with the tree lock held and use the
// pointer only under that lock. A nodeId other than the artists' or the albums' gets the
// playlists' name, so pass only ids of these three nodes.
VLXPlaylistCollection* RemotePlaylistLibrary::localNode (int nodeId)
{
    auto* music = m_manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    const char* name = nodeId == nodekind::kLocalArtists  ? "Local Artists"
                       : nodeId == nodekind::kLocalAlbums ? "Local Albums"
                                                          : "Local Playlists";
    return music != nullptr ? m_manager.getOrCreateCollection (music, name, nodeId) : nullptr;
}

// Looks for the list by its number first and then by the same number written as text. The result
// is the library's own list or null, so callers stay inside withTree or snapshot while they use
// it.
CTrackList* RemotePlaylistLibrary::localTracks()
{
    auto* list = m_manager.findTrackListByPlaylistId (nodekind::kLocalTracks);
    return list != nullptr ? list : m_manager.findTrackListById (juce::String (nodekind::kLocalTracks));
}

std::shared_ptr<CTrackList> RemotePlaylistLibrary::getLocalTrackList()
{
    return m_manager.snapshot ([&] { return localTracks(); });
}

// Fills the page straight from the library's list under the lock, without taking a snapshot of the
// list first. When the list does not exist the answer is false and the page is left untouched.
bool RemotePlaylistLibrary::getLocalTrackPage (const RemotePagePick& pick, RemoteTrackPage& page)
{
    return m_manager.withTree (
        [&]
        {
            const auto* list = localTracks();
            if (list == nullptr)
                return false;
            fillTrackPage (*list, pick, page);
            return true;
        });
}

// A node that cannot be had gives an empty vector, the same answer as a node without lists.
std::vector<std::shared_ptr<CTrackList>> RemotePlaylistLibrary::getLocalLists (int nodeId)
{
    return m_manager.withTree (
        [&]
        {
            std::vector<std::shared_ptr<CTrackList>> copies;
            if (auto* node = localNode (nodeId))
                for (auto* list : node->m_trackLists)
                    copies.push_back (VLXPlaylistManager::pageCopyOf (*list));
            return copies;
        });
}

// Copies only the lists that pick asks for. False means that the caller's earlier view no longer
// fits: the stamp or keys in unchanged differ, or a picked position now holds another list. In
// both cases copies is empty, so a half-filled answer is not handed out, and size still tells the
// present number of lists.
bool RemotePlaylistLibrary::getLocalListsAt (int nodeId, const RemoteListKeys* unchanged, const RemoteListPick& pick,
                                             std::vector<std::shared_ptr<CTrackList>>& copies, juce::int64& size)
{
    return m_manager.withTree (
        [&]
        {
            copies.clear();
            auto* node = localNode (nodeId);
            // The two arms of the choice make a temporary, which the reference keeps alive to the
            // end of the lambda. It is a copy of the pointers, empty without a node; the lists
            // behind them are still the library's, hence the lock.
            const auto& lists = node != nullptr ? node->m_trackLists : std::vector<CTrackList*>();
            // Set before the first return, so it also holds when the answer is false. pick
            // receives it as well and can choose its positions from the present size.
            size = (juce::int64) lists.size();
            // The tree's change stamp says in one read what comparing every list's keys would.
            if (unchanged != nullptr &&
                (unchanged->stamp != 0 ? unchanged->stamp != m_manager.getLocalListsStamp()
                                       : ! sameListKeys ({ lists.begin(), lists.end() }, unchanged->keys)))
                return false;
            for (const auto& at : pick (size))
            {
                // A position past the end is left out and does not make the answer false: with 10
                // lists, position 10 is skipped and the other picks are still copied. The result
                // may therefore be shorter than the pick.
                if (at.position >= lists.size())
                    continue;
                const auto* list = lists[at.position];
                // A null uuid asks for whatever stands at the position. Otherwise the list there
                // must still be the expected one: if the pick names a list at position 3 and
                // another was put in before it, position 3 holds a different uuid and the whole
                // answer is dropped.
                if (! at.uuid.isNull() && list->m_uuid != at.uuid)
                {
                    copies.clear();
                    return false;
                }
                copies.push_back (VLXPlaylistManager::pageCopyOf (*list));
            }
            return true;
        });
}

// Reads the stamp and the keys under one lock, so they describe the same state. The result is what
// getLocalListsAt takes as unchanged: it compares the stamp unless that is 0, and only then the
// keys.
RemoteListKeys RemotePlaylistLibrary::getLocalListKeys (int nodeId)
{
    return m_manager.withTree (
        [&]
        {
            RemoteListKeys read;
            // localNode first: a node it makes is made before the stamp is read.
            auto* node = localNode (nodeId);
            read.stamp = m_manager.getLocalListsStamp();
            if (node != nullptr)
            {
                read.keys.reserve (node->m_trackLists.size());
                for (const auto* list : node->m_trackLists)
                    read.keys.push_back ({ list->m_uuid, list->Name, list->Artist });
            }
            return read;
        });
}

std::vector<RemoteArtistNode> RemotePlaylistLibrary::getLocalArtists()
{
    std::vector<VLXPlaylistManager::CollectionArtwork> artwork;
    auto artists = m_manager.withTree (
        [&]
        {
            std::vector<RemoteArtistNode> read;
            if (auto* node = localNode (nodekind::kLocalArtists))
                for (auto* artist : node->m_collections)
                    if (artist != nullptr)
                    {
                        // One artwork entry is added for each node, after the null check, so both
                        // vectors keep the same index for resolveArtwork. The address of the new
                        // entry is used only during this call, so later growth of the vector does
                        // no harm.
                        artwork.emplace_back();
                        read.push_back (artistNode (*artist, &artwork.back()));
                    }
            return read;
        });
    resolveArtwork (artists, artwork);
    return artists;
}

// Reports the total stored in the list or node, not a count of what it holds at the moment. A
// missing list or node counts as 0.
int RemotePlaylistLibrary::getNodeTotal (int nodeId)
{
    return m_manager.withTree (
        [&]
        {
            if (nodeId == nodekind::kLocalTracks)
            {
                auto* list = m_manager.findTrackListByPlaylistId (nodekind::kLocalTracks);
                return list != nullptr ? list->m_totalNumberOfItems : 0;
            }
            auto* node = localNode (nodeId);
            return node != nullptr ? node->m_totalNumberOfItems : 0;
        });
}

juce::String RemotePlaylistLibrary::getTracksETag()
{
    return m_manager.getTracksETag();
}
juce::String RemotePlaylistLibrary::getArtistsETag()
{
    return m_manager.getArtistsETag();
}
juce::String RemotePlaylistLibrary::getAlbumsETag()
{
    return m_manager.getAlbumsETag();
}
// addLocalPlaylist and removeFromLocalPlaylist replace this value with a new stamp, which lets a
// caller that kept an earlier one notice their changes.
juce::String RemotePlaylistLibrary::getPlaylistsETag()
{
    return m_manager.getPlaylistsETag();
}

// Loads on the calling thread and returns when the manager's call does. An unknown artist ends it
// without a report. A negative fromOffset leaves the artist's scanner offset where it was.
void RemotePlaylistLibrary::loadArtistAlbums (const juce::String& artistId, int fromOffset)
{
    auto* artist = m_manager.withTree (
        [&]
        {
            auto* found = m_manager.findCollectionById (artistId);
            // The catalogue's album pages of an artist start at its offset.
            if (found != nullptr && fromOffset >= 0)
            {
                // The collection's own lock is taken inside the tree's lock. Code that needs both
                // must take them in the same order, or two threads could wait for each other.
                const juce::ScopedLock lock (found->m_lock);
                found->m_scannerOffset = fromOffset;
            }
            return found;
        });
    if (artist == nullptr)
        return;
    // Runs after withTree has returned, so other library requests are not held up by the tree lock
    // during the load. The report must come after it, since it announces the end.
    m_manager.loadArtistAlbums (artist, true);
    reportLoadEnded();
}

void RemotePlaylistLibrary::reportLoadEnded()
{
    // The loads run here on the request's thread report their end as the library's load threads
    // do, on the message thread: a request waiting for the load is answered again then, with what
    // the load brought (or, when it brought nothing, an empty answer that ends the wait).
    auto* params = m_manager.getParams();
    // The lambda runs later, when this method has already returned, so it takes params by value.
    // Only the pointer is copied: the set itself must still exist when the message thread gets to
    // it.
    juce::MessageManager::callAsync (
        [params]
        {
            // get answers null for a null set and write then does nothing, so a manager without
            // the set needs no check here.
            remoteparam::write (remoteparam::get (params, 0), 1);
            remoteparam::write (remoteparam::get (params, 1), 0);
        });
}

void RemotePlaylistLibrary::loadTrackList (CTrackList* copy, bool play, int offset)
{
    // Only catalogue lists load (local lists hold their tracks); the bridge's pending request is
    // answered again once "Done Scanning" is set, on the message thread as the library's own
    // loads report it. The bridge holds a copy: the library's own list is found again by uuid.
    if (copy == nullptr)
        return;
    bool playlist = false;
    const auto uuid = copy->m_uuid.toString();
    auto* list = m_manager.withTree (
        [&]
        {
            auto* own = m_manager.findTrackListById (uuid);
            // A list counts as a playlist only when it has a playlist uuid and no album id; one
            // with both is loaded as an album. The kind is read from the library's own list under
            // the lock, not from the bridge's copy.
            if (own != nullptr)
                playlist = own->TidalAlbumId.isEmpty() && own->TidalPlaylistUuid.isNotEmpty();
            return own;
        });
    if (list == nullptr)
        return;
    if (playlist)
    {
        // A catalogue playlist's tracks come through the library's list loader, which reports
        // its end itself.
        m_manager.loadTrackListById (uuid, play, offset);
        // Going on to reportLoadEnded would announce the end of this load twice.
        return;
    }
    // The way for a list that is not a catalogue playlist. play and offset have no part in it;
    // they go only to the playlist loader above.
    m_manager.loadAlbumTracks (list, true);
    reportLoadEnded();
}

bool RemotePlaylistLibrary::hasCatalogueSearch (const juce::String& term)
{
    // Only the comparison with null leaves the lambda, not the pointer, so nothing of the tree is
    // used after the lock.
    return m_manager.withTree ([&] { return m_manager.findTidalSearch (term) != nullptr; });
}

// Gives the list to the library and returns a snapshot of it. A null result with nameTaken set
// means that another playlist has the name, and the list is then deleted with its unique_ptr; a
// null result without it means that there was no playlists node.
std::shared_ptr<CTrackList> RemotePlaylistLibrary::addLocalPlaylist (std::unique_ptr<CTrackList> list, bool& nameTaken)
{
    nameTaken = false;
    auto added = m_manager.withTree (
        [&]() -> std::shared_ptr<CTrackList>
        {
            auto* node = localNode (nodekind::kLocalPlaylists);
            if (node == nullptr)
                return nullptr;
            // The check and the insertion share one lock, so two requests with the same name
            // cannot both pass the check and add their lists.
            for (auto* other : node->m_trackLists)
                if (other->getName() == list->getName())
                {
                    nameTaken = true;
                    return nullptr;
                }
            list->m_parent = node;
            // From release on the tree owns the list. The parent is set before this, while the
            // unique_ptr can still be used; afterwards it is empty, which is why the snapshot is
            // taken from the node's last entry.
            node->m_trackLists.push_back (list.release());
            // Done under the same lock as the insertion, so that a reader inside withTree cannot
            // see the longer list before the change is noted.
            m_manager.noteLocalListsChanged();
            return VLXPlaylistManager::snapshotOf (*node->m_trackLists.back());
        });
    if (nameTaken)
        return nullptr;
    // Either way the playlists count as changed, so the next save writes them.
    m_manager.setPlaylistsETag (VLXPlaylistManager::nowStamp());
    m_manager.m_playlistsChanged = true;
    ++m_manager.m_userEditsModified;
    // Comes after the stamp and the marks, so that a listener that reads them finds the new
    // values.
    m_manager.sendChangeMessage();
    return added;
}

void RemotePlaylistLibrary::copyTracks (const CTrackList& list, int start, std::vector<CTrackPtr>& out)
{
    // The qualified name calls the version in IRemoteLibrary; a plain copyTracks would call this
    // method again without end. The lock keeps the tree from changing while the tracks are copied.
    m_manager.withTree ([&] { IRemoteLibrary::copyTracks (list, start, out); });
}

// A null list passes the test for missing tracks and goes to the manager as it is.
bool RemotePlaylistLibrary::setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct)
{
    // A copy without tracks is a catalogue list still to be fetched: the library's own list (found
    // again by uuid) is handed over, which loads it and plays it when its tracks are in. Otherwise
    // the player copies the copy.
    if (list != nullptr && list->getNumTracks() == 0)
        return m_manager.setPlayingPlaylistById (list->m_uuid.toString(), index, play, direct);
    return m_manager.setPlayingPlaylist (list, index, play, direct);
}

//==============================================================================
// Artwork: the library's own answers (web address, own picture, first track's, default picture),
// which also repair a picture that went missing.

juce::String RemotePlaylistLibrary::getTrackArtworkPath (CTrack* track, int size)
{
    // Only zero or not zero matters: sizes 80 and 640 ask for the same picture.
    return m_manager.getTrackArtworkPath (track, size != 0);
}

std::vector<juce::String> RemotePlaylistLibrary::getTrackArtworkPaths (const std::vector<CTrack*>& tracks, int size)
{
    return m_manager.getTrackArtworkPaths (tracks, size != 0);
}

juce::String RemotePlaylistLibrary::getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail)
{
    return m_manager.getTrackListArtworkPath (list, album, thumbnail);
}

std::vector<juce::String> RemotePlaylistLibrary::getTrackListArtworkPaths (const std::vector<CTrackList*>& lists,
                                                                           bool album, bool thumbnail)
{
    return m_manager.getTrackListArtworkPaths (lists, album, thumbnail);
}

//==============================================================================
// Searches: the library files its local results under "Local Searches", which its next change of
// the local music empties, and hands the catalogue ones over as copies.

void RemotePlaylistLibrary::searchArtists (const juce::String& term, std::vector<RemoteArtistNode>& found)
{
    // found may already hold entries from the caller. With 2 of them and 3 local hits, first is 2
    // and the pictures go to nodes 2 to 4.
    const auto first = found.size();
    std::vector<VLXPlaylistManager::CollectionArtwork> artwork;
    m_manager.withTree (
        [&]
        {
            std::vector<VLXPlaylistCollection*> results;
            // This return leaves only the lambda; the favourites are still searched below.
            if (! m_manager.searchLocalArtists (term, results))
                return;
            // The results are copies; the answer names the library's own artists.
            std::map<juce::String, VLXPlaylistCollection*> byUuid;
            if (auto* node = localNode (nodekind::kLocalArtists))
                for (auto* artist : node->m_collections)
                    byUuid[artist->m_uuid.toString()] = artist;
            // Results follow the order of the search. One whose uuid is not among the library's
            // local artists is left out.
            for (auto* result : results)
                if (auto it = byUuid.find (result->m_uuid.toString()); it != byUuid.end())
                {
                    artwork.emplace_back();
                    found.push_back (artistNode (*it->second, &artwork.back()));
                }
        });
    resolveArtwork (found, artwork, first);
    std::vector<VLXPlaylistCollection*> mine;
    if (m_manager.searchMyArtists (term, mine))
        for (auto* copy : mine)
        {
            // The answer holds copies of the copy's albums: the copy itself can go.
            auto keep = owned (copy);
            // Without an artwork argument the node gets its picture path at once, so these nodes
            // need no resolveArtwork and may be added after it has run.
            found.push_back (artistNode (*keep));
        }
}

void RemotePlaylistLibrary::searchAlbums (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found)
{
    // The order of the two searches matters: searchLists runs the first under the tree lock and
    // copies its results, and takes over those of the second as its own.
    searchLists (m_manager, term, found, &VLXPlaylistManager::searchLocalAlbums, &VLXPlaylistManager::searchMyAlbums);
}

void RemotePlaylistLibrary::searchPlaylists (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found)
{
    searchLists (m_manager, term, found, &VLXPlaylistManager::searchLocalPlaylists,
                 &VLXPlaylistManager::searchMyPlaylists);
}

void RemotePlaylistLibrary::searchTracks (const juce::String& term, std::vector<std::shared_ptr<CTrack>>& found)
{
    m_manager.withTree (
        [&]
        {
            // These pointers are the library's, so the tracks are copied before the lock is
            // released. The favourites below arrive as copies and are only wrapped.
            std::vector<CTrack*> results;
            if (m_manager.searchLocalTracks (term, results))
                for (auto* track : results)
                    found.push_back (owned (CTrack::createCopy (track)));
        });
    std::vector<CTrack*> mine;
    if (m_manager.searchMyTracks (term, mine))
        for (auto* copy : mine)
            found.push_back (owned (copy));
}

//==============================================================================
// Editing.

void RemotePlaylistLibrary::addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed)
{
    m_manager.addTrackToPlaylist (playlistId, itemId, failed);
}

void RemotePlaylistLibrary::deleteLocalPlaylist (const juce::String& id, int& failed)
{
    m_manager.deleteLocalPlaylist (id, failed);
}

void RemotePlaylistLibrary::reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId,
                                                    int position, int& failed)
{
    m_manager.reorderTrackInPlaylist (playlistId, trackId, position, failed);
}

void RemotePlaylistLibrary::deleteLocalArtist (const juce::String& id, const juce::String& deleteFile, int& failed)
{
    // The library sets the flag only through the artist's albums: an artist without albums that
    // it deletes must not answer a failure, and an unknown one leaves the flag as it was.
    const bool known = m_manager.withTree (
        [&]
        {
            if (auto* node = localNode (nodekind::kLocalArtists))
                for (auto* artist : node->m_collections)
                    if (artist->m_uuid.toString() == id)
                        return true;
            return false;
        });
    if (! known)
        return;
    m_manager.deleteLocalArtist (id, deleteFile, failed);
    failed = 0;
}

void RemotePlaylistLibrary::deleteLocalAlbum (const juce::String& id, const juce::String& deleteFile, int& failed)
{
    // An id that names no local album changes nothing and leaves the flag as it was (the library
    // would report it as done).
    const bool known = m_manager.withTree (
        [&]
        {
            // An album may hang under its artist or directly under "Local Albums", so both places
            // are searched before the id counts as unknown.
            if (auto* artists = localNode (nodekind::kLocalArtists))
                for (auto* artist : artists->m_collections)
                    for (auto* album : artist->m_trackLists)
                        if (album->m_uuid.toString() == id)
                            return true;
            if (auto* albums = localNode (nodekind::kLocalAlbums))
                for (auto* album : albums->m_trackLists)
                    if (album->m_uuid.toString() == id)
                        return true;
            return false;
        });
    if (known)
        m_manager.deleteLocalAlbum (id, deleteFile, failed);
}

// Returns whether the uuid names a local playlist, not whether a track was removed. A known
// playlist without the track gives true and leaves failed as it was, so removeTrackFromPlaylist
// stops there and does not pass the request on to the manager.
bool RemotePlaylistLibrary::removeFromLocalPlaylist (const juce::String& playlistUuid, const juce::String& trackUuid,
                                                     int& failed)
{
    bool isPlaylist = false, removed = false;
    m_manager.withTree (
        [&]
        {
            auto* node = localNode (nodekind::kLocalPlaylists);
            if (node == nullptr)
                return;
            for (auto* playlist : node->m_trackLists)
            {
                if (playlist->m_uuid.toString() != playlistUuid)
                    continue;
                isPlaylist = true;
                auto& tracks = playlist->m_tracks;
                for (auto it = tracks.begin(); it != tracks.end(); ++it)
                    if ((*it)->m_uuid.toString() == trackUuid)
                    {
                        // Removes the first entry with this uuid only. erase makes the iterator
                        // invalid, so the loop has to end here, and the recount follows the
                        // removal so that it sees the shorter list.
                        tracks.erase (it);
                        playlist->recountTracks();
                        removed = true;
                        break;
                    }
                return;
            }
        });
    if (removed)
    {
        failed = 0;
        m_manager.setPlaylistsETag (VLXPlaylistManager::nowStamp());
        m_manager.m_playlistsChanged = true;
        m_manager.m_userEditsModified = 1;
        m_manager.sendChangeMessage();
    }
    return isPlaylist;
}

void RemotePlaylistLibrary::removeTrackFromPlaylist (const juce::String& listReference, const juce::String& trackUuid,
                                                     const juce::String& deleteFile, int& failed)
{
    // The library removes from "Local Tracks", the first playlist (with every playlist) or an
    // album; a user's own playlist named by its uuid loses only that entry, and never a file.
    if (removeFromLocalPlaylist (listReference, trackUuid, failed))
        return;
    // Reached only when listReference is not the uuid of a list under the local playlists node.
    m_manager.removeTrackFromPlaylist (listReference, trackUuid, deleteFile, failed);
}

void RemotePlaylistLibrary::setPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                                             const juce::String& artwork, const juce::String& artist, int& failed)
{
    m_manager.setPlaylistInfo (id, info, name, artwork, artist, failed);
}

//==============================================================================
// Adding music and the library's work.

bool RemotePlaylistLibrary::isWorking()
{
    return m_manager.isWorking();
}

void RemotePlaylistLibrary::importITunesLibrary()
{
    m_manager.importITunesLibrary();
}

bool RemotePlaylistLibrary::addFolderToLibrary (const juce::String& folder, const juce::String& text, bool arrange,
                                                bool saveWhenDone)
{
    // A local copy is passed on, so the caller's text stays as it is and anything the manager
    // writes to the copy is dropped.
    juce::String lastFolder = text;
    return m_manager.addFolderToLibrary (folder, lastFolder, arrange, saveWhenDone, nullptr);
}

bool RemotePlaylistLibrary::rescanFolders (const juce::StringArray& folders, bool arrange)
{
    return m_manager.rescanFolders (folders, arrange);
}

juce::StringArray RemotePlaylistLibrary::getLibraryFolders()
{
    return m_manager.getLibraryFolders();
}

void RemotePlaylistLibrary::cancelLoading (const juce::String& source)
{
    m_manager.cancelLoading (source);
}

bool RemotePlaylistLibrary::saveLibrary()
{
    // May hold the calling thread for up to 20000 ms, that is 20 seconds.
    return m_manager.saveAndWait (kSaveAnswerWaitMs);
}

float RemotePlaylistLibrary::getProgress (juce::String& status)
{
    return m_manager.getProgress (status);
}

void RemotePlaylistLibrary::clearLibrary (const juce::String& source, bool reinitialise)
{
    m_manager.clearLibrary (source, reinitialise);
}

bool RemotePlaylistLibrary::getStatus (const juce::String& source, double& progress, juce::String& text)
{
    return m_manager.getStatus (source, progress, text);
}

juce::String RemotePlaylistLibrary::getStatusText()
{
    return m_manager.getStatusText();
}

bool RemotePlaylistLibrary::isLibraryFileNotice (const juce::String& status)
{
    // Without the first test an empty status would count as a notice whenever the failure text is
    // empty too.
    return status.isNotEmpty() && status == m_manager.getLoadFailure();
}

void RemotePlaylistLibrary::addToLibrary (const juce::String& folder)
{
    m_manager.addToLibrary (folder);
}

void RemotePlaylistLibrary::addFilesToLibrary (const juce::String& files)
{
    // Starts empty, and whatever the call leaves in it is dropped at the return.
    juce::String folder;
    m_manager.addFilesToLibrary (files, folder, false, false);
}
