#pragma once

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <vector>

/** One cached piece of cover art: where it came from (a web address, a local image file, or the
    bytes of a picture in an audio file's tags), the library item it belongs to, and the image and
    thumbnail files that hold it on disk. The pixels are held only while the files are written.

    Files are written only inside the artwork folder given at construction, each to a temporary
    file renamed over the old one; a record that names a file elsewhere (a list's own picture) only
    reads it. Pictures are decoded only when their stated size is within kMaxImageSide and
    kMaxImagePixels, so a hostile header cannot make the program allocate gigabytes. */
class VLXArtwork
{
public:
    static constexpr int kMaxImageSide = 16384;
    static constexpr juce::int64 kMaxImagePixels = 40 * 1000 * 1000;
    /** The most bytes taken from a web address for one picture. */
    static constexpr int kMaxDownloadBytes = 32 * 1024 * 1024;

    VLXArtwork (int artworkType, juce::String artworkFolder);
    virtual ~VLXArtwork();

    /** Appends the record's "VLXArtwork" element; true. */
    virtual bool toXml (juce::String& out);
    /** Fills the record from one element's text; false when "m_uid" or "m_artist" is missing. */
    virtual bool fromXml (juce::String xml);
    /** The same from an element already parsed (the cache file's reader hands each one over). */
    bool fromXmlElement (const juce::XmlElement& element);
    /** Obtains the image from its file or its web address and writes the image and thumbnail. */
    virtual bool loadImage();
    /** Writes the held image to the image file and a 128-pixel-wide thumbnail. */
    virtual bool createImageFiles();
    virtual juce::Image& getImage();
    /** Decodes a tag picture and writes a 320-wide image and a 128-wide thumbnail: JPEG is scaled
        while decoding and written as JPEG, anything else (or with forcePng) as PNG. True when both
        files were written. */
    virtual bool createFromImageData (std::vector<juce::uint8>& data, bool forcePng);
    /** Takes a copy of image and writes both files; on success both images end null. */
    virtual bool setImage (juce::Image& image);

    juce::String getFilepath() const { return m_filepath; }
    juce::String getThumbFilepath() const { return m_thumbFilepath; }
    juce::String getOriginalUrl() const { return m_originalUrl; }
    juce::String getTrackTitle() const { return m_trackTitle; }
    juce::String getArtist() const { return m_artist; }
    juce::String getAlbum() const { return m_album; }
    juce::String getLibraryItemUuid() const { return m_libraryItemUuid; }
    juce::String getTidalId() const { return m_tidalId; }
    juce::String getUid() const { return m_uid.toString(); }
    void setFilepath (juce::String path) { m_filepath = std::move (path); }

    /** The lock that serialises image loading with the owner's record list (its manager's). */
    void setRecordLock (juce::CriticalSection* lock) { m_recordLock = lock; }
    /** True when path lies inside this record's artwork folder (where it may write). */
    bool isInsideArtworkFolder (const juce::String& path) const;

    /** The width and height an image's header states (PNG, JPEG, GIF); false for other data. */
    static bool readImageDimensions (const void* data, size_t size, int& width, int& height);
    /** readImageDimensions within the size limits; false for unknown or oversized pictures. */
    static bool isDecodableSize (const void* data, size_t size);
    /** Decodes image bytes with JUCE after the size check; null for anything else. */
    static juce::Image decodeImage (const void* data, size_t size);
    /** The height of an image scaled to newWidth, truncated but at least 1. */
    static int scaledHeight (int width, int height, int newWidth);

    juce::Uuid m_uid;
    juce::String m_filepath;
    juce::String m_thumbFilepath;
    juce::String m_originalUrl;
    juce::String m_trackTitle;
    juce::String m_artist;
    juce::String m_album;
    juce::String m_libraryItemUuid;
    juce::Image m_image;
    juce::String m_artworkFolder;
    juce::int32 m_artworkType = 0;
    juce::int64 m_lastAccessed = 0;
    juce::String m_tidalId;

private:
    bool writeJpegCopies (std::vector<juce::uint8>& data);
    bool writePngCopies (const juce::Image& image);
    bool writeFile (const juce::String& path, const juce::MemoryBlock& bytes) const;

    juce::CriticalSection m_ownLock;
    juce::CriticalSection* m_recordLock = &m_ownLock;

    JUCE_DECLARE_NON_COPYABLE (VLXArtwork)
};
