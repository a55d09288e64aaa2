/*
 * Turns the catalogue's genre and mood replies into nodes of the library tree. The load methods
 * take their address from m_url, or build it from m_path and m_offset, so these must be set before
 * a run; a reply is judged first and only a fresh one is filed. Genres and moods become
 * collections, and the playlists or albums under them become track lists appended to those
 * collections. The outcome is left in m_lastScanOk. Paging state, kinds and ETags of tree nodes
 * are shared with other threads, so they are touched in short locked blocks that end before a
 * request goes out.
 */
#include "CVLXTrackScannerTidal.h"

#include "TidalEndpoints.h"
#include "TidalScannerShared.h"
#include "core/DebugTrace.h"
#include "core/XmlHelpers.h"
#include "library/VLXPlaylistCollection.h"

// The catalogue's genres and moods: the genre list, a genre's playlists and albums, the moods and
// a mood's playlists.

using namespace tidalscanner;

void CVLXTrackScannerTidal::loadGenres (VLXPlaylistCollection* genres)
{
    Exchange reply;
    if (genres == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    // False means the page was unchanged or failed; the outcome is already set then and must not
    // be overwritten here. On true, the node has been emptied for a first page and holds the new
    // ETag.
    if (! requestNodePage (m_url, nullptr, genres, reply))
        return;
    fileGenreList (reply.json, genres, false);
    m_lastScanOk = true;
    sendChangeMessage();
}

// Expects a bare JSON array; any other reply files nothing. Entries are appended without looking
// for an existing genre of the same name, so a reload relies on the node having been emptied
// before.
void CVLXTrackScannerTidal::fileGenreList (const juce::var& reply, VLXPlaylistCollection* genres, bool reportProgress)
{
    const auto* items = reply.getArray();
    if (items == nullptr)
        return;
    const int n = items->size();
    for (int j = 0; j < n; ++j)
    {
        // The cast comes before the division, since whole-number j / n would be 0 throughout. With
        // n = 4 the values are 0, 0.25, 0.5 and 0.75.
        m_progress = (double) j / n;
        // The status is in percent and never below 1: with n = 200, elements 0 to 2 report 1 and
        // element 3 reports 1.5.
        if (reportProgress)
            reportTidalStatus (true, juce::jmax (100.0 * j / n, 1.0), {});
        const auto& element = items->getReference (j);
        // A void element is passed over without a change message; another element that is not an
        // object makes no node but is still announced below.
        if (element.isVoid())
            continue;
        if (element.getDynamicObject() != nullptr)
        {
            const auto f = readItem (element,
                                     [] (const juce::String& key) -> const char*
                                     { return key == "image" ? "/220x146.jpg" : nullptr; });
            if (f.name.isNotEmpty())
            {
                // The raw pointer has no owner until appendChild hands it to the parent node, so
                // nothing between the two may return early.
                auto* genre = new VLXPlaylistCollection (genres->getManager());
                genre->Name = f.name;
                genre->m_artworkUrl = f.image;
                genre->m_tidalPath = f.path;
                genre->Description = f.description;
                genre->m_libraryLocation = 1;
                debugTrace ("Got Genre %s %s", f.name.toRawUTF8(), f.image.toRawUTF8());
                // Linked before it is shown: once in the tree it is read by other threads.
                linkCollectionArtwork (genre, m_linkArtwork);
                appendChild (genres, genre);
            }
        }
        sendChangeMessage();
    }
}

// The path is escaped because it becomes one part of the address. An offset of 0 is still sent, as
// catalogueUrl leaves the field out only for negative values.
juce::String CVLXTrackScannerTidal::genrePageUrl (const juce::String& path, bool playlists, int offset) const
{
    return catalogueUrl ("/v1/genres/" + tidalEscape (path) + (playlists ? "/playlists" : "/albums"), {}, offset);
}

// Answers the number of elements on the page, not the number filed: a page of 50 with 2 unusable
// entries gives 50. The negative answers keep a stop (-1) and a missing item list (kNoItemList)
// apart from an empty page (0).
int CVLXTrackScannerTidal::fileGenrePage (const juce::var& reply, bool playlists, VLXPlaylistCollection* target,
                                          int playlistId, const std::function<void()>& clearOwnETags,
                                          const std::function<void (ItemFields&)>& completeItem)
{
    // The suffix picks the picture size for the kind of list, and nullptr tells readItem that the
    // key is no picture. "cover" counts only for albums.
    const auto imageSuffix = [playlists] (const juce::String& key) -> const char*
    {
        if (playlists)
            return key == "image" ? "/320x214.jpg" : nullptr;
        return key == "image" || key == "cover" ? "/160x160.jpg" : nullptr;
    };
    const auto fileItem = [&] (const juce::var& element)
    {
        if (element.getDynamicObject() == nullptr)
            return;
        auto f = readItem (element, imageSuffix);
        // Runs before the check for id and title, so an entry that is dropped below still takes
        // part in what completeItem carries from item to item.
        if (completeItem)
            completeItem (f);
        // Playlists are identified by their uuid, albums by their id; an entry lacking the one its
        // kind needs could not be loaded later and is dropped.
        const auto& id = playlists ? f.uuid : f.id;
        if (id.isEmpty() || f.title.isEmpty())
            return;
        auto* list = newCatalogueList (f.title, f.image, f.description, f.numberOfTracks, f.duration);
        if (playlists)
        {
            list->m_playlistId = playlistId;
            list->TidalPlaylistUuid = id;
        }
        else
            list->TidalAlbumId = id;
        linkListArtwork (list, m_linkArtwork);
        appendList (target, list);
        // Success is set per filed item. A page whose entries are all dropped leaves the outcome
        // as it was before.
        m_lastScanOk = true;
    };
    // A reply that is no object (an array, a text) is no page: nothing to file and nothing to tell.
    if (reply.getDynamicObject() == nullptr)
        return kNoItemList;
    int elements = 0;
    // The target's own counters are passed, so walkPage needs the tree lock for them: the total is
    // replaced by the reply's, while the page limit is added to the last count.
    const bool filed = walkPage (reply, &target->m_totalNumberOfItems, &target->m_lastNumberOfItems, clearOwnETags,
                                 fileItem, &elements, &treeLockOf (*target));
    sendChangeMessage();
    if (! filed)
        return -1;
    if (! reply.getProperty ("items", {}).isArray())
        return kNoItemList;
    // A page without items ends a genre's paging.
    if (elements == 0)
        m_lastScanOk = false;
    return elements;
}

bool CVLXTrackScannerTidal::addGenrePlaylists (const juce::String& path, const juce::String& name,
                                               const juce::String& imageUrl, const juce::String& description,
                                               int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                               VLXPlaylistCollection* target)
{
    return addGenreLists (true, path, name, imageUrl, description, numberOfTracks, duration, parent, target);
}

bool CVLXTrackScannerTidal::addGenreAlbums (const juce::String& path, const juce::String& name,
                                            const juce::String& imageUrl, const juce::String& description,
                                            int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                            VLXPlaylistCollection* target)
{
    return addGenreLists (false, path, name, imageUrl, description, numberOfTracks, duration, parent, target);
}

// Files one page of a genre's playlists or albums, starting at the target's paging offset. Without
// a target it makes the genre's node itself, from the name, picture and description given.
bool CVLXTrackScannerTidal::addGenreLists (bool playlists, const juce::String& path, const juce::String& name,
                                           const juce::String& imageUrl, const juce::String& description,
                                           int numberOfTracks, int duration, VLXPlaylistCollection* parent,
                                           VLXPlaylistCollection* target)
{
    // Other threads file into the same nodes: their fields are read and changed under the lock.
    const int offset = target != nullptr ? juce::jmax (0, pagingOf (*target, HeldItems::lists).offset) : 0;
    int parentKind = 0;
    if (parent != nullptr)
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*parent));
        parentKind = parent->m_playlistId;
    }
    Exchange reply;
    // No ETag is passed, so the request is unconditional.
    const auto outcome = requestPage ({ genrePageUrl (path, playlists, offset) }, reply);
    if (outcome == PageReply::unchanged)
        return true;
    if (outcome == PageReply::failed)
        return false;
    auto* object = reply.json.getDynamicObject();
    // An empty object counts as success and returns before a node is made, so such a genre leaves
    // nothing in the tree.
    if (object == nullptr || object->getProperties().size() == 0)
        return true;
    std::unique_ptr<VLXPlaylistCollection> unattached; // made without a parent: filled, then let go
    if (target == nullptr)
    {
        // A genre found by a search: its node goes under the search's node, which owns it.
        target = new VLXPlaylistCollection (parent != nullptr ? parent->getManager() : nullptr);
        target->Name = name;
        target->m_artworkUrl = imageUrl;
        target->Description = description;
        target->m_libraryLocation = 1;
        linkCollectionArtwork (target, imageUrl.isEmpty() || m_linkArtwork);
        // The node joins the parent before its page is filed, so it stays there even when the page
        // turns out empty. Without a parent, unattached frees it on return.
        if (parent != nullptr)
            appendChild (parent, target);
        else
            unattached.reset (target);
    }
    // The counts given by the caller seed the first item. With numberOfTracks = 10 and items
    // carrying 40, nothing and 25, the lists get 40, 40 and 25.
    int previousTracks = numberOfTracks, previousDuration = duration;
    // A genre item without its counts takes the previous item's.
    const auto carryCounts = [&] (ItemFields& f)
    {
        if (! f.hasNumberOfTracks)
            f.numberOfTracks = previousTracks;
        if (! f.hasDuration)
            f.duration = previousDuration;
        previousTracks = f.numberOfTracks;
        previousDuration = f.duration;
    };
    // The kind given to each playlist is the parent's, not the target's. When this thread is
    // stopped midway, the parent's ETag is cleared so that its next load is not answered as
    // unchanged.
    const int filed = fileGenrePage (
        reply.json, playlists, target, parentKind,
        [parent]
        {
            if (parent != nullptr)
            {
                const ScopedFilingLock sl (*parent);
                parent->m_tidalETag1.clear();
            }
        },
        carryCounts);
    // 3 elements or a missing item list give true; 0 elements or a stop (-1) give false.
    return filed > 0 || filed == kNoItemList;
}

