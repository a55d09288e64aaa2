#include "remote/VeloraRemoteManager.h"

#include "remote/RemoteJson.h"
#include "remote/RemoteParams.h"
#include "remote/RemoteScales.h"
#include "remote/VeloraRemoteListener.h"

#include "core/CAppSettings.h"
#include "core/DebugTrace.h"
#include "core/ServiceConstants.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "engine/CDeviceManager.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"
#include "engine/GraphDocumentComponent.h"
#include "tavo/TavoService.h"

using namespace remoteparam;
using FP = CMirelFilePlayerAudioProcessor;
using EQ = MLMEQAudioProcessor;
using OS = MirelMeterAudioProcessor;

namespace
{
std::atomic<VeloraRemoteManager*> gInstance{ nullptr };
} // namespace

//==============================================================================
namespace
{
std::uint64_t nextNoteGeneration()
{
    static std::atomic<std::uint64_t> generations{ 0 };
    return (++generations) & 0xffff;
}
} // namespace

VeloraRemoteManager::VeloraRemoteManager (IRemoteHost& host, IRemoteLibrary& library)
    : m_host (host), m_library (library), m_noteGeneration (nextNoteGeneration())
{
    // The application's quit refuses bridge work from then on, so no request thread waits for a
    // message thread that is busy quitting.
    m_gate.setRefusal ([this] { return m_host.isQuitting(); });
    // A bridge made after an earlier one quit (tests make several) may ask the service again.
    allowTavoRequests();

    gInstance = this;
    m_listener = std::make_unique<VeloraRemoteListener> (this);
    m_remoteActive = false;
    m_pendingPlayState = -1;
    setPendingItemRequest ({}, 0, 0, 4);

    m_coordinator = VeloraRemoteSDK::getVeloraService();
    registerListener();
    m_coordinator.load()->startListening();

    m_pendingIndex = m_pendingSource = m_pendingKind = m_pendingCount = 0;
    m_lastPushedGain = -1000.0;
    watchParameters();
    pushWholeState();
    initialiseDownloads();
    // The queue's change messages (a purchase's run ended) reach the bridge on this thread.
    m_downloadManager.addChangeListener (this);

    auto* settings = CAppSettings::getInstance();
    settings->setRemoteCode (0, 0);
    settings->setRemoteCode (1, 0);
}

VeloraRemoteManager::~VeloraRemoteManager()
{
    m_heardFollower.stopTimer();
    // Nothing new gets in, request threads that wait for this (message) thread give up, and those
    // waiting for the purchases service are answered at once.
    m_gate.close();
    cancelTavoRequests();
    unregisterListener();
    // A bridge that goes without the quit (a start-up that never finished) still closes the
    // service it opened, so no listener outlives it into the process's exit.
    if (auto* coordinator = m_coordinator.exchange (nullptr))
        coordinator->shutdown();

    for (auto& watched : m_watched)
        watched.first->removeValueListener (watched.second, this);
    m_watched.clear();

    auto* settings = CAppSettings::getInstance();
    settings->setRemoteCode (0, 0);
    settings->setRemoteCode (1, 0);

    // Every request still inside the bridge ends before the listener object goes. The program's
    // quit has waited for them with a limit already (waitForRequestsToEnd), and keeps a bridge
    // whose requests did not end instead of deleting it; this wait is for other owners.
    while (! m_gate.waitUntilIdle (1000))
        debugTrace ("XB: waiting for %d remote requests to end", m_gate.inFlight());
    m_downloadManager.removeChangeListener (this);
    shutdownDownloads();

    m_listener.reset();
    VeloraRemoteManager* self = this;
    gInstance.compare_exchange_strong (self, nullptr);
}

VeloraRemoteManager* VeloraRemoteManager::getInstance()
{
    return gInstance.load();
}

