/*
 * Turns the tracks of a DDP folder into float audio. Construction opens the image, then reads the
 * identifier and the map; the map hands back the start of the audio through setImageStream and
 * names the PQ file, whose packets become the track list. CD-TEXT names are laid over that list
 * last. readTrack combines the track times with the image start and bounds them by the real size
 * of the open image. m_imagePosition mirrors the file position between calls, so code that moves
 * the file must update it.
 */
#include "media/DDPReader.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace
{
// Padding is cut first because the whole text must match apart from letter case: "pq descr  " is
// accepted, "PQ DESCR 1" is not.
bool isPqDescriptor (std::string sub)
{
    while (! sub.empty() && (sub.back() == ' ' || sub.back() == '\0'))
        sub.pop_back();
    for (const char* name : { "PQ DESCR", "PQDESCR", "PQ_DESCR", "DDPPQ", "SD" })
        if (strcasecmp (sub.c_str(), name) == 0)
            return true;
    return false;
}

std::string withoutTrailingBlanks (std::string s)
{
    while (! s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

/** A data stream name from the map must name a file inside the set's folder. */
bool isPlainFileName (const std::string& name)
{
    return ! name.empty() && name != "." && name != ".." && name.find ('/') == std::string::npos &&
           name.find ('\\') == std::string::npos;
}
} // namespace

DDPReader::DDPReader (const juce::File& folder) : juce::AudioFormatReader (nullptr, "DDP"), m_ddpms (this)
{
    // open clears the identifier, the map and the image start, so it has to run before the
    // descriptors fill them. Its result is not needed here: without an image the tracks are still
    // listed, and readTrack returns 0.
    open (folder.getFullPathName().toStdString());
    loadDescriptors();
}

DDPReader::DDPReader (juce::InputStream* stream, const juce::String& formatName)
    : juce::AudioFormatReader (stream, formatName), m_ddpms (this)
{
    jassertfalse; // a DDP file set is a folder; open it with the folder constructor
}

DDPReader::~DDPReader()
{
    closeImage();
    while (! m_tracks.empty())
    {
        delete m_tracks.back();
        m_tracks.pop_back();
    }
}

void DDPReader::closeImage()
{
    if (m_image != nullptr)
        std::fclose (m_image);
    m_image = nullptr;
    m_imagePosition = 0;
    m_imageBytes = 0;
}

std::string DDPReader::folderWithSeparator() const
{
    if (! m_path.empty() && m_path.back() == '/')
        return m_path;
    return m_path + "/";
}

void DDPReader::reset()
{
    m_ddpid.reset();
    m_ddpms.reset();
    m_imageName.clear();
    m_imageStart = 0;
}

int DDPReader::open (const std::string& folderPath)
{
    reset();
    closeImage();
    m_path = folderPath;
    m_image = std::fopen ((folderWithSeparator() + "IMAGE.DAT").c_str(), "rb");
    if (m_image == nullptr)
        return 12;
    // An unknown size of -1 becomes 0, so readTrack finds no frames in the image.
    m_imageBytes = std::max (0L, ddpFileSize (m_image));
    m_imagePosition = 0;
    return 0;
}

// start counts stereo frames, not bytes: readTrack adds it to a track's start before multiplying
// by 4.
void DDPReader::setImageStream (const std::string& name, int start, int length)
{
    m_imageName = name;
    m_imageStart = start;
    m_imageLength = length;
}

void DDPReader::loadDescriptors()
{
    const std::string folder = folderWithSeparator();
    if (m_ddpid.ReadFile (folder + "DDPID") != 0 || m_ddpms.ReadFile (folder + "DDPMS") != 0)
        return;

    int result = 0;
    for (int i = 0; i < m_ddpms.getCount(); ++i)
    {
        if (strcasecmp (m_ddpms.getDST (i), "S0") != 0 || ! isPqDescriptor (m_ddpms.getSUB (i)))
            continue;
        const std::string name = withoutTrailingBlanks (m_ddpms.getDSN (i));
        if (! isPlainFileName (name))
        {
            std::printf ("<error>DDPReader::loadDescriptors() Data stream name is not a file of the set: %s</error>\n",
                         name.c_str());
            result = 12;
            continue;
        }
        result = m_pq.ReadFile (folder + name);
    }
    if (result != 0)
        return;
    buildTrackList();

    // ReadFile appends its entries, so old ones must go first. fillTrackInfo matches entries to
    // tracks by position and therefore needs the finished track list.
    m_ddpts.clear();
    if (m_ddpts.ReadFile (folder + "TS") == 0)
    {
        m_ddpts.fillTrackInfo (m_disc, m_tracks);
        return;
    }
    // -100 means that the pack file could not be read, so the second file name is tried in that
    // case alone.
    if (convertCdTextPacks (folder + "CDTEXT.BIN", folder + "TS") == -100)
    {
        std::printf ("No CDTEXT.BIN file in DDP file set.\n");
        if (convertCdTextPacks (folder + "cd_text.cdt", folder + "TS") == -100)
            std::printf ("No cd_text.cdt file in DDP file set.\n");
    }
}

int DDPReader::buildTrackList()
{
    m_pq.makeTrackList (m_tracks);
    return 0;
}

const TrackInfo* DDPReader::getTrack (int index) const
{
    return index >= 0 && index < (int) m_tracks.size() ? m_tracks[(size_t) index] : nullptr;
}

int DDPReader::convertCdTextPacks (const std::string& packPath, const std::string& textPath)
{
    // The paths are used as given: the reader builds them from the file set's own folder. A path
    // that is not absolute is not rebased onto "/Volumes/", the removable-disk mount folder of
    // another system, which does not exist here.
    DDPTS texts;
    BinTS packs (&texts);
    const int read = packs.ReadFile (packPath);
    if (read != 0)
    {
        std::printf ("ReadFile returns %d\n", read);
        return -100;
    }
    const int written = texts.WriteFile (textPath);
    std::printf ("WriteFile returns %d\n", written);
    return written;
}

int DDPReader::readTrack (int track, juce::AudioSampleBuffer& buffer, juce::int64 startFrame, int numFrames)
{
    if (m_image == nullptr || track < 0 || track >= (int) m_tracks.size())
        return 0;
    if (buffer.getNumChannels() < 2)
    {
        jassertfalse;
        return 0;
    }
    numFrames = std::min (numFrames, buffer.getNumSamples());
    if (startFrame < 0 || numFrames <= 0)
        return 0;

    const TrackInfo& entry = *m_tracks[(size_t) track];
    // The negated range also refuses a NaN start, and its upper bound keeps the product with 44100
    // well inside 64 bits.
    if (! (entry.m_start >= 0.0 && entry.m_start < 1.0e7))
        return 0;
    // A start of 2.0 s gives frame 88200; with an image start of 0 and startFrame 100, reading
    // begins at byte 88300 * 4 = 353200.
    const juce::int64 first = (juce::int64) (entry.m_start * 44100.0);
    const juce::int64 trackStart = first + m_imageStart;

    // What the image really holds bounds every read, whatever the descriptors claim.
    const juce::int64 imageFrames = m_imageBytes / 4;
    if (trackStart < 0 || trackStart >= imageFrames)
        return 0;

    juce::int64 length = imageFrames - trackStart; // a track without an end runs to the image's end
    if (entry.m_end > entry.m_start)
        length = std::min (length, (juce::int64) ((entry.m_end - entry.m_start) * 44100.0));
    if (startFrame >= length)
        return 0;
    numFrames = (int) std::min<juce::int64> (numFrames, length - startFrame);

    const juce::int64 bytePosition = (trackStart + startFrame) * 4;
    // A read that continues where the last one stopped needs no seek. Bytes of a partial last
    // frame are counted in m_imagePosition although they are not delivered, so a later call sees
    // the difference and seeks.
    if (bytePosition != m_imagePosition)
    {
        if (std::fseek (m_image, (long) bytePosition, SEEK_SET) != 0)
            return 0;
        m_imagePosition = bytePosition;
    }

    m_readBuffer.resize ((size_t) kChunkFrames * 4);
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    int done = 0;
    while (done < numFrames)
    {
        const int want = std::min (kChunkFrames, numFrames - done);
        const size_t got = std::fread (m_readBuffer.data(), 1, (size_t) want * 4, m_image);
        m_imagePosition += (juce::int64) got;
        const int frames = (int) (got / 4);
        if (frames == 0)
            break;
        for (int i = 0; i < frames; ++i)
        {
            const unsigned char* b = m_readBuffer.data() + (size_t) i * 4;
            for (int c = 0; c < 2; ++c)
            {
                // The low byte comes first: bytes 00 C0 give 0xC000, which is -16384. Moved to the
                // upper half of 32 bits and divided by 2^31, that becomes -0.5. The shift works on
                // the unsigned pattern so that no negative number is shifted.
                const auto v = (int16_t) (uint16_t) (b[2 * c] | (b[2 * c + 1] << 8));
                const auto wide = (int32_t) ((uint32_t) (uint16_t) v << 16);
                const float sample = (float) ((double) (float) wide / 2147483648.0);
                (c == 0 ? left : right)[done + i] = std::clamp (sample, -1.0f, 1.0f);
            }
        }
        done += frames;
        // A short read means the end of the image or a read error, so the frames converted so far
        // are the result.
        if ((size_t) frames * 4 < (size_t) want * 4)
            break;
    }
    return done;
}

bool DDPReader::readSamples (int* const*, int, int, juce::int64, int)
{
    return false;
}
