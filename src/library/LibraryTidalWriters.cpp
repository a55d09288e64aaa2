// Changes to the user's own collection on the streaming service: new playlists, tracks added to
// them, favourites added and removed. The tree changes at once; the service is told by one of
// the client's writers.
#include "core/CParamSet.h"
#include "core/CTrack.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>
#include <memory>

namespace
{
using Embedded = CLibraryTidalClient::Embedded;
constexpr int kWriterWaitMs = 30000;

// The collection an item was shown in, when its parent link names one.
VLXPlaylistCollection* parentCollection (CPlaylistItem* item)
{
    return item != nullptr ? dynamic_cast<VLXPlaylistCollection*> (item->m_parent) : nullptr;
}

template <typename T, typename Pred> void eraseIf (std::vector<T*>& items, Pred pred)
{
    items.erase (std::remove_if (items.begin(), items.end(), pred), items.end());
}

// A removal deletes the node (and what it holds) or the list: the view and the navigation must
// not keep pointing at it. Only addresses are compared; nothing forgotten is read.
void forgetRemoved (VLXPlaylistManager& manager, VLXPlaylistCollection* node, CTrackList* list)
{
    const auto nodeGoes = [node] (const VLXPlaylistCollection* c)
    {
        VLXPlaylistCollection* holder = nullptr;
        int index = 0;
        return node != nullptr && c != nullptr && (c == node || node->findParentOfCollection (c, holder, index));
    };
    const auto listGoes = [node, list] (const CTrackList* l)
    {
        VLXPlaylistCollection* holder = nullptr;
        int index = 0;
        return l != nullptr && (l == list || (node != nullptr && node->findParentOfTrackList (l, holder, index)));
    };
    eraseIf (manager.m_viewCollections, nodeGoes);
    eraseIf (manager.m_viewTrackLists, listGoes);
    if (nodeGoes (manager.m_currentCollection))
        manager.m_currentCollection = nullptr;
    if (listGoes (manager.m_currentTrackList))
        manager.m_currentTrackList = nullptr;
}

template <typename T> bool removeAndDelete (std::vector<T*>& items, T* item)
{
    auto it = std::find (items.begin(), items.end(), item);
    if (it == items.end())
        return false;
    items.erase (it);
    delete item;
    return true;
}
} // namespace

void VLXPlaylistManager::startWrite (CLibraryTidalScanner& writer, int command, bool onThisThread)
{
    writer.setWriteCommand (command);
    if (onThisThread)
        writer.runRequest();
    else
        writer.startRun (isRemoteCalling());
}

bool VLXPlaylistManager::prepareWriter (CLibraryTidalScanner& writer, const CRankedLock& lock, int command,
                                        bool onThisThread, const std::function<void()>& prepare)
{
    const auto start = juce::Time::getMillisecondCounter();
    for (;;)
    {
        // The wait holds no lock: on the message thread it delivers messages, and a removal
        // delivered meanwhile prepares the writer in its turn.
        const int left = kWriterWaitMs - (int) (juce::Time::getMillisecondCounter() - start);
        if (left <= 0 || ! waitForScanner (writer, 20, left))
            return false;
        const CRankedLock::ScopedLockType one (lock);
        if (writer.thread().isThreadRunning())
            continue; // another request started it between the wait and the lock
        prepare();
        startWrite (writer, command, onThisThread);
        return true;
    }
}

bool VLXPlaylistManager::waitForTidalWriter (int timeoutMs)
{
    for (auto which : { Embedded::playlistPoster, Embedded::playlistRemover, Embedded::trackRemover })
        if (auto* writer = embedded (which))
            if (! waitForScanner (*writer, 50, timeoutMs))
                return false;
    return true;
}

