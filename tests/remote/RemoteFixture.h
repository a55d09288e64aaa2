#pragma once

// A bridge on the program's REST service at 127.0.0.1, with the real graph playing on the virtual
// device (free-running, captured to memory), a fake application host and a fake music library.
// Requests go out from a helper thread while the test's (message) thread pumps the message loop,
// as the program's message thread would run.

#include "HarbellTestSupport.h"
#include "HttpTestSupport.h"

#include "remote/VeloraRemoteManager.h"

#include "VeloraRemoteSDK.h"

#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

/** The target as the user's own page on this machine sends it: with the page key (the service runs
    in this process). The routes that delete or move files, clear data, scan or read paths, reach
    the desktop or the stored account are carried out from this machine only for it. */
inline std::string withPageKey (const std::string& target)
{
    return velora::test::withPageKey (target, VeloraRemoteSDK::getPageKey());
}
#include <memory>
#include <utility>
#include <vector>

namespace remotetest
{
using FP = CMirelFilePlayerAudioProcessor;

class FakeHost : public IRemoteHost
{
public:
    CMirelProcessor* getProcessor (int type) override
    {
        return graph != nullptr ? graph->getProcessor (type) : nullptr;
    }
    GraphDocumentComponent* getGraph() override { return graph; }
    CDeviceManager* getDeviceManager() override { return devices; }
    bool invokeCommand (int commandId) override
    {
        commands.push_back (commandId);
        return true;
    }
    bool isQuitting() override { return quitting.load(); }
    LibraryChanges takeLibraryChanges() override
    {
        auto c = changes;
        changes = {};
        return c;
    }
    juce::String getDefaultAlbumArtPath() override { return "/art/DefaultAlbumArt.png"; }
    juce::String getDefaultTrackArtPath() override { return "/art/DefaultTrackArt.png"; }
    void menuItemsChanged() override {}
    void showMessage (const juce::String& title, const juce::String&) override { messages.add (title); }
    bool askOkCancel (const juce::String&, const juce::String&) override { return true; }
    bool choose (ChooserKind, const juce::String& title, const juce::File& start, const juce::String&,
                 juce::File& result) override
    {
        chooserStart = start;
        chooserTitles.add (title);
        if (chooserHeld != nullptr) // a user who answers when the test says
        {
            // The chooser's modal loop serves the message thread meanwhile, as a real one does.
            chooserOpen = true;
            while (! chooserHeld->wait (5))
                harbell::test::pumpMessageLoop (5);
            chooserOpen = false;
        }
        if (chooserAnswer.getFullPathName().isEmpty())
            return false;
        result = chooserAnswer;
        return true;
    }
    void revealToUser (const juce::File& file) override { revealed.add (file.getFullPathName()); }

