#include "importers/CVLXTrackScannerITunes2.h"

#include "core/CAppSettings.h"
#include "core/Utf16TextFile.h"
#include "core/XmlHelpers.h"
#include "importers/MirelLocalFileScanner.h"
#include "media/AudioFormatRegistration.h"

#include <taglib/fileref.h>
#include <taglib/mp4properties.h>

#include <cstdio>
#include <map>

namespace
{
/** The value element of a key: the element right after it, when it has the wanted tag. */
juce::String valueOfKey (const juce::XmlElement& key, const char* valueTag)
{
    auto* value = key.getNextElement();
    if (value == nullptr || ! value->hasTagName (valueTag))
        return {};
    return value->getAllSubText();
}

/** The value of the first key named name among the dictionary's children. */
juce::String readKey (const juce::XmlElement& dict, const char* name, const char* valueTag)
{
    for (auto* key : dict.getChildWithTagNameIterator ("key"))
        if (key->getAllSubText() == name)
            return valueOfKey (*key, valueTag);
    return {};
}

bool isImportedExtension (const juce::String& path)
{
    const auto ext = juce::File::createFileWithoutCheckingPath (path).getFileExtension();
    for (const char* wanted : { ".mp3", ".aif", ".aiff", ".wav", ".m4a" })
        if (MirelLocalFileScanner::equalsIgnoringAsciiCase (ext, wanted))
            return true;
    return false;
}

bool isBuiltInPlaylist (const juce::String& name)
{
    static const juce::StringArray builtIn = {
        "Library",
        "####!####",
        "Music",
        "Music Videos",
        "Audiobooks",
        "Home Videos",
        "Podcasts",
        "Apps",
        "Tones",
        "Genius",
        "PDFs",
        "Books",
        juce::String (juce::CharPointer_UTF8 ("iTunes\xc2\xa0U")),
        "Movies",
        "Rentals",
        "TV Shows",
        juce::String (juce::CharPointer_UTF8 ("90\xe2\x80\x99s Music")),
    };
    return builtIn.contains (name);
}

int hexValue (char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

juce::String textFromBytes (const void* data, size_t size)
{
    juce::String text;
    if (decodeUtf8Bytes (data, size, text))
        return text;
    return decodeTextFileBytesLeniently (data, size);
}

/** Drops a document type declaration without an internal subset (the plist's own one), which the
    program's XML reader refuses; one with an internal subset (where entities live) is left, and
    the text is then refused as a whole. */
juce::String withoutPlainDoctype (const juce::String& text)
{
    const int start = text.indexOf ("<!DOCTYPE");
    if (start < 0)
        return text;
    const int end = text.indexOfChar (start, '>');
    if (end < 0 || text.substring (start, end).containsChar ('['))
        return text;
    return text.substring (0, start) + text.substring (end + 1);
}
} // namespace

//==============================================================================
CVLXTrackScannerITunes2::CVLXTrackScannerITunes2 (const juce::String& threadName, ILocalMusicLibrary* library)
    : juce::Thread (threadName), m_library (library)
{
}

CVLXTrackScannerITunes2::~CVLXTrackScannerITunes2()
{
    stopThread (10000);
    deletePendingMetadata();
}

void CVLXTrackScannerITunes2::deletePendingMetadata()
{
    for (auto* set : m_pendingMetadata)
        delete set;
    m_pendingMetadata.clear();
}

void CVLXTrackScannerITunes2::setStatus (bool busy, double progress, const juce::String& text)
{
    if (m_library != nullptr)
        m_library->setStatus (busy, progress, text);
}

juce::File CVLXTrackScannerITunes2::getLibraryFile()
{
    auto path = CAppSettings::getInstance()->getITunesPath();
    if (path.isEmpty())
        path = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() +
               "/Music/iTunes/iTunes Music Library.xml";
    if (! juce::File::isAbsolutePath (path))
        return {};
    juce::File file (path);
    if (file.isDirectory())
        file = file.getChildFile ("iTunes Music Library.xml");
    return file;
}

bool CVLXTrackScannerITunes2::loadLibraryXml()
{
    return loadLibraryXml (getLibraryFile());
}

bool CVLXTrackScannerITunes2::loadLibraryXml (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (file == juce::File() || ! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return m_libraryXml != nullptr;
    juce::String text;
    if (! decodeTextFileBytes (bytes.getData(), bytes.getSize(), text))
        text = decodeTextFileBytesLeniently (bytes.getData(), bytes.getSize());
    if (auto root = parseXmlText (withoutPlainDoctype (text), false))
        m_libraryXml = std::move (root);
    return m_libraryXml != nullptr;
}

bool CVLXTrackScannerITunes2::scan (const juce::String&, CMirelError&)
{
    startThread();
    return true;
}

const juce::XmlElement* CVLXTrackScannerITunes2::topLevelDictionary() const
{
    return m_libraryXml != nullptr ? m_libraryXml->getChildByName ("dict") : nullptr;
}

juce::String CVLXTrackScannerITunes2::locationToPath (const juce::String& location)
{
    juce::String rest = location;
    if (rest.startsWithIgnoreCase ("file://localhost/"))
        rest = rest.substring (16);
    else if (rest.startsWithIgnoreCase ("file://"))
        rest = rest.substring (7);

    // Only %XX escapes are decoded: a "+" in a file URL is a plus sign.
    const std::string in = rest.toStdString();
    std::string out;
    out.reserve (in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] == '%' && i + 2 < in.size() && hexValue (in[i + 1]) >= 0 && hexValue (in[i + 2]) >= 0)
        {
            out.push_back ((char) (hexValue (in[i + 1]) * 16 + hexValue (in[i + 2])));
            i += 2;
        }
        else
        {
            out.push_back (in[i]);
        }
    }
    auto path = textFromBytes (out.data(), out.size());
    // A library written on Windows names drives: "/C:/Music/..." is the path "C:/Music/...".
    if (path.length() >= 4 && path[0] == '/' && juce::CharacterFunctions::isLetter (path[1]) && path[2] == ':' &&
        path[3] == '/')
        path = path.substring (1);
    return path;
}

