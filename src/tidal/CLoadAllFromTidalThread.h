#pragma once

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

class CTrackList;
class VLXPlaylistCollection;
class VLXPlaylistManager;
class CVLXTrackScannerTidal;
class CVLXTrackScannerTidalMulti;

/** Fills the library's "Tidal" branch in one run: the user's own lists with their tracks and
    albums, and, in the modes that ask for it, the catalogue's albums, playlists, tracks and
    genres. Every request is made by a scanner run on this thread, one after the other.
    The playlist manager starts it as a plain thread (startThread), so its progress window stays
    hidden; launched through the window (launchThread / runThread), the window's cancel button
    stops the load, allowing the time-out given for it. Either way the run ends with one change
    message. */
class CLoadAllFromTidalThread : public juce::ThreadWithProgressWindow,
                                public juce::ChangeBroadcaster,
                                public juce::ChangeListener
{
public:
    CLoadAllFromTidalThread (VLXPlaylistManager* manager,
                             const juce::String& title = "Loading information from TIDAL...",
                             bool hasProgressBar = true, bool hasCancelButton = true, int cancellingTimeOutMs = 10000,
                             const juce::String& cancelButtonText = "Click to Cancel Scan...",
                             juce::Component* componentToCentreAround = nullptr);
    ~CLoadAllFromTidalThread() override;

    void run() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}

    void scanListTracks (CTrackList* list);
    void scanArtistAlbums (VLXPlaylistCollection* artist);
    void scanGenreNodes (std::vector<VLXPlaylistCollection*>& collections);
    bool scanMyMusic();

    int m_mode = 1;
    int m_loadMyMusic = 0;
    int m_loadCatalogue = 0;
    std::atomic<bool> m_succeeded{ false };

    std::vector<CVLXTrackScannerTidalMulti*> m_multiScanners;
    std::vector<CVLXTrackScannerTidal*> m_playlistTrackScanners;
    std::vector<CVLXTrackScannerTidal*> m_artistAlbumScanners;
    std::vector<CVLXTrackScannerTidal*> m_genreScanners;

private:
    enum class Step
    {
        albums,
        playlists,
        tracks,
        genres
    };
    bool scanCatalogue (Step step);
    /** Builds, logs in and (unless asked to stop) runs a multi-request scanner over the nodes;
        for the user's own lists it reads every page, and runs only when the login worked. */
    CVLXTrackScannerTidalMulti* runMultiScanner (std::vector<CTrackList*> lists,
                                                 std::vector<VLXPlaylistCollection*> collections, int passCount,
                                                 bool myMusic, bool& loggedIn);
    void listenTo (juce::ChangeBroadcaster* scanner);
    void stopScanner (CVLXTrackScannerTidalMulti* scanner);
    VLXPlaylistCollection* collectionNode (int kind);
    CTrackList* listNode (int kind);

    VLXPlaylistManager* m_manager = nullptr;
    const int m_cancellingTimeOutMs;
    VLXPlaylistCollection* m_tidalNode = nullptr;
    // The node vectors the multi-request scanners walk; they must outlive the scanners.
    std::deque<std::pair<std::vector<CTrackList*>, std::vector<VLXPlaylistCollection*>>> m_scanGroups;
};
