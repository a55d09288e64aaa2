// Adding folders and files to the library, re-linking user playlists, and the navigation.
#include "library/CAddToLibraryScannerThread.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "dsp/ui/MirelLookAndFeel.h"
#include "library/LibraryNaturalKey.h"
#include "library/VLXPlaylistManager.h"
#include "platform/ChildLauncher.h"

#include <iostream>
#include <set>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace
{
juce::String safeFolderName (const juce::String& name)
{
    return name.replaceCharacter ('/', '-').replaceCharacter ('\\', '-');
}

// The n-th name tried for source in folder: its own name, then "name 2.ext", "name 3.ext"...
juce::File candidateTarget (const juce::File& folder, const juce::File& source, int n)
{
    if (n <= 1)
        return folder.getChildFile (source.getFileName());
    return folder.getChildFile (source.getFileNameWithoutExtension() + " " + juce::String (n) +
                                source.getFileExtension());
}

// Moves source into folder under a free name and never over a file that is there, even one that
// appears meanwhile (the kernel refuses to replace it; the next free name is tried). A move to
// another file system is a copy to a free name, then the source is removed. placed receives the
// new path; false leaves the source where it was.
bool moveWithoutReplacing (const juce::File& source, const juce::File& folder, juce::File& placed)
{
    const auto from = source.getFullPathName().toStdString();
    for (int n = 1; n <= 10000; ++n)
    {
        const auto target = candidateTarget (folder, source, n);
        if (target.exists() || target.isSymbolicLink())
            continue;
        const auto to = target.getFullPathName().toStdString();
        if (::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        {
            placed = target;
            return true;
        }
        if (errno == EEXIST)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS)
            return false;
        // Another file system, or one without the no-replace rename.
        if (! source.copyFileTo (target))
            return false;
        if (! source.deleteFile())
        {
            target.deleteFile();
            return false;
        }
        placed = target;
        return true;
    }
    return false;
}

// The step that hands a file to the other library: a script beside the program, started with the
// file as its one argument (no shell between them), not waited for.
bool launchAddToITunesScript (const juce::String& file)
{
    const auto script =
        juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("AddToITunes.sh");
    if (! script.existsAsFile())
    {
        debugTrace ("VB FAILED :%d", ENOENT);
        return false;
    }
    int error = 0;
    if (ChildLauncher::start ({ script.getFullPathName().toStdString(), file.toStdString() }, &error) < 0)
    {
        debugTrace ("VB FAILED :%d", error);
        return false;
    }
    return true;
}

// The music files a folder's scan could not add, each named by its path in the scanned folder (the
// whole path when it lies elsewhere: two files of one name in two folders are two entries) with
// why. The trace names them all.
std::vector<std::pair<juce::String, juce::String>>
namedNotAdded (const std::vector<std::pair<juce::String, juce::String>>& notAdded, const juce::File& folder)
{
    std::vector<std::pair<juce::String, juce::String>> named;
    for (const auto& [path, why] : notAdded)
    {
        debugTrace ("Scan: not added: %s: %s", path.toRawUTF8(), why.toRawUTF8());
        const juce::File file (path);
        named.emplace_back (file.isAChildOf (folder) ? file.getRelativePathFrom (folder) : file.getFullPathName(), why);
    }
    return named;
}

// The status at the end of a scan: "Complete", followed by the music files that were not added and
// why (at most a screenful named).
juce::String scanEndText (const std::vector<std::pair<juce::String, juce::String>>& named)
{
    if (named.empty())
        return "Complete";
    constexpr size_t kNamed = 20;
    juce::StringArray parts;
    for (const auto& [name, why] : named)
        if ((size_t) parts.size() < kNamed)
            parts.add (name + " (" + why + ")");
    if (named.size() > kNamed)
        parts.add ("and " + juce::String ((int) (named.size() - kNamed)) + " more");
    const auto count =
        named.size() == 1 ? juce::String ("1 file was") : juce::String ((int) named.size()) + " files were";
    return "Complete. " + count + " not added: " + parts.joinIntoString ("; ") + ".";
}

// The status of an addition that added nothing: what was asked for and why it failed.
juce::String nothingAddedText (const juce::String& path, bool folderAsked)
{
    const juce::File item (path);
    if (path.isEmpty())
        return "Nothing was added: no folder was given";
    if (! item.exists())
        return "Nothing was added: " + juce::String (folderAsked ? "the folder " : "") + path + " does not exist";
    if (item.isDirectory())
        return "Nothing was added: the folder " + path + " could not be read";
    return "Nothing was added: " + path + " is not an audio file this program reads, and it could not be moved aside";
}
} // namespace

