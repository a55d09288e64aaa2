#include "engine/CMirelFilePlayerAudioProcessor.h"

#include "core/DebugTrace.h"
#include "core/ParamTables.h"
#include "engine/CAudioFileReadThread.h"
#include "engine/CDeviceManager.h"
#include "engine/CEngineServices.h"
#include "engine/CLockTrace.h"
#include "engine/MLFilePlayerAudioProcessorEditor.h"
#include "media/DsdAudioFormat.h"
#include "platform/VirtualAudioDevice.h"

#include <cstdlib>
#include <thread>

namespace
{
/** Attempts at switching the device to a track's rate before the player gives up on that rate,
    and the allowance after a give-up (until a switch succeeds). */
constexpr int kRateSwitchTries = 4;
constexpr int kRateSwitchTriesAfterGiveUp = 40;
/** Device rates at or below this are not switched to follow a track. */
constexpr int kLowestSwitchedDeviceRate = 30000;
/** How long stopping the read threads waits for them, the player's lock held. */
constexpr int kReadThreadStopWaitMs = 2000;
/** The lowest DSD rate (DSD64): a track rate from here up is a DSD file's own rate. */
constexpr int kLowestDsdRate = 2822400;
/** The most tracks a list handed to the player keeps. */
constexpr int kMaxListTracks = 2000;
/** The start-of-track ramp runs over this many blocks. */
constexpr int kFadeInBlocks = 32;
/** Silent blocks, per 1024 samples a second of the track's rate, before reading is restarted. */
constexpr int kSilentBlocksPerKiloRate = 3;
constexpr int kTimerIntervalMs = 100;
/** Waiting for the closing block of a stop: polls of the play state and their interval. */
constexpr int kStopWaitPolls = 1000;
constexpr int kStopWaitIntervalMs = 10;
/** The pause after a mode change has stopped playback, before the tracks are reloaded. */
constexpr int kModeChangeSettleMs = 100;

std::atomic<int> s_rateSwitchTries{ kRateSwitchTries };
std::atomic<bool> s_rateSwitchSkip{ false };
std::atomic<juce::int64> s_memoryBudget{ 0x40000000 };

juce::uint32 nextRandom (juce::uint32& state) noexcept
{
    // xorshift32: no lock and no allocation, so the audio thread may draw too.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bool isOnMessageThreadWithWindows()
{
    return juce::MessageManager::existsAndIsCurrentThread() && juce::ComponentPeer::getNumPeers() > 0;
}
} // namespace

//==============================================================================
class CMirelFilePlayerAudioProcessor::ServiceThread : public juce::Thread
{
public:
    explicit ServiceThread (CMirelFilePlayerAudioProcessor& owner)
        : juce::Thread ("File Player Service"), m_owner (owner)
    {
    }
    ~ServiceThread() override
    {
        signalThreadShouldExit();
        m_owner.m_publisher.wake();
        stopThread (4000);
    }
    void run() override
    {
        while (! threadShouldExit())
        {
            m_owner.serviceTick();
            // Asleep until the audio thread hands over work; a read thread whose start found the
            // list locked is retried shortly.
            m_owner.m_publisher.waitForWork (m_owner.m_wantReadThread.load() ? 5 : -1);
        }
    }

private:
    CMirelFilePlayerAudioProcessor& m_owner;
};

//==============================================================================
CMirelFilePlayerAudioProcessor::CMirelFilePlayerAudioProcessor()
{
    m_messageRng ^= (juce::uint32) juce::Time::getHighResolutionTicks();
    m_audioRng ^= (juce::uint32) juce::Random::getSystemRandom().nextInt();
    if (m_audioRng == 0)
        m_audioRng = 1;
    if (m_messageRng == 0)
        m_messageRng = 1;

    createParameters();
    if (auto* total = getParam (kTotalTracks))
        total->setValue (0);
    m_silentBlocks = 0;

    auto* listParams = m_trackList.m_params.get();
    m_slotFromProcessBlock = m_publisher.addSlot (listParams->getParam (kSelectedFromProcessBlock), false);
    m_slotSelected = m_publisher.addSlot (listParams->getParam (kSelectedTrack), false);
    m_slotPlaying = m_publisher.addSlot (listParams->getParam (kPlayingTrack), false);
    m_slotPlayNow = m_publisher.addSlot (listParams->getParam (kSelectedPlayNow), false);
    m_slotCurrentFile = m_publisher.addSlot (getParam (kCurrentFile), false);
    m_slotTrackLength = m_publisher.addSlot (getParam (kTrackLength), false);
    m_slotStartPosition = m_publisher.addSlot (getParam (kStartSamplePosition), false);
    m_slotPlayState = m_publisher.addSlot (getParam (kPlayState), true);

    m_audioList = new AudioTrackList (m_trackList.m_tracks, nullptr);
    startReadThread();
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->getChangeBroadcaster().addChangeListener (this);
    m_trackList.addChangeListener (this);

    m_service = std::make_unique<ServiceThread> (*this);
    m_service->startThread();
}

CMirelFilePlayerAudioProcessor::~CMirelFilePlayerAudioProcessor()
{
    m_trackList.removeChangeListener (this);
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->getChangeBroadcaster().removeChangeListener (this);
    stopTimer();
    if (m_holdingSound)
        VirtualAudioDeviceType::endSound();
    m_service.reset();
    stopReadThreads();
    {
        // A thread that did not end within the stop's limit has had time since; the last wait
        // for it has a limit too (its destructor's).
        const CRankedLock::ScopedLockType lock (m_lock);
        for (auto* thread : m_endingReadThreads)
            delete thread;
        m_endingReadThreads.clear();
    }
    // No block renders any more: the graph detached the player before deleting it.
    delete m_audioList.exchange (nullptr);
}

void CMirelFilePlayerAudioProcessor::initialise()
{
    if (m_initialised)
        return;
    m_bypassed = false;
    m_dsdOverPcm = false;
    m_initialised = true;
}

CMirelError CMirelFilePlayerAudioProcessor::createParameters()
{
    delete m_paramSet;
    m_paramSet = new CParamSet (this);
    m_paramSet->setProcessorName ("Mirel File Player");
    buildParamSetPlain (*m_paramSet, kFilePlayerParamTable);
    return CMirelError (0);
}

int CMirelFilePlayerAudioProcessor::getIntParam (int index) const
{
    if (auto* value = getParam (index))
        return (int) value->getValue();
    return 0;
}

int CMirelFilePlayerAudioProcessor::getPlayState() const
{
    return (int) m_publisher.read (m_slotPlayState);
}

int CMirelFilePlayerAudioProcessor::getCurrentTrackIndex() const
{
    return (int) m_publisher.read (m_slotCurrentFile);
}

void CMirelFilePlayerAudioProcessor::noteMissingFile (CTrack& track)
{
    noteUnplayableTrack (track, "File not found");
}

void CMirelFilePlayerAudioProcessor::noteUnplayableTrack (CTrack& track, const juce::String& why)
{
    track.m_available = false;
    noteUnplayableFile (track.Title, track.File, why);
}

void CMirelFilePlayerAudioProcessor::noteUnplayableFile (const juce::String& title, const juce::String& file,
                                                         const juce::String& why)
{
    debugTrace ("File Player: %s cannot be played (%s) - skipped", file.toRawUTF8(), why.toRawUTF8());
    {
        const std::lock_guard<std::mutex> lock (m_noticeMutex);
        m_notice = why + ": " + (title.isNotEmpty() ? title : file);
        m_noticeMs = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
    }
    // The audio thread passes over the track at its next block; a read thread looks at the next one.
    CAudioFileReadThread::wakeReadersOf (this);
    // The library's lists show it unavailable too.
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->noteFileUnavailable (file);
}

void CMirelFilePlayerAudioProcessor::noteTrackTooLong (CTrack& track, const juce::String& details)
{
    track.m_available = false;
    const auto name = track.Title.isNotEmpty() ? track.Title : track.File;
    debugTrace ("File Player: %s cannot be played (too long: %s) - skipped", track.File.toRawUTF8(),
                details.toRawUTF8());
    {
        const std::lock_guard<std::mutex> lock (m_noticeMutex);
        m_notice = "Too long to hold in memory: " + name + " (" + details + ")";
        m_noticeMs = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
    }
    CAudioFileReadThread::wakeReadersOf (this);
}

juce::String CMirelFilePlayerAudioProcessor::tooLongNotice (juce::int64 frames, int fileRate, int playRate,
                                                            int channels, juce::int64 bytesNeeded, juce::int64 bound)
{
    const auto kHz = [] (int rate) { return juce::String ((double) rate / 1000.0, rate % 1000 == 0 ? 0 : 1) + " kHz"; };
    const auto seconds = fileRate > 0 ? (juce::int64) ((double) frames / fileRate) : 0;
    const auto length = juce::String (seconds / 60) + ":" + juce::String (seconds % 60).paddedLeft ('0', 2);
    const double perMinute = (double) playRate * 60.0 * juce::jmax (1, channels) * sizeof (float);
    const auto fits = perMinute > 0.0 ? juce::String ((double) bound / perMinute, 1) : juce::String ("0");
    const auto mb = [] (juce::int64 bytes) { return juce::String (bytes / 1048576) + " MB"; };
    auto text = length + " at " + kHz (playRate) + " needs " + mb (bytesNeeded) + "; tracks are held whole, at most " +
                mb (bound) + ": up to " + fits + " min at " + kHz (playRate);
    if (playRate > fileRate && fileRate > 0)
        text << " (upsampled from " << kHz (fileRate) << ": turn upsampling off to play it at its own rate)";
    return text;
}

bool CMirelFilePlayerAudioProcessor::getCurrentTrackLoading (juce::String& title, float& percent) const
{
    const CRankedLock::ScopedLockType lock (m_lock);
    auto* track = m_trackList.getTrack (getCurrentTrackIndex());
    if (track == nullptr || ! track->m_loading || track->m_loaded)
        return false;
    title = track->Title.isNotEmpty() ? track->Title : juce::File (track->File).getFileNameWithoutExtension();
    percent = juce::jlimit (0.0f, 100.0f, track->m_percentLoaded.load());
    return true;
}

void CMirelFilePlayerAudioProcessor::forgetRemovedFiles (const juce::StringArray& files)
{
    bool currentRemoved = false;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        const int current = getCurrentTrackIndex();
        for (int i = 0; i < m_trackList.getNumTracks(); ++i)
            if (auto* track = m_trackList.getTrack (i); track != nullptr && files.contains (track->File))
            {
                track->m_available = false;
                currentRemoved = currentRemoved || i == current;
            }
    }
    // Playing, the audio thread moves past it at its next block.
    if (currentRemoved && getPlayState() != playStatePlay)
        setTrackList (nullptr, false);
}

