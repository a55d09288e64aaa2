/*
 * Fills the library's Tidal branch on one thread: run() finds or makes the root, then goes through
 * the My Music and catalogue steps, where one step's result can decide whether the next is tried.
 * A step first has a multi-request scanner fill its category nodes, then in some modes walks those
 * nodes and scans what they now hold. Other threads change the same tree, so items are looked up
 * by position under the tree's lock, which is released before a scanner runs. Stored scanners, and
 * the node vectors they point to, live until the destructor.
 */
#include "CLoadAllFromTidalThread.h"

#include "CVLXPlaylistTrackScannerTidal.h"
#include "CVLXTrackScannerTidalMulti.h"
#include "TidalScannerShared.h"
#include "core/CAppSettings.h"
#include "core/CPlaylistItem.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

namespace
{
bool loginScanner (CVLXTrackScannerTidal& scanner)
{
    auto* settings = CAppSettings::getInstance();
    return scanner.login (settings->getTidalUserName(), settings->getTidalPassword()) &&
           scanner.m_sessionId.isNotEmpty();
}

juce::String quoted (const juce::String& prefix, const juce::String& name)
{
    return prefix + " \"" + name + "\"";
}

/** Reads the shown progress and raises it by increment while it is below cap; reports text. */
void reportItem (double increment, double cap, const juce::String& text)
{
    double progress = 1.0;
    juce::String shown;
    CVLXTrackScannerTidal::readTidalStatus (progress, shown);
    // The cap is tested before the step is added, so progress can end just above it: 89.8 with a
    // step of 0.5 and a cap of 90 gives 90.3, where later items leave it. The text is reported
    // either way.
    if (progress < cap)
        progress += increment;
    CVLXTrackScannerTidal::reportTidalStatus (true, progress, text);
    CVLXTrackScannerTidal::reportStatusText (text);
}

// The walks below go through nodes of the tree that other threads add to and take from meanwhile
// (the message thread, the page loaders, a reload): each item is found under the tree's lock at
// its position, with its name and count copied out; null once the node holds fewer.
CTrackList* listAt (const VLXPlaylistCollection& node, int i, juce::String& name)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (node));
    if (i >= (int) node.m_trackLists.size())
        return nullptr;
    auto* list = node.m_trackLists[(size_t) i];
    name = list->Name;
    return list;
}

VLXPlaylistCollection* childAt (const VLXPlaylistCollection& node, int i, juce::String& name, int& lists)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (node));
    if (i >= (int) node.m_collections.size())
        return nullptr;
    auto* child = node.m_collections[(size_t) i];
    name = child->Name;
    lists = (int) child->m_trackLists.size();
    return child;
}

// The count is a snapshot. If the node shrinks during a walk, listAt or childAt returns null and
// the walk ends early; items added behind the counted ones are not visited by that walk.
int countOf (const VLXPlaylistCollection& node, bool children)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (node));
    return (int) (children ? node.m_collections.size() : node.m_trackLists.size());
}
} // namespace

using tidalscanner::setScannerOffset;

CLoadAllFromTidalThread::CLoadAllFromTidalThread (VLXPlaylistManager* manager, const juce::String& title,
                                                  bool hasProgressBar, bool hasCancelButton, int cancellingTimeOutMs,
                                                  const juce::String& cancelButtonText,
                                                  juce::Component* componentToCentreAround)
    : juce::ThreadWithProgressWindow (title, hasProgressBar, hasCancelButton, cancellingTimeOutMs, cancelButtonText,
                                      componentToCentreAround),
      m_manager (manager), m_cancellingTimeOutMs (cancellingTimeOutMs)
{
}

CLoadAllFromTidalThread::~CLoadAllFromTidalThread()
{
    // The scanners below are deleted while this thread may still use them.
    stopThread (m_cancellingTimeOutMs);
    const auto release = [this] (auto& scanners)
    {
        for (auto it = scanners.rbegin(); it != scanners.rend(); ++it)
        {
            {
                // JUCE wants listener lists changed with the message manager locked. No thread is
                // given here, so the lock waits until it is gained; its scope ends before the
                // delete, so it is not held while a scanner is destroyed.
                const juce::MessageManagerLock mml;
                (*it)->removeChangeListener (this);
            }
            delete *it;
        }
        scanners.clear();
    };
    // The multi-request scanners must go while m_scanGroups is still whole, which holds here
    // because members are destroyed only after the destructor's body ends.
    release (m_multiScanners);
    release (m_playlistTrackScanners);
    release (m_artistAlbumScanners);
    release (m_genreScanners);
}

