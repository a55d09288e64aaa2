#pragma once

#include "core/CMirelError.h"
#include "core/CRankedLock.h"
#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "core/LibraryNodeKinds.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class VLXPlaylistCollection;

/** Command numbers of the catalogue requests: the kinds of the library nodes that hold their
    results. */
enum TidalCommand
{
    kTidalNewTracks = nodekind::kNewTracks,
    kTidalNewAlbums = nodekind::kNewAlbums,
    kTidalNewPlaylists = nodekind::kNewPlaylists,
    kTidalRecommendedTracks = nodekind::kRecommendedTracks,
    kTidalRecommendedArtists = nodekind::kRecommendedArtists,
    kTidalRecommendedAlbums = nodekind::kRecommendedAlbums,
    kTidalRecommendedPlaylists = nodekind::kRecommendedPlaylists,
    kTidalTopTracks = nodekind::kTopTracks,
    kTidalTopAlbums = nodekind::kTopAlbums,
    kTidalExclusivePlaylists = nodekind::kTopPlaylists,
    kTidalGenres = nodekind::kGenres,
    kTidalGenrePlaylists = nodekind::kGenrePlaylists,
    kTidalGenreAlbums = nodekind::kGenreAlbums,
    kTidalMoods = nodekind::kMoods,
    kTidalRoot = nodekind::kTidal,
    kTidalSearchTracks = nodekind::kSearchTracks,
    kTidalSearchArtists = nodekind::kSearchArtists,
    kTidalSearchAlbums = nodekind::kSearchAlbums,
    kTidalSearchPlaylists = nodekind::kSearchPlaylists,
    kTidalSearchGenres = nodekind::kSearchGenres,
    kTidalUserPlaylist = nodekind::kMyPlaylistsForEdits,
    kTidalUserPlaylists = nodekind::kMyPlaylists,
    kTidalFavoriteArtists = nodekind::kMyArtists,
    kTidalFavoriteAlbums = nodekind::kMyAlbums,
    kTidalFavoriteTracks = nodekind::kMyTracks,
    kTidalMasterAlbums = nodekind::kMasterAlbums
};

/** The request URL of a command's list, or an empty text for a command without one. */
juce::String tidalUrlForCommand (int command, int offset, juce::String countryCode);

/** Checks a pair of credentials without keeping a session: 0 when they produced one, -101 for
    empty credentials or a refusal, -102 when no connection could be made. */
int tidalLogin (const juce::String& userName, const juce::String& password, bool flag);

/** Reports catalogue work to whoever shows it (the playlist manager). */
class CTidalStatusSink
{
public:
    virtual ~CTidalStatusSink() = default;
    virtual void setTidalStatus (bool busy, double progress, const juce::String& text) = 0;
    /** The progress and text last shown for the catalogue; left as given when nothing is shown. */
    virtual void getTidalStatus (double& progress, juce::String& text) { juce::ignoreUnused (progress, text); }
    virtual void setStatusText (const juce::String& text) { juce::ignoreUnused (text); }
    /** The catalogue nodes changed and are to be saved. */
    virtual void setTidalModified() {}
};
void setTidalStatusSink (CTidalStatusSink* sink);

/** Links the artwork of the nodes and tracks the client makes (the artwork manager). */
class CTidalArtworkLinker
{
public:
    virtual ~CTidalArtworkLinker() = default;
    virtual void linkTrackArtwork (CTrack* track) = 0;
    virtual void linkItemArtwork (CTrackList* list) = 0;
    virtual void linkCollectionArtwork (VLXPlaylistCollection* collection) = 0;
};
void setTidalArtworkLinker (CTidalArtworkLinker* linker);

/** The worker thread through which the program talks to the streaming catalogue: one request at
    a time, filed into a target node of the library tree. Also holds the session of the logged-in
    user, and has a first page's target emptied on the message thread before it fills it. */
class CVLXTrackScannerTidal : public juce::Thread, public juce::ChangeBroadcaster, public juce::AsyncUpdater
{
public:
    explicit CVLXTrackScannerTidal (juce::Thread* ownerThread);
    ~CVLXTrackScannerTidal() override;

