#include "CTrack.h"

#include "CMirelMetadata.h"
#include "DebugTrace.h"
#include "XmlHelpers.h"

#include <limits>
#include <locale>
#include <sstream>
#include <sys/stat.h>

namespace
{
constexpr juce::int64 kStreamUrlLifetimeSeconds = 1740;

enum class Child
{
    missing,
    empty,
    text
};

// The text of the named child's first text node; the parser has decoded the entities already, so
// the text is final and is not unescaped again.
Child childText (const juce::XmlElement& parent, const char* name, juce::String& text)
{
    auto* child = parent.getChildByName (name);
    if (child == nullptr)
        return Child::missing;
    for (auto* node = child->getFirstChildElement(); node != nullptr; node = node->getNextElement())
    {
        if (node->isTextElement())
        {
            text = node->getText();
            return Child::text;
        }
    }
    return Child::empty;
}

void readText (const juce::XmlElement& parent, const char* name, juce::String& field)
{
    juce::String text;
    if (childText (parent, name, text) == Child::text)
        field = text;
}

void readInt (const juce::XmlElement& parent, const char* name, int& field)
{
    juce::String text;
    if (childText (parent, name, text) == Child::text)
        field = text.getIntValue();
}

void readBool (const juce::XmlElement& parent, const char* name, bool& field)
{
    juce::String text;
    if (childText (parent, name, text) == Child::text)
        field = text.getIntValue() != 0;
}

void readDouble (const juce::XmlElement& parent, const char* name, double& field)
{
    juce::String text;
    if (childText (parent, name, text) == Child::text)
        field = text.getDoubleValue();
}

// Numbering fields: a missing element means "no number" (-1).
void readNumbering (const juce::XmlElement& parent, const char* name, int& field)
{
    juce::String text;
    switch (childText (parent, name, text))
    {
        case Child::missing: field = -1; break;
        case Child::text: field = text.getIntValue(); break;
        case Child::empty: break;
    }
}

void appendText (juce::String& out, const char* name, const juce::String& value)
{
    out << "<" << name << ">" << encodeXmlText (escapedXml (value)) << "</" << name << ">";
}

template <typename Number>
void appendNumber (juce::String& out, const char* name, Number value)
{
    out << "<" << name << ">" << juce::String (value) << "</" << name << ">";
}

void appendBool (juce::String& out, const char* name, bool value)
{
    out << "<" << name << ">" << (value ? "1" : "0") << "</" << name << ">";
}

// The shortest text that reads back as the same double, independent of the C locale.
juce::String doubleText (double value)
{
    for (int precision : { 15, 16, 17 })
    {
        std::ostringstream stream;
        stream.imbue (std::locale::classic());
        stream.precision (precision);
        stream << value;
        juce::String text (stream.str());
        if (text.getDoubleValue() == value || precision == 17)
            return text;
    }
    return {};
}

void appendDouble (juce::String& out, const char* name, double value)
{
    out << "<" << name << ">" << doubleText (value) << "</" << name << ">";
}

bool isRegularFile (const juce::String& path)
{
    struct stat info;
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}
} // namespace

CTrack::CTrack() = default;

CTrack::~CTrack()
{
    releaseAudio();
}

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
    m_loading = other->m_loading.load();
    m_loaded = other->m_loaded.load();
    m_percentLoaded = other->m_percentLoaded.load();
    m_availableForStreaming = other->m_availableForStreaming;
    m_streamingQuality = other->m_streamingQuality;

    clearMetadata();
    m_metadata.reserve (other->m_metadata.size());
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
    if (juce::URL::isProbablyAWebsiteURL (path))
    {
        File = path;
        return true;
    }
    if (! isRegularFile (path))
        return false;
    File = path;
    if (Title.isEmpty())
        Title = path.fromLastOccurrenceOf ("/", false, false);
    return true;
}

int CTrack::getSampleRate (bool fileRate) const
{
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
    const auto age = juce::Time::currentTimeMillis() / 1000 - m_streamUrlTime;
    return age <= kStreamUrlLifetimeSeconds;
}

