// Tracks from file metadata and their filing into "Local Music".
#include "core/DebugTrace.h"
#include "library/LibraryNaturalKey.h"
#include "library/VLXPlaylistManager.h"

#include <algorithm>
#include <iostream>
#include <unordered_map>

namespace
{
int wholeNumber (const juce::String& text)
{
    return text.getIntValue();
}

// The folder picture of a track: the first match of "*cover.jpg", "*folder.jpg", "*front.jpg",
// "*.jpg" in the track's folder, letter case ignored (Cover.JPG counts).
juce::String findFolderPicture (const juce::String& path)
{
    const auto slash = path.lastIndexOfChar ('/');
    if (slash <= 0 || juce::URL::isProbablyAWebsiteURL (path))
        return {};
    const juce::File folder (path.substring (0, slash));
    if (! folder.isDirectory())
        return {};
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();
    static const char* const endings[] = { "cover.jpg", "folder.jpg", "front.jpg", ".jpg" };
    for (const char* ending : endings)
        for (const auto& file : files)
            if (file.getFileName().toLowerCase().endsWith (ending))
            {
                if (std::strcmp (ending, ".jpg") != 0)
                    debugTrace ("Use %s Artwork in folder: %s",
                                juce::String (ending).upToFirstOccurrenceOf (".", false, false).toRawUTF8(),
                                file.getFullPathName().toRawUTF8());
                return file.getFullPathName();
            }
    return {};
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
                    auto paths = m_artworkStore->findArtwork (1, track->Title, track->Artist, track->Album);
                    // An existing record is rewritten from these bytes, as a new one is made.
                    paths = m_artworkStore->addEmbeddedArtwork (bytes, 1, track->Title, track->Artist, track->Album);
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
            const auto picture = findFolderPicture (track->File);
            if (picture.isNotEmpty())
            {
                debugTrace ("Use Artwork in folder: %s", picture.toRawUTF8());
                track->m_localImageFile = picture;
                track->m_localThumbImageFile = picture;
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

template <typename T, typename Key> bool isSortedNaturally (const std::vector<T>& items, Key&& key)
{
    for (size_t i = 1; i < items.size(); ++i)
        if (naturalGreater (key (items[i - 1]), key (items[i])))
            return false;
    return true;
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

// The artists of "Local Artists" by exact name and by natural key, first in order for each.
struct ArtistIndex
{
    explicit ArtistIndex (const VLXPlaylistCollection& artists) { rebuild (artists); }
    void rebuild (const VLXPlaylistCollection& artists)
    {
        exact.clear();
        natural.clear();
        position.clear();
        for (size_t i = 0; i < artists.m_collections.size(); ++i)
        {
            auto* node = artists.m_collections[i];
            exact.emplace (node->Name, node);
            natural.emplace (naturalKey (node->Name), node);
            position[node] = i;
        }
    }
    VLXPlaylistCollection* byExact (const juce::String& name) const
    {
        auto it = exact.find (name);
        return it != exact.end() ? it->second : nullptr;
    }
    VLXPlaylistCollection* byNatural (const juce::String& name) const
    {
        auto it = natural.find (naturalKey (name));
        return it != natural.end() ? it->second : nullptr;
    }
    size_t positionOf (VLXPlaylistCollection* node) const
    {
        auto it = position.find (node);
        return it != position.end() ? it->second : SIZE_MAX;
    }
    struct Hash
    {
        size_t operator() (const juce::String& s) const { return (size_t) s.hashCode64(); }
    };
    std::unordered_map<juce::String, VLXPlaylistCollection*, Hash> exact, natural; // emplace keeps the first
    std::unordered_map<VLXPlaylistCollection*, size_t> position;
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
    return m_cancel.load() && m_iTunesImportThread == nullptr && ! m_addingFiles.load() && m_busy.load();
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
    // Whatever was searched is stale from here on.
    dropLocalSearchResults();

    VLXPlaylistCollection* variousArtists = nullptr;
    ArtistIndex index (*artists);
    auto titleOf = [] (const CTrackPtr& t) -> const juce::String& { return t->Title; };
    const bool tracksSorted = isSortedNaturally (localTracks->m_tracks, titleOf);
    bool artistsSorted = isSortedNaturally (artists->m_collections, [] (VLXPlaylistCollection* c) { return c->Name; });

    auto& in = input->m_tracks;
    for (size_t i = 0; i < in.size(); ++i)
    {
        auto& t = *in[i];
        debugTrace ("Track %d : %s", (int) i, t.Album.toRawUTF8());
        if (fileCancelled())
            return nullptr;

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
        {
            auto first = std::lower_bound (lt.begin(), lt.end(), t.Title,
                                           [] (const CTrackPtr& item, const juce::String& n)
                                           { return item->Title.compareNatural (n, false) < 0; });
            auto last = first;
            while (last != lt.end() && naturalEquals ((*last)->Title, t.Title))
                ++last;
            lt.erase (std::remove_if (first, last, same), last);
        }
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
                    index.rebuild (*artists);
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
        }
        t.AlbumId = album->m_uuid.toString();

        bool inAlbum = false;
        for (auto& existing : album->m_tracks)
            if (sameTrack (*existing, t, false))
            {
                inAlbum = true;
                break;
            }
        if (! inAlbum)
        {
            album->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (&t)));
            album->m_numTracks += 1;
            album->m_duration += t.m_duration;
        }

        const auto at = insertionPoint (lt, t.Title, tracksSorted, titleOf);
        lt.insert (lt.begin() + (long) at, std::shared_ptr<CTrack> (CTrack::createCopy (&t)));
    }

    // "Local Albums": every album of every artist, once (a compilation once by name).
    std::unordered_multimap<juce::String, CTrackList*, ArtistIndex::Hash> present;
    for (auto* list : albums->m_trackLists)
        present.emplace (naturalKey (list->Name), list);
    const bool albumsSorted = isSortedNaturally (albums->m_trackLists, [] (CTrackList* l) { return l->Name; });
    for (auto* artist : artists->m_collections)
        for (auto* album : artist->m_trackLists)
        {
            if (fileCancelled())
                return nullptr;
            const auto key = naturalKey (album->Name);
            CTrackList* found = nullptr;
            auto range = present.equal_range (key);
            for (auto it = range.first; it != range.second && found == nullptr; ++it)
                if (album->m_isCompilation || it->second->Artist == album->Artist)
                    found = it->second;
            if (found != nullptr)
            {
                // A track added to a known album joins its copy here too.
                for (auto& track : album->m_tracks)
                {
                    bool held = false;
                    for (auto& existing : found->m_tracks)
                        if (existing->m_uuid == track->m_uuid || sameTrack (*existing, *track, false))
                        {
                            held = true;
                            break;
                        }
                    if (! held)
                    {
                        found->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
                        found->m_numTracks = found->getNumTracks();
                        found->m_duration += track->m_duration;
                    }
                }
                continue;
            }
            auto copy = std::make_unique<CTrackList>();
            copy->copyFrom (album, false, -1);
            auto& lists = albums->m_trackLists;
            const auto at = insertionPoint (lists, copy->Name, albumsSorted,
                                            [] (CTrackList* l) -> const juce::String& { return l->Name; });
            debugTrace ("Add Album to My Albums %s insert: %d", copy->Name.toRawUTF8(), (int) at);
            present.emplace (key, copy.get());
            lists.insert (lists.begin() + (long) at, copy.release());
        }

    // Tracks of a compilation link to their own performer's node where the library has one.
    std::unordered_map<juce::String, std::vector<VLXPlaylistCollection*>, ArtistIndex::Hash> byName;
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
                                track->ArtistId = candidate->m_uuid.toString();
                                break;
                            }

    m_libraryModified = 1;
    const auto now = nowStamp();
    setTracksETag (now);
    setArtistsETag (now);
    setAlbumsETag (now);
    return artists;
}