bool VLXPlaylistManager::createTidalPlaylist (VLXPlaylistCollection*, const juce::String& title, int)
{
    if (title.isEmpty())
        return false;
    // The list joins the tree at once; the writer sends a private copy (it writes the id and tag
    // the service gives into it) and they are filed into the tree's list afterwards, when the tree
    // still holds that list: it may be renamed, copied or removed by others meanwhile.
    auto* list = new CTrackList();
    list->Name = title;
    list->m_playlistId = nodekind::kMyPlaylistsForEdits;
    const auto uuid = list->m_uuid;
    auto forWriter = std::make_unique<CTrackList> (CTrackList::Notifications::off);
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* myPlaylists = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal),
                                                   "My Playlists", nodekind::kMyPlaylistsForEdits);
        const juce::ScopedLock item (myPlaylists->m_lock);
        myPlaylists->m_trackLists.push_back (list);
        forWriter->copyFrom (list, false, -1);
    }
    m_myTidalCommand = nodekind::kMyPlaylistsForEdits;
    auto* poster = embedded (Embedded::playlistPoster);
    if (poster == nullptr || ! isTidalEnabled())
        return false;
    waitForTidalThreads();
    if (! prepareWriter (*poster, m_posterLock, nodekind::kMyPlaylistsForEdits, true,
                         [&]
                         {
                             CMirelError error;
                             poster->prepareScan (forWriter.get(), nullptr, {}, error, 0, 0, false, {});
                         }))
        return false;
    const CRankedLock::ScopedLockType tree (m_treeLock);
    if (holdsTrackList (list) && list->m_uuid == uuid)
    {
        const ScopedFilingLock filing (*list);
        if (forWriter->TidalPlaylistUuid.isNotEmpty())
            list->TidalPlaylistUuid = forWriter->TidalPlaylistUuid;
        if (forWriter->TidalETag.isNotEmpty())
            list->TidalETag = forWriter->TidalETag;
    }
    return false;
}

bool VLXPlaylistManager::copyTrackIntoList (CTrackList* list, CTrack* track, int)
{
    if (list == nullptr || track == nullptr)
        return false;
    juce::String xml;
    if (! track->toXml (xml))
        return false;
    auto copy = std::make_shared<CTrack>();
    if (! copy->fromXml ("<MirelTrack>" + xml + "</MirelTrack>", 0))
        return false;
    list->m_tracks.push_back (copy);
    return true;
}

CTrackList* VLXPlaylistManager::createTidalPlaylistWithTracks (const juce::String& name, std::vector<CTrack*> tracks)
{
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        if (tidal == nullptr)
            return nullptr;
        getOrCreateCollection (tidal, "My Playlists", nodekind::kMyPlaylistsForEdits);
    }
    // The new list is made and sent while it is private (the writer fills in its id and tag); it
    // joins the tree, under the lock, once the service has it.
    auto made = std::make_unique<CTrackList>();
    made->Name = name;
    m_myTidalCommand = nodekind::kMyPlaylistsForEdits;
    for (auto* track : tracks)
        copyTrackIntoList (made.get(), track, 0);
    auto* poster = embedded (Embedded::playlistPoster);
    if (poster != nullptr && isTidalEnabled())
    {
        waitForTidalThreads();
        // Both runs on this thread; another request may use the poster between them.
        const bool created = prepareWriter (*poster, m_posterLock, nodekind::kMyPlaylistsForEdits, true,
                                            [&]
                                            {
                                                CMirelError error;
                                                poster->prepareScan (made.get(), nullptr, {}, error, 0, 0, false, {});
                                            });
        if (created)
            prepareWriter (*poster, m_posterLock, -1, true,
                           [&]
                           {
                               CMirelError error;
                               poster->prepareAddTracks (tracks, error, made.get());
                           });
    }
    const CRankedLock::ScopedLockType tree (m_treeLock);
    auto* myPlaylists = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal),
                                               "My Playlists", nodekind::kMyPlaylistsForEdits);
    if (myPlaylists == nullptr)
        return nullptr;
    const juce::ScopedLock item (myPlaylists->m_lock);
    myPlaylists->m_trackLists.push_back (made.get());
    return made.release();
}

