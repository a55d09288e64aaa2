/*
 * Keeps the program's cover art records in memory and in one XML cache file, and gives tracks,
 * lists and collections the paths of their image and thumbnail files. A link call looks for a
 * record by id, then by address, then by names, and only if none is found may it make one, load
 * its picture and index it. The record lock guards the list and its four look-up maps, which hold
 * the same raw pointers; the thread lock guards ownership of the two background threads; the load
 * mutex makes a save wait while the cache is read. Loading starts with startLoading, and shutdown
 * must end the cache loader before the records are deleted.
 */
#include "importers/VLXArtworkManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <chrono>
#include <cstdio>
#include <unordered_set>

namespace
{
// Compared as text with the file's own number. Any difference makes loadFromFile clear the artwork
// folder, the cache file and the records, so changing this discards what users have stored.
constexpr int kCacheXmlVersion = 3;

// Whole seconds, with the fraction cut off: 1999 ms gives 1.
juce::int64 nowSeconds()
{
    return juce::Time::currentTimeMillis() / 1000;
}

// Pairs a file name in the artwork folder with the name under which m_imageResources is asked for
// the picture's bytes.
struct DefaultImage
{
    const char* fileName;
    const char* resourceName;
};

// The track default is the album picture: the two embedded images are the same.
constexpr DefaultImage kDefaultImages[] = {
    { "DefaultTrackArt.png", "DefaultAlbumArt_png" },
    { "DefaultArtistArt.png", "DefaultArtistArt_png" },
    { "DefaultAlbumArt.png", "DefaultAlbumArt_png" },
    { "DefaultPlaylistArt.png", "DefaultPlaylistArt_png" },
};

// Empty and relative paths are turned away first because juce::File expects an absolute path. A
// directory also gives false.
bool existingFile (const juce::String& path)
{
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

bool hasBothFiles (const VLXArtwork& record)
{
    return existingFile (record.m_filepath) && existingFile (record.m_thumbFilepath);
}

// Asks without creating a message manager, so a call before start-up or after its end gives false
// instead of bringing one to life.
bool isOnMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}
} // namespace

//==============================================================================
CLoadArtworkCacheThread::CLoadArtworkCacheThread (VLXArtworkManager& manager)
    : juce::Thread ("Loading Artwork"), m_manager (manager)
{
}

// Allows run 10 seconds to end. Both shutdown and stopLoading wait for the thread before they
// destroy it, so there is normally nothing left to wait for here.
CLoadArtworkCacheThread::~CLoadArtworkCacheThread()
{
    stopThread (10000);
}

void CLoadArtworkCacheThread::run()
{
    m_manager.loadFromFile ("local", this);
    if (! threadShouldExit() && CAppSettings::getInstance()->getFeatureTidalEnabled())
        m_manager.loadFromFile ("tidal", this);
    // Set after an early stop too: it tells that run came to its end, not that the cache was read.
    m_finished = true;
}

VLXLoadImagesThread::VLXLoadImagesThread() : juce::Thread ("Load Images") {}

// stopImageLoader waits for the thread to end before it destroys it, so this one-second limit
// matters only to an owner that has not done so.
VLXLoadImagesThread::~VLXLoadImagesThread()
{
    stopThread (1000);
}

// The two flags ask for a progress bar and a cancel button; 10000 is the number of milliseconds
// the thread gets to stop after a cancel.
VLXLoadImagesThreadProgress::VLXLoadImagesThreadProgress (VLXArtworkManager& manager)
    : juce::ThreadWithProgressWindow ("Load Images", true, true, 10000, "Click to Cancel Scan..."), m_manager (manager)
{
}

VLXLoadImagesThreadProgress::~VLXLoadImagesThreadProgress() = default;

// A cancel is noticed between two records, not during a download, because fetchMissingImages asks
// the first callback once per record. The change message goes out after each picture handled.
void VLXLoadImagesThreadProgress::run()
{
    setStatusMessage ("Loading Artwork");
    m_manager.fetchMissingImages ([this] { return threadShouldExit(); }, [this] (double p) { setProgress (p); },
                                  [this] { sendChangeMessage(); });
}

//==============================================================================
VLXArtworkManager::VLXArtworkManager() = default;

VLXArtworkManager::~VLXArtworkManager()
{
    // The cache loader works on this object: it must be gone before the object is.
    shutdown();
}

