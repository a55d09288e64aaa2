/*
 * Turns the remote service's callbacks into calls on the manager, decoding text arguments on the
 * way with remoteText. An operation that does work first opens a RemoteRequestGate::Scope as a
 * local, so its request stays counted until the work has returned and the quit can wait for it.
 * Operations with a `failed` argument report through that flag; the others report a failure
 * through VeloraRemoteSDK::setRequestFailed. Callbacks that merely trace or do nothing stay
 * outside the gate. m_manager must be set before the first gated callback arrives, as the gate
 * itself is reached through it.
 */
#include "remote/VeloraRemoteListener.h"

#include "remote/VeloraRemoteManager.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/LibraryNodeKinds.h"

#include "sdk/Utf8Text.h"

#include <cstring>
#include <string>

// Every operation counts itself in with the bridge's request gate; once the bridge is closing a
// verb fails and an event is dropped (its request marked failed, for the routes that answer an
// event's failure). One let in before the quit sealed the gate and still running
// after it fails (see RemoteRequestGate).
#define REMOTE_VERB(failedFlag)                                                                                        \
    RemoteRequestGate::Scope scope (m_manager->getGate(), &(failedFlag));                                              \
    if (! scope.ok())                                                                                                  \
    {                                                                                                                  \
        (failedFlag) = 1;                                                                                              \
        return;                                                                                                        \
    }

// Declares a local named `scope` and may return, so it has to stand as a statement of its own at
// the top of a void function, ahead of the first use of the manager. Put inside inner braces it
// would count the request out at their end, while the work still ran. The Scope gets no flag here,
// which makes its destructor use setRequestFailed when the seal comes during the event.
#define REMOTE_EVENT()                                                                                                 \
    RemoteRequestGate::Scope scope (m_manager->getGate());                                                             \
    if (! scope.ok())                                                                                                  \
    {                                                                                                                  \
        VeloraRemoteSDK::setRequestFailed (1);                                                                         \
        return;                                                                                                        \
    }

// A null pointer gives an empty string, so the manager cannot tell a null argument from one sent
// empty. The result is a copy and does not depend on the service's buffer. One bad byte switches
// the whole text to the byte-per-character reading: the bytes C3 A9 FF become the three characters
// U+00C3, U+00A9 and U+00FF, although the first two alone would have been one letter.
juce::String remoteText (const char* text)
{
    // The service hands over request texts (query values decoded from their escapes, JSON
    // strings) as UTF-8: "Caf%C3%A9" is four letters, the last one e with an accent. Bytes that
    // spell no UTF-8 text keep one character each, so nothing a remote sent is lost. Built in one
    // pass: appending a character at a time measures the whole string again each time, which made
    // a long query value (megabytes) hold its request thread for minutes.
    if (text == nullptr)
        return {};
    // The null test has to come first, since a std::string may not be built from a null pointer.
    // The text ends at its first NUL.
    const std::string bytes (text);
    // fromUTF8 expects valid UTF-8, so the bytes are tested before they are handed to it.
    if (isUtf8Text (bytes))
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    // Holds the same text with each byte taken as the code point of that number, spelled again as
    // UTF-8.
    std::string utf8;
    // A byte becomes at most two, so this room is enough and the loop does not reallocate.
    utf8.reserve (bytes.size() * 2);
    for (const char c : bytes)
    {
        // Where char is signed, 0xE9 would be a negative number, pass the test below and be copied
        // as if it were 7-bit text.
        const auto byte = (unsigned char) c;
        if (byte < 0x80)
            utf8.push_back ((char) byte);
        else
        {
            // Code points 0x80 to 0xFF take two bytes in UTF-8: the first carries the top two
            // bits, the second the low six. For 0xE9 that is 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
            // 0xA9.
            utf8.push_back ((char) (0xc0 | (byte >> 6)));
            utf8.push_back ((char) (0x80 | (byte & 0x3f)));
        }
    }
    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}

namespace
{
// Gives 0 to 15 for a hexadecimal digit in either case and -1 for another character, so callers
// test for >= 0 before they use the value.
int hexValue (char c)
{
    // The step through unsigned char keeps a byte from 0x80 up a small positive number; widened
    // straight from a signed char it would turn negative or very large.
    return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) c);
}
} // namespace