juce::String CMirelFilePlayerAudioProcessor::getNotice() const
{
    const std::lock_guard<std::mutex> lock (m_noticeMutex);
    if (m_noticeMs == 0)
        return {};
    // A file is mostly found gone ahead of playback (the read thread reads the next tracks, a list
    // is checked when it is made): the user meets it when playback passes over the track, and is
    // told for the whole while from then on.
    const auto passed = m_passedOverMs.load();
    const auto since = passed != 0 && (juce::int32) (passed - m_noticeMs) > 0 ? passed : m_noticeMs;
    if (juce::Time::getMillisecondCounter() - since > kNoticeMs)
        return {};
    return m_notice;
}

bool CMirelFilePlayerAudioProcessor::hasTracks() const
{
    const CRankedLock::ScopedLockType lock (m_lock);
    return m_trackList.getNumTracks() > 0;
}

bool CMirelFilePlayerAudioProcessor::isTrackReady (int index) const
{
    const CRankedLock::ScopedLockType lock (m_lock);
    auto* track = m_trackList.getTrack (index);
    return track != nullptr && track->m_sampleBuffer.load() != nullptr && track->m_playable.load() &&
           track->m_loaded.load() && ! track->m_loading.load();
}

void CMirelFilePlayerAudioProcessor::setDeviceRates (const juce::Array<double>& rates)
{
    const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
    m_deviceRates = rates;
}

CRankedLock& CMirelFilePlayerAudioProcessor::getDeviceLock()
{
    return getAudioDeviceLock();
}

juce::Array<double> CMirelFilePlayerAudioProcessor::getDeviceRates() const
{
    const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
    return m_deviceRates;
}

void CMirelFilePlayerAudioProcessor::setMemoryBudget (juce::int64 bytes)
{
    s_memoryBudget = bytes;
}

juce::int64 CMirelFilePlayerAudioProcessor::getMemoryBudget()
{
    return s_memoryBudget.load();
}

int CMirelFilePlayerAudioProcessor::getRateSwitchTries()
{
    return s_rateSwitchTries.load();
}

bool CMirelFilePlayerAudioProcessor::getRateSwitchSkip()
{
    return s_rateSwitchSkip.load();
}

void CMirelFilePlayerAudioProcessor::resetRateSwitchState()
{
    s_rateSwitchTries = kRateSwitchTries;
    s_rateSwitchSkip = false;
}

bool CMirelFilePlayerAudioProcessor::isAudioRunning() const
{
    if (! m_prepared.load())
        return false;
    const auto last = m_lastBlockMs.load();
    return last != 0 && juce::Time::getMillisecondCounter() - last < 250;
}

juce::int64 CMirelFilePlayerAudioProcessor::trackLengthSamples (const CTrack* track, int rate) const
{
    if (track == nullptr)
        return 0;
    return (juce::int64) rate * (juce::int64) (int) (track->EndPosition - track->StartPosition);
}

juce::int64 CMirelFilePlayerAudioProcessor::getPosition() const
{
    const auto seek = m_pendingSeek.load();
    return seek >= 0 ? seek : m_position.load();
}

CPlayedBlockLog::Heard CMirelFilePlayerAudioProcessor::getHeardState() const
{
    CPlayedBlockLog::Heard heard;
    // A device that stalls keeps playing what it last had; one that stops releases the player.
    if (m_prepared.load() && m_blockLog.find (m_outputLatency.load(), m_listGeneration.load(), heard))
        return heard;
    heard.state = getPlayState();
    heard.index = getCurrentTrackIndex();
    heard.position = getPosition();
    return heard;
}

void CMirelFilePlayerAudioProcessor::requestSeek (juce::int64 position)
{
    m_pendingSeek = juce::jmax ((juce::int64) 0, position);
}

//==============================================================================
// The hand-over to the audio thread

CMirelFilePlayerAudioProcessor::AudioTrackList::AudioTrackList (const std::vector<CTrackPtr>& source,
                                                                const AudioTrackList* keepMarksOf)
    : tracks (source), count ((int) source.size())
{
    playedMarks.reset (new std::atomic<juce::uint8>[(size_t) juce::jmax (1, count)]);
    for (int i = 0; i < count; ++i)
    {
        juce::uint8 mark = 0;
        if (keepMarksOf != nullptr && i < keepMarksOf->count)
            mark = keepMarksOf->playedMarks[(size_t) i].load();
        playedMarks[(size_t) i].store (mark);
    }
}

void CMirelFilePlayerAudioProcessor::AudioTrackList::clearMarks()
{
    for (int i = 0; i < count; ++i)
        playedMarks[(size_t) i].store (0);
}

void CMirelFilePlayerAudioProcessor::waitForAudioBlockEnd() const
{
    // The audio thread adds one to the epoch as it enters a block and one as it leaves it: an odd
    // value that changes means the block under way has ended. A block is a few milliseconds.
    const auto epoch = m_audioEpoch.load();
    if ((epoch & 1u) == 0)
        return;
    for (int spins = 0; m_audioEpoch.load() == epoch; ++spins)
    {
        if (spins < 100)
            std::this_thread::yield();
        else
            juce::Thread::sleep (1);
    }
}

void CMirelFilePlayerAudioProcessor::retireAudioList (AudioTrackList* old)
{
    if (old == nullptr)
        return;
    waitForAudioBlockEnd();
    delete old; // the last holder of a track that left the list deletes it here, not on the audio thread
}

void CMirelFilePlayerAudioProcessor::publishAudioList (bool keepShuffleMarks)
{
    auto* current = m_audioList.load();
    auto* fresh = new AudioTrackList (m_trackList.m_tracks, keepShuffleMarks ? current : nullptr);
    m_listGeneration.fetch_add (1);
    retireAudioList (m_audioList.exchange (fresh));
}

CMirelFilePlayerAudioProcessor::ListReplacement::ListReplacement (CMirelFilePlayerAudioProcessor& player,
                                                                  bool keepShuffleMarks)
    : m_player (player), m_scopedLock (player.m_lock), m_keepMarks (keepShuffleMarks)
{
    CLockTrace::mark ("list replacement", CLockTrace::Kind::taken);
    m_old.reset (m_player.m_audioList.exchange (nullptr));
    m_player.waitForAudioBlockEnd();
    CLockTrace::mark ("list replacement: audio block ended");
}

CMirelFilePlayerAudioProcessor::AudioTrackList& CMirelFilePlayerAudioProcessor::ListReplacement::view()
{
    if (m_new == nullptr)
        m_new = std::make_unique<AudioTrackList> (m_player.m_trackList.m_tracks, m_keepMarks ? m_old.get() : nullptr);
    return *m_new;
}

CMirelFilePlayerAudioProcessor::ListReplacement::~ListReplacement()
{
    view();
    m_player.m_listGeneration.fetch_add (1);
    m_player.retireAudioList (m_player.m_audioList.exchange (m_new.release()));
    CLockTrace::mark ("list replacement", CLockTrace::Kind::leaving);
}

void CMirelFilePlayerAudioProcessor::retireTrackBuffer (CTrack& track)
{
    std::unique_ptr<juce::AudioSampleBuffer> previous (track.m_sampleBuffer.exchange (nullptr));
    if (previous != nullptr)
        waitForAudioBlockEnd();
}