void VeloraRemoteManager::registerListener()
{
    auto* coordinator = m_coordinator.load();
    auto* listener = m_listener.get();
    coordinator->registerForNotification (static_cast<IVeloraRemoteServiceListener*> (listener));
    coordinator->getEqualizerService()->registerForNotification (
        static_cast<IVeloraEqualizerServiceListener*> (listener));
    coordinator->getPlaybackService()->registerForNotification (
        static_cast<IVeloraPlaybackServiceListener*> (listener));
    coordinator->getLibraryService()->registerForNotification (static_cast<IVeloraLibraryServiceListener*> (listener));
    coordinator->getSettingsService()->registerForNotification (
        static_cast<IVeloraSettingsServiceListener*> (listener));
    coordinator->getHPService()->registerForNotification (static_cast<IVeloraHPServiceListener*> (listener));
    m_listenerRegistered = true;
}

void VeloraRemoteManager::unregisterListener()
{
    if (! m_listenerRegistered)
        return;
    m_listenerRegistered = false;
    // The service outlives the bridge (it is the process's), also after sendQuit.
    auto* coordinator = VeloraRemoteSDK::getVeloraService();
    auto* listener = m_listener.get();
    coordinator->unregisterFromNotification (static_cast<IVeloraRemoteServiceListener*> (listener));
    coordinator->getEqualizerService()->unregisterFromNotification (
        static_cast<IVeloraEqualizerServiceListener*> (listener));
    coordinator->getPlaybackService()->unregisterFromNotification (
        static_cast<IVeloraPlaybackServiceListener*> (listener));
    coordinator->getLibraryService()->unregisterFromNotification (
        static_cast<IVeloraLibraryServiceListener*> (listener));
    coordinator->getSettingsService()->unregisterFromNotification (
        static_cast<IVeloraSettingsServiceListener*> (listener));
    coordinator->getHPService()->unregisterFromNotification (static_cast<IVeloraHPServiceListener*> (listener));
}

void VeloraRemoteManager::beginQuit()
{
    // Built before anything of the program shuts down, on the thread that shuts it down.
    const auto answer = heartbeatAnswer ({ "quit", {} });
    const juce::ScopedLock sl (m_stateLock);
    if (m_quit.begun)
        return;
    setNavigation ("quit");
    m_quit.begun = true;
    m_quit.beganMs = juce::Time::getMillisecondCounter();
    m_quit.word = m_oneShots.navigation;
    m_quit.heartbeat = answer;
    // The clients that poll the heartbeat (their last two asks, and the last, within the polling
    // time): the quit tells them before it ends.
    // A client another bridge noted (tests make several) is none of this one's.
    const long long polling = m_quitPollingMs.load();
    for (const auto& client : VeloraRemoteSDK::getHeartbeatClients())
        if (client.hasNote && (client.note >> 48) == m_noteGeneration && client.intervalMs >= 0 &&
            client.intervalMs <= polling && client.askedMsAgo <= polling)
            m_quit.waitedFor.push_back (client.client);
}

bool VeloraRemoteManager::isQuitTold() const
{
    const juce::ScopedLock sl (m_stateLock);
    return quitWaitOver() || waitedForClientsTold();
}

bool VeloraRemoteManager::quitWaitOver() const
{
    return ! m_quit.begun || m_quit.finished ||
           juce::Time::getMillisecondCounter() - m_quit.beganMs >= (juce::uint32) m_quitTellLimitMs.load();
}

bool VeloraRemoteManager::waitedForClientsTold() const
{
    if (m_quit.waitedFor.empty())
        return true;
    const auto clients = VeloraRemoteSDK::getHeartbeatClients();
    for (const auto number : m_quit.waitedFor)
        for (const auto& client : clients)
            if (client.client == number && (! client.hasNote || client.note < noteOf (m_quit.word)))
                return false;
    return true;
}

