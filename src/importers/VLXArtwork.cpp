/*
 * Turns encoded picture bytes, local files or downloads into two files in an artwork folder, an
 * image and a thumbnail, and reads and writes the record that names them as XML.
 * createFromImageData brings raw bytes to about 320 and 128 pixels in width, while loadImage
 * decodes a file or download and passes it to setImage, which keeps the image's own size and
 * scales only the thumbnail. The header's announced size is held against limits before pixels are
 * decoded. Picture files are written through writeFile, which refuses paths outside the folder.
 */
#include "importers/VLXArtwork.h"

#include "core/DebugTrace.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>

namespace
{
// Target widths in pixels; heights follow from the picture's proportions. The PNG route meets them
// exactly, the JPEG route only as closely as the decoder's scaling factors allow.
constexpr int kImageWidth = 320;
constexpr int kThumbWidth = 128;

juce::int64 nowSeconds()
{
    return juce::Time::currentTimeMillis() / 1000;
}

// PNG is tried first and JPEG only when that fails, so the bytes can be in either form whatever
// the file they end up in is called.
bool encodeImage (const juce::Image& image, juce::MemoryBlock& bytes)
{
    bytes.reset();
    {
        // The scope ends this stream before the second try: on destruction it sets the block to
        // the length it wrote, which would spoil the JPEG bytes if it happened later.
        juce::MemoryOutputStream out (bytes, false);
        juce::PNGImageFormat png;
        if (png.writeImageToStream (image, out))
            return true;
    }
    bytes.reset();
    juce::MemoryOutputStream out (bytes, false);
    juce::JPEGImageFormat jpeg;
    return jpeg.writeImageToStream (image, out);
}

// Unlike encodeImage this has no JPEG fallback, so success means the bytes are PNG.
bool encodePng (const juce::Image& image, juce::MemoryBlock& bytes)
{
    bytes.reset();
    juce::MemoryOutputStream out (bytes, false);
    juce::PNGImageFormat png;
    return png.writeImageToStream (image, out);
}

// Most significant byte first, as PNG stores its numbers: 00 00 01 40 gives 320.
juce::uint32 bigEndian32 (const juce::uint8* p)
{
    return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | p[3];
}

/** The image resampled to width x height (medium quality). JUCE's own rescaled() leaves an image
    without alpha uncleared, so pixels the drawing only partly covers would carry whatever the
    memory held. */
juce::Image scaledCopy (const juce::Image& image, int width, int height)
{
    juce::Image out (image.hasAlphaChannel() ? juce::Image::ARGB : juce::Image::RGB, width, height, true);
    juce::Graphics g (out);
    // Each axis has its own factor, so a rounded height is still filled: 640 x 481 to 320 x 240
    // scales by 0.5 across and about 0.499 down. Both source sides are divisors and must not be 0.
    const auto transform = juce::AffineTransform::scale ((float) width / (float) image.getWidth(),
                                                         (float) height / (float) image.getHeight());
    // First the nearest pixels, which cover the whole canvas, then the smooth resampling over
    // them, so the partly covered edge pixels blend with the picture's own colours.
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.drawImageTransformed (image, transform, false);
    g.setImageResamplingQuality (juce::Graphics::mediumResamplingQuality);
    g.drawImageTransformed (image, transform, false);
    return out;
}

/** PNG through libpng's own reading interface, which reports damaged data as a failure. JUCE's
    reader, built against the system's libpng, returns from libpng's error callback, after which
    libpng jumps to a dead stack frame: one damaged picture would end the program. */
juce::Image decodePng (const void* data, size_t size)
{
    // libpng's simplified interface works in two steps: the begin call reads the header and fills
    // in size and format, and the finish call decodes into our pixels in whatever format was set
    // in between.
    png_image png;
    std::memset (&png, 0, sizeof (png));
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory (&png, data, size) == 0)
        return {};
    // Taken from the file's own format, before that field is overwritten with the one wanted.
    const bool hasAlpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    const int width = (int) png.width, height = (int) png.height;
    // JUCE keeps pixels as blue, green, red (and alpha, premultiplied) in memory on this platform.
    png.format = hasAlpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    juce::Image image (hasAlpha ? juce::Image::ARGB : juce::Image::RGB, width, height, false);
    bool ok = false;
    {
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readWrite);
        // Rows are decoded straight into JUCE's memory, so a pixel must take as many bytes there
        // as in the chosen format, else colours would land at the wrong offsets. libpng counts the
        // row stride in components, which here are one byte each.
        const bool layoutMatches = bitmap.pixelStride == (hasAlpha ? 4 : 3);
        ok = layoutMatches && png_image_finish_read (&png, nullptr, bitmap.data, bitmap.lineStride, nullptr) != 0;
        // libpng gives colours not yet multiplied by alpha, while JUCE's ARGB pixels hold them
        // multiplied: a red of 200 at alpha 128 becomes about 100.
        if (ok && hasAlpha)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y))->premultiply();
    }
    // Matters when the layout did not match: no finish call has then released what the begin call
    // set up.
    png_image_free (&png);
    return ok ? image : juce::Image();
}