    GraphDocumentComponent* graph = nullptr;
    CDeviceManager* devices = nullptr;
    std::vector<int> commands;
    std::atomic<bool> quitting{ false };
    LibraryChanges changes;
    juce::StringArray messages, revealed;
    juce::File chooserAnswer, chooserStart;
    juce::StringArray chooserTitles;
    juce::WaitableEvent* chooserHeld = nullptr;
    std::atomic<bool> chooserOpen{ false };
};

class FakeLibrary : public IRemoteLibrary
{
public:
    FakeLibrary();
    CParamSet* getNotifyParams() override { return &notify; }
    // The fake answers its own objects (not copies), so that tests can see what the bridge did to
    // them; they live as long as the fake.
    std::shared_ptr<CTrackList> findTrackListById (const juce::String& id) override;
    std::shared_ptr<CTrackList> findTrackListOfTrack (const juce::String& trackUuid) override;
    std::shared_ptr<CTrack> findTrackById (const juce::String& id) override;
    bool findArtist (const juce::String& id, std::vector<std::shared_ptr<CTrackList>>& albums,
                     int& selectedPlaylist) override;
    template <typename T> static std::shared_ptr<T> unowned (T* object)
    {
        return std::shared_ptr<T> (std::shared_ptr<T>(), object);
    }
    bool setPlayingPlaylist (CTrackList* list, int index, bool play, bool direct) override;
    void loadTrackList (CTrackList*, bool, int) override { ++loads; }
    juce::String getTrackArtworkPath (CTrack* track, int size) override
    {
        return track != nullptr ? "/art/" + track->getTitle() + (size != 0 ? ".thumb.jpg" : ".jpg") : juce::String();
    }
    void addTrackToPlaylist (const juce::String&, const juce::String&, int& failed) override { failed = -2; }
    void deleteLocalPlaylist (const juce::String&, int& failed) override { failed = 0; }
    void reorderTrackInPlaylist (const juce::String&, const juce::String&, int, int& failed) override { failed = 0; }
    std::shared_ptr<CTrackList> getLocalTrackList() override { return unowned (localTracks.get()); }
    std::vector<std::shared_ptr<CTrackList>> getLocalLists (int nodeId) override
    {
        std::vector<std::shared_ptr<CTrackList>> out;
        for (auto& list : lists)
            if (list->m_playlistId == nodeId)
                out.push_back (unowned (list.get()));
        return out;
    }
    std::vector<RemoteArtistNode> getLocalArtists() override { return localArtists; }
    int getNodeTotal (int nodeId) override { return nodeId * 100; }
    juce::String getTracksETag() override { return "1700000000"; }
    juce::String getArtistsETag() override { return "1700000001"; }
    juce::String getAlbumsETag() override { return "1700000002"; }
    juce::String getPlaylistsETag() override { return {}; }
    juce::String getTrackListArtworkPath (CTrackList* list, bool album, bool thumbnail) override
    {
        return "/art/" + list->getName() + (album ? ".album" : ".list") + (thumbnail ? ".thumb" : "");
    }
    bool findArtistNode (const juce::String& id, RemoteArtistNode& artist) override
    {
        for (auto& a : localArtists)
            if (a.uuid.toString() == id)
            {
                artist = a;
                return true;
            }
        return false;
    }
    void loadArtistAlbums (const juce::String&, int) override { ++loads; }
    void searchArtists (const juce::String& term, std::vector<RemoteArtistNode>& found) override
    {
        for (auto& a : localArtists)
            if (a.name.containsIgnoreCase (term))
                found.push_back (a);
    }
    void searchAlbums (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) override
    {
        searchLists (42, term, found);
    }
    void searchTracks (const juce::String& term, std::vector<std::shared_ptr<CTrack>>& found) override
    {
        if (localTracks != nullptr)
            for (auto& t : localTracks->m_tracks)
                if (t->getTitle().containsIgnoreCase (term))
                    found.push_back (t);
    }
    void searchPlaylists (const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found) override
    {
        searchLists (44, term, found);
    }
    void searchLists (int nodeId, const juce::String& term, std::vector<std::shared_ptr<CTrackList>>& found)
    {
        for (auto& list : getLocalLists (nodeId))
            if (list->getName().containsIgnoreCase (term))
            {
                found.push_back (std::make_shared<CTrackList>());
                found.back()->copyFrom (list.get(), false, -1);
            }
    }
    bool hasCatalogueSearch (const juce::String& term) override { return catalogueSearches.contains (term); }
    void deleteLocalArtist (const juce::String& id, const juce::String& deleteFile, int& failed) override
    {
        for (auto it = localArtists.begin(); it != localArtists.end(); ++it)
            if (it->uuid.toString() == id)
            {
                localArtists.erase (it);
                edits.add ("deleteArtist " + id + " " + deleteFile);
                failed = 0;
                return;
            }
    }
    void deleteLocalAlbum (const juce::String& id, const juce::String& deleteFile, int& failed) override
    {
        edits.add ("deleteAlbum " + id + " " + deleteFile);
        if (findTrackListById (id) != nullptr)
            failed = 0;
    }
    void removeTrackFromPlaylist (const juce::String& reference, const juce::String& trackUuid,
                                  const juce::String& deleteFile, int& failed) override
    {
        CTrackList* list = reference == "40" ? localTracks.get() : nullptr;
        if (reference == "44")
            list = getLocalLists (44).empty() ? nullptr : getLocalLists (44).front().get();
        else if (list == nullptr)
            list = findTrackListById (reference).get();
        if (list == nullptr)
            return;
        for (auto it = list->m_tracks.begin(); it != list->m_tracks.end(); ++it)
            if ((*it)->m_uuid.toString() == trackUuid)
            {
                list->m_tracks.erase (it);
                edits.add ("remove " + reference + " " + trackUuid + " " + deleteFile);
                failed = 0;
                return;
            }
    }
    bool removeFromCatalogueFavourites (int node, const juce::String& id) override
    {
        edits.add ("favourite " + juce::String (node) + " " + id);
        return false;
    }
    std::shared_ptr<CTrackList> addLocalPlaylist (std::unique_ptr<CTrackList> list, bool& nameTaken) override
    {
        nameTaken =
            std::any_of (lists.begin(), lists.end(),
                         [&] (const auto& other)
                         { return other->m_playlistId == list->m_playlistId && other->getName() == list->getName(); });
        if (nameTaken)
            return nullptr;
        lists.push_back (std::move (list));
        return unowned (lists.back().get());
    }
    void setPlaylistInfo (const juce::String& id, const juce::String&, const juce::String& name, const juce::String&,
                          const juce::String&, int& failed) override
    {
        failed = 0;
        if (auto list = findTrackListById (id))
            list->setName (name);
        else
            failed = 1;
    }
    bool isWorking() override { return working; }
    void importITunesLibrary() override { ++iTunesImports; }
    bool addFolderToLibrary (const juce::String& folder, const juce::String&, bool, bool saveWhenDone) override
    {
        scannedFolders.add (folder);
        if (saveWhenDone)
            ++scanSaves;
        return scanSucceeds;
    }
    juce::StringArray getLibraryFolders() override { return libraryFolders; }
    void cancelLoading (const juce::String& source) override { cancelled.add (source); }
    bool saveLibrary() override
    {
        ++saves;
        return saveSucceeds;
    }
    float getProgress (juce::String& status) override
    {
        status = progressText;
        return progressPercent;
    }
    void clearLibrary (const juce::String& source, bool) override { cleared.add (source); }
    bool getStatus (const juce::String&, double& progress, juce::String& text) override
    {
        progress = 0.0;
        text = {};
        return false;
    }
    juce::String getStatusText() override { return statusText; }
    bool isLibraryFileNotice (const juce::String& status) override
    {
        return status.isNotEmpty() && status == fileNotice;
    }
    void addToLibrary (const juce::String& folder) override { added.add (folder); }
    void addFilesToLibrary (const juce::String& files) override { added.add (files); }

