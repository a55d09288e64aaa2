/*
 * Fetches one page of catalogue search hits and files them under the node the caller passes in.
 * Artists, albums, playlists and genres share one path, in which the node supplies the offset, the
 * reply is walked item by item, and the search kind decides what each hit becomes; tracks take a
 * shorter path that hands the whole reply to a parser. When the request brings no fresh page,
 * nothing is filed. The offset is only read here, apart from the step from -1 to 0, so asking for
 * a later page depends on the node's offset having been moved on beforehand.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalScannerShared.h"
#include "core/DebugTrace.h"
#include "library/VLXPlaylistCollection.h"

// The catalogue search: one page of hits for m_searchText appended to the search node.

using namespace tidalscanner;

namespace
{
// The offset a search page is asked at ("-1", not yet searched, is the first page); the node is the
// tree's, read and written under its lock.
template <typename Node> int searchOffset (Node& results)
{
    const ScopedFilingLock sl (results);
    if (results.m_scannerOffset == -1)
        results.m_scannerOffset = 0;
    return results.m_scannerOffset;
}
} // namespace

juce::String CVLXTrackScannerTidal::searchUrl (const char* path, int offset) const
{
    // The search text is a query value: "&", "=", "+", "%" and "#" in it must reach the server as text.
    return catalogueUrl (path, "query=" + tidalEscape (m_searchText), offset);
}

void CVLXTrackScannerTidal::searchTracks (CTrackList* results)
{
    // A null node counts as a failed scan and is caught before any request, because searchOffset
    // dereferences the node.
    if (results == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    Exchange reply;
    if (requestPage ({ searchUrl ("/v1/search/tracks", searchOffset (*results)) }, reply) != PageReply::fresh)
        return;
    // The parser's verdict becomes the scan result, and the change message goes out whether or not
    // parsing succeeded.
    m_lastScanOk = parseTrackList (reply.json, results);
    sendChangeMessage();
}

void CVLXTrackScannerTidal::searchArtists (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::artists);
}

void CVLXTrackScannerTidal::searchAlbums (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::albums);
}

void CVLXTrackScannerTidal::searchPlaylists (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::playlists);
}

void CVLXTrackScannerTidal::searchGenres (VLXPlaylistCollection* results)
{
    searchCollection (results, SearchKind::genres);
}

void CVLXTrackScannerTidal::searchCollection (VLXPlaylistCollection* results, SearchKind kind)
{
    if (results == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    // The lock is taken and released inside searchOffset, so it is not held through the exchange
    // that follows.
    const int offset = searchOffset (*results);
    const char* path = kind == SearchKind::artists     ? "/v1/search/artists"
                       : kind == SearchKind::albums    ? "/v1/search/albums"
                       : kind == SearchKind::playlists ? "/v1/search/playlists"
                                                       : "/v1/search/genres";
    Exchange reply;
    // An error reply (an expired session, say) is a failed search, not an empty one.
    if (requestPage ({ searchUrl (path, offset) }, reply) != PageReply::fresh)
        return;
    // Maps an image property to the size suffix for this kind of hit, with nullptr for a property
    // that is not artwork here. For example, "picture" gives "/320x214.jpg" for an artist but
    // nullptr for an album, and genres get nullptr for every key.
    const auto imageSuffix = [kind] (const juce::String& key) -> const char*
    {
        switch (kind)
        {
            case SearchKind::artists:
                return key == "image" || key == "cover" || key == "picture" ? "/320x214.jpg" : nullptr;
            case SearchKind::albums:
                return key == "cover" || key == "image" ? "/320x320.jpg" : nullptr;
            case SearchKind::playlists:
                return key == "image" ? "/320x214.jpg" : nullptr;
            case SearchKind::genres:
                break;
        }
        return nullptr;
    };
    // Files one hit. A hit lacking its identifier or its name, title or path matches none of the
    // branches and is skipped without failing the scan.
    const auto fileHit = [&] (const ItemFields* fields)
    {
        if (fields == nullptr)
            return;
        const auto& f = *fields;
        if (kind == SearchKind::artists && f.id.isNotEmpty() && f.name.isNotEmpty())
        {
            VLXPlaylistCollection* artist = nullptr;
            if (! findOrAddArtist (f.id, f.name, f.image, f.description, f.numberOfTracks, f.duration, results,
                                   &artist))
                m_lastScanOk = false;
        }
        else if (kind == SearchKind::albums && f.id.isNotEmpty() && f.title.isNotEmpty())
        {
            auto* list = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
            list->TidalAlbumId = f.id;
            list->Artist = f.artistName;
            list->m_tidalArtistId = f.artistId;
            appendList (results, list);
            linkListArtwork (list, m_linkArtwork);
        }
        else if (kind == SearchKind::playlists && f.uuid.isNotEmpty() && f.title.isNotEmpty())
        {
            if (f.emptyImage)
                debugTrace ("No artwork for %s", f.title.toRawUTF8());
            auto* list = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
            // The new list takes over the m_playlistId of the node it is filed under, while its
            // own identity on the server is kept in TidalPlaylistUuid.
            list->m_playlistId = results->m_playlistId;
            list->TidalPlaylistUuid = f.uuid;
            linkListArtwork (list, m_linkArtwork);
            appendList (results, list);
        }
        else if (kind == SearchKind::genres && f.uuid.isNotEmpty() && f.path.isNotEmpty())
        {
            if (! addGenrePlaylists (f.path, f.name, {}, f.description, f.numberOfTracks, f.duration, results, nullptr))
                m_lastScanOk = false;
        }
        // For the other kinds the message follows each hit, even a skipped one, so listeners can
        // show results while the page is still being filed.
        if (kind != SearchKind::genres)
            sendChangeMessage();
    };
    fileItemPage (
        reply.json, *results, [results] { results->m_tidalETag1.clear(); }, imageSuffix, fileHit);
}
