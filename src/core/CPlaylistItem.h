#pragma once

#include "CAtomicField.h"
#include "LibraryNodeKinds.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <vector>

class CParamSet;
class CMirelMetadata;

/** The display name of a catalogue category (the numbering of library nodes and catalogue
    requests); the empty text for numbers without a name. */
juce::String getCategoryName (int category);
/** 1 to 16: the catalogue's browse categories. */
bool isCatalogueCategory (int category);
/** 25 to 30: the user's own collections. */
bool isMyMusicCategory (int category);
/** 18 to 22: search results. */
bool isSearchCategory (int category);

/** The abstract base of everything the library lists, plays or shows: tracks, track lists and
    library nodes. Carries identity, node kind, artwork references, description, metadata and
    availability, and declares the XML pair through which every item is saved. */
class CPlaylistItem
{
public:
    CPlaylistItem();
    /** An item with the given uuid (a copy that takes its source's needs no new random one). */
    explicit CPlaylistItem (const juce::Uuid& uuid);
    CPlaylistItem (const CPlaylistItem&) = delete;
    CPlaylistItem& operator= (const CPlaylistItem&) = delete;
    virtual ~CPlaylistItem();

    virtual bool toXml (juce::String& out) = 0;
    virtual bool fromXml (const juce::String& text, int) = 0;

    bool isCatalogueCategory() const { return ::isCatalogueCategory (m_playlistId); }
    bool isSearchCategory() const { return ::isSearchCategory (m_playlistId); }

    juce::String getLocalImageFile() const { return m_localImageFile; }
    void setLocalImageFile (juce::String path) { m_localImageFile = std::move (path); }
    juce::String getLocalThumbImageFile() const { return m_localThumbImageFile; }
    void setLocalThumbImageFile (juce::String path) { m_localThumbImageFile = std::move (path); }
    juce::String getArtworkUrl() const { return m_artworkUrl; }
    void setArtworkUrl (juce::String url) { m_artworkUrl = std::move (url); }
    juce::String getDescription() const { return Description; }
    void setDescription (juce::String text) { Description = std::move (text); }

    /** Deletes every metadata record. */
    void clearMetadata();

    juce::int32 m_playlistId = 0;
    /** The item's notification set, made by the subclass's createParameters; owned. Tracks have none. */
    std::unique_ptr<CParamSet> m_params;
    CPlaylistItem* m_parent = nullptr;        // not owned
    CPlaylistItem* m_selectedChild = nullptr; // not owned
    juce::Image m_artwork;
    juce::String m_localImageFile;
    juce::String m_localThumbImageFile;
    juce::String m_artworkUrl;
    juce::String Description;
    /** Metadata records in order; owned by the item. */
    std::vector<CMirelMetadata*> m_metadata;
    /** Read by the audio thread while the player or a request changes it. */
    CAtomicField<bool> m_available{ true };
    /** Where the item comes from, an index into the service words: 0 local, 1 streaming catalogue. */
    juce::int32 m_libraryLocation = 0;
    juce::Uuid m_uuid;
    /** Taken only by the library, around clearing the item. */
    juce::CriticalSection m_lock;
};