    CParamSet notify;
    std::unique_ptr<CTrackList> localTracks;
    std::vector<RemoteArtistNode> localArtists;
    std::vector<std::unique_ptr<CTrackList>> lists;
    std::map<juce::String, std::vector<CTrackList*>> artists;
    FP* player = nullptr;
    int loads = 0, iTunesImports = 0;
    bool working = false, scanSucceeds = true;
    juce::StringArray scannedFolders, cancelled, cleared, added, edits, catalogueSearches, libraryFolders;
    int saves = 0, scanSaves = 0;
    juce::String progressText{ "Scanning (3/4)" };
    float progressPercent = 75.0f;
    bool saveSucceeds = true;
    juce::String statusText;
    juce::String fileNotice; // a status that is the library file's notice
};

/** The "name" of each item of an answer's list. */
inline std::vector<std::string> names (const web::json::value& items)
{
    std::vector<std::string> out;
    for (auto& item : items.as_array())
        out.push_back (item.at ("name").as_string());
    return out;
}

/** Frame i of channel ch of track t: a value that tells which track and where, exact in float. */
inline float encoded (int t, juce::int64 i, int ch)
{
    const float v = (float) ((t + 1) * 16384 + (int) (i % 16384)) / 1048576.0f;
    return ch == 0 ? v : -v;
}

class RemoteFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** The bridge, made as the application makes it (after the graph), over the fake library or
        the one given. */
    void makeBridge (IRemoteLibrary* over = nullptr);
    /** A heartbeat asked while another thread holds the device lock (as a rate switch does): its
        reply, and whether it came while the lock was still held. */
    std::pair<velora::test::HttpReply, bool> heartbeatWhileTheDeviceLockIsHeld();
    /** A GET on the service, sent from another thread while this (message) thread pumps. */
    velora::test::HttpReply get (const std::string& target, int timeoutMs = 8000);
    velora::test::HttpReply post (const std::string& target, const std::string& body);
    static web::json::value json (const velora::test::HttpReply& reply);
    /** A token of a client that the program has authenticated (as the pairing panel would). */
    std::string authenticatedToken (int code);
    std::map<int, std::string> m_tokens; // by code: given once, kept as a remote keeps it

    /** An album of encoded WAV tracks of the given lengths (44.1 kHz) in the fake library. */
    CTrackList* addAlbum (const juce::String& name, const std::vector<int>& lengths);
    /** Plays the album with the device held until its first two tracks are in memory and the
        output's latency is known, then lets the device play only the blocks counted in
        blocksAllowed (none yet). */
    ::testing::AssertionResult playBlockByBlock (CTrackList* album);
    /** Writes a stored equaliser preset file (the equaliser's loadEQPresets reads them all). */
    void addEqPreset (const juce::String& name, double boost1);

    int readParam (CMirelProcessor* processor, int index);
    double readParamDouble (CMirelProcessor* processor, int index);
    static std::vector<float> captured (int channel);

    juce::File folder;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<CDeviceManager> devices;
    std::unique_ptr<GraphDocumentComponent> graph;
    FP* player = nullptr;
    std::atomic<FP*> playerForGate{ nullptr };
    std::atomic<bool> holdDevice{ false };
    /** From 0 on, the device plays only the blocks counted in here (-1: it follows the player). */
    std::atomic<int> blocksAllowed{ -1 };
    FakeHost host;
    FakeLibrary library;
    std::unique_ptr<VeloraRemoteManager> bridge;
    int port = 0;
};
} // namespace remotetest
