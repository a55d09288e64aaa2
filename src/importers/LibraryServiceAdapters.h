#pragma once

// The importers' objects in the shapes the music library asks for (library/LibraryServices.h):
// the application hands these to the playlist manager at start-up.

#include "importers/CVLXTrackScannerITunes2.h"
#include "importers/ILocalMusicLibrary.h"
#include "importers/MirelLocalFileScanner.h"
#include "importers/VLXArtworkManager.h"
#include "library/LibraryServices.h"
#include "library/VLXPlaylistManager.h"

#include <atomic>

/** The artwork manager as the library's artwork store. */
class CArtworkStoreService : public CLibraryArtworkStore
{
public:
    explicit CArtworkStoreService (VLXArtworkManager& manager) : m_manager (manager) {}

    void saveToFile (const juce::String& type) override { m_manager.saveToFile (type); }
    void clearArtwork (const juce::String& type) override { m_manager.clearArtwork (type); }
    CLibraryArtworkPaths findArtwork (int kind, const juce::String& title, const juce::String& artist,
                                      const juce::String& album) override;
    /** Kind 1 (a track's tag picture): the record of that kind and keys rewritten from the
        picture, or a new one (VLXArtworkManager::storeEmbeddedArtwork). Other kinds: a new record. */
    CLibraryArtworkPaths addEmbeddedArtwork (const juce::MemoryBlock& picture, int kind, const juce::String& title,
                                             const juce::String& artist, const juce::String& album) override;
    juce::String getDefaultTrackArtPath() override { return m_manager.getDefaultTrackArtPath(); }
    juce::String getDefaultAlbumArtPath() override { return m_manager.getDefaultAlbumArtPath(); }
    juce::String getDefaultPlaylistArtPath() override { return m_manager.getDefaultPlaylistArtPath(); }
    juce::String getDefaultArtistArtPath() override { return m_manager.getDefaultArtistArtPath(); }

private:
    VLXArtworkManager& m_manager;
};

/** The local folder scanner as the library's file scanner: each batch is one pass of the
    scanner's thread, which the calling thread waits for (asking it to stop when the caller is
    asked to exit or stopScan is called). The thread is kept between the batches of a scan; a scan
    runs only while a pass does, so the library's progress shows its own steps between them. */
class CLocalFileScannerService : public CLibraryFileScanner
{
public:
    CLocalFileScannerService() = default;

    bool openSkipFile (const juce::StringArray& rootFolders, const juce::StringArray& excludedFiles,
                       const juce::String& skipFilePath) override;
    void setBatchSize (int n) override { m_scanner.setBatchSize (n); }
    void setSingleFile (const juce::String& path) override;
    void scanNextBatch (juce::Thread* caller) override;
    const std::vector<CMetadataSet*>& getResults() const override { return m_scanner.m_results; }
    void clearFileList() override { m_scanner.clearFileList(); }
    int getNumFilesFound() const override { return m_scanner.m_totalFiles.load(); }
    int getNumFilesRead() const override { return m_scanner.m_filesAttempted.load(); }
    float getScanProgress() const override { return m_scanner.m_progress.load(); }
    int getBatchPosition() const override { return m_scanner.m_batchStart; }
    bool hasMoreFiles() const override;
    bool isScanning() const override { return m_scanner.isPassRunning(); }
    void stopScan() override;
    std::vector<std::pair<juce::String, juce::String>> getFilesNotAdded() const override
    {
        return m_scanner.m_notAdded;
    }

    MirelLocalFileScanner& getScanner() { return m_scanner; }

private:
    MirelLocalFileScanner m_scanner;
    std::atomic<bool> m_stop{ false };
    std::atomic<bool> m_walked{ false };
};

/** The playlist manager's local music as the iTunes import fills it. */
class CPlaylistManagerLocalLibrary : public ILocalMusicLibrary
{
public:
    explicit CPlaylistManagerLocalLibrary (VLXPlaylistManager& manager) : m_manager (manager) {}

    float getProgress (juce::String& text) override { return m_manager.getProgress (text); }
    void setStatus (bool busy, double progress, const juce::String& text) override
    {
        m_manager.setStatus (busy, progress, text);
    }
    void setStatusText (const juce::String& text) override { m_manager.setStatusText (text); }
    /** The lock the manager's own folder scans and added files are filed under. */
    CRankedLock& getTrackBuildingLock() override;
    CRankedLock& getLibraryLock() override { return m_manager.getTreeLock(); }
    CTrackList* getOrCreateLocalTracks() override;
    bool createTrackFromMetadata (std::vector<CMetadataSet*>& sets, CTrackList* list, bool reportStatus) override
    {
        return m_manager.createTrackFromMetadata (sets, list, reportStatus);
    }
    void insertTracksIntoLocalMusic (CTrackList* list, bool) override { m_manager.insertTracksIntoLocalMusic (list); }
    CTrackList* findLocalPlaylist (const juce::String& name) override;
    void deleteLocalPlaylist (const juce::String& uuid) override;
    void appendLocalPlaylist (CTrackList* list) override;
    void markLibraryChanged() override;

private:
    VLXPlaylistManager& m_manager;
};

/** The iTunes importer that works on a playlist manager: the thread the manager's import starts. */
class CPlaylistManagerITunesImport : public CVLXTrackScannerITunes2
{
public:
    explicit CPlaylistManagerITunesImport (VLXPlaylistManager& manager);
    ~CPlaylistManagerITunesImport() override;

private:
    CPlaylistManagerLocalLibrary m_localLibrary;
};

/** Hands the playlist manager what it makes on demand from the importers: a private file scanner
    for single files (downloads, added files, artwork of a file) and the iTunes import thread (made
    for the library file the iTunes path setting names; none when that file does not read). */
void connectImportersToLibrary (VLXPlaylistManager& manager);