void VLXArtworkManager::startLoading()
{
    // Set before either thread starts: createArtworkRecord reads this field without a lock, and
    // works the folder out anew only when it is empty.
    m_localArtworkFolder = getArtworkFolder ("local");

    auto loader = std::make_unique<CLoadArtworkCacheThread> (*this);
    // Moving the unique_ptr hands over ownership but leaves the thread object where it is, so this
    // pointer stays good for starting it outside the lock.
    auto* loaderThread = loader.get();
    {
        const std::lock_guard<std::mutex> guard (m_threadLock);
        m_loadCacheThread = std::move (loader);
    }
    loaderThread->startThread();

    createDefaultArtwork();

    auto images = std::make_unique<VLXLoadImagesThread>();
    // The listener is added before the thread starts so that no early change message is missed.
    images->addChangeListener (this);
    images->startThread();
    const std::lock_guard<std::mutex> guard (m_threadLock);
    m_loadImagesThread = std::move (images);
}

// Ends the cache loader first and clears afterwards; in the other order a loader still at work
// could put records back into the emptied list.
void VLXArtworkManager::shutdown()
{
    std::unique_ptr<CLoadArtworkCacheThread> loader;
    {
        // Held only to take the pointer. The loader itself needs this lock in stopImageLoader, so
        // waiting for it with the lock held would block both threads.
        const std::lock_guard<std::mutex> guard (m_threadLock);
        loader = std::move (m_loadCacheThread);
    }
    if (loader != nullptr)
    {
        loader->signalThreadShouldExit();
        loader->stopThread (30000);
    }
    stopAndClear();
}

// True when there is no loader or it ended in time. On false the loader stays owned and has been
// told to stop, so the call can be repeated.
bool VLXArtworkManager::stopLoading (int timeoutMs)
{
    juce::Thread* loader = nullptr;
    {
        const std::lock_guard<std::mutex> guard (m_threadLock);
        loader = m_loadCacheThread.get();
    }
    if (loader == nullptr)
        return true;
    loader->signalThreadShouldExit();
    if (! loader->waitForThreadToExit (timeoutMs))
        return false;
    // Declared outside the locked block so that the thread object is destroyed after the lock has
    // been given up.
    std::unique_ptr<CLoadArtworkCacheThread> ended;
    {
        const std::lock_guard<std::mutex> guard (m_threadLock);
        ended = std::move (m_loadCacheThread);
    }
    return true;
}

// False before startLoading, after run has ended and once the loader has been taken away.
bool VLXArtworkManager::isLoading() const
{
    const std::lock_guard<std::mutex> guard (m_threadLock);
    return m_loadCacheThread != nullptr && m_loadCacheThread->isThreadRunning();
}

// The image loader goes first, so that it is no longer running when the records are deleted.
void VLXArtworkManager::stopAndClear()
{
    stopImageLoader();
    deleteAllRecords();
}

// Takes the thread out of the member under the lock, so a second caller finds null and returns at
// once. Must not be called with the record lock held, since it can wait for the message thread and
// for the loader.
void VLXArtworkManager::stopImageLoader()
{
    std::unique_ptr<VLXLoadImagesThread> images;
    {
        const std::lock_guard<std::mutex> guard (m_threadLock);
        images = std::move (m_loadImagesThread);
    }
    if (images != nullptr)
    {
        // JUCE wants change listeners altered on the message thread or under its lock. Without a
        // message manager there is neither, and the broadcaster is about to be destroyed anyway.
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            if (isOnMessageThread())
            {
                images->removeChangeListener (this);
            }
            else
            {
                // A thread asked to stop (a quit waiting for it) gives up the lock at once.
                const juce::MessageManagerLock mml (juce::Thread::getCurrentThread());
                images->removeChangeListener (this);
            }
        }
        // By now the message manager lock is released, so a loader that needs it can still finish.
        // The wait has no limit, because the destructor's stopThread would force the thread to end
        // after one second.
        images->signalThreadShouldExit();
        while (! images->waitForThreadToExit (100))
        {
        }
        images.reset();
    }
}

// The maps do not own their pointers, so they are emptied in the same hold of the lock that
// deletes the records. A pointer handed out earlier by a find method or getArtwork is dead
// afterwards.
void VLXArtworkManager::deleteAllRecords()
{
    const juce::ScopedLock sl (m_recordLock);
    while (! m_artworks.empty())
    {
        delete m_artworks.back();
        m_artworks.pop_back();
    }
    m_byTidalId.clear();
    m_byUrl.clear();
    m_byAlbum.clear();
    m_byItem.clear();
}

// Tells whether a loader is owned, not whether it runs: a thread that has finished still counts
// until stopImageLoader takes it.
bool VLXArtworkManager::hasImageLoader() const
{
    const std::lock_guard<std::mutex> guard (m_threadLock);
    return m_loadImagesThread != nullptr;
}