/** After a decode that ended with a warning: true when the data was cut short, which leaves the
    rest of the picture blank; other warnings (stray bytes between markers, common in tag
    pictures) leave it whole. */
bool isDamagedJpeg (tjhandle decompressor)
{
    // Rests on the wording of the decoder's message, compared without case. The handle keeps only
    // its latest message, so ask before using it for anything else.
    return juce::String (tjGetErrorStr2 (decompressor)).containsIgnoreCase ("premature end");
}

// Tells writeJpegCopies what to do next: after failed it tries the PNG route, after corrupt it
// gives up, since the data itself is at fault.
enum class JpegResult
{
    ok,
    corrupt, // the data is damaged: the decoded picture would be partly blank
    failed   // the library could not do it (unsupported form, no memory)
};

/** Decodes the JPEG scaled to width x height and encodes it again (quality 85, 4:4:4). */
JpegResult reencodeJpeg (tjhandle decompressor, const std::vector<juce::uint8>& data, int width, int height,
                         juce::MemoryBlock& out)
{
    // The decoder can enlarge as well as shrink, so a narrow and very tall picture may pass the
    // caller's check on its original size and still be too large here. The product is taken in 64
    // bits because two int sides could overflow.
    if ((juce::int64) width * height > VLXArtwork::kMaxImagePixels)
        return JpegResult::failed;
    std::vector<unsigned char> rgb ((size_t) width * (size_t) height * 3, 0);
    // The library picks its scaling factor from width and height, so they must be a size TJSCALED
    // gave for this picture; a smaller result would leave part of the buffer black. The pitch of 0
    // means rows are packed without gaps.
    if (tjDecompress2 (decompressor, data.data(), (unsigned long) data.size(), rgb.data(), width, 0, height, TJPF_RGB,
                       0) != 0)
    {
        // A warning also gives a non-zero result, so the error code separates the cases: a real
        // error ends as failed, data cut short as corrupt, and with other warnings the decoded
        // pixels are used.
        if (tjGetErrorCode (decompressor) != TJERR_WARNING)
        {
            debugTrace ("Create Artwork Image File Failed: %s", tjGetErrorStr2 (decompressor));
            return JpegResult::failed;
        }
        if (isDamagedJpeg (decompressor))
        {
            debugTrace ("Create Artwork Image File Failed: %s", tjGetErrorStr2 (decompressor));
            return JpegResult::corrupt;
        }
    }

    tjhandle compressor = tjInitCompress();
    if (compressor == nullptr)
        return JpegResult::failed;
    // A null pointer makes the library allocate the buffer, which must go back through tjFree. out
    // takes its own copy, so the buffer is freed after success too.
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    const int rc = tjCompress2 (compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_444, 85,
                                TJFLAG_FASTDCT);
    if (rc == 0 && jpeg != nullptr && jpegSize > 0)
        out.replaceAll (jpeg, jpegSize);
    else
        debugTrace ("Create Artwork Image File Failed: %s", tjGetErrorStr2 (compressor));
    if (jpeg != nullptr)
        tjFree (jpeg);
    tjDestroy (compressor);
    // The size test catches a call that succeeded without giving bytes. It needs out to come in
    // empty, as the blocks of writeJpegCopies do.
    return rc == 0 && out.getSize() > 0 ? JpegResult::ok : JpegResult::failed;
}
} // namespace

