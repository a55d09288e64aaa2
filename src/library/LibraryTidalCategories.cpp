// The streaming catalogue's categories in the library tree: one node loaded by the first
// catalogue scanner, a family of sibling nodes loaded by one multi-request scanner, the local
// categories shown in their place, and the load-everything thread.
#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "library/CTidalLoadThreads.h"
#include "library/VLXPlaylistManager.h"

#include <memory>

namespace
{
// Bounds, in milliseconds, how long one stop request is waited for, both for a catalogue scanner
// (stopScanner) and for the iTunes import that a category scan interrupts.
constexpr int kTidalWaitMs = 10000;
// Loading everything of a large account takes minutes.
constexpr int kLoadAllWaitMs = 30 * 60 * 1000;

// False also when no message manager exists, which is asked for without creating one. Callers that
// must tell "no message loop" from "another thread" test for the manager themselves, as
// setListening does.
bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

using Embedded = CLibraryTidalClient::Embedded;

// A node of that kind anywhere in the tree, the top level included ("Local Music" is one).
VLXPlaylistCollection* nodeOfKind (VLXPlaylistManager& manager, int kind)
{
    // The top level is searched first and by itself, then the manager's own search is the
    // fallback. Both walk the tree, so the caller holds the tree lock, as showLocalCategory does.
    for (auto* root : manager.m_rootCollections)
        if (root->m_playlistId == kind)
            return root;
    return manager.findCollectionByPlaylistId (kind);
}

// The embedded request threads the completion handling hears (the second artist-album scanner
// runs only on the load threads and is not listened to).
constexpr Embedded kListened[] = { Embedded::tidalScanner,          Embedded::tidalScanner2,
                                   Embedded::tidalScanner3,         Embedded::playlistTrackScanner,
                                   Embedded::playlistTrackScanner2, Embedded::artistAlbumScanner,
                                   Embedded::streamUrlScanner,      Embedded::playlistPoster,
                                   Embedded::playlistRemover,       Embedded::trackRemover };

// Decides when a scan that starts over also sets the node's stored m_scannerOffset back to 0. The
// offset sent with the request is worked out separately; both happen in the decide step of
// scanTidalCategory.
enum class IdUse
{
    never,
    always,
    restartOnlyWithText, // a fresh start resets the offset only when an id is given
    moods                // as above; with an id an incomplete node is reset too
};

// What scanTidalCategory needs to find or make one node and aim a scanner at it. The node is
// looked up by name under the "Tidal" node, so changing a name here makes a second node beside one
// that already exists in a tree.
struct CategoryRow
{
    int command;
    const char* name;
    // Chooses where the node lives: among the track lists of the "Tidal" node when true, among its
    // collections when false.
    bool isTrackList;
    int kindOnCreation; // 0: the scanner gives it
    // When true, a text that is not empty goes to the scanner as the id of the request. When false
    // the text is not sent.
    bool textIsId;
    IdUse restart;
};

// One category node under "Tidal" per command.
constexpr CategoryRow kCategoryNodes[] = {
    { nodekind::kNewTracks, "New Tracks", true, 0, false, IdUse::always },
    { nodekind::kNewAlbums, "New Albums", false, 0, false, IdUse::always },
    { nodekind::kNewPlaylists, "New Playlists", false, 0, false, IdUse::always },
    { nodekind::kRecommendedTracks, "Recommended Tracks", true, 0, false, IdUse::always },
    { nodekind::kRecommendedArtists, "Recommended Artists", false, 0, true, IdUse::always },
    { nodekind::kRecommendedAlbums, "Recommended Albums", false, 0, false, IdUse::always },
    { nodekind::kRecommendedPlaylists, "Recommended Playlists", false, 0, true, IdUse::always },
    { nodekind::kTopTracks, "Top Tracks", true, 0, false, IdUse::always },
    { nodekind::kTopAlbums, "Top Albums", false, 0, false, IdUse::always },
    { nodekind::kGenres, "Genres", false, nodekind::kGenres, true, IdUse::restartOnlyWithText },
    { nodekind::kGenreAlbums, "Albums", false, nodekind::kGenreAlbums, true, IdUse::restartOnlyWithText },
    { nodekind::kMoods, "Moods", false, 0, true, IdUse::moods },
    { nodekind::kMyPlaylists, "My Playlists", false, 0, false, IdUse::always },
    { nodekind::kMyArtists, "My Artists", false, 0, false, IdUse::always },
    { nodekind::kMyAlbums, "My Albums", false, 0, false, IdUse::always },
    { nodekind::kMyTracks, "My Tracks", true, 0, false, IdUse::always },
    { nodekind::kMasterAlbums, "Master Albums", false, 0, false, IdUse::always },
};

// One sibling in a family that loadTidalCategory sets up and hands to a multi-request scanner.
// Name and kind together are what the node is found or created by.
struct FamilyNode
{
    const char* name;
    int kind;
    bool isTrackList;
    // With true, a load at offset 0 zeroes the node's count of last loaded items; with false the
    // count of the earlier load stays.
    bool resetLastCount;
    int onlyFor = 0; // a command: the node joins the family only when that command asks
};

// Which offset, id and flag a family passes to createMultiScanner. It affects the scanner's
// arguments alone: the nodes get the caller's offset in every case.
enum class FamilyArgs
{
    fixedStart, // offset 0, no id, flag true
    playlists,  // the offset, the id, flag = not remote
    given,      // the offset, the id, flag true
    givenNoId   // the offset, no id, flag true
};

// Asking for one of the commands loads the whole row, so siblings shown together are filled by one
// scanner. A command belongs in one row at most, as the lookup keeps the last row that matches.
struct FamilyRow
{
    std::vector<int> commands;
    std::vector<FamilyNode> nodes;
    FamilyArgs args;
};

const std::vector<FamilyRow>& categoryFamilies()
{
    // Built on the first call and kept for the life of the process, so the FamilyRow pointer that
    // loadTidalCategory takes into it stays valid.
    static const std::vector<FamilyRow> rows = {
        { { nodekind::kNewTracks, nodekind::kRecommendedTracks, nodekind::kTopTracks },
          { { "Top Tracks", nodekind::kTopTracks, true, true },
            { "New Tracks", nodekind::kNewTracks, true, false },
            { "Recommended Tracks", nodekind::kRecommendedTracks, true, false } },
          FamilyArgs::fixedStart },
        { { nodekind::kNewAlbums, nodekind::kRecommendedAlbums, nodekind::kTopAlbums, nodekind::kMasterAlbums },
          { { "Master Albums", nodekind::kMasterAlbums, false, true },
            { "Top Albums", nodekind::kTopAlbums, false, true },
            { "New Albums", nodekind::kNewAlbums, false, true },
            { "Recommended Albums", nodekind::kRecommendedAlbums, false, true } },
          FamilyArgs::fixedStart },
        { { nodekind::kNewPlaylists, nodekind::kRecommendedPlaylists, nodekind::kTopPlaylists, nodekind::kMoods },
          { { "New Playlists", nodekind::kNewPlaylists, false, true },
            { "Recommended Playlists", nodekind::kRecommendedPlaylists, false, true },
            { "Moods", nodekind::kMoods, false, true },
            // Asked for by its own command only (a remote browsing the top playlists); the
            // other playlist categories load their family as before.
            { "Top 20 Playlists", nodekind::kTopPlaylists, false, true, nodekind::kTopPlaylists } },
          FamilyArgs::playlists },
        { { nodekind::kRecommendedArtists },
          { { "Recommended Artists", nodekind::kRecommendedArtists, false, true } },
          FamilyArgs::given },
        { { nodekind::kGenres },
          { { "Genres", nodekind::kGenres, false, true },
            { "Playlists", nodekind::kGenrePlaylists, false, true },
            { "Albums", nodekind::kGenreAlbums, false, true } },
          FamilyArgs::given },
        { { nodekind::kMyMusic },
          { { "My Playlists", nodekind::kMyPlaylists, false, true },
            { "My Artists", nodekind::kMyArtists, false, true },
            { "My Albums", nodekind::kMyAlbums, false, true },
            { "My Tracks", nodekind::kMyTracks, true, true } },
          FamilyArgs::givenNoId },
        { { nodekind::kMyPlaylists },
          { { "My Playlists", nodekind::kMyPlaylists, false, true } },
          FamilyArgs::givenNoId },
        { { nodekind::kMyArtists }, { { "My Artists", nodekind::kMyArtists, false, true } }, FamilyArgs::givenNoId },
        { { nodekind::kMyAlbums }, { { "My Albums", nodekind::kMyAlbums, false, true } }, FamilyArgs::givenNoId },
        { { nodekind::kMyTracks }, { { "My Tracks", nodekind::kMyTracks, true, true } }, FamilyArgs::givenNoId },
    };
    return rows;
}
} // namespace

