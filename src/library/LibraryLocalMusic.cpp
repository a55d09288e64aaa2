// Tracks from file metadata and their filing into "Local Music".
#include "core/DebugTrace.h"
#include "library/LibraryNaturalKey.h"
#include "library/VLXPlaylistManager.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

namespace
{
int wholeNumber (const juce::String& text)
{
    return text.getIntValue();
}

// The folder a local track's picture is looked for in: its path up to the last slash; empty for
// a web address or a path without a folder.
juce::String pictureFolderOf (const juce::String& path)
{
    const auto slash = path.lastIndexOfChar ('/');
    if (slash <= 0 || juce::URL::isProbablyAWebsiteURL (path))
        return {};
    return path.substring (0, slash);
}

// A folder's picture: the first match of "*cover.jpg", "*folder.jpg", "*front.jpg", "*.jpg" in the
// folder (not below it), letter case ignored (Cover.JPG counts), files in name order. kind is the
// matched word for the trace ("cover", "folder", "front"), empty for a plain ".jpg".
struct FolderPicture
{
    juce::String path;
    juce::String kind;
};

FolderPicture findFolderPicture (const juce::String& folderPath)
{
    const juce::File folder (folderPath);
    if (! folder.isDirectory())
        return {};
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();
    static const char* const endings[] = { "cover.jpg", "folder.jpg", "front.jpg", ".jpg" };
    for (const char* ending : endings)
        for (const auto& file : files)
            if (file.getFileName().toLowerCase().endsWith (ending))
            {
                const juce::String word (ending);
                return { file.getFullPathName(),
                         word == ".jpg" ? juce::String() : word.upToFirstOccurrenceOf (".", false, false) };
            }
    return {};
}

// An id made of what names a thing in the local library (the MD5 of its kind and of the natural keys
// of its names, shaped as a name-based UUID): a track, album or artist removed from the library
// with its files kept comes back from a rescan under the ids it had, so the remotes and the
// playlists that named it find it again. The cache keeps whatever ids it holds.
juce::Uuid idOfNames (const char* kind, std::initializer_list<juce::String> names)
{
    juce::String text (kind);
    for (const auto& name : names)
        text << "\n" << naturalKey (name);
    const auto digest = juce::MD5 (text.toUTF8()).getRawChecksumData();
    juce::uint8 bytes[16];
    std::memcpy (bytes, digest.getData(), sizeof (bytes));
    bytes[6] = (juce::uint8) ((bytes[6] & 0x0f) | 0x30); // version 3: made of a name, by MD5
    bytes[8] = (juce::uint8) ((bytes[8] & 0x3f) | 0x80);
    return juce::Uuid (bytes);
}
} // namespace

