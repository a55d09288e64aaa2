/*
 * Adapts the catalogue's threads to the library's scanner interface. CTidalLibraryWorkers keeps
 * one set of handles for its whole life and makes others on demand; a CTidalScannerHandle forwards
 * to the scanner it holds, while a CTidalLoadAllHandle answers the same interface for the
 * load-everything thread, with inert replies where a call makes no sense. Settings that a running
 * scanner reads are guarded by busy(), so they must be made before a run starts. Destroying a
 * handle stops the thread it owns, and the manager has to outlive both the client and the load-all
 * handles.
 */
#pragma once

#include "CLoadAllFromTidalThread.h"
#include "CVLXPlaylistPostTidal.h"
#include "CVLXPlaylistTrackScannerTidal.h"
#include "CVLXTrackScannerTidal.h"
#include "CVLXTrackScannerTidalMulti.h"
#include "library/LibraryTidalServices.h"

class VLXPlaylistManager;

/** One catalogue request thread as the library drives it. The handle owns the scanner when it
    was made per request, and only refers to it for the client's long-lived ones. */
class CTidalScannerHandle : public CLibraryTidalScanner
{
public:
    // Borrows the scanner: it must outlive the handle, whose destructor will not stop it.
    explicit CTidalScannerHandle (CVLXTrackScannerTidal& scanner) : m_scanner (scanner) {}
    // Takes over the scanner, which must not be null because it is dereferenced at once. The
    // handles made by CTidalLibraryWorkers, embedded or per request, are built this way.
    explicit CTidalScannerHandle (std::unique_ptr<CVLXTrackScannerTidal> owned)
        : m_owned (std::move (owned)), m_scanner (*m_owned)
    {
    }
    ~CTidalScannerHandle() override;

    // The scanner is both the thread and the broadcaster, so the two accessors return the same
    // object under different base types.
    juce::Thread& thread() override { return m_scanner; }
    juce::ChangeBroadcaster& broadcaster() override { return m_scanner; }
    bool prepareScan (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& text, CMirelError& error,
                      int command, int offset, bool flag, const juce::String& searchText) override;
    bool prepareScanWithUuid (CTrackList* list, VLXPlaylistCollection* collection, const juce::String& text,
                              CMirelError& error, const juce::String& id, int command, int offset, bool flag,
                              const juce::String& searchText) override;
    void setScanTarget (CTrackList* list, VLXPlaylistCollection* collection, int command, int offset,
                        const juce::String& path) override;
    bool ensureLoggedIn() override;
    void logout() override { m_scanner.logout(); }
    void runRequest() override;
    void startRun (bool remote) override;
    void loadAlbumInfo (const juce::String& albumId, CTrackList* list) override;
    void setSearchText (const juce::String& text) override
    {
        // A text set during a run is dropped, not queued, because the running request may be
        // reading the string.
        if (! busy())
            m_scanner.m_searchText = text;
    }
    void setLinkArtwork (bool link) override
    {
        // Dropped during a run as well. The client's constructor sets it before any thread has
        // started, so there it takes effect.
        if (! busy())
            m_scanner.m_linkArtwork = link;
    }
    void setNoPageLimit (bool all) override;
    // Shares its flag with hasNewResults. It describes the last run that ended, so read it after
    // isFinished or after the change message.
    bool lastRequestOk() const override { return m_scanner.m_lastScanOk; }
    int lastResultCode() const override { return m_scanner.m_resultCode; }
    bool isFinished() const override;
    bool hasNewResults() const override { return m_scanner.m_lastScanOk; }
    int getCommand() const override { return m_scanner.m_command; }
    CTrackList* getTargetList() const override;
    VLXPlaylistCollection* getTargetCollection() const override;
    std::vector<CTrackList*> getWorkLists() const override;
    std::vector<VLXPlaylistCollection*> getWorkCollections() const override;
    bool prepareAddTracks (const std::vector<CTrack*>& tracks, CMirelError& error, CTrackList* playlist) override;
    bool prepareFavoritePost (CTrack* track, CMirelError& error, int command) override;
    bool prepareCreatePlaylist (const juce::String& id, CMirelError& error) override;
    bool prepareRemove (CTrack* track, CMirelError& error, int command) override;
    void setWriteCommand (int command) override;
    int getWriteCommand() const override;

    // Gives direct access past the busy() check, so the caller must itself make sure that no run
    // goes on before changing the scanner.
    CVLXTrackScannerTidal& scanner() { return m_scanner; }

private:
    /** A run goes on, on the scanner's own thread or on a caller's (runRequest, loadAlbumInfo):
        the scanner reads its targets and texts throughout, so it is not aimed anew meanwhile. */
    bool busy() const { return m_scanner.isThreadRunning() || m_callersRuns.load() > 0; }
    // Raises m_callersRuns for the length of a scope; defined in the source file, where runRequest
    // and loadAlbumInfo use it.
    class CallerRun;