void CVLXTrackScannerTidal::loadGenreAlbums (VLXPlaylistCollection* target)
{
    loadGenreLists (target, false);
}

void CVLXTrackScannerTidal::loadGenrePlaylists (VLXPlaylistCollection* target)
{
    loadGenreLists (target, true);
}

// Loads the page at m_offset of the genre m_path into an existing node. Unlike addGenreLists it
// goes through requestNodePage, so a first page is conditional and replaces what the node held.
void CVLXTrackScannerTidal::loadGenreLists (VLXPlaylistCollection* target, bool playlists)
{
    if (target == nullptr)
    {
        m_lastScanOk = false;
        return;
    }
    Exchange reply;
    if (! requestNodePage (genrePageUrl (m_path, playlists, m_offset), nullptr, target, reply))
        return;
    // A page with an item list is reported as a change, an empty one too; a stop is not.
    int kind = 0;
    {
        // The kind is copied out so that the lock is released before filing starts.
        const CRankedLock::ScopedLockType sl (treeLockOf (*target));
        kind = target->m_playlistId;
    }
    // requestNodePage has already stored the new ETag. If a stop leaves the page half filed, the
    // ETag must go, or the next load would be told that the incomplete node is current.
    const int filed = fileGenrePage (reply.json, playlists, target, kind,
                                     [target]
                                     {
                                         const ScopedFilingLock sl (*target);
                                         target->m_tidalETag1.clear();
                                     },
                                     {});
    if (filed >= 0)
        reportTidalModified();
}