// A stop request can leave a scanner unregistered. The destructor still calls removeChangeListener
// on it, which does nothing for a listener that was not added.
void CLoadAllFromTidalThread::listenTo (juce::ChangeBroadcaster* scanner)
{
    if (threadShouldExit())
        return;
    // Gives up when this thread is asked to stop, so a stop never waits on the message thread.
    const juce::MessageManagerLock mml (this);
    if (mml.lockWasGained())
        scanner->addChangeListener (this);
}

VLXPlaylistCollection* CLoadAllFromTidalThread::collectionNode (int kind)
{
    // Found or made, and reset, under the tree's lock, as the walks below read the tree.
    const CRankedLock::ScopedLockType sl (m_manager->getTreeLock());
    auto* node = m_manager->getOrCreateCollection (m_tidalNode, getCategoryName (kind), kind);
    node->m_scannerOffset = 0;
    node->m_lastNumberOfItems = 0;
    return node;
}

CTrackList* CLoadAllFromTidalThread::listNode (int kind)
{
    const CRankedLock::ScopedLockType sl (m_manager->getTreeLock());
    auto* list = VLXPlaylistManager::getOrCreateTrackList (m_tidalNode, getCategoryName (kind), kind);
    list->m_scannerOffset = 0;
    list->m_lastNumberOfItems = 0;
    return list;
}

CVLXTrackScannerTidalMulti* CLoadAllFromTidalThread::runMultiScanner (std::vector<CTrackList*> lists,
                                                                      std::vector<VLXPlaylistCollection*> collections,
                                                                      int passCount, bool myMusic, bool& loggedIn)
{
    // The scanner gets the addresses of these vectors, not copies. Adding to the end of a deque
    // leaves references to its elements valid, so groups given to earlier scanners stay put; a
    // std::vector could move them when it grows.
    m_scanGroups.emplace_back (std::move (lists), std::move (collections));
    auto& group = m_scanGroups.back();
    auto* scanner = new CVLXTrackScannerTidalMulti (&group.first, &group.second, 0, passCount, {}, this, true);
    loggedIn = loginScanner (*scanner);
    m_multiScanners.push_back (scanner);
    listenTo (scanner);
    // The user's own lists are read whole; only they need the login to have worked.
    scanner->m_readAllPages = myMusic;
    scanner->m_lastScanOk = false; // a scanner that never runs has not succeeded
    // A failed login holds back only the user's own lists; a catalogue scan goes ahead without
    // one.
    if (! threadShouldExit() && (loggedIn || ! myMusic))
        scanner->run();
    return scanner;
}

// Called when a walk sees the stop request between two items. The wait has no time limit. The
// false stored here is provisional: run() writes the step's return value over it and settles the
// result with its last threadShouldExit test.
void CLoadAllFromTidalThread::stopScanner (CVLXTrackScannerTidalMulti* scanner)
{
    scanner->signalThreadShouldExit();
    scanner->waitForThreadToExit (-1);
    m_succeeded = false;
}

// Sorts the list into one of three cases. With a playlist or album id it is scanned after a login,
// unless already loaded; without an id it is scanned only if some track has a temporary stream
// URL; otherwise nothing is requested. The facts are copied into locals under the tree's lock,
// which is free again before the login and the scan.
void CLoadAllFromTidalThread::scanListTracks (CTrackList* list)
{
    if (list == nullptr)
        return;
    bool hadStreamUrl = false, catalogueList = false, loaded = false;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*list)); // the list is the tree's
        for (const auto& track : list->m_tracks)
            if (track != nullptr && track->getTempStreamUrl().isNotEmpty())
                hadStreamUrl = true;
        catalogueList = list->TidalPlaylistUuid.isNotEmpty() || list->TidalAlbumId.isNotEmpty();
        // A list that already holds the tracks its last load counted is not read again.
        loaded = list->m_lastNumberOfItems != 0 && list->getNumTracks() >= list->m_lastNumberOfItems;
    }
    auto* scanner = new CVLXPlaylistTrackScannerTidal (this);
    if (! threadShouldExit())
    {
        const juce::MessageManagerLock mml (this);
        if (! mml.lockWasGained())
        {
            // The scanner is not yet in m_playlistTrackScanners, so the destructor would not find
            // it and it has to be deleted here.
            delete scanner;
            return;
        }
        scanner->addChangeListener (this);
    }
    m_playlistTrackScanners.push_back (scanner);
    CMirelError error;
    if (catalogueList)
    {
        // With a stored count of 100, a list holding 100 tracks is skipped and one holding 60 is
        // read again. A stored count of 0 never counts as loaded.
        if (loaded)
            return;
        setScannerOffset (*list, 0);
        loginScanner (*scanner);
        scanner->prepareScan (list, nullptr, {}, error, -1, 0, false, {});
        scanner->run();
    }
    else if (hadStreamUrl)
    {
        scanner->prepareScan (list, nullptr, {}, error, -1, 0, false, {});
        scanner->run();
    }
}