//==============================================================================
void VLXPlaylistManager::setListening (juce::ChangeBroadcaster& broadcaster, juce::ChangeListener* listener, bool on)
{
    auto apply = [&]
    {
        if (on)
            broadcaster.addChangeListener (listener);
        else
            broadcaster.removeChangeListener (listener);
    };
    // JUCE wants listener lists changed on the message thread or under its lock. With no message
    // manager there is no lock to take, so the change is made directly.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || onMessageThread())
    {
        apply();
        return;
    }
    // This blocks until the message thread yields. A caller on another thread must not hold a lock
    // that the message thread may be waiting for, or neither gets on.
    const juce::MessageManagerLock mml;
    apply();
}

// Polls until the scanner's thread has ended; it does not ask the thread to stop, which is
// stopScanner's part. True means ended, not succeeded, so loadAllFromTidal reads the outcome
// separately afterwards.
bool VLXPlaylistManager::waitForScanner (CLibraryTidalScanner& scanner, int pollMs, int timeoutMs)
{
    auto& thread = scanner.thread();
    const auto start = juce::Time::getMillisecondCounter();
    while (thread.isThreadRunning())
    {
        // The subtraction is unsigned, so it holds when the millisecond counter wraps: a start of
        // 0xfffffff0 and a present value of 0x10 give 0x20, 32 ms. The bound is checked once per
        // poll, so the wait can run over it by about pollMs.
        if ((int) (juce::Time::getMillisecondCounter() - start) > timeoutMs)
            return false;
        // On the message thread, sleeping would hold up the messages the scanner's end may depend
        // on, so the loop is run instead. Other callbacks can therefore run inside this call, and
        // state read before it may have changed after it.
        if (onMessageThread())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (pollMs);
        else
            juce::Thread::sleep (pollMs);
    }
    return true;
}

