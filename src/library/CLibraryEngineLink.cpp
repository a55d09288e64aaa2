/*
 * Passes the player's navigation, import, scan and search requests on to the playlist manager, and
 * shows the manager's current collection as an indexed view. It keeps no state but the manager
 * reference, so the manager must outlive it.
 */
#include "library/CLibraryEngineLink.h"

#include "library/VLXPlaylistManager.h"

juce::ChangeBroadcaster& CLibraryEngineLink::getChangeBroadcaster()
{
    return m_manager;
}

// Read anew on each call, so a changed selection shows at once.
VLXPlaylistCollection* CLibraryEngineLink::current() const
{
    return m_manager.m_currentCollection;
}

// The view is this object itself, so the pointer stays the same when another collection is
// selected; null means none is current.
CPlaylistCollectionView* CLibraryEngineLink::getCurrentCollection()
{
    return current() != nullptr ? this : nullptr;
}

bool CLibraryEngineLink::hasCurrentTrackList()
{
    return m_manager.m_currentTrackList != nullptr;
}

bool CLibraryEngineLink::selectPreviousCollection()
{
    return m_manager.selectPreviousCollection();
}
bool CLibraryEngineLink::selectNextCollection()
{
    return m_manager.selectNextCollection();
}
bool CLibraryEngineLink::selectPreviousTrackList()
{
    return m_manager.selectPreviousTrackList();
}
bool CLibraryEngineLink::selectNextTrackList()
{
    return m_manager.selectNextTrackList();
}

int CLibraryEngineLink::getNumChildCollections() const
{
    return current() != nullptr ? (int) current()->m_collections.size() : 0;
}

CPlaylistItem* CLibraryEngineLink::getChildCollection (int index) const
{
    // With 3 children, index 2 gives the last and 3 gives null. A negative index must be refused
    // before the cast, which would make it huge.
    if (current() == nullptr || index < 0 || index >= getNumChildCollections())
        return nullptr;
    return current()->m_collections[(size_t) index];
}

int CLibraryEngineLink::getNumTrackLists() const
{
    return current() != nullptr ? (int) current()->m_trackLists.size() : 0;
}

CPlaylistItem* CLibraryEngineLink::getTrackList (int index) const
{
    // An index taken from an earlier collection's count may be past the end here, and then gives
    // null.
    if (current() == nullptr || index < 0 || index >= getNumTrackLists())
        return nullptr;
    return current()->m_trackLists[(size_t) index];
}

bool CLibraryEngineLink::importITunesLibrary()
{
    return m_manager.importITunesLibrary();
}

bool CLibraryEngineLink::scanTidalCategory (int command, int offset, const juce::String& text)
{
    return m_manager.scanTidalCategory (command, offset, text, nullptr);
}

bool CLibraryEngineLink::tidalSearch (const juce::String& text)
{
    // The player does not wait: the results arrive through the library's change messages.
    return m_manager.tidalSearch (text, {}, 0, false);
}

void CLibraryEngineLink::noteFileUnavailable (const juce::String& file)
{
    m_manager.markFileUnavailable (file);
}