//==============================================================================
CAddToLibraryScannerThread::CAddToLibraryScannerThread (VLXPlaylistManager& manager, const juce::String& folder,
                                                        const juce::String& title, bool hasProgressBar,
                                                        bool hasCancelButton, int cancelTimeoutMs,
                                                        const juce::String& cancelButtonText,
                                                        juce::Component* componentToCentreAround)
    : juce::ThreadWithProgressWindow (title, hasProgressBar, hasCancelButton, cancelTimeoutMs, cancelButtonText,
                                      componentToCentreAround),
      m_manager (manager), m_folder (folder)
{
}

CAddToLibraryScannerThread::~CAddToLibraryScannerThread()
{
    // The scan watches the thread's stop request between batches, so it ends well inside this.
    stopThread (10000);
    if (auto* window = getAlertWindow())
        window->setLookAndFeel (nullptr); // the skin goes with this object, before the window
}

void CAddToLibraryScannerThread::start()
{
    if (auto* window = getAlertWindow())
    {
        m_skin = std::make_unique<MirelLookAndFeel>();
        window->setLookAndFeel (m_skin.get());
    }
    launchThread (juce::Thread::Priority::normal);
}

namespace
{
// The add thread's body, with or without a window: the scan, then the completion report.
bool runAddToLibrary (VLXPlaylistManager& manager, const juce::String& folder, juce::Thread& self,
                      juce::ThreadWithProgressWindow* window, juce::ChangeBroadcaster& done)
{
    // A scan of the bridge's may hold the scanner: this one waits for it (the user chose the
    // folder and sees the progress) rather than being refused, until it is asked to stop.
    while (manager.isFolderScanRunning() && ! self.threadShouldExit())
        self.wait (100);
    if (self.threadShouldExit())
    {
        done.sendChangeMessage(); // stopped before it began: released like any other end
        return false;
    }
    juce::String lastFolder;
    bool refused = false;
    const bool existed = manager.addFolderToLibrary (folder, lastFolder, false, false, window, &refused);
    if (refused)
    {
        done.sendChangeMessage();
        return false; // the scan that runs owns the status
    }
    if (window != nullptr)
        window->setProgress (1.0);
    if (existed)
    {
        manager.rememberLibraryFolder (folder); // the rescan covers it from now on
        manager.setStatus (false, 100, "Complete");
        manager.m_tracksChanged = true;
        manager.m_artistsChanged = true;
        manager.m_albumsChanged = true;
    }
    done.sendChangeMessage();
    return existed;
}
} // namespace

void CAddToLibraryScannerThread::run()
{
    m_folderExisted = runAddToLibrary (m_manager, m_folder, *this, this, *this);
}

CAddToLibraryHeadlessThread::CAddToLibraryHeadlessThread (VLXPlaylistManager& manager, const juce::String& folder)
    : juce::Thread ("Add to Library"), m_manager (manager), m_folder (folder)
{
}

CAddToLibraryHeadlessThread::~CAddToLibraryHeadlessThread()
{
    stopThread (10000);
}

void CAddToLibraryHeadlessThread::run()
{
    m_folderExisted = runAddToLibrary (m_manager, m_folder, *this, nullptr, *this);
}

// The add and import threads are change broadcasters, and the add thread may hold a window
// (components): they are deleted on the message thread when one runs, since the last owner may be
// a request thread's cancel while the message thread delivers their change message.
void VLXPlaylistManager::deleteWorkerThread (juce::Thread* thread)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr || mm->isThisTheMessageThread() ||
        ! juce::MessageManager::callAsync ([thread] { delete thread; }))
        delete thread;
}

namespace
{
std::shared_ptr<juce::Thread> takeEnded (std::shared_ptr<juce::Thread>& thread, const juce::Thread* which)
{
    if (thread == nullptr || thread->isThreadRunning() || (which != nullptr && thread.get() != which))
        return {};
    return std::move (thread);
}
} // namespace

std::shared_ptr<juce::Thread> VLXPlaylistManager::addToLibraryThread() const
{
    const CRankedLock::ScopedLockType sl (m_addThreadLock);
    return m_addToLibraryThread;
}

std::shared_ptr<juce::Thread> VLXPlaylistManager::takeEndedAddToLibraryThread (const juce::Thread* which)
{
    const CRankedLock::ScopedLockType sl (m_addThreadLock);
    return takeEnded (m_addToLibraryThread, which);
}

