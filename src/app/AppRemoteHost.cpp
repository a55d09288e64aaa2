/*
 * Serves the remote side's requests by passing them to the running application: processors, graph,
 * devices, commands and artwork paths all come from m_app. Messages and questions go through
 * ShellPrompts, while choosers open a JUCE dialog unless the environment supplies the answer.
 * Library changes are the exception: they are read, and cleared, on the playlist manager handed to
 * the base class.
 */
#include "app/AppRemoteHost.h"

#include "app/ShellPrompts.h"
#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"

#include "core/DebugTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "platform/ChildLauncher.h"

namespace
{
/** 1 answer OK, 0 answer Cancel, -1 ask the user (HARBELL_AUTO_ANSWER, as for the shell's prompts). */
int automaticAnswer()
{
    // Spaces and case do not matter, so " OK " gives 1; unset or any other word, such as "yes",
    // gives -1 and the user is asked.
    const auto mode = juce::SystemStats::getEnvironmentVariable ("HARBELL_AUTO_ANSWER", {}).trim().toLowerCase();
    return mode == "ok" ? 1 : (mode == "cancel" ? 0 : -1);
}
} // namespace

// The base is built before m_app is set, so the application must already be able to hand out its
// playlist manager here.
AppRemoteHost::AppRemoteHost (VeloraForTavoApplication& app)
    : RemotePlaylistLibrary (app.getPlaylistManager()), m_app (app)
{
}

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
    auto& library = m_manager;
    LibraryChanges changes;
    // Each exchange reads and clears in one step, so an edit made meanwhile is kept for the next
    // call. The four are separate steps, though: one edit's flags may be split over two calls.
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
        // The result is filled in even for Cancel, so callers must go by the return value. An
        // empty start fails even with "ok".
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
    // A cancelled dialog leaves the caller's result as it was.
    if (chosen)
        result = chooser.getResult();
    return chosen;
}

void AppRemoteHost::revealToUser (const juce::File& file)
{
    // The folder itself, or the one that holds the file, in the desktop's file manager.
    const auto folder = file.isDirectory() ? file : file.getParentDirectory();
    // For /music/a.wav this opens /music, even if the file itself is gone; without the folder
    // nothing happens.
    if (folder.isDirectory())
        ChildLauncher::openWithDesktop (folder.getFullPathName().toStdString());
}
