#pragma once

#include "CMirelError.h"
#include "CParamSetListener.h"
#include "CTrack.h"

#include <juce_events/juce_events.h>

#include <vector>

/** An ordered list of tracks with the facts of the list itself (category, name, artist, catalogue
    ids and paging counters, search text) and a small notification set whose first value is the
    selected track. Every album, playlist, search result and catalogue page of the library is one;
    the file player plays from a list of its own.

    The list announces changes of its content through its change broadcaster (asynchronously, on
    the message thread). Its text form is the "MirelTrackList" element with one "MirelTrack"
    element per track.

    Tracks are held by shared pointer: a shared copy (copyFrom with shareTracks) holds the very same
    track objects as its source, and neither list frees a track the other still holds. The list
    has no lock of its own; m_lock is the library's, taken around clearing the list. */
class CTrackList : public CPlaylistItem, public juce::ChangeBroadcaster, public CParamSetListener
{
public:
    /** Whether the list's notification values tell the list (and through it its change
        listeners) of their changes, and whether it has such values at all. */
    enum class Notifications
    {
        on,
        off,
        none
    };

    CTrackList();
    /** With Notifications::off, a list made, used and freed on one thread that is not the message
        thread (the player's hand-over copy, a request's list of tracks to play): its values keep
        their contents but notify nobody, so no change message is left waiting on the message
        thread for a value that is freed meanwhile (a waiting message cannot be withdrawn safely
        from another thread). With Notifications::none the list has no notification values at all
        (m_params is null) and its uuid starts null: a reader's copy that only tells the list's
        facts and tracks, such as each list of a page of albums, made and freed by the hundred per
        request, which takes its source's uuid. */
    explicit CTrackList (Notifications notifications);
    ~CTrackList() override;

    bool toXml (juce::String& out) override;
    /** fromXmlWithLimit (text, -1, nullptr); the int is not used. */
    bool fromXml (const juce::String& text, int) override;
    /** Replaces the tracks with those of a "MirelTrackList" text; stops early (false, no tracks)
        when thread is asked to exit or the program is quitting. maxTracks above 0 keeps at most that
        many tracks. */
    virtual bool fromXmlWithLimit (const juce::String& text, int maxTracks, juce::Thread* thread);
    /** As fromXmlWithLimit, from a "MirelTrackList" element already read (for a reader that has
        the element in hand, so that it is not written out and parsed again). */
    bool fromXmlElement (const juce::XmlElement& root, int maxTracks, juce::Thread* thread);
    /** Builds m_params from the track-list notification table, the list as its listener. */
    virtual CMirelError createParameters();

    /** A change of "Selected Track" (Id 0) sends a change message; other Ids are ignored. */
    void parameterChanged (int id, juce::Value& value) override;

    /** Appends one new track for a local path or web address, read from element when one is
        given (a "MirelTrack" element; path then only picks the branch), else from the path;
        with readInfo and no element a local file is probed for rate, channels and length.
        False, list unchanged, for a directory, a local path without a file, or a track that
        does not read. */
    bool addTrack (juce::String path, const juce::XmlElement* element, bool readInfo);

    /** Drops every track, empties m_listFolder and sends a change message. */
    bool clear();
    /** Drops every track, last first, without a change message. */
    void clearTracks();

    /** shareTracks: this list then holds the other's track objects and nothing else changes.
        Otherwise a deep copy: list fields, parameter values and new copies of the other's tracks
        (the first maxTracks when maxTracks is above 0, never more than the other holds); sends a
        change message. False for a null other. */
    bool copyFrom (const CTrackList* other, bool shareTracks, int maxTracks);
    /** The other list's uuid, artwork and list fields (those copyFrom copies), nothing else: no
        tracks, no parameter values, no parent, no change message. */
    void copyListFieldsFrom (const CTrackList& other);
    /** The other list's notification values, where both lists have them. */
    void copyParameterValuesFrom (const CTrackList& other);

    /** The track list file "MirelTrackList.xml" in the "Riduz Idaved" folder of the documents
        folder, written to a temporary file and renamed over the old one. */
    bool save();
    /** Reads "Data/MirelTrackList.xml" under the working directory (relative track paths are then
        joined to it), else the file save writes; false when neither exists. */
    bool load();

    int getNumTracks() const { return (int) m_tracks.size(); }
    /** Sets m_numTracks and m_duration (seconds) from the tracks held, after tracks joined or left
        the list (a playlist's answers show both). */
    void recountTracks();
    /** The track at index, or null when the index is out of range. */
    CTrack* getTrack (int index) const;

    void setIsCompilation (bool isCompilation) { m_isCompilation = isCompilation; }
    juce::String getCategory() const { return Category; }
    juce::String getName() const { return Name; }
    void setName (juce::String name) { Name = std::move (name); }
    juce::String getArtist() const { return Artist; }
    void setArtist (juce::String artist) { Artist = std::move (artist); }
    juce::String getArtistId() const { return ArtistId; }
    juce::String getYear() const { return Year; }
    juce::String getTidalPlaylistUuid() const { return TidalPlaylistUuid; }
    void setTidalPlaylistUuid (juce::String id) { TidalPlaylistUuid = std::move (id); }
    juce::String getTidalAlbumId() const { return TidalAlbumId; }
    void setTidalAlbumId (juce::String id) { TidalAlbumId = std::move (id); }
    juce::String getTidalArtistId() const { return m_tidalArtistId; }
    void setTidalArtistId (juce::String id) { m_tidalArtistId = std::move (id); }
    juce::String getTidalETag() const { return TidalETag; }
    juce::String getSearchTerm() const { return SearchTerm; }

    juce::String Category;
    juce::String Name; // "Local Tracks" marks the library's list of all local tracks
    juce::String Artist;
    juce::String ArtistId;
    juce::String Year;
    juce::String TidalPlaylistUuid;
    juce::String TidalAlbumId;
    juce::String m_tidalArtistId;
    juce::String TidalETag;
    juce::String SearchTerm;
    std::vector<CTrackPtr> m_tracks;
    int m_numTracks = 0;
    int m_duration = 0; // seconds
    bool m_isCompilation = false;
    juce::String m_listFolder;
    int m_totalNumberOfItems = 0;
    int m_lastNumberOfItems = 0;
    int m_scannerOffset = 0;

private:
    enum class TrackReading
    {
        complete,
        missingFile,
        cancelled
    };
    TrackReading readTracks (const juce::XmlElement& root, int maxTracks, juce::Thread* thread);
};
