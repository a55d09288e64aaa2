/*
 * Keeps an ordered list of shared track objects with the list's own facts, and moves both between
 * memory, other lists and XML text. One table of fields drives deep copies, writing and reading,
 * so a field takes part in each only where its entry says so; the uuid, artwork and selected track
 * are handled beside it. Loading runs from load through fromXmlWithLimit and fromXmlElement to
 * readTracks, which makes each track through addTrack; saving goes through toXml. The list folder
 * has to be set before parsing, because relative track paths are joined to it while the tracks are
 * read.
 */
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
    // A path that stat cannot look up counts as no directory, and because stat follows symbolic
    // links, a link to a directory counts as one.
    return path.isNotEmpty() && ::stat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}

bool shouldStop (juce::Thread* thread)
{
    // With a null thread only the program's quitting can stop the work.
    return (thread != nullptr && thread->threadShouldExit()) || CCoreServices::isQuitting();
}

juce::File trackListFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile (kTrackListFolderName);
}

// What a list field takes part in.
enum ListFieldUse : unsigned
{
    kCopied = 1u << 0,  // deep copies take it
    kWritten = 1u << 1, // the text form holds it
    kRead = 1u << 2,    // reading the text form sets it
    kEverywhere = kCopied | kWritten | kRead
};

// One field of the list: its element name in the text form, the member and where it is used.
struct ListField
{
    // Each constructor sets one of the four member pointers and leaves the other three null. copy,
    // write and read find the field's type by testing for the non-null one, with flag as the last
    // case, so a further type needs a constructor, a pointer and a branch in all three.
    ListField (const char* e, juce::String CTrackList::*m, unsigned u) : element (e), text (m), uses (u) {}
    ListField (const char* e, int CTrackList::*m, unsigned u) : element (e), number (m), uses (u) {}
    ListField (const char* e, bool CTrackList::*m, unsigned u) : element (e), flag (m), uses (u) {}
    ListField (const char* e, CAtomicField<bool> CTrackList::*m, unsigned u) : element (e), sharedFlag (m), uses (u) {}

    void copy (CTrackList& to, const CTrackList& from) const
    {
        if (text != nullptr)
            to.*text = from.*text;
        else if (number != nullptr)
            to.*number = from.*number;
        else if (sharedFlag != nullptr)
            to.*sharedFlag = (bool) (from.*sharedFlag);
        else
            to.*flag = from.*flag;
    }

    void write (juce::String& out, const CTrackList& list) const
    {
        if (text != nullptr)
            appendXmlText (out, element, list.*text); // catalogue ids and tags come from outside too
        else if (number != nullptr)
            appendXmlInt (out, element, list.*number);
        else if (sharedFlag != nullptr)
            appendXmlBool (out, element, list.*sharedFlag);
        else
            appendXmlBool (out, element, list.*flag);
    }

    void read (const juce::XmlElement& root, CTrackList& list) const
    {
        if (text != nullptr)
            readXmlChildText (root, element, list.*text);
        else if (number != nullptr)
            readXmlChildInt (root, element, list.*number);
        else if (sharedFlag != nullptr)
        {
            // Starts from the present value, so that a read which leaves the variable alone stores
            // back what the flag already held.
            bool value = list.*sharedFlag;
            readXmlChildBool (root, element, value);
            list.*sharedFlag = value;
        }
        else
            readXmlChildBool (root, element, list.*flag);
    }

    const char* element;
    juce::String CTrackList::*text = nullptr;
    int CTrackList::*number = nullptr;
    bool CTrackList::*flag = nullptr;
    CAtomicField<bool> CTrackList::*sharedFlag = nullptr;
    unsigned uses;
};

// The list's own fields in the order of the text form, which follow its "m_uuid" element and are
// followed by "m_selectedTrack" and the tracks. The scanner offset is written for readers of the
// file but, when read, it is the number of tracks read.
// clang-format off
const ListField kListFields[] = {
    { "PlaylistId", &CTrackList::m_playlistId, kEverywhere },
    { "Category", &CTrackList::Category, kEverywhere },
    { "Name", &CTrackList::Name, kEverywhere },
    { "Artist", &CTrackList::Artist, kEverywhere },
    { "ArtistId", &CTrackList::ArtistId, kEverywhere },
    { "Year", &CTrackList::Year, kEverywhere },
    { "TidalPlaylistUuid", &CTrackList::TidalPlaylistUuid, kEverywhere },
    { "TidalAlbumId", &CTrackList::TidalAlbumId, kEverywhere },
    { "m_tidalArtistId", &CTrackList::m_tidalArtistId, kEverywhere },
    { "TidalETag", &CTrackList::TidalETag, kEverywhere },
    { "m_localImageFile", &CTrackList::m_localImageFile, kEverywhere },
    { "m_localThumbImageFile", &CTrackList::m_localThumbImageFile, kEverywhere },
    { "m_artworkUrl", &CTrackList::m_artworkUrl, kEverywhere },
    { "SearchTerm", &CTrackList::SearchTerm, kEverywhere },
    { "Description", &CTrackList::Description, kEverywhere },
    { "m_totalNumberOfItems", &CTrackList::m_totalNumberOfItems, kEverywhere },
    { "m_lastNumberOfItems", &CTrackList::m_lastNumberOfItems, kEverywhere },
    { "m_scannerOffset", &CTrackList::m_scannerOffset, kCopied | kWritten },
    { "m_duration", &CTrackList::m_duration, kEverywhere },
    { "m_numTracks", &CTrackList::m_numTracks, kEverywhere },
    { "m_available", &CTrackList::m_available, kEverywhere },
    { "m_libraryLocation", &CTrackList::m_libraryLocation, kEverywhere },
    { "m_isCompilation", &CTrackList::m_isCompilation, kEverywhere },
};
// clang-format on
} // namespace