// Holds the record lock from start to end, so the list cannot change under the index and the
// callbacks run inside the lock. A callback must therefore not wait for a thread that needs it.
// Each callback may be empty.
void VLXArtworkManager::fetchMissingImages (const std::function<bool()>& shouldStop,
                                            const std::function<void (double)>& progress,
                                            const std::function<void()>& fetched)
{
    const juce::ScopedLock sl (m_recordLock);
    const auto count = m_artworks.size();
    for (size_t i = 0; i < count; ++i)
    {
        // A fraction from 0 up to just under 1: four records report 0, 0.25, 0.5 and 0.75.
        if (progress)
            progress ((double) i / (double) count);
        if (shouldStop && shouldStop())
            break;
        auto* record = m_artworks[i];
        if (record->getImage().isValid())
            continue;
        const auto address = record->getOriginalUrl();
        // Records without an address, or whose address is a local file path, are passed over; only
        // web addresses are fetched here.
        if (address.isEmpty() || ! juce::URL::isProbablyAWebsiteURL (address))
            continue;
        auto stream = juce::URL (address).createInputStream (
            juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                .withConnectionTimeoutMs (2000)
                .withNumRedirectsToFollow (5));
        // Any failure to open the address ends here, not just a timeout. The record is kept and
        // the loop goes on.
        if (stream == nullptr)
        {
            debugTrace ("image timed out");
            continue;
        }
        juce::MemoryBlock bytes;
        {
            // The block reaches its true size only when the stream is destroyed, so this scope
            // must close before bytes is read. Reading stops at the limit, so a longer reply is
            // cut off.
            juce::MemoryOutputStream out (bytes, false);
            out.writeFromInputStream (*stream, VLXArtwork::kMaxDownloadBytes);
        }
        auto image = VLXArtwork::decodeImage (bytes.getData(), bytes.getSize());
        if (! record->setImage (image))
            debugTrace ("IMAGE INVALID!!: %s", address.toRawUTF8());
        // Called after a failed setImage too, so it marks an attempt made, not a picture gained.
        if (fetched)
            fetched();
    }
}

// Passes the image loader's message on to the manager's own listeners. A late message from a
// loader no longer owned is dropped. sendChangeMessage delivers later, so listeners do not run
// inside the lock.
void VLXArtworkManager::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    const std::lock_guard<std::mutex> guard (m_threadLock);
    if (source != nullptr && source == m_loadImagesThread.get())
        sendChangeMessage();
}

int VLXArtworkManager::getNumArtworks() const
{
    const juce::ScopedLock sl (m_recordLock);
    return (int) m_artworks.size();
}

// Null outside 0 to size - 1. The lock ends with the call, so neither the index nor the pointer is
// sure to hold once another thread loads or clears.
VLXArtwork* VLXArtworkManager::getArtwork (int index) const
{
    const juce::ScopedLock sl (m_recordLock);
    return index >= 0 && index < (int) m_artworks.size() ? m_artworks[(size_t) index] : nullptr;
}

// Every number other than 1 and 2 counts as local, 0 and negative ones included.
juce::String VLXArtworkManager::sourceForLocation (int libraryLocation)
{
    switch (libraryLocation)
    {
        case 1:
            return "tidal";
        case 2:
            return "tavo";
        default:
            return "local";
    }
}

//==============================================================================
juce::String VLXArtworkManager::getArtworkFolder (const juce::String&)
{
    // The source word has no say: every source shares the one folder from the settings, which is
    // made here if it is not there yet.
    auto* settings = CAppSettings::getInstance();
    const auto folder = settings->getArtworkPath();
    settings->setArtworkPath (folder);
    const juce::File dir (folder);
    if (! dir.isDirectory())
        dir.createDirectory();
    return folder;
}

// Gives the same file for every source word, so load, save and clear all meet on one path; the
// user file's folder is made if needed.
juce::String VLXArtworkManager::getCacheFilePath (const juce::String&)
{
    const auto folder = CAppSettings::getInstance()->getUserFile().getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();
    return folder.getChildFile ("TavoArtwork.xml").getFullPathName();
}

// The file names in this and the next three methods must match those in kDefaultImages, since
// createDefaultArtwork writes the pictures under those names. The path is returned whether or not
// the file is there.
juce::String VLXArtworkManager::getDefaultTrackArtPath()
{
    return juce::File::addTrailingSeparator (getArtworkFolder ("local")) + "DefaultTrackArt.png";
}