//==============================================================================
VLXArtwork::VLXArtwork (int artworkType, juce::String artworkFolder)
    : m_artworkFolder (std::move (artworkFolder)), m_artworkType (artworkType), m_lastAccessed (nowSeconds())
{
}

VLXArtwork::~VLXArtwork() = default;

// Hands out the member itself, so a caller can change it. setImage empties it once both files are
// written, so a picture just stored is no longer found here.
juce::Image& VLXArtwork::getImage()
{
    return m_image;
}

// Drops the fraction but keeps at least one row: 640 x 481 at width 128 gives 96, and 5000 x 10
// gives 1 instead of 0. A side that is not positive gives 0.
int VLXArtwork::scaledHeight (int width, int height, int newWidth)
{
    if (width <= 0 || height <= 0)
        return 0;
    return juce::jmax (1, (int) ((float) height / (float) width * (float) newWidth));
}

bool VLXArtwork::isInsideArtworkFolder (const juce::String& path) const
{
    if (m_artworkFolder.isEmpty() || path.isEmpty() || ! juce::File::isAbsolutePath (m_artworkFolder) ||
        ! juce::File::isAbsolutePath (path))
        return false;
    // Only files directly in the folder: the record's own files are named there, and a link to a
    // subfolder cannot lead a write elsewhere.
    const juce::File file (path);
    // Compares paths only, so the file need not exist yet. The folder itself fails because its
    // parent is another directory, and names that begin with a dot are refused.
    return file.getParentDirectory() == juce::File (m_artworkFolder) && file.getFileName().isNotEmpty() &&
           ! file.getFileName().startsWithChar ('.');
}

// The path is checked at the write itself because m_filepath and m_thumbFilepath can come from XML
// through fromXmlElement.
bool VLXArtwork::writeFile (const juce::String& path, const juce::MemoryBlock& bytes) const
{
    if (! isInsideArtworkFolder (path))
    {
        debugTrace ("Artwork: refusing to write outside the artwork folder: %s", path.toRawUTF8());
        return false;
    }
    // The reason for a failure is dropped here; callers learn only that the write did not succeed.
    CMirelError error;
    return replaceFileContent (juce::File (path), bytes.getData(), bytes.getSize(), error);
}

//==============================================================================
bool VLXArtwork::readImageDimensions (const void* data, size_t size, int& width, int& height)
{
    // Callers must go by the return value: an unknown format leaves -1 in both, but a refused GIF
    // or JPEG may leave other numbers behind.
    width = height = -1;
    const auto* p = static_cast<const juce::uint8*> (data);
    if (p == nullptr)
        return false;
    static const juce::uint8 pngSignature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk name,
    // then 4 each of width and height.
    if (size >= 24 && std::memcmp (p, pngSignature, 8) == 0 && std::memcmp (p + 12, "IHDR", 4) == 0)
    {
        const auto w = bigEndian32 (p + 16), h = bigEndian32 (p + 20);
        // A value above the largest int would turn negative in the casts below.
        if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu)
            return false;
        width = (int) w;
        height = (int) h;
        return true;
    }
    if (size >= 10 && (std::memcmp (p, "GIF87a", 6) == 0 || std::memcmp (p, "GIF89a", 6) == 0))
    {
        // GIF stores its sides low byte first: 0x40 0x01 gives 320.
        width = p[6] | (p[7] << 8);
        height = p[8] | (p[9] << 8);
        return width > 0 && height > 0;
    }
    // A JPEG has its size in a frame header that follows a varying number of segments, not at a
    // fixed offset, so the library looks for it.
    if (size >= 4 && p[0] == 0xff && p[1] == 0xd8)
    {
        tjhandle handle = tjInitDecompress();
        if (handle == nullptr)
            return false;
        int subsampling = -1, colourspace = -1;
        const int rc =
            tjDecompressHeader3 (handle, p, (unsigned long) size, &width, &height, &subsampling, &colourspace);
        tjDestroy (handle);
        return rc == 0 && width > 0 && height > 0;
    }
    return false;
}

