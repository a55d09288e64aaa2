#pragma once

#include "core/CMirelProcessor.h"
#include "core/CRankedLock.h"
#include "core/CTrackList.h"
#include "core/LockRanks.h"
#include "engine/CAudioThreadPublisher.h"
#include "engine/CPlayedBlockLog.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class CAudioFileReadThread;
class CAudioDeviceHost;

/** The values of the file player's "Play State" parameter. */
enum PlayState
{
    playStateStop = 0,
    playStateStopping = 1,
    playStatePlay = 2,
    playStatePause = 3,
    playStatePausing = 4,
    playStatePrevious = 5,
    playStateNext = 6
};

/** The playback engine: plays a list of tracks held in memory, one after the other without gaps,
    with repeat, shuffle, short fades and a device rate that follows each track. Driven through its
    parameter set; setTrackList is the one direct call.

    Threads: the audio thread renders (processBlock) and never waits for another thread. It reads
    the list through one atomic pointer to an immutable view of it (the tracks, held alive, and the
    shuffle marks), owns the play position, and writes parameters only through m_publisher. Every
    other thread (message thread, timer, "File Read" threads, a request thread of the remote
    bridge) changes the list under m_lock, a lock the audio thread never takes; it ranks after the
    library's locks (core/LockRanks.h), so a thread holding it asks nothing of the library: it
    copies what it needs, lets go, then asks. Nothing the audio thread may be reading is freed
    until it has left the block that could read it (the audio thread counts its blocks;
    waitForAudioBlockEnd). A new list is withheld from the audio thread
    while it is put in place: a block that finds none while playing is silent and counted
    (getBusyBlocks). A service thread publishes the audio thread's parameter writes and starts the
    read threads it asks for. */
class CMirelFilePlayerAudioProcessor : public CMirelProcessor, public juce::Timer, public juce::ChangeListener
{
public:
    enum Param
    {
        kMute = 0,
        kPlayState = 1,
        kSamplePosition = 2,
        kStartSamplePosition = 3,
        kTrackLength = 4,
        kCurrentFile = 5,
        kPercentLoaded = 6,
        kTotalTracks = 7,
        kRepeatMode = 8,
        kShuffleMode = 9,
        kMaxDeviceRate = 10,
        kUpSample = 11,
        kDsdOverPcm = 12,
        kDsdFilter = 13,
        kDsdGain = 14,
        kBypassMode = 15
    };
    /** The track list's notification values. */
    enum ListParam
    {
        kSelectedTrack = 0,
        kPlayingTrack = 1,
        kSelectedFromProcessBlock = 2,
        kSelectedPlayNow = 3
    };

    CMirelFilePlayerAudioProcessor();
    ~CMirelFilePlayerAudioProcessor() override;

    void initialise();
    CMirelError createParameters() override;
    void parameterChanged (int id, juce::Value& value) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Hands the player a list (deep copy, or with shareOnly the same track objects); null clears
        it. Returns the copy's success. */
    bool setTrackList (CTrackList* list, bool shareOnly);
    /** Hands the player a deep copy made beforehand (makePlayerCopy), outside the player's lock:
        the lock is then held only while the lists trade tracks. Null clears the list. */
    bool setTrackList (std::unique_ptr<CTrackList> prebuilt);
    /** The deep copy the player keeps of a list (its first tracks, up to the player's limit). */
    static std::unique_ptr<CTrackList> makePlayerCopy (const CTrackList& list);
    /** The index that follows the current track under the repeat and shuffle modes; at the end of
        the list with "Repeat Mode" 0 stops playback and answers the track count. */
    int getNextTrackIndex();
    /** Next as the user asks for it (a Next button, key or remote): the track getNextTrackIndex
        gives is played now, so the last track of the list goes on to the first in repeat-all and
        to a drawn one in shuffle. At the end of the list without repeat playback stops (as
        getNextTrackIndex does) and false is answered; false too when there is no current track. */
    bool skipToNextTrack();
    /** Makes "Current File" the playing track. Always true. */
    bool onSetFile();
    int chooseDeviceRate (CTrack* track);
    bool isDeviceRateSupported (int rate);
    /** The device rate for a DSD file of that DSD rate, by the reader's own rule
        (DsdAudioFormat::presentedRate): the DoP rate when the file goes out as DoP, so the device
        runs at exactly the rate the reader presents; otherwise the rate converted DSD plays at,
        and dsdMode becomes 0 (read as PCM). */
    int chooseDsdDeviceRate (int dsdSampleRate, int& dsdMode);
    /** The read thread opened a DSD file: its DSD rate is remembered and the track's playback
        rate and the mode to read it in (dsdMode, 0 for PCM) are settled by chooseDsdDeviceRate,
        or by a rate the device refused before. */
    void settleDsdTrack (CTrack& track, int dsdSampleRate, int& dsdMode);

