#pragma once

// What the remote bridge needs of the program around it. The bridge sits below the application
// shell and beside the music library, so it reaches both through these two small interfaces: the
// shell implements IRemoteHost, the library (or an adapter over it) IRemoteLibrary. Tests answer
// both with fakes.

#include "core/CTrackList.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CMirelProcessor;
class CParamSet;
class CDeviceManager;
class GraphDocumentComponent;

/** The application shell as the bridge sees it. Every call may come from any thread unless its
    comment says otherwise. */
class IRemoteHost
{
public:
    virtual ~IRemoteHost() = default;

    /** The graph's processor of that type (0 file player, 3 equaliser, 4 output stage), or null. */
    virtual CMirelProcessor* getProcessor (int processorType) = 0;
    /** The processing graph, or null (graph mode, live input). */
    virtual GraphDocumentComponent* getGraph() = 0;
    /** The program's device list, or null. */
    virtual CDeviceManager* getDeviceManager() = 0;
    /** Performs an application command synchronously; false when it was refused. */
    virtual bool invokeCommand (int commandId) = 0;
    /** True once the application has begun to quit. */
    virtual bool isQuitting() = 0;

    /** The four library-change flags of the application, reported once and then cleared. */
    struct LibraryChanges
    {
        bool tracks = false;
        bool artists = false;
        bool albums = false;
        bool playlists = false;
    };
    virtual LibraryChanges takeLibraryChanges() = 0;

    virtual juce::String getDefaultAlbumArtPath() = 0;
    virtual juce::String getDefaultTrackArtPath() = 0;

    // Called on the message thread only.
    /** Asks the main window's menu bar to rebuild its items. */
    virtual void menuItemsChanged() = 0;
    /** An information message with one OK button. */
    virtual void showMessage (const juce::String& title, const juce::String& text) = 0;
    /** An OK/Cancel question; true for OK. */
    virtual bool askOkCancel (const juce::String& title, const juce::String& text) = 0;
    enum class ChooserKind
    {
        folder,
        file,
        fileOrFolder
    };
    /** A native chooser; true with the choice in result, false when the user cancelled. */
    virtual bool choose (ChooserKind kind, const juce::String& title, const juce::File& start,
                         const juce::String& patterns, juce::File& result) = 0;
    /** Shows a file or folder in the system's file browser. */
    virtual void revealToUser (const juce::File& file) = 0;
};

/** An artist of the library as the bridge reads it: a copy of the collection's facts and copies
    of its albums, never lists of the tree. */
struct RemoteArtistNode
{
    juce::Uuid uuid;
    juce::String name, description, artworkPath;
    std::vector<CTrackList*> albums;
    /** Keeps the albums alive: they belong to it (or to a copy it holds). */
    std::shared_ptr<const void> owner;
    int childCollections = 0;
    int location = 0;
    bool available = true;
};

/** A genre or a mood of the streaming catalogue as the bridge shows it. */
struct RemoteCatalogueEntry
{
    juce::Uuid uuid;
    juce::String name, artworkPath;
};

/** One genre of the streaming catalogue with the lists of its two nodes (under "Playlists" and
    "Albums", named after the genre). */
struct RemoteCatalogueGenre
{
    juce::Uuid genreUuid, playlistsNodeUuid;
    juce::String name, artworkPath;
    std::vector<std::shared_ptr<CTrackList>> playlists, albums; // the caller's own copies
};

/** The results of one kind of a catalogue search, the caller's own (shared tracks, list copies,
    artist facts). */
struct RemoteCatalogueResults
{
    std::vector<std::shared_ptr<CTrack>> tracks;
    std::vector<RemoteArtistNode> artists;
    std::vector<std::shared_ptr<CTrackList>> lists;
};

/** A page of the local tracks, the caller's own: the list it was read from (its uuid and number
    of tracks then) and the tracks of the page (shared). */
struct RemoteTrackPage
{
    juce::Uuid source = juce::Uuid::null(); // (a default uuid is a random one, made anew for every page)
    juce::int64 size = 0;
    std::vector<std::shared_ptr<CTrack>> tracks;
};

/** Given a list's number of tracks, the range [first, end) of it that a page takes. */
using RemotePagePick = std::function<std::pair<juce::int64, juce::int64> (juce::int64 size)>;

/** Fills page from list: the list's uuid and number of tracks, and the tracks of the range that
    pick takes (shared with the list, not copied). */
