#include "CTrackList.h"

#include "CCoreServices.h"
#include "CParamSet.h"
#include "CParamValue.h"
#include "NotifyTables.h"
#include "ParamDescriptor.h"
#include "Utf16TextFile.h"
#include "XmlHelpers.h"

#include <sys/stat.h>

namespace
{
const char* const kTrackListFileName = "MirelTrackList.xml";
const char* const kTrackListFolderName = "Riduz Idaved";
const char* const kLocalTracksName = "Local Tracks";

bool isDirectory (const juce::String& path)
{
    struct stat info;
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}

bool shouldStop (juce::Thread* thread)
{
    return (thread != nullptr && thread->threadShouldExit()) || CCoreServices::isQuitting();
}

juce::File trackListFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile (kTrackListFolderName);
}
} // namespace

CTrackList::CTrackList()
{
    createParameters();
}

CTrackList::~CTrackList()
{
    clearTracks();
    m_params.reset();
}

CMirelError CTrackList::createParameters()
{
    m_params = std::make_unique<CParamSet> (static_cast<CParamSetListener*> (this));
    buildParamSetPlain (*m_params, kTrackListNotifyTable);
    return CMirelError::success();
}

void CTrackList::parameterChanged (int id, juce::Value&)
{
    if (id == 0)
        sendChangeMessage();
}

CTrack* CTrackList::getTrack (int index) const
{
    if (index < 0 || (size_t) index >= m_tracks.size())
        return nullptr;
    return m_tracks[(size_t) index].get();
}

bool CTrackList::addTrack (juce::String path, const juce::XmlElement* element, bool readInfo)
{
    auto track = std::make_shared<CTrack>();
    bool ok = false;

    if (juce::URL::isProbablyAWebsiteURL (path))
    {
        ok = element != nullptr ? track->fromXmlElement (*element) : track->setFile (path);
    }
    else if (isDirectory (path))
    {
        return false;
    }
    else
    {
        ok = element != nullptr ? track->fromXmlElement (*element) : track->setFile (path);
        if (ok && readInfo && element == nullptr)
        {
            if (auto* probe = CCoreServices::getAudioFileProbe())
            {
                CAudioFileProbe::Request request;
                request.path = path;
                request.name = track->Title;
                CAudioFileProbe::Result facts;
                if (probe->probeAudioFile (request, facts) && facts.sampleRate > 0)
                {
                    track->EndPosition = (double) facts.lengthInSamples / (double) facts.sampleRate;
                    track->m_sampleRate = facts.sampleRate;
                    track->m_numChannels = facts.numChannels;
                }
            }
        }
    }

    if (! ok)
        return false;
    m_tracks.push_back (std::move (track));
    sendChangeMessage();
    return true;
}

bool CTrackList::clear()
{
    clearTracks();
    m_listFolder = {};
    sendChangeMessage();
    return true;
}

void CTrackList::clearTracks()
{
    while (! m_tracks.empty())
        m_tracks.pop_back();
}

bool CTrackList::copyFrom (const CTrackList* other, bool shareTracks, int maxTracks)
{
    if (other == nullptr)
        return false;
    if (other == this)
        return true; // a list is already a copy of itself; a deep copy would drop what it reads

    if (shareTracks)
    {
        m_tracks = other->m_tracks;
        return true;
    }

    clearTracks();
    m_parent = other->m_parent;
    m_selectedChild = other->m_selectedChild;
    Category = other->Category;
    Name = other->Name;
    Artist = other->Artist;
    ArtistId = other->ArtistId;
    Year = other->Year;
    TidalPlaylistUuid = other->TidalPlaylistUuid;
    TidalAlbumId = other->TidalAlbumId;
    m_tidalArtistId = other->m_tidalArtistId;
    TidalETag = other->TidalETag;
    Description = other->Description;
    m_playlistId = other->m_playlistId;
    SearchTerm = other->SearchTerm;
    m_totalNumberOfItems = other->m_totalNumberOfItems;
    m_lastNumberOfItems = other->m_lastNumberOfItems;
    m_scannerOffset = other->m_scannerOffset;
    m_duration = other->m_duration;
    m_numTracks = other->m_numTracks;
    m_uuid = other->m_uuid;
    m_artwork = other->m_artwork;
    m_localImageFile = other->m_localImageFile;
    m_localThumbImageFile = other->m_localThumbImageFile;
    m_available = other->m_available;
    m_libraryLocation = other->m_libraryLocation;
    m_isCompilation = other->m_isCompilation;
    m_artworkUrl = other->m_artworkUrl;

    // A limit beyond the source's end copies what is there: never read past either list.
    size_t count = other->m_tracks.size();
    if (maxTracks > 0 && (size_t) maxTracks <= count)
    {
        count = (size_t) maxTracks;
        m_numTracks = maxTracks;
    }
    m_tracks.reserve (count);
    for (size_t i = 0; i < count; ++i)
    {
        auto copy = std::make_shared<CTrack>();
        copy->copyFrom (other->m_tracks[i].get());
        m_tracks.push_back (std::move (copy));
    }

    if (other->m_params != nullptr && m_params != nullptr)
        m_params->copyFrom (other->m_params.get());

    sendChangeMessage();
    return true;
}