std::shared_ptr<juce::Thread> VLXPlaylistManager::iTunesImportThread() const
{
    const CRankedLock::ScopedLockType sl (m_addThreadLock);
    return m_iTunesImportThread;
}

std::shared_ptr<juce::Thread> VLXPlaylistManager::takeEndedITunesImportThread (const juce::Thread* which)
{
    const CRankedLock::ScopedLockType sl (m_addThreadLock);
    return takeEnded (m_iTunesImportThread, which);
}

bool VLXPlaylistManager::addToLibrary (const juce::String& folder)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // The window is made and served by the message thread, and only where it can be seen; a
    // request thread does not wait for the message thread for it.
    const bool withWindow =
        mm != nullptr && mm->isThisTheMessageThread() && juce::Desktop::getInstance().getDisplays().displays.size() > 0;
    std::shared_ptr<juce::Thread> ended, thread;
    CAddToLibraryScannerThread* windowed = nullptr;
    {
        // Checked and replaced in one step: two requests never both start a thread.
        const CRankedLock::ScopedLockType sl (m_addThreadLock);
        if (m_addToLibraryThread != nullptr && m_addToLibraryThread->isThreadRunning())
            return false; // one folder at a time
        ended = std::move (m_addToLibraryThread);
        if (withWindow)
        {
            windowed = new CAddToLibraryScannerThread (*this, folder, "Add to Library", true, true, 10000, {}, nullptr);
            thread = std::shared_ptr<juce::Thread> (windowed, &VLXPlaylistManager::deleteWorkerThread);
        }
        else
            thread = std::shared_ptr<juce::Thread> (new CAddToLibraryHeadlessThread (*this, folder),
                                                    &VLXPlaylistManager::deleteWorkerThread);
        m_addToLibraryThread = thread;
    }
    if (ended != nullptr)
        if (auto* broadcaster = dynamic_cast<juce::ChangeBroadcaster*> (ended.get()))
            setListening (*broadcaster, this, false);
    if (auto* broadcaster = dynamic_cast<juce::ChangeBroadcaster*> (thread.get()))
        setListening (*broadcaster, this, true);
    if (windowed != nullptr)
        windowed->start();
    else
        thread->startThread (juce::Thread::Priority::normal);
    return true;
}

namespace
{
juce::File libraryFoldersFile()
{
    return juce::File (VLXPlaylistManager::getCacheFilePath ("local")).getSiblingFile ("Library Folders.txt");
}

juce::StringArray readLibraryFolders()
{
    juce::StringArray folders;
    folders.addLines (libraryFoldersFile().loadFileAsString());
    folders.removeEmptyStrings();
    folders.removeDuplicates (false);
    return folders;
}
} // namespace

juce::StringArray VLXPlaylistManager::getLibraryFolders() const
{
    const CRankedLock::ScopedLockType sl (m_textLock);
    return readLibraryFolders();
}

bool VLXPlaylistManager::rememberLibraryFolder (const juce::String& folder)
{
    const juce::File added (folder);
    if (! juce::File::isAbsolutePath (folder) || folder.containsAnyOf ("\r\n"))
        return false;
    const auto target = libraryFoldersFile();
    bool ok = false;
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        auto folders = readLibraryFolders();
        for (const auto& known : folders)
            if (added == juce::File (known) || added.isAChildOf (juce::File (known)))
                return true;
        folders.add (added.getFullPathName());
        // Written whole to a temporary file and renamed over the list: a crash keeps the old one.
        const auto temp = target.getSiblingFile (target.getFileName() + ".saving");
        {
            juce::FileOutputStream out (temp);
            ok = out.openedOk() && out.truncate().wasOk() &&
                 out.writeText (folders.joinIntoString ("\n") + "\n", false, false, "\n");
            out.flush();
            ok = ok && out.getStatus().wasOk();
        }
        ok = ok && temp.moveFileTo (target);
        if (! ok)
            temp.deleteFile();
    }
    if (! ok)
        debugTrace ("Library: the list of added folders could not be written to %s",
                    target.getFullPathName().toRawUTF8());
    return ok;
}

