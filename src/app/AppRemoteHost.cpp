#include "app/AppRemoteHost.h"

#include "app/ShellPrompts.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"

#include "core/DebugTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "library/VLXPlaylistCollection.h"

namespace
{
/** 1 answer OK, 0 answer Cancel, -1 ask the user (HARBELL_AUTO_ANSWER, as for the shell's prompts). */
int automaticAnswer()
{
    const auto mode = juce::SystemStats::getEnvironmentVariable ("HARBELL_AUTO_ANSWER", {}).trim().toLowerCase();
    return mode == "ok" ? 1 : (mode == "cancel" ? 0 : -1);
}
} // namespace

CMirelProcessor* AppRemoteHost::getProcessor (int processorType)
{
    return m_app.getProcessor (processorType);
}

GraphDocumentComponent* AppRemoteHost::getGraph()
{
    return m_app.getGraph();
}

CDeviceManager* AppRemoteHost::getDeviceManager()
{
    return &m_app.getDeviceManager();
}

bool AppRemoteHost::invokeCommand (int commandId)
{
    return m_app.invokeCommand (commandId, 0);
}

bool AppRemoteHost::isQuitting()
{
    return m_app.isQuitting();
}

IRemoteHost::LibraryChanges AppRemoteHost::takeLibraryChanges()
{
    // The library keeps the four flags that its edits set.
    auto& library = m_app.getPlaylistManager();
    LibraryChanges changes;
    changes.tracks = library.m_tracksChanged.exchange (false);
    changes.artists = library.m_artistsChanged.exchange (false);
    changes.albums = library.m_albumsChanged.exchange (false);
    changes.playlists = library.m_playlistsChanged.exchange (false);
    return changes;
}

juce::String AppRemoteHost::getDefaultAlbumArtPath()
{
    return m_app.getArtworkManager().getDefaultAlbumArtPath();
}

juce::String AppRemoteHost::getDefaultTrackArtPath()
{
    return m_app.getArtworkManager().getDefaultTrackArtPath();
}

void AppRemoteHost::menuItemsChanged()
{
    if (auto* window = m_app.getMainWindow())
        window->menuItemsChanged();
}

void AppRemoteHost::showMessage (const juce::String& title, const juce::String& text)
{
    ShellPrompts::showMessage (ShellPrompts::Icon::info, title, text);
}

bool AppRemoteHost::askOkCancel (const juce::String& title, const juce::String& text)
{
    return ShellPrompts::askOkCancel (ShellPrompts::Icon::info, title, text);
}

bool AppRemoteHost::choose (ChooserKind kind, const juce::String& title, const juce::File& start,
                            const juce::String& patterns, juce::File& result)
{
    debugTrace ("Chooser \"%s\" from %s", title.toRawUTF8(), start.getFullPathName().toRawUTF8());
    const int automatic = automaticAnswer();
    if (automatic >= 0)
    {
        // Unattended: OK takes the start location, Cancel chooses nothing.
        result = start;
        return automatic == 1 && start.getFullPathName().isNotEmpty();
    }
    juce::FileChooser chooser (title, start, patterns);
    bool chosen = false;
    if (kind == ChooserKind::folder)
        chosen = chooser.browseForDirectory();
    else if (kind == ChooserKind::file)
        chosen = chooser.browseForFileToOpen();
    else
        chosen = chooser.showDialog (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
                                         juce::FileBrowserComponent::canSelectDirectories,
                                     nullptr);
    if (chosen)
        result = chooser.getResult();
    return chosen;
}

void AppRemoteHost::revealToUser (const juce::File& file)
{
    file.revealToUser();
}

//==============================================================================
namespace
{
constexpr int kLocalMusic = 39;
constexpr int kLocalTracks = 40;
constexpr int kLocalArtists = 41;
constexpr int kLocalAlbums = 42;
constexpr int kLocalPlaylists = 44;
} // namespace

CParamSet* AppRemoteHost::getNotifyParams()
{
    return m_app.getPlaylistManager().getParams();
}

CTrackList* AppRemoteHost::findTrackListById (const juce::String& id)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree ([&] { return library.findTrackListById (id); });
}

CTrackList* AppRemoteHost::findTrackListOfTrack (const juce::String& trackUuid)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree ([&] { return library.findTrackListOfTrack (trackUuid); });
}

CTrack* AppRemoteHost::findTrackById (const juce::String& id)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree ([&] { return library.findTrackById (id); });
}

RemoteArtistNode AppRemoteHost::artistNode (VLXPlaylistCollection& artist)
{
    RemoteArtistNode node;
    node.uuid = artist.m_uuid;
    node.name = artist.getName();
    node.description = artist.getDescription();
    node.artworkPath =
        artist.getLocalThumbImageFile().isNotEmpty() ? artist.getLocalThumbImageFile() : artist.getLocalImageFile();
    node.albums = artist.m_trackLists;
    node.childCollections = (int) artist.m_collections.size();
    node.location = artist.m_libraryLocation;
    node.available = artist.m_available;
    return node;
}

bool AppRemoteHost::findArtist (const juce::String& id, std::vector<CTrackList*>& albums, int& selectedPlaylist)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            auto* artist = library.findCollectionById (id);
            if (artist == nullptr)
                return false;
            albums = artist->m_trackLists;
            auto* selected = artist->m_params != nullptr ? artist->m_params->getParam (0) : nullptr;
            selectedPlaylist = selected != nullptr ? (int) selected->getValue() : -1;
            return true;
        });
}

bool AppRemoteHost::findArtistNode (const juce::String& id, RemoteArtistNode& node)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            auto* artist = library.findCollectionById (id);
            if (artist == nullptr)
                return false;
            node = artistNode (*artist);
            return true;
        });
}

