// Orders of the items the bridge answers with: albums and artists by name, tracks by set.

#include "VeloraRemoteManager.h"
#include "library/LibraryNaturalKey.h"

#include <algorithm>

namespace
{
/** A stable sort by one ordinal comparison; reverse turns it around (equal keys keep their order
    either way). */
template <typename Item, typename Compare> void sortByKey (std::vector<Item>& items, bool reverse, Compare compare)
{
    std::stable_sort (items.begin(), items.end(),
                      [&] (const Item& a, const Item& b)
                      {
                          const int c = compare (a, b);
                          // Both tests are strict, so equal keys give false in either direction,
                          // as std::stable_sort requires. Swapping in the negation of c < 0 for
                          // reverse would break that and lose the order of ties.
                          return reverse ? c > 0 : c < 0;
                      });
}

// The album name decides only between equal artists. Reverse flips the combined result, so (A, X),
// (A, Y), (B, X) becomes (B, X), (A, Y), (A, X).
int compareArtistThenName (const VeloraRemoteManager::AlbumItemKeys& a, const VeloraRemoteManager::AlbumItemKeys& b)
{
    if (const int c = naturalCompare (a.artistName, b.artistName); c != 0)
        return c;
    return naturalCompare (a.albumName, b.albumName);
}
} // namespace

void VeloraRemoteManager::sortTracksBySetIndex (CTrackList* list, bool reverse)
{
    if (list == nullptr)
        return;
    sortByKey (list->m_tracks, reverse,
               [] (const CTrackPtr& a, const CTrackPtr& b) {
                   // Comparing instead of subtracting keeps far-apart indexes from overflowing the
                   // result. Both entries are dereferenced, so the list must hold no null track.
                   return a->SetIndex < b->SetIndex ? -1 : a->SetIndex > b->SetIndex ? 1 : 0;
               });
}

void VeloraRemoteManager::sortAlbumItemsByArtistThenName (std::vector<AlbumItemKeys>& albums, bool reverse)
{
    // A list longer than the limit keeps its incoming order, reverse included, and the caller is
    // not told.
    if (albums.size() <= kMaxSortedItems)
        sortByKey (albums, reverse, compareArtistThenName);
}

// Albums of one artist stay in their incoming order, even when reversed, because the name is not
// compared.
void VeloraRemoteManager::sortAlbumItemsByArtist (std::vector<AlbumItemKeys>& albums, bool reverse)
{
    if (albums.size() <= kMaxSortedItems)
        sortByKey (albums, reverse,
                   [] (const AlbumItemKeys& a, const AlbumItemKeys& b)
                   { return naturalCompare (a.artistName, b.artistName); });
}

void VeloraRemoteManager::sortAlbumItemsByName (std::vector<AlbumItemKeys>& albums, bool reverse)
{
    sortByKey (albums, reverse,
               [] (const AlbumItemKeys& a, const AlbumItemKeys& b)
               { return naturalCompare (a.albumName, b.albumName); });
}

void VeloraRemoteManager::sortArtistItemsByName (std::vector<RemoteArtistNode>& artists, bool reverse)
{
    // Exactly kMaxSortedItems artists are still sorted; one more leaves the list untouched.
    if (artists.size() <= kMaxSortedItems)
        sortByKey (artists, reverse,
                   [] (const RemoteArtistNode& a, const RemoteArtistNode& b)
                   { return naturalCompare (a.name, b.name); });
}
