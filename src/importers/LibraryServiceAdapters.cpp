#include "importers/LibraryServiceAdapters.h"

CLibraryArtworkPaths CArtworkStoreService::findArtwork (int kind, const juce::String& title, const juce::String& artist,
                                                        const juce::String& album)
{
    // Under the record lock: the record cannot go while its paths are copied.
    const juce::ScopedLock sl (m_manager.getRecordLock());
    CLibraryArtworkPaths paths;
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
    const juce::ScopedLock sl (m_manager.getRecordLock());
    CLibraryArtworkPaths paths;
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
    m_scanner.m_singleFile = {};
    return m_scanner.openSkipFile (rootFolders, excludedFiles, skipFilePath);
}

void CLocalFileScannerService::setSingleFile (const juce::String& path)
{
    m_scanner.m_singleFile = path;
    m_scanner.m_fileList.clear();
    m_scanner.m_batchStart = 0;
    m_scanner.m_filesAttempted = 0;
    m_walked = false;
}

void CLocalFileScannerService::scanNextBatch (juce::Thread* caller)
{
    m_stop = false;
    m_scanner.runPassAndWait (60000, [this, caller]
                              { return m_stop.load() || (caller != nullptr && caller->threadShouldExit()); });
    m_walked = true;
}

bool CLocalFileScannerService::hasMoreFiles() const
{
    return ! m_walked.load() || m_scanner.m_filesAttempted.load() < m_scanner.m_totalFiles.load();
}

void CLocalFileScannerService::stopScan()
{
    m_stop = true;
    m_scanner.signalThreadShouldExit();
    while (! m_scanner.waitForThreadToExit (100))
    {
    }
}