inline void fillTrackPage (const CTrackList& list, const RemotePagePick& pick, RemoteTrackPage& page)
{
    page.source = list.m_uuid;
    page.size = (juce::int64) list.m_tracks.size();
    const auto [first, end] = pick (page.size);
    page.tracks.assign (list.m_tracks.begin() + first, list.m_tracks.begin() + end);
}

/** A list of a local node wanted for a page: its position in the node and the uuid it must have
    there (a null uuid takes whatever list is there). */
struct RemoteListAt
{
    std::size_t position = 0;
    juce::Uuid uuid = juce::Uuid::null();
};

/** Given a node's number of lists, the lists a page takes. */
using RemoteListPick = std::function<std::vector<RemoteListAt> (juce::int64 size)>;

/** What a local node's lists are sorted by: each one's uuid, name and artist, in the node's order. */
struct RemoteListKey
{
    juce::Uuid uuid;
    juce::String name, artist;
};

/** The keys of a local node's lists in the node's order, and the library's change stamp of those
    lists read with them (0: the library keeps none; the keys themselves are compared then). */
struct RemoteListKeys
{
    std::uint64_t stamp = 0;
    std::vector<RemoteListKey> keys;
};

/** True while lists are still those keys were read from: the same number, each with the same uuid
    in the same place and the very same name and artist texts (a text set since is a new one, even
    when it reads the same). */
inline bool sameListKeys (const std::vector<const CTrackList*>& lists, const std::vector<RemoteListKey>& keys)
{
    if (lists.size() != keys.size())
        return false;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (lists[i]->m_uuid != keys[i].uuid ||
            lists[i]->Name.getCharPointer().getAddress() != keys[i].name.getCharPointer().getAddress() ||
            lists[i]->Artist.getCharPointer().getAddress() != keys[i].artist.getCharPointer().getAddress())
            return false;
    return true;
}

/** The music library as the bridge sees it: the playlist manager's operations that the remote
    requests use. Lookups never answer an object of the library tree: they answer the caller's own
    copies, made under the library's lock (lists with their fields copied and their tracks shared,
    tracks copied), so another request's edit of the library cannot free or change what a request
    reads. Operations that act on the library take ids, or a copy the library finds its own object
    for again. */
class IRemoteLibrary
{
public:
    virtual ~IRemoteLibrary() = default;

    /** The manager's notification set: 0 "Done Scanning", 1 "Remote Calling"; null when none. */
    virtual CParamSet* getNotifyParams() = 0;

    virtual std::shared_ptr<CTrackList> findTrackListById (const juce::String& id) = 0;
    virtual std::shared_ptr<CTrackList> findTrackListOfTrack (const juce::String& trackUuid) = 0;
    /** Tracks a view is about to list (shared with the library's): the library looks whether their
        files are still there and marks those whose file is gone unavailable. */
    virtual void markGoneFiles (const std::vector<std::shared_ptr<CTrack>>& tracks) { juce::ignoreUnused (tracks); }
    virtual std::shared_ptr<CTrack> findTrackById (const juce::String& id) = 0;
    /** An artist (a collection) by id: false when none; else copies of its albums in order and the
        value of its "Selected Playlist" parameter. */
    virtual bool findArtist (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& albums,
                             int& selectedPlaylist) = 0;

    /** Appends copies of list's tracks (a copy from a lookup) from start on to out. The library
        writes some fields of the tracks its copies share (a picture found again), so it makes
        these copies under its lock; this default copies them as they stand. */
    virtual void copyTracks (const CTrackList& list, int start, std::vector<CTrackPtr>& out)
    {
        for (int i = juce::jmax (0, start); i < list.getNumTracks(); ++i)
            if (auto* track = list.getTrack (i))
                out.emplace_back (CTrack::createCopy (track));
    }

