/*
 * Connects the purchases service to the application: a streaming login, the library's change flags
 * and the filing of finished downloads. Filing runs through the playlist manager, then works out
 * where the file ended up, first at its old path, then among the library's local tracks, and last
 * in the folder the library named.
 */
#include "app/AppRemoteHostTavo.h"

#include "app/VeloraForTavoApplication.h"

#include "core/DebugTrace.h"
#include "library/VLXPlaylistManager.h"
#include "tidal/CVLXTrackScannerTidal.h"

int AppRemoteHostTavo::tidalLogin (const juce::String& user, const juce::String& password, bool flag)
{
    // The leading :: picks the global function; without it this method would call itself.
    return ::tidalLogin (user, password, flag);
}

void AppRemoteHostTavo::setLibraryChanges (const IRemoteHost::LibraryChanges& changes)
{
    auto& library = m_app.getPlaylistManager();
    // Each flag is overwritten, so a false in changes clears a flag that was set before.
    library.m_tracksChanged = changes.tracks;
    library.m_artistsChanged = changes.artists;
    library.m_albumsChanged = changes.albums;
    library.m_playlistsChanged = changes.playlists;
}

bool AppRemoteHostTavo::addFilesToLibrary (const juce::String& path, juce::String& location, bool organise,
                                           bool addToITunes)
{
    return fileDownloadIntoLibrary (m_app.getPlaylistManager(), path, location, organise, addToITunes);
}

namespace
{
/** The folder of the library's track made from the file, which the filing may have moved into
    an artist/album folder below its own (under a free name when the name was taken). */
juce::String findFiledFolder (VLXPlaylistManager& library, const juce::File& original, juce::int64 size)
{
    const auto folder = original.getParentDirectory();
    const auto stem = original.getFileNameWithoutExtension();
    const auto extension = original.getFileExtension();
    return library.withTree (
        [&]
        {
            juce::String found;
            // Without a local track list the result is empty, which the caller reads as not found.
            auto* tracks = library.findTrackListByPlaylistId (nodekind::kLocalTracks);
            if (tracks == nullptr)
                return found;
            for (int i = 0; i < tracks->getNumTracks(); ++i)
            {
                const juce::File file (tracks->getTrack (i)->File);
                const auto name = file.getFileNameWithoutExtension();
                // For the stem "Song" this accepts "Song" and "Song 2" but not "Song Live".
                const bool sameName = name == stem || (name.startsWith (stem + " ") &&
                                                       name.substring (stem.length() + 1).containsOnly ("0123456789"));
                // Extension, folder and size must match too, as a numbered name alone could belong
                // to another track. The last match wins.
                if (sameName && file.getFileExtension() == extension && file.isAChildOf (folder) &&
                    file.getSize() == size)
                    found = file.getParentDirectory().getFullPathName();
            }
            return found;
        });
}
} // namespace

bool fileDownloadIntoLibrary (VLXPlaylistManager& library, const juce::String& path, juce::String& location,
                              bool organise, bool addToITunes)
{
    // Folder and size are taken before filing, because the file may be gone from this path
    // afterwards.
    const juce::File file (path);
    const auto folder = file.getParentDirectory();
    const auto size = file.getSize();
    location.clear();
    juce::String placed;
    const bool added = library.addFilesToLibrary (path, placed, organise, addToITunes);
    // Still in its place: the folder is known and the library's own result stands.
    if (file.existsAsFile())
    {
        location = folder.getFullPathName();
        return added;
    }
    location = findFiledFolder (library, file, size);
    if (location.isNotEmpty())
        return true;
    // The library could not read the file and put it aside under the purchase's name.
    location = placed.isNotEmpty() ? placed : folder.getFullPathName();
    return false;
}
