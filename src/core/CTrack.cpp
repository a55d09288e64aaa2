/*
 * Copies, serialises and loads one piece of music. The XML half writes the fields as sibling
 * elements and reads them back leniently, carrying on past missing ones. The audio half either
 * opens a reader for reads on demand (openSource, then readSamples) or decodes everything into one
 * buffer (openAndRead), from a local file or from a web stream while it is still arriving. A
 * stream's reader works directly on the bytes in m_streamData, so wherever both are dropped the
 * reader goes first. Buffer, flags and progress are atomics because other threads look at them
 * during loading.
 */
#include "CTrack.h"

#include "CMirelMetadata.h"
#include "DebugTrace.h"
#include "XmlHelpers.h"

#include <limits>
#include <sys/stat.h>

namespace
{
constexpr juce::int64 kStreamUrlLifetimeSeconds = 1740;

// Numbering fields: a missing element means "no number" (-1).
void readNumbering (const juce::XmlElement& parent, const char* name, int& field)
{
    // Three outcomes: a missing element sets -1, even over DiscNumber's default of 1; an empty
    // element leaves the field as it was; text is read as a number, and text that does not start
    // with one gives 0.
    juce::String text;
    switch (getXmlChildState (parent, name, text))
    {
        case XmlChildState::missing:
            field = -1;
            break;
        case XmlChildState::text:
            field = text.getIntValue();
            break;
        case XmlChildState::empty:
            break;
    }
}

bool isRegularFile (const juce::String& path)
{
    // stat follows symbolic links, so a link to a regular file passes while a directory or device
    // does not.
    struct stat info;
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}
} // namespace

CTrack::CTrack() = default;

CTrack::~CTrack()
{
    // Needed although most members free themselves: the sample buffer is a raw pointer, and
    // members are destroyed in reverse order of declaration, which would take the stream bytes
    // away before the reader that uses them.
    releaseAudio();
}

// The caller owns the returned track.
CTrack* CTrack::createCopy (const CTrack* source)
{
    if (source == nullptr)
        return nullptr;
    auto* track = new CTrack();
    track->copyFrom (source);
    return track;
}

bool CTrack::copyFrom (const CTrack* other)
{
    if (other == nullptr)
        return false;
    // Without this test a self-copy would clear the very metadata list it is about to copy from.
    if (other == this)
        return true;

    m_localImageFile = other->m_localImageFile;
    m_localThumbImageFile = other->m_localThumbImageFile;
    m_artworkUrl = other->m_artworkUrl;
    m_available = other->m_available;
    m_libraryLocation = other->m_libraryLocation;
    m_uuid = other->m_uuid;

    TrackIndex = other->TrackIndex;
    SetIndex = other->SetIndex;
    File = other->File;
    Title = other->Title;
    Artist = other->Artist;
    ArtistId = other->ArtistId;
    Album = other->Album;
    AlbumId = other->AlbumId;
    AlbumArtist = other->AlbumArtist;
    Composer = other->Composer;
    Year = other->Year;
    Genre = other->Genre;
    DiscNumber = other->DiscNumber;
    m_sampleRate = other->m_sampleRate;
    m_playbackRate = other->m_playbackRate;
    m_bitDepth = other->m_bitDepth;
    m_numChannels = other->m_numChannels;
    m_duration = other->m_duration;
    m_isCompilation = other->m_isCompilation;
    m_fileType = other->m_fileType;
    StartPosition = other->StartPosition;
    EndPosition = other->EndPosition;
    TidalId = other->TidalId;
    TempStreamUrl = other->TempStreamUrl;
    m_streamUrlTime = other->m_streamUrlTime;
    m_tidalAlbumId = other->m_tidalAlbumId;
    m_tidalArtistId = other->m_tidalArtistId;
    m_iTunesTrackId = other->m_iTunesTrackId;
    m_containsArtwork = other->m_containsArtwork;
    // Atomics cannot be assigned from one another, so each value is loaded and stored separately.
    // The three are not one snapshot if the source is being loaded meanwhile.
    m_loading = other->m_loading.load();
    m_loaded = other->m_loaded.load();
    m_percentLoaded = other->m_percentLoaded.load();
    m_availableForStreaming = other->m_availableForStreaming;
    m_streamingQuality = other->m_streamingQuality;

    clearMetadata();
    m_metadata.reserve (other->m_metadata.size());
    // The records are copied one by one, because both tracks would otherwise point at the same
    // objects.
    for (const auto* record : other->m_metadata)
    {
        auto* copy = new CMirelMetadata();
        copy->copyFrom (record);
        m_metadata.push_back (copy);
    }
    return true;
}