    /** Hands a list (a copy from a lookup) to the file player as the playing playlist. */
    virtual bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) = 0;
    /** Starts loading the streamed tracks of the library's list with the uuid of list (a copy from
        a lookup); completion through "Done Scanning". */
    virtual void loadTrackList (CTrackList* list, bool play, int offset) = 0;
    /** The thumbnail (size != 0) or full-size artwork file of a track. */
    virtual juce::String getTrackArtworkPath (CTrack* track, int size) = 0;
    /** getTrackArtworkPath of each track of a page (none null), in order. This default asks for
        them one by one. */
    virtual std::vector<juce::String> getTrackArtworkPaths (const std::vector<CTrack*>& tracks, int size)
    {
        std::vector<juce::String> paths;
        paths.reserve (tracks.size());
        for (auto* track : tracks)
            paths.push_back (getTrackArtworkPath (track, size));
        return paths;
    }

    /** Adds a track (or every track of a list or collection) to a playlist; failed -2 when
        either is missing, else 0. */
    virtual void addTrackToPlaylist (const juce::String& playlistId, const juce::String& itemId, int& failed) = 0;
    virtual void deleteLocalPlaylist (const juce::String& id, int& failed) = 0;
    virtual void reorderTrackInPlaylist (const juce::String& playlistId, const juce::String& trackId, int position,
                                         int& failed) = 0;

    /** "Local Music" > "Local Tracks" (a copy), or null. */
    virtual std::shared_ptr<CTrackList> getLocalTrackList() = 0;
    /** A page of "Local Music" > "Local Tracks" read in one go: pick is given the list's number of
        tracks and answers the range to take, and only those tracks are copied (a page of a large
        library costs its own tracks, not the whole list). False, page unchanged, when there is no
        such list. This default takes them from a copy of the whole list. */
    virtual bool getLocalTrackPage (const RemotePagePick& pick, RemoteTrackPage& page)
    {
        const auto list = getLocalTrackList();
        if (list == nullptr)
            return false;
        fillTrackPage (*list, pick, page);
        return true;
    }
    /** Copies of the lists of "Local Music" > "Local Albums" (42) or "Local Playlists" (44), the
        node made when missing: their facts and shared tracks, for answers (a copy may have no
        notification values). */
    virtual std::vector<std::shared_ptr<CTrackList>> getLocalLists (int nodeId) = 0;
    /** Copies of some lists of "Local Albums" (42) or "Local Playlists" (44), read in one go: pick
        is given the node's number of lists (into size) and answers the ones to copy, in the page's
        order (positions past the end are skipped). False, copies empty, when a list wanted by uuid
        is no longer at its position, or when unchanged is given and the node's lists are no longer
        those it was read from (its stamp is no longer the library's, or, without a stamp, not
        sameListKeys). This default takes them from copies of all the lists. */
    virtual bool getLocalListsAt (int nodeId, const RemoteListKeys* unchanged, const RemoteListPick& pick,
                                  std::vector<std::shared_ptr<CTrackList>>& copies, juce::int64& size)
    {
        const auto all = getLocalLists (nodeId);
        size = (juce::int64) all.size();
        copies.clear();
        if (unchanged != nullptr)
        {
            std::vector<const CTrackList*> lists;
            for (const auto& list : all)
                lists.push_back (list.get());
            if (! sameListKeys (lists, unchanged->keys))
                return false;
        }
        for (const auto& at : pick (size))
        {
            if (at.position >= all.size())
                continue;
            if (! at.uuid.isNull() && all[at.position]->m_uuid != at.uuid)
            {
                copies.clear();
                return false;
            }
            copies.push_back (all[at.position]);
        }
        return true;
    }
    /** The uuid, name and artist of each list of "Local Albums" (42) or "Local Playlists" (44), in
        the node's order, and the library's change stamp of them. This default reads them from
        copies of the lists, with no stamp. */
    virtual RemoteListKeys getLocalListKeys (int nodeId)
    {
        RemoteListKeys read;
        for (const auto& list : getLocalLists (nodeId))
            read.keys.push_back ({ list->m_uuid, list->Name, list->Artist });
        return read;
    }
    /** The artists of "Local Music" > "Local Artists", in the tree's order. */
    virtual std::vector<RemoteArtistNode> getLocalArtists() = 0;
    /** The stored total of a local node (40, 41, 42, 44). */
    virtual int getNodeTotal (int nodeId) = 0;
    /** The change stamps of the local tracks, artists, albums and playlists. */
    virtual juce::String getTracksETag() = 0;
    virtual juce::String getArtistsETag() = 0;
    virtual juce::String getAlbumsETag() = 0;
    virtual juce::String getPlaylistsETag() = 0;
    /** A list's artwork: its URL, else its thumbnail or image file, else the default album or
        playlist art. */
    virtual juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail) = 0;
    /** getTrackListArtworkPath of each list of a page (none null), in order. This default asks
        for them one by one. */
    virtual std::vector<juce::String> getTrackListArtworkPaths (const std::vector<CTrackList*>& lists, bool album,
                                                                bool thumbnail)
    {
        std::vector<juce::String> paths;
        paths.reserve (lists.size());
        for (auto* list : lists)
            paths.push_back (getTrackListArtworkPath (list, album, thumbnail));
        return paths;
    }

    /** An artist (collection) by uuid, artist id or catalogue uuid: false when none. */
    virtual bool findArtistNode (const juce::String& id, RemoteArtistNode& artist) = 0;
    /** Loads a catalogue artist's albums on the calling thread (nothing for local artists), from
        the album at fromOffset on (below 0: where its last load ended). */
    virtual void loadArtistAlbums (const juce::String& artistId, int fromOffset) = 0;

    // Searches: the matches of the local library first, then those of the user's catalogue
    // favourites, appended to the given list. The results are the caller's own (copies or shared
    // tracks): another thread's edit of the library cannot take them away while they are read.
    virtual void searchArtists (const juce::String& term, std::vector<RemoteArtistNode>& found) = 0;
    virtual void searchAlbums (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) = 0;
    virtual void searchTracks (const juce::String& term, std::vector<std::shared_ptr<CTrack>>& found) = 0;
    virtual void searchPlaylists (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) = 0;
    /** True when the text names a stored catalogue search ("Tidal" > "My Searches"). */
    virtual bool hasCatalogueSearch (const juce::String& term) = 0;

    // Editing. The failure flag is left as it was when the item is not found.
    virtual void deleteLocalArtist (const juce::String& id, const juce::String& deleteFile, int& failed) = 0;
    virtual void deleteLocalAlbum (const juce::String& id, const juce::String& deleteFile, int& failed) = 0;
    /** Removes a track from the list that the reference names (40 "Local Tracks", 44 the first
        local playlist, else a list's uuid); "true" or "1" also deletes the file of a local track
        that the library holds. */
    virtual void removeTrackFromPlaylist (const juce::String& listReference, const juce::String& trackUuid,
                                          const juce::String& deleteFile, int& failed) = 0;
    /** Removes an item from the user's catalogue favourites (node 26/28 list, 27 artist, 29 track);
        false when nothing has the id. */
    virtual bool removeFromCatalogueFavourites (int node, const juce::String& id) = 0;
    /** Appends a new list to "Local Music" > "Local Playlists" (made when missing) unless a list
        there already bears its name: the name is checked and the list added in one step, so two
        requests with one new name cannot both add it. Null, with nameTaken set and nothing
        changed, when the name is taken; null when there is no such node. Otherwise (and when
        there is no node) marks the playlists changed and tells the library's listeners. */
    virtual std::shared_ptr<CTrackList> addLocalPlaylist (std::unique_ptr<CTrackList> list, bool& nameTaken) = 0;
    virtual void setPlaylistInfo (const juce::String& id, const juce::String& info, const juce::String& name,
                                  const juce::String& artwork, const juce::String& artist, int& failed) = 0;

    virtual bool isWorking() = 0;
    virtual void importITunesLibrary() = 0;
    virtual bool addFolderToLibrary (const juce::String& folder, const juce::String& text, bool arrange,
                                     bool saveWhenDone) = 0;
    /** The rescan of those folders, each in turn, the library saved after the last; its end
        names the files every folder left out. True when every folder was scanned. */
    virtual bool rescanFolders (const juce::StringArray& folders, bool arrange)
    {
        bool all = true;
        for (int i = 0; i < folders.size(); ++i)
            all = addFolderToLibrary (folders[i], {}, arrange, i == folders.size() - 1) && all;
        return all;
    }
    /** The folders the user added to the library, kept with it: the rescan covers them. */
    virtual juce::StringArray getLibraryFolders() { return {}; }
    virtual void cancelLoading (const juce::String& source) = 0;
    /** Writes every unsaved change to the cache file and waits for it (bounded); false when the
        write failed or did not end in time. */
    virtual bool saveLibrary() = 0;
    virtual float getProgress (juce::String& status) = 0;
    virtual void clearLibrary (const juce::String& source, bool reinitialise) = 0;
    virtual bool getStatus (const juce::String& source, double& progress, juce::String& text) = 0;
    virtual juce::String getStatusText() = 0;
    /** True when status (what getStatusText said) is what the load found wrong with the library's
        file (kept elsewhere by the last quit, or unreadable): a line the user must see. */
    virtual bool isLibraryFileNotice (const juce::String& /*status*/) { return false; }
    virtual void addToLibrary (const juce::String& folder) = 0;
    virtual void addFilesToLibrary (const juce::String& files) = 0;

    // The streaming catalogue. Every load runs on the calling thread and returns when it has ended
    // or given up; the nodes it needs are made in the tree. While the catalogue is switched off
    // nothing is asked of it and the nodes answer what they already hold. A library without the
    // catalogue answers nothing, which is what these defaults do.

    /** Loads "Tidal" > "Genres" and answers its genres in order. */
    virtual std::vector<RemoteCatalogueEntry> loadCatalogueGenres() { return {}; }
    /** Loads the playlists and albums of the genre with that id until each node holds upTo lists
        or the catalogue has no more; false when the id names no genre (no "Genres" node). */
    virtual bool loadCatalogueGenre (const juce::String& id, int upTo, RemoteCatalogueGenre& genre)
    {
        juce::ignoreUnused (id, upTo, genre);
        return false;
    }
    /** Loads "Tidal" > "Moods" and answers its moods in order. */
    virtual std::vector<RemoteCatalogueEntry> loadCatalogueMoods() { return {}; }
    /** Loads the playlists of the mood with that id (copies); false when the id names no
        collection or there is no "Moods" node. */
    virtual bool loadCatalogueMood (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& playlists)
    {
        juce::ignoreUnused (id, playlists);
        return false;
    }
    /** Adds a user playlist of that name under "Tidal" > "My Playlists" and creates it in the
        account; nothing for an empty name. When the tree has no top-level collection, one named
        like the playlist is added first. */
    virtual void createCataloguePlaylist (const juce::String& name) { juce::ignoreUnused (name); }
    /** Removes a playlist of the user's favourites; false when no list has the id. */
    virtual bool removeCataloguePlaylist (const juce::String& id)
    {
        juce::ignoreUnused (id);
        return false;
    }
    /** The catalogue track list "Tidal" > name (node id nodeId), loaded until it holds upTo tracks
        or the catalogue's total; total is the node's stored total. Null without a catalogue. */
    virtual std::shared_ptr<CTrackList> loadCatalogueTracks (int nodeId, const juce::String& name, int upTo, int& total)
    {
        juce::ignoreUnused (nodeId, name, upTo);
        total = 0;
        return nullptr;
    }
    /** The lists (albums or playlists) of the catalogue collection "Tidal" > name, loaded the same
        way: copies, the caller's own (a later reload may free the tree's lists). */
    virtual std::vector<std::shared_ptr<CTrackList>> loadCatalogueLists (int nodeId, const juce::String& name, int upTo,
                                                                         int& total)
    {
        juce::ignoreUnused (nodeId, name, upTo);
        total = 0;
        return {};
    }
    /** The artists of "Tidal" > "My Artists" (node id nodeId), loaded the same way. */
    virtual std::vector<RemoteArtistNode> loadCatalogueArtists (int nodeId, int upTo, int& total)
    {
        juce::ignoreUnused (nodeId, upTo);
        total = 0;
        return {};
    }
    /** A catalogue category's track list (by node id), or null. */
    virtual std::shared_ptr<CTrackList> findCatalogueTrackList (int category)
    {
        juce::ignoreUnused (category);
        return nullptr;
    }
    /** A catalogue category's collection (by node id): false when there is none; else copies of
        its lists in order, its stored total and its ETag (empty until a load stored one). */
    virtual bool findCatalogueCollection (int category, std::vector<std::shared_ptr<CTrackList>>& lists, int& total,
                                          juce::String& etag)
    {
        juce::ignoreUnused (category, lists, total, etag);
        return false;
    }
    /** Starts loading a category from an offset; its end is reported through "Done Scanning". */
    virtual void requestCatalogueCategory (int category, int offset) { juce::ignoreUnused (category, offset); }
    /** Runs a catalogue search of one kind (18 tracks, 19 artists, 20 albums, 21 playlists) from
        index (below 1: afresh) and waits for it; false when the search failed. results get what
        "Tidal" > "My Searches" > the text holds of that kind. */
    virtual bool searchCatalogue (const juce::String& term, int command, int index, RemoteCatalogueResults& results)
    {
        juce::ignoreUnused (term, command, index, results);
        return false;
    }
    /** A new list of "Tidal" > "My Albums" for a catalogue album id, with its tracks loaded; null
        when the catalogue is not available. */
    virtual std::shared_ptr<CTrackList> addCatalogueAlbum (const juce::String& albumId)
    {
        juce::ignoreUnused (albumId);
        return nullptr;
    }
    /** Adds an item to the user's catalogue favourites and tells the account: node 29 the track
        with that uuid, 27 the artist with that catalogue id, 28 the album with that catalogue id,
        26 the list with that id. False when no track or list has the id (nothing is sent). */
    virtual bool addCatalogueFavourite (int node, const juce::String& id)
    {
        juce::ignoreUnused (node, id);
        return false;
    }
};

