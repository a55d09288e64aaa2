// Answers: what the host stores from inside a listener call for the request handler to reply
// with (in the request's own answer context), or from outside any request for the requests whose
// call stores none. None of these wakes the status poll.

#include "Functions.h"
#include "JsonText.h"
#include "LibraryItemFields.h"
#include "VeloraRestService.h"

using utility::conversions::to_string_t;
using web::json::value;

namespace
{
// Writes an item's members as text (LibraryItemFields.h) for the local-library page, where every
// artwork object is null.
class PageItemText
{
public:
    // m_object and m_out refer to the same string: members go in through the first, nested arrays
    // through the second. Text therefore lands in call order, and the string must outlive this
    // object.
    explicit PageItemText (std::string& out) : m_object (out), m_out (out) {}
    void text (const char* name, const std::string& s) { m_object.string (name, s); }
    void number (const char* name, int n) { m_object.number (name, n); }
    // A flag goes out as the quoted text "1" or "0", not as a JSON boolean or number.
    void flag (const char* name, bool b) { m_object.member (name) += b ? "\"1\"" : "\"0\""; }
    void artwork (const char* name, const std::string&, const std::string&) { m_object.null (name); }
    template <class Item> void list (const char* name, const std::vector<Item*>& items)
    {
        // Opens the member on the shared string first, so that the array that writeArray appends
        // next becomes its value. The result of member is not needed here because m_out is that
        // same string.
        m_object.member (name);
        writeArray (m_out, items);
    }

    // Static because localLibraryPageText calls it for the page's own array with no item open,
    // while list calls it for an array nested in an item. An empty vector gives "[]".
    template <class Item> static void writeArray (std::string& out, const std::vector<Item*>& items)
    {
        out += '[';
        bool first = true;
        forEachLibraryItem (items,
                            [&] (const auto& item)
                            {
                                // The comma depends on whether an item was written before, not on
                                // an index, so two visited items give one comma between them and
                                // none at either end.
                                if (! first)
                                    out += ',';
                                first = false;
                                // Each item gets a sink of its own, which is destroyed when the
                                // lambda returns. Whatever its ObjectText appends at its end is
                                // thus in place before the next comma or the closing bracket.
                                PageItemText sink (out);
                                describeItem (item, sink);
                            });
        out += ']';
    }

private:
    jsontext::ObjectText m_object;
    std::string& m_out;
};

// Builds the whole page in one string. itemCount and totalCount are the caller's numbers and are
// written as given, not checked against items.size().
template <class Item>
std::string localLibraryPageText (const std::vector<Item*>& items, const char* etag, int itemCount, int totalCount)
{
    std::string text;
    // An estimate that saves regrowing the string: 100 items reserve 512 * 100 + 128 = 51328
    // bytes. A longer page still fits, as the string grows when needed.
    text.reserve (512 * items.size() + 128);
    {
        // The enclosing block ends the life of page before text is returned, so what its
        // destructor appends is part of the result. Returning from inside the block would lose
        // that order.
        jsontext::ObjectText page (text);
        page.null ("artworkdata");
        page.string ("etag", itemText (etag));
        page.number ("itemCount", itemCount);
        page.number ("totalCount", totalCount);
        page.member ("tracks"); // the key is "tracks" for every item kind
        PageItemText::writeArray (text, items);
    }
    return text;
}
} // namespace

// Shared path of the setters that take JSON text. setterName serves the log lines alone, and lock
// is passed on to storeAnswer rather than taken here, so parsing a long text does not hold up
// readers of the answer.
void VeloraRestService::storeParsedAnswer (const char* setterName, const char* json, value& member, std::mutex& lock)
{
    // The host must never see an exception from a setter: a text that is not JSON is reported on
    // the log and the previous answer stays. The text itself is not logged: answers may carry
    // account data.
    if (json == nullptr)
    {
        // This exit must come before the conversion below, since a string cannot be built from a
        // null pointer. The JSON text "null" is a different case: it parses, and the null value is
        // stored.
        log_str (std::string (setterName) + ": no answer text given; the previous answer is kept");
        return;
    }
    value parsed;
    try
    {
        // Parses into a local, so a text that fails halfway has not touched member.
        parsed = value::parse (to_string_t (json));
    }
    catch (const std::exception& e)
    {
        log_str (std::string (setterName) + ": the answer is not valid JSON (" + e.what() +
                 "); the previous answer is kept");
        return;
    }
    storeAnswer (member, std::move (parsed), lock);
}

// The object is built new with the token as its one field, so names from an earlier
// setGetLoginResponse are not merged into it, although both setters store to m_loginAnswer.
void VeloraRestService::setLoginResponse (const char* userToken)
{
    value answer = value::object();
    answer[U ("userToken")] = value::string (to_string_t (userToken));
    storeAnswer (m_loginAnswer, std::move (answer), m_responseMutex);
}