bool VLXPlaylistManager::rescanFolders (const juce::StringArray& folders, bool buildFolders)
{
    // The rescan is one job: it holds the scanner from its first folder to its last, so that its
    // progress is not another scan's.
    CRankedLock::ScopedTryLockType scan (m_scanLock);
    for (int waited = 0; ! scan.retryLock() && waited < kScanWaitMs; waited += 20)
        juce::Thread::sleep (20);
    if (! scan.isLocked())
        return false;
    m_folderJob.begin (folders.size());
    // One report for the whole rescan: each folder's scan adds the files it left out to it.
    std::vector<std::pair<juce::String, juce::String>> notAdded;
    bool all = true;
    for (int i = 0; i < folders.size(); ++i)
    {
        m_folderJob.folder = i;
        juce::String lastFolder;
        // The library is saved and its playlists re-linked once, after the last folder.
        if (! addFolderToLibrary (folders[i], lastFolder, buildFolders, i == folders.size() - 1, nullptr, nullptr,
                                  &notAdded))
            all = false;
        if (m_folderJob.cancelled.load())
            break; // a cancelled rescan scans no further folder (that folder's end said so)
    }
    m_folderJob.running = false;
    return all;
}

bool VLXPlaylistManager::addFolderToLibrary (const juce::String& folder, juce::String& lastFolder, bool buildFolders,
                                             bool resyncAndSave, juce::ThreadWithProgressWindow* window, bool* refused,
                                             std::vector<std::pair<juce::String, juce::String>>* earlierNotAdded)
{
    // One scan at a time on the scanner: a second one would empty its lists and free the results
    // the first is filing. The second waits a little, then is told a scan is running.
    CRankedLock::ScopedTryLockType scan (m_scanLock);
    for (int waited = 0; ! scan.retryLock() && waited < kScanWaitMs; waited += 20)
        juce::Thread::sleep (20);
    if (! scan.isLocked())
    {
        debugTrace ("addFolderToLibrary: a folder scan is running; %s is not scanned", folder.toRawUTF8());
        if (refused != nullptr)
            *refused = true;
        return false;
    }
    if (refused != nullptr)
        *refused = false;
    const ScanRunning running (m_scanRunning);
    // A folder added alone is a job of its own; a rescan's folders are one job (rescanFolders).
    const bool ownJob = ! m_folderJob.running.load();
    if (ownJob)
        m_folderJob.begin (1);
    {
        const CRankedLock::ScopedLockType sl (m_addThreadLock);
        m_folderProgressWindow = window;
    }
    m_cancel = false;
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_scanReport = {};
    }
    setStatus (true, 1, "Scanning " + folder);
    bool existed = false;
    if (m_localFileScanner != nullptr)
    {
        m_localFileScanner->stopScan();
        setStatus (true, 1, "Scan Files");
        // The skip file lives with the user's configuration, not beside the program: the program's
        // folder (a system folder once installed) is not the user's to write, and two users
        // scanning at once must not share the file.
        const auto skipFile =
            VLXPlaylistManager::getApplicationDataFolder().getChildFile ("Harbell/VeloraScanFiles.txt");
        skipFile.getParentDirectory().createDirectory();
        existed = m_localFileScanner->openSkipFile (juce::StringArray (folder), {}, skipFile.getFullPathName());
        do
        {
            m_localFileScanner->setBatchSize (100);
            m_localFileScanner->scanNextBatch (juce::Thread::getCurrentThread());
            // The add window's cancel button (or a stop of the add thread) asks the thread to
            // stop: the scan ends after this batch, never by force inside the filing.
            if (juce::Thread::currentThreadShouldExit())
                m_cancel = true;
            if (! m_cancel)
            {
                const CRankedLock::ScopedLockType filing (m_localMusicLock);
                CTrackList batch;
                createTrackFromMetadata (m_localFileScanner->getResults(), &batch, true);
                if (buildFolders)
                    createFoldersFromAlbums (&batch, lastFolder);
                insertTracksIntoLocalMusic (&batch);
                // The pages that show the library follow each batch filed.
                if (batch.getNumTracks() > 0)
                    m_tracksChanged = m_artistsChanged = m_albumsChanged = true;
            }
            m_localFileScanner->clearFileList();
        } while (! m_cancel && m_localFileScanner->hasMoreFiles());
    }
    const bool cancelled = m_cancel.load();
    if (cancelled)
        m_folderJob.cancelled = true;
    // The job ends with this folder when it is its last, or was cancelled; a cancelled rescan
    // still re-links and saves what it filed.
    const bool jobEnds = ownJob || cancelled || m_folderJob.lastFolder();
    if (existed && (resyncAndSave || (! ownJob && cancelled)))
    {
        m_libraryModified = 1;
        m_cancel = false;
        resyncUserPlaylists();
        m_playlistsChanged = true;
        saveLibraryNow ("all", true);
    }
    // A folder that is not there ends with why, not with "Complete"; the next job's status
    // replaces the text.
    // The files the scan could not add are named at its end, each with why (after those of the
    // folders before it in the same rescan).
    auto notAdded =
        earlierNotAdded != nullptr ? *earlierNotAdded : std::vector<std::pair<juce::String, juce::String>>();
    if (existed && m_localFileScanner != nullptr)
        // In a rescan, which of its folders a file lies in is said too.
        for (auto& entry : namedNotAdded (m_localFileScanner->getFilesNotAdded(),
                                          earlierNotAdded != nullptr ? juce::File (folder).getParentDirectory()
                                                                     : juce::File (folder)))
            notAdded.push_back (std::move (entry));
    if (earlierNotAdded != nullptr)
        *earlierNotAdded = notAdded;
    const auto ended = existed ? scanEndText (notAdded) : nothingAddedText (folder, true);
    {
        const CRankedLock::ScopedLockType sl (m_textLock);
        m_scanReport = existed && ! notAdded.empty() ? ended : juce::String();
    }
    if (jobEnds)
    {
        setStatus (false, 100, ended);
        m_localJobFailed = ! existed;
    }
    else
    {
        setStatus (true, m_folderJob.reported.load(), "Adding Music...");
    }
    m_cancel = false;
    {
        const CRankedLock::ScopedLockType sl (m_addThreadLock);
        m_folderProgressWindow = nullptr;
    }
    if (ownJob)
        m_folderJob.running = false;
    sendChangeMessage();
    return existed;
}

