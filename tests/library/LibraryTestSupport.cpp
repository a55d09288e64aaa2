/*
 * Builds library trees for the tests and turns them into text that can be compared. A tree comes
 * about in two ways: buildLocalMusic wires nodes, lists and tracks together by hand, while makeSet
 * and fileBatch send tags through the manager's own filing. describeTree walks a finished tree
 * into one string, so two trees can be checked with a single comparison. The config folder has to
 * be set before a manager touches its cache, since it is chosen through an environment variable.
 */
#include "LibraryTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>

namespace libtest
{
// The random name keeps runs apart. The variable holds for the whole process and is not put back
// here, and removing the folder is left to the caller.
juce::File useFreshConfigFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("harbell-library-" + juce::Uuid().toString());
    folder.createDirectory();
    setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    return folder;
}

// The index feeds the path, the track number and the duration: title "added 5", artist "x", album
// "y" and index 5 give "/nonexistent/music/x/y/5 added 5.flac" and duration 205.
std::shared_ptr<CTrack> makeTrack (const juce::String& title, const juce::String& artist, const juce::String& album,
                                   int trackIndex)
{
    auto track = std::make_shared<CTrack>();
    track->File =
        "/nonexistent/music/" + artist + "/" + album + "/" + juce::String (trackIndex) + " " + title + ".flac";
    track->Title = title;
    track->Artist = artist;
    track->AlbumArtist = artist;
    track->Album = album;
    track->Genre = "Test";
    track->Year = "2020";
    track->TrackIndex = trackIndex;
    track->m_sampleRate = 96000;
    track->m_bitDepth = 24;
    track->m_duration = 200 + trackIndex;
    track->m_fileType = "flac";
    return track;
}

// Both per-group counts must be at least 1, as they are divisors. With 10 tracks per album and 2
// albums per artist, track 25 falls in album 2 of artist 1 with track number 6.
VLXPlaylistCollection* buildLocalMusic (VLXPlaylistManager& manager, int numTracks, int tracksPerAlbum,
                                        int albumsPerArtist)
{
    auto* music = manager.getOrCreateCollection (nullptr, "Local Music", 39);
    auto* tracks = VLXPlaylistManager::getOrCreateTrackList (music, "Local Tracks", 40);
    auto* artists = manager.getOrCreateCollection (music, "Local Artists", 41);
    auto* albums = manager.getOrCreateCollection (music, "Local Albums", 42);

    VLXPlaylistCollection* artistNode = nullptr;
    CTrackList* albumList = nullptr;
    CTrackList* albumCopy = nullptr;
    for (int i = 0; i < numTracks; ++i)
    {
        const int albumNumber = i / tracksPerAlbum;
        const int artistNumber = albumNumber / albumsPerArtist;
        const auto artist = "Artist " + juce::String (artistNumber);
        const auto album = "Album " + juce::String (albumNumber);
        // The artist comes before the album, which is hung on the current artist node. With 10 and
        // 2, artists start at tracks 0, 20, 40 and albums at 0, 10, 20; track 0 starts both, so
        // the pointers are set before their first use.
        if (i % (tracksPerAlbum * albumsPerArtist) == 0)
        {
            artistNode = new VLXPlaylistCollection (&manager);
            artistNode->Name = artist; // kind 0, as filing makes it
            artists->m_collections.push_back (artistNode);
        }
        if (i % tracksPerAlbum == 0)
        {
            albumList = new CTrackList();
            albumList->Name = album;
            albumList->Artist = artist; // kind 0, as filing makes it
            artistNode->m_trackLists.push_back (albumList);
            albumCopy = new CTrackList();
            // The list is still empty here, so the loop has to add each later track to both lists.
            albumCopy->copyFrom (albumList, false, -1);
            albums->m_trackLists.push_back (albumCopy);
        }
        auto track = makeTrack ("Title " + juce::String (i), artist, album, i % tracksPerAlbum + 1);
        tracks->m_tracks.push_back (track);
        // Each list gets its own track object, so a change to one leaves the other two as they
        // were.
        albumList->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
        albumCopy->m_tracks.push_back (std::shared_ptr<CTrack> (CTrack::createCopy (track.get())));
    }
    return music;
}

