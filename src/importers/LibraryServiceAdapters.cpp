/*
 * Adapts the importers to the interfaces the music library works through. The artwork adapter
 * hands out copied paths instead of records. The scanner adapter turns a threaded folder scan into
 * blocking batches: a scan is opened or given a single file, then batches are read while files
 * remain. The playlist adapter files imported lists in the manager's tree under its tree lock and
 * marks what changed. connectImportersToLibrary gives the manager factories, so scanners and
 * iTunes importers are made only on demand.
 */
#include "importers/LibraryServiceAdapters.h"

CLibraryArtworkPaths CArtworkStoreService::findArtwork (int kind, const juce::String& title, const juce::String& artist,
                                                        const juce::String& album)
{
    // Under the record lock: the record cannot go while its paths are copied.
    const juce::ScopedLock sl (m_manager.getRecordLock());
    CLibraryArtworkPaths paths;
    // With no matching record both paths stay empty, which is how a caller sees a miss.
    if (auto* record = m_manager.findArtwork (kind, title, artist, album))
    {
        paths.image = record->getFilepath();
        paths.thumbnail = record->getThumbFilepath();
    }
    return paths;
}

CLibraryArtworkPaths CArtworkStoreService::addEmbeddedArtwork (const juce::MemoryBlock& picture, int kind,
                                                               const juce::String& title, const juce::String& artist,
                                                               const juce::String& album)
{
    const auto* bytes = static_cast<const juce::uint8*> (picture.getData());
    std::vector<juce::uint8> data (bytes, bytes + picture.getSize());
    CLibraryArtworkPaths paths;
    if (kind == 1)
    {
        // A track's tag picture: its record is found and rewritten from the bytes, or made, in one
        // piece under the record lock, so a file filed again keeps one record and one pair of files.
        if (! m_manager.storeEmbeddedArtwork (data, title, artist, album, paths.image, paths.thumbnail))
            return {};
        return paths;
    }
    // The lock spans both the adding and the copying, since the returned record is still read
    // after the call.
    const juce::ScopedLock sl (m_manager.getRecordLock());
    if (auto* record = m_manager.addEmbeddedArtwork (data, kind, title, artist, album))
    {
        paths.image = record->getFilepath();
        paths.thumbnail = record->getThumbFilepath();
    }
    return paths;
}

//==============================================================================
bool CLocalFileScannerService::openSkipFile (const juce::StringArray& rootFolders,
                                             const juce::StringArray& excludedFiles, const juce::String& skipFilePath)
{
    m_walked = false;
    // A path left here would make the walk list that one file and ignore the root folders.
    m_scanner.m_singleFile = {};
    return m_scanner.openSkipFile (rootFolders, excludedFiles, skipFilePath);
}

void CLocalFileScannerService::setSingleFile (const juce::String& path)
{
    m_scanner.m_singleFile = path;
    // A pass walks only when the list is empty, so clearing it is what makes the next pass pick up
    // this path.
    m_scanner.m_fileList.clear();
    m_scanner.m_batchStart = 0;
    m_scanner.m_filesAttempted = 0;
    m_walked = false;
}

void CLocalFileScannerService::scanNextBatch (juce::Thread* caller)
{
    // A stop left over from an earlier scan would cancel this pass before it starts.
    m_stop = false;
    // The 60000 ms only decide when a slow pass is traced; the wait itself goes on. The lambda
    // runs on the calling thread, once before the pass and then about every 200 ms.
    m_scanner.runPassAndWait (60000, [this, caller]
                              { return m_stop.load() || (caller != nullptr && caller->threadShouldExit()); });
    m_walked = true;
}

bool CLocalFileScannerService::hasMoreFiles() const
{
    // Before the first pass both counters are 0, and 0 < 0 would report a finished scan, hence
    // m_walked. With 250 files in batches of 100 the attempts reach 100, 200 and 250, and only the
    // last gives false.
    return ! m_walked.load() || m_scanner.m_filesAttempted.load() < m_scanner.m_totalFiles.load();
}