bool VLXPlaylistManager::createFoldersFromAlbums (CTrackList* tracks, juce::String& lastFolder)
{
    if (tracks == nullptr)
        return true;
    const int n = tracks->getNumTracks();
    for (int i = 0; i < n; ++i)
    {
        setStatus (true, (double) i * 100.0 / n, "Creating folders from Albums");
        if (m_cancel)
            return true;
        auto& track = *tracks->getTrack (i);
        juce::String relative;
        if (track.Artist.isNotEmpty())
            relative << "/" << safeFolderName (track.Artist);
        if (track.Album.isNotEmpty())
            relative << "/" << safeFolderName (track.Album);
        if (track.File.containsIgnoreCase (relative))
            continue;
        const juce::File source (track.File);
        const auto folder = juce::File (source.getParentDirectory().getFullPathName() + relative);
        lastFolder = folder.getFullPathName();
        // Moving never replaces a file: a taken name becomes "name 2.ext" and so on.
        juce::File target;
        if (folder.createDirectory() && moveWithoutReplacing (source, folder, target))
            track.setFile (target.getFullPathName());
    }
    return true;
}

bool VLXPlaylistManager::moveFileIntoNamedFolder (const juce::String& file, juce::String& folder)
{
    const juce::File source (file);
    const auto name = source.getFileNameWithoutExtension();
    auto prefix = name.upToFirstOccurrenceOf ("_", false, false);
    if (prefix.isEmpty())
        prefix = name;
    const auto parent = source.getParentDirectory();
    const auto target = parent.getChildFile (prefix);
    // The folder is made beside the file and nowhere else: a name that would lead out of the
    // file's folder ("", ".", "..") or a link there that leads elsewhere is refused, and only a
    // file is moved. Nothing is replaced; a failure leaves the file where it was.
    if (prefix.isEmpty() || prefix.containsOnly (".") || ! source.existsAsFile() ||
        target.getParentDirectory() != parent || target.isSymbolicLink())
    {
        debugTrace ("moveFileIntoNamedFolder: %s is not moved", file.toRawUTF8());
        return false;
    }
    juce::File placed;
    if (! target.createDirectory() || ! target.isDirectory() || ! moveWithoutReplacing (source, target, placed))
    {
        debugTrace ("moveFileIntoNamedFolder: %s could not be moved", file.toRawUTF8());
        return false;
    }
    folder = target.getFullPathName();
    return true;
}