void CMirelFilePlayerAudioProcessor::installTrackAudio (CTrack& track, std::unique_ptr<juce::AudioSampleBuffer> audio,
                                                        const std::function<void (CTrack&)>& describe)
{
    track.m_playable = false;
    retireTrackBuffer (track);
    if (describe)
        describe (track);
    // The audio thread sees the buffer only once it is whole, and the facts above before it.
    track.m_sampleBuffer.store (audio.release());
    track.m_playable = true;
    track.m_loading = false;
    track.m_loaded = true;
}

void CMirelFilePlayerAudioProcessor::releaseTrackAudio (CTrack& track)
{
    track.m_playable = false;
    retireTrackBuffer (track);
    track.releaseAudio();
}

//==============================================================================
// Track list and current track

bool CMirelFilePlayerAudioProcessor::setTrackList (CTrackList* list, bool shareOnly)
{
    m_nextShuffleIndex = -1;
    if (m_host != nullptr)
        if (auto* manager = m_host->getDeviceManager())
            if (auto* device = manager->getCurrentAudioDevice())
                setDeviceRates (device->getAvailableSampleRates());

    if (list == nullptr)
    {
        const ListReplacement replacement (*this);
        stopReadThreadsLocked();
        m_trackList.clear();
        // The count the status polls and the window read follows the list let go.
        if (auto* total = getParam (kTotalTracks))
            total->setValue (0);
        return true;
    }

    if (! shareOnly)
    {
        // A list is already a copy of itself: the player's own list keeps its tracks.
        if (list == &m_trackList)
            return swapInTrackList (nullptr);
        const auto copy = makePlayerCopy (*list);
        return swapInTrackList (copy.get());
    }

    // The read threads read the track pointers without a lock: they stop while the pointers
    // change, and one starts again on the new tracks. The audio thread plays on: the tracks it
    // may be reading stay alive in its view until it has moved to the new one.
    const int maxTracks = list->getNumTracks() > kMaxListTracks ? kMaxListTracks : -1;
    const CRankedLock::ScopedLockType lock (m_lock);
    stopReadThreadsLocked();
    const bool copied = m_trackList.copyFrom (list, true, maxTracks);
    if (maxTracks > 0 && (int) m_trackList.m_tracks.size() > maxTracks)
        m_trackList.m_tracks.resize ((size_t) maxTracks);
    publishAudioList (true);
    startReadThreadLocked();
    return copied;
}

std::unique_ptr<CTrackList> CMirelFilePlayerAudioProcessor::makePlayerCopy (const CTrackList& list)
{
    // Made and freed on the caller's thread: its values notify nobody (see CTrackList::Notifications).
    auto copy = std::make_unique<CTrackList> (CTrackList::Notifications::off);
    copy->copyFrom (&list, false, list.getNumTracks() > kMaxListTracks ? kMaxListTracks : -1);
    return copy;
}

bool CMirelFilePlayerAudioProcessor::setTrackList (std::unique_ptr<CTrackList> prebuilt)
{
    if (prebuilt == nullptr)
        return setTrackList (nullptr, false);
    m_nextShuffleIndex = -1;
    if (m_host != nullptr)
        if (auto* manager = m_host->getDeviceManager())
            if (auto* device = manager->getCurrentAudioDevice())
                setDeviceRates (device->getAvailableSampleRates());
    return swapInTrackList (prebuilt.get());
}

bool CMirelFilePlayerAudioProcessor::swapInTrackList (CTrackList* prebuilt)
{
    const bool shuffle = getIntParam (kShuffleMode) != 0;
    // The copy was made before the lock: under it the lists only trade their tracks, and the
    // tracks the player held are freed once the lock is left.
    std::vector<CTrackPtr> replaced, tracks;
    if (prebuilt != nullptr)
        tracks.swap (prebuilt->m_tracks);
    // Tracks whose file was found gone when the list was made (they come unavailable): the user
    // is told, and the library marks them, once the list is in place.
    std::vector<std::pair<juce::String, juce::String>> missing;
    for (auto& track : tracks)
        if (track != nullptr && ! track->m_available && juce::File::isAbsolutePath (track->File) &&
            ! juce::File (track->File).existsAsFile())
            missing.emplace_back (track->Title, track->File);
    auto* list = prebuilt != nullptr ? prebuilt : &m_trackList;
    auto choosePlaybackRates = [this] (std::vector<CTrackPtr>& listTracks)
    {
        for (auto& track : listTracks)
        {
            int rate = chooseDeviceRate (track.get());
            if (rate < 0)
                rate = -1;
            track->setPlaybackRate (rate);
        }
    };
    // New tracks are nobody else's yet: their rates and the audio thread's view of them are made
    // before the lock. The view given up is freed after it (the audio thread has left it once
    // the replacement has begun).
    std::unique_ptr<AudioTrackList> preparedView, oldView;
    std::unique_ptr<CAudioFileReadThread> preparedReader;
    if (prebuilt != nullptr)
    {
        choosePlaybackRates (tracks);
        preparedView = std::make_unique<AudioTrackList> (tracks, nullptr);
        // The new tracks are not read yet: the read thread that will read them is started now,
        // held until the list is the player's, so that its start costs the lock nothing.
        if (! tracks.empty())
        {
            preparedReader = std::make_unique<CAudioFileReadThread> ("File Read", this, &m_trackList, true);
            preparedReader->startThread();
        }
    }
    // A read thread may be in the middle of a file: it ends without the lock held, and one
    // started meanwhile is stopped under the lock below.
    stopReadThreadsOutsideLock();
    {
        ListReplacement replacement (*this);
        stopReadThreadsLocked();
        CLockTrace::mark ("hand-over: read threads stopped");
        if (prebuilt != nullptr)
        {
            replaced.swap (m_trackList.m_tracks);
            m_trackList.copyFrom (prebuilt, false, -1); // its fields and values: it holds no tracks now
            m_trackList.m_tracks.swap (tracks);
            replacement.m_new = std::move (preparedView);
            CLockTrace::mark ("hand-over: lists traded");
        }
        const int n = m_trackList.getNumTracks();
        auto& view = replacement.view();
        oldView = std::move (replacement.m_old);
        // A new list begins a pass of its own (its marks are new): the audio thread is out of
        // every block while the replacement lives.
        m_shuffling = shuffle;
        // Prepared only while shuffling: one drawn for a list played in order would stay, and be
        // the next track (perhaps the one playing then) once shuffle is turned on.
        m_nextShuffleIndex = shuffle && n > 0 ? (int) (nextRandom (m_messageRng) % (juce::uint32) n) : -1;
        if (auto* total = getParam (kTotalTracks))
            total->setValue (n);
        if (prebuilt == nullptr)
            choosePlaybackRates (m_trackList.m_tracks);
        CLockTrace::mark ("hand-over: total written");

        int g = 0;
        if (list->m_params != nullptr)
        {
            g = (int) list->m_params->getParam (kSelectedTrack)->getValue();
            if (g < 0)
                g = shuffle ? m_nextShuffleIndex.load() : 0;
        }
        if (n > 0 && g >= 0 && g < n)
            view.playedMarks[(size_t) g] = 1;
        if (shuffle && n > 0)
        {
            // The track prepared to follow is never the one starting now.
            m_nextShuffleIndex = drawShuffleIndex (view, g, m_messageRng);
        }
        m_publisher.discardAll();
        m_trackList.m_params->getParam (kSelectedTrack)->setValue (g);
        m_trackList.m_params->getParam (kPlayingTrack)->setValue (g);
        getParam (kCurrentFile)->setValue (g);
        CLockTrace::mark ("hand-over: selection written");
        sendChangeMessage();
        CLockTrace::mark ("hand-over: change message sent");
    }
    onSetFile (std::move (preparedReader));

    auto* playNow = m_trackList.m_params->getParam (kSelectedPlayNow);
    if ((bool) playNow->getValue())
    {
        playNow->setValue (0);
        if (getPlayState() != playStatePlay)
        {
            debugTrace ("File Player::onSetFile state playStatePlay 2\n");
            getParam (kPlayState)->setValue (playStatePlay);
        }
    }
    for (const auto& [title, file] : missing)
        noteUnplayableFile (title, file, "File not found");
    return true;
}

int CMirelFilePlayerAudioProcessor::drawShuffleIndex (AudioTrackList& list, int exclude, juce::uint32& rng) const
{
    // Uniform among the tracks not played since the marks were last cleared. The audio thread and
    // the timer may draw at once: the index is claimed by the thread that marks it first, and the
    // other draws again.
    for (;;)
    {
        int open = 0;
        for (int i = 0; i < list.count; ++i)
            if (list.playedMarks[(size_t) i].load() == 0 && i != exclude)
                ++open;
        if (open == 0)
            return -1;
        int pick = (int) (nextRandom (rng) % (juce::uint32) open);
        for (int i = 0; i < list.count; ++i)
            if (list.playedMarks[(size_t) i].load() == 0 && i != exclude && pick-- == 0)
            {
                if (list.playedMarks[(size_t) i].exchange (1) == 0)
                    return i;
                break;
            }
    }
}