// Works from the header alone, before any memory for pixels is taken, because a small file can
// announce a huge picture. Data that is not PNG, GIF or JPEG is refused too, as its size cannot be
// read.
bool VLXArtwork::isDecodableSize (const void* data, size_t size)
{
    int width = 0, height = 0;
    if (! readImageDimensions (data, size, width, height))
        return false;
    return width <= kMaxImageSide && height <= kMaxImageSide && (juce::int64) width * height <= kMaxImagePixels;
}

// Chooses a decoder by the leading bytes and answers with an invalid image on failure. The size
// check has already shown that data is not null and holds at least 4 bytes, so the first two can
// be read without a test.
juce::Image VLXArtwork::decodeImage (const void* data, size_t size)
{
    if (! isDecodableSize (data, size))
        return {};
    const auto* p = static_cast<const juce::uint8*> (data);
    if (p[0] == 0x89 && p[1] == 'P')
        return decodePng (data, size);
    // With PNG and JPEG handled apart, only GIF data comes to JUCE's own loader.
    if (p[0] != 0xff || p[1] != 0xd8)
        return juce::ImageFileFormat::loadFrom (data, size);

    // JPEG through the same decoder as the scaled path, so damaged data is refused here as well
    // instead of giving a partly blank picture.
    tjhandle decompressor = tjInitDecompress();
    if (decompressor == nullptr)
        return {};
    int width = -1, height = -1, subsampling = -1, colourspace = -1;
    juce::Image image;
    if (tjDecompressHeader3 (decompressor, p, (unsigned long) size, &width, &height, &subsampling, &colourspace) == 0 &&
        width > 0 && height > 0)
    {
        juce::Image decoded (juce::Image::RGB, width, height, false);
        bool ok = false;
        {
            const juce::Image::BitmapData bitmap (decoded, juce::Image::BitmapData::writeOnly);
            // JUCE keeps RGB pixels as blue, green, red in memory on this platform.
            const int format = bitmap.pixelStride == 3 ? TJPF_BGR : TJPF_BGRX;
            ok = tjDecompress2 (decompressor, p, (unsigned long) size, bitmap.data, width, bitmap.lineStride, height,
                                format, 0) == 0;
            // A warning alone does not reject the picture, only one that says the data ended
            // early.
            if (! ok)
                ok = tjGetErrorCode (decompressor) == TJERR_WARNING && ! isDamagedJpeg (decompressor);
        }
        if (ok)
            image = decoded;
        else
            debugTrace ("Create Artwork Image File Failed: %s", tjGetErrorStr2 (decompressor));
    }
    tjDestroy (decompressor);
    return image;
}