bool VLXPlaylistManager::addFilesToLibrary (const juce::String& file, juce::String& folder, bool buildFolders,
                                            bool addToITunes)
{
    m_cancel = false;
    m_addingFiles = true;
    setStatus (true, 1, {});
    bool result = false;
    auto scanner = m_fileScannerFactory ? m_fileScannerFactory() : nullptr;
    if (scanner != nullptr && file.isNotEmpty())
    {
        scanner->openSkipFile ({}, {}, {});
        scanner->setSingleFile (file);
        scanner->setBatchSize (1);
        scanner->scanNextBatch (juce::Thread::getCurrentThread());
        if (! scanner->getResults().empty())
        {
            CTrackList batch;
            setStatus (true, 1, "Parsing Metadata");
            createTrackFromMetadata (scanner->getResults(), &batch, true);
            setStatus (true, 1, {});
            if (buildFolders)
                createFoldersFromAlbums (&batch, folder);
            {
                // Files from downloads are filed under the same lock as folder scans.
                const CRankedLock::ScopedLockType filing (m_localMusicLock);
                insertTracksIntoLocalMusic (&batch);
            }
            result = true;
            if (addToITunes && CAppSettings::getInstance()->getUserAddToITunes() && ! addTracksToITunes (batch))
                result = false;
        }
        else
        {
            // Not a file the scanner reads: it is put aside beside itself, under its name's prefix.
            result = moveFileIntoNamedFolder (file, folder);
        }
        scanner->clearFileList();
    }
    const auto now = nowStamp();
    setTracksETag (now);
    setArtistsETag (now);
    setAlbumsETag (now);
    m_tracksChanged = m_artistsChanged = m_albumsChanged = true;
    ++m_changeCount;
    m_libraryModified = 1;
    m_cancel = false;
    m_addingFiles = false;
    // A file that could not be added nor put aside ends not busy, with a failure status that
    // names it.
    setStatus (false, 100, result ? juce::String ("Complete") : nothingAddedText (file, false));
    m_localJobFailed = ! result;
    if (result)
        setStatusText ("Complete");
    sendChangeMessage();
    return result;
}

bool VLXPlaylistManager::addTracksToITunes (const CTrackList& tracks)
{
    bool started = true;
    for (auto& track : tracks.m_tracks)
    {
        // The extension test is exact: "x.FLAC" is handed on.
        const auto dot = track->File.lastIndexOfChar ('.');
        const auto extension = dot >= 0 ? track->File.substring (dot) : juce::String();
        if (extension == ".flac" || extension == ".dsd" || extension == ".dsf")
            continue;
        if (m_addToITunesLauncher ? ! m_addToITunesLauncher (track->File) : ! launchAddToITunesScript (track->File))
            started = false;
    }
    return started;
}