bool VLXPlaylistManager::addTracksToTidalPlaylist (CTrackList* playlist, std::vector<CTrack*> tracks, int)
{
    if (playlist == nullptr)
        return true;
    // The writer is handed a private copy of the playlist (it writes the new tag into it); the
    // tracks join the playlist under the tree lock, when the tree still holds that list with the
    // same uuid, or at once when the list is the caller's own (not in the tree).
    bool inTree = false;
    juce::Uuid uuid;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        inTree = holdsTrackList (playlist);
        uuid = playlist->m_uuid;
    }
    addTracksToTidalPlaylistIn (playlist, inTree, uuid, tracks);
    return true;
}

void VLXPlaylistManager::addTracksToTidalPlaylistIn (CTrackList* playlist, bool inTree, const juce::Uuid& uuid,
                                                     const std::vector<CTrack*>& tracks)
{
    std::shared_ptr<CTrackList> copy;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (inTree && (! holdsTrackList (playlist) || playlist->m_uuid != uuid))
            return; // the list went meanwhile
        copy = snapshotOf (*playlist);
    }
    auto* poster = embedded (Embedded::playlistPoster);
    const bool send = poster != nullptr && isTidalEnabled();
    if (send)
        waitForTidalThreads();
    m_myTidalChanged = true;
    std::vector<CTrackPtr> added;
    std::vector<std::unique_ptr<CTrack>> toSend;
    std::vector<CTrack*> sendList;
    for (auto* track : tracks)
    {
        if (track == nullptr)
            continue;
        added.push_back (CTrackPtr (CTrack::createCopy (track)));
        toSend.emplace_back (CTrack::createCopy (track));
        sendList.push_back (toSend.back().get());
    }
    const auto previousTag = copy->TidalETag;
    if (send)
        prepareWriter (*poster, m_posterLock, -1, true,
                       [&]
                       {
                           CMirelError error;
                           poster->prepareAddTracks (sendList, error, copy.get());
                       });
    const auto fileInto = [&] (CTrackList& target)
    {
        target.m_tracks.insert (target.m_tracks.end(), added.begin(), added.end());
        if (copy->TidalETag != previousTag)
            target.TidalETag = copy->TidalETag;
    };
    if (! inTree)
    {
        fileInto (*playlist);
        return;
    }
    const CRankedLock::ScopedLockType tree (m_treeLock);
    if (holdsTrackList (playlist) && playlist->m_uuid == uuid)
    {
        const juce::ScopedLock item (playlist->m_lock);
        fileInto (*playlist);
    }
}

void VLXPlaylistManager::addPlaylistToMyPlaylists (CTrackList* list)
{
    if (list == nullptr)
        return;
    // The tree gets one copy, the writer another of its own: the writer writes what the service
    // answers into its copy while the tree's may be edited or removed meanwhile.
    auto copy = std::make_unique<CTrackList>();
    auto forWriter = std::make_unique<CTrackList> (CTrackList::Notifications::off);
    int command = m_myTidalCommand.load();
    {
        // Remote requests call this on their own threads: the tree changes only under its lock
        // (and a node's list under the node's own lock, which the catalogue scanners file under).
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        if (tidal == nullptr)
            return;
        copy->copyFrom (list, false, -1);
        forWriter->copyFrom (list, false, -1);
        m_myTidalChanged = true;
        auto* place = parentCollection (list);
        const int kind = place != nullptr ? place->m_playlistId : list->m_playlistId;
        auto fileInto = [&] (const char* name, int nodeKind)
        {
            auto* node = getOrCreateCollection (tidal, name, nodeKind);
            const juce::ScopedLock sl (node->m_lock);
            node->m_trackLists.push_back (copy.release());
        };
        if (kind == nodekind::kNewPlaylists || kind == nodekind::kRecommendedPlaylists ||
            kind == nodekind::kTopPlaylists)
        {
            command = nodekind::kMyPlaylists;
            fileInto ("My Playlists", nodekind::kMyPlaylists);
        }
        else if (kind == nodekind::kRecommendedArtists)
        {
            command = nodekind::kMyArtists;
            getOrCreateCollection (tidal, "My Artists", nodekind::kMyArtists);
        }
        else if (kind == nodekind::kNewAlbums || kind == nodekind::kRecommendedAlbums || kind == nodekind::kTopAlbums ||
                 kind == nodekind::kMasterAlbums)
        {
            command = nodekind::kMyAlbums;
            fileInto ("My Albums", nodekind::kMyAlbums);
        }
        else if (list->TidalPlaylistUuid.isNotEmpty())
        {
            command = nodekind::kMyPlaylists;
            fileInto ("My Playlists", nodekind::kMyPlaylists);
        }
        else if (list->TidalAlbumId.isNotEmpty())
        {
            command = nodekind::kMyAlbums;
            fileInto ("My Albums", nodekind::kMyAlbums);
        }
        m_myTidalCommand = command;
    }
    sendChangeMessage();
    auto* poster = embedded (Embedded::playlistPoster);
    if (poster == nullptr || ! isTidalEnabled())
        return;
    // The writer waits for the network: never with the tree locked. Its copy stays with it until
    // its next preparation, which comes only after this run has ended.
    waitForTidalThreads();
    prepareWriter (*poster, m_posterLock, command, false,
                   [&]
                   {
                       CMirelError error;
                       poster->prepareScan (forWriter.get(), nullptr, {}, error, 0, 0, false, {});
                       m_posterCopy = std::move (forWriter);
                   });
}