bool CTrack::setFile (juce::String path)
{
    // Tested first, since a web address would fail the file check below. When that check fails,
    // File and Title keep their values.
    if (juce::URL::isProbablyAWebsiteURL (path))
    {
        File = path;
        return true;
    }
    if (! isRegularFile (path))
        return false;
    File = path;
    // The extension stays: "/music/song.flac" gives "song.flac". A path without a slash is taken
    // whole.
    if (Title.isEmpty())
        Title = path.fromLastOccurrenceOf ("/", false, false);
    return true;
}

int CTrack::getSampleRate (bool fileRate) const
{
    // With a file rate of 44100 and a playback rate of 48000, false gives 48000 and true gives
    // 44100. The initial playback rate of -1 means that none is set.
    if (! fileRate && m_playbackRate > 0)
        return m_playbackRate;
    return m_sampleRate;
}

void CTrack::setPlaybackRate (int rate)
{
    if (rate > 0)
        m_playbackRate = rate;
}

bool CTrack::setTempStreamUrl (juce::String url)
{
    if (url.isEmpty())
        return false;
    TempStreamUrl = std::move (url);
    return true;
}

bool CTrack::isStreamUrlFresh() const
{
    if (TempStreamUrl.isEmpty())
        return false;
    // Whole seconds on both sides. An address fetched at second 1000 is fresh up to and including
    // 2740. The fetch time is not part of the XML form, so an address read into a new track has
    // time 0 and counts as stale.
    const auto age = juce::Time::currentTimeMillis() / 1000 - m_streamUrlTime;
    return age <= kStreamUrlLifetimeSeconds;
}

bool CTrack::toXml (juce::String& out)
{
    // No enclosing element is written: the caller supplies it, and fromXml needs one because it
    // parses a single root. The identifier is made of hex digits, so it needs no escaping.
    out << "<m_uuid>" << m_uuid.toString() << "</m_uuid>";
    appendXmlText (out, "File", File);
    appendXmlInt (out, "TrackIndex", TrackIndex);
    appendXmlInt (out, "DiscNumber", DiscNumber);
    appendXmlInt (out, "SetIndex", SetIndex);
    appendXmlText (out, "TidalId", TidalId);
    appendXmlText (out, "TempStreamUrl", TempStreamUrl);
    appendXmlText (out, "Title", Title);
    appendXmlText (out, "m_artworkUrl", m_artworkUrl);
    appendXmlText (out, "Artist", Artist);
    appendXmlText (out, "ArtistId", ArtistId);
    appendXmlText (out, "AlbumArtist", AlbumArtist);
    appendXmlText (out, "Album", Album);
    appendXmlText (out, "AlbumId", AlbumId);
    appendXmlText (out, "Composer", Composer);
    appendXmlText (out, "Year", Year);
    appendXmlText (out, "Genre", Genre);
    appendXmlText (out, "m_localImageFile", m_localImageFile);
    appendXmlText (out, "m_localThumbImageFile", m_localThumbImageFile);
    appendXmlDouble (out, "StartPosition", StartPosition);
    appendXmlDouble (out, "EndPosition", EndPosition);
    // Catalogue ids, quality word and file type come from outside too: escaped like every text.
    appendXmlText (out, "m_tidalAlbumId", m_tidalAlbumId);
    appendXmlText (out, "m_tidalArtistId", m_tidalArtistId);
    appendXmlBool (out, "m_availableForStreaming", m_availableForStreaming);
    appendXmlText (out, "m_streamingQuality", m_streamingQuality);
    appendXmlInt (out, "m_libraryLocation", m_libraryLocation);
    appendXmlBool (out, "m_available", m_available);
    appendXmlBool (out, "m_containsArtwork", m_containsArtwork);
    appendXmlInt (out, "m_duration", m_duration);
    appendXmlInt (out, "m_sampleRate", m_sampleRate);
    appendXmlInt (out, "m_bitDepth", m_bitDepth);
    appendXmlInt (out, "m_numChannels", m_numChannels);
    appendXmlText (out, "m_fileType", m_fileType);
    appendXmlBool (out, "m_isCompilation", m_isCompilation);
    appendXmlText (out, "Description", Description);
    for (const auto* record : m_metadata)
    {
        // One element per record, repeated under the same tag that fromXmlElement iterates over;
        // the two names must change together.
        out << "<CMirelMetadata>";
        record->toXml (out);
        out << "</CMirelMetadata>";
    }
    return true;
}

