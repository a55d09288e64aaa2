#include "engine/CAudioFileReadThread.h"

#include "core/DebugTrace.h"
#include "core/LockRanks.h"
#include "engine/CEngineServices.h"
#include "engine/CLockTrace.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace
{
/** The pause before a track whose load failed is tried again. */
constexpr int kRetryWaitMs = 200;
/** Loads of one track that may fail in a row before it is given up. */
constexpr int kMaxLoadFailures = 3;
/** How often a held thread looks whether it has been released. */
constexpr int kHeldPollMs = 1;

/** Every running read thread, so that a player can wake its own. */
struct Readers
{
    CRankedLock lock{ LockRank::kPlayerReaders, "CAudioFileReadThread readers" };
    std::vector<CAudioFileReadThread*> threads;
};

Readers& readers()
{
    static Readers r;
    return r;
}

/** Lists the thread for wakeReadersOf while its run() lasts. */
class ReaderRegistration
{
public:
    explicit ReaderRegistration (CAudioFileReadThread* thread) : m_thread (thread)
    {
        const CRankedLock::ScopedLockType lock (readers().lock);
        readers().threads.push_back (thread);
    }
    ~ReaderRegistration()
    {
        auto& r = readers();
        const CRankedLock::ScopedLockType lock (r.lock);
        r.threads.erase (std::remove (r.threads.begin(), r.threads.end(), m_thread), r.threads.end());
    }
    ReaderRegistration (const ReaderRegistration&) = delete;
    ReaderRegistration& operator= (const ReaderRegistration&) = delete;

private:
    CAudioFileReadThread* m_thread;
};
} // namespace

void CAudioFileReadThread::wakeReadersOf (const CMirelFilePlayerAudioProcessor* player)
{
    auto& r = readers();
    const CRankedLock::ScopedLockType lock (r.lock);
    for (auto* thread : r.threads)
        if (thread->m_player == player)
        {
            thread->m_lookAgain = true;
            thread->notify();
        }
}

int CAudioFileReadThread::sleepingReadersOf (const CMirelFilePlayerAudioProcessor* player)
{
    auto& r = readers();
    const CRankedLock::ScopedLockType lock (r.lock);
    int asleep = 0;
    for (auto* thread : r.threads)
        asleep += thread->m_player == player && thread->m_asleep ? 1 : 0;
    return asleep;
}

void CAudioFileReadThread::waitAsleep (int ms)
{
    m_asleep = true;
    wait (ms);
    m_asleep = false;
}

void CAudioFileReadCallback::audioFileCallback (juce::int32 status)
{
    debugTrace ("AudioFile Callback: %d", (int) status);
    if (m_track == nullptr)
        return;
    if (status == CMirelAudioFile::kStatusLoaded)
        m_track->m_loaded = true;
    else if (status == CMirelAudioFile::kStatusFailed)
    {
        m_track->m_loaded = false;
        m_track->m_playable = false;
    }
}

CAudioFileReadThread::CAudioFileReadThread (const juce::String& name, CMirelFilePlayerAudioProcessor* player,
                                            CTrackList* list, bool held)
    : juce::Thread (name), m_player (player), m_trackList (list), m_held (held)
{
}

void CAudioFileReadThread::release()
{
    // No wake-up here: the caller holds the player's lock, and waking a thread can hand it the
    // processor at once, leaving the lock held for milliseconds. The thread sees the flag within
    // its next poll.
    m_held = false;
}

CAudioFileReadThread::~CAudioFileReadThread()
{
    stopThread (10000);
}

CAudioFileReadThread::ScopedPlayerLock::ScopedPlayerLock (CAudioFileReadThread& thread)
    : m_lock (thread.m_player->getLock())
{
    // Tries, so that the thread still ends when asked by a thread that holds the lock while it
    // waits for this one to stop.
    while (! (m_locked = m_lock.tryEnter()))
    {
        if (thread.threadShouldExit())
            return;
        thread.wait (1);
    }
    CLockTrace::mark ("read thread", CLockTrace::Kind::taken);
}

CAudioFileReadThread::ScopedPlayerLock::~ScopedPlayerLock()
{
    if (m_locked)
    {
        CLockTrace::mark ("read thread", CLockTrace::Kind::leaving);
        m_lock.exit();
    }
}

void CAudioFileReadThread::releaseOutside (int first, int next, bool shuffle)
{
    // The window is taken again under the lock: the audio thread may have moved on since. The
    // prepared shuffle index is read before the current one: the audio thread publishes the
    // track it moves to before it clears the prepared index, so one of the two names it.
    const ScopedPlayerLock lock (*this);
    // A thread asked to end may outlive the list it looked at (its tracks are held by the pass):
    // it no longer decides what the player keeps.
    if (! lock.isLocked() || threadShouldExit())
        return;
    const int prepared = shuffle ? m_player->getNextShuffleIndex() : -1;
    const int current = m_player->getCurrentTrackIndex();
    const int count = m_trackList->getNumTracks();
    for (int i = 0; i < count; ++i)
    {
        if (i == first || i == next || i == current || i == prepared)
            continue;
        auto* track = m_trackList->getTrack (i);
        if (track != nullptr && (track->m_sampleBuffer.load() != nullptr || track->m_loaded.load()) &&
            ! track->m_loading)
            m_player->releaseTrackAudio (*track);
    }
}

