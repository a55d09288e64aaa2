// Local searches, the searches of the user's streaming collections, playlist edits and deletes.
#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/CoverFile.h"
#include "library/LibraryTextFold.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>
#include <map>
#include <set>

namespace
{
bool containsText (const juce::String& text, const juce::String& searchText)
{
    // A search compares one text with every name of the library: it is folded once per search
    // (on the searching thread), not once per name, so a long search text costs its length once.
    thread_local juce::String lastSearchText, lastFolded;
    if (searchText.isEmpty())
        return true;
    if (searchText != lastSearchText)
    {
        lastFolded = foldForSearch (searchText);
        lastSearchText = searchText;
    }
    return foldForSearch (text).contains (lastFolded);
}

template <typename T> T* takeOut (std::vector<T*>& items, size_t index)
{
    auto* item = items[index];
    items.erase (items.begin() + (long) index);
    return item;
}

juce::File trashFolder()
{
    if (const char* xdg = std::getenv ("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return juce::File (juce::CharPointer_UTF8 (xdg)).getChildFile ("Trash");
    return juce::File ("~/.local/share/Trash");
}
} // namespace

//==============================================================================
bool VLXPlaylistManager::isInTrash (const juce::String& path)
{
    if (path.isEmpty() || juce::URL::isProbablyAWebsiteURL (path))
        return false;
    return juce::File (path).isAChildOf (trashFolder()) || path.contains ("/.Trash-") || path.contains ("/.Trash/");
}

bool VLXPlaylistManager::moveToTrash (const juce::File& file)
{
    // The freedesktop trash: the file goes to files/, its origin and time to info/<name>.trashinfo.
    if (! file.existsAsFile())
        return false;
    const auto trash = trashFolder();
    const auto files = trash.getChildFile ("files"), info = trash.getChildFile ("info");
    if (! files.createDirectory() || ! info.createDirectory())
        return false;
    auto target = files.getChildFile (file.getFileName());
    if (target.exists() || info.getChildFile (target.getFileName() + ".trashinfo").exists())
        target = target.getNonexistentSibling (true);
    const auto infoFile = info.getChildFile (target.getFileName() + ".trashinfo");
    const auto text =
        "[Trash Info]\nPath=" + juce::URL::addEscapeChars (file.getFullPathName(), false, false).replace ("%2F", "/") +
        "\nDeletionDate=" + juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S") + "\n";
    if (! infoFile.replaceWithText (text, false, false, "\n"))
        return false;
    if (! file.moveFileTo (target))
    {
        infoFile.deleteFile();
        return false;
    }
    return true;
}

//==============================================================================
void VLXPlaylistManager::dropLocalSearchResults()
{
    // Called with m_treeLock held by the operations that change the local music.
    ++m_localMusicChanges;
    for (auto* root : m_rootCollections)
        if (root->Name == "Local Searches")
            for (auto* category : root->m_collections)
            {
                category->clearCollections();
                category->clearTrackLists();
            }
}

namespace
{
// The stored results of one kind are kept in the order of their last use, the most recent last.
// Moves the result named key to the end; false when there is none.
template <typename Node> bool markUsed (std::vector<Node*>& stored, const juce::String& key)
{
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (equalsFolded ((*it)->Name, key))
        {
            std::rotate (it, it + 1, stored.end());
            return true;
        }
    return false;
}

// Deletes the least recently used results beyond the bound (the newest, at the end, stays).
template <typename Node> void keepMostRecent (std::vector<Node*>& stored, std::size_t bound)
{
    if (stored.size() <= bound)
        return;
    const auto excess = static_cast<std::ptrdiff_t> (stored.size() - bound);
    for (auto it = stored.begin(); it != stored.begin() + excess; ++it)
        delete *it;
    stored.erase (stored.begin(), stored.begin() + excess);
}
} // namespace

template <typename Result, typename Reuse, typename Search>
bool VLXPlaylistManager::runLocalSearch (const juce::String& categoryName, int categoryKind, const juce::String& text,
                                         std::vector<Result*>& results, Reuse&& reuse, Search&& search)
{
    const CRankedLock::ScopedLockType tree (m_treeLock);
    const auto key = "search:" + text;
    auto* searches = getOrCreateCollection (nullptr, "Local Searches", nodekind::kLocalSearches);
    auto* category = searches->findCollectionByPlaylistId (categoryKind);
    if (category == nullptr)
        category = getOrCreateCollection (searches, categoryName, categoryKind);
    // Track searches store their results as lists, the others as collections.
    const bool storedAsLists = categoryKind == nodekind::kLocalTrackSearches;
    if (storedAsLists ? markUsed (category->m_trackLists, key) : markUsed (category->m_collections, key))
        if (reuse (*category, key, results))
            return true;
    auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    if (! search (*category, *music, key, results))
        return false;
    // Every distinct text would otherwise stay stored until the local music changes, and any
    // client may search: the oldest results go. (Nobody holds a pointer into them past the tree
    // lock; the cache file does not hold "Local Searches".)
    if (storedAsLists)
        keepMostRecent (category->m_trackLists, kStoredSearchesPerKind);
    else
        keepMostRecent (category->m_collections, kStoredSearchesPerKind);
    return true;
}

bool VLXPlaylistManager::searchLocalArtists (const juce::String& text, std::vector<VLXPlaylistCollection*>& results)
{
    return runLocalSearch (
        "Local Artist Searches", nodekind::kLocalArtistSearches, text, results,
        [] (VLXPlaylistCollection& category, const juce::String& key, std::vector<VLXPlaylistCollection*>& out)
        {
            for (auto* node : category.m_collections)
                if (equalsFolded (node->Name, key))
                {
                    out.insert (out.end(), node->m_collections.begin(), node->m_collections.end());
                    return true;
                }
            return false;
        },
        [this, &text] (VLXPlaylistCollection& category, VLXPlaylistCollection& music, const juce::String& key,
                       std::vector<VLXPlaylistCollection*>& out)
        {
            auto* artists = getOrCreateCollection (&music, "Local Artists", nodekind::kLocalArtists);
            VLXPlaylistCollection* result = nullptr;
            auto add = [&] (VLXPlaylistCollection* artist)
            {
                if (result == nullptr)
                {
                    result = new VLXPlaylistCollection (this);
                    result->Name = key;
                    category.m_collections.push_back (result);
                }
                auto copy = std::make_unique<VLXPlaylistCollection> (this);
                copy->copyFrom (artist);
                result->m_collections.push_back (copy.release());
            };
            bool variousRule = true;
            for (auto* artist : artists->m_collections)
            {
                // An artist found by its own name is listed once: the "Various Artists" rule
                // below looks only into those the name did not find.
                if (containsText (artist->Name, text))
                {
                    add (artist);
                    continue;
                }
                if (variousRule && artist->Name.containsIgnoreCase ("Various Artists"))
                    for (auto* album : artist->m_trackLists)
                        if (containsText (album->Artist, text))
                        {
                            add (artist);
                            variousRule = false;
                            break;
                        }
            }
            if (result == nullptr)
                return false;
            out.insert (out.end(), result->m_collections.begin(), result->m_collections.end());
            return true;
        });
}

namespace
{
// The album and playlist searches: a result collection holding copies of matching lists.
bool reuseListResult (VLXPlaylistCollection& category, const juce::String& key, std::vector<CTrackList*>& out)
{
    for (auto* node : category.m_collections)
        if (equalsFolded (node->Name, key))
        {
            out.insert (out.end(), node->m_trackLists.begin(), node->m_trackLists.end());
            return true;
        }
    return false;
}

bool searchLists (VLXPlaylistManager& manager, VLXPlaylistCollection& category, VLXPlaylistCollection& source,
                  const juce::String& key, const juce::String& text, std::vector<CTrackList*>& out)
{
    VLXPlaylistCollection* result = nullptr;
    for (auto* list : source.m_trackLists)
        if (containsText (list->Name, text))
        {
            if (result == nullptr)
            {
                result = new VLXPlaylistCollection (&manager);
                result->Name = key;
                category.m_collections.push_back (result);
            }
            auto copy = std::make_unique<CTrackList> (CTrackList::Notifications::off);
            copy->copyFrom (list, false, -1);
            result->m_trackLists.push_back (copy.release());
        }
    if (result == nullptr)
        return false;
    out.insert (out.end(), result->m_trackLists.begin(), result->m_trackLists.end());
    return true;
}
} // namespace

bool VLXPlaylistManager::searchLocalAlbums (const juce::String& text, std::vector<CTrackList*>& results)
{
    return runLocalSearch ("Local Album Searches", nodekind::kLocalAlbumSearches, text, results, reuseListResult,
                           [this, &text] (VLXPlaylistCollection& category, VLXPlaylistCollection& music,
                                          const juce::String& key, std::vector<CTrackList*>& out)
                           {
                               return searchLists (
                                   *this, category,
                                   *getOrCreateCollection (&music, "Local Albums", nodekind::kLocalAlbums), key, text,
                                   out);
                           });
}

bool VLXPlaylistManager::searchLocalPlaylists (const juce::String& text, std::vector<CTrackList*>& results)
{
    return runLocalSearch ("Local Playlist Searches", nodekind::kLocalPlaylistSearches, text, results, reuseListResult,
                           [this, &text] (VLXPlaylistCollection& category, VLXPlaylistCollection& music,
                                          const juce::String& key, std::vector<CTrackList*>& out)
                           {
                               return searchLists (
                                   *this, category,
                                   *getOrCreateCollection (&music, "Local Playlists", nodekind::kLocalPlaylists), key,
                                   text, out);
                           });
}

bool VLXPlaylistManager::searchLocalTracks (const juce::String& text, std::vector<CTrack*>& results)
{
    return runLocalSearch (
        "Local Track Searches", nodekind::kLocalTrackSearches, text, results,
        [] (VLXPlaylistCollection& category, const juce::String& key, std::vector<CTrack*>& out)
        {
            for (auto* list : category.m_trackLists)
                if (equalsFolded (list->Name, key))
                {
                    for (auto& track : list->m_tracks)
                        out.push_back (track.get());
                    return true;
                }
            return false;
        },
        [&text] (VLXPlaylistCollection& category, VLXPlaylistCollection& music, const juce::String& key,
                 std::vector<CTrack*>& out)
        {
            auto* tracks = getOrCreateTrackList (&music, "Local Tracks", nodekind::kLocalTracks);
            CTrackList* result = nullptr;
            for (auto& track : tracks->m_tracks)
                if (containsText (track->Title, text) || containsText (track->Artist, text))
                {
                    if (result == nullptr)
                    {
                        result = new CTrackList (CTrackList::Notifications::off);
                        result->Name = key;
                        category.m_trackLists.push_back (result);
                    }
                    result->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                }
            if (result == nullptr)
                return false;
            for (auto& track : result->m_tracks)
                out.push_back (track.get());
            return true;
        });
}

//==============================================================================
// The searches of the user's streaming collections: copies the caller owns.
bool VLXPlaylistManager::searchMyArtists (const juce::String& text, std::vector<VLXPlaylistCollection*>& results)
{
    const CRankedLock::ScopedLockType tree (m_treeLock);
    auto* source = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), "My Artists",
                                          nodekind::kMyArtists);
    bool any = false;
    for (auto* artist : source->m_collections)
        if (containsText (artist->Name, text))
        {
            auto* copy = new VLXPlaylistCollection (this);
            copy->copyFrom (artist);
            copy->m_libraryLocation = 1;
            results.push_back (copy);
            any = true;
        }
    return any;
}