bool CTrack::fromXml (const juce::String& text, int)
{
    auto root = parseXmlText (text, true); // a text of spaces is a text
    if (root == nullptr)
        return true;
    return fromXmlElement (*root);
}

namespace
{
/** Reads a child into a field other threads read: through a plain value, stored in one step. */
template <typename T, typename Reader>
void readSharedField (const juce::XmlElement& element, const char* name, CAtomicField<T>& field, Reader read)
{
    // Starts from the current value, so when the reader function leaves it alone the same value is
    // stored back.
    T value = field;
    read (element, name, value);
    field = value;
}
} // namespace

bool CTrack::fromXmlElement (const juce::XmlElement& element)
{
    bool result = true;
    juce::String text;

    // Only an element with text replaces the identity; otherwise the track keeps the one it has.
    if (getXmlChildState (element, "m_uuid", text) == XmlChildState::text)
        m_uuid = juce::Uuid (text);

    // Noted but not acted on: the remaining fields are still read, so a false result does not mean
    // an unchanged track. An empty element counts as present here, and the same goes for Title
    // below.
    if (getXmlChildState (element, "File", text) == XmlChildState::missing)
        result = false;
    readXmlChildText (element, "File", File);
    readNumbering (element, "TrackIndex", TrackIndex);
    readNumbering (element, "DiscNumber", DiscNumber);
    readNumbering (element, "SetIndex", SetIndex);
    readXmlChildText (element, "TidalId", TidalId);
    readXmlChildText (element, "TempStreamUrl", TempStreamUrl);
    if (getXmlChildState (element, "Title", text) == XmlChildState::missing)
        result = false;
    readXmlChildText (element, "Title", Title);
    readXmlChildText (element, "m_artworkUrl", m_artworkUrl);
    readXmlChildText (element, "Artist", Artist);
    readXmlChildText (element, "ArtistId", ArtistId);
    readXmlChildText (element, "AlbumArtist", AlbumArtist);
    readXmlChildText (element, "Album", Album);
    readXmlChildText (element, "AlbumId", AlbumId);
    readXmlChildText (element, "Composer", Composer);
    readXmlChildText (element, "Year", Year);
    readXmlChildText (element, "Genre", Genre);
    readXmlChildText (element, "m_localImageFile", m_localImageFile);
    readXmlChildText (element, "m_localThumbImageFile", m_localThumbImageFile);
    readSharedField (element, "StartPosition", StartPosition, readXmlChildDouble);
    readSharedField (element, "EndPosition", EndPosition, readXmlChildDouble);
    readXmlChildText (element, "m_tidalAlbumId", m_tidalAlbumId);
    readXmlChildText (element, "m_tidalArtistId", m_tidalArtistId);
    readXmlChildBool (element, "m_availableForStreaming", m_availableForStreaming);
    readXmlChildText (element, "m_streamingQuality", m_streamingQuality);
    readXmlChildInt (element, "m_libraryLocation", m_libraryLocation);
    readSharedField (element, "m_available", m_available, readXmlChildBool);
    readXmlChildBool (element, "m_containsArtwork", m_containsArtwork);
    readXmlChildInt (element, "m_duration", m_duration);
    readSharedField (element, "m_sampleRate", m_sampleRate, readXmlChildInt);
    readXmlChildInt (element, "m_bitDepth", m_bitDepth);
    readXmlChildInt (element, "m_numChannels", m_numChannels);
    readXmlChildText (element, "m_fileType", m_fileType);
    readXmlChildBool (element, "m_isCompilation", m_isCompilation);
    readXmlChildText (element, "Description", Description);

    // Records are added behind those the track already holds, and m_metadata takes the raw
    // pointers.
    for (auto* child : element.getChildWithTagNameIterator ("CMirelMetadata"))
    {
        auto* record = new CMirelMetadata();
        record->fromXmlElement (child);
        m_metadata.push_back (record);
    }

    // Has to come after m_available was read, because it overrides the stored value when the file
    // is gone. It can only withdraw availability, web addresses are not probed, and the result is
    // not affected.
    if (! juce::URL::isProbablyAWebsiteURL (File) && ! isRegularFile (File))
        m_available = false;
    return result;
}