// Returns false and leaves `result` untouched when the decoded bytes are no UTF-8 text. "a+b%2Fc"
// becomes "a b/c", while "%zz" stays as it is. What an escape produced is not read again, so
// "%252B" gives "%2B" and not a plus sign. `result` may be the same string as `text`, because it
// is assigned after the last byte has been read.
bool remoteUnescaped (const juce::String& text, juce::String& result)
{
    // The form's escapes, undone in one pass over the UTF-8 bytes: "+" is a blank and "%" with two
    // hexadecimal digits the byte they name; anything else stays as it is. (Removing each escape
    // from the middle of the text, as a general unescaping does, moves the rest of the text every
    // time: a long value of escapes took minutes.)
    const char* bytes = text.toRawUTF8();
    // Counts bytes, not characters, and leaves out the terminating NUL. The raw pointer belongs to
    // `text`, so `text` must not change while the loop runs.
    const std::size_t length = text.getNumBytesAsUTF8();
    std::string out;
    // The output is never longer than the input: an escape shrinks from three bytes to one and
    // other bytes are carried over one for one.
    out.reserve (length);
    for (std::size_t i = 0; i < length; ++i)
    {
        const char c = bytes[i];
        // An escape needs two more bytes after the percent sign. In "50%2" the length is 4 and the
        // sign is at 2, so i + 2 < length fails, and both the sign and the digit are copied
        // unchanged without reading past the end.
        if (c == '+')
            out.push_back (' ');
        else if (c == '%' && i + 2 < length && hexValue (bytes[i + 1]) >= 0 && hexValue (bytes[i + 2]) >= 0)
        {
            // The first digit fills the high four bits: "%C3" is 12 << 4 | 3 = 195. A letter may
            // be spread over several escapes, as in "%C3%A9", so a single byte cannot be judged
            // here and the UTF-8 test waits for the whole text.
            out.push_back ((char) ((hexValue (bytes[i + 1]) << 4) | hexValue (bytes[i + 2])));
            // Steps over the two digits; the loop's own increment steps over the percent sign.
            i += 2;
        }
        else
            out.push_back (c);
    }
    // The bytes must spell text: escapes that make bytes no UTF-8 text has, or a NUL, name nothing
    // anyone searches for.
    if (! isUtf8Text (out))
        return false;
    result = juce::String::fromUTF8 (out.data(), (int) out.size());
    return true;
}

//==============================================================================
void VeloraRemoteListener::onServicePublishSuccess (int& port)
{
    // Stays outside the gate because nothing of the manager is touched.
    debugTrace ("XB: Service pubished on port: %d", port);
}

void VeloraRemoteListener::onServicePublishError()
{
    debugTrace ("XB: Service publish failed");
}

// Leaves the connection data as it came. The manager first hears of an authentication in
// onAuthenticationStatus.
void VeloraRemoteListener::onAuthenticationRequest (ConnectionData&) {}

void VeloraRemoteListener::onClientDisconnected (int& code)
{
    // A disconnect that arrives once the gate refuses is not passed on, so the manager cannot
    // count on hearing of each client that leaves during the quit.
    REMOTE_EVENT();
    debugTrace ("XB: onClientDisconnected");
    m_manager->clientDisconnected (code);
}

void VeloraRemoteListener::onAuthenticationStatus (int& code, bool& authenticated)
{
    REMOTE_EVENT();
    debugTrace ("XB: Authentication status: %d, %d", (int) authenticated, code);
    // The outcome is passed on rather than tested here, so the manager is called for a failed
    // authentication too and has to look at `authenticated` itself.
    m_manager->sendInitialState (code, authenticated);
}