//==============================================================================
bool VLXPlaylistManager::createTrackFromMetadata (const std::vector<CMetadataSet*>& sets, CTrackList* output,
                                                  bool reportProgress)
{
    if (output == nullptr)
        return true;
    // A cancel stops the folder scan's conversion (the shared scanner's own position is that
    // scan's, not to be read from another thread).
    auto cancelled = [this] { return m_cancel.load() && m_scanRunning.load(); };
    const int count = (int) sets.size();
    // Each folder's picture, looked up once for the call: a batch holds many tracks of one folder
    // and a lookup lists and sorts the whole folder.
    std::unordered_map<juce::String, FolderPicture> folderPictures;
    for (int index = 0; index < count; ++index)
    {
        if (cancelled())
            return true;
        auto* set = sets[(size_t) index];
        if (set == nullptr)
            continue;
        auto track = std::make_shared<CTrack>();
        track->m_libraryLocation = 0;
        bool hasImage = false;
        // The set (disc) a track plays in: the file name's set number first, else the tag's disc.
        bool setFromName = false;
        int tagDisc = 0;

        for (auto* pair : set->m_pairs)
        {
            if (cancelled())
                break;
            const auto& name = pair->Name;
            const auto& value = pair->Value;
            if (name == "URL")
                track->setFile (value);
            else if (name == "Title")
                track->Title = value;
            else if (name == "Artist" || name == "ALBUMARTIST")
            {
                (name == "Artist" ? track->Artist : track->AlbumArtist) = value;
                debugTrace ("Got Metadata: %s, %s", name.toRawUTF8(), value.toRawUTF8());
            }
            else if (name == "Album")
            {
                track->Album = value;
                const auto head = value.substring (0, 10);
                if (head.length() > 7 && head[4] == '/' && head[7] == '/')
                    track->Year = value.substring (0, 4);
            }
            else if (name == "Composer")
                track->Composer = value;
            else if (name == "Genre")
                track->Genre = value;
            else if (name == "Year")
            {
                if (value != "0")
                    track->Year = value;
            }
            else if (name == "Sample Rate")
                track->m_sampleRate = wholeNumber (value);
            else if (name == "Track Number")
                track->TrackIndex = wholeNumber (value);
            else if (name == "Set Number")
            {
                track->SetIndex = wholeNumber (value);
                setFromName = true;
            }
            else if (name == "DISCNUMBER")
            {
                track->DiscNumber = wholeNumber (value);
                tagDisc = track->DiscNumber;
            }
            else if (name == "Disk" && tagDisc <= 0)
                tagDisc = wholeNumber (value); // an ID3v2 part of a set, "2/3"
            else if (name == "Bit Depth")
            {
                const int bits = wholeNumber (value);
                track->m_bitDepth = bits == 0 ? 16 : bits;
            }
            else if (name == "Duration")
            {
                track->m_duration = wholeNumber (value);
                track->EndPosition = (double) track->m_duration;
            }
            else if (name == "File Type")
                track->m_fileType = value;
            else if (name == "Compilation")
                track->m_isCompilation = wholeNumber (value) != 0;
            else if (name == "Comment")
                track->setDescription (value);
            else if (name == "Track ID")
                track->m_iTunesTrackId = value;
            else if (name == "Image0")
            {
                if (m_artworkStore != nullptr && ! pair->m_data.empty())
                {
                    const juce::MemoryBlock bytes (pair->m_data.data(), pair->m_data.size());
                    // The store rewrites the record it already keeps for this track, else makes one.
                    const auto paths =
                        m_artworkStore->addEmbeddedArtwork (bytes, 1, track->Title, track->Artist, track->Album);
                    if (paths.isValid())
                    {
                        track->m_localImageFile = paths.image;
                        track->m_localThumbImageFile = paths.thumbnail;
                        hasImage = true;
                    }
                }
            }
            else if (name.startsWith ("Image"))
                debugTrace ("Metadata for track contains multiple images. Ignoring %s size: %d", name.toRawUTF8(),
                            (int) pair->m_data.size());
        }

        if (! setFromName && tagDisc > 0)
        {
            // A two-disc album tagged the usual way plays disc by disc, not interleaved.
            track->SetIndex = tagDisc;
            track->DiscNumber = tagDisc;
        }

        if (! hasImage)
        {
            debugTrace ("PARSING METADATA - NO IMAGE");
            const auto folder = pictureFolderOf (track->File);
            if (folder.isNotEmpty())
            {
                auto found = folderPictures.find (folder);
                if (found == folderPictures.end())
                    found = folderPictures.emplace (folder, findFolderPicture (folder)).first;
                const auto& picture = found->second;
                if (picture.kind.isNotEmpty())
                    debugTrace ("Use %s Artwork in folder: %s", picture.kind.toRawUTF8(), picture.path.toRawUTF8());
                if (picture.path.isNotEmpty())
                {
                    debugTrace ("Use Artwork in folder: %s", picture.path.toRawUTF8());
                    track->m_localImageFile = picture.path;
                    track->m_localThumbImageFile = picture.path;
                }
            }
        }
        track->m_containsArtwork = track->m_localImageFile.isNotEmpty();

        if (track->File.contains ("Recycle Bin") || isInTrash (track->File))
        {
            std::cerr << "Velora 4: do not add files in Recycle Bin\n";
            continue;
        }
        if (track->getSampleRate (false) < 44100)
            continue;
        // The same file with the same tags is the same track whenever it is read.
        track->m_uuid = idOfNames ("track", { track->File, juce::String (track->StartPosition), track->Title,
                                              track->Artist, track->AlbumArtist, track->Album });
        std::cerr << "Velora 4 add:  " << track->Title << "\n";
        if (reportProgress)
            setStatus (true, count == 1 ? 50.0 : (double) index * 100.0 / (double) count, track->Title);
        output->m_tracks.push_back (std::move (track));
    }
    return true;
}