// The stored object holds both passwords. handleLogin and handleGetLogin remove them through
// withoutPasswords, which knows the keys "password" and "tidalPassword" by name, so renaming a key
// here needs the same change there.
void VeloraRestService::setGetLoginResponse (const char* username, const char* password, const char* userToken,
                                             const char* tidalUsername, const char* tidalPassword, const char* service)
{
    value answer = value::object();
    answer[U ("username")] = value::string (to_string_t (username));
    answer[U ("password")] = value::string (to_string_t (password));
    answer[U ("userToken")] = value::string (to_string_t (userToken));
    answer[U ("tidalUsername")] = value::string (to_string_t (tidalUsername));
    answer[U ("tidalPassword")] = value::string (to_string_t (tidalPassword));
    answer[U ("service")] = value::string (to_string_t (service));
    storeAnswer (m_loginAnswer, std::move (answer), m_responseMutex);
}

// Kept as unparsed text: handleGetUserStash parses it on reading and sends no body if that fails.
// Unlike in storeParsedAnswer, a null pointer here replaces the earlier stash with an empty text.
void VeloraRestService::setGetUserStashResponse (const char* json)
{
    std::string text = json != nullptr ? json : "";
    // Inside a request the text goes to that request's own answers, with the address of
    // m_stashText as its key, and the shared member stays unchanged. Only a call outside a request
    // reaches the lock below.
    if (auto* own = RequestAnswers::of (*this))
    {
        own->storeText (&m_stashText, std::move (text));
        return;
    }
    std::lock_guard<std::mutex> lock (m_responseMutex);
    m_stashText = std::move (text);
}

void VeloraRestService::setGetItemsForSkuIdResponse (const char* json)
{
    storeParsedAnswer ("setGetItemsForSkuIdResponse", json, m_itemsForSkuAnswer, m_responseMutex);
}

void VeloraRestService::setGetDownloadStatusResponse (const char* json)
{
    storeParsedAnswer ("setGetDownloadStatusResponse", json, m_downloadStatusAnswer, m_responseMutex);
}

// The local-library page is written as text directly (no JSON values are built for it); its
// artwork objects are never sent (the member is null in every item), so no artwork is read. It is
// stored by storeLocalLibraryText (VeloraRestService.cpp, with the request's own copy).

void VeloraRestService::setGetLocalLibraryTracks (std::vector<Track*> tracks, const char* etag, int itemCount,
                                                  int totalCount)
{
    // The page is complete before it is handed over for storing. The element type of the vector
    // selects the template instance, here and in the three setters below.
    storeLocalLibraryText (localLibraryPageText (tracks, etag, itemCount, totalCount));
}

void VeloraRestService::setGetLocalLibraryAlbums (std::vector<Album*> albums, const char* etag, int itemCount,
                                                  int totalCount)
{
    storeLocalLibraryText (localLibraryPageText (albums, etag, itemCount, totalCount));
}

void VeloraRestService::setGetLocalLibraryArtists (std::vector<Artist*> artists, const char* etag, int itemCount,
                                                   int totalCount)
{
    storeLocalLibraryText (localLibraryPageText (artists, etag, itemCount, totalCount));
}

void VeloraRestService::setGetLocalLibraryPlaylists (std::vector<Playlist*> playlists, const char* etag, int itemCount,
                                                     int totalCount)
{
    storeLocalLibraryText (localLibraryPageText (playlists, etag, itemCount, totalCount));
}

// handleSetDevice replies from m_devicesAnswer too, so the host can use this setter to answer a
// device change as well as a read.
void VeloraRestService::setGetDevicesResponse (const char* json)
{
    storeParsedAnswer ("setGetDevicesResponse", json, m_devicesAnswer, m_responseMutex);
}

// Shares m_optionsAnswer with setGetAppConfigResponse. Outside a request, the later of the two
// stores is what both the options and the app config routes fall back to.
void VeloraRestService::setGetOptionsResponse (const char* json)
{
    storeParsedAnswer ("setGetOptionsResponse", json, m_optionsAnswer, m_responseMutex);
}

// This answer also serves handleAddToLibrary and handleSelectLocalDownloadLocation, not just the
// route that reads the location.
void VeloraRestService::setGetLocalDownloadLocationResponse (const char* json)
{
    storeParsedAnswer ("setGetLocalDownloadLocationResponse", json, m_downloadLocationAnswer, m_responseMutex);
}

void VeloraRestService::setGetArtworkLocationResponse (const char* json)
{
    storeParsedAnswer ("setGetArtworkLocationResponse", json, m_artworkLocationAnswer, m_responseMutex);
}

void VeloraRestService::setGetPlayStateResponse (const char* json)
{
    storeParsedAnswer ("setGetPlayStateResponse", json, m_playStateAnswer, m_responseMutex);
}

void VeloraRestService::setGetAvailableYearsForArtistResponse (const char* json)
{
    storeParsedAnswer ("setGetAvailableYearsForArtistResponse", json, m_yearsAnswer, m_responseMutex);
}

void VeloraRestService::setGetNowPlayingResponse (std::vector<Track*> tracks)
{
    // The JSON array is built before storeAnswer is given the mutex, so describing a long list
    // does not block other answers.
    value array = getTracks (std::move (tracks));
    storeAnswer (m_nowPlayingAnswer, std::move (array), m_responseMutex);
}