juce::String VLXArtworkManager::getDefaultAlbumArtPath()
{
    return juce::File::addTrailingSeparator (getArtworkFolder ("local")) + "DefaultAlbumArt.png";
}

juce::String VLXArtworkManager::getDefaultPlaylistArtPath()
{
    return juce::File::addTrailingSeparator (getArtworkFolder ("local")) + "DefaultPlaylistArt.png";
}

juce::String VLXArtworkManager::getDefaultArtistArtPath()
{
    return juce::File::addTrailingSeparator (getArtworkFolder ("local")) + "DefaultArtistArt.png";
}

// A status object set on this manager goes before the shared one; the result may be null, which
// setStatus takes as nothing to report to.
CLibraryProgress* VLXArtworkManager::libraryStatus() const
{
    return m_status != nullptr ? m_status : CCoreServices::getLibraryProgress();
}

void VLXArtworkManager::setStatus (bool busy, double progress, const juce::String& text)
{
    if (auto* status = libraryStatus())
        status->setStatus (busy, progress, text);
}

//==============================================================================
bool VLXArtworkManager::saveToFile (const juce::String& source)
{
    {
        // A save during a load would write the records held before it over the file being read.
        // The wait gives up after 30 seconds, and the mutex is released before the record lock is
        // taken, since the load needs both to finish.
        std::unique_lock<std::mutex> loading (m_loadMutex);
        if (! m_loadEnded.wait_for (loading, std::chrono::seconds (30), [this] { return ! m_loadRunning; }))
            return false; // the file keeps what the load is reading
    }
    const juce::ScopedLock sl (m_recordLock);
    // Nothing to write counts as success, and the file on disk stays as it was.
    if (m_artworks.empty())
        return true;

    double startProgress = 0.0;
    if (auto* status = libraryStatus())
    {
        juce::String statusText;
        // Saving continues from the progress already shown. From 40 with four records, the second
        // reports 40 + 60 * 1 / 4 = 55.
        startProgress = juce::jlimit (0.0, 100.0, (double) status->getProgress (statusText));
    }
    setStatus (true, 0.0, "Saving Artwork");

    const bool local = source == "local" || source == "all";
    // Gathered in a stream that grows by doubling: appending each record to one String would copy
    // the whole text every time.
    juce::MemoryOutputStream stream;
    stream << "<VLXArtworkManager><XmlVersion>" << kCacheXmlVersion << "</XmlVersion>";
    bool result = true;
    const auto count = m_artworks.size();
    for (size_t i = 0; i < count; ++i)
    {
        auto* record = m_artworks[i];
        if (i >= 1)
            setStatus (true, startProgress + (100.0 - startProgress) * (double) i / (double) count,
                       "Save Artwork - " + juce::String ((int) i));

        // Every record whose image exists is kept, whatever the source word: the one file holds
        // every source's records, and a save for one source must not drop the others'.
        const auto path = record->getFilepath();
        // A record whose image file is gone is left out of the cache file but stays in memory.
        if (existingFile (path))
        {
            juce::String element;
            if (! record->toXml (element))
                result = false;
            stream << element;
        }
        else if (local && record->getTidalId().isEmpty())
        {
            std::fprintf (stderr, "Save Artwork failed - %s\n", path.toRawUTF8());
        }
        juce::Thread::sleep (1);
    }
    stream << "</VLXArtworkManager>" << juce::String::repeatedString (" ", 22);
    const auto text = stream.toUTF8();

    CMirelError error;
    if (! writeUtf16TextFile (juce::File (getCacheFilePath ("tavo")), text, error))
        result = false;
    // Shown as complete after a failed write too; only the return value tells of the failure.
    setStatus (false, 100.0, "Complete");
    return result;
}