    void run() override;
    virtual void setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                                juce::String path);
    virtual bool ensureLoggedIn();
    virtual void logout();
    virtual bool prepareScanWithUuid (CTrackList* list, VLXPlaylistCollection* collection,
                                      const juce::String& searchText, CMirelError& error, juce::String uuid,
                                      int command, int offset, bool deepScan, juce::String path);
    virtual bool prepareScan (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& searchText,
                              CMirelError& error, int command, int offset, bool deepScan, juce::String path);

    void handleAsyncUpdate() override;
    CTrackList* getTargetList() const { return m_targetList; }
    VLXPlaylistCollection* getTargetCollection() const { return m_targetCollection; }

    // Session
    bool login (const juce::String& userName, const juce::String& password);

    // Track records
    CTrack* createTrack (juce::String url, juce::String title, juce::String artist, juce::String album,
                         juce::String artworkUrl, int duration);
    bool trackFromJson (const juce::var& track, CTrack** out);
    bool loadTrack (const juce::String& trackId, CTrack** out);
    bool parseTrackList (const juce::var& reply, CTrackList* list);

    // Stream address
    bool getStreamUrl (const juce::String& trackId, juce::String& url);

    // Lists
    bool loadTracks (CTrackList* list);
    void loadAlbums (VLXPlaylistCollection* collection);
    void loadPlaylists (VLXPlaylistCollection* collection);
    void loadArtists (VLXPlaylistCollection* collection);

    // Genres and moods
    void loadGenres (VLXPlaylistCollection* genres);
    void loadGenreAlbums (VLXPlaylistCollection* target);
    void loadGenrePlaylists (VLXPlaylistCollection* target);
    void loadMoods (VLXPlaylistCollection* moods);
    bool addMood (const juce::String& path, const juce::String& name, juce::String& imageUrl,
                  const juce::String& description, int numberOfTracks, int duration, VLXPlaylistCollection* moods);

    // The facts of one album or artist (the id arguments are not used: the node's own are)
    void loadAlbumInfo (juce::String albumId, CTrackList* album);
    void loadArtistInfo (juce::String artistId, VLXPlaylistCollection* artist);

    // Search: one page of hits for m_searchText, appended to the target
    void searchTracks (CTrackList* results);
    void searchArtists (VLXPlaylistCollection* results);
    void searchAlbums (VLXPlaylistCollection* results);
    void searchPlaylists (VLXPlaylistCollection* results);
    void searchGenres (VLXPlaylistCollection* results);

    // The logged-in user's own lists
    void loadUserPlaylists (VLXPlaylistCollection* myPlaylists);
    void loadFavoriteArtists (VLXPlaylistCollection* myArtists);
    void loadFavoriteAlbums (VLXPlaylistCollection* myAlbums);
    void loadFavoriteTracks (CTrackList* myTracks);

    // One page of the tracks of m_targetList, or of an artist's albums or top tracks
    bool fetchPlaylistTracks();
    bool fetchAlbumTracks();
    bool fetchArtistAlbums (const juce::String& artistId, const juce::String& name, juce::String& artworkUrl,
                            const juce::String& description, VLXPlaylistCollection** artist);
    bool fetchArtistTopTracks (const juce::String& artistId, CTrackList** list);

    // Record builders
    bool addPlaylist (const juce::String& uuid, const juce::String& title, const juce::String& artworkUrl,
                      const juce::String& description, int numberOfTracks, int duration,
                      VLXPlaylistCollection* collection, int kind);
    bool addAlbum (const juce::String& albumId, const juce::String& title, const juce::String& coverUrl,
                   const juce::String& description, int numberOfTracks, int duration,
                   VLXPlaylistCollection* collection);
    bool addGenrePlaylists (const juce::String& path, const juce::String& name, const juce::String& imageUrl,
                            const juce::String& description, int numberOfTracks, int duration,
                            VLXPlaylistCollection* parent, VLXPlaylistCollection* target);
    bool addGenreAlbums (const juce::String& path, const juce::String& name, const juce::String& imageUrl,
                         const juce::String& description, int numberOfTracks, int duration,
                         VLXPlaylistCollection* parent, VLXPlaylistCollection* target);
    bool findOrAddArtist (const juce::String& artistId, const juce::String& name, const juce::String& artworkUrl,
                          const juce::String& description, int numberOfTracks, int duration,
                          VLXPlaylistCollection* parent, VLXPlaylistCollection** out);

    /** A resource image address: the image base, "/images/", the id with "-" turned into "/",
        and the size suffix. */
    static juce::String resourceImageUrl (const juce::String& id, const char* suffix);

    /** The text a property's value gives under the value-text rule; false for a void value, which
        is not looked at. */
    static bool valueText (const juce::String& name, const juce::var& value, juce::String& text);

    /** The whole number a reply's count text starts with (as String::getIntValue reads it), held to
        the int range: a server's count can be any size. */
    static int replyCount (const juce::String& text);

    /** Adds a reply's count (its text) to counter: a negative count holds no items and adds
        nothing, and a sum past the int range stays at the largest int instead of wrapping. */
    static void addReplyCount (int& counter, const juce::String& text);

    /** Walks an object's properties by the value-text rule, skipping void values; visit answers
        false to stop the walk. False when the value is not an object. */
    static bool walkProperties (
        const juce::var& value,
        const std::function<bool (const juce::String& name, const juce::String& text, const juce::var& raw)>& visit);

    /** The keys of a catalogue track object, read by the value-text rule; the artist's and the
        album's from their inner objects. */
    struct TrackFields
    {
        juce::String id, title, url, quality, artistName, artistId, albumTitle, albumId, albumCover;
        int duration = 0;
        bool streamable = false; // "allowStreaming" reads as a number other than 0
        bool hasQuality = false, hasArtistId = false, hasAlbumCover = false;
    };
    static TrackFields readTrackFields (const juce::var& track);

    /** One HTTP exchange's outcome. */
    struct Exchange
    {
        bool opened = false;
        int status = 0;
        juce::String etag; // last "ETag" header, quotes removed; empty when none
        juce::String body;
        juce::var json;
        bool stopped = false;  // given up because its thread (or the owner) was asked to stop
        bool timedOut = false; // given up at a time limit: the whole exchange's, or the server's silence
        int tookMs = 0;        // how long the transfer ran by its own clock (the one its limits use)
    };
    /** The longest one exchange may take, however steadily a server trickles its reply. */
    static constexpr int kTidalRequestLimitMs = 60000;
    /** GET (or POST with a form body) with a 10000 ms connection time-out, limitMs for the whole
        exchange and 5 redirects; sends If-None-Match with the ETag in double quotes when one is
        given, or, with bareIfNoneMatch, the value as it stands even when empty (the older API's
        writes). Logs the path only, never the query. Given up at once (not opened, stopped set)
        when the calling thread is asked to stop or shouldStop answers true; not opened when the
        limit passes first. */
    static Exchange exchange (const juce::String& url, const juce::String& ifNoneMatch = {},
                              const juce::String* postBody = nullptr, bool bareIfNoneMatch = false,
                              const std::function<bool()>& shouldStop = {}, int limitMs = kTidalRequestLimitMs);

    // Status of the catalogue work, shown by whoever registered the status sink
    static void reportTidalStatus (bool busy, double progress, const juce::String& text);
    static void readTidalStatus (double& progress, juce::String& text);
    static void reportStatusText (const juce::String& text);
    static void reportTidalModified();

    juce::String m_searchText, m_url, m_path, m_itemUuid, m_userMessage;
    juce::String m_userName, m_password;
    juce::String m_sessionId, m_userId, m_countryCode;
    int m_offset = 0;
    double m_progress = 0.0;
    bool m_linkArtwork = false;
    bool m_deepScan = true;
    // What a run reports: written by the run and read by whoever waits for it on another thread
    // (the library's completion handling, the load threads, the tests), so each is atomic. The
    // targets and texts above are set only while no run goes on.
    std::atomic<int> m_command{ 0 };
    std::atomic<bool> m_lastScanOk{ false };
    std::atomic<int> m_resultCode{ 0 };
    std::atomic<bool> m_scanFinished{ false };

