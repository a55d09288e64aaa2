#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "library/LibraryCacheThreads.h"
#include "library/LibraryXml.h"
#include "library/VLXPlaylistManager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{
constexpr juce::int64 kLargeCacheBytes = 10485760;
constexpr int kCacheVersion = 2;
// Stopping the background saver waits this long for a write that runs.
constexpr int kSaverStopWaitMs = 8000;

juce::File appDataFolder()
{
    return VLXPlaylistManager::getApplicationDataFolder();
}

bool isOnMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// A read-only view of a file's bytes. Large files are mapped and the pages already parsed are
// handed back to the kernel as the reader moves on, so reading never holds the whole file.
class CacheFileBytes
{
public:
    explicit CacheFileBytes (const juce::File& file)
    {
        m_fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        const auto size = file.getSize();
        if (size <= 0)
        {
            m_ok = true;
            return;
        }
        m_size = (size_t) size;
        auto* p = ::mmap (nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
        if (p == MAP_FAILED)
            return;
        m_data = static_cast<const char*> (p);
        ::madvise (p, m_size, MADV_SEQUENTIAL);
        m_ok = true;
    }
    ~CacheFileBytes()
    {
        if (m_data != nullptr)
            ::munmap (const_cast<char*> (m_data), m_size);
        if (m_fd >= 0)
            ::close (m_fd);
    }
    bool ok() const { return m_ok; }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }
    /** Releases the pages before byteOffset. */
    void release (size_t byteOffset)
    {
        const size_t page = 1u << 20;
        const size_t end = (byteOffset / page) * page;
        if (m_data != nullptr && end > m_released)
        {
            ::madvise (const_cast<char*> (m_data) + m_released, end - m_released, MADV_DONTNEED);
            m_released = end;
        }
    }

private:
    int m_fd = -1;
    const char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_released = 0;
    bool m_ok = false;
};

bool fsyncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}
} // namespace

//==============================================================================
juce::File VLXPlaylistManager::getApplicationDataFolder()
{
    // $XDG_CONFIG_HOME when set to an absolute path, else ~/.config (JUCE's own lookup ignores
    // the variable).
    if (const char* xdg = std::getenv ("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return juce::File (juce::CharPointer_UTF8 (xdg));
    return juce::File ("~/.config");
}

juce::String VLXPlaylistManager::getCacheFilePath (const juce::String& source)
{
    auto folder = appDataFolder().getChildFile ("Harbell/Harbell Playlists");
    if (! folder.isDirectory())
        folder.createDirectory();
    if (source == "tidal" || source == "local" || source == "tavo")
        return folder.getFullPathName() + "/TavoPlaylists.xml";
    return appDataFolder().getFullPathName();
}

juce::String VLXPlaylistManager::getTidalArchiveMarkerPath()
{
    return appDataFolder().getFullPathName() + "/Application Support/Riduz Idaved/Harbell/.installedTIDALArchive";
}

bool VLXPlaylistManager::isTidalArchiveInstalled()
{
    return juce::File (getTidalArchiveMarkerPath()).existsAsFile();
}

//==============================================================================
bool VLXPlaylistManager::writeCacheFile (juce::Thread* thread, juce::ThreadWithProgressWindow* window,
                                         int firstProgress, int lastProgress, bool honourCancel)
{
    const bool ok =
        writeTreeTo (juce::File (getCacheFilePath ("tavo")), thread, window, firstProgress, lastProgress, honourCancel);
    m_lastSaveFailed = ! ok;
    // The cache file holds the library again: a copy an earlier quit kept elsewhere is older now.
    if (ok && m_keptLibraryRead.exchange (false))
        for (const auto& kept : keptLibraryPlaces())
            kept.deleteFile();
    return ok;
}

std::vector<juce::File> VLXPlaylistManager::keptLibraryPlaces()
{
    const juce::File cache (getCacheFilePath ("tavo"));
    const auto name = "Library not saved at quit.xml";
    // In the temporary folder the name says whose library it is (tests and users share /tmp).
    const auto own = "harbell-" + juce::String ((int) ::getuid()) + "-" +
                     juce::String::toHexString (cache.getFullPathName().hashCode64()) + "-" + name;
    return { cache.getParentDirectory().getSiblingFile (name),
             juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (own) };
}

VLXPlaylistManager::QuitSave VLXPlaylistManager::saveForQuit()
{
    // The saver writes what waits before it ends; a write it has under way ends within its bound.
    enableBackgroundSave (false);
    QuitSave result;
    if (saveChangedLibrary (nullptr, true))
        return result;
    result.saved = false;
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        result.why = m_lastSaveError;
    }
    const auto places = keptLibraryPlaces();
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        for (const auto& place : places)
            if (writeTreeTo (place, nullptr, nullptr, 0, 100, false))
            {
                result.keptIn = place;
                break;
            }
    }
    // One kept copy: an older one elsewhere would only confuse the next start.
    for (const auto& place : places)
        if (place != result.keptIn)
            place.deleteFile();
    const auto cache = getCacheFilePath ("tavo");
    if (result.keptIn != juce::File())
        std::cerr << "Saving the music library failed: " << cache << " (" << result.why << "); it was kept in "
                  << result.keptIn.getFullPathName() << " and is read from there at the next start\n";
    else
        std::cerr << "Saving the music library failed: " << cache << " (" << result.why
                  << "); it could not be kept anywhere else either: the changes of this run are lost\n";
    return result;
}

