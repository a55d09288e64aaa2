// Library item JSON, artwork objects and the library status section.

#include "ArtworkFile.h"
#include "Functions.h"
#include "LibraryItemFields.h"
#include "VeloraRestService.h"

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

} // namespace

value VeloraRestService::getArtwork (std::string path, std::string artworkId)
{
    return getArtwork (path, artworkId, pictureClient());
}

value VeloraRestService::getArtwork (const std::string& path, const std::string& artworkId, const std::string& client)
{
    std::shared_ptr<const PictureText> carried;
    value v = artworkCarrying (path, artworkId, client, carried);
    if (carried != nullptr)
        v[U ("imagedata")] = value::string (std::string (carried->view()));
    return v;
}

value VeloraRestService::artworkCarrying (const std::string& path, const std::string& artworkId,
                                          const std::string& client, std::shared_ptr<const PictureText>& carried)
{
    carried.reset();
    value v;
    v[U ("id")] = text (artworkId);
    if (path.empty())
        return v;

    // A name that is on disk is a cover file: it goes out only when it is a picture that may be
    // read (ArtworkFile.h), at most kMaxAnswerPictureBytes (a JPEG above it made smaller within
    // the decode budget), else the object keeps its id alone. Only a name that is nowhere on disk
    // may be a web address.
    ArtworkFileVersion version;
    if (! artworkFileVersion (path, version))
    {
        if (! namesSomethingOnDisk (path))
            addArtworkAddress (v, path);
        return v;
    }
    // Made once per version of the file, by one request while the others that ask wait for it;
    // when too many requests wait for pictures already, this one names it only.
    const PictureStore::Picture picture = m_pictures.answer (path, version);
    if (picture.outcome != PictureStore::Picture::Outcome::sent)
        return v;
    if (m_pictures.holds (client, picture.hash))
        v[U ("sha1")] = text (picture.hash);
    else
        carried = picture.text;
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
    // by the hash of what was sent, when the client of this request holds that picture and the
    // file is still the version that was sent.
    const std::string client = pictureClient();
    std::string hash;
    ArtworkFileVersion sent, version;
    if (client.empty() || ! m_pictures.sentHash (path, hash, sent) || ! m_pictures.holds (client, hash) ||
        ! artworkFileVersion (path, version) || ! (version == sent))
        return v;
    v[U ("sha1")] = text (hash);
    return v;
}

std::string VeloraRestService::pictureClient() const
{
    std::string client;
    return RequestAnswers::currentRemote (*this, client) ? client : std::string();
}

void VeloraRestService::setArtworkCache (const std::string& client, const std::vector<std::string>& hashes)
{
    m_pictures.setHeld (client, hashes);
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
