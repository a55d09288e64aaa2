/*
 * Wraps the catalogue scanners in handles that the library drives through one interface, and
 * builds the long-lived and the per-request ones. A request is usually aimed by a prepare call or
 * setScanTarget, then run on the scanner's own thread (startRun) or on the caller's (runRequest),
 * and its outcome is read from the scanner's fields afterwards. Aiming is refused while a run goes
 * on, and the settings switch for the catalogue is asked before a login or a caller's run. Calls
 * that only some scanner kinds understand find their target by dynamic_cast and do nothing, or
 * answer false, zero or empty, on other kinds.
 */
#include "CTidalLibraryWorkers.h"

#include "core/CAppSettings.h"
#include "library/VLXPlaylistManager.h"

namespace
{
// Asks the settings anew at each call, so switching the catalogue on or off takes effect at the
// next request without rebuilding the handles.
bool catalogueOn()
{
    return CAppSettings::getInstance()->getFeatureTidalEnabled();
}

/** Logs the scanner in with the stored account and aims it at the node; false without a session
    or while the catalogue is switched off. */
bool prepare (CVLXTrackScannerTidal& scanner, CTrackList* list, VLXPlaylistCollection* collection)
{
    // With the catalogue switched off nothing leaves the machine, stored account or not.
    if (! catalogueOn())
        return false;
    auto* settings = CAppSettings::getInstance();
    // A login that reports success but leaves the session id empty counts as a failure, since the
    // requests that follow need the session.
    if (! scanner.login (settings->getTidalUserName(), settings->getTidalPassword()) || scanner.m_sessionId.isEmpty())
        return false;
    // The scanner is aimed only after the login worked, so on failure its target is untouched.
    // Exactly one of list and collection is set by the two callers below.
    scanner.setScanTarget (list, collection, -1, 0, {});
    scanner.m_deepScan = false;
    return true;
}
} // namespace

/** Counts a run made on the calling thread for as long as it goes on. */
class CTidalScannerHandle::CallerRun
{
public:
    // Counting in the constructor and destructor keeps the number right on early returns and
    // exceptions alike. It is a count and not a flag because two callers' runs may overlap: 0, 1,
    // 2, 1, 0, and the handle is free only at the last 0.
    explicit CallerRun (std::atomic<int>& runs) : m_runs (runs) { ++m_runs; }
    ~CallerRun() { --m_runs; }

private:
    std::atomic<int>& m_runs;
};

CTidalScannerHandle::~CTidalScannerHandle()
{
    // Only an owned scanner is stopped here, because it is about to be destroyed with m_owned. A
    // scanner that was passed by reference may still be running and is left to its owner.
    if (m_owned != nullptr)
        m_owned->stopThread (10000);
}

// False has two meanings here. While a run goes on nothing is changed; with the catalogue off the
// new target and texts are stored all the same, so getTargetList and getTargetCollection answer
// for this request.
bool CTidalScannerHandle::prepareScan (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& text,
                                       CMirelError& error, int command, int offset, bool flag,
                                       const juce::String& searchText)
{
    if (busy())
        return false;
    // With the catalogue switched off the scanner is aimed but never logs in.
    if (! catalogueOn())
    {
        // The two texts go to different places: searchText becomes the last argument of the
        // target, while text becomes m_searchText.
        m_scanner.setScanTarget (list, collection, command, offset, searchText);
        m_scanner.m_searchText = text;
        return false;
    }
    return m_scanner.prepareScan (list, collection, text, error, command, offset, flag, searchText);
}

// Works as prepareScan does, except that with the catalogue off only the target is stored: text,
// id and flag are dropped and m_searchText keeps its earlier value.
bool CTidalScannerHandle::prepareScanWithUuid (CTrackList* list, VLXPlaylistCollection* collection,
                                               const juce::String& text, CMirelError& error, const juce::String& id,
                                               int command, int offset, bool flag, const juce::String& searchText)
{
    if (busy())
        return false;
    if (! catalogueOn())
    {
        m_scanner.setScanTarget (list, collection, command, offset, searchText);
        return false;
    }
    return m_scanner.prepareScanWithUuid (list, collection, text, error, id, command, offset, flag, searchText);
}