bool CTrack::toXml (juce::String& out)
{
    out << "<m_uuid>" << m_uuid.toString() << "</m_uuid>";
    appendText (out, "File", File);
    appendNumber (out, "TrackIndex", TrackIndex);
    appendNumber (out, "DiscNumber", DiscNumber);
    appendNumber (out, "SetIndex", SetIndex);
    appendText (out, "TidalId", TidalId);
    appendText (out, "TempStreamUrl", TempStreamUrl);
    appendText (out, "Title", Title);
    appendText (out, "m_artworkUrl", m_artworkUrl);
    appendText (out, "Artist", Artist);
    appendText (out, "ArtistId", ArtistId);
    appendText (out, "AlbumArtist", AlbumArtist);
    appendText (out, "Album", Album);
    appendText (out, "AlbumId", AlbumId);
    appendText (out, "Composer", Composer);
    appendText (out, "Year", Year);
    appendText (out, "Genre", Genre);
    appendText (out, "m_localImageFile", m_localImageFile);
    appendText (out, "m_localThumbImageFile", m_localThumbImageFile);
    appendDouble (out, "StartPosition", StartPosition);
    appendDouble (out, "EndPosition", EndPosition);
    // Catalogue ids, quality word and file type come from outside too: escaped like every text.
    appendText (out, "m_tidalAlbumId", m_tidalAlbumId);
    appendText (out, "m_tidalArtistId", m_tidalArtistId);
    appendBool (out, "m_availableForStreaming", m_availableForStreaming);
    appendText (out, "m_streamingQuality", m_streamingQuality);
    appendNumber (out, "m_libraryLocation", m_libraryLocation);
    appendBool (out, "m_available", m_available);
    appendBool (out, "m_containsArtwork", m_containsArtwork);
    appendNumber (out, "m_duration", m_duration);
    appendNumber (out, "m_sampleRate", m_sampleRate);
    appendNumber (out, "m_bitDepth", m_bitDepth);
    appendNumber (out, "m_numChannels", m_numChannels);
    appendText (out, "m_fileType", m_fileType);
    appendBool (out, "m_isCompilation", m_isCompilation);
    appendText (out, "Description", Description);
    for (const auto* record : m_metadata)
    {
        out << "<CMirelMetadata>";
        record->toXml (out);
        out << "</CMirelMetadata>";
    }
    return true;
}

bool CTrack::fromXml (const juce::String& text, int)
{
    juce::XmlDocument document (text);
    document.setEmptyTextElementsIgnored (false); // a text of spaces is a text
    auto root = document.getDocumentElement();
    if (root == nullptr)
        return true;
    return fromXmlElement (*root);
}

bool CTrack::fromXmlElement (const juce::XmlElement& element)
{
    bool result = true;
    juce::String text;

    if (childText (element, "m_uuid", text) == Child::text)
        m_uuid = juce::Uuid (text);

    if (childText (element, "File", text) == Child::missing)
        result = false;
    readText (element, "File", File);
    readNumbering (element, "TrackIndex", TrackIndex);
    readNumbering (element, "DiscNumber", DiscNumber);
    readNumbering (element, "SetIndex", SetIndex);
    readText (element, "TidalId", TidalId);
    readText (element, "TempStreamUrl", TempStreamUrl);
    if (childText (element, "Title", text) == Child::missing)
        result = false;
    readText (element, "Title", Title);
    readText (element, "m_artworkUrl", m_artworkUrl);
    readText (element, "Artist", Artist);
    readText (element, "ArtistId", ArtistId);
    readText (element, "AlbumArtist", AlbumArtist);
    readText (element, "Album", Album);
    readText (element, "AlbumId", AlbumId);
    readText (element, "Composer", Composer);
    readText (element, "Year", Year);
    readText (element, "Genre", Genre);
    readText (element, "m_localImageFile", m_localImageFile);
    readText (element, "m_localThumbImageFile", m_localThumbImageFile);
    readDouble (element, "StartPosition", StartPosition);
    readDouble (element, "EndPosition", EndPosition);
    readText (element, "m_tidalAlbumId", m_tidalAlbumId);
    readText (element, "m_tidalArtistId", m_tidalArtistId);
    readBool (element, "m_availableForStreaming", m_availableForStreaming);
    readText (element, "m_streamingQuality", m_streamingQuality);
    readInt (element, "m_libraryLocation", m_libraryLocation);
    readBool (element, "m_available", m_available);
    readBool (element, "m_containsArtwork", m_containsArtwork);
    readInt (element, "m_duration", m_duration);
    readInt (element, "m_sampleRate", m_sampleRate);
    readInt (element, "m_bitDepth", m_bitDepth);
    readInt (element, "m_numChannels", m_numChannels);
    readText (element, "m_fileType", m_fileType);
    readBool (element, "m_isCompilation", m_isCompilation);
    readText (element, "Description", Description);

    for (auto* child : element.getChildWithTagNameIterator ("CMirelMetadata"))
    {
        auto* record = new CMirelMetadata();
        record->fromXmlElement (child);
        m_metadata.push_back (record);
    }

    if (! juce::URL::isProbablyAWebsiteURL (File) && ! isRegularFile (File))
        m_available = false;
    return result;
}

