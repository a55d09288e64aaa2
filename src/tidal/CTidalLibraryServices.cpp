/*
 * Connects the Tidal code to the playlist manager. Status calls are passed straight on, while an
 * ETag update looks up its node by kind inside withTree and then changes it under that node's own
 * filing lock.
 */
#include "CTidalLibraryServices.h"

#include "library/VLXPlaylistCollection.h"
#include "library/VLXPlaylistManager.h"

void CTidalManagerStatus::setTidalStatus (bool busy, double progress, const juce::String& text)
{
    m_manager.setTidalStatus (busy, progress, text);
}

void CTidalManagerStatus::getTidalStatus (double& progress, juce::String& text)
{
    m_manager.getStatus ("tidal", progress, text);
}

void CTidalManagerStatus::setStatusText (const juce::String& text)
{
    m_manager.setStatusText (text);
}

void CTidalManagerStatus::setTidalModified()
{
    m_manager.setTidalModified();
}

void CTidalManagerLookup::followCollectionETag (int kind, bool second, const juce::String& etag)
{
    m_manager.withTree (
        [&]
        {
            if (auto* node = m_manager.findCollectionByPlaylistId (kind))
            {
                const ScopedFilingLock sl (*node);
                auto& tag = second ? node->m_tidalETag2 : node->m_tidalETag1;
                // An empty tag stays empty; only a tag already present is replaced. The reference
                // makes the assignment land in the node itself.
                if (tag.isNotEmpty())
                    tag = etag;
            }
        });
}

void CTidalManagerLookup::followTrackListETag (int kind, const juce::String& etag)
{
    m_manager.withTree (
        [&]
        {
            // A kind without a list changes nothing.
            if (auto* list = m_manager.findTrackListByPlaylistId (kind))
            {
                const ScopedFilingLock sl (*list);
                if (list->TidalETag.isNotEmpty())
                    list->TidalETag = etag;
            }
        });
}