// True also when there is no file, when thread was told to stop and when the version differs;
// false when the file cannot be read or has another root element. A null thread means the read
// cannot be interrupted.
bool VLXArtworkManager::loadFromFile (const juce::String& source, juce::Thread* thread)
{
    const juce::File file (getCacheFilePath ("tavo"));
    const auto folder = getArtworkFolder ("local");
    // Leaves before anything is touched: the held records and the image loader stay as they are.
    if (! file.existsAsFile())
        return true;

    // Not under the record lock: stopping waits for the image loader and the message thread.
    stopImageLoader();

    // The records held until now stay while the file is read (a save meanwhile waits, see
    // saveToFile); the file's records then take their place in one hold of the record lock.
    // Records added during the read (a scan's pictures) are kept beside them.
    struct LoadRunning
    {
        explicit LoadRunning (VLXArtworkManager& m) : manager (m)
        {
            const std::lock_guard<std::mutex> lock (manager.m_loadMutex);
            manager.m_loadRunning = true;
        }
        // Runs on every way out of the load, early returns included, so a waiting save cannot be
        // left hanging. Waiters are woken after the mutex is free, so they can take it at once.
        ~LoadRunning()
        {
            {
                const std::lock_guard<std::mutex> lock (manager.m_loadMutex);
                manager.m_loadRunning = false;
            }
            manager.m_loadEnded.notify_all();
        }
        VLXArtworkManager& manager;
    } running (*this);
    // Marks the old records by address. With A and B held at the start, C added meanwhile and D
    // and E in the file, A and B are deleted and the list becomes D, E, C.
    std::unordered_set<const VLXArtwork*> before;
    {
        const juce::ScopedLock sl (m_recordLock);
        before.insert (m_artworks.begin(), m_artworks.end());
    }
    const auto replaceHeld = [this, &before] (std::vector<std::unique_ptr<VLXArtwork>> records)
    {
        const juce::ScopedLock sl (m_recordLock);
        std::vector<VLXArtwork*> added;
        for (auto* record : m_artworks)
            if (before.count (record) == 0)
                added.push_back (record);
            else
                delete record;
        m_artworks.clear();
        // The maps still point at the records just deleted; appendRecord fills them again for the
        // new list.
        m_byTidalId.clear();
        m_byUrl.clear();
        m_byAlbum.clear();
        m_byItem.clear();
        // The file's records go in before the added ones, so for a shared id or address the
        // look-ups, which take the front entry, give the file's record.
        for (auto& record : records)
            appendRecord (record.release());
        for (auto* record : added)
            appendRecord (record);
    };

    juce::String text;
    CMirelError error;
    if (! readTextFile (file, text, error))
    {
        // Drops the records held before the load, but keeps those added while it ran.
        replaceHeld ({});
        return false;
    }

    auto root = parseXmlText (text, false);
    if (root == nullptr || ! root->hasTagName ("VLXArtworkManager"))
    {
        replaceHeld ({});
        return false;
    }

    juce::String versionText;
    if (getXmlChildState (*root, "XmlVersion", versionText) != XmlChildState::text ||
        versionText.trim() != juce::String (kCacheXmlVersion))
    {
        clearArtwork (source);
        return true;
    }

    std::vector<std::unique_ptr<VLXArtwork>> records;
    for (auto* element : root->getChildWithTagNameIterator ("VLXArtwork"))
    {
        // Stopping here frees the records parsed so far and leaves the held list untouched, since
        // nothing is replaced until the whole file is read.
        if (thread != nullptr && thread->threadShouldExit())
            return true;
        auto record = std::make_unique<VLXArtwork> (0, folder);
        record->setRecordLock (&m_recordLock);
        // An element that lacks its uid or artist is skipped; the rest of the file still loads.
        if (record->fromXmlElement (*element))
            records.push_back (std::move (record));
    }

    replaceHeld (std::move (records));
    return true;
}

//==============================================================================
juce::String VLXArtworkManager::naturalKey (const juce::String& text)
{
    // Two texts that natural comparison finds equal have the same letters and digits (letters
    // compared in upper case) with white space only at the same places: the same key.
    juce::String key;
    key.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // "The Wall" and "TheWall" both give "THEWALL". The key may thus join texts that natural
        // comparison tells apart, which is why findArtwork compares the real fields again.
        if (! juce::CharacterFunctions::isWhitespace (c))
            key += juce::CharacterFunctions::toUpperCase (c);
    }
    return key;
}

// Takes ownership of the record. Its fields must be complete by now: the maps file it under their
// present values, and a later change of id, address or names does not move it. The lock is
// re-entrant, so callers may already hold it.
void VLXArtworkManager::appendRecord (VLXArtwork* record)
{
    const juce::ScopedLock sl (m_recordLock);
    record->setRecordLock (&m_recordLock);
    m_artworks.push_back (record);
    // Records without an id are filed under the empty text, unlike empty addresses, which are not
    // filed.
    m_byTidalId[record->m_tidalId].push_back (record);
    if (record->m_originalUrl.isNotEmpty())
        m_byUrl[record->m_originalUrl].push_back (record);
    m_byAlbum[naturalKey (record->m_album)].push_back (record);
    // naturalKey strips line breaks as white space, so "\n" cannot occur inside a part: "ab" with
    // "c" and "a" with "bc" stay different keys.
    m_byItem[naturalKey (record->m_trackTitle) + "\n" + naturalKey (record->m_artist) + "\n" +
             naturalKey (record->m_album)]
        .push_back (record);
}