// The order matters: a reader opened on a stream reads from m_streamData without a copy, so it is
// destroyed before those bytes.
bool CTrack::releaseAudio()
{
    m_reader.reset();
    // The exchange empties the pointer before the delete, so a thread that loads it from then on
    // finds null.
    delete m_sampleBuffer.exchange (nullptr);
    m_streamData.reset();
    for (auto& buffer : m_decodeBuffers)
        buffer.reset();
    m_loading = false;
    m_loaded = false;
    m_percentLoaded = 0.0f;
    return true;
}

namespace
{
// Counted in samples per channel, whereas the three constants below count bytes.
constexpr int kDecodeBlock = 512;
constexpr size_t kStreamReadBlock = 512;
// The test is "more than": with full 512-byte reads, 258 of them (132096 bytes) do not suffice and
// the 259th (132608) does.
constexpr size_t kBytesBeforeReader = 132300;
constexpr juce::int64 kBytesBeforeDecoding = 4096;

// A null thread means that there is nobody to ask, so loading runs to its end.
bool shouldExit (juce::Thread* thread)
{
    return thread != nullptr && thread->threadShouldExit();
}

// A sample buffer for the whole reader; null when the source is too long to hold in one buffer.
juce::AudioSampleBuffer* makeBufferFor (const juce::AudioFormatReader& reader)
{
    // The buffer counts samples in an int, and the casts below hold only after this check. At
    // 44100 Hz the limit is about 13.5 hours.
    if (reader.lengthInSamples <= 0 || reader.lengthInSamples > std::numeric_limits<int>::max() ||
        reader.numChannels == 0)
        return nullptr;
    return new juce::AudioSampleBuffer ((int) reader.numChannels, (int) reader.lengthInSamples);
}
} // namespace

bool CTrack::openSource (juce::AudioFormatManager& formats)
{
    // Runs before any check, so the earlier audio is gone even when the new source is refused.
    releaseAudio();
    if (juce::URL::isProbablyAWebsiteURL (File) || ! isRegularFile (File))
        return false;
    m_reader.reset (formats.createReaderFor (juce::File (File)));
    // A rate of zero or less is refused because the length is divided by it below.
    if (m_reader == nullptr || m_reader->sampleRate <= 0)
    {
        m_reader.reset();
        return false;
    }
    // In seconds: 441000 samples at 44100 Hz give 10.0.
    EndPosition = (double) m_reader->lengthInSamples / m_reader->sampleRate;
    return true;
}

void CTrack::readSamples (juce::AudioSampleBuffer* buffer, int destStart, int, juce::int64 readerStart, int numSamples)
{
    if (m_reader == nullptr || buffer == nullptr || destStart < 0 || numSamples <= 0)
        return;
    // Keeps the write inside the buffer: 512 samples asked for at position 900 of a 1024-sample
    // buffer become 124. A start at or past the end gives zero or less, and nothing is read.
    numSamples = juce::jmin (numSamples, buffer->getNumSamples() - destStart);
    if (numSamples > 0)
        m_reader->read (buffer, destStart, numSamples, readerStart, true, true);
}