// Looks at direct children alone and gives the first whose name matches exactly, or null, also for
// a null parent. It takes no lock: callers hold the tree lock around it.
VLXPlaylistCollection* VLXPlaylistManager::findChildCollection (VLXPlaylistCollection* parent, const juce::String& name)
{
    if (parent != nullptr)
        for (auto* child : parent->m_collections)
            if (child->Name == name)
                return child;
    return nullptr;
}

CTrackList* VLXPlaylistManager::findChildTrackList (VLXPlaylistCollection* parent, const juce::String& name)
{
    if (parent != nullptr)
        for (auto* list : parent->m_trackLists)
            if (list->Name == name)
                return list;
    return nullptr;
}

bool VLXPlaylistManager::isTidalEnabled()
{
    return CAppSettings::getInstance()->getFeatureTidalEnabled();
}

// Swaps the client in a fixed order: stop listening while m_tidalClient still names the old one,
// exchange the pointer, then listen to the new one. After the exchange the old client's
// broadcasters could no longer be reached to remove this listener.
void VLXPlaylistManager::setTidalClient (CLibraryTidalClient* client)
{
    listenToTidalClient (false);
    m_tidalClient = client;
    // The three load threads are made on the first call and kept when the client changes; they
    // take the manager, not the client, so a new client needs no new threads.
    if (m_tidalArtistsThread == nullptr)
        m_tidalArtistsThread = std::make_unique<CTidalLoadArtistsThread> (*this);
    if (m_tidalAlbumsThread == nullptr)
        m_tidalAlbumsThread = std::make_unique<CTidalLoadAlbumsThread> (*this);
    if (m_tidalGenrePageThread == nullptr)
        m_tidalGenrePageThread = std::make_unique<CTidalGenrePageThread> (*this);
    // The load threads are the library's own; the completion handling knows them as workers.
    if (m_workers.tidalArtistsThread == nullptr)
        m_workers.tidalArtistsThread = m_tidalArtistsThread.get();
    // An entry already filled in is left alone, so a worker registered earlier keeps its place.
    if (m_workers.tidalAlbumsThread == nullptr)
        m_workers.tidalAlbumsThread = m_tidalAlbumsThread.get();
    // With a null client listening stays off, for the library's own load threads as well.
    listenToTidalClient (client != nullptr);
}