void VLXArtworkManager::touch (VLXArtwork* record)
{
    if (record != nullptr)
        record->m_lastAccessed = nowSeconds();
}

// The id must not be empty, or the first record without an id would be returned; the link methods
// check this before they call. Of several matches the earliest added wins.
VLXArtwork* VLXArtworkManager::findArtworkByTidalId (const juce::String& tidalId)
{
    const juce::ScopedLock sl (m_recordLock);
    auto it = m_byTidalId.find (tidalId);
    if (it == m_byTidalId.end() || it->second.empty())
        return nullptr;
    touch (it->second.front());
    return it->second.front();
}

// The address must match exactly, case included; an empty one finds nothing.
VLXArtwork* VLXArtworkManager::findArtworkByUrl (const juce::String& url)
{
    const juce::ScopedLock sl (m_recordLock);
    if (url.isEmpty())
        return nullptr;
    auto it = m_byUrl.find (url);
    if (it == m_byUrl.end() || it->second.empty())
        return nullptr;
    touch (it->second.front());
    return it->second.front();
}

// With only an album given, any record of that album will do, whatever its type, title or artist.
// Otherwise type and all three names must agree, and an empty name matches only an empty one: a
// record with an album is not found by title and artist alone.
VLXArtwork* VLXArtworkManager::findArtwork (int artworkType, const juce::String& title, const juce::String& artist,
                                            const juce::String& album)
{
    const juce::ScopedLock sl (m_recordLock);
    if (m_artworks.empty() || (title.isEmpty() && artist.isEmpty() && album.isEmpty()))
        return nullptr;

    if (title.isEmpty() && artist.isEmpty())
    {
        auto it = m_byAlbum.find (naturalKey (album));
        if (it == m_byAlbum.end())
            return nullptr;
        for (auto* record : it->second)
        {
            if (record->m_album.compareNatural (album) == 0)
            {
                touch (record);
                // Loading would only write the same two files again when both are there.
                if (! record->getImage().isValid() && ! hasBothFiles (*record))
                    record->loadImage();
                return record;
            }
        }
        return nullptr;
    }

    auto it = m_byItem.find (naturalKey (title) + "\n" + naturalKey (artist) + "\n" + naturalKey (album));
    if (it == m_byItem.end())
        return nullptr;
    for (auto* record : it->second)
    {
        if (record->m_artworkType == artworkType && record->m_trackTitle.compareNatural (title) == 0 &&
            record->m_artist.compareNatural (artist) == 0 && record->m_album.compareNatural (album) == 0)
        {
            touch (record);
            return record;
        }
    }
    return nullptr;
}

//==============================================================================
VLXArtwork* VLXArtworkManager::newRecord (int artworkType, const juce::String& folder)
{
    // The caller owns the result, and no look-up sees it until appendRecord. It shares the
    // manager's lock from the start, so its loading is serialised with the list.
    auto* record = new VLXArtwork (artworkType, folder);
    record->setRecordLock (&m_recordLock);
    return record;
}

bool VLXArtworkManager::linkFoundRecord (VLXArtwork* found, CPlaylistItem& item, bool isTrack)
{
    // A thumbnail path is enough here; the files themselves are not checked, only their paths
    // handed to the item.
    if (found->getThumbFilepath().isNotEmpty())
    {
        item.setLocalImageFile (found->getFilepath());
        item.setLocalThumbImageFile (found->getThumbFilepath());
        return true;
    }
    const bool loaded = found->loadImage();
    touch (found);
    if (! loaded)
    {
        // The record stays in the list, so while it has no thumbnail path a later link call tries
        // to load it again.
        found->setFilepath ({});
        return false;
    }
    if (isTrack)
    {
        item.setLocalImageFile (found->getFilepath());
        item.setLocalThumbImageFile (found->getFilepath());
        debugTrace ("3 Tracklist Artwork: %s", found->getThumbFilepath().toRawUTF8());
    }
    return true;
}

// Expects the caller to hold the record lock and to have filled in the address, names and id. On
// failure the record is destroyed without ever having been indexed.
bool VLXArtworkManager::linkNewRecord (std::unique_ptr<VLXArtwork> record, CPlaylistItem& item)
{
    record->m_libraryItemUuid = item.m_uuid.toString();
    // A record that already names a file, such as a list's own picture, keeps it. Otherwise uid
    // "ab12" in folder "art" gives "art/ab12" and "art/ab12thumb", without extensions.
    if (record->m_filepath.isEmpty())
    {
        record->m_filepath = record->m_artworkFolder + "/" + record->getUid();
        record->m_thumbFilepath = record->m_filepath + "thumb";
    }
    item.setLocalImageFile (record->m_filepath);
    item.setLocalThumbImageFile (record->m_thumbFilepath);

    const bool loaded = record->loadImage();
    touch (record.get());
    if (! loaded)
    {
        // Takes back the paths set above, so that the item does not point at files that were not
        // written.
        item.setLocalImageFile ({});
        item.setLocalThumbImageFile ({});
        return false;
    }
    appendRecord (record.release());
    return true;
}