//==============================================================================
void VeloraRemoteListener::onGVLEnableStateChange (bool& enabled)
{
    // This event and the other GVL and KT events below change nothing and answer nothing, so they
    // need no gate. The presets are reached through the handleGet and handleSet verbs further
    // down.
    debugTrace ("XB: onGVLEnableStateChange: %d", (int) enabled);
}
void VeloraRemoteListener::onGVLPresetChanged (GVLPreset& preset)
{
    debugTrace ("XB: onGVLPresetChanged: %d", preset.id);
}
void VeloraRemoteListener::onGVLStateRequest()
{
    debugTrace ("XB: onGVLStateRequest");
}
void VeloraRemoteListener::onGVLPresetListRequest()
{
    debugTrace ("XB: onGVLPresetListRequest");
}
void VeloraRemoteListener::onGVLGainRequest() {}
void VeloraRemoteListener::onGVLGainChange (int&)
{
    debugTrace ("XB: onGVLGainChange:");
}
void VeloraRemoteListener::onGVLCurrentPresetRequest()
{
    debugTrace ("XB: onGVLCurrentPresetRequest");
}
void VeloraRemoteListener::onKTEnableStateChange (bool& enabled)
{
    debugTrace ("XB: onKTEnableStateChange: %d", (int) enabled);
}
void VeloraRemoteListener::onKTPresetChanged (KTPreset& preset)
{
    debugTrace ("XB: onKTPresetChanged: %d", preset.id);
}
void VeloraRemoteListener::onKTStateRequest()
{
    debugTrace ("XB: onKTStateRequest");
}
void VeloraRemoteListener::onKTPresetListRequest()
{
    debugTrace ("XB: onKTPresetListRequest");
}
void VeloraRemoteListener::onKTCurrentPresetRequest()
{
    debugTrace ("XB: onKTCurrentPresetRequest");
}
// The first argument is unnamed and plays no part in the answer. Index, count and the sort
// direction travel as text, so turning them into numbers or flags is left to the manager's side.
void VeloraRemoteListener::getLocalTracks (const char*&, const char*& index, const char*& count, const char*& sortBy,
                                           const char*& reverseSort, const char*& filter, int& failed)
{
    // The scope keeps the address of `failed` and is destroyed after the manager's call has
    // returned. If the quit sealed the gate in the meantime, the destructor overwrites a 0 the
    // manager has stored with 1. The caller's int therefore has to be read after this function has
    // returned, not before.
    REMOTE_VERB (failed);
    m_manager->getLocalTracks (remoteText (index), remoteText (count), remoteText (sortBy), remoteText (reverseSort),
                               remoteText (filter), failed, true);
}
void VeloraRemoteListener::getLocalArtists (const char*& index, const char*& count, const char*& sortBy,
                                            const char*& reverseSort, const char*& filter, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->getLocalArtists (remoteText (index), remoteText (count), remoteText (sortBy), remoteText (reverseSort),
                                remoteText (filter), failed, true);
}
void VeloraRemoteListener::getLocalAlbums (const char*& index, const char*& count, const char*& sortBy,
                                           const char*& reverseSort, const char*& filter, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->getLocalAlbums (remoteText (index), remoteText (count), remoteText (sortBy), remoteText (reverseSort),
                               remoteText (filter), failed, true);
}
void VeloraRemoteListener::handleGetGVLPresetList (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetGVLPresetList (failed);
}
void VeloraRemoteListener::handleGetGVLPreset (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetGVLPreset (failed);
}
void VeloraRemoteListener::handleSetGVLPreset (const char*& enable, const char*& preset, int& failed)
{
    // The gate comes before the texts are decoded, so a refused request costs no conversion and
    // never reaches the manager.
    REMOTE_VERB (failed);
    m_manager->handleSetGVLPreset (remoteText (enable), remoteText (preset), failed);
}
void VeloraRemoteListener::handleGetKTPresetList (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetKTPresetList (failed);
}
void VeloraRemoteListener::handleGetKTPreset (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetKTPreset (failed);
}
void VeloraRemoteListener::handleSetKTPreset (const char*& enable, const char*& preset, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSetKTPreset (remoteText (enable), remoteText (preset), failed);
}

//==============================================================================
void VeloraRemoteListener::onEQEnableStateChange (bool& enabled)
{
    // Unlike the GVL, KT and HP events, the EQ events reach the manager, so they have to be
    // counted in like any other work.
    REMOTE_EVENT();
    m_manager->eqEnableStateChange (enabled);
}
void VeloraRemoteListener::onEQPresetChanged (EQPreset& preset)
{
    REMOTE_EVENT();
    m_manager->eqPresetChanged (preset);
}
void VeloraRemoteListener::onEQStateRequest()
{
    REMOTE_EVENT();
    m_manager->eqStateRequest();
}
void VeloraRemoteListener::onEQPresetListRequest()
{
    REMOTE_EVENT();
    m_manager->eqPresetListRequest();
}
void VeloraRemoteListener::onEQCurrentPresetRequest()
{
    REMOTE_EVENT();
    m_manager->eqCurrentPresetRequest();
}
void VeloraRemoteListener::handleGetEQPresetList (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetEQPresetList (failed);
}
void VeloraRemoteListener::handleGetEQPreset (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetEQPreset (failed);
}
void VeloraRemoteListener::handleSetEQPreset (const char*& enable, const char*& preset, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSetEQPreset (remoteText (enable), remoteText (preset), failed);
}

//==============================================================================
void VeloraRemoteListener::onHPEnableStateChange (bool& enabled)
{
    // The HP events are traced and nothing else, as the GVL and KT ones are; the three HP verbs
    // below do reach the manager.
    debugTrace ("XB: onHPEnableStateChange: %d\n", (int) enabled);
}
void VeloraRemoteListener::onHPPresetChanged (HPPreset& preset)
{
    debugTrace ("XB: onHPPresetChanged: %d\n", preset.id);
}
void VeloraRemoteListener::onHPStateRequest()
{
    debugTrace ("XB: onHPStateRequest");
}
void VeloraRemoteListener::onHPPresetListRequest()
{
    debugTrace ("XB: onHPPresetListRequest");
}
void VeloraRemoteListener::onHPCurrentPresetRequest()
{
    debugTrace ("XB: onHPCurrentPresetRequest");
}
void VeloraRemoteListener::handleGetHPPresetList (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetHPPresetList (failed);
}
void VeloraRemoteListener::handleGetHPPreset (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetHPPreset (failed);
}
void VeloraRemoteListener::handleSetHPPreset (const char*& enable, const char*& preset, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSetHPPreset (remoteText (enable), remoteText (preset), failed);
}