//==============================================================================
bool VLXArtwork::toXml (juce::String& out)
{
    // Appends to out, so records can be written one after another into the same text. The element
    // names must stay equal to those fromXmlElement looks for. The uid and the two numbers need no
    // escaping, as their texts hold no markup characters.
    out << "<VLXArtwork>"
        << "<m_uid>" << m_uid.toString() << "</m_uid>"
        << "<m_filepath>" << escapedXml (m_filepath) << "</m_filepath>"
        << "<m_thumbFilepath>" << escapedXml (m_thumbFilepath) << "</m_thumbFilepath>"
        << "<m_originalUrl>" << escapedXml (m_originalUrl) << "</m_originalUrl>"
        << "<m_trackTitle>" << escapedXml (m_trackTitle) << "</m_trackTitle>"
        << "<m_artist>" << escapedXml (m_artist) << "</m_artist>"
        << "<m_album>" << escapedXml (m_album)
        << "</m_album>"
        // Escaped as well: a uuid text is hexadecimal and unchanged by it, and anything else
        // read into the field must not break the file for every other record.
        << "<m_libraryItemUuid>" << escapedXml (m_libraryItemUuid) << "</m_libraryItemUuid>"
        << "<m_artworkType>" << juce::String (m_artworkType) << "</m_artworkType>"
        << "<m_lastAccessed>" << juce::String (m_lastAccessed) << "</m_lastAccessed>"
        << "<m_tidalId>" << escapedXml (m_tidalId) << "</m_tidalId>"
        << "</VLXArtwork>";
    return true;
}

bool VLXArtwork::fromXml (juce::String xml)
{
    auto root = parseXmlText (xml, false);
    if (root == nullptr)
        return true;
    return fromXmlElement (*root);
}

// Fields are read one by one, so an incomplete record still gives what it has. Only a missing
// m_uid or m_artist element makes the answer false; in other states it passes, and without text
// the field keeps its earlier value.
bool VLXArtwork::fromXmlElement (const juce::XmlElement& element)
{
    juce::String text;
    const auto uidState = getXmlChildState (element, "m_uid", text);
    if (uidState == XmlChildState::text)
        m_uid = juce::Uuid (text.trim());

    // The parser has already turned entities into characters: the texts are final as read.
    readXmlChildText (element, "m_filepath", m_filepath);
    readXmlChildText (element, "m_thumbFilepath", m_thumbFilepath);
    readXmlChildText (element, "m_originalUrl", m_originalUrl);
    readXmlChildText (element, "m_trackTitle", m_trackTitle);
    const auto artistState = getXmlChildState (element, "m_artist", text);
    if (artistState == XmlChildState::text)
        m_artist = text;
    readXmlChildText (element, "m_album", m_album);
    readXmlChildText (element, "m_libraryItemUuid", m_libraryItemUuid);
    if (getXmlChildState (element, "m_artworkType", text) == XmlChildState::text)
        m_artworkType = text.getIntValue();
    readXmlChildText (element, "m_tidalId", m_tidalId);
    // A record without this text counts as accessed at the moment it is read.
    if (getXmlChildState (element, "m_lastAccessed", text) == XmlChildState::text)
        m_lastAccessed = text.getLargeIntValue();
    else
        m_lastAccessed = nowSeconds();

    return uidState != XmlChildState::missing && artistState != XmlChildState::missing;
}

//==============================================================================
bool VLXArtwork::loadImage()
{
    // Held to the end, download included, so another thread that wants this lock waits for the
    // network as well. setImage and createImageFiles take no lock of their own.
    const juce::ScopedLock sl (*m_recordLock);

    juce::String path = m_filepath;
    // When the stored path is empty, relative or gone, a file named after the uid in the artwork
    // folder is tried. setImage still writes to m_filepath, not to this path.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path) || ! juce::File (path).exists())
        path = m_artworkFolder.isEmpty() ? juce::String() : m_artworkFolder + "/" + m_uid.toString();

    if (path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile())
    {
        juce::MemoryBlock bytes;
        // Only a file that cannot be read leads on to the address below; one that is read but not
        // decoded ends the call with false.
        if (juce::File (path).loadFileAsData (bytes))
        {
            auto image = decodeImage (bytes.getData(), bytes.getSize());
            // A picture that is not ours (a list's own image file, named as both image and
            // thumbnail) is only checked, never rewritten.
            if (! isInsideArtworkFolder (path) || (path == m_filepath && m_filepath == m_thumbFilepath))
                return image.isValid();
            return setImage (image);
        }
    }

    const juce::URL url (m_originalUrl);
    if (m_originalUrl.isNotEmpty() && juce::URL::isProbablyAWebsiteURL (m_originalUrl))
    {
        debugTrace ("Loading image: %s", m_originalUrl.toRawUTF8());
        auto stream = url.createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                 .withConnectionTimeoutMs (2000)
                                                 .withNumRedirectsToFollow (5));
        if (stream == nullptr)
        {
            debugTrace ("image timed out");
            return false;
        }
        juce::MemoryBlock bytes;
        {
            // The scope ends the stream first, which cuts bytes to the length received before
            // decodeImage is given their size.
            juce::MemoryOutputStream out (bytes, false);
            // The limit keeps an endless answer from filling memory; a picture cut off there goes
            // to decodeImage like any other incomplete data.
            out.writeFromInputStream (*stream, kMaxDownloadBytes);
        }
        auto image = decodeImage (bytes.getData(), bytes.getSize());
        return setImage (image);
    }
    return false;
}