void VeloraRemoteManager::finishQuit()
{
    // Woken by each heartbeat that tells a client the quit waits for; the limit bounds the wait.
    for (;;)
    {
        int left = 0;
        {
            const juce::ScopedLock sl (m_stateLock);
            if (waitedForClientsTold())
                break;
            if (quitWaitOver())
            {
                if (m_quit.begun && ! m_quit.finished)
                    debugTrace ("Quit: a client that polls the heartbeat was not told within %d ms",
                                m_quitTellLimitMs.load());
                break;
            }
            left = m_quitTellLimitMs.load() - (int) (juce::Time::getMillisecondCounter() - m_quit.beganMs);
        }
        m_quitHeartbeatAnswered.wait (juce::jmax (1, left));
    }
    {
        const juce::ScopedLock sl (m_stateLock);
        m_quit.finished = true;
    }
    if (auto* coordinator = m_coordinator.exchange (nullptr))
    {
        // Request threads that wait for the message thread give up, and those waiting for the
        // purchases service are answered at once, before the service closes (its close waits for
        // the requests in flight, within its bound).
        m_gate.close();
        cancelTavoRequests();
        coordinator->shutdown();
    }
}

int VeloraRemoteManager::sendQuit()
{
    beginQuit();
    finishQuit();
    return 0;
}

bool VeloraRemoteManager::waitForRequestsToEnd (int timeoutMs)
{
    m_gate.close();
    cancelTavoRequests();
    const bool idle = m_gate.waitUntilIdle (timeoutMs);
    if (! idle)
        debugTrace ("XB: %d remote requests still running after %d ms", m_gate.inFlight(), timeoutMs);
    return idle;
}

juce::String VeloraRemoteManager::getNavigation() const
{
    const juce::ScopedLock sl (m_stateLock);
    return m_navigation;
}

void VeloraRemoteManager::setNavigation (const juce::String& word)
{
    const juce::ScopedLock sl (m_stateLock);
    m_navigation = word;
    if (word.isNotEmpty())
        m_oneShots.navigation = ++m_oneShots.numbered;
}

CMirelFilePlayerAudioProcessor* VeloraRemoteManager::getFilePlayer()
{
    auto* player = dynamic_cast<FP*> (m_host.getProcessor (0));
    return player != nullptr && player->getParamSet() != nullptr ? player : nullptr;
}

MLMEQAudioProcessor* VeloraRemoteManager::getEqualiser()
{
    auto* eq = dynamic_cast<EQ*> (m_host.getProcessor (3));
    return eq != nullptr && eq->getParamSet() != nullptr ? eq : nullptr;
}

MirelMeterAudioProcessor* VeloraRemoteManager::getOutputStage()
{
    auto* os = dynamic_cast<OS*> (m_host.getProcessor (4));
    return os != nullptr && os->getParamSet() != nullptr ? os : nullptr;
}

IVeloraLibraryService* VeloraRemoteManager::libraryService()
{
    auto* coordinator = m_coordinator.load();
    return coordinator != nullptr ? coordinator->getLibraryService()
                                  : VeloraRemoteSDK::getVeloraService()->getLibraryService();
}

//==============================================================================
int VeloraRemoteManager::watchParameters()
{
    auto watch = [this] (CParamSet* set, int index)
    {
        if (set != nullptr && set->getParam (index) != nullptr && set->addValueListener (index, this).getCode() == 0)
            m_watched.emplace_back (set, index);
    };
    if (auto* eq = getEqualiser())
    {
        watch (eq->getParamSet(), EQ::kBypass);
        watch (eq->getParamSet(), EQ::kPreset);
        watch (eq->getParamSet(), EQ::kPresetUpdate);
        // The bands too: the native editor and a remote's preset change them one by one.
        for (int band = 0; band < 4; ++band)
            for (int index : { EQ::orderParam (band), EQ::freqParam (band), EQ::boostParam (band), EQ::qParam (band),
                               EQ::filterParam (band) })
                watch (eq->getParamSet(), index);
    }
    if (auto* os = getOutputStage())
    {
        watch (os->getParamSet(), OS::kGain);
        watch (os->getParamSet(), OS::kMeter1);
        watch (os->getParamSet(), OS::kMeter2);
        watch (os->getParamSet(), OS::kGainBypass);
    }
    if (auto* fp = getFilePlayer())
    {
        for (int index : { (int) FP::kPlayState, (int) FP::kCurrentFile, (int) FP::kSamplePosition,
                           (int) FP::kStartSamplePosition, (int) FP::kRepeatMode, (int) FP::kShuffleMode })
            watch (fp->getParamSet(), index);
    }
    watch (m_library.getNotifyParams(), kDoneScanning);
    return 0;
}