CTrackList::CTrackList() : CTrackList (Notifications::on) {}

// The uuid is decided here: null for Notifications::none, otherwise a newly generated one. The
// parameters follow in the body and, for off, are then cut loose from their listener.
CTrackList::CTrackList (Notifications notifications)
    : CPlaylistItem (notifications == Notifications::none ? juce::Uuid::null() : juce::Uuid())
{
    // Leaves m_params null, which is why the methods that use parameters test for it first.
    if (notifications == Notifications::none)
        return;
    // During construction this virtual call runs CTrackList's own version, even when the object
    // being built is of a derived class that overrides it.
    createParameters();
    // Taking the set off each value breaks the path from a changed value to parameterChanged. The
    // values themselves remain and can still be read, set and copied.
    if (notifications == Notifications::off && m_params != nullptr)
        for (int i = 0; i < m_params->getNumValues(); ++i)
            m_params->getParam (i)->removeListener (m_params.get());
}

CTrackList::~CTrackList()
{
    clearTracks();
    // The set holds a pointer to this list as its listener, so it is freed here, while the list's
    // members and base classes still exist.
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

// The pointer does not own the track: it stays valid only as long as a list or another shared
// pointer holds the object.
CTrack* CTrackList::getTrack (int index) const
{
    if (index < 0 || (size_t) index >= m_tracks.size())
        return nullptr;
    return m_tracks[(size_t) index].get();
}

// Builds the track apart from the list and appends it only when it has been read or opened, so a
// failure changes nothing and sends no message. The web address test comes first, which keeps
// addresses away from the file system checks.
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
                // The test for a rate above 0 guards the division below: 441000 samples at 44100
                // per second give an EndPosition of 10.0 seconds. If the probe fails, the track
                // keeps the values it has and is still added.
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
    // Without this, relative paths read later would be joined to the folder of the earlier load.
    m_listFolder = {};
    sendChangeMessage();
    return true;
}

void CTrackList::clearTracks()
{
    // Removing from the back fixes the order of release, which the vector's own clear does not
    // promise. A track that another list shares loses one holder here and lives on.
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
        // Copies pointers, not tracks, so a later change to a track shows in both lists. Fields
        // and parameters stay as they were, and no change message is sent.
        m_tracks = other->m_tracks;
        return true;
    }

    clearTracks();
    m_parent = other->m_parent;
    m_selectedChild = other->m_selectedChild;
    // Has to come before the limit is applied, since it also copies the source's m_numTracks,
    // which the limit may then replace.
    copyListFieldsFrom (*other);

    // A limit beyond the source's end copies what is there: never read past either list.
    size_t count = other->m_tracks.size();
    // With 50 source tracks, a maxTracks of 10 copies 10 and sets m_numTracks to 10; 80 copies all
    // 50 and keeps the m_numTracks taken from the source. Zero or a negative number means no
    // limit.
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

    copyParameterValuesFrom (*other);
    sendChangeMessage();
    return true;
}

void CTrackList::copyListFieldsFrom (const CTrackList& other)
{
    m_uuid = other.m_uuid;
    m_artwork = other.m_artwork;
    for (const ListField& field : kListFields)
        if ((field.uses & kCopied) != 0)
            field.copy (*this, other);
}

void CTrackList::copyParameterValuesFrom (const CTrackList& other)
{
    // Every list's parameters come from one table, so only their values are copied: the player's
    // list is copied into while the message thread reads its parameters' ids and names.
    if (other.m_params != nullptr && m_params != nullptr)
        for (int i = 0;; ++i)
        {
            // The loop has no count of its own: it ends at the first index where either set gives
            // null, so sets of unequal length would share only their common part.
            auto* from = other.m_params->getParam (i);
            auto* to = m_params->getParam (i);
            if (from == nullptr || to == nullptr)
                break;
            to->setValue (from->getValue());
        }
}