bool VLXPlaylistManager::searchMyListsOf (const juce::String& name, int kind, const juce::String& text,
                                          std::vector<CTrackList*>& results)
{
    const CRankedLock::ScopedLockType tree (m_treeLock);
    auto* source = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), name, kind);
    bool any = false;
    for (auto* list : source->m_trackLists)
        if (containsText (list->Name, text))
        {
            auto* copy = new CTrackList (CTrackList::Notifications::off);
            copy->copyFrom (list, false, -1);
            copy->m_libraryLocation = 1;
            results.push_back (copy);
            any = true;
        }
    return any;
}

bool VLXPlaylistManager::searchMyAlbums (const juce::String& text, std::vector<CTrackList*>& results)
{
    return searchMyListsOf ("My Albums", nodekind::kMyAlbums, text, results);
}

bool VLXPlaylistManager::searchMyPlaylists (const juce::String& text, std::vector<CTrackList*>& results)
{
    return searchMyListsOf ("My Playlists", nodekind::kMyPlaylists, text, results);
}

bool VLXPlaylistManager::searchMyTracks (const juce::String& text, std::vector<CTrack*>& results)
{
    const CRankedLock::ScopedLockType tree (m_treeLock);
    auto* source = getOrCreateTrackList (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), "My Tracks",
                                         nodekind::kMyTracks);
    bool any = false;
    for (auto& track : source->m_tracks)
        if (containsText (track->Title, text))
        {
            auto* copy = CTrack::createCopy (track.get());
            copy->m_libraryLocation = 1;
            results.push_back (copy);
            any = true;
        }
    return any;
}