VLXPlaylistManager::KeptRead VLXPlaylistManager::readKeptLibrary (const juce::File& cache)
{
    juce::File kept;
    for (const auto& place : keptLibraryPlaces())
        if (place.existsAsFile() &&
            (kept == juce::File() || place.getLastModificationTime() > kept.getLastModificationTime()))
            kept = place;
    if (kept == juce::File())
        return KeptRead::none;
    if (cache.existsAsFile() && cache.getLastModificationTime() > kept.getLastModificationTime())
    {
        // A later save reached the cache file: the kept copy holds less than it does.
        for (const auto& place : keptLibraryPlaces())
            place.deleteFile();
        return KeptRead::none;
    }
    auto read = readCacheFile (kept, -1, nullptr);
    if (read.cancelled)
    {
        m_cancel = false;
        return KeptRead::cancelled;
    }
    if (! read.readable)
    {
        keepUnreadableCacheFile (kept, read.error);
        return KeptRead::none;
    }
    adoptNodes (read.nodes);
    m_keptLibraryRead = true;
    // Written to the cache file by the saver as soon as it runs.
    m_libraryModified = 1;
    const auto text = "The music library could not be saved when harbell last quit; what it held then was kept in " +
                      kept.getFullPathName() + " and was read from there";
    debugTrace ("Library: %s", text.toRawUTF8());
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_loadFailure = text;
    m_loadFailureToldMs = 0;
    return KeptRead::read;
}