//==============================================================================
void VeloraRemoteListener::onTrackListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    REMOTE_EVENT();
    // The cast treats the enum's own storage as an int and converts nothing, so it relies on
    // VeloraLibraryItemSource being stored in the size of an int. Index and count go on as the
    // service gave them. The album, artist and playlist lists use the same cast.
    m_manager->onTrackListRequested (index, count, (int&) source);
}
void VeloraRemoteListener::onAlbumListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    REMOTE_EVENT();
    m_manager->onAlbumListRequested (index, count, (int&) source);
}
void VeloraRemoteListener::onArtistListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    REMOTE_EVENT();
    m_manager->onArtistListRequested (index, count, (int&) source);
}
void VeloraRemoteListener::onMoodListRequested()
{
    REMOTE_EVENT();
    m_manager->onMoodListRequested();
}
void VeloraRemoteListener::onMoodRequested (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onMoodRequested (remoteText (id));
}
void VeloraRemoteListener::onTrackRequested (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onTrackRequested (remoteText (id));
}
void VeloraRemoteListener::onPlaynextListRequested()
{
    REMOTE_EVENT();
    m_manager->onPlaynextListRequested();
}
void VeloraRemoteListener::onGenreListRequested()
{
    REMOTE_EVENT();
    m_manager->onGenreListRequested();
}
void VeloraRemoteListener::onGenreRequested (int& index, int& count, const char*& id)
{
    REMOTE_EVENT();
    // Here the id comes last, after the range, while the manager's handleGet verbs that take a
    // range expect the id first.
    m_manager->onGenreRequested (index, count, remoteText (id));
}
void VeloraRemoteListener::onPlaylistListRequested (int& index, int& count, VeloraLibraryItemSource& source)
{
    REMOTE_EVENT();
    m_manager->onPlaylistListRequested (index, count, (int&) source);
}
void VeloraRemoteListener::onPlaylistRequested (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onPlaylistRequested (remoteText (id));
}
void VeloraRemoteListener::onAlbumRequested (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onAlbumRequested (remoteText (id));
}
void VeloraRemoteListener::onArtistRequested (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onArtistRequested (remoteText (id));
}
void VeloraRemoteListener::addTrackToMyTrack (const char*& id)
{
    REMOTE_EVENT();
    // The node kind chooses the collection. The four events that add to the user's own collections
    // differ in this value alone, so a wrong constant would file the id in another collection
    // without any error from the compiler.
    m_manager->addToCatalogueFavourites (nodekind::kMyTracks, remoteText (id));
}
void VeloraRemoteListener::addTrackToPlaylist (const char*& id, const char*& playlistId)
{
    REMOTE_EVENT();
    int result = 0;
    // The library takes the playlist first and the track second, the reverse of this callback's
    // own order. Both are plain strings, so swapping them would still compile.
    m_manager->getLibrary().addTrackToPlaylist (remoteText (playlistId), remoteText (id), result);
}
void VeloraRemoteListener::addArtistToMyArtist (const char*& id)
{
    REMOTE_EVENT();
    m_manager->addToCatalogueFavourites (nodekind::kMyArtists, remoteText (id));
}
void VeloraRemoteListener::addAlbumToMyAlbum (const char*& id)
{
    REMOTE_EVENT();
    m_manager->addToCatalogueFavourites (nodekind::kMyAlbums, remoteText (id));
}
void VeloraRemoteListener::addPlaylistToMyPlaylist (const char*& id)
{
    REMOTE_EVENT();
    m_manager->addToCatalogueFavourites (nodekind::kMyPlaylists, remoteText (id));
}
void VeloraRemoteListener::onCreatePlaylist (const char*& name)
{
    REMOTE_EVENT();
    // The event and the verb handleCreatePlaylist use different manager methods, the verb's taking
    // a flag; a change to how playlists are created has to consider both.
    m_manager->onCreatePlaylist (remoteText (name));
}
void VeloraRemoteListener::onDeletePlaylist (const char*& id)
{
    REMOTE_EVENT();
    m_manager->onDeletePlaylist (remoteText (id));
}
void VeloraRemoteListener::onSearchRequest (const char*& term)
{
    REMOTE_EVENT();
    m_manager->onSearchRequest (remoteText (term));
}
void VeloraRemoteListener::onDeleteMyPlaylist (const char*& id)
{
    REMOTE_EVENT();
    // Unlike the three deletions that follow, this one is passed on, and to another manager method
    // than onDeletePlaylist uses.
    m_manager->onDeleteMyPlaylist (remoteText (id));
}
// Deleting from the user's own catalogue collections changes nothing: only the request is logged.
void VeloraRemoteListener::onDeleteMyTrack (const char*& id)
{
    // A null pointer must not be given to %s, so empty text takes its place. No gate is entered,
    // so the trace is written even while the bridge is closing and the request is not marked
    // failed.
    debugTrace ("onDeleteMyTrack: %s", id != nullptr ? id : "");
}
void VeloraRemoteListener::onDeleteMyArtist (const char*& id)
{
    debugTrace ("onDeleteMyArtist: %s", id != nullptr ? id : "");
}
void VeloraRemoteListener::onDeleteMyAlbums (const char*& id)
{
    debugTrace ("onDeleteMyAlbums: %s", id != nullptr ? id : "");
}
void VeloraRemoteListener::onArtworkRequested (const char*& id)
{
    REMOTE_EVENT();
    // An event has no flag to set, so a false from the manager is reported through the SDK. The
    // scope is still open at this point; if the gate was sealed meanwhile, its destructor sets the
    // same mark again, which changes nothing.
    if (! m_manager->onArtworkRequested (remoteText (id)))
        VeloraRemoteSDK::setRequestFailed (1);
}