//==============================================================================
void CVLXTrackScannerITunes2::scanTrackFile (const juce::String& location, const juce::String& trackId,
                                             const juce::String& name, const juce::String& artist,
                                             const juce::String& album)
{
    if (! juce::File::isAbsolutePath (location) || ! juce::File (location).existsAsFile())
        return;

    MirelLocalFileScanner::AudioFacts facts;
    bool haveFacts = false;
    if (std::unique_ptr<juce::AudioFormatReader> reader{
            getSharedAudioFormatManager().createReaderFor (juce::File (location)) })
    {
        facts = MirelLocalFileScanner::AudioFacts::fromReader (*reader);
        haveFacts = true;
    }
    else if (MirelLocalFileScanner::equalsIgnoringAsciiCase (juce::File (location).getFileExtension(), ".m4a"))
    {
        // No audio reader opens MP4 files here: their figures come from the tag library.
        TagLib::FileRef ref (location.toRawUTF8(), true, TagLib::AudioProperties::Accurate);
        if (! ref.isNull() && ref.audioProperties() != nullptr && ref.audioProperties()->sampleRate() > 0)
        {
            auto* properties = ref.audioProperties();
            facts.sampleRate = properties->sampleRate();
            facts.numChannels = properties->channels();
            facts.lengthInSamples =
                (juce::int64) ((double) properties->lengthInMilliseconds() * properties->sampleRate() / 1000.0);
            if (auto* mp4 = dynamic_cast<TagLib::MP4::Properties*> (properties))
                facts.bitsPerSample = mp4->bitsPerSample();
            facts.formatName = "MP4";
            haveFacts = true;
        }
    }
    if (! haveFacts)
        return;

    std::fprintf (stderr, "Scan iTunes file: %s\n", location.toRawUTF8());
    auto set = std::make_unique<CMetadataSet>();
    auto& pairs = set->m_pairs;
    MirelLocalFileScanner::readTags (location, pairs);

    const auto state = MirelLocalFileScanner::applyAudioFacts (pairs, facts);
    bool albumMet = false, artistMet = false;
    for (auto* pair : pairs)
    {
        if (MirelLocalFileScanner::equalsIgnoringAsciiCase (pair->Name, "Album"))
        {
            albumMet = true;
            // The library's own album and artist win over the file's tags, but an empty one
            // never wipes what the tags say.
            if (album.isNotEmpty())
                pair->setValue (album);
        }
        else if (MirelLocalFileScanner::equalsIgnoringAsciiCase (pair->Name, "Artist"))
        {
            artistMet = true;
            if (artist.isNotEmpty())
                pair->setValue (artist);
        }
    }

    pairs.push_back (new CNameValuePair ("Track ID", trackId));
    MirelLocalFileScanner::appendMissingAudioFacts (pairs, location, facts, state);
    if (name.isNotEmpty())
        pairs.push_back (new CNameValuePair ("Title", name));
    else if (! state.title)
        pairs.push_back (new CNameValuePair ("Title", MirelLocalFileScanner::fallbackTitle (location)));
    if (! albumMet)
        pairs.push_back (new CNameValuePair (
            "Album", album.isNotEmpty() ? album : juce::File (location).getParentDirectory().getFileName()));
    if (! artistMet)
        pairs.push_back (new CNameValuePair ("Artist", artist));
    MirelLocalFileScanner::appendNumbersFromFileName (pairs, location, state.trackNumber);

    m_pendingMetadata.push_back (set.release());
    m_tracksScanned = true;
}