int CMirelFilePlayerAudioProcessor::getNextTrackIndex()
{
    const CRankedLock::ScopedLockType lock (m_lock);
    const int total = getIntParam (kTotalTracks);
    int i = getCurrentTrackIndex();
    const int repeat = getIntParam (kRepeatMode);
    const bool shuffle = followShuffleMode();

    if (repeat == 2)
        return i;

    auto* view = getAudioList();
    if (shuffle && view != nullptr)
    {
        // The prepared track is the one that plays next.
        // A track prepared before shuffle was last turned off may be the one playing now.
        int k = m_nextShuffleIndex.exchange (-1);
        if (k < 0 || k >= total || k == i)
            k = drawShuffleIndex (*view, i, m_messageRng);
        if (k < 0 && repeat != 0 && total > 0)
        {
            view->clearMarks();
            k = drawShuffleIndex (*view, i, m_messageRng);
            if (k < 0)
                k = juce::jlimit (0, total - 1, i);
        }
        if (k >= 0)
            return k;
        i = total - 1; // every track has played: the end of the list
    }

    i = i + 1;
    if (i >= total)
    {
        if (repeat != 0)
            return 0;
        m_trackList.m_params->getParam (kSelectedPlayNow)->setValue (0);
        m_trackList.m_params->getParam (kSelectedFromProcessBlock)->setValue (1);
        getParam (kPlayState)->setValue (playStateStop);
        return total;
    }
    return i;
}

bool CMirelFilePlayerAudioProcessor::skipToNextTrack()
{
    const int total = getIntParam (kTotalTracks);
    const int current = getCurrentTrackIndex();
    if (current < 0 || current >= total)
        return false;
    const int next = getNextTrackIndex();
    if (next < 0 || next >= total)
        return false;
    auto* params = m_trackList.m_params.get();
    params->getParam (kSelectedPlayNow)->setValue (1);
    auto* selected = params->getParam (kSelectedTrack);
    selected->setValue (next);
    // Told even when the index did not change (repeat of the track, a list of one).
    selected->getValueObject().getValueSource().sendChangeMessage (false);
    return true;
}

void CMirelFilePlayerAudioProcessor::waitForStop()
{
    for (int i = 0; i < kStopWaitPolls && getPlayState() == playStateStopping; ++i)
    {
        if (! isAudioRunning())
        {
            // Nothing renders the closing block (no device, or audio detached): stop at once.
            m_publisher.discard (m_slotPlayState);
            getParam (kPlayState)->setValue (playStateStop);
            break;
        }
        juce::Thread::sleep (kStopWaitIntervalMs);
    }
}

bool CMirelFilePlayerAudioProcessor::onSetFile()
{
    return onSetFile (nullptr);
}

bool CMirelFilePlayerAudioProcessor::onSetFile (std::unique_ptr<CAudioFileReadThread> prepared)
{
    const bool cursor = isOnMessageThreadWithWindows();
    if (cursor)
        juce::MouseCursor::showWaitCursor();

    const int prev = getPlayState();
    if (prev == playStatePlay && hasTracks())
        getParam (kPlayState)->setValue (playStateStopping);
    waitForStop();

    // The trace lines are written after the lock: a write to standard error can block for
    // milliseconds (a pipe whose reader lags), and nothing may wait on it with the lock held.
    struct
    {
        bool started = false, resumed = false;
        int duration = 0, rate = 0, actual = 0;
    } trace;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        const CLockTrace::Hold traced ("onSetFile");
        m_startPosition = 0;
        requestSeek (0);
        m_publisher.discard (m_slotCurrentFile);
        m_publisher.discard (m_slotStartPosition);
        m_publisher.discard (m_slotTrackLength); // written below from the track set

        const int c = getIntParam (kCurrentFile);
        if (c >= 0 && c < m_trackList.getNumTracks())
        {
            auto* track = m_trackList.getTrack (c);
            m_trackList.m_params->getParam (kPlayingTrack)->setValue (c);
            getParam (kSamplePosition)->setValue (0);
            CLockTrace::mark ("onSetFile: position written");

            const bool streamed = CMirelAudioFile::isWebUrl (track->File) || track->TempStreamUrl.isNotEmpty();
            if (! track->m_loaded || track->m_loading || (streamed && ! track->isStreamUrlFresh()) ||
                (track->m_sampleBuffer.load() == nullptr && m_readThreads.empty()))
            {
                stopReadThreadsLocked();
                if (prepared != nullptr)
                {
                    // Started before the lock; it reads the list only once registered here.
                    auto* thread = prepared.release();
                    m_readThreads.push_back (thread);
                    m_numReadThreads = (int) m_readThreads.size();
                    thread->release();
                    CLockTrace::mark ("onSetFile: prepared read thread registered");
                }
                else
                {
                    startReadThreadLocked();
                    CLockTrace::mark ("onSetFile: read thread started");
                }
            }
            m_trackRate = track->m_playbackRate;
            m_deviceRate = (double) track->m_playbackRate;
            trace = { true, prev == playStatePlay, (int) (track->EndPosition - track->StartPosition),
                      m_trackRate.load(), track->getSampleRate (false) };
            getParam (kTrackLength)->setValue (juce::var (trackLengthSamples (track, m_trackRate.load())));
            sendChangeMessage();
            CLockTrace::mark ("onSetFile: length written");
            if (prev == playStatePlay)
            {
                m_publisher.discard (m_slotPlayState);
                getParam (kPlayState)->setValue (playStatePlay);
            }
        }
    }

    if (trace.started)
        debugTrace ("File Player::onSetFile duration %d, target rate = %d, actual %d", trace.duration, trace.rate,
                    trace.actual);
    if (trace.resumed)
        debugTrace ("File Player::onSetFile prevState playStatePlay 1\n");
    if (prepared != nullptr)
    {
        // Not needed: it has not read anything and ends at once.
        prepared->signalThreadShouldExit();
        prepared->notify();
        prepared.reset();
    }
    CAudioFileReadThread::wakeReadersOf (this); // a read thread kept on looks at the new track
    if (cursor)
        juce::MouseCursor::hideWaitCursor();
    return true;
}

void CMirelFilePlayerAudioProcessor::parameterChanged (int id, juce::Value& value)
{
    switch (id)
    {
        case kPlayState:
        {
            const int state = (int) value.getValue();
            if (state == playStateStop || state == playStatePrevious)
                requestSeek (m_startPosition.load());
            break;
        }
        case kStartSamplePosition:
            m_startPosition = (juce::int64) value.getValue();
            requestSeek (m_startPosition.load());
            break;
        case kMaxDeviceRate:
            m_maxDeviceRate = (int) value.getValue();
            learnDeviceRates (m_deviceRate.load(), m_blockSize);
            break;
        case kUpSample:
        case kDsdOverPcm:
        case kBypassMode:
            modeChanged (id);
            break;
        case kShuffleMode:
        {
            const CRankedLock::ScopedLockType lock (m_lock);
            followShuffleMode();
        }
            [[fallthrough]];
        case kCurrentFile:
        case kRepeatMode:
            // Another current track (also when the audio thread moved on by itself: its write is
            // published here), or another one to follow it.
            CAudioFileReadThread::wakeReadersOf (this);
            break;
        default:
            break;
    }
    if (id != kSamplePosition) // the timer's own write
        followPlayState();
    sendChangeMessage();
}

void CMirelFilePlayerAudioProcessor::modeChanged (int id)
{
    m_dsdOverPcm = getIntParam (kDsdOverPcm) != 0;
    const int prev = getPlayState();
    // Where the listener is, in seconds of the track: the track goes on from there once it is
    // loaded again at the new settings (its rate may change with them).
    const auto heard = getHeardState();
    const int resumeIndex = getCurrentTrackIndex();
    double resumeSeconds = 0.0;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        if (auto* track = m_trackList.getTrack (resumeIndex))
        {
            const int rate = m_trackRate.load() > 0 ? m_trackRate.load() : track->getSampleRate (false);
            const auto position = heard.index == resumeIndex ? heard.position : getPosition();
            if (rate > 0)
                resumeSeconds = (double) position / rate;
        }
    }
    if (prev == playStatePlay)
        getParam (kPlayState)->setValue (playStateStopping);
    waitForStop();
    juce::Thread::sleep (kModeChangeSettleMs);

    double rate = 44100.0;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        if (auto* first = m_trackList.getTrack (0))
            rate = first->getSampleRate (true);
    }
    m_deviceRate = rate;
    learnDeviceRates (rate, m_blockSize);

    if (prev != playStatePlay)
        return;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        stopReadThreadsLocked();
        for (auto& track : m_trackList.m_tracks)
        {
            if (track->m_loading || track->m_loaded)
            {
                // Loaded again at the new settings; the old audio goes now.
                track->m_loaded = false;
                track->m_loading = false;
                releaseTrackAudio (*track);
            }
            int r = 0;
            if (id == kUpSample)
                r = getIntParam (kUpSample) != 0 ? chooseDeviceRate (track.get()) : track->getSampleRate (true);
            else
                r = track->getSampleRate (false);
            if (r < 0)
                r = -1;
            track->setPlaybackRate (r);
        }
    }
    onSetFile();
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        auto* track = m_trackList.getTrack (getCurrentTrackIndex());
        if (track != nullptr && getCurrentTrackIndex() == resumeIndex && track->m_playbackRate > 0)
        {
            const auto at = (juce::int64) std::floor (resumeSeconds * track->m_playbackRate);
            if (at < trackLengthSamples (track, track->m_playbackRate))
            {
                m_startPosition = at;
                requestSeek (at);
                getParam (kSamplePosition)->setValue (juce::var (at));
            }
        }
    }
    getParam (kPlayState)->setValue (playStatePlay);
    debugTrace ("CMirelFilePlayerAudioProcessor valueChanged::onSetFile state playStatePlay 2\n");
}