void VLXPlaylistManager::listenToTidalClient (bool listen)
{
    // m_tidalListening makes repeated calls harmless and covers the whole group of broadcasters at
    // once. A thread created while it is true would not be picked up by a second call, which is
    // why setTidalClient switches listening off before it makes them.
    if (listen == m_tidalListening)
        return;
    // A client may lack some of the embedded scanners; those are passed over.
    if (m_tidalClient != nullptr)
        for (auto which : kListened)
            if (auto* scanner = m_tidalClient->getEmbedded (which))
                setListening (scanner->broadcaster(), this, listen);
    for (juce::ChangeBroadcaster* thread :
         { (juce::ChangeBroadcaster*) m_tidalArtistsThread.get(), (juce::ChangeBroadcaster*) m_tidalAlbumsThread.get(),
           (juce::ChangeBroadcaster*) m_tidalGenrePageThread.get() })
        if (thread != nullptr)
            setListening (*thread, this, listen);
    m_tidalListening = listen;
}

// Asks the scanner's thread to end and waits at most kTidalWaitMs. A null scanner counts as
// stopped. On false the run is still going, and its targets must be neither changed nor freed.
bool VLXPlaylistManager::stopScanner (CLibraryTidalScanner* scanner, int pollMs)
{
    if (scanner == nullptr)
        return true;
    scanner->thread().signalThreadShouldExit();
    return waitForThreadToEnd (scanner->thread(), pollMs, kTidalWaitMs);
}

// Stops a scanner the manager owns and leaves the pointer null in both outcomes, so the caller can
// put a new one in its place at once.
void VLXPlaylistManager::releaseScanner (std::unique_ptr<CLibraryTidalScanner>& scanner, int pollMs)
{
    if (scanner == nullptr)
        return;
    const bool ended = stopScanner (scanner.get(), pollMs);
    // Done before the scanner is deleted, as the broadcaster is reached through it, and also when
    // the run goes on, so that a late broadcast of a replaced scanner is not handled as that of
    // the new one.
    setListening (scanner->broadcaster(), this, false);
    if (ended)
        scanner.reset();
    else
        scanner.release(); // still running past every bound: left to the process's exit, never deleted under it
}

// Makes the stand-by nodes on first use. A scan of a collection category has no track list of its
// own and gives the scanner the scratch list in its place.
void VLXPlaylistManager::ensureScratchNodes()
{
    const CRankedLock::ScopedLockType tree (m_treeLock); // shutdown releases them
    if (m_scratchTrackList == nullptr)
        m_scratchTrackList = std::make_unique<CTrackList>();
    if (m_scratchCollection == nullptr)
        m_scratchCollection = std::make_unique<VLXPlaylistCollection> (this);
}

VLXPlaylistCollection* VLXPlaylistManager::getTidalRoot()
{
    return getOrCreateCollection (nullptr, "Tidal", nodekind::kTidal);
}

// Looks at the family scanner of loadTidalCategory alone. A run started by scanTidalCategory on an
// embedded scanner does not count here.
bool VLXPlaylistManager::isCategoryLoading() const
{
    return m_multiScanner != nullptr && m_multiScanner->thread().isThreadRunning();
}

// With no family scanner there is nothing to wait for, which counts as ended. The wait sends no
// stop request.
bool VLXPlaylistManager::waitForCategoryLoad (int timeoutMs)
{
    if (m_multiScanner == nullptr)
        return true;
    return waitForThreadToEnd (m_multiScanner->thread(), 50, timeoutMs);
}