//==============================================================================
void VLXPlaylistManager::addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed)
{
    // The item is found under the tree lock; a list's (or a node's lists') tracks are loaded first
    // with no library lock held (a catalogue list is fetched), and collected, as copies, under the
    // lock again. The streaming playlist is written after the lock is let go.
    std::vector<CTrackPtr> single;
    std::vector<juce::String> toLoad;
    bool itemIsNode = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), "My Playlists",
                               nodekind::kMyPlaylistsForEdits);
        getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic), "Local Playlists",
                               nodekind::kLocalPlaylists);
        if (findTrackListById (playlistId) == nullptr)
        {
            failed = -2;
            return;
        }
        if (auto* track = findTrackById (itemId))
            single.push_back (CTrackPtr (CTrack::createCopy (track)));
        else if (auto* list = findTrackListById (itemId))
            toLoad.push_back (list->m_uuid.toString());
        else if (auto* node = findCollectionById (itemId))
        {
            itemIsNode = true;
            for (auto* l : node->m_trackLists)
                toLoad.push_back (l->m_uuid.toString());
        }
        else
        {
            failed = -2;
            return;
        }
    }
    for (auto& id : toLoad)
        loadTrackListById (id, false, -1);

    const bool tidalEnabled = CAppSettings::getInstance()->getFeatureTidalEnabled();
    std::vector<CTrackPtr> streamed;
    CTrackList* streamingTarget = nullptr;
    juce::Uuid streamingUuid;
    juce::String streamingName;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* myPlaylists = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal),
                                                   "My Playlists", nodekind::kMyPlaylistsForEdits);
        auto* localPlaylists =
            getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                   "Local Playlists", nodekind::kLocalPlaylists);
        auto* target = findTrackListById (playlistId);
        if (target == nullptr)
        {
            failed = -2; // went while the item's lists were loading
            return;
        }
        std::vector<CTrackPtr> items = single;
        const auto collect = [&items] (const CTrackList& list)
        {
            for (auto& t : list.m_tracks)
                items.push_back (CTrackPtr (CTrack::createCopy (t.get())));
        };
        if (itemIsNode)
        {
            auto* node = findCollectionById (itemId);
            if (node == nullptr)
            {
                failed = -2;
                return;
            }
            for (auto* l : node->m_trackLists)
                collect (*l);
        }
        else if (! toLoad.empty())
        {
            auto* list = findTrackListById (toLoad.front());
            if (list == nullptr)
            {
                failed = -2;
                return;
            }
            collect (*list);
        }

        CTrackList* localTarget = target->m_playlistId == nodekind::kLocalPlaylists ? target : nullptr;
        bool anyLocal = false;
        for (auto& item : items)
            if (item->TidalId.isEmpty())
                anyLocal = true;
            else if (tidalEnabled)
                streamed.push_back (item);
        if (! streamed.empty())
        {
            // The user's streaming playlist of the target's name takes the catalogue's tracks
            // (sent after the lock is let go); a new one is made when there is none.
            streamingName = target->Name;
            if ((streamingTarget = myPlaylists->findTrackListByName (target->Name)) != nullptr)
                streamingUuid = streamingTarget->m_uuid;
        }
        if (tidalEnabled && anyLocal && target->m_playlistId == nodekind::kMyPlaylistsForEdits)
        {
            localTarget = localPlaylists->findTrackListByName (target->Name);
            if (localTarget == nullptr)
            {
                localTarget = new CTrackList();
                localTarget->Name = target->Name;
                localTarget->m_playlistId = nodekind::kLocalPlaylists;
                localPlaylists->m_trackLists.push_back (localTarget);
                noteLocalListsChanged();
            }
        }
        if (localTarget == nullptr)
            // Only the user's own playlists take tracks here; catalogue tracks went to the service.
            failed = streamed.empty() ? 1 : 0;
        else if (items.empty())
            failed = -2; // nothing to add: the playlist stays as it is
        else
        {
            for (auto& item : items)
                localTarget->m_tracks.push_back (CTrackPtr (CTrack::createCopy (item.get())));
            localTarget->recountTracks();
            failed = 0;
        }
        if (failed != 0)
            return; // nothing changed
    }
    if (! streamed.empty())
    {
        std::vector<CTrack*> tracks;
        for (auto& t : streamed)
            tracks.push_back (t.get());
        if (streamingTarget != nullptr)
            addTracksToTidalPlaylistIn (streamingTarget, true, streamingUuid, tracks);
        else
            createTidalPlaylistWithTracks (streamingName, tracks);
    }
    setPlaylistsETag (nowStamp());
    m_playlistsChanged = true;
    m_userEditsModified = 1;
    sendChangeMessage();
}