//==============================================================================
void VeloraRemoteListener::handleLogin (const char*& username, const char*& password, const char*& which, int& failed)
{
    REMOTE_VERB (failed);
    // The account's name and password are the user's own text, which the service compares byte
    // for byte: read one character per byte, a name or password with a letter outside 7-bit text
    // would reach the service as other bytes and never log in.
    m_manager->handleLogin (remoteText (username), remoteText (password), remoteText (which), failed);
}
void VeloraRemoteListener::handleGetLogin (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetLogin (failed);
}
void VeloraRemoteListener::handleLogout (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleLogout (failed);
}
void VeloraRemoteListener::handleQuit (int& failed)
{
    REMOTE_VERB (failed);
    // This request counts as work in flight until the function returns. The manager must therefore
    // not wait on this thread for the gate's counts to reach zero, as it would be waiting for
    // itself.
    m_manager->handleQuit (failed);
}
void VeloraRemoteListener::handleSave (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSave (failed);
}
void VeloraRemoteListener::handleGetUserStash (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetUserStash (failed);
}
void VeloraRemoteListener::handleAddStashItem (const char*& sku, const char*& url, const char*& title,
                                               const char*& mediaId, int& failed)
{
    REMOTE_VERB (failed);
    // The title names the download's file and is shown: as the other titles, decoded from UTF-8.
    m_manager->handleAddStashItem (remoteText (sku), remoteText (url), remoteText (title), remoteText (mediaId),
                                   failed);
}
void VeloraRemoteListener::handleGetItemsForSkuId (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetItemsForSkuId (remoteText (sku), failed);
}
void VeloraRemoteListener::handleRemoveStashItem (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleRemoveStashItem (remoteText (sku), failed);
}
void VeloraRemoteListener::handleStartDownload (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    // The four download verbs from here on pass the sku alone and differ in the manager method
    // they call.
    m_manager->handleStartDownload (remoteText (sku), failed);
}
void VeloraRemoteListener::handleCancelDownload (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleCancelDownload (remoteText (sku), failed);
}
void VeloraRemoteListener::handlePauseDownload (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handlePauseDownload (remoteText (sku), failed);
}
void VeloraRemoteListener::handleResumeDownload (const char*& sku, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleResumeDownload (remoteText (sku), failed);
}
void VeloraRemoteListener::handleGetDownloadStatus (const char*&, int& failed)
{
    REMOTE_VERB (failed);
    // The service's text argument is unnamed and dropped, so the answer cannot depend on which
    // item the client named.
    m_manager->handleGetDownloadStatus (failed);
}
void VeloraRemoteListener::handleScanFiles (const char*& which, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleScanFiles (remoteText (which), failed);
}
void VeloraRemoteListener::handleScanCancel (const char*& which, int& failed)
{
    REMOTE_VERB (failed);
    // Goes straight to the library, past the manager's own methods. The call takes no flag, so
    // success has to be stored here; without that line `failed` would keep whatever the caller had
    // put in it. The scope can still turn it into 1 on the way out.
    m_manager->getLibrary().cancelLoading (remoteText (which));
    failed = 0;
}
void VeloraRemoteListener::handleScanGetProgress (const char*& which, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleScanGetProgress (remoteText (which), failed);
}
void VeloraRemoteListener::handleClearLocalCache (const char*& which, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleClearLocalCache (remoteText (which), failed);
}
void VeloraRemoteListener::handleGetLocalLibrary (const char*& id, const char*& index, const char*& count,
                                                  const char*& sortBy, const char*& reverseSort, const char*& etag,
                                                  const char*& filter, int& failed)
{
    REMOTE_VERB (failed);
    // Seven strings in a row: the compiler cannot notice two of them swapped, so this order has to
    // be kept in step with the manager's parameters.
    m_manager->handleGetLocalLibrary (remoteText (id), remoteText (index), remoteText (count), remoteText (sortBy),
                                      remoteText (reverseSort), remoteText (etag), remoteText (filter), failed);
}
void VeloraRemoteListener::handleGetArtist (const char*& id, const char*& index, const char*& count,
                                            const char*& sortBy, const char*& reverseSort, const char*& filter,
                                            int& failed)
{
    REMOTE_VERB (failed);
    // The filter is a list of years parted by commas: "1999,2004" gives two entries. Blanks are
    // not trimmed, so "1999, 2004" gives " 2004" as its second entry. A null or empty filter
    // leaves the list empty.
    juce::StringArray years;
    const auto filterText = remoteText (filter);
    if (filterText.isNotEmpty())
        years.addTokens (filterText, ",", "");
    // `years` takes the place of the filter text, so the manager gets the list already split,
    // unlike in handleGetLocalLibrary, where the filter goes on as one text.
    m_manager->handleGetArtist (remoteText (id), remoteText (index), remoteText (count), remoteText (sortBy),
                                remoteText (reverseSort), years, failed);
}
void VeloraRemoteListener::handleGetAlbum (const char*& id, const char*& index, const char*& count, const char*& sortBy,
                                           const char*& reverseSort, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetAlbum (remoteText (id), remoteText (index), remoteText (count), remoteText (sortBy),
                               remoteText (reverseSort), failed);
}
void VeloraRemoteListener::handleGetArtistInfo (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetArtistInfo (remoteText (id), failed);
}
void VeloraRemoteListener::handleGetAlbumInfo (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetAlbumInfo (remoteText (id), failed);
}
void VeloraRemoteListener::handleGetPlaylistInfo (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetPlaylistInfo (remoteText (id), failed);
}
void VeloraRemoteListener::handleSetPlaylistInfo (const char*& id, const char*& info, const char*& name,
                                                  const char*& artwork, const char*& artist, int& failed)
{
    REMOTE_VERB (failed);
    // A null argument arrives as empty text, so at this point a field left out looks the same as
    // one the client wants emptied.
    m_manager->handleSetPlaylistInfo (remoteText (id), remoteText (info), remoteText (name), remoteText (artwork),
                                      remoteText (artist), failed);
}
void VeloraRemoteListener::handleGetDevices (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetDevices (failed);
}
void VeloraRemoteListener::handleSetDevice (const char*& currentDevice, const char*& currentChannels,
                                            const char*& currentSampleRate, const char*& currentBufferSize, int& failed)
{
    REMOTE_VERB (failed);
    // The sample rate and buffer size are passed on as the client spelled them; no number is read
    // from them here.
    m_manager->handleSetDevice (remoteText (currentDevice), remoteText (currentChannels),
                                remoteText (currentSampleRate), remoteText (currentBufferSize), failed);
}
void VeloraRemoteListener::handleGetOptions (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetOptions (failed);
}
void VeloraRemoteListener::handleSetOptions (const char*& checkForUpdates, const char*& maxDownloads,
                                             const char*& addToITunes, const char*& createITunesPlaylist,
                                             const char*& retryTime, const char*& retryCount, const char*& dsdEnabled,
                                             const char*& dsdFilterEnabled, const char*& dsdGain,
                                             const char*& tidalQuality, const char*& upSample, const char*& bypassMode,
                                             const char*& mqa, int& failed)
{
    REMOTE_VERB (failed);
    // Thirteen texts matched by position alone, in the order of this callback's parameters. A new
    // option has to be put at the same place in both lists, since a shift by one would compile and
    // store values under the wrong options. A null option arrives as empty text, not as a default.
    m_manager->handleSetOptions (remoteText (checkForUpdates), remoteText (maxDownloads), remoteText (addToITunes),
                                 remoteText (createITunesPlaylist), remoteText (retryTime), remoteText (retryCount),
                                 remoteText (dsdEnabled), remoteText (dsdFilterEnabled), remoteText (dsdGain),
                                 remoteText (tidalQuality), remoteText (upSample), remoteText (bypassMode),
                                 remoteText (mqa), failed);
}
void VeloraRemoteListener::handleGetAppConfig (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetAppConfig (failed);
}
void VeloraRemoteListener::handleSelectLocalDownloadLocation (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSelectLocalDownloadLocation (failed);
}
void VeloraRemoteListener::handleGetLocalDownloadLocation (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetLocalDownloadLocation (failed);
}
void VeloraRemoteListener::handleSelectLocalArtworkLocation (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSelectLocalArtworkLocation (remoteText (id), failed);
}
void VeloraRemoteListener::handleGetLocalArtworkLocation (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetLocalArtworkLocation (remoteText (id), failed);
}
void VeloraRemoteListener::handleAddToLibrary (const char*& id, int& failed)
{
    REMOTE_VERB (failed);
    // The request holds up both of the gate's counts while the manager's call lasts, so the longer
    // that call waits for the user, the longer waitUntilWorkEndedAndSeal and waitUntilIdle have to
    // wait, up to their own limits.
    m_manager->chooseFolderToAdd (remoteText (id), failed);
}
void VeloraRemoteListener::handleSetPlayState (const char*& state, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSetPlayState (remoteText (state), failed);
}
void VeloraRemoteListener::handleGetPlayState (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetPlayState (failed);
}
void VeloraRemoteListener::handleSetPlaybackItem (const char*& uuid, const char*& play, const char*& sortBy,
                                                  const char*& reverseSort, const char*& parentuuid, int& failed)
{
    REMOTE_VERB (failed);
    // The parent's uuid comes last, after the sort settings, and not beside the item's own uuid;
    // both are strings and easy to swap.
    m_manager->handleSetPlaybackItem (remoteText (uuid), remoteText (play), remoteText (sortBy),
                                      remoteText (reverseSort), remoteText (parentuuid), failed);
}
void VeloraRemoteListener::handleShowTrackFile (const char*& uuid, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleShowTrackFile (remoteText (uuid), failed);
}
void VeloraRemoteListener::handleGetAvailableYearsForArtist (const char*& uuid, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetAvailableYearsForArtist (remoteText (uuid), failed);
}
void VeloraRemoteListener::handleGetNowPlaying (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetNowPlaying (failed);
}
namespace
{
/** The most the history may hold: 32 entries of at most 256 bytes and their separators. */
constexpr size_t kMaxUIHistoryBytes = 32 * 257;
} // namespace

