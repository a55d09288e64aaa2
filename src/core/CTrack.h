#pragma once

#include "CPlaylistItem.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <memory>

/** A block list the decoder may keep per track: a count and that many separately allocated blocks,
    all released with the record. */
struct CTrackDecodeBuffer
{
    juce::uint16 m_numBlocks = 0;
    std::vector<juce::HeapBlock<char>> m_blocks;
};

/** One piece of music: a local path or web address, its tags, its audio format, its streaming
    catalogue identifiers and stream address, and its audio once read into memory for playing.

    The tag and format fields are public data: scanners, the catalogue client, the library and the
    player read and write them directly. The audio state is shared between the player's read
    thread (writer) and the audio thread (reader): m_sampleBuffer and the three flags are atomics,
    so the reader sees a buffer only once it is stored whole, and sees m_playable only after the
    buffer it refers to. Deleting the buffer (releaseAudio) must not race with the audio thread:
    the player takes a buffer away and frees it only once the audio thread has left the block that
    could be reading it. */
class CTrack : public CPlaylistItem
{
public:
    CTrack();
    ~CTrack() override;

    /** A new track filled by copyFrom (source); null for a null source. */
    static CTrack* createCopy (const CTrack* source);

    /** Takes every field of other except Description, m_playlistId, m_parent, m_params, m_artwork,
        the audio objects and m_playable; the identity is copied too. Metadata records are replaced
        by copies of the other's. False, changing nothing, for a null other. */
    bool copyFrom (const CTrack* other);

    /** A web address is taken as it is; a local path only when a regular file exists there, and
        then an empty Title becomes the file name. */
    bool setFile (juce::String path);

    /** m_playbackRate when fileRate is false and a playback rate is set, else m_sampleRate. */
    int getSampleRate (bool fileRate) const;
    void setSampleRate (int rate) { m_sampleRate = rate; }
    /** Stores rates above 0; ignores every other value. */
    void setPlaybackRate (int rate);
    void setIsCompilation (bool isCompilation) { m_isCompilation = isCompilation; }

    /** Stores a non-empty address (the fetch time is the caller's to set); false for an empty one. */
    bool setTempStreamUrl (juce::String url);
    /** True when a stream address is stored and was fetched at most 1740 s ago. */
    bool isStreamUrlFresh() const;

    /** Appends the "MirelTrack" element content: one element per field, every text escaped. */
    bool toXml (juce::String& out) override;
    /** Reads the content of one element (whatever its name); the int is not used. False when File
        or Title is missing; true, unchanged, for text that holds no element. */
    bool fromXml (const juce::String& text, int) override;
    /** The same from an element already parsed (the track list hands over its children). */
    bool fromXmlElement (const juce::XmlElement& element);

    /** Deletes the reader, the sample buffer, the stream bytes and the decode buffers; clears
        m_loading and m_loaded and the load progress; m_playable keeps its value. */
    bool releaseAudio();

    /** Reads the whole source into m_sampleBuffer on the calling thread through the given format
        manager (the program's own, which holds WAV, AIFF, FLAC, Ogg Vorbis): a local file, or for a
        web address the bytes at TempStreamUrl. Stops with false when thread (may be null) is asked
        to exit. Kept for a read-ahead thread; the player reads through its own loader. */
    bool openAndRead (juce::Thread* thread, juce::AudioFormatManager& formats);
    /** Releases the audio, then opens m_reader on the local file and sets EndPosition, without
        decoding. False for a web address or a file no format reads. */
    bool openSource (juce::AudioFormatManager& formats);
    /** Reads numSamples of m_reader from readerStart into buffer from destStart (cut to the
        buffer's length); nothing without a reader or buffer. The third argument is not used. */
    void readSamples (juce::AudioSampleBuffer* buffer, int destStart, int, juce::int64 readerStart, int numSamples);

    juce::String getFile() const { return File; }
    juce::String getTitle() const { return Title; }
    juce::String getArtist() const { return Artist; }
    juce::String getArtistId() const { return ArtistId; }
    juce::String getAlbum() const { return Album; }
    juce::String getAlbumId() const { return AlbumId; }
    juce::String getAlbumArtist() const { return AlbumArtist; }
    juce::String getComposer() const { return Composer; }
    juce::String getGenre() const { return Genre; }
    juce::String getYear() const { return Year; }
    juce::String getFileType() const { return m_fileType; }
    juce::String getTidalId() const { return TidalId; }
    juce::String getTempStreamUrl() const { return TempStreamUrl; }
    juce::String getTidalAlbumId() const { return m_tidalAlbumId; }
    void setTidalAlbumId (juce::String id) { m_tidalAlbumId = std::move (id); }
    juce::String getTidalArtistId() const { return m_tidalArtistId; }
    juce::String getStreamingQuality() const { return m_streamingQuality; }
    juce::String getITunesTrackId() const { return m_iTunesTrackId; }

    int TrackIndex = -1;
    int SetIndex = -1;
    juce::String File;
    juce::String Title{ "Unknown Title" };
    juce::String Artist{ "Unknown Artist" };
    juce::String ArtistId;
    juce::String Album{ "Unknown Album" };
    juce::String AlbumId;
    juce::String AlbumArtist;
    juce::String Composer{ "Unknown Composer" };
    juce::String Year;
    juce::String Genre;
    int DiscNumber = 1;
    // The rates, the playable range and m_available are read by the audio thread while the read
    // thread (a new file's facts), the timer (a rate the device refused) or the player change them.
    CAtomicField<int> m_sampleRate{ 44100 };
    CAtomicField<int> m_playbackRate{ -1 };
    int m_bitDepth = 32;
    int m_numChannels = 2;
    int m_duration = 0; // seconds
    bool m_isCompilation = false;
    juce::String m_fileType;
    CAtomicField<double> StartPosition{ 0.0 }; // seconds
    CAtomicField<double> EndPosition{ 0.0 };   // seconds

    std::unique_ptr<juce::AudioFormatReader> m_reader;
    /** The decoded audio, owned; stored by the player's loader, which is given its address. */
    std::atomic<juce::AudioSampleBuffer*> m_sampleBuffer{ nullptr };
    std::array<std::unique_ptr<CTrackDecodeBuffer>, 4> m_decodeBuffers;
    std::unique_ptr<juce::MemoryBlock> m_streamData;

    juce::String TidalId;
    juce::String TempStreamUrl;
    juce::int64 m_streamUrlTime = 0; // seconds since 1970 when TempStreamUrl was fetched
    juce::String m_tidalAlbumId;
    juce::String m_tidalArtistId;
    juce::String m_iTunesTrackId; // kept for the playlist import; not part of the XML form
    bool m_containsArtwork = true;
    std::atomic<bool> m_loading{ false };
    std::atomic<bool> m_loaded{ false };
    std::atomic<bool> m_playable{ false };
    std::atomic<float> m_percentLoaded{ 0.0f };
    bool m_availableForStreaming = true;
    juce::String m_streamingQuality;
};

/** Tracks are shared between lists (a shared copy holds the very same track objects), so lists
    hold them by shared pointer: a list never frees a track another list still holds. */
using CTrackPtr = std::shared_ptr<CTrack>;