void VLXPlaylistManager::removeTrackFromPlaylist (const juce::String& listReference, const juce::String& trackId,
                                                  const juce::String& deleteText, int& failed)
{
    bool removed = false, artistGone = false;
    std::vector<juce::File> toTrash;
    std::vector<std::unique_ptr<CTrackList>> streamingCopies;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
        auto* playlists = getOrCreateCollection (music, "Local Playlists", nodekind::kLocalPlaylists);
        auto* albums = getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
        auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
        auto* myPlaylists = getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal),
                                                   "My Playlists", nodekind::kMyPlaylists);
        const bool deleteFromDisk = deleteText == "true" || deleteText == "1";
        if (deleteFromDisk)
            debugTrace ("Delete Item From Disc");

        // Takes every entry of the track out of the list; true when there was one. The first
        // entry's file is kept for the trash when the track's file goes too.
        juce::String file;
        auto takeFrom = [&] (CTrackList* list)
        {
            bool found = false;
            auto& tracks = list->m_tracks;
            for (size_t i = tracks.size(); i-- > 0;)
                if (tracks[i]->m_uuid.toString() == trackId)
                {
                    if (tracks[i]->TidalId.isEmpty() && file.isEmpty())
                        file = tracks[i]->File;
                    tracks.erase (tracks.begin() + (long) i);
                    list->recountTracks();
                    found = true;
                }
            return found;
        };

        // A reference names a node kind only when it is the whole text: an album uuid that begins
        // with these digits names that album. "Local Tracks": the track leaves the library.
        // "Local Playlists": it leaves every playlist (and nothing else). An album: it leaves
        // that album (the artist's list and its copy in "Local Albums" alike), and, when its file
        // goes to the trash, the library. A track found nowhere changes nothing, and the flag
        // keeps the caller's value: the request fails.
        bool leavesLibrary = false;
        if (trackId.isEmpty())
        {
        }
        else if (listReference == juce::String (nodekind::kLocalTracks))
        {
            leavesLibrary = true;
        }
        else if (listReference == juce::String (nodekind::kLocalPlaylists))
        {
            for (auto* playlist : playlists->m_trackLists)
                if (playlist->m_libraryLocation == 0 && takeFrom (playlist))
                {
                    debugTrace ("Remove Item From Playlist");
                    removed = true;
                }
        }
        else if (listReference.isNotEmpty())
        {
            bool isAlbum = false;
            for (auto* list : albums->m_trackLists)
                if (list->m_uuid.toString() == listReference && list->m_libraryLocation == 0)
                {
                    isAlbum = true;
                    debugTrace ("Remove Item From Album");
                    removed = takeFrom (list) || removed;
                }
            for (auto* artist : artists->m_collections)
                for (auto* list : artist->m_trackLists)
                    if (list->m_uuid.toString() == listReference && list->m_libraryLocation == 0)
                    {
                        isAlbum = true;
                        removed = takeFrom (list) || removed;
                    }
            leavesLibrary = removed && deleteFromDisk;
            if (! isAlbum && myPlaylists != nullptr)
            {
                // One of the user's streaming playlists: the track leaves the tree's list at once
                // (its count stays as the catalogue has it); the catalogue's remover gets a private
                // copy of the list as it was, never the tree's list.
                for (auto* list : myPlaylists->m_trackLists)
                {
                    if (list->m_libraryLocation != 1 || list->m_uuid.toString() != listReference)
                        continue;
                    const juce::ScopedLock item (list->m_lock);
                    auto& tracks = list->m_tracks;
                    for (size_t i = 0; i < tracks.size(); ++i)
                        if (tracks[i]->m_uuid.toString() == trackId)
                        {
                            auto copy = std::make_unique<CTrackList> (CTrackList::Notifications::off);
                            copy->copyFrom (list, false, -1);
                            streamingCopies.push_back (std::move (copy));
                            tracks.erase (tracks.begin() + (long) i);
                            break;
                        }
                }
            }
        }

        if (leavesLibrary)
        {
            // A track that leaves the library leaves every list of it, so the tracks, albums,
            // artists and playlists never disagree; an album left without tracks goes, and an
            // artist left without albums with it.
            if (auto* localTracks = findTrackListByPlaylistId (nodekind::kLocalTracks))
                removed = takeFrom (localTracks) || removed;
            for (auto* playlist : playlists->m_trackLists)
                if (takeFrom (playlist))
                    debugTrace ("Remove Item From Playlist");
            for (size_t i = albums->m_trackLists.size(); i-- > 0;)
            {
                auto* album = albums->m_trackLists[i];
                if (takeFrom (album))
                {
                    removed = true;
                    if (album->m_tracks.empty())
                    {
                        delete takeOut (albums->m_trackLists, i);
                        noteLocalListsChanged();
                    }
                }
            }
            for (size_t a = artists->m_collections.size(); a-- > 0;)
            {
                auto* artist = artists->m_collections[a];
                bool emptied = false;
                for (size_t i = artist->m_trackLists.size(); i-- > 0;)
                {
                    auto* album = artist->m_trackLists[i];
                    if (takeFrom (album) && album->m_tracks.empty())
                    {
                        delete takeOut (artist->m_trackLists, i);
                        emptied = true;
                    }
                }
                if (emptied && artist->m_trackLists.empty() && artist->m_collections.empty() &&
                    artist->m_tracks.empty())
                {
                    delete takeOut (artists->m_collections, a);
                    artistGone = true;
                }
            }
            if (removed && deleteFromDisk && file.isNotEmpty() && juce::File (file).existsAsFile())
                toTrash.push_back (juce::File (file));
        }
        if (removed)
        {
            failed = 0;
            dropLocalSearchResults();
        }
    }
    // Only files the library holds as its own tracks go to the trash, after the tree lock.
    juce::StringArray trashed;
    for (auto& file : toTrash)
        if (moveToTrash (file))
            trashed.add (file.getFullPathName());
        else
            debugTrace ("Library: %s could not be moved to the trash", file.getFullPathName().toRawUTF8());
    // The player lets go of them too: a track whose file is in the trash is not left current.
    if (auto* player = m_filePlayerProcessor; player != nullptr && ! trashed.isEmpty())
        player->forgetRemovedFiles (trashed);
    for (auto& copy : streamingCopies)
    {
        waitForTidalThreads();
        m_myTidalChanged = true;
        m_tidalChanged = true;
        m_myTidalCommand = nodekind::kMyPlaylists;
        auto* remover = embedded (CLibraryTidalClient::Embedded::trackRemover);
        if (remover == nullptr || ! isTidalEnabled())
            continue;
        // Request threads remove at once: the remover is prepared by one of them at a time, and
        // only after its previous run (which reads the copy it was given) has ended.
        prepareWriter (*remover, m_trackRemoverLock, nodekind::kMyPlaylists, false,
                       [&]
                       {
                           CMirelError error;
                           remover->prepareScan (copy.get(), nullptr, {}, error, 0, 0, false, {});
                           m_trackRemoverCopy = std::move (copy); // lives until the remover's next preparation
                       });
    }
    if (removed)
    {
        const auto now = nowStamp();
        setAlbumsETag (now);
        setTracksETag (now);
        setPlaylistsETag (now);
        if (artistGone)
        {
            setArtistsETag (now);
            m_artistsChanged = true;
        }
        m_albumsChanged = true;
        m_tracksChanged = true;
        m_playlistsChanged = true;
        m_libraryModified = 1;
        m_userEditsModified = 1;
        sendChangeMessage();
    }
}