void VeloraRemoteManager::valueChanged (juce::Value& value)
{
    auto* coordinator = m_coordinator.load();
    if (coordinator == nullptr)
        return;

    auto* eq = getEqualiser();
    auto* os = getOutputStage();
    auto* fp = getFilePlayer();

    // 1. Equaliser: whichever control changed it (the page, a remote, a posted preset, the native
    // editor), what sounds is told to every client, polling or asking, and kept.
    if (eq != nullptr)
    {
        bool equaliserValue = refersTo (get (eq, EQ::kPreset), value) || refersTo (get (eq, EQ::kBypass), value);
        for (int index = EQ::orderParam (0); index <= EQ::filterParam (3) && ! equaliserValue; ++index)
            equaliserValue = refersTo (get (eq, index), value);
        if (refersTo (get (eq, EQ::kPresetUpdate), value))
        {
            // A pulse: set by a preset's load, a drag in the editor or a remote's post.
            equaliserValue = true;
            if (readInt (get (eq, EQ::kPresetUpdate)) != 0)
                write (get (eq, EQ::kPresetUpdate), 0);
        }
        if (equaliserValue)
            pushEqualiser();
    }

    // 3. Volume (from the stored main gain, which the volume request also writes). Every change is
    // pushed, a remote's own too: the other clients polling learn of it only so.
    if (os != nullptr && refersTo (get (os, OS::kGain), value))
    {
        const double g = CAppSettings::getInstance()->getMainGain();
        const int level = remotescale::gainToLevel (g);
        if (g != m_lastPushedGain)
        {
            m_lastPushedGain = g;
            debugTrace ("Set Remote Gain: %g, %d", g, level);
            coordinator->getPlaybackService()->setVolumeLevel (level);
        }
    }

    // Mute: every change reaches the status poll, wherever it was made (reading the mute state
    // changes no status, so a change must be told where it happens).
    if (os != nullptr && refersTo (get (os, OS::kGainBypass), value))
        coordinator->getPlaybackService()->setMuteState (readInt (get (os, OS::kGainBypass)) != 0);

    // 4. Meters.
    bool push = os != nullptr && (refersTo (get (os, OS::kMeter1), value) || refersTo (get (os, OS::kMeter2), value));

    // 5. Position: pushed after a jump back or a move of more than 0.3 s.
    if (fp != nullptr && refersTo (get (fp, FP::kSamplePosition), value))
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        const int i = readInt (get (fp, FP::kCurrentFile), -1);
        auto* track = fp->getTrackList().getTrack (i);
        const int rate = track != nullptr ? track->getSampleRate (false) : 0;
        if (track != nullptr && rate > 0)
        {
            const double seconds = (double) readInt64 (get (fp, FP::kSamplePosition)) / rate;
            if (m_lastPosition > seconds || seconds - m_lastPosition > 0.3)
            {
                push = true;
                m_lastPosition = seconds;
            }
        }
        else
        {
            m_lastPosition = -1.0;
        }
    }

    // 6. Current track.
    if (fp != nullptr && refersTo (get (fp, FP::kCurrentFile), value))
        pushCurrentTrack();

    // 7. Playback state.
    if (fp != nullptr &&
        (push || refersTo (get (fp, FP::kPlayState), value) || refersTo (get (fp, FP::kStartSamplePosition), value)))
        pushPlaybackState (true);

    // 8. Playback mode.
    if (fp != nullptr && (refersTo (get (fp, FP::kRepeatMode), value) || refersTo (get (fp, FP::kShuffleMode), value)))
    {
        // Kept like the volume and the equaliser, whichever control changed them: the next start
        // plays in the same mode.
        auto* settings = CAppSettings::getInstance();
        settings->setRepeatMode (readInt (get (fp, FP::kRepeatMode)));
        settings->setShuffleMode (readInt (get (fp, FP::kShuffleMode)) != 0);
        playbackModeRequest();
    }

    // 9. A library request that waited for a load.
    if (refersTo (get (m_library.getNotifyParams(), kDoneScanning), value))
        replayPendingRequest();
}

