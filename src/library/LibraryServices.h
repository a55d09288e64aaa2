#pragma once

#include "core/CMetadataSet.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <utility>
#include <vector>

class CTrackList;
class VLXPlaylistCollection;

/* What the library needs of the subsystems above it (the local folder scanner and the artwork
   cache of the importers, the streaming catalogue client). The library declares them; those
   subsystems implement them and hand their object to the playlist manager at start-up. With
   nothing handed over the library does without (no scan, no artwork, no catalogue requests). */

/** The local folder scanner: lists the audio files under root folders and reads their tags into
    metadata sets, a batch at a time. */
class CLibraryFileScanner
{
public:
    virtual ~CLibraryFileScanner() = default;
    /** Forgets earlier lists and results, (re)opens the skip file, takes the roots and the
        excluded files; false when a root folder does not exist. */
    virtual bool openSkipFile (const juce::StringArray& rootFolders, const juce::StringArray& excludedFiles,
                               const juce::String& skipFilePath) = 0;
    /** n above 0: one scan reads at most n files after those already read; -1 reads all. */
    virtual void setBatchSize (int n) = 0;
    /** When not empty, a scan reads only this file. */
    virtual void setSingleFile (const juce::String& path) = 0;
    /** Runs one scan (the next batch) on the calling thread; stops between files when caller
        (may be null) or stopScan asks. */
    virtual void scanNextBatch (juce::Thread* caller) = 0;
    /** Metadata sets read by the scans since the last clearFileList, in reading order; owned by
        the scanner. */
    virtual const std::vector<CMetadataSet*>& getResults() const = 0;
    /** Deletes the results. */
    virtual void clearFileList() = 0;
    virtual int getNumFilesFound() const = 0;
    virtual int getNumFilesRead() const = 0;
    /** Its own percentage: 0 when a scan starts, 100 when the whole list was read. */
    virtual float getScanProgress() const = 0;
    /** Where the next scan starts in the current list: 0 before the first batch and after a scan
        that found nothing left to read. */
    virtual int getBatchPosition() const = 0;
    /** True while files of the current list remain to be read. */
    virtual bool hasMoreFiles() const = 0;
    /** True while a scan runs (on any thread). */
    virtual bool isScanning() const = 0;
    /** Asks a running scan to stop; returns once it has stopped. */
    virtual void stopScan() = 0;
    /** The music files the scan (since openSkipFile) could not add, each with why, in reading
        order. Asked between batches only. */
    virtual std::vector<std::pair<juce::String, juce::String>> getFilesNotAdded() const { return {}; }
};

/** Image and thumbnail paths of one artwork record. */
struct CLibraryArtworkPaths
{
    juce::String image;
    juce::String thumbnail;
    bool isValid() const { return image.isNotEmpty(); }
};

/** The artwork cache. */
class CLibraryArtworkStore
{
public:
    virtual ~CLibraryArtworkStore() = default;
    /** Writes the artwork cache file of "local", "tidal" or "all". */
    virtual void saveToFile (const juce::String& type) = 0;
    /** Deletes that type's artwork and cache file and makes the default pictures again. */
    virtual void clearArtwork (const juce::String& type) = 0;
    /** The record kept for a picture of kind (1: embedded in or beside a local file) and its
        three keys, invalid when none. */
    virtual CLibraryArtworkPaths findArtwork (int kind, const juce::String& title, const juce::String& artist,
                                              const juce::String& album) = 0;
    /** Writes image and thumbnail files for the picture bytes and keeps the record: for a track's
        tag picture (kind 1) the record it already keeps for these names is rewritten, so filing a
        file again leaves one record; invalid paths when the bytes are not a picture. */
    virtual CLibraryArtworkPaths addEmbeddedArtwork (const juce::MemoryBlock& picture, int kind,
                                                     const juce::String& title, const juce::String& artist,
                                                     const juce::String& album) = 0;
    virtual juce::String getDefaultTrackArtPath() = 0;
    virtual juce::String getDefaultAlbumArtPath() = 0;
    virtual juce::String getDefaultPlaylistArtPath() = 0;
    virtual juce::String getDefaultArtistArtPath() = 0;
};

/** A worker thread of the streaming catalogue client as the library's completion handling sees
    it: a thread that broadcasts once when its run ends, with the flags the handling reads. */
class CLibraryStreamingWorker : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    explicit CLibraryStreamingWorker (const juce::String& name) : juce::Thread (name) {}

    std::atomic<bool> m_finished{ false };   // the run completed its request(s)
    std::atomic<bool> m_newResults{ false }; // results were filed before the broadcast
    std::atomic<bool> m_result{ false };     // the load-everything thread: every step succeeded
    std::atomic<bool> m_secondStep{ false }; // the load-everything thread: catalogue steps on
    std::atomic<bool> m_playWhenLoaded{ false };
    std::atomic<int> m_command{ 0 };
    std::atomic<int> m_scanKind{ 0 };
    CTrackList* m_targetList = nullptr;
    VLXPlaylistCollection* m_targetCollection = nullptr;
};