void VLXPlaylistManager::reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId,
                                                 int position, int& failed)
{
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* playlists = getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                                 "Local Playlists", nodekind::kLocalPlaylists);
        getOrCreateCollection (getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal), "My Playlists",
                               nodekind::kMyPlaylists);
        debugTrace ("reorderTrackInPlaylist Item In Playlist");
        for (auto* playlist : playlists->m_trackLists)
        {
            if (playlist->m_uuid.toString() != playlistId)
                continue;
            auto& tracks = playlist->m_tracks;
            for (size_t old = 0; old < tracks.size(); ++old)
                if (tracks[old]->m_uuid.toString() == trackId)
                {
                    auto track = tracks[old];
                    tracks.erase (tracks.begin() + (long) old);
                    int at = position > (int) old ? position - 1 : position;
                    at = juce::jlimit (0, (int) tracks.size(), at);
                    tracks.insert (tracks.begin() + at, track);
                    failed = 0;
                    break;
                }
        }
    }
    setPlaylistsETag (nowStamp());
    m_playlistsChanged = true;
    m_userEditsModified = 1;
}

void VLXPlaylistManager::deleteLocalPlaylist (const juce::String& playlistId, int& failed)
{
    bool deleted = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* playlists = getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                                 "Local Playlists", nodekind::kLocalPlaylists);
        auto& lists = playlists->m_trackLists;
        for (size_t i = 0; i < lists.size(); ++i)
            if (lists[i]->m_uuid.toString() == playlistId)
            {
                delete takeOut (lists, i);
                noteLocalListsChanged();
                deleted = true;
                break;
            }
    }
    // An id that names no playlist changes nothing and leaves the flag as it was.
    if (! deleted)
        return;
    failed = 0;
    // Like every other playlist edit: remotes that keep the playlists by their stamp fetch them again.
    setPlaylistsETag (nowStamp());
    m_playlistsChanged = true;
    m_userEditsModified = 1;
    sendChangeMessage();
}