//==============================================================================
void VLXPlaylistManager::resyncUserPlaylists()
{
    // What the disk is asked is gathered under the tree lock and asked after it: every library
    // request waits for that lock.
    std::set<juce::String> files, pictures;
    auto isLocalFile = [] (const CTrack& t)
    { return t.TidalId.isEmpty() && t.File.isNotEmpty() && ! juce::URL::isProbablyAWebsiteURL (t.File); };
    auto forEachList = [this] (auto&& visit)
    {
        auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
        for (auto* artist : getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists)->m_collections)
            for (auto* album : artist->m_trackLists)
                visit (*album, false);
        for (auto* album : getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums)->m_trackLists)
            visit (*album, false);
        visit (*getOrCreateTrackList (music, "Local Tracks", nodekind::kLocalTracks), false);
        for (auto* playlist : getOrCreateCollection (music, "Local Playlists", nodekind::kLocalPlaylists)->m_trackLists)
            visit (*playlist, true);
    };
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (m_rootCollections.empty())
            return;
        forEachList (
            [&] (CTrackList& list, bool playlist)
            {
                for (auto& track : list.m_tracks)
                {
                    if (isLocalFile (*track))
                        files.insert (track->File);
                    if (playlist && track->m_localThumbImageFile.isNotEmpty())
                        pictures.insert (track->m_localThumbImageFile);
                }
            });
    }
    std::set<juce::String> missingFiles, missingPictures;
    for (auto& file : files)
        if (! juce::File (file).existsAsFile())
            missingFiles.insert (file);
    for (auto& picture : pictures)
        if (! juce::File (picture).exists())
            missingPictures.insert (picture);

    const CRankedLock::ScopedLockType tree (m_treeLock);
    if (m_rootCollections.empty())
        return;
    debugTrace ("resyncUserPlaylists");
    auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);

    // The current albums by name and artist (never a search result kept from before the rescan).
    std::map<juce::String, CTrackList*> albums;
    std::set<juce::String> albumIds;
    for (auto* artist : artists->m_collections)
        for (auto* album : artist->m_trackLists)
        {
            albums.emplace (naturalKey (album->Name) + "\n" + naturalKey (artist->Name), album);
            albumIds.insert (album->m_uuid.toString());
        }

    // Filed tracks are read without the lock by whoever holds them (pages, the player's lists): a
    // track whose ids or availability change is replaced by an edited copy (same uuid), one per
    // track however many lists hold it, and a track that stays as it is is left alone.
    std::map<const CTrack*, CTrackPtr> edited;
    auto edit = [&edited] (CTrackPtr& slot, auto&& change)
    {
        auto found = edited.find (slot.get());
        if (found == edited.end())
        {
            CTrackPtr copy (CTrack::createCopy (slot.get()));
            change (*copy);
            found = edited.emplace (slot.get(), copy).first;
        }
        slot = found->second;
    };
    bool availabilityChanged = false;
    forEachList (
        [&] (CTrackList& list, bool playlist)
        {
            for (auto& track : list.m_tracks)
            {
                if (edited.count (track.get()) != 0)
                {
                    track = edited[track.get()];
                    continue;
                }
                // A track whose file is gone stays where it is (in the playlists too), unavailable;
                // one whose file came back is available again.
                const bool available = ! isLocalFile (*track) || missingFiles.count (track->File) == 0;
                juce::String albumId = track->AlbumId, artistId = track->ArtistId;
                if (playlist)
                {
                    if (track->m_localThumbImageFile.isNotEmpty())
                    {
                        auto path = track->m_localThumbImageFile;
                        if (missingPictures.count (path) != 0 && m_artworkStore != nullptr)
                        {
                            const auto record =
                                m_artworkStore->findArtwork (1, track->Title, track->Artist, track->Album);
                            if (record.isValid())
                            {
                                path = record.image;
                                track->m_localImageFile = track->m_localThumbImageFile = path;
                                debugTrace ("Reset artwork path: %s %s", list.Name.toRawUTF8(), path.toRawUTF8());
                            }
                        }
                        list.m_localImageFile = list.m_localThumbImageFile = path;
                    }
                    // A track still linked to a current album keeps its links.
                    if (albumIds.count (track->AlbumId) == 0)
                    {
                        debugTrace ("Resync: search for %s", track->Album.toRawUTF8());
                        auto it = albums.find (naturalKey (track->Album) + "\n" + naturalKey (track->Artist));
                        if (it == albums.end())
                            it = albums.find (naturalKey (track->Album) + "\n" + naturalKey (track->AlbumArtist));
                        if (it != albums.end() && it->second->getNumTracks() > 0)
                        {
                            auto* first = it->second->getTrack (0);
                            debugTrace ("Resync: set Ids %s", first->AlbumId.toRawUTF8());
                            albumId = first->AlbumId;
                            artistId = first->ArtistId;
                        }
                    }
                }
                if (available == (bool) track->m_available && albumId == track->AlbumId && artistId == track->ArtistId)
                    continue;
                availabilityChanged = availabilityChanged || available != (bool) track->m_available;
                edit (track,
                      [&] (CTrack& copy)
                      {
                          copy.m_available = available;
                          copy.AlbumId = albumId;
                          copy.ArtistId = artistId;
                      });
            }
        });
    if (availabilityChanged)
    {
        dropLocalSearchResults();
        m_libraryModified = 1;
    }
}

