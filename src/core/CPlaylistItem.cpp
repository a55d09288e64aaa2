#include "CPlaylistItem.h"

#include "CMirelMetadata.h"
#include "CParamSet.h"

juce::String getCategoryName (int category)
{
    switch (category)
    {
        case 1:
            return "New Tracks";
        case 2:
            return "New Albums";
        case 3:
            return "New Playlists";
        case 4:
            return "Recommended Tracks";
        case 5:
            return "Recommended Artists";
        case 6:
            return "Recommended Albums";
        case 7:
            return "Recommended Playlists";
        case 8:
            return "Top Tracks";
        case 9:
            return "Top Albums";
        case 10:
            return "Top Playlists";
        case 11:
            return "Genres";
        case 12:
            return "Playlists";
        case 13:
            return "Albums";
        case 14:
            return "Tracks";
        case 15:
            return "Moods";
        case 17:
            return "Search";
        case 18:
            return "Search Tracks";
        case 19:
            return "Search Artists";
        case 20:
            return "Search Albums";
        case 21:
            return "Search Playlists";
        case 22:
            return "Search Genres";
        case 23:
            return "My Music";
        case 25:
        case 26:
            return "My Playlists";
        case 27:
            return "My Artists";
        case 28:
            return "My Albums";
        case 29:
            return "My Tracks";
        case 30:
            return "My Searches";
        case 34:
            return "Now Playing";
        case 50:
            return "Master Albums";
        default:
            return {};
    }
}

bool isCatalogueCategory (int category)
{
    return category >= 1 && category <= 16;
}

bool isMyMusicCategory (int category)
{
    return category >= 25 && category <= 30;
}

bool isSearchCategory (int category)
{
    return category >= 18 && category <= 22;
}

CPlaylistItem::CPlaylistItem() : m_uuid() {}

CPlaylistItem::~CPlaylistItem()
{
    clearMetadata();
}

void CPlaylistItem::clearMetadata()
{
    for (auto* record : m_metadata)
        delete record;
    m_metadata.clear();
}
