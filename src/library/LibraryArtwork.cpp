#include "core/DebugTrace.h"
#include "library/CoverFile.h"
#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

#include <sys/stat.h>

#include <chrono>
#include <string_view>
#include <unordered_map>

namespace
{
// True when a path names itself as the kernel reads it: rooted, with no "." or ".." step and no
// trailing separator (which juce::File would rewrite before asking).
bool isPlainAbsolutePath (const juce::String& path)
{
    const char* p = path.toRawUTF8();
    if (*p != '/')
        return false;
    for (; *p != 0; ++p)
    {
        if (*p != '/')
            continue;
        const char next = p[1];
        if (next == 0 && p != path.toRawUTF8())
            return false;
        if (next == '.' && (p[2] == '/' || p[2] == 0 || (p[2] == '.' && (p[3] == '/' || p[3] == 0))))
            return false;
    }
    return true;
}

// What the kernel said of a plain path a moment ago. A page asks about the same files for every
// view and every poll, and each question is a system call (most of a page's cost): an answer is
// trusted for kPathFactsMs, then asked again, so that a file deleted or made behind the program's
// back is seen within that time. One memo serves every thread: the service answers each request
// on whichever of its pool's threads is free, so a memo per thread would start cold on most of
// them and ask the kernel again for the same page. The lock is held only to look up or file an
// answer, never across the system call. Only an answer that leaves the covers as they are is
// taken from here: before the covers are replaced because a file is missing, the system is asked
// again (Asked::now), so a cover written since is found.
constexpr auto kPathFactsMs = std::chrono::milliseconds (1000);
constexpr std::size_t kPathFactsKept = 8192;

struct PathFacts
{
    bool exists = false;
    bool directory = false;
    CoverFile::Facts file;
    // Whether the file's bytes are a picture: asked once for each version of the file (same
    // device, inode, size and time), since it means opening and reading it.
    enum class Picture
    {
        unknown,
        yes,
        no
    } picture = Picture::unknown;
    std::chrono::steady_clock::time_point asked;
};

bool isSameVersion (const CoverFile::Facts& a, const CoverFile::Facts& b)
{
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified == b.modified;
}

struct PathHash
{
    std::size_t operator() (const juce::String& path) const noexcept
    {
        return std::hash<std::string_view>() (std::string_view (path.toRawUTF8()));
    }
};

class PathMemo
{
public:
    // Made once and never freed: threads still answering while the process ends may ask it.
    static PathMemo& shared()
    {
        static auto* memo = new PathMemo();
        return *memo;
    }

    /** The remembered answer while it is fresh; with now, or when there is none, the kernel's. */
    PathFacts factsOf (const juce::String& path, bool now)
    {
        const auto askedAt = std::chrono::steady_clock::now();
        if (! now)
        {
            const CRankedLock::ScopedLockType guard (m_lock);
            const auto found = m_facts.find (path);
            if (found != m_facts.end() && askedAt - found->second.asked < kPathFactsMs)
                return found->second;
        }
        PathFacts facts;
        facts.file = CoverFile::factsOf (path.toRawUTF8());
        facts.exists = facts.file.exists;
        facts.directory = facts.file.directory;
        facts.asked = askedAt;
        const CRankedLock::ScopedLockType guard (m_lock);
        // Of two answers to the same path, the one asked later stands.
        auto& kept = m_facts[path];
        if (isSameVersion (kept.file, facts.file))
            facts.picture = kept.picture;
        if (kept.asked <= askedAt)
            kept = facts;
        if (m_facts.size() > kPathFactsKept)
        {
            for (auto it = m_facts.begin(); it != m_facts.end();)
                it = askedAt - it->second.asked < kPathFactsMs ? std::next (it) : m_facts.erase (it);
            if (m_facts.size() >= kPathFactsKept)
                m_facts.clear();
        }
        return facts;
    }

    /** Whether the path is a usable cover (CoverFile.h); the file's bytes are read only for a
        version of it not asked about before. */
    bool isPicture (const juce::String& path, bool now)
    {
        auto facts = factsOf (path, now);
        if (! facts.file.regular || facts.file.size > CoverFile::kMaxCoverFileBytes)
            return false;
        if (facts.picture != PathFacts::Picture::unknown)
            return facts.picture == PathFacts::Picture::yes;
        const bool picture = CoverFile::startsAsPicture (path.toRawUTF8());
        const CRankedLock::ScopedLockType guard (m_lock);
        auto found = m_facts.find (path);
        if (found != m_facts.end() && isSameVersion (found->second.file, facts.file))
            found->second.picture = picture ? PathFacts::Picture::yes : PathFacts::Picture::no;
        return picture;
    }

private:
    PathMemo() = default;