//==============================================================================
namespace
{
// The node holding item, and item's index in it; the top-level nodes are asked in order.
template <typename Item>
VLXPlaylistCollection*
findHolder (const std::vector<VLXPlaylistCollection*>& roots, const Item* item,
            bool (VLXPlaylistCollection::*findParent) (const Item*, VLXPlaylistCollection*&, int&) const, int& index)
{
    for (auto* root : roots)
    {
        VLXPlaylistCollection* parent = nullptr;
        if ((root->*findParent) (item, parent, index) && parent != nullptr)
            return parent;
    }
    return nullptr;
}

// Selecting shows the node and forgets the current one; the navigation keeps what it moved to as
// current, so the next step goes on from there.
void moveTo (VLXPlaylistManager& manager, VLXPlaylistCollection* collection)
{
    manager.selectCollection (collection, true, false);
    manager.m_currentCollection = collection;
    manager.sendChangeMessage();
}

void moveTo (VLXPlaylistManager& manager, CTrackList* list)
{
    manager.selectTrackList (list, false);
    manager.m_currentTrackList = list;
    manager.sendChangeMessage();
}

// Moves current (a node or a list) to the sibling before it; false at the first or outside the tree.
// The tree is walked under its lock (the catalogue's threads file into these nodes meanwhile); the
// move, which may load, is made with it let go.
template <typename Item>
bool selectPrevious (VLXPlaylistManager& manager, Item* current,
                     bool (VLXPlaylistCollection::*findParent) (const Item*, VLXPlaylistCollection*&, int&) const,
                     std::vector<Item*> VLXPlaylistCollection::*siblings)
{
    int index = 0;
    VLXPlaylistCollection* parent = nullptr;
    Item* previous = nullptr;
    {
        const CRankedLock::ScopedLockType tree (manager.getTreeLock());
        parent = current == nullptr ? nullptr : findHolder (manager.m_rootCollections, current, findParent, index);
        if (parent == nullptr || index <= 0)
            return false;
        previous = (parent->*siblings)[(size_t) index - 1];
    }
    parent->setSelectedItem (index - 1);
    moveTo (manager, previous);
    return true;
}

// The node that holds the navigation's current item, as read under the tree lock.
struct Holder
{
    VLXPlaylistCollection* node = nullptr;
    int index = 0; // the current item's
    int held = 0;  // items of the current one's kind the node holds
    int total = 0, offset = 0, kind = 0;
    juce::String name;
};

template <typename Item>
Holder holderOf (const std::vector<VLXPlaylistCollection*>& roots, const Item* item,
                 bool (VLXPlaylistCollection::*findParent) (const Item*, VLXPlaylistCollection*&, int&) const,
                 std::vector<Item*> VLXPlaylistCollection::*siblings)
{
    Holder h;
    h.node = findHolder (roots, item, findParent, h.index);
    if (h.node != nullptr)
    {
        h.held = (int) (h.node->*siblings).size();
        h.total = h.node->m_totalNumberOfItems;
        h.offset = h.node->m_scannerOffset;
        h.kind = h.node->m_playlistId;
        h.name = h.node->Name;
    }
    return h;
}

// At the last loaded item of a catalogue category that has more: ask for its next page. The page
// starts after what the node holds (the scanners already move a node's offset past a page they
// filed, so adding the page's size again would skip one). A genre's child is no category: its
// page is asked under its genre, on a thread of its own.
bool askForNextPage (VLXPlaylistManager& manager, const Holder& holder)
{
    if (holder.total <= holder.offset || holder.total <= holder.held)
        return false;
    if (manager.findGenreChild (holder.kind, holder.name) == holder.node)
    {
        if (! manager.loadGenrePageInThread (holder.node, holder.held + 1))
            return false;
    }
    else
    {
        manager.withTree ([&] { holder.node->m_scannerOffset = holder.held; });
        manager.scanTidalCategory (holder.kind, holder.held, {}, nullptr);
    }
    manager.sendChangeMessage();
    return true;
}
} // namespace

bool VLXPlaylistManager::selectPreviousCollection()
{
    return selectPrevious (*this, m_currentCollection, &VLXPlaylistCollection::findParentOfCollection,
                           &VLXPlaylistCollection::m_collections);
}

bool VLXPlaylistManager::selectNextCollection()
{
    if (m_currentCollection == nullptr)
        return false;
    Holder holder;
    VLXPlaylistCollection* next = nullptr;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        holder = holderOf (m_rootCollections, m_currentCollection, &VLXPlaylistCollection::findParentOfCollection,
                           &VLXPlaylistCollection::m_collections);
        if (holder.node != nullptr && holder.index + 1 < holder.held)
            next = holder.node->m_collections[(size_t) holder.index + 1];
    }
    if (next != nullptr)
    {
        holder.node->setSelectedItem (holder.index + 1);
        moveTo (*this, next);
        return true;
    }
    if (holder.node != nullptr && askForNextPage (*this, holder))
        return true;
    // The last of its siblings with everything loaded (or a node outside the tree) goes down.
    VLXPlaylistCollection* firstChild = nullptr;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        if (! m_currentCollection->m_collections.empty())
            firstChild = m_currentCollection->m_collections.front();
    }
    if (firstChild == nullptr)
        return false;
    moveTo (*this, firstChild);
    return true;
}

bool VLXPlaylistManager::selectPreviousTrackList()
{
    return selectPrevious (*this, m_currentTrackList, &VLXPlaylistCollection::findParentOfTrackList,
                           &VLXPlaylistCollection::m_trackLists);
}

bool VLXPlaylistManager::selectNextTrackList()
{
    if (m_currentTrackList == nullptr)
        return false;
    Holder holder;
    CTrackList* next = nullptr;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        holder = holderOf (m_rootCollections, m_currentTrackList, &VLXPlaylistCollection::findParentOfTrackList,
                           &VLXPlaylistCollection::m_trackLists);
        if (holder.node != nullptr && holder.index + 1 < holder.held)
            next = holder.node->m_trackLists[(size_t) holder.index + 1];
    }
    if (holder.node == nullptr)
        return false;
    if (next != nullptr)
    {
        holder.node->setSelectedItem (holder.index + 1);
        moveTo (*this, next);
        return true;
    }
    return askForNextPage (*this, holder);
}