void CLoadAllFromTidalThread::scanArtistAlbums (VLXPlaylistCollection* artist)
{
    if (artist == nullptr || artist->ArtistId.isEmpty())
        return;
    auto* scanner = new CVLXArtistAlbumScannerTidal (this);
    m_artistAlbumScanners.push_back (scanner);
    loginScanner (*scanner);
    CMirelError error;
    scanner->prepareScan (nullptr, artist, {}, error, -1, 0, false, {});
    listenTo (scanner);
    scanner->run();
}

// Expects exactly three nodes, in scanCatalogue's order of genres, genre playlists and genre
// albums; any other number does nothing. The scanner is given the vector's address, so the vector
// must live as long as the scanner.
void CLoadAllFromTidalThread::scanGenreNodes (std::vector<VLXPlaylistCollection*>& collections)
{
    if (collections.size() != 3)
        return;
    for (auto* node : collections)
        setScannerOffset (*node, 0);
    auto* scanner = new CVLXGenreScanner (nullptr, &collections, 0, 1, {}, this);
    m_genreScanners.push_back (scanner);
    listenTo (scanner);
    scanner->run();
}

bool CLoadAllFromTidalThread::scanCatalogue (Step step)
{
    // An installed archive counts as success, so the step is passed over without breaking the
    // chain in run().
    if (VLXPlaylistManager::isTidalArchiveInstalled())
        return true;
    std::vector<CTrackList*> lists;
    std::vector<VLXPlaylistCollection*> collections;
    int passCount = 2;
    switch (step)
    {
        case Step::albums:
            for (int kind : { kTidalTopAlbums, kTidalNewAlbums, kTidalRecommendedAlbums, kTidalMasterAlbums })
                collections.push_back (collectionNode (kind));
            passCount = m_mode == 0 ? 4 : 2;
            break;
        case Step::playlists:
            collections = { collectionNode (kTidalNewPlaylists), collectionNode (kTidalRecommendedPlaylists) };
            if (m_mode == 0 || m_mode == 1)
                collections.push_back (collectionNode (kTidalMoods));
            passCount = m_mode == 0 ? 5 : m_mode == 1 ? 2 : 1;
            break;
        case Step::tracks:
            lists = { listNode (kTidalTopTracks), listNode (kTidalNewTracks), listNode (kTidalRecommendedTracks) };
            break;
        case Step::genres:
            collections = { collectionNode (kTidalGenres), collectionNode (kTidalGenrePlaylists),
                            collectionNode (kTidalGenreAlbums) };
            passCount = m_mode == 0 ? 15 : 2;
            break;
    }
    bool loggedIn = false;
    auto* scanner = runMultiScanner (lists, collections, passCount, false, loggedIn);
    // The walk over the filled nodes is for albums and playlists in modes 0 and 1, and for genres
    // in mode 0; tracks have none.
    const bool secondStage = (step == Step::albums || step == Step::playlists) ? (m_mode == 0 || m_mode == 1)
                                                                               : (step == Step::genres && m_mode == 0);
    if (step == Step::genres && ! secondStage)
        collections[0]->setSelectedItem (0);
    if (! secondStage)
        return scanner->m_lastScanOk;

    if (step == Step::genres)
    {
        // The stored group is used rather than the local collections, because the genre scanners
        // are given this vector's address and are kept after this method returns.
        auto& nodes = m_scanGroups.back().second;
        for (int i = 0; i < 3; ++i)
        {
            if (threadShouldExit())
            {
                stopScanner (scanner);
                nodes[0]->setSelectedItem (0);
                return false;
            }
            // The three scans get the same arguments and differ only in the item selected here, so
            // the selection must come before the scan. It is put back to the first item on both
            // ways out.
            nodes[0]->setSelectedItem (i);
            scanGenreNodes (nodes);
        }
        nodes[0]->setSelectedItem (0);
        return scanner->m_lastScanOk;
    }

    // The limit is tested after the scan and with >, so each collection can have two more lists
    // read than the value says: 5 lets positions 0 to 6 through, seven lists, and 40 lets 42
    // through.
    const int limit = m_mode == 0 ? 40 : 5;
    for (auto* collection : collections)
    {
        const int count = countOf (*collection, false);
        for (int i = 0; i < count; ++i)
        {
            if (threadShouldExit())
            {
                stopScanner (scanner);
                return false;
            }
            juce::String name;
            auto* list = listAt (*collection, i, name);
            if (list == nullptr)
                break;
            if (step == Step::albums)
                reportItem (0.5, 90.0, quoted ("Scan TIDAL Album", name));
            else
                reportItem (10.0 / count, 90.0, quoted ("Scan Playlist", name));
            scanListTracks (list);
            if (i > limit)
                break;
        }
    }
    // The result is that of the first stage alone; a list scan that fails during the walk does not
    // change it.
    return scanner->m_lastScanOk;
}

