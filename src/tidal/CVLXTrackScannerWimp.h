#pragma once

#include "core/CMirelError.h"
#include "core/CTrack.h"
#include "core/CTrackList.h"
#include "dsp/ui/MirelLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

class VLXPlaylistCollection;

/** The older catalogue API's login: posts the login form and, from a good reply, fills the user
    id, session id and country code it names. False when the server could not be reached or
    refused. */
bool wimpLoginRequest (const juce::String& userName, const juce::String& password, juce::String& userId,
                       juce::String& sessionId, juce::String& countryCode);

/** Base of the older generation of catalogue scanners: one request a run, made on a thread behind
    a modal progress window, filling a track list or a library node. */
class CVLXTrackScanner : public juce::ThreadWithProgressWindow, public juce::ChangeBroadcaster
{
public:
    CVLXTrackScanner (CTrackList* targetList, VLXPlaylistCollection* targetCollection, const juce::String& title,
                      bool hasProgressBar, bool hasCancelButton, int cancellingTimeOutMs,
                      const juce::String& cancelButtonText, juce::Component* componentToCentreAround);
    ~CVLXTrackScanner() override;

    void run() override = 0;
    /** Runs the object's request once with the given search text. */
    virtual bool startScan (const juce::String& searchText, CMirelError& error) = 0;

    /** A new track (the caller owns it) for a catalogue web address; null when the address is not
        accepted. The image address serves as image and thumbnail. */
    CTrack* createTrack (const juce::String& url, const juce::String& title, const juce::String& artist,
                         const juce::String& album, const juce::String& imageUrl, int duration);

    CTrackList* m_targetList = nullptr;
    VLXPlaylistCollection* m_targetCollection = nullptr;
    juce::String m_searchText;
    bool m_lastScanOk = true;
    juce::String m_statusText; // nothing reads it
    int m_statusCode = -1;     // nothing reads it
    /** The program's skin, owned here and installed on no component. */
    MirelLookAndFeel m_lookAndFeel;

protected:
    /** The run's progress, 0 to 1. The window's bar reads its value on the message thread, so the
        run hands it over here and a timer there passes it to the window (see relayProgress). */
    void reportProgress (double progress) { m_runProgress = progress; }
    /** Passes the run's progress to the window every few ms while on; called on the message
        thread around a run behind the window. */
    void relayProgress (bool on);

private:
    class ProgressRelay : public juce::Timer
    {
    public:
        explicit ProgressRelay (CVLXTrackScanner& owner) : m_owner (owner) {}
        void timerCallback() override { m_owner.setProgress (m_owner.m_runProgress.load()); }

    private:
        CVLXTrackScanner& m_owner;
    };
    std::atomic<double> m_runProgress{ 0.0 };
    ProgressRelay m_progressRelay{ *this };
};

/** A scanner of the older catalogue API with its own session: logs in when made, then runs its
    command (a TidalCommand number fixed at construction) each time it is started. */
class CVLXTrackScannerWimp : public CVLXTrackScanner
{
public:
    CVLXTrackScannerWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection, const juce::String& title,
                          bool hasProgressBar, bool hasCancelButton, int cancellingTimeOutMs,
                          const juce::String& cancelButtonText, juce::Component* componentToCentreAround, int command);
    ~CVLXTrackScannerWimp() override;

    void run() override;
    /** False with error code 5 when no account is held; otherwise runs the command modally (the
        message loop turns meanwhile) and answers true, also when the user cancelled. */
    bool startScan (const juce::String& searchText, CMirelError& error) override;

    bool login (const juce::String& url, const juce::String& userName, const juce::String& password);
    bool getStreamUrl (const juce::String& trackId, juce::String& url);
    bool loadTrack (const juce::String& trackId, CTrack** track);

    // Track pages and the track reader
    bool parseTrackList (const juce::var& reply);
    bool trackFromJson (const juce::var& value, CTrack** track);

    // The requests of the commands, on the scanner's thread
    void loadTrackList();
    void loadAlbums();
    void loadPlaylists();
    void loadArtists();
    void loadGenres();
    void loadMoods();
    void searchTracks();
    void searchArtists();
    void searchAlbums();
    void searchPlaylists();
    void loadUserPlaylists();

    // Builders: an album or playlist becomes an empty list; an artist, genre or mood a node
    // filled at once with its albums or playlists
    bool addPlaylist (const juce::String& uuid, const juce::String& title, const juce::String& imageUrl,
                      VLXPlaylistCollection* collection);
    bool addAlbum (const juce::String& albumId, const juce::String& title, const juce::String& imageUrl,
                   VLXPlaylistCollection* collection);
    bool addArtist (const juce::String& artistId, const juce::String& name, const juce::String& unused);
    bool addGenre (const juce::String& name, const juce::String& imageUrl);
    bool addMood (const juce::String& name, const juce::String& imageUrl);

    juce::String m_url;
    juce::String m_userName, m_password;
    juce::String m_sessionId, m_userId, m_countryCode;
    int m_command = 0;

protected:
    /** Logs in with the stored account; true when a session is held afterwards. */
    bool loginWithStoredAccount();
    /** "token=...&countryCode=..." for the older API's queries. */
    juce::String tokenQuery() const;
    /** A GET of the older API, parsed; false when it could not be made, was refused with an error
        status or did not parse. */
    bool getJson (const juce::String& url, juce::var& reply);
    /** The track page at url into m_targetList, then a change message; a failed request
        only clears m_lastScanOk. */
    void loadTrackPage (const juce::String& url, bool failureClearsResult);

    enum class ListKind
    {
        albums,
        playlists,
        artists,
        genres,
        moods,
        foundAlbums,
        foundPlaylists,
        userPlaylists
    };
    void loadList (const juce::String& url, ListKind kind);
    enum class ChildKind
    {
        artistAlbums,
        genrePlaylists,
        moodPlaylists
    };
    /** A child node of the target collection holding the albums or playlists at url. */
    bool addChildCollection (const juce::String& url, const juce::String& name, const juce::String& artistId,
                             const juce::String& imageUrl, ChildKind kind);
    bool addEmptyList (const juce::String& url, const juce::String& title, const juce::String& uuid,
                       const juce::String& albumId, const juce::String& imageUrl, VLXPlaylistCollection* collection);
};

/** Loads the tracks of its target list (a catalogue playlist or album). */
class CVLXPlaylistTrackScannerWimp : public CVLXTrackScannerWimp
{
public:
    CVLXPlaylistTrackScannerWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection,
                                  const juce::String& title, bool hasProgressBar, bool hasCancelButton,
                                  int cancellingTimeOutMs, const juce::String& cancelButtonText,
                                  juce::Component* componentToCentreAround, int unused);
    void run() override;
    void loadPlaylistTracks();
    void loadAlbumTracks();
};

/** Fetches the stream address of every track of its target list. */
class CVLXTrackStreamURLScannerWimp : public CVLXTrackScannerWimp
{
public:
    CVLXTrackStreamURLScannerWimp (CTrackList* targetList, VLXPlaylistCollection* targetCollection,
                                   const juce::String& title, bool hasProgressBar, bool hasCancelButton,
                                   int cancellingTimeOutMs, const juce::String& cancelButtonText,
                                   juce::Component* componentToCentreAround, int unused);
    void run() override;
};