bool CTrackList::toXml (juce::String& out)
{
    out = {};
    out << "<MirelTrackList>";
    out << "<m_uuid>" << m_uuid.toString() << "</m_uuid>";
    appendXmlInt (out, "PlaylistId", m_playlistId);
    appendXmlText (out, "Category", Category);
    appendXmlText (out, "Name", Name);
    appendXmlText (out, "Artist", Artist);
    appendXmlText (out, "ArtistId", ArtistId);
    appendXmlText (out, "Year", Year);
    appendXmlText (out, "TidalPlaylistUuid", TidalPlaylistUuid);
    appendXmlText (out, "TidalAlbumId", TidalAlbumId);
    // Catalogue ids and entity tags come from outside too: escaped like every text.
    appendXmlText (out, "m_tidalArtistId", m_tidalArtistId);
    appendXmlText (out, "TidalETag", TidalETag);
    appendXmlText (out, "m_localImageFile", m_localImageFile);
    appendXmlText (out, "m_localThumbImageFile", m_localThumbImageFile);
    appendXmlText (out, "m_artworkUrl", m_artworkUrl);
    appendXmlText (out, "SearchTerm", SearchTerm);
    appendXmlText (out, "Description", Description);
    appendXmlInt (out, "m_totalNumberOfItems", m_totalNumberOfItems);
    appendXmlInt (out, "m_lastNumberOfItems", m_lastNumberOfItems);
    appendXmlInt (out, "m_scannerOffset", m_scannerOffset);
    appendXmlInt (out, "m_duration", m_duration);
    appendXmlInt (out, "m_numTracks", m_numTracks);
    appendXmlBool (out, "m_available", m_available);
    appendXmlInt (out, "m_libraryLocation", m_libraryLocation);
    appendXmlBool (out, "m_isCompilation", m_isCompilation);
    int selected = 0;
    if (m_params != nullptr)
        if (auto* value = m_params->getParam (0))
            selected = (int) value->getValue();
    appendXmlInt (out, "m_selectedTrack", selected);

    auto* progress = CCoreServices::getLibraryProgress();
    float start = 0.0f;
    if (progress != nullptr)
    {
        juce::String statusText;
        start = progress->getProgress (statusText);
    }
    const bool reportProgress = progress != nullptr && Name == kLocalTracksName;
    const auto numTracks = m_tracks.size();

    for (size_t i = 0; i < numTracks; ++i)
    {
        if (reportProgress)
        {
            double value = start;
            if (numTracks > 100)
                value += (double) i / ((double) numTracks * 0.33);
            progress->setStatus (true, value, juce::String::formatted ("Saving Tracks %d", (int) i));
        }
        out << "<MirelTrack>";
        m_tracks[i]->toXml (out);
        out << "</MirelTrack>";
    }
    out << "</MirelTrackList>";
    return true;
}

bool CTrackList::fromXml (const juce::String& text, int)
{
    return fromXmlWithLimit (text, -1, nullptr);
}