bool CLoadAllFromTidalThread::scanMyMusic()
{
    auto* myPlaylists = collectionNode (kTidalUserPlaylists);
    auto* myArtists = collectionNode (kTidalFavoriteArtists);
    auto* myAlbums = collectionNode (kTidalFavoriteAlbums);
    auto* myTracks = listNode (kTidalFavoriteTracks);
    bool loggedIn = false;
    auto* scanner = runMultiScanner ({ myTracks }, { myPlaylists, myArtists, myAlbums }, 2, true, loggedIn);
    if (! loggedIn)
    {
        m_succeeded = false;
        return false;
    }
    const bool archive = VLXPlaylistManager::isTidalArchiveInstalled();
    // Picks a limit by mode, with an installed archive overriding every mode. In phase 1, mode 1
    // gives 50, which lets 52 playlists through.
    const auto byMode = [this, archive] (int mode0, int mode1, int mode2, int other)
    {
        if (archive)
            return 600;
        return m_mode == 0 ? mode0 : m_mode == 1 ? mode1 : m_mode == 2 ? mode2 : other;
    };
    const bool phasesOn = m_loadMyMusic != 0 || m_mode == 0 || m_mode == 1;
    bool stopped = false;
    const auto stopSeen = [&]
    {
        if (! threadShouldExit())
            return false;
        stopScanner (scanner);
        stopped = true;
        return true;
    };

    // Scans the tracks of the node's lists, of the first tracksOf of them (all when negative),
    // until the list past the limit.
    const auto scanLists = [&] (VLXPlaylistCollection& node, int limit, double progressBase, int tracksOf)
    {
        const int count = countOf (node, false);
        for (int i = 0; i < count && ! stopSeen(); ++i)
        {
            juce::String name;
            auto* list = listAt (node, i, name);
            if (list == nullptr)
                break;
            reportItem (10.0 / count, progressBase, quoted ("Scan", name));
            setScannerOffset (node, 0);
            if (tracksOf < 0 || i < tracksOf)
                scanListTracks (list);
            if (i > limit)
                break;
        }
    };

    // Phase 1: the tracks of the user's playlists.
    if (phasesOn && ! threadShouldExit())
        scanLists (*myPlaylists, byMode (100, 50, 20, 5), 50.0, -1);
    // Phase 2: the favourite albums (with My Music asked for, tracks of the first ten only).
    if (phasesOn && ! stopped && ! threadShouldExit())
    {
        const int limit = archive ? 600 : m_loadMyMusic != 0 ? 400 : byMode (100, 50, 100, 5);
        // With My Music asked for and no archive, the limit of 400 lets the walk pass up to 402
        // albums. Those from position 10 on still move the progress, but their tracks are not
        // requested.
        scanLists (*myAlbums, limit, 60.0, m_loadMyMusic != 0 ? 10 : -1);
    }
    // Walks the favourite artists until the one past the limit; scan is given each artist and the
    // number of its lists.
    const auto walkArtists = [&] (int limit, double progressBase, const auto& scan)
    {
        const int count = countOf (*myArtists, true);
        for (int i = 0; i < count && ! stopSeen(); ++i)
        {
            juce::String name;
            int lists = 0;
            auto* artist = childAt (*myArtists, i, name, lists);
            if (artist == nullptr)
                break;
            reportItem (10.0 / count, progressBase, quoted ("Scan", name));
            scan (*artist, lists);
            if (i > limit)
                break;
        }
    };

    // Phase 3: the favourite artists' albums.
    if (phasesOn && ! stopped && ! threadShouldExit())
    {
        const int limit = archive ? 600 : m_loadMyMusic != 0 ? 400 : byMode (100, 50, 20, 5);
        walkArtists (limit, 70.0,
                     [&] (VLXPlaylistCollection& artist, int)
                     {
                         setScannerOffset (artist, 0);
                         scanArtistAlbums (&artist);
                     });
    }
    // Phase 4: the tracks of those albums.
    if (phasesOn && ! stopped && ! threadShouldExit())
    {
        // This has to follow phase 3: childAt counts each artist's albums anew, so the ones filed
        // by that phase are included.
        const int limit = byMode (400, 100, 50, 5);
        // In mode 0 without an archive no position can exceed the largest int, so the limit never
        // cuts an artist's albums short; in mode 1 position 51 is the last.
        const int albumLimit = archive ? 600 : m_mode == 0 ? std::numeric_limits<int>::max() : byMode (0, 50, 20, 5);
        const auto scanAlbums = [&] (VLXPlaylistCollection& artist, int albums)
        {
            for (int a = 0; a < albums; ++a)
            {
                juce::String albumName;
                auto* album = listAt (artist, a, albumName);
                if (album == nullptr)
                    break;
                double progress = 1.0;
                juce::String text;
                // Unlike reportItem, this keeps the text on show and moves only the number, by 2.5
                // for each of four albums, as long as it is below 98. When the text is empty,
                // nothing is reported.
                CVLXTrackScannerTidal::readTidalStatus (progress, text);
                if (progress < 98.0)
                    progress += 10.0 / albums;
                if (text.isNotEmpty())
                    CVLXTrackScannerTidal::reportTidalStatus (true, progress, text);
                setScannerOffset (artist, 0);
                scanListTracks (album);
                if (a > albumLimit)
                    break;
            }
        };
        walkArtists (limit, 80.0, scanAlbums);
    }
    // Reached after a stop as well as after a full walk, so the status does not stay at a part-way
    // value; only a failed login returns earlier.
    CVLXTrackScannerTidal::reportTidalStatus (false, 100.0, "Complete");
    return scanner->m_lastScanOk;
}