    bool startReadThread();
    bool stopReadThreads();

    // juce::AudioProcessor
    const juce::String getName() const override { return "Mirel File Player"; }
    void prepareToPlay (double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destination) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    const juce::String getInputChannelName (int channelIndex) const override { return juce::String (channelIndex + 1); }
    const juce::String getOutputChannelName (int channelIndex) const override
    {
        return juce::String (channelIndex + 1);
    }
    bool isInputChannelStereoPair (int) const override { return true; }
    bool isOutputChannelStereoPair (int) const override { return true; }

    void timerCallback() override;

    // Operations nothing in the program calls.
    bool addFile (const juce::String& path);
    bool saveTrackList();
    /** Stops playing, then reads the list from the track list file (CTrackList::load). */
    bool loadTrackList();
    void clearTrackList();
    bool stopAndClear();
    /** Stops playing and the read threads, then runs the library's iTunes import with the
        player's lock released; its result (false without a library). */
    bool importITunes();
    /** Stops playing and the read threads, then has the library load the streaming catalogue
        category of the command from the start (the player's lock released). */
    bool scanTidal (int command);
    /** Has the library search the streaming catalogue for the text. */
    bool tidalSearch (const juce::String& text);
    float getLoadingProgress();

    //==============================================================================
    /** The owner of the audio callback (the graph component); null while standalone. */
    void setAudioDeviceHost (CAudioDeviceHost* host) { m_host = host; }
    CTrackList& getTrackList() { return m_trackList; }
    /** The list's lock for every thread but the audio thread, which never takes it. */
    CRankedLock& getLock() { return m_lock; }
    /** The audio device lock (getAudioDeviceLock in engine/CDeviceManager.h), under which the
        player re-opens the device at a track's rate. */
    CRankedLock& getDeviceLock();
    CParamValue* getParam (int index) const { return m_paramSet != nullptr ? m_paramSet->getParam (index) : nullptr; }
    int getIntParam (int index) const;

    /** "Play State" and "Current File" as the audio thread sees them, its unpublished writes
        included (the parameters themselves are written one after another a few milliseconds later:
        between two of those writes they tell of two tracks at once). A track's length is best read
        from the track itself: the audio thread writes it after the index. */
    int getPlayState() const;
    int getCurrentTrackIndex() const;
    /** The play position, or the seek the audio thread has not taken up yet. */
    juce::int64 getPosition() const;
    /** The play state, track and position the listener hears now: those of the sample the device
        outputs, its output latency behind what the player has rendered. While no audio runs, or
        before the output has reached anything rendered for the list in place, the player's own. */
    CPlayedBlockLog::Heard getHeardState() const;
    /** The device's output latency in samples (the graph's device sets it when it starts). */
    void setOutputLatency (int samples) { m_outputLatency = juce::jmax (0, samples); }
    int getOutputLatency() const { return m_outputLatency.load(); }
    int getTrackRate() const { return m_trackRate.load(); }
    int getNextShuffleIndex() const { return m_nextShuffleIndex.load(); }
    int getNumReadThreads() const { return m_numReadThreads.load(); }
    /** The audio thread asked for a read thread (silent blocks without one) that the service
        thread has not started yet: it starts one once it holds the player's lock. */
    bool isAskingForReadThread() const { return m_wantReadThread.load(); }
    /** The list holds at least one track. */
    bool hasTracks() const;
    /** The track has its whole audio in memory and may be played. */
    bool isTrackReady (int index) const;
    /** The rates the output device offers, as the player last learnt them. */
    void setDeviceRates (const juce::Array<double>& rates);
    juce::Array<double> getDeviceRates() const;
    int getMaxDeviceRate() const { return m_maxDeviceRate.load(); }

    /** The audio a whole list may hold in memory, counted as 32-bit samples; 1 GiB by default. */
    static void setMemoryBudget (juce::int64 bytes);
    static juce::int64 getMemoryBudget();
    /** The device-rate switch's allowance: 4 attempts, then 40 after a give-up. */
    static int getRateSwitchTries();
    static bool getRateSwitchSkip();
    static void resetRateSwitchState();