void VLXPlaylistManager::deleteLocalAlbum (const juce::String& albumId, const juce::String& deleteText, int& failed)
{
    if (albumId.isEmpty())
        return;
    std::vector<juce::String> trackIds;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
        auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
        getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
        auto* tracks = getOrCreateTrackList (music, "Local Tracks", nodekind::kLocalTracks);
        for (auto* artist : artists->m_collections)
            for (size_t i = 0; i < artist->m_trackLists.size(); ++i)
                if (artist->m_trackLists[i]->m_uuid.toString() == albumId)
                {
                    // The album's tracks are those filed into it (linked by its id, or held by
                    // it), whatever artist each one names: a guest's track goes with its album.
                    std::set<juce::String> held;
                    for (auto& t : artist->m_trackLists[i]->m_tracks)
                        held.insert (t->m_uuid.toString());
                    for (auto it = tracks->m_tracks.rbegin(); it != tracks->m_tracks.rend(); ++it)
                    {
                        const auto id = (*it)->m_uuid.toString();
                        if ((*it)->AlbumId == albumId || held.count (id) != 0)
                            trackIds.push_back (id);
                    }
                    break;
                }
    }
    // Each removal takes the tree lock itself (and may trash files after it).
    for (auto& id : trackIds)
        removeTrackFromPlaylist (juce::String (nodekind::kLocalTracks), id, deleteText, failed);
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
        auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
        auto* albums = getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
        bool artistGone = false;
        for (size_t a = 0; a < artists->m_collections.size(); ++a)
        {
            auto* artist = artists->m_collections[a];
            auto& lists = artist->m_trackLists;
            for (size_t i = 0; i < lists.size(); ++i)
                if (lists[i]->m_uuid.toString() == albumId)
                {
                    delete takeOut (lists, i);
                    // An artist is its albums: one left without any would list "0 albums" and
                    // answer no album when opened.
                    if (lists.empty() && artist->m_collections.empty() && artist->m_tracks.empty())
                    {
                        delete takeOut (artists->m_collections, a--);
                        artistGone = true;
                    }
                    break;
                }
        }
        if (artistGone)
            setArtistsETag (nowStamp());
        auto& lists = albums->m_trackLists;
        for (size_t i = 0; i < lists.size(); ++i)
            if (lists[i]->m_uuid.toString() == albumId)
            {
                delete takeOut (lists, i);
                noteLocalListsChanged();
                break;
            }
        failed = 0;
        dropLocalSearchResults();
    }
    m_libraryModified = 1;
    sendChangeMessage();
}

