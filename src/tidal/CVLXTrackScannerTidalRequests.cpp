/*
 * Turns a URL into catalogue fields and keeps library nodes consistent while they are filled. Data
 * passes from exchange(), which returns status, ETag and parsed JSON, through requestPage(), which
 * judges the reply fresh, unchanged or failed, to walkPage() and the item readers, which hand
 * fields to the caller's callbacks. m_resultCode and m_lastScanOk carry the outcome to the paging
 * loops, and the ETags in a node decide whether its next request can be conditional. A first page
 * should empty its node only after the reply proved good. The free functions at the end read and
 * change nodes under their locks.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalScannerShared.h"
#include "core/DebugTrace.h"
#include "core/StringHelpers.h"
#include "core/Utf16TextFile.h"
#include "library/VLXPlaylistCollection.h"
#include "media/CurlSetup.h"

#include <curl/curl.h>

#include <limits>

// Making a catalogue request and reading its reply: the one HTTP exchange, the request of a page
// with its conditional header and outcome, and the readers of a reply's values, items and pages.

using namespace tidalscanner;

//==============================================================================
namespace
{
// Collects what curl delivers in pieces during one transfer. It must stay alive until the transfer
// ends, since both callbacks write to it through a raw pointer.
struct CurlReply
{
    juce::String body;
    // True makes the keys compare without regard to case, so "ETag" and "etag" are one entry.
    juce::StringPairArray headers{ true };
    juce::MemoryOutputStream bytes;
};

// curl calls this once for each chunk, so bytes are appended and decoded only when the body is
// complete; a multi-byte character may be split between chunks. Returning a different count from
// the one received would make curl abort the transfer.
size_t collectBody (char* data, size_t size, size_t count, void* user)
{
    static_cast<CurlReply*> (user)->bytes.write (data, size * count);
    return size * count;
}

// curl passes one complete header line per call. The split is at the first colon, so "Date: Mon,
// 10:20" gives the value "Mon, 10:20". The blank line that ends the headers has no colon and is
// ignored.
size_t collectHeader (char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<CurlReply*> (user);
    const auto line = juce::String::fromUTF8 (data, (int) (size * count)).trim();
    // Each response of a redirect chain starts with its status line: keep the last one's headers.
    if (line.startsWithIgnoreCase ("HTTP/"))
        reply->headers.clear();
    else if (line.containsChar (':'))
        reply->headers.set (line.upToFirstOccurrenceOf (":", false, false).trim(),
                            line.fromFirstOccurrenceOf (":", false, false).trim());
    return size * count;
}
} // namespace

// Performs one blocking GET, or a POST when postBody is given, on the calling thread.
// result.opened becomes true only when the transfer completed, whatever the HTTP status: a 404 is
// opened, a broken connection is not. The stopped and timedOut flags tell two kinds of failure
// apart. limitMs bounds the whole exchange, redirects included.
CVLXTrackScannerTidal::Exchange CVLXTrackScannerTidal::exchange (const juce::String& urlText,
                                                                 const juce::String& ifNoneMatch,
                                                                 const juce::String* postBody, bool bareIfNoneMatch,
                                                                 const std::function<bool()>& shouldStop, int limitMs)
{
    // libcurl is driven directly rather than through juce::URL: JUCE's curl stream drops the
    // first response header, and the catalogue may send its ETag first.
    ensureCurlSetUp();

    Exchange result;
    // The query carries the token and the session: only the path goes to the trace.
    debugTrace ("Tidal request %s %s", postBody != nullptr ? "POST" : "GET",
                urlText.upToFirstOccurrenceOf ("?", false, false).toRawUTF8());
    std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr)
        return result;
    CurlReply reply;
    const auto url = urlText.toStdString();
    curl_easy_setopt (curl.get(), CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A server that stops sending is given up after the same time.
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, 10L);
    // One that keeps trickling bytes is given up after this, whatever it still has to send.
    curl_easy_setopt (curl.get(), CURLOPT_TIMEOUT_MS, (long) limitMs);
    // A sixth redirect makes the transfer fail, so the caller sees it as not opened.
    curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt (curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt (curl.get(), CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt (curl.get(), CURLOPT_HEADERDATA, &reply);
    // curl keeps only a pointer to POST data and does not copy it, so this string is declared
    // outside the branch to last until the transfer is over.
    std::string form;
    if (postBody != nullptr)
    {
        form = postBody->toStdString();
        curl_easy_setopt (curl.get(), CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt (curl.get(), CURLOPT_POSTFIELDSIZE, (long) form.size());
    }
    // The handle refers to this list without copying it, so it too has to live until the transfer
    // has finished.
    std::unique_ptr<curl_slist, decltype (&curl_slist_free_all)> headers (nullptr, &curl_slist_free_all);
    // The quotes removed from a received ETag are put back here: a tag stored as abc is sent as
    // "abc". The bare form sends it without quotes, and sends the header even when the tag is
    // empty.
    if (ifNoneMatch.isNotEmpty() || bareIfNoneMatch)
    {
        // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
        const auto line = (! bareIfNoneMatch       ? "If-None-Match: \"" + ifNoneMatch + "\""
                           : ifNoneMatch.isEmpty() ? juce::String ("If-None-Match;")
                                                   : "If-None-Match: " + ifNoneMatch)
                              .toStdString();
        headers.reset (curl_slist_append (nullptr, line.c_str()));
        curl_easy_setopt (curl.get(), CURLOPT_HTTPHEADER, headers.get());
    }
    // The request thread is stopped by its owner's destructor, the next track or the quit: the
    // exchange ends then rather than after the server's time.
    const auto outcome = performStoppableTransfer (
        curl.get(), [&shouldStop] { return juce::Thread::currentThreadShouldExit() || (shouldStop && shouldStop()); });
    // Both flags are set before the early return below, so a caller can tell a stop or a time
    // limit from other failures.
    result.stopped = outcome == CURLE_ABORTED_BY_CALLBACK;
    result.timedOut = outcome == CURLE_OPERATION_TIMEDOUT;
    curl_off_t tookUs = 0;
    // curl reports microseconds: 2500000 becomes 2500 ms. The minimum keeps a very large value
    // within the int range.
    if (curl_easy_getinfo (curl.get(), CURLINFO_TOTAL_TIME_T, &tookUs) == CURLE_OK)
        result.tookMs = (int) juce::jmin ((curl_off_t) std::numeric_limits<int>::max(), tookUs / 1000);
    if (result.timedOut)
        debugTrace ("Tidal request given up after %d ms: it outlasted its time limit", result.tookMs);
    // A transfer that broke off midway leaves opened false, and the bytes received so far are
    // thrown away.
    if (outcome != CURLE_OK)
        return result;
    long status = 0;
    curl_easy_getinfo (curl.get(), CURLINFO_RESPONSE_CODE, &status);
    result.opened = true;
    result.status = (int) status;
    // The stored tag has no quotes, which lets requestPage compare it directly with the one a node
    // holds.
    for (const auto& key : reply.headers.getAllKeys())
        if (key.equalsIgnoreCase ("Etag"))
            result.etag = reply.headers[key].removeCharacters ("\"");
    // A 304 reply has no body by the HTTP standard, so body and json stay empty for it.
    if (result.status != 304)
    {
        // The server's bytes become text only once they are valid UTF-8 (JUCE's decoder reads past
        // the end of bytes that are not), and its numbers are read without overflowing.
        result.body = decodeTextFileBytesLeniently (reply.bytes.getData(), reply.bytes.getDataSize());
        // Text that does not parse leaves json void, which is what requestPage tests to fail the
        // request.
        if (parseJsonText (result.body, result.json).failed())
            result.json = juce::var();
    }
    return result;
}

// Calls visit for each property in order until visit returns false. The result tells only whether
// value was an object; a walk that visit broke off still returns true. Null properties are not
// visited, so a null in the reply looks the same as a missing one.
bool CVLXTrackScannerTidal::walkProperties (
    const juce::var& value,
    const std::function<bool (const juce::String& name, const juce::String& text, const juce::var& raw)>& visit)
{
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return false;
    for (const auto& property : object->getProperties())
    {
        juce::String text;
        const auto name = property.name.toString();
        if (valueText (name, property.value, text) && ! visit (name, text, property.value))
            break;
    }
    return true;
}

// Reads leading digits after optional white space and a minus sign, and stops at the first other
// character: "12abc" gives 12 and an empty text gives 0. Numbers past the range are held at its
// ends, so "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
int CVLXTrackScannerTidal::replyCount (const juce::String& text)
{
    // Read here rather than by getIntValue, whose wrap-around and negation of the smallest int are
    // not defined for a number past the int range.
    constexpr juce::int64 largest = std::numeric_limits<int>::max();
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';
    if (negative)
        ++p;
    juce::int64 value = 0;
    // Capping at largest + 1 in each round keeps the next multiplication by 10 far inside 64 bits,
    // however many digits follow. The extra 1 is there so the smallest int can be reached.
    for (auto c = *p; c >= '0' && c <= '9'; c = *++p)
        value = juce::jmin (value * 10 + (c - '0'), largest + 1);
    return (int) (negative ? -value : juce::jmin (value, largest));
}

// Adds to the counter instead of replacing it: 50 held and "50" read give 100. Zero and negative
// counts change nothing, and the sum is worked out in 64 bits so it stops at the largest int.
void CVLXTrackScannerTidal::addReplyCount (int& counter, const juce::String& text)
{
    const int count = replyCount (text);
    if (count > 0)
        counter = (int) juce::jmin ((juce::int64) counter + count, (juce::int64) std::numeric_limits<int>::max());
}

// Returns false, leaving text untouched, for a null value. Booleans become "1" or "0", which is
// why readTrackFields can read allowStreaming as a number. Arrays and named objects give an empty
// text, so a visitor has to use the raw value for them.
bool CVLXTrackScannerTidal::valueText (const juce::String& name, const juce::var& value, juce::String& text)
{
    if (value.isVoid())
        return false;
    if (value.isArray())
        text = {};
    else if (value.isObject())
        text = name.isEmpty() ? juce::String ("[Array]") : juce::String();
    else if (value.isBool())
        text = (bool) value ? "1" : "0";
    else
        text = value.toString();
    return true;
}

juce::String CVLXTrackScannerTidal::apiUrl (const juce::String& pathAndQuery) const
{
    return getTidalEndpoints().apiBase + pathAndQuery;
}

// Builds path, query, token, country code and offset in that order; "limit=50" with offset 100
// ends in "&offset=100". A negative offset leaves that part out. The query is inserted as given,
// so its values must be escaped by the caller.
juce::String CVLXTrackScannerTidal::catalogueUrl (const juce::String& path, const juce::String& query, int offset) const
{
    // Every value is escaped: a search text or an id may hold "&", "=", "+", "%" or "#".
    auto url = apiUrl (path + "?" + (query.isEmpty() ? juce::String ("&") : query + "&") +
                       "token=" + tidalEscape (tidalApiToken()) + "&countryCode=" + tidalEscape (m_countryCode));
    if (offset >= 0)
        url << "&offset=" << offset;
    return url;
}

// The dashes of the id become path separators: "ab-cd" yields "/images/ab/cd" followed by the
// suffix.
juce::String CVLXTrackScannerTidal::resourceImageUrl (const juce::String& id, const char* suffix)
{
    return getTidalEndpoints().imageBase + "/images/" + id.replaceCharacter ('-', '/') + suffix;
}

// Makes the request and sorts the result into three outcomes without touching any node, so a
// caller can decide to empty its node after seeing a good reply. reply is filled in each case. For
// a fresh or unchanged outcome its etag may be read, but json is useful only for a fresh one.
CVLXTrackScannerTidal::PageReply CVLXTrackScannerTidal::requestPage (const PageRequest& request, Exchange& reply)
{
    // The owner's stop is passed in here; this thread's own exit request is checked inside
    // exchange().
    reply = exchange (request.url, request.ifNoneMatch, nullptr, false, [this] { return ownerShouldExit(); });
    // "Not modified" answers a conditional request only; to any other it is a reply without a list.
    bool unchanged = reply.opened && reply.status == 304 && request.ifNoneMatch.isNotEmpty();
    // A list that comes back with the ETag the node holds is unchanged, whatever the status.
    if (! unchanged && request.sameETagUnchanged != nullptr && reply.opened && ! isErrorStatus (reply.status) &&
        reply.etag.isNotEmpty() && reply.etag == *request.sameETagUnchanged)
        unchanged = true;
    // An unchanged page is a success with nothing to file, so the listeners are told now. A fresh
    // page is announced later, once its items are in the node.
    if (unchanged)
    {
        m_resultCode = 304;
        m_lastScanOk = true;
        sendChangeMessage();
        return PageReply::unchanged;
    }
    m_resultCode = 0;
    // No reply, an error reply (an expired session, say) or one that is not JSON fails the request,
    // and the node it was for keeps what it held.
    if (! reply.opened || isErrorStatus (reply.status) || reply.json.isVoid() ||
        (request.needsObject && reply.json.getDynamicObject() == nullptr))
    {
        // m_resultCode is already 0 at this point, so a paging loop tells failure by this flag and
        // not by the code.
        m_lastScanOk = false;
        return PageReply::failed;
    }
    // m_lastScanOk keeps its old value here, because the page still has to be filed; fileItemPage
    // sets it when that is done.
    return PageReply::fresh;
}

// Empties whichever of the two targets is not null before a first page is filed. On false the
// caller must file nothing, as the old items may still be there and the new ones would be added to
// them.
bool CVLXTrackScannerTidal::emptyForFirstPage (CTrackList* list, VLXPlaylistCollection* collection)
{
    bool ownerStopped = false;
    if (clearOnMessageThread (list, collection, ownerStopped))
        return true;
    // Without its ETags the node's next request cannot be conditional, so it is fetched in full.
    // When the owner stopped, the node is not touched at all.
    if (! ownerStopped)
    {
        if (list != nullptr)
        {
            const ScopedFilingLock sl (*list);
            list->TidalETag.clear();
        }
        if (collection != nullptr)
        {
            const ScopedFilingLock sl (*collection);
            collection->m_tidalETag1.clear();
            collection->m_tidalETag2.clear();
        }
    }
    m_lastScanOk = false;
    return false;
}

// Walks a reply's properties in the order they arrive, stores the counters and hands each element
// of "items" to fileItem. Returns false only if a stop broke off the item loop; a reply without
// items still gives true. Null total, lastCount or itemCount pointers skip that value.
bool CVLXTrackScannerTidal::walkPage (const juce::var& reply, int* total, int* lastCount,
                                      const std::function<void()>& clearOwnETags,
                                      const std::function<void (const juce::var& element)>& fileItem, int* itemCount,
                                      CRankedLock* treeLock)
{
    bool stopped = false;
    if (itemCount != nullptr)
        *itemCount = 0;
    // The message thread reads a node's counters while its pages arrive.
    const auto publish = [treeLock] (const std::function<void()>& write)
    {
        // The lock covers just the one counter write. It is not held while fileItem runs, so
        // fileItem can take the node's locks itself.
        if (treeLock == nullptr)
            return write();
        const CRankedLock::ScopedLockType sl (*treeLock);
        write();
    };
    walkProperties (reply,
                    [&] (const juce::String& name, const juce::String& text, const juce::var& raw)
                    {
                        if (name == "totalNumberOfItems" && total != nullptr)
                            publish ([&] { *total = replyCount (text); });
                        else if (name == "limit" && lastCount != nullptr)
                            publish ([&] { addReplyCount (*lastCount, text); });
                        else if (name == "items" && raw.isArray())
                        {
                            // The whole array is counted before any element is filed, so after a
                            // stop the count may be higher than the number filed.
                            const int n = raw.size();
                            if (itemCount != nullptr)
                                *itemCount += n;
                            for (int j = 0; j < n; ++j)
                            {
                                if (itemLoopStopped (clearOwnETags))
                                {
                                    stopped = true;
                                    return false;
                                }
                                // Set before each item, so 4 items give 0, 0.25, 0.5 and 0.75. An
                                // empty array does not enter the loop, so n is never 0 in this
                                // division.
                                m_progress = (double) j / n;
                                fileItem (raw[j]);
                            }
                        }
                        return true;
                    });
    return ! stopped;
}

// Called before each item so that a long page ends soon after a stop. Both kinds of stop fail the
// scan, but only this thread's own exit drops the ETags; if both are requested at once, the
// thread's exit is handled first.
bool CVLXTrackScannerTidal::itemLoopStopped (const std::function<void()>& clearOwnETags)
{
    if (threadShouldExit())
    {
        // The node now holds part of a page. If it kept its tag, the next conditional request
        // could be answered "unchanged" and the missing items would not be fetched.
        if (clearOwnETags)
            clearOwnETags();
        m_lastScanOk = false;
        return true;
    }
    if (ownerShouldExit())
    {
        m_lastScanOk = false;
        return true;
    }
    return false;
}

//==============================================================================

CVLXTrackScannerTidal::ItemFields
CVLXTrackScannerTidal::readItem (const juce::var& element,
                                 const std::function<const char*(const juce::String& key)>& imageSuffix)
{
    // Gathers the known fields of one element into a plain struct. Any key not handled by name is
    // offered to imageSuffix, which returns the ending for an image URL or null when the key is no
    // image for this kind of item. If several keys qualify, the last in the reply wins.
    ItemFields f;
    CVLXTrackScannerTidal::walkProperties (
        element,
        [&] (const juce::String& key, const juce::String& value, const juce::var& raw)
        {
            if (key == "id")
                f.id = value;
            else if (key == "uuid")
                f.uuid = value;
            else if (key == "title")
                f.title = value;
            else if (key == "name")
                f.name = value;
            else if (key == "path")
                f.path = value;
            else if (key == "description")
                f.description = value;
            else if (key == "numberOfTracks")
            {
                // The flag tells a count of 0 from one the reply left out or gave as null.
                f.numberOfTracks = replyCount (value);
                f.hasNumberOfTracks = true;
            }
            else if (key == "duration")
            {
                f.duration = replyCount (value);
                f.hasDuration = true;
            }
            else if (key == "artist" && raw.getDynamicObject() != nullptr)
            {
                // A missing name or id yields an empty string here, since the default passed in is
                // a void value.
                f.artistName = raw.getProperty ("name", {}).toString();
                f.artistId = raw.getProperty ("id", {}).toString();
            }
            else if (const char* suffix = imageSuffix (key))
            {
                // An empty "image" is recorded in its own flag, so the caller can tell it from a
                // reply without that key.
                if (key == "image" && value.isEmpty())
                    f.emptyImage = true;
                else
                    f.image = CVLXTrackScannerTidal::resourceImageUrl (value, suffix);
            }
            return true;
        });
    return f;
}

// Files a page of items into a node: walkPage updates the node's counters, readItem reads each
// element, and fileElement stores it. finish runs after the last item and only if the page was not
// broken off. The caller has to empty the node beforehand if this is a first page.
bool CVLXTrackScannerTidal::fileItemPage (const juce::var& reply, VLXPlaylistCollection& node,
                                          const std::function<void()>& clearOwnETags,
                                          const std::function<const char*(const juce::String& key)>& imageSuffix,
                                          const std::function<void (const ItemFields* fields)>& fileElement,
                                          const std::function<void (int elements)>& finish)
{
    int elements = 0;
    const auto fileOne = [&] (const juce::var& element)
    {
        if (element.getDynamicObject() == nullptr)
        {
            // An element that is not an object is passed on as null, so fileElement must accept
            // null; it still counts in the number given to finish.
            fileElement (nullptr);
            return;
        }
        const auto fields = readItem (element, imageSuffix);
        // The fields live on the stack for this call only, so fileElement has to copy whatever it
        // keeps.
        fileElement (&fields);
    };
    if (! walkPage (reply, &node.m_totalNumberOfItems, &node.m_lastNumberOfItems, clearOwnETags, fileOne, &elements,
                    &treeLockOf (node)))
        return false;
    if (finish)
        finish (elements);
    // Both steps come after filing and finish, so a listener that reacts to the message finds the
    // page complete.
    m_lastScanOk = true;
    sendChangeMessage();
    return true;
}

// Reads a track together with its nested artist and album. Fields absent from the reply keep the
// defaults of TrackFields, and the has flags mark values that were really present.
CVLXTrackScannerTidal::TrackFields CVLXTrackScannerTidal::readTrackFields (const juce::var& track)
{
    TrackFields f;
    walkProperties (track,
                    [&] (const juce::String& name, const juce::String& text, const juce::var& raw)
                    {
                        if (name == "id")
                            f.id = text;
                        else if (name == "title")
                            f.title = text;
                        else if (name == "url")
                            f.url = text;
                        else if (name == "audioQuality")
                        {
                            f.quality = text;
                            f.hasQuality = true;
                        }
                        else if (name == "allowStreaming")
                            f.streamable = text.getIntValue() != 0;
                        else if (name == "duration")
                            f.duration = (int) text.getLargeIntValue();
                        else if (name == "artist" || name == "album")
                        {
                            // Artist and album share one nested walk, and both have an "id", so
                            // this flag decides which field a key belongs to. If raw is not an
                            // object, the walk visits nothing.
                            const bool isArtist = name == "artist";
                            walkProperties (raw,
                                            [&] (const juce::String& key, const juce::String& value, const juce::var&)
                                            {
                                                if (isArtist && key == "name")
                                                    f.artistName = value;
                                                else if (isArtist && key == "id")
                                                {
                                                    f.artistId = value;
                                                    f.hasArtistId = true;
                                                }
                                                else if (! isArtist && key == "title")
                                                    f.albumTitle = value;
                                                else if (! isArtist && key == "id")
                                                    f.albumId = value;
                                                else if (! isArtist && key == "cover")
                                                {
                                                    f.albumCover = value;
                                                    f.hasAlbumCover = true;
                                                }
                                                return true;
                                            });
                        }
                        return true;
                    });
    return f;
}

namespace tidalscanner
{
// Builds a list that no node holds yet, which is why its fields are set without a lock.
// numberOfTracks is the number the catalogue gave; no tracks are added here. The caller has to
// file the list or free it.
CTrackList* newCatalogueList (const juce::String& title, const juce::String& artworkUrl,
                              const juce::String& description, int numberOfTracks, int duration)
{
    auto* list = new CTrackList();
    list->Name = title;
    list->m_artworkUrl = artworkUrl;
    list->Description = description;
    list->m_numTracks = numberOfTracks;
    list->m_duration = duration;
    list->m_libraryLocation = 1;
    list->m_available = true;
    return list;
}

// Stores the pointer itself, so the list must be fully set up before this call: once the lock is
// released other threads can reach it.
void appendList (VLXPlaylistCollection* collection, CTrackList* list)
{
    const ScopedFilingLock sl (*collection);
    collection->m_trackLists.push_back (list);
}

// The same rule as for appendList holds: finish the child first, then file it.
void appendChild (VLXPlaylistCollection* parent, VLXPlaylistCollection* child)
{
    const ScopedFilingLock sl (*parent);
    parent->m_collections.push_back (child);
}

void appendTrack (CTrackList* list, CTrack* track)
{
    const ScopedFilingLock sl (*list);
    list->m_tracks.push_back (CTrackPtr (track));
}

// Takes the three numbers under one lock, so they belong to the same moment. They may be out of
// date as soon as it returns, which is why the paging loops call it again after each request.
Paging pagingOf (const VLXPlaylistCollection& node, HeldItems items)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (node));
    const int nodes = (int) node.m_collections.size();
    const int lists = (int) node.m_trackLists.size();
    // With 3 child nodes and 12 lists the result is 3 for childNodes, 12 for lists and 3 for the
    // combined choice; without child nodes the combined choice gives 12.
    const int held = items == HeldItems::childNodes ? nodes
                     : items == HeldItems::lists    ? lists
                                                    : (nodes == 0 ? lists : nodes);
    return { held, node.m_totalNumberOfItems, node.m_scannerOffset };
}

// For a track list, held is the number of tracks it contains now, to be compared with the total
// from the last reply.
Paging pagingOf (const CTrackList& list)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (list));
    return { list.getNumTracks(), list.m_totalNumberOfItems, list.m_scannerOffset };
}

// Looks up a genre and its two mirrors by position, all under the lock of genres. The facts are
// copied so they can be used after the lock is gone, while the child pointers stay good only as
// long as nobody rebuilds the mirrors; loadGenreTree keeps the page loaders out for that time.
bool selectedGenre (const VLXPlaylistCollection& genres, const VLXPlaylistCollection& playlists,
                    const VLXPlaylistCollection& albums, int selected, GenreFacts& facts,
                    VLXPlaylistCollection*& playlistsChild, VLXPlaylistCollection*& albumsChild)
{
    const CRankedLock::ScopedLockType sl (treeLockOf (genres));
    playlistsChild = albumsChild = nullptr;
    // An index of -1 or one past the end returns false, with both children null and facts
    // unchanged.
    if (selected < 0 || selected >= (int) genres.m_collections.size())
        return false;
    const auto* genre = genres.m_collections[(size_t) selected];
    facts = { genre->m_tidalPath, genre->Name, genre->m_artworkUrl, genre->Description };
    // A mirror node with fewer children than genres leaves this pointer null while the function
    // still returns true, so callers must test each child.
    if (selected < (int) playlists.m_collections.size())
        playlistsChild = playlists.m_collections[(size_t) selected];
    if (selected < (int) albums.m_collections.size())
        albumsChild = albums.m_collections[(size_t) selected];
    return true;
}

// Changes the offset under the filing lock. The value is stored unchecked, and the callers pass 0
// or the number of items held.
void setScannerOffset (VLXPlaylistCollection& node, int offset)
{
    const ScopedFilingLock sl (node);
    node.m_scannerOffset = offset;
}

void setScannerOffset (CTrackList& list, int offset)
{
    const ScopedFilingLock sl (list);
    list.m_scannerOffset = offset;
}
} // namespace tidalscanner