    CRankedLock m_lock{ LockRank::kLeaf, "LibraryArtwork path facts" };
    std::unordered_map<juce::String, PathFacts, PathHash> m_facts;
};

// Whether an answer may come from the memo or must be the kernel's at this moment.
enum class Asked
{
    remembered,
    now
};

PathFacts factsOf (const juce::String& path, Asked asked)
{
    return PathMemo::shared().factsOf (path, asked == Asked::now);
}

// A page asks these for every item it shows: a plain path is asked of the kernel directly (a
// juce::File of it costs more than the question), other forms go through juce::File.
bool isFile (const juce::String& path, Asked asked = Asked::remembered)
{
    if (isPlainAbsolutePath (path))
    {
        const auto facts = factsOf (path, asked);
        return facts.exists && ! facts.directory;
    }
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

bool isExisting (const juce::String& path, Asked asked = Asked::remembered)
{
    if (isPlainAbsolutePath (path))
        return factsOf (path, asked).exists;
    return juce::File::isAbsolutePath (path) && juce::File (path).exists();
}

// As isExisting, but a missing path is asked again before it is believed: the caller replaces
// the item's covers when it is missing.
bool isExistingNow (const juce::String& path)
{
    return isExisting (path) || isExisting (path, Asked::now);
}

// A stored cover that is on disk but is not a picture the program may read and send
// (CoverFile.h): a folder, a device, a FIFO, a text file. It is answered with the default
// picture; a cover that is nowhere on disk names nothing that could be read, and stands.
bool isUnusableCover (const juce::String& path)
{
    if (! isPlainAbsolutePath (path))
    {
        // Read as the file object reads it (a trailing separator or a dot step dropped).
        const juce::File file (juce::File::isAbsolutePath (path) ? path : juce::String());
        return file.exists() && ! CoverFile::isPicture (file.getFullPathName());
    }
    return isExisting (path) && ! PathMemo::shared().isPicture (path, false);
}

// What is sent for a cover: a web address or a missing file as it is, a file on disk only when
// it is a picture, else the default.
juce::String coverOrDefault (juce::String path, const juce::String& fallback)
{
    if (path.startsWithChar ('/') && path != fallback && isUnusableCover (path))
        return fallback;
    return path;
}

// A rooted path is never a web address (the test below finds no host part in it); only other
// texts need the full test.
bool isWebAddress (const juce::String& path)
{
    return ! path.startsWithChar ('/') && juce::URL::isProbablyAWebsiteURL (path);
}
} // namespace

void VLXPlaylistManager::setArtworkStore (CLibraryArtworkStore* store)
{
    const CRankedLock::ScopedLockType guard (m_defaultArtLock);
    m_artworkStore = store;
    m_defaultArt = {};
}

juce::String VLXPlaylistManager::defaultArtPath (DefaultArt which) const
{
    constexpr auto kKeptFor = std::chrono::milliseconds (1000);
    const auto now = std::chrono::steady_clock::now();
    auto& kept = m_defaultArt[(std::size_t) which];
    CLibraryArtworkStore* store = nullptr;
    {
        const CRankedLock::ScopedLockType guard (m_defaultArtLock);
        store = m_artworkStore;
        if (store == nullptr)
            return {};
        if (kept.known && now - kept.asked < kKeptFor)
            return kept.path;
    }
    // The store is asked with no lock held (it takes the settings' own).
    juce::String path;
    switch (which)
    {
        case DefaultArt::track:
            path = store->getDefaultTrackArtPath();
            break;
        case DefaultArt::album:
            path = store->getDefaultAlbumArtPath();
            break;
        case DefaultArt::playlist:
            path = store->getDefaultPlaylistArtPath();
            break;
        case DefaultArt::artist:
            path = store->getDefaultArtistArtPath();
            break;
    }
    const CRankedLock::ScopedLockType guard (m_defaultArtLock);
    if (m_artworkStore == store)
        kept = { true, path, now };
    return path;
}

VLXPlaylistManager::TrackArtworkFields VLXPlaylistManager::artworkFieldsOf (const CTrack* track)
{
    TrackArtworkFields fields;
    if (track != nullptr && track->m_containsArtwork)
    {
        fields.withArtwork = true;
        fields.file = track->File;
        fields.url = track->m_artworkUrl;
        fields.image = track->m_localImageFile;
        fields.thumb = track->m_localThumbImageFile;
    }
    return fields;
}

juce::String VLXPlaylistManager::getTrackArtworkPath (CTrack* track, bool thumbnail)
{
    TrackArtworkFields fields;
    {
        // The fields are read and repaired under the tree's lock; the audio file is read without it.
        const CRankedLock::ScopedLockType tree (m_treeLock);
        fields = artworkFieldsOf (track);
    }
    return coverOrDefault (resolveTrackArtwork (track, std::move (fields), thumbnail),
                           defaultArtPath (DefaultArt::track));
}

std::vector<juce::String> VLXPlaylistManager::getTrackArtworkPaths (const std::vector<CTrack*>& tracks, bool thumbnail)
{
    // One hold of the lock for the whole page: eight requests at once would otherwise take it a
    // hundred times each, and wait on each other for most of those.
    std::vector<TrackArtworkFields> fields (tracks.size());
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        for (std::size_t i = 0; i < tracks.size(); ++i)
            fields[i] = artworkFieldsOf (tracks[i]);
    }
    // The default picture is looked up once for the page (each look-up takes a lock that every
    // request shares); a track without artwork shows it as it is.
    const auto fallback = defaultArtPath (DefaultArt::track);
    std::vector<juce::String> answers;
    answers.reserve (tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        answers.push_back (
            fields[i].withArtwork
                ? coverOrDefault (resolveTrackArtwork (tracks[i], std::move (fields[i]), thumbnail), fallback)
                : fallback);
    return answers;
}

juce::String VLXPlaylistManager::resolveTrackArtwork (CTrack* track, TrackArtworkFields fields, bool thumbnail)
{
    auto& [withArtwork, file, url, image, thumb] = fields;
    if (! withArtwork)
        return defaultArtPath (DefaultArt::track);
    const bool streamed = isWebAddress (file);
    if (streamed && url.isNotEmpty())
        return url;
    if (streamed || ! isFile (file) || (isFile (thumb) && isFile (image)))
        return thumbnail ? thumb : image;
    // A repair rewrites the track's covers: it is made only on what the system says now, never on
    // an answer remembered from before the covers were written.
    if (! isFile (file, Asked::now) || (isFile (thumb, Asked::now) && isFile (image, Asked::now)))
        return thumbnail ? thumb : image;

    debugTrace ("Recreating artwork");
    const auto defaultTrack = defaultArtPath (DefaultArt::track);
    bool containsArtwork = false;
    if (auto scanner = m_fileScannerFactory ? m_fileScannerFactory() : nullptr)
    {
        scanner->openSkipFile ({}, {}, {});
        scanner->setSingleFile (file);
        scanner->setBatchSize (1);
        scanner->scanNextBatch (juce::Thread::getCurrentThread());
        CTrackList read;
        createTrackFromMetadata (scanner->getResults(), &read, false);
        if (auto* fresh = read.getTrack (0))
        {
            image = fresh->m_localImageFile;
            thumb = fresh->m_localThumbImageFile;
            containsArtwork = fresh->m_containsArtwork;
        }
        scanner->clearFileList();
    }
    // The scan may have written the covers just now: ask again, whatever was remembered.
    if (! isFile (image, Asked::now))
        image = defaultTrack;
    if (! isFile (thumb, Asked::now))
        thumb = defaultTrack;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        track->m_localImageFile = image;
        track->m_localThumbImageFile = thumb;
        track->m_containsArtwork = containsArtwork;
    }
    return thumbnail ? thumb : image;
}