    /** A track whose file is gone: it is marked unavailable, so playback passes over it to the next
        track, and the user is told (getNotice). */
    void noteMissingFile (CTrack& track);
    /** A track that cannot be played (its file gone or unreadable): as noteMissingFile, with why
        ("File not found", "File cannot be played") before the track's name in the notice. The
        library marks its tracks of that file unavailable as well. */
    void noteUnplayableTrack (CTrack& track, const juce::String& why);
    /** A track too long to hold whole in memory at the rate it is to play at: passed over and
        the user told why and what would play (tooLongNotice); its file stays available in the
        library (another rate may fit it). */
    void noteTrackTooLong (CTrack& track, const juce::String& details);
    /** The words that say a track is too long: its length and the rate it was to play at, what it
        needs, the bound, and the longest track that fits at that rate. */
    static juce::String tooLongNotice (juce::int64 frames, int fileRate, int playRate, int channels,
                                       juce::int64 bytesNeeded, juce::int64 bound);
    /** The current track while it is being read into memory: its title and how much of it is read
        (0..100). False when it is not being read (or there is none). */
    bool getCurrentTrackLoading (juce::String& title, float& percent) const;
    /** The notice and the library's mark of noteUnplayableTrack, for a track no longer at hand. */
    void noteUnplayableFile (const juce::String& title, const juce::String& file, const juce::String& why);
    /** Files the library removed from the disk (to the trash): the player's tracks of them are
        passed over from now on, and a list whose current track is one of them, not playing, is
        let go (nothing is left current to "play" again). Call with no lock held. */
    void forgetRemovedFiles (const juce::StringArray& files);
    /** What the user is to be told about playback, for kNoticeMs after it happened, and for
        kNoticeMs after playback first passed over the track (a file found gone ahead). Each file
        that cannot be played is told once: passing over its track again, or a new list that holds
        it, does not bring the notice back. Empty else. */
    juce::String getNotice() const;
    static constexpr juce::uint32 kNoticeMs = 10000;

    /** Audio has been rendered within the last quarter second. */
    bool isAudioRunning() const;
    /** After "stopping" was asked: waits until the audio thread has rendered the fade to silence,
        or stops at once while no audio is rendered (no device, a device between two rates, audio
        detached), which would never render it. Any thread but the audio thread. */
    void waitForStop();
    /** Blocks rendered silent while playing because the list was withheld by another thread. */
    juce::int64 getBusyBlocks() const { return m_busyBlocks.load(); }

    /** Gives a track its decoded audio: the previous buffer is freed once the audio thread cannot
        be reading it, describe (may be empty) sets the track's facts while it holds no audio, then
        the buffer is published and the track marked loaded and playable. Any thread but the audio
        thread. */
    void installTrackAudio (CTrack& track, std::unique_ptr<juce::AudioSampleBuffer> audio,
                            const std::function<void (CTrack&)>& describe = {});
    /** Frees the audio of a track once the audio thread cannot be reading it; the track is not
        playable until loaded again. Any thread but the audio thread. */
    void releaseTrackAudio (CTrack& track);
    /** Returns once the audio thread is outside the block it is rendering now, if any, so that
        nothing it loaded before the call is still in use. Never call it on the audio thread. */
    void waitForAudioBlockEnd() const;

private:
    struct AudioTrackList;

public:
    /** While one lives, the audio thread sees no list (its blocks are silent and counted busy
        while playing); on destruction the player's list, as it then stands, is handed to the
        audio thread. For changes that replace the tracks under a playing list. Takes m_lock. */
    class ListReplacement
    {
    public:
        explicit ListReplacement (CMirelFilePlayerAudioProcessor& player, bool keepShuffleMarks = false);
        ~ListReplacement();

    private:
        friend class CMirelFilePlayerAudioProcessor;
        /** The view that will be published, built from the player's list as it stands now. */
        AudioTrackList& view();

        CMirelFilePlayerAudioProcessor& m_player;
        const CRankedLock::ScopedLockType m_scopedLock;
        bool m_keepMarks;
        std::unique_ptr<AudioTrackList> m_old, m_new;
        JUCE_DECLARE_NON_COPYABLE (ListReplacement)
    };

private:
    friend class CAudioFileReadThread;

