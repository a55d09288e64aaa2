// Library item JSON, artwork objects and the library status section.

#include "ArtworkFile.h"
#include "Functions.h"
#include "LibraryItemFields.h"
#include "VeloraRestService.h"
#include "sha1.h"

#include <sys/stat.h>

using utility::conversions::to_string_t;
using web::json::value;

namespace
{
value text (const std::string& s)
{
    return value::string (to_string_t (s));
}

value flag (bool b)
{
    return value::string (U (b ? "1" : "0"));
}

bool namesSomethingOnDisk (const std::string& path)
{
    struct stat info;
    return ::lstat (path.c_str(), &info) == 0;
}

// Makes an item's JSON value from its members (LibraryItemFields.h).
class ValueSink
{
public:
    explicit ValueSink (VeloraRestService& service) : m_service (service) {}
    void text (const char* name, const std::string& s) { m_value[U (name)] = value::string (to_string_t (s)); }
    void number (const char* name, int n) { m_value[U (name)] = value::number (n); }
    void flag (const char* name, bool b) { m_value[U (name)] = ::flag (b); }
    void artwork (const char* name, const std::string& path, const std::string& id)
    {
        m_value[U (name)] = m_service.nameArtwork (path, id);
    }
    void list (const char* name, const std::vector<Track*>& items) { m_value[U (name)] = m_service.getTracks (items); }
    void list (const char* name, const std::vector<Album*>& items) { m_value[U (name)] = m_service.getAlbums (items); }
    value take() { return std::move (m_value); }

private:
    VeloraRestService& m_service;
    value m_value;
};

template <class Impl> value itemValue (VeloraRestService& service, const Impl& item)
{
    ValueSink sink (service);
    describeItem (item, sink);
    return sink.take();
}

// The array of the items of one kind made by build; null items and items made outside the SDK
// are skipped.
template <class Item, class Build> value buildList (const std::vector<Item*>& items, Build build)
{
    std::vector<value> objects;
    objects.reserve (items.size());
    forEachLibraryItem (items, [&] (auto& item) { objects.push_back (build (item)); });
    return value::array (std::move (objects));
}

template <class Item> value itemArray (VeloraRestService& service, const std::vector<Item*>& items)
{
    return buildList (items, [&service] (const auto& item) { return itemValue (service, item); });
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Item objects: their members are listed once, in LibraryItemFields.h.

value VeloraRestService::getTrack (TrackImpl* t)
{
    return itemValue (*this, *t);
}

value VeloraRestService::getAlbum (AlbumImpl* a)
{
    return itemValue (*this, *a);
}

value VeloraRestService::getArtist (ArtistImpl* a)
{
    return itemValue (*this, *a);
}

value VeloraRestService::getGenre (GenreImpl* g)
{
    value v;
    v[U ("id")] = text (g->getID());
    v[U ("name")] = text (g->getGenreName());
    v[U ("info")] = text (g->getInfo());
    v[U ("source")] = value::number (static_cast<int> (g->getSource()));
    v[U ("libraryLocation")] = text (g->getLibraryLocation());
    v[U ("artwork")] = text (g->getArtworkPath());
    v[U ("artworkdata")] = nameArtwork (g->getArtworkPath(), g->getArtworkID());
    v[U ("albums")] = getAlbums (g->getAlbums());
    v[U ("playlists")] = getPlaylists (g->getPlaylists());
    return v;
}

value VeloraRestService::getPlaylist (PlaylistImpl* p)
{
    return itemValue (*this, *p);
}

value VeloraRestService::getTracks (std::vector<Track*> tracks)
{
    return itemArray (*this, tracks);
}

value VeloraRestService::getAlbums (std::vector<Album*> albums)
{
    return itemArray (*this, albums);
}

value VeloraRestService::getArtists (std::vector<Artist*> artists)
{
    return itemArray (*this, artists);
}

value VeloraRestService::getPlaylists (std::vector<Playlist*> playlists)
{
    return itemArray (*this, playlists);
}

// ---------------------------------------------------------------------------------------------
// Artwork

namespace
{
// A cover named by a web address goes out as that address with the scheme "https". Text that is
// not a valid URI leaves the object with its id alone.
void addArtworkAddress (value& v, const std::string& path)
{
    const utility::string_t uriText = to_string_t (path);
    if (! web::uri::validate (uriText))
        return;
    try
    {
        web::uri_builder builder{ web::uri (uriText) };
        if (builder.is_valid())
        {
            builder.set_scheme (U ("https"));
            v[U ("url")] = value::string (builder.to_string());
        }
    }
    catch (const std::exception&)
    {
        // An address the URI classes refuse is simply not sent.
    }
}

std::string sha1Of (const std::string& data)
{
    unsigned char digest[20];
    char hex[41];
    sha1::calc (data.data(), static_cast<int> (data.size()), digest);
    return sha1::toHexString (digest, hex);
}

// Pictures whose text is kept for the next answer about the same item (the few asked for last).
constexpr std::size_t kSentPicturesWithText = 4;
// Hashes kept, one per cover file sent: far more than the covers of a large library's views.
constexpr std::size_t kSentPicturesKept = 4096;
} // namespace

value VeloraRestService::getArtwork (std::string path, std::string artworkId)
{
    value v;
    v[U ("id")] = text (artworkId);
    if (path.empty())
        return v;

    // A name that is on disk is a cover file: it goes out only when it is a picture that may be
    // read (ArtworkFile.h), at most kMaxAnswerPictureBytes (a JPEG above it made smaller), else
    // the object keeps its id alone. Only a name that is nowhere on disk may be a web address.
    ArtworkFileVersion version;
    if (! artworkFileVersion (path, version))
    {
        if (! namesSomethingOnDisk (path))
            addArtworkAddress (v, path);
        return v;
    }
    std::shared_ptr<const std::string> base64;
    std::string hash;
    {
        std::lock_guard<std::mutex> lock (m_sentPicturesMutex);
        auto kept = m_sentPictures.find (path);
        if (kept != m_sentPictures.end() && kept->second.version == version && kept->second.base64 != nullptr)
        {
            kept->second.used = ++m_sentPicturesUse;
            base64 = kept->second.base64;
            hash = kept->second.sha1;
        }
    }
    if (base64 == nullptr)
    {
        std::vector<unsigned char> bytes;
        if (readAnswerPicture (path, bytes) != ArtworkFileProblem::none)
            return v;
        base64 = std::make_shared<const std::string> (
            utility::conversions::to_utf8string (utility::conversions::to_base64 (bytes)));
        hash = sha1Of (*base64);
        rememberSentPicture (path, version, hash, base64);
    }
    if (holdsPicture (hash, path))
        v[U ("sha1")] = text (hash);
    else
        v[U ("imagedata")] = text (*base64);
    return v;
}

value VeloraRestService::nameArtwork (std::string path, std::string artworkId)
{
    value v;
    v[U ("id")] = text (artworkId);
    if (path.empty())
        return v;
    // A name that is not rooted may be a web address; a rooted one names a file of this machine,
    // which an item names by its id alone (never as an address of the web).
    if (path.front() != '/')
    {
        if (! namesSomethingOnDisk (path))
            addArtworkAddress (v, path);
        return v;
    }
    // The picture is not read, nor even looked at unless an answer sent it: then the item names it
    // by the hash of what was sent, when the client holds that picture and the file is still the
    // version that was sent.
    std::string hash;
    {
        std::lock_guard<std::mutex> lock (m_sentPicturesMutex);
        auto kept = m_sentPictures.find (path);
        if (kept == m_sentPictures.end())
            return v;
        hash = kept->second.sha1;
    }
    ArtworkFileVersion version;
    if (! holdsPicture (hash, path) || ! artworkFileVersion (path, version))
        return v;
    {
        std::lock_guard<std::mutex> lock (m_sentPicturesMutex);
        auto kept = m_sentPictures.find (path);
        if (kept == m_sentPictures.end() || ! (kept->second.version == version) || kept->second.sha1 != hash)
            return v;
    }
    v[U ("sha1")] = text (hash);
    return v;
}

void VeloraRestService::rememberSentPicture (const std::string& path, const ArtworkFileVersion& version,
                                             const std::string& hash, std::shared_ptr<const std::string> base64)
{
    std::lock_guard<std::mutex> lock (m_sentPicturesMutex);
    if (m_sentPictures.size() >= kSentPicturesKept && m_sentPictures.count (path) == 0)
        m_sentPictures.clear();
    auto& kept = m_sentPictures[path];
    kept = { version, hash, std::move (base64), ++m_sentPicturesUse };
    // Only the last few pictures keep their text; the others keep their hash alone.
    std::size_t withText = 0;
    for (const auto& entry : m_sentPictures)
        withText += entry.second.base64 != nullptr ? 1 : 0;
    while (withText > kSentPicturesWithText)
    {
        auto oldest = m_sentPictures.end();
        for (auto it = m_sentPictures.begin(); it != m_sentPictures.end(); ++it)
            if (it->second.base64 != nullptr &&
                (oldest == m_sentPictures.end() || it->second.used < oldest->second.used))
                oldest = it;
        oldest->second.base64.reset();
        --withText;
    }
}

bool VeloraRestService::containedInMap (const std::string& data, const std::string& path, std::string& hash)
{
    const std::string digest = sha1Of (data);
    if (! holdsPicture (digest, path))
        return false;
    hash = digest;
    return true;
}

bool VeloraRestService::holdsPicture (const std::string& hash, const std::string& path)
{
    std::lock_guard<std::mutex> lock (m_artworkCacheMutex);
    auto it = m_artworkCache.find (hash);
    if (it == m_artworkCache.end())
        return false;
    it->second = path;
    return true;
}

void VeloraRestService::setArtworkCache (const std::vector<std::string>& hashes)
{
    std::lock_guard<std::mutex> lock (m_artworkCacheMutex);
    m_artworkCache.clear();
    for (const std::string& h : hashes)
        m_artworkCache.emplace (h, std::string());
}

// ---------------------------------------------------------------------------------------------
// The library section

void VeloraRestService::setTrackInfo (Track* track)
{
    auto* impl = dynamic_cast<TrackImpl*> (track);
    if (impl == nullptr)
        return;
    setSectionMember (m_librarySection, "track", getTrack (impl));
}

void VeloraRestService::setTrackList (std::vector<Track*> tracks, int)
{
    setSectionMember (m_librarySection, "tracks", getTracks (std::move (tracks)));
}

void VeloraRestService::setPlaynextList (std::vector<Track*> tracks)
{
    setSectionMember (m_librarySection, "playnext", getTracks (std::move (tracks)));
}

void VeloraRestService::setAlbumList (std::vector<Album*> albums, int)
{
    setSectionMember (m_librarySection, "albums", getAlbums (std::move (albums)));
}

void VeloraRestService::setArtistList (std::vector<Artist*> artists, int)
{
    setSectionMember (m_librarySection, "artists", getArtists (std::move (artists)));
}

void VeloraRestService::setGenreList (std::vector<Genre*> genres)
{
    setSectionMember (m_librarySection, "genres", buildList (genres, [this] (GenreImpl& g) { return getGenre (&g); }));
}

void VeloraRestService::setPlaylistList (std::vector<Playlist*> playlists)
{
    setSectionMember (m_librarySection, "playlists", getPlaylists (std::move (playlists)));
}

void VeloraRestService::setMoodList (std::vector<Mood*> moods)
{
    const value list = buildList (moods,
                                  [this] (MoodImpl& m)
                                  {
                                      value v;
                                      v[U ("id")] = text (m.getID());
                                      v[U ("name")] = text (m.getMoodName());
                                      v[U ("artwork")] = text (m.getArtworkPath());
                                      v[U ("artworkdata")] = nameArtwork (m.getArtworkPath(), m.getArtworkID());
                                      return v;
                                  });
    setSectionMember (m_librarySection, "moods", list);
}

void VeloraRestService::setGenre (Genre* genre)
{
    auto* impl = dynamic_cast<GenreImpl*> (genre);
    if (impl == nullptr)
        return;
    setSectionMember (m_librarySection, "genre", getGenre (impl));
}

void VeloraRestService::setPlaylist (Playlist* playlist)
{
    auto* impl = dynamic_cast<PlaylistImpl*> (playlist);
    if (impl == nullptr)
        return;
    setSectionMember (m_librarySection, "playlist", getPlaylist (impl));
}

void VeloraRestService::setAlbum (Album* album)
{
    auto* impl = dynamic_cast<AlbumImpl*> (album);
    if (impl == nullptr)
        return;
    setSectionMember (m_librarySection, "album", getAlbum (impl));
}

void VeloraRestService::setArtist (Artist* artist)
{
    auto* impl = dynamic_cast<ArtistImpl*> (artist);
    if (impl == nullptr)
        return;
    setSectionMember (m_librarySection, "artist", getArtist (impl));
}

void VeloraRestService::setSearchResults (std::vector<Artist*> artists, std::vector<Album*> albums,
                                          std::vector<Track*> tracks, std::vector<Playlist*> playlists,
                                          const char* searchTerm)
{
    value albumArray = getAlbums (std::move (albums));
    value artistArray = getArtists (std::move (artists));
    value playlistArray = getPlaylists (std::move (playlists));
    value trackArray = getTracks (std::move (tracks));
    value search;
    search[U ("albums")] = albumArray;
    search[U ("artists")] = artistArray;
    search[U ("playlists")] = playlistArray;
    search[U ("tracks")] = trackArray;
    search[U ("search")] = value::string (to_string_t (searchTerm));
    setSectionMember (m_librarySection, "search", std::move (search));
}

void VeloraRestService::setArtworkData (const char* location, const char* artworkId)
{
    // Null texts are taken as empty rather than crashing the host.
    const std::string id = artworkId != nullptr ? artworkId : "";
    const std::string path = location != nullptr ? location : "";
    setSectionMember (m_librarySection, "artworkdata", getArtwork (path, id));
}