void CLocalFileScannerService::stopScan()
{
    // Starting a thread clears its exit signal, so a signal alone could be lost; this flag lets
    // the waiting scanNextBatch send it again.
    m_stop = true;
    m_scanner.signalThreadShouldExit();
    // Waits without a limit, so this must not be called on the scanner's own thread.
    while (! m_scanner.waitForThreadToExit (100))
    {
    }
}

//==============================================================================
namespace
{
VLXPlaylistCollection* localPlaylistsOf (VLXPlaylistManager& manager)
{
    // The inner call finds or makes the root collection, the outer one its child. Callers hold the
    // tree lock.
    return manager.getOrCreateCollection (manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic),
                                          "Local Playlists", nodekind::kLocalPlaylists);
}
} // namespace

CRankedLock& CPlaylistManagerLocalLibrary::getTrackBuildingLock()
{
    return m_manager.getLocalMusicLock();
}

CTrackList* CPlaylistManagerLocalLibrary::getOrCreateLocalTracks()
{
    const CRankedLock::ScopedLockType tree (m_manager.getTreeLock());
    return VLXPlaylistManager::getOrCreateTrackList (
        m_manager.getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic), "Local Tracks",
        nodekind::kLocalTracks);
}

CTrackList* CPlaylistManagerLocalLibrary::findLocalPlaylist (const juce::String& name)
{
    const CRankedLock::ScopedLockType tree (m_manager.getTreeLock());
    // Names must match in letter case too; of two lists with the same name the first is returned.
    for (auto* list : localPlaylistsOf (m_manager)->m_trackLists)
        if (list != nullptr && list->Name == name)
            return list;
    return nullptr;
}

void CPlaylistManagerLocalLibrary::deleteLocalPlaylist (const juce::String& uuid)
{
    int failed = 0;
    m_manager.deleteLocalPlaylist (uuid, failed);
}

void CPlaylistManagerLocalLibrary::appendLocalPlaylist (CTrackList* list)
{
    if (list == nullptr)
        return;
    {
        const CRankedLock::ScopedLockType tree (m_manager.getTreeLock());
        localPlaylistsOf (m_manager)->m_trackLists.push_back (list);
        m_manager.noteLocalListsChanged();
    }
    // Announced only after the list is in the tree, so a reader that reacts to the new stamp finds
    // it.
    m_manager.m_playlistsChanged = true;
    m_manager.setPlaylistsETag (VLXPlaylistManager::nowStamp());
    m_manager.m_userEditsModified = 1;
}

void CPlaylistManagerLocalLibrary::markLibraryChanged()
{
    m_manager.m_libraryModified = 1;
    m_manager.m_userEditsModified = 1;
    m_manager.m_tracksChanged = m_manager.m_artistsChanged = m_manager.m_albumsChanged = true;
    m_manager.m_playlistsChanged = true;
    // One stamp serves all four tags, so they agree after a single change.
    const auto now = VLXPlaylistManager::nowStamp();
    m_manager.setTracksETag (now);
    m_manager.setArtistsETag (now);
    m_manager.setAlbumsETag (now);
    m_manager.setPlaylistsETag (now);
    ++m_manager.m_changeCount;
}

//==============================================================================
CPlaylistManagerITunesImport::CPlaylistManagerITunesImport (VLXPlaylistManager& manager)
    : CVLXTrackScannerITunes2 ("Scanning iTunes..."), m_localLibrary (manager)
{
    // Set here and not through the base constructor, because the member is built after the base.
    setLibrary (&m_localLibrary);
}

CPlaylistManagerITunesImport::~CPlaylistManagerITunesImport()
{
    // The run works on the member library: it ends before the member goes.
    stopThread (10000);
}

void connectImportersToLibrary (VLXPlaylistManager& manager)
{
    manager.setFileScannerFactory ([] { return std::make_unique<CLocalFileScannerService>(); });
    manager.setITunesImporterFactory (
        [] (VLXPlaylistManager& library, const juce::String&) -> std::unique_ptr<juce::Thread>
        {
            // The library file is the one the iTunes path setting names (the chooser just stored it).
            auto importer = std::make_unique<CPlaylistManagerITunesImport> (library);
            // The file is read before the thread is handed over; on failure the importer is freed
            // and the manager gets null.
            if (! importer->loadLibraryXml())
                return nullptr;
            return importer;
        });
}