juce::int64 CAudioFileReadThread::heldBytes (const std::vector<CTrackPtr>& tracks)
{
    juce::int64 total = 0;
    for (auto& track : tracks)
        if (auto* buffer = track->m_sampleBuffer.load())
            total += (juce::int64) buffer->getNumChannels() * buffer->getNumSamples() * 4;
    return total;
}

void CAudioFileReadThread::run()
{
    // Listed before the first look at the list: a change after that look wakes the next wait.
    const ReaderRegistration registration (this);
    if (m_held)
    {
        m_asleep = true;
        while (m_held && ! threadShouldExit())
            wait (kHeldPollMs);
        m_asleep = false;
    }
    if (m_trackList == nullptr || m_player == nullptr || threadShouldExit())
        return;
    const bool shuffle = m_player->getIntParam (CMirelFilePlayerAudioProcessor::kShuffleMode) != 0;

    while (! threadShouldExit())
    {
        m_lookAgain = false; // a wake from here on makes another pass
        // The pass works on the tracks as they stand under the player's lock, held by the pass:
        // another thread may trade the list's tracks once it has told this one to end, while
        // this one is still in the middle of a file, and the track it reads must outlive that.
        std::vector<CTrackPtr> tracks;
        {
            const ScopedPlayerLock lock (*this);
            if (! lock.isLocked())
                break; // asked to end
            tracks = m_trackList->m_tracks;
        }
        const int count = (int) tracks.size();
        const int prepared = m_player->getNextShuffleIndex();
        const int c = m_player->getCurrentTrackIndex();
        const int first = (c >= 0 && c < count) ? c : 0;
        // The track that will follow: the prepared one in shuffle mode, else the next one (the
        // first again when the list repeats).
        int next = -1;
        if (shuffle)
            next = prepared;
        else if (first + 1 < count)
            next = first + 1;
        else if (m_player->getIntParam (CMirelFilePlayerAudioProcessor::kRepeatMode) % 2 == 1 && count > 1)
            next = 0;

        releaseOutside (first, next, shuffle);

        CTrack* toLoad = nullptr;
        bool isCurrent = false;
        for (int i : { first, next })
        {
            if (i < 0 || i >= count)
                continue;
            auto* track = tracks[(size_t) i].get();
            if (track != nullptr && ! track->m_loaded && ! track->m_loading && track->m_available)
            {
                toLoad = track;
                isCurrent = (i == first);
                break;
            }
        }
        if (toLoad == nullptr)
        {
            // Asleep until the player moves on (wakeReadersOf) or the thread is stopped. A wake or
            // a stop during the pass may have had its notification taken by a wait for the lock:
            // the flags are looked at first (both are set before the notification).
            if (! m_lookAgain && ! threadShouldExit())
                waitAsleep (-1);
            continue;
        }
        // A track that failed (no source, no room, unreadable) is tried again after a pause,
        // not in a busy loop.
        if (! load (*toLoad, isCurrent, tracks))
            waitAsleep (kRetryWaitMs);
    }
    // A thread that ended late (its player stopped waiting for it) may have held a track another
    // thread skipped as being loaded: that one looks again.
    wakeReadersOf (m_player);
}

