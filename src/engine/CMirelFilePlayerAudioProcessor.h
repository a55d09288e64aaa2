#pragma once

#include "core/CMirelProcessor.h"
#include "core/CTrackList.h"
#include "engine/CAudioThreadPublisher.h"

#include <atomic>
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

    Threads: the audio thread renders (processBlock) under m_lock, taken with a try so that it
    never waits for the message thread; it writes parameters only through m_publisher. The
    "File Read" threads decode tracks and free released audio only under m_lock. The message
    thread runs the 100 ms timer (position, device-rate switch, shuffle preparation). A service
    thread publishes the audio thread's parameter writes and starts read threads it asks for. */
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
    /** The index that follows the current track under the repeat and shuffle modes; at the end of
        the list with "Repeat Mode" 0 stops playback and answers the track count. */
    int getNextTrackIndex();
    /** Makes "Current File" the playing track. Always true. */
    bool onSetFile();
    int chooseDeviceRate (CTrack* track);
    bool isDeviceRateSupported (int rate);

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
    float getLoadingProgress();

    //==============================================================================
    /** The owner of the audio callback (the graph component); null while standalone. */
    void setAudioDeviceHost (CAudioDeviceHost* host) { m_host = host; }
    CTrackList& getTrackList() { return m_trackList; }
    juce::CriticalSection& getLock() { return m_lock; }
    juce::CriticalSection& getDeviceLock() { return m_deviceLock; }
    CParamValue* getParam (int index) const { return m_paramSet != nullptr ? m_paramSet->getParam (index) : nullptr; }
    int getIntParam (int index) const;

    /** "Play State" and "Current File" as the audio thread sees them, its unpublished writes
        included. */
    int getPlayState() const;
    int getCurrentTrackIndex() const;
    juce::int64 getPosition() const { return m_position.load(); }
    int getTrackRate() const { return m_trackRate.load(); }
    int getNextShuffleIndex() const { return m_nextShuffleIndex.load(); }
    int getNumReadThreads() const { return m_numReadThreads.load(); }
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

    /** Audio has been rendered within the last quarter second. */
    bool isAudioRunning() const;

private:
    friend class CAudioFileReadThread;

    void silence (juce::AudioBuffer<float>& buffer, int start, int num) const;
    void render (juce::AudioBuffer<float>& buffer, int state);
    int nextIndexAtEnd (int current, int repeat, bool shuffle, int count);
    int drawShuffleIndex (int exclude, juce::uint32& rng) const;
    void publishSelection (int index);
    void publishPlayState (int value, int expected);
    juce::int64 trackLengthSamples (const CTrack* track, int rate) const;
    void waitForStop();
    void modeChanged (int id);
    void learnDeviceRates (double sampleRate, int blockSize);
    void followDeviceRate();
    void prepareShuffle();
    /** The device did not take the track's rate: reload the track at the device's rate, or skip it
        when its samples cannot be converted (DSD packed into PCM). */
    void giveUpTrackRate (int index, int deviceRate);
    /** Frees the audio of a track; the caller holds m_lock. */
    void releaseTrackAudio (CTrack& track);
    void serviceTick();

    class ServiceThread;

    std::vector<CAudioFileReadThread*> m_readThreads;
    juce::CriticalSection m_lock;
    CTrackList m_trackList;
    juce::Array<double> m_deviceRates;
    mutable juce::CriticalSection m_deviceRatesLock;
    std::vector<juce::uint8> m_playedMarks; // guarded by m_lock
    std::atomic<int> m_nextShuffleIndex{ -1 };
    juce::CriticalSection m_deviceLock;
    std::atomic<double> m_deviceRate{ 44100.0 };
    std::atomic<juce::int64> m_startPosition{ 0 };
    std::atomic<juce::int64> m_position{ 0 };
    std::atomic<int> m_trackRate{ 0 };
    std::atomic<int> m_maxDeviceRate{ 96000 };
    int m_silentBlocks = 0;
    std::atomic<bool> m_dsdOverPcm{ false };

    // Audio-thread bookkeeping.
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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CMirelFilePlayerAudioProcessor)
};
