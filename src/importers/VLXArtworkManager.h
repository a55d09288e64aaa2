#pragma once

#include "core/CPlaylistItem.h"
#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "importers/ILocalMusicLibrary.h"
#include "importers/VLXArtwork.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class VLXArtworkManager;

/** Reads the artwork cache file once at start-up ("Loading Artwork"). */
class CLoadArtworkCacheThread : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    explicit CLoadArtworkCacheThread (VLXArtworkManager& manager);
    ~CLoadArtworkCacheThread() override;
    void run() override;

private:
    VLXArtworkManager& m_manager;
    bool m_finished = false;
};

/** The background image loader ("Load Images"): started and stopped with the manager; it has no
    work of its own, since links load their images on their callers' threads. */
class VLXLoadImagesThread : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    VLXLoadImagesThread();
    ~VLXLoadImagesThread() override;
    void run() override {}
};

/** A foreground image loader with a progress window: fetches the image of every record that has
    a web address and no image yet. */
class VLXLoadImagesThreadProgress : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    explicit VLXLoadImagesThreadProgress (VLXArtworkManager& manager);
    ~VLXLoadImagesThreadProgress() override;
    void run() override;

private:
    VLXArtworkManager& m_manager;
};

/** The artwork cache: owns every artwork record, finds the record of a library item, makes new
    records and their files, and gives items the paths of their image and thumbnail files. It also
    writes the default images and loads and saves "TavoArtwork.xml".

    Every walk over and change of the record list runs under the record lock, so lookups, links,
    tag pictures, the cache loader and saves never see a half-changed list. Lookups use indexes
    kept beside the list (by TIDAL id, by web address, by title/artist/album), so linking n items
    costs about n lookups, not n x records. */
class VLXArtworkManager : public juce::ChangeBroadcaster, public juce::ChangeListener
{
public:
    VLXArtworkManager();
    ~VLXArtworkManager() override;

    /** Start-up (message thread): the artwork folder, the cache loader, the default images and the
        image loader. */
    void startLoading();
    /** Quit: waits for the cache loader, stops the image loader and deletes every record. */
    void shutdown();
    /** The quit's first step for the artwork, off the message thread: asks the cache loader to end
        (it may be reading a large cache file) and waits for it at most timeoutMs. True when no
        loader runs any more; shutdown then waits for nothing. */
    bool stopLoading (int timeoutMs);
    /** True while the cache loader's thread has not ended. */
    bool isLoading() const;
    /** Stops and deletes the image loader, then deletes every record. */
    void stopAndClear();

    /** The artwork folder (the same for every source), created when missing. */
    juce::String getArtworkFolder (const juce::String& source);
    /** "TavoArtwork.xml" beside the settings file (the same for every source). */
    juce::String getCacheFilePath (const juce::String& source);
    /** Writes every record whose image file exists; with no records, leaves the file alone. */
    bool saveToFile (const juce::String& source);
    /** Replaces the records with those of the cache file; clears the artwork on a version
        mismatch. thread, when given, is polled so a quit need not wait for a long read. */
    bool loadFromFile (const juce::String& source, juce::Thread* thread);

    VLXArtwork* findArtwork (int artworkType, const juce::String& title, const juce::String& artist,
                             const juce::String& album);
    VLXArtwork* findArtworkByTidalId (const juce::String& tidalId);
    VLXArtwork* findArtworkByUrl (const juce::String& url);

    bool linkTrackArtwork (CTrack* track, bool loadNow);
    bool linkItemArtwork (CTrackList* list, bool loadNow);
    /** A library collection (artist, genre or mood): anything with getName, getArtistId and
        getTidalUuid that is a CPlaylistItem. */
    template <class Collection> bool linkCollectionArtwork (Collection* collection, bool loadNow)
    {
        if (collection == nullptr)
            return false;
        return linkCollectionArtwork (static_cast<CPlaylistItem*> (collection), collection->getName(),
                                      collection->getArtistId(), collection->getTidalUuid(), loadNow);
    }
    bool linkCollectionArtwork (CPlaylistItem* collection, const juce::String& name, const juce::String& artistId,
                                const juce::String& tidalUuid, bool loadNow);