void VLXPlaylistManager::addTrackToMyTracks (CTrack* track)
{
    if (track == nullptr)
        return;
    CTrackPtr copy;
    // The writer reads a track of its own: the tree's may leave "My Tracks" while it runs.
    std::unique_ptr<CTrack> forWriter;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        copy = CTrackPtr (CTrack::createCopy (track));
        forWriter.reset (CTrack::createCopy (track));
        auto* tidal = getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
        auto* myTracks = getOrCreateTrackList (tidal, "My Tracks", nodekind::kMyTracks);
        if (tidal == nullptr || myTracks == nullptr)
            return;
        const juce::ScopedLock sl (myTracks->m_lock);
        myTracks->m_tracks.push_back (copy);
    }
    sendChangeMessage();
    auto* poster = embedded (Embedded::playlistPoster);
    m_myTidalChanged = true;
    m_myTidalCommand = nodekind::kMyTracks;
    if (poster == nullptr || ! isTidalEnabled())
        return;
    waitForTidalThreads();
    prepareWriter (*poster, m_posterLock, nodekind::kMyTracks, false,
                   [&]
                   {
                       CMirelError error;
                       poster->prepareFavoritePost (forWriter.get(), error, nodekind::kMyTracks);
                       m_posterTrack = std::move (forWriter);
                   });
}

void VLXPlaylistManager::addArtistToMyArtists (const juce::String& artistId)
{
    m_myTidalChanged = true;
    m_myTidalCommand = nodekind::kMyArtists;
    auto* poster = embedded (Embedded::playlistPoster);
    if (poster == nullptr || ! isTidalEnabled())
        return;
    waitForTidalThreads();
    prepareWriter (*poster, m_posterLock, nodekind::kMyArtists, false,
                   [&]
                   {
                       CMirelError error;
                       poster->prepareCreatePlaylist (artistId, error);
                   });
}

void VLXPlaylistManager::addAlbumToMyAlbums (const juce::String& albumId)
{
    m_myTidalChanged = true;
    m_myTidalCommand = nodekind::kMyAlbums;
    auto* poster = embedded (Embedded::playlistPoster);
    if (poster == nullptr || ! isTidalEnabled())
        return;
    waitForTidalThreads();
    prepareWriter (*poster, m_posterLock, nodekind::kMyAlbums, false,
                   [&]
                   {
                       CMirelError error;
                       poster->prepareCreatePlaylist (albumId, error);
                   });
}