VLXPlaylistCollection* AppRemoteHost::localNode (int nodeId)
{
    auto& library = m_app.getPlaylistManager();
    auto* music = library.getOrCreateCollection (nullptr, "Local Music", kLocalMusic);
    const char* name = nodeId == kLocalArtists  ? "Local Artists"
                       : nodeId == kLocalAlbums ? "Local Albums"
                                                : "Local Playlists";
    return music != nullptr ? library.getOrCreateCollection (music, name, nodeId) : nullptr;
}

CTrackList* AppRemoteHost::getLocalTrackList()
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            auto* list = library.findTrackListByPlaylistId (kLocalTracks);
            return list != nullptr ? list : library.findTrackListById (juce::String (kLocalTracks));
        });
}

std::vector<CTrackList*> AppRemoteHost::getLocalLists (int nodeId)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            auto* node = localNode (nodeId);
            return node != nullptr ? node->m_trackLists : std::vector<CTrackList*>();
        });
}

std::vector<RemoteArtistNode> AppRemoteHost::getLocalArtists()
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            std::vector<RemoteArtistNode> artists;
            if (auto* node = localNode (kLocalArtists))
                for (auto* artist : node->m_collections)
                    if (artist != nullptr)
                        artists.push_back (artistNode (*artist));
            return artists;
        });
}

int AppRemoteHost::getNodeTotal (int nodeId)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree (
        [&]
        {
            if (nodeId == kLocalTracks)
            {
                auto* list = library.findTrackListByPlaylistId (kLocalTracks);
                return list != nullptr ? list->m_totalNumberOfItems : 0;
            }
            auto* node = localNode (nodeId);
            return node != nullptr ? node->m_totalNumberOfItems : 0;
        });
}

juce::String AppRemoteHost::getTracksETag()
{
    return m_app.getPlaylistManager().getTracksETag();
}
juce::String AppRemoteHost::getArtistsETag()
{
    return m_app.getPlaylistManager().getArtistsETag();
}
juce::String AppRemoteHost::getAlbumsETag()
{
    return m_app.getPlaylistManager().getAlbumsETag();
}
juce::String AppRemoteHost::getPlaylistsETag()
{
    return m_app.getPlaylistManager().getPlaylistsETag();
}

void AppRemoteHost::loadArtistAlbums (const juce::String& artistId)
{
    auto& library = m_app.getPlaylistManager();
    if (auto* artist = library.withTree ([&] { return library.findCollectionById (artistId); }))
        library.loadArtistAlbums (artist);
}

bool AppRemoteHost::hasCatalogueSearch (const juce::String& term)
{
    auto& library = m_app.getPlaylistManager();
    return library.withTree ([&] { return library.findTidalSearch (term) != nullptr; });
}

CTrackList* AppRemoteHost::addLocalPlaylist (std::unique_ptr<CTrackList> list)
{
    auto& library = m_app.getPlaylistManager();
    auto* added = library.withTree (
        [&]() -> CTrackList*
        {
            auto* node = localNode (kLocalPlaylists);
            if (node == nullptr)
                return nullptr;
            list->m_parent = node;
            node->m_trackLists.push_back (list.release());
            return node->m_trackLists.back();
        });
    // Either way the playlists count as changed, so the next save writes them.
    ++library.m_userEditsModified;
    library.sendChangeMessage();
    return added;
}

void AppRemoteHost::clearLibrary (const juce::String& source, bool reinitialise)
{
    m_app.getPlaylistManager().clearLibrary (source, reinitialise);
}

bool AppRemoteHost::getStatus (const juce::String& source, double& progress, juce::String& text)
{
    return m_app.getPlaylistManager().getStatus (source, progress, text);
}

juce::String AppRemoteHost::getStatusText()
{
    return m_app.getPlaylistManager().getStatusText();
}

//==============================================================================
bool AppRemoteHost::setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct)
{
    return m_app.getPlaylistManager().setPlayingPlaylist (list, index, play, direct);
}

juce::String AppRemoteHost::getTrackArtworkPath (CTrack* track, int size)
{
    if (track == nullptr)
        return {};
    return size != 0 ? track->getLocalThumbImageFile() : track->getLocalImageFile();
}

juce::String AppRemoteHost::getTrackListArtworkPath (CTrackList* list, bool, bool thumbnail)
{
    if (list == nullptr)
        return {};
    if (list->getArtworkUrl().isNotEmpty())
        return list->getArtworkUrl();
    return thumbnail ? list->getLocalThumbImageFile() : list->getLocalImageFile();
}

void AppRemoteHost::addTrackToPlaylist (const juce::String&, const juce::String&, int& failed)
{
    failed = -2;
}

void AppRemoteHost::deleteLocalPlaylist (const juce::String&, int& failed)
{
    failed = -2;
}

void AppRemoteHost::reorderTrackInPlaylist (const juce::String&, const juce::String&, int, int& failed)
{
    failed = -2;
}

bool AppRemoteHost::isWorking()
{
    return m_app.getPlaylistManager().isWorking();
}

void AppRemoteHost::importITunesLibrary()
{
    m_app.getPlaylistManager().importITunesLibrary();
}

void AppRemoteHost::addToLibrary (const juce::String& folder)
{
    m_app.getPlaylistManager().addToLibrary (folder);
}

void AppRemoteHost::addFilesToLibrary (const juce::String& files)
{
    m_app.getPlaylistManager().addFilesToLibrary (files, {}, false, false);
}

void AppRemoteHost::cancelLoading (const juce::String& source)
{
    m_app.getPlaylistManager().cancelLoading (source);
}