    /** A record for a picture from a file's tags; null when it cannot be decoded or written. */
    VLXArtwork* addEmbeddedArtwork (std::vector<juce::uint8>& data, int artworkType, const juce::String& title,
                                    const juce::String& artist, const juce::String& album);
    /** The track builder's step for a tag picture, in one piece under the lock: the track's record
        (findArtwork type 1) rewritten from the picture, or a new one; the paths of its two files,
        false when the picture gave none. */
    bool storeEmbeddedArtwork (std::vector<juce::uint8>& data, const juce::String& title, const juce::String& artist,
                               const juce::String& album, juce::String& imageFile, juce::String& thumbFile);
    VLXArtwork* createArtworkRecord (int artworkType, const juce::String& title, const juce::String& artist,
                                     const juce::String& album);

    /** Deletes the artwork folder, the cache file and every record, then writes the defaults. */
    void clearArtwork (const juce::String& source);
    /** Writes each missing default image, then saves the cache file. */
    void createDefaultArtwork();

    juce::String getDefaultTrackArtPath();
    juce::String getDefaultAlbumArtPath();
    juce::String getDefaultPlaylistArtPath();
    juce::String getDefaultArtistArtPath();

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** The foreground loader's work, under the record lock: fetches the picture of every record
        that has a web address and holds no image, until shouldStop answers true. */
    void fetchMissingImages (const std::function<bool()>& shouldStop, const std::function<void (double)>& progress,
                             const std::function<void()>& fetched);

    //==============================================================================
    // What the manager needs from above: the program's embedded images (by resource name, such
    // as "DefaultAlbumArt_png") and the library's status fields (the registered library progress
    // when none is given).
    using ImageResourceSource = std::function<juce::MemoryBlock (const juce::String& resourceName)>;
    void setImageResourceSource (ImageResourceSource source) { m_imageResources = std::move (source); }
    void setLibraryStatus (CLibraryProgress* status) { m_status = status; }

    juce::CriticalSection& getRecordLock() { return m_recordLock; }
    int getNumArtworks() const;
    /** The record at index, or null. For inspection: the pointer is valid until the list changes. */
    VLXArtwork* getArtwork (int index) const;
    bool hasImageLoader() const;

    /** The source word of a library location: 0 "local", 1 "tidal", 2 "tavo", else "local". */
    static juce::String sourceForLocation (int libraryLocation);

private:
    struct StringHash
    {
        size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hash(); }
    };
    using Index = std::unordered_map<juce::String, std::vector<VLXArtwork*>, StringHash>;

    void appendRecord (VLXArtwork* record);
    void deleteAllRecords();
    void stopImageLoader();
    static juce::String naturalKey (const juce::String& text);
    static void touch (VLXArtwork* record);
    VLXArtwork* newRecord (int artworkType, const juce::String& folder);
    /** A link's end when a record was found: its paths, or its image loaded again. */
    bool linkFoundRecord (VLXArtwork* found, CPlaylistItem& item, bool isTrack);
    /** A link's end with a new record: the item gets its paths, the image is loaded, and the
        record is kept only when that worked. */
    bool linkNewRecord (std::unique_ptr<VLXArtwork> record, CPlaylistItem& item);
    void setStatus (bool busy, double progress, const juce::String& text);

    std::vector<VLXArtwork*> m_artworks;
    juce::String m_localArtworkFolder;
    mutable juce::CriticalSection m_recordLock;

    // A save waits while the cache file is read: the records held then are not yet the file's, and
    // writing them would leave the file with a part of them.
    std::mutex m_loadMutex;
    std::condition_variable m_loadEnded;
    bool m_loadRunning = false;

    mutable std::mutex m_threadLock; // guards the two thread pointers, never held while waiting
    std::unique_ptr<VLXLoadImagesThread> m_loadImagesThread;
    std::unique_ptr<CLoadArtworkCacheThread> m_loadCacheThread;

    Index m_byTidalId, m_byUrl, m_byAlbum, m_byItem;

    ImageResourceSource m_imageResources;
    CLibraryProgress* m_status = nullptr;
    CLibraryProgress* libraryStatus() const;

    JUCE_DECLARE_NON_COPYABLE (VLXArtworkManager)
};