// Refreshes the moods without emptying their node: each mood is matched by name and updated or
// added. The mood named by m_path, or every mood in a deep scan, also has its playlists loaded
// page by page; the others get only their own facts.
void CVLXTrackScannerTidal::loadMoods (VLXPlaylistCollection* moods)
{
    if (moods == nullptr || m_url.isEmpty())
    {
        m_lastScanOk = false;
        return;
    }
    Exchange reply;
    if (requestPage ({ m_url }, reply) != PageReply::fresh)
        return;
    if (const auto* items = reply.json.getArray())
    {
        const int n = items->size();
        for (int j = 0; j < n; ++j)
        {
            m_progress = (double) j / n;
            const auto& element = items->getReference (j);
            if (element.getDynamicObject() == nullptr)
                continue;
            auto f = readItem (element,
                               [] (const juce::String& key) -> const char*
                               { return key == "image" ? "/320x320.jpg" : nullptr; });
            if (f.name.isEmpty())
                continue;
            // Mood nodes are found again by their stored (escaped) name.
            escapeXml (f.name);
            // The mood nodes are the tree's: found, read and written under its lock, as the
            // message thread and the savers read them meanwhile.
            if (f.name == m_path || m_deepScan)
            {
                {
                    // Going back to offset 0 makes addMood treat the next page as a first one:
                    // asked for with the stored ETag, and replacing the old playlists if fresh.
                    const CRankedLock::ScopedLockType sl (treeLockOf (*moods));
                    if (auto* mood = moods->findCollectionByName (f.name))
                        setScannerOffset (*mood, 0);
                }
                for (;;)
                {
                    // f.image is passed by reference and may come back changed, so a later page
                    // starts with the last picture of the page before.
                    const bool added =
                        addMood (f.path, f.name, f.image, f.description, f.numberOfTracks, f.duration, moods);
                    // Taken only after addMood returns, so the lock is not held during its
                    // request, and released at the end of each round. The node is looked up again
                    // instead of keeping a pointer across the unlocked stretch.
                    const CRankedLock::ScopedLockType sl (treeLockOf (*moods));
                    auto* mood = moods->findCollectionByName (f.name);
                    if (! added || mood == nullptr)
                        break;
                    // The number of lists held becomes the next offset. With 120 playlists in
                    // pages of 50, the rounds end with 50, 100 and 120 held, and the third stops
                    // because 120 reaches the total.
                    const auto paging = pagingOf (*mood, HeldItems::lists);
                    // A page that adds nothing ends the paging: asking again would get the same page.
                    const bool grew = paging.held > paging.offset;
                    setScannerOffset (*mood, paging.held);
                    if (paging.held >= paging.total || ! grew)
                        break;
                }
            }
            else
            {
                // One hold of the lock covers the lookup and the append, so no thread that takes
                // the lock can add the same mood in between.
                const CRankedLock::ScopedLockType sl (treeLockOf (*moods));
                auto* mood = moods->findCollectionByName (f.name);
                if (mood == nullptr)
                {
                    mood = new VLXPlaylistCollection (moods->getManager());
                    mood->Name = f.name;
                    appendChild (moods, mood);
                }
                const ScopedFilingLock filing (*mood);
                mood->m_artworkUrl = f.image;
                mood->Description = f.description;
                mood->m_libraryLocation = 1;
                mood->m_tidalETag1 = moods->m_tidalETag1;
            }
            sendChangeMessage();
        }
    }
    m_lastScanOk = true;
    sendChangeMessage();
    reportTidalModified();
}