void VeloraRemoteManager::pushCurrentTrack()
{
    auto* fp = getFilePlayer();
    auto* coordinator = m_coordinator.load();
    if (fp == nullptr || coordinator == nullptr)
        return;
    // The track the listener hears: the player announces the next one a block and the device's
    // latency before it sounds, and followHeardState pushes it once it does.
    const auto heard = fp->getHeardState();
    Track* item = nullptr;
    CTrackPtr shown;
    {
        const CRankedLock::ScopedLockType lock (fp->getLock());
        auto* track = fp->getTrackList().getTrack (heard.index);
        if (track == nullptr)
            return;
        shown.reset (CTrack::createCopy (track));
        const auto uuid = track->m_uuid.toString().toStdString();
        item = Track::getTrack ((VeloraLibraryItemSource) 0, uuid.c_str());
        // Every field of a track item, as library/track answers it (no library call: its locks come
        // before the player's).
        fillTrackItem (track, item, nullptr);
        item->setArtworkID (uuid.c_str());
    }
    // The picture is asked of the library after the player's lock is let go: the library's locks
    // come before the player's. It is asked for a copy of the track: the library writes the
    // picture's paths into the track it is given, which request threads read under the player's
    // lock in the player's own.
    item->setArtworkPath (m_library.getTrackArtworkPath (shown.get(), 0).toRawUTF8());
    coordinator->getLibraryService()->setTrackInfo (item);
    item->Release();
    m_pushedTrackIndex = heard.index;
    followWhileBehind (heard);
}

void VeloraRemoteManager::pushPlaybackState (bool withMeters)
{
    auto* fp = getFilePlayer();
    auto* coordinator = m_coordinator.load();
    if (fp == nullptr || coordinator == nullptr)
        return;
    // What the listener hears, as the heartbeat reports it, not what the player renders ahead.
    const auto heard = fp->getHeardState();
    PlaybackState state{};
    state.state = remotePlaybackState (heard);
    if (withMeters)
        if (auto* os = getOutputStage())
            if (heard.state == playStatePlay && os->getMeteringData (1) != nullptr)
            {
                state.lgain = remotescale::meterReading (os->getPeakLevel (0));
                state.rgain = remotescale::meterReading (os->getPeakLevel (1));
            }
    setCurrentDurationAndElapsed (state, fp, heard);
    coordinator->getPlaybackService()->setPlaybackState (state);
    delete[] state.trackId;
    followHeardStateFrom (heard);
}

void VeloraRemoteManager::followHeardStateFrom (const CPlayedBlockLog::Heard& pushed)
{
    m_pushedHeardState = pushed.state;
    m_pushedHeardIndex = pushed.index;
    followWhileBehind (pushed);
}