//==============================================================================
bool VLXPlaylistManager::scanTidalCategory (int command, int offset, const juce::String& text,
                                            CLibraryTidalScanner* scanner)
{
    waitForTidalThreads();
    // A null scanner means the client's first one. The lookup may give null too; stopScanner
    // accepts that, and the check further down ends the call before the pointer is used.
    if (scanner == nullptr)
        scanner = embedded (Embedded::tidalScanner);
    stopScanner (embedded (Embedded::playlistTrackScanner), 100);
    // A scanner whose run outlasted its bounded stop still reads its targets: it is not aimed
    // again (at other targets, while the old ones may be freed) until that run has ended.
    const bool scannerIdle = stopScanner (scanner, 100);
    // The flag belongs to runs of the second scanner, so it is cleared only when that scanner is
    // about to be aimed anew, not while its old run goes on.
    if (scannerIdle && scanner == embedded (Embedded::tidalScanner2))
        m_myPlaylistsNoteOnly = false;

    // A running iTunes import is made to give way to the scan, unless m_iTunesImportWaiting is
    // set.
    if (auto importing = iTunesImportThread(); importing != nullptr && ! m_iTunesImportWaiting)
    {
        importing->signalThreadShouldExit();
        // The import is unhooked and taken over only once it has ended. If it outlasts the bound
        // it keeps its listener, so its end is still heard.
        if (waitForThreadToEnd (*importing, 100, kTidalWaitMs))
        {
            if (auto* b = dynamic_cast<juce::ChangeBroadcaster*> (importing.get()))
                setListening (*b, this, false);
            takeEndedITunesImportThread (importing.get());
        }
    }

    // Leaving My Playlists drops the selection when a category is opened afresh (offset 0 or -1).
    // A request for a further page, such as offset 50, leaves it as it is.
    if (command != nodekind::kMyPlaylists && m_myPlaylistsShown && offset < 1)
    {
        selectCollection (nullptr, false, false);
        selectTrackList (nullptr, false);
    }

    // The "Tidal" node and the scratch nodes are made before the check below, so they exist even
    // when the catalogue is switched off.
    auto* tidal = getTidalRoot();
    ensureScratchNodes();
    CMirelError error;
    // True is returned although no run starts, so callers cannot take the result as a sign that
    // results will follow.
    if (scanner == nullptr || ! scannerIdle || ! isTidalEnabled())
        return true;

    // Runs a kept search again: the list's name is the search text. Without a list of that kind
    // under "My Searches" no request is made.
    if (command == nodekind::kSearchTracks)
    {
        CTrackList* found = nullptr;
        VLXPlaylistCollection* searches = nullptr;
        {
            const CRankedLock::ScopedLockType tree (m_treeLock);
            for (auto* child : tidal->m_collections)
                if (child->Name == "My Searches")
                    for (auto* list : child->m_trackLists)
                        if (list->m_playlistId == nodekind::kSearchTracks)
                        {
                            found = list;
                            searches = child;
                            break;
                        }
        }
        if (found != nullptr)
        {
            // The found list is the target and its parent the target collection. The tree lock has
            // been let go by now, so it is not held while the scanner is prepared and started.
            scanner->prepareScan (found, searches, found->Name, error, nodekind::kSearchTracks, offset, false, {});
            scanner->setSearchText (found->Name);
            scanner->startRun (isRemoteCalling());
        }
        return true;
    }
    // Opens the node with the kept searches; nothing is requested from the catalogue.
    if (command == nodekind::kMySearches)
    {
        if (auto* searches = withTree ([&] { return findChildCollection (tidal, "My Searches"); }))
            selectCollection (searches, true, false);
        return true;
    }

    const CategoryRow* row = nullptr;
    for (auto& r : kCategoryNodes)
        if (r.command == command)
            row = &r;
    // A command without a row has by now stopped the scanners and perhaps cleared the selection,
    // but it starts no request.
    if (row == nullptr)
        return true;

    CTrackList* list = nullptr;
    VLXPlaylistCollection* node = nullptr;
    int requestOffset = 0;
    // Complete means the last count has reached the total: 50 of 120 is incomplete, 120 of 120
    // complete. A node with 0 of 0 is complete as well and so starts over.
    auto complete = [] (auto* n) { return n->m_lastNumberOfItems >= n->m_totalNumberOfItems; };
    // Chooses between going on and starting over. A node just made keeps its own m_scannerOffset
    // and is requested from 0, whatever offset was asked for.
    auto decide = [&] (auto* n, bool created)
    {
        if (created)
            return;
        // A complete node starts over even when a later page is asked for: with 120 of 120 and
        // offset 50 the request goes out at 0. With 50 of 120 the offset 50 is used, and -1 forces
        // a new start in both cases.
        const bool fresh = complete (n) || offset == -1;
        // For Moods an id means one mood's content, so the node's stored offset is reset even
        // though the node is incomplete. The request itself still uses the given offset unless
        // that was -1.
        if (row->restart == IdUse::moods && text.isNotEmpty() && ! complete (n))
            n->m_scannerOffset = 0;
        if (! fresh)
        {
            requestOffset = offset;
            return;
        }
        requestOffset = 0;
        // Without an id, a Genres row requests from 0 but keeps the node's stored offset; the rows
        // marked always reset both.
        if (row->restart == IdUse::always || text.isNotEmpty())
            n->m_scannerOffset = 0;
    };
    // The node is found or made and aimed under the tree lock: request threads (and their
    // readers) reach the same nodes meanwhile.
    std::unique_ptr<CRankedLock::ScopedLockType> treeHeld (new CRankedLock::ScopedLockType (m_treeLock));
    if (row->isTrackList)
    {
        // Found by name, not by kind: most rows leave the kind to the scanner, so a node that has
        // not been loaded yet could not be found by it.
        list = findChildTrackList (tidal, row->name);
        const bool created = list == nullptr;
        if (created)
        {
            list = new CTrackList();
            list->Name = row->name;
            if (row->kindOnCreation != 0)
                list->m_playlistId = row->kindOnCreation;
            tidal->m_trackLists.push_back (list);
        }
        decide (list, created);
    }
    else
    {
        node = findChildCollection (tidal, row->name);
        const bool created = node == nullptr;
        if (created)
        {
            node = new VLXPlaylistCollection (this);
            node->Name = row->name;
            if (row->kindOnCreation != 0)
                node->m_playlistId = row->kindOnCreation;
            if (command == nodekind::kMyArtists)
                node->clear();
            tidal->m_collections.push_back (node);
        }
        decide (node, created);
    }

    // The lock is let go before the scanner is prepared and started, so request threads that want
    // the tree are not held up by that.
    treeHeld.reset();
    // A collection category has no list, so the scratch list fills the scanner's track list
    // argument. For a track list category node stays null.
    CTrackList* targetList = list != nullptr ? list : m_scratchTrackList.get();
    // A genre's albums are asked for by the genre's path, which is the id given for them.
    const juce::String path = command == nodekind::kGenreAlbums ? text : juce::String();
    // An id is sent only for rows that take one and only when there is one. A text given for New
    // Albums, for instance, is dropped and the plain request is made.
    if (row->textIsId && text.isNotEmpty())
        scanner->prepareScanWithUuid (targetList, node, {}, error, text, command, requestOffset, false, path);
    else
        scanner->prepareScan (targetList, node, {}, error, command, requestOffset, false, {});
    scanner->startRun (isRemoteCalling());
    return true;
}