/** A library with nothing in it: every lookup finds nothing, every operation does nothing and
    leaves failure flags as they were. The base of stand-ins that answer a few operations. */
class RemoteLibraryNone : public IRemoteLibrary
{
public:
    CParamSet* getNotifyParams() override { return nullptr; }
    std::shared_ptr<CTrackList> findTrackListById (const juce::String&) override { return nullptr; }
    std::shared_ptr<CTrackList> findTrackListOfTrack (const juce::String&) override { return nullptr; }
    std::shared_ptr<CTrack> findTrackById (const juce::String&) override { return nullptr; }
    bool findArtist (const juce::String&, std::vector<std::shared_ptr<CTrackList>>&, int&) override { return false; }
    bool setPlayingPlaylist (CTrackList*, int, bool, bool) override { return false; }
    void loadTrackList (CTrackList*, bool, int) override {}
    juce::String getTrackArtworkPath (CTrack*, int) override { return {}; }
    void addTrackToPlaylist (const juce::String&, const juce::String&, int&) override {}
    void deleteLocalPlaylist (const juce::String&, int&) override {}
    void reorderTrackInPlaylist (const juce::String&, const juce::String&, int, int&) override {}
    std::shared_ptr<CTrackList> getLocalTrackList() override { return nullptr; }
    std::vector<std::shared_ptr<CTrackList>> getLocalLists (int) override { return {}; }
    std::vector<RemoteArtistNode> getLocalArtists() override { return {}; }
    int getNodeTotal (int) override { return 0; }
    juce::String getTracksETag() override { return {}; }
    juce::String getArtistsETag() override { return {}; }
    juce::String getAlbumsETag() override { return {}; }
    juce::String getPlaylistsETag() override { return {}; }
    juce::String getTrackListArtworkPath (CTrackList*, bool, bool) override { return {}; }
    bool findArtistNode (const juce::String&, RemoteArtistNode&) override { return false; }
    void loadArtistAlbums (const juce::String&, int) override {}
    void searchArtists (const juce::String&, std::vector<RemoteArtistNode>&) override {}
    void searchAlbums (const juce::String&, std::vector<std::shared_ptr<CTrackList>>&) override {}
    void searchTracks (const juce::String&, std::vector<std::shared_ptr<CTrack>>&) override {}
    void searchPlaylists (const juce::String&, std::vector<std::shared_ptr<CTrackList>>&) override {}
    bool hasCatalogueSearch (const juce::String&) override { return false; }
    void deleteLocalArtist (const juce::String&, const juce::String&, int&) override {}
    void deleteLocalAlbum (const juce::String&, const juce::String&, int&) override {}
    void removeTrackFromPlaylist (const juce::String&, const juce::String&, const juce::String&, int&) override {}
    bool removeFromCatalogueFavourites (int, const juce::String&) override { return false; }
    std::shared_ptr<CTrackList> addLocalPlaylist (std::unique_ptr<CTrackList>, bool&) override { return nullptr; }
    void setPlaylistInfo (const juce::String&, const juce::String&, const juce::String&, const juce::String&,
                          const juce::String&, int& failed) override
    {
        failed = 1;
    }
    bool isWorking() override { return false; }
    void importITunesLibrary() override {}
    bool addFolderToLibrary (const juce::String&, const juce::String&, bool, bool) override { return false; }
    void cancelLoading (const juce::String&) override {}
    bool saveLibrary() override { return false; }
    float getProgress (juce::String& status) override
    {
        status = {};
        return 0.0f;
    }
    void clearLibrary (const juce::String&, bool) override {}
    bool getStatus (const juce::String&, double& progress, juce::String& text) override
    {
        progress = 0.0;
        text = {};
        return false;
    }
    juce::String getStatusText() override { return {}; }
    void addToLibrary (const juce::String&) override {}
    void addFilesToLibrary (const juce::String&) override {}
};