void VeloraRemoteManager::followWhileBehind (const CPlayedBlockLog::Heard& heard)
{
    auto* fp = getFilePlayer();
    if (fp == nullptr || (heard.state == fp->getPlayState() && heard.index == fp->getCurrentTrackIndex()))
    {
        if (heard.index == m_pushedTrackIndex && heard.state == m_pushedHeardState && heard.index == m_pushedHeardIndex)
            m_heardFollower.stopTimer();
        return;
    }
    // The output has not reached what the player is at: push again once it has. No parameter
    // changes then (the player stopped or moved on already), so a timer looks until it has.
    if (! m_heardFollower.isTimerRunning())
    {
        m_heardFollowStarted = juce::Time::getMillisecondCounter();
        m_heardFollower.startTimer (kHeardFollowIntervalMs);
    }
}

void VeloraRemoteManager::followHeardState()
{
    auto* fp = getFilePlayer();
    if (fp == nullptr || m_coordinator.load() == nullptr)
    {
        m_heardFollower.stopTimer();
        return;
    }
    const auto heard = fp->getHeardState();
    if (heard.index != m_pushedTrackIndex)
        pushCurrentTrack();
    if (heard.state != m_pushedHeardState || heard.index != m_pushedHeardIndex)
    {
        pushPlaybackState (true);
        return;
    }
    if (heard.state == fp->getPlayState() && heard.index == fp->getCurrentTrackIndex())
    {
        m_heardFollower.stopTimer();
        return;
    }
    // A device that does not play on (held, or stalled) is looked at less often.
    if (juce::Time::getMillisecondCounter() - m_heardFollowStarted > kHeardFollowPatienceMs)
        m_heardFollower.startTimer (kHeardFollowSlowIntervalMs);
}

int remotePlaybackState (const CPlayedBlockLog::Heard& heard)
{
    const bool played = heard.state == playStateStopping || heard.state == playStatePlay ||
                        heard.state == playStatePause || heard.state == playStatePausing;
    return played && heard.index >= 0 ? 1 : 0;
}

void setCurrentDurationAndElapsed (PlaybackState& state, CMirelFilePlayerAudioProcessor* player,
                                   const CPlayedBlockLog::Heard& heard)
{
    state.duration = 0;
    state.elapsed = 0;
    delete[] state.trackId;
    state.trackId = nullptr;
    if (player == nullptr || player->getParamSet() == nullptr)
        return;

    const CRankedLock::ScopedLockType lock (player->getLock());
    if (auto* track = player->getTrackList().getTrack (heard.index))
    {
        const auto uuid = track->m_uuid.toString().toStdString();
        auto* text = new char[uuid.size() + 1];
        std::memcpy (text, uuid.c_str(), uuid.size() + 1);
        state.trackId = text;
        // The player counts samples at the rate it plays the track at (the device's, when it
        // upsamples), not the file's. A track without a known rate reports 0 s rather than a
        // division by zero.
        const int rate = track->getSampleRate (false);
        if (rate > 0)
        {
            // The track's own length: the player's "Track Length" is written after its "Current
            // File", so between the two it may still be the track's before.
            state.duration = (float) (int) (track->EndPosition - track->StartPosition);
            state.elapsed = (float) (int) ((double) heard.position / rate);
        }
    }
    if (state.state != 0 && state.trackId == nullptr)
    {
        state.state = 0;
        debugTrace ("XB: setCurrentDurationAndElapsed: TrackID == 0: %d", heard.index);
    }
}

void VeloraRemoteManager::replayPendingRequest()
{
    auto* done = get (m_library.getNotifyParams(), kDoneScanning);
    const int v = readInt (done);
    int kind, index, count, source;
    juce::String id;
    {
        const juce::ScopedLock sl (m_stateLock);
        kind = m_pendingKind;
        index = m_pendingIndex;
        count = m_pendingCount;
        source = m_pendingSource;
        id = m_pendingId;
    }
    debugTrace ("XB: scanChange: %d %s, from %d, count %d", kind, id.toRawUTF8(), index, count);
    if (v != 0)
    {
        if (kind == nodekind::kNewTracks || kind == nodekind::kRecommendedTracks || kind == nodekind::kTopTracks)
            onTrackListRequested (index, count, source);
        else if ((kind == nodekind::kNewAlbums || kind == nodekind::kRecommendedAlbums ||
                  kind == nodekind::kTopAlbums || kind == nodekind::kMasterAlbums) &&
                 source != 8)
            onAlbumListRequested (index, count, source);
        else if ((kind == nodekind::kNewPlaylists || kind == nodekind::kRecommendedPlaylists ||
                  kind == nodekind::kTopPlaylists) &&
                 source != 7)
            onPlaylistListRequested (index, count, source);
        else if (source == 7)
            onPlaylistRequested (id);
        else if (source == 8)
            onAlbumRequested (id);
        else if (source == 9)
            onArtistRequested (id);
    }
    write (done, 0);
}