    /** The list as the audio thread sees it: built by another thread under m_lock, never changed
        afterwards except for the shuffle marks (atomics, claimed by whichever thread draws), and
        freed only once the audio thread has left every block that could have read it. */
    struct AudioTrackList
    {
        AudioTrackList (const std::vector<CTrackPtr>& source, const AudioTrackList* keepMarksOf);
        CTrack* get (int index) const { return index >= 0 && index < count ? tracks[(size_t) index].get() : nullptr; }
        void clearMarks();

        std::vector<CTrackPtr> tracks;
        std::unique_ptr<std::atomic<juce::uint8>[]> playedMarks;
        int count = 0;
    };

    /** Makes prebuilt's fields, values and tracks the player's (null: the player's own list stays)
        and starts its selected track; takes m_lock only around the trade. */
    bool swapInTrackList (CTrackList* prebuilt);
    /** Takes the read threads out of the list under m_lock and waits for their end without it. */
    void stopReadThreadsOutsideLock();
    /** startReadThread and stopReadThreads; the caller holds m_lock. */
    bool startReadThreadLocked();
    /** onSetFile with a held read thread started before the lock: when the track needs reading,
        it is registered and released under the lock instead of a thread started there; else it
        is stopped after the lock. */
    bool onSetFile (std::unique_ptr<CAudioFileReadThread> prepared);
    bool stopReadThreadsLocked();

    /** Marks the audio thread's block, odd while it renders one. */
    struct AudioBlockScope
    {
        explicit AudioBlockScope (std::atomic<juce::uint32>& epoch) : m_epoch (epoch) { m_epoch.fetch_add (1); }
        ~AudioBlockScope() { m_epoch.fetch_add (1); }
        std::atomic<juce::uint32>& m_epoch;
    };

    void silence (juce::AudioBuffer<float>& buffer, int start, int num) const;
    /** Renders the block; block receives where it started and any track change in it. */
    void render (juce::AudioBuffer<float>& buffer, int state, AudioTrackList& list, CPlayedBlockLog::Block& block);
    int nextIndexAtEnd (int current, int repeat, bool shuffle, AudioTrackList& list, int& preparedTaken);
    /** An index not played since the marks were last cleared, other than exclude, claimed (marked)
        for the caller; -1 when none is left. */
    int drawShuffleIndex (AudioTrackList& list, int exclude, juce::uint32& rng) const;
    void publishSelection (int index);
    void publishPlayState (int value, int expected);
    juce::int64 trackLengthSamples (const CTrack* track, int rate) const;
    void modeChanged (int id);
    void learnDeviceRates (double sampleRate, int blockSize);
    void followDeviceRate();
    /** Takes up the "Shuffle Mode" parameter (the caller holds m_lock) and answers it. Turned on,
        it begins a pass where the listener is: each other track of the list once, the one playing
        not again, nothing prepared yet. */
    bool followShuffleMode();
    void prepareShuffle();
    /** The device did not take the track's rate: reload the track at the device's rate, or skip it
        when its samples cannot be converted (DSD packed into PCM). */
    void giveUpTrackRate (int index, int deviceRate);
    /** The rate the device runs DSD converted to PCM at, by its highest rate; 0 below 96000. */
    int convertedDsdRate() const;
    /** The one rate of a device that offers only one, else 0. */
    int fixedDeviceRate() const;
    /** The device rate for a PCM track of rate e. */
    int choosePcmDeviceRate (int e);
    void serviceTick();
    /** Runs the timer while a track plays and until the output has played out what was rendered
        before a stop, pause or seek (the last tick publishes the final position), and holds the
        device's per-block pace while a track plays. Message thread. */
    void followPlayState();
    /** True when the player rests and the output, as heard, plays what it renders at rest: no
        block of a track, and the position the player rests at. */
    bool isAtRest (const CPlayedBlockLog::Heard& heard) const;
    /** Publishes the position the listener hears, follows the device's rate and prepares the next
        shuffled track; true when that position is final (the output is at rest). */
    bool publishHeardPosition();
    /** Asks the audio thread to play on from position, with the start-of-track ramp. */
    void requestSeek (juce::int64 position);
    /** The audio thread's list, or null while withheld. The caller holds m_lock. */
    AudioTrackList* getAudioList() const { return m_audioList.load(); }
    /** Hands the audio thread a view of m_trackList as it stands; the previous view is freed once
        the audio thread is done with it. The caller holds m_lock. */
    void publishAudioList (bool keepShuffleMarks);
    /** Frees a view the audio thread may have loaded before it was replaced. */
    void retireAudioList (AudioTrackList* old);
    /** Takes the buffer away from the track and frees it once the audio thread cannot be reading it. */
    void retireTrackBuffer (CTrack& track);