// Silently ignored during a run, so a caller that must know whether the target was taken has to
// compare getTargetList or getTargetCollection.
void CTidalScannerHandle::setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                                         const juce::String& path)
{
    if (! busy())
        m_scanner.setScanTarget (list, collection, command, offset, path);
}

bool CTidalScannerHandle::ensureLoggedIn()
{
    // The order matters: with the catalogue off the scanner's login is not reached.
    return catalogueOn() && m_scanner.ensureLoggedIn();
}

// Runs the request to its end on the calling thread. That thread is not the scanner's own, so
// isThreadRunning stays false and only the counter makes busy() true meanwhile. With the catalogue
// off nothing runs and the result fields keep their earlier values.
void CTidalScannerHandle::runRequest()
{
    const CallerRun counted (m_callersRuns);
    if (catalogueOn())
        m_scanner.run();
}

void CTidalScannerHandle::loadAlbumInfo (const juce::String& albumId, CTrackList* list)
{
    // Counted for the same reason as in runRequest: the scanner's thread is idle while the caller
    // loads.
    const CallerRun counted (m_callersRuns);
    if (catalogueOn())
        m_scanner.loadAlbumInfo (albumId, list);
}

void CTidalScannerHandle::setNoPageLimit (bool all)
{
    // Only the multi scanner has this setting; on other kinds the call has no effect.
    if (auto* multi = dynamic_cast<CVLXTrackScannerTidalMulti*> (&m_scanner); multi != nullptr && ! busy())
        multi->m_readAllPages = all;
}

void CTidalScannerHandle::startRun (bool remote)
{
    // The end of the scanner's previous run says nothing of this one, whose messages may arrive
    // before its thread has begun.
    m_scanner.m_scanFinished = false;
    CLibraryTidalScanner::startRun (remote);
}

bool CTidalScannerHandle::isFinished() const
{
    // Reads the flag that startRun cleared, not the state of the thread, so the answer belongs to
    // the latest run.
    return m_scanner.m_scanFinished;
}

CTrackList* CTidalScannerHandle::getTargetList() const
{
    return m_scanner.getTargetList();
}

VLXPlaylistCollection* CTidalScannerHandle::getTargetCollection() const
{
    return m_scanner.getTargetCollection();
}

// Returns a copy of the vector, so the caller may iterate it freely, but the pointers in it still
// refer to the scanner's working lists. A scanner without such lists gives an empty vector.
std::vector<CTrackList*> CTidalScannerHandle::getWorkLists() const
{
    if (auto* multi = dynamic_cast<CVLXTrackScannerTidalMulti*> (&m_scanner); multi != nullptr && multi->m_scanLists)
        return *multi->m_scanLists;
    if (auto* genre = dynamic_cast<CVLXGenreScanner*> (&m_scanner); genre != nullptr && genre->m_scanLists)
        return *genre->m_scanLists;
    return {};
}

std::vector<VLXPlaylistCollection*> CTidalScannerHandle::getWorkCollections() const
{
    if (auto* multi = dynamic_cast<CVLXTrackScannerTidalMulti*> (&m_scanner);
        multi != nullptr && multi->m_scanCollections)
        return *multi->m_scanCollections;
    if (auto* genre = dynamic_cast<CVLXGenreScanner*> (&m_scanner); genre != nullptr && genre->m_scanCollections)
        return *genre->m_scanCollections;
    return {};
}

bool CTidalScannerHandle::prepareAddTracks (const std::vector<CTrack*>& tracks, CMirelError& error,
                                            CTrackList* playlist)
{
    auto* poster = dynamic_cast<CVLXPlaylistPostTidal*> (&m_scanner);
    return poster != nullptr && poster->prepareAddTracks (tracks, error, playlist);
}