void VeloraRemoteListener::handleSetHistory (const char*& history, int& failed)
{
    REMOTE_VERB (failed);
    // Kept in the settings file for good: never more than the service lets a client send.
    const juce::String text = remoteText (history);
    // The limit is 32 * 257 = 8224 bytes, and a text of just that size still passes. It is
    // measured after decoding, where bytes that were no UTF-8 text may have doubled: 5000 bytes of
    // 0xE9 become 10000 and are refused. A text that is too long is refused whole, not cut, and
    // the stored history stays as it was.
    if (text.getNumBytesAsUTF8() > kMaxUIHistoryBytes)
    {
        failed = 1;
        return;
    }
    // Written to the settings directly, while handleGetHistory reads through the manager. The
    // setter is given no flag, so success is stored by hand below.
    CAppSettings::getInstance()->setUIHistory (text);
    failed = 0;
}
void VeloraRemoteListener::handleGetHistory (int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleGetHistory (failed);
}
void VeloraRemoteListener::handleSearch (const char*& which, const char*& searchTerm, const char*& index,
                                         const char*& count, int& failed)
{
    REMOTE_VERB (failed);
    // The local search and handleSearchTidal take the same four texts but call different manager
    // methods, so a change to the arguments of one does not carry over to the other.
    m_manager->handleSearch (remoteText (which), remoteText (searchTerm), remoteText (index), remoteText (count),
                             failed);
}
void VeloraRemoteListener::handleSearchTidal (const char*& which, const char*& searchTerm, const char*& index,
                                              const char*& count, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleSearchTidal (remoteText (which), remoteText (searchTerm), remoteText (index), remoteText (count),
                                  failed);
}
void VeloraRemoteListener::handleDeleteItem (const char*& uuid, const char*& id, const char*& removeFromComputer,
                                             int& failed)
{
    REMOTE_VERB (failed);
    // Whether the file itself goes too is decided by the text in removeFromComputer, which is
    // passed on unread; a null one arrives as empty text.
    m_manager->handleDeleteItem (remoteText (uuid), remoteText (id), remoteText (removeFromComputer), failed);
}
void VeloraRemoteListener::handleCreatePlaylist (const char*& name, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleCreatePlaylist (remoteText (name), failed);
}
void VeloraRemoteListener::handleDeletePlaylist (const char*& uuid, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->deletePlaylist (remoteText (uuid), failed);
}
void VeloraRemoteListener::handleAddItemToPlaylist (const char*& playlistUuid, const char*& itemUuid, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->addItemToPlaylist (remoteText (playlistUuid), remoteText (itemUuid), failed);
}
void VeloraRemoteListener::handleRemoveItemFromPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                                         const char*& removeFromComputer, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleRemoveItemFromPlaylist (remoteText (playlistUuid), remoteText (itemUuid),
                                             remoteText (removeFromComputer), failed);
}
void VeloraRemoteListener::handleMoveItemInPlaylist (const char*& playlistUuid, const char*& itemUuid,
                                                     const char*& toPosition, int& failed)
{
    REMOTE_VERB (failed);
    // Here the number is read before the manager is called. getIntValue takes the leading digits,
    // so "12abc" is 12, and text without any is 0: a null or empty position therefore asks for
    // position 0 and is not reported as an error.
    m_manager->moveItemInPlaylist (remoteText (playlistUuid), remoteText (itemUuid),
                                   remoteText (toPosition).getIntValue(), failed);
}
// Written out in full because REMOTE_VERB has no way to pass `evenIfRefused`. With it the request
// is counted in m_inFlight but not in m_workInFlight, so a heartbeat does not delay the seal,
// though waitUntilIdle still waits for it. Its scope also skips the check for the seal on leaving,
// so the manager's answer stands.
void VeloraRemoteListener::handleGetHeartbeat (int& failed)
{
    // Let in while the program quits (until the gate closes), so that each client is told "quit".
    RemoteRequestGate::Scope scope (m_manager->getGate(), &failed, true);
    if (! scope.ok())
    {
        // A scope that was refused leaves the flag alone when it is destroyed, so the failure has
        // to be stored here.
        failed = 1;
        return;
    }
    m_manager->handleGetHeartbeat (failed);
}
void VeloraRemoteListener::handleInputMode (const char*& enabled, int& failed)
{
    REMOTE_VERB (failed);
    m_manager->handleInputMode (remoteText (enabled), failed);
}
void VeloraRemoteListener::handleDeviceWindow (int& failed)
{
    REMOTE_VERB (failed);
    // The manager's call is given no flag, so the verb stores success itself once the call has
    // returned.
    m_manager->openDeviceWindow();
    failed = 0;
}
void VeloraRemoteListener::handleNavigation (const char*&, int& failed)
{
    // Accepted and ignored: the argument is dropped and no gate is entered, so this answers
    // success even while the bridge is closing.
    failed = 0;
}