void CMirelFilePlayerAudioProcessor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (auto* manager = CEngineServices::getPlaylistManager())
        if (source == &manager->getChangeBroadcaster())
            return;
    if (source != &m_trackList)
        return;

    auto* params = m_trackList.m_params.get();
    auto* fromProcessBlock = params->getParam (kSelectedFromProcessBlock);
    if ((int) fromProcessBlock->getValue() != 0)
    {
        fromProcessBlock->setValue (0);
        return;
    }
    auto* playNow = params->getParam (kSelectedPlayNow);
    if ((bool) playNow->getValue())
    {
        const int s = (int) params->getParam (kSelectedTrack)->getValue();
        debugTrace ("File Player:: playNow %d\n", s);
        getParam (kCurrentFile)->setValue (s);
        onSetFile();
        playNow->setValue (0);
        if (getPlayState() != playStatePlay)
            getParam (kPlayState)->setValue (playStatePlay);
    }
}

bool CMirelFilePlayerAudioProcessor::isDeviceRateSupported (int rate)
{
    const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
    for (auto r : m_deviceRates)
        if ((int) r == rate && r == (double) rate)
            return true;
    return false;
}

int CMirelFilePlayerAudioProcessor::chooseDeviceRate (CTrack* track)
{
    if (track == nullptr)
        return 44100;
    const bool d = getIntParam (kDsdOverPcm) != 0;
    const bool dsd = track->getFileType().contains ("DSD");
    const int e = track->getSampleRate (false);

    if (dsd)
    {
        // Once the file's DSD rate is known (a track that carries it, or a file read before), the
        // rate follows from what the reader will present.
        int dsdRate = e >= kLowestDsdRate ? e : 0;
        int givenUp = 0;
        {
            const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
            if (auto known = m_dsdRates.find (track->getFile()); dsdRate == 0 && known != m_dsdRates.end())
                dsdRate = known->second;
            if (auto refused = m_dsdGivenUp.find (track->getFile()); refused != m_dsdGivenUp.end())
                givenUp = refused->second;
        }
        if (givenUp > 0)
            return givenUp;
        if (dsdRate > 0)
        {
            int mode = d ? 1 : 0;
            return chooseDsdDeviceRate (dsdRate, mode);
        }
        if (const int fixed = fixedDeviceRate(); fixed > 0)
            return fixed;
        if (d)
        {
            // Not read yet: a first guess from the highest rate; the read thread settles it
            // (chooseDsdDeviceRate) as soon as it has the file open.
            const double m = (double) m_maxDeviceRate.load();
            if (m >= 704000)
                return e == 704000 ? 704000 : 768000;
            if (m >= 352800)
                return e == 384000 ? 384000 : 352800;
            if (m >= 176400)
                return e == 192000 ? 192000 : 176400;
            if (m >= 96000)
                return e == 192000 ? 192000 : 88200;
            return 44100;
        }
        if (const int converted = convertedDsdRate(); converted > 0)
            return converted;
    }
    return choosePcmDeviceRate (e);
}

int CMirelFilePlayerAudioProcessor::convertedDsdRate() const
{
    const int m = m_maxDeviceRate.load();
    if (m >= 352800)
        return 352800;
    if (m >= 176400)
        return 176400;
    if (m >= 96000)
        return 88200;
    return 0;
}

int CMirelFilePlayerAudioProcessor::chooseDsdDeviceRate (int dsdSampleRate, int& dsdMode)
{
    // The reader's own rule, so that the device runs at exactly the rate the reader presents:
    // DoP words cannot be converted to another rate.
    bool dop = false;
    const int presented = DsdAudioFormat::presentedRate (dsdSampleRate, dsdMode, m_maxDeviceRate.load(), dop);
    const int fixed = fixedDeviceRate();
    if (dop && (fixed == 0 || fixed == presented))
        return presented;
    // Converted to PCM, which the loader converts further to the rate chosen here.
    dsdMode = 0;
    if (fixed > 0)
        return fixed;
    if (const int converted = convertedDsdRate(); converted > 0)
        return converted;
    return choosePcmDeviceRate (DsdAudioFormat::presentedRate (dsdSampleRate, 0, m_maxDeviceRate.load(), dop));
}

void CMirelFilePlayerAudioProcessor::settleDsdTrack (CTrack& track, int dsdSampleRate, int& dsdMode)
{
    int givenUp = 0;
    {
        const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
        m_dsdRates[track.getFile()] = dsdSampleRate;
        if (auto refused = m_dsdGivenUp.find (track.getFile()); refused != m_dsdGivenUp.end())
            givenUp = refused->second;
    }
    if (givenUp > 0)
    {
        // The device would not run at the DoP rate: converted to PCM at the rate it runs at.
        dsdMode = 0;
        track.m_playbackRate = givenUp;
        return;
    }
    const int rate = chooseDsdDeviceRate (dsdSampleRate, dsdMode);
    track.m_playbackRate = rate;
}

int CMirelFilePlayerAudioProcessor::fixedDeviceRate() const
{
    const CRankedLock::ScopedLockType lock (m_deviceRatesLock);
    return m_deviceRates.size() == 1 ? juce::roundToInt (m_deviceRates[0]) : 0;
}

int CMirelFilePlayerAudioProcessor::choosePcmDeviceRate (int e)
{
    // A device that runs at one rate only (a JACK server, a fixed-rate converter) plays every
    // track converted to it: asking it for another rate only costs silence.
    if (const int fixed = fixedDeviceRate(); fixed > 0)
        return fixed;
    const bool u = getIntParam (kUpSample) != 0;
    auto firstOffered = [this] (std::initializer_list<int> rates)
    {
        for (int r : rates)
            if (isDeviceRateSupported (r))
                return r;
        return 44100;
    };

    if (u && (e == 44100 || e == 88200 || e == 352800))
        return firstOffered ({ 176400, 88200 });
    if (u && (e == 48000 || e == 96000 || e == 384000))
        return firstOffered ({ 192000, 96000, 48000 });
    if (! u && e == 384000)
        return firstOffered ({ 384000, 192000, 96000, 48000 });

    switch (e)
    {
        case 352800:
            return firstOffered ({ 352800, 176400, 88200 });
        case 192000:
            return firstOffered ({ 192000, 96000, 48000 });
        case 176400:
            return firstOffered ({ 176400, 88200 });
        case 96000:
            return firstOffered ({ 96000, 48000 });
        case 88200:
            return firstOffered ({ 88200 });
        case 48000:
            return firstOffered ({ 48000 });
        case 44100:
        case 32000:
        case 22050:
            return 44100;
        default:
            return e;
    }
}

//==============================================================================
// Read threads

bool CMirelFilePlayerAudioProcessor::startReadThread()
{
    const CRankedLock::ScopedLockType lock (m_lock);
    return startReadThreadLocked();
}

bool CMirelFilePlayerAudioProcessor::stopReadThreads()
{
    const CRankedLock::ScopedLockType lock (m_lock);
    return stopReadThreadsLocked();
}

bool CMirelFilePlayerAudioProcessor::startReadThreadLocked()
{
    reapEndedReadThreads();
    auto* thread = new CAudioFileReadThread ("File Read", this, &m_trackList);
    m_readThreads.push_back (thread);
    m_numReadThreads = (int) m_readThreads.size();
    thread->startThread();
    return true;
}

void CMirelFilePlayerAudioProcessor::stopReadThreadsOutsideLock()
{
    std::vector<CAudioFileReadThread*> stopping;
    {
        const CRankedLock::ScopedLockType lock (m_lock);
        const CLockTrace::Hold traced ("read threads taken out");
        stopping.swap (m_readThreads);
        m_numReadThreads = 0;
    }
    // They are told to end after the lock: waking a thread can hand it the processor at once,
    // leaving the lock held meanwhile. The tracks they read stay in the list until the caller
    // replaces it, once they have ended.
    for (auto* thread : stopping)
    {
        thread->signalThreadShouldExit();
        thread->notify();
    }
    for (auto* thread : stopping)
    {
        thread->waitForThreadToExit (-1);
        delete thread;
    }
}