namespace
{
void describeTrack (const CTrack& t, juce::String& out, const juce::String& indent)
{
    out << indent << "track " << t.m_uuid.toString() << " [" << t.File << "|" << t.Title << "|" << t.Artist << "|"
        << t.AlbumArtist << "|" << t.Album << "|" << t.Composer << "|" << t.Genre << "|" << t.Year << "|"
        << t.TrackIndex << "|" << t.DiscNumber << "|" << t.m_sampleRate << "|" << t.m_bitDepth << "|" << t.m_duration
        << "|" << t.m_fileType << "|" << (int) t.m_isCompilation << "|" << t.TidalId << "]\n";
}

// Children come first, then lists, then loose tracks, in stored order, so the same items in
// another order give different text. Fields are joined unescaped: the result is for comparing, not
// for reading back.
void describeNode (const VLXPlaylistCollection& node, juce::String& out, const juce::String& indent)
{
    out << indent << "node " << node.m_uuid.toString() << " [" << node.Name << "|" << node.m_playlistId << "|"
        << node.ArtistId << "|" << node.m_localImageFile << "|" << node.m_localThumbImageFile << "|"
        << node.m_tidalETag1 << "|" << node.m_tidalETag2 << "|" << node.m_tidalUuid << "|" << (int) node.m_available
        << "|" << node.m_libraryLocation << "|" << node.m_tidalPath << "|" << node.SearchTerm << "|" << node.Description
        << "|" << node.m_totalNumberOfItems << "|" << node.m_lastNumberOfItems << "|" << node.getSelectedItem() << "|"
        << node.m_artworkUrl << "]\n";
    for (auto* child : node.m_collections)
        describeNode (*child, out, indent + "  ");
    for (auto* list : node.m_trackLists)
    {
        out << indent << "  list " << list->m_uuid.toString() << " [" << list->Name << "|" << list->m_playlistId << "|"
            << list->Artist << "|" << list->Description << "|" << list->TidalETag << "]\n";
        for (auto& track : list->m_tracks)
            describeTrack (*track, out, indent + "    ");
    }
    for (auto* track : node.m_tracks)
        describeTrack (*track, out, indent + "  loose ");
}
} // namespace

// Writes 64 silent mono samples. The writer is destroyed on return, which completes the file
// before the caller uses it.
juce::File writeTinyWav (const juce::File& file)
{
    file.getParentDirectory().createDirectory();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 44100, 1, 16, {}, 0));
    juce::AudioBuffer<float> buffer (1, 64);
    buffer.clear();
    writer->writeFromAudioSampleBuffer (buffer, 0, 64);
    return file;
}

juce::String describeTree (const std::vector<VLXPlaylistCollection*>& roots)
{
    juce::String out;
    for (auto* root : roots)
        describeNode (*root, out, {});
    return out;
}

// The caller must keep the returned set alive while its raw pointer is in a batch.
std::unique_ptr<CMetadataSet> makeSet (std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    auto set = std::make_unique<CMetadataSet>();
    for (auto& [name, value] : pairs)
        set->m_pairs.push_back (new CNameValuePair (juce::String::fromUTF8 (name), juce::String::fromUTF8 (value)));
    return set;
}

void fileBatch (VLXPlaylistManager& manager, const std::vector<CMetadataSet*>& sets)
{
    CTrackList batch;
    manager.createTrackFromMetadata (sets, &batch, false);
    manager.insertTracksIntoLocalMusic (&batch);
}

// The length runs from 0 to lengths - 1, so the text can be empty; lengths must be above 0.
juce::String randomText (juce::Random& random, const juce::String& alphabet, int lengths)
{
    juce::String s;
    const int n = random.nextInt (lengths);
    for (int i = 0; i < n; ++i)
        s += alphabet[random.nextInt (alphabet.length())];
    return s;
}
} // namespace libtest