    // Null when the scanner is borrowed, which is how the destructor tells whether to stop it. It
    // must stay declared before m_scanner: members are initialised in this order, and the
    // reference is taken from *m_owned.
    std::unique_ptr<CVLXTrackScannerTidal> m_owned;
    CVLXTrackScannerTidal& m_scanner;
    // Runs in progress on callers' threads. Atomic because one thread may ask busy() while another
    // is inside a run.
    std::atomic<int> m_callersRuns{ 0 };
};

/** The load-everything thread as the library drives it. */
class CTidalLoadAllHandle : public CLibraryTidalScanner
{
public:
    explicit CTidalLoadAllHandle (VLXPlaylistManager& manager) : m_thread (&manager) {}
    // The thread is stopped while m_thread is still whole; it is given up to 10 seconds.
    ~CTidalLoadAllHandle() override { m_thread.stopThread (10000); }

    juce::Thread& thread() override { return m_thread; }
    juce::ChangeBroadcaster& broadcaster() override { return m_thread; }
    // Loading everything has no single target, so both prepare calls refuse and setScanTarget does
    // nothing. What to load is chosen with setLoadAllSteps or setLoadAllMode instead.
    bool prepareScan (CTrackList*, VLXPlaylistCollection*, const juce::String&, CMirelError&, int, int, bool,
                      const juce::String&) override
    {
        return false;
    }
    bool prepareScanWithUuid (CTrackList*, VLXPlaylistCollection*, const juce::String&, CMirelError&,
                              const juce::String&, int, int, bool, const juce::String&) override
    {
        return false;
    }
    void setScanTarget (CTrackList*, VLXPlaylistCollection*, int, int, const juce::String&) override {}
    bool ensureLoggedIn() override { return false; }
    void logout() override {}
    // Does the whole load on the calling thread. The thread object does not count as running
    // meanwhile, so isFinished stays true during such a run.
    void runRequest() override { m_thread.run(); }
    void setSearchText (const juce::String&) override {}
    void setLinkArtwork (bool) override {}
    bool lastRequestOk() const override { return m_thread.m_succeeded; }
    int lastResultCode() const override { return 0; }
    // Judged by the thread itself and not by a flag, so it is also true before the first start.
    bool isFinished() const override { return ! const_cast<CLoadAllFromTidalThread&> (m_thread).isThreadRunning(); }
    bool hasNewResults() const override { return m_thread.m_succeeded; }
    int getCommand() const override { return 0; }
    CTrackList* getTargetList() const override { return nullptr; }
    VLXPlaylistCollection* getTargetCollection() const override { return nullptr; }
    void setLoadAllSteps (int mode, bool myMusic, bool catalogue) override;
    // Changes the mode alone and leaves the two step switches as setLoadAllSteps set them.
    void setLoadAllMode (int mode) override { m_thread.m_mode = mode; }
    bool catalogueStepOn() const override { return m_thread.m_loadCatalogue != 0; }

    CLoadAllFromTidalThread& loadAllThread() { return m_thread; }

private:
    // Held by value, so its life is exactly that of the handle.
    CLoadAllFromTidalThread m_thread;
};

/** The catalogue client's request threads that the library drives: the long-lived ones, and the
    factory of those made per request. The application owns one and hands it to the playlist
    manager (setTidalClient). */
class CTidalLibraryWorkers : public CLibraryTidalClient
{
public:
    explicit CTidalLibraryWorkers (VLXPlaylistManager& manager);
    ~CTidalLibraryWorkers() override;

    // The pointer stays owned by the client and is valid until the client is destroyed; null for a
    // value outside the set.
    CLibraryTidalScanner* getEmbedded (Embedded which) override;
    std::unique_ptr<CLibraryTidalScanner> createMultiScanner (std::vector<CTrackList*>* lists,
                                                              std::vector<VLXPlaylistCollection*>* collections,
                                                              int offset, int mode, const juce::String& id,
                                                              juce::Thread* parent, bool flag) override;
    std::unique_ptr<CLibraryTidalScanner> createGenreScanner (std::vector<CTrackList*>* lists,
                                                              std::vector<VLXPlaylistCollection*>* collections,
                                                              int offset, const juce::String& id,
                                                              juce::Thread* parent) override;
    std::unique_ptr<CLibraryTidalScanner> createPlaylistTrackScanner (juce::Thread* parent) override;
    std::unique_ptr<CLibraryTidalScanner> createArtistAlbumScanner (juce::Thread* parent) override;
    std::unique_ptr<CLibraryTidalScanner> createLoadAllThread() override;
    // This and loadArtistAlbums run on the caller's thread and return only when the request is
    // done, so they do not belong on the message thread.
    bool loadAlbumTracks (CTrackList& list, juce::Thread* caller) override;
    bool loadArtistAlbums (VLXPlaylistCollection& artist, juce::Thread* caller) override;

    /** Stops every long-lived thread (before the manager or this object goes). */
    void stopAll();

private:
    // Kept only to be passed to the load-all threads made later.
    VLXPlaylistManager& m_manager;
    // Filled once in the constructor and not resized afterwards, so pointers from getEmbedded stay
    // good.
    std::vector<std::unique_ptr<CTidalScannerHandle>> m_embedded; // indexed by Embedded
};