bool CTidalScannerHandle::prepareFavoritePost (CTrack* track, CMirelError& error, int command)
{
    auto* poster = dynamic_cast<CVLXPlaylistPostTidal*> (&m_scanner);
    return poster != nullptr && poster->prepareFavoritePost (track, error, command);
}

bool CTidalScannerHandle::prepareCreatePlaylist (const juce::String& id, CMirelError& error)
{
    auto* poster = dynamic_cast<CVLXPlaylistPostTidal*> (&m_scanner);
    return poster != nullptr && poster->prepareCreatePlaylist (id, error);
}

// Takes ownership of the track whatever the answer. A remover keeps it in m_removeTrack; a handle
// around another kind, such as CVLXRemoveTrackFromPlaylistTidal, deletes it at once. The caller
// must not use the track after a false.
bool CTidalScannerHandle::prepareRemove (CTrack* track, CMirelError& error, int command)
{
    if (auto* remover = dynamic_cast<CVLXPlaylistRemoveTidal*> (&m_scanner))
        return remover->prepareRemove (track, error, command);
    delete track; // the handle was given it to own
    return false;
}

void CTidalScannerHandle::setWriteCommand (int command)
{
    // This is a separate field from m_command, which the prepare calls set.
    // CVLXPlaylistPostTidal::post() chooses its request by m_postCommand, so preparing a favourite
    // alone does not select the favourites request.
    if (auto* poster = dynamic_cast<CVLXPlaylistPostTidal*> (&m_scanner))
        poster->m_postCommand = command;
    else if (auto* remover = dynamic_cast<CVLXPlaylistRemoveTidal*> (&m_scanner))
        remover->m_removeCommand = command;
}

int CTidalScannerHandle::getWriteCommand() const
{
    if (auto* poster = dynamic_cast<CVLXPlaylistPostTidal*> (&m_scanner))
        return poster->m_postCommand;
    if (auto* remover = dynamic_cast<CVLXPlaylistRemoveTidal*> (&m_scanner))
        return remover->m_removeCommand;
    // Zero stands for a scanner that does not write; a fresh poster answers -1 instead.
    return 0;
}

void CTidalLoadAllHandle::setLoadAllSteps (int mode, bool myMusic, bool catalogue)
{
    m_thread.m_mode = mode;
    m_thread.m_loadMyMusic = myMusic ? 1 : 0;
    m_thread.m_loadCatalogue = catalogue ? 1 : 0;
}

//==============================================================================
CTidalLibraryWorkers::CTidalLibraryWorkers (VLXPlaylistManager& manager) : m_manager (manager)
{
    auto add = [this] (CVLXTrackScannerTidal* scanner) {
        // The raw pointer is wrapped before anything else happens to it, and the handle then owns
        // the scanner.
        m_embedded.push_back (std::make_unique<CTidalScannerHandle> (std::unique_ptr<CVLXTrackScannerTidal> (scanner)));
    };
    // In the order of Embedded.
    add (new CVLXTrackScannerTidal (nullptr));
    // The position of these calls is their meaning, as getEmbedded uses the enumerator as an
    // index. Inserting or moving one without changing Embedded would hand out a scanner of the
    // wrong kind.
    add (new CVLXTrackScannerTidal (nullptr));
    add (new CVLXTrackScannerTidal (nullptr));
    add (new CVLXPlaylistTrackScannerTidal (nullptr));
    add (new CVLXPlaylistTrackScannerTidal (nullptr));
    add (new CVLXArtistAlbumScannerTidal (nullptr));
    add (new CVLXArtistAlbumScannerTidal (nullptr));
    add (new CVLXTrackStreamURLScannerTidal());
    add (new CVLXPlaylistPostTidal());
    add (new CVLXPlaylistRemoveTidal());
    add (new CVLXRemoveTrackFromPlaylistTidal());
    for (auto& handle : m_embedded)
        handle->setLinkArtwork (false);
}