bool CTrack::openAndRead (juce::Thread* thread, juce::AudioFormatManager& formats)
{
    // The reader goes first here too, as it may still be reading stream bytes of an earlier load.
    // m_loading is not raised in this method, only cleared on the two paths that decode
    // everything.
    m_reader.reset();
    delete m_sampleBuffer.exchange (nullptr);
    for (auto& buffer : m_decodeBuffers)
        buffer.reset();
    m_loaded = false;
    m_percentLoaded = 0.0f;

    if (! juce::URL::isProbablyAWebsiteURL (File))
    {
        if (isRegularFile (File))
            m_reader.reset (formats.createReaderFor (juce::File (File)));
        if (m_reader == nullptr || m_reader->sampleRate <= 0)
        {
            m_reader.reset();
            // Forgets a path that no format could read, so a later call fails at the file check
            // without trying the formats again.
            File = {};
            return false;
        }
        EndPosition = (double) m_reader->lengthInSamples / m_reader->sampleRate;
        auto* buffer = makeBufferFor (*m_reader);
        if (buffer == nullptr)
            return false;
        // Handed to the track before decoding, so it has an owner even if the loop is told to
        // stop. For a local file m_loaded marks the moment when all samples are in.
        m_sampleBuffer = buffer;
        const int length = buffer->getNumSamples();
        // Blocks let an exit request take effect between reads. A length of 1300 is read as 512,
        // 512 and 276.
        for (int position = 0; position < length; position += kDecodeBlock)
        {
            if (shouldExit (thread))
                return false;
            m_reader->read (buffer, position, juce::jmin (kDecodeBlock, length - position), position, true, true);
        }
        m_loading = false;
        m_loaded = true;
        return true;
    }

    // Nothing to fetch yet, which is no failure: true is returned with m_loaded still false, so
    // the result alone does not say that audio is there.
    if (TempStreamUrl.isEmpty())
        return true;
    auto stream = juce::URL (TempStreamUrl)
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                              .withConnectionTimeoutMs (2000)
                                              .withNumRedirectsToFollow (5));
    if (stream == nullptr)
        return false;
    const auto totalLength = stream->getTotalLength();
    debugTrace ("Stream size = %lld", (long long) totalLength);
    m_streamData.reset();
    // The array is sized once for the whole stream, so a server that does not tell the length (-1)
    // cannot be served.
    if (totalLength <= 0)
        return false;

    // The zero fill gives bytes that have not arrived a defined value. The block must not be
    // resized during the loop, because the reader keeps using this address.
    m_streamData = std::make_unique<juce::MemoryBlock> ((size_t) totalLength, true);
    auto* bytes = static_cast<char*> (m_streamData->getData());
    const auto length = (size_t) totalLength;
    size_t received = 0;
    int decoded = 0;
    bool result = true;

    // Each pass fetches at most 512 bytes and then decodes at most 512 samples. Once everything
    // has arrived, the passes only decode.
    while (! shouldExit (thread))
    {
        if (received < length)
        {
            const auto wanted = juce::jmin (kStreamReadBlock, length - received);
            const auto got = stream->read (bytes + received, (int) wanted);
            if (got <= 0)
                break; // the stream ended early: what arrived is all there is
            received += (size_t) got;
            if (received == length)
                m_percentLoaded = 100.0f;
        }

        // result stays false after a failed attempt, so the formats are tried once, not on each
        // pass. The download still goes on until the check at the end of the loop returns false.
        if (received > kBytesBeforeReader && m_reader == nullptr && result)
        {
            // The false means no copy. The stream announces the full length although only the
            // front part has arrived, so the format sees the final size from the start.
            m_reader.reset (formats.createReaderFor (std::make_unique<juce::MemoryInputStream> (bytes, length, false)));
            auto* buffer = m_reader != nullptr && m_reader->sampleRate > 0 ? makeBufferFor (*m_reader) : nullptr;
            if (buffer == nullptr)
            {
                m_reader.reset();
                result = false;
            }
            else
            {
                EndPosition = (double) m_reader->lengthInSamples / m_reader->sampleRate;
                m_sampleBuffer = buffer;
                // Here the flag means that the buffer exists, not that it is full: decoding goes
                // on behind it. It is set after the buffer is stored, so a thread that sees the
                // flag finds the buffer.
                m_loaded = true;
            }
        }

        if (auto* buffer = m_sampleBuffer.load();
            m_reader != nullptr && buffer != nullptr && stream->getPosition() > kBytesBeforeDecoding)
        {
            const int count = juce::jmin (kDecodeBlock, buffer->getNumSamples() - decoded);
            if (count > 0)
            {
                // The reader reads from the whole array, bytes still to come included: a block
                // counts as decoded only when the reader took nothing beyond what has arrived, else
                // it is decoded again once more has come (never audio made of the array's zeros).
                m_reader->read (buffer, decoded, count, decoded, true, true);
                // With 139776 bytes received and the reader at 140000, decoded stays put and the
                // next pass writes the same block again, by then with up to 140288 bytes. Once
                // everything has arrived the block counts wherever the reader stands.
                if (received == length || m_reader->input->getPosition() <= (juce::int64) received)
                    decoded += count;
            }
            // On success the reader and the stream bytes stay with the track until the next
            // release or load.
            if (decoded >= buffer->getNumSamples())
            {
                m_loading = false;
                m_loaded = true;
                return true;
            }
        }
        // Progress of the download, not of the decoding: 132608 of 1326080 bytes give 10.0.
        m_percentLoaded = (float) ((double) received / (double) length * 100.0);

        if (received >= length && m_reader == nullptr)
            return false; // everything arrived and no format reads it
    }
    // The reader reads from the stream bytes: it goes before them.
    m_reader.reset();
    // Reached after an exit request or an early end of the stream. The sample buffer is not
    // touched and still holds what was decoded so far.
    m_streamData.reset();
    return false;
}