// The entry point for callers on whatever thread: the load itself runs on the message thread where
// there is one. A false result can mean a refused load or a wait that ran out.
bool VLXPlaylistManager::requestTidalCategory (int command, int offset, const juce::String& text, int timeoutMs)
{
    waitForTidalThreads();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // In these two cases the load runs right here and timeoutMs has no effect. Waiting on the
    // message thread for a message it must itself deliver would not end before the timeout.
    if (mm == nullptr || mm->isThisTheMessageThread())
        return loadTidalCategory (command, offset, text);

    // Off the message thread the load is handed to it and waited for with a bound: a request
    // thread never blocks for ever on a busy message thread.
    struct Outcome
    {
        juce::WaitableEvent done;
        std::atomic<bool> result{ false };
    };
    // Shared by the waiting caller and the queued callback, because the callback may run after the
    // caller has given up and returned; a local on the caller's stack would be gone by then.
    auto outcome = std::make_shared<Outcome>();
    juce::MessageManager::callAsync (
        [this, outcome, command, offset, text]
        {
            // The result is stored before the signal, so the woken caller reads the finished
            // value.
            outcome->result = loadTidalCategory (command, offset, text);
            outcome->done.signal();
        });
    // Giving up does not cancel the load: the callback stays queued and still runs when the
    // message thread gets to it.
    if (! outcome->done.wait (timeoutMs))
    {
        debugTrace ("requestTidalCategory %d gave up waiting for the message thread", command);
        return false;
    }
    return outcome->result;
}