bool VLXPlaylistManager::writeTreeTo (const juce::File& target, juce::Thread* thread,
                                      juce::ThreadWithProgressWindow* window, int firstProgress, int lastProgress,
                                      bool honourCancel)
{
    const CRankedLock::ScopedLockType fileLock (m_fileLock);
    const auto temp = target.getSiblingFile (target.getFileName() + ".saving");
    int error = 0;
    auto stopAsked = [&]
    { return (honourCancel && m_cancel.load()) || (thread != nullptr && thread->threadShouldExit()); };

    bool ok = false;
    {
        CLibraryUtf16FileSink sink (temp);
        if (sink.isOpen())
        {
            sink.append ("<?xml version=\"1.0\"?><VLXPlaylistManager><XmlVersion>2</XmlVersion>");
            const auto n = m_rootCollections.size();
            bool stopped = false;
            for (size_t i = 0; i < n; ++i)
            {
                if (stopAsked())
                {
                    stopped = true;
                    break;
                }
                if (m_rootCollections[i]->m_playlistId == nodekind::kLocalSearches)
                    continue; // search results are made again, not kept
                const int p = firstProgress + (int) ((lastProgress - firstProgress) * (double) i / (double) n);
                if (window != nullptr)
                {
                    window->setProgress (p / 100.0);
                    window->setStatusMessage ("Saving " + m_rootCollections[i]->Name);
                }
                if (thread != nullptr)
                    setStatus (true, p, "Saving Playlists...");
                m_rootCollections[i]->writeXml (sink, nullptr);
                sink.append ("             ");
            }
            sink.append ("</VLXPlaylistManager>");
            ok = sink.finish() && ! stopped && ! stopAsked();
        }
        error = sink.error();
    }
    if (ok && std::rename (temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        error = errno;
        ok = false;
    }
    if (ok)
        fsyncFolder (target.getParentDirectory());
    else
        temp.deleteFile();
    if (! ok)
    {
        const juce::String why = stopAsked()  ? juce::String ("stopped")
                                 : error != 0 ? juce::String (std::strerror (error))
                                              : juce::String ("write failed");
        debugTrace ("Library: %s was not written (%s)", target.getFullPathName().toRawUTF8(), why.toRawUTF8());
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_lastSaveError = why;
    }
    return ok;
}

//==============================================================================
VLXPlaylistManager::CacheReadResult VLXPlaylistManager::readCacheFile (const juce::File& file, int limit,
                                                                       juce::Thread* thread)
{
    CacheReadResult result;
    if (! file.existsAsFile())
        return result;
    result.fileFound = true;

    CacheFileBytes bytes (file);
    if (! bytes.ok())
    {
        result.error = "the file does not open";
        return result;
    }

    // UTF-16 little-endian with its mark is read in place; anything else (UTF-8 with or without a
    // mark, big-endian UTF-16) is decoded into UTF-8 first.
    std::string utf8;
    std::unique_ptr<CLibraryXmlReader> reader;
    const auto* data = reinterpret_cast<const unsigned char*> (bytes.data());
    if (bytes.size() >= 2 && data[0] == 0xff && data[1] == 0xfe)
    {
        reader =
            std::make_unique<CLibraryXmlReader> (reinterpret_cast<const char16_t*> (bytes.data()), bytes.size() / 2);
    }
    else
    {
        juce::String text;
        if (bytes.size() > 0 && ! decodeTextFileBytes (bytes.data(), bytes.size(), text))
        {
            result.error = "the file is not text";
            return result;
        }
        utf8 = text.toStdString();
        reader = std::make_unique<CLibraryXmlReader> (utf8.data(), utf8.size());
    }
    const size_t unitSize = utf8.empty() ? 2 : 1;
    reader->setAdvanceHook ([&bytes, unitSize] (size_t position) { bytes.release (position * unitSize); },
                            (size_t) (8 << 20) / unitSize);

    auto syntaxError = [&] (const juce::String& why)
    {
        result.error = why;
        debugTrace ("getDocumentElement FAILED: %s", why.toRawUTF8());
        result.nodes.clear();
    };

    if (reader->next() != CLibraryXmlReader::Event::start || reader->getName() != "VLXPlaylistManager")
        return syntaxError (reader->getError().isNotEmpty() ? reader->getError()
                                                            : juce::String ("no VLXPlaylistManager root")),
               std::move (result);

    int version = -1;
    for (;;)
    {
        const auto event = reader->next();
        if (event == CLibraryXmlReader::Event::end)
            break;
        if (event == CLibraryXmlReader::Event::text)
            continue;
        if (event != CLibraryXmlReader::Event::start)
            return syntaxError (reader->getError()), std::move (result);

        if (reader->getName() == "XmlVersion")
        {
            auto element = reader->readElement();
            if (element == nullptr)
                return syntaxError (reader->getError()), std::move (result);
            if (version == -1)
                version = element->getAllSubText().trim().getIntValue();
            continue;
        }
        if (reader->getName() != "MirelPlaylistCollection")
        {
            if (! reader->skipElement())
                return syntaxError (reader->getError()), std::move (result);
            continue;
        }
        if (m_cancel.load() || (thread != nullptr && thread->threadShouldExit()))
        {
            result.cancelled = true;
            return result;
        }

        auto node = std::make_unique<VLXPlaylistCollection> (this);
        CLibraryReadReport report;
        const bool ok = readCollectionXml (*reader, *node, limit, thread, report);
        if (report.syntaxError)
            return syntaxError (report.error), std::move (result);
        if (report.stopped)
        {
            result.cancelled = true;
            return result;
        }
        if (report.droppedElements > 0)
            debugTrace ("Library: %d elements of \"%s\" did not read and were left out", report.droppedElements,
                        node->Name.toRawUTF8());
        if (ok || node->Name.isNotEmpty())
            result.nodes.push_back (std::move (node));
        else
            debugTrace ("Library: a top-level collection without a name was left out");
        bytes.release (reader->getPosition() * unitSize);
    }
    if (reader->next() != CLibraryXmlReader::Event::endOfDocument)
        return syntaxError (reader->getError()), std::move (result);
    if (version != kCacheVersion)
    {
        result.nodes.clear();
        result.error = version == -1 ? juce::String ("no XmlVersion")
                                     : "XmlVersion " + juce::String (version) + " is not read by this version";
        return result;
    }
    result.readable = true;
    return result;
}

namespace
{
bool isCategoryKind (int kind)
{
    return kind == nodekind::kLocalArtists || kind == nodekind::kLocalAlbums;
}

/** Files written before filed artists and albums lost their kinds still carry 41 and 42 on them:
    read back as they stand, a lookup by kind could answer with one of them (or its search copy)
    instead of the "Local Artists" or "Local Albums" node. Below those two nodes the kinds go. */
void clearFiledKinds (VLXPlaylistCollection& node, bool belowCategory)
{
    const bool below = belowCategory || isCategoryKind (node.m_playlistId);
    for (auto* child : node.m_collections)
    {
        if (below && isCategoryKind (child->m_playlistId))
            child->m_playlistId = 0;
        clearFiledKinds (*child, below);
    }
    if (below)
        for (auto* list : node.m_trackLists)
            if (isCategoryKind (list->m_playlistId))
                list->m_playlistId = 0;
}
} // namespace

void VLXPlaylistManager::adoptNodes (std::vector<std::unique_ptr<VLXPlaylistCollection>>& nodes)
{
    for (auto& node : nodes)
        clearFiledKinds (*node, false);
    std::vector<VLXPlaylistCollection*> old;
    // The order of the local lists, learnt before they are in the tree (outside its lock), so that
    // the first batch filed after a load need not check every name again.
    auto order = localOrderOf (nodes);
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        m_currentCollection = nullptr;
        m_currentTrackList = nullptr;
        m_viewCollections.clear();
        m_viewTrackLists.clear();
        old.swap (m_rootCollections);
        for (auto& node : nodes)
            m_rootCollections.push_back (node.release());
        ++m_localMusicChanges; // what filing knew of the old lists' order goes with them
        noteLocalListsChanged();
        renewLocalETags();
        for (auto* record : { &order.tracks, &order.artists, &order.albums })
            record->changes = m_localMusicChanges;
        m_tracksOrder = order.tracks;
        m_artistsOrder = order.artists;
        m_albumsOrder = order.albums;
    }
    nodes.clear();
    for (auto* node : old)
        delete node;
}

