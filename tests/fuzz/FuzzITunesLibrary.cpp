// libFuzzer target: the iTunes library reader (the XML property list, its document type and text
// encodings), the track listing walk, location decoding and the playlist rebuild against a music
// library holding a few tracks with iTunes ids.
#include "FuzzSupport.h"

#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "importers/CVLXTrackScannerITunes2.h"

#include <cstddef>
#include <cstdint>

namespace
{
/** A music library that keeps what the import hands it. */
class Library : public ILocalMusicLibrary
{
public:
    Library()
    {
        // These ids match the Track ID values in the first seed, so its playlist entries have
        // local tracks to be matched with. The id is stored as text, not as a number.
        for (int id : { 101, 102, 103 })
        {
            auto track = std::make_shared<CTrack>();
            track->Title = "Track " + juce::String (id);
            track->m_iTunesTrackId = juce::String (id);
            m_localTracks.m_tracks.push_back (track);
        }
    }
    void setStatus (bool, double, const juce::String&) override {}
    void setStatusText (const juce::String&) override {}
    float getProgress (juce::String&) override { return 0.0f; }
    CRankedLock& getTrackBuildingLock() override { return m_buildLock; }
    CRankedLock& getLibraryLock() override { return m_libraryLock; }
    // The list stays a member of this object; the caller gets a pointer to use, not to delete.
    CTrackList* getOrCreateLocalTracks() override { return &m_localTracks; }
    bool createTrackFromMetadata (std::vector<CMetadataSet*>& sets, CTrackList* list, bool) override
    {
        // Each metadata set yields one blank track, so the list grows by the right count while the
        // contents of the sets are ignored. The sets are not deleted here.
        for (size_t i = 0; i < sets.size(); ++i)
            list->m_tracks.push_back (std::make_shared<CTrack>());
        return true;
    }
    void insertTracksIntoLocalMusic (CTrackList*, bool) override {}
    CTrackList* findLocalPlaylist (const juce::String& name) override
    {
        // The first list with the name wins. The pointer returned is still owned by m_playlists
        // and dangles once that list is deleted.
        for (auto& list : m_playlists)
            if (list->getName() == name)
                return list.get();
        return nullptr;
    }
    void deleteLocalPlaylist (const juce::String& uuid) override
    {
        for (auto it = m_playlists.begin(); it != m_playlists.end(); ++it)
            if ((*it)->m_uuid.toString() == uuid)
            {
                // Erasing destroys the list and invalidates the iterator, so the loop has to be
                // left at once. An unknown uuid leaves everything as it was.
                m_playlists.erase (it);
                return;
            }
    }
    // Ownership passes to m_playlists here, so the list must come from new, must not be added
    // twice and must not be deleted by the caller. It must not be null either, since the lookups
    // above dereference each entry.
    void appendLocalPlaylist (CTrackList* list) override { m_playlists.emplace_back (list); }
    void markLibraryChanged() override {}

    CRankedLock m_buildLock{ LockRank::kLibraryLocalMusic, "test library's building lock" };
    CRankedLock m_libraryLock{ LockRank::kLibraryTree, "test library's tree lock" };
    CTrackList m_localTracks;
    std::vector<std::unique_ptr<CTrackList>> m_playlists;
};

std::vector<std::string> seeds()
{
    // The first seed mixes a drive-letter path with an escaped blank and a plus sign, a protected
    // file and an http location. Its playlist lists 103, 999 and 101: out of order, with 999
    // matching no local track. The second seed tests percent decoding: %C3%84 is a two-byte UTF-8
    // letter and %2B a plus sign, while %zz and the cut-off %4 are malformed.
    return {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>Major Version</key><integer>1</integer>\n"
        "<key>Tracks</key><dict>\n"
        "<key>101</key><dict><key>Track ID</key><integer>101</integer><key>Name</key><string>One</string>"
        "<key>Artist</key><string>A &amp; B</string><key>Album</key><string>Al</string>"
        "<key>Kind</key><string>MPEG audio file</string>"
        "<key>Location</key><string>file://localhost/C:/Music/A%20B/One+1.mp3</string></dict>\n"
        "<key>102</key><dict><key>Track ID</key><integer>102</integer><key>Kind</key>"
        "<string>Protected AAC audio file</string><key>Location</key><string>file:///no/such.m4a</string></dict>\n"
        "<key>103</key><dict><key>Track ID</key><integer>103</integer>"
        "<key>Location</key><string>http://127.0.0.1/x.mp3</string></dict>\n"
        "</dict>\n"
        "<key>Playlists</key><array>\n"
        "<dict><key>Name</key><string>Library</string><key>Master</key><true/></dict>\n"
        "<dict><key>Name</key><string>Mine</string><key>Playlist Persistent ID</key><string>AB12</string>"
        "<key>Playlist Items</key><array><dict><key>Track ID</key><integer>103</integer></dict>"
        "<dict><key>Track ID</key><integer>999</integer></dict>"
        "<dict><key>Track ID</key><integer>101</integer></dict></array></dict>\n"
        "</array></dict></plist>\n",
        "<plist><dict><key>Tracks</key><dict><key>1</key><dict><key>Location</key>"
        "<string>file:///%C3%84%2B%zz%4</string></dict></dict></dict></plist>",
    };
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Inputs above 1 MiB are skipped to keep single runs short; exactly 1 MiB is still taken.
    if (size > (1 << 20))
        return 0;
    const std::string path = harbell::fuzz::scratchFolder() + "/iTunes Music Library.xml";
    harbell::fuzz::writeFile (path, data, size);

    // A fresh library for each input keeps playlists and tracks from carrying over. It is declared
    // before the importer, which is given its address, so it is destroyed after it.
    Library library;
    CVLXTrackScannerITunes2 importer ("Fuzz iTunes", &library);
    if (! importer.loadLibraryXml (juce::File (juce::String (path))))
        return 0;

    // The track walk (locations on this machine rarely exist: the files are only looked for)...
    importer.run();

    // ...and the playlists, whether or not a track file was found: every "array" after a key.
    if (auto* top = importer.m_libraryXml->getChildByName ("dict"))
        for (auto* key : top->getChildWithTagNameIterator ("key"))
            if (auto* array = key->getNextElement(); array != nullptr && array->hasTagName ("array"))
            {
                // The key's name is not looked at, so an array under any top-level key is tried as
                // playlists. In the first seed "Tracks" is followed by a dict and skipped, and
                // only "Playlists" gets here. The check then covers all lists gathered so far, not
                // just the new ones, and an id without a local track, such as 999, must not leave
                // a null entry.
                importer.importPlaylists (array);
                for (auto& list : library.m_playlists)
                    for (auto& track : list->m_tracks)
                        harbell::fuzz::check (track != nullptr, "a playlist holds only real tracks");
            }

    return 0;
}