//==============================================================================
namespace
{
bool sameTrack (const CTrack& a, const CTrack& b, bool withAlbumArtist)
{
    return naturalEquals (a.Title, b.Title) && naturalEquals (a.Artist, b.Artist) &&
           (! withAlbumArtist || naturalEquals (a.AlbumArtist, b.AlbumArtist)) && naturalEquals (a.Album, b.Album) &&
           naturalEquals (a.File, b.File);
}

juce::String fileNameOf (const juce::String& path)
{
    return path.substring (path.lastIndexOfChar ('/') + 1);
}

// The order an album plays in: set number, then track number. Tracks the numbers do not tell
// apart (untagged files, whose numbers are all missing) follow their file names in natural order
// (2 before 10), then their paths, so a folder plays as its files are named, not in the order the
// scan met them; the cache keeps the order.
bool playsBefore (const CTrack& a, const CTrack& b)
{
    if (a.SetIndex != b.SetIndex)
        return a.SetIndex < b.SetIndex;
    if (a.TrackIndex != b.TrackIndex)
        return a.TrackIndex < b.TrackIndex;
    if (const int c = naturalCompare (fileNameOf (a.File), fileNameOf (b.File)); c != 0)
        return c < 0;
    if (const int c = naturalCompare (a.File, b.File); c != 0)
        return c < 0;
    return a.File < b.File;
}

bool tracksPlayBefore (const CTrackPtr& a, const CTrackPtr& b)
{
    return playsBefore (*a, *b);
}

// Puts a track into an album's list at its place in the play order.
void insertInPlayOrder (std::vector<CTrackPtr>& tracks, CTrackPtr track)
{
    tracks.insert (std::upper_bound (tracks.begin(), tracks.end(), track, tracksPlayBefore), std::move (track));
}

// Puts an album's list in play order where it is not (an album filed in the order the scan met its
// files, as a library filed before kept it); answers whether it moved anything.
bool putInPlayOrder (std::vector<CTrackPtr>& tracks)
{
    if (std::is_sorted (tracks.begin(), tracks.end(), tracksPlayBefore))
        return false;
    std::stable_sort (tracks.begin(), tracks.end(), tracksPlayBefore);
    return true;
}

template <typename T, typename Key> bool isSortedNaturally (const std::vector<T>& items, Key&& key)
{
    // A large list's entries and their names lie all over memory: each is asked for ahead of its
    // turn (the entry far ahead, its name nearer), so that the walk seldom waits for memory.
    constexpr size_t kEntryAhead = 16, kNameAhead = 8;
    const size_t n = items.size();
    for (size_t i = 1; i < n; ++i)
    {
        if (i + kEntryAhead < n)
            __builtin_prefetch (&key (items[i + kEntryAhead]));
        if (i + kNameAhead < n)
            __builtin_prefetch (key (items[i + kNameAhead]).toRawUTF8());
        if (naturalGreater (key (items[i - 1]), key (items[i])))
            return false;
    }
    return true;
}

// The entries of a list by identity and order (not by name): reading the pointers only, it costs
// little even for a large list, where reading every name would not.
template <typename T> std::uint64_t entryFingerprint (const std::vector<T>& items)
{
    std::uint64_t h = 1469598103934665603ull ^ items.size();
    for (const auto& item : items)
    {
        h ^= (std::uint64_t) (std::uintptr_t) & *item;
        h *= 1099511628211ull;
    }
    return h;
}

// Whether items are in natural order: known from the record when the list is unchanged since it
// was made, else checked (and recorded when they are).
template <typename T, typename Key>
bool inNaturalOrder (VLXPlaylistManager::FilingOrderRecord& record, unsigned changes, const std::vector<T>& items,
                     Key&& key)
{
    const auto fingerprint = entryFingerprint (items);
    if (record.list == &items && record.changes == changes && record.fingerprint == fingerprint)
        return true;
    const bool sorted = isSortedNaturally (items, key);
    record = sorted ? VLXPlaylistManager::FilingOrderRecord{ &items, fingerprint, changes }
                    : VLXPlaylistManager::FilingOrderRecord{};
    return sorted;
}

// Records items as in natural order (filing kept them so), or forgets them.
template <typename T>
void recordOrder (VLXPlaylistManager::FilingOrderRecord& record, unsigned changes, const std::vector<T>& items,
                  bool sorted)
{
    record = sorted ? VLXPlaylistManager::FilingOrderRecord{ &items, entryFingerprint (items), changes }
                    : VLXPlaylistManager::FilingOrderRecord{};
}

// The place before the first item whose name compares greater than name: a binary search when
// the items are in natural order (as filing keeps them), else a walk.
template <typename T, typename Key>
size_t insertionPoint (const std::vector<T>& items, const juce::String& name, bool sorted, Key&& key)
{
    if (sorted)
        return (size_t) (std::upper_bound (items.begin(), items.end(), name,
                                           [&] (const juce::String& n, const T& item)
                                           { return naturalGreater (key (item), n); }) -
                         items.begin());
    for (size_t i = 0; i < items.size(); ++i)
        if (naturalGreater (key (items[i]), name))
            return i;
    return items.size();
}

// The artists of "Local Artists" by exact name and by natural comparison, first in order for each.
// Over a list in natural order the names are found by binary search in the list itself (the
// names equal to one, exactly or naturally, sit together there); over another, maps are made once
// per batch. A node filed meanwhile is added (to the list, in order, or to the maps: it never has a
// name equal to one before it, as the lookups found none, so it never becomes the first of its name).
struct ArtistIndex
{
    ArtistIndex (const VLXPlaylistCollection& artists, bool sorted) : list (artists.m_collections), sorted (sorted)
    {
        if (sorted)
            return;
        exact.reserve (list.size());
        natural.reserve (list.size());
        for (auto* node : list)
            add (node);
    }
    void add (VLXPlaylistCollection* node)
    {
        if (sorted)
            return; // already in the list
        exact.emplace (node->Name, node);
        natural[naturalHash (node->Name)].push_back (node);
    }
    VLXPlaylistCollection* byExact (const juce::String& name) const
    {
        if (sorted)
        {
            for (auto it = equalNames (name); it != list.end() && naturalEquals ((*it)->Name, name); ++it)
                if ((*it)->Name == name)
                    return *it;
            return nullptr;
        }
        auto it = exact.find (name);
        return it != exact.end() ? it->second : nullptr;
    }
    VLXPlaylistCollection* byNatural (const juce::String& name) const
    {
        if (sorted)
        {
            auto it = equalNames (name);
            return it != list.end() && naturalEquals ((*it)->Name, name) ? *it : nullptr;
        }
        auto it = natural.find (naturalHash (name));
        if (it != natural.end())
            for (auto* node : it->second)
                if (naturalEquals (node->Name, name))
                    return node;
        return nullptr;
    }
    std::vector<VLXPlaylistCollection*>::const_iterator equalNames (const juce::String& name) const
    {
        return std::lower_bound (list.begin(), list.end(), name,
                                 [] (const VLXPlaylistCollection* node, const juce::String& n)
                                 { return naturalCompare (node->Name, n) < 0; });
    }
    struct Hash
    {
        size_t operator() (const juce::String& s) const { return (size_t) s.hashCode64(); }
    };
    const std::vector<VLXPlaylistCollection*>& list;
    const bool sorted;
    std::unordered_map<juce::String, VLXPlaylistCollection*, Hash> exact;    // emplace keeps the first
    std::unordered_map<size_t, std::vector<VLXPlaylistCollection*>> natural; // by natural hash, in order
};

// "Local Tracks" in natural order of titles, filed a batch at a time: equal tracks already there
// are found by binary search, and the batch's new entries wait in title order and join the list
// in one pass at the end, rather than each moving the whole list. The result is the one of filing
// the tracks one by one (each after the titles equal to its own).
class SortedTrackFiling
{
public:
    explicit SortedTrackFiling (std::vector<CTrackPtr>& list) : m_list (list) {}