bool CTrackList::fromXmlWithLimit (const juce::String& text, int maxTracks, juce::Thread* thread)
{
    clearTracks();

    auto root = parseXmlText (text, true); // a text of spaces is a text
    if (root == nullptr || root->getTagName() != "MirelTrackList")
        return false;

    bool result = true;
    juce::String value;
    if (getXmlChildState (*root, "m_uuid", value) == XmlChildState::text)
        m_uuid = juce::Uuid (value);
    if (getXmlChildState (*root, "PlaylistId", value) == XmlChildState::missing ||
        getXmlChildState (*root, "Category", value) == XmlChildState::missing ||
        getXmlChildState (*root, "Name", value) == XmlChildState::missing)
        result = false;
    readXmlChildInt (*root, "PlaylistId", m_playlistId);
    readXmlChildText (*root, "Category", Category);
    readXmlChildText (*root, "Name", Name);
    readXmlChildText (*root, "Artist", Artist);
    readXmlChildText (*root, "ArtistId", ArtistId);
    readXmlChildText (*root, "Year", Year);
    readXmlChildText (*root, "Description", Description);
    readXmlChildText (*root, "SearchTerm", SearchTerm);
    readXmlChildText (*root, "TidalPlaylistUuid", TidalPlaylistUuid);
    readXmlChildText (*root, "TidalAlbumId", TidalAlbumId);
    readXmlChildText (*root, "m_localImageFile", m_localImageFile);
    readXmlChildText (*root, "m_localThumbImageFile", m_localThumbImageFile);
    readXmlChildText (*root, "m_artworkUrl", m_artworkUrl);
    readXmlChildText (*root, "m_tidalArtistId", m_tidalArtistId);
    readXmlChildText (*root, "TidalETag", TidalETag);
    readXmlChildInt (*root, "m_totalNumberOfItems", m_totalNumberOfItems);
    readXmlChildInt (*root, "m_lastNumberOfItems", m_lastNumberOfItems);
    readXmlChildInt (*root, "m_duration", m_duration);
    readXmlChildInt (*root, "m_numTracks", m_numTracks);
    readXmlChildInt (*root, "m_libraryLocation", m_libraryLocation);
    readXmlChildBool (*root, "m_available", m_available);
    readXmlChildBool (*root, "m_isCompilation", m_isCompilation);
    if (m_params != nullptr && getXmlChildState (*root, "m_selectedTrack", value) == XmlChildState::text)
        if (auto* selected = m_params->getParam (0))
            selected->setValue (value.getIntValue());

    if (thread != nullptr && thread->threadShouldExit())
        return false;
    switch (readTracks (*root, maxTracks, thread))
    {
        case TrackReading::cancelled:
            return false; // no tracks, and the offset is not touched
        case TrackReading::missingFile:
            result = false;
            break;
        case TrackReading::complete:
            break;
    }
    m_scannerOffset = (int) m_tracks.size();
    return result;
}

// Adds the tracks of the "MirelTrack" children. Cancelling, and a track without a File element,
// leave the list empty.
CTrackList::TrackReading CTrackList::readTracks (const juce::XmlElement& root, int maxTracks, juce::Thread* thread)
{
    for (auto* child : root.getChildWithTagNameIterator ("MirelTrack"))
    {
        juce::String file;
        const auto fileState = getXmlChildState (*child, "File", file);
        if (fileState == XmlChildState::missing)
        {
            clearTracks();
            return TrackReading::missingFile;
        }
        if (fileState == XmlChildState::text)
        {
            juce::String path = file;
            if (m_listFolder.isNotEmpty() && ! file.startsWith ("/") && ! file.startsWith ("http"))
                path = m_listFolder + "/" + file;
            addTrack (path, child, false);
        }

        if (shouldStop (thread))
        {
            clearTracks();
            return TrackReading::cancelled;
        }
        if (maxTracks > 0 && m_tracks.size() >= (size_t) maxTracks)
            break;
    }
    return TrackReading::complete;
}

bool CTrackList::save()
{
    juce::String text;
    toXml (text);
    CMirelError error;
    return writeUtf8TextFile (trackListFolder().getChildFile (kTrackListFileName), text, error);
}

bool CTrackList::load()
{
    m_listFolder = juce::File::getCurrentWorkingDirectory().getFullPathName();
    auto file = juce::File (m_listFolder).getChildFile ("Data").getChildFile (kTrackListFileName);
    if (! file.existsAsFile())
    {
        file = trackListFolder().getChildFile (kTrackListFileName);
        if (! file.existsAsFile())
            return false;
        m_listFolder = {};
    }
    juce::String text;
    CMirelError error;
    if (! readTextFile (file, text, error))
        return false;
    fromXmlWithLimit (text, -1, nullptr);
    return true;
}