juce::String VLXPlaylistManager::getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail)
{
    return getTrackListArtworkPaths ({ list }, album, thumbnail).front();
}

std::vector<juce::String> VLXPlaylistManager::getTrackListArtworkPaths (const std::vector<CTrackList*>& lists,
                                                                        bool album, bool thumbnail)
{
    const auto fallback = defaultArtPath (album ? DefaultArt::album : DefaultArt::playlist);
    // What each list answers with: its URL (final), its cover file, or nothing yet.
    struct Answer
    {
        juce::String path;
        bool final = false;
    };
    std::vector<Answer> answers (lists.size());
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        for (std::size_t i = 0; i < lists.size(); ++i)
        {
            const auto* list = lists[i];
            if (list == nullptr)
                answers[i] = { fallback, true };
            else if (list->m_artworkUrl.isNotEmpty())
                answers[i] = { list->m_artworkUrl, true };
            else
                answers[i].path = thumbnail ? list->m_localThumbImageFile : list->m_localImageFile;
        }
    }
    // A list whose own cover is the default picture or is missing answers with the first of its
    // tracks that has a cover of its own. Only tracks with covers can: they are found, and the
    // first one's cover read, for every such list in one hold of the lock (a page of albums ripped
    // without pictures would otherwise take it for every track of every album); the tracks stay
    // alive while they are asked, whatever the tree does.
    struct Uncovered
    {
        std::size_t at;
        std::vector<CTrackPtr> withCovers;
        TrackArtworkFields first;
    };
    std::vector<Uncovered> uncovered;
    for (std::size_t i = 0; i < lists.size(); ++i)
        if (! answers[i].final &&
            (answers[i].path == fallback || ! isExistingNow (answers[i].path) || isUnusableCover (answers[i].path)))
            uncovered.push_back ({ i, {}, {} });
    if (! uncovered.empty())
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        for (auto& u : uncovered)
            for (const auto& track : lists[u.at]->m_tracks)
                if (track != nullptr && track->m_containsArtwork)
                {
                    if (u.withCovers.empty())
                        u.first = artworkFieldsOf (track.get());
                    u.withCovers.push_back (track);
                }
    }
    const auto defaultTrack = uncovered.empty() ? juce::String() : defaultArtPath (DefaultArt::track);
    for (auto& u : uncovered)
        for (std::size_t i = 0; i < u.withCovers.size(); ++i)
        {
            const auto& track = u.withCovers[i];
            const auto answer = i == 0 ? resolveTrackArtwork (track.get(), std::move (u.first), thumbnail)
                                       : getTrackArtworkPath (track.get(), thumbnail);
            if (answer != defaultTrack)
            {
                const CRankedLock::ScopedLockType tree (m_treeLock);
                lists[u.at]->m_localThumbImageFile = track->m_localThumbImageFile;
                lists[u.at]->m_localImageFile = track->m_localImageFile;
                answers[u.at].path = answer;
                break;
            }
        }
    std::vector<juce::String> paths;
    paths.reserve (answers.size());
    for (auto& answer : answers)
        paths.push_back (answer.path.isEmpty() ? fallback
                         : answer.final        ? std::move (answer.path)
                                               : coverOrDefault (std::move (answer.path), fallback));
    return paths;
}