bool VLXPlaylistManager::loadTidalCategory (int command, int offset, const juce::String& text)
{
    const bool remote = isRemoteCalling();
    // Unlike scanTidalCategory, where -1 forces a new start, a negative offset is the first page
    // here.
    if (offset < 0)
        offset = 0;
    // A first page asked for locally replaces what is shown, so the view is emptied first. Later
    // pages add to it, and a remote's request must not disturb the view on this machine.
    if (offset == 0 && ! remote)
    {
        m_viewCollections.clear();
        m_viewTrackLists.clear();
        m_currentCollection = nullptr;
        m_currentTrackList = nullptr;
    }

    {
        const CRankedLock::ScopedLockType sl (m_tidalThreadLock);
        stopScanner (embedded (Embedded::playlistTrackScanner), 100);
        // The previous family scanner was handed the addresses of m_workTrackLists and
        // m_workCollections, so it is stopped before these are emptied and refilled below.
        releaseScanner (m_multiScanner, 100);
        releaseScanner (m_genreScanner, 100);
    }

    if (command != nodekind::kMyPlaylists && m_myPlaylistsShown && offset == 0 && ! remote)
    {
        selectCollection (nullptr, false, false);
        selectTrackList (nullptr, false);
    }

    m_workCollections.clear();
    m_workTrackLists.clear();
    auto* tidal = getTidalRoot();

    const FamilyRow* family = nullptr;
    // A command in no family leaves this null and goes on to the switch at the end.
    for (auto& row : categoryFamilies())
        if (std::find (row.commands.begin(), row.commands.end(), command) != row.commands.end())
            family = &row;

    if (family != nullptr)
    {
        {
            const CRankedLock::ScopedLockType sl (m_treeLock); // request threads reach these nodes too
            for (auto& n : family->nodes)
            {
                // Only Top 20 Playlists has such a condition: kMoods loads three playlist nodes,
                // kTopPlaylists loads those three and the fourth.
                if (n.onlyFor != 0 && n.onlyFor != command)
                    continue;
                // Generic, since track lists and collections share these fields but not a type
                // used here. For kNewTracks at offset 0, the three lists get offset 0, but only
                // Top Tracks has its last count zeroed.
                auto setUp = [&] (auto* node)
                {
                    node->m_scannerOffset = offset;
                    if (n.resetLastCount && offset == 0)
                        node->m_lastNumberOfItems = 0;
                };
                if (n.isTrackList)
                {
                    auto* list = getOrCreateTrackList (tidal, n.name, n.kind);
                    setUp (list);
                    m_workTrackLists.push_back (list);
                }
                else
                {
                    auto* node = getOrCreateCollection (tidal, n.name, n.kind);
                    setUp (node);
                    m_workCollections.push_back (node);
                }
            }
        }
        // Without a client, or with the catalogue switched off, the nodes are still made and set
        // up; they just stay unfilled.
        if (m_tidalClient != nullptr && isTidalEnabled())
        {
            // Families with fixedStart are requested from 0 without an id, whatever offset and
            // text the caller gave.
            const bool fixed = family->args == FamilyArgs::fixedStart;
            const bool withId = family->args == FamilyArgs::playlists || family->args == FamilyArgs::given;
            // The flag is false in one case alone: a playlists family asked for by a remote.
            const bool flag = family->args == FamilyArgs::playlists ? ! remote : true;
            m_multiScanner =
                m_tidalClient->createMultiScanner (&m_workTrackLists, &m_workCollections, fixed ? 0 : offset, 2,
                                                   withId ? text : juce::String(), nullptr, flag);
            if (m_multiScanner != nullptr)
            {
                // Listening begins before the run does, or a short run could broadcast its end
                // with nobody registered.
                setListening (m_multiScanner->broadcaster(), this, true);
                // Applies to further pages of My Albums alone; the first page keeps the scanner's
                // limit.
                if (command == nodekind::kMyAlbums && offset > 0)
                    m_multiScanner->setNoPageLimit (true);
                m_multiScanner->startRun (isRemoteCalling());
            }
        }
        return true;
    }

    // The commands outside the families: searches go to the embedded scanner, the iTunes list and
    // the local categories are shown from the tree without a request.
    switch (command)
    {
        case nodekind::kSearchTracks:
        case nodekind::kMySearches:
            scanTidalCategory (command, offset, text, nullptr);
            return true;
        case nodekind::kITunesTracks:
            return selectITunesTrackList();
        case nodekind::kLocalMusic:
            return showLocalCategory (nodekind::kLocalMusic);
        case nodekind::kLocalArtists:
        case nodekind::kLocalAlbums:
            return showLocalCategory (command);
        // Unknown commands count as handled, so true does not prove that something was loaded.
        default:
            return true;
    }
}