void VLXPlaylistManager::deleteLocalArtist (const juce::String& artistId, const juce::String& deleteText, int& failed)
{
    if (artistId.isEmpty())
        return;
    std::vector<juce::String> albumIds;
    bool found = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* artists = getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                               "Local Artists", nodekind::kLocalArtists);
        for (auto* artist : artists->m_collections)
            if (artist->m_uuid.toString() == artistId)
            {
                found = true;
                for (auto* album : artist->m_trackLists)
                    albumIds.push_back (album->m_uuid.toString());
                break;
            }
    }
    if (! found)
        return;
    for (auto& id : albumIds)
        deleteLocalAlbum (id, deleteText, failed);
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* artists = getOrCreateCollection (getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                               "Local Artists", nodekind::kLocalArtists);
        for (size_t i = 0; i < artists->m_collections.size(); ++i)
            if (artists->m_collections[i]->m_uuid.toString() == artistId)
            {
                delete takeOut (artists->m_collections, i);
                break;
            }
    }
    if (! albumIds.empty())
    {
        setPlaylistsETag (nowStamp());
        m_playlistsChanged = true;
        m_libraryModified = 1;
        m_userEditsModified = 1;
        sendChangeMessage();
    }
}

void VLXPlaylistManager::setPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                                          const juce::String& artwork, const juce::String& artist, int& failed)
{
    failed = 0;
    // A cover is kept only when it is a picture the program may read and send (CoverFile.h), in a
    // folder where the user put music or pictures; a request naming anything else changes nothing
    // and is told the same whatever the path is. Asked before the tree's lock is taken.
    if (artwork.isNotEmpty())
    {
        auto* settings = CAppSettings::getInstance();
        juce::StringArray folders (getLibraryFolders());
        folders.add (settings->getUserLocalLibraryLocation());
        folders.add (settings->getArtworkPath());
        if (! CoverFile::isPicture (artwork) || ! CoverFile::isInsideOneOf (artwork, folders))
        {
            debugTrace ("XB: setPlaylistInfo: the artwork is not a picture of the library's folders");
            failed = kArtworkRefused;
            return;
        }
    }
    bool changed = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        auto* list = findTrackListById (id);
        if (list == nullptr || list->m_libraryLocation == 1)
        {
            debugTrace ("XB: Invalid Playlist: %s", id.toRawUTF8());
            failed = 1;
            return;
        }
        if (info.isNotEmpty() && info != list->Description)
        {
            list->Description = info;
            changed = true;
        }
        const auto oldImage = list->m_localImageFile;
        const auto oldName = list->Name;
        debugTrace ("setPlaylistInfo: %s : %s", artwork.toRawUTF8(), oldImage.toRawUTF8());
        bool imageReplaced = false, nameReplaced = false;
        if (artwork.isNotEmpty())
        {
            changed = true;
            if (artwork != list->m_localImageFile)
            {
                debugTrace ("setPlaylistInfo: replace artwork: %s %s", oldName.toRawUTF8(), artwork.toRawUTF8());
                list->m_localImageFile = list->m_localThumbImageFile = artwork;
                imageReplaced = true;
            }
        }
        if (name.isNotEmpty() && name != list->Name)
        {
            list->Name = name;
            changed = nameReplaced = true;
        }
        const auto oldArtist = list->Artist;
        const bool newArtist = artist.isNotEmpty() && artist != oldArtist;
        if (newArtist)
        {
            changed = true;
            list->Artist = artist; // the edited album takes its new artist too
        }
        const auto finalArtist = newArtist ? artist : oldArtist;
        const auto finalName = nameReplaced ? name : oldName;

        if (newArtist || imageReplaced || nameReplaced)
        {
            auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
            auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
            auto* albums = getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
            auto* tracks = getOrCreateTrackList (music, "Local Tracks", nodekind::kLocalTracks);
            auto* playlists = getOrCreateCollection (music, "Local Playlists", nodekind::kLocalPlaylists);
            // Only the album of this artist is renamed; an empty old artist matches no other
            // album's artist (it would give every album without one the new artist).
            auto isThisAlbum = [&] (const juce::String& albumName, const juce::String& albumArtist)
            { return albumName == oldName && albumArtist == oldArtist; };
            // Filed tracks are shared with copies that readers on other threads hold and read
            // without the tree lock (pages, the player's lists), so an edited track is a new
            // copy (same uuid) put in the place of the old one in every list walked here; a track
            // that several lists share gets one copy, and the old one is kept alive meanwhile so
            // that its address names it alone.
            std::map<const CTrack*, std::pair<CTrackPtr, CTrackPtr>> edited;
            auto editTrack = [&] (CTrackPtr& slot)
            {
                const CTrack& t = *slot;
                // A track filed into this album whose own artist differs (a guest) is the album's
                // by its id: it takes the album's new name and keeps its own artist.
                const bool guest = t.AlbumId.isNotEmpty() && t.AlbumId == id;
                if (! isThisAlbum (t.Album, t.Artist) &&
                    ! (t.Album == oldName && t.AlbumArtist == oldArtist && oldArtist.isNotEmpty()) && ! guest)
                    return;
                const bool ownArtist = guest && ! isThisAlbum (t.Album, t.Artist) && t.AlbumArtist != oldArtist;
                auto found = edited.find (slot.get());
                if (found == edited.end())
                {
                    CTrackPtr copy (CTrack::createCopy (slot.get()));
                    if (copy->AlbumArtist == oldArtist && newArtist)
                        copy->AlbumArtist = artist;
                    copy->Album = finalName;
                    if (! ownArtist)
                        copy->Artist = finalArtist;
                    if (artwork.isNotEmpty() && imageReplaced && copy->m_localImageFile == oldImage)
                        copy->m_localImageFile = copy->m_localThumbImageFile = artwork;
                    found = edited.emplace (slot.get(), std::make_pair (slot, copy)).first;
                }
                slot = found->second.second;
            };

            if (newArtist && oldArtist.isNotEmpty())
                for (auto* a : artists->m_collections)
                    if (a->Name == oldArtist)
                    {
                        // The artist node is renamed only when this album was its only one.
                        if (a->m_trackLists.size() <= 1)
                            a->Name = artist;
                        if (imageReplaced && artwork != a->m_localImageFile && a->m_trackLists.size() <= 1)
                            a->m_localImageFile = a->m_localThumbImageFile = artwork;
                    }
            auto editList = [&] (CTrackList& l)
            {
                if (&l == list)
                {
                    for (auto& t : l.m_tracks)
                        editTrack (t);
                    return;
                }
                if (! isThisAlbum (l.Name, l.Artist))
                    return;
                l.Name = finalName;
                l.Artist = finalArtist;
                if (imageReplaced)
                    l.m_localImageFile = l.m_localThumbImageFile = artwork;
                for (auto& t : l.m_tracks)
                    editTrack (t);
            };
            for (auto* a : artists->m_collections)
                for (auto* l : a->m_trackLists)
                    editList (*l);
            for (auto* l : albums->m_trackLists)
                editList (*l);
            for (auto& t : tracks->m_tracks)
                editTrack (t);
            for (auto* p : playlists->m_trackLists)
                for (auto& t : p->m_tracks)
                    editTrack (t);
        }
        // A new name or artist moves the list (and the albums renamed with it) in sorted orders.
        if (nameReplaced || newArtist)
            noteLocalListsChanged();
        dropLocalSearchResults();
    }
    // The playlists' stamp too: a playlist's own name or picture may be what changed, and a remote
    // that holds the list's etag is told "not changed" while it stays.
    const auto now = nowStamp();
    setTracksETag (now);
    setArtistsETag (now);
    setAlbumsETag (now);
    setPlaylistsETag (now);
    m_tracksChanged = m_artistsChanged = m_albumsChanged = m_playlistsChanged = true;
    if (changed)
    {
        m_libraryModified = 1;
        m_userEditsModified = 1;
    }
    sendChangeMessage();
}