juce::File VLXPlaylistManager::keepUnreadableCacheFile (const juce::File& file, const juce::String& why)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    auto kept = file.getSiblingFile (file.getFileName() + ".unreadable-" + stamp);
    if (kept.exists())
        kept = kept.getNonexistentSibling (false);
    if (! file.moveFileTo (kept))
    {
        // It could not be moved: no save may replace it, so the next saves fail visibly.
        kept = file;
        m_lastSaveFailed = true;
    }
    const auto text = "The music library file could not be read (" + why + "); it was kept as " + kept.getFileName();
    debugTrace ("Library: %s", text.toRawUTF8());
    const CRankedLock::ScopedLockType sl (m_textLock);
    m_loadFailure = text;
    m_loadFailureToldMs = 0;
    return kept;
}

//==============================================================================
bool VLXPlaylistManager::loadLibrary()
{
    const bool ok = loadFromFile ("tavo", -1);
    // The lists' stamps name this run's lists from the start, read or not.
    renewLocalETags();
    const auto failure = getLoadFailure();
    if (failure.isNotEmpty())
        setStatus (false, 100, failure);
    else
        setStatus (false, 100, "Complete");
    std::cerr << "Loading Music Library completed.\n";
    return ok;
}

juce::String VLXPlaylistManager::getLoadFailure() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return m_loadFailure;
}