    // Drops the entries equal to a track (same is asked of each entry of the equal titles, those
    // filed before this batch first, in order); true when one was dropped.
    template <typename Same> void dropEqual (const juce::String& title, Same&& same)
    {
        auto [first, last] = equalTitles (m_list, title);
        for (auto i = first; i != last; ++i)
            if (! std::binary_search (m_removed.begin(), m_removed.end(), (size_t) (i - m_list.begin())) && same (*i))
                m_removed.insert (std::upper_bound (m_removed.begin(), m_removed.end(), (size_t) (i - m_list.begin())),
                                  (size_t) (i - m_list.begin()));
        auto [pFirst, pLast] = equalTitles (m_pending, title);
        m_pending.erase (std::remove_if (pFirst, pLast, same), pLast);
    }

    void add (CTrackPtr track)
    {
        const auto at = std::upper_bound (m_pending.begin(), m_pending.end(), track->Title,
                                          [] (const juce::String& n, const CTrackPtr& item)
                                          { return naturalGreater (item->Title, n); });
        m_pending.insert (at, std::move (track));
    }

    // Takes the dropped entries out and puts the new ones in place.
    void finish()
    {
        auto& list = m_list;
        if (! m_removed.empty())
        {
            size_t write = m_removed.front(), next = 0;
            for (size_t read = write; read < list.size(); ++read)
            {
                if (next < m_removed.size() && m_removed[next] == read)
                {
                    ++next;
                    continue;
                }
                list[write++] = std::move (list[read]);
            }
            list.resize (write);
            m_removed.clear();
        }
        if (m_pending.empty())
            return;
        // Where each new entry goes among the old ones, then the old ones moved back a block at a
        // time from the end.
        std::vector<size_t> at (m_pending.size());
        for (size_t j = 0; j < m_pending.size(); ++j)
            at[j] = (size_t) (std::upper_bound (list.begin(), list.end(), m_pending[j]->Title,
                                                [] (const juce::String& n, const CTrackPtr& item)
                                                { return naturalGreater (item->Title, n); }) -
                              list.begin());
        size_t end = list.size();
        list.resize (list.size() + m_pending.size());
        for (size_t j = m_pending.size(); j-- > 0;)
        {
            std::move_backward (list.begin() + (long) at[j], list.begin() + (long) end,
                                list.begin() + (long) (at[j] + j + 1 + (end - at[j])));
            list[at[j] + j] = std::move (m_pending[j]);
            end = at[j];
        }
        m_pending.clear();
    }

private:
    static std::pair<std::vector<CTrackPtr>::iterator, std::vector<CTrackPtr>::iterator>
    equalTitles (std::vector<CTrackPtr>& items, const juce::String& title)
    {
        auto first = std::lower_bound (items.begin(), items.end(), title,
                                       [] (const CTrackPtr& item, const juce::String& n)
                                       { return naturalCompare (item->Title, n) < 0; });
        auto last = first;
        while (last != items.end() && naturalEquals ((*last)->Title, title))
            ++last;
        return { first, last };
    }

