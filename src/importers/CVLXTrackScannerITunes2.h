#pragma once

#include "core/CMetadataSet.h"
#include "core/CMirelError.h"
#include "importers/ILocalMusicLibrary.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

/** Imports the iTunes library (the XML property list iTunes writes when sharing is on) into the
    local part of the music library: every listed audio file is read into a tag set and built into
    tracks under "Local Music" in batches, then the user's own playlists are rebuilt under "Local
    Playlists" (a playlist of the same name from an earlier import is replaced). */
class CVLXTrackScannerITunes2 : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    /** Tracks are built in batches of this many (and the rest at the end). */
    static constexpr int kBatchSize = 501;

    explicit CVLXTrackScannerITunes2 (const juce::String& threadName, ILocalMusicLibrary* library = nullptr);
    ~CVLXTrackScannerITunes2() override;

    void setLibrary (ILocalMusicLibrary* library) { m_library = library; }

    /** Reads the library file named by the iTunes path setting; true when it parsed. */
    bool loadLibraryXml();
    /** The same for a given file (loadLibraryXml's step once the path is known). */
    bool loadLibraryXml (const juce::File& file);

    /** Starts the import thread; the path is not used and the result object is left alone. */
    virtual bool scan (const juce::String& path, CMirelError& error);
    void run() override;

    /** Reads one listed file into a tag set, queued for the next batch. */
    void scanTrackFile (const juce::String& location, const juce::String& trackId, const juce::String& name,
                        const juce::String& artist, const juce::String& album);
    /** Rebuilds the playlists of the "Playlists" array; false only for a null array. */
    bool importPlaylists (const juce::XmlElement* array);

    /** A library "Location" (a file URL) as a local path: "file://localhost" or "file://" dropped,
        %XX sequences decoded (as UTF-8), "+" kept. */
    static juce::String locationToPath (const juce::String& location);

    /** The file the library is read from: the iTunes path setting (a folder gives its
        "iTunes Music Library.xml"), or ~/Music/iTunes/iTunes Music Library.xml when empty. */
    static juce::File getLibraryFile();

    std::unique_ptr<juce::XmlElement> m_libraryXml;
    std::vector<CMetadataSet*> m_pendingMetadata;
    bool m_tracksScanned = false;
    /** Track files queued by this import, for the status texts. */
    int m_numTracks = 0;

private:
    void runBatch (double progress, const juce::String& firstText, double albumsProgress, double doneProgress);
    void deletePendingMetadata();
    const juce::XmlElement* topLevelDictionary() const;
    void setStatus (bool busy, double progress, const juce::String& text);

    ILocalMusicLibrary* m_library = nullptr;
    double m_progress = 1.0;

    JUCE_DECLARE_NON_COPYABLE (CVLXTrackScannerITunes2)
};