juce::String VLXPlaylistManager::getCollectionArtworkPath (VLXPlaylistCollection* collection, bool thumbnail)
{
    if (collection == nullptr)
        return defaultArtPath (DefaultArt::artist);
    CollectionArtwork artwork;
    bool inTree = false;
    {
        const CRankedLock::ScopedLockType tree (m_treeLock);
        artwork = collectionArtworkOf (*collection, thumbnail);
        inTree = holdsCollection (collection);
    }
    const auto result = resolveCollectionArtwork (artwork);
    if (! inTree && result != artwork.path)
        // The caller's own collection (not the tree's) keeps the picture its lists gave.
        for (auto& list : artwork.lists)
            if (list->m_localThumbImageFile == result)
            {
                collection->m_localThumbImageFile = list->m_localThumbImageFile;
                collection->m_localImageFile = list->m_localImageFile;
                break;
            }
    return result;
}

VLXPlaylistManager::CollectionArtwork VLXPlaylistManager::collectionArtworkOf (const VLXPlaylistCollection& collection,
                                                                               bool thumbnail)
{
    CollectionArtwork artwork;
    artwork.uuid = collection.m_uuid.toString();
    artwork.url = collection.m_artworkUrl;
    artwork.path = thumbnail ? collection.m_localThumbImageFile : collection.m_localImageFile;
    if (artwork.url.isEmpty())
        for (auto* list : collection.m_trackLists)
            artwork.lists.push_back (pageCopyOf (*list));
    return artwork;
}

juce::String VLXPlaylistManager::resolveCollectionArtwork (const CollectionArtwork& artwork)
{
    const auto fallback = defaultArtPath (DefaultArt::artist);
    if (artwork.url.isNotEmpty())
        return artwork.url;
    auto result = artwork.path;
    // The disk is asked without the tree's lock, which every library request takes: the lists
    // answer as copies, and the picture found is written back into the tree's collection.
    if (result == fallback || ! isExistingNow (result) || isUnusableCover (result))
    {
        const auto defaultAlbum = defaultArtPath (DefaultArt::album);
        for (auto& list : artwork.lists)
        {
            const auto answer = getTrackListArtworkPath (list.get(), true, true);
            if (answer != defaultAlbum)
            {
                const CRankedLock::ScopedLockType tree (m_treeLock);
                if (auto* collection = findCollectionById (artwork.uuid))
                {
                    collection->m_localThumbImageFile = list->m_localThumbImageFile;
                    collection->m_localImageFile = list->m_localImageFile;
                    for (auto* own : collection->m_trackLists)
                        if (own->m_uuid == list->m_uuid)
                        {
                            own->m_localThumbImageFile = list->m_localThumbImageFile;
                            own->m_localImageFile = list->m_localImageFile;
                        }
                }
                result = answer;
                break;
            }
        }
    }
    return result.isEmpty() ? fallback : coverOrDefault (result, fallback);
}