// An artist's answer may be a list of albums or, through the overload below, of artists; both go
// to m_artistAnswer, so the later store replaces the earlier. The unnamed int is ignored.
void VeloraRestService::setGetArtistResponse (std::vector<Album*> albums, int)
{
    value array = getAlbums (std::move (albums));
    storeAnswer (m_artistAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setGetArtistResponse (std::vector<Artist*> artists, int)
{
    value array = getArtists (std::move (artists));
    storeAnswer (m_artistAnswer, std::move (array), m_responseMutex);
}

// Read by handleGetAlbumInfo. handleGetAlbum does not use this answer: it replies with the library
// section written during its call.
void VeloraRestService::setGetAlbumResponse (std::vector<Album*> albums, int)
{
    value array = getAlbums (std::move (albums));
    storeAnswer (m_albumAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setGetPlaylistResponse (std::vector<Playlist*> playlists, int)
{
    value array = getPlaylists (std::move (playlists));
    storeAnswer (m_playlistAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setScanProgressResponse (float percentComplete, const char* message)
{
    value answer = value::object();
    // Widening float to double keeps the value exactly: 12.5 stays 12.5, but 0.1f shows its float
    // rounding, about 0.100000001.
    answer[U ("percentComplete")] = value::number (static_cast<double> (percentComplete));
    answer[U ("message")] = value::string (to_string_t (message));
    storeAnswer (m_scanProgressAnswer, std::move (answer), m_responseMutex);
}

void VeloraRestService::setGetHistoryResponse (const char* json)
{
    storeParsedAnswer ("setGetHistoryResponse", json, m_historyAnswer, m_responseMutex);
}

// Stores to the same member as setGetPlaylistResponse, from which both handleCreatePlaylist and
// handleGetPlaylistInfo reply.
void VeloraRestService::setCreatePlaylistResponse (std::vector<Playlist*> playlists)
{
    value array = getPlaylists (std::move (playlists));
    storeAnswer (m_playlistAnswer, std::move (array), m_responseMutex);
}

// The four search overloads share m_searchAnswer, so one search replies with one kind of item. The
// search handler resets the answer before it calls the listener, so a call that stores nothing
// does not repeat an earlier result.
void VeloraRestService::setSearchResponse (std::vector<Album*> albums)
{
    value array = getAlbums (std::move (albums));
    storeAnswer (m_searchAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setSearchResponse (std::vector<Artist*> artists)
{
    value array = getArtists (std::move (artists));
    storeAnswer (m_searchAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setSearchResponse (std::vector<Playlist*> playlists)
{
    value array = getPlaylists (std::move (playlists));
    storeAnswer (m_searchAnswer, std::move (array), m_responseMutex);
}

void VeloraRestService::setSearchResponse (std::vector<Track*> tracks)
{
    value array = getTracks (std::move (tracks));
    storeAnswer (m_searchAnswer, std::move (array), m_responseMutex);
}

// The heartbeat answer has a mutex of its own, unlike the other answers set here. Code that
// touches m_heartbeatAnswer must take m_heartbeatMutex, not m_responseMutex.
void VeloraRestService::setGetHeartbeatResponse (const char* json)
{
    storeParsedAnswer ("setGetHeartbeatResponse", json, m_heartbeatAnswer, m_heartbeatMutex);
}

void VeloraRestService::setGetAppConfigResponse (const char* json)
{
    storeParsedAnswer ("setGetAppConfigResponse", json, m_optionsAnswer, m_responseMutex);
}

// The module preset answers are kept under m_responseMutex like every other answer, so that a
// store never overlaps the reset after a status reply.

void VeloraRestService::setGetEQPresetResponse (const char* json)
{
    storeParsedAnswer ("setGetEQPresetResponse", json, m_eqPresetAnswer, m_responseMutex);
}

// The list and the single preset share one member, here and for the GVL and HP modules below.
// Within a request the handler sends what its own call stored; outside one, a stored list replaces
// a stored preset and the reverse.
void VeloraRestService::setGetEQPresetListResponse (const char* json)
{
    storeParsedAnswer ("setGetEQPresetListResponse", json, m_eqPresetAnswer, m_responseMutex);
}

void VeloraRestService::setGetGVLPresetResponse (const char* json)
{
    storeParsedAnswer ("setGetGVLPresetResponse", json, m_gvlPresetAnswer, m_responseMutex);
}

void VeloraRestService::setGetGVLPresetListResponse (const char* json)
{
    storeParsedAnswer ("setGetGVLPresetListResponse", json, m_gvlPresetAnswer, m_responseMutex);
}

void VeloraRestService::setGetHPPresetResponse (const char* json)
{
    storeParsedAnswer ("setGetHPPresetResponse", json, m_hpPresetAnswer, m_responseMutex);
}

void VeloraRestService::setGetHPPresetListResponse (const char* json)
{
    storeParsedAnswer ("setGetHPPresetListResponse", json, m_hpPresetAnswer, m_responseMutex);
}
