#include "app/placeholders/SubsystemPlaceholders.h"

#include "core/DebugTrace.h"

//==============================================================================
void VLXPlaylistManager::initialise (bool)
{
    debugTrace ("Placeholder library: initialise");
}
void VLXPlaylistManager::loadLibrary()
{
    debugTrace ("Placeholder library: load");
}

void VLXPlaylistManager::setFilePlayerProcessor (CMirelProcessor* processor, int)
{
    debugTrace ("Placeholder library: file player set");
    m_filePlayer = processor;
}

void VLXPlaylistManager::cancelLoading (const juce::String& source)
{
    debugTrace ("Placeholder library: cancel loading %s", source.toRawUTF8());
}

void VLXPlaylistManager::saveLibrary (bool withProgressWindow)
{
    debugTrace ("Placeholder library: save (progress window %d)", (int) withProgressWindow);
    ++m_saves;
    m_libraryChanged = m_playlistsChanged = 0;
    m_streamingChanged = false;
}

void VLXPlaylistManager::saveLibraryNow (const juce::String& source, bool bySource)
{
    debugTrace ("Placeholder library: save now '%s' by source %d", source.toRawUTF8(), (int) bySource);
    ++m_saves;
    m_libraryChanged = m_playlistsChanged = 0;
    m_streamingChanged = false;
}

void VLXPlaylistManager::shutdown (const juce::String& source, bool save)
{
    debugTrace ("Placeholder library: shutdown %s (save %d)", source.toRawUTF8(), (int) save);
}

void VLXPlaylistManager::importITunesLibrary()
{
    debugTrace ("Placeholder library: iTunes import");
}

//==============================================================================
void VLXArtworkManager::startLoading()
{
    debugTrace ("Placeholder artwork: start loading");
}
void VLXArtworkManager::shutdown()
{
    debugTrace ("Placeholder artwork: shutdown");
}