void CVLXTrackScannerITunes2::runBatch (double progress, const juce::String& firstText, double albumsProgress,
                                        double doneProgress)
{
    const CRankedLock::ScopedLockType sl (m_library->getTrackBuildingLock());
    auto list = std::make_unique<CTrackList>();
    setStatus (true, progress, firstText);
    if (m_library->createTrackFromMetadata (m_pendingMetadata, list.get(), true))
    {
        setStatus (true, albumsProgress, "Creating Albums...");
        m_library->insertTracksIntoLocalMusic (list.get(), false);
        setStatus (true, doneProgress, {});
    }
    // The sets are turned into tracks: they go now, so a long import holds one batch at most.
    deletePendingMetadata();
}

void CVLXTrackScannerITunes2::run()
{
    if (m_library == nullptr || m_libraryXml == nullptr)
    {
        setStatus (false, 100.0, "Complete");
        sendChangeMessage();
        return;
    }

    m_library->getOrCreateLocalTracks();
    m_progress = 1.0;
    setStatus (true, 1.0, "Scanning iTunes...");
    m_library->setStatusText ("Scanning iTunes...");

    if (! threadShouldExit())
    {
        const auto* top = topLevelDictionary();
        if (top == nullptr)
        {
            m_tracksScanned = false;
        }
        else
        {
            int batchCount = 0;
            for (auto* key : top->getChildWithTagNameIterator ("key"))
            {
                if (key->getAllSubText() != "Tracks")
                    continue;
                auto* tracks = key->getNextElement();
                if (tracks == nullptr || ! tracks->hasTagName ("dict"))
                    continue;
                for (auto* track : tracks->getChildWithTagNameIterator ("dict"))
                {
                    if (threadShouldExit())
                        break;
                    juce::String path, name, artist, album, trackId;
                    bool isProtected = false;
                    for (auto* trackKey : track->getChildWithTagNameIterator ("key"))
                    {
                        const auto keyName = trackKey->getAllSubText();
                        if (keyName == "Location")
                            path = locationToPath (valueOfKey (*trackKey, "string"));
                        else if (keyName == "Name")
                            name = valueOfKey (*trackKey, "string");
                        else if (keyName == "Kind")
                        {
                            if (valueOfKey (*trackKey, "string").contains ("Protected AAC"))
                            {
                                std::fprintf (stderr, "Skipping Protected AAC file: %s\n", name.toRawUTF8());
                                isProtected = true;
                            }
                        }
                        else if (keyName == "Artist")
                            artist = valueOfKey (*trackKey, "string");
                        else if (keyName == "Album")
                            album = valueOfKey (*trackKey, "string");
                        else if (keyName == "Track ID")
                            trackId = valueOfKey (*trackKey, "integer");
                    }
                    if (path.startsWith ("http") || isProtected || ! isImportedExtension (path))
                        continue;

                    std::fprintf (stderr, " Add File: %s\n", path.toRawUTF8());
                    scanTrackFile (path, trackId, name, artist, album);
                    ++m_numTracks;
                    if (m_numTracks % 150 == 0)
                        m_progress = juce::jmin (90.0, m_progress + 1.0);
                    setStatus (true, m_progress, "Scanning Tracks " + juce::String (m_numTracks));
                    if (++batchCount >= kBatchSize)
                    {
                        if (! m_pendingMetadata.empty())
                            runBatch (m_progress, "Creating Tracks... " + juce::String (m_numTracks) + "\n", m_progress,
                                      m_progress);
                        batchCount = 0;
                    }
                }
            }
        }

        if (m_tracksScanned && ! m_pendingMetadata.empty())
            runBatch (90.0, "Creating Tracks...", 95.0, 96.0);

        setStatus (true, 98.0, "Creating Playlists...");
        if (m_tracksScanned && m_libraryXml != nullptr)
        {
            const auto* dict = topLevelDictionary();
            if (dict == nullptr)
                m_tracksScanned = false;
            else
                for (auto* key : dict->getChildWithTagNameIterator ("key"))
                    if (key->getAllSubText() == "Playlists")
                        if (auto* array = key->getNextElement(); array != nullptr && array->hasTagName ("array"))
                            importPlaylists (array);
        }
        m_library->markLibraryChanged();
    }

    setStatus (false, 100.0, "Complete");
    sendChangeMessage();
}