bool CMirelFilePlayerAudioProcessor::stopReadThreadsLocked()
{
    // Only the threads: a track the player holds keeps its audio as one whole buffer and has no
    // ring buffers to reset (the loader reads into rings only for callers that ask it to).
    //
    // All are told at once, then waited for together, for a limited time: the caller holds the
    // lock that the message thread and request threads wait for. The threads never wait for it
    // while asked to end, and a transfer they are in stops when asked; one that still runs when
    // the time is up (a server that keeps a request hanging) ends on its own later and is
    // deleted then (reapEndedReadThreads).
    for (auto* thread : m_readThreads)
    {
        thread->signalThreadShouldExit();
        thread->notify();
    }
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) kReadThreadStopWaitMs;
    while (! m_readThreads.empty())
    {
        auto* thread = m_readThreads.back();
        m_readThreads.pop_back();
        m_numReadThreads = (int) m_readThreads.size();
        const int left = (int) (deadline - juce::Time::getMillisecondCounter());
        if (thread->waitForThreadToExit (juce::jlimit (0, kReadThreadStopWaitMs, left)))
        {
            delete thread;
            continue;
        }
        debugTrace ("File Player: a read thread did not end within %d ms; it is left to end", kReadThreadStopWaitMs);
        m_endingReadThreads.push_back (thread);
    }
    reapEndedReadThreads();
    return true;
}

void CMirelFilePlayerAudioProcessor::reapEndedReadThreads()
{
    for (auto it = m_endingReadThreads.begin(); it != m_endingReadThreads.end();)
    {
        if ((*it)->isThreadRunning())
        {
            ++it;
            continue;
        }
        delete *it;
        it = m_endingReadThreads.erase (it);
    }
}

//==============================================================================
// Audio

void CMirelFilePlayerAudioProcessor::learnDeviceRates (double sampleRate, int blockSize)
{
    m_deviceRate = sampleRate;
    m_blockSize = blockSize;
    if (m_host == nullptr)
        return;
    auto* manager = m_host->getDeviceManager();
    if (manager == nullptr)
        return;
    juce::Array<double> rates;
    {
        // A request may be closing this device to open another: its object is read only under the
        // device lock. While another thread's re-open holds it nothing is learnt here; the device
        // that re-open starts prepares the player, and is learnt, on that thread.
        const CRankedLock::ScopedTryLockType lock (getAudioDeviceLock());
        if (! lock.isLocked())
            return;
        auto* device = manager->getCurrentAudioDevice();
        if (device == nullptr)
            return;
        rates = device->getAvailableSampleRates();
    }
    if (rates.size() > 1)
    {
        const int highest = juce::roundToInt (rates.getLast());
        m_maxDeviceRate = highest;
        debugTrace ("Max Sample Rate: %d", highest);
        if (auto* param = getParam (kMaxDeviceRate))
            param->setValue (highest);
    }
}

void CMirelFilePlayerAudioProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    m_numChannels = getTotalNumInputChannels();
    m_sampleRate = sampleRate;
    m_renderRate = sampleRate;
    // What a stopped device held is gone: the log starts again with this run of the output.
    m_blockLog.clear();
    if (m_host != nullptr)
        if (auto* manager = m_host->getDeviceManager())
            if (auto* device = manager->getCurrentAudioDevice())
                setOutputLatency (device->getOutputLatencyInSamples());
    m_prepared = true;
    learnDeviceRates (sampleRate, blockSize);
}

void CMirelFilePlayerAudioProcessor::releaseResources()
{
    m_prepared = false;
}

void CMirelFilePlayerAudioProcessor::silence (juce::AudioBuffer<float>& buffer, int start, int num) const
{
    if (num <= 0)
        return;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (ch, start), num);
}

void CMirelFilePlayerAudioProcessor::publishSelection (int index)
{
    m_publisher.write (m_slotCurrentFile, index);
    m_publisher.write (m_slotFromProcessBlock, 1);
    m_publisher.write (m_slotSelected, index);
    m_publisher.write (m_slotPlaying, index);
}

void CMirelFilePlayerAudioProcessor::publishPlayState (int value, int expected)
{
    m_publisher.write (m_slotPlayState, value, expected);
}

int CMirelFilePlayerAudioProcessor::nextIndexAtEnd (int current, int repeat, bool shuffle, AudioTrackList& list,
                                                    int& preparedTaken)
{
    preparedTaken = -1;
    if (repeat == 2)
        return current;
    if (shuffle)
    {
        // The prepared index stays prepared until the selection naming it is published, so a read
        // thread that looks at both in turn always finds the track in its window.
        int k = m_nextShuffleIndex.load();
        if (k >= 0 && k < list.count && k != current)
            return preparedTaken = k;
        k = drawShuffleIndex (list, current, m_audioRng);
        if (k < 0)
        {
            if (repeat == 0)
                return -1; // every track has played
            list.clearMarks();
            k = drawShuffleIndex (list, current, m_audioRng);
            if (k < 0)
                k = current;
        }
        return k;
    }
    if (current + 1 < list.count)
        return current + 1;
    return repeat == 0 ? -1 : 0;
}

void CMirelFilePlayerAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const AudioBlockScope blockScope (m_audioEpoch);
    m_lastBlockMs = juce::jmax ((juce::uint32) 1, juce::Time::getMillisecondCounter());
    const int state = getPlayState();
    CPlayedBlockLog::Block block;
    block.generation = m_listGeneration.load();
    block.length = buffer.getNumSamples();
    block.state = state;
    block.index = getCurrentTrackIndex();
    block.position = getPosition();
    if (state != playStateStopping && state != playStatePlay && state != playStatePausing)
    {
        silence (buffer, 0, buffer.getNumSamples());
        m_blockLog.add (block);
        return;
    }

    // A fade to silence is heard as the stop or pause it ends in.
    if (state == playStateStopping || state == playStatePausing)
        block.state = block.switchState = state == playStateStopping ? playStateStop : playStatePause;
    if (auto* list = m_audioList.load())
    {
        render (buffer, state, *list, block);
    }
    else
    {
        // Another thread is putting a new list in place: a silent block rather than a wait.
        m_busyBlocks.fetch_add (1);
        silence (buffer, 0, buffer.getNumSamples());
    }

    const int N = buffer.getNumSamples();
    const bool dsd = m_dsdOverPcm.load();
    if (state == playStateStopping || state == playStatePausing)
    {
        if (! dsd)
            buffer.applyGainRamp (0, N, 1.0f, 0.0f);
        publishPlayState (state == playStateStopping ? playStateStop : playStatePause, state);
    }
    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, N);
    m_blockLog.add (block);
    m_publisher.signalWork();
}