protected:
    /** Has the node emptied on the message thread and waits for it; false when this thread or the
        owner thread was asked to stop meanwhile (ownerStopped tells which). */
    bool clearOnMessageThread (CTrackList* list, VLXPlaylistCollection* collection, bool& ownerStopped);
    enum class TrackSource
    {
        playlist,
        album,
        artistTopTracks
    };
    bool fetchListTracks (TrackSource source, CTrackList* list, const juce::String& artistId);
    bool ownerShouldExit() const { return m_ownerThread != nullptr && m_ownerThread->threadShouldExit(); }
    /** Keeps the manager's catalogue page loaders out while it lives, for a run that frees or
        refills nodes one of them may be filling. It waits for a running load to end; a stop request
        to this thread or its owner ends the wait unheld. */
    class PageLoadersExcluded
    {
    public:
        PageLoadersExcluded (const CVLXTrackScannerTidal& scanner, const VLXPlaylistCollection& node);
        ~PageLoadersExcluded();
        bool held() const { return m_lock != nullptr; }

    private:
        CRankedLock* m_lock = nullptr;
        JUCE_DECLARE_NON_COPYABLE (PageLoadersExcluded)
    };
    juce::String apiUrl (const juce::String& pathAndQuery) const;
    /** The address of a catalogue request: the API base, the path, the query given (or an empty
        first field), the token and the country code, and "offset" when one is given (>= 0). */
    juce::String catalogueUrl (const juce::String& path, const juce::String& query = {}, int offset = -1) const;
    static bool isErrorStatusCode (int status) { return status >= 400; }

    /** How a catalogue request ended. */
    enum class PageReply
    {
        failed,    // no connection, an error status, or a reply that is not JSON
        unchanged, // 304 to a conditional request, or a good reply with the ETag the node holds
        fresh      // a reply to be filed
    };
    struct PageRequest
    {
        juce::String url;
        juce::String ifNoneMatch; // sent when not empty
        /** The node's ETag, when a good reply carrying that same ETag means the node is current
            (the catalogue may answer 200 with a list the node already holds). */
        const juce::String* sameETagUnchanged = nullptr;
        bool needsObject = false; // a reply that is not a JSON object fails
    };
    /** The one way the scanner makes a request and judges its reply. Unchanged: result code 304,
        outcome true, a change message. Failed: outcome false. The result code is 0 otherwise.
        The node is not touched: a fresh reply is the caller's to file. */
    PageReply requestPage (const PageRequest& request, Exchange& reply);
    /** Empties a node before a fresh first page is filed into it (on the message thread). On a stop
        the outcome turns false and, unless the owner stopped, the node's ETags are cleared, so that
        its next load is not answered "unchanged" into a node that may be empty. */
    bool emptyForFirstPage (CTrackList* list, VLXPlaylistCollection* collection);
    /** Walks a list page by the value-text rule: "totalNumberOfItems" into total, "limit" added to
        lastCount (each when given), and fileItem for each element of "items", with m_progress set
        and a stop polled first. itemCount receives the number of elements. False when stopped.
        The two counters are a node's, written under its tree's lock (treeLock) when given. */
    bool walkPage (const juce::var& reply, int* total, int* lastCount, const std::function<void()>& clearOwnETags,
                   const std::function<void (const juce::var& element)>& fileItem, int* itemCount = nullptr,
                   CRankedLock* treeLock = nullptr);
    enum class CollectionKind
    {
        albums,
        playlists,
        artists
    };
    void loadCollectionList (VLXPlaylistCollection* collection, CollectionKind kind);
    /** A page of a node's list: conditional on its stored ETag on a first page; an unchanged or
        failed reply ends it here (outcome set); a fresh first page has the node emptied first, and
        the reply's ETag is then kept. True when the reply is to be filed. */
    bool requestNodePage (const juce::String& url, CTrackList* list, VLXPlaylistCollection* collection,
                          Exchange& reply);
    void loadGenreLists (VLXPlaylistCollection* target, bool playlists);
    juce::String genrePageUrl (const juce::String& path, bool playlists, int offset) const;
    /** Appends one genre node per named element of a genre list reply. */
    void fileGenreList (const juce::var& reply, VLXPlaylistCollection* genres, bool reportProgress);

    /** Polled before each element of a reply's items: true when this thread or the owner thread
        was asked to stop, which fails the request; an own stop also runs clearOwnETags. */
    bool itemLoopStopped (const std::function<void()>& clearOwnETags);

    enum class SearchKind
    {
        artists,
        albums,
        playlists,
        genres
    };
    juce::String searchUrl (const char* path, int offset) const;
    bool addGenreLists (bool playlists, const juce::String& path, const juce::String& name,
                        const juce::String& imageUrl, const juce::String& description, int numberOfTracks, int duration,
                        VLXPlaylistCollection* parent, VLXPlaylistCollection* target);
    void searchCollection (VLXPlaylistCollection* results, SearchKind kind);

    /** The keys the catalogue's list items carry, read by the value-text rule. */
    struct ItemFields
    {
        juce::String id, uuid, title, name, path, description, image, artistName, artistId;
        int numberOfTracks = 0, duration = 0;
        bool hasNumberOfTracks = false, hasDuration = false;
        bool emptyImage = false; // an "image" key whose value is empty
    };
    /** Reads a list item; imageSuffix names the size suffix of an image key (nullptr: not one). */
    static ItemFields readItem (const juce::var& element,
                                const std::function<const char*(const juce::String& key)>& imageSuffix);
    /** Files a fresh list page into a node: walkPage with the node's total and last count, each
        element handed to fileElement with its fields read by readItem (null for an element that is
        not an object). False when a stop ended the walk; otherwise finish (given the number of
        elements) does the kind's own bookkeeping, the run has succeeded and the listeners are told. */
    bool fileItemPage (const juce::var& reply, VLXPlaylistCollection& node, const std::function<void()>& clearOwnETags,
                       const std::function<const char*(const juce::String& key)>& imageSuffix,
                       const std::function<void (const ItemFields* fields)>& fileElement,
                       const std::function<void (int elements)>& finish = {});
    /** Files a page of a genre's playlists or albums into target; completeItem may fill in an
        item's missing fields first. The number of items ("items" missing: kNoItemList), or -1 when
        a stop ended the walk. An empty item list fails the request. */
    int fileGenrePage (const juce::var& reply, bool playlists, VLXPlaylistCollection* target, int playlistId,
                       const std::function<void()>& clearOwnETags,
                       const std::function<void (ItemFields&)>& completeItem);
    static constexpr int kNoItemList = -2;

    enum class UserListKind
    {
        playlists,
        favoritePlaylists,
        favoriteArtists,
        favoriteAlbums,
        favoriteTracks
    };
    /** One page of one of the user's lists into a collection or a track list; status receives
        the exchange's status (304 for an unchanged first page, 0 without a connection). */
    void loadUserList (UserListKind kind, VLXPlaylistCollection* collection, CTrackList* list, int& status,
                       bool clearAtFirstPage);
    void fileUserListItem (UserListKind kind, const juce::var& element, const ItemFields& fields,
                           VLXPlaylistCollection* collection, CTrackList* list);

    CTrackList* m_targetList = nullptr;
    VLXPlaylistCollection* m_targetCollection = nullptr;
    juce::Thread* m_ownerThread = nullptr;

    juce::CriticalSection m_clearLock; // guards the two queues between this thread and the message thread
    std::vector<VLXPlaylistCollection*> m_collectionsToClear;
    std::vector<CTrackList*> m_listsToClear;
    std::atomic<bool> m_clearDone{ false };
};

/** Resolves the stream address of one catalogue track on its own thread. */
class CVLXTrackStreamURLScannerTidal : public CVLXTrackScannerTidal
{
public:
    CVLXTrackStreamURLScannerTidal();
    ~CVLXTrackStreamURLScannerTidal() override;

    virtual bool prepareStreamUrl (CTrack* track, CMirelError& error);
    void run() override;

    CTrack* m_track = nullptr;
};