    std::vector<CTrackPtr>& m_list;
    std::vector<size_t> m_removed; // positions in m_list, ascending
    std::vector<CTrackPtr> m_pending;
};
} // namespace

void VLXPlaylistManager::assignArtistArtwork (CTrackList* tracks, int index, VLXPlaylistCollection* artist)
{
    auto* track = tracks != nullptr ? tracks->getTrack (index) : nullptr;
    if (track == nullptr || artist == nullptr)
        return;
    if (track->m_localImageFile.isNotEmpty())
    {
        artist->m_localImageFile = artist->m_localThumbImageFile = track->m_localImageFile;
        return;
    }
    for (auto& other : tracks->m_tracks)
        if (other->Artist == track->Artist && other->Album == track->Album)
        {
            if (other->m_localImageFile.isNotEmpty())
            {
                debugTrace ("Artist artwork from %s", other->m_localImageFile.toRawUTF8());
                artist->m_localImageFile = artist->m_localThumbImageFile = other->m_localImageFile;
                return;
            }
            debugTrace ("Artist artwork: %s has no image", other->Title.toRawUTF8());
        }
}

void VLXPlaylistManager::assignAlbumArtwork (CTrackList* tracks, int index, CTrackList* album)
{
    auto* track = tracks != nullptr ? tracks->getTrack (index) : nullptr;
    if (track == nullptr || album == nullptr)
        return;
    if (track->m_localImageFile.isNotEmpty())
    {
        album->m_localImageFile = album->m_localThumbImageFile = track->m_localImageFile;
        return;
    }
    for (auto& other : tracks->m_tracks)
        if (other->Album == track->Album)
        {
            if (other->m_localImageFile.isNotEmpty())
            {
                debugTrace ("Album artwork from %s", other->m_localImageFile.toRawUTF8());
                album->m_localImageFile = album->m_localThumbImageFile = other->m_localImageFile;
                return;
            }
            debugTrace ("Album artwork: %s has no image", other->Title.toRawUTF8());
        }
}

bool VLXPlaylistManager::fileCancelled() const
{
    return m_cancel.load() && iTunesImportThread() == nullptr && ! m_addingFiles.load() && m_busy.load();
}

VLXPlaylistManager::LocalOrderRecords
VLXPlaylistManager::localOrderOf (const std::vector<std::unique_ptr<VLXPlaylistCollection>>& roots)
{
    LocalOrderRecords records;
    auto named = [] (const auto& items, const char* name) -> decltype (&*items.front())
    {
        for (auto& item : items)
            if (item->Name == name)
                return &*item;
        return nullptr;
    };
    const auto* music = named (roots, "Local Music");
    if (music == nullptr)
        return records;
    auto byTitle = [] (const CTrackPtr& t) -> const juce::String& { return t->Title; };
    auto byName = [] (auto* item) -> const juce::String& { return item->Name; };
    if (auto* tracks = named (music->m_trackLists, "Local Tracks"))
        inNaturalOrder (records.tracks, 0, tracks->m_tracks, byTitle);
    if (auto* artists = named (music->m_collections, "Local Artists"))
        inNaturalOrder (records.artists, 0, artists->m_collections, byName);
    if (auto* albums = named (music->m_collections, "Local Albums"))
        inNaturalOrder (records.albums, 0, albums->m_trackLists, byName);
    return records;
}