//==============================================================================
void VeloraRemoteManager::pushWholeState()
{
    // The status poll gives a new client the whole state it holds: what the bridge told it so far.
    // Told once here, so a remote that polls first after a start learns the volume, the mute, the
    // play state and mode, the outputs and the equaliser without waiting for them to change.
    auto* coordinator = m_coordinator.load();
    if (coordinator == nullptr)
        return;
    if (getOutputStage() != nullptr)
    {
        m_lastPushedGain = CAppSettings::getInstance()->getMainGain();
        volumeRequest();
        muteStateRequest();
    }
    if (getFilePlayer() != nullptr)
    {
        playbackStateRequest();
        playbackModeRequest();
    }
    pushEqualiser();
    if (getAudioDeviceManager() != nullptr)
        outputDeviceListRequested();
}

void VeloraRemoteManager::sendInitialState (int code, bool authenticated)
{
    auto* settings = CAppSettings::getInstance();
    const int c0 = settings->getRemoteCode (0);
    const int c1 = settings->getRemoteCode (1);
    // The equaliser's switch as it sounds, as every other report tells it.
    EqualiserState equaliser;
    const bool e = readEqualiser (equaliser) ? equaliser.enabled : settings->getEQEnabled();
    const bool r = settings->getGVLEnabled();
    const bool h = settings->getHPEnabled();
    const int codeIndex = code == c0 ? 0 : (code == c1 ? 1 : -1);
    {
        const juce::ScopedLock sl (m_stateLock);
        if (authenticated)
            m_authenticatedClients.insert (code);
        else
            m_authenticatedClients.erase (code);
        m_pairedActive = (codeIndex == 0 && c1 != 0) || (codeIndex == 1 && c0 != 0);
    }
    recomputeRemoteActive();

    auto* coordinator = m_coordinator.load();
    if (m_remoteActive.load() && coordinator != nullptr)
    {
        coordinator->getEqualizerService()->setEQState (e);
        coordinator->getGVLService()->setGVLState (r);
        coordinator->getKTService()->setKTState (true);
        coordinator->getHPService()->setHPState (h);
        debugTrace ("XB: Set Initial State Code: EQ: %d, GVL: %d, KT: %d, Zv: %d", (int) e, (int) r, 1, (int) h);
    }
    if (codeIndex >= 0)
        settings->setRemoteCode (codeIndex, authenticated ? code : 0);
    sendChangeMessage();
}

void VeloraRemoteManager::clientDisconnected (int code)
{
    {
        const juce::ScopedLock sl (m_stateLock);
        m_authenticatedClients.erase (code);
    }
    recomputeRemoteActive();
}

void VeloraRemoteManager::recomputeRemoteActive()
{
    // Active while any client is authenticated (or a paired pair of codes asks for it), so one
    // client's refusal does not silence the others.
    const juce::ScopedLock sl (m_stateLock);
    m_remoteActive = ! m_authenticatedClients.empty() || m_pairedActive;
}

