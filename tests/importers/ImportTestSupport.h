#pragma once

#include "core/CMetadataSet.h"
#include "importers/ILocalMusicLibrary.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include "DsfWriter.h"

#include <taglib/id3v2tag.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace importtest
{
/** Registers the shared audio formats once (DSD included). */
void ensureFormats();

juce::File tempFolder (const juce::String& prefix);

/** Runs a command line tool; true when it exited with 0. */
bool runTool (const juce::StringArray& args, juce::String* output = nullptr);

/** A short stereo sine written with JUCE's WAV writer. */
bool writeWav (const juce::File& file, double seconds = 0.3, double rate = 44100.0, int bits = 16);

/** A DSF file of spec with the rendered tag (ID3v2.4) appended as its metadata chunk, the header's
    total size and metadata pointer set to match; no chunk when tag is null. */
bool writeDsfWithTag (const juce::File& file, const harbell::fixtures::DsfSpec& spec, const TagLib::ID3v2::Tag* tag);
/** A text frame ("TPOS", "TCMP", ...) with one value. */
void addTextFrame (TagLib::ID3v2::Tag& tag, const char* id, const juce::String& text);
/** An attached picture frame with the bytes. */
void addPictureFrame (TagLib::ID3v2::Tag& tag, const juce::MemoryBlock& bytes, const char* mimeType);
juce::uint64 readLE64 (const juce::File& file, int offset);

/** A colourful test picture (gradient with a few rectangles). */
juce::Image makeImage (int width, int height);
juce::MemoryBlock encodeJpeg (const juce::Image& image, float quality = 0.85f);
juce::MemoryBlock encodePng (const juce::Image& image);
std::vector<juce::uint8> toVector (const juce::MemoryBlock& block);

/** The width and height of a picture file as JUCE decodes it (0 x 0 when it does not). */
juce::Rectangle<int> imageSizeOf (const juce::File& file);
/** "PNG", "JPEG" or "" from the file's first bytes. */
juce::String imageKindOf (const juce::File& file);

/** The names of the pairs, in order. */
juce::StringArray namesOf (const std::vector<CNameValuePair*>& pairs);
/** The value of the first pair with that name ("<missing>" when none). */
juce::String valueOf (const std::vector<CNameValuePair*>& pairs, const juce::String& name);
int countOf (const std::vector<CNameValuePair*>& pairs, const juce::String& name);
const CNameValuePair* pairNamed (const std::vector<CNameValuePair*>& pairs, const juce::String& name);

/** Owns the pairs that readTags appends. */
struct PairList
{
    ~PairList();
    std::vector<CNameValuePair*> pairs;
};

/** A music library standing in for the real one: tracks are made from the sets' "Title",
    "Artist", "Album" and "Track ID"; every batch and playlist change is recorded. */
class FakeLibrary : public ILocalMusicLibrary
{
public:
    void setStatus (bool busy, double progress, const juce::String& text) override;
    void setStatusText (const juce::String& text) override;
    float getProgress (juce::String& statusText) override;
    CRankedLock& getTrackBuildingLock() override { return m_buildLock; }
    CRankedLock& getLibraryLock() override { return m_libraryLock; }
    CTrackList* getOrCreateLocalTracks() override { return &m_localTracks; }
    bool createTrackFromMetadata (std::vector<CMetadataSet*>& sets, CTrackList* list, bool reportStatus) override;
    void insertTracksIntoLocalMusic (CTrackList* list, bool rebuild) override;
    CTrackList* findLocalPlaylist (const juce::String& name) override;
    void deleteLocalPlaylist (const juce::String& uuid) override;
    void appendLocalPlaylist (CTrackList* list) override;
    void markLibraryChanged() override { ++m_changedMarks; }

    CRankedLock m_buildLock{ LockRank::kLibraryLocalMusic, "test library's building lock" };
    CRankedLock m_libraryLock{ LockRank::kLibraryTree, "test library's tree lock" };
    CTrackList m_localTracks;
    std::vector<std::unique_ptr<CTrackList>> m_playlists;
    std::vector<int> m_batchSizes;
    std::vector<juce::String> m_statusTexts;
    std::atomic<double> m_progress{ 0.0 };
    bool m_busy = false;
    int m_changedMarks = 0;
    int m_deleted = 0;
    /** Called with every status text (the tests stop an import from here). */
    std::function<void (const juce::String&)> m_onStatus;
};
} // namespace importtest