VLXPlaylistCollection* VLXPlaylistManager::insertTracksIntoLocalMusic (CTrackList* input)
{
    if (input == nullptr)
        return nullptr;
    const CRankedLock::ScopedLockType tree (m_treeLock);
    auto* music = getOrCreateCollection (nullptr, "Local Music", nodekind::kLocalMusic);
    auto* artists = getOrCreateCollection (music, "Local Artists", nodekind::kLocalArtists);
    auto* albums = getOrCreateCollection (music, "Local Albums", nodekind::kLocalAlbums);
    auto* localTracks = getOrCreateTrackList (music, "Local Tracks", nodekind::kLocalTracks);
    // Whatever was searched is stale from here on (this call counts as a change; what this
    // filing records below counts it in).
    const unsigned changesBefore = m_localMusicChanges;
    dropLocalSearchResults();
    // A batch may add albums to "Local Albums" (in its own order).
    noteLocalListsChanged();

    VLXPlaylistCollection* variousArtists = nullptr;
    auto titleOf = [] (const CTrackPtr& t) -> const juce::String& { return t->Title; };
    const bool tracksSorted = inNaturalOrder (m_tracksOrder, changesBefore, localTracks->m_tracks, titleOf);
    const bool artistsSorted =
        inNaturalOrder (m_artistsOrder, changesBefore, artists->m_collections,
                        [] (VLXPlaylistCollection* c) -> const juce::String& { return c->Name; });
    ArtistIndex index (*artists, artistsSorted);
    SortedTrackFiling sortedFiling (localTracks->m_tracks);
    // The albums that were made or given a track: their copies in "Local Albums" follow below.
    std::unordered_set<CTrackList*> touchedAlbums;
    std::unordered_set<VLXPlaylistCollection*> touchedArtists;
    std::unordered_map<CTrackList*, VLXPlaylistCollection*> metAlbums; // and their artists

    auto& in = input->m_tracks;
    bool cancelled = false;
    for (size_t i = 0; i < in.size(); ++i)
    {
        auto& t = *in[i];
        debugTrace ("Track %d : %s", (int) i, t.Album.toRawUTF8());
        if (fileCancelled())
        {
            cancelled = true;
            break;
        }

        // Equal tracks already filed go; with titles in order they sit in one run.
        // A file filed again keeps the id it had, so its album's copy and the playlists that hold
        // it still name it.
        auto& lt = localTracks->m_tracks;
        bool keptId = false;
        auto same = [&] (const CTrackPtr& item)
        {
            if (! sameTrack (*item, t, true))
                return false;
            if (! keptId)
            {
                t.m_uuid = item->m_uuid;
                keptId = true;
            }
            return true;
        };
        if (tracksSorted)
            sortedFiling.dropEqual (t.Title, same);
        else
        {
            lt.erase (std::remove_if (lt.begin(), lt.end(), same), lt.end());
        }

        // The artist node: the album artist's when the file names one (made when missing), else
        // "Various Artists" for a compilation, else the track artist's (exactly, then by natural
        // comparison). The rules go before the nodes' order and before what else is filed, so a
        // file lands where it landed before (a rescan changes nothing).
        VLXPlaylistCollection* artist = nullptr;
        if (t.AlbumArtist.isNotEmpty())
        {
            artist = index.byExact (t.AlbumArtist);
            if (artist == nullptr)
                artist = index.byNatural (t.AlbumArtist);
        }
        else
        {
            if (t.m_isCompilation)
                artist = index.byExact ("Various Artists");
            if (artist == nullptr)
                artist = index.byExact (t.Artist);
            if (artist == nullptr)
                artist = index.byNatural (t.Artist);
        }
        if (artist == nullptr)
        {
            juce::String artistName = t.AlbumArtist.isNotEmpty() ? t.AlbumArtist : t.Artist;
            debugTrace ("New Artist %s, Album: %s", artistName.toRawUTF8(), t.Album.toRawUTF8());
            if (in.size() >= 2 && t.m_isCompilation && t.AlbumArtist.isEmpty())
                for (size_t k = 1; k < in.size(); ++k)
                {
                    auto& other = *in[k];
                    if (other.AlbumArtist == t.AlbumArtist && other.Artist == artistName)
                        continue;
                    if (other.Album == t.Album)
                    {
                        artistName = "Various Artists";
                        artist = variousArtists;
                        break;
                    }
                }
            bool created = false;
            if (artist == nullptr)
            {
                artist = new VLXPlaylistCollection (this);
                artist->Name = artistName;
                // The id of its name, unless a renamed artist still holds it.
                const auto named = idOfNames ("artist", { artistName });
                if (std::none_of (artists->m_collections.begin(), artists->m_collections.end(),
                                  [&named] (VLXPlaylistCollection* other) { return other->m_uuid == named; }))
                    artist->m_uuid = named;
                // A filed artist keeps kind 0: only the "Local Artists" node answers a lookup by
                // kind (search copies of artists keep their kind, and would answer it otherwise).
                created = true;
                setStatus (true, 96, artistName);
                if (artistName == "Various Artists" && variousArtists == nullptr)
                    variousArtists = artist;
            }
            // The tracks keep the artist they were tagged with; the node carries the album's.
            artist->m_libraryLocation = 0;
            assignArtistArtwork (input, (int) i, artist);

            if (created)
            {
                auto* existingVarious = artistName == "Various Artists" ? index.byExact ("Various Artists") : nullptr;
                if (existingVarious != nullptr)
                {
                    // Never a second "Various Artists".
                    if (variousArtists == artist)
                        variousArtists = existingVarious;
                    delete artist;
                    artist = existingVarious;
                }
                else
                {
                    auto& children = artists->m_collections;
                    const auto at =
                        insertionPoint (children, artistName, artistsSorted,
                                        [] (VLXPlaylistCollection* c) -> const juce::String& { return c->Name; });
                    debugTrace ("Compare Artist %s insert: %d", artistName.toRawUTF8(), (int) at);
                    children.insert (children.begin() + (long) at, artist);
                    index.add (artist);
                }
            }
        }

        t.ArtistId = artist->m_uuid.toString();

        CTrackList* album = nullptr;
        for (auto* list : artist->m_trackLists)
            if (naturalEquals (list->Name, t.Album))
            {
                album = list;
                break;
            }
        if (album == nullptr)
        {
            setStatus (true, 96, t.Album);
            album = new CTrackList();
            album->Name = t.Album;
            // The id of its artist's and its own name, unless a renamed or moved album holds it.
            const auto named = idOfNames ("album", { artist->Name, t.Album });
            const bool taken =
                std::any_of (artists->m_collections.begin(), artists->m_collections.end(),
                             [&named] (VLXPlaylistCollection* other)
                             {
                                 return std::any_of (other->m_trackLists.begin(), other->m_trackLists.end(),
                                                     [&named] (CTrackList* list) { return list->m_uuid == named; });
                             });
            if (! taken)
                album->m_uuid = named;
            album->Year = t.Year;
            album->Artist = artist->Name;
            album->ArtistId = artist->m_uuid.toString();
            album->m_libraryLocation = 0; // kind 0, like a filed artist
            album->m_isCompilation = t.m_isCompilation;
            assignAlbumArtwork (input, (int) i, album);
            std::cerr << "Add Album " << album->Name << " " << album->m_localImageFile << "\n";
            auto& lists = artist->m_trackLists;
            const auto at = insertionPoint (lists, album->Name, false,
                                            [] (CTrackList* l) -> const juce::String& { return l->Name; });
            debugTrace ("Compare Album Artist %s insert: %d", album->Name.toRawUTF8(), (int) at);
            lists.insert (lists.begin() + (long) at, album);
            touchedAlbums.insert (album);
            touchedArtists.insert (artist);
        }
        t.AlbumId = album->m_uuid.toString();
        metAlbums.emplace (album, artist);

        bool inAlbum = false;
        for (auto& existing : album->m_tracks)
            if (sameTrack (*existing, t, false))
            {
                // Its file was read just now: a track marked unavailable (found gone) is back,
                // here and in the album's copy in "Local Albums".
                if (! existing->m_available)
                {
                    existing->m_available = true;
                    touchedAlbums.insert (album);
                    touchedArtists.insert (artist);
                }
                inAlbum = true;
                break;
            }
        if (! inAlbum)
        {
            insertInPlayOrder (album->m_tracks, std::shared_ptr<CTrack> (CTrack::createCopy (&t)));
            album->m_numTracks += 1;
            album->m_duration += t.m_duration;
            touchedAlbums.insert (album);
            touchedArtists.insert (artist);
        }

        if (tracksSorted)
            sortedFiling.add (std::shared_ptr<CTrack> (CTrack::createCopy (&t)));
        else
            lt.insert (lt.begin() + (long) insertionPoint (lt, t.Title, false, titleOf),
                       std::shared_ptr<CTrack> (CTrack::createCopy (&t)));
    }
    // An album the batch met that is out of play order (filed before the order held, as a rescan
    // meets it) is put in order, and its copy in "Local Albums" with it.
    for (auto& [album, artist] : metAlbums)
        if (putInPlayOrder (album->m_tracks))
        {
            touchedAlbums.insert (album);
            touchedArtists.insert (artist);
        }
    // What was filed before a cancel stays filed.
    sortedFiling.finish();
    recordOrder (m_tracksOrder, m_localMusicChanges, localTracks->m_tracks, tracksSorted);
    recordOrder (m_artistsOrder, m_localMusicChanges, artists->m_collections, artistsSorted);
    if (cancelled)
        return nullptr;

    // "Local Albums": every album of every artist, once (a compilation once by name). The albums
    // this batch made or added to are brought in, in the order of the tree; the others are there.
    const bool albumsSorted = inNaturalOrder (m_albumsOrder, changesBefore, albums->m_trackLists,
                                              [] (CTrackList* l) -> const juce::String& { return l->Name; });
    // A list out of order is looked up through a map of it, made once.
    std::unordered_multimap<size_t, CTrackList*> present;
    if (! albumsSorted && ! touchedAlbums.empty())
        for (auto* list : albums->m_trackLists)
            present.emplace (naturalHash (list->Name), list);
    auto findCopy = [&] (const CTrackList& album) -> CTrackList*
    {
        auto fits = [&] (CTrackList* copy)
        { return naturalEquals (copy->Name, album.Name) && (album.m_isCompilation || copy->Artist == album.Artist); };
        if (! albumsSorted)
        {
            auto range = present.equal_range (naturalHash (album.Name));
            for (auto it = range.first; it != range.second; ++it)
                if (fits (it->second))
                    return it->second;
            return nullptr;
        }
        auto& lists = albums->m_trackLists;
        auto it =
            std::lower_bound (lists.begin(), lists.end(), album.Name,
                              [] (CTrackList* l, const juce::String& n) { return naturalCompare (l->Name, n) < 0; });
        for (; it != lists.end() && naturalEquals ((*it)->Name, album.Name); ++it)
            if (fits (*it))
                return *it;
        return nullptr;
    };
    for (auto* artist : artists->m_collections)
    {
        if (touchedArtists.count (artist) == 0)
            continue;
        for (auto* album : artist->m_trackLists)
        {
            if (touchedAlbums.count (album) == 0)
                continue;
            if (fileCancelled())
                return nullptr;
            CTrackList* found = findCopy (*album);
            if (found != nullptr)
            {
                // A track added to a known album joins its copy here too.
                for (auto& track : album->m_tracks)
                {
                    bool held = false;
                    for (auto& existing : found->m_tracks)
                        if (existing->m_uuid == track->m_uuid || sameTrack (*existing, *track, false))
                        {
                            existing->m_available = track->m_available.load();
                            held = true;
                            break;
                        }
                    if (! held)
                    {
                        insertInPlayOrder (found->m_tracks, std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                        found->m_numTracks = found->getNumTracks();
                        found->m_duration += track->m_duration;
                    }
                }
                putInPlayOrder (found->m_tracks);
                continue;
            }
            auto copy = std::make_unique<CTrackList>();
            copy->copyFrom (album, false, -1);
            auto& lists = albums->m_trackLists;
            const auto at = insertionPoint (lists, copy->Name, albumsSorted,
                                            [] (CTrackList* l) -> const juce::String& { return l->Name; });
            debugTrace ("Add Album to My Albums %s insert: %d", copy->Name.toRawUTF8(), (int) at);
            if (! albumsSorted)
                present.emplace (naturalHash (copy->Name), copy.get());
            lists.insert (lists.begin() + (long) at, copy.release());
        }
    }

    // Tracks of a compilation link to their own performer's node where the library has one.
    std::unordered_map<juce::String, std::vector<VLXPlaylistCollection*>, ArtistIndex::Hash> byName;
    if (std::any_of (artists->m_collections.begin(), artists->m_collections.end(),
                     [] (VLXPlaylistCollection* a) { return a->Name == "Various Artists"; }))
        for (auto* artist : artists->m_collections)
            byName[artist->Name].push_back (artist);
    for (auto* artist : artists->m_collections)
        if (artist->Name == "Various Artists")
            for (auto* album : artist->m_trackLists)
                for (auto& track : album->m_tracks)
                    if (auto it = byName.find (track->Artist); it != byName.end())
                        for (auto* candidate : it->second)
                            if (candidate->m_uuid.toString() != track->ArtistId)
                            {
                                // A filed track is read by page copies without the lock: its new
                                // link goes into an edited copy put in its place.
                                CTrackPtr copy (CTrack::createCopy (track.get()));
                                copy->ArtistId = candidate->m_uuid.toString();
                                track = std::move (copy);
                                break;
                            }

    recordOrder (m_albumsOrder, m_localMusicChanges, albums->m_trackLists, albumsSorted);

    m_libraryModified = 1;
    const auto now = nowStamp();
    setTracksETag (now);
    setArtistsETag (now);
    setAlbumsETag (now);
    return artists;
}
