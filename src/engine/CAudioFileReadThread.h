#pragma once

#include "media/CMirelAudioFile.h"

class CMirelFilePlayerAudioProcessor;
class CTrack;
class CTrackList;

/** The loader's status receiver for one track. The loader owns and deletes it. */
class CAudioFileReadCallback : public CMirelAudioFile::MirelAudioCallback
{
public:
    explicit CAudioFileReadCallback (CTrack* track) : m_track (track) {}
    /** 3 marks the track loaded; -1 clears loaded and playable; others change nothing. */
    void audioFileCallback (juce::int32 status) override;

    CTrack* m_track = nullptr;
};

/** The file player's "File Read" thread: keeps the current track, and the one that will follow
    it, decoded in memory and releases every other track of the player's list, within the memory
    budget for the whole list. Frees audio only under the player's lock, taken with a try so it
    never waits for a thread that is waiting for it to stop. */
class CAudioFileReadThread : public juce::Thread
{
public:
    CAudioFileReadThread (const juce::String& name, CMirelFilePlayerAudioProcessor* player, CTrackList* list);
    ~CAudioFileReadThread() override;

    void run() override;

    CMirelFilePlayerAudioProcessor* m_player = nullptr;
    CAudioFileReadCallback* m_lastCallback = nullptr;
    CTrackList* m_trackList = nullptr;

private:
    /** Enters the player's lock, giving up when the thread is asked to exit. */
    bool enterPlayerLock();
    void releaseOutside (int first, int next);
    juce::int64 heldBytes() const;
    /** False when the track could not be loaded now. */
    bool load (CTrack& track, bool isCurrent, int first, int next);
};