// The mode and the two load flags choose the parts. With the defaults, mode 1 and both flags 0,
// the album, playlist and track steps are skipped, genres are scanned, and My Music comes last,
// its result replacing that of the genres.
void CLoadAllFromTidalThread::run()
{
    {
        // The message thread and the savers walk the roots meanwhile.
        const CRankedLock::ScopedLockType sl (m_manager->getTreeLock());
        m_tidalNode = m_manager->getOrCreateCollection (nullptr, "Tidal", kTidalRoot);
    }
    m_succeeded = true;
    double progress = 1.0;
    juce::String stepText;
    if (m_loadMyMusic != 0)
    {
        progress = 10.0;
        stepText = "Scan My Music";
        m_succeeded = scanMyMusic();
    }
    // Evaluated anew before each step, so a failed step skips the ones after it, except in mode 0,
    // which goes on regardless.
    const auto catalogueOn = [this] { return (m_loadCatalogue != 0 && m_succeeded) || m_mode == 0; };
    if (catalogueOn())
    {
        stepText = "Scan TIDAL Albums";
        progress += 10.0;
        CVLXTrackScannerTidal::reportTidalStatus (false, progress, stepText);
        m_succeeded = scanCatalogue (Step::albums);
    }
    if (catalogueOn())
    {
        stepText = "Scan TIDAL Playlists";
        progress += 10.0;
        CVLXTrackScannerTidal::reportTidalStatus (false, progress, stepText);
        m_succeeded = scanCatalogue (Step::playlists);
    }
    if (catalogueOn())
    {
        stepText = "Scan TIDAL Tracks";
        m_succeeded = scanCatalogue (Step::tracks);
    }
    if (m_mode == 0 || m_mode == 1)
    {
        progress += 10.0;
        CVLXTrackScannerTidal::reportTidalStatus (false, progress, stepText);
        // Genres do not depend on m_loadCatalogue, but they need the step before to have
        // succeeded, in mode 0 too.
        if (m_succeeded)
        {
            stepText = "Scan TIDAL Genres";
            m_succeeded = scanCatalogue (Step::genres);
        }
    }
    if (m_loadMyMusic == 0 && m_loadCatalogue == 0)
    {
        stepText = "Scan My Music";
        m_succeeded = scanMyMusic();
    }
    // A step stores its own scanner's result, which can be a success even when the load was
    // stopped part way; a stopped load has not loaded everything.
    if (threadShouldExit())
        m_succeeded = false;
    debugTrace ("************************************");
    debugTrace ("CLoadAllFromTidalThread::run exiting");
    debugTrace ("************************************");
    // Sent last, once m_succeeded is settled. JUCE delivers it later on the message thread, so a
    // listener reads the final result there.
    sendChangeMessage();
}