bool VLXArtworkManager::linkTrackArtwork (CTrack* track, bool)
{
    // False means nothing was linked, which includes a track that already has its picture;
    // linkCollectionArtwork answers true in that case.
    if (track == nullptr || track->m_artwork.isValid())
        return false;

    // Held over the search and the adding, so two threads linking the same track cannot both
    // create a record.
    const juce::ScopedLock sl (m_recordLock);
    VLXArtwork* found = nullptr;
    const auto tidalId = track->getTidalId();
    const auto url = track->getArtworkUrl();
    if (tidalId.isNotEmpty())
        found = findArtworkByTidalId (tidalId);
    if (found == nullptr && url.isNotEmpty())
        found = findArtworkByUrl (url);
    if (found == nullptr)
        found = findArtwork (1, track->getTitle(), track->getArtist(), track->getAlbum());
    if (found != nullptr)
        return linkFoundRecord (found, *track, true);
    // With no record found and no address there is nothing to load a picture from, so no record is
    // made.
    if (url.isEmpty())
        return false;

    std::unique_ptr<VLXArtwork> record (newRecord (1, getArtworkFolder (sourceForLocation (track->m_libraryLocation))));
    record->m_originalUrl = url;
    record->m_trackTitle = track->getTitle();
    record->m_artist = track->getArtist();
    record->m_album = track->getAlbum();
    record->m_tidalId = tidalId;
    return linkNewRecord (std::move (record), *track);
}

bool VLXArtworkManager::linkItemArtwork (CTrackList* list, bool)
{
    if (list == nullptr || list->m_artwork.isValid())
        return false;

    const juce::ScopedLock sl (m_recordLock);
    VLXArtwork* found = nullptr;
    const auto albumId = list->getTidalAlbumId();
    const auto url = list->getArtworkUrl();
    if (albumId.isNotEmpty())
    {
        found = findArtworkByTidalId (albumId);
        // Unknown here: the next catalogue request for the list must fetch it in full.
        if (found == nullptr)
            list->TidalETag = juce::String();
    }
    if (found == nullptr && url.isNotEmpty())
        found = findArtworkByUrl (url);
    if (found == nullptr)
        found = findArtwork (3, {}, {}, list->getName());
    // Type 3 does not limit this search: with only an album name given, findArtwork also returns a
    // track's record of the same album.
    if (found != nullptr)
        return linkFoundRecord (found, *list, false);

    const auto thumb = list->getLocalThumbImageFile();
    // A thumbnail already on disk goes before the web address, which saves a download.
    // m_originalUrl can therefore hold a local path.
    const auto source = existingFile (thumb) ? thumb : url;
    std::unique_ptr<VLXArtwork> record (newRecord (3, getArtworkFolder (sourceForLocation (list->m_libraryLocation))));
    record->m_originalUrl = source;
    record->m_album = list->getName();
    record->m_tidalId = albumId;
    // The list's own picture file serves as image and thumbnail where it lies.
    if (! juce::URL::isProbablyAWebsiteURL (source) && existingFile (source))
        record->m_filepath = record->m_thumbFilepath = source;
    return linkNewRecord (std::move (record), *list);
}

bool VLXArtworkManager::linkCollectionArtwork (CPlaylistItem* collection, const juce::String& name,
                                               const juce::String& artistId, const juce::String& tidalUuid, bool)
{
    if (collection == nullptr)
        return false;
    if (collection->m_artwork.isValid())
        return true;

    const juce::ScopedLock sl (m_recordLock);
    VLXArtwork* found = nullptr;
    const auto url = collection->getArtworkUrl();
    if (artistId.isNotEmpty())
        found = findArtworkByTidalId (artistId);
    if (found == nullptr && tidalUuid.isNotEmpty())
        found = findArtworkByTidalId (tidalUuid);
    if (found == nullptr && url.isNotEmpty())
        found = findArtworkByUrl (url);
    if (found == nullptr)
        found = findArtwork (2, {}, name, {});
    // The collection's name is searched as the artist, with title and album empty, just as the new
    // record below stores it.
    if (found != nullptr)
        return linkFoundRecord (found, *collection, false);

    std::unique_ptr<VLXArtwork> record (
        newRecord (2, m_localArtworkFolder.isNotEmpty() ? m_localArtworkFolder : getArtworkFolder ("local")));
    record->m_originalUrl = url;
    record->m_artist = name;
    record->m_tidalId = artistId;
    return linkNewRecord (std::move (record), *collection);
}