CTidalLibraryWorkers::~CTidalLibraryWorkers()
{
    stopAll();
}

void CTidalLibraryWorkers::stopAll()
{
    // The threads are stopped one after another with up to 10 seconds for each, so eleven stuck
    // ones could hold this call for 110 seconds. Handles made per request are not in this vector
    // and stop in their own destructors.
    for (auto& handle : m_embedded)
        handle->thread().stopThread (10000);
}

CLibraryTidalScanner* CTidalLibraryWorkers::getEmbedded (Embedded which)
{
    const auto index = (size_t) which;
    // An enumerator beyond the vector gives null; a negative one becomes a huge size_t and fails
    // the same test. The client keeps ownership of what it returns.
    return index < m_embedded.size() ? m_embedded[index].get() : nullptr;
}

std::unique_ptr<CLibraryTidalScanner>
CTidalLibraryWorkers::createMultiScanner (std::vector<CTrackList*>* lists,
                                          std::vector<VLXPlaylistCollection*>* collections, int offset, int mode,
                                          const juce::String& id, juce::Thread* parent, bool flag)
{
    return std::make_unique<CTidalScannerHandle> (
        std::make_unique<CVLXTrackScannerTidalMulti> (lists, collections, offset, mode, id, parent, flag));
}

std::unique_ptr<CLibraryTidalScanner>
CTidalLibraryWorkers::createGenreScanner (std::vector<CTrackList*>* lists,
                                          std::vector<VLXPlaylistCollection*>* collections, int offset,
                                          const juce::String& id, juce::Thread* parent)
{
    return std::make_unique<CTidalScannerHandle> (
        std::make_unique<CVLXGenreScanner> (lists, collections, offset, 0, id, parent));
}

std::unique_ptr<CLibraryTidalScanner> CTidalLibraryWorkers::createPlaylistTrackScanner (juce::Thread* parent)
{
    return std::make_unique<CTidalScannerHandle> (std::make_unique<CVLXPlaylistTrackScannerTidal> (parent));
}

std::unique_ptr<CLibraryTidalScanner> CTidalLibraryWorkers::createArtistAlbumScanner (juce::Thread* parent)
{
    return std::make_unique<CTidalScannerHandle> (std::make_unique<CVLXArtistAlbumScannerTidal> (parent));
}

std::unique_ptr<CLibraryTidalScanner> CTidalLibraryWorkers::createLoadAllThread()
{
    // The caller owns the handle, whose destructor stops the thread, so it must be let go before
    // the manager.
    return std::make_unique<CTidalLoadAllHandle> (m_manager);
}

// Blocks until the request is over: the scanner lives on the stack and runs on the calling thread.
// Either an album id or a playlist id is enough. False covers a missing id, a failed login, the
// catalogue being off and a failed scan.
bool CTidalLibraryWorkers::loadAlbumTracks (CTrackList& list, juce::Thread* caller)
{
    if (list.TidalAlbumId.isEmpty() && list.TidalPlaylistUuid.isEmpty())
        return false;
    CVLXPlaylistTrackScannerTidal scanner (caller);
    if (! prepare (scanner, &list, nullptr))
        return false;
    scanner.run();
    return scanner.m_lastScanOk;
}

// The counterpart of loadAlbumTracks for an artist: the node is passed as the collection target
// with no list, and the albums are loaded before the call returns.
bool CTidalLibraryWorkers::loadArtistAlbums (VLXPlaylistCollection& artist, juce::Thread* caller)
{
    if (artist.ArtistId.isEmpty())
        return false;
    CVLXArtistAlbumScannerTidal scanner (caller);
    if (! prepare (scanner, nullptr, &artist))
        return false;
    scanner.run();
    return scanner.m_lastScanOk;
}