    class ServiceThread;

    std::vector<CAudioFileReadThread*> m_readThreads;
    /** Read threads asked to end that had not ended when stopReadThreadsLocked stopped waiting;
        deleted once they have (under m_lock). */
    std::vector<CAudioFileReadThread*> m_endingReadThreads;
    void reapEndedReadThreads();
    mutable CRankedLock m_lock{ LockRank::kPlayerList, "CMirelFilePlayerAudioProcessor::m_lock" };
    CTrackList m_trackList;
    juce::Array<double> m_deviceRates;
    mutable CRankedLock m_deviceRatesLock{ LockRank::kPlayerDeviceRates,
                                           "CMirelFilePlayerAudioProcessor::m_deviceRatesLock" };
    /** DSD rates of the files read so far, and the rates DSD files were converted to after the
        device refused their DoP rate, by file (under m_deviceRatesLock). */
    std::map<juce::String, int> m_dsdRates;
    std::map<juce::String, int> m_dsdGivenUp;
    std::atomic<int> m_nextShuffleIndex{ -1 };
    /** The shuffle mode as followShuffleMode last took it up: what the audio thread plays by, so
        that it never draws from the marks of an earlier pass, or of none (tracks played in order
        are not marked). */
    std::atomic<bool> m_shuffling{ false };
    std::atomic<double> m_deviceRate{ 44100.0 };
    std::atomic<juce::int64> m_startPosition{ 0 };
    std::atomic<juce::int64> m_position{ 0 };
    std::atomic<int> m_trackRate{ 0 };
    std::atomic<int> m_maxDeviceRate{ 96000 };
    int m_silentBlocks = 0;           // the audio thread's
    int m_positionIndex = -1;         // the audio thread's: the track m_position belongs to
    mutable std::mutex m_noticeMutex; // a leaf: guards the four below
    juce::String m_notice;
    juce::uint32 m_noticeMs = 0;
    mutable juce::uint32 m_noticeMetMs = 0; // when playback first passed over it (0: not yet)
    std::set<juce::String> m_toldFiles;     // the files whose notice was given
    /** When the audio thread last passed over a track that cannot be played (0: never). */
    std::atomic<juce::uint32> m_passedOverMs{ 0 };
    std::atomic<bool> m_dsdOverPcm{ false };

    // Audio-thread bookkeeping.
    std::atomic<AudioTrackList*> m_audioList{ nullptr }; // owned; replaced under m_lock
    std::atomic<juce::uint32> m_audioEpoch{ 0 };
    std::atomic<juce::uint32> m_listGeneration{ 0 }; // counts the views handed to the audio thread
    CPlayedBlockLog m_blockLog;
    std::atomic<int> m_outputLatency{ 0 };
    std::atomic<juce::int64> m_pendingSeek{ -1 };
    std::atomic<juce::int64> m_busyBlocks{ 0 };
    std::atomic<double> m_renderRate{ 0.0 }; // the rate the graph runs at (0 until prepared)
    std::atomic<bool> m_prepared{ false };
    std::atomic<juce::uint32> m_lastBlockMs{ 0 };
    std::atomic<bool> m_fadeInArmed{ true };
    std::atomic<bool> m_wantReadThread{ false };
    std::atomic<int> m_numReadThreads{ 0 };
    juce::uint32 m_audioRng = 0x9e3779b9u;
    juce::uint32 m_messageRng = 0x85ebca6bu;

    CAudioDeviceHost* m_host = nullptr;
    CAudioThreadPublisher m_publisher;
    int m_slotFromProcessBlock = -1, m_slotSelected = -1, m_slotPlaying = -1, m_slotPlayNow = -1;
    int m_slotCurrentFile = -1, m_slotTrackLength = -1, m_slotStartPosition = -1, m_slotPlayState = -1;
    std::unique_ptr<ServiceThread> m_service;
    bool m_holdingSound = false; // the message thread's: a VirtualAudioDeviceType::beginSound is open

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CMirelFilePlayerAudioProcessor)
};