// Loads one page of a mood's playlists, at the offset stored in its node, or at 0 for a mood not
// yet in the tree. False when moods is null, the page is unchanged or a stop interrupts the
// emptying; a failed request gives true.
bool CVLXTrackScannerTidal::addMood (const juce::String& path, const juce::String& name, juce::String& imageUrl,
                                     const juce::String& description, int, int, VLXPlaylistCollection* moods)
{
    if (moods == nullptr)
        return false;
    // The moods node is the tree's: found and read under its lock (the page loaders, which free
    // moods, are kept out by this run's caller).
    VLXPlaylistCollection* existing = nullptr;
    int offset = 0;
    juce::String heldETag;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*moods));
        existing = moods->findCollectionByName (name);
        if (existing != nullptr)
        {
            offset = juce::jmax (0, existing->m_scannerOffset);
            heldETag = existing->m_tidalETag1;
        }
    }
    Exchange reply;
    // The ETag goes out only for the first page of a known mood. Later pages, and moods without a
    // node, pass an empty text, which sends no condition.
    const auto outcome = requestPage ({ catalogueUrl ("/v1/moods/" + tidalEscape (path) + "/playlists", {}, offset),
                                        existing != nullptr && offset == 0 ? heldETag : juce::String() },
                                      reply);
    // An unchanged mood ends its paging; a failed page leaves the mood as it was.
    if (outcome != PageReply::fresh)
        return outcome == PageReply::failed;
    // Emptied only once a fresh reply is in hand, so an unchanged or failed request keeps the
    // playlists already shown.
    if (existing != nullptr && offset == 0 && ! emptyForFirstPage (nullptr, existing))
        return false;
    const auto etag = reply.etag;
    if (existing != nullptr && etag.isNotEmpty())
    {
        const ScopedFilingLock sl (*existing);
        existing->m_tidalETag1 = etag;
    }
    // Owns a newly made mood while it is being filled. It is handed to the moods node at the end,
    // so other threads do not find it half built.
    std::unique_ptr<VLXPlaylistCollection> made;
    auto* mood = existing;
    if (mood == nullptr)
    {
        made = std::make_unique<VLXPlaylistCollection> (moods->getManager());
        mood = made.get();
        mood->Name = name;
        mood->m_artworkUrl = imageUrl;
        mood->Description = description;
        mood->m_libraryLocation = 1;
        if (etag.isNotEmpty())
            mood->m_tidalETag1 = etag;
    }
    if (reply.json.getProperty ("items", {}).isArray())
        linkCollectionArtwork (mood, imageUrl.isEmpty() || m_linkArtwork);
    int moodKind = 0;
    {
        const CRankedLock::ScopedLockType sl (treeLockOf (*mood));
        moodKind = mood->m_playlistId;
    }
    const auto filePlaylist = [&] (const juce::var& element)
    {
        const auto f = readItem (element,
                                 [] (const juce::String& k) -> const char*
                                 { return k == "image" || k == "cover" ? "/640x428.jpg" : nullptr; });
        // The latest picture is kept for the items after it: pictures A, none, B give lists with
        // A, A and B. A first item without one takes the mood's own picture, and an entry dropped
        // below still passes its picture on.
        if (f.image.isNotEmpty())
            imageUrl = f.image;
        if (f.uuid.isEmpty() || f.title.isEmpty())
            return;
        auto* list = newCatalogueList (f.title, imageUrl, f.description, f.numberOfTracks, f.duration);
        list->m_playlistId = moodKind;
        list->TidalPlaylistUuid = f.uuid;
        list->TidalETag = etag;
        appendList (mood, list);
        linkListArtwork (list, m_linkArtwork);
    };
    // Only the total is taken from the reply; nullptr leaves the mood's last count alone. A stop
    // of this thread clears the ETag of the moods node, not the mood's.
    walkPage (
        reply.json, &mood->m_totalNumberOfItems, nullptr,
        [moods]
        {
            const ScopedFilingLock sl (*moods);
            moods->m_tidalETag1.clear();
        },
        filePlaylist, nullptr, &treeLockOf (*mood));
    // A new mood joins the moods node once, whatever its reply held.
    if (made != nullptr)
        appendChild (moods, made.release());
    return true;
}