void VeloraRemoteManager::setPendingItemRequest (const juce::String& id, int index, int count, int source)
{
    {
        const juce::ScopedLock sl (m_stateLock);
        m_pendingIndex = index;
        m_pendingSource = source;
        m_pendingKind = 0;
        m_pendingId = id;
        m_pendingCount = count;
    }
    write (get (m_library.getNotifyParams(), kDoneScanning), 0);
}

void VeloraRemoteManager::setPendingListRequest (int kind, int index, int count, int source)
{
    {
        const juce::ScopedLock sl (m_stateLock);
        m_pendingIndex = index;
        m_pendingSource = source;
        m_pendingKind = kind;
        m_pendingId = {};
        m_pendingCount = count;
    }
    write (get (m_library.getNotifyParams(), kDoneScanning), 0);
}

juce::String VeloraRemoteManager::getPendingItemId() const
{
    const juce::ScopedLock sl (m_stateLock);
    return m_pendingId;
}

//==============================================================================
bool fillTrackItem (CTrack* track, Track* item, IRemoteLibrary* library)
{
    jassert (track != nullptr && item != nullptr);
    if (track == nullptr || item == nullptr)
        return false;
    item->setTrackName (track->getTitle().toRawUTF8());
    item->setArtistName (track->getArtist().toRawUTF8());
    item->setAlbumName (track->getAlbum().toRawUTF8());
    auto info = track->getDescription();
    if (info.isEmpty())
        info = track->getTitle() + "\n" + track->getArtist() + "\n" + track->getAlbum() + "\n";
    item->setInfo (info.toRawUTF8());
    item->setDuration ((int) (track->EndPosition - track->StartPosition));
    // The file's own rate: the rate the output plays it at is the heartbeat's deviceSampleRate.
    item->setSampleRate (track->getSampleRate (true));
    item->setFileType (track->getFileType().toRawUTF8());
    item->setArtworkPath (library != nullptr ? library->getTrackArtworkPath (track, 1).toRawUTF8() : "");
    item->setAvailable (track->m_available);
    item->setLibraryLocation (serviceWord (track->m_libraryLocation).toRawUTF8());
    item->setDiscNumber (track->DiscNumber);
    if (track->m_libraryLocation == 1)
    {
        item->setArtistID (track->getTidalArtistId().toRawUTF8());
        item->setAlbumID (track->getTidalAlbumId().toRawUTF8());
    }
    else
    {
        item->setArtistID (track->getArtistId().toRawUTF8());
        item->setAlbumID (track->getAlbumId().toRawUTF8());
    }
    return true;
}

bool fillNoTracksItem (Track* item)
{
    jassert (item != nullptr);
    if (item == nullptr)
        return false;
    item->setTrackName ("No More Tracks");
    item->setArtistName ("No Artist");
    item->setAlbumName ("No Album");
    item->setInfo (" \n \n \n");
    item->setArtworkPath ("");
    item->setDuration (0);
    item->setSampleRate (0);
    item->setFileType ("");
    item->setArtistID ("");
    item->setAlbumID ("");
    return true;
}

bool fillNoAlbumItem (Album* item)
{
    jassert (item != nullptr);
    if (item == nullptr)
        return false;
    item->setAlbumName ("No Album");
    item->setArtistName ("No Artist");
    item->setArtistID ("");
    item->setInfo ("");
    item->setArtworkPath ("");
    item->setDuration (0);
    item->setTrackCount (0);
    return true;
}

bool fillNoPlaylistsItem (Playlist* item)
{
    jassert (item != nullptr);
    if (item == nullptr)
        return false;
    item->setPlaylistName ("No Playlists");
    item->setInfo ("");
    item->setArtworkPath ("");
    item->setDuration (0);
    item->setTrackCount (0);
    return true;
}

bool fillNoArtistItem (Artist* item)
{
    jassert (item != nullptr);
    if (item == nullptr)
        return false;
    item->setArtistName ("No Artist");
    item->setInfo ("");
    item->setArtworkPath ("");
    item->setTrackCount (0);
    item->setAlbumCount (0);
    return true;
}