void VLXPlaylistManager::removeCollectionFromMyTidal (VLXPlaylistCollection* collection)
{
    if (collection == nullptr)
        return;
    // The waits below deliver messages on the message thread (where removals run): another
    // removal or a reload may free the node meanwhile, so it is found again after them.
    juce::Uuid uuid;
    if (! withTree ([&] { return holdsCollection (collection) && (uuid = collection->m_uuid, true); }))
        return;
    waitForTidalThreads();
    auto copy = std::make_unique<VLXPlaylistCollection> (this);
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (! holdsCollection (collection) || collection->m_uuid != uuid)
            return;
        copy->copyFrom (collection);
    }
    for (auto* shown : m_viewCollections)
    {
        const int index = shown->m_params != nullptr && shown->m_params->getParam (0) != nullptr
                              ? (int) shown->m_params->getParam (0)->getValue()
                              : -1;
        if (index >= 0 && index < (int) shown->m_collections.size() &&
            shown->m_collections[(size_t) index] == collection)
        {
            m_viewCollections.clear();
            break;
        }
    }
    if (! m_viewCollections.empty() && m_viewCollections.front() == collection)
        m_viewCollections.clear();
    m_myTidalChanged = true;
    int kind = collection->m_playlistId;
    if (auto* parent = parentCollection (collection))
    {
        kind = parent->m_playlistId;
        if (parent->m_selectedChild == collection)
            parent->m_selectedChild = nullptr;
        forgetRemoved (*this, collection, nullptr);
        const CRankedLock::ScopedLockType sl (m_treeLock);
        removeAndDelete (parent->m_collections, collection);
    }
    m_myTidalCommand = kind;
    getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
    auto* remover = embedded (Embedded::playlistRemover);
    if (remover == nullptr || ! isTidalEnabled())
        return;
    // The copy stays with the remover until its next preparation, which comes after this run.
    prepareWriter (*remover, m_removerLock, kind, false,
                   [&]
                   {
                       CMirelError error;
                       remover->prepareScan (nullptr, copy.get(), {}, error, 0, 0, false, {});
                       m_removerCollectionCopy = std::move (copy);
                   });
}

void VLXPlaylistManager::removeTrackListFromMyTidal (CTrackList* list)
{
    if (list == nullptr)
        return;
    // As for a node: the list is found again after the wait, which may deliver messages.
    juce::Uuid uuid;
    if (! withTree ([&] { return holdsTrackList (list) && (uuid = list->m_uuid, true); }))
        return;
    waitForTidalThreads();
    m_myTidalChanged = true;
    auto copy = std::make_unique<CTrackList> (CTrackList::Notifications::off);
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (! holdsTrackList (list) || list->m_uuid != uuid)
            return;
        copy->copyFrom (list, false, -1);
    }
    if (! m_viewTrackLists.empty() && m_viewTrackLists.front() == list)
        m_viewTrackLists.clear();
    int kind = list->m_playlistId;
    if (auto* parent = parentCollection (list))
    {
        if (parent->m_selectedChild == list)
            parent->m_selectedChild = nullptr;
        if (auto* grand = parentCollection (parent))
            kind = grand->m_playlistId;
        else if (parent->m_parent == nullptr)
            kind = parent->m_playlistId;
        forgetRemoved (*this, nullptr, list);
        const CRankedLock::ScopedLockType sl (m_treeLock);
        removeAndDelete (parent->m_trackLists, list);
    }
    m_myTidalCommand = kind;
    auto* remover = embedded (Embedded::playlistRemover);
    if (remover == nullptr || ! isTidalEnabled())
        return;
    prepareWriter (*remover, m_removerLock, kind, false,
                   [&]
                   {
                       CMirelError error;
                       remover->prepareScan (copy.get(), nullptr, {}, error, 0, 0, false, {});
                       m_removerListCopy = std::move (copy);
                   });
}

void VLXPlaylistManager::removeTrackFromMyTracks (CTrack* track)
{
    if (track == nullptr)
        return;
    m_myTidalChanged = true;
    m_myTidalCommand = nodekind::kMyTracks;
    auto* remover = embedded (Embedded::playlistRemover);
    if (remover == nullptr || ! isTidalEnabled())
        return;
    waitForTidalThreads();
    // The remover owns the copy (and frees the one of its previous run when prepared again).
    std::unique_ptr<CTrack> copy (CTrack::createCopy (track));
    prepareWriter (*remover, m_removerLock, nodekind::kMyTracks, false,
                   [&]
                   {
                       CMirelError error;
                       remover->prepareRemove (copy.release(), error, nodekind::kMyTracks);
                   });
}