// Takes a track list directly under a top-level collection whose name contains "iTunes", in that
// exact case. Lists nested deeper are not looked at. False when there is none.
bool VLXPlaylistManager::selectITunesTrackList()
{
    CTrackList* hit = nullptr;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock); // a cache load replaces the roots under it
        for (auto* root : m_rootCollections)
            for (auto* list : root->m_trackLists)
                if (list->Name.contains ("iTunes"))
                {
                    hit = list;
                    break;
                }
    }
    if (hit == nullptr)
        return false;
    // Selected after the tree lock is let go; the lock covers the search alone.
    selectTrackList (hit, false);
    return true;
}

// Shows a local node with its track lists. False for another kind, or when the tree has no such
// node yet, in which case the view is left unchanged.
bool VLXPlaylistManager::showLocalCategory (int kind)
{
    if (kind != nodekind::kLocalMusic && kind != nodekind::kLocalArtists && kind != nodekind::kLocalAlbums)
        return false;
    VLXPlaylistCollection* node = nullptr;
    std::vector<CTrackList*> lists;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        node = nodeOfKind (*this, kind);
        // The vector of pointers is copied under the lock, so another thread adding lists to the
        // node does not disturb the one passed to showNodes. The lists themselves are not copied.
        if (node != nullptr)
            lists = node->m_trackLists;
    }
    if (node == nullptr)
        return false;
    showNodes ({ node }, lists, true, false, false);
    return true;
}

bool VLXPlaylistManager::checkTidalCategory (int, const juce::String&, int)
{
    return true;
}

bool VLXPlaylistManager::loadAllFromTidal (int mode, bool wait)
{
    // An earlier load-everything run is ended and unhooked first, even if the checks below then
    // refuse a new one, so two such runs are not both listened to.
    releaseScanner (m_tidalLoadAll, 500);
    if (m_tidalClient == nullptr || ! isTidalEnabled())
        return false;
    m_tidalLoadAll = m_tidalClient->createLoadAllThread();
    if (m_tidalLoadAll == nullptr)
        return false;
    setListening (m_tidalLoadAll->broadcaster(), this, true);
    // The two flags switch the two groups of steps: modes 0 and 1 run both, mode 2 the first
    // alone, mode 3 the second alone.
    switch (mode)
    {
        case 0:
        case 1:
            m_tidalLoadAll->setLoadAllSteps (mode, true, true);
            break;
        case 2:
            m_tidalLoadAll->setLoadAllSteps (mode, true, false);
            break;
        case 3:
            m_tidalLoadAll->setLoadAllSteps (mode, false, true);
            break;
        default:
            // Any other mode is kept as given, with both step flags as the thread was made.
            m_tidalLoadAll->setLoadAllMode (mode);
            break;
    }
    m_tidalLoadAll->startRun (isRemoteCalling());
    // Without waiting, true means only that the run was started; its outcome comes with the
    // broadcast. With waiting, false can also mean that kLoadAllWaitMs, 30 minutes, ran out. The
    // thread is not stopped then: m_tidalLoadAll keeps it until the next call releases it.
    if (! wait)
        return true;
    // The result is read once the thread has ended, not right after its start.
    if (! waitForScanner (*m_tidalLoadAll, 50, kLoadAllWaitMs))
        return false;
    return m_tidalLoadAll->lastRequestOk();
}