bool VLXPlaylistManager::loadFromFile (const juce::String& source, int mode)
{
    auto* settings = CAppSettings::getInstance();
    bool large = false;
    if (source == "tidal")
    {
        if (settings->getTidalUserName().isEmpty() && ! settings->getFeatureTidalEnabled())
            return false;
        const juce::File file (getCacheFilePath ("tidal"));
        large = file.existsAsFile() && file.getSize() > kLargeCacheBytes;
    }
    debugTrace ("LoadAllFromFile: %s", source.toRawUTF8());
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_loadFailure = {};
    }

    if (large)
    {
        // The window is made only where it can be seen: JUCE cannot build one with no display, and
        // the same read then runs on the calling thread without it.
        const bool withWindow = isOnMessageThread() && juce::Desktop::getInstance().getDisplays().displays.size() > 0;
        bool success = false;
        if (withWindow)
        {
            auto thread = std::make_unique<CLoadCacheThread> (*this, source, mode);
            m_progressWindow = thread.get();
#if JUCE_MODAL_LOOPS_PERMITTED
            thread->runThread (juce::Thread::Priority::normal);
#else
            thread->run();
#endif
            success = thread->m_success;
            m_progressWindow = nullptr;
        }
        else
            success = CLoadCacheThread::readLargeCache (*this, source, mode, nullptr);
        std::cerr << "Velora 4: Loading Music Library completed.\n";
        return success;
    }

    bool ok = true;
    const juce::File file (getCacheFilePath (source));
    const auto kept = source == "UserPlaylists" ? KeptRead::none : readKeptLibrary (file);
    if (kept == KeptRead::cancelled)
        return false;
    if (source == "UserPlaylists")
    {
        // The path of this source is a folder: nothing is read from it.
        ok = false;
    }
    else if (kept == KeptRead::read)
    {
        // The tree is the one an earlier quit kept; the cache file is older.
    }
    else if (file.existsAsFile())
    {
        setStatusText (source == "tidal" ? "Loading TIDAL..." : "Loading Music...");
        auto read = readCacheFile (file, -1, nullptr);
        if (read.cancelled)
        {
            // The tree stays as it was: a part of the file must not replace all of it (a later
            // save would write the part over the whole).
            m_cancel = false;
            return false;
        }
        if (read.readable)
            adoptNodes (read.nodes);
        else
        {
            keepUnreadableCacheFile (file, read.error);
            ok = false;
        }
    }
    else
    {
        ok = false;
    }

    bool empty;
    {
        const CRankedLock::ScopedLockType sl (m_treeLock);
        empty = m_rootCollections.empty();
    }
    if (empty)
    {
        ok = false;
        addRootCollection ("My Playlists", -1);
    }
    setStatusText ({});
    return ok;
}

//==============================================================================
CLibraryChangeFlag& CLibraryChangeFlag::operator= (int value)
{
    m_value = value;
    if (value != 0)
        m_owner.noteLibraryChange();
    return *this;
}