//==============================================================================
VLXArtwork* VLXArtworkManager::createArtworkRecord (int artworkType, const juce::String& title,
                                                    const juce::String& artist, const juce::String& album)
{
    // The caller owns the record. Its paths are set at once, because createFromImageData writes to
    // them without going through linkNewRecord.
    const auto folder = m_localArtworkFolder.isNotEmpty() ? m_localArtworkFolder : getArtworkFolder ("local");
    auto* record = newRecord (artworkType, folder);
    record->m_trackTitle = title;
    record->m_artist = artist;
    record->m_album = album;
    record->m_filepath = folder + "/" + record->getUid();
    record->m_thumbFilepath = record->m_filepath + "thumb";
    return record;
}

VLXArtwork* VLXArtworkManager::addEmbeddedArtwork (std::vector<juce::uint8>& data, int artworkType,
                                                   const juce::String& title, const juce::String& artist,
                                                   const juce::String& album)
{
    // Decoded and written before the lock is taken: the record is nobody else's until appended.
    std::unique_ptr<VLXArtwork> record (createArtworkRecord (artworkType, title, artist, album));
    // On failure the record is freed here and the list is not touched. The returned pointer stays
    // the manager's property.
    if (! record->createFromImageData (data, false))
        return nullptr;
    const juce::ScopedLock sl (m_recordLock);
    auto* added = record.release();
    appendRecord (added);
    return added;
}

bool VLXArtworkManager::storeEmbeddedArtwork (std::vector<juce::uint8>& data, const juce::String& title,
                                              const juce::String& artist, const juce::String& album,
                                              juce::String& imageFile, juce::String& thumbFile)
{
    // Search and adding happen in one hold of the lock, so tracks with equal names scanned at the
    // same time end up with one record. addEmbeddedArtwork takes the lock again, which is allowed
    // on the same thread.
    const juce::ScopedLock sl (m_recordLock);
    auto* record = findArtwork (1, title, artist, album);
    if (record != nullptr)
    {
        // The result is passed over on purpose of the check below: if the new picture cannot be
        // decoded, files from an earlier one still count as success.
        record->createFromImageData (data, false);
        if (! hasBothFiles (*record))
            return false;
    }
    else
    {
        record = addEmbeddedArtwork (data, 1, title, artist, album);
        if (record == nullptr)
            return false;
    }
    // Both outputs are written only on success; on false they keep what the caller had in them.
    imageFile = record->getFilepath();
    thumbFile = record->getThumbFilepath();
    return true;
}

//==============================================================================
void VLXArtworkManager::clearArtwork (const juce::String&)
{
    const juce::ScopedLock sl (m_recordLock);
    // The source word is not used: the pictures of every source go, the default ones with them.
    // createDefaultArtwork must come after this, and makes the folder again through
    // getArtworkFolder.
    juce::File (getArtworkFolder ("local")).deleteRecursively();
    juce::File (getCacheFilePath ("tavo")).deleteFile();
    deleteAllRecords();
    createDefaultArtwork();
}

void VLXArtworkManager::createDefaultArtwork()
{
    const juce::File folder (getArtworkFolder ("local"));
    for (const auto& image : kDefaultImages)
    {
        const auto file = folder.getChildFile (image.fileName);
        // A default picture already there is kept, even if its content differs. Without
        // m_imageResources set no default is written.
        if (file.existsAsFile() || ! m_imageResources)
            continue;
        const auto resource = m_imageResources (image.resourceName);
        const auto decoded = VLXArtwork::decodeImage (resource.getData(), resource.getSize());
        // A picture that cannot be decoded, encoded or written is skipped, and the others are
        // still tried.
        if (! decoded.isValid())
            continue;
        juce::MemoryBlock bytes;
        {
            juce::MemoryOutputStream out (bytes, false);
            juce::PNGImageFormat png;
            if (! png.writeImageToStream (decoded, out))
                continue;
        }
        CMirelError error;
        if (! replaceFileContent (file, bytes.getData(), bytes.getSize(), error))
            debugTrace ("Artwork: could not write %s", file.getFullPathName().toRawUTF8());
    }
    saveToFile ("all");
}