bool CTrackList::toXml (juce::String& out)
{
    out = {};
    out << "<MirelTrackList>";
    // Written without escaping, as the text of a uuid holds only hexadecimal digits.
    out << "<m_uuid>" << m_uuid.toString() << "</m_uuid>";
    for (const ListField& field : kListFields)
        if ((field.uses & kWritten) != 0)
            field.write (out, *this);
    // A list without parameters writes 0 as its selected track.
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
        // Read once before the loop, so that each step adds to the same base and not to a value
        // the loop has set itself.
        start = progress->getProgress (statusText);
    }
    const bool reportProgress = progress != nullptr && Name == kLocalTracksName;
    const auto numTracks = m_tracks.size();

    for (size_t i = 0; i < numTracks; ++i)
    {
        if (reportProgress)
        {
            double value = start;
            // Lists of up to 100 tracks report only the counting text, while the value stays at
            // the start.
            if (numTracks > 100)
                value += (double) i / ((double) numTracks * 0.33);
            progress->setStatus (true, value, juce::String::formatted ("Saving Tracks %d", (int) i));
        }
        out << "<MirelTrack>";
        // Relies on the track appending to out, which already holds the list's fields and the
        // earlier tracks; this method, in contrast, empties out at its start.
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
    // Clearing before parsing means that text which does not parse leaves no tracks, though the
    // list's fields keep their values. clearTracks is used and not clear, which would also empty
    // the m_listFolder that load has just set.
    clearTracks();

    auto root = parseXmlText (text, true); // a text of spaces is a text
    if (root == nullptr)
        return false;
    return fromXmlElement (*root, maxTracks, thread);
}

bool CTrackList::fromXmlElement (const juce::XmlElement& element, int maxTracks, juce::Thread* thread)
{
    clearTracks();
    const auto* root = &element;
    if (root->getTagName() != "MirelTrackList")
        return false;

    bool result = true;
    juce::String value;
    if (getXmlChildState (*root, "m_uuid", value) == XmlChildState::text)
        m_uuid = juce::Uuid (value);
    // A missing element makes the result false but does not stop the reading, so a caller that
    // gets false may still hold fields and tracks from the element.
    if (getXmlChildState (*root, "PlaylistId", value) == XmlChildState::missing ||
        getXmlChildState (*root, "Category", value) == XmlChildState::missing ||
        getXmlChildState (*root, "Name", value) == XmlChildState::missing)
        result = false;
    for (const ListField& field : kListFields)
        if ((field.uses & kRead) != 0)
            field.read (*root, *this);
    if (m_params != nullptr && getXmlChildState (*root, "m_selectedTrack", value) == XmlChildState::text)
        if (auto* selected = m_params->getParam (0))
            selected->setValue (value.getIntValue());

    // The fields have already been replaced at this point; only the tracks are still to be read.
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
    // Set after the tracks are read, since it counts those kept: 0 after a missing File element,
    // where readTracks has emptied the list.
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
        // Only an absent File element gives up the whole list. One that is present without text
        // skips its track, and reading goes on.
        if (fileState == XmlChildState::missing)
        {
            clearTracks();
            return TrackReading::missingFile;
        }
        if (fileState == XmlChildState::text)
        {
            juce::String path = file;
            // With the folder "/music", "a.flac" becomes "/music/a.flac", while "/b.flac" and
            // "http" addresses stay as they are.
            if (m_listFolder.isNotEmpty() && ! file.startsWith ("/") && ! file.startsWith ("http"))
                path = m_listFolder + "/" + file;
            // The result is not used: a track that cannot be added is left out and the next one is
            // tried.
            addTrack (path, child, false);
        }

        if (shouldStop (thread))
        {
            clearTracks();
            return TrackReading::cancelled;
        }
        // Counts tracks held, not elements seen. With a limit of 2 and a second element that
        // addTrack refuses, reading stops after the third.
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
    // Set before parsing because readTracks joins relative paths to it. The file under the working
    // directory is preferred to the one in the documents folder.
    m_listFolder = juce::File::getCurrentWorkingDirectory().getFullPathName();
    auto file = juce::File (m_listFolder).getChildFile ("Data").getChildFile (kTrackListFileName);
    if (! file.existsAsFile())
    {
        file = trackListFolder().getChildFile (kTrackListFileName);
        if (! file.existsAsFile())
            return false;
        // Relative paths in the documents folder's file are therefore passed on unjoined.
        m_listFolder = {};
    }
    juce::String text;
    CMirelError error;
    // A file that is there but cannot be read (its rights, a damaged disk) loaded nothing: the
    // caller is told so rather than handed an empty list as loaded.
    if (! readTextFile (file, text, error))
        return false;
    fromXmlWithLimit (text, -1, nullptr);
    return true;
}

// Tracks of 200 and 185 seconds give an m_duration of 385, and an empty list sets both values to
// 0.
void CTrackList::recountTracks()
{
    m_numTracks = getNumTracks();
    int seconds = 0;
    for (const auto& track : m_tracks)
        seconds += track->m_duration;
    m_duration = seconds;
}