// On success both m_image and the caller's image are emptied, so the pixels do not stay in memory
// once they are on disk. If writing fails, both keep the picture.
bool VLXArtwork::setImage (juce::Image& image)
{
    if (! image.isValid())
        return false;
    m_image = image.createCopy();
    if (! createImageFiles())
        return false;
    m_image = juce::Image();
    image = juce::Image();
    return true;
}

// Works on m_image, which setImage fills first. The image is written before the thumbnail and is
// not taken back if the thumbnail fails, so false does not mean that nothing changed.
bool VLXArtwork::createImageFiles()
{
    debugTrace ("file image: %s", m_filepath.toRawUTF8());
    if (! m_image.isValid())
        return false;

    juce::MemoryBlock bytes;
    if (! encodeImage (m_image, bytes) || ! writeFile (m_filepath, bytes))
        return false;

    const int width = m_image.getWidth(), height = m_image.getHeight();
    const auto thumb = scaledCopy (m_image, kThumbWidth, scaledHeight (width, height, kThumbWidth));

    debugTrace ("Create Artwork Image File: %s", m_thumbFilepath.toRawUTF8());
    if (! encodeImage (thumb, bytes) || ! writeFile (m_thumbFilepath, bytes))
    {
        debugTrace ("Create Artwork Image File Failed: %s", m_thumbFilepath.toRawUTF8());
        return false;
    }
    return true;
}

//==============================================================================
bool VLXArtwork::createFromImageData (std::vector<juce::uint8>& data, bool forcePng)
{
    if (data.empty())
        return false;
    juce::MemoryInputStream in (data.data(), data.size(), false);
    // Recognised from the content, not from a file name; the object belongs to JUCE and is not
    // deleted here.
    auto* format = juce::ImageFileFormat::findImageFormatForStream (in);
    if (format == nullptr)
        return false;
    // Both paths are checked before any decoding, so a bad thumbnail path cannot leave the image
    // written alone.
    if (! isInsideArtworkFolder (m_filepath) || ! isInsideArtworkFolder (m_thumbFilepath))
    {
        debugTrace ("Artwork: refusing to write outside the artwork folder: %s", m_filepath.toRawUTF8());
        return false;
    }

    // forcePng selects the PNG route whatever the data is. writeJpegCopies calls back with it set,
    // and as this route never leads to writeJpegCopies, the two cannot call each other without
    // end. Without it, formats other than PNG and JPEG are refused.
    const juce::String name = forcePng ? juce::String ("PNG") : format->getFormatName();
    if (name == "PNG")
    {
        const auto image = decodeImage (data.data(), data.size());
        if (! image.isValid() || image.getWidth() <= 0 || image.getHeight() <= 0)
            return false;
        return writePngCopies (image);
    }
    if (name == "JPEG")
        return writeJpegCopies (data);
    return false;
}