CLibraryChangeFlag& CLibraryChangeFlag::operator++()
{
    ++m_value;
    m_owner.noteLibraryChange();
    return *this;
}

void VLXPlaylistManager::noteLibraryChange()
{
    ++m_changeGeneration;
    if (auto* saver = m_saveThread.get()) // none only while the manager is destroyed
        saver->noteChange();
}

void VLXPlaylistManager::enableBackgroundSave (bool on)
{
    if (auto* saver = m_saveThread.get())
        saver->setEnabled (on, kSaverStopWaitMs);
}

bool VLXPlaylistManager::saveChangedLibrary (juce::Thread* thread, bool reportStatus)
{
    bool needed = false, wrote = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (m_rootCollections.empty())
        {
            // Nothing to write (the file is not replaced by an empty library).
            if (reportStatus)
                setStatus (false, 100, "Complete");
            return true;
        }
        // Taken under the tree lock: every change counted so far is in what is written now.
        const auto generation = m_changeGeneration.load();
        needed = m_libraryModified != 0 || m_tidalChanged.load() || generation != m_savedGeneration.load();
        if (needed)
        {
            if (reportStatus)
            {
                setStatus (true, 1, "Saving");
                setStatus (true, 1, "Saving Music Libary...");
            }
            m_saveThread->m_progress = 1;
            // Only an asked-for save reports its progress (a quiet one must not cover a scan's).
            wrote = writeCacheFile (reportStatus ? thread : nullptr, nullptr, 1, 90, false);
            if (wrote)
            {
                m_savedGeneration = generation;
                // A change counted since the write began keeps the flag up for the next save.
                if (m_changeGeneration.load() == generation)
                    m_libraryModified = 0;
                m_tidalChanged = false;
            }
        }
    }
    if (wrote || reportStatus)
    {
        if (reportStatus)
        {
            setStatus (true, 95, "Saving Artwork...");
            setStatusText ("Saving Artwork...");
        }
        if (m_artworkStore != nullptr)
            m_artworkStore->saveToFile ("local");
        if (reportStatus)
            setStatusText ({});
    }
    m_saveThread->m_progress = 100;
    const bool ok = ! needed || wrote;
    if (! ok)
    {
        std::cerr << "Saving the music library failed: " << getCacheFilePath ("tavo") << "\n";
        // Shown unless other work owns the status; the next save tries again.
        if (reportStatus || ! m_busy)
            setStatus (false, 100, "Saving the music library failed");
    }
    else if (reportStatus)
    {
        setStatus (false, 100, "Complete");
    }
    return ok;
}

bool VLXPlaylistManager::saveLibrary (bool withWindow)
{
    // On the calling thread, never inside a modal loop: at quit the display may already be gone
    // (the run command's Ctrl+C ends the virtual display too), and a modal loop without a display
    // never ends. Writing the file takes a moment; the status shows it.
    // Nor behind a progress window, even where there is a display: the quit must not go on before
    // the file is written, so the message thread waits for it, and a window is only drawn by the
    // message loop that waits. The background saver has written every change but the last
    // moment's, so what is left is short.
    juce::ignoreUnused (withWindow);
    setStatusText ("Saving Data...");
    const bool ok = saveChangedLibrary (nullptr, true);
    if (ok)
        m_changeCount = 0;
    return ok;
}

bool VLXPlaylistManager::saveLibraryNow (const juce::String& source, bool bySource)
{
    m_cancel = false;
    if (bySource)
    {
        saveBySource (source.isEmpty() ? juce::String ("all") : source);
        return true;
    }
    const bool ok = saveChangedLibrary (nullptr, true);
    if (ok)
        m_changeCount = 0;
    return ok;
}