bool CTrack::releaseAudio()
{
    m_reader.reset();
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
constexpr int kDecodeBlock = 512;
constexpr size_t kStreamReadBlock = 512;
constexpr size_t kBytesBeforeReader = 132300;
constexpr juce::int64 kBytesBeforeDecoding = 4096;

bool shouldExit (juce::Thread* thread)
{
    return thread != nullptr && thread->threadShouldExit();
}

// A sample buffer for the whole reader; null when the source is too long to hold in one buffer.
juce::AudioSampleBuffer* makeBufferFor (const juce::AudioFormatReader& reader)
{
    if (reader.lengthInSamples <= 0 || reader.lengthInSamples > std::numeric_limits<int>::max()
        || reader.numChannels == 0)
        return nullptr;
    return new juce::AudioSampleBuffer ((int) reader.numChannels, (int) reader.lengthInSamples);
}
} // namespace

bool CTrack::openSource (juce::AudioFormatManager& formats)
{
    releaseAudio();
    if (juce::URL::isProbablyAWebsiteURL (File) || ! isRegularFile (File))
        return false;
    m_reader.reset (formats.createReaderFor (juce::File (File)));
    if (m_reader == nullptr || m_reader->sampleRate <= 0)
    {
        m_reader.reset();
        return false;
    }
    EndPosition = (double) m_reader->lengthInSamples / m_reader->sampleRate;
    return true;
}

void CTrack::readSamples (juce::AudioSampleBuffer* buffer, int destStart, int, juce::int64 readerStart, int numSamples)
{
    if (m_reader == nullptr || buffer == nullptr || destStart < 0 || numSamples <= 0)
        return;
    numSamples = juce::jmin (numSamples, buffer->getNumSamples() - destStart);
    if (numSamples > 0)
        m_reader->read (buffer, destStart, numSamples, readerStart, true, true);
}

bool CTrack::openAndRead (juce::Thread* thread, juce::AudioFormatManager& formats)
{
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
            File = {};
            return false;
        }
        EndPosition = (double) m_reader->lengthInSamples / m_reader->sampleRate;
        auto* buffer = makeBufferFor (*m_reader);
        if (buffer == nullptr)
            return false;
        m_sampleBuffer = buffer;
        const int length = buffer->getNumSamples();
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
    if (totalLength <= 0)
        return false;

    m_streamData = std::make_unique<juce::MemoryBlock> ((size_t) totalLength, true);
    auto* bytes = static_cast<char*> (m_streamData->getData());
    const auto length = (size_t) totalLength;
    size_t received = 0;
    int decoded = 0;
    bool result = true;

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

        if (received > kBytesBeforeReader && m_reader == nullptr && result)
        {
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
                m_loaded = true;
            }
        }

        if (auto* buffer = m_sampleBuffer.load(); m_reader != nullptr && buffer != nullptr
                                                   && stream->getPosition() > kBytesBeforeDecoding)
        {
            const int count = juce::jmin (kDecodeBlock, buffer->getNumSamples() - decoded);
            if (count > 0)
            {
                m_reader->read (buffer, decoded, count, decoded, true, true);
                decoded += count;
            }
            if (decoded >= buffer->getNumSamples())
            {
                m_loading = false;
                m_loaded = true;
                return true;
            }
        }
        m_percentLoaded = (float) ((double) received / (double) length * 100.0);

        if (received >= length && m_reader == nullptr)
            return false; // everything arrived and no format reads it
    }
    // The reader reads from the stream bytes: it goes before them.
    m_reader.reset();
    m_streamData.reset();
    return false;
}