//==============================================================================
void VeloraRemoteListener::onVolumeChange (int& level)
{
    REMOTE_EVENT();
    // The level goes on as it came, without a clamp. On the remotes' scale 100 is 0 dB and 50 is
    // about -22.9 dB, from 144 * 0.5^0.25 - 144; remotescale::levelToGain treats a level above 100
    // as 100.
    m_manager->volumeChange (level);
}
void VeloraRemoteListener::onMuteStateChange (bool& muted)
{
    REMOTE_EVENT();
    m_manager->muteStateChange (muted);
}
void VeloraRemoteListener::onPlaybackControl (PlaybackCommand& command)
{
    REMOTE_EVENT();
    // The manager says by its result whether the command was carried out; without this test a
    // refused command would be answered as done.
    if (! m_manager->playbackControl (command))
        VeloraRemoteSDK::setRequestFailed (1);
}
void VeloraRemoteListener::onPlaybackSetPosition (const char*& trackId, int& position)
{
    REMOTE_EVENT();
    // The position is passed on as a number beside the id of the track it is meant for; a false
    // result marks the request failed.
    if (! m_manager->playbackSetPosition (remoteText (trackId), position))
        VeloraRemoteSDK::setRequestFailed (1);
}
void VeloraRemoteListener::onVolumeRequest()
{
    REMOTE_EVENT();
    m_manager->volumeRequest();
}
void VeloraRemoteListener::onMuteStateRequest()
{
    REMOTE_EVENT();
    m_manager->muteStateRequest();
}
void VeloraRemoteListener::onPlaybackStateRequest()
{
    REMOTE_EVENT();
    m_manager->playbackStateRequest();
}
void VeloraRemoteListener::onPlaybackModeRequest()
{
    REMOTE_EVENT();
    m_manager->playbackModeRequest();
}
void VeloraRemoteListener::onPlayNext()
{
    REMOTE_EVENT();
    m_manager->playNext();
}
void VeloraRemoteListener::onPlayPrevious()
{
    REMOTE_EVENT();
    m_manager->playPrevious();
}
void VeloraRemoteListener::onPlaybackModeChange (PlaybackMode& mode)
{
    REMOTE_EVENT();
    // The mode member alone is passed on, so anything else the struct carries has no effect here.
    // A mode the manager turns down is reported as a failure.
    if (! m_manager->playbackModeChange (mode.mode))
        VeloraRemoteSDK::setRequestFailed (1);
}

//==============================================================================
void VeloraRemoteListener::onOutputDeviceListRequested()
{
    REMOTE_EVENT();
    m_manager->outputDeviceListRequested();
}
// Takes a single device name, whatever its own name suggests. The name goes through remoteText so
// that one with accented letters arrives as the same text and can be compared with the device
// names; a false result marks the request failed.
void VeloraRemoteListener::onOutputDeviceListSet (const char*& name)
{
    REMOTE_EVENT();
    if (! m_manager->outputDeviceListSet (remoteText (name)))
        VeloraRemoteSDK::setRequestFailed (1);
}