void VLXPlaylistManager::saveBySource (const juce::String& source)
{
    // One file holds both parts, and one saver writes it: any source saves all that is unsaved.
    if (source != "all" && source != "tidal" && source != "local")
        return;
    if (hasUnsavedChanges())
    {
        std::cerr << "Save Library...\n";
        setStatusText ("Save Library...");
        setStatus (true, 1, "Save Library...");
        if (! m_saveThread->requestSave (true))
            saveChangedLibrary (nullptr, true); // no saver runs (before initialise, after shutdown)
    }
    m_changeCount = 0;
}

bool VLXPlaylistManager::saveAndWait (int timeoutMs)
{
    if (! hasUnsavedChanges())
        return ! m_lastSaveFailed.load() || saveChangedLibrary (nullptr, true);
    juce::uint64 ticket = 0;
    if (m_saveThread->requestSave (true, &ticket))
        return m_saveThread->waitForSave (ticket, timeoutMs);
    return saveChangedLibrary (nullptr, true);
}

void VLXPlaylistManager::saveTidalCache()
{
    // The callers hold m_treeLock (the save with a window takes it too).
    writeCacheFile (nullptr, nullptr, 0, 100);
    if (m_artworkStore != nullptr)
        m_artworkStore->saveToFile ("tidal");
    setStatus (false, 100, "Complete");
    m_tidalChanged = false;
    sendChangeMessage();
}

//==============================================================================
CSaveCacheThread2::CSaveCacheThread2 (VLXPlaylistManager& manager) : juce::Thread ("Saving Data"), m_manager (manager)
{
}

CSaveCacheThread2::~CSaveCacheThread2()
{
    setEnabled (false, 60000);
}

void CSaveCacheThread2::setEnabled (bool on, int stopWaitMs)
{
    {
        const std::lock_guard<std::mutex> lock (m_mutex);
        m_enabled = on;
    }
    if (on)
    {
        if (m_changePending.load() || m_requested != m_finished)
            startThread();
        return;
    }
    signalThreadShouldExit();
    m_wake.notify_all();
    // An asked-for save that waits is written first (see run); a write that runs ends on its own.
    waitForThreadToExit (stopWaitMs);
}

void CSaveCacheThread2::noteChange()
{
    const auto now = Clock::now();
    bool start = false;
    {
        const std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_changePending.load())
            m_firstChange = now;
        m_lastChange = now;
        m_changePending = true;
        start = m_enabled;
    }
    if (start && ! isThreadRunning())
        startThread();
    m_wake.notify_all();
}

bool CSaveCacheThread2::requestSave (bool reportStatus, juce::uint64* ticket)
{
    {
        const std::lock_guard<std::mutex> lock (m_mutex);
        if (! m_enabled)
            return false;
        ++m_requested;
        m_reportStatus = m_reportStatus || reportStatus;
        if (ticket != nullptr)
            *ticket = m_requested;
    }
    startThread();
    m_wake.notify_all();
    return true;
}

bool CSaveCacheThread2::waitForSave (juce::uint64 ticket, int timeoutMs)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    if (! m_done.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return m_finished >= ticket; }))
        return false;
    return m_lastOk;
}

bool CSaveCacheThread2::isSaving() const
{
    const std::lock_guard<std::mutex> lock (m_mutex);
    return m_requested != m_finished;
}

void CSaveCacheThread2::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (m_mutex);
    m_done.wait_for (lock, std::chrono::milliseconds (timeoutMs),
                     [&] { return m_requested == m_finished && ! m_writing; });
}