bool CAudioFileReadThread::load (CTrack& track, bool isCurrent, const std::vector<CTrackPtr>& tracks)
{
    track.m_loading = true;
    track.m_loaded = false;

    // Only tracks of the streaming catalogue have their address resolved; a local file is read
    // from its path.
    if (track.m_availableForStreaming && track.TidalId.isNotEmpty() && ! track.isStreamUrlFresh())
        if (auto* resolver = CEngineServices::getStreamUrlResolver())
            resolver->resolveStreamUrl (track, this);

    juce::String source = track.TempStreamUrl;
    if (source.isEmpty() && track.m_availableForStreaming)
        source = track.File;
    if (source.isEmpty() || threadShouldExit())
    {
        track.m_loading = false;
        return false;
    }
    if (source == track.File && juce::File::isAbsolutePath (source) && ! juce::File (source).existsAsFile())
    {
        // A local file that is gone (deleted or moved since it was filed) never reads: the track
        // is passed over, and the user told, rather than tried again for ever.
        track.m_loading = false;
        m_player->noteMissingFile (track);
        return true;
    }

    if (heldBytes (tracks) > CMirelFilePlayerAudioProcessor::getMemoryBudget())
    {
        if (! isCurrent)
        {
            track.m_loading = false;
            return false;
        }
        // The current track always gets its place: everything but it goes first.
        const ScopedPlayerLock lock (*this);
        if (lock.isLocked() && ! threadShouldExit())
            for (int i = 0; i < m_trackList->getNumTracks(); ++i)
                if (auto* other = m_trackList->getTrack (i); other != &track && i != m_player->getCurrentTrackIndex())
                    m_player->releaseTrackAudio (*other);
    }

    debugTrace ("open = %s", track.getTitle().toRawUTF8());
    auto loader = std::make_unique<CMirelAudioFile> (source, track.getTitle(), this);
    int dsdMode = m_player->getIntParam (CMirelFilePlayerAudioProcessor::kDsdOverPcm) != 0 ? 1 : 0;
    double dsdGain = 0.0;
    if (auto* gain = m_player->getParam (CMirelFilePlayerAudioProcessor::kDsdGain))
        dsdGain = (double) gain->getValue();
    const int maxRate = m_player->getIntParam (CMirelFilePlayerAudioProcessor::kMaxDeviceRate);
    int targetRate = track.getSampleRate (false);
    m_lastCallback = new CAudioFileReadCallback (&track);
    bool opened = loader->openFile (false, targetRate, dsdMode, maxRate, dsdGain, m_lastCallback);
    if (opened)
        if (const int dsdRate = loader->getDsdSampleRate(); dsdRate > 0)
        {
            // Only now is the file's DSD rate known: the player settles the device rate and the
            // form the reader presents by one rule, so DoP is never asked for at another rate.
            const int askedMode = dsdMode;
            m_player->settleDsdTrack (track, dsdRate, dsdMode);
            targetRate = track.getSampleRate (false);
            if (dsdMode != askedMode)
            {
                loader = std::make_unique<CMirelAudioFile> (source, track.getTitle(), this);
                m_lastCallback = new CAudioFileReadCallback (&track);
                opened = loader->openFile (false, targetRate, dsdMode, maxRate, dsdGain, m_lastCallback);
            }
            else
            {
                loader->m_targetSampleRate = targetRate;
            }
        }
    if (opened && loader->m_sampleRate > 0 && loader->bytesToHold() > CMirelAudioFile::getMemoryCap())
    {
        // It would never fit, however often it is tried: the user is told at once, and why.
        track.m_loading = false;
        track.m_loaded = false;
        const int playRate = targetRate > 0 ? targetRate : loader->m_sampleRate;
        m_player->noteTrackTooLong (
            track, CMirelFilePlayerAudioProcessor::tooLongNotice (loader->m_numSamples, loader->m_sampleRate, playRate,
                                                                  loader->m_numChannels, loader->bytesToHold(),
                                                                  CMirelAudioFile::getMemoryCap()));
        return true;
    }
    if (! opened)
    {
        debugTrace ("open failed: %s", loader->getLastError().toRawUTF8());
        track.m_loading = false;
        track.m_loaded = false;
        if (! threadShouldExit())
            noteFailure (track, loader->getLastError());
        return false;
    }
    // The track's facts change only once its old audio, if any, is out of the audio thread's reach.

    juce::AudioSampleBuffer* buffer = nullptr;
    track.m_percentLoaded = 0.0f;
    loader->m_progress = &track.m_percentLoaded;
    loader->readFile (&buffer);
    std::unique_ptr<juce::AudioSampleBuffer> decoded (buffer);
    if (! loader->m_readComplete || decoded == nullptr || threadShouldExit())
    {
        // Nothing half read is kept, and the track is not taken for loaded: it is tried again.
        track.m_loading = false;
        track.m_loaded = false;
        if (! threadShouldExit())
            noteFailure (track, loader->getLastError());
        return false;
    }
    // The track's facts change under the player's lock: request threads copy the player's tracks
    // under it. Held only while the buffers trade (a block's end at most).
    const ScopedPlayerLock lock (*this);
    if (! lock.isLocked())
    {
        track.m_loading = false;
        return false;
    }
    m_player->installTrackAudio (track, std::move (decoded),
                                 [&loader] (CTrack& described)
                                 {
                                     described.setSampleRate (loader->m_sampleRate);
                                     described.m_numChannels = loader->m_numChannels;
                                     if (loader->m_sampleRate > 0)
                                         described.EndPosition =
                                             (double) loader->m_numSamples / (double) loader->m_sampleRate;
                                 });
    debugTrace ("re-open readFile = %d", (int) loader->m_sampleRate);
    m_failures.erase (&track);
    return true;
}

void CAudioFileReadThread::noteFailure (CTrack& track, const juce::String& reason)
{
    if (++m_failures[&track] < kMaxLoadFailures)
        return;
    debugTrace ("File Read: %s failed %d times (%s) - skipped", track.getTitle().toRawUTF8(), kMaxLoadFailures,
                reason.toRawUTF8());
    m_player->noteUnplayableTrack (track, "File cannot be played");
    m_failures.erase (&track);
}