void CMirelFilePlayerAudioProcessor::render (juce::AudioBuffer<float>& buffer, int state, AudioTrackList& list,
                                             CPlayedBlockLog::Block& block)
{
    const int N = buffer.getNumSamples();
    const int C = buffer.getNumChannels();
    const bool dsd = m_dsdOverPcm.load();
    const juce::int64 fadeLength = (juce::int64) kFadeInBlocks * N;
    silence (buffer, 0, N);

    const auto seek = m_pendingSeek.exchange (-1);
    if (seek >= 0)
    {
        m_position = seek;
        m_fadeInArmed = true;
    }

    const int count = list.count;
    int c = getCurrentTrackIndex();
    block.index = c;
    block.position = m_position.load();
    if (c < 0 || c >= count)
        return;

    if (! list.get (c)->m_available)
    {
        // A track that cannot be played (its file gone, unreadable) is passed over: the next one
        // that can plays, from the list's start again when it repeats. With none left playback
        // stops, as at the list's end, rather than playing silence for ever.
        m_passedOverMs = m_lastBlockMs.load();
        const int from = c;
        while (c < count && ! list.get (c)->m_available)
            ++c;
        if (c >= count && getIntParam (kRepeatMode) % 2 == 1)
            for (c = 0; c < from && ! list.get (c)->m_available;)
                ++c;
        if (c >= count || c == from)
        {
            if (state == playStatePlay)
            {
                // As at the list's end, its first track (here the first playable one) is current
                // again: the one that could not be played is not left in its place.
                int first = 0;
                while (first < count && ! list.get (first)->m_available)
                    ++first;
                if (first < count && first != from)
                {
                    publishSelection (first);
                    m_positionIndex = first;
                    block.switchAt = 0;
                    block.switchIndex = first;
                }
                publishPlayState (playStateStop, state);
                block.switchState = playStateStop;
            }
            return;
        }
        publishSelection (c);
        block.index = c;
    }

    // The position is the one of the track that sounded last. When another track was made current
    // meanwhile (play-now, next, previous: the new index is written before the stop that ends the
    // old one is rendered), the position does not carry over to it: the stop's fade is the old
    // track's own, and the new one starts at its beginning (a seek names its place). A new view
    // of the same list (the audio thread plays on across it) keeps the position.
    bool fadingLeftTrack = false;
    if (seek >= 0)
        m_positionIndex = c;
    else if (c != m_positionIndex)
    {
        const bool fading = state == playStateStopping || state == playStatePausing;
        auto* left = m_positionIndex >= 0 && m_positionIndex < count ? list.get (m_positionIndex) : nullptr;
        if (fading && left != nullptr && left->m_available)
        {
            c = m_positionIndex;
            block.index = c;
            fadingLeftTrack = true;
        }
        else
        {
            m_position = 0;
            m_fadeInArmed = true;
            m_positionIndex = c;
        }
        block.position = m_position.load();
    }

    const int repeat = getIntParam (kRepeatMode);
    const bool shuffle = m_shuffling.load();
    const double renderRate = m_renderRate.load();

    int done = 0;
    int segmentStart = 0;
    int fadeInFrom = -1;
    for (int guard = 0; done < N && guard < count + N + 2; ++guard)
    {
        CTrack* track = list.get (c);
        auto* audio = track->m_sampleBuffer.load();
        if (audio == nullptr || ! track->m_playable.load() || ! track->m_available)
        {
            if (done == 0)
            {
                // Not ready: silence, and ask for reading when no read thread is at it.
                if (m_numReadThreads.load() > 0)
                    m_silentBlocks = 0;
                if (m_silentBlocks > (m_trackRate.load() / 1024) * kSilentBlocksPerKiloRate &&
                    m_numReadThreads.load() == 0)
                {
                    m_wantReadThread = true;
                    m_publisher.noteWork();
                    m_silentBlocks = 0;
                }
                else
                {
                    ++m_silentBlocks;
                }
            }
            else
            {
                m_publisher.trace ("silence on shuffle, fade-out end: %d \n", 1, N - done);
                block.switchAdvancing = false; // the track that follows is not ready: it waits at its start
            }
            break;
        }
        m_silentBlocks = 0;

        // A track is only played at its own rate: until the device runs at it (the timer switches
        // the device, or has the track converted) the block stays silent and the track waits at
        // its start.
        const int trackRate = track->getSampleRate (false);
        m_trackRate = trackRate;
        if (renderRate > 0.0 && (double) trackRate != renderRate)
        {
            block.switchAdvancing = false;
            break;
        }

        const juce::int64 available = audio->getNumSamples();
        juce::int64 position = m_position.load();
        if (position < 0)
            position = 0;
        if (done == 0)
        {
            block.position = position;
            block.advancing = true;
        }
        if (position < available)
        {
            const int take = (int) juce::jmin ((juce::int64) (N - done), available - position);
            const bool sameLayout = track->m_numChannels == C;
            for (int ch = 0; ch < C; ++ch)
            {
                int source = sameLayout ? ch : 0;
                if (source >= audio->getNumChannels())
                    source = audio->getNumChannels() - 1;
                if (source < 0)
                    break;
                buffer.addFrom (ch, done, *audio, source, (int) position, take);
            }
            if (m_fadeInArmed.load() && ! dsd && position < fadeLength)
            {
                // The start-of-track ramp after a start, stop or seek; never on a gapless join.
                const int len = (int) juce::jmin ((juce::int64) take, fadeLength - position);
                const float g0 = (float) position / (float) fadeLength;
                const float g1 = (float) (position + len) / (float) fadeLength;
                for (int ch = 0; ch < C; ++ch)
                    buffer.applyGainRamp (ch, done, len, g0, g1);
                if (position == (juce::int64) (kFadeInBlocks - 1) * N)
                    m_publisher.trace ("fade-in: %g %g\n", 2, g0, g1, false);
            }
            if (position + take >= fadeLength)
                m_fadeInArmed = false;
            position += take;
            done += take;
            m_position = position;
        }

        if (position < available || fadingLeftTrack)
            break; // the block is full (or the track that fades out has ended: silence after it)

        // End of the track (also a seek past its end, or an empty track): go on with the next one
        // in this very block.
        const bool endsOnTheBlockEnd = done == N;
        int preparedTaken = -1;
        const int next = nextIndexAtEnd (c, repeat, shuffle, list, preparedTaken);
        m_fadeInArmed = false;
        m_position = 0;
        block.switchAt = done;
        if (next < 0)
        {
            // The list has ended: its first track is current again, with its own length at its
            // own rate (the one that ended had another length, perhaps at another rate).
            publishSelection (0);
            m_positionIndex = 0;
            if (auto* first = list.get (0))
            {
                m_trackRate = first->getSampleRate (false);
                m_publisher.write (m_slotTrackLength, trackLengthSamples (first, m_trackRate.load()));
            }
            m_publisher.write (m_slotStartPosition, 0);
            m_startPosition = 0;
            publishPlayState (playStateStop, state);
            block.switchIndex = 0;
            block.switchState = playStateStop;
            break;
        }
        block.switchIndex = next;
        block.switchState = block.state;
        block.switchAdvancing = true;
        if (shuffle && next != c && done < N && ! dsd)
        {
            for (int ch = 0; ch < C; ++ch)
                buffer.applyGainRamp (ch, segmentStart, done - segmentStart, 1.0f, 0.0f);
            m_publisher.trace ("fade-out on shuffle: %d\n", 1, done - segmentStart);
            fadeInFrom = done;
        }
        c = next;
        m_positionIndex = next;
        segmentStart = done;
        publishSelection (next);
        if (preparedTaken >= 0)
            m_nextShuffleIndex.compare_exchange_strong (preparedTaken, -1);
        auto* nextTrack = list.get (next);
        m_trackRate = nextTrack->getSampleRate (false);
        m_publisher.write (m_slotTrackLength, trackLengthSamples (nextTrack, m_trackRate.load()));
        if (dsd && endsOnTheBlockEnd)
        {
            // DSD packed into PCM plays on across a change inside a block; a track that ends with
            // the block stops playback on the next one.
            publishPlayState (playStateStop, state);
            break;
        }
    }

    if (fadeInFrom >= 0 && fadeInFrom < N)
    {
        for (int ch = 0; ch < C; ++ch)
            buffer.applyGainRamp (ch, fadeInFrom, N - fadeInFrom, 0.0f, 1.0f);
        m_publisher.trace ("fade-in(2) on shuffle: %d \n", 1, fadeInFrom);
    }
}

//==============================================================================
// Timer and service thread

void CMirelFilePlayerAudioProcessor::serviceTick()
{
    m_publisher.publish();
    if (m_wantReadThread.load())
    {
        const CRankedLock::ScopedTryLockType lock (m_lock);
        if (lock.isLocked())
        {
            m_wantReadThread = false;
            if (m_readThreads.empty())
                startReadThreadLocked();
        }
    }
}

namespace
{
bool isMoving (int state)
{
    return state != playStateStop && state != playStatePause;
}
} // namespace

bool CMirelFilePlayerAudioProcessor::isAtRest (const CPlayedBlockLog::Heard& heard) const
{
    return ! isMoving (getPlayState()) && ! isMoving (heard.state) && heard.index == getCurrentTrackIndex() &&
           heard.position == getPosition();
}

void CMirelFilePlayerAudioProcessor::followPlayState()
{
    const bool playing = isMoving (getPlayState());
    if (playing != m_holdingSound)
    {
        m_holdingSound = playing;
        if (playing)
            VirtualAudioDeviceType::beginSound();
        else
            VirtualAudioDeviceType::endSound();
    }
    if (isTimerRunning())
        return; // its next tick sees the change
    // At rest a change (another track, a seek, a mode) still gets its tick: the device follows the
    // chosen track's rate and the position shows the seek, as when the timer ran all the time.
    const bool atRest = publishHeardPosition();
    if (playing || ! atRest)
        startTimer (kTimerIntervalMs);
}

void CMirelFilePlayerAudioProcessor::timerCallback()
{
    // Once the output has played out what was rendered before the stop, pause or seek, the
    // position published last is final: nothing wakes for it until the next change.
    if (publishHeardPosition())
        stopTimer();
}

bool CMirelFilePlayerAudioProcessor::publishHeardPosition()
{
    // One reading serves both the published position and the decision that it is final: read
    // twice, the output could reach the seek between the readings, and the timer would stop with
    // the position before the seek on show.
    const auto heard = getHeardState();
    if (auto* position = getParam (kSamplePosition))
        // The position the listener hears; a track the output has not reached yet is at its start.
        position->setValue (juce::var (heard.index == getCurrentTrackIndex() ? heard.position : (juce::int64) 0));
    followDeviceRate();
    prepareShuffle();
    return isAtRest (heard);
}

bool CMirelFilePlayerAudioProcessor::followShuffleMode()
{
    const bool on = getIntParam (kShuffleMode) != 0;
    if (on == m_shuffling.load())
        return on;
    if (! on)
    {
        m_shuffling = false;
        // A pass begun later clears the marks only once no block that drew from them is running.
        waitForAudioBlockEnd();
        return false;
    }
    // The marks say which tracks were drawn in an earlier pass, and nothing of those played in
    // order since: kept, they would skip some tracks and play another twice. The pass begins
    // where the listener is.
    auto* view = getAudioList();
    const auto markCurrent = [this, view]
    {
        const int current = getCurrentTrackIndex();
        if (view != nullptr && current >= 0 && current < view->count)
            view->playedMarks[(size_t) current] = 1;
    };
    if (view != nullptr)
        view->clearMarks();
    markCurrent();
    m_nextShuffleIndex = -1;
    m_shuffling = true;
    // A block that began before the switch may have gone on in order to the next track: once it
    // has ended, the track current then is marked too.
    waitForAudioBlockEnd();
    markCurrent();
    CAudioFileReadThread::wakeReadersOf (this);
    return true;
}