// Both sizes are encoded before the first write, so an encoding failure leaves existing files as
// they were. Small pictures are enlarged: 100 x 50 becomes 320 x 160 and 128 x 64.
bool VLXArtwork::writePngCopies (const juce::Image& image)
{
    const int width = image.getWidth(), height = image.getHeight();
    const auto large = scaledCopy (image, kImageWidth, scaledHeight (width, height, kImageWidth));
    const auto small = scaledCopy (image, kThumbWidth, scaledHeight (width, height, kThumbWidth));
    juce::MemoryBlock largeBytes, smallBytes;
    if (! encodePng (large, largeBytes) || ! encodePng (small, smallBytes))
        return false;
    return writeFile (m_filepath, largeBytes) && writeFile (m_thumbFilepath, smallBytes);
}

// Decodes the JPEG once for each size, letting the decoder scale as it goes instead of resampling
// a full picture. When the library cannot do it, createFromImageData is asked for PNG copies.
bool VLXArtwork::writeJpegCopies (std::vector<juce::uint8>& data)
{
    tjhandle decompressor = tjInitDecompress();
    if (decompressor == nullptr)
        return false;

    int width = -1, height = -1, subsampling = -1, colourspace = -1;
    const bool headerRead = tjDecompressHeader3 (decompressor, data.data(), (unsigned long) data.size(), &width,
                                                 &height, &subsampling, &colourspace) == 0 &&
                            width > 0 && height > 0;
    if (! headerRead)
        debugTrace ("Create Artwork Image File Failed: %s", tjGetErrorStr2 (decompressor));

    // Ends without the PNG route, which would refuse the picture by the same limits in
    // isDecodableSize.
    if (headerRead &&
        (width > kMaxImageSide || height > kMaxImageSide || (juce::int64) width * height > kMaxImagePixels))
    {
        debugTrace ("Artwork: a picture of %d x %d is too large", width, height);
        tjDestroy (decompressor);
        return false;
    }

    // The decoder scales by the library's factors: take those whose width comes closest to the
    // image and thumbnail widths (the earlier factor on a tie).
    int imageW = width, imageH = height, thumbW = width, thumbH = height;
    if (headerRead)
    {
        int numFactors = 0;
        const tjscalingfactor* factors = tjGetScalingFactors (&numFactors);
        for (int i = 0; factors != nullptr && i < numFactors; ++i)
        {
            // TJSCALED rounds up just as the decoder does, so the sizes match what it can produce.
            // For a width of 1000, 3/8 gives 375, nearer to 320 than the 250 of 1/4, and 1/8 gives
            // 125 for the thumbnail. The full size stays if no factor comes closer.
            const int w = TJSCALED (width, factors[i]);
            const int h = TJSCALED (height, factors[i]);
            if (std::abs (w - kImageWidth) < std::abs (imageW - kImageWidth))
            {
                imageW = w;
                imageH = h;
            }
            if (std::abs (w - kThumbWidth) < std::abs (thumbW - kThumbWidth))
            {
                thumbW = w;
                thumbH = h;
            }
        }
    }

    bool result = false;
    if (headerRead && imageW > 0 && imageH > 0 && thumbW > 0 && thumbH > 0)
    {
        juce::MemoryBlock imageBytes, thumbBytes;
        // Neither file is written until both sizes are encoded. A corrupt outcome matches neither
        // branch below, so result stays false and the existing files stay untouched.
        auto outcome = reencodeJpeg (decompressor, data, imageW, imageH, imageBytes);
        if (outcome == JpegResult::ok)
            outcome = reencodeJpeg (decompressor, data, thumbW, thumbH, thumbBytes);
        if (outcome == JpegResult::ok)
            result = writeFile (m_filepath, imageBytes) && writeFile (m_thumbFilepath, thumbBytes);
        else if (outcome == JpegResult::failed)
            result = createFromImageData (data, true);
    }
    else
    {
        result = createFromImageData (data, true);
    }
    tjDestroy (decompressor);
    return result;
}