void CSaveCacheThread2::run()
{
    for (;;)
    {
        juce::uint64 ticket = 0;
        bool report = false;
        {
            std::unique_lock<std::mutex> lock (m_mutex);
            const auto now = Clock::now();
            const bool asked = m_requested != m_finished;
            // Changes still unsaved when the saver is stopped are written before it ends.
            const bool quietLongEnough =
                m_changePending.load() &&
                (now - m_lastChange >= kQuietTime || now - m_firstChange >= kLongestDelay || threadShouldExit());
            if (! asked && ! quietLongEnough)
            {
                if (threadShouldExit())
                    break;
                auto wakeAt = now + std::chrono::milliseconds (500);
                if (m_changePending.load())
                    wakeAt = std::min (wakeAt, std::min (m_lastChange + kQuietTime, m_firstChange + kLongestDelay));
                m_wake.wait_until (lock, wakeAt);
                continue;
            }
            ticket = m_requested;
            report = asked && m_reportStatus;
            if (asked)
                m_reportStatus = false;
            m_changePending = false;
            m_writing = true;
        }

        const bool ok = m_manager.saveChangedLibrary (this, report);
        m_succeeded = ok;

        {
            const std::lock_guard<std::mutex> lock (m_mutex);
            m_writing = false;
            m_finished = std::max (m_finished, ticket);
            m_lastOk = ok;
            if (! ok && ! threadShouldExit())
            {
                // Tried again a while later; the changes stay counted as unsaved meanwhile.
                const auto retryAt = Clock::now() + kRetryDelay;
                m_changePending = true;
                m_firstChange = retryAt - kLongestDelay;
                m_lastChange = retryAt - kQuietTime;
            }
        }
        m_done.notify_all();
        if (report)
            sendChangeMessage();
    }
}

//==============================================================================
CLoadCacheThread::CLoadCacheThread (VLXPlaylistManager& manager, const juce::String& source, int mode)
    : juce::ThreadWithProgressWindow (mode > 0 ? "Loading Music Library..." : "", true, false, 0, {}, nullptr),
      m_source (source), m_mode (mode), m_manager (manager)
{
}

void CLoadCacheThread::run()
{
    m_success = readLargeCache (m_manager, m_source, m_mode, this);
}

void CLoadCacheThread::parseCacheFile (const juce::File& file)
{
    m_success = parseCacheFile (m_manager, file, m_source, m_mode, this);
}

bool CLoadCacheThread::readLargeCache (VLXPlaylistManager& manager, const juce::String& source, int mode,
                                       CLoadCacheThread* window)
{
    const juce::File file (VLXPlaylistManager::getCacheFilePath (source));
    const bool success = file.existsAsFile() && parseCacheFile (manager, file, source, mode, window);
    manager.setStatus (true, 50, {});
    return success;
}

bool CLoadCacheThread::parseCacheFile (VLXPlaylistManager& manager, const juce::File& file, const juce::String& source,
                                       int mode, CLoadCacheThread* window)
{
    const auto show = [window] (double progress, const juce::String& text)
    {
        if (window == nullptr)
            return;
        if (progress >= 0)
            window->setProgress (progress);
        if (text.isNotEmpty())
            window->setStatusMessage (text);
    };
    show (0.02, "Reading...");
    manager.setStatus (true, 2, "Reading...");
    auto read = manager.readCacheFile (file, mode, window);
    show (0.05, {});
    manager.setStatus (true, 5, {});
    if (read.cancelled)
        return false;
    if (! read.readable)
    {
        manager.keepUnreadableCacheFile (file, read.error);
        return false;
    }
    // A top-level "Local Playlists" read here is left out, as this reader only takes the
    // streaming part; the other reader keeps it.
    std::vector<std::unique_ptr<VLXPlaylistCollection>> kept;
    for (auto& node : read.nodes)
    {
        show (-1, node->Name);
        if (node->m_playlistId != nodekind::kLocalPlaylists)
            kept.push_back (std::move (node));
    }
    const bool success = ! kept.empty();
    if (source != "UserPlaylists" && mode != -1)
        manager.adoptNodes (kept);
    else
    {
        const CRankedLock::ScopedLockType sl (manager.m_treeLock);
        for (auto& node : kept)
            manager.m_rootCollections.push_back (node.release());
        manager.noteLocalListsChanged(); // a "Local Music" may have come with them
        manager.renewLocalETags();
    }
    manager.setStatus (true, 50, "Loading Music Library...");
    return success;
}