bool CVLXTrackScannerITunes2::importPlaylists (const juce::XmlElement* array)
{
    if (array == nullptr || m_library == nullptr)
        return false;

    // The playlists change the tree that the message thread and the remote service read.
    const CRankedLock::ScopedLockType sl (m_library->getLibraryLock());
    auto* localTracks = m_library->getOrCreateLocalTracks();

    std::map<juce::String, std::vector<const CTrack*>> tracksById;
    if (localTracks != nullptr)
        for (const auto& track : localTracks->m_tracks)
            if (track != nullptr && track->getITunesTrackId().isNotEmpty())
                tracksById[track->getITunesTrackId()].push_back (track.get());

    for (auto* playlist : array->getChildWithTagNameIterator ("dict"))
    {
        if (threadShouldExit())
            break;
        const auto name = readKey (*playlist, "Name", "string");
        (void) readKey (*playlist, "Playlist Persistent ID", "string");
        if (isBuiltInPlaylist (name))
            continue;

        std::fprintf (stderr, "Scan iTunes Playlist: %s", name.toRawUTF8());
        setStatus (true, 90.0, "Add Playlist " + name);

        juce::StringArray ids;
        if (auto* items = playlist->getChildByName ("array"))
        {
            for (auto* item : items->getChildWithTagNameIterator ("dict"))
            {
                const auto id = readKey (*item, "Track ID", "integer");
                if (id.isEmpty())
                    continue;
                ids.add (id);
                setStatus (true, 50.0, "Add " + name);
            }
        }

        auto list = std::make_unique<CTrackList>();
        list->setName (name);
        int added = 0;
        for (const auto& id : ids)
        {
            auto it = tracksById.find (id);
            if (it == tracksById.end())
                continue;
            for (const auto* track : it->second)
            {
                list->m_tracks.push_back (CTrackPtr (CTrack::createCopy (track)));
                ++added;
            }
        }

        if (auto* duplicate = m_library->findLocalPlaylist (name))
        {
            std::fprintf (stderr, "Scan iTunes: Delete duplicate Playlist: %s\n", name.toRawUTF8());
            m_library->deleteLocalPlaylist (duplicate->m_uuid.toString());
        }
        list->m_numTracks = added;
        m_library->appendLocalPlaylist (list.release());
    }
    return true;
}