void CMirelFilePlayerAudioProcessor::prepareShuffle()
{
    if (m_nextShuffleIndex.load() != -1 || getIntParam (kShuffleMode) == 0)
        return;
    const CRankedLock::ScopedTryLockType lock (m_lock);
    auto* view = getAudioList();
    if (! lock.isLocked() || view == nullptr || view->count == 0 || ! followShuffleMode())
        return;
    const int current = getCurrentTrackIndex();
    int k = drawShuffleIndex (*view, current, m_messageRng);
    if (k < 0)
    {
        if (getIntParam (kRepeatMode) == 0)
            return; // every track has played: the list ends after this one
        view->clearMarks();
        if (current >= 0 && current < view->count)
            view->playedMarks[(size_t) current] = 1;
        k = drawShuffleIndex (*view, current, m_messageRng);
        if (k < 0)
            k = juce::jmax (0, current);
    }
    m_nextShuffleIndex = k;
    CAudioFileReadThread::wakeReadersOf (this);
    debugTrace ("Next shuffle index: %d\n", k);
}

void CMirelFilePlayerAudioProcessor::followDeviceRate()
{
    if (m_host == nullptr)
        return;
    auto* manager = m_host->getDeviceManager();
    if (manager == nullptr)
        return;

    int index = -1;
    int trackRate = 0;
    {
        const CRankedLock::ScopedTryLockType lock (m_lock);
        if (! lock.isLocked())
            return;
        index = getCurrentTrackIndex();
        auto* track = m_trackList.getTrack (index);
        if (track == nullptr)
            return;
        trackRate = track->m_playbackRate;
        if (trackRate < 0)
            trackRate = track->getSampleRate (false);
    }
    if (trackRate <= 0)
        return; // not known yet (the track is still being read): no reason to reopen the device
    m_trackRate = trackRate;

    auto setup = manager->getAudioDeviceSetup();
    auto* device = manager->getCurrentAudioDevice();
    if (setup.outputDeviceName.isEmpty() || device == nullptr)
        return;
    const int deviceRate = (int) device->getCurrentSampleRate();
    m_deviceRate = (double) deviceRate;
    // The graph may have been prepared before it told the player its device.
    setOutputLatency (device->getOutputLatencyInSamples());

    if (deviceRate > 0 && trackRate != deviceRate && device->getAvailableSampleRates().size() == 1)
    {
        // The device runs at one rate only: no switch can help, the track is converted at once.
        giveUpTrackRate (index, deviceRate);
        return;
    }

    if (trackRate > m_maxDeviceRate.load())
    {
        // The device cannot run at the track's rate at all: the track is converted instead of
        // being played at the wrong pitch.
        giveUpTrackRate (index, deviceRate > 0 ? m_maxDeviceRate.load() : 0);
        return;
    }

    if (s_rateSwitchSkip.load())
    {
        if (trackRate != deviceRate)
            return;
        s_rateSwitchSkip = false;
    }

    if (deviceRate <= kLowestSwitchedDeviceRate || trackRate == deviceRate)
        return;
    const AudioDeviceChange change (*manager, true);
    if (! change.isLocked())
        return;

    const auto working = setup;
    m_host->stopAudio();
    manager->closeAudioDevice();
    setup.sampleRate = trackRate;
    const auto error = manager->setAudioDeviceSetup (setup, true);
    int actual = 0;
    if (auto* opened = manager->getCurrentAudioDevice())
        actual = (int) opened->getCurrentSampleRate();
    if (error.isNotEmpty() || actual == 0)
    {
        // The device refused to open at the rate: it goes back to the rate that worked.
        debugTrace ("Set rate %d failed: %s", trackRate, error.toRawUTF8());
        manager->setAudioDeviceSetup (working, true);
        if (auto* opened = manager->getCurrentAudioDevice())
            actual = (int) opened->getCurrentSampleRate();
    }
    m_deviceRate = (double) actual;

    if (trackRate != actual)
    {
        if (s_rateSwitchTries.load() > 0)
            --s_rateSwitchTries;
        if (s_rateSwitchTries.load() == 0)
        {
            debugTrace ("Can not set rate: %fg - skip\n", (double) trackRate);
            s_rateSwitchSkip = true;
            s_rateSwitchTries = kRateSwitchTriesAfterGiveUp;
        }
    }
    else
    {
        s_rateSwitchTries = kRateSwitchTries;
        s_rateSwitchSkip = false;
    }
    m_host->startAudio();
    manager->restartLastAudioDevice();

    if (s_rateSwitchSkip.load() && trackRate != actual)
        giveUpTrackRate (index, actual);
}

void CMirelFilePlayerAudioProcessor::giveUpTrackRate (int index, int deviceRate)
{
    const CRankedLock::ScopedLockType lock (m_lock);
    auto* track = m_trackList.getTrack (index);
    if (track == nullptr)
        return;
    if (deviceRate <= 0)
    {
        debugTrace ("File Player: track %d cannot play at this device's rates - skipped", index);
        track->m_available = false;
        return;
    }
    if (track->getFileType().contains ("DSD"))
    {
        // DoP words cannot be converted: the file is read again as PCM, converted to the rate.
        const CRankedLock::ScopedLockType rates (m_deviceRatesLock);
        m_dsdGivenUp[track->getFile()] = deviceRate;
    }
    debugTrace ("File Player: track %d converted to %d Hz", index, deviceRate);
    stopReadThreadsLocked();
    track->m_loaded = false;
    track->m_loading = false;
    releaseTrackAudio (*track);
    track->m_playbackRate = deviceRate;
    m_trackRate = deviceRate;
    requestSeek (0);
    startReadThreadLocked();
}

//==============================================================================
// State, editor and the operations nothing calls

juce::AudioProcessorEditor* CMirelFilePlayerAudioProcessor::createEditor()
{
    return new MLFilePlayerAudioProcessorEditor (this);
}

void CMirelFilePlayerAudioProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    getParamSetState (destination);
}

void CMirelFilePlayerAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    setParamSetState (data, sizeInBytes);
}

bool CMirelFilePlayerAudioProcessor::addFile (const juce::String& path)
{
    const CRankedLock::ScopedLockType lock (m_lock);
    // The read threads walk the track vector without a lock: it may move as it grows.
    stopReadThreadsLocked();
    const bool added = m_trackList.addTrack (path, nullptr, true);
    if (added)
    {
        getParam (kTotalTracks)->setValue (m_trackList.getNumTracks());
        publishAudioList (false);
    }
    startReadThreadLocked();
    return added;
}

bool CMirelFilePlayerAudioProcessor::saveTrackList()
{
    return m_trackList.save();
}

bool CMirelFilePlayerAudioProcessor::loadTrackList()
{
    if (getPlayState() == playStatePlay && hasTracks())
        getParam (kPlayState)->setValue (playStateStopping);
    waitForStop();
    const ListReplacement replacement (*this);
    stopReadThreadsLocked();
    m_trackList.clear();
    m_trackList.load();
    getParam (kTotalTracks)->setValue (m_trackList.getNumTracks());
    startReadThreadLocked();
    return true;
}

void CMirelFilePlayerAudioProcessor::clearTrackList()
{
    getParam (kCurrentFile)->setValue (-1);
    const ListReplacement replacement (*this);
    stopReadThreadsLocked();
    m_trackList.clear();
    startReadThreadLocked();
}

bool CMirelFilePlayerAudioProcessor::importITunes()
{
    if (getPlayState() == playStatePlay && hasTracks())
        getParam (kPlayState)->setValue (playStateStopping);
    waitForStop();
    // The library is asked with the player's lock released: its locks come before the player's.
    stopReadThreadsOutsideLock();
    auto* manager = CEngineServices::getPlaylistManager();
    return manager != nullptr && manager->importITunesLibrary();
}

bool CMirelFilePlayerAudioProcessor::scanTidal (int command)
{
    if (getPlayState() == playStatePlay && hasTracks())
        getParam (kPlayState)->setValue (playStateStopping);
    waitForStop();
    stopReadThreadsOutsideLock();
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->scanTidalCategory (command, -1, {});
    return true;
}

bool CMirelFilePlayerAudioProcessor::tidalSearch (const juce::String& text)
{
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->tidalSearch (text);
    return true;
}

bool CMirelFilePlayerAudioProcessor::stopAndClear()
{
    const ListReplacement replacement (*this);
    stopReadThreadsLocked();
    m_trackList.clear();
    return true;
}

float CMirelFilePlayerAudioProcessor::getLoadingProgress()
{
    const CRankedLock::ScopedLockType lock (m_lock);
    for (auto& track : m_trackList.m_tracks)
        if (track->m_loading)
            return track->m_percentLoaded.load();
    return 0.0f;
}
